"""Tensor operations of pytorvane's core against torch, same thread count:
reductions, sort/argsort, cat/stack, einsum, gather and eigh. Prints the
ratio core/torch per case (below 1: core faster).

    python benchmarks/bench_tensor_ops.py [--quick] [--filter TEXT]
"""

import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import run  # noqa: E402
from run import pair  # noqa: E402

from pytorvane import _core  # noqa: E402

ad = _core.torvane.autograd


def reduction_cases():
    """sum, mean and max over all axes of 1M / 16M float32, and over axis 0 and -1 of a square 2-D view."""
    out = []
    ops = (
        ("sum", ad.sum, lambda t: t.sum(), lambda t, d: t.sum(d)),
        ("mean", ad.mean, lambda t: t.mean(), lambda t, d: t.mean(d)),
        ("max", ad.max, lambda t: t.max(), lambda t, d: t.amax(d)),
    )
    for n, side, label in ((1 << 20, 1024, "1M"), (1 << 24, 4096, "16M")):
        ca, ta = pair([n], seed=1)
        ca2, ta2 = ad.view(ca, [side, side]), ta.view(side, side)
        for name, cop, tall, taxis in ops:
            out.append((f"{name} all {label} float32", lambda ca=ca, cop=cop: cop(ca, [], False),
                        lambda ta=ta, tall=tall: tall(ta)))
            for axis in (0, -1):
                out.append((f"{name} axis {axis} [{side},{side}] float32",
                            lambda ca2=ca2, cop=cop, axis=axis: cop(ca2, [axis], False),
                            lambda ta2=ta2, taxis=taxis, axis=axis: taxis(ta2, axis)))
    return out


def sort_cases():
    ca, ta = pair([1 << 20], seed=3)
    return [
        ("sort 1M float32", lambda: ad.sort(ca, 0, False), lambda: torch.sort(ta, dim=0, stable=True)),
        ("argsort 1M float32 stable", lambda: _core.Tensor.argsort(ca, 0, False, True),
         lambda: torch.argsort(ta, dim=0, stable=True)),
    ]


def join_cases():
    cs, ts = zip(*[pair([256, 256], seed=10 + i) for i in range(64)])
    cs, ts = list(cs), list(ts)
    return [
        ("cat 64 x [256,256] float32", lambda: ad.cat(cs, 0), lambda: torch.cat(ts, 0)),
        ("stack 64 x [256,256] float32", lambda: ad.stack(cs, 0), lambda: torch.stack(ts, 0)),
    ]


def einsum_cases():
    (ca, ta), (cb, tb) = pair([64, 64, 64], np.complex64, seed=1), pair([64, 64, 64], np.complex64, seed=2)
    chain = [pair([64, 64], seed=20 + i) for i in range(4)]
    cc, tc_ = [c for c, _ in chain], [t for _, t in chain]
    return [
        ("einsum bij,bjk->bik [64,64,64] complex64", lambda: ad.einsum("bij,bjk->bik", [ca, cb], []),
         lambda: torch.einsum("bij,bjk->bik", ta, tb)),
        ("einsum ij,jk,kl,lm->im 64x64 float32", lambda: ad.einsum("ij,jk,kl,lm->im", cc, []),
         lambda: torch.einsum("ij,jk,kl,lm->im", *tc_)),
    ]


def gather_cases():
    n = 1 << 20
    ca, ta = pair([n], seed=4)
    idx = np.random.default_rng(5).integers(0, n, size=n, dtype=np.int64)
    ci, ti = _core.Tensor(idx), torch.from_numpy(idx.copy())
    return [("gather 1M float32 int64 index", lambda: ad.gather(ca, 0, ci), lambda: torch.gather(ta, 0, ti))]


def eigh_cases():
    a = np.random.default_rng(6).standard_normal((256, 256)).astype(np.float32)
    a = (a + a.T) / 2
    ca, ta = _core.Tensor(a), torch.from_numpy(a.copy())
    return [("eigh 256x256 symmetric float32", lambda: ad.eigh(ca), lambda: torch.linalg.eigh(ta))]


def cases():
    return reduction_cases() + sort_cases() + join_cases() + einsum_cases() + gather_cases() + eigh_cases()


if __name__ == "__main__":
    run.main(cases)
