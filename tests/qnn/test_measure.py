"""Measurements: Pauli-sum expectations of MeasureAll on both product paths,
expectations of observables, probabilities, Hermitian expectations and
samples against dense numpy references; observable parsing, measurement
records and reading the measured observables back; the name registry."""

from functools import reduce

import numpy as np
import pytest

import pytorvane.qnn.vqc as vqc
from pytorvane.dtype import kcomplex64, kcomplex128, kfloat32, kfloat64, kint64
from pytorvane.qnn.vqc.common.qreadout import HermitianExpval, MeasureAll, Probability, Samples, measure_full
from pytorvane.qnn.vqc.common.qreadout.measure_registry import get_measure_registry
from pytorvane.qnn.vqc.common.qreadout.utils import (
    Hermitian_expval, append_measure_proc, load_measure_obs, maybe_parse_obs, ob_class_parse,
)
from pytorvane.tensor import QTensor
from helpers import embed

rng = np.random.default_rng(11)
PAULI = {"X": np.array([[0, 1], [1, 0]], dtype=complex), "Y": np.array([[0, -1j], [1j, 0]]),
         "Z": np.diag([1.0 + 0j, -1]), "I": np.eye(2, dtype=complex)}
REAL = {kcomplex64: kfloat32, kcomplex128: kfloat64}
TOL = {kcomplex64: 2e-5, kcomplex128: 1e-12}



def pauli_sum_np(obs, n):
    """The dense matrix of an observable dictionary."""
    total = np.zeros((2**n, 2**n), dtype=complex)
    for key, coefficient in obs.items():
        factors = key.split()
        letters = [f[0].upper() for f in factors]
        wires = [int(f[1:]) for f in factors]
        total += coefficient * embed(reduce(np.kron, [PAULI[s] for s in letters]), wires, n)
    return total


def expect_np(state, matrix):
    flat = state.reshape(state.shape[0], -1)
    return np.einsum("bi,ij,bj->b", flat.conj(), matrix, flat).real[:, None]


def random_state(batch, n):
    s = rng.normal(size=(batch, 2**n)) + 1j * rng.normal(size=(batch, 2**n))
    return (s / np.linalg.norm(s, axis=1, keepdims=True)).reshape([batch] + [2] * n)


def machine(n, batch=1, dtype=kcomplex64, state=None, grad_switch=""):
    qm = vqc.QEngine(n, dtype=dtype, grad_switch=grad_switch)
    qm.reset_states(batch)
    qm.states = QTensor(random_state(batch, n) if state is None else state, dtype=dtype)
    return qm


OBSERVABLES = [
    {"Z0": 1.0},
    {"Z1 X0": 0.23, "Y1 Z0": -3.5},
    {"x0 y2": 2, "Z1": 0.5, "I2": 1.5},
    {"X0 Y1 Z2 X3": -0.7, "Z3 Z0": 1.25, "Y2": 3},
]


@pytest.fixture(params=["kernel", "eigenbasis"])
def product_path(request, monkeypatch):
    """Both product paths: the kernel, and the eigenbasis path the old-expectation switch selects."""
    monkeypatch.setenv("USE_OLD_EXP", "False" if request.param == "kernel" else "True")
    return request.param


@pytest.mark.parametrize("dtype", [kcomplex64, kcomplex128])
@pytest.mark.parametrize("batch", [1, 3])
@pytest.mark.parametrize("obs", OBSERVABLES)
def test_pauli_sums_against_numpy(product_path, obs, batch, dtype):
    n = 4
    state = random_state(batch, n)
    qm = machine(n, batch, dtype, state)
    before = qm.states
    out = MeasureAll(obs)(qm)
    assert out.shape == [batch, 1] and out.dtype == REAL[dtype]
    np.testing.assert_allclose(out.to_numpy(), expect_np(state, pauli_sum_np(obs, n)), atol=TOL[dtype] * 10)
    assert qm.states is before


def test_a_list_of_dictionaries_gives_one_column_each(product_path):
    state = random_state(4, 4)
    qm = machine(4, 4, kcomplex128, state)
    before = qm.states
    out = MeasureAll(OBSERVABLES[1:]).forward(q_machine=qm)
    expected = np.hstack([expect_np(state, pauli_sum_np(obs, 4)) for obs in OBSERVABLES[1:]])
    np.testing.assert_allclose(out.to_numpy(), expected, atol=1e-12)
    assert qm.states is before
    measure = MeasureAll(OBSERVABLES[0])
    measure.obs = OBSERVABLES[3]  # the next measurement reads the new observable
    np.testing.assert_allclose(measure(qm).to_numpy(), expected[:, -1:], atol=1e-12)


@pytest.mark.parametrize("cls, letter", [(vqc.PauliX, "X"), (vqc.PauliY, "Y"), (vqc.PauliZ, "Z")])
def test_an_observable_class_is_measured_on_every_wire(product_path, cls, letter):
    state = random_state(2, 3)
    out = MeasureAll(cls)(machine(3, 2, kcomplex128, state))
    full = reduce(np.kron, [PAULI[letter]] * 3)
    np.testing.assert_allclose(out.to_numpy(), expect_np(state, full), atol=1e-12)


def test_identity_products_and_zero_coefficients():
    qm = machine(2, 3)
    out = MeasureAll({"I0 I1": 2.5, "Z0": 0, "X1 Y0": 0.0})(qm)
    np.testing.assert_allclose(out.to_numpy(), np.full((3, 1), 2.5), rtol=1e-6)


@pytest.mark.parametrize("record", [
    {"wires": [0, 1], "observables": ["Z", "X"], "coefficient": [0, 0]},
    {"wires": [1], "observables": ["I"], "coefficient": [0.0]},
])
def test_a_zero_coefficient_is_worth_zero_on_both_paths(record):
    qm = machine(2, 2)
    kernel = MeasureAll({"Z0": 1})._process_pauli_op_product_cpp(qm, record) if "Z" in record["observables"] else None
    product = MeasureAll({"Z0": 1})._process_pauli_op_product(qm, record)
    assert product.shape == [2, 1] and product.dtype == kfloat32
    np.testing.assert_array_equal(product.to_numpy(), 0)
    if kernel is not None:
        np.testing.assert_array_equal(kernel.to_numpy(), 0)
    assert qm.get_if_op_within_measure_proc() is False


def test_product_record_details_on_the_eigenbasis_path():
    state = random_state(2, 3)
    qm = machine(3, 2, kcomplex128, state)
    m = MeasureAll({"Z0": 1})
    zx = expect_np(state, embed(np.kron(PAULI["Z"], PAULI["X"]), [1, 0], 3))
    record = {"wires": [1, 0, 2], "observables": ["z", "X", "W"], "coefficient": [0.23, 5.0, 5.0]}
    out = m._process_pauli_op_product(qm, record)
    # A foreign letter is ignored; only the first coefficient scales.
    np.testing.assert_allclose(out.to_numpy(), 0.23 * zx, atol=1e-12)
    assert qm.get_if_op_within_measure_proc() is False
    with pytest.raises(AssertionError):
        m._process_pauli_op_product(qm, {"wires": [0], "observables": ["W"], "coefficient": [1.0]})


def test_expval_of_observable_objects():
    state = random_state(3, 3)
    qm = machine(3, 3, kcomplex128, state)
    out = measure_full.expval(qm, [2, 0], [vqc.PauliX(wires=2), vqc.PauliY(wires=0)])
    np.testing.assert_allclose(out.to_numpy(), expect_np(state, embed(np.kron(PAULI["X"], PAULI["Y"]), [2, 0], 3)),
                               atol=1e-12)
    qm = machine(3, 3, kcomplex128, state)
    out, eig = measure_full.expval_return_with_eig(qm, 1, vqc.PauliZ(wires=1))
    assert out.shape == [3, 1]
    np.testing.assert_array_equal(eig.to_numpy(), [1, -1])


def test_eigenvalue_memo_is_bounded_and_keyed_by_value():
    memo = measure_full.get_eigvals_real
    memo.cache_clear()
    state = random_state(1, 2)
    for _ in range(100):  # measured through fresh, equal observables: one entry
        measure_full.expval(machine(2, 1, kcomplex64, state), [0, 1], [vqc.PauliZ(wires=0), vqc.PauliX(wires=1)])
    assert memo.cache_info().currsize == 1
    device = state_device = machine(1).states.device
    first = memo(kfloat32, device, (vqc.PauliZ(wires=0),), (0,))
    for _ in range(100_000):
        assert memo(kfloat32, state_device, (vqc.PauliZ(wires=0),), (0,)) is first
    assert memo.cache_info().currsize == 2
    keys = [(vqc.PauliZ(wires=w),) for w in range(2 * measure_full.EIGVALS_CACHE_SIZE)]
    for key in keys:  # more distinct keys than the bound: the table stays within it
        memo(kfloat32, device, key, (0,))
    assert memo.cache_info().currsize == measure_full.EIGVALS_CACHE_SIZE


def test_switching_the_backend_empties_the_eigenvalue_memo():
    from pytorvane import backends

    measure_full.expval(machine(1), 0, vqc.PauliZ(wires=0))
    assert measure_full.get_eigvals_real.cache_info().currsize >= 1
    backends.set_backend(backends.get_backend_name())
    assert measure_full.get_eigvals_real.cache_info().currsize == 0


def test_precisions_keep_their_own_eigenvalues():
    measure_full.get_eigvals_real.cache_clear()
    for dtype in (kcomplex64, kcomplex128):
        measure_full.expval(machine(1, 1, dtype), 0, vqc.PauliZ(wires=0))
    assert measure_full.get_eigvals_real.cache_info().currsize == 2


# ---- adjoint mode ------------------------------------------------------------------------------


def observable_records(qm):
    return [(r["name"], r["wires"]) for r in qm.op_history if r["kind"] == "obs"]


def test_adjoint_mode_keeps_the_state_and_records_factors(product_path):
    qm = machine(3, 2, grad_switch="adjoint")
    start = qm.states
    MeasureAll({"Z0 I1 x2": 0.5, "Y1": 0})(qm)
    assert qm.states_before_measure is start
    assert observable_records(qm) == [("pauliz", [0]), ("paulix", [2])]
    assert [(r["params"], r["hyper_parameters"]) for r in qm.op_history if r["kind"] == "obs"] == [
        (None, {"coeff": 0.5})] * 2
    plain = machine(3, 2)
    MeasureAll({"Z0": 1})(plain)
    assert plain.states_before_measure is None and plain.op_history == []


# ---- parsing and reading back ------------------------------------------------------------------


def test_parse_observable_dictionaries():
    parsed = maybe_parse_obs({"Z1 x0": 0.23, "Y1 Z0": -3}, 2)
    assert parsed == {"wires": [[1, 0], [1, 0]], "observables": [["Z", "X"], ["Y", "Z"]], "coefficient": [0.23, -3]}
    assert maybe_parse_obs(parsed, 2) is parsed
    listed = maybe_parse_obs([{"Z0": 1}, parsed], 2)
    assert listed[0] == {"wires": [[0]], "observables": [["Z"]], "coefficient": [1]} and listed[1] is parsed


@pytest.mark.parametrize("obs", [{"W0": 1}, {"Z": 1}, {"Z3": 1}, {"Z0 X0": 1}, {"Z0": "1"}, {"Z0": 1j}, {}, [],
                                 "Z0", vqc.PauliZ(wires=0), {"": 1}])
def test_parse_refuses_other_observables(obs):
    with pytest.raises(ValueError):
        maybe_parse_obs(obs, 3)


def test_observable_classes_to_letters():
    assert [ob_class_parse(c, 2) for c in (vqc.PauliX, vqc.PauliY, vqc.PauliZ, vqc.I)] == [
        ["X", "X"], ["Y", "Y"], ["Z", "Z"], ["I", "I"]]
    for other in (vqc.Hadamard, vqc.RX, vqc.PauliZ(wires=0), "Z"):
        with pytest.raises(ValueError):
            ob_class_parse(other, 2)
    with pytest.raises(ValueError):
        MeasureAll(vqc.Hadamard)(machine(2))


def recorded_run(obs, n=3):
    qm = machine(n, 2, grad_switch="adjoint")
    qm.set_save_op_history_flag(True)
    vqc.RY(has_params=True, wires=0)(q_machine=qm)
    MeasureAll(obs)(qm)
    return qm


@pytest.mark.parametrize("obs, expected", [
    ({"Z1 x0": 0.23, "Y2": -3}, [{"wires": [[1, 0], [2]], "observables": [["Z", "X"], ["Y"]],
                                  "coefficient": [0.23, -3]}]),
    ([{"Z0": 1}, {"I1 X2": 2.0}], [{"wires": [[0]], "observables": [["Z"]], "coefficient": [1]},
                                   {"wires": [[1, 2]], "observables": [["I", "X"]], "coefficient": [2.0]}]),
    (vqc.PauliY, [{"wires": [[0, 1, 2]], "observables": [["Y", "Y", "Y"]], "coefficient": [1]}]),
])
def test_load_measure_obs_reads_the_measurement(obs, expected):
    qm = recorded_run(obs)
    assert load_measure_obs(qm.op_history, 3) == expected
    measures = load_measure_obs(qm.op_history, 3, return_obs=False)
    assert [m["name"] for m in measures] == ["measureall"]


def test_load_measure_obs_without_a_measurement_takes_the_product_after_the_last_gate():
    qm = machine(3, 1, grad_switch="adjoint")
    qm.set_save_op_history_flag(True)
    vqc.RX(has_params=True, wires=1)(q_machine=qm)
    qm.set_if_op_within_measure_proc(True)
    measure_full.expval(qm, [2, 0, 1], [vqc.PauliZ(wires=2), vqc.PauliX(wires=0), vqc.I(wires=1)])
    qm.set_if_op_within_measure_proc(False)
    assert load_measure_obs(qm.op_history, 3) == [{"wires": [[2, 0]], "observables": [["Z", "X"]],
                                                   "coefficient": [1]}]
    with pytest.raises(ValueError):
        load_measure_obs([], 3)


def test_measurement_record_only_while_recording():
    class Probe:
        wires, obs = [0], None

        @append_measure_proc
        def forward(self, q_machine):
            return "measured"

    qm = machine(2)
    probe = Probe()
    assert probe.forward(qm) == "measured" and qm.op_history == [] and qm.measure is probe
    qm.set_save_op_history_flag(True)
    probe.forward(q_machine=qm)
    assert qm.op_history == [{"kind": "measure", "name": "probe", "obs": None, "wires": [0],
                              "hyper_parameters": None}]


# ---- registry and the other measurements ---------------------------------------------------------------


def test_registry_is_fresh_on_every_call():
    first, second = get_measure_registry(), get_measure_registry()
    assert first == second and first is not second
    assert list(first) == ["probability", "hermitianexpval", "measureall", "samples"]
    assert first["measureall"] is MeasureAll and first["probability"] is Probability
    first.clear()
    assert len(get_measure_registry()) == 4


@pytest.mark.parametrize("wires", [1, [2, 0], (0, 1, 2), range(2)])
def test_probability_of_chosen_wires(wires):
    state = random_state(3, 3)
    listed = [wires] if isinstance(wires, int) else list(wires)
    out = Probability(wires=wires)(machine(3, 3, kcomplex128, state))
    full = np.abs(state.reshape(3, -1)) ** 2
    expected = np.zeros((3, 2 ** len(listed)))
    for index in range(8):
        bits = [(index >> (2 - w)) & 1 for w in listed]
        expected[:, int("".join(map(str, bits)), 2)] += full[:, index]
    np.testing.assert_allclose(out.to_numpy(), expected, atol=1e-12)


@pytest.mark.parametrize("dtype", [kcomplex64, kcomplex128])
def test_hermitian_expectation(dtype):
    state = random_state(2, 3)
    a = rng.normal(size=(4, 4)) + 1j * rng.normal(size=(4, 4))
    h = a + a.conj().T
    out = HermitianExpval({"wires": [2, 0], "observables": h})(machine(3, 2, dtype, state))
    np.testing.assert_allclose(out.to_numpy(), expect_np(state, embed(h, [2, 0], 3)), atol=TOL[dtype] * 10)
    direct = Hermitian_expval(QTensor(h, dtype=dtype), QTensor(state, dtype=dtype), [2, 0])
    np.testing.assert_allclose(direct.to_numpy(), out.to_numpy())
    with pytest.raises(ValueError, match="Not support observables for measure all."):
        HermitianExpval(h)(machine(3))
    with pytest.raises(AssertionError, match="HermitianExpval does not support adjoint"):
        HermitianExpval({"wires": [0, 1], "observables": h})(machine(3, grad_switch="adjoint"))


def test_samples_follow_the_state():
    basis = np.zeros((2, 8), dtype=complex)
    basis[0, 2] = basis[1, 5] = 1  # |010> and |101>
    qm = machine(3, 2, kcomplex64, basis.reshape(2, 2, 2, 2))
    out = Samples(shots=4)(qm)
    assert out.dtype == kint64 and out.shape == [2, 4, 3]
    np.testing.assert_array_equal(out.to_numpy(), [[[0, 1, 0]] * 4, [[1, 0, 1]] * 4])
    one = Samples(wires=[2, 0], shots=3)(machine(3, 1, kcomplex64, basis[1].reshape(1, 2, 2, 2)))
    np.testing.assert_array_equal(one.to_numpy(), [[1, 1]] * 3)
    assert Samples(shots=5).shots == 5


# ---- the old-expectation switch -------------------------------------------------------------------


@pytest.mark.parametrize("value, on", [
    (None, False), ("0", False), ("false", False), ("no", False), ("on", False), (" yes", False),
    ("YES", True), ("True", True), ("T", True), ("1", True), ("y", True),
])
def test_old_expectation_switch_words(monkeypatch, value, on):
    if value is None:
        monkeypatch.delenv("USE_OLD_EXP", raising=False)
    else:
        monkeypatch.setenv("USE_OLD_EXP", value)
    assert measure_full.get_enable_use_old_exp() is on


@pytest.mark.parametrize("value, stored", [(1, "True"), (0, "False"), ([], "False"), ("no", "True")])
def test_old_expectation_setter(monkeypatch, value, stored):
    monkeypatch.setenv("USE_OLD_EXP", "")  # so that the variable's first state comes back afterwards
    monkeypatch.delenv("USE_OLD_EXP")
    measure_full.set_enable_use_old_exp(value)
    import os

    assert os.environ["USE_OLD_EXP"] == stored


def test_old_expectation_switch_follows_every_change_of_the_environment(monkeypatch):
    import os

    monkeypatch.setenv("USE_OLD_EXP", "")  # so that the variable's first state comes back afterwards
    monkeypatch.delenv("USE_OLD_EXP")
    seen = [measure_full.get_enable_use_old_exp()]
    measure_full.set_enable_use_old_exp(True)
    seen.append(measure_full.get_enable_use_old_exp())
    os.environ["USE_OLD_EXP"] = "no"
    seen.append(measure_full.get_enable_use_old_exp())
    os.environ["USE_OLD_EXP"] = "Yes"
    seen.append(measure_full.get_enable_use_old_exp())
    del os.environ["USE_OLD_EXP"]
    seen.append(measure_full.get_enable_use_old_exp())
    assert seen == [False, True, False, True, False]
    monkeypatch.setattr(os, "environ", {"USE_OLD_EXP": "y"})  # a replaced mapping is read as it is
    assert measure_full.get_enable_use_old_exp() is True


def test_old_expectation_switch_set_before_the_process_starts():
    import os
    import subprocess
    import sys

    code = "from pytorvane.qnn.vqc.common.qreadout import measure_full; print(measure_full.get_enable_use_old_exp())"
    out = subprocess.run([sys.executable, "-c", code], env={**os.environ, "USE_OLD_EXP": "t"}, capture_output=True,
                         text=True, check=True, timeout=120)
    assert out.stdout.split()[-1] == "True"


def test_switch_on_sends_the_kernel_path_to_the_eigenbasis_path(monkeypatch):
    calls = []
    m = MeasureAll({"Z0": 1})
    original = m._process_pauli_op_product
    monkeypatch.setattr(m, "_process_pauli_op_product", lambda qm, obs: calls.append(obs) or original(qm, obs))
    monkeypatch.setenv("USE_OLD_EXP", "yes")
    m(machine(1))
    monkeypatch.setenv("USE_OLD_EXP", "no")
    m(machine(1))
    assert len(calls) == 1
