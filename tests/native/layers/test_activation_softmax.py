"""Activations, the softmax family and dropout through the backend, against torch."""

import numpy as np
import pytest
import torch
import torch.nn.functional as F

from helpers import grad_of, qt, rand, val

from .conftest import Backend, against_torch, layer

X = np.linspace(-5, 5, 24).reshape(4, 6)
ALPHA = layer(_config={"alpha": 0.2})

ACTIVATIONS = [  # (name, our call, torch)
    ("relu", lambda t: Backend.relu(t), F.relu),
    ("silu", lambda t: Backend.silu(t), F.silu),
    ("sigmoid", lambda t: Backend.sigmoid(t), torch.sigmoid),
    ("softplus", lambda t: Backend.softplus(t, None), F.softplus),
    ("softsign", lambda t: Backend.softsign(t, None), F.softsign),
    ("hard_sigmoid", lambda t: Backend.hard_sigmoid(t, None), F.hardsigmoid),  # torch: 1/6 in single precision
    ("act_relu", lambda t: Backend.act_relu(t, None), F.relu),
    ("gelu", lambda t: Backend.gelu(t, layer(approximate="tanh")), F.gelu),  # one fixed, exact form
    ("leakyrelu", lambda t: Backend.leakyrelu(t, ALPHA), lambda t: F.leaky_relu(t, 0.2)),
    ("elu", lambda t: Backend.elu(t, ALPHA), lambda t: F.elu(t, 0.2)),
]


@pytest.mark.parametrize("name,ours,theirs", ACTIVATIONS, ids=[a[0] for a in ACTIVATIONS])
def test_activations_against_torch(name, ours, theirs):
    against_torch(ours, theirs, X, rtol=1e-7 if name == "hard_sigmoid" else 1e-10)


@pytest.mark.parametrize("name", ["leakyrelu", "elu"])
def test_alpha_is_read_at_every_call(name):
    act = layer(_config={"alpha": 0.2})
    first = val(getattr(Backend, name)(qt(X), act))
    act._config["alpha"] = 0.5
    second = val(getattr(Backend, name)(qt(X), act))
    negative = X < 0
    assert not np.allclose(first[negative], second[negative])


@pytest.mark.parametrize("dim", [0, 1, -1])
def test_softmax_and_log_softmax_against_torch(dim):
    against_torch(lambda t: Backend.softmax(t, dim), lambda t: F.softmax(t, dim), X)
    against_torch(lambda t: Backend.log_softmax(t, dim), lambda t: F.log_softmax(t, dim), X)


@pytest.mark.parametrize("dim,expected", [((), -1), ((1.0,), 1), ((True,), 1), ((0.7,), 0)])
def test_log_softmax_dimension_conversion(dim, expected):
    np.testing.assert_allclose(val(Backend.log_softmax(qt(X), *dim)), F.log_softmax(torch.tensor(X), expected).numpy())


def test_log_softmax_refuses_a_text_dimension():
    with pytest.raises(TypeError, match="Argument 'dim' has incorrect type \\(expected int, got str\\)"):
        Backend.log_softmax(qt(X), "1")


def _scaled(x, scale, mask=None):
    """The reference: softmax over the last axis of x * scale, masked scores -10000."""
    scores = x * scale
    if mask is not None:
        scores = scores.masked_fill(mask, -10000.0)
    return F.softmax(scores, -1)


SCORES = rand((2, 3, 4, 6), seed=0)
PADDING_MASK = (np.arange(6) >= 4).astype(np.uint8).reshape(1, 1, 1, 6)


@pytest.mark.parametrize("case", ["plain", "masked", "causal"])
def test_scaled_softmaxes_against_torch(case):
    if case == "plain":
        against_torch(lambda x: Backend.scaled_softmax(x, 0.125), lambda x: _scaled(x, 0.125), SCORES)
    elif case == "masked":
        against_torch(lambda x: Backend.scaled_masked_softmax(x, qt(PADDING_MASK), 2),
                      lambda x: _scaled(x, 2.0, torch.tensor(PADDING_MASK, dtype=torch.bool)), SCORES)
    else:  # row i keeps columns 0..i, also when the score matrix is not square
        causal = torch.ones(4, 6).triu(1).bool()
        out = against_torch(lambda x: Backend.scaled_upper_triang_masked_softmax(x, 0.5),
                            lambda x: _scaled(x, 0.5, causal), SCORES)
        assert (val(out)[..., 0, 1:] == 0).all() and np.allclose(val(out)[..., 0, 0], 1)


def test_a_row_masked_everywhere_comes_out_uniform():
    out = Backend.scaled_masked_softmax(qt(SCORES), qt(np.ones((1, 1, 1, 6), np.uint8)), 1.0)
    np.testing.assert_allclose(val(out), np.full(SCORES.shape, 1 / 6))


# ---- dropout --------------------------------------------------------------------------------------


@pytest.mark.parametrize("args", [(0.0,), (0,), (0.5, False), (0.5, None)])
def test_dropout_returns_the_input_itself_when_nothing_drops(args):
    x = qt(X)
    assert Backend.dropout(x, *args) is x


@pytest.mark.parametrize("p", [0.25, 0.5])
def test_dropout_keeps_scaled_survivors_and_their_gradient(p):
    x = qt(np.ones((200, 10)), requires_grad=True)
    out = Backend.dropout(x, p)
    values = val(out)
    assert set(np.unique(values)) <= {0.0, 1 / (1 - p)}
    assert abs((values == 0).mean() - p) < 0.05
    (out * qt(np.arange(2000.0).reshape(200, 10))).sum().backward()
    np.testing.assert_allclose(grad_of(x), np.arange(2000.0).reshape(200, 10) * values)


def test_dropout_at_rate_one_gives_zeros_and_a_zero_gradient():
    x = qt(X, requires_grad=True)
    out = Backend.dropout(x, 1.0)
    np.testing.assert_array_equal(val(out), np.zeros_like(X))
    out.sum().backward()
    np.testing.assert_array_equal(grad_of(x), np.zeros_like(X))


@pytest.mark.parametrize("p,error", [(-0.1, ValueError), (1.5, ValueError), ("0.5", TypeError)])
def test_dropout_refuses_rates_outside_zero_to_one(p, error):
    with pytest.raises(error):
        Backend.dropout(qt(X), p)
