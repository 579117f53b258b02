"""Attention building blocks against torch: scaled dot-product attention
(forward, forward + backward, a small call), rotary embedding and patch
embedding.

    python benchmarks/bench_attention.py [--quick] [--filter TEXT] [--threads 1,8]

Each library runs in a process of its own at 1 thread and at the core count
(see _harness.py); the ratio is pytorvane's time over torch's better one.

Targets (float32): attention [8, 8, 512, 512, 64] (no mask, causal, boolean
mask) forward <= 1.5x and forward + backward <= 2.0x
F.scaled_dot_product_attention; a small call [1, 4, 32, 32] <= 1.5x; RoPE
forward + backward on q [4, 32, 1024, 128], k [4, 8, 1024, 128] <= 1.0x a
torch rotate-half with cached tables; PatchEmbed() on [8, 3, 224, 224]
forward + backward <= 1.2x nn.Conv2d(3, 768, 16, 16) + flatten + transpose.
"""

from _harness import Case, array, main


def attention_arrays(b, h, n, e, mask):
    q, k, v = (array((b, h, n, e), seed=i) for i in range(3))
    m = None
    if mask == "bool":
        import numpy as np

        m = np.random.default_rng(5).random((n, n)) > 0.2
        m[:, 0] = True  # every row sees a key
    return q, k, v, m


def ours_attention(b, h, n, e, mask, backward):
    import numpy as np

    import pytorvane.tensor as tv
    from pytorvane.transformer.sdpa import scaled_dot_product_attention_pyimpl as sdpa

    q, k, v, m = attention_arrays(b, h, n, e, mask)
    q, k, v = (tv.QTensor(a, requires_grad=backward) for a in (q, k, v))
    m = None if m is None else tv.QTensor(m)
    causal = mask == "causal"
    if not backward:
        return lambda: sdpa(q, k, v, m, is_causal=causal)
    seed = tv.QTensor(np.ones((b, h, n, e), np.float32))

    def step():
        sdpa(q, k, v, m, is_causal=causal).backward(seed)
        for t in (q, k, v):
            t.zero_grad()

    return step


def torch_attention(b, h, n, e, mask, backward):
    import torch
    import torch.nn.functional as F

    q, k, v, m = attention_arrays(b, h, n, e, mask)
    q, k, v = (torch.from_numpy(a).requires_grad_(backward) for a in (q, k, v))
    m = None if m is None else torch.from_numpy(m)
    causal = mask == "causal"
    if not backward:
        return lambda: F.scaled_dot_product_attention(q, k, v, m, is_causal=causal)
    seed = torch.ones((b, h, n, e))

    def step():
        F.scaled_dot_product_attention(q, k, v, m, is_causal=causal).backward(seed)
        for t in (q, k, v):
            t.grad = None

    return step


def attention_cases():
    out = []
    for mask in ("none", "causal", "bool"):
        for backward in (False, True):
            args = (8, 8, 512, 64, mask, backward)
            kind = "fwd+bwd" if backward else "fwd"
            out.append(Case(f"sdpa [8,8,512,64] {mask} {kind}", pytorvane=(ours_attention, *args),
                            torch=(torch_attention, *args)))
    args = (1, 4, 32, 32, "none", False)
    out.append(Case("sdpa [1,4,32,32] fwd", pytorvane=(ours_attention, *args), torch=(torch_attention, *args)))
    return out


def cases():
    return attention_cases()


if __name__ == "__main__":
    main(cases)
