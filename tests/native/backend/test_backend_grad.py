import gc
import weakref

import numpy as np
import pytest
import torch

from pytorvane import _core
from pytorvane.dtype import kbool, kcomplex64, kcomplex128, kfloat32, kfloat64, kint32, kint64
from pytorvane.tensor import QTensor, to_tensor

from helpers import grad_of

from .conftest import leaf

ad = _core.torvane.autograd


def square_sum(x):
    """sum(x * x) through the core's kernels, as a tensor in the graph of x."""
    return to_tensor(ad.sum(ad.mul(x.data, x.data), None, False))


# ---- gradient state -------------------------------------------------------------------------

def test_zero_grad_creates_then_refills_in_place(B):
    x = leaf(np.ones((2, 3), dtype=np.float32))
    B.zero_grad(x)
    first = x.data.grad()
    assert first.shape == (2, 3) and first.dtype == kfloat32
    first.fill_(5.0)
    B.zero_grad(x)
    assert x.data.grad().data_ptr() == first.data_ptr()
    np.testing.assert_array_equal(grad_of(x), np.zeros((2, 3)))


def test_zero_grad_needs_requires_grad(B):
    x = QTensor([1.0])
    with pytest.raises(ValueError, match="^Running zero_grad\\(\\), while Tensor's requires_grad is False $"):
        B.zero_grad(x)
    assert x.data.grad() is None


def test_grad_wraps_the_stored_gradient_without_copying(B):
    x = leaf([1.0, 2.0])
    assert B.grad(x) is None
    B.grad_setter(x, QTensor([3.0, 4.0]))
    g = B.grad(x)
    g.data.fill_(0.5)
    np.testing.assert_array_equal(grad_of(x), [0.5, 0.5])
    B.grad_setter(x, None)
    assert B.grad(x) is None


def test_requires_grad_getter_setter_and_leaf(B):
    x = QTensor([1.0])
    assert B.requires_grad_getter(x) is False and B.inplace_requires_grad(x) is False
    B.requires_grad_setter(x, True)
    assert x.data.requires_grad is True and B.is_leaf(x)
    assert not B.is_leaf(square_sum(x))


def test_clone_is_in_the_graph_and_detach_is_not(B):
    x = leaf([1.0, 2.0])
    c = B.clone(x)
    assert c.data.data_ptr() != x.data.data_ptr() and c.requires_grad is True
    square_sum(c).backward()
    np.testing.assert_allclose(grad_of(x), [2.0, 4.0])
    d = B.detach(x)
    assert d.requires_grad is False and d.data.data_ptr() == x.data.data_ptr()


def test_grad_enabled_flag(B):
    assert B.get_grad_enabled() is True
    try:
        B.set_grad_enabled(False)
        assert B.default_if_grad_enabled() is False
        assert _core.torvane.is_grad_enabled() is False
    finally:
        B.set_default_if_grad_enabled(True)
    assert B.get_grad_enabled() is True


def test_graph_leaves_and_clearing_their_gradients(B):
    a, b = leaf([1.0, 2.0]), leaf([3.0, 4.0])
    constant = QTensor([5.0, 6.0])
    out = to_tensor(ad.sum(ad.mul(ad.mul(a.data, b.data), constant.data), None, False))
    leaves = B.find_nodes_without_post(out)
    assert {t.data.data_ptr() for t in leaves} == {a.data.data_ptr(), b.data.data_ptr()}
    out.backward(retain_graph=True)
    np.testing.assert_allclose(grad_of(a), [15.0, 24.0])
    B.zero_graph_grad(out)
    assert a.data.grad() is None and b.data.grad() is None


# ---- backward -------------------------------------------------------------------------------

@pytest.mark.parametrize("out_dtype, grad_dtype", [(kfloat32, kfloat64), (kfloat64, kint64), (kfloat64, kbool),
                                                   (kcomplex128, kcomplex64), (kfloat64, kfloat32)])
def test_backward_casts_the_gradient_to_the_output_dtype(B, out_dtype, grad_dtype):
    x = leaf([1.0, -2.0, 3.0], dtype=out_dtype)
    out = to_tensor(ad.mul(x.data, x.data))
    seed = QTensor(np.array([1, 1, 0]), dtype=grad_dtype)
    B.backward(out, seed)
    reference = torch.tensor([1.0, -2.0, 3.0], dtype=torch.float64, requires_grad=True)
    (reference * reference).backward(torch.tensor([1.0, 1.0, 0.0], dtype=torch.float64))
    assert x.data.grad().dtype == out_dtype
    np.testing.assert_allclose(grad_of(x), reference.grad.numpy())


@pytest.mark.parametrize("out_dtype, grad_dtype, error, message", [
    (kint32, kfloat32, ValueError, "^Only Float or Complex tensor can calculate gradient,Got output's dtype = int32.$"),
    (kfloat32, kcomplex64, ValueError, "^Only Float input gradient is accepted by Float output.$"),
    (kcomplex64, kfloat32, ValueError, "^Complex tensor output's gradient should be explicit defined as Complex.$"),
])
def test_backward_dtype_checks(B, out_dtype, grad_dtype, error, message):
    x = leaf([1.0, 2.0], dtype=out_dtype) if out_dtype != kint32 else QTensor([1, 2], dtype=kint32)
    out = to_tensor(ad.mul(x.data, x.data))
    with pytest.raises(error, match=message):
        B.backward(out, QTensor([1.0, 1.0], dtype=grad_dtype))


def test_backward_of_an_output_without_gradients(B):
    x = leaf([1.0, 2.0])
    B.grad_setter(x, QTensor([7.0, 7.0]))
    with pytest.raises(RuntimeError, match="does not require gradients"):
        B.backward(QTensor([1.0, 2.0]), QTensor([1.0, 1.0]))
    np.testing.assert_array_equal(grad_of(x), [7.0, 7.0])


@pytest.mark.parametrize("retain, second_pass_ok", [(1, True), (0, False)])
def test_backward_retain_graph(B, retain, second_pass_ok):
    x = leaf([1.0, 2.0])
    out = square_sum(x)
    B.backward(out, QTensor([1.0]), retain_graph=retain)
    if second_pass_ok:
        B.backward(out, QTensor([1.0]))
        np.testing.assert_allclose(grad_of(x), [4.0, 8.0])
    else:
        with pytest.raises(RuntimeError, match="second time"):
            B.backward(out, QTensor([1.0]))


def test_backward_without_gradient_seeds_a_one_element_output(B):
    x = leaf([1.0, 2.0])
    B.backward(square_sum(x))
    np.testing.assert_allclose(grad_of(x), [2.0, 4.0])


# ---- post-accumulate hooks ------------------------------------------------------------------

def test_hook_needs_requires_grad(B):
    with pytest.raises(RuntimeError, match="^cannot register a hook on a tensor that doesn't require gradient$"):
        B._register_post_accumulate_grad_hook(QTensor([1.0]), print)


def test_hooks_run_after_accumulation_and_all_stay_installed(B):
    # A second registration must not drop the first one.
    x = leaf([1.0, 2.0])
    calls = []
    first = B._register_post_accumulate_grad_hook(x, lambda t: calls.append(("first", np.asarray(t.grad()).tolist())))
    second = B._register_post_accumulate_grad_hook(x, lambda t: calls.append(("second", t.data_ptr())))
    hooks = x.data.post_accumulate_grad_hooks()
    assert list(hooks) == [first.id, second.id]
    square_sum(x).backward()
    assert calls == [("first", [2.0, 4.0]), ("second", x.data.data_ptr())]


def test_handle_removes_its_hook(B):
    x = leaf([1.0])
    calls = []
    handle = B._register_post_accumulate_grad_hook(x, lambda t: calls.append("removed"))
    B._register_post_accumulate_grad_hook(x, lambda t: calls.append("kept"))
    handle.remove()
    square_sum(x).backward()
    assert calls == ["kept"]


def test_hooks_are_shared_by_every_wrapper_of_one_core_tensor(B):
    x = leaf([1.0])
    other_wrapper = to_tensor(x.data)
    calls = []
    B._register_post_accumulate_grad_hook(x, lambda t: calls.append(1))
    B._register_post_accumulate_grad_hook(other_wrapper, lambda t: calls.append(2))
    square_sum(x).backward()
    assert calls == [1, 2]


def test_a_hook_does_not_keep_a_dropped_table_alive(B):
    x = leaf([1.0])
    handle = B._register_post_accumulate_grad_hook(x, lambda t: None)
    table = weakref.ref(x.data.post_accumulate_grad_hooks())
    del x
    gc.collect()
    assert table() is None
    handle.remove()  # nothing left to remove: no error
