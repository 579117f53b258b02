"""The attention kernel's backward gives each thread whole heads and splits
the heads left over by row blocks among the threads, each part past a head's
first summing its key and value gradients in scratch of its own. These cases
run at thread counts that leave heads over (6 heads on 4 threads: 2 heads in
2 parts; on 5 threads: 1 head in 3 parts) and at one thread, against torch in
float64, with and without a boolean mask and causal rows."""

import numpy as np
import pytest
import torch
import torch.nn.functional as F

from helpers import arrays_at_threads

# (q shape [batch, heads, L, E], S, Ev, mask, causal): L of 3 row blocks, the last one short
CASES = [
    ((2, 3, 150, 8), 90, 5, False, False),
    ((2, 3, 150, 8), 130, 6, True, False),
    ((1, 6, 140, 4), 140, 3, False, True),
]


def case_arrays(i, case):
    shape, S, Ev, mask, _ = case
    rng = np.random.default_rng(i)
    b, h, L, E = shape
    arrays = [rng.standard_normal(shape), rng.standard_normal((b, h, S, E)), rng.standard_normal((b, h, S, Ev)),
              rng.standard_normal((b, h, L, Ev))]
    keep = rng.random((L, S)) > 0.3
    keep[:, 0] = True
    return arrays + [keep if mask else None]


SCRIPT = r"""
import json, os, sys
import numpy as np
from pytorvane import _core

ad = _core.torvane.autograd
cases, out_dir = json.loads(sys.argv[1]), sys.argv[2]
inputs = np.load(os.path.join(os.path.dirname(out_dir), "inputs.npz"))
results = {}
for i, (shape, S, Ev, mask, causal) in enumerate(cases):
    arrays = [inputs[f"{i}-{j}"] for j in range(4)]
    for dtype in ("float32", "float64"):
        q, k, v = (_core.Tensor(a.astype(dtype)) for a in arrays[:3])
        for t in (q, k, v):
            t.requires_grad = True
        y = ad.attention(q, k, v, _core.Tensor(inputs[f"{i}-keep"]) if mask else _core.Tensor(), causal, 0.3)
        ad.backward([y], [_core.Tensor(arrays[3].astype(dtype))], False, False, [])
        for name, t in (("out", y), ("dq", q.grad()), ("dk", k.grad()), ("dv", v.grad())):
            results[f"{i}-{dtype}-{name}"] = np.array(t)
np.savez(out_dir + "/out.npz", **results)
"""


def torch_reference(i, case):
    q, k, v, seed, keep = case_arrays(i, case)
    q, k, v = (torch.tensor(a, requires_grad=True) for a in (q, k, v))
    mask = None if keep is None else torch.from_numpy(keep)
    y = F.scaled_dot_product_attention(q, k, v, mask, is_causal=case[4], scale=0.3)
    y.backward(torch.from_numpy(seed))
    return {"out": y, "dq": q.grad, "dk": k.grad, "dv": v.grad}


@pytest.fixture(scope="module")
def by_threads(tmp_path_factory):
    where = tmp_path_factory.mktemp("threads")
    inputs = {}
    for i, case in enumerate(CASES):
        *arrays, keep = case_arrays(i, case)
        inputs.update({f"{i}-{j}": a for j, a in enumerate(arrays)})
        if keep is not None:
            inputs[f"{i}-keep"] = keep
    np.savez(where / "inputs.npz", **inputs)
    return arrays_at_threads(SCRIPT, CASES, where, threads=("1", "4", "5"))


@pytest.mark.parametrize("i", range(len(CASES)), ids=[f"{c[0]}-mask{c[3]}-causal{c[4]}" for c in CASES])
def test_gradients_over_threads_match_torch(by_threads, i):
    reference = torch_reference(i, CASES[i])
    for name, want in reference.items():
        want = want.detach().numpy()
        scale = max(1.0, np.abs(want).max())
        for dtype, atol in (("float64", 1e-12), ("float32", 2e-5)):
            for threads, arrays in by_threads.items():
                np.testing.assert_allclose(arrays[f"{i}-{dtype}-{name}"], want, rtol=0, atol=atol * scale,
                                           err_msg=f"{dtype} {name} at {threads} threads")
