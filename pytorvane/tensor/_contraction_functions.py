"""Module-level contraction functions: Einstein summation and tensor
contraction over paired axes.

Both hand the work to ``global_backend``, read from this module's namespace at
each call; the native backend plans contractions of three or more operands
with opt_einsum when it is installed. The tensor module re-exports everything
listed in ``__all__``.
"""

from __future__ import annotations

from pytorvane.backends import global_backend
from pytorvane.types import _size_type
from pytorvane.utils._args import api_functions, check_exact

__all__ = ["einsum", "tensordot", "_tensordot"]


def einsum(equation: str, *operands):
    """Sums of products of the operands' elements over the axes that the
    numpy-style ``equation`` names ("ij,jk->ik", "...ij->...ji")."""
    check_exact(equation, str, "equation")
    assert len(operands) > 0, "einsum(): must provide at least one operand"
    return global_backend.einsum(equation, operands)


def _tensordot(a, b, axes):
    """``tensordot`` with ``axes`` either a count (the last ``axes`` axes of
    ``a`` with the first ``axes`` axes of ``b``) or a pair of axis lists."""
    dims = axes
    if isinstance(dims, int):
        if dims < 0:
            raise RuntimeError("tensordot expects dims >= 0, but got dims=" + str(int(dims)))
        if dims > min(a.ndim, b.ndim):
            raise RuntimeError("tensordot expects dims < ndim_a or ndim_b, but got dims=" + str(int(dims)))
        dims_a = list(range(-dims, 0))
        dims_b = list(range(dims))
    else:
        dims_a = dims[0]
        dims_b = dims[1]
    return tensordot(a, b, dims_a, dims_b)


# ---------------------------------------------------------------------------
# Forwarders

# ---- generated from pytorvane/_op_table.py by tools/generate_op_surface.py: do not edit
def tensordot(x, y, dim1: _size_type, dim2: _size_type):
    """``x`` and ``y`` contracted over the axes ``dim1[k]`` of ``x`` paired with
    ``dim2[k]`` of ``y``; the kept axes of ``x`` then of ``y`` form the result."""
    return global_backend.tensordot(x, y, dim1, dim2)
# ---- end of generated code


# Calls that cannot be bound report in the API's words.
api_functions(globals(), __all__)
