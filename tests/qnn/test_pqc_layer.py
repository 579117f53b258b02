"""PQCLayer on the SDK v3: its program, exact outputs and parameter-shift
weight gradients against a dense numpy simulation of the same circuit."""

import numpy as np
import pytest

from pytorvane.dtype import kfloat64
from pytorvane.nn import Parameter
from pytorvane.qnn.pqc import pqc
from pytorvane.qnn.pqc.pqc import PQCLayer, _parashift_grad, cnot_rz_rep_cir, paramterized_quautum_circuits
from pytorvane.tensor import QTensor

from ._sdk2_ref import exact_expectation, finite_difference

ENCODING = [  # (gate, target, feature, control): the fixed block on qubits 0-3
    ("H", 0, None, None), ("H", 1, None, None), ("H", 2, None, None), ("H", 3, None, None),
    ("RZ", 0, 0, None), ("RZ", 1, 1, None), ("RZ", 2, 2, None), ("RZ", 3, 3, None),
    ("CNOT", 1, None, 0), ("RZ", 1, 4, None), ("CNOT", 1, None, 0),
    ("CNOT", 2, None, 1), ("RZ", 2, 5, None), ("CNOT", 2, None, 1),
    ("CNOT", 3, None, 2), ("RZ", 3, 6, None), ("CNOT", 3, None, 2),
]


def reference_ops(x, w, n, rep):
    """The layer's circuit as (name, target, angle, controls) operations for the dense oracle."""
    ops = [(g, t, None if f is None else x[f], () if c is None else (c,)) for g, t, f, c in ENCODING]
    ops += [("RX", j, w[j], ()) for j in range(n)]
    for r in range(rep):
        ops += [("CNOT", j + 1, None, (j,)) for j in range(n - 1)]
        ops += [("RZ", j, w[(r + 1) * n + j], ()) for j in range(n)]
    return ops


def exact_outputs(x, w, n, rep, terms):
    return np.array([[exact_expectation(reference_ops(row, w, n, rep), n, {t: 1.0}) for t in terms] for row in x])


def gate_list(prog):
    return [(op.name, op.qubits, op.params, op.controls) for op in prog._ops]


def float64_layer(n, rep, terms, seed):
    rng = np.random.default_rng(seed)
    layer = PQCLayer("cpu", n, rep, terms)
    w = rng.uniform(-np.pi, np.pi, n * (rep + 1))
    layer.weights = Parameter([w.size], lambda shape, dtype=None: w.copy(), dtype=kfloat64)
    return layer, w, rng


def test_defaults_and_argument_conversion():
    layer = PQCLayer()
    assert layer.qlist == [0, 1, 2, 3] and layer._rep == 3 and layer.measure_qubits == ["Z0", "Z1"]
    assert layer.weights.shape == [16] and not np.asarray(layer.weights.to_numpy()).any()
    assert type(layer.machine).__name__ == "CPUQVM" and layer.history_expectation == []
    assert PQCLayer("cpu", 2, 1).weights.shape == [4]
    assert PQCLayer("cpu", 4.7, 2.9).qlist == [0, 1, 2, 3]
    assert PQCLayer(measure_qubits="Z0  Z1").measure_qubits == ["Z0", "", "Z1"]


class _Text(str):
    pass


@pytest.mark.parametrize("kwargs,exc,text", [
    ({"machine": "CPU"}, ValueError, "machine only tested on cpu simulation"),
    ({"machine": "gpu"}, ValueError, "machine only tested on cpu simulation"),
    ({"machine": None}, TypeError, "machine"),
    ({"machine": _Text("cpu")}, TypeError, "machine"),
    ({"quantum_number": "4"}, TypeError, "quantum_number"),
    ({"rep": None}, TypeError, "rep"),
])
def test_bad_constructor_arguments(kwargs, exc, text):
    with pytest.raises(exc) as info:
        PQCLayer(**kwargs)
    assert text in str(info.value)
    if exc is ValueError:
        assert str(info.value) == text


def test_program_gates_and_weight_indices():
    x = np.arange(8) * 0.1 + 0.05  # distinct angles: every gate's feature or weight is visible
    w = np.arange(16) * 0.01 + 1.0
    gates = gate_list(paramterized_quautum_circuits(x, w, [0, 1, 2, 3], 3))
    encoding = [(g, (t,) if c is None else (c, t), () if f is None else (x[f],), ()) for g, t, f, c in ENCODING]
    assert len(gates) == 17 + 4 + 3 * (3 + 4) and gates[:17] == encoding
    assert gates[17:21] == [("RX", (j,), (w[j],), ()) for j in range(4)]
    block = gates[21:]
    assert [g[0] for g in block] == (["CNOT"] * 3 + ["RZ"] * 4) * 3
    assert [g[1] for g in block if g[0] == "CNOT"] == [(0, 1), (1, 2), (2, 3)] * 3
    assert block[7 + 3 + 2] == ("RZ", (2,), (w[10],), ())  # qubit 2 in repetition 1 reads weight 10
    assert [g[2][0] for g in block if g[0] == "RZ"] == list(w[4:])
    # the eighth feature is ignored; [1, F] and [F] rows build the same program
    assert gate_list(paramterized_quautum_circuits(x[None, :7], w, [0, 1, 2, 3], 3.9)) == gates


@pytest.mark.parametrize("n,rep,cnots_per_rep", [(4, 0, 3), (6, 2, 5), (5, 1, 4)])
def test_trainable_block_shapes(n, rep, cnots_per_rep):
    w = np.arange(n * (rep + 1)) * 0.1
    gates = gate_list(paramterized_quautum_circuits(np.ones(7), w, list(range(n)), rep))
    assert all(q < 4 for g in gates[:17] for q in g[1])  # the encoding never leaves qubits 0-3
    block = gates[17:]
    assert len(block) == n + rep * (2 * n - 1)
    assert sum(g[0] == "CNOT" for g in block) == rep * cnots_per_rep
    assert sorted(g[2][0] for g in block if g[2]) == sorted(w)  # every weight read once


def test_cnot_rz_rep_cir_default_and_truncated_rep():
    w = np.arange(16) * 0.1
    assert len(cnot_rz_rep_cir([0, 1, 2, 3], w)) == 4 + 3 * 7
    assert len(cnot_rz_rep_cir([0, 1, 2, 3], w, 2.9)) == 4 + 2 * 7
    with pytest.raises(TypeError, match="rep"):
        cnot_rz_rep_cir([0, 1, 2, 3], w, "3")


@pytest.mark.parametrize("n,rep,terms,batch", [
    (4, 3, "Z0 Z1", 3),
    (4, 3, "Z0 X1 Y2", 1),
    (5, 2, "X4 Z2", 2),
])
def test_outputs_against_dense_simulation(n, rep, terms, batch):
    layer, w, rng = float64_layer(n, rep, terms, seed=batch + n)
    x = rng.uniform(-np.pi, np.pi, (batch, 8))
    out = layer(QTensor(x))
    want = exact_outputs(x, w, n, rep, terms.split())
    assert out.shape == [batch, len(want[0])] and out.dtype == kfloat64
    np.testing.assert_allclose(out.to_numpy(), want, rtol=0, atol=1e-8)
    np.testing.assert_allclose(layer.history_expectation, want.reshape(-1), rtol=0, atol=1e-8)


def test_output_follows_the_input_dtype_and_zero_rows():
    layer = PQCLayer()
    x = np.random.default_rng(2).uniform(-1, 1, (2, 7)).astype(np.float32)
    out = layer(QTensor(x))
    assert out.dtype == QTensor(x).dtype
    np.testing.assert_allclose(out.to_numpy(), exact_outputs(x.astype(float), np.zeros(16), 4, 3, ["Z0", "Z1"]),
                               atol=1e-6)
    empty = layer(QTensor(np.zeros((0, 7))))
    assert empty.shape == [0, 2] and layer.history_expectation == []


@pytest.mark.parametrize("n,rep,terms,batch", [(4, 3, "Z0 Z1", 2), (4, 1, "Y3", 1)])
def test_weight_gradient_is_the_exact_shift_rule(n, rep, terms, batch):
    layer, w, rng = float64_layer(n, rep, terms, seed=7 + batch)
    x = rng.uniform(-np.pi, np.pi, (batch, 7))
    g = rng.standard_normal((batch, len(terms.split())))
    xt = QTensor(x, requires_grad=True)
    out = layer(xt)
    (out * QTensor(g)).sum().backward()

    def loss(weights):
        return np.sum(g * exact_outputs(x, weights, n, rep, terms.split()))

    half = np.pi / 2
    shift = np.array([(loss(w + half * e) - loss(w - half * e)) / 2 for e in np.eye(w.size)])
    grad = layer.weights.grad.to_numpy()
    np.testing.assert_allclose(grad, shift, rtol=0, atol=1e-8)
    np.testing.assert_allclose(grad, finite_difference(lambda v: [loss(v)], w)[0], rtol=0, atol=1e-6)
    assert xt.grad is None  # the layer passes no gradient to its input


def _saved(x, w):
    from pytorvane import _core
    return _core.Tensor(np.asarray(x, dtype=float)), _core.Tensor(np.asarray(w, dtype=float))


def test_parashift_grad_delta_and_degenerate_inputs():
    rng = np.random.default_rng(5)
    w = rng.uniform(-1, 1, 8)
    x = rng.uniform(-1, 1, (2, 7))
    xc, wc = _saved(x, w)
    g = _saved(np.ones((2, 1)), [0])[0]
    grad = _parashift_grad(g, paramterized_quautum_circuits, xc, wc, [0, 1, 2, 3], 1, ["Z1"], [], 0.3)
    # a non-default shift still halves the difference: no difference quotient
    want = [np.sum(exact_outputs(x, w + 0.3 * e, 4, 1, ["Z1"]) - exact_outputs(x, w - 0.3 * e, 4, 1, ["Z1"])) / 2
            for e in np.eye(8)]
    np.testing.assert_allclose(np.asarray(grad), want, rtol=0, atol=1e-10)
    np.testing.assert_array_equal(np.asarray(wc), w)  # shifts work on copies
    zero_g = _saved(np.zeros((2, 1)), [0])[0]
    for args in [(zero_g, xc, ["Z0"]), (g, xc, []), (g, _saved(np.zeros((0, 7)), [0])[0], ["Z0"])]:
        out = _parashift_grad(args[0], paramterized_quautum_circuits, args[1], wc, [0, 1, 2, 3], 1, args[2], [])
        np.testing.assert_array_equal(np.asarray(out), np.zeros(8))


@pytest.mark.parametrize("call,name", [
    (lambda x, w: _parashift_grad(x, paramterized_quautum_circuits, x, w, [0, 1, 2, 3], 1, ["Z0"], ()),
     "history_expectation"),
    (lambda x, w: _parashift_grad(x, paramterized_quautum_circuits, x, w, [0, 1, 2, 3], 1, ["Z0"], [], "half"),
     "delta"),
    (lambda x, w: pqc.Hamiltonian(0), "input"),
    (lambda x, w: paramterized_quautum_circuits(x, w, [0, 1, 2, 3], None), "rep"),
])
def test_bad_argument_types_name_the_argument(call, name):
    x, w = _saved(np.ones((1, 7)), np.ones(8))
    with pytest.raises(TypeError, match=name):
        call(x, w)


def test_hamiltonian_keeps_the_whole_term_text():
    prog = paramterized_quautum_circuits(np.full(7, 0.3), np.full(16, 0.2), [0, 1, 2, 3], 3)
    ops = reference_ops(np.full(7, 0.3), np.full(16, 0.2), 4, 3)
    for text in ("Z0 Z1", ""):
        got = pqc.bm3.expval_pauli_operator(prog, pqc.Hamiltonian(text))
        assert got == pytest.approx(exact_expectation(ops, 4, {text: 1.0}), abs=1e-10)


@pytest.mark.parametrize("quantum_number,features", [(3, 7), (4, 6)])
def test_too_few_qubits_or_features_fail_at_forward(quantum_number, features):
    layer = PQCLayer("cpu", quantum_number)
    with pytest.raises(IndexError):
        layer(QTensor(np.ones((2, features))))
