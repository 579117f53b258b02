"""A pass in torch's inference mode, under no_grad or under a torch.func
transform fills the gate routes, the fixed matrices and the measurement's
eigenvalues that later calls share: what it leaves there serves every later
run, a training run's backward included, in new gates and machines too."""

import pytest

torch = pytest.importorskip("torch")

from pytorvane import backends  # noqa: E402
from pytorvane.nn.torch import TorchModule  # noqa: E402
from pytorvane.qnn.vqc import MeasureAll, expval  # noqa: E402
from pytorvane.qnn.vqc.sv.torch import (  # noqa: E402
    CNOT, CRX, CZ, RING_CNOT, RX, RY, RZ, SWAP, MultiControlledX, PauliX, S, T, Hadamard, Toffoli,
)
from pytorvane.qnn.vqc.sv.torch.qengine import QEngine  # noqa: E402


@pytest.fixture(autouse=True)
def empty_caches():
    # A backend anew: the pass under test is the first to fill the shared caches.
    backends.set_backend("pytorvane-ad")
    backends.set_backend("torch")


def _readout(qm):
    """Per row: a Pauli sum measured (X and Y factors) plus <X1> by the eigenvalues."""
    terms = MeasureAll(obs={"Z0": 1.0, "X1 Y2": 0.5})(q_machine=qm).reshape(-1)
    return terms + expval(qm, 1, PauliX(wires=1)).reshape(-1)


def _circuit(cls, wires, defer):
    """The summed readout after per-row RY uploads, the fixed gate ``cls`` on ``wires`` and an RX, as a
    function of the angles [rows, 1]."""
    n = max(3, len(wires))

    def run(angles):
        qm = QEngine(n)
        qm.set_defer_gates(defer)
        qm.reset_states(angles.shape[0])
        for w in range(n):
            RY(wires=w)(params=angles * (w + 1), q_machine=qm)
        cls(wires=wires)(q_machine=qm)
        RX(wires=0)(params=angles[:1], q_machine=qm)
        return _readout(qm).sum()
    return run


ANGLES = torch.tensor([[0.7], [-0.4]])
# How the first pass runs: a context around a call, or a transform over a stack of angle sets.
PASSES = {
    "inference_mode": lambda f: _within(torch.inference_mode, f),
    "no_grad": lambda f: _within(torch.no_grad, f),
    "vmap": lambda f: torch.func.vmap(f)(torch.stack([ANGLES, ANGLES + 0.3])),
}
FIXED_GATES = [(Hadamard, [0]), (T, [1]), (S, [2]), (SWAP, [0, 1]), (CZ, [1, 2]), (Toffoli, [0, 1, 2]),
               (RING_CNOT, [0, 1, 2]), (MultiControlledX, list(range(7)))]  # (7 wires: by its block form)


def _within(context, f):
    with context():
        return f(ANGLES)


@pytest.mark.parametrize("first_pass", PASSES)
@pytest.mark.parametrize("cls, wires", FIXED_GATES, ids=[cls.__name__ for cls, _ in FIXED_GATES])
def test_a_training_run_after_a_pass_without_gradients_gives_the_deferred_gradient(cls, wires, first_pass):
    PASSES[first_pass](_circuit(cls, wires, defer=False))

    def gradient(defer):
        a = ANGLES.clone().requires_grad_(True)
        return torch.autograd.grad(_circuit(cls, wires, defer)(a), a)[0]

    torch.testing.assert_close(gradient(defer=False), gradient(defer=True), rtol=1e-5, atol=1e-6)


class _Model(TorchModule):
    def __init__(self):
        super().__init__()
        self.qm = QEngine(3)
        self.qm.set_defer_gates(False)
        self.trained = torch.nn.ModuleList([
            RX(has_params=True, trainable=True, init_params=0.3, wires=0),
            CRX(has_params=True, trainable=True, init_params=1.1, wires=[1, 2]),
            RZ(has_params=True, trainable=True, init_params=-0.6, wires=2)])
        self.fixed = [Hadamard(wires=[1]), T(wires=[0]), SWAP(wires=[0, 2]), CZ(wires=[1, 2]),
                      Toffoli(wires=[2, 0, 1]), CNOT(wires=[0, 1])]

    def forward(self, x):
        self.qm.reset_states(x.shape[0])
        for w in range(3):
            RY(wires=[w])(params=x[:, [w]], q_machine=self.qm)
        for gate in [*self.trained, *self.fixed]:
            gate(q_machine=self.qm)
        return _readout(self.qm)


def _train(validate, steps=4):
    """Losses and final parameters of a few SGD steps, with a validation pass under inference mode before
    each step or without."""
    torch.manual_seed(0)
    x, target = torch.rand(5, 3) * 3, torch.rand(5)
    model = _Model()
    opt = torch.optim.SGD(model.parameters(), lr=0.2)
    losses = []
    for _ in range(steps):
        if validate:
            with torch.inference_mode():
                model(x + 0.1)
        opt.zero_grad()
        loss = ((model(x) - target) ** 2).mean()
        loss.backward()
        opt.step()
        losses.append(loss.detach())
    return torch.stack(losses), [p.detach().clone() for p in model.parameters()]


def test_a_validation_pass_under_inference_mode_every_step_leaves_training_as_without_it():
    losses, params = _train(validate=True)
    plain_losses, plain_params = _train(validate=False)
    torch.testing.assert_close(losses, plain_losses, rtol=0, atol=0)
    for p, q in zip(params, plain_params):
        torch.testing.assert_close(p, q, rtol=0, atol=0)
    assert losses[-1] < losses[0]
