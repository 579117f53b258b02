"""A machine's tape as every reader sees it: entries, and the op-history records.

``q_machine.tape`` is a read-only view of what the machine recorded in its
run: one ``TapeEntry`` per record, in call order. A gate entry ("op", or
"obs" when written during a measurement) carries the gate's kind (its
canonical name), its wires, the control wires its matrix has (the leading
wires of a controlled gate's diag(I, U)), its dagger flag, the machine's
parameter slots it owns and the parameter tensor it applied (on its autograd
graph, or None); a record without a gate (a measurement, a qubit reordering)
is an entry with its record kind and no gate fields. ``records()`` gives the
op-history dicts exactly as the machine materialises them.

The view also reaches the run's core tape (``_core.torvane.GateTape``, one
entry per recorded gate: its compiled gate and the angle tensor it applied),
for the readers that go over it in the core (the adjoint sweep, the sharded
tiles, QNG's layer states): ``held()`` while the core tape holds exactly the
op history, ``whole()`` while it holds the whole run with the parameter
counters its entries registered, and ``replay`` / ``play``, the one replay
of the recorded gates in the core. The core tape holds the op history while
the history ends with exactly the records made of its entries (it keeps
them) and no gate is among the records before them; an op history assigned,
trimmed or extended past the core tape is then no longer held by it: these
answer None (or False) and the readers take the records instead.

Readers that take the circuit from a machine (the distributed forward, the
optimisers' replays, the adjoint fallback, the other executors) read entries;
records from outside (a user's list, a loaded file) go through the record
helpers of ``common.utils``.
"""

from typing import NamedTuple, Optional

from pytorvane.qnn.vqc.common._registry import route_of

__all__ = ["TapeEntry", "MachineTape", "tape_entries"]

_GATE_KINDS = ("op", "obs")


class TapeEntry(NamedTuple):
    """One record of a machine's run (see the module notes)."""

    kind: str  # "op", "obs", "measure", "reorder"
    name: Optional[str]  # the gate kind (canonical name) or the measurement's registry key
    wires: tuple
    control_wires: tuple
    dagger: bool
    param_slots: tuple  # the machine's parameter slots the entry owns
    params: object  # the applied [rows, k] parameter tensor, or None
    hyper_parameters: Optional[dict]
    record: dict  # the op-history record the entry stands for

    @property
    def is_gate(self):
        return self.kind in _GATE_KINDS


def _entry(record):
    kind = record.get("kind", "op")
    wires = record.get("wires")
    wires = () if wires is None else tuple(wires)
    if kind not in _GATE_KINDS:
        return TapeEntry(kind, record.get("name"), wires, (), False, (), None, record.get("hyper_parameters"), record)
    name = record["name"]
    n_controls = route_of(name)[1]
    controls = wires[:n_controls] if n_controls < len(wires) else ()
    return TapeEntry(kind, name, wires, controls, bool(record.get("use_dagger")), tuple(record.get("param_index", ())),
                     record.get("params_with_autograd"), record.get("hyper_parameters"), record)


def tape_entries(records):
    """The entries of op-history ``records`` (a machine's or from outside), in order."""
    return tuple(map(_entry, records))


class MachineTape:
    """The read-only view of ``machine``'s tape (``q_machine.tape``)."""

    __slots__ = ("_machine",)

    def __init__(self, machine):
        self._machine = machine

    def records(self):
        """A new list of the run's op-history records, as the machine materialises them."""
        return list(self._machine.op_history)

    def entries(self):
        """The run's entries in call order (a new tuple)."""
        return tape_entries(self._machine.op_history)

    def gates(self):
        """The gate entries only, in call order."""
        return tuple(entry for entry in self.entries() if entry.is_gate)

    def __iter__(self):
        return iter(self.entries())

    def __len__(self):
        return len(self._machine.op_history)

    # ---- the core tape ----------------------------------------------------------------

    # The machine reads its core tape where it keeps it, nothing materialised (``_held_tape`` and the like).

    def held(self):
        """``(core tape, offset)`` while the core tape holds the op history
        exactly (its pending entries materialised first): entry i stands for
        record ``offset + i``. None otherwise."""
        machine = self._machine
        machine.op_history  # materialises the pending entries
        return machine._held_tape()

    def whole(self):
        """``(core tape, registered)`` while the core tape holds the whole run,
        else None. ``registered`` is ``(n, total_params, total_train_params)``:
        the first n entries are materialised and these are the counters they
        left. Nothing is materialised and no entry object is made, so readers
        that go over the tape in the core skip both."""
        return self._machine._whole_tape()

    def replay(self, state, entries=None, wire_map=None, in_place=False):
        """The raw state after the recorded gates run on the raw ``state`` from
        the core tape, the recorded angles as constants (as gates rebuilt from
        the records would apply them): every gate, or the entries at
        ``entries`` in that order (checked by the caller, who read them from
        ``held()``), each on the state's wires ``wire_map`` gives; with
        ``in_place`` written into ``state`` itself where the core can (see
        ``GateTape.run`` and ``GateTape.run_entries``). None
        when the core tape does not hold the op history or a gate to run is
        one only the runtime applies."""
        held = self._machine._held_tape()
        if held is None:
            return None
        tape = held[0]
        if entries is not None:
            return tape.run_entries(state, entries, True, wire_map, in_place)
        if not tape.runnable(0, len(tape)):
            return None
        return tape.run(state, 0, len(tape), True, in_place)

    def play(self):
        """Replace the machine's state by the one after the recorded gates
        (``replay``); False, having changed nothing, when the core tape cannot
        stand for the op history."""
        return self._machine._play_tape(self.replay)

    def __repr__(self):
        return f"MachineTape({len(self)} entries of {type(self._machine).__name__})"
