"""The whole-sequence recurrent kernel in float32 multiplies by its recurrent
weight through the core's own packed product (the weight packed once per
sequence, forward and backward); these cases put every edge of that product
on the path — rows not a multiple of the register tile, columns past a
panel, depths past one packing block, steps with fewer rows than the first —
and compare outputs and gradients with the same layer in float64 (its
products go to BLAS), at one thread, at three and at eight (a step's
team splits the hidden units into stripes, one per thread, and the
backward's product into tiles of 4 rows by 24 units: the wide cases run
on several stripes of unequal width and on tiles cut at a panel's and a
step's edge)."""

import json
import os
import subprocess
import sys

import numpy as np
import pytest

# Each case: cell (0 tanh, 2 lstm, 3 gru), features, hidden, batch sizes per step.
CASES = [
    (2, 3, 1, [1, 1, 1]),
    (2, 5, 7, [7, 7, 5, 2]),
    (2, 9, 33, [31, 31, 30, 17, 1]),
    (2, 4, 65, [33, 33, 9]),  # backward depth 4H = 260: two packing blocks
    (2, 6, 257, [5, 4, 4]),  # forward depth 257, 1028 gate columns
    (0, 3, 257, [6, 6]),
    (3, 7, 31, [7, 6, 6, 1]),
]

SCRIPT = r"""
import json, sys
import numpy as np
from pytorvane import _core

ad = _core.torvane.autograd
cases = json.loads(sys.argv[1])
results = []
for cell, features, hidden, sizes in cases:
    gates = {0: 1, 2: 4, 3: 3}[cell] * hidden
    rows, batch = sum(sizes), sizes[0]
    rng = np.random.default_rng(hidden + len(sizes))
    scale = 1 / np.sqrt(hidden)
    arrays = [rng.standard_normal((rows, features)), rng.standard_normal((batch, hidden)),
              rng.standard_normal((batch, hidden)), scale * rng.standard_normal((features, gates)),
              scale * rng.standard_normal((hidden, gates)), rng.standard_normal(gates), rng.standard_normal(gates)]
    seeds = [rng.standard_normal((rows, hidden)), rng.standard_normal((batch, hidden)),
             rng.standard_normal((batch, hidden))]
    per_dtype = {}
    for dtype in ("float32", "float64"):
        leaves = [_core.Tensor(a.astype(dtype)) for a in arrays]
        if cell != 2:
            del leaves[2]  # no cell state
        for t in leaves:
            t.requires_grad = True
        if cell != 2:
            leaves.insert(2, _core.Tensor())
        outs = ad.recurrent_sequence(cell, leaves[0], sizes, *leaves[1:], False)[:2 + (cell == 2)]
        ad.backward(list(outs), [_core.Tensor(s.astype(dtype)) for s in seeds[:len(outs)]], False, False, [])
        got = [np.asarray(o) for o in outs] + [np.asarray(t.grad()) for t in leaves if t.requires_grad]
        per_dtype[dtype] = [g.astype(np.float64).tolist() for g in got]
    results.append(per_dtype)
print(json.dumps(results))
"""


@pytest.mark.parametrize("threads", ["1", "3", "8"])
def test_float32_recurrent_products_match_float64(threads):
    env = dict(os.environ, OMP_NUM_THREADS=threads)
    done = subprocess.run([sys.executable, "-c", SCRIPT, json.dumps(CASES)], env=env, capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    for case, result in zip(CASES, json.loads(done.stdout)):
        for i, (got, want) in enumerate(zip(result["float32"], result["float64"])):
            got, want = np.asarray(got), np.asarray(want)
            assert got.shape == want.shape
            # float32 rounding of sums of ~hidden products of unit size, carried over the steps
            bound = 1e-6 * np.sqrt(case[2] * 4) * len(case[3]) * max(1.0, np.abs(want).max())
            err = np.abs(got - want).max() if got.size else 0.0
            assert err < bound, f"case {case}, result {i}: {err:.2e} >= {bound:.2e}"
