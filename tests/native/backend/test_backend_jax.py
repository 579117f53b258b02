import sys
import types

import numpy as np
import pytest

from pytorvane import _core
from pytorvane.tensor import QTensor

jax = pytest.importorskip("jax")
BRIDGE = "pytorvane.qnn.vqc.tn.native.jax_link_torvane"


def test_core_tensor_leaves_without_a_copy(B):
    t = QTensor(np.arange(6, dtype=np.float32).reshape(2, 3))
    array = B.convert_to_jax(t.data)
    assert isinstance(array, jax.Array)
    assert array.unsafe_buffer_pointer() == t.data.data_ptr()
    np.testing.assert_array_equal(np.asarray(array), np.arange(6).reshape(2, 3))


def test_non_contiguous_core_tensor_keeps_its_logical_layout(B):
    base = np.arange(6, dtype=np.float32).reshape(2, 3)
    view = _core.torvane.autograd.transpose(QTensor(base).data, 0, 1)
    np.testing.assert_array_equal(np.asarray(B.convert_to_jax(view)), base.T)


@pytest.mark.parametrize("make", [lambda: QTensor([1.0]), lambda: 3, lambda: [1, 2], lambda: "text"])
def test_other_values_pass_unchanged(B, make):
    value = make()
    assert B.convert_to_jax(value) is value


def test_jax_and_numpy_arrays(B):
    array = jax.numpy.ones(3)
    assert B.convert_to_jax(array) is array
    converted = B.convert_to_jax(np.array([1.0, 2.0], dtype=np.float32))
    assert isinstance(converted, jax.Array)
    np.testing.assert_array_equal(np.asarray(converted), [1.0, 2.0])


@pytest.fixture
def bridge(monkeypatch):
    """A recording bridge module in place of the JAX autograd bridge."""
    module = types.ModuleType(BRIDGE)
    module.calls = []
    module._to_core_tensor = lambda x: _core.Tensor(np.atleast_1d(np.asarray(x)), 0, -1)

    def jax_circuit_torvane_autograd(fun, **options):
        module.calls.append((fun, options))
        return "wrapped"

    module.jax_circuit_torvane_autograd = jax_circuit_torvane_autograd
    monkeypatch.setitem(sys.modules, BRIDGE, module)
    return module


@pytest.mark.parametrize("value, expected", [(3, [3]), (2.5, [2.5]), (np.arange(4.0).reshape(2, 2), [[0, 1], [2, 3]])])
def test_from_jax_wraps_what_the_bridge_converts(B, bridge, value, expected):
    t = B.from_jax(value)
    assert isinstance(t, QTensor)
    np.testing.assert_array_equal(np.asarray(t.data), expected)


@pytest.mark.parametrize("kwargs, expected", [
    ({}, {"jit": True, "vmap": True, "vmap_in_axes": None}),
    ({"vmap": False, "vmap_in_axes": 0}, {"jit": True, "vmap": False, "vmap_in_axes": 0}),
])
def test_jax_circuit_autograd_passes_its_options_on(B, bridge, kwargs, expected):
    def fun(x):
        return x

    assert B.jax_circuit_autograd(fun, **kwargs) == "wrapped"
    assert bridge.calls == [(fun, expected)]
