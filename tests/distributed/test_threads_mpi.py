"""Under an MPI launcher each rank's pool takes its share of the CPUs the
ranks may use, unless OMP_NUM_THREADS gives the count."""

import re
import sys
from pathlib import Path

import pytest

from tests.helpers import mpirun

REPORT = ("import os, pytorvane; "
          "print(f\"rank {os.environ['PMI_RANK']} cpus {len(os.sched_getaffinity(0))} "
          "threads {pytorvane.get_num_threads()};\")")


@pytest.mark.parametrize("env, expected", [
    ({}, lambda cpus: max(1, cpus // 2)),
    ({"OMP_NUM_THREADS": "3"}, lambda cpus: 3),
])
def test_each_rank_takes_its_share_of_the_cpus(env, expected, monkeypatch):
    monkeypatch.delenv("OMP_NUM_THREADS", raising=False)  # only where the case sets it
    out = mpirun([sys.executable, "-c", REPORT], 2, timeout=120, env=env, cwd=Path(__file__).resolve().parents[2])
    # The launcher may join the ranks' lines: each report is read by its words.
    rows = sorted(tuple(map(int, row)) for row in re.findall(r"rank (\d+) cpus (\d+) threads (\d+);", out))
    assert [rank for rank, _, _ in rows] == [0, 1]
    for _, cpus, size in rows:
        assert size == expected(cpus)
