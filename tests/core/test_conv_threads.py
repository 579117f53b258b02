"""conv2d splits its work into blocks of output rows of one sample, spread
over the threads (the input gradient scatters even blocks, then odd ones);
with too few blocks for the team its work pays for, the blocks run in turn
and each product splits over the threads. These geometries put several
blocks in a sample (partial last blocks, blocks widened so that two of one
parity never overlap, a 1x1 read in place, groups, a single sample, an empty
batch), run at one, three and eight threads, and compare the output and the
three gradients with torch in float64, and the thread counts with each other.
The threads take the blocks as they come free: a second pass at the same
thread count gives the same bits."""

import pathlib

import numpy as np
import pytest
import torch
import torch.nn.functional as F

from helpers import arrays_at_threads

# (x shape, weight shape, stride, padding, groups, dilation)
CASES = [
    ((2, 64, 30, 20), (5, 64, 3, 3), (1, 1), (1, 1), 1, (1, 1)),
    ((2, 16, 36, 30), (8, 16, 7, 7), (2, 2), (3, 3), 1, (1, 1)),  # 7x7 stride 2
    ((1, 128, 30, 16), (4, 128, 3, 3), (1, 1), (3, 1), 1, (3, 1)),  # dilation widens the blocks
    ((2, 1024, 24, 16), (4, 1024, 1, 1), (1, 1), (0, 0), 1, (1, 1)),  # 1x1: blocks of the input itself
    ((2, 64, 24, 20), (6, 32, 3, 3), (1, 1), (1, 1), 2, (1, 1)),  # groups
    ((1, 256, 8, 8), (64, 256, 3, 3), (1, 1), (1, 1), 1, (1, 1)),  # three blocks: products split instead
    ((3, 8, 5, 7), (4, 8, 3, 3), (2, 1), (1, 0), 1, (1, 1)),  # one small block per sample
    ((0, 64, 30, 20), (5, 64, 3, 3), (1, 1), (1, 1), 1, (1, 1)),  # empty batch
    # more items than threads, each taken by whichever thread is free; the weight
    # gradient sums more runs of items than threads, and as many runs as items at 8
    ((4, 64, 20, 56), (8, 64, 3, 3), (1, 1), (1, 1), 1, (1, 1)),
    ((5, 32, 9, 300), (6, 32, 3, 3), (1, 1), (0, 1), 1, (1, 1)),  # rows wider than a depth block
    # float32 sums over the kernel's taps (16+ channels, stride 1, one group)
    ((3, 32, 20, 17), (40, 32, 3, 3), (1, 1), (1, 1), 1, (1, 1)),
    ((20, 16, 9, 8), (16, 16, 3, 2), (1, 1), (0, 1), 1, (2, 1)),  # more items than partial sums
]
TAPS = [len(CASES) - 2, len(CASES) - 1]


def cpu_has_avx512f():
    cpuinfo = pathlib.Path("/proc/cpuinfo")
    return cpuinfo.exists() and " avx512f" in cpuinfo.read_text()

SCRIPT = r"""
import json, sys
import numpy as np
from pytorvane import _core

ad = _core.torvane.autograd
cases, out_dir = json.loads(sys.argv[1]), sys.argv[2]
results = {}
for i, (xs, ws, stride, padding, groups, dilation) in enumerate(cases):
    rng = np.random.default_rng(i)
    arrays = [rng.standard_normal(xs), rng.standard_normal(ws), rng.standard_normal(ws[0])]
    for dtype in ("float32", "float64"):
        leaves = [_core.Tensor(a.astype(dtype)) for a in arrays]
        for t in leaves:
            t.requires_grad = True
        for again in ("", "-again"):  # twice: the threads may take the items in another order
            y = ad.conv2d(*leaves, ws[0], ws[2:], stride, padding, groups, dilation)
            seed = np.random.default_rng(100 + i).standard_normal(tuple(y.shape)).astype(dtype)
            ad.backward([y], [_core.Tensor(seed)], False, False, [])
            for name, t in zip(("y", "gx", "gw", "gb"), [y] + [leaf.grad() for leaf in leaves]):
                results[f"{i}-{dtype}-{name}{again}"] = np.array(t)
            for leaf in leaves:
                leaf.zero_grad()
np.savez(out_dir + "/out.npz", **results)
"""


def torch_reference(i, case):
    xs, ws, stride, padding, groups, dilation = case
    rng = np.random.default_rng(i)
    x, w, b = (torch.tensor(a, requires_grad=True) for a in
               (rng.standard_normal(xs), rng.standard_normal(ws), rng.standard_normal(ws[0])))
    y = F.conv2d(x, w, b, stride, padding, dilation, groups)
    y.backward(torch.tensor(np.random.default_rng(100 + i).standard_normal(tuple(y.shape))))
    return {"y": y.detach().numpy(), "gx": x.grad.numpy(), "gw": w.grad.numpy(), "gb": b.grad.numpy()}


@pytest.fixture(scope="module")
def by_threads(tmp_path_factory):
    return arrays_at_threads(SCRIPT, CASES, tmp_path_factory.mktemp("threads"))


@pytest.mark.parametrize("i", range(len(CASES)), ids=[str(c[:2]) for c in CASES])
def test_conv2d_blocks_over_threads(by_threads, i):
    ref = torch_reference(i, CASES[i])
    for name, want in ref.items():
        scale = max(1.0, np.abs(want).max()) if want.size else 1.0
        for dtype, rel in (("float64", 1e-12), ("float32", 1e-5)):
            # sums of up to a few thousand unit products: float32 rounding ~1e-5 of the largest value
            base = by_threads["1"][f"{i}-{dtype}-{name}"]
            assert base.shape == want.shape
            np.testing.assert_allclose(base, want, rtol=0, atol=rel * scale * 10, err_msg=f"{dtype} {name}")
            for threads in ("3", "8"):
                got = by_threads[threads][f"{i}-{dtype}-{name}"]
                # a product split over threads may round its sums differently; a block lost to a
                # race or scattered twice would differ by whole terms
                np.testing.assert_allclose(got, base, rtol=0, atol=rel * scale,
                                           err_msg=f"{dtype} {name} at {threads} threads")


@pytest.mark.parametrize("i", range(len(CASES)), ids=[str(c[:2]) for c in CASES])
def test_conv2d_same_bits_on_every_run(by_threads, i):
    # an item's output and a run of items' sum do not depend on the thread that took them
    for threads, arrays in by_threads.items():
        for dtype in ("float32", "float64"):
            for name in ("y", "gx", "gw", "gb"):
                np.testing.assert_array_equal(arrays[f"{i}-{dtype}-{name}-again"], arrays[f"{i}-{dtype}-{name}"],
                                              err_msg=f"{dtype} {name} at {threads} threads")


# Elsewhere these geometries take the column-matrix route, whose products
# may round differently at each thread count (the test above bounds that).
@pytest.mark.skipif(not cpu_has_avx512f(), reason="the taps route runs on AVX-512 CPUs")
@pytest.mark.parametrize("i", TAPS, ids=[str(CASES[i][:2]) for i in TAPS])
def test_conv2d_taps_same_bits_at_any_thread_count(by_threads, i):
    # every output element and weight-gradient sum is cut by the geometry alone
    for name in ("y", "gx", "gw", "gb"):
        base = by_threads["1"][f"{i}-float32-{name}"]
        for threads in ("3", "8"):
            np.testing.assert_array_equal(by_threads[threads][f"{i}-float32-{name}"], base, err_msg=f"{name} at {threads}")
