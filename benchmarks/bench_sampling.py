"""Token samplers of pytorvane against torch samplers written the usual way,
on probabilities [64, 32000] float32.

    python benchmarks/bench_sampling.py [--quick] [--filter TEXT] [--threads 1,8]

Peers: top-k = torch.topk + torch.multinomial; top-p and joint top-k/top-p =
sort, cumsum, mask, multinomial; min-p = max, mask, multinomial. Goals: top-k
<= 1.0x, top-p and joint <= 0.5x, min-p <= 1.0x.
"""

from _harness import Case, main

SHAPE = (64, 32000)


def _probs():
    import numpy as np

    logits = np.random.default_rng(0).standard_normal(SHAPE) * 2
    e = np.exp(logits - logits.max(1, keepdims=True))
    return (e / e.sum(1, keepdims=True)).astype(np.float32)


def ours(kind):
    from pytorvane.nn import functional as F
    from pytorvane.tensor import QTensor

    p = QTensor(_probs())
    return {
        "top-k": lambda: F.top_k_sampling_from_probs(p, 50),
        "top-p": lambda: F.top_p_sampling_from_probs(p, 0.9),
        "joint": lambda: F.top_k_top_p_sampling_from_probs(p, 50, 0.9),
        "min-p": lambda: F.min_p_sampling_from_probs(p, 0.1),
    }[kind]


def theirs(kind):
    import torch

    p = torch.from_numpy(_probs())

    def top_k():
        values, index = torch.topk(p, 50)
        return index.gather(1, torch.multinomial(values, 1))

    def sorted_filter(k):
        values, index = torch.sort(p, descending=True)
        mask = values.cumsum(-1) - values >= 0.9  # mass above reaches top_p
        if k:
            mask[:, k:] = True
        return index.gather(1, torch.multinomial(values.masked_fill(mask, 0), 1))

    def min_p():
        top = p.max(-1, keepdim=True).values
        return torch.multinomial(p.masked_fill(p < top * 0.1, 0), 1)

    return {"top-k": top_k, "top-p": lambda: sorted_filter(0), "joint": lambda: sorted_filter(50),
            "min-p": min_p}[kind]


def cases():
    labels = {"top-k": "top-k 50", "top-p": "top-p 0.9", "joint": "top-k 50 + top-p 0.9", "min-p": "min-p 0.1"}
    return [Case(f"{label} [64,32000]", pytorvane=(ours, kind), torch=(theirs, kind)) for kind, label in labels.items()]


if __name__ == "__main__":
    main(cases)
