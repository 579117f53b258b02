"""The least-squares quantum SVM: data preparation, the swap-test kernel (batched run against
the per-entry SDK road) and the HHL classifier against a classical least-squares SVM."""

import warnings

import numpy as np
import pytest

from pytorvane.qnn.qsvm import data_prep as dp
from pytorvane.qnn.qsvm import overlaptest as ot
from pytorvane.qnn.qsvm import qsvm as qs

# The kernel and the linear system are numpy matrices, which numpy flags as pending deprecation.
pytestmark = pytest.mark.filterwarnings("ignore::PendingDeprecationWarning")


def _unit_rows(x):
    x = np.asarray(x, dtype=float)
    return x / np.linalg.norm(x, axis=1, keepdims=True)


# ---- data preparation ----------------------------------------------------------------------------


@pytest.mark.parametrize("x, kwargs, want", [
    ([[3, 4], [0, 0]], {}, [[0.6, 0.8, 0.0], [0.3, 0.4, np.sqrt(75) / 10]]),
    ([[3, 4], [0, 0]], {"positive": 0}, [[0.6, 0.8, 0.0], [0.0, 0.0, 1.0]]),
    ([[3, 4], [0, 0]], {"positive": 0, "norm_method": 25}, [[0.6, 0.8, 0.0], [0.0, 0.0, 1.0]]),
    ([[3, 4], [0, 0]], {"positive": 0, "norm_method": 25.0}, [[0.6, 0.8, 0.0], [0.0, 0.0, 1.0]]),
    ([[3, 4], [0, 0]], {"positive": 0, "norm_method": "general"}, [[0.6, 0.8], [0.0, 0.0]]),
    ([[3, 4], [0, 0]], {"positive": True, "norm_method": "general"}, [[0.6, 0.8], [0.6, 0.8]]),
    ([[3, 4], [0, 0]], {"positive": 2, "norm_method": "general"}, [[0.6, 0.8], [0.0, 0.0]]),
    # A constant column becomes zeros after the shift (by max - 2 min).
    ([[2.0, 1.0], [2.0, 3.0]], {"norm_method": "general"}, [[0.0, 1.0], [0.0, 1.0]]),
])
def test_data_prep_worked_values(x, kwargs, want):
    original = np.array(x, copy=True)
    got = dp.data_prep(x, **kwargs)
    np.testing.assert_allclose(got, want, atol=1e-12)
    np.testing.assert_array_equal(x, original)  # the caller's data is untouched


@pytest.mark.parametrize("method", ["Maxnorm", "other", None, [1]])
def test_data_prep_refuses_unknown_methods(method):
    with pytest.raises(NameError, match="^Method is not recognized$"):
        dp.data_prep([[3, 4], [0, 0]], norm_method=method)


def test_data_prep_refuses_a_target_below_a_squared_norm():
    # Without the check the row [3, 4] would be lifted by sqrt(20 - 25) = NaN.
    with pytest.raises(ValueError, match=r"target squared norm 20 .* largest squared row norm 25"):
        dp.data_prep([[3, 4], [0, 0]], positive=0, norm_method=20)


@pytest.mark.parametrize("x, want, first", [
    ([[3.0, 4.0]], [[0.6, 0.8]], 5.0),
    ([[0, 0], [3, 4]], [[0.0, 0.0], [0.6, 0.8]], 0.001),
    ([[0.0, 0.0], [3.0, 4.0]], [[0.0, 0.0], [0.6, 0.8]], 0.001),
])
def test_input_normalize(x, want, first):
    got, norm = dp.input_normalize(x)
    np.testing.assert_allclose(got, want, atol=1e-12)
    assert norm == pytest.approx(first) and isinstance(norm, float)


def test_load_data(tmp_path):
    path = tmp_path / "samples.csv"
    path.write_text("a,b,label\n1,2,0  # first\n3,4,1\n")
    np.testing.assert_array_equal(dp.load_data(path), [[1.0, 2.0, 0.0], [3.0, 4.0, 1.0]])
    features, labels = dp.load_data(path, with_lable=True, dtype=int)
    np.testing.assert_array_equal(features, [[1.0, 2.0], [3.0, 4.0]])
    np.testing.assert_array_equal(labels, [0.0, 1.0])
    assert features.dtype == labels.dtype == np.float64


# ---- swap-test kernel ------------------------------------------------------------------------------


def _sdk_kernel(x):
    x = np.asarray(x)
    return np.array([[float(ot.swap_test_result(x[j], x[i])) for i in range(len(x))] for j in range(len(x))])


@pytest.mark.parametrize("d", [1, 2, 3, 4, 5, 8])
def test_batched_kernel_matrix_equals_the_per_entry_sdk_road(d):
    rng = np.random.default_rng(d)
    x = rng.normal(size=(5, d))
    got = ot.get_kernel_matrix(x)
    assert isinstance(got, np.matrix) and got.shape == (5, 5) and got.dtype == np.float64
    np.testing.assert_allclose(got, _sdk_kernel(x), rtol=0, atol=1e-12)
    np.testing.assert_allclose(got, np.abs(_unit_rows(x) @ _unit_rows(x).T), atol=1e-12)


def test_kernel_column_takes_the_first_row_of_the_vector():
    rng = np.random.default_rng(3)
    x, v = rng.normal(size=(4, 3)), rng.normal(size=(2, 3))
    column = ot.kerneltrans(x, v, "q")
    assert column.shape == (4, 1)
    np.testing.assert_allclose(column.getA()[:, 0], [float(ot.swap_test_result(r, v[0])) for r in x], atol=1e-12)
    np.testing.assert_allclose(ot.kerneltrans(x, v, "c"), x @ v.T)
    assert ot.kerneltrans(x[0], x[0], "q").shape == (1, 1)


def test_linear_kernel_is_the_gram_matrix():
    x = np.arange(6.0).reshape(3, 2)
    np.testing.assert_allclose(ot.get_kernel_matrix(x, "c"), x @ x.T)


def test_orthogonal_vectors_give_zero_not_nan_on_both_roads():
    # Rounding pushes 2 p0 - 1 a hair below 0 for most such pairs.
    rng = np.random.default_rng(5)
    for d in (2, 3, 5, 7):
        a, b = rng.normal(size=(2, d))
        b -= a * (a @ b) / (a @ a)
        with warnings.catch_warnings():
            warnings.simplefilter("error", RuntimeWarning)
            assert float(ot.swap_test_result(a, b)) == pytest.approx(0, abs=1e-7)
            np.testing.assert_allclose(ot.get_kernel_matrix([a, b]), np.eye(2), atol=1e-7)


@pytest.mark.parametrize("method", ["Q", None, "x"])
def test_kernel_refuses_unknown_methods(method):
    with pytest.raises(NameError, match="^Method is not recognized$"):
        ot.get_kernel_matrix([[1.0, 0.0]], method)


def test_kernel_refuses_what_amplitude_encoding_refuses():
    with pytest.raises(ValueError):
        ot.get_kernel_matrix([[0.0, 0.0], [1.0, 0.0]])
    with pytest.raises(ValueError):
        ot.kerneltrans([[1.0, 0.0]], [[1.0, 0.0, 1.0]], "q")  # 3 values on 1 qubit


@pytest.mark.parametrize("k", [0, 1, 3])
def test_swap_test_circuit_gate_order(k):
    ops = ot.construct_swap_test_circuit(list(range(k)), list(range(k, 2 * k)), 2 * k)._ops
    assert [(op.name, op.qubits, op.controls) for op in ops] == (
        [("H", (2 * k,), ())] + [("SWAP", (i, k + i), (2 * k,)) for i in range(k)] + [("H", (2 * k,), ())])


# ---- the classifier --------------------------------------------------------------------------------


def _classical_lssvm(x, y, c, tests):
    """The least-squares SVM with the exact swap-test kernel, solved classically: sign of
    b + sum alpha_i <x_i|t> per test vector t."""
    u = _unit_rows(x)
    m = len(x)
    a = np.zeros((m + 1, m + 1))
    a[0, 1:] = a[1:, 0] = 1
    a[1:, 1:] = np.abs(u @ u.T) + np.eye(m) / c
    sol = np.linalg.solve(a, np.concatenate([[0.0], y]))
    return sol[0] + _unit_rows(tests) @ u.T @ sol[1:]


@pytest.mark.parametrize("m", [3, 4])
def test_predict_matches_the_classical_least_squares_svm(m):
    np.random.seed(11)
    x = np.array([[1.0, 0.1], [0.9, 0.3], [0.1, 1.0], [0.2, 0.8]])[:m]
    y = np.array([1.0, 1.0, -1.0, -1.0])[:m]
    model = qs.QSVM(x.tolist(), y.tolist())
    tests = np.array([[1.0, 0.0], [0.05, 1.0], [0.7, 0.2], [0.3, 0.9]])
    decision = _classical_lssvm(x, y, 0.6, tests)
    assert np.all(np.abs(decision) > 1e-3)
    assert [model.predict(t.tolist()) for t in tests] == [int(v) for v in np.sign(decision)]


def test_get_matrix_borders_and_pads_the_system():
    x = [[1.0, 0.0], [0.6, 0.8], [0.0, 1.0], [0.8, 0.6]]
    k = np.abs(_unit_rows(x) @ _unit_rows(x).T)
    for m, side in ((1, 2), (3, 4), (4, 8)):
        labels = [1, -1, 1, -1][:m]
        a, b = qs.QSVM(x[:m], labels, c="0.5").get_matrix()
        want = np.zeros((side, side))
        want[0, 1:m + 1] = want[1:m + 1, 0] = 1
        want[1:m + 1, 1:m + 1] = k[:m, :m] + 2 * np.eye(m)
        np.testing.assert_allclose(a, want, atol=1e-12)
        np.testing.assert_allclose(b.getA()[:, 0], np.concatenate([[0], labels, np.zeros(side - m - 1)]))


@pytest.mark.parametrize("d, n", [(1, 0), (2, 1), (3, 2), (4, 2), (5, 3)])
def test_data_register_width(d, n):
    assert qs.QSVM([list(range(1, d + 1)), [1] * d], [1, -1]).n == n


@pytest.mark.parametrize("data, labels, c, match", [
    ([[1.0, 0.0], [0.0, 1.0]], [1, -1], 0, "must be non-zero"),
    ([[1.0, 0.0], [0.0, 1.0]], [1, -1], "0.0", "must be non-zero"),
    ([[1.0, 0.0], [0.0, 1.0]], [1, -1, 1], 0.6, "3 labels for 2 samples"),
    ([[1.0, 0.0], [0.0, 1.0, 2.0]], [1, -1], 0.6, r"one length, got lengths \[2, 3\]"),
])
def test_qsvm_refuses_bad_input_before_the_kernel(monkeypatch, data, labels, c, match):
    monkeypatch.setattr(ot, "get_kernel_matrix", lambda *a: pytest.fail("the kernel was computed"))
    with pytest.raises(ValueError, match=match):
        qs.QSVM(data, labels, c)


def test_state_preparation_circuits():
    import pybelmora as bm

    machine = bm.init_quantum_machine(bm.QEngineType.CPU)
    q_index, q_psi = machine.qAlloc_many(3), machine.qAlloc_many(1)
    assert len(qs.cir_test(q_index, q_psi, [0.6, 0.8])) == 3 * 3 + 2
    train = qs.cir_train(q_index, q_psi, [[1.0, 0.0]] * 7)
    got = [f"X{op.qubits[0]}" if op.name == "X" else "enc" for op in train._ops]
    # Around sample i's controlled encoding: X on the index qubits whose bit of i + 1 is 0
    # (q_index[0] the lowest bit): sample 0 (001) flips q_index[1] and q_index[2], sample 6 none.
    want = []
    for i in range(7):
        flips = [f"X{q.addr}" for t, q in enumerate(q_index) if not (i + 1) >> t & 1]
        want += flips + ["enc"] + flips
    assert got == want
    assert got[:3] == [f"X{q_index[1].addr}", f"X{q_index[2].addr}", "enc"]
    bm.destroy_quantum_machine(machine)
