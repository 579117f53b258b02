"""The Qiskit adapter against real Qiskit circuits and our own machine: the
forward road, the parameter-shift gradients, the calls made to ``run``, the
refusals, and a few training steps."""

import numpy as np
import pytest

from pytorvane import backends
from pytorvane.dtype import get_default_dtype, kfloat32, kfloat64, kint64
from pytorvane.nn import Module
from pytorvane.optim import Adam
from pytorvane.qnn.utils import qiskitadapter as qa
from pytorvane.qnn.utils.qiskitadapter import QiskitAdapter, QiskitAdapterV2
from pytorvane.qnn.vqc import QnLayerAdjoint
from pytorvane.tensor import QTensor

from ._interop_circuits import N_QISKIT, P_QISKIT, QiskitExact, QiskitShots, Spy, finite_difference, \
    our_qiskit_twin, same_state_up_to_phase

RNG = np.random.default_rng(26)


def float64_layer(obj, w):
    layer = QiskitAdapter(obj, len(w))
    layer.m_para.init_from_tensor(QTensor(np.asarray(w, dtype=np.float64), dtype=kfloat64))
    return layer


class SinOfSum:
    """sin(w[0] + x[0]): the closed form of the shift-rule examples."""

    def run(self, **kwargs):
        return np.sin(kwargs["w"][0] + kwargs["x"][0])


class Features:
    """Weightless: sin of each feature, K = N outputs."""

    def run(self, **kwargs):
        assert set(kwargs) == {"x"}
        return np.sin(kwargs["x"])


def test_the_qiskit_state_is_our_machines_state():
    x, w = RNG.uniform(-2, 2, (3, N_QISKIT)), RNG.uniform(0, 2 * np.pi, P_QISKIT)
    twin = our_qiskit_twin(w, grad_switch="")
    twin.circuit(QTensor(x, dtype=kfloat64))
    ours = twin.qm.states.to_numpy()
    for b in range(3):
        # Qiskit's index puts qubit 0 last; ours puts wire 0 first.
        theirs = np.asarray(QiskitExact().state(x[b], w).data).reshape([2] * 4).transpose(3, 2, 1, 0)
        assert same_state_up_to_phase(ours[b], theirs, atol=1e-10)


@pytest.mark.parametrize("shape", [(3, N_QISKIT), (N_QISKIT,), (1, N_QISKIT)])
def test_outputs_and_gradients_equal_our_machine_and_finite_differences(shape):
    x, w = RNG.uniform(-2, 2, shape), RNG.uniform(0, 2 * np.pi, P_QISKIT)
    exact = QiskitExact()
    layer = float64_layer(exact, w)
    xt = QTensor(x, dtype=kfloat64, requires_grad=True)
    y = layer(xt)
    rows = x.reshape(-1, N_QISKIT)
    g = RNG.standard_normal((rows.shape[0], 1))
    (y * QTensor(g, dtype=kfloat64)).sum().backward()

    assert y.shape == [rows.shape[0], 1] and y.dtype == kfloat64
    ours = our_qiskit_twin(w, grad_switch="").expval(QTensor(rows, dtype=kfloat64)).to_numpy()
    np.testing.assert_allclose(y.to_numpy(), ours, atol=1e-10)

    adjoint = QnLayerAdjoint(our_qiskit_twin(w))
    x_ours = QTensor(rows, dtype=kfloat64, requires_grad=True)
    (adjoint(x_ours) * QTensor(g, dtype=kfloat64)).sum().backward()
    w_grad, x_grad = layer.m_para.grad.to_numpy(), xt.grad.to_numpy()
    assert xt.grad.shape == list(shape) and layer.m_para.grad.dtype == kfloat64
    np.testing.assert_allclose(w_grad, adjoint.vqc_module.w.grad.to_numpy(), atol=1e-9)
    np.testing.assert_allclose(x_grad.reshape(rows.shape), x_ours.grad.to_numpy(), atol=1e-9)

    def loss(x_rows, weights):
        return sum(g[b, 0] * exact.run(x=x_rows[b], w=weights) for b in range(len(x_rows)))

    np.testing.assert_allclose(w_grad, finite_difference(lambda v: loss(rows, v), w), atol=1e-9)
    np.testing.assert_allclose(x_grad.reshape(rows.shape), finite_difference(lambda v: loss(v, w), rows), atol=1e-9)


def test_aer_shots_lie_within_four_sigma_of_the_exact_values():
    x, w = RNG.uniform(-2, 2, (4, N_QISKIT)), RNG.uniform(0, 2 * np.pi, P_QISKIT)
    shots = 4000
    sampled = float64_layer(QiskitShots(shots, seed=5), w)(QTensor(x, dtype=kfloat64)).to_numpy()[:, 0]
    exact = np.array([QiskitExact().run(x=r, w=w) for r in x])
    sigma = np.sqrt((1 - exact ** 2) / shots)
    assert np.all(np.abs(sampled - exact) <= 4 * sigma + 1e-12)


def test_calls_of_run_in_forward_and_backward():
    spy = Spy(SinOfSum())
    layer = QiskitAdapter(spy, 2)
    x = RNG.uniform(-1, 1, (4, 3)).astype(np.float32)
    xt = QTensor(x, dtype=kfloat32, requires_grad=True)
    y = layer(xt)
    w = layer.m_para.to_numpy()
    forward = spy.calls[:]
    assert [c[0] for c in forward] == [()] * 4  # keywords only
    for b, (_, kw) in enumerate(forward):
        np.testing.assert_array_equal(kw["x"], x[b])
        np.testing.assert_array_equal(kw["w"], w)

    spy.calls.clear()
    y.sum().backward()
    assert len(spy.calls) == 2 * 4 * 2 + 2 * 4 * 3
    half_pi = np.float32(np.pi / 2)
    expected = [("w", b, j, s) for b in range(4) for j in range(2) for s in (1, -1)]
    expected += [("x", b, j, s) for b in range(4) for j in range(3) for s in (1, -1)]
    for (_, kw), (name, b, j, sign) in zip(spy.calls, expected):
        base = {"x": x[b], "w": w}
        other = "w" if name == "x" else "x"
        np.testing.assert_array_equal(kw[other], base[other])
        shift = np.zeros_like(base[name])
        shift[j] = sign * half_pi
        assert kw[name].dtype == np.float32
        np.testing.assert_array_equal(kw[name], base[name] + shift)

    # The closed forms, summed over the batch for the weights.
    cos = np.cos(w[0] + x[:, 0])
    np.testing.assert_allclose(layer.m_para.grad.to_numpy(), [cos.sum(), 0.0], rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(xt.grad.to_numpy(), np.stack([cos, 0 * cos, 0 * cos], axis=1), rtol=1e-5, atol=1e-6)


def test_weight_gradient_is_summed_and_a_row_equals_a_vector():
    x = np.array([0.3, -0.2])
    grads = {}
    for name, data in {"vector": x, "row": x[None], "two rows": np.stack([x, x])}.items():
        layer = float64_layer(SinOfSum(), [0.7, 0.1])
        xt = QTensor(data, dtype=kfloat64, requires_grad=True)
        layer(xt).sum().backward()
        grads[name] = layer.m_para.grad.to_numpy()
        assert xt.grad.shape == list(data.shape)
    np.testing.assert_allclose(grads["row"], grads["vector"], atol=1e-15)
    np.testing.assert_allclose(grads["two rows"], 2 * grads["vector"], atol=1e-15)


def test_several_outputs_per_sample():
    class Two:
        def run(self, x, w):
            return np.array([np.cos(w[0]) * np.sin(x[1]), np.sin(w[1] + x[0])])

    x, w = RNG.uniform(-1, 1, (3, 2)), np.array([0.4, -1.1])
    layer = float64_layer(Two(), w)
    xt = QTensor(x, dtype=kfloat64, requires_grad=True)
    y = layer(xt)
    g = RNG.standard_normal((3, 2))
    (y * QTensor(g, dtype=kfloat64)).sum().backward()
    assert y.shape == [3, 2]

    def loss(rows, weights):
        return sum(g[b] @ Two().run(rows[b], weights) for b in range(3))

    np.testing.assert_allclose(layer.m_para.grad.to_numpy(), finite_difference(lambda v: loss(x, v), w), atol=1e-9)
    np.testing.assert_allclose(xt.grad.to_numpy(), finite_difference(lambda v: loss(v, w), x), atol=1e-9)


def test_a_weightless_layer_runs_and_gets_its_input_gradient():
    spy = Spy(Features())
    with pytest.warns(UserWarning, match="Torvane only changes the input"):
        layer = QiskitAdapter(spy, 0)
    x = np.array([[0.2, -0.5, 1.0], [0.4, 0.3, -0.1]])
    xt = QTensor(x, dtype=kfloat64, requires_grad=True)
    y = layer(xt)
    np.testing.assert_allclose(y.to_numpy(), np.sin(x), atol=1e-15)
    y.sum().backward()
    np.testing.assert_allclose(xt.grad.to_numpy(), np.cos(x), atol=1e-12)
    assert len(spy.calls) == 2 + 2 * 2 * 3  # no weight-shifted runs


class Half:
    """Half of feature 0, plus nothing of the weight when there is one."""

    def run(self, **kwargs):
        return kwargs["x"][0] / 2 + (0 * kwargs["w"][0] if "w" in kwargs else 0)


@pytest.mark.filterwarnings("ignore:this circuits has no trainable parameters")
@pytest.mark.parametrize("para_num", [1, 0])
def test_an_integer_input_keeps_the_fractions_of_the_results(para_num):
    layer = QiskitAdapter(Half(), para_num)
    if para_num:
        layer.m_para.init_from_tensor(QTensor(np.array([0.5]), dtype=kfloat64))
    y = layer(QTensor(np.array([[1], [3]], dtype=np.int64), dtype=kint64))
    # The weights' dtype, or the default float dtype of a weightless layer.
    assert y.dtype == (kfloat64 if para_num else get_default_dtype())
    np.testing.assert_array_equal(y.to_numpy(), [[0.5], [1.5]])
    if para_num:
        y.sum().backward()
        np.testing.assert_allclose(layer.m_para.grad.to_numpy(), [0.0], atol=1e-15)


def test_an_input_of_three_axes_is_refused_before_any_run():
    spy = Spy(SinOfSum())
    layer = QiskitAdapter(spy, 2)
    with pytest.raises(ValueError, match=r"^ input for qnlayer should be 2 dim \[batch , input\]$"):
        layer(QTensor(np.zeros((2, 3, 4))))
    assert spy.calls == []


def test_a_selector_other_than_0_or_1_is_refused_before_any_run():
    spy = Spy(SinOfSum())
    from pytorvane import _core

    x, w, g = (_core.Tensor(a) for a in (np.zeros((2, 3)), np.zeros(2), np.ones((2, 1))))
    with pytest.raises(ValueError, match="^if_calc_x_grad should be 1 or 0$"):
        qa._grad_cir(g, spy, x, w, 2)
    assert spy.calls == []


class GrowsAfter:
    """Returns one value for the first ``n`` calls, two afterwards."""

    def __init__(self, n):
        self.n, self.count = n, 0

    def run(self, **kwargs):
        self.count += 1
        return np.sin(kwargs["w"][0]) if self.count <= self.n else np.array([0.0, 1.0])


@pytest.mark.parametrize("during", ["forward", "backward"])
def test_results_changing_length_fail_and_give_no_gradient(during):
    layer = QiskitAdapter(GrowsAfter(1 if during == "forward" else 3), 2)
    before = layer.m_para.to_numpy().copy()
    xt = QTensor(np.zeros((3, 2)), dtype=kfloat32, requires_grad=True)
    with pytest.raises(ValueError):
        layer(xt).sum().backward()
    assert layer.m_para.grad is None and xt.grad is None
    np.testing.assert_array_equal(layer.m_para.to_numpy(), before)


def test_the_second_name_is_the_same_class():
    assert QiskitAdapter is QiskitAdapterV2


def test_under_the_torch_backend_the_hook_lookup_fails():
    layer = QiskitAdapter(SinOfSum(), 1)
    previous = backends.get_backend_name()
    backends.set_backend("torch")
    try:
        with pytest.raises(AttributeError, match="qiskit_forward"):
            layer.forward(np.zeros((2, 1)))
    finally:
        backends.set_backend(previous)


def test_the_docstring_model_trains_a_few_adam_steps():
    class Model(Module):
        def __init__(self):
            super().__init__()
            self.qlayer = QiskitAdapter(QiskitExact(), P_QISKIT)

        def forward(self, x):
            return self.qlayer(x) * 0.5 + 0.5

    model = Model()
    x = QTensor(RNG.uniform(0, np.pi, (2, N_QISKIT)), dtype=kfloat32)
    target = QTensor(np.array([[1.0], [0.0]]), dtype=kfloat32)
    optimizer = Adam(model.parameters(), lr=0.1)
    losses = []
    for _ in range(3):
        optimizer.zero_grad()
        diff = model(x) - target
        loss = (diff * diff).sum()
        loss.backward()
        optimizer.step()
        losses.append(float(loss.to_numpy()))
    assert losses[-1] < losses[0]
