"""Argument-binding failures of the tensor API carry the API's own texts
("add() takes exactly 2 positional arguments (1 given)"), for the module
functions, the QTensor methods and the backend operations alike; good calls
and errors raised inside a function are untouched."""

import inspect
import pickle

import numpy as np
import pytest

import pytorvane.tensor as T
import pytorvane.tensor._functions as functions
from pytorvane import _core
from pytorvane.backends import global_backend
from pytorvane.native.autograd._gradflow_impl import Torvane_Native_Autograd_Impl_Backend as Native
from pytorvane.tensor import QTensor
from pytorvane.utils._args import unpack

def t22():
    return QTensor(np.arange(4.0).reshape(2, 2))


def takes(name, bound, count, given):
    return f"{name}() takes {bound} {count} positional argument{'' if count == 1 else 's'} ({given} given)"


@pytest.mark.parametrize("call, text", [
    # QTensor methods: the count includes self
    (lambda: t22().fill_(), takes("fill_", "exactly", 2, 1)),
    (lambda: t22().unsqueeze(), takes("unsqueeze", "exactly", 2, 1)),
    (lambda: t22().exp(1), takes("exp", "exactly", 1, 2)),
    (lambda: t22().mean(0, False, 1), takes("mean", "at most", 3, 4)),
    (lambda: t22().narrow(0, 0), takes("narrow", "exactly", 4, 3)),
    (lambda: QTensor.fill_(t22()), takes("fill_", "exactly", 2, 1)),
    (lambda: t22().mean(axis=0), "mean() got an unexpected keyword argument 'axis'"),
    (lambda: t22().mean(0, dim=1), "mean() got multiple values for keyword argument 'dim'"),
    # module functions
    (lambda: T.add(t22()), takes("add", "exactly", 2, 1)),
    (lambda: T.where(t22(), t22()), takes("where", "exactly", 3, 2)),
    (lambda: T.permute(t22()), takes("permute", "exactly", 2, 1)),
    (lambda: T.full([2, 2]), takes("full", "at least", 2, 1)),
    (lambda: T.binomial(1000), takes("binomial", "exactly", 2, 1)),
    (lambda: T.randn(), takes("randn", "at least", 1, 0)),
    (lambda: T.sort(t22()), takes("sort", "at least", 2, 1)),
    (lambda: T.sort(t22(), 0, False, True, 1), takes("sort", "at most", 4, 5)),
    (lambda: T.clip(), takes("clip", "at least", 1, 0)),
    (lambda: T.clip(t22(), 1, 2, 3), takes("clip", "at most", 3, 4)),
    (lambda: T.clamp(t22(), 1, 2, 3), takes("clip", "at most", 3, 4)),   # an alias reports its function's name
    (lambda: T.sum(t22(), 0, False, 1), takes("sums", "at most", 3, 4)),
    (lambda: T.l2_norm(t22(), 0, False, 1), takes("frobenius_norm", "at most", 3, 4)),
    # keywords: a required parameter left unfilled counts the leading ones filled
    (lambda: T.clip(min_val=1), takes("clip", "at least", 1, 0)),
    (lambda: T.add(t22(), t1=t22()), takes("add", "exactly", 2, 1)),
    (lambda: T.add(t2=t22()), takes("add", "exactly", 2, 0)),
    (lambda: T.add(t22(), t22(), t3=t22()), "add() got an unexpected keyword argument 't3'"),
    (lambda: T.add(t22(), t22(), t1=t22()), "add() got multiple values for keyword argument 't1'"),
    # backend operations, through the active backend and through the class
    (lambda: global_backend.exp(t22(), t22()), takes("exp", "exactly", 1, 2)),
    (lambda: Native.exp(t22(), t22()), takes("exp", "exactly", 1, 2)),
    (lambda: global_backend.clip(), takes("clip", "at least", 1, 0)),
    (lambda: global_backend.clip(t22(), 1, 2, 3), takes("clip", "at most", 3, 4)),
    (lambda: global_backend.transpose(t22()), takes("transpose", "exactly", 2, 1)),
    (lambda: global_backend.logspace(0, 1, 3), takes("logspace", "at least", 4, 3)),
    (lambda: global_backend.zeros_like(), takes("zeros_like", "at least", 1, 0)),
    (lambda: global_backend.exp(t22(), x=t22()), "exp() got an unexpected keyword argument 'x'"),
    (lambda: global_backend.exp(x=t22()), takes("exp", "exactly", 1, 0)),  # the unfilled parameter is reported first
])
def test_binding_failures_use_the_api_texts(call, text):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == text


def _probe(a, b=1, /, c=2, *rest, d, e=3):
    return (a, b, c, rest, d, e)


@pytest.mark.parametrize("args, kwargs, text", [
    ((), {"d": 0}, takes("_probe", "at least", 1, 0)),
    ((1,), {}, "_probe() needs keyword-only argument d"),
    ((1,), {"a": 1, "d": 0}, "_probe() got an unexpected keyword argument 'a'"),   # positional-only
    ((1, 2, 3), {"c": 1, "d": 0}, "_probe() got multiple values for keyword argument 'c'"),
])
def test_signature_kinds(args, kwargs, text):
    probe = _core.api_function(_probe)
    assert probe(1, 2, 3, 4, d=5) == (1, 2, 3, (4,), 5, 3)
    with pytest.raises(TypeError) as info:
        probe(*args, **kwargs)
    assert str(info.value) == text


def test_errors_raised_inside_the_function_are_untouched():
    def inner(x):
        raise TypeError("inner() missing 1 required positional argument: 'y'")

    def outer(x):
        return inner()  # a binding failure one frame down belongs to the function, not its caller

    for function, text in ((inner, "inner() missing 1 required positional argument: 'y'"),
                           (outer, "inner() missing 1 required positional argument: 'x'")):
        with pytest.raises(TypeError) as info:
            _core.api_function(function)(1)
        assert str(info.value).endswith(text)


def test_wrapped_functions_keep_their_identity():
    assert T.add.__name__ == "add" and T.add.__wrapped__.__module__ == "pytorvane.tensor._functions"
    assert list(inspect.signature(T.add).parameters) == ["t1", "t2"]
    assert list(inspect.signature(t22().mean).parameters) == ["dim", "keepdim"]
    assert t22().mean.__doc__ == QTensor.mean.__wrapped__.__doc__
    assert T.clamp is T.clip and QTensor.is_floating_point is QTensor.is_float
    assert inspect.getattr_static(Native, "div") is inspect.getattr_static(Native, "divide")
    assert pickle.loads(pickle.dumps(T.add)) is T.add
    assert pickle.loads(pickle.dumps(QTensor.mean)) is QTensor.mean
    np.testing.assert_array_equal(t22().mean(dim=0).numpy(), [1.0, 2.0])


class _Pair:
    def __init__(self, items):
        self.items = items

    def __iter__(self):
        return iter(self.items)


@pytest.mark.parametrize("values, text", [
    ((1, 2, 3), "too many values to unpack (expected 2)"),
    ([1], "need more than 1 value to unpack"),
    ((), "need more than 0 values to unpack"),
    (_Pair([1, 2, 3]), "too many values to unpack (expected 2)"),
    (_Pair([]), "need more than 0 values to unpack"),
])
def test_unpacking_texts(values, text):
    with pytest.raises(ValueError) as info:
        unpack(values, 2)
    assert str(info.value) == text


def test_unpack_reads_any_iterable_of_the_right_length():
    assert unpack(_Pair(["a", "b"]), 2) == ("a", "b")
    assert unpack([1, 2], 2) == (1, 2)


@pytest.mark.parametrize("result, text", [
    ((1, 2, 3), "too many values to unpack (expected 2)"),
    ((1,), "need more than 1 value to unpack"),
])
def test_eigh_reports_a_backend_pair_of_the_wrong_length(monkeypatch, result, text):
    class Backend:
        @staticmethod
        def eigh(t):
            return result

    monkeypatch.setattr(functions, "global_backend", Backend())
    with pytest.raises(ValueError, match=text.replace("(", r"\(").replace(")", r"\)")):
        T.eigh(t22())
