"""JAX's 64-bit mode checks of the torch and native JAX bridges."""

_X64_NEEDED = ("JAX's 64-bit mode is needed for {what} arguments: with it off JAX would compute in single "
               "precision. Enable it with jax.config.update(\"jax_enable_x64\", True) before using the JAX bridge.")


def jax_x64_enabled() -> bool:
    """Whether JAX keeps 64-bit values (its process-wide 64-bit mode, or a scope that switches it on)."""
    import numpy as np
    from jax import dtypes

    return dtypes.canonicalize_dtype(np.float64) == np.float64


def require_jax_x64(names) -> None:
    """Refuse 64-bit tensor arguments while JAX's 64-bit mode is off.

    ``names`` are the dtype names of the call's float64 and complex128 tensor
    arguments. JAX would import them as 32-bit copies and the caller would get
    single-precision values and gradients cast back to 64 bits; the mode is
    process-wide, so it is the user's to switch, not ours."""
    if names and not jax_x64_enabled():
        raise TypeError(_X64_NEEDED.format(what=" and ".join(sorted(set(names)))))


def cast_jax_args(jax_args, total_args, diff_idx) -> None:
    """Bring the JAX-form arguments of a bridge call into the form the JAX
    function is traced with, in place.

    ``jax_args`` holds one entry per positional argument (``total_args``), in
    order; ``diff_idx`` lists the differentiable positions in increasing order.
    Differentiable entries are inexact JAX arrays already and keep their
    dtype: a 64-bit entry is never narrowed (64-bit arguments are refused
    earlier when JAX cannot hold them, see ``require_jax_x64``)."""
    if len(jax_args) != total_args:
        raise ValueError(f"expected {total_args} JAX arguments, got {len(jax_args)}")
    for i in diff_idx:
        if not 0 <= i < total_args:
            raise IndexError(f"differentiable position {i} outside the {total_args} arguments")
