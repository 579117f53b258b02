"""Rotations and CNOTs of a compiled gate route on CPU torch states, as plain
torch autograd functions over the core's kernels.

They run the same core kernels, with the same gradient formulas, as the CPU
implementations of the ``fusedgate_ext`` operators, and hand the tensors over
the same way (DLPack, no copy). What they leave out is torch's operator
dispatch and its Python autograd wrapper of a library operator, which cost
several times the kernel itself on the few-qubit states of a variational
circuit. A route takes them only where the backend's own fused entry would
run on a CPU state (``direct_kernel``); a replaced entry is called as it is.
"""

import atexit
import weakref
from functools import partial

from pytorvane._install_hints import optional_import_hint

with optional_import_hint():
    import torch

from pytorvane import _circuit_runtime as circuit_runtime
from pytorvane import _core
from pytorvane.torch._core_bridge import core_of, leaf, torch_of, vjp
from pytorvane.torch.utils import _unary_operators_preprocess, dtype_map_torch

__all__ = ["deferrable", "direct_kernel", "gate_family", "run_deferred"]

_ad = _core.torvane.autograd
_Tensor = torch.Tensor
_F32 = torch.float32
# torch_of inlined in the forwards and backwards below (a helper's call is a frame on every gate call);
# core_of is the core's builtin, which costs none.
_torch_from_capsule = torch._C._from_dlpack
_functorch_active = torch._C._are_functorch_transforms_active
# The core's gate call asks the same check before it takes a kernel's own entry (see _entry_for).
_core.torvane.gate_call_transforms_check(_functorch_active)
# A torch machine's gate call queues a gate with a copy of its angles, taken at the call (see run_deferred).
_core.torvane.gate_call_torch_deferral(torch.is_grad_enabled)


# The autograd contexts keeping core objects for their backward (a deferred run's queue, a rotation's core
# views). A result alive at interpreter exit keeps its graph, which torch does not free then, past the core's
# teardown, and with it those objects: they are let go at exit, when no backward can follow.
_HOLDING_CORE = weakref.WeakSet()


@atexit.register
def _let_go_of_core_objects():
    for ctx in list(_HOLDING_CORE):
        ctx.queue = ctx.core = None


def _entry(function):
    """torch's own entry of the autograd ``function``, past the Python layer of
    ``Function.apply``: that layer binds default arguments for a
    ``setup_context`` (these functions define none) and unwraps functorch
    wrappers (asked for by ``_functorch_active``), and costs as much as the
    rest of a gate call on a few-qubit state."""
    return super(torch.autograd.Function, function).apply
_ROTATIONS = {"x": _ad.bs_1p_rx_forward, "y": _ad.bs_1p_ry_forward, "z": _ad.bs_1p_rz_forward}

# backend entry -> rotation axis (the controlled rotations carry their control in ``ctrls``)
_ROTATION_ENTRIES = {"bs_1p_rx_forward": "x", "bs_1p_ry_forward": "y", "bs_1p_rz_forward": "z",
                     "bs_1p_crx_forward": "x", "bs_1p_cry_forward": "y", "bs_1p_crz_forward": "z"}


# The gate's own arguments come first, so that a partial of the entry over them is the gate's kernel.
class _Rotation(torch.autograd.Function):
    @staticmethod
    def forward(ctx, axis, obj_qubit, ctrls, states, theta):
        # What ctx.save_for_backward(states, theta) does, without its frame.
        ctx.to_save = (states, theta)
        ctx.gate = (axis, obj_qubit, ctrls)
        # The core views are kept for the backward too (see there).
        ctx.core = core = (core_of(states), core_of(theta))
        _HOLDING_CORE.add(ctx)
        out = _ROTATIONS[axis](core[0], core[1], obj_qubit, ctrls)
        return _torch_from_capsule(out.__dlpack__())

    @staticmethod
    def backward(ctx, grad):
        if torch.is_grad_enabled():  # a backward building a graph of its own (create_graph)
            return _TransformedRotation.backward(ctx, grad)
        # Unpacked first: torch refuses saved tensors changed in place since the forward, so the forward's
        # core views over them still hold the values it read. They are let go here, as torch lets go of the
        # saved tensors; a second backward through a retained graph converts the saved tensors again.
        states, theta = ctx.saved_tensors
        core, ctx.core = ctx.core, None
        if core is None:
            core = (core_of(states), core_of(theta))
        axis, obj_qubit, ctrls = ctx.gate
        # one pass of the core's rotation backward gives both gradients (torch_of inlined)
        gs, gt = _ad.rotation_backward(core_of(grad), core[0], core[1], axis, obj_qubit, ctrls)
        need_state, need_theta = ctx.needs_input_grad[3:5]
        grad_state = grad_theta = None
        if need_state:
            grad_state = _torch_from_capsule(gs.__dlpack__())
            if grad_state.dtype != grad.dtype:
                grad_state = grad_state.to(grad.dtype)
        if need_theta:
            shape = theta.shape
            if gt.shape != shape:  # reshaped on the core side: a torch view costs several times more
                gt = gt.reshape(list(shape))
            # in the angle's dtype already (the forward took it as the core kernel reads it)
            grad_theta = _torch_from_capsule(gt.__dlpack__())
        return None, None, None, grad_state, grad_theta


class _Cnot(torch.autograd.Function):
    @staticmethod
    def forward(ctx, obj_qubit, ctrls, states, params=None):
        ctx.gate = (obj_qubit, ctrls)
        out = _ad.cnot_forward(core_of(states), obj_qubit, ctrls)
        return _torch_from_capsule(out.__dlpack__())

    @staticmethod
    def backward(ctx, grad):
        if torch.is_grad_enabled():  # a backward building a graph of its own (create_graph)
            return (*_TransformedCnot.backward(ctx, grad), None)
        obj_qubit, ctrls = ctx.gate
        # a CNOT is its own inverse (torch_of inlined)
        out = _ad.cnot_forward(core_of(grad), obj_qubit, ctrls)
        return None, None, _torch_from_capsule(out.__dlpack__()), None


_apply_rotation = _entry(_Rotation)
_apply_cnot = _entry(_Cnot)


# The same gates under a functorch transform, in the form the transforms take (a forward without ctx, and
# setup_context: a frame more per call than the functions above). Their backward and jvp are calls of these
# functions again, so that they are differentiable once more and vmap takes them (jacrev maps the backward).
class _TransformedRotation(torch.autograd.Function):
    @staticmethod
    def forward(axis, obj_qubit, ctrls, states, theta):
        return torch_of(_ROTATIONS[axis](core_of(states), core_of(theta), obj_qubit, ctrls))

    @staticmethod
    def setup_context(ctx, inputs, output):
        axis, obj_qubit, ctrls, states, theta = inputs
        ctx.gate = (axis, obj_qubit, ctrls)
        ctx.save_for_backward(states, theta)
        ctx.save_for_forward(states, theta)

    @staticmethod
    def backward(ctx, grad):
        states, theta = ctx.saved_tensors
        need_state, need_theta = ctx.needs_input_grad[3:5]
        # R(theta)^H = R(-theta)
        grad_state = _TransformedRotation.apply(*ctx.gate, grad, -theta) if need_state else None
        grad_theta = None
        if need_theta:
            slope = _rotation_slope(ctx.gate, states, theta)
            grad_theta = (grad * slope.conj()).real.sum().reshape(theta.shape).to(theta.dtype)
        return None, None, None, grad_state, grad_theta

    @staticmethod
    def jvp(ctx, _axis, _obj_qubit, _ctrls, state_tangent, theta_tangent):
        states, theta = ctx.saved_tensors
        out = None if state_tangent is None else _TransformedRotation.apply(*ctx.gate, state_tangent, theta)
        if theta_tangent is not None:
            term = theta_tangent.reshape([]) * _rotation_slope(ctx.gate, states, theta)
            out = term if out is None else out + term
        return out

    @staticmethod
    def vmap(info, in_dims, axis, obj_qubit, ctrls, states, theta):
        return _mapped_gate(partial(_TransformedRotation.apply, axis, obj_qubit, ctrls), info.batch_size,
                            in_dims[3], states, in_dims[4], theta)


def _rotation_slope(gate, states, theta):
    """d/dtheta of the rotation ``gate`` on ``states``: R'(theta) = R(theta + pi) / 2 on the rows its
    controls select, zero on the others."""
    axis, obj_qubit, ctrls = gate
    slope = _TransformedRotation.apply(axis, obj_qubit, ctrls, states, theta + torch.pi) * 0.5
    if not ctrls:
        return slope
    return slope * _selected_rows(slope, ctrls)


class _TransformedCnot(torch.autograd.Function):
    @staticmethod
    def forward(obj_qubit, ctrls, states):
        return torch_of(_ad.cnot_forward(core_of(states), obj_qubit, ctrls))

    @staticmethod
    def setup_context(ctx, inputs, output):
        ctx.gate = inputs[:2]

    @staticmethod
    def backward(ctx, grad):
        return None, None, _TransformedCnot.apply(*ctx.gate, grad)  # a CNOT is its own inverse

    @staticmethod
    def jvp(ctx, _obj_qubit, _ctrls, state_tangent):
        return _TransformedCnot.apply(*ctx.gate, state_tangent)

    @staticmethod
    def vmap(info, in_dims, obj_qubit, ctrls, states):
        return _mapped_gate(lambda s, _: _TransformedCnot.apply(obj_qubit, ctrls, s), info.batch_size,
                            in_dims[2], states, None, None)


def _mapped_gate(gate, size, state_dim, states, theta_dim, theta):
    """``gate(states, theta)`` over vmap's axis (``size`` long, at ``state_dim`` of the states and
    ``theta_dim`` of the angle, None where not mapped) as ``(out, 0)``: one call on the states with the
    mapped axis folded into their batch axis where the angle is not mapped, else one call per angle."""
    if theta_dim is None:
        states = states.movedim(state_dim, 0)
        out = gate(states.reshape((-1,) + tuple(states.shape[2:])), theta)
        return out.reshape(states.shape), 0
    outs = [gate(states if state_dim is None else states.select(state_dim, i), theta.select(theta_dim, i))
            for i in range(size)]
    return torch.stack(outs), 0


def _entry_for(entry, angle_dtype):
    """``entry_for(state, params)`` of a bound kernel: the autograd entry
    ``entry(state, params)`` for a route compiled on ``state`` and ``params``
    when the kernel would pass them on unchanged (a torch state, and an
    angle tensor of ``angle_dtype`` where the gate takes one, None where it
    takes none), else None. The route's placement holds their types and
    dtypes, so the core's gate call checks nothing more before it takes the
    entry (functorch transforms aside, see gate_call_transforms_check)."""
    def entry_for(state, params):
        if not isinstance(state, _Tensor):
            return None
        if angle_dtype is not None and not (isinstance(params, _Tensor) and params.dtype == angle_dtype):
            return None
        return entry
    return entry_for


class _TableGate(torch.autograd.Function):
    """A gate of angles by its term table on a CPU state: its matrices from
    the angles ([rows, k], one core call) on the state by the core's kernel
    of its family; the backward is the core's own backward of the same two
    calls. ``held.core``: ``(wires, family, mat_ctrls, table, terms)``, the
    table as the core's ``trig_matrix`` takes it (core tensors) and its
    terms as torch tensors, held for every call of the gate's kernel and let
    go at exit (see _HOLDING_CORE)."""

    @staticmethod
    def forward(ctx, held, states, theta):
        ctx.to_save = (states, theta)
        ctx.held = held
        wires, family, mat_ctrls, table, _ = held.core
        mat = _ad.trig_matrix(core_of(theta), *table)
        out = _ad.apply_gate(core_of(states), mat, wires, [], family, mat_ctrls)
        return _torch_from_capsule(out.__dlpack__())

    @staticmethod
    def backward(ctx, grad):
        states, theta = ctx.saved_tensors
        wires, family, mat_ctrls, table, terms = ctx.held.core
        need_state, need_theta = ctx.needs_input_grad[1:3]
        if torch.is_grad_enabled():  # a backward building a graph of its own: the gate in torch's operators
            inputs = [t for t, need in ((states, need_state), (theta, need_theta)) if need]
            with torch.enable_grad():
                out = torch_gate(states, table_matrix(theta, *terms, *table[3:]), wires)
            grads = iter(torch.autograd.grad(out, inputs, grad, create_graph=True))
            return None, next(grads) if need_state else None, next(grads) if need_theta else None
        s = leaf(states) if need_state else core_of(states)
        t = leaf(theta) if need_theta else core_of(theta)
        wanted = [c for c, need in ((s, need_state), (t, need_theta)) if need]
        grads = iter(vjp(lambda: _ad.apply_gate(s, _ad.trig_matrix(t, *table), wires, [], family, mat_ctrls),
                         grad.contiguous(), wanted))
        return None, next(grads) if need_state else None, next(grads) if need_theta else None


_apply_table = _entry(_TableGate)


class _Held:
    """Core objects that the autograd contexts of many calls share (a gate's
    term table), in one place for the exit to let go of (see _HOLDING_CORE)."""

    __slots__ = ("core", "queue", "__weakref__")

    def __init__(self, core):
        self.core, self.queue = core, None


def table_matrix(params, entry, coef, alpha, K, dtype):
    """[rows, K, K] gate matrices of the complex ``dtype`` for the [rows, k]
    angles ``params`` from a term table (entry[t] gets coef[t] * exp(i
    alpha[t] . theta)) in torch's own operators: differentiable by torch's
    autograd, under every function transform and to any order."""
    theta, entry, coef, alpha = (_unary_operators_preprocess(t) for t in (params, entry, coef, alpha))
    dtype = dtype_map_torch(dtype)
    terms = coef.to(dtype) * torch.exp(1j * (theta @ alpha.to(theta.dtype).T))  # [rows, terms]
    # Each term into its entry: a product with the one-hot rows of the entries (every transform takes it).
    spread = torch.nn.functional.one_hot(entry.to(theta.device), K * K).to(dtype)
    return (terms.to(dtype) @ spread).reshape(-1, K, K)


def _bound_table(wires, family, mat_ctrls, table, terms, angle_dtype):
    """The gate of term table ``table`` (core tensors ``(entry, coef, alpha,
    K, dtype)``; ``terms``: its ``(entry, coef, alpha)`` as the backend's
    tensors) on ``wires`` as ``kernel(state, theta)``, its angles taken in
    ``angle_dtype`` (the state's real precision); under a functorch
    transform, and off the CPU, in torch's own operators."""
    terms = tuple(_unary_operators_preprocess(t) for t in terms)
    held = _Held((list(wires), family, int(mat_ctrls), tuple(table), terms))
    _HOLDING_CORE.add(held)
    angle_dtype = dtype_map_torch(angle_dtype)
    side, dtype = table[3:]

    def kernel(state, theta):
        if not isinstance(state, _Tensor):
            state = _unary_operators_preprocess(state)
        if not isinstance(theta, _Tensor):
            theta = _unary_operators_preprocess(theta)
        if theta.dtype != angle_dtype:
            theta = theta.to(angle_dtype)
        if state.is_cuda or theta.is_cuda or _functorch_active():
            return torch_gate(state, table_matrix(theta, *terms, side, dtype).to(state.device), wires)
        return _apply_table(held, state, theta)
    kernel.entry_for = _entry_for(partial(_apply_table, held), angle_dtype)
    return kernel


def _bound_rotation(axis):
    def bind(obj_qubit, ctrls):
        """The rotation on ``obj_qubit`` under ``ctrls`` as ``kernel(state, theta)``: what a compiled
        route calls, in one frame of its own."""
        ctrls = list(ctrls) if ctrls else []

        def kernel(state, theta):
            if not isinstance(state, _Tensor):
                state = _unary_operators_preprocess(state)
            if not isinstance(theta, _Tensor):
                theta = _unary_operators_preprocess(theta)
            if theta.dtype != _F32:  # the kernels take float32 angles, as the fused entries do
                theta = theta.to(_F32)
            if _functorch_active():
                return _TransformedRotation.apply(axis, obj_qubit, ctrls, state, theta)
            return _apply_rotation(axis, obj_qubit, ctrls, state, theta)
        kernel.entry_for = _entry_for(partial(_apply_rotation, axis, obj_qubit, ctrls), _F32)
        return kernel
    return bind


def _bound_cnot(obj_qubit, ctrls):
    """The CNOT on ``obj_qubit`` under ``ctrls`` as ``kernel(state, params)`` (no angle)."""
    ctrls = list(ctrls) if ctrls else []

    def kernel(state, params):
        if not isinstance(state, _Tensor):
            state = _unary_operators_preprocess(state)
        if _functorch_active():
            return _TransformedCnot.apply(obj_qubit, ctrls, state)
        return _apply_cnot(obj_qubit, ctrls, state)
    kernel.entry_for = _entry_for(partial(_apply_cnot, obj_qubit, ctrls), None)
    return kernel


def _rotation(axis):
    bind = _bound_rotation(axis)

    def kernel(state, theta, obj_qubit, ctrls):
        return bind(obj_qubit, ctrls)(state, theta)
    kernel.bind = bind
    return kernel


def _cnot(state, obj_qubit, ctrls):
    return _bound_cnot(obj_qubit, ctrls)(state, None)


_cnot.bind = _bound_cnot


def _table_gate(*args):
    raise TypeError("a table gate's kernel is bound to its gate first (its bind)")


_table_gate.bind = _bound_table
# Each kernel takes its backend entry's arguments; its ``bind(obj_qubit, ctrls)`` gives the kernel of one
# gate, ``kernel(state, params)``, which compiled routes hold.
_KERNELS = {name: _rotation(axis) for name, axis in _ROTATION_ENTRIES.items()}
_KERNELS["cnot_forward"] = _cnot
# The gate matrices of a term table stand for a whole gate: its ``bind(wires, family, mat_ctrls, table, terms,
# angle_dtype)`` gives the kernel of one gate of angles.
_KERNELS["_gate_matrix_from_table"] = _table_gate


def direct_kernel(entry_name, entry, own_entry, on_cuda):
    """The direct kernel standing for the backend's fused entry
    ``entry_name`` (same arguments) on CPU states; None on CUDA, for an entry
    without one, and when the entry ``entry`` the backend holds now is not
    its own ``own_entry`` (a replaced entry is called as it is)."""
    if on_cuda or entry is not own_entry:
        return None
    return _KERNELS.get(entry_name)


class _GateFamily(torch.autograd.Function):
    """A gate matrix on a CPU state by the core's kernel of its family (one
    pass over the state, no permuted copy), under the controls ``ctrls``
    outside the matrix; the backward is the core's own backward of the same
    call. The state is kept for the backward only where the matrix takes a
    gradient: the state's gradient is the adjoint matrix on the output's (a
    fixed gate, a CNOT of a ring, keeps no state)."""

    @staticmethod
    def forward(ctx, states, mat, wires, family, mat_ctrls, ctrls):
        # ctx.save_for_backward, without its frame
        ctx.to_save = (states, mat) if ctx.needs_input_grad[1] else (mat,)
        ctx.gate = (wires, family, mat_ctrls, ctrls)
        out = _ad.apply_gate(core_of(states), core_of(mat), wires, ctrls, family, mat_ctrls)
        return _torch_from_capsule(out.__dlpack__())

    @staticmethod
    def backward(ctx, grad):
        wires, family, mat_ctrls, ctrls = ctx.gate
        need_state, need_mat = ctx.needs_input_grad[:2]
        if torch.is_grad_enabled():  # a backward building a graph of its own: the product in torch's operators
            if not need_mat:
                (mat,) = ctx.saved_tensors
                return torch_gate(grad, mat.mH, wires, ctrls), None, None, None, None, None
            states, mat = ctx.saved_tensors
            inputs = [states, mat] if need_state else [mat]
            grads = list(torch.autograd.grad(torch_gate(states, mat, wires, ctrls), inputs, grad, create_graph=True))
            return (grads.pop(0) if need_state else None, grads[0], None, None, None, None)
        if not need_mat:
            # The adjoint keeps the gate's family (diagonal, permutation, controlled), as in the core's backward.
            (mat,) = ctx.saved_tensors
            out = _ad.apply_gate(core_of(grad.contiguous()), core_of(mat.mH.contiguous()), wires, ctrls, family,
                                 mat_ctrls)
            return torch_of(out), None, None, None, None, None
        states, mat = ctx.saved_tensors
        s = leaf(states) if need_state else core_of(states)
        m = leaf(mat) if need_mat else core_of(mat)
        wanted = [t for t, need in ((s, need_state), (m, need_mat)) if need]
        grads = iter(vjp(lambda: _ad.apply_gate(s, m, wires, ctrls, family, mat_ctrls), grad.contiguous(), wanted))
        return (next(grads) if need_state else None, next(grads) if need_mat else None, None, None, None, None)


_apply_family = _entry(_GateFamily)


def torch_gate(state, mat, wires, ctrls=()):
    """``mat`` on ``wires`` of ``state`` ([B, 2, ..., 2]) under the controls
    ``ctrls`` in torch's own operators (every transform and a second
    derivative take them): the batched matrix product on the rows whose
    controls are all 1, the other rows as they are. On a CPU state the
    matrix's gradient is summed as the core's backward of the same gate sums
    it (see ``_TransformedGate``)."""
    state, mat = _unary_operators_preprocess(state), _unary_operators_preprocess(mat)
    if state.is_cuda:
        return _gate_product(state, mat, wires, ctrls)
    return _TransformedGate.apply(state, mat, tuple(wires), tuple(ctrls))


def _gate_product(state, mat, wires, ctrls):
    if not ctrls:
        return circuit_runtime.apply_unitary_bmm(state, mat, list(wires))
    free = [w for w in range(state.ndim - 1) if w not in ctrls]
    # The selected rows one control at a time, the highest wire first (a view each, the lower axes in place),
    # and joined again to the rows left as they are, out of place: vmap refuses a write of the product by a
    # mapped matrix into an unmapped state.
    views = [state]
    for w in sorted(ctrls, reverse=True):
        views.append(views[-1].select(w + 1, 1))
    out = circuit_runtime.apply_unitary_bmm(views.pop(), mat, [free.index(w) for w in wires]).to(state.dtype)
    for w in sorted(ctrls):
        out = torch.stack((views.pop().select(w + 1, 0), out), w + 1)
    return out


class _TransformedGate(torch.autograd.Function):
    """``_gate_product`` whose matrix gradient, a sum over every amplitude of
    the state, is taken in complex double and returned in the matrix's dtype,
    as the core's backward of the gate takes it: the product's own backward
    (a complex64 matrix product over 2^n columns) drifts by ~1e-5 at 15
    wires. Its backward and jvp are calls of it again, so that they are
    differentiable once more and every transform takes them."""

    @staticmethod
    def forward(states, mat, wires, ctrls):
        return _gate_product(states, mat, wires, ctrls)

    @staticmethod
    def setup_context(ctx, inputs, output):
        states, mat, wires, ctrls = inputs
        ctx.gate = (wires, ctrls)
        ctx.save_for_backward(states, mat)
        ctx.save_for_forward(states, mat)

    @staticmethod
    def backward(ctx, grad):
        states, mat = ctx.saved_tensors
        wires, ctrls = ctx.gate
        need_state, need_mat = ctx.needs_input_grad[:2]
        grad_state = _TransformedGate.apply(grad, mat.mH, wires, ctrls) if need_state else None
        grad_mat = _matrix_gradient(grad, states, mat, wires, ctrls) if need_mat else None
        return grad_state, grad_mat, None, None

    @staticmethod
    def jvp(ctx, state_tangent, mat_tangent, _wires, _ctrls):
        states, mat = ctx.saved_tensors
        wires, ctrls = ctx.gate
        out = None if state_tangent is None else _TransformedGate.apply(state_tangent, mat, wires, ctrls)
        if mat_tangent is not None:
            # The rows the controls leave as they are do not move with the matrix.
            term = _TransformedGate.apply(states * _selected_rows(states, ctrls), mat_tangent, wires, ctrls)
            out = term if out is None else out + term
        return out

    @staticmethod
    def vmap(info, in_dims, states, mat, wires, ctrls):
        state_dim, mat_dim = in_dims[:2]
        if mat_dim is None and mat.ndim == 3 and mat.shape[0] != 1:
            # A matrix per batch row is not shared by the rows of a folded batch: one call per mapped index.
            mat, mat_dim = mat.expand((info.batch_size,) + tuple(mat.shape)), 0
        return _mapped_gate(lambda s, m: _TransformedGate.apply(s, m, wires, ctrls), info.batch_size, state_dim,
                            states, mat_dim, mat)


def _selected_rows(states, ctrls):
    """1 on the amplitudes whose ``ctrls`` are all 1, 0 elsewhere, shaped to
    broadcast over ``states``."""
    shape = [1] + [2 if w in ctrls else 1 for w in range(states.ndim - 1)]
    selected = torch.zeros(shape, dtype=states.real.dtype, device=states.device)
    selected[(0,) + tuple(1 if w in ctrls else 0 for w in range(states.ndim - 1))] = 1
    return selected


def _matrix_gradient(grad, states, mat, wires, ctrls):
    """The gradient of ``mat`` from the gradient ``grad`` of the product's
    output: grad @ states^H over the columns of the rows the controls select,
    summed in complex double, in the matrix's dtype and shape ([D, D] and
    [1, D, D] take the sum over the batch rows, [B, D, D] one per row)."""
    free = [w for w in range(states.ndim - 1) if w not in ctrls]
    for w in sorted(ctrls, reverse=True):
        grad, states = grad.select(w + 1, 1), states.select(w + 1, 1)
    targets = [free.index(w) + 1 for w in wires]
    front = list(range(1, len(targets) + 1))

    def columns(t):  # [B, D, M]: the matrix's wires first, in their order (the first the highest bit)
        return t.movedim(targets, front).reshape(t.shape[0], 2 ** len(targets), -1).to(torch.complex128)

    out = columns(grad) @ columns(states).mH
    if mat.ndim == 2:
        out = out.sum(0)
    elif mat.shape[0] == 1 and out.shape[0] != 1:
        out = out.sum(0, keepdim=True)
    return out.to(mat.dtype)


def gate_family(state, mat, wires, family, mat_ctrls, ctrls=()):
    """``mat`` on ``wires`` of a CPU complex ``state`` (same dtype, [d, d] or
    [1|B, d, d]) under the controls ``ctrls`` by the core's kernel of the
    gate's ``family``; None where the kernel does not take the operands (off
    the CPU, other dtypes) and under a functorch transform (``torch_gate``,
    in torch's own operators, takes every transform)."""
    s, m = _unary_operators_preprocess(state), _unary_operators_preprocess(mat)
    if (s.is_cuda or m.is_cuda or s.dtype not in (torch.complex64, torch.complex128) or m.dtype != s.dtype
            or s.ndim < 2 or _functorch_active()):
        return None
    return _apply_family(s.contiguous(), m.resolve_conj().contiguous(), [int(w) for w in wires], family,
                         int(mat_ctrls), [int(w) for w in ctrls])


def deferrable(state, params):
    """Whether a gate on ``state`` with the angles ``params`` may wait in a
    torch machine's queue: a CPU complex torch state with a batch axis, and
    no angles or a CPU torch tensor [1 or the batch, columns] in the state's
    real precision (as the core's tape gates read them)."""
    if not isinstance(state, _Tensor) or state.is_cuda or state.ndim < 2:
        return False
    real = _REAL_OF.get(state.dtype)
    if real is None:
        return False
    return params is None or (isinstance(params, _Tensor) and not params.is_cuda and params.dtype == real
                              and params.ndim == 2 and params.shape[0] in (1, state.shape[0]))


_REAL_OF = {torch.complex64: torch.float32, torch.complex128: torch.float64}


def _rerun(queue, state, angles):
    """The queue's gates on ``state`` each as its call would have run it (its route's torch kernel, the
    entry's info), the angles taking a gradient from ``angles``, the others from the entries' copies."""
    angles = iter(angles)
    for info, source, raw in queue.entries(0):
        theta = next(angles) if source is not None else None if raw is None else torch_of(raw)
        state = info.rerun(state, theta)
    return state


def _run_queue(queue, state):
    # Each gate by its own kernel (the values of the gates' own calls), without a graph.
    return torch_of(queue.run_grad(core_of(state)))


class _DeferredRun(torch.autograd.Function):
    """A run of a torch machine's deferred gates as one node of the graph:
    the inputs are the start state and the angle tensors that take a
    gradient, the backward is one adjoint sweep of the core. A backward that
    builds a graph of its own (create_graph) differentiates the gates' own
    calls instead, as they would have been recorded one by one."""

    @staticmethod
    def forward(ctx, queue, state, *angles):
        out = _run_queue(queue, state)
        ctx.queue = queue
        _HOLDING_CORE.add(ctx)
        ctx.save_for_backward(state, out, *angles)
        return out

    @staticmethod
    def backward(ctx, grad):
        state, out, *angles = ctx.saved_tensors
        queue, need_state = ctx.queue, ctx.needs_input_grad[1]
        if torch.is_grad_enabled():
            inputs = ([state] if need_state else []) + angles
            with torch.enable_grad():
                rerun = _rerun(queue, state, angles)
            grads = list(torch.autograd.grad(rerun, inputs, grad, create_graph=True, allow_unused=True))
            return (None, grads.pop(0) if need_state else None, *grads)
        grad_state, grad_angles = queue.sweep_grad(core_of(out), core_of(grad), bool(need_state))
        if grad_state is not None:
            grad_state = torch_of(grad_state)
        return (None, grad_state, *_views_like(torch_of(grad_angles), angles))


def _views_like(flat, angles):
    """Views of ``flat`` shaped as the queue's ``angles`` ([rows, 1] each) one
    after the other (torch's autograd accumulates each into its own leaf)."""
    if flat.numel() == len(angles):  # every angle [1, 1]: one call
        return flat.view(-1, 1, 1).unbind(0)
    return [g.view(t.shape) for g, t in zip(flat.split([t.numel() for t in angles]), angles)]


_apply_deferred = _entry(_DeferredRun)


def run_deferred(queue, state):
    """The torch ``state`` after the gates waiting in a torch machine's
    ``queue`` (a core ``GateTape``: per entry the gate, a copy of its angles
    taken at the call and, where they take a gradient, the angle tensor),
    under the grad mode they were called in: one node of the graph where a
    gradient flows (the queue then belongs to it), each gate as its call
    would have run while a functorch transform is active."""
    angles = queue.sources()
    if queue.grad != torch.is_grad_enabled():
        with torch.set_grad_enabled(queue.grad):
            return run_deferred(queue, state)
    if _functorch_active():
        return _rerun(queue, state, angles)
    if not queue.grad or not (angles or state.requires_grad):
        return _run_queue(queue, state)
    return _apply_deferred(queue, state, *angles)
