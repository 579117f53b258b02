"""Parameterized-quantum-circuit layer on the SDK v3 (``pybelmora3``).

``PQCLayer`` loads seven features of every input row into a fixed four-qubit
encoding block, follows it with a trainable block (an RX layer, then ``rep``
rounds of a CNOT chain and an RZ layer) and outputs, per row, the expectation
of every measured Pauli term, evaluated exactly by the SDK. The weights are
trained by the two-term parameter-shift rule; the input receives no gradient.
"""

import re

import numpy as np

from pytorvane import _core
from pytorvane.backends import global_backend
from pytorvane.device import DEV_CPU
from pytorvane.native.autograd import Function
from pytorvane.nn.module import Module, Parameter
from pytorvane.tensor.tensor import QTensor, to_tensor  # noqa: F401  (QTensor: the layer's input type)
from pytorvane.utils._args import as_float, as_int, check_exact
from pytorvane.utils.initializer import zeros

import pybelmora3.core as bm3
from pybelmora3.hamiltonian import PauliOperator

__all__ = ["PQCLayer", "pqc_forward_v2", "pqcFun", "paramterized_quautum_circuits", "cnot_rz_rep_cir",
           "Hamiltonian", "_parashift_grad"]

torvane_core = _core.torvane
torvane_ad = torvane_core.autograd
CoreTensor = _core.Tensor

_HALF_PI = np.pi / 2


class PQCLayer(Module):
    """Parameterized quantum circuit layer: one SDK-v3 program per input row,
    one output column per measured Pauli term.

    Args:
        machine: simulator name; only "cpu" (the SDK's CPU simulation).
        quantum_number: qubits of the circuit (at least 4: the encoding block
            uses qubits 0-3).
        rep: rounds of CNOT chain and RZ layer in the trainable block.
        measure_qubits: Pauli terms separated by single blanks, e.g. "Z0 Z1".

    The input has shape [B, F] with F >= 7 (features 0-6 enter the circuit);
    the output has shape [B, T], T the number of terms. The weights
    (quantum_number * (rep + 1), zeros at first) are read as rotation angles.

    Example::

        import numpy as np
        from pytorvane.tensor import QTensor
        from pytorvane.qnn.pqc.pqc import PQCLayer

        layer = PQCLayer("cpu", 4, 3, "Z0 Z1")
        x = QTensor(np.random.random([1, 8]))
        print(layer(x))  # shape [1, 2]
    """

    def __init__(self, machine: str = "cpu", quantum_number: int = 4, rep: int = 3, measure_qubits="Z0 Z1"):
        check_exact(machine, str, "machine")
        quantum_number = as_int(quantum_number, "quantum_number")
        rep = as_int(rep, "rep")
        super().__init__()
        self.machine = machine
        if machine != "cpu":
            raise ValueError("machine only tested on cpu simulation")
        self.machine = bm3.CPUQVM()
        self.qlist = list(range(quantum_number))
        self.history_expectation = []
        self.weights = Parameter([quantum_number * rep + quantum_number], zeros)
        self.measure_qubits = re.split(r"\s", measure_qubits)
        self._rep = rep

    def forward(self, x):
        return global_backend.pqc_forward(self, x)


def pqc_forward_v2(self, x):
    """Entry of the backend's ``pqc_forward`` hook: the layer applied to ``x``."""
    x1, w1 = pqcFun.preprocess(x, self.weights)
    return to_tensor(pqcFun.apply(x1, w1, self))


class pqcFun(Function):  # noqa: N801  (the public name)
    """Expectations of the PQC layer's terms, one program per row; weight
    gradient by the parameter-shift rule, none for the input."""

    @staticmethod
    def forward(ctx, x, w, qlayer):
        assert x.device == DEV_CPU
        assert w.device == DEV_CPU
        qlayer.history_expectation = []
        batch = x.shape[0]
        values = np.zeros([batch, len(qlayer.measure_qubits)])
        if batch == 1:
            _eval_terms(paramterized_quautum_circuits(x, w, qlayer.qlist, qlayer._rep), qlayer, values[0])
        else:
            for b in range(batch):
                row = torvane_ad.select_ndim(x, [str(b), ":"], False)
                _eval_terms(paramterized_quautum_circuits(row, w, qlayer.qlist, qlayer._rep), qlayer, values[b])
        ctx.save_for_backward(x, w)
        ctx.qlayer = qlayer
        return CoreTensor(values, x.device, x.dtype)

    @staticmethod
    def backward(ctx, cgrad_output):
        grad_output = cgrad_output.cpu_raii()
        x_data, w_data = ctx.saved_tensors
        qlayer = ctx.qlayer
        grad_w = _parashift_grad(grad_output, paramterized_quautum_circuits, x_data, w_data, qlayer.qlist,
                                 qlayer._rep, qlayer.measure_qubits, qlayer.history_expectation)
        return None, grad_w, None


def _eval_terms(prog, qlayer, out_row):
    """Every measured term's expectation on ``prog``, into ``out_row`` and the layer's history."""
    for i, term in enumerate(qlayer.measure_qubits):
        e = bm3.expval_pauli_operator(prog, Hamiltonian(term))
        qlayer.history_expectation.append(e)
        out_row[i] = e


def _squeezed(values):
    return np.array(values).squeeze()


# The fixed encoding block on qubits 0-3: (gate, qubits, feature index or None).
_ENCODING = (
    ("H", (0,), None), ("H", (1,), None), ("H", (2,), None), ("H", (3,), None),
    ("RZ", (0,), 0), ("RZ", (1,), 1), ("RZ", (2,), 2), ("RZ", (3,), 3),
    ("CNOT", (0, 1), None), ("RZ", (1,), 4), ("CNOT", (0, 1), None),
    ("CNOT", (1, 2), None), ("RZ", (2,), 5), ("CNOT", (1, 2), None),
    ("CNOT", (2, 3), None), ("RZ", (3,), 6), ("CNOT", (2, 3), None),
)

# Gates by (name, operands). A gradient evaluates every row under many weight
# shifts, so most gates of a program recur; gates are immutable values and
# appending copies them into the circuit, so one object serves every program.
_GATE_CACHE_SIZE = 4096
_gates = {}


def _gate(name, *operands):
    """``pybelmora3.core.<name>(*operands)``, shared with earlier calls."""
    try:
        key = (name, operands, tuple(map(type, operands)))
        gate = _gates.get(key)
    except TypeError:  # unhashable qubit handles
        return getattr(bm3, name)(*operands)
    if gate is None:
        gate = getattr(bm3, name)(*operands)
        if len(_gates) >= _GATE_CACHE_SIZE:
            del _gates[next(iter(_gates))]
        _gates[key] = gate
    return gate


def paramterized_quautum_circuits(input, param, qubits, rep):  # noqa: A002  (the public keyword)
    """The layer's program for one input row: the encoding block of features
    0-6 on qubits 0-3, then ``cnot_rz_rep_cir(qubits, param, rep)``."""
    rep = as_int(rep, "rep")
    x = _squeezed(input)
    param = _squeezed(param)
    circuit = bm3.QWeave()
    for name, wires, feature in _ENCODING:
        qs = [qubits[k] for k in wires]
        circuit << (_gate(name, *qs) if feature is None else _gate(name, *qs, x[feature]))
    circuit << cnot_rz_rep_cir(qubits, param, rep)
    prog = bm3.QProg()
    prog.append(circuit)
    return prog


def cnot_rz_rep_cir(qubits, param, rep: int = 3):
    """Trainable block: RX(w[j]) on every qubit j, then ``rep`` rounds of an
    open CNOT chain and RZ(w[(r + 1) * n + j]) on every qubit j."""
    rep = as_int(rep, "rep")
    w = _squeezed(param)
    n = len(qubits)
    circuit = bm3.QWeave()
    for j in range(n):
        circuit << _gate("RX", qubits[j], w[j])
    for r in range(rep):
        for j in range(n - 1):
            circuit << _gate("CNOT", qubits[j], qubits[j + 1])
        for j in range(n):
            circuit << _gate("RZ", qubits[j], w[(r + 1) * n + j])
    return circuit


def Hamiltonian(input):  # noqa: N802,A002  (the public names)
    """The observable of one Pauli term text (e.g. "Z0"), coefficient 1."""
    check_exact(input, str, "input")
    return PauliOperator({input: 1 + 0j})


def _parashift_grad(g, ForwardFunc, x, weights, qlists, rep, measure_qubits, history_expectation,  # noqa: N803
                    delta=_HALF_PI):
    """Weight gradient by the two-term shift rule:
    grad[k] = sum_b sum_t g[b, t] * (E_t(x_b; w + delta e_k) - E_t(x_b; w - delta e_k)) / 2.

    Every evaluation builds its program with ``ForwardFunc(row, weights, qlists, rep)``;
    the weights given are never changed (each shift works on a copy)."""
    check_exact(history_expectation, list, "history_expectation")
    delta = as_float(delta, "delta")
    g = np.array(g)
    batch = x.shape[0]
    num_para = 1
    for s in weights.shape:
        num_para *= s
    w = np.array(weights)
    grad = np.zeros_like(w)
    rows = [torvane_ad.select_ndim(x, [str(b), ":"], False) for b in range(batch)] if num_para else []
    flat_grad, flat_w = grad.reshape(-1), w.reshape(-1)
    for k in range(num_para):
        for b, row in enumerate(rows):
            for t, term in enumerate(measure_qubits):
                op = Hamiltonian(term)
                shifted = {}
                for sign in (1, -1):
                    w_shift = w.copy()
                    w_shift.reshape(-1)[k] = flat_w[k] + sign * delta
                    prog = ForwardFunc(row, CoreTensor(w_shift), qlists, rep)
                    shifted[sign] = bm3.expval_pauli_operator(prog, op)
                flat_grad[k] += g[b, t] * (shifted[1] - shifted[-1]) / 2
    return CoreTensor(grad)
