"""Checks of torch-flavour operators against a machine's state."""

try:
    import torch
except ImportError:
    from pytorvane.backends_stub import TorchMock

    torch = TorchMock()


def _raw(t):
    data = getattr(t, "data", t)
    return data if isinstance(data, torch.Tensor) else None


def _check_op_dtype_with_qm(name, params, states):
    """``ValueError`` naming the operator ``name`` when its parameters are
    not of the real precision of the machine's complex ``states`` (float32
    with complex64, float64 with complex128); True otherwise, and when either
    is not a tensor."""
    p, s = _raw(params), _raw(states)
    if p is None or s is None or not s.is_complex() or not p.is_floating_point():
        return True
    if p.dtype != s.real.dtype:
        raise ValueError(f"{name}: parameters of dtype {p.dtype} do not match a machine state of dtype {s.dtype}")
    return True
