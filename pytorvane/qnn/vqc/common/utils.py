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


def _default_apply_operation(backend, name, mat, q_machine, wires, params, use_dagger, state):
    """The new state after applying the gate matrix ``mat`` (its dagger already
    taken) to ``wires`` of ``state``; assigns nothing.

    The matrix is moved to the state's device and cast to its dtype first. One
    wire goes through the backend's single-qubit route when it has one, more
    wires through the batched product. ``q_machine``, ``params`` and
    ``use_dagger`` are the gate's data for the backends' fused kernels, which
    this routine does not take.
    """
    _check_wires_in_state(name, wires, state)
    if mat.device != state.device:
        mat = mat.copy_to_device(state.device)
    if mat.dtype != state.dtype:
        mat = mat.astype(state.dtype)
    if len(wires) == 1 and hasattr(backend, "_apply_1q_gate"):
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
