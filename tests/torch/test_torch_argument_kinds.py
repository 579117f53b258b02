"""What each torch backend operation hands its target: defaults, converted
parameter kinds and refusals, checked with a recording stand-in for the target."""

import pytest

torch = pytest.importorskip("torch")

from pytorvane.torch import TorchNativeBackend as B  # noqa: E402
from pytorvane.torch import torch_direct_backend as module  # noqa: E402

T, U, V = object(), object(), object()
SQRT_5 = 5 ** 0.5


@pytest.fixture
def target(monkeypatch):
    """Replaces a module-level target by a recorder: ``target(name)`` returns its call list."""
    def install(name):
        calls = []

        def recorder(*args, **kwargs):
            calls.append((args, kwargs) if kwargs else args)
            return "result"

        monkeypatch.setattr(module, name, recorder)
        return calls
    return install


# (target name, call, arguments the target receives, what the operation returns)
PASSED = [
    ("ones", lambda: B.ones([2, 3]), ([2, 3], None, None), "result"),
    ("eye", lambda: B.eye(3.0, -1, requires_grad=1), (3, -1, 0, None, True), "result"),
    ("arange", lambda: B.arange(0, 10), (0, 10, 1, 0, None, False), "result"),
    ("randn", lambda: B.randn([2]), ([2], 0.0, 1.0, 0, None, False), "result"),
    ("randu", lambda: B.randu([2], 0.0, 1.0, requires_grad=1), ([2], 0.0, 1.0, 0, None, 1), "result"),
    ("GPU", lambda: B.GPU(T), (T, 1000), "result"),
    ("to_numpy", lambda: B.to_numpy(T, copy=0), (T, False), "result"),
    ("convert_to_device_dtype", lambda: B.convert_to_device_dtype(T, dtype=U, device=V), (T, V, U), "result"),
    ("he_uniform_", lambda: B.he_uniform_(T), (T, SQRT_5, "fan_in", "leaky_relu"), None),
    ("xavier_normal_", lambda: B.xavier_normal_(T), (T, 1), None),
    ("initializer_normal", lambda: B.initializer_normal([2]), ([2], None, 0, 1), "result"),
    ("initializer_xavier_normal", lambda: B.initializer_xavier_normal([2]), ([2], None, 1), "result"),
    ("fill_rand_normal_", lambda: B.fill_rand_normal_(T), (T, 0, 1, True), "result"),
    ("fill_rand_normal_", lambda: B.fill_rand_normal_(T, 0, 1, None), (T, 0, 1, False), "result"),
    ("fill_rand_normal_", lambda: B.fill_rand_normal_(T, 0, 1, 2), (T, 0, 1, True), "result"),
    ("fill_rand_binary_", lambda: B.fill_rand_binary_(T), (T, 0.5), "result"),
    ("uniform_", lambda: B.uniform_(T), (T, 0, 1), "result"),
    ("copy_data_from", lambda: B.copy_data_from(T, U), (T, U), None),
    ("copy_data_from", lambda: B.copy_(src=U, dst=T), (T, U), None),
    ("multinomial", lambda: B.multinomial(T, 2.9), (T, 2), "result"),
    ("multinomial", lambda: B.multinomial(T, True), (T, 1), "result"),
    ("set_random_seed", lambda: B.set_random_seed(7), (7,), None),
    ("where", lambda: B.where(t2=V, condition=T, t1=U), (T, U, V), "result"),
    ("is_nonzero", lambda: B.is_nonzero(T), (T,), "result"),
    ("_max", lambda: B.max(T), (T, None, None), "result"),
    ("frobenius_norm", lambda: B.frobenius_norm(T, 1.0), (T, 1, False), "result"),
    ("frobenius_norm", lambda: B.frobenius_norm(T, None, None), (T, None, None), "result"),
    ("sort", lambda: B.sort(T, 0, stable=0), (T, 0, False, False), "result"),
    ("argsort", lambda: B.argsort(T, 0, stable=0), (T, 0, False, 0), "result"),
    ("cumsum", lambda: B.cumsum(T, 1.9), (T, 1), "result"),
    ("topk", lambda: B.topk(T, 2.0), (T, 2, -1, True), "result"),
    ("argtopk", lambda: B.argtopk(T, 1, 0, 0), (T, 1, 0, False), "result"),
    ("var", lambda: B.var(T, unbiased=0, keepdim=[]), (T, None, False, 0), "result"),
    ("median", lambda: B.median(T, 0, False), (T, 0, False), "result"),
    ("matmul", lambda: B.default_matmul2d(T, U), (T, U), "result"),
    ("diagonal", lambda: B.diagonal(T, dim2=2.0), (T, 0, 0, 2), "result"),
    ("diag", lambda: B.diag(T, 1.5), (T, 1), "result"),
    ("is_not_dense", lambda: B.is_not_dense(T), (T,), "result"),
    ("flatten", lambda: B.flatten(T, 1.9, 3.0), (T, 1, 3), "result"),
    ("stack", lambda: B.stack([T, U], True), ([T, U], 1), "result"),
    ("unbind", lambda: B.unbind(T), (T, 0), "result"),
    ("pad", lambda: B.pad(T, [1, 1]), (T, [1, 1], 0), "result"),
    ("gather", lambda: B.gather(T, 1.0, U), (T, 1, U), "result"),
    ("permute", lambda: B.transpose(T, dim=[1, 0]), (T, [1, 0]), "result"),
    ("masked_fill_", lambda: B.masked_fill_(T, U, 0.5), (T, U, 0.5), None),
    ("getitem", lambda: B.getitem(T, (0, slice(None))), (T, (0, slice(None))), "result"),
    ("scaled_softmax", lambda: B.scaled_softmax(T, 1), (T, 1.0), "result"),
    ("pack_padded_sequence", lambda: B.pack_padded_sequence(T, [3, 2]), (T, [3, 2], False, True), "result"),
    ("pad_sequence", lambda: B.pad_sequence([T]), ([T], False, 0), "result"),
    ("pad_sequence", lambda: B.pad_sequence([T], 1, 0.5), ([T], True, 0.5), "result"),
    ("pad_packed_sequence", lambda: B.pad_packed_sequence(T, U, None, None, False, 0, None),
     (T, U, None, None, False, 0, None), "result"),
    ("backward", lambda: B.backward(T, U, 1), (T, U, True), None),
    ("backward", lambda: B.backward(T), (T, None, False), None),
    ("backward", lambda: B.backward(T, U, ""), (T, U, False), None),
    ("set_grad_enabled", lambda: B.set_grad_enabled(True), ((), {"flag": True}), "result"),
]


@pytest.mark.parametrize("name, call, passed, returned", PASSED, ids=[f"{i}-{row[0]}" for i, row in enumerate(PASSED)])
def test_target_receives_converted_arguments_in_order(target, name, call, passed, returned):
    calls = target(name)
    assert call() == returned
    assert calls == [passed]
    for got, want in zip(calls[0], passed):
        assert type(got) is type(want)


# (target name, call): refused with TypeError before the target is reached
REFUSED = [
    ("randn", lambda: B.randn([2], mean=0.5)),
    ("randu", lambda: B.randu([2])),
    ("he_normal_", lambda: B.he_normal_(T, 0.0, "fan_in")),
    ("initializer_xavier_uniform", lambda: B.initializer_xavier_uniform([2])),
    ("initializer_normal", lambda: B.initializer_normal([2], torvane_dtype=None)),
    ("initializer_uniform", lambda: B.initializer_uniform([2], dtype=None)),
    ("multinomial", lambda: B.multinomial(T, "2")),
    ("less", lambda: B.less(T)),
    ("logical_and", lambda: B.logical_and(t=T, t2=U)),
    ("_max", lambda: B.max(T, 0, 1)),
    ("frobenius_norm", lambda: B.frobenius_norm(T, "0")),
    ("median", lambda: B.median(T, 0)),
    ("sort", lambda: B.sort(T)),
    ("cumsum", lambda: B.cumsum(T, None)),
    ("topk", lambda: B.topk(T, None)),
    ("einsum", lambda: B.einsum(None, (T,))),
    ("triu", lambda: B.triu(T)),
    ("tensordot", lambda: B.tensordot(T, U, 1)),
    ("flatten", lambda: B.flatten(T, "1")),
    ("stack", lambda: B.stack([T], None)),
    ("scatter", lambda: B.scatter(T, "0", U, V)),
    ("scaled_softmax", lambda: B.scaled_softmax(T, "a")),
    ("softmax", lambda: B.softmax(T)),
    ("pack_padded_sequence", lambda: B.pack_padded_sequence(T, (3, 2))),
    ("clone", lambda: B.clone(T, torch.contiguous_format)),
    ("relu", lambda: B.relu(input=T)),
]


@pytest.mark.parametrize("name, call", REFUSED, ids=[f"{i}-{row[0]}" for i, row in enumerate(REFUSED)])
def test_refused_arguments_never_reach_the_target(target, name, call):
    calls = target(name)
    with pytest.raises(TypeError):
        call()
    assert calls == []


@pytest.mark.parametrize("call, message", [
    (lambda: B.multinomial(T, "2"), "Argument 'num_samples' has incorrect type (expected int, got str)"),
    (lambda: B.max(T, 0, 1), "Argument 'keepdim' has incorrect type (expected bool, got int)"),
    (lambda: B.pack_padded_sequence(T, (3,)), "Argument 'lengths' has incorrect type (expected list, got tuple)"),
    (lambda: B.select(T, None), "Argument 'index' has incorrect type (expected list, got NoneType)"),
])
def test_refusal_messages_name_the_parameter(call, message):
    with pytest.raises(TypeError) as error:
        call()
    assert str(error.value) == message


def test_zeros_needs_its_device_and_dtype():
    with pytest.raises(TypeError):
        B.zeros([2, 3])
    made = B.zeros([2, 3], dtype=7, device=0)
    assert made.dtype == torch.float64 and not made.any()


@pytest.mark.parametrize("index", [[], [":"]])
def test_slice_text_selection_is_refused(index):
    with pytest.raises(NotImplementedError):
        B.select(T, index)


def test_normal_fill_calls_the_method_of_its_argument():
    class Weight:
        def normal_(self, *args):
            self.args = args
            return self

    w = Weight()
    assert B.normal_(w) is None and w.args == (0, 1)
    assert type(w.args[0]) is int


def test_the_module_binding_after_the_star_import_wins(target):
    from pytorvane.torch import utils

    assert module.unary_operators_preprocess is utils._unary_operators_preprocess
    assert module.get_torvane_dtype is utils.get_torvane_dtype
    assert module.all_reduce.__module__ == "pytorvane.torch._distributed"
    calls = target("real")
    assert B.real(T) == "result" and calls == [(T,)]
