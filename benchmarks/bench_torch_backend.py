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


def cases():
    out = []
    for name, arity, ours, theirs in OPERATIONS:
        for size in SIZES:
            shapes = [size] * arity
            out.append(Case(f"{name} {size}", pytorvane=(on_torch_backend, ours, shapes),
                            torch=(torch_call, theirs, shapes)))
    return out


if __name__ == "__main__":
    main(cases)
