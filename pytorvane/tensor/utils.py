"""Small helpers of the tensor modules."""


def maybe_wrap_dim(dim: int, ndim: int) -> int:
    """The non-negative axis that ``dim`` names in a tensor of ``ndim`` axes.

    A negative ``dim`` counts from the last axis. A tensor without axes takes
    the axes 0 and -1, both naming its single element. An axis outside the
    range raises ``IndexError``.
    """
    bound = ndim if ndim > 0 else 1
    if not -bound <= dim < bound:
        raise IndexError(
            "Dimension out of range (expected to be in range of [%d, %d], but got %s)" % (-bound, bound - 1, dim)
        )
    return dim + bound if dim < 0 else dim
