"""Where a sharded run lets a shard go before it makes the next one: the
machine's reset, a first tile's product start; and the forward's choice
to keep copies of its tiles' shards for the sweep."""

import numpy as np
import pytest

import pytorvane.distributed.qubits_reorder as qr
from pytorvane import _core
from pytorvane.distributed.qubits_reorder import _tiled_replay
from pytorvane.distributed.qubits_reorder import distributed_qengine as dq
from pytorvane.dtype import kcomplex128
from pytorvane.tensor import QTensor
from tests.distributed._dist_adjoint_circuits import PRODUCT_WIRE_MAP, basis_start, product_tile_machine


@pytest.fixture
def machine(monkeypatch):
    """A 4-qubit machine as rank 1 of 2 would hold it, and the shards its resets
    saw held when each new one was made."""
    monkeypatch.setattr(dq, "get_size", lambda: 2)
    monkeypatch.setattr(dq, "get_rank", lambda: 1)
    qm = dq.DistributedQEngine(4, dtype=kcomplex128)
    seen = []
    make = dq._gen_dist_init_state

    def recording(*args, **kwargs):
        seen.append((dict.get(qm._buffers, "states"), qm.__dict__.get("states_before_measure")))
        return make(*args, **kwargs)

    monkeypatch.setattr(dq, "_gen_dist_init_state", recording)
    return qm, seen


@pytest.mark.parametrize("after_a_run", [False, True])
def test_a_reset_lets_the_old_shard_go_before_making_the_new_one(machine, after_a_run):
    qm, seen = machine
    if after_a_run:  # a measurement leaves the shard as the state before measurement too
        qm.states_before_measure = qm.states
    qm.reset_states(3)
    assert seen == [(None, None)]
    assert qm.states.shape == [3, 2, 2, 2] and not np.any(np.array(qm.states.data))
    assert qm.states_before_measure is None


@pytest.mark.parametrize("batch_size, error", [(0, ValueError), (1 << 50, MemoryError)])
def test_a_refused_reset_keeps_the_old_shard(machine, batch_size, error):
    qm, _ = machine
    old = qm.states
    with pytest.raises(error):
        qm.reset_states(batch_size)
    assert qm.states is old


def _product_case(kind):
    tape, tile = product_tile_machine()
    start = basis_start([0.6 + 0.8j, -1.0])
    if kind == "not a basis state":
        start.reshape(2, -1)[1, 5] = 0.1
    return tape, tile, start


@pytest.mark.parametrize("kind, released", [("basis state", 1), ("not a basis state", 0)])
def test_a_product_start_releases_the_given_shard_only_once_it_is_read(kind, released):
    tape, tile, start = _product_case(kind)
    expected = qr._product_start(tape, _core.Tensor(start.copy()), tile, PRODUCT_WIRE_MAP)
    calls = []

    def release():
        # The memory of a shard let go may be anything by the time the product is made.
        calls.append(1)
        start[...] = np.nan

    got = qr._product_start(tape, _core.Tensor(start), tile, PRODUCT_WIRE_MAP, release=release)
    assert len(calls) == released
    if expected is None:
        assert got is None
        return
    np.testing.assert_array_equal(np.array(got[0]), np.array(expected[0]))
    assert got[1] == expected[1]


class _OneProcess:
    def all_reduce(self, tensor, c_op="sum"):
        pass


@pytest.mark.parametrize("available, nbytes, kept", [
    (None, 1 << 40, True),                      # the system does not say: kept
    (16 << 20, 1 << 20, True),                  # a sixteenth of the memory
    (16 << 20, (1 << 20) + 1, False),           # more than that
    ((3 << 20) - 1, 1 << 20, False),            # no room for the sweep's own states beside it
])
def test_copies_are_kept_only_where_a_shard_is_a_small_part_of_memory(monkeypatch, available, nbytes, kept):
    monkeypatch.setattr(_tiled_replay, "_available_bytes", lambda: available)
    assert _tiled_replay._room_to_keep(_OneProcess(), nbytes, True) is kept
    assert _tiled_replay._room_to_keep(_OneProcess(), nbytes, False) is True  # copying nothing, it only takes part
