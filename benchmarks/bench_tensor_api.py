"""The user-level tensor API (``QTensor`` operators and the tensor functions of
``pytorvane.tensor``) against torch, same thread count, on small tensors,
where the time goes to the Python layers above the core rather than to the
kernels. Prints the pytorvane time (column "core"), the torch time and the
ratio pytorvane/torch (below 1: pytorvane faster).

    python benchmarks/bench_tensor_api.py [--quick] [--filter TEXT]
"""

import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import run  # noqa: E402

import pytorvane.tensor as tv  # noqa: E402
from pytorvane.tensor import QTensor, no_grad  # noqa: E402

SIDE = 16


def twins(shape, seed, requires_grad=False):
    """A QTensor and a torch tensor over copies of one float32 array."""
    a = np.random.default_rng(seed).standard_normal(shape).astype(np.float32)
    q = QTensor(a, requires_grad=requires_grad)
    t = torch.tensor(a, requires_grad=requires_grad)
    return q, t


def single_op_cases():
    out = []
    for rg in (False, True):
        (qa, ta), (qb, tb) = twins((SIDE, SIDE), 1, rg), twins((SIDE, SIDE), 2, rg)
        tag = f"[{SIDE},{SIDE}]" + (" grad" if rg else "")
        out += [
            (f"a + b {tag}", lambda qa=qa, qb=qb: qa + qb, lambda ta=ta, tb=tb: ta + tb),
            (f"a * 2.0 {tag}", lambda qa=qa: qa * 2.0, lambda ta=ta: ta * 2.0),
            (f"a @ b {tag}", lambda qa=qa, qb=qb: qa @ qb, lambda ta=ta, tb=tb: ta @ tb),
            (f"sums(a) {tag}", lambda qa=qa: tv.sums(qa), lambda ta=ta: torch.sum(ta)),
            (f"exp(a) {tag}", lambda qa=qa: tv.exp(qa), lambda ta=ta: torch.exp(ta)),
        ]
    array = np.random.default_rng(3).standard_normal((SIDE, SIDE)).astype(np.float32)
    out.append((f"QTensor(ndarray) [{SIDE},{SIDE}]", lambda: QTensor(array), lambda: torch.tensor(array)))
    return out


def program_cases():
    (qa, ta), (qb, tb), (qc, tc) = (twins((SIDE, SIDE), s) for s in (4, 5, 6))

    def q_chain():
        return tv.exp(tv.tanh(qa * qb + qc) - qa)

    def t_chain():
        return torch.exp(torch.tanh(ta * tb + tc) - ta)

    def q_reduce():
        return tv.sums(tv.square(qa - tv.mean(qa, 0, True)))

    def t_reduce():
        return torch.sum(torch.square(ta - torch.mean(ta, 0, True)))

    return [
        ("elementwise chain exp(tanh(a*b+c)-a)", q_chain, t_chain),
        ("reduction sums(square(a-mean(a,0)))", q_reduce, t_reduce),
        ("matmul chain a @ b @ c", lambda: qa @ qb @ qc, lambda: ta @ tb @ tc),
    ]


def mlp_case(batch=32, n_in=16, hidden=32, n_out=4, lr=0.01):
    """One SGD training step of a two-layer tanh MLP with a mean-square loss:
    forward, backward, then the update and gradient reset through in-place ops."""
    shapes = [(batch, n_in), (batch, n_out), (n_in, hidden), (hidden,), (hidden, n_out), (n_out,)]
    pairs = [twins(s, 10 + i, requires_grad=i >= 2) for i, s in enumerate(shapes)]
    (qx, tx), (qy, ty) = pairs[0], pairs[1]
    qparams, tparams = [q for q, _ in pairs[2:]], [t for _, t in pairs[2:]]

    def q_step():
        w1, b1, w2, b2 = qparams
        h = tv.tanh(qx @ w1 + b1)
        d = h @ w2 + b2 - qy
        loss = tv.mean(d * d)
        loss.backward()
        with no_grad():
            for p in qparams:
                g = p.grad
                g.mul_(lr)
                p.sub_(g)
                p.zero_grad()

    def t_step():
        w1, b1, w2, b2 = tparams
        h = torch.tanh(tx @ w1 + b1)
        d = h @ w2 + b2 - ty
        loss = torch.mean(d * d)
        loss.backward()
        with torch.no_grad():
            for p in tparams:
                g = p.grad
                g.mul_(lr)
                p.sub_(g)
                g.zero_()

    return [(f"MLP {n_in}-{hidden}-{n_out} b{batch} SGD step", q_step, t_step)]


def cases():
    return single_op_cases() + program_cases() + mlp_case()


if __name__ == "__main__":
    run.main(cases)
