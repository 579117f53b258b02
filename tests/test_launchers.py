"""The tests' job launcher leaves no process behind, however the job ends:
a job whose leader hangs past the timeout, fails, or succeeds, or whose
runner is ended by a signal, while a process it started sleeps on, in the
leader's session or in one of its own (as torchrun's workers are)."""

import os
import pathlib
import re
import signal
import subprocess
import sys
import time

import pytest

from tests.helpers import run_session

REPO = pathlib.Path(__file__).resolve().parent.parent

# argv: how the leader ends, whether its child leaves the session, the directory for the pids.
JOB = """
import os, subprocess, sys, time
outcome, own_session, where = sys.argv[1], sys.argv[2] == "1", sys.argv[3]
child = subprocess.Popen([sys.executable, "-c", "import os, sys, time; "
                          "open(os.path.join(sys.argv[1], 'child'), 'w').write(str(os.getpid())); time.sleep(600)",
                          where], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                         start_new_session=own_session)
while not os.path.exists(os.path.join(where, "child")):
    time.sleep(0.01)
open(os.path.join(where, "leader"), "w").write(str(os.getpid()))
print("started", flush=True)
if outcome == "hangs":
    time.sleep(600)
sys.exit(outcome == "fails")
"""


def _pids(where):
    """The pids the job left in ``where``: its leader's and its child's."""
    return [int((where / name).read_text()) for name in ("leader", "child") if (where / name).exists()]


def _alive(pid):
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            stat = f.read()
    except OSError:
        return False
    return stat[stat.rindex(b")") + 2:].split()[0] != b"Z"


@pytest.mark.parametrize("own_session", [False, True], ids=["same-session", "own-session"])
@pytest.mark.parametrize("outcome, raised", [
    ("hangs", "did not finish in 5 s"),
    ("fails", "failed (1)"),
    ("succeeds", None),
])
def test_no_process_of_the_job_outlives_it(outcome, raised, own_session, tmp_path):
    argv = [sys.executable, "-c", JOB, outcome, str(int(own_session)), str(tmp_path)]
    if raised is None:
        assert run_session(argv, "the job", 5, None, tmp_path) == "started\n"
    else:
        with pytest.raises(AssertionError, match=re.escape(f"the job {raised}")):
            run_session(argv, "the job", 5, None, tmp_path)
    pids = _pids(tmp_path)
    assert len(pids) == 2 and not [pid for pid in pids if _alive(pid)]


# argv: whether the job's child leaves the session, the directory for the pids.
RUNNER = """
import sys
from tests.helpers import run_session
from tests.test_launchers import JOB

run_session([sys.executable, "-c", JOB, "hangs", sys.argv[1], sys.argv[2]], "the job", 600, None, sys.argv[2])
"""


@pytest.mark.parametrize("own_session", [False, True], ids=["same-session", "own-session"])
@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGHUP], ids=["SIGTERM", "SIGHUP"])
def test_a_runner_ended_by_a_signal_ends_its_job_first(signum, own_session, tmp_path):
    # As a CI job's time limit ends the test process: the job, in a session of its own, is out of reach
    # of the signal sent to the test process's group.
    runner = subprocess.Popen([sys.executable, "-c", RUNNER, str(int(own_session)), str(tmp_path)], cwd=REPO)
    try:
        deadline = time.monotonic() + 120
        while not (tmp_path / "leader").exists() and runner.poll() is None and time.monotonic() < deadline:
            time.sleep(0.05)
        assert (tmp_path / "leader").exists(), "the job did not start"
        runner.send_signal(signum)
        assert runner.wait(timeout=60) == -signum
    finally:
        runner.kill()
        runner.wait()
        left = [pid for pid in _pids(tmp_path) if _alive(pid)]
        for pid in left:  # a failing test leaves nothing behind either
            os.kill(pid, signal.SIGKILL)
    assert not left
