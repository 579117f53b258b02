"""System gate name -> gate method name of a JAX circuit: the circuits name
their methods by it, and the dispatch reads it to call them (it imports nothing of
the package when it loads, so the dispatch holds it without loading the circuits
or JAX), and which of those gates the circuits build themselves."""

import functools
from typing import Dict

_JAX_GATE_MAP: Dict[str, str] = {
    "hadamard": "h", "paulix": "x", "pauliy": "y", "pauliz": "z", "cnot": "cnot", "cy": "cy", "cz": "cz",
    "swap": "swap", "toffoli": "toffoli", "cswap": "cswap", "rx": "rx", "ry": "ry", "rz": "rz", "crx": "crx",
    "cry": "cry", "crz": "crz", "s": "s", "t": "t", "i": "i", "u1": "u1", "u2": "u2", "u3": "u3", "tdg": "tdg",
    "sdg": "sdg", "phaseshift": "phase_shift", "controlledphaseshift": "controlled_phase_shift", "rxx": "rxx",
    "ryy": "ryy", "rzz": "rzz", "rzx": "rzx", "isingxx": "isingxx", "isingyy": "isingyy", "isingzz": "isingzz",
    "isingxy": "isingxy", "multirz": "multirz",
}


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
