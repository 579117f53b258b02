"""The user-level tensor API (``QTensor`` operators and the tensor functions of
``pytorvane.tensor``) against torch on small tensors, where the time goes to
the Python layers above the core rather than to the kernels.

    python benchmarks/bench_tensor_api.py [--quick] [--filter TEXT] [--threads 1,8]

Each library runs in a process of its own at 1 thread and at the core count
(see _harness.py); the ratio is pytorvane's time over torch's better one.
"""

from _harness import Case, array, main, op_case

SIDE = 16
SQ = (SIDE, SIDE)


def single_op_cases():
    out = []
    for rg in (False, True):
        tag = f"[{SIDE},{SIDE}]" + (" grad" if rg else "")
        for name, ours, theirs, n in [
            ("a + b", lambda tv, a, b: a + b, lambda torch, a, b: a + b, 2),
            ("a * 2.0", lambda tv, a: a * 2.0, lambda torch, a: a * 2.0, 1),
            ("a @ b", lambda tv, a, b: a @ b, lambda torch, a, b: a @ b, 2),
            ("sums(a)", lambda tv, a: tv.sums(a), lambda torch, a: torch.sum(a), 1),
            ("exp(a)", lambda tv, a: tv.exp(a), lambda torch, a: torch.exp(a), 1),
        ]:
            out.append(op_case(f"{name} {tag}", [SQ] * n, ours, theirs, requires_grad=rg, api="tensor"))
    out.append(Case(f"QTensor(ndarray) [{SIDE},{SIDE}]", pytorvane=qtensor_from_array, torch=torch_from_array))
    return out


def qtensor_from_array():
    from pytorvane.tensor import QTensor

    a = array(SQ, seed=3)
    return lambda: QTensor(a)


def torch_from_array():
    import torch

    a = array(SQ, seed=3)
    return lambda: torch.tensor(a)


def program_cases():
    return [
        op_case("elementwise chain exp(tanh(a*b+c)-a)", [SQ] * 3,
                lambda tv, a, b, c: tv.exp(tv.tanh(a * b + c) - a),
                lambda torch, a, b, c: torch.exp(torch.tanh(a * b + c) - a), api="tensor"),
        op_case("reduction sums(square(a-mean(a,0)))", [SQ],
                lambda tv, a: tv.sums(tv.square(a - tv.mean(a, 0, True))),
                lambda torch, a: torch.sum(torch.square(a - torch.mean(a, 0, True))), api="tensor"),
        op_case("matmul chain a @ b @ c", [SQ] * 3, lambda tv, a, b, c: a @ b @ c,
                lambda torch, a, b, c: a @ b @ c, api="tensor"),
    ]


BATCH, N_IN, HIDDEN, N_OUT, LR = 32, 16, 32, 4, 0.01
MLP_SHAPES = [(BATCH, N_IN), (BATCH, N_OUT), (N_IN, HIDDEN), (HIDDEN,), (HIDDEN, N_OUT), (N_OUT,)]


def qtensor_mlp():
    """One SGD training step of a two-layer tanh MLP with a mean-square loss:
    forward, backward, then the update and gradient reset through in-place ops."""
    import pytorvane.tensor as tv

    x, y, *params = [tv.QTensor(array(s, seed=10 + i), requires_grad=i >= 2) for i, s in enumerate(MLP_SHAPES)]

    def step():
        w1, b1, w2, b2 = params
        h = tv.tanh(x @ w1 + b1)
        d = h @ w2 + b2 - y
        loss = tv.mean(d * d)
        loss.backward()
        with tv.no_grad():
            for p in params:
                g = p.grad
                g.mul_(LR)
                p.sub_(g)
                p.zero_grad()

    return step


def torch_mlp():
    import torch

    x, y, *params = [torch.tensor(array(s, seed=10 + i), requires_grad=i >= 2) for i, s in enumerate(MLP_SHAPES)]

    def step():
        w1, b1, w2, b2 = params
        h = torch.tanh(x @ w1 + b1)
        d = h @ w2 + b2 - y
        loss = torch.mean(d * d)
        loss.backward()
        with torch.no_grad():
            for p in params:
                g = p.grad
                g.mul_(LR)
                p.sub_(g)
                g.zero_()

    return step


STRUCTURE = [
    "flip [1024,1024] axis 0", "flip [1024,1024] axis -1", "roll [1024,1024] 3 axis 0", "roll [1024,1024] 3 axis -1",
    "cumsum [1024,1024] axis 0", "cumsum [1024,1024] axis -1", "pad constant [16,64,32,32] (2,2,2,2)",
    "pad2d [16,64,32,32] (2,2,2,2)", "einsum ij,jk,kl,lm->im 4 operands", "tensordot [64,128,32]x[128,32,96] 2 axes",
    "t[idx] 1M of 1M", "t[mask] = 1.0 1M", "pack_pad_sequence [64,128,256]", "pack_pad_sequence [64,128,256] unsorted",
]


def structure_op(lib, name):
    """Shape, selection, padding, contraction and packed-sequence functions on
    about 1M float32 elements, through ``pytorvane.tensor`` against torch's
    user-level calls."""
    import numpy as np

    if lib == "torch":
        import torch

        F = torch.nn.functional

        def make(a):
            return torch.tensor(a)
    else:
        import pytorvane.tensor as tv

        make = tv.QTensor
    m, i, v = (make(array(s, seed=k)) for s, k in (((1024, 1024), 20), ((16, 64, 32, 32), 21), ((1 << 20,), 23)))
    rng = np.random.default_rng(22)
    pos, mask = make(rng.integers(0, 1 << 20, 1 << 20)), make(rng.random(1 << 20) < 0.5)
    chain = [make(array(s, seed=30 + k)) for k, s in enumerate([(64, 256), (256, 512), (512, 256), (256, 64)])]
    x, y = make(array((64, 128, 32), seed=40)), make(array((128, 32, 96), seed=41))
    lengths = sorted(np.random.default_rng(24).integers(1, 65, 128).tolist(), reverse=True)
    lengths[0] = 64
    shuffled = list(np.random.default_rng(26).permutation(lengths).tolist())
    seq = make(array((64, 128, 256), seed=25))
    if lib == "torch":
        pack = torch.nn.utils.rnn.pack_padded_sequence
        ops = [lambda: torch.flip(m, [0]), lambda: torch.flip(m, [-1]), lambda: torch.roll(m, 3, 0),
               lambda: torch.roll(m, 3, -1), lambda: torch.cumsum(m, 0), lambda: torch.cumsum(m, -1),
               lambda: F.pad(i, (2, 2, 2, 2)), lambda: F.pad(i, (2, 2, 2, 2)),
               lambda: torch.einsum("ij,jk,kl,lm->im", *chain), lambda: torch.tensordot(x, y, ([1, 2], [0, 1])),
               lambda: v[pos], lambda: v.__setitem__(mask, 1.0), lambda: pack(seq, lengths),
               lambda: pack(seq, shuffled, enforce_sorted=False)]
    else:
        ops = [lambda: tv.flip(m, [0]), lambda: tv.flip(m, [-1]), lambda: tv.roll(m, 3, 0), lambda: tv.roll(m, 3, -1),
               lambda: tv.cumsum(m, 0), lambda: tv.cumsum(m, -1), lambda: tv.pad(i, (2, 2, 2, 2)),
               lambda: tv.pad2d(i, (2, 2, 2, 2)), lambda: tv.einsum("ij,jk,kl,lm->im", *chain),
               lambda: tv.tensordot(x, y, [1, 2], [0, 1]), lambda: v[pos], lambda: v.__setitem__(mask, 1.0),
               lambda: tv.pack_pad_sequence(seq, lengths),
               lambda: tv.pack_pad_sequence(seq, shuffled, enforce_sorted=False)]
    return dict(zip(STRUCTURE, ops))[name]


def dlpack_op(lib, n, other):
    """A DLPack round trip (export, import on the other side, export back,
    import again): it shares memory, so the time does not grow with the size.
    Against torch's own round trip with `other`."""
    import jax.numpy as jnp
    import torch

    a = array((n,), seed=50)
    if lib == "torch":
        t = torch.from_numpy(a)
        if other == "torch":
            return lambda: torch.from_dlpack(torch.from_dlpack(t).numpy())
        return lambda: torch.from_dlpack(jnp.from_dlpack(t))
    from pytorvane.tensor import QTensor
    from pytorvane.utils.dlpack import from_dlpack

    q = QTensor(a)
    if other == "torch":
        return lambda: from_dlpack(torch.from_dlpack(q))
    return lambda: from_dlpack(jnp.from_dlpack(q))


def cases():
    return single_op_cases() + program_cases() + [
        Case(f"MLP {N_IN}-{HIDDEN}-{N_OUT} b{BATCH} SGD step", pytorvane=qtensor_mlp, torch=torch_mlp)] + [
        Case(name, pytorvane=(structure_op, "pytorvane", name), torch=(structure_op, "torch", name))
        for name in STRUCTURE] + [
        Case(f"dlpack round trip with {other} {label}", pytorvane=(dlpack_op, "pytorvane", n, other),
             torch=(dlpack_op, "torch", n, other))
        for n, label in ((1 << 10, "1K"), (1 << 24, "16M")) for other in ("torch", "jax")]


if __name__ == "__main__":
    main(cases)
