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


# The core's kernels thread over a pool of the core's own (csrc/core/thread_pool.h),
# whose threads sleep soon after they run out of work. The OpenMP runtime the
# core links is torch's when both are loaded: its wait settings (OMP_WAIT_POLICY,
# GOMP_SPINCOUNT) stay the runtime's defaults unless the user sets them.
from pytorvane import _core  # noqa: E402,F401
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


def __getattr__(name):
    # The version is read when first asked for, not at import: looking up the
    # distribution's metadata scans the path.
    if name == "__version__":
        version = _read_version()
        globals()["__version__"] = version
        return version
    raise AttributeError(f"module 'pytorvane' has no attribute {name!r}")


def _read_version():
    """The installed distribution's version; from a checkout that is not
    installed, the one its pyproject.toml declares."""
    import importlib.metadata

    try:
        return importlib.metadata.version("pytorvane")
    except importlib.metadata.PackageNotFoundError:
        pass
    import pathlib
    import tomllib

    try:
        with open(pathlib.Path(__file__).resolve().parent.parent / "pyproject.toml", "rb") as f:
            project = tomllib.load(f).get("project", {})
    except (OSError, tomllib.TOMLDecodeError):
        project = {}
    return project.get("version", "0+unknown") if project.get("name") == "pytorvane" else "0+unknown"


def set_num_threads(n):
    """Sets the number of threads the core's parallel kernels use, the calling
    thread among them, for every call that follows (as ``torch.set_num_threads``
    does for torch's). ``n`` is an int from 1 to 1024."""
    _core.set_num_threads(n)


def get_num_threads():
    """The number of threads the core's parallel kernels use, the calling thread
    among them: what ``set_num_threads`` set, else ``OMP_NUM_THREADS`` when it
    is set, else the CPUs this process may run on, shared among the ranks an
    MPI launcher started on this node."""
    return _core.get_num_threads()
