"""The data-parallel VQC layer: placement by local rank, registration as a
child, pass-through forward; two gloo processes training it under torch's
DistributedDataParallel."""

import os

import pytest

torch = pytest.importorskip("torch")

from pytorvane import backends  # noqa: E402
from pytorvane.device import DEV_GPU_0  # noqa: E402
from pytorvane.nn.torch import TorchModule, TorchModuleList  # noqa: E402
from pytorvane.qnn.vqc import MeasureAll  # noqa: E402
from pytorvane.qnn.vqc.sv.torch import CNOT, RY, RZ  # noqa: E402
from pytorvane.qnn.vqc.sv.torch.qengine import QEngine  # noqa: E402
from pytorvane.qnn.vqc.sv.torch.ddp import TorchDataParalledVQCLayer  # noqa: E402
from tests.helpers import run_ranks  # noqa: E402


class Circuit(TorchModule):
    """A circuit on the torch machine: per-row angles uploaded by RY, a
    trainable RY and RZ per wire, a CNOT chain, <Z_i> of every wire."""

    def __init__(self, wires=3):
        super().__init__()
        self.qm = QEngine(wires)
        self.upload = TorchModuleList([RY(wires=w) for w in range(wires)])
        self.trained = TorchModuleList([gate(has_params=True, trainable=True, wires=w)
                                        for w in range(wires) for gate in (RY, RZ)])
        self.chain = TorchModuleList([CNOT(wires=[w, w + 1]) for w in range(wires - 1)])
        self.measure = MeasureAll([{f"Z{w}": 1.0} for w in range(wires)])

    def forward(self, x):
        self.qm.reset_states(x.shape[0])
        for w, gate in enumerate(self.upload):
            gate(params=x[:, [w]], q_machine=self.qm)
        for gate in list(self.trained) + list(self.chain):
            gate(q_machine=self.qm)
        return self.measure(q_machine=self.qm)


class Comm:
    """A controller whose process has the given rank on its host."""

    def __init__(self, local_rank):
        self.local_rank = local_rank
        self.calls = 0

    def get_local_rank(self):
        self.calls += 1
        return self.local_rank


def test_without_a_controller_the_module_stays_and_is_a_child():
    circuit = Circuit()
    layer = TorchDataParalledVQCLayer(None, circuit)
    assert layer.vqc_module is circuit and list(layer.children()) == [circuit]
    weights = list(circuit.parameters())
    assert len(weights) == 6 and layer.parameters() == weights
    assert list(torch.nn.Module.parameters(layer)) == weights
    x = torch.rand(4, 3)
    out = layer(x)
    torch.testing.assert_close(out, circuit(x))
    # a later conversion of the layer reaches the wrapped module
    layer._apply(lambda t: t.double() if t.is_floating_point() else t)
    assert all(w.dtype == torch.float64 for w in circuit.parameters())


@pytest.mark.parametrize("local_rank", [0, 1])
def test_the_module_moves_to_the_gpu_of_the_local_rank(monkeypatch, local_rank):
    moved, placed = [], Circuit()

    def to_gpu(self, device=DEV_GPU_0):
        moved.append((self, device))
        return placed  # the layer keeps what the move returns

    monkeypatch.setattr(Circuit, "toGPU", to_gpu)
    circuit, comm = Circuit(), Comm(local_rank)
    layer = TorchDataParalledVQCLayer(comm, circuit, name="dp")
    assert moved == [(circuit, DEV_GPU_0 + local_rank)] and comm.calls == 1
    assert layer.vqc_module is placed and layer.name == "dp"


def test_the_whole_circuit_goes_through_the_device_move(monkeypatch):
    """The real move of a circuit (machine, gates, measurement) to GPU 1, on a
    machine made to report two GPUs and a tensor mover that records."""
    import pytorvane.nn.torch.module as module

    moved = []
    monkeypatch.setattr(torch.cuda, "is_available", lambda: True)
    monkeypatch.setattr(torch.cuda, "device_count", lambda: 2)
    monkeypatch.setattr(module, "to_device", lambda t, device: moved.append(device) or t)
    circuit = Circuit()
    layer = TorchDataParalledVQCLayer(Comm(1), circuit)
    assert layer.vqc_module is circuit and circuit.backend == DEV_GPU_0 + 1
    assert len(moved) >= len(list(circuit.parameters())) and set(moved) == {DEV_GPU_0 + 1}


def test_a_failed_move_builds_no_layer():
    if torch.cuda.device_count() > 1:
        pytest.skip("needs a machine with fewer than two GPUs")
    circuit = Circuit()
    with pytest.raises(RuntimeError, match="CUDA device"):
        TorchDataParalledVQCLayer(Comm(1), circuit)
    assert all(w.device.type == "cpu" for w in circuit.parameters())


def test_without_a_module_the_controller_is_not_asked():
    comm = Comm(1)
    layer = TorchDataParalledVQCLayer(comm)
    assert comm.calls == 0 and "vqc_module" not in layer._modules
    assert list(layer.parameters()) == []
    with pytest.raises(AttributeError, match="vqc_module"):
        layer(torch.zeros(1, 3))


@pytest.mark.parametrize("name", [5, None, b"dp"])
def test_name_must_be_a_string(name):
    with pytest.raises(TypeError, match="Argument 'name' has incorrect type"):
        TorchDataParalledVQCLayer(None, Circuit(), name=name)


def test_refused_outside_the_torch_backends():
    circuit = Circuit()
    backends.set_backend("pytorvane")
    with pytest.raises(AssertionError, match="need backend of `torch`"):
        TorchDataParalledVQCLayer(None, circuit)


# ---- two processes -------------------------------------------------------------------------

WORLD, ROWS = 2, 6


def _data():
    g = torch.Generator().manual_seed(3)
    return torch.rand(WORLD * ROWS, 3, generator=g) * 3, torch.rand(WORLD * ROWS, 3, generator=g) * 2 - 1


def _loss(out, y):
    return ((out - y) ** 2).mean()


def _worker(rank, port, out_dir):
    import torch.distributed as dist

    os.environ.update(MASTER_ADDR="127.0.0.1", MASTER_PORT=str(port), LOCAL_RANK=str(rank))
    backends.set_backend("torch")
    dist.init_process_group("gloo", rank=rank, world_size=WORLD)
    torch.manual_seed(0)  # the same initial weights on both ranks
    model = torch.nn.parallel.DistributedDataParallel(TorchDataParalledVQCLayer(None, Circuit()))
    x, y = _data()
    mine = slice(rank * ROWS, (rank + 1) * ROWS)
    opt = torch.optim.SGD(model.parameters(), lr=0.5)
    grads = []
    for _ in range(2):
        opt.zero_grad()
        _loss(model(x[mine]), y[mine]).backward()
        grads.append([w.grad.clone() for w in model.module.vqc_module.parameters()])
        opt.step()
    weights = [w.detach() for w in model.module.vqc_module.parameters()]
    torch.save({"grads": grads, "weights": weights}, os.path.join(out_dir, f"{rank}.pt"))
    dist.destroy_process_group()


def test_two_gloo_processes_train_like_one_process_on_the_whole_batch(tmp_path):
    dist = pytest.importorskip("torch.distributed")
    if not dist.is_available() or not dist.is_gloo_available():
        pytest.skip("torch.distributed without the gloo transport")
    ranks = run_ranks(_worker, tmp_path, WORLD)

    # one process on the whole batch: the mean of the two shards' gradients
    torch.manual_seed(0)
    alone = TorchDataParalledVQCLayer(None, Circuit())
    x, y = _data()
    opt = torch.optim.SGD(alone.parameters(), lr=0.5)
    for step in range(2):
        opt.zero_grad()
        _loss(alone(x), y).backward()
        for r in ranks:
            for mine, want in zip(r["grads"][step], alone.parameters(), strict=True):
                torch.testing.assert_close(mine, want.grad)
        opt.step()
    for r in ranks:
        for mine, want in zip(r["weights"], alone.parameters(), strict=True):
            torch.testing.assert_close(mine, want.detach())
