"""The quantum GAN's generator circuit, layer and parameter-shift gradient
against a numpy simulation of the ansatz; the checks, the two networks and
the discretisation."""

import os
import subprocess
import sys
import types
from collections import OrderedDict
from pathlib import Path

import numpy as np
import pytest

from pytorvane.qnn.qgan import qgen_tools as qg
from pytorvane.tensor import QTensor
from tests.helpers import apply_np
from tests.qnn.models._sv_ref import numeric_grad, rotation, value


def ansatz_probs(param, n, rep):
    """Entry j: the probability that qubit q holds bit q of j, after the ansatz."""
    s = np.zeros((1,) + (2,) * n, complex)
    s[(0,) * (n + 1)] = 1
    hadamard = np.array([[1, 1], [1, -1]]) / np.sqrt(2)
    cz = np.diag([1, 1, 1, -1])
    k = 0
    for q in range(n):
        s = apply_np(s, hadamard, [q])
    for layer in range(rep + 1):
        if layer:
            for a, b in [(n - 1, 0)] + [(i, i + 1) for i in range(n - 1)]:
                s = apply_np(s, cz, [a, b])
        for q in range(n):
            s = apply_np(s, rotation("Y", param[k], 1), [q])
            k += 1
    p = np.abs(s.reshape(-1)) ** 2  # index: qubit 0 the most significant bit
    return np.array([p[int(format(j, f"0{n}b")[::-1], 2)] for j in range(2**n)])


def test_worked_ansatz_gate_order():
    fake = types.SimpleNamespace(H=lambda q: ("H", q), RY=lambda q, a: ("RY", q, a), CZ=lambda a, b: ("CZ", a, b))

    class Circuit(list):
        def __lshift__(self, gate):
            self.append(gate)
            return self

    gates = qg._append_ansatz(fake, Circuit([("X", 0)]), [0, 1, 2], 3, 1, list(range(10)), 2)
    assert gates == [("X", 0), ("H", 0), ("H", 1), ("H", 2), ("RY", 0, 2), ("RY", 1, 3), ("RY", 2, 4), ("CZ", 2, 0),
                     ("CZ", 0, 1), ("CZ", 1, 2), ("RY", 0, 5), ("RY", 1, 6), ("RY", 2, 7)]


@pytest.mark.parametrize("n, rep", [(3, 1), (2, 2), (3, 0), (1, 0), (3, 2)])
def test_circuit_probabilities_against_numpy(n, rep):
    param = np.random.default_rng(n + rep).uniform(-np.pi, np.pi, n * (rep + 1) + 1)  # one angle too many
    probs, labels = qg._parse_dict_fun(qg.qgenrator_cir(None, param, n, rep), n)
    assert list(labels) == [format(j, f"0{n}b") for j in range(2**n)]
    np.testing.assert_allclose(probs, ansatz_probs(param, n, rep), atol=1e-12)
    first = qg.qgenrator_cir.circuit
    np.testing.assert_allclose(qg._parse_dict_fun(qg.qgenrator_cir([5.0], param, n, rep), n)[0], probs)
    assert qg.qgenrator_cir.circuit is not first
    np.testing.assert_allclose(qg._parse_dict_fun(qg.qgenrator_cir(None, np.zeros(n * (rep + 1)), n, rep), n)[0],
                               np.full(2**n, 2.0**-n), atol=1e-12)


def test_exported_circuit_equals_the_run_one():
    import pybelmora3.core as bm3

    param = np.random.default_rng(1).uniform(-np.pi, np.pi, 8)
    circuit = bm3.QWeave()
    assert qg._fun_to_create_default_circuit(circuit, [0, 1, 2], 3, 1, param, 2) is circuit
    machine, prog = bm3.CPUQVM(), bm3.QProg()
    prog << circuit
    machine.run(prog, shots=1)
    got = qg._parse_dict_fun(machine.result().get_prob_dict([0, 1, 2]), 3)[0]
    np.testing.assert_allclose(got, ansatz_probs(param[2:], 3, 1), atol=1e-12)


def _layer(n=3, reps=1, grid=None, **kwargs):
    grid = np.linspace(0, 7, 2**n) if grid is None else grid
    return qg.QGANLayer(qg.qgenrator_cir, n * (reps + 1), grid, n, **kwargs)


def test_layer_forward_rows_dtype_and_samples():
    layer = _layer()
    w = value(layer.m_para)
    assert abs(w.mean()) < 0.02 and 0.002 < w.std() < 0.03
    out, samples = layer(QTensor([[1]]))  # an integer input: probabilities still in the weights' dtype
    assert out.shape == [1, 8] and str(out.dtype) == "float32"
    np.testing.assert_allclose(value(out)[0], ansatz_probs(w, 3, 1), atol=1e-6)
    assert layer.history_expectation.shape == (1, 8)
    assert samples == [[v] for v in np.linspace(0, 7, 8)]
    out2, samples2 = layer(QTensor(np.array([[0.5], [2.0]])))
    assert out2.shape == [2, 8] and str(out2.dtype) == "float64" and samples2 == samples
    np.testing.assert_allclose(value(out2), np.tile(ansatz_probs(w, 3, 1), (2, 1)), atol=1e-6)
    assert layer(QTensor(np.zeros((0, 1), np.float32)))[0].shape == [0, 1]


def test_missing_labels_are_zero():
    layer = qg.QGANLayer(lambda x, p, n, r: {"01": 0.75, "11": 0.25}, 2, [10, 20, 30, 40], 2)
    out, samples = layer(QTensor(np.ones((1, 1), np.float32)))
    np.testing.assert_allclose(value(out), [[0, 0.75, 0, 0.25]])
    assert samples == [[10], [20], [30], [40]]
    assert layer._rep == 0 and _layer(3, 1)._rep == 1
    assert qg.QGANLayer(qg.qgenrator_cir, 7, np.arange(8), 3)._rep == 1


def test_parameter_shift_gradient_against_finite_differences():
    layer = _layer(3, 1)
    layer.m_para.copy_value_from(QTensor(np.random.default_rng(2).uniform(-np.pi, np.pi, 6).astype(np.float32)))
    coef = np.random.default_rng(3).normal(size=(1, 8))
    out, _ = layer(QTensor(np.ones((1, 1), np.float32)))
    (out * QTensor(coef.astype(np.float32))).sum().backward()
    w = value(layer.m_para)
    assert layer.w_jacobian.shape == (1, 8, 6)
    assert str(layer.m_para.grad.dtype) == "float32"
    np.testing.assert_allclose(value(layer.m_para.grad), numeric_grad(lambda w_: ansatz_probs(w_, 3, 1) @ coef[0], w),
                               atol=1e-5)
    np.testing.assert_array_equal(value(layer.m_para), w)  # backward leaves the weights alone
    np.testing.assert_allclose(layer.w_jacobian.sum(axis=1), 0, atol=1e-12)


def test_gradient_refusals():
    layer = _layer(2, 0)
    out, _ = layer(QTensor(np.ones((2, 1), np.float32)))
    with pytest.raises(AssertionError):
        out.sum().backward()  # two rows
    fd = _layer(2, 0, diff_method="finite_diff")
    with pytest.raises(AssertionError):
        fd(QTensor(np.ones((1, 1), np.float32)))[0].sum().backward()
    with pytest.raises(ValueError, match="^grad for quantum circutis should not more than two dim$"):
        qg._grad(layer, np.zeros((1, 4, 1)), qg.qgenrator_cir, np.ones((1, 1)), np.zeros(2), "parameter_shift",
                 0.01, [], None)


def test_gradient_checks_hold_under_optimisation():
    code = (
        "import numpy as np\n"
        "from pytorvane.qnn.qgan import qgen_tools as qg\n"
        "from pytorvane.tensor import QTensor\n"
        "for method, rows in [('finite_diff', 1), ('parameter_shift', 2)]:\n"
        "    layer = qg.QGANLayer(qg.qgenrator_cir, 2, [0, 1, 2, 3], 2, diff_method=method)\n"
        "    try:\n"
        "        layer(QTensor(np.ones((rows, 1), np.float32)))[0].sum().backward()\n"
        "    except AssertionError:\n"
        "        print('refused')\n"
    )
    done = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, timeout=120,
                          cwd=Path(__file__).resolve().parents[3], env=dict(os.environ))
    assert done.stdout.split() == ["refused", "refused"], done.stderr


@pytest.mark.parametrize("make, error, message", [
    (lambda: _layer(diff_method="adjoint"), ValueError, "^diff method should be 'finite_diff' or 'parameter_shift'$"),
    (lambda: _layer(diff_method=1), TypeError, "diff_method"),
    (lambda: _layer(delta="x"), TypeError, "delta"),
    (lambda: qg.QGANLayer(qg.qgenrator_cir, 0, [0, 1], 1), ValueError, "para_num is 0"),
    (lambda: qg.QuantumGenerator(qg.qgenrator_cir, 1, [0, 1], reps=1), ValueError, "reps=0"),
    (lambda: _layer()(QTensor(np.ones(3, np.float32))), ValueError, r"^ input for qnlayer should be 2 dim \[batch , input\]$"),
    (lambda: _layer()(QTensor(np.ones((1, 1, 1), np.float32))), ValueError, "should be 2 dim"),
])
def test_layer_refusals(make, error, message):
    with pytest.raises(error, match=message):
        make()


def test_validators():
    assert qg._validate_torvane_input(5).shape == (1, 1)
    for shape, want in [((4,), (4,)), ((1, 4), (4,)), ((3, 4), (3, 4))]:
        assert qg._validate_torvane_input(np.zeros(shape)).shape == want
    assert qg._validate_torvane_input(QTensor(np.arange(3.0).reshape(1, 3))).tolist() == [0, 1, 2]
    with pytest.raises(ValueError, match=r"^Input data for quantum circuits should not more than two dim\.$"):
        qg._validate_torvane_input(np.zeros((2, 1, 4)))
    w = np.arange(6.0)
    got = qg._validate_torvane_weights(w)
    got[0] = 9
    assert w[0] == 0
    with pytest.raises(ValueError, match="^parameter data in quantum circuits should not more than 1 dim$"):
        qg._validate_torvane_weights(np.zeros((2, 3)))
    b = np.zeros((2, 3))
    named = qg._validate_torvane_weights(OrderedDict(w=QTensor(np.ones(2)), b=b))
    assert list(named) == ["w", "b"] and named["b"] is not b and named["w"].tolist() == [1, 1]
    for flag, shape in [(True, (8, 1)), (False, (1, 8)), (1, (1, 8))]:
        assert qg._validate_torvane_output(np.zeros(8), flag).shape == shape
    assert qg._validate_torvane_output(3.0, True).shape == (1, 1)
    assert qg._validate_torvane_output(np.zeros((2, 8)), True).shape == (2, 8)
    assert qg._validate_torvane_grad(QTensor(np.zeros((2, 8)))).shape == (2, 8)


def test_generator_and_discriminator():
    for reps, count in [(1, 6), (2, 9), (0, 3)]:
        assert qg.QuantumGenerator(qg.qgenrator_cir, 3, np.arange(8), reps=reps).qgenrator.m_para.shape == [count]
    d1, d2 = qg.ClassicDiscriminator(), qg.ClassicDiscriminator()
    assert len(list(d1.parameters())) == 6
    assert not np.array_equal(value(d1.mlp1.weights), value(d2.mlp1.weights))
    scores = value(d1.forward(np.random.default_rng(0).normal(size=(4, 1)).astype(np.float32)))
    assert scores.shape == (4, 1) and np.all((scores > 0) & (scores < 1))
    with pytest.raises(Exception):
        d1.forward(np.zeros((4, 2), np.float32))


@pytest.mark.parametrize("samples, bounds, n, kept, probs", [
    ([1, 1, 2, 9], (0, 7), 3, [1, 1, 2], [1e-10, 2 / 3, 1 / 3] + [1e-10] * 5),
    ([7.5, 7.6, -0.5, -0.6, 3.5, 3.50001, 2.49], (0, 7), 3, [7, 0, 3, 4, 2], None),
    ([0.5, 0.51, 1.5, 1.6, -0.5], (0, 1), 1, [0, 1, 1, 0], [0.5, 0.5]),
])
def test_discretize_one_dimension(samples, bounds, n, kept, probs):
    data = np.array(samples, dtype=np.float64)
    out, data_grid, grid_elements, prob_data = qg._discretize_and_truncate(data, np.array(bounds), [n])
    assert out.shape == (len(kept), 1) and out[:, 0].tolist() == kept
    np.testing.assert_array_equal(grid_elements, np.linspace(*bounds, 2**n))
    assert data_grid.dtype == object and len(data_grid) == 2**n
    if probs is not None:
        np.testing.assert_allclose(prob_data, probs, rtol=1e-12)
    column = qg._discretize_and_truncate(data.reshape(-1, 1), np.array(bounds), [n])
    np.testing.assert_array_equal(column[0], out)


def test_discretize_two_dimensions_and_empty_survivors():
    data = np.array([[0.2, 0.9], [0.2, 1.7], [0.8, 0.1], [0.9, 0.6]])
    out, data_grid, grid_elements, prob_data = qg._discretize_and_truncate(data, np.array([[0, 1], [0, 1]]), [1, 1])
    assert grid_elements == [[0, 0], [0, 1], [1, 0], [1, 1]]
    assert out.tolist() == [[0, 1], [1, 0], [1, 1]]
    np.testing.assert_allclose(prob_data, [1e-10, 1 / 3, 1 / 3, 1 / 3])
    with pytest.raises(IndexError):
        qg._discretize_and_truncate(np.array([1.0, 2.0]), np.array([7, 0]), [3])
