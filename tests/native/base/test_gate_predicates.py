"""Fast-path gate predicates: answers, argument conversion and memoisation."""

import pytest

from pytorvane.dtype import kcomplex64, kcomplex128
from pytorvane.native import _tensor_store as store
from pytorvane.native._tensor_store import Torvane_Native_Impl_Backend as Base

SINGLE = ["rx", "ry", "rz", "crx", "cry", "crz"]
FUSED_ROTATIONS = ["crz", "crx", "cry"]


def single(gate):
    return getattr(Base, f"_can_use_bs1p_{gate}")


def fused(gate):
    return getattr(Base, f"_can_use_bs1p_fused_{gate}")


def test_class_members_are_the_module_predicates():
    names = ["cnot"] + [f"bs1p_{g}" for g in SINGLE] + [f"bs1p_fused_{g}" for g in FUSED_ROTATIONS + ["cnot"]]
    for name in names:
        assert Base.__dict__[f"_can_use_{name}"].__func__ is getattr(store, f"_can_use_{name}_impl")


@pytest.mark.parametrize(
    "dtype, gpu, expected",
    [(kcomplex64, True, True), (kcomplex128, True, False), (kcomplex64, False, True), (kcomplex128, None, False)],
)
def test_cnot(dtype, gpu, expected):
    assert Base._can_use_cnot(dtype, gpu) is expected


# Arguments after the name: dtype, device_is_gpu, param_shape, use_dagger,
# param_is_gpu, grad_switch, has_params.
PASSING = dict(dtype=kcomplex64, device_is_gpu=True, param_shape=(1,), use_dagger=False,
               param_is_gpu=True, grad_switch="", has_params=True)


@pytest.mark.parametrize(
    "change, expected",
    [
        ({}, True),
        ({"param_shape": ()}, True),
        ({"param_shape": (1, 1)}, True),
        ({"grad_switch": "adjoint"}, False),
        ({"use_dagger": True}, False),
        ({"param_shape": (4,)}, False),
        ({"param_shape": (3, 1)}, False),
        ({"param_is_gpu": False}, False),
        ({"device_is_gpu": 0}, False),
        ({"device_is_gpu": False, "param_is_gpu": False}, True),
        ({"dtype": kcomplex128}, False),
        ({"has_params": None}, False),
    ],
)
def test_single_gate(change, expected):
    args = {**PASSING, **change}
    for gate in SINGLE:
        assert single(gate)(gate, *args.values()) is expected


@pytest.mark.parametrize("gate", SINGLE)
def test_single_gate_accepts_only_its_own_lower_case_name(gate):
    others = [g for g in SINGLE if g != gate] + [gate.upper()]
    for name in others:
        assert single(gate)(name, *PASSING.values()) is False


@pytest.mark.parametrize("gate", FUSED_ROTATIONS)
@pytest.mark.parametrize(
    "param_count, wire_count, expected",
    [(4, 4, True), (64, 64, True), (3, 4, False), (0, 0, False), (65, 65, False), (4.9, 4, True), (True, 1, True)],
)
def test_fused_rotations(gate, param_count, wire_count, expected):
    assert fused(gate)(kcomplex64, True, param_count, wire_count) is expected
    assert fused(gate)(kcomplex64, False, param_count, wire_count) is expected
    assert fused(gate)(kcomplex128, True, param_count, wire_count) is False


@pytest.mark.parametrize("wire_count, expected", [(64, True), (1, True), (0, False), (65, False), (64.7, True)])
def test_fused_cnot(wire_count, expected):
    assert Base._can_use_bs1p_fused_cnot(kcomplex64, True, wire_count) is expected


@pytest.mark.parametrize(
    "call, argument",
    [
        (lambda: Base._can_use_bs1p_ry(1, kcomplex64, True, (1,), False, True, "", True), "name"),
        (lambda: Base._can_use_bs1p_ry("ry", kcomplex64, True, (1,), False, True, None, True), "grad_switch"),
        (lambda: Base._can_use_bs1p_ry("ry", kcomplex64, True, None, False, True, "", True), "param_shape"),
        (lambda: Base._can_use_bs1p_fused_crz(kcomplex64, True, "4", 4), "param_count"),
        (lambda: Base._can_use_bs1p_fused_cnot(kcomplex64, True, None), "wire_count"),
    ],
)
def test_refused_argument_types_name_the_argument(call, argument):
    with pytest.raises(TypeError, match=f"Argument '{argument}' has incorrect type"):
        call()


def test_unhashable_and_subclassed_arguments_are_refused():
    with pytest.raises(TypeError, match="unhashable"):
        Base._can_use_bs1p_ry("ry", kcomplex64, True, [1], False, True, "", True)

    class Name(str):
        pass

    # (on a cache miss: an equal str subclass shares the entry of its plain value)
    with pytest.raises(TypeError, match="Argument 'name'"):
        Base._can_use_bs1p_ry(Name("ry"), kcomplex64, True, (5, 7), False, True, "", True)
    with pytest.raises(TypeError):
        Base._can_use_cnot(kcomplex64)


def test_a_repeated_query_is_answered_from_the_cache():
    predicate = store._can_use_bs1p_rz_impl
    args = ("rz", kcomplex64, True, (1, 1, 1), False, True, "", True)
    first = predicate(*args)
    hits = predicate.cache_info().hits
    assert predicate(*args) is first is True
    assert predicate.cache_info().hits == hits + 1
