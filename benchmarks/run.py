"""The core's basic kernels against torch: elementwise arithmetic on small and
large tensors, full sums, matrix products and a small MLP training step.

    python benchmarks/run.py [--quick] [--filter TEXT] [--threads 1,8]

Each library runs in a process of its own at 1 thread and at the core count
(see _harness.py); the ratio is pytorvane's time over torch's better one.
"""

from _harness import Case, main, op_case


def elementwise_cases():
    out = []
    for shape in ((1,), (100,), (16, 16)):
        for rg in (False, True):
            tag = f"{list(shape)} grad={rg}"
            out.append(op_case(f"a + b {tag}", [shape, shape], lambda ad, a, b: a + b, lambda torch, a, b: a + b,
                               requires_grad=rg))
            out.append(op_case(f"a * b {tag}", [shape, shape], lambda ad, a, b: a * b, lambda torch, a, b: a * b,
                               requires_grad=rg))
    for n, label in ((1 << 20, "1M"), (1 << 24, "16M")):
        out.append(op_case(f"add {label} float32", [(n,), (n,)], lambda ad, a, b: a + b, lambda torch, a, b: a + b))
        out.append(op_case(f"sum {label} float32", [(n,)], lambda ad, a: ad.sum(a), lambda torch, a: a.sum()))
    return out


def matmul_cases():
    return [op_case(f"matmul {n} {dtype}", [(n, n), (n, n)], lambda ad, a, b: ad.matmul(a, b),
                    lambda torch, a, b: torch.matmul(a, b), dtype=dtype)
            for n in (64, 256, 1024) for dtype in ("float32", "complex64")]


SHAPES = [(32, 64), (64, 128), (128,), (128, 10), (10,)]


def mlp_arrays():
    from _harness import array

    return [array(s, seed=i) * 0.1 for i, s in enumerate(SHAPES)]


def core_mlp():
    """Two linear layers with a square activation, mean-square loss, forward and backward."""
    import numpy as np

    from pytorvane import _core

    ad = _core.torvane.autograd
    cx, *cp = [_core.Tensor(a) for a in mlp_arrays()]
    for c in cp:
        c.requires_grad = True
    seed = _core.Tensor(np.array(1.0, np.float32))

    def step():
        w1, b1, w2, b2 = cp
        h = ad.matmul(cx, w1) + b1
        h = h * h
        y = ad.matmul(h, w2) + b2
        loss = ad.mean(y * y)
        ad.backward([loss], [seed], False, False, [])
        for p in cp:
            p.zero_grad()

    return step


def torch_mlp():
    import torch

    tx, *tp = [torch.from_numpy(a) for a in mlp_arrays()]
    for t in tp:
        t.requires_grad_(True)

    def step():
        w1, b1, w2, b2 = tp
        h = tx @ w1 + b1
        h = h * h
        y = h @ w2 + b2
        loss = (y * y).mean()
        loss.backward()
        for p in tp:
            p.grad = None

    return step


def cases():
    return elementwise_cases() + matmul_cases() + [
        Case("MLP 64-128-10 b32 fwd+bwd", pytorvane=core_mlp, torch=torch_mlp)]


if __name__ == "__main__":
    main(cases)
