"""Process-wide configuration flags.

Nothing here probes the machine: MPI use is what the user (``set_is_mpi_used``)
or the launcher (environment variable ``PYTORVANE_USE_MPI``) says, so importing
the package never starts MPI by accident. A worker process of the data
loader never runs over MPI (``is_loader_worker``). The flags are plain module
state, like the rest of the package's process state.
"""

import importlib
import importlib.util
import os
import sys

from pytorvane._core import torvane as _torvane
from pytorvane.device import env_flag
from pytorvane.utils._args import as_int

__all__ = [
    "get_if_grad_enabled",
    "get_is_mpi_used",
    "set_is_mpi_used",
    "is_loader_worker",
    "get_is_dist_init",
    "set_is_dist_init",
    "get_dist_dot_thr",
    "set_dist_dot_thr",
    "is_opt_einsum_available",
]

_TORCH_BACKENDS = ("torch", "torch-native")

# Set by the data loader in the environment its worker processes start
# with. A worker inherits PYTORVANE_USE_MPI and the MPI launcher's variables
# but is no process of the job: starting MPI there (a "spawn" worker imports
# the script, and so the distributed package, anew) kills it. The value is
# the loader's process id, so the loader itself, whose environment holds the
# mark while it starts them, is no worker.
LOADER_WORKER_VARIABLE = "PYTORVANE_LOADER_WORKER_OF"

_is_mpi_used = None  # None: follow PYTORVANE_USE_MPI
_is_dist_init = False
# Above this many elements the distributed dot product works element-wise;
# every process must use the same value.
_dist_dot_thr = 1 << 62


# The active backend's name, asked of the backend registry: the registry
# stands above this module and hands its question over when it loads. Until
# then no backend but the native one can be active.
_backend_name = None


def _follow_backend_name(query) -> None:
    """Called by the backend registry: ``query()`` answers the active backend's name."""
    global _backend_name
    _backend_name = query


def get_if_grad_enabled() -> bool:
    """Whether gradient recording is on (False inside ``no_grad``), for the
    active backend."""
    torch = sys.modules.get("torch")
    if torch is not None and _backend_name is not None and _backend_name() in _TORCH_BACKENDS:
        return torch.is_grad_enabled()
    return _torvane.is_grad_enabled()


def is_loader_worker() -> bool:
    """Whether this process is a worker that the data loader started."""
    owner = os.environ.get(LOADER_WORKER_VARIABLE)
    return owner is not None and owner != str(os.getpid())


def get_is_mpi_used() -> bool:
    """Whether the package runs over MPI: never in a data-loader worker."""
    if is_loader_worker():
        return False
    if _is_mpi_used is not None:
        return _is_mpi_used
    return bool(env_flag("PYTORVANE_USE_MPI"))


def set_is_mpi_used(flag) -> None:
    """Set whether the package runs over MPI; None goes back to the environment."""
    global _is_mpi_used
    _is_mpi_used = None if flag is None else bool(flag)


def get_is_dist_init() -> bool:
    """Whether a communication controller has been set up in this process."""
    return _is_dist_init


def set_is_dist_init(flag) -> None:
    global _is_dist_init
    _is_dist_init = bool(flag)


def get_dist_dot_thr() -> int:
    """Element count above which the distributed dot product runs element-wise."""
    return _dist_dot_thr


def set_dist_dot_thr(threshold) -> None:
    global _dist_dot_thr
    threshold = as_int(threshold, "threshold")
    if threshold < 0:
        raise ValueError(f"the distributed dot threshold should be >= 0, got {threshold}")
    _dist_dot_thr = threshold


def is_opt_einsum_available() -> bool:
    """Whether the optional contraction-order optimiser opt_einsum is installed."""
    return __getattr__("_opt_einsum") is not None


def __getattr__(name):
    # ``_opt_einsum`` (the opt_einsum module, or None when it is missing) is
    # imported on first use only, to keep importing the package light.
    if name == "_opt_einsum":
        module = None
        if importlib.util.find_spec("opt_einsum") is not None:
            module = importlib.import_module("opt_einsum")
        globals()["_opt_einsum"] = module
        return module
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
