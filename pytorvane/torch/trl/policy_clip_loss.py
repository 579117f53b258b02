"""PPO loss of a causal language model trained with a value model and kept
near a frozen reference model, and the generalised advantage estimate that
feeds it."""

import torch
import torch.nn.functional as F  # noqa: F401  (the loss modules share one import surface)

from pytorvane.torch.trl._logprobs import token_logprobs


def gae_advantage(rewards, values, gamma=1.0, lam=0.95):
    """Generalised advantage estimates and returns, both (B, T), of per-token
    ``rewards`` and ``values`` (B, T); the value after the last position is 0."""
    T = rewards.shape[1]
    advantages_reversed = []
    last_gae = 0.0
    for t in reversed(range(T)):
        next_value = values[:, t + 1] if t < T - 1 else 0.0
        delta = rewards[:, t] + gamma * next_value - values[:, t]
        last_gae = delta + gamma * lam * last_gae
        advantages_reversed.append(last_gae)
    advantages = torch.stack(advantages_reversed[::-1], dim=1)
    returns = advantages + values
    return advantages, returns


def _masked_mean(x, mask):
    """One mean over every weighted token of the batch."""
    return (x * mask).sum() / mask.sum().clamp(min=1.0)


def policy_clip_loss(policy_model, value_model, ref_model, query_responses, context_length, response_mask,
                     old_logprobs, old_values, advantages, returns, cliprange=0.2, cliprange_value=0.2,
                     vf_coef=1.0, temperature=1.0):
    """Clipped policy loss + vf_coef x clipped value loss + KL penalty to the
    reference model, over the response positions context_length .. L - 1."""
    # the logits at position p score the token at p + 1
    scoring = slice(context_length - 1, -1)
    response_ids = query_responses[:, context_length:]

    logits = policy_model(query_responses)
    new_logprobs = token_logprobs(logits, response_ids, scoring, temperature=temperature)
    del logits  # the log-probabilities keep what their gradient needs

    ratio = torch.exp(new_logprobs - old_logprobs.detach())
    pg_loss1 = -advantages * ratio
    pg_loss2 = -advantages * torch.clamp(ratio, 1.0 - cliprange, 1.0 + cliprange)
    pg_loss = _masked_mean(torch.max(pg_loss1, pg_loss2), response_mask)

    values = value_model(query_responses)
    response_values = values[:, scoring]
    vpredclipped = old_values + torch.clamp(response_values - old_values, -cliprange_value, cliprange_value)
    vf_loss1 = (response_values - returns) ** 2
    vf_loss2 = (vpredclipped - returns) ** 2
    vf_loss = _masked_mean(0.5 * torch.max(vf_loss1, vf_loss2), response_mask)

    with torch.no_grad():
        ref_logprobs = token_logprobs(ref_model(query_responses), response_ids, scoring)
    d = ref_logprobs - new_logprobs
    kl_loss = _masked_mean(torch.exp(d) - d - 1.0, response_mask)

    return pg_loss + vf_coef * vf_loss + kl_loss
