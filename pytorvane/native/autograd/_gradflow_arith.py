"""Arithmetic, products and contraction of the native autograd backend (being written)."""


class ArithmeticOps:
    pass
