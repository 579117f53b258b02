"""The shared token log-probability: values and gradients against the
log-softmax-and-gather formulation, finite differences, the block split, the
slicing rules and reduced precision."""

import pytest

from tests.torch.trl.lm_models import ref_logprobs, torch, uniform

from pytorvane.torch.trl import _logprobs  # noqa: E402
from pytorvane.torch.trl._logprobs import token_logprobs  # noqa: E402

CASES = [  # (B, L, V, slices, temperature, tokens shape or None for the window's)
    (3, 9, 11, (slice(3, -1),), 1.0, None),
    (2, 6, 5, (slice(None, -1),), 0.7, None),
    (2, 7, 6, (slice(None, -1), slice(-3, None)), 1.3, None),
    (2, 5, 4, (slice(None, -1), slice(-9, None)), 1.0, None),  # a cut longer than the axis: all of it
    (2, 5, 4, (slice(4, -1),), 1.0, None),  # empty window
    (1, 6, 4, (slice(None, None),), 2.0, None),
    (3, 8, 5, (slice(1, -1),), 1.0, (2, 4)),  # tokens cover a leading corner, as gather reads it
]


def _tokens(shape, vocab, seed=3):
    return torch.randint(0, vocab, shape, generator=torch.Generator().manual_seed(seed))


@pytest.mark.parametrize("block", [1 << 20, 1])  # one block, and one position per block
@pytest.mark.parametrize("transposed", [False, True])
@pytest.mark.parametrize("B, L, V, slices, temperature, tshape", CASES)
def test_values_and_gradients_match_log_softmax_gather(monkeypatch, block, transposed, B, L, V, slices,
                                                       temperature, tshape):
    monkeypatch.setattr(_logprobs, "_BLOCK", block)
    base = uniform((B, V, L) if transposed else (B, L, V), seed=1, low=-3, high=3)
    logits = (base.transpose(1, 2) if transposed else base).detach().requires_grad_(True)
    window = logits
    for s in slices:
        window = window[:, s]
    tokens = _tokens(tshape or window.shape[:2], V)
    weights = uniform(tokens.shape, seed=2, low=-1, high=1)

    got = token_logprobs(logits, tokens, *slices, temperature=temperature)
    (got * weights).sum().backward()
    got_grad, logits.grad = logits.grad, None
    want = ref_logprobs(window / temperature, tokens)
    (want * weights).sum().backward()

    torch.testing.assert_close(got, want, rtol=1e-12, atol=1e-12)
    torch.testing.assert_close(got_grad, logits.grad, rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("block", [1 << 20, 3])
def test_gradient_matches_finite_differences(monkeypatch, block):
    monkeypatch.setattr(_logprobs, "_BLOCK", block)
    logits = uniform((2, 5, 4), seed=4, low=-2, high=2).requires_grad_(True)
    tokens = _tokens((2, 3), 4)
    assert torch.autograd.gradcheck(lambda x: token_logprobs(x, tokens, slice(1, -1), temperature=0.8), (logits,))


def test_reduced_precision_computes_in_float32_and_returns_the_logits_dtype():
    full = uniform((2, 6, 50), seed=5, low=-8, high=8)
    logits = full.to(torch.bfloat16).requires_grad_(True)
    tokens = _tokens((2, 5), 50)
    got = token_logprobs(logits, tokens, slice(None, -1))
    got.sum().backward()
    assert got.dtype == logits.grad.dtype == torch.bfloat16
    exact = logits.detach().double().requires_grad_(True)
    want = ref_logprobs(exact[:, :-1], tokens)
    want.sum().backward()
    torch.testing.assert_close(got.double(), want, rtol=1e-2, atol=1e-2)
    torch.testing.assert_close(logits.grad.double(), exact.grad, rtol=1e-2, atol=1e-2)


@pytest.mark.parametrize("tshape, vocab_id, error", [
    ((2, 6), 0, RuntimeError),  # more positions than the window has
    ((2, 4), 9, RuntimeError),  # a token outside the vocabulary
])
def test_bad_tokens_raise_as_gather_does(tshape, vocab_id, error):
    logits = uniform((2, 5, 4), seed=6)
    tokens = torch.full(tshape, vocab_id)
    with pytest.raises(error):
        token_logprobs(logits, tokens, slice(None, -1))
    with pytest.raises(error):
        ref_logprobs(logits[:, :-1], tokens)


def test_no_graph_without_gradients_and_no_double_backward():
    logits = uniform((2, 4, 3), seed=7)
    tokens = _tokens((2, 3), 3)
    assert token_logprobs(logits, tokens, slice(None, -1)).grad_fn is None
    x = logits.requires_grad_(True)
    with torch.no_grad():
        assert token_logprobs(x, tokens, slice(None, -1)).grad_fn is None
    (g,) = torch.autograd.grad(token_logprobs(x, tokens, slice(None, -1)).sum(), x, create_graph=True)
    with pytest.raises(RuntimeError):
        g.sum().backward()


def test_a_trained_temperature_gets_its_gradient():
    logits = uniform((2, 5, 4), seed=8, low=-2, high=2).requires_grad_(True)
    tokens = _tokens((2, 4), 4)
    got_t, want_t = (torch.tensor(0.7, dtype=torch.float64, requires_grad=True) for _ in range(2))
    got = torch.autograd.grad(token_logprobs(logits, tokens, slice(None, -1), temperature=got_t).sum(),
                              (logits, got_t))
    want = torch.autograd.grad(ref_logprobs(logits[:, :-1] / want_t, tokens).sum(), (logits, want_t))
    for g, w in zip(got, want):
        torch.testing.assert_close(g, w, rtol=1e-12, atol=1e-12)
