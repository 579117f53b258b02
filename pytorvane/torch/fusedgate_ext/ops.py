"""Entry points of the fused-gate operators and their autograd formulas.

Each entry point checks its non-tensor arguments (a qubit index is made an
int, a qubit list must be exactly a list) and calls the ``default`` overload of
the operator of its name under ``torch.ops.fusedgate_ext`` with the arguments
unchanged, in declared order. Importing this module registers, for each of the
twelve forward operators, a set-up function that records what its backward
needs and a backward formula built on the gradient operators of the library.
The package loads the library before this module is imported.
"""

import functools
from typing import List

import torch
from torch import Tensor

__all__ = [
    "single_qubit_gate_1p_ry_apply", "single_qubit_gate_1p_crz_apply", "single_qubit_gate_1p_rx_apply",
    "single_qubit_gate_1p_rz_apply", "fused_linear_crz_apply", "cnot_apply", "crx_apply", "cry_apply",
    "fused_crx_apply", "fused_cry_apply", "fused_cnot_apply", "single_qubit_gate_apply",
]


# ---- argument checks


def _positional_count(fn):
    """Refuse a wrong count of positional arguments (when no keyword is
    given) with a message that states the count expected."""
    n = fn.__code__.co_argcount

    @functools.wraps(fn)
    def entry(*args, **kwargs):
        if not kwargs and len(args) != n:
            raise TypeError(f"{fn.__name__}() takes exactly {n} positional arguments ({len(args)} given)")
        return fn(*args, **kwargs)
    return entry


def _qubit(value, name):
    """An int as it is; any other number made an int (a float truncated)."""
    if type(value) is int:
        return value
    kind = type(value)
    if hasattr(kind, "__index__") or hasattr(kind, "__int__"):
        return int(value)
    raise TypeError(f"Argument '{name}' has incorrect type (expected int, got {kind.__name__})")


def _qubit_list(value, name):
    if type(value) is not list:
        raise TypeError(f"Argument '{name}' has incorrect type (expected list, got {type(value).__name__})")
    return value


# ---- entry points


@_positional_count
def single_qubit_gate_1p_ry_apply(states: Tensor, theta: Tensor, obj_qubit: int, ctrls: List[int]) -> Tensor:
    obj_qubit = _qubit(obj_qubit, "obj_qubit")
    _qubit_list(ctrls, "ctrls")
    return torch.ops.fusedgate_ext.single_qubit_gate_1p_ry_apply.default(states, theta, obj_qubit, ctrls)


@_positional_count
def single_qubit_gate_1p_crz_apply(states: Tensor, theta: Tensor, obj_qubit: int, ctrls: List[int]) -> Tensor:
    obj_qubit = _qubit(obj_qubit, "obj_qubit")
    _qubit_list(ctrls, "ctrls")
    return torch.ops.fusedgate_ext.single_qubit_gate_1p_crz_apply.default(states, theta, obj_qubit, ctrls)


@_positional_count
def single_qubit_gate_1p_rx_apply(states: Tensor, theta: Tensor, obj_qubit: int, ctrls: List[int]) -> Tensor:
    obj_qubit = _qubit(obj_qubit, "obj_qubit")
    _qubit_list(ctrls, "ctrls")
    return torch.ops.fusedgate_ext.single_qubit_gate_1p_rx_apply.default(states, theta, obj_qubit, ctrls)


@_positional_count
def single_qubit_gate_1p_rz_apply(states: Tensor, theta: Tensor, obj_qubit: int, ctrls: List[int]) -> Tensor:
    obj_qubit = _qubit(obj_qubit, "obj_qubit")
    _qubit_list(ctrls, "ctrls")
    return torch.ops.fusedgate_ext.single_qubit_gate_1p_rz_apply.default(states, theta, obj_qubit, ctrls)


@_positional_count
def fused_linear_crz_apply(states: Tensor, theta: Tensor, obj_qubits: List[int], ctrls: List[int]) -> Tensor:
    _qubit_list(obj_qubits, "obj_qubits")
    _qubit_list(ctrls, "ctrls")
    return torch.ops.fusedgate_ext.fused_linear_crz_apply.default(states, theta, obj_qubits, ctrls)


@_positional_count
def cnot_apply(states: Tensor, obj_qubit: int, ctrls: List[int]) -> Tensor:
    obj_qubit = _qubit(obj_qubit, "obj_qubit")
    _qubit_list(ctrls, "ctrls")
    return torch.ops.fusedgate_ext.cnot_apply.default(states, obj_qubit, ctrls)


@_positional_count
def crx_apply(states: Tensor, theta: Tensor, obj_qubit: int, ctrls: List[int]) -> Tensor:
    obj_qubit = _qubit(obj_qubit, "obj_qubit")
    _qubit_list(ctrls, "ctrls")
    return torch.ops.fusedgate_ext.crx_apply.default(states, theta, obj_qubit, ctrls)


@_positional_count
def cry_apply(states: Tensor, theta: Tensor, obj_qubit: int, ctrls: List[int]) -> Tensor:
    obj_qubit = _qubit(obj_qubit, "obj_qubit")
    _qubit_list(ctrls, "ctrls")
    return torch.ops.fusedgate_ext.cry_apply.default(states, theta, obj_qubit, ctrls)


@_positional_count
def fused_crx_apply(states: Tensor, thetas: Tensor, obj_qubits: List[int], ctrls: List[int]) -> Tensor:
    _qubit_list(obj_qubits, "obj_qubits")
    _qubit_list(ctrls, "ctrls")
    return torch.ops.fusedgate_ext.fused_crx_apply.default(states, thetas, obj_qubits, ctrls)


@_positional_count
def fused_cry_apply(states: Tensor, thetas: Tensor, obj_qubits: List[int], ctrls: List[int]) -> Tensor:
    _qubit_list(obj_qubits, "obj_qubits")
    _qubit_list(ctrls, "ctrls")
    return torch.ops.fusedgate_ext.fused_cry_apply.default(states, thetas, obj_qubits, ctrls)


@_positional_count
def fused_cnot_apply(states: Tensor, obj_qubits: List[int], ctrls: List[int]) -> Tensor:
    _qubit_list(obj_qubits, "obj_qubits")
    _qubit_list(ctrls, "ctrls")
    return torch.ops.fusedgate_ext.fused_cnot_apply.default(states, obj_qubits, ctrls)


@_positional_count
def single_qubit_gate_apply(states: Tensor, gate: Tensor, obj_qubit: int, ctrls: List[int]) -> Tensor:
    obj_qubit = _qubit(obj_qubit, "obj_qubit")
    _qubit_list(ctrls, "ctrls")
    return torch.ops.fusedgate_ext.single_qubit_gate_apply.default(states, gate, obj_qubit, ctrls)


# ---- set-up functions: what each backward reads
#
# The input state and the parameter tensor are kept by reference, both on
# every call: either gradient needs both.


def _save_state_and_parameter(ctx, inputs):
    state, parameter, targets, ctrls = inputs
    ctx.save_for_backward(state, parameter)
    ctx.obj_qubit = targets
    ctx.ctrls = ctrls


def _setup_context_1p_single_gate(ctx, inputs, output):
    """Always save both state and theta — backward needs both regardless of which input requires grad."""
    _save_state_and_parameter(ctx, inputs)


def _setup_context_1p_rz(ctx, inputs, output):
    _save_state_and_parameter(ctx, inputs)


def _setup_context_fused_crz(ctx, inputs, output):
    """Always save both state and theta — backward needs both for fused CRZ."""
    _save_state_and_parameter(ctx, inputs)


def _setup_context_fused_crx(ctx, inputs, output):
    _save_state_and_parameter(ctx, inputs)


def _setup_context_fused_cry(ctx, inputs, output):
    _save_state_and_parameter(ctx, inputs)


def _setup_context_single_qubit_gate_apply(ctx, inputs, output):
    _save_state_and_parameter(ctx, inputs)


def _setup_context_cnot(ctx, inputs, output):
    _, obj_qubit, ctrls = inputs
    ctx.obj_qubit = obj_qubit
    ctx.ctrls = ctrls


def _setup_context_fused_cnot(ctx, inputs, output):
    _, obj_qubits, ctrls = inputs
    ctx.obj_qubits = obj_qubits
    ctx.ctrls = ctrls


# ---- backward formulas
#
# One entry per operator input; None where torch asks for no gradient and for
# the qubit arguments. The native operators are reached at torch's operator
# level, looked up at each call.


class _DifferentiatedAgain(torch.autograd.Function):
    """Stands behind the first-order results of a backward that built a
    graph: the first ``n`` tensors pass unchanged, joined in the graph to the
    tensors after them (what they were computed from), and differentiating
    them raises, naming the operator (its gradient operators have no
    derivative of their own, so a second order through them would drop
    terms)."""

    @staticmethod
    def forward(ctx, op, n, *tensors):
        ctx.op = op
        return tuple(t.view_as(t) for t in tensors[:n])

    @staticmethod
    def backward(ctx, *_):
        raise NotImplementedError(
            f"second-order gradients through the fused gate operator fusedgate_ext::{ctx.op} are not supported")


def _once_differentiable(op):
    """A backward formula differentiable once, as torch's
    ``once_differentiable`` makes one: computed without a graph, and where
    torch builds one (``create_graph``) and the results depend on tensors that
    take a gradient, they come out behind ``_DifferentiatedAgain``: right to
    first order, refused when differentiated again."""
    def wrap(backward):
        @functools.wraps(backward)
        def once(ctx, grad):
            if not torch.is_grad_enabled():  # the common backward, building nothing
                return backward(ctx, grad)
            with torch.no_grad():
                grads = backward(ctx, grad)
            tensors = [i for i, g in enumerate(grads) if g is not None]
            sources = [t for t in (grad, *ctx.saved_tensors) if t.requires_grad]
            if not tensors or not sources:
                return grads
            marked = _DifferentiatedAgain.apply(op, len(tensors), *(grads[i] for i in tensors), *sources)
            out = list(grads)
            for i, g in zip(tensors, marked):
                out[i] = g
            return tuple(out)
        return once
    return wrap


def _rotation_backward(ctx, grad, op, axis):
    """The state gradient is the same gate with the angle negated (its
    inverse) applied to ``grad``; the angle gradient, one value for the
    batch, comes from the gate's gradient operator. When torch asks for both,
    one pass over ``grad`` and the state gives both."""
    state, theta = ctx.saved_tensors
    grad_a = grad_b = None
    obj_qubit = ctx.obj_qubit
    ctrls = ctx.ctrls
    if ctx.needs_input_grad[0] and ctx.needs_input_grad[1]:
        grad_a, grad_b = torch.ops.fusedgate_ext.rotation_grads.default(grad, state, theta, axis, obj_qubit, ctrls)
        return grad_a, grad_b.reshape(1, 1), None, None
    if ctx.needs_input_grad[0]:
        grad_a = getattr(torch.ops.fusedgate_ext, op).default(grad, -theta, obj_qubit, ctrls)
    if ctx.needs_input_grad[1]:
        grad_b = getattr(torch.ops.fusedgate_ext, op + "_backward").default(
            grad, state, theta, obj_qubit, ctrls).reshape(1, 1)
    return grad_a, grad_b, None, None


def _fused_rotation_backward(ctx, grad, op):
    """Both gradients come from one call of the layer's gradient operator,
    which runs whatever torch asks for; what it does not ask for is dropped."""
    saved_states, saved_thetas = ctx.saved_tensors
    obj_qubits = ctx.obj_qubit
    ctrls = ctx.ctrls
    grad_a, grad_b = getattr(torch.ops.fusedgate_ext, op + "_backward").default(
        grad, saved_states, saved_thetas, obj_qubits, ctrls)
    if not ctx.needs_input_grad[0]:
        grad_a = None
    if not ctx.needs_input_grad[1]:
        grad_b = None
    return grad_a, grad_b, None, None


@_once_differentiable("single_qubit_gate_1p_rx_apply")
def _backward_for_single_qubit_gate_1p_rx_apply(ctx, grad):
    return _rotation_backward(ctx, grad, "single_qubit_gate_1p_rx_apply", "x")


@_once_differentiable("single_qubit_gate_1p_ry_apply")
def _backward_for_single_qubit_gate_1p_ry_apply(ctx, grad):
    return _rotation_backward(ctx, grad, "single_qubit_gate_1p_ry_apply", "y")


@_once_differentiable("single_qubit_gate_1p_rz_apply")
def _backward_for_single_qubit_gate_1p_rz_apply(ctx, grad):
    return _rotation_backward(ctx, grad, "single_qubit_gate_1p_rz_apply", "z")


@_once_differentiable("single_qubit_gate_1p_crz_apply")
def _backward_for_single_qubit_gate_1p_crz_apply(ctx, grad):
    return _rotation_backward(ctx, grad, "single_qubit_gate_1p_crz_apply", "z")


@_once_differentiable("crx_apply")
def _backward_for_crx_apply(ctx, grad):
    return _rotation_backward(ctx, grad, "crx_apply", "x")


@_once_differentiable("cry_apply")
def _backward_for_cry_apply(ctx, grad):
    return _rotation_backward(ctx, grad, "cry_apply", "y")


@_once_differentiable("fused_linear_crz_apply")
def _backward_for_fused_linear_crz_apply(ctx, grad):
    return _fused_rotation_backward(ctx, grad, "fused_linear_crz_apply")


@_once_differentiable("fused_crx_apply")
def _backward_for_fused_crx_apply(ctx, grad):
    return _fused_rotation_backward(ctx, grad, "fused_crx_apply")


@_once_differentiable("fused_cry_apply")
def _backward_for_fused_cry_apply(ctx, grad):
    return _fused_rotation_backward(ctx, grad, "fused_cry_apply")


def _backward_for_cnot_apply(ctx, grad):
    obj_qubit = ctx.obj_qubit
    ctrls = ctx.ctrls
    grad_state = None
    if ctx.needs_input_grad[0]:
        if torch.is_grad_enabled():  # a backward building a graph of its own: the gate again, differentiable
            grad_state = torch.ops.fusedgate_ext.cnot_apply.default(grad, obj_qubit, ctrls)
        else:
            grad_state = torch.ops.fusedgate_ext.cnot_backward.default(grad, obj_qubit, ctrls)
    return grad_state, None, None


def _backward_for_fused_cnot_apply(ctx, grad):
    obj_qubits = ctx.obj_qubits
    ctrls = ctx.ctrls
    grad_state = None
    if ctx.needs_input_grad[0]:
        if torch.is_grad_enabled():  # a backward building a graph of its own: the ring undone, differentiable
            grad_state = torch.ops.fusedgate_ext.fused_cnot_apply.default(grad, obj_qubits[::-1], ctrls[::-1])
        else:
            grad_state = torch.ops.fusedgate_ext.fused_cnot_backward.default(grad, obj_qubits, ctrls)
    return grad_state, None, None


@_once_differentiable("single_qubit_gate_apply")
def _backward_for_single_qubit_gate_apply(ctx, grad):
    """The gate gradient is one matrix for the batch: the rows' gradients summed."""
    state, gate = ctx.saved_tensors
    obj_qubit = ctx.obj_qubit
    ctrls = ctx.ctrls
    grad_state = grad_gate = None
    if ctx.needs_input_grad[0]:
        grad_state = torch.ops.fusedgate_ext.single_qubit_gate_state_grad.default(grad, state, gate, obj_qubit, ctrls)
    if ctx.needs_input_grad[1]:
        rows = torch.ops.fusedgate_ext.single_qubit_gate_matrix_grad.default(grad, state, gate, obj_qubit, ctrls)
        grad_gate = rows.sum(0, keepdim=True).reshape(1, 2, 2)
    return grad_state, grad_gate, None, None


# ---- registration

torch.library.register_autograd("fusedgate_ext::single_qubit_gate_1p_rx_apply",
                                _backward_for_single_qubit_gate_1p_rx_apply,
                                setup_context=_setup_context_1p_single_gate)
torch.library.register_autograd("fusedgate_ext::single_qubit_gate_1p_rz_apply",
                                _backward_for_single_qubit_gate_1p_rz_apply, setup_context=_setup_context_1p_rz)
torch.library.register_autograd("fusedgate_ext::single_qubit_gate_1p_ry_apply",
                                _backward_for_single_qubit_gate_1p_ry_apply,
                                setup_context=_setup_context_1p_single_gate)
torch.library.register_autograd("fusedgate_ext::single_qubit_gate_1p_crz_apply",
                                _backward_for_single_qubit_gate_1p_crz_apply,
                                setup_context=_setup_context_1p_single_gate)
torch.library.register_autograd("fusedgate_ext::fused_linear_crz_apply", _backward_for_fused_linear_crz_apply,
                                setup_context=_setup_context_fused_crz)
torch.library.register_autograd("fusedgate_ext::cnot_apply", _backward_for_cnot_apply,
                                setup_context=_setup_context_cnot)
torch.library.register_autograd("fusedgate_ext::crx_apply", _backward_for_crx_apply,
                                setup_context=_setup_context_1p_single_gate)
torch.library.register_autograd("fusedgate_ext::cry_apply", _backward_for_cry_apply,
                                setup_context=_setup_context_1p_single_gate)
torch.library.register_autograd("fusedgate_ext::fused_crx_apply", _backward_for_fused_crx_apply,
                                setup_context=_setup_context_fused_crx)
torch.library.register_autograd("fusedgate_ext::fused_cry_apply", _backward_for_fused_cry_apply,
                                setup_context=_setup_context_fused_cry)
torch.library.register_autograd("fusedgate_ext::fused_cnot_apply", _backward_for_fused_cnot_apply,
                                setup_context=_setup_context_fused_cnot)
torch.library.register_autograd("fusedgate_ext::single_qubit_gate_apply", _backward_for_single_qubit_gate_apply,
                                setup_context=_setup_context_single_qubit_gate_apply)
