"""One flat gradient buffer for a set of parameters and a chunked all-reduce over it.

Every gradient becomes a view of its own stretch of the buffer, so one pass of
collectives over the buffer reduces all gradients without staging copies.
Gradients are summed over the processes, never averaged: scale the loss or the
learning rate for a mean.
"""

from pytorvane.tensor import zeros

__all__ = ["post_grad_all_reduce", "all_grad_all_reduce", "BUCKET_SIZE_FOR_GRADIENTS_ALLREDUCE"]

# Elements (not bytes) per collective of ``all_grad_all_reduce``.
BUCKET_SIZE_FOR_GRADIENTS_ALLREDUCE = 1232896


def post_grad_all_reduce(all_parameters):
    """Makes the gradient of every parameter that requires one a zero-filled
    view of one new one-dimensional buffer (parameters in iteration order, no
    gaps) and returns the buffer; None when no parameter requires a gradient.

    All parameters must share the first one's device (``ValueError`` naming
    the first other one, before any gradient is touched); a dtype that differs
    from the first one's fails an assertion.
    """
    params = [p for p in all_parameters if p.requires_grad]
    total_elements = sum(p.numel() for p in params)
    if not params:
        return None
    dtype, device = params[0].dtype, params[0].device
    for index, p in enumerate(params):
        if p.device != device:
            name = getattr(p, "name", "") or f"#{index}"
            raise ValueError(f"parameter {name} lies on device {p.device}, but the gradient buffer lies on "
                             f"device {device} of the first parameter")
    all_grad = zeros(total_elements, dtype=dtype, device=device)
    offset = 0
    for p in params:
        n = p.numel()
        assert p.dtype == all_grad.dtype
        p.grad = all_grad[offset:offset + n].view(p.shape)
        offset += n
    return all_grad


def all_grad_all_reduce(Comm, large_tensor):
    """Sums ``large_tensor`` (a buffer of ``post_grad_all_reduce``) over the
    processes of ``Comm`` in place, one collective per chunk of at most
    ``BUCKET_SIZE_FOR_GRADIENTS_ALLREDUCE`` elements. Every process must call
    it at the same point with a buffer of the same length."""
    if large_tensor is None:
        return None
    sub_tensor_size = BUCKET_SIZE_FOR_GRADIENTS_ALLREDUCE
    n = large_tensor.numel()
    num_full_sub_tensors, remainder_size = divmod(n, sub_tensor_size)
    chunks = [large_tensor[i * sub_tensor_size:(i + 1) * sub_tensor_size] for i in range(num_full_sub_tensors)]
    if remainder_size > 0:
        chunks.append(large_tensor[num_full_sub_tensors * sub_tensor_size:])
    for chunk in chunks:
        Comm.all_reduce(chunk, "sum")
    return None
