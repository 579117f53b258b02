"""Small torch language models for the training-loss tests, and the
straightforward token log-probability the losses are checked against."""

import copy

import pytest

torch = pytest.importorskip("torch")
F = torch.nn.functional

VOCAB = 7


class TinyLM(torch.nn.Module):
    """Embedding and a linear head: logits (B, L, V), or values (B, L) with out=1."""

    def __init__(self, seed, out=VOCAB, hidden=5):
        super().__init__()
        g = torch.Generator().manual_seed(seed)
        self.emb = torch.nn.Embedding(VOCAB, hidden, dtype=torch.float64)
        self.head = torch.nn.Linear(hidden, out, dtype=torch.float64)
        with torch.no_grad():
            for p in self.parameters():
                p.copy_(torch.randn(p.shape, generator=g, dtype=torch.float64))
        self.out = out

    def forward(self, ids):
        y = self.head(self.emb(ids))
        return y.squeeze(-1) if self.out == 1 else y


class Recorder:
    """Wraps a model, recording each call's argument and whether gradients were on."""

    def __init__(self, model, log, name):
        self.model, self.log, self.name = model, log, name

    def __call__(self, ids):
        self.log.append((self.name, ids, torch.is_grad_enabled()))
        return self.model(ids)


def frozen_copy(model):
    ref = copy.deepcopy(model)
    for p in ref.parameters():
        p.requires_grad_(True)  # left on: the losses must not build a graph through it anyway
    return ref


def ref_logprobs(logits, tokens):
    """Log-softmax over the vocabulary gathered at the taken tokens."""
    return F.log_softmax(logits, dim=-1).gather(2, tokens.unsqueeze(2)).squeeze(2)


def param_grads(model):
    return [None if p.grad is None else p.grad.clone() for p in model.parameters()]


def zero_grads(*models):
    for m in models:
        for p in m.parameters():
            p.grad = None


def ids(batch, length, seed):
    return torch.randint(0, VOCAB, (batch, length), generator=torch.Generator().manual_seed(seed))


def uniform(shape, seed, low=0.0, high=1.0):
    g = torch.Generator().manual_seed(seed)
    return low + (high - low) * torch.rand(shape, generator=g, dtype=torch.float64)
