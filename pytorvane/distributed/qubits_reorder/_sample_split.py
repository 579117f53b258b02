"""A first tile from a basis state run on two ranks, each for its part of
the batch, and the first reorder's exchange of half parts that follows."""

from pytorvane import tensor
from pytorvane.distributed.qubits_reorder.qswap_one import _exchange_half
from pytorvane.distributed.qubits_reorder.tile_handoff import tile_handoff


class SampleSplit:
    """A first tile from a basis state run on two ranks, each for its part
    of the batch (``rows``) as if its shard held index 0: the amplitudes at
    index 0 (``amplitudes``, [batch], the first rank's) and the product
    make any rank's part, so the first rank no longer runs the tile alone
    while its partner's zero shard waits. The first reorder trades the
    global position with local ``position``: one exchange of half parts
    (``_split_reorder``); the sweep's last stretch works on the parts
    likewise. ``used``: the first tile did run split."""

    def __init__(self, rows, position, amplitudes):
        self.rows, self.position, self.amplitudes, self.used = rows, position, amplitudes, False
        half = rows.stop - rows.start
        self.others = slice(half, 2 * half) if rows.start == 0 else slice(0, half)  # the partner's part


def _sample_split(local_qm, history):
    """The ``SampleSplit`` of a replay whose first tile starts from a basis
    state on a pair of ranks, with an even batch and a first reorder of one
    local position: None otherwise. It depends on the circuit, the sizes and
    the free start's collective answer alone, so both ranks agree."""
    amplitudes = tile_handoff(local_qm).start_amplitudes
    comm = getattr(local_qm.qr_exec, "comm", None)
    if amplitudes is None or comm is None or local_qm.qr_exec.num_proc != 2 or len(amplitudes) % 2 \
            or not len(amplitudes):
        return None
    first = next((record for record in history if record["kind"] == "reorder"), None)
    if first is None:
        return None
    num_local, before, after = local_qm.num_wires, local_qm.final_qubit_order, first["qubit_order"]
    moved = [p for p in range(num_local) if before[p] != after[p]]
    if len(moved) != 1:
        return None
    half = len(amplitudes) // 2
    rank = comm.get_rank()
    return SampleSplit(slice(rank * half, (rank + 1) * half), moved[0], amplitudes)


def _split_reorder(comm, part, split):
    """The full shard after the first reorder of a split first tile
    (``part``: this rank's part, the first rank's shard for those samples):
    along the local position that takes the global qubit, index 0 holds the
    parts' halves of this rank's bit, from this rank's part and the
    partner's; index 1 is zero (the global qubit was |0>). One half part
    travels each way."""
    axis = -1 - split.position
    rank = comm.get_rank()
    bsz = 2 * (split.rows.stop - split.rows.start)
    shard = tensor.empty([bsz] + list(part.shape[1:]), part.device, part.dtype)
    tensor.select_1dim(shard, axis, 1).fill_(0)
    tensor.select_1dim(shard[split.rows], axis, 0).copy_(tensor.select_1dim(part, axis, rank))
    sent = tensor.select_1dim(shard[split.others], axis, 0)
    sent.copy_(tensor.select_1dim(part, axis, 1 - rank))
    _exchange_half(comm, sent, 1 - rank)
    return shard
