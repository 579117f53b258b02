"""The whole-sequence recurrent kernel runs the products around its recurrence
(the input projection before it, the input and weight gradients after it)
inside the sequence's team when that team has several threads: the
projection and the weight gradients split by panels of gate columns, the
input gradient by rows, the weight gradients packed a block of rows at a
time. These cases, at one, three and eight threads, put each cell on those
paths (hidden sizes off the panel width, one sequence, one step, rows past
one block and exactly one block) and compare the outputs and every gradient
with torch's layer in float64, in float32 and float64."""

import numpy as np
import pytest
import torch

from helpers import arrays_at_threads, assert_matches_at_threads

GATES = {"rnn": 1, "lstm": 4, "gru": 3}

# (cell, features, hidden, batch, steps)
CASES = [
    ("lstm", 6, 70, 9, 5),
    ("lstm", 5, 257, 1, 3),  # one sequence; 11 panels, the last 17 units wide
    ("lstm", 7, 64, 40, 1),  # one step
    ("lstm", 4, 40, 60, 5),  # 300 rows: a whole block of gate gradients and a shorter one
    ("lstm", 40, 192, 8, 3),  # the input gradient in the sweep at three threads, after it at eight
    ("gru", 5, 70, 9, 4),  # its own state-side gate gradients
    ("gru", 4, 40, 64, 4),  # 256 rows: exactly one block
    ("rnn", 6, 300, 4, 3),
]


def case_arrays(i, case):
    """x (steps, batch, features), h0, c0, wx [features, G H], wh [hidden, G H],
    bx, bh and the weights of the loss on the output and the final states."""
    _, features, hidden, batch, steps = case
    gh = GATES[case[0]] * hidden
    rng = np.random.default_rng(i)
    scale = 1 / np.sqrt(hidden)
    return [rng.standard_normal((steps, batch, features)), rng.standard_normal((batch, hidden)),
            rng.standard_normal((batch, hidden)), scale * rng.standard_normal((features, gh)),
            scale * rng.standard_normal((hidden, gh)), rng.standard_normal(gh), rng.standard_normal(gh),
            rng.standard_normal((steps, batch, hidden)), rng.standard_normal((batch, hidden)),
            rng.standard_normal((batch, hidden))]


# The end of both child scripts: every output and gradient by case, dtype and
# name, and the outputs of the same call with no operand recording a gradient
# (which keeps no step's states for a backward) under "nograd-".
RESULTS = r"""
        for name, t in zip(["out", "hn", "cn"], outs):
            results[f"{i}-{dtype}-{name}"] = np.array(t)
        for name, t in zip(["gx", "gh0", "gc0", "gwx", "gwh", "gbx", "gbh"], leaves):
            if t.requires_grad:
                results[f"{i}-{dtype}-{name}"] = np.array(t.grad())
        bare = run([_core.Tensor(np.array(t)) if t.requires_grad else t for t in leaves])
        for name, t in zip(["out", "hn", "cn"], bare[:len(outs)]):
            results[f"{i}-{dtype}-nograd-{name}"] = np.array(t)
np.savez(out_dir + "/out.npz", **results)
"""

SCRIPT = r"""
import json, os, sys
import numpy as np
from pytorvane import _core

ad = _core.torvane.autograd
cases, out_dir = json.loads(sys.argv[1]), sys.argv[2]
inputs = np.load(os.path.join(os.path.dirname(out_dir), "inputs.npz"))
cells = {"rnn": 0, "lstm": 2, "gru": 3}
results = {}
for i, case in enumerate(cases):
    x, h0, c0, wx, wh, bx, bh, w_out, w_h, w_c = (inputs[f"{i}-{k}"] for k in range(10))
    steps, batch, features = x.shape
    lstm = case[0] == "lstm"
    for dtype in ("float32", "float64"):
        leaves = [_core.Tensor(a.astype(dtype)) for a in (x.reshape(steps * batch, features), h0, c0, wx, wh, bx, bh)]
        for t in leaves:
            t.requires_grad = True
        if not lstm:
            leaves[2] = _core.Tensor()
        run = lambda ops: ad.recurrent_sequence(cells[case[0]], ops[0], [batch] * steps, *ops[1:], False)
        outs = run(leaves)[:2 + lstm]
        seeds = [w_out.reshape(steps * batch, -1), w_h, w_c][:len(outs)]
        ad.backward(list(outs), [_core.Tensor(s.astype(dtype)) for s in seeds], False, False, [])
""" + RESULTS


def torch_reference(i, case):
    kind, features, hidden, batch, steps = case
    x, h0, c0, wx, wh, bx, bh, w_out, w_h, w_c = (torch.tensor(a, requires_grad=True)
                                                 for a in case_arrays(i, case))
    layer = {"rnn": torch.nn.RNN, "lstm": torch.nn.LSTM, "gru": torch.nn.GRU}[kind](features, hidden,
                                                                                   dtype=torch.float64)
    layer.requires_grad_(False)
    # torch's weights hold the gates by rows: ours by columns
    weights = {"weight_ih_l0": wx.T, "weight_hh_l0": wh.T, "bias_ih_l0": bx, "bias_hh_l0": bh}
    out, states = torch.func.functional_call(layer, weights, (x, (h0[None], c0[None]) if kind == "lstm" else h0[None]))
    states = list(states) if kind == "lstm" else [states]
    loss = (out * w_out).sum() + sum((s[0] * w).sum() for s, w in zip(states, (w_h, w_c)))
    loss.backward()
    got = {"out": out.reshape(steps * batch, hidden), "hn": states[0][0], "gx": x.grad.reshape(steps * batch, -1),
           "gh0": h0.grad, "gwx": wx.grad, "gwh": wh.grad, "gbx": bx.grad, "gbh": bh.grad}
    if kind == "lstm":
        got |= {"cn": states[1][0], "gc0": c0.grad}
    return {k: v.detach().numpy() for k, v in got.items()}


@pytest.fixture(scope="module")
def by_threads(tmp_path_factory):
    where = tmp_path_factory.mktemp("threads")
    np.savez(where / "inputs.npz", **{f"{i}-{k}": a for i, case in enumerate(CASES)
                                     for k, a in enumerate(case_arrays(i, case))})
    return arrays_at_threads(SCRIPT, CASES, where)


@pytest.mark.parametrize("i", range(len(CASES)), ids=["-".join(map(str, c)) for c in CASES])
def test_recurrent_sequence_over_threads(by_threads, i):
    # float32: the weight gradients sum ~steps x batch rounded products of ~hidden terms
    assert_matches_at_threads(by_threads, i, torch_reference(i, CASES[i]), {"float64": 1e-10, "float32": 1e-4})


# Sequences of unequal lengths, run backwards too: states carried between
# steps of changing size, and the initial state entering midway. Large enough
# for a team of several threads. (cell, features, hidden, lengths, reverse)
PACKED_CASES = [
    ("lstm", 5, 128, [7, 7, 5, 4, 4, 3, 2, 1], True),
    ("lstm", 6, 96, [6, 5, 5, 3, 3, 3, 2, 2, 1, 1], False),
    ("gru", 4, 150, [5, 5, 4, 2, 2, 1], True),
    ("rnn", 3, 300, [4, 3, 3, 1], True),
]

PACKED_SCRIPT = r"""
import json, os, sys
import numpy as np
from pytorvane import _core

ad = _core.torvane.autograd
cases, out_dir = json.loads(sys.argv[1]), sys.argv[2]
cells, gates = {"rnn": 0, "lstm": 2, "gru": 3}, {"rnn": 1, "lstm": 4, "gru": 3}
results = {}
for i, (kind, features, hidden, lengths, reverse) in enumerate(cases):
    batch_sizes = [sum(l > t for l in lengths) for t in range(lengths[0])]
    rng = np.random.default_rng(i)
    gh, batch, rows = gates[kind] * hidden, len(lengths), sum(lengths)
    arrays = [rng.standard_normal((rows, features)), rng.standard_normal((batch, hidden)),
              rng.standard_normal((batch, hidden)), rng.standard_normal((features, gh)) / np.sqrt(hidden),
              rng.standard_normal((hidden, gh)) / np.sqrt(hidden), rng.standard_normal(gh), rng.standard_normal(gh)]
    seeds = [rng.standard_normal((rows, hidden)), rng.standard_normal((batch, hidden)),
             rng.standard_normal((batch, hidden))]
    for dtype in ("float32", "float64"):
        leaves = [_core.Tensor(a.astype(dtype)) for a in arrays]
        for t in leaves:
            t.requires_grad = True
        if kind != "lstm":
            leaves[2] = _core.Tensor()
        run = lambda ops: ad.recurrent_sequence(cells[kind], ops[0], batch_sizes, *ops[1:], reverse)
        outs = run(leaves)[:3 if kind == "lstm" else 2]
        ad.backward(list(outs), [_core.Tensor(s.astype(dtype)) for s in seeds[:len(outs)]], False, False, [])
""" + RESULTS

# every thread of the team on one CPU: threads wait on one another's stripes
# and take them over, which must change no bit of any result
ONE_CPU = "import os\nos.sched_setaffinity(0, {min(os.sched_getaffinity(0))})\n"


@pytest.fixture(scope="module")
def packed_by_threads(tmp_path_factory):
    return arrays_at_threads(PACKED_SCRIPT, PACKED_CASES, tmp_path_factory.mktemp("packed"))


def test_unequal_and_reversed_sequences_over_threads(packed_by_threads, tmp_path):
    by_threads = dict(packed_by_threads)
    (tmp_path / "one_cpu").mkdir()
    crowded = arrays_at_threads(ONE_CPU + PACKED_SCRIPT, PACKED_CASES, tmp_path / "one_cpu", threads=("8",))["8"]
    one = by_threads.pop("1")
    for name, want in one.items():
        scale = max(1.0, np.abs(want).max())
        atol = (1e-12 if "float64" in name else 1e-5) * scale
        for threads, arrays in by_threads.items():
            np.testing.assert_allclose(arrays[name], want, rtol=0, atol=atol, err_msg=f"{name} at {threads} threads")
        np.testing.assert_array_equal(crowded[name], by_threads["8"][name], err_msg=f"{name}, 8 threads on one CPU")


def test_outputs_without_grad_are_the_outputs_with_grad(by_threads, packed_by_threads):
    # the forward that keeps only the latest steps' states runs the same arithmetic
    for runs in (by_threads, packed_by_threads):
        for threads, arrays in runs.items():
            bare = [name for name in arrays if "-nograd-" in name]
            assert bare
            for name in bare:
                np.testing.assert_array_equal(arrays[name], arrays[name.replace("nograd-", "")],
                                              err_msg=f"{name} at {threads} threads")
