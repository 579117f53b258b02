"""Quantum neural networks: variational circuits and the layers built on them."""


def __getattr__(name):
    # These names live with the SDK layers; importing the package loads neither them nor any SDK.
    if name == "grad":
        from .qnlayer import grad

        return grad
    if name == "QnLayerV2":
        from .qnlayer import QnLayerV2

        return QnLayerV2
    if name == "expval":
        from .bm3.measure import expval

        return expval
    if name == "ComplexEntanglingTemplate":
        # The SDK-v3 strongly entangling template under the name the ansatz module imports.
        from .bm3 import StronglyEntanglingTemplate

        return StronglyEntanglingTemplate
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
