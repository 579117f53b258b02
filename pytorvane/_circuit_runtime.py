"""The backends' one door into the circuit runtime (``pytorvane.qnn``) and the
layers above them.

The runtime and the layers import the backends, so the backends cannot import
them at load: each accessor (and each layer hook of the native autograd
backend) imports its module on the first call, through ``late_import``. Names
are read from those modules at every call, so a routine replaced there (a
patch, a module swapped in ``sys.modules``) is the one the backends run.

The runtime's measurements reach the packages built on them (the qubit-reorder
package, the tensor-network utilities) by the same ``late_import``.
"""

from __future__ import annotations

import importlib
import sys

__all__ = [
    "gate_table", "torch_gate_table", "native_machine", "torch_machine", "apply_operation", "apply_unitary_bmm",
    "expval", "torch_adjoint_forward", "jax_to_core_tensor", "jax_circuit_autograd", "jax_to_torch",
    "jax_circuit_torch_autograd",
]

_VQC = "pytorvane.qnn.vqc"
_UTILS = "pytorvane.qnn.vqc.common.utils"
_TORCH_GATES = "pytorvane.qnn.vqc.sv.torch"
_JAX_LINK = "pytorvane.qnn.vqc.tn.native.jax_link_torvane"
_TORCH_JAX_LINK = "pytorvane.qnn.vqc.tn.torch.jax_link"


def late_import(module_name, name):
    """``from module_name import name`` as a call: a loaded module is taken
    from ``sys.modules`` (one dict lookup); nothing is cached here, so a failed
    import is tried again on the next call."""
    module = sys.modules.get(module_name)
    if module is None:
        module = importlib.import_module(module_name)
    try:
        return getattr(module, name)
    except AttributeError:
        raise ImportError(f"cannot import name {name!r} from {module_name!r}", name=module_name) from None


def gate_table():
    """The gate registry: recorded gate name -> native gate class (a new dict)."""
    return late_import(_VQC, "gate_table")()


def torch_gate_table():
    """The registry's names, each mapped to the torch-flavour gate class of the
    same class name."""
    return {name: late_import(_TORCH_GATES, cls.__name__) for name, cls in gate_table().items()}


def native_machine():
    """The state-vector machine class of the native runtime."""
    return late_import("pytorvane.qnn.vqc.sv.native.qengine", "QEngine")


def torch_machine():
    """The state-vector machine class of the torch flavour."""
    return late_import("pytorvane.qnn.vqc.sv.torch.qengine", "QEngine")


def apply_operation(backend, name, mat, q_machine, wires, params, use_dagger, state):
    """The runtime's shared gate application, on ``backend``."""
    apply = late_import(_UTILS, "_default_apply_operation")
    return apply(backend, name, mat, q_machine, wires, params, use_dagger, state)


def apply_unitary_bmm(state, mat, wires):
    """``mat`` applied to ``wires`` of every batch row of ``state`` by one batched product."""
    return late_import(_UTILS, "apply_unitary_bmm")(state, mat, wires)


def expval(q_machine, wires, observables):
    """The measurement package's expectation of ``observables`` on ``wires``."""
    return late_import("pytorvane.qnn.vqc.common.qreadout", "expval")(q_machine, wires, observables)


def torch_adjoint_forward(layer, common_func, x, *args, **kwargs):
    """The torch flavour's adjoint forward of ``layer``."""
    forward = late_import("pytorvane.qnn.vqc.sv.torch.adjoint_diff", "torch_qadjoint_forward")
    return forward(layer, common_func, x, *args, **kwargs)


def jax_to_core_tensor(x):
    """A JAX array, ndarray or scalar as a native core tensor."""
    return late_import(_JAX_LINK, "_to_core_tensor")(x)


def jax_circuit_autograd(fun, jit=True, vmap=True, vmap_in_axes=None):
    """A pure JAX function as a callable the native autograd differentiates."""
    return late_import(_JAX_LINK, "jax_circuit_torvane_autograd")(fun, jit=jit, vmap=vmap, vmap_in_axes=vmap_in_axes)


def jax_to_torch(x):
    """A JAX array, ndarray or scalar as a torch tensor."""
    return late_import(_TORCH_JAX_LINK, "_to_torch")(x)


def jax_circuit_torch_autograd(fun, jit=True, vmap=True, vmap_in_axes=None):
    """A pure JAX function as a callable torch's autograd differentiates."""
    wrap = late_import(_TORCH_JAX_LINK, "jax_circuit_torch_autograd")
    return wrap(fun, jit=jit, vmap=vmap, vmap_in_axes=vmap_in_axes)
