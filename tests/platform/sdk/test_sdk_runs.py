"""Runs through both SDK versions: bit order of states, counts and
probabilities, width rules, exact versus sampled results, bad input."""

import numpy as np
import pytest

import pybelmora as bm
import pybelmora3.core as bm3
from pybelmora3.hamiltonian import PauliOperator as PauliOperator3

ACCEPT_PROBS = [0.9658078983442255, 0.034192101655774375]
ACCEPT_ROWS = [(-0.04673668, 0.04673668), (-0.09442394, 0.09442394), (-0.14409127, 0.14409127)]


def _v2_probs(theta):
    m = bm.CPUQVM()
    m.init_qvm()
    q = m.qAlloc_many(2)
    prog = bm.QProg()
    prog << bm.RX(q[0], theta[0]) << bm.RY(q[1], theta[1]) << bm.CNOT(q[0], q[1]) << bm.RX(q[1], theta[2])
    m.directly_run(prog)
    d = m.get_prob_dict(q[1])
    m.finalize()
    return np.array([d["0"], d["1"]])


def _v3_probs(theta):
    m = bm3.CPUQVM()
    prog = bm3.QProg()
    prog << bm3.RX(0, theta[0]) << bm3.RY(1, theta[1]) << bm3.CNOT(0, 1) << bm3.RX(1, theta[2])
    m.run(prog, shots=1)
    d = m.result().get_prob_dict([1])
    return np.array([d["0"], d["1"]])


@pytest.mark.parametrize("probs", [_v2_probs, _v3_probs])
def test_acceptance_probabilities_and_shift_rows(probs):
    theta = np.array([0.1, 0.2, 0.3])
    np.testing.assert_allclose(probs(theta), ACCEPT_PROBS, rtol=0, atol=1e-12)
    rows = []
    for i in range(3):
        plus, minus = theta.copy(), theta.copy()
        plus[i] += np.pi / 2
        minus[i] -= np.pi / 2
        rows.append((probs(plus) - probs(minus)) / 2)
    np.testing.assert_allclose(rows, ACCEPT_ROWS, atol=5e-9)


def test_bit_order_of_state_vectors_counts_and_probabilities():
    # X on qubit 0 of three: amplitude 1 at index 1.
    m2 = bm.CPUQVM()
    m2.init_qvm()
    q, c = m2.qAlloc_many(3), m2.cAlloc_many(3)
    m2.directly_run(bm.QProg() << bm.X(q[0]))
    np.testing.assert_array_equal(np.abs(m2.get_qstate()), np.eye(8)[1])
    assert m2.run_with_configuration(bm.QProg() << bm.X(q[0]) << bm.Measure(q[2], c[2]) << bm.Measure(q[0], c[0]),
                                     50) == {"01": 50}
    m3 = bm3.CPUQVM()
    prog = bm3.QProg() << bm3.X(0) << bm3.I(2)
    m3.run(prog)
    np.testing.assert_array_equal(np.abs(m3.result().get_state_vector()), np.eye(8)[1])
    r = m3.result()
    assert r.get_prob_dict([2, 0]) == {"00": 0.0, "01": 0.0, "10": 1.0, "11": 0.0}
    assert r.get_prob_dict([0, 2]) == {"00": 0.0, "01": 1.0, "10": 0.0, "11": 0.0}
    m3.run(bm3.QProg() << bm3.X(0) << bm3.measure([2, 0], [2, 0]), shots=40)
    assert m3.result().get_counts() == {"01": 40}
    # Bits go where measure puts them: qubit 0 into bit 1, qubit 1 (untouched, 0) into bit 0.
    m3.run(bm3.QProg() << bm3.X(0) << bm3.measure(0, 1) << bm3.measure(1, 0), shots=7)
    assert m3.result().get_counts() == {"10": 7}


def test_prob_dict_matches_a_dense_marginal():
    rng = np.random.default_rng(11)
    prog = bm3.QProg()
    for q in range(4):
        prog << bm3.RY(q, rng.uniform(0, 3)) << bm3.RZ(q, rng.uniform(0, 3))
    prog << bm3.CNOT(0, 2) << bm3.CNOT(3, 1)
    m = bm3.CPUQVM()
    m.run(prog)
    amps = m.result().get_state_vector()
    p = (np.abs(amps) ** 2).reshape(2, 2, 2, 2)  # axes: qubits 3, 2, 1, 0
    for qubits in ([0], [3, 1], [1, 3, 0], [2, 0, 3, 1]):
        got = m.result().get_prob_dict(qubits)
        assert list(got) == [format(k, f"0{len(qubits)}b") for k in range(2 ** len(qubits))]
        for key, value in got.items():
            idx = [slice(None)] * 4
            for j, qb in enumerate(qubits):
                idx[3 - qb] = int(key[len(key) - 1 - j])
            assert value == pytest.approx(p[tuple(idx)].sum(), abs=1e-12)
        assert sum(got.values()) == pytest.approx(1.0, abs=1e-12)


def test_width_rules():
    # A v2 program belongs to no machine: a 3-qubit program runs on a machine with one qubit allocated.
    big = bm.CPUQVM()
    big.init_qvm()
    q, c = big.qAlloc_many(3), big.cAlloc_many(3)
    prog = bm.QProg() << bm.X(q[2]) << bm.H(q[1]) << bm.Measure(q[2], c[0])
    small = bm.CPUQVM()
    small.init_qvm()
    small.qAlloc_many(1)
    small.cAlloc_many(1)
    assert small.run_with_configuration(prog, 30) == {"1": 30}
    assert len(small.get_qstate()) == 8
    # A machine simulates at least its allocated qubits.
    assert len(big.get_allocate_qubits()) == 3
    big.run_with_configuration(bm.QProg() << bm.H(q[0]), 5)
    assert len(big.get_qstate()) == 8
    # v3: Z on an untouched qubit gives 1; QWeave(n) and get_prob_dict widen.
    prog3 = bm3.QProg() << bm3.H(0)
    assert bm3.expval_pauli_operator(prog3, PauliOperator3({"Z5": 1.0})) == pytest.approx(1.0)
    m = bm3.CPUQVM()
    m.run(bm3.QProg(bm3.QWeave(3)) << bm3.H(0))
    assert m.result().get_state_vector().shape == (8,)
    assert m.result().get_prob_dict([4]) == {"0": 1.0, "1": 0.0}


def test_counts_are_sampled_and_reproducible_other_results_exact():
    m = bm3.CPUQVM()
    prog = bm3.QProg() << bm3.H(0) << bm3.RY(1, 1.0) << bm3.measure([0, 1], [0, 1])
    np.random.seed(7)
    m.run(prog, shots=1000)
    first = m.result().get_counts()
    np.random.seed(7)
    m.run(prog, shots=1000)
    assert m.result().get_counts() == first
    assert sum(first.values()) == 1000 and all(isinstance(v, int) and v > 0 for v in first.values())
    assert set(first) <= {"00", "01", "10", "11"}
    # Exact whatever shots says: probabilities and expectations.
    m.run(prog, shots=3)
    assert m.result().get_prob_dict([1])["1"] == pytest.approx(np.sin(0.5) ** 2, abs=1e-12)
    op = PauliOperator3({"Z1": 2.0, "X0": 0.5})
    assert bm3.expval_pauli_operator(prog, op, shots=1) == pytest.approx(2 * np.cos(1.0) + 0.5, abs=1e-12)
    assert m.expval_pauli_operator(prog, op, shots=5) == pytest.approx(2 * np.cos(1.0) + 0.5, abs=1e-12)
    # Only observed outcomes: a deterministic program has one key.
    m.run(bm3.QProg() << bm3.X(1) << bm3.measure([0, 1], [0, 1]), shots=9)
    assert m.result().get_counts() == {"10": 9}


def test_mid_circuit_measurement_collapses_per_shot():
    # Measure a |+> qubit, then copy it with CNOT: the two bits always agree.
    m = bm3.CPUQVM()
    prog = bm3.QProg() << bm3.H(0) << bm3.measure(0, 0) << bm3.CNOT(0, 1) << bm3.measure(1, 1)
    np.random.seed(1)
    m.run(prog, shots=200)
    counts = m.result().get_counts()
    assert set(counts) == {"00", "11"} and sum(counts.values()) == 200
    # v2 directly_run: one shot, bits named c0.., the state left collapsed.
    m2 = bm.CPUQVM()
    m2.init_qvm()
    q, c = m2.qAlloc_many(2), m2.cAlloc_many(2)
    bits = m2.directly_run(bm.QProg() << bm.H(q[0]) << bm.Measure(q[0], c[0]) << bm.CNOT(q[0], q[1]))
    assert set(bits) == {"c0"}
    assert m2.get_prob_dict(q[1])[str(bits["c0"])] == pytest.approx(1.0)


def test_appending_snapshots_and_chains():
    w = bm.QWeave()
    w << bm.H(0)
    p = bm.QProg()
    assert (p << w << bm.X(1)) is p
    w << bm.X(0)  # later appends to w do not reach p
    assert len(p) == 2 and len(w) == 2
    assert not isinstance(bm.QWeave(), bm.QProg) and not isinstance(bm.QProg(), bm.QWeave)
    assert not isinstance(bm3.GPUQVM(), bm3.CPUQVM) and not isinstance(bm3.CPUQVM(), bm3.GPUQVM)
    c3 = bm3.QWeave()
    prog3 = bm3.QProg()
    prog3 << c3
    c3 << bm3.H(0)
    assert len(prog3) == 0
    copy = bm3.QProg(prog3 << bm3.X(0))
    prog3.append(bm3.Y(0))
    assert len(copy) == 1 and len(prog3) == 2


def test_bad_input_raises_and_changes_nothing():
    p = bm.QProg() << bm.H(0)
    for bad in (None, 3, "H q[0]"):
        with pytest.raises(TypeError):
            p << bad
    assert len(p) == 1
    m = bm.CPUQVM()
    m.init_qvm()
    q, c = m.qAlloc_many(1), m.cAlloc_many(1)
    m.run_with_configuration(bm.QProg() << bm.X(q[0]) << bm.Measure(q[0], c[0]), 10)
    before = m.get_qstate()
    for args, exc in (((p, 0), ValueError), ((p, 1.5), TypeError), (("prog", 10), TypeError)):
        with pytest.raises(exc):
            m.run_with_configuration(*args)
    assert m.get_qstate() == before
    m3 = bm3.CPUQVM()
    m3.run(bm3.QProg() << bm3.X(0))
    with pytest.raises(ValueError):
        m3.run(bm3.QProg() << bm3.X(40))
    with pytest.raises(TypeError):
        m3.run(bm3.QProg(), shots="10")
    np.testing.assert_array_equal(np.abs(m3.result().get_state_vector()), [0, 1])
    with pytest.raises(ValueError):
        m3.result().get_prob_dict([0, 0])
    with pytest.raises(TypeError):
        bm3.QProg("not a program")
    bm.CPUQVM().finalize()
    done = bm.CPUQVM()
    done.finalize()
    done.finalize()
