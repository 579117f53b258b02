"""A machine flavour written outside the package runs circuits and measurements
through the flavour interface of AbstractQEngine alone."""

import numpy as np
import pytest

import pytorvane.qnn.vqc as vqc
from pytorvane import _core
from pytorvane.dtype import kcomplex128

MachineState = _core.torvane.MachineState


class CountingQEngine(vqc.QEngine):
    """A state-vector machine that also counts the gates it is asked to apply
    and the measurements it is asked to serve."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.__dict__.update(applied=[], measured=[])

    def _apply_gate(self, gate, params, reason=None):
        self.applied.append(gate.name)
        return super()._apply_gate(gate, params, reason)

    def _check_measurement(self, measurement):
        self.measured.append(type(measurement).__name__)


class RefusingQEngine(vqc.QEngine):
    """A machine that serves no measurement."""

    def _check_measurement(self, measurement):
        raise ValueError(f"{type(measurement).__name__}: not here")


def _circuit():
    return [vqc.Hadamard(wires=0), vqc.CNOT(wires=[0, 1]), vqc.RX(init_params=0.3, wires=1, dtype=kcomplex128),
            vqc.CRZ(init_params=0.7, wires=[1, 2], dtype=kcomplex128)]


def _oracle_state():
    h = np.array([[1, 1], [1, -1]]) / np.sqrt(2)
    rx = np.array([[np.cos(0.15), -1j * np.sin(0.15)], [-1j * np.sin(0.15), np.cos(0.15)]])
    eye = np.eye(2)
    cnot = np.eye(8)[[0, 1, 2, 3, 6, 7, 4, 5]]  # wire 0 the most significant bit
    state = np.zeros(8, complex)
    state[0] = 1
    state = np.kron(np.kron(h, eye), eye) @ state
    state = cnot @ state
    state = np.kron(np.kron(eye, rx), eye) @ state
    # CRZ on wires [1, 2]: RZ(0.7) on wire 2 where wire 1 is set.
    rz = np.diag([np.exp(-0.35j), np.exp(0.35j)])
    controlled = np.block([[np.eye(2), np.zeros((2, 2))], [np.zeros((2, 2)), rz]])
    return np.kron(eye, controlled) @ state


@pytest.mark.parametrize("recording", [False, True])
def test_a_flavour_of_its_own_applies_and_measures_through_the_interface(recording):
    qm = CountingQEngine(3, dtype=kcomplex128)
    qm.reset_states(1)
    qm.set_save_op_history_flag(recording)
    gates = _circuit()
    for gate in gates:
        gate(q_machine=qm)
    # Every gate was asked of the machine, none taken past it by the core.
    assert qm.applied == [gate.name for gate in gates]
    expected = _oracle_state()
    np.testing.assert_allclose(qm.states.to_numpy().reshape(-1), expected, atol=1e-12)
    z = vqc.MeasureAll(obs={"Z0 Z2": 1.0})(q_machine=qm)
    signs = np.array([1 - 2 * ((i >> 2) & 1) for i in range(8)]) * np.array([1 - 2 * (i & 1) for i in range(8)])
    np.testing.assert_allclose(z.to_numpy().reshape(-1), [np.sum(signs * np.abs(expected) ** 2)], atol=1e-12)
    assert qm.measured == ["MeasureAll"]
    if recording:
        assert [r["name"] for r in qm.op_history if r["kind"] == "op"] == [gate.name for gate in gates]
        assert qm.total_params == 2


def test_a_flavour_of_its_own_is_not_one_the_core_stands_in_for():
    assert CountingQEngine._flavour_kind == MachineState.OWN
    assert vqc.QEngine._flavour_kind == MachineState.NATIVE
    qm = CountingQEngine(2)
    assert qm.__dict__["_machine_state"].kind == MachineState.OWN
    assert _core.torvane.run_gate_call(vqc.Hadamard(wires=0), None, qm).reason == "own flavour"


def test_a_refused_measurement_leaves_the_machine_as_it_was():
    qm = RefusingQEngine(2, dtype=kcomplex128)
    qm.set_save_op_history_flag(True)
    vqc.Hadamard(wires=0)(q_machine=qm)
    before, records = qm.states.to_numpy().copy(), len(qm.op_history)
    with pytest.raises(ValueError, match="MeasureAll: not here"):
        vqc.MeasureAll(obs={"Z0": 1.0})(q_machine=qm)
    np.testing.assert_array_equal(qm.states.to_numpy(), before)
    assert len(qm.op_history) == records


class SwitchLoggingQEngine(vqc.QEngine):
    """A machine whose just-defined setter is its own (it logs the values it is given)."""

    def set_just_defined(self, flag):
        self.__dict__.setdefault("switched", []).append(flag)
        super().set_just_defined(flag)


@pytest.mark.parametrize("cls, switched", [(vqc.QEngine, None), (SwitchLoggingQEngine, [True, False])])
def test_an_adjoint_run_switches_through_the_flavours_accessors_and_puts_them_back(cls, switched):
    from pytorvane.qnn.vqc.sv.common.adjoint_diff import AdjointRunningScope

    qm = cls(2)
    qm.set_save_op_history_flag(True)
    with pytest.raises(RuntimeError, match="inside"):
        with AdjointRunningScope(qm):
            assert (qm.get_just_defined(), qm.get_save_op_history_flag(), qm.get_in_qadjoint()) == (True, True, True)
            raise RuntimeError("inside")
    assert (qm.get_just_defined(), qm.get_save_op_history_flag(), qm.get_in_qadjoint()) == (False, True, False)
    assert qm.__dict__.get("switched") == switched
