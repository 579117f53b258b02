"""Noisy runs on the density matrix: channels against analytic values and a
circuit against a dense density-matrix reference."""

import numpy as np
import pytest

import pybelmora as bm
import pybelmora3.core as bm3
from _belmora_sim import gates, sim
from sdk_ref import full

NOISE_GATES = [bm.GateType.PAULI_X_GATE, bm.GateType.PAULI_Y_GATE, bm.GateType.PAULI_Z_GATE, bm.GateType.RX_GATE,
               bm.GateType.RY_GATE, bm.GateType.RZ_GATE, bm.GateType.CNOT_GATE]


def _noise_machine(n):
    m = bm.NoiseQVM()
    m.init_qvm()
    return m, m.qAlloc_many(n), m.cAlloc_many(n)


@pytest.mark.parametrize("kind,gate,prep,p,want_p1", [
    (bm.NoiseModel.BITFLIP_KRAUS_OPERATOR, bm.GateType.PAULI_X_GATE, "X", 0.1, 0.9),
    (bm.NoiseModel.DAMPING_KRAUS_OPERATOR, bm.GateType.PAULI_X_GATE, "X", 0.3, 0.7),
    (bm.NoiseModel.PHASE_FLIP_KRAUS_OPERATOR, bm.GateType.PAULI_X_GATE, "X", 0.3, 1.0),
    (bm.NoiseModel.DEPOLARIZING_KRAUS_OPERATOR, bm.GateType.PAULI_X_GATE, "X", 0.3, 1 - 0.2),
    (bm.NoiseModel.PHASE_DAMPING_KRAUS_OPERATOR, bm.GateType.HADAMARD_GATE, "H", 0.5, 0.5),
])
def test_channels_against_analytic_values(kind, gate, prep, p, want_p1):
    m, q, c = _noise_machine(1)
    m.set_noise_model(kind, gate, p)
    prog = bm.QProg() << getattr(bm, prep)(q[0]) << bm.Measure(q[0], c[0])
    np.random.seed(0)
    counts = m.run_with_configuration(prog, 2000)
    assert sum(counts.values()) == 2000
    assert m.get_prob_dict(q[0])["1"] == pytest.approx(want_p1, abs=1e-12)


def test_phase_damping_shrinks_coherence():
    # |+> under phase damping gamma: <X> = sqrt(1 - gamma).
    from pybelmora3.hamiltonian import PauliOperator
    model = bm3.NoiseModel()
    model.add_all_qubit_quantum_error(bm3.phase_damping_error(0.36), [bm3.GateType.HADAMARD_GATE])
    got = bm3.expval_pauli_operator(bm3.QProg() << bm3.H(0), PauliOperator({"X0": 1}), model=model)
    assert got == pytest.approx(0.8, abs=1e-12)


def _dense_reference(n, steps, p):
    """rho after each (block, qubits, controls) step followed by bit flip p on every touched qubit."""
    rho = np.zeros((2**n, 2**n), dtype=complex)
    rho[0, 0] = 1
    kraus = [np.sqrt(1 - p) * np.eye(2), np.sqrt(p) * gates.X]
    for block, qs, cs in steps:
        u = full(block, qs, n, cs)
        rho = u @ rho @ u.conj().T
        for q in tuple(cs) + tuple(qs):
            ks = [full(k, (q,), n) for k in kraus]
            rho = sum(k @ rho @ k.conj().T for k in ks)
    return rho


def test_small_circuit_under_bit_flip_matches_a_dense_density_matrix():
    n, p = 3, 0.01
    m, q, c = _noise_machine(n)
    for g in NOISE_GATES:
        m.set_noise_model(bm.NoiseModel.BITFLIP_KRAUS_OPERATOR, g, p)
    prog = bm.QProg()
    prog << bm.X(q[0]) << bm.RY(q[1], 0.7) << bm.CNOT(q[1], q[2]) << bm.Y(q[2]) << bm.RX(q[0], 1.2)
    prog << bm.Z(q[1]) << bm.RZ(q[2], 0.4) << bm.CNOT(q[0], q[1]) << bm.H(q[2])
    steps = [(gates.X, (0,), ()), (gates._ry(0.7), (1,), ()), (gates.X, (2,), (1,)), (gates.Y, (2,), ()),
             (gates._rx(1.2), (0,), ()), (gates.Z, (1,), ()), (gates._rz(0.4), (2,), ()), (gates.X, (1,), (0,))]
    rho = _dense_reference(n, steps, p)
    u = full(gates.H, (2,), n)  # H carries no noise rule
    rho = u @ rho @ u.conj().T
    m.run_with_configuration(prog << bm.Measure(q[0], c[0]), 10)
    diag = np.real(np.diag(rho))
    for qb in range(n):
        p1 = sum(diag[i] for i in range(2**n) if (i >> qb) & 1)
        assert m.get_prob_dict(q[qb])["1"] == pytest.approx(p1, abs=1e-12)
    # The same through v3's noise model, probabilities of all three qubits at once.
    model = bm3.NoiseModel()
    model.add_all_qubit_quantum_error(bm3.bitflip_error(p), [bm3.GateType[g.name] for g in NOISE_GATES])
    prog3 = bm3.QProg()
    prog3 << bm3.X(0) << bm3.RY(1, 0.7) << bm3.CNOT(1, 2) << bm3.Y(2) << bm3.RX(0, 1.2) << bm3.Z(1)
    prog3 << bm3.RZ(2, 0.4) << bm3.CNOT(0, 1) << bm3.H(2)
    m3 = bm3.CPUQVM()
    m3.run(prog3, shots=1, model=model)
    got = m3.result().get_prob_dict([0, 1, 2])
    for k in range(8):
        assert got[format(k, "03b")] == pytest.approx(diag[k], abs=1e-12)


def test_noise_on_listed_pairs_only():
    m, q, c = _noise_machine(3)
    m.set_noise_model(bm.NoiseModel.BITFLIP_KRAUS_OPERATOR, bm.GateType.CNOT_GATE, 0.25, [[q[0], q[1]]])
    m.run_with_configuration(bm.QProg() << bm.CNOT(q[1], q[2]) << bm.Measure(q[2], c[2]), 5)
    assert m.get_prob_dict(q[2])["1"] == pytest.approx(0.0)
    m.run_with_configuration(bm.QProg() << bm.CNOT(q[0], q[1]) << bm.Measure(q[1], c[1]), 5)
    assert m.get_prob_dict(q[1])["1"] == pytest.approx(0.25)


def test_noise_limits_and_bad_arguments(monkeypatch):
    m, q, c = _noise_machine(2)
    with pytest.raises(TypeError):
        m.set_noise_model("bitflip", bm.GateType.PAULI_X_GATE, 0.1)
    with pytest.raises(ValueError):
        m.set_noise_model(bm.NoiseModel.BITFLIP_KRAUS_OPERATOR, bm.GateType.PAULI_X_GATE, 1.5)
    monkeypatch.setenv("PYBELMORA_NOISE_MAX_QUBITS", "3")
    with pytest.raises(ValueError, match="at most 3"):
        m.run_with_configuration(bm.QProg() << bm.X(5), 1)
    with pytest.raises(ValueError, match="at most 3"):
        sim.DensityMatrix(4)
    model = bm3.NoiseModel()
    model.add_all_qubit_quantum_error(bm3.bitflip_error(0.1), [bm3.GateType.PAULI_X_GATE])
    with pytest.raises(ValueError):
        bm3.CPUQVM().run(bm3.QProg() << bm3.X(4), model=model)
