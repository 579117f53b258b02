"""Circuit utilities shared by every machine flavour: dtype conversions, the
gate-apply routine behind the backends' ``_apply_operation``, applying any
matrix to a state, probabilities and observable eigenvalues, matrix products
and expansions, and the rebuilding of gate objects from op-history records.

Everything here computes through the tensor functions and the active backend,
so it serves the native and the torch backend alike.
"""

import atexit
import math
from functools import lru_cache
from typing import NamedTuple

import numpy as np

from pytorvane import _core
from pytorvane.backends import cache_manager, global_backend
from pytorvane.config import get_if_grad_enabled
from pytorvane.dtype import complex_dtype_to_float_dtype, kfloat64 as _FLOAT64
from pytorvane.tensor import (
    QTensor, astype, bmm, broadcast_to, copy_to_device, diag, diagonal, kron, matmul, mul, outer, permute, real,
    reshape, squeeze,
)
from pytorvane.tensor.utils import device_code, dtype_code, is_tensor

__all__ = [
    "FLOAT_2_COMPLEX", "COMPLEX_2_FLOAT", "INV_SQRT2", "SQRT2",
    "_default_apply_operation", "apply_unitary_bmm", "apply_gate_operation_impl",
    "_check_data_device_before_apply_qgateop", "_check_data_dtype_before_apply_qgateop",
    "construct_modules_from_ops", "op_history_to_list", "get_obs_eigvals", "probs", "check_same_device",
    "check_same_dtype", "_get_batch_size", "cov_matrix", "get_prod_mat", "_permute_dense_matrix", "expand_matrix",
    "compile_gate_route", "replay_gate_records", "circuit_steps", "run_circuit_steps",
]

_TapeGate = _core.torvane.TapeGate

SQRT2 = math.sqrt(2)
INV_SQRT2 = 1 / SQRT2


def FLOAT_2_COMPLEX(t):
    """``t`` in the complex dtype of its precision, on its autograd graph (a
    complex tensor comes back as it is); the active backend converts."""
    return global_backend.FLOAT_2_COMPLEX(t)


def COMPLEX_2_FLOAT(t):
    """The real part of a complex ``t`` in the float dtype of its precision; a
    real ``t`` comes back as it is."""
    return real(t) if t.is_complex() else t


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


def apply_unitary_bmm(state, mat, wires):
    """``mat`` ([d, d], [1, d, d] or [batch, d, d]) applied to ``wires`` of every
    row of ``state`` by one batched matrix product; a new state."""
    return _apply_by_bmm(global_backend, state, mat, wires, "")


def _check_wires_in_state(name, wires, state):
    n_wires = state.ndim - 1
    for w in wires:
        if not 0 <= w < n_wires:
            raise ValueError(f"Quantum operator [{name}] acts on wire {w}, the machine has {n_wires} wires")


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


@lru_cache(maxsize=None)
def _gate_route(name):
    """``(family, n_controls)`` the gate called ``name`` declares, so that the
    core kernel takes the path its matrix allows without reading it; dense for
    a name the registry does not know."""
    from pytorvane.qnn.vqc.sv.native.qweave import gate_spec

    try:
        return gate_spec(name).route
    except KeyError:
        return "dense", 0


# The gates the core's gate registry runs by the rotation kernel: wire count,
# axis, probe and fused kernel names.
_FUSED_ROTATIONS = {
    row["name"]: (row["wires"], row["axis"], f"_can_use_bs1p_{row['name']}", f"bs_1p_{row['name']}_forward")
    for row in _core.torvane.gate_registry() if row["kernel"] == "rotation"
}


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
            kernel = getattr(backend, kernel_name)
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
            kernel, target, ctrls = backend.cnot_forward, wires[1], [wires[0]]
            return (lambda state, params: kernel(state, target, ctrls)), False
        return None
    if name == "ring_cnot" and len(wires) > 1:
        n = len(wires)
        if any_dtype or (ring_probe and backend._can_use_bs1p_fused_cnot(state.dtype, state.is_cuda, n)):
            # CNOT(w[i] -> w[i + 1]) around the ring; the dagger runs it backwards.
            order = range(n if n > 2 else 1)
            order = reversed(order) if use_dagger else order
            pairs = [(wires[i], wires[(i + 1) % n]) for i in order]
            kernel, targets, ctrls = backend.bs_fused_cnot_forward, [t for _, t in pairs], [c for c, _ in pairs]
            return (lambda state, params: kernel(state, targets, ctrls)), False
    return None


# Each angle enters a gate matrix with frequencies -1, -1/2, 0, 1/2, 1: five
# samples per angle over its period of 4 pi determine the terms exactly.
_TABLE_SAMPLES = 5
_TABLE_MAX_SIDE = 64


@cache_manager.register
@lru_cache(maxsize=None)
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


def _fixed_gate_matrix(gate, dtype, device):
    # A fixed gate's matrix: one cached tensor per placement, in the state's dtype on its device.
    mat = gate._matrix(None, True, dtype)
    if device_code(mat) != device:
        mat = copy_to_device(mat, device)
    if dtype_code(mat) != dtype:
        mat = astype(mat, dtype)
    return mat


def _tape_gate(gate, wires, info, dtype, device, matrix=None, fused=False, angle_f32=False):
    """The ``TapeGate`` of ``gate``, by the kernel of its own (``fused``,
    taking the angle as float32 when ``angle_f32``) or else by its matrix,
    which it carries for sweeps where it has one: its term table or its
    fixed matrix. The core takes the kernel, its axis, the matrix family and
    the angle derivative from the gate's registry row."""
    _, mat_ctrls = _gate_route(gate.name)
    table = None
    if mat_ctrls >= len(wires):
        matrix = None
    elif gate.num_params:
        terms = _trig_table(type(gate), len(wires), gate._matrix_key(), bool(gate.use_dagger))
        if terms is not None:
            entry, coef, alpha, side = terms
            table = (entry.data, coef.data, alpha.data, side, dtype, complex_dtype_to_float_dtype(dtype))
    elif matrix is None and "matrix" not in gate.hyper_parameters:
        matrix = _fixed_gate_matrix(gate, dtype, device)
    return _TapeGate.make(gate.name, info, wires=wires, dagger=bool(gate.use_dagger), fused=fused,
                          angle_f32=angle_f32, matrix=None if matrix is None else matrix.data, table=table)


# The backend's gate kernel entries a compiled route may take.
_KERNEL_ENTRIES = tuple(kernel for *_, kernel in _FUSED_ROTATIONS.values()) + (
    "_apply_rotation", "cnot_forward", "bs_fused_cnot_forward", "_apply_gate_family", "_gate_matrix_from_table")


def _kernel_entries(backend):
    """The backend's gate kernel entries as they are now (a hashable tuple)."""
    backend_class = backend if isinstance(backend, type) else type(backend)
    return tuple(getattr(backend_class, name, None) for name in _KERNEL_ENTRIES)


@lru_cache(maxsize=1)
def _core_kernel_entries():
    """The core's own gate kernel entries, as ``_kernel_entries`` lists them."""
    from pytorvane.native.autograd._gradflow_quantum import QuantumOps

    return tuple(getattr(QuantumOps, name) for name in _KERNEL_ENTRIES)


def _core_kernels(backend):
    """Whether the backend's gate kernel entries are the core's own, none
    replaced (asked anew each time: an entry may be replaced at any time)."""
    return _kernel_entries(backend) == _core_kernel_entries()


class CompiledRoute(NamedTuple):
    """A gate compiled for one placement (see ``compile_route``)."""

    apply: object  # (state, params) -> new state
    tape_gate: object  # the gate for the machine's tape, or None
    direct: bool  # the core runs tape_gate itself: the backend's kernel entries are the core's own
    shareable: bool  # the route holds no gate object: gates alike may share it


def compile_route(backend, gate, q_machine, state, params, entries):
    """The ``CompiledRoute`` of ``gate``: ``compile_gate_route``'s pair, and
    whether the core may run the tape gate itself (the whole call, in
    ``gate_call``), which it may when ``entries`` (the backend's
    ``_kernel_entries``, read once per compilation) are the core's own: a
    replaced entry is then called as the backend's."""
    apply, tape_gate, shareable = compile_gate_route(backend, gate, q_machine, state, params)
    direct = tape_gate is not None and tape_gate.runnable and entries == _core_kernel_entries()
    return CompiledRoute(apply, tape_gate, direct, shareable)


def compile_gate_route(backend, gate, q_machine, state, params):
    """``(apply, tape_gate, shareable)`` for ``gate`` as it stands (name, wires, dagger
    flag) on states placed like ``state`` with parameters like ``params``:
    ``apply(state, params) -> new state`` runs the kernel the probes chose,
    asked here, once, so that a call only runs the kernel; ``tape_gate`` is
    the same gate compiled for the machine's tape (its kernel and its matrix
    for sweeps; a ``TapeGate`` that the core cannot run when the gate needs
    the runtime's general routine), None on a backend without the core's
    tape. The wires are checked against ``state``. Only for a backend whose
    ``_apply_operation`` is the shared routine; the result equals that
    routine's. ``shareable``: whether ``apply`` holds no gate object, so
    that gates alike may share the route."""
    name, wires, use_dagger = gate.name, list(gate.wires), gate.use_dagger
    _check_wires_in_state(name, wires, state)
    dtype, device = dtype_code(state), device_code(state)
    # What a record of this gate shows besides its angles.
    info = (name, tuple(wires), use_dagger, hyper_record(gate.hyper_parameters), q_machine.dtype)
    core_tape = hasattr(backend, "_gate_matrix_from_table")
    fused = _fused_kernel(backend, name, str(q_machine._grad_switch), wires, params, use_dagger, state)
    if fused is not None:
        apply, angle_f32 = fused
        tape_gate = _tape_gate(gate, wires, info, dtype, device, fused=True, angle_f32=angle_f32) if core_tape else None
        return apply, tape_gate, True
    family, mat_ctrls = _gate_route(name)
    gate_family = getattr(backend, "_apply_gate_family", None)
    from_table = getattr(backend, "_gate_matrix_from_table", None)
    if gate.num_params and from_table is not None and gate_family is not None and mat_ctrls < len(wires):
        table = _trig_table(type(gate), len(wires), gate._matrix_key(), bool(use_dagger))
        if table is not None:
            entry, coef, alpha, K = table
            # Angles in the state's real precision, as the gate's matrix takes them.
            angle_dtype = complex_dtype_to_float_dtype(dtype)
            tape_gate = _tape_gate(gate, wires, info, dtype, device)
            if params is not None and dtype_code(params) != angle_dtype:
                return (lambda state, params: gate_family(
                    state, from_table(astype(params, angle_dtype), entry, coef, alpha, K, dtype), wires, family,
                    mat_ctrls)), tape_gate, True
            return (lambda state, params: gate_family(state, from_table(params, entry, coef, alpha, K, dtype), wires,
                                                      family, mat_ctrls)), tape_gate, True
    if not gate.num_params and "matrix" not in gate.hyper_parameters:
        mat = _fixed_gate_matrix(gate, dtype, device)
        if gate_family is not None and mat_ctrls < len(wires):
            tape_gate = _tape_gate(gate, wires, info, dtype, device, matrix=mat) if core_tape else None
            return (lambda state, params: gate_family(state, mat, wires, family, mat_ctrls)), tape_gate, True
    # The probes said no and the wires are checked: a call only builds and applies the matrix (of this gate
    # object: the route is its own).
    return (lambda state, params: _apply_matrix(backend, name, gate._matrix(params, True, dtype_code(state)), wires,
                                                state)), (_TapeGate.make(name, info, wires=wires) if core_tape else None), False


def circuit_steps(gates, state, backend=None):
    """What the whole-circuit run takes for ``gates`` (pairs ``(gate, params)``,
    params None for a gate's own parameters) applied to states placed like
    ``state``: one ``(matrix, wires, ctrls, family, mat_ctrls, dagger)`` per
    gate, its matrix for the call's parameters with the dagger taken. Every
    gate's wires and parameter rows are checked here, so a list that builds
    runs whole. Built once, the list serves any number of runs on such
    states."""
    from pytorvane.qnn.vqc.common.qgateop import _check_param_rows

    backend = global_backend if backend is None else backend
    dtype, batch = dtype_code(state), state.shape[0]
    angle_dtype = complex_dtype_to_float_dtype(dtype)
    steps = []
    for gate, params in gates:
        name, wires = gate.name, list(gate.wires)
        _check_wires_in_state(name, wires, state)
        if params is None:
            params = gate.params if gate.num_params else None
        elif not gate.num_params:
            raise ValueError(f"{type(gate).__name__} takes no parameters")
        else:
            params = gate._param_rows(params, backend, angle_dtype)
        if gate.num_params and params is None:
            raise ValueError(gate._no_params_message())
        family, mat_ctrls = _gate_route(name)
        table = None
        if gate.num_params:
            _check_param_rows(name, params, batch)
            table = _trig_table(type(gate), len(wires), gate._matrix_key(), bool(gate.use_dagger))
        if table is not None:
            entry, coef, alpha, K = table
            if dtype_code(params) != angle_dtype:
                params = astype(params, angle_dtype)
            mat = backend._gate_matrix_from_table(params, entry, coef, alpha, K, dtype)
        else:
            mat = gate._matrix(params, "matrix" not in gate.hyper_parameters, dtype)
        if mat_ctrls >= len(wires):
            family, mat_ctrls = "dense", 0
        steps.append((mat, wires, [], family, mat_ctrls, False))
    return steps


def run_circuit_steps(state, steps, backend=None):
    """Apply ``steps`` (from ``circuit_steps``) in order to ``state``,
    overwriting it, in one core call: no gradient is recorded, runs of
    one-qubit gates are fused, and the rows go through the circuit in
    cache-sized blocks. The caller hands over a state it may lose."""
    (global_backend if backend is None else backend)._run_circuit(state, steps)
    return state


def _default_apply_operation(backend, name, mat, q_machine, wires, params, use_dagger, state):
    """The new state after applying the gate matrix ``mat`` (its dagger already
    taken) to ``wires`` of ``state``; assigns nothing.

    Every route is one state-vector kernel of the core: the backend's fused
    kernel for rotations and CNOTs where its probe allows it, else the gate's
    matrix by the path its family allows (diagonal, permutation, controlled
    block, dense). The matrix is moved to the state's device and cast to its
    dtype first.
    """
    _check_wires_in_state(name, wires, state)
    new_state = _fused_route(backend, name, q_machine, wires, params, use_dagger, state)
    if new_state is not None:
        return new_state
    return _apply_matrix(backend, name, mat() if callable(mat) else mat, wires, state)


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


# ---- applying any matrix ---------------------------------------------------------------


def _check_data_device_before_apply_qgateop(matrix, state):
    """ValueError when ``matrix`` and ``state`` lie on different devices."""
    if matrix.device != state.device:
        raise ValueError(f"the matrix is on device {matrix.device} and the state on device {state.device}")


def _check_data_dtype_before_apply_qgateop(matrix, state):
    """ValueError when ``matrix`` and ``state`` have different dtypes."""
    if matrix.dtype != state.dtype:
        raise ValueError(f"the matrix has dtype {matrix.dtype} and the state dtype {state.dtype}")


def apply_gate_operation_impl(state, matrix, wires):
    """A new state: ``matrix`` ([d, d], [1, d, d] or [batch, d, d], unitary or
    not) applied to ``wires`` (an int, a list, or None for every wire) of each
    row of the batched ``state``; ``state`` itself is unchanged."""
    n_wires = state.ndim - 1
    if wires is None:
        wires = list(range(n_wires))
    elif isinstance(wires, (int, np.integer)):
        wires = [int(wires)]
    else:
        wires = [int(w) for w in wires]
    _check_wires_in_state("matrix", wires, state)
    if matrix.shape[-1] != 2 ** len(wires):
        raise ValueError(f"a matrix of side {matrix.shape[-1]} cannot act on the {len(wires)} wire(s) {wires}")
    gate = getattr(global_backend, "_apply_gate_family", None)
    if gate is not None and (matrix.ndim == 2 or matrix.shape[0] in (1, state.shape[0])):
        return gate(state, matrix, wires, "dense", 0)
    return _apply_by_bmm(global_backend, state, matrix, wires, "matrix")


# ---- probabilities and observables ----------------------------------------------------


def _get_batch_size(state, shape, size):
    """The batch size of ``state``, or None when it has no leading batch axis:
    it is shaped ``shape`` (one axis of 2 per wire) or flat of ``size``."""
    state_shape = list(state.shape)
    if state_shape == list(shape) or state_shape == [size]:
        return None
    return state_shape[0]


def probs(states, num_wires, wires):
    """Outcome probabilities of ``wires`` (an int or a sequence; the first
    listed wire the most significant bit): [B, 2^k] for a batched state, [2^k]
    for an unbatched one; differentiable with respect to the state."""
    wires = [int(wires)] if isinstance(wires, (int, np.integer)) else [int(w) for w in wires]
    size = 2**num_wires
    if _get_batch_size(states, (2,) * num_wires, size) is None:
        batched = reshape(states, [1, size])
        return squeeze(global_backend.probs(batched, num_wires, wires), 0)
    return global_backend.probs(states, num_wires, wires)


def check_same_device(a, b):
    return a.device == b.device


def check_same_dtype(a, b):
    return a.dtype == b.dtype


def _eigvals_of(observable):
    values = observable.eigvals
    return values() if callable(values) else values


def get_obs_eigvals(observables, active_wires):
    """The real eigenvalues of the product of ``observables`` (an observable or
    a sequence of them, one per entry of ``active_wires``) in the basis order
    of ``probs`` over those wires: the Kronecker product of each observable's
    eigenvalues in list order."""
    if not isinstance(observables, (list, tuple)):
        observables = [observables]
    if not observables:
        raise ValueError("get_obs_eigvals needs at least one observable")
    values = COMPLEX_2_FLOAT(_eigvals_of(observables[0]))
    for ob in observables[1:]:
        values = kron(values, COMPLEX_2_FLOAT(_eigvals_of(ob)))
    return values


def _eigvals_on(observable, wires):
    """The eigenvalues of ``observable`` spread over ``wires`` (in ``probs``
    order): ones on the wires it does not act on; a numpy vector."""
    ob_wires = [int(w) for w in observable.wires]
    missing = [w for w in ob_wires if w not in wires]
    if missing:
        raise ValueError(f"observable {observable.name} acts on wires {missing} outside {wires}")
    values = np.asarray(COMPLEX_2_FLOAT(_eigvals_of(observable)).to_numpy(), dtype=np.float64)
    rest = [w for w in wires if w not in ob_wires]
    table = np.kron(values, np.ones(2 ** len(rest))).reshape([2] * len(wires))
    # Axes of ``table`` are ob_wires then rest; order them as ``wires``.
    axes = ob_wires + rest
    return table.transpose([axes.index(w) for w in wires]).reshape(-1)


def cov_matrix(prob, obs, wires=None, diag_approx=False):
    """The covariance matrix of the observables ``obs`` under the outcome
    probabilities ``prob`` of ``wires`` (default: 0..n-1 from the length of
    ``prob``): entry (i, j) is <O_i O_j> - <O_i><O_j>, one row and column per
    observable in order, in the dtype and on the device of ``prob``. The
    observables must be diagonal in the measured basis (their eigenvalues
    multiply ``prob``). ``diag_approx`` keeps the variances only."""
    if prob.ndim == 2 and prob.shape[0] == 1:
        prob = reshape(prob, [-1])
    if prob.ndim != 1:
        raise ValueError(f"cov_matrix takes the probabilities of one state, got shape {prob.shape}")
    if wires is None:
        wires = list(range(int(round(math.log2(prob.shape[0])))))
    wires = [int(w) for w in wires]
    if prob.shape[0] != 2 ** len(wires):
        raise ValueError(f"{prob.shape[0]} probabilities do not cover the {len(wires)} wire(s) {wires}")
    table = np.stack([_eigvals_on(ob, wires) for ob in obs], axis=1)  # [2^n, k]
    eig = QTensor(table, dtype=prob.dtype, device=prob.device)
    means = matmul(reshape(prob, [1, -1]), eig)  # [1, k]
    second = matmul(permute(eig, [1, 0]), mul(reshape(prob, [-1, 1]), eig))  # [k, k]
    means = reshape(means, [-1])
    if diag_approx:
        variances = diagonal(second) - mul(means, means)
        return diag(variances)
    return second - outer(means, means)


# ---- matrix products and expansions ----------------------------------------------------


def get_prod_mat(ops):
    """The product of the operators' ``compute_matrix()`` results in list
    order, the first leftmost (batched matrices multiply per batch entry)."""
    ops = list(ops)
    if not ops:
        raise ValueError("get_prod_mat needs at least one operator")
    product = ops[0].compute_matrix()
    for op in ops[1:]:
        product = matmul(product, op.compute_matrix())
    return product


def _permute_dense_matrix(matrix, wires, wire_order):
    """``matrix`` ([.., d, d]) acting on ``wires`` rewritten for the same wires
    listed as in ``wire_order`` (a permutation of ``wires``): rows and columns
    move with their wires, so the operator is the same."""
    wires, wire_order = [int(w) for w in wires], [int(w) for w in wire_order]
    if sorted(wires) != sorted(wire_order):
        raise ValueError(f"wire order {wire_order} is not a permutation of {wires}")
    if wires == wire_order:
        return matrix
    k = len(wires)
    lead = list(matrix.shape[:-2])
    perm = [wires.index(w) for w in wire_order]
    n_lead = len(lead)
    axes = list(range(n_lead)) + [n_lead + p for p in perm] + [n_lead + k + p for p in perm]
    tensor = reshape(matrix, lead + [2] * (2 * k))
    return reshape(permute(tensor, axes), lead + [2**k, 2**k])


def expand_matrix(matrix, wires, wire_order):
    """``matrix`` ([d, d]) acting on ``wires`` as the matrix over all of
    ``wire_order`` (the identity on the other wires), rows in the basis order of
    ``wire_order``."""
    wires, wire_order = [int(w) for w in wires], [int(w) for w in wire_order]
    missing = [w for w in wires if w not in wire_order]
    if missing:
        raise ValueError(f"wires {missing} are not in the wire order {wire_order}")
    rest = [w for w in wire_order if w not in wires]
    if rest:
        eye = QTensor(np.eye(2 ** len(rest)), dtype=matrix.dtype, device=matrix.device)
        matrix = kron(matrix, eye)
    return _permute_dense_matrix(matrix, wires + rest, wire_order)


# ---- rebuilding gates from records -------------------------------------------------------


def _gate_class(name, op_class_dict):
    """The class that rebuilds a record named ``name``: the given table's entry,
    else the runtime's own class of that name (gates without a table key,
    such as CH or CRot, and the dense-matrix operation)."""
    cls = op_class_dict.get(name)
    if cls is not None:
        return cls
    from pytorvane.qnn.vqc.sv.native.qweave import gate_spec

    try:
        return gate_spec(name).cls
    except KeyError:
        raise ValueError(f"no gate named {name!r} in the gate-name table or the runtime") from None


def _gate_from_record(record, op_class_dict):
    params = record["params"]
    return _gate_class(record["name"], op_class_dict)(
        has_params=params is not None,
        trainable=False,
        init_params=params,
        wires=record["wires"],
        dtype=record["dtype"],
        use_dagger=record["use_dagger"],
        **(record["hyper_parameters"] or {}),
    )


@cache_manager.register
@lru_cache(maxsize=4096)
def _replay_gate(cls, wires, use_dagger, dtype, hyper_items):
    # One kept gate per kind and placement: a replay calls it with each
    # record's angles, so it compiles its route once.
    return cls(wires=list(wires), dtype=dtype, use_dagger=use_dagger, **dict(hyper_items))


atexit.register(_replay_gate.cache_clear)


def replay_gate_records(op_history, q_machine, op_class_dict):
    """Apply the gate records of ``op_history`` in order to ``q_machine``, as
    the gates ``construct_modules_from_ops`` rebuilds would, each through a
    kept gate object of its kind and placement called with the record's
    angles: no gate object is built per replay. Every record is resolved
    before the first is applied; with gradients off, the whole
    circuit runs in one core call (``run_circuit_steps``) on a copy of the
    state. Returns False, having applied nothing, when
    a record needs the rebuilt modules (a reordering step, a gate given by a
    matrix, a machine off the CPU)."""
    gates = []
    for record in op_history:
        kind = record["kind"]
        if kind == "reorder":
            return False
        if kind != "op":
            continue
        hyper = record["hyper_parameters"] or {}
        try:
            key = tuple(sorted(hyper.items()))
            hash(key)
        except TypeError:
            return False
        gate = _replay_gate(_gate_class(record["name"], op_class_dict), tuple(record["wires"]),
                            bool(record["use_dagger"]), record["dtype"], key)
        if gate.backend != q_machine.backend:
            return False
        gates.append((gate, record["params"]))
    if not get_if_grad_enabled() and not q_machine.get_enable_decompose() \
            and getattr(global_backend, "_run_circuit", None) is not None:
        # Nothing is recorded: the whole circuit in one call, on a copy of
        # the state (the user may hold the current one). Fusing gates rounds
        # differently from the gate-by-gate run, within a few ulps.
        state = q_machine.states
        steps = circuit_steps(gates, state)
        q_machine.states = run_circuit_steps(state.clone(), steps)
        return True
    for gate, params in gates:
        gate(params=params, q_machine=q_machine)
    return True


def op_history_to_list(op_history, op_class_dict, gates_only=True):
    """New gate objects, one per gate record of ``op_history`` in application
    order, each with the record's name, wires, parameters, dagger flag,
    hyper-parameters and dtype; observable records are rebuilt too when
    ``gates_only`` is false. Names are looked up in ``op_class_dict`` first,
    then among the runtime's own gates."""
    kinds = ("op",) if gates_only else ("op", "obs")
    return [_gate_from_record(r, op_class_dict) for r in op_history if r["kind"] in kinds]


def _measurement_from_record(record, measure_registry):
    keywords = {key: record[key] for key in ("obs", "wires") if record[key] is not None}
    keywords.update(record["hyper_parameters"] or {})
    try:
        cls = measure_registry[record["name"]]
    except KeyError:
        raise ValueError(f"no measurement named {record['name']!r} in the measurement registry") from None
    return cls(**keywords)


def construct_modules_from_ops(op_history, op_class_dict, measure_registry=None):
    """``(modules, m_proc)``: new objects for the records of ``op_history`` in
    order (gates, and ``QubitReorderOp`` steps for reorder records;
    observable records are skipped) and the measurement rebuilt from the last
    measurement record with ``measure_registry`` (name to class), or None
    when there is no such record or no registry."""
    modules, last_measure = [], None
    for record in op_history:
        kind = record["kind"]
        if kind == "op":
            modules.append(_gate_from_record(record, op_class_dict))
        elif kind == "reorder":
            from pytorvane.distributed.qubits_reorder import QubitReorderOp

            modules.append(QubitReorderOp(record))
        elif kind == "measure":
            last_measure = record
    if last_measure is None or measure_registry is None:
        return modules, None
    return modules, _measurement_from_record(last_measure, measure_registry)
