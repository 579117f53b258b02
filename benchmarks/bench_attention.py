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

from _harness import Case, array, main, max_rel_diff


def attention_arrays(b, h, n, e, mask):
    q, k, v = (array((b, h, n, e), seed=i) for i in range(3))
    m = None
    if mask == "bool":
        import numpy as np

        m = np.random.default_rng(5).random((n, n)) > 0.2
        m[:, 0] = True  # every row sees a key
    return q, k, v, m


def ours_attention(b, h, n, e, mask, backward, results=False):
    """The attention forward (+ backward from a ones seed); with `results`,
    the output and the gradients of q, k and v of one such pass."""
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
    if results:
        y = sdpa(q, k, v, m, is_causal=causal)
        y.backward(seed)
        return [y, q.grad, k.grad, v.grad]

    def step():
        sdpa(q, k, v, m, is_causal=causal).backward(seed)
        for t in (q, k, v):
            t.zero_grad()

    return step


def torch_attention(b, h, n, e, mask, backward, results=False):
    import torch
    import torch.nn.functional as F

    q, k, v, m = attention_arrays(b, h, n, e, mask)
    q, k, v = (torch.from_numpy(a).requires_grad_(backward) for a in (q, k, v))
    m = None if m is None else torch.from_numpy(m)
    causal = mask == "causal"
    if not backward:
        return lambda: F.scaled_dot_product_attention(q, k, v, m, is_causal=causal)
    seed = torch.ones((b, h, n, e))
    if results:
        y = F.scaled_dot_product_attention(q, k, v, m, is_causal=causal)
        y.backward(seed)
        return [y, q.grad, k.grad, v.grad]

    def step():
        F.scaled_dot_product_attention(q, k, v, m, is_causal=causal).backward(seed)
        for t in (q, k, v):
            t.grad = None

    return step


def attention_check(mask):
    """Outputs and gradients of the [8, 8, 512, 64] attention compared."""
    args = (8, 8, 512, 64, mask, True)
    return lambda: max_rel_diff(ours_attention(*args, results=True), torch_attention(*args, results=True))


def attention_cases():
    out = []
    for mask in ("none", "causal", "bool"):
        for backward in (False, True):
            args = (8, 8, 512, 64, mask, backward)
            kind = "fwd+bwd" if backward else "fwd"
            out.append(Case(f"sdpa [8,8,512,64] {mask} {kind}", check=attention_check(mask),
                            pytorvane=(ours_attention, *args), torch=(torch_attention, *args)))
    args = (1, 4, 32, 32, "none", False)
    out.append(Case("sdpa [1,4,32,32] fwd", pytorvane=(ours_attention, *args), torch=(torch_attention, *args)))
    return out


def ours_rope():
    import numpy as np

    import pytorvane.tensor as tv
    from pytorvane.nn.rope import RoPE

    layer = RoPE(128)
    q = tv.QTensor(array((4, 32, 1024, 128)), requires_grad=True)
    k = tv.QTensor(array((4, 8, 1024, 128), seed=1), requires_grad=True)
    gq = tv.QTensor(np.ones((4, 32, 1024, 128), np.float32))
    gk = tv.QTensor(np.ones((4, 8, 1024, 128), np.float32))

    def step():
        oq, ok = layer(q, k)
        ((oq * gq).sum() + (ok * gk).sum()).backward()
        q.zero_grad()
        k.zero_grad()

    return step


def torch_rope():
    import torch

    q = torch.from_numpy(array((4, 32, 1024, 128))).requires_grad_(True)
    k = torch.from_numpy(array((4, 8, 1024, 128), seed=1)).requires_grad_(True)
    theta = 1.0 / 10000.0 ** (torch.arange(64, dtype=torch.float32) * 2 / 128)
    angles = torch.arange(1024, dtype=torch.float32)[:, None] * theta[None, :]
    cos, sin = angles.cos(), angles.sin()  # cached tables

    def rotate(x):
        x1, x2 = x[..., :64], x[..., 64:]
        return torch.cat([x1 * cos - x2 * sin, x2 * cos + x1 * sin], dim=-1)

    def step():
        torch.autograd.backward([rotate(q), rotate(k)], [torch.ones_like(q), torch.ones_like(k)])
        q.grad = k.grad = None

    return step


def ours_patch_embed():
    import numpy as np

    import pytorvane.tensor as tv
    from pytorvane.transformer.classic_layers.layer import PatchEmbed

    layer = PatchEmbed()
    x = tv.QTensor(array((8, 3, 224, 224)), requires_grad=True)
    seed = tv.QTensor(np.ones((8, 196, 768), np.float32))

    def step():
        layer(x).backward(seed)
        for t in (x, layer.proj.weights, layer.proj.bias):
            t.zero_grad()

    return step


def torch_patch_embed():
    import torch

    conv = torch.nn.Conv2d(3, 768, 16, 16)
    x = torch.from_numpy(array((8, 3, 224, 224))).requires_grad_(True)
    seed = torch.ones((8, 196, 768))

    def step():
        conv(x).flatten(2).transpose(1, 2).backward(seed)
        x.grad = conv.weight.grad = conv.bias.grad = None

    return step


def cases():
    return attention_cases() + [
        Case("RoPE q [4,32,1024,128] k [4,8,1024,128] fwd+bwd", pytorvane=ours_rope, torch=torch_rope),
        Case("PatchEmbed [8,3,224,224] fwd+bwd", pytorvane=ours_patch_embed, torch=torch_patch_embed),
    ]


if __name__ == "__main__":
    main(cases)
