"""Block encodings on the native machine against numpy/scipy oracles: the
unitary a template applies is read column by column from a machine whose batch
rows are the basis states, and its block is compared with A / scale."""

import warnings
from functools import reduce
from itertools import product

import numpy as np
import pytest
from scipy.linalg import sqrtm

import pytorvane.qnn.vqc as vqc
from pytorvane.dtype import kcomplex64, kcomplex128, kfloat32, kfloat64
from pytorvane.qnn.vqc.sv.native import blockembed as be
from pytorvane.tensor import QTensor

PAULI = {"I": np.eye(2), "X": np.array([[0, 1], [1, 0]]), "Y": np.array([[0, -1j], [1j, 0]]),
         "Z": np.diag([1.0, -1.0])}
# 0.25 IZ + 0.75 XX
IZ_XX = np.array([[0.25, 0, 0, 0.75], [0, -0.25, 0.75, 0], [0, 0.75, 0.25, 0], [0.75, 0, 0, -0.25]])
rng = np.random.default_rng(11)


def word_matrix(word):
    return reduce(np.kron, [PAULI[letter] for letter in word])


def dense_pauli(n):
    """Words and coefficients trace(A P^dagger) / 2^n of every word (the oracle)."""
    words = list(product("IXYZ", repeat=n))
    return words, lambda a: np.array([np.trace(a @ word_matrix(w).conj().T) / 2**n for w in words])


def hermitian(n, complex_=True):
    a = rng.normal(size=(2**n, 2**n)) + (1j * rng.normal(size=(2**n, 2**n)) if complex_ else 0)
    return a + a.conj().T


def basis_machine(n_wires, dtype=kcomplex128):
    """A machine whose batch row j holds the basis state j."""
    qm = vqc.QEngine(n_wires, dtype=dtype)
    qm.reset_states(2**n_wires)
    np_dtype = np.complex64 if dtype == kcomplex64 else np.complex128
    qm.states = QTensor(np.eye(2**n_wires, dtype=np_dtype).reshape([2**n_wires] + [2] * n_wires))
    return qm


def applied_unitary(apply, n_wires, dtype=kcomplex128):
    """The matrix that ``apply(machine)`` multiplies every state by."""
    qm = basis_machine(n_wires, dtype)
    apply(qm)
    return qm.states.to_numpy().reshape(2**n_wires, 2**n_wires).T


def gate_list(gates):
    out = []
    for g in gates:
        angle = None if g.params is None else float(g.params.to_numpy().reshape(-1)[0])
        out.append((g.name, list(g.wires), angle))
    return out


# ---- FABLE ------------------------------------------------------------------------------------

FABLE_2x2 = np.array([[0.1, 0.2], [0.3, 0.4]])
RY_ANGLES = [2.632725, 0.104007, -0.002817, 0.207342]


@pytest.mark.parametrize("tol, expected", [
    (0.001, [("hadamard", [1]), ("ry", [0], 0), ("cnot", [2, 0]), ("ry", [0], 1), ("cnot", [1, 0]), ("ry", [0], 2),
             ("cnot", [2, 0]), ("ry", [0], 3), ("cnot", [1, 0]), ("swap", [1, 2]), ("hadamard", [1])]),
    (0.01, [("hadamard", [1]), ("ry", [0], 0), ("cnot", [2, 0]), ("ry", [0], 1), ("cnot", [1, 0]), ("cnot", [2, 0]),
            ("ry", [0], 3), ("cnot", [1, 0]), ("swap", [1, 2]), ("hadamard", [1])]),
    (0.2, [("hadamard", [1]), ("ry", [0], 0), ("cnot", [1, 0]), ("ry", [0], 3), ("cnot", [1, 0]), ("swap", [1, 2]),
           ("hadamard", [1])]),
    (10, [("hadamard", [1]), ("swap", [1, 2]), ("hadamard", [1])]),
])
def test_fable_gate_list_drops_small_rotations_and_merges_cnots(tol, expected):
    got = gate_list(be.VQC_FABLE(wires=[0, 1, 2]).create_circuit(QTensor(FABLE_2x2), tol))
    assert [(name, wires) for name, wires, _ in got] == [(e[0], e[1]) for e in expected]
    angles = [a for _, _, a in got if a is not None]
    np.testing.assert_allclose(angles, [RY_ANGLES[e[2]] for e in expected if len(e) == 3], atol=1e-6)


def test_fable_state_of_the_worked_example():
    qm = vqc.QEngine(3, dtype=kcomplex128)
    qm.reset_states(1)
    states = be.VQC_FABLE(wires=[0, 1, 2])(qm, QTensor(FABLE_2x2), 0.001)
    flat = states.to_numpy().reshape(-1)
    np.testing.assert_allclose(flat[:2], [0.05, 0.15], atol=2e-6)


@pytest.mark.parametrize("shape, dtype, tol", [((2, 2), kcomplex128, 1e-12), ((4, 4), kcomplex128, 1e-12),
                                               ((8, 8), kcomplex128, 1e-12), ((4, 4), kcomplex64, 2e-6),
                                               ((3, 3), kcomplex128, 1e-12), ((2, 3), kcomplex128, 1e-12),
                                               ((1, 1), kcomplex128, 1e-12)])
def test_fable_block_is_the_matrix_over_n(shape, dtype, tol):
    a = rng.uniform(-1, 1, size=shape)
    a.flat[0] = 1.0  # the bound is accepted
    side = 2 ** max(1, int(np.ceil(np.log2(max(shape)))))
    n_wires = 2 * int(np.log2(side)) + 1
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = applied_unitary(lambda qm: be.VQC_FABLE(list(range(n_wires)))(qm, QTensor(a)), n_wires, dtype)
    padded = np.zeros((side, side))
    padded[:shape[0], :shape[1]] = a
    np.testing.assert_allclose(u[:side, :side] * side, padded, atol=tol * side)
    np.testing.assert_allclose(u.conj().T @ u, np.eye(2**n_wires), atol=tol * 10)


@pytest.mark.parametrize("shape, messages", [
    ((3, 3), ["The input matrix should be of shape NxN, where N is a power of 2.Zeroes were padded automatically. "
              "Input is now of shape [4, 4]."]),
    ((2, 3), ["The input matrix should be of shape NxN, got [2, 3].Zeroes were padded automatically.",
              "The input matrix should be of shape NxN, where N is a power of 2.Zeroes were padded automatically. "
              "Input is now of shape [4, 4]."]),
    ((1, 1), ["The input matrix should be of shape NxN, where N is a power of 2.Zeroes were padded automatically. "
              "Input is now of shape [2, 2]."]),
    ((4, 4), []),
])
def test_fable_padding_warnings(shape, messages):
    fable = be.VQC_FABLE(wires=list(range(2 * max(1, int(np.ceil(np.log2(max(shape))))) + 1)))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        fable.create_circuit(QTensor(np.full(shape, 0.3)), 0)
    assert [str(w.message) for w in caught] == messages
    assert all(w.category is UserWarning for w in caught)
    assert fable.input_matrix.shape[0] == fable.input_matrix.shape[1] == 2 ** ((len(fable.wires) - 1) // 2)


@pytest.mark.parametrize("matrix, wires, error, message", [
    ([[1.5, 0.0], [0.0, 0.0]], [0, 1, 2, 3], ValueError,
     "The subnormalization factor should be lower than 1.Ensure that the values of the input matrix are within [-1, 1]."),
    ([[0.1, 0.2], [0.3, 0.4]], [0, 1, 2, 3], ValueError, "Number of wires is incorrect, expected 3 but got 4"),
    ([0.1, 0.2], [0, 1, 2], AssertionError, ""),
    (np.array([[0.1, 0.2j], [0.3, 0.4]]), [0, 1, 2], ValueError, "nonzero imaginary part"),
])
def test_fable_refusals_leave_the_machine_untouched(matrix, wires, error, message):
    qm = vqc.QEngine(4, dtype=kcomplex128)
    qm.reset_states(1)
    before = qm.states.to_numpy().copy()
    fable = be.VQC_FABLE(wires=wires)
    with pytest.raises(error) as info:
        fable(qm, QTensor(np.asarray(matrix)))
    assert message in str(info.value)
    np.testing.assert_array_equal(qm.states.to_numpy(), before)
    assert not hasattr(fable, "input_matrix")


@pytest.mark.parametrize("kind", ["complex", "integer"])
def test_fable_encodes_complex_matrices_without_imaginary_part_and_integer_ones(kind):
    a = rng.uniform(-1, 1, size=(2, 2)).astype(np.complex128) if kind == "complex" else np.array([[1, 0], [-1, 1]])
    u = applied_unitary(lambda qm: be.VQC_FABLE([0, 1, 2])(qm, QTensor(a)), 3)
    np.testing.assert_allclose(u[:2, :2] * 2, a, atol=1e-12)
    assert len(be.VQC_FABLE([0, 1, 2]).create_circuit(QTensor(a), 0)) >= 3


def test_fable_uses_wires_as_given():
    gates = gate_list(be.VQC_FABLE(wires=[5, 3, 7]).create_circuit(QTensor(FABLE_2x2), 0))
    assert [w[0] for name, w, _ in gates if name == "cnot"] == [7, 3, 7, 3]
    assert all(w[-1] == 5 for name, w, _ in gates if name in ("cnot", "ry"))
    assert [w for name, w, _ in gates if name == "swap"] == [[3, 7]]
    assert [w for name, w, _ in gates if name == "hadamard"] == [[3], [3]]


def test_fable_keeps_its_last_circuit():
    qm = vqc.QEngine(3, dtype=kcomplex64)
    qm.reset_states(1)
    fable = be.VQC_FABLE(wires=[0, 1, 2])
    fable(qm, QTensor(FABLE_2x2), tol=0.2)
    assert [g.name for g in fable.vqc] == ["hadamard", "ry", "cnot", "ry", "cnot", "swap", "hadamard"]
    assert fable.input_matrix.dtype == kfloat32 and fable.vqc[1].dtype == kcomplex64


def test_gray_code_and_sign_matrix():
    assert be.gray_code(3) == ["000", "001", "011", "010", "110", "111", "101", "100"]
    assert be.gray_code(1) == be.gray_code(0) == ["0", "1"]
    for rank in range(1, 7):
        ints = [int(s, 2) for s in be.gray_code(rank)]
        assert sorted(ints) == list(range(2**rank))
        assert all(bin(a ^ b).count("1") == 1 for a, b in zip(ints, ints[1:] + ints[:1]))
    assert be._matrix_M_entry(3, 2) == 1 and be._matrix_M_entry(2, 3) == -1
    assert all(be._matrix_M_entry(x, 0) == 1 for x in range(16))


@pytest.mark.parametrize("length", [1, 2, 3, 16, 20, 256])
def test_compute_theta_is_the_dense_sign_product(length):
    alpha = rng.uniform(0, np.pi, size=length)
    m = np.array([[be._matrix_M_entry(a, b) for b in range(length)] for a in range(length)])
    theta = be.compute_theta(QTensor(alpha))
    assert theta.dtype == kfloat64 and theta.shape == [length]
    np.testing.assert_allclose(theta.to_numpy(), m.T @ alpha / length, atol=1e-13)


@pytest.mark.parametrize("shape, dimension", [((2, 3), 4), ((2, 2), 2), ((1, 1), 2)])
def test_pad2d(shape, dimension):
    a = rng.normal(size=shape).astype(np.float32)
    padded = be._pad2d(QTensor(a), dimension)
    expected = np.zeros((dimension, dimension), dtype=np.float32)
    expected[:shape[0], :shape[1]] = a
    assert padded.dtype == kfloat32 and padded.shape == [dimension, dimension]
    np.testing.assert_array_equal(padded.to_numpy(), expected)


def test_base_class_is_abstract_and_passes_keywords():
    qm = vqc.QEngine(1)
    with pytest.raises(NotImplementedError):
        be.VQC_BlockEncoding([0])(qm)
    with pytest.raises(NotImplementedError):
        be.VQC_BlockEncoding().create_circuit()

    class Echo(be.VQC_BlockEncoding):
        def forward(self, q_machine, **kwargs):
            return q_machine, kwargs

    assert Echo([0])(qm, tol=3) == (qm, {"tol": 3})
    assert be.VQC_BlockEncoding([4]).wires == [4] and be.VQC_BlockEncoding().vqc is None


# ---- Pauli decomposition ----------------------------------------------------------------------


@pytest.mark.parametrize("n", [1, 2, 3, 4])
@pytest.mark.parametrize("dtype, np_dtype, real_dtype, tol", [(kcomplex128, np.complex128, kfloat64, 1e-12),
                                                             (kcomplex64, np.complex64, kfloat32, 1e-5)])
def test_pauli_decompose_matches_the_traces(n, dtype, np_dtype, real_dtype, tol):
    a = (rng.normal(size=(2**n, 2**n)) + 1j * rng.normal(size=(2**n, 2**n))).astype(np_dtype)  # not Hermitian
    words, coefficients = be.pauli_decompose(QTensor(a))
    all_words, oracle = dense_pauli(n)
    assert words == all_words
    assert all(c.dtype == real_dtype and c.shape == [] for c in coefficients)
    np.testing.assert_allclose([c.item() for c in coefficients], oracle(a.astype(np.complex128)).real, atol=tol)


@pytest.mark.parametrize("matrix, words", [
    (IZ_XX, [("I", "Z"), ("X", "X")]),
    (np.eye(8), [("I", "I", "I")]),
    (np.diag([1.0, 2.0, -3.0, 0.5]), [("I", "I"), ("I", "Z"), ("Z", "I"), ("Z", "Z")]),
    (np.array([[0, -1j], [1j, 0]]), [("Y",)]),
    (np.zeros((4, 4)), []),
])
def test_pauli_decompose_keeps_only_nonzero_terms(matrix, words):
    matrix = np.asarray(matrix, dtype=np.complex128)
    got_words, got = be.pauli_decompose(QTensor(matrix))
    assert got_words == words
    all_words, oracle = dense_pauli(int(np.log2(len(matrix))))
    expected = dict(zip(all_words, oracle(matrix).real))
    np.testing.assert_allclose([c.item() for c in got], [expected[w] for w in words], atol=1e-15)


def test_pauli_decompose_of_a_real_symmetric_matrix_has_no_odd_y_words():
    words, coefficients = be.pauli_decompose(QTensor(hermitian(4, complex_=False).astype(np.complex128)))
    assert len(words) == 136  # (4^n + 2^n) / 2 words have an even number of Y
    assert all(word.count("Y") % 2 == 0 for word in words)


def test_kron_product_and_helpers():
    xz = be.kron_product(("X", "Z"), kcomplex64, 0)
    assert xz.dtype == kcomplex64 and xz.device == 0
    np.testing.assert_array_equal(xz.to_numpy(), np.kron(PAULI["X"], PAULI["Z"]))
    assert be.kron_product(("Y",), kcomplex128, 0).dtype == kcomplex128
    assert [be.compute_max_log2(n) for n in range(9)] == [0, 0, 1, 2, 2, 3, 3, 3, 3]
    np.testing.assert_allclose(be.normalize_coefficients([QTensor(0.25), QTensor(-0.75)]).to_numpy(),
                               [0.5, np.sqrt(0.75)], atol=1e-7)
    np.testing.assert_allclose(be.normalize_coefficients([QTensor(-2.0)]).to_numpy(), [1.0])


def gram_schmidt(v1):
    """The completion written out: modified Gram-Schmidt of v1, e_{m-1}, ..., e_1."""
    m = len(v1)
    basis = np.zeros((m, m), dtype=v1.dtype)
    basis[:, 0] = v1
    for i in range(1, m):
        r = np.zeros(m, dtype=v1.dtype)
        r[m - i] = 1
        for j in range(i):
            r = r - basis[:, j] * (np.conj(basis[:, j]) @ r)
        basis[:, i] = r / np.linalg.norm(r)
    return basis


@pytest.mark.parametrize("m, complex_", [(1, False), (2, False), (4, False), (16, False), (8, True)])
def test_construct_v_completes_the_vector(m, complex_):
    v = rng.uniform(0.1, 1, size=m) * (np.exp(1j * rng.uniform(0, 6, size=m)) if complex_ else 1)
    v = v / np.linalg.norm(v)
    got = be.construct_V(QTensor(v)).to_numpy()
    np.testing.assert_allclose(got, gram_schmidt(v), atol=1e-12)
    np.testing.assert_allclose(got.conj().T @ got, np.eye(m), atol=1e-12)


# ---- LCU --------------------------------------------------------------------------------------


def test_lcu_worked_example():
    words, coefficients = be.pauli_decompose(QTensor(IZ_XX.astype(np.complex128)))
    np.testing.assert_allclose(be.prep(coefficients).to_numpy(), [[0.5, -np.sqrt(0.75)], [np.sqrt(0.75), 0.5]],
                               atol=1e-12)
    u, ancillas = be.lcu(QTensor(IZ_XX))
    assert ancillas == 1 and u.dtype == kcomplex128
    np.testing.assert_allclose(u.to_numpy()[:4, :4], IZ_XX, atol=1e-12)

    qm = vqc.QEngine(3, dtype=kcomplex128)
    qm.reset_states(2)
    state = rng.normal(size=(2, 8)) + 1j * rng.normal(size=(2, 8))
    qm.states = QTensor(state.reshape(2, 2, 2, 2))
    out = be.VQC_LCU(wires=[0, 1, 2])(qm, QTensor(IZ_XX))
    np.testing.assert_allclose(out.to_numpy().reshape(2, 8), state @ u.to_numpy().T, atol=1e-12)


def lcu_oracle(a):
    """U = (R^dagger x I) SELECT (R x I), SELECT blocks sign(c_i) P(w_i), R by
    Gram-Schmidt: dense numpy from the definitions."""
    n = int(np.log2(len(a)))
    words, coefficients = dense_pauli(n)
    c = coefficients(a).real
    kept = np.flatnonzero(c)
    ancillas = int(np.ceil(np.log2(len(kept))))
    amplitudes = np.zeros(2**ancillas)
    amplitudes[:len(kept)] = np.sqrt(np.abs(c[kept]) / np.abs(c[kept]).sum())
    r = gram_schmidt(amplitudes)
    select = np.zeros((2**ancillas * 2**n,) * 2, dtype=complex)
    for i, k in enumerate(kept):
        select[i * 2**n:(i + 1) * 2**n, i * 2**n:(i + 1) * 2**n] = np.sign(c[k]) * word_matrix(words[k])
    eye = np.eye(2**n)
    return np.kron(r.conj().T, eye) @ select @ np.kron(r, eye), ancillas, np.abs(c[kept]).sum()


@pytest.mark.parametrize("matrix", [
    IZ_XX,
    0.25 * np.kron(PAULI["I"], PAULI["Z"]) - 0.75 * np.kron(PAULI["X"], PAULI["X"]),  # a negative coefficient
    np.array([[0, -1j], [1j, 0]]),  # imaginary entries
    np.array([[1, -0.5j], [0.5j, 1]]),
    "real", "complex", "complex3",
])
@pytest.mark.parametrize("dtype, tol", [(kcomplex128, 1e-12), (kcomplex64, 2e-6)])
def test_lcu_block_is_the_matrix_over_lambda(matrix, dtype, tol):
    if isinstance(matrix, str):
        matrix = hermitian(3 if matrix == "complex3" else 2, complex_=matrix != "real")
    u_ref, ancillas, lam = lcu_oracle(np.asarray(matrix, dtype=complex))
    n_wires = int(np.log2(len(matrix))) + ancillas
    u = applied_unitary(lambda qm: be.VQC_LCU(list(range(n_wires)))(qm, QTensor(np.asarray(matrix))), n_wires, dtype)
    np.testing.assert_allclose(u, u_ref, atol=tol * lam * 10)
    np.testing.assert_allclose(u[:len(matrix), :len(matrix)] * lam, matrix, atol=tol * lam * 10)


def test_lcu_single_word_needs_no_ancilla():
    zz = 0.5 * np.kron(PAULI["Z"], PAULI["Z"])
    u, ancillas = be.lcu(QTensor(zz))
    assert ancillas == 0
    np.testing.assert_allclose(u.to_numpy(), zz * 2, atol=1e-15)
    qm = vqc.QEngine(2, dtype=kcomplex128)
    qm.reset_states(1)
    be.VQC_LCU()(qm, QTensor(zz))  # wires default to the system register


def test_select_pads_with_zero_blocks():
    words = [("X",), ("Y",), ("Z",)]
    s = be.select(words, kcomplex128, 0).to_numpy()
    assert s.shape == (8, 8)
    for i, w in enumerate(words):
        np.testing.assert_array_equal(s[2 * i:2 * i + 2, 2 * i:2 * i + 2], word_matrix(w))
    np.testing.assert_array_equal(s[6:, :], 0)
    assert be.select([], kcomplex128, 0) == 0
    np.testing.assert_array_equal(be.select(words, kcomplex64, 0, signs=[1, -1, 1]).to_numpy()[2:4, 2:4],
                                  -PAULI["Y"])
    assert be.prep([QTensor(1.0), QTensor(2.0), QTensor(-1.0)]).shape == [4, 4]


@pytest.mark.parametrize("matrix, wires, error, message", [
    (np.ones(4), [0, 1], AssertionError, "input_matrix for lcu should be 2."),
    (np.ones((2, 4)), [0, 1], AssertionError, "input_matrix for lcu should be square."),
    (np.ones((3, 3)), [0, 1], AssertionError, "input_matrix shape should be [2**n,2**n]"),
    (np.array([[1.0, 2.0], [2.0 + 1e-12, 1.0]]), [0, 1], AssertionError,
     "input matrix for VQC_LCU should be Hermitian."),
    (np.zeros((2, 2)), [0, 1], ValueError, "nothing to encode"),
    (IZ_XX, [0, 1], ValueError, "Number of wires is incorrect, expected 3 qubits (including 1 ancillary qubits)"),
])
def test_lcu_refusals_leave_the_machine_untouched(matrix, wires, error, message):
    qm = vqc.QEngine(3, dtype=kcomplex128)
    qm.reset_states(1)
    before = qm.states.to_numpy().copy()
    with pytest.raises(error) as info:
        be.VQC_LCU(wires=wires)(qm, QTensor(matrix))
    assert message in str(info.value)
    np.testing.assert_array_equal(qm.states.to_numpy(), before)


def test_lcu_without_wires_stores_the_system_range():
    qm = vqc.QEngine(3, dtype=kcomplex128)
    qm.reset_states(1)
    template = be.VQC_LCU()
    with pytest.raises(ValueError, match=r"expected 3 qubits \(including 1 ancillary qubits\)"):
        template(qm, QTensor(IZ_XX))
    assert list(template.wires) == [0, 1]
    unchecked = be.VQC_LCU([0, 1, 2], check_hermitian=False)
    assert unchecked.check_hermitian is False and unchecked.vqc is None


# ---- QSVT block encoding, phases and sequence ------------------------------------------------


def dilation_oracle(a, n_wires):
    a = np.atleast_2d(np.asarray(a, dtype=complex))
    if a.size == 1:
        norm = abs(a[0, 0])
    else:
        norm = max(np.abs(a @ a.conj().T).sum(axis=1).max(), np.abs(a.conj().T @ a).sum(axis=1).max())
    a = a / max(norm, 1.0)
    r, c = a.shape
    u = np.block([[a, sqrtm(np.eye(r) - a @ a.conj().T)], [sqrtm(np.eye(c) - a.conj().T @ a), -a.conj().T]])
    full = np.eye(2**n_wires, dtype=complex)
    full[:r + c, :r + c] = u
    return full


@pytest.mark.parametrize("a, n_wires", [
    (0.5, 1), ([[0.1, 0.2], [0.3, 0.4]], 2), ([[0.1, 0.2], [0.3, 0.4]], 3), ([[2.0]], 1), ([0.6, 0.8], 2),
    ("random3x2", 3), ("complex2x2", 2),
])
def test_qsvt_block_encoding_is_the_dilation(a, n_wires):
    if a == "random3x2":
        a = rng.normal(size=(3, 2))
    elif a == "complex2x2":
        a = 0.3 * (rng.normal(size=(2, 2)) + 1j * rng.normal(size=(2, 2)))
    enc = be.VQC_QSVT_BlockEncoding(QTensor(np.asarray(a)), wires=list(range(n_wires)))
    matrix = enc.compute_matrix().to_numpy()
    expected = dilation_oracle(a, n_wires)
    np.testing.assert_allclose(matrix, expected, atol=1e-12)
    np.testing.assert_allclose(matrix @ matrix.conj().T, np.eye(2**n_wires), atol=1e-12)
    np.testing.assert_allclose(enc.compute_matrix().to_numpy(), expected, atol=1e-12)  # repeatable
    adjoint = be.VQC_QSVT_BlockEncoding(QTensor(np.asarray(a)), wires=list(range(n_wires)))
    adjoint.adjoint()
    np.testing.assert_allclose(adjoint.compute_matrix().to_numpy(), expected.conj().T, atol=1e-12)
    assert not enc._adjoint
    u = applied_unitary(lambda qm: enc(qm), n_wires)
    np.testing.assert_allclose(u, expected, atol=1e-12)


def test_qsvt_block_encoding_fields():
    enc = be.VQC_QSVT_BlockEncoding(QTensor([0.6, 0.8]), [0, 1])
    assert enc.subspace is None and enc._adjoint is False
    enc.compute_matrix()
    assert enc.subspace == (1, 2, 4)
    np.testing.assert_allclose(enc.A.to_numpy(), [[0.6 / 1.12, 0.8 / 1.12]], atol=1e-7)
    small = be.VQC_QSVT_BlockEncoding(QTensor(np.array([[0.1, 0.2], [0.3, 0.4]])), [0])
    with pytest.raises(ValueError) as info:
        small.compute_matrix()
    assert str(info.value) == ("Block encoding a (2 x 2) matrix requires a Hilbert space of size at least (4 x 4). "
                               "Cannot be embedded in a 1 qubit system.")
    assert small.subspace is None


def test_sqrt_matrix_clips_and_batches():
    np.testing.assert_allclose(be.torvane_sqrt_matrix(QTensor(np.diag([4.0, -1.0]))).to_numpy(), np.diag([2.0, 0.0]))
    batch = np.stack([hermitian(2) @ hermitian(2).conj().T for _ in range(2)])
    batch = np.stack([b @ b.conj().T for b in batch])
    got = be.torvane_sqrt_matrix(QTensor(batch)).to_numpy()
    for g, b in zip(got, batch):
        np.testing.assert_allclose(g, sqrtm(b), rtol=1e-9, atol=1e-9)


@pytest.mark.parametrize("phi, dim, n_wires, signs", [
    ([0.3], 1, 1, [1, -1]), ([0.7], 2, 2, [1, 1, -1, -1]), ([0.7], 0, 2, [-1] * 4), ([0.7], 4, 2, [1] * 4),
    ([0.7], -3, 2, [-1] * 4), (0.4, 3, 2, [1, 1, 1, -1]),
])
def test_pcphase_matrix(phi, dim, n_wires, signs):
    m = be.PCPhase(QTensor(np.asarray(phi)), dim, list(range(n_wires))).compute_matrix()
    np.testing.assert_allclose(m.to_numpy(), np.diag(np.exp(1j * np.ravel(phi)[0] * np.array(signs))), atol=1e-7)


def test_pcphase_batch_and_refusals():
    m = be.PCPhase(QTensor([0.1, 0.2]), 1, [0]).compute_matrix().to_numpy()
    assert m.shape == (2, 2, 2)
    for row, phi in zip(m, [0.1, 0.2]):
        np.testing.assert_allclose(row, np.diag(np.exp([1j * phi, -1j * phi])), atol=1e-7)
    for dim, text in [(5, "5"), (2.0, "2.0")]:
        with pytest.raises(ValueError) as info:
            be.PCPhase(QTensor([0.1]), dim, [0, 1])
        assert str(info.value) == (f"The projected dimension {text} must be an integer that is less than or equal to "
                                   "the max size of the matrix 4.0. Try adding more wires.")
    p = be.PCPhase(QTensor([0.1]), 3, [0, 1])
    assert p.hyperparameters == {"dimension": (3, 4)} and p.wires == [0, 1]


def qsvt_oracle(a, angles, n_wires):
    a = np.asarray(a)
    r, c = a.shape
    u = dilation_oracle(a, n_wires)

    def phase(phi, d):
        return np.diag(np.exp(1j * phi * np.where(np.arange(2**n_wires) < d, 1, -1)))

    # time order P_{N-1}, U, P_{N-2}, U^dagger, ...; product with the first applied rightmost
    m = phase(angles[-1], r if (len(angles) - 1) % 2 else c)
    for step, i in enumerate(range(len(angles) - 2, -1, -1)):
        m = (u if step % 2 == 0 else u.conj().T) @ m
        m = phase(angles[i], r if i % 2 else c) @ m
    return m


@pytest.mark.parametrize("n_angles", [1, 2, 3, 4, 7])
@pytest.mark.parametrize("shape, n_wires", [((2, 2), 2), ((2, 2), 3), ((3, 2), 3)])
def test_qsvt_product(n_angles, shape, n_wires):
    a = rng.normal(size=shape) * 0.4
    angles = rng.uniform(-np.pi, np.pi, size=n_angles)
    m = be.qsvt(QTensor(a), QTensor(angles), list(range(n_wires)))
    np.testing.assert_allclose(m.to_numpy(), qsvt_oracle(a, angles, n_wires), atol=1e-12)


@pytest.mark.parametrize("n_angles", [1, 2, 5])
def test_qsvt_with_batched_angles_multiplies_per_batch_entry(n_angles):
    a = rng.normal(size=(2, 2)) * 0.4
    angles = rng.uniform(-np.pi, np.pi, size=(n_angles, 3))  # angle i of batch entry b: angles[i, b]
    m = be.qsvt(QTensor(a), [QTensor(row) for row in angles], [0, 1, 2]).to_numpy()
    assert m.shape == (3, 8, 8)
    for b in range(3):
        np.testing.assert_allclose(m[b], qsvt_oracle(a, angles[:, b], 3), atol=1e-12)


def test_qsvt_operators_and_module():
    a = QTensor(np.array([[0.1, 0.2], [0.3, 0.4]]))
    ops = be.qsvt(a, QTensor([0.1, 0.2, 0.3]), [0, 1, 2], return_ops=True)
    assert [type(o).__name__ for o in ops] == ["PCPhase", "VQC_QSVT_BlockEncoding", "PCPhase",
                                               "VQC_QSVT_BlockEncoding", "PCPhase"]
    assert [o.hyperparameters["dimension"][0] for o in ops[::2]] == [2, 2, 2]
    assert ops[1]._adjoint is False and ops[3]._adjoint is True

    # wires [2, 1, 3] on a 4-wire machine: the 8x8 product on those wires in that order
    angles = np.array([0.1, 0.2, 0.3])
    product8 = qsvt_oracle(a.to_numpy(), angles, 3)
    qm = vqc.QEngine(4, dtype=kcomplex128)
    qm.reset_states(1)
    state = rng.normal(size=16) + 1j * rng.normal(size=16)
    qm.states = QTensor(state.reshape(1, 2, 2, 2, 2))
    out = be.VQC_QSVT(a, QTensor(angles), wires=[2, 1, 3])(qm).to_numpy().reshape(2, 2, 2, 2)
    t = state.reshape(2, 2, 2, 2).transpose(2, 1, 3, 0).reshape(8, 2)  # axes (w2, w1, w3), w0
    expected = (product8 @ t).reshape(2, 2, 2, 2).transpose(3, 1, 0, 2)
    np.testing.assert_allclose(out, expected, atol=1e-12)

    with pytest.raises(ValueError, match=r"Cannot be embedded in a 1 qubit system"):
        be.qsvt(a, QTensor([0.1, 0.2]), [0])
    np.testing.assert_allclose(be.qsvt(a, QTensor([0.1]), [0]).to_numpy(), np.diag(np.exp([0.1j, 0.1j])), atol=1e-7)
    with pytest.raises(IndexError):
        be.qsvt(a, QTensor(np.zeros(0)), [0, 1])


def test_qsvt_angles_can_be_trained():
    from pytorvane.nn.parameter import Parameter
    import pytorvane.tensor as tv

    a = QTensor(np.array([[0.1, 0.2], [0.3, 0.4]]))
    module = be.VQC_QSVT(a, Parameter((3,), dtype=kfloat64), [0, 1, 2])  # a model's parameter is kept as given
    assert type(module.angles) is Parameter
    assert type(be.VQC_QSVT_BlockEncoding(Parameter((2, 2), dtype=kfloat64), [0, 1, 2]).A) is Parameter

    start = np.array([0.1, 0.5, -0.3])
    angles = QTensor(start, requires_grad=True)
    tv.real(be.VQC_QSVT(a, angles, [0, 1, 2]).compute_matrix()[1, 0]).backward()

    def value(x):
        return be.qsvt(a, QTensor(x), [0, 1, 2]).to_numpy()[1, 0].real

    eps = 1e-6
    numeric = [(value(start + eps * e) - value(start - eps * e)) / (2 * eps) for e in np.eye(3)]
    np.testing.assert_allclose(angles.grad.to_numpy(), numeric, atol=1e-8)
