"""Collation of samples into batches and the fetchers that feed it."""

from collections import namedtuple

import numpy as np
import pytest

from pytorvane.data.collate import default_collate, default_convert
from pytorvane.data.fetch import _IterableDatasetFetcher, _MapDatasetFetcher
from pytorvane.dtype import kbool, kfloat32, kfloat64, kint32, kint64
from pytorvane.tensor import QTensor

Pair = namedtuple("Pair", "x y")


def values(t):
    return np.asarray(t.to_numpy())


def test_arrays_numbers_and_containers_keep_their_structure():
    rng = np.random.default_rng(0)
    images = [rng.standard_normal((2, 3)).astype(np.float32) for _ in range(4)]
    samples = [{"image": img, "label": i, "weight": 0.5 * i, "name": f"s{i}", "flag": i % 2 == 0,
                "pair": Pair(np.int32(i), [i, -i])} for i, img in enumerate(images)]
    batch = default_collate(samples)
    assert set(batch) == {"image", "label", "weight", "name", "flag", "pair"}
    assert batch["image"].dtype == kfloat32 and batch["image"].shape == [4, 2, 3]
    np.testing.assert_array_equal(values(batch["image"]), np.stack(images))
    assert batch["label"].dtype == kint64 and values(batch["label"]).tolist() == [0, 1, 2, 3]
    assert batch["weight"].dtype == kfloat64 and values(batch["weight"]).tolist() == [0, 0.5, 1.0, 1.5]
    assert batch["flag"].dtype == kbool and values(batch["flag"]).tolist() == [True, False, True, False]
    assert batch["name"] == ["s0", "s1", "s2", "s3"]
    pair = batch["pair"]
    assert type(pair) is Pair and pair.x.dtype == kint32 and values(pair.x).tolist() == [0, 1, 2, 3]
    assert type(pair.y) is list and [values(t).tolist() for t in pair.y] == [[0, 1, 2, 3], [0, -1, -2, -3]]


def test_tuples_and_tensors():
    samples = [(QTensor(np.full((2,), float(i))), np.float64(i)) for i in range(3)]
    batch = default_collate(samples)
    assert type(batch) is tuple
    np.testing.assert_array_equal(values(batch[0]), np.repeat(np.arange(3.0)[:, None], 2, axis=1))
    np.testing.assert_array_equal(values(batch[1]), np.arange(3.0))


@pytest.mark.parametrize("samples", [[1, 2.5], [True, 2], [2, True], [True, False], [1, 2], [0.5, 3, False],
                                     [1, np.float32(2.5)]], ids=str)
def test_plain_numbers_take_the_dtype_numpy_promotes_to_over_the_whole_batch(samples):
    batch = default_collate(samples)
    want = np.array(samples)
    assert values(batch).dtype == want.dtype
    np.testing.assert_array_equal(values(batch), want)


@pytest.mark.parametrize("samples, error", [
    ([[1, 2], [3]], RuntimeError),
    ([object(), object()], TypeError),
    ([1, "2"], TypeError),
    ([1.0, 2j], TypeError),
    ([2**64, 1], OverflowError),
])
def test_collate_refusals(samples, error):
    with pytest.raises(error):
        default_collate(samples)


def test_convert_turns_arrays_into_tensors_only():
    sample = {"a": np.arange(3), "b": (np.float32(2.5), "text", 7), "c": [np.ones(2)]}
    converted = default_convert(sample)
    assert isinstance(converted["a"], QTensor) and values(converted["a"]).tolist() == [0, 1, 2]
    b = converted["b"]
    assert type(b) is tuple and isinstance(b[0], QTensor) and b[1:] == ("text", 7)
    assert isinstance(converted["c"][0], QTensor)
    assert default_convert("text") == "text" and default_convert(3) == 3


def test_map_fetcher_reads_each_index():
    data = [10, 11, 12, 13]
    assert _MapDatasetFetcher(data, True, list, False).fetch([2, 0]) == [12, 10]
    assert _MapDatasetFetcher(data, False, lambda x: x, False).fetch(3) == 13


@pytest.mark.parametrize("drop_last, expected", [(False, [[0, 1], [2, 3], [4]]), (True, [[0, 1], [2, 3]])])
def test_iterable_fetcher_ends_with_stop_iteration(drop_last, expected):
    fetcher = _IterableDatasetFetcher(range(5), True, list, drop_last)
    got = []
    with pytest.raises(StopIteration):
        while True:
            got.append(fetcher.fetch([None, None]))
    assert got == expected
    with pytest.raises(StopIteration):  # and stays ended
        fetcher.fetch([None, None])
