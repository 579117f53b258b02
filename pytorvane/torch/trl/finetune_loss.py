"""Supervised fine-tuning loss of a causal language model: next-token
negative log-likelihood averaged over the counted target positions."""

import torch.nn.functional as F  # noqa: F401  (the loss modules share one import surface)

from pytorvane.torch.trl._logprobs import token_logprobs


def finetune_loss(model, input_ids, labels, ignore_index=-100):
    """Mean over every position of the batch whose next label is not
    ignore_index of -log p(label); a 0-d zero without gradient when none counts.
    Equal to F.cross_entropy on the shifted, flattened logits and labels."""
    logits = model(input_ids)
    shift_labels = labels[:, 1:]  # the logits at position p score the label at p + 1
    counted = shift_labels != ignore_index
    count = counted.sum()
    if count == 0:
        return logits.new_zeros(())
    logps = token_logprobs(logits, shift_labels.masked_fill(~counted, 0), slice(None, -1))
    return -logps.masked_fill(~counted, 0.0).sum() / count
