"""Circuit utilities shared by every machine flavour: the gate-apply routine
behind the backends' ``_apply_operation`` and the rebuilding of gate objects
from op-history records."""

import math
from functools import lru_cache

from pytorvane.backends import global_backend
from pytorvane.tensor import bmm, broadcast_to, permute, reshape

__all__ = [
    "FLOAT_2_COMPLEX", "INV_SQRT2", "SQRT2",
    "_default_apply_operation", "apply_unitary_bmm", "construct_modules_from_ops", "op_history_to_list",
]

SQRT2 = math.sqrt(2)
INV_SQRT2 = 1 / SQRT2


def FLOAT_2_COMPLEX(t):
    """``t`` in the complex dtype of its precision, on its autograd graph (a
    complex tensor comes back as it is); the active backend converts."""
    return global_backend.FLOAT_2_COMPLEX(t)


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


_FUSED_ROTATIONS = {"rx": 1, "ry": 1, "rz": 1, "crx": 2, "cry": 2, "crz": 2}


def _fused_route(backend, name, q_machine, wires, params, use_dagger, state):
    """The new state from the backend's fused kernel for this gate, or None when
    its probe (if it has one) says no."""
    dtype, gpu = state.dtype, state.is_cuda
    if name in ("cnot", "cx") and len(wires) == 2:
        if hasattr(backend, "_can_use_cnot") and backend._can_use_cnot(dtype, gpu):
            return backend.cnot_forward(state, wires[1], [wires[0]])
        return None
    if name == "ring_cnot" and len(wires) > 1:
        if hasattr(backend, "_can_use_bs1p_fused_cnot") and backend._can_use_bs1p_fused_cnot(dtype, gpu, len(wires)):
            # CNOT(w[i] -> w[i + 1]) around the ring; the dagger runs it backwards.
            order = range(len(wires) if len(wires) > 2 else 1)
            order = reversed(order) if use_dagger else order
            pairs = [(wires[i], wires[(i + 1) % len(wires)]) for i in order]
            return backend.bs_fused_cnot_forward(state, [t for _, t in pairs], [c for c, _ in pairs])
        return None
    if _FUSED_ROTATIONS.get(name) != len(wires) or params is None:
        return None
    probe = getattr(backend, f"_can_use_bs1p_{name}", None)
    theta = params.reshape((1,)) if math.prod(params.shape) == 1 else None
    if probe is None or not probe(name, dtype, gpu, tuple(params.shape), bool(use_dagger), params.is_cuda,
                                  str(q_machine._grad_switch), True):
        # States the fused entries refuse (their angle is float32) take the
        # rotation kernel with the angle's own precision, on the same terms.
        rotate = getattr(backend, "_apply_rotation", None)
        if rotate is None or theta is None or use_dagger or str(q_machine._grad_switch) == "adjoint" \
                or params.is_cuda != gpu:
            return None
        if len(wires) == 1:
            return rotate(state, theta, name[-1], wires[0], [])
        return rotate(state, theta, name[-1], wires[1], [wires[0]])
    kernel = getattr(backend, f"bs_1p_{name}_forward")
    if len(wires) == 1:
        return kernel(state, theta, wires[0], [])
    return kernel(state, theta, wires[1], [wires[0]])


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
    if callable(mat):
        mat = mat()
    if mat.device != state.device:
        mat = mat.copy_to_device(state.device)
    if mat.dtype != state.dtype:
        mat = mat.astype(state.dtype)
    family, mat_ctrls = _gate_route(name)
    gate = getattr(backend, "_apply_gate_family", None)
    fits = mat.ndim == 2 or mat.shape[0] in (1, state.shape[0])
    if gate is not None and fits and mat_ctrls < len(wires):
        return gate(state, mat, list(wires), family, mat_ctrls)
    if len(wires) == 1 and fits and hasattr(backend, "_apply_1q_gate"):
        return backend._apply_1q_gate(state, mat, wires[0])
    return _apply_by_bmm(backend, state, mat, wires, name)


# ---- rebuilding gates from records -------------------------------------------------------


def _gate_from_record(record, op_class_dict):
    name = record["name"]
    cls = op_class_dict.get(name)
    if cls is None:
        raise ValueError(f"no gate named {name!r} in the gate-name table")
    params = record["params"]
    return cls(
        has_params=params is not None,
        trainable=False,
        init_params=params,
        wires=record["wires"],
        dtype=record["dtype"],
        use_dagger=record["use_dagger"],
        **(record["hyper_parameters"] or {}),
    )


def op_history_to_list(op_history, op_class_dict, gates_only=True):
    """New gate objects, one per gate record of ``op_history`` in application
    order, each with the record's name, wires, parameters, dagger flag,
    hyper-parameters and dtype; observable records are rebuilt too when
    ``gates_only`` is false. ``op_class_dict`` maps names to gate classes."""
    kinds = ("op",) if gates_only else ("op", "obs")
    return [_gate_from_record(r, op_class_dict) for r in op_history if r["kind"] in kinds]


def construct_modules_from_ops(op_history, op_class_dict):
    """``(modules, m_proc)``: new gate objects for the gate records of
    ``op_history`` in order, and the measurement recorded with them (None when
    the history holds none)."""
    return op_history_to_list(op_history, op_class_dict), None
