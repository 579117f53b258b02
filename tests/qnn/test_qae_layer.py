"""QAElayer on the SDK v3: its program (a SWAP test controlled by the
auxiliary qubit), 100-shot outputs and shift-rule gradients against the exact
probabilities of a dense numpy simulation, within 4 standard deviations."""

import importlib
import sys

import numpy as np
import pytest

from pytorvane import _core
from pytorvane.dtype import kfloat64
from pytorvane.nn import Parameter
from pytorvane.qnn.qae.qae import QAElayer, SWAP_CIRCUITS, _grad, paramterized_quautum_circuits
from pytorvane.tensor import QTensor

from ._sdk2_ref import exact_probabilities

SHOTS = 100


def training(n, trash):
    return list(range(1 + trash, n))


def rotation(q, w, s, controls=()):
    return [("RZ", q, w[s + 2], controls), ("RY", q, w[s + 1], controls), ("RZ", q, w[s], controls)]


def reference_ops(x, w, n, trash):
    """The autoencoder circuit for the dense oracle: (name, target, angle, controls)."""
    train = training(n, trash)
    t = len(train)
    ops = [("RX", k, x[k], ()) for k in train]
    for i, k in enumerate(train):
        ops += rotation(k, w, 3 * i)
    s = 3 * t
    for k in train:
        for j in train:
            if j != k:
                ops += rotation(j, w, s, (k,))
                s += 3
    for i, k in enumerate(train):
        ops += rotation(k, w, 3 * t + 3 * t * (t - 1) + 3 * i)
    ops.append(("H", 0, None, ()))
    for i in range(trash):  # swap of 1 + i and 2 * trash - i under qubit 0, as three CNOTs
        a, b = 1 + i, 2 * trash - i
        ops += [("CNOT", a, None, (b,)), ("CNOT", b, None, (0, a)), ("CNOT", a, None, (b,))]
    ops.append(("H", 0, None, ()))
    return ops


def p_zero(x, w, n, trash):
    return exact_probabilities(reference_ops(x, w, n, trash), n, [0])[0]


def sigma(p):
    return np.sqrt(p * (1 - p) / SHOTS)


def gate_list(prog):
    return [("M", (op.qubit,), (op.cbit,), ()) if type(op).__name__ == "Measure"
            else (op.name, op.qubits, op.params, op.controls) for op in prog._ops]


def layer_with(weights, trash, n):
    layer = QAElayer(trash, n)
    layer.weights = Parameter([weights.size], lambda shape, dtype=None: weights.copy(), dtype=kfloat64)
    return layer


def test_module_loads_without_the_sdk(monkeypatch):
    import pytorvane.qnn.qae as package

    for name in ("pybelmora3", "pybelmora3.core"):
        monkeypatch.setitem(sys.modules, name, None)
    monkeypatch.delitem(sys.modules, "pytorvane.qnn.qae.qae")
    monkeypatch.setattr(package, "qae", package.qae)  # the package gets its module back afterwards
    fresh = importlib.import_module("pytorvane.qnn.qae.qae")
    with pytest.raises(ModuleNotFoundError):
        fresh.QAElayer()


def test_defaults_and_argument_conversion():
    layer = QAElayer()
    assert layer.qlist == list(range(7)) and layer.clist == [0] and layer.history_prob == []
    assert (layer.n_qubits, layer.n_aux_qubits, layer.n_trash_qubits) == (7, 1, 2)
    assert layer.weights.shape == [60] and type(layer.machine).__name__ == "CPUQVM"
    assert QAElayer(1, 5).weights.shape == [36]
    assert QAElayer(2.5, 7.9).qlist == list(range(7))


@pytest.mark.parametrize("kwargs,exc,text", [
    ({"machine": "CPU"}, ValueError, "machine only tested on cpu simulation"),
    ({"machine": "gpu"}, ValueError, "machine only tested on cpu simulation"),
    ({"machine": None}, TypeError, "machine"),
    ({"total_qubits_number": "7"}, TypeError, "total_qubits_number"),
    ({"trash_qubits_number": None}, TypeError, "trash_qubits_number"),
])
def test_bad_constructor_arguments(kwargs, exc, text):
    with pytest.raises(exc) as info:
        QAElayer(**kwargs)
    assert text in str(info.value)
    if exc is ValueError:
        assert str(info.value) == text


def test_default_program_gate_list():
    x = np.arange(8) * 0.1 + 0.05
    w = np.arange(60) * 0.01 + 1.0
    gates = gate_list(paramterized_quautum_circuits(x, w, list(range(7)), [0]))
    assert gates[:4] == [("RX", (k,), (x[k],), ()) for k in (3, 4, 5, 6)]
    assert gates[4:7] == [("RZ", (3,), (w[2],), ()), ("RY", (3,), (w[1],), ()), ("RZ", (3,), (w[0],), ())]
    controlled = gates[16:52]
    pairs = [(3, 4), (3, 5), (3, 6), (4, 3), (4, 5), (4, 6), (5, 3), (5, 4), (5, 6), (6, 3), (6, 4), (6, 5)]
    assert [(g[2][0], g[1], g[3]) for g in controlled[::3]] == [(w[12 + 3 * i + 2], (tg,), (c,))
                                                                for i, (c, tg) in enumerate(pairs)]
    assert controlled[:3] == [("RZ", (4,), (w[14],), (3,)), ("RY", (4,), (w[13],), (3,)),
                              ("RZ", (4,), (w[12],), (3,))]
    assert [g[2][0] for g in gates[52:64]] == [w[48 + 3 * (i // 3) + 2 - i % 3] for i in range(12)]
    assert gates[64:] == [("H", (0,), (), ()), ("SWAP", (1, 4), (), (0,)), ("SWAP", (2, 3), (), (0,)),
                          ("H", (0,), (), ()), ("M", (0,), (0,), ())]
    # only features 3-6 enter; a [1, F] row builds the same program as [F]
    other = x.copy()
    other[[0, 1, 2, 7]] = 9.0
    assert gate_list(paramterized_quautum_circuits(other[None, :], w, list(range(7)), [0])) == gates


def test_small_register_program():
    gates = gate_list(paramterized_quautum_circuits(np.arange(5.0), np.arange(36.0), list(range(5)), [0], 5, 1, 1))
    assert [g[1] for g in gates[:3]] == [(2,), (3,), (4,)] and [g[2] for g in gates[:3]] == [(2.0,), (3.0,), (4.0,)]
    assert len(gates) == 3 + 36 + 3 + 1
    assert gates[-4:-1] == [("H", (0,), (), ()), ("SWAP", (1, 2), (), (0,)), ("H", (0,), (), ())]
    swap = SWAP_CIRCUITS(None, None, list(range(5)), 5, 1, 1)
    assert [(op.name, op.controls) for op in swap._ops] == [("H", ()), ("SWAP", (0,)), ("H", ())]


@pytest.mark.parametrize("call,exc", [
    (lambda: paramterized_quautum_circuits(np.ones(6), np.ones(60), list(range(7)), [0]), IndexError),
    (lambda: paramterized_quautum_circuits(np.ones(8), np.ones(59), list(range(7)), [0]), IndexError),
    (lambda: paramterized_quautum_circuits(np.ones(8), np.ones(60), list(range(7)), [0], "7"), TypeError),
    (lambda: SWAP_CIRCUITS(None, None, list(range(7)), 7, 1, None), TypeError),
])
def test_circuit_builder_errors(call, exc):
    with pytest.raises(exc):
        call()


def test_swap_test_reads_the_trash_reference_overlap():
    # Zero weights leave the encoding alone: trash qubits 3 and 4 hold RX(x3)|0>, RX(x4)|0>.
    np.random.seed(3)
    w = np.zeros(60)
    rows = np.zeros((3, 7))
    rows[1, 3] = np.pi  # trash qubit 3 in |1>: no overlap with the reference, P(0) = 1/2
    rows[2, 4] = np.pi / 2
    layer = layer_with(w, 2, 7)
    out = layer(QTensor(rows)).to_numpy()[:, 0]
    exact = np.array([p_zero(r, w, 7, 2) for r in rows])
    np.testing.assert_allclose(exact, [1.0, 0.5, 0.75], atol=1e-12)
    assert out[0] == 1.0
    assert np.all(np.abs(out - exact) <= 4 * sigma(exact))


@pytest.mark.parametrize("trash,n,batch,dtype", [(2, 7, 4, np.float64), (1, 5, 1, np.float64),
                                                  (1, 4, 3, np.float32)])
def test_sampled_outputs_within_four_sigma(trash, n, batch, dtype):
    rng = np.random.default_rng(10 * n + batch)
    np.random.seed(n + batch)
    t = n - 1 - trash
    w = rng.uniform(-np.pi, np.pi, 3 * t * (t + 1))
    x = rng.uniform(-np.pi, np.pi, (batch, n + 1)).astype(dtype)
    layer = layer_with(w, trash, n)
    out = layer(QTensor(x))
    assert out.shape == [batch, 1] and out.dtype == QTensor(x).dtype and layer.history_prob == []
    got = out.to_numpy()[:, 0].astype(float)
    np.testing.assert_allclose(got * SHOTS, np.round(got * SHOTS), atol=1e-4)  # multiples of 1/100
    exact = np.array([p_zero(row.astype(float), w, n, trash) for row in x])
    assert np.all(np.abs(got - exact) <= 4 * sigma(exact) + 1e-6)


def test_zero_rows():
    out = QAElayer()(QTensor(np.zeros((0, 7))))
    assert out.shape == [0, 1]


def _grad_sigma(g, x, w, n, trash, i, delta):
    e = np.eye(w.size)[i]
    var = sum(gb ** 2 * (sigma(p_zero(row, w + delta * e, n, trash)) ** 2 + sigma(p_zero(row, w - delta * e, n,
                                                                                         trash)) ** 2)
              for gb, row in zip(g, x))
    return np.sqrt(var) / (2 * delta) / len(x)


def _exact_grad(g, x, w, n, trash, delta):
    out = []
    for e in np.eye(w.size):
        diff = [gb * (p_zero(row, w + delta * e, n, trash) - p_zero(row, w - delta * e, n, trash))
                for gb, row in zip(g, x)]
        out.append(np.sum(diff) / (2 * delta) / len(x))
    return np.array(out)


def test_layer_weight_gradient_within_four_sigma():
    rng = np.random.default_rng(4)
    np.random.seed(4)
    n, trash, batch = 4, 1, 2
    w = rng.uniform(-np.pi, np.pi, 18)
    x = rng.uniform(-np.pi, np.pi, (batch, n))
    g = rng.standard_normal(batch)
    layer = layer_with(w, trash, n)
    xt = QTensor(x, requires_grad=True)
    (layer(xt) * QTensor(g[:, None])).sum().backward()
    got = layer.weights.grad.to_numpy()
    want = _exact_grad(g, x, w, n, trash, np.pi / 2)
    tol = np.array([_grad_sigma(g, x, w, n, trash, i, np.pi / 2) for i in range(w.size)])
    assert np.all(np.abs(got - want) <= 4 * tol + 1e-9)
    assert xt.grad is None


def test_grad_delta_and_degenerate_inputs():
    import pybelmora3.core as bm3

    np.random.seed(6)
    # One training qubit whose RY angle sits at pi/2: the probability moves
    # strongly with the weights, so the 100-shot gradient shows the 1 / (2 delta) scale.
    n, trash = 3, 1
    w = np.array([0.3, np.pi / 2, -0.2, 0.1, 0.4, 0.5])
    x = np.zeros((32, n))
    machine = bm3.CPUQVM()
    args = (paramterized_quautum_circuits, _core.Tensor(x), _core.Tensor(w), machine, list(range(n)), [0], n, 1,
            trash)
    g = _core.Tensor(np.full((32, 1), 0.7))
    got = np.asarray(_grad(g, *args, 0.4))  # divided by 2 * delta, not by 2
    want = _exact_grad([0.7] * 32, x, w, n, trash, 0.4)
    tol = np.array([_grad_sigma([0.7] * 32, x, w, n, trash, i, 0.4) for i in range(w.size)])
    assert np.all(np.abs(got - want) <= 4 * tol + 1e-12)
    np.testing.assert_array_equal(np.asarray(args[2]), w)
    np.testing.assert_array_equal(np.asarray(_grad(_core.Tensor(np.zeros((32, 1))), *args)), np.zeros(6))
    empty = (args[0], _core.Tensor(np.zeros((0, n)))) + args[2:]
    np.testing.assert_array_equal(np.asarray(_grad(_core.Tensor(np.zeros((0, 1))), *empty)), np.zeros(6))
    with pytest.raises(TypeError, match="delta"):
        _grad(g, *args, "0.4")
