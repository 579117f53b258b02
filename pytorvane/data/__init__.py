"""The data pipeline: samplers, datasets, the batch loader and image transforms.

The loader lives in ``pytorvane.data.batchfeed``, the datasets in
``pytorvane.data.data``, the transforms in ``pytorvane.data.transform``.
"""

from pytorvane.data import signal_handling, utils, worker  # noqa: F401
from pytorvane.data.sampler import Sampler

__all__ = ["Sampler"]
