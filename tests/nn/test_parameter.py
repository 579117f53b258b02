"""The trainable Parameter."""

import copy
import pickle

import numpy as np
import pytest

import pytorvane.nn.parameter as P
from pytorvane.device import DEV_CPU
from pytorvane.dtype import get_default_dtype, kfloat32, kfloat64, kint64, set_default_dtype
from pytorvane.nn.parameter import Parameter
from pytorvane.tensor.tensor import QTensor
from pytorvane.utils.initializer import normal


@pytest.fixture
def default_dtype():
    saved = get_default_dtype()
    yield
    set_default_dtype(saved)


def test_default_parameter():
    p = Parameter()
    assert isinstance(p, QTensor)
    assert (p.shape, p.device, p.dtype, p.requires_grad, p.nodes, p.name) == ([1, 1], DEV_CPU, kfloat32, True, [], "")
    assert p.is_leaf
    assert P.Parameter.__init__.__defaults__ == ((1, 1), normal, None, None)


def test_dtype_is_taken_at_construction(default_dtype):
    set_default_dtype(kfloat64)
    p = Parameter((3,))
    set_default_dtype(kfloat32)
    assert p.dtype == kfloat64 and p.shape == [3]
    assert Parameter((3,), dtype=kfloat64, device=DEV_CPU).dtype == kfloat64


@pytest.mark.parametrize("foreign_backend, expected_args", [(False, 1), (True, 2)])
def test_initializer_arguments(monkeypatch, foreign_backend, expected_args):
    seen = []

    def init(*args):
        seen.append(args)
        return np.full(args[0], 0.5)

    monkeypatch.setattr(P, "check_not_default_backend", lambda: foreign_backend)
    p = Parameter((2, 3), init, None, kfloat64)
    assert seen == [((2, 3),) if expected_args == 1 else ((2, 3), kfloat64)]
    np.testing.assert_array_equal(p.to_numpy(), np.full((2, 3), 0.5))


def test_initializer_errors_propagate():
    def bad(shape):
        raise RuntimeError("bad init")

    with pytest.raises(RuntimeError, match="bad init"):
        Parameter((2,), bad)


def test_pickle_round_trip():
    p = Parameter((2, 3), dtype=kfloat64)
    (p * 2).backward()
    state = p.__getstate__()
    assert list(state) == ["data", "dtype", "device", "shape", "grad"]
    assert state["shape"] == [2, 3] and state["grad"] is not None
    back = pickle.loads(pickle.dumps(p))
    assert type(back) is Parameter
    assert (back.shape, back.dtype, back.device, back.requires_grad) == ([2, 3], kfloat64, DEV_CPU, True)
    np.testing.assert_array_equal(back.to_numpy(), p.to_numpy())
    assert back.grad is None  # the saved gradient is not given back


class _Tagged(Parameter):
    """A parameter subclass with an attribute of its own."""


@pytest.mark.parametrize("trainable", [True, False])
@pytest.mark.parametrize("backend", ["pytorvane-ad", "torch"])
def test_deepcopy_is_a_leaf_parameter_of_its_own(backend, trainable):
    from pytorvane import backends

    previous = backends.get_backend_name()
    backends.set_backend(backend)
    try:
        p = _Tagged((2, 3), dtype=kfloat64)
        p.name, p.tags = "w", {"layer": [1, 2]}
        p.set_output_idx(3)
        (p * 2).sum().backward()
        p.requires_grad = trainable
        values = p.to_numpy().copy()
        q = copy.deepcopy(p)
        assert type(q) is _Tagged and q is not p
        assert (q.shape, q.dtype, q.device, q.requires_grad, q.is_leaf) == ([2, 3], kfloat64, DEV_CPU, trainable, True)
        assert (q.name, q.get_output_idx(), q.tags) == ("w", 3, {"layer": [1, 2]}) and q.tags is not p.tags
        assert q.grad is None and p.grad is not None  # the gradient stays with the original
        if trainable:
            (q * 3).sum().backward()
            np.testing.assert_array_equal(QTensor._to_numpy(q.grad), np.full((2, 3), 3.0))
            np.testing.assert_array_equal(QTensor._to_numpy(p.grad), np.full((2, 3), 2.0))
        # The values are the copy's own.
        if backend == "torch":
            q.data.detach().fill_(0.0)
        else:
            q.copy_value_from(QTensor(np.zeros((2, 3))))
        np.testing.assert_array_equal(p.to_numpy(), values)
        # One copy however often the parameter is reached.
        pair = copy.deepcopy([p, {"again": p}])
        assert pair[0] is pair[1]["again"]
    finally:
        backends.set_backend(previous)


def test_setstate_missing_key():
    p = Parameter((2,))
    with pytest.raises(KeyError):
        p.__setstate__({"data": p.data})


def test_init_from_tensor_takes_values_and_dtype():
    p = Parameter((2,))
    keep = p
    p.init_from_tensor(QTensor(np.array([1.0 + 1e-12, 2.0])))
    assert keep is p
    assert p.dtype == kfloat64 and p.requires_grad
    np.testing.assert_array_equal(p.to_numpy(), [1.0 + 1e-12, 2.0])


def test_init_from_tensor_refuses_integer_values():
    p = Parameter((2,))
    before = p.to_numpy()
    with pytest.raises(ValueError, match=r"^init_from_tensor\(\) only accepts float or complex data type\.$"):
        p.init_from_tensor(QTensor([1, 2], dtype=kint64))
    np.testing.assert_array_equal(p.to_numpy(), before)


def test_repr_names_the_class():
    assert "\n<Parameter [1, 1] " in repr(Parameter())


def test_nn_module_reexports_the_class():
    module = pytest.importorskip("pytorvane.nn.module")
    if not hasattr(module, "Parameter"):
        pytest.skip("pytorvane.nn.module does not re-export Parameter yet")
    assert module.Parameter is Parameter
