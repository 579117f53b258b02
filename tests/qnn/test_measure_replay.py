"""Measuring circuits recorded in just-defined mode (the replay equals direct
execution), the just-return-ops mode, and the measurement of bit-parallel
machines, here against a small stand-in of the qubit-reorder package that
swaps two wires of the local state."""

import sys
import types

import numpy as np
import pytest

import pytorvane.qnn.vqc as vqc
from pytorvane.dtype import kcomplex64, kcomplex128
from pytorvane.qnn.vqc.common.qreadout import HermitianExpval, MeasureAll, Probability, Samples
from pytorvane.qnn.vqc.sv.native.qengine import return_op_list
from pytorvane.tensor import QTensor, permute

H2 = np.array([[2, 1 - 1j, 0, 0.5], [1 + 1j, -1, 0, 0], [0, 0, 0.3, 0], [0.5, 0, 0, 1]])


def circuit(qm):
    vqc.Hadamard(wires=0)(q_machine=qm)
    vqc.RX(init_params=0.7, wires=1)(q_machine=qm)
    vqc.CNOT(wires=[0, 2])(q_machine=qm)
    vqc.RY(init_params=1.1, wires=2, use_dagger=True)(q_machine=qm)
    vqc.CRZ(init_params=0.4, wires=[2, 1])(q_machine=qm)


def machine(dtype=kcomplex128, batch=2, defined=False, grad_switch=""):
    qm = vqc.QEngine(3, dtype=dtype, grad_switch=grad_switch)
    qm.reset_states(batch)
    qm.set_just_defined(defined)
    return qm


MEASUREMENTS = [
    lambda: MeasureAll({"Z0 X1": 0.5, "Y2": -1.0}),
    lambda: MeasureAll([{"Z2": 1}, {"X0 X2": 2}]),
    lambda: Probability(wires=[2, 0]),
    lambda: HermitianExpval({"wires": [1, 2], "observables": H2}),
]


@pytest.mark.parametrize("dtype", [kcomplex64, kcomplex128])
@pytest.mark.parametrize("make", MEASUREMENTS)
def test_replay_of_a_just_defined_circuit_equals_direct_execution(make, dtype):
    direct = machine(dtype)
    circuit(direct)
    expected = make()(direct).to_numpy()
    defined = machine(dtype, defined=True)
    circuit(defined)
    assert [r["kind"] for r in defined.op_history] == ["op"] * 5
    out = make()(defined)
    np.testing.assert_allclose(out.to_numpy(), expected, atol=1e-6 if dtype == kcomplex64 else 1e-12)
    # The replay records nothing; the measurement adds its own record.
    assert [r["kind"] for r in defined.op_history] == ["op"] * 5 + ["measure"]
    assert defined.get_just_defined() is True


def test_samples_replay_the_circuit():
    qm = machine(batch=1, defined=True)
    vqc.PauliX(wires=1)(q_machine=qm)
    np.testing.assert_array_equal(Samples(shots=2)(qm).to_numpy(), [[0, 1, 0]] * 2)


def test_return_op_list_hands_back_the_rebuilt_circuit():
    qm = machine(defined=True)
    circuit(qm)
    before = qm.states
    with return_op_list():
        modules, m_proc = MeasureAll({"Z0 X1": 0.5})(qm)
    assert qm.states is before
    assert [m.name for m in modules] == ["hadamard", "rx", "cnot", "ry", "crz"]
    assert isinstance(m_proc, MeasureAll)
    assert m_proc.obs == {"wires": [[0, 1]], "observables": [["Z", "X"]], "coefficient": [0.5]}
    # The rebuilt measurement, holding a parsed observable, measures again.
    direct = machine()
    circuit(direct)
    np.testing.assert_allclose(m_proc(direct).to_numpy(), MeasureAll({"Z0 X1": 0.5})(direct).to_numpy())


def test_return_op_list_is_ignored_outside_just_defined_mode():
    qm = machine()
    circuit(qm)
    with return_op_list():
        out = MeasureAll({"Z0": 1})(qm)
    assert out.shape == [2, 1]


def test_adjoint_just_defined_measurement_carries_no_history():
    qm = machine(defined=True, grad_switch="adjoint")
    angle = QTensor(np.array([[0.3]]), requires_grad=True)
    vqc.RX(wires=0)(params=angle, q_machine=qm)
    out = MeasureAll({"Z0": 1})(qm)
    assert out.requires_grad is False
    np.testing.assert_allclose(out.to_numpy(), [[np.cos(0.3)]] * 2, rtol=1e-12)
    assert qm.states_before_measure is qm.states


@pytest.mark.parametrize("dtype, batch", [(kcomplex64, 1), (kcomplex128, 2)])
@pytest.mark.parametrize("grad_switch", ["", "adjoint"])
def test_replay_writes_no_state_a_caller_holds(grad_switch, dtype, batch):
    # A replay may write into the machine's state only while nobody else has seen it, and gives the bits of a
    # replay into a new state.
    obs = {"Z0 X1": 0.5, "Y2": -1.0}
    tol = 1e-6 if dtype == kcomplex64 else 1e-12
    direct = machine(dtype, batch)
    circuit(direct)
    expected, final = MeasureAll(obs)(direct).to_numpy(), direct.states.to_numpy()
    results = []
    for caller in ("none", "reads the state", "assigns the state"):
        qm = machine(dtype, batch, defined=True, grad_switch=grad_switch)
        held = None
        if caller == "reads the state":
            held = qm.states
        elif caller == "assigns the state":
            held = qm.states = QTensor(qm.states.to_numpy(), dtype=dtype)
        start = None if held is None else held.to_numpy().copy()
        circuit(qm)
        results.append((MeasureAll(obs)(qm).to_numpy(), qm.states.to_numpy()))
        np.testing.assert_allclose(results[-1][0], expected, atol=tol)
        np.testing.assert_allclose(results[-1][1], final, atol=tol)
        if held is not None:
            np.testing.assert_array_equal(held.to_numpy(), start)
    for written_in_place, *written_anew in zip(*results):
        for other in written_anew:
            np.testing.assert_array_equal(written_in_place, other)


# ---- bit-parallel machines ------------------------------------------------------------------------


@pytest.fixture
def reorder_package(monkeypatch):
    """A stand-in of the qubit-reorder package: the local machine holds the
    whole state, and a reorder step appended after the gates swaps wires 0
    and 1 of it; the distributed expectation measures the local state."""
    package = types.ModuleType("pytorvane.distributed.qubits_reorder")
    calls = []

    class QubitReorderOp:
        def __init__(self, gate_with_qr):
            self.gate_with_qr = gate_with_qr

    def gen_local_qm_and_op_history(q_machine, records):
        calls.append("gen")
        for record in records:  # the records handed over are copies
            record.pop("params_with_autograd", None)
            record["extra"] = True
        local = vqc.QEngine(q_machine.num_wires, dtype=q_machine.dtype, grad_switch=q_machine._grad_switch)
        local.reset_states(q_machine.batch_size)
        local.use_qr = True
        gates = [r for r in records if r["kind"] == "op"]
        measures = [r for r in records if r["kind"] == "measure"]
        return local, gates + [{"kind": "reorder", "swap": (0, 1)}] + measures

    def update_local_states_with_qr(m, local):
        calls.append("reorder")
        a, b = m.gate_with_qr["swap"]
        axes = list(range(local.num_wires + 1))
        axes[a + 1], axes[b + 1] = axes[b + 1], axes[a + 1]
        local.states = permute(local.states, axes)
        local.states_before_measure = local.states

    def measure_full_for_qr(measurements, q_machine):
        calls.append("measure")
        return measurements._default_measure_multi_or_single_obs(q_machine)

    def replay_tiles_from_tape(local, records):
        return False  # the stand-in's reorder step is not on a tape: the rebuilt gates run

    package.QubitReorderOp = QubitReorderOp
    package.gen_local_qm_and_op_history = gen_local_qm_and_op_history
    package.update_local_states_with_qr = update_local_states_with_qr
    package.measure_full_for_qr = measure_full_for_qr
    package.replay_tiles_from_tape = replay_tiles_from_tape
    parent = types.ModuleType("pytorvane.distributed")
    parent.qubits_reorder = package
    monkeypatch.setitem(sys.modules, "pytorvane.distributed", parent)
    monkeypatch.setitem(sys.modules, "pytorvane.distributed.qubits_reorder", package)
    return calls


def bit_parallel_machine(record=True, grad_switch=""):
    qm = machine(defined=True, grad_switch=grad_switch)
    qm.set_save_op_history_flag(True)
    qm.use_qr = True
    if record:
        circuit(qm)
    return qm


def test_distributed_forward_replays_on_the_local_machine(reorder_package):
    qm = bit_parallel_machine()
    records = list(qm.op_history)
    keys = [list(r) for r in records]
    out = MeasureAll({"Z0": 1.0, "X1 Z2": 0.5})(qm)
    assert reorder_package == ["gen", "reorder", "measure"]
    direct = machine()
    circuit(direct)
    # The local state has wires 0 and 1 swapped.
    np.testing.assert_allclose(out.to_numpy(), MeasureAll({"Z1": 1.0, "X0 Z2": 0.5})(direct).to_numpy(), atol=1e-12)
    assert qm.op_history[:5] == records[:5] and all(a is b for a, b in zip(qm.op_history, records))
    assert [list(r) for r in qm.op_history[:5]] == keys
    assert qm.states_before_measure is qm.states


def test_distributed_adjoint_result_carries_no_history(reorder_package):
    qm = bit_parallel_machine(grad_switch="adjoint")
    out = MeasureAll({"Z0": 1.0})(qm)
    assert out.requires_grad is False


def test_distributed_forward_needs_a_recorded_just_defined_machine(reorder_package):
    qm = bit_parallel_machine()
    qm.set_just_defined(False)
    with pytest.raises(AssertionError) as error:
        MeasureAll({"Z0": 1})(qm)
    assert str(error.value) == ""
    with pytest.raises(AssertionError) as error:
        MeasureAll({"Z0": 1})._dist_forward(bit_parallel_machine(record=False))
    assert str(error.value) == "" and reorder_package == []


# ---- an angle changed in place between the call and the measurement -------------------------------------


@pytest.fixture
def backend_of(request):
    """Switches to a flavour's backend; the previous backend (and the torch
    backend's gate-name cache, which a measurement fills) comes back after."""
    from pytorvane import backends

    previous = backends.get_backend_name()
    cached = None

    def switch(flavour):
        nonlocal cached
        if flavour == "torch":
            pytest.importorskip("torch")
            from pytorvane.torch.torch_direct_backend import TorchNativeBackend

            cached = TorchNativeBackend._op_class_dict
            backends.set_backend("torch")

    yield switch
    backends.set_backend(previous)
    if cached is not None:
        from pytorvane.torch.torch_direct_backend import TorchNativeBackend

        TorchNativeBackend._op_class_dict = cached


def _angle_and_change(form):
    """(angle tensor of 0.3, a function changing it in place to 1.3 under no_grad)."""
    if form == "qtensor":
        from pytorvane.tensor import no_grad

        angle = QTensor(np.array([[0.3]], np.float32))

        def change():
            with no_grad():
                angle.copy_value_from(QTensor(np.array([[1.3]], np.float32)))
        return angle, change
    import torch

    # A lazily negated view of -0.3 reads 0.3, and follows its base.
    base = torch.tensor([[-0.3]]) if form == "neg_view" else torch.tensor([[0.3]])
    angle = torch._neg_view(base) if form == "neg_view" else base

    def change():
        with torch.no_grad():
            base.add_(-1.0 if form == "neg_view" else 1.0)
    return angle, change


@pytest.mark.filterwarnings("ignore:.*no gradient")
@pytest.mark.parametrize("deferred", [True, False], ids=["deferred", "eager"])
@pytest.mark.parametrize("decompose", [False, True], ids=["whole", "decomposed"])
@pytest.mark.parametrize("gate", ["RY", "CRY"])
@pytest.mark.parametrize("grad_switch", ["", "adjoint"], ids=["plain", "adjoint"])
@pytest.mark.parametrize("flavour, form", [("native", "qtensor"), ("torch", "torch"), ("torch", "neg_view"),
                                           ("torch_own_routing", "torch")])
def test_a_just_defined_replay_takes_every_angle_at_its_value_at_the_call(backend_of, flavour, form, grad_switch,
                                                                          gate, decompose, deferred):
    backend_of("native" if flavour == "native" else "torch")
    if flavour == "native":
        gates, QEngine = vqc, vqc.QEngine
    else:
        import pytorvane.qnn.vqc.sv.torch as gates
        from pytorvane.qnn.vqc.sv.torch.qengine import QEngine

        if flavour == "torch_own_routing":  # a flavour of its own: its records are written at the call
            class QEngine(QEngine):
                def __setattr__(self, name, value):
                    super().__setattr__(name, value)
    qm = QEngine(2, grad_switch=grad_switch)
    qm.set_defer_gates(deferred)
    qm.reset_states(1)
    qm.set_enable_decompose(decompose)
    qm.set_just_defined(True)
    angle, change = _angle_and_change(form)
    gates.PauliX(wires=0)(q_machine=qm)
    getattr(gates, gate)(wires=[0, 1] if gate == "CRY" else 1)(q_machine=qm, params=angle)
    change()
    out = MeasureAll({"Z1": 1.0})(qm)
    value = out.to_numpy() if isinstance(out, QTensor) else out.detach().numpy()
    # |1> RY(theta)|0> on wire 1, controlled or not: <Z1> = cos(theta) at the call's 0.3
    np.testing.assert_allclose(value.ravel(), [np.cos(0.3)], atol=1e-6)
