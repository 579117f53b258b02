"""The gate registry: declarations, derived name table and lookups."""

import numpy as np
import pytest

import pytorvane.qnn.vqc as vqc
from pytorvane import _core
from pytorvane.qnn.vqc.sv.native import qengine, qweave
from pytorvane.backends import global_backend
from pytorvane.dtype import kcomplex128


def test_table_is_derived_from_the_declarations():
    table = global_backend.op_class_dict()
    for cls in vqc.GATE_CLASSES:
        assert all(table[key] is cls for key in cls.table_keys)
    assert set(table.values()) == {cls for cls in vqc.GATE_CLASSES if cls.table_keys}
    # Runtime gates without a key stay out of the table.
    assert not {"ch", "crot", "unitary", "multi_control_rz"} & set(table)


@pytest.mark.parametrize("name, cls, route", [
    ("cx", "CNOT", ("permutation", 1)),
    ("cnot", "CNOT", ("permutation", 1)),
    ("X", "PauliX", ("permutation", 0)),
    ("p", "U1", ("diagonal", 0)),
    ("cu1", "CR", ("diagonal", 1)),
    ("ccz", "CCZ", ("diagonal", 2)),
    ("toffoli", "Toffoli", ("permutation", 2)),
    ("cswap", "CSWAP", ("permutation", 1)),
    ("crx", "CRX", ("dense", 1)),
    ("multirz", "MultiRZ", ("diagonal", 0)),
    ("iswap", "iSWAP", ("dense", 0)),
])
def test_gate_spec_lookup(name, cls, route):
    spec = vqc.gate_spec(name)
    assert spec.cls is getattr(vqc, cls) and spec.route == route


def test_unknown_gate_name():
    with pytest.raises(KeyError):
        vqc.gate_spec("no_such_gate")


def _dense(cls):
    spec = vqc.gate_spec(cls.name)
    n = spec.wires or 3
    kwargs = {"init_params": np.random.default_rng(1).uniform(-3, 3, spec.num_params)} if spec.num_params else {}
    if "matrix" in cls._hyper_parameter_defaults:
        kwargs["matrix"] = np.linalg.qr(np.random.default_rng(1).normal(size=(2**n, 2**n)))[0]
    return spec, cls(wires=list(range(n)), dtype=kcomplex128, **kwargs).matrix.to_numpy().reshape(2**n, 2**n)


@pytest.mark.parametrize("cls", vqc.GATE_CLASSES, ids=lambda c: c.__name__)
def test_declared_family_holds_for_the_matrix(cls):
    spec, m = _dense(cls)
    family, n_controls = spec.route
    d = m.shape[0] >> n_controls
    np.testing.assert_allclose(m[:-d, :-d], np.eye(m.shape[0] - d), atol=1e-12)
    assert not m[:-d, -d:].any() and not m[-d:, :-d].any()
    block = m[-d:, -d:]
    if family == "diagonal":
        assert np.count_nonzero(np.abs(block) > 1e-12) == d and np.allclose(block, np.diag(np.diag(block)))
    if family == "permutation":
        assert set(np.unique(np.round(block, 12))) <= {0, 1} and (block.sum(axis=0) == 1).all()
    if spec.family == "controlled":
        base = vqc.gate_spec(spec.base)
        if not base.num_params:
            np.testing.assert_allclose(block, _dense(base.cls)[1], atol=1e-12)


@pytest.mark.parametrize("a, b, equal", [
    (lambda: vqc.PauliZ(wires=0), lambda: vqc.PauliZ(wires=[0]), True),
    (lambda: vqc.PauliZ(wires=0), lambda: vqc.PauliZ(wires=1), False),
    (lambda: vqc.PauliZ(wires=0), lambda: vqc.PauliX(wires=0), False),
    (lambda: vqc.Hadamard(wires=2), lambda: vqc.Hadamard(wires=2, use_dagger=True), False),
    (lambda: vqc.I(wires=0), lambda: vqc.I(wires=0, dtype=kcomplex128), True),
])
def test_observables_compare_by_value(a, b, equal):
    x, y = a(), b()
    assert (x == y) is equal and (hash(x) == hash(y)) is equal
    assert len({x, y}) == (1 if equal else 2)


def test_equal_observables_stay_distinct_layers():
    from pytorvane.qnn.vqc import QModule

    class Pair(QModule):
        def __init__(self):
            super().__init__()
            self.a = vqc.PauliZ(wires=0)
            self.b = vqc.PauliZ(wires=0)

    assert [name for name, _ in Pair().named_modules()] == ["", "a", "b"]


def test_gates_keep_identity_equality():
    assert vqc.RX(wires=0) != vqc.RX(wires=0)


# ---- the core's registry and what is derived from it ----------------------------------------------

REGISTRY = {row["name"]: row for row in _core.torvane.gate_registry()}
# VeltorIR names as they were kept by hand: the upper-cased name but for these.
_HAND_KEPT_IR = {"hadamard": "H", "paulix": "X", "pauliy": "Y", "pauliz": "Z", "i": "I"}


def test_gate_classes_are_the_registry_kinds_each_name_declared_once():
    assert {cls.name for cls in vqc.GATE_CLASSES} == set(REGISTRY)
    owners = {}
    for cls in vqc.GATE_CLASSES:
        for key in {cls.name, *cls.table_keys}:
            owners.setdefault(key, []).append(cls.__name__)
    assert {key: classes for key, classes in owners.items() if len(classes) > 1} == {}
    assert {key for cls in vqc.GATE_CLASSES for key in cls.table_keys} == set(qweave.TABLE_ORDER)
    assert list(qweave.TABLE_ORDER) == TABLE_KEYS


def test_ir_names_come_from_the_registry_unchanged():
    for name, row in REGISTRY.items():
        if name in ("unitary", "multicontrolledx"):  # no statement / a CONTROL block of X
            continue
        assert row["ir_name"] == _HAND_KEPT_IR.get(name, name.upper())
        assert qengine._IR_NAMES[name] == row["ir_name"]


def test_torch_module_table_is_the_registry_keys_it_holds():
    torch_qweave = pytest.importorskip("pytorvane.qnn.vqc.sv.torch.qweave")
    expected = [key for key in TABLE_KEYS if key not in ("ring_cnot", "I", "ccz")]
    assert list(torch_qweave.torch_op_class_dict) == expected


TABLE_KEYS = [key for key, _, _ in _core.torvane.gate_table_keys()]


def _matrix_of(name, angles, n=None):
    cls = vqc.gate_spec(name).cls
    n = REGISTRY[name]["wires"] or n or 3
    kwargs = {"init_params": np.atleast_2d(angles)} if REGISTRY[name]["num_params"] else {}
    return cls(wires=list(range(n)), dtype=kcomplex128, **kwargs).matrix.to_numpy().reshape(2**n, 2**n)


@pytest.mark.parametrize("name", [n for n in REGISTRY if REGISTRY[n]["inverse"]])
def test_declared_inverse_undoes_the_gate(name):
    row = REGISTRY[name]
    angles = np.random.default_rng(3).uniform(-3, 3, row["num_params"])
    inverse_angles = -angles if row["inverse_negates"] else angles
    product = _matrix_of(row["inverse"], inverse_angles) @ _matrix_of(name, angles)
    np.testing.assert_allclose(product, np.eye(len(product)), atol=1e-12)


@pytest.mark.parametrize("name", [n for n in REGISTRY if REGISTRY[n]["derivative"] in ("rotation", "phase")])
def test_declared_derivative_rule_of_one_angle_gates(name):
    # The exact difference rule the kind declares against central differences.
    theta, h = 0.83, 1e-6
    shift, scale = (np.pi / 2, 0.5) if REGISTRY[name]["derivative"] == "phase" else (np.pi, 0.25)
    rule = (_matrix_of(name, theta + shift) - _matrix_of(name, theta - shift)) * scale
    np.testing.assert_allclose(rule, (_matrix_of(name, theta + h) - _matrix_of(name, theta - h)) / (2 * h), atol=1e-8)
