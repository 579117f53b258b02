"""The adapters' host-array and Cirq-symbol helpers of pytorvane.utils.utils."""

import cirq
import numpy as np
import pytest
import sympy

from pytorvane import _core
from pytorvane.utils.utils import (
    bind_cirq_symbol,
    get_circuit_symbols,
    merge_cirq_paramsolver,
    validate_compatible_grad,
    validate_compatible_input,
    validate_compatible_output,
)


@pytest.mark.parametrize("shape", [(3,), (1, 3)])
@pytest.mark.parametrize("as_core", [False, True])
def test_input_gives_one_samples_features_as_a_new_vector(shape, as_core):
    values = np.arange(3.0).reshape(shape)
    features = validate_compatible_input(_core.Tensor(values) if as_core else values)
    assert features.shape == (3,)
    np.testing.assert_array_equal(features, [0.0, 1.0, 2.0])
    features[0] = 9.0  # the shift functions build new arrays, but a caller may write
    assert values.reshape(-1)[0] == 0.0


@pytest.mark.parametrize("shape", [(2, 3), (1, 1, 3)])
def test_input_of_several_samples_is_refused(shape):
    with pytest.raises(ValueError, match="one sample"):
        validate_compatible_input(np.zeros(shape))


OUTPUTS = {
    # name: (results, batched, expected)
    "scalars of a batch": ([0.5, -1, np.float32(2)], True, [[0.5], [-1.0], [2.0]]),
    "vectors of a batch": ([[1, 2], np.array([3.0, 4.0])], True, [[1, 2], [3, 4]]),
    "one sample, scalar": ([0.25], False, [[0.25]]),
    "one sample, vector": ([np.array([1.0, 2.0, 3.0])], False, [[1, 2, 3]]),
    "one sample, row": ([np.array([[1.0, 2.0]])], False, [[1, 2]]),
    "complex with rounding noise": ([1 + 1e-17j, 0.5 - 3e-18j], True, [[1.0], [0.5]]),
}


@pytest.mark.parametrize("case", OUTPUTS)
def test_output_is_b_by_k_float64(case):
    results, batched, expected = OUTPUTS[case]
    out = validate_compatible_output(results, batched)
    assert out.dtype == np.float64
    np.testing.assert_array_equal(out, expected)


@pytest.mark.parametrize("results, batched, match", [
    ([[1.0, 2.0], [3.0]], True, "inhomogeneous"),
    ([0.5 + 0.5j], False, "real numbers"),
    ([0.5, None], True, "real numbers, got None$"),      # numpy would make it a NaN
    ([np.array([1.0, 2.0]), None], True, "real numbers, got None$"),
    (["0.5"], False, "real numbers, got text$"),
    ([{"z": 0.5}], False, "real numbers, got dict$"),
    ([], True, "at least one"),
    ([1.0, 2.0], False, "one sample"),
])
def test_output_refuses_what_is_no_layer_output(results, batched, match):
    with pytest.raises(ValueError, match=match):
        validate_compatible_output(results, batched)


@pytest.mark.parametrize("shape, expected", [((2, 3), (2, 3)), ((3,), (1, 3)), ((), (1, 1)), ((2, 1, 3), (2, 3))])
def test_grad_is_b_by_k(shape, expected):
    g = np.arange(float(np.prod(shape))).reshape(shape)
    out = validate_compatible_grad(_core.Tensor(g))
    assert out.shape == expected and out.dtype == np.float64
    np.testing.assert_array_equal(out.reshape(-1), g.reshape(-1))


def test_symbols_split_into_weights_and_inputs_in_natural_order():
    q = cirq.LineQubit(0)
    names = ["x10", "w10", "x2", "theta", "w9", "x0", "w1"]
    s = {n: sympy.Symbol(n) for n in names}
    circuit = cirq.Circuit([cirq.rx(s[n])(q) for n in names[:-1]] + [cirq.ry(2 * s["w1"] + 0.5)(q)])
    weights, inputs = get_circuit_symbols(circuit)
    assert [str(w) for w in weights] == ["theta", "w1", "w9", "w10"]
    assert [str(x) for x in inputs] == ["x0", "x2", "x10"]
    assert all(isinstance(v, sympy.Symbol) for v in weights + inputs)


def test_bindings_merge_into_a_resolver_of_every_symbol():
    w, x = sympy.symbols("w0:2"), sympy.symbols("x0:3")
    resolver = merge_cirq_paramsolver(bind_cirq_symbol(np.array([0.5, 1.5], dtype=np.float32), list(w)),
                                      bind_cirq_symbol(np.array([1.0, 2.0, 3.0]), list(x)))
    assert isinstance(resolver, cirq.ParamResolver)
    assert [resolver.value_of(s) for s in w + x] == [0.5, 1.5, 1.0, 2.0, 3.0]
    assert bind_cirq_symbol(None, []) == {}
    assert merge_cirq_paramsolver({}, bind_cirq_symbol(np.array([1.0]), [x[0]])).value_of(x[0]) == 1.0


@pytest.mark.parametrize("values, count", [(None, 2), (np.zeros(3), 2), (np.zeros(1), 2)])
def test_a_binding_of_the_wrong_count_is_refused(values, count):
    with pytest.raises(ValueError, match="symbols"):
        bind_cirq_symbol(values, list(sympy.symbols(f"w0:{count}")))
