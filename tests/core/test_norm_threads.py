"""The normalisations size their teams from their work: rows shared over the
threads, parameter sums kept per thread and added in order, few long rows
split by columns instead. These cases, at one, three and eight threads, put
each layer on those paths (many short rows, few long ones, odd sizes, an
empty batch) and compare the output and every gradient with torch in float64,
in float32 and float64. Batch norm also promises the same bits at every
thread count."""

import numpy as np
import pytest
import torch
import torch.nn.functional as F

from helpers import arrays_at_threads, assert_matches_at_threads

# (layer, input shape, layer argument: normalised axes or groups)
CASES = [
    ("layer", (300, 257), 1),
    ("layer", (3, 9000), 1),  # few long rows: split by columns
    ("layer", (5, 7, 33), 2),
    ("layer", (0, 64), 1),
    ("group", (6, 12, 17, 19), 4),
    ("group", (3, 6, 1, 1), 3),
    ("group", (0, 8, 5, 5), 2),
    ("rms", (40, 1001), 1),
    ("batch", (16, 8, 30, 30), None),
    ("batch", (301, 40), None),
    ("batch", (640, 1000), None),  # (N, C): nine blocks of samples, split three and eight ways
    ("batch", (256, 65, 33), None),  # short runs, sample by sample
]

SCRIPT = r"""
import json, sys
import numpy as np
from pytorvane import _core

ad = _core.torvane.autograd
cases, out_dir = json.loads(sys.argv[1]), sys.argv[2]
results = {}
for i, (layer, shape, arg) in enumerate(cases):
    rng = np.random.default_rng(i)
    pshape = shape[-arg:] if layer in ("layer", "rms") else shape[1:2]
    arrays = [rng.standard_normal(shape) * 3 + 1, rng.standard_normal(pshape), rng.standard_normal(pshape)]
    for dtype in ("float32", "float64"):
        x, g, b = leaves = [_core.Tensor(a.astype(dtype)) for a in arrays]
        for t in leaves:
            t.requires_grad = True
        if layer == "layer":
            y = ad.lnorm(x, g, b, list(pshape), 1e-5)
        elif layer == "group":
            y = ad.grpnorm(x, g, b, arg, 1e-5)
        elif layer == "rms":
            y = ad.rmsscale(x, g, 1e-6)
        else:
            c = shape[1]
            rm, rv = _core.Tensor(np.zeros(c, dtype)), _core.Tensor(np.ones(c, dtype))
            y = ad.batchscale(x, g, b, rm, rv, True, 0.1, 1e-5)
        seed = np.random.default_rng(100 + i).standard_normal(shape).astype(dtype)
        ad.backward([y], [_core.Tensor(seed)], False, False, [])
        grads = [leaf.grad() for leaf in (leaves[:2] if layer == "rms" else leaves)]
        for name, t in zip(("y", "gx", "gg", "gb"), [y] + grads):
            results[f"{i}-{dtype}-{name}"] = np.array(t) if t is not None else np.zeros(0)
np.savez(out_dir + "/out.npz", **results)
"""


def torch_reference(i, case):
    layer, shape, arg = case
    rng = np.random.default_rng(i)
    pshape = shape[-arg:] if layer in ("layer", "rms") else shape[1:2]
    x, g, b = (torch.tensor(a, requires_grad=True) for a in
               (rng.standard_normal(shape) * 3 + 1, rng.standard_normal(pshape), rng.standard_normal(pshape)))
    if layer == "layer":
        y = F.layer_norm(x, pshape, g, b, 1e-5)
    elif layer == "group":
        y = F.group_norm(x, arg, g, b, 1e-5)
    elif layer == "rms":
        y = F.rms_norm(x, pshape, g, 1e-6)
    else:
        running = torch.zeros(shape[1], dtype=torch.float64), torch.ones(shape[1], dtype=torch.float64)
        y = F.batch_norm(x, *running, g, b, True, 0.1, 1e-5)
    y.backward(torch.tensor(np.random.default_rng(100 + i).standard_normal(shape)))
    out = {"y": y, "gx": x.grad, "gg": g.grad} | ({} if layer == "rms" else {"gb": b.grad})
    return {k: v.detach().numpy() for k, v in out.items()}


@pytest.fixture(scope="module")
def by_threads(tmp_path_factory):
    return arrays_at_threads(SCRIPT, CASES, tmp_path_factory.mktemp("threads"))


@pytest.mark.parametrize("i", range(len(CASES)), ids=[f"{c[0]}{c[1]}" for c in CASES])
def test_norm_over_threads(by_threads, i):
    # float32: parameter gradients sum up to ~10^5 rounded terms
    assert_matches_at_threads(by_threads, i, torch_reference(i, CASES[i]), {"float64": 1e-10, "float32": 2e-4})


@pytest.mark.parametrize("i", [i for i, c in enumerate(CASES) if c[0] == "batch"],
                         ids=[f"{c[0]}{c[1]}" for c in CASES if c[0] == "batch"])
def test_batch_norm_bits_do_not_depend_on_threads(by_threads, i):
    one = by_threads["1"]
    for threads, arrays in by_threads.items():
        for name in one:
            if name.startswith(f"{i}-"):
                np.testing.assert_array_equal(arrays[name], one[name], err_msg=f"{name} at {threads} threads")
