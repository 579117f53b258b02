"""The gradient surface of QTensor: grad, hooks, zero_grad and backward."""

import numpy as np
import pytest

import pytorvane.tensor.tensor as T
from pytorvane.dtype import kfloat32
from pytorvane.tensor.hooks import RemovableHandle
from pytorvane.tensor.tensor import QTensor


@pytest.fixture
def x():
    return QTensor([2.0, 3.0], requires_grad=True)


def test_backward_seeds_with_ones(x):
    (x * 1).backward()
    np.testing.assert_array_equal(x.grad.to_numpy(), [1.0, 1.0])


@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.complex64, np.complex128])
def test_default_seed_is_ones_of_the_output(dtype):
    values = np.arange(1, 7, dtype=dtype).reshape(2, 3)
    if np.iscomplexobj(values):
        values = values * (1 - 0.5j)
    grads = []
    for seed in (None, QTensor(np.ones((2, 3), dtype))):
        leaf = QTensor(values, requires_grad=True)
        (leaf * leaf).backward(seed)
        grads.append(leaf.grad.to_numpy())
    assert grads[0].dtype == dtype
    np.testing.assert_array_equal(grads[0], grads[1])


@pytest.mark.parametrize(
    "make_seed",
    [
        lambda: QTensor([1.0, 2.0]),
        lambda: np.array([1.0, 2.0], dtype=np.float32),
        lambda: [1.0, 2.0],
    ],
    ids=["qtensor", "ndarray", "list"],
)
def test_backward_with_given_seed(x, make_seed):
    (x * x).backward(make_seed())
    np.testing.assert_allclose(x.grad.to_numpy(), 2 * np.array([2.0, 3.0]) * [1.0, 2.0])


def test_backward_hands_seed_and_flag_to_backend(x, monkeypatch):
    calls = []
    def record(t, grad, retain_graph):
        calls.append((t, grad, retain_graph))

    monkeypatch.setattr(T.global_backend, "backward", record)
    y = x * 2
    seed = QTensor([1.0, 1.0])
    assert y.backward(seed, retain_graph=1) is None
    assert calls == [(y, seed, True)]
    y.backward(retain_graph=[])
    out, default_seed, flag = calls[1]
    assert flag is False
    assert default_seed.shape == [2] and default_seed.dtype == kfloat32
    np.testing.assert_array_equal(default_seed.to_numpy(), [1.0, 1.0])


def test_gradients_accumulate_and_zero_grad(x):
    assert x.grad is None
    (x * 3).backward()
    (x * 3).backward()
    np.testing.assert_array_equal(x.grad.to_numpy(), [6.0, 6.0])
    first, second = x.grad, x.grad
    assert first is not second
    assert x.zero_grad() is None
    np.testing.assert_array_equal(x.grad.to_numpy(), [0.0, 0.0])


def test_zero_grad_creates_zero_gradient(x):
    x.zero_grad()
    assert x.grad.shape == x.shape and x.grad.dtype == x.dtype
    np.testing.assert_array_equal(x.grad.to_numpy(), [0.0, 0.0])


def test_zero_grad_without_requires_grad():
    with pytest.raises(ValueError, match="Running zero_grad\\(\\), while Tensor's requires_grad is False "):
        QTensor([1.0]).zero_grad()


def test_grad_assignment(x):
    x.grad = QTensor([5.0, 6.0])
    np.testing.assert_array_equal(x.grad.to_numpy(), [5.0, 6.0])
    x.grad = None
    assert x.grad is None


def test_backward_of_tensor_without_gradients():
    with pytest.raises(RuntimeError, match="The output tensor does not require gradients"):
        QTensor([1.0, 2.0]).backward()


def test_hook_is_called_only_by_hook_function(x):
    seen = []
    x.register_hook(lambda t: seen.append(("first", t)) or "one")
    x.register_hook(lambda t: seen.append(("second", t)) or "two")
    (x * 2).backward()
    assert seen == []
    assert x.hook_function() == "two"
    assert seen == [("second", x)]


def test_hook_function_without_hook():
    with pytest.raises(TypeError):
        QTensor([1.0]).hook_function()


def test_post_accumulate_grad_hook(x):
    seen = []
    handle = x._register_post_accumulate_grad_hook(lambda raw: seen.append(list(raw.shape)))
    assert isinstance(handle, RemovableHandle)
    (x * 2).backward()
    assert seen == [[2]]
    handle.remove()
    (x * 2).backward()
    assert seen == [[2]]


def test_post_accumulate_grad_hook_needs_gradients():
    with pytest.raises(RuntimeError, match="cannot register a hook on a tensor that doesn't require gradient"):
        QTensor([1.0])._register_post_accumulate_grad_hook(print)
