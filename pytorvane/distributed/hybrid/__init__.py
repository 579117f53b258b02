"""Hybrid data, pipeline and bit parallel training: the topology and process
grid of the three axes, the one-forward-one-backward schedule, the bit-group
scoped machine and layer, the pipeline engine and the training wrapper
(``pytorvane.distributed.hybrid.wrapper``, loaded on its own: it needs the
communication facade).

Entry points: ``wrapper.HybridParallelTrainingWrapper``, which every process
of the job builds over the whole layer list, and ``HybridDistributedQEngine``
(here), the machine of a circuit whose state is sharded over a bit group,
held in a ``DistQnLayerAdjoint`` that the wrapper confines to that group.
``grid.HybridParallelGrid``, ``topo.HybridTopology``,
``schedule.HybridTrainSchedule`` and ``engine.HybridQuantumPipelineEngine``
are the pieces the wrapper builds."""

from pytorvane._install_hints import optional_import_hint

with optional_import_hint():
    from pytorvane.distributed.hybrid.hybrid_distributed_qengine import HybridDistributedQEngine

__all__ = ["HybridDistributedQEngine"]
