"""VeltorIR: the writer and parser round trip, the v2 writer's CONTROL block,
every statement the native recorder writes, and malformed texts."""

import math

import numpy as np
import pytest

import pybelmora as bm
import pybelmora3.core as bm3
import pytorvane.qnn.vqc as vqc
from _belmora_sim import veltorir
from pytorvane.dtype import kcomplex128
from pytorvane.qnn.vqc.sv.native import qweave
from pytorvane.tensor import QTensor


def _v2_machine(nq=3, nc=3):
    m = bm.CPUQVM()
    m.init_qvm()
    return m, m.qAlloc_many(nq), m.cAlloc_many(nc)


def test_v2_writer_puts_a_controlled_rotation_in_a_control_block():
    m, q, c = _v2_machine()
    prog = bm.QProg() << bm.H(q[0]) << bm.RY(q[1], 4).control(q[0]) << bm.Measure(q[1], c[1])
    lines = bm.convert_qprog_to_veltorir(prog, m).split("\n")
    assert lines[:2] == ["QINIT 3", "CREG 3"]
    assert lines[3:6] == ["CONTROL q[0]", "RY q[1],(4.0)", "ENDCONTROL"]
    assert lines[6] == "MEASURE q[1],c[1]"


def test_round_trip_reproduces_the_program():
    rng = np.random.default_rng(2)
    m, q, c = _v2_machine(4, 4)
    inner = bm.QWeave() << bm.RX(q[2], 1e-20) << bm.CNOT(q[2], q[3]) << bm.RZ(q[3], -123456.789)
    prog = bm.QProg() << bm.H(q[0]) << bm.U3(q[1], *rng.uniform(-3, 3, 3)) << inner.control([q[0], q[1]])
    prog << inner.dagger() << bm.U2(q[2], 0.1, 2.2).dagger().control(q[3]) << bm.Measure(q[3], c[0])
    text = bm.convert_qprog_to_veltorir(prog, m)
    assert "e" not in text.replace("QINIT", "").replace("CREG", "").replace("MEASURE", "").replace("CONTROL", "")
    back = bm.convert_veltorir_to_qprog(text)
    assert bm.convert_qprog_to_veltorir(back, m) == text
    m.run_with_configuration(prog, 1)
    first = np.array(m.get_qstate())
    m.run_with_configuration(back, 1)
    np.testing.assert_array_equal(np.array(m.get_qstate()), first)


def _native_gates(rng, n):
    """(class, wires, angles, dagger, extra) for every gate class of the native table, both dagger forms."""
    out = []
    classes = [cls for cls in qweave.GATE_CLASSES if cls is not qweave.Unitary] + [qweave.P]
    for cls in classes:
        for dagger in (False, True):
            width = cls._wire_count or int(rng.integers(cls._min_wires, n + 1))
            wires = [int(w) for w in rng.permutation(n)[:width]]
            extra = {}
            if cls is vqc.MultiControlledX:
                extra["control_values"] = [int(v) for v in rng.integers(0, 2, width - 1)]
            angles = rng.uniform(-math.pi, math.pi, cls.num_params) if cls.num_params else None
            out.append((cls, wires, angles, dagger, extra))
    return out


def test_every_native_statement_reproduces_the_native_state():
    rng = np.random.default_rng(4)
    n = 4
    qm = vqc.QEngine(n, dtype=kcomplex128, save_ir=True)
    qm.reset_states(1)
    for q in range(n):  # a generic start, so every gate acts visibly
        vqc.RY(wires=q)(params=QTensor(np.array([[rng.uniform(0, 3)]])), q_machine=qm)
        vqc.RZ(wires=q)(params=QTensor(np.array([[rng.uniform(0, 3)]])), q_machine=qm)
    for cls, wires, angles, dagger, extra in _native_gates(rng, n):
        gate = cls(wires=wires, use_dagger=dagger, **extra)
        if angles is None:
            gate(q_machine=qm)
        else:
            gate(params=QTensor(angles.reshape(1, -1)), q_machine=qm)
    text = qm.veltorir_str_list[0]
    native = np.asarray(qm.states.to_numpy()).reshape((2,) * n)
    parsed = veltorir.parse(text)
    assert parsed.n_qubits == n
    m = bm3.CPUQVM()
    prog = bm3.QProg(bm3.QWeave(n))
    prog._ops.extend(parsed.ops)
    m.run(prog)
    # Native wire w is the stand-in's qubit w: the stand-in's axes run from qubit n-1 down to 0.
    ours = m.result().get_state_vector().reshape((2,) * n).transpose(list(range(n - 1, -1, -1)))
    np.testing.assert_allclose(ours, native, atol=1e-10)


@pytest.mark.parametrize("text,line", [
    ("QINIT 2\nCREG 2\nFOO q[0]\n", 3),
    ("QINIT 2\nCREG 2\nH q[0]\nRX q[1]\n", 4),
    ("QINIT 2\nCREG 2\nRX q[1],(abc)\n", 3),
    ("QINIT 2\nCREG 2\nRX q[1],(__import__('os'))\n", 3),
    ("QINIT 2\nCREG 2\nH q[2]\n", 3),
    ("QINIT 40\n", 1),
    ("QINIT 2\nCREG 2\nH q[99999999999999999999]\n", 3),
    ("QINIT 2\nCREG 2\nCONTROL q[0]\nH q[1]\n", 3),
    ("QINIT 2\nCREG 2\nENDDAGGER\n", 3),
    ("QINIT 2\nCREG 2\nCNOT q[0],q[0]\n", 3),
    ("QINIT 2\nCREG 2\nCONTROL q[1]\nH q[1]\nENDCONTROL\n", 5),
    ("QINIT 2\nCREG 2\nDAGGER\nMEASURE q[0],c[0]\nENDDAGGER\n", 4),
    ("H q[0]\n", 1),
    ("QINIT 2\nCREG 2\nMEASURE q[0]\n", 3),
    ("QINIT 2\nCREG 1\nMEASURE q[0],c[1]\n", 3),
    ("QINIT 2\nCREG 2\nRX q[0],(inf)\n", 3),
])
def test_malformed_texts_are_rejected_with_the_line_number(text, line):
    with pytest.raises(ValueError, match=f"line {line}:"):
        veltorir.parse(text)


def test_width_limit_is_a_setting(monkeypatch):
    monkeypatch.setenv("PYBELMORA_MAX_QUBITS", "3")
    with pytest.raises(ValueError, match="line 3:.*limit 3"):
        veltorir.parse("QINIT 3\nCREG 1\nH q[3]\n")
    assert veltorir.parse("QINIT 3\nCREG 1\nH q[2]\n").n_qubits == 3
