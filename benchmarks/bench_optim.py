"""One optimizer step of pytorvane against torch.optim, float32.

    python benchmarks/bench_optim.py [--quick] [--filter TEXT]

Shapes: (a) 100 parameters of 10K elements, (b) 4 parameters of 4M elements,
and 100 parameters of one element, where a step is all per-parameter call
(its time over that of (a) is the share of (a) spent outside the arithmetic).
The peer is torch's optimizer of the same name with foreach=True, or with
fused=True where torch has a fused CPU form and it is the faster of the two
in the peer's own process.

Goals: ratio <= 1.0 for (b), <= 1.5 for (a).
"""

from _harness import Case, array, main

SHAPES = {"a 100x10K": (100, 10_000), "b 4x4M": (4, 4_000_000), "call 100x1": (100, 1)}
# name -> (pytorvane class and keywords, torch class and keywords)
ALGORITHMS = {
    "Adam": (("Adam", {"lr": 1e-3}), ("Adam", {"lr": 1e-3})),
    "AdamW": (("AdamW", {"lr": 1e-3}), ("AdamW", {"lr": 1e-3})),
    "Adamax": (("Adamax", {"lr": 1e-3}), ("Adamax", {"lr": 1e-3})),
    "RMSProp": (("RMSProp", {"lr": 1e-3}), ("RMSprop", {"lr": 1e-3})),
    "Adadelta": (("Adadelta", {"lr": 1.0, "beta": 0.9, "epsilon": 1e-6}),
                 ("Adadelta", {"lr": 1.0, "rho": 0.9, "eps": 1e-6})),
    "Adagrad": (("Adagrad", {"lr": 1e-2}), ("Adagrad", {"lr": 1e-2})),
    "SGD momentum": (("SGD", {"lr": 1e-2, "momentum": 0.9}), ("SGD", {"lr": 1e-2, "momentum": 0.9})),
}


def values(count, size):
    return [array(size, seed=i) for i in range(count)]


def pytorvane_step(name, count, size):
    import pytorvane.optim as optim
    from pytorvane.tensor import QTensor

    cls, kwargs = ALGORITHMS[name][0]
    params = []
    for a in values(count, size):
        p = QTensor(a, requires_grad=True)
        p.grad = QTensor(a * 0.01)
        params.append(p)
    return getattr(optim, cls)(params, **kwargs).step


def torch_step(name, count, size):
    """The step of the faster of torch's foreach and fused forms."""
    import time

    import torch

    cls, kwargs = ALGORITHMS[name][1]
    steps = []
    for form in ("foreach", "fused"):
        params = []
        for a in values(count, size):
            p = torch.from_numpy(a.copy()).requires_grad_(True)
            p.grad = torch.from_numpy(a * 0.01)
            params.append(p)
        try:
            step = getattr(torch.optim, cls)(params, **kwargs, **{form: True}).step
            step()
        except (RuntimeError, TypeError, ValueError):  # no such form on the CPU
            continue
        t0 = time.perf_counter()
        for _ in range(3):
            step()
        steps.append((time.perf_counter() - t0, step))
    return min(steps, key=lambda s: s[0])[1]


def cases():
    return [Case(f"{name} {shape}", pytorvane=(pytorvane_step, name, count, size),
                 torch=(torch_step, name, count, size))
            for name in ALGORITHMS for shape, (count, size) in SHAPES.items()]


if __name__ == "__main__":
    main(cases)
