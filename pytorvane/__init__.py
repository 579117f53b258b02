"""pytorvane: quantum machine learning on a native C++ core (``pytorvane._core``)."""


def _preload_openblas():
    # _core links OpenBLAS from the scipy-openblas32 package. Loading it first,
    # with global symbols, lets the extension find it wherever that package is.
    # The core runs OpenBLAS on one thread (its products split over the core's
    # own pool), so OpenBLAS need not start a server of threads that would spin
    # beside the core's: it reads this variable once, when the package loads it.
    import ctypes
    import os

    ours = "OPENBLAS_NUM_THREADS" not in os.environ
    if ours:
        os.environ["OPENBLAS_NUM_THREADS"] = "1"
    try:
        import scipy_openblas32

        path = os.path.join(scipy_openblas32.get_lib_dir(), scipy_openblas32.get_library(True))
        ctypes.CDLL(path, mode=ctypes.RTLD_GLOBAL)
    finally:
        if ours:
            del os.environ["OPENBLAS_NUM_THREADS"]


_preload_openblas()


# OpenMP threads that finish a parallel region spin-wait before sleeping;
# libgomp's default spin (300k rounds) outlasts the gap between the short
# regions of a circuit run gate by gate, so idle workers burn the cores the
# next region needs and a 16-qubit circuit runs slower on 4 threads than on
# one. A short spin keeps back-to-back regions cheap. libgomp reads this once
# when it loads (with _core, unless torch loaded it first), so the variable is
# only set for that moment and never overrides the user's own wait settings.
_SPIN_VARS = ("OMP_WAIT_POLICY", "GOMP_SPINCOUNT")
_SHORT_SPIN = "10000"


def _import_core():
    import os

    ours = not any(v in os.environ for v in _SPIN_VARS)
    if ours:
        os.environ["GOMP_SPINCOUNT"] = _SHORT_SPIN
    try:
        from pytorvane import _core
    finally:
        if ours:
            del os.environ["GOMP_SPINCOUNT"]
    return _core


_core = _import_core()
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
