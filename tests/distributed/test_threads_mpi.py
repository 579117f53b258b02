"""Under an MPI launcher each rank's pool takes its share of the CPUs the
ranks may use, unless OMP_NUM_THREADS gives the count."""

import sys
from pathlib import Path

import pytest

from tests.helpers import mpirun

REPORT = ("import os, pytorvane; "
          "print(os.environ['PMI_RANK'], len(os.sched_getaffinity(0)), pytorvane.get_num_threads())")


@pytest.mark.parametrize("env, expected", [
    ({}, lambda cpus: max(1, cpus // 2)),
    ({"OMP_NUM_THREADS": "3"}, lambda cpus: 3),
])
def test_each_rank_takes_its_share_of_the_cpus(env, expected, monkeypatch):
    monkeypatch.delenv("OMP_NUM_THREADS", raising=False)  # only where the case sets it
    out = mpirun([sys.executable, "-c", REPORT], 2, timeout=120, env=env, cwd=Path(__file__).resolve().parents[2])
    rows = sorted(tuple(map(int, line.split())) for line in out.splitlines() if line.strip())
    assert [rank for rank, _, _ in rows] == [0, 1]
    for _, cpus, size in rows:
        assert size == expected(cpus)
