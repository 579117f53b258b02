"""DLPack exchange of tensors through ``pytorvane.utils.dlpack``: zero-copy in
both directions with numpy, torch and JAX, and the negotiation with producers
(versioned capsules, streams of GPU producers, old producers)."""

import numpy as np
import pytest
import torch

import pytorvane.utils.dlpack as dlpack
from pytorvane.dtype import kfloat32, kfloat64, kint64
from pytorvane.tensor import QTensor
from pytorvane.utils.dlpack import from_dlpack, to_dlpack

jax = pytest.importorskip("jax")
jnp = pytest.importorskip("jax.numpy")


def address(t):
    """Address of the first element of a QTensor, through a numpy view."""
    return np.from_dlpack(t).ctypes.data


# ---- zero-copy with the three libraries ------------------------------------------------------


def test_numpy_both_ways_share_memory():
    a = np.arange(6.0).reshape(2, 3)
    q = from_dlpack(a)
    assert (q.shape, q.dtype, q.requires_grad) == ([2, 3], kfloat64, False)
    a[0, 0] = 42.0
    assert q.to_numpy()[0, 0] == 42.0
    view = np.from_dlpack(q)
    q[1, 1] = -1.0
    assert view[1, 1] == -1.0 and a[1, 1] == -1.0
    assert view.ctypes.data == a.ctypes.data


def test_torch_both_ways_share_memory():
    t = torch.arange(4, dtype=torch.int64)
    q = from_dlpack(t)
    assert q.dtype == kint64
    t[0] = 9
    np.testing.assert_array_equal(q.to_numpy(), [9, 1, 2, 3])
    back = torch.from_dlpack(q)
    assert back.data_ptr() == t.data_ptr()
    via_capsule = torch.utils.dlpack.from_dlpack(to_dlpack(q))
    q[3] = -5
    assert via_capsule[3].item() == -5 and back[3].item() == -5


def test_jax_both_ways_share_memory():
    j = jnp.arange(1024, dtype=jnp.float32)
    q = from_dlpack(j)
    assert (q.shape, q.dtype) == ([1024], kfloat32)
    assert address(q) == j.unsafe_buffer_pointer()
    mine = QTensor(np.arange(1024, dtype=np.float32))
    theirs = jnp.from_dlpack(mine)
    assert theirs.unsafe_buffer_pointer() == address(mine)
    np.testing.assert_array_equal(np.asarray(theirs), mine.to_numpy())


def test_copy_gives_memory_of_its_own():
    a = np.arange(4.0)
    q = from_dlpack(a, copy=True)
    a[0] = 7.0
    assert q.to_numpy()[0] == 0.0
    q = QTensor(np.arange(3.0))
    exported = np.from_dlpack(_Producer(to_dlpack(q, copy=1)))
    q[0] = 5.0
    assert exported[0] == 0.0


def test_gradient_requiring_tensors_are_not_exported():
    q = QTensor(np.ones(3), requires_grad=True)
    with pytest.raises(BufferError, match=r"^Can't export tensors that require gradient. Use tensor.detach\(\) first.$"):
        to_dlpack(q)
    assert torch.utils.dlpack.from_dlpack(to_dlpack(q.detach())).tolist() == [1.0, 1.0, 1.0]


def test_copy_is_keyword_only():
    with pytest.raises(TypeError):
        from_dlpack(np.ones(2), True)
    with pytest.raises(TypeError):
        to_dlpack(QTensor(np.ones(2)), True)


# ---- negotiation with producers -----------------------------------------------------------------


class _Producer:
    """A producer handing out a given capsule, recording how it was asked."""

    def __init__(self, capsule, device=(1, 0), takes_max_version=True):
        self.capsule, self.device, self.takes_max_version = capsule, device, takes_max_version
        self.calls = []

    def __dlpack_device__(self):
        if self.device is None:
            raise RuntimeError("no device")
        return self.device

    def __dlpack__(self, **kwargs):
        self.calls.append(kwargs)
        if "max_version" in kwargs and not self.takes_max_version:
            raise TypeError("__dlpack__() got an unexpected keyword argument 'max_version'")
        return self.capsule


def capsule_of(values, **kwargs):
    return np.asarray(values, dtype=np.float64).__dlpack__(**kwargs)


@pytest.mark.parametrize("device", [(1, 0), None, (13, 0)])
def test_host_producers_are_asked_for_a_versioned_capsule_without_a_stream(device):
    producer = _Producer(capsule_of([1.0, 2.0], max_version=(1, 0)), device=device)
    np.testing.assert_array_equal(from_dlpack(producer).to_numpy(), [1.0, 2.0])
    assert producer.calls == [{"max_version": (1, 0)}]


@pytest.mark.parametrize("device_type", [2, 10])
def test_gpu_producers_get_the_current_stream_of_their_device(monkeypatch, device_type):
    asked = []

    def current_stream(device_id):
        asked.append(device_id)
        return 1234

    monkeypatch.setattr(dlpack._core, "_get_current_cuda_stream", current_stream)
    # The capsule itself lies on the host: only the negotiation is under test.
    producer = _Producer(capsule_of([3.0], max_version=(1, 0)), device=(device_type, 1))
    assert from_dlpack(producer).to_numpy().tolist() == [3.0]
    assert asked == [1] and producer.calls == [{"max_version": (1, 0), "stream": 1234}]


def test_a_producer_refusing_max_version_is_asked_again_without_it(monkeypatch):
    monkeypatch.setattr(dlpack._core, "_get_current_cuda_stream", lambda device_id: 7)
    producer = _Producer(capsule_of([4.0]), device=(2, 0), takes_max_version=False)
    assert from_dlpack(producer).to_numpy().tolist() == [4.0]
    assert producer.calls == [{"max_version": (1, 0), "stream": 7}, {"stream": 7}]


def test_other_export_errors_are_not_retried():
    class Failing(_Producer):
        def __dlpack__(self, **kwargs):
            self.calls.append(kwargs)
            raise BufferError("cannot export")

    producer = Failing(None)
    with pytest.raises(BufferError, match="cannot export"):
        from_dlpack(producer)
    assert len(producer.calls) == 1


@pytest.mark.parametrize("kwargs", [{}, {"max_version": (1, 0)}])
def test_a_bare_capsule_is_imported_directly(kwargs):
    q = from_dlpack(capsule_of([[1.0, 2.0]], **kwargs))
    assert q.shape == [1, 2] and q.to_numpy().tolist() == [[1.0, 2.0]]


def test_what_is_neither_producer_nor_capsule_is_refused_by_the_core():
    with pytest.raises(TypeError):
        from_dlpack([1.0, 2.0])


def test_a_qtensor_is_a_producer_too():
    q = QTensor(np.arange(4.0))
    shared = from_dlpack(q)
    q[0] = 9.0
    assert shared.to_numpy()[0] == 9.0
    with pytest.raises(BufferError):
        from_dlpack(QTensor(np.ones(2), requires_grad=True))
