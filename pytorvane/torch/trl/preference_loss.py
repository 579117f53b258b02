"""Direct preference optimisation: the sigmoid loss on chosen/rejected answer
pairs, measured against a frozen reference model."""

import torch
import torch.nn.functional as F

from pytorvane.torch.trl._logprobs import token_logprobs


def preference_loss(policy_model, ref_model, chosen_ids, rejected_ids, chosen_mask, rejected_mask, beta=0.1):
    """-mean log sigmoid(beta x (policy-minus-reference log-likelihood of the
    chosen answers - the same of the rejected ones)); 0 for an empty batch."""

    def get_logps(model, input_ids, mask):
        # summed log-likelihood of the positions whose mask is nonzero; the
        # logits at position p score the token at p + 1
        per_token_logps = token_logprobs(model(input_ids), input_ids[:, 1:], slice(None, -1))
        return per_token_logps.masked_fill(mask[:, 1:] == 0, 0.0).sum(dim=1)

    chosen_logps = get_logps(policy_model, chosen_ids, chosen_mask)
    rejected_logps = get_logps(policy_model, rejected_ids, rejected_mask)
    with torch.no_grad():
        ref_chosen_logps = get_logps(ref_model, chosen_ids, chosen_mask)
        ref_rejected_logps = get_logps(ref_model, rejected_ids, rejected_mask)

    delta = (chosen_logps - ref_chosen_logps) - (rejected_logps - ref_rejected_logps)
    if delta.numel() == 0:
        return chosen_logps.new_zeros(())
    return -F.logsigmoid(beta * delta).mean()
