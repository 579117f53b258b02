"""Network-layer kernels against torch: normalisations, softmax, log-softmax,
softmax cross-entropy and the LSTM cell step, forward and forward+backward;
Adam training steps of an MLP 784-512-256-10 (batch 64) and of LeNet-5 on
[64, 1, 28, 28] (both from the same weights on each side).

    python benchmarks/bench_nn.py [--quick] [--filter TEXT] [--threads 1,8]

Each library runs in a process of its own at 1 thread and at the core count
(see _harness.py); the ratio is pytorvane's time over torch's better one.
"""

from _harness import Case, array, main, max_rel_diff, op_case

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


NORM_PARAMS = {"layer norm": (3, 4), "batch norm": (1, 2), "group norm": (1, 2), "RMS norm": (5,)}


def check_seed(shape):
    """A random output gradient: with a ones seed the input gradient of a
    norm is zero up to rounding, and the comparison would say nothing."""
    return array(tuple(shape), seed=9)


def norm_results(y, x, params, name, grad):
    """The output, then the gradients of the input and of the norm's own parameters."""
    return [y, grad(x)] + [grad(params[i]) for i in NORM_PARAMS[name]]


def core_norm(name, shape, backward, ln_axes, results=False):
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
    if results:
        y = fn()
        ad.backward([y], [_core.Tensor(check_seed(y.shape))], False, False, [])
        return norm_results(y, x, [x, g, b, lg, lb, rg], name, lambda t: t.grad())
    return seeded_backward(backward, fn, lambda y: _core.Tensor(np.ones(tuple(y.shape), np.float32)),
                           lambda y, s: ad.backward([y], [s], False, False, []))


def torch_norm(name, shape, backward, ln_axes, results=False):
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
    if results:
        y = fn()
        y.backward(torch.from_numpy(check_seed(y.shape)))
        return norm_results(y, x, [x, g, b, lg, lb, rg], name, lambda t: t.grad)
    return seeded_backward(backward, fn, lambda y: torch.ones(y.shape), lambda y, s: y.backward(s))


def norm_cases():
    def case(name, shape, bwd, ln_axes):
        over = f" over {shape[-1]}" if name == "layer norm" and ln_axes == 1 and len(shape) > 2 else ""
        args = (name, shape, bwd, ln_axes)
        checked = (name, shape, True, ln_axes)
        return Case(f"{name} {list(shape)}{over} {'fwd+bwd' if bwd else 'fwd'}",
                    check=lambda: max_rel_diff(core_norm(*checked, results=True), torch_norm(*checked, results=True)),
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


# ---- whole training steps -------------------------------------------------------------------

STEP_BATCH = 64
# (kind, torch-style weight shape) per layer; "pool" and "flatten" have none
NETS = {
    "MLP 784-512-256-10": [("linear", (512, 784)), ("relu", None), ("linear", (256, 512)), ("relu", None),
                           ("linear", (10, 256))],
    "LeNet-5": [("conv", (6, 1, 5, 5)), ("relu", None), ("pool", None), ("conv", (16, 6, 5, 5)), ("relu", None),
                ("pool", None), ("flatten", None), ("linear", (120, 256)), ("relu", None), ("linear", (84, 120)),
                ("relu", None), ("linear", (10, 84))],
}


def net_data(name):
    """Input, labels and each layer's (weight, bias), scaled like a fan-in initialisation."""
    import numpy as np

    shape = (STEP_BATCH, 784) if name.startswith("MLP") else (STEP_BATCH, 1, 28, 28)
    params = []
    for i, (kind, w) in enumerate(NETS[name]):
        if w is not None:
            fan_in = int(np.prod(w[1:]))
            scale = np.float32(1 / np.sqrt(fan_in))
            params.append((array(w, seed=20 + i) * scale, array(w[:1], seed=40 + i) * np.float32(0.1)))
    labels = np.random.default_rng(3).integers(0, 10, STEP_BATCH)
    return array(shape, seed=1), labels, params


def _training_step(layers, x, loss_of, opt, trained, run):
    """The step both libraries time (zero_grad, forward, loss, backward,
    update), or with run False the loss and the weight gradients of one
    forward + backward."""
    def forward_backward():
        h = x
        for layer in layers:
            h = layer(h)
        loss = loss_of(h)
        loss.backward()
        return loss

    if not run:
        loss = forward_backward()
        return [loss] + [p.grad for p in trained]

    def step():
        opt.zero_grad()
        forward_backward()
        opt.step()

    return step


def core_step(name, run=True):
    """One Adam step (zero_grad, forward, cross-entropy, backward, update), or
    with run False the loss and the weight gradients of one forward + backward."""
    import pytorvane.tensor as tv
    from pytorvane import nn, optim

    x, labels, params = net_data(name)
    layers, it = [], iter(params)
    for kind, w in NETS[name]:
        if kind == "linear":
            layers.append(nn.Linear(w[1], w[0]))
        elif kind == "conv":
            layers.append(nn.Conv2D(w[1], w[0], w[2:]))
        else:
            layers.append({"relu": nn.ReLu, "pool": lambda: nn.MaxPool2D([2, 2], [2, 2]),
                           "flatten": lambda: (lambda t: tv.flatten(t, 1))}[kind]())
        if w is not None:
            weight, bias = next(it)
            layers[-1].load_state_dict({"weights": tv.QTensor(weight), "bias": tv.QTensor(bias)})
    trained = [p for layer in layers if isinstance(layer, nn.Module) for p in layer.parameters()]
    opt, loss_fn = optim.Adam(trained, lr=1e-3), nn.SoftmaxCrossEntropy()
    xt, yt = tv.QTensor(x), tv.QTensor(labels)
    return _training_step(layers, xt, lambda h: loss_fn(yt, h), opt, trained, run)


def torch_step(name, run=True):
    import torch
    import torch.nn.functional as F

    x, labels, params = net_data(name)
    layers, trained, it = [], [], iter(params)
    for kind, w in NETS[name]:
        if w is None:
            layers.append({"relu": F.relu, "pool": lambda t: F.max_pool2d(t, 2),
                           "flatten": lambda t: t.flatten(1)}[kind])
            continue
        weight, bias = [torch.from_numpy(a).requires_grad_(True) for a in next(it)]
        trained += [weight, bias]
        layers.append((lambda t, w=weight, b=bias: F.linear(t, w, b)) if kind == "linear"
                      else (lambda t, w=weight, b=bias: F.conv2d(t, w, b)))
    opt = torch.optim.Adam(trained, lr=1e-3)
    xt, yt = torch.from_numpy(x), torch.from_numpy(labels)
    return _training_step(layers, xt, lambda h: F.cross_entropy(h, yt), opt, trained, run)


def step_cases():
    return [Case(f"{name} b{STEP_BATCH} Adam step", check=lambda name=name: max_rel_diff(
                core_step(name, False), torch_step(name, False)),
                 pytorvane=(core_step, name), torch=(torch_step, name)) for name in NETS]


def cases():
    return norm_cases() + other_cases() + step_cases()


if __name__ == "__main__":
    main(cases)
