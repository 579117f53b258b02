"""Mixture-of-experts, SwiGLU and rotary-embedding kernels and the losses
through the backend, against torch."""

import numpy as np
import pytest
import torch
import torch.nn.functional as F

from helpers import qt, rand, val

from .conftest import Backend, QTensor, against_torch, layer


def _torch_moe(x, fc1, fc2, probs, indices):
    """Each token through its chosen experts: fc2(silu(a) * b * prob), (a, b) = halves of x fc1."""
    rows = []
    for t in range(x.shape[0]):
        total = 0
        for e in indices[t].reshape(-1).tolist():
            a, b = (x[t] @ fc1[e]).chunk(2)
            total = total + (F.silu(a) * b * probs[t]) @ fc2[e]
        rows.append(total)
    return torch.stack(rows)


@pytest.mark.parametrize("index_shape", ["[T]", "[T, 1]"])
def test_fused_moe_against_torch(core_calls, index_shape):
    calls = core_calls("fused_moe")
    T, H, F_, E = 5, 4, 3, 3
    indices = np.array([0, 2, 2, 1, 0], np.int32)
    if index_shape == "[T, 1]":
        indices = indices[:, None]
    probs = np.random.default_rng(1).random(T)
    index_t = torch.tensor(indices)
    against_torch(lambda x, w1, w2, p: Backend.fused_moe(x, w1, w2, p, qt(indices), E),
                  lambda x, w1, w2, p: _torch_moe(x, w1, w2, p, index_t),
                  rand((T, H), seed=0), rand((E, H, 2 * F_), seed=2), rand((E, F_, H), seed=3), probs)
    assert list(calls[0][4].shape) == [T, 1] and calls[0][5] == E


def test_fused_moe_passes_two_choices_per_token_and_probs_unchanged(core_calls):
    calls = core_calls("fused_moe")
    indices, probs = qt(np.array([[0, 1], [1, 0]], np.int32)), qt(np.array([0.3, 0.7]))
    out = Backend.fused_moe(qt(rand((2, 4), seed=0)), qt(rand((2, 4, 6), seed=0)), qt(rand((2, 3, 4), seed=0)), probs, indices, 2)
    assert out.shape == [2, 4]
    assert calls[0][4] is indices.data and calls[0][3] is probs.data


def test_fused_moe_refuses_an_expert_index_out_of_range():
    with pytest.raises(IndexError):
        Backend.fused_moe(qt(rand((2, 4), seed=0)), qt(rand((2, 4, 6), seed=0)), qt(rand((2, 3, 4), seed=0)), qt(np.ones(2)),
                          qt(np.array([0, 2], np.int32)), 2)


def test_swiglu_against_torch():
    against_torch(Backend.swiglu, lambda g, u: F.silu(g) * u, rand((3, 5), seed=0), rand((3, 5), seed=1))


def _torch_rope(q, k, cos, sin):
    """Rotate-half pairing: element i turns with element i + D/2 by angle column i."""

    def turn(x):
        half = x.shape[-1] // 2
        c, s = (cos[:, None], sin[:, None]) if cos.dim() == 3 else (cos, sin)
        x1, x2 = x[..., :half], x[..., half:]
        return torch.cat([x1 * c - x2 * s, x2 * c + x1 * s], -1)

    return turn(q), turn(k)


@pytest.mark.parametrize("angle_shape", [(5, 4), (2, 5, 4)])
def test_rope_against_torch(angle_shape):
    theta = rand(angle_shape, seed=3)
    out = against_torch(Backend.rope_forward, _torch_rope, rand((2, 3, 5, 8), seed=0), rand((2, 1, 5, 8), seed=1),
                        np.cos(theta), np.sin(theta), grad=[True, True, False, False])
    assert type(out) is tuple and all(isinstance(t, QTensor) for t in out)
    assert [t.shape for t in out] == [[2, 3, 5, 8], [2, 1, 5, 8]]


# ---- losses ------------------------------------------------------------------------------------------

LOGITS = rand((4, 5), seed=0)
CLASSES = np.array([1, 0, 4, 2])
PROBS = 1 / (1 + np.exp(-rand((4, 5), seed=2)))
BINARY = (rand((4, 5), seed=3) > 0).astype(np.float64)

LOSSES = [  # (operation, target, output, torch with (target, output))
    ("mse_forward", rand((4, 5), seed=4), LOGITS, lambda t, o: F.mse_loss(o, t)),
    ("cce_forward", CLASSES, LOGITS, lambda t, o: F.cross_entropy(o, t)),
    ("sce_forward", CLASSES, LOGITS, lambda t, o: F.cross_entropy(o, t)),
    ("bce_forward", BINARY, PROBS, lambda t, o: F.binary_cross_entropy(o, t)),
    ("nll_loss_forward", CLASSES, F.log_softmax(torch.tensor(LOGITS), -1).numpy(), lambda t, o: F.nll_loss(o, t)),
]


@pytest.mark.parametrize("name,target,output,theirs", LOSSES, ids=[c[0] for c in LOSSES])
def test_losses_against_torch(name, target, output, theirs):
    against_torch(lambda t, o: getattr(Backend, name)(None, t, o), theirs, target, output, grad=[False, True])


def test_label_smoothing_and_the_arguments_the_kernel_receives(core_calls):
    calls = core_calls("sce_loss")
    target, output = qt(CLASSES), qt(LOGITS)
    smoothed = Backend.sce_forward(layer(), target, output, 0.1)
    Backend.sce_forward(self=None, target=target, output=output)
    Backend.cce_forward(None, target, output)
    assert [len(c) for c in calls] == [3, 3, 2]
    assert calls[0][2] == 0.1 and calls[1][2] == 0.0 and calls[0][0] is target.data
    expected = F.cross_entropy(torch.tensor(LOGITS), torch.tensor(CLASSES), label_smoothing=0.1)
    np.testing.assert_allclose(val(smoothed).reshape(()), expected.item(), rtol=1e-10)


def test_loss_target_out_of_range_is_refused():
    with pytest.raises(IndexError):
        Backend.nll_loss_forward(None, qt(np.array([0, 7, 1, 1])), qt(LOGITS))
