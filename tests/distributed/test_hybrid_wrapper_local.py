"""The hybrid training wrapper and its engine in a one-process job (the facade
reads RANK and WORLD_SIZE without MPI): the layer partition, the world check,
the training-set repetition, the optimizer and device choices, and training
with micro-batches against torch on the whole batch."""

import numpy as np
import pytest
import torch

from pytorvane.device import DEV_CPU, DEV_GPU
from pytorvane.distributed.hybrid import wrapper as wrapper_module
from pytorvane.distributed.hybrid.wrapper import HybridParallelTrainingWrapper, _choose_device, _partition_layers
from pytorvane.nn import CategoricalCrossEntropy, Linear, Tanh

SIZES = (8, 6, 10)


@pytest.fixture(autouse=True)
def one_process(monkeypatch):
    monkeypatch.setenv("RANK", "0")
    monkeypatch.setenv("WORLD_SIZE", "1")
    for name in ("OMPI_COMM_WORLD_LOCAL_RANK", "MPI_LOCALRANKID", "LOCAL_RANK"):
        monkeypatch.delenv(name, raising=False)


class Dataset:
    def __init__(self, n=32, label_shape=()):
        rng = np.random.default_rng(3)
        self.data = rng.standard_normal((n, SIZES[0])).astype(np.float32)
        self.labels = rng.integers(0, SIZES[-1], (n,) + label_shape).astype(np.int64)


def model_layers(seed=7):
    rng = np.random.default_rng(seed)
    first, second = Linear(SIZES[0], SIZES[1]), Linear(SIZES[1], SIZES[2])
    for layer in (first, second):
        for p in (layer.weights, layer.bias):
            np.array(p.data, copy=False)[...] = rng.standard_normal(p.shape).astype(np.float32) * 0.5
    return [first, Tanh(), second]


def args_for(**extra):
    args = {"train_batch_size": 8, "train_micro_batch_size_per_gpu": 2, "loss": CategoricalCrossEntropy(),
            "steps": 3, "optimizer": {"type": "Adam", "params": {"lr": 0.05}}, "steps_per_print": 0}
    args.update(extra)
    return args


@pytest.mark.parametrize("total, stages, sizes", [
    (5, 2, [3, 2]), (6, 3, [2, 2, 2]), (2, 4, [1, 1, 0, 0]), (7, 3, [3, 2, 2]), (4, 1, [4])])
def test_partition_is_contiguous_with_the_first_stages_larger(total, stages, sizes):
    layers = list(range(total))
    parts = [_partition_layers(layers, stages, s) for s in range(stages)]
    assert [len(p) for p in parts] == sizes and sum(parts, []) == layers
    assert _partition_layers(tuple(layers), stages, 0) == tuple(parts[0])


def test_world_check_refuses_before_anything_is_changed(monkeypatch):
    monkeypatch.setenv("WORLD_SIZE", "4")
    trainset = Dataset()
    before = trainset.data.copy()
    with pytest.raises(AssertionError) as err:
        HybridParallelTrainingWrapper(args_for(data_parallel_size=2, pipeline_parallel_size=2, bit_parallel_size=2,
                                               epochs=2), model_layers(), trainset)
    assert str(err.value) == ("data_parallel_size * pipeline_parallel_size * bit_parallel_size (2 * 2 * 2 = 8) "
                              "must equal world_size (4)")
    assert trainset.data is not before and np.array_equal(trainset.data, before)


def test_construction_prints_repeats_the_samples_and_wires_the_engine(capsys):
    trainset = Dataset(label_shape=(2,))
    data, labels = trainset.data.copy(), trainset.labels.copy()
    args = args_for(epochs=3)
    w = HybridParallelTrainingWrapper(args, tuple(model_layers()), trainset)
    assert capsys.readouterr().out.splitlines() == [
        "Hybrid topology: DP=1, PP=1, Bit=1", "Topology: " + str(w.topology)]
    # sample i keeps label i in every copy, labels of any shape
    assert trainset.data.shape == (96, SIZES[0]) and trainset.labels.shape == (96, 2)
    for copy in range(3):
        np.testing.assert_array_equal(trainset.data[copy * 32:(copy + 1) * 32], data)
        np.testing.assert_array_equal(trainset.labels[copy * 32:(copy + 1) * 32], labels)
    vector = Dataset()
    HybridParallelTrainingWrapper(args_for(epochs=2), model_layers(), vector)
    assert vector.labels.shape == (64,)
    assert w.args is args and w.loss_dict == {} and w._bit_mpi_comm is None
    e = w.engine
    assert (e.global_steps, e.global_samples, e.losses, e.steps_per_print) == (0, 0, 0.0, 0)
    assert e.training_data is trainset and e.loss_fn is args["loss"] and e.grid is w.grid
    assert len(e.optimizer.params) == 4 and e.micro_batches == 4


@pytest.mark.parametrize("config, lr", [
    ({"type": "SGD", "params": {"lr": 0.5}}, 0.001), ({"type": "Adam"}, 0.001), ({"type": "Adam", "params": {}}, 0.01),
    ("Adam", 0.001), ({"params": {"lr": 0.5}}, 0.001), ({"type": "Adam", "params": [("lr", 0.2)]}, 0.2)])
def test_optimizer_configuration(config, lr):
    w = HybridParallelTrainingWrapper(args_for(optimizer=config), model_layers(), Dataset())
    assert type(w.engine.optimizer).__name__ == "Adam" and w.engine.optimizer.lr == lr


@pytest.mark.parametrize("params, message", [
    (None, "argument after \\*\\* must be a mapping, not NoneType"), ({"momentum": 0.9}, "momentum")])
def test_optimizer_refusals(params, message):
    with pytest.raises(TypeError, match=message):
        HybridParallelTrainingWrapper(args_for(optimizer={"type": "Adam", "params": params}), model_layers(), Dataset())


def test_device_choice(monkeypatch):
    local_rank_calls = []
    monkeypatch.setattr(wrapper_module.comm, "get_local_rank", lambda: local_rank_calls.append(1) or 5)
    monkeypatch.setattr(wrapper_module, "get_gpu_max_count", lambda: 2)
    assert _choose_device("cpu") == DEV_CPU and local_rank_calls == []
    monkeypatch.setenv("OMPI_COMM_WORLD_LOCAL_RANK", "3")
    monkeypatch.setenv("LOCAL_RANK", "1")
    assert _choose_device(None) == DEV_GPU + 1 and local_rank_calls == [1]  # asked even when a variable is set
    monkeypatch.delenv("OMPI_COMM_WORLD_LOCAL_RANK")
    monkeypatch.delenv("LOCAL_RANK")
    assert _choose_device("GPU") == DEV_GPU + 1  # the facade's local rank 5, modulo 2
    monkeypatch.setattr(wrapper_module, "get_gpu_max_count", lambda: 0)
    assert _choose_device("GPU") == DEV_CPU
    with pytest.raises(ZeroDivisionError):
        _choose_device("gpu")  # no GPU to choose from


def test_steps_and_the_loss_record():
    w = HybridParallelTrainingWrapper(args_for(steps=0), model_layers(), Dataset())
    assert w.train_batch() is None and w.loss_dict is w.engine.loss_dict == {}
    w.args["steps"] = 2
    w.train_batch()
    w.train_batch()
    assert list(w.loss_dict) == [1, 2, 3, 4] and w.engine.global_samples == 32


def test_batch_must_split_into_micro_batches():
    with pytest.raises(ValueError, match=r"train_batch_size \(6\) must be a positive multiple of "
                                         r"train_micro_batch_size_per_gpu \(4\) \* data_parallel_size \(1\)"):
        HybridParallelTrainingWrapper(args_for(train_batch_size=6, train_micro_batch_size_per_gpu=4), model_layers(),
                                      Dataset())


def test_labels_must_cover_the_samples():
    # The last stage alone would fail on a missing label while the others wait for it.
    trainset = Dataset()
    trainset.labels = trainset.labels[:20]
    with pytest.raises(ValueError, match=r"^the training set has 32 samples but 20 labels: give one label per sample$"):
        HybridParallelTrainingWrapper(args_for(), model_layers(), trainset)


def torch_oracle(layers, trainset, steps, batch, lr):
    """The same model in torch, one step per whole batch with a mean loss."""
    first, second = torch.nn.Linear(*SIZES[:2]), torch.nn.Linear(*SIZES[1:])
    with torch.no_grad():
        for mine, theirs in ((layers[0], first), (layers[2], second)):
            theirs.weight.copy_(torch.from_numpy(np.array(mine.weights.to_numpy())))
            theirs.bias.copy_(torch.from_numpy(np.array(mine.bias.to_numpy())))
    model = torch.nn.Sequential(first, torch.nn.Tanh(), second)
    opt = torch.optim.Adam(model.parameters(), lr=lr)
    losses = []
    for step in range(steps):
        idx = (step * batch + np.arange(batch)) % len(trainset.data)
        loss = torch.nn.functional.cross_entropy(model(torch.from_numpy(trainset.data[idx])),
                                                 torch.from_numpy(trainset.labels[idx]))
        opt.zero_grad()
        loss.backward()
        opt.step()
        losses.append(loss.item())
    return losses, [p.detach().numpy() for p in model.parameters()]


def test_micro_batches_train_like_one_step_on_the_whole_batch():
    layers, trainset = model_layers(), Dataset(n=20)  # the batches wrap around the samples
    expected_losses, expected_params = torch_oracle(layers, trainset, 4, 8, 0.05)
    w = HybridParallelTrainingWrapper(args_for(steps=4), layers, trainset)
    w.train_batch()
    np.testing.assert_allclose(list(w.loss_dict.values()), expected_losses, rtol=1e-5)
    mine = [layers[0].weights, layers[0].bias, layers[2].weights, layers[2].bias]
    for p, want in zip(mine, expected_params):
        np.testing.assert_allclose(p.to_numpy(), want, atol=1e-5)


def test_bit_size_one_leaves_a_distributed_adjoint_layer_unwrapped():
    from pytorvane.distributed.qubits_reorder import DistQnLayerAdjoint
    from pytorvane.distributed.qubits_reorder.distributed_qengine import DistributedQEngine
    from tests.distributed.hybrid_models import QCircuit

    qm = DistributedQEngine(4, grad_switch="adjoint")
    layer = DistQnLayerAdjoint(QCircuit(qm))
    w = HybridParallelTrainingWrapper(args_for(), [layer, Linear(1, SIZES[-1])], Dataset())
    assert w._bit_mpi_comm is None and list(w.engine.module)[0] is layer and qm.get_custom_comm() is None
