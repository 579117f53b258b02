"""Quantum natural gradient on the torch machine: the metric and a few steps
of a torch model against the same circuit on the native machine (itself
checked against the Fubini-Study metric of the state), including decomposed
gates and a trainable input."""

import contextlib

import numpy as np
import pytest

torch = pytest.importorskip("torch")

from pytorvane import backends  # noqa: E402
from pytorvane.dtype import kcomplex128  # noqa: E402
from pytorvane.nn.torch import TorchModule, TorchModuleList  # noqa: E402
from pytorvane.qnn.vqc import QNG, MeasureAll, wrapper_calculate_qng  # noqa: E402
from pytorvane.qnn.vqc.sv.native.qng import _calculate_metric_tensor  # noqa: E402
from pytorvane.qnn.vqc.sv.torch import CRX, Hadamard, RY  # noqa: E402
from pytorvane.qnn.vqc.sv.torch.qengine import QEngine  # noqa: E402

from tests.qnn.test_qng import METRIC_CASES, OBS, Circuit, leaf_order, metric  # noqa: E402


@contextlib.contextmanager
def native_backend():
    backends.set_backend("pytorvane")
    try:
        yield
    finally:
        backends.set_backend("torch")


class TorchCircuit(TorchModule):
    """The gates of a ``Circuit`` table on a torch machine: the same gate
    names and wires, angles computed from torch parameters by the same
    functions, fixed angles as constant tensors."""

    def __init__(self, n, gates, leaves, obs):
        super().__init__()
        self.qm = QEngine(n, dtype=kcomplex128)
        table = backends.global_backend.op_class_dict()
        self.gates = [(wires, angle) for _, wires, angle, *_ in gates]
        self.ops = TorchModuleList([table[name](wires=wires, dtype=kcomplex128) for name, wires, *_ in gates])
        self.leaf_names = list(leaves)
        for name, values in leaves.items():
            setattr(self, name, torch.nn.Parameter(torch.tensor(np.asarray(values, dtype=np.float64))))
        self.measure = MeasureAll(obs)

    @wrapper_calculate_qng
    def forward(self, x):
        self.qm.reset_states(1)
        for op, (_, angle) in zip(self.ops, self.gates):
            if callable(angle):
                op(params=angle(self), q_machine=self.qm)
            elif angle is not None:
                op(params=torch.tensor([[angle]], dtype=torch.float64), q_machine=self.qm)
            else:
                op(q_machine=self.qm)
        return self.measure(q_machine=self.qm)

    def values(self, order):
        return np.concatenate([getattr(self, name).detach().numpy() for name in order])

    def order(self, mapping):
        names = {id(getattr(self, name)): name for name in self.leaf_names}
        return [names[id(t)] for t in mapping.values()]


def native_reference(case, steps=0, lr=0.05):
    """The native metric, the exact metric and the parameter values after
    each of ``steps`` QNG steps, leaves in the native metric's order."""
    n, gates, leaves = METRIC_CASES[case]
    with native_backend():
        model = Circuit(n, gates, leaves, OBS)
        mapping, mt = metric(model)
        mt = mt.numpy()
        order = leaf_order(model, mapping)
        exact = model.exact_metric(order)
        opt, trajectory = QNG(model, lr), []
        for _ in range(steps):
            opt.step(None)
            trajectory.append(np.concatenate([model.values()[k] for k in order]))
    return order, mt, exact, trajectory


def permuted(matrix, sizes, order, target):
    """``matrix`` over leaves in ``order`` (block sizes ``sizes``) rewritten for ``target``."""
    starts = dict(zip(order, np.cumsum([0] + [sizes[k] for k in order])))
    idx = np.concatenate([np.arange(starts[k], starts[k] + sizes[k]) for k in target])
    return matrix[np.ix_(idx, idx)]


# The circuits built from gate-name table keys (a dense matrix gate has none).
TABLE_CASES = [case for case, (_, gates, _) in METRIC_CASES.items() if all(g[0] != "unitary" for g in gates)]


@pytest.mark.parametrize("case", TABLE_CASES)
def test_metric_equals_native_metric(case):
    order, native_mt, exact, _ = native_reference(case)
    n, gates, leaves = METRIC_CASES[case]
    model = TorchCircuit(n, gates, leaves, OBS)
    model(None)
    mapping, mt = _calculate_metric_tensor(model)
    assert all(isinstance(t, torch.nn.Parameter) for t in mapping.values())
    torder = model.order(mapping)
    assert sorted(torder) == sorted(leaves)
    sizes = {k: len(v) for k, v in leaves.items()}
    got = permuted(np.asarray(mt.detach().cpu().numpy()), sizes, torder, order)
    np.testing.assert_allclose(got, native_mt, atol=1e-9)
    np.testing.assert_allclose(got, exact, atol=1e-7)
    # The gradients used as scratch space are left cleared.
    assert all(getattr(model, k).grad is None or not torch.any(getattr(model, k).grad) for k in leaves)


@pytest.mark.parametrize("case", ["layered", "functions"])
def test_steps_match_native_steps(case):
    order, _, _, trajectory = native_reference(case, steps=3)
    n, gates, leaves = METRIC_CASES[case]
    model = TorchCircuit(n, gates, leaves, OBS)
    opt = QNG(model, 0.05)
    for expected in trajectory:
        opt.step(None)
        np.testing.assert_allclose(model.values(order), expected, atol=1e-6)


def test_input_requiring_gradients_gets_its_solved_gradient():
    # The input drives a gate: natively the same circuit with the input as a
    # model parameter gives the solved gradients; the torch input keeps its value.
    gates = [("ry", [0], lambda p: p.w[0:1], 0), ("rx", [1], lambda p: p.x[0:1], 0), ("cnot", [0, 1], None),
             ("ry", [1], lambda p: p.w[1:2], 1)]
    with native_backend():
        reference = Circuit(2, gates, {"w": [0.3, -0.4], "x": [0.7]}, OBS)
        QNG(reference, 0.1).step(None)
        w_after, x_grad = reference.w.numpy(), reference.x.grad.numpy()

    class WithInput(TorchCircuit):
        def forward(self, x):
            self.x = x
            return super().forward(x)

    model = WithInput(2, gates, {"w": [0.3, -0.4]}, OBS)
    x = torch.tensor([0.7], dtype=torch.float64, requires_grad=True)
    QNG(model, 0.1).step(x)
    np.testing.assert_allclose(model.w.detach().numpy(), w_after, atol=1e-9)
    np.testing.assert_allclose(x.grad.numpy(), x_grad, atol=1e-9)
    assert x.item() == 0.7


def test_gate_parameters_and_decomposed_gates():
    # Trainable gate objects (their own parameters) and a controlled rotation
    # that is decomposed while recording: the metric covers exactly the gates'
    # parameters and one step changes them.
    class Model(TorchModule):
        def __init__(self):
            super().__init__()
            self.qm = QEngine(2, dtype=kcomplex128)
            self.h = Hadamard(wires=0, dtype=kcomplex128)
            self.crx = CRX(has_params=True, trainable=True, wires=[0, 1], dtype=kcomplex128)
            self.ry = RY(has_params=True, trainable=True, wires=1, dtype=kcomplex128)
            self.measure = MeasureAll({"Z1": 1.0})

        @wrapper_calculate_qng
        def forward(self, x):
            self.qm.reset_states(1)
            self.h(q_machine=self.qm)
            self.crx(q_machine=self.qm)
            self.ry(q_machine=self.qm)
            return self.measure(q_machine=self.qm)

    model = Model()
    model(None)
    mapping, mt = _calculate_metric_tensor(model)
    assert {id(t) for t in mapping.values()} == {id(p) for p in model.parameters()}
    assert tuple(mt.shape) == (2, 2)
    before = [p.detach().clone() for p in model.parameters()]
    QNG(model, 0.1).step(None)
    assert all(not torch.equal(b, p.detach()) for b, p in zip(before, model.parameters()))


def test_covariance_of_torch_probabilities():
    from pytorvane.qnn.vqc import PauliZ
    from pytorvane.qnn.vqc.common.utils import cov_matrix

    probs = np.random.default_rng(1).dirichlet(np.ones(4))
    got = cov_matrix(torch.tensor(probs), [PauliZ(wires=0), PauliZ(wires=1)], wires=[0, 1])
    assert got.dtype == torch.float64
    eig = np.array([[1, 1], [1, -1], [-1, 1], [-1, -1]], dtype=float)
    mean = probs @ eig
    np.testing.assert_allclose(got.numpy(), eig.T @ (probs[:, None] * eig) - np.outer(mean, mean), atol=1e-12)


@pytest.mark.parametrize("shape", [(3, 2, 2, 2), (2,)], ids=["batch", "one-qubit"])
def test_meyer_wallach_measure_equals_native_value(shape):
    from pytorvane.qnn.vqc.common.qreadout.qstats import vqc_meyer_wallach_measure
    from pytorvane.tensor import QTensor

    rng = np.random.default_rng(7)
    psi = rng.normal(size=shape) + 1j * rng.normal(size=shape)
    row_axes = tuple(range(1, len(shape))) or None  # a 1-D shape is one unbatched state
    psi /= np.sqrt(np.sum(np.abs(psi) ** 2, axis=row_axes, keepdims=True))
    with native_backend():
        expected = vqc_meyer_wallach_measure(QTensor(psi)).to_numpy()
    state = torch.tensor(psi, requires_grad=True)
    got = vqc_meyer_wallach_measure(state)
    assert isinstance(got, torch.Tensor) and tuple(got.shape) == expected.shape
    np.testing.assert_allclose(got.detach().numpy(), expected, atol=1e-12)
    got.sum().backward()  # the value stays in the state's autograd graph
    assert state.grad is not None
