"""Comparisons, elementwise, reductions, shape and einsum of the native autograd backend (being written)."""


class ElementwiseOps:
    pass
