"""Device checks and moves of QTensor.

This build of the core has no GPU: a subclass whose ``device`` reports GPU 0
stands for a GPU tensor; members read the device through the instance.
"""

import numpy as np
import pytest

import pytorvane.tensor.tensor as T
from pytorvane.device import DEV_CPU, DEV_GPU_0, get_readable_device_str
from pytorvane.tensor.tensor import QTensor


class OnGpu(QTensor):
    @property
    def device(self):
        return DEV_GPU_0


@pytest.fixture
def gpu_out():
    return OnGpu([1.0, 2.0], requires_grad=True)


@pytest.fixture
def backend_calls(monkeypatch):
    """Records the backend's device operations instead of running them."""
    calls = []
    for name in ("toGPU", "toCPU", "GPU", "backward"):
        monkeypatch.setattr(T.global_backend, name, lambda *a, _n=name, **k: calls.append((_n, a, k)) or "moved")
    return calls


def test_backward_refuses_ndarray_seed_on_gpu(gpu_out, backend_calls):
    with pytest.raises(ValueError) as info:
        gpu_out.backward(np.ones(2, dtype=np.float32))
    assert str(info.value) == " input grad should not be ndarray,if current Tensor is on GPU device."
    assert backend_calls == []


@pytest.mark.parametrize("seed", [[1.0, 1.0], 2.0, "cpu-qtensor"])
def test_backward_refuses_seed_on_other_device(gpu_out, backend_calls, seed):
    if seed == "cpu-qtensor":
        seed = QTensor([1.0, 1.0])
    with pytest.raises(RuntimeError) as info:
        gpu_out.backward(seed)
    assert str(info.value) == (
        "grads.device: " + get_readable_device_str(DEV_CPU)
        + " is in different devices with output.device: " + get_readable_device_str(DEV_GPU_0) + "."
    )
    assert backend_calls == []


def test_backward_on_gpu_accepts_seed_on_same_device(gpu_out, backend_calls, monkeypatch):
    seed = OnGpu([1.0, 1.0])
    gpu_out.backward(seed)
    assert backend_calls == [("backward", (gpu_out,), {"grad": seed, "retain_graph": False})]
    monkeypatch.setattr(T, "ones", lambda *args: ("ones",) + args)
    gpu_out.backward()  # no seed: ones on the output's device, no check
    assert backend_calls[1][2]["grad"] == ("ones", [2], DEV_GPU_0, gpu_out.dtype)


def test_to_gpu_checks(gpu_out, backend_calls):
    cpu = QTensor([1.0])
    assert cpu.toGPU(DEV_CPU) is cpu  # already there: no check
    assert gpu_out.toGPU() is gpu_out and gpu_out.to_gpu(DEV_GPU_0) is gpu_out
    with pytest.raises(ValueError) as info:
        gpu_out.toGPU(DEV_CPU)
    assert str(info.value) == "device  " + str(DEV_CPU) + " should be DEV_GPU,DEV_GPU_1,... for GPU"
    assert cpu.toGPU(DEV_GPU_0 + 1) == "moved"
    assert backend_calls == [("toGPU", (cpu, DEV_GPU_0 + 1), {})]


def test_gpu_copy_checks(gpu_out, backend_calls):
    for method in (QTensor.GPU, QTensor.gpu):
        with pytest.raises(ValueError, match="^device should be DEV_GPU_0,DEV_GPU_1,... for GPU$"):
            method(QTensor([1.0]), DEV_CPU)
    assert gpu_out.GPU() == "moved"  # copied even when already there
    assert gpu_out.gpu(DEV_GPU_0 + 1) == "moved"
    assert [c[1][1] for c in backend_calls] == [DEV_GPU_0, DEV_GPU_0 + 1]


def test_to_cpu(gpu_out, backend_calls):
    cpu = QTensor([1.0])
    assert cpu.to_cpu() is cpu and cpu.toCPU() is cpu
    assert gpu_out.to_cpu() == "moved"
    assert backend_calls == [("toCPU", (gpu_out,), {})]


def test_device_predicates(gpu_out):
    cpu = QTensor([1.0])
    assert (cpu.isCPU(), cpu.is_cpu, cpu.isGPU(), cpu.is_gpu, cpu.is_cuda) == (True, True, False, False, False)
    assert (gpu_out.isCPU(), gpu_out.is_cpu, gpu_out.isGPU(), gpu_out.is_gpu, gpu_out.is_cuda) == (
        False, False, True, True, True,
    )


@pytest.mark.parametrize("requires_grad", [False, True])
@pytest.mark.parametrize(
    "copy_to_cpu", [QTensor.CPU, QTensor.cpu, lambda t: t.copy_to_device(DEV_CPU), lambda t: t.to(DEV_CPU)]
)
def test_copies_to_cpu(copy_to_cpu, requires_grad):
    t = QTensor([1.0, 2.0], requires_grad=requires_grad)
    c = copy_to_cpu(t)
    assert c is not t and c.device == DEV_CPU and c.nodes == []
    assert c.requires_grad is requires_grad
    np.testing.assert_array_equal(c.to_numpy(), t.to_numpy())


def test_in_place_moves_keep_the_object():
    t = QTensor([1.0])
    raw = t.data
    assert t.move_to_device(DEV_CPU) is None
    assert t.move_to_device(DEV_GPU_0 - 1) is None  # neither CPU nor GPU: nothing happens
    assert t.data is raw and t.device == DEV_CPU
    with pytest.raises(NotImplementedError):
        t.copy_to_device(DEV_GPU_0 - 1)
