"""Network-layer kernels against torch, same thread count: normalisations,
softmax, log-softmax, softmax cross-entropy and the LSTM cell step, forward and forward+backward.

    python benchmarks/bench_nn.py [--quick] [--filter TEXT]

Prints core time, torch time and the ratio core/torch (below 1: core faster).
"""

import argparse
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run import ad, core_threads, measure, pair  # noqa: E402

from pytorvane import _core  # noqa: E402

EMPTY = _core.Tensor(np.zeros(0, np.float32))


def fwd_bwd(core_fn, torch_fn, core_inputs, torch_inputs):
    """Callables running forward+backward with a fixed ones seed."""
    out_c, out_t = core_fn(*core_inputs), torch_fn(*torch_inputs)
    seed_c = _core.Tensor(np.ones(tuple(out_c.shape), np.float32))
    seed_t = torch.ones(out_t.shape)

    def run_core():
        ad.backward([core_fn(*core_inputs)], [seed_c], False, False, [])

    def run_torch():
        torch_fn(*torch_inputs).backward(seed_t)

    return run_core, run_torch


def norm_cases():
    return norm_cases_for([64, 512]) + norm_cases_for([32, 64, 56, 56])


def norm_cases_for(shape):
    out = []
    if True:
        c = shape[1]
        (cg, tg), (cb, tb) = pair([c], requires_grad=True, seed=2), pair([c], requires_grad=True, seed=3)
        lshape = shape[1:]
        (clg, tlg), (clb, tlb) = pair(lshape, requires_grad=True, seed=4), pair(lshape, requires_grad=True, seed=5)
        (crg, trg) = pair(shape[-1:], requires_grad=True, seed=6)
        rm_c, rv_c = _core.Tensor(np.zeros(c, np.float32)), _core.Tensor(np.ones(c, np.float32))
        rm_t, rv_t = torch.zeros(c), torch.ones(c)
        kernels = [
            ("layer norm", lambda x: ad.lnorm(x, clg, clb, lshape, 1e-5),
             lambda x: F.layer_norm(x, lshape, tlg, tlb, 1e-5)),
            ("batch norm", lambda x: ad.batchscale(x, cg, cb, rm_c, rv_c, True, 0.1, 1e-5),
             lambda x: F.batch_norm(x, rm_t, rv_t, tg, tb, True, 0.1, 1e-5)),
            ("group norm", lambda x: ad.grpnorm(x, cg, cb, 32, 1e-5), lambda x: F.group_norm(x, 32, tg, tb, 1e-5)),
            ("RMS norm", lambda x: ad.rmsscale(x, crg, 1e-6), lambda x: F.rms_norm(x, shape[-1:], trg, 1e-6)),
        ]
        for name, cf, tf in kernels:
            (cx, tx) = pair(shape, seed=1)  # parameters require grad: both sides record
            out.append((f"{name} {shape} fwd", lambda cf=cf, cx=cx: cf(cx), lambda tf=tf, tx=tx: tf(tx)))
            (cx, tx) = pair(shape, requires_grad=True, seed=1)
            out.append((f"{name} {shape} fwd+bwd",) + fwd_bwd(cf, tf, [cx], [tx]))
    return out


def torch_lstm_cell(ig, hg, c, bi, bh):
    i, f, g, o = (ig + hg + bi + bh).chunk(4, 1)
    c_new = torch.sigmoid(f) * c + torch.sigmoid(i) * torch.tanh(g)
    return torch.sigmoid(o) * torch.tanh(c_new), c_new


def other_cases():
    out = []
    (cx, tx) = pair([2048, 32000], seed=4)
    out.append(("softmax [2048, 32000] fwd", lambda: ad.softmax(cx, -1), lambda: torch.softmax(tx, -1)))
    out.append(("log_softmax [2048, 32000] fwd", lambda: ad.log_softmax(cx, -1), lambda: torch.log_softmax(tx, -1)))
    rows, classes = 64, 32000
    (cx, tx) = pair([rows, classes], seed=1)
    target = np.random.default_rng(0).integers(0, classes, rows)
    ct, tt_ = _core.Tensor(target), torch.tensor(target)
    out.append((f"cross-entropy [{rows}, {classes}] fwd", lambda: ad.sce_loss(ct, cx),
                lambda: F.cross_entropy(tx, tt_)))
    (cx, tx) = pair([rows, classes], requires_grad=True, seed=1)
    out.append((f"cross-entropy [{rows}, {classes}] fwd+bwd",) +
               fwd_bwd(lambda x: ad.sce_loss(ct, x), lambda x: F.cross_entropy(x, tt_), [cx], [tx]))

    B, H = 32, 256
    ins = [pair(s, requires_grad=True, seed=k) for k, s in enumerate([[B, 4 * H], [B, 4 * H], [B, H], [4 * H], [4 * H]])]
    cs, ts = [c for c, _ in ins], [t for _, t in ins]
    out.append((f"LSTM cell B{B} H{H} fwd", lambda: ad.fused_lstm_cell_forward(*cs),
                lambda: torch_lstm_cell(*ts)))
    seed_c = [_core.Tensor(np.ones((B, H), np.float32))] * 2
    seed_t = [torch.ones(B, H)] * 2

    def core_step():
        ad.backward(list(ad.fused_lstm_cell_forward(*cs)), seed_c, False, False, [])

    def torch_step():
        torch.autograd.backward(list(torch_lstm_cell(*ts)), seed_t)

    out.append((f"LSTM cell B{B} H{H} fwd+bwd", core_step, torch_step))
    return out


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--quick", action="store_true")
    p.add_argument("--filter", default="")
    args = p.parse_args()
    threads = core_threads()
    torch.set_num_threads(threads)
    print(f"threads: {threads}, torch {torch.__version__}")
    print(f"{'case':<44} {'core us':>10} {'torch us':>10} {'ratio':>7}")
    for name, cf, tf in norm_cases() + other_cases():
        if args.filter not in name:
            continue
        tc, tt_ = measure(cf, tf, args.quick)
        print(f"{name:<44} {tc * 1e6:10.1f} {tt_ * 1e6:10.1f} {tc / tt_:7.2f}", flush=True)


if __name__ == "__main__":
    main()
