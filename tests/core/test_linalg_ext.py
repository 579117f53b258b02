"""Linear algebra extras of torvane_ad: kron, einsum, tensordot, eigh,
eigvalsh, trace, and the class method Tensor.diag. numpy and torch are the
oracles for values and gradients."""

import numpy as np
import opt_einsum
import pytest
import torch
from hypothesis import given, settings
from hypothesis import strategies as st

from helpers import check_grads, rand
from pytorvane import _core

ad = _core.torvane.autograd


def T(values, requires_grad=False):
    t = _core.Tensor(np.asarray(values))
    t.requires_grad = requires_grad
    return t


def A(t):
    return np.array(t)


def transposed(a):
    """A core tensor holding `a` through a non-contiguous (transposed) view."""
    return ad.transpose(T(np.ascontiguousarray(np.swapaxes(a, -1, -2))), -1, -2)


def tol(dtype):
    return dict(rtol=1e-4, atol=1e-4) if np.dtype(dtype) in (np.float32, np.complex64) else dict(rtol=1e-9, atol=1e-9)


# ---- kron -----------------------------------------------------------------------


@pytest.mark.parametrize(
    "sa, sb",
    [((2, 2), (2, 2)), ((3,), (2,)), ((2, 3), (4, 1)), ((2,), (3, 2)), ((2, 1, 3), (2, 2)), ((), ()), ((), (2, 3)),
     ((0, 2), (3, 3)), ((1, 2, 2, 1), (2, 1, 1, 2))],
)
def test_kron_matches_numpy_and_torch(sa, sb):
    a, b = rand(sa), rand(sb)
    out = ad.kron(T(a), T(b))
    np.testing.assert_allclose(A(out), np.kron(a, b), rtol=1e-12)
    assert out.shape == torch.kron(torch.tensor(a), torch.tensor(b)).shape


@pytest.mark.parametrize(
    "da, db, expected",
    [(np.float32, np.float32, "float32"), (np.float32, np.complex64, "complex64"),
     (np.float64, np.complex64, "complex128"), (np.int64, np.int64, "int64"),
     (np.complex128, np.float32, "complex128")],
)
def test_kron_dtypes(da, db, expected):
    a, b = (rand((2, 2)) * 3).astype(da), (rand((3,)) * 3).astype(db)
    out = ad.kron(T(a), T(b))
    assert str(out.dtype) == expected
    np.testing.assert_allclose(A(out), np.kron(a, b), rtol=1e-6)


def test_kron_non_contiguous_operand():
    a, b = rand((2, 3)), rand((3, 2))
    np.testing.assert_allclose(A(ad.kron(transposed(a), transposed(b))), np.kron(a, b), rtol=1e-12)


@pytest.mark.parametrize("dtype", [np.float64, np.complex128])
def test_kron_gradients(dtype):
    check_grads(ad.kron, torch.kron, [rand((2, 3), dtype), rand((3, 2), dtype)])
    check_grads(ad.kron, torch.kron, [rand((2,), np.float64), rand((2, 2), np.complex128)])


# ---- einsum: values -----------------------------------------------------------

EINSUM_CASES = [
    ("ij,jk->ik", [(3, 4), (4, 5)]),
    ("ij,jk", [(3, 4), (4, 5)]),
    ("ij->ji", [(3, 4)]),
    ("ij->ij", [(3, 4)]),
    ("ij", [(3, 4)]),
    ("ba", [(3, 4)]),
    ("Ba,aB", [(2, 3), (3, 2)]),
    ("ii->i", [(3, 3)]),
    ("ii", [(3, 3)]),
    ("iij->ji", [(2, 2, 4)]),
    ("iji->j", [(2, 3, 2)]),
    ("ijk->", [(2, 3, 4)]),
    ("i,i", [(5,), (5,)]),
    ("i,j->ij", [(2,), (3,)]),
    ("i,j", [(2,), (3,)]),
    ("ij,ij->ij", [(2, 3), (2, 3)]),
    ("ij,ij->", [(2, 3), (2, 3)]),
    ("ij,kj->ik", [(2, 3), (4, 3)]),
    ("bij,bjk->bik", [(2, 3, 4), (2, 4, 5)]),
    ("bij,bkj->bki", [(2, 3, 4), (2, 5, 4)]),
    ("bn,anm,bm->ba", [(2, 3), (4, 3, 5), (2, 5)]),
    ("ij,jk,kl->il", [(2, 3), (3, 4), (4, 2)]),
    ("ab,bc,cd,de->ae", [(2, 3), (3, 4), (4, 5), (5, 2)]),
    ("ijk,jl,lk->i", [(2, 3, 4), (3, 5), (5, 4)]),
    ("ij,j,jk->ik", [(2, 3), (3,), (3, 2)]),
    ("...ij->...ji", [(2, 3, 4, 5)]),
    ("...ij->...ji", [(4, 5)]),
    ("...ij,...jk->...ik", [(2, 3, 4), (4, 5)]),
    ("...ij,...jk", [(2, 1, 3, 4), (5, 4, 2)]),
    ("i...,i...->...", [(3, 2, 2), (3, 2, 1)]),
    ("ij...,jk...->ik...", [(2, 3), (3, 4, 5)]),
    ("...,...->...", [(2, 3), (3,)]),
    (",ij->ij", [(), (2, 3)]),
    (",->", [(), ()]),
    (",", [(), ()]),
    ("ij,jk->ik", [(2, 1), (3, 4)]),
    ("ij,ij->i", [(1, 3), (2, 1)]),
    ("ij,jk->ik", [(2, 0), (0, 3)]),
    ("ij,jk->ik", [(0, 3), (3, 4)]),
    ("i,i->", [(0,), (0,)]),
    ("ab,cd->", [(2, 3), (4, 5)]),
    ("ij->", [(2, 3)]),
    ("i j , j k -> i k", [(2, 3), (3, 2)]),
]


@pytest.mark.parametrize("eq, shapes", EINSUM_CASES)
def test_einsum_matches_numpy(eq, shapes):
    arrays = [rand(s) for s in shapes]
    out = ad.einsum(eq, [T(a) for a in arrays], [])
    expected = np.einsum(eq.replace(" ", ""), *arrays)
    assert out.shape == expected.shape
    np.testing.assert_allclose(A(out), expected, rtol=1e-10, atol=1e-12)


def test_einsum_sums_ellipsis_axes_missing_from_the_output():
    a = rand((2, 3, 4))
    np.testing.assert_allclose(A(ad.einsum("...ij->ij", [T(a)], [])), a.sum(0), rtol=1e-12)


@pytest.mark.parametrize(
    "eq, shapes",
    [("ij,jk,kl->il", [(2, 3), (3, 4), (4, 2)]), ("bn,anm,bm->ba", [(2, 3), (4, 3, 5), (2, 5)]),
     ("ab,bc,cd,de->ae", [(2, 8), (8, 4), (4, 3), (3, 2)]),
     ("ij,jk,kl,lm,mi->", [(2, 3), (3, 4), (4, 5), (5, 6), (6, 2)]),
     ("ij,jk", [(3, 4), (4, 5)])],
)
def test_einsum_with_opt_einsum_paths(eq, shapes):
    arrays = [rand(s) for s in shapes]
    path, _ = opt_einsum.contract_path(eq, *arrays, optimize="auto")
    flat = [p for step in path for p in step]
    expected = np.einsum(eq, *arrays)
    for p in (flat, tuple(flat), np.array(flat, dtype=np.int64)):
        np.testing.assert_allclose(A(ad.einsum(eq, [T(a) for a in arrays], p)), expected, rtol=1e-10, atol=1e-12)


def test_einsum_path_order_does_not_change_the_value():
    arrays = [rand(s) for s in [(2, 3), (3, 4), (4, 2)]]
    expected = np.einsum("ij,jk,kl->il", *arrays)
    for path in ([0, 1, 0, 1], [1, 2, 0, 1], [2, 0, 1, 0], [0, 2, 1, 0]):
        np.testing.assert_allclose(A(ad.einsum("ij,jk,kl->il", [T(a) for a in arrays], path)), expected, rtol=1e-10)


@pytest.mark.parametrize(
    "da, db, expected",
    [(np.float32, np.float32, "float32"), (np.float32, np.complex64, "complex64"), (np.float64, np.float32, "float64"),
     (np.complex128, np.complex128, "complex128"), (np.int64, np.int64, "int64"), (np.int32, np.float64, "float64")],
)
def test_einsum_dtypes(da, db, expected):
    a, b = (rand((3, 4)) * 4).astype(da), (rand((4, 2)) * 4).astype(db)
    out = ad.einsum("ij,jk->ik", [T(a), T(b)], [])
    assert str(out.dtype) == expected
    np.testing.assert_allclose(A(out), np.einsum("ij,jk->ik", a, b), rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("eq", ["ij,jk->ik", "ij,kj->ik", "ji,jk->ki", "ij,ij->i"])
def test_einsum_non_contiguous_and_conjugated_operands(eq):
    a, b = rand((3, 3), np.complex128), rand((3, 3), np.complex128)
    out = ad.einsum(eq, [transposed(a), ad.conj(transposed(b))], [])
    np.testing.assert_allclose(A(out), np.einsum(eq, a, b.conj()), rtol=1e-10, atol=1e-12)


def test_einsum_identity_returns_a_new_tensor():
    t = T(rand((2, 3)), requires_grad=True)
    out = ad.einsum("ij->ij", [t], [])
    assert out is not t and not out.is_leaf


@pytest.mark.parametrize(
    "eq, shapes, path, match",
    [("ij,jk->ik", [(2, 3), (4, 5)], [], "do not broadcast"),
     ("ij,jk->ik", [(2, 3)], [], "operand terms"),
     ("ij,jk->ik", [(2, 3), (3, 2), (2, 2)], [], "operand terms"),
     ("ijk->i", [(2, 3)], [], "dimensions"),
     ("ij->i", [(2, 3, 4)], [], "dimensions"),
     ("...ijk->i", [(2, 3)], [], "dimensions"),
     ("ij->ii", [(2, 3)], [], "more than once"),
     ("ij->k", [(2, 3)], [], "in no operand"),
     ("i1->i", [(2, 3)], [], "invalid subscript"),
     ("i.j->i", [(2, 3)], [], "'...'"),
     ("...i...->i", [(2, 3)], [], "'...'"),
     ("ij->i->j", [(2, 3)], [], "more than one '->'"),
     ("ii->i", [(2, 3)], [], "repeated"),
     ("ij,jk,kl->il", [(2, 3), (3, 4), (4, 2)], [0, 1, 0], "pairs"),
     ("ij,jk,kl->il", [(2, 3), (3, 4), (4, 2)], [0, 1], "steps"),
     ("ij,jk,kl->il", [(2, 3), (3, 4), (4, 2)], [0, 1, 0, 1, 0, 1], "steps"),
     ("ij,jk,kl->il", [(2, 3), (3, 4), (4, 2)], [0, 3, 0, 1], "position"),
     ("ij,jk,kl->il", [(2, 3), (3, 4), (4, 2)], [0, 1, 0, 2], "position"),
     ("ij,jk,kl->il", [(2, 3), (3, 4), (4, 2)], [-1, 0, 0, 1], "position"),
     ("ij,jk,kl->il", [(2, 3), (3, 4), (4, 2)], [1, 1, 0, 1], "itself"),
     ("ij->ij", [(2, 3)], [0], "pairs"),
     ],
)
def test_einsum_errors(eq, shapes, path, match):
    with pytest.raises(ValueError, match=match):
        ad.einsum(eq, [T(rand(s)) for s in shapes], path)


def test_einsum_argument_errors():
    with pytest.raises(ValueError, match="at least one operand"):
        ad.einsum("->", [], [])
    with pytest.raises(TypeError, match="bool"):
        ad.einsum("ij,jk", [T(np.ones((2, 2), bool)), T(np.ones((2, 2), bool))], [])
    with pytest.raises(TypeError):
        ad.einsum("ij,jk", [T(rand((2, 2))), T(rand((2, 2)))], [True, False])
    with pytest.raises(TypeError):
        ad.einsum("ij,jk", [T(rand((2, 2))), T(rand((2, 2)))], [0.0, 1.0])


# Random equations: up to four operands over a few labels, repeated labels,
# size-1 broadcasting, "..." with broadcast axes, implicit or explicit output
# and random contraction paths.
@st.composite
def einsum_problems(draw):
    letters = "abcde"
    size = {c: draw(st.integers(1, 4)) for c in letters}
    ell = draw(st.lists(st.integers(1, 3), max_size=2))
    shrink = st.integers(0, 3).map(lambda v: v == 0)  # a size-1 axis broadcasting against the others
    nops = draw(st.integers(1, 4))
    terms, shapes, any_ell = [], [], False
    for _ in range(nops):
        labels = draw(st.lists(st.sampled_from(letters), max_size=4))
        shape = [size[c] if labels.count(c) > 1 or not draw(shrink) else 1 for c in labels]
        term = "".join(labels)
        if ell and draw(st.booleans()):
            k = draw(st.integers(0, len(ell)))
            eshape = [1 if draw(shrink) else s for s in ell[len(ell) - k:]]
            pos = draw(st.integers(0, len(labels)))
            term, shape = term[:pos] + "..." + term[pos:], shape[:pos] + eshape + shape[pos:]
            any_ell = any_ell or k > 0
        terms.append(term)
        shapes.append(tuple(shape))
    eq = ",".join(terms)
    if draw(st.booleans()):
        used = sorted(set("".join(terms).replace(".", "")))
        out = draw(st.permutations(used))[: draw(st.integers(0, len(used)))]
        out = list(out)
        if any_ell or (ell and draw(st.booleans())):
            out.insert(draw(st.integers(0, len(out))), "...")
        eq += "->" + "".join(out)
    path = []
    if nops > 1 and draw(st.booleans()):
        for n in range(nops, 1, -1):
            i = draw(st.integers(0, n - 1))
            j = draw(st.integers(0, n - 2))
            path += [i, j + (j >= i)]
    return eq, shapes, path


@settings(max_examples=300)
@given(einsum_problems())
def test_einsum_random_equations_match_numpy(problem):
    eq, shapes, path = problem
    arrays = [rand(s) for s in shapes]
    expected = np.einsum(eq, *arrays)
    out = ad.einsum(eq, [T(a) for a in arrays], path)
    assert out.shape == expected.shape
    np.testing.assert_allclose(A(out), expected, rtol=1e-9, atol=1e-9)


@settings(max_examples=100)
@given(einsum_problems())
def test_einsum_random_equations_gradients_match_torch(problem):
    eq, shapes, path = problem
    arrays = [rand(s, np.complex128) for s in shapes]
    check_grads(lambda *ts: ad.einsum(eq, list(ts), path), lambda *ts: torch.einsum(eq, *ts), arrays)


# ---- einsum: gradients --------------------------------------------------------


@pytest.mark.parametrize(
    "eq, shapes",
    [("ij,jk->ik", [(3, 4), (4, 2)]), ("bij,bkj->bik", [(2, 3, 4), (2, 2, 4)]), ("ii->i", [(3, 3)]),
     ("iij->j", [(2, 2, 3)]), ("bn,anm,bm->ba", [(2, 3), (4, 3, 2), (2, 2)]),
     ("...ij,...jk", [(2, 1, 3, 4), (5, 4, 2)]), ("ij,jk->ik", [(2, 1), (3, 4)]), ("i,j->ij", [(2,), (3,)]),
     (",ij->", [(), (2, 3)]), ("ab,bc,cd,de->ae", [(2, 3), (3, 4), (4, 2), (2, 3)])],
)
@pytest.mark.parametrize("dtype", [np.float64, np.complex128])
def test_einsum_gradients_match_torch(eq, shapes, dtype):
    arrays = [rand(s, dtype) for s in shapes]
    check_grads(lambda *ts: ad.einsum(eq, list(ts), []), lambda *ts: torch.einsum(eq, *ts), arrays)


def test_einsum_gradient_mixed_real_and_complex():
    check_grads(lambda a, b: ad.einsum("ij,jk->ik", [a, b], [1, 0]),
                lambda a, b: torch.einsum("ij,jk->ik", a.to(b.dtype), b),
                [rand((3, 4)), rand((4, 2), np.complex128)])


# ---- tensordot -------------------------------------------------------------------


@pytest.mark.parametrize(
    "sa, sb, axes_a, axes_b",
    [((3, 4), (4, 5), [1], [0]), ((2, 3, 4), (4, 3, 5), [1, 2], [1, 0]), ((2, 3), (3, 2), [0, 1], [1, 0]),
     ((2, 3), (4,), [], []), ((2, 3, 4), (4, 2), [-1], [0]), ((3,), (3,), [0], [0]), ((0, 3), (3, 2), [1], [0])],
)
def test_tensordot_matches_numpy(sa, sb, axes_a, axes_b):
    a, b = rand(sa), rand(sb)
    out = ad.tensordot(T(a), T(b), axes_a, axes_b)
    expected = np.tensordot(a, b, axes=(axes_a, axes_b))
    assert out.shape == expected.shape
    np.testing.assert_allclose(A(out), expected, rtol=1e-10, atol=1e-12)


def test_tensordot_axes_as_tuples_and_numpy_arrays():
    a, b = rand((2, 3, 4)), rand((4, 3))
    out = ad.tensordot(T(a), T(b), np.array([2, 1]), (0, 1))
    np.testing.assert_allclose(A(out), np.tensordot(a, b, axes=([2, 1], [0, 1])), rtol=1e-10)


@pytest.mark.parametrize(
    "sa, sb, axes_a, axes_b, match",
    [((3, 4), (4, 5), [1], [0, 1], "length"), ((3, 4), (3, 5), [1], [0], "size"),
     ((3, 4), (4, 4), [1, 1], [0, 1], "twice")],
)
def test_tensordot_value_errors(sa, sb, axes_a, axes_b, match):
    with pytest.raises(ValueError, match=match):
        ad.tensordot(T(rand(sa)), T(rand(sb)), axes_a, axes_b)


def test_tensordot_axis_out_of_range():
    with pytest.raises(IndexError):
        ad.tensordot(T(rand((3, 4))), T(rand((4, 5))), [2], [0])
    with pytest.raises(IndexError):
        ad.tensordot(T(rand(())), T(rand((4,))), [0], [0])


@pytest.mark.parametrize("dtype", [np.float64, np.complex128])
def test_tensordot_gradients(dtype):
    check_grads(lambda a, b: ad.tensordot(a, b, [1, 2], [1, 0]), lambda a, b: torch.tensordot(a, b, ([1, 2], [1, 0])),
                [rand((2, 3, 4), dtype), rand((4, 3, 5), dtype)])


# ---- eigh / eigvalsh -----------------------------------------------------------------


def hermitian(shape, dtype):
    a = rand(shape, dtype)
    return ((a + np.conj(np.swapaxes(a, -1, -2))) / 2).astype(dtype)


@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.complex64, np.complex128])
@pytest.mark.parametrize("shape", [(1, 1), (4, 4), (3, 5, 5), (2, 3, 3, 3), (0, 3, 3)])
def test_eigh_decomposes(dtype, shape):
    a = hermitian(shape, dtype)
    vectors, values = ad.eigh(T(a))
    v, w = A(vectors), A(values)
    assert v.shape == shape and w.shape == shape[:-1]
    assert str(vectors.dtype) == np.dtype(dtype).name
    assert str(values.dtype) == ("float32" if dtype in (np.float32, np.complex64) else "float64")
    np.testing.assert_allclose(w, np.linalg.eigvalsh(a), **tol(dtype))
    assert np.all(np.diff(w, axis=-1) >= 0)
    np.testing.assert_allclose((v * w[..., None, :]) @ np.conj(np.swapaxes(v, -1, -2)), a, **tol(dtype))
    identity = np.broadcast_to(np.eye(shape[-1]), shape)
    np.testing.assert_allclose(np.conj(np.swapaxes(v, -1, -2)) @ v, identity, **tol(dtype))
    np.testing.assert_allclose(A(ad.eigvalsh(T(a))), w, **tol(dtype))


@pytest.mark.parametrize("dtype", [np.float64, np.complex128])
def test_eigh_reads_the_lower_triangle(dtype):
    a = rand((4, 4), dtype)  # not Hermitian: only the lower triangle counts
    w, v = np.linalg.eigh(a, UPLO="L")
    vectors, values = ad.eigh(T(a))
    np.testing.assert_allclose(A(values), w, rtol=1e-10)
    np.testing.assert_allclose(A(ad.eigvalsh(T(a))), w, rtol=1e-10)
    np.testing.assert_allclose(np.abs(np.sum(np.conj(A(vectors)) * v, axis=0)), np.ones(4), rtol=1e-10)


def test_eigh_non_contiguous_and_conjugated_input():
    a = hermitian((4, 4), np.complex128)
    np.testing.assert_allclose(A(ad.eigvalsh(transposed(a))), np.linalg.eigvalsh(a), rtol=1e-10)
    np.testing.assert_allclose(A(ad.eigvalsh(ad.conj(T(a)))), np.linalg.eigvalsh(a.conj()), rtol=1e-10)


@pytest.mark.parametrize("fn", [ad.eigh, ad.eigvalsh])
def test_eigh_errors(fn):
    with pytest.raises(ValueError, match="square"):
        fn(T(rand((3, 4))))
    with pytest.raises(ValueError, match="square"):
        fn(T(rand((3,))))
    with pytest.raises(TypeError, match="int64"):
        fn(T(np.eye(3, dtype=np.int64)))


def test_eigh_returns_a_pair_vectors_first():
    out = ad.eigh(T(hermitian((3, 3), np.float64)))
    assert isinstance(out, tuple) and len(out) == 2
    assert out[0].shape == (3, 3) and out[1].shape == (3,)


def torch_symmetrized(x):
    return (x + x.mH) / 2


def core_symmetrized(x):
    return ad.mul_scalar(ad.add(x, ad.conj(ad.transpose(x, -1, -2))), 0.5)


def projector(vectors, weights, mul, matmul, adjoint):
    """V diag(c) V^H: independent of the phase of each eigenvector."""
    return matmul(mul(vectors, weights), adjoint(vectors))


@pytest.mark.parametrize("dtype", [np.float64, np.complex128])
@pytest.mark.parametrize("symmetrize", [True, False])
def test_eigh_gradients_match_torch(dtype, symmetrize):
    x = rand((2, 4, 4), dtype)
    if not symmetrize:
        x = hermitian((2, 4, 4), dtype)
    c = rand((4,))
    core_in = core_symmetrized if symmetrize else (lambda t: t)
    torch_in = torch_symmetrized if symmetrize else (lambda t: t)

    def core_fn(t):
        vectors, values = ad.eigh(core_in(t))
        adj = lambda m: ad.conj(ad.transpose(m, -1, -2))
        return projector(vectors, T(c), ad.mul, ad.matmul, adj), values

    def torch_fn(t):
        values, vectors = torch.linalg.eigh(torch_in(t))
        return projector(vectors, torch.tensor(c), torch.mul, torch.matmul, lambda m: m.mH), values

    check_grads(core_fn, torch_fn, [x])
    check_grads(lambda t: ad.eigvalsh(core_in(t)), lambda t: torch.linalg.eigvalsh(torch_in(t)), [x])
    check_grads(lambda t: ad.eigh(core_in(t))[1], lambda t: torch.linalg.eigh(torch_in(t))[0], [x])


# ---- trace -----------------------------------------------------------------------


@pytest.mark.parametrize(
    "shape, k",
    [((3, 3), 0), ((3, 3), 1), ((3, 3), -2), ((3, 3), 3), ((3, 3), -5), ((2, 4), 1), ((4, 2), -1), ((2, 3, 4), 0),
     ((2, 2, 3, 3), -1), ((0, 3), 0), ((2, 0, 0), 0)],
)
def test_trace_matches_numpy(shape, k):
    a = rand(shape)
    out = ad.trace(T(a), k)
    expected = np.trace(a, offset=k, axis1=-2, axis2=-1)
    assert out.shape == np.shape(expected)
    np.testing.assert_allclose(A(out), expected, rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("dtype", [np.float32, np.complex64, np.int32, np.int64])
def test_trace_dtypes(dtype):
    a = (rand((3, 3)) * 5).astype(dtype)
    out = ad.trace(transposed(a), 0)
    # float32 sums may cancel: the error bound scales with the summands, not the sum
    np.testing.assert_allclose(A(out), np.trace(a), rtol=1e-6, atol=1e-6 * float(np.abs(np.diag(a)).sum()))
    assert out.shape == ()


def test_trace_errors():
    with pytest.raises(ValueError, match="2 dimensions"):
        ad.trace(T(rand((3,))), 0)
    with pytest.raises(TypeError):
        ad.trace(T(rand((3, 3))), True)
    with pytest.raises(TypeError):
        ad.trace(T(rand((3, 3))), 1.0)
    np.testing.assert_allclose(A(ad.trace(T(np.eye(3)), np.int64(1))), 0.0)


@pytest.mark.parametrize("k", [0, 1, -1])
@pytest.mark.parametrize("dtype", [np.float64, np.complex128])
def test_trace_gradients(k, dtype):
    check_grads(lambda t: ad.trace(t, k), lambda t: torch.diagonal(t, k, -2, -1).sum(-1), [rand((2, 3, 4), dtype)])


@pytest.mark.parametrize("square", [lambda x: ad.trace(x, 0), lambda x: ad.einsum("ii", [x], [])])
def test_trace_second_order_gradients(square):
    # y = tr(x)^2: dy/dx = 2 tr(x) I is recorded; d/dx sum(W o dy/dx) = 2 tr(W) I
    x0, w = rand((3, 3)), rand((3, 3))
    x = T(x0, requires_grad=True)
    t = square(x)
    ad.backward([ad.mul(t, t)], [T(np.array(1.0))], False, True, [])
    g = x.grad()
    np.testing.assert_allclose(A(g), 2 * np.trace(x0) * np.eye(3), rtol=1e-12)
    x.zero_grad()
    ad.backward([ad.sum(ad.mul(g, T(w)))], [T(np.array(1.0))], False, False, [x])
    np.testing.assert_allclose(A(x.grad()), 2 * np.trace(w) * np.eye(3), rtol=1e-12)


# ---- diag (not recorded) ---------------------------------------------------------------


@pytest.mark.parametrize("shape", [(3, 3), (2, 4), (4, 2)])
@pytest.mark.parametrize("k", [0, 1, -1, 3, -4])
def test_diag_of_a_matrix_keeps_its_shape(shape, k):
    a = rand(shape)
    i, j = np.indices(shape)
    out = _core.Tensor.diag(T(a), k)
    np.testing.assert_array_equal(A(out), np.where(j - i == k, a, 0))


@pytest.mark.parametrize("n, k", [(3, 0), (3, 2), (3, -1), (1, 0), (0, 0), (0, 2)])
def test_diag_of_a_vector_builds_a_matrix(n, k):
    v = rand((n,))
    np.testing.assert_array_equal(A(_core.Tensor.diag(T(v), k)), np.diag(v, k))


@pytest.mark.parametrize("dtype", [np.bool_, np.int8, np.float32, np.complex128])
def test_diag_dtypes_and_views(dtype):
    a = (rand((3, 3)) * 3).astype(dtype)
    out = _core.Tensor.diag(transposed(a), 1)
    assert str(out.dtype) == np.dtype(dtype).name
    np.testing.assert_array_equal(A(out), np.diag(np.diag(a, 1), 1))


def test_diag_is_not_recorded_and_copies():
    t = T(rand((3, 3)), requires_grad=True)
    out = _core.Tensor.diag(t, 0)
    assert not out.requires_grad and out.is_leaf
    assert out.data_ptr() != t.data_ptr()
    np.testing.assert_array_equal(A(_core.Tensor.diag(ad.conj(T(np.array([1j, 2]))), 0)), np.diag([-1j, 2]))


@pytest.mark.parametrize("shape", [(), (2, 2, 2)])
def test_diag_rejects_other_ranks(shape):
    with pytest.raises(ValueError, match="1-D or 2-D"):
        _core.Tensor.diag(T(rand(shape)), 0)


@pytest.mark.parametrize("k", [2**40, -(2**63)])
def test_huge_offsets(k):
    with pytest.raises(ValueError, match="too large"):
        _core.Tensor.diag(T(rand((2,))), k)
    np.testing.assert_array_equal(A(_core.Tensor.diag(T(np.ones((2, 2))), k)), np.zeros((2, 2)))
    assert A(ad.trace(T(np.ones((2, 3, 3))), k)).tolist() == [0.0, 0.0]
