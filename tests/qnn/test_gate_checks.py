"""The checks of a gate call hold on every path: both state-vector flavours,
gates applied at the call or deferred, the narrow form and the block form of
wide gates. A refused call leaves the machine as it was."""

import contextlib
import itertools

import numpy as np
import pytest

torch = pytest.importorskip("torch")

import pytorvane.qnn.vqc as native_gates  # noqa: E402
from pytorvane import _core, backends  # noqa: E402
from pytorvane.dtype import kcomplex64, kcomplex128  # noqa: E402
from pytorvane.qnn.vqc import QEngine as NativeQEngine  # noqa: E402
from pytorvane.tensor import QTensor, no_grad  # noqa: E402
from tests.helpers import apply_np  # noqa: E402
from tests.qnn.test_gates import REFERENCE as gates_reference  # noqa: E402

# (machine dtype, numpy dtype of its state)
_NP = {kcomplex64: np.complex64, kcomplex128: np.complex128}


class Flavour:
    """One state-vector flavour: its gates, machine and tensors, with its backend active."""

    def __init__(self, name):
        self.name = name
        if name == "torch":
            from pytorvane.qnn.vqc.sv.torch import qweave
            from pytorvane.qnn.vqc.sv.torch.qengine import QEngine

            self.gates, self.machine_class = qweave, QEngine
        else:
            self.gates, self.machine_class = native_gates, NativeQEngine

    def tensor(self, array):
        return torch.tensor(array) if self.name == "torch" else QTensor(array)

    def numpy(self, t):
        return (t.detach().numpy() if self.name == "torch" else t.to_numpy()).copy()

    def machine(self, n, batch=1, dtype=kcomplex128, deferred=False, seed=0):
        """A machine of n wires holding random rows, applying each gate at its call or deferring them."""
        qm = self.machine_class(n, dtype=dtype)
        qm.set_defer_gates(deferred)
        qm.reset_states(batch)
        rng = np.random.default_rng(seed)
        rows = rng.standard_normal((batch, 2**n)) + 1j * rng.standard_normal((batch, 2**n))
        rows /= np.linalg.norm(rows, axis=1, keepdims=True)
        qm.states = self.tensor(rows.astype(_NP[dtype]).reshape([batch] + [2] * n))
        return qm

    def calls(self, deferred):
        """The scope gate calls run in: without gradients for deferred ones, so that they wait."""
        if not deferred:
            return contextlib.nullcontext()
        return torch.no_grad() if self.name == "torch" else no_grad()


@pytest.fixture(params=["native", "torch"])
def flavour(request):
    previous = backends.get_backend_name()
    backends.set_backend("torch" if request.param == "torch" else "pytorvane")
    yield Flavour(request.param)
    backends.set_backend(previous)


def snapshot(flavour, qm):
    return flavour.numpy(qm.states), qm.batch_size, len(qm.op_history)


def assert_unchanged(flavour, qm, before):
    state, batch, records = before
    np.testing.assert_array_equal(flavour.numpy(qm.states), state)
    assert (qm.batch_size, len(qm.op_history)) == (batch, records)


# ---- wires: integral numbers, never truncated -------------------------------------------


@pytest.mark.parametrize("wires", [[1.7], [np.float64(1.2)], 1.7, [0, 1.0], ["1"]],
                         ids=["float in list", "numpy float", "float alone", "integral float", "text"])
def test_wires_that_are_not_integral_are_refused(flavour, wires):
    with pytest.raises(TypeError, match="Argument 'wires' has incorrect type"):
        flavour.gates.PauliX(wires=wires)
    gate = flavour.gates.PauliX(wires=[0])
    with pytest.raises(TypeError, match="Argument 'wires' has incorrect type"):
        gate.wires = wires if isinstance(wires, list) else [wires]
    assert gate.wires == [0]


@pytest.mark.parametrize("wires", [[np.int64(2)], np.int32(2), 2])
def test_integral_wires_of_any_kind_name_the_wire(flavour, wires):
    qm = flavour.machine(3)
    before = flavour.numpy(qm.states)
    flavour.gates.PauliX(wires=wires)(q_machine=qm)
    np.testing.assert_allclose(flavour.numpy(qm.states), apply_np(before, np.array([[0, 1], [1, 0]]), [2]))


def test_wires_set_after_construction_are_distinct_and_non_negative(flavour):
    gate = flavour.gates.CNOT(wires=[0, 1])
    for wires in ([1, 1], [-1, 0]):
        with pytest.raises(ValueError, match="needs distinct non-negative wires"):
            gate.wires = wires
    assert gate.wires == [0, 1]


# ---- angles: real, by one rule for every gate, row count and machine dtype ----------------

# (gate, wires): the narrow form, and the block form of the gates that have one (past 6 wires).
ANGLE_GATES = [("RX", [0]), ("RZ", [1]), ("CRX", [0, 2]), ("U3", [2]), ("PhaseShift", [0]), ("RZZ", [1, 0]),
               ("MultiRZ", [0, 1, 2]), ("ControlledPhaseShift", [2, 0]),
               ("MultiRZ", list(range(7))), ("ControlledPhaseShift", [6, 0, 1, 2, 3, 4, 5])]


def _complex_angles(flavour, cls, rows):
    values = np.full((rows, cls.num_params), 0.4) + 0.25j
    return flavour.tensor(values)


@pytest.mark.parametrize("name, wires", ANGLE_GATES, ids=[f"{n}-{len(w)}" for n, w in ANGLE_GATES])
@pytest.mark.parametrize("rows, dtype", [(1, kcomplex128), (2, kcomplex128), (1, kcomplex64), (2, kcomplex64)])
@pytest.mark.parametrize("deferred", [False, True], ids=["direct", "deferred"])
@pytest.mark.parametrize("given", ["at the call", "as the gate's own"])
def test_complex_angles_are_refused_with_the_machine_unchanged(flavour, name, wires, rows, dtype, deferred, given):
    cls = getattr(flavour.gates, name)
    qm = flavour.machine(7, batch=2, dtype=dtype, deferred=deferred)
    angles = _complex_angles(flavour, cls, rows)
    before = snapshot(flavour, qm)
    with flavour.calls(deferred), pytest.raises(TypeError, match=r"takes real angles"):
        if given == "at the call":
            cls(wires=wires)(params=angles, q_machine=qm)
        else:
            gate = cls(has_params=True, wires=wires)
            gate.params = angles  # past the constructor's conversion: the route's own check
            gate(q_machine=qm)
    assert_unchanged(flavour, qm, before)


@pytest.mark.parametrize("name, wires", ANGLE_GATES[:8])
def test_complex_angles_are_refused_on_a_recording_machine(flavour, name, wires):
    cls = getattr(flavour.gates, name)
    qm = flavour.machine(3, batch=2)
    qm.set_just_defined(True)
    before = snapshot(flavour, qm)
    with pytest.raises(TypeError, match=r"takes real angles"):
        cls(wires=wires)(params=_complex_angles(flavour, cls, 2), q_machine=qm)
    with pytest.raises(TypeError, match=r"takes real angles"):
        cls(init_params=np.full((1, cls.num_params), 0.3 + 0.1j), wires=wires)
    assert_unchanged(flavour, qm, before)


@pytest.mark.parametrize("dtype", [kcomplex64, kcomplex128])
@pytest.mark.parametrize("deferred", [False, True], ids=["direct", "deferred"])
def test_real_angles_in_a_complex_tensor_turn_by_their_real_part(flavour, dtype, deferred):
    # Real values kept in a complex tensor (as the arithmetic circuits give their coefficients): taken whole.
    angles = np.array([[np.pi], [0.3]])
    results = []
    for given in (angles, angles.astype(np.complex128)):
        qm = flavour.machine(3, batch=2, dtype=dtype, deferred=deferred)
        with flavour.calls(deferred):
            flavour.gates.RX(wires=[1])(params=flavour.tensor(given), q_machine=qm)
            flavour.gates.MultiRZ(wires=[0, 1, 2])(params=flavour.tensor(given), q_machine=qm)
        results.append(flavour.numpy(qm.states))
    np.testing.assert_array_equal(results[1], results[0])


@pytest.mark.parametrize("angle_dtype", [np.float32, np.float64])
def test_the_angle_turns_in_the_machines_precision(flavour, angle_dtype):
    # RX(pi) on a complex128 machine: exact to its precision whatever the angle tensor's float dtype holds.
    qm = flavour.machine(2, dtype=kcomplex128)
    before = flavour.numpy(qm.states)
    theta = np.array([[np.pi]], angle_dtype)
    flavour.gates.RX(wires=[0])(params=flavour.tensor(theta), q_machine=qm)
    t = float(theta[0, 0])
    rx = np.array([[np.cos(t / 2), -1j * np.sin(t / 2)], [-1j * np.sin(t / 2), np.cos(t / 2)]])
    np.testing.assert_allclose(flavour.numpy(qm.states), apply_np(before, rx, [0]), atol=1e-15)


# ---- control_values: one 0 or 1 per control wire, at every width ------------------------------

# control_values of a gate on n wires (n - 1 controls) that do not fit
BAD_CONTROLS = {
    "too few": lambda n: [1] * (n - 2),
    "too many": lambda n: [1] * n,
    "a two": lambda n: [1] * (n - 2) + [2],
    "a half": lambda n: [0.5] + [1] * (n - 2),
    "text": lambda n: "1" * (n - 1),
}


@pytest.mark.parametrize("n", [3, 7], ids=["narrow", "block"])
@pytest.mark.parametrize("values", BAD_CONTROLS.values(), ids=BAD_CONTROLS.keys())
def test_control_values_that_do_not_fit_are_refused(flavour, n, values):
    with pytest.raises(ValueError, match="control_values should hold one 0 or 1 per control wire"):
        flavour.gates.MultiControlledX(wires=list(range(n)), control_values=values(n))


@pytest.mark.parametrize("n", [3, 7], ids=["narrow", "block"])
@pytest.mark.parametrize("deferred", [False, True], ids=["direct", "deferred"])
def test_control_values_changed_after_construction_are_refused_at_the_call(flavour, n, deferred):
    qm = flavour.machine(n, deferred=deferred)
    gate = flavour.gates.MultiControlledX(wires=list(range(n)), control_values=[1] * (n - 1))
    with flavour.calls(deferred):
        gate(q_machine=qm)
        before = snapshot(flavour, qm)
        for values in ([1] * (n - 2), [1] * (n - 2) + [2]):
            gate.hyper_parameters["control_values"] = values
            with pytest.raises(ValueError, match="control_values should hold one 0 or 1 per control wire"):
                gate(q_machine=qm)
    assert_unchanged(flavour, qm, before)


@pytest.mark.parametrize("n", [3, 7], ids=["narrow", "block"])
def test_control_values_select_the_controls_pattern(flavour, n):
    values = [1, 0] + [1] * (n - 3)
    qm = flavour.machine(n)
    before = flavour.numpy(qm.states)
    flavour.gates.MultiControlledX(wires=list(range(n)), control_values=values)(q_machine=qm)
    pattern = int("".join(map(str, values)), 2)
    flip = np.eye(2**n)
    flip[[2 * pattern, 2 * pattern + 1]] = flip[[2 * pattern + 1, 2 * pattern]]
    np.testing.assert_allclose(flavour.numpy(qm.states), apply_np(before, flip, list(range(n))), atol=1e-12)


# ---- a state written into a machine ------------------------------------------------------------

BAD_STATES = [np.zeros((1, 4), np.complex128), np.zeros((1, 2, 2), np.complex128),
              np.zeros((1, 2, 2, 2, 2), np.complex128), np.zeros((1, 2, 2, 3), np.complex128),
              np.zeros((0, 2, 2, 2), np.complex128), np.zeros((1, 2, 2, 2), np.int64)]


@pytest.mark.parametrize("state", BAD_STATES, ids=["flat of 4", "two wires", "four wires", "an axis of 3",
                                                   "no rows", "integers"])
def test_a_state_that_does_not_fit_is_refused_where_it_is_written(flavour, state):
    qm = flavour.machine(3, batch=2)
    before = snapshot(flavour, qm)
    with pytest.raises(ValueError, match=r"machine of 3 wires is a \[batch, 2, 2, 2\] tensor of complex128"):
        qm.states = flavour.tensor(state)
    assert_unchanged(flavour, qm, before)


@pytest.mark.parametrize("shape, np_dtype", [((1, 8), np.complex128), ((3, 2, 2, 2), np.complex128),
                                             ((2, 2, 2, 2), np.float64), ((2, 2, 2, 2), np.complex64)],
                         ids=["flat", "three rows", "real", "complex64"])
@pytest.mark.parametrize("deferred", [False, True], ids=["direct", "deferred"])
def test_a_state_written_is_kept_as_the_machine_holds_it(flavour, shape, np_dtype, deferred):
    rng = np.random.default_rng(3)
    values = rng.standard_normal(shape)
    if np.iscomplexobj(np.zeros(1, np_dtype)):
        values = values + 1j * rng.standard_normal(shape)
    values = values.astype(np_dtype)
    qm = flavour.machine(3, batch=1, dtype=kcomplex128, deferred=deferred)
    qm.states = flavour.tensor(values)
    assert qm.batch_size == shape[0]
    assert list(qm.states.shape) == [shape[0], 2, 2, 2]
    assert str(qm.states.dtype).endswith("complex128")
    with flavour.calls(deferred):
        flavour.gates.RX(wires=[2])(params=flavour.tensor(np.array([[0.3]])), q_machine=qm)
        flavour.gates.CNOT(wires=[2, 0])(q_machine=qm)
    expected = values.astype(np.complex128).reshape(shape[0], 2, 2, 2)
    c, s = np.cos(0.15), np.sin(0.15)
    expected = apply_np(expected, np.array([[c, -1j * s], [-1j * s, c]]), [2])
    expected = apply_np(expected, np.array([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 0, 1], [0, 0, 1, 0]]), [2, 0])
    np.testing.assert_allclose(flavour.numpy(qm.states), expected, atol=1e-12)


def _written_state_loss(psi, weights):
    """The torch oracle of the circuit below, on a state written as ``psi``: RX(0.3) on wire 2, CNOT(2, 0),
    then the rows' <Z0> + 0.5 <X1> weighted by ``weights``."""
    state = psi.to(torch.complex128).reshape(-1, 2, 2, 2)
    c, s = np.cos(0.15), np.sin(0.15)
    rx = torch.tensor([[c, -1j * s], [-1j * s, c]], dtype=torch.complex128)
    state = torch.einsum("ab,rijb->rija", rx, state)
    state = torch.stack([state[..., 0], state.flip(1)[..., 1]], dim=-1)
    z0 = (state[:, 0].abs() ** 2).sum((1, 2)) - (state[:, 1].abs() ** 2).sum((1, 2))
    x1 = 2 * (state[:, :, 0].conj() * state[:, :, 1]).real.sum((1, 2))
    return ((z0 + 0.5 * x1) * weights).sum()


@pytest.mark.parametrize("shape, np_dtype", [((2, 2, 2, 2), np.complex128), ((2, 8), np.complex128),
                                             ((2, 2, 2, 2), np.float64), ((2, 2, 2, 2), np.complex64)],
                         ids=["own form", "flat", "real", "complex64"])
def test_a_state_written_in_any_form_stays_on_the_graph(flavour, shape, np_dtype):
    from pytorvane.qnn.vqc.common import qreadout

    rng = np.random.default_rng(5)
    values = rng.standard_normal(shape)
    if np.iscomplexobj(np.zeros(1, np_dtype)):
        values = values + 1j * rng.standard_normal(shape)
    values = values.astype(np_dtype)
    weights = np.array([0.7, -1.3])
    qm = flavour.machine(3, batch=1, dtype=kcomplex128)
    psi = flavour.tensor(values)
    psi.requires_grad = True
    qm.states = psi
    flavour.gates.RX(wires=[2])(params=flavour.tensor(np.array([[0.3]])), q_machine=qm)
    flavour.gates.CNOT(wires=[2, 0])(q_machine=qm)
    out = qreadout.MeasureAll(obs={"Z0": 1.0, "X1": 0.5})(q_machine=qm)
    (out * flavour.tensor(weights.reshape(2, 1))).sum().backward()
    twin = torch.tensor(values, requires_grad=True)
    _written_state_loss(twin, torch.tensor(weights)).backward()
    assert psi.grad is not None
    np.testing.assert_allclose(flavour.numpy(psi.grad), twin.grad.numpy(), rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("before, after", [(1, 3), (3, 1)])
def test_the_veltorir_texts_follow_a_written_state_of_another_batch(flavour, before, after):
    rng = np.random.default_rng(9)
    angles = flavour.tensor(np.array([[0.1], [0.2], [0.3]])[:after])

    def run(qm, write):
        flavour.gates.Hadamard(wires=[0])(q_machine=qm)  # shared: every row's text alike
        if write:
            qm.states = flavour.tensor(rng.standard_normal((after, 2, 2)) + 0j)
        flavour.gates.RX(wires=[1])(params=angles, q_machine=qm)  # a text per row
        return qm

    qm = flavour.machine_class(2, dtype=kcomplex128, save_ir=True)
    qm.reset_states(before)
    run(qm, write=True)
    # The texts are those of a run started with the new batch.
    fresh = flavour.machine_class(2, dtype=kcomplex128, save_ir=True)
    fresh.reset_states(after)
    assert qm.batch_size == after
    assert qm.veltorir_str_list == run(fresh, write=False).veltorir_str_list
    if after > 1:
        # Texts that differ by row match no rows of another count: the state is refused, nothing changed.
        held, texts = flavour.numpy(qm.states), list(qm.veltorir_str_list)
        with pytest.raises(ValueError, match=r"the 3 VeltorIR texts of this run differ by row, and a state of 1 "
                                             r"rows has no text for each of its rows: call reset_states\(1\)"):
            qm.states = flavour.tensor(np.ones((1, 2, 2), np.complex128))
        np.testing.assert_array_equal(flavour.numpy(qm.states), held)
        assert (qm.batch_size, qm.veltorir_str_list) == (3, texts)


# ---- a decomposed gate: a part failing while it acts puts back what the parts before it wrote ----------------


def _held(qm):
    """The machine's state object as it keeps it, its waiting gates run first; read without handing it out, so
    that a state only the machine holds stays so (a native machine's gates then write into it)."""
    buffers = qm.__dict__["_buffers"]  # a state registry where the machine defers gates (a torch one's only then)
    if hasattr(buffers, "settle"):
        buffers.settle()
    return dict.get(buffers, "states")


def _fail_when_it_acts(part, qm):
    """Give ``part`` a route that passes every check and fails only once the part acts: the native flavour runs
    its tape gate (one the core cannot run), the torch flavour its apply. Returns the route it had."""
    route = part.__dict__["_compiled_route"]
    compiled = route.compiled

    def apply(state, params):
        raise RuntimeError("the part failed while acting")

    unrunnable = _core.torvane.TapeGate.make(part.name, compiled.tape_gate.info, wires=list(part.wires))
    part.__dict__["_compiled_route"] = _core.torvane.GateRoute(
        route.backend, _held(qm), part.params, route.grad_switch, part, route.hyper_parameters,
        compiled._replace(apply=apply, tape_gate=unrunnable))
    return route


def _run_view(qm):
    """What a call may write besides the state: the records (their tape entries too) and the waiting gates."""
    ms = qm.__dict__["_machine_state"]
    records = [(r["name"], list(r["wires"]), r["param_index"]) for r in qm.op_history]
    return (records, qm.total_params, list(qm.train_params_indices), None if ms.tape is None else len(ms.tape),
            None if ms.deferred is None else len(ms.deferred))


def _failing_part_cases():
    """(flavour, deferred, grad, recorded, alone: whether only the machine holds the state) where a part acts
    before another fails: not where every part waits (a native machine's queue holds all gates called without
    gradients), nor on a state only a native machine holds, which its gates write into (a native kernel's
    checks are all made when the parts are decided: no part fails once one has written)."""
    cases = []
    for flavour, (deferred, grad), recorded, alone in itertools.product(
            ["native", "torch"], [(False, True), (True, True), (True, False)], [False, True], [True, False]):
        if flavour == "native" and (alone or deferred and not grad and not recorded):
            continue
        ids = ["eager" if not deferred else "deferred" if grad else "deferred without gradients",
               "recorded" if recorded else "applied", "the machine's alone" if alone else "handed out"]
        cases.append(pytest.param(flavour, deferred, grad, recorded, alone, id="-".join([flavour] + ids)))
    return cases


@pytest.mark.parametrize("kept", [True, False], ids=["kept parts", "parts built at the call"])
@pytest.mark.parametrize("flavour, deferred, grad, recorded, alone", _failing_part_cases(), indirect=["flavour"])
def test_a_part_failing_while_it_acts_puts_back_what_the_parts_before_it_wrote(flavour, deferred, grad, recorded,
                                                                              alone, kept):
    qm = flavour.machine(2, batch=2, deferred=deferred)
    qm.set_enable_decompose(True)
    qm.set_save_op_history_flag(recorded)
    scope = contextlib.nullcontext if grad else (torch.no_grad if flavour.name == "torch" else no_grad)
    gate = flavour.gates.U3(has_params=True, trainable=True, wires=[1], dtype=kcomplex128)
    with scope():
        flavour.gates.Hadamard(wires=[0])(q_machine=qm)  # (starts the run's tape where the machine records)
        gate(q_machine=qm)  # the parts built and kept
    parts = list(gate.__dict__["_decomposition_parts"][2].parts)
    if not kept:  # handed out anew at each call, the kept ones forgotten: run by the gate's _run_decomposition
        gate.__dict__["_get_decomp_ops"] = lambda: parts
        del gate.__dict__["_decomposition_parts"]
    # The first three parts act (or wait, and run ahead of it) before the fourth fails.
    route = _fail_when_it_acts(parts[3], qm)
    state = _held(qm) if alone else qm.states
    values, view = flavour.numpy(state), _run_view(qm)
    with scope(), pytest.raises(RuntimeError, match="the part failed while acting|applied by the runtime"):
        gate(q_machine=qm)
    assert (gate.__dict__["_decomposition_parts"][2] is not None) is kept
    assert _held(qm) is state
    np.testing.assert_array_equal(flavour.numpy(state), values)
    assert _run_view(qm) == view
    # The next call acts as the gate.
    parts[3].__dict__["_compiled_route"] = route
    with scope():
        gate(q_machine=qm)
    angles = flavour.numpy(gate.params).reshape(-1)
    expected = apply_np(values, gates_reference["U3"][2](*angles), [1])
    np.testing.assert_allclose(flavour.numpy(qm.states), expected, atol=1e-12)
