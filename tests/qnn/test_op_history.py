"""Recording gates into the op history, the recording modes and scopes, and
rebuilding gate objects from records."""

import numpy as np
import pytest

import pytorvane.qnn.vqc as vqc
from pytorvane.backends import global_backend
from pytorvane.device import DEV_CPU
from pytorvane.dtype import kcomplex64, kcomplex128
from pytorvane.qnn.vqc.common.utils import construct_modules_from_ops, op_history_to_list
from pytorvane.tensor import QTensor

TABLE = global_backend.op_class_dict()
RECORD_KEYS = ["kind", "name", "wires", "params", "params_with_autograd", "use_dagger", "hyper_parameters",
               "dtype", "param_index", "trainable"]


def machine(n=2, batch=1, saving=True, defined=False):
    qm = vqc.QEngine(n)
    qm.reset_states(batch)
    qm.set_save_op_history_flag(saving)
    qm.set_just_defined(defined)
    return qm


def circuit(qm):
    """RX on a plain tensor, a trained RY, a CNOT and a daggered multi-controlled X."""
    angle = QTensor(np.array([[0.4]], dtype=np.float32))
    vqc.RX(wires=0)(params=angle, q_machine=qm)
    ry = vqc.RY(has_params=True, trainable=True, init_params=0.7, wires=1)
    ry(q_machine=qm)
    vqc.CNOT(wires=(0, 1))(q_machine=qm)
    vqc.MultiControlledX(wires=[1, 0], control_values=[0], use_dagger=True)(q_machine=qm)
    return angle, ry


def test_records_of_a_run():
    qm = machine(batch=3)
    angle, ry = circuit(qm)
    rx_rec, ry_rec, cnot_rec, mcx_rec = qm.op_history
    assert all(list(r) == RECORD_KEYS for r in qm.op_history)
    assert [r["kind"] for r in qm.op_history] == ["op"] * 4
    assert [r["name"] for r in qm.op_history] == ["rx", "ry", "cnot", "multicontrolledx"]
    assert [r["wires"] for r in qm.op_history] == [[0], [1], [0, 1], [1, 0]]
    assert rx_rec["params_with_autograd"] is angle and ry_rec["params_with_autograd"] is ry.params
    saved = ry_rec["params"]
    assert saved.requires_grad is False and saved.device == DEV_CPU
    np.testing.assert_allclose(saved.to_numpy(), [[0.7]], rtol=1e-6)
    assert cnot_rec["params"] is None and cnot_rec["params_with_autograd"] is None
    assert mcx_rec["use_dagger"] is True and mcx_rec["hyper_parameters"] == {"control_values": [0]}
    assert all(r["dtype"] == kcomplex64 for r in qm.op_history)
    assert [(r["param_index"], r["trainable"]) for r in qm.op_history] == [([0], False), ([1], True), ([], False),
                                                                           ([], False)]
    assert (qm.total_params, qm.total_train_params, qm.train_params_indices) == (2, 1, [1])
    assert len(qm.params_dict) == 2


def test_a_machine_that_does_not_record_keeps_no_history():
    qm = machine(saving=False)
    circuit(qm)
    assert qm.op_history == [] and qm.params_dict == {} and qm.total_params == 0


def test_just_defined_mode_records_without_applying():
    qm = machine(saving=False, defined=True)
    before = qm.states
    circuit(qm)
    assert qm.states is before and len(qm.op_history) == 4
    with vqc.not_just_define_op():
        vqc.PauliX(wires=0)(q_machine=qm)
    assert qm.states is not before and len(qm.op_history) == 5
    np.testing.assert_allclose(np.abs(qm.states.to_numpy().ravel()), [0, 0, 1, 0])


def test_suppression_scope_and_measurement_time_gates_are_not_recorded():
    qm = machine()
    with vqc.not_save_op_history():
        circuit(qm)
        vqc.save_op_history(qm.op_history, "rx", [0], None, False, qm, None)
    qm.set_if_op_within_measure_proc(True)
    before = qm.states
    vqc.Hadamard(wires=0)(q_machine=qm)
    assert qm.states is not before
    assert qm.op_history == [] and qm.params_dict == {} and qm.train_params_indices == []


def test_save_op_history_marks_observable_records():
    qm = machine()
    qm.set_if_op_within_measure_proc(True)
    vqc.save_op_history(qm.op_history, "pauliz", 1, None, False, qm, None)
    (record,) = qm.op_history
    assert record["kind"] == "obs" and record["wires"] == [1] and record["param_index"] == []


def test_rebuilt_gates_carry_the_records():
    qm = machine(batch=2)
    circuit(qm)
    first = op_history_to_list(qm.op_history, TABLE)
    again, m_proc = construct_modules_from_ops(qm.op_history, TABLE)
    assert m_proc is None and [type(m) for m in first] == [type(m) for m in again]
    assert all(a is not b for a, b in zip(first, again))
    rx, ry, cnot, mcx = first
    assert [type(m) for m in first] == [vqc.RX, vqc.RY, vqc.CNOT, vqc.MultiControlledX]
    np.testing.assert_allclose(ry.params.to_numpy(), [[0.7]], atol=1e-7)
    assert ry.trainable is False and ry.backend == DEV_CPU and ry.dtype == kcomplex64
    assert cnot.wires == [0, 1] and cnot.params is None
    assert mcx.use_dagger is True and mcx.hyper_parameters == {"control_values": [0]}


def test_observable_records_are_rebuilt_only_on_request():
    qm = machine()
    vqc.RX(init_params=0.1, wires=0)(q_machine=qm)
    qm.set_if_op_within_measure_proc(True)
    vqc.save_op_history(qm.op_history, "Z", [1], None, False, qm, None)
    assert [type(m) for m in op_history_to_list(qm.op_history, TABLE)] == [vqc.RX]
    assert [type(m) for m in op_history_to_list(qm.op_history, TABLE, False)] == [vqc.RX, vqc.PauliZ]


def test_a_record_without_a_table_entry_is_refused():
    record = {"kind": "op", "name": "nosuchgate", "wires": [0, 1], "params": None, "use_dagger": False,
              "hyper_parameters": None, "dtype": kcomplex64}
    with pytest.raises(ValueError, match="'nosuchgate'"):
        op_history_to_list([record], TABLE)


class Pair(vqc.Operation):
    """A test gate that decomposes into RX then RY."""

    name = "pair"
    num_params = 0

    def _get_decomp_ops(self):
        return [vqc.RX(init_params=0.3, wires=self.wires), vqc.RY(init_params=0.5, wires=self.wires)]

    @classmethod
    def _fixed_matrix(cls, float_dtype, n_wires):
        raise AssertionError("a decomposed gate is not applied itself")


@pytest.mark.parametrize("dagger, names", [(False, ["rx", "ry"]), (True, ["ry", "rx"])])
def test_decomposition_replaces_the_gate_by_its_parts(dagger, names):
    qm = machine(n=1)
    qm.set_enable_decompose(True)
    Pair(wires=0, use_dagger=dagger)(q_machine=qm)
    assert [r["name"] for r in qm.op_history] == names
    expected = vqc.QEngine(1)
    for name in names:
        TABLE[name](init_params=0.3 if name == "rx" else 0.5, wires=0)(q_machine=expected)
    np.testing.assert_allclose(qm.states.to_numpy(), expected.states.to_numpy(), atol=1e-6)


def test_state_precision_follows_the_machine():
    qm = vqc.QEngine(1, dtype=kcomplex128)
    vqc.RX(init_params=0.3, wires=0)(q_machine=qm)
    assert qm.states.dtype == kcomplex128
    np.testing.assert_allclose(qm.states.to_numpy().ravel(), [np.cos(0.15), -1j * np.sin(0.15)], atol=1e-7)
