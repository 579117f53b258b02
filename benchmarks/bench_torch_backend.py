"""The torch backend's forwarding cost: ``QTensor`` operations under
``set_backend("torch")`` against the same operation on plain torch tensors.

    python benchmarks/bench_torch_backend.py [--quick] [--filter TEXT] [--threads 1,8]

At [1] the time is the forwarding layer's (the tensor type, the tensor
function, the backend operation and its target) on top of torch's own call;
at [1024, 1024] the kernel dominates and the ratio should be close to 1.
Each library runs in a process of its own at 1 thread and at the core count
(see _harness.py); the ratio is ours over torch's better time.

The fused rows apply one gate (RX, CNOT) or one layer of 20 controlled
rotations (CRZ, CRX; a ring) to a 20-qubit complex64 state through the
fused-gate operators, against a torch copy of the same size (goal: ratio <=
1.5). The CRZ layer is one pass (diagonal gates); the CRX layer applies its
gates one at a time.

The VQC rows time one training step of a batched circuit (B = 32 or 256 rows
of n = 4 or 10 angles, each uploaded by RY on its wire, then 8 layers of
trainable RX, RY and RZ on every wire and a ring of CNOTs, read out as <Z_i>
on every wire; MSE against fixed targets; torch.optim.Adam; forward, backward
and the optimizer's step), complex64: on the torch QEngine (gates in a
torch.nn.Module) against the same circuit hand-written in torch for speed
(benchmarks/_torch_vqc.py: batched rotation matrices, RZ layers as one
diagonal, the CNOT ring as one gather; goal: ratio <= 1.0; both circuits'
expectations, weight gradients and weights after one step are compared
before timing), and against the native QEngine on the native backend
(reported). Against torch, each side runs torch's Adam in both of its CPU
forms, the default one and fused=True, and takes its better; the lines under
the row give each form's times (the QEngine keeps one one-element parameter
per gate, which the default form walks one by one, while the hand-written
circuit keeps one [L, 3, n] tensor).

The U3 row times the same training step (n = 4, B = 32) with one U3 per wire
in place of each layer's three rotations, against the model with RZ, RY and
RZ there (goal: ratio <= 1.0 at one thread): a gate of several angles costs
no more than its rotations.

The recorded-forward rows time the same circuit's forward without gradients
(n = 4, B = 32) on a torch QEngine saving its op history, alone and with the
op history read after it, against the hand-written forward: the cost of
recording every gate.
"""

from _harness import Case, array, main, torch_call

SIZES = ([1], [16, 16], [1024, 1024])

OPERATIONS = [
    ("a + b", 2, lambda tv, a, b: a + b, lambda torch, a, b: a + b),
    ("a * b", 2, lambda tv, a, b: a * b, lambda torch, a, b: a * b),
    ("matmul(a, b)", 2, lambda tv, a, b: tv.matmul(a, b), lambda torch, a, b: torch.matmul(a, b)),
    ("sums(a)", 1, lambda tv, a: tv.sums(a), lambda torch, a: torch.sum(a)),
]


def on_torch_backend(fn, shapes):
    """Builder: fn(tv, *QTensors) with the torch backend active."""
    import pytorvane.tensor as tv
    from pytorvane import backends

    backends.set_backend("torch")
    ts = [tv.QTensor(array(s, seed=i + 1)) for i, s in enumerate(shapes)]
    fn(tv, *ts)  # a first call outside the timing, and a check that it runs
    return lambda: fn(tv, *ts)


# ---- the fused-gate operators on a 20-qubit complex64 state, against a torch
# copy of the same size (the least any out-of-place gate costs)

STATE_QUBITS = 20
_RING = list(range(STATE_QUBITS))


def _state20():
    import torch

    return torch.from_numpy(array([1, 2**STATE_QUBITS], "complex64")).reshape([1] + [2] * STATE_QUBITS)


def fused_gate(kind):
    """Builder: one gate or rotation layer through the fused-gate operators."""
    import torch

    from pytorvane.torch import quantum

    state = _state20()
    theta = torch.tensor([0.3])
    thetas = torch.linspace(-1, 1, STATE_QUBITS)
    run = {
        "rx": lambda: quantum.bs_1p_rx_forward(state, theta, 7, []),
        "cnot": lambda: quantum.cnot_forward(state, 7, [3]),
        "crz layer": lambda: quantum.bs_1p_fused_linear_crz_forward(state, thetas, _RING[1:] + _RING[:1], _RING),
        "crx layer": lambda: quantum.bs_1p_fused_crx_forward(state, thetas, _RING[1:] + _RING[:1], _RING),
    }[kind]
    run()
    return run


def torch_copy():
    import torch

    state = _state20()
    out = torch.empty_like(state)
    return lambda: out.copy_(state)


def fused_gate_cases():
    return [Case(f"fused {kind} 20 qubits vs copy_", pytorvane=(fused_gate, kind), torch=torch_copy)
            for kind in ("rx", "cnot", "crz layer", "crx layer")]
# ---- VQC training step -------------------------------------------------------------------------

VQC_SIZES = ((4, 32), (4, 256), (10, 32), (10, 256))  # (wires, batch)
VQC_LAYERS = 8
ADAM_FORMS = ("Adam", "fused Adam")


def adam(params, form):
    """torch's Adam in one of ADAM_FORMS."""
    import torch

    return torch.optim.Adam(params, lr=0.01, fused=form == "fused Adam")


def vqc_data(n, b):
    """Input angles [B, n], targets [B, n] in [-1, 1], initial weights [L, 3, n]."""
    import numpy as np

    rng = np.random.default_rng(5)
    layers = VQC_LAYERS
    return (rng.uniform(0, np.pi, (b, n)).astype(np.float32), rng.uniform(-1, 1, (b, n)).astype(np.float32),
            rng.uniform(0, 2 * np.pi, (layers, 3, n)).astype(np.float32))


def _qengine_circuit(flavour, n, b, layer="rx ry rz"):
    """The circuit as a model on the QEngine of ``flavour`` ("torch" or "native")
    and its data; the model maps [B, n] angles to [B, n] expectations. Each
    layer's trained gates on a wire are ``layer``: "rx ry rz", "rz ry rz" (one
    weight each), or "u3" (one U3 of the three weights)."""
    import pytorvane.qnn.vqc as vqc
    from pytorvane import backends
    from pytorvane.dtype import kcomplex64

    backends.set_backend("torch" if flavour == "torch" else "pytorvane")
    if flavour == "torch":
        from pytorvane.nn.torch import TorchModule as Base, TorchModuleList as Gates
        from pytorvane.qnn.vqc.sv.torch import CNOT, RX, RY, RZ, U3
        from pytorvane.qnn.vqc.sv.torch.qengine import QEngine
    else:
        from pytorvane.nn import Module as Base, ModuleList as Gates
        from pytorvane.qnn.vqc import CNOT, RX, RY, RZ, U3, QEngine
    x, y, weights = vqc_data(n, b)
    kinds = {"rx": RX, "ry": RY, "rz": RZ}

    def trained(layer, w):
        # the gates of one layer on wire w, from the weights [layer, :, w]
        if layer_kind == "u3":
            return [U3(has_params=True, trainable=True, init_params=[float(a) for a in weights[layer, :, w]],
                       wires=w)]
        return [kinds[kind](has_params=True, trainable=True, init_params=float(weights[layer, k, w]), wires=w)
                for k, kind in enumerate(layer_kind.split())]
    layer_kind = layer

    class Circuit(Base):
        def __init__(self):
            super().__init__()
            self.qm = QEngine(n, dtype=kcomplex64)
            self.upload = Gates([RY(wires=w) for w in range(n)])
            # in (layer, kind, wire) order, as the weights [L, 3, n] are kept
            per_wire = [[trained(layer, w) for w in range(n)] for layer in range(VQC_LAYERS)]
            self.trained = Gates([wire[k] for layer in per_wire for k in range(len(layer[0])) for wire in layer])
            self.ring = Gates([CNOT(wires=[w, (w + 1) % n]) for w in range(n)])
            self.measure = vqc.MeasureAll([{f"Z{w}": 1.0} for w in range(n)])

        def forward(self, angles):
            self.qm.reset_states(angles.shape[0])
            for w in range(n):
                self.upload[w](params=angles[:, [w]], q_machine=self.qm)
            per_layer = len(self.trained) // VQC_LAYERS
            for layer in range(VQC_LAYERS):
                for gate in self.trained[layer * per_layer:(layer + 1) * per_layer]:
                    gate(q_machine=self.qm)
                for cnot in self.ring:
                    cnot(q_machine=self.qm)
            return self.measure(q_machine=self.qm)

    return Circuit(), x, y


def torch_qengine_step(n, b, form=ADAM_FORMS[0], layer="rx ry rz"):
    """Builder: the training step on the torch QEngine, with torch's Adam in ``form``."""
    import torch

    model, x, y = _qengine_circuit("torch", n, b, layer)
    x, y = torch.from_numpy(x), torch.from_numpy(y)
    opt = adam(model.parameters(), form)

    def step():
        opt.zero_grad()
        torch.mean((model(x) - y) ** 2).backward()
        opt.step()
    step()
    return step


def native_qengine_step(n, b):
    """Builder: the training step on the native QEngine, with the package's Adam."""
    import pytorvane.tensor as tv
    from pytorvane.optim import Adam

    model, x, y = _qengine_circuit("native", n, b)
    x, y = tv.QTensor(x), tv.QTensor(y)
    opt = Adam(model.parameters(), lr=0.01)

    def step():
        opt.zero_grad()
        tv.mean((model(x) - y) ** 2).backward()
        opt.step()
    step()
    return step


def torch_vqc_forward(n):
    """The same circuit hand-written in torch (benchmarks/_torch_vqc.py): the
    uploaded product state built from cos/sin of the inputs, the RX and RY
    matrices of all layers from one cos/sin, each RZ layer one diagonal, the
    CNOT ring one gather, <Z_i> from the probabilities. Returns
    forward(weights, angles) -> [B, n]."""
    import torch

    from _torch_vqc import expectations, layered_circuit, product_state

    circuit, signs = layered_circuit(n, torch.complex64)

    def forward(w, angles):
        return expectations(circuit(w, product_state(angles, torch.complex64)), signs)

    return forward


def torch_vqc_step(n, b, form=ADAM_FORMS[0]):
    """Builder: the training step on the hand-written torch circuit, with torch's Adam in ``form``."""
    import torch

    x, y, weights = vqc_data(n, b)
    x, y = torch.from_numpy(x), torch.from_numpy(y)
    w = torch.nn.Parameter(torch.from_numpy(weights))
    forward = torch_vqc_forward(n)
    opt = adam([w], form)

    def step():
        opt.zero_grad()
        torch.mean((forward(w, x) - y) ** 2).backward()
        opt.step()
    step()
    return step


def torch_qengine_recorded_forward(n, b, read):
    """Builder: the circuit's forward on the torch QEngine saving its op
    history, without gradients; with ``read``, its op history read after it
    (the records a drawing or an export takes)."""
    import torch

    model, x, _ = _qengine_circuit("torch", n, b)
    model.qm.set_save_op_history_flag(True)
    x = torch.from_numpy(x)

    def forward():
        with torch.no_grad():
            model(x)
            if read:
                model.qm.op_history
    forward()
    return forward


def torch_vqc_plain_forward(n, b):
    """Builder: the hand-written torch circuit's forward, without gradients."""
    import torch

    x, _, weights = vqc_data(n, b)
    x, w = torch.from_numpy(x), torch.from_numpy(weights)
    forward = torch_vqc_forward(n)

    def run():
        with torch.no_grad():
            forward(w, x)
    run()
    return run


def vqc_check(n, b):
    """The largest relative difference between the torch QEngine circuit and
    the hand-written one: the expectations and the weights' gradients of the
    loss, from the same initial weights; and on each side the weights after
    one step of fused Adam against the default form."""
    import torch

    from _harness import max_rel_diff

    model, x, y = _qengine_circuit("torch", n, b)
    x, y = torch.from_numpy(x), torch.from_numpy(y)
    out = model(x)
    torch.mean((out - y) ** 2).backward()
    grads = torch.stack([gate.params.grad.reshape(()) for gate in model.trained]).reshape(VQC_LAYERS, 3, n)
    w = torch.from_numpy(vqc_data(n, b)[2]).requires_grad_(True)
    ref = torch_vqc_forward(n)(w, x)
    torch.mean((ref - y) ** 2).backward()
    ours, theirs = [out, grads], [ref, w.grad]
    # Each side's weights after one step of fused Adam against one of the
    # default form, from the same gradients (a step of an almost zero
    # gradient is ill-conditioned across the two sides' gradients).
    for params in ([gate.params for gate in model.trained], [w]):
        stepped = {}
        for form in ADAM_FORMS:
            copies = [p.detach().clone().requires_grad_(True) for p in params]
            for c, p in zip(copies, params):
                c.grad = p.grad.clone()
            adam(copies, form).step()
            stepped[form] = torch.cat([c.reshape(-1) for c in copies])
        ours.append(stepped[ADAM_FORMS[1]])
        theirs.append(stepped[ADAM_FORMS[0]])
    return max_rel_diff(ours, theirs)


def cases():
    out = fused_gate_cases()
    for name, arity, ours, theirs in OPERATIONS:
        for size in SIZES:
            shapes = [size] * arity
            out.append(Case(f"{name} {size}", pytorvane=(on_torch_backend, ours, shapes),
                            torch=(torch_call, theirs, shapes)))
    for n, b in VQC_SIZES:
        step = f"VQC step n={n} B={b} L={VQC_LAYERS}"
        out.append(Case(f"{step} torch QEngine vs torch", check=lambda n=n, b=b: vqc_check(n, b), forms=ADAM_FORMS,
                        pytorvane=(torch_qengine_step, n, b), torch=(torch_vqc_step, n, b)))
        out.append(Case(f"{step} torch QEngine vs native QEngine", pytorvane=(torch_qengine_step, n, b),
                        native=(native_qengine_step, n, b)))
    n, b = VQC_SIZES[0]
    # A layer of U3s against the same rotations as RZ, RY and RZ (one thread is the figure that counts).
    out.append(Case(f"VQC step n={n} B={b} L={VQC_LAYERS} U3 layers vs RZ RY RZ layers, torch QEngine",
                    pytorvane=(torch_qengine_step, n, b, ADAM_FORMS[0], "u3"),
                    **{"rz-ry-rz": (torch_qengine_step, n, b, ADAM_FORMS[0], "rz ry rz")}))
    for read in (False, True):
        name = f"VQC forward n={n} B={b} L={VQC_LAYERS} op history saved{' and read' if read else ''}"
        out.append(Case(f"{name} torch QEngine vs torch", pytorvane=(torch_qengine_recorded_forward, n, b, read),
                        torch=(torch_vqc_plain_forward, n, b)))
    return out


if __name__ == "__main__":
    main(cases)
