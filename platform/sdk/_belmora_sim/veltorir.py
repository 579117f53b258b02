"""VeltorIR text: writer and parser of one line grammar.

    QINIT n
    CREG m
    NAME q[a],q[b]            a gate (first listed qubit the most significant matrix bit)
    NAME q[a],(p1,p2)         with its angles, fixed point
    MEASURE q[i],c[j]
    CONTROL q[a],q[b] ... ENDCONTROL     the enclosed gates act when every listed qubit is 1
    DAGGER ... ENDDAGGER                  the inverse of the enclosed gates

The parser evaluates nothing: names come from the gate table, numbers are
read with ``float`` from a decimal pattern, and indexes are bounded.
"""

import math
import re

import numpy as np

from _belmora_sim import gates, ops as _ops, settings
from _belmora_sim.ops import Gate, MatrixGate, Measure


def _number(x):
    if not math.isfinite(x):
        raise ValueError(f"a gate angle must be finite to be written as VeltorIR, got {x}")
    return np.format_float_positional(x, unique=True, trim="0")


def _operands(qubits, reg="q"):
    return ",".join(f"{reg}[{q}]" for q in qubits)


def statement(op):
    """The VeltorIR lines of one operation (newline-terminated)."""
    if isinstance(op, Measure):
        return f"MEASURE q[{op.qubit}],c[{op.cbit}]\n"
    if isinstance(op, MatrixGate):
        raise ValueError("a dense-matrix gate (state preparation) has no VeltorIR statement")
    text = f"{op.name} {_operands(op.qubits)}"
    if op.params:
        text += ",(" + ",".join(_number(p) for p in op.params) + ")"
    text += "\n"
    if op.adjoint:
        text = f"DAGGER\n{text}ENDDAGGER\n"
    if op.controls:
        text = f"CONTROL {_operands(op.controls)}\n{text}ENDCONTROL\n"
    return text


def write(op_list, n_qubits, n_cbits):
    return f"QINIT {n_qubits}\nCREG {n_cbits}\n" + "".join(statement(op) for op in op_list)


class Parsed:
    """A parsed text: its declared width, classical register and operations."""

    __slots__ = ("n_qubits", "n_cbits", "ops")

    def __init__(self, n_qubits, n_cbits, op_list):
        self.n_qubits, self.n_cbits, self.ops = n_qubits, n_cbits, op_list


_NUM = r"[-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?"
_HEADER = re.compile(r"(QINIT|CREG)\s+(\d+)")
_STATEMENT = re.compile(r"([A-Z][A-Z0-9_]*)(?:\s+(.*))?")
_QUBIT = re.compile(r"q\[(\d+)\]")
_CBIT = re.compile(r"c\[(\d+)\]")
_PARAMS = re.compile(r"\(\s*(" + _NUM + r"(?:\s*,\s*" + _NUM + r")*)\s*\)")


def _fail(line_no, message):
    raise ValueError(f"VeltorIR line {line_no}: {message}")


def _parse_operands(body, line_no, n_qubits, limit):
    """``q[a],q[b],...`` optionally followed by ``,(numbers)``: (qubits, angles)."""
    parts = [p.strip() for p in body.split(",(", 1)] if ",(" in body else [body.strip()]
    qubits = []
    for item in parts[0].split(","):
        m = _QUBIT.fullmatch(item.strip())
        if m is None:
            _fail(line_no, f"expected a qubit operand q[i], got {item.strip()!r}")
        qubits.append(_bounded(int(m.group(1)), n_qubits, limit, line_no, "qubit"))
    params = ()
    if len(parts) == 2:
        m = _PARAMS.fullmatch("(" + parts[1])
        if m is None:
            _fail(line_no, f"malformed angle list {'(' + parts[1]!r}")
        params = tuple(float(x) for x in m.group(1).split(","))
        if not all(math.isfinite(p) for p in params):
            _fail(line_no, "angles must be finite")
    return tuple(qubits), params


def _bounded(index, declared, limit, line_no, what):
    if index >= limit:
        _fail(line_no, f"{what} index {index} is beyond the width limit {limit}")
    if declared is not None and index >= declared:
        _fail(line_no, f"{what} index {index} is outside the declared register of {declared}")
    return index


def parse(text, max_qubits=None):
    """Parse a VeltorIR text into a ``Parsed`` (ValueError with the line number)."""
    if not isinstance(text, str):
        raise TypeError(f"a VeltorIR program should be a string, got {type(text).__name__}")
    limit = settings.max_qubits() if max_qubits is None else max_qubits
    n_qubits = n_cbits = None
    frames = [("top", None, [], 0)]
    for line_no, raw in enumerate(text.split("\n"), start=1):
        line = raw.strip()
        if not line:
            continue
        header = _HEADER.fullmatch(line)
        if header:
            value = int(header.group(2))
            if header.group(1) == "QINIT":
                if n_qubits is not None:
                    _fail(line_no, "QINIT given twice")
                if value > limit:
                    _fail(line_no, f"QINIT {value} is beyond the width limit {limit}")
                n_qubits = value
            else:
                if n_qubits is None or n_cbits is not None:
                    _fail(line_no, "CREG must follow QINIT, once")
                n_cbits = value
            continue
        if n_qubits is None:
            _fail(line_no, "the text must start with QINIT n")
        m = _STATEMENT.fullmatch(line)
        if m is None:
            _fail(line_no, f"malformed statement {line!r}")
        name, body = m.group(1), (m.group(2) or "").strip()
        try:
            if name == "MEASURE":
                items = [s.strip() for s in body.split(",")]
                q = _QUBIT.fullmatch(items[0]) if len(items) == 2 else None
                c = _CBIT.fullmatch(items[1]) if q else None
                if c is None:
                    _fail(line_no, f"MEASURE takes q[i],c[j], got {body!r}")
                cbits_decl = n_cbits if n_cbits is not None else None
                op = Measure(_bounded(int(q.group(1)), n_qubits, limit, line_no, "qubit"),
                             _bounded(int(c.group(1)), cbits_decl, 1 << 62, line_no, "classical bit"))
                if len(frames) > 1:
                    _fail(line_no, "MEASURE inside a CONTROL or DAGGER block")
                frames[-1][2].append(op)
            elif name in ("CONTROL", "DAGGER"):
                controls = ()
                if name == "CONTROL":
                    controls, params = _parse_operands(body, line_no, n_qubits, limit)
                    if params:
                        _fail(line_no, "CONTROL takes qubits only")
                elif body:
                    _fail(line_no, "DAGGER takes no operand")
                frames.append((name, controls, [], line_no))
            elif name in ("ENDCONTROL", "ENDDAGGER"):
                if body:
                    _fail(line_no, f"{name} takes no operand")
                if len(frames) == 1 or "END" + frames[-1][0] != name:
                    _fail(line_no, f"{name} without a matching opening line")
                kind, controls, inner, _ = frames.pop()
                inner = _ops.controlled(inner, controls) if kind == "CONTROL" else _ops.inverted(inner)
                frames[-1][2].extend(inner)
            elif name in gates.GATES:
                if not body:
                    _fail(line_no, f"gate {name} without qubits")
                qubits, params = _parse_operands(body, line_no, n_qubits, limit)
                frames[-1][2].append(Gate(name, qubits, params))
            else:
                _fail(line_no, f"unknown statement {name!r}")
        except ValueError as err:
            if str(err).startswith("VeltorIR line"):
                raise
            raise ValueError(f"VeltorIR line {line_no}: {err}") from None
    if len(frames) > 1:
        kind, _, _, opened = frames[-1]
        _fail(opened, f"{kind} block is never closed")
    if n_qubits is None:
        raise ValueError("VeltorIR line 1: the text must start with QINIT n")
    return Parsed(n_qubits, n_cbits if n_cbits is not None else 0, frames[0][2])
