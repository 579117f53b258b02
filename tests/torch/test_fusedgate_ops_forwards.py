"""The torch-side state kernels: the batched fused forwards and what they hand
the operators, batched gate application, probabilities in the listed wire
order, the Pauli expectation against a dense reference, and the RY/CRZ
matrices."""

import subprocess
import sys
import textwrap
from types import SimpleNamespace

import numpy as np
import pytest

torch = pytest.importorskip("torch")

from pytorvane.torch import quantum  # noqa: E402

STATE = torch.zeros(2, 2, 2, 2, dtype=torch.complex64)
THETA = torch.tensor([0.3])


@pytest.fixture
def recorder(monkeypatch):
    """The operator module replaced by one that records each entry point's arguments."""
    calls = []

    class Ops:
        def __getattr__(self, name):
            return lambda *args: calls.append((name, args)) or SimpleNamespace(name=name)

    monkeypatch.setattr(quantum, "_get_ops", lambda: Ops())
    return calls


class TestForwardsHandOver:
    @pytest.mark.parametrize("forward, entry", [
        (quantum.bs_1p_ry_forward, "single_qubit_gate_1p_ry_apply"),
        (quantum.bs_1p_rx_forward, "single_qubit_gate_1p_rx_apply"),
        (quantum.bs_1p_rz_forward, "single_qubit_gate_1p_rz_apply"),
        (quantum.bs_1p_crz_forward, "single_qubit_gate_1p_crz_apply"),
        (quantum.bs_1p_crx_forward, "crx_apply"),
        (quantum.bs_1p_cry_forward, "cry_apply"),
    ])
    @pytest.mark.parametrize("ctrls, passed", [((), []), ([None], []), ([[]], []), ([()], []), ([False], []),
                                               ([[0, 1]], [0, 1])])
    def test_single_gate_forwards(self, recorder, forward, entry, ctrls, passed):
        result = forward(STATE, THETA, 2, *ctrls)
        assert recorder == [(entry, (STATE, THETA, 2, passed))] and result.name == entry

    def test_cnot_forward_needs_its_control_argument(self, recorder):
        quantum.cnot_forward(STATE, 0, None)
        assert recorder == [("cnot_apply", (STATE, 0, []))]
        with pytest.raises(TypeError):
            quantum.cnot_forward(STATE, 0)

    @pytest.mark.parametrize("forward, entry", [
        (quantum.bs_1p_fused_linear_crz_forward, "fused_linear_crz_apply"),
        (quantum.bs_1p_fused_crx_forward, "fused_crx_apply"),
        (quantum.bs_1p_fused_cry_forward, "fused_cry_apply"),
    ])
    @pytest.mark.parametrize("targets", [(0, 1, 2), range(3)])
    def test_fused_rotation_forwards_make_lists_and_contiguous_tensors(self, recorder, forward, entry, targets):
        state = torch.zeros(2, 2, 2, 2, dtype=torch.complex64).transpose(1, 3)
        thetas = torch.zeros(2, 3)[0]
        ctrls = (1, 2, 0)
        forward(state, thetas, targets, ctrls)
        (name, (s, t, q, c)), = recorder
        assert name == entry and q == [0, 1, 2] and type(q) is list and c is ctrls
        assert s.is_contiguous() and torch.equal(s, state) and not state.is_contiguous()

    def test_fused_cnot_takes_no_controls_as_none(self, recorder):
        quantum.bs_fused_cnot_forward(STATE, (0, 2), None)
        assert recorder == [("fused_cnot_apply", (STATE, [0, 2], []))]

    @pytest.mark.parametrize("call", [
        lambda: quantum.bs_1p_ry_forward(STATE, THETA),
        lambda: quantum.bs_1p_ry_forward(STATE, THETA, 0, [], 1),
        lambda: quantum.bs_1p_fused_crx_forward(STATE, THETA, [0]),
    ])
    def test_argument_counts(self, recorder, call):
        with pytest.raises(TypeError):
            call()
        assert recorder == []


def test_loading_the_module_loads_no_operator_library():
    code = textwrap.dedent("""
        import sys
        import pytorvane.torch.quantum as q
        import torch
        print("pytorvane.torch.fusedgate_ext.ops" in sys.modules)
        q.cnot_forward(torch.zeros(1, 2, dtype=torch.complex64), 0, [])
        print("pytorvane.torch.fusedgate_ext.ops" in sys.modules)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.stdout.split() == ["False", "True"], out.stderr


def _random_state(batch, n, seed=0, dtype=torch.complex64):
    rng = np.random.default_rng(seed)
    s = rng.standard_normal((batch, 2**n)) + 1j * rng.standard_normal((batch, 2**n))
    return torch.tensor(s / np.linalg.norm(s, axis=1, keepdims=True)).reshape([batch] + [2] * n).to(dtype)


def test_fused_cnot_without_controls_flips_the_targets():
    state = _random_state(2, 3)
    got = quantum.bs_fused_cnot_forward(state, [0, 2], None)
    torch.testing.assert_close(got, state.flip(1).flip(3), rtol=0, atol=0)


def test_forwards_unwrap_a_tensor_wrapper():
    import pytorvane.tensor as tv
    from pytorvane import backends

    backends.set_backend("torch")
    try:
        state = _random_state(2, 2)
        got = quantum.bs_1p_rx_forward(tv.QTensor(state), tv.QTensor(THETA), 1, [0])
    finally:
        backends.set_backend("pytorvane")
    assert type(got) is torch.Tensor
    torch.testing.assert_close(got, quantum.bs_1p_crx_forward(state, THETA, 1, [0]))


# ---- gate matrices applied by one batched product


class TestApplyUnitaryBmm:
    def test_two_wire_gate_on_wires_2_and_0(self):
        state = _random_state(4, 3, dtype=torch.complex128)
        mat = torch.tensor(np.random.default_rng(1).standard_normal((4, 4)), dtype=torch.complex128)
        got = quantum._apply_unitary_bmm(mat, state, [0, 3, 1, 2], [0, 2, 3, 1], [4, 2, 2, 2], "g")
        # matrix index 2 * bit(wire 2) + bit(wire 0): out (p, q) <- in (r, s) of wires (2, 0)
        want = torch.einsum("pqrs,bsyr->bqyp", mat.reshape(2, 2, 2, 2), state)
        torch.testing.assert_close(got, want)
        assert got.shape == state.shape

    @pytest.mark.parametrize("mat_batch", [None, 1, 4])
    def test_matrix_batches_that_fit(self, mat_batch):
        state = _random_state(4, 2, dtype=torch.complex128)
        rng = np.random.default_rng(2)
        mats = torch.tensor(rng.standard_normal((mat_batch or 1, 2, 2)), dtype=torch.complex128)
        mat = mats[0] if mat_batch is None else mats
        got = quantum._apply_unitary_bmm(mat, state, [0, 2, 1], [0, 2, 1], [4, 2, 2], "g")
        want = torch.einsum("bij,bxj->bxi", mats.expand(4, 2, 2), state)
        torch.testing.assert_close(got, want)

    @pytest.mark.parametrize("mat_batch, state_batch", [(3, 4), (4, 1)])
    def test_matrix_batch_that_does_not_fit(self, mat_batch, state_batch):
        state = _random_state(state_batch, 2)
        with pytest.raises(ValueError) as caught:
            quantum._apply_unitary_bmm(torch.zeros(mat_batch, 2, 2, dtype=torch.complex64), state, [0, 1, 2],
                                       [0, 1, 2], [state_batch, 2, 2], "RX")
        assert str(caught.value) == (
            f"Quantum operator [RX] 's matrix batch_size is {mat_batch}, QEngine's states batch_size is "
            f"{state_batch}.\nAt the beginning of the forward function, use QEngine.reset_states(batch_size: int).")


# ---- probabilities


def _probabilities(state, n, wires):
    flat = state.reshape(state.shape[0], -1).numpy()
    out = np.zeros((flat.shape[0], 2 ** len(wires)))
    for basis in range(2**n):
        outcome = int("".join(str(basis >> (n - 1 - w) & 1) for w in wires), 2)
        out[:, outcome] += np.abs(flat[:, basis]) ** 2
    return out


@pytest.mark.parametrize("wires", [[1, 0, 2], [2, 1, 0], [2, 0], [0, 1, 2]])
def test_probabilities_follow_the_listed_order_with_every_wire_too(wires):
    state = _random_state(2, 3, dtype=torch.complex128)
    np.testing.assert_allclose(quantum.probs(state, 3, wires).numpy(), _probabilities(state, 3, wires), rtol=1e-12)
    full = quantum.probs(state, 3, [0, 1, 2])
    np.testing.assert_allclose(quantum.marginal_prob(full, 3, wires).numpy(), _probabilities(state, 3, wires),
                               rtol=1e-12)


def test_marginal_of_every_wire_in_order_is_the_input():
    prob = torch.rand(2, 8)
    assert quantum.marginal_prob(prob, 3, [0, 1, 2]) is prob


@pytest.mark.parametrize("dtype, real", [(torch.complex64, torch.float32), (torch.complex128, torch.float64)])
def test_probabilities_of_the_zero_state(dtype, real):
    state = torch.zeros(3, 2, 2, dtype=dtype)
    state[:, 0, 0] = 1
    got = quantum.probs(state, 2, 1)
    assert got.dtype == real and got.tolist() == [[1, 0]] * 3


# ---- Pauli expectation

PAULI = {"I": np.eye(2), "X": np.array([[0, 1], [1, 0]]), "Y": np.array([[0, -1j], [1j, 0]]),
         "Z": np.diag([1, -1])}


def _dense_expectation(state, n, term):
    op = np.eye(1)
    factors = dict(zip(term["wires"], term["observables"]))
    for w in range(n):
        op = np.kron(op, PAULI[factors.get(w, "I").upper()])
    flat = state.reshape(state.shape[0], -1).numpy()
    return term["coefficient"][0] * np.einsum("bi,ij,bj->b", flat.conj(), op, flat).real


@pytest.fixture
def torch_machine(monkeypatch):
    from pytorvane import backends
    from pytorvane.torch import TorchNativeBackend

    monkeypatch.setattr(TorchNativeBackend, "_op_class_dict", None)  # the table built here is not kept
    backends.set_backend("torch")
    try:
        qengine = pytest.importorskip("pytorvane.qnn.vqc.sv.torch.qengine")
        machine = qengine.QEngine(3)
        machine.reset_states(2)
        yield machine
    finally:
        backends.set_backend("pytorvane")


@pytest.mark.parametrize("term", [
    {"wires": [0, 2], "observables": ["Z", "X"], "coefficient": [0.5, 0.5]},
    {"wires": [1], "observables": ["y"], "coefficient": [-2.0]},
    {"wires": [0, 1, 2], "observables": ["X", "Y", "Z"], "coefficient": [3.0, 3.0, 3.0]},
    {"wires": [0, 1], "observables": ["I", "I"], "coefficient": [1.5, 1.5]},
])
def test_pauli_expectation_applies_the_coefficient_once(torch_machine, term):
    state = _random_state(2, 3, seed=4)
    torch_machine.states = state
    got = quantum.expval_pauli(None, torch_machine, term)
    np.testing.assert_allclose(np.asarray(got).reshape(-1), _dense_expectation(state, 3, term), atol=1e-5)


class Machine:
    """Stand-in machine: records the measurement flag."""

    def __init__(self, cuda=False, use_qr=False):
        self.states = SimpleNamespace(is_cuda=cuda)
        self.use_qr = use_qr
        self.flags = []
        self.measure = SimpleNamespace(_process_pauli_op_product_cpp=lambda q, obs: "native")

    def set_if_op_within_measure_proc(self, flag):
        self.flags.append(flag)


@pytest.fixture
def recorded_expval(monkeypatch):
    import pytorvane.qnn.vqc.common.qreadout as qreadout
    from pytorvane.torch import TorchNativeBackend

    from pytorvane import backends

    monkeypatch.setattr(TorchNativeBackend, "_op_class_dict", None)  # the table built here is not kept
    calls = []
    monkeypatch.setattr(qreadout, "expval", lambda q, wires, obs: calls.append((wires, obs)) or 10.0)
    backends.set_backend("torch")  # the torch-flavour observables are built on it
    yield calls
    backends.set_backend("pytorvane")


class TestPauliRoutes:
    @pytest.mark.parametrize("machine, letters, route", [
        (Machine(cuda=True), ["Z"], "native"),
        (Machine(cuda=True), ["i"], "native"),
        (Machine(cuda=True), ["I", "I"], "general"),
        (Machine(cuda=True, use_qr=True), ["Z"], "general"),
        (Machine(cuda=False), ["Z"], "general"),
    ])
    def test_route(self, recorded_expval, machine, letters, route):
        term = {"wires": list(range(len(letters))), "observables": letters, "coefficient": [2.0] * len(letters)}
        got = quantum.expval_pauli(None, machine, term)
        assert got == ("native" if route == "native" else 20.0)
        assert machine.flags == ([True] if route == "native" else [True, False])

    def test_unknown_letters_and_zero_weights_are_dropped(self, recorded_expval):
        term = {"wires": [0, 1, 2], "observables": ["Z", "Q", "X"], "coefficient": [0.5, 0.5]}
        assert quantum.expval_pauli(None, Machine(), term) == 5.0
        (wires, observables), = recorded_expval
        assert wires == [0] and [type(o).__name__ for o in observables] == ["PauliZ"]
        with pytest.raises(AssertionError):
            quantum.expval_pauli(None, Machine(), {"wires": [0], "observables": ["Z"], "coefficient": [0]})


# ---- rotation matrices


class TestRotationMatrices:
    @pytest.mark.parametrize("build, size", [(quantum.ry_matrix, 2), (quantum.crz_matrix, 4)])
    def test_shapes_of_angle_batches(self, build, size):
        angles = torch.tensor([0.1, -0.4, 2.0])
        torch.testing.assert_close(build(angles), build(angles.reshape(3, 1)), rtol=0, atol=0)
        assert build(angles).shape == (3, size, size)
        assert build(torch.tensor([0.3])).shape == build(torch.tensor([[0.3]])).shape == (size, size)

    @pytest.mark.parametrize("real, complex_", [(torch.float32, torch.complex64), (torch.float64, torch.complex128)])
    def test_values_and_dtypes(self, real, complex_):
        theta = torch.tensor([0.0, np.pi, 0.7], dtype=real)
        c, s = np.cos(theta.numpy() / 2), np.sin(theta.numpy() / 2)
        ry = np.stack([np.array([[ci, -si], [si, ci]]) for ci, si in zip(c, s)])
        crz = np.stack([np.diag([1, 1, np.exp(-0.5j * t), np.exp(0.5j * t)]) for t in theta.numpy()])
        for build, want in ((quantum.ry_matrix, ry), (quantum.crz_matrix, crz)):
            got = build(theta)
            assert got.dtype == complex_
            np.testing.assert_allclose(got.numpy(), want, atol=1e-6)

    def test_a_zero_dimensional_angle_is_refused(self):
        with pytest.raises(IndexError):
            quantum.ry_matrix(torch.tensor(0.3))
        with pytest.raises(IndexError):
            quantum.crz_matrix(torch.tensor(0.3))
