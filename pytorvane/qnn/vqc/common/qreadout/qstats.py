"""Quantum-information measures of circuit states: reduced density matrices,
partial trace, purity, the Meyer-Wallach entanglement measure, the variance
of an observable, the von Neumann entropy and the mutual information.

States are batched ``[B, 2, ..., 2]`` with wire w on axis 1 + w (wire 0 the
most significant bit of a basis index), or a single unbatched state. Every
measure is computed with the tensor functions of the active backend, for the
whole batch at once, so results stay in the autograd graph of the state.
Each public function is also bound under a ``VQC_`` alias, the same object;
the functions call one another through those module-level names.
"""

import numpy as np

from pytorvane import tensor
from pytorvane.qnn.vqc.common.qgateop import Observable
from pytorvane.qnn.vqc.common.utils import COMPLEX_2_FLOAT, check_same_device, check_same_dtype
from pytorvane.qnn.vqc.common.utils import probs as probs_func
from pytorvane.tensor.utils import device_code, dtype_code

__all__ = [
    "vqc_purity", "VQC_Purity",
    "vqc_partial_trace", "VQC_PartialTrace",
    "vqc_meyer_wallach_measure", "VQC_MeyerWallachMeasure",
    "vqc_var_measure", "VQC_VarMeasure",
    "vqc_densitymatrixfromqstate", "VQC_DensityMatrixFromQstate",
    "vqc_density_matrix", "VQC_DensityMatrix",
    "vqc_mutal_info", "VQC_Mutal_Info",
    "vqc_vn_entropy", "VQC_VN_Entropy",
]


# ---- shared kernel ----------------------------------------------------------------------


def _as_rows(state):
    """``(rows, unbatched)``: ``state`` with a batch axis (one is added to a
    1-D state), and whether it had none."""
    if state.ndim == 0:
        raise ValueError("state should have at least one axis, got a 0-d tensor")
    if state.ndim == 1:
        return tensor.unsqueeze(state, 0), True
    if state.shape[0] == 0:
        raise ValueError("state should hold at least one row, got an empty batch")
    return state, False


def _row_qubits(rows):
    """The number of qubits of one row: log2 of its element count, truncated."""
    return int(np.log2(rows.numel() // rows.shape[0]))


def _reduced_rows(rows, kept, target_size):
    """Reduced density matrices ``[B, target_size, target_size]`` of the
    wires ``kept`` (ascending; the lowest wire is the most significant bit of
    a row/column index) of every row of ``rows`` [B, 2, ..., 2]; the other
    wires are traced out. ``target_size`` is the size the caller asked for:
    a mismatch with ``len(kept)`` (a wire out of range or repeated) raises."""
    batch = rows.shape[0]
    n = _row_qubits(rows)
    traced = [w for w in range(n) if w not in kept]
    if traced:
        if list(rows.shape[1:]) != [2] * n:
            raise ValueError(
                f"state rows should carry one axis of length 2 per qubit, got row shape {list(rows.shape[1:])}"
            )
        order = kept + traced
        if order != list(range(n)):
            rows = tensor.permute(rows, [0] + [1 + w for w in order])
    # rho = psi psi^dagger with psi[b, kept bits, traced bits].
    psi = tensor.reshape(rows, [batch, 2 ** len(kept), 2 ** len(traced)])
    rho = tensor.matmul(psi, tensor.conj(tensor.transpose(psi, [0, 2, 1])))
    return tensor.reshape(rho, [batch, target_size, target_size])


def _purities(rho):
    """Tr(rho^2) of every Hermitian matrix of ``rho`` [B, d, d], as a real [B]:
    the sum of the squared moduli of its entries."""
    return tensor.sums(tensor.real(rho * tensor.conj(rho)), [1, 2])


# ---- reduced density matrices and partial trace ----------------------------------------


def vqc_densitymatrixfromqstate(state, indices):
    """Compute the density matrix from a state vector.

    :param state: batched state [B, 2, ..., 2], or one state with one axis.
    :param indices: wires kept in the reduced state (any order, kept ascending).
    :return: [B, 2^k, 2^k] for a batched state, [2^k, 2^k] for one state, k = len(indices).
    """
    rows, unbatched = _as_rows(state)
    kept = [w for w in range(_row_qubits(rows)) if w in indices]
    rho = _reduced_rows(rows, kept, 2 ** len(indices))
    return tensor.squeeze(rho, 0) if unbatched else rho


VQC_DensityMatrixFromQstate = vqc_densitymatrixfromqstate


def vqc_density_matrix(q_machine, indices):
    """Compute the density matrix from a state vector.

    :param q_machine: machine whose ``states`` are read; rows may be flat or shaped.
    :param indices: wires kept in the reduced state (any order, kept ascending).
    :return: [B, 2^k, 2^k], or [2^k, 2^k] for a 1-D machine state.
    """
    rows, unbatched = _as_rows(q_machine.states)
    n = _row_qubits(rows)
    rows = tensor.reshape(rows, [rows.shape[0]] + [2] * n)
    kept = [w for w in range(n) if w in indices]
    rho = _reduced_rows(rows, kept, 2 ** len(indices))
    return tensor.squeeze(rho, 0) if unbatched else rho


VQC_DensityMatrix = vqc_density_matrix


def vqc_partial_trace(state, indices):
    """Compute the partial trace from a state vector.

    :param state: batched state [B, 2, ..., 2], or one state with one axis.
    :param indices: wires traced out.
    :return: the density matrix of the remaining wires (ascending), [B, 1, s, s]
        for a batched state, [1, s, s] for one state, s = 2^(n - len(indices)).
    """
    rows, unbatched = _as_rows(state)
    n = _row_qubits(rows)
    kept = [w for w in range(n) if w not in indices]
    remaining = n - len(indices)
    if remaining < 0:
        raise ValueError(f"cannot trace out {len(indices)} wires of a {n}-qubit state")
    rho = tensor.unsqueeze(_reduced_rows(rows, kept, 2**remaining), 1)
    return tensor.squeeze(rho, 0) if unbatched else rho


VQC_PartialTrace = vqc_partial_trace


# ---- purity and the Meyer-Wallach measure ----------------------------------------------


def vqc_purity(state, qubits_idx, num_wires):
    """Computes the purity from a state vector.

    :param state: batched state [B, 2, ..., 2], or one state [2, ..., 2].
    :param qubits_idx: wires of the subsystem.
    :param num_wires: number of qubits of the state.
    :return: Tr(rho^2) of the subsystem's reduced state, [1, 1] for one row and
        [B] for B > 1 rows; the int 1 when every wire is listed.
    """
    if len(state.shape) == num_wires:
        state = state.unsqueeze(0)
    if len(qubits_idx) == num_wires:
        return 1
    for i in qubits_idx:
        if i > num_wires - 1:
            raise ValueError("indice should in range of 0 ~ " + str(num_wires - 1))
    values = _purities(VQC_DensityMatrixFromQstate(state, qubits_idx))
    if values.shape[0] == 1:
        return values.reshape([1, 1])
    return values


VQC_Purity = vqc_purity


def vqc_meyer_wallach_measure(state):
    """Return the values of entanglement capability using meyer-wallach measure.

    Q = 2 (1 - (1/n) sum_k Tr(rho_k^2)), rho_k the reduced state of qubit k.

    :param state: batched state [B, 2, ..., 2], or one state with one axis.
    :return: one value per row, [B]; a value without axis for a 1-D state.
    """
    rows, unbatched = _as_rows(state)
    n = _row_qubits(rows)
    purities = [_purities(_reduced_rows(rows, [k], 2)) for k in range(n)]
    # Summed through the active backend's operations, which every backend has.
    value = 2 * (1 - (1 / n) * tensor.sums(tensor.stack(purities, 0), 0))
    return tensor.squeeze(value, 0) if unbatched else value


VQC_MeyerWallachMeasure = vqc_meyer_wallach_measure


# ---- variance of an observable ---------------------------------------------------------


def _tn_observable_dict(obs):
    """The one-term observable dictionary of ``obs`` for a recorded
    tensor-network circuit: its letter and first wire, coefficient 1."""
    name = type(obs).__name__.upper()
    if name.startswith("PAULI"):
        letter = name[-1]
    elif name == "HADAMARD":
        letter = "H"
    else:
        letter = name[0]
    wire = obs.wires if isinstance(obs.wires, int) else obs.wires[0]
    return {letter + str(wire): 1.0}


def _tn_variance(q_machine, obs):
    """Variance from the machine's recorded tensor-network circuit."""
    # The tensor-network package builds on these measurements and imports
    # them: its helpers are imported when such a machine is measured.
    from pytorvane.qnn.vqc.tn.common.utils import RecordingContext, _RecordingComplete, _compile_bare_from_recording
    from pytorvane.qnn.vqc.tn.torch.jax_link import _to_torch

    obs_dict = _tn_observable_dict(obs)
    if RecordingContext.current() is not None:
        return _to_torch(q_machine._tn_cir.variance(obs_dict))
    try:
        var = q_machine._tn_cir.variance(obs_dict)
    except _RecordingComplete as e:
        return _compile_bare_from_recording(q_machine, e)
    return _to_torch(var)


def vqc_var_measure(q_machine, obs):
    """Compute the Variance of the supplied observable from a q_machine.

    Var(O) = <O^2> - <O>^2 per row, from the probabilities of the observable's
    wires in its eigenbasis. The machine is rotated into that eigenbasis and
    keeps the rotated state.

    :param q_machine: state-vector machine (or tensor-network machine).
    :param obs: an observable object, such as ``PauliZ(wires=0)``.
    :return: [B, 1] variances of a state-vector machine.
    """
    num_wires = q_machine.num_wires
    if not isinstance(obs, Observable):
        raise ValueError("obs should be Observable")
    tn_cir = q_machine._tn_cir
    if tn_cir is not None and (not getattr(q_machine, "use_mps", True) or getattr(q_machine, "_backend_is_jax", False)):
        return _tn_variance(q_machine, obs)

    for rotation in obs.diagonalizing_gates():
        rotation(q_machine=q_machine, wires=obs.wires)
    eigvals = COMPLEX_2_FLOAT(obs.eigvals)
    if tn_cir is not None:
        # A matrix-product-state machine: measure the first row of its materialised state.
        state = tensor.to_tensor(q_machine.get_states())[0:1]
    else:
        state = tensor.to_tensor(q_machine.states)
    if not check_same_device(eigvals, state):
        # Moving would cut eigenvalues that carry autograd history off their graph.
        assert not eigvals.requires_grad
        eigvals = tensor.copy_to_device(eigvals, device_code(state))
    pbs = probs_func(state, num_wires, obs.wires)
    if not check_same_dtype(eigvals, pbs):
        eigvals = tensor.astype(eigvals, dtype_code(pbs))
    eigvals = eigvals.reshape([eigvals.numel(), 1])
    # pbs [B, 2^k] against the eigenvalues: <O^2> and <O> of every row at once.
    var = tensor.matmul(pbs, eigvals**2) - tensor.matmul(pbs, eigvals) ** 2
    if tn_cir is not None:
        return var.reshape([1]).data
    return var


VQC_VarMeasure = vqc_var_measure


# ---- von Neumann entropy and mutual information ----------------------------------------


def vqc_vn_entropy(q_machine, indices, base=None):
    """Compute the Von Neumann entropy from a state vector or density matrix on a given qubits list.

    S(rho) = -Tr(rho log rho) of the reduced state of ``indices``, added up
    over the batch rows.

    :param q_machine: quantum machine.
    :param indices: - List of indices in the considered subsystem.
    :param base: Base for the logarithm. If None, the natural logarithm is used.
    :return: the entropy, one value for the whole batch.
    """
    if base and (base < 0 or base == 1):
        raise ValueError(f"the base of the logarithm should be positive and not 1, got {base}")
    density_matrix = VQC_DensityMatrixFromQstate(q_machine.states, indices)
    div_base = np.log(base) if base else 1
    evs = tensor.eigvalsh(density_matrix)
    # Eigenvalues at or below 1e-8 (zeros and rounding noise) count as 1: 1 log 1 = 0.
    evs = tensor.where(evs > 1e-8, evs, tensor.ones_like(evs))
    return -tensor.sums(evs * tensor.log(evs)) / div_base


VQC_VN_Entropy = vqc_vn_entropy


def vqc_mutal_info(q_machine, indices0, indices1, base=None):
    """Compute the mutual information between two subsystems given a state:

    I(A, B) = S(rho_A) + S(rho_B) - S(rho_AB).

    :param q_machine: quantum machine.
    :param indices0: - List of indices in the first subsystem.
    :param indices1: - List of indices in the second subsystem.
    :param base: Base for the logarithm. If None, the natural logarithm is used.
    :return: the mutual information, one value for the whole batch.
    """
    if [i for i in indices0 if i in indices1]:
        raise ValueError("indices for computing mutual information must not overlap.")
    all_indices = sorted(list(indices0) + list(indices1))
    vn_entropy_1 = VQC_VN_Entropy(q_machine, indices=indices0, base=base)
    vn_entropy_2 = VQC_VN_Entropy(q_machine, indices=indices1, base=base)
    vn_entropy_12 = VQC_VN_Entropy(q_machine, indices=all_indices, base=base)
    return vn_entropy_1 + vn_entropy_2 - vn_entropy_12


VQC_Mutal_Info = vqc_mutal_info
