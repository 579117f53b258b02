"""The value of one measurement on a compiled tensor-network circuit, and its
abstract stand-in for the pass that only needs shapes."""

import numpy as np

from pytorvane.qnn.vqc.common.qreadout import HermitianExpval, MeasureAll, Probability
from pytorvane.qnn.vqc.common.qreadout.utils import maybe_parse_obs


def _measure_value(compiled, measurement, num_wires):
    """One sample's value of a measurement on a compiled circuit."""
    import jax.numpy as jnp

    if isinstance(measurement, MeasureAll):
        if not isinstance(measurement.obs, (dict, list)):
            raise ValueError("Not support observables for measure all.")
        parsed = maybe_parse_obs(measurement.obs, num_wires)
        records = parsed if isinstance(parsed, list) else [parsed]
        return jnp.stack([compiled.expectation(record) for record in records])
    if isinstance(measurement, Probability):
        return compiled.probability(measurement.wires)
    if isinstance(measurement, HermitianExpval):
        obs = measurement.obs
        if not isinstance(obs, dict):
            raise ValueError("Not support observables for measure all.")
        from pytorvane.backends import global_backend

        matrix = obs["observables"]
        matrix = global_backend.convert_to_jax(getattr(matrix, "data", matrix))
        return jnp.reshape(compiled.hermitian_expectation(matrix, obs["wires"]), (1,))
    raise TypeError(f"{type(measurement).__name__} is not a measurement of a tensor-network machine")


def _measure_stand_in(circuit, measurement):
    """Zeros of the shape and dtype of one sample's value of ``measurement``."""
    import jax.numpy as jnp

    real = jnp.real(jnp.zeros((), circuit._dtype())).dtype
    if isinstance(measurement, MeasureAll) and isinstance(measurement.obs, (dict, list)):
        parsed = maybe_parse_obs(measurement.obs, circuit.num_wires)
        return jnp.zeros((len(parsed) if isinstance(parsed, list) else 1,), real)
    if isinstance(measurement, Probability):
        wires = measurement.wires
        return jnp.zeros((2 ** (1 if isinstance(wires, (int, np.integer)) else len(wires)),), real)
    return jnp.zeros((1,), real)
