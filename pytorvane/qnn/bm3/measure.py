"""Measurements of programs of the quantum programming SDK, version 3, and
host-side quantum-information helpers for the state vectors it returns.

SDK-facing: ``expval`` (a Pauli-sum expectation on the local CPU or GPU
simulator), ``expval_vantry`` (the same on a chip of the cloud service),
``quantum_measure`` (shot counts) and ``probs_measure`` (exact probabilities).

Host-side (numpy only): probabilities and samples of a state vector, the
expectation of a Hermitian matrix, reduced density matrices, von Neumann
entropy, mutual information and purity.

Qubit numbering: the SDK's state vectors index qubit q as bit q from the least
significant end. The host helpers read a basis index with qubit 0 as its most
significant bit; an SDK state vector is bit-reversed (``_parse_bm_fun``) first.
A density-matrix input is not reordered: qubit q is its q-th most significant
row (and column) bit.
"""

import math
from string import ascii_letters as ABC

import numpy as np

import pybelmora3.core as bm
from pybelmora3.hamiltonian import Hamiltonian, PauliOperator  # noqa: F401  (Hamiltonian: public re-export)
from pybelmora3.vantry import VantryBackend, VantryOptions, VantryService  # noqa: F401

from pytorvane.device import DEV_CPU
from pytorvane.qnn.bm3.bm_utils import get_expectation_realchip as _get_expectation_realchip
from pytorvane.qnn.bm_utils import _parse_dict_fun, reverse_output_idx
from pytorvane.qnn.utils import _convert_maybe_b16_qtensor_to_np, unique_wires
from pytorvane.utils._args import as_int, check_exact

current_veltorqc_chip_type = "TZ_D240"

__all__ = ["expval", "QuantumMeasure", "ProbsMeasure", "DensityMatrixFromQstate", "VN_Entropy", "Mutal_Info",
           "Hermitian_expval", "Purity"]


# ---- SDK programs -------------------------------------------------------------------------------


def expval(machine, prog, pauli_str_dict, shots=1000, noise_model=None):
    """Expectation of the Pauli sum ``pauli_str_dict`` (e.g. ``{"Z0 X1": 10,
    "Y2": -0.543}``) in the state ``prog`` prepares, on the SDK's CPU
    simulator when ``machine`` is a ``CPUQVM`` and on its GPU simulator
    otherwise, with ``noise_model`` if given."""
    shots = as_int(shots, "shots")
    check_exact(pauli_str_dict, dict, "pauli_str_dict")
    op = PauliOperator(pauli_str_dict)
    if noise_model is None:
        noise_model = bm.NoiseModel()
    if isinstance(machine, bm.CPUQVM):
        try:
            return bm.expval_pauli_operator(prog, op, shots=shots, model=noise_model)
        except Exception:
            return machine.expval_pauli_operator(prog, op, shots=shots, noise_model=noise_model)
    return bm.expval_pauli_operator(prog, op, shots=shots, model=noise_model, backend="GPU")


ExpVal = expval


def expval_vantry(machine, prog, pauli_str_dict, qlists, clists, shots=1000, qtype=current_veltorqc_chip_type,
                  vantry_option=None):
    """Expectation of the Pauli sum ``pauli_str_dict`` measured on the chip
    ``qtype`` of the cloud service that ``machine`` (a ``VantryService``) reaches;
    ``qlists`` and ``clists`` are the qubits and classical bits of the run."""
    if not isinstance(pauli_str_dict, dict):
        raise ValueError("Pauli string should be a dict,got " + str(pauli_str_dict) + ".")
    if isinstance(machine, VantryService):
        return _get_expectation_realchip(machine, qlists, prog, pauli_str_dict, clists, shots, qtype, vantry_option)
    raise RuntimeError("expval_vantry() api only supports on Vantry.")


def quantum_measure(machine, prog, measure_qubits, shots=1000, vantry_option="", noise_model=None):
    """Counts of the 2**n outcomes of the qubits ``measure_qubits`` (a list)
    over ``shots`` runs: entry i holds the count of the key that writes i in
    binary, most significant digit first (with the SDK's keys, the highest
    measured qubit first). Measurements of qubit q into bit q are appended to
    ``prog``."""
    shots = as_int(shots, "shots")
    check_exact(measure_qubits, list, "measure_qubits")
    for q in measure_qubits:
        prog << bm.measure(q, q)
    if isinstance(machine, (bm.CPUQVM, bm.GPUQVM)):
        if noise_model is not None:
            machine.run(prog, shots, model=noise_model)
        else:
            machine.run(prog, shots)
        counts = machine.result().get_counts()
    elif isinstance(machine, VantryService):
        counts = machine.run(prog, shots, vantry_option).result().get_countss()
    else:
        raise RuntimeError("Only support belmora CPUQVM, NoiseQVM, DunmoreMachine or VANTRY")
    return _parse_dict_fun(counts, len(measure_qubits))


QuantumMeasure = quantum_measure


def probs_measure(machine, prog, measure_qubits, shots=1, noise_model=None):
    """Exact probabilities of the 2**n outcomes of ``measure_qubits`` (a qubit
    or a sequence of them) in the state ``prog`` prepares: entry i holds the
    probability of the key that writes i in binary backwards (with the SDK's
    keys, the first listed qubit is the most significant bit of i); ``prog``
    is not changed."""
    shots = as_int(shots, "shots")
    if isinstance(measure_qubits, int):
        measure_qubits = [measure_qubits]
    if noise_model is None:
        machine.run(prog, shots)
    else:
        noise_prog = bm.QProg(prog)
        for k, q in enumerate(measure_qubits):
            noise_prog << bm.measure(q, k)
        machine.run(noise_prog, shots, model=noise_model)
    probs = machine.result().get_prob_dict(measure_qubits)
    return reverse_output_idx(probs, len(measure_qubits), True)


ProbsMeasure = probs_measure


def _bit_reversed(x, all_len):
    """The first 2**all_len entries of ``x`` with their index bits reversed, as
    a view of shape [2] * all_len (axis q: bit q of the original index)."""
    a = np.asarray(x)
    size = 1 << all_len
    if a.ndim == 0 or a.shape[0] < size:
        raise IndexError(f"the state holds {0 if a.ndim == 0 else a.shape[0]} entries, "
                         f"fewer than 2**{all_len} = {size}")
    return a[:size].reshape([2] * all_len + list(a.shape[1:])).transpose(
        list(range(all_len - 1, -1, -1)) + list(range(all_len, a.ndim + all_len - 1)))


def _parse_bm_fun(x, all_len):
    """The first 2**all_len entries of ``x`` in bit-reversed order: entry r is
    x[j], j having the all_len bits of r in reverse order. It turns an index
    with qubit 0 as least significant bit into one with qubit 0 as most
    significant bit, and back."""
    a = _bit_reversed(x, all_len)
    return a.reshape((1 << all_len,) + a.shape[all_len:]).tolist()


def _grouped_axes(num_bits, kept):
    """Shape that splits an index of ``num_bits`` bits (axis 0 = the most
    significant bit) into one axis of size 2 per bit in ``kept`` and one axis
    per run of other bits; and the axis numbers of the kept bits (ascending)
    and of the runs. Few axes make sums and transposes over them fast."""
    shape, kept_axes, runs = [], [], []
    run = 0
    for b in range(num_bits):
        if b in kept:
            if run:
                runs.append(len(shape))
                shape.append(1 << run)
                run = 0
            kept_axes.append(len(shape))
            shape.append(2)
        else:
            run += 1
    if run:
        runs.append(len(shape))
        shape.append(1 << run)
    return shape, kept_axes, runs


def _sdk_qubit_axes(state, qubits):
    """An SDK state vector (qubit q is bit q, from the least significant end)
    as an array with one axis per listed qubit and one per run of the others,
    and the axis of each listed qubit; reads the first 2**n amplitudes, n the
    integer part of log2 of the length."""
    a = np.asarray(state)
    n = int(math.log2(a.shape[0]))
    bits = {n - 1 - q for q in qubits}
    shape, kept_axes, _ = _grouped_axes(n, bits)
    axis_of_bit = dict(zip(sorted(bits), kept_axes))
    return a[:1 << n].reshape(shape), [axis_of_bit[n - 1 - q] for q in qubits]


def _reduced_from_sdk(state, qubits):
    """Reduced density matrix of the distinct ``qubits`` of an SDK state
    vector, the first listed qubit the most significant bit of its index."""
    psi, axes = _sdk_qubit_axes(state, qubits)
    # Listed qubits first, the traced ones flattened behind them: m @ m^H
    # sums over the traced qubits.
    m = np.moveaxis(psi, axes, range(len(axes))).reshape(1 << len(axes), -1)
    return m @ m.conj().T


def _sum_runs(p, shape, runs):
    """Sum of ``p`` reshaped to ``shape`` over the axes ``runs``, innermost
    first, each as a batched product with a vector of ones (numpy's
    reductions over a middle axis with a short trailing axis are slow)."""
    x = np.reshape(p, shape)
    for ax in sorted(runs, reverse=True):
        outer, r = x.shape[:ax], x.shape[ax]
        inner = x.shape[ax + 1:]
        x = (np.ones(r, dtype=x.dtype) @ x.reshape(math.prod(outer), r, math.prod(inner))).reshape(outer + inner)
    return x


def _abs2(a):
    """|a|**2 elementwise, as real**2 + imag**2."""
    a = np.asarray(a)
    if not np.iscomplexobj(a):
        return np.square(a)
    if a.flags.c_contiguous:
        s = np.square(a.reshape(-1).view(a.real.dtype))
        return (s[0::2] + s[1::2]).reshape(a.shape)
    return a.real ** 2 + a.imag ** 2


# ---- probabilities and samples of a state vector (wire 0 is the most significant bit) --------------


def analytic_probability(state, num_wires, wires=None):
    """Probabilities of the basis states of ``state`` (2**num_wires amplitudes,
    wire 0 most significant), or their marginal over ``wires`` in that order."""
    if state is None:
        return None
    dim = int(2 ** num_wires)
    probs = np.reshape(_abs2(state), (dim,))
    return marginal_prob(probs, num_wires, wires)


def marginal_prob(prob, num_wires, wires):
    """The marginal of the distribution ``prob`` over the distinct ``wires``:
    entry r is the probability that the listed wires carry the bits of r, the
    first listed wire most significant. ``prob`` itself when ``wires`` is None."""
    if wires is None:
        return prob
    wires = [int(w) for w in np.reshape(wires, -1)]
    summed = set(int(w) for w in unique_wires(wires, list(range(num_wires))))
    shape, _, runs = _grouped_axes(num_wires, set(range(num_wires)) - summed)
    p = _sum_runs(prob, shape, runs)
    # The kept axes are in ascending wire order; put them in the listed order.
    order = np.argsort(np.argsort(wires))
    return np.transpose(p, order).reshape(-1)


def generate_basis_states(num_wires, dtype=np.uint32):
    """The 2**num_wires rows of num_wires bits, most significant first, rows in
    ascending order (numpy's default integer type, whatever ``dtype`` says)."""
    shifts = np.arange(num_wires - 1, -1, -1)
    return (np.arange(1 << num_wires)[:, None] >> shifts) & 1


def states_to_binary(samples, num_wires, dtype=np.int64):
    """The bits of the basis indices ``samples``, most significant first, in one
    trailing axis of length num_wires."""
    powers = 1 << np.arange(num_wires, dtype=dtype)
    bits = (samples[..., None] & powers) > 0
    return bits.astype(dtype)[..., ::-1]


def sample_basis_states(number_of_states, state_probability, shots):
    """``shots`` basis indices drawn from numpy's global generator, per row of a
    2-D ``state_probability``."""
    basis = np.arange(number_of_states)
    if state_probability.ndim == 2:
        return np.array([np.random.choice(basis, shots, p=row) for row in state_probability])
    return np.random.choice(basis, shots, p=state_probability)


def generate_samples(state, num_wires, shots):
    """``shots`` samples of all wires of ``state``: an int64 array (shots, num_wires), column k wire k."""
    number_of_states = int(2 ** num_wires)
    rotated_prob = analytic_probability(state, num_wires)
    samples = sample_basis_states(number_of_states, rotated_prob, shots)
    return states_to_binary(samples, num_wires)


# ---- Hermitian expectation ----------------------------------------------------------------------


def hermitian(H, wires):
    """(eigenvectors, eigenvalues) of the Hermitian matrix ``H`` (numpy or a host
    ``QTensor``); ``wires`` is not consulted."""
    from pytorvane.tensor import QTensor
    from pytorvane.tensor.utils import device_code

    if isinstance(H, QTensor):
        if device_code(H) != DEV_CPU:
            raise ValueError("H matrix for Hermitian should be stored on host device.")
        H = _convert_maybe_b16_qtensor_to_np(H)
    if H.shape[0] != H.shape[1]:
        raise ValueError("H must be a square matrix.")
    if not np.allclose(H, np.transpose(np.conj(H))):
        raise ValueError("H must be Hermitian.")
    w, U = np.linalg.eigh(H)
    return U, w


Hermitian = hermitian


def _apply_unitary(state, mat, expected_wires, num_wires):
    """``mat`` (2**m x 2**m, the first of ``expected_wires`` its most significant
    bit) applied to those axes of the state tensor ``state``; axis q stays qubit q."""
    m = len(expected_wires)
    mat = np.reshape(mat, [2] * (2 * m))
    out = np.tensordot(mat, state, axes=(list(range(m, 2 * m)), list(expected_wires)))
    perm = list(expected_wires) + [q for q in range(num_wires) if q not in expected_wires]
    return np.transpose(out, np.argsort(perm))


def hermitian_expval(H, state, wires, num_wires, shots=0):
    """Expectation of the Hermitian matrix ``H`` acting on the qubits ``wires``
    (first listed most significant) in the SDK state vector ``state``: exact
    when ``shots`` is 0, else the mean over ``shots`` samples."""
    U, w = Hermitian(H, wires)
    rotation = np.asarray(U.conj().T, dtype=np.complex128)
    n_state = int(math.log2(len(state)))
    if shots == 0 and num_wires == n_state:
        # The marginal probabilities of the listed qubits in the eigenbasis are
        # the diagonal of the rotated reduced density matrix of those qubits.
        rho = _reduced_from_sdk(state, wires)
        probabilities = np.real(np.einsum("ij,jk,ik->i", rotation, rho, rotation.conj()))
        return np.dot(probabilities, w)
    psi = _bit_reversed(state, n_state)
    if num_wires != n_state:
        psi = psi.reshape(-1).reshape([2] * num_wires)
    new_state = _apply_unitary(psi, rotation, wires, num_wires)
    if shots == 0:
        probabilities = analytic_probability(new_state, num_wires, wires)
        return np.dot(probabilities, w)
    samples = generate_samples(new_state, num_wires, shots)
    weights = 2 ** np.arange(len(wires))[::-1]
    indices = samples[:, list(wires)] @ weights
    return np.squeeze(np.mean(w[indices], axis=-1))


Hermitian_expval = hermitian_expval


# ---- density matrices and quantum-information measures ----------------------------------------------


def densitymatrixfromqstate(state, indices):
    """Reduced density matrix of the qubits ``indices`` (ascending in the result,
    the lowest most significant) of the SDK state vector ``state``."""
    n = int(math.log2(np.shape(state)[0]))
    rho = _reduced_from_sdk(state, [q for q in range(n) if q in indices])
    k = int(2 ** len(indices))
    return np.reshape(rho, (k, k))


DensityMatrixFromQstate = densitymatrixfromqstate


def reduced_dm(state, indices, c_dtype="complex128"):
    """Reduced density matrix of the qubits ``indices`` of a state vector or of
    a density matrix, with element type ``c_dtype``."""
    state = np.asarray(state).astype(dtype=c_dtype)
    if state.shape == (state.shape[0],):
        return DensityMatrixFromQstate(state, indices)
    return _density_matrix_from_matrix(state, indices)


def _density_matrix_from_matrix(density_matrix, indices):
    n = int(math.log2(len(density_matrix)))
    if tuple(indices) == tuple(range(n)):
        return density_matrix
    return _partial_trace(density_matrix, [q for q in range(n) if q not in indices])


def _partial_trace(density_matrix, indices):
    """``density_matrix`` with the qubits ``indices`` traced out, one at a time."""
    n = int(math.log2(len(density_matrix)))
    rho_dim = 2 * n
    rho = np.reshape(density_matrix, [2, 2] * n)
    indices = sorted(indices)
    for i, t in enumerate(indices):
        p = t - i
        labels = list(ABC[:rho_dim - 2 * i])
        labels[p + n - i] = labels[p]
        rho = np.einsum("".join(labels), rho)
    k = int(2 ** (n - len(indices)))
    return np.reshape(rho, (k, k))


def vn_entropy(state, indices, base=None):
    """Von Neumann entropy of the reduced state of the qubits ``indices``, in
    units of ``base`` (natural logarithm when ``base`` is None or 0)."""
    rho = reduced_dm(state, indices, "complex128")
    divisor = np.log(base) if base else 1
    evs = np.linalg.eigvalsh(rho)
    evs = np.where(evs > 0, evs, 1.0)
    return -np.sum(evs * np.log(evs)) / divisor


VN_Entropy = vn_entropy


def mutal_info(state, indices0, indices1, base=None):
    """Mutual information S(A) + S(B) - S(AB) of the disjoint qubit sets
    ``indices0`` (A) and ``indices1`` (B) of a state vector or density matrix."""
    if any(i in indices1 for i in indices0):
        raise ValueError("indices for computing mutual information must not overlap.")
    state = np.asarray(state).astype(np.complex128)
    if state.ndim >= 1 and state.shape in ((state.shape[0],), (state.shape[0],) * 2):
        return _compute_mutal_info(state, indices0, indices1, base=base)
    raise ValueError("The state is not a state vector or a density matrix.")


Mutal_Info = mutal_info


def _compute_mutal_info(state, indices0, indices1, base=None):
    both = sorted(list(indices0) + list(indices1))
    return (VN_Entropy(state, indices=indices0, base=base) + VN_Entropy(state, indices=indices1, base=base)
            - VN_Entropy(state, indices=both, base=base))


def purity(state, qubits_idx):
    """Tr(rho**2) of the reduced state of the qubits ``qubits_idx`` (a list) of
    the SDK state vector ``state``; 1 when every qubit is kept."""
    check_exact(qubits_idx, list, "qubits_idx")
    state = _convert_maybe_b16_qtensor_to_np(state)
    if isinstance(state, np.ndarray) and state.dtype != object:
        nested = state.ndim > 1
    else:
        nested = any(isinstance(e, (list, np.ndarray)) for e in state)
    if nested:
        raise ValueError("state should come from pybelmora machine.get_qstate()")
    n = int(math.log2(len(state)))
    if len(qubits_idx) == n:
        return 1
    for q in qubits_idx:
        if q < 0 or q > n - 1:
            raise ValueError("indice should in range of 0 ~ " + str(n - 1))
    rho = DensityMatrixFromQstate(state, qubits_idx)
    return np.real(np.trace(rho @ rho))


Purity = purity
