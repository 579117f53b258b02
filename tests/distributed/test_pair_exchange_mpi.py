"""Pairwise in-place exchanges under mpirun -n 4: the controller's and the
bit group's, through the shared window and through the send-receive
fallback, on strided halves of a shard, against numpy applied to what each
rank held."""

import numpy as np
import pytest

from tests.distributed.helpers import OWN, own
from tests.helpers import run_mpi

pytest.importorskip("mpi4py")

WORLD = 4

BODY = OWN + '''
import pytorvane.tensor as T
import pytorvane.distributed as D
from pytorvane.distributed.CommHub import _pair_exchange as X
from pytorvane.distributed.hybrid.hybrid_distributed_qengine import _HybridCommWrapper

c = D.CommController("mpi")
V = lambda t: np.array(t.data).copy()
r = {}

def shard(shape, dtype):
    values = own(RANK, shape, "float64")
    return T.QTensor(np.ascontiguousarray(values * (1 + 1j) if dtype == "complex64" else values).astype(dtype))

# halves along an inner and an outer axis; a pair's window reused by a smaller buffer, then grown;
# halves larger than a piece, in pieces of rows of an outer axis and of parts of the innermost one
whole = X.PIECE_BYTES
for name, shape, axis, dtype, bit, piece in [
        ("inner", (2, 2, 4, 2), -2, "complex64", 1, whole), ("outer", (3, 2, 8), 1, "float64", 2, whole),
        ("small", (2, 2), -1, "complex64", 1, whole), ("grown", (2, 2, 64), 1, "float64", 1, whole),
        ("pieces", (2, 2, 4, 8), -2, "complex64", 1, 64), ("pieces of a row", (3, 2, 8), 1, "float64", 2, 24)]:
    X.PIECE_BYTES = piece
    s = shard(shape, dtype)
    keep = 1 if RANK & bit else 0
    r[name] = (c.exchange_in_place(T.select_1dim(s, axis, 1 - keep), RANK ^ bit), V(s))
X.PIECE_BYTES = whole

# numpy arrays of a dtype the core's copy lacks, exchanged by the module itself
s = own(RANK, (2, 2, 4), "float64").astype("float16")
r["float16"] = (X.exchange_in_place(MPI, MPI.COMM_WORLD, s[:, 1 - (RANK & 2) // 2], RANK ^ 2), s.copy())

# back-to-back exchanges of one pair, halves large enough for the threaded copy, each round's values its own:
# a process that writes its segment again before the partner has read it shows as another round's values
rounds = []
for k in range(12):
    s = T.QTensor(np.ascontiguousarray(own(RANK, (3, 2, 2**14), "float64") * (1 + 1j) + 1j * k).astype("complex128"))
    c.exchange_in_place(T.select_1dim(s, 1, 1 - (RANK & 1)), RANK ^ 1)
    rounds.append(V(s))
r["rounds"] = rounds
# the same in pieces: each slot of the window written again two pieces later
X.PIECE_BYTES, rounds = 1 << 16, []
for k in range(12):
    s = T.QTensor(np.ascontiguousarray(own(RANK, (3, 2, 2**14), "float64") * (1 + 1j) + 1j * k).astype("complex128"))
    c.exchange_in_place(T.select_1dim(s, 1, 1 - (RANK & 1)), RANK ^ 1)
    rounds.append(V(s))
r["rounds in pieces"] = rounds
# a pair's window holds one piece, however many pieces a buffer takes
s = T.QTensor(np.ascontiguousarray(own(RANK, (3, 2, 2**14), "float64")).astype("complex128"))
c.exchange_in_place(T.select_1dim(s, 1, 1 - (RANK & 1)), RANK ^ 3)
r["window"] = X._pairs[tuple(sorted((RANK, RANK ^ 3)))].capacity
X.PIECE_BYTES = whole

# a sub-communicator in reverse rank order: the partner is its rank there
sub = MPI.COMM_WORLD.Split(0, SIZE - RANK)
s = shard((2, 3), "float64")
c.exchange_in_place(s, sub.Get_size() - 1 - sub.Get_rank(), subcomm=sub)
r["subcomm"] = V(s)

# buffers of two sizes: refused on both partners before anything moves
s = shard((2, 2 + (RANK & 1)), "float64")
r["mismatch"] = (outcome(lambda: c.exchange_in_place(s, RANK ^ 1)), V(s))
X.PIECE_BYTES = 16  # 6 items in 3 pieces of the one axis, 2 x 3 items in 2 x 2 pieces
s = shard((6,) if RANK & 1 else (2, 3), "float64")
r["shape mismatch"] = (outcome(lambda: c.exchange_in_place(s, RANK ^ 1)), V(s))
X.PIECE_BYTES = whole
s = shard((2, 2), "float64")
r["self"] = (c.exchange_in_place(s, RANK), V(s))

# the send-receive of partners on different hosts, and the bit group's call without a facade controller
for key, pair in X._pairs.items():
    pair.shared = False
s = shard((2, 2, 4), "complex64")
c.exchange_in_place(T.select_1dim(s, 1, 1 - (RANK & 1)), RANK ^ 1)
r["fallback"] = V(s)
X.PIECE_BYTES = 16
s = shard((2, 2, 4), "complex64")
c.exchange_in_place(T.select_1dim(s, 1, 1 - (RANK & 1)), RANK ^ 1)
r["fallback in pieces"] = V(s)
X.PIECE_BYTES = whole
_HybridCommWrapper._cc_cache[os.getpid()] = None
s = shard((2, 2, 4), "complex64")
_HybridCommWrapper(MPI.COMM_WORLD).exchange_in_place(T.select_1dim(s, -1, 1 - (RANK & 2) // 2), RANK ^ 2)
r["wrapper"] = V(s)
sub.Free()
save(r)
'''


@pytest.fixture(scope="module")
def ranks(tmp_path_factory):
    results, _ = run_mpi(BODY, WORLD, tmp_path_factory.mktemp("pair4"), timeout=180)
    return results


def _held(rank, shape, dtype):
    values = own(rank, shape, "float64")
    return (values * (1 + 1j) if dtype == "complex64" else values).astype(dtype)


def _swapped(rank, shape, axis, dtype, bit):
    """This rank's shard with the half it gives away replaced by the half the partner gives away."""
    mine, theirs = _held(rank, shape, dtype), _held(rank ^ bit, shape, dtype)
    keep = 1 if rank & bit else 0
    given, taken = [slice(None)] * len(shape), [slice(None)] * len(shape)
    given[axis], taken[axis] = 1 - keep, keep
    mine[tuple(given)] = theirs[tuple(taken)]
    return mine


@pytest.mark.parametrize("name,shape,axis,dtype,bit", [
    ("inner", (2, 2, 4, 2), -2, "complex64", 1), ("outer", (3, 2, 8), 1, "float64", 2),
    ("small", (2, 2), -1, "complex64", 1), ("grown", (2, 2, 64), 1, "float64", 1),
    ("pieces", (2, 2, 4, 8), -2, "complex64", 1), ("pieces of a row", (3, 2, 8), 1, "float64", 2),
    ("float16", (2, 2, 4), 1, "float16", 2), ("fallback", (2, 2, 4), 1, "complex64", 1),
    ("fallback in pieces", (2, 2, 4), 1, "complex64", 1), ("wrapper", (2, 2, 4), -1, "complex64", 2)])
def test_halves_swap_with_the_partner(ranks, name, shape, axis, dtype, bit):
    for rank, r in enumerate(ranks):
        got = r[name][1] if isinstance(r[name], tuple) else r[name]
        np.testing.assert_array_equal(got, _swapped(rank, shape, axis, dtype, bit))


@pytest.mark.parametrize("name", ["rounds", "rounds in pieces"])
def test_back_to_back_exchanges_keep_each_rounds_values(ranks, name):
    shape = (3, 2, 2**14)
    for rank, r in enumerate(ranks):
        keep = rank & 1
        for k, got in enumerate(r[name]):
            mine, theirs = (own(held, shape) * (1 + 1j) + 1j * k for held in (rank, rank ^ 1))
            mine[:, 1 - keep] = theirs[:, keep]
            np.testing.assert_array_equal(got, mine)


def test_a_pairs_window_holds_one_piece(ranks):
    assert [r["window"] for r in ranks] == [1 << 16] * WORLD


def test_partner_by_subcomm_rank_self_and_size_mismatch(ranks):
    for rank, r in enumerate(ranks):
        np.testing.assert_array_equal(r["subcomm"], _held(WORLD - 1 - rank, (2, 3), "float64"))
        assert r["self"][0] is None
        np.testing.assert_array_equal(r["self"][1], _held(rank, (2, 2), "float64"))
        error, kept = r["mismatch"]
        assert error[0] == "ValueError" and "buffers of one size" in error[1]
        np.testing.assert_array_equal(kept, _held(rank, (2, 2 + (rank & 1)), "float64"))
        error, kept = r["shape mismatch"]
        assert error[0] == "ValueError" and "buffers of one shape" in error[1]
        np.testing.assert_array_equal(kept, _held(rank, (6,) if rank & 1 else (2, 3), "float64"))
