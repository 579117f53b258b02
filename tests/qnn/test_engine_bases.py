"""Operator bases: parameter resets, parameter kinds, the matrix derivative
of one-parameter gates, the adjoint marker and device moves."""

import math

import numpy as np
import pytest

import pytorvane.qnn.vqc as vqc
from pytorvane.device import DEV_CPU
from pytorvane.dtype import kcomplex128
from pytorvane.nn.parameter import Parameter
from pytorvane.qnn.vqc.common.qgateop import operation_derivative
from pytorvane.tensor import QTensor

KIND_MESSAGE = "Init quantum gate's params with float, int, QTensor, torch.Tensor or np.ndarray."


@pytest.mark.parametrize(
    "value, expected",
    [
        (0.5, [[0.5]]),
        (True, [[1.0]]),
        (3, [[3.0]]),
        (np.float64(0.25), [[0.25]]),
        ([0.1], [[0.1]]),
        (np.array([[0.2], [0.3]]), [[0.2], [0.3]]),
        # built at call time: a tensor kept alive by the collected test ids outlives the core at exit
        (lambda: QTensor(np.array([0.7], dtype=np.float32)), [[0.7]]),
    ],
)
@pytest.mark.parametrize("trainable", [False, True])
def test_reset_params_accepted_kinds(value, expected, trainable):
    value = value() if callable(value) else value
    gate = vqc.RX(has_params=True, trainable=trainable, wires=0)
    gate.reset_params(value)
    np.testing.assert_allclose(gate.params.to_numpy(), expected, rtol=1e-6)
    assert isinstance(gate.params, Parameter) is trainable
    if trainable:
        assert dict(gate.named_parameters())["params"] is gate.params
    gate._check_param_type()
    assert gate.params_type == ("P" if trainable else "X")


def test_reset_params_keeps_a_tensor_and_ignores_none():
    gate = vqc.RY(has_params=True, wires=0)
    first = gate.params
    gate.reset_params()
    gate.reset_params(None)
    assert gate.params is first
    angle = QTensor(np.array([[0.4]], dtype=np.float32), requires_grad=True)
    gate.reset_params(angle)
    assert gate.params is angle


@pytest.mark.parametrize("value", ["0.5", (0.1,), {"a": 1}, np.float32(0.5), np.int64(1), object()])
def test_reset_params_refuses_other_kinds(value):
    gate = vqc.RX(has_params=True, wires=0)
    before = gate.params
    with pytest.raises(ValueError, match=re_escape(KIND_MESSAGE)):
        gate.reset_params(value)
    assert gate.params is before


def re_escape(text):
    import re

    return "^" + re.escape(text) + "$"


ONE_PARAMETER_GATES = [
    (vqc.RX, 1), (vqc.RY, 1), (vqc.RZ, 1), (vqc.PhaseShift, 1), (vqc.U1, 1), (vqc.CRX, 2), (vqc.CRY, 2),
    (vqc.CRZ, 2), (vqc.CR, 2), (vqc.RXX, 2), (vqc.RYY, 2), (vqc.RZZ, 2), (vqc.RZX, 2), (vqc.IsingXX, 2),
    (vqc.IsingXY, 2), (vqc.IsingYY, 2), (vqc.IsingZZ, 2), (vqc.SingleExcitation, 2),
    (vqc.DoubleExcitation, 4), (vqc.MultiRZ, 3), (vqc.ControlledPhaseShift, 3),
]


@pytest.mark.parametrize("cls, width", ONE_PARAMETER_GATES, ids=lambda v: getattr(v, "__name__", str(v)))
@pytest.mark.parametrize("dagger", [False, True])
def test_operation_derivative_matches_finite_differences(cls, width, dagger):
    theta, h = np.array([[0.37], [-1.2]]), 1e-6
    gate = cls(init_params=theta, wires=list(range(width)), dtype=kcomplex128, use_dagger=dagger)
    before = gate.matrix.to_numpy()
    derivative = operation_derivative(gate)

    def matrix_at(values):
        return cls(init_params=values, wires=gate.wires, dtype=kcomplex128, use_dagger=dagger).matrix.to_numpy()

    expected = (matrix_at(theta + h) - matrix_at(theta - h)) / (2 * h)
    np.testing.assert_allclose(derivative.to_numpy(), expected, atol=1e-8)
    assert derivative.requires_grad is False and derivative.is_cuda is False
    np.testing.assert_array_equal(gate.matrix.to_numpy(), before)


@pytest.mark.parametrize("make_gate", [
    lambda: vqc.Rot(has_params=True, wires=0), lambda: vqc.RX(wires=0), lambda: vqc.CNOT(wires=[0, 1]),
], ids=["Rot", "RX", "CNOT"])
def test_operation_derivative_needs_one_held_parameter(make_gate):
    with pytest.raises(ValueError, match="one parameter"):
        operation_derivative(make_gate())


@pytest.mark.parametrize("trainable", [False, True])
def test_gate_to_moves_its_tensors_and_returns_itself(trainable):
    gate = vqc.CRZ(init_params=math.pi, trainable=trainable, wires=[0, 1])
    assert gate.to(DEV_CPU) is gate and gate.backend == DEV_CPU and gate.params.device == DEV_CPU
    qm = vqc.QEngine(2)
    assert qm.to(DEV_CPU) is qm and qm.backend == DEV_CPU and qm.states.device == DEV_CPU
