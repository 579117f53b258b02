"""The Cirq adapter against real Cirq circuits and our own machine: the
forward road, the parameter-shift weight gradient, the calls made to ``run``
and the refusals."""

import cirq
import numpy as np
import pytest
import sympy

from pytorvane import _core, backends
from pytorvane.dtype import get_default_dtype, kfloat32, kfloat64, kint64
from pytorvane.qnn.utils import cirqadapter as ca
from pytorvane.qnn.utils.cirqadapter import CirqAdapter
from pytorvane.qnn.vqc import QnLayerAdjoint
from pytorvane.tensor import QTensor

from ._interop_circuits import N_CIRQ, P_CIRQ, CirqExact, CirqHistogram, Spy, finite_difference, histogram_exact, \
    our_cirq_twin, same_state_up_to_phase

RNG = np.random.default_rng(44)


def float64_layer(obj, w):
    layer = CirqAdapter(obj, len(w))
    layer.m_para.init_from_tensor(QTensor(np.asarray(w, dtype=np.float64), dtype=kfloat64))
    return layer


class CosOfWeight:
    """One qubit, RX of each weight symbol w0.. then RY of each input symbol
    x0..; <Z> = cos(sum of the weights) * cos(sum of the features)."""

    def __init__(self, weights, features):
        q = cirq.LineQubit(0)
        ops = [cirq.rx(s)(q) for s in sympy.symbols(f"w0:{weights}")] if weights else []
        ops += [cirq.ry(s)(q) for s in sympy.symbols(f"x0:{features}")]
        self._circuit = cirq.Circuit(ops)
        self.simulator = cirq.Simulator(dtype=np.complex128)

    def run(self, resolver, x):
        state = self.simulator.simulate(self._circuit, param_resolver=resolver).final_state_vector
        return abs(state[0]) ** 2 - abs(state[1]) ** 2


def test_the_cirq_state_is_our_machines_state():
    x, w = RNG.uniform(-2, 2, (3, N_CIRQ)), RNG.uniform(0, 2 * np.pi, P_CIRQ)
    exact = CirqExact()
    layer = float64_layer(exact, w)
    twin = our_cirq_twin(w, grad_switch="")
    twin.circuit(QTensor(x, dtype=kfloat64))
    ours = twin.qm.states.to_numpy()
    for b in range(3):
        resolver = ca._resolver((layer._param_symbols_list, layer._input_symbols_list), w, x[b])
        # Cirq orders the line qubits as our wires, qubit 0 first.
        assert same_state_up_to_phase(ours[b], exact.state(resolver), atol=1e-10)


@pytest.mark.parametrize("shape", [(3, N_CIRQ), (N_CIRQ,), (1, N_CIRQ)])
def test_outputs_and_weight_gradients_equal_our_machine_and_finite_differences(shape):
    x, w = RNG.uniform(-2, 2, shape), RNG.uniform(0, 2 * np.pi, P_CIRQ)
    exact = CirqExact()
    layer = float64_layer(exact, w)
    xt = QTensor(x, dtype=kfloat64)
    y = layer(xt)
    rows = x.reshape(-1, N_CIRQ)
    g = RNG.standard_normal((rows.shape[0], 1))
    (y * QTensor(g, dtype=kfloat64)).sum().backward()

    assert y.shape == [rows.shape[0], 1] and y.dtype == kfloat64 and xt.grad is None
    ours = our_cirq_twin(w, grad_switch="").expval(QTensor(rows, dtype=kfloat64)).to_numpy()
    np.testing.assert_allclose(y.to_numpy(), ours, atol=1e-10)

    adjoint = QnLayerAdjoint(our_cirq_twin(w))
    (adjoint(QTensor(rows, dtype=kfloat64)) * QTensor(g, dtype=kfloat64)).sum().backward()
    w_grad = layer.m_para.grad.to_numpy()
    assert layer.m_para.grad.dtype == kfloat64
    np.testing.assert_allclose(w_grad, adjoint.vqc_module.w.grad.to_numpy(), atol=1e-9)

    symbols = (layer._param_symbols_list, layer._input_symbols_list)

    def loss(weights):
        return sum(g[b, 0] * exact.run(ca._resolver(symbols, weights, r), r) for b, r in enumerate(rows))

    np.testing.assert_allclose(w_grad, finite_difference(loss, w), atol=1e-9)


def test_the_docstring_histogram_lies_within_four_sigma_of_the_closed_form():
    x = np.array([[0.1, 0.2, 0.3], [0.4, 0.5, 0.6]])
    layer = CirqAdapter(CirqHistogram(repetitions=1000, seed=3), 3)
    sampled = layer(QTensor(x, dtype=kfloat32)).to_numpy()[:, 0]
    exact = histogram_exact(x, layer.m_para.to_numpy())
    assert np.all(np.abs(sampled - exact) <= 4 * np.sqrt((1 - exact ** 2) / 1000) + 1e-6)


@pytest.mark.parametrize("shape, runs, batched", [((3,), 1, False), ((1, 3), 1, False), ((4, 3), 4, True)])
def test_forward_binds_and_runs_each_sample_in_order(shape, runs, batched, monkeypatch):
    spy = Spy(CosOfWeight(2, 3))
    layer = CirqAdapter(spy, 2)
    seen = []
    real_output = ca.validate_compatible_output
    monkeypatch.setattr(ca, "validate_compatible_output", lambda r, b: seen.append((len(r), b)) or real_output(r, b))
    x = RNG.uniform(-1, 1, shape).astype(np.float32)
    layer(QTensor(x, dtype=kfloat32))
    w = layer.m_para.to_numpy()
    assert seen == [(runs, batched)] and len(spy.calls) == runs
    for row, ((resolver, features), _) in zip(x.reshape(-1, 3), spy.calls):
        np.testing.assert_array_equal(features, row)
        assert [resolver.value_of(s) for s in layer._input_symbols_list] == row.tolist()
        assert [resolver.value_of(s) for s in layer._param_symbols_list] == w.tolist()


@pytest.mark.parametrize("shape", [(2,), (4, 2)])
def test_backward_shifts_one_weight_at_a_time_in_order(shape):
    spy = Spy(CosOfWeight(3, 2))
    layer = CirqAdapter(spy, 3)
    x = RNG.uniform(-1, 1, shape).astype(np.float32)
    y = layer(QTensor(x, dtype=kfloat32))
    spy.calls.clear()
    y.sum().backward()
    w = layer.m_para.to_numpy()
    rows = x.reshape(-1, 2)
    expected = [(b, j, s) for b in range(len(rows)) for j in range(3) for s in (1, -1)]
    assert len(spy.calls) == len(expected) == 6 * len(rows)
    for ((resolver, features), _), (b, j, sign) in zip(spy.calls, expected):
        np.testing.assert_array_equal(features, rows[b])
        shifted = w.copy()
        shifted[j] += sign * np.float32(np.pi / 2)
        assert [resolver.value_of(s) for s in layer._param_symbols_list] == shifted.tolist()
        assert [resolver.value_of(s) for s in layer._input_symbols_list] == rows[b].tolist()
    # d/dw_j cos(sum w) cos(sum x) = -sin(sum w) cos(sum x), summed over the samples
    expected_grad = -np.sin(w.astype(np.float64).sum()) * np.cos(rows.astype(np.float64).sum(axis=1)).sum()
    np.testing.assert_allclose(layer.m_para.grad.to_numpy(), [expected_grad] * 3, rtol=1e-5, atol=1e-6)


def test_a_one_row_batch_equals_a_vector_and_samples_are_summed():
    x = np.array([0.3, -0.8])
    grads = {}
    for name, data in {"vector": x, "row": x[None], "two rows": np.stack([x, x])}.items():
        layer = float64_layer(CosOfWeight(1, 2), [0.9])
        layer(QTensor(data, dtype=kfloat64)).sum().backward()
        grads[name] = layer.m_para.grad.to_numpy()
    np.testing.assert_allclose(grads["vector"], -np.sin(0.9) * np.cos(x.sum()), atol=1e-12)
    np.testing.assert_allclose(grads["row"], grads["vector"], atol=1e-15)
    np.testing.assert_allclose(grads["two rows"], 2 * grads["vector"], atol=1e-15)


def test_a_scalar_half_difference_fills_every_output_place():
    obj = CosOfWeight(1, 1)
    g = np.array([[1.0, 2.0, -0.5]])
    layer = float64_layer(obj, [0.4])
    grad = ca._cirqadapter_v2_w_grad(g, 3, 1, np.array([0.2]), np.array([0.4]), obj,
                                     layer._input_symbols_list, layer._param_symbols_list)
    np.testing.assert_allclose(np.array(grad), [g.sum() * -np.sin(0.4) * np.cos(0.2)], atol=1e-12)


@pytest.mark.filterwarnings("ignore:this circuits has no trainable parameters")
def test_a_weightless_layer_binds_only_the_inputs():
    spy = Spy(CosOfWeight(0, 2))
    layer = CirqAdapter(spy, 0)
    assert layer.m_para is None and layer._param_symbols_list == []
    x = np.array([[0.2, 0.4], [1.0, -0.3]])
    y = layer(QTensor(x, dtype=kfloat64))
    np.testing.assert_allclose(y.to_numpy()[:, 0], np.cos(x.sum(axis=1)), atol=1e-12)
    assert [len(resolver.param_dict) for (resolver, _), _ in spy.calls] == [2, 2]


@pytest.mark.filterwarnings("ignore:this circuits has no trainable parameters")
@pytest.mark.parametrize("para_num", [1, 0])
def test_an_integer_input_gives_a_float_output(para_num):
    layer = CirqAdapter(CosOfWeight(para_num, 1), para_num)
    if para_num:
        layer.m_para.init_from_tensor(QTensor(np.array([0.0]), dtype=kfloat64))
    y = layer(QTensor(np.array([[1], [2]], dtype=np.int64), dtype=kint64))
    assert y.dtype == (kfloat64 if para_num else get_default_dtype())
    np.testing.assert_allclose(y.to_numpy()[:, 0], np.cos([1.0, 2.0]), rtol=1e-6)


@pytest.mark.parametrize("x, error, match", [
    (lambda: QTensor(np.zeros((2, 3, 1))), ValueError,
     r"^ input for qnlayer should be 2 dim \[batch , input\] or 1dim \[input\]$"),
    (lambda: QTensor(np.zeros((2, 1)), requires_grad=True), RuntimeError,
     "^CirqAdapter supports input encoded into qubits,                 and not support calculate input's grad$"),
])
def test_refused_inputs_run_nothing(x, error, match):
    spy = Spy(CosOfWeight(1, 1))
    layer = CirqAdapter(spy, 1)
    with pytest.raises(error, match=match):
        layer(x())
    assert spy.calls == []


@pytest.mark.parametrize("selector, error, match", [(1, NotImplementedError, "^ Not Implemented! $"),
                                                    (2, ValueError, "^if_calc_x_grad should be 1 or 0$")])
def test_grad_selectors_other_than_0_are_refused_before_any_run(selector, error, match):
    spy = Spy(CosOfWeight(1, 1))
    layer = CirqAdapter(spy, 1)
    x, w, g = (_core.Tensor(a) for a in (np.zeros((2, 1)), np.zeros(1), np.ones((2, 1))))
    with pytest.raises(error, match=match):
        ca._grad_cir(g, spy, x, w, layer._param_symbols_list, layer._input_symbols_list, selector)
    assert spy.calls == []


def test_results_changing_length_in_backward_give_no_gradient():
    class Grows(CosOfWeight):
        count = 0

        def run(self, resolver, x):
            self.count += 1
            value = super().run(resolver, x)
            return value if self.count <= 2 else np.array([value, value])

    layer = CirqAdapter(Grows(1, 1), 1)
    before = layer.m_para.to_numpy().copy()
    with pytest.raises(ValueError):
        layer(QTensor(np.zeros((2, 1)), dtype=kfloat32)).sum().backward()
    assert layer.m_para.grad is None
    np.testing.assert_array_equal(layer.m_para.to_numpy(), before)


def test_an_object_without_a_circuit_fails_in_the_constructor():
    class NoCircuit:
        def run(self, resolver, x):
            return 0.0

    with pytest.raises(AttributeError, match="_circuit"):
        CirqAdapter(NoCircuit(), 1)


def test_under_the_torch_backend_the_hook_lookup_fails():
    layer = CirqAdapter(CosOfWeight(1, 1), 1)
    previous = backends.get_backend_name()
    backends.set_backend("torch")
    try:
        with pytest.raises(AttributeError, match="cirq_forward"):
            layer.forward(np.zeros((2, 1)))
    finally:
        backends.set_backend(previous)
