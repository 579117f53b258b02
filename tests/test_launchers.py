"""The tests' job launcher leaves no process behind, however the job ends:
a job whose leader hangs past the timeout, fails, or succeeds, while a
process it started sleeps on, in the leader's session or in one of its own
(as torchrun's workers are)."""

import re
import sys

import pytest

from tests.helpers import run_session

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
    pids = [int((tmp_path / name).read_text()) for name in ("leader", "child")]
    assert not [pid for pid in pids if _alive(pid)]
