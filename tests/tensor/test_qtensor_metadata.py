"""QTensor metadata, values access, printing and DLPack export."""

import ctypes
import warnings

import numpy as np
import torch
import pytest

from pytorvane.device import DEV_CPU, get_readable_device_str
from pytorvane.dtype import kbfloat16, kfloat32, kfloat64
from pytorvane.tensor.tensor import QTensor

A = np.arange(24.0).reshape(2, 3, 4)


@pytest.fixture
def t():
    return QTensor(A)


@pytest.mark.parametrize(
    "axis, expected",
    [(None, 3), (0, 2), (-1, 4), (1.9, 3), (True, 3), (-3, 2)],
)
def test_dim(t, axis, expected):
    assert t.dim(axis) == expected
    assert t.dim() == t.ndim


@pytest.mark.parametrize("axis, error", [("0", TypeError), (3, IndexError), (-4, IndexError)])
def test_dim_errors(t, axis, error):
    with pytest.raises(error):
        t.dim(axis)
    if error is TypeError:
        with pytest.raises(TypeError, match=r"^Argument 'axis' has incorrect type \(expected int, got str\)$"):
            t.dim(axis)


def test_shape_is_a_fresh_list(t):
    shape = t.shape
    shape.append(5)
    assert t.shape == [2, 3, 4]


def test_sizes_and_strides(t):
    assert t.numel() == t.size == A.size
    assert list(t.stride) == [s // A.itemsize for s in A.strides]
    assert t.dtype_str == t.dtype == kfloat64


def test_layout_flags(t):
    assert t.layout == 0
    assert t.is_dense is True and t.is_sparse is False
    assert t.is_csr is False and t.is_sparse_csr is False
    assert t.is_contiguous is True and t.contiguous().is_contiguous is True
    assert t.is_conj is False
    assert t.is_leaf is True
    with pytest.raises(ValueError, match=r"^Only Supports csr sparse tensor currently\.$"):
        t.nnz
    with pytest.raises(AssertionError, match=r"^csr_members\(\) is only valid for csr tensor\.$"):
        t.csr_members()


def test_values_access(t):
    for values in (t.to_numpy(), t.numpy(), t.getdata(), t.pdata):
        np.testing.assert_array_equal(values, A)
    copy = t.to_numpy()
    copy[0, 0, 0] = -1.0
    assert t.to_numpy()[0, 0, 0] == 0.0
    assert isinstance(t.data_ptr(), int) and t.data_ptr() != 0


@pytest.mark.parametrize("shape", [[], [1], [1, 1]])
def test_item(shape):
    assert QTensor(np.full(shape, 2.5)).item() == 2.5
    assert type(QTensor(np.full(shape, 3)).item()) is int


@pytest.mark.parametrize("data", [[1.0, 2.0], np.zeros(0)])
def test_item_needs_one_element(data):
    with pytest.raises(RuntimeError, match="^Cannot call item\\(\\) on QTensor has more than one element!$"):
        QTensor(data).item()



@pytest.mark.parametrize("value, dtype", [(-2.7, np.float64), (2.5, np.float32), (7, np.int64), (True, np.bool_)])
@pytest.mark.parametrize("shape", [[], [1], [1, 1]])
def test_one_element_converts_to_python_numbers(any_backend, value, dtype, shape):
    array = np.full(shape, value, dtype)
    t = QTensor(array)
    for convert in (float, int, bool):
        got = convert(t)
        assert type(got) is convert and got == convert(array.reshape(-1)[0].item())
    assert t.tolist() == array.tolist()


def test_bfloat16_values_read_as_float32():
    t = QTensor(np.array([1.5, -2.0]), dtype=kbfloat16)
    assert t.tolist() == [1.5, -2.0] and float(t[0:1]) == 1.5


@pytest.mark.parametrize("data", [[1.0, 2.0], np.zeros(0)])
def test_numbers_need_one_element(any_backend, data):
    t = QTensor(np.asarray(data))
    for convert in (float, int):
        with pytest.raises(ValueError, match=f"one element converts to a Python {convert.__name__}.*use tolist"):
            convert(t)
    with pytest.raises(AssertionError, match="truth value of a tensor .* is ambiguous"):
        bool(t)


@pytest.mark.parametrize("shape", [[2, 3], [0], [2, 0, 1]])
def test_tolist_matches_numpy(shape):
    array = np.arange(np.prod(shape), dtype=np.float32).reshape(shape)
    assert QTensor(array).tolist() == array.tolist()


def test_detach_and_contiguous():
    t = QTensor([1.0, 2.0], requires_grad=True)
    d = t.detach()
    assert d.requires_grad is False
    np.testing.assert_array_equal(d.to_numpy(), [1.0, 2.0])
    assert t.contiguous() is not t


# ------------------------------------------------------------------ printing


def _value_text(values):
    return np.array2string(values, separator=",", prefix="")


@pytest.mark.parametrize("data", [[1.0, 2.0, 3.0], np.arange(6.0).reshape(2, 3), np.arange(12.0), np.arange(13.0)])
def test_repr_of_dense_tensor(data):
    t = QTensor(data)
    text = repr(t)
    np.set_printoptions(suppress=True, precision=7, threshold=12)
    expected = (
        "\n" + _value_text(t.to_numpy()) + "\n<QTensor " + str(t.shape) + " "
        + get_readable_device_str(DEV_CPU) + " " + str(t.dtype) + ">"
    )
    assert text == expected == str(t)
    assert ("..." in text) is (np.size(data) > 12)
    assert repr(QTensor(data, requires_grad=True)) == text


def test_repr_sets_numpy_print_options():
    np.set_printoptions(precision=3, threshold=1000, suppress=False)
    try:
        repr(QTensor([1.0]))
        options = np.get_printoptions()
        assert (options["precision"], options["threshold"], options["suppress"]) == (7, 12, True)
    finally:
        np.set_printoptions(precision=8, threshold=1000, suppress=False)


def test_repr_of_bfloat16_tensor():
    t = QTensor([1.5, 2.0], dtype=kbfloat16)
    with pytest.warns(UserWarning, match="^source QTensor is kbfloat16 dtype, cast to np.float32 for print$"):
        text = repr(t)
    assert text.startswith("\n" + _value_text(np.array([1.5, 2.0], dtype=np.float32)) + "\n<QTensor [2] ")
    assert text.endswith(" " + str(kbfloat16) + ">")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning):
            repr(t)


def test_repr_of_csr_tensor():
    torch = pytest.importorskip("torch")

    class Csr(QTensor):
        is_dense = False
        is_csr = True
        is_sparse_csr = True

        def csr_members(self):
            return (torch.tensor([0, 2, 5]), torch.tensor([0, 1, 0, 1, 2]), torch.tensor([1.0, 2.0, 3.0, 4.0, 5.0]))

    t = Csr(np.zeros((2, 3)))
    assert t.nnz == 5
    assert repr(t) == (
        "############CSR###################\n"
        "row_ptr:\n[0,2,5]\ncol_idx:\n[0,1,0,1,2]\nvalue:\n[1.,2.,3.,4.,5.]\n"
        "shape:\n[2, 3]\nnnz:\n5\n\n##################################\n"
    )


def test_print_prev_node():
    t = QTensor([1.0])
    assert t.print_prev_node == ""
    nodes = [QTensor.GraphNode(t, None, "a"), QTensor.GraphNode(t, None, "b")]
    assert QTensor([1.0], nodes=nodes).print_prev_node == ["a", "b"]


def test_info_prints_description(capfd):
    assert QTensor([1.0, 2.0]).info() is None
    assert capfd.readouterr().out != ""


# -------------------------------------------------------------------- DLPack


def _capsule_named(capsule, name):
    is_valid = ctypes.pythonapi.PyCapsule_IsValid
    is_valid.restype = ctypes.c_int
    is_valid.argtypes = [ctypes.py_object, ctypes.c_char_p]
    return bool(is_valid(capsule, name))


def test_dlpack_export():
    x = QTensor([1.0, 2.0, 3.0])
    assert x.__dlpack_device__() == (1, 0)
    np.testing.assert_array_equal(np.from_dlpack(x), [1.0, 2.0, 3.0])
    assert _capsule_named(x.__dlpack__(), b"dltensor")
    assert _capsule_named(x.__dlpack__(max_version=(1, 0)), b"dltensor_versioned")
    copied = np.from_dlpack(x, copy=True)
    copied[0] = 9.0
    assert x.to_numpy()[0] == 1.0
    assert _capsule_named(x.__dlpack__(None, None, None, True), b"dltensor")


def test_dlpack_of_a_reversed_view_copies_or_refuses():
    # A consumer that says nothing of copying (torch) gets a contiguous copy; only copy=False refuses.
    view = QTensor(np.arange(6.0))[::-1]
    for exported in (torch.from_dlpack(view), torch.from_dlpack(view.__dlpack__(copy=None)),
                     torch.from_dlpack(view.__dlpack__(copy=True)), np.from_dlpack(view)):
        np.testing.assert_array_equal(np.asarray(exported), np.arange(6.0)[::-1])
    with pytest.raises(BufferError, match="negative stride"):
        view.__dlpack__(copy=False)
    plain = QTensor(np.arange(3.0))
    torch.from_dlpack(plain)[0] = 7.0     # a contiguous tensor still leaves without a copy
    assert plain.to_numpy()[0] == 7.0
    with pytest.raises(TypeError, match="max_version"):
        view.__dlpack__(max_version="a")


def test_dlpack_refuses_tensor_with_gradient():
    x = QTensor([1.0, 2.0], requires_grad=True, dtype=kfloat32)
    message = "Can't export tensors that require gradient. Use tensor.detach() first."
    with pytest.raises(BufferError) as info:
        x.__dlpack__()
    assert str(info.value) == message
    np.testing.assert_array_equal(np.from_dlpack(x.detach()), [1.0, 2.0])
