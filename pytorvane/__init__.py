"""pytorvane: quantum machine learning on a native C++ core (``pytorvane._core``)."""


def _preload_openblas():
    # _core links OpenBLAS from the scipy-openblas32 package. Loading it first,
    # with global symbols, lets the extension find it wherever that package is.
    import ctypes
    import os

    import scipy_openblas32

    path = os.path.join(scipy_openblas32.get_lib_dir(), scipy_openblas32.get_library(True))
    ctypes.CDLL(path, mode=ctypes.RTLD_GLOBAL)


_preload_openblas()

from pytorvane import _core  # noqa: E402
from pytorvane import utils  # noqa: E402,F401  (notes the core's unseeded state first)
from pytorvane.device import DEV_CPU, DEV_GPU, DEV_GPU_0  # noqa: E402,F401
from pytorvane.dtype import (  # noqa: E402,F401
    kbfloat16,
    kbool,
    kcomplex64,
    kcomplex128,
    kfloat32,
    kfloat64,
    kint8,
    kint16,
    kint32,
    kint64,
    kuint8,
)
