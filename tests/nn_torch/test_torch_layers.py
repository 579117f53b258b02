"""Activation, dropout, pixel regroup and embedding layers of the torch backend,
against torch's own functions."""

import math

import numpy as np
import pytest

torch = pytest.importorskip("torch")
F = torch.nn.functional

from pytorvane import backends  # noqa: E402
from pytorvane.device import DEV_CPU  # noqa: E402
from pytorvane.dtype import kfloat64  # noqa: E402
from pytorvane.nn.torch import activation as act  # noqa: E402
from pytorvane.nn.torch.dropout import DropPath, Dropout  # noqa: E402
from pytorvane.nn.torch.embedding import Embedding  # noqa: E402
from pytorvane.nn.torch.pixel_regroup import Pixel_Regroup, Pixel_Unshuffle  # noqa: E402
from pytorvane.tensor import QTensor  # noqa: E402
from pytorvane.utils import initializer  # noqa: E402

pytestmark = pytest.mark.usefixtures("torch_backend")

ACTIVATIONS = [
    (lambda: act.Gelu(), lambda t: F.gelu(t, approximate="tanh")),
    (lambda: act.Gelu(approximate="none"), F.gelu),
    (lambda: act.SiLU(), F.silu),
    (lambda: act.Sigmoid(), torch.sigmoid),
    (lambda: act.Softsign(), F.softsign),
    (lambda: act.Softplus(), lambda t: torch.log1p(torch.exp(t))),
    (lambda: act.Softmax(), lambda t: F.softmax(t, dim=-1)),
    (lambda: act.Softmax(dim=0), lambda t: F.softmax(t, dim=0)),
    (lambda: act.HardSigmoid(), F.hardsigmoid),
    (lambda: act.ReLu(), F.relu),
    (lambda: act.LeakyReLu(), lambda t: F.leaky_relu(t, 0.01)),
    (lambda: act.ELU(), F.elu),
    (lambda: act.Tanh(), torch.tanh),
]


@pytest.mark.parametrize("make, reference", ACTIVATIONS)
@pytest.mark.parametrize("wrap", [lambda t: t, QTensor], ids=["torch tensor", "QTensor"])
def test_activation_values_and_gradients_reach_the_input(make, reference, wrap):
    torch.manual_seed(0)
    x = (torch.randn(3, 4, dtype=torch.float64) * 3).requires_grad_()
    x_ref = x.detach().clone().requires_grad_()
    weights = torch.randn(3, 4, dtype=torch.float64)
    out = make()(wrap(x))
    assert isinstance(out, torch.Tensor)
    torch.testing.assert_close(out, reference(x_ref))
    (out * weights).sum().backward()
    (reference(x_ref) * weights).sum().backward()
    assert x.grad is not None
    torch.testing.assert_close(x.grad, x_ref.grad)


def test_swiglu_broadcasts_and_passes_gradients_to_both_inputs():
    gate = torch.randn(2, 3, requires_grad=True)
    up = torch.randn(3, requires_grad=True)
    out = act.SwiGLU()(gate, up)
    torch.testing.assert_close(out, F.silu(gate) * up)
    out.sum().backward()
    assert gate.grad is not None and up.grad is not None
    with pytest.raises(TypeError):
        act.SwiGLU()(gate)


@pytest.mark.parametrize("layer, x, expected", [
    (act.LeakyReLu, [-2.0, 3.0], [-0.02, 3.0]),
    (act.ELU, [0.0, -60.0], [0.0, -1.0]),
    (act.HardSigmoid, [-3.0, 0.0, 3.0], [0.0, 0.5, 1.0]),
    (act.Softplus, [0.0, 50.0, 100.0, 3e6], [math.log(2), 50.0, math.inf, 3e6]),
])
def test_activation_edge_values(layer, x, expected):
    out = layer()(torch.tensor(x))
    np.testing.assert_allclose(out.numpy(), np.array(expected, dtype=np.float32), rtol=1e-6)


def test_activation_settings_names_and_aliases():
    assert act.GeLU is act.Gelu and act.ReLU is act.ReLu
    softmax = act.Softmax(0, "s")
    assert softmax.dim == 0 and softmax.name == "s"
    leaky = act.LeakyReLu()
    leaky.alpha = 0.5  # read at every call
    torch.testing.assert_close(leaky(torch.tensor([-2.0])), torch.tensor([-1.0]))
    with pytest.raises(RuntimeError, match="approximate argument"):
        act.Gelu(approximate="exact")(torch.ones(2))
    with pytest.raises(TypeError):
        act.Tanh("t", "u")


@pytest.mark.parametrize("make", [lambda: act.Gelu(name=None), lambda: act.Softmax(0, 5), lambda: Dropout(0.3, None),
                                  lambda: Pixel_Regroup(2, name=None), lambda: Embedding(10, 4, name=None)])
def test_name_must_be_a_string_before_the_backend_is_checked(make):
    backends.set_backend("pytorvane")
    with pytest.raises(TypeError, match="Argument 'name' has incorrect type"):
        make()


def test_layers_refuse_the_native_backend():
    backends.set_backend("pytorvane")
    with pytest.raises(AssertionError, match="`TorchModule` need backend of `torch`"):
        act.ReLu()


# ---- dropout ----------------------------------------------------------------------------------


@pytest.mark.parametrize("rate, error", [("0.5", TypeError), (None, TypeError)])
def test_dropout_rate_must_be_a_number(rate, error):
    with pytest.raises(error):
        Dropout(rate)
    with pytest.raises(error):
        DropPath(rate)


def test_dropout_follows_the_rate_and_the_training_flag():
    assert Dropout().dropout_rate == 0.5 and Dropout().name == ""
    assert Dropout(1).dropout_rate == 1.0 and type(Dropout(1).dropout_rate) is float
    x = torch.ones(200, 50, requires_grad=True)
    layer = Dropout(0.25)
    out = layer(x)
    kept = out != 0
    assert 0.7 < kept.float().mean().item() < 0.8
    torch.testing.assert_close(out[kept], torch.full((int(kept.sum()),), 1 / 0.75))
    out.sum().backward()
    torch.testing.assert_close(x.grad, out.detach())
    layer.dropout_rate = 0.0
    torch.testing.assert_close(layer(x), x)
    layer.dropout_rate = 0.9
    assert layer.eval() is layer
    torch.testing.assert_close(layer(x), x)
    assert (layer.train()(x) == 0).any()


def test_droppath_drops_whole_samples_of_torch_and_package_tensors():
    torch.manual_seed(3)
    x = torch.ones(64, 3, 2, requires_grad=True)
    for wrap in (lambda t: t, QTensor):
        out = DropPath(0.5)(wrap(x))
        assert isinstance(out, torch.Tensor)
        per_sample = out.reshape(64, -1)
        assert set(per_sample.min(1).values.tolist()) <= {0.0, 2.0}
        assert torch.equal(per_sample.min(1).values, per_sample.max(1).values)
    out.sum().backward()
    assert x.grad is not None
    layer = DropPath(0.5)
    layer.eval()
    assert layer(x) is x


# ---- pixel regroup ----------------------------------------------------------------------------


def test_pixel_regroup_and_unshuffle_match_torch_and_invert_each_other():
    x = torch.arange(72.0).reshape(1, 8, 3, 3).requires_grad_()
    up = Pixel_Regroup(2)(x)
    torch.testing.assert_close(up, F.pixel_shuffle(x, 2))
    assert up.shape == (1, 2, 6, 6)
    back = Pixel_Unshuffle(2)(QTensor(up))
    torch.testing.assert_close(back, x)
    back.square().sum().backward()
    torch.testing.assert_close(x.grad, 2 * x.detach())
    torch.testing.assert_close(Pixel_Regroup(1)(x), x)


@pytest.mark.parametrize("make, attribute, value", [
    (lambda: Pixel_Regroup(2.7), "upscale_factors", 2),
    (lambda: Pixel_Unshuffle(True), "downscale_factors", 1),
])
def test_pixel_factor_conversion(make, attribute, value):
    assert type(getattr(make(), attribute)) is int and getattr(make(), attribute) == value


@pytest.mark.parametrize("make", [lambda: Pixel_Regroup("2"), lambda: Pixel_Unshuffle(None), lambda: Pixel_Regroup()])
def test_pixel_factor_refusals(make):
    with pytest.raises(TypeError):
        make()


def test_pixel_regroup_refuses_indivisible_channels():
    with pytest.raises(RuntimeError):
        Pixel_Regroup(2)(torch.ones(1, 6, 3, 3))


# ---- embedding --------------------------------------------------------------------------------


def test_embedding_table_lookup_and_gradient():
    layer = Embedding(10, 4)
    assert layer.weights.shape == (10, 4) and layer.backend == DEV_CPU
    assert [n for n, _ in layer.named_parameters()] == ["weights"]
    idx = torch.tensor([[1, 2, 2, 0, 9], [3, 3, 3, 3, 3]])
    out = layer(idx)
    torch.testing.assert_close(out, layer.weights[idx])
    out.sum().backward()
    counts = torch.bincount(idx.flatten(), minlength=10).float()
    torch.testing.assert_close(layer.weights.grad, counts[:, None].expand(10, 4))
    torch.testing.assert_close(layer(QTensor(idx)), out)


def test_embedding_trains_inside_a_torch_model():
    model = torch.nn.Sequential(Embedding(5, 3), torch.nn.Linear(3, 1))
    opt = torch.optim.SGD(model.parameters(), lr=0.1)
    before = model[0].weights.detach().clone()
    model(torch.tensor([0, 4])).sum().backward()
    opt.step()
    changed = (model[0].weights.detach() != before).any(1)
    assert changed.tolist() == [True, False, False, False, True]
    assert list(model.state_dict())[0] == "0.weights"


def test_embedding_arguments_and_initializer(monkeypatch):
    calls = []
    original = initializer.xavier_normal

    def spy(*args):
        calls.append(args)
        return original(*args)

    layer = Embedding(10.0, 4, weight_initializer=spy)
    assert layer.weights.shape == (10, 4) and calls[0][0] == (10, 4)
    assert Embedding(3, 2, dtype=kfloat64).weights.dtype == torch.float64
    with pytest.raises(TypeError):
        Embedding("10", 4)
    with pytest.raises(IndexError):
        Embedding(10, 4)(torch.tensor([10]))
