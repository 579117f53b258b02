"""Gate application through the machine's gate call: every gate, both complex
dtypes, wires in any order and with the dagger, against the numpy reference;
the fused kernels where the probes allow them, with gradients."""

import numpy as np
import pytest

import pytorvane.qnn.vqc as vqc
from pytorvane.backends import global_backend
from pytorvane.dtype import kcomplex64, kcomplex128
from pytorvane.tensor import QTensor
from tests.qnn.test_gates import REFERENCE, apply_np, random_state, reference

DTYPES = [(kcomplex64, np.complex64, 2e-5), (kcomplex128, np.complex128, 1e-12)]


def run(name, wires, n, dtype, np_dtype, rows=None, dagger=False, batch=2, state=None):
    gate = getattr(vqc, name)(init_params=rows, wires=wires, dtype=dtype, use_dagger=dagger)
    qm = vqc.QEngine(n, dtype=dtype)
    qm.reset_states(batch)
    state = random_state(batch, n) if state is None else state
    qm.states = QTensor(state.astype(np_dtype))
    gate(q_machine=qm)
    return qm, state


@pytest.mark.parametrize("dtype, np_dtype, tol", DTYPES)
@pytest.mark.parametrize("name", sorted(REFERENCE))
@pytest.mark.parametrize("dagger", [False, True])
def test_every_gate_on_reversed_high_wires(dtype, np_dtype, tol, name, dagger):
    n_wires, k, _ = REFERENCE[name]
    n = n_wires + 1
    wires = list(range(n - 1, 0, -1)) if name != "RING_CNOT" else [2, 0, 3]
    if name == "RING_CNOT":
        n = 4
    rows = np.random.default_rng(3).uniform(-np.pi, np.pi, size=(1, k)) if k else None
    qm, state = run(name, wires, n, dtype, np_dtype, rows, dagger)
    matrix = reference(name, rows[0] if k else [])
    matrix = matrix.conj().T if dagger else matrix
    np.testing.assert_allclose(qm.states.to_numpy(), apply_np(state, matrix, wires), atol=tol)


@pytest.mark.parametrize("name, wires, kernel", [
    ("RX", [0], "bs_1p_rx_forward"), ("RY", [3], "bs_1p_ry_forward"), ("RZ", [0], "bs_1p_rz_forward"),
    ("CRX", [3, 0], "bs_1p_crx_forward"), ("CRZ", [0, 3], "bs_1p_crz_forward"),
    ("CNOT", [3, 0], "cnot_forward"), ("RING_CNOT", [2, 0, 3], "bs_fused_cnot_forward"),
])
def test_complex64_rotations_and_cnots_take_the_fused_kernels(monkeypatch, name, wires, kernel):
    calls = []
    backend = type(global_backend)
    original = getattr(backend, kernel)
    monkeypatch.setattr(backend, kernel, staticmethod(lambda *a: calls.append(a) or original(*a)), raising=True)
    k = REFERENCE[name][1]
    rows = np.array([[0.4]]) if k else None
    qm, state = run(name, wires, 4, kcomplex64, np.complex64, rows)
    assert len(calls) == 1
    matrix = reference(name, [0.4] if k else [])
    np.testing.assert_allclose(qm.states.to_numpy(), apply_np(state, matrix, wires), atol=2e-5)
    # A complex128 machine keeps its precision: rotations stay off the float32-angle
    # entries, CNOTs (no angle) take the same kernel.
    calls.clear()
    qm, state = run(name, wires, 4, kcomplex128, np.complex128, rows)
    assert len(calls) == (0 if k else 1)
    np.testing.assert_allclose(qm.states.to_numpy(), apply_np(state, matrix, wires), atol=1e-13)


@pytest.mark.parametrize("name", ["RX", "CRY", "RZ"])
def test_fused_and_matrix_routes_give_the_same_gradients(name):
    n_wires = REFERENCE[name][0]
    wires = [2, 0][:n_wires] if n_wires == 2 else [1]
    state = random_state(3, 3)
    weights = QTensor(np.random.default_rng(4).standard_normal((3, 8)))
    grads = []
    for dtype, np_dtype in [(kcomplex64, np.complex64), (kcomplex128, np.complex128)]:
        gate = getattr(vqc, name)(has_params=True, trainable=True, init_params=[[0.7]], wires=wires, dtype=dtype)
        qm = vqc.QEngine(3, dtype=dtype)
        qm.reset_states(3)
        qm.states = QTensor(state.astype(np_dtype))
        gate(q_machine=qm)
        out = qm.states.reshape([3, 8])
        (global_backend.square_sum(global_backend.real(out), global_backend.imag(out)) * weights).sum().backward()
        grads.append(float(np.asarray(gate.params.grad.to_numpy()).ravel()[0]))
    np.testing.assert_allclose(grads[0], grads[1], rtol=1e-4, atol=1e-5)


@pytest.mark.parametrize("name, wires, dagger, taken", [
    ("RX", [3], False, True), ("RY", [0], False, True), ("RZ", [3], False, True), ("CRX", [3, 0], False, True),
    ("CRZ", [0, 3], False, True), ("RY", [1], True, False),
])
def test_complex128_rotations_take_the_rotation_kernel_at_full_precision(monkeypatch, name, wires, dagger, taken):
    calls = []
    backend = type(global_backend)
    original = backend._apply_rotation
    monkeypatch.setattr(backend, "_apply_rotation", staticmethod(lambda *a: calls.append(a) or original(*a)))
    rows = np.array([[0.4 + 3e-9]])  # an angle float32 cannot hold
    qm, state = run(name, wires, 4, kcomplex128, np.complex128, rows, dagger)
    assert len(calls) == int(taken)
    matrix = reference(name, rows[0])
    matrix = matrix.conj().T if dagger else matrix
    np.testing.assert_allclose(qm.states.to_numpy(), apply_np(state, matrix, wires), atol=1e-13)
