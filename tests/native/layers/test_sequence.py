"""Packing, unpacking and padding of variable-length batches, and the LSTM
cell step, against torch."""

import numpy as np
import pytest
import torch
import torch.nn.functional as F
from torch.nn.utils import rnn

from helpers import grad_of, qt, rand, val

from .conftest import Backend, QTensor, against_torch


def _padded(lengths, batch_first, features=3):
    longest, batch = max(lengths), len(lengths)
    return rand((*((batch, longest) if batch_first else (longest, batch)), features), seed=0)


@pytest.mark.parametrize("lengths", [[4, 2, 1], [2, 5, 3], [5, 3, 2], [3, 3, 1]], ids=str)
@pytest.mark.parametrize("batch_first", [False, True])
def test_pack_then_pad_round_trip_against_torch(lengths, batch_first):
    padded = _padded(lengths, batch_first)
    x, xt = qt(padded, requires_grad=True), torch.tensor(padded, requires_grad=True)
    data, batch_sizes, sorted_indice, unsorted_indice = Backend.pack_padded_sequence(x, lengths, batch_first, False)
    assert [lengths[i] for i in sorted_indice] == sorted(lengths, reverse=True)
    assert unsorted_indice == np.argsort(sorted_indice).tolist()
    # equal lengths may be ordered either way: compare with torch in our order
    in_order = torch.tensor(padded).index_select(0 if batch_first else 1, torch.tensor(sorted_indice))
    in_order_packed = rnn.pack_padded_sequence(in_order, sorted(lengths, reverse=True), batch_first)
    np.testing.assert_allclose(val(data), in_order_packed.data.numpy())
    assert batch_sizes == in_order_packed.batch_sizes.tolist()

    out, out_lengths = Backend.pad_packed_sequence(data, batch_sizes, sorted_indice, unsorted_indice, batch_first,
                                                   0.0, None)
    ref = rnn.pack_padded_sequence(xt, lengths, batch_first, enforce_sorted=False)
    ref_out, _ = rnn.pad_packed_sequence(ref, batch_first)
    np.testing.assert_allclose(val(out), ref_out.detach().numpy())
    np.testing.assert_array_equal(out_lengths, lengths)
    seed = rand(ref_out.shape, seed=4)
    (out * qt(seed)).sum().backward()
    ref_out.backward(torch.tensor(seed))
    np.testing.assert_allclose(grad_of(x), xt.grad.numpy())


def test_unsorted_lengths_are_sorted_and_the_order_restored(core_calls):
    calls = core_calls("pack_padded_sequence")
    padded = _padded([2, 5, 3], False)
    data, _, sorted_indice, unsorted_indice = Backend.pack_padded_sequence(qt(padded), [2, 5, 3], False, False)
    assert (sorted_indice, unsorted_indice) == ([1, 2, 0], [2, 0, 1])
    assert calls[0][1] == [5, 3, 2] and calls[0][2] is False
    np.testing.assert_array_equal(np.array(calls[0][0]), padded[:, [1, 2, 0]])


def test_sorted_packing_passes_the_batch_through(core_calls):
    calls = core_calls("pack_padded_sequence")
    padded = _padded([4, 2, 1], True)
    data, batch_sizes, sorted_indice, unsorted_indice = Backend.pack_padded_sequence(qt(padded), [4, 2, 1], 1)
    assert (batch_sizes, sorted_indice, unsorted_indice) == ([3, 2, 1, 1], None, None)
    assert calls[0][2] is True
    np.testing.assert_array_equal(np.array(calls[0][0]), padded)
    out, lengths = Backend.pad_packed_sequence(data, batch_sizes, None, None, True, -1.0, 6)
    assert out.shape == [3, 6, 3] and (val(out)[1, 2:] == -1.0).all()
    np.testing.assert_array_equal(lengths, [4, 2, 1])


@pytest.mark.parametrize("lengths", [(2, 1), np.array([2, 1]), None])
def test_lengths_must_be_a_list(lengths):
    with pytest.raises(TypeError, match="Argument 'lengths' has incorrect type"):
        Backend.pack_padded_sequence(qt(rand((2, 2, 3), seed=0)), lengths, False, False)


def test_total_length_shorter_than_the_longest_sequence_is_refused():
    data, batch_sizes, _, _ = Backend.pack_padded_sequence(qt(_padded([4, 2], False)), [4, 2])
    with pytest.raises(ValueError) as raised:
        Backend.pad_packed_sequence(data, batch_sizes, None, None, False, 0.0, 3)
    assert str(raised.value) == ("Expected total_length to be at least the length of the longest sequence in input, "
                                 "but got total_length=3 and max sequence length being 4")


@pytest.mark.parametrize("lengths", [[5, 2], [3, -1]])
def test_lengths_that_do_not_fit_the_batch_are_refused(lengths):
    with pytest.raises(ValueError):
        Backend.pack_padded_sequence(qt(rand((3, 2, 4), seed=0)), lengths)


@pytest.mark.parametrize("batch_first", [False, True])
def test_pad_sequence_against_torch(batch_first):
    seqs = [rand((3, 2), seed=0), rand((5, 2), seed=1), rand((1, 2), seed=2)]
    against_torch(lambda *s: Backend.pad_sequence(list(s), batch_first, 0.5),
                  lambda *s: rnn.pad_sequence(list(s), batch_first, 0.5), *seqs)


def _lstm_cell(igates, hgates, c, b_ih=None, b_hh=None):
    gates = igates + hgates
    if b_ih is not None:
        gates = gates + b_ih + b_hh
    i, f, g, o = gates.chunk(4, 1)
    c_new = torch.sigmoid(f) * c + torch.sigmoid(i) * torch.tanh(g)
    return torch.sigmoid(o) * torch.tanh(c_new), c_new


@pytest.mark.parametrize("use_bias", [True, False])
def test_fused_lstm_cell_step_against_torch(use_bias):
    arrays = [rand((3, 8), seed=0), rand((3, 8), seed=1), rand((3, 2), seed=2)] + ([rand((8,), seed=3), rand((8,), seed=4)] if use_bias else [])
    if use_bias:
        ours = lambda i, h, c, bi, bh: Backend._fused_step_cuda(True, i, h, c, bi, bh)  # noqa: E731
    else:  # the biases are never read
        ours = lambda i, h, c: Backend._fused_step_cuda(False, i, h, c, None, None)  # noqa: E731
    hidden, cell = against_torch(ours, _lstm_cell, *arrays)
    assert isinstance(hidden, QTensor) and isinstance(cell, QTensor)


@pytest.mark.parametrize("shapes", [((2, 8), (2, 12), (2, 2)), ((2, 8), (2, 8), (2, 3)), ((2, 7), (2, 7), (2, 2))],
                         ids=["gates", "cell", "not four chunks"])
def test_lstm_cell_step_refuses_mismatched_shapes(shapes):
    with pytest.raises(ValueError):
        Backend._fused_step_cuda(False, *(qt(rand(s, seed=0)) for s in shapes), None, None)
