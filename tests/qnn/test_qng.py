"""Quantum natural gradient: the metric of a recorded circuit against the
Fubini-Study metric of its state by finite differences (block-diagonal part,
mapped onto the model's tensors), QNG steps against the same update computed
with numpy, convergence against plain gradient descent, the failures, and
resuming from a saved state."""

import pickle
from types import SimpleNamespace

import numpy as np
import pytest

from helpers import snapshot
import pytorvane.qnn.vqc as vqc
from pytorvane.dtype import kcomplex128, kfloat64
from pytorvane.nn.parameter import Parameter
from pytorvane.optim.sgd import SGD
from pytorvane.qnn.vqc import QNG, MeasureAll, QEngine, QModule, wrapper_calculate_qng
from pytorvane.qnn.vqc.sv.native.qng import (
    _calculate_metric_tensor, create_map_for_metric_tensor_reduce, processing_fn,
)
from pytorvane.tensor import QTensor

from tests.qnn import _qng_oracle as oracle


class Circuit(QModule):
    """Gates (name, wires, angle, layer) applied in order to a complex128
    machine, then ``MeasureAll(obs)``. An angle is None, a number (a fixed
    angle) or a function of the leaves, called with the model (its leaf
    tensors as attributes) or with their numpy values; ``layer`` labels a
    trainable gate with its parametrised layer."""

    def __init__(self, n, gates, leaves, obs, decorate=True, batch=1):
        super().__init__()
        self.qm = QEngine(n, dtype=kcomplex128)
        self.gates, self.obs, self.decorate, self.batch = gates, obs, decorate, batch
        self.leaf_names = list(leaves)
        for name, values in leaves.items():
            p = Parameter((len(values),), dtype=kfloat64)
            p.init_from_tensor(QTensor(np.asarray(values, dtype=np.float64), dtype=kfloat64))
            setattr(self, name, p)
        self.measure = MeasureAll(obs)

    def run(self, x):
        self.qm.reset_states(self.batch)
        for name, wires, angle, *_ in self.gates:
            if name == "unitary":  # a fixed matrix, applied by the runtime rather than a core kernel
                vqc.unitary(self.qm, wires, QTensor(angle))
                continue
            if callable(angle):
                params = angle(self)
            elif angle is not None:
                params = QTensor(np.array([[angle]]), dtype=kfloat64)
            else:
                params = None
            getattr(vqc, name)(self.qm, wires, params)
        return self.measure(q_machine=self.qm)

    @wrapper_calculate_qng
    def _recorded(self, x):
        return self.run(x)

    def forward(self, x):
        return self._recorded(x) if self.decorate else self.run(x)

    # ---- the numpy side ------------------------------------------------------------------

    def values(self):
        return {name: getattr(self, name).numpy().copy() for name in self.leaf_names}

    def trainable(self):
        return [g for g in self.gates if callable(g[2])]

    def angles(self, values):
        leaves = SimpleNamespace(**values)
        return np.array([float(np.asarray(g[2](leaves)).reshape(-1)[0]) for g in self.trainable()])

    def state_of(self, phi):
        it = iter(phi)
        gates = [(name, wires, next(it) if callable(angle) else angle)
                 for name, wires, angle, *_ in self.gates]
        return oracle.run(self.qm.num_wires, gates)

    def exact_metric(self, order):
        """J^T G J: G the layer-block part of the Fubini-Study metric over the
        trainable gate angles, J their Jacobian over the leaves in ``order``."""
        values = self.values()
        sizes = [values[name].size for name in order]

        def split(theta):
            parts = np.split(theta, np.cumsum(sizes)[:-1])
            return dict(zip(order, parts))

        theta = np.concatenate([values[name] for name in order])
        phi = self.angles(values)
        labels = np.array([g[3] for g in self.trainable()])
        g = oracle.fubini_study(self.state_of, phi) * (labels[:, None] == labels[None, :])
        jac = oracle.jacobian(lambda t: self.angles(split(t)), theta)
        return jac.T @ g @ jac

    def energy(self, values, order=None):
        psi = self.state_of(self.angles(values))
        return float(np.real(psi.conj() @ oracle.pauli_sum(self.qm.num_wires, self.obs) @ psi))


def leaf_order(model, mapping):
    """The model's leaf names in the order of the metric's mapping."""
    by_storage = {getattr(model, name).data.data_ptr(): name for name in model.leaf_names}
    return [by_storage[t.data.data_ptr()] for t in mapping.values()]


def w(i):
    return lambda p: p.w[i:i + 1]


# Three layers of rotations on three wires with entanglers between them.
LAYERED = [
    ("ry", [0], w(0), 0), ("ry", [1], w(1), 0), ("ry", [2], w(2), 0),
    ("cnot", [0, 1], None), ("cnot", [1, 2], None),
    ("rx", [0], w(3), 1), ("rz", [1], w(4), 1), ("rx", [2], w(5), 1),
    ("cnot", [2, 0], None),
    ("ry", [0], w(6), 2), ("rx", [1], w(7), 2), ("rz", [2], w(8), 2),
]

# Two tensors whose gates alternate from layer to layer.
INTERLEAVED = [
    ("hadamard", [0], None), ("hadamard", [1], None),
    ("rx", [0], lambda p: p.a[0:1], 0), ("ry", [1], lambda p: p.b[0:1], 0),
    ("cnot", [0, 1], None),
    ("ry", [0], lambda p: p.b[1:2], 1), ("rx", [1], lambda p: p.a[1:2], 1),
    ("cz", [0, 1], None),
    ("rx", [0], lambda p: p.a[2:3], 2), ("ry", [1], lambda p: p.b[2:3], 2),
]

# Scaled angles, an angle computed from two tensors, a product of two.
FUNCTIONS = [
    ("ry", [0], lambda p: 2 * p.a[0:1], 0), ("rx", [1], lambda p: p.a[1:2] + p.b[0:1], 0),
    ("cnot", [0, 1], None),
    ("rx", [0], lambda p: p.b[1:2] * p.a[0:1], 1), ("ry", [1], lambda p: p.b[0:1] - 0.5 * p.a[1:2], 1),
]

# Fixed and untrainable gates around and between the trainable ones.
UNTRAINABLE = [
    ("ry", [0], 0.4), ("ry", [1], w(0), 0), ("hadamard", [0], None), ("cnot", [0, 1], None),
    ("rz", [1], 1.1), ("rx", [0], w(1), 1), ("rx", [1], w(2), 1), ("ry", [1], 0.3), ("rz", [1], w(3), 2),
]

RNG = np.random.default_rng(11)

# A dense two-wire matrix between the layers.
WITH_UNITARY = [
    ("ry", [0], w(0), 0), ("rx", [1], w(1), 0),
    ("unitary", [0, 1], np.linalg.qr(RNG.normal(size=(4, 4)) + 1j * RNG.normal(size=(4, 4)))[0]),
    ("rx", [0], w(2), 1), ("ry", [1], w(3), 1), ("cnot", [1, 0], None), ("rz", [0], w(4), 2),
]

METRIC_CASES = {
    "layered": (3, LAYERED, {"w": RNG.uniform(-2, 2, 9)}),
    "interleaved": (2, INTERLEAVED, {"a": RNG.uniform(-2, 2, 3), "b": RNG.uniform(-2, 2, 3)}),
    "functions": (2, FUNCTIONS, {"a": RNG.uniform(-2, 2, 2), "b": RNG.uniform(-2, 2, 2)}),
    "untrainable": (2, UNTRAINABLE, {"w": RNG.uniform(-2, 2, 4)}),
    "unitary": (2, WITH_UNITARY, {"w": RNG.uniform(-2, 2, 5)}),
}

OBS = {"Z0": 1.0, "X1": 0.5}


def metric(model, x=None):
    model.qm.op_history = []
    model(x)
    return _calculate_metric_tensor(model)


@pytest.mark.parametrize("case", METRIC_CASES)
def test_metric_matches_block_diagonal_fubini_study(case):
    n, gates, leaves = METRIC_CASES[case]
    model = Circuit(n, gates, leaves, OBS)
    mapping, mt = metric(model)
    order = leaf_order(model, mapping)
    assert sorted(order) == sorted(leaves)
    np.testing.assert_allclose(mt.numpy(), model.exact_metric(order), atol=1e-7)
    # The reduction leaves the gradients it used as scratch space cleared.
    for name in leaves:
        grad = getattr(model, name).grad
        assert grad is None or not np.any(grad.numpy())


def test_metric_maps_only_model_tensors_through_decomposed_gates():
    # Decomposed controlled rotations apply fixed angles next to the trainable ones.
    class Controlled(QModule):
        def __init__(self):
            super().__init__()
            self.qm = QEngine(2, dtype=kcomplex128)
            self.h = vqc.Hadamard(wires=0)
            self.crx = vqc.CRX(has_params=True, trainable=True, wires=[0, 1], dtype=kcomplex128)
            self.ry = vqc.RY(has_params=True, trainable=True, wires=1, dtype=kcomplex128)
            self.measure = MeasureAll({"Z1": 1.0})

        @wrapper_calculate_qng
        def forward(self, x):
            self.qm.reset_states(1)
            self.h(q_machine=self.qm)
            self.crx(q_machine=self.qm)
            self.ry(q_machine=self.qm)
            return self.measure(q_machine=self.qm)

    model = Controlled()
    mapping, mt = metric(model)
    params = {p.data.data_ptr() for p in model.parameters()}
    assert {t.data.data_ptr() for t in mapping.values()} == params
    assert mt.shape == [2, 2]


def test_reduction_keeps_rows_aligned_for_untrainable_positions():
    # Layers given directly: one without a trainable parameter, one with flags
    # [true, false, true]; the zero rows of the metric meet zero rows of J.
    p = Parameter((2,), dtype=kfloat64)
    p.init_from_tensor(QTensor(np.array([0.3, -0.7]), dtype=kfloat64))
    probs = np.array([0.1, 0.2, 0.3, 0.4])
    obs = [vqc.PauliZ(wires=0), vqc.PauliZ(wires=1)]
    flags = [[False, False], [True, False, True]]
    records = [[{}, {}], [{"params_with_autograd": 2 * p[0:1]}, {}, {"params_with_autograd": p[0:1] + 3 * p[1:2]}]]
    g = processing_fn([QTensor(probs, dtype=kfloat64)], flags, [[-0.5, 0.5]], [obs], [0, 1])
    jac, mapping = create_map_for_metric_tensor_reduce(records, flags)

    eig = np.array([[1, 1], [1, -1], [-1, 1], [-1, -1]], dtype=float)
    mean = probs @ eig
    cov = eig.T @ (probs[:, None] * eig) - np.outer(mean, mean)
    expected_g = np.zeros((5, 5))
    expected_g[np.ix_([2, 4], [2, 4])] = np.outer([-0.5, 0.5], [-0.5, 0.5]) * cov
    np.testing.assert_allclose(g.numpy(), expected_g, atol=1e-12)
    expected_j = np.zeros((5, 2))
    expected_j[2] = [2, 0]
    expected_j[4] = [1, 3]
    np.testing.assert_allclose(jac.numpy(), expected_j)
    assert len(mapping) == 1


def numpy_gradient(model, order):
    values = model.values()
    sizes = [values[name].size for name in order]
    theta = np.concatenate([values[name] for name in order])

    def energy(t):
        return model.energy(dict(zip(order, np.split(t, np.cumsum(sizes)[:-1]))))

    return oracle.jacobian(lambda t: [energy(t)], theta)[0]


@pytest.mark.parametrize("case, momentum", [("layered", 0), ("functions", 0), ("layered", 0.6)])
def test_steps_match_numpy_update(case, momentum):
    n, gates, leaves = METRIC_CASES[case]
    model = Circuit(n, gates, leaves, OBS)
    opt = QNG(model, 0.05, momentum)
    mapping, _ = metric(model)
    order = leaf_order(model, mapping)
    # The momentum rule of SGD, applied to the solved vector, on a twin tensor.
    twin = Parameter((sum(v.size for v in leaves.values()),), dtype=kfloat64)
    twin.init_from_tensor(QTensor(np.concatenate([model.values()[k] for k in order]), dtype=kfloat64))
    twin_opt = SGD([twin], 0.05, momentum)
    for _ in range(3):  # no zero_grad between steps: the mapped gradients are replaced, not accumulated
        u = np.linalg.solve(model.exact_metric(order), numpy_gradient(model, order))
        twin.grad = QTensor(u, dtype=kfloat64)
        twin_opt.step()
        opt.step(None)
        after = np.concatenate([model.values()[k] for k in order])
        np.testing.assert_allclose(after, twin.numpy(), atol=1e-6)
        np.testing.assert_allclose(np.concatenate([getattr(model, k).grad.numpy() for k in order]), u, atol=1e-6)


def test_input_requiring_gradients_gets_its_solved_gradient_and_keeps_its_value():
    gates = [("ry", [0], lambda p: p.w[0:1], 0), ("rx", [1], lambda p: p.x[0:1], 0), ("cnot", [0, 1], None),
             ("ry", [1], lambda p: p.w[1:2], 1)]

    class WithInput(Circuit):
        def run(self, x):
            self.x = x
            return super().run(x)

    model = WithInput(2, gates, {"w": [0.3, -0.4]}, OBS)
    x = QTensor(np.array([0.7]), dtype=kfloat64, requires_grad=True)
    model.x = x
    model.leaf_names.append("x")
    mapping, _ = metric(model, x)
    order = leaf_order(model, mapping)
    assert sorted(order) == ["w", "x"]
    u = np.linalg.solve(model.exact_metric(order), numpy_gradient(model, order))
    u = dict(zip(order, np.split(u, np.cumsum([2 if k == "w" else 1 for k in order])[:-1])))
    QNG(model, 0.1).step(x)
    np.testing.assert_allclose(x.grad.numpy(), u["x"], atol=1e-6)
    np.testing.assert_allclose(model.w.numpy(), np.array([0.3, -0.4]) - 0.1 * u["w"], atol=1e-6)
    assert x.numpy()[0] == 0.7


def test_converges_in_fewer_steps_than_gradient_descent():
    hamiltonian = {"Z0 Z1": 1.0, "X0": 0.4, "X1": 0.4}
    ansatz = [("ry", [0], w(0), 0), ("ry", [1], w(1), 0), ("cnot", [0, 1], None),
              ("ry", [0], w(2), 1), ("ry", [1], w(3), 1)]
    ground = np.linalg.eigvalsh(oracle.pauli_sum(2, hamiltonian))[0]
    start = {"w": [0.1, 0.05, -0.1, 0.1]}

    def steps_to_ground(make_step, model, limit=200):
        for k in range(limit):
            make_step()
            if model.energy(model.values()) - ground < 1e-3:
                return k + 1
        return limit + 1

    model = Circuit(2, ansatz, start, hamiltonian)
    qng = QNG(model, 0.2)
    qng_steps = steps_to_ground(lambda: (qng.zero_grad(), qng.step(None)), model)

    plain = Circuit(2, ansatz, start, hamiltonian)
    sgd = SGD(plain.parameters(), 0.2)
    sgd_steps = steps_to_ground(lambda: (sgd.zero_grad(), plain(None).backward(), sgd.step()), plain)
    assert qng_steps <= 40 and 2 * qng_steps < sgd_steps


# ---- failures -------------------------------------------------------------------------------


def simple(**kwargs):
    return Circuit(2, [("ry", [0], w(0), 0), ("cnot", [0, 1], None), ("rx", [1], w(1), 1)],
                   {"w": [0.3, 0.5]}, OBS, **kwargs)


@pytest.mark.parametrize("model, x, error, message", [
    (simple, np.zeros(3), None, None),
    (simple, np.zeros((1, 3)), None, None),
    (simple, np.zeros((2, 3)), AssertionError, "X should be [x] or [b,x] for QNG"),
    (simple, np.zeros((1, 1, 3)), AssertionError, "X should be [x] or [b,x] for QNG"),
    (lambda: simple(decorate=False), None, AssertionError, "run model forward first."),
    (lambda: simple(batch=2), None, AssertionError, "quantum nature gradient algorithm only supports batch=1."),
    # The third element of the tensor drives no gate: its column of the metric is zero.
    (lambda: Circuit(2, [("ry", [0], w(0), 0)], {"w": [0.3, 0.5]}, OBS), None, np.linalg.LinAlgError, None),
    (lambda: Circuit(2, [("ry", [0], 0.3)], {"w": [0.3]}, OBS), None, ValueError, "no gate with a trainable"),
], ids=["1d", "row", "batch", "3d", "undecorated", "batch-machine", "singular", "nothing-trainable"])
def test_step_inputs_and_failures(model, x, error, message):
    model = model()
    opt = QNG(model, 0.1)
    before = model.values()["w"]
    x = None if x is None else QTensor(x, dtype=kfloat64)
    if error is None:
        opt.step(x)
        assert not np.allclose(model.values()["w"], before)
        return
    with pytest.raises(error) as info:
        opt.step(x)
    if message is not None:
        assert message in str(info.value)
    np.testing.assert_array_equal(model.values()["w"], before)


def test_model_without_parameters_is_refused():
    class Empty(QModule):
        def __init__(self):
            super().__init__()
            self.qm = QEngine(1)

    with pytest.raises(ValueError, match="qmodel has no paramters"):
        QNG(Empty())


@pytest.mark.parametrize("record, decompose", [(False, True), (True, False), (False, False)])
@pytest.mark.parametrize("raises", [False, True])
def test_wrapper_switches_on_and_restores(record, decompose, raises):
    seen = []

    class Model(QModule):
        def __init__(self):
            super().__init__()
            self.qm = QEngine(1)

        @wrapper_calculate_qng
        def forward(self, x):
            """Forward doc."""
            seen.append((self.qm.get_save_op_history_flag(), self.qm.get_enable_decompose()))
            if raises:
                raise RuntimeError("inside")
            return x

    model = Model()
    model.qm.set_save_op_history_flag(record)
    model.qm.set_enable_decompose(decompose)
    if raises:
        with pytest.raises(RuntimeError, match="inside"):
            model(1)
    else:
        assert model(1) == 1
    assert seen == [(True, True)]
    assert (model.qm.get_save_op_history_flag(), model.qm.get_enable_decompose()) == (record, decompose)
    assert Model.forward.__doc__ == "Forward doc."


def test_bfloat16_parameters_receive_their_solved_gradient_in_bfloat16():
    from pytorvane.dtype import kbfloat16, kfloat32

    def model(dtype):
        m = simple()
        m.w.init_from_tensor(QTensor(np.array([0.3, 0.5]), dtype=dtype))
        return m

    reference, half = model(kfloat32), model(kbfloat16)
    QNG(reference, 0.1).step(None)
    QNG(half, 0.1).step(None)
    assert half.w.dtype == kbfloat16 and half.w.grad.dtype == kbfloat16
    np.testing.assert_allclose(half.w.grad.astype(kfloat32).numpy(), reference.w.grad.numpy(), rtol=2e-2, atol=1e-2)
    np.testing.assert_allclose(half.w.astype(kfloat32).numpy(), reference.w.numpy(), atol=1e-2)


def test_a_resumed_qng_takes_the_steps_of_the_uninterrupted_one():
    n, gates, leaves = METRIC_CASES["layered"]
    model = Circuit(n, gates, leaves, OBS)
    opt = QNG(model, 0.05, 0.6)  # momentum: the buffers are state the resumed run needs
    for _ in range(2):
        opt.step(None)
    saved = pickle.dumps((model.values(), opt.state_dict()))
    for _ in range(2):
        opt.step(None)

    values, state = pickle.loads(saved)
    fresh = Circuit(n, gates, values, OBS)
    fresh_opt = QNG(fresh, 0.3)
    fresh_opt.load_state_dict(state)
    assert (fresh_opt.stepsize, fresh_opt.opt.momentum) == (0.05, 0.6)
    for _ in range(2):
        fresh_opt.step(None)
    np.testing.assert_array_equal(fresh.values()["w"], model.values()["w"])


@pytest.mark.parametrize("state,match", [
    (lambda opt: {**opt.state_dict(), "optimizer": "SGD"}, "a SGD optimizer: it does not load into a QNG"),
    (lambda opt: {**opt.state_dict(), "hyper_parameters": {"lr": "0.1"}}, "'lr' must be a real number, got str"),
    (lambda opt: {**opt.state_dict(), "state": {0: {"step": 0, "ms": opt.opt.state[opt.opt.params[0]]["ms"]
                                                   .astype(kcomplex128)}}}, "of dtype complex128"),
])
def test_a_qng_state_that_does_not_fit_is_refused_and_changes_nothing(state, match):
    n, gates, leaves = METRIC_CASES["layered"]
    opt = QNG(Circuit(n, gates, leaves, OBS), 0.05, 0.6)
    opt.step(None)
    bad = state(opt)
    before = snapshot((vars(opt), vars(opt.opt)))
    with pytest.raises(ValueError, match=match):
        opt.load_state_dict(bad)
    assert snapshot((vars(opt), vars(opt.opt))) == before
