"""QTensor construction, identity, pickling, deep copy and the module set-up."""

import copy
import pickle
import sys
import time
import typing

import numpy as np
import pytest

import pytorvane.tensor.tensor as T
from pytorvane import _core
from pytorvane.device import DEV_CPU
from pytorvane.dtype import kbool, kcomplex64, kfloat32, kfloat64, kint64
from pytorvane.tensor import logical_xor
from pytorvane.tensor.tensor import QTensor


@pytest.mark.parametrize(
    "data, dtype, expected",
    [
        ([1.0, 2.0], None, kfloat32),  # Python floats take the default dtype
        (np.array([1.0, 2.0]), None, kfloat64),  # an array keeps its own dtype
        ([2, 3, 4, 5], None, kint64),
        ([1.0], kfloat64, kfloat64),
        ([True, False], None, kbool),
        ([1 + 2j, 3j], None, kcomplex64),
        (2.5, None, kfloat32),
    ],
)
def test_dtype_and_values_of_new_tensor(data, dtype, expected):
    t = QTensor(data, dtype=dtype)
    assert t.dtype == expected
    assert t.device == DEV_CPU
    assert t.shape == list(np.shape(data))
    np.testing.assert_array_equal(t.to_numpy(), np.asarray(data))


def test_fresh_tensor_fields():
    t = QTensor([2, 3, 4, 5])
    assert t.nodes == []
    assert t.name == ""
    assert t.get_output_idx() == 0
    assert t._grad_data is None and t._hook_function is None and t._post_accumulate_grad_hooks is None
    assert t.requires_grad is False
    assert isinstance(t.id, int)
    assert t.ndim == 1


def test_nodes_and_name_are_kept():
    passed_empty = []
    assert QTensor([1.0], nodes=passed_empty).nodes is not passed_empty
    node = QTensor.GraphNode(QTensor([1.0]), None, "n")
    given = [node]
    t = QTensor([1.0], nodes=given, name="w")
    assert t.nodes is given
    assert t.name == "w"


class _Str(str):
    pass


class _List(list):
    pass


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"nodes": (1,)}, "Argument 'nodes' has incorrect type (expected list, got tuple)"),
        ({"nodes": _List([1])}, "Argument 'nodes' has incorrect type (expected list, got _List)"),
        ({"name": None}, "Argument 'name' has incorrect type (expected str, got NoneType)"),
        ({"name": _Str("x")}, "Argument 'name' has incorrect type (expected str, got _Str)"),
    ],
)
def test_wrong_argument_types(kwargs, message):
    with pytest.raises(TypeError) as info:
        QTensor([1.0], **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize("flag, expected", [("yes", True), ([1], True), (0, False), ([], False), (None, False)])
def test_requires_grad_takes_truth_value(flag, expected):
    assert QTensor([1.0], requires_grad=flag).requires_grad is expected
    t = QTensor([1.0])
    t.requires_grad = flag
    assert t.requires_grad is expected


def test_requires_grad_of_raw_tensor_cannot_be_switched_off():
    raw = _core.Tensor(np.array([1.0, 2.0]), DEV_CPU, None)
    raw.requires_grad = True
    assert QTensor(raw, requires_grad=False).requires_grad is True


def test_output_idx_is_any_label():
    t = QTensor([1.0])
    t.set_output_idx("a")
    assert t.get_output_idx() == "a"


def test_hash_is_identity():
    a, b = QTensor([1.0, 2.0]), QTensor([1.0, 2.0])
    assert hash(a) == id(a)
    table = {a: 1, b: 2}
    assert table[a] == 1 and table[b] == 2


@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.int64, np.complex128, np.bool_])
def test_element_size(dtype):
    assert QTensor(np.zeros(3, dtype=dtype)).element_size() == np.dtype(dtype).itemsize


@pytest.mark.parametrize("requires_grad", [False, True])
def test_pickle_round_trip(requires_grad):
    t = QTensor(np.arange(6.0).reshape(2, 3), requires_grad=requires_grad, name="x")
    t.set_output_idx(3)
    state = t.__getstate__()
    assert list(state) == ["data", "dtype", "device", "requires_grad"]
    back = pickle.loads(pickle.dumps(t))
    assert type(back) is QTensor
    np.testing.assert_array_equal(back.to_numpy(), t.to_numpy())
    assert (back.dtype, back.device, back.shape, back.requires_grad) == (kfloat64, DEV_CPU, [2, 3], requires_grad)
    assert (back.name, back.get_output_idx(), back.nodes) == ("", 0, [])


def test_setstate_with_missing_key():
    with pytest.raises(KeyError):
        QTensor([1.0]).__setstate__({"data": QTensor([1.0]).data})


def test_deepcopy_is_differentiable_copy():
    t = QTensor([1.0, 2.0, 3.0], requires_grad=True)
    pair = copy.deepcopy([t, t])
    assert pair[0] is pair[1] and pair[0] is not t
    np.testing.assert_array_equal(pair[0].to_numpy(), t.to_numpy())
    pair[0].backward()
    np.testing.assert_array_equal(t.grad.to_numpy(), np.ones(3, dtype=np.float32))


def test_graph_node_fields():
    t = QTensor([1.0])

    def df(g):
        return g

    node = QTensor.GraphNode(t, df)
    assert (node.tensor, node.df, node.name, node.device) == (t, df, "", DEV_CPU)
    assert QTensor.GraphNode(tensor=t, df=df, name="k").name == "k"


def test_identity_clock():
    assert T.generate_unique_id is T.f
    before = time.perf_counter_ns() if sys.platform == "win32" else time.time_ns()
    assert T.generate_unique_id() >= before


def test_module_constants():
    assert len(T.integer_types) == 4 and T.integer_types[0] is int and T.integer_types[1] is int
    assert T.MIN_FLOAT == -T.MAX_FLOAT == -sys.float_info.max
    assert T.py_float is float and T.py_min is min
    assert T.CoreTensor is _core.Tensor and T._torvane is _core.torvane
    assert QTensor.__module__ == "pytorvane.tensor.tensor"
    assert QTensor.__qualname__ == "QTensor"
    assert QTensor.GraphNode.__qualname__ == "QTensor.GraphNode"


@pytest.mark.parametrize(
    "alias, target",
    [
        ("is_floating_point", "is_float"),
        ("is_sparse_csr", "is_csr"),
        ("gpu", "GPU"),
        ("to", "copy_to_device"),
        ("toCPU", "to_cpu"),
        ("init_from_tensor", "copy_value_from"),
        ("type", "astype"),
        ("mult", "mul"),
        ("mult_", "mul_"),
    ],
)
def test_class_aliases(alias, target):
    assert QTensor.__dict__[alias] is QTensor.__dict__[target]


@pytest.mark.parametrize(
    "alias, target",
    [
        ("div", "divide"),
        ("sum", "sums"),
        ("conjugate", "conj"),
        ("l2_norm", "frobenius_norm"),
        ("clamp", "clip"),
        ("pow", "power"),
        ("swapaxes", "swapaxis"),
        ("slice_in_dim", "narrow"),
        ("argtopK", "argtopk"),
        ("topK", "topk"),
    ],
)
def test_module_aliases(alias, target):
    assert getattr(T, alias) is getattr(T, target)


def test_read_only_properties_refuse_assignment():
    t = QTensor([1.0])
    for name in ("shape", "dtype", "device", "ndim", "is_bool", "size"):
        with pytest.raises(AttributeError):
            setattr(t, name, None)


def test_class_holds_no_static_methods_or_data():
    kinds = {type(v) for k, v in vars(QTensor).items() if not k.startswith("__") and k != "GraphNode"}
    # Methods are plain functions behind the API's binding wrapper.
    assert kinds <= {type(test_hash_is_identity), _core.ApiFunction, property, classmethod}
    assert "__itruediv__" not in vars(QTensor) and "__idiv__" in vars(QTensor)


def test_annotations_resolve_in_module_namespace():
    members = [v.fget if isinstance(v, property) else getattr(v, "__func__", v) for v in vars(QTensor).values()]
    hints = {f.__name__: typing.get_type_hints(f) for f in members if callable(f) and f.__annotations__}
    assert hints["clamp"]["min"] == typing.Optional[typing.Union[int, float]]
    assert hints["__init__"]["nodes"] is list and hints["dim"]["axis"] == typing.Optional[int]


def test_package_reexports():
    import pytorvane.tensor as package
    from pytorvane.native.autograd import grad_switch
    from pytorvane.tensor import _functions, _shape_functions

    assert package.QTensor is QTensor
    for module in (_functions, _shape_functions):
        for name in module.__all__:
            assert getattr(package, name) is getattr(module, name) is getattr(T, name)
    for name in ("no_grad", "enable_grad", "set_grad_enabled"):
        assert getattr(package, name) is getattr(grad_switch, name)
    assert package.to_tensor(None) is None and package.PackedSequence is T.PackedSequence


# A bool array may hold any nonzero byte for True: Pillow's mode-"1" images hold 255.
_BOOL_BYTES = np.frombuffer(bytes([0, 255, 1, 2, 0, 128]), dtype=np.uint8).reshape(2, 3)


@pytest.mark.parametrize("mask", [_BOOL_BYTES.view(np.bool_), _BOOL_BYTES.view(np.bool_)[:, ::2],
                                  _BOOL_BYTES.view(np.bool_).T],
                         ids=["contiguous", "strided", "transposed"])
def test_every_nonzero_byte_of_a_bool_array_is_true_worth_one(any_backend, mask):
    clean = mask.view(np.uint8) != 0  # numpy's own True, byte 1
    t = QTensor(mask)
    np.testing.assert_array_equal(np.asarray(QTensor(mask, dtype=kfloat32)), clean.astype(np.float32))
    assert float(t.sum()) == clean.sum()
    assert np.asarray(t == QTensor(clean)).all()
    assert not np.asarray(logical_xor(t, QTensor(clean))).any()
    assert np.asarray(t).view(np.uint8).tolist() == clean.view(np.uint8).tolist()


@pytest.mark.parametrize("array, dtype", [
    (np.arange(12, dtype=np.uint8).reshape(3, 4)[:, ::-1], None),
    (np.arange(24, dtype=np.float64).reshape(2, 3, 4)[::-1, :, ::-2], kfloat32),
    (np.arange(6, dtype=np.int64)[::-1], kfloat64),
])
def test_an_array_with_a_negative_stride_gives_its_values(any_backend, array, dtype):
    t = QTensor(array, dtype=dtype)
    want = array if dtype is None else array.astype({kfloat32: np.float32, kfloat64: np.float64}[dtype])
    got = np.asarray(t)
    assert got.dtype == want.dtype
    np.testing.assert_array_equal(got, want)
