"""Index samplers against numpy's generators as the oracle."""

import numpy as np
import pytest

from pytorvane.data import Sampler
from pytorvane.data.sampler import BatchSampler, RandomSampler, SequentialSampler


@pytest.mark.parametrize("source, batch_size, drop_last, expected", [
    (range(10), 3, False, [[0, 1, 2], [3, 4, 5], [6, 7, 8], [9]]),
    (range(10), 3, True, [[0, 1, 2], [3, 4, 5], [6, 7, 8]]),
    (range(3), 5, False, [[0, 1, 2]]),
    (range(3), 5, True, []),
    (range(4), 2.5, False, [[0, 1], [2, 3]]),
])
def test_batch_sampler_over_sequential(source, batch_size, drop_last, expected):
    sampler = BatchSampler(SequentialSampler(source), batch_size, drop_last)
    assert list(sampler) == expected and list(sampler) == expected  # a second pass is a fresh one
    assert len(sampler) == len(expected)


def test_batch_sampler_over_a_plain_list_yields_distinct_lists():
    sampler = BatchSampler([5, 7, 9], 2, False)
    it = iter(sampler)
    first = next(it)
    assert first == [5, 7] and next(it) == [9] and len(sampler) == 2
    assert first == [5, 7]  # not reused by the sampler


def test_sequential_sampler_follows_the_source_length():
    source = list(range(3))
    sampler = SequentialSampler(source)
    assert list(sampler) == [0, 1, 2] and len(sampler) == 3
    source.append(3)
    assert list(sampler) == [0, 1, 2, 3]


@pytest.mark.parametrize("num_samples", [None, 5, 25])
def test_random_sampler_without_replacement_is_a_run_of_permutations(num_samples):
    sampler = RandomSampler(range(10), num_samples=num_samples, seed=7)
    total = 10 if num_samples is None else num_samples
    rng = np.random.default_rng(7)
    expected = np.concatenate([rng.permutation(10) for _ in range(total // 10)]
                              + [rng.permutation(10)[:total % 10]])
    assert list(sampler) == list(expected) == list(sampler)
    assert len(sampler) == total
    counts = np.bincount(np.array(list(sampler)), minlength=10)
    assert counts.min() >= total // 10 and counts.max() <= -(-total // 10)


def test_random_sampler_with_replacement_draws_blocks_of_32():
    sampler = RandomSampler(range(10), replacement=1, num_samples=70, seed=3)
    rng = np.random.default_rng(3)
    expected = np.concatenate([rng.choice(10, size=32, replace=True), rng.choice(10, size=32, replace=True),
                               rng.choice(10, size=6, replace=True)])
    assert sampler.replacement is True
    assert list(sampler) == list(expected)


def test_random_sampler_without_seed_follows_numpys_global_generator():
    sampler = RandomSampler(range(20))
    np.random.seed(5)
    first = list(sampler)
    second = list(sampler)
    np.random.seed(5)
    assert list(sampler) == first and sorted(first) == list(range(20))
    assert first != second


def test_batched_random_sampler():
    batches = list(BatchSampler(RandomSampler(range(10), seed=42), batch_size=3, drop_last=False))
    order = list(np.random.default_rng(42).permutation(10))
    assert batches == [order[0:3], order[3:6], order[6:9], order[9:]]


@pytest.mark.parametrize("make, error, text", [
    (lambda: RandomSampler([]), ValueError,
     "num_samples should be a positive integer value, but got num_samples=0"),
    (lambda: RandomSampler(range(3), num_samples=0), ValueError,
     "num_samples should be a positive integer value, but got num_samples=0"),
    (lambda: RandomSampler(range(3), num_samples=-3), ValueError,
     "num_samples should be a positive integer value, but got num_samples=-3"),
    (lambda: RandomSampler(range(3), num_samples="4"), TypeError,
     "Argument 'num_samples' has incorrect type (expected int, got str)"),
    (lambda: BatchSampler(range(3), 0, False), ValueError,
     "batch_size should be a positive integer value, but got batch_size=0"),
    (lambda: BatchSampler(range(3), 0.5, False), ValueError,
     "batch_size should be a positive integer value, but got batch_size=0"),
    (lambda: BatchSampler(range(3), None, False), TypeError,
     "Argument 'batch_size' has incorrect type (expected int, got NoneType)"),
])
def test_refused_arguments(make, error, text):
    with pytest.raises(error) as info:
        make()
    assert str(info.value) == text


def test_argument_conversions():
    assert RandomSampler(range(5), num_samples=2.7).num_samples == 2
    assert BatchSampler(range(3), 2, "no").drop_last is True
    assert BatchSampler(range(3), 2, []).drop_last is False


def test_random_sampler_over_a_shrunken_source_fails_at_the_first_index():
    source = [1, 2]
    sampler = RandomSampler(source, num_samples=3)
    source.clear()
    with pytest.raises(ZeroDivisionError):
        next(iter(sampler))


def test_base_sampler_has_no_pass_and_no_length():
    with pytest.raises(NotImplementedError):
        iter(Sampler(None))
    with pytest.raises(TypeError):
        len(Sampler(None))
