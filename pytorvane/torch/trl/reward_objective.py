"""Pairwise (Bradley-Terry) loss of a reward model on chosen/rejected pairs."""

import torch
import torch.nn.functional as F


def reward_objective(model, chosen_ids, rejected_ids, margin=None, center_coef=None):
    """-mean log sigmoid(r_chosen - r_rejected [- margin]) [+ center_coef x
    mean (r_chosen + r_rejected)^2]; one forward over both halves."""
    rewards = model(torch.cat([chosen_ids, rejected_ids], dim=0)).squeeze(-1)
    r_chosen, r_rejected = rewards.chunk(2, dim=0)
    diff = r_chosen - r_rejected
    if margin is not None:
        diff = diff - margin
    loss = -F.logsigmoid(diff).mean()
    if center_coef is not None:
        loss = loss + center_coef * ((r_chosen + r_rejected) ** 2).mean()
    return loss
