"""Exchange between torch tensors and JAX for the torch backend.

``convert_to_jax`` hands a value to JAX as a host copy; ``from_jax`` and
``jax_circuit_autograd`` are the tensor-network JAX bridge for torch tensors
(``pytorvane.qnn.vqc.tn.torch.jax_link``), reached through the runtime door. JAX, numpy
and torch are imported inside the calls: both libraries are optional.
"""

from __future__ import annotations

from pytorvane import _circuit_runtime as circuit_runtime

__all__ = ["convert_to_jax", "jax_circuit_autograd", "from_jax"]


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


def from_jax(x):
    """A torch tensor of a JAX array (zero-copy through DLPack), a numpy array or a number."""
    return circuit_runtime.jax_to_torch(x)


def jax_circuit_autograd(fun, jit=True, vmap=True, vmap_in_axes=None):
    """A callable on torch tensors running the JAX function ``fun``,
    differentiable by torch's autograd (see ``jax_circuit_torch_autograd``)."""
    return circuit_runtime.jax_circuit_torch_autograd(fun, jit=jit, vmap=vmap, vmap_in_axes=vmap_in_axes)
