"""Tensor exchange with other array libraries (numpy, torch, JAX, CuPy, ...)
through DLPack, without copying.

``from_dlpack`` imports a DLPack producer (an object with ``__dlpack__`` and
``__dlpack_device__``) or a bare capsule as a ``QTensor``; ``to_dlpack``
exports a tensor as a capsule. The import asks for versioned capsules (up to
1.0) and, for producers on a CUDA or ROCm device, hands over the core's
current stream so that the producer's pending work is visible on it.
"""

from pytorvane import _core

__all__ = ["from_dlpack", "to_dlpack"]

# The highest DLPack version the core's importer reads.
_MAX_VERSION = (1, 0)
_DL_CUDA = 2
_DL_ROCM = 10


def _capsule_of(producer):
    kwargs = {"max_version": _MAX_VERSION}
    try:
        device = producer.__dlpack_device__()
    except Exception:
        device = None
    if device is not None and device[0] in (_DL_CUDA, _DL_ROCM):
        kwargs["stream"] = _core._get_current_cuda_stream(device[1])
    try:
        return producer.__dlpack__(**kwargs)
    except TypeError:
        # A producer from before versioned capsules takes no max_version.
        del kwargs["max_version"]
        return producer.__dlpack__(**kwargs)


def from_dlpack(ext_tensor, *, copy: bool = False):
    """A ``QTensor`` over the memory of ``ext_tensor`` (a DLPack producer or
    capsule), on its device and with its dtype; ``copy`` gives the result
    memory of its own."""
    from pytorvane.tensor import QTensor

    copy = bool(copy)
    capsule = _capsule_of(ext_tensor) if hasattr(ext_tensor, "__dlpack__") else ext_tensor
    t = _core._from_dlpack(capsule)
    if copy:
        t = t.clone()
    return QTensor(t, None, device=t.device, dtype=t.dtype)


def to_dlpack(tensor, *, copy: bool = False):
    """The DLPack capsule of ``tensor``; ``copy`` exports a copy of its memory."""
    return tensor.__dlpack__(copy=bool(copy))
