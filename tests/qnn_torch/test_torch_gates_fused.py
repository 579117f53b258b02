"""Fused multi-gate functions of the torch flavour: what they hand to the
fused forwards of ``pytorvane.torch.quantum``, and (where those forwards are
built) their result against the same gates applied one by one."""

import numpy as np
import pytest

torch = pytest.importorskip("torch")

import pytorvane.torch.quantum as quantum  # noqa: E402
from pytorvane.qnn.vqc.sv.torch import qweave as tq  # noqa: E402
from pytorvane.qnn.vqc.sv.torch.qengine import QEngine  # noqa: E402
from pytorvane.tensor import QTensor  # noqa: E402

_ROTATIONS = [
    (tq.fused_multi_crz, "bs_1p_fused_linear_crz_forward", tq.CRZ),
    (tq.fused_multi_crx, "bs_1p_fused_crx_forward", tq.CRX),
    (tq.fused_multi_cry, "bs_1p_fused_cry_forward", tq.CRY),
]


class _Forward:
    """A stand-in forward that records its arguments and returns a new tensor (or raises)."""

    def __init__(self, error=None):
        self.calls, self.error, self.result = [], error, torch.zeros(1)

    def __call__(self, *args):
        self.calls.append(args)
        if self.error is not None:
            raise self.error
        return self.result


def _machine(batch=2, n=3):
    qm = QEngine(n)
    qm.reset_states(batch)
    return qm


@pytest.mark.parametrize("function, forward_name, _cls", _ROTATIONS)
@pytest.mark.parametrize("wrap", [False, True], ids=["torch", "qtensor"])
def test_fused_rotation_hands_over_state_angles_and_wires(monkeypatch, function, forward_name, _cls, wrap):
    forward = _Forward()
    monkeypatch.setattr(quantum, forward_name, forward, raising=False)
    qm = _machine()
    state = qm.states
    angles = torch.nn.Parameter(torch.tensor([0.1, 0.2]))
    assert function(qm, QTensor.create_from_torch(angles) if wrap else angles, [1, 2], [0, 1]) is None
    ((got_state, got_angles, targets, ctrls),) = forward.calls
    assert got_state is state and got_angles is angles and targets == [1, 2] and ctrls == [0, 1]
    assert qm.states is forward.result


@pytest.mark.parametrize("ctrls, passed", [([0, 1], [0, 1]), (None, [])])
def test_fused_cnot_hands_over_its_wires_and_takes_none_as_no_controls(monkeypatch, ctrls, passed):
    forward = _Forward()
    monkeypatch.setattr(quantum, "bs_fused_cnot_forward", forward, raising=False)
    qm = _machine()
    state = qm.states
    tq.fused_multi_cnot(qm, [1, 2], ctrls)
    ((got_state, targets, got_ctrls),) = forward.calls
    assert got_state is state and targets == [1, 2] and got_ctrls == passed
    assert qm.states is forward.result


@pytest.mark.parametrize("function, forward_name", [(f, n) for f, n, _ in _ROTATIONS]
                         + [(lambda qm, p, t, c: tq.fused_multi_cnot(qm, t, c), "bs_fused_cnot_forward")])
def test_a_failing_forward_leaves_the_state(monkeypatch, function, forward_name):
    monkeypatch.setattr(quantum, forward_name, _Forward(RuntimeError("no kernel")), raising=False)
    qm = _machine()
    state = qm.states
    with pytest.raises(RuntimeError, match="no kernel"):
        function(qm, torch.tensor([0.3]), [1], [0])
    assert qm.states is state


def _real_forward(name):
    forward = getattr(quantum, name, None)
    if forward is None:
        pytest.skip(f"pytorvane.torch.quantum has no {name} in this build")
    return forward


@pytest.mark.parametrize("function, forward_name, cls", _ROTATIONS)
def test_fused_rotations_match_the_gates_one_by_one(function, forward_name, cls):
    _real_forward(forward_name)
    rng = np.random.default_rng(3)
    targets, ctrls = [1, 2, 0], [0, 1, 2]
    angles = torch.tensor(rng.uniform(-2, 2, 3), dtype=torch.float32, requires_grad=True)
    qm = _machine(batch=2)
    for w in range(3):
        tq.RY(init_params=float(rng.uniform(-2, 2)), wires=w)(q_machine=qm)
    start = qm.states.detach()
    function(qm, angles, targets, ctrls)
    fused = qm.states
    (fused.real * torch.arange(8.0).reshape(1, 2, 2, 2)).sum().backward()

    ref_angles = angles.detach().clone().requires_grad_(True)
    qm.states = start
    for k, (t, c) in enumerate(zip(targets, ctrls)):
        cls(init_params=ref_angles[k:k + 1].reshape(1, 1), wires=[c, t])(q_machine=qm)
    (qm.states.real * torch.arange(8.0).reshape(1, 2, 2, 2)).sum().backward()
    np.testing.assert_allclose(fused.detach().numpy(), qm.states.detach().numpy(), atol=1e-5)
    np.testing.assert_allclose(angles.grad.numpy(), ref_angles.grad.numpy(), atol=1e-4)


def test_fused_cnots_match_the_gates_one_by_one():
    _real_forward("bs_fused_cnot_forward")
    qm = _machine(batch=1)
    for w in range(3):
        tq.RY(init_params=0.4 + 0.5 * w, wires=w)(q_machine=qm)
    start = qm.states
    tq.fused_multi_cnot(qm, [1, 2], [0, 1])
    fused = qm.states
    qm.states = start
    tq.CNOT(wires=[0, 1])(q_machine=qm)
    tq.CNOT(wires=[1, 2])(q_machine=qm)
    np.testing.assert_allclose(fused.numpy(), qm.states.numpy(), atol=1e-6)


def test_fused_cnot_without_controls_flips_its_targets():
    _real_forward("bs_fused_cnot_forward")
    qm = _machine(batch=1)
    tq.RY(init_params=0.7, wires=0)(q_machine=qm)
    start = qm.states
    tq.fused_multi_cnot(qm, [1, 2], None)
    fused = qm.states
    qm.states = start
    tq.PauliX(wires=1)(q_machine=qm)
    tq.PauliX(wires=2)(q_machine=qm)
    np.testing.assert_allclose(fused.numpy(), qm.states.numpy(), atol=1e-6)
