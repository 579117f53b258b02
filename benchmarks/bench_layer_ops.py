"""Layer operations of pytorvane (layer classes and backend operations, as a
layer's forward reaches them) against torch's user level (torch.nn.functional),
forward alone and forward + backward.

    python benchmarks/bench_layer_ops.py [--quick] [--filter TEXT] [--threads 1,8]

Each library runs in a process of its own at 1 thread and at the core count
(see _harness.py); the ratio is pytorvane's time over torch's better one.
Goals: forward <= 1.2x, forward + backward <= 1.5x. The layer rows call the
layer classes against torch's modules (forward + backward): convolutions <=
1.5x, pooling, interpolation and normalisation <= 1.2x, the small Conv2D call
(overhead) <= 1.2x.
"""

from _harness import Case, main

# ---- the cases: name -> (array shapes and kinds, our call, torch's call) ------------------------
# An entry of "inputs" is (shape, kind): kind "x" a float32 input that takes a
# gradient, "p" a parameter (gradient), "c" a constant (no gradient), "i:N"
# integers in [0, N).

def _cases(lib):
    """name -> (inputs, forward function of the library's tensors)."""
    if lib == "torch":
        import torch
        import torch.nn.functional as F

        def lstm(ig, hg, c, bi, bh):
            i, f, g, o = (ig + hg + bi + bh).chunk(4, 1)
            c_new = torch.sigmoid(f) * c + torch.sigmoid(i) * torch.tanh(g)
            return torch.sigmoid(o) * torch.tanh(c_new), c_new

        def rope(q, k, cos, sin):
            def turn(x):
                h = x.shape[-1] // 2
                x1, x2 = x[..., :h], x[..., h:]
                return torch.cat([x1 * cos - x2 * sin, x2 * cos + x1 * sin], -1)

            return turn(q), turn(k)

        running = {}

        def batch_norm(x, g, b):
            stats = running.setdefault("bn", (torch.zeros(x.shape[1]), torch.ones(x.shape[1])))
            return F.batch_norm(x, *stats, g, b, True)

        fns = {
            "linear": F.linear,
            "conv2d": lambda x, w, b: F.conv2d(x, w, b, 1, 1),
            "max_pool2d": lambda x: F.max_pool2d(x, 2, 2),
            "avg_pool2d": lambda x: F.avg_pool2d(x, 2, 2),
            "batch_norm": batch_norm,
            "layer_norm": lambda x, g, b: F.layer_norm(x, x.shape[-1:], g, b),
            "group_norm": lambda x, g, b: F.group_norm(x, 32, g, b),
            "softmax": lambda x: F.softmax(x, -1),
            "log_softmax": lambda x: F.log_softmax(x, -1),
            "cross_entropy": lambda x, t: F.cross_entropy(x, t),
            "lstm_cell": lstm,
            "swiglu": lambda g, u: F.silu(g) * u,
            "rope": rope,
            "embedding": lambda i, w: F.embedding(i, w),
        }
    else:
        import types

        from pytorvane import nn
        from pytorvane.backends import global_backend as B
        from pytorvane.tensor import QTensor

        def layer(**attributes):
            return types.SimpleNamespace(**attributes)

        linear_layers = {}

        def linear(x, w, b):
            lin = linear_layers.get("linear")
            if lin is None:
                lin = linear_layers["linear"] = nn.Linear(w.shape[1], w.shape[0])
            # the layer's parameters hold the benchmark's tensors, so that
            # their gradients are the ones cleared after each step
            lin.weights.data, lin.bias.data = w.data, b.data
            return lin(x)

        def norm(**settings):
            def run(kernel):
                return lambda x, g, b: kernel(layer(affine=True, gamma=g, beta=b, **settings), x)

            return run

        bn_buffers = {}

        def batch_norm(x, g, b):
            buffers = bn_buffers.setdefault("bn", {"global_mean": QTensor(_np().zeros(x.shape[1], "float32")),
                                                   "global_variance": QTensor(_np().ones(x.shape[1], "float32"))})
            return B.bn_forward(layer(affine=True, gamma=g, beta=b, _buffers=buffers, train_mode=True,
                                      momentum=0.1, epsilon=1e-5), x)

        conv = layer(use_bias=True, output_channels=64, kernel_size=(3, 3), stride=(1, 1), padding=(1, 1), group=1,
                     dilation_rate=(1, 1))
        fns = {
            "linear": linear,
            "conv2d": lambda x, w, b: B.conv2d_forward(_with(conv, weights=w, bias=b), x),
            "max_pool2d": lambda x: B.mp2d_forward(layer(kernel=[2], stride=2, padding=0), x),
            "avg_pool2d": lambda x: B.ap2d_forward(layer(kernel=[2], stride=[2], padding=[0]), x),
            "batch_norm": batch_norm,
            "layer_norm": lambda x, g, b: B.lnnd_forward(
                layer(affine=True, gamma=g, beta=b, normalized_shape=x.shape[-1:], epsilon=1e-5), x),
            "group_norm": norm(num_groups=32, epsilon=1e-5)(B.gn_forward),
            "softmax": lambda x: B.softmax(x, -1),
            "log_softmax": lambda x: B.log_softmax(x, -1),
            "cross_entropy": lambda x, t: B.sce_forward(None, t, x),
            "lstm_cell": lambda ig, hg, c, bi, bh: B._fused_step_cuda(True, ig, hg, c, bi, bh),
            "swiglu": B.swiglu,
            "rope": B.rope_forward,
            "embedding": lambda i, w: B.embedding(
                layer(weights=w, num_embeddings=w.shape[0], embedding_dim=w.shape[1]), i),
        }
    return fns


def _with(holder, **attributes):
    for name, value in attributes.items():
        setattr(holder, name, value)
    return holder


def _np():
    import numpy

    return numpy


CASES = [  # name, label, inputs
    ("linear", "linear [512,1024] -> 1024", [((512, 1024), "x"), ((1024, 1024), "p"), ((1024,), "p")]),
    ("conv2d", "conv2d [8,64,56,56] 3x3 64->64", [((8, 64, 56, 56), "x"), ((64, 64, 3, 3), "p"), ((64,), "p")]),
    ("max_pool2d", "max_pool2d [8,64,56,56] 2/2", [((8, 64, 56, 56), "x")]),
    ("avg_pool2d", "avg_pool2d [8,64,56,56] 2/2", [((8, 64, 56, 56), "x")]),
    ("batch_norm", "batch_norm [8,64,56,56]", [((8, 64, 56, 56), "x"), ((64,), "p1"), ((64,), "p0")]),
    ("layer_norm", "layer_norm [2048,1024]", [((2048, 1024), "x"), ((1024,), "p1"), ((1024,), "p0")]),
    ("group_norm", "group_norm [8,64,56,56] 32 groups", [((8, 64, 56, 56), "x"), ((64,), "p1"), ((64,), "p0")]),
    ("softmax", "softmax [2048,32000]", [((2048, 32000), "x")]),
    ("log_softmax", "log_softmax [2048,32000]", [((2048, 32000), "x")]),
    ("cross_entropy", "cross_entropy [2048,32000]", [((2048, 32000), "x"), ((2048,), "i:32000")]),
    ("lstm_cell", "LSTM cell step [64, 4x512]", [((64, 2048), "x"), ((64, 2048), "x"), ((64, 512), "x"),
                                                   ((2048,), "p"), ((2048,), "p")]),
    ("swiglu", "SwiGLU [2048,2816]", [((2048, 2816), "x"), ((2048, 2816), "x")]),
    ("rope", "rotary embedding [4,16,512,64]", [((4, 16, 512, 64), "x"), ((4, 16, 512, 64), "x"),
                                                ((512, 32), "cos"), ((512, 32), "sin")]),
    ("embedding", "embedding 32000x512 [32,512]", [((32, 512), "i:32000"), ((32000, 512), "p")]),
]


def _arrays(inputs):
    np = _np()
    rng = np.random.default_rng(0)
    out = []
    for shape, kind in inputs:
        if kind.startswith("i:"):
            out.append(rng.integers(0, int(kind[2:]), shape))
        elif kind == "p1":
            out.append(np.ones(shape, np.float32))
        elif kind == "p0":
            out.append(np.zeros(shape, np.float32))
        elif kind in ("cos", "sin"):
            angles = rng.standard_normal(shape)
            out.append((np.cos(angles) if kind == "cos" else np.sin(angles)).astype(np.float32))
        else:
            out.append(rng.standard_normal(shape).astype(np.float32))
    return out


def _takes_grad(kind):
    return kind == "x" or kind.startswith("p")


def build(lib, name, backward):
    """The callable one library times: the case's forward without recording,
    or a forward and a backward from the sum of its outputs."""
    if lib == "torch":
        import torch

        def tensor(a, grad):
            return torch.tensor(a, requires_grad=grad)

        no_grad = torch.no_grad
    else:
        from pytorvane.tensor import QTensor, no_grad

        def tensor(a, grad):
            return QTensor(a, requires_grad=grad)

    inputs = next(entry for case, _, entry in CASES if case == name)
    arrays = _arrays(inputs)
    grads = [_takes_grad(kind) for _, kind in inputs]
    fn = _cases(lib)[name]
    if not backward:
        plain = [tensor(a, False) for a in arrays]

        def forward():
            with no_grad():
                fn(*plain)

        return forward
    tracked = [tensor(a, g) for a, g in zip(arrays, grads)]

    def step():
        out = fn(*tracked)
        outs = out if isinstance(out, tuple) else (out,)
        total = outs[0].sum()
        for o in outs[1:]:
            total = total + o.sum()
        total.backward()
        for t, g in zip(tracked, grads):
            if g:
                t.grad = None

    return step


# ---- layer calls against torch's modules ---------------------------------------------------------
# name -> (label, input shape, goal); the layer is built by _layer below.

LAYER_CASES = [
    ("Conv2D", "Conv2D 3x3 64->64 [8,64,56,56]", (8, 64, 56, 56)),
    ("Conv1D", "Conv1D k5 64->64 [32,64,1024]", (32, 64, 1024)),
    ("ConvT2D", "ConvT2D k3 s2 64->32 [8,64,28,28]", (8, 64, 28, 28)),
    ("MaxPool2D", "MaxPool2D 2/2 [32,64,56,56]", (32, 64, 56, 56)),
    ("AvgPool2D", "AvgPool2D 2/2 [32,64,56,56]", (32, 64, 56, 56)),
    ("AdaptiveAvgPool2d", "AdaptiveAvgPool2d 7x7 [32,64,56,56]", (32, 64, 56, 56)),
    ("bilinear", "Interpolate bilinear x2 [8,64,56,56]", (8, 64, 56, 56)),
    ("nearest", "Interpolate nearest x2 [8,64,56,56]", (8, 64, 56, 56)),
    ("BatchNorm2d", "BatchNorm2d train [32,64,56,56]", (32, 64, 56, 56)),
    ("LayerNormNd", "LayerNormNd 768 [64,512,768]", (64, 512, 768)),
    ("GroupNorm", "GroupNorm(32,256) [16,256,28,28]", (16, 256, 28, 28)),
    ("RMSNorm", "RMSNorm(4096) [8,512,4096]", (8, 512, 4096)),
    ("Conv2D-small", "Conv2D 3x3 3->16 [1,3,8,8] call", (1, 3, 8, 8)),
]


def _layer(lib, name):
    if lib == "torch":
        import torch
        from torch import nn

        return {
            "Conv2D": lambda: nn.Conv2d(64, 64, 3, padding=1),
            "Conv1D": lambda: nn.Conv1d(64, 64, 5, padding=2),
            "ConvT2D": lambda: nn.ConvTranspose2d(64, 32, 3, stride=2),
            "MaxPool2D": lambda: nn.MaxPool2d(2, 2),
            "AvgPool2D": lambda: nn.AvgPool2d(2, 2),
            "AdaptiveAvgPool2d": lambda: nn.AdaptiveAvgPool2d(7),
            "bilinear": lambda: nn.Upsample(scale_factor=2, mode="bilinear"),
            "nearest": lambda: nn.Upsample(scale_factor=2, mode="nearest"),
            "BatchNorm2d": lambda: nn.BatchNorm2d(64),
            "LayerNormNd": lambda: nn.LayerNorm(768),
            "GroupNorm": lambda: nn.GroupNorm(32, 256),
            "RMSNorm": lambda: torch.nn.RMSNorm(4096),
            "Conv2D-small": lambda: nn.Conv2d(3, 16, 3, padding=1),
        }[name]()
    from pytorvane import nn

    return {
        "Conv2D": lambda: nn.Conv2D(64, 64, 3, padding=1),
        "Conv1D": lambda: nn.Conv1D(64, 64, 5, padding=2),
        "ConvT2D": lambda: nn.ConvT2D(64, 32, 3, stride=2),
        "MaxPool2D": lambda: nn.MaxPool2D(2, 2),
        "AvgPool2D": lambda: nn.AvgPool2D(2, 2),
        "AdaptiveAvgPool2d": lambda: nn.AdaptiveAvgPool2d(7),
        "bilinear": lambda: nn.Interpolate(scale_factor=2, mode="bilinear"),
        "nearest": lambda: nn.Interpolate(scale_factor=2, mode="nearest"),
        "BatchNorm2d": lambda: nn.BatchNorm2d(64),
        "LayerNormNd": lambda: nn.LayerNormNd(768),
        "GroupNorm": lambda: nn.GroupNorm(32, 256),
        "RMSNorm": lambda: nn.RMSNorm(4096),
        "Conv2D-small": lambda: nn.Conv2D(3, 16, 3, padding=1),
    }[name]()


def build_layer(lib, name, backward):
    """A layer call (forward), or forward + backward from the output's sum
    with the parameters' gradients cleared after each step."""
    shape = next(entry for case, _, entry in LAYER_CASES if case == name)
    x = _np().random.default_rng(0).standard_normal(shape).astype("float32")
    layer = _layer(lib, name)
    if lib == "torch":
        import torch

        x = torch.tensor(x, requires_grad=backward)
        no_grad = torch.no_grad
    else:
        from pytorvane.tensor import QTensor, no_grad

        x = QTensor(x, requires_grad=backward)
    params = list(layer.parameters())
    if not backward:
        def forward():
            with no_grad():
                layer(x)

        return forward

    def step():
        layer(x).sum().backward()
        x.grad = None
        for p in params:
            p.grad = None

    return step


def cases():
    kernels = [Case(f"{label} {mode}", pytorvane=(build, "pytorvane", name, mode == "fwd+bwd"),
                    torch=(build, "torch", name, mode == "fwd+bwd"))
               for name, label, _ in CASES for mode in ("fwd", "fwd+bwd")]
    layers = [Case(f"{label} {'fwd' if name.endswith('small') else 'fwd+bwd'}",
                   pytorvane=(build_layer, "pytorvane", name, not name.endswith("small")),
                   torch=(build_layer, "torch", name, not name.endswith("small")))
              for name, label, _ in LAYER_CASES]
    return kernels + layers


if __name__ == "__main__":
    main(cases)
