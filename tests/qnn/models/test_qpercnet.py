"""The quantum MLP's circuit and model against the numpy reference."""

import numpy as np
import pytest

from pytorvane.qnn.qpercnet.qpercnet import QPercNetModel, build_qpercnet_vqc, vqc_rot_cir
from pytorvane.qnn.vqc import MeasureAll, QEngine
from pytorvane.tensor import QTensor
from tests.qnn.models._sv_ref import StateRef, linear, numeric_grad, set_values, value

RNG = np.random.default_rng(9)


def block_ref(x, w, n):
    ref = StateRef(n, x.shape[0])
    for layer in range(2):
        for i in range(n):
            ref.rx(i, x[:, i])
        base = 4 * n * layer
        for i in range(n):
            ref.rot3(i, *w[base + 3 * i:base + 3 * i + 3])
        for i in range(n):
            ref.crx(i, (i + 1) % n, w[base + 3 * n + i])
    return ref.z()


@pytest.mark.parametrize("n", [2, 3])
def test_block_matches_reference_and_ignores_further_columns(n):
    block = build_qpercnet_vqc(n)
    assert block.w.shape == [8 * n]
    x = RNG.uniform(-np.pi, np.pi, (4, n + 2))
    got = value(block(QTensor(x.astype(np.float32))))
    np.testing.assert_allclose(got, block_ref(x, value(block.w), n), atol=2e-5)
    assert np.all(np.abs(got) <= 1)


def test_zero_weights_upload_twice():
    block = build_qpercnet_vqc(3)
    set_values(block.w, np.zeros(24))
    x = RNG.uniform(-1, 1, (5, 3))
    np.testing.assert_allclose(value(block(QTensor(x.astype(np.float32)))), np.cos(2 * x), atol=1e-6)


def test_rotations_follow_positions_not_wire_numbers():
    w = RNG.uniform(-np.pi, np.pi, 6)
    qm = QEngine(3)
    qm.reset_states(1)
    vqc_rot_cir(qm, QTensor(w.astype(np.float32)), [2, 0])
    ref = StateRef(3, 1)
    ref.rot3(2, *w[0:3])
    ref.rot3(0, *w[3:6])
    z = value(MeasureAll(obs=[{f"Z{i}": 1.0} for i in range(3)])(qm))
    np.testing.assert_allclose(z, ref.z(), atol=2e-6)


def test_block_gradients_against_finite_differences():
    block = build_qpercnet_vqc(2)
    x = RNG.uniform(-1, 1, (3, 2))
    coef = RNG.normal(size=(3, 2))
    (block(QTensor(x.astype(np.float32))) * QTensor(coef.astype(np.float32))).sum().backward()
    w = value(block.w)
    np.testing.assert_allclose(value(block.w.grad), numeric_grad(lambda w_: (block_ref(x, w_, 2) * coef).sum(), w),
                               atol=1e-4)


def test_model_against_reference():
    model = QPercNetModel(3, 5, 3, (2, 2), (2, 2))
    x = RNG.uniform(-1, 1, (2, 2, 6, 6))
    pooled = x.reshape(2, 2, 3, 2, 3, 2).mean(axis=(3, 5)).reshape(2, -1)
    want = linear(model.linear, block_ref(pooled, value(model.quantum_circuit.w), 3))
    np.testing.assert_allclose(value(model(QTensor(x.astype(np.float32)))), want, atol=2e-5)
    assert QPercNetModel(4, 10, 4, (2, 2), (2, 2))(QTensor(np.zeros((8, 16, 32, 32), np.float32))).shape == [8, 10]


def test_arguments():
    model = QPercNetModel(4.9, 10, 4, (2, 2), (2, 2), use_bias=None)
    assert model.linear.input_channels == 4 and model.linear.bias is None
    assert QPercNetModel(4, 10, 4, (2, 2), (2, 2)).linear.bias is not None
    for bad, kind in [("4", "str"), (None, "NoneType")]:
        with pytest.raises(TypeError) as info:
            QPercNetModel(bad, 10, 4, (2, 2), (2, 2))
        assert str(info.value) == f"Argument 'input_channels' has incorrect type (expected int, got {kind})"
    for make in [lambda: QPercNetModel(1, 10, 1, (2, 2), (2, 2)), lambda: build_qpercnet_vqc(1)]:
        with pytest.raises(ValueError, match="at least 2 qubits"):
            make()
