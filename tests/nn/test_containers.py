"""Layer containers: module lists and dictionaries, parameter lists and
dictionaries, sequential chains."""

from collections import OrderedDict

import numpy as np
import pytest

from pytorvane.device import DEV_CPU
from pytorvane.nn import Module, ModuleDict, ModuleList, Parameter, ParameterDict, ParameterList, Sequential
from pytorvane.utils.initializer import ones


class AddConst(Module):
    def __init__(self, c):
        super().__init__()
        self.c = c
        self.p = Parameter((1,), initializer=ones)

    def forward(self, x):
        return x + self.c


def test_module_list_behaves_like_a_list_and_registers_items():
    items = [AddConst(i) for i in range(3)]
    ml = ModuleList(items)
    assert len(ml) == 3 and list(ml) == items
    assert ml[0] is items[0] and ml[-1] is items[2]
    assert list(ml._modules) == ["0", "1", "2"]
    assert ml.parameters() == [m.p for m in items]
    tail = ml[1:]
    assert isinstance(tail, ModuleList) and list(tail) == items[1:]
    extra = AddConst(9)
    assert ml.append(extra) is ml and ml[3] is extra
    ml += [AddConst(10)]
    assert len(ml) == 5
    ml[0] = extra
    assert ml[0] is extra and len(ml) == 5


@pytest.mark.parametrize("part", [slice(1, None), slice(None, None, -2), slice(3, 1), slice(-2, None)],
                         ids=["tail", "reversed-step", "empty", "negative-start"])
def test_a_module_list_slice_is_the_list_of_those_layers(part):
    items = [AddConst(i) for i in range(4)]
    got, want = ModuleList(items)[part], ModuleList(items[part])
    assert type(got) is ModuleList and list(got) == items[part]
    assert list(got._modules.items()) == list(want._modules.items())
    assert sorted(got.__dict__) == sorted(want.__dict__)
    assert all(getattr(got, str(i)) is m for i, m in enumerate(items[part]))
    assert list(got.state_dict().items()) == list(want.state_dict().items())


@pytest.mark.parametrize("index,error", [(5, IndexError), (-6, IndexError), ("0", TypeError)])
def test_module_list_bad_index(index, error):
    ml = ModuleList([AddConst(i) for i in range(5)])
    with pytest.raises(error):
        ml[index]


def test_module_list_refuses_what_is_no_layer():
    ml = ModuleList()
    with pytest.raises(TypeError):
        ml.append(3)
    with pytest.raises(TypeError, match="iterable"):
        ml.extend(5)
    assert len(ml) == 0


def test_module_dict():
    a, b = AddConst(1), AddConst(2)
    md = ModuleDict({"a": a})
    md.update([("b", b)])
    md["c"] = AddConst(3)
    assert list(md) == ["a", "b", "c"] and md["b"] is b and "a" in md and len(md) == 3
    assert list(md.values())[:2] == [a, b] and list(md.keys()) == ["a", "b", "c"]
    del md["c"]
    assert list(md.items()) == [("a", a), ("b", b)]
    with pytest.raises(KeyError):
        md["zz"]
    with pytest.raises(TypeError, match="Argument 'key'"):
        md[1]


def test_parameter_list_and_dict():
    params = [Parameter((2,)) for _ in range(3)]
    pl = ParameterList(params[:2])
    pl.append(params[2])
    assert len(pl) == 3 and list(pl) == params and pl[-1] is params[2] and pl[0:2] == params[:2]
    assert pl.parameters() == params
    with pytest.raises(TypeError, match="cannot assign object to parameter"):
        pl.append(np.zeros(2))

    pd = ParameterDict({"x": params[0]})
    pd["y"] = params[1]
    pd.update([("z", params[2])])
    assert list(pd) == ["x", "y", "z"] and pd["y"] is params[1] and "z" in pd
    assert [n for n, _ in pd.named_parameters()] == ["x", "y", "z"]
    del pd["x"]
    assert list(pd.keys()) == ["y", "z"] and len(pd) == 2


def test_parameter_list_inside_a_layer():
    class Holder(Module):
        def __init__(self):
            super().__init__()
            self.weights = ParameterList([Parameter((1,)), Parameter((2,))])

    h = Holder()
    assert [n for n, _ in h.named_parameters()] == ["weights.0", "weights.1"]


@pytest.mark.parametrize("make", [
    lambda layers: Sequential(*layers),
    lambda layers: Sequential(OrderedDict((f"l{i}", m) for i, m in enumerate(layers))),
])
def test_sequential_chains_layers_in_order(make):
    layers = [AddConst(1.0), AddConst(10.0), AddConst(100.0)]
    seq = make(layers)
    assert seq(0.5) == 111.5
    assert list(seq) == layers and seq[1] is layers[1] and seq[-1] is layers[2] and len(seq) == 3
    assert seq.parameters() == [m.p for m in layers]
    part = seq[:2]
    assert isinstance(part, Sequential) and part(0.0) == 11.0
    kept = seq.parameters()
    assert seq.to(DEV_CPU) is seq and seq.parameters() == kept


def test_sequential_names_from_an_ordered_dict():
    seq = Sequential(OrderedDict(a=AddConst(1), b=AddConst(2)))
    assert [n for n, _ in seq.named_parameters()] == ["a.p", "b.p"]
    assert seq.append(AddConst(3)) is seq and list(seq._modules) == ["a", "b", "2"]
