"""System gate name -> gate method name of a JAX circuit: the circuits name
their methods by it, and the dispatch reads it to call them (it imports nothing of
the package, so the dispatch holds it without loading the circuits or JAX)."""

from typing import Dict

_JAX_GATE_MAP: Dict[str, str] = {
    "hadamard": "h", "paulix": "x", "pauliy": "y", "pauliz": "z", "cnot": "cnot", "cy": "cy", "cz": "cz",
    "swap": "swap", "toffoli": "toffoli", "cswap": "cswap", "rx": "rx", "ry": "ry", "rz": "rz", "crx": "crx",
    "cry": "cry", "crz": "crz", "s": "s", "t": "t", "i": "i", "u1": "u1", "u2": "u2", "u3": "u3", "tdg": "tdg",
    "sdg": "sdg", "phaseshift": "phase_shift", "controlledphaseshift": "controlled_phase_shift", "rxx": "rxx",
    "ryy": "ryy", "rzz": "rzz", "rzx": "rzx", "isingxx": "isingxx", "isingyy": "isingyy", "isingzz": "isingzz",
    "isingxy": "isingxy", "multirz": "multirz",
}
