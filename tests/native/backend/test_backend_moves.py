import numpy as np
import pytest
import torch

from pytorvane import _core
from pytorvane.device import DEV_CPU, DEV_GPU_0
from pytorvane.dtype import kbfloat16, kcomplex64, kcomplex128, kfloat32, kfloat64, kint32
from pytorvane.tensor import QTensor, to_tensor

from .conftest import leaf

ad = _core.torvane.autograd


def with_grad(B, values):
    t = leaf(values)
    B.grad_setter(t, QTensor(np.ones_like(values)))
    return t


def test_to_cpu_of_a_cpu_tensor_is_the_tensor(B):
    t = with_grad(B, [1.0, 2.0])
    core, grad = t.data, t.data.grad()
    assert B.toCPU(t) is t and B.to_cpu(t) is t
    assert t.data is core and t.data.grad().data_ptr() == grad.data_ptr()


def test_to_gpu_with_the_own_device_comes_before_the_check(B):
    t = QTensor([1.0])
    assert B.toGPU(t, DEV_CPU) is t


@pytest.mark.parametrize("move", ["toGPU", "GPU"])
def test_gpu_moves_reach_the_core(B, move):
    # This build of the core has no GPU: the core's refusal comes through.
    t = QTensor([1.0])
    with pytest.raises(RuntimeError, match="not available"):
        getattr(B, move)(t)
    assert t.device == DEV_CPU


@pytest.mark.parametrize("device", [DEV_CPU, -1])
def test_gpu_copy_refuses_non_gpu_codes(B, device):
    with pytest.raises(ValueError, match="^device should be DEV_GPU_0,DEV_GPU_1,... for GPU$"):
        B.GPU(QTensor([1.0]), device)


def test_move_to_device(B):
    t = QTensor([1.0])
    core = t.data
    assert B.move_to_device(t, DEV_CPU) is None and t.data is core
    assert B.move_to_device(t, -1) is None and t.data is core


def test_copy_to_device_refuses_unknown_codes(B):
    with pytest.raises(NotImplementedError):
        B.copy_to_device(QTensor([1.0]), -1)


@pytest.mark.parametrize("copy", [lambda B, t: B.CPU(t), lambda B, t: B.copy_to_device(t, DEV_CPU)])
def test_cpu_copy_of_a_leaf_carries_flag_and_gradient(B, copy):
    t = with_grad(B, [1.0, 2.0])
    result = copy(B, t)
    assert result is not t and result.requires_grad is True
    assert result.data.data_ptr() != t.data.data_ptr()
    assert result.data.grad().data_ptr() != t.data.grad().data_ptr()
    np.testing.assert_array_equal(np.asarray(result.data.grad()), [1.0, 1.0])
    np.testing.assert_array_equal(np.asarray(result.data), [1.0, 2.0])


def test_cpu_copy_of_a_non_leaf_has_no_gradient(B):
    t = leaf([1.0, 2.0])
    product = to_tensor(ad.mul(t.data, t.data))
    result = B.CPU(product)
    assert result.requires_grad is True and result.data.grad() is None
    plain = B.CPU(QTensor([1.0]))
    assert plain.requires_grad is False


def test_contiguous_of_a_transposed_view(B):
    base = np.arange(6.0).reshape(2, 3)
    t = to_tensor(ad.transpose(QTensor(base).data, 0, 1))
    result = B.contiguous(t)
    assert result.data.is_contiguous()
    np.testing.assert_array_equal(np.asarray(result.data), base.T)


def test_astype_stays_in_the_graph(B):
    x = leaf([0.5, -1.5, 2.0])
    y = B.astype(x, kfloat64)
    assert y.dtype == kfloat64 and y is not x
    to_tensor(ad.square(y.data)).backward(QTensor(np.ones(3)))
    reference = torch.tensor([0.5, -1.5, 2.0], requires_grad=True)
    (reference.double() ** 2).sum().backward()
    np.testing.assert_allclose(np.asarray(x.data.grad()), reference.grad.numpy())


def test_astype_to_the_own_dtype_is_a_new_tensor(B):
    t = QTensor([1.0])
    assert B.astype(t, kfloat32) is not t


@pytest.mark.parametrize("dtype, expected", [(kfloat32, kcomplex64), (kbfloat16, kcomplex64),
                                             (kfloat64, kcomplex128)])
def test_float_2_complex_promotes(B, dtype, expected):
    x = QTensor([1.0, 2.0], dtype=dtype)
    result = B.FLOAT_2_COMPLEX(x)
    assert result.dtype == expected
    np.testing.assert_array_equal(np.asarray(B.astype(result, kcomplex128).data), [1.0, 2.0])


@pytest.mark.parametrize("dtype", [kcomplex64, kcomplex128])
def test_float_2_complex_keeps_complex(B, dtype):
    x = QTensor([1j], dtype=dtype)
    assert B.FLOAT_2_COMPLEX(x) is x


def test_float_2_complex_refuses_integers(B):
    with pytest.raises(ValueError, match="^data type of complex or float is supported,got int32$"):
        B.FLOAT_2_COMPLEX(QTensor([1], dtype=kint32))


def test_float_2_complex_gradient_reaches_the_real_parameter(B):
    x = leaf([0.3, 0.7])
    z = B.FLOAT_2_COMPLEX(x)
    to_tensor(ad.real(ad.mul(z.data, z.data))).backward(QTensor([1.0, 1.0]))
    np.testing.assert_allclose(np.asarray(x.data.grad()), [0.6, 1.4], rtol=1e-6)
