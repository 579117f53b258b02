"""The registry of a loader's worker processes and the child-signal handler
that reports a worker that died.

The handler runs in the main thread when any child process changes state. It
looks (without reaping, so ``multiprocessing`` still finds the status) at the
registered workers and raises ``RuntimeError`` for one that ended with an
error exit code or by a signal, but only while the main thread waits for
results inside ``_reporting_dead_workers``: the raise ends that wait at once
(the loader then names the dead worker), and never lands in unrelated code.
"""

import contextlib
import os
import signal
import threading

__all__ = ["_set_worker_pids", "_remove_worker_pids", "_set_SIGCHLD_handler"]

_worker_pids = {}  # identity of a loader iterator -> tuple of its workers' pids
_SIGCHLD_handler_set = False
_waiting = 0  # depth of _reporting_dead_workers blocks in the main thread


def _set_worker_pids(key, pids):
    if key in _worker_pids:
        raise RuntimeError("BatchFeed worker pids for this iterator are already registered")
    _worker_pids[key] = tuple(pids)


def _remove_worker_pids(key):
    if _worker_pids.pop(key, None) is None:
        raise RuntimeError("BatchFeed worker pids for this iterator are not registered")


def _failed_worker_message():
    """A report of the first registered worker that ended with an error, or None."""
    for pids in list(_worker_pids.values()):
        for pid in pids:
            try:
                status = os.waitid(os.P_PID, pid, os.WEXITED | os.WNOHANG | os.WNOWAIT)
            except (ChildProcessError, OSError):  # not our child (any more)
                continue
            if status is None:  # still running
                continue
            if status.si_code == os.CLD_EXITED:
                if status.si_status != 0:
                    return "BatchFeed worker (pid {}) exited unexpectedly with exit code {}.".format(
                        pid, status.si_status)
            else:
                try:
                    name = signal.Signals(status.si_status).name
                except ValueError:
                    name = str(status.si_status)
                return "BatchFeed worker (pid {}) is killed by signal: {}.".format(pid, name)
    return None


@contextlib.contextmanager
def _reporting_dead_workers():
    """A block (a wait for worker results) that a registered worker's death
    ends with ``RuntimeError``, also when it died just before."""
    global _waiting
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    message = _failed_worker_message()
    if message is not None:
        raise RuntimeError(message)
    _waiting += 1
    try:
        yield
    finally:
        _waiting -= 1


def _set_SIGCHLD_handler():
    """Install the handler once per process, chaining to the one it replaces.
    Signal handlers can only be set from the main thread; elsewhere the
    iterator's own checks of dead workers are the only report."""
    global _SIGCHLD_handler_set
    if _SIGCHLD_handler_set or not hasattr(signal, "SIGCHLD"):
        return
    if threading.current_thread() is not threading.main_thread():
        return
    previous = signal.getsignal(signal.SIGCHLD)
    if not callable(previous):
        previous = None

    def handler(signum, frame):
        if previous is not None:
            previous(signum, frame)
        if _waiting:
            message = _failed_worker_message()
            if message is not None:
                raise RuntimeError(message)

    signal.signal(signal.SIGCHLD, handler)
    _SIGCHLD_handler_set = True
