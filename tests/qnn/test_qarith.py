"""Register arithmetic on the native machine: outcomes on basis states against
Python integers, with Qiskit's library circuits as a second oracle, gate
sequences read from the machine's op history."""

import numpy as np
import pytest

import pytorvane.qnn.vqc as vqc
from pytorvane.dtype import kcomplex64, kcomplex128
from pytorvane.qnn.vqc.sv.native import qarith as qa
from pytorvane.qnn.vqc.sv.native.qweave import QFT
from pytorvane.tensor import QTensor


def machine(n_wires, ones=(), dtype=kcomplex64, record=False):
    """A machine in the basis state with the wires ``ones`` at 1."""
    qm = vqc.QEngine(n_wires, dtype=dtype)
    qm.reset_states(1)
    for w in ones:
        vqc.paulix(qm, w)
    qm.set_save_op_history_flag(record)
    return qm


def basis_bits(qm):
    """The wire values of the machine's basis state (it must be one)."""
    probs = np.abs(qm.states.to_numpy().reshape(-1)) ** 2
    index = int(np.argmax(probs))
    assert probs[index] == pytest.approx(1.0, abs=1e-4)
    return [(index >> (qm.num_wires - 1 - w)) & 1 for w in range(qm.num_wires)]


def msb_value(bits, wires):
    return int("".join(str(bits[w]) for w in wires), 2) if wires else 0


def lsb_value(bits, wires):
    return sum(bits[w] << i for i, w in enumerate(wires))


def msb_ones(value, wires):
    return [w for i, w in enumerate(wires) if (value >> (len(wires) - 1 - i)) & 1]


def lsb_ones(value, wires):
    return [w for i, w in enumerate(wires) if (value >> i) & 1]


def records(qm):
    return [(r["name"], list(r["wires"]), r["use_dagger"]) for r in qm.op_history if r.get("kind", "op") == "op"]


# ---- Fourier-basis constant adders -----------------------------------------------------------


ADDERS = [qa.torvane_add_k_fourier, qa.torvane_add_k_phase_fourier]


@pytest.mark.parametrize("adder", ADDERS)
@pytest.mark.parametrize("n, m, k", [(4, 3, 7), (4, 3, 16), (3, 0, -1), (3, 5, 6), (1, 1, 1), (5, 17, 22)])
def test_constant_adders_add_modulo(adder, n, m, k):
    wires = list(range(n))
    qm = machine(n, msb_ones(m, wires))
    QFT(wires=wires)(q_machine=qm)
    adder(qm, k, wires)
    QFT(wires=wires, use_dagger=True)(q_machine=qm)
    assert msb_value(basis_bits(qm), wires) == (m + k) % 2**n


@pytest.mark.parametrize("forward, inverse", [(qa.torvane_add_k_fourier, qa.torvane_add_k_fourier_adjoint),
                                              (qa.torvane_add_k_phase_fourier,
                                               qa.torvane_add_k_phase_fourier_adjoint)])
def test_inverse_adders_undo_and_record_reversed(forward, inverse):
    qm = machine(3, dtype=kcomplex128)
    state = np.random.default_rng(0).normal(size=8) + 1j * np.random.default_rng(1).normal(size=8)
    qm.states = QTensor((state / np.linalg.norm(state)).reshape(1, 2, 2, 2))
    before = qm.states.to_numpy()
    forward(qm, 5, [0, 1, 2])
    qm.set_save_op_history_flag(True)
    inverse(qm, 5, [0, 1, 2])
    np.testing.assert_allclose(qm.states.to_numpy(), before, atol=1e-12)
    assert [(w, d) for _, w, d in records(qm)] == [([2], True), ([1], True), ([0], True)]
    np.testing.assert_allclose([float(r["params"].to_numpy().reshape(-1)[0]) for r in qm.op_history],
                               [5 * np.pi / 4, 5 * np.pi / 2, 5 * np.pi], rtol=1e-12)


def test_adder_angles_and_empty_registers():
    qm = machine(3, record=True)
    qa.torvane_add_k_fourier(qm, 1, [0, 1, 2])
    np.testing.assert_allclose([float(r["params"].to_numpy().reshape(-1)[0]) for r in qm.op_history],
                               [np.pi, np.pi / 2, np.pi / 4], rtol=1e-6)
    qm = machine(2, record=True)
    for adder in ADDERS + [qa.torvane_add_k_fourier_adjoint, qa.torvane_add_k_phase_fourier_adjoint]:
        assert adder(qm, 3, []) is None
    qa.torvane_add_k_fourier_control(qm, 3, [], 0)
    qa.torvane_add_k_phase_fourier_control(qm, 3, [], [0])
    assert qm.op_history == []


@pytest.mark.parametrize("controls_on", [(), (0,), (1,), (0, 1)])
def test_controlled_adders_act_only_when_controls_are_one(controls_on):
    wires, m, k = [2, 3, 4], 5, 6
    for adder, controls, active in [
        (lambda qm: qa.torvane_add_k_fourier_control(qm, k, wires, 0), None, 0 in controls_on),
        (lambda qm: qa.torvane_add_k_phase_fourier_control(qm, k, wires, [0, 1]), None, controls_on == (0, 1)),
    ]:
        qm = machine(5, list(controls_on) + msb_ones(m, wires))
        QFT(wires=wires)(q_machine=qm)
        adder(qm)
        QFT(wires=wires, use_dagger=True)(q_machine=qm)
        bits = basis_bits(qm)
        assert msb_value(bits, wires) == ((m + k) % 8 if active else m)
        assert [bits[0], bits[1]] == [int(0 in controls_on), int(1 in controls_on)]


# ---- Fourier-basis register adders and multiplier --------------------------------------------


@pytest.mark.parametrize("n, m, k", [(4, 3, 7), (4, 9, 0), (3, 7, 7), (6, 33, 40), (2, 3, 3)])
def test_add_to_register(n, m, k):
    qm = machine(n)
    qa.vqc_qft_add_to_register(qm, m, k)
    assert msb_value(basis_bits(qm), range(n)) == (m + k) % 2**n


REGISTERS = [([0, 1, 2], [3, 4, 5], [6, 7, 8, 9, 10]), ([0, 1, 2], [3, 4, 5], [6, 7, 8]),
             ([4, 0], [5, 1, 2], [3, 6, 7, 8]), ([0], [1, 2], [3, 4, 5])]


@pytest.mark.parametrize("wires_m, wires_k, wires_s", REGISTERS)
@pytest.mark.parametrize("operation, expected", [(qa.vqc_qft_add_two_register, lambda m, k: m + k),
                                                 (qa.vqc_qft_mul, lambda m, k: m * k)])
def test_two_register_operations(operation, expected, wires_m, wires_k, wires_s):
    rng = np.random.default_rng(len(wires_s))
    n = len(wires_m) + len(wires_k) + len(wires_s)
    cases = {(2 ** len(wires_m) - 1, 2 ** len(wires_k) - 1, 0), (0, 1, 0)}
    cases |= {(int(rng.integers(2 ** len(wires_m))), int(rng.integers(2 ** len(wires_k))),
               int(rng.integers(2 ** len(wires_s)))) for _ in range(4)}
    for m, k, start in sorted(cases):
        qm = machine(n, msb_ones(start, wires_s))
        operation(qm, m, k, wires_m, wires_k, wires_s)
        bits = basis_bits(qm)
        assert msb_value(bits, wires_s) == (start + expected(m, k)) % 2 ** len(wires_s), (m, k, start)
        assert (msb_value(bits, wires_m), msb_value(bits, wires_k)) == (m, k)


def test_worked_examples():
    qm = machine(4)
    qa.vqc_qft_add_to_register(qm, 3, 7)
    assert basis_bits(qm) == [1, 0, 1, 0]
    qm = machine(11)
    qa.vqc_qft_add_two_register(qm, 3, 7, [0, 1, 2], [3, 4, 5], [6, 7, 8, 9, 10])
    assert basis_bits(qm) == [0, 1, 1, 1, 1, 1, 0, 1, 0, 1, 0]
    qm = machine(11)
    qa.vqc_qft_mul(qm, 3, 7, [0, 1, 2], [3, 4, 5], [6, 7, 8, 9, 10])
    assert basis_bits(qm)[6:] == [1, 0, 1, 0, 1]


def test_multiplier_rotation_schedule():
    qm = machine(7, record=True)
    qa._product_phases(qm, [0, 1], [2, 3], [4, 5, 6])
    rotations = [r for r in qm.op_history if r["name"] == "multi_control_rz"]
    assert [r["wires"] for r in rotations[:3]] == [[2, 0, 4], [2, 0, 5], [2, 0, 6]]
    coefficients = [4, 2, 2, 1]
    angles = [c * np.pi / 2**s for c in coefficients for s in range(3)]
    np.testing.assert_allclose([float(r["params"].to_numpy().reshape(-1)[0].real) for r in rotations], angles,
                               rtol=1e-6)


def test_refused_operand_changes_nothing():
    qm = machine(6)
    before = qm.states.to_numpy().copy()
    with pytest.raises(ValueError, match="does not fit"):
        qa.vqc_qft_add_two_register(qm, 1, 8, [0, 1], [2, 3], [4, 5])
    np.testing.assert_array_equal(qm.states.to_numpy(), before)


# ---- ripple-carry blocks ---------------------------------------------------------------------


def maj(a, b, c):
    return a ^ c, b ^ c, (a & b) ^ (b & c) ^ (c & a)


def uma(a, b, c):
    c = c ^ (a & b)
    a = a ^ c
    return a, b ^ a, c


@pytest.mark.parametrize("start", range(8))
def test_blocks_truth_tables(start):
    bits = ((start >> 2) & 1, (start >> 1) & 1, start & 1)
    for block, oracle, inverse in [(qa.MAJ, maj, qa.MAJ_dagger), (qa.UMA, uma, qa.UMA_dagger)]:
        qm = machine(3, [w for w in range(3) if bits[w]])
        block(qm, 0, 1, 2)
        assert tuple(basis_bits(qm)) == oracle(*bits)
        inverse(qm, 0, 1, 2)
        assert tuple(basis_bits(qm)) == bits
        for control, controlled in [(0, None), (1, oracle)]:
            qm = machine(4, [3] * control + [w for w in range(3) if bits[w]])
            {qa.MAJ: qa.MAJ_CONTROL, qa.UMA: qa.UMA_CONTROL}[block](qm, 0, 1, 2, 3)
            assert tuple(basis_bits(qm)[:3]) == (controlled(*bits) if controlled else bits)


def test_block_gate_sequences():
    qm = machine(4, record=True)
    qa.MAJ(qm, 0, 1, [2])
    qa.MAJ_dagger(qm, 0, 1, 2)
    assert records(qm) == [("cnot", [2, 1], False), ("cnot", [2, 0], False), ("toffoli", [0, 1, 2], False),
                           ("toffoli", [0, 1, 2], True), ("cnot", [2, 0], True), ("cnot", [2, 1], True)]
    qm = machine(4, record=True)
    qa.UMA_CONTROL(qm, 0, 1, [2, 9], 3)
    assert records(qm) == [("multicontrolledx", [3, 0, 1, 2], False), ("toffoli", [3, 2, 0], False),
                           ("toffoli", [3, 0, 1], False)]


@pytest.mark.parametrize("ones, shifted", [([0], [1]), ([2], [0]), ([0, 1], [1, 2]), ([], [])])
def test_shift_is_a_cyclic_move(ones, shifted):
    qm = machine(3, ones)
    qa.shift(qm, [0, 1, 2])
    assert [w for w, b in enumerate(basis_bits(qm)) if b] == shifted
    qa.shift_dagger(qm, [0, 1, 2])
    assert [w for w, b in enumerate(basis_bits(qm)) if b] == ones


def test_shift_refuses_non_lists_and_skips_short_ones():
    qm = machine(2, record=True)
    qa.shift(qm, [0])
    qa.shift_dagger(qm, [])
    assert qm.op_history == []
    for fn in (qa.shift, qa.shift_dagger):
        with pytest.raises(TypeError, match="Argument 'a' has incorrect type"):
            fn(qm, (0, 1))


@pytest.mark.parametrize("c, is_carry, expected", [
    ([4, 9, 9, 9], 5, (4, 5)), ((4, 9, 9, 9), (5,), (4, 5)), (4, 5, (4, 5)), ([4, 9], 5, AssertionError),
    (4, [5, 6], AssertionError),
])
def test_check_c_and_is_carry(c, is_carry, expected):
    if expected is AssertionError:
        with pytest.raises(AssertionError):
            qa._check_c_and_is_carray([0, 1], c, is_carry)
    else:
        assert qa._check_c_and_is_carray([0, 1], c, is_carry) == expected


# ---- ripple-carry adder ----------------------------------------------------------------------


@pytest.mark.parametrize("n", [1, 2, 3])
@pytest.mark.parametrize("carry_start", [0, 1])
def test_qadder_all_operands(n, carry_start):
    adder1, adder2, c, carry = list(range(n)), list(range(n, 2 * n)), 2 * n, 2 * n + 1
    for m in range(2**n):
        for k in range(2**n):
            qm = machine(2 * n + 2, [carry] * carry_start)
            qa.QAdder(qm, m, k, adder1, adder2, c, carry)
            bits = basis_bits(qm)
            assert lsb_value(bits, adder1) == (m + k) % 2**n, (m, k)
            assert lsb_value(bits, adder2) == k and bits[c] == 0
            assert bits[carry] == carry_start ^ ((m + k) >> n)


def test_qadder_examples_and_gate_count():
    qm = machine(4, record=True)
    qa.QAdder(qm, 1, 1, [0], [1], 2, 3)
    assert basis_bits(qm) == [0, 1, 0, 1]
    assert [name for name, _, _ in records(qm)][-7:] == ["cnot", "cnot", "toffoli", "cnot", "toffoli", "cnot", "cnot"]
    qm = machine(6)
    qa.QAdder(qm, 3, 3, [0, 1], [2, 3], 4, 5)
    assert basis_bits(qm) == [0, 1, 1, 1, 0, 1]
    qm = machine(6)
    qa.QAdder(qm, 1, 1, [0, 1], [2, 3], [4, 9, 9, 9], (5,))  # 1 + 1 = 2 on two wires
    assert basis_bits(qm) == [0, 1, 1, 0, 0, 0]
    qm = machine(8, record=True)
    qa.QAdder(qm, 0, 0, [0, 1, 2], [3, 4, 5], 6, 7)
    assert len(records(qm)) == 6 * 3 + 1
    qm = machine(6)
    qa.QAdder(qm, 2.7, True, [0, 1], [2, 3], 4, 5)  # m converted to 2, k to 1
    assert lsb_value(basis_bits(qm), [0, 1]) == 3


@pytest.mark.parametrize("args, error, message", [
    (dict(m="1"), TypeError, "Argument 'm' has incorrect type (expected int, got str)"),
    (dict(adder1=(0, 1)), TypeError, "Argument 'adder1' has incorrect type (expected list, got tuple)"),
    (dict(m=-1), AssertionError, "only support integer >=0"),
    (dict(c=[4]), AssertionError, ""),
    (dict(adder1=[0]), ValueError, "adder1 and adder2 must be equal, but not equal to 0!"),
    (dict(adder1=[], adder2=[]), ValueError, "adder1 and adder2 must be equal, but not equal to 0!"),
    (dict(k=4), ValueError, "does not fit"),
])
def test_qadder_refusals_apply_no_gate(args, error, message):
    qm = machine(6, record=True)
    call = dict(qm=qm, m=1, k=2, adder1=[0, 1], adder2=[2, 3], c=4, is_carry=5)
    call.update(args)
    with pytest.raises(error) as info:
        qa.QAdder(**call)
    assert message in str(info.value)
    assert qm.op_history == [] and basis_bits(qm) == [0] * 6


def test_adders_refuse_batches():
    qm = vqc.QEngine(4)
    qm.reset_states(2)
    with pytest.raises(AssertionError, match="batch_size should be 1"):
        qa.QAdder(qm, 1, 1, [0], [1], 2, 3)
    with pytest.raises(AssertionError, match="batch_size should be 1"):
        qa._qadder_control(qm, [0], [1], 2, 3)
    with pytest.raises(AssertionError, match="batch_size should be 1"):
        qa.QMultiplier(qm, 1, 1, [0], [1], [2, 3], [0, 1])


@pytest.mark.parametrize("control", [0, 1])
def test_controlled_adder(control):
    n = 3
    adder1, adder2, c, ctl = [0, 1, 2], [3, 4, 5], 6, 7
    for m, k in [(3, 6), (7, 7), (5, 0)]:
        qm = machine(8, lsb_ones(m, adder1) + lsb_ones(k, adder2) + [ctl] * control, record=True)
        qm.set_save_op_history_flag(True)
        qa._qadder_control(qm, adder1, adder2, [c], ctl)
        bits = basis_bits(qm)
        assert lsb_value(bits, adder1) == ((m + k) % 2**n if control else m)
        assert lsb_value(bits, adder2) == k and bits[c] == 0
        assert len([r for r in qm.op_history if r["name"] in ("toffoli", "multicontrolledx")]) == 6 * n


# ---- ripple-carry multiplier -----------------------------------------------------------------


@pytest.mark.parametrize("n", [1, 2, 3])
def test_qmultiplier_products(n):
    a, b = list(range(n)), list(range(n, 2 * n))
    k, d = list(range(2 * n, 3 * n + 1)), list(range(3 * n + 1, 5 * n + 1))
    pairs = [(x, y) for x in range(2**n) for y in range(2**n)]
    if n == 3:
        pairs = [(7, 7), (3, 6), (6, 3), (5, 2), (0, 5), (1, 4)]
    for lhs, rhs in pairs:
        qm = machine(5 * n + 1)
        qa.QMultiplier(qm, lhs, rhs, a, b, k, d)
        bits = basis_bits(qm)
        assert lsb_value(bits, d) == lhs * rhs, (lhs, rhs)
        assert (lsb_value(bits, a), lsb_value(bits, b), lsb_value(bits, k)) == (lhs, rhs, 0)


def test_qmultiplier_worked_examples_and_gate_count():
    qm = machine(6)
    qa.QMultiplier(qm, 1, 1, [0], [1], [2, 3], [4, 5])
    assert basis_bits(qm) == [1, 1, 0, 0, 1, 0]
    qm = machine(11)
    qm.set_save_op_history_flag(True)
    qa.QMultiplier(qm, 2, 3, [0, 1], [2, 3], [4, 5, 6], [7, 8, 9, 10])
    assert basis_bits(qm) == [0, 1, 1, 1, 0, 0, 0, 0, 1, 1, 0]
    assert len(records(qm)) - 3 == 54  # after the three X gates of the embeddings


def test_qmultiplier_long_result_register_keeps_its_extra_wires():
    qm = machine(12, [11])
    qa.QMultiplier(qm, 3, 2, [0, 1], [2, 3], [4, 5, 6], [7, 8, 9, 10, 11])
    bits = basis_bits(qm)
    assert lsb_value(bits, [7, 8, 9, 10]) == 6 and bits[11] == 1


@pytest.mark.parametrize("args, error, message", [
    (dict(lhs=-1), AssertionError, "only support integer >=0"),
    (dict(b=[2]), ValueError, "a and b must be equal, but not equal to 0!"),
    (dict(a=[], b=[]), ValueError, "a and b must be equal, but not equal to 0!"),
    (dict(k=[4, 5]), ValueError, "length of k should >= len(a)+1, len(d) should >= len(a)*2"),
    (dict(d=[7, 8, 9]), ValueError, "length of k should >= len(a)+1, len(d) should >= len(a)*2"),
    (dict(d=(7, 8, 9, 10)), TypeError, "Argument 'adder1' has incorrect type"),
    (dict(rhs=4), ValueError, "does not fit"),
])
def test_qmultiplier_refusals_apply_no_gate(args, error, message):
    qm = machine(11, record=True)
    call = dict(qm=qm, lhs=2, rhs=3, a=[0, 1], b=[2, 3], k=[4, 5, 6], d=[7, 8, 9, 10])
    call.update(args)
    with pytest.raises(error) as info:
        qa.QMultiplier(**call)
    assert message in str(info.value)
    assert qm.op_history == [] and basis_bits(qm) == [0] * 11


# ---- Qiskit's library circuits as a second oracle --------------------------------------------


def qiskit_outcome(circuit, ones):
    """The basis state (qubit i = bit i of the index) after ``circuit`` on the
    basis state with ``ones`` set."""
    from qiskit.quantum_info import Statevector

    start = sum(1 << q for q in ones)
    probs = np.abs(Statevector.from_int(start, 2**circuit.num_qubits).evolve(circuit).data) ** 2
    index = int(np.argmax(probs))
    assert probs[index] == pytest.approx(1.0, abs=1e-6)
    return index


@pytest.mark.parametrize("m, k", [(3, 7), (5, 6), (7, 7), (1, 0)])
def test_outcomes_agree_with_qiskit(m, k):
    from qiskit.synthesis import adder_ripple_c04, multiplier_qft_r17

    n = 3
    # ripple carry: qiskit's qubits [cin, a0..a2, b0..b2, cout], b receives a + b
    adder = adder_ripple_c04(n, kind="full")
    got = qiskit_outcome(adder, [1 + i for i in range(n) if (m >> i) & 1] + [1 + n + i for i in range(n) if (k >> i) & 1])
    qm = machine(2 * n + 2)
    qa.QAdder(qm, m, k, list(range(n)), list(range(n, 2 * n)), 2 * n, 2 * n + 1)
    bits = basis_bits(qm)
    assert lsb_value(bits, range(n)) == (got >> (1 + n)) & (2**n - 1)
    assert bits[2 * n + 1] == (got >> (1 + 2 * n)) & 1

    # multiplication: qiskit's qubits [a (n), b (n), out (2n)], little-endian
    mul = multiplier_qft_r17(n, 2 * n)
    got = qiskit_outcome(mul, [i for i in range(n) if (m >> i) & 1] + [n + i for i in range(n) if (k >> i) & 1])
    qm = machine(4 * n)
    qa.vqc_qft_mul(qm, m, k, list(range(n)), list(range(n, 2 * n)), list(range(2 * n, 4 * n)))
    assert msb_value(basis_bits(qm), range(2 * n, 4 * n)) == got >> (2 * n)
