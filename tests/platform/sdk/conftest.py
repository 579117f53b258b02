
import pytest
from tests.helpers import cloud_emulator


@pytest.fixture
def emulator(tmp_path):
    """The cloud emulator on a free loopback port: (url, accepted token, process)."""
    with cloud_emulator(tmp_path, "--max-body", "200000", "--max-qubits", "10") as (url, token, proc):
        yield url, token, proc
