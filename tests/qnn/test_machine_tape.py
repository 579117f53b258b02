"""The public view of a machine's tape: entries and the op-history records."""

import numpy as np
import pytest

import pytorvane.qnn.vqc as vqc
from pytorvane.qnn.vqc import MeasureAll
from pytorvane.tensor import QTensor


def _recorded_run(qm):
    qm.reset_states(2)
    qm.set_save_op_history_flag(True)
    vqc.RX(has_params=True, trainable=True, wires=[1])(q_machine=qm)
    vqc.CNOT(wires=[0, 2])(q_machine=qm)
    vqc.rz(q_machine=qm, wires=2, params=QTensor(np.array([[0.3], [0.4]])))
    MeasureAll(obs={"Z0": 1.0})(qm)  # a record without a gate, between gates
    vqc.Toffoli(wires=[2, 0, 1], use_dagger=True)(q_machine=qm)
    vqc.CRX(has_params=True, wires=[2, 0])(q_machine=qm)
    return qm


def test_records_are_the_op_history_and_entries_follow_them():
    qm = _recorded_run(vqc.QEngine(3))
    records = qm.tape.records()
    assert records == qm.op_history and records is not qm.op_history
    entries = qm.tape.entries()
    assert len(qm.tape) == len(entries) == len(records) == 6
    assert [(e.kind, e.name, e.wires, e.control_wires, e.dagger) for e in entries] == [
        ("op", "rx", (1,), (), False),
        ("op", "cnot", (0, 2), (0,), False),
        ("op", "rz", (2,), (), False),
        ("measure", "measureall", (), (), False),
        ("op", "toffoli", (2, 0, 1), (2, 0), True),
        ("op", "crx", (2, 0), (2,), False),
    ]
    for entry, record in zip(entries, records):
        assert entry.record is record
        if entry.is_gate:
            assert entry.param_slots == tuple(record["param_index"])
            assert entry.params is record["params_with_autograd"]
    # The parameter slots number the machine's registered columns in call order.
    assert [e.param_slots for e in entries if e.params is not None] == [(0,), (1,), (2,)]
    assert [e.name for e in qm.tape.gates()] == ["rx", "cnot", "rz", "toffoli", "crx"]


def test_the_view_is_read_only_and_follows_the_run():
    qm = vqc.QEngine(2)
    with pytest.raises(AttributeError):
        qm.tape = None
    assert qm.tape.entries() == () and qm.tape.records() == []
    qm.set_save_op_history_flag(True)
    vqc.Hadamard(wires=0)(q_machine=qm)
    assert [e.name for e in qm.tape] == ["hadamard"]
    qm.reset_states(1)
    assert len(qm.tape) == 0
