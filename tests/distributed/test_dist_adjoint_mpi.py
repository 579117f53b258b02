"""The distributed adjoint layer under mpirun -n 1, 2 and 4: on every rank
its output, Jacobian and gradients equal those of the single-process
adjoint layer on the same circuit (and finite differences of the
single-process output), the tape's sweep equals the per-operation sweep and
(undoing the forward's tiles) the sweep in recorded order with fewer reorders, a
few optimizer steps follow the single-process ones, and refusals come on
every rank before any exchange. One launch per world size."""

import numpy as np
import pytest

from tests.helpers import run_mpi

pytest.importorskip("mpi4py")

BODY = r'''
import numpy as np
import pytorvane.qnn.vqc as vqc
from pytorvane import config
import pytorvane.distributed.qubits_reorder as qr
from pytorvane.distributed.qubits_reorder import DistQnLayerAdjoint
from pytorvane.distributed.qubits_reorder import distributed_qengine as dq
from pytorvane.distributed.qubits_reorder import qubit_swapper as qs
from pytorvane.distributed.qubits_reorder import shard_vqc as sv
from pytorvane.dtype import kcomplex64, kcomplex128, kfloat32, kfloat64
from pytorvane.optim import SGD
from pytorvane.qnn.vqc import MeasureAll, QEngine, QModule
from pytorvane.qnn.vqc.sv.common.adjoint_diff import QnLayerAdjoint
from pytorvane.tensor import QTensor, no_grad
from tests.distributed._dist_adjoint_circuits import OBS, TRAINED, Circuit, initial_params

G = int(np.log2(SIZE))
B = 2
WEIGHTS = np.random.default_rng(3).normal(size=(B, len(OBS)))
X = np.random.default_rng(4).uniform(-1.5, 1.5, size=(B, 4))


def dist_machine(n, dtype):
    qm = dq.DistributedQEngine(n, dtype=dtype, grad_switch="adjoint")
    if G:
        qm.set_just_defined(True)
        qm.set_save_op_history_flag(True)
        qm.set_qr_config({"qubit": n, "global_qubit": G})
    return qm


def run(layer, dtype, x=X):
    """Output, Jacobian, parameter gradients and input gradient of one training forward."""
    xt = QTensor(x, dtype=kfloat64 if dtype == kcomplex128 else kfloat32, requires_grad=True)
    y = layer(xt)
    (y * QTensor(WEIGHTS, dtype=y.dtype)).sum().backward()
    return (y.to_numpy(), layer.jac.to_numpy(), [p.grad.to_numpy() for p in layer.parameters()], xt.grad.to_numpy())


def single(params, dtype, obs=OBS):
    return QnLayerAdjoint(Circuit(QEngine(4, dtype=dtype, grad_switch="adjoint"), params, obs))


def dist(params, dtype, obs=OBS):
    return DistQnLayerAdjoint(Circuit(dist_machine(4, dtype), params, obs))


def counting(fn, calls):
    def wrapped(*args, **kwargs):
        calls.append(fn.__name__)
        return fn(*args, **kwargs)
    return wrapped


world = qs.get_global_CommController_for_qr()
r = {}
params = initial_params(4, 11)

# Against the single-process layer in both precisions; an evaluation forward
# under no_grad first (it must leave the machine's qubit count whole).
for dtype in (kcomplex128, kcomplex64):
    layer = dist(params, dtype)
    with no_grad():
        evaluated = layer(QTensor(X, dtype=kfloat64 if dtype == kcomplex128 else kfloat32)).to_numpy()
    wires_after_eval = layer.qm.num_wires
    sweeps = []
    saved = sv._sweep_tape
    sv._sweep_tape = counting(saved, sweeps)
    try:
        r[dtype] = (run(layer, dtype), run(single(params, dtype), dtype), evaluated, wires_after_eval,
                    layer.qm.num_wires, layer.qm.final_qubit_order, sweeps)
    finally:
        sv._sweep_tape = saved

# The tape's sweep (one sum-reduction of the Jacobian) against the per-operation sweep.
reductions = []
agreements = []  # a forward that may start in another layout agrees on it by one reduction first,
held_alike = qr._held_alike_in_every_layout
qr._held_alike_in_every_layout = lambda *a: agreements.append(1) or held_alike(*a)
room_to_keep = qr._room_to_keep  # and on the room for each copy it keeps by one each
qr._room_to_keep = lambda *a: agreements.append(1) or room_to_keep(*a)
all_reduce = world.all_reduce
world.all_reduce = lambda t, c_op="avg": reductions.append(c_op) or all_reduce(t, c_op=c_op)
try:
    tape = run(dist(params, kcomplex128), kcomplex128)
    tape_reductions = reductions[len(agreements):]
    saved = sv._tape_sweep_plan
    sv._tape_sweep_plan = lambda qm, ops: None
    try:
        reductions.clear()
        agreements.clear()
        per_op = run(dist(params, kcomplex128), kcomplex128)
        per_op_reductions = reductions[len(agreements):]
    finally:
        sv._tape_sweep_plan = saved
finally:
    world.all_reduce = all_reduce
    qr._held_alike_in_every_layout = held_alike
    qr._room_to_keep = room_to_keep
r["paths"] = (tape, per_op, tape_reductions, per_op_reductions)


# The tape's sweep in the forward's tiles (its default where that takes no more reorders) against the
# sweep in recorded order: the results, and the reorders of the sweep and of the forward.
def swept(recorded_order, room=True):
    sweep, forward = [], []
    saved_reorder, saved_tiles, saved_room = sv._Layout.reorder, sv.forward_tiles, qr._room_to_keep
    saved_forward = qr.update_local_states_with_qr
    if not room:  # no process has memory for a copy of its shard: the sweep exchanges the ket at every reorder
        qr._room_to_keep = lambda *a: False
    # Per reorder of the sweep, whether the ket stayed (the forward kept it in that layout).
    sv._Layout.reorder = lambda self, ket, *a: sweep.append(ket is None) or saved_reorder(self, ket, *a)
    qr.update_local_states_with_qr = lambda *a, **k: forward.append(1) or saved_forward(*a, **k)
    if recorded_order:
        sv.forward_tiles = lambda *a: []
    sv._planned_sweep.cache_clear()  # the sweep plans once per structure: the patched tiling must be asked
    try:
        layer = dist(params, kcomplex128)
        return run(layer, kcomplex128), sweep, len(forward), [k for k in vars(layer.qm) if "tile_states" in k]
    finally:
        sv._Layout.reorder, sv.forward_tiles, qr._room_to_keep = saved_reorder, saved_tiles, saved_room
        qr.update_local_states_with_qr = saved_forward
        sv._planned_sweep.cache_clear()


r["tiled"] = (swept(False), swept(True))
r["no room"] = swept(False, room=False)
# Room for a copy: agreed by every rank, refused when one is short (a process that copies nothing only takes part).
r["room"] = [qr._room_to_keep(world, 1, True), qr._room_to_keep(world, 1 << 60, RANK == 0),
             qr._room_to_keep(world, 1 << 60, False)]

# Finite differences of the single-process output, per trainable angle.
def loss(p):
    with no_grad():
        model = Circuit(QEngine(4, dtype=kcomplex128), p)
        return float((model(QTensor(X)).to_numpy() * WEIGHTS).sum())

fd = []
for key in TRAINED:
    for i in range(params[key].size):
        shifted = []
        for step in (1e-6, -1e-6):
            p = {k: v.copy() for k, v in params.items()}
            p[key][i] += step
            shifted.append(loss(p))
        fd.append((shifted[0] - shifted[1]) / 2e-6)
r["fd"] = fd

# A few optimizer steps, the same as the single-process layer's.
trained = []
for make in (dist, single):
    layer = make(params, kcomplex128)
    optimizer = SGD(layer.parameters(), lr=0.2)
    for _ in range(3):
        optimizer.zero_grad()
        y = layer(QTensor(X))
        (y * QTensor(WEIGHTS)).sum().backward()
        optimizer.step()
    trained.append([p.to_numpy() for p in layer.parameters()])
r["trained"] = trained

# Refusals inside a forward: on every rank, before the first exchange.
class Fixed(QModule):
    def __init__(self, trainable):
        super().__init__()
        self.qm = dist_machine(4, kcomplex128)
        self.gate = vqc.RX(has_params=True, trainable=False, init_params=0.3, wires=3) if trainable is False else None
        self.measure = MeasureAll({"Z0": 1.0})

    def forward(self, x):
        self.qm.reset_states(x.shape[0])
        vqc.Hadamard(wires=0)(q_machine=self.qm)
        vqc.CNOT(wires=[0, 3])(q_machine=self.qm)
        if self.gate is not None:
            self.gate(q_machine=self.qm)
        return self.measure(q_machine=self.qm)

refused = {}
refused["no_params"] = outcome(lambda: DistQnLayerAdjoint(Fixed(None))(QTensor(X)))
refused["frozen"] = outcome(lambda: DistQnLayerAdjoint(Fixed(False))(QTensor(X)))
# A gate wider than a shard (the forward's tiling refuses it first, so it is
# slipped into the sweep's operations).
if SIZE == 4:
    too_wide = DistQnLayerAdjoint(Circuit(dist_machine(4, kcomplex128), params))
    recorded_gates = sv._recorded_gates
    sv._recorded_gates = lambda *a: recorded_gates(*a) + [vqc.Toffoli(wires=[0, 1, 2])]
    try:
        refused["too_wide"] = outcome(lambda: too_wide(QTensor(X, requires_grad=True)))
    finally:
        sv._recorded_gates = recorded_gates
    refused["wires_after_refusal"] = too_wide.qm.num_wires
# Bras that do not fit the memory of rank 0: refused on every rank, each machine keeping its state.
from pytorvane.qnn.vqc.sv.common import adjoint_diff as ad
short = dist(params, kcomplex128)
saved_memory = ad._LARGE_STATE_BYTES, ad.available_bytes
ad._LARGE_STATE_BYTES, ad.available_bytes = 0, (lambda: 0) if RANK == 0 else (lambda: 1 << 40)
try:
    refused["no room for bras"] = outcome(lambda: short(QTensor(X, requires_grad=True)))
finally:
    ad._LARGE_STATE_BYTES, ad.available_bytes = saved_memory
refused["state kept"] = short.qm.states is not None
world.all_reduce(QTensor(np.ones(1)), c_op="sum")  # every rank is still in step
r["refused"] = refused

# The real dot product over the shards: both variants, against the whole state.
rng = np.random.default_rng(8)
L = 5 - G
bras_full = rng.normal(size=(3, 2, 2**5)) + 1j * rng.normal(size=(3, 2, 2**5))
ket_full = rng.normal(size=(3, 2**5)) + 1j * rng.normal(size=(3, 2**5))
part = slice(RANK * 2**L, (RANK + 1) * 2**L)
b = QTensor(bras_full[:, :, part].reshape([3, 2] + [2] * L).copy())
k = QTensor(ket_full[:, part].reshape([3] + [2] * L).copy())
comm = world if SIZE > 1 else None
threshold = config.get_dist_dot_thr()
variants = []
for value in (b.numel(), b.numel() - 1):  # at the threshold: the batched product; below: element-wise
    config.set_dist_dot_thr(value)
    try:
        variants.append(sv._dot_product_real(b, k, comm, tuple(range(2, L + 2))).to_numpy())
    finally:
        config.set_dist_dot_thr(threshold)
r["dot"] = (np.einsum("bti,bi->bt", bras_full.conj(), ket_full).real, variants, threshold)

if SIZE == 4:
    # A machine of a bit group of two ranks with its own communicator: the
    # gradient's reorders and sums stay within the group.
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

    group_params = initial_params(4, 30 + color)  # each group its own circuit
    saved = dq.get_size, dq.get_rank
    dq.get_size, dq.get_rank = sub.Get_size, sub.Get_rank
    try:
        qm = dq.DistributedQEngine(4, dtype=kcomplex128, grad_switch="adjoint")
    finally:
        dq.get_size, dq.get_rank = saved
    qm.set_just_defined(True)
    qm.set_save_op_history_flag(True)
    qm.set_qr_config({"qubit": 4, "global_qubit": 1})
    qm.set_custom_comm(GroupComm())
    paths = []
    for plan in (sv._tape_sweep_plan, lambda qm, ops: None):
        saved_plan = sv._tape_sweep_plan
        sv._tape_sweep_plan = plan
        try:
            paths.append(run(DistQnLayerAdjoint(Circuit(qm, group_params)), kcomplex128))
        finally:
            sv._tape_sweep_plan = saved_plan
    r["group"] = (paths, run(single(group_params, kcomplex128), kcomplex128))
save(r)
'''


def _close(got, want, atol):
    for g, w in zip(got[:2] + (got[3],), want[:2] + (want[3],)):
        np.testing.assert_allclose(g, w, atol=atol)
    assert len(got[2]) == len(want[2])
    for g, w in zip(got[2], want[2]):
        np.testing.assert_allclose(g, w, atol=atol)


def _check(results, size):
    from pytorvane.dtype import kcomplex64, kcomplex128

    for rank, r in enumerate(results):
        for dtype, atol in ((kcomplex128, 1e-9), (kcomplex64, 1e-4)):
            got, want, evaluated, wires_after_eval, wires_after, order, sweeps = r[dtype]
            _close(got, want, atol)
            np.testing.assert_allclose(evaluated, want[0], atol=atol)
            assert wires_after_eval == wires_after == 4 and order == [0, 1, 2, 3]
            assert sweeps == ["_sweep_tape"]
        tape, per_op, tape_reductions, per_op_reductions = r["paths"]
        _close(tape, per_op, 1e-12)
        # The measurement's sum, then one of the whole Jacobian block, or one per trained column on the
        # per-operation path (a state on one process adds up nothing).
        if size > 1:
            assert tape_reductions == ["sum"] * 2
            assert per_op_reductions == ["sum"] * (1 + tape[1].shape[2])

        np.testing.assert_allclose(np.concatenate([g.ravel() for g in tape[2]]), r["fd"], atol=1e-6)
        (tiled, tiled_sweep, forward_reorders, tiled_left), (recorded, recorded_sweep, _, recorded_left) = r["tiled"]
        _close(tiled, recorded, 1e-12)
        # Undone tile by tile, the sweep reorders no more often than the forward did, where the
        # recorded order needs a reorder wherever a gate meets a global qubit.
        assert len(tiled_sweep) <= forward_reorders
        assert len(tiled_sweep) < len(recorded_sweep) if size > 1 else recorded_sweep == []
        # Tile by tile the ket is the forward's own at every reorder, so only the bras travel; in
        # recorded order the ket travels too. The kept shards go with the sweep.
        assert all(tiled_sweep) and not any(recorded_sweep)
        assert tiled_left == recorded_left == []
        no_room, no_room_sweep, _, _ = r["no room"]
        _close(no_room, r[kcomplex128][1], 1e-9)
        assert len(no_room_sweep) == len(tiled_sweep) and not any(no_room_sweep)
        assert r["room"] == [True, False, True]

        for got, want in zip(*r["trained"]):
            np.testing.assert_allclose(got, want, atol=1e-10)

        refused = r["refused"]
        assert refused["no_params"] == ("AssertionError", "paramters' number shoud > 0")
        assert refused["frozen"] == ("AssertionError", "trainable_param_number' number shoud >= 0")
        if size == 4:
            assert refused["too_wide"] == ("ValueError", "Toffoli on wires [0, 1, 2] acts on 3 qubits: a shard holds 2 "
                                           "local qubits, so the adjoint sweep cannot make it local")
            assert refused["wires_after_refusal"] == 4
        kind, message = refused["no room for bras"]
        assert kind == "MemoryError" and refused["state kept"]
        # 7 terms and, for those that need reorders, one more while each is made.
        assert message.startswith("the adjoint gradient needs one state per observable term besides the machine's: "
                                  + ("7 of" if size == 1 else "8 of")) if rank == 0 else \
            message.startswith("another process of the job has not the memory")

        full, variants, threshold = r["dot"]
        for variant in variants:
            np.testing.assert_allclose(variant, full, atol=1e-12)
        assert threshold >= 1 << 40  # the batched product serves every state that fits a process


def test_one_process(tmp_path):
    results, _ = run_mpi(BODY, 1, tmp_path, timeout=240)
    _check(results, 1)


def test_two_processes(tmp_path):
    results, _ = run_mpi(BODY, 2, tmp_path, timeout=300)
    _check(results, 2)


def test_four_processes(tmp_path):
    results, _ = run_mpi(BODY, 4, tmp_path, timeout=400)
    _check(results, 4)
    for r in results:
        paths, want = r["group"]
        for got in paths:
            _close(got, want, 1e-9)
