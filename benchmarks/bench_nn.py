"""Network-layer kernels against torch: normalisations, softmax, log-softmax,
softmax cross-entropy and the LSTM cell step, forward and forward+backward.

    python benchmarks/bench_nn.py [--quick] [--filter TEXT] [--threads 1,8]

Each library runs in a process of its own at 1 thread and at the core count
(see _harness.py); the ratio is pytorvane's time over torch's better one.
"""

from _harness import Case, array, main, op_case

NORMS = ("layer norm", "batch norm", "group norm", "RMS norm")


def norm_params(shape, ln_axes):
    """Input, then the parameters of every norm: per-channel gamma and beta,
    layer-norm gamma and beta over the last ln_axes axes, RMS gamma over the last axis."""
    c = shape[1]
    lshape = tuple(shape[len(shape) - ln_axes:])
    shapes = [shape, (c,), (c,), lshape, lshape, tuple(shape[-1:])]
    return [array(s, seed=i + 1) for i, s in enumerate(shapes)]


def seeded_backward(backward, make_out, ones, run_backward):
    """A forward, or a forward + backward with a ones seed made once."""
    if not backward:
        return make_out
    seed = ones(make_out())
    return lambda: run_backward(make_out(), seed)


def core_norm(name, shape, backward, ln_axes):
    import numpy as np

    from pytorvane import _core

    ad = _core.torvane.autograd
    x, g, b, lg, lb, rg = [_core.Tensor(a) for a in norm_params(shape, ln_axes)]
    for t in (g, b, lg, lb, rg) + ((x,) if backward else ()):
        t.requires_grad = True  # parameters require grad: both sides record
    c, lshape = shape[1], list(shape[len(shape) - ln_axes:])
    rm, rv = _core.Tensor(np.zeros(c, np.float32)), _core.Tensor(np.ones(c, np.float32))
    fn = {
        "layer norm": lambda: ad.lnorm(x, lg, lb, lshape, 1e-5),
        "batch norm": lambda: ad.batchscale(x, g, b, rm, rv, True, 0.1, 1e-5),
        "group norm": lambda: ad.grpnorm(x, g, b, 32, 1e-5),
        "RMS norm": lambda: ad.rmsscale(x, rg, 1e-6),
    }[name]
    return seeded_backward(backward, fn, lambda y: _core.Tensor(np.ones(tuple(y.shape), np.float32)),
                           lambda y, s: ad.backward([y], [s], False, False, []))


def torch_norm(name, shape, backward, ln_axes):
    import torch
    import torch.nn.functional as F

    x, g, b, lg, lb, rg = [torch.from_numpy(a) for a in norm_params(shape, ln_axes)]
    for t in (g, b, lg, lb, rg) + ((x,) if backward else ()):
        t.requires_grad_(True)
    c, lshape = shape[1], list(shape[len(shape) - ln_axes:])
    rm, rv = torch.zeros(c), torch.ones(c)
    fn = {
        "layer norm": lambda: F.layer_norm(x, lshape, lg, lb, 1e-5),
        "batch norm": lambda: F.batch_norm(x, rm, rv, g, b, True, 0.1, 1e-5),
        "group norm": lambda: F.group_norm(x, 32, g, b, 1e-5),
        "RMS norm": lambda: F.rms_norm(x, list(shape[-1:]), rg, 1e-6),
    }[name]
    return seeded_backward(backward, fn, lambda y: torch.ones(y.shape), lambda y, s: y.backward(s))


def norm_cases():
    def case(name, shape, bwd, ln_axes):
        over = f" over {shape[-1]}" if name == "layer norm" and ln_axes == 1 and len(shape) > 2 else ""
        args = (name, shape, bwd, ln_axes)
        return Case(f"{name} {list(shape)}{over} {'fwd+bwd' if bwd else 'fwd'}",
                    pytorvane=(core_norm, *args), torch=(torch_norm, *args))

    return ([case(name, shape, bwd, len(shape) - 1)
             for shape in ((64, 512), (32, 64, 56, 56)) for name in NORMS for bwd in (False, True)]
            + [case("layer norm", (64, 128, 512), bwd, 1) for bwd in (False, True)])


ROWS, CLASSES = 64, 32000


def target():
    import numpy as np

    return np.random.default_rng(0).integers(0, CLASSES, ROWS)


def core_xent(backward):
    import numpy as np

    from pytorvane import _core

    ad = _core.torvane.autograd
    x, t = _core.Tensor(array((ROWS, CLASSES), seed=1)), _core.Tensor(target())
    x.requires_grad = backward
    return seeded_backward(backward, lambda: ad.sce_loss(t, x), lambda y: _core.Tensor(np.ones((), np.float32)),
                           lambda y, s: ad.backward([y], [s], False, False, []))


def torch_xent(backward):
    import torch
    import torch.nn.functional as F

    x, t = torch.from_numpy(array((ROWS, CLASSES), seed=1)), torch.from_numpy(target())
    x.requires_grad_(backward)
    return seeded_backward(backward, lambda: F.cross_entropy(x, t), lambda y: torch.ones(()),
                           lambda y, s: y.backward(s))


B, H = 32, 256
LSTM_SHAPES = [(B, 4 * H), (B, 4 * H), (B, H), (4 * H,), (4 * H,)]


def core_lstm(backward):
    import numpy as np

    from pytorvane import _core

    ad = _core.torvane.autograd
    ins = [_core.Tensor(array(s, seed=k)) for k, s in enumerate(LSTM_SHAPES)]
    for t in ins:
        t.requires_grad = True
    seeds = [_core.Tensor(np.ones((B, H), np.float32))] * 2
    if not backward:
        return lambda: ad.fused_lstm_cell_forward(*ins)
    return lambda: ad.backward(list(ad.fused_lstm_cell_forward(*ins)), seeds, False, False, [])


def torch_lstm(backward):
    import torch

    ins = [torch.from_numpy(array(s, seed=k)).requires_grad_(True) for k, s in enumerate(LSTM_SHAPES)]

    def cell():
        ig, hg, c, bi, bh = ins
        i, f, g, o = (ig + hg + bi + bh).chunk(4, 1)
        c_new = torch.sigmoid(f) * c + torch.sigmoid(i) * torch.tanh(g)
        return torch.sigmoid(o) * torch.tanh(c_new), c_new

    seeds = [torch.ones(B, H)] * 2
    if not backward:
        return cell
    return lambda: torch.autograd.backward(list(cell()), seeds)


def other_cases():
    big = [(2048, 32000)]
    return [
        op_case("softmax [2048, 32000] fwd", big, lambda ad, x: ad.softmax(x, -1), lambda torch, x: torch.softmax(x, -1)),
        op_case("log_softmax [2048, 32000] fwd", big, lambda ad, x: ad.log_softmax(x, -1),
                lambda torch, x: torch.log_softmax(x, -1)),
        Case(f"cross-entropy [{ROWS}, {CLASSES}] fwd", pytorvane=(core_xent, False), torch=(torch_xent, False)),
        Case(f"cross-entropy [{ROWS}, {CLASSES}] fwd+bwd", pytorvane=(core_xent, True), torch=(torch_xent, True)),
        Case(f"LSTM cell B{B} H{H} fwd", pytorvane=(core_lstm, False), torch=(torch_lstm, False)),
        Case(f"LSTM cell B{B} H{H} fwd+bwd", pytorvane=(core_lstm, True), torch=(torch_lstm, True)),
    ]


def cases():
    return norm_cases() + other_cases()


if __name__ == "__main__":
    main(cases)
