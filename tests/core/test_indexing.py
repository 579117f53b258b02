"""Indexing kernels of torvane_ad: the index-string language (select_ndim /
set_select_ndim), select_1dim, gather/scatter, the advanced-indexing plan
kernels and boolean masks. numpy indexing is the oracle for values and shapes
(numpy's advanced-indexing rules are the ones implemented), np.add.at and
torch autograd for gradients."""

import numpy as np
import pytest
import torch
from hypothesis import assume, given
from hypothesis import strategies as st

from helpers import backward, grad_of
from pytorvane import _core

T = _core.Tensor
core = _core.torvane
ad = core.autograd


def t_(x, requires_grad=False):
    t = T(np.array(x, order="C"))
    if requires_grad:
        t.requires_grad = True
    return t


def n_(t):
    return np.array(t)


def sample(shape, dtype=np.float64, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal(shape)
    if np.dtype(dtype).kind == "c":
        x = x + 1j * rng.standard_normal(shape)
    if dtype == np.bool_:
        return x > 0
    return x.astype(dtype)


# ---- index specs: (kind, ...) -> index text and numpy index ----------------------------
# ("int", i) | ("slice", start, stop, step) | ("list", [positions])


def text_of(entry):
    kind = entry[0]
    if kind == "int":
        return str(entry[1])
    if kind == "list":
        return "".join(f"{v}," for v in entry[1])
    _, a, b, s = entry
    part = lambda v: "" if v is None else str(v)  # noqa: E731
    return f"{part(a)}:{part(b)}" + ("" if s is None else f":{s}")


def np_index(spec):
    out = []
    for e in spec:
        if e[0] == "int":
            out.append(e[1])
        elif e[0] == "slice":
            out.append(slice(e[1], e[2], e[3]))
        else:
            out.append(np.array(e[1], dtype=np.int64))
    return tuple(out)


def expected_read(a, spec):
    """numpy's a[idx], except that a read removing every axis gives shape [1]."""
    r = np.asarray(a[np_index(spec)])
    if r.ndim == 0 and a.ndim > 0:
        r = r.reshape(1)
    return r


def is_advanced(spec):
    return any(e[0] == "list" for e in spec)


def select(t, spec):
    return ad.select_ndim(t, [text_of(e) for e in spec], is_advanced(spec))


@st.composite
def index_specs(draw, allow_negative_step=True, unique_positions=False):
    shape = tuple(draw(st.lists(st.integers(0, 5), min_size=0, max_size=4)))
    nent = draw(st.integers(0, len(shape)))
    list_len = draw(st.integers(0, 4))
    spec = []
    for axis in range(nent):
        n = shape[axis]
        kinds = ["slice"]
        if n > 0:
            kinds += ["int", "list", "list1"]
        elif list_len == 0:
            kinds += ["list"]
        kind = draw(st.sampled_from(kinds))
        if kind == "int":
            spec.append(("int", draw(st.integers(-n, n - 1))))
        elif kind.startswith("list"):
            length = 1 if kind == "list1" else list_len
            if unique_positions:
                length = min(length, n)
                pos = draw(st.lists(st.integers(0, n - 1), min_size=length, max_size=length, unique=True)) if n else []
                # a -1 written as n - 1 and the other way round: the same position
                pos = [p - n if draw(st.booleans()) else p for p in pos]
                if kind == "list" and length != list_len:
                    return draw(index_specs(allow_negative_step, unique_positions))
            elif n == 0:
                pos = []
            else:
                pos = draw(st.lists(st.integers(-n, n - 1), min_size=length, max_size=length))
            spec.append(("list", pos))
        else:
            bound = st.one_of(st.none(), st.integers(-8, 8))
            steps = st.integers(-3, 3).filter(bool) if allow_negative_step else st.integers(1, 3)
            spec.append(("slice", draw(bound), draw(bound), draw(st.one_of(st.none(), steps))))
    return shape, spec


# ---- select_ndim: reads ---------------------------------------------------------------

A = np.arange(1, 61, dtype=np.float32).reshape(4, 5, 3)


@pytest.mark.parametrize(
    "texts,expected",
    [
        (["2"], A[2]),
        (["0:2", "3", ":2"], np.array([[10, 11], [25, 26]], np.float32)),
        (["3", "4", "1"], np.array([59], np.float32)),
        (["0:2", "::3", "2:"], A[0:2, ::3, 2:]),
        (["-1"], A[-1]),
        (["1:3"], A[1:3]),
        (["-12:14:2"], A[-12:14:2]),
        (["3:5:1"], A[3:5]),
        (["::-1", "::-2"], A[::-1, ::-2]),
        ([":"], A),
        ([], A),
        (["None:None:None", " 1 : 4 "], A[:, 1:4]),
        (["5:"], A[5:]),
        (["1,2,1,0,1,"], A[[1, 2, 1, 0, 1]]),
        (["2,"], A[[2]]),
        ([""], A[np.array([], np.int64)]),
        (["1.0,3.0,"], A[[1, 3]]),
        ([":", "0,-1,"], A[:, [0, -1]]),
        (["0,1,", "2,"], A[[0, 1], [2]]),  # a one-element list repeats
        (["0,1,", ":", "2,0,"], A[[0, 1], :, [2, 0]]),  # lists apart: zipped axis first
        (["1:3", "0,1,", "2,0,"], A[1:3, [0, 1], [2, 0]]),  # adjacent: in place
        (["1", ":", "0,2,"], A[1, :, [0, 2]]),  # an integer is an advanced index too
        (["1", "0,2,"], A[1, [0, 2]]),
    ],
)
def test_select_ndim_matches_numpy(texts, expected):
    r = ad.select_ndim(t_(A), texts, any("," in s or s == "" for s in texts))
    assert r.shape == expected.shape
    np.testing.assert_array_equal(n_(r), expected)


@given(index_specs())
def test_select_ndim_property(case):
    shape, spec = case
    a = sample(shape)
    r = select(t_(a), spec)
    expected = expected_read(a, spec)
    assert r.shape == expected.shape
    np.testing.assert_array_equal(n_(r), expected)


def test_basic_read_is_a_view_and_advanced_read_a_copy():
    a = t_(A)
    view = ad.select_ndim(a, ["1:3", "::-2"], False)
    copy = ad.select_ndim(a, ["1,2,"], True)
    ad.set_select_ndim(a, [":"], t_(np.zeros(1, np.float32)), False)
    assert not n_(view).any()
    np.testing.assert_array_equal(n_(copy), A[[1, 2]])


@pytest.mark.parametrize("dtype", [np.bool_, np.uint8, np.int8, np.int16, np.int32, np.int64, np.float32,
                                   np.float64, np.complex64, np.complex128])
def test_select_ndim_every_dtype(dtype):
    a = sample((3, 4, 2), dtype)
    for spec in ([("slice", None, None, -1), ("int", 1)], [("list", [2, 0, 2]), ("slice", 1, None, 2)]):
        r = select(t_(a), spec)
        assert r.dtype == t_(a).dtype
        np.testing.assert_array_equal(n_(r), expected_read(a, spec))


def test_select_ndim_bfloat16():
    a = T(np.arange(24, dtype=np.float32).reshape(4, 6), None, 10)
    for texts in (["1:3", "::2"], ["0,3,", "5"]):
        r = ad.select_ndim(a, texts, "," in texts[0])
        assert str(r.dtype) == "bfloat16"
        np.testing.assert_array_equal(n_(r.toDtype(6)), n_(ad.select_ndim(a.toDtype(6), texts, False)))


@pytest.mark.parametrize("spec", [[("slice", None, None, -1), ("int", 2)], [("list", [0, 2, 0]), ("slice", 1, 3, None)],
                                  [("slice", 0, 3, 2), ("list", [-1, 0])]])
def test_select_ndim_non_contiguous_input(spec):
    base = sample((5, 6))
    a = base[::2, ::-1].T  # strides (-1, 12) elements
    r = select(_core._from_dlpack(a), spec)
    np.testing.assert_array_equal(n_(r), expected_read(a, spec))


@pytest.mark.parametrize(
    "shape,texts,error",
    [
        ((3, 4), ["3"], IndexError),
        ((3, 4), ["-4"], IndexError),
        ((3, 4), ["0", "4"], IndexError),
        ((3, 4), ["0,3,"], IndexError),
        ((3, 4), ["0", "0", "0"], IndexError),
        ((3, 4), ["0,1,", "0,1,2,"], IndexError),
        ((3, 4), ["::0"], ValueError),
        ((3, 4), ["1:2:3:4"], ValueError),
        ((3, 4), ["abc"], ValueError),
        ((3, 4), ["1.5"], ValueError),
        ((3, 4), ["1.5,"], ValueError),
        ((3, 4), ["1,,2,"], ValueError),
        ((3, 4), ["a:b"], ValueError),
        ((), ["0"], IndexError),
    ],
)
def test_select_ndim_errors(shape, texts, error):
    with pytest.raises(error):
        ad.select_ndim(t_(np.zeros(shape)), texts, False)


@pytest.mark.parametrize("idx", [[1], "0:1", ("0", 1), None])
def test_select_ndim_rejects_non_text_lists(idx):
    with pytest.raises(TypeError):
        ad.select_ndim(t_(A), idx, False)


def test_conjugate_views():
    a = sample((3, 4), np.complex128)
    c = ad.conj(t_(a))
    view = ad.select_ndim(c, ["1:3", "::-1"], False)
    np.testing.assert_array_equal(n_(view.resolve_conj()), np.conj(a[1:3, ::-1]))
    np.testing.assert_array_equal(n_(ad.select_ndim(c, ["2,0,", "1"], True).resolve_conj()), np.conj(a[[2, 0], 1]))
    np.testing.assert_array_equal(n_(ad.gather(c, t_(np.array([[1, 0, 2, 2]])), 0).resolve_conj()),
                                  np.conj(a[[1, 0, 2, 2], [0, 1, 2, 3]])[None])
    np.testing.assert_array_equal(n_(ad.bool_mask_select(c, t_(a.real > 0)).resolve_conj()), np.conj(a[a.real > 0]))
    with pytest.raises(RuntimeError):
        ad.set_select_ndim(c, ["0"], t_(np.zeros(1, complex)), False)
    t = t_(np.zeros((3, 4), complex))
    ad.set_select_ndim(t, ["0,1,"], ad.conj(t_(a[:2])), True)  # a conjugated source is written conjugated
    np.testing.assert_array_equal(n_(t)[:2], np.conj(a[:2]))


def test_select_ndim_zero_dim_tensor():
    r = ad.select_ndim(t_(np.array(5.0)), [], False)
    assert r.shape == () and n_(r) == 5.0


# ---- select_ndim: gradients -------------------------------------------------------------


def torch_index(spec):
    out = []
    for e in spec:
        if e[0] == "int":
            out.append(e[1])
        elif e[0] == "slice":
            out.append(slice(e[1], e[2], e[3]))
        else:
            out.append(torch.tensor(e[1], dtype=torch.int64))
    return tuple(out)


@given(index_specs(allow_negative_step=False))
def test_select_ndim_gradient_matches_torch(case):
    shape, spec = case
    # torch places the zipped axis differently from numpy when integers mix with lists
    assume(not (is_advanced(spec) and any(e[0] == "int" for e in spec)))
    a = sample(shape)
    x = t_(a, requires_grad=True)
    r = select(x, spec)
    seed = sample(r.shape, seed=1)
    backward(r, seed)

    xt = torch.tensor(a, requires_grad=True)
    rt = xt[torch_index(spec)]
    rt.backward(torch.tensor(seed).reshape(rt.shape))
    np.testing.assert_allclose(grad_of(x), xt.grad.numpy(), rtol=1e-12, atol=0)


@given(index_specs())
def test_select_ndim_gradient_negative_steps(case):
    shape, spec = case
    a = sample(shape)
    x = t_(a, requires_grad=True)
    r = select(x, spec)
    seed = sample(r.shape, seed=1)
    backward(r, seed)
    expected = np.zeros(shape)
    np.add.at(expected, np_index(spec), seed.reshape(np.shape(a[np_index(spec)])))
    np.testing.assert_allclose(grad_of(x), expected, rtol=1e-12, atol=0)


def test_select_ndim_complex_gradient_matches_torch():
    a = sample((4, 3), np.complex128)
    seed = sample((2, 3), np.complex128, seed=2)
    x = t_(a, requires_grad=True)
    backward(ad.select_ndim(x, ["3,1,"], True), seed)
    xt = torch.tensor(a, requires_grad=True)
    xt[[3, 1]].backward(torch.tensor(seed))
    np.testing.assert_allclose(grad_of(x), xt.grad.numpy())


# ---- set_select_ndim ----------------------------------------------------------------------


def write(t, spec, src):
    ad.set_select_ndim(t, [text_of(e) for e in spec], src, is_advanced(spec))


@given(index_specs(unique_positions=True), st.data())
def test_set_select_ndim_property(case, data):
    shape, spec = case
    a = sample(shape)
    region = expected_read(a, spec).shape
    # a source broadcasting to the region: some axes shrunk to 1, leading axes dropped or a unit axis added
    vshape = [1 if data.draw(st.booleans()) else s for s in region]
    vshape = vshape[data.draw(st.integers(0, len(vshape))):]
    if data.draw(st.booleans()):
        vshape = [1] + vshape
    v = sample(tuple(vshape), seed=3)

    t = t_(a)
    write(t, spec, t_(v))
    expected = a.copy()
    idx = np_index(spec)
    expected[idx] = v.reshape(()) if np.ndim(a[idx]) == 0 else v
    np.testing.assert_array_equal(n_(t), expected)


@pytest.mark.parametrize(
    "texts,value,np_idx",
    [
        (["1"], [7.0], 1),
        (["0:2", "3"], [1.0, 2.0], (slice(0, 2), 3)),
        (["0,0,"], [[1.0] * 4, [2.0] * 4], [0, 0]),  # repeated position: the last write wins
        (["1", "2"], [5.0], (1, 2)),
        (["::-1", "0,2,"], [[1.0, 2.0]], (slice(None, None, -1), [0, 2])),
    ],
)
def test_set_select_ndim_table(texts, value, np_idx):
    a, v = sample((3, 4)), np.array(value)
    t = t_(a)
    ad.set_select_ndim(t, texts, t_(v), any("," in s for s in texts))
    a[np_idx] = v if np.ndim(a[np_idx]) else v.item()
    np.testing.assert_array_equal(n_(t), a)


def test_set_select_ndim_casts_the_source():
    a = np.zeros((3, 4), np.float32)
    t = t_(a)
    ad.set_select_ndim(t, ["1"], t_(np.arange(4, dtype=np.int64)), False)
    ad.set_select_ndim(t, ["0,2,"], t_(np.full((1, 4), 2.5)), True)
    a[1] = np.arange(4)
    a[[0, 2]] = 2.5
    np.testing.assert_array_equal(n_(t), a)
    assert t.dtype == T(a).dtype


@pytest.mark.parametrize("texts", [["1:3"], ["0,1,"]])
def test_set_select_ndim_overlapping_source(texts):
    a = sample((4, 3))
    t = t_(a)
    src = ad.select_ndim(t, ["0:2"], False)  # a view of the target itself
    ad.set_select_ndim(t, texts, src, "," in texts[0])
    expected = a.copy()
    expected[(slice(1, 3) if texts == ["1:3"] else [0, 1])] = a[0:2]
    np.testing.assert_array_equal(n_(t), expected)


def test_set_select_ndim_errors():
    t = t_(np.zeros((3, 4)))
    with pytest.raises(ValueError):
        ad.set_select_ndim(t, ["0"], t_(np.zeros(3)), False)  # [3] does not broadcast to [4]
    with pytest.raises(ValueError):
        ad.set_select_ndim(t, ["0,1,"], t_(np.zeros((2, 2))), True)
    with pytest.raises(IndexError):
        ad.set_select_ndim(t, ["5"], t_(np.zeros(1)), False)
    with pytest.raises(TypeError):
        ad.set_select_ndim(t, ["0"], 1.0, False)


@pytest.mark.parametrize(
    "texts,src_shape,torch_idx",
    [
        (["1:3", ":"], (2, 4), (slice(1, 3),)),
        (["1:3", ":"], (4,), (slice(1, 3),)),  # broadcast source: gradient summed
        (["1:3", ":"], (1, 1, 4), (slice(1, 3),)),  # extra leading unit axis
        (["0,2,0,", "1:3"], (3, 2), ([0, 2, 0], slice(1, 3))),  # repeated position
        (["1", "2"], (1,), (1, 2)),
        (["::-2"], (2, 4), ([3, 1],)),  # torch has no negative steps: the same rows as a list
    ],
)
def test_set_select_ndim_gradient_matches_torch(texts, src_shape, torch_idx):
    a, v, seed = sample((4, 4)), sample(src_shape, seed=1), sample((4, 4), seed=2)
    x = t_(a, requires_grad=True)
    src = t_(v, requires_grad=True)
    y = ad.select_ndim(x, [":"], False)  # a non-leaf view of x: the write must keep x's history
    ad.set_select_ndim(y, texts, src, any("," in s for s in texts))
    assert not y.is_leaf and y.requires_grad
    backward(y, seed)

    xt, vt = torch.tensor(a, requires_grad=True), torch.tensor(v, requires_grad=True)
    yt = xt * 1
    yt[torch_idx] = vt.reshape(v.shape[1:]) if len(src_shape) == 3 else vt
    yt.backward(torch.tensor(seed))
    np.testing.assert_allclose(n_(y), yt.detach().numpy())
    np.testing.assert_allclose(grad_of(x), xt.grad.numpy())
    np.testing.assert_allclose(grad_of(src), vt.grad.numpy())


def test_set_select_ndim_into_a_fresh_leaf_routes_gradient_to_the_source():
    # pad2d: a filled tensor takes the input's requires_grad, then receives the input.
    v, seed = sample((2, 3)), sample((4, 5), seed=1)
    src = t_(v, requires_grad=True)
    padded = t_(np.zeros((4, 5)), requires_grad=True)
    ad.set_select_ndim(padded, ["1:3", "1:4"], src, False)
    assert not padded.is_leaf
    backward(padded, seed)
    np.testing.assert_array_equal(grad_of(src), seed[1:3, 1:4])


def test_set_select_ndim_leaf_rules():
    leaf = t_(np.zeros((2, 3)), requires_grad=True)
    with pytest.raises(RuntimeError, match="leaf Variable that requires grad"):
        ad.set_select_ndim(leaf, ["0"], t_(np.ones(3)), False)
    core.set_grad_enabled(False)
    try:
        ad.set_select_ndim(leaf, ["0"], t_(np.ones(3)), False)  # outside the graph: a plain write
    finally:
        core.set_grad_enabled(True)
    assert leaf.is_leaf and n_(leaf)[0].tolist() == [1, 1, 1]
    plain = t_(np.zeros((2, 3)))
    src = t_(np.ones(3), requires_grad=True)
    ad.set_select_ndim(plain, ["1"], src, False)
    assert plain.requires_grad and not plain.is_leaf
    backward(plain, np.arange(6.0).reshape(2, 3))
    np.testing.assert_array_equal(grad_of(src), [3.0, 4.0, 5.0])


def test_set_select_ndim_twice_keeps_the_history():
    a, v1, v2, seed = sample((3, 3)), sample((3,), seed=1), sample((3,), seed=2), sample((3, 3), seed=3)
    x, s1, s2 = t_(a, requires_grad=True), t_(v1, requires_grad=True), t_(v2, requires_grad=True)
    y = ad.select_ndim(x, [":"], False)
    ad.set_select_ndim(y, ["0"], s1, False)
    ad.set_select_ndim(y, ["1"], s2, False)
    ad.set_select_ndim(y, ["0", "0"], t_(np.zeros(1)), False)  # overwrite part of the first write
    backward(y, seed)
    gx = seed.copy()
    gx[0:2] = 0
    np.testing.assert_array_equal(grad_of(x), gx)
    np.testing.assert_array_equal(grad_of(s1), np.r_[0.0, seed[0, 1:]])
    np.testing.assert_array_equal(grad_of(s2), seed[1])


# ---- select_1dim ---------------------------------------------------------------------------


@pytest.mark.parametrize("shape,dim,index", [((3, 4, 5), 0, 2), ((3, 4, 5), -1, -2), ((3, 4, 5), 1, 0), ((6,), 0, -1)])
def test_select_1dim(shape, dim, index):
    a = sample(shape)
    x = t_(a, requires_grad=True)
    r = ad.select_1dim(x, dim, np.int64(index))
    expected = np.take(a, index, axis=dim)
    assert r.shape == expected.shape  # a 1-D input gives a 0-d result, like torch.select
    np.testing.assert_array_equal(n_(r), expected)
    seed = sample(expected.shape, seed=1)
    backward(r, seed)
    xt = torch.tensor(a, requires_grad=True)
    xt.select(dim, index).backward(torch.tensor(seed))
    np.testing.assert_array_equal(grad_of(x), xt.grad.numpy())


@pytest.mark.parametrize("shape,dim,index", [((3, 4), 2, 0), ((3, 4), 0, 3), ((3, 4), 1, -5), ((), 0, 0)])
def test_select_1dim_errors(shape, dim, index):
    with pytest.raises(IndexError):
        ad.select_1dim(t_(np.zeros(shape)), dim, index)


# ---- gather / scatter ----------------------------------------------------------------------

GATHER_CASES = [
    ((3, 4, 6), (2, 2, 4), 1),
    ((3, 4, 6), (3, 4, 6), 0),
    ((3, 4, 6), (1, 3, 9), -1),
    ((5,), (7,), 0),
    ((4, 5), (0, 5), 0),
    ((), (), 0),
]


def index_for(tshape, ishape, dim, dtype=np.int64, seed=0):
    rng = np.random.default_rng(seed)
    n = tshape[dim] if tshape else 1
    return rng.integers(-n, n, size=ishape).astype(dtype)


@pytest.mark.parametrize("tshape,ishape,dim", GATHER_CASES)
@pytest.mark.parametrize("idx_dtype", [np.int32, np.int64])
@pytest.mark.parametrize("dtype", [np.float64, np.complex128])
def test_gather_matches_torch(tshape, ishape, dim, idx_dtype, dtype):
    a = sample(tshape, dtype)
    idx = index_for(tshape, ishape, dim, idx_dtype)
    n = tshape[dim] if tshape else 1
    wrapped = torch.tensor(np.where(idx < 0, idx + n, idx).astype(np.int64))  # torch does not wrap negatives
    x = t_(a, requires_grad=True)
    r1 = ad.gather(x, t_(idx), dim)
    xt = torch.tensor(a, requires_grad=True)
    rt = torch.gather(xt, dim, wrapped)
    np.testing.assert_array_equal(n_(r1), rt.detach().numpy())
    seed = sample(ishape, dtype, seed=1)
    backward(r1, seed)
    rt.backward(torch.tensor(seed))
    np.testing.assert_allclose(grad_of(x), xt.grad.numpy())


def test_gather_non_contiguous_and_large():
    base = sample((300, 400))
    a = base.T[::2]  # (200, 300), strides (1*2... ) non-contiguous
    idx = index_for(a.shape, (150, 300), 0, seed=4)
    idx_view = np.asfortranarray(idx)
    r = ad.gather(_core._from_dlpack(a), _core._from_dlpack(idx_view), 0)
    wrapped = np.where(idx < 0, idx + 200, idx)
    np.testing.assert_array_equal(n_(r), np.take_along_axis(a, wrapped, 0))
    x = t_(a, requires_grad=True)
    seed = sample(idx.shape, seed=5)
    backward(ad.gather(x, t_(idx), 0), seed)  # repeated positions accumulate, split over threads by rows
    expected = np.zeros(a.shape)
    np.add.at(expected, (wrapped, np.arange(300)[None, :]), seed)
    np.testing.assert_allclose(grad_of(x), expected, rtol=1e-12)


def test_large_advanced_read_gradient_accumulates_repeats():
    a = sample((50, 1000))
    rows = np.random.default_rng(0).integers(-50, 50, 400)
    x = t_(a, requires_grad=True)
    r = ad.select_ndim(x, ["".join(f"{i}," for i in rows)], True)
    seed = sample(r.shape, seed=1)
    backward(r, seed)
    expected = np.zeros(a.shape)
    np.add.at(expected, rows, seed)
    np.testing.assert_allclose(grad_of(x), expected, rtol=1e-12)


@pytest.mark.parametrize("tshape,ishape,sshape,dim", [((3, 4, 6), (2, 2, 4), (2, 3, 5), 1), ((5, 3), (4, 3), (4, 3), 0),
                                                      ((4, 5), (4, 2), (4, 2), -1), ((6,), (6,), (8,), 0)])
@pytest.mark.parametrize("dtype", [np.float64, np.complex128])
def test_scatter_matches_torch(tshape, ishape, sshape, dim, dtype):
    a, v = sample(tshape, dtype), sample(sshape, dtype, seed=1)
    # positions distinct along dim so that the written value is well defined
    rng = np.random.default_rng(2)
    n = tshape[dim]
    idx = np.moveaxis(np.argsort(rng.random(np.moveaxis(np.zeros(ishape), dim, -1).shape[:-1] + (n,)), -1)
                      [..., :ishape[dim]], -1, dim).astype(np.int64)
    x, s = t_(a, requires_grad=True), t_(v, requires_grad=True)
    r1 = ad.scatter(x, t_(idx - n * (idx % 2)), s, dim)  # negative positions wrap
    r2 = ad.scatter(x, t_(idx), s, dim)
    xt, vt = torch.tensor(a, requires_grad=True), torch.tensor(v, requires_grad=True)
    # torch takes only a source of the index's shape; the rest of a larger source gets no gradient
    rt = torch.scatter(xt, dim, torch.tensor(idx), vt[tuple(slice(0, s) for s in ishape)])
    np.testing.assert_array_equal(n_(r1), rt.detach().numpy())
    np.testing.assert_array_equal(n_(r2), rt.detach().numpy())
    np.testing.assert_array_equal(n_(x), a)  # the input is not changed
    seed = sample(tshape, dtype, seed=3)
    backward(r1, seed)
    rt.backward(torch.tensor(seed))
    np.testing.assert_allclose(grad_of(x), xt.grad.numpy())
    np.testing.assert_allclose(grad_of(s), vt.grad.numpy())


@pytest.mark.parametrize(
    "call,error",
    [
        (lambda: ad.gather(t_(np.zeros((3, 4))), t_(np.array([[3]])), 0), IndexError),
        (lambda: ad.gather(t_(np.zeros((3, 4))), t_(np.array([[-4]])), 0), IndexError),
        (lambda: ad.gather(t_(np.zeros((3, 4))), t_(np.array([[0.0]])), 0), TypeError),
        (lambda: ad.gather(t_(np.zeros((3, 4))), t_(np.array([0])), 0), ValueError),
        (lambda: ad.gather(t_(np.zeros((3, 4))), t_(np.zeros((2, 5), np.int64)), 0), ValueError),
        (lambda: ad.gather(t_(np.zeros((3, 4))), t_(np.zeros((2, 2), np.int64)), 2), IndexError),
        (lambda: ad.scatter(t_(np.zeros((3, 4))), t_(np.array([[5]])), t_(np.ones((1, 1))), 1), IndexError),
        (lambda: ad.scatter(t_(np.zeros((3, 4))), t_(np.zeros((2, 2), np.int64)), t_(np.ones((1, 2))), 1), ValueError),
        (lambda: ad.scatter(t_(np.zeros((3, 4))), t_(np.zeros((2, 2), np.uint8)), t_(np.ones((2, 2))), 1), TypeError),
        # one argument order: tensors first, the axis last
        (lambda: ad.gather(t_(np.zeros((3, 4))), 0, t_(np.zeros((1, 1), np.int64))), TypeError),
        (lambda: ad.scatter(t_(np.zeros((3, 4))), 1, t_(np.zeros((1, 1), np.int64)), t_(np.ones((1, 1)))), TypeError),
        (lambda: ad.set_select_ndim(t_(np.zeros((3, 4))), t_(np.ones(4)), ["0"], False), TypeError),
    ],
)
def test_gather_scatter_errors(call, error):
    with pytest.raises(error):
        call()


# ---- adv_indexing_helper / set_adv_indexing_helper ---------------------------------------


def plan_args(shape, c):
    """(n, m, k, mshape, strides, c_indice, oshape) of the Python indexer's plan for positions c [m, *B]."""
    m = c.shape[0]
    B = c.shape[1:]
    n = int(np.prod(B, dtype=np.int64))
    k = int(np.prod(shape[m:], dtype=np.int64))
    strides = [int(np.prod(shape[i + 1:m], dtype=np.int64)) * k for i in range(m)]
    return n, m, k, list(shape[:m]), strides, t_(c.astype(np.int32)), list(B) + list(shape[m:])


def test_adv_indexing_helper_catalogue_example():
    data = np.arange(1, 1793, dtype=np.float32).reshape(2, 8, 4, 7, 4)
    rng = np.random.default_rng(0)
    c = np.stack([rng.integers(0, s, size=(3, 3, 2, 1, 2)) for s in data.shape])
    c[:, 0, 0] = np.array([[0, 0, 1, 1], [0, 0, 0, 0], [3, 3, 3, 3], [0, 0, 0, 0], [2, 3, 2, 3]]).reshape(5, 2, 1, 2)
    n, m, k, mshape, strides, ci, oshape = plan_args(data.shape, c)
    assert (n, m, k, strides) == (36, 5, 1, [896, 112, 28, 4, 1])
    r = ad.adv_indexing_helper(t_(data), n, m, k, mshape, strides, ci, oshape)
    assert r.shape == (3, 3, 2, 1, 2)
    np.testing.assert_array_equal(n_(r)[0, 0].ravel(), [87, 88, 983, 984])
    np.testing.assert_array_equal(n_(r), data[tuple(c)])


@pytest.mark.parametrize("shape,m,B", [((4, 5, 6), 1, (3,)), ((4, 5, 6), 2, (2, 3)), ((4, 5, 6), 3, (7,)),
                                       ((4, 5), 2, (0,)), ((3, 4), 1, ())])
@pytest.mark.parametrize("dtype", [np.float64, np.complex64, np.int16, np.bool_])
def test_adv_indexing_helper_matches_numpy(shape, m, B, dtype):
    a = sample(shape, dtype)
    rng = np.random.default_rng(1)
    c = np.stack([rng.integers(-s, s, size=B) for s in shape[:m]])
    args = plan_args(shape, c)
    r = ad.adv_indexing_helper(t_(a), *args)
    np.testing.assert_array_equal(n_(r), a[tuple(c)])


def test_adv_indexing_helper_non_contiguous_and_gradient():
    base = sample((6, 5, 4))
    a = base.transpose(2, 0, 1)[:, ::2]  # (4, 3, 5), non-contiguous
    c = np.array([[0, 3, 3, -1], [2, 0, 0, 1]])
    args = plan_args(a.shape, c)
    r = ad.adv_indexing_helper(_core._from_dlpack(a), *args)
    np.testing.assert_array_equal(n_(r), a[tuple(c)])

    x = t_(a, requires_grad=True)
    r = ad.adv_indexing_helper(x, *args)
    seed = sample(r.shape, seed=2)
    backward(r, seed)
    expected = np.zeros(a.shape)
    np.add.at(expected, tuple(c), seed)  # repeated tuples accumulate
    np.testing.assert_allclose(grad_of(x), expected)


def test_adv_indexing_helper_large():
    a = sample((1000, 1000), np.float32)
    rng = np.random.default_rng(0)
    c = np.stack([rng.integers(0, 1000, 1_000_000), rng.integers(0, 1000, 1_000_000)])
    r = ad.adv_indexing_helper(t_(a), *plan_args(a.shape, c))
    np.testing.assert_array_equal(n_(r), a[tuple(c)])


PLAN_FIELDS = ["n", "m", "k", "mshape", "strides", "c_indice", "oshape"]


@pytest.mark.parametrize(
    "field,value,error",
    [
        ("c_indice", np.array([[9], [0]], np.int32), IndexError),  # out of range
        ("c_indice", np.array([[1], [0]], np.float32), TypeError),
        ("mshape", [4, 6], ValueError),
        ("strides", [6, 2], ValueError),
        ("k", 7, ValueError),
        ("oshape", [2, 6], ValueError),
        ("n", 2, ValueError),  # does not match c_indice
    ],
)
def test_adv_indexing_helper_errors(field, value, error):
    args = list(plan_args((4, 5, 6), np.array([[1], [0]])))
    args[PLAN_FIELDS.index(field)] = t_(value) if field == "c_indice" else value
    with pytest.raises(error):
        ad.adv_indexing_helper(t_(np.zeros((4, 5, 6))), *args)


@pytest.mark.parametrize("value_shape", ["full", "tail", "scalar"])
def test_set_adv_indexing_helper(value_shape):
    shape = (4, 5, 6)
    a = sample(shape)
    c = np.array([[0, 3, -1], [4, 0, 2]])
    n, m, k, mshape, strides, ci, oshape = plan_args(shape, c)
    v = {"full": sample((3, 6), seed=1), "tail": sample((6,), seed=1), "scalar": np.array([2.5])}[value_shape]
    t = t_(a)
    ad.set_adv_indexing_helper(t, n, m, k, mshape, strides, ci, t_(v))
    a[tuple(c)] = v if value_shape != "scalar" else 2.5
    np.testing.assert_array_equal(n_(t), a)


def test_set_adv_indexing_helper_repeated_positions_and_gradient():
    a, v = sample((3, 4)), np.array([1.0, 2.0, 3.0])
    c = np.array([[1, 1, 2], [0, 0, 3]])
    x = t_(a, requires_grad=True)
    y = ad.select_ndim(x, [":"], False)
    src = t_(v, requires_grad=True)
    ad.set_adv_indexing_helper(y, *plan_args(a.shape, c)[:-1], src)
    expected = a.copy()
    expected[1, 0], expected[2, 3] = 2.0, 3.0  # the last write wins
    np.testing.assert_array_equal(n_(y), expected)
    seed = sample((3, 4), seed=5)
    backward(y, seed)
    gx = seed.copy()
    gx[1, 0] = gx[2, 3] = 0
    np.testing.assert_array_equal(grad_of(x), gx)
    np.testing.assert_array_equal(grad_of(src), [seed[1, 0], seed[1, 0], seed[2, 3]])


# ---- bool_mask_select / set_bool_mask_select ---------------------------------------------


@pytest.mark.parametrize("shape", [(5,), (3, 4), (2, 3, 4), (), (0, 3), (300, 500)])
@pytest.mark.parametrize("mask_dtype", [np.bool_, np.uint8])
def test_bool_mask_select(shape, mask_dtype):
    a = sample(shape)
    mask = sample(shape, seed=1) > 0.3
    x = t_(a, requires_grad=True)
    r = ad.bool_mask_select(x, t_(mask.astype(mask_dtype)))
    np.testing.assert_array_equal(n_(r), a[mask])
    assert r.shape == (int(mask.sum()),)
    seed = sample(r.shape, seed=2)
    backward(r, seed)
    expected = np.zeros(shape)
    expected[mask] = seed
    np.testing.assert_array_equal(grad_of(x), expected)


def test_bool_mask_select_non_contiguous():
    a = sample((6, 8))[::2, ::-1]
    mask = (sample((8, 3), seed=1) > 0).T
    r = ad.bool_mask_select(_core._from_dlpack(a), _core._from_dlpack(mask))
    np.testing.assert_array_equal(n_(r), a[mask])


@pytest.mark.parametrize("shape", [(3, 4), (300, 500)])
@pytest.mark.parametrize("scalar", [False, True])
def test_set_bool_mask_select(shape, scalar):
    a = sample(shape, np.complex128)
    mask = sample(shape, seed=1) > 0
    v = np.array([1 + 2j]) if scalar else sample((int(mask.sum()),), np.complex128, seed=2)
    t = t_(a)
    ad.set_bool_mask_select(t, t_(mask), t_(v.astype(np.complex64)))  # cast to the target's dtype
    a[mask] = v.astype(np.complex64)
    np.testing.assert_array_equal(n_(t), a)


def test_set_bool_mask_select_gradient():
    a, mask = sample((3, 4)), sample((3, 4), seed=1) > 0
    v = sample((int(mask.sum()),), seed=2)
    x, src = t_(a, requires_grad=True), t_(v, requires_grad=True)
    y = ad.select_ndim(x, [":"], False)
    ad.set_bool_mask_select(y, t_(mask), src)
    seed = sample((3, 4), seed=3)
    backward(y, seed)
    np.testing.assert_array_equal(grad_of(x), np.where(mask, 0, seed))
    np.testing.assert_array_equal(grad_of(src), seed[mask])


@pytest.mark.parametrize(
    "call,error",
    [
        (lambda: ad.bool_mask_select(t_(np.zeros((3, 4))), t_(np.ones((4, 3), bool))), IndexError),
        (lambda: ad.bool_mask_select(t_(np.zeros((3, 4))), t_(np.ones((3, 4)))), TypeError),
        (lambda: ad.set_bool_mask_select(t_(np.zeros((3, 4))), t_(np.ones((3, 4), bool)), t_(np.ones(5))),
         ValueError),
    ],
)
def test_bool_mask_errors(call, error):
    with pytest.raises(error):
        call()


# ---- second order: the backward formulas are themselves differentiable -------------------


def _write_core(src, texts, shape):
    base = t_(np.zeros(shape))
    ad.set_select_ndim(base, texts, ad.mul(src, src), any("," in s for s in texts))
    return base


def _write_torch(src, idx, shape):
    base = torch.zeros(shape, dtype=src.dtype)
    base[idx] = src * src
    return base


GI = np.array([[2, 0, 0], [1, 1, 2]])
MASK = np.array([[1, 0, 1], [0, 1, 1], [1, 0, 0]], bool)
SECOND_ORDER = [
    ("basic read", (4, 3), lambda x: ad.select_ndim(x, ["1:4", "::2"], False), lambda x: x[1:4, ::2]),
    ("advanced read", (4, 3), lambda x: ad.select_ndim(x, ["3,1,3,", "1:"], True), lambda x: x[[3, 1, 3], 1:]),
    ("gather", (3, 3), lambda x: ad.gather(x, t_(GI), 0), lambda x: torch.gather(x, 0, torch.tensor(GI))),
    ("scatter", (3, 3), lambda x: ad.scatter(ad.mul_scalar(x, 2.0), t_(GI[:1]), ad.select_ndim(x, ["0:1"], False), 1),
     lambda x: torch.scatter(x * 2.0, 1, torch.tensor(GI[:1]), x[0:1])),
    ("mask", (3, 3), lambda x: ad.bool_mask_select(x, t_(MASK)), lambda x: x[torch.tensor(MASK)]),
    ("write", (2, 3), lambda s: _write_core(s, ["1:3", "0:3"], (4, 3)), lambda s: _write_torch(s, (slice(1, 3),), (4, 3))),
    ("adv write", (3,), lambda s: _write_core(s, ["0,2,3,", "1"], (4, 3)),
     lambda s: _write_torch(s, ([0, 2, 3], 1), (4, 3))),
]


@pytest.mark.parametrize("name,shape,core_fn,torch_fn", SECOND_ORDER, ids=[c[0] for c in SECOND_ORDER])
def test_second_order_gradients_match_torch(name, shape, core_fn, torch_fn):
    a, w = sample(shape), sample(shape, seed=1)
    x = t_(a, requires_grad=True)
    y = core_fn(x)
    ad.backward([ad.sum(ad.mul(ad.mul(y, y), y))], [None], True, True, [])
    g = x.grad()
    assert g.requires_grad
    x.zero_grad()
    backward(ad.sum(ad.mul(g, t_(w))), np.ones(()))

    xt = torch.tensor(a, requires_grad=True)
    (gt,) = torch.autograd.grad((torch_fn(xt) ** 3).sum(), xt, create_graph=True)
    (gt * torch.tensor(w)).sum().backward()
    np.testing.assert_allclose(n_(g), gt.detach().numpy(), rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(grad_of(x), xt.grad.numpy(), rtol=1e-12, atol=1e-12)
