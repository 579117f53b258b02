"""Text drawings of recorded circuits: gates in order with their angles,
controls above and below their targets, gates over several wires, daggered
gates, batches, measurements, wrapping, and the refusals."""

import numpy as np
import pytest

from pytorvane.qnn.vqc import (
    CNOT, CRX, RX, RXX, RY, S, SWAP, U3, MeasureAll, MultiControlledX, Probability, QEngine, Toffoli, draw,
)
from pytorvane.qnn.vqc.common.qreadout import HermitianExpval, Samples
from pytorvane.tensor import QTensor


def recording(num_wires, batch=1, **kwargs):
    qm = QEngine(num_wires, **kwargs)
    qm.set_save_op_history_flag(True)
    qm.reset_states(batch)
    return qm


def mixed_circuit(qm):
    RX(has_params=True, init_params=1.234, wires=1)(q_machine=qm)
    CNOT(wires=[0, 2])(q_machine=qm)                      # control above, across wire 1
    CNOT(wires=[2, 1])(q_machine=qm)                      # control below
    S(wires=1, use_dagger=True)(q_machine=qm)
    CRX(has_params=True, init_params=0.5, wires=[2, 0], use_dagger=True)(q_machine=qm)
    Toffoli(wires=[0, 2, 1])(q_machine=qm)                # target between its controls
    SWAP(wires=[0, 1])(q_machine=qm)
    RXX(has_params=True, init_params=0.1, wires=[0, 2])(q_machine=qm)
    U3(has_params=True, init_params=[0.1, 0.2, -0.3], wires=2)(q_machine=qm)
    MultiControlledX(wires=[0, 1, 2], control_values=[0, 1])(q_machine=qm)
    MeasureAll(obs=[{"Z0": 1.0}, {"Z1 X2": 1.0}, {"Z0 Z1": 0.5, "X2": 1}])(q_machine=qm)


MIXED = """\
0: ────────────╭●──────────╭RX(0.50)†──╭●──╭SWAP──╭RXX(0.10)───────────────────────╭○──┤ <Z>    ╭<H>
1: ──RX(1.23)──│───╭X──S†──│───────────├X──╰SWAP──│────────────────────────────────├●──┤ ╭<Z@X> ├<H>
2: ────────────╰X──╰●──────╰●──────────╰●─────────╰RXX(0.10)──U3(0.10,0.20,-0.30)──╰X──┤ ╰<Z@X> ╰<H>"""


def test_controls_multi_wire_gates_daggers_and_measurements():
    qm = recording(3)
    mixed_circuit(qm)
    assert draw(qm) == MIXED
    assert str(qm.tape) == MIXED


def test_angles_hidden_or_rounded_to_the_decimals_asked_for():
    qm = recording(3)
    mixed_circuit(qm)
    assert draw(qm, decimals=None).splitlines()[1] == "1: ──RX──│───╭X──S†──│─────├X──╰SWAP──│─────────├●──┤ ╭<Z@X> ├<H>"
    assert draw(qm, decimals=0).splitlines()[1].startswith("1: ──RX(1)──│")


def test_a_batch_shows_the_angles_of_the_row_asked_for():
    qm = recording(2, batch=3)
    RY(wires=0)(params=QTensor(np.array([[0.5], [0.25], [-1.0]])), q_machine=qm)   # one angle per row
    RY(has_params=True, init_params=2.0, wires=1)(q_machine=qm)                   # one angle for the batch
    CNOT(wires=[0, 1])(q_machine=qm)
    Probability([1])(q_machine=qm)
    assert draw(qm) == ("0: ──RY(0.50)──╭●──┤\n"
                        "1: ──RY(2.00)──╰X──┤ Probs")
    assert draw(qm, row=2) == ("0: ──RY(-1.00)──╭●──┤\n"
                               "1: ──RY(2.00)───╰X──┤ Probs")
    with pytest.raises(ValueError, match="row 3 is past the machine's batch of 3 row"):
        draw(qm, row=3)


def test_long_circuits_wrap_at_the_width():
    qm = recording(2)
    for k in range(4):
        RY(has_params=True, init_params=0.1 * (k + 1), wires=k % 2)(q_machine=qm)
        CNOT(wires=[0, 1])(q_machine=qm)
    MeasureAll(obs={"Z0": 1.0})(q_machine=qm)
    drawing = draw(qm, max_length=30)
    assert drawing == """\
0: ──RY(0.10)──╭●─···
1: ────────────╰X─···

0: ···───────────╭●─···
1: ···─RY(0.20)──╰X─···

0: ···─RY(0.30)──╭●─···
1: ···───────────╰X─···

0: ···───────────╭●──┤ <Z>
1: ···─RY(0.40)──╰X──┤"""
    assert all(len(line) <= 30 for line in drawing.splitlines())
    assert "\n\n" not in draw(qm, max_length=None)


@pytest.mark.parametrize("measure, ends", [
    (lambda: Samples(wires=[0, 2], shots=2), ["┤ ╭Sample", "┤ │", "┤ ╰Sample"]),
    (lambda: HermitianExpval({"wires": [1], "observables": np.eye(2)}), ["┤", "┤ <H>", "┤"]),
    (lambda: MeasureAll(obs={"X0 Y1 Z2": 1.0}), ["┤ ╭<X@Y@Z>", "┤ ├<X@Y@Z>", "┤ ╰<X@Y@Z>"]),
])
def test_measurement_labels(measure, ends):
    qm = recording(3)
    RX(has_params=True, init_params=0.3, wires=0)(q_machine=qm)
    measure()(q_machine=qm)
    assert [line.split("──", 2)[-1].lstrip("─") for line in draw(qm).splitlines()] == ends


@pytest.mark.parametrize("saving, note", [
    (False, "(nothing recorded: the machine records a run only while it saves its op history; "
            "call set_save_op_history_flag(True) before the run)"),
    (True, "(nothing recorded since the last reset_states)"),
])
def test_nothing_recorded_draws_the_bare_wires_and_says_why(saving, note):
    qm = QEngine(2)
    qm.set_save_op_history_flag(saving)
    qm.reset_states(1)
    if not saving:
        RY(has_params=True, wires=0)(q_machine=qm)  # runs, and is not recorded
    assert draw(qm) == str(qm.tape) == "0: ────\n1: ────\n\n" + note


@pytest.mark.parametrize("call, error, match", [
    (lambda qm: draw(object()), TypeError, "draw takes a machine"),
    (lambda qm: draw(qm, decimals=-1), ValueError, "decimals should be an integer of at least 0 or None"),
    (lambda qm: draw(qm, max_length=0), ValueError, "max_length should be an integer of at least 1"),
    (lambda qm: draw(qm, row=1.5), ValueError, "row should be an integer"),
])
def test_bad_arguments_are_refused(call, error, match):
    qm = recording(1)
    with pytest.raises(error, match=match):
        call(qm)

