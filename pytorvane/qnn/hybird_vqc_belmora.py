"""Hybrid VQC layer on the quantum programming SDK v2: not provided.

The hybrid VQC layer (forward values from the SDK, gradients from the
state-vector run of the user's module) exists for the SDK v3 only, in
``pytorvane.qnn.bm3.hybird_vqc_belmora``. This module keeps the SDK-v2 class
name importable; constructing it says where the working layer is.
"""

__all__ = ["HybirdVQCBelmoraQVMLayer"]

_NOT_PROVIDED = ("the hybrid VQC layer is not provided for the SDK v2 (pybelmora); use "
                 "pytorvane.qnn.bm3.hybird_vqc_belmora.HybirdVQCBelmoraQVMLayer, which runs on the SDK v3")


class HybirdVQCBelmoraQVMLayer:
    """Placeholder of the SDK-v2 hybrid VQC layer: construction raises ``NotImplementedError``."""

    def __new__(cls, *args, **kwargs):
        raise NotImplementedError(_NOT_PROVIDED)
