"""Which gates of the tensor-network circuits have a JAX builder of their own
(a gate method, or a matrix function): the gate dispatch and the recording
pass both ask. The builders load JAX, so they are imported when asked."""

import functools

from pytorvane.qnn.vqc.tn.common.jax_gate_names import _JAX_GATE_MAP


@functools.cache
def _native_builders():
    from pytorvane.qnn.vqc.tn.tn_core.jax_tn.builders import builder_of

    return frozenset(jax_name for name, jax_name in _JAX_GATE_MAP.items() if builder_of(name) is not None)


def _get_native_methods():
    """The JAX-circuit gate names the circuits implement as methods."""
    return _native_builders()


def gate_has_matrix_function(name):
    """Whether the registry gives the gate ``name`` (system or JAX-circuit spelling) a JAX matrix."""
    from pytorvane.qnn.vqc.tn.tn_core.jax_tn.builders import builder_of

    return builder_of(name) is not None
