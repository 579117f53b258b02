"""The data pipeline: samplers, datasets, the batch loader and image transforms.

The loader ``BatchFeed`` lives in ``pytorvane.data.batchfeed``, the datasets in
``pytorvane.data.data``, the transforms in ``pytorvane.data.transform``.
"""

from pytorvane.data import signal_handling, utils, worker  # noqa: F401
from pytorvane.data.sampler import Sampler
from pytorvane.data.batchfeed import BatchFeed

__all__ = ["Sampler", "BatchFeed"]
