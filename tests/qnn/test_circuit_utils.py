"""Circuit utilities: dtype conversion, applying any matrix to a state,
probabilities, observable eigenvalues and covariances, matrix products and
expansions, all against numpy references."""

import numpy as np
import pytest

from pytorvane.dtype import kcomplex64, kcomplex128, kfloat32, kfloat64
from pytorvane.qnn.vqc.common import utils
from pytorvane.tensor import QTensor
from helpers import apply_np, embed

rng = np.random.default_rng(7)
X = np.array([[0, 1], [1, 0]], dtype=complex)
Z = np.diag([1.0 + 0j, -1])
NP_OF = {kcomplex64: np.complex64, kcomplex128: np.complex128}




def random_state(batch, n):
    s = rng.normal(size=(batch, 2**n)) + 1j * rng.normal(size=(batch, 2**n))
    return (s / np.linalg.norm(s, axis=1, keepdims=True)).reshape([batch] + [2] * n)


def marginal_np(state, wires):
    """[B, 2^k] probabilities of ``wires``, the first listed wire the most significant bit."""
    p = np.abs(state) ** 2
    n = state.ndim - 1
    rest = tuple(w + 1 for w in range(n) if w not in wires)
    p = p.sum(axis=rest) if rest else p
    kept = sorted(wires)
    p = np.transpose(p, [0] + [kept.index(w) + 1 for w in wires])
    return p.reshape(p.shape[0], -1)


@pytest.mark.parametrize("dtype, real", [(kcomplex64, kfloat32), (kcomplex128, kfloat64)])
def test_complex_to_float_takes_the_real_part(dtype, real):
    values = rng.normal(size=(2, 3)) + 1j * rng.normal(size=(2, 3))
    out = utils.COMPLEX_2_FLOAT(QTensor(values, dtype=dtype))
    assert out.dtype == real
    np.testing.assert_allclose(out.to_numpy(), values.real, rtol=1e-6)
    plain = QTensor(values.real, dtype=real)
    assert utils.COMPLEX_2_FLOAT(plain) is plain


@pytest.mark.parametrize("dtype", [kcomplex64, kcomplex128])
@pytest.mark.parametrize("wires, n, batched_matrix", [
    ([2, 0], 3, False), ([1], 2, True), (1, 3, False), (None, 2, True), ([0, 3, 1], 4, False),
])
def test_apply_gate_operation_impl_applies_any_matrix(dtype, wires, n, batched_matrix):
    batch = 3
    listed = list(range(n)) if wires is None else ([wires] if isinstance(wires, int) else wires)
    d = 2 ** len(listed)
    shape = (batch, d, d) if batched_matrix else (d, d)
    matrix = rng.normal(size=shape) + 1j * rng.normal(size=shape)  # not unitary
    state = random_state(batch, n)
    state_t = QTensor(state, dtype=dtype)
    out = utils.apply_gate_operation_impl(state_t, QTensor(matrix, dtype=dtype), wires)
    tol = 1e-5 if dtype == kcomplex64 else 1e-12
    np.testing.assert_allclose(out.to_numpy(), apply_np(state, matrix, listed), rtol=tol, atol=tol)
    np.testing.assert_array_equal(state_t.to_numpy(), state.astype(NP_OF[dtype]))


@pytest.mark.parametrize("matrix, wires", [(np.eye(4), [0]), (np.eye(2), [5])])
def test_apply_gate_operation_impl_refuses_mismatched_wires(matrix, wires):
    state = QTensor(random_state(1, 2), dtype=kcomplex64)
    with pytest.raises(ValueError):
        utils.apply_gate_operation_impl(state, QTensor(matrix, dtype=kcomplex64), wires)


def test_pre_apply_checks():
    state = QTensor(random_state(1, 1), dtype=kcomplex64)
    utils._check_data_dtype_before_apply_qgateop(QTensor(X, dtype=kcomplex64), state)
    utils._check_data_device_before_apply_qgateop(QTensor(X, dtype=kcomplex64), state)
    with pytest.raises(ValueError):
        utils._check_data_dtype_before_apply_qgateop(QTensor(X, dtype=kcomplex128), state)
    assert utils.check_same_dtype(state, QTensor(X, dtype=kcomplex64))
    assert not utils.check_same_dtype(state, QTensor(X, dtype=kcomplex128))
    assert utils.check_same_device(state, QTensor(X, dtype=kcomplex128))


@pytest.mark.parametrize("wires", [[0], [2, 0], 1, [1, 2, 0], range(3)])
@pytest.mark.parametrize("batched", [True, False])
def test_probs_of_chosen_wires(wires, batched):
    state = random_state(2, 3)
    listed = [wires] if isinstance(wires, int) else list(wires)
    expected = marginal_np(state, listed)
    given = state if batched else state[0]
    out = utils.probs(QTensor(given, dtype=kcomplex128), 3, wires)
    np.testing.assert_allclose(out.to_numpy(), expected if batched else expected[0], rtol=1e-12)


@pytest.mark.parametrize("shape, expected", [((2, 2), None), ((4,), None), ((1, 2, 2), 1), ((5, 4), 5)])
def test_batch_size_is_none_without_a_batch_axis(shape, expected):
    assert utils._get_batch_size(QTensor(np.zeros(shape), dtype=kcomplex64), (2, 2), 4) == expected


class FakeObservable:
    """Just what the eigenvalue utilities read of an observable."""

    def __init__(self, eigvals, wires, name="fake"):
        self.eigvals = QTensor(np.asarray(eigvals, dtype=np.float64), dtype=kfloat64)
        self.wires = wires
        self.name = name


def test_obs_eigvals_are_the_kronecker_product_in_list_order():
    a, b = FakeObservable([1, -1], [1]), FakeObservable([2, 3, 5, 7], [0, 2])
    out = utils.get_obs_eigvals([a, b], [1, 0, 2])
    np.testing.assert_array_equal(out.to_numpy(), np.kron([1, -1], [2, 3, 5, 7]))
    np.testing.assert_array_equal(utils.get_obs_eigvals(a, [1]).to_numpy(), [1, -1])


@pytest.mark.parametrize("diag_approx", [False, True])
def test_cov_matrix_against_numpy(diag_approx):
    n = 3
    p = np.abs(random_state(1, n).reshape(-1)) ** 2
    obs = [FakeObservable([1, -1], [0]), FakeObservable([1, -1, -1, 1], [2, 1]), FakeObservable([0.5, 2.0], [1])]
    full = [np.diag(embed(np.diag(ob.eigvals.to_numpy()), ob.wires, n)).real for ob in obs]
    mean = [f @ p for f in full]
    expected = np.array([[(f * g) @ p - mf * mg for g, mg in zip(full, mean)] for f, mf in zip(full, mean)])
    if diag_approx:
        expected = np.diag(np.diag(expected))
    out = utils.cov_matrix(QTensor(p, dtype=kfloat64), obs, wires=list(range(n)), diag_approx=diag_approx)
    assert out.dtype == kfloat64 and out.shape == [3, 3]
    np.testing.assert_allclose(out.to_numpy(), expected, atol=1e-12)


class MatrixOp:
    def __init__(self, matrix):
        self.matrix, self.calls = matrix, 0

    def compute_matrix(self):
        self.calls += 1
        return QTensor(self.matrix, dtype=kcomplex128)


@pytest.mark.parametrize("shape", [(4, 4), (3, 4, 4)])
def test_prod_mat_multiplies_in_list_order(shape):
    mats = [rng.normal(size=shape) + 1j * rng.normal(size=shape) for _ in range(3)]
    ops = [MatrixOp(m) for m in mats]
    np.testing.assert_allclose(utils.get_prod_mat(ops).to_numpy(), mats[0] @ mats[1] @ mats[2], rtol=1e-12)
    assert [op.calls for op in ops] == [1, 1, 1]


@pytest.mark.parametrize("wires, wire_order", [([0, 1], [1, 0]), ([2, 0, 1], [0, 1, 2]), ([3, 1], [3, 1])])
def test_permute_dense_matrix_keeps_the_operator(wires, wire_order):
    k = len(wires)
    m = rng.normal(size=(2**k, 2**k)) + 1j * rng.normal(size=(2**k, 2**k))
    out = utils._permute_dense_matrix(QTensor(m, dtype=kcomplex128), wires, wire_order).to_numpy()
    # Both describe the same operator on the same wires: equal once embedded by wire number.
    labels = {w: i for i, w in enumerate(sorted(wires))}
    np.testing.assert_allclose(embed(out, [labels[w] for w in wire_order], k),
                               embed(m, [labels[w] for w in wires], k), atol=1e-12)


@pytest.mark.parametrize("wires, wire_order", [([1], [0, 1, 2]), ([2, 0], [0, 1, 2]), ([0, 1], [1, 0])])
def test_expand_matrix_against_numpy(wires, wire_order):
    k = len(wires)
    m = rng.normal(size=(2**k, 2**k)) + 1j * rng.normal(size=(2**k, 2**k))
    out = utils.expand_matrix(QTensor(m, dtype=kcomplex128), wires, wire_order).to_numpy()
    position = {w: i for i, w in enumerate(wire_order)}
    np.testing.assert_allclose(out, embed(m, [position[w] for w in wires], len(wire_order)), atol=1e-12)
