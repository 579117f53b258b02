"""The core's matrix products on the BLAS it is built with (OpenBLAS from
scipy-openblas32) against the same core built on a candidate BLAS (MKL from
the mkl and mkl-include wheels), with torch as the reference on the layer rows.

    TV_MKL_CORE=build-mkl/so python benchmarks/bench_blas.py [--quick] [--cpu-clock] [--filter TEXT] [--threads 1,8]

TV_MKL_CORE names a directory holding a _core*.so built with
`cmake -DTV_GEMM_BLAS=mkl -DTV_MKL_PREFIX=<prefix of the mkl wheels> -DTV_DEV_OUTPUT_DIR=<that directory>`;
the script stages it beside a copy of the Python package (build-mkl/stage),
so the "mkl" process imports that core and nothing else differs. Without it
every row runs against torch alone.

The product rows are the shapes the core's kernels hand to BLAS: the
recurrent step and its gradients (LSTM, B 32, in 128, H 256: four gates of
1024), the convolution lowering (3x3, 64 -> 64 on 56x56: [64, 576] x [576,
3136], and the block of 2 output rows that one thread multiplies at a time;
7x7 stride 2, 3 -> 64 on 224x224), attention ([8, 8, 512, 64]: Q K^T and
P V) and square matmul 64-1024 in float32 and complex64 (matmul's complex64
products run on the core's packed kernel, not on BLAS, in both processes). Each builder checks
its product against numpy in float64 before it is timed (a row whose result
is off by more than the dtype's rounding reads "error"). ratio@N is
pytorvane (OpenBLAS) over the peer's better time: above 1.15 the candidate
wins by 15 % or more. GFLOP/s of a product row: 2 m n k (8 m n k complex) over
its time; a core of this machine peaks near 90-95 GFLOP/s float32 (two 8-wide FMAs a cycle). The
LSTM rows also time the recurrent products the sequence kernel runs with its
weight packed once (linalg/packed_gemm.h), which a matmul row cannot. On a
shared machine, time one thread with --cpu-clock and repeat the run.
"""

import os
import shutil

from _harness import Case, array, main, max_rel_diff

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STAGE = os.path.join(ROOT, "build-mkl", "stage")


def stage_mkl_core():
    """Copies the package with the MKL-built core into STAGE; False when none is given."""
    src = os.environ.get("TV_MKL_CORE")
    if not src:
        return False
    cores = [f for f in os.listdir(src) if f.startswith("_core") and f.endswith(".so")]
    if not cores:
        raise SystemExit(f"TV_MKL_CORE={src}: no _core*.so there")
    pkg = os.path.join(STAGE, "pytorvane")
    shutil.rmtree(pkg, ignore_errors=True)
    shutil.copytree(os.path.join(ROOT, "pytorvane"), pkg, ignore=shutil.ignore_patterns("_core*.so", "__pycache__"))
    shutil.copy2(os.path.join(src, cores[0]), pkg)
    return True


def use_mkl_core():
    import sys

    sys.path.insert(0, STAGE)


# ---- the products ----------------------------------------------------------------------------------


def product(a_shape, b_shape, dtype, ta=False, tb=False):
    """Builder: the core's matmul of [.., m, k] x [.., k, n] (ta/tb: the operand
    is a transposed view of a row-major array), checked against numpy first."""
    import numpy as np

    from pytorvane import _core

    a, b = array(a_shape, dtype, seed=1), array(b_shape, dtype, seed=2)
    ca, cb = _core.Tensor(np.ascontiguousarray(np.swapaxes(a, -1, -2)) if ta else a), \
        _core.Tensor(np.ascontiguousarray(np.swapaxes(b, -1, -2)) if tb else b)
    ad = _core.torvane.autograd
    if ta:
        ca = ad.transpose(ca, -1, -2)
    if tb:
        cb = ad.transpose(cb, -1, -2)
    mm = ad.matmul
    got = np.asarray(mm(ca, cb))
    want = np.matmul(a.astype(np.complex128 if np.iscomplexobj(a) else np.float64), b)
    # float32 rounding grows like sqrt(k) over a sum of k products of unit normals
    err = np.abs(got - want).max() / np.sqrt(a.shape[-1])
    if not err < 1e-5:
        raise AssertionError(f"product off by {err:.2e}")
    return lambda: mm(ca, cb)


def torch_product(a_shape, b_shape, dtype, ta=False, tb=False):
    """Builder: torch's matmul of the same operands (the same transposed views)."""
    import numpy as np
    import torch

    a, b = array(a_shape, dtype, seed=1), array(b_shape, dtype, seed=2)
    ta_, tb_ = (torch.from_numpy(np.ascontiguousarray(np.swapaxes(x, -1, -2))).transpose(-1, -2) if t
                else torch.from_numpy(x) for x, t in ((a, ta), (b, tb)))
    return lambda: torch.matmul(ta_, tb_)


def mkl_product(*args, **kwargs):
    use_mkl_core()
    return product(*args, **kwargs)


def product_cases():
    rows = [
        ("lstm step h Wh [32,256]x[256,1024]", (32, 256), (256, 1024), "float32", {}),
        ("lstm input x Wx [2048,128]x[128,1024]", (2048, 128), (128, 1024), "float32", {}),
        ("lstm grad dg Wh^T [32,1024]x[1024,256]", (32, 1024), (1024, 256), "float32", {"tb": True}),
        ("lstm grad h^T dg [256,32]x[32,1024]", (256, 32), (32, 1024), "float32", {"ta": True}),
        ("conv3x3 lowering [64,576]x[576,3136]", (64, 576), (576, 3136), "float32", {}),
        ("conv3x3 block [64,576]x[576,112]", (64, 576), (576, 112), "float32", {}),
        ("conv3x3 grad w [64,3136]x[3136,576]", (64, 3136), (3136, 576), "float32", {"tb": True}),
        ("conv7x7 s2 lowering [64,147]x[147,12544]", (64, 147), (147, 12544), "float32", {}),
        ("attention QK^T [64x512,64]x[64,512]", (64, 512, 64), (64, 64, 512), "float32", {"tb": True}),
        ("attention PV [64x512,512]x[512,64]", (64, 512, 512), (64, 512, 64), "float32", {}),
    ]
    rows += [(f"matmul float32 {n}^2", (n, n), (n, n), "float32", {}) for n in (64, 128, 256, 512, 1024)]
    rows += [(f"matmul complex64 {n}^2", (n, n), (n, n), "complex64", {}) for n in (64, 128, 256, 512, 1024)]
    out = []
    for name, a, b, dtype, kw in rows:
        args = (a, b, dtype, kw.get("ta", False), kw.get("tb", False))
        out.append(Case(name, pytorvane=(product, *args), mkl=(mkl_product, *args), torch=(torch_product, *args)))
    return out


# ---- the layers whose time is mostly products --------------------------------------------------


LSTM_WEIGHTS = {"weight_ih_l0": (1024, 128), "weight_hh_l0": (1024, 256), "bias_ih_l0": (1024,), "bias_hh_l0": (1024,)}


def lstm_weights():
    return {k: array(s, seed=10 + i) / 16 for i, (k, s) in enumerate(LSTM_WEIGHTS.items())}


def _lstm_pass(layer, x, backward, results, no_grad):
    """What both libraries' LSTM rows time: forward + backward through the sum
    of the outputs, or the forward under `no_grad`; with `results`, the outputs
    and the gradients of the input and weights of one such pass."""
    if results:
        y = layer(x)[0]
        y.sum().backward()
        return [y, x.grad] + [p.grad for p in layer.parameters()]
    if not backward:
        def forward():
            with no_grad():
                layer(x)

        return forward
    return lambda: layer(x)[0].sum().backward()


def core_lstm(backward, mkl=False, results=False):
    """LSTM T 64, B 32, in 128, H 256, batch-first: forward + backward through
    the sum of the outputs, or the forward without grad; with `results`, the
    outputs and the gradients of the input and weights of one such pass."""
    if mkl:
        use_mkl_core()
    from pytorvane import nn
    from pytorvane.tensor import QTensor, no_grad

    layer = nn.LSTM(128, 256, 1, batch_first=True)
    layer.load_state_dict({k: QTensor(v) for k, v in lstm_weights().items()})
    x = QTensor(array((32, 64, 128)), requires_grad=backward)
    return _lstm_pass(layer, x, backward, results, no_grad)


def torch_lstm(backward, results=False):
    import torch

    layer = torch.nn.LSTM(128, 256, 1, batch_first=True)
    layer.load_state_dict({k: torch.from_numpy(v) for k, v in lstm_weights().items()})
    x = torch.from_numpy(array((32, 64, 128))).requires_grad_(backward)
    return _lstm_pass(layer, x, backward, results, torch.no_grad)


def core_conv(n, c, hw, o, k, stride, xgrad=True, mkl=False, results=False):
    """conv2d forward + backward w.r.t. input (unless not `xgrad`: a first
    layer's), weight and bias (with `results`: the output and the gradients
    of one such pass)."""
    if mkl:
        use_mkl_core()
    import numpy as np

    from pytorvane import _core

    ad = _core.torvane.autograd
    x, w, b = (_core.Tensor(array(s, seed=i)) for i, s in enumerate(((n, c, hw, hw), (o, c, k, k), (o,))))
    for t in (x, w, b):
        t.requires_grad = xgrad or t is not x
    pad = k // 2
    y = ad.conv2d(x, w, b, o, [k, k], [stride, stride], [pad, pad], 1, [1, 1])
    seed = _core.Tensor(np.ones(tuple(y.shape), np.float32))
    if results:
        ad.backward([y], [seed], False, False, [])
        return [y] + [t.grad() for t in (x, w, b) if t.requires_grad]

    def step():
        y = ad.conv2d(x, w, b, o, [k, k], [stride, stride], [pad, pad], 1, [1, 1])
        ad.backward([y], [seed], False, False, [])
        for p in (x, w, b):
            p.zero_grad()

    return step


def torch_conv(n, c, hw, o, k, stride, xgrad=True, results=False):
    import torch
    import torch.nn.functional as F

    x, w, b = (torch.from_numpy(array(s, seed=i)).requires_grad_(xgrad or i > 0)
               for i, s in enumerate(((n, c, hw, hw), (o, c, k, k), (o,))))
    seed = torch.ones(F.conv2d(x, w, b, stride=stride, padding=k // 2).shape)
    if results:
        y = F.conv2d(x, w, b, stride=stride, padding=k // 2)
        y.backward(seed)
        return [y] + [t.grad for t in (x, w, b) if t.requires_grad]

    def step():
        F.conv2d(x, w, b, stride=stride, padding=k // 2).backward(seed)
        for p in (x, w, b):
            p.grad = None

    return step


def attention_check(mask):
    from bench_attention import attention_check as check

    return check(mask)


def core_attention(mkl=False):
    """sdpa [8, 8, 512, 64] with a boolean mask, forward + backward."""
    if mkl:
        use_mkl_core()
    from bench_attention import ours_attention

    return ours_attention(8, 8, 512, 64, "bool", True)


def torch_attention():
    from bench_attention import torch_attention as theirs

    return theirs(8, 8, 512, 64, "bool", True)


def with_mkl(fn):
    def build(*args):
        return fn(*args, mkl=True)

    return build


def compare(ours, theirs, *args):
    return lambda: max_rel_diff(ours(*args, results=True), theirs(*args, results=True))


def layer_cases():
    lstm_check = compare(core_lstm, torch_lstm, True)
    out = [Case(f"LSTM T64 B32 in128 H256 {'fwd+bwd' if bwd else 'fwd no_grad'}", check=lstm_check,
                pytorvane=(core_lstm, bwd), mkl=(with_mkl(core_lstm), bwd), torch=(torch_lstm, bwd))
           for bwd in (True, False)]
    for name, args in (("Conv2D 3x3 [32,64,56,56]->64 fwd+bwd", (32, 64, 56, 64, 3, 1)),
                       ("Conv2D 7x7 s2 [8,3,224,224]->64 fwd+bwd", (8, 3, 224, 64, 7, 2)),
                       ("Conv2D 7x7 s2 [8,3,224,224]->64 fwd+wgrad (first layer)", (8, 3, 224, 64, 7, 2, False))):
        out.append(Case(name, check=compare(core_conv, torch_conv, *args), pytorvane=(core_conv, *args),
                        mkl=(with_mkl(core_conv), *args), torch=(torch_conv, *args)))
    out.append(Case("sdpa [8,8,512,64] bool mask fwd+bwd", check=attention_check("bool"), pytorvane=core_attention, mkl=with_mkl(core_attention),
                    torch=torch_attention))
    return out


def cases():
    out = product_cases() + layer_cases()
    if not os.environ.get("TV_MKL_CORE"):
        for c in out:
            c.builders.pop("mkl")
            c.peers.remove("mkl")
            c.peer = c.peers[0]
    return out


if __name__ == "__main__":
    stage_mkl_core()
    main(cases)
