"""Helpers of the torch tensor-network machine: the circuit behind a reset,
the matrix-product-state dtype, and gate matrices in JAX."""

from pytorvane.dtype import kcomplex64, kcomplex128, kfloat32, kfloat64
from pytorvane.qnn.vqc.tn.common._jax_x64 import require_jax_x64

_JNP_NAMES = {kcomplex64: "complex64", kcomplex128: "complex128", kfloat32: "float32", kfloat64: "float64"}


def jnp_dtype(code):
    """The JAX dtype of a package dtype code."""
    import jax.numpy as jnp

    name = _JNP_NAMES.get(code)
    if name is None:
        raise ValueError(f"the tensor-network machine computes in complex64 or complex128, got dtype {code!r}")
    return getattr(jnp, name)


def _process_tn_dtype(machine):
    """The matrix-product-state circuit's dtype for ``machine``: its JAX
    complex dtype (64-bit needs JAX's 64-bit mode)."""
    dtype = jnp_dtype(machine.dtype)
    if machine.dtype == kcomplex128:
        require_jax_x64(["complex128"])
    return dtype


def _reset_tn_cir(machine, use_mps):
    """Drop what a reset discards: the machine's last circuit (the caller puts a
    new recording circuit in place, which reads ``use_mps`` again)."""
    machine.__dict__["_tn_cir"] = None  # past the layer's attribute routing


def _compute_gate_matrix(name, param, dtype, use_dagger=False, num_wires=None):
    """The JAX matrix of the gate ``name`` (system or JAX-circuit spelling) for
    ``param`` (None for a fixed gate) in ``dtype`` on ``num_wires`` wires (a
    gate of variable width needs it), from the core's registry."""
    from pytorvane.qnn.vqc.tn.tn_core.jax_tn.builders import gate_matrix

    return gate_matrix(name, param, dtype, use_dagger, num_wires)
