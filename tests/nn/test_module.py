"""The layer base class: registration, traversal order, state dictionaries,
training mode, calling, device moves."""


import numpy as np
import pytest

from pytorvane.device import DEV_CPU, DEV_GPU_0
from pytorvane.nn import Module, ModuleList
from pytorvane.nn import Parameter as NnParameter
from pytorvane.nn.module import Parameter
from pytorvane.nn.parameter import Parameter as TheParameter
from pytorvane.tensor import QTensor
from pytorvane.utils.initializer import ones, zeros
from tests.helpers import entered_frames


class Leaf(Module):
    def __init__(self, size=2, name=""):
        super().__init__(name)
        self.w = Parameter((size,), initializer=ones)
        self.register_buffer("stat", QTensor(np.zeros(size, np.float32)))

    def forward(self, x, scale=1.0):
        return x * scale


class Tree(Module):
    def __init__(self):
        super().__init__("tree")
        self.first = Leaf(2)
        self.own = Parameter((3,), initializer=zeros)
        self.second = Leaf(4)


def values(t):
    return np.array(t.to_numpy())


def test_parameter_is_reexported_unchanged():
    assert Parameter is TheParameter is NnParameter
    assert str(Parameter) == "<class 'pytorvane.nn.parameter.Parameter'>"


# ---- registration ---------------------------------------------------------------------------


def test_assignment_files_parameters_children_and_plain_values():
    tree = Tree()
    tree.count = 3
    assert list(tree._parameters) == ["own"]
    assert list(tree._modules) == ["first", "second"]
    assert "count" in tree.__dict__ and "own" not in tree.__dict__
    assert tree.own is tree._parameters["own"] and tree.first is tree._modules["first"]
    assert tree.first.stat is tree.first._buffers["stat"]
    assert (tree.name, tree.train_mode, tree.backend) == ("tree", True, DEV_CPU)


def test_a_name_lives_in_one_place_only():
    m = Module()
    m.x = 1
    m.x = Parameter((1,))
    assert "x" not in m.__dict__ and "x" in m._parameters
    m.x = None  # a parameter name keeps its place with the value None
    assert m._parameters["x"] is None and m.x is None
    del m.x
    m.x = Leaf()
    assert "x" in m._modules and "x" not in m._parameters
    m.x = Parameter((1,))
    assert "x" in m._parameters and "x" not in m._modules


@pytest.mark.parametrize("existing,value,error", [
    ("p", 3.0, "cannot assign parameter 'p'"),
    ("p", "tensor", "cannot assign parameter 'p'"),
    ("child", [1], "cannot assign as child module 'child'"),
    ("buf", [1, 2], "cannot assign <class 'list'> as buffer 'buf'"),
])
def test_wrong_values_for_registered_names_are_refused(existing, value, error):
    m = Module()
    m.p = Parameter((1,))
    m.child = Module()
    m.register_buffer("buf", QTensor([0.0]))
    value = QTensor([1.0]) if value == "tensor" else value
    before = (dict(m._parameters), dict(m._modules), dict(m._buffers))
    with pytest.raises(TypeError, match=error.replace("(", r"\(")):
        setattr(m, existing, value)
    assert (dict(m._parameters), dict(m._modules), dict(m._buffers)) == before


def test_buffer_assignment_replaces_the_tensor():
    m = Leaf()
    new = QTensor(np.ones(2, np.float32))
    m.stat = new
    assert m._buffers["stat"] is new
    m.stat = None
    assert m._buffers["stat"] is None


class EarlyAssignment(Module):
    def __init__(self, value):
        self.x = value  # before the base initialiser
        super().__init__()


@pytest.mark.parametrize("value,message", [
    (lambda: Parameter((1,)), "cannot assign parameters before Module.__init__() call"),
    (lambda: Module(), "cannot assign module before Module.__init__() call"),
])
def test_assigning_before_the_initialiser(value, message):
    with pytest.raises(AttributeError, match=message.replace("(", r"\(").replace(")", r"\)")):
        EarlyAssignment(value())


def test_plain_values_may_be_assigned_before_the_initialiser():
    assert EarlyAssignment(5).x == 5


@pytest.mark.parametrize("name,param,error,message", [
    ("a.b", None, KeyError, 'parameter name can\'t contain "."'),
    ("", None, KeyError, 'parameter name can\'t be empty string ""'),
    ("train", None, KeyError, "attribute 'train' already exists"),
    ("plain", None, KeyError, "attribute 'plain' already exists"),
    (3, None, TypeError, "Argument 'name' has incorrect type"),
    ("t", "tensor", TypeError, "cannot assign object to parameter 't'"),
])
def test_register_parameter_errors(name, param, error, message):
    m = Module()
    m.plain = 1
    param = QTensor([1.0]) if param == "tensor" else param
    with pytest.raises(error) as info:
        m.register_parameter(name, param)
    assert message in info.value.args[0]
    assert len(m._parameters) == 0


def test_register_parameter_none_declares_an_absent_parameter():
    m = Module()
    m.register_parameter("gamma", None)
    assert m.gamma is None and list(m._parameters) == ["gamma"]
    assert m.parameters() == []
    m.gamma = Parameter((2,))
    assert m.parameters() == [m.gamma]


@pytest.mark.parametrize("name,tensor,error", [
    ("a.b", "tensor", KeyError),
    ("", "tensor", KeyError),
    ("forward", "tensor", KeyError),
    ("b", np.zeros(2), TypeError),
])
def test_register_buffer_errors(name, tensor, error):
    m = Module()
    tensor = QTensor([1.0]) if isinstance(tensor, str) else tensor
    with pytest.raises(error):
        m.register_buffer(name, tensor)
    assert len(m._buffers) == 0


def test_missing_attribute_message():
    with pytest.raises(AttributeError, match="'Leaf' object has no attribute 'nothing'"):
        Leaf().nothing


def test_deleting_registered_and_plain_attributes():
    m = Leaf()
    m.k = 1
    del m.w, m.stat, m.k
    assert not m._parameters and not m._buffers and "k" not in m.__dict__
    with pytest.raises(AttributeError):
        del m.k


def _reads_in_step(layer):
    """Every child reads by its attribute as the registry holds it; no child left behind is read."""
    for name, child in layer._modules.items():
        assert getattr(layer, name) is child, name
    for name, value in vars(layer).items():
        if isinstance(value, Module):
            assert layer._modules.get(name) is value, name


def _swap(m):
    m.first = Leaf(5)


def _to_none(m):
    m.first = None


def _to_parameter(m):
    m.first = Parameter((1,))


def _delete(m):
    del m.first


def _re_add(m):
    m.add_module("first", Leaf(6))


def _to_plain_after_delete(m):
    del m.first
    m.first = 3


@pytest.mark.parametrize("change", [_swap, _to_none, _to_parameter, _delete, _re_add, _to_plain_after_delete])
def test_child_attribute_reads_follow_the_registry(change):
    tree = Tree()
    change(tree)
    _reads_in_step(tree)
    assert [n for n, _ in tree.named_modules()] == ["", *[n for n, c in tree._modules.items() if c is not None]]
    if "first" not in tree._modules:
        assert tree.__dict__.get("first") in (None, 3)


def test_a_child_reads_without_a_python_call_and_copies_keep_it_so():
    import copy
    import pickle

    tree = Tree()
    for layer in (tree, copy.deepcopy(tree), pickle.loads(pickle.dumps(tree))):
        _reads_in_step(layer)
        assert entered_frames(lambda: (layer.first, layer.second))[1] == ["<lambda>"]
    # A layer pickled before children were kept beside the registry still reads them.
    old = Tree()
    for name in old._modules:
        del old.__dict__[name]
    revived = pickle.loads(pickle.dumps(old))
    assert revived.first is revived._modules["first"]
    revived.first = Leaf(3)
    _reads_in_step(revived)


def test_a_class_attribute_still_wins_over_a_child_of_its_name():
    class WithDefault(Module):
        first = "class value"

        def forward(self, x):
            return x

    m = WithDefault()
    m.first = Leaf()
    m.forward = Leaf()
    assert m.first == "class value" and m(7) == 7
    assert m._modules["first"] is not None and m._modules["forward"] is not None


def test_dict_container_deletion_drops_the_attribute():
    from pytorvane.nn import ModuleDict

    d = ModuleDict({"enc": Leaf(), "dec": Leaf()})
    del d["enc"]
    assert not hasattr(d, "enc") and list(d) == ["dec"]
    _reads_in_step(d)


# ---- traversal order ------------------------------------------------------------------------


def test_parameters_in_a_stable_tree_order():
    tree = Tree()
    named = list(tree.named_parameters())
    assert [n for n, _ in named] == ["own", "first.w", "second.w"]
    assert tree.parameters() == [p for _, p in named]
    assert [p.shape for p in tree.parameters()] == [[3], [2], [4]]
    assert tree.parameters(recurse=False) == [tree.own]
    assert [n for n, _ in tree.named_parameters(prefix="m")] == ["m.own", "m.first.w", "m.second.w"]


def test_shared_parameters_and_children_are_listed_once():
    tree = Tree()
    tree.again = tree.first  # one child under two names
    tree.alias = tree.own
    assert [n for n, _ in tree.named_parameters()] == ["own", "first.w", "second.w"]
    assert [n for n, _ in tree.named_parameters(remove_duplicate=False)] == [
        "own", "alias", "first.w", "second.w", "again.w"]
    assert [n for n, _ in tree.named_children()] == ["first", "second"]
    assert len(list(tree.modules())) == 3


def test_children_and_modules():
    tree = Tree()
    tree.nested = ModuleList([Leaf(1)])
    assert list(tree.children()) == [tree.first, tree.second, tree.nested]
    names = [n for n, _ in tree.named_modules()]
    assert names == ["", "first", "second", "nested", "nested.0"]
    assert list(tree.modules())[0] is tree
    assert [n for n, _ in tree.named_buffers()] == ["first.stat", "second.stat", "nested.0.stat"]


# ---- state dictionaries ------------------------------------------------------------------------


def test_state_dict_holds_the_tensors_themselves():
    tree = Tree()
    state = tree.state_dict()
    assert list(state) == ["own", "first.w", "second.w", "first.stat", "second.stat"]
    assert state["own"] is tree.own and state["first.stat"] is tree.first.stat


def test_load_state_dict_round_trip_copies_in_place():
    source, target = Tree(), Tree()
    for i, p in enumerate(source.parameters()):
        p.fill_(i + 2.0)
    source.second.stat.fill_(7.0)
    kept = target.parameters()
    assert target.load_state_dict(source.state_dict()) == ([], [])
    assert target.parameters() == kept  # same objects, new values
    for mine, theirs in zip(target.state_dict().values(), source.state_dict().values()):
        np.testing.assert_array_equal(values(mine), values(theirs))


def test_load_state_dict_accepts_numpy_values():
    leaf = Leaf(2)
    leaf.load_state_dict({"w": np.array([3.0, 4.0]), "stat": np.array([1.0, 2.0])})
    np.testing.assert_array_equal(values(leaf.w), [3.0, 4.0])
    assert leaf.w.dtype == Parameter((1,)).dtype


def test_load_state_dict_name_mismatch():
    leaf = Leaf(2)
    state = {"w": np.array([5.0, 5.0]), "extra": np.zeros(2)}
    with pytest.raises(RuntimeError, match=r"missing keys \['stat'\], unexpected keys \['extra'\]"):
        leaf.load_state_dict(state)
    np.testing.assert_array_equal(values(leaf.w), [1.0, 1.0])  # nothing copied
    result = leaf.load_state_dict(state, strict=False)
    assert result == (["stat"], ["extra"])  # a pair, with torch's field names
    assert (result.missing_keys, result.unexpected_keys) == (["stat"], ["extra"])
    np.testing.assert_array_equal(values(leaf.w), [5.0, 5.0])


def test_load_state_dict_shape_mismatch_is_an_error():
    with pytest.raises(RuntimeError):
        Leaf(2).load_state_dict({"w": np.zeros(3), "stat": np.zeros(2)})


# ---- training mode, calling -----------------------------------------------------------------------


def test_train_and_eval_reach_every_descendant():
    tree = Tree()
    tree.nested = ModuleList([Leaf()])
    assert tree.eval() is tree
    assert not any(m.train_mode for m in tree.modules())
    assert tree.train() is tree
    assert all(m.train_mode for m in tree.modules())


@pytest.mark.parametrize("mode", [1, None, "yes"])
def test_train_mode_must_be_a_bool(mode):
    tree = Tree()
    with pytest.raises(ValueError, match="training mode is expected to be boolean"):
        tree.train(mode)
    assert tree.train_mode is True


def test_call_runs_forward_with_all_arguments():
    assert Leaf()(3.0, scale=2.0) == 6.0
    with pytest.raises(NotImplementedError):
        Module()(1)


# ---- device moves ----------------------------------------------------------------------------------


class DeviceSpy(Module):
    def __init__(self):
        super().__init__()
        self.seen = []

    def _apply_backend(self, device):
        self.seen.append(device)
        super()._apply_backend(device)


def test_to_sets_backend_on_every_layer_and_keeps_tensors():
    tree = Tree()
    tree.spy = DeviceSpy()
    kept = tree.parameters() + tree.buffers()
    for move in (lambda m: m.to(DEV_CPU), lambda m: m.toCPU(), lambda m: m.to(np.int64(DEV_CPU))):
        assert move(tree) is tree
    assert tree.parameters() + tree.buffers() == kept
    assert all(t.device == DEV_CPU for t in kept)
    assert all(m.backend == DEV_CPU for m in tree.modules())
    assert tree.spy.seen == [DEV_CPU] * 3


@pytest.mark.parametrize("device,error", [(7, ValueError), (-1, ValueError), ("cpu", TypeError), (None, TypeError)])
def test_to_rejects_what_is_no_device_code(device, error):
    tree = Tree()
    tree.spy = DeviceSpy()
    with pytest.raises(error):
        tree.to(device)
    assert tree.spy.seen == [] and tree.backend == DEV_CPU


def test_to_gpu_needs_a_gpu_code():
    with pytest.raises(ValueError, match="should be DEV_GPU_0"):
        Tree().toGPU(DEV_CPU)
    assert DEV_GPU_0 == 1000


def test_a_misspelt_entry_gets_pythons_did_you_mean_hint():
    # dir() lists the parameters, buffers and children, where Python's hint looks for a close name; the
    # interpreter's own display of the uncaught error shows it on every supported Python.
    import subprocess
    import sys

    code = """
from pytorvane.nn import Linear, Module
from pytorvane.tensor import QTensor
import numpy as np

class Net(Module):
    def __init__(self):
        super().__init__()
        self.classifier = Linear(3, 2)
        self.register_buffer("running", QTensor(np.zeros(2, dtype=np.float32)))

net = Net()
assert {"classifier", "running", "forward"} <= set(dir(net)) and "weights" in dir(net.classifier)
for wrong in ("net.classifier.weight", "net.clasifier", "net.runing"):
    try:
        eval(wrong)
    except AttributeError as err:
        assert err.obj is eval(wrong.rsplit(".", 1)[0]) and err.name == wrong.rsplit(".", 1)[1]
eval(sys.argv[1])
"""
    for wrong, hint in [("net.classifier.weight", "weights"), ("net.clasifier", "classifier"),
                        ("net.runing", "running")]:
        done = subprocess.run([sys.executable, "-c", "import sys\n" + code, wrong], capture_output=True, text=True)
        assert done.returncode == 1 and done.stderr.rstrip().endswith(f"Did you mean: '{hint}'?"), done.stderr
