"""Gate dispatch onto tensor-network circuits, the recording context and the
parameter registry, checked against the torch state-vector machine."""

import logging

import numpy as np
import pytest

torch = pytest.importorskip("torch")
jax = pytest.importorskip("jax")

pytestmark = pytest.mark.usefixtures("torch_backend")

N = 4


def _rows():
    from pytorvane import _core

    return _core.torvane.gate_registry()


def _builder_rows():
    # The rows with a JAX matrix and a torch-flavour gate class to run on both machines.
    import pytorvane.qnn.vqc.sv.torch as sv_torch
    from pytorvane.qnn.vqc.tn.tn_core.jax_tn.builders import jax_builders

    return [row for row in _rows() if row["name"] in jax_builders() and hasattr(sv_torch, row["class_name"])]


def _prepare(machine):
    # A state on which every gate acts non-trivially.
    from pytorvane.qnn.vqc.sv.torch import RY, Hadamard

    for w in range(N):
        Hadamard(wires=w)(q_machine=machine)
        RY(init_params=0.3 + 0.4 * w, wires=w)(q_machine=machine)


def _gate(row, use_dagger, trainable=False):
    import pytorvane.qnn.vqc.sv.torch as sv_torch

    cls = getattr(sv_torch, row["class_name"])
    wires = [2, 0, 3, 1][:row["wires"] or 3]
    if not row["num_params"]:
        return cls(wires=wires, use_dagger=use_dagger)
    angles = np.linspace(0.4, 1.3, row["num_params"]).reshape(1, -1)
    return cls(init_params=angles, wires=wires, use_dagger=use_dagger, trainable=trainable)


def _both(gates, use_mps=False):
    from pytorvane.qnn.vqc.sv.torch.qengine import QEngine
    from pytorvane.qnn.vqc.tn.torch.qgateop import TNQEngine

    tn, sv = TNQEngine(N, use_mps=use_mps), QEngine(N)
    sv.reset_states(1)
    for machine in (tn, sv):
        _prepare(machine)
        for g in gates:
            g(q_machine=machine)
    return tn, sv


@pytest.mark.parametrize("use_mps", [False, True], ids=["jax", "mps"])
@pytest.mark.parametrize("use_dagger", [False, True], ids=["plain", "dagger"])
def test_every_registry_gate_with_a_matrix_matches_the_state_vector_machine(use_mps, use_dagger):
    rows = _builder_rows()
    assert {"i", "ch", "cr", "phaseshift", "u3", "crot", "toffoli", "multirz", "controlledphaseshift"} <= {
        row["name"] for row in rows}
    for row in rows:
        tn, sv = _both([_gate(row, use_dagger)], use_mps)
        got = tn.get_states().reshape(-1).numpy()
        np.testing.assert_allclose(got, sv.states.detach().reshape(-1).numpy(), atol=1e-5, err_msg=row["name"])


@pytest.mark.parametrize("kind", ["qtensor", "torch", "call_float", "trainable"])
@pytest.mark.parametrize("use_dagger", [False, True], ids=["plain", "dagger"])
@pytest.mark.parametrize("name", ["RX", "CRZ", "U3"])
def test_parameter_kinds_on_a_bare_machine(kind, use_dagger, name):
    import pytorvane.qnn.vqc.sv.torch as sv_torch
    from pytorvane.tensor import QTensor

    cls = getattr(sv_torch, name)
    k = cls.num_params
    wires = [1, 3][:cls._wire_count]
    values = np.linspace(0.5, 1.1, k).reshape(1, k)
    if kind == "qtensor":
        gate, call = cls(init_params=QTensor(values), wires=wires, use_dagger=use_dagger), None
    elif kind == "torch":
        gate, call = cls(has_params=True, wires=wires, use_dagger=use_dagger), None
        gate.params = torch.tensor(values, dtype=torch.float32)
    elif kind == "trainable":
        gate, call = cls(init_params=values, trainable=True, wires=wires, use_dagger=use_dagger), None
    else:
        gate, call = cls(wires=wires, use_dagger=use_dagger), values.ravel().tolist()
    tn, sv = _both([])
    for machine in (tn, sv):
        gate(params=call, q_machine=machine) if call is not None else gate(q_machine=machine)
    np.testing.assert_allclose(tn.get_states().reshape(-1).numpy(), sv.states.detach().reshape(-1).numpy(),
                               atol=1e-5)
    recorded = tn._tn_cir._gates[-1]
    assert recorded["use_dagger"] == use_dagger
    if kind == "qtensor":
        tag = recorded["param_tag"] if use_dagger else int(recorded["params"])
        assert tag == tn._next_tag - 1 and tn._tag_to_param[tag] is gate.params


def test_bare_tags_follow_the_parameter_objects():
    from pytorvane.qnn.vqc.tn.common.qweave_utils import quantum_gate_op_tn
    from pytorvane.qnn.vqc.tn.torch.qgateop import TNQEngine
    from pytorvane.tensor import QTensor

    qm = TNQEngine(2)
    a, b = QTensor(np.array([[0.3]])), QTensor(np.array([[0.9]]))
    for p, wire in ((a, 0), (a, 1), (b, 0)):
        quantum_gate_op_tn(qm, p, wire, "rx", False)
    assert [int(g["params"]) for g in qm._tn_cir._gates] == [1, 1, 2]
    assert qm._tag_to_param == {1: a, 2: b} and qm._next_tag == 3
    assert qm._tn_cir._gates[0]["wires"] == [0]
    qm.reset_states(3)
    assert qm._tn_cir._gates == [] and qm._bare_param_tags == {} and qm._next_tag == 1


def test_dispatch_onto_circuits_that_do_not_record():
    """Gate methods under the JAX names on a JAX circuit, under the system
    names with spread wires on a matrix-product-state circuit; daggered gates
    take the matrix path on both."""
    from pytorvane.qnn.vqc.tn import tn_core
    from pytorvane.qnn.vqc.tn.common.qweave_utils import _JAX_GATE_MAP, quantum_gate_op_tn
    from pytorvane.qnn.vqc.tn.torch.qgateop import TNQEngine

    reference = TNQEngine(3)
    program = [("hadamard", None, [0], False), ("u3", [[0.2, 0.5, 0.9]], [1], True),
               ("u2", [[0.4, 1.1]], [2], False), ("crz", [[0.7]], [0, 2], True), ("u1", [[0.3]], [1], False),
               ("phaseshift", 0.6, [2], True), ("rot", [[0.1, 0.2, 0.3]], [0], False)]
    for name, p, wires, dagger in program:
        quantum_gate_op_tn(reference, None if p is None else np.array(p, dtype=np.float32), wires, name, dagger)
    expected = reference.get_states().reshape(-1).numpy()
    for use_mps, circuit in ((False, tn_core.Circuit(3)), (True, tn_core.MPSCircuit(3))):
        qm = TNQEngine(3, use_mps=use_mps)
        qm._tn_cir = circuit
        assert set(_JAX_GATE_MAP.values()) - {"multirz", "controlled_phase_shift"} <= set(dir(circuit))
        for name, p, wires, dagger in program:
            quantum_gate_op_tn(qm, None if p is None else np.array(p, dtype=np.float32), wires, name, dagger)
        np.testing.assert_allclose(np.asarray(circuit.state()), expected, atol=1e-5, err_msg=str(use_mps))
    # A system tensor is tagged but reaches a circuit that cannot bind tags as its value.
    from pytorvane.tensor import QTensor

    qm = TNQEngine(1)
    qm._tn_cir = circuit = tn_core.Circuit(1)
    quantum_gate_op_tn(qm, QTensor(np.array([[0.8]])), [0], "ry", False)
    assert qm._next_tag == 2
    np.testing.assert_allclose(np.asarray(circuit.state()), [np.cos(0.4), np.sin(0.4)], atol=1e-6)


def test_unknown_gate_on_the_mps_path_raises_attribute_error():
    from pytorvane.qnn.vqc.tn import tn_core
    from pytorvane.qnn.vqc.tn.common.qweave_utils import quantum_gate_op_tn
    from pytorvane.qnn.vqc.tn.torch.qgateop import TNQEngine

    qm = TNQEngine(2, use_mps=True)
    qm._tn_cir = tn_core.MPSCircuit(2)
    with pytest.raises(AttributeError):
        quantum_gate_op_tn(qm, None, [0], "nosuchgate", False)


def test_gate_given_by_matrix_is_applied_as_its_unitary():
    from pytorvane.qnn.vqc.sv.torch import MultiControlledX

    gate = MultiControlledX(wires=[0, 2, 1], control_values=[1, 0])
    tn, sv = _both([gate])
    assert tn._tn_cir._gates[-1]["unitary"] is not None
    np.testing.assert_allclose(tn.get_states().reshape(-1).numpy(), sv.states.detach().reshape(-1).numpy(),
                               atol=1e-5)


def test_recording_context_nests_and_restores():
    from pytorvane.qnn.vqc.tn.common.qweave_utils import RecordingContext
    from pytorvane.qnn.vqc.tn.common.utils import RecordingContext as Reexported

    assert Reexported is RecordingContext and RecordingContext.current() is None
    with RecordingContext("outer") as outer:
        assert RecordingContext.current() is outer
        outer_tag = outer.registry.assign_tag(torch.zeros(2, requires_grad=True))
        with pytest.raises(KeyError):
            with RecordingContext("inner") as inner:
                assert RecordingContext.current() is inner
                assert inner.registry.assign_tag(torch.zeros(3, requires_grad=True)) == -10000
                raise KeyError("inner")
        assert RecordingContext.current() is outer and outer_tag == -10000
        assert outer.registry._tag_counter == -10001
    assert RecordingContext.current() is None


def test_registry_identity_of_views():
    from pytorvane.qnn.vqc.tn.common.qweave_utils import _ParameterRegistry, _param_identity

    registry = _ParameterRegistry()
    w = torch.zeros(2, 3, requires_grad=True)
    other = torch.zeros(4, requires_grad=True)
    assert registry.assign_tag(w) == -10000
    assert registry.assign_tag(other) == -10001
    assert registry.assign_tag(w.reshape(6)) == -10000
    assert registry.assign_tag(w[0]) == -10002  # fewer elements: another parameter
    assert registry.assign_tag(w) == -10000
    x = 0.5
    assert _param_identity(x) == (id(x), None, 1)


@pytest.mark.parametrize("make, expected", [
    (lambda: 0.5, False),
    (lambda: np.zeros(2), False),
    (lambda: torch.zeros(2, requires_grad=True), True),
    (lambda: torch.zeros(2), False),
])
def test_is_grad_param(make, expected):
    from pytorvane.qnn.vqc.tn.common.qweave_utils import _is_grad_param

    assert _is_grad_param(make()) is expected


def test_is_grad_param_of_system_tensors():
    from pytorvane.qnn.vqc.tn.common.qweave_utils import _is_grad_param
    from pytorvane.tensor import QTensor

    assert _is_grad_param(QTensor(np.zeros(2), requires_grad=True)) is True
    assert _is_grad_param(QTensor(np.zeros(2))) is False


def test_get_ts_is_the_core_module():
    from pytorvane.qnn.vqc.tn import tn_core
    from pytorvane.qnn.vqc.tn.common.qweave_utils import _get_ts

    assert _get_ts() is tn_core


def test_importing_the_dispatch_loads_no_jax():
    from tests.qnn_tn.conftest import run_python

    out = run_python("""
        import sys
        import pytorvane.qnn.vqc.tn.common.qweave_utils
        print('jax' in sys.modules, 'pytorvane.qnn.vqc.tn.tn_core' in sys.modules)
    """)
    assert out.split() == ["False", "False"]


def test_matrix_lookup_answers_from_the_registry():
    from pytorvane.qnn.vqc.tn.common.utils import _get_native_methods, gate_has_matrix_function
    from pytorvane.qnn.vqc.tn.torch.utils import _compute_gate_matrix

    assert gate_has_matrix_function("h") and gate_has_matrix_function("hadamard")
    assert not gate_has_matrix_function("multicontrolledx") and not gate_has_matrix_function("nosuchgate")
    assert {"h", "x", "u3", "phase_shift", "rx"} <= _get_native_methods()
    with pytest.raises(ValueError, match="no JAX matrix"):
        _compute_gate_matrix("nosuchgate", None, jax.numpy.complex64)
    sdg = np.asarray(_compute_gate_matrix("s", None, jax.numpy.complex64, use_dagger=True))
    np.testing.assert_allclose(sdg, np.diag([1, -1j]), atol=1e-7)


def test_logger_name_is_the_tn_logger(caplog, monkeypatch):
    from pytorvane.qnn.vqc.tn.torch import qgateop

    def refuse(machine):
        raise RuntimeError("no mps dtype")

    monkeypatch.setattr(qgateop, "_process_tn_dtype", refuse)
    with caplog.at_level(logging.WARNING, logger="pytorvane.tn"):
        qm = qgateop.TNQEngine(2, use_mps=True)
    assert qm.use_mps is True
    assert [r.getMessage() for r in caplog.records] == ["MPS dtype init failed, skipping: no mps dtype"]


def _sv_state_after(native_matrix, wires):
    """The prepared state-vector machine's state with ``native_matrix`` ([1, d, d]) applied on ``wires``."""
    from pytorvane.qnn.vqc.sv.torch.qengine import QEngine

    sv = QEngine(N)
    sv.reset_states(1)
    _prepare(sv)
    psi = sv.states.detach().reshape((2,) * N).numpy().astype(np.complex128)
    k = len(wires)
    gate = np.asarray(native_matrix).reshape((2,) * (2 * k))
    psi = np.tensordot(gate, psi, axes=(list(range(k, 2 * k)), wires))
    return np.moveaxis(psi, list(range(k)), wires).reshape(-1)


@pytest.mark.parametrize("use_mps", [False, True], ids=["jax", "mps"])
@pytest.mark.parametrize("use_dagger", [False, True], ids=["plain", "dagger"])
@pytest.mark.parametrize("name, class_name, wires", [
    ("multirz", "MultiRZ", [2]), ("multirz", "MultiRZ", [3, 0, 1]), ("multirz", "MultiRZ", [1, 3, 0, 2]),
    ("controlledphaseshift", "ControlledPhaseShift", [0, 2]),
    ("controlledphaseshift", "ControlledPhaseShift", [3, 1, 0]),
    ("multi_control_rz", "MultiControlRZ", [1, 2]), ("multi_control_rz", "MultiControlRZ", [2, 0, 3]),
])
def test_variable_width_gates_take_the_state_vector_machines_matrix(name, class_name, wires, use_dagger, use_mps):
    # The state-vector machine's own matrix of the width (the native class's), applied by numpy.
    import pytorvane.qnn.vqc.sv.native.qweave as native
    from pytorvane.qnn.vqc.tn.common.qweave_utils import quantum_gate_op_tn
    from pytorvane.qnn.vqc.tn.torch.qgateop import TNQEngine
    from pytorvane.tensor import QTensor

    angle = np.array([[0.83]])
    matrix = np.asarray(getattr(native, class_name)._param_matrix(QTensor(angle), len(wires))).reshape(
        2 ** len(wires), -1)
    if matrix.shape[1] == 1:  # a diagonal gate's matrix may come as its diagonal
        matrix = np.diag(matrix[:, 0])
    want = _sv_state_after(matrix.conj().T if use_dagger else matrix, wires)
    for params in (angle, QTensor(angle)):  # a value, and a bare tag bound when measured
        tn = TNQEngine(N, use_mps=use_mps)
        _prepare(tn)
        quantum_gate_op_tn(tn, params, wires, name, use_dagger)
        np.testing.assert_allclose(tn.get_states().reshape(-1).numpy(), want, atol=1e-5)


def test_variable_width_gate_matrices_refuse_too_few_wires():
    from pytorvane.qnn.vqc.tn.tn_core import Circuit

    circuit = Circuit(3)
    with pytest.raises(ValueError, match="at least 2 wire"):
        circuit.gate("controlledphaseshift", [1], np.float32(0.3))
    assert circuit._ops == []


@pytest.mark.parametrize("use_mps", [False, True], ids=["jax", "mps"])
@pytest.mark.parametrize("class_name, wires, angles, use_dagger", [
    ("U3", [1], [[0.3, 0.5, 0.7]], True),
    ("CRX", [2, 0], [[0.9]], False),
    ("IsingXY", [0, 3], [[0.4]], True),
    ("CSWAP", [3, 1, 2], None, False),
])
def test_decomposed_execution_matches_the_whole_gate(class_name, wires, angles, use_dagger, use_mps):
    import pytorvane.qnn.vqc.sv.torch as sv_torch
    from pytorvane.qnn.vqc.sv.torch.qengine import QEngine
    from pytorvane.qnn.vqc.tn.common.qweave_utils import forward_tn_wrapper
    from pytorvane.qnn.vqc.tn.torch.qgateop import TNQEngine

    cls = getattr(sv_torch, class_name)
    tn, sv = TNQEngine(N, use_mps=use_mps), QEngine(N)
    sv.reset_states(1)
    for machine in (tn, sv):
        _prepare(machine)
    before = len(tn._tn_cir._gates)
    if angles is None:
        gate = cls(wires=wires, use_dagger=use_dagger)
        forward_tn_wrapper(gate, tn, None)
        gate(q_machine=sv)
    else:
        # The call's angles (the gate holds none), given as a flat row.
        gate = cls(wires=wires, use_dagger=use_dagger)
        assert forward_tn_wrapper(gate, tn, torch.tensor(angles).reshape(-1)) is None
        gate(params=torch.tensor(angles), q_machine=sv)
    assert len(tn._tn_cir._gates) - before > 1  # the sub-gates, not the gate, were recorded
    np.testing.assert_allclose(tn.get_states().reshape(-1).numpy(), sv.states.detach().reshape(-1).numpy(),
                               atol=1e-5)


def test_decomposed_execution_refuses_before_recording():
    from pytorvane.qnn.vqc.sv.torch import U3
    from pytorvane.qnn.vqc.tn.torch.qgateop import TNQEngine

    tn = TNQEngine(2)
    _ = tn._tn_cir._gates
    gate = U3(wires=[0])
    with pytest.raises(ValueError, match="has no parameters"):
        gate._exec_op_decomposed(tn, None)
    with pytest.raises(ValueError, match="takes 3 parameter"):
        gate._exec_op_decomposed(tn, torch.tensor([0.1, 0.2]))
    assert tn._tn_cir._gates == []


def test_a_refused_sub_gate_rewinds_the_recorded_circuit(monkeypatch):
    from pytorvane.qnn.vqc.sv.torch import CRX
    from pytorvane.qnn.vqc.tn.common import qweave_utils
    from pytorvane.qnn.vqc.tn.torch.qgateop import TNQEngine

    tn = TNQEngine(2)
    calls = []
    real = qweave_utils.quantum_gate_op_tn

    def failing_second(*args, **kwargs):
        calls.append(args[3])
        if len(calls) == 2:
            raise RuntimeError("refused")
        return real(*args, **kwargs)

    monkeypatch.setattr(qweave_utils, "quantum_gate_op_tn", failing_second)
    with pytest.raises(RuntimeError, match="refused"):
        CRX(wires=[0, 1], init_params=0.4)._exec_op_decomposed(tn)
    assert tn._tn_cir._gates == []
