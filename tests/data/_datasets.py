"""Datasets for the loader tests. They live in an importable module so that
worker processes started with "spawn" can unpickle them."""

import os
import time

import numpy as np

from pytorvane.data.data import Dataset, IterableDataset
from pytorvane.data.worker import get_worker_info


class Squares(Dataset):
    """Sample i: (a 2x3 float32 array of i, i * i)."""

    def __init__(self, n):
        self.n = n

    def __getitem__(self, i):
        if not 0 <= i < self.n:
            raise IndexError(i)
        return np.full((2, 3), i, np.float32), int(i) * int(i)

    def __len__(self):
        return self.n


class FailsAt(Squares):
    """Raises KeyError for the indices in ``bad``."""

    def __init__(self, n, bad):
        super().__init__(n)
        self.bad = set(bad)

    def __getitem__(self, i):
        if i in self.bad:
            raise KeyError("bad index {}".format(i))
        return super().__getitem__(i)


class SlowLowIndices(Squares):
    """Low indices take longer, so later batches arrive first."""

    def __getitem__(self, i):
        time.sleep(0.05 * max(0, 4 - i))
        return super().__getitem__(i)


class Sleeps(Squares):
    """Every sample takes ``seconds``."""

    def __init__(self, n, seconds):
        super().__init__(n)
        self.seconds = seconds

    def __getitem__(self, i):
        time.sleep(self.seconds)
        return super().__getitem__(i)


class MarkedSleeps(Sleeps):
    """Sleeps that first leave a file named after the worker's pid in ``where``:
    a worker seen there is inside a sample, holding none of the feed's locks."""

    def __init__(self, n, seconds, where):
        super().__init__(n, seconds)
        self.where = where

    def __getitem__(self, i):
        open(os.path.join(self.where, str(os.getpid())), "w").close()
        return super().__getitem__(i)


class WhoAmI(Dataset):
    """Sample i: the worker's pid and the first draw of numpy's global generator."""

    def __getitem__(self, i):
        return os.getpid(), float(np.random.random())

    def __len__(self):
        return 8


class Stream(IterableDataset):
    """The numbers 0 .. n-1, split between workers by worker id; reports
    ``reported`` as its length."""

    def __init__(self, n, reported=None):
        self.n = n
        self.reported = n if reported is None else reported

    def __iter__(self):
        info = get_worker_info()
        start, step = (0, 1) if info is None else (info.id, info.num_workers)
        return iter(range(start, self.n, step))

    def __len__(self):
        return self.reported


class MpiSeen(Squares):
    """Sample i: whether the process counts as a loader worker, whether it
    runs over MPI, and whether the distributed package (imported here, as a
    "spawn" worker that imports a script anew does) bound MPI in it."""

    def __getitem__(self, i):
        from pytorvane import config
        from pytorvane.distributed.CommHub import _CommHub

        return config.is_loader_worker(), config.get_is_mpi_used(), _CommHub.comm is not None
