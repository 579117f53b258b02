"""Gate dispatch onto a tensor-network machine's circuit, and the recording
context of compiled calls.

``quantum_gate_op_tn`` turns one gate call (name, wires, parameters, dagger
flag) into one call on the machine's circuit ``_tn_cir``: a gate method of the
circuit, or ``apply_gate`` with an explicit matrix. Trainable parameters are
replaced by integer tags first: registry tags (-10000, -10001, ...) during a
recording pass (a ``RecordingContext``), bare tags (1, 2, ...) from the
machine otherwise.

JAX, the tensor-network core and the utility modules are imported by the
functions that need them, so importing this module loads none of them.
"""

from contextvars import ContextVar
from typing import Dict, Optional

import numpy as np

from pytorvane.backends import global_backend
from pytorvane.qnn.vqc.tn.common._gate_builders import _get_native_methods, gate_has_matrix_function
from pytorvane.qnn.vqc.tn.common.jax_gate_names import _JAX_GATE_MAP
from pytorvane.tensor import QTensor

# Fallback method names of a matrix-product-state circuit without the gate's own.
op_map: Dict[str, str] = {"u1": "u", "cu1": "cu", "controlledphaseshift": "cphase"}

_current_ctx: ContextVar = ContextVar("recording_ctx", default=None)

_REGISTRY_TAG_START = -10000


class _ParameterRegistry:
    """The parameter tags of one recording pass: -10000, -10001, ... in order
    of first use, one per parameter identity. The first tensor seen under
    each tag is kept, so that a compiled call can find where its values live."""

    def __init__(self):
        self._tag_to_param = {}  # identity -> tag, despite the name
        self._tag_counter = _REGISTRY_TAG_START
        self._params = {}  # tag -> the first tensor tagged with it

    def assign_tag(self, params) -> int:
        identity = _param_identity(params)
        tag = self._tag_to_param.get(identity)
        if tag is None:
            tag = self._tag_to_param[identity] = self._tag_counter
            self._params[tag] = params
            self._tag_counter -= 1
        return tag


class RecordingContext:
    """Marks a recording pass of ``module``'s forward; nests (each context has
    its own registry) and is seen only by the thread or task that entered it."""

    def __init__(self, module):
        self.module = module
        self.registry = _ParameterRegistry()
        self._token = None

    def __enter__(self):
        self._token = _current_ctx.set(self)
        return self

    def __exit__(self, *args):
        _current_ctx.reset(self._token)
        self._token = None

    @classmethod
    def current(cls) -> Optional["RecordingContext"]:
        return _current_ctx.get()


def _param_identity(params):
    """(data pointer, dtype, element count): views that start at the same
    address with the same dtype and size are the same parameter."""
    dtype = params.dtype if hasattr(params, "dtype") else None
    numel = params.numel() if hasattr(params, "numel") else 1
    if hasattr(params, "data"):
        pointer = params.data.data_ptr()
    elif hasattr(params, "data_ptr"):
        pointer = params.data_ptr()
    else:
        pointer = id(params)
    return pointer, dtype, numel


def _is_grad_param(params) -> bool:
    if isinstance(params, QTensor):
        return params.requires_grad
    from pytorvane import _core

    if isinstance(params, _core.Tensor):
        return params.requires_grad
    return bool(getattr(params, "requires_grad", False))


def forward_tn_wrapper(qgateop, q_machine, unsqueeze_params):
    qgateop._exec_op_decomposed(q_machine, unsqueeze_params)


def _get_ts():
    from pytorvane.qnn.vqc.tn import tn_core

    return tn_core


def _to_jax_param(p):
    """Deprecated: call ``global_backend.convert_to_jax`` directly."""
    return global_backend.convert_to_jax(p)


def _normalize_jax_param(params, is_jax):
    import jax
    import jax.numpy as jnp

    if params is None:
        return None
    value = _to_jax_param(params.data if isinstance(params, QTensor) else params)
    # A tag stays a concrete array inside a traced (compiled) call, where it is read back.
    with jax.ensure_compile_time_eval() if isinstance(value, int) else _no_scope():
        value = jnp.asarray(value)
        return value.squeeze() if is_jax else value


class _no_scope:
    def __enter__(self):
        return None

    def __exit__(self, *args):
        return None


def _call_gate(qgateop_func, wires, is_jax):
    if is_jax:
        qgateop_func(wires)
    else:
        qgateop_func(*wires)


def _intercept_param(q_machine, params):
    """The parameter as the circuit records it (a tag for a trainable one) and its bare tag."""
    ctx = RecordingContext.current()
    if ctx is not None:
        if _is_grad_param(params):
            return ctx.registry.assign_tag(params), None
        return params, None
    if isinstance(params, QTensor):
        key = id(params.data) if hasattr(params, "data") else id(params)
        tag = q_machine._param_tag(params, key)
        return tag, tag
    return params, None


def _is_integer_array(jnp, value):
    return value is not None and hasattr(value, "dtype") and jnp.issubdtype(value.dtype, jnp.integer)


def quantum_gate_op_tn(q_machine, params, wires, name, use_dagger, mat=None):
    """Record or apply the gate ``name`` on ``wires`` on the machine's circuit."""
    import jax.numpy as jnp

    given = params
    params, _ = _intercept_param(q_machine, params)
    circuit = q_machine._tn_cir
    records = circuit is not None and hasattr(circuit, "_gates")
    if not records:
        # A circuit that does not record cannot bind a tag later: it takes the value now.
        params = given
    use_mps = bool(getattr(q_machine, "use_mps", False))
    if use_mps:
        local = name if name in dir(circuit) else op_map.get(name, name)
        method = getattr(circuit, local)
    else:
        local = _JAX_GATE_MAP.get(name, name)
        method = getattr(circuit, local, None)
    if isinstance(wires, int):
        wires = [wires]
    jax_param = _normalize_jax_param(params, not use_mps)

    if mat is not None and jax_param is None and records:
        mapped = _JAX_GATE_MAP.get(name, name)
        if mapped not in _get_native_methods() and not gate_has_matrix_function(mapped):
            unitary = global_backend.convert_to_jax(mat.data if hasattr(mat, "data") else mat)
            circuit.apply_gate(unitary, wires, name=mapped, use_dagger=use_dagger, unitary=unitary)
            return

    # Daggered gates take the matrix path on both paths: a gate method carries no dagger.
    if (not use_mps and (method is None or use_dagger)) or (use_mps and use_dagger):
        from pytorvane.qnn.vqc.tn.torch.utils import _compute_gate_matrix, jnp_dtype

        matrix_name = _JAX_GATE_MAP.get(name, local)
        const_vals, param_tag = None, None
        if records and _is_integer_array(jnp, jax_param):
            # A tag: the circuit builds the matrix from the bound value when it compiles.
            param_tag = int(jax_param)
            matrix = jnp.eye(2 ** len(wires), dtype=jnp_dtype(q_machine.dtype))
        else:
            param = None if jax_param is None else jnp.squeeze(jax_param)
            matrix = _compute_gate_matrix(matrix_name, param, jnp_dtype(q_machine.dtype), num_wires=len(wires))
            if jax_param is not None:
                const_vals = [float(v) for v in np.asarray(jnp.atleast_1d(jax_param).ravel())] \
                    if _is_concrete(jax_param) else None
                if const_vals is None:
                    # A traced angle (an input of a compiled call) is recorded as it is.
                    circuit.apply_gate(matrix, wires, name=matrix_name, use_dagger=use_dagger, const_vals=None,
                                       param_tag=None, theta=jax_param)
                    return
        circuit.apply_gate(matrix, wires, name=matrix_name, use_dagger=use_dagger, const_vals=const_vals,
                           param_tag=param_tag)
        return

    if jax_param is None:
        _call_gate(method, wires, not use_mps)
    elif records:
        method(wires, theta=jax_param)
    elif name in ("u3", "crot", "rot"):
        if use_mps:
            method(*wires, theta=jax_param[:, 0], phi=jax_param[:, 1], lbd=jax_param[:, 2])
        else:
            method(wires, theta=jax_param[0], phi=jax_param[1], lamda=jax_param[2])
    elif name == "u2":
        if use_mps:
            method(*wires, theta=np.pi / 2, phi=jax_param[:, 0], lbd=jax_param[:, 1])
        else:
            method(wires, phi=jax_param[0], lamda=jax_param[1])
    elif name in ("u1", "cu1"):
        if use_mps:
            method(*wires, phi=jax_param[:, 0])
        else:
            method(wires, lamda=jax_param if jax_param.ndim == 0 else jax_param[0])
    elif use_mps:
        method(*wires, theta=jax_param.squeeze() if jax_param.ndim >= 1 else jax_param)
    else:
        method(wires, theta=jax_param)


def _is_concrete(value):
    import jax

    return not isinstance(value, jax.core.Tracer)


def dispatch_operator(op, params, q_machine):
    """Send the call of the gate object ``op`` (with the call's ``params``, or
    its own) to ``quantum_gate_op_tn``; a fixed gate that the registry gives
    no JAX matrix carries its own matrix."""
    wires = op._require_wires()
    if not op.num_params:
        params = None
    elif params is None:
        params = op.params
        if params is None:
            raise ValueError(op._no_params_message())
    mat = None
    if params is None:
        if not gate_has_matrix_function(op.name):
            from pytorvane.dtype import kfloat64

            mat = type(op)._fixed_matrix(kfloat64, len(wires), *op._matrix_key())
    quantum_gate_op_tn(q_machine, params, list(wires), op.name, op.use_dagger, mat)
