"""QFilter: the batched kernels against the SDK road per window, the weight
gradient against finite differences of the forward, the window circuit's
edge cases, the layer's construction and its errors."""

import numpy as np
import pytest

from pytorvane import _core
from pytorvane.dtype import kfloat32, kfloat64
from pytorvane.qnn.qcnn import qfilter
from pytorvane.qnn.qcnn.conv_kernels import im2col_array
from pytorvane.qnn.qcnn.qfilter import QFilter, qcnn_circuit
from pytorvane.tensor import QTensor, to_tensor


def core(a):
    return QTensor(np.asarray(a, dtype=np.float64), dtype=kfloat64).data


def host(t):
    return to_tensor(t).to_numpy()


def sdk_forward(x, w, stride, padding, layer):
    """The forward output and weight gradient window by window on the SDK."""
    K = w.shape[2]
    k = int(K ** 0.5)
    col = im2col_array(x, (k, k), stride, padding)
    N, C, _, _, OH, OW = col.shape
    col = col.transpose(0, 1, 4, 5, 2, 3).reshape(N, C, OH * OW, -1)
    out = np.zeros((N, w.shape[0], OH, OW))
    grad = np.zeros_like(w)
    g = np.cos(np.arange(N * w.shape[0] * OH * OW)).reshape(N, w.shape[0], -1)
    for n in range(N):
        for co in range(w.shape[0]):
            for c in range(C):
                for p in range(OH * OW):
                    out[n, co, p // OW, p % OW] += qcnn_circuit(col[n, c, p], w[co, c], layer.machine, layer.qlist)
                    for i in range(K):
                        e = np.zeros((K, 1))
                        e[i] = np.pi / 2
                        grad[co, c, i] += g[n, co, p] * (
                            qcnn_circuit(col[n, c, p], w[co, c] + e, layer.machine, layer.qlist)
                            - qcnn_circuit(col[n, c, p], w[co, c] - e, layer.machine, layer.qlist)) / 2
    return out, grad, g


@pytest.mark.parametrize("shape, cout, K, stride, padding", [
    ((2, 2, 3, 3), 2, 4, (1, 1), (0, 0)),
    ((1, 1, 4, 5), 1, 5, 2, 1),
    ((1, 2, 3, 3), 1, 2, (1, 2), (0, 0)),
    ((1, 1, 4, 3), 1, 9, (1, 1), (0, 0)),  # 3 x 3 windows on 9 wires: each (set, row) through the gates
])
def test_batched_kernels_equal_the_sdk_road(shape, cout, K, stride, padding):
    rng = np.random.default_rng(K)
    layer = QFilter(shape[1], cout, K, stride=stride, padding=padding, dtype=kfloat64)
    x, w = rng.normal(size=shape), rng.normal(size=(cout, shape[1], K, 1))
    out, grad, g = sdk_forward(x, w, stride, padding, layer)
    got = qfilter._q_conv(core(x), core(w), stride, padding, layer.machine, layer.qlist)
    np.testing.assert_allclose(host(got), out, atol=1e-10)
    got_grad = qfilter._q_conv_grad(core(g.reshape(out.shape)), core(x), core(w), stride, padding, layer.machine,
                                    layer.qlist)
    np.testing.assert_allclose(host(got_grad), grad, atol=1e-10)


def test_the_layer_gradient_is_the_derivative_of_its_output():
    rng = np.random.default_rng(3)
    x = rng.normal(size=(3, 2, 3, 4))
    weights = rng.normal(size=(2, 2, 4, 1))
    seed = rng.normal(size=(3, 2, 2, 3))
    layer = QFilter(2, 2, 4, kernel_initializer=lambda shape, dtype=None: weights.copy(), dtype=kfloat64)
    xt = QTensor(x, dtype=kfloat64, requires_grad=True)
    out = layer(xt)
    assert out.shape == [3, 2, 2, 3]
    (out * QTensor(seed, dtype=kfloat64)).sum().backward()
    grad = layer.weights.grad.to_numpy()
    assert xt.grad is None or not np.any(xt.grad.to_numpy())

    def loss(wv):
        v = qfilter._q_conv(core(x), core(wv), (1, 1), (0, 0), layer.machine, layer.qlist)
        return float(np.sum(host(v) * seed))

    h, fd = 1e-6, np.zeros_like(weights)
    for idx in np.ndindex(weights.shape):
        e = np.zeros_like(weights)
        e[idx] = h
        fd[idx] = (loss(weights + e) - loss(weights - e)) / (2 * h)
    np.testing.assert_allclose(grad, fd, atol=1e-7)


def test_zero_input_gives_the_channel_count_and_no_gradient():
    layer = QFilter(3, 2, 4, kernel_initializer=lambda shape, dtype=None: np.zeros(shape), dtype=kfloat32)
    out = layer(QTensor(np.zeros((2, 3, 3, 3), dtype=np.float32)))
    np.testing.assert_allclose(out.to_numpy(), 3.0, atol=1e-6)
    out.sum().backward()
    assert layer.weights.grad.shape == [2, 3, 4, 1] and layer.weights.grad.dtype == kfloat32
    np.testing.assert_allclose(layer.weights.grad.to_numpy(), 0, atol=1e-6)
    layer.weights.zero_grad()
    empty = layer(QTensor(np.zeros((0, 3, 3, 3), dtype=np.float32)))
    assert empty.shape == [0, 2, 2, 2]
    empty.sum().backward()
    np.testing.assert_array_equal(layer.weights.grad.to_numpy(), 0)


def test_qubits_past_the_fourth_never_get_a_gradient():
    x, w = np.random.default_rng(0).normal(size=(1, 1, 3, 3)), np.random.default_rng(1).normal(size=(1, 1, 5, 1))
    layer = QFilter(1, 1, 5, dtype=kfloat64)
    g = np.ones((1, 1, 2, 2))
    grad = host(qfilter._q_conv_grad(core(g), core(x), core(w), (1, 1), (0, 0), layer.machine, layer.qlist))
    assert np.all(np.abs(grad[0, 0, 4]) < 1e-14) and np.all(np.abs(grad[0, 0, :4]) > 1e-6)


def test_window_circuit_edge_cases():
    layer = QFilter(1, 1, 4)
    assert qcnn_circuit(np.zeros(4), np.zeros((4, 1)), layer.machine, layer.qlist) == pytest.approx(1)
    w = np.random.default_rng(2).normal(size=(4, 3))
    one_col = w.copy()
    one_col[:, 1:] = 0
    assert qcnn_circuit(np.ones(4), w, layer.machine, layer.qlist) == pytest.approx(
        qcnn_circuit(np.ones(4), one_col, layer.machine, layer.qlist))


def test_construction_and_errors():
    layer = QFilter(3, 2, 4)
    assert layer.weights.shape == [2, 3, 4, 1] and layer.qlist == range(4)
    assert layer.stride == (1, 1) and layer._padding == (0, 0) and layer.backend == _core.torvane.DEV_CPU
    assert type(layer.machine).__name__ == "CPUQVM"
    QFilter(1, 1, 4, machine="CPU", stride=2, padding=1)
    with pytest.raises(ValueError, match="machine only tested on cpu simulation"):
        QFilter(1, 1, 4, machine="gpu")
    with pytest.raises(TypeError, match="machine"):
        QFilter(1, 1, 4, machine=None)
    with pytest.raises(ValueError, match="quantum_number"):
        QFilter(1, 1, 1)
    layer.backend = 1
    with pytest.raises(ValueError, match=r"qfilter\(\) only support cpu\."):
        layer(QTensor(np.zeros((1, 3, 2, 2))))
