"""Matrix and vector products: matmul by ranks, mv, bmm, the plain 2-D
product, outer and Kronecker products."""

import numpy as np
import pytest
import torch

from pytorvane.native.autograd import _gradflow_arith

from helpers import rand, val

@pytest.mark.parametrize(
    "a, b",
    [
        (rand((2, 3)), rand((3, 4))),
        (rand((2, 3)), rand((3,))),
        (rand((3,)), rand((3, 4))),
        (rand((3,)), rand((3,))),
        (rand((2, 3, 4)), rand((2, 4, 5))),
        (rand((2, 3, 4, 5)), rand((2, 3, 5, 2))),
        (rand((2, 2), "complex128"), rand((2, 2), "complex128")),
    ],
)
def test_matmul_by_ranks_matches_torch(B, against_torch, a, b):
    against_torch(B.matmul, torch.matmul, a, b)


def test_one_dimensional_operands_give_the_dot_product(B, qt):
    out = B.matmul(qt([1.0, 2.0, 3.0]), qt([4.0, 5.0, 6.0]))
    assert out.shape == []
    assert val(out) == 32.0


@pytest.mark.parametrize(
    "d1, d2, expected",
    [
        (np.float32, np.complex64, "complex64"),
        (np.complex64, np.float32, "complex64"),
        (np.float64, np.complex128, "complex128"),
        (np.complex64, np.float64, "complex64"),  # the float operand takes the complex dtype
    ],
)
def test_a_float_operand_takes_the_complex_dtype_of_the_other(B, qt, d1, d2, expected):
    a, b = rand((2, 2), d1), rand((2, 2), d2)
    out = B.matmul(qt(a, d1), qt(b, d2))
    assert str(out.dtype).endswith(expected)
    np.testing.assert_allclose(val(out), a.astype(d1) @ b.astype(d2), rtol=1e-5)


@pytest.mark.parametrize("name", ["matmul", "mv", "bmm"])
@pytest.mark.parametrize("d1, d2", [(np.float32, np.float64), (np.int64, np.float64)])
def test_different_dtypes_are_refused(B, qt, name, d1, d2):
    shapes = {"matmul": ((2, 2), (2, 2)), "mv": ((2, 2), (2,)), "bmm": ((1, 2, 2), (1, 2, 2))}[name]
    a, b = qt(np.ones(shapes[0], d1)), qt(np.ones(shapes[1], d2))
    with pytest.raises(AssertionError) as info:
        getattr(B, name)(a, b)
    text = str(info.value)
    assert text.startswith("matmul() does not support inputs of different data type.")
    assert text.endswith(str(a.dtype) + " and " + str(b.dtype))


@pytest.mark.parametrize(
    "name, shapes, message",
    [
        ("matmul", ((2, 3, 4), (4, 5)), "Matmul only supports 2d matrix product or 4d batch matrix product."),
        ("matmul", ((2, 3, 4), (1, 2, 4, 5)), "Matmul only supports 2d matrix product or 4d batch matrix product."),
        ("mv", ((2, 3), (3, 1)), "mv only supports 2d @ 1d matrix product."),
        ("bmm", ((2, 3), (3, 2)), "bmm only supports 3d matrix product."),
    ],
)
def test_unsupported_ranks_print_the_shapes_and_raise(B, qt, capsys, name, shapes, message):
    with pytest.raises(RuntimeError) as info:
        getattr(B, name)(qt(np.ones(shapes[0])), qt(np.ones(shapes[1])))
    assert str(info.value) == message
    assert capsys.readouterr().out == f"t1.ndim == {list(shapes[0])} and t2.ndim == {list(shapes[1])}\n"


@pytest.mark.parametrize(
    "name, message",
    [
        ("matmul", "matmul() supports dense@dense "),
        ("mv", "mv() supports dense@dense"),
        ("bmm", "bmm() supports dense@dense or dense@sparse_csr."),
    ],
)
def test_sparse_operands_are_refused(B, qt, name, message):
    dense = qt(np.ones((2, 2)))
    members = {"is_dense": False, "dtype": dense.dtype, "is_float": lambda s: True, "is_complex": lambda s: False}
    sparse = type("Sparse", (), members)()
    for a, b in ((sparse, dense), (dense, sparse)):
        with pytest.raises(ValueError) as info:
            getattr(B, name)(a, b)
        assert str(info.value) == message


def test_mv_and_bmm(B, against_torch):
    against_torch(B.mv, torch.mv, rand((3, 4)), rand((4,)))
    against_torch(B.bmm, torch.bmm, rand((2, 3, 4)), rand((2, 4, 5)))


def test_the_plain_2d_product_checks_nothing(B, qt, against_torch):
    against_torch(B.default_matmul2d, torch.mm, rand((3, 4)), rand((4, 2)))
    with pytest.raises(Exception):
        B.default_matmul2d(qt(np.ones((2, 3, 4))), qt(np.ones((4, 5))))


@pytest.mark.parametrize(
    "a, b",
    [(rand((3,)), rand((4,))), (rand((2, 2)), rand((3,))), (rand((2,), "complex128"), rand((2, 1), "complex128"))],
)
def test_outer_flattens_its_operands(B, against_torch, a, b):
    against_torch(B.outer, lambda x, y: torch.outer(x.flatten(), y.flatten()), a, b)


@pytest.mark.parametrize(
    "a, b",
    [(rand((2, 3)), rand((3, 2))), (rand((2,)), rand((2, 3))), (rand((2, 2), "complex128"), rand((2, 1))), (rand((1, 2, 2)), rand((3,)))],
)
def test_kron_matches_torch(B, against_torch, a, b):
    against_torch(B.kron, torch.kron, a, b)


@pytest.mark.parametrize(
    "helper", ["_helper_function_matmul2d_dense_sparse", "_helper_function_bmm_dense_sparse"]
)
def test_sparse_helpers_are_not_available(qt, helper):
    with pytest.raises(NotImplementedError):
        getattr(_gradflow_arith, helper)(qt(np.ones((2, 2))), qt(np.ones((2, 2))))
