"""Results of the torch backend's operations through the package's tensor
functions and tensor type, against torch itself."""

import math

import numpy as np
import pytest

torch = pytest.importorskip("torch")

import pytorvane.tensor as P  # noqa: E402
from pytorvane import backends  # noqa: E402
from pytorvane.dtype import kfloat32, kfloat64  # noqa: E402
from pytorvane.torch import TorchNativeBackend as B  # noqa: E402

F = torch.nn.functional
RNG = np.random.default_rng(3)
X = RNG.standard_normal((3, 4))
IDX = np.array([[2, 0, 1, 1], [0, 2, 2, 0]])


@pytest.fixture(autouse=True)
def torch_active():
    backends.set_backend("torch")
    yield
    backends.set_backend("pytorvane")


def _x():
    return P.QTensor(X)


# (name, expression on the tensor of X, the same on a torch tensor of X)
CASES = [
    ("median all", lambda a: P.median(a), lambda x: torch.tensor(np.median(X))),
    ("median dim", lambda a: P.median(a, 1, True), lambda x: torch.tensor(np.median(X, 1, keepdims=True))),
    ("sort", lambda a: P.sort(a, 1, True), lambda x: torch.sort(x, 1, True).values),
    ("argsort", lambda a: P.argsort(a, 0), lambda x: torch.sort(x, dim=0, stable=True).indices),
    ("topk", lambda a: P.topk(a, 2, 1), lambda x: torch.topk(x, 2, 1).values),
    ("topk smallest", lambda a: P.topk(a, 2, 0, False), lambda x: torch.topk(x, 2, 0, False).values),
    ("argtopk", lambda a: P.argtopk(a, 3), lambda x: torch.topk(x, 3).indices),
    ("nonzero", lambda a: P.nonzero(a > 0), lambda x: torch.nonzero(x > 0)),
    ("swapaxis", lambda a: P.swapaxis(a, 0, 1), lambda x: x.T),
    ("moveaxis", lambda a: P.moveaxis(P.reshape(a, [3, 2, 2]), 0, 2), lambda x: x.reshape(3, 2, 2).movedim(0, 2)),
    ("broadcast_to", lambda a: P.broadcast_to(a[0], [2, 4]), lambda x: x[0].expand(2, 4)),
    ("tile", lambda a: P.tile(a, [2]), lambda x: torch.tile(x, [2])),
    ("narrow", lambda a: P.narrow(a, 1, 1, 2), lambda x: x[:, 1:3]),
    ("select_1dim", lambda a: P.select_1dim(a, 1, 2), lambda x: x[:, 2]),
    ("index_select", lambda a: P.index_select(a, 1, P.QTensor([3, 0])), lambda x: x[:, [3, 0]]),
    ("gather", lambda a: P.gather(a, 0, P.QTensor(IDX)), lambda x: torch.gather(x, 0, torch.tensor(IDX))),
    ("scatter", lambda a: P.scatter(P.zeros_like(a), 0, P.QTensor(IDX[:, :2]), a[:2, :2]),
     lambda x: torch.zeros_like(x).scatter(0, torch.tensor(IDX[:, :2]), x[:2, :2])),
    ("masked_fill", lambda a: P.masked_fill(a, a > 0, 7.0), lambda x: x.masked_fill(x > 0, 7.0)),
    ("pad", lambda a: P.pad(a, [1, 2], -1), lambda x: F.pad(x, (1, 2), value=-1)),
    ("roll", lambda a: P.roll(a, 1, 0), lambda x: torch.roll(x, 1, 0)),
    ("flip", lambda a: P.flip(a, [0, 1]), lambda x: torch.flip(x, (0, 1))),
    ("relu", lambda a: P.relu(a), torch.relu),
    ("sigmoid", lambda a: P.sigmoid(a), torch.sigmoid),
    ("silu", lambda a: P.silu(a), F.silu),
    ("swiglu", lambda a: P.swiglu(a, a * 2), lambda x: F.silu(x) * x * 2),
    ("softmax", lambda a: P.softmax(a, 0), lambda x: torch.softmax(x, 0)),
    ("log_softmax", lambda a: P.log_softmax(a, -1), lambda x: torch.log_softmax(x, -1)),
    ("scaled_softmax", lambda a: B.scaled_softmax(a, 2), lambda x: torch.softmax(2 * x, -1)),
    ("scaled_masked_softmax", lambda a: B.scaled_masked_softmax(a, P.QTensor(IDX[:1] == 0), 0.5),
     lambda x: torch.softmax((0.5 * x).masked_fill(torch.tensor(IDX[:1] == 0), -math.inf), -1)),
    ("causal softmax", lambda a: B.scaled_upper_triang_masked_softmax(P.reshape(a, [1, 3, 4]), 1.0),
     lambda x: torch.softmax(x.reshape(1, 3, 4).masked_fill(torch.ones(3, 4, dtype=torch.bool).triu(1), -math.inf),
                             -1)),
    ("clip without bounds", lambda a: P.clip(a), lambda x: x),
    ("clip one side", lambda a: P.clip(a, None, 0.5), lambda x: x.clamp(max=0.5)),
    ("divide by a number", lambda a: a / 4, lambda x: x / 4),
    ("complex of float", lambda a: B.FLOAT_2_COMPLEX(a), lambda x: x.to(torch.complex128)),
    ("functional linear", lambda a: B.functional_linear(a, a[:2], a[0, :2]), lambda x: F.linear(x, x[:2], x[0, :2])),
    ("functional conv2d", lambda a: B.functional_conv2d(P.reshape(a, [1, 1, 3, 4]), P.reshape(a[:2, :2], [1, 1, 2, 2]),
                                                        None, (1, 1), (1, 0), (1, 1), 1),
     lambda x: F.conv2d(x.reshape(1, 1, 3, 4), x[:2, :2].reshape(1, 1, 2, 2), None, 1, (1, 0))),
]


@pytest.mark.parametrize("expression, reference", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_results_match_torch(expression, reference):
    result = expression(_x())
    assert isinstance(result, torch.Tensor)
    torch.testing.assert_close(result, reference(torch.tensor(X)), check_dtype=False)


@pytest.mark.parametrize("loss, target, reference", [
    (B.mse_loss, X * 0.5, F.mse_loss),
    (B.binary_cross_entropy, (X > 0) * 1.0, lambda o, t: F.binary_cross_entropy(torch.sigmoid(o), t)),
    (B.cross_entropy, np.array([3, 0, 1]), F.cross_entropy),
    (B.softmax_cross_entropy, np.eye(4)[[1, 2, 3]], F.cross_entropy),
    (B.nll_loss, np.array([1, 0, 3]), F.nll_loss),
])
def test_losses_match_torch(loss, target, reference):
    output = torch.tensor(X, requires_grad=True)
    given = torch.sigmoid(output) if loss is B.binary_cross_entropy else output
    got = loss(given, P.QTensor(target))
    expected = reference(output, torch.tensor(target))
    torch.testing.assert_close(got, expected)
    got.backward()
    assert output.grad is not None


@pytest.mark.parametrize("values, dim", [(np.array([3, 1, 4, 2]), None), (np.array([[5, 1, 2], [2, 8, 8]]), 1),
                                         (np.array([[5.0, 1.0], [2.0, 8.0], [0.5, 3.0]]), 0)])
def test_median_takes_the_mean_of_the_middle_pair(values, dim):
    got = P.median(P.QTensor(values), dim)
    np.testing.assert_allclose(got.numpy(), np.median(values, axis=dim))


def test_in_place_operations_change_their_tensor_and_return_none():
    a = _x()
    assert a.masked_fill_(a > 0, 0.0) is None
    assert not (a.data > 0).any()
    a.fill_(2.5)
    assert (a.data == 2.5).all()
    b = P.QTensor(np.zeros(3))
    b.copy_value_from(P.QTensor(np.array([1, 2, 3])))
    torch.testing.assert_close(b.data, torch.tensor([1.0, 2.0, 3.0], dtype=torch.float64))


def test_unbind_and_broadcast_give_the_pieces():
    pieces = P.QTensor(X).unbind(1)
    assert len(pieces) == 4
    torch.testing.assert_close(pieces[2], torch.tensor(X[:, 2]))
    first, second = P.broadcast(P.QTensor(X[:1]), P.QTensor(X[:, :1]))
    assert first.shape == second.shape == (3, 4)


@pytest.mark.parametrize("values, some, every", [([0.0, 2.0], True, False), ([1, 3], True, True), ([0, 0], False, False)])
def test_any_and_all_answer_python_bools(values, some, every):
    t = P.QTensor(np.array(values))
    assert t.any() is some and t.all() is every


def test_is_nonzero_answers_a_bool_of_one_element():
    assert P.is_nonzero(P.QTensor([0.0])) is False
    assert P.is_nonzero(P.QTensor([[3.0]])) is True
    with pytest.raises(AssertionError):
        P.is_nonzero(P.QTensor([1.0, 2.0]))


@pytest.mark.filterwarnings("ignore:Sparse CSR tensor support is in beta")
def test_csr_round_trip():
    dense = torch.tensor([[0.0, 2.0], [3.0, 0.0]])
    sparse = B.dense_to_csr(dense)
    assert B.is_csr(sparse) and B.is_not_dense(sparse) and not B.is_not_dense(dense)
    rows, cols, values = B.csr_members(sparse)
    assert rows.tolist() == [0, 1, 2] and cols.tolist() == [1, 0] and values.tolist() == [2.0, 3.0]
    torch.testing.assert_close(B.csr_to_dense(sparse), dense)


def test_packed_sequences_round_trip_in_the_callers_order():
    lengths = [2, 3, 1]
    padded = torch.tensor(RNG.standard_normal((3, 3, 2)))
    for i, n in enumerate(lengths):
        padded[i, n:] = 0
    packed = P.pack_pad_sequence(P.QTensor(padded), lengths, batch_first=True, enforce_sorted=False)
    reference = torch.nn.utils.rnn.pack_padded_sequence(padded, lengths, True, False)
    torch.testing.assert_close(packed.data, reference.data)
    back, got_lengths = P.pad_packed_sequence(packed, batch_first=True)
    torch.testing.assert_close(back, padded)
    assert list(got_lengths) == lengths
    stacked = P.pad_sequence([P.QTensor(padded[0, :2]), P.QTensor(padded[1])], True, -1.0)
    assert stacked.shape == (2, 3, 2) and (stacked[0, 2] == -1).all()


class TestDropout:
    """torch's dropout takes torch tensors: the tensor type's data is handed over."""

    def test_a_tensor_of_the_package_is_unwrapped(self):
        result = P.dropout(P.QTensor(np.ones((200, 50))), 0.5)
        assert isinstance(result, torch.Tensor)
        assert set(result.unique().tolist()) <= {0.0, 2.0}
        assert 0.4 < (result == 0).double().mean().item() < 0.6

    def test_off_when_not_training_and_gradients_flow(self):
        x = torch.ones(4, 4, requires_grad=True)
        assert torch.equal(B.dropout(x, 0, False), x)
        B.dropout(x, 0.25).sum().backward()
        assert set(x.grad.unique().tolist()) <= {0.0, torch.tensor(4 / 3).item()}

    @pytest.mark.parametrize("rate", ["0.5", None, [0.5]])
    def test_a_rate_that_is_not_a_number_is_refused(self, rate):
        with pytest.raises(TypeError):
            B.dropout(torch.ones(2), rate)


def test_initialisers_give_torch_tensors_of_the_asked_kind():
    for made in (B.initializer_zeros([2, 3], kfloat64), B.initializer_ones([2, 3], kfloat64)):
        assert made.dtype == torch.float64 and made.shape == (2, 3)
    assert B.initializer_zeros([2], kfloat64).sum() == 0 and B.initializer_ones([2], kfloat64).sum() == 2
    assert B.initializer_normal([4, 4]).dtype == torch.float32
    u = B.initializer_uniform([1000], kfloat32, -2, -1)
    assert -2 <= u.min() and u.max() <= -1
    bound = 1 / math.sqrt(64)  # kaiming uniform with a = sqrt(5): 1 / sqrt(fan_in)
    he = B.initializer_he_uniform([8, 64], kfloat32, math.sqrt(5), "fan_in", "leaky_relu")
    assert he.abs().max() <= bound and he.abs().max() > bound / 2
    xavier = B.initializer_xavier_uniform([30, 50], kfloat32, 2)
    assert xavier.abs().max() <= 2 * math.sqrt(6 / 80)


def test_in_place_initialisers_fill_a_parameter_requiring_gradients():
    w = torch.empty(16, 16, requires_grad=True)
    B.he_uniform_(w)
    assert w.abs().max() <= 1 / math.sqrt(16) and w.requires_grad and w.is_leaf
    B.zeros_(w)
    assert not w.any()
    B.ones_(w)
    assert (w == 1).all()
    B.xavier_normal_(w, 1)
    assert w.std() > 0


def test_random_fills_follow_their_distribution():
    t = P.QTensor(np.zeros(20000), requires_grad=True)
    t.fill_rand_uniform_(3)
    assert 0 <= t.data.min() and t.data.max() < 3
    t.fill_rand_signed_uniform_(2)
    assert t.data.min() < -1.5 and t.data.max() > 1.5 and t.data.abs().max() <= 2
    t.fill_rand_normal_(5, 2)
    assert abs(t.data.mean().item() - 5) < 0.1 and abs(t.data.std().item() - 2) < 0.1
    t.fill_rand_binary_(0.75)
    assert set(t.data.unique().tolist()) == {0.0, 1.0}
    assert abs(t.data.mean().item() - 0.25) < 0.02
    t.fill_rand_uniform_with_bound_(-1, 1)
    assert t.data.min() >= -1 and t.data.max() <= 1
    assert t.requires_grad and t.data.is_leaf


def test_sampling_and_seed():
    B.set_random_seed(11)
    assert B.get_random_seed() == 11
    first = P.multinomial(P.QTensor([[0.0, 1.0, 1.0, 0.0], [1.0, 0.0, 0.0, 1.0]]), 2)
    B.set_random_seed(11)
    again = P.multinomial(P.QTensor([[0.0, 1.0, 1.0, 0.0], [1.0, 0.0, 0.0, 1.0]]), 2)
    torch.testing.assert_close(first, again)
    assert sorted(first[0].tolist()) == [1, 2] and sorted(first[1].tolist()) == [0, 3]
    counts = P.binomial(10, P.QTensor(np.full(5000, 0.3)))
    assert abs(counts.mean().item() - 3) < 0.1 and counts.max() <= 10
    assert (P.binomial(P.QTensor(np.array([0.0, 4.0])), P.QTensor(np.array([0.5, 1.0]))) == torch.tensor([0.0, 4.0],
            dtype=torch.float64)).all()


def test_matmul_past_four_axes_keeps_the_batch_axes():
    rng = np.random.default_rng(3)
    a, b = rng.standard_normal((2, 3, 4, 5, 6)), rng.standard_normal((2, 3, 4, 6, 7))
    got = P.matmul(torch.tensor(a), torch.tensor(b))
    np.testing.assert_allclose(got.numpy(), a @ b, atol=1e-12)
