"""Text drawings of the circuit a machine recorded on its tape.

One line per wire, the gates in call order, each as early as its wires
allow; a gate on several wires joins them (``╭``, ``├``, ``╰``, and ``│``
across wires it skips), a control is ``●`` (``○`` for one that acts on 0);
the measurements follow ``┤``. Parametric gates show their angles of one
batch row, rounded; a daggered gate carries ``†``.

    0: ──RY(0.50)──╭●──┤ <Z>
    1: ──RY(1.20)──╰X──┤

The drawing is made only when asked for: it reads the machine's tape view
(``q_machine.tape``), so a machine draws what it recorded while it saved its
op history (or in just-defined mode); a drawing of nothing says so.
"""

import numbers

from pytorvane.qnn.vqc.common._machine import _host_rows
from pytorvane.qnn.vqc.common._registry import _KIND_OF_KEY, REGISTRY
from pytorvane.qnn.vqc.common._tape import MachineTape
from pytorvane.qnn.vqc.common.qreadout.utils import load_measure_obs

__all__ = ["draw"]

_WIRE = "─"
_TOP, _MIDDLE, _BOTTOM, _ACROSS = "╭", "├", "╰", "│"
_CONTROL, _ZERO_CONTROL = "●", "○"
_DAGGER = "†"
_MORE = "···"


def _label(name):
    """The short name a gate kind is drawn with: its VeltorIR name where that
    is the shorter ("X" for PauliX, "H" for Hadamard), else its class name."""
    row = REGISTRY.get(_KIND_OF_KEY.get(name, name))
    if row is None:
        return name
    short, long = row["ir_name"], row["class_name"]
    return short if short and len(short) < len(long) else long


def _angles(entry, row, decimals):
    if entry.params is None or decimals is None:
        return ""
    rows = _host_rows(entry.params)
    values = rows[0] if len(rows) == 1 else rows[row]
    return "(" + ",".join(f"{value:.{decimals}f}" for value in values) + ")"


def _gate_symbols(entry, row, decimals):
    """``{wire: symbol}`` of one gate entry."""
    wires = list(entry.wires)
    dagger = _DAGGER if entry.dagger else ""
    spec = REGISTRY.get(_KIND_OF_KEY.get(entry.name, entry.name))
    if entry.name == "multicontrolledx":
        values = (entry.hyper_parameters or {}).get("control_values") or [1] * (len(wires) - 1)
        symbols = {w: _CONTROL if v else _ZERO_CONTROL for w, v in zip(wires[:-1], values)}
        symbols[wires[-1]] = "X" + dagger
        return symbols
    if spec is not None and spec["family"] == "controlled":
        n = spec["n_controls"]
        target = _label(spec["base"]) + _angles(entry, row, decimals) + dagger
        return {w: (_CONTROL if i < n else target) for i, w in enumerate(wires)}
    text = _label(entry.name) + _angles(entry, row, decimals) + dagger
    return {w: text for w in wires}


def _measure_items(record, num_wires):
    """``{wire: symbol}`` per output of one measurement record."""
    name, wires = record.get("name"), record.get("wires")
    everywhere = list(range(num_wires))
    if name == "measureall":
        try:
            outputs = load_measure_obs([record], num_wires)
        except ValueError:  # an observable that is no Pauli sum
            return [{w: "<H>" for w in everywhere}]
        items = []
        for output in outputs:
            terms = list(zip(output["wires"], output["observables"], output["coefficient"]))
            if len(terms) == 1 and terms[0][2] == 1:
                pairs = sorted(zip(terms[0][0], terms[0][1]))
                text = "<" + "@".join(letter for _, letter in pairs) + ">"
                items.append({w: text for w, _ in pairs})
            else:
                items.append({w: "<H>" for w in sorted({w for term in terms for w in term[0]})})
        return items
    if name == "hermitianexpval":
        obs = record.get("obs")
        wires = obs.get("wires") if isinstance(obs, dict) else None
        if isinstance(wires, numbers.Integral):
            wires = [wires]
        return [{int(w): "<H>" for w in (everywhere if wires is None else wires)}]
    text = {"probability": "Probs", "samples": "Sample"}.get(name, str(name))
    return [{w: text for w in (everywhere if wires is None else wires)}]


def _place(items, num_wires):
    """The items (``{wire: symbol}``) in columns: each in the first column
    after everything already drawn on the wires it spans; returns the
    columns, each ``{wire: cell}`` with the joining marks in the cells."""
    free = [0] * num_wires
    columns = []
    for symbols in items:
        low, high = min(symbols), max(symbols)
        column = max(free[low:high + 1])
        if column == len(columns):
            columns.append({})
        cells = columns[column]
        for w in range(low, high + 1):
            symbol = symbols.get(w)
            if low == high:
                mark = ""
            elif w == low:
                mark = _TOP
            elif w == high:
                mark = _BOTTOM
            else:
                mark = _MIDDLE if symbol is not None else _ACROSS
            cells[w] = mark + (symbol or "")
            free[w] = column + 1
    return columns


def _column_texts(columns, num_wires, fill):
    texts = []
    for cells in columns:
        width = max(len(cell) for cell in cells.values())
        texts.append([cells.get(w, "").ljust(width, fill) for w in range(num_wires)])
    return texts


def _check_int(value, name, low, allow_none=False):
    if value is None and allow_none:
        return None
    if isinstance(value, bool) or not isinstance(value, numbers.Integral) or value < low:
        raise ValueError(f"{name} should be an integer of at least {low}" + (" or None" if allow_none else "")
                         + f", got {value!r}")
    return int(value)


def draw(q_machine, decimals=2, max_length=100, row=0):
    """The text drawing of the circuit ``q_machine`` recorded (see the module
    notes): ``decimals`` digits of the angles (None: no angles), lines
    wrapped at ``max_length`` characters (None: never), the angles of batch
    row ``row`` where a gate has one row of angles per batch entry.

    Example::

        qm = QEngine(2)
        qm.set_save_op_history_flag(True)
        qm.reset_states(1)
        ...                    # the gates and the measurement
        print(draw(qm))        # or print(qm.tape)
    """
    tape = getattr(q_machine, "tape", None)
    num_wires = getattr(q_machine, "num_wires", None)
    if tape is None or num_wires is None:
        raise TypeError(f"draw takes a machine (such as QEngine), got {type(q_machine).__name__}")
    decimals = _check_int(decimals, "decimals", 0, allow_none=True)
    max_length = _check_int(max_length, "max_length", 1, allow_none=True)
    row = _check_int(row, "row", 0)
    if row >= q_machine.batch_size:
        raise ValueError(f"row {row} is past the machine's batch of {q_machine.batch_size} row(s)")
    gates, measurements = [], []
    for entry in tape.entries():
        if entry.kind == "op":
            gates.append(_gate_symbols(entry, row, decimals))
        elif entry.kind == "measure":
            measurements.extend(_measure_items(entry.record, num_wires))
    gate_columns = _column_texts(_place(gates, num_wires), num_wires, _WIRE)
    # The measurements as one last block of columns, after "┤".
    ends = None
    if measurements:
        measure_columns = _column_texts(_place(measurements, num_wires), num_wires, " ")
        ends = ["┤ " + " ".join(column[w] for column in measure_columns) for w in range(num_wires)]

    labels = [f"{w}".rjust(len(str(num_wires - 1))) + ": " for w in range(num_wires)]
    pieces = [[_WIRE + cell + _WIRE for cell in column] for column in gate_columns]
    if not pieces:
        pieces = [[_WIRE * 2] * num_wires]
    blocks, current, length = [], [], len(labels[0]) + 1
    for piece in pieces:
        # Each block leaves room for its wire labels, a dash and the continuation mark.
        if current and max_length is not None and length + len(piece[0]) + len(_MORE) > max_length:
            blocks.append(current)
            current, length = [], len(labels[0]) + len(_MORE)
        current.append(piece)
        length += len(piece[0])
    if ends is not None and current and max_length is not None and length + 1 + len(ends[0]) > max_length:
        blocks.append(current)
        current = []
    blocks.append(current)

    texts = []
    for position, block in enumerate(blocks):
        last = position == len(blocks) - 1
        lines = []
        for w in range(num_wires):
            line = labels[w] + (_WIRE if position == 0 else _MORE) + "".join(piece[w] for piece in block)
            if not last:
                line += _MORE
            else:
                line += _WIRE + ("" if ends is None else ends[w])
            lines.append(line.rstrip())
        texts.append("\n".join(lines))
    if not gates and not measurements:
        texts.append(_nothing_recorded(q_machine))
    return "\n\n".join(texts)


def _nothing_recorded(q_machine):
    """The note under an empty drawing: bare wires alone would not tell that
    the machine kept nothing of its run."""
    if q_machine.get_save_op_history_flag() or q_machine.get_just_defined():
        return "(nothing recorded since the last reset_states)"
    return ("(nothing recorded: the machine records a run only while it saves its op history; "
            "call set_save_op_history_flag(True) before the run)")


def _tape_text(tape):
    """The text drawing of the recorded circuit (``draw`` with its defaults)."""
    return draw(tape._machine)


# The tape sits below the machine module that the drawing reads, so the
# drawing gives the tape its text rather than the tape importing the drawing;
# the package loads this module with the machines.
MachineTape.__str__ = _tape_text
