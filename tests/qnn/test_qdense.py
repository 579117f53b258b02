"""The quantum dense layer ``QDense`` against an exact numpy simulation of its
circuit: Z expectations, the finite-difference input gradient, the CNOT ring
and the refusals."""

import numpy as np
import pytest

pytest.importorskip("pybelmora3")

from pytorvane import _core
from pytorvane.dtype import kbfloat16
from pytorvane.qnn.qdense import QDense, qdense
from pytorvane.tensor import QTensor

from tests.helpers import backward, grad_of, qt, rand, val
from ._sdk2_ref import exact_expectation

DELTA = 1e-4


def ops_of(row, n_in, n_out):
    """The layer's circuit as (gate, target, angle, controls)."""
    ops = [("X", q, None, ()) for q in range(n_in)] + [("H", q, None, ()) for q in range(n_in)]
    for j, a in enumerate(row):
        ops += [("RY", j, float(a), ()), ("CNOT", (j + n_out) % n_in, None, (j,))]
    return ops


def expectations(row, n_in, n_out):
    ops = ops_of(row, n_in, n_out)
    return np.array([exact_expectation(ops, max(n_in, n_out), {f"Z{k}": 1}) for k in range(n_out)])


def reference_grad(x, g, n_out):
    """grad[j, i] = sum_k g[j, k] (E_k(x_j + DELTA e_i) - E_k(x_j)) / DELTA, the
    shift made in the input's element type."""
    grad = np.zeros(x.shape)
    for j, row in enumerate(x):
        base = expectations(row, x.shape[1], n_out)
        for i in range(x.shape[1]):
            shifted = row.copy()
            shifted[i] += DELTA
            grad[j, i] = g[j] @ ((expectations(shifted, x.shape[1], n_out) - base) / DELTA)
    return grad


def test_attributes():
    import pybelmora3.core as bm

    layer = QDense(6, 2)
    assert (layer.input_channel, layer.quantum_number, layer.out_dim) == (6, 6, 2)
    assert layer.qlist == range(6) and layer.history_expectation == []
    assert isinstance(layer.machine, bm.CPUQVM)
    assert list(layer.parameters()) == []
    assert isinstance(QDense(2, 1, "CPU").machine, bm.CPUQVM)


@pytest.mark.parametrize("machine, error, text", [
    ("gpu", ValueError, "machine only tested on cpu simulation"),
    ("Cpu", ValueError, "machine only tested on cpu simulation"),
    (None, TypeError, "Argument 'machine' has incorrect type (expected str, got NoneType)"),
    (1, TypeError, "Argument 'machine' has incorrect type (expected str, got int)"),
])
def test_machine_refusals(machine, error, text):
    with pytest.raises(error) as info:
        QDense(6, 2, machine)
    assert str(info.value) == text


@pytest.mark.parametrize("n_in, n_out, batch", [(6, 2, 4), (4, 1, 3), (3, 2, 1), (3, 5, 2)])
def test_outputs_match_exact_expectations(n_in, n_out, batch):
    x = rand((batch, n_in), seed=n_in + n_out)
    y = QDense(n_in, n_out)(qt(x))
    assert y.shape == [batch, n_out] and y.dtype == qt(x).dtype
    expected = np.array([expectations(r, n_in, n_out) for r in x])
    np.testing.assert_allclose(y.to_numpy(), expected, atol=1e-10)
    assert np.all(np.abs(expected) <= 1 + 1e-12)


@pytest.mark.parametrize("n_in, n_out, ring", [
    (4, 1, [(0, 1), (1, 2), (2, 3), (3, 0)]),
    (6, 2, [(0, 2), (1, 3), (2, 4), (3, 5), (4, 0), (5, 1)]),
    (3, 5, [(0, 2), (1, 0), (2, 1)]),
])
def test_cnot_ring(monkeypatch, n_in, n_out, ring):
    import pybelmora3.core as bm

    pairs = []
    cnot = bm.CNOT
    monkeypatch.setattr(bm, "CNOT", lambda c, t: pairs.append((c, t)) or cnot(c, t))
    qdense.qdense_circuit(rand(n_in, seed=0), n_in, range(n_in), bm.CPUQVM(), n_out)
    assert pairs == ring


@pytest.mark.parametrize("n_in, n_out, batch", [(6, 2, 3), (4, 1, 1), (3, 5, 2)])
def test_input_gradient_is_the_forward_difference_per_feature(n_in, n_out, batch):
    x = rand((batch, n_in), seed=1)
    g = rand((batch, n_out), seed=2)
    xt = qt(x, requires_grad=True)
    backward(QDense(n_in, n_out)(xt), g)
    expected = reference_grad(x, g, n_out)
    np.testing.assert_allclose(grad_of(xt), expected, rtol=1e-8, atol=1e-8)
    # ... which approximates the true derivative (central differences of the exact expectations).
    exact = np.array([[g[j] @ (expectations(x[j] + e, n_in, n_out) - expectations(x[j] - e, n_in, n_out)) / 2e-6
                       for e in np.eye(n_in) * 1e-6] for j in range(batch)])
    np.testing.assert_allclose(expected, exact, atol=1e-3)


def test_backward_evaluates_each_shifted_row_alone(monkeypatch):
    layer = QDense(3, 2)
    xt = qt(rand((4, 3), seed=3), requires_grad=True)
    y = layer(xt)
    calls = []
    expval = qdense.expval
    monkeypatch.setattr(qdense, "expval", lambda *args: calls.append(1) or expval(*args))
    backward(y, np.ones((4, 2)))
    # one unshifted pass over the batch, then one program per (row, feature)
    assert len(calls) == (4 + 4 * 3) * 2


def test_single_precision_and_bfloat16():
    x = rand((2, 4), dtype="float32", seed=4)
    g = rand((2, 2), seed=5)
    for dtype in (None, kbfloat16):
        xt = QTensor(x, dtype=dtype, requires_grad=True)
        y = QDense(4, 2)(xt)
        backward(y, g)
        assert y.dtype == xt.dtype and str(xt.grad.dtype) == str(xt.dtype)
        host = x if dtype is None else val(xt)  # the bfloat16 values, read as float32
        rtol = 1e-5 if dtype is None else 2e-2
        np.testing.assert_allclose(val(y), [expectations(r, 4, 2) for r in host], rtol=rtol, atol=rtol)
        np.testing.assert_allclose(val(xt.grad), reference_grad(host, g, 2), rtol=rtol, atol=rtol)


@pytest.mark.parametrize("shape, text", [
    ((2, 5), "Input feature dim and input channels not same."),
    ((6,), "not enough values to unpack (expected 2, got 1)"),
    ((1, 2, 6), "too many values to unpack (expected 2)"),
])
def test_input_shape_refusals(shape, text):
    with pytest.raises(ValueError) as info:
        QDense(6, 2)(qt(np.zeros(shape)))
    assert str(info.value) == text


def test_missing_input():
    with pytest.raises(OSError, match="^plese check the input data$"):
        qdense._q_linear(None, 2, range(2), None, 1)


@pytest.mark.parametrize("n_in, n_out", [(2, 2), (3, 6), (1, 1)])
def test_cnot_onto_its_own_control_is_refused_by_the_sdk(n_in, n_out):
    layer = QDense(n_in, n_out)
    before = {k: v for k, v in vars(layer).items()}
    x = rand((2, n_in), seed=6)
    xt = qt(x, requires_grad=True)
    with pytest.raises(ValueError, match="CNOT"):
        layer(xt)
    assert vars(layer) == before and layer.history_expectation == []
    assert grad_of(xt) is None
    np.testing.assert_array_equal(xt.to_numpy(), x)


def test_core_tensor_and_array_rows_agree():
    x = rand((2, 3), seed=7)
    import pybelmora3.core as bm

    machine = bm.CPUQVM()
    from_core = qdense._q_linear(_core.Tensor(x), 3, range(3), machine, 2)
    from_array = qdense._q_linear(x, 3, range(3), machine, 2)
    assert from_core.dtype == np.float64 and from_core.shape == (2, 2)
    np.testing.assert_array_equal(from_core, from_array)
    assert qdense._convert_tensor_to_numpy(x) is x
