"""GRPO advantages and loss: worked numbers, a loop-based and a direct torch
transcription as oracles, the reference-model rules and the clip interval."""

import math

import numpy as np
import pytest

from tests.torch.trl.lm_models import (Recorder, TinyLM, ids, param_grads, ref_logprobs, torch, uniform,
                                       zero_grads)

from pytorvane.torch.trl.group_policy_loss import group_policy_loss, grpo_advantage  # noqa: E402

S = math.sqrt(0.5) + 1e-4


@pytest.mark.parametrize("rewards, G, scale, want", [
    ([0.0, 1.0], 2, "group", [-0.5 / S, 0.5 / S]),
    ([0.0, 1.0], 2, "none", [-0.5, 0.5]),
    ([3.0, 3.0, 3.0, 1.0, 0.0, 1.0], 3, "group", None),
    ([2.0, 2.0, 5.0, 5.0], 2, "group", [0.0, 0.0, 0.0, 0.0]),  # equal rewards: 0 / (0 + 1e-4)
    ([0.5, -1.0, 2.0, 4.0, 0.0, 1.0], 2, "anything else", None),
])
def test_grpo_advantage(rewards, G, scale, want):
    got = grpo_advantage(torch.tensor(rewards, dtype=torch.float64), G, scale=scale).numpy()
    if want is None:  # group by group in numpy
        want = []
        for k in range(0, len(rewards), G):
            grp = np.array(rewards[k:k + G])
            a = grp - grp.mean()
            want += list(a / (grp.std(ddof=1) + 1e-4) if scale == "group" else a)
    np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-15)


def test_grpo_advantage_reward_count_not_a_multiple_fails_in_torch():
    with pytest.raises(RuntimeError):
        grpo_advantage(torch.zeros(5), 2)


def grpo_transcription(policy, ref, input_ids, completion_mask, old, adv, beta=0.0, epsilon=0.2, epsilon_low=None,
                       epsilon_high=None):
    lo = epsilon if epsilon_low is None else epsilon_low
    hi = epsilon if epsilon_high is None else epsilon_high
    C = old.shape[1]
    labels = input_ids[:, 1:][:, -C:]
    mask = completion_mask[:, 1:][:, -C:]
    lp = ref_logprobs(policy(input_ids)[:, :-1][:, -C:], labels)
    c1 = torch.exp(lp - old.detach())
    c2 = torch.clamp(c1, 1 - lo, 1 + hi)
    a = adv.unsqueeze(1) if adv.dim() == 1 else adv
    per_token = -torch.min(c1 * a, c2 * a)
    loss = torch.stack([(per_token[n] * mask[n]).sum() / mask[n].sum().clamp(min=1.0)
                        for n in range(per_token.shape[0])]).mean()
    if beta > 0:
        with torch.no_grad():
            rlp = ref_logprobs(ref(input_ids)[:, :-1][:, -C:], labels)
        d = rlp - lp
        loss = loss + beta * torch.stack([((torch.exp(d[n]) - d[n] - 1) * mask[n]).sum()
                                          for n in range(d.shape[0])]).mean()
    return loss


@pytest.fixture
def grpo():
    """N = 4 sequences of L = 9 with C = 4 scored positions; the last sequence has no counted token."""
    N, L, C = 4, 9, 4
    mask = torch.zeros(N, L, dtype=torch.float64)
    mask[:, L - C:] = (uniform((N, C), seed=3) > 0.25).double()
    mask[0, -1] = 1.0
    mask[-1] = 0.0
    return dict(policy=TinyLM(11), ref=TinyLM(12), input_ids=ids(N, L, 5), completion_mask=mask,
                old=-uniform((N, C), seed=6, high=3.0), adv=uniform((N,), seed=7, low=-1))


def _args(c):
    return [c[k] for k in ("policy", "ref", "input_ids", "completion_mask", "old", "adv")]


@pytest.mark.parametrize("per_token_adv", [False, True])
@pytest.mark.parametrize("kw", [{}, {"beta": 0.04}, {"beta": 0.1, "epsilon_low": 0.2, "epsilon_high": 0.28},
                                {"epsilon": 0.5, "epsilon_high": 0.1}])
def test_grpo_matches_transcription_and_gradients_reach_the_policy_only(grpo, kw, per_token_adv):
    if per_token_adv:
        grpo["adv"] = uniform(grpo["old"].shape, seed=8, low=-1)
    grpo["old"].requires_grad_(True)
    loss = group_policy_loss(*_args(grpo), **kw)
    assert loss.dim() == 0
    loss.backward()
    got = param_grads(grpo["policy"])
    assert all(p.grad is None for p in grpo["ref"].parameters()) and grpo["old"].grad is None
    zero_grads(grpo["policy"])
    want = grpo_transcription(*_args(grpo), **kw)
    want.backward()
    torch.testing.assert_close(loss, want, rtol=1e-12, atol=1e-12)
    for g, w in zip(got, param_grads(grpo["policy"])):
        torch.testing.assert_close(g, w, rtol=1e-10, atol=1e-12)


@pytest.mark.parametrize("beta", [0.0, -0.5])
def test_grpo_without_positive_beta_never_calls_the_reference(grpo, beta):
    def boom(ids):
        raise AssertionError("reference called")

    grpo["ref"] = boom
    group_policy_loss(*_args(grpo), beta=beta)
    grpo["ref"] = None
    want = grpo_transcription(*_args(grpo))
    torch.testing.assert_close(group_policy_loss(*_args(grpo), beta=beta), want, rtol=1e-12, atol=1e-12)


def test_grpo_positive_beta_needs_a_reference_checked_after_the_policy_forward(grpo):
    log = []
    grpo["policy"] = Recorder(grpo["policy"], log, "policy")
    grpo["ref"] = None
    with pytest.raises(ValueError, match=r"^ref_model is required when beta > 0$"):
        group_policy_loss(*_args(grpo), beta=0.01)
    assert [name for name, _, _ in log] == ["policy"]


def test_grpo_reference_runs_once_under_no_grad(grpo):
    log = []
    grpo["policy"], grpo["ref"] = Recorder(grpo["policy"], log, "policy"), Recorder(grpo["ref"], log, "ref")
    group_policy_loss(*_args(grpo), beta=0.1)
    assert [(name, grad) for name, _, grad in log] == [("policy", True), ("ref", False)]


def _single_token(policy_logp_shift, adv, **kw):
    """One sequence, one scored token; the old log-probability is the policy's minus the shift."""
    policy = TinyLM(21)
    x = ids(1, 4, 2)
    mask = torch.tensor([[0.0, 0.0, 0.0, 1.0]], dtype=torch.float64)
    with torch.no_grad():
        old = ref_logprobs(policy(x)[:, -2:-1], x[:, -1:]) - policy_logp_shift
    loss = group_policy_loss(policy, None, x, mask, old, torch.tensor([adv], dtype=torch.float64), **kw)
    return loss, policy


@pytest.mark.parametrize("shift, adv, kw, want", [
    (1.0, 1.0, {}, -1.2),
    (-1.0, -1.0, {}, 0.8),
    (1.0, 1.0, {"epsilon_low": 0.2, "epsilon_high": 0.28}, -1.28),
    (-1.0, -1.0, {"epsilon_low": 0.2, "epsilon_high": 0.28}, 0.8),
    (0.1, 1.0, {"epsilon_low": 0.2, "epsilon_high": 0.28}, -math.exp(0.1)),  # inside: unclipped
])
def test_grpo_clip_interval(shift, adv, kw, want):
    loss, policy = _single_token(shift, adv, **kw)
    assert loss.item() == pytest.approx(want, rel=1e-12)
    loss.backward()
    clipped = abs(want) != pytest.approx(math.exp(0.1))
    assert all((torch.count_nonzero(p.grad) == 0) == clipped for p in policy.parameters())


def test_grpo_at_old_policy_is_minus_mean_advantage(grpo):
    grpo["completion_mask"][-1, -1] = 1.0  # every sequence counts
    C = grpo["old"].shape[1]
    with torch.no_grad():
        grpo["old"] = ref_logprobs(grpo["policy"](grpo["input_ids"])[:, :-1][:, -C:], grpo["input_ids"][:, -C:])
    got = group_policy_loss(*_args(grpo))
    torch.testing.assert_close(got, -grpo["adv"].mean(), rtol=1e-12, atol=1e-12)
