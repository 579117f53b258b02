"""Argument checks for parameters annotated ``int``, ``str`` or ``list``.

Annotated parameters of the tensor API check their argument on entry the same
way everywhere: an ``int`` parameter accepts an integer unchanged and converts
any other real number with ``int()`` (a float is truncated toward zero); a
``str`` or ``list`` parameter accepts exactly that type. Everything else raises
``TypeError`` with one message.
"""

import numbers

_WRONG_TYPE = "Argument '%.200s' has incorrect type (expected %.5s, got %.200s)"


def wrong_type(name: str, expected: str, value) -> TypeError:
    return TypeError(_WRONG_TYPE % (name, expected, type(value).__name__))


def as_int(value, name: str) -> int:
    """The integer an ``int`` parameter named ``name`` receives."""
    if type(value) is int:
        return value
    if isinstance(value, numbers.Real):  # bool, numpy integers, floats
        return int(value)
    raise wrong_type(name, "int", value)


def as_optional_int(value, name: str):
    return None if value is None else as_int(value, name)


def check_exact(value, expected: type, name: str, allow_none: bool = False):
    """Return ``value`` when it is exactly of type ``expected`` (not a subclass)."""
    if type(value) is expected or (allow_none and value is None):
        return value
    raise wrong_type(name, expected.__name__, value)


def as_float(value, name: str) -> float:
    """The float a ``float`` parameter named ``name`` receives: any real
    number, or an object with a float conversion (a numpy scalar), through
    ``float()``; texts, None and complex numbers are refused."""
    if type(value) is float:
        return value
    if isinstance(value, numbers.Real) or (
            hasattr(type(value), "__float__") and not isinstance(value, (numbers.Complex, str, bytes))):
        return float(value)
    raise wrong_type(name, "float", value)
