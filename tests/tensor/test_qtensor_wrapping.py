"""Wrapping values into QTensor, conversion to numpy and copying values."""

import numpy as np
import pytest

from pytorvane import _core
from pytorvane.device import DEV_CPU
from pytorvane.dtype import kbool, kcomplex64, kfloat32, kfloat64, kint64
from pytorvane.tensor.tensor import QTensor


class Sub(QTensor):
    pass


def test_to_tensor_passes_none_and_tensors_through():
    t = QTensor([1.0])
    s = Sub([1.0])
    assert QTensor._to_tensor(None) is None
    assert QTensor._to_tensor(t) is t
    assert QTensor._to_tensor(s) is s
    assert t._to_tensor(3).shape == [1]  # through an instance: converts the argument


@pytest.mark.parametrize(
    "value, dtype, shape, wrapped_foreign",
    [
        (3, kint64, [1], False),
        (True, kbool, [1], False),
        (2.5, kfloat32, [1], False),
        (1j, kcomplex64, [1], False),
        (np.float64(2.5), kfloat32, [1], False),  # a float subclass: number rule
        (np.float32(2.5), kfloat32, [], True),  # other numpy scalars: foreign rule
        ((1.0, 2.0), kfloat32, [2], True),
        (np.array([1.0, 2.0]), kfloat64, [2], False),
        ([[1, 2], [3, 4]], kint64, [2, 2], False),
    ],
)
def test_to_tensor_of_values(value, dtype, shape, wrapped_foreign):
    t = Sub._to_tensor(value)
    assert type(t) is QTensor  # never the subclass it was reached through
    assert (t.dtype, t.shape, t.device, t.requires_grad) == (dtype, shape, DEV_CPU, False)
    assert (t.id == -1) is wrapped_foreign
    np.testing.assert_array_equal(t.to_numpy().reshape(np.shape(value)), np.asarray(value))


@pytest.mark.parametrize("requires_grad", [False, True])
def test_to_tensor_wraps_raw_core_tensor(requires_grad):
    raw = _core.Tensor(np.array([1.0, 2.0]), DEV_CPU, None)
    raw.requires_grad = requires_grad
    t = QTensor._to_tensor(raw)
    assert t.data is raw  # same dtype and device: no conversion
    assert (t.dtype, t.requires_grad) == (kfloat64, requires_grad)
    # The wrapping shortcut sets the fields the constructor sets, in its order, with its values.
    built, again = QTensor(raw), QTensor._to_tensor(raw)
    assert list(vars(t)) == list(vars(built))
    assert {k: v for k, v in vars(t).items() if k != "id"} == {k: v for k, v in vars(built).items() if k != "id"}
    assert type(t.id) is int and t.id <= built.id <= again.id and again.nodes is not t.nodes


def test_create_from_torch_keeps_the_raw_tensor():
    raw = _core.Tensor(np.array([1.0, 2.0]), DEV_CPU, None)
    t = Sub.create_from_torch(raw)
    assert type(t) is Sub and t.data is raw
    assert (t.id, t.nodes, t._grad_data, t._hook_function, t._post_accumulate_grad_hooks) == (-1, [], None, None, None)
    assert t.requires_grad is False


# numpy 2 warns when it converts through an __array__ without a copy keyword
# (torch's): the conversion must not take that road.
@pytest.mark.filterwarnings("error::DeprecationWarning")
def test_maybe_convert_from_torch_with_torch_tensor_under_native_backend():
    torch = pytest.importorskip("torch")
    source = torch.tensor([1.0, 2.0])
    t = QTensor.maybe_convert_from_torch(source)
    assert type(t) is QTensor and t.id == -1 and t.nodes == []
    source[0] = 5.0  # the values were copied, not shared
    np.testing.assert_array_equal(t.to_numpy(), [1.0, 2.0])


def test_to_numpy_class_method():
    np.testing.assert_array_equal(QTensor._to_numpy(QTensor([1.0, 2.0])), [1.0, 2.0])
    torch = pytest.importorskip("torch")
    np.testing.assert_array_equal(QTensor._to_numpy(torch.tensor([1.0, 2.0], requires_grad=True)), [1.0, 2.0])


def test_copy_value_from_keeps_the_source():
    a = QTensor(np.zeros(3, dtype=np.float32))
    b = QTensor(np.array([1.0 + 1e-12, 2.0, 3.0]))
    raw_b = b.data
    assert a.copy_value_from(b) is None
    assert a.dtype == kfloat32
    np.testing.assert_array_equal(a.to_numpy(), np.array([1.0, 2.0, 3.0], dtype=np.float32))
    # The source keeps its own raw tensor, dtype and precision.
    assert b.data is raw_b and b.dtype == kfloat64
    assert b.to_numpy()[0] == 1.0 + 1e-12


def test_copy_value_from_into_subclass_instance():
    a = Sub(np.zeros(2))
    a.init_from_tensor(QTensor([4.0, 5.0]))
    np.testing.assert_array_equal(a.to_numpy(), [4.0, 5.0])


def test_copy_c_data_and_shallow_copy():
    a, b = QTensor(np.zeros(2)), QTensor(np.array([1.0, 2.0]))
    assert a._copy_c_data_from(b) is None
    np.testing.assert_array_equal(a.to_numpy(), [1.0, 2.0])
    c = QTensor(np.zeros(2))
    assert c._shallow_copy_raw_data(b) is None
    b.fill_(7.0)
    np.testing.assert_array_equal(c.to_numpy(), [7.0, 7.0])  # shares b's storage
    np.testing.assert_array_equal(a.to_numpy(), [1.0, 2.0])  # a holds a copy


@pytest.mark.parametrize(
    "data, src, expected",
    [
        (np.zeros(3), 2, [2.0, 2.0, 2.0]),
        (np.zeros(3, dtype=np.float32), 2.5, [2.5, 2.5, 2.5]),
        (np.zeros(2), True, [1.0, 1.0]),
        (np.zeros(2, dtype=np.complex128), 1 + 2j, [1 + 2j, 1 + 2j]),
        (np.zeros(2), [3.0, 4.0], [3.0, 4.0]),  # given as a QTensor
    ],
)
def test_copy_(data, src, expected):
    if isinstance(src, list):
        src = QTensor(src)
    for cls in (QTensor, Sub):
        t = cls(data)
        assert t.copy_(src) is t
        assert t.dtype == QTensor(data).dtype
        np.testing.assert_array_equal(t.to_numpy(), expected)


@pytest.mark.parametrize("src, type_text", [([1, 2], "<class 'list'>"), (np.ones(2), "<class 'numpy.ndarray'>")])
def test_copy_refuses_other_sources(src, type_text):
    t = QTensor(np.zeros(2))
    with pytest.raises(ValueError) as info:
        t.copy_(src)
    assert str(info.value) == "input for copy_() should be int,float or QTensor. got " + type_text
    np.testing.assert_array_equal(t.to_numpy(), [0.0, 0.0])


def test_float_and_copy():
    t = QTensor(np.array([1.5, 2.5]), requires_grad=True)
    f = t.float()
    assert f.dtype == kfloat32 and t.dtype == kfloat64
    c = t.copy()
    assert c.requires_grad is False
    c.fill_(0.0)
    np.testing.assert_array_equal(t.to_numpy(), [1.5, 2.5])  # own storage


def _native_entries():
    from pytorvane.nn import Linear, MeanSquaredError
    from pytorvane.qnn.vqc import QEngine, RX

    def gate(t):
        qm = QEngine(1)
        RX(wires=0)(q_machine=qm, params=t.reshape(1, 1))
        return qm.states

    return {
        "QTensor": QTensor,
        "to_tensor": QTensor._to_tensor,
        "layer": lambda t: Linear(1, 1)(t.reshape(1, 1)),
        "loss_target": lambda t: MeanSquaredError()(t.reshape(1, 1), QTensor(np.zeros((1, 1), np.float32))),
        "gate": gate,
    }


@pytest.mark.parametrize("entry", ["QTensor", "to_tensor", "layer", "loss_target", "gate"])
def test_a_torch_tensor_that_requires_grad_is_refused_with_the_torch_flavour_as_the_way(entry):
    torch = pytest.importorskip("torch")
    convert = _native_entries()[entry]
    leaf = torch.tensor([0.3], requires_grad=True)
    for t in (leaf, leaf * 2):
        with pytest.raises(TypeError, match=r'requires grad reached the native backend.*set_backend\("torch"\)'):
            convert(t)
    convert(leaf.detach())  # without grad it converts as before
