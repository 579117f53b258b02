"""Device codes: ``DEV_CPU`` for the host, ``DEV_GPU_0 + i`` for GPU ``i``."""

from pytorvane._core import torvane as _torvane

DEV_CPU = _torvane.DEV_CPU
DEV_GPU_0 = _torvane.DEV_GPU_0
DEV_GPU = DEV_GPU_0


def get_gpu_max_count() -> int:
    """Number of GPUs the core can use; this build of the core has none."""
    return 0


def get_readable_device_str(device) -> str:
    """Readable text of a device code: "cpu", "gpu:0", "gpu:1", ..."""
    if device == DEV_CPU:
        return "cpu"
    if device >= DEV_GPU_0:
        return f"gpu:{device - DEV_GPU_0}"
    return f"unknown device {device}"
