"""Token samplers: the filtered distributions against numpy (chi-square over
1e5 draws with a fixed seed), per-row thresholds, reproducible draws, invalid
rows, argument errors and the arguments handed to the core."""

import numpy as np
import pytest
import torch
from scipy import stats

import pytorvane.nn._sampling as sampling
from pytorvane import _core
from pytorvane.nn.functional import (
    min_p_sampling_from_probs,
    top_k_sampling_from_probs,
    top_k_top_p_sampling_from_logits,
    top_k_top_p_sampling_from_probs,
    top_p_sampling_from_probs,
)
from pytorvane.dtype import kbfloat16

from helpers import qt, val

DRAWS = 100_000
# distinct probabilities, unsorted
ROW = np.array([0.02, 0.30, 0.05, 0.12, 0.01, 0.20, 0.08, 0.22], dtype=np.float64)


def _filtered(p, top_k=0, top_p=1.0, min_p=0.0):
    """The distribution the samplers draw from, computed directly."""
    above_count = np.array([(p > v).sum() for v in p])
    above_mass = np.array([p[p > v].sum() for v in p])
    keep = p > 0
    if top_k > 0:
        keep &= above_count < top_k
    if top_p < 1.0:
        keep &= above_mass < top_p * p.sum()
    if min_p > 0:
        keep &= p >= p.max() * min_p
    q = np.where(keep, p, 0.0)
    return q / q.sum()


def _assert_follows(tokens, expected):
    counts = np.bincount(tokens, minlength=len(expected))
    assert (counts[expected == 0] == 0).all(), counts
    support = expected > 0
    if support.sum() > 1:
        result = stats.chisquare(counts[support], expected[support] * len(tokens))
        assert result.pvalue > 1e-4, (counts, expected)


@pytest.fixture
def seeded():
    _core.torvane.set_random_seed(1234)


SCALAR_CASES = [
    (top_k_sampling_from_probs, dict(top_k=3), dict(top_k=3)),
    (top_k_sampling_from_probs, dict(top_k=0), {}),
    (top_p_sampling_from_probs, dict(top_p=0.6), dict(top_p=0.6)),
    (top_p_sampling_from_probs, dict(top_p=1.0), {}),
    (top_k_top_p_sampling_from_probs, dict(top_k=4, top_p=0.55), dict(top_k=4, top_p=0.55)),
    (top_k_top_p_sampling_from_probs, dict(top_k=2, top_p=0.9), dict(top_k=2, top_p=0.9)),
    (min_p_sampling_from_probs, dict(min_p=0.3), dict(min_p=0.3)),
    (min_p_sampling_from_probs, dict(min_p=0.0), {}),
]


@pytest.mark.parametrize("sampler,kwargs,filters", SCALAR_CASES)
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_draws_follow_the_filtered_distribution(seeded, sampler, kwargs, filters, dtype):
    probs = np.tile(ROW.astype(dtype), (DRAWS, 1))
    tokens, valid = sampler(qt(probs), **kwargs)
    assert tokens.shape == [DRAWS] and str(tokens.dtype) == "int64" and str(valid.dtype) == "bool"
    assert val(valid).all()
    _assert_follows(val(tokens), _filtered(ROW.astype(dtype).astype(np.float64), **filters))


def test_bfloat16_probabilities(seeded):
    probs = qt(np.tile(ROW.astype(np.float32), (DRAWS, 1)), dtype=kbfloat16)
    rounded = torch.tensor(ROW, dtype=torch.bfloat16).double().numpy()
    tokens, _ = top_k_sampling_from_probs(probs, 3)
    _assert_follows(val(tokens), _filtered(rounded, top_k=3))


@pytest.mark.parametrize("sampler,name,values,int_values", [
    (top_k_sampling_from_probs, "top_k", [2, 5], True),
    (top_p_sampling_from_probs, "top_p", [0.35, 0.8], False),
    (min_p_sampling_from_probs, "min_p", [0.5, 0.1], False),
])
def test_per_row_thresholds(seeded, sampler, name, values, int_values):
    half = DRAWS // 2
    per_row = np.repeat(np.array(values, dtype=np.int64 if int_values else np.float32), half)
    probs = np.tile(ROW.astype(np.float32), (2 * half, 1))
    tokens, valid = sampler(qt(probs), **{name: qt(per_row)})
    tokens = val(tokens)
    for i, v in enumerate(values):
        _assert_follows(tokens[i * half:(i + 1) * half], _filtered(ROW.astype(np.float32).astype(np.float64),
                                                                   **{name: float(v) if not int_values else v}))


def test_joint_per_row_thresholds(seeded):
    half = DRAWS // 2
    probs = np.tile(ROW, (2 * half, 1))
    top_k = qt(np.repeat(np.array([5, 0], np.int32), half))
    top_p = qt(np.repeat(np.array([0.9, 0.45]), half))
    tokens = val(top_k_top_p_sampling_from_probs(qt(probs), top_k, top_p)[0])
    _assert_follows(tokens[:half], _filtered(ROW, top_k=5, top_p=0.9))
    _assert_follows(tokens[half:], _filtered(ROW, top_p=0.45))


def test_the_seed_reproduces_the_draws_and_rows_differ():
    probs = qt(np.tile(ROW, (500, 1)))
    for sampler in (top_k_sampling_from_probs, top_p_sampling_from_probs, min_p_sampling_from_probs):
        _core.torvane.set_random_seed(7)
        first = val(sampler(probs, deterministic=True)[0])
        second = val(sampler(probs, deterministic=True)[0])
        _core.torvane.set_random_seed(7)
        again = val(sampler(probs, deterministic=True)[0])
        np.testing.assert_array_equal(first, again)
        assert (first != second).any() and len(np.unique(first)) > 4


def test_a_large_vocabulary_keeps_exactly_the_top_tokens(seeded):
    rng = np.random.default_rng(0)
    probs = torch.softmax(torch.tensor(rng.standard_normal((64, 5000)) * 3), -1).numpy()
    tokens = val(top_k_sampling_from_probs(qt(probs), 10)[0])
    tenth = np.sort(probs, axis=1)[:, -10]
    assert (probs[np.arange(64), tokens] >= tenth).all()
    tokens = val(top_p_sampling_from_probs(qt(probs), 0.5)[0])
    chosen = probs[np.arange(64), tokens]
    assert all(probs[r][probs[r] > chosen[r]].sum() < 0.5 for r in range(64))
    tokens = val(min_p_sampling_from_probs(qt(probs), 0.2)[0])
    assert (probs[np.arange(64), tokens] >= probs.max(1) * 0.2).all()


def test_invalid_rows_hold_token_zero():
    probs = np.array([[0.5, 0.5, 0.0], [0.0, 0.0, 0.0], [np.nan, 0.5, 0.5], [0.2, -0.1, 0.9], [0, np.inf, 0],
                      [1e308, 1e308, 0.0], [0.0, 0.0, 1.0]])
    for sampler in (top_k_sampling_from_probs, top_p_sampling_from_probs, min_p_sampling_from_probs,
                    top_k_top_p_sampling_from_probs):
        tokens, valid = sampler(qt(probs))
        assert val(valid).tolist() == [True, False, False, False, False, False, True]
        assert val(tokens)[1:6].tolist() == [0, 0, 0, 0, 0] and val(tokens)[6] == 2
    tokens, valid = top_k_sampling_from_probs(qt(np.zeros((2, 0))))
    assert val(valid).tolist() == [False, False]


@pytest.mark.parametrize("call,message", [
    (lambda p: top_k_sampling_from_probs(p, -1), "top_k must be >= 0"),
    (lambda p: top_p_sampling_from_probs(p, 0.0), "top_p must be in (0, 1]"),
    (lambda p: top_p_sampling_from_probs(p, 1.5), "top_p must be in (0, 1]"),
    (lambda p: top_p_sampling_from_probs(p, float("nan")), "top_p must be in (0, 1]"),
    (lambda p: min_p_sampling_from_probs(p, -0.1), "min_p must be in [0, 1]"),
    (lambda p: min_p_sampling_from_probs(p, 1.1), "min_p must be in [0, 1]"),
    (lambda p: top_k_sampling_from_probs(p, qt(np.array([1, 2, 3]))), "top_k must hold one value per row"),
    (lambda p: top_k_sampling_from_probs(p, qt(np.array([1.0, 2.0]))), "top_k must be an integer tensor"),
    (lambda p: top_p_sampling_from_probs(p, qt(np.array([1, 1]))), "top_p must be a floating tensor"),
    (lambda p: top_p_sampling_from_probs(p, qt(np.array([0.5, 2.0]))), "top_p must be in (0, 1]"),
    (lambda p: top_k_sampling_from_probs(qt(np.ones(4) / 4)), "probs must be 2-D"),
    (lambda p: top_k_sampling_from_probs(p, 2.5), "top_k must be an integer"),
])
def test_argument_errors(call, message):
    probs = qt(np.tile(ROW, (2, 1)))
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)").replace("[", r"\[")
                       .replace("]", r"\]")):
        call(probs)


@pytest.fixture
def native_calls(monkeypatch):
    calls = []
    for name in ("top_k_top_p_sampling_from_probs", "top_p_sampling_from_probs", "top_k_sampling_from_probs",
                 "min_p_sampling_from_probs"):
        original = getattr(_core.torvane, name)

        def record(*args, _original=original, _name=name):
            calls.append((_name, args))
            return _original(*args)

        monkeypatch.setattr(_core.torvane, name, record)
    return calls


def _is_sentinel(t):
    return isinstance(t, _core.Tensor) and t.size == 0


def test_thresholds_reach_the_core_as_tensor_and_scalar_pairs(native_calls):
    probs = qt(np.tile(ROW, (2, 1)))
    top_k_sampling_from_probs(probs, 3)
    top_k_sampling_from_probs(probs, qt(np.array([1, 2])))
    top_p_sampling_from_probs(probs, qt(np.array([0.5, 0.7])))
    top_p_sampling_from_probs(probs, 1, deterministic=0)
    top_k_top_p_sampling_from_probs(probs, 4, 0.8, deterministic="yes")
    min_p_sampling_from_probs(probs, deterministic="")
    (_, a), (_, b), (_, c), (_, d), (_, e), (_, f) = native_calls
    assert _is_sentinel(a[1]) and a[2] == 3 and a[3] is True and a[0] is probs.data
    assert b[1].shape == (2,) and b[2] == 0 and type(b[2]) is int
    assert c[2] == 0.0 and type(c[2]) is float
    assert d[2] == 1 and type(d[2]) is int and d[3] is False
    assert _is_sentinel(e[1]) and e[2] == 4 and _is_sentinel(e[3]) and e[4] == 0.8 and e[5] is True
    assert f[2] == 0.0 and f[3] is False


@pytest.mark.parametrize("temperature,divide", [
    (1.0, None), (1, None), (0.8, 0.8), (lambda: qt(np.float64(2.0)), 2.0),
    (lambda: qt(np.array([2.0])), 2.0), (lambda: qt(np.array([0.5, 4.0])), np.array([[0.5], [4.0]])),
])
def test_logits_are_scaled_by_temperature_then_softmaxed(monkeypatch, temperature, divide):
    seen = []
    monkeypatch.setattr(sampling, "top_k_top_p_sampling_from_probs", lambda *args: seen.append(args) or args)
    logits = np.array([[1.0, 2.0, 0.5], [0.0, -1.0, 3.0]])
    t = temperature() if callable(temperature) else temperature
    top_k_top_p_sampling_from_logits(qt(logits), t, 2, 0.9, 1)
    probs, k, p, deterministic = seen[0]
    scaled = logits if divide is None else logits / divide
    expected = np.exp(scaled) / np.exp(scaled).sum(-1, keepdims=True)
    np.testing.assert_allclose(val(probs), expected, rtol=1e-12)
    assert (k, p, deterministic) == (2, 0.9, True)


def test_zero_temperature_divides_by_zero():
    with pytest.raises(ZeroDivisionError):
        top_k_top_p_sampling_from_logits(qt(np.ones((1, 3))), 0)
