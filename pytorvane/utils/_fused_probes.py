"""The fused-kernel probes of the backends: whether a gate call may take a
fused batched-state kernel. Each backend states only which states its
kernels serve (``admits(dtype, device_is_gpu)``, read at every cache miss);
the conditions on the gate are the same for all and written here.

A probe is called on every gate application, hence memoised for the life of
the process. It converts its arguments first (refusing wrong types, which are
not cached), then tests its conditions in order and answers False at the
first that fails.
"""

import math
from functools import lru_cache

from pytorvane.utils._args import as_int, check_exact

# A fused layer of gates spans at most this many wires.
FUSED_MAX_WIRES = 64


class FusedProbes:
    """Builds the memoised probes of one backend; ``prefix`` names them
    (``{prefix}cnot_impl``, ``{prefix}bs1p_ry_impl``, ...)."""

    def __init__(self, admits, prefix):
        self._admits = admits
        self._prefix = prefix

    def _named(self, predicate, stem):
        predicate.__name__ = predicate.__qualname__ = f"{self._prefix}{stem}_impl"
        return lru_cache(predicate)

    def cnot(self):
        admits = self._admits

        def predicate(dtype, device_is_gpu: bool) -> bool:
            device_is_gpu = bool(device_is_gpu)
            return bool(admits(dtype, device_is_gpu))

        return self._named(predicate, "cnot")

    def fused_rotation(self, stem):
        """A fused layer of controlled rotations: one angle per wire of the run."""
        admits = self._admits

        def predicate(dtype, device_is_gpu: bool, param_count: int, wire_count: int) -> bool:
            device_is_gpu = bool(device_is_gpu)
            param_count = as_int(param_count, "param_count")
            wire_count = as_int(wire_count, "wire_count")
            return bool(admits(dtype, device_is_gpu) and param_count == wire_count
                        and 0 < wire_count <= FUSED_MAX_WIRES)

        return self._named(predicate, f"bs1p_fused_{stem}")

    def fused_cnot(self):
        """A fused ring of CNOTs over ``wire_count`` wires."""
        admits = self._admits

        def predicate(dtype, device_is_gpu: bool, wire_count: int) -> bool:
            device_is_gpu = bool(device_is_gpu)
            wire_count = as_int(wire_count, "wire_count")
            return bool(admits(dtype, device_is_gpu) and 0 < wire_count <= FUSED_MAX_WIRES)

        return self._named(predicate, "bs1p_fused_cnot")

    def single_gate(self, gate_name):
        """The gate ``gate_name`` alone: one shared angle on the state's
        device, no dagger, not recording for adjoint differentiation."""
        admits = self._admits

        def predicate(name: str, dtype, device_is_gpu: bool, param_shape: tuple, use_dagger: bool,
                      param_is_gpu: bool, grad_switch: str, has_params: bool) -> bool:
            name = check_exact(name, str, "name")
            device_is_gpu = bool(device_is_gpu)
            param_shape = check_exact(param_shape, tuple, "param_shape")
            use_dagger = bool(use_dagger)
            param_is_gpu = bool(param_is_gpu)
            grad_switch = check_exact(grad_switch, str, "grad_switch")
            has_params = bool(has_params)
            # cheap tests first: the shape product runs only when all else holds
            return bool(name == gate_name and not use_dagger and grad_switch != "adjoint" and has_params
                        and admits(dtype, device_is_gpu) and param_is_gpu == device_is_gpu
                        and math.prod(param_shape) == 1)

        return self._named(predicate, f"bs1p_{gate_name}")
