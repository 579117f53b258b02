"""Shape and view operations: reshape, view, squeeze, unsqueeze, swapaxis,
transpose/permute, moveaxis, flip, roll and pad."""

import numpy as np
import pytest
import torch

from pytorvane.native.autograd import _gradflow_arith

from helpers import val

X = np.random.default_rng(4).standard_normal((2, 1, 3, 1))
CUBE = np.arange(24.0).reshape(2, 3, 4)


@pytest.mark.parametrize(
    "call, torch_fn",
    [
        (lambda B, t: B.reshape(t, [3, 2]), lambda t: t.reshape(3, 2)),
        (lambda B, t: B.reshape(t, (-1,)), lambda t: t.reshape(-1)),
        (lambda B, t: B.view(t, [6]), lambda t: t.view(6)),
        (lambda B, t: B.squeeze(t), lambda t: t.squeeze()),
        (lambda B, t: B.squeeze(t, None), lambda t: t.squeeze()),
        (lambda B, t: B.squeeze(t, 1), lambda t: t.squeeze(1)),
        (lambda B, t: B.squeeze(t, (1, 3)), lambda t: t.squeeze((1, 3))),
        (lambda B, t: B.unsqueeze(t, 0), lambda t: t.unsqueeze(0)),
        (lambda B, t: B.unsqueeze(t, 1.9), lambda t: t.unsqueeze(1)),
        (lambda B, t: B.unsqueeze(t, -1), lambda t: t.unsqueeze(-1)),
        (lambda B, t: B.swapaxis(t, 0, 2), lambda t: t.transpose(0, 2)),
        (lambda B, t: B.transpose(t, [3, 2, 0, 1]), lambda t: t.permute(3, 2, 0, 1)),
        (lambda B, t: B.permute(t, dim=(1, 0, 3, 2)), lambda t: t.permute(1, 0, 3, 2)),
        (lambda B, t: B.flip(t, [0, 2]), lambda t: t.flip(0, 2)),
        (lambda B, t: B.roll(t, 2, 2), lambda t: t.roll(2, 2)),
        (lambda B, t: B.roll(t, [1, -1], [0, 2]), lambda t: t.roll((1, -1), (0, 2))),
        (lambda B, t: B.roll(t, 1, (0, 2)), lambda t: t.roll((1, 1), (0, 2))),
        (lambda B, t: B.pad(t, (1, 2)), lambda t: torch.nn.functional.pad(t, (1, 2))),
        (lambda B, t: B.pad(t, [0, 1, 2, 0], 1.5), lambda t: torch.nn.functional.pad(t, (0, 1, 2, 0), value=1.5)),
    ],
)
def test_matches_torch(B, against_torch, call, torch_fn):
    against_torch(lambda t: call(B, t), torch_fn, X)


def test_view_shares_storage_and_reshape_copies_when_it_must(B, qt):
    t = qt(CUBE)
    assert B.view(t, [6, 4]).data.data_ptr() == t.data.data_ptr()
    swapped = B.swapaxis(t, 0, 2)
    np.testing.assert_array_equal(val(B.reshape(swapped, [4, 6])), CUBE.transpose(2, 1, 0).reshape(4, 6))
    with pytest.raises(Exception):
        B.view(swapped, [24])


@pytest.mark.parametrize(
    "call, argument_forms",
    [
        (lambda B, t: B.squeeze(t), ("squeeze", [])),
        (lambda B, t: B.squeeze(t, 1), ("squeeze", [1])),
        (lambda B, t: B.squeeze(t, (0, 2)), ("squeeze", (0, 2))),
        (lambda B, t: B.roll(t, 2, 0), ("roll", [2], [0])),
        (lambda B, t: B.roll(t, 1, (0, 1)), ("roll", [1], (0, 1))),
        (lambda B, t: B.pad(t, (0, 1)), ("constant_pad_nd", (0, 1), 0)),
    ],
)
def test_argument_forms_handed_to_the_kernel(B, qt, monkeypatch, call, argument_forms):
    seen = []
    core = _gradflow_arith.torvane_ad

    class Kernels:
        def __getattr__(self, name):
            kernel = getattr(core, name)
            return lambda data, *args: seen.append((name, *args)) or kernel(data, *args)

    monkeypatch.setattr(_gradflow_arith, "torvane_ad", Kernels())
    call(B, qt(np.ones((1, 3, 1))))
    assert seen == [argument_forms]
    assert all(type(a) is type(b) for a, b in zip(seen[0], argument_forms))


@pytest.mark.parametrize(
    "call, name, type_name",
    [
        (lambda B, t: B.unsqueeze(t, "1"), "dim", "str"),
        (lambda B, t: B.swapaxis(t, 0, None), "dim2", "NoneType"),
        (lambda B, t: B.swapaxis(t, [0], 1), "dim1", "list"),
    ],
)
def test_integer_arguments(B, qt, call, name, type_name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type \\(expected int, got {type_name}\\)"):
        call(B, qt(CUBE))


def test_transpose_needs_an_order(B, qt):
    with pytest.raises(TypeError):
        B.transpose(qt(CUBE))
    assert B.permute is B.transpose


@pytest.mark.parametrize(
    "src, dst",
    [((1, 2), (0, 1)), (0, -1), (1, (0,)), ([0, 1, 2], [2, 0, 1]), ([2], [2]), ([-1, 0], [0, -1]), ((), ())],
)
def test_moveaxis_matches_numpy(B, qt, src, dst):
    out = B.moveaxis(qt(CUBE), src, dst)
    np.testing.assert_array_equal(val(out), np.moveaxis(CUBE, src, dst))


def test_moveaxis_gradient(B, against_torch):
    against_torch(lambda t: B.moveaxis(t, (1, 2), (0, 1)), lambda t: torch.movedim(t, (1, 2), (0, 1)), CUBE)


def test_moveaxis_of_a_tensor_without_axes_is_the_tensor(B, qt):
    t = qt(np.array(2.0))
    assert B.moveaxis(t, 0, -1) is t


@pytest.mark.parametrize(
    "src, dst, error, message",
    [
        ([0, 1], [1], AssertionError, "Source and destination must have the same length"),
        ([0, -3], [1, 2], ValueError, "movedim: repeated dim in `source` ([0, -3])"),
        ([0, 1], [2, -1], ValueError, "movedim: repeated dim in `destination` ([2, -1])"),
        (3, 0, IndexError, None),
    ],
)
def test_moveaxis_errors(B, qt, src, dst, error, message):
    with pytest.raises(error) as info:
        B.moveaxis(qt(CUBE), src, dst)
    if message is not None:
        assert str(info.value) == message
