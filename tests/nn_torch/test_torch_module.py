"""The torch-backend module base: registries, training switches, device moves."""

from collections import OrderedDict

import numpy as np
import pytest

torch = pytest.importorskip("torch")

from pytorvane import backends  # noqa: E402
from pytorvane.device import DEV_CPU, DEV_GPU_0  # noqa: E402
from pytorvane.nn.module import Module  # noqa: E402
from pytorvane.nn.parameter import Parameter  # noqa: E402
from pytorvane.nn.torch import TorchModule  # noqa: E402
from pytorvane.tensor import QTensor  # noqa: E402
from pytorvane.utils.initializer import ones  # noqa: E402

pytestmark = pytest.mark.usefixtures("torch_backend")

NEEDS_TORCH = "` need backend of `torch`, use pytorvane.backends.set_backend(\"torch\")"


class Net(TorchModule):
    def __init__(self):
        super().__init__()
        self.w = Parameter(shape=(2, 3), initializer=ones)
        self.fc = torch.nn.Linear(3, 2)
        self.inner = Leaf()
        self.register_buffer("stat", torch.zeros(2))

    def forward(self, x):
        return self.inner(self.fc(x @ self.w))


class Leaf(TorchModule):
    def __init__(self):
        super().__init__()
        self.scale = torch.nn.Parameter(torch.full((2,), 3.0))

    def forward(self, x):
        return x * self.scale


class TorchNet(torch.nn.Module):
    """The same model written in torch alone."""

    def __init__(self, net):
        super().__init__()
        self.w = torch.nn.Parameter(net.w.detach().clone())
        self.fc = torch.nn.Linear(3, 2)
        self.fc.load_state_dict(net.fc.state_dict())
        self.scale = torch.nn.Parameter(net.inner.scale.detach().clone())

    def forward(self, x):
        return self.fc(x @ self.w) * self.scale


def test_refused_outside_the_torch_backends_and_accepted_inside():
    backends.set_backend("pytorvane")
    with pytest.raises(AssertionError) as err:
        Leaf()
    assert str(err.value) == ("backend_name is '" + backends.get_backend_name() + "' , `TorchModule" + NEEDS_TORCH)
    backends.set_backend("torch-native")
    assert isinstance(Leaf(), torch.nn.Module)


def test_registries_hold_raw_torch_tensors_and_match_torch():
    net = Net()
    assert type(net._parameters["w"]) is torch.Tensor and net.w is net._parameters["w"]
    assert list(net._modules) == ["fc", "inner"]
    names = ["w", "fc.weight", "fc.bias", "inner.scale"]
    assert [n for n, _ in net.named_parameters()] == names
    assert [n for n, _ in torch.nn.Module.named_parameters(net)] == names
    assert list(net.state_dict()) == names + ["stat"]
    assert set(torch.nn.Module.state_dict(net)) == set(names + ["stat"])
    outer = torch.nn.Sequential(net)  # inside a torch model
    assert set(outer.state_dict()) == {"0." + name for name in names + ["stat"]}


def test_training_matches_the_same_model_in_torch():
    torch.manual_seed(1)
    net = Net()
    ref = TorchNet(net)
    x = torch.randn(5, 2)
    opts = [torch.optim.Adam(m.parameters(), lr=0.1) for m in (net, ref)]
    for _ in range(3):
        for model, opt in zip((net, ref), opts):
            opt.zero_grad()
            model(x).square().sum().backward()
            opt.step()
    torch.testing.assert_close(net.w, ref.w)
    torch.testing.assert_close(net.fc.weight, ref.fc.weight)
    torch.testing.assert_close(net.inner.scale, ref.scale)


def test_state_dict_round_trip(tmp_path):
    torch.manual_seed(1)
    src, dst = Net(), Net()
    src.register_buffer("stat", torch.arange(2.0))
    with torch.no_grad():
        src.w.mul_(-2.0)
    held = dict(dst.state_dict(keep_vars=True))
    torch.save(src.state_dict(), tmp_path / "net.pt")
    missing, unexpected = dst.load_state_dict(torch.load(tmp_path / "net.pt"))
    assert missing == [] and unexpected == []
    for name, value in src.state_dict().items():
        torch.testing.assert_close(dst.state_dict()[name], value)
    # copied in place: the registries keep their tensors, trainable as before
    assert all(dst.state_dict(keep_vars=True)[n] is t for n, t in held.items())
    assert dst.w.requires_grad and dst.fc.weight.requires_grad
    # torch's own loader on the same module, and a strict mismatch
    torch.nn.Module.load_state_dict(dst, torch.nn.Module.state_dict(Net()))
    with pytest.raises(RuntimeError, match="missing keys"):
        dst.load_state_dict({"w": src.w})


def test_parameter_assignment_moves_the_name_into_the_parameters():
    net = Net()
    net.plain = 1
    net.plain = Parameter(shape=(2,))
    net.stat = Parameter(shape=(2,))
    net.inner = Parameter(shape=(2,))
    assert list(net._parameters) == ["w", "plain", "stat", "inner"]
    assert "plain" not in net.__dict__ and not net._buffers and list(net._modules) == ["fc"]
    net.w = None
    assert net._parameters["w"] is None
    with pytest.raises(TypeError, match=r"cannot assign parameter 'w' \(nn.parameter.Parameter or None expected\)"):
        net.w = torch.zeros(2)


def test_ordered_mapping_registers_its_gradient_requiring_parameters():
    net = Leaf()
    frozen = QTensor(np.ones(2, dtype=np.float32), requires_grad=False)
    net.layers = OrderedDict(a=Parameter(shape=(2,)), b=3, c=frozen)
    assert list(net._parameters) == ["scale", "layers_var@quantum_a"]
    assert isinstance(net.__dict__["layers"], OrderedDict)


def test_child_and_buffer_routing():
    net = Net()
    net.stat = Leaf()
    assert "stat" in net._modules and not net._buffers
    with pytest.raises(TypeError, match="cannot assign parameter 'w'"):
        net.w = Leaf()
    net.register_buffer("stat2", torch.zeros(2))
    with pytest.raises(TypeError, match=r"cannot assign as child module 'inner' \(Module or None expected\)"):
        net.inner = 3
    net.inner = None
    assert net._modules["inner"] is None
    with pytest.raises(TypeError) as err:
        net.stat2 = [1.0]
    assert str(err.value) == "cannot assign <class 'list'> as buffer 'stat2' (QTensor,torch.Tensor or None expected)"
    held = torch.ones(2)
    net.stat2 = QTensor(held)
    assert net._buffers["stat2"] is held
    net.stat2 = None
    assert net._buffers["stat2"] is None


def _torch_writes_the_registry(net):
    net._modules["inner"] = replacement = Leaf()
    net.register_module("extra", extra := Leaf())
    return {"inner": replacement, "extra": extra, "fc": net._modules["fc"], "stat": net._buffers["stat"]}


def _property_missing_falls_back(net):
    type(net).gone = property(lambda self: self.nowhere)
    net._modules["gone"] = child = Leaf()
    return {"gone": child}


def _getattr_given_to_a_base_later(net):
    # Python's lookup is back: the given __getattr__ answers for every name the instance and class lack.
    type(net).__bases__[0].__getattr__ = lambda self, name: f"base {name}"
    return {"inner": "base inner", "missing": "base missing", "fc": "base fc"}


def _getattr_given_to_the_class_later(net):
    type(net).__getattr__ = lambda self, name: f"own {name}"
    return {"missing": "own missing", "stat": "own stat", "forward": type(net).forward.__get__(net)}


@pytest.mark.parametrize("change", [_torch_writes_the_registry, _property_missing_falls_back,
                                    _getattr_given_to_a_base_later, _getattr_given_to_the_class_later])
def test_attribute_reads_follow_torchs_registries_and_the_class(change):
    class Base(Net):  # fresh classes: the changes are made on them
        pass

    class Model(Base):
        pass

    net = Model()
    for name, expected in change(net).items():
        assert getattr(net, name) is expected or getattr(net, name) == expected, name


def test_a_missing_attribute_of_a_torch_module_names_itself_and_the_name():
    net = Net()
    assert getattr(net, "nothing", "default") == "default" and not hasattr(net, "nothing")
    with pytest.raises(AttributeError, match="^'Net' object has no attribute 'nothing'$") as err:
        net.nothing
    assert err.value.name == "nothing" and err.value.obj is net


@pytest.mark.parametrize("name, value, error, message", [
    ("a.b", None, KeyError, 'parameter name can\'t contain "."'),
    ("", None, KeyError, 'parameter name can\'t be empty string ""'),
    ("train", None, KeyError, "attribute 'train' already exists"),
    ("t", torch.zeros(2), TypeError, "cannot assign object to parameter 't' (Parameter or None required)"),
])
def test_register_parameter_refusals(name, value, error, message):
    net = Leaf()
    with pytest.raises(error) as err:
        net.register_parameter(name, value)
    assert err.value.args == (message,)
    assert list(net._parameters) == ["scale"]


def test_register_parameter_before_init():
    bare = TorchModule.__new__(TorchModule)
    with pytest.raises(AttributeError, match="cannot assign parameter before TorchModule.__init__"):
        bare.register_parameter("w", None)
    with pytest.raises(AttributeError, match="cannot assign parameters before Module.__init__"):
        bare.w = Parameter(shape=(2,))
    with pytest.raises(AttributeError, match="cannot assign module before Module.__init__"):
        bare.child = Leaf()


def test_train_and_eval_switch_every_descendant_and_chain():
    net = Net()
    every = [net, net.fc, net.inner]
    assert net.eval() is net
    assert all(not m.training for m in every) and not net.train_mode and not net.inner.train_mode
    assert net.train() is net
    assert all(m.training for m in every) and net.inner.train_mode
    torch.testing.assert_close(net.eval()(torch.ones(1, 2)), net(torch.ones(1, 2)))
    for mode in (1, None):
        with pytest.raises(ValueError, match="training mode is expected to be boolean"):
            net.train(mode)


# ---- device moves ----------------------------------------------------------------------------


@pytest.fixture
def hooked(monkeypatch):
    """The device codes handed to the layer base's device hook."""
    codes = []
    original = Module._apply_backend

    def spy(self, code):
        codes.append(code)
        original(self, code)

    monkeypatch.setattr(Module, "_apply_backend", spy)
    return codes


@pytest.mark.parametrize("call, code", [
    (lambda m: m.to_cpu(), DEV_CPU),
    (lambda m: m.toCPU(), DEV_CPU),
    (lambda m: m.to(DEV_CPU), DEV_CPU),
    (lambda m: m.to(torch.device("cpu")), DEV_CPU),
])
def test_cpu_moves_tell_the_hook_and_keep_tensor_identity(hooked, call, code):
    net = Net()
    net(torch.ones(1, 2)).sum().backward()
    before = [p for p in net._parameters.values()] + [net.fc.weight]
    assert call(net) is net
    assert hooked[0] == code and net.backend == DEV_CPU
    assert [p for p in net._parameters.values()] + [net.fc.weight] == before
    assert all(p.device.type == "cpu" and p.grad is not None for p in net.parameters())


def test_conversion_walk_converts_children_gradients_buffers_and_skips_none():
    net = Net()
    net(torch.ones(1, 2)).sum().backward()
    net.register_parameter("missing", None)
    net.register_buffer("empty", None)
    w = net.w
    stat = net.stat
    assert net.double() is net  # torch's conversion reaches the walk
    assert net.w is w and w.dtype == torch.float64 and w.grad.dtype == torch.float64
    assert net.inner.scale.dtype == torch.float64 and net.fc.weight.dtype == torch.float64
    assert net.stat is not stat and net.stat.dtype == torch.float64
    assert net._parameters["missing"] is None and net._buffers["empty"] is None


class Plain(Module):
    """A package layer that is no torch module (as a measurement is), holding one of ours."""

    def __init__(self):
        super().__init__()
        self.inner = Leaf()


@pytest.mark.parametrize("call", [lambda m: m.to_cpu(), lambda m: m.to(torch.device("cpu")),
                                  lambda m: m.double(), lambda m: torch.nn.Sequential(m).double()])
def test_moves_and_conversions_reach_through_package_layers(call):
    net = Leaf()
    net.plain = Plain()
    call(net)
    assert net.plain.inner.scale.device.type == "cpu"
    net.plain.inner._apply(lambda t: t.double())
    net._apply(lambda t: t * 2)
    torch.testing.assert_close(net.plain.inner.scale.detach(), torch.full((2,), 6.0, dtype=torch.float64))


def test_conversion_walk_with_overwrite_switch_makes_new_parameters():
    leaf = Leaf()
    old = leaf.scale
    torch.__future__.set_overwrite_module_params_on_conversion(True)
    try:
        leaf._apply(lambda t: t * 2)
    finally:
        torch.__future__.set_overwrite_module_params_on_conversion(False)
    assert leaf.scale is not old and isinstance(leaf.scale, torch.nn.Parameter)
    torch.testing.assert_close(leaf.scale.detach(), torch.full((2,), 6.0))


@pytest.mark.parametrize("call, code", [
    (lambda m: m.to_gpu(), DEV_GPU_0),
    (lambda m: m.toGPU(DEV_GPU_0 + 1), DEV_GPU_0 + 1),
    (lambda m: m.to(torch.device("cuda", 1)), DEV_GPU_0 + 1),
    (lambda m: m.to(DEV_GPU_0), DEV_GPU_0),
])
def test_cuda_moves_refuse_without_a_device_and_change_nothing(hooked, call, code):
    if torch.cuda.is_available():
        pytest.skip("CUDA devices present")
    net = Net()
    with pytest.raises(RuntimeError, match="CUDA device"):
        call(net)
    assert hooked == [] and net.backend == DEV_CPU and net.w.device.type == "cpu"


@pytest.mark.parametrize("device, error, message", [
    (torch.device("meta"), ValueError, "meta is not valid for TorchModule"),
    ("mps", ValueError, "mps is not valid for TorchModule"),
    (7, ValueError, "unsupported device code"),
])
def test_to_refuses_other_devices_before_anything_moves(hooked, device, error, message):
    net = Net()
    with pytest.raises(error, match=message):
        net.to(device)
    assert hooked == [] and net.w.device.type == "cpu"


def test_move_methods_are_shared_and_state_dict_copy_goes_to_the_backend(monkeypatch):
    assert TorchModule.toGPU is TorchModule.to_gpu and TorchModule.toCPU is TorchModule.to_cpu
    calls = []

    class Recorder:
        @staticmethod
        def _state_dict_copy_helper(param, value):
            calls.append((param, value))
            return "copied"

    import pytorvane.nn.torch.module as module

    monkeypatch.setattr(module, "global_backend", Recorder)
    assert Leaf()._state_dict_copy_helper(1, 2) == "copied" and calls == [(1, 2)]


def test_without_torch_the_layers_do_not_load():
    import subprocess
    import sys

    code = """
import sys
sys.modules['torch'] = None
import pytorvane
for name in ("pytorvane.nn.torch", "pytorvane.nn.torch.activation"):
    try:
        __import__(name)
    except ModuleNotFoundError as err:
        assert "torch.nn" in str(err), err
    else:
        raise AssertionError(name + " loaded")
"""
    subprocess.run([sys.executable, "-c", code], check=True)
