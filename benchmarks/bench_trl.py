"""The language-model training losses (pytorvane.torch.trl) against the same
losses written the straightforward torch way (log-softmax of the scored
logits, then a gather of the taken tokens; SFT through F.cross_entropy on the
shifted, flattened tensors): one forward and backward of each loss.

    python benchmarks/bench_trl.py [--quick] [--filter TEXT] [--threads 1,8]
    python benchmarks/bench_trl.py --memory     # peak memory of each side instead

The "models" return fixed random logits (float32, B = 8 sequences of L = 256
positions over V = 32000 entries; DPO 4 pairs, so 8 sequences again) that
require gradients, so the rows time the losses alone: the token
log-probabilities, the clipping and the masked means, and the gradient of the
logits. PPO scores the last 128 positions, GRPO the last 128 with a KL term
(beta 0.04), DPO and SFT all but the first. The reward-model loss has no
vocabulary axis (one score per sequence); its row is there for completeness.

Each library runs in a process of its own at 1 thread and at the core count
(see _harness.py); the ratio is ours over torch's better time. --memory runs
each loss once per side in a fresh process and reports the peak resident
memory above the inputs.
"""

import os
import resource
import subprocess
import sys

from _harness import Case, main

B, L, V, P = 8, 256, 32000, 128


def _inputs(kind, seed=0):
    import torch

    g = torch.Generator().manual_seed(seed)

    def logits(b=B, requires_grad=True):
        return torch.randn(b, L, V, generator=g).requires_grad_(requires_grad)

    def tok(b=B, length=L):
        return torch.randint(0, V, (b, length), generator=g)

    R = L - P
    if kind == "ppo":
        return dict(logits=logits(), ref=logits(requires_grad=False), values=torch.randn(B, L, generator=g,
                                                                                             requires_grad=True),
                    qr=tok(), mask=(torch.rand(B, R, generator=g) > 0.1).float(), old_lp=-torch.rand(B, R) * 10,
                    old_v=torch.randn(B, R, generator=g), adv=torch.randn(B, R, generator=g),
                    ret=torch.randn(B, R, generator=g))
    if kind == "grpo":
        mask = torch.zeros(B, L)
        mask[:, P:] = 1.0
        return dict(logits=logits(), ref=logits(requires_grad=False), ids=tok(), mask=mask,
                    old=-torch.rand(B, R, generator=g) * 10, adv=torch.randn(B, generator=g))
    if kind == "dpo":
        mask = torch.zeros(B // 2, L)
        mask[:, P:] = 1.0
        return dict(pc=logits(B // 2), pr=logits(B // 2), rc=logits(B // 2, False), rr=logits(B // 2, False),
                    chosen=tok(B // 2), rejected=tok(B // 2), mask=mask)
    if kind == "sft":
        labels = tok()
        labels[:, :P // 2] = -100
        return dict(logits=logits(), ids=tok(), labels=labels)
    if kind == "reward":
        return dict(scores=torch.randn(2 * B, 1, generator=g, requires_grad=True), chosen=tok(), rejected=tok())
    raise ValueError(kind)


def _leaves(d):
    return [t for t in d.values() if getattr(t, "requires_grad", False)]


def _step(loss_fn, d):
    """One forward and backward, gradients dropped before the next call."""
    def run():
        for t in _leaves(d):
            t.grad = None
        loss_fn().backward()
    return run


def ours(kind):
    from pytorvane.torch import trl

    d = _inputs(kind)
    if kind == "ppo":
        fn = lambda: trl.policy_clip_loss.policy_clip_loss(  # noqa: E731
            lambda x: d["logits"], lambda x: d["values"], lambda x: d["ref"], d["qr"], P, d["mask"], d["old_lp"],
            d["old_v"], d["adv"], d["ret"])
    elif kind == "grpo":
        fn = lambda: trl.group_policy_loss.group_policy_loss(  # noqa: E731
            lambda x: d["logits"], lambda x: d["ref"], d["ids"], d["mask"], d["old"], d["adv"], beta=0.04)
    elif kind == "dpo":
        policy = lambda x: d["pc"] if x is d["chosen"] else d["pr"]  # noqa: E731
        ref = lambda x: d["rc"] if x is d["chosen"] else d["rr"]  # noqa: E731
        fn = lambda: trl.preference_loss.preference_loss(  # noqa: E731
            policy, ref, d["chosen"], d["rejected"], d["mask"], d["mask"])
    elif kind == "sft":
        fn = lambda: trl.finetune_loss.finetune_loss(lambda x: d["logits"], d["ids"], d["labels"])  # noqa: E731
    else:
        fn = lambda: trl.reward_objective.reward_objective(  # noqa: E731
            lambda x: d["scores"], d["chosen"], d["rejected"], center_coef=0.01)
    return _step(fn, d)


def straightforward(kind):
    import torch
    import torch.nn.functional as F

    d = _inputs(kind)

    def lp(logits, tokens):
        return F.log_softmax(logits, dim=-1).gather(2, tokens.unsqueeze(2)).squeeze(2)

    def mean(x, m):
        return (x * m).sum() / m.sum().clamp(min=1.0)

    if kind == "ppo":
        def fn():
            m, adv, ret, old_v = d["mask"], d["adv"], d["ret"], d["old_v"]
            resp = d["qr"][:, P:]
            new = lp(d["logits"][:, P - 1:-1], resp)
            ratio = torch.exp(new - d["old_lp"])
            pg = mean(torch.max(-adv * ratio, -adv * torch.clamp(ratio, 0.8, 1.2)), m)
            v = d["values"][:, P - 1:-1]
            vc = old_v + torch.clamp(v - old_v, -0.2, 0.2)
            vf = mean(0.5 * torch.max((v - ret) ** 2, (vc - ret) ** 2), m)
            with torch.no_grad():
                ref = lp(d["ref"][:, P - 1:-1], resp)
            k = ref - new
            return pg + vf + mean(torch.exp(k) - k - 1, m)
    elif kind == "grpo":
        def fn():
            C = d["old"].shape[1]
            labels, m = d["ids"][:, 1:][:, -C:], d["mask"][:, 1:][:, -C:]
            new = lp(d["logits"][:, :-1][:, -C:], labels)
            c1 = torch.exp(new - d["old"])
            a = d["adv"].unsqueeze(1)
            per = -torch.min(c1 * a, torch.clamp(c1, 0.8, 1.2) * a)
            loss = ((per * m).sum(1) / m.sum(1).clamp(min=1.0)).mean()
            with torch.no_grad():
                ref = lp(d["ref"][:, :-1][:, -C:], labels)
            k = ref - new
            return loss + 0.04 * ((torch.exp(k) - k - 1) * m).sum(1).mean()
    elif kind == "dpo":
        def logps(logits, ids, mask):
            x = lp(logits[:, :-1], ids[:, 1:])
            x[mask[:, 1:] == 0] = 0.0
            return x.sum(1)

        def fn():
            pc, pr = logps(d["pc"], d["chosen"], d["mask"]), logps(d["pr"], d["rejected"], d["mask"])
            with torch.no_grad():
                rc, rr = logps(d["rc"], d["chosen"], d["mask"]), logps(d["rr"], d["rejected"], d["mask"])
            return -F.logsigmoid(0.1 * ((pc - rc) - (pr - rr))).mean()
    elif kind == "sft":
        def fn():
            logits = d["logits"]
            shift = logits[:, :-1, :].contiguous()
            return F.cross_entropy(shift.view(-1, V), d["labels"][:, 1:].contiguous().view(-1), ignore_index=-100)
    else:
        def fn():
            rc, rr = d["scores"].squeeze(-1).chunk(2)
            return -F.logsigmoid(rc - rr).mean() + 0.01 * ((rc + rr) ** 2).mean()
    return _step(fn, d)


KINDS = ("ppo", "grpo", "dpo", "sft", "reward")
NAMES = {"ppo": "PPO", "grpo": "GRPO (beta 0.04)", "dpo": "DPO", "sft": "SFT", "reward": "reward model"}


def cases():
    return [Case(f"{NAMES[k]} fwd+bwd [8, 256, 32000]", pytorvane=(ours, k), torch=(straightforward, k))
            for k in KINDS]


# ---- peak memory (--memory) --------------------------------------------------------------------


def _rss_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def _measure(kind, side):
    """In a fresh process: peak resident memory of one call above the inputs, MiB."""
    import torch

    torch.set_num_threads(1)
    run = (ours if side == "ours" else straightforward)(kind)
    base = _rss_mb()
    run()
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"{peak - base:.0f}")


def memory_table():
    print(f"peak resident memory of one forward+backward above its inputs (one {B}x{L}x{V} float32 tensor is "
          f"{B * L * V * 4 / 2**20:.0f} MiB)")
    print(f"{'case':34s} {'ours':>9s} {'torch':>9s} {'ratio':>7s}")
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [root, os.environ.get("PYTHONPATH")])))
    for kind in KINDS:
        mb = {}
        for side in ("ours", "torch"):
            out = subprocess.run([sys.executable, os.path.abspath(__file__), "--measure", kind, side],
                                 capture_output=True, text=True, env=env, check=True)
            mb[side] = float(out.stdout.split()[-1])
        ratio = f"{mb['ours'] / mb['torch']:7.2f}" if mb["torch"] > 1 else f"{'-':>7s}"
        print(f"{NAMES[kind]:34s} {mb['ours']:8.0f}M {mb['torch']:8.0f}M {ratio}", flush=True)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--measure"]:
        _measure(*sys.argv[2:4])
    elif sys.argv[1:2] == ["--memory"]:
        memory_table()
    else:
        main(cases)
