"""Wrap a pure JAX circuit function inside torch's autograd ``Function``.

Data cross between torch and JAX without copying through DLPack (a host copy
through numpy is the fall-back), save a call's small host arguments, which the
compiled call takes as numpy copies (``SMALL_ARGUMENT_BYTES``), and gradients are propagated through
``jax.vjp`` (the shared core, ``tn/common/jax_vjp.py``). torch and JAX are
both optional at import: a missing torch leaves ``torch`` and
``torch_dlpack`` None, a missing JAX binds placeholders whose first use
raises ``ModuleNotFoundError`` with the install hint.
"""

import logging
import warnings
from typing import Any, Callable, Optional, Tuple

import numpy as np

try:
    import torch
    import torch.utils.dlpack as torch_dlpack
except ImportError:
    torch = None
    torch_dlpack = None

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

from pytorvane.qnn.vqc.tn.common._jax_x64 import cast_jax_args, require_jax_x64
from pytorvane.qnn.vqc.tn.common.jax_vjp import SMALL_ARGUMENT_BYTES, JaxVjp

_LOG = logging.getLogger("pytorvane.tn")

_VMAP_REQUIRED = ("vmap=False is not supported; vmap must be True (the vmap=False is deprecated). "
                  "Pass vmap_in_axes to control batching.")


def _to_jax(x: Any) -> "jax.Array":
    """Convert torch.Tensor / ndarray / scalar to jax.Array.

    A tensor's array lies on the tensor's device (DLPack zero-copy): keep torch
    inputs on the device of the JAX arrays they meet."""
    if isinstance(x, jax.Array):
        return x
    if isinstance(x, np.ndarray):
        return jnp.array(x)
    if isinstance(x, (float, int)):
        return jnp.array(x)
    if torch is not None and isinstance(x, torch.Tensor):
        # Lazy conjugate and negative views can be neither exported nor viewed by numpy.
        x = x.resolve_conj().resolve_neg().contiguous()
        try:
            return jax_dlpack.from_dlpack(x)
        except (TypeError, RuntimeError, BufferError):
            return jnp.array(x.detach().cpu().numpy())
    raise TypeError("Cannot convert " + str(type(x)) + " to jax.Array")


def _call_argument(x: "torch.Tensor") -> Any:
    """A tensor argument of a compiled bridge call in the form the call takes
    at least cost: a small host tensor as a numpy copy (``SMALL_ARGUMENT_BYTES``),
    any other as a JAX array over its memory. An uncompiled function gets JAX
    arrays (``_to_jax``): it would see the numpy copy itself."""
    if x.device.type == "cpu" and x.numel() * x.element_size() <= SMALL_ARGUMENT_BYTES:
        try:
            return np.array(x.resolve_conj().resolve_neg().numpy())
        except TypeError:  # a dtype numpy has not (bfloat16)
            pass
    return _to_jax(x)


def _to_torch(x: Any) -> "torch.Tensor":
    """Convert jax.Array / ndarray / scalar to torch.Tensor."""
    if torch is not None and isinstance(x, torch.Tensor):
        return x
    if isinstance(x, np.ndarray):
        return torch.from_numpy(x)
    if isinstance(x, (float, int)):
        return torch.tensor(x)
    if isinstance(x, jax.Array):
        try:
            return torch_dlpack.from_dlpack(x)
        except (TypeError, RuntimeError):
            return torch.tensor(np.asarray(x))
    raise TypeError("Cannot convert " + str(type(x)) + " to torch.Tensor")


def _tree_to_jax(tree):
    """Convert torch.Tensor leaves in a pytree to jax.Array."""
    return tree_map(lambda leaf: _to_jax(leaf) if isinstance(leaf, torch.Tensor) else leaf, tree)


def _tree_to_torch(tree):
    """Convert jax.Array leaves in a pytree to torch.Tensor."""
    return tree_map(lambda leaf: _to_torch(leaf) if isinstance(leaf, jax.Array) else leaf, tree)


def _normalise_devices(jax_args):
    """Put every JAX array of the list on the majority device (the earliest on a tie), warning once."""
    census = {}
    for a in jax_args:
        if isinstance(a, jax.Array):
            census[a.device] = census.get(a.device, 0) + 1
    if len(census) < 2:
        return
    chosen = max(census, key=census.get)  # the first of the maxima in insertion order
    warnings.warn("JAX arrays are on " + str(len(census)) + " different devices (" + str(census)
                  + "); normalising to " + str(chosen) + ".  Use torch tensors on a single device for best "
                  "performance.", UserWarning, stacklevel=4)
    for i, a in enumerate(jax_args):
        if isinstance(a, jax.Array) and a.device != chosen:
            jax_args[i] = jax.device_put(a, chosen)


def _batch_axes(in_axes):
    """The in_axes of a function mapped over the batch as a tuple per argument, or None."""
    if isinstance(in_axes, (tuple, list)) and all(a is None or isinstance(a, int) for a in in_axes):
        return tuple(in_axes)
    return None


def jax_circuit_torch_autograd(fun: Callable[..., Any], jit: bool = True, vmap: bool = True,
                               vmap_in_axes: Any = None) -> Callable[..., "torch.Tensor"]:
    """Wrap a pure JAX circuit function inside ``torch.autograd.Function``.

    Data cross zero-copy through DLPack (numpy is the fallback; small host
    arguments go to the call as numpy copies), gradients are
    propagated through ``jax.vjp``. ``fun`` is batched with ``jax.vmap`` over
    ``vmap_in_axes`` when given (the bridge never batches on its own) and
    compiled with ``jax.jit`` when ``jit``. The callable takes positional
    arguments; torch tensors of float32, float64, complex64 and complex128
    receive gradients. Outputs come back as torch tensors in ``fun``'s
    output structure."""
    jit, vmap = bool(jit), bool(vmap)
    _DIFF_DTYPES = (torch.float32, torch.float64, torch.complex64, torch.complex128)
    _WIDE_DTYPES = (torch.float64, torch.complex128)
    torch.autograd.graph.set_warn_on_accumulate_grad_stream_mismatch(False)
    if vmap_in_axes is not None:
        from jax import vmap as _vmap

        fun = _vmap(fun, in_axes=vmap_in_axes)
    elif not vmap:
        raise ValueError(_VMAP_REQUIRED)
    core = JaxVjp(fun, jit, batch_axes=_batch_axes(vmap_in_axes))
    argument = _call_argument if jit else _to_jax

    class _TorvaneJaxFunction(torch.autograd.Function):
        # ``out_tree`` (a list the wrapper reads) receives the structure of the
        # result; forward returns its leaves, so that every tensor of a nested
        # or mapping result takes part in autograd.
        @staticmethod
        def forward(ctx, out_tree, grad_mode, *args):
            total_args = len(args)
            diff_idx, non_tensor_values, input_devices, input_dtypes = [], {}, {}, {}
            for i, a in enumerate(args):
                if isinstance(a, torch.Tensor):
                    input_devices[i] = a.device
                    if a.dtype in _DIFF_DTYPES:
                        diff_idx.append(i)
                        input_dtypes[i] = a.dtype
                else:
                    non_tensor_values[i] = a
            require_jax_x64([str(a.dtype) for a in args if isinstance(a, torch.Tensor) and a.dtype in _WIDE_DTYPES])
            ctx.non_tensor_values = non_tensor_values
            ctx.input_devices = input_devices
            ctx._input_dtypes = input_dtypes

            jax_args = [argument(a.detach()) if i in input_devices else non_tensor_values[i]
                        for i, a in enumerate(args)]
            cast_jax_args(jax_args, total_args, diff_idx)
            _normalise_devices(jax_args)
            # torch runs forward with grad mode off: whether a graph is being
            # recorded is the caller's mode, read before the call
            wanted = [i for i in diff_idx if ctx.needs_input_grad[2 + i]]
            keep_vjp = grad_mode and bool(wanted)
            y_jax, out_leaves = core.forward(ctx, jax_args, diff_idx, keep_vjp, wanted)

            ctx._ref_float_dtype = next((input_dtypes[i] for i in diff_idx if input_dtypes[i].is_floating_point),
                                        None)
            result = _tree_to_torch(y_jax)
            if ctx._ref_float_dtype is not None and isinstance(result, torch.Tensor) and result.is_floating_point():
                result = result.to(ctx._ref_float_dtype)
            ctx._jax_out_devices = [v.device if isinstance(v, jax.Array) else None for v in out_leaves]
            leaves, tree = jax.tree_util.tree_flatten(result)
            out_tree.append(tree)
            return tuple(leaves)

        @staticmethod
        def backward(ctx, *grad_output) -> Tuple[Optional["torch.Tensor"], ...]:
            if getattr(ctx, "_jax_rows", None) is not None:
                # The gradients were taken in the forward: the cotangent only scales their rows, on the host.
                cts = [np.zeros(leaf.shape, leaf.dtype) if g is None
                       else g.detach().cpu().resolve_conj().resolve_neg().numpy()
                       for g, leaf in zip(grad_output, ctx._jax_out_leaves)]
            else:
                # each cotangent on the device of its output leaf (where the function ran)
                cts = [ct if device is None or ct.device == device else jax.device_put(ct, device)
                       for ct, device in zip(core.cotangents(ctx, [None if g is None else _to_jax(g)
                                                                   for g in grad_output]), ctx._jax_out_devices)]
            grads = []
            for i, g in enumerate(core.backward(ctx, cts)):
                if g is None:
                    grads.append(None)
                    continue
                t = _to_torch(g)
                if t.device != ctx.input_devices[i]:
                    try:
                        t = t.to(ctx.input_devices[i])
                    except RuntimeError as error:
                        _LOG.warning("Gradient device transfer failed: %s", error)
                t = t.to(ctx._input_dtypes[i])
                grads.append(t)
            return (None, None, *grads)

    def wrapper(*args, **kwargs):
        if kwargs:
            raise TypeError("wrapper() got an unexpected keyword argument '%s'" % next(iter(kwargs)))
        out_tree = []
        leaves = _TorvaneJaxFunction.apply(out_tree, torch.is_grad_enabled(), *args)
        return jax.tree_util.tree_unflatten(out_tree[0], leaves)

    return wrapper


torch_interface = jax_circuit_torch_autograd
