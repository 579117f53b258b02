"""The QN-SPSA optimizer: its estimates, running metric and update against a
numpy reimplementation of the formulas on a dense state-vector reference,
the recorded tapes, the blocking rule, resuming from a saved state, and
convergence on a small VQE."""

import contextlib
import copy
import pickle
import re
import sys

import numpy as np
import pytest

import pytorvane.qnn.vqc as vqc
from helpers import apply_np, embed, snapshot
from pytorvane.device import DEV_CPU
from pytorvane.dtype import kcomplex64, kcomplex128, kfloat32, kfloat64
from pytorvane.nn.module import Module
from pytorvane import backends
from pytorvane.qnn.vqc.sv.native import qnspsa
from pytorvane.qnn.vqc.sv.native.qengine import not_just_define_op, not_save_op_history
from pytorvane.qnn.vqc.sv.native.qnspsa import QNSPSAOptimizer, construct_tape
from pytorvane.tensor import QTensor

# ---- a model and its dense reference ----------------------------------------------------------

PAULI = {"X": np.array([[0, 1], [1, 0]]), "Y": np.array([[0, -1j], [1j, 0]]), "Z": np.diag([1, -1]),
         "I": np.eye(2)}


def rotation(name, t):
    c, s = np.cos(t / 2), np.sin(t / 2)
    return {"rx": np.array([[c, -1j * s], [-1j * s, c]]), "ry": np.array([[c, -s], [s, c]]),
            "rz": np.diag([np.exp(-0.5j * t), np.exp(0.5j * t)])}[name]


CNOT = np.array([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 0, 1], [0, 0, 1, 0]])
GATES = {"rx": vqc.RX, "ry": vqc.RY, "rz": vqc.RZ}

# A gate program: (name, wires, (argument, flat element) of its angle).
ONE_ARG = [("ry", [0], (0, 0)), ("ry", [1], (0, 1)), ("cnot", [0, 1], None),
           ("rz", [0], (0, 2)), ("rx", [1], (0, 3)), ("cnot", [1, 0], None)]
# Arguments (a trainable [2], x an input [2], b trainable [3]).
THREE_ARGS = [("ry", [0], (1, 0)), ("ry", [1], (1, 1)), ("rx", [0], (0, 0)), ("ry", [1], (0, 1)),
              ("cnot", [0, 1], None), ("rz", [0], (2, 0)), ("ry", [1], (2, 1)), ("rx", [0], (2, 2))]
OBS = {"Z0 Z1": 1.0, "X0": 0.5, "Y1": -0.3}


class Circuit(Module):
    """``forward(*args)`` runs ``program`` on a two-wire machine and measures ``obs``."""

    def __init__(self, program, obs=OBS, dtype=kcomplex128, num_wires=2, measurement=None):
        super().__init__()
        self.program = program
        self.qm = vqc.QEngine(num_wires, dtype=dtype)
        self.measure = measurement if measurement is not None else vqc.MeasureAll(obs)
        self.calls = []

    def forward(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        qm = self.qm
        qm.reset_states(1)
        for name, wires, slot in self.program:
            if slot is None:
                vqc.CNOT(wires=wires)(q_machine=qm)
            else:
                arg, j = slot
                GATES[name](wires=wires)(params=args[arg].reshape((-1,))[j], q_machine=qm)
        return self.measure(qm)


def ref_state(program, args, num_wires=2):
    state = np.zeros((1,) + (2,) * num_wires, dtype=complex)
    state[(0,) * (num_wires + 1)] = 1
    for name, wires, slot in program:
        matrix = CNOT if slot is None else rotation(name, np.reshape(args[slot[0]], -1)[slot[1]])
        state = apply_np(state, matrix, wires)
    return state.reshape(-1)


def ref_hamiltonian(obs, num_wires=2):
    total = np.zeros((2**num_wires, 2**num_wires), dtype=complex)
    for term, coeff in obs.items():
        op = np.eye(2**num_wires, dtype=complex)
        for letter_wire in term.split():
            op = embed(PAULI[letter_wire[0]], [int(letter_wire[1:])], num_wires) @ op
        total += coeff * op
    return total


def ref_cost(program, args, obs=OBS):
    psi = ref_state(program, args)
    return float(np.real(psi.conj() @ ref_hamiltonian(obs) @ psi))


def ref_fidelity(program, args1, args2):
    return abs(np.vdot(ref_state(program, args2), ref_state(program, args1))) ** 2


def ref_abs(matrix):
    """Matrix absolute value of a symmetric matrix (the principal root of its square)."""
    values, vectors = np.linalg.eigh(matrix)
    return vectors @ np.diag(np.abs(values)) @ vectors.T


def ref_regularised_average(previous, k, estimate, reg):
    previous = np.identity(len(estimate)) if previous is None else previous
    average = k / (k + 1) * previous + 1 / (k + 1) * estimate
    return (ref_abs(average) + reg * np.identity(len(estimate))) / (1 + reg)


class RefQNSPSA:
    """The optimizer's formulas on host arrays, drawing directions in the same order."""

    def __init__(self, program, trainable, stepsize, reg, eps, resamplings, seed):
        self.program, self.trainable = program, trainable
        self.stepsize, self.reg, self.eps, self.resamplings = stepsize, reg, eps, resamplings
        self.rng = np.random.default_rng(seed)
        self.metric, self.k = None, 1

    def _shift(self, args, *terms):
        shifted = list(args)
        for i in self.trainable:
            shifted[i] = args[i] + self.eps * sum(sign * dirs[i] for sign, dirs in terms)
        return shifted

    def _draw(self, args):
        return {i: self.rng.choice([-1, 1], size=args[i].shape) for i in self.trainable}

    def step(self, args):
        flat = lambda dirs: np.concatenate([np.reshape(dirs[i], -1) for i in self.trainable])  # noqa: E731
        grads, metrics = [], []
        for _ in range(self.resamplings):
            h = self._draw(args)
            cost = lambda *terms: ref_cost(self.program, self._shift(args, *terms))  # noqa: E731
            diff = cost((1, h)) - cost((-1, h))
            grads.append(diff / (2 * self.eps) * flat(h))
            d1, d2 = {}, {}
            for i in self.trainable:
                d1[i] = self.rng.choice([-1, 1], size=args[i].shape)
                d2[i] = self.rng.choice([-1, 1], size=args[i].shape)
            fid = lambda *terms: ref_fidelity(self.program, args, self._shift(args, *terms))  # noqa: E731
            delta = fid((1, d1), (1, d2)) - fid((1, d1)) - fid((-1, d1), (1, d2)) + fid((-1, d1))
            h1, h2 = flat(d1), flat(d2)
            metrics.append(-delta / (8 * self.eps**2) * (np.outer(h1, h2) + np.outer(h2, h1)))
        self.metric = ref_regularised_average(self.metric, self.k, np.mean(metrics, axis=0), self.reg)
        self.k += 1
        x = np.concatenate([np.reshape(args[i], -1) for i in self.trainable])
        new = x - self.stepsize * np.linalg.solve(self.metric, np.mean(grads, axis=0))
        out, start = list(args), 0
        for i in self.trainable:
            size = np.size(args[i])
            out[i] = new[start:start + size].reshape(np.shape(args[i]))
            start += size
        return out


def weights(values, requires_grad=True, dtype=None):
    return QTensor(np.array(values, dtype=np.float64), requires_grad=requires_grad, dtype=dtype)


W0 = [0.3, -0.7, 1.1, 0.4]

# ---- whole steps against the reference -------------------------------------------------------


@pytest.mark.parametrize("resamplings", [1, 3])
def test_steps_match_the_reference_formulas(resamplings):
    model = Circuit(ONE_ARG)
    opt = QNSPSAOptimizer(stepsize=0.05, regularization=0.01, resamplings=resamplings, blocking=False, seed=7)
    ref = RefQNSPSA(ONE_ARG, [0], 0.05, 0.01, 0.01, resamplings, seed=7)
    w, expected = weights(W0), [np.array(W0)]
    for _ in range(3):
        w = opt.step(model, w)
        expected = ref.step(expected)
        np.testing.assert_allclose(w.numpy(), expected[0], rtol=1e-7, atol=1e-9)
    np.testing.assert_allclose(opt.metric_tensor, ref.metric, rtol=1e-7, atol=1e-9)
    assert opt.k == 4


def test_several_arguments_draw_in_argument_order_and_pass_inputs_through():
    model = Circuit(THREE_ARGS)
    a, x, b = weights([0.2, -0.4]), weights([0.9, 0.1], requires_grad=False), weights([0.5, 1.2, -0.3])
    opt = QNSPSAOptimizer(stepsize=0.1, blocking=False, seed=3)
    new_a, same_x, new_b = opt.step(model, a, x, b, tag="kw")
    expected = RefQNSPSA(THREE_ARGS, [0, 2], 0.1, 0.001, 0.01, 1, seed=3).step([a.numpy(), x.numpy(), b.numpy()])
    assert same_x is x
    np.testing.assert_allclose(new_a.numpy(), expected[0], rtol=1e-7, atol=1e-9)
    np.testing.assert_allclose(new_b.numpy(), expected[2], rtol=1e-7, atol=1e-9)
    # The input and the keywords reached every recording unchanged.
    assert all(args[1] is x and kwargs == {"tag": "kw"} for args, kwargs in model.calls)


@pytest.mark.parametrize("dtype, param_dtype", [(kcomplex128, kfloat64), (kcomplex64, kfloat32)])
def test_returned_parameters_take_the_machine_precision(dtype, param_dtype):
    model = Circuit(ONE_ARG, dtype=dtype)
    w = weights(W0, dtype=kfloat32 if dtype == kcomplex64 else kfloat64)
    new = QNSPSAOptimizer(blocking=False, seed=0).step(model, w)
    assert (new.dtype, new.device, new.requires_grad) == (param_dtype, DEV_CPU, True)


def test_same_seed_gives_the_same_steps():
    runs = []
    for _ in range(2):
        model, opt, w = Circuit(ONE_ARG), QNSPSAOptimizer(stepsize=0.1, seed=11), weights(W0)
        for _ in range(2):
            w = opt.step(model, w)
        runs.append(w.numpy())
    np.testing.assert_array_equal(runs[0], runs[1])


def test_cost_without_blocking_is_the_model_call_after_the_step_in_normal_mode():
    """The recordings leave the machine's switches as they found them, so the
    model's own call after the step simulates and keeps its autograd graph."""
    model = Circuit(ONE_ARG)
    qm = model.qm
    qm.set_save_op_history_flag(True)
    w = weights(W0)
    opt = QNSPSAOptimizer(stepsize=0.1, blocking=False, seed=5)
    new, cost = opt.step_and_cost(model, w)
    assert (qm.get_just_defined(), qm.get_save_op_history_flag()) == (False, True)
    np.testing.assert_allclose(cost.numpy(), [[ref_cost(ONE_ARG, [np.array(W0)])]], rtol=1e-10)
    assert cost.requires_grad
    assert model.calls[-1][0][0] is w
    # And the next step runs from the returned values.
    np.testing.assert_allclose(opt.step_and_cost(model, new)[1].numpy(), [[ref_cost(ONE_ARG, [new.numpy()])]],
                               rtol=1e-10)


# ---- estimates, running metric, next parameters ------------------------------------------------


def test_defaults():
    opt = QNSPSAOptimizer()
    assert (opt.stepsize, opt.reg, opt.finite_diff_step, opt.resamplings, opt.blocking, opt.k) == \
        (0.001, 0.001, 0.01, 1, True, 1)
    assert opt.metric_tensor is None and (opt._param_dtype, opt._param_device) == (kfloat32, DEV_CPU)
    np.testing.assert_array_equal(opt.last_n_steps, np.zeros(5))


def test_post_processing_matches_the_formulas():
    rng = np.random.default_rng(0)
    opt = QNSPSAOptimizer(finite_diff_step=0.02)
    dirs = [rng.choice([-1.0, 1.0], size=(2, 3)), rng.choice([-1.0, 1.0], size=(4,))]
    plus, minus = np.array([[0.7]]), np.array([[0.2]])
    grads = opt._post_process_grad([plus, minus], dirs)
    for g, d in zip(grads, dirs):
        assert g.shape == d.shape
        np.testing.assert_allclose(g, (0.7 - 0.2) / 0.04 * d)
    assert all(not g.any() for g in opt._post_process_grad([plus, plus.copy()], dirs))

    h1, h2 = rng.choice([-1.0, 1.0], size=5), rng.choice([-1.0, 1.0], size=5)
    results = [rng.uniform(size=(1, 4)) for _ in range(4)]
    delta = results[0][0, 0] - results[1][0, 0] - results[2][0, 0] + results[3][0, 0]
    expected = -delta / (8 * 0.02**2) * (np.outer(h1, h2) + np.outer(h2, h1))
    np.testing.assert_allclose(opt._post_process_tensor(results, (h1, h2)), expected, rtol=1e-12)
    same = [results[0]] * 4
    assert not opt._post_process_tensor(same, (h1, h2)).any()


def _symmetric(n, seed):
    m = np.random.default_rng(seed).normal(size=(n, n))
    return m + m.T


@pytest.mark.parametrize("estimates, reg", [
    ([np.zeros((3, 3))], 0.001),            # the average is I/2
    ([-2.5 * np.identity(3)], 0.001),       # negative definite: its absolute value
    ([np.diag([-3.0, 0.5, -0.2])], 0.0),    # no regularisation: |diagonal|
    ([_symmetric(4, 1)] * 2, 0.01),         # the second update weighs 2/3 and 1/3
    ([_symmetric(3, 2), _symmetric(3, 3), _symmetric(3, 4)], 0.1),
])
def test_running_metric_is_the_regularised_moving_average(estimates, reg):
    opt = QNSPSAOptimizer(regularization=reg)
    expected = None
    for k, estimate in enumerate(estimates, start=1):
        opt._update_tensor(estimate)
        expected = ref_regularised_average(expected, k, estimate, reg)
        np.testing.assert_allclose(opt.metric_tensor, expected, rtol=1e-9, atol=1e-12)
    assert opt.k == len(estimates) + 1
    assert opt.metric_tensor.dtype == np.float64


def test_next_parameters_solve_the_metric_and_keep_argument_layout():
    opt = QNSPSAOptimizer(stepsize=0.3)
    a, b, c, d = weights([0.1, 0.2]), object(), weights([[0.3, 0.4], [0.5, 0.6]]), weights(0.7)
    grads = [np.array([1.0, -2.0]), np.array([[0.5, 0.25], [-1.0, 3.0]]), np.array(-0.5)]
    m = _symmetric(7, 5)
    opt.metric_tensor = m @ m.T + np.identity(7)
    out = opt._get_next_params([a, b, c, d], grads)
    x = np.array([0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7])
    g = np.concatenate([np.reshape(v, -1) for v in grads])
    expected = x - 0.3 * np.linalg.solve(opt.metric_tensor, g)
    assert out[1] is b
    assert [np.shape(v) for v in (out[0], out[2], out[3])] == [(2,), (2, 2), ()]
    np.testing.assert_allclose(np.concatenate([np.reshape(out[i], -1) for i in (0, 2, 3)]), expected, rtol=1e-10)


def test_first_update_with_a_zero_estimate_scales_the_step():
    opt = QNSPSAOptimizer(stepsize=0.2)
    opt._update_tensor(np.zeros((2, 2)))
    scale = (1 + opt.reg) / (0.5 + opt.reg)
    out = opt._get_next_params([weights([1.0, 2.0])], [np.array([0.5, -1.0])])
    np.testing.assert_allclose(out[0], [1.0 - 0.2 * scale * 0.5, 2.0 + 0.2 * scale], rtol=1e-12)


def test_missing_scipy_fails_the_update_after_the_average(monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "scipy.linalg", None)
    opt = QNSPSAOptimizer()
    with pytest.raises(ImportError):
        opt._update_tensor(np.zeros((2, 2)))
    assert "this function needs pip install scipy" in capsys.readouterr().out
    np.testing.assert_array_equal(opt.metric_tensor, np.identity(2))
    assert opt.k == 1


# ---- tapes ---------------------------------------------------------------------------------------


def _angles(ops):
    return [float(np.reshape(op.params.numpy(), -1)[0]) for op in ops if op.params is not None]


def test_gradient_tapes_are_recorded_at_the_shifted_parameters():
    model = Circuit(ONE_ARG)
    opt = QNSPSAOptimizer(finite_diff_step=0.05, seed=2)
    w = weights(W0)
    (plus, minus), dirs = opt._get_spsa_grad_tapes(model, (w,), {})
    d = np.random.default_rng(2).choice([-1, 1], size=4)
    np.testing.assert_array_equal(dirs[0].numpy(), d)
    for tape, sign in ((plus, 1), (minus, -1)):
        assert isinstance(tape[-1], vqc.MeasureAll)
        assert [op.name for op in tape[:-1]] == ["ry", "ry", "cnot", "rz", "rx", "cnot"]
        np.testing.assert_allclose(_angles(tape[:-1]), np.array(W0) + sign * 0.05 * d, rtol=1e-12)
        value = QNSPSAOptimizer.execute(tape, model.qm).numpy()
        np.testing.assert_allclose(value, [[ref_cost(ONE_ARG, [np.array(W0) + sign * 0.05 * d])]], rtol=1e-10)


def test_metric_tapes_measure_the_overlaps_of_the_shifted_states():
    model = Circuit(ONE_ARG)
    opt = QNSPSAOptimizer(finite_diff_step=0.1, seed=4)
    w = weights(W0)
    tapes, (h1, h2) = opt._get_tensor_tapes(model, (w,), {})
    rng = np.random.default_rng(4)
    d1, d2 = rng.choice([-1, 1], size=4), rng.choice([-1, 1], size=4)
    np.testing.assert_array_equal(h1.numpy(), d1)
    np.testing.assert_array_equal(h2.numpy(), d2)
    x = np.array(W0)
    shifted = [x + 0.1 * (d1 + d2), x + 0.1 * d1, x + 0.1 * (-d1 + d2), x - 0.1 * d1]
    for tape, y in zip(tapes, shifted):
        assert len(tape) == 2 * 6 + 1
        result = QNSPSAOptimizer.execute(tape, model.qm).numpy()
        np.testing.assert_allclose(result[0, 0], ref_fidelity(ONE_ARG, [x], [y]), rtol=1e-10)


class DaggerFirst(Circuit):
    """RX daggered on wire 0, RY on wire 1, CNOT; measures Z0."""

    def __init__(self, dtype=kcomplex128):
        super().__init__([], obs={"Z0": 1.0}, dtype=dtype)

    def forward(self, w):
        qm = self.qm
        qm.reset_states(1)
        vqc.RX(wires=0, use_dagger=True)(params=w[0], q_machine=qm)
        vqc.RY(wires=1)(params=w[1], q_machine=qm)
        vqc.CNOT(wires=[0, 1])(q_machine=qm)
        return self.measure(qm)


def test_overlap_tape_reverses_and_inverts_the_second_recording():
    tape = QNSPSAOptimizer()._get_overlap_tape(DaggerFirst(), (weights([0.1, 0.2]),), (weights([0.3, 0.4]),), {})
    assert [op.name for op in tape[:-1]] == ["rx", "ry", "cnot", "cnot", "ry", "rx"]
    assert [op.use_dagger for op in tape[:-1]] == [True, False, False, True, True, False]
    np.testing.assert_allclose(_angles(tape[:-1]), [0.1, 0.2, 0.4, 0.3])


@pytest.mark.parametrize("obs, wires", [
    ({"Z0": 1.0}, {0, 1}),               # the gates' wires
    ({"Z2 X0": 1.0}, {0, 1, 2}),         # and the observables'
    ({"Z0 I2": 1.0}, {0, 1}),            # an identity term adds no wire
    ([{"X3": 1.0}, {"Y2": 0.5}], {0, 1, 2, 3}),
])
def test_overlap_probability_covers_the_circuit_and_observable_wires(obs, wires):
    model = Circuit(ONE_ARG, obs=obs, num_wires=4)
    w = weights(W0)
    tape = QNSPSAOptimizer()._get_overlap_tape(model, (w,), (w,), {})
    assert isinstance(tape[-1], vqc.Probability)
    assert set(tape[-1].wires) == wires


def test_construct_tape_records_without_simulating_or_changing_modes():
    model = Circuit(ONE_ARG)
    qm = model.qm
    ops, m_proc = construct_tape(model, weights(W0))
    assert [op.name for op in ops] == ["ry", "ry", "cnot", "rz", "rx", "cnot"]
    assert isinstance(m_proc, vqc.MeasureAll)
    np.testing.assert_array_equal(np.abs(qm.states.numpy().reshape(-1)), [1, 0, 0, 0])
    assert (qm.get_just_defined(), qm.get_save_op_history_flag()) == (False, False)


@pytest.mark.parametrize("saving", [False, True])
def test_construct_tape_puts_back_the_machines_own_switch_inside_a_scope_without_recording(saving):
    # Inside the scope the getter reports False: the switch put back is the one the machine keeps.
    model = Circuit(ONE_ARG)
    qm = model.qm
    qm.set_save_op_history_flag(saving)
    with vqc.not_save_op_history():
        construct_tape(model, weights(W0))
    assert (qm.get_just_defined(), qm.get_save_op_history_flag()) == (False, saving)


def test_execute_runs_from_zero_and_records_nothing():
    model = Circuit(ONE_ARG)
    qm = model.qm
    model(weights(W0))
    history = list(qm.op_history)
    qm.set_save_op_history_flag(True)
    out = QNSPSAOptimizer.execute([vqc.Probability(wires=[0, 1])], qm)
    np.testing.assert_allclose(out.numpy(), [[1, 0, 0, 0]])
    ops, m_proc = construct_tape(model, weights(W0))
    qm.op_history = history
    QNSPSAOptimizer.execute(ops + [m_proc], qm)
    assert qm.op_history == history


# ---- running tapes in the core ----------------------------------------------------------------------


class WithMatrix(Circuit):
    """RY, a dense 4x4 unitary (no core form), CNOT; measures OBS."""

    def __init__(self, dtype=kcomplex128):
        super().__init__([], dtype=dtype)
        q, _ = np.linalg.qr(np.random.default_rng(3).normal(size=(4, 4)) + 1j * np.random.default_rng(4).normal(size=(4, 4)))
        self.matrix = q

    def forward(self, w):
        qm = self.qm
        qm.reset_states(1)
        vqc.RY(wires=0)(params=w[0], q_machine=qm)
        vqc.unitary(qm, [0, 1], QTensor(self.matrix, dtype=qm.dtype))
        vqc.CNOT(wires=[0, 1])(q_machine=qm)
        return self.measure(qm)


def run_gate_by_gate(tape, qm):
    """The tape run as the gate objects' own calls, one by one."""
    qm.reset_states(1)
    with not_just_define_op(), not_save_op_history():
        for op in tape[:-1]:
            op(q_machine=qm)
        return tape[-1](qm)


@contextlib.contextmanager
def backend(name):
    previous = backends.get_backend_name()
    backends.set_backend(name)
    try:
        yield
    finally:
        backends.set_backend(previous)


def _grad_tape(dtype):
    model = Circuit(ONE_ARG, dtype=dtype)
    (plus, _), _ = QNSPSAOptimizer(seed=1)._get_spsa_grad_tapes(model, (weights(W0),), {})
    return model.qm, plus


def _overlap_tape(model):
    return model.qm, QNSPSAOptimizer()._get_overlap_tape(model, (weights([0.1, 0.2, -0.5, 0.9]),),
                                                         (weights([0.3, 0.4, 1.2, -0.2]),), {})


def _hand_built(dtype):
    """Gate objects never recorded: each takes the core gate its route compiles."""
    return vqc.QEngine(2, dtype=dtype), [
        vqc.Hadamard(wires=0), vqc.CRY(wires=[0, 1], has_params=True, init_params=0.4),
        vqc.U3(wires=1, has_params=True, init_params=[[0.1, -0.2, 0.3]], use_dagger=True),
        vqc.CNOT(wires=[1, 0]), vqc.RZ(wires=0, has_params=True, init_params=0.7, use_dagger=True),
        vqc.MeasureAll(OBS)]


def _params_replaced(dtype):
    """A recorded gate whose angle was replaced afterwards runs with the new one."""
    qm, tape = _grad_tape(dtype)
    tape[0].params = QTensor(np.array([[1.3]]), dtype=tape[0].params.dtype)
    return qm, tape


def _copied(dtype):
    """A copied tape has lost its links to the recording and still runs in the core."""
    qm, tape = _grad_tape(dtype)
    return qm, copy.deepcopy(tape[:-1]) + [tape[-1]]


# (builder of (machine, tape) for a complex dtype, whether the gates run in one core call)
TAPES = {
    "gradient tape": (_grad_tape, True),
    "overlap tape, daggered second half": (lambda dtype: _overlap_tape(Circuit(ONE_ARG, dtype=dtype)), True),
    "overlap tape, a daggered gate flipped back": (lambda dtype: _overlap_tape(DaggerFirst(dtype)), True),
    "gate objects never recorded": (_hand_built, True),
    "angle replaced after recording": (_params_replaced, True),
    "deep copy of a tape": (_copied, True),
    "a gate without core form": (lambda dtype: _overlap_tape(WithMatrix(dtype)), False),
}


@pytest.mark.parametrize("dtype, tol", [(kcomplex128, 1e-12), (kcomplex64, 1e-6)], ids=["c128", "c64"])
@pytest.mark.parametrize("case", TAPES)
def test_execute_runs_a_tape_in_one_core_call_equal_to_the_gate_calls(monkeypatch, case, dtype, tol):
    build, in_core = TAPES[case]
    qm, tape = build(dtype)
    runs = []
    run_in_core = qnspsa._run_in_core
    monkeypatch.setattr(qnspsa, "_run_in_core", lambda ops, qm: runs.append(run_in_core(ops, qm)) or runs[-1])
    result = QNSPSAOptimizer.execute(tape, qm)
    assert runs == [in_core]
    expected = run_gate_by_gate(tape, qm)
    assert result.shape == expected.shape and not result.requires_grad
    np.testing.assert_allclose(result.numpy(), expected.numpy(), rtol=0, atol=tol)
    assert qm.op_history == [] and qm.states.shape[0] == 1


def _first_direction(seed):
    return np.random.default_rng(seed).choice([-1, 1], size=4)


def test_execute_on_a_torch_backend_machine_calls_the_gates():
    with backend("torch"):
        qm, tape = _grad_tape(kcomplex128)
        assert not qnspsa._run_in_core(tape[:-1], qm)
        value = QNSPSAOptimizer.execute(tape, qm)
    np.testing.assert_allclose(np.asarray(value), [[ref_cost(ONE_ARG, [np.array(W0) + 0.01 * _first_direction(1)])]],
                               rtol=1e-10)


def test_a_refused_core_run_leaves_the_fresh_state():
    """Every gate is checked before any runs: a gate on a wire the machine
    lacks refuses the tape and the machine keeps its all-zero state."""
    qm = vqc.QEngine(2, dtype=kcomplex128)
    tape = [vqc.RX(wires=0, has_params=True, init_params=0.3), vqc.RY(wires=5, has_params=True, init_params=0.2),
            vqc.Probability(wires=[0, 1])]
    with pytest.raises(Exception) as gate_by_gate:
        run_gate_by_gate(tape, qm)
    with pytest.raises(type(gate_by_gate.value), match=re.escape(str(gate_by_gate.value))):
        QNSPSAOptimizer.execute(tape, qm)
    np.testing.assert_array_equal(qm.states.numpy().reshape(-1), [1, 0, 0, 0])
    assert qm.op_history == []


# ---- blocking ------------------------------------------------------------------------------------


def _scripted_execute(monkeypatch, values):
    values = iter(values)
    monkeypatch.setattr(QNSPSAOptimizer, "execute",
                        staticmethod(lambda tape, qm: QTensor(np.array([[next(values)]]))))


@pytest.mark.parametrize("history_length", [5, 1])
def test_blocking_tolerance_is_twice_the_spread_of_the_recent_costs(monkeypatch, history_length):
    model = Circuit(ONE_ARG)
    current, proposed = weights(W0), weights([0.0] * 4)
    opt = QNSPSAOptimizer(history_length=history_length)
    costs = [1.0, 0.8, 0.95, 0.5, 0.6, 0.3, 0.35]
    ring = np.zeros(history_length)
    for t, cost in enumerate(costs, start=1):
        opt.k = t + 1
        ring[(t - 1) % history_length] = cost
        tol = 2 * np.std(ring if t >= history_length else ring[:t])
        for margin, accepted in ((-1e-6, True), (1e-6, False)):
            _scripted_execute(monkeypatch, [cost, cost + tol + margin])
            params, loss = opt._apply_blocking(model, (current,), {}, proposed)
            assert params is (proposed if accepted else current)
            assert loss.numpy()[0, 0] == cost
        np.testing.assert_array_equal(opt.last_n_steps, ring)


@pytest.mark.parametrize("stepsize, seed, accepted", [(0.05, 0, True), (5.0, 1, False)])
def test_blocking_keeps_the_current_values_when_the_first_step_raises_the_cost(stepsize, seed, accepted):
    """The first step has zero tolerance. A rejected step still advances the
    running metric and the counter."""
    model = Circuit(ONE_ARG)
    w = weights(W0)
    ref = RefQNSPSA(ONE_ARG, [0], stepsize, 0.001, 0.01, 1, seed=seed).step([np.array(W0)])[0]
    current = ref_cost(ONE_ARG, [np.array(W0)])
    assert (ref_cost(ONE_ARG, [ref]) <= current) == accepted
    opt = QNSPSAOptimizer(stepsize=stepsize, seed=seed)
    params, cost = opt.step_and_cost(model, w)
    if accepted:
        np.testing.assert_allclose(params.numpy(), ref, rtol=1e-7, atol=1e-9)
    else:
        assert params is w
    assert opt.k == 2 and opt.metric_tensor is not None
    np.testing.assert_allclose(cost.numpy(), [[current]], rtol=1e-10)
    np.testing.assert_allclose(opt.last_n_steps, [current, 0, 0, 0, 0], rtol=1e-10)


# ---- failures ------------------------------------------------------------------------------------


def test_batched_results_are_refused_before_any_estimate(monkeypatch):
    monkeypatch.setattr(QNSPSAOptimizer, "execute", staticmethod(lambda tape, qm: QTensor(np.zeros((4, 1)))))
    opt = QNSPSAOptimizer(seed=0)
    with pytest.raises(ValueError, match=r"raw results have batch_size=4, expected 1\. Reduce or average"):
        opt.step(Circuit(ONE_ARG), weights(W0))
    assert opt.k == 1 and opt.metric_tensor is None


@pytest.mark.parametrize("make_model, kwargs, error, message", [
    (lambda: Circuit(ONE_ARG, measurement=vqc.Probability(wires=[0, 1])), {},
     AssertionError, "QNSPSAOptimizer only supports MeasureAll as Measurement"),
    (lambda: Circuit(ONE_ARG), None, TypeError, "mapping"),
])
def test_gradient_tapes_refuse(make_model, kwargs, error, message):
    model = make_model()
    with pytest.raises(error, match=message):
        QNSPSAOptimizer(seed=0)._get_spsa_grad_tapes(model, (weights(W0),), kwargs)
    assert len(model.calls) <= 1
    assert not model.qm.get_just_defined()


# ---- saving and resuming -----------------------------------------------------------------------


def test_a_resumed_optimizer_takes_the_steps_of_the_uninterrupted_one():
    """The running metric, the step counter, the blocking rule's recent costs
    and the random directions all carry over: the resumed steps are the same
    to the bit."""
    model = Circuit(ONE_ARG)
    opt = QNSPSAOptimizer(stepsize=0.05, regularization=0.01, history_length=3, seed=7)
    w = weights(W0)
    for _ in range(2):
        w = opt.step(model, w)
    saved = pickle.dumps((w.numpy(), opt.state_dict()))
    for _ in range(3):
        w = opt.step(model, w)

    values, state = pickle.loads(saved)
    fresh = QNSPSAOptimizer(seed=1)
    fresh.load_state_dict(state)
    assert (fresh.stepsize, fresh.reg, fresh.k, fresh.last_n_steps.size) == (0.05, 0.01, 3, 3)
    resumed = weights(values)
    for _ in range(3):
        resumed = fresh.step(model, resumed)
    np.testing.assert_array_equal(resumed.numpy(), w.numpy())
    np.testing.assert_array_equal(fresh.metric_tensor, opt.metric_tensor)
    assert fresh.k == opt.k


def _put(key, value):
    def change(state):
        if isinstance(key, tuple):
            state[key[0]][key[1]] = value
        else:
            state[key] = value(state[key]) if callable(value) else value
    return change


@pytest.mark.parametrize("change,match", [
    (_put("k", 0), "'k' must be at least 1, got 0"),
    (_put("k", 2.0), "'k' must be an int, got float"),
    (_put("metric_tensor", lambda m: m.astype(np.complex128)), "'metric_tensor' of dtype complex128"),
    (_put("metric_tensor", lambda m: m[:, :2]), "'metric_tensor' must be a square matrix, got shape [4, 2]"),
    (_put("metric_tensor", [[1.0]]), "'metric_tensor' must be a numpy array, got list"),
    (_put("last_n_steps", np.zeros(0)), "'last_n_steps' must be a list of at least one cost, got shape [0]"),
    (_put("rng", {}), "'rng' is no state of a PCG64 generator"),
    (_put("rng", None), "'rng' must be a dictionary, got NoneType"),
    (_put("hyper_parameters", None), "'hyper_parameters' must be a dictionary, got NoneType"),
    (_put(("hyper_parameters", "stepsize"), "0.1"), "'stepsize' must be a real number, got str"),
    (_put(("hyper_parameters", "resamplings"), 0), "'resamplings' must be at least 1, got 0"),
    (_put(("hyper_parameters", "history_length"), 4), "hold 'history_length', which is no hyper-parameter"),
    (_put("optimizer", "Adam"), "an Adam optimizer: it does not load into a QNSPSAOptimizer"),
])
def test_a_state_that_does_not_fit_is_refused_and_changes_nothing(change, match):
    model, opt = Circuit(ONE_ARG), QNSPSAOptimizer(seed=7)
    opt.step(model, weights(W0))
    state = opt.state_dict()
    change(state)
    other = QNSPSAOptimizer(stepsize=0.2, seed=3)
    other.step(model, weights(W0))
    before = snapshot(vars(other))
    with pytest.raises(ValueError, match=re.escape(match)):
        other.load_state_dict(state)
    assert snapshot(vars(other)) == before


# ---- convergence ---------------------------------------------------------------------------------

VQE = [("ry", [0], (0, 0)), ("ry", [1], (0, 1)), ("cnot", [0, 1], None), ("ry", [0], (0, 2)), ("ry", [1], (0, 3))]
VQE_OBS = {"Z0 Z1": 1.0, "X0": 0.5, "X1": 0.5}


def test_converges_on_a_small_vqe_in_fewer_steps_than_gradient_descent():
    """Both start at the same point (drawn from a fixed generator) with the
    same learning rate 0.02 and run until the energy is within 0.05 of the
    ground energy. Gradient descent uses the exact gradient (parameter
    shift on the dense reference); QN-SPSA runs with its defaults otherwise
    and optimizer seed 0, the first seed tried."""
    lr, budget, target = 0.02, 300, np.linalg.eigvalsh(ref_hamiltonian(VQE_OBS))[0] + 0.05
    start = np.random.default_rng(2).uniform(-np.pi, np.pi, 4)
    energy = lambda x: ref_cost(VQE, [x], VQE_OBS)  # noqa: E731

    def steps_to_target(update, x):
        for t in range(1, budget + 1):
            x = update(x)
            if energy(x) < target:
                return t
        return budget + 1

    def gradient_descent(x):
        shifts = np.identity(4) * np.pi / 2
        return x - lr * np.array([(energy(x + s) - energy(x - s)) / 2 for s in shifts])

    model, opt = Circuit(VQE, obs=VQE_OBS), QNSPSAOptimizer(stepsize=lr, seed=0)
    qnspsa = steps_to_target(lambda x: opt.step(model, weights(x)).numpy(), start)
    assert qnspsa <= budget
    assert qnspsa < steps_to_target(gradient_descent, start)
