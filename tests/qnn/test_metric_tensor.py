"""The measured diagonal metric tensor against the Fubini-Study metric of a numpy state vector
(finite differences), the quantum Fisher information, and the numpy helpers."""

import numpy as np
import pybelmora as bm
import pytest
import scipy.linalg

from pytorvane.qnn import opt
from pytorvane.tensor import QTensor

_PAULI = {"RX": np.array([[0, 1], [1, 0]]), "RY": np.array([[0, -1j], [1j, 0]]), "RZ": np.diag([1.0, -1.0])}
_H = np.array([[1, 1], [1, -1]]) / np.sqrt(2)


def _numpy_state(ops, n):
    """``ops``: ("H", q), ("CNOT", c, t) or (rotation name, q, angle); axis q is qubit q."""
    state = np.zeros([2] * n, dtype=complex)
    state[(0,) * n] = 1
    for op in ops:
        if op[0] == "CNOT":
            c, t = op[1], op[2]
            idx = [slice(None)] * n
            idx[c] = 1
            sub = state[tuple(idx)]
            state[tuple(idx)] = np.flip(sub, axis=t if t < c else t - 1)
            continue
        mat = _H if op[0] == "H" else scipy.linalg.expm(-0.5j * op[2] * _PAULI[op[0]])
        state = np.moveaxis(np.tensordot(mat, state, ([1], [op[1]])), 0, op[1])
    return state.reshape(-1)


# The documentation's three-qubit example: a prefix, layer 0 = RZ(q0), RY(q1); then CNOTs and
# layer 1 = RX(q2).
def _circuit(params):
    return ([("H", 0), ("H", 1), ("H", 2), ("RZ", 0, params[0]), ("RY", 1, params[1]), ("CNOT", 0, 1),
             ("CNOT", 1, 2), ("RX", 2, params[2])])


_PREFIX_LENGTH = {0: 3, 1: 7}  # operations before each layer's parametrised gates


def _sdk_ops(ops, q):
    gates = {"H": lambda o: bm.H(q[o[1]]), "CNOT": lambda o: bm.CNOT(q[o[1]], q[o[2]]),
             "RX": lambda o: bm.RX(q[o[1]], o[2]), "RY": lambda o: bm.RY(q[o[1]], o[2]),
             "RZ": lambda o: bm.RZ(q[o[1]], o[2])}
    circuit = bm.QWeave()
    for op in ops:
        circuit.insert(gates[op[0]](op))
    return circuit


def _layer_function(layer):
    def run(config, params, gate_types, gate_bits, wires):
        prog = bm.QProg()
        prog << _sdk_ops(_circuit(params)[:_PREFIX_LENGTH[layer]], config._qubits)
        prog << opt.insert_pauli_for_mt(config._qubits, gate_types, gate_bits)
        config._machine.directly_run(prog)
        amps = np.asarray(config._machine.get_qstate()).reshape([2] * 3)  # axis 2 - q is qubit q
        # Outcome index with wire 0 the most significant bit.
        return list((np.abs(amps) ** 2).transpose(2, 1, 0).reshape(-1))
    return run


def _fubini_study_diagonal(params, eps=1e-6):
    n = len(params)
    psi = _numpy_state(_circuit(params), 3)
    out = []
    for i in range(n):
        shift = np.eye(n)[i] * eps
        d = (_numpy_state(_circuit(params + shift), 3) - _numpy_state(_circuit(params - shift), 3)) / (2 * eps)
        out.append(np.real(np.vdot(d, d) - abs(np.vdot(psi, d)) ** 2))
    return np.diag(out)


_TYPES, _BITS = [["RZ", "RY"], ["RX"]], [[0, 1], [2]]


@pytest.mark.parametrize("params", [np.array([0.432, 0.543, 0.233]), np.array([1.9, -0.7, 2.8])])
def test_metric_tensor_is_the_fubini_study_diagonal(params):
    config = opt.pybelmora_config_wrapper(3)
    layers = [_layer_function(0), _layer_function(1)]
    metric = opt.get_metric_tensor(config, QTensor(params), _TYPES, _BITS, layers, [0, 1, 2])
    assert isinstance(metric, QTensor) and metric.shape == [3, 3]
    np.testing.assert_allclose(metric.to_numpy(), _fubini_study_diagonal(params), atol=1e-8)
    fisher = opt.quantum_fisher(config, params, _TYPES, _BITS, layers, [0, 1, 2])
    np.testing.assert_allclose(fisher.to_numpy(), 4 * metric.to_numpy(), atol=1e-12)


def test_variance_extremes():
    # RZ on |0>: variance 0; RX after H (an X eigenstate) too; RY on |0>: rotated into the
    # equal superposition, variance 1 and entry 0.25.
    np.testing.assert_allclose(opt.bm_math_cov_matrix(np.array([1.0, 0.0]), ["RZ"], [0]), [[0.0]])
    np.testing.assert_allclose(opt.bm_math_cov_matrix(np.array([0.5, 0.5]), ["RY"], [0]), [[1.0]])
    with pytest.raises(ValueError, match="^Only support RX RY RZ$"):
        opt.bm_math_cov_matrix(np.array([0.5, 0.5]), ["RX", "CNOT"], [0, 0])
    with pytest.raises(ValueError, match="^Only support RX RY RZ$"):
        opt.bm_math_cov_matrix(np.array([0.5, 0.5]), "RX", [0])
    machine = bm.CPUQVM()
    machine.init_qvm()
    q = machine.qAlloc_many(2)
    assert opt.insert_pauli_for_mt(q, "RX", [0]) is None
    basis = opt.insert_pauli_for_mt(q, ["RY", "RZ", "RX"], [1, 0, 0])
    assert [(op.name, op.qubits) for op in basis._ops] == [("Z", (1,)), ("S", (1,)), ("H", (1,)), ("H", (0,))]


def test_layer_lists_are_checked():
    config = opt.pybelmora_config_wrapper(1)
    calls = []
    layer = lambda *args: calls.append(args) or [1.0, 0.0]  # noqa: E731
    with pytest.raises(ValueError, match="at least one layer"):
        opt.get_metric_tensor(config, np.zeros(1), [], [], [], [0])
    with pytest.raises(ValueError, match="got 2, 1 and 1"):
        opt.get_metric_tensor(config, np.zeros(1), [["RZ"], ["RZ"]], [[0]], [layer], [0])
    assert calls == []
    np.testing.assert_allclose(opt.get_metric_tensor(config, np.zeros(1), [["RZ"]], [[0]], [layer], [0]).to_numpy(),
                               [[0.0]])


@pytest.mark.parametrize("axis, other", [(1, [1]), ([2, 0], [0, 2])])
def test_marginal_prob(axis, other):
    prob = np.arange(8.0) / 28
    np.testing.assert_allclose(opt.marginal_prob(prob, axis), opt.marginal_prob(prob, other))
    kept = [axis] if isinstance(axis, int) else sorted(axis)
    drop = tuple(a for a in range(3) if a not in kept)
    np.testing.assert_allclose(opt.marginal_prob(prob, axis), prob.reshape(2, 2, 2).sum(axis=drop).reshape(-1))
    two = np.array([0.3, 0.7])
    np.testing.assert_array_equal(opt.marginal_prob(two, 0), two)


def test_block_diag_and_diag():
    got = opt.block_diag([np.array([1.0, 2.0, 3.0]), np.array([[4.0, 5.0], [6.0, 7.0]])])
    np.testing.assert_array_equal(got, scipy.linalg.block_diag([[1.0, 2.0, 3.0]], [[4.0, 5.0], [6.0, 7.0]]))
    assert got.shape == (3, 5)
    blocks = [np.eye(2) * 2, np.array([[1.0]]), np.arange(6.0).reshape(2, 3)]
    np.testing.assert_array_equal(opt.block_diag(blocks), scipy.linalg.block_diag(*blocks))
    np.testing.assert_array_equal(opt.diag([1.0, 2.0]), np.diag([1.0, 2.0]))
    np.testing.assert_array_equal(opt.diag(np.arange(9).reshape(3, 3)), [0, 4, 8])
    np.testing.assert_array_equal(opt.diag((1, 2), k=1), np.diag([1, 2], k=1))


def test_apply_grad_and_valid_input():
    args, grad = np.array([[1.0, 2.0]]), QTensor(np.array([0.5, -1.0]))
    np.testing.assert_allclose(opt.apply_grad(grad, args, 0.1, np.eye(2)), [[0.95, 2.1]])
    metric = np.array([[2.0, 0.5], [0.5, 1.0]])
    np.testing.assert_allclose(opt.apply_grad(grad, np.ones(2), 0.2, QTensor(metric)),
                               np.ones(2) - 0.2 * np.linalg.solve(metric, [0.5, -1.0]))
    four = np.einsum("ij,kl->ikjl", np.eye(2), np.eye(2))  # (a, b, a, b): the identity on a * b
    np.testing.assert_allclose(opt.apply_grad(np.ones((2, 2)), np.zeros((2, 2)), 1.0, four), -np.ones((2, 2)))
    with pytest.raises(np.linalg.LinAlgError):
        opt.apply_grad(grad, args, 0.1, np.zeros((2, 2)))
    a = np.zeros(3)
    assert opt.valid_input(a) is a
    np.testing.assert_array_equal(opt.valid_input(QTensor(np.array([1.0, 2.0]))), [1.0, 2.0])
