"""The layer base combined with torch's module by multiple inheritance, the
layer base first, as the torch-flavour layers combine them."""

import pytest

torch = pytest.importorskip("torch")

from pytorvane.nn import Module, ModuleList, Parameter  # noqa: E402
from pytorvane.utils.initializer import ones  # noqa: E402


class TorchLayer(Module, torch.nn.Module):
    """Constructed the way the torch-flavour base does it: the layer base's
    initialiser, then torch's."""

    def __init__(self, name=""):
        Module.__init__(self, name)
        torch.nn.Module.__init__(self)


class Net(TorchLayer):
    def __init__(self):
        super().__init__("net")
        self.lin = torch.nn.Linear(2, 3)
        self.scale = torch.nn.Parameter(torch.full((3,), 2.0))
        self.inner = Module()
        self.register_buffer("stat", torch.zeros(3))
        self.count = 1

    def forward(self, x):
        return self.lin(x) * self.scale


def test_both_bases_share_one_set_of_registries():
    net = Net()
    assert list(net._parameters) == ["scale"]
    assert list(net._modules) == ["lin", "inner"]
    assert list(net._buffers) == ["stat"]
    assert [n for n, _ in net.named_parameters()] == ["scale", "lin.weight", "lin.bias"]
    # torch's own walk sees the same parameters
    assert [n for n, _ in torch.nn.Module.named_parameters(net)] == ["scale", "lin.weight", "lin.bias"]
    state = net.state_dict()
    assert list(state) == ["scale", "lin.weight", "lin.bias", "stat"]
    assert not state["scale"].requires_grad and state["scale"].data_ptr() == net.scale.data_ptr()
    assert net.state_dict(keep_vars=True)["scale"] is net.scale
    assert net.count == 1 and net.name == "net"


def test_call_and_a_torch_training_step():
    net = Net()
    x = torch.ones(4, 2)
    out = net(x)
    torch.testing.assert_close(out, torch.nn.Module.__call__(net, x))
    before = net.lin.weight.detach().clone()
    opt = torch.optim.SGD(net.parameters(), lr=0.1)
    net(x).sum().backward()
    opt.step()
    assert not torch.equal(before, net.lin.weight)


def test_train_and_eval_switch_both_flags_and_torch_children():
    net = Net()
    net.eval()
    assert (net.training, net.train_mode, net.lin.training, net.inner.train_mode) == (False,) * 4
    net.train()
    assert (net.training, net.train_mode, net.lin.training, net.inner.train_mode) == (True,) * 4


def test_a_package_parameter_registers_on_the_shared_registry():
    net = Net()
    net.q = Parameter((2,), initializer=ones)
    assert net._parameters["q"] is net.q
    assert [n for n, _ in net.named_parameters()] == ["scale", "q", "lin.weight", "lin.bias"]


class NativeBase(Module):
    """A native layer whose initialiser runs the layer base's again, as the
    native machine does after the torch-flavour base in a diamond."""

    def __init__(self):
        super().__init__()
        self.wires = 2


class Diamond(TorchLayer, NativeBase):
    def __init__(self):
        TorchLayer.__init__(self, "diamond")
        self.lin = torch.nn.Linear(1, 1)
        self.w = torch.nn.Parameter(torch.ones(1))
        NativeBase.__init__(self)


def test_a_second_base_initialiser_keeps_the_registries():
    d = Diamond()
    assert list(d._modules) == ["lin"] and list(d._parameters) == ["w"]
    assert d.name == "diamond" and d.wires == 2 and d.training


class TorchList(ModuleList, torch.nn.ModuleList):
    def __init__(self, modules=None):
        ModuleList.__init__(self, modules)
        torch.nn.ModuleList.__init__(self, modules)


def test_module_list_combined_with_torch_module_list():
    items = [torch.nn.Linear(1, 1), Module(), torch.nn.Linear(1, 2)]
    tl = TorchList(items)
    assert list(tl) == items and len(tl) == 3 and tl[-1] is items[2]
    assert [n for n, _ in tl.named_parameters()] == ["0.weight", "0.bias", "2.weight", "2.bias"]
    tl.append(torch.nn.ReLU())
    assert len(tl) == 4 and list(tl._modules) == ["0", "1", "2", "3"]


def test_the_layer_test_tells_package_layers_from_torch_modules():
    assert isinstance(Net(), Module)
    assert not isinstance(torch.nn.Linear(1, 1), Module)
    holder = Module()
    holder.t = torch.nn.Linear(1, 1)  # a plain torch module is no child of a pure package layer
    assert "t" in holder.__dict__ and holder.parameters() == []
    assert len(list(Net().modules())) == 3  # the net, its torch child and its package child
