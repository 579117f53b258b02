"""Exchange between torch tensors and JAX for the torch backend.

``convert_to_jax`` and ``from_jax`` move values across; ``jax_circuit_autograd``
wraps a pure JAX function as a callable on torch tensors whose results torch's
autograd differentiates (the backward runs ``jax.vjp``). JAX, numpy and torch
are imported inside the calls: both libraries are optional.
"""

from __future__ import annotations

# The backend operations; ``jax_circuit_torch_autograd`` and ``_to_torch`` are
# the bridge they hand the work to.
__all__ = ["convert_to_jax", "jax_circuit_autograd", "from_jax"]

_VMAP_REQUIRED = ("vmap=False is not supported; vmap must be True (the vmap=False is deprecated). "
                  "Pass vmap_in_axes to control batching.")


def convert_to_jax(tensor):
    """A JAX array of a torch tensor (detached, copied to the host) or of a
    numpy array; a JAX array itself and any other value come back unchanged."""
    import numpy as np
    import jax.numpy as jnp
    import jax

    if isinstance(tensor, jax.Array):
        return tensor
    if isinstance(tensor, np.ndarray):
        return jnp.array(tensor)
    try:
        import torch
    except ImportError:
        raise ImportError("torch is not installed. Install it with: pip install torch") from None
    if not isinstance(tensor, torch.Tensor):
        return tensor
    try:
        return jnp.array(tensor.detach().cpu().numpy())
    except RuntimeError:  # e.g. a conjugate or negative view, which numpy cannot share
        t = tensor.detach().cpu()
        if t.numel() == 1:
            return jnp.array(t.item())
        return jnp.asarray(t)


def _to_torch(x):
    """A torch tensor of a JAX array (through DLPack), a numpy array or a float."""
    import numpy as np
    import torch

    if isinstance(x, torch.Tensor):
        return x
    if isinstance(x, np.ndarray):
        return torch.from_numpy(x)
    if isinstance(x, float):
        return torch.tensor(x)
    import jax

    if isinstance(x, jax.Array):
        try:
            return torch.from_dlpack(x)
        except (TypeError, RuntimeError):  # dtypes or devices DLPack cannot carry
            return torch.from_numpy(np.array(x))
    raise TypeError("Cannot convert " + str(type(x)) + " to torch.Tensor")


def from_jax(x):
    """A torch tensor of a JAX array, a numpy array or a float."""
    return _to_torch(x)


def _differentiable(t):
    import torch

    return isinstance(t, torch.Tensor) and (t.is_floating_point() or t.is_complex())


def _jax_function_class():
    """The torch autograd function that runs a JAX function, made once."""
    global _JaxFunction
    if _JaxFunction is not None:
        return _JaxFunction
    import jax
    import torch

    class JaxFunction(torch.autograd.Function):
        @staticmethod
        def forward(ctx, fun, record, *args):
            jax_args = [convert_to_jax(a) for a in args]
            if any(ctx.needs_input_grad[2:]):
                out, ctx.vjp = jax.vjp(fun, *jax_args)
            else:
                out = fun(*jax_args)
            leaves, ctx.tree = jax.tree_util.tree_flatten(out)
            record["tree"] = ctx.tree
            ctx.args = args
            return tuple(_to_torch(leaf) for leaf in leaves)

        @staticmethod
        def backward(ctx, *grad_outputs):
            import jax.numpy as jnp

            # torch's gradients of complex values are the conjugates of JAX's
            # cotangents (a no-op on real values).
            cotangents = [jnp.conj(convert_to_jax(g.contiguous())) for g in grad_outputs]
            grads = ctx.vjp(jax.tree_util.tree_unflatten(ctx.tree, cotangents))
            result = []
            for a, g in zip(ctx.args, grads):
                if not (_differentiable(a) and a.requires_grad):
                    result.append(None)
                    continue
                result.append(_to_torch(jnp.conj(g)).to(device=a.device, dtype=a.dtype))
            return (None, None, *result)

    _JaxFunction = JaxFunction
    return JaxFunction


_JaxFunction = None


def jax_circuit_autograd(fun, jit=True, vmap=True, vmap_in_axes=None):
    """A callable on torch tensors running the JAX function ``fun``,
    differentiable by torch's autograd (see ``jax_circuit_torch_autograd``)."""
    return jax_circuit_torch_autograd(fun, jit=jit, vmap=vmap, vmap_in_axes=vmap_in_axes)


def jax_circuit_torch_autograd(fun, jit=True, vmap=True, vmap_in_axes=None):
    """A callable on torch tensors that runs the pure JAX function ``fun``
    (mapped over ``vmap_in_axes`` when given, compiled when ``jit``) and
    returns torch tensors in ``fun``'s output structure, differentiable by
    torch's autograd."""
    if not vmap and vmap_in_axes is None:
        raise ValueError(_VMAP_REQUIRED)
    import jax

    if vmap_in_axes is not None:
        fun = jax.vmap(fun, in_axes=vmap_in_axes)
    if jit:
        fun = jax.jit(fun)

    def run(*args):
        function = _jax_function_class()
        record = {}
        outputs = function.apply(fun, record, *args)
        return jax.tree_util.tree_unflatten(record["tree"], list(outputs))

    return run
