"""Group-relative policy optimisation: advantages relative to the group of
completions of one prompt, and the clipped surrogate loss with an optional KL
penalty to a frozen reference model."""

import torch
import torch.nn.functional as F  # noqa: F401  (the loss modules share one import surface)

from pytorvane.torch.trl._logprobs import token_logprobs


def grpo_advantage(rewards, num_generations, scale="group"):
    """Rewards (N,) minus their group's mean; with scale "group" also divided
    by the group's standard deviation + 1e-4. Groups are G consecutive entries."""
    rewards_group = rewards.view(-1, num_generations)
    mean_group = rewards_group.mean(dim=1).repeat_interleave(num_generations, dim=0)
    advantages = rewards - mean_group
    if scale == "group":
        std_group = rewards_group.std(dim=1).repeat_interleave(num_generations, dim=0)
        advantages = advantages / (std_group + 1e-4)
    return advantages


def group_policy_loss(policy_model, ref_model, input_ids, completion_mask, old_per_token_logps, advantages,
                      beta=0.0, epsilon=0.2, epsilon_low=None, epsilon_high=None):
    """Clipped surrogate loss over the last C completion positions (C = the
    width of old_per_token_logps), averaged per sequence then over the batch,
    plus beta x the per-sequence KL sum averaged over the batch when beta > 0."""
    eps_low = epsilon if epsilon_low is None else epsilon_low
    eps_high = epsilon if epsilon_high is None else epsilon_high
    completion_len = old_per_token_logps.shape[1]
    # the logits at position p score the token at p + 1; only the last C are scored
    shift_labels = input_ids[:, 1:][:, -completion_len:]
    mask = completion_mask[:, 1:][:, -completion_len:]

    logits = policy_model(input_ids)
    per_token_logps = token_logprobs(logits, shift_labels, slice(None, -1), slice(-completion_len, None))
    del logits

    coef_1 = torch.exp(per_token_logps - old_per_token_logps.detach())
    coef_2 = torch.clamp(coef_1, 1 - eps_low, 1 + eps_high)
    if advantages.dim() == 1:
        advantages = advantages.unsqueeze(1)
    per_token_loss = -torch.min(coef_1 * advantages, coef_2 * advantages)
    loss = ((per_token_loss * mask).sum(dim=1) / mask.sum(dim=1).clamp(min=1.0)).mean()

    if beta > 0:
        if ref_model is None:
            raise ValueError("ref_model is required when beta > 0")
        with torch.no_grad():
            ref_per_token_logps = token_logprobs(ref_model(input_ids), shift_labels, slice(None, -1),
                                                     slice(-completion_len, None))
        d = ref_per_token_logps - per_token_logps
        per_token_kl = torch.exp(d) - d - 1
        loss = loss + beta * (per_token_kl * mask).sum(dim=1).mean()
    return loss
