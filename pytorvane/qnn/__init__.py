"""Quantum neural networks: variational circuits and the layers built on them."""


def __getattr__(name):
    # ``grad`` lives with the SDK layers; importing the package loads neither them nor any SDK.
    if name == "grad":
        from .qnlayer import grad

        return grad
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
