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


def structure_cases():
    """Shape, selection, padding, contraction and packed-sequence functions on
    about 1M float32 elements, through ``pytorvane.tensor`` against torch's
    user-level calls."""
    (qm, tm) = twins((1024, 1024), 20)
    (qi, ti) = twins((16, 64, 32, 32), 21)
    rng = np.random.default_rng(22)
    (qv, tv_) = twins((1 << 20,), 23)
    positions = rng.integers(0, 1 << 20, 1 << 20)
    q_pos, t_pos = QTensor(positions), torch.tensor(positions)
    mask = rng.random(1 << 20) < 0.5
    q_mask, t_mask = QTensor(mask), torch.tensor(mask)
    chain = [twins(s, 30 + i) for i, s in enumerate([(64, 256), (256, 512), (512, 256), (256, 64)])]
    (qx, tx), (qy, ty) = twins((64, 128, 32), 40), twins((128, 32, 96), 41)
    out = [
        ("flip [1024,1024] axis 0", lambda: tv.flip(qm, [0]), lambda: torch.flip(tm, [0])),
        ("flip [1024,1024] axis -1", lambda: tv.flip(qm, [-1]), lambda: torch.flip(tm, [-1])),
        ("roll [1024,1024] 3 axis 0", lambda: tv.roll(qm, 3, 0), lambda: torch.roll(tm, 3, 0)),
        ("roll [1024,1024] 3 axis -1", lambda: tv.roll(qm, 3, -1), lambda: torch.roll(tm, 3, -1)),
        ("cumsum [1024,1024] axis 0", lambda: tv.cumsum(qm, 0), lambda: torch.cumsum(tm, 0)),
        ("cumsum [1024,1024] axis -1", lambda: tv.cumsum(qm, -1), lambda: torch.cumsum(tm, -1)),
        ("pad constant [16,64,32,32] (2,2,2,2)", lambda: tv.pad(qi, (2, 2, 2, 2)),
         lambda: torch.nn.functional.pad(ti, (2, 2, 2, 2))),
        ("pad2d [16,64,32,32] (2,2,2,2)", lambda: tv.pad2d(qi, (2, 2, 2, 2)),
         lambda: torch.nn.functional.pad(ti, (2, 2, 2, 2))),
        ("einsum ij,jk,kl,lm->im 4 operands", lambda: tv.einsum("ij,jk,kl,lm->im", *(q for q, _ in chain)),
         lambda: torch.einsum("ij,jk,kl,lm->im", *(t for _, t in chain))),
        ("tensordot [64,128,32]x[128,32,96] 2 axes", lambda: tv.tensordot(qx, qy, [1, 2], [0, 1]),
         lambda: torch.tensordot(tx, ty, ([1, 2], [0, 1]))),
        ("t[idx] 1M of 1M", lambda: qv[q_pos], lambda: tv_[t_pos]),
        ("t[mask] = 1.0 1M", lambda: qv.__setitem__(q_mask, 1.0), lambda: tv_.__setitem__(t_mask, 1.0)),
    ]
    lengths = sorted(np.random.default_rng(24).integers(1, 65, 128).tolist(), reverse=True)
    lengths[0] = 64
    (qs, ts) = twins((64, 128, 256), 25)
    out.append(("pack_pad_sequence [64,128,256]", lambda: tv.pack_pad_sequence(qs, lengths),
                lambda: torch.nn.utils.rnn.pack_padded_sequence(ts, lengths)))
    shuffled = list(np.random.default_rng(26).permutation(lengths).tolist())
    out.append(("pack_pad_sequence [64,128,256] unsorted",
                lambda: tv.pack_pad_sequence(qs, shuffled, enforce_sorted=False),
                lambda: torch.nn.utils.rnn.pack_padded_sequence(ts, shuffled, enforce_sorted=False)))
    return out


def dlpack_cases():
    """A DLPack round trip (export, import on the other side, export back,
    import again) at 1K and 16M elements: it shares memory, so the time does
    not grow with the size. Against torch's own round trip with itself."""
    import jax.numpy as jnp

    from pytorvane.utils.dlpack import from_dlpack

    out = []
    for n, label in ((1 << 10, "1K"), (1 << 24, "16M")):
        q, t = twins((n,), 50)
        j = jnp.asarray(q.to_numpy())
        out.append((f"dlpack round trip with torch {label}", lambda q=q: from_dlpack(torch.from_dlpack(q)),
                    lambda t=t: torch.from_dlpack(torch.from_dlpack(t).numpy())))
        out.append((f"dlpack round trip with jax {label}", lambda q=q: from_dlpack(jnp.from_dlpack(q)),
                    lambda j=j, t=t: torch.from_dlpack(jnp.from_dlpack(t))))
    return out


def cases():
    return single_op_cases() + program_cases() + mlp_case() + structure_cases() + dlpack_cases()


if __name__ == "__main__":
    run.main(cases)
