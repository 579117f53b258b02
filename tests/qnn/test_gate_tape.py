"""The machine's typed tape: records materialised from it equal the records
written eagerly, a replay from it equals the direct run bit for bit, and an
entry keeps the angle tensor it applied alive."""

import gc
import weakref

import numpy as np
import pytest

import pytorvane.qnn.vqc as vqc
from pytorvane.dtype import kcomplex64, kcomplex128
from pytorvane.nn.parameter import Parameter
from pytorvane.qnn.vqc.common.qreadout import measure_full
from pytorvane import _core
from pytorvane.tensor import QTensor, enable_grad, no_grad
from tests.qnn.test_gates import REFERENCE

N, BATCH = 4, 3


class EagerQEngine(vqc.QEngine):
    """A machine that writes its records as each gate is called (its own
    parameter bookkeeping keeps gate records off the tape)."""

    def add_params_infos(self, params):
        return super().add_params_infos(params)


def circuit(dtype):
    """Every gate kind once on a 4-wire machine, with shared, per-row and
    trainable angles and daggered gates: a list of (gate, call-time angles)."""
    rng = np.random.default_rng(11)
    out = []
    for i, name in enumerate(sorted(REFERENCE)):
        n_wires, k, _ = REFERENCE[name]
        wires = [(i + j) % N for j in range(n_wires)]
        dagger = i % 3 == 1
        if not k:
            out.append((getattr(vqc, name)(wires=wires, use_dagger=dagger), None))
        elif i % 3 == 0:  # a trained parameter of the gate
            out.append((getattr(vqc, name)(has_params=True, trainable=True, wires=wires, use_dagger=dagger,
                                           init_params=rng.uniform(-3, 3, (1, k)), dtype=dtype), None))
        else:  # angles given at the call: one per batch row, or one row shared
            rows = BATCH if i % 3 == 1 else 1
            out.append((getattr(vqc, name)(wires=wires, use_dagger=dagger), QTensor(rng.uniform(-3, 3, (rows, k)))))
    return out


def run(qm, gates, calls=1):
    # A gate called again after its first call runs in one core call where it can.
    qm.reset_states(BATCH)
    for gate, params in gates:
        for _ in range(calls):
            gate(params=params, q_machine=qm)


def comparable(record):
    out = dict(record)
    for key in ("params", "params_with_autograd"):
        if out[key] is not None:
            out[key] = out[key].to_numpy()
    return out


@pytest.mark.parametrize("dtype", [kcomplex64, kcomplex128])
@pytest.mark.parametrize("just_defined", [False, True])
@pytest.mark.parametrize("calls", [1, 2])
def test_materialised_records_equal_the_eager_ones(dtype, just_defined, calls):
    gates = circuit(dtype)
    taped, eager = vqc.QEngine(N, dtype=dtype), EagerQEngine(N, dtype=dtype)
    for qm in (taped, eager):
        qm.set_save_op_history_flag(True)
        qm.set_just_defined(just_defined)
        run(qm, gates, calls)
    assert taped.__dict__["_tape"] is not None and eager.__dict__["_tape"] is None
    assert len(taped.op_history) == len(eager.op_history) == calls * len(gates)
    np.testing.assert_allclose(taped.states.to_numpy(), eager.states.to_numpy(),
                               atol=1e-6 if dtype == kcomplex64 else 1e-12)
    for mine, theirs in zip(taped.op_history, eager.op_history):
        assert mine["params_with_autograd"] is theirs["params_with_autograd"]
        a, b = comparable(mine), comparable(theirs)
        for key in a:
            np.testing.assert_equal(a[key], b[key], err_msg=key)
    assert taped.total_params == eager.total_params and taped.total_train_params == eager.total_train_params
    assert taped.train_params_indices == eager.train_params_indices
    assert [r["input_or_w"] for r in taped.params_dict.values()] == \
        [r["input_or_w"] for r in eager.params_dict.values()]
    assert [r["total_params"] for r in taped.params_dict.values()] == \
        [r["total_params"] for r in eager.params_dict.values()]


def test_records_keep_their_order_across_reads_and_other_writers():
    qm = vqc.QEngine(2)
    qm.set_save_op_history_flag(True)
    vqc.RX(init_params=0.1, wires=0)(q_machine=qm)
    assert [r["name"] for r in qm.op_history] == ["rx"]
    vqc.CNOT(wires=[0, 1])(q_machine=qm)
    vqc.MeasureAll({"Z0": 1.0})(q_machine=qm)  # a measurement record, after the pending gate
    vqc.RY(init_params=0.2, wires=1)(q_machine=qm)
    assert [r.get("name") for r in qm.op_history] == ["rx", "cnot", "measureall", "ry"]
    qm.op_history = []  # assigned: what the tape held so far is gone from the run's records
    vqc.RZ(init_params=0.3, wires=1)(q_machine=qm)
    assert [r["name"] for r in qm.op_history] == ["rz"]
    assert qm.total_params == 3


@pytest.mark.parametrize("dtype", [kcomplex64, kcomplex128])
def test_replay_from_the_tape_equals_the_direct_run_bit_for_bit(monkeypatch, dtype):
    gates = [(g, p) for g, p in circuit(dtype) if g.name not in ("multicontrolledx",)]
    measure = vqc.MeasureAll([{f"Z{w}": 1.0} for w in range(N)])
    direct = vqc.QEngine(N, dtype=dtype)
    run(direct, gates)
    expected_state, expected = direct.states.to_numpy(), measure(q_machine=direct).to_numpy()

    def no_rebuild(*args, **kwargs):
        raise AssertionError("the replay rebuilt gate objects")

    monkeypatch.setattr(measure_full, "replay_gate_records", no_rebuild)
    monkeypatch.setattr(measure_full, "construct_modules_from_ops", no_rebuild)
    defined = vqc.QEngine(N, dtype=dtype)
    defined.set_just_defined(True)
    run(defined, gates)
    got = measure(q_machine=defined).to_numpy()
    np.testing.assert_array_equal(defined.states.to_numpy(), expected_state)
    np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("dtype, tol", [(kcomplex64, 2e-5), (kcomplex128, 1e-12)])
def test_a_replay_without_gradient_runs_the_tape_as_one_circuit(dtype, tol):
    # Without gradient the whole tape goes through the cache-blocked run
    # (fused, so equal within rounding), into a new state.
    gates = [(g, p) for g, p in circuit(dtype) if g.name != "multicontrolledx"]
    gates += [(vqc.RING_CNOT(wires=[0, 2, 3], use_dagger=dagger), None) for dagger in (False, True)]
    direct = vqc.QEngine(N, dtype=dtype)
    run(direct, gates)
    defined = vqc.QEngine(N, dtype=dtype)
    defined.set_just_defined(True)
    run(defined, gates)
    start = defined.states
    held = start.to_numpy().copy()
    with no_grad():
        replayed = defined.tape.replay(start.data)
    np.testing.assert_allclose(np.asarray(replayed), direct.states.to_numpy(), atol=tol)
    np.testing.assert_array_equal(start.to_numpy(), held)


def test_a_refused_run_without_gradient_writes_nothing():
    qm = vqc.QEngine(2, dtype=kcomplex128)
    qm.set_just_defined(True)
    qm.reset_states(3)
    vqc.Hadamard(wires=0)(q_machine=qm)
    vqc.RY(wires=1)(params=QTensor(np.array([[0.1], [0.2], [0.3]])), q_machine=qm)  # one angle per row
    tape = qm.__dict__["_tape"]
    state = vqc.QEngine(2, dtype=kcomplex128)
    state.reset_states(2)
    before = state.states.to_numpy().copy()
    with no_grad(), pytest.raises(ValueError):
        tape.run(state.states.data, 0, len(tape))
    np.testing.assert_array_equal(state.states.to_numpy(), before)


@pytest.mark.parametrize("dtype", [kcomplex64, kcomplex128])
@pytest.mark.parametrize("angle_dtype", [np.float32, np.float64])
def test_each_entry_run_without_gradient_gives_what_its_gate_kernel_gives(kernel_set, dtype, angle_dtype):
    # Without gradient an entry's matrix is computed from its angles in the
    # run's own storage, converted as its gate kernel converts them. Alone
    # (nothing to fuse) it must give what that kernel gives with gradients
    # on: bit for bit with the baseline loops (the same arithmetic on the
    # same matrix), within a rounding with AVX2 (whose gate loops use FMA).
    # Angles shared, one per row, or a column of a wider array (strided);
    # every third gate daggered.
    rng = np.random.default_rng(12)
    qm = vqc.QEngine(N, dtype=dtype)
    qm.set_just_defined(True)
    qm.reset_states(BATCH)
    for i, name in enumerate(sorted(REFERENCE)):
        n_wires, k, _ = REFERENCE[name]
        params = None
        if k:
            rows = (1, BATCH, BATCH)[i % 3]
            wide = QTensor(rng.uniform(-3, 3, (rows, k + 1)).astype(angle_dtype))
            params = wide[:, 1:] if i % 3 == 2 else QTensor(wide.to_numpy()[:, :k].copy())
        gate = getattr(vqc, name)(wires=[(i + j) % N for j in range(n_wires)], use_dagger=i % 3 == 1)
        gate(params=params, q_machine=qm)
    tape = qm.__dict__["_tape"]
    shape = (BATCH,) + (2,) * N
    start = QTensor((rng.normal(size=shape) + 1j * rng.normal(size=shape)).astype(
        np.complex64 if dtype == kcomplex64 else np.complex128)).data
    eps = np.finfo(np.float32 if dtype == kcomplex64 else np.float64).eps
    for i in range(len(tape)):
        if not tape.runnable(i, i + 1):
            continue
        with no_grad():
            got = np.asarray(tape.run(start, i, i + 1, True))
        want = np.asarray(tape.run(start, i, i + 1, True))
        if kernel_set == "baseline":
            np.testing.assert_array_equal(got, want, err_msg=str(tape.entries(i)[0][0]))
        else:
            np.testing.assert_allclose(got, want, rtol=0, atol=8 * eps * np.abs(want).max(),
                                       err_msg=str(tape.entries(i)[0][0]))


def test_a_gate_the_core_cannot_run_replays_through_rebuilt_gates():
    matrix = np.linalg.qr(np.random.default_rng(2).normal(size=(4, 4)) + 0j)[0]
    measure = vqc.MeasureAll({"Z0": 1.0, "X1": 0.5})
    results = []
    for just_defined in (False, True):
        qm = vqc.QEngine(2, dtype=kcomplex128)
        qm.set_just_defined(just_defined)
        qm.reset_states(1)
        vqc.Hadamard(wires=0)(q_machine=qm)
        vqc.unitary(qm, [0, 1], matrix)
        vqc.RY(init_params=0.4, wires=1)(q_machine=qm)
        results.append(measure(q_machine=qm).to_numpy())
    np.testing.assert_allclose(results[1], results[0], atol=1e-12)


def test_an_entry_keeps_the_angle_it_applied_until_the_run_ends():
    qm = vqc.QEngine(2)
    qm.set_just_defined(True)
    qm.reset_states(1)
    angle = QTensor(np.array([[0.9]], np.float32))
    vqc.rx(qm, 0, angle)
    held = weakref.ref(angle)
    del angle
    gc.collect()
    assert held() is not None  # the tape holds it: a replay never reads a freed tensor
    direct = vqc.QEngine(2)
    vqc.rx(direct, 0, QTensor(np.array([[0.9]], np.float32)))
    np.testing.assert_array_equal(vqc.MeasureAll({"Y0": 1.0})(q_machine=qm).to_numpy(),
                                  vqc.MeasureAll({"Y0": 1.0})(q_machine=direct).to_numpy())
    qm.reset_states(1)
    gc.collect()
    assert held() is None  # a new run drops the old entries and their tensors


def test_a_trained_parameter_recorded_on_the_tape_gets_its_gradient():
    # The records materialised from the tape carry the applied tensor on the graph.
    gate = vqc.RY(has_params=True, trainable=True, init_params=0.7, wires=0)
    qm = vqc.QEngine(1)
    qm.set_save_op_history_flag(True)
    gate(q_machine=qm)
    (record,) = qm.op_history
    assert record["params_with_autograd"] is gate.params and isinstance(gate.params, Parameter)
    assert record["trainable"] and qm.train_params_indices == [0]


def test_a_copied_machine_and_gate_keep_their_records_and_run():
    import copy

    qm = vqc.QEngine(2, dtype=kcomplex128)
    qm.set_save_op_history_flag(True)
    gate = vqc.RX(init_params=0.3, wires=0, dtype=kcomplex128)
    gate(q_machine=qm)
    vqc.CNOT(wires=[0, 1])(q_machine=qm)
    twin, twin_gate = copy.deepcopy(qm), copy.deepcopy(gate)
    assert [r["name"] for r in twin.op_history] == ["rx", "cnot"] == [r["name"] for r in qm.op_history]
    twin_gate(q_machine=twin)
    gate(q_machine=qm)
    np.testing.assert_array_equal(twin.states.to_numpy(), qm.states.to_numpy())
    assert [r["name"] for r in twin.op_history] == ["rx", "cnot", "rx"]


@pytest.mark.parametrize("dtype, tol", [(kcomplex64, 2e-5), (kcomplex128, 1e-12)])
def test_adjoint_sweep_over_the_tape_equals_the_sweep_over_rebuilt_gates(dtype, tol):
    from pytorvane.backends import global_backend
    from pytorvane.qnn.vqc.common.qreadout.utils import load_measure_obs
    from pytorvane.qnn.vqc.sv.common import adjoint_diff as ad

    rng = np.random.default_rng(8)
    qm = vqc.QEngine(N, dtype=dtype, grad_switch="adjoint")
    qm.reset_states(BATCH)
    measure = vqc.MeasureAll([{"Z0": 1.0, "X2 Y3": 0.5}, {"Y1": -2.0}])
    with ad.AdjointRunningScope(qm):
        for i, name in enumerate(sorted(REFERENCE)):
            n_wires, k, _ = REFERENCE[name]
            if k > 1 or name == "MultiControlledX":
                continue
            wires = [(i + j) % N for j in range(n_wires)]
            gate = getattr(vqc, name)(wires=wires, use_dagger=i % 2 == 1)
            params = None
            if k:
                params = QTensor(rng.uniform(-3, 3, (BATCH if i % 3 else 1, 1)))
                params.requires_grad = i % 4 != 0
            gate(params=params, q_machine=qm)
        measure(q_machine=qm)
    plan = ad._tape_plan(qm)
    assert plan is not None
    from_tape = ad._tape_jacobian(qm, plan)
    observables = load_measure_obs(qm.op_history, N, return_obs=True)
    rebuilt = ad.adjoint_diff_calc(qm, N, observables, vqc.op_history_to_list(qm.op_history,
                                                                               global_backend.op_class_dict()))
    np.testing.assert_allclose(from_tape.to_numpy(), rebuilt.to_numpy(), atol=tol)


@pytest.mark.parametrize("dtype, tol", [(kcomplex64, 2e-6), (kcomplex128, 1e-14)])
@pytest.mark.parametrize("detached", [False, True])
def test_chosen_entries_run_in_one_call_as_the_recorded_range_would(dtype, tol, detached):
    # With gradient on, one run over chosen entries (any order, repeats)
    # carries its state from gate to gate as a run over a range does: bit for
    # bit what the same gates recorded in that order give, within rounding
    # what each entry run alone gives, and the state handed in is kept.
    gates = [(g, p) for g, p in circuit(dtype) if g.name != "multicontrolledx"]
    indices = [int(i) for i in np.random.default_rng(5).permutation(len(gates))] + [0, 0]
    machines = []
    for order in (gates, [gates[i] for i in indices]):
        qm = vqc.QEngine(N, dtype=dtype)
        qm.set_save_op_history_flag(True)
        run(qm, order)
        machines.append(qm.tape.held()[0])
    tape, in_order = machines
    start = vqc.QEngine(N, dtype=dtype)
    start.reset_states(BATCH)
    state = start.states.data
    held = np.asarray(state).copy()
    got = np.asarray(tape.run_entries(state, indices, detached))
    np.testing.assert_array_equal(got, np.asarray(in_order.run(state, 0, len(in_order), detached)))
    alone = state
    for i in indices:
        alone = tape.run(alone, i, i + 1, detached)
    np.testing.assert_allclose(got, np.asarray(alone), atol=tol)
    np.testing.assert_array_equal(np.asarray(state), held)


@pytest.mark.parametrize("layout, grad, written", [("contiguous", False, True), ("strided", False, False),
                                                    ("contiguous", True, False)])
def test_a_run_in_place_writes_the_state_itself_only_where_it_can(layout, grad, written):
    # Without gradient a contiguous state is written and handed back as the
    # same object; a strided state, or a run with gradients on, gives a new
    # state and leaves the input as it was. The values never differ.
    qm = vqc.QEngine(2, dtype=kcomplex128)
    qm.set_just_defined(True)
    qm.reset_states(3)
    vqc.Hadamard(wires=0)(q_machine=qm)
    vqc.RY(wires=1)(params=QTensor(np.array([[0.1], [0.2], [0.3]])), q_machine=qm)
    vqc.CNOT(wires=[0, 1])(q_machine=qm)
    tape = qm.__dict__["_tape"]
    rng = np.random.default_rng(4)
    psi = rng.normal(size=(3, 4)) + 1j * rng.normal(size=(3, 4))
    state = (_core.torvane.autograd.transpose(QTensor(np.ascontiguousarray(psi.T)).data, 0, 1)
             if layout == "strided" else QTensor(psi.copy()).data)
    with no_grad():
        want = np.asarray(tape.run(QTensor(psi.copy()).data, 0, len(tape), True))
        if grad:
            with enable_grad():
                out = tape.run(state, 0, len(tape), True, True)
        else:
            out = tape.run(state, 0, len(tape), True, True)
    assert (out is state) == written
    np.testing.assert_allclose(np.asarray(out), want, atol=1e-12)
    np.testing.assert_array_equal(np.asarray(state), want if written else psi)


def _sweep_circuit(dtype, shift=None):
    """A machine that ran every gate kind of at most one angle (daggered
    ones, per-row and shared angles) with its tape, and each angled gate's
    entry; ``shift``: (gate number, step) added to that gate's angles."""
    rng = np.random.default_rng(21)
    qm = vqc.QEngine(N, dtype=dtype)
    qm.set_save_op_history_flag(True)
    qm.reset_states(BATCH)
    angled = []
    for i, name in enumerate(sorted(REFERENCE)):
        n_wires, k, _ = REFERENCE[name]
        if k > 1 or name == "MultiControlledX":
            continue
        params = None
        if k:
            angles = rng.uniform(-3, 3, (BATCH if i % 3 else 1, 1))
            if shift is not None and shift[0] == len(angled):
                angles = angles + shift[1]
            params = QTensor(angles)
            angled.append(len(qm.tape.held()[0]))
        getattr(vqc, name)(wires=[(i + j) % N for j in range(n_wires)], use_dagger=i % 2 == 1)(
            params=params, q_machine=qm)
    return qm, angled


def _reversed_topological(tape, rng):
    """The tape's entries in a random order of the sweep: an entry comes once
    every later entry that shares a wire with it has come."""
    wires = [set(info[1]) for info, _, _ in tape.entries(0)]
    left, out = list(range(len(wires))), []
    while left:
        ready = [i for i in left if not any(j > i and wires[j] & wires[i] for j in left)]
        pick = ready[rng.integers(len(ready))]
        left.remove(pick)
        out.append(pick)
    return out


@pytest.mark.parametrize("dtype, tol", [(kcomplex64, 2e-5), (kcomplex128, 1e-12)])
def test_sweep_over_listed_entries_equals_the_range_sweep_and_finite_differences(dtype, tol):
    qm, angled = _sweep_circuit(dtype)
    tape = qm.tape.held()[0]
    assert tape.runnable(0, len(tape), True)
    columns = [-1] * len(tape)
    for column, entry in enumerate(angled):
        columns[entry] = column
    psi = np.asarray(qm.states.data).reshape(BATCH, -1)
    z = np.array([1, -1])[(np.arange(2**N) >> (N - 1)) & 1]  # Z on wire 0
    rng = np.random.default_rng(2)
    noise = rng.normal(size=(BATCH, 2**N)) + 1j * rng.normal(size=(BATCH, 2**N))
    bras = np.stack([z * psi, noise], axis=1).astype(psi.dtype)
    real = np.float64 if dtype == kcomplex128 else np.float32

    def sweep(indices=None, final_states=True):
        k, b = _core.Tensor(psi.copy()), _core.Tensor(bras.copy())
        jac = _core.Tensor(np.zeros((BATCH, 2, len(angled)), dtype=real))
        if indices is None:
            tape.adjoint(k, b, jac, columns, 0, len(tape))
        else:
            tape.adjoint_entries(k, b, jac, [columns[i] for i in indices], indices, None, final_states)
        return np.asarray(k), np.asarray(b), np.asarray(jac)

    whole = sweep()
    for indices in [list(range(len(tape) - 1, -1, -1))] + [_reversed_topological(tape, np.random.default_rng(s))
                                                          for s in range(3)]:
        for got, want in zip(sweep(indices), whole):
            np.testing.assert_allclose(got, want, atol=tol)
        np.testing.assert_allclose(sweep(indices, final_states=False)[2], whole[2], atol=tol)
    if dtype == kcomplex128:
        for column in range(len(angled)):
            sides = []
            for step in (1e-6, -1e-6):
                shifted, _ = _sweep_circuit(dtype, (column, step))
                state = np.asarray(shifted.states.data).reshape(BATCH, -1)
                sides.append(np.einsum("bi,i,bi->b", state.conj(), z, state).real)
            np.testing.assert_allclose(whole[2][:, 0, column], (sides[0] - sides[1]) / 2e-6, atol=1e-6)


def test_a_refused_listed_sweep_writes_nothing():
    qm, angled = _sweep_circuit(kcomplex128)
    tape = qm.tape.held()[0]
    wires = [set(info[1]) for info, _, _ in tape.entries(0)]
    backward = list(range(len(tape) - 1, -1, -1))
    late = next(i for i in backward if any(wires[j] & wires[i] for j in range(i)))
    early = max(j for j in range(late) if wires[j] & wires[late])
    swapped = [early if i == late else late if i == early else i for i in backward]
    rng = np.random.default_rng(4)
    ket = rng.normal(size=(BATCH, 2**N)) + 1j * rng.normal(size=(BATCH, 2**N))
    bras = rng.normal(size=(BATCH, 1, 2**N)) + 1j * rng.normal(size=(BATCH, 1, 2**N))
    cases = [
        (backward + [backward[-1]], None, ValueError, f"^tape: entry {backward[-1]} is listed twice$"),
        (swapped, None, ValueError, f"^tape: entry {late} is listed after entry {early}, a later gate on wire \\d$"),
        ([len(tape)], None, IndexError, f"^tape: entry {len(tape)} out of {len(tape)}$"),
        ([-1], None, IndexError, f"^tape: entry -1 out of {len(tape)}$"),
        (backward, [0, 1, 2, -1], ValueError, "^tape: a gate acts on wire 3, which the wire map does not place"),
    ]
    for indices, wire_map, error, message in cases:
        k, b, jac = _core.Tensor(ket.copy()), _core.Tensor(bras.copy()), _core.Tensor(np.zeros((BATCH, 1, 4)))
        with pytest.raises(error, match=message):
            tape.adjoint_entries(k, b, jac, [-1] * len(indices), indices, wire_map)
        np.testing.assert_array_equal(np.asarray(k), ket)
        np.testing.assert_array_equal(np.asarray(b), bras)
        np.testing.assert_array_equal(np.asarray(jac), 0)
    with pytest.raises(ValueError, match="^tape: one Jacobian column per listed entry is needed$"):
        tape.adjoint_entries(_core.Tensor(ket.copy()), _core.Tensor(bras.copy()),
                             _core.Tensor(np.zeros((BATCH, 1, 4))), [-1], backward)
