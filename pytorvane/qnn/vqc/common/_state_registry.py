"""The state registry of native machines: the buffer registry that knows
whether the machine's state was handed out and holds the gates waiting for it
(deferred execution); its bookkeeping lives in the machine's ``MachineState``,
where the core's gate call reads it."""

import os
import threading
from collections import OrderedDict

from pytorvane import _core
from pytorvane.tensor import no_grad
from pytorvane.tensor.utils import check_backend_tensor

_MachineState = _core.torvane.MachineState

# Deferred execution. A native machine's gates called with gradients off (under
# no_grad) that record nothing wait, their angles copied at the call, in a
# queue beside the state; so do gates called with gradients on that the
# adjoint sweep differentiates, on a state that records nothing (the queue
# then runs as one node of the graph, each gate by its own kernel a block of
# rows at a time, its backward one sweep; a queue holds gates of one grad
# mode). Everything the call can refuse was checked before it was queued. A
# queue without gradients runs as one circuit through the whole-circuit
# executor (one-qubit runs fused, rows cache-blocked); either runs when the
# state is read in any way, when a gate of the other grad mode, one it cannot
# hold or a recording one arrives, and when the queue is full. PYTORVANE_EAGER=1, or
# ``set_defer_gates(False)`` on a machine, applies every gate at its call.
_EAGER_VARIABLE = "PYTORVANE_EAGER"
# Queued gates hold their angles: past this many the queue runs (the core's gate call queues up to it too).
DEFER_LIMIT = _core.torvane.MachineState.DEFER_LIMIT
# Two threads reading one machine: the second waits for the first's run.
_FLUSH_LOCK = threading.Lock()


def defer_by_default() -> bool:
    """Whether new machines defer their gates (unless ``PYTORVANE_EAGER=1``)."""
    return os.environ.get(_EAGER_VARIABLE, "") != "1"


class _StateRegistry(OrderedDict):
    """The buffer registry of a machine that knows whether its state was
    handed out: ``private`` is the state object only the machine holds (one a
    gate kernel wrote and nobody read since), else None. Every read of an
    entry through the registry (the attribute, ``buffers()``, iteration, a
    copy, a pickle) hands the state out, after running the gates
    waiting in ``deferred`` (a core gate tape, or None when the machine applies
    its gates at once); the gate call reads and writes it with the plain dict
    operations. ``private`` and ``deferred`` are fields of the machine's
    ``MachineState``, where the core's gate call reads them; so is the
    registry itself (its ``registry``)."""

    def __init__(self, entries=(), machine_state=None):
        self._take(_MachineState() if machine_state is None else machine_state)
        OrderedDict.__init__(self, entries)

    def _take(self, machine_state):
        # The machine state and the registry know each other: the core's gate call finds the state from there.
        self._machine_state = machine_state
        machine_state.registry = self

    def __setstate__(self, state):
        # A deep copy or an unpickled registry takes the machine state copied with it; a shallow copy leaves
        # the machine state with the registry it has.
        self.__dict__.update(state)
        machine_state = self.__dict__.get("_machine_state")
        if machine_state is not None and machine_state.registry is None:
            self._take(machine_state)

    @property
    def private(self):
        return self._machine_state.private

    @private.setter
    def private(self, state):
        self._machine_state.private = state

    @property
    def deferred(self):
        return self._machine_state.deferred

    @deferred.setter
    def deferred(self, queue):
        self._machine_state.deferred = queue

    def settle(self, read=False):
        """Run the waiting gates on the state (see the notes above); returns the state entry.
        Gates called with gradients on run as one recorded node when the state
        is ``read``, else (a gate arrives that cannot wait) each as its call
        would have run."""
        queue = self._machine_state.deferred
        if queue is None or not len(queue):
            return OrderedDict.get(self, "states")
        with _FLUSH_LOCK:
            if len(queue):  # another thread may have run it meanwhile
                return self._run_waiting(queue, read)
            return OrderedDict.get(self, "states")

    def _run_waiting(self, queue, read):
        # settle's run of a non-empty queue, under the lock; returns the state entry.
        machine_state = self._machine_state
        state = OrderedDict.get(self, "states")
        if queue.grad and not read and queue.replayable():
            return self._replay(queue)
        raw = state.data
        if queue.grad:
            out = queue.run_grad(raw)
        else:
            with no_grad():
                # A state nobody else holds is written in place (no new state-sized buffer).
                out = queue.run(raw, 0, len(queue), True, machine_state.private is state)
        queue.truncate(0)
        if out is not raw:
            state = type(state)._to_tensor(out)
            OrderedDict.__setitem__(self, "states", state)
        machine_state.private = state  # the run's state, not seen by anyone
        return state

    def _replay(self, queue):
        # Each waiting gate as its call would have run it (a gate writes into a state only the machine holds,
        # so each state is let go before the next gate runs).
        machine_state = self._machine_state
        for i in range(len(queue)):
            old = OrderedDict.get(self, "states")
            out = queue.replay_entry(i, old.data, machine_state.private is old)
            state = old if out is old.data else type(old)._to_tensor(out)
            if state is not old:
                OrderedDict.__setitem__(self, "states", state)
            machine_state.took_state(old, state)
            del out, state, old
        queue.truncate(0)
        return OrderedDict.get(self, "states")

    def drop_deferred(self):
        """Forget the waiting gates: the state they would have changed is being replaced."""
        queue = self._machine_state.deferred
        if queue is not None:
            queue.truncate(0)

    def _hand_out(self):
        machine_state = self._machine_state
        queue = machine_state.deferred
        if queue is not None and len(queue):  # the common read stays one frame
            self.settle(True)
        machine_state.private = None

    def __setitem__(self, key, value):
        # A state the machine's gates could not read is refused where it is set.
        if key == "states":
            if value is not None:
                check_backend_tensor(value, "the machine's state")
            self.drop_deferred()
            # The state set is the setter's; the one only the machine held is let go.
            self._machine_state.private = None
        OrderedDict.__setitem__(self, key, value)

    def __getitem__(self, key):
        machine_state = self._machine_state
        queue = machine_state.deferred
        if queue is not None and len(queue):  # the common read stays one frame
            self.settle(True)
        machine_state.private = None
        return OrderedDict.__getitem__(self, key)

    def get(self, key, default=None):
        self._hand_out()
        return OrderedDict.get(self, key, default)

    def items(self):
        self._hand_out()
        return OrderedDict.items(self)

    def values(self):
        self._hand_out()
        return OrderedDict.values(self)

    def __iter__(self):
        self._hand_out()
        return OrderedDict.__iter__(self)

    def copy(self):
        self._hand_out()
        return OrderedDict(OrderedDict.items(self))

    def __reduce__(self):
        # The queue is empty now; a copy defers as the original does, with a queue of its own (the
        # machine state copies so).
        self._hand_out()
        return OrderedDict.__reduce__(self)
