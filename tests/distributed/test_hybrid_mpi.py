"""Hybrid training under mpirun on the grids (DP, PP, Bit) = (2, 1, 2),
(1, 2, 2) and (2, 2, 2): every rank builds the same wrapper and trains two
models, five classic layers and a six-qubit circuit on the bit group's
sharded machine (in the distributed adjoint layer) followed by a linear
layer; the losses and each stage's parameters equal one process trained on
the whole batch (torch, and the single-process machine), on every rank. A bit group's sharded machine measures what a
single-process machine does, over the MPI sub-communicator and, on the first
grid, over a facade process group through the GPU branches of the stand-in
(where synchronous transfers made the exchange order matter). One launch per
grid."""

import numpy as np
import pytest

from tests.distributed.helpers import GPU_ROUTE
from tests.distributed.hybrid_models import Dataset, quantum_oracle, torch_classic_oracle
from tests.helpers import run_mpi

pytest.importorskip("mpi4py")

STEPS, BATCH, MICRO, LR, SEED = 3, 8, 2, 0.05, 7

TRAIN = r'''
import numpy as np
from tests.distributed.hybrid_models import (Dataset, QCircuit, classic_layers, classic_parameters,
                                             quantum_layers, sharded_machine)
from pytorvane.distributed.hybrid import hybrid_distributed_qengine as hq
from pytorvane.distributed.hybrid.wrapper import HybridParallelTrainingWrapper, _partition_layers
from pytorvane.nn import CategoricalCrossEntropy
from pytorvane.qnn.vqc import QEngine
from pytorvane.tensor import QTensor

DP, PP, BIT = DIMS
r = {}
layers = classic_layers(SEED)
params = classic_parameters(layers)
trainset = Dataset()
args = {"backend": "mpi", "train_batch_size": BATCH, "train_micro_batch_size_per_gpu": MICRO, "epochs": 1,
        "optimizer": {"type": "Adam", "params": {"lr": LR}}, "loss": CategoricalCrossEntropy(), "steps": STEPS,
        "data_parallel_size": DP, "pipeline_parallel_size": PP, "bit_parallel_size": BIT, "steps_per_print": 1}
w = HybridParallelTrainingWrapper(args, layers, trainset)
w.train_batch()
g = w.grid
own = _partition_layers(list(range(len(layers))), PP, g.stage_id)
r["losses"] = list(w.loss_dict.values())
r["coord"] = (g.data_parallel_id, g.stage_id, g.bit_parallel_id)
r["params"] = {i: [p.to_numpy().copy() for p in params[i]] for i in own if i in params}
r["ring"] = (g.p2p_next_rank, g.stage_to_global((g.stage_id + 1) % PP), g.p2p_prev_rank,
             g.stage_to_global((g.stage_id - 1) % PP))
bit_comm = w._bit_mpi_comm
r["bit_comm"] = (bit_comm.Get_rank(), bit_comm.Get_size(), bit_comm.allgather(RANK), g.bit_group)

# The quantum model: its circuit on the bit group's sharded machine.
layers = quantum_layers(sharded_machine(BIT, RANK % BIT))
args = dict(args, optimizer={"type": "Adam", "params": {"lr": LR}}, steps_per_print=0)
qw = HybridParallelTrainingWrapper(args, layers, Dataset())
qw.train_batch()
own = _partition_layers(list(range(len(layers))), PP, g.stage_id)
wrapped = [type(layer).__name__ for layer in qw.engine.module]
r["quantum"] = (list(qw.loss_dict.values()), {i: [p.to_numpy().copy() for p in layers[i].parameters()] for i in own},
                wrapped)

# The bit group simulates its replica's samples on its own sharded state.
x = QTensor(np.ascontiguousarray(trainset.data[g.data_parallel_id * 4:(g.data_parallel_id + 1) * 4]))
sharded = hq.HybridQnLayer(QCircuit(sharded_machine(BIT, RANK % BIT, grad_switch="")), bit_comm)
r["forward"] = (sharded(x).to_numpy().copy(), QCircuit(QEngine(6))(x).to_numpy().copy())
'''

FALLBACK_AND_FACADE = TRAIN + GPU_ROUTE + r'''
import os
from pytorvane.distributed.configs import comm as facade

# Without a facade controller the wrapper reduces over the MPI communicator itself.
saved = dict(hq._HybridCommWrapper._cc_cache)
hq._HybridCommWrapper._cc_cache[os.getpid()] = None
mpi_group = hq._HybridCommWrapper(bit_comm)
fallback = {}
for op in ("AVG", "sum", "max"):
    t = QTensor(np.arange(3.0) + RANK)
    fallback[op] = (outcome(lambda: mpi_group.all_reduce(t, op)), t.to_numpy().copy())
r["fallback"] = fallback
hq._HybridCommWrapper._cc_cache.clear()
hq._HybridCommWrapper._cc_cache.update(saved)

# From here on host tensors take the GPU branches: the facade-group path.
QTensor.isGPU = lambda self: True
pair = facade.new_group([0, 1] if RANK < 2 else [3, 2])
everyone = facade.new_group([3, 1, 0, 2])
big = 1 << 19  # 4 MiB of float64: a synchronous transfer that no eager buffer absorbs
exchanges = {}
for name, group in (("pair", pair), ("four", everyone)):
    wrapper = hq._HybridCommWrapper(group)
    me, size = wrapper.get_rank(), wrapper.get_size()
    partner = me ^ 1  # a pairwise swap, as a local-global qubit exchange makes it
    recv = QTensor(np.zeros(big))
    wrapper.send_recv(QTensor(np.full(big, float(RANK))), partner, recv, partner)
    exchanges[name, "swap"] = (group.get_ranks()[partner], recv.to_numpy()[[0, -1]].copy())
    recv = QTensor(np.zeros(big))  # a cycle through the group, as a global permutation makes it
    wrapper.send_recv(QTensor(np.full(big, float(RANK))), (me + 1) % size, recv, (me - 1) % size)
    exchanges[name, "cycle"] = (group.get_ranks()[(me - 1) % size], recv.to_numpy()[[0, -1]].copy())
r["exchanges"] = exchanges
facade_layer = hq.HybridQnLayer(QCircuit(sharded_machine(BIT, pair.get_rank(RANK), grad_switch="")), pair)
r["facade_forward"] = facade_layer(x).to_numpy().copy()
save(r)
'''


def launch(dims, tmp_path, body=None, timeout=300):
    settings = f"DIMS, SEED, BATCH, MICRO, LR, STEPS = {dims}, {SEED}, {BATCH}, {MICRO}, {LR}, {STEPS}\n"
    text = settings + (body or TRAIN + "save(r)\n")
    results, out = run_mpi(text, int(np.prod(dims)), tmp_path, timeout=timeout)
    return results, out


@pytest.fixture(scope="module")
def oracle():
    return {"classic": torch_classic_oracle(SEED, Dataset(), STEPS, BATCH, LR),
            "quantum": quantum_oracle(Dataset(), STEPS, BATCH, LR)}


def check_training(dims, results, out, oracle):
    losses, params = oracle["classic"]
    dp, pp, bit = dims
    assert out.splitlines()[:2] == [f"Hybrid topology: DP={dp}, PP={pp}, Bit={bit}",
                                    f"Topology: HybridTopology(data={dp}, pipe={pp}, bit={bit})"]
    assert [line for line in out.splitlines() if line.startswith("steps:")] == \
        [f"steps: {s + 1} loss: {loss:.6f}" for s, loss in enumerate(results[0]["losses"])]
    layers_seen = set()
    for rank, r in enumerate(results):
        d, p, b = r["coord"]
        assert rank == (d * pp + p) * bit + b
        np.testing.assert_allclose(r["losses"], losses, rtol=1e-4)
        for i, values in r["params"].items():
            layers_seen.add(i)
            for got, want in zip(values, params[i]):
                np.testing.assert_allclose(got, want, atol=1e-4)
        # the whole group holds the very same parameters
        group = [q for q, other in enumerate(results) if other["coord"][1] == p]
        for q in group:
            for i in r["params"]:
                for mine, theirs in zip(r["params"][i], results[q]["params"][i]):
                    np.testing.assert_array_equal(mine, theirs)
        next_rank, next_stage, prev_rank, prev_stage = r["ring"]
        assert next_rank == next_stage and prev_rank == prev_stage
        assert r["bit_comm"] == (b, bit, [(d * pp + p) * bit + q for q in range(bit)], r["bit_comm"][2])
        sharded, single = r["forward"]
        np.testing.assert_allclose(sharded, single, atol=1e-5)
    assert layers_seen == {0, 2, 4}  # every layer trained on some stage
    check_quantum(dims, results, oracle["quantum"])


def check_quantum(dims, results, oracle):
    """The circuit trained on the sharded machines of the bit groups equals
    the one-process run, on every rank."""
    losses, params = oracle
    for rank, r in enumerate(results):
        got_losses, got_params, stage_layers = r["quantum"]
        np.testing.assert_allclose(got_losses, losses, rtol=1e-4, err_msg=f"rank {rank}")
        for i, values in got_params.items():
            for got, want in zip(values, params[i]):
                np.testing.assert_allclose(got, want, atol=1e-4, err_msg=f"rank {rank} layer {i}")
        assert stage_layers == (["HybridQnLayer", "Linear"] if dims[1] == 1 else
                                [["HybridQnLayer"], ["Linear"]][r["coord"][1]])


def test_data_and_bit_parallel_grid(tmp_path, oracle):
    dims = (2, 1, 2)
    results, out = launch(dims, tmp_path, FALLBACK_AND_FACADE)
    check_training(dims, results, out, oracle)
    for rank, r in enumerate(results):
        partner = rank ^ 1
        expected = np.arange(3.0) * 2 + rank + partner
        np.testing.assert_array_equal(r["fallback"]["sum"][1], expected)
        np.testing.assert_array_equal(r["fallback"]["AVG"][1], expected / 2)
        assert r["fallback"]["max"][0] == ("ValueError", "c_op should be 'avg' or 'sum', but get 'max'.")
        np.testing.assert_array_equal(r["fallback"]["max"][1], np.arange(3.0) + rank)  # nothing sent or written
        for (name, kind), (source, ends) in r["exchanges"].items():
            np.testing.assert_array_equal(ends, [source, source], err_msg=f"{name} {kind}")
        np.testing.assert_allclose(r["facade_forward"], r["forward"][1], atol=1e-5)


def test_pipeline_and_bit_parallel_grid(tmp_path, oracle):
    dims = (1, 2, 2)
    check_training(dims, *launch(dims, tmp_path), oracle)


def test_data_pipeline_and_bit_parallel_grid(tmp_path, oracle):
    dims = (2, 2, 2)
    check_training(dims, *launch(dims, tmp_path, timeout=420), oracle)
