"""Structural tensor functions on the native backend against numpy and torch:
views, flips and rolls, selection and scatter, cumulative sums, sampling,
padding, contraction, flat buffers, closeness, multi-output backward and
packed sequences."""

import numpy as np
import pytest
import torch

import pytorvane.tensor as P
from helpers import against_torch, qt
from pytorvane.dtype import kfloat32

RNG = np.random.default_rng(11)
A = RNG.standard_normal((3, 4, 5))


# ---------------------------------------------------------------------------
# Views, flips and rolls


def test_view_shares_the_data():
    x = qt(np.arange(6.0))
    v = P.view(x, [2, 3])
    assert v.shape == [2, 3]
    v[0, 1] = 9.0
    assert x.to_numpy()[1] == 9.0


@pytest.mark.parametrize("call, torch_call", [
    (lambda x: P.flip(x, [0, -1]), lambda x: torch.flip(x, [0, -1])),
    (lambda x: P.flip(x, (1,)), lambda x: torch.flip(x, (1,))),
    (lambda x: P.roll(x, 2, 1), lambda x: torch.roll(x, 2, 1)),
    (lambda x: P.roll(x, [1, -3], (0, 2)), lambda x: torch.roll(x, [1, -3], (0, 2))),
    (lambda x: P.roll(x, 7, -1), lambda x: torch.roll(x, 7, -1)),
    (lambda x: P.cumsum(x), lambda x: torch.cumsum(x, -1)),
    (lambda x: P.cumsum(x, 0.0), lambda x: torch.cumsum(x, 0)),
])
def test_flip_roll_cumsum_values_and_gradients(call, torch_call):
    against_torch(call, torch_call, A)


def test_roll_without_axes_rolls_the_flat_order():
    np.testing.assert_array_equal(P.roll(qt(A), 3, None).to_numpy(), np.roll(A, 3))


# ---------------------------------------------------------------------------
# Selection, scatter, masking and sampling


def test_select_and_set_select_by_index_texts():
    x = qt(A)
    np.testing.assert_array_equal(P.select(x, [":", qt([2, 0]), "1:3"]).to_numpy(), A[:, [2, 0], 1:3])
    np.testing.assert_array_equal(P.select_1dim(x, 1, 3).to_numpy(), A[:, 3])
    assert P.set_select(x, ["1", ":", "0:2"], qt(np.zeros((4, 2)))) is None
    expected = A.copy()
    expected[1, :, 0:2] = 0
    np.testing.assert_array_equal(x.to_numpy(), expected)


def test_index_select_gather_and_scatter_against_torch():
    index = np.array([[[0, 2], [1, 1]], [[2, 0], [0, 1]]])
    against_torch(lambda x: P.index_select(x, 1.0, qt([3, 0, 3])),
                   lambda x: torch.index_select(x, 1, torch.tensor([3, 0, 3])), A)
    against_torch(lambda x: P.gather(x, 2, qt(index)),
                   lambda x: torch.gather(x, 2, torch.tensor(index)), A)
    src = RNG.standard_normal((2, 2, 1))
    against_torch(lambda x, s: P.scatter(x, -1, qt(index[:, :, :1]), s),
                   lambda x, s: torch.scatter(x, -1, torch.tensor(index[:, :, :1]), s), A, src)


def test_masked_fill_and_square_sum():
    mask = A[0] > 0
    np.testing.assert_array_equal(P.masked_fill(qt(A), qt(mask), -7.0).to_numpy(), np.where(mask, -7.0, A))
    b = RNG.standard_normal(A.shape)
    np.testing.assert_allclose(P.square_sum(qt(A), qt(b)).to_numpy(), A * A + b * b)


def test_multinomial_draws_distinct_positions_of_non_zero_weight():
    weights = qt(np.array([[0.0, 1.0, 2.0, 3.0], [5.0, 0.0, 0.0, 1.0]]))
    drawn = P.multinomial(weights, 2.9).to_numpy()
    assert drawn.shape == (2, 2)
    assert set(drawn[1]) == {0, 3}
    assert len(set(drawn[0])) == 2 and 0 not in drawn[0]


@pytest.mark.parametrize("dim", [-1, 0, 1])
def test_softmax_and_log_softmax_against_torch(dim):
    against_torch(lambda x: P.softmax(x, dim), lambda x: torch.softmax(x, dim), A)
    against_torch(lambda x: P.log_softmax(x, dim), lambda x: torch.log_softmax(x, dim), A)


def test_dropout():
    x = qt(np.ones((200, 50)))
    assert P.dropout(x, 0) is x and P.dropout(x, 0.5, training=False) is x
    kept = P.dropout(x, 0.25).to_numpy()
    assert set(np.unique(kept)) <= {0.0, 1 / 0.75}
    assert abs((kept == 0).mean() - 0.25) < 0.03


# ---------------------------------------------------------------------------
# Padding


def test_pad_constant_against_torch():
    np.testing.assert_array_equal(P.pad(P.ones((4, 2, 3)), (0, 1, 3, 3, 5, 2), 2.0).to_numpy(),
                                  torch.nn.functional.pad(torch.ones(4, 2, 3), (0, 1, 3, 3, 5, 2), value=2.0))
    against_torch(lambda x: P.pad(x, [1, 2, 0, 3]), lambda x: torch.nn.functional.pad(x, [1, 2, 0, 3]), A)


IMAGES = RNG.standard_normal((2, 3, 4, 5))


@pytest.mark.parametrize("pad_list", [
    (2, 1, 0, 2), (0, 0, 0, 0), [1, 1, 1, 1],
    # negative amounts crop that side
    (-1, 2, 1, -2), (-2, -1, -3, 0), (1, -2, -1, 3), (-3, 0, 0, -4),
])
def test_pad2d_pads_axes_two_and_three_like_torch(pad_list):
    left, right, top, bottom = pad_list
    against_torch(lambda x: P.pad2d(x, pad_list, 0.5),
                   lambda x: torch.nn.functional.pad(x, (top, bottom, left, right), value=0.5), IMAGES)


def test_pad2d_result_follows_the_input():
    x = P.QTensor(np.ones((1, 1, 4, 2), np.float32))
    y = P.pad2d(x, (2, 1, 0, 2))
    expected = np.zeros((1, 1, 7, 4), np.float32)
    expected[0, 0, 2:6, 0:2] = 1
    np.testing.assert_array_equal(y.to_numpy(), expected)
    assert (y.dtype, y.device, y.requires_grad) == (kfloat32, x.device, False)
    same = P.pad2d(x, (0, 0, 0, 0))
    assert same is not x and same.data is not x.data
    np.testing.assert_array_equal(same.to_numpy(), x.to_numpy())


@pytest.mark.parametrize("t, pad_list, message", [
    (np.ones((2, 4, 2)), (1, 1, 1, 1), "Only support 4d input of [b,c,w,h]"),
    (IMAGES, (1, 1, 1), "Only support pad of last two dimension with "
                        "(padding_left, padding_right, padding_top,padding_bottom)."),
    (IMAGES, (1, 1, 1, 1, 1), "Only support pad of last two dimension with "
                              "(padding_left, padding_right, padding_top,padding_bottom)."),
    (IMAGES, (1.0, 1, 1, 1), "Only support integer padding"),
    (IMAGES, (1, 1, 1, np.int64(1)), "Only support integer padding"),
    (IMAGES[:, :, :2], (-1, -1, 0, 0), "target length must >0"),
    (IMAGES, (0, 0, -3, -2), "target length must >0"),
])
def test_pad2d_refusals(t, pad_list, message):
    with pytest.raises(ValueError) as err:
        P.pad2d(qt(t), pad_list)
    assert str(err.value) == message


# ---------------------------------------------------------------------------
# Contraction


@pytest.mark.parametrize("equation, shapes", [
    ("bn,anm,bm->ba", [(2, 5), (3, 5, 4), (2, 4)]),
    ("...ij->...ji", [(2, 3, 4, 5)]),
    ("ij,jk,kl,lm->im", [(4, 5), (5, 6), (6, 3), (3, 2)]),
    ("ii->i", [(4, 4)]),
])
def test_einsum_against_torch(equation, shapes):
    arrays = [RNG.standard_normal(s) for s in shapes]
    against_torch(lambda *xs: P.einsum(equation, *xs), lambda *xs: torch.einsum(equation, *xs), *arrays)


@pytest.mark.parametrize("call, torch_dims", [
    (lambda a, b: P.tensordot(a, b, [1, 2], [0, 1]), ([1, 2], [0, 1])),
    (lambda a, b: P.tensordot(a, b, (-1,), (-2,)), ([2], [1])),
    (lambda a, b: P._tensordot(a, b, 2), 2),
    (lambda a, b: P._tensordot(a, b, 0), 0),
    (lambda a, b: P._tensordot(a, b, ([2, 1], [1, 0])), ([2, 1], [1, 0])),
])
def test_tensordot_against_torch(call, torch_dims):
    x, y = RNG.standard_normal((3, 4, 5)), RNG.standard_normal((4, 5, 6))
    against_torch(call, lambda a, b: torch.tensordot(a, b, torch_dims), x, y)


def test_tensordot_reports_mismatched_axis_sizes():
    with pytest.raises(AssertionError, match="but 'x' has size 2 in dim 0 while 'y' has size 3 in dim 0."):
        P._tensordot(qt(np.ones((2, 3))), qt(np.ones((3, 4, 5))), 2)


# ---------------------------------------------------------------------------
# Flat buffers, closeness and multi-output backward


def test_flatten_and_unflatten_dense_tensors_round_trip():
    a, b = qt(RNG.standard_normal((2, 2)), requires_grad=True), qt(RNG.standard_normal(3), requires_grad=True)
    single = P.flatten_dense_tensors([a])
    assert single.shape == [4]
    flat = P.flatten_dense_tensors((a, b))
    np.testing.assert_array_equal(flat.to_numpy(), np.concatenate([a.to_numpy().ravel(), b.to_numpy()]))
    back = P.unflatten_dense_tensors(P.concatenate([flat, qt(np.zeros(2))]), [a, b])
    assert type(back) is list and [t.shape for t in back] == [[2, 2], [3]]
    for piece, original in zip(back, (a, b)):
        np.testing.assert_array_equal(piece.to_numpy(), original.to_numpy())
    P.sums(flat * qt(np.arange(7.0))).backward()
    np.testing.assert_array_equal(a.grad.to_numpy(), [[0, 1], [2, 3]])
    np.testing.assert_array_equal(b.grad.to_numpy(), [4, 5, 6])
    assert P.unflatten_dense_tensors(object(), []) == []
    with pytest.raises(AssertionError):
        P.flatten_dense_tensors([])


@pytest.mark.parametrize("x, y, kwargs, expected", [
    ([1.0, 2.0], [1.0, 2.0 + 1e-9], {}, True),
    ([1.0, 2.0], [1.0, 2.1], {}, False),
    ([1.0, 2.0], [1.0, 2.1], {"atol": 1}, True),
    ([1.0, 2.0], [1.1, 2.2], {"rtol": np.float32(0.1)}, True),
    ([1.0, np.nan], [1.0, np.nan], {}, False),
    ([1.0, np.nan], [1.0, np.nan], {"equal_nan": 1}, True),
    ([[1.0], [2.0]], [1.0], {"rtol": 0, "atol": 1}, True),
])
def test_allclose_is_numpys_rule(x, y, kwargs, expected):
    assert P.allclose(qt(x, requires_grad=True), qt(y), **kwargs) is expected


def test_allclose_refuses_non_real_tolerances():
    with pytest.raises(TypeError):
        P.allclose(qt([1.0]), qt([1.0]), rtol="0.1")


def test_autograd_backward_runs_one_pass_per_output():
    x = qt(np.array([1.0, 2.0, 3.0]), requires_grad=True)
    hidden = x * 2.0
    # both outputs pass through ``hidden``
    y1, y2 = P.sums(hidden * hidden), hidden * 3.0
    assert P.autograd_backward([y1, y2], [qt([2.0]), qt([1.0, 0.0, -1.0])]) is None
    np.testing.assert_allclose(x.grad.to_numpy(), 2.0 * 8 * x.to_numpy() + 6 * np.array([1.0, 0.0, -1.0]))
    assert P.autograd_backward([], []) is None
    with pytest.raises(AssertionError):
        P.autograd_backward([P.sums(x * 1.0), P.sums(x * 2.0)], [qt([1.0])])
    np.testing.assert_allclose(x.grad.to_numpy(), 2.0 * 8 * x.to_numpy() + 6 * np.array([1.0, 0.0, -1.0]))


# ---------------------------------------------------------------------------
# Packed sequences


def padded_batch(lengths, batch_first, features=3):
    steps = max(lengths)
    batch = np.zeros((len(lengths), steps, features))
    for i, n in enumerate(lengths):
        batch[i, :n] = RNG.standard_normal((n, features))
    return batch if batch_first else batch.transpose(1, 0, 2).copy()


# The last row's lengths multiply past 2**63: lengths are counts, not a shape.
@pytest.mark.parametrize("lengths, enforce_sorted", [([4, 2, 1], True), ([1, 4, 2], False), ([3, 3, 1, 2], False),
                                                     (list(range(40, 20, -1)), True)])
@pytest.mark.parametrize("batch_first", [False, True])
def test_pack_and_pad_round_trip_against_torch(lengths, enforce_sorted, batch_first):
    batch = padded_batch(lengths, batch_first)
    packed = P.pack_pad_sequence(qt(batch), lengths, batch_first, enforce_sorted)
    reference = torch.nn.utils.rnn.pack_padded_sequence(torch.tensor(batch), lengths, batch_first, enforce_sorted)
    np.testing.assert_array_equal(packed.data.to_numpy(), reference.data.numpy())
    assert [int(n) for n in packed.batch_sizes] == reference.batch_sizes.tolist()
    if enforce_sorted:
        assert packed.sorted_indice is None and packed.unsorted_indice is None
    padded, sizes = P.pad_packed_sequence(packed, batch_first, -1.0, total_length=max(lengths) + 1.0)
    ref_padded, ref_sizes = torch.nn.utils.rnn.pad_packed_sequence(reference, batch_first, -1.0, max(lengths) + 1)
    np.testing.assert_array_equal(padded.to_numpy(), ref_padded.numpy())
    assert [int(n) for n in sizes] == ref_sizes.tolist()


def test_unsorted_batch_orders():
    packed = P.pack_pad_sequence(qt(padded_batch([1, 4, 2], False)), [1, 4, 2], enforce_sorted=False)
    assert list(packed.sorted_indice) == [1, 2, 0] and list(packed.unsorted_indice) == [2, 0, 1]


@pytest.mark.parametrize("batch_first, padding_value", [(False, 0), (True, -2.5)])
def test_pad_sequence_against_torch(batch_first, padding_value):
    seqs = [RNG.standard_normal((n, 2)) for n in (3, 1, 4)]
    kwargs = {} if padding_value == 0 else {"padding_value": padding_value}
    ours = P.pad_sequence([qt(s) for s in seqs], batch_first, **kwargs)
    ref = torch.nn.utils.rnn.pad_sequence([torch.tensor(s) for s in seqs], batch_first, padding_value)
    np.testing.assert_array_equal(ours.to_numpy(), ref.numpy())
