"""A sampler that gives each process of a data-parallel job its own share of a dataset."""

import math
from typing import Optional

import numpy as np

import pytorvane.distributed as dist
from pytorvane.data import Sampler
from pytorvane.utils._args import as_int, as_optional_int

__all__ = ["DistributedSampler"]


class DistributedSampler(Sampler):
    """Restricts loading to one process's share of ``dataset``.

    Every process builds one over the same dataset with the same ``seed``;
    each yields the positions ``rank, rank + num_replicas, ...`` of one common
    index order, padded cyclically from its start (or, with ``drop_last``,
    truncated) so that all processes yield ``num_samples`` indices.

    Shuffling uses numpy's process-wide generator, reseeded with
    ``seed + epoch`` at the start of every pass: other users of that generator
    in the process see the reseeded state.
    """

    def __init__(self, dataset, num_replicas: Optional[int] = None, rank: Optional[int] = None,
                 shuffle: bool = True, seed: int = 0, drop_last: bool = False) -> None:
        num_replicas = as_optional_int(num_replicas, "num_replicas")
        rank = as_optional_int(rank, "rank")
        shuffle = bool(shuffle)
        seed = as_int(seed, "seed")
        drop_last = bool(drop_last)
        if num_replicas is None:
            num_replicas = as_int(dist.get_world_size(), "num_replicas")
        if rank is None:
            if not dist.is_available():
                raise RuntimeError("Requires distributed package to be available")
            rank = as_int(dist.get_rank(), "rank")
        if rank >= num_replicas or rank < 0:
            raise ValueError("Invalid rank {}, rank should be in the interval [0, {}]".format(
                rank, num_replicas - 1))
        self.dataset = dataset
        self.num_replicas = num_replicas
        self.rank = rank
        self.epoch = 0
        self.drop_last = drop_last
        n = len(self.dataset)
        if self.drop_last and n % self.num_replicas != 0:
            self.num_samples = math.ceil((n - self.num_replicas) / self.num_replicas)
        else:
            self.num_samples = math.ceil(n / self.num_replicas)
        self.total_size = self.num_samples * self.num_replicas
        self.shuffle = shuffle
        self.seed = seed

    def __iter__(self):
        n = len(self.dataset)
        if self.shuffle:
            np.random.seed(self.seed + self.epoch)
            indices = np.random.permutation(n).tolist()
        else:
            indices = list(range(n))
        if not self.drop_last:
            padding_size = self.total_size - len(indices)
            if padding_size <= len(indices):
                indices += indices[:padding_size]
            else:
                indices += (indices * math.ceil(padding_size / len(indices)))[:padding_size]
        else:
            indices = indices[:self.total_size]
        assert len(indices) == self.total_size
        indices = indices[self.rank:self.total_size:self.num_replicas]
        assert len(indices) == self.num_samples
        return iter(indices)

    def __len__(self) -> int:
        return self.num_samples

    def set_epoch(self, epoch: int) -> None:
        """Sets the epoch of the next passes. With ``shuffle`` true every epoch
        gives all replicas a new common order; otherwise the next iteration
        yields the same ordering."""
        self.epoch = as_int(epoch, "epoch")
