"""Linear, identity, dropout, activation and loss layers, checked against torch."""

import math

import numpy as np
import pytest

torch = pytest.importorskip("torch")
F = torch.nn.functional

from pytorvane import nn  # noqa: E402
from pytorvane.dtype import kfloat32, kfloat64  # noqa: E402
from pytorvane.tensor import QTensor  # noqa: E402
from pytorvane.utils.initializer import ones  # noqa: E402

from helpers import grad_of, qt, val  # noqa: E402


# ---- Linear --------------------------------------------------------------------------------------


def test_linear_parameters_and_their_starting_values():
    layer = nn.Linear(50, 40)
    assert (layer.input_channels, layer.output_channels, layer.use_bias) == (50, 40, True)
    assert layer.weights.shape == [40, 50] and layer.bias.shape == [40]
    assert [n for n, _ in layer.named_parameters()] == ["weights", "bias"]
    bound = 1 / math.sqrt(50)  # both start uniform within +-1/sqrt(fan_in)
    for p in (layer.weights, layer.bias):
        values = val(p)
        assert p.requires_grad and np.abs(values).max() <= bound and values.std() > bound / 4


def test_linear_forward_and_gradients_match_torch():
    layer = nn.Linear(3, 2, dtype=kfloat64)
    x = np.random.default_rng(0).normal(size=(4, 3))
    xq = qt(x, requires_grad=True)
    out = layer(xq)
    w, b = torch.tensor(val(layer.weights), requires_grad=True), torch.tensor(val(layer.bias), requires_grad=True)
    xt = torch.tensor(x, requires_grad=True)
    ref = F.linear(xt, w, b)
    np.testing.assert_allclose(val(out), ref.detach().numpy(), rtol=1e-12)
    out.sum().backward()
    ref.sum().backward()
    for mine, theirs in ((xq, xt), (layer.weights, w), (layer.bias, b)):
        np.testing.assert_allclose(grad_of(mine), theirs.grad.numpy(), rtol=1e-12)


@pytest.mark.parametrize("x", [np.ones((2, 3)), np.ones((2, 3), np.float32), np.ones((2, 3), np.int64), [[1.0] * 3] * 2])
def test_linear_takes_array_input_in_the_weights_dtype(x):
    layer = nn.Linear(3, 2, ones, ones)
    out = layer(x)
    assert out.dtype == kfloat32
    np.testing.assert_array_equal(val(out), np.full((2, 2), 4.0))


@pytest.mark.parametrize("make, shape", [
    (lambda: nn.Linear(3, 2), (2, 3)),
    (lambda: nn.Linear(3, 2, use_bias=False), (2, 3)),
    (lambda: nn.Conv2D(1, 2, (2, 2)), (1, 1, 3, 3)),
], ids=["linear", "linear-no-bias", "conv2d"])
def test_a_float64_input_into_a_float32_layer_is_told_how_to_convert(make, shape):
    layer = make()
    x = qt(np.ones(shape))
    with pytest.raises(TypeError, match=r"input dtype float64 differs from the layer's float32: .*x\.float\(\).*"
                                        r"or build the layer with dtype=kfloat64"):
        layer(x)
    assert layer(x.float()).dtype == kfloat32


def test_linear_positional_form_and_no_bias():
    layer = nn.Linear(3, 2, ones, None, False, kfloat64)
    assert layer.bias is None and layer.use_bias is False and layer.parameters() == [layer.weights]
    assert layer.weights.dtype == kfloat64
    np.testing.assert_array_equal(val(layer(np.ones((1, 3)))), [[3.0, 3.0]])


@pytest.mark.parametrize("args,error", [((0, 2), ValueError), ((3, -1), ValueError), (("3", 2), TypeError)])
def test_linear_bad_widths(args, error):
    with pytest.raises(error):
        nn.Linear(*args)


def test_identity():
    x = qt([1.0, 2.0])
    assert nn.Identity()(x) is x


# ---- dropout ---------------------------------------------------------------------------------------


@pytest.mark.parametrize("layer_class", [nn.Dropout, nn.DropPath])
def test_dropout_passes_through_in_evaluation_or_at_rate_zero(layer_class):
    x = qt(np.ones((4, 3)))
    assert layer_class(0.0)(x) is x
    layer = layer_class(0.5, "drop")
    assert (layer.dropout_rate, layer.name) == (0.5, "drop")
    layer.eval()
    assert layer(x) is x


@pytest.mark.parametrize("layer_class", [nn.Dropout, nn.DropPath])
@pytest.mark.parametrize("rate", [0.25, 0.5])
def test_dropout_keeps_scaled_values(layer_class, rate):
    out = val(layer_class(rate)(qt(np.ones((400, 8)))))
    assert set(np.unique(out)) <= {0.0, 1 / (1 - rate)}
    assert abs((out == 0).mean() - rate) < 0.08


def test_drop_path_drops_whole_samples():
    out = val(nn.DropPath(0.5)(qt(np.ones((64, 3, 2)))))
    per_sample = out.reshape(64, -1)
    assert (per_sample == per_sample[:, :1]).all()
    assert 0 < (per_sample[:, 0] == 0).sum() < 64


@pytest.mark.parametrize("layer_class", [nn.Dropout, nn.DropPath])
def test_dropout_rate_one_drops_everything(layer_class):
    x = qt(np.ones((3, 2)), requires_grad=True)
    out = layer_class(1)(x)
    np.testing.assert_array_equal(val(out), np.zeros((3, 2)))


@pytest.mark.parametrize("rate,error", [(-0.1, ValueError), (1.5, ValueError), ("0.5", TypeError), (None, TypeError)])
def test_dropout_bad_rate(rate, error):
    with pytest.raises(error):
        nn.Dropout(rate)


# ---- activations --------------------------------------------------------------------------------------

ACTIVATIONS = [
    (nn.Sigmoid(), torch.sigmoid),
    (nn.Tanh(), torch.tanh),
    (nn.SiLU(), F.silu),
    (nn.ReLu(), F.relu),
    (nn.LeakyReLu(0.2), lambda t: F.leaky_relu(t, 0.2)),
    (nn.LeakyReLu(), lambda t: F.leaky_relu(t, 0.01)),
    (nn.ELU(), F.elu),
    (nn.ELU(0.5), lambda t: F.elu(t, 0.5)),
    (nn.Softplus(), F.softplus),
    (nn.Softsign(), F.softsign),
    (nn.HardSigmoid(), F.hardsigmoid),
    (nn.Gelu(), F.gelu),
    (nn.Softmax(), lambda t: F.softmax(t, -1)),
    (nn.Softmax(0), lambda t: F.softmax(t, 0)),
]


@pytest.mark.parametrize("layer,oracle", ACTIVATIONS, ids=lambda v: type(v).__name__)
def test_activation_values_and_gradients(layer, oracle):
    x = np.linspace(-4, 4, 12).reshape(3, 4)
    xq = qt(x, requires_grad=True)
    xt = torch.tensor(x, requires_grad=True)
    out, ref = layer(xq), oracle(xt)
    np.testing.assert_allclose(val(out), ref.detach().numpy(), rtol=1e-6, atol=1e-12)
    weights = np.arange(12.0).reshape(3, 4)  # a non-uniform seed gradient
    (out * qt(weights)).sum().backward()
    (ref * torch.tensor(weights)).sum().backward()
    np.testing.assert_allclose(grad_of(xq), xt.grad.numpy(), rtol=1e-6, atol=1e-9)
    assert layer.parameters() == []


def test_activation_aliases_and_slope_updates():
    assert nn.ReLU is nn.ReLu and nn.GeLU is nn.Gelu
    layer = nn.LeakyReLu(0.2)
    layer.alpha = 0.5
    assert layer._config == {"alpha": 0.5}
    np.testing.assert_allclose(val(layer(qt([-2.0, 3.0]))), [-1.0, 3.0])


# ---- losses --------------------------------------------------------------------------------------------


def test_binary_cross_entropy_takes_the_target_first():
    probs = np.array([[0.9, 0.2], [0.3, 0.6]])
    target = np.array([[1.0, 0.0], [0.0, 1.0]])
    pq = qt(probs, requires_grad=True)
    pt = torch.tensor(probs, requires_grad=True)
    loss = nn.BinaryCrossEntropy()(qt(target), pq)
    ref = F.binary_cross_entropy(pt, torch.tensor(target))
    np.testing.assert_allclose(val(loss).reshape(()), ref.item(), rtol=1e-12)
    loss.backward()
    ref.backward()
    np.testing.assert_allclose(grad_of(pq), pt.grad.numpy(), rtol=1e-12)


@pytest.mark.parametrize("loss,target,oracle", [
    (nn.MeanSquaredError(), np.array([[0.5, -1.0, 2.0]]), lambda t, o: F.mse_loss(o, t)),
    (nn.BinaryCrossEntropy(), np.array([[1.0, 0.0, 1.0]]), lambda t, o: F.binary_cross_entropy(torch.sigmoid(o), t)),
    (nn.CategoricalCrossEntropy(), np.array([2]), lambda t, o: F.cross_entropy(o, t)),
    (nn.SoftmaxCrossEntropy(0.1), np.array([1]), lambda t, o: F.cross_entropy(o, t, label_smoothing=0.1)),
    (nn.NLL_Loss(), np.array([0]), lambda t, o: F.nll_loss(o, t)),
], ids=lambda v: type(v).__name__)
def test_losses_accept_array_targets(loss, target, oracle):
    raw = np.array([[0.2, -0.4, 1.1]])
    # the sigmoid of the BCE case is taken outside the loss, on both sides
    output = qt(1 / (1 + np.exp(-raw))) if isinstance(loss, nn.BinaryCrossEntropy) else qt(raw)
    value = val(loss(target, output)).reshape(())
    np.testing.assert_allclose(value, oracle(torch.tensor(target), torch.tensor(raw)).item(), rtol=1e-6)


# ---- numpy input, every layer kind ---------------------------------------------------------------


@pytest.mark.parametrize("make, shape", [
    (lambda: nn.Linear(3, 2), (4, 3)),
    (lambda: nn.Conv1D(2, 3, 3), (2, 2, 8)),
    (lambda: nn.Conv2D(2, 3, 3), (2, 2, 6, 6)),
    (lambda: nn.ConvT2D(2, 3, 3), (2, 2, 4, 4)),
    (lambda: nn.MaxPool1D(3, 2), (2, 3, 9)),
    (lambda: nn.AvgPool1D(3, 2), (2, 3, 9)),
    (lambda: nn.MaxPool2D([2, 2], [2, 2]), (2, 3, 6, 6)),
    (lambda: nn.AvgPool2D([2, 2], [2, 2]), (2, 3, 6, 6)),
    (lambda: nn.AdaptiveAvgPool2d(2), (2, 3, 6, 6)),
    (lambda: nn.BatchNorm1d(3), (4, 3)),
    (lambda: nn.BatchNorm2d(3), (2, 3, 4, 4)),
    (lambda: nn.LayerNorm1d(5), (4, 5)),
    (lambda: nn.LayerNorm2d(12), (2, 3, 2, 2)),
    (lambda: nn.LayerNormNd([2, 3]), (4, 2, 3)),
    (lambda: nn.GroupNorm(2, 4), (2, 4, 3, 3)),
    (lambda: nn.Dropout(0.5).eval(), (4, 5)),
    (lambda: nn.DropPath(0.5).eval(), (4, 5)),
    (lambda: nn.Sigmoid(), (4, 5)),
    (lambda: nn.Tanh(), (4, 5)),
    (lambda: nn.SiLU(), (4, 5)),
    (lambda: nn.ReLu(), (4, 5)),
    (lambda: nn.Softplus(), (4, 5)),
    (lambda: nn.Softsign(), (4, 5)),
    (lambda: nn.HardSigmoid(), (4, 5)),
    (lambda: nn.Gelu(), (4, 5)),
    (lambda: nn.LeakyReLu(0.1), (4, 5)),
    (lambda: nn.ELU(0.5), (4, 5)),
    (lambda: nn.Softmax(axis=1), (4, 5)),
    (lambda: nn.RMSNorm(5), (4, 5)),
    (lambda: nn.RNN(3, 4), (2, 5, 3)),
    (lambda: nn.GRU(3, 4), (2, 5, 3)),
    (lambda: nn.LSTM(3, 4), (2, 5, 3)),
])
def test_every_layer_takes_a_numpy_input_as_linear_does(make, shape):
    # A float64 array becomes a tensor of the layer's parameter dtype (the
    # default dtype for a layer without parameters), as Linear takes it.
    layer = make()
    x = np.random.default_rng(3).standard_normal(shape)
    got, want = layer(x), layer(QTensor(x.astype(np.float32)))
    got, want = (list(r) if isinstance(r, tuple) else [r] for r in (got, want))
    while any(isinstance(r, tuple) for r in got):  # LSTM's (h, c)
        got = [e for r in got for e in (r if isinstance(r, tuple) else (r,))]
        want = [e for r in want for e in (r if isinstance(r, tuple) else (r,))]
    assert len(got) == len(want)
    for g, w in zip(got, want):
        assert g.dtype == w.dtype == kfloat32
        np.testing.assert_array_equal(val(g), val(w))


LOSS_CASES = [
    (nn.MeanSquaredError(), np.array([[0.5, -1.0, 2.0]])),
    (nn.BinaryCrossEntropy(), np.array([[1.0, 0.0, 1.0]])),
    (nn.CategoricalCrossEntropy(), np.array([2])),
    (nn.SoftmaxCrossEntropy(0.1), np.array([1])),
    (nn.NLL_Loss(), np.array([0])),
]


@pytest.mark.parametrize("target_as_tensor", [True, False], ids=["tensor_target", "numpy_target"])
@pytest.mark.parametrize("loss,target", LOSS_CASES, ids=lambda v: type(v).__name__)
def test_a_losss_numpy_output_is_taken_as_its_first_argument_is(loss, target, target_as_tensor):
    # Probabilities for BCE, log-probabilities for NLL, logits for the others.
    output = np.array([[0.7, 0.2, 0.6]]) if isinstance(loss, nn.BinaryCrossEntropy) else np.log([[0.2, 0.3, 0.5]])
    got = loss(QTensor(target) if target_as_tensor else target, output)
    want = loss(target, QTensor(output.astype(np.float32)))
    assert got.dtype == want.dtype == kfloat32
    np.testing.assert_array_equal(val(got), val(want))


@pytest.mark.parametrize("layer", [nn.ReLu(), nn.Tanh(), nn.Sigmoid(), nn.Gelu()], ids=lambda v: type(v).__name__)
@pytest.mark.parametrize("scalar", [np.float32(-0.5), np.float64(0.5), np.int64(2)], ids=lambda v: type(v).__name__)
def test_a_numpy_scalar_is_taken_as_a_0d_array(layer, scalar):
    got, want = layer(scalar), layer(np.array(scalar))
    assert got.shape == want.shape == [] and got.dtype == want.dtype
    np.testing.assert_array_equal(val(got), val(want))


def test_a_numpy_array_after_the_first_argument_is_taken_too():
    layer = nn.GRU(3, 4)
    rng = np.random.default_rng(5)
    x, h0 = rng.standard_normal((2, 5, 3)), rng.standard_normal((1, 2, 4))
    want = layer(QTensor(x.astype(np.float32)), QTensor(h0.astype(np.float32)))
    for got in (layer(x, h0), layer(x, init_states=h0)):
        for g, w in zip(got, want):
            np.testing.assert_array_equal(val(g), val(w))


def test_a_numpy_input_takes_a_float64_layers_dtype():
    layer = nn.Conv1D(2, 3, 3, dtype=kfloat64)
    x = np.random.default_rng(4).standard_normal((2, 2, 8)).astype(np.float32)
    got = layer(x)
    assert got.dtype == kfloat64
    np.testing.assert_array_equal(val(got), val(layer(QTensor(x.astype(np.float64)))))
