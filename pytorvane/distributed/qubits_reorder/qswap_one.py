"""Moving shards of a bit-parallel state between processes.

Amplitude ``I`` of the full state lies on rank ``I >> L`` at local index
``I mod 2**L``; position ``p`` is bit ``p`` of ``I`` (positions below ``L``
local, the others bits of the rank). In a shard tensor (batch axis first)
local position ``q`` is the axis ``-(q + 1)``. A qubit order (``map``) names
the qubit held at each position, its inverse (``imap``) the position of each
qubit.

Every exchange here is collective: all ranks of the communicator call it with
the same maps and sizes, and every check that may refuse a call depends only
on those, so all ranks refuse together, before anything is sent.
"""

import math

from pytorvane import _core
from pytorvane.tensor import tensor

__all__ = [
    "check_bit", "check_map", "check_mpi_np", "compute_source_destination", "calc_dst_source",
    "swap_global_global_q1", "swap_local_global_q1", "distributed_swap_and_select",
]


def _bit_operand(value, name):
    # A number converts as int() does; text that spells one is no number.
    if isinstance(value, int):
        return value
    if not (hasattr(type(value), "__index__") or hasattr(type(value), "__int__")):
        raise TypeError(f"check_bit: {name} must be a number, got {type(value).__name__} {value!r}")
    return int(value)


def check_bit(variable, position):
    """Whether bit ``position`` of ``variable`` is 1."""
    variable, position = _bit_operand(variable, "variable"), _bit_operand(position, "position")
    if position < 0 or position >= variable.bit_length():
        return False
    return (variable & (1 << position)) != 0


def check_map(N, new_map):
    """``ValueError`` listing every entry of ``new_map`` outside ``range(N)``."""
    if any(not 0 <= x < N for x in new_map):
        outside = [x for x in new_map if x < 0 or x >= N]
        raise ValueError("new_map include index not in range(" + str(N) + ") : " + str(outside))


def check_mpi_np(mpi_np, global_qubits_num):
    assert mpi_np == 2**global_qubits_num, ("mpi parallel process num should be " + str(2**global_qubits_num)
                                            + "(2**global_qubits_num), got " + str(mpi_np))


def compute_source_destination(num_qubits, num_ranks, myrank, old_inverse_map, new_direct_map, new_inverse_map,
                               old_direct_map):
    """``(source, destination)``: the rank whose shard this rank holds in the
    new layout, and the rank that holds this rank's shard there."""
    local = num_qubits - int(math.log2(num_ranks))
    glb_start = myrank * (1 << local)
    source = destination = 0
    for pos in range(local, num_qubits):
        if check_bit(glb_start, pos):
            source += 1 << (new_direct_map[old_inverse_map[pos]] - local)
            destination += 1 << (old_direct_map[new_inverse_map[pos]] - local)
    return source, destination


def calc_dst_source(num_qubits, cur_map, new_map, num_ranks, i):
    old_direct, old_inverse, new_direct, new_inverse = cur_map.map, cur_map.imap, new_map.map, new_map.imap
    source, destination = compute_source_destination(num_qubits, num_ranks, i, old_inverse, new_direct,
                                                     new_inverse, old_direct)
    return source, destination


def _check_same_global_qubits(cur_map, new_map, local_qubits_num):
    # A qubit moving between a global and a local position is an exchange's
    # work: the rank arithmetic below would shift by a negative amount on some
    # ranks while the others wait in the exchange.
    cur_global, new_global = set(cur_map.map[local_qubits_num:]), set(new_map.map[local_qubits_num:])
    if cur_global != new_global:
        raise ValueError("a global permutation keeps the qubits on the global positions: the current order holds "
                         + str(sorted(cur_global)) + " there, the new one " + str(sorted(new_global)))


def swap_global_global_q1(Comm, data, cur_map, new_map, local_qubits_num=3, global_qubits_num=2):
    """This rank's shard after the qubits on the global positions were
    permuted from ``cur_map`` to ``new_map``: one whole-shard exchange at
    most; the input itself when this rank keeps its shard."""
    rank = Comm.get_rank()
    n = local_qubits_num + global_qubits_num
    check_map(n, new_map.imap)
    check_map(n, new_map.map)
    check_mpi_np(Comm.get_size(), global_qubits_num)
    _check_same_global_qubits(cur_map, new_map, local_qubits_num)
    src, dst = calc_dst_source(n, cur_map, new_map, 2**global_qubits_num, rank)
    if dst == rank and src == rank:
        return data
    recv_buffer = tensor.empty(data.shape, data.device, data.dtype)
    Comm.send_recv(send_buffer=data, dest=dst, recv_buffer=recv_buffer, source=src)
    return recv_buffer


def swap_local_global_q1(Comm, data, local_qubits_num=3, global_qubits_num=2, swap_global_index=4,
                         swap_local_index=0, in_place=False):
    """This rank's shard after global position ``swap_global_index`` and
    local position ``swap_local_index`` traded places: one half-shard
    exchange with the rank that differs in that rank bit: the half that left
    overwritten by the partner's, in ``data`` itself (any view) with
    ``in_place``, else in a copy.

    Positions, not wires; they should be convert to reverse order against the
    shard's axes: q0 is axis -1, q1 -2, ..., q4 -5.
    """
    L, G, p, q = local_qubits_num, global_qubits_num, swap_global_index, swap_local_index
    assert G >= 1
    assert L >= 1
    assert L <= p and p - L < G, ("swap_global_index " + str(p) + " local_qubits_num " + str(L)
                                  + " global_qubits_num " + str(G))
    assert 0 <= q < L
    rank = Comm.get_rank()
    axis = -1 - q
    local_size = 2**L
    bit = 2 ** (p - L)
    partner_rank = rank - bit if check_bit(rank * local_size, p) else rank + bit
    # The partner keeps its own half along the axis and takes only the other
    # half of ours: half a shard travels each way.
    keep = 1 if check_bit(rank * local_size, p) else 0
    if not in_place:
        data = data.clone()
    _exchange_half(Comm, tensor.select_1dim(data, axis, 1 - keep), partner_rank)
    return data


def _exchange_half(Comm, half, partner_rank):
    """Swap the contents of ``half`` (a view into a shard) with the partner's,
    in place: through the communicator's own pairwise exchange where it has
    one and the shard is a host tensor, else by a send-receive of copies."""
    exchange = getattr(Comm, "exchange_in_place", None)
    if exchange is not None and isinstance(half.data, _core.Tensor) and not half.is_cuda:
        exchange(half, partner_rank)
        return
    sent = half.contiguous()
    received = tensor.empty(sent.shape, half.device, half.dtype)
    Comm.send_recv(send_buffer=sent, dest=partner_rank, recv_buffer=received, source=partner_rank)
    half.copy_(received)


def distributed_swap_and_select(data, recv_buffer, rank, local_size, swap_global_index, swap_local_index_tensor,
                                bsz, local_qubits_num):
    """The merged shard: along the exchanged axis, index ``b`` (this rank's
    bit) from its own shard and index ``1 - b`` from the partner's, each taken
    at index ``b``."""
    axis = swap_local_index_tensor
    if check_bit(rank * local_size, swap_global_index):
        from_recv = tensor.select_1dim(recv_buffer, axis, 1)
        from_data = tensor.select_1dim(data, axis, 1)
        return tensor.stack([from_recv, from_data], dim=axis)
    from_data = tensor.select_1dim(data, axis, 0)
    from_recv = tensor.select_1dim(recv_buffer, axis, 0)
    return tensor.stack([from_data, from_recv], dim=axis)
