"""Layer operations of pytorvane (layer classes and backend operations, as a
layer's forward reaches them) against torch's user level (torch.nn.functional).

    python benchmarks/bench_layer_ops.py [--quick] [--filter TEXT] [--threads N]

Each library runs in its own process, at 1 thread and at N threads (default:
the core count). Per case the table gives each library's better time and the
ratio pytorvane / torch of those (below 1: pytorvane faster), forward alone
and forward + backward. Goals: forward <= 1.2x, forward + backward <= 1.5x.
"""

import argparse
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
GOALS = {"fwd": 1.2, "fwd+bwd": 1.5}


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


def _best_time(fn, target, repeat):
    """Minimum over ``repeat`` batches of the mean time per call; a batch lasts about ``target`` seconds."""
    fn()
    start = time.perf_counter()
    fn()
    once = time.perf_counter() - start
    number = max(1, int(target / max(once, 1e-7)))
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        for _ in range(number):
            fn()
        best = min(best, (time.perf_counter() - start) / number)
    return best


def worker(lib, threads, names, quick):
    """Times every case in this process; prints {name: {mode: seconds}} as JSON."""
    target, repeat = (0.1, 2) if quick else (0.3, 3)
    if lib == "torch":
        import torch

        torch.set_num_threads(threads)

        def tensor(a, grad):
            return torch.tensor(a, requires_grad=grad)

        no_grad = torch.no_grad
    else:
        sys.path.insert(0, os.path.join(HERE, ".."))
        from pytorvane.tensor import QTensor, no_grad

        def tensor(a, grad):
            return QTensor(a, requires_grad=grad)

    fns = _cases(lib)
    results = {}
    for name, _, inputs in CASES:
        if name not in names:
            continue
        arrays = _arrays(inputs)
        grads = [_takes_grad(kind) for _, kind in inputs]
        fn = fns[name]
        plain = [tensor(a, False) for a in arrays]
        tracked = [tensor(a, g) for a, g in zip(arrays, grads)]

        def forward():
            with no_grad():
                fn(*plain)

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

        results[name] = {"fwd": _best_time(forward, target, repeat), "fwd+bwd": _best_time(step, target, repeat)}
    print(json.dumps(results))


def _run_worker(lib, threads, names, quick):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS=str(threads),
               MKL_NUM_THREADS=str(threads))
    args = [sys.executable, os.path.abspath(__file__), "--worker", lib, "--threads", str(threads),
            "--filter", ",".join(names)] + (["--quick"] if quick else [])
    done = subprocess.run(args, env=env, capture_output=True, text=True, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--filter", default="", help="comma-separated parts of case names")
    parser.add_argument("--threads", type=int, default=len(os.sched_getaffinity(0)))
    parser.add_argument("--worker", choices=["pytorvane", "torch"])
    args = parser.parse_args()
    wanted = [f for f in args.filter.split(",") if f]
    names = [name for name, label, _ in CASES if not wanted or any(w in name or w in label for w in wanted)]
    if args.worker:
        worker(args.worker, args.threads, names, args.quick)
        return
    counts = sorted({1, args.threads})
    times = {(lib, n): _run_worker(lib, n, names, args.quick) for lib in ("pytorvane", "torch") for n in counts}
    print(f"threads: {', '.join(map(str, counts))}; per library its better time; ratio pytorvane / torch")
    print(f"{'case':36s} {'mode':8s} {'pytorvane ms':>13s} {'torch ms':>10s} {'ratio':>7s}  goal")
    for name, label, _ in CASES:
        if name not in names:
            continue
        for mode, goal in GOALS.items():
            ours = min(times[("pytorvane", n)][name][mode] for n in counts)
            theirs = min(times[("torch", n)][name][mode] for n in counts)
            ratio = ours / theirs
            mark = "ok" if ratio <= goal else f"MISSED (<= {goal}x)"
            print(f"{label:36s} {mode:8s} {ours * 1e3:13.3f} {theirs * 1e3:10.3f} {ratio:7.2f}  {mark}")


if __name__ == "__main__":
    main()
