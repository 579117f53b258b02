"""The gate-matrix library: every builder against an independent reference
(the matrix exponential of the gate's generator, textbook tables), batch
layouts, precisions, gradients against finite differences and the gate-name
tables."""

from functools import reduce

import numpy as np
import pytest
from scipy.linalg import expm

import pytorvane.backends
import pytorvane.qnn.vqc.common.gatemats as gm
from pytorvane.device import DEV_CPU
from pytorvane.dtype import kbfloat16, kcomplex64, kcomplex128, kfloat32, kfloat64, kint64
from pytorvane.tensor import QTensor, imag, real, sums

X = np.array([[0, 1], [1, 0]], dtype=complex)
Y = np.array([[0, -1j], [1j, 0]])
Z = np.diag([1.0 + 0j, -1])
I2 = np.eye(2, dtype=complex)
P1 = np.diag([0.0 + 0j, 1])  # |1><1|
H = (X + Z) / np.sqrt(2)
SWAP = np.eye(4)[[0, 2, 1, 3]].astype(complex)
PRECISIONS = [(kfloat32, kcomplex64, np.float32, 1e-6), (kfloat64, kcomplex128, np.float64, 1e-12)]


def kron(*ms):
    return reduce(np.kron, ms)


def plane(dim, i, j):
    """The generator G of the real rotation by theta/2 in the plane of basis
    states i and j (i -> c i + s j): expm(-i theta/2 G)."""
    k = np.zeros((dim, dim), dtype=complex)
    k[i, j], k[j, i] = -1, 1
    return 1j * k


def projector(dim, index):
    p = np.zeros((dim, dim), dtype=complex)
    p[index, index] = 1
    return p


def controlled(u):
    d = u.shape[0]
    out = np.eye(2 * d, dtype=complex)
    out[d:, d:] = u
    return out


# Builder -> (generator G: the matrix is expm(-i theta/2 G), whether one gate
# given as [1, 1] keeps its batch axis).
ONE_ANGLE = {
    "rx": (X, True), "ry": (Y, True), "rz": (Z, True),
    "phaseshift": (-2 * P1, False), "u1": (-2 * P1, False),
    "rxx": (kron(X, X), False), "ryy": (kron(Y, Y), False), "rzz": (kron(Z, Z), False),
    "rzx": (kron(Z, X), False),
    "isingxx": (kron(X, X), False), "isingyy": (kron(Y, Y), False), "isingzz": (kron(Z, Z), False),
    "isingxy": (-(kron(X, X) + kron(Y, Y)) / 2, False),
    "crx": (kron(P1, X), False), "cry": (kron(P1, Y), False), "crz": (kron(P1, Z), True),
    "cu1": (-2 * projector(4, 3), False), "controlledphaseshift": (-2 * projector(4, 3), False),
    "single_excitation": (plane(4, 1, 2), False), "double_excitation": (plane(16, 3, 12), False),
}


def rz(t):
    return expm(-0.5j * t * Z)


def ry(t):
    return expm(-0.5j * t * Y)


def phase(t):
    return np.diag([1, np.exp(1j * t)])


# Several-angle builders -> (angle count, reference of one row of angles).
SEVERAL_ANGLES = {
    "u2": (2, lambda f, lam: phase(f) @ ry(np.pi / 2) @ phase(lam)),
    "u3": (3, lambda t, f, lam: phase(f) @ ry(t) @ phase(lam)),
    "rot": (3, lambda f, t, w: rz(w) @ ry(t) @ rz(f)),
    "crot": (3, lambda f, t, w: controlled(rz(w) @ ry(t) @ rz(f))),
}


def builder(name):
    return getattr(gm, name + "_matrix")


def angles(shape, np_dtype, seed=0):
    return np.random.default_rng(seed).uniform(-np.pi, np.pi, size=shape).astype(np_dtype)


@pytest.mark.parametrize("precision", PRECISIONS, ids=["single", "double"])
@pytest.mark.parametrize("name", sorted(ONE_ANGLE))
def test_one_angle_builders_match_the_exponential_of_their_generator(name, precision):
    dtype, complex_dtype, np_dtype, tol = precision
    theta = angles((3, 1), np_dtype)
    result = builder(name)(QTensor(theta, dtype=dtype))
    generator = ONE_ANGLE[name][0]
    assert result.dtype == complex_dtype and result.device == DEV_CPU
    expected = np.stack([expm(-0.5j * t * generator) for t in theta[:, 0].astype(np.float64)])
    np.testing.assert_allclose(result.to_numpy(), expected, atol=tol)


@pytest.mark.parametrize("precision", PRECISIONS, ids=["single", "double"])
@pytest.mark.parametrize("name", sorted(SEVERAL_ANGLES))
def test_several_angle_builders_match_products_of_rotations(name, precision):
    dtype, complex_dtype, np_dtype, tol = precision
    count, reference = SEVERAL_ANGLES[name]
    rows = angles((3, count + 1), np_dtype)  # a column past the last angle is ignored
    result = builder(name)(QTensor(rows, dtype=dtype))
    assert result.dtype == complex_dtype
    expected = np.stack([reference(*row[:count].astype(np.float64)) for row in rows])
    np.testing.assert_allclose(result.to_numpy(), expected, atol=tol)


def d_of(name):
    return ONE_ANGLE[name][0].shape[0]


@pytest.mark.parametrize("name", sorted(ONE_ANGLE))
@pytest.mark.parametrize(
    "shape, batch_kept_shape, batch_dropped_shape",
    [
        ((1, 1), (1,), ()),  # one gate as a row
        ((1,), (), ()),  # one gate as a single number
        ((4, 1), (4,), (4,)),
        ((4,), (4,), (4,)),  # a flat vector: one gate per entry
    ],
)
def test_one_angle_batch_layouts(name, shape, batch_kept_shape, batch_dropped_shape):
    theta = angles(shape, np.float64, seed=3)
    result = builder(name)(QTensor(theta))
    generator, keeps_batch = ONE_ANGLE[name]
    d = d_of(name)
    lead = batch_kept_shape if keeps_batch else batch_dropped_shape
    if name == "crz" and shape == (1,):  # the backend keeps the batch axis of a single angle
        lead = (1,)
    assert tuple(result.shape) == lead + (d, d)
    expected = np.stack([expm(-0.5j * t * generator) for t in theta.reshape(-1)])
    np.testing.assert_allclose(result.to_numpy().reshape(expected.shape), expected, atol=1e-12)


@pytest.mark.parametrize("name", sorted(SEVERAL_ANGLES))
@pytest.mark.parametrize("shape, lead", [((1, 3), ()), ((3,), ()), ((2, 3), (2,))])
def test_several_angle_batch_layouts(name, shape, lead):
    count, reference = SEVERAL_ANGLES[name]
    rows = angles(shape, np.float64, seed=4)
    result = builder(name)(QTensor(rows))
    d = 4 if name == "crot" else 2
    assert tuple(result.shape) == lead + (d, d)
    expected = np.stack([reference(*row[:count]) for row in rows.reshape(-1, 3)])
    np.testing.assert_allclose(result.to_numpy().reshape(expected.shape), expected, atol=1e-12)


PARAMETRIC = [(name, (4, 1)) for name in sorted(ONE_ANGLE)] + [
    (name, (4, SEVERAL_ANGLES[name][0])) for name in sorted(SEVERAL_ANGLES)
]


@pytest.mark.parametrize("name, shape", PARAMETRIC)
def test_unitary_and_inverted_by_the_negated_angles(name, shape):
    theta = angles(shape, np.float64, seed=5)
    forward = builder(name)(QTensor(theta)).to_numpy()
    backward = builder(name)(QTensor(-theta)).to_numpy()
    eye = np.eye(forward.shape[-1])
    np.testing.assert_allclose(forward @ np.conj(np.swapaxes(forward, -1, -2)), np.broadcast_to(eye, forward.shape),
                               atol=1e-12)
    if name in SEVERAL_ANGLES:  # negating several angles does not invert their product
        return
    np.testing.assert_allclose(forward @ backward, np.broadcast_to(eye, forward.shape), atol=1e-12)


@pytest.mark.parametrize(
    "controlled_name, block_name, count",
    [("crx", "rx", 1), ("cry", "ry", 1), ("crz", "rz", 1), ("cu1", "phaseshift", 1), ("crot", "rot", 3)],
)
def test_controlled_block_fills_the_last_rows_and_columns(controlled_name, block_name, count):
    theta = QTensor(angles((3, count), np.float64, seed=6))
    full = builder(controlled_name)(theta).to_numpy()
    block = builder(block_name)(theta).to_numpy()
    np.testing.assert_array_equal(full[:, :2, :2], np.broadcast_to(np.eye(2), (3, 2, 2)))
    np.testing.assert_array_equal(full[:, :2, 2:], 0)
    np.testing.assert_array_equal(full[:, 2:, :2], 0)
    np.testing.assert_allclose(full[:, 2:, 2:], block, atol=1e-15)


@pytest.mark.parametrize("name", ["rxx", "rzx", "isingxy", "crx", "single_excitation"])
def test_constant_entries_stay_exact_for_a_nan_angle(name):
    result = builder(name)(QTensor([[np.nan]])).to_numpy()
    constant = np.abs(expm(-0.5j * 0.7 * ONE_ANGLE[name][0])) <= 0
    np.testing.assert_array_equal(result[constant], 0)
    identity_ones = np.isclose(np.abs(expm(-0.5j * 0.7 * ONE_ANGLE[name][0])), 1) & np.eye(4, dtype=bool)
    np.testing.assert_array_equal(result[identity_ones], 1)


def test_crot_follows_the_precision_of_its_angles():
    rows = angles((2, 3), np.float64, seed=7)
    result = gm.crot_matrix(QTensor(rows))
    assert result.dtype == kcomplex128
    expected = np.stack([SEVERAL_ANGLES["crot"][1](*row) for row in rows])
    np.testing.assert_allclose(result.to_numpy(), expected, atol=1e-14)


@pytest.mark.parametrize(
    "angle_dtype, complex_dtype, tol", [(kbfloat16, kcomplex64, 1e-6), (kcomplex64, kcomplex64, 1e-6),
                                        (kcomplex128, kcomplex128, 1e-12)],
)
@pytest.mark.parametrize("name, shape", PARAMETRIC)
def test_bfloat16_and_complex_angles(name, shape, angle_dtype, complex_dtype, tol):
    given = QTensor(angles(shape, np.float64, seed=11), dtype=angle_dtype)
    result = builder(name)(given)
    assert result.dtype == complex_dtype
    host = (given.astype(kfloat32) if angle_dtype == kbfloat16 else given).to_numpy()
    same_values = QTensor(host.real.astype(np.float64))
    np.testing.assert_allclose(result.to_numpy(), builder(name)(same_values).to_numpy(), atol=tol)


@pytest.mark.parametrize("name, shape", PARAMETRIC)
def test_gradients_reach_the_angles(name, shape):
    theta = angles(shape, np.float64, seed=8)
    rng = np.random.default_rng(9)
    out_shape = builder(name)(QTensor(theta)).shape
    w_re, w_im = rng.normal(size=out_shape), rng.normal(size=out_shape)

    def loss(values):
        m = builder(name)(QTensor(values)).to_numpy()
        return float(np.sum(m.real * w_re + m.imag * w_im))

    params = QTensor(theta, requires_grad=True)
    m = builder(name)(params)
    total = sums(real(m) * QTensor(w_re) + imag(m) * QTensor(w_im))
    total.backward()
    step = 1e-6
    numeric = np.zeros_like(theta)
    for index in np.ndindex(theta.shape):
        up, down = theta.copy(), theta.copy()
        up[index] += step
        down[index] -= step
        numeric[index] = (loss(up) - loss(down)) / (2 * step)
    np.testing.assert_allclose(params.grad.to_numpy(), numeric, atol=1e-6)


# ---- fixed gates ------------------------------------------------------------------------------

FIXED = {
    "hadamard": H, "shadamard": ry(np.pi / 4), "paulix": X, "pauliy": Y, "pauliz": Z, "identity": I2,
    "X": X, "Y": Y, "Z": Z, "s": phase(np.pi / 2), "t": phase(np.pi / 4), "sdg": phase(-np.pi / 2),
    "tdg": phase(-np.pi / 4), "sx": expm(0.25j * np.pi * (I2 - X)),
    "x1": expm(-0.25j * np.pi * X), "y1": ry(np.pi / 2), "z1": rz(np.pi / 2),
    "cnot": controlled(X), "cz": controlled(Z), "cy": controlled(Y), "ch": controlled(H), "swap": SWAP,
    "sswap": expm(0.25j * np.pi * (np.eye(4) - SWAP)), "iswap": expm(0.25j * np.pi * (kron(X, X) + kron(Y, Y))),
    "cswap": controlled(SWAP), "toffoli": controlled(controlled(X)), "ccz": controlled(controlled(Z)),
}


@pytest.mark.parametrize("precision", PRECISIONS, ids=["single", "double"])
@pytest.mark.parametrize("name", sorted(FIXED))
def test_fixed_matrices_match_the_textbook(name, precision):
    dtype, complex_dtype, _, tol = precision
    first, second = builder(name)(dtype), builder(name)(dtype=dtype)
    assert first is not second and first.dtype == complex_dtype and first.device == DEV_CPU
    np.testing.assert_allclose(first.to_numpy(), FIXED[name], atol=tol)
    np.testing.assert_array_equal(first.to_numpy(), second.to_numpy())


@pytest.mark.parametrize("dtype", [kfloat32, kfloat64])
def test_square_roots_square_exactly(dtype):
    sx, sswap = gm.sx_matrix(dtype).to_numpy(), gm.sswap_matrix(dtype).to_numpy()
    np.testing.assert_array_equal(sx @ sx, X)
    np.testing.assert_array_equal(sswap @ sswap, SWAP)


def test_fixed_builders_refuse_a_complex_dtype():
    with pytest.raises(AssertionError, match="not valid float dtype"):
        gm.cnot_matrix(kcomplex64)


# ---- eigenvalues, multi-qubit rotation and projectors ------------------------------------------


@pytest.mark.parametrize("n, given", [(1, 1), (2, 2), (3, 3), (2, 2.9), (1, True)])
def test_pauli_eigs_is_the_diagonal_of_the_z_product(n, given):
    result = gm.pauli_eigs(given)
    assert result.dtype == kint64 and result.device == DEV_CPU
    np.testing.assert_array_equal(result.to_numpy(), np.diag(kron(*[Z] * n)).real)


@pytest.mark.parametrize(
    "call, error, match",
    [
        (lambda: gm.pauli_eigs("2"), TypeError, "'n'"),
        (lambda: gm.pauli_eigs(None), TypeError, "'n'"),
        (lambda: gm.pauli_eigs(0), ValueError, "at least one"),
        (lambda: gm.multirz_matrix(QTensor([[0.1]]), 0), ValueError, "at least one"),
        (lambda: gm.multirz_matrix(QTensor([[0.1]])), TypeError, "n_wires"),
        (lambda: gm.rx_matrix(), TypeError, "params"),
        (lambda: gm.rxx_matrix(QTensor(np.zeros((2, 2)))), ValueError, "reshape"),  # two angles per row
        (lambda: gm.u3_matrix(QTensor(np.zeros((2, 2)))), IndexError, None),  # a missing column
        (lambda: gm.rx_matrix(QTensor([[1]])), ValueError, "complex or float"),
        (lambda: gm.float_mat_dict(None), TypeError, "'name'.*NoneType"),
        (lambda: gm.double_mat_dict(b"cnot"), TypeError, "'name'"),
    ],
)
def test_refused_arguments(call, error, match):
    with pytest.raises(error, match=match):
        call()


@pytest.mark.parametrize("n_wires", [1, 2, 3])
@pytest.mark.parametrize("shape, lead", [((1,), ()), ((1, 1), ()), ((3, 1), (3,)), ((3,), (3,))])
def test_multirz_is_the_exponential_of_the_z_product(n_wires, shape, lead):
    theta = angles(shape, np.float64, seed=10)
    result = gm.multirz_matrix(QTensor(theta), n_wires)
    n = 2**n_wires
    assert tuple(result.shape) == lead + (n, n) and result.dtype == kcomplex128
    generator = kron(*[Z] * n_wires)
    expected = np.stack([expm(-0.5j * t * generator) for t in theta.reshape(-1)])
    np.testing.assert_allclose(result.to_numpy().reshape(expected.shape), expected, atol=1e-12)


@pytest.mark.parametrize(
    "bits, indices", [([[0, 1, 1]], [3]), ([[1, 0]], [2]), ([[0, 0], [1, 1], [0, 1]], [0, 3, 1])]
)
def test_basic_state_projector(bits, indices):
    state = QTensor(np.array(bits, dtype=np.int64))
    result = gm.basic_state_projector_matrix(state)
    assert result.dtype == state.dtype
    n = 2 ** len(bits[0])
    np.testing.assert_array_equal(result.to_numpy(), np.stack([projector(n, i).real for i in indices]))


@pytest.mark.parametrize("bits", [np.array([[0, 2]]), np.array([[1.0, 0.0]]), np.zeros((1, 0), dtype=np.int64)])
def test_basic_state_projector_refuses_entries_other_than_bits(bits):
    with pytest.raises(ValueError, match="basis state"):
        gm.basic_state_projector_matrix(QTensor(bits))


# ---- backend and gate-name tables ------------------------------------------------------------


class RecordingBackend:
    def ry_matrix(self, params):
        return ("ry", params)

    def crz_matrix(self, params):
        return ("crz", params)


def test_ry_and_crz_are_the_active_backends(monkeypatch):
    params = QTensor([[0.5]])
    monkeypatch.setattr(gm, "global_backend", RecordingBackend())
    monkeypatch.setattr(pytorvane.backends, "global_backend", RecordingBackend())
    assert gm.ry_matrix(params) == ("ry", params)
    assert gm.crz_matrix(params=params) == ("crz", params)


MATRIX_KEYS = {
    "CCZ": "ccz", "iswap": "iswap", "hadamard": "hadamard", "shadamard": "shadamard", "paulix": "paulix",
    "pauliy": "pauliy", "pauliz": "pauliz", "i": "identity", "X": "X", "Y": "Y", "Z": "Z", "I": "identity",
    "s": "s", "t": "t", "sx": "sx", "cnot": "cnot", "cz": "cz", "cy": "cy", "swap": "swap", "sswap": "sswap",
    "cswap": "cswap", "toffoli": "toffoli", "x1": "x1", "y1": "y1", "z1": "z1", "sdg": "sdg", "tdg": "tdg",
    "CH": "ch",
}
BUILDER_KEYS = {
    "rx": "rx", "ry": "ry", "rz": "rz", "rxx": "rxx", "ryy": "ryy", "rzz": "rzz", "rzx": "rzx", "crot": "crot",
    "rot": "rot", "crx": "crx", "cry": "cry", "crz": "crz", "u1": "u1", "u2": "u2", "u3": "u3", "cu1": "cu1",
    "cr": "cu1", "isingxx": "isingxx", "isingyy": "isingyy", "isingzz": "isingzz", "isingxy": "isingxy",
    "phaseshift": "phaseshift", "multirz": "multirz", "controlledphaseshift": "controlledphaseshift",
    "single_excitation": "single_excitation", "double_excitation": "double_excitation",
}


@pytest.mark.parametrize("lookup, dtype", [(gm.float_mat_dict, kfloat32), (gm.double_mat_dict, kfloat64)])
def test_gate_name_tables(lookup, dtype):
    assert len(MATRIX_KEYS) + len(BUILDER_KEYS) == 54
    for key, name in MATRIX_KEYS.items():
        found = lookup(key)
        expected = builder(name)(dtype)
        assert found.dtype == expected.dtype and found.device == DEV_CPU
        np.testing.assert_array_equal(found.to_numpy(), expected.to_numpy())
    assert lookup("X") is not lookup("X")
    for key, name in BUILDER_KEYS.items():
        assert lookup(key) is builder(name)
    for missing in ["ccz", "ch", "CNOT", "x", "h", "pauli_eigs", "basic_state_projector"]:
        with pytest.raises(KeyError):
            lookup(missing)


def test_builders_from_the_single_precision_table_follow_the_angles():
    assert gm.float_mat_dict("rx")(QTensor([[0.1]], dtype=kfloat64)).dtype == kcomplex128
