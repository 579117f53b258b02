"""Containers of the torch-backend modules."""

from collections import OrderedDict

import pytest

torch = pytest.importorskip("torch")

from pytorvane import backends  # noqa: E402
from pytorvane.nn.parameter import Parameter  # noqa: E402
from pytorvane.nn.torch import (TorchModuleDict, TorchModuleList, TorchParameterDict,  # noqa: E402
                                TorchParameterList, TorchSequential)
from pytorvane.nn.torch.activation import ReLu, Sigmoid, Tanh  # noqa: E402
from pytorvane.utils.initializer import ones  # noqa: E402

pytestmark = pytest.mark.usefixtures("torch_backend")


@pytest.mark.parametrize("make, name", [
    (lambda: TorchModuleList([torch.nn.Linear(1, 1)]), "TorchModuleList"),
    (lambda: TorchModuleDict(), "TorchModule"),
    (lambda: TorchParameterDict(), "TorchModule"),
    (lambda: TorchParameterList(), "TorchModule"),
    (lambda: TorchSequential(), "TorchModule"),
])
def test_containers_need_a_torch_backend(make, name):
    backends.set_backend("pytorvane")
    with pytest.raises(AssertionError) as err:
        make()
    assert str(err.value) == ("backend_name is '" + backends.get_backend_name() + "' , `" + name
                              + "` need backend of `torch`, use pytorvane.backends.set_backend(\"torch\")")
    backends.set_backend("torch-native")
    make()


def test_module_list_indexing_append_iteration_and_torch_registries():
    layers = TorchModuleList([ReLu(), Tanh()])
    assert isinstance(layers, torch.nn.ModuleList)
    assert len(layers) == 2 and isinstance(layers[1], Tanh) and layers[-1] is layers[1]
    layers.append(torch.nn.Linear(2, 2))
    assert [type(m) for m in layers] == [ReLu, Tanh, torch.nn.Linear]
    assert list(layers._modules) == ["0", "1", "2"]
    assert [n for n, _ in torch.nn.Module.named_parameters(layers)] == ["2.weight", "2.bias"]
    with pytest.raises(IndexError):
        layers[3]
    first = Sigmoid()
    layers.insert(0, first)
    assert getattr(layers, "0") is first and getattr(layers, "3") is layers[3]
    nested = TorchModuleList([TorchModuleList([ReLu()]), TorchModuleList([Sigmoid()])])
    assert isinstance(nested[1][0], Sigmoid)


@pytest.mark.parametrize("kind", [list, tuple, iter, lambda ms: (m for m in ms)], ids=["list", "tuple", "iterator", "generator"])
def test_module_list_holds_every_module_whatever_iterable_gave_them(kind):
    modules = [ReLu(), Tanh(), torch.nn.Linear(2, 2)]
    layers = TorchModuleList(kind(modules))
    assert list(layers) == modules and list(layers._modules) == ["0", "1", "2"]
    assert list(layers[1:]) == modules[1:] and list(layers[1:]._modules) == ["0", "1"]


@pytest.mark.parametrize("part", [slice(1, None), slice(None, None, -2), slice(3, 1), slice(-2, None)],
                         ids=["tail", "reversed-step", "empty", "negative-start"])
def test_a_module_list_slice_is_the_list_of_those_modules(part):
    modules = [torch.nn.Linear(2, 2), ReLu(), torch.nn.Linear(2, 1), Tanh()]
    got, want = TorchModuleList(modules)[part], TorchModuleList(modules[part])
    assert type(got) is TorchModuleList and list(got) == modules[part]
    assert list(got._modules.items()) == list(want._modules.items())
    assert sorted(got.__dict__) == sorted(want.__dict__)
    assert list(got.state_dict()) == list(want.state_dict())
    assert all(a is b for a, b in zip(got.parameters(), want.parameters()))
    assert repr(got) == repr(want)


def test_module_dict_access_and_views():
    relu, tanh = ReLu(), Tanh()
    d = TorchModuleDict({"a": relu})
    keys = d.keys()
    d["b"] = tanh
    assert list(keys) == ["a", "b"] and list(d) == ["a", "b"] and len(d) == 2
    assert d["a"] is relu and "b" in d and "c" not in d
    assert list(d.values()) == [relu, tanh] and list(d.items()) == [("a", relu), ("b", tanh)]
    d["a"] = tanh
    assert d["a"] is tanh and list(d) == ["a", "b"]
    assert d.pop("a") is tanh and list(d) == ["b"]
    del d["b"]
    assert len(d) == 0
    d.update(OrderedDict([("y", relu), ("x", tanh)]))
    assert list(TorchModuleDict(d)) == ["y", "x"]
    d.clear()
    assert len(d) == 0
    # torch's own methods write the registry directly: no attribute outlives an entry.
    assert not hasattr(d, "x") and not hasattr(d, "y")


@pytest.mark.parametrize("operation", [
    lambda d: d[1], lambda d: d.__setitem__(1, ReLu()), lambda d: d.__delitem__(1), lambda d: 1 in d,
    lambda d: d.pop(1), lambda d: d[type("S", (str,), {})("a")],
])
def test_module_dict_keys_must_be_strings(operation):
    d = TorchModuleDict({"a": ReLu()})
    with pytest.raises(TypeError, match="Argument 'key' has incorrect type"):
        operation(d)
    assert list(d) == ["a"]


@pytest.mark.parametrize("operation", [lambda d: d["x"], lambda d: d.__delitem__("x"), lambda d: d.pop("x")])
def test_module_dict_missing_keys(operation):
    d = TorchModuleDict({"a": ReLu()})
    with pytest.raises(KeyError):
        operation(d)
    assert list(d) == ["a"]


@pytest.mark.parametrize("modules", [None, {}, []])
def test_module_dict_empty_constructions(modules):
    assert len(TorchModuleDict(modules)) == 0


@pytest.mark.parametrize("modules, error, message, kept", [
    (lambda: None, TypeError, "ModuleDict.update should be called with an iterable of key/value pairs, but got NoneType",
     []),
    (lambda: "ab", ValueError, "ModuleDict update sequence element #0 has length 1; 2 is required", []),
    (lambda: [("a", ReLu()), 5], TypeError, "ModuleDict update sequence element #1 should be Iterable; isint", ["a"]),
])
def test_module_dict_update_refusals_keep_earlier_entries(modules, error, message, kept):
    d = TorchModuleDict()
    with pytest.raises(error) as err:
        d.update(modules())
    assert err.value.args == (message,) and list(d) == kept


def test_module_dict_update_takes_any_pairs_in_order():
    d = TorchModuleDict()
    d.update([["a", ReLu()], ("b", Tanh())])
    assert list(d) == ["a", "b"]


def test_parameter_containers_hold_raw_torch_tensors():
    params = [Parameter(shape=(2,), initializer=ones), Parameter(shape=(3,), initializer=ones)]
    plist = TorchParameterList(params)
    assert len(plist) == 2 and plist[1] is params[1].data and type(plist[0]) is torch.Tensor
    plist.append(Parameter(shape=(1,)))
    assert [p.shape[0] for p in plist.parameters()] == [2, 3, 1]
    pdict = TorchParameterDict({"w": params[0]})
    pdict["b"] = torch.nn.Parameter(torch.zeros(2))
    assert pdict["w"] is params[0].data and list(pdict) == ["w", "b"]
    assert list(pdict.state_dict()) == ["w", "b"]


def test_sequential_chains_layers_and_trains_with_torch():
    seq = TorchSequential(torch.nn.Linear(2, 3), Sigmoid(), torch.nn.Linear(3, 1))
    named = TorchSequential(OrderedDict([("first", ReLu()), ("second", Tanh())]))
    assert list(named._modules) == ["first", "second"]
    x = torch.randn(4, 2)
    torch.testing.assert_close(seq(x), seq[2](torch.sigmoid(seq[0](x))))
    opt = torch.optim.SGD(seq.parameters(), lr=0.5)
    before = seq[0].weight.detach().clone()
    seq(x).sum().backward()
    opt.step()
    assert not torch.equal(before, seq[0].weight)
