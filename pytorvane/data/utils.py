"""Shared state and helpers of the loader and its worker processes."""

import atexit
import sys
import traceback

__all__ = ["MP_STATUS_CHECK_INTERVAL", "ExceptionWrapper", "python_exit_status"]

# Seconds between checks of the other side's health while a loader process
# waits on a queue: a dead worker (or a dead main process) is noticed within it.
MP_STATUS_CHECK_INTERVAL = 5.0

# False while the interpreter runs; True once it has started to exit. Worker
# shutdown does nothing then: the daemon workers end with the interpreter and
# their queues' threads may already be gone.
python_exit_status = False


def _set_python_exit_flag():
    global python_exit_status
    python_exit_status = True


atexit.register(_set_python_exit_flag)


class KeyErrorMessage(str):
    """A message that stays readable as the argument of a ``KeyError``
    (whose text is otherwise the repr of its argument)."""

    def __repr__(self):
        return self


class ExceptionWrapper:
    """An exception caught in one process, carried to another (it pickles,
    unlike a traceback) and raised there again with the original traceback
    in its message."""

    def __init__(self, exc_info=None, where="in background"):
        if exc_info is None:
            exc_info = sys.exc_info()
        self.exc_type = exc_info[0]
        self.exc_msg = "".join(traceback.format_exception(*exc_info))
        self.where = where

    def reraise(self):
        msg = "Caught {} {}.\nOriginal {}".format(self.exc_type.__name__, self.where, self.exc_msg)
        if self.exc_type is KeyError:
            msg = KeyErrorMessage(msg)
        try:
            exception = self.exc_type(msg)
        except Exception:
            # The exception class needs other arguments than one text.
            raise RuntimeError(msg) from None
        raise exception
