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

    def __repr__(self):
        return f"MachineTape({len(self)} entries of {type(self._machine).__name__})"

    def __str__(self):
        """The text drawing of the recorded circuit (``draw`` with its defaults)."""
        from pytorvane.qnn.vqc.common._drawing import draw  # the drawing reads the machine module, which imports this

        return draw(self._machine)
