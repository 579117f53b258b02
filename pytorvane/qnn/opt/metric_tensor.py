"""Diagonal metric tensor and quantum Fisher information of layered SDK-v2 circuits, measured
from each layer's probabilities, and the natural-gradient step.

metric_tensor(i, j) = Re[<d_i psi|d_j psi> - <d_i psi|psi><psi|d_j psi>]; only the diagonal
is kept: 1/4 of the variance of each rotation's generator. The quantum Fisher information is
four times it.
"""

import numpy as np
import scipy  # noqa: F401
import scipy.linalg

from pytorvane.device import DEV_CPU
from pytorvane.tensor import QTensor


class pybelmora_config_wrapper:  # noqa: N801
    """Wrapper of an SDK-v2 configuration: the simulator, the allocated qubits
    and classical bits, and an empty circuit. Layer functions read
    ``_machine`` and ``_qubits``."""

    def __init__(self, qubits_num):
        import pybelmora  # the SDK is optional: only measured layers need it

        self._machine = pybelmora.CPUQVM()
        self._machine.init_qvm()
        self._qubits = self._machine.qAlloc_many(qubits_num)
        self._cbits = self._machine.cAlloc_many(qubits_num)
        self._qcir = pybelmora.QWeave()

    def __del__(self):
        machine = getattr(self, "_machine", None)
        if machine is not None:
            machine.finalize()


def insert_pauli_for_mt(qubits, target_gate_type, target_gate_bits):
    """A circuit rotating each listed gate's generator eigenbasis onto the computational basis
    (H for RX, H S^dagger as Z, S, H for RY, nothing for RZ); None when the types are no list."""
    import pybelmora

    circuit = pybelmora.QWeave()
    if not isinstance(target_gate_type, list):
        return None
    for i, name in enumerate(target_gate_type):
        q = qubits[target_gate_bits[i]]
        if name == "RX":
            circuit.insert(pybelmora.H(q))
        elif name == "RY":
            circuit.insert(pybelmora.Z(q))
            circuit.insert(pybelmora.S(q))
            circuit.insert(pybelmora.H(q))
    return circuit


def get_metric_tensor(py_belmora_config, params, target_gate_type_lists, target_gate_bits_lists, qcir_lists,
                      wires):
    """The diagonal metric tensor as a ``QTensor``, gates ordered layer by layer."""
    layers = len(target_gate_bits_lists)
    if layers == 0:
        raise ValueError("get_metric_tensor needs at least one layer")
    if not len(target_gate_type_lists) == layers == len(qcir_lists):
        raise ValueError(f"get_metric_tensor needs one gate-type list, gate-position list and layer function per "
                         f"layer, got {len(target_gate_type_lists)}, {layers} and {len(qcir_lists)}")
    params = valid_input(params)
    probabilities, coefficients = [], []
    for layer in range(layers):
        prob = qcir_lists[layer](py_belmora_config, params, target_gate_type_lists[layer],
                                 target_gate_bits_lists[layer], wires)
        probabilities.append(np.array(prob))
        coefficients.append(-0.5)
    blocks = []
    for layer, (prob, obs, coeff) in enumerate(zip(probabilities, target_gate_type_lists, coefficients)):
        scale = np.outer(coeff, coeff)
        blocks.append(scale * bm_math_cov_matrix(prob, obs, target_gate_bits_lists[layer]))
    return QTensor(block_diag(blocks))


def quantum_fisher(py_belmora_config, params, target_gate_type_lists, target_gate_bits_lists, qcir_lists, wires):
    """The quantum Fisher information: four times the metric tensor, as a ``QTensor``."""
    return 4 * get_metric_tensor(py_belmora_config, params, target_gate_type_lists, target_gate_bits_lists,
                                 qcir_lists, wires)


def bm_math_cov_matrix(prob, obs, act_on):
    """The diagonal matrix of the Pauli variances of one layer's gates."""
    for name in obs:
        if name not in ("RX", "RY", "RZ"):
            raise ValueError("Only support RX RY RZ")
    eigen = np.array([1, -1])
    variances = []
    for j in range(len(obs)):
        p = marginal_prob(prob, act_on[j])
        variances.append(np.dot(eigen ** 2, p) - np.dot(eigen, p) ** 2)
    return diag(variances)


def marginal_prob(prob, axis):
    """Marginal probabilities of the axes ``axis`` of a length-2^n vector (axis 0 the most
    significant bit), the kept axes in increasing order."""
    if isinstance(axis, int):
        axis = [axis]
    prob = prob.flatten()
    n = int(np.log2(len(prob)))
    if n == len(axis):
        return prob
    inactive = tuple(set(range(n)) - set(axis))
    return np.sum(np.reshape(prob, [2] * n), axis=inactive).flatten()


def diag(values, k=0):
    """``np.diag`` of ``values`` (a list or tuple is stacked first)."""
    if isinstance(values, (list, tuple)):
        values = np.stack(values)
    return np.diag(values, k=k)


def block_diag(tensors):
    """The block-diagonal matrix of 1-D (one-row) and 2-D numpy blocks."""
    blocks = [t.reshape(1, -1) if t.ndim == 1 else t for t in tensors]
    rows, cols = np.array([b.shape for b in blocks]).T
    out = np.zeros((int(rows.sum()), int(cols.sum())), dtype=np.result_type(np.float64, *blocks))
    r = c = 0
    for b, h, w in zip(blocks, rows, cols):
        out[r:r + h, c:c + w] = b
        r, c = r + h, c + w
    return out


def apply_grad(grad, args, stepsize, metric_tensor):
    """One natural-gradient step: args - stepsize * G^-1 grad, in the shape of ``args``."""
    grad = valid_input(grad)
    args = valid_input(args)
    metric_tensor = valid_input(metric_tensor)
    shape = np.shape(metric_tensor)
    size = int(np.prod(shape[: len(shape) // 2]))
    g = np.reshape(metric_tensor, (size, size))
    x_new = np.ravel(args) - stepsize * scipy.linalg.solve(g, np.ravel(grad))
    return np.reshape(x_new, np.shape(args))


def valid_input(qtensor):
    """A numpy array of ``qtensor`` (a numpy array is returned as it is)."""
    if isinstance(qtensor, np.ndarray):
        return qtensor
    if qtensor.device == DEV_CPU:
        return qtensor.to_numpy()
    return qtensor.toCPU().to_numpy()
