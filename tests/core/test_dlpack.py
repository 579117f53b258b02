"""DLPack exchange of core tensors with numpy, torch and jax, both directions."""

import ctypes
import gc

import numpy as np
import pytest
import torch

from pytorvane import _core

T = _core.Tensor
D = _core.QTensorDtype

NP_DTYPES = ["bool", "uint8", "int8", "int16", "int32", "int64", "float32", "float64", "complex64", "complex128"]
TORCH_DTYPES = {"bool": torch.bool, "uint8": torch.uint8, "int8": torch.int8, "int16": torch.int16,
                "int32": torch.int32, "int64": torch.int64, "float32": torch.float32, "float64": torch.float64,
                "complex64": torch.complex64, "complex128": torch.complex128, "bfloat16": torch.bfloat16}

_get_name = ctypes.pythonapi.PyCapsule_GetName
_get_name.restype = ctypes.c_char_p
_get_name.argtypes = [ctypes.py_object]


def capsule_name(cap):
    return _get_name(cap).decode()


def sample(np_dtype, shape=(3, 4)):
    x = np.arange(np.prod(shape)).reshape(shape) - 5
    if np_dtype == "bool":
        return x % 3 == 0
    if np_dtype == "uint8":
        return (x + 5).astype(np_dtype)
    if np_dtype.startswith("complex"):
        return (x + 0.5j * x[::-1]).astype(np_dtype)
    return (x * (1.5 if np_dtype.startswith("float") else 1)).astype(np_dtype)


def conj_of(t):
    return _core.torvane.autograd.conj(t)


# ---- export ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "kwargs,name",
    [({}, "dltensor"), ({"max_version": None}, "dltensor"), ({"max_version": (0, 8)}, "dltensor"),
     ({"max_version": (1, 0)}, "dltensor_versioned"), ({"max_version": (2, 3)}, "dltensor_versioned")],
)
def test_capsule_kind_follows_max_version(kwargs, name):
    cap = T(np.arange(3.0)).__dlpack__(**kwargs)
    assert capsule_name(cap) == name
    del cap  # an unconsumed capsule frees its tensor
    gc.collect()


@pytest.mark.parametrize("np_dtype", NP_DTYPES)
def test_numpy_reads_the_tensor_memory(np_dtype):
    t = T(sample(np_dtype))
    arr = np.from_dlpack(t)
    assert arr.dtype == np.dtype(np_dtype) and arr.ctypes.data == t.data_ptr()
    np.testing.assert_array_equal(arr, sample(np_dtype))
    del t
    gc.collect()
    np.testing.assert_array_equal(arr, sample(np_dtype))  # the capsule keeps the memory


@pytest.mark.parametrize("dtype", list(TORCH_DTYPES))
def test_torch_reads_the_tensor_memory(dtype):
    t = T(sample("float64"), 0, getattr(D, dtype))
    tt = torch.from_dlpack(t)
    assert tt.dtype == TORCH_DTYPES[dtype] and tt.data_ptr() == t.data_ptr()
    expected = torch.from_numpy(sample("float64")).to(TORCH_DTYPES[dtype])
    assert torch.equal(tt, expected)
    tt.zero_()  # writes are seen by the core tensor
    assert not _core.torvane.any(t)


def test_strided_export_keeps_strides():
    a = np.arange(24.0).reshape(4, 6)
    v = _core._from_dlpack(a[1:, ::2])
    tt = torch.from_dlpack(v)
    assert tt.stride() == (6, 2)
    assert torch.equal(tt, torch.from_numpy(a[1:, ::2].copy()))
    np.testing.assert_array_equal(np.from_dlpack(v), a[1:, ::2])


@pytest.mark.parametrize("max_version", [None, (1, 0)])
def test_export_with_copy(max_version):
    t = T(np.arange(4.0))
    arr = np.from_dlpack(t, copy=True) if max_version else torch.from_dlpack(t.__dlpack__(copy=True)).numpy()
    assert arr.ctypes.data != t.data_ptr()
    np.testing.assert_array_equal(arr, np.arange(4.0))


def test_export_device_arguments():
    t = T(np.arange(3.0))
    assert t.__dlpack_device__() == (1, 0)
    assert capsule_name(t.__dlpack__(dl_device=(1, 0), max_version=(1, 0))) == "dltensor_versioned"
    with pytest.raises(BufferError):
        t.__dlpack__(dl_device=(2, 0))
    with pytest.raises(TypeError):
        t.__dlpack__(stream="default")


@pytest.mark.parametrize("kwargs, name", [
    ({"max_version": "a"}, "max_version"),
    ({"max_version": (1,)}, "max_version"),
    ({"dl_device": 1}, "dl_device"),
    ({"copy": "yes"}, "copy"),
])
def test_export_argument_of_the_wrong_kind_is_a_type_error(kwargs, name):
    with pytest.raises(TypeError, match=f"__dlpack__: {name} must be None or"):
        T(np.arange(3.0)).__dlpack__(**kwargs)


@pytest.mark.parametrize("consumer", [
    lambda v: torch.from_dlpack(v).numpy(),
    lambda v: np.from_dlpack(v),
    lambda v: torch.from_dlpack(v.__dlpack__(copy=True)).numpy(),
])
def test_negative_stride_view_leaves_as_a_contiguous_copy(consumer):
    a = np.arange(12.0).reshape(3, 4)
    view = _core._from_dlpack(a)
    v = _core.torvane.autograd.select_ndim(view, ["::-1", "1::2"], False)
    out = consumer(v)
    np.testing.assert_array_equal(out, a[::-1, 1::2])
    assert out.flags.c_contiguous
    with pytest.raises(BufferError, match="negative stride"):
        v.__dlpack__(copy=False)


def test_export_of_a_conjugated_tensor_copies_or_refuses():
    c = conj_of(T(np.array([1 + 2j, 3j], np.complex64)))
    np.testing.assert_array_equal(np.from_dlpack(c), [1 - 2j, -3j])
    with pytest.raises(BufferError, match="resolve_conj"):
        c.__dlpack__(copy=False)


def test_round_trip_through_our_own_capsules():
    t = T(np.arange(6, dtype=np.int16).reshape(2, 3))
    for cap in (t.__dlpack__(), t.__dlpack__(max_version=(1, 0))):
        r = _core._from_dlpack(cap)
        assert r.data_ptr() == t.data_ptr() and r.shape == (2, 3) and r.dtype == D.int16
    assert _core._from_dlpack(t).data_ptr() == t.data_ptr()


# ---- import ------------------------------------------------------------------------------


@pytest.mark.parametrize("np_dtype", NP_DTYPES)
def test_import_from_numpy_is_a_view(np_dtype):
    a = sample(np_dtype)
    t = _core._from_dlpack(a)
    assert str(t.dtype) == np_dtype and t.shape == a.shape and t.data_ptr() == a.ctypes.data
    t.fill_(1)
    np.testing.assert_array_equal(a, np.ones_like(a))


@pytest.mark.parametrize("dtype", list(TORCH_DTYPES))
def test_import_from_torch_is_a_view(dtype):
    src = torch.arange(12, dtype=torch.float64).reshape(3, 4).to(TORCH_DTYPES[dtype])
    t = _core._from_dlpack(src)
    assert str(t.dtype) == dtype and t.shape == (3, 4) and t.data_ptr() == src.data_ptr()
    back = torch.from_dlpack(t)
    assert torch.equal(back, src)


@pytest.mark.parametrize(
    "make",
    [lambda: np.arange(30.0).reshape(5, 6)[1:4, ::-2], lambda: np.arange(12, dtype=np.int32).reshape(3, 4).T,
     lambda: np.array(3.5), lambda: np.zeros((0, 4), np.complex64),
     lambda: np.lib.stride_tricks.as_strided(np.arange(3.0), (4, 3), (0, 8))],
    ids=["negative strides", "transpose", "0-d", "empty", "stride 0"],
)
def test_import_of_strided_numpy_views(make):
    a = make()
    t = _core._from_dlpack(a)
    assert t.shape == a.shape and t.stride == tuple(s // a.itemsize for s in a.strides)
    np.testing.assert_array_equal(np.asarray(t), a)
    np.testing.assert_array_equal(np.asarray(t.clone()), a)


def test_import_keeps_the_producer_memory_alive():
    a = np.arange(1000.0)
    t = _core._from_dlpack(a)
    del a
    gc.collect()
    np.testing.assert_array_equal(np.asarray(t), np.arange(1000.0))


def test_import_of_read_only_memory_copies():
    a = np.arange(4.0)
    a.flags.writeable = False
    t = _core._from_dlpack(a)
    assert t.data_ptr() != a.ctypes.data
    t.fill_(0)
    np.testing.assert_array_equal(a, np.arange(4.0))


@pytest.mark.parametrize("versioned", [False, True])
def test_import_marks_the_capsule_used(versioned):
    a = torch.arange(3.0)
    cap = a.__dlpack__(max_version=(1, 0)) if versioned else a.__dlpack__()
    _core._from_dlpack(cap)
    assert capsule_name(cap) == ("used_dltensor_versioned" if versioned else "used_dltensor")
    with pytest.raises(ValueError, match="already consumed"):
        _core._from_dlpack(cap)


def test_import_from_a_producer_without_max_version():
    class Legacy:
        def __init__(self, a):
            self.a = a

        def __dlpack__(self, stream=None):
            return self.a.__dlpack__()

        def __dlpack_device__(self):
            return (1, 0)

    a = np.arange(5, dtype=np.int64)
    t = _core._from_dlpack(Legacy(a))
    assert t.data_ptr() == a.ctypes.data


@pytest.mark.parametrize(
    "obj,exc",
    [(np.zeros(3, np.float16), TypeError), (torch.zeros(3, dtype=torch.uint16), TypeError), ([1, 2], TypeError),
     (object(), TypeError)],
    ids=["float16", "uint16", "list", "object"],
)
def test_import_refusals(obj, exc):
    with pytest.raises(exc):
        _core._from_dlpack(obj)


def test_refused_capsule_is_left_to_its_producer():
    cap = np.zeros(3, np.float16).__dlpack__()
    with pytest.raises(TypeError, match="DLPack"):
        _core._from_dlpack(cap)
    assert capsule_name(cap) == "dltensor"  # still owned by the capsule, freed with it


def test_import_refuses_other_devices():
    class OnGpu:
        def __dlpack__(self, **kwargs):
            raise AssertionError("must not be asked for a capsule")

        def __dlpack_device__(self):
            return (2, 0)

    with pytest.raises(RuntimeError, match="CPU only"):
        _core._from_dlpack(OnGpu())


# ---- device helpers ---------------------------------------------------------------------------


def test_device_helpers():
    assert _core._deviceToDLDevice(_core.torvane.DEV_CPU) == (1, 0)
    with pytest.raises(RuntimeError):
        _core._deviceToDLDevice(_core.torvane.DEV_GPU_0)
    with pytest.raises(ValueError):
        _core._deviceToDLDevice(-4)
    with pytest.raises(RuntimeError):
        _core._get_current_cuda_stream(0)


# ---- jax ----------------------------------------------------------------------------------------


@pytest.mark.parametrize("dtype", ["float32", "int32", "complex64", "bool", "bfloat16", "int8"])
def test_jax_exchange(dtype):
    jax = pytest.importorskip("jax")
    jnp = jax.numpy
    t = T(sample("float64"), 0, getattr(D, dtype))
    j = jax.dlpack.from_dlpack(t)
    expected = jnp.asarray(sample("float64")).astype(dtype)
    assert j.dtype == expected.dtype and bool((j == expected).all())
    back = _core._from_dlpack(jnp.asarray(sample("float64")).astype(dtype))
    assert back.dtype == getattr(D, dtype)
    assert torch.equal(torch.from_dlpack(back), torch.from_dlpack(T(sample("float64"), 0, getattr(D, dtype))))
