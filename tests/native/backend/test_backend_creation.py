import numpy as np
import pytest

from pytorvane import _core
from pytorvane.device import DEV_CPU, DEV_GPU_0
from pytorvane.dtype import (kbool, kcomplex64, kcomplex128, kfloat32, kfloat64, kint8, kint32, kint64, kuint8)
from pytorvane.tensor import QTensor

CoreTensor = _core.Tensor


@pytest.mark.parametrize("data, expected", [
    (2.5, kfloat32),
    ([1, 2, 3], kint64),
    ([True, False], kbool),
    ([1, 2.5], kfloat32),
    ([[1.0], [2.0]], kfloat32),
    (1 + 2j, kcomplex64),
    ([1 + 2j], kcomplex64),
    ([3], kint64),
    ([True], kbool),
    ([0.5], kfloat32),
    (np.array([1.0, 2.0]), kfloat64),
    (np.array([1, 2], dtype=np.uint8), kuint8),
    (np.array([1, 2], dtype=np.int8), kint8),
    (np.array([1j], dtype=np.complex128), kcomplex128),
    (np.float64(1.0), kfloat32),
    (np.float32(1.0), kfloat32),
    (np.int32(4), kint32),
])
def test_dtype_chosen_from_data(B, data, expected):
    core = B.create_tensor(data, DEV_CPU, None)
    assert core.dtype == expected
    np.testing.assert_array_equal(np.asarray(core), np.asarray(data, dtype=np.asarray(core).dtype))


@pytest.mark.parametrize("data, expected", [(1.5, kfloat64), ([1.5], kfloat64), (1j, kcomplex128),
                                            ([1j], kcomplex128), ([2], kint64)])
def test_python_data_follows_a_double_default(B, default_dtype, data, expected):
    default_dtype(kfloat64)
    assert B.create_tensor(data, DEV_CPU, None).dtype == expected


@pytest.mark.parametrize("data", [[1.5, 2.0], np.array([1, 2]), 3, [7]])
def test_explicit_dtype_wins(B, data):
    core = B.create_tensor(data, DEV_CPU, kfloat64)
    assert core.dtype == kfloat64
    np.testing.assert_array_equal(np.asarray(core), np.asarray(data, dtype=np.float64).reshape(core.shape))


def test_numpy_input_is_copied(B):
    array = np.arange(4.0)
    core = B.create_tensor(array, DEV_CPU, None)
    array[0] = 100.0
    assert np.asarray(core)[0] == 0.0


# Complex values refused for a real dtype whatever the data's form: a list
# would otherwise lose its imaginary parts silently.
@pytest.mark.parametrize("data", [np.array([1 + 2j]), [1 + 2j, 3], [1 + 2j], 2j, [[1j]]])
def test_complex_data_with_a_real_dtype_is_refused(B, data):
    with pytest.raises(ValueError, match="^Can not convert complex to non-complex.$"):
        B.create_tensor(data, DEV_CPU, kfloat32)


@pytest.mark.parametrize("data", [np.array([1.0], dtype=np.float16), np.array([1], dtype=np.uint16),
                                  ["a", "b"], [2 ** 70]])
def test_unsupported_element_types(B, data):
    with pytest.raises(TypeError, match="should be a NumPy array of numeric scalar type"):
        B.create_tensor(data, DEV_CPU, None)


def test_element_type_message_shows_the_converted_array(B):
    with pytest.raises(TypeError) as info:
        B.create_tensor(["a", "b"], DEV_CPU, None)
    assert str(info.value) == "source_array ['a' 'b'] should be a NumPy array of numeric scalar type"


def test_none_is_refused(B):
    with pytest.raises(AssertionError, match="Can not create QTensor from None."):
        B.create_tensor(None, DEV_CPU, None)


def test_core_tensor_on_its_device(B):
    core = CoreTensor.ones([2], DEV_CPU, kfloat32)
    assert B.create_tensor(core, DEV_CPU, None) is core
    converted = B.create_tensor(core, DEV_CPU, kfloat64)
    assert converted.dtype == kfloat64 and core.dtype == kfloat32


def test_core_tensor_to_an_unknown_device(B):
    core = CoreTensor.ones([2], DEV_CPU, kfloat32)
    expected = ("Failed to move Create Tensor on device -1." + " " * 24
                + "Support CPU device is 0, GPU device is DEV_GPU,DEV_GPU_1,DEV_GPU_2,DEV_GPU_3,...")
    with pytest.raises(ValueError) as info:
        B.create_tensor(core, -1, None)
    assert str(info.value) == expected


def test_core_tensor_to_a_gpu_wraps_the_core_error(B):
    core = CoreTensor.ones([2], DEV_CPU, kfloat32)
    with pytest.raises(ValueError, match=f"^Failed to move Create Tensor on GPU {DEV_GPU_0}. {{29}}Support") as info:
        B.create_tensor(core, DEV_GPU_0, None)
    assert info.value.__cause__ is not None


def test_getdata_shares_cpu_memory(B):
    t = QTensor(np.arange(6.0).reshape(2, 3))
    array = B.getdata(t)
    np.testing.assert_array_equal(array, np.arange(6.0).reshape(2, 3))
    array[0, 0] = 42.0
    assert B.getdata(t)[0, 0] == 42.0


@pytest.mark.parametrize("dtype, np_type", [(kfloat32, np.float32), (kint64, np.int64), (kcomplex64, np.complex64)])
def test_getdata_of_an_empty_tensor_is_flat(B, dtype, np_type):
    t = QTensor(CoreTensor.zeros([0, 3], DEV_CPU, dtype))
    array = B.getdata(t)
    assert array.shape == (0,) and array.dtype == np_type


def test_getdata_resolves_a_pending_conjugation(B):
    t = QTensor(_core.torvane.autograd.conj(CoreTensor(np.array([1 + 2j]), DEV_CPU, -1)))
    np.testing.assert_array_equal(B.getdata(t), [1 - 2j])


@pytest.mark.parametrize("values", [[[[3.5]]], [7], [True]])
def test_item_of_one_element(B, values):
    assert B.item(QTensor(np.array(values))) == np.array(values).item()


@pytest.mark.parametrize("values", [[1.0, 2.0], np.zeros((0,))])
def test_item_needs_exactly_one_element(B, values):
    with pytest.raises(RuntimeError, match="^Cannot call item\\(\\) on QTensor has more than one element!$"):
        B.item(QTensor(values))


def test_init_from_other_tensor_takes_dtype_and_values(B):
    target = QTensor([1.0, 2.0], requires_grad=True)
    source = QTensor(np.array([5.0, 6.0]))
    B.init_from_other_tensor(target, source)
    assert target.dtype == kfloat64 and target.requires_grad is True
    np.testing.assert_array_equal(B.getdata(target), [5.0, 6.0])


def test_init_from_other_tensor_refuses_integers(B):
    target = QTensor([1.0, 2.0])
    before = target.data
    with pytest.raises(ValueError, match="only accepts float or complex data type"):
        B.init_from_other_tensor(target, QTensor([5, 6]))
    assert target.data is before
    np.testing.assert_array_equal(B.getdata(target), [1.0, 2.0])


def test_copy_data_from_keeps_the_destination(B):
    dst = QTensor([0.0, 0.0, 0.0])
    core = dst.data
    B.copy_(dst, QTensor(np.array([1, 2, 3])))
    assert dst.data is core and dst.dtype == kfloat32
    np.testing.assert_array_equal(B.getdata(dst), [1.0, 2.0, 3.0])


def test_shallow_copy_raw_data_shares_storage(B):
    a, b = QTensor([1.0, 2.0]), QTensor([3.0, 4.0])
    B.shallow_copy_raw_data(a, b)
    b.data.fill_(9.0)
    np.testing.assert_array_equal(B.getdata(a), [9.0, 9.0])


def test_small_queries(B):
    t = QTensor(np.arange(6.0).reshape(2, 3))
    assert B.as_qtensor(5) == 5 and B.as_qtensor(t) is t
    assert B.size(t.data) == 6 and tuple(B.stride(t.data)) == (3, 1)
    assert B.is_not_dense(t) is False and not B.is_csr(t)
    assert B.get_torvane_device(DEV_GPU_0 + 1) == DEV_GPU_0 + 1
    with pytest.raises(NotImplementedError):
        B.csr_members(t.data)
    made = B.create_new_qtensor(QTensor, t.data)
    assert type(made) is QTensor and made.data is t.data
