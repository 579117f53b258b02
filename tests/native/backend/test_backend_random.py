import numpy as np
import pytest

from pytorvane.device import DEV_CPU
from pytorvane.dtype import kfloat32, kfloat64, kint64
from pytorvane.tensor import QTensor


def values(t):
    return np.asarray(t.data)


def test_seed_restarts_the_generator(B):
    B.set_random_seed(1234)
    assert B.get_random_seed() == 1234
    first = values(B.randn([5]))
    B.set_random_seed(1234)
    np.testing.assert_array_equal(values(B.randn([5])), first)


def test_randn_and_randu_statistics(B):
    B.set_random_seed(7)
    normal = values(B.randn([20000], 2.0, 0.5, dtype=kfloat64))
    assert abs(normal.mean() - 2.0) < 0.02 and abs(normal.std() - 0.5) < 0.02
    uniform = B.randu([2, 3])
    assert uniform.device == DEV_CPU and uniform.requires_grad is False
    wide = values(B.randu([20000], -3.0, 1.0))
    assert wide.min() >= -3.0 and wide.max() < 1.0 and abs(wide.mean() + 1.0) < 0.05


@pytest.mark.parametrize("make", [lambda B: B.randn([2, 3], requires_grad=True),
                                  lambda B: B.randu([2, 3], requires_grad=True)])
def test_random_tensors_that_require_a_gradient_get_a_zero_one(B, make):
    t = make(B)
    assert t.requires_grad is True
    np.testing.assert_array_equal(np.asarray(t.data.grad()), np.zeros((2, 3)))


@pytest.mark.parametrize("fill, low, high", [
    (lambda B, t: B.uniform_(t, -2.0, -1.0), -2.0, -1.0),
    (lambda B, t: B.fill_rand_uniform_(t), 0.0, 1.0),
    (lambda B, t: B.fill_rand_uniform_(t, 3), 0.0, 3.0),
    (lambda B, t: B.fill_rand_signed_uniform_(t, 2), -2.0, 2.0),
])
def test_uniform_fills_in_place(B, fill, low, high):
    t = QTensor(np.zeros(10000, dtype=np.float32), requires_grad=True)
    core = t.data
    assert fill(B, t) is None
    drawn = values(t)
    assert t.data is core and t.requires_grad is True
    assert drawn.min() >= low and drawn.max() <= high and np.ptp(drawn) > 0.9 * (high - low)


def test_normal_and_binary_fills(B):
    t = QTensor(np.zeros(20000, dtype=np.float32))
    B.fill_rand_normal_(t)
    assert abs(values(t).mean()) < 0.05 and abs(values(t).std() - 1.0) < 0.05
    B.fill_rand_normal_(t, 5, 0.1, fast_math=0)
    assert abs(values(t).mean() - 5) < 0.01
    B.fill_rand_binary_(t, 0.75)
    assert set(np.unique(values(t))) <= {0.0, 1.0} and abs(values(t).mean() - 0.25) < 0.02


@pytest.mark.parametrize("weights", [np.array([0, 10, 3, 1]), np.array([0.0, 10.0, 3.0, 1.0], dtype=np.float32)])
def test_multinomial_draws_distinct_non_zero_indices(B, weights):
    # Integer weights as well: the keys are drawn in a floating dtype.
    for seed in range(20):
        B.set_random_seed(seed)
        drawn = values(B.multinomial(QTensor(weights), 3))
        assert sorted(drawn.tolist()) == [1, 2, 3]


def test_multinomial_with_all_non_zero_weights_is_a_permutation(B):
    drawn = values(B.multinomial(QTensor([[1.0, 0.0, 2.0], [0.0, 5.0, 1.0]]), 2.9))
    assert drawn.shape == (2, 2)
    assert sorted(drawn[0].tolist()) == [0, 2] and sorted(drawn[1].tolist()) == [1, 2]


def test_multinomial_first_pick_follows_the_weights(B):
    B.set_random_seed(3)
    weights = np.array([1.0, 2.0, 7.0])
    rows = QTensor(np.tile(weights, (4000, 1)))
    first = values(B.multinomial(rows, 1))[:, 0]
    frequencies = np.bincount(first, minlength=3) / first.size
    np.testing.assert_allclose(frequencies, weights / weights.sum(), atol=0.03)


@pytest.mark.parametrize("weights, k, message", [
    ([0, 10, 3, 1], 4, "^num_samples should be lower than number of non-zero elements$"),
    ([[1, 1, 1, 1], [0, 1, 1, 0]], 3, "^num_samples should be lower than number of non-zero elements in row 1$"),
    ([[0, 0, 1, 1], [0, 1, 1, 0]], 3, "^num_samples should be lower than number of non-zero elements in row 0$"),
    (np.ones((2, 2, 2)), 1, "^input should be 1 dim or 2dim$"),
    ([1.0, -2.0, 3.0], 1, "negative"),
])
def test_multinomial_errors(B, weights, k, message):
    with pytest.raises(ValueError, match=message):
        B.multinomial(QTensor(np.asarray(weights)), k)


def test_multinomial_num_samples_must_be_a_number(B):
    with pytest.raises(TypeError, match="Argument 'num_samples'"):
        B.multinomial(QTensor([1.0, 2.0]), "1")


def test_binomial_with_an_integer_count(B):
    B.set_random_seed(11)
    probs = QTensor(np.full((2, 3000), 0.25, dtype=np.float32))
    counts = B.binomial(1000, probs)
    assert counts.shape == [2, 3000] and counts.dtype == kfloat32
    drawn = values(counts)
    assert np.all(drawn == np.round(drawn)) and abs(drawn.mean() - 250) < 1.0


def test_binomial_casts_and_broadcasts_a_count_tensor(B):
    probs = QTensor(np.array([[0.0, 1.0], [0.0, 1.0]]))
    counts = B.binomial(QTensor(np.array([5, 9]), dtype=kint64), probs)
    assert counts.dtype == kfloat64
    np.testing.assert_array_equal(values(counts), [[0.0, 9.0], [0.0, 9.0]])
