"""The hand-written tensor functions' contract with the backend: which
operation each one calls, with which arguments after normalisation (default
placement and dtype, derived operands, permutations, cuts). A recording backend
stands in for the real one. The forwarders written from the op table are
checked over the whole table in tests/backends/test_op_table.py."""

import numpy as np
import pytest

import pytorvane.tensor._composite_functions as CO
import pytorvane.tensor._contraction_functions as CT
import pytorvane.tensor._functions as F
import pytorvane.tensor._padding_functions as PD
import pytorvane.tensor._selection_functions as SL
import pytorvane.tensor._shape_functions as S
import pytorvane.tensor.tensor as T
from pytorvane.device import DEV_CPU
from pytorvane.dtype import get_default_dtype, kfloat32, kfloat64, set_default_dtype


class Out:
    """A backend result; ``1 / out`` is recorded, as a tensor's reflected division."""

    def __init__(self, op, args):
        self.op, self.args = op, args

    def __rtruediv__(self, other):
        return ("rtruediv", self, other)


class Recorder:
    """Backend stand-in: every operation records its positional arguments."""

    def __init__(self):
        self.calls = []

    def __getattr__(self, op):
        def operation(*args, **kwargs):
            assert not kwargs, "backend operations are called positionally"
            self.calls.append((op, args))
            return Out(op, args)

        return operation


class Model:
    """A tensor stand-in with the attributes the functions read."""

    def __init__(self, shape=(2, 3), requires_grad=False):
        self.shape = list(shape)
        self.ndim = len(shape)
        self.device = 7
        self.dtype = kfloat64
        self.requires_grad = requires_grad
        self.calls = []

    def argmax(self, dim, keepdim):
        self.calls.append(("argmax", dim, keepdim))

    def argmin(self, dim, keepdim):
        self.calls.append(("argmin", dim, keepdim))


FUNCTION_MODULES = (F, S, SL, PD, CT, CO)


@pytest.fixture
def backend(monkeypatch):
    rec = Recorder()
    for module in FUNCTION_MODULES:
        if hasattr(module, "global_backend"):
            monkeypatch.setattr(module, "global_backend", rec)
    return rec


a, b, c = object(), object(), object()
m = Model()
m_grad = Model(requires_grad=1)

# Calls whose arguments a hand-written function derives or normalises on the
# way: (call, backend operation, positional arguments it receives).
NORMALISED = [
    # creation: None device -> CPU, None dtype -> default (kfloat32 here), like -> the model's
    (lambda: T.empty([2, 3]), "empty", ([2, 3], 0, kfloat32)),
    (lambda: T.empty([2, 3], None), "empty", ([2, 3], DEV_CPU, kfloat32)),
    (lambda: T.empty_like(m), "empty_like", (m, 7, kfloat64)),
    (lambda: T.ones_like(m_grad), "ones", (m_grad.shape, 7, kfloat64)),
    (lambda: T.ones_like(m, 0, kfloat32), "ones", (m.shape, 0, kfloat32)),
    (lambda: T.full([2, 2], 42), "full", ([2, 2], 42, 0, kfloat32)),
    (lambda: T.full_like(m, 1, dtype=kfloat32), "full_like", (m, 1, 7, kfloat32)),
    (lambda: T.zeros([2, 3], device=None), "zeros", ([2, 3], DEV_CPU, kfloat32)),
    (lambda: T.zeros_like(m, dtype=kfloat32), "zeros_like", (m, 7, kfloat32)),
    (lambda: T.arange(0, 5, 1, 0, None, 2), "arange", (0, 5, 1, 0, kfloat32, True)),
    (lambda: T.linspace(-2.5, 10, 10.9), "linspace", (-2.5, 10, 10, 0, kfloat32, False)),
    (lambda: T.logspace(0, 2, 3, 10, requires_grad=None), "logspace", (0, 2, 3, 10, 0, kfloat32, False)),
    (lambda: T.eye(3.0), "eye", (3, 0, 0, kfloat32, False)),
    (lambda: T.eye(3, 1.7, dtype=kfloat64, requires_grad=[1]), "eye", (3, 1, 0, kfloat64, True)),
    # random
    (lambda: T.randu([2, 3]), "randu", ([2, 3], 0.0, 1.0, DEV_CPU, kfloat32, False)),
    (lambda: T.randu([2, 2], 1.0, 0.0), "randu", ([2, 2], 1.0, 0.0, DEV_CPU, kfloat32, False)),
    (lambda: T.randn([2, 3], device=None, dtype=None), "randn", ([2, 3], 0.0, 1.0, DEV_CPU, kfloat32, False)),
    (lambda: T.randn_like(m_grad, 5), "randn", (m_grad.shape, 5, 1.0, 7, kfloat64, True)),
    (lambda: T.randu_like(m, max=2), "randu", (m.shape, 0.0, 2, 7, kfloat64, False)),
    # reductions and contraction
    (lambda: T.norm(a), "frobenius_norm", (a, None, False)),
    (lambda: T.norm(a, -1.0), "frobenius_norm", (a, -1, False)),
    (lambda: T.einsum("ij->ji", a), "einsum", ("ij->ji", (a,))),
    (lambda: T.einsum("bn,anm,bm->ba", a, b, c), "einsum", ("bn,anm,bm->ba", (a, b, c))),
    (lambda: T._tensordot(m, m, 2), "tensordot", (m, m, [-2, -1], [0, 1])),
    (lambda: T._tensordot(m, m, 0), "tensordot", (m, m, [], [])),
    (lambda: T._tensordot(a, b, ([1, 0], [0, 1], "ignored")), "tensordot", (a, b, [1, 0], [0, 1])),
    (lambda: T.pad_sequence([a, b]), "pad_sequence", ([a, b], False, 0)),
    (lambda: T.pad_sequence([a], 1, -1.0), "pad_sequence", ([a], True, -1.0)),
]


@pytest.mark.parametrize("call, op, args", NORMALISED)
def test_forwarded_call(backend, call, op, args):
    out = call()
    assert backend.calls == [(op, args)]
    # The backend's result comes back as it is.
    assert isinstance(out, Out) and out.op == op
    # Normalised flags reach the backend as exactly True or False.
    for got, want in zip(backend.calls[0][1], args):
        if isinstance(want, bool):
            assert got is want


def test_every_exported_name_reaches_the_tensor_module():
    for module in FUNCTION_MODULES:
        assert len(set(module.__all__)) == len(module.__all__)
        for name in module.__all__:
            assert getattr(T, name) is getattr(module, name), name


def test_default_dtype_is_read_at_each_call(backend):
    assert get_default_dtype() == kfloat32
    set_default_dtype(kfloat64)
    try:
        T.zeros([2])
        T.randn([2])
        T.eye(2)
    finally:
        set_default_dtype(kfloat32)
    (_, zeros_args), (_, randn_args), (_, eye_args) = backend.calls
    assert zeros_args[2] == randn_args[4] == eye_args[3] == kfloat64


def test_rsqrt_is_one_over_sqrt(backend):
    quotient = T.rsqrt(a)
    assert backend.calls == [("sqrt", (a,))]
    assert quotient[0] == "rtruediv" and quotient[1].op == "sqrt" and quotient[2] == 1


def test_broadcast_returns_a_new_pair_of_the_first_two_items(backend, monkeypatch):
    monkeypatch.setattr(Recorder, "broadcast", lambda self, x, y: [y, x, c], raising=False)
    assert T.broadcast(a, b) == (b, a)


def test_eigh_repacks_the_pair(backend, monkeypatch):
    monkeypatch.setattr(Recorder, "eigh", lambda self, t: [b, c], raising=False)
    assert T.eigh(a) == (b, c)
    monkeypatch.setattr(Recorder, "eigh", lambda self, t: (a, b, c), raising=False)
    with pytest.raises(ValueError):
        T.eigh(a)


def test_move_to_device_returns_the_tensor_itself(backend):
    assert T.move_to_device(a, DEV_CPU) is a
    assert backend.calls == [("move_to_device", (a, DEV_CPU))]


@pytest.mark.parametrize("call, expected", [
    (lambda: T.argmax(m), ("argmax", None, False)),
    (lambda: T.argmax(m, 1.0), ("argmax", 1, False)),
    (lambda: T.argmin(m, -1, "x"), ("argmin", -1, True)),
])
def test_argmax_argmin_call_the_tensor_method(backend, call, expected):
    m.calls.clear()
    call()
    assert m.calls == [expected] and backend.calls == []


@pytest.mark.parametrize("call, name, type_name", [
    (lambda: T.linspace(0, 1, "3"), "nums", "str"),
    (lambda: T.logspace(0, 1, None, 10), "nums", "NoneType"),
    (lambda: T.eye("3"), "size", "str"),
    (lambda: T.eye(3, 1j), "offset", "complex"),
    (lambda: T.norm(a, (0, 1)), "dim", "tuple"),
    (lambda: T.argmax(m, [0]), "dim", "list"),
    (lambda: T.chunk(m, "2"), "chunks", "str"),
    (lambda: T.split(m, 1, "0"), "dim", "str"),
    (lambda: T.accumulate((a, b)), "tensor_list", "tuple"),
])
def test_argument_type_errors_stop_before_the_backend(backend, call, name, type_name):
    expected = "int" if name != "tensor_list" else "list"
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == (
        f"Argument '{name}' has incorrect type (expected {expected}, got {type_name})")
    assert backend.calls == []


@pytest.mark.parametrize("call", [
    lambda: T.randn(),
    lambda: T.full([2, 2]),
    lambda: T.transpose(a, None, dims=1),
])
def test_binding_errors_do_not_reach_the_backend(backend, call):
    with pytest.raises(TypeError):
        call()
    assert backend.calls == []


# transpose builds the full permutation that it hands to the backend's permute
@pytest.mark.parametrize("ndim, dim, order", [
    (3, None, [2, 1, 0]),
    (1, None, [0]),
    (0, None, []),
    (4, [0, 2], [2, 1, 0, 3]),
    (3, [-1, 0], [2, 1, 0]),
    (3, (1, 1), [0, 1, 2]),
    (3, [2, 0, 1], [2, 0, 1]),
    (3, np.array([0, -1]), [2, 1, 0]),
])
def test_transpose_permutation(backend, ndim, dim, order):
    t = Model(shape=(2,) * ndim)
    T.transpose(t, dim)
    assert backend.calls == [("permute", (t, order))]


@pytest.mark.parametrize("dim, error", [([1], AssertionError), ([0, 1, 2, 0], AssertionError), (1, TypeError)])
def test_transpose_refuses_partial_orders_of_other_than_two_axes(backend, dim, error):
    with pytest.raises(error):
        T.transpose(Model(shape=(2, 3, 4)), dim)
    assert backend.calls == []


def test_padding_tranpose_dims():
    target = [1, 0]
    assert T._padding_tranpose_dims([0, 1], target) is target
    assert T._padding_tranpose_dims([5, 6, 7], [0, 2]) == [2, 6, 0]


# split and chunk cut with narrow(input, dim as given, start, length)
@pytest.mark.parametrize("call, shape, cuts", [
    (lambda t: T.split(t, 2, -2), (2, 5, 3), [(0, 2), (2, 2), (4, 1)]),
    (lambda t: T.split(t, (2, 3), -2), (2, 5, 3), [(0, 2), (2, 3)]),
    (lambda t: T.split(t, [1, 1, 1]), (3,), [(0, 1), (1, 1), (2, 1)]),
    (lambda t: T.split(t, True), (2,), [(0, 1), (1, 1)]),
    (lambda t: T.split(t, 7), (5,), [(0, 5)]),
    (lambda t: T.split(t, 2), (0, 4), []),
    (lambda t: T.split(t, []), (0, 4), []),
    (lambda t: T.split(t, (n for n in (3, 2))), (5,), [(0, 3), (3, 2)]),
    (lambda t: T.chunk(t, 2, -2), (2, 5, 3), [(0, 3), (3, 2)]),
    (lambda t: T.chunk(t, 5), (3,), [(0, 1), (1, 1), (2, 1)]),
    (lambda t: T.chunk(t, 4), (5,), [(0, 2), (2, 2), (4, 1)]),
    (lambda t: T.chunk(t, 4), (6,), [(0, 2), (2, 2), (4, 2)]),
    (lambda t: T.chunk(t, 3.9, 1), (2, 6), [(0, 2), (2, 2), (4, 2)]),
    (lambda t: T.chunk(t, 2), (0,), []),
])
def test_split_and_chunk_cuts(backend, call, shape, cuts):
    t = Model(shape=shape)
    pieces = call(t)
    assert type(pieces) is tuple and len(pieces) == len(cuts)
    dims = {call_args[1] for _, call_args in backend.calls}
    assert len(dims) <= 1  # the caller's dim, unchanged
    assert [(op, args[0], args[2], args[3]) for op, args in backend.calls] == [
        ("narrow", t, start, length) for start, length in cuts]
    assert [p.args for p in pieces] == [args for _, args in backend.calls]


@pytest.mark.parametrize("call, message", [
    (lambda t: T.split(t, 0), None),
    (lambda t: T.split(t, -1), None),
    (lambda t: T.split(t, [2, 0, 3]), None),
    (lambda t: T.split(t, (2, 2)), "split_with_sizes expects split_sizes to sum == 5, got 4."),
    (lambda t: T.split(t, []), "split_with_sizes expects split_sizes to sum == 5, got 0."),
])
def test_split_refuses_bad_sizes_before_cutting(backend, call, message):
    with pytest.raises(AssertionError) as err:
        call(Model(shape=(5,)))
    if message is not None:
        assert str(err.value) == message
    assert backend.calls == []


@pytest.mark.parametrize("call, error", [
    (lambda t: T.split(t, np.int64(2)), TypeError),
    (lambda t: T.split(t, 2.0), TypeError),
    (lambda t: T.chunk(t, 0), ZeroDivisionError),
    (lambda t: T.split(t, 2, 1), IndexError),
])
def test_split_and_chunk_errors(backend, call, error):
    with pytest.raises(error):
        call(Model(shape=(5,)))
    assert backend.calls == []


def test_packed_sequence_keeps_its_fields_unchanged():
    data, sizes, order, inverse = object(), [3, 2, 1], [1, 2, 0], [2, 0, 1]
    packed = T.PackedSequence(data, sizes, sort_indice=order, unsorted_indice=inverse)
    assert (packed.data, packed.batch_sizes, packed.sorted_indice, packed.unsorted_indice) == (
        data, sizes, order, inverse)
    assert packed.batch_sizes is sizes and not hasattr(packed, "sort_indice")


def test_view_calls_the_view_method_of_what_it_is_given(backend):
    class Viewable:
        def view(self, shape):
            return ("viewed", shape)

    assert T.view(Viewable(), [3, 2]) == ("viewed", [3, 2])
    assert backend.calls == []


def test_packed_sequence_functions_repack_the_backend_results(backend, monkeypatch):
    data, sizes, order, inverse = object(), [3, 2, 1, 1], [1, 2, 0], [2, 0, 1]
    monkeypatch.setattr(Recorder, "pack_padded_sequence",
                        lambda self, *args: self.calls.append(("pack", args)) or [data, sizes, order, inverse],
                        raising=False)
    packed = T.pack_pad_sequence(a, [4, 2, 1], batch_first=1, enforce_sorted=[])
    assert backend.calls == [("pack", (a, [4, 2, 1], True, False))]
    assert type(packed) is T.PackedSequence
    assert (packed.data, packed.batch_sizes, packed.sorted_indice, packed.unsorted_indice) == (
        data, sizes, order, inverse)

    padded, lengths = object(), object()
    monkeypatch.setattr(Recorder, "pad_packed_sequence",
                        lambda self, *args: self.calls.append(("pad", args)) or [padded, lengths], raising=False)
    result = T.pad_packed_sequence(packed, batch_first=True, padding_value=-1, total_length=5.0)
    assert result == (padded, lengths) and type(result) is tuple
    assert backend.calls[-1] == ("pad", (data, sizes, order, inverse, True, -1, 5))
    T.pad_packed_sequence(packed)
    assert backend.calls[-1] == ("pad", (data, sizes, order, inverse, False, 0, None))

    monkeypatch.setattr(Recorder, "pad_packed_sequence", lambda self, *args: (padded,), raising=False)
    with pytest.raises(ValueError):
        T.pad_packed_sequence(packed)


@pytest.mark.parametrize("call, name, expected, type_name", [
    (lambda: T.einsum(b"ij->ji", a), "equation", "str", "bytes"),
    (lambda: T.einsum(None), "equation", "str", "NoneType"),
    (lambda: T.pad_sequence((a, b)), "qtensor_list", "list", "tuple"),
    (lambda: T.pack_pad_sequence(a, (3, 2, 1)), "lengths", "list", "tuple"),
    (lambda: T.pad_packed_sequence(T.PackedSequence(a, b, None, None), total_length="5"),
     "total_length", "int", "str"),
])
def test_declared_argument_types_stop_before_the_backend(backend, call, name, expected, type_name):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == f"Argument '{name}' has incorrect type (expected {expected}, got {type_name})"
    assert backend.calls == []


@pytest.mark.parametrize("call, error, message", [
    (lambda: T.einsum("ij->ji"), AssertionError, "einsum(): must provide at least one operand"),
    (lambda: T._tensordot(a, b, -1), RuntimeError, "tensordot expects dims >= 0, but got dims=-1"),
    (lambda: T._tensordot(Model((2, 3)), Model((3, 4, 5)), 3), RuntimeError,
     "tensordot expects dims < ndim_a or ndim_b, but got dims=3"),
    (lambda: T._tensordot(a, b, np.int64(1)), IndexError, None),  # a numpy count is indexed
])
def test_contraction_checks_stop_before_the_backend(backend, call, error, message):
    with pytest.raises(error) as err:
        call()
    if message is not None:
        assert str(err.value) == message
    assert backend.calls == []
