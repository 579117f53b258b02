"""Random fills and samplers: seeding, reproducibility and distributions.

Every test seeds the generator first, so the draws (and the outcome of the
statistical checks) are the same on every run."""

import os
import subprocess
import sys

import numpy as np
import pytest
from scipy import stats

from pytorvane import _core

T = _core.Tensor
D = _core.QTensorDtype
core = _core.torvane

N = 200_000  # large enough for tight moment checks, above the threading grain


def values(t):
    return np.asarray(t.toDtype(D.float32) if t.dtype == D.bfloat16 else t)


SAMPLERS = {
    "randn": lambda: T.randn([N]),
    "randu": lambda: T.randu([N], -2.0, 3.0),
    "uniform_": lambda: _fill(T.fill_rand_uniform_, 2.0),
    "signed_uniform_": lambda: _fill(T.fill_rand_signed_uniform_, 2.0),
    "uniform_withbound_": lambda: _fill(T.fill_rand_uniform_withbound_, 1.0, 4.0),
    "normal_": lambda: _fill(T.fill_rand_normal_, 1.0, 2.0, False),
    "normal_fast": lambda: _fill(T.fill_rand_normal_, 1.0, 2.0, True),
    "binary_": lambda: _fill(T.fill_rand_binary_, 0.3),
    "binomial": lambda: T.binomial(T.full([N], 20.0), T.full([N], 0.3)),
}


def _fill(fill, *args):
    t = T.empty([N])
    assert fill(t, *args) is None  # class-call form, in place
    return t


def test_seed_is_kept():
    core.set_random_seed(1234)
    assert core.get_random_seed() == 1234
    core.set_random_seed(2**64 - 1)
    assert core.get_random_seed() == 2**64 - 1


@pytest.mark.parametrize("name", list(SAMPLERS))
def test_same_seed_same_values_other_seed_other_values(name):
    core.set_random_seed(7)
    first, second = values(SAMPLERS[name]()), values(SAMPLERS[name]())
    assert not np.array_equal(first, second)  # each call draws afresh
    core.set_random_seed(7)
    np.testing.assert_array_equal(values(SAMPLERS[name]()), first)
    np.testing.assert_array_equal(values(SAMPLERS[name]()), second)
    core.set_random_seed(8)
    assert not np.array_equal(values(SAMPLERS[name]()), first)


def test_values_do_not_depend_on_the_thread_count():
    code = (
        "import numpy as np; from pytorvane import _core; _core.torvane.set_random_seed(5);"
        "a = np.asarray(_core.Tensor.randn([300000])); b = np.asarray(_core.Tensor.binomial("
        "_core.Tensor.full([100000], 50.0), _core.Tensor.full([100000], 0.4)));"
        "import sys; sys.stdout.buffer.write(a.tobytes() + b.tobytes())"
    )
    outs = []
    for threads in ("1", "4"):
        env = dict(os.environ, OMP_NUM_THREADS=threads)
        outs.append(subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, check=True).stdout)
    assert len(outs[0]) == 300000 * 4 + 100000 * 4 and outs[0] == outs[1]


def test_values_do_not_depend_on_the_memory_layout():
    core.set_random_seed(3)
    dense = T.empty([40, 30])
    dense.fill_rand_normal_(0.0, 1.0, False)
    core.set_random_seed(3)
    a = np.zeros((30, 40), np.float32)
    strided = _core._from_dlpack(a.T)  # the same shape over transposed memory
    strided.fill_rand_normal_(0.0, 1.0, False)
    np.testing.assert_array_equal(a.T, np.asarray(dense))


# ---- distributions ------------------------------------------------------------------------------


@pytest.mark.parametrize("dtype", [None, D.float32, D.float64, D.bfloat16])
@pytest.mark.parametrize("mean,std", [(0.0, 1.0), (3.0, 0.5), (-1.0, 4.0)])
def test_randn_moments(dtype, mean, std):
    core.set_random_seed(11)
    t = T.randn([N], mean, std, None, dtype)
    assert t.dtype == (D.float32 if dtype is None else dtype) and not t.requires_grad
    x = values(t).astype(np.float64)
    assert abs(x.mean() - mean) < 5 * std / np.sqrt(N) + 0.01 * abs(mean) * (dtype == D.bfloat16)
    assert abs(x.std() / std - 1) < 0.01


@pytest.mark.parametrize("fast_math", [False, True])
@pytest.mark.parametrize("dtype", [D.float32, D.float64])
def test_normal_fill_is_normal(fast_math, dtype):
    core.set_random_seed(12)
    t = T.empty([N], None, dtype)
    T.fill_rand_normal_(t, 0.0, 1.0, fast_math)
    x = np.asarray(t)
    assert stats.kstest(x, "norm").pvalue > 1e-3
    assert abs(np.corrcoef(x[:-1], x[1:])[0, 1]) < 0.01  # neighbours independent


@pytest.mark.parametrize("dtype", [D.complex64, D.complex128])
def test_complex_normal_has_independent_parts_of_half_variance(dtype):
    core.set_random_seed(13)
    z = np.asarray(T.randn([N], 0.0, 2.0, None, dtype))
    for part in (z.real, z.imag):
        assert abs(part.mean()) < 0.02 and abs(part.var() / 2.0 - 1) < 0.02
    assert abs(np.corrcoef(z.real, z.imag)[0, 1]) < 0.01


@pytest.mark.parametrize("lo,hi", [(0.0, 1.0), (-2.0, 3.0), (5.0, 5.5)])
@pytest.mark.parametrize("dtype", [None, D.float64, D.bfloat16, D.complex64])
def test_randu_bounds_and_uniformity(lo, hi, dtype):
    core.set_random_seed(14)
    z = values(T.randu([N], lo, hi, None, dtype))
    for x in ([z.real, z.imag] if np.iscomplexobj(z) else [z]):
        assert x.min() >= lo and x.max() <= hi
        if dtype != D.bfloat16:
            assert stats.kstest(x, "uniform", args=(lo, hi - lo)).pvalue > 1e-3


@pytest.mark.parametrize(
    "fill,args,lo,hi",
    [(T.fill_rand_uniform_, (3.0,), 0.0, 3.0), (T.fill_rand_signed_uniform_, (0.5,), -0.5, 0.5),
     (T.fill_rand_uniform_withbound_, (-4.0, -1.0), -4.0, -1.0)],
)
def test_uniform_fills(fill, args, lo, hi):
    core.set_random_seed(15)
    a = np.zeros((2, N // 2))
    fill(_core._from_dlpack(a[:, ::2]), *args)  # a strided view: only it is written
    x = a[:, ::2].ravel()
    assert np.all(a[:, 1::2] == 0)
    assert x.min() >= lo and x.max() < hi
    assert stats.kstest(x, "uniform", args=(lo, hi - lo)).pvalue > 1e-3


@pytest.mark.parametrize("dtype", [D.bool, D.int32, D.uint8, D.float32, D.float64, D.complex64, D.bfloat16])
@pytest.mark.parametrize("v", [0.0, 0.25, 0.9, 1.0])
def test_binary_fill(dtype, v):
    core.set_random_seed(16)
    t = T.full([N], 7, None, dtype) if dtype != D.bool else T.zeros([N], None, dtype)
    T.fill_rand_binary_(t, v)
    x = values(t)
    assert set(np.unique(x).tolist()) <= {0, 1}
    assert abs(x.real.astype(np.float64).mean() - (1 - v)) < 5 * np.sqrt(0.25 / N)


@pytest.mark.parametrize("n,p", [(5, 0.3), (20, 0.02), (1000, 0.4), (200, 0.9), (60, 0.5), (1, 0.7)])
def test_binomial_matches_the_distribution(n, p):
    core.set_random_seed(17)
    k = np.asarray(T.binomial(T.full([N], float(n), None, D.float64), T.full([N], p, None, D.float64)))
    assert k.dtype == np.float64 and np.all(k == np.round(k)) and k.min() >= 0 and k.max() <= n
    # Chi-square over the outcomes with enough expected counts.
    support = np.arange(n + 1)
    expected = stats.binom.pmf(support, n, p) * N
    keep = expected > 20
    observed = np.bincount(k.astype(np.int64), minlength=n + 1)
    obs = np.r_[observed[keep], observed[~keep].sum()]
    exp = np.r_[expected[keep], expected[~keep].sum()]
    if exp[-1] < 1:
        obs, exp = obs[:-1], exp[:-1] * obs[:-1].sum() / exp[:-1].sum()
    assert stats.chisquare(obs, exp).pvalue > 1e-3


def test_binomial_edges_broadcast_and_dtype():
    core.set_random_seed(18)
    counts = T(np.array([0.0, 10.0, 10.0, 7.0], np.float32))
    probs = T(np.array([[0.5, 0.0, 1.0, 1.0]] * 3, np.float32))
    k = T.binomial(counts, probs)  # counts broadcast to probs' shape
    assert k.shape == (3, 4) and k.dtype == D.float32
    np.testing.assert_array_equal(np.asarray(k), [[0, 0, 10, 7]] * 3)
    assert T.binomial(T.full([3], 4.0, None, D.bfloat16), T.full([3], 1.0, None, D.bfloat16)).dtype == D.bfloat16


@pytest.mark.parametrize(
    "counts,probs,exc",
    [([-1.0], [0.5], ValueError), ([3.0], [1.5], ValueError), ([3.0], [np.nan], ValueError),
     ([np.inf], [0.5], ValueError), ([3], np.array([1], np.int64), TypeError),
     ([3.0], np.array([0.5j]), TypeError)],
)
def test_binomial_refusals(counts, probs, exc):
    with pytest.raises(exc):
        T.binomial(T(np.array(counts)), T(np.array(probs)))


@pytest.mark.parametrize(
    "call",
    [lambda: T.randn([3], 0.0, 1.0, None, D.int64), lambda: T.randu([3], 0.0, 1.0, None, D.bool),
     lambda: T.zeros([3], None, D.int32).fill_rand_normal_(0.0, 1.0, False),
     lambda: T.zeros([3], None, D.uint8).fill_rand_uniform_(1.0)],
)
def test_integer_dtypes_are_refused_for_continuous_draws(call):
    with pytest.raises(TypeError, match="unsupported dtype"):
        call()


def test_negative_std_is_refused():
    with pytest.raises(ValueError):
        T.randn([3], 0.0, -1.0)


def test_sampler_arguments():
    core.set_random_seed(19)
    t = T.randu((2, 3), dtype=D.float64, device=core.DEV_CPU)
    assert t.shape == (2, 3) and t.dtype == D.float64
    assert T.randn(4).shape == (4,)
    with pytest.raises(RuntimeError):
        T.randn([2], 0.0, 1.0, core.DEV_GPU_0)
