"""The parts of bit-parallel simulation that need no second process: order
records, tiling, order maps, the exchange checks, the reorder communicator's
life cycle, the machines' configuration, the placeholder and the tape's
wire-mapped run (against the single-process machine)."""

import itertools

import numpy as np
import pytest

import pytorvane.qnn.vqc as vqc
from pytorvane import _core
from pytorvane.distributed.qubits_reorder import distributed_qengine as dq
from pytorvane.distributed.qubits_reorder import qubit_swapper as qs
from pytorvane.distributed.qubits_reorder.qswap_one import (
    calc_dst_source,
    check_bit,
    check_map,
    check_mpi_np,
    swap_global_global_q1,
    swap_local_global_q1,
)
from pytorvane.distributed.qubits_reorder.reorder_stub import QubitReorderMock
from pytorvane.distributed.qubits_reorder.shard_vqc import check_if_need_qr
from pytorvane.distributed.qubits_reorder.utils import construct_measure_obs_for_qr
from pytorvane.dtype import kcomplex64, kcomplex128
from pytorvane.tensor import QTensor

QP = qs.QubitsPermutation


def record(m, style="direct"):
    r = QP(len(m))
    r.set_new_permutation_from_map(m, style)
    return r


# ---- permutation record ------------------------------------------------------------------------


def test_permutation_record_styles_exchange_and_repr():
    assert (record([2, 0, 1]).map, record([2, 0, 1]).imap) == ([2, 0, 1], [1, 2, 0])
    inv = record([2, 0, 1], "inverse")
    assert (inv.imap, inv.map) == ([2, 0, 1], [1, 2, 0])
    assert (record([]).map, record([]).imap) == ([], [])
    r = record([1, 0, 2])
    assert repr(r) == "map: [1, 0, 2] , imap: [1, 0, 2]\n"
    r.exchange_two_elements(1, 1)
    assert r.map == [1, 0, 2]
    r.exchange_two_elements(0, 2)
    assert (r.map, r.imap) == ([2, 0, 1], [1, 2, 0])
    r.exchange_two_elements(0, 2)
    assert (r.map, r.imap) == ([1, 0, 2], [1, 0, 2])


@pytest.mark.parametrize("m, style, error, message", [
    ([0, 1], "direct", AssertionError, ""),
    ([0, 1, 3], "direct", AssertionError, ""),
    ([0, 0, 1], "direct", AssertionError, ""),
    ([0, 1, 2], "both", ValueError, "style_of_map must be 'direct' or 'inverse'"),
])
def test_permutation_record_refusals_change_nothing(m, style, error, message):
    r = record([2, 0, 1])
    with pytest.raises(error) as err:
        r.set_new_permutation_from_map(m, style)
    assert str(err.value) == message
    assert (r.map, r.imap) == ([2, 0, 1], [1, 2, 0])
    with pytest.raises(AssertionError):
        r.exchange_two_elements(0, 3)


def test_intermediate_maps_leave_disjoint_local_global_pairs():
    rng = np.random.default_rng(3)
    for n, split in [(4, 2), (5, 3), (6, 2), (6, 4), (3, 3), (3, 0)]:
        for _ in range(20):
            r = record(list(rng.permutation(n)))
            before = (list(r.map), list(r.imap))
            target = [int(x) for x in rng.permutation(n)]
            int_1, int_2 = r.obtain_intermediate_inverse_maps(target, split)
            assert (r.map, r.imap) == before
            assert sorted(int_1) == list(range(n)) and sorted(int_2) == list(range(n))
            assert all(int_1[x] == r.imap[x] for x in range(split, n))
            assert all(int_2[x] == int_1[x] for x in range(split))
            rho = [target[int_2[x]] for x in range(n)]
            for x in range(n):
                if rho[x] != x:
                    assert rho[rho[x]] == x and (x < split) != (rho[x] < split)
    r = record([0, 1, 2, 3])
    assert r.obtain_intermediate_inverse_maps([2, 1, 0, 3], 2) == ([0, 1, 2, 3], [0, 1, 2, 3])
    inverse_of_target = [1, 2, 3, 0]  # of target [3, 0, 1, 2]
    assert r.obtain_intermediate_inverse_maps([3, 0, 1, 2], 4) == (inverse_of_target, inverse_of_target)
    assert r.obtain_intermediate_inverse_maps([3, 0, 1, 2], 0) == ([0, 1, 2, 3], inverse_of_target)


@pytest.mark.parametrize("target, split, message", [
    ([0, 1, 2, 3], 5, "split_point must be less than or equal to num_elements"),
    ([0, 1, 2], 2, "target_map size must match num_elements"),
    ([0, 1, 2, 4], 2, "All elements in target_map must be valid indices"),
    ([0, 1, 1, 2], 2, "All elements in target_map must be valid indices"),
])
def test_intermediate_map_refusals(target, split, message):
    with pytest.raises(AssertionError, match=f"^{message}$"):
        record([0, 1, 2, 3]).obtain_intermediate_inverse_maps(target, split)


# ---- tiling and order maps -----------------------------------------------------------------------


def test_tiling_examples():
    assert qs.flat_time_space_tiling([0, 1, 2], [], {}, 2) == ({}, {})
    wires = {"U0": [0, 1], "U1": [1, 2], "U2": [0]}
    assert qs._compute_gate_depth(["U0", "U1", "U2"], wires) == {"U0": 0, "U1": 1, "U2": 1}
    assert qs.flat_time_space_tiling([0, 1, 2], ["U0", "U1", "U2"], wires, 2) == (
        {0: "U0", 1: "U2", 2: "U1"}, {"U0": [0, 1], "U2": [0, 1], "U1": [1, 2]})
    assert qs.flat_time_space_tiling([0, 1, 2, 3], ["A", "B"], {"A": 3, "B": np.int64(0)}, 1) == (
        {0: "B", 1: "A"}, {"B": [0], "A": [3]})
    assert qs.qubit_mapping([0, 1, 2, 3, 4], ["A"], {"A": [4, 2]}, 3) == [0, 2, 4]
    assert qs.qubit_mapping([0, 1], ["A"], {"A": [1]}, 3) == [0, 1]
    assert qs.qubit_mapping([0, 1, 2], ["A"], {"A": [0, 1, 2]}, 2) == []
    with pytest.raises(ValueError) as err:
        qs.flat_time_space_tiling([0, 1, 2], ["A", "B"], {"A": [0], "B": [0, 1, 2]}, 2)
    assert str(err.value) == ("Cannot tile the remaining gates with n_local=2. Each remaining gate may require more "
                              "than 2 qubits or operate on qubits outside the available pool.")


def test_tiling_keeps_per_qubit_order_and_fits_every_gate():
    rng = np.random.default_rng(11)
    for n, n_local in [(5, 3), (6, 4), (6, 2), (4, 4)]:
        gates = [f"G{i}" for i in range(40)]
        wires = {g: [int(w) for w in rng.choice(n, int(rng.integers(1, min(3, n_local) + 1)), replace=False)]
                 for g in gates}
        gate_to_tile, tile_qubit_map = qs.flat_time_space_tiling(list(range(n)), gates, wires, n_local)
        placed = [gate_to_tile[k] for k in range(len(gates))]
        assert sorted(placed) == sorted(gates)
        for q in range(n):
            on_q = [g for g in gates if q in wires[g]]
            assert [g for g in placed if q in wires[g]] == on_q
        for g in gates:
            assert set(wires[g]) <= set(tile_qubit_map[g]) and len(tile_qubit_map[g]) == n_local
        if n_local >= n:
            assert all(tile_qubit_map[g] == list(range(n_local)) for g in gates)


def test_order_maps():
    assert qs.compute_qubit_mapping([2, 0, 1], None) == {2: 0, 0: 1, 1: 2}
    assert qs.compute_qubit_remapping([1, 5, 2], [2, 1, 0]) == [1, 0]
    after, before = [3, 0, 2, 1], [1, 2, 3, 0]
    remap = qs.compute_qubit_remapping(after, before)
    assert [before[i] for i in remap] == after


# ---- exchange checks -----------------------------------------------------------------------------


def test_bit_map_and_process_count_checks():
    assert not any(check_bit(0, p) for p in range(8))
    assert (check_bit(5, 2), check_bit(5, 3), check_bit(5, -1)) == (True, False, False)
    # Numbers of other types convert as int() does; text is no number, whatever it spells.
    assert (check_bit(5.0, 2), check_bit(np.int64(5), np.int32(0)), check_bit(True, 0)) == (True, True, True)
    for variable, position in [(None, 1), ("5", 0), ("a", 0), (5, "0"), (b"5", 0)]:
        with pytest.raises(TypeError, match="check_bit: .* must be a number"):
            check_bit(variable, position)
    assert check_map(4, []) is None
    with pytest.raises(ValueError) as err:
        check_map(4, [0, 5, 2, -1])
    assert str(err.value) == "new_map include index not in range(4) : [5, -1]"
    with pytest.raises(AssertionError) as err:
        check_mpi_np(2, 2)
    assert str(err.value) == "mpi parallel process num should be 4(2**global_qubits_num), got 2"


def test_source_destination_pairs_up():
    # L = 1, G = 3, identity old map, new map [0, 2, 3, 1]: ranks 1 -> 4 -> 2 -> 1.
    pairs = [calc_dst_source(4, record([0, 1, 2, 3]), record([0, 2, 3, 1]), 8, r) for r in range(8)]
    assert pairs[1] == (2, 4) and pairs[4] == (1, 2) and pairs[2] == (4, 1)
    assert pairs[0] == (0, 0) and pairs[7] == (7, 7)
    for src, dst in pairs:
        assert pairs[dst][0] in range(8)
    assert all(pairs[dst][0] == r for r, (_, dst) in enumerate(pairs))


class _NoTraffic:
    """A communicator that must not be used for sending."""

    def __init__(self, rank=0, size=4):
        self.rank, self.size = rank, size

    def get_rank(self):
        return self.rank

    def get_size(self):
        return self.size

    def send_recv(self, **kwargs):
        raise AssertionError("an exchange was started")


def test_exchange_refusals_come_before_any_traffic():
    data = QTensor(np.zeros((1, 2, 2), dtype=np.complex64))
    comm = _NoTraffic()
    # The same maps on every rank: a qubit crossing the local-global border is refused.
    for rank in range(4):
        comm.rank = rank
        with pytest.raises(ValueError) as err:
            swap_global_global_q1(comm, data, record([0, 1, 2, 3]), record([2, 1, 0, 3]), 2, 2)
        assert str(err.value) == ("a global permutation keeps the qubits on the global positions: the current order "
                                  "holds [2, 3] there, the new one [0, 3]")
    assert swap_global_global_q1(comm, data, record([0, 1, 2, 3]), record([0, 1, 2, 3]), 2, 2) is data
    with pytest.raises(AssertionError, match="^mpi parallel process num"):
        swap_global_global_q1(_NoTraffic(size=2), data, record([0, 1, 2, 3]), record([0, 1, 3, 2]), 2, 2)
    for kwargs, message in [
        ({"local_qubits_num": 3, "global_qubits_num": 2, "swap_global_index": 5}, "swap_global_index 5 local_qubits_num 3 global_qubits_num 2"),
        ({"local_qubits_num": 3, "global_qubits_num": 2, "swap_global_index": 2}, "swap_global_index 2 local_qubits_num 3 global_qubits_num 2"),
        ({"local_qubits_num": 3, "global_qubits_num": 2, "swap_global_index": 4, "swap_local_index": 3}, ""),
        ({"local_qubits_num": 3, "global_qubits_num": 2, "swap_global_index": 4, "swap_local_index": -1}, ""),
        ({"local_qubits_num": 3, "global_qubits_num": 0}, ""),
        ({"local_qubits_num": 0, "global_qubits_num": 2}, ""),
    ]:
        with pytest.raises(AssertionError) as err:
            swap_local_global_q1(comm, data, **kwargs)
        assert str(err.value) == message


# ---- the reorder communicator ----------------------------------------------------------------------


class _FakeController:
    made = []

    def __init__(self, backend):
        self.backend = backend
        self.destroyed = 0
        _FakeController.made.append(self)

    def destroy(self):
        self.destroyed += 1
        raise RuntimeError("already gone")


@pytest.fixture
def fresh_comm(monkeypatch):
    monkeypatch.setattr(qs, "CommController", _FakeController)
    monkeypatch.setattr(qs, "qr_Comm_OP", None)
    monkeypatch.setattr(qs, "_qr_Comm_OP_pid", None)
    _FakeController.made = []
    return monkeypatch


@pytest.mark.parametrize("is_cuda, env, torch_backend, expected", [
    (True, {"RANK": "", "WORLD_SIZE": "2"}, False, "nccl"),
    (True, {"RANK": "0"}, True, "gloo"),
    (True, {"RANK": "0"}, False, "mpi"),
    (False, {"RANK": "0", "WORLD_SIZE": "2"}, False, "mpi"),
    (False, {"RANK": "0", "WORLD_SIZE": "2"}, True, "gloo"),
])
def test_reorder_communicator_choice(fresh_comm, is_cuda, env, torch_backend, expected):
    fresh_comm.delenv("RANK", raising=False)
    fresh_comm.delenv("WORLD_SIZE", raising=False)
    for key, value in env.items():
        fresh_comm.setenv(key, value)
    fresh_comm.setattr(qs, "check_not_default_backend", lambda: torch_backend)
    first = qs.get_global_CommController_for_qr(is_cuda)
    assert qs.get_global_CommController_for_qr(is_cuda) is first
    assert [c.backend for c in _FakeController.made] == [expected]


def test_exit_hook_only_in_the_creating_process(fresh_comm):
    qs.destroy_global_CommController_for_qr()  # nothing created: nothing to do
    placed = object()
    qs.qr_Comm_OP = placed
    assert qs.get_global_CommController_for_qr() is placed and qs._qr_Comm_OP_pid is None
    qs.qr_Comm_OP = None
    made = qs.get_global_CommController_for_qr()
    qs._qr_Comm_OP_pid = -1  # as seen from a forked child
    qs.destroy_global_CommController_for_qr()
    assert qs.qr_Comm_OP is made and made.destroyed == 0
    qs._qr_Comm_OP_pid = __import__("os").getpid()
    qs.destroy_global_CommController_for_qr()  # destroy() raises: swallowed, cleared
    assert (made.destroyed, qs.qr_Comm_OP, qs._qr_Comm_OP_pid) == (1, None, None)


# ---- machines and configuration ----------------------------------------------------------------------


@pytest.fixture
def world(monkeypatch):
    def set_world(size, rank=0):
        monkeypatch.setattr(dq, "get_size", lambda: size)
        monkeypatch.setattr(dq, "get_rank", lambda: rank)
    return set_world


def test_initial_shards(world):
    for size, rank, n in [(1, 0, 3), (4, 0, 3), (4, 3, 3), (8, 0, 3), (8, 5, 3)]:
        world(size, rank)
        qm = dq.DistributedQEngine(n, dtype=kcomplex128)
        L = n - int(np.log2(size))
        assert (qm.world_size, qm.rank, qm.local_qubit) == (size, rank, L)
        qm.reset_states(3)
        shard = np.array(qm.states.data)
        assert shard.shape == (3,) + (2,) * L
        expected = np.zeros((3, 2**L), dtype=np.complex128)
        if rank == 0:
            expected[:, 0] = 1
        np.testing.assert_array_equal(shard.reshape(3, -1), expected)
    assert dq._gen_dist_init_state(local_qubit=1, dtype=kcomplex64, device=0, rank=0, repeat_times=2).shape == [2, 2]


def test_constructor_refusals(world):
    world(6)
    with pytest.raises(AssertionError) as err:
        dq.DistributedQEngine(4)
    assert str(err.value) == "The number of launched processes must be a power of 2, but get 6"
    world(2)
    with pytest.raises(AssertionError) as err:
        dq.DistributedQEngine(4, grad_switch="Adjoint")
    assert str(err.value) == ""
    world(16)
    with pytest.raises(ValueError, match=r"^16 processes cannot share a state of num_wires=3 qubits"):
        dq.DistributedQEngine(3)
    world(8)
    assert dq.DistributedQEngine(3, grad_switch="adjoint")._enable_decompose is True


def test_outside_a_distributed_job_the_machine_says_how_to_launch_one(monkeypatch):
    from pytorvane import config

    monkeypatch.setattr(config, "_is_mpi_used", False)
    for name in ("RANK", "WORLD_SIZE"):
        monkeypatch.delenv(name, raising=False)
    with pytest.raises(RuntimeError, match=r"^DistributedQEngine shares its state among the processes of a "
                                           r"distributed job, and this process is in none: launch the program with "
                                           r"mpirun -n <processes>"):
        dq.DistributedQEngine(3)


def test_set_qr_config(world):
    world(4)
    qm = dq.DistributedQEngine(4)
    cases = [
        ({"qubit": 4, "global_qubit": 2}, AssertionError,
         "Set self.set_just_defined(True) and self.save_op_history(True) first."),
    ]
    for config, error, message in cases:
        with pytest.raises(error) as err:
            qm.set_qr_config(config)
        assert str(err.value) == message
    assert qm.use_qr is False and "qr_config" not in qm.__dict__
    qm.set_just_defined(True)
    qm.set_save_op_history_flag(True)
    for config, error, message in [
        ([("qubit", 4)], AssertionError, "qr_config type must be dict, but get <class 'list'>"),
        ({"qubit": 4, "global_qubit": 2, "depth": 3}, ValueError,
         "qr_config keys must be ['qubit', 'global_qubit'], but get dict_keys(['qubit', 'global_qubit', 'depth'])"),
        ({"qubit": 4, "global_qubit": 0}, AssertionError,
         "global_qubit must be greater than 0, but get 0. global_qubit is log2 of the number of processes that "
         "share the state (Bit of a hybrid grid), so the sharded machine needs Bit >= 2; with one process per "
         "state (Bit = 1, data parallelism alone) use the plain QEngine inside a QnLayerAdjoint instead."),
        ({}, KeyError, "'global_qubit'"),
    ]:
        with pytest.raises(error) as err:
            qm.set_qr_config(config)
        assert str(err.value) == message
        assert qm.use_qr is False and "qr_config" not in qm.__dict__
    config = {"global_qubit": 3}
    qm.set_qr_config(config)
    assert qm.use_qr is True and qm.qr_config is config


def test_a_configured_machine_records_its_gates_through_the_core_entry(world):
    # Compiled against the stand-in of the whole register (a gate on a wire the shard does not hold
    # included), the shard untouched; the records equal those of the runtime's own general path.
    world(2)
    runs = []
    for through_core in (True, False):
        qm = dq.DistributedQEngine(4, dtype=kcomplex128, grad_switch="adjoint")
        qm.set_just_defined(True)
        qm.set_save_op_history_flag(True)
        qm.set_qr_config({"qubit": 4, "global_qubit": 1})
        shard = dict.__getitem__(qm._buffers, "states")
        before = shard.to_numpy().copy()
        gates = [vqc.RX(has_params=True, trainable=True, init_params=0.3, wires=3, dtype=kcomplex128),
                 vqc.CNOT(wires=[0, 3], dtype=kcomplex128), vqc.RY(init_params=0.7, wires=0, dtype=kcomplex128)]
        for gate in gates:
            gate(q_machine=qm)  # compiles the route
            if through_core:
                assert _core.torvane.run_gate_call(gate, None, qm) is None
            else:
                gate._general_call(None, qm, _core.torvane.gate_call_facts(gate, qm, "general"))
        assert dict.__getitem__(qm._buffers, "states") is shard
        np.testing.assert_array_equal(shard.to_numpy(), before)
        runs.append(([(r["name"], r["wires"], None if r["params"] is None else r["params"].to_numpy().tolist(),
                       r["param_index"], r["trainable"]) for r in qm.op_history],
                     (qm.total_params, qm.total_train_params, qm.train_params_indices)))
    assert runs[0] == runs[1] and len(runs[0][0]) == 6


class _Comm:
    def get_rank(self):
        return 0

    def get_size(self):
        return 4


def test_reorder_local_machine_and_gen_qr_machine(world, monkeypatch):
    monkeypatch.setattr(qs, "qr_Comm_OP", _Comm())
    world(4)
    qm = dq.DistributedQEngine(6, grad_switch="adjoint")
    qm.set_just_defined(True)
    qm.set_save_op_history_flag(True)
    qm.set_qr_config({"qubit": 6, "global_qubit": 1})
    with pytest.raises(AssertionError) as err:
        dq.QubitReorderLocalQEngine(qm)
    assert str(err.value) == ("QubitReorderLocalQEngine needs 2**global_qubit == the number of processes, got "
                              "global_qubit 1 and 4 processes")
    assert (qm.num_wires, qm.use_qr, "qr_exec" in qm.__dict__) == (6, True, False)
    qm.set_qr_config({"qubit": 6, "global_qubit": 2})
    qm.reset_states(3)
    local = dq.QubitReorderLocalQEngine(q_machine=qm)
    assert (local.num_wires, local.local_qubit, local.all_qubit, local.global_qubit, local.batch_size) == (4, 4, 6, 2, 3)
    assert local.states is qm.states and local.qr_exec.local_states is qm.states
    assert (local._enable_decompose, local.get_in_qadjoint(), local.use_qr) == (True, True, True)

    machine, g = qs.gen_qr_machine(qm, [5, 4, 3, 2, 1, 0])
    assert machine is qm and g == 2
    assert (qm.num_wires, qm.local_qubit, qm.all_qubit, qm.global_qubit) == (4, 4, 6, 2)
    c = qm.qr_exec
    assert (c.num_qubits, c.num_proc, c.n_local, c.n_global, c.local_states) == (6, 4, 4, 2, None)
    qm.reset_states(3)  # a run starts on the whole register again
    assert (qm.num_wires, qm.local_qubit) == (6, 4)
    qs.gen_qr_machine(qm, list(range(6)))
    c = qm.qr_exec
    with pytest.raises(AssertionError) as err:
        qs.gen_qr_machine(qm, [])  # lowered twice: the shard no longer fits
    assert str(err.value) == " local_states.numel() 48, n_local 2 n_global 2"
    assert qm.num_wires == 2 and qm.qr_exec is c
    qm.set_just_defined(1)
    with pytest.raises(AssertionError):
        qs.gen_qr_machine(qm, [])


def test_controller_local_phase_and_checks(monkeypatch):
    monkeypatch.setattr(qs, "qr_Comm_OP", _NoTraffic(size=1))
    for args in [(0, 1), (3, 0), (3, 8)]:
        with pytest.raises(AssertionError) as err:
            qs.QubitReorder(*args, QTensor(np.zeros((1, 2, 2, 2), dtype=np.complex64)))
        assert str(err.value) == ""
    with pytest.raises(AssertionError) as err:
        qs.QubitReorder(4, 2, QTensor(np.zeros((2, 2, 2, 2, 2), dtype=np.complex64)))
    assert str(err.value) == " local_states.numel() 32, n_local 3 n_global 1"
    explicit = _NoTraffic(size=1)
    assert qs.QubitReorder(3, 1, QTensor(np.zeros((1, 2, 2, 2), dtype=np.complex64)), explicit).comm is explicit
    rng = np.random.default_rng(0)
    data = (rng.normal(size=(2, 8)) + 1j * rng.normal(size=(2, 8))).astype(np.complex128)
    for target in itertools.permutations(range(3)):
        c = qs.QubitReorder(3, 1, QTensor(data.reshape(2, 2, 2, 2)))
        out = np.array(c.run(list(target)).data).reshape(2, 8)
        # Position p (bit p of the index) afterwards holds what position target[p] held.
        index = [sum(((i >> p) & 1) << target[p] for p in range(3)) for i in range(8)]
        np.testing.assert_array_equal(out, data[:, index])
        assert c.cur_map.map == list(target)
    c = qs.QubitReorder(3, 1, QTensor(data.reshape(2, 2, 2, 2)))
    with pytest.raises(AssertionError):
        c.run([0, 0, 1])
    assert c.target_map == [0, 0, 1]
    with pytest.raises(ValueError):
        c.qr_local_to_local([0, 1, 3])
    c.cur_map = record([0, 1, 2])
    with pytest.raises(NotImplementedError):
        c.run_gl([1, 0, 2])
    with pytest.raises(AssertionError) as err:
        c.run_gl([1, 2, 0])
    assert str(err.value) == "Invalid 2-cycle! partner_qubit 1 target_map[partner_qubit] 2 old_position 0"


# ---- observable records ------------------------------------------------------------------------------


def test_reorder_count_and_record_refusal():
    assert [check_if_need_qr(x) for x in ([{}, {}, {}], [], {"qr": True}, {"qr": False}, {"qr": 1})] == [3, 0, 1, 0, 0]
    with pytest.raises(KeyError):
        check_if_need_qr({})
    obs = [{"wires": [[0, 1, 2]], "observables": [["Z", "X", "Y"]], "coefficient": [1.0]}]
    with pytest.raises(ValueError) as err:
        construct_measure_obs_for_qr(obs, [0, 1, 2, 3, 4], 3, 2)
    assert str(err.value) == "observable term 'Z0 X1 Y2' acts on 3 global qubits: a shard holds 2 local qubits"


# ---- placeholder ----------------------------------------------------------------------------------------


def test_placeholder_reports_linux_only():
    stub = QubitReorderMock()
    with pytest.raises(ModuleNotFoundError) as err:
        stub.set_qr_config
    assert str(err.value) == "No module named 'set_qr_config'. this module is only valid in linux "
    with pytest.raises(ModuleNotFoundError):
        hasattr(stub, "DistributedQEngine")
    stub.assert_not_called()
    stub.mine = 3
    assert stub.mine == 3


# ---- the tape's wire-mapped run -------------------------------------------------------------------------------


def _recorded(n, dtype):
    qm = vqc.QEngine(n, dtype=dtype)
    qm.set_save_op_history_flag(True)
    qm.reset_states(2)
    rng = np.random.default_rng(5)
    vqc.Hadamard(wires=0)(q_machine=qm)
    vqc.RX(init_params=0.3, wires=1)(q_machine=qm)
    vqc.CNOT(wires=[0, 2])(q_machine=qm)
    vqc.RY(wires=2)(params=QTensor(rng.normal(size=(2, 1))), q_machine=qm)
    vqc.CRX(init_params=0.9, wires=[2, 1])(q_machine=qm)
    vqc.U3(init_params=[0.1, 0.2, 0.3], wires=1)(q_machine=qm)
    return qm


@pytest.mark.parametrize("dtype", [kcomplex64, kcomplex128])
def test_tape_run_with_a_wire_map(dtype):
    qm = _recorded(3, dtype)
    tape = qm.tape.held()[0]
    entries = list(range(len(tape)))
    start = np.zeros((2, 16), dtype=np.complex128 if dtype == kcomplex128 else np.complex64)
    start[:, 0] = 1
    # Recorded wires 0, 1, 2 on wires 3, 0, 2 of a four-wire state: the same as the three-wire run with wire 1 added.
    mapped = np.array(tape.run_entries(_core.Tensor(start.reshape(2, 2, 2, 2, 2)), entries, True, [3, 0, 2]))
    expected = np.array(qm.states.data).transpose(0, 2, 3, 1)[:, :, None]  # axes: w1, (new wire), w2, w0
    expected = np.concatenate([expected, np.zeros_like(expected)], axis=2)
    atol = 1e-6 if dtype == kcomplex64 else 1e-12
    np.testing.assert_allclose(mapped, expected, atol=atol)
    identity = np.array(tape.run_entries(_core.Tensor(start.reshape(2, 16)[:, :8].reshape(2, 2, 2, 2).copy()),
                                         entries, True, [0, 1, 2]))
    np.testing.assert_array_equal(identity, np.array(tape.run_entries(
        _core.Tensor(start.reshape(2, 16)[:, :8].reshape(2, 2, 2, 2).copy()), entries, True)))
    state = _core.Tensor(start.reshape(2, 2, 2, 2, 2))
    with pytest.raises(ValueError, match="^tape: a gate acts on wire 2, which the wire map does not place on the state$"):
        tape.run_entries(state, entries, True, [0, 1, -1])
    with pytest.raises(ValueError, match="^tape: a gate acts on wire 2, which the wire map does not place"):
        tape.run_entries(state, entries, True, [0, 1])
    with pytest.raises(ValueError, match="takes the angles as constants"):
        tape.run_entries(state, entries, False, [0, 1, 2])
    np.testing.assert_array_equal(np.array(state), start.reshape(2, 2, 2, 2, 2))
    # In place: the same values written into the state itself; refused without a wire map or on a strided
    # state, before anything is written.
    own = _core.Tensor(start.reshape(2, 2, 2, 2, 2).copy())
    np.testing.assert_array_equal(np.array(tape.run_entries(own, entries, True, [3, 0, 2], True)), mapped)
    np.testing.assert_array_equal(np.array(own), mapped)
    strided = _core.torvane.autograd.transpose(_core.Tensor(start.reshape(2, 2, 2, 2, 2).copy()), 1, 2)
    for target, wire_map in ((state, None), (strided, [3, 0, 2])):
        held = np.array(target).copy()
        with pytest.raises(ValueError, match="^tape: an in-place run takes a wire map and a contiguous state"):
            tape.run_entries(target, entries, True, wire_map, True)
        np.testing.assert_array_equal(np.array(target), held)


def test_tile_from_a_basis_state_starts_as_a_product():
    # The leading one-qubit gates of each wire run on its two amplitudes; the rest of the tile, in order, on the
    # shard they make: the same as the whole tile in recorded order, the start left as it was.
    import pytorvane.distributed.qubits_reorder as qr
    from tests.distributed._dist_adjoint_circuits import PRODUCT_WIRE_MAP, basis_start, product_tile_machine

    tape, tile = product_tile_machine()
    start = basis_start([0.6 + 0.8j, -1.0])
    state = _core.Tensor(start.copy())
    expected = np.array(tape.run_entries(_core.Tensor(start.copy()), list(range(len(tile))), True, PRODUCT_WIRE_MAP))
    shard, rest, product = qr._product_start(tape, state, tile, PRODUCT_WIRE_MAP)
    assert rest == product.rest == [2, 3, 5]
    assert product.leading == {PRODUCT_WIRE_MAP[0]: [0], PRODUCT_WIRE_MAP[1]: [1], PRODUCT_WIRE_MAP[2]: [4, 6]}
    np.testing.assert_allclose(np.array(tape.run_entries(shard, rest, True, PRODUCT_WIRE_MAP, True)), expected,
                               atol=1e-12)
    np.testing.assert_array_equal(np.array(state), start)
    # Not a basis state, or no leading gate: the tile runs as it is.
    other = start.reshape(2, 16).copy()
    other[1, 5] = 0.1
    assert qr._product_start(tape, _core.Tensor(other.reshape(start.shape)), tile, PRODUCT_WIRE_MAP) is None
    assert qr._product_start(tape, state, [tile[k] for k in rest], PRODUCT_WIRE_MAP) is None
