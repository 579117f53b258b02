"""Compiled gate routes: what one gate call on one placement runs.

A gate compiles its route once per placement (backend, state dtype, device
and shape, parameter dtype, device and shape, gradient mode, wires, dagger
flag): the backend's probes are asked here, once, the kernel bound, a
parametric matrix built by one core call from the gate's term table, and
the gate compiled for the machine's tape. A backend whose gate kernel entries
are the native core's own lets the core run the tape gate itself; one with a
replaced entry (or its own gate routine) is called as that backend's.
"""

import atexit
import math
from functools import lru_cache

import numpy as np

from pytorvane import _core
from pytorvane.backends import cache_manager, global_backend
from pytorvane.device import DEV_CPU
from pytorvane.dtype import (
    complex_dtype_to_float_dtype, kfloat64 as _FLOAT64, torvane_complex_dtypes, torvane_float_dtypes,
)
from pytorvane.qnn.vqc.common._registry import route_of
from pytorvane.tensor import QTensor, adjoint, astype, bmm, broadcast_to, copy_to_device, permute, reshape
from pytorvane.tensor.utils import device_code, dtype_code

__all__ = ["CompiledRoute", "compile_route", "compile_gate_route", "hyper_snapshot", "hyper_record", "core_entries"]

_TapeGate = _core.torvane.TapeGate
# The backend entry that is the runtime's shared gate routine: gates compile their route against it.
_SHARED_ROUTINE = ("_apply_operation",)


@lru_cache(maxsize=1024)
def _axis_orders(n_wires, wires):
    """Axis orders that bring the axes of ``wires`` (after the batch axis) to
    the front and back again."""
    rest = [axis for axis in range(1, n_wires + 1) if axis - 1 not in wires]
    permute_to = [0] + [w + 1 for w in wires] + rest
    permute_back = [0] * len(permute_to)
    for position, axis in enumerate(permute_to):
        permute_back[axis] = position
    return tuple(permute_to), tuple(permute_back)


def _unitary_bmm(mat, state, permute_to, permute_back, original_shape, name):
    # Stand-in for a backend without its own _apply_unitary_bmm: the same
    # batched product, composed of tensor functions.
    batch = original_shape[0]
    rows = reshape(permute(state, permute_to), [batch, mat.shape[-1], -1])
    if mat.ndim < 3:
        mat = broadcast_to(mat, [batch] + mat.shape)
    elif mat.shape[0] != batch:
        if mat.shape[0] != 1:
            raise ValueError(
                "Quantum operator [" + str(name) + "] 's matrix batch_size is " + str(mat.shape[0])
                + ", QEngine's states batch_size is " + str(batch)
                + ".\nAt the beginning of the forward function , use QEngine.reset_states(batch_size: int) . "
            )
        mat = broadcast_to(mat, [batch] + mat.shape[1:])
    return permute(reshape(bmm(mat, rows), original_shape), permute_back)


def _apply_by_bmm(backend, state, mat, wires, name):
    n_wires = state.ndim - 1
    permute_to, permute_back = _axis_orders(n_wires, tuple(wires))
    original_shape = [state.shape[0]] + [2] * n_wires
    kernel = getattr(backend, "_apply_unitary_bmm", _unitary_bmm)
    # Fresh lists: the cached orders stay as they are whatever the kernel does.
    return kernel(mat, state, list(permute_to), list(permute_back), original_shape, name)




def _check_wires_in_state(name, wires, state):
    n_wires = state.ndim - 1
    for w in wires:
        if not 0 <= w < n_wires:
            raise ValueError(f"Quantum operator [{name}] acts on wire {w}, the machine has {n_wires} wires")


def _check_real_angles(name, params):
    """TypeError unless the angle tensor ``params`` has a real floating dtype:
    the route turns by real angles, and taking the real part of a complex
    tensor it meets would drop what it holds; an integer or bool tensor is
    refused as the kernels refuse it, before any gate of a call (or any part of
    a decomposition) acts. The dtype rule of every gate, row count, flavour and
    machine dtype, checked where a call's route is compiled (see
    ``real_angles`` for the values a call gives: numbers, lists and arrays
    become floats)."""
    code = dtype_code(params)
    if code in _COMPLEX:
        raise TypeError(f"Quantum operator [{name}] takes real angles, got a tensor of {params.dtype}")
    if code not in _FLOATING:
        raise TypeError(f"rotation: the angle must be a real floating tensor, got {code}")


def real_angles(name, params):
    """The angles given to a gate (a tensor or a numpy array) in a real dtype:
    a complex one holding real values (imaginary parts all zero) becomes its
    real part, on its autograd path; one holding any other is refused with
    ``_check_real_angles``'s TypeError, never cut to its real part."""
    if isinstance(params, np.ndarray):
        if not np.iscomplexobj(params):
            return params
        if np.any(params.imag):
            raise TypeError(f"Quantum operator [{name}] takes real angles, got complex values of {params.dtype}")
        return params.real
    if dtype_code(params) not in _COMPLEX:
        return params
    tensor = params if isinstance(params, QTensor) else QTensor(params)
    if np.any(global_backend.to_numpy(tensor.imag().detach())):
        raise TypeError(f"Quantum operator [{name}] takes real angles, got complex values of {params.dtype}")
    real = tensor.real()
    return real if isinstance(params, QTensor) else real.data


_COMPLEX = frozenset(torvane_complex_dtypes)
_FLOATING = frozenset(torvane_float_dtypes)


def hyper_snapshot(hyper):
    """A gate's hyper-parameters as they stand, for ``snapshot != hyper`` to
    tell whether they changed since: plain values compare by value (lists
    copied, so that a change in place shows), anything else (a matrix) by
    identity."""
    if not hyper:
        return {}
    return {key: _frozen(value, True) for key, value in hyper.items()}


def hyper_record(hyper):
    """A gate's hyper-parameters for its records: lists copied, so that a
    later change to the gate leaves the record as the call made it."""
    return None if hyper is None else {key: _frozen(value, False) for key, value in hyper.items()}


_PLAIN = (bool, int, float, complex, str, type(None))


def _frozen(value, wrap):
    if type(value) in (list, tuple):
        return type(value)(_frozen(item, wrap) for item in value)
    return _SameObject(value) if wrap and type(value) not in _PLAIN else value


class _SameObject:
    """Equal only to the object it holds (a tensor has no plain ``==``)."""

    __slots__ = ("obj",)

    def __init__(self, obj):
        self.obj = obj

    def __eq__(self, other):
        return other is self.obj or (type(other) is _SameObject and other.obj is self.obj)

    def __ne__(self, other):
        return not self == other

    __hash__ = None


# ``(family, n_controls)`` of a gate kind for the kernels.
_gate_route = route_of


# The gates the core's gate registry runs by the rotation kernel: wire count,
# axis, probe and fused kernel names.
_FUSED_ROTATIONS = {
    row["name"]: (row["wires"], row["axis"], f"_can_use_bs1p_{row['name']}", f"bs_1p_{row['name']}_forward")
    for row in _core.torvane.gate_registry() if row["kernel"] == "rotation"
}
# The gates whose own kernel is a ring of CNOTs: a sweep undoes them pair by
# pair, so their tape gate carries no matrix (dense, 2^n x 2^n, on n wires).
_RING_KERNELS = frozenset(row["name"] for row in _core.torvane.gate_registry() if row["kernel"] == "ring_cnot")


@lru_cache(maxsize=None)
def _route_hooks(backend_class):
    """Which fused-route hooks a backend class offers (its own rotation route,
    a CNOT probe, a CNOT-ring probe): fixed per class, so looked up once."""
    return (hasattr(backend_class, "_apply_rotation"), hasattr(backend_class, "_can_use_cnot"),
            hasattr(backend_class, "_can_use_bs1p_fused_cnot"))


def _fused_route(backend, name, q_machine, wires, params, use_dagger, state):
    """The new state from the backend's fused kernel for this gate, or None when
    its probe (if it has one) says no."""
    fused = _fused_kernel(backend, name, str(q_machine._grad_switch), wires, params, use_dagger, state)
    return None if fused is None else fused[0](state, params)


def _entry_kernel(backend, name, state):
    """The backend's fused entry ``name``, or the kernel the backend runs in
    its place for states placed like ``state`` (``_direct_gate_kernel``),
    which may bind a gate's wires itself (its ``bind``: a route then holds
    the bound kernel, no closure around it)."""
    entry = getattr(backend, name)
    direct = getattr(backend, "_direct_gate_kernel", None)
    kernel = None if direct is None else direct(name, entry, bool(state.is_cuda))
    return entry if kernel is None else kernel


def _fused_kernel(backend, name, grad_switch, wires, params, use_dagger, state):
    """The backend's fused kernel for this gate as a pair ``(callable,
    angle_f32)``: ``callable(state, params) -> new state``, and whether the
    kernel takes the angle as float32 (the core's tape runs the same kernel,
    the one the gate's registry row names); None when the gate's probe (if it
    has one) says no. The probes are asked here, once."""
    rotation = _FUSED_ROTATIONS.get(name)
    if rotation is not None:
        n_wires, axis, probe_name, kernel_name = rotation
        if n_wires != len(wires) or params is None:
            return None
        target, ctrls = (wires[0], []) if n_wires == 1 else (wires[1], [wires[0]])
        probe = getattr(backend, probe_name, None)
        shape = tuple(params.shape)
        if probe is not None and probe(name, state.dtype, state.is_cuda, shape, bool(use_dagger), params.is_cuda,
                                       grad_switch, True):
            # The probe admits one angle only; the kernels read it in any shape (as float32).
            kernel = _entry_kernel(backend, kernel_name, state)
            bind = getattr(kernel, "bind", None)
            if bind is not None:
                return bind(target, ctrls), True
            return (lambda state, params: kernel(state, params, target, ctrls)), True
        # States the fused entries refuse (their angle is float32) take the
        # rotation kernel with the angle's own precision, on the same terms.
        rotate = getattr(backend, "_apply_rotation", None)
        if rotate is None or math.prod(shape) != 1 or use_dagger or grad_switch == "adjoint" \
                or params.is_cuda != state.is_cuda:
            return None
        return (lambda state, params: rotate(state, params.reshape((1,)), axis, target, ctrls)), False
    # A backend with its own rotation route runs CNOTs on every complex dtype
    # too (they move amplitudes and take no angle); others ask their probes.
    any_dtype, cnot_probe, ring_probe = _route_hooks(backend if isinstance(backend, type) else type(backend))
    if name in ("cnot", "cx") and len(wires) == 2:
        if any_dtype or (cnot_probe and backend._can_use_cnot(state.dtype, state.is_cuda)):
            kernel, target, ctrls = _entry_kernel(backend, "cnot_forward", state), wires[1], [wires[0]]
            bind = getattr(kernel, "bind", None)
            if bind is not None:
                return bind(target, ctrls), False
            return (lambda state, params: kernel(state, target, ctrls)), False
        return None
    if name in _RING_KERNELS and len(wires) > 1:
        if any_dtype or (ring_probe and backend._can_use_bs1p_fused_cnot(state.dtype, state.is_cuda, len(wires))):
            pairs = _ring_pairs(wires, use_dagger)
            kernel, targets, ctrls = backend.bs_fused_cnot_forward, [t for _, t in pairs], [c for c, _ in pairs]
            return (lambda state, params: kernel(state, targets, ctrls)), False
    return None


def _ring_pairs(wires, use_dagger):
    """The (control, target) pairs of a ring of CNOTs on ``wires`` in the
    order they apply: CNOT(w[i] -> w[i + 1]) around the ring (one pair on
    two wires), the dagger backwards."""
    n = len(wires)
    order = range(n if n > 2 else 1)
    return [(wires[i], wires[(i + 1) % n]) for i in (reversed(order) if use_dagger else order)]


def _ring_by_cnots(backend, grad_switch, wires, use_dagger, state, gate_family):
    """A ring of CNOTs without a kernel of its own as ``ring(state, params)``:
    its CNOTs one by one, each by the route a CNOT takes (its kernel, or its
    matrix by the gate family), not by the ring's matrix on all its wires
    (dense, 2^n x 2^n)."""
    steps = _cnot_steps(backend, grad_switch, _ring_pairs(wires, use_dagger), state, gate_family)

    def ring(state, params):
        for step in steps:
            state = step(state, params)
        return state
    return ring


def _blocked_form(name, wires, hyper):
    """``(block gate, block wires, controls, frame)`` of a gate on so many
    wires that its matrix on all of them would be larger than a term table's
    (dense, 2^n x 2^n), as the core's tape gate carries it (see TapeGate.make):
    the block gate on the last wire under the controls, between two passes of
    the frame's commuting CNOTs (control, target), control -1 for an X. None
    for other gates and fewer wires (``name``: the gate's kind, ``hyper``: its
    hyper-parameters)."""
    if name not in _BLOCKED or 2 ** len(wires) <= _TABLE_MAX_SIDE:
        return None
    *ctrls, target = wires
    frame = []
    if name == "multicontrolledx":  # an X under its controls, those of value 0 flipped around it
        values = hyper.get("control_values") or [1] * len(ctrls)
        frame = [(-1, c) for c, v in zip(ctrls, values) if not v]
    elif name == "multirz":  # a phase per parity: RZ on the parity of all the wires, gathered on the last
        ctrls, frame = [], [(c, target) for c in ctrls]
    return _BLOCKED[name], [target], ctrls, frame


# The gates ``_blocked_form`` takes, to their block gate.
_BLOCKED = {"multicontrolledx": "paulix", "multirz": "rz", "controlledphaseshift": "phaseshift",
            "multi_control_rz": "rz"}
_X = np.array([[0, 1], [1, 0]])


def _block_class(kind):
    from pytorvane.qnn.vqc.common._registry import gate_spec  # (filled in once the gate classes exist)

    return gate_spec(kind).cls


def _blocked_by_kernels(backend, grad_switch, gate, form, state):
    """A gate of ``_blocked_form`` as ``apply(state, params)`` by the backend's
    kernels: the frame's CNOTs (each by the route a CNOT takes), the block's
    matrix under the controls, the frame again."""
    kind, block, ctrls, frame = form
    family, _ = _gate_route(gate.name)
    gate_family, dtype = backend._apply_gate_family, dtype_code(state)
    flips = _cnot_steps(backend, grad_switch, frame, state, gate_family)
    if kind == "paulix":
        mat = _matrix_like(_X, state)
        matrix_of = lambda params: mat  # noqa: E731
    else:
        block_cls, use_dagger = _block_class(kind), bool(gate.use_dagger)
        angle_dtype = complex_dtype_to_float_dtype(dtype)

        def matrix_of(params):
            if dtype_code(params) != angle_dtype:
                params = astype(params, angle_dtype)
            mat = block_cls._param_matrix(params, 1)
            return adjoint(mat) if use_dagger else mat

    def apply(state, params):
        for flip in flips:
            state = flip(state, params)
        state = gate_family(state, matrix_of(params), block, family, 0, ctrls)
        for flip in flips:
            state = flip(state, params)
        return state
    return apply


def _blocked_tape_gate(gate, wires, info, dtype, form, raw):
    """The ``TapeGate`` of a gate of ``_blocked_form``: its block's fixed
    matrix or term table, under its controls, within its frame."""
    kind, block, ctrls, frame = form
    matrix = table = None
    if kind == "paulix":
        matrix = QTensor(_X, dtype=dtype)
    else:
        table = (*_core_terms(_block_class(kind), 1, (), bool(gate.use_dagger)), 2, dtype,
                 complex_dtype_to_float_dtype(dtype))
    return _TapeGate.make(gate.name, info, wires=wires, dagger=bool(gate.use_dagger),
                          matrix=None if matrix is None else raw(matrix), table=table, block=block,
                          block_ctrls=ctrls, frame_ctrls=[c for c, _ in frame], frame_targets=[t for _, t in frame])


def _matrix_like(matrix, state):
    """The ndarray ``matrix`` as a tensor of the dtype and on the device of ``state``."""
    mat = QTensor(matrix, dtype=dtype_code(state))
    return mat if device_code(mat) == device_code(state) else copy_to_device(mat, device_code(state))


def _cnot_steps(backend, grad_switch, pairs, state, gate_family):
    """The CNOTs (control, target) of ``pairs`` as ``step(state, params)``
    each, by the route a CNOT takes (its kernel, or its matrix by the gate
    family); control -1: an X on the target."""
    family, mat_ctrls = _gate_route("cnot")
    mats = {4: _matrix_like(np.eye(4)[[0, 1, 3, 2]], state), 2: _matrix_like(_X, state)}
    steps = []
    for control, target in pairs:
        if control < 0:
            steps.append(lambda state, params, target=target: gate_family(state, mats[2], [target], family, 0))
            continue
        pair = [control, target]
        cnot = _fused_kernel(backend, "cnot", grad_switch, pair, None, False, state)
        steps.append(cnot[0] if cnot is not None else
                     lambda state, params, pair=pair: gate_family(state, mats[4], pair, family, mat_ctrls))
    return steps


# Each angle enters a gate matrix with frequencies -1, -1/2, 0, 1/2, 1: five
# samples per angle over its period of 4 pi determine the terms exactly.
_TABLE_SAMPLES = 5
_TABLE_MAX_SIDE = 64


@cache_manager.register
@lru_cache(maxsize=None)
@cache_manager.kept
def _trig_table(cls, n_wires, key, use_dagger):
    """The term table of the parametric gate ``cls`` on ``n_wires`` wires (its
    matrix key ``key``): core tensors ``(entry, coef, alpha)`` and the side K,
    such that entry[t] of the (daggered) matrix sums coef[t] * exp(i alpha[t]
    . theta). Found from the gate's own matrix by a discrete Fourier
    transform over the angles' frequencies, then checked at random angles;
    None when the matrix is not of that form (or too large)."""
    k, side = cls.num_params, 2**n_wires
    if side > _TABLE_MAX_SIDE or k > 3:
        return None
    m = _TABLE_SAMPLES
    grid = np.stack(np.meshgrid(*[np.arange(m) * 4 * np.pi / m] * k, indexing="ij"), -1).reshape(-1, k)

    def dense(angles):
        mats = cls._param_matrix(QTensor(angles, dtype=_FLOAT64), n_wires, *key)
        return np.asarray(global_backend.to_numpy(mats), dtype=np.complex128).reshape(len(angles), side, side)

    samples = dense(grid).reshape((m,) * k + (side, side))
    coefs = np.fft.fftn(samples, axes=tuple(range(k))) / m**k
    freqs = np.where(np.arange(m) > m // 2, np.arange(m) - m, np.arange(m)) / 2  # in units of the angle
    entry, coef, alpha = [], [], []
    for index in zip(*np.nonzero(np.abs(coefs) > 1e-12)):
        *f, j, l = index
        c = coefs[index]
        a = [freqs[i] for i in f]
        if use_dagger:  # the conjugate transpose
            j, l, c, a = l, j, np.conj(c), [-x for x in a]
        entry.append(j * side + l)
        coef.append(c)
        alpha.append(a)
    check = np.random.default_rng(0).uniform(-7, 7, (4, k))
    expected = dense(check)
    if use_dagger:
        expected = np.conj(np.swapaxes(expected, -1, -2))
    alpha_arr = np.array(alpha, dtype=np.float64).reshape(len(entry), k)
    rebuilt = np.zeros((len(check), side * side), np.complex128)
    for e, c, a in zip(entry, coef, alpha_arr):
        rebuilt[:, e] += c * np.exp(1j * (check @ a))
    if not np.allclose(rebuilt.reshape(expected.shape), expected, atol=1e-10):
        return None
    return (QTensor(np.array(entry, dtype=np.int64)), QTensor(np.array(coef, dtype=np.complex128)),
            QTensor(alpha_arr), side)


# Cached tensors must be released before the native core is torn down at exit.
atexit.register(_trig_table.cache_clear)


@cache_manager.register
@lru_cache(maxsize=None)
@cache_manager.kept
def _trig_derivative_table(cls, n_wires, key, use_dagger):
    """The term table of the derivative of a one-parameter gate's matrix with
    respect to its angle, by the core's rule (the one its tape gates
    differentiate with): each term of ``_trig_table`` times i alpha, terms
    constant in the angle dropped. None where the gate has no table."""
    table = _trig_table(cls, n_wires, key, use_dagger)
    if table is None or cls.num_params != 1:
        return None
    *terms, side = table
    derived = _core.torvane.autograd.trig_derivative_table(*(_core.Tensor(global_backend.to_numpy(t)) for t in terms))
    return (*(QTensor(np.asarray(t)) for t in derived), side)


atexit.register(_trig_derivative_table.cache_clear)


@cache_manager.register
@lru_cache(maxsize=None)
def _core_terms(cls, n_wires, key, use_dagger):
    """``_trig_table``'s ``(entry, coef, alpha)`` as core tensors (copies of a
    backend's own, made once), for the core's tape gates and kernels; None
    where the gate has no table."""
    table = _trig_table(cls, n_wires, key, use_dagger)
    if table is None:
        return None
    return tuple(t.data if type(t.data) is _core.Tensor else _core_copy(t) for t in table[:3])


atexit.register(_core_terms.cache_clear)


def _fixed_gate_matrix(gate, dtype, device):
    # A fixed gate's matrix: one cached tensor per placement, in the state's dtype on its device.
    mat = gate._matrix(None, True, dtype)
    if device_code(mat) != device:
        mat = copy_to_device(mat, device)
    if dtype_code(mat) != dtype:
        mat = astype(mat, dtype)
    return mat


def _raw_data(t):
    return t.data


def _core_copy(t):
    # A tensor of the torch backend as a core tensor (tables and matrices are built once per route).
    return _core.Tensor(np.ascontiguousarray(global_backend.to_numpy(t)))


def _tape_gate(gate, wires, info, dtype, device, matrix=None, fused=False, angle_f32=False, raw=_raw_data):
    """The ``TapeGate`` of ``gate``, by the kernel of its own (``fused``,
    taking the angle as float32 when ``angle_f32``) or else by its matrix,
    which it carries for sweeps where it has one: its term table or its
    fixed matrix (none for a ring kernel, see ``_RING_KERNELS``; only the
    block of a gate of ``_blocked_form``; ``raw`` gives the core tensor of a
    backend tensor). The core takes the kernel,
    its axis, the matrix family and the angle derivative from the gate's
    registry row."""
    form = _blocked_form(gate.name, wires, gate.hyper_parameters)
    if form is not None:
        return _blocked_tape_gate(gate, wires, info, dtype, form, raw)
    _, mat_ctrls = _gate_route(gate.name)
    table = None
    if mat_ctrls >= len(wires):
        matrix = None
    elif gate.num_params:
        terms = _core_terms(type(gate), len(wires), gate._matrix_key(), bool(gate.use_dagger))
        if terms is not None:
            table = (*terms, 2 ** len(wires), dtype, complex_dtype_to_float_dtype(dtype))
    elif matrix is None and "matrix" not in gate.hyper_parameters and not (fused and gate.name in _RING_KERNELS):
        matrix = _fixed_gate_matrix(gate, dtype, device)
    return _TapeGate.make(gate.name, info, wires=wires, dagger=bool(gate.use_dagger), fused=fused,
                          angle_f32=angle_f32, matrix=None if matrix is None else raw(matrix), table=table)


def _queues(backend, gate, apply, tape_gate, shareable, state, params):
    """Whether a torch machine's queue of deferred gates may hold the
    route's ``tape_gate`` (see direct_gates.run_deferred): the queue and
    the tape take the one gate, whose info then carries how the queue
    reruns the gate as its call would have (``GateInfo.rerun``, set here).
    False where the gate cannot wait: a backend without a queue for its
    states (no ``_deferrable``), a placement it refuses, a gate of several
    angles, one the core cannot sweep (a gate the runtime applies, one
    whose matrix would be larger than a term table's), one of the general
    route whose class computes its matrix its own way (see
    ``_matrix_rerun``), and while a functorch transform is active (the
    caller asks)."""
    deferrable = getattr(backend, "_deferrable", None)
    if (deferrable is None or gate.num_params > 1 or tape_gate is None or not tape_gate.sweepable
            or not deferrable(state, params)):
        return False
    rerun = apply if shareable else _matrix_rerun(backend, gate, list(gate.wires))
    if rerun is None:
        return False
    tape_gate.info.rerun = rerun
    return True


class GateInfo(tuple):
    """What a record of a gate shows besides its angles, ``(name, wires,
    use_dagger, hyper_parameters, dtype)``, as its tape gate carries it; on
    a route whose gate may wait in a torch machine's queue, also ``rerun``,
    ``rerun(state, params) -> new state`` as the gate's call runs it (it
    holds no gate object: the queue's entries may outlive the gate)."""

    rerun = None


def _matrix_fits_a_table(gate, wires):
    """Whether ``gate`` on ``wires`` has a matrix no larger than a term
    table's, or a block's (see ``_blocked_form``)."""
    return 2 ** len(wires) <= _TABLE_MAX_SIDE or _blocked_form(gate.name, wires, gate.hyper_parameters) is not None


def _core_views(backend, gate, wires, device):
    """Whether the core can run ``gate``'s tape entries on views of the
    tensors of ``backend`` (one without the core's kernels): on the CPU,
    outside a function transform (it would wrap the tensors the gate's term
    table is found with), and with a matrix that fits a term table."""
    transforms_active = getattr(backend, "_transforms_active", None)
    return (device == DEV_CPU and transforms_active is not None and not transforms_active()
            and _matrix_fits_a_table(gate, wires))


def _matrix_rerun(backend, gate, wires):
    """The general route's apply (see ``compile_gate_route``) by the gate's
    matrix maker, which holds no gate object: the queue's entry must not keep
    the gate alive (the route holding the entry is the gate's), yet its run
    may be differentiated again after the gate is gone, as an eager run's
    graph may. None for a gate that computes its matrix its own way (it then
    does not wait)."""
    make, name = gate._matrix_maker(), gate.name
    if make is None:
        return None

    def rerun(state, params):
        return _apply_matrix(backend, name, make(params, dtype_code(state)), wires, state)
    return rerun


# The backend's gate kernel entries a compiled route may take.
_KERNEL_ENTRIES = tuple(kernel for *_, kernel in _FUSED_ROTATIONS.values()) + (
    "_apply_rotation", "cnot_forward", "bs_fused_cnot_forward", "_apply_gate_family", "_gate_matrix_from_table")


def _kernel_entries(backend):
    """The backend's gate kernel entries as they are now (a hashable tuple)."""
    backend_class = backend if isinstance(backend, type) else type(backend)
    return tuple(getattr(backend_class, name, None) for name in _KERNEL_ENTRIES)


def core_backend(backend):
    """Whether ``backend``'s tensors are the native core's own (it answers
    ``core_entries``; any other backend has no ``_entries_are_core``, or None)."""
    return getattr(backend, "_entries_are_core", None) is not None


def core_entries(backend, names):
    """Whether the backend's entries ``names`` are all the native core's own
    (asked anew each time: an entry may be replaced at any time); a backend
    that is not native has none (see ``core_backend``)."""
    check = getattr(backend, "_entries_are_core", None)
    return check is not None and check(names)


def _core_kernels(backend):
    """Whether none of the backend's gate kernel entries has been replaced."""
    return core_entries(backend, _KERNEL_ENTRIES)


# A gate compiled for one placement (see ``compile_route``): a core class with
# the fields apply, tape_gate, direct and shareable, which the core's gate call
# reads by name, and the keyword-only kernel (a torch kernel's own entry) and
# queues (whether a torch machine's queue may hold the tape gate).
CompiledRoute = _core.torvane.CompiledRoute


def compile_route(backend, gate, q_machine, state, params, entries):
    """The ``CompiledRoute`` of ``gate``: ``compile_gate_route``'s pair, and
    whether the core may run the tape gate itself (the whole call, in
    ``gate_call``), which it may when ``entries`` (the backend's
    ``_kernel_entries``, read once per compilation) are the core's own: a
    replaced entry is then called as the backend's."""
    apply, tape_gate, shareable = compile_gate_route(backend, gate, q_machine, state, params)
    direct = tape_gate is not None and tape_gate.runnable and _core_kernels(backend)
    # A torch kernel's own entry, for the core's gate call on a torch machine (see direct_gates).
    entry_for = getattr(apply, "entry_for", None)
    kernel = None if entry_for is None else entry_for(state, params)
    transforms_active = getattr(backend, "_transforms_active", None)
    queues = transforms_active is not None and not transforms_active() and _queues(
        backend, gate, apply, tape_gate, shareable, state, params)
    return CompiledRoute(apply, tape_gate, direct, shareable, kernel=kernel, queues=queues)


def compile_gate_route(backend, gate, q_machine, state, params):
    """``(apply, tape_gate, shareable)`` for ``gate`` as it stands (name, wires, dagger
    flag) on states placed like ``state`` with parameters like ``params``:
    ``apply(state, params) -> new state`` runs the kernel the probes chose,
    asked here, once, so that a call only runs the kernel; ``tape_gate`` is
    the same gate compiled for the machine's tape (its kernel and its matrix
    for sweeps; a ``TapeGate`` that the core cannot run when the gate needs
    the runtime's general routine, and on a backend without the core's
    kernels, whose entry keeps its angle tensor as it is). The wires are
    checked against ``state``. Only for a backend whose
    ``_apply_operation`` is the shared routine; the result equals that
    routine's. ``shareable``: whether ``apply`` holds no gate object, so
    that gates alike may share the route."""
    name, wires, use_dagger = gate.name, list(gate.wires), gate.use_dagger
    _check_wires_in_state(name, wires, state)
    dtype, device = dtype_code(state), device_code(state)
    # What a record of this gate shows besides its angles.
    info = GateInfo((name, tuple(wires), use_dagger, hyper_record(gate.hyper_parameters), q_machine.dtype))
    # A backend whose tensors are the core's own (the native one) records the gate in the core's form.
    core_tape = core_backend(backend)
    # A backend without the core's kernels (torch's) records the gate in the core's form where the core can
    # read its tensors in place (a CPU state, outside a function transform, a matrix no larger than a term
    # table's or a block): the run's entries then view the call's angle tensors, and the core replays and
    # sweeps the run as a native one. Elsewhere its entry is one the runtime applies, keeping the info and the
    # call's angle tensor as they are.
    runtime_gate = _TapeGate.make(name, info, wires=wires)
    viewed = not core_tape and _core_views(backend, gate, wires, device)

    def taped(**form):
        # The gate as the machine's tape records it (see above).
        if core_tape:
            return _tape_gate(gate, wires, info, dtype, device, **form)
        if not viewed:
            return runtime_gate
        return _tape_gate(gate, wires, info, dtype, device, raw=_core_copy, **form).for_foreign_angles()

    fused = _fused_kernel(backend, name, str(q_machine._grad_switch), wires, params, use_dagger, state)
    if fused is not None:
        apply, angle_f32 = fused
        return apply, taped(fused=True, angle_f32=angle_f32), True
    family, mat_ctrls = _gate_route(name)
    gate_family = getattr(backend, "_apply_gate_family", None)
    from_table = getattr(backend, "_gate_matrix_from_table", None)
    if name in _RING_KERNELS and len(wires) > 1 and gate_family is not None:
        return _ring_by_cnots(backend, str(q_machine._grad_switch), wires, use_dagger, state, gate_family), \
            taped(fused=True), True
    form = _blocked_form(gate.name, wires, gate.hyper_parameters)
    if form is not None and gate_family is not None:
        return _blocked_by_kernels(backend, str(q_machine._grad_switch), gate, form, state), taped(), True
    if gate.num_params and from_table is not None and gate_family is not None and mat_ctrls < len(wires):
        table = _trig_table(type(gate), len(wires), gate._matrix_key(), bool(use_dagger))
        if table is not None:
            entry, coef, alpha, K = table
            # Angles in the state's real precision, as the gate's matrix takes them.
            angle_dtype = complex_dtype_to_float_dtype(dtype)
            tape_gate = taped()
            # A backend without the core's kernels may run the whole gate by its table in the core (its bind).
            bind = getattr(_entry_kernel(backend, "_gate_matrix_from_table", state), "bind", None)
            if bind is not None:
                terms = _core_terms(type(gate), len(wires), gate._matrix_key(), bool(use_dagger))
                return bind(wires, family, mat_ctrls, (*terms, K, dtype), (entry, coef, alpha), angle_dtype), \
                    tape_gate, True
            if params is not None and dtype_code(params) != angle_dtype:
                return (lambda state, params: gate_family(
                    state, from_table(astype(params, angle_dtype), entry, coef, alpha, K, dtype), wires, family,
                    mat_ctrls)), tape_gate, True
            return (lambda state, params: gate_family(state, from_table(params, entry, coef, alpha, K, dtype), wires,
                                                      family, mat_ctrls)), tape_gate, True
    if not gate.num_params and "matrix" not in gate.hyper_parameters:
        mat = _fixed_gate_matrix(gate, dtype, device)
        if gate_family is not None and mat_ctrls < len(wires):
            return (lambda state, params: gate_family(state, mat, wires, family, mat_ctrls)), taped(matrix=mat), True
    # The probes said no and the wires are checked: a call only builds and applies the matrix (of this gate
    # object: the route is its own). (A native backend has taken the gate's term table above where it has
    # one; a backend without the core's kernels records it by that table.)
    return (lambda state, params: _apply_matrix(backend, name, gate._matrix(params, True, dtype_code(state)), wires,
                                                state)), (runtime_gate if core_tape else taped()), False


def _apply_matrix(backend, name, mat, wires, state):
    """``mat`` on ``wires`` of ``state`` by the path its gate's family allows,
    the matrix moved to the state's device and cast to its dtype first (the
    matrix routes of ``_default_apply_operation``, wires already checked)."""
    device, dtype = device_code(state), dtype_code(state)
    if device_code(mat) != device:
        mat = copy_to_device(mat, device)
    if dtype_code(mat) != dtype:
        mat = astype(mat, dtype)
    family, mat_ctrls = _gate_route(name)
    gate = getattr(backend, "_apply_gate_family", None)
    fits = mat.ndim == 2 or mat.shape[0] in (1, state.shape[0])
    if gate is not None and fits and mat_ctrls < len(wires):
        return gate(state, mat, list(wires), family, mat_ctrls)
    if len(wires) == 1 and fits and hasattr(backend, "_apply_1q_gate"):
        return backend._apply_1q_gate(state, mat, wires[0])
    return _apply_by_bmm(backend, state, mat, wires, name)


def _runs_shared_routine(backend):
    """Whether the backend's gate routine is the runtime's shared one: the
    native core's entry, or a backend's own entry that hands every call to it
    (``_gate_routine_is_shared``, the torch backend's)."""
    if core_entries(backend, _SHARED_ROUTINE):
        return True
    check = getattr(backend, "_gate_routine_is_shared", None)
    return check is not None and check()


# A route is kept on its gate (and shared): its tensors are made as a cache's are.
@cache_manager.kept
def _compile_route(backend, gate, q_machine, state, params, entries):
    if _runs_shared_routine(backend):
        return compile_route(backend, gate, q_machine, state, params, entries)
    # A backend with its own gate routine gets every call (and records eagerly).
    name, wires, use_dagger = gate.name, list(gate.wires), gate.use_dagger
    return CompiledRoute(lambda state, params: backend._apply_operation(
        name, lambda: gate._matrix(params, True, dtype_code(state)), q_machine, wires, params, use_dagger,
        state), None, False, False)



class _SharedRoutes(dict):
    """Compiled routes shared by the gate objects of one class, placement and
    wiring (gates rebuilt from records, say, then compile nothing): only
    shareable routes (holding no gate object) of gates without
    hyper-parameters, keyed with the backend's kernel entries too (a
    replaced entry compiles anew).
    Bounded; emptied when the backend changes and at exit (routes hold core
    tensors)."""

    limit = 4096

    def put(self, key, compiled):
        if len(self) >= self.limit:
            self.clear()
        self[key] = compiled

    cache_clear = dict.clear


_SHARED_ROUTES = cache_manager.register(_SharedRoutes())
atexit.register(_SHARED_ROUTES.clear)


def _check_param_rows(name, params, batch):
    """ValueError unless the parameters hold one row or one per batch row."""
    rows = params.shape[0]
    if rows != 1 and rows != batch:
        raise ValueError(
            "Quantum operator [" + str(name) + "] 's matrix batch_size is " + str(rows)
            + ", QEngine's states batch_size is " + str(batch)
            + ".\nAt the beginning of the forward function , use QEngine.reset_states(batch_size: int) . "
        )
