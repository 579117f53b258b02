"""Helpers for the kernel tests: core tensors from numpy, values back, and
gradients from the core's engine and from torch autograd (the oracle)."""

import numpy as np
import pytest
import torch

from pytorvane import _core

ad = _core.torvane.autograd
Dt = _core.QTensorDtype

# Core dtype name -> numpy and torch dtypes (bfloat16 has no numpy dtype).
NP = {
    "bool": np.bool_,
    "uint8": np.uint8,
    "int8": np.int8,
    "int16": np.int16,
    "int32": np.int32,
    "int64": np.int64,
    "float32": np.float32,
    "float64": np.float64,
    "complex64": np.complex64,
    "complex128": np.complex128,
}
TORCH = {
    "bool": torch.bool,
    "uint8": torch.uint8,
    "int8": torch.int8,
    "int16": torch.int16,
    "int32": torch.int32,
    "int64": torch.int64,
    "float32": torch.float32,
    "float64": torch.float64,
    "complex64": torch.complex64,
    "complex128": torch.complex128,
    "bfloat16": torch.bfloat16,
}
ALL_DTYPES = list(TORCH)


def rand(shape, dtype, seed=0, low=-3, high=4):
    """Random values of a core dtype name, as numpy (bfloat16 as float32)."""
    rng = np.random.default_rng(seed)
    if dtype == "bool":
        return rng.integers(0, 2, size=shape).astype(np.bool_)
    if dtype in ("uint8",):
        return rng.integers(0, high + 3, size=shape).astype(np.uint8)
    if dtype.startswith("int"):
        return rng.integers(low, high, size=shape).astype(NP[dtype])
    if dtype.startswith("complex"):
        return (rng.standard_normal(shape) + 1j * rng.standard_normal(shape)).astype(NP[dtype])
    return rng.standard_normal(shape).astype(np.float32 if dtype == "bfloat16" else NP[dtype])


def core(x, dtype=None, requires_grad=False):
    """A core tensor holding the values of `x` (dtype: a core dtype name)."""
    arr = np.asarray(x)
    t = _core.Tensor(arr) if dtype is None else _core.Tensor(arr, 0, getattr(Dt, dtype))
    if requires_grad:
        t.requires_grad = True
    return t


def tt(x, dtype=None, requires_grad=False):
    """The torch twin of core(x, dtype)."""
    t = torch.from_numpy(np.array(np.asarray(x)))
    if dtype is not None:
        t = t.to(TORCH[dtype])
    return t.requires_grad_(requires_grad)


def val(t):
    """Values of a core tensor as a numpy array (bfloat16 widened to float32)."""
    if str(t.dtype) == "bfloat16":
        t = ad.astype(t, Dt.float32)
    return np.array(t.resolve_conj())


def tval(t):
    """Values of a torch tensor as numpy (bfloat16 widened to float32)."""
    t = t.detach()
    if t.dtype == torch.bfloat16:
        t = t.float()
    return t.resolve_conj().numpy()


def backward(out, seed):
    ad.backward([out], [seed], False, False, [])


def grad(t):
    g = t.grad()
    return None if g is None else val(g)


def tol(dtype):
    return {
        "float32": dict(rtol=1e-5, atol=1e-5),
        "complex64": dict(rtol=1e-5, atol=1e-5),
        "bfloat16": dict(rtol=2e-2, atol=2e-2),
    }.get(str(dtype), dict(rtol=1e-12, atol=1e-12))


def check_grads(core_fn, torch_fn, arrays, dtypes, seed_dtype=None, seed=7):
    """Runs core_fn and torch_fn on twins of `arrays`, seeds both backward
    passes with the same random gradient and compares values and gradients
    of every input that can require grad."""
    grads_wanted = [d in ("float32", "float64", "complex64", "complex128", "bfloat16") for d in dtypes]
    cs = [core(a, d, requires_grad=w) for a, d, w in zip(arrays, dtypes, grads_wanted)]
    ts = [tt(a, d, requires_grad=w) for a, d, w in zip(arrays, dtypes, grads_wanted)]
    out_c, out_t = core_fn(*cs), torch_fn(*ts)
    out_dtype = str(out_c.dtype)
    assert TORCH[out_dtype] == out_t.dtype
    assert tuple(out_c.shape) == tuple(out_t.shape)
    np.testing.assert_allclose(val(out_c), tval(out_t), **tol(out_dtype))
    g = rand(tuple(out_t.shape), out_dtype, seed=seed)
    backward(out_c, core(g, out_dtype))
    out_t.backward(tt(g, out_dtype))
    for c, t, w, d in zip(cs, ts, grads_wanted, dtypes):
        if not w:
            continue
        assert t.grad is not None
        gc = c.grad()
        assert gc is not None
        assert str(gc.dtype) == d and tuple(gc.shape) == tuple(t.shape)
        np.testing.assert_allclose(grad(c), tval(t.grad), **tol(d))
