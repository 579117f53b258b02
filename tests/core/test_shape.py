"""reshape, view, permute, expand and transpose: values against numpy,
storage sharing, gradients against torch, error paths."""

import numpy as np
import pytest
import torch

from helpers import ad, check_grads, core, rand, val


def shares(a, b):
    return a.data_ptr() == b.data_ptr()


# ---- reshape / view ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "shape,new",
    [
        ((2, 3, 4), [6, 4]),
        ((2, 3, 4), [4, -1]),
        ((2, 3, 4), [-1]),
        ((2, 3, 4), [2, 1, 12, 1]),
        ((24,), [2, 3, 4]),
        ((), [1, 1]),
        ((1,), []),
        ((1, 1), []),
        ((0, 3), [3, 0]),
        ((0, 3), [-1, 3]),
        ((4, 1, 6), [2, 2, 6]),
    ],
)
def test_reshape_and_view_of_contiguous_share_storage(shape, new):
    a = rand(shape, "float64", 1)
    t = core(a)
    expected = a.reshape(new)
    for fn in (ad.reshape, ad.view):
        out = fn(t, new)
        assert tuple(out.shape) == expected.shape
        np.testing.assert_array_equal(val(out), expected)
        if a.size:
            assert shares(out, t)


@pytest.mark.parametrize(
    "make,new,can_view",
    [
        (lambda t: ad.transpose(t, 0, 1), [12, 2], False),  # [4, 3, 2]... spans two subspaces
        (lambda t: ad.transpose(t, 1, 2), [2, 12], False),
        (lambda t: ad.transpose(t, 1, 2), [2, 4, 3], True),  # only splits/merges within chunks
        (lambda t: ad.permute(t, [0, 2, 1]), [2, 2, 2, 3], True),
        (lambda t: ad.expand(ad.reshape(t, [2, 1, 12]), [2, 3, 12]), [6, 12], False),
        (lambda t: ad.expand(ad.reshape(t, [2, 1, 12]), [2, 3, 12]), [2, 3, 3, 4], True),
    ],
)
def test_reshape_of_views(make, new, can_view):
    a = rand((2, 3, 4), "float64", 2)
    t = make(core(a))
    ref = val(t)  # the view's values in row-major order
    out = ad.reshape(t, new)
    np.testing.assert_array_equal(val(out), ref.reshape(new))
    assert shares(out, t) == can_view
    if can_view:
        np.testing.assert_array_equal(val(ad.view(t, new)), ref.reshape(new))
    else:
        with pytest.raises(ValueError, match="view size is not compatible"):
            ad.view(t, new)


def test_views_see_writes_and_keep_conjugation():
    z = rand((2, 3), "complex64", 1)
    t = core(z)
    v = ad.reshape(ad.conj(t), [3, 2])
    assert v.is_conj() and shares(v, t)
    np.testing.assert_array_equal(val(v), np.conj(z).reshape(3, 2))
    t.add_(1)
    np.testing.assert_allclose(val(v), np.conj(z + 1).reshape(3, 2))
    # a copying reshape of a conjugated view gives plain values
    c = ad.reshape(ad.transpose(ad.conj(t), 0, 1), [6])
    np.testing.assert_allclose(val(c), np.conj(z + 1).T.reshape(6))


@pytest.mark.parametrize("new", [[5, 5], [-1, -1], [2, -2], [7], [-1, 5]])
def test_reshape_errors(new):
    with pytest.raises(ValueError):
        ad.reshape(core(np.ones((2, 3))), new)


def test_reshape_method_and_argument_types():
    t = core(np.arange(6.0))
    np.testing.assert_array_equal(val(t.reshape((2, 3))), np.arange(6.0).reshape(2, 3))
    np.testing.assert_array_equal(val(t.reshape(np.array([3, 2]))), np.arange(6.0).reshape(3, 2))
    with pytest.raises(TypeError):
        t.reshape("23")
    with pytest.raises(TypeError):
        ad.reshape(t, [2.0, 3])


# ---- permute / transpose ---------------------------------------------------------------------


@pytest.mark.parametrize("order", [[0, 1, 2], [2, 0, 1], [-1, 0, -2], (1, 2, 0), np.array([2, 1, 0])], ids=str)
def test_permute(order):
    a = rand((2, 3, 4), "float32", 1)
    t = core(a)
    for out in (ad.permute(t, order), t.permute(order)):
        expected = np.transpose(a, [int(o) % 3 for o in order])
        assert shares(out, t) and tuple(out.shape) == expected.shape
        np.testing.assert_array_equal(val(out), expected)


@pytest.mark.parametrize("order", [[0, 1], [0, 1, 1], [0, 1, 3], [0, 1, -4], [0, 1, 2, 3]])
def test_permute_rejects_orders_that_do_not_fit(order):
    with pytest.raises(ValueError):
        ad.permute(core(np.ones((2, 3, 4))), order)


def test_zero_dim_views():
    t = core(np.array(2.5))
    assert tuple(ad.permute(t, []).shape) == ()
    assert tuple(ad.transpose(t, 0, -1).shape) == ()
    assert tuple(ad.reshape(t, [1, 1, 1]).shape) == (1, 1, 1)
    assert tuple(ad.expand(t, [2, 3]).shape) == (2, 3)
    np.testing.assert_array_equal(val(ad.expand(t, [2])), [2.5, 2.5])


@pytest.mark.parametrize("d0,d1", [(0, 1), (1, 0), (-1, 0), (2, -2), (1, 1)])
def test_transpose(d0, d1):
    a = rand((2, 3, 4), "float64", 1)
    out = ad.transpose(core(a), d0, d1)
    np.testing.assert_array_equal(val(out), np.swapaxes(a, d0, d1))


def test_transpose_out_of_range():
    with pytest.raises(IndexError):
        ad.transpose(core(np.ones((2, 3))), 0, 2)


# ---- expand ----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "shape,target",
    [((3,), [2, 3]), ((1,), [4]), ((2, 1), [2, 5]), ((1, 3), [4, 2, 3]), ((3,), [3]), ((1,), [0]), ((2, 1), [2, 0])],
)
def test_expand(shape, target):
    a = rand(shape, "float64", 1)
    out = ad.expand(core(a), target)
    expected = np.broadcast_to(a, target)
    assert tuple(out.shape) == expected.shape
    np.testing.assert_array_equal(val(out), expected)
    for s, size, orig in zip(out.stride[::-1], target[::-1], list(shape[::-1]) + [None] * len(target)):
        if orig is None or (orig == 1 and size != 1):
            assert s == 0


@pytest.mark.parametrize("shape,target", [((3,), [4]), ((2, 3), [3]), ((2,), [2, -1]), ((3,), [2, 4])])
def test_expand_errors(shape, target):
    with pytest.raises(ValueError):
        ad.expand(core(np.ones(shape)), target)


# ---- gradients -------------------------------------------------------------------------------


VIEW_OPS = [
    ("reshape", lambda t: ad.reshape(t, [4, -1]), lambda t: t.reshape(4, -1)),
    ("reshape_copy", lambda t: ad.reshape(ad.transpose(t, 0, 2), [-1]), lambda t: t.transpose(0, 2).reshape(-1)),
    ("view", lambda t: ad.view(t, [6, 4]), lambda t: t.view(6, 4)),
    ("permute", lambda t: ad.permute(t, [2, 0, 1]), lambda t: t.permute(2, 0, 1)),
    ("transpose", lambda t: ad.transpose(t, 0, -1), lambda t: t.transpose(0, -1)),
    ("expand", lambda t: ad.expand(ad.reshape(t, [2, 1, 3, 4]), [2, 5, 3, 4]),
     lambda t: t.reshape(2, 1, 3, 4).expand(2, 5, 3, 4)),
    ("expand_lead", lambda t: ad.expand(t, [3, 2, 3, 4]), lambda t: t.expand(3, 2, 3, 4)),
    ("chain", lambda t: ad.mul(ad.permute(t, [1, 0, 2]), ad.conj(ad.permute(t, [1, 0, 2]))),
     lambda t: t.permute(1, 0, 2) * t.permute(1, 0, 2).conj()),
]


@pytest.mark.parametrize("name,cfn,tfn", VIEW_OPS, ids=[v[0] for v in VIEW_OPS])
@pytest.mark.parametrize("dtype", ["float32", "complex128"])
def test_view_gradients(name, cfn, tfn, dtype):
    check_grads(cfn, tfn, [rand((2, 3, 4), dtype, 1)], [dtype])


def test_zero_dim_gradient():
    check_grads(lambda t: ad.expand(ad.reshape(t, [1]), [3]), lambda t: t.reshape(1).expand(3),
                [np.array(1.5)], ["float64"])
