"""Whole circuits in one core call: every gate kind as a step of the run
(per-row angles, daggered, both dtypes) against the numpy reference, and
measurement replays that take this road when nothing needs a gradient."""

import numpy as np
import pytest

import pytorvane.qnn.vqc as vqc
from pytorvane.dtype import kcomplex64, kcomplex128
from pytorvane.qnn.vqc.common._tape import MachineTape
from pytorvane.qnn.vqc.common.qreadout import measure_full
from pytorvane.qnn.vqc.common.utils import circuit_steps, run_circuit_steps
from pytorvane.tensor import QTensor, no_grad
from tests.qnn.test_compiled_routes import _layered, machine, reference_rows
from tests.qnn.test_gates import REFERENCE, random_state


def _all_gates(rng, n, batch, dagger):
    """(gate, params or None, angle rows) for every gate kind on random wires."""
    out = []
    for name in sorted(REFERENCE):
        n_wires, k, _ = REFERENCE[name]
        wires = [int(w) for w in rng.permutation(n)[:n_wires]]
        rows = rng.uniform(-4, 4, (batch if k else 1, k))
        gate = getattr(vqc, name)(wires=wires, use_dagger=dagger)
        out.append((gate, QTensor(rows) if k else None, rows))
    return out


@pytest.mark.parametrize("dagger", [False, True])
@pytest.mark.parametrize("dtype, tol", [(kcomplex64, 2e-5), (kcomplex128, 1e-12)])
def test_every_gate_kind_as_a_step(dagger, dtype, tol):
    n, batch = 5, 3
    rng = np.random.default_rng(7 + dagger)
    gates = _all_gates(rng, n, batch, dagger)
    state = random_state(batch, n)
    expected = state
    for gate, _, rows in gates:
        expected = reference_rows(type(gate).__name__, np.broadcast_to(rows, (batch, rows.shape[1])), expected,
                                  gate.wires, dagger)
    qm = machine(n, dtype, state)
    before = qm.states
    steps = circuit_steps([(g, p) for g, p, _ in gates], qm.states)
    assert run_circuit_steps(qm.states, steps) is before  # written in place
    np.testing.assert_allclose(qm.states.to_numpy(), expected, atol=tol)


def test_refused_steps_leave_the_state():
    n, batch = 3, 2
    state = random_state(batch, n)
    qm = machine(n, kcomplex128, state)
    cases = [
        ([(vqc.Hadamard(wires=0), None), (vqc.CNOT(wires=[0, 3]), None)], "acts on wire 3"),
        ([(vqc.RX(wires=1), QTensor(np.zeros((3, 1))))], "batch_size is 3"),
        ([(vqc.Hadamard(wires=0), QTensor(np.zeros((1, 1))))], "takes no parameters"),
        ([(vqc.RY(wires=2), None)], "no parameters"),
    ]
    for gates, message in cases:
        with pytest.raises(ValueError, match=message):
            run_circuit_steps(qm.states, circuit_steps(gates, qm.states))
        np.testing.assert_array_equal(qm.states.to_numpy(), state)


@pytest.mark.parametrize("batch", [1, 4])
def test_replay_without_gradient_runs_in_one_call(monkeypatch, batch):
    # The recorded circuit is replayed from the machine's tape by one core
    # call; without gradient that call runs it cache-blocked and fused.
    calls = []
    replay = MachineTape.replay

    def spy(self, state, *args, **kwargs):
        calls.append(sum(info is not None for info, _, _ in self._machine.__dict__["_tape"].entries()))  # gates run
        return replay(self, state, *args, **kwargs)

    monkeypatch.setattr(MachineTape, "replay", spy)
    monkeypatch.setattr(measure_full, "replay_gate_records", lambda *args: pytest.fail("gates replayed one by one"))
    n = 4
    measure = vqc.MeasureAll([{f"Z{w}": 1.0} for w in range(n)] + [{"X0 Y2": 0.5}])
    gates = _layered(np.random.default_rng(batch), n)
    direct = vqc.QEngine(n, dtype=kcomplex128)
    direct.reset_states(batch)
    for g in gates:
        g(q_machine=direct)
    expected = measure(q_machine=direct).to_numpy()
    defined = vqc.QEngine(n, dtype=kcomplex128)
    defined.reset_states(batch)
    held = defined.states
    held_values = held.to_numpy().copy()
    defined.set_just_defined(True)
    for g in gates:
        g(q_machine=defined)
    with no_grad():
        got = measure(q_machine=defined).to_numpy()
    assert calls == [len(gates)]
    np.testing.assert_allclose(got, expected, atol=1e-12)
    np.testing.assert_allclose(defined.states.to_numpy(), direct.states.to_numpy(), atol=1e-12)
    np.testing.assert_array_equal(held.to_numpy(), held_values)  # the state the user holds is not written
    # With gradients on the same call runs gate by gate: the direct run's bits.
    defined.reset_states(batch)
    for g in gates:
        g(q_machine=defined)
    np.testing.assert_array_equal(measure(q_machine=defined).to_numpy(), expected)
    np.testing.assert_array_equal(defined.states.to_numpy(), direct.states.to_numpy())
    assert calls == [len(gates)] * 2
