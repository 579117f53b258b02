"""The runtime's view of the core gate registry.

The core's gate registry declares every gate kind once: ``name``
(canonical, lower case), its class name, its wires, ``num_params``,
``family``, its matrix builder in the gate-matrix library, its VeltorIR
name, its inverse and its angle derivative; the gate-name table's keys are
a list of the registry too. The family tells the kernels what the matrix is
without reading it:
  "diagonal"     diagonal in the computational basis;
  "permutation"  a permutation of basis states;
  "controlled"   diag(I, U): ``base`` (the gate U, itself with a family) on
                 the last wires when the ``n_controls`` leading wires are 1;
  "dense"        anything else.

The gate classes of a flavour are built from these rows elsewhere and hand
themselves to ``register_gate_classes``, so that a name resolves to its class
here without this module knowing any flavour.
"""

from functools import lru_cache
from typing import NamedTuple, Optional

from pytorvane import _core

__all__ = ["REGISTRY", "TABLE_ORDER", "GateSpec", "gate_spec", "gate_table", "route_of", "register_gate_classes"]

REGISTRY = {row["name"]: row for row in _core.torvane.gate_registry()}
# (key, canonical name, in the torch flavour's table) per gate-name table key, in the table's order.
TABLE_KEYS = _core.torvane.gate_table_keys()
# The insertion order of the gate-name table, a fixed part of its interface.
TABLE_ORDER = tuple(key for key, _, _ in TABLE_KEYS)
_KIND_OF_KEY = {key: kind for key, kind, _ in TABLE_KEYS}


def _row_route(row):
    """``(family, n_controls)`` of a registry row's whole matrix: a controlled
    gate's block family with its control count, otherwise its own family and 0."""
    if row["family"] == "controlled":
        return REGISTRY[row["base"]]["family"], row["n_controls"]
    return row["family"], 0


@lru_cache(maxsize=None)
def route_of(name):
    """``(family, n_controls)`` the gate kind ``name`` (canonical name or table
    key) declares, so that the core kernel takes the path its matrix allows
    without reading it; dense for a name the registry does not know."""
    row = REGISTRY.get(_KIND_OF_KEY.get(name, name))
    return ("dense", 0) if row is None else _row_route(row)


class GateSpec(NamedTuple):
    """What a gate class declares: see the registry notes above."""

    name: str
    cls: type
    table_keys: tuple
    wires: Optional[int]  # None: any number, at least ``min_wires``
    min_wires: int
    num_params: int
    family: str
    base: Optional[str]
    n_controls: int

    @property
    def route(self):
        """``(family, n_controls)`` of the matrix as a whole for the kernels:
        a controlled gate's block family with its control count, otherwise
        the gate's own family and 0."""
        return _row_route(REGISTRY[self.name])


# Each gate name (canonical name or table key) to its class's declarations;
# tests/qnn/test_gate_registry.py checks that the classes, the core's registry
# and the table order agree.
_SPECS = {}


def register_gate_classes(classes):
    """Make ``classes`` (gate classes declaring their registry row) the ones
    that ``gate_spec`` and ``gate_table`` name."""
    for cls in classes:
        spec = GateSpec(cls.name, cls, tuple(cls.table_keys), cls._wire_count, cls._min_wires, cls.num_params,
                        cls.family, cls.base, cls.n_controls)
        for key in (spec.name,) + spec.table_keys:
            _SPECS[key] = spec


def gate_spec(name):
    """The declarations of the gate called ``name`` (canonical name or table
    key); ``KeyError`` for an unknown name."""
    try:
        return _SPECS[name]
    except KeyError:
        raise KeyError(f"no gate named {name!r}") from None


def gate_table():
    """A new gate-name table: each table key to its gate class, in the table's order."""
    return {key: _SPECS[key].cls for key in TABLE_ORDER}
