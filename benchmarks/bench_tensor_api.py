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


def cases():
    return single_op_cases() + program_cases() + [
        Case(f"MLP {N_IN}-{HIDDEN}-{N_OUT} b{BATCH} SGD step", pytorvane=qtensor_mlp, torch=torch_mlp)]


if __name__ == "__main__":
    main(cases)
