"""What a user's run returns is checked alike in the forward and in every
shifted run of the gradients, for both adapters on real Qiskit and Cirq
circuits: complex results, None and text are refused with the forward's
message (no gradient lands, the weights stay), rounding noise in an imaginary
part is taken as the real number in both passes."""

import numpy as np
import pytest

from pytorvane.dtype import kfloat64
from pytorvane.qnn.utils.cirqadapter import CirqAdapter
from pytorvane.qnn.utils.qiskitadapter import QiskitAdapter
from pytorvane.tensor import QTensor

from ._interop_circuits import N_CIRQ, N_QISKIT, P_CIRQ, P_QISKIT, CirqExact, QiskitExact

B = 2


class Altered:
    """The circuit's own results for the first ``good`` runs, ``alter`` of them afterwards."""

    def __init__(self, inner, alter, good):
        self.inner, self.alter, self.good, self.runs = inner, alter, good, 0
        if hasattr(inner, "_circuit"):
            self._circuit = inner._circuit

    def run(self, *args, **kwargs):
        self.runs += 1
        value = self.inner.run(*args, **kwargs)
        return value if self.runs <= self.good else self.alter(value)


ADAPTERS = {
    # name: (layer class, circuit, features, weights, whether the input gets a gradient)
    "qiskit": (QiskitAdapter, QiskitExact, N_QISKIT, P_QISKIT, True),
    "cirq": (CirqAdapter, CirqExact, N_CIRQ, P_CIRQ, False),
}

# The run after which results turn bad: none of the forward's, the first
# weight-shifted one, the first input-shifted one (weights are shifted first).
PHASES = {
    "forward": lambda weights, features: 0,
    "weight shifts": lambda weights, features: B,
    "input shifts": lambda weights, features: B + 2 * B * weights,
}

BAD = {
    "complex": (lambda value: value + 0.25j, "complex values"),
    "None": (lambda value: None, "None"),
    "text": (lambda value: str(value), "text"),
    "None among K results": (lambda value: [value, None], "None"),
}


def layer_and_input(adapter, alter, good):
    layer_class, circuit, features, weights, input_grad = ADAPTERS[adapter]
    layer = layer_class(Altered(circuit(), alter, good), weights)
    layer.m_para.init_from_tensor(QTensor(np.linspace(0.1, 1.2, weights), dtype=kfloat64))
    x = QTensor(np.linspace(-1, 1, B * features).reshape(B, features), dtype=kfloat64, requires_grad=input_grad)
    return layer, x


@pytest.mark.parametrize("bad", BAD)
@pytest.mark.parametrize("phase", PHASES)
@pytest.mark.parametrize("adapter", ADAPTERS)
def test_a_result_that_is_no_real_number_is_refused_in_every_pass(adapter, phase, bad):
    _, _, features, weights, input_grad = ADAPTERS[adapter]
    if phase == "input shifts" and not input_grad:
        pytest.skip("the Cirq adapter computes no input gradient")
    alter, what = BAD[bad]
    layer, x = layer_and_input(adapter, alter, PHASES[phase](weights, features))
    before = layer.m_para.to_numpy().copy()
    message = f"^the circuit's run should return real numbers, got {what}$"
    if phase == "forward":
        with pytest.raises(ValueError, match=message):
            layer(x)
        return
    y = layer(x)
    with pytest.raises(ValueError, match=message):
        y.sum().backward()
    assert layer.m_para.grad is None and x.grad is None
    np.testing.assert_array_equal(layer.m_para.to_numpy(), before)


@pytest.mark.parametrize("adapter", ADAPTERS)
def test_rounding_noise_in_an_imaginary_part_is_taken_as_real_in_both_passes(adapter):
    results = {}
    for noise in (0.0, 1e-17j):
        layer, x = layer_and_input(adapter, lambda value, noise=noise: value + noise, 0)
        y = layer(x)
        y.sum().backward()
        results[noise] = (y.to_numpy(), layer.m_para.grad.to_numpy())
    for clean, noisy in zip(results[0.0], results[1e-17j]):
        np.testing.assert_array_equal(noisy, clean)
