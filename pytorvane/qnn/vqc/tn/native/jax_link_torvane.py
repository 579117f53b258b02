"""Wrap a pure JAX circuit function inside the package's own autograd ``Function``.

Core tensors cross to JAX and back zero-copy through DLPack (a call's small
host arguments go to it as numpy copies, ``SMALL_ARGUMENT_BYTES``), and gradients are
propagated through ``jax.vjp`` (the shared core, ``tn/common/jax_vjp.py``).
JAX is optional at import: without it the JAX names are placeholders whose
first use raises ``ModuleNotFoundError`` with the install hint.
"""

from typing import Any, Callable, Optional, Tuple

import numpy as np

import pytorvane
from pytorvane._core import Tensor as CoreTensor
from pytorvane._core import torvane as _torvane_core
from pytorvane.native.autograd import Function
from pytorvane.qnn.vqc.tn.common._jax_x64 import cast_jax_args, require_jax_x64
from pytorvane.qnn.vqc.tn.common.jax_vjp import SMALL_ARGUMENT_BYTES, JaxVjp
from pytorvane.utils.dlpack import from_dlpack

_torvane_ad = _torvane_core.autograd

try:
    import jax
    import jax.numpy as jnp
    import jax.dlpack as jax_dlpack
    from jax.tree_util import tree_map
except ImportError:
    from pytorvane.backends_stub import JaxMock

    jax = JaxMock()
    jax_dlpack = JaxMock()
    jnp = JaxMock()
    tree_map = JaxMock()

_DIFF_DTYPES = frozenset({pytorvane.kfloat32, pytorvane.kfloat64, pytorvane.kcomplex64, pytorvane.kcomplex128})
_WIDE_DTYPES = frozenset({pytorvane.kfloat64, pytorvane.kcomplex128})

_VMAP_REQUIRED = ("vmap=False is not supported; vmap must be True (the vmap=False is deprecated). "
                  "Use vmap_in_axes to control batching, or rely on the default auto-vmap.")


def _to_jax_array(x: Any) -> "jax.Array":
    """Convert CoreTensor / ndarray / scalar to jax.Array."""
    if isinstance(x, jax.Array):
        return x
    if isinstance(x, np.ndarray):
        return jnp.array(x)
    if isinstance(x, (float, int)):
        return jnp.array(x)
    if isinstance(x, CoreTensor):
        x = _torvane_ad.contiguous(x)
    if hasattr(x, "__dlpack__"):
        return jax_dlpack.from_dlpack(x)
    raise TypeError("Cannot convert " + str(type(x)) + " to jax.Array")


def _call_argument(x: CoreTensor) -> Any:
    """A tensor argument of a compiled bridge call in the form the call takes
    at least cost: a small host tensor as a numpy copy (``SMALL_ARGUMENT_BYTES``),
    any other as a JAX array over its memory. An uncompiled function gets JAX
    arrays (``_to_jax_array``): it would see the numpy copy itself."""
    if int(x.device) == pytorvane.DEV_CPU and x.size * x.element_size() <= SMALL_ARGUMENT_BYTES:
        try:
            return np.array(_torvane_ad.contiguous(x))
        except TypeError:  # a dtype numpy has not (bfloat16)
            pass
    return _to_jax_array(x)


def _to_core_tensor(x: Any) -> CoreTensor:
    """Convert jax.Array / ndarray / scalar to CoreTensor.

    Uses DLPack zero-copy and unwraps the ``data`` of the QTensor that
    ``from_dlpack`` returns."""
    if isinstance(x, CoreTensor):
        return x
    if isinstance(x, np.ndarray):
        return CoreTensor(x)
    if isinstance(x, (float, int)):
        return CoreTensor([x])
    if isinstance(x, jax.Array) or hasattr(x, "__dlpack__"):
        return from_dlpack(x).data
    raise TypeError("Cannot convert " + str(type(x)) + " to CoreTensor")


def _tree_to_jax(tree):
    """Convert CoreTensor leaves in a pytree to jax.Array."""
    return tree_map(lambda leaf: _to_jax_array(leaf) if isinstance(leaf, CoreTensor) else leaf, tree)


def _tree_to_core(tree):
    """Convert jax.Array leaves in a pytree to CoreTensor."""
    return tree_map(lambda leaf: _to_core_tensor(leaf) if isinstance(leaf, jax.Array) else leaf, tree)


def _batched_axis(a):
    # Arrays are mapped over their dimension 0; a rank-0 value (a number traced
    # by jit) has none and goes whole to every mapped call.
    if isinstance(a, (jax.Array, np.ndarray, CoreTensor)) or hasattr(a, "__dlpack__"):
        return 0 if len(a.shape) > 0 else None
    return None


def _jax_device(devices):
    """The JAX device of the call's tensors (the CPU when there are none)."""
    if len(devices) > 1:
        raise RuntimeError("All tensor inputs must be on the same device, got devices: " + str(devices))
    code = int(next(iter(devices))) if devices else pytorvane.DEV_CPU
    if code == pytorvane.DEV_CPU:
        return jax.devices("cpu")[0]
    return jax.devices("cuda")[code - pytorvane.DEV_GPU_0]


def jax_circuit_torvane_autograd(fun: Callable[..., Any], jit: bool = True, vmap: bool = True,
                                 vmap_in_axes: Any = None) -> Callable[..., Any]:
    """Wrap a pure JAX circuit function as one differentiable node of the core's autograd.

    ``fun`` is written for one sample: without ``vmap_in_axes`` it is mapped
    over dimension 0 of every array argument (``vmap_in_axes`` takes the axes
    explicitly), then compiled with ``jax.jit`` when ``jit``. The callable
    takes positional arguments; core tensors of float32, float64, complex64
    and complex128 that require gradients receive them. All tensor arguments
    must lie on one device, on which the function runs."""
    jit, vmap = bool(jit), bool(vmap)
    if vmap_in_axes is not None:
        fun = jax.vmap(fun, in_axes=vmap_in_axes)
    elif vmap:
        _orig_fun = fun

        def _vmap_wrapper(*args):
            from jax import vmap as _vmap

            _axes = tuple(_batched_axis(a) for a in args)
            return _vmap(_orig_fun, in_axes=_axes)(*args)

        fun = _vmap_wrapper
    else:
        raise ValueError(_VMAP_REQUIRED)
    core = JaxVjp(fun, jit)
    argument = _call_argument if jit else _to_jax_array

    class _TorvaneJaxFunction(Function):
        # ``out_tree`` (a list the wrapper reads) receives the structure of the
        # result; forward returns its leaves, so that every tensor of a nested
        # or mapping result takes part in autograd.
        @staticmethod
        def forward(ctx, out_tree, *args):
            total_args = len(args)
            diff_idx, devices, wide, ref = [], set(), [], None
            for i, a in enumerate(args):
                if not isinstance(a, CoreTensor):
                    continue
                devices.add(a.device)
                if a.dtype in _WIDE_DTYPES:
                    wide.append(str(a.dtype))
                if a.dtype in _DIFF_DTYPES and a.requires_grad:
                    diff_idx.append(i)
                    if ref is None and _is_floating(a.dtype):
                        ref = a.dtype
            ctx._jax_dev = _jax_device(devices)
            require_jax_x64(wide)

            jax_args = [argument(a) if isinstance(a, CoreTensor) else a for a in args]
            cast_jax_args(jax_args, total_args, diff_idx)
            with jax.default_device(ctx._jax_dev):
                y_jax, _ = core.forward(ctx, jax_args, diff_idx)

            result = _tree_to_core(y_jax)
            if ref is not None:
                if isinstance(result, CoreTensor):
                    result = _cast_floating(result, ref)
                elif isinstance(result, (tuple, list)):
                    result = type(result)(_cast_floating(e, ref) if isinstance(e, CoreTensor) else e
                                          for e in result)
            leaves, tree = jax.tree_util.tree_flatten(result)
            out_tree.append(tree)
            return tuple(leaves)

        @staticmethod
        def backward(ctx, *grad_outputs) -> Tuple[Optional[CoreTensor], ...]:
            cts = core.cotangents(ctx, [None if g is None else _to_jax_array(g) for g in grad_outputs])
            with jax.default_device(ctx._jax_dev):
                grads = core.backward(ctx, cts)
            return (None, *(None if g is None else _to_core_tensor(g) for g in grads))

    def wrapper(*args, **kwargs):
        if kwargs:
            raise TypeError("wrapper() got an unexpected keyword argument '%s'" % next(iter(kwargs)))
        out_tree = []
        leaves = _TorvaneJaxFunction.apply(out_tree, *args)
        return jax.tree_util.tree_unflatten(out_tree[0], leaves)

    return wrapper


torvane_interface = jax_circuit_torvane_autograd


def _cast_floating(t, ref):
    """``t`` in the reference dtype ``ref`` when it is another real floating type."""
    if t.dtype != ref and _is_floating(t.dtype):
        return _torvane_ad.astype(t, ref)
    return t


def _is_floating(dtype: int) -> bool:
    """Check if a Torvane dtype enum is floating-point."""
    if not isinstance(dtype, (int, float, complex)):
        raise TypeError(f"a dtype code is a number, got {type(dtype).__name__}")
    return dtype == pytorvane.kfloat32 or dtype == pytorvane.kfloat64
