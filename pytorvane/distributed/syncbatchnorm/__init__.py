"""Batch normalisation whose statistics span the batches of all processes."""

from pytorvane.distributed.syncbatchnorm.syncnorm import SyncBatchNorm

__all__ = ["SyncBatchNorm"]
