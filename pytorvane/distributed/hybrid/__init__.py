"""Hybrid data, pipeline and bit parallel training: the topology and process
grid of the three axes, the one-forward-one-backward schedule, the bit-group
scoped machine and layer, the pipeline engine and the training wrapper
(``pytorvane.distributed.hybrid.wrapper``, loaded on its own: it needs the
communication facade)."""

from pytorvane._install_hints import optional_import_hint

with optional_import_hint():
    from pytorvane.distributed.hybrid.hybrid_distributed_qengine import HybridDistributedQEngine

__all__ = ["HybridDistributedQEngine"]
