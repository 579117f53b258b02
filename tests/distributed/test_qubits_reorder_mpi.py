"""Bit-parallel simulation under mpirun -n 1, 2 and 4: every rank's shard,
brought into the natural order, equals its slice of the single-process
machine's state on the same circuit, and every rank returns the
single-process expectations. One launch per world size, several checks each."""

import itertools

import numpy as np
import pytest

from tests.helpers import run_mpi

pytest.importorskip("mpi4py")

BODY = r'''
import itertools
import numpy as np
import pytorvane.qnn.vqc as vqc
import pytorvane.distributed.qubits_reorder as package
from pytorvane.distributed.qubits_reorder import distributed_qengine as dq
from pytorvane.distributed.qubits_reorder import qubit_swapper as qs
from pytorvane.distributed.qubits_reorder.qswap_one import swap_global_global_q1
from pytorvane.distributed.qubits_reorder.utils import construct_measure_obs_for_qr, exec_states_qr
from pytorvane.dtype import kcomplex64, kcomplex128
from pytorvane.qnn.vqc.sv.native.qweave import Unitary
from pytorvane.tensor import QTensor

B = 2
GATES = [("RX", 1, 1), ("RY", 1, 1), ("RZ", 1, 1), ("Hadamard", 1, 0), ("U3", 1, 3), ("CNOT", 2, 0),
         ("CRX", 2, 1), ("SWAP", 2, 0), ("iSWAP", 2, 0), ("Toffoli", 3, 0)]


def random_circuit(n, seed, count=24, max_wires=3):
    rng = np.random.default_rng(seed)
    kinds = [g for g in GATES if g[1] <= min(n, max_wires)]
    circuit = []
    for _ in range(count):
        name, k, p = kinds[rng.integers(len(kinds))]
        circuit.append((name, [int(w) for w in rng.choice(n, k, replace=False)],
                        None if not p else [float(x) for x in rng.normal(size=p)]))
    return circuit


def apply(circuit, qm):
    for name, wires, angles in circuit:
        if name == "Unitary":  # a gate given by its matrix
            Unitary(wires=wires, matrix=angles)(q_machine=qm)
            continue
        gate = getattr(vqc, name)
        (gate(wires=wires) if angles is None else gate(init_params=angles, wires=wires))(q_machine=qm)


def dense(circuit, n, dtype, obs):
    ref = vqc.QEngine(n, dtype=dtype)
    ref.reset_states(B)
    apply(circuit, ref)
    return np.array(ref.states.data).reshape(B, -1), np.array(vqc.MeasureAll(obs=obs)(ref).data)


def machine(n, dtype, g):
    qm = dq.DistributedQEngine(n, dtype=dtype)
    qm.set_just_defined(True)
    qm.set_save_op_history_flag(True)
    if g:
        qm.set_qr_config({"qubit": n, "global_qubit": g})
    return qm


def natural(qm, size, comm=None):
    """This rank's shard in the natural order (identity)."""
    if "final_qubit_order" not in qm.__dict__:
        return np.array(qm.states.data).reshape(B, -1)
    n = qm.all_qubit
    order = qm.final_qubit_order
    shard = exec_states_qr(n, size, qm.states, qs.compute_qubit_remapping(list(range(n)), order), comm=comm)
    return np.array(shard.data).reshape(B, -1)


def distributed(circuit, n, dtype, g, size, rank, obs, forwards=1):
    qm = machine(n, dtype, g)
    for _ in range(forwards):
        qm.reset_states(B)
        apply(circuit, qm)
        y = np.array(vqc.MeasureAll(obs=obs)(qm).data)
    return natural(qm, size), y, qm


def run_checks(n, dtype, seeds, obs):
    g = int(np.log2(SIZE))
    L = n - g
    out = []
    for seed in seeds:
        circuit = random_circuit(n, seed, max_wires=min(3, L))
        full, expected = dense(circuit, n, dtype, obs)
        shard, y, qm = distributed(circuit, n, dtype, g, SIZE, RANK, obs, forwards=2)
        out.append((full[:, RANK * 2**L:(RANK + 1) * 2**L], shard, expected, y,
                    qm.__dict__.get("final_qubit_order")))
    return out


OBS = {"Z0": 0.7, "X1 Z2": -0.4, "Y0 Y4": 0.3, "X2 X3 Z4": 0.5, "Z0 X1 Y2 Z3 X4": 1.1, "I3": 0.25, "Z4 I1": -0.6}
r = {}
if SIZE == 1:
    # No global qubit: the machine runs its circuit as one whole shard.
    r["circuits"] = run_checks(5, kcomplex128, [1, 2], OBS)
    data = np.random.default_rng(9).normal(size=(B, 8)).astype(np.complex128)
    r["local_reorder"] = (data, [np.array(exec_states_qr(3, 1, QTensor(data.reshape(B, 2, 2, 2)), list(t)).data)
                                 for t in itertools.permutations(range(3))])
elif SIZE == 2:
    r["circuits"] = run_checks(5, kcomplex64, [3, 4], [OBS, {"X4": 1.0, "Y3 Z4": 2.0}])
    r["observable_class"] = run_checks(4, kcomplex64, [5], vqc.PauliZ)
else:
    r["circuits"] = run_checks(5, kcomplex128, [6, 7, 8], [OBS, {"Z0 Z1": 1.0}])
    r["circuits6"] = run_checks(6, kcomplex128, [10], {"X0 Y1 Z2 X3 Y4 Z5": 0.9, "Z1 Z5": 0.2})
    # Every reorder target of 4 qubits on 4 ranks against the same permutation of the full state.
    full = np.random.default_rng(1).normal(size=(B, 16)) + 1j * np.random.default_rng(2).normal(size=(B, 16))
    mine = QTensor(full[:, RANK * 4:(RANK + 1) * 4].reshape(B, 2, 2).copy())
    # Per target, the shard copies its local-global pairs make: the first pair's copy serves the others.
    pair_swap, copies = qs.swap_local_global_q1, []
    qs.swap_local_global_q1 = lambda *a, in_place=False: copies.append(not in_place) or pair_swap(*a, in_place=in_place)
    targets = []
    try:
        for t in itertools.permutations(range(4)):
            copies.clear()
            targets.append(np.array(exec_states_qr(4, 4, mine, list(t)).data).reshape(B, 4))
            r.setdefault("copies", []).append(sum(copies))
    finally:
        qs.swap_local_global_q1 = pair_swap
    r["targets"] = (full, targets)
    r["input_unchanged"] = np.array_equal(np.array(mine.data).reshape(B, 4), full[:, RANK * 4:(RANK + 1) * 4])

    # The tape's tiles against the rebuilt gates, on circuits with and without fusable runs.
    plain = [("Hadamard", [w], None) for w in range(5)] + [("CNOT", [w, (w + 1) % 5], None) for w in range(5)] \
        + [("Hadamard", [w], None) for w in range(1, 5, 2)] + [("SWAP", [0, 4], None), ("Toffoli", [4, 1, 2], None)]
    q, _ = np.linalg.qr(np.random.default_rng(4).normal(size=(4, 4)) + 1j * np.random.default_rng(5).normal(size=(4, 4)))
    with_matrix = random_circuit(5, 13)[:10] + [("Unitary", [0, 4], q)] + random_circuit(5, 14)[:10]
    tiles, replayed = {}, []
    replay = package.replay_tiles_from_tape
    for label, circuit in [("plain", plain), ("random", random_circuit(5, 12)), ("matrix", with_matrix)]:
        package.replay_tiles_from_tape = lambda *args: replayed.append((label, replay(*args))) or replayed[-1][1]
        try:
            via_tape = distributed(circuit, 5, kcomplex128, 2, SIZE, RANK, OBS)
            package.replay_tiles_from_tape = lambda *args: False
            rebuilt = distributed(circuit, 5, kcomplex128, 2, SIZE, RANK, OBS)
        finally:
            package.replay_tiles_from_tape = replay
        tiles[label] = (via_tape[:2], rebuilt[:2], dense(circuit, 5, kcomplex128, OBS))
    r["tiles"] = tiles
    r["replayed"] = replayed

    # Refusals that follow from wires, orders and sizes: on every rank, before any exchange.
    world = qs.get_global_CommController_for_qr()
    refused = {}
    ident, crossing = qs.QubitsPermutation(4), qs.QubitsPermutation(4)
    ident.set_new_permutation_from_map([0, 1, 2, 3])
    crossing.set_new_permutation_from_map([0, 2, 1, 3])
    data = QTensor(np.zeros((1, 2, 2), dtype=np.complex64))
    refused["global_global"] = outcome(lambda: swap_global_global_q1(world, data, ident, crossing, 2, 2))
    qm = machine(4, kcomplex64, 2)
    qm.reset_states(1)
    vqc.Toffoli(wires=[0, 1, 2])(q_machine=qm)
    refused["tiling"] = outcome(lambda: vqc.MeasureAll(obs={"Z0": 1.0})(qm))
    refused["target"] = outcome(lambda: exec_states_qr(4, 4, data, [0, 1, 1, 2]))
    small = machine(3, kcomplex64, 2)
    small.reset_states(1)
    vqc.RX(init_params=0.2, wires=2)(q_machine=small)
    refused["term"] = outcome(lambda: vqc.MeasureAll(obs={"X0 Y1": 1.0})(small))
    refused["controller_size"] = outcome(lambda: qs.QubitReorder(4, 2, QTensor(np.zeros((1, 2, 2, 2), dtype=np.complex64))).run([0, 1, 3, 2]))
    world.all_reduce(QTensor(np.ones(1)), c_op="sum")  # every rank is still in step
    r["refused"] = refused

    # A machine of a bit group of two ranks, its communicator installed at construction (as the hybrid layer
    # does), measured outside that layer's forward: reorders and reduction stay within the group.
    from mpi4py import MPI
    color = RANK // 2
    sub = MPI.COMM_WORLD.Split(color, RANK)

    class GroupComm:
        def get_rank(self):
            return sub.Get_rank()

        def get_size(self):
            return sub.Get_size()

        def send_recv(self, send_buffer, dest, recv_buffer, source):
            world.send_recv(send_buffer=send_buffer, dest=dest, recv_buffer=recv_buffer, source=source, subcomm=sub)

        def all_reduce(self, tensor, c_op="avg"):
            world.all_reduce_subcomm(tensor, c_op, subcomm=sub)

    saved = dq.get_size, dq.get_rank
    dq.get_size, dq.get_rank = sub.Get_size, sub.Get_rank
    try:
        qm = machine(4, kcomplex128, 1)
    finally:
        dq.get_size, dq.get_rank = saved
    group = GroupComm()
    qm.set_custom_comm(group)
    circuit = random_circuit(4, 20 + color)  # each group its own circuit
    qm.reset_states(B)
    apply(circuit, qm)
    obs = {"Z0": 1.0, "X0 Y1": 0.5, "Z0 Z1 X2 Y3": 0.75}
    y = np.array(vqc.MeasureAll(obs=obs)(qm).data)
    full, expected = dense(circuit, 4, kcomplex128, obs)
    me = sub.Get_rank()
    r["group"] = (full[:, me * 8:(me + 1) * 8], natural(qm, 2, comm=group), expected, y)

# A forward starts in a layout of its choosing only from a state every layout holds alike: amplitudes at
# index 0 alone, whatever their value; every rank gets the one answer.
def shard_of(amplitudes):
    full = np.zeros((B, 8 * SIZE), dtype=np.complex128)
    for index, value in amplitudes:
        full[:, index] = value
    return QTensor(full[:, RANK * 8:(RANK + 1) * 8].reshape(B, 2, 2, 2))

reorder_comm = qs.get_global_CommController_for_qr()
r["alike"] = {case: package._held_alike_in_every_layout(shard_of(amplitudes), RANK, 3, reorder_comm)
              for case, amplitudes in {"index 0": [(0, 0.6 + 0.8j)], "index 1 too": [(0, 1.0), (1, 1e-30)],
                                       "last rank only": [(8 * SIZE - 8, 1.0)], "nan": [(0, np.nan)],
                                       "zero": []}.items()}
save(r)
'''


def _check_alike(results, size):
    for r in results:
        assert r["alike"] == {"index 0": True, "index 1 too": False, "last rank only": size == 1, "nan": True,
                              "zero": True}


def _check_circuits(results, atol):
    for rank_result in results:
        for slice_, shard, expected, y, order in rank_result:
            np.testing.assert_allclose(shard, slice_, atol=atol)
            np.testing.assert_allclose(y, expected, atol=atol)


def _permuted(full, target):
    # Position p (bit p of the index) afterwards holds what position target[p] held.
    n = len(target)
    index = [sum(((i >> p) & 1) << target[p] for p in range(n)) for i in range(2**n)]
    return full[:, index]


def test_one_process(tmp_path):
    (result,), _ = run_mpi(BODY, 1, tmp_path, timeout=120)
    _check_circuits([result["circuits"]], 1e-12)
    _check_alike([result], 1)
    data, outs = result["local_reorder"]
    for target, out in zip(itertools.permutations(range(3)), outs):
        np.testing.assert_array_equal(out.reshape(2, 8), _permuted(data, target))


def test_two_processes(tmp_path):
    results, _ = run_mpi(BODY, 2, tmp_path, timeout=180)
    _check_circuits([r["circuits"] for r in results], 1e-6)
    _check_circuits([r["observable_class"] for r in results], 1e-6)
    _check_alike(results, 2)
    # The circuits moved qubits across the local-global border.
    assert any(order != list(range(5)) for r in results for *_, order in r["circuits"])


def test_four_processes(tmp_path):
    results, _ = run_mpi(BODY, 4, tmp_path, timeout=300)
    _check_circuits([r["circuits"] for r in results], 1e-12)
    _check_circuits([r["circuits6"] for r in results], 1e-12)
    _check_alike(results, 4)
    full = results[0]["targets"][0]
    for target_index, target in enumerate(itertools.permutations(range(4))):
        expected = _permuted(full, target)
        for rank, r in enumerate(results):
            np.testing.assert_array_equal(r["targets"][1][target_index], expected[:, rank * 4:(rank + 1) * 4])
    assert all(r["input_unchanged"] for r in results)
    assert all(max(r["copies"]) == 1 for r in results)

    for rank, r in enumerate(results):
        for label, ((tape_shard, tape_y), (rebuilt_shard, rebuilt_y), (full, expected)) in r["tiles"].items():
            np.testing.assert_allclose(tape_shard, full[:, rank * 8:(rank + 1) * 8], atol=1e-12)
            np.testing.assert_allclose(tape_y, expected, atol=1e-12)
            np.testing.assert_allclose(rebuilt_shard, tape_shard, atol=1e-12)
            np.testing.assert_allclose(rebuilt_y, tape_y, atol=1e-12)
            if label == "plain":  # fixed gates, none fused: the same arithmetic
                np.testing.assert_array_equal(rebuilt_shard, tape_shard)

        assert r["replayed"] == [("plain", True), ("random", True), ("matrix", False)]
        refused = r["refused"]
        assert refused["global_global"] == (
            "ValueError", "a global permutation keeps the qubits on the global positions: the current order holds "
                          "[2, 3] there, the new one [1, 3]")
        assert refused["tiling"] == ("ValueError", "Cannot tile the remaining gates with n_local=2. Each remaining "
                                     "gate may require more than 2 qubits or operate on qubits outside the available "
                                     "pool.")
        assert refused["target"] == ("AssertionError", "")
        assert refused["term"] == ("ValueError", "observable term 'X0 Y1' acts on 2 global qubits: a shard holds 1 "
                                   "local qubits")
        assert refused["controller_size"] == ("AssertionError", "mpi parallel process num should be 2(2**global_qubits_num), got 4")

        slice_, shard, expected, y = r["group"]
        np.testing.assert_allclose(shard, slice_, atol=1e-12)
        np.testing.assert_allclose(y, expected, atol=1e-12)
