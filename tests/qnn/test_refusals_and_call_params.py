"""Gate calls that must agree however they are routed, and refused calls that
must leave the machine exactly as it was."""

import math

import numpy as np
import pytest
import torch

import pytorvane.qnn.vqc as vqc
import pytorvane.tensor
from pytorvane import _core, backends
from pytorvane.dtype import kcomplex128, kfloat32, kfloat64, kint32
from pytorvane.qnn.vqc import QEngine
from pytorvane.qnn.vqc.common.qgateop import operation_derivative
from pytorvane.qnn.vqc.common.qreadout import expval
from pytorvane.qnn.vqc.common.qreadout.qstats import VQC_VN_Entropy
from pytorvane.qnn.vqc.sv.native.qnspsa import QNSPSAOptimizer
from pytorvane.tensor import QTensor
from tests.qnn.test_gates import apply_np, reference


def random_machine(n, batch, seed=0, dtype=kcomplex128, **kwargs):
    """A machine holding random normalised rows."""
    rng = np.random.default_rng(seed)
    a = rng.standard_normal((batch, 2**n)) + 1j * rng.standard_normal((batch, 2**n))
    a /= np.linalg.norm(a, axis=1, keepdims=True)
    qm = QEngine(n, dtype=dtype, **kwargs)
    qm.reset_states(batch)
    qm.states = QTensor(a.reshape([batch] + [2] * n), dtype=dtype)
    return qm


# ---- decomposition takes the angles of the call ---------------------------------------------

DECOMPOSED = [("CRX", [0, 2]), ("IsingXY", [2, 1]), ("U2", [1]), ("U3", [0]), ("Rot", [2]), ("CRot", [1, 0]),
              ("DoubleExcitation", [3, 1, 0, 2]), ("MultiRZ", [0, 1, 3]), ("CRZ", [3, 0]), ("RZZ", [1, 2])]


@pytest.mark.parametrize("name, wires", DECOMPOSED)
@pytest.mark.parametrize("dagger", [False, True])
@pytest.mark.parametrize("has_params", [False, True])
def test_decomposed_call_uses_the_call_angles(name, wires, dagger, has_params):
    cls = getattr(vqc, name)
    rng = np.random.default_rng(len(name))
    angles = rng.uniform(-3, 3, (2, cls.num_params))  # one row per batch row
    results = []
    for decompose in (False, True):
        qm = random_machine(4, 2)
        qm.set_enable_decompose(decompose)
        gate = cls(wires=wires, use_dagger=dagger, has_params=has_params, dtype=kcomplex128)
        gate(params=QTensor(angles), q_machine=qm)
        results.append(qm.states.to_numpy())
    np.testing.assert_allclose(results[1], results[0], atol=1e-10)


def test_decomposed_call_angles_of_float32_reach_the_parts():
    # The reproducer of the fault: a gate without parameters of its own, on |10>.
    states = []
    for decompose in (False, True):
        qm = QEngine(2)
        qm.reset_states(1)
        qm.set_enable_decompose(decompose)
        vqc.PauliX(wires=0)(q_machine=qm)
        vqc.CRX(wires=[0, 1])(params=QTensor(np.array([[0.7]], np.float32)), q_machine=qm)
        states.append(qm.states.to_numpy())
    np.testing.assert_allclose(states[1], states[0], atol=1e-6)
    np.testing.assert_allclose(states[0].reshape(-1), [0, 0, math.cos(0.35), -1j * math.sin(0.35)], atol=1e-6)


# ---- a refused call changes nothing --------------------------------------------------------------


def _snapshot(qm):
    return (qm.states.to_numpy().copy(), len(qm.op_history), qm.total_params, qm.total_train_params,
            list(qm.train_params_indices), len(qm.params_dict), qm.batch_size, list(qm.veltorir_str_list))


def _decomposed_rxx_off_the_machine(qm):
    vqc.RXX(init_params=0.3, wires=[0, 5])(q_machine=qm)


def _zero_rows_on_a_defining_machine(qm):
    qm.set_just_defined(True)
    try:
        vqc.rot(qm, [0], params=np.zeros((0, 3)))
    finally:
        qm.set_just_defined(False)


def _expval_off_the_machine(qm):
    expval(qm, [0, 5], [vqc.PauliX(wires=0), vqc.PauliZ(wires=5)])


def _huge_reset(qm):
    qm.reset_states(2**62)


def _huge_reset_with_ir(qm):
    qm.save_ir = True
    try:
        qm.reset_states(2**40)
    finally:
        qm.save_ir = False


def _too_many_rows_of_a_controlled_phase(qm):
    vqc.ControlledPhaseShift(wires=[0, 1, 2])(params=np.zeros((10**5, 1)), q_machine=qm)


def _too_many_rows_of_a_decomposed_gate(qm):
    vqc.CRX(wires=[0, 2])(params=np.zeros((5, 1)), q_machine=qm)


def _too_many_rows_of_a_multi_control_rz(qm):
    vqc.multi_control_rz(qm, [[0, 1], [2]], params=np.zeros((10**5, 1)))


@pytest.mark.parametrize("grad_switch", ["", "adjoint"])
@pytest.mark.parametrize("refused, error", [
    (_decomposed_rxx_off_the_machine, ValueError),
    (_zero_rows_on_a_defining_machine, ValueError),
    (_expval_off_the_machine, ValueError),
    (_huge_reset, ValueError),
    (_huge_reset_with_ir, MemoryError),
    (_too_many_rows_of_a_controlled_phase, ValueError),
    (_too_many_rows_of_a_multi_control_rz, ValueError),
    (_too_many_rows_of_a_decomposed_gate, ValueError),
])
def test_refused_call_leaves_the_machine_unchanged(refused, error, grad_switch):
    qm = random_machine(3, 1, grad_switch=grad_switch)
    qm.set_save_op_history_flag(True)
    qm.set_enable_decompose(True)
    vqc.RY(has_params=True, trainable=True, wires=1)(q_machine=qm)  # a run with a record and a parameter
    before = _snapshot(qm)
    with pytest.raises(error):
        refused(qm)
    after = _snapshot(qm)
    np.testing.assert_array_equal(after[0], before[0])
    assert after[1:] == before[1:]


def _records(qm):
    return [(r["name"], r["wires"], r["param_index"], r["trainable"]) for r in qm.op_history], qm.total_params


@pytest.mark.parametrize("grad_switch", ["", "adjoint"])
@pytest.mark.parametrize("history_read_before_refusal", [False, True])
def test_a_decomposed_gate_refused_partway_puts_back_the_records_left_unbuilt(grad_switch,
                                                                              history_read_before_refusal):
    def refuse(q_machine):
        if history_read_before_refusal:
            q_machine.op_history  # builds every record, those of this call's first sub-gates too
        raise ValueError("refused partway")

    qm = random_machine(3, 1, grad_switch=grad_switch)
    qm.set_save_op_history_flag(True)
    qm.set_enable_decompose(True)
    vqc.RY(has_params=True, trainable=True, wires=1)(q_machine=qm)  # pending on the tape
    own = qm.__dict__
    vqc.RZZ(has_params=True, trainable=True, wires=[0, 2])(q_machine=qm)  # decomposed, accepted
    tape_before, flushed_before = len(own["_tape"]), qm.tape.whole()[1][0]
    assert tape_before == 4 and flushed_before == 0  # the decomposed call built no record
    state = dict.__getitem__(qm._buffers, "states")
    values = state.to_numpy().copy()
    crx = vqc.CRX(has_params=True, trainable=True, wires=[0, 1])
    crx.__dict__["_get_decomp_ops"] = lambda **kwargs: type(crx)._get_decomp_ops(crx, **kwargs) + [refuse]
    with pytest.raises(ValueError, match="refused partway"):
        crx(q_machine=qm)
    assert (len(own["_tape"]), qm.tape.whole()[1][0]) == (tape_before, flushed_before)
    assert dict.__getitem__(qm._buffers, "states") is state
    np.testing.assert_array_equal(state.to_numpy(), values)
    # The records built now are those of the accepted calls alone.
    kept = _records(qm)
    assert kept == ([("ry", [1], [0], True), ("cnot", [0, 2], [], False), ("rz", [2], [1], True),
                     ("cnot", [0, 2], [], False)], 2)


# ---- angles the native kernels cannot read -------------------------------------------------------

FOREIGN_ANGLES = {"torch": lambda a: torch.tensor(a), "numpy": lambda a: a}


@pytest.mark.parametrize("kind", sorted(FOREIGN_ANGLES))
@pytest.mark.parametrize("given", ["init_params", "params"])
@pytest.mark.parametrize("name, wires", [("RX", [1]), ("CRY", [2, 0]), ("U3", [0])])
def test_angles_of_another_library_are_converted_where_they_are_given(kind, given, name, wires):
    cls = getattr(vqc, name)
    angles = np.random.default_rng(len(name)).uniform(-3, 3, (1, cls.num_params))
    qm = random_machine(3, 2)
    expected = apply_np(qm.states.to_numpy(), reference(name, angles[0]), wires)
    value = FOREIGN_ANGLES[kind](angles)
    if given == "init_params":
        cls(init_params=value, wires=wires, dtype=kcomplex128)(q_machine=qm)
    else:
        cls(wires=wires, dtype=kcomplex128)(params=value, q_machine=qm)
    np.testing.assert_allclose(qm.states.to_numpy(), expected, atol=1e-6)


def _gate_made_under_the_torch_backend():
    previous = backends.get_backend_name()
    backends.set_backend("torch")
    try:
        return vqc.RX(has_params=True, wires=[0])
    finally:
        backends.set_backend(previous)


def _numpy_angles_set_on_the_gate(gate):
    gate.params = np.array([[0.3]])


FOREIGN_HELD = {
    # name: (gate before its first call, change after a first call or None)
    "a gate made under the torch backend": (_gate_made_under_the_torch_backend, None),
    "numpy angles set on the gate": (lambda: vqc.RX(has_params=True, wires=[0]), _numpy_angles_set_on_the_gate),
    "angles replaced after the route compiled": (
        lambda: vqc.RX(init_params=0.2, wires=[0], dtype=kcomplex128),
        lambda gate: setattr(gate, "params", torch.tensor([[0.3]]))),
}


@pytest.mark.parametrize("grad_switch", ["", "adjoint"])
@pytest.mark.parametrize("case", sorted(FOREIGN_HELD))
def test_a_gate_holding_angles_of_another_library_is_refused_changing_nothing(case, grad_switch):
    make, change = FOREIGN_HELD[case]
    qm = random_machine(2, 1, grad_switch=grad_switch)
    qm.set_save_op_history_flag(True)
    gate = make()
    if change is not None:
        gate(q_machine=qm)  # compiled, run and recorded
        change(gate)
    before = _snapshot(qm)
    with pytest.raises(TypeError, match="tensor of the native backend"):
        gate(q_machine=qm)
    after = _snapshot(qm)
    np.testing.assert_array_equal(after[0], before[0])
    assert after[1:] == before[1:]


def test_the_core_tape_refuses_what_is_not_a_core_tensor():
    tape_gate = _core.torvane.TapeGate.make("rx", None, [0], fused=True)
    tape = _core.torvane.GateTape()
    state = QTensor(np.eye(1, 2, dtype=np.complex128)).data
    for angles in (torch.tensor([[0.3]]), np.array([[0.3]]), "0.3"):
        with pytest.raises(TypeError, match="tensor of the native backend"):
            tape.append(tape_gate, angles)
        with pytest.raises(TypeError, match="tensor of the native backend"):
            tape_gate(state, angles)
    assert len(tape) == 0
    with pytest.raises(TypeError, match="matrix must be a core tensor"):
        _core.torvane.TapeGate.make("hadamard", None, [0], matrix=np.eye(2))
    with pytest.raises(TypeError, match="table's coef must be a core tensor"):
        entry = QTensor(np.arange(4)).data
        _core.torvane.TapeGate.make("rx", None, [0], table=(entry, np.ones(4), entry, 2, kcomplex128, kfloat64))


def test_an_entry_the_runtime_applies_keeps_another_librarys_angles_as_given():
    # The entry a torch machine records: its gate is the runtime's, its angles the torch tensor itself, which
    # the core neither copies nor reads; a sweep or a run of it is refused with the tape unchanged.
    info = ("rx", (0,), False, {}, kcomplex128)
    tape_gate = _core.torvane.TapeGate.make("rx", info, [0])
    tape = _core.torvane.GateTape()
    angles = torch.tensor([[0.3]], requires_grad=True)
    tape.append(tape_gate, angles)
    tape.append(tape_gate, None)
    ((got_info, got, raw), (_, nothing, no_raw)) = tape.entries()
    assert got_info == info and got is angles and raw is None and nothing is None and no_raw is None
    assert len(tape.sources()) == 1 and tape.sources()[0] is angles and not tape.runnable(0, 2)
    with pytest.raises(ValueError, match=r"^tape: entry 0 holds angles of another library \(torch.Tensor\)"):
        tape.sweep_columns(1, 2)
    state = QTensor(np.eye(1, 2, dtype=np.complex128)).data
    with pytest.raises(ValueError, match="^tape: entry 0 is applied by the runtime$"):
        tape.run_entries(state, [0], True)
    for refused in ("0.3", 0.3, [[0.3]]):  # not a tensor
        with pytest.raises(TypeError, match="tensor of the native backend"):
            tape.append(tape_gate, refused)
    assert len(tape) == 2


@pytest.mark.parametrize("begin", [0, 1, 2, 5])
def test_the_entries_and_the_gates_of_a_tape_from_an_entry_on(begin):
    make = _core.torvane.TapeGate.make
    tape = _core.torvane.GateTape()
    tape.append(make("hadamard", "h", [0]), None)
    tape.append_record({"kind": "measure"})
    entries, gates = tape.entries(begin), _core.torvane.tape_gates(tape, begin)
    assert [info for info, _, _ in entries] == ["h", None][begin:]
    assert [None if g is None else g.info for g in gates] == ["h", None][begin:]


@pytest.mark.parametrize("index", [-1, 2, 7])
def test_an_entry_position_past_the_tape_is_refused_by_each_reader_alike(index):
    make = _core.torvane.TapeGate.make
    tape = _core.torvane.GateTape()
    for wire in (0, 1):
        tape.append(make("hadamard", None, [wire], matrix=QTensor(np.eye(2, dtype=np.complex128) / 1.0).data), None)
    state = QTensor(np.eye(1, 4, dtype=np.complex128).reshape(1, 2, 2)).data
    bras = QTensor(np.zeros((1, 1, 2, 2), dtype=np.complex128)).data
    jac = QTensor(np.zeros((1, 1, 1))).data
    message = f"^tape: entry {index} out of 2$"
    with pytest.raises(IndexError, match=message):
        tape.run_entries(state, [0, index], True)
    with pytest.raises(IndexError, match=message):
        tape.adjoint_entries(state, bras, jac, [-1, -1], [0, index])
    np.testing.assert_array_equal(np.asarray(state), np.eye(1, 4).reshape(1, 2, 2))


# ---- objects made under one backend, used under the other -----------------------------------------

NATIVE, TORCH = "pytorvane-ad", "torch"


def _wrapper():
    return {"t": QTensor(np.ones((1, 1), np.float32))}


def _machine(make=QEngine):
    qm = make(2)
    qm.set_save_op_history_flag(True)
    vqc.Hadamard(wires=0)(q_machine=qm)
    return {"qm": qm}


def _torch_flavour_machine():
    from pytorvane.qnn.vqc.sv.torch.qengine import QEngine as TorchQEngine

    return _machine(TorchQEngine)


def _machine_and_trained_gate():
    return dict(_machine(), gate=vqc.RX(has_params=True, trainable=True, wires=[1]))


def _call(gate_name, wires):
    return lambda o: getattr(vqc, gate_name)(wires=wires)(q_machine=o["qm"])


# case: (made under, objects, used under, the use, what the message names)
BACKEND_MIXES = {
    "dtype of a torch-made tensor": (TORCH, _wrapper, NATIVE, lambda o: o["t"].dtype,
                                     r"torch\.float32 is not a dtype of the native backend"),
    "dtype of a native tensor": (NATIVE, _wrapper, TORCH, lambda o: o["t"].dtype, r"is not a torch dtype"),
    "device of a native tensor": (NATIVE, _wrapper, TORCH, lambda o: o["t"].device, r"is not a torch device"),
    "a raw torch tensor as the state": (
        NATIVE, _machine, NATIVE, lambda o: setattr(o["qm"], "states", torch.zeros(1, 2, 2, dtype=torch.complex64)),
        r"the machine's state is a torch\.Tensor, not a tensor of the native backend"),
    "a native tensor as the state": (
        NATIVE, lambda: dict(_machine(), t=QTensor(np.eye(1, 4, dtype=np.complex64).reshape(1, 2, 2))), TORCH,
        lambda o: setattr(o["qm"], "states", o["t"]),
        r"the machine's state is a QTensor holding a core tensor, not a tensor of the torch backend"),
    "a torch-made tensor as the state": (
        TORCH, lambda: dict(_machine(), t=QTensor(np.eye(1, 4, dtype=np.complex64).reshape(1, 2, 2))), NATIVE,
        lambda o: setattr(o["qm"], "states", o["t"]),
        r"the machine's state is a QTensor holding a torch\.Tensor, not a tensor of the native backend"),
    "torch-made angles at the call": (
        TORCH, _wrapper, NATIVE, lambda o: vqc.RX(wires=[0])(params=o["t"], q_machine=QEngine(1)),
        r"RX: the parameter tensor is a QTensor holding a torch\.Tensor, not a tensor of the native backend"),
    "a gate on a native machine": (NATIVE, _machine, TORCH, _call("Hadamard", [1]),
                                   r"Hadamard: the machine's state is a QTensor holding a core tensor"),
    "a two-wire gate on a native machine": (NATIVE, _machine, TORCH, _call("CNOT", [0, 1]),
                                            r"CNOT: the machine's state is a QTensor holding a core tensor"),
    "a native trained gate on a native machine": (
        NATIVE, _machine_and_trained_gate, TORCH, lambda o: o["gate"](q_machine=o["qm"]),
        r"RX: the machine's state is a QTensor holding a core tensor, not a tensor of the torch backend"),
    "a native trained gate on a torch-made machine": (
        TORCH, lambda: dict(_machine(), gate=_native_gate()), TORCH, lambda o: o["gate"](q_machine=o["qm"]),
        r"RX: the gate's parameter tensor is a Parameter holding a core tensor, not a tensor of the torch backend"),
    "a gate on a torch-made machine": (TORCH, _machine, NATIVE, _call("PauliX", [1]),
                                       r"PauliX: the machine's state is a torch\.Tensor, not a tensor of the native"),
    "a gate on a torch-flavour machine": (TORCH, _torch_flavour_machine, NATIVE, _call("Hadamard", [1]),
                                          r"Hadamard: the machine's state is a torch\.Tensor"),
    "a measurement of a native machine": (
        NATIVE, _machine, TORCH, lambda o: vqc.MeasureAll(obs={"Z0": 1.0})(q_machine=o["qm"]),
        r"MeasureAll: the machine's state is a QTensor holding a core tensor, not a tensor of the torch backend"),
    "a measurement of a torch-flavour machine": (
        TORCH, _torch_flavour_machine, NATIVE, lambda o: vqc.MeasureAll(obs={"Z0": 1.0})(q_machine=o["qm"]),
        r"MeasureAll: the machine's state is a torch\.Tensor, not a tensor of the native backend"),
    "an expectation on a native machine": (
        NATIVE, _machine, TORCH, lambda o: expval(o["qm"], [0], [vqc.PauliX(wires=0)]),
        r"expval: the machine's state is a QTensor holding a core tensor"),
}
_READ_UNDER_TORCH = r"the operand is a QTensor holding a core tensor, not a tensor of the torch backend"
BACKEND_MIXES.update({
    f"reading a native tensor: {what}": (NATIVE, _wrapper, TORCH, read, _READ_UNDER_TORCH)
    for what, read in {
        "detach": lambda o: o["t"].detach(), "to_numpy": lambda o: o["t"].to_numpy(),
        "numpy": lambda o: o["t"].numpy(), "item": lambda o: o["t"].item(), "clone": lambda o: o["t"].clone(),
        "grad": lambda o: o["t"].grad, "requires_grad": lambda o: o["t"].requires_grad,
        "indexing": lambda o: o["t"][0], "tensor function": lambda o: pytorvane.tensor.sums(o["t"]),
    }.items()
})
BACKEND_MIXES["reading a native machine's state"] = (NATIVE, _machine, TORCH, lambda o: o["qm"].states.to_numpy(),
                                                      _READ_UNDER_TORCH)


def _native_gate():
    previous = backends.get_backend_name()
    backends.set_backend(NATIVE)
    try:
        return vqc.RX(has_params=True, trainable=True, wires=[1])
    finally:
        backends.set_backend(previous)


def _machine_snapshot(objects):
    """The machine's state values and records, read under the backend it was made under."""
    qm = objects.get("qm")
    if qm is None:
        return None
    state = dict.get(qm._buffers, "states")
    raw = state.data if isinstance(state, QTensor) else state
    values = raw.detach().numpy().copy() if isinstance(raw, torch.Tensor) else state.to_numpy().copy()
    return values, [(r["name"], r["wires"]) for r in qm.op_history]


@pytest.mark.parametrize("case", sorted(BACKEND_MIXES))
def test_objects_made_under_another_backend_are_refused_naming_what_is_wrong(case):
    made_under, build, used_under, use, message = BACKEND_MIXES[case]
    previous = backends.get_backend_name()
    try:
        backends.set_backend(made_under)
        objects = build()
        before = _machine_snapshot(objects)
        backends.set_backend(used_under)
        with pytest.raises(TypeError, match=message):
            use(objects)
        backends.set_backend(made_under)
        after = _machine_snapshot(objects)
    finally:
        backends.set_backend(previous)
    if before is not None:
        np.testing.assert_array_equal(after[0], before[0])
        assert after[1] == before[1]


@pytest.mark.parametrize("made_under, used_under", [(NATIVE, TORCH), (TORCH, NATIVE)])
def test_a_machine_reset_under_the_active_backend_runs_there(made_under, used_under):
    previous = backends.get_backend_name()
    try:
        backends.set_backend(made_under)
        qm = _machine()["qm"]
        backends.set_backend(used_under)
        qm.reset_states(1)
        vqc.RY(init_params=0.8, wires=[1])(q_machine=qm)
        got = vqc.MeasureAll(obs={"X1": 1.0})(q_machine=qm)
        value = got.to_numpy() if isinstance(got, QTensor) else got.detach().numpy()
    finally:
        backends.set_backend(previous)
    np.testing.assert_allclose(value, [[math.sin(0.8)]], atol=1e-6)


# ---- derivatives of one-parameter gates -------------------------------------------------------------

ONE_PARAMETER = [("RX", 1), ("CRY", 2), ("RZZ", 2), ("PhaseShift", 1), ("U1", 1), ("CR", 2),
                 ("ControlledPhaseShift", 3), ("IsingXY", 2), ("MultiRZ", 3), ("SingleExcitation", 2)]


@pytest.mark.parametrize("first_angle", [float("nan"), 1e30, 0.0])
@pytest.mark.parametrize("name, n_wires", ONE_PARAMETER)
def test_operation_derivative_does_not_depend_on_the_first_angle_seen(name, n_wires, first_angle):
    cls = getattr(vqc, name)
    wires = list(range(n_wires))
    operation_derivative(cls(init_params=first_angle, wires=wires, dtype=kcomplex128))
    theta, h = 0.61, 1e-6
    got = operation_derivative(cls(init_params=theta, wires=wires, dtype=kcomplex128)).to_numpy()

    def matrix(t):
        return cls(init_params=t, wires=wires, dtype=kcomplex128).matrix.to_numpy()

    np.testing.assert_allclose(got, (matrix(theta + h) - matrix(theta - h)) / (2 * h), atol=1e-7)


# ---- arguments refused at construction ---------------------------------------------------------------


@pytest.mark.parametrize("dtype", [kfloat32, kint32])
def test_machine_of_a_real_dtype_is_refused_naming_it(dtype):
    with pytest.raises(ValueError, match=str(dtype)):
        QEngine(2, dtype=dtype)


@pytest.mark.parametrize("base", [1, 1.0, -2])
def test_entropy_refuses_a_base_without_a_logarithm(base):
    qm = QEngine(2)
    vqc.Hadamard(wires=0)(q_machine=qm)
    with pytest.raises(ValueError, match="base"):
        VQC_VN_Entropy(qm, [0], base=base)


def test_entropy_in_base_two_of_a_bell_pair_is_one_bit():
    qm = QEngine(2, dtype=kcomplex128)
    vqc.Hadamard(wires=0)(q_machine=qm)
    vqc.CNOT(wires=[0, 1])(q_machine=qm)
    assert math.isclose(float(VQC_VN_Entropy(qm, [0], base=2).to_numpy()), 1.0, rel_tol=1e-9)


@pytest.mark.parametrize("kwargs", [{"resamplings": 0}, {"resamplings": -2}, {"history_length": 0}])
def test_qnspsa_refuses_empty_counts(kwargs):
    with pytest.raises(ValueError, match=next(iter(kwargs))):
        QNSPSAOptimizer(**kwargs)
