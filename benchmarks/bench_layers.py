"""Layer kernels of pytorvane's core against torch: conv2d forward and
forward+backward, max pooling.

    python benchmarks/bench_layers.py [--quick] [--filter TEXT] [--threads 1,8]

Each library runs in a process of its own at 1 thread and at the core count
(see _harness.py); the ratio is pytorvane's time over torch's better one.

Targets: conv2d 3x3 64->64 on [8, 64, 56, 56] forward+backward <= 1.5x.
"""

from _harness import Case, array, main, max_rel_diff, op_case


def conv_arrays(n, c, hw, o, k):
    return [array(s, seed=i) for i, s in enumerate(((n, c, hw, hw), (o, c, k, k), (o,)))]


def core_conv(n, c, hw, o, k, backward, results=False):
    """conv2d forward (grad mode off), or forward + backward w.r.t. input,
    weight and bias; with `results`, the output and the three gradients of one such pass."""
    import numpy as np

    from pytorvane import _core

    ad, tc = _core.torvane.autograd, _core.torvane
    x, w, b = [_core.Tensor(a) for a in conv_arrays(n, c, hw, o, k)]
    if not backward:
        def fwd():
            tc.set_grad_enabled(False)
            ad.conv2d(x, w, b, o, [k, k], [1, 1], "same", 1, [1, 1])
            tc.set_grad_enabled(True)

        return fwd
    for t in (x, w, b):
        t.requires_grad = True
    seed = _core.Tensor(np.ones((n, o, hw, hw), np.float32))
    if results:
        y = ad.conv2d(x, w, b, o, [k, k], [1, 1], "same", 1, [1, 1])
        ad.backward([y], [seed], False, False, [])
        return [y] + [t.grad() for t in (x, w, b)]

    def step():
        y = ad.conv2d(x, w, b, o, [k, k], [1, 1], "same", 1, [1, 1])
        ad.backward([y], [seed], False, False, [])
        for p in (x, w, b):
            p.zero_grad()

    return step


def torch_conv(n, c, hw, o, k, backward, results=False):
    import torch
    import torch.nn.functional as F

    x, w, b = [torch.from_numpy(a) for a in conv_arrays(n, c, hw, o, k)]
    if not backward:
        def fwd():
            with torch.no_grad():
                F.conv2d(x, w, b, padding="same")

        return fwd
    for t in (x, w, b):
        t.requires_grad_(True)
    seed = torch.ones((n, o, hw, hw))
    if results:
        y = F.conv2d(x, w, b, padding="same")
        y.backward(seed)
        return [y, x.grad, w.grad, b.grad]

    def step():
        F.conv2d(x, w, b, padding="same").backward(seed)
        for p in (x, w, b):
            p.grad = None

    return step


def conv_cases():
    out = []
    for n, c, hw, o, k in ((8, 64, 56, 64, 3), (1, 3, 32, 16, 3), (32, 16, 16, 16, 3)):
        tag = f"[{n},{c},{hw},{hw}] {k}x{k} {c}->{o}"
        for backward, kind in ((False, "fwd"), (True, "fwd+bwd")):
            args = (n, c, hw, o, k, backward)
            checked = (n, c, hw, o, k, True)
            out.append(Case(f"conv2d {tag} {kind}", check=lambda checked=checked: max_rel_diff(
                core_conv(*checked, results=True), torch_conv(*checked, results=True)),
                pytorvane=(core_conv, *args), torch=(torch_conv, *args)))
    return out


def pool_cases():
    out = []
    for shape in ((8, 64, 56, 56), (32, 16, 32, 32)):
        out.append(op_case(f"max_pool2d {list(shape)} 2x2", [shape], lambda ad, x: ad.max_pool2d(x, [2], None, 0),
                           lambda torch, x: torch.nn.functional.max_pool2d(x, 2)))
        out.append(op_case(f"max_pool2d {list(shape)} 3x3 s2 p1", [shape],
                           lambda ad, x: ad.max_pool2d(x, [3], [2], 1),
                           lambda torch, x: torch.nn.functional.max_pool2d(x, 3, 2, 1)))
    return out


def cases():
    return conv_cases() + pool_cases()


if __name__ == "__main__":
    main(cases)
