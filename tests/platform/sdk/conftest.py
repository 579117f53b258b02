import secrets
import subprocess
import sys

import pytest


@pytest.fixture
def emulator(tmp_path):
    """A cloud emulator on a free loopback port: (url, accepted token). The
    token is random and lives only in a temporary file."""
    token = secrets.token_hex(16)
    tokens = tmp_path / "tokens"
    tokens.write_text(token + "\n")
    proc = subprocess.Popen(
        [sys.executable, "-m", "_belmora_sim.emulator", "--host", "127.0.0.1", "--port", "0",
         "--tokens-file", str(tokens), "--max-body", "200000", "--max-qubits", "10"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline()
        assert line.startswith("listening on 127.0.0.1:"), line + proc.stderr.read()
        yield f"http://127.0.0.1:{int(line.rsplit(':', 1)[1])}", token, proc
    finally:
        proc.kill()
        proc.wait(timeout=10)
        proc.stdout.close()
        proc.stderr.close()
