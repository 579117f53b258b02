"""Torch tensors handed to the core's kernels and back, through DLPack: both
sides share the memory, nothing is copied."""

from pytorvane._install_hints import optional_import_hint

with optional_import_hint():
    import torch

from pytorvane import _core

# torch's own entries (its Python from_dlpack only hands a capsule on to the first); the core views a torch
# tensor through the export itself (torch_view, a builtin: no Python frame).
_torch_from_capsule = torch._C._from_dlpack
_core.torvane.torch_view_export(torch._C._to_dlpack)
_core.torvane.torch_tensor_export(torch.Tensor)

#: The core tensor over the memory of torch tensor ``t`` (lazy conjugate and negative views are resolved
#: first, which copies only those; autograd aside): the one view of a torch tensor in the core.
core_of = _core.torvane.torch_view
_core_grad_enabled = _core.torvane.is_grad_enabled
_set_core_grad_enabled = _core.torvane.set_grad_enabled


def torch_of(c):
    """The torch tensor over the memory of core tensor ``c``."""
    return _torch_from_capsule(c.__dlpack__())


def leaf(t):
    """``t`` as a core leaf that collects its gradient."""
    c = core_of(t)
    c.requires_grad = True
    return c


def vjp(run, grad, leaves):
    """The gradients (torch tensors) of the core ``leaves`` for the output of
    ``run()`` weighted by the torch tensor ``grad``: ``run`` is recorded on the
    core's graph and the core's backward is run once."""
    was = _core_grad_enabled()
    _set_core_grad_enabled(True)
    try:
        out = run()
    finally:
        _set_core_grad_enabled(was)
    _core.torvane.autograd.backward([out], [core_of(grad)], inputs=list(leaves))
    return [torch_of(c.grad()) for c in leaves]
