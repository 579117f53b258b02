"""The torch backend's hooks for the state-vector machinery: gate-name table,
zero state, gate application, op-history parameters and replay, parameter
copies and marginal probabilities."""

import sys
import types

import numpy as np
import pytest

torch = pytest.importorskip("torch")

import pytorvane.qnn.vqc.common.utils as circuit_utils  # noqa: E402
import pytorvane.qnn.vqc.sv.torch as torch_gates  # noqa: E402
from pytorvane import backends  # noqa: E402
from pytorvane.torch.torch_direct_backend import TorchNativeBackend as B  # noqa: E402


@pytest.fixture
def torch_active():
    backends.set_backend("torch")
    yield B
    backends.set_backend("pytorvane")


def _random_state(rng, batch, n):
    state = rng.standard_normal((batch, 2**n)) + 1j * rng.standard_normal((batch, 2**n))
    return state / np.linalg.norm(state, axis=1, keepdims=True)


# ---- gate-name table


def test_gate_table_is_built_once_with_its_aliases():
    table = B.op_class_dict()
    assert B.op_class_dict() is table and B._op_class_dict is table
    assert len(table) == 64 and len(set(table.values())) == 46
    assert all(isinstance(cls, type) for cls in table.values())
    # The torch flavour's own classes, not the native ones.
    assert all(cls.__dict__.get("tensor_backend") == "torch" for cls in table.values())
    for key, cls_name in [("p", "U1"), ("cu1", "CR"), ("cr", "CR"), ("X", "PauliX"), ("I", "I"),
                          ("ccx", "Toffoli"), ("h", "Hadamard"), ("singleexcitation", "SingleExcitation")]:
        assert table[key] is getattr(torch_gates, cls_name), key
    assert not {"ch", "crot", "H"} & set(table)
    assert {k for k in table if not k.islower()} == {"X", "Y", "Z", "I"}


def test_gate_table_is_not_stored_when_a_class_is_missing(monkeypatch):
    monkeypatch.setattr(B, "_op_class_dict", None)
    monkeypatch.setitem(sys.modules, "pytorvane.qnn.vqc.sv.torch", types.ModuleType("pytorvane.qnn.vqc.sv.torch"))
    with pytest.raises(ImportError):
        B.op_class_dict()
    assert B._op_class_dict is None


def test_machine_class_of_the_torch_flavour():
    from pytorvane.qnn.vqc.sv.torch import qengine

    assert B.get_qengine() is qengine.QEngine


# ---- zero state, op-history parameters, gate application


def test_zero_state_is_written_in_place():
    state = torch.zeros(8, dtype=torch.complex64)
    assert B._init_zero_state(state) is state
    torch.testing.assert_close(state, torch.eye(8, dtype=torch.complex64)[0])


def test_an_assigned_state_lets_the_machines_own_go_and_stays_the_callers(torch_active):
    import gc
    import weakref

    from pytorvane.qnn.vqc.sv.torch import qengine

    qm = qengine.QEngine(2)
    qm.reset_states(1)
    own = weakref.ref(dict.get(qm._buffers, "states"))  # the reset's state, which nobody else has seen
    mine = torch.eye(4, dtype=torch.complex64)[:1].reshape(1, 2, 2)
    qm.states = mine
    gc.collect()
    assert own() is None
    with torch.no_grad():
        torch_gates.PauliX(wires=0)(q_machine=qm)
    torch.testing.assert_close(mine.reshape(4), torch.eye(4, dtype=torch.complex64)[0])
    torch.testing.assert_close(qm.states.reshape(4), torch.eye(4, dtype=torch.complex64)[2])


def test_op_history_parameters_are_detached_and_share_storage():
    params = torch.tensor([[0.3, -1.2]], requires_grad=True)
    saved = B._save_op_history_params(params)
    assert not saved.requires_grad and saved.device.type == "cpu"
    assert saved.data_ptr() == params.data_ptr()
    with pytest.raises(AttributeError):
        B._save_op_history_params(None)


def test_gate_application_hands_the_active_backend_to_the_shared_routine(torch_active, monkeypatch):
    calls = []
    monkeypatch.setattr(circuit_utils, "_default_apply_operation", lambda *args: calls.append(args) or "new")
    args = ("rx", "mat", "machine", [0], "params", True, "state")
    assert B._apply_operation(*args) == "new"
    assert calls == [(backends.global_backend, *args)] and backends.global_backend is B


# ---- replay of recorded gate modules


class _Gate:
    def __init__(self, backend, log):
        self.backend, self.log = backend, log

    def to(self, device):
        self.log.append(("to", device))
        self.backend = device
        return "dropped"

    def __call__(self, q_machine):
        self.log.append(("call", q_machine))
        return "dropped"


@pytest.mark.parametrize("backends_of_modules", [[], [0, 0], [0, 1]])
def test_replay_moves_modules_to_the_machine_and_calls_them_in_order(backends_of_modules):
    log = []
    machine = types.SimpleNamespace(backend=0)
    modules = [_Gate(device, log) for device in backends_of_modules]
    assert B._execute_ops_from_history(["ignored"], modules, machine, obs="ignored") is None
    expected = []
    for device in backends_of_modules:
        expected += ([("to", 0)] if device != 0 else []) + [("call", machine)]
    assert log == expected


# ---- parameter copies


def test_parameter_copy_is_not_recorded_by_autograd():
    param = torch.nn.Parameter(torch.zeros(2, 3))
    value = types.SimpleNamespace(data=torch.arange(3, dtype=torch.float64))  # broadcast and converted
    assert B._state_dict_copy_helper(param, value) is None
    torch.testing.assert_close(param.detach(), torch.arange(3.0).expand(2, 3))
    assert param.grad_fn is None and param.requires_grad


@pytest.mark.parametrize("value, cause", [
    (torch.ones(4), RuntimeError),  # shapes torch cannot broadcast
    (object(), AttributeError),  # no ``data``
])
def test_parameter_copy_failures_become_runtime_errors(value, cause):
    param = torch.nn.Parameter(torch.zeros(2, 3))
    with pytest.raises(RuntimeError) as info:
        B._state_dict_copy_helper(param, value)
    assert type(info.value.__context__) is cause
    assert str(info.value) == str(info.value.__context__.args)
    assert torch.equal(param.detach(), torch.zeros(2, 3))


# ---- marginal probabilities


def _marginal_oracle(prob, num_wires, wires):
    out = np.zeros((prob.shape[0], 2 ** len(wires)))
    for basis in range(2**num_wires):  # wire 0 the most significant bit, of a basis index and of an outcome
        outcome = 0
        for w in wires:
            outcome = 2 * outcome + ((basis >> (num_wires - 1 - w)) & 1)
        out[:, outcome] += prob[:, basis]
    return out


@pytest.mark.parametrize("num_wires, wires", [
    (2, [0]), (2, [1]), (2, [1, 0]), (3, [2, 0]), (3, [1]), (3, [2, 0, 1]), (3, [1, 2, 0]), (4, [3, 1]),
])
def test_marginal_probabilities_follow_the_listed_order(num_wires, wires):
    prob = np.abs(_random_state(np.random.default_rng(num_wires), 3, num_wires)) ** 2
    got = B.marginal_prob(torch.tensor(prob), num_wires, wires)
    assert isinstance(got, torch.Tensor)
    np.testing.assert_allclose(got.numpy(), _marginal_oracle(prob, num_wires, wires), rtol=1e-12)


def test_marginal_of_every_wire_in_order_is_the_table_itself():
    prob = torch.rand(2, 8)
    assert B.marginal_prob(prob, 3, [0, 1, 2]) is prob


def test_marginal_keeps_gradients():
    prob = torch.rand(2, 8, dtype=torch.float64, requires_grad=True)
    B.marginal_prob(prob, 3, [2, 0])[:, 1].sum().backward()  # outcome (wire 2 = 0, wire 0 = 1): bases 4 and 6
    expected = torch.zeros(2, 8, dtype=torch.float64)
    expected[:, [4, 6]] = 1
    torch.testing.assert_close(prob.grad, expected)


# ---- batched gate matrices on the state


def _oracle_apply(state, mats, wires, n):
    """Each row's amplitudes after its matrix acts on ``wires`` (numpy, by the full operator)."""
    out = np.empty_like(state)
    for b in range(state.shape[0]):
        rest = [w for w in range(n) if w not in wires]
        psi = state[b].reshape([2] * n).transpose(list(wires) + rest).reshape(2 ** len(wires), -1)
        psi = (mats[b] @ psi).reshape([2] * n)
        out[b] = psi.transpose(np.argsort(list(wires) + rest)).reshape(-1)
    return out


@pytest.mark.parametrize("mat_batch", [None, 1, 3])
@pytest.mark.parametrize("wires", [(1,), (2, 0), (0, 2, 1)])
def test_batched_matrix_application_against_numpy(mat_batch, wires):
    n, batch = 3, 3
    rng = np.random.default_rng(len(wires))
    state = _random_state(rng, batch, n)
    d = 2 ** len(wires)
    mats = rng.standard_normal((mat_batch or 1, d, d)) + 1j * rng.standard_normal((mat_batch or 1, d, d))
    rest = [w + 1 for w in range(n) if w not in wires]
    permute_to = [0] + [w + 1 for w in wires] + rest
    permute_back = list(np.argsort(permute_to))
    mat = torch.tensor(mats[0] if mat_batch is None else mats)
    got = B._apply_unitary_bmm(mat, torch.tensor(state.reshape(batch, 2, 2, 2)), permute_to, permute_back,
                               [batch, 2, 2, 2], "u")
    expected = _oracle_apply(state, np.broadcast_to(mats, (batch, d, d)), wires, n)
    np.testing.assert_allclose(got.reshape(batch, -1).numpy(), expected, rtol=1e-12, atol=1e-12)


def test_batched_matrix_of_another_batch_is_refused():
    state = torch.zeros(3, 2, 2, dtype=torch.complex128)
    with pytest.raises(ValueError) as info:
        B._apply_unitary_bmm(torch.eye(2, dtype=torch.complex128).expand(2, 2, 2), state, [0, 1, 2], [0, 1, 2],
                             [3, 2, 2], "rx")
    assert str(info.value) == ("Quantum operator [rx] 's matrix batch_size is 2, QEngine's states batch_size is 3."
                               "\nAt the beginning of the forward function, use QEngine.reset_states(batch_size: int).")
