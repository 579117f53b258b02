"""PPO loss and the generalised advantage estimate: worked numbers, a direct
transcription of the formulas as oracle, and where gradients arrive."""

import math

import numpy as np
import pytest

from tests.torch.trl.lm_models import (Recorder, TinyLM, frozen_copy, ids, param_grads, ref_logprobs, torch, uniform,
                                       zero_grads)

from pytorvane.torch.trl.policy_clip_loss import gae_advantage, policy_clip_loss  # noqa: E402


def gae_loop(rewards, values, gamma, lam):
    """Row by row, step by step, in numpy."""
    r, v = np.asarray(rewards, float), np.asarray(values, float)
    adv = np.zeros_like(r)
    for b in range(r.shape[0]):
        nxt = 0.0
        for t in reversed(range(r.shape[1])):
            v_next = v[b, t + 1] if t + 1 < r.shape[1] else 0.0
            nxt = r[b, t] + gamma * v_next - v[b, t] + gamma * lam * nxt
            adv[b, t] = nxt
    return adv, adv + v


@pytest.mark.parametrize("rewards, values, kw, adv, ret", [
    ([[0, 1]], [[0, 0]], {}, [[0.95, 1.0]], [[0.95, 1.0]]),
    ([[0, 1]], [[0.5, 0.5]], {}, [[0.475, 0.5]], [[0.975, 1.0]]),
    ([[0.3], [2.0]], [[1.0], [-1.0]], {"gamma": 0.9}, [[-0.7], [3.0]], [[0.3], [2.0]]),  # T = 1
    ([[1, 2, 3]], [[0.5, 0.25, 1.0]], {"lam": 0.0}, [[0.75, 2.75, 2.0]], None),  # each its own delta
    ([[1, 2, 3]], [[0.5, 0.25, 1.0]], {"gamma": 1.0, "lam": 1.0}, None, [[6.0, 5.0, 3.0]]),  # reward-to-go
])
def test_gae_worked_numbers(rewards, values, kw, adv, ret):
    a, r = gae_advantage(torch.tensor(rewards, dtype=torch.float64), torch.tensor(values, dtype=torch.float64), **kw)
    if adv is not None:
        np.testing.assert_allclose(a.numpy(), adv, rtol=1e-12)
    if ret is not None:
        np.testing.assert_allclose(r.numpy(), ret, rtol=1e-12)


@pytest.mark.parametrize("gamma, lam", [(1.0, 0.95), (0.99, 0.9), (0.5, 0.0)])
def test_gae_matches_row_by_row_loop_and_carries_gradients(gamma, lam):
    rewards, values = uniform((4, 7), seed=1, low=-1), uniform((4, 7), seed=2).requires_grad_(True)
    adv, ret = gae_advantage(rewards, values, gamma, lam)
    want_adv, want_ret = gae_loop(rewards, values.detach(), gamma, lam)
    np.testing.assert_allclose(adv.detach().numpy(), want_adv, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(ret.detach().numpy(), want_ret, rtol=1e-12, atol=1e-12)
    assert torch.autograd.gradcheck(lambda v: gae_advantage(rewards, v, gamma, lam), (values,))


@pytest.mark.parametrize("rewards, values, error", [
    (torch.zeros(3), torch.zeros(3), IndexError),  # one axis
    (torch.zeros(2, 0), torch.zeros(2, 0), RuntimeError),  # T = 0: nothing to stack
    (torch.zeros(2, 3), torch.zeros(2, 2), IndexError),  # too few values
])
def test_gae_passes_errors_through(rewards, values, error):
    with pytest.raises(error):
        gae_advantage(rewards, values)


# ---- the loss


def ppo_transcription(policy, value, ref, qr, P, mask, old_lp, old_v, adv, ret, clip=0.2, clip_v=0.2, vf_coef=1.0,
                      temperature=1.0):
    def mean(x):
        return (x * mask).sum() / mask.sum().clamp(min=1.0)

    resp = qr[:, P:]
    new_lp = ref_logprobs(policy(qr)[:, P - 1:-1] / temperature, resp)
    ratio = torch.exp(new_lp - old_lp.detach())
    pg = mean(torch.max(-adv * ratio, -adv * torch.clamp(ratio, 1 - clip, 1 + clip)))
    v = value(qr)[:, P - 1:-1]
    vclip = old_v + torch.clamp(v - old_v, -clip_v, clip_v)
    vf = mean(0.5 * torch.max((v - ret) ** 2, (vclip - ret) ** 2))
    with torch.no_grad():
        ref_lp = ref_logprobs(ref(qr)[:, P - 1:-1], resp)
    d = ref_lp - new_lp
    return pg + vf_coef * vf + mean(torch.exp(d) - d - 1)


@pytest.fixture
def ppo():
    """Policy, value and (different) reference models and a batch with P = 3, R = 5."""
    B, L, P = 3, 8, 3
    R = L - P
    mask = (uniform((B, R), seed=9) > 0.3).double()
    return dict(policy=TinyLM(1), value=TinyLM(2, out=1), ref=TinyLM(3), qr=ids(B, L, 4), P=P, mask=mask,
                old_lp=-uniform((B, R), seed=5, high=3.0), old_v=uniform((B, R), seed=6, low=-1),
                adv=uniform((B, R), seed=7, low=-1), ret=uniform((B, R), seed=8, low=-1))


def _args(c):
    return [c[k] for k in ("policy", "value", "ref", "qr", "P", "mask", "old_lp", "old_v", "adv", "ret")]


@pytest.mark.parametrize("kw", [{}, {"cliprange": 0.05, "cliprange_value": 0.01, "vf_coef": 0.5},
                                {"temperature": 0.7}, {"temperature": 1.6, "cliprange": 0.5}])
def test_ppo_matches_transcription_and_gradients_reach_policy_and_value_only(ppo, kw):
    ppo["old_lp"].requires_grad_(True)
    loss = policy_clip_loss(*_args(ppo), **kw)
    assert loss.dim() == 0
    loss.backward()
    got = param_grads(ppo["policy"]) + param_grads(ppo["value"])
    assert all(p.grad is None for p in ppo["ref"].parameters())
    assert ppo["old_lp"].grad is None
    zero_grads(ppo["policy"], ppo["value"])

    names = {"cliprange": "clip", "cliprange_value": "clip_v", "vf_coef": "vf_coef", "temperature": "temperature"}
    want = ppo_transcription(*_args(ppo), **{names[k]: v for k, v in kw.items()})
    want.backward()
    torch.testing.assert_close(loss, want, rtol=1e-12, atol=1e-12)
    for g, w in zip(got, param_grads(ppo["policy"]) + param_grads(ppo["value"])):
        torch.testing.assert_close(g, w, rtol=1e-10, atol=1e-12)


def test_ppo_calls_each_model_once_in_order_with_the_reference_under_no_grad(ppo):
    log = []
    ppo["policy"], ppo["value"], ppo["ref"] = (Recorder(ppo[k], log, k) for k in ("policy", "value", "ref"))
    policy_clip_loss(*_args(ppo))
    assert [(name, grad) for name, _, grad in log] == [("policy", True), ("value", True), ("ref", False)]
    assert all(arg is ppo["qr"] for _, arg, _ in log)


def test_ppo_all_zero_mask_gives_zero(ppo):
    ppo["mask"] = torch.zeros_like(ppo["mask"])
    assert policy_clip_loss(*_args(ppo)).item() == 0.0


def _at_old_policy(ppo):
    """The reference a copy of the policy and old log-probabilities the policy's own: ratio 1, KL 0."""
    ppo["ref"] = frozen_copy(ppo["policy"])
    with torch.no_grad():
        ppo["old_lp"] = ref_logprobs(ppo["policy"](ppo["qr"])[:, ppo["P"] - 1:-1], ppo["qr"][:, ppo["P"]:])
    # values inside the clip range: the clipped prediction is the prediction itself
    with torch.no_grad():
        ppo["old_v"] = ppo["value"](ppo["qr"])[:, ppo["P"] - 1:-1] + 0.05
    return ppo


def test_ppo_at_ratio_one_is_mean_advantage_plus_plain_value_loss(ppo):
    c = _at_old_policy(ppo)
    m = c["mask"]
    v = c["value"](c["qr"])[:, c["P"] - 1:-1].detach()
    want = (-c["adv"] * m).sum() / m.sum() + (0.5 * (v - c["ret"]) ** 2 * m).sum() / m.sum()
    torch.testing.assert_close(policy_clip_loss(*_args(c)), want, rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("shift, sign, bound", [(0.5, 1.0, 1.2), (-0.5, -1.0, 0.8)])
def test_ppo_clipped_tokens_give_the_bound_and_no_policy_gradient(ppo, shift, sign, bound):
    """ratio e^0.5 > 1.2 with advantage +1, ratio e^-0.5 < 0.8 with advantage -1."""
    c = _at_old_policy(ppo)
    c["old_lp"] = c["old_lp"] - shift
    c["adv"] = torch.full_like(c["adv"], sign)
    c["value"] = lambda qr: c["ret"].new_zeros(qr.shape)  # no value loss term beyond a constant
    c["ret"] = torch.zeros_like(c["ret"])
    c["old_v"] = torch.zeros_like(c["old_v"])
    loss = policy_clip_loss(*_args(c))
    # the KL term is e^d - d - 1 at d = ref - new = 0, whose gradient vanishes too
    torch.testing.assert_close(loss, torch.tensor(-sign * bound, dtype=torch.float64), rtol=1e-12, atol=1e-12)
    loss.backward()
    for g in param_grads(c["policy"]):
        assert g is not None and torch.count_nonzero(g) == 0


def test_ppo_temperature_changes_only_the_policy_side(ppo):
    """With the reference equal to the policy, a temperature makes the KL term nonzero
    exactly as the transcription (reference logits undivided) says."""
    ppo["ref"] = frozen_copy(ppo["policy"])
    a = policy_clip_loss(*_args(ppo), temperature=2.0)
    torch.testing.assert_close(a, ppo_transcription(*_args(ppo), temperature=2.0), rtol=1e-12, atol=1e-12)
    b = policy_clip_loss(*_args(ppo))
    assert not math.isclose(a.item(), b.item())


def test_ppo_shape_mismatch_passes_torch_error(ppo):
    ppo["adv"] = ppo["adv"][:, :2]
    with pytest.raises(RuntimeError):
        policy_clip_loss(*_args(ppo))
