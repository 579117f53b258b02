"""QPatchConv: the batched road against the SDK circuit function and a numpy
state-vector oracle, the gradient against finite differences, the output
layout, dtypes, the template's structure and the layer's errors."""

import numpy as np
import pytest

from pytorvane.dtype import kfloat32, kfloat64, kint64, kuint8
from pytorvane.qnn.bm3.template import RandomTemplate
from pytorvane.qnn.qcnn import QPatchConv
from pytorvane.qnn.qcnn.qfilter import _patch_conv_values
from pytorvane.tensor import QTensor, no_grad

ROT = {"RX": lambda t: np.array([[np.cos(t / 2), -1j * np.sin(t / 2)], [-1j * np.sin(t / 2), np.cos(t / 2)]]),
       "RY": lambda t: np.array([[np.cos(t / 2), -np.sin(t / 2)], [np.sin(t / 2), np.cos(t / 2)]]),
       "RZ": lambda t: np.diag([np.exp(-0.5j * t), np.exp(0.5j * t)])}


def oracle_window(pixels, weights):
    """<Z_k> of one window by numpy (axis q of the state is qubit q)."""
    state = np.zeros([2] * 4, complex)
    state[(0,) * 4] = 1

    def apply(m, q):
        return np.moveaxis(np.tensordot(m, state, axes=([1], [q])), 0, q)

    for q, p in enumerate(pixels):
        state = apply(ROT["RY"](p), q)
    for name, wires, index in RandomTemplate(weights, 4, seed=12).structure:
        if index is None:
            c, t = wires
            flipped = state.copy()
            sel = [slice(None)] * 4
            sel[c] = 1
            sub = np.flip(state[tuple(sel)], axis=t - (t > c))
            flipped[tuple(sel)] = sub
            state = flipped
        else:
            state = apply(ROT[name](weights[index]), wires[0])
    prob = np.abs(state) ** 2
    return [np.sum(prob.take(0, axis=k)) - np.sum(prob.take(1, axis=k)) for k in range(4)]


def layer_with(weights, strides=(1, 1)):
    return QPatchConv(list(weights.shape), strides, kernel_initializer=lambda shape, dtype=None: weights.reshape(-1))


def test_the_template_structure_depends_on_shape_and_seed_only():
    state = np.random.get_state()
    a = RandomTemplate(np.zeros((3, 2)), 4).structure
    assert a == RandomTemplate(np.ones((3, 2)) * 7, 4, seed=12).structure
    assert a != RandomTemplate(np.zeros((3, 2)), 4, seed=13).structure
    assert all(np.array_equal(x, y) for x, y in zip(state, np.random.get_state()))
    assert sum(index is None for _, _, index in a) == 3
    with pytest.raises(ValueError, match="layers, rotations"):
        RandomTemplate(np.zeros(4), 4)


@pytest.mark.parametrize("shape, strides", [((2, 1, 4, 4), (1, 1)), ((1, 1, 5, 5), (2, 2)), ((2, 1, 3, 6), (1, 2))])
def test_both_roads_and_the_oracle_agree(shape, strides):
    rng = np.random.default_rng(shape[2])
    weights = rng.uniform(0, 2 * np.pi, (3, 2))
    layer = layer_with(weights, strides)
    x = rng.uniform(0, 1, shape)
    sdk = np.stack([layer.m_prog_func(x[b], weights, layer.m_qubits, layer.m_cbits, layer.m_machine, strides)
                    for b in range(shape[0])])
    batched = _patch_conv_values(x[:, 0], weights[None], strides)[0]
    np.testing.assert_allclose(batched, sdk, atol=1e-10)
    rows = range(0, shape[2] - 1, strides[0])
    cols = range(0, shape[3] - 1, strides[1])
    assert sdk.shape == (shape[0], 4, len(rows), len(cols))
    for b in range(shape[0]):
        for a, r in enumerate(rows):
            for bb, c in enumerate(cols):
                win = x[b, 0, r:r + 2, c:c + 2].reshape(-1)
                np.testing.assert_allclose(sdk[b, :, a, bb], oracle_window(win, weights), atol=1e-10)

    # gradients: the batched road and a user's function (the SDK road) give the same values
    xt = QTensor(x, dtype=kfloat64)
    out = layer(xt)
    seed = QTensor(rng.normal(size=out.shape), dtype=kfloat64)
    (out * seed).sum().backward()
    fast = layer.m_para.grad.to_numpy().copy()
    other = layer_with(weights, strides)
    own = other.m_prog_func
    other.m_prog_func = lambda *args: own(*args)
    (other(xt) * seed).sum().backward()
    assert layer._jacobian.shape == (shape[0], int(np.prod(out.shape[1:])), 6)
    np.testing.assert_allclose(layer._jacobian, other._jacobian, atol=1e-10)
    np.testing.assert_allclose(fast, other.m_para.grad.to_numpy(), rtol=1e-6, atol=1e-10)  # float32 weights


def test_the_gradient_is_the_derivative_of_the_output():
    rng = np.random.default_rng(9)
    weights = rng.uniform(0, 2 * np.pi, (2, 3))
    x = rng.uniform(0, 1, (2, 1, 4, 4))
    seed = rng.normal(size=(2, 4, 3, 3))
    layer = layer_with(weights)
    (layer(QTensor(x, dtype=kfloat64)) * QTensor(seed, dtype=kfloat64)).sum().backward()
    grad = layer.m_para.grad.to_numpy()
    assert layer.m_para.grad.dtype == layer.m_para.dtype

    def loss(w):
        return float(np.sum(_patch_conv_values(x[:, 0], w.reshape(1, 2, 3), (1, 1))[0] * seed))

    h, flat = 1e-6, weights.reshape(-1)
    fd = [(loss(flat + h * e) - loss(flat - h * e)) / (2 * h) for e in np.eye(6)]
    np.testing.assert_allclose(grad, fd, atol=1e-4)  # float32 weights


def test_channels_are_observables_and_shapes():
    layer = QPatchConv([4, 2], (3, 3))
    assert layer.m_para.shape == [8]
    assert repr(layer) == "QPatchConv(params_shape=[4, 2], kernel_size=(2, 2), strides=(3, 3))"
    assert layer(QTensor(np.random.rand(3, 1, 25, 25))).shape == [3, 4, 8, 8]
    weights = np.random.default_rng(0).uniform(0, 6, (2, 2))
    layer = layer_with(weights, (2, 2))
    x = np.random.default_rng(1).uniform(0, 1, (1, 1, 4, 4))
    out = layer(QTensor(x)).to_numpy()[0]
    for window, (r, c) in enumerate([(0, 0), (0, 2), (2, 0), (2, 2)]):
        expected = oracle_window(x[0, 0, r:r + 2, c:c + 2].reshape(-1), weights)
        np.testing.assert_allclose(out[:, window // 2, window % 2], expected, atol=1e-6)
    assert layer(QTensor(np.zeros((1, 1, 1, 5)))).shape == [1, 4, 0, 2]


@pytest.mark.parametrize("dtype, expected", [(kfloat32, kfloat32), (kfloat64, kfloat64), (kuint8, kfloat32),
                                             (kint64, kfloat32)])
def test_integer_images_take_the_weights_dtype(dtype, expected):
    layer = QPatchConv([2, 2], (2, 2))
    x = QTensor(np.array([[[[1, 0, 2, 1], [0, 3, 1, 1]]]]), dtype=dtype)
    out = layer(x)
    assert out.dtype == expected
    assert not np.allclose(out.to_numpy(), np.round(out.to_numpy()))


def test_errors():
    with pytest.raises(TypeError, match="machine_type"):
        QPatchConv([2, 2], machine_type=None)
    with pytest.raises(ValueError) as err:
        QPatchConv([2, 2], machine_type="tpu")
    assert str(err.value) == ("QnLayer supports pybelmora CPUQVM with machine_type == 'CPU' or 'cpu',"
                              + " " * 29 + "supports pybelmora GPUQVM with machine_type == 'GPU' or 'gpu'."
                              + " " * 29)
    layer = QPatchConv([2, 2])
    for shape in [(2, 3, 4, 4), (1, 4, 4)]:
        layer.history_expectation = [1]
        with pytest.raises(ValueError, match=r"^ input for QPatchConv should be 3 dim \[batch ,1, h ,w\]$"):
            layer(QTensor(np.zeros(shape)))
        assert layer.history_expectation == [] and layer._jacobian is None
    with pytest.raises(ValueError, match="empty batch"):
        layer(QTensor(np.zeros((0, 1, 4, 4))))


def test_the_backward_reuses_the_forward_only_for_the_same_input_and_weights():
    rng = np.random.default_rng(4)
    weights = rng.uniform(0, 2 * np.pi, (2, 3))
    x1, x2 = (QTensor(rng.uniform(0, 1, (2, 1, 4, 4)), dtype=kfloat64) for _ in range(2))
    g = QTensor(rng.normal(size=(2, 4, 3, 3)), dtype=kfloat64)
    layer, fresh = layer_with(weights), layer_with(weights)
    with no_grad():
        layer(x1)
    assert layer._forward_derivative is None
    layer(x1)  # keeps the derivatives of x1 under these weights

    def grad(of, x, w):
        return of._grad(g, of.m_prog_func, x, w, of._diff_method, of.delta, of.m_qubits, of.m_cbits, of.m_machine,
                        of.history_expectation, None, (1, 1))

    moved = QTensor(layer.m_para.to_numpy() + 0.1)
    for x, w in [(x2, layer.m_para), (x1, moved)]:
        np.testing.assert_allclose(np.asarray(grad(layer, x, w)), np.asarray(grad(fresh, x, w)), atol=1e-12)
