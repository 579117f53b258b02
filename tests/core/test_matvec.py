"""A product whose result has one row or one column runs as a matrix-vector
product; its vector operand may be a row or column of a wider matrix (a
stride between its elements). Compared with numpy in double precision."""

import numpy as np
import pytest

import pytorvane.tensor as T

DTYPES = ("float32", "float64", "complex64", "complex128")
TOL = {"float32": 1e-4, "complex64": 1e-4, "float64": 1e-11, "complex128": 1e-11}


def draw(rng, dtype, *shape):
    x = rng.standard_normal(shape)
    if dtype.startswith("complex"):
        x = x + 1j * rng.standard_normal(shape)
    return x.astype(dtype)


# (name, k, n): the vector is column 1 of a [k, 5] matrix
CASES = [("row times matrix", 300, 2050), ("matrix times column", 300, 2050), ("dot", 77, 1)]


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("name,k,n", CASES, ids=[c[0] for c in CASES])
def test_strided_vector_operands(dtype, name, k, n):
    rng = np.random.default_rng(len(name) + k)
    wide, mat = draw(rng, dtype, k, 5), draw(rng, dtype, k, n)
    column = T.QTensor(wide)[:, 1:2]  # [k, 1], elements 5 apart
    v = wide[:, 1:2].astype(np.complex128)
    if name == "matrix times column":
        got, want = T.QTensor(np.ascontiguousarray(mat.T)) @ column, mat.T.astype(np.complex128) @ v
    else:
        got, want = column.permute((1, 0)) @ T.QTensor(mat), v.T @ mat.astype(np.complex128)
    got = got.numpy()
    assert got.shape == want.shape and got.dtype == np.dtype(dtype)
    np.testing.assert_allclose(got, want, rtol=0, atol=TOL[dtype] * np.sqrt(k))
