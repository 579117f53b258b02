"""Small helpers shared across the package."""

from collections.abc import Iterable

from pytorvane._core import torvane as _torvane

__all__ = ["get_random_seed", "to_2tuple"]

# The core's generator starts from a fixed seed; reading it while it is still
# that value means nobody has seeded it. (This module is imported by the
# package initialiser, before any user code can reseed the core.)
_UNSEEDED = _torvane.get_random_seed()


def get_random_seed():
    """The random seed the user set (on the core's generator, which every
    backend seeds), or None when no seed was set. Callers treat None and 0
    alike as "do not reseed"."""
    seed = _torvane.get_random_seed()
    return None if seed == _UNSEEDED else seed


def to_2tuple(x) -> tuple:
    """``(x, x)`` for a single value; a pair given as any iterable comes back as a tuple."""
    if isinstance(x, Iterable) and not isinstance(x, (str, bytes)):
        pair = tuple(x)
        if len(pair) != 2:
            raise ValueError(f"to_2tuple expects one value or a pair, got {len(pair)} values")
        return pair
    return (x, x)
