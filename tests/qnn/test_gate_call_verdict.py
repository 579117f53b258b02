"""The core's gate call decides a call once: it runs it (compiling the
gate's route first where one is wanted) or hands it to the machine's Python
side with the reason, having changed nothing there."""

import numpy as np
import pytest

import pytorvane.qnn.vqc as vqc
from pytorvane import _core
from pytorvane.dtype import kcomplex128
from pytorvane.tensor import QTensor
from tests.helpers import apply_np
from tests.qnn.test_gates import reference
from tests.qnn.test_machine_flavour import CountingQEngine

run_gate_call = _core.torvane.run_gate_call


def _machine(**kwargs):
    qm = vqc.QEngine(2, dtype=kcomplex128, **kwargs)
    qm.reset_states(1)
    return qm


def _decomposing(qm):
    qm.set_enable_decompose(True)
    return vqc.U3(has_params=True, wires=[0])


def _writing_text(qm):
    qm.save_ir = True
    return vqc.RX(has_params=True, wires=[0])


def _adjoint_recording(qm):
    qm.set_enable_decompose(False)
    qm.set_save_op_history_flag(True)
    return vqc.U3(has_params=True, wires=[1])


# case -> (machine keywords, prepare(qm) -> gate, reason)
HANDED_ON = {
    "a decomposition": ({}, _decomposing, "decomposition"),
    "VeltorIR text": ({}, _writing_text, "assembly text"),
    "several angles on an adjoint machine": ({"grad_switch": "adjoint"}, _adjoint_recording, "adjoint angles"),
    "a gate without angles": ({}, lambda qm: vqc.RX(wires=[0]), "no angles"),
}


@pytest.mark.parametrize("case", HANDED_ON)
def test_a_call_handed_to_python_gives_its_reason_and_changes_nothing(case):
    kwargs, prepare, reason = HANDED_ON[case]
    qm = _machine(**kwargs)
    gate = prepare(qm)
    before = qm.states.to_numpy().copy(), len(qm.op_history), list(qm.veltorir_str_list)
    assert run_gate_call(gate, None, qm) == reason
    np.testing.assert_array_equal(qm.states.to_numpy(), before[0])
    assert (len(qm.op_history), list(qm.veltorir_str_list)) == before[1:]


def test_a_flavour_of_its_own_is_told_so():
    assert run_gate_call(vqc.Hadamard(wires=[0]), None, CountingQEngine(2)) == "own flavour"


@pytest.mark.parametrize("angles", [None, [[0.4]]], ids=["own angle", "call angle"])
def test_a_first_call_compiles_its_route_and_runs_in_one_core_call(angles):
    qm = _machine()
    qm.states = QTensor(np.array([[[0.6, 0.0], [0.0, 0.8]]], np.complex128))
    before = qm.states.to_numpy()
    gate = vqc.RX(init_params=0.4, wires=[1]) if angles is None else vqc.RX(wires=[1])
    params = None if angles is None else gate._call_params(np.array(angles), qm)
    assert "_compiled_route" not in gate.__dict__
    assert run_gate_call(gate, params, qm) is None
    assert "_compiled_route" in gate.__dict__
    np.testing.assert_allclose(qm.states.to_numpy(), apply_np(before, reference("RX", [0.4]), [1]), atol=1e-12)
