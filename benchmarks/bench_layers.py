"""Layer kernels of pytorvane's core against torch, same thread count; prints
the ratio core/torch per case (below 1: core faster).

    python benchmarks/bench_layers.py [--quick] [--filter TEXT]

Targets: conv2d 3x3 64->64 on [8, 64, 56, 56] forward+backward <= 1.5x.
"""

import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import run  # noqa: E402
from pytorvane import _core  # noqa: E402

ad = _core.torvane.autograd


def arrays(*shapes, seed=0):
    rng = np.random.default_rng(seed)
    return [rng.standard_normal(s).astype(np.float32) for s in shapes]


def twins(arrs, requires_grad):
    cs, ts = [], []
    for a in arrs:
        c, t = _core.Tensor(a), torch.from_numpy(a.copy())
        if requires_grad:
            c.requires_grad = True
            t.requires_grad_(True)
        cs.append(c)
        ts.append(t)
    return cs, ts


def conv_cases():
    """conv2d forward, and forward + backward w.r.t. input, weight and bias."""
    out = []
    for n, c, hw, o, k in ((8, 64, 56, 64, 3), (1, 3, 32, 16, 3), (32, 16, 16, 16, 3)):
        (cx, cw, cb), (tx, tw, tb) = twins(arrays((n, c, hw, hw), (o, c, k, k), (o,)), True)
        seed = _core.Tensor(np.ones((n, o, hw, hw), np.float32))
        tseed = torch.ones((n, o, hw, hw))
        tag = f"[{n},{c},{hw},{hw}] {k}x{k} {c}->{o}"

        def core_fwd(cx=cx, cw=cw, cb=cb, o=o, k=k):
            with_grad = _core.torvane.is_grad_enabled()
            _core.torvane.set_grad_enabled(False)
            ad.conv2d(cx, cw, cb, o, [k, k], [1, 1], "same", 1, [1, 1])
            _core.torvane.set_grad_enabled(with_grad)

        def torch_fwd(tx=tx, tw=tw, tb=tb):
            with torch.no_grad():
                F.conv2d(tx, tw, tb, padding="same")

        def core_step(cx=cx, cw=cw, cb=cb, o=o, k=k, seed=seed):
            y = ad.conv2d(cx, cw, cb, o, [k, k], [1, 1], "same", 1, [1, 1])
            ad.backward([y], [seed], False, False, [])
            for p in (cx, cw, cb):
                p.zero_grad()

        def torch_step(tx=tx, tw=tw, tb=tb, tseed=tseed):
            y = F.conv2d(tx, tw, tb, padding="same")
            y.backward(tseed)
            for p in (tx, tw, tb):
                p.grad = None

        out.append((f"conv2d {tag} fwd", core_fwd, torch_fwd))
        out.append((f"conv2d {tag} fwd+bwd", core_step, torch_step))
    return out


def pool_cases():
    out = []
    for shape in ((8, 64, 56, 56), (32, 16, 32, 32)):
        (cx,), (tx,) = twins(arrays(shape), False)
        out.append((f"max_pool2d {list(shape)} 2x2", lambda cx=cx: ad.max_pool2d(cx, [2], None, 0),
                    lambda tx=tx: F.max_pool2d(tx, 2)))
        out.append((f"max_pool2d {list(shape)} 3x3 s2 p1", lambda cx=cx: ad.max_pool2d(cx, [3], [2], 1),
                    lambda tx=tx: F.max_pool2d(tx, 3, 2, 1)))
    return out


def cases():
    return conv_cases() + pool_cases()


if __name__ == "__main__":
    run.main(cases)
