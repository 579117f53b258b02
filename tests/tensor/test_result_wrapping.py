"""Wrapping core results into tensors: the direct road under the native
backend must give what the constructor gives, and the backend modules bind the
tensor package's ``to_tensor`` when an operation first runs."""

import numpy as np
import pytest

import pytorvane.tensor as P
import pytorvane.tensor.tensor as T
from pytorvane import _core
from pytorvane.dtype import kfloat64
from pytorvane.native.utils import bind_on_first_call
from pytorvane.tensor import QTensor

A = np.arange(6.0, dtype=np.float32).reshape(2, 3)


def core(requires_grad=False):
    c = _core.Tensor(A)
    c.requires_grad = requires_grad
    return c


@pytest.mark.parametrize("requires_grad", [False, True])
def test_wrapped_result_has_the_fields_the_constructor_gives(requires_grad):
    raw = core(requires_grad)
    wrapped = P.to_tensor(raw)
    built = QTensor(raw, False, None, raw.device, raw.dtype)
    assert type(wrapped) is QTensor and wrapped.data is raw
    assert wrapped.requires_grad is requires_grad
    # Same fields in the same order (the order the instances share), same values but the stamp.
    fields, expected = vars(wrapped), vars(built)
    assert list(fields) == list(expected)
    assert {k: v for k, v in fields.items() if k != "id"} == {k: v for k, v in expected.items() if k != "id"}
    assert isinstance(wrapped.id, int) and wrapped.nodes is not built.nodes


def test_a_backend_that_converts_core_tensors_is_honoured(monkeypatch):
    backend = T.global_backend
    native = type(backend).create_tensor
    monkeypatch.setattr(backend, "create_tensor", lambda data, device, dtype: native(data, device, kfloat64))
    wrapped = P.to_tensor(core())
    assert wrapped.dtype == kfloat64
    np.testing.assert_array_equal(wrapped.to_numpy(), A)


def test_a_stand_in_binds_the_tensor_function_on_its_first_call():
    namespace = {}
    namespace["to_tensor"] = bind_on_first_call(namespace, "to_tensor")
    result = namespace["to_tensor"](core())
    assert isinstance(result, QTensor)
    assert namespace["to_tensor"] is P.to_tensor


@pytest.mark.parametrize(
    "call, oracle",
    [
        (lambda t: t.add_(t), lambda a: a + a),  # the operand is the target itself
        (lambda t: t.sub_(t.reshape([3, 2]).reshape([2, 3])), lambda a: a - a),  # a view of the target
        (lambda t: t.mul_(A.astype(np.float32)), lambda a: a * A),  # numpy operand of the same shape
        (lambda t: t.sub_([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]), lambda a: a - [[1, 2, 3], [4, 5, 6]]),
        (lambda t: t.sub_(QTensor(np.float32([1.0, 2.0, 3.0]))), lambda a: a - [1, 2, 3]),  # broadcast row
    ],
)
def test_in_place_operands_of_the_target_shape_or_broadcast(call, oracle):
    t = QTensor(A.copy())
    assert call(t) is t
    np.testing.assert_allclose(t.to_numpy(), oracle(A.copy()))
