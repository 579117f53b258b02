"""The core tensor object: dtypes, construction, fields, raw in-place writes,
moves, factories, numpy export and pickling. numpy (and torch for bfloat16)
are the oracles."""

import gc
import pickle

import numpy as np
import pytest
import torch

from pytorvane import _core

T = _core.Tensor
D = _core.QTensorDtype
core = _core.torvane

NAMES = ["bool", "uint8", "int8", "int16", "int32", "int64", "float32", "float64", "complex64", "complex128", "bfloat16"]
NP_DTYPES = NAMES[:10]  # numpy has no bfloat16


def sample(np_dtype, shape=(3, 4), seed=0):
    """Values of the given numpy dtype with negatives, fractions and imaginary parts where the type has them."""
    rng = np.random.default_rng(seed)
    x = rng.standard_normal(shape) * 7
    if np.dtype(np_dtype).kind == "c":
        x = x + 1j * rng.standard_normal(shape) * 3
    if np_dtype == "bool":
        return x > 0
    if np_dtype == "uint8":
        return np.abs(x).astype(np_dtype)
    return x.astype(np_dtype)


def view_of(arr):
    """A core tensor sharing `arr`'s memory (any strides), through DLPack."""
    return _core._from_dlpack(arr)


def bf16_oracle(x):
    return torch.from_numpy(np.ascontiguousarray(x, dtype=np.float32)).to(torch.bfloat16).float().numpy()


def conj_of(t):
    """A lazily conjugated view of t."""
    c = core.autograd.conj(t)
    assert c.is_conj()
    return c


# ---- QTensorDtype -------------------------------------------------------------------


@pytest.mark.parametrize("code,name", list(enumerate(NAMES)))
def test_dtype_enum_behaves_like_its_int_code(code, name):
    d = D(code)
    assert int(d) == code and d == code and code == d
    assert hash(d) == hash(code)
    assert {code: "x"}[d] == "x" and {d: "y"}[code] == "y"
    assert d in (code,) and code in (d,)
    assert str(d) == name and f"{d}" == name and "torch" not in str(d)
    assert getattr(D, name) is d
    assert pickle.loads(pickle.dumps(d)) is d
    if name != "bfloat16":
        assert np.dtype(str(d)) == np.dtype(name)


@pytest.mark.parametrize("code", [-1, 11, 100])
def test_dtype_enum_rejects_unknown_codes(code):
    with pytest.raises(ValueError):
        D(code)


def test_dtype_field_is_the_cached_member():
    t = T(np.zeros(2, np.int32))
    assert t.dtype is D.int32 and t.dtype is T(np.ones(3, np.int32)).dtype
    assert repr(t.dtype) == "<QTensorDtype.int32: 4>"


# ---- construction -------------------------------------------------------------------


def test_empty_constructor():
    t = T()
    assert str(type(t)) == "<class 'pytorvane._core.Tensor'>"
    assert t.shape == (0,) and t.size == 0 and t.ndim == 1 and t.dtype == D.float32 and t.device == core.DEV_CPU


@pytest.mark.parametrize("np_dtype", NP_DTYPES)
@pytest.mark.parametrize("dtype_arg", ["absent", None, -1])
def test_constructor_keeps_array_type_and_copies(np_dtype, dtype_arg):
    a = sample(np_dtype)
    t = T(a) if dtype_arg == "absent" else T(a, core.DEV_CPU, dtype_arg)
    assert str(t.dtype) == np_dtype
    assert t.shape == a.shape and t.stride == (4, 1)
    before = a.copy()
    a[...] = a[0, 0]  # the tensor never shares the caller's memory
    np.testing.assert_array_equal(np.asarray(t), before)
    assert t.data_ptr() != a.ctypes.data


@pytest.mark.parametrize("src", NP_DTYPES)
@pytest.mark.parametrize("dst", ["bool", "uint8", "int32", "int64", "float32", "float64", "complex64", "complex128"])
def test_constructor_converts_like_numpy_astype(src, dst):
    a = sample(src)
    if src in ("float32", "float64", "complex64", "complex128") and dst in ("uint8",):
        a = np.abs(a)  # negative floats to unsigned is undefined in C++ and in numpy
    t = T(a, core.DEV_CPU, getattr(D, dst))
    assert str(t.dtype) == dst
    with np.errstate(all="ignore"):
        expected = a.astype(dst) if a.dtype.kind != "c" or dst.startswith("complex") else a.real.astype(dst)
    np.testing.assert_array_equal(np.asarray(t), expected)


@pytest.mark.parametrize("src", ["float64", "float32", "int64", "bool"])
def test_constructor_to_bfloat16_rounds_like_torch(src):
    a = sample(src, (50,))
    t = T(a, core.DEV_CPU, D.bfloat16)
    assert t.dtype == D.bfloat16 and t.element_size() == 2
    np.testing.assert_array_equal(np.asarray(t.toDtype(D.float32)), bf16_oracle(a.astype(np.float64)))


def _misaligned_float64():
    raw = np.zeros(8 * 6 + 1, np.uint8)[1:]  # an address not a multiple of 8
    a = raw.view(np.float64)
    a[:] = np.arange(6) * 1.5
    return a


LAYOUTS = {
    "slice": lambda: np.arange(40.0).reshape(5, 8)[1:4, ::3],
    "transpose": lambda: np.arange(12, dtype=np.int32).reshape(3, 4).T,
    "negative strides": lambda: np.arange(10, dtype=np.int16)[::-2],
    "fortran": lambda: np.asfortranarray(np.arange(12, dtype=np.complex64).reshape(3, 4) * (1 + 2j)),
    "0-d": lambda: np.array(2.5),
    "empty": lambda: np.zeros((2, 0, 3), np.float32),
    "broadcast (stride 0)": lambda: np.lib.stride_tricks.as_strided(np.arange(3.0), (4, 3), (0, 8)),
    "big endian": lambda: np.arange(12, dtype=">f8").reshape(3, 4)[:, 1:],
    "big endian complex": lambda: (np.arange(6) * (1 - 1j)).astype(">c16"),
    "little endian explicit": lambda: np.arange(5, dtype="<i8"),
    "misaligned": _misaligned_float64,
    "struct field (stride not a multiple)": lambda: np.array(
        [(1, 2.5), (3, 4.5)], dtype=[("a", "i1"), ("b", "<f8")])["b"],
}


@pytest.mark.parametrize("layout", list(LAYOUTS))
def test_constructor_reads_any_numpy_layout(layout):
    a = LAYOUTS[layout]()
    t = T(a)
    assert t.shape == a.shape and t.is_contiguous()
    expected = a.astype(a.dtype.newbyteorder("="))
    assert np.asarray(t).dtype == expected.dtype
    np.testing.assert_array_equal(np.asarray(t), expected)
    np.testing.assert_array_equal(np.asarray(T(a, 0, D.float64)), expected.real.astype(np.float64)
                                  if expected.dtype.kind == "c" else expected.astype(np.float64))


@pytest.mark.parametrize(
    "data,dtype,expected",
    [
        ([2.5], None, np.array([2.5])),
        ([3], None, np.array([3], np.int64)),
        ([True], None, np.array([True])),
        ([1 - 2j], None, np.array([1 - 2j])),
        ([2.5], D.float32, np.array([2.5], np.float32)),
        ([3], D.complex64, np.array([3], np.complex64)),
        ([300], D.uint8, np.array([300]).astype(np.uint8)),
        ([0, 2, 3], D.int32, np.array([0, 2, 3], np.int32)),
        ([[1, 2], [3, 4]], None, np.array([[1, 2], [3, 4]])),
        (np.float32(1.5), None, np.array(1.5, np.float32)),
        (7, None, np.array(7)),
    ],
)
def test_constructor_from_python_data(data, dtype, expected):
    t = T(data, None, dtype)
    got = np.asarray(t)
    assert got.dtype == expected.dtype
    np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize(
    "data",
    [np.zeros(3, np.float16), np.array([1, "a"], dtype=object), np.array(["ab", "c"]), np.zeros(2, np.uint16),
     np.zeros(2, np.uint64), np.zeros(2, np.longdouble), np.zeros(2, [("a", "i4"), ("b", "f4")])],
    ids=["float16", "object", "str", "uint16", "uint64", "longdouble", "structured"],
)
def test_constructor_refuses_other_element_types(data):
    with pytest.raises(TypeError, match="unsupported element type"):
        T(data)


@pytest.mark.parametrize(
    "device,dtype,exc",
    [(core.DEV_GPU_0, None, RuntimeError), (core.DEV_GPU_0 + 3, None, RuntimeError), (-5, None, ValueError),
     ("cpu", None, TypeError), (None, 11, ValueError), (None, "float32", TypeError), (None, 2.0, TypeError)],
)
def test_constructor_refuses_bad_device_and_dtype(device, dtype, exc):
    with pytest.raises(exc):
        T(np.zeros(2), device, dtype)


# ---- fields and queries ---------------------------------------------------------------


@pytest.mark.parametrize("code", range(11))
def test_fields_and_queries(code):
    t = T.zeros([2, 3, 4], None, code)
    assert isinstance(t.shape, tuple) and list(t.shape) == [2, 3, 4]
    assert t.ndim == 3 and t.size == 24 and t.stride == (12, 4, 1) and t.device == 0
    assert t.dtype == code and t.element_size() == (2 if code == 10 else np.dtype(NAMES[code]).itemsize)
    assert t.is_dense() is True and t.is_csr() is False and t.Layout() == 0
    assert t.is_conj() is False and t.is_contiguous() is True
    assert t.is_leaf is True and t.requires_grad is False
    if code != 10:
        assert t.data_ptr() == np.asarray(t).ctypes.data


def test_strided_view_fields_and_data_ptr():
    a = np.arange(60.0).reshape(3, 4, 5)
    v = view_of(a[1:, ::2, 3])
    assert v.shape == (2, 2) and v.stride == (20, 10) and not v.is_contiguous()
    assert v.data_ptr() == a[1:, ::2, 3].ctypes.data


def test_info_prints_the_layout(capsys):
    a = np.zeros((4, 6), np.float64)
    assert view_of(a[:, ::2]).info() is None
    out = capsys.readouterr().out
    for part in ("[4, 3]", "[6, 2]", "float64", "offset"):
        assert part in out


@pytest.mark.parametrize("code", [6, 7, 8, 9, 10])
def test_requires_grad_on_inexact_dtypes(code):
    t = T.zeros([2], None, code)
    t.requires_grad = True
    t.requires_grad = True  # the value it already has never raises
    assert t.requires_grad and t.is_leaf
    t.requires_grad = False
    assert not t.requires_grad


@pytest.mark.parametrize("code", [0, 1, 5])
def test_requires_grad_refused_on_integer_dtypes(code):
    t = T.zeros([2], None, code)
    t.requires_grad = False
    with pytest.raises(RuntimeError, match="floating point and complex"):
        t.requires_grad = True


# ---- gradient slot --------------------------------------------------------------------


def test_grad_slot_stores_the_very_tensor():
    p = T.zeros([3])
    assert p.grad() is None
    g = T(np.arange(3.0, dtype=np.float32))
    p.set_grad(g)
    got = p.grad()
    assert got.data_ptr() == g.data_ptr()
    g.fill_(7)  # writes through either handle reach the stored gradient
    np.testing.assert_array_equal(np.asarray(p.grad()), [7, 7, 7])
    p.grad().fill_(0)
    np.testing.assert_array_equal(np.asarray(g), [0, 0, 0])


@pytest.mark.parametrize("clear", ["empty tensor", "None", "zero_grad"])
def test_grad_slot_clearing(clear):
    p = T.zeros([3])
    p.set_grad(T.ones([3]))
    if clear == "empty tensor":
        p.set_grad(T())
    elif clear == "None":
        p.set_grad(None)
    else:
        p.zero_grad()
    assert p.grad() is None


def test_a_tensor_cannot_be_its_own_grad():
    p = T.zeros([3])
    with pytest.raises(ValueError):
        p.set_grad(p)


# ---- fills, copies, in-place shape changes ------------------------------------------------


@pytest.mark.parametrize(
    "np_dtype,value",
    [(d, v) for d in NP_DTYPES for v in [0, 1, -3, 2.75, True, False, 2 + 0j] if (d, v) != ("uint8", -3)],
)
def test_fill_matches_numpy(np_dtype, value):
    t = T.empty([2, 3], None, getattr(D, np_dtype))
    t.fill_(value)
    np.testing.assert_array_equal(np.asarray(t), np.full((2, 3), np.real(value)).astype(np_dtype))
    T.fill_(t, 1)  # class-call form
    np.testing.assert_array_equal(np.asarray(t), np.ones((2, 3), np_dtype))


def test_fill_complex_value_and_exact_int64():
    t = T.zeros([3], None, D.complex64)
    t.fill_(1.5 - 2j)
    np.testing.assert_array_equal(np.asarray(t), np.full(3, 1.5 - 2j, np.complex64))
    big = 2**62 + 1  # not representable in a double
    i = T.zeros([2], None, D.int64)
    i.fill_(big)
    assert np.asarray(i).tolist() == [big, big]
    b = T.zeros([2], None, D.bfloat16)
    b.fill_(np.float32(3.0))
    np.testing.assert_array_equal(np.asarray(b.toDtype(D.float32)), [3, 3])


def test_fill_writes_only_the_view():
    a = np.zeros((4, 5))
    view_of(a[1:3, ::2]).fill_(5)
    expected = np.zeros((4, 5))
    expected[1:3, ::2] = 5
    np.testing.assert_array_equal(a, expected)


@pytest.mark.parametrize(
    "dtype,value,exc",
    [(D.uint8, -1, OverflowError), (D.int8, 128, OverflowError), (D.int32, 2**40, OverflowError),
     (D.int64, float("nan"), ValueError), (D.int16, 1e6, OverflowError), (D.float32, 1 + 1j, TypeError),
     (D.float32, "1", TypeError), (D.float32, None, TypeError)],
)
def test_fill_refuses_values_it_cannot_store(dtype, value, exc):
    with pytest.raises(exc):
        T.zeros([2], None, dtype).fill_(value)


def test_writes_through_a_conjugated_view_read_back_the_value():
    base = T(np.zeros(3, np.complex64))
    c = conj_of(base)
    c.fill_(1 + 2j)
    np.testing.assert_array_equal(np.asarray(base), np.full(3, 1 - 2j, np.complex64))
    core.masked_fill_(c, T(np.array([False, True, False])), 3j)
    np.testing.assert_array_equal(np.asarray(base), [1 - 2j, -3j, 1 - 2j])
    a = (np.arange(6) * (1 + 1j)).reshape(2, 3)
    v = conj_of(view_of(a.T))  # not contiguous: reshape_ takes a resolved copy
    v.reshape_([6])
    assert not v.is_conj()
    np.testing.assert_array_equal(np.asarray(v), np.conj(a.T).reshape(6))


@pytest.mark.parametrize("use_core_function", [False, True])
@pytest.mark.parametrize(
    "dst_dtype,src",
    [("float32", np.arange(6.0).reshape(2, 3)), ("int64", np.arange(6.0).reshape(2, 3) * 1.7),
     ("complex128", np.arange(3, dtype=np.int8)), ("bool", np.array([[0.0], [2.0]])),
     ("float64", np.array(4.0)), ("uint8", np.arange(6, dtype=np.int64).reshape(2, 3)[:, ::-1])],
)
def test_copy_values_convert_and_broadcast(use_core_function, dst_dtype, src):
    dst = T.zeros([2, 3], None, getattr(D, dst_dtype))
    ptr = dst.data_ptr()
    if use_core_function:
        core.copyTensor(T(src), dst)  # source first
    else:
        dst.copy_from_(T(src))
    assert dst.data_ptr() == ptr and str(dst.dtype) == dst_dtype and dst.shape == (2, 3)
    np.testing.assert_array_equal(np.asarray(dst), np.broadcast_to(src, (2, 3)).astype(dst_dtype))


@pytest.mark.parametrize("use_core_function", [False, True])
def test_copy_refuses_shapes_it_cannot_broadcast(use_core_function):
    dst, src = T.zeros([2, 3]), T.zeros([4])
    with pytest.raises(ValueError, match="broadcast"):
        core.copyTensor(src, dst) if use_core_function else dst.copy_from_(src)


def test_copy_between_overlapping_views():
    a = np.arange(9.0).reshape(3, 3)
    expected = a.T.copy()
    view_of(a).copy_from_(view_of(a.T))
    np.testing.assert_array_equal(a, expected)


def test_copy_of_a_conjugated_source_applies_it():
    src = conj_of(T(np.array([1 + 2j, 3 - 1j], np.complex64)))
    dst = T.zeros([2], None, D.complex128)
    dst.copy_from_(src)
    np.testing.assert_array_equal(np.asarray(dst), [1 - 2j, 3 + 1j])


def test_shallow_copy_raw_data_shares_memory_not_autograd():
    t = T.zeros([2], None, D.float32)
    t.requires_grad = True
    other = T(np.arange(6, dtype=np.float64).reshape(2, 3))
    t.shallow_copy_raw_data(other)
    assert t.shape == (2, 3) and t.dtype == D.float64 and t.data_ptr() == other.data_ptr()
    assert t.requires_grad and not other.requires_grad
    t.fill_(4)
    np.testing.assert_array_equal(np.asarray(other), np.full((2, 3), 4.0))


@pytest.mark.parametrize("shape", [[3, 4], (12,), [2, 1, 6], [1, 12, 1]])
def test_reshape_in_place(shape):
    t = T(np.arange(12.0))
    ptr = t.data_ptr()
    T.reshape_(t, shape)  # class-call form
    assert t.shape == tuple(shape) and t.data_ptr() == ptr and t.is_contiguous()
    np.testing.assert_array_equal(np.asarray(t), np.arange(12.0).reshape(shape))


def test_reshape_in_place_of_a_strided_view_and_of_an_empty_tensor():
    a = np.arange(12.0).reshape(3, 4)
    v = view_of(a.T)
    v.reshape_([12])
    np.testing.assert_array_equal(np.asarray(v), a.T.reshape(12))
    e = T.zeros([0, 3])
    e.reshape_([3, 0, 5])
    assert e.shape == (3, 0, 5)


@pytest.mark.parametrize("shape,exc", [([5], ValueError), ([-1, 12], ValueError), ([2.0, 6], TypeError),
                                       ("12", TypeError), (None, TypeError)])
def test_reshape_in_place_validates(shape, exc):
    t = T(np.arange(12.0))
    with pytest.raises(exc):
        t.reshape_(shape)
    assert t.shape == (12,)


# ---- dtype and device moves, copies ----------------------------------------------------


@pytest.mark.parametrize("code", range(11))
def test_toDtype_own_dtype_is_the_same_object(code):
    t = T.zeros([2], None, code)
    assert t.toDtype(t.dtype) is t and t.toDtype(code) is t


@pytest.mark.parametrize("src", NP_DTYPES)
@pytest.mark.parametrize("dst", ["bool", "int8", "int64", "float32", "float64", "complex64", "complex128"])
def test_toDtype_converts_like_numpy(src, dst):
    a = sample(src)
    t = T(a)
    if a.dtype.kind in "fc" and dst == "int8":
        a = np.clip(a.real, -100, 100)
        t = T(a)
    r = t.toDtype(getattr(D, dst))
    expected = a.astype(dst) if a.dtype.kind != "c" or dst.startswith("complex") else a.real.astype(dst)
    np.testing.assert_array_equal(np.asarray(r), expected)
    assert not r.requires_grad and r.is_leaf
    np.testing.assert_array_equal(np.asarray(t), a)


def test_toDtype_of_a_grad_tensor_is_unrecorded():
    t = T(np.ones(3, np.float32))
    t.requires_grad = True
    r = t.toDtype(D.float64)
    assert not r.requires_grad and r.is_leaf
    with pytest.raises(TypeError):
        t.toDtype(None)


@pytest.mark.parametrize("method", ["CPU", "cpu_raii"])
@pytest.mark.parametrize("device", ["absent", None, core.DEV_CPU])
def test_host_copies(method, device):
    a = np.arange(12.0).reshape(3, 4)
    v = view_of(a[:, 1::2])
    c = getattr(v, method)() if device == "absent" else getattr(v, method)(device)
    assert c.data_ptr() != v.data_ptr() and c.is_contiguous()
    np.testing.assert_array_equal(np.asarray(c), a[:, 1::2])
    a[:] = 0
    assert np.asarray(c).sum() > 0


@pytest.mark.parametrize(
    "call,exc",
    [(lambda t: t.CPU(core.DEV_GPU_0), RuntimeError), (lambda t: t.cpu_raii(5), ValueError),
     (lambda t: t.toCPU(core.DEV_GPU_0 + 1), RuntimeError), (lambda t: t.toGPU(core.DEV_GPU_0), RuntimeError),
     (lambda t: t.toGPU(core.DEV_CPU), ValueError), (lambda t: t.gpu_raii(core.DEV_GPU_0), RuntimeError)],
)
def test_gpu_requests_raise(call, exc):
    with pytest.raises(exc):
        call(T.zeros([2]))


def test_toCPU_is_a_no_op_on_the_host():
    t = T(np.arange(3.0))
    ptr = t.data_ptr()
    assert t.toCPU() is None and t.toCPU(core.DEV_CPU) is None
    assert t.data_ptr() == ptr and t.device == core.DEV_CPU


def test_detach_shares_memory_outside_the_graph():
    t = T(np.arange(3.0))
    t.requires_grad = True
    d = t.detach()
    assert d.data_ptr() == t.data_ptr() and not d.requires_grad and d.is_leaf
    d.fill_(2)
    np.testing.assert_array_equal(np.asarray(t), [2, 2, 2])


def test_clone_and_contiguous():
    a = np.arange(12.0).reshape(3, 4)
    t = T(a)
    c = t.clone()
    assert c.data_ptr() != t.data_ptr()
    np.testing.assert_array_equal(np.asarray(c), a)
    assert t.contiguous() is t
    v = view_of(a.T)
    vc = v.contiguous()
    assert vc is not v and vc.is_contiguous()
    np.testing.assert_array_equal(np.asarray(vc), a.T)
    np.testing.assert_array_equal(np.asarray(v.clone()), a.T)


def test_resolve_conj_and_clone_of_a_conjugated_tensor():
    t = T(np.array([1 + 2j, -3j], np.complex128))
    assert t.resolve_conj() is t
    c = conj_of(t)
    for r in (c.resolve_conj(), c.clone(), c.contiguous()):
        assert not r.is_conj()
        np.testing.assert_array_equal(np.asarray(r), [1 - 2j, 3j])


# ---- the device code --------------------------------------------------------------------

def test_device_is_an_int_that_can_be_called():
    t = T(np.arange(3.0))
    d = t.device
    assert isinstance(d, int) and not isinstance(d, bool)
    assert d == core.DEV_CPU == 0 and d() == 0 and d() is d
    assert t.device is d  # the CPU's code object is cached: reading it allocates nothing
    assert int(d) == 0 and type(int(d)) is int
    assert d < core.DEV_GPU_0 and d >= core.DEV_CPU and not d > 0 and d != core.DEV_GPU_0
    assert hash(d) == hash(0) and {0: "cpu"}[d] == "cpu" and {d: 1}[0] == 1
    assert repr(d) == str(d) == f"{d}" == "0" and "%d" % d == "0"
    assert T.zeros([1]).device is d and view_of(np.zeros(2)).device is d


def test_device_code_is_accepted_wherever_a_device_is():
    t = T(np.arange(3.0), 0, D.float32)
    for device in (t.device, t.device()):
        z = T.zeros([2], device, t.dtype)
        assert z.shape == (2,) and z.dtype == D.float32 and z.device == device
        np.testing.assert_array_equal(np.array(t.CPU(device)), [0.0, 1.0, 2.0])
        assert t.toCPU(device) is None
        assert _core._deviceToDLDevice(device) == t.__dlpack_device__()
        np.testing.assert_array_equal(np.array(T(np.ones(2), device)), [1.0, 1.0])
        np.testing.assert_array_equal(np.array(core.autograd.copy_to_device(t, device)), [0.0, 1.0, 2.0])
        assert T.randn([3], 0.0, 1.0, device).shape == (3,)
    with pytest.raises(ValueError):
        t.toGPU(t.device)  # still the CPU code


def test_device_code_pickles_and_rejects_arguments():
    d = T.zeros([1]).device
    back = pickle.loads(pickle.dumps(d))
    assert back == 0 and back() == 0
    with pytest.raises(TypeError):
        d(1)


# ---- torvane_core helpers ---------------------------------------------------------------


@pytest.mark.parametrize(
    "np_dtype,mask,value",
    [("float32", np.array([[True, False, True], [False, False, True]]), 9.5),
     ("int64", np.array([1, 0, 2]), -4),  # non-bool mask broadcast over rows
     ("complex64", np.array([[True], [False]]), 1 - 1j),
     ("bool", np.array(True), False),
     ("uint8", np.array([0.0, 0.5, 0.0]), 200)],
)
def test_masked_fill_matches_numpy_where(np_dtype, mask, value):
    a = sample(np_dtype, (2, 3))
    t = T(a)
    assert core.masked_fill_(t, T(mask), value) is None
    np.testing.assert_array_equal(np.asarray(t), np.where(mask != 0, np.array(value).astype(np_dtype), a))


def test_masked_fill_refuses_a_mask_that_does_not_broadcast():
    with pytest.raises(ValueError):
        core.masked_fill_(T.zeros([2, 3]), T(np.ones(4, bool)), 1.0)


@pytest.mark.parametrize(
    "arr",
    [np.ones((3, 4)), np.zeros(5, np.int32), np.array([0, 0, 3], np.uint8), np.array([], np.float32),
     np.array([np.nan, 1.0]), np.array([0j, 1e-30j]), np.array(False), np.eye(4)[::2, 1::2],
     np.zeros(100_000, np.float32), np.r_[np.ones(99_999), 0.0]],
)
def test_all_any_match_numpy(arr):
    t = view_of(arr) if not arr.flags.c_contiguous else T(arr)
    assert core.all(t) is bool(np.all(arr)) and core.any(t) is bool(np.any(arr))


def test_grad_mode_switch_and_device_codes():
    assert core.DEV_CPU == 0 and core.DEV_GPU_0 == 1000
    assert core.is_grad_enabled() is True
    try:
        core.set_grad_enabled(False)
        assert core.is_grad_enabled() is False
    finally:
        core.set_grad_enabled(True)
    assert core.is_grad_enabled() is True


# ---- factories ----------------------------------------------------------------------------


SHAPES = [5, [2, 3], (4,), (), [0, 3], T.zeros([2, 2]).shape]


@pytest.mark.parametrize("shape", SHAPES, ids=str)
@pytest.mark.parametrize("dtype", [None, -1, D.float64, 5, D.complex64, D.bool])
def test_simple_factories(shape, dtype):
    np_shape = (shape,) if isinstance(shape, int) else tuple(shape)
    np_dtype = "float32" if dtype in (None, -1) else str(D(dtype))
    for got, expected in [
        (T.zeros(shape, None, dtype), np.zeros(np_shape, np_dtype)),
        (T.ones(shape, core.DEV_CPU, dtype), np.ones(np_shape, np_dtype)),
        (T.full(shape, 3, None, dtype), np.full(np_shape, 3).astype(np_dtype)),
        (T.empty(shape, None, dtype), None),
    ]:
        assert got.shape == np_shape and str(got.dtype) == np_dtype
        assert not got.requires_grad and got.is_leaf
        if expected is not None:
            np.testing.assert_array_equal(np.asarray(got), expected)


def test_full_values_and_bfloat16():
    np.testing.assert_array_equal(np.asarray(T.full([2], 1.5 + 2j, None, D.complex128)), [1.5 + 2j] * 2)
    np.testing.assert_array_equal(np.asarray(T.full(3, 2**62 + 3, None, D.int64)), [2**62 + 3] * 3)
    np.testing.assert_array_equal(np.asarray(T.ones([2], None, D.bfloat16).toDtype(D.float32)), [1, 1])
    with pytest.raises(TypeError):
        T.full([2], 1j, None, D.float32)


@pytest.mark.parametrize(
    "shape,exc",
    [([-1, 2], ValueError), ([2.0], TypeError), ("ab", TypeError), (2.5, TypeError), (None, TypeError)],
)
def test_factories_validate_shapes(shape, exc):
    with pytest.raises(exc):
        T.zeros(shape)


@pytest.mark.parametrize(
    "args,dtype",
    [((0, 10, 1), None), ((1, 61, 1), None), ((0, 10, 3), None), ((10, 0, -3), None), ((5, 5, 1), None),
     ((5, 0, 1), None), ((0.5, 4, 0.5), None), ((0, 1, 0.1), None), ((-2, 3, 1), D.float64),
     ((0, 6, 2), D.int16), ((0.0, 5.0, 1.25), D.float64), ((2, 7, 1), D.uint8), ((0, 3, 1), D.bfloat16)],
)
def test_arange_matches_numpy(args, dtype):
    t = T.arange(*args, None, dtype)
    if dtype is None:
        expected = np.arange(*args).astype("int64" if all(isinstance(a, int) for a in args) else "float32")
    elif dtype == D.bfloat16:
        expected = np.arange(*args).astype(np.float32)
        t = t.toDtype(D.float32)
    else:
        expected = np.arange(*args).astype(str(dtype))
    assert np.asarray(t).dtype == expected.dtype
    np.testing.assert_allclose(np.asarray(t), expected, rtol=1e-6)


@pytest.mark.parametrize(
    "args,dtype,exc",
    [((0, 5, 1), D.bool, TypeError), ((0, 5, 1), D.complex64, TypeError), ((0, 5, 0), None, ValueError),
     ((0, 300, 1), D.uint8, OverflowError), ((0, 1j, 1), None, TypeError)],
)
def test_arange_refusals(args, dtype, exc):
    with pytest.raises(exc):
        T.arange(*args, None, dtype)


@pytest.mark.parametrize("start,end,n", [(0, 1, 5), (-3, 7.5, 11), (2, 2, 3), (1, 5, 1), (0, 1, 0), (5, -5, 4)])
@pytest.mark.parametrize("dtype", [None, D.float64, D.int32, D.complex128])
def test_linspace_and_logspace_match_numpy(start, end, n, dtype):
    np_dtype = "float32" if dtype is None else str(dtype)
    got = np.asarray(T.linspace(start, end, n, None, dtype))
    expected = np.linspace(start, end, n).astype(np_dtype)
    assert got.dtype == expected.dtype
    np.testing.assert_allclose(got, expected, rtol=1e-6)
    if dtype != D.int32:
        for base in (10.0, 2.0):
            got = np.asarray(T.logspace(start / 4, end / 4, n, base, None, dtype))
            np.testing.assert_allclose(got, np.logspace(start / 4, end / 4, n, base=base).astype(np_dtype),
                                       rtol=1e-6)


def test_spaced_factories_refuse_negative_counts():
    with pytest.raises(ValueError):
        T.linspace(0, 1, -1)
    with pytest.raises(ValueError):
        T.eye(-2)


@pytest.mark.parametrize("n,offset", [(4, 0), (4, 1), (4, -2), (3, 5), (0, 0), (1, 0)])
@pytest.mark.parametrize("dtype", [None, D.int64, D.complex64, D.bool])
def test_eye_matches_numpy(n, offset, dtype):
    np_dtype = "float32" if dtype is None else str(dtype)
    got = np.asarray(T.eye(n, offset, None, dtype))
    np.testing.assert_array_equal(got, np.eye(n, k=offset, dtype=np_dtype))
    assert got.dtype == np.dtype(np_dtype)


# ---- numpy export ---------------------------------------------------------------------------


@pytest.mark.parametrize("np_dtype", NP_DTYPES)
def test_numpy_export_without_copy_shares_writable_memory(np_dtype):
    t = T(sample(np_dtype))
    arr = np.array(t, copy=False)
    assert arr.dtype == np.dtype(np_dtype) and arr.shape == (3, 4) and arr.flags.writeable
    assert arr.ctypes.data == t.data_ptr()
    arr[0, 0] = arr[1, 1]
    assert np.asarray(t)[0, 0] == arr[1, 1]
    c = np.array(t, copy=True)
    assert c.ctypes.data != t.data_ptr()
    np.testing.assert_array_equal(c, arr)


@pytest.mark.parametrize("layout", ["slice", "transpose", "negative strides", "0-d", "empty", "broadcast (stride 0)"])
def test_numpy_export_of_strided_views(layout):
    a = LAYOUTS[layout]()
    v = view_of(a)
    arr = np.array(v, copy=False)
    np.testing.assert_array_equal(arr, a)
    assert arr.strides == a.strides and (a.size == 0 or arr.ctypes.data == a.ctypes.data)


def test_numpy_export_with_a_dtype():
    t = T(np.arange(3, dtype=np.int32))
    np.testing.assert_array_equal(np.array(t, dtype=np.float64), [0.0, 1.0, 2.0])
    assert np.asarray(t, dtype=np.int32).ctypes.data == t.data_ptr()
    with pytest.raises(ValueError):
        np.array(t, dtype=np.float64, copy=False)


def test_numpy_export_keeps_the_memory_alive():
    t = T(np.arange(1000.0))
    arr = np.asarray(t)
    t.shallow_copy_raw_data(T.zeros([2]))  # the tensor lets go of its memory
    del t
    gc.collect()
    np.testing.assert_array_equal(arr, np.arange(1000.0))


@pytest.mark.parametrize("copy", [None, True, False])
def test_numpy_export_refuses_bfloat16(copy):
    with pytest.raises(TypeError, match="bfloat16"):
        np.array(T.zeros([2], None, D.bfloat16), copy=copy)


def test_numpy_export_of_a_conjugated_tensor():
    c = conj_of(T(np.array([1 + 2j], np.complex64)))
    np.testing.assert_array_equal(np.array(c), [1 - 2j])
    np.testing.assert_array_equal(np.asarray(c), [1 - 2j])
    with pytest.raises(ValueError, match="resolve_conj"):
        np.array(c, copy=False)


# ---- pickle ----------------------------------------------------------------------------------


@pytest.mark.parametrize("code,requires_grad", [(c, False) for c in range(11)] + [(c, True) for c in range(6, 11)])
def test_pickle_round_trip(code, requires_grad):
    t = T(sample("float64", (2, 3)), None, code)
    t.requires_grad = requires_grad
    for protocol in (2, pickle.HIGHEST_PROTOCOL):
        r = pickle.loads(pickle.dumps(t, protocol=protocol))
        assert type(r) is T and r.dtype is t.dtype and r.shape == t.shape and r.device == t.device
        assert r.requires_grad == requires_grad and r.is_leaf
        assert r.data_ptr() != t.data_ptr()
        same = (lambda x: np.asarray(x.toDtype(D.float32))) if code == 10 else np.asarray
        np.testing.assert_array_equal(same(r), same(t))


@pytest.mark.parametrize("layout", ["slice", "transpose", "negative strides", "0-d", "empty", "broadcast (stride 0)"])
def test_pickle_of_strided_views(layout):
    a = LAYOUTS[layout]()
    r = pickle.loads(pickle.dumps(view_of(a)))
    assert r.is_contiguous()
    np.testing.assert_array_equal(np.asarray(r), a)


def test_pickle_rejects_corrupt_state():
    t = T.__new__(T)
    with pytest.raises(ValueError):
        t.__setstate__((b"\0" * 3, (2,), 6, 0, False))
