"""SDK helpers for algorithms: amplitude encoding, the linear-system circuit,
machine factories, text forms and drawings, and variational circuits with
adjoint gradients."""

import numpy as np
import pytest

import pybelmora as bm
import pybelmora3.core as bm3
from pybelmora3 import vqweave as vq
from _belmora_sim import sim as _sim
from pybelmora3.hamiltonian import PauliOperator
from sdk_ref import pauli_matrix


def _v2():
    m = bm.init_quantum_machine(bm.QEngineType.CPU)
    return m


@pytest.mark.parametrize("data", [[3.0, 4.0], [1, 2, 3], [0.5, -1.0, 0.0, 2.0, 1.0], [0.0, 0.0, 1.0]])
def test_amplitude_encode_prepares_the_normalised_padded_data(data):
    m = _v2()
    k = int(np.ceil(np.log2(len(data)))) or 1
    q = m.qAlloc_many(k + 1)
    want = np.zeros(2 ** (k + 1))
    want[: len(data)] = np.asarray(data) / np.linalg.norm(data)
    enc = bm.amplitude_encode(q[:k], data)
    m.directly_run(bm.QProg() << enc)
    np.testing.assert_allclose(m.get_qstate(), want, atol=1e-12)
    m.directly_run(bm.QProg() << enc << enc.dagger())
    np.testing.assert_allclose(np.abs(m.get_qstate()), np.eye(2 ** (k + 1))[0], atol=1e-12)
    # Controlled by the extra qubit, which is |1> after X: the encoding acts; with |0> it does not.
    m.directly_run(bm.QProg() << bm.X(q[k]) << enc.control(q[k]))
    np.testing.assert_allclose(np.asarray(m.get_qstate()).reshape(2, -1)[1], want[: 2**k], atol=1e-12)
    m.directly_run(bm.QProg() << enc.control([q[k]]))
    np.testing.assert_allclose(np.abs(m.get_qstate()), np.eye(2 ** (k + 1))[0], atol=1e-12)
    # The v3 encoder builds the same state.
    m3 = bm3.CPUQVM()
    m3.run(bm3.QProg() << bm3.Encode().amplitude_encode(list(range(k)), data).get_circuit())
    np.testing.assert_allclose(m3.result().get_state_vector(), want[: 2**k], atol=1e-12)
    bm.destroy_quantum_machine(m)


@pytest.mark.parametrize("bad", [[], [0.0, 0.0], [1, 2, 3, 4, 5]])
def test_amplitude_encode_refuses_bad_data(bad):
    with pytest.raises(ValueError):
        bm.amplitude_encode([bm.Qubit(0), bm.Qubit(1)], bad)


@pytest.mark.parametrize("a,b", [
    ([[2.0, 1.0], [1.0, 3.0]], [1.0, 0.0]),
    ([[1.0, 0.5, 0.0], [0.5, 2.0, 0.3], [0.0, 0.3, 1.5]], [0.2, 0.5, 0.8]),
    # A padded with zero rows and columns (as the quantum SVM pads its system): the pseudo-inverse.
    ([[1.5, 0.2, 0, 0], [0.2, 1.0, 0, 0], [0, 0, 0, 0], [0, 0, 0, 0]], [0.6, 0.8, 0.0, 0.0]),
])
def test_hhl_circuit_leaves_the_normalised_solution_when_the_ancilla_reads_one(a, b):
    m = _v2()
    m.set_configure(64, 64)
    a, b = np.asarray(a), np.asarray(b) / np.linalg.norm(b)
    hhl = bm.HHLAlg(m)
    circuit = hhl.get_hhl_circuit(a.reshape(-1).tolist(), b.tolist(), 0)
    reg, anc = hhl.get_qubit_for_b(), hhl.get_ancillary_qubit()
    m.directly_run(bm.QProg() << circuit)
    state = np.asarray(m.get_qstate())
    x = np.linalg.pinv(a) @ b
    on = np.array([state[sum(((j >> t) & 1) << reg[t].addr for t in range(len(reg))) | (1 << anc.addr)]
                   for j in range(len(b))])
    assert np.linalg.norm(on) ** 2 >= 0.5 - 1e-12  # accepted on average within two runs
    np.testing.assert_allclose(on / np.linalg.norm(on), x / np.linalg.norm(x), atol=1e-12)


def test_machine_helpers_and_text_form():
    m = _v2()
    q = [m.qAlloc() for _ in range(3)]
    assert [h.addr for h in q] == [0, 1, 2] and [int(h) for h in m.get_allocate_qubits()] == [0, 1, 2]
    circuit = bm.hadamard_circuit(q)
    m.directly_run(bm.QProg() << circuit)
    np.testing.assert_allclose(m.get_qstate(), np.full(8, 8 ** -0.5), atol=1e-12)
    text = str(bm.QWeave() << circuit << bm.RY(q[1], 0.5).control(q[0]) << bm.CNOT(q[0], q[2]).dagger())
    assert text.split("\n") == ["H q[0]", "H q[1]", "H q[2]", "CONTROL q[0]", "RY q[1],(0.5)", "ENDCONTROL",
                                "DAGGER", "CNOT q[0],q[2]", "ENDDAGGER"]
    with pytest.raises(ValueError):
        bm.init_quantum_machine("CPU")


def test_draw_qprog_writes_a_png(tmp_path):
    from PIL import Image

    prog = bm3.QProg() << bm3.H(0) << bm3.CNOT(0, 2) << bm3.RY(1, 0.3).control([0, 2]) << bm3.measure([0, 1], [0, 1])
    path = tmp_path / "prog.png"
    assert bm3.draw_qprog(prog, "pic", filename=str(path)) is None
    with Image.open(path) as img:
        img.load()
        width, height = img.size
        pixels = np.asarray(img.convert("L"))
    assert path.stat().st_size > 1000 and width > height > 50
    assert pixels.min() < 100 < pixels.max()  # dark lines on a light ground
    assert "CNOT q[0],q[2]" in bm3.draw_qprog(prog, "text")
    with pytest.raises(ValueError):
        bm3.draw_qprog(prog, "svg", filename=str(path))


def _layered_vqc(n, layers):
    vqc = vq.VQWeave()
    vqc.set_Param(n + 3 * n * layers)
    for i in range(n):
        vqc << vq.RX(i, vqc.Param([i]))
    for layer in range(layers):
        for i in range(n - 1):
            vqc << vq.CNOT(i, i + 1)
        for i in range(n):
            base = n + 3 * n * layer + i
            vqc << vq.RX(i, vqc.Param([base])) << vq.RZ(i, vqc.Param([base + n])) << vq.RY(i, vqc.Param([base + 2 * n]))
    vqc << vq.U1(0, vqc.Param([0])) << vq.H(1) << vq.CZ(0, 2) << vq.RY(2, 0.4)
    return vqc


def test_vqweave_adjoint_gradient_against_dense_shift_rule():
    rng = np.random.default_rng(6)
    n, layers = 3, 2
    vqc = _layered_vqc(n, layers)
    values = rng.uniform(-np.pi, np.pi, vqc.get_Param_num())
    op = PauliOperator({"X0 X1 X2": 1.0, "Z1": -0.5, "Y0 Z2": 0.25})
    value, grad = vqc.expval_grad(values, op)

    def dense(vals):
        m = bm3.CPUQVM()
        m.run(bm3.QProg() << vqc.bind(vals))
        psi = m.result().get_state_vector()
        return sum(c * np.vdot(psi, pauli_matrix(t, n) @ psi).real for t, c in op.toHamiltonian(0))

    assert value == pytest.approx(dense(values), abs=1e-12)
    # Parameter 0 feeds RX and U1; central differences cover shared parameters exactly enough.
    eps = 1e-6
    want = [(dense(values + eps * e) - dense(values - eps * e)) / (2 * eps) for e in np.eye(values.size)]
    np.testing.assert_allclose(grad, want, atol=1e-8)


@pytest.mark.parametrize("host_max", [_sim.HOST_MAX_QUBITS, 0], ids=["host", "core"])
def test_vqweave_sweeps_several_observables_from_one_forward_run(monkeypatch, host_max):
    # host_max 0 keeps even this narrow state in a core tensor.
    monkeypatch.setattr(_sim, "HOST_MAX_QUBITS", host_max)
    rng = np.random.default_rng(8)
    n = 3
    vqc = _layered_vqc(n, 1)
    values = rng.uniform(-np.pi, np.pi, vqc.get_Param_num())
    ops = [PauliOperator({"X0 X1 X2": 1.0, "Z1": -0.5, "Y0 Z2": 0.25}), PauliOperator({"Y1": 2.0}),
           PauliOperator({"Z0 Z2": 1.0, "": 0.3})]
    got_values, got_grads = vqc.expval_grad(values, ops)
    assert got_values.shape == (3,) and got_grads.shape == (3, values.size)

    def dense(vals):
        m = bm3.CPUQVM()
        m.run(bm3.QProg() << vqc.bind(vals))
        psi = m.result().get_state_vector()
        return np.array([sum(c * np.vdot(psi, pauli_matrix(t, n) @ psi).real for t, c in op.toHamiltonian(0))
                         for op in ops])

    np.testing.assert_allclose(got_values, dense(values), atol=1e-12)
    eps = 1e-6
    want = np.array([(dense(values + eps * e) - dense(values - eps * e)) / (2 * eps) for e in np.eye(values.size)])
    np.testing.assert_allclose(got_grads, want.T, atol=1e-8)
    single_value, single_grad = vqc.expval_grad(values, ops[1])
    assert single_value == pytest.approx(got_values[1], abs=1e-12)
    np.testing.assert_allclose(single_grad, got_grads[1], atol=1e-12)
    empty_values, empty_grads = vqc.expval_grad(values, [])
    assert empty_values.shape == (0,) and empty_grads.shape == (0, values.size)
    with pytest.raises(TypeError):
        vqc.expval_grad(values, [ops[0], {"Z0": 1.0}])


def test_vqweave_refuses_unsupported_gates_and_undeclared_parameters():
    vqc = vq.VQWeave().set_Param(2)
    for bad in (bm3.U3(0, 0.1, 0.2, 0.3), bm3.RX(0, 0.1).control(1), bm3.H(0).dagger(), "RX"):
        with pytest.raises(TypeError):
            vqc << bad
    with pytest.raises(ValueError):
        vqc.Param([2])
    vqc << bm3.RX(0, 0.1) << vq.RY(1, vqc.Param([1]))
    assert len(vqc) == 2
    with pytest.raises(ValueError):
        vqc.expval_grad([0.1], PauliOperator({"Z0": 1}))


def test_amplitude_encode_of_one_value_on_no_qubits_is_empty():
    # A one-entry vector needs no qubit (its normalised amplitude is a global phase): an empty
    # circuit on both SDK versions; zero or two values on no qubits are still refused.
    assert len(bm3.Encode().amplitude_encode([], [-2.5]).get_circuit()) == 0
    assert len(bm.amplitude_encode([], [3.0])) == 0
    for bad in ([0.0], [1.0, 2.0]):
        with pytest.raises(ValueError):
            bm3.Encode().amplitude_encode([], bad)
