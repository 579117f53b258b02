"""Module-level selection, scatter, cumulative-sum, sampling, softmax and
dropout functions.

Each normalises its declared arguments and hands the work to
``global_backend``, read from this module's namespace at each call. ``select``
and ``set_select`` are the index-string forms of item access (``t[...]``
reads and writes the same way). The tensor module re-exports everything
listed in ``__all__``.
"""

from __future__ import annotations

from typing import List, Union

from pytorvane.backends import global_backend
from pytorvane.utils._args import api_functions, as_float, as_int, check_exact

__all__ = [
    "select", "select_1dim", "set_select", "index_select", "gather", "scatter", "masked_fill",
    "cumsum", "multinomial", "softmax", "log_softmax", "dropout", "square_sum",
]


# ---------------------------------------------------------------------------
# Forwarders

# ---- generated from pytorvane/_op_table.py by tools/generate_op_surface.py: do not edit
def cumsum(t, dim: int = -1):
    """Cumulative sums along ``dim``."""
    return global_backend.cumsum(t, as_int(dim, "dim"))


def softmax(t, dim=-1):
    """Softmax of ``t`` along ``dim``: exp(t) divided by its sum over that axis. Raises IndexError for an axis out
    of range."""
    return global_backend.softmax(t, dim)


def log_softmax(t, dim: int = -1):
    """Log of the softmax of ``t`` along ``dim``. Raises IndexError for an axis out of range."""
    return global_backend.log_softmax(t, as_int(dim, "dim"))


def multinomial(t, num_samples: int):
    """``num_samples`` positions per row of non-negative weights, drawn without replacement."""
    return global_backend.multinomial(t, as_int(num_samples, "num_samples"))


def gather(t, dim: int, index):
    """Values of ``t`` at ``index`` along ``dim``; the result has ``index``'s shape."""
    return global_backend.gather(t, as_int(dim, "dim"), index)


def scatter(input, dim: int, indices, src):
    """``input`` with the values of ``src`` written at ``indices`` along ``dim``."""
    return global_backend.scatter(input, as_int(dim, "dim"), indices, src)


def index_select(t, dim: int, indice):
    """The positions listed in the 1-D integer tensor ``indice`` along ``dim``, in order."""
    return global_backend.index_select(t, as_int(dim, "dim"), indice)


def masked_fill(t, mask, value: Union[float, int]):
    """``t`` with ``value`` wherever ``mask`` (broadcast to ``t``) is set."""
    return global_backend.masked_fill(t, mask, value)


def set_select(t, index: list, set_tensor):
    """Writes ``set_tensor`` into ``t`` in place where ``index`` (items as for
    ``select``) points."""
    global_backend.set_select(t, check_exact(index, list, "index"), set_tensor)


def dropout(self, p: float = 0.5, training: bool = True):
    """``self`` itself when ``p`` is 0 or not training; otherwise entries
    zeroed with probability ``p`` and the rest scaled by 1 / (1 - p)."""
    return global_backend.dropout(self, as_float(p, "p"), True if training else False)


def square_sum(a, b):
    """The elementwise a * a + b * b."""
    return global_backend.square_sum(a, b)


def select(t, index: List):
    """The part of ``t`` chosen by ``index``: one item per leading axis, a
    slice as text (":", "1:3", "-12:14:2"), an integer or an index tensor."""
    return global_backend.select(t, check_exact(index, list, "index"))


def select_1dim(t, dim, index):
    """The sub-tensor at position ``index`` of axis ``dim``, without that axis."""
    return global_backend.select_1dim(t, dim, index)
# ---- end of generated code


# Calls that cannot be bound report in the API's words.
api_functions(globals(), __all__)
