"""A product large enough for threads is split over them: on BLAS as a grid
of row blocks by column blocks of C, on the core's packed kernel (complex64,
and float32 at eight threads) by row blocks and column panels, op(B) packed
once by the team; a batch of
such products runs in one team. These cases, at one,
three and eight threads, put the splits on extents off any block size (1, 15,
17, 23, 25, 255, 257), a depth of one, empty products, transposed and
conjugated operands, one row or one column (a matrix-vector product), rows a power of two apart (the packed kernel copies
rows 4 KB apart) and batches (one operand shared or broadcast). Every
product is compared with numpy in double precision; on the packed kernel it
must have the same bits at every thread count."""

import numpy as np
import pytest

from helpers import arrays_at_threads, assert_matches_at_threads

# (batch of a, m, k, n, batch of b, layout of a, layout of b); a batch of () is one matrix
CASES = [
    ((), 257, 255, 257, (), "rowmajor", "rowmajor"),
    ((), 255, 257, 17, (), "transposed", "rowmajor"),  # too narrow for column blocks
    ((), 17, 255, 1025, (), "rowmajor", "transposed"),  # too short for row blocks
    ((), 1, 257, 4097, (), "conj", "rowmajor"),
    ((), 1023, 1, 1025, (), "rowmajor", "conj_transposed"),  # depth one
    ((), 0, 255, 257, (), "rowmajor", "rowmajor"),
    ((), 255, 257, 0, (), "rowmajor", "rowmajor"),
    ((3,), 129, 130, 131, (3,), "conj_transposed", "conj"),
    ((5,), 140, 150, 15, (), "transposed", "rowmajor"),  # one right operand for every product
    ((2, 1), 130, 129, 257, (3,), "rowmajor", "transposed"),  # broadcast batch
    ((), 23, 25, 1, (), "conj_transposed", "transposed"),  # one column: a part-filled panel
    ((4,), 15, 17, 23, (4,), "conj", "conj_transposed"),
    ((3,), 25, 1, 255, (), "conj_transposed", "conj"),  # depth one, shared right operand
    ((2,), 96, 256, 64, (2,), "rowmajor", "rowmajor"),  # rows 1 KB apart (2 KB complex): read in place
    ((), 130, 512, 200, (), "rowmajor", "rowmajor"),  # rows 4 KB apart as complex: copied by the team
    ((), 130, 1024, 200, (), "rowmajor", "rowmajor"),  # rows 4 KB apart in float32 too
    ((), 257, 0, 23, (), "rowmajor", "rowmajor"),  # no depth: zeros
    ((), 513, 520, 515, (), "rowmajor", "rowmajor"),
    # threads done with their own tasks take the others' last: cut by panels alone
    ((3,), 130, 512, 200, (3,), "transposed", "conj"),
    ((), 120, 130, 125, (), "conj", "transposed"),  # A and a thread's panels fit in its L2
    # one row or one column of C: matrix-vector products, split in blocks of outputs
    ((), 1, 257, 4097, (), "rowmajor", "rowmajor"),
    ((3,), 1, 300, 2050, (), "transposed", "conj"),
    ((), 4099, 300, 1, (), "rowmajor", "rowmajor"),
    ((2,), 2049, 130, 1, (2,), "conj_transposed", "transposed"),
    ((), 1, 1, 1, (), "conj", "conj"),
    # full panels run 8 rows a tile on AVX-512: one whole tile, and one with a row past it
    ((), 8, 40, 48, (), "rowmajor", "rowmajor"),
    ((2,), 9, 33, 72, (2,), "transposed", "conj"),
]
DTYPES = ("float32", "complex64")


def case_arrays(i, case):
    """The operands as the product sees them (op(A), op(B)), in complex128."""
    abatch, m, k, n, bbatch, _, _ = case
    rng = np.random.default_rng(i)
    a, b = (rng.standard_normal(s) + 1j * rng.standard_normal(s) for s in ((*abatch, m, k), (*bbatch, k, n)))
    return a, b


SCRIPT = r"""
import json, os, sys
import numpy as np
from pytorvane import _core

ad = _core.torvane.autograd
cases, out_dir = json.loads(sys.argv[1]), sys.argv[2]
inputs = np.load(os.path.join(os.path.dirname(out_dir), "inputs.npz"))


def layout(x, kind):
    # the values of x, stored row-major, as the transpose of a row-major array, conjugated or both
    swap = lambda t: np.ascontiguousarray(np.swapaxes(t, -1, -2))
    if kind == "rowmajor":
        return _core.Tensor(np.ascontiguousarray(x))
    if kind == "transposed":
        return ad.transpose(_core.Tensor(swap(x)), -1, -2)
    if kind == "conj":
        return ad.conj(_core.Tensor(np.ascontiguousarray(np.conj(x))))
    return ad.conj(ad.transpose(_core.Tensor(swap(np.conj(x))), -1, -2))


REAL_LAYOUT = {"conj": "rowmajor", "conj_transposed": "transposed"}
results = {}
for i, case in enumerate(cases):
    for dtype in ("float32", "complex64"):
        a, b = inputs[f"{i}-a"], inputs[f"{i}-b"]
        if dtype == "float32":
            a, b = a.real, b.real
        la, lb = case[5], case[6]
        if dtype == "float32":  # a real operand has nothing to conjugate
            la, lb = (REAL_LAYOUT.get(l, l) for l in (la, lb))
        results[f"{i}-{dtype}-out"] = np.array(ad.matmul(layout(a.astype(dtype), la), layout(b.astype(dtype), lb)))
np.savez(out_dir + "/out.npz", **results)
"""


@pytest.fixture(scope="module")
def by_threads(tmp_path_factory):
    where = tmp_path_factory.mktemp("threads")
    np.savez(where / "inputs.npz", **{f"{i}-{name}": x for i, case in enumerate(CASES)
                                     for name, x in zip("ab", case_arrays(i, case))})
    return arrays_at_threads(SCRIPT, CASES, where)


@pytest.mark.parametrize("i", range(len(CASES)), ids=["x".join(map(str, c[:5])) + f"-{c[5]}-{c[6]}" for c in CASES])
def test_split_products_over_threads(by_threads, i):
    a, b = case_arrays(i, CASES[i])
    for dtype in DTYPES:
        # each case's operands rounded to the dtype, then multiplied exactly
        ar, br = (x.real if dtype == "float32" else x for x in (a, b))
        ar, br = (x.astype(dtype).astype(np.complex128 if dtype == "complex64" else np.float64) for x in (ar, br))
        want = {"out": ar @ br}
        # a sum of k rounded products of unit normals: its error grows like sqrt(k)
        k = CASES[i][2]
        assert_matches_at_threads(by_threads, i, want, {dtype: 2e-7 * np.sqrt(max(k, 1)) * 8})
        # the packed kernel's split changes no bit; BLAS's grid (float32) may
        if dtype == "complex64":
            bits = {t: out[f"{i}-{dtype}-out"].tobytes() for t, out in by_threads.items()}
            assert len(set(bits.values())) == 1, f"{dtype}: bits differ across thread counts"
