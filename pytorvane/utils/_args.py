"""Argument checks for parameters annotated ``int``, ``str`` or ``list``.

Annotated parameters of the tensor API check their argument on entry the same
way everywhere: an ``int`` parameter accepts an integer unchanged and converts
any other real number with ``int()`` (a float is truncated toward zero); a
``str`` or ``list`` parameter accepts exactly that type. Everything else raises
``TypeError`` with one message.
"""

import numbers
import operator
import types

from pytorvane._core import api_function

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


def as_whole(value, name: str) -> int:
    """The integer a count named ``name`` receives (a machine's wire count, a
    run's batch size): as ``as_int``, but a number with a fraction (or no
    finite value) raises ``ValueError`` rather than being truncated, as numpy
    and torch refuse ``zeros(2.5)``; an integral float such as 2.0 is taken."""
    if type(value) is int:
        return value
    if isinstance(value, numbers.Real):
        try:
            whole = int(value)
        except (OverflowError, ValueError):  # inf, nan
            whole = None
        if whole is None or whole != value:
            raise ValueError(f"{name} should be an integer, got {value!r}")
        return whole
    raise wrong_type(name, "int", value)


def as_size(value, name: str) -> int:
    """The integer a size parameter named ``name`` receives: an integer (a
    numpy integer too) as a plain ``int``. A size takes no other number: a
    float would be truncated and a bool read as 1 or 0, building a layer of
    another size than the one asked for."""
    if type(value) is int:
        return value
    if not isinstance(value, bool):
        try:
            return operator.index(value)
        except TypeError:
            pass
    raise wrong_type(name, "int", value)


def as_optional_int(value, name: str):
    return None if value is None else as_int(value, name)


def check_exact(value, expected: type, name: str, allow_none: bool = False):
    """Return ``value`` when it is exactly of type ``expected`` (not a subclass)."""
    if type(value) is expected or (allow_none and value is None):
        return value
    err = wrong_type(name, expected.__name__, value)
    if isinstance(value, expected):
        # The type name alone would read as if the value were accepted.
        err.add_note(f"subclasses of built-in types are rejected: pass an exact {expected.__name__}")
    raise err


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


def api_functions(owner, names=None):
    """Wrap, in place, the functions of ``owner`` (a module's ``globals()`` or a
    class) with ``api_function``: calls reach them unchanged, and a call that
    cannot be bound raises ``TypeError`` with the API's texts ("add() takes
    exactly 2 positional arguments (1 given)", "... got an unexpected keyword
    argument ...", "... got multiple values for keyword argument ...").

    ``names`` picks the members (default: every plain function and static
    method whose name is not a dunder). A name bound to the same function as
    another keeps sharing one wrapper, so aliases stay aliases.
    """
    members = owner if isinstance(owner, dict) else vars(owner)
    if names is None:
        names = [name for name in members if not (name.startswith("__") and name.endswith("__"))]
    done = {}  # id of the original member -> (original, replacement)
    for name in names:
        member = members.get(name)
        if id(member) in done:
            replacement = done[id(member)][1]
        elif isinstance(member, types.FunctionType):
            replacement = api_function(member)
        elif isinstance(member, staticmethod) and isinstance(member.__func__, types.FunctionType):
            replacement = staticmethod(api_function(member.__func__))
        else:
            continue
        done[id(member)] = (member, replacement)
        if isinstance(owner, dict):
            owner[name] = replacement
        else:
            setattr(owner, name, replacement)


def unpack(values, count: int) -> tuple:
    """The items of ``values`` as a tuple of exactly ``count``: a tuple or list
    is taken as it is, any other iterable is read item by item (``count``
    items, then a check that no further one follows). Another number of items
    raises ``ValueError`` with the API's unpacking texts."""
    if type(values) is tuple or type(values) is list:
        found = len(values)
        if found == count:
            return tuple(values)
        if found > count:
            raise ValueError("too many values to unpack (expected %d)" % count)
    else:
        items = []
        for item in values:
            if len(items) == count:
                raise ValueError("too many values to unpack (expected %d)" % count)
            items.append(item)
        found = len(items)
        if found == count:
            return tuple(items)
    raise ValueError("need more than %d value%s to unpack" % (found, "" if found == 1 else "s"))
