"""Decompositions of the torch-flavour gates: applied with the machine's
decomposition switch on, plain and daggered, they act as the parent gate's
matrix; they build torch-flavour gates and keep the gradient path."""

import numpy as np
import pytest

from pytorvane import _core

torch = pytest.importorskip("torch")

from pytorvane.qnn.vqc.sv.torch import qweave as tq  # noqa: E402
from pytorvane.qnn.vqc.sv.torch.qengine import QEngine  # noqa: E402
from tests.qnn.test_gate_decompositions import PLAIN_CHANGES, seen_after_a_plain_change  # noqa: E402

N_WIRES = 4

# gate, wires, parameter columns
_GATES = [
    ("ControlledPhaseShift", [2, 0], 1),
    ("ControlledPhaseShift", [3, 0, 1], 1),  # more controls: applied whole
    ("CRX", [2, 0], 1), ("CRY", [0, 3], 1), ("CRZ", [3, 1], 1), ("CZ", [1, 2], 0),
    ("CCZ", [3, 0, 1], 0), ("CSWAP", [1, 3, 0], 0),
    ("MultiRZ", [2], 1), ("MultiRZ", [3, 1], 1), ("MultiRZ", [0, 2, 3, 1], 1),
    ("RXX", [2, 0], 1), ("RYY", [1, 3], 1), ("RZZ", [3, 2], 1), ("RZX", [0, 2], 1),
    ("IsingXX", [2, 1], 1), ("IsingXY", [0, 3], 1), ("IsingYY", [2, 0], 1), ("IsingZZ", [3, 1], 1),
    ("U2", [1], 2), ("U3", [2], 3), ("Rot", [3], 3), ("CH", [2, 1], 0), ("CRot", [0, 2], 3),
    ("SingleExcitation", [3, 1], 1), ("DoubleExcitation", [1, 3, 0, 2], 1),
]
_IDS = [f"{name}-{'-'.join(map(str, wires))}" for name, wires, _ in _GATES]


def _random_state(rng, batch):
    amplitudes = rng.standard_normal((batch, 2**N_WIRES)) + 1j * rng.standard_normal((batch, 2**N_WIRES))
    amplitudes /= np.linalg.norm(amplitudes, axis=1, keepdims=True)
    return torch.tensor(amplitudes.reshape([batch] + [2] * N_WIRES), dtype=torch.complex128)


def _apply_dense(matrix, state, wires):
    """numpy: ``matrix`` ([d, d] or [rows, d, d]) on ``wires`` of the batched ``state``."""
    batch = state.shape[0]
    rest = [w + 1 for w in range(N_WIRES) if w not in wires]
    order = [0] + [w + 1 for w in wires] + rest
    moved = np.transpose(state, order).reshape(batch, 2 ** len(wires), -1)
    matrix = np.broadcast_to(matrix.reshape((-1,) + matrix.shape[-2:]), (batch,) + matrix.shape[-2:])
    out = np.einsum("bij,bjk->bik", matrix, moved).reshape([batch] + [2] * N_WIRES)
    return np.transpose(out, np.argsort(order))


def _machine(state):
    qm = QEngine(N_WIRES, dtype=tq.kcomplex128)
    qm.reset_states(state.shape[0])
    qm.states = state
    return qm


# Parametric gates with one row of angles shared by the batch and with one row per batch entry.
_CASES = [(name, wires, k, batched) for name, wires, k in _GATES for batched in ((False, True) if k else (False,))]
_CASE_IDS = [f"{i}-{'batched' if c[3] else 'shared'}" for i, g in zip(_IDS, _GATES) for c in _CASES if c[:3] == g]


def _parts(gate):
    ops = gate._get_decomp_ops() if hasattr(gate, "_get_decomp_ops") else None
    return 0 if ops is None else sum(1 + _parts(op) for op in ops)


@pytest.mark.parametrize("use_dagger", [False, True], ids=["plain", "dagger"])
@pytest.mark.parametrize("name, wires, k, batched", _CASES, ids=_CASE_IDS)
def test_decomposition_acts_as_the_parent_matrix(name, wires, k, batched, use_dagger):
    rng = np.random.default_rng(7)
    batch = 3
    state = _random_state(rng, batch)
    kwargs = {"wires": wires, "use_dagger": use_dagger, "dtype": tq.kcomplex128}
    if k:
        angles = rng.uniform(-np.pi, np.pi, (batch if batched else 1, k))
        kwargs["init_params"] = torch.tensor(angles, dtype=torch.float64, requires_grad=True)
    gate = getattr(tq, name)(**kwargs)
    expected = _apply_dense(gate.matrix.detach().resolve_conj().numpy(), state.numpy(), wires)

    qm = _machine(state)
    qm.set_enable_decompose(True)
    counted = _core.torvane.gate_call_decisions()
    gate(q_machine=qm)
    # The core decides the call once, and each part (those of a part decomposed in turn too) once.
    assert _core.torvane.gate_call_decisions() - counted == 1 + _parts(gate)
    np.testing.assert_allclose(qm.states.detach().numpy(), expected, atol=1e-10)

    ops = gate._get_decomp_ops()
    if name == "ControlledPhaseShift" and len(wires) > 2:
        assert ops is None
        return
    assert ops and all(type(op).__module__ == tq.__name__ and op.tensor_backend == "torch" for op in ops)
    assert not any(op.trainable for op in ops)
    if k:
        # The decomposed state keeps its path to the parent's parameters.
        weights = torch.tensor(rng.standard_normal(state.shape), dtype=torch.float64)
        (qm.states.real * weights).sum().backward()
        decomposed = kwargs["init_params"].grad.clone()
        kwargs["init_params"].grad = None
        whole = _machine(state)
        gate(q_machine=whole)
        (whole.states.real * weights).sum().backward()
        np.testing.assert_allclose(decomposed.numpy(), kwargs["init_params"].grad.numpy(), atol=1e-10)


@pytest.mark.parametrize("name, wires, k", [g for g in _GATES if not (g[0] == "ControlledPhaseShift" and len(g[1]) > 2)],
                         ids=[i for i, g in zip(_IDS, _GATES) if not (g[0] == "ControlledPhaseShift" and len(g[1]) > 2)])
def test_the_list_does_not_depend_on_the_dagger_flag(name, wires, k):
    params = {"init_params": np.linspace(0.3, 0.9, k)} if k else {}
    plain = getattr(tq, name)(wires=wires, **params)._get_decomp_ops()
    daggered = getattr(tq, name)(wires=wires, use_dagger=True, **params)._get_decomp_ops()
    assert [(type(op), op.wires) for op in plain] == [(type(op), op.wires) for op in daggered]
    for a, b in zip(plain, daggered):
        if a.params is not None:
            np.testing.assert_allclose(a.params.detach().numpy(), b.params.detach().numpy())
        # T-dagger and S-dagger entries carry the negated flag.
        assert b.use_dagger == (not a.use_dagger)
    again = getattr(tq, name)(wires=wires, **params)
    assert not set(map(id, again._get_decomp_ops())) & set(map(id, again._get_decomp_ops()))


@pytest.mark.parametrize("name, wires, expected", [
    ("MultiRZ", [0, 1, 2, 3], [("CNOT", [3, 2]), ("CNOT", [2, 1]), ("CNOT", [1, 0]), ("RZ", [0]),
                               ("CNOT", [1, 0]), ("CNOT", [2, 1]), ("CNOT", [3, 2])]),
    ("MultiRZ", [2], [("RZ", [2])]),
    ("RZZ", [1, 3], [("CNOT", [1, 3]), ("RZ", [3]), ("CNOT", [1, 3])]),
    ("IsingZZ", [3, 1], [("CNOT", [3, 1]), ("RZ", [1]), ("CNOT", [3, 1])]),
    ("IsingYY", [2, 0], [("CY", [2, 0]), ("RY", [2]), ("CY", [2, 0])]),
    ("CSWAP", [0, 1, 2], [("Toffoli", [0, 2, 1]), ("Toffoli", [0, 1, 2]), ("Toffoli", [0, 2, 1])]),
    ("CZ", [0, 1], [("ControlledPhaseShift", [0, 1])]),
    ("CH", [0, 1], [("RY", [1]), ("CZ", [0, 1]), ("RY", [1])]),
])
def test_decomposition_gates_and_wires(name, wires, expected):
    gate = getattr(tq, name)(wires=wires, **({"init_params": 0.4} if getattr(tq, name).num_params else {}))
    assert [(type(op).__name__, op.wires) for op in gate._get_decomp_ops()] == expected


def test_decomposition_angles():
    crot = tq.CRot(init_params=[[0.5, 0.25, 1.5]], wires=[0, 1])._get_decomp_ops()
    angles = {i: float(crot[i].params.reshape(-1)[0]) for i in (0, 2, 3, 5, 6)}
    assert angles == pytest.approx({0: -0.5, 2: -1.0, 3: -0.125, 5: 0.125, 6: 1.5})
    single = tq.SingleExcitation(init_params=0.5, wires=[0, 1])._get_decomp_ops()
    assert float(single[7].params.reshape(-1)[0]) == pytest.approx(-0.25) and single[7].wires == [0]
    assert float(single[8].params.reshape(-1)[0]) == pytest.approx(0.25) and single[8].wires == [1]
    assert [i for i, op in enumerate(single) if op.use_dagger] == [0, 3, 4, 10]
    double = tq.DoubleExcitation(init_params=2.0, wires=[0, 1, 2, 3])._get_decomp_ops()
    signs = {i: float(double[i].params.reshape(-1)[0]) for i in (6, 7, 11, 12, 15, 16, 20, 21)}
    assert signs == pytest.approx({6: 0.25, 7: -0.25, 11: 0.25, 12: -0.25, 15: -0.25, 16: 0.25, 20: -0.25, 21: 0.25})
    ch = tq.CH(wires=[0, 1])._get_decomp_ops()
    assert float(ch[0].params.reshape(-1)[0]) == pytest.approx(-np.pi / 4)


def test_batched_angles_reach_the_sub_gates_with_their_rows():
    theta = torch.tensor([[0.1], [0.2], [0.3]])
    ops = tq.RYY(init_params=theta, wires=[0, 1])._get_decomp_ops()
    assert all(list(op.params.shape) == [3, 1] for op in ops if op.params is not None)
    assert ops[3].params is theta
    u3 = tq.U3(init_params=torch.rand(4, 3), wires=0)._get_decomp_ops()
    assert all(list(op.params.shape) == [4, 1] for op in u3)


def test_native_gates_keep_decomposing_into_native_gates():
    from pytorvane.qnn.vqc.sv.native import qweave as native

    class Mine(native.CRX):  # a user's subclass of a native gate, defined outside the gate modules
        pass

    for gate in (native.CRX(init_params=0.3, wires=[0, 1]), Mine(init_params=0.3, wires=[0, 1]),
                 native.DoubleExcitation(init_params=0.3, wires=[0, 1, 2, 3])):
        assert all(type(op).__module__ == native.__name__ for op in gate._get_decomp_ops())
    assert all(type(op).__module__ == tq.__name__ for op in type("MineToo", (tq.CRX,), {})(
        init_params=0.3, wires=[0, 1])._get_decomp_ops())


@pytest.mark.parametrize("defer", [False, True], ids=["eager", "deferred"])
@pytest.mark.parametrize("angles", ["own", "call"])
def test_a_decomposition_attached_or_removed_later_is_seen_by_the_next_call(angles, defer):
    from tests.qnn.test_gate_decompositions import seen_by_the_next_call

    seen_by_the_next_call(tq, QEngine, lambda rows: torch.tensor(rows, dtype=torch.float64),
                          lambda state: state.detach().numpy(), angles, defer)


@pytest.mark.parametrize("change", sorted(PLAIN_CHANGES))
def test_a_decomposition_changed_by_plain_assignment_is_seen_by_the_next_call(change):
    seen_after_a_plain_change(tq, QEngine, lambda state: state.detach().numpy(), change)
