"""Qubit reordering of a bit-parallel state: the order records, the tiling of
a recorded circuit into pieces that fit the local qubits, the per-process
reorder communicator and the controller that brings a sharded state into a
requested qubit order.

Layout: with ``n`` qubits on ``2**G`` processes, position ``p`` is bit ``p``
of the amplitude index ``rank * 2**L + local_index`` (``L = n - G``); a shard
tensor holds the batch axis and then the ``L`` local positions, highest first
(local position ``p`` is axis ``L - p``). An order lists, per position, the
qubit held there, qubits being named by the position they held at the last
reset of the order.

Importing the module registers the exit hook that destroys the reorder
communicator in the process that created it.
"""

import atexit
import math
import os
from collections import Counter

import numpy as np

from pytorvane.backends import check_not_default_backend
from pytorvane.distributed import CommController
from pytorvane.distributed.qubits_reorder.qswap_one import swap_global_global_q1, swap_local_global_q1
from pytorvane.tensor import permute

__all__ = [
    "flat_time_space_tiling", "tile_construction", "qubit_mapping", "compute_qubit_mapping",
    "compute_qubit_remapping", "QubitsPermutation", "get_global_CommController_for_qr",
    "destroy_global_CommController_for_qr", "QubitReorder", "QubitReorderOp", "gen_qr_machine",
]


# ---- tiling of a recorded circuit ---------------------------------------------------------


def _wire_set(wires):
    if isinstance(wires, (int, np.integer)):
        return {int(wires)}
    return set(wires)


def _compute_gate_depth(gate_ids, gate_wires):
    """Per gate, one more than the deepest earlier gate sharing a qubit with it."""
    depth_per_qubit, gate_depth = {}, {}
    for gate in gate_ids:
        wires = _wire_set(gate_wires[gate])
        depth = max((depth_per_qubit.get(q, -1) for q in wires), default=-1) + 1
        gate_depth[gate] = depth
        for q in wires:
            depth_per_qubit[q] = depth
    return gate_depth


def tile_construction(available_qubits, gate_ids, gate_wires):
    """The gates, in scan order, that act on ``available_qubits`` only and
    follow no skipped gate on a qubit they share."""
    remaining_qubits = set(available_qubits)
    fits_in_tile = []
    for gate in gate_ids:
        wires = _wire_set(gate_wires[gate])
        if wires <= remaining_qubits:
            fits_in_tile.append(gate)
        else:
            remaining_qubits -= wires  # it waits, and so does every later gate on its qubits
        if not remaining_qubits:
            break
    return fits_in_tile


def qubit_mapping(all_qubits, gate_ids, gate_wires, n_local):
    """The qubits of the next tile, ascending (the same list on every rank):
    those of the first gates that can be served together, filled up to
    ``n_local`` with the smallest others; empty when no gate can be served."""
    remaining_qubits = set(all_qubits)
    selected_qubits = set()
    for gate in gate_ids:
        wires = _wire_set(gate_wires[gate])
        if wires <= remaining_qubits and len(selected_qubits | wires) <= n_local:
            selected_qubits |= wires
            continue
        remaining_qubits -= wires
        if not remaining_qubits:
            break
    if not selected_qubits:
        return []
    for q in sorted(set(all_qubits) - selected_qubits):
        if len(selected_qubits) >= n_local:
            break
        selected_qubits.add(q)
    return sorted(selected_qubits)


def flat_time_space_tiling(all_qubits, gate_ids, gate_wires, n_local, free_start=False):
    """``(gate_to_tile, tile_qubit_map)``: the gates in the order to apply
    them (placement number -> gate), tile after tile, and per gate the qubits
    of its tile. No gate overtakes an earlier one on a qubit they share; the
    first tile uses the qubits ``0 .. n_local - 1``, or with ``free_start``
    (a state any layout holds alike) those chosen as for every later tile."""
    gate_depth = _compute_gate_depth(gate_ids, gate_wires)
    remaining_gates = sorted(gate_ids, key=gate_depth.__getitem__)
    current_tile_qubits = list(range(n_local))
    if free_start and remaining_gates:
        current_tile_qubits = qubit_mapping(all_qubits, remaining_gates, gate_wires, n_local) or current_tile_qubits
    gate_to_tile, tile_qubit_map = {}, {}
    while remaining_gates:
        fits_in_tile = tile_construction(current_tile_qubits, remaining_gates, gate_wires)
        for gate in fits_in_tile:
            gate_to_tile[len(gate_to_tile)] = gate
            tile_qubit_map[gate] = list(current_tile_qubits)
        placed = Counter(fits_in_tile)  # each placed gate leaves the scan list once, at its first occurrence
        kept = []
        for gate in remaining_gates:
            if placed[gate]:
                placed[gate] -= 1
            else:
                kept.append(gate)
        remaining_gates = kept
        current_tile_qubits = qubit_mapping(all_qubits, remaining_gates, gate_wires, n_local)
        if not current_tile_qubits and remaining_gates:
            raise ValueError("Cannot tile the remaining gates with n_local=" + str(n_local)
                             + ". Each remaining gate may require more than " + str(n_local)
                             + " qubits or operate on qubits outside the available pool.")
    return gate_to_tile, tile_qubit_map


def compute_qubit_mapping(current_order, target_order):
    """The position of every qubit of ``current_order`` (``target_order`` is not read)."""
    return {q: i for i, q in enumerate(current_order)}


def compute_qubit_remapping(after_qubit_list, before_qubit_list):
    """The target map that reorders a state laid out as ``before_qubit_list``
    into the layout ``after_qubit_list``: entry i is where the qubit wanted at
    position i sits now (qubits missing from ``before_qubit_list`` skipped)."""
    first = {}
    for i, q in enumerate(before_qubit_list):
        first.setdefault(q, i)
    return [first[q] for q in after_qubit_list if q in first]


# ---- order records -----------------------------------------------------------------------------


class QubitsPermutation:
    """An arrangement of ``num_elements`` elements on as many positions:
    ``map[p]`` the element at position p, ``imap[x]`` the position of x.

    Example::

        from pytorvane.distributed.qubits_reorder.qubit_swapper import QubitsPermutation

        order = QubitsPermutation(3)
        order.set_new_permutation_from_map([2, 0, 1])   # position p holds element map[p]
        print(order.map, order.imap)                    # [2, 0, 1] [1, 2, 0]
    """

    def __init__(self, num_elements):
        self.num_elements = num_elements
        self.map = []
        self.imap = []

    def _check_permutation(self, m):
        assert len(m) == self.num_elements
        seen = [False] * len(m)
        for j in m:
            assert 0 <= j < self.num_elements
            seen[j] = True
        assert all(seen)

    def set_new_permutation_from_map(self, m, style_of_map="direct"):
        self._check_permutation(m)
        if style_of_map not in ("direct", "inverse"):
            raise ValueError("style_of_map must be 'direct' or 'inverse'")
        given, other = list(m), [0] * len(m)
        for i, x in enumerate(given):
            other[x] = i
        if style_of_map == "direct":
            self.map, self.imap = given, other
        else:
            self.imap, self.map = given, other

    def obtain_intermediate_inverse_maps(self, target_map, split_point):
        """``(int_1_imap, int_2_imap)``: the arrangement after the elements
        below ``split_point`` moved among their own positions, and after the
        others then did, such that what remains to reach ``target_map`` is
        disjoint pairs, one element of each below ``split_point``."""
        n = self.num_elements
        assert split_point <= n, "split_point must be less than or equal to num_elements"
        assert len(target_map) == n, "target_map size must match num_elements"
        seen = [False] * n
        for j in target_map:
            assert 0 <= j < n, "All elements in target_map must be valid indices"
            seen[j] = True
        assert all(seen), "All elements in target_map must be valid indices"
        imap = self.imap
        int_1_imap = list(imap)
        for x in range(split_point):
            t = target_map[imap[x]]
            while t >= split_point:
                t = target_map[imap[t]]
            int_1_imap[t] = imap[x]
        int_2_imap = list(int_1_imap)
        for x in range(split_point, n):
            t = target_map[int_1_imap[x]]
            while t < split_point:
                t = target_map[int_1_imap[t]]
            int_2_imap[t] = int_1_imap[x]
        return int_1_imap, int_2_imap

    def exchange_two_elements(self, element_1, element_2):
        """The elements at positions ``element_1`` and ``element_2`` trade places."""
        assert 0 <= element_1 < self.num_elements
        assert 0 <= element_2 < self.num_elements
        a, b = self.map[element_1], self.map[element_2]
        self.map[element_1], self.map[element_2] = b, a
        self.imap[a], self.imap[b] = element_2, element_1

    def __repr__(self):
        return "map: " + str(self.map) + " , imap: " + str(self.imap) + "\n"


# ---- the reorder communicator --------------------------------------------------------------

# One per process, created on first use; another module may put its own in
# its place (read here at every use).
qr_Comm_OP = None
_qr_Comm_OP_pid = None


def get_global_CommController_for_qr(is_cuda=False):
    """The process's reorder communicator, created on first use: NCCL for a
    GPU state under a launcher that sets RANK and WORLD_SIZE, gloo under a
    torch backend, MPI otherwise."""
    global qr_Comm_OP, _qr_Comm_OP_pid
    if qr_Comm_OP is None:
        if is_cuda and os.getenv("RANK") is not None and os.getenv("WORLD_SIZE") is not None:
            backend = "nccl"
        elif check_not_default_backend():
            backend = "gloo"
        else:
            backend = "mpi"
        qr_Comm_OP = CommController(backend)
        _qr_Comm_OP_pid = os.getpid()
    return qr_Comm_OP


def destroy_global_CommController_for_qr():
    """Exit hook: destroy the reorder communicator, in the process that created it only."""
    global qr_Comm_OP, _qr_Comm_OP_pid
    if qr_Comm_OP is None or os.getpid() != _qr_Comm_OP_pid:
        return
    try:
        qr_Comm_OP.destroy()
    except Exception:
        pass  # the process is ending: nothing left to report to
    finally:
        qr_Comm_OP = None
        _qr_Comm_OP_pid = None


atexit.register(destroy_global_CommController_for_qr)


# ---- the reorder controller ------------------------------------------------------------------


class QubitReorder:
    """
    multi qubits reorder,[q3,q2,q1,q0]

    ``QubitReorder(num_qubits, num_proc, local_states, comm=None)``: brings
    this process's shard into a target qubit order by one permutation of the
    local axes, one global permutation of whole shards and one local-global
    exchange per remaining pair. Collective: every process runs the same
    operations with the same targets.

    Example (run under ``PYTORVANE_USE_MPI=1 mpirun -n 2 python -m mpi4py example.py``)::

        import numpy as np
        from pytorvane.distributed import CommController
        from pytorvane.distributed.qubits_reorder import QubitReorder
        from pytorvane.tensor import QTensor

        comm = CommController("mpi")
        rank = comm.get_rank()
        # Two qubits over two processes: the state [0, 1, 2, 3] (unnormalised), rank r holds 2r and 2r + 1.
        shard = QTensor(np.array([[2 * rank, 2 * rank + 1]], dtype=np.complex64))
        controller = QubitReorder(2, 2, shard, comm)
        swapped = controller.run([1, 0])                # the local and the global qubit trade places
        print(rank, swapped.to_numpy().ravel())         # rank 0: [0, 2], rank 1: [1, 3]
    """

    def __init__(self, num_qubits, num_proc, local_states, comm=None):
        assert num_qubits > 0
        assert num_proc > 0
        self.num_qubits = num_qubits
        self.num_proc = num_proc
        self.n_global = int(math.log2(num_proc))
        assert self.n_global < num_qubits
        self.n_local = num_qubits - self.n_global
        self.reset_mapping()
        numel, local_size = local_states.numel(), 2**self.n_local
        assert numel == local_size or numel / local_states.shape[0] == local_size, (
            " local_states.numel() " + str(numel) + ", n_local " + str(self.n_local) + " n_global "
            + str(self.n_global))
        self.comm = comm if comm is not None else get_global_CommController_for_qr(local_states.is_cuda)
        self.set_input_states(local_states)
        self.batch_size = local_states.shape[0]

    def reset_mapping(self):
        self.cur_map = _identity_record(self.num_qubits)
        self.target_map = None

    def set_input_states(self, local_states):
        self.local_states = local_states
        self._own_copy = None

    def run(self, target_map, in_place=False):
        """The shard reordered so that position p holds qubit ``target_map[p]``;
        with ``in_place`` the pair exchanges overwrite the given shard (the
        result is then it, or a view of it, where no whole shard travels)."""
        self.target_map = target_map
        self._in_place = in_place
        self._own_copy = None  # what an earlier run returned is the caller's
        QubitsPermutation(self.num_qubits).set_new_permutation_from_map(target_map, "direct")
        int_1_imap, int_2_imap = self.cur_map.obtain_intermediate_inverse_maps(target_map, self.n_local)
        global_permute = QubitsPermutation(self.num_qubits)
        global_permute.set_new_permutation_from_map(int_2_imap, "inverse")
        local_permute = QubitsPermutation(self.num_qubits)
        local_permute.set_new_permutation_from_map(int_1_imap, "inverse")
        return self._run(local_permute, global_permute)

    def _run(self, local_permute, global_permute):
        self.qr_local_to_local(local_permute.map[:self.n_local])
        self.cur_map = local_permute
        self._run_gg_p(self.cur_map, global_permute)
        self.cur_map = global_permute
        self.run_gl(self.target_map)
        return self.local_states

    def qr_local_to_local(self, target_map):
        """Local position p afterwards holds what local position ``target_map[p]`` held."""
        L = self.n_local
        descending = list(range(L - 1, -1, -1))
        perm_axes = [0] + [1 + descending.index(target_map[L - 1 - i]) for i in range(L)]
        self.local_states = permute(self.local_states, perm_axes)

    def _run_gg_p(self, cur_map, target_map):
        self.local_states = swap_global_global_q1(self.comm, self.local_states, cur_map, target_map, self.n_local,
                                                  self.n_global)

    def run_gg(self, target_map):
        self._run_gg_p(_identity_record(self.num_qubits), target_map)

    def run_gl(self, target_map):
        """Finish a reorder: each position whose qubit differs from the target
        trades with its partner, one local and one global position per pair."""
        n, L = self.num_qubits, self.n_local
        exchanged_qubits = [0] * n
        num_pairs = 0
        for qubit in range(n):
            if exchanged_qubits[qubit]:
                continue
            old_position, new_position = self.cur_map.map[qubit], target_map[qubit]
            if old_position == new_position:
                continue
            partner_qubit = self.cur_map.map.index(new_position)
            assert exchanged_qubits[partner_qubit] == 0, "Partner qubit already exchanged!"
            assert target_map[partner_qubit] == old_position, (
                "Invalid 2-cycle! partner_qubit " + str(partner_qubit) + " target_map[partner_qubit] "
                + str(target_map[partner_qubit]) + " old_position " + str(old_position))
            if (old_position < L) != (new_position < L):
                self._run_local_global_swap_1q(qubit, partner_qubit)
            else:
                raise NotImplementedError()
            self.cur_map.exchange_two_elements(qubit, partner_qubit)
            num_pairs += 1
            exchanged_qubits[qubit] = exchanged_qubits[partner_qubit] = num_pairs

    def apply_1q_local_global_swap(self, local_qubit, num_g):
        assert local_qubit < self.n_local
        assert num_g >= self.n_local
        # The copy an earlier pair of this reorder made is its own: the later pairs overwrite it, rather than
        # each holding one more shard.
        own = self.__dict__.get("_own_copy") is self.local_states
        self.local_states = swap_local_global_q1(self.comm, self.local_states, self.n_local, self.n_global, num_g,
                                                 local_qubit, in_place=own or self.__dict__.get("_in_place", False))
        self._own_copy = self.local_states

    def _run_local_global_swap_1q(self, qubit, partner_qubit):
        self.apply_1q_local_global_swap(qubit, partner_qubit)


def _identity_record(n):
    record = QubitsPermutation(n)
    record.set_new_permutation_from_map(list(range(n)), "direct")
    return record


class QubitReorderOp:
    """
    gates with additional info for qubit reorder

    ``gate_with_qr`` is a "reorder" record of the tiled history: its target
    map ("swap") and the qubit order it leaves ("qubit_order").

    Example::

        from pytorvane.distributed.qubits_reorder import QubitReorderOp

        op = QubitReorderOp({"kind": "reorder", "swap": [1, 0, 2], "qubit_order": [1, 0, 2]})
        print(op.gate_with_qr["qubit_order"])
    """

    def __init__(self, gate_with_qr):
        self.gate_with_qr = gate_with_qr


def gen_qr_machine(global_dist_machine, final_qubit_order):
    """Turn a configured distributed machine into its reorder-local form in
    place (``num_wires`` the local qubits, a reorder controller holding no
    shard); returns ``(machine, global_qubit)``."""
    global_qubit = global_dist_machine.qr_config["global_qubit"]
    m = global_dist_machine
    m.use_qr = True
    m.num_wires = m.num_wires - global_qubit
    m.local_qubit = m.num_wires
    m.all_qubit = m.num_wires + global_qubit
    m.final_qubit_order = final_qubit_order
    m.global_qubit = global_qubit
    m.set_in_qadjoint(True)
    m.set_enable_decompose(True)
    assert m.just_defined is True
    assert m._kept_switches()[1] is True
    m.qr_exec = QubitReorder(m.all_qubit, 2**global_qubit, m.states)
    m.qr_exec.set_input_states(None)
    return m, global_qubit
