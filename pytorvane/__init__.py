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


# The core's OpenMP threads wait for the next parallel region the way the
# runtime does by default (a bounded spin, then sleep), as torch's do: a
# shorter spin put the workers to sleep between the back-to-back regions of
# a layer step and between the gates of a circuit run one by one, and each
# wake-up then cost more than the region; an unbounded one would burn the
# cores of an idle process. Gates too small for threads never start a team
# (kStateGrain in csrc/core/parallel.h). OMP_WAIT_POLICY and GOMP_SPINCOUNT
# stay the user's to set.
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
