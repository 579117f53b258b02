"""Conversion between programs and VeltorIR texts."""

from _belmora_sim import ops as _ops
from _belmora_sim import veltorir as _ir

from pybelmora._machines import _Machine
from pybelmora._programs import QProg


def convert_qprog_to_veltorir(prog, machine):
    """The program's VeltorIR text; a controlled gate as a CONTROL block around the plain gate."""
    if not isinstance(machine, _Machine):
        raise TypeError(f"expected a machine, got {machine!r}")
    prog = machine._program(prog)
    return _ir.write(prog._ops, machine._width(prog), max(len(machine._cbits), _ops.cbit_width(prog._ops)))


def convert_veltorir_to_qprog(text, machine=None):
    """A QProg holding the operations of a VeltorIR text."""
    parsed = _ir.parse(text)
    prog = QProg()
    prog._ops = list(parsed.ops)
    prog._min_width = parsed.n_qubits
    return prog
