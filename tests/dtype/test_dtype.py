"""Dtype codes, tables, predicates, converters and the default dtype."""

import os
import subprocess
import sys
import types

import numpy as np
import pytest

import pytorvane.dtype as D
from pytorvane._core import QTensorDtype

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

CODES = [
    ("kbool", 0), ("kuint8", 1), ("kint8", 2), ("kint16", 3), ("kint32", 4), ("kint64", 5),
    ("kfloat32", 6), ("kfloat64", 7), ("kcomplex64", 8), ("kcomplex128", 9), ("kbfloat16", 10),
]


@pytest.fixture
def restore_default():
    saved = D.qtensor_default.default_dtype
    yield
    D.qtensor_default.default_dtype = saved


# ---- codes and tables ------------------------------------------------------------------


def test_codes_are_core_dtype_values():
    for name, code in CODES:
        value = getattr(D, name)
        assert isinstance(value, QTensorDtype)
        assert int(value) == code and value == QTensorDtype(code)
        assert "torch" not in str(value)
        assert D.torvane_dtype_map[code] is value
    assert list(D.torvane_dtype_map) == list(range(11))
    assert all(type(k) is int for k in D.torvane_dtype_map)


@pytest.mark.parametrize("alias,target", [
    ("BF_DTYPE", "kbfloat16"), ("F_DTYPE", "kfloat32"), ("D_DTYPE", "kfloat64"),
    ("C_DTYPE", "kcomplex64"), ("Z_DTYPE", "kcomplex128"),
])
def test_aliases_are_the_same_objects(alias, target):
    assert getattr(D, alias) is getattr(D, target)


def test_dtype_tuples_pair_by_position():
    assert D.torvane_complex_dtypes == (D.kcomplex64, D.kcomplex128, D.kcomplex64)
    assert D.torvane_float_dtypes == (D.kfloat32, D.kfloat64, D.kbfloat16)
    assert D.torvane_complex_float_dtypes == D.torvane_complex_dtypes + D.torvane_float_dtypes
    assert len(D.torvane_complex_float_dtypes) == 6


def test_numpy_table():
    names = ["bool", "uint8", "int8", "int16", "int32", "int64", "float32", "float64", "complex64",
             "complex128"]
    expected = [np.bool_, np.uint8, np.int8, np.int16, np.int32, np.int64, np.float32, np.float64,
                np.complex64, np.complex128]
    assert list(D.dtype_map) == [str(i) for i in range(10)] + names + ["None"]
    for i, (name, np_type) in enumerate(zip(names, expected)):
        assert D.dtype_map[str(i)] is np_type and D.dtype_map[name] is np_type
        # Callers look the table up with the text form of a code.
        assert D.dtype_map[str(D.torvane_dtype_map[i])] is np_type
    assert D.dtype_map["None"] is np.float32
    assert "10" not in D.dtype_map and None not in D.dtype_map
    assert D.torvane_2_np_dtype is D.dtype_map


# ---- predicates --------------------------------------------------------------------------


@pytest.mark.parametrize("fn,arg,expected", [
    (D.may_be_c_dtype, D.kcomplex64, True),
    (D.may_be_c_dtype, 8, True),
    (D.may_be_c_dtype, "torch.complex64", True),
    (D.may_be_c_dtype, "torch.complex128", False),
    (D.may_be_c_dtype, D.kcomplex128, False),
    (D.may_be_z_dtype, 9, True),
    (D.may_be_z_dtype, "torch.complex128", True),
    (D.may_be_z_dtype, 8, False),
    (D.may_be_f_dtype, D.kfloat32, True),
    (D.may_be_f_dtype, "torch.float32", True),
    (D.may_be_f_dtype, D.kbfloat16, False),
    (D.may_be_f_dtype, "float32", False),
    (D.may_be_d_dtype, 7, True),
    (D.may_be_d_dtype, "torch.float64", True),
    (D.may_be_d_dtype, D.kfloat32, False),
    (D.may_be_d_dtype, None, False),
])
def test_predicates(fn, arg, expected):
    assert fn(arg) is expected


def test_predicates_accept_torch_dtypes():
    torch = pytest.importorskip("torch")
    assert D.may_be_c_dtype(torch.complex64) and D.may_be_z_dtype(torch.complex128)
    assert D.may_be_f_dtype(torch.float32) and D.may_be_d_dtype(torch.float64)
    assert not D.may_be_f_dtype(torch.float64)


def test_memoised_functions_need_hashable_arguments():
    for fn in (D.may_be_c_dtype, D.complex_dtype_to_float_dtype, D.float_dtype_to_complex_dtype,
               D.get_readable_dtype_str, D.valid_param_dtype):
        assert fn.cache_info().maxsize == 128
        with pytest.raises(TypeError):
            fn([D.kfloat32])


# ---- converters ------------------------------------------------------------------------


@pytest.mark.parametrize("arg,expected", [
    (D.kcomplex64, D.kfloat32), (D.kcomplex128, D.kfloat64),
])
def test_complex_to_float(arg, expected):
    assert D.complex_dtype_to_float_dtype(arg) is expected


@pytest.mark.parametrize("arg,expected", [
    (D.kfloat32, D.kcomplex64), (D.kfloat64, D.kcomplex128), (D.kbfloat16, D.kcomplex64),
])
def test_float_to_complex(arg, expected):
    assert D.float_dtype_to_complex_dtype(arg) is expected


def test_bfloat16_round_trip_gives_float32():
    assert D.complex_dtype_to_float_dtype(D.float_dtype_to_complex_dtype(D.kbfloat16)) is D.kfloat32


@pytest.mark.parametrize("fn,arg,message", [
    (D.complex_dtype_to_float_dtype, D.kfloat32, "not valid complex dtype " + str(D.kfloat32)),
    (D.complex_dtype_to_float_dtype, D.kint64, "not valid complex dtype int64"),
    (D.float_dtype_to_complex_dtype, D.kint64, "not valid float dtype"),
    (D.float_dtype_to_complex_dtype, D.kcomplex64, "not valid float dtype"),
    (D.complex_dtype_to_float_dtype, "torch.float32",
     "not valid complex dtype, expect torch.complex128,torch.complex64"),
    (D.float_dtype_to_complex_dtype, "torch.complex64",
     "not valid float dtype, expect torch.float64,torch.float32 or torch.bfloat16"),
])
def test_converter_refusals(fn, arg, message):
    with pytest.raises(AssertionError) as info:
        fn(arg)
    assert str(info.value) == message


def test_converters_on_torch_dtypes():
    torch = pytest.importorskip("torch")
    cases = [
        (D.float_dtype_to_complex_dtype, torch.float32, torch.complex64),
        (D.float_dtype_to_complex_dtype, torch.bfloat16, torch.complex64),
        (D.float_dtype_to_complex_dtype, torch.float64, torch.complex128),
        (D.complex_dtype_to_float_dtype, torch.complex64, torch.float32),
        (D.complex_dtype_to_float_dtype, torch.complex128, torch.float64),
    ]
    for fn, arg, expected in cases:
        assert fn(arg) is expected
    with pytest.raises(AssertionError, match="not valid complex dtype, expect"):
        D.complex_dtype_to_float_dtype(torch.float32)


def test_converters_without_torch_use_the_placeholder(monkeypatch):
    # torch missing: the placeholder from the backend stubs stands in and
    # refuses the first attribute read.
    class TorchMock:
        def __getattr__(self, name):
            raise ModuleNotFoundError(f"No module named 'torch.{name}'. PyTorch is not installed.")

    stub = types.ModuleType("pytorvane.backends_stub")
    stub.TorchMock = TorchMock
    monkeypatch.setitem(sys.modules, "torch", None)
    monkeypatch.setitem(sys.modules, "pytorvane.backends_stub", stub)
    with pytest.raises(ModuleNotFoundError, match="torch.complex128"):
        D.complex_dtype_to_float_dtype("torch.complex64 (no torch)")
    with pytest.raises(ModuleNotFoundError, match="torch.float32"):
        D.float_dtype_to_complex_dtype("torch.float32 (no torch)")


def test_converters_with_assertions_disabled():
    code = (
        "import pytorvane.dtype as D\n"
        "def err(f, a):\n"
        "    try:\n"
        "        return 'returned %r' % (f(a),)\n"
        "    except Exception as e:\n"
        "        return type(e).__name__ + ': ' + str(e)\n"
        "import torch\n"
        "print(err(D.complex_dtype_to_float_dtype, torch.float32))\n"
        "print(err(D.float_dtype_to_complex_dtype, torch.int32))\n"
        "print(err(D.float_dtype_to_complex_dtype, D.kint64).split(':')[0])\n"
    )
    pytest.importorskip("torch")
    out = subprocess.run([sys.executable, "-O", "-c", code], cwd=REPO, capture_output=True, text=True,
                         check=True).stdout.splitlines()
    assert out == [
        "ValueError: complex64 or complex128 is supported.",
        # Refused rather than answered with None.
        "ValueError: float32, float64 or bfloat16 is supported.",
        "ValueError",
    ]


def test_failed_conversion_is_not_cached():
    before = D.complex_dtype_to_float_dtype.cache_info().currsize
    with pytest.raises(AssertionError):
        D.complex_dtype_to_float_dtype(D.kuint8)
    assert D.complex_dtype_to_float_dtype.cache_info().currsize == before


# ---- readable text and parameter dtypes ---------------------------------------------------------


def test_readable_dtype_str_returns_argument_and_caches_it():
    class Code:
        def __init__(self, v):
            self.v = v

        def __eq__(self, other):
            return isinstance(other, Code) and other.v == self.v

        def __hash__(self):
            return hash(("Code", self.v))

    first, second = Code(41), Code(41)
    assert D.get_readable_dtype_str(first) is first
    assert D.get_readable_dtype_str(second) is first
    assert D.get_readable_dtype_str(D.kint16) is D.kint16
    assert D.get_readable_dtype_str.__doc__ == "get data type string for data type"


@pytest.mark.parametrize("dtype,expected", [
    (D.kcomplex64, True), (D.kcomplex128, True), (D.kfloat32, True), (D.kfloat64, True),
    (D.kbfloat16, True), (D.kbool, False), (D.kuint8, False), (D.kint64, False), ("float32", False),
    (None, False),
])
def test_valid_param_dtype(dtype, expected):
    assert D.valid_param_dtype(dtype) is expected


# ---- default dtype ---------------------------------------------------------------------------


def test_default_dtype_starts_as_float32():
    code = "import pytorvane.dtype as D; print(int(D.get_default_dtype()))"
    out = subprocess.run([sys.executable, "-c", code], cwd=REPO, capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "6"
    assert D.Default_QTensor_Dtype().get_default_dtype() is D.kfloat32


@pytest.mark.parametrize("dtype", [D.kfloat64, D.kbfloat16, D.kfloat32])
def test_set_default_dtype_accepts_floats(restore_default, dtype):
    assert D.set_default_dtype(dtype) is None
    assert D.get_default_dtype() is dtype
    assert D.qtensor_default.default_dtype is dtype


@pytest.mark.parametrize("value,stored", [(7, D.kfloat64), (6.0, D.kfloat32), (np.int64(10), D.kbfloat16)])
def test_set_default_dtype_stores_the_code_value(restore_default, value, stored):
    # A number equal to a float code is accepted; the default is the code itself.
    D.set_default_dtype(value)
    assert D.get_default_dtype() is stored


@pytest.mark.parametrize("dtype", [D.kcomplex64, D.kcomplex128, D.kint32, D.kbool, "float32", None, 8, True])
def test_set_default_dtype_refuses_others(restore_default, dtype):
    D.set_default_dtype(D.kfloat64)
    with pytest.raises(ValueError) as info:
        D.set_default_dtype(dtype)
    assert str(info.value) == "Only float16,float64 or float32 can be set as default data type."
    assert D.get_default_dtype() is D.kfloat64


def test_holder_methods_work_on_their_own_instance(restore_default):
    before = D.get_default_dtype()
    holder = D.Default_QTensor_Dtype()
    holder.set_default_dtype(D.kbfloat16)
    assert holder.get_default_dtype() is D.kbfloat16
    assert D.get_default_dtype() is before  # the process default lives in qtensor_default only
    with pytest.raises(ValueError, match="Only float16,float64 or float32"):
        holder.set_default_dtype(D.kint8)
    assert holder.default_dtype is D.kbfloat16
