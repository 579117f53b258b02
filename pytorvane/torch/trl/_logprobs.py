"""Token log-probabilities of a causal language model's logits without a
second logits-sized tensor.

The forward takes the log-softmax of one block of positions at a time (a
cache-sized temporary), keeps the taken token's entry and derives each row's
log-sum-exp from it; it saves only the logits (alive anyway) and that one
number per position. The backward writes softmax-minus-one-hot straight into
the one gradient buffer of the full logits, so neither a log-softmax output,
nor a copy of the scored window, nor a scattered one-hot gradient is ever
made. A block holds about ``_BLOCK`` logits per thread: small enough to stay
in cache, large enough to give every thread a share worth starting.
"""

import torch

_BLOCK = 1 << 20  # logits per thread in one block of rows
_REDUCED = (torch.float16, torch.bfloat16)


def _blocks(batch, rows, vocab):
    """(batch slice, position slice) pairs covering a (batch, rows) grid in
    blocks of about _BLOCK logits per thread (a loop over memory blocks, not
    over sequences: a block holds many positions)."""
    per_block = max(1, _BLOCK * torch.get_num_threads() // max(vocab, 1))
    if rows > per_block:
        for b in range(batch):
            for r in range(0, rows, per_block):
                yield slice(b, b + 1), slice(r, r + per_block)
    else:
        step = max(1, per_block // max(rows, 1))
        for b in range(0, batch, step):
            yield slice(b, b + step), slice(0, rows)


def _scaled(x, temperature):
    """A block of logits in the computing dtype, divided by the temperature."""
    if x.dtype in _REDUCED:
        x = x.float()
    return x if temperature == 1.0 else x / temperature


class _TokenLogProbs(torch.autograd.Function):
    @staticmethod
    def forward(ctx, logits, tokens, start, stop, temperature):
        # gather scores the leading (B', R') corner of the window that tokens
        # covers, and raises when tokens is larger: the window is cut to match
        picked = _scaled(logits[:, start:stop].gather(2, tokens.unsqueeze(2)).squeeze(2), temperature)
        batch, rows = picked.shape
        window = logits[:batch, start:start + rows]
        logp = torch.empty(picked.shape, dtype=picked.dtype, device=picked.device)
        idx = tokens.unsqueeze(2)
        for bs, rs in _blocks(batch, rows, window.shape[2]):
            # a block-sized log-softmax: one pass per row while the row is in cache
            block = torch.log_softmax(_scaled(window[bs, rs], temperature), 2)
            torch.gather(block, 2, idx[bs, rs], out=logp[bs, rs].unsqueeze(2))
        ctx.save_for_backward(logits, tokens, picked - logp)  # the log-sum-exp of each row
        ctx.window = (start, start + rows, temperature)
        return logp.to(logits.dtype)

    @staticmethod
    @torch.autograd.function.once_differentiable
    def backward(ctx, grad):
        logits, tokens, lse = ctx.saved_tensors
        start, stop, temperature = ctx.window
        batch, rows = lse.shape
        if batch < logits.shape[0]:
            out = torch.zeros_like(logits, memory_format=torch.contiguous_format)
        else:  # only the positions outside the window need zeros
            out = torch.empty_like(logits, memory_format=torch.contiguous_format)
            out[:, :start].zero_()
            out[:, stop:].zero_()
        window, gwindow = logits[:batch, start:stop], out[:batch, start:stop]
        g = (grad.to(lse.dtype) / temperature).unsqueeze(2)
        idx = tokens.unsqueeze(2)
        direct = lse.dtype == logits.dtype
        for bs, rs in _blocks(batch, rows, window.shape[2]):
            # d(x_k / T - lse) / dx_j = (onehot_k - softmax_j) / T, written in place
            dst, lse_b, g_b = gwindow[bs, rs], lse[bs, rs].unsqueeze(2), g[bs, rs]
            p = _scaled(window[bs, rs], temperature)
            p = torch.sub(p, lse_b, out=dst) if direct else p.sub_(lse_b)
            p.exp_().mul_(g_b.neg())
            p.scatter_add_(2, idx[bs, rs], g_b)
            if not direct:
                dst.copy_(p)
        return out, None, None, None, None


def token_logprobs(logits, tokens, *slices, temperature=1.0):
    """Log-probabilities (B, R) of ``tokens`` (B, R) under the log-softmax over
    the last axis of ``logits[:, s1][:, s2]...`` divided by ``temperature``;
    the slices (step 1) of axis 1 are read as Python reads them, one after the other."""
    if torch.is_tensor(temperature) and temperature.requires_grad:
        # a trained temperature takes its gradient through the plain division
        logits, temperature = logits / temperature, 1.0
    positions = range(logits.shape[1])
    for s in slices:
        positions = positions[s]
    if positions.step != 1:
        raise ValueError("token_logprobs takes slices of step 1")
    return _TokenLogProbs.apply(logits, tokens, positions.start, max(positions.start, positions.stop),
                                temperature)
