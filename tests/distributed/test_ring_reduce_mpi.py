"""The controller's all-reduce of large buffers, summed through a window of
shared memory or around a ring of send-receives, under mpirun -n 2 and -n 4:
against numpy's sum of what every rank contributed, and the same bits on
every rank."""

import numpy as np
import pytest

from tests.distributed.helpers import OWN, own
from tests.helpers import run_mpi

pytest.importorskip("mpi4py")

BODY = OWN + '''
import pytorvane.tensor as T
import pytorvane.distributed as D
from pytorvane.distributed.CommHub import _ring_reduce as R

c = D.CommController("mpi")
V = lambda t: np.array(t.data).copy()
r = {}

# Small thresholds: every buffer below is summed on both roads, the shared
# window's in blocks of 64 bytes summed 16 bytes at a time, the ring's in
# chunks of 40 bytes: segments of unequal lengths, of fewer elements than a
# piece, of several pieces with a shorter last one, and empty ones (fewer
# elements than ranks).
R.RING_BYTES, R.CHUNK_BYTES, R.BLOCK_BYTES, R.SUM_BYTES = 0, 40, 64, 16
for road in ("shared", "ring"):
    R.SHARED = road == "shared"
    R._rings.clear()
    for n in (1, 3, 10, 97):
        for dtype in ("float32", "float64", "complex64", "int64", "int32"):
            values = own(RANK, (n,), "float64") * (1.5 if dtype[0] in "fc" else 1)
            if dtype == "complex64":
                values = values * (1 - 2j)
            t = T.QTensor(values.astype(dtype))
            r[(road, "sum", n, dtype)] = (c.all_reduce(t, "sum"), V(t))
    t = T.QTensor(own(RANK, (4, 5), "float32"))
    r[(road, "avg")] = (c.all_reduce(t, "avg"), V(t))
    # integers wrap around, as the library's sum does
    t = T.QTensor(np.full(6, np.iinfo(np.int32).max - RANK, np.int32))
    r[(road, "wrap")] = (c.all_reduce(t, "sum"), V(t))
    # a strided tensor is summed through its contiguous copy and written back
    base = T.QTensor(own(RANK, (6, 4)))
    r[(road, "strided")] = (c.all_reduce(base.transpose((1, 0)), "sum"), V(base))
    # over a group of the job's ranks
    t = T.QTensor(own(RANK, (9,)))
    r[(road, "group")] = (c.all_reduce_group(t, "sum", tuple(range(SIZE))), V(t))
    # a message of the caller's in flight on the job's communicator meets none of the ring's
    world = MPI.COMM_WORLD
    note = np.full(3, 100.0 + RANK)
    pending = world.Isend(note, dest=(RANK + 1) % SIZE)
    t = T.QTensor(own(RANK, (50,)))
    c.all_reduce(t, "sum")
    got = np.empty(3)
    world.Recv(got, source=(RANK - 1) % SIZE)
    pending.Wait()
    r[(road, "isolated")] = (V(t), got)

# the thresholds as shipped: a buffer of RING_BYTES is summed here (the
# processes of one host through their window), one byte less through Allreduce
R.RING_BYTES, R.CHUNK_BYTES, R.BLOCK_BYTES, R.SUM_BYTES, R.SHARED = 2 << 20, 1 << 20, 4 << 20, 256 << 10, True
for name, n in (("ring", (2 << 20) // 4), ("library", (2 << 20) // 4 - 1)):
    t = T.QTensor(own(RANK, (n,), "float32") / 1024)
    R._rings.clear()
    c.all_reduce(t, "sum")
    r[("shipped", name)] = (V(t), [ring.window is not None for ring in R._rings.values()])
save(r)
'''


@pytest.fixture(scope="module", params=[2, 4], ids=["2 ranks", "4 ranks"])
def ranks(request, tmp_path_factory):
    results, _ = run_mpi(BODY, request.param, tmp_path_factory.mktemp(f"ring{request.param}"), timeout=240)
    return results


def summed(ranks, shape, dtype, scale=1.0, factor=1.0):
    return sum((own(r, shape, "float64") * scale * factor).astype(dtype) for r in range(len(ranks)))


def assert_same_bits_everywhere(ranks, value_of):
    first = value_of(ranks[0])
    for r in ranks[1:]:
        assert value_of(r).tobytes() == first.tobytes()
    return first


ROADS = pytest.mark.parametrize("road", ["shared", "ring"])


@ROADS
@pytest.mark.parametrize("n", [1, 3, 10, 97])
@pytest.mark.parametrize("dtype", ["float32", "float64", "complex64", "int64", "int32"])
def test_ring_sum_matches_numpy_with_the_same_bits_on_every_rank(ranks, road, n, dtype):
    scale = 1.5 if dtype[0] in "fc" else 1.0
    factor = (1 - 2j) if dtype == "complex64" else 1.0
    for r in ranks:
        assert r[(road, "sum", n, dtype)][0] is None
    value = assert_same_bits_everywhere(ranks, lambda r: r[(road, "sum", n, dtype)][1])
    assert value.dtype == np.dtype(dtype)
    np.testing.assert_allclose(value, summed(ranks, (n,), dtype, scale, factor), rtol=1e-6)


@pytest.mark.parametrize("key, expected", [
    ("avg", lambda world: (sum(own(r, (4, 5), "float32") for r in range(world)) / world).astype(np.float32)),
    ("wrap", lambda world: sum(np.full(6, np.iinfo(np.int32).max - r, np.int32) for r in range(world))),
    ("strided", lambda world: sum(own(r, (6, 4)) for r in range(world))),
    ("group", lambda world: sum(own(r, (9,)) for r in range(world))),
])
@ROADS
def test_ring_paths(ranks, road, key, expected):
    with np.errstate(over="ignore"):
        want = expected(len(ranks))
    value = assert_same_bits_everywhere(ranks, lambda r: r[(road, key)][1])
    assert value.dtype == want.dtype
    np.testing.assert_allclose(value, want, rtol=1e-6)


@ROADS
def test_the_rings_messages_never_meet_the_callers(ranks, road):
    world = len(ranks)
    value = assert_same_bits_everywhere(ranks, lambda r: r[(road, "isolated")][0])
    np.testing.assert_allclose(value, sum(own(r, (50,)) for r in range(world)))
    for rank, r in enumerate(ranks):
        np.testing.assert_array_equal(r[(road, "isolated")][1], np.full(3, 100.0 + (rank - 1) % world))


# on one host a buffer summed here goes through the shared window
@pytest.mark.parametrize("name, made", [("ring", [True]), ("library", [])])
def test_the_shipped_threshold_chooses_the_road_by_size(ranks, name, made):
    n = (2 << 20) // 4 - (name == "library")
    want = sum(own(r, (n,), "float32") / 1024 for r in range(len(ranks)))
    value = assert_same_bits_everywhere(ranks, lambda r: r[("shipped", name)][0])
    np.testing.assert_allclose(value, want, rtol=1e-6)
    assert all(r[("shipped", name)][1] == made for r in ranks)
