"""Pictures of programs: one horizontal line per qubit, one box per gate
(controls as dots), measurements as "M" boxes; matplotlib with the Agg backend."""

from _belmora_sim.gates import GATES
from _belmora_sim.ops import Measure


def _layers(op_list):
    """Operations packed into columns: each goes to the first column after every column touching its qubits."""
    depth = {}
    columns = []
    for op in op_list:
        qs = op.touched()
        span = range(min(qs), max(qs) + 1)
        col = max((depth.get(q, 0) for q in span), default=0)
        for q in span:
            depth[q] = col + 1
        while len(columns) <= col:
            columns.append([])
        columns[col].append(op)
    return columns


def _label(op):
    if isinstance(op, Measure):
        return f"M→c{op.cbit}"
    gate = GATES.get(op.name)
    text = op.name[1:] if gate is not None and gate.controls == 1 and op.name.startswith("C") else op.name
    text = text + ("†" if op.adjoint else "")
    params = getattr(op, "params", ())
    if params:
        text += "(" + ",".join(f"{p:.3g}" for p in params) + ")"
    return text


def draw(prog, mode="pic", filename=None):
    if mode == "text":
        return str(prog)
    if mode != "pic":
        raise ValueError(f"draw mode should be 'pic' or 'text', got {mode!r}")
    if not isinstance(filename, (str, bytes)) and not hasattr(filename, "__fspath__"):
        raise TypeError(f"drawing a picture needs a file name, got {filename!r}")
    import matplotlib
    matplotlib.use("Agg", force=False)
    from matplotlib.figure import Figure
    from matplotlib.backends.backend_agg import FigureCanvasAgg

    n = max(prog.width(), 1)
    columns = _layers(prog._ops)
    fig = Figure(figsize=(1.2 + 1.1 * max(len(columns), 1), 0.4 + 0.6 * n))
    FigureCanvasAgg(fig)
    ax = fig.add_axes((0, 0, 1, 1))
    ax.set_xlim(-1, len(columns) + 0.5)
    ax.set_ylim(n, -1)
    ax.axis("off")
    for q in range(n):
        ax.plot([-0.4, len(columns) + 0.3], [q, q], color="black", lw=0.8)
        ax.text(-0.6, q, f"q{q}", ha="right", va="center", fontsize=9)
    for x, ops in enumerate(columns):
        for op in ops:
            if isinstance(op, Measure):
                targets, controls = (op.qubit,), ()
            else:
                targets, controls = op.qubits, op.controls
                gate = GATES.get(op.name)
                built_in = 0 if gate is None else (len(targets) - 1 if gate.controls < 0 else gate.controls)
                controls, targets = controls + targets[:built_in], targets[built_in:]
            qs = tuple(targets) + tuple(controls)
            if len(qs) > 1:
                ax.plot([x, x], [min(qs), max(qs)], color="black", lw=0.8)
            for c in controls:
                ax.plot([x], [c], "o", color="black", ms=5)
            for t in targets:
                ax.text(x, t, _label(op), ha="center", va="center", fontsize=7,
                        bbox={"boxstyle": "square", "fc": "white", "ec": "black"})
    fig.savefig(filename, format="png", dpi=100)
    return None
