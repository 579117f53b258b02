"""Index samplers: what a loader iterates to know which samples to read.

A sampler's ``__iter__`` starts one pass over dataset indices; ``__len__``,
where it exists, is the number of items one pass yields.
"""

from typing import Iterator, List, Optional, Sized

import numpy as np

from pytorvane.utils._args import as_int, as_optional_int

__all__ = ["Sampler", "SequentialSampler", "RandomSampler", "BatchSampler"]

# With replacement, indices are drawn this many at a time.
_DRAW_BLOCK = 32


class Sampler:
    """Base of every sampler. Subclasses provide ``__iter__`` (a fresh
    iterator over indices for one pass) and usually ``__len__``."""

    def __init__(self, data_source: Optional[Sized]):
        pass

    def __iter__(self):
        raise NotImplementedError


class SequentialSampler(Sampler):
    """The indices 0 to ``len(data_source) - 1`` in order."""

    data_source: Sized

    def __init__(self, data_source: Sized):
        self.data_source = data_source

    def __iter__(self) -> Iterator[int]:
        return iter(range(len(self.data_source)))

    def __len__(self) -> int:
        return len(self.data_source)


class RandomSampler(Sampler):
    """A random order of the indices of ``data_source``.

    Without replacement a pass yields whole permutations (and the head of one
    more) until ``num_samples`` indices are out; with replacement it draws
    ``num_samples`` uniform indices. A given ``seed`` makes every pass the same;
    without one each pass takes its seed from numpy's global generator.
    """

    data_source: Sized
    replacement: bool

    def __init__(self, data_source: Sized, replacement: bool = False, num_samples: Optional[int] = None,
                 seed=None) -> None:
        replacement = bool(replacement)
        num_samples = as_optional_int(num_samples, "num_samples")
        self.data_source = data_source
        self.replacement = replacement
        self._num_samples = num_samples
        self.seed = seed
        if not isinstance(self.num_samples, int) or self.num_samples <= 0:
            raise ValueError("num_samples should be a positive integer value, "
                             "but got num_samples={}".format(self.num_samples))

    @property
    def num_samples(self) -> int:
        return len(self.data_source) if self._num_samples is None else self._num_samples

    def __iter__(self) -> Iterator[int]:
        n = len(self.data_source)
        if self.seed is None:
            generator = np.random.default_rng(np.random.randint(0, 4294967295))
        else:
            generator = np.random.default_rng(self.seed)
        if self.replacement:
            for _ in range(self.num_samples // _DRAW_BLOCK):
                yield from generator.choice(n, size=_DRAW_BLOCK, replace=True)
            yield from generator.choice(n, size=self.num_samples % _DRAW_BLOCK, replace=True)
        else:
            for _ in range(self.num_samples // n):
                yield from generator.permutation(n)
            yield from generator.permutation(n)[:self.num_samples % n]

    def __len__(self) -> int:
        return self.num_samples


class BatchSampler(Sampler):
    """Lists of ``batch_size`` consecutive indices of ``sampler`` (any
    iterable of indices); the last, shorter list is dropped when ``drop_last``."""

    def __init__(self, sampler, batch_size: int, drop_last: bool) -> None:
        batch_size = as_int(batch_size, "batch_size")
        drop_last = bool(drop_last)
        if not isinstance(batch_size, int) or batch_size <= 0:
            raise ValueError("batch_size should be a positive integer value, "
                             "but got batch_size={}".format(batch_size))
        self.sampler = sampler
        self.batch_size = batch_size
        self.drop_last = drop_last

    def __iter__(self) -> Iterator[List[int]]:
        if self.drop_last:
            sampler_iter = iter(self.sampler)
            while True:
                try:
                    batch = [next(sampler_iter) for _ in range(self.batch_size)]
                except StopIteration:
                    return
                yield batch
        else:
            batch = [0] * self.batch_size
            idx_in_batch = 0
            for idx in self.sampler:
                batch[idx_in_batch] = idx
                idx_in_batch += 1
                if idx_in_batch == self.batch_size:
                    yield batch
                    idx_in_batch = 0
                    batch = [0] * self.batch_size
            if idx_in_batch > 0:
                yield batch[:idx_in_batch]

    def __len__(self) -> int:
        if self.drop_last:
            return len(self.sampler) // self.batch_size
        return (len(self.sampler) + self.batch_size - 1) // self.batch_size
