"""Tensor operations of pytorvane's core against torch: reductions,
sort/argsort, cat/stack, einsum, matmul, gather and eigh.

    python benchmarks/bench_tensor_ops.py [--quick] [--filter TEXT] [--threads 1,8]

Each library runs in a process of its own at 1 thread and at the core count
(see _harness.py); the ratio is pytorvane's time over torch's better one.
"""

from _harness import Case, array, main, op_case


def reduction_cases():
    """sum, mean and max over all axes of 1M / 16M float32, and over axis 0 and -1 of the square 2-D view."""
    out = []
    ops = (
        ("sum", lambda ad, t, axes: ad.sum(t, axes, False), lambda t: t.sum(), lambda t, d: t.sum(d)),
        ("mean", lambda ad, t, axes: ad.mean(t, axes, False), lambda t: t.mean(), lambda t, d: t.mean(d)),
        ("max", lambda ad, t, axes: ad.max(t, axes, False), lambda t: t.max(), lambda t, d: t.amax(d)),
    )
    for n, side, label in ((1 << 20, 1024, "1M"), (1 << 24, 4096, "16M")):
        for name, cop, tall, taxis in ops:
            out.append(op_case(f"{name} all {label} float32", [(n,)], lambda ad, a, cop=cop: cop(ad, a, []),
                               lambda torch, a, tall=tall: tall(a)))
            for axis in (0, -1):
                out.append(op_case(f"{name} axis {axis} [{side},{side}] float32", [(side, side)],
                                   lambda ad, a, cop=cop, axis=axis: cop(ad, a, [axis]),
                                   lambda torch, a, taxis=taxis, axis=axis: taxis(a, axis)))
    return out


def sort_cases():
    n = [(1 << 20,)]
    return [
        op_case("sort 1M float32", n, lambda ad, a: ad.sort(a, 0, False),
                lambda torch, a: torch.sort(a, dim=0, stable=True).values),
        op_case("argsort 1M float32 stable", n, lambda ad, a: type(a).argsort(a, 0, False, True),
                lambda torch, a: torch.argsort(a, dim=0, stable=True)),
    ]


def join_cases():
    shapes = [(256, 256)] * 64
    return [
        op_case("cat 64 x [256,256] float32", shapes, lambda ad, *ts: ad.cat(list(ts), 0),
                lambda torch, *ts: torch.cat(ts, 0)),
        op_case("stack 64 x [256,256] float32", shapes, lambda ad, *ts: ad.stack(list(ts), 0),
                lambda torch, *ts: torch.stack(ts, 0)),
    ]


def einsum_cases():
    return [
        op_case("einsum bij,bjk->bik [64,64,64] complex64", [(64, 64, 64)] * 2,
                lambda ad, a, b: ad.einsum("bij,bjk->bik", [a, b], []),
                lambda torch, a, b: torch.einsum("bij,bjk->bik", a, b), dtype="complex64"),
        op_case("einsum ij,jk,kl,lm->im 64x64 float32", [(64, 64)] * 4,
                lambda ad, *ts: ad.einsum("ij,jk,kl,lm->im", list(ts), []),
                lambda torch, *ts: torch.einsum("ij,jk,kl,lm->im", *ts)),
    ]


def matmul_cases():
    sizes = {"float32": (64, 256, 1024), "complex64": (64, 128, 256, 512, 1024)}
    return [op_case(f"matmul {n}x{n} {dtype}", [(n, n)] * 2, lambda ad, a, b: ad.matmul(a, b),
                    lambda torch, a, b: a @ b, dtype=dtype)
            for dtype, ns in sizes.items() for n in ns]


N_GATHER = 1 << 20


def gather_index():
    import numpy as np

    return np.random.default_rng(5).integers(0, N_GATHER, size=N_GATHER, dtype=np.int64)


def core_gather():
    from pytorvane import _core

    a, i = _core.Tensor(array((N_GATHER,), seed=4)), _core.Tensor(gather_index())
    return lambda: _core.torvane.autograd.gather(a, i, 0)


def torch_gather():
    import torch

    a, i = torch.from_numpy(array((N_GATHER,), seed=4)), torch.from_numpy(gather_index())
    return lambda: torch.gather(a, 0, i)


def symmetric():
    a = array((256, 256), seed=6)
    return (a + a.T) / 2


def core_eigh():
    from pytorvane import _core

    a = _core.Tensor(symmetric())
    return lambda: _core.torvane.autograd.eigh(a)


def torch_eigh():
    import torch

    a = torch.from_numpy(symmetric())
    return lambda: torch.linalg.eigh(a)


def cases():
    return reduction_cases() + sort_cases() + join_cases() + einsum_cases() + matmul_cases() + [
        Case("gather 1M float32 int64 index", pytorvane=core_gather, torch=torch_gather),
        Case("eigh 256x256 symmetric float32", pytorvane=core_eigh, torch=torch_eigh),
    ]


if __name__ == "__main__":
    main(cases)
