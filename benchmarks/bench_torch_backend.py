"""The torch backend's forwarding cost: ``QTensor`` operations under
``set_backend("torch")`` against the same operation on plain torch tensors.

    python benchmarks/bench_torch_backend.py [--quick] [--filter TEXT] [--threads 1,8]

At [1] the time is the forwarding layer's (the tensor type, the tensor
function, the backend operation and its target) on top of torch's own call;
at [1024, 1024] the kernel dominates and the ratio should be close to 1.
Each library runs in a process of its own at 1 thread and at the core count
(see _harness.py); the ratio is ours over torch's better time.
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
            for kind in ("rx", "cnot", "crx layer")]


def cases():
    out = fused_gate_cases()
    for name, arity, ours, theirs in OPERATIONS:
        for size in SIZES:
            shapes = [size] * arity
            out.append(Case(f"{name} {size}", pytorvane=(on_torch_backend, ours, shapes),
                            torch=(torch_call, theirs, shapes)))
    return out


if __name__ == "__main__":
    main(cases)
