"""Dtype codes of pytorvane, the tables that group them, and the process-wide
default dtype.

The eleven codes are values of the core's ``QTensorDtype``. The predicates and
the two converters also accept torch dtypes (anything whose text contains
"torch"); torch is imported only when such a value reaches a converter.
"""

from functools import lru_cache
from typing import Any

import numpy as np

from pytorvane._core import QTensorDtype

kbool = QTensorDtype(0)
kuint8 = QTensorDtype(1)
kint8 = QTensorDtype(2)
kint16 = QTensorDtype(3)
kint32 = QTensorDtype(4)
kint64 = QTensorDtype(5)
kfloat32 = QTensorDtype(6)
kfloat64 = QTensorDtype(7)
kcomplex64 = QTensorDtype(8)
kcomplex128 = QTensorDtype(9)
kbfloat16 = QTensorDtype(10)

torvane_dtype_map = {
    0: kbool,
    1: kuint8,
    2: kint8,
    3: kint16,
    4: kint32,
    5: kint64,
    6: kfloat32,
    7: kfloat64,
    8: kcomplex64,
    9: kcomplex128,
    10: kbfloat16,
}

BF_DTYPE = kbfloat16
F_DTYPE = kfloat32
D_DTYPE = kfloat64
C_DTYPE = kcomplex64
Z_DTYPE = kcomplex128

# Paired by position: float32 <-> complex64, float64 <-> complex128 and
# bfloat16 -> complex64 (hence complex64 twice).
torvane_complex_dtypes = (kcomplex64, kcomplex128, kcomplex64)
torvane_float_dtypes = (kfloat32, kfloat64, kbfloat16)
torvane_complex_float_dtypes = torvane_complex_dtypes + torvane_float_dtypes


def _matches(dtype, code, torch_name):
    same = dtype == int(code)
    if same:
        return same
    return torch_name in str(dtype)


@lru_cache
def may_be_c_dtype(dtype):
    return _matches(dtype, C_DTYPE, "torch.complex64")


@lru_cache
def may_be_z_dtype(dtype):
    return _matches(dtype, Z_DTYPE, "torch.complex128")


@lru_cache
def may_be_f_dtype(dtype):
    return _matches(dtype, F_DTYPE, "torch.float32")


@lru_cache
def may_be_d_dtype(dtype):
    return _matches(dtype, D_DTYPE, "torch.float64")


def _import_torch():
    try:
        import torch
    except Exception:
        from pytorvane.backends_stub import TorchMock

        torch = TorchMock()
    return torch


@lru_cache
def complex_dtype_to_float_dtype(dtype):
    if "torch" in str(dtype):
        torch = _import_torch()
        assert dtype == torch.complex128 or dtype == torch.complex64, \
            "not valid complex dtype, expect torch.complex128,torch.complex64"
        if dtype == torch.complex64:
            return torch.float32
        if dtype == torch.complex128:
            return torch.float64
        raise ValueError("complex64 or complex128 is supported.")
    assert dtype in torvane_complex_dtypes, "not valid complex dtype " + str(dtype)
    return torvane_float_dtypes[torvane_complex_dtypes.index(dtype)]


@lru_cache
def float_dtype_to_complex_dtype(dtype):
    if "torch" in str(dtype):
        torch = _import_torch()
        assert dtype == torch.float32 or dtype == torch.float64 or dtype == torch.bfloat16, \
            "not valid float dtype, expect torch.float64,torch.float32 or torch.bfloat16"
        if dtype == torch.float32 or dtype == torch.bfloat16:
            return torch.complex64
        if dtype == torch.float64:
            return torch.complex128
        # Reached only with assertions off: refuse rather than answer None.
        raise ValueError("float32, float64 or bfloat16 is supported.")
    assert dtype in torvane_float_dtypes, "not valid float dtype"
    return torvane_complex_dtypes[torvane_float_dtypes.index(dtype)]


@lru_cache
def get_readable_dtype_str(dtype_int):
    """get data type string for data type"""
    return dtype_int


dtype_map = {
    "0": np.bool_,
    "1": np.uint8,
    "2": np.int8,
    "3": np.int16,
    "4": np.int32,
    "5": np.int64,
    "6": np.float32,
    "7": np.float64,
    "8": np.complex64,
    "9": np.complex128,
    "bool": np.bool_,
    "uint8": np.uint8,
    "int8": np.int8,
    "int16": np.int16,
    "int32": np.int32,
    "int64": np.int64,
    "float32": np.float32,
    "float64": np.float64,
    "complex64": np.complex64,
    "complex128": np.complex128,
    "None": np.float32,
}
torvane_2_np_dtype = dtype_map


class Default_QTensor_Dtype:
    def __init__(self) -> None:
        self.default_dtype = kfloat32

    def set_default_dtype(self, d: QTensorDtype) -> None:
        if d not in torvane_float_dtypes:
            raise ValueError("Only float16,float64 or float32 can be set as default data type.")
        # Keep the code value itself: a plain number equal to a code (6, 6.0)
        # passes the membership test but is no dtype for the tensor factories.
        self.default_dtype = torvane_float_dtypes[torvane_float_dtypes.index(d)]

    def get_default_dtype(self) -> QTensorDtype:
        return self.default_dtype


qtensor_default = Default_QTensor_Dtype()


def set_default_dtype(d: QTensorDtype) -> None:
    qtensor_default.set_default_dtype(d)


def get_default_dtype() -> QTensorDtype:
    return qtensor_default.get_default_dtype()


@lru_cache
def valid_param_dtype(dtype: Any) -> bool:
    return dtype in torvane_complex_float_dtypes
