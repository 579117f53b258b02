"""A loader with "spawn" workers in an MPI job, written as the README's data
pipeline section advises: the script imports the distributed package (or a
hybrid module, which imports mpi4py's MPI at its top) at its top and keeps
the rest under the main guard. Each worker imports the script anew and
inherits the job's MPI settings; it must not start MPI there."""

import os
import pathlib
import re
import sys

import pytest

from tests.helpers import mpirun

pytest.importorskip("mpi4py")

REPO = pathlib.Path(__file__).resolve().parents[2]

SCRIPT = '''
import numpy as np
{imports}
from pytorvane.data import BatchFeed


class Points:
    def __init__(self, n):
        self.x = np.arange(2 * n, dtype=np.float32).reshape(n, 2)

    def __len__(self):
        return len(self.x)

    def __getitem__(self, i):
        return self.x[i]


if __name__ == "__main__":
    data = Points(20)
    rows = [x.shape[0] for x in BatchFeed(data, batch_size=8, num_workers=2, multiprocessing_context="spawn")]
    print(f"rank {pytorvane.distributed.get_rank()}: rows {rows}")
'''


@pytest.mark.parametrize("imports", ["import pytorvane.distributed", "import pytorvane.distributed.hybrid.wrapper"])
def test_spawn_workers_in_an_mpi_job_run_the_script_as_written(tmp_path, imports):
    (tmp_path / "feed.py").write_text(SCRIPT.replace("{imports}", imports))
    path = os.pathsep.join([str(REPO)] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p])
    out = mpirun([sys.executable, "-m", "mpi4py", "feed.py"], 2, timeout=300, env={"PYTHONPATH": path},
                 cwd=tmp_path)
    assert sorted(re.findall(r"rank (\d): rows \[8, 8, 4\]", out)) == ["0", "1"], out
