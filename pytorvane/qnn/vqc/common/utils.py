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

import numpy as np

from pytorvane.backends import cache_manager, global_backend
from pytorvane.config import get_if_grad_enabled
from pytorvane.dtype import complex_dtype_to_float_dtype
from pytorvane.tensor import (
    QTensor, astype, diag, diagonal, kron, matmul, mul, outer, permute, real, reshape, squeeze,
)
from pytorvane.tensor.utils import dtype_code
from pytorvane.qnn.vqc.common._registry import gate_spec
from pytorvane.qnn.vqc.common._tape import tape_entries
from pytorvane.qnn.vqc.common._routes import (  # noqa: F401  (the route machinery at its older path)
    CompiledRoute, _apply_by_bmm, _apply_matrix, _axis_orders, _check_param_rows, _check_wires_in_state,
    _core_kernels, _fixed_gate_matrix, _fused_kernel, _fused_route, _gate_route, _kernel_entries, _tape_gate,
    _trig_derivative_table, _trig_table, _unitary_bmm, compile_gate_route, compile_route, hyper_record,
    hyper_snapshot,
)

__all__ = [
    "FLOAT_2_COMPLEX", "COMPLEX_2_FLOAT", "INV_SQRT2", "SQRT2",
    "_default_apply_operation", "apply_unitary_bmm", "apply_gate_operation_impl",
    "_check_data_device_before_apply_qgateop", "_check_data_dtype_before_apply_qgateop",
    "construct_modules_from_ops", "op_history_to_list", "get_obs_eigvals", "probs", "check_same_device",
    "check_same_dtype", "_get_batch_size", "cov_matrix", "get_prod_mat", "_permute_dense_matrix", "expand_matrix",
    "compile_gate_route", "replay_gate_records", "replay_entries", "circuit_steps", "run_circuit_steps",
]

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


def apply_unitary_bmm(state, mat, wires):
    """``mat`` ([d, d], [1, d, d] or [batch, d, d]) applied to ``wires`` of every
    row of ``state`` by one batched matrix product; a new state."""
    return _apply_by_bmm(global_backend, state, mat, wires, "")


def circuit_steps(gates, state, backend=None):
    """What the whole-circuit run takes for ``gates`` (pairs ``(gate, params)``,
    params None for a gate's own parameters) applied to states placed like
    ``state``: one ``(matrix, wires, ctrls, family, mat_ctrls, dagger)`` per
    gate, its matrix for the call's parameters with the dagger taken. Every
    gate's wires and parameter rows are checked here, so a list that builds
    runs whole. Built once, the list serves any number of runs on such
    states."""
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
    # The matrix door of the compiled routes ("matrix" names no registered gate: the dense path).
    return _apply_matrix(global_backend, "matrix", matrix, wires, state)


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


def replay_entries(entries, q_machine, op_class_dict, on_reorder=None):
    """Apply the gate entries (``TapeEntry``, "op" kind) of ``entries`` in
    order to ``q_machine``, each through a kept gate object of its kind and
    placement (its compiled route) called with the angles its record keeps
    (detached, as a rebuilt gate holds them): no gate object is built per
    replay. A "reorder" entry is handed to ``on_reorder(entry)`` at its place;
    other entries are skipped. Every entry is resolved before the first is
    applied; with gradients off and no reordering, the whole circuit runs in
    one core call (``run_circuit_steps``) on a copy of the state. Returns
    False, having applied nothing, when an entry needs a rebuilt module (a
    reordering without ``on_reorder``, hyper-parameters that cannot be a key,
    a machine off the CPU)."""
    steps, reorders = [], False
    for entry in entries:
        kind = entry.kind
        if kind == "reorder":
            if on_reorder is None:
                return False
            steps.append((None, entry))
            reorders = True
            continue
        if kind != "op":
            continue
        hyper = entry.hyper_parameters or {}
        try:
            key = tuple(sorted(hyper.items()))
            hash(key)
        except TypeError:
            return False
        gate = _replay_gate(_gate_class(entry.name, op_class_dict), entry.wires, entry.dagger,
                            entry.record["dtype"], key)
        if gate.backend != q_machine.backend:
            return False
        steps.append((gate, entry.record["params"]))
    if not reorders and not get_if_grad_enabled() and not q_machine.get_enable_decompose() \
            and getattr(global_backend, "_run_circuit", None) is not None:
        # Nothing is recorded: the whole circuit in one call, on a copy of
        # the state (the user may hold the current one). Fusing gates rounds
        # differently from the gate-by-gate run, within a few ulps.
        state = q_machine.states
        q_machine.states = run_circuit_steps(state.clone(), circuit_steps(steps, state))
        return True
    for gate, params in steps:
        if gate is None:
            on_reorder(params)
        else:
            gate(params=params, q_machine=q_machine)
    return True


def replay_gate_records(op_history, q_machine, op_class_dict):
    """Apply the gate records of ``op_history`` (records from outside: a
    user's list, a loaded file) in order to ``q_machine``, as the gates
    ``construct_modules_from_ops`` rebuilds would: ``replay_entries`` over
    their entries. False, having applied nothing, when a record needs the
    rebuilt modules (a reordering step, a gate given by a matrix, a machine
    off the CPU)."""
    return replay_entries(tape_entries(op_history), q_machine, op_class_dict)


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
            # The qubit-reorder package builds on this runtime: imported only where its records are.
            from pytorvane.distributed.qubits_reorder import QubitReorderOp

            modules.append(QubitReorderOp(record))
        elif kind == "measure":
            last_measure = record
    if last_measure is None or measure_registry is None:
        return modules, None
    return modules, _measurement_from_record(last_measure, measure_registry)
