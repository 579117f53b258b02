"""Gate matrices in JAX for every gate of the core's registry.

The registry (``_core.torvane.gate_registry()``) says what a gate is: its
canonical name, wire count, parameter count, family, inverse and the name of
its builder in the numpy gate-matrix library. ``jaxgates`` spells some
builders apart (``x_matrix`` for "paulix_matrix", ``u3_matrix_from_flat`` for
"u3_matrix"); this module finds each row's JAX builder once, by spelling rules
over the row's own names, never from a list of gates:

* the row's builder name, its ``_from_flat`` form (builders taking packed
  angles) and the ``torvane_`` form of that;
* for a gate of fixed wire count, the same for its IR name (``x_matrix``);
* a controlled gate without a builder of its own: its base's matrix under its
  control wires;
* a fixed gate without a JAX builder: the numpy library's constant matrix;
* a gate of variable width (the registry's wire count None) with parameters:
  its builder as above when that takes the width (``n_wires``), else, when
  its name ends with the name of a fixed-width gate of as many parameters
  ("controlled" + "phaseshift", "multi_control_" + "rz"), that gate's matrix
  under controls on the wires before it. A variable-width gate without
  parameters (MultiControlledX with its control values, RING_CNOT, Unitary)
  carries its own matrix from the gate object instead.

A gate the registry adds later thus gets its JAX matrix without this module
changing.
"""

import inspect

import functools

import numpy as np

from pytorvane.qnn.vqc.tn.common.jax_gate_names import _JAX_GATE_MAP
from pytorvane.qnn.vqc.tn.tn_core.jax_tn import jaxgates


class _Builder:
    """The JAX matrix of one registry row: ``build(params, dtype, width)``
    (``width``, the wire count, matters to a gate of variable width)."""

    __slots__ = ("row", "num_params", "_make")

    def __init__(self, row, make):
        self.row, self.num_params, self._make = row, row["num_params"], make

    def check(self, params, width):
        """Refuse a call on ``width`` wires, or without the parameters, that the gate cannot take."""
        row = self.row
        if row["wires"] is not None and width != row["wires"]:
            raise ValueError(f"gate {row['name']!r} acts on {row['wires']} wire(s), got {width}")
        if row["wires"] is None and width < row["min_wires"]:
            raise ValueError(f"gate {row['name']!r} acts on at least {row['min_wires']} wire(s), got {width}")
        if self.num_params and params is None:
            raise ValueError(f"gate {row['name']!r} takes {self.num_params} parameter(s), got none")

    def build(self, params, dtype, width=None):
        width = self.row["wires"] if width is None else width
        if width is None:
            raise ValueError(f"gate {self.row['name']!r} has a variable width: give its wire count")
        self.check(params, width)
        return self._make(params, dtype, width)


def _angles(jnp, params, count):
    flat = jnp.ravel(jnp.asarray(params))
    if flat.shape[0] != count:
        raise ValueError(f"expected {count} gate parameter(s), got {flat.shape[0]}")
    return flat


def _wrap(fn, num_params, flat, takes_width):
    jnp = jaxgates._jnp
    if takes_width:
        return lambda params, dtype, width: fn(_angles(jnp(), params, 1)[0], dtype, n_wires=width)
    if num_params == 0:
        return lambda params, dtype, width: fn(dtype)
    if flat:
        return lambda params, dtype, width: fn(_angles(jnp(), params, num_params), dtype)
    return lambda params, dtype, width: fn(_angles(jnp(), params, 1)[0], dtype)


def _direct(row):
    stems = [row["builder"]]
    if row["ir_name"]:
        stems.append(row["ir_name"].lower() + "_matrix")
    variable = row["wires"] is None
    for stem in filter(None, stems):
        for name, flat in ((stem, False), (stem + "_from_flat", True), ("torvane_" + stem + "_from_flat", True)):
            fn = getattr(jaxgates, name, None)
            if not callable(fn):
                continue
            takes_width = "n_wires" in inspect.signature(fn).parameters
            if variable and not (takes_width and row["num_params"] == 1):
                continue
            return _wrap(fn, row["num_params"], flat, takes_width and variable)
    return None


def _controlled(base_make, n_controls=None, base_width=None):
    """The base's matrix under ``n_controls`` controls (for a variable width:
    the wires before the base's ``base_width``)."""

    def make(params, dtype, width):
        jnp = jaxgates._jnp()
        block = base_make(params, dtype, base_width)
        controls = width - base_width if n_controls is None else n_controls
        side = block.shape[0] << controls
        return jnp.eye(side, dtype=dtype).at[side - block.shape[0]:, side - block.shape[0]:].set(block)

    return make


def _suffix_base(row, rows):
    """The fixed-width gate of as many parameters whose name ends ``row``'s name (the longest)."""
    bases = [other for name, other in rows.items() if name != row["name"] and row["name"].endswith(name)
             and other["wires"] is not None and other["num_params"] == row["num_params"]]
    return max(bases, key=lambda other: len(other["name"]), default=None)


def _numpy_fixed(row):
    from pytorvane.dtype import kfloat64
    from pytorvane.backends import global_backend
    from pytorvane.qnn.vqc.common import gatemats

    fn = getattr(gatemats, row["builder"] or "", None)
    if fn is None or row["num_params"]:
        return None
    matrix = np.asarray(global_backend.to_numpy(fn(kfloat64)), dtype=np.complex128)
    return lambda params, dtype, width: jaxgates._jnp().asarray(matrix, dtype=dtype)


@functools.cache
def jax_builders():
    """Registry name -> ``_Builder`` for every row that has a JAX matrix."""
    from pytorvane import _core

    rows = {row["name"]: row for row in _core.torvane.gate_registry()}
    makes = {}
    for name, row in rows.items():
        if row["wires"] is None and not row["num_params"]:
            continue
        make = _direct(row)
        if make is None and row["family"] == "controlled" and row["base"] in rows:
            base_row = rows[row["base"]]
            base = makes.get(row["base"]) or _direct(base_row)
            if base is not None:
                make = _controlled(base, row["n_controls"], base_row["wires"])
        if make is None and row["wires"] is None:
            base_row = _suffix_base(row, rows)
            base = None if base_row is None else _direct(base_row)
            if base is not None:
                make = _controlled(base, None, base_row["wires"])
        if make is None and row["wires"] is not None:
            make = _numpy_fixed(row)
        if make is not None:
            makes[name] = make
    return {name: _Builder(rows[name], make) for name, make in makes.items()}


@functools.cache
def registry_rows():
    from pytorvane import _core

    return {row["name"]: row for row in _core.torvane.gate_registry()}


@functools.cache
def _jax_names():
    # JAX-circuit name -> system name.
    return {jax_name: name for name, jax_name in _JAX_GATE_MAP.items()}


def canonical_name(name):
    """The registry name of a gate named by the system or by a JAX circuit; None when unknown."""
    rows = registry_rows()
    if name in rows:
        return name
    name = _jax_names().get(name)
    return name if name in rows else None


def is_diagonal(name):
    """Whether the registry gate ``name`` has a diagonal matrix at every
    angle: its family says so, or it is a diagonal gate under controls."""
    row = registry_rows().get(canonical_name(name))
    while row is not None and row["family"] == "controlled":
        row = registry_rows().get(row["base"])
    return row is not None and row["family"] == "diagonal"


def builder_of(name):
    """The ``_Builder`` of a gate name (system or JAX-circuit spelling), or None."""
    canonical = canonical_name(name)
    return None if canonical is None else jax_builders().get(canonical)


def gate_matrix(name, params, dtype, use_dagger=False, num_wires=None):
    """The gate's matrix in JAX on ``num_wires`` wires (needed for a gate of
    variable width), daggered when asked: the registry row's inverse (angles
    negated where ``inverse_negates``), else the conjugate transpose."""
    builder = builder_of(name)
    if builder is None:
        raise ValueError(f"gate {name!r} has no JAX matrix: it is not a registry gate with a matrix builder")
    if not use_dagger:
        return builder.build(params, dtype, num_wires)
    row = builder.row
    inverse = jax_builders().get(row["inverse"]) if row["inverse"] else None
    if inverse is not None and inverse.num_params == builder.num_params:
        if row["inverse_negates"] and params is not None:
            params = -jaxgates._jnp().asarray(params)
        return inverse.build(params, dtype, num_wires)
    return jaxgates._jnp().conj(builder.build(params, dtype, num_wires)).T
