"""Device codes: ``DEV_CPU`` for the host, ``DEV_GPU_0 + i`` for GPU ``i``.

``DEV_GPU`` is the same code as ``DEV_GPU_0``: the first GPU, and the bound
below which a device code is not a GPU.

Two environment variables, read at every call, let tests and launchers state
what the machine offers: ``PYTORVANE_GPU_COUNT`` (an integer >= 0) overrides
the number of usable GPUs, and ``PYTORVANE_NCCL`` ("1"/"0", "true"/"false",
...) overrides whether NCCL support is present.
"""

import importlib.util
import os

from pytorvane._core import torvane as _torvane

DEV_CPU = _torvane.DEV_CPU
DEV_GPU_0 = _torvane.DEV_GPU_0
DEV_GPU = DEV_GPU_0

_TRUE_TEXTS = ("1", "true", "t", "yes", "y", "on")
_FALSE_TEXTS = ("0", "false", "f", "no", "n", "off", "")


def env_flag(name: str):
    """Truth value of the environment variable ``name``, or None when unset.
    A value that is no recognised yes/no text raises ``ValueError``."""
    text = os.environ.get(name)
    if text is None:
        return None
    text = text.strip().lower()
    if text in _TRUE_TEXTS:
        return True
    if text in _FALSE_TEXTS:
        return False
    raise ValueError(f"environment variable {name} should be a yes/no value such as 1 or 0, got {text!r}")


def get_gpu_max_count() -> int:
    """Number of GPUs the core can use: this build of the core has none, unless
    ``PYTORVANE_GPU_COUNT`` says otherwise."""
    text = os.environ.get("PYTORVANE_GPU_COUNT")
    if text is None:
        return 0
    try:
        count = int(text)
    except ValueError:
        count = -1
    if count < 0:
        raise ValueError(f"environment variable PYTORVANE_GPU_COUNT should be an integer >= 0, got {text!r}")
    return count


def if_nccl_compiled() -> bool:
    """Whether the package has NCCL support: the ``pytorvane.ncclbridge``
    module is present (``PYTORVANE_NCCL`` overrides)."""
    flag = env_flag("PYTORVANE_NCCL")
    if flag is not None:
        return flag
    return importlib.util.find_spec("pytorvane.ncclbridge") is not None


def get_readable_device_str(device) -> str:
    """Readable text of a device code: "cpu", "gpu:0", "gpu:1", ..."""
    if device == DEV_CPU:
        return "cpu"
    if device >= DEV_GPU_0:
        return f"gpu:{device - DEV_GPU_0}"
    return f"unknown device {device}"
