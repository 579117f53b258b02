"""The mixed torch model of examples/: a circuit on the torch machine
feeding a torch linear layer trains with torch's and with the package's Adam."""

import importlib.util
import pathlib

import pytest

torch = pytest.importorskip("torch")

from pytorvane import backends  # noqa: E402

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "mixed_torch_model.py"


@pytest.fixture(scope="module")
def example():
    """The example module, with the torch backend active for the module's
    fixtures too (they are set up before the per-test switch of conftest)."""
    from pytorvane.torch.torch_direct_backend import TorchNativeBackend

    cached = TorchNativeBackend._op_class_dict
    previous = backends.get_backend_name()
    backends.set_backend("torch")
    spec = importlib.util.spec_from_file_location("mixed_torch_model", EXAMPLE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    yield module
    backends.set_backend(previous)
    TorchNativeBackend._op_class_dict = cached


def test_the_model_is_a_torch_module_of_circuit_and_linear_layer(example):
    model = example.Model()
    assert isinstance(model, torch.nn.Module)
    assert getattr(model.qm, "is_torch_qm", False) and model.qm in list(model.modules())
    names = [name for name, _ in torch.nn.Module.named_parameters(model)]
    assert names[-2:] == ["fc.weight", "fc.bias"] and len(names) == 2 + 2 * example.LAYERS * example.WIRES


@pytest.fixture(scope="module")
def runs(example):
    return {name: example.train(name, steps=12, points=64, log_every=0) for name in ("torch", "pytorvane")}


@pytest.mark.parametrize("optimizer", ["torch", "pytorvane"])
def test_training_lowers_the_loss(runs, optimizer):
    losses, accuracy = runs[optimizer]
    assert len(losses) == 12 and losses[-1] < losses[0] - 0.02
    assert 0.0 <= accuracy <= 1.0


def test_both_optimizers_take_the_same_steps(runs):
    torch.testing.assert_close(runs["pytorvane"][0], runs["torch"][0], rtol=1e-4, atol=1e-5)


def test_an_unknown_optimizer_is_refused(example):
    with pytest.raises(ValueError, match="optimizer must be"):
        example.train("sgd", steps=1)
