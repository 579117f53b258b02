"""The data-parallel VQC layer: placement by local rank, registration as a
child, pass-through forward; two gloo processes training it under torch's
DistributedDataParallel."""

import os
import socket
import time

import pytest

torch = pytest.importorskip("torch")

from pytorvane import backends  # noqa: E402
from pytorvane.device import DEV_GPU_0  # noqa: E402
from pytorvane.nn.torch import TorchModule  # noqa: E402
from pytorvane.qnn.vqc.sv.torch.ddp import TorchDataParalledVQCLayer  # noqa: E402


class Circuit(TorchModule):
    """A stand-in for a circuit module: the expectations of RY(x + theta) on
    independent qubits, <Z> = cos(x + theta)."""

    def __init__(self, wires=3):
        super().__init__()
        self.theta = torch.nn.Parameter(torch.linspace(0.1, 0.9, wires))

    def forward(self, x):
        return torch.cos(x + self.theta)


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
    assert [p for p in layer.parameters()] == [circuit.theta]
    assert list(torch.nn.Module.parameters(layer)) == [circuit.theta]
    x = torch.randn(4, 3)
    out = layer(x)
    torch.testing.assert_close(out, circuit(x))
    # a later conversion of the layer reaches the wrapped module
    layer._apply(lambda t: t.double())
    assert circuit.theta.dtype == torch.float64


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


def test_a_failed_move_builds_no_layer():
    if torch.cuda.device_count() > 1:
        pytest.skip("needs a machine with fewer than two GPUs")
    circuit = Circuit()
    with pytest.raises(RuntimeError, match="CUDA device"):
        TorchDataParalledVQCLayer(Comm(1), circuit)
    assert circuit.theta.device.type == "cpu"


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
    return torch.randn(WORLD * ROWS, 3, generator=g), torch.randn(WORLD * ROWS, 3, generator=g)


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
        grads.append(model.module.vqc_module.theta.grad.clone())
        opt.step()
    torch.save({"grads": grads, "theta": model.module.vqc_module.theta.detach()}, os.path.join(out_dir, f"{rank}.pt"))
    dist.destroy_process_group()


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_two_gloo_processes_train_like_one_process_on_the_whole_batch(tmp_path):
    dist = pytest.importorskip("torch.distributed")
    if not dist.is_available() or not dist.is_gloo_available():
        pytest.skip("torch.distributed without the gloo transport")
    import torch.multiprocessing as mp

    context = mp.start_processes(_worker, args=(_free_port(), str(tmp_path)), nprocs=WORLD, join=False,
                                 start_method="spawn")
    deadline = time.monotonic() + 120
    try:
        while not context.join(timeout=5):
            assert time.monotonic() < deadline, "the two ranks did not finish"
    finally:
        for process in context.processes:
            if process.is_alive():
                process.terminate()
    ranks = [torch.load(tmp_path / f"{rank}.pt") for rank in range(WORLD)]

    # one process on the whole batch: the mean of the two shards' gradients
    torch.manual_seed(0)
    alone = TorchDataParalledVQCLayer(None, Circuit())
    x, y = _data()
    opt = torch.optim.SGD(alone.parameters(), lr=0.5)
    for step in range(2):
        opt.zero_grad()
        _loss(alone(x), y).backward()
        for r in ranks:
            torch.testing.assert_close(r["grads"][step], alone.vqc_module.theta.grad)
        opt.step()
    for r in ranks:
        torch.testing.assert_close(r["theta"], alone.vqc_module.theta.detach())
