"""State-vector kernels on torch tensors: batched application of a gate
matrix, outcome probabilities, the Pauli expectation, the RY and CRZ
matrices, and the batched fused gate forwards.

A batched state is a complex tensor [B, 2, ..., 2] (wire w on axis w + 1,
wire 0 the most significant bit of a flat index). The functions take torch
tensors or tensor wrappers holding one and return raw torch tensors.

Imports without torch (the functions then raise when they reach it). The
fused forwards load the operator library ``pytorvane.torch.fusedgate_ext``
on their first call, not at import.
"""

import numpy as np

from pytorvane import _circuit_runtime as circuit_runtime
from pytorvane.torch._tensor import bmm
from pytorvane.torch.utils import (_binary_operators_preprocess, _multi_operators_preprocess,  # noqa: F401
                                   _unary_operators_preprocess)

try:
    import torch
except Exception:
    from pytorvane.backends_stub import TorchMock

    torch = TorchMock()

from pytorvane.torch._tensor import FLOAT_2_COMPLEX, unary_operators_preprocess

_EXPVAL_HAMI_AVAILABLE = False
try:
    from pytorvane.torch.pauliexp_ext import expval_pauli as _expval_pauli_cuda

    _EXPVAL_HAMI_AVAILABLE = True
except Exception:
    _expval_pauli_cuda = None

__all__ = [
    "_apply_unitary_bmm", "probs", "marginal_prob", "expval_pauli", "ry_matrix", "crz_matrix",
    "bs_1p_ry_forward", "bs_1p_rx_forward", "bs_1p_rz_forward", "bs_1p_crz_forward", "bs_1p_crx_forward",
    "bs_1p_cry_forward", "cnot_forward", "bs_1p_fused_linear_crz_forward", "bs_1p_fused_crx_forward",
    "bs_1p_fused_cry_forward", "bs_fused_cnot_forward",
]

# ---- gate matrices applied to a batched state


def _apply_unitary_bmm(mat, state, permute_to, permute_back, original_shape, name):
    """``mat`` ([D, D], [1, D, D] or [B, D, D]) applied to the wires that
    ``permute_to`` brings after the batch axis of ``state`` by one batched
    matrix product; the new state, a view laid out again by ``permute_back``
    in ``original_shape``."""

    def _may_convert_mat_batch_size_before_unitary_bmm(mat, state, name=""):
        # Only a matrix batch of one is shared by every row; the state is never broadcast.
        if mat.ndim > 2 and mat.shape[0] != state.shape[0]:
            if mat.shape[0] == 1:
                return torch.broadcast_to(mat, (state.shape[0],) + tuple(mat.shape[1:]))
            raise ValueError(
                "Quantum operator [" + str(name) + "] 's matrix batch_size is " + str(mat.shape[0])
                + ", QEngine's states batch_size is " + str(state.shape[0])
                + ".\nAt the beginning of the forward function, use QEngine.reset_states(batch_size: int).")
        return mat

    mat, state = _binary_operators_preprocess(mat, state)
    rows = state.permute(list(permute_to)).reshape(original_shape[0], mat.shape[-1], -1)
    if len(mat.shape) < 3:
        product = bmm(torch.broadcast_to(mat, (rows.shape[0],) + tuple(mat.shape)), rows)
    else:
        product = bmm(_may_convert_mat_batch_size_before_unitary_bmm(mat, rows, name), rows)
    return product.view(list(original_shape)).permute(list(permute_back))


# ---- probabilities


def probs(q_state, num_wires, wires):
    """[B, 2^len(wires)] outcome probabilities of ``wires`` (the first listed
    wire the most significant bit), in the real dtype of the state."""
    q_state = _unary_operators_preprocess(q_state)
    dim = int(2**num_wires)
    if isinstance(wires, int):
        wires = [wires]
    flat = torch.reshape(q_state, (q_state.shape[0], dim))
    return marginal_prob(torch.real(flat) ** 2 + torch.imag(flat) ** 2, num_wires, wires)


def marginal_prob(prob, num_wires, wires):
    """The probabilities ``prob`` of all wires ([B, 2^n]) summed over the wires
    not listed and ordered as ``wires`` lists them; ``prob`` itself when every
    wire is listed in increasing order."""
    prob = _unary_operators_preprocess(prob)
    wires = [int(w) for w in wires]
    if wires == list(range(num_wires)):
        return prob
    # Each run of unlisted wires folds into one axis, and the outer runs sum
    # in float64: torch adds float32 along outer axes one by one, which
    # drifts by ~1e-5 over the 2^24 amplitudes of a large state.
    active = set(wires)
    sizes, folded = [], []
    for w in range(num_wires):
        if w in active:
            sizes.append(2)
        elif folded and folded[-1] == len(sizes):
            sizes[-1] *= 2
        else:
            sizes.append(2)
            folded.append(len(sizes))
    desired = np.insert(np.argsort(np.argsort(wires)) + 1, 0, 0).tolist()
    prob = torch.reshape(prob, [prob.shape[0], *sizes])
    if folded:
        dtype = prob.dtype
        if folded[-1] == len(sizes):
            # The last axis is contiguous: torch sums it pairwise, accurate in
            # float32 and without a float64 copy of the whole state.
            prob = torch.sum(prob, -1)
            folded.pop()
        if folded:
            wide = torch.float64 if dtype == torch.float32 else dtype
            prob = torch.sum(prob, folded, dtype=wide).to(dtype)
    return torch.flatten(torch.permute(prob, desired), 1)


# ---- Pauli expectation

_PAULI_LETTERS = ("Z", "X", "Y", "x", "y", "z", "i", "I")


def expval_pauli(self, q_machine, obs):
    """The expectation of the weighted Pauli product ``obs`` per batch row:
    by the measurement's native routine for a non-identity product on a CUDA
    state (outside bit-parallel mode), else by the measurement package's
    ``expval`` of the factors times the product's coefficient (applied once:
    an observable keeps the ``coeff`` it is built with but never applies it)."""
    q_machine.set_if_op_within_measure_proc(True)
    if (_EXPVAL_HAMI_AVAILABLE and any(letter != "I" for letter in obs["observables"]) and not q_machine.use_qr
            and q_machine.states.is_cuda):
        return q_machine.measure._process_pauli_op_product_cpp(q_machine, obs)
    # The torch backend's gate table, from the runtime itself: the backend module imports this one.
    gate_table = circuit_runtime.torch_gate_table()
    observables, observables_wires = [], []
    for wire, observable, coeff in zip(obs["wires"], obs["observables"], obs["coefficient"]):
        if coeff == 0 or observable not in _PAULI_LETTERS:
            continue
        observables_wires.append(wire)
        observables.append(gate_table[observable](wires=[wire], coeff=coeff))
    assert observables
    result = circuit_runtime.expval(q_machine, observables_wires, observables) * obs["coefficient"][0]
    q_machine.set_if_op_within_measure_proc(False)
    return result


# ---- rotation matrices


def ry_matrix(params):
    """Compute unitary matrix for RY gate from one stack of its cos and sin entries.

    [B, 2, 2] for B angles ([B] or [B, 1]); [2, 2] for one angle."""
    theta = unary_operators_preprocess(params)
    batch = theta.shape[0]
    half = theta / 2
    c = torch.cos(half).squeeze(-1)
    s = torch.sin(half).squeeze(-1)
    # One stack: four slice assignments cost several times the whole matrix on a small batch.
    mat = FLOAT_2_COMPLEX(torch.stack((c, -s, s, c), -1).reshape(batch, 2, 2))
    return mat.squeeze(0) if batch == 1 else mat


def crz_matrix(params):
    """Compute unitary matrix for CRZ gate from its diagonal.

    [B, 4, 4] diag(1, 1, e^(-i t/2), e^(i t/2)) for B angles; [4, 4] for one."""
    theta = unary_operators_preprocess(params)
    batch = theta.shape[0]
    dtype = torch.complex64 if theta.dtype == torch.float32 else torch.complex128
    phase = torch.exp(complex(-0.0, -0.5) * theta).squeeze(-1).to(dtype)
    one = torch.ones_like(phase)
    # Built out of place: vmap refuses a write of mapped angles into a fresh (unmapped) matrix.
    mat = torch.diag_embed(torch.stack((one, one, phase, torch.conj(phase)), -1).reshape(batch, 4))
    return mat.squeeze(0) if batch == 1 else mat


# ---- batched fused forwards: one call of a fused-gate operator each
#
# "bs": every row of the batched state is transformed; "1p": one angle shared
# by all rows (the fused forwards: one angle per gate).


_OPS = None


def _get_ops():
    """Lazy load the C++ extension to avoid importing torch at module level;
    the module is looked up once, at the first fused call."""
    global _OPS
    if _OPS is None:
        from pytorvane.torch.fusedgate_ext import ops as _OPS
    return _OPS


def _rotation_forward(entry, state, theta, obj_qubit, ctrl_qubits):
    """One rotation (one angle for every row) through the operator entry ``entry``."""
    ctrls = ctrl_qubits if ctrl_qubits else []
    return getattr(_get_ops(), entry)(_unary_operators_preprocess(state), _unary_operators_preprocess(theta),
                                      obj_qubit, ctrls)


def bs_1p_ry_forward(state, theta, obj_qubit, ctrl_qubits=None):
    return _rotation_forward("single_qubit_gate_1p_ry_apply", state, theta, obj_qubit, ctrl_qubits)


def bs_1p_rx_forward(state, theta, obj_qubit, ctrl_qubits=None):
    return _rotation_forward("single_qubit_gate_1p_rx_apply", state, theta, obj_qubit, ctrl_qubits)


def bs_1p_rz_forward(state, theta, obj_qubit, ctrl_qubits=None):
    return _rotation_forward("single_qubit_gate_1p_rz_apply", state, theta, obj_qubit, ctrl_qubits)


def bs_1p_crz_forward(state, theta, obj_qubit, ctrl_qubits=None):
    return _rotation_forward("single_qubit_gate_1p_crz_apply", state, theta, obj_qubit, ctrl_qubits)


def bs_1p_crx_forward(state, theta, obj_qubit, ctrl_qubits=None):
    return _rotation_forward("crx_apply", state, theta, obj_qubit, ctrl_qubits)


def bs_1p_cry_forward(state, theta, obj_qubit, ctrl_qubits=None):
    return _rotation_forward("cry_apply", state, theta, obj_qubit, ctrl_qubits)


def cnot_forward(state, obj_qubit, ctrl_qubits):
    state_t = _unary_operators_preprocess(state)
    ctrls = ctrl_qubits if ctrl_qubits else []
    return _get_ops().cnot_apply(state_t, obj_qubit, ctrls)


def _fused_rotation_forward(entry, state, thetas, obj_qubits, ctrls):
    """A run of controlled rotations (one angle per gate, shared by every row)
    through the operator entry ``entry``; the kernel reads contiguous operands."""
    state_cont = _unary_operators_preprocess(state).contiguous()
    thetas_cont = _unary_operators_preprocess(thetas).contiguous()
    return getattr(_get_ops(), entry)(state_cont, thetas_cont, list(obj_qubits), ctrls)


def bs_1p_fused_linear_crz_forward(state, thetas, obj_qubits, ctrls):
    return _fused_rotation_forward("fused_linear_crz_apply", state, thetas, obj_qubits, ctrls)


def bs_1p_fused_crx_forward(state, thetas, obj_qubits, ctrls):
    return _fused_rotation_forward("fused_crx_apply", state, thetas, obj_qubits, ctrls)


def bs_1p_fused_cry_forward(state, thetas, obj_qubits, ctrls):
    return _fused_rotation_forward("fused_cry_apply", state, thetas, obj_qubits, ctrls)


def bs_fused_cnot_forward(state, obj_qubits, ctrls):
    """A run of CNOTs; ``ctrls`` None means no controls (a run of NOTs)."""
    state_t = _unary_operators_preprocess(state)
    ops = _get_ops()
    return ops.fused_cnot_apply(state_t, list(obj_qubits), [] if ctrls is None else ctrls)
