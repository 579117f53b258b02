"""JAX gate matrices for TN simulation, dtype-aware.

Self-contained: no dependency on the tensor-network core's ``gates`` module; it
imports numpy and ``jax.numpy`` only. Every builder returns one new matrix for
one set of parameters in the element type ``dtype`` (complex64 by default);
batches come from mapping a builder with ``jax.vmap``.

Wire order: a matrix on n wires is 2^n x 2^n, and the index of a basis state is
sum(b_k * 2^(n-1-k)), wire 0 being the most significant bit; in A⊗B the factor
A acts on the first wire, and controlled gates have their controls first.

The module loads without JAX (``JAX_AVAILABLE`` False, ``jnp`` None); every
builder then raises ``ModuleNotFoundError`` with the install hint when called.
"""

import numpy as np

try:
    import jax.numpy as jnp

    JAX_AVAILABLE = True
except ImportError:
    jnp = None
    JAX_AVAILABLE = False

_JAX_HINT = "JAX is not installed. Please install it with: pip install jax or pip install jax[cuda12]."

# The default element type of the builders. Without JAX no builder runs, so a
# name of the type stands in for the dtype object.
_COMPLEX64 = jnp.complex64 if JAX_AVAILABLE else "complex64"


def _jnp():
    """``jax.numpy``, looked up at each call, or the install hint when JAX is missing."""
    if jnp is None:
        raise ModuleNotFoundError("No module named 'jax'. " + _JAX_HINT, name="jax")
    return jnp


_H = 1 / np.sqrt(2) * np.array([[1.0, 1.0], [1.0, -1.0]], dtype=np.complex64)
_I = np.array([[1.0, 0.0], [0.0, 1.0]], dtype=np.complex64)
_X = np.array([[0.0, 1.0], [1.0, 0.0]], dtype=np.complex64)
_Y = np.array([[0.0, -1j], [1j, 0.0]], dtype=np.complex64)
_Z = np.array([[1.0, 0.0], [0.0, -1.0]], dtype=np.complex64)
_S = np.array([[1.0, 0.0], [0.0, 1j]], dtype=np.complex64)
_T = np.array([[1.0, 0.0], [0.0, np.exp(1j * np.pi / 4)]], dtype=np.complex64)
_X1 = 1 / np.sqrt(2) * np.array([[1.0, -1j], [-1j, 1.0]], dtype=np.complex64)
_Y1 = 1 / np.sqrt(2) * np.array([[1.0, -1.0], [1.0, 1.0]], dtype=np.complex64)
_Z1 = np.sqrt(2) / 2 * np.array([[1 - 1j, 0], [0, 1 + 1j]], dtype=np.complex64)
_CNOT = np.array([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 0, 1], [0, 0, 1, 0]], dtype=np.complex64)
_CZ = np.array([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, -1]], dtype=np.complex64)
_CY = np.array([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 0, -1j], [0, 0, 1j, 0]], dtype=np.complex64)
_SWAP = np.array([[1, 0, 0, 0], [0, 0, 1, 0], [0, 1, 0, 0], [0, 0, 0, 1]], dtype=np.complex64)
_TOFFOLI = np.array(np.eye(8, dtype=int)[[0, 1, 2, 3, 4, 5, 7, 6]].tolist(), dtype=np.complex64)
_CSWAP = np.array(np.eye(8, dtype=int)[[0, 1, 2, 3, 4, 6, 5, 7]].tolist(), dtype=np.complex64)
_CCZ = np.array(np.diag([1, 1, 1, 1, 1, 1, 1, -1]).tolist(), dtype=np.complex64)
# T's phase in double precision: ``_T`` holds it rounded to single.
_T_PHASE = np.exp(1j * np.pi / 4)


def _to(x, dtype=_COMPLEX64):
    return _jnp().array(x, dtype=dtype)


# ---- fixed gates ---------------------------------------------------------------------------


def h_matrix(dtype=_COMPLEX64):
    return _to(_H, dtype)


def x_matrix(dtype=_COMPLEX64):
    return _to(_X, dtype)


def y_matrix(dtype=_COMPLEX64):
    return _to(_Y, dtype)


def z_matrix(dtype=_COMPLEX64):
    return _to(_Z, dtype)


def s_matrix(dtype=_COMPLEX64):
    return _to(_S, dtype)


def t_matrix(dtype=_COMPLEX64):
    # Rounded once, to ``dtype``: in single precision that is ``_T`` itself.
    return _to([[1.0, 0.0], [0.0, _T_PHASE]], _T.dtype if dtype is None else dtype)


def x1_matrix(dtype=_COMPLEX64):
    return _to(_X1, dtype)


def y1_matrix(dtype=_COMPLEX64):
    return _to(_Y1, dtype)


def z1_matrix(dtype=_COMPLEX64):
    return _to(_Z1, dtype)


def cnot_matrix(dtype=_COMPLEX64):
    return _to(_CNOT, dtype)


def cz_matrix(dtype=_COMPLEX64):
    return _to(_CZ, dtype)


def cy_matrix(dtype=_COMPLEX64):
    return _to(_CY, dtype)


def swap_matrix(dtype=_COMPLEX64):
    return _to(_SWAP, dtype)


def toffoli_matrix(dtype=_COMPLEX64):
    return _to(_TOFFOLI, dtype)


def cswap_matrix(dtype=_COMPLEX64):
    return _to(_CSWAP, dtype)


def ccz_matrix(dtype=_COMPLEX64):
    return _to(_CCZ, dtype)


# ---- shared assembly -------------------------------------------------------------------------
# Entries are stacked along a new last axis and rows along the second-to-last,
# so the matrix lies in the last two axes; the leading length-one axes of a
# one-value angle of any rank go away in the final reshape.


def _assemble(jn, rows, n, dtype):
    stacked = jn.stack([jn.stack(row, axis=-1) for row in rows], axis=-2)
    return stacked.reshape(n, n).astype(dtype)


def _half_cos_sin(jn, theta):
    t = jn.asarray(theta)
    return jn.cos(t / 2), jn.sin(t / 2)


def _half_phases(jn, theta):
    t = jn.asarray(theta)
    return jn.exp(-0.5j * t), jn.exp(0.5j * t)


# ---- single-qubit and controlled rotations -------------------------------------------------------


def rx_matrix(theta, dtype=_COMPLEX64):
    jn = _jnp()
    c, s = _half_cos_sin(jn, theta)
    return jn.stack([c, -1j * s, -1j * s, c], axis=-1).reshape(2, 2).astype(dtype)


def ry_matrix(theta, dtype=_COMPLEX64):
    jn = _jnp()
    c, s = _half_cos_sin(jn, theta)
    return jn.stack([c, -s, s, c], axis=-1).reshape(2, 2).astype(dtype)


def rz_matrix(theta, dtype=_COMPLEX64):
    jn = _jnp()
    e0, e1 = _half_phases(jn, theta)
    zero = jn.zeros_like(e0)
    return jn.stack([e0, zero, zero, e1], axis=-1).reshape(2, 2).astype(dtype)


def _controlled(jn, block, reference, dtype):
    o, z = jn.ones_like(reference), jn.zeros_like(reference)
    (a, b), (c, d) = block
    return _assemble(jn, [[o, z, z, z], [z, o, z, z], [z, z, a, b], [z, z, c, d]], 4, dtype)


def crx_matrix(theta, dtype=_COMPLEX64):
    jn = _jnp()
    c, s = _half_cos_sin(jn, theta)
    return _controlled(jn, [[c, -1j * s], [-1j * s, c]], c, dtype)


def cry_matrix(theta, dtype=_COMPLEX64):
    jn = _jnp()
    c, s = _half_cos_sin(jn, theta)
    return _controlled(jn, [[c, -s], [s, c]], c, dtype)


def crz_matrix(theta, dtype=_COMPLEX64):
    jn = _jnp()
    e0, e1 = _half_phases(jn, theta)
    zero = jn.zeros_like(e0)
    return _controlled(jn, [[e0, zero], [zero, e1]], e0, dtype)


# ---- SU(4) ---------------------------------------------------------------------------------------


def su4_matrix(theta, dtype=_COMPLEX64):
    from scipy.linalg import expm

    paulis = [np.kron(a, b) for a in (_I, _X, _Y, _Z) for b in (_I, _X, _Y, _Z)][1:]
    theta = np.asarray(theta)
    if theta.ndim > 0 and len(theta) == 0:
        raise ValueError("su4_matrix expects 15 weights, one per Pauli product other than I⊗I; got none")
    generator = sum(w * p for w, p in zip(theta, paulis))
    return _to(expm(-1j * generator), dtype)


# ---- fixed-entry one-qubit gates -------------------------------------------------------------------


def tdg_matrix(dtype=_COMPLEX64):
    """T† = [[1, 0], [0, exp(-iπ/4)]]"""
    jn = _jnp()
    return jn.array([[1.0, 0.0], [0.0, jn.exp((-1j * jn.pi) / 4)]], dtype=dtype)


def sdg_matrix(dtype=_COMPLEX64):
    """S† = [[1, 0], [0, -1j]]"""
    return _jnp().array([[1.0, 0.0], [0.0, -1j]], dtype=dtype)


def u1_matrix(lamda, dtype=_COMPLEX64):
    """U1(λ) = [[1, 0], [0, exp(iλ)]] = PhaseShift"""
    jn = _jnp()
    lam = jn.asarray(lamda)
    return jn.array([[1.0, 0.0], [0.0, jn.exp(1j * lam)]], dtype=dtype)


def phaseshift_matrix(phi, dtype=_COMPLEX64):
    """PhaseShift(φ) = [[1, 0], [0, exp(iφ)]], the same matrix as U1."""
    return u1_matrix(phi, dtype)


# ---- two-qubit rotations -----------------------------------------------------------------------------


def rxx_matrix(theta, dtype=_COMPLEX64):
    """R_{XX}(θ) = exp(-iθ/2 X⊗X)"""
    jn = _jnp()
    c, s = _half_cos_sin(jn, theta)
    z, m = jn.zeros_like(c), -1j * s
    return _assemble(jn, [[c, z, z, m], [z, c, m, z], [z, m, c, z], [m, z, z, c]], 4, dtype)


def ryy_matrix(theta, dtype=_COMPLEX64):
    """R_{YY}(θ) = exp(-iθ/2 Y⊗Y)"""
    jn = _jnp()
    c, s = _half_cos_sin(jn, theta)
    z, m, p = jn.zeros_like(c), -1j * s, 1j * s
    return _assemble(jn, [[c, z, z, p], [z, c, m, z], [z, m, c, z], [p, z, z, c]], 4, dtype)


def rzz_matrix(theta, dtype=_COMPLEX64):
    """R_{ZZ}(θ) = exp(-iθ/2 Z⊗Z) = diag(e^{-iθ/2}, e^{iθ/2}, e^{iθ/2}, e^{-iθ/2})"""
    jn = _jnp()
    em, ep = _half_phases(jn, theta)
    z = jn.zeros_like(em)
    return _assemble(jn, [[em, z, z, z], [z, ep, z, z], [z, z, ep, z], [z, z, z, em]], 4, dtype)


def rzx_matrix(theta, dtype=_COMPLEX64):
    """R_{ZX}(θ) = exp(-iθ/2 Z⊗X), first wire=Z, second wire=X"""
    jn = _jnp()
    c, s = _half_cos_sin(jn, theta)
    z, m, p = jn.zeros_like(c), -1j * s, 1j * s
    return _assemble(jn, [[c, m, z, z], [m, c, z, z], [z, z, c, p], [z, z, p, c]], 4, dtype)


def isingxx_matrix(theta, dtype=_COMPLEX64):
    """IsingXX = R_{XX}(θ)"""
    return rxx_matrix(theta, dtype)


def isingyy_matrix(theta, dtype=_COMPLEX64):
    """IsingYY = R_{YY}(θ)"""
    return ryy_matrix(theta, dtype)


def isingzz_matrix(theta, dtype=_COMPLEX64):
    """IsingZZ = R_{ZZ}(θ)"""
    return rzz_matrix(theta, dtype)


def isingxy_matrix(theta, dtype=_COMPLEX64):
    """IsingXY(θ) = [[1, 0, 0, 0], [0, c, is, 0], [0, is, c, 0], [0, 0, 0, 1]]
    with c = cos(θ/2), s = sin(θ/2); note the positive sign of the is entries."""
    jn = _jnp()
    c, s = _half_cos_sin(jn, theta)
    z, o, p = jn.zeros_like(c), jn.ones_like(c), 1j * s
    return _assemble(jn, [[o, z, z, z], [z, c, p, z], [z, p, c, z], [z, z, z, o]], 4, dtype)


def multirz_matrix(theta, dtype=_COMPLEX64, n_wires=2):
    """MultiRZ(θ) = exp(-iθ/2 Z⊗...⊗Z) on ``n_wires`` qubits: diagonal, e^{-iθ/2}
    on basis states of even parity and e^{iθ/2} on the others (R_{ZZ} for 2)."""
    jn = _jnp()
    if n_wires == 2:
        return rzz_matrix(theta, dtype)
    if n_wires < 1:
        raise ValueError(f"multirz_matrix needs at least one wire, got n_wires={n_wires}")
    parity = np.array([bin(i).count("1") & 1 for i in range(2**n_wires)])
    signs = jn.asarray(np.where(parity, 0.5, -0.5))
    return jn.diag(jn.exp(1j * jn.asarray(theta) * signs)).astype(dtype)


def iswap_matrix(dtype=_COMPLEX64):
    """iSWAP = [[1,0,0,0],[0,0,1j,0],[0,1j,0,0],[0,0,0,1]]"""
    return _jnp().array([[1, 0, 0, 0], [0, 0, 1j, 0], [0, 1j, 0, 0], [0, 0, 0, 1]], dtype=dtype)


# ---- excitations ---------------------------------------------------------------------------------------


def single_excitation_matrix(theta, dtype=_COMPLEX64):
    """Single excitation gate: rotation between |01⟩ and |10⟩.

    [[1, 0, 0, 0], [0, c, -s, 0], [0, s, c, 0], [0, 0, 0, 1]] in the package's
    convention, where c = cos(θ/2), s = sin(θ/2)."""
    jn = _jnp()
    c, s = _half_cos_sin(jn, theta)
    z, o = jn.zeros_like(c), jn.ones_like(c)
    return _assemble(jn, [[o, z, z, z], [z, c, -s, z], [z, s, c, z], [z, z, z, o]], 4, dtype)


def double_excitation_matrix(theta, dtype=_COMPLEX64):
    """Double excitation gate: rotation between |1100⟩ and |0011⟩.

    A 4-qubit gate. Only the |1100⟩ ↔ |0011⟩ block is rotated;
    all other basis states pick up a phase of 1."""
    jn = _jnp()
    c, s = _half_cos_sin(jn, theta)
    m = jn.eye(16, dtype=dtype)
    m = m.at[12, 12].set(c)
    m = m.at[12, 3].set(s)
    m = m.at[3, 12].set(-s)
    return m.at[3, 3].set(c)


# ---- gates from packed parameters ---------------------------------------------------------------------


def u2_matrix_from_flat(theta_flat, dtype):
    """Build U2 matrix from a packed flat array [phi, lamda]."""
    jn = _jnp()
    phi, lam = theta_flat[0], theta_flat[1]
    r = 1.0 / jn.sqrt(2.0)
    return jn.array([[r, -r * jn.exp(1j * lam)], [r * jn.exp(1j * phi), r * jn.exp(1j * (phi + lam))]], dtype=dtype)


def u3_matrix_from_flat(theta_flat, dtype):
    """Build U3 matrix from a packed flat array [theta, phi, lamda]."""
    jn = _jnp()
    theta, phi, lam = theta_flat[0], theta_flat[1], theta_flat[2]
    c, s = jn.cos(theta / 2), jn.sin(theta / 2)
    return jn.array([[c, -s * jn.exp(1j * lam)], [s * jn.exp(1j * phi), c * jn.exp(1j * (phi + lam))]], dtype=dtype)


def _rot_entries(jn, theta_flat):
    phi, theta, omega = theta_flat[0], theta_flat[1], theta_flat[2]
    c, s = jn.cos(theta / 2), jn.sin(theta / 2)
    r00 = jn.exp(-0.5j * (phi + omega)) * c
    r01 = -jn.exp(0.5j * (phi - omega)) * s
    r10 = jn.exp(-0.5j * (phi - omega)) * s
    r11 = jn.exp(0.5j * (phi + omega)) * c
    return c, (r00, r01, r10, r11)


def torvane_crot_matrix_from_flat(theta_flat, dtype):
    """The package's controlled rot(phi, theta, omega): a controlled Rz·Ry·Rz
    with the same phase convention as ``torvane_rot_matrix_from_flat``, applied
    to the target qubit when the control qubit is |1⟩."""
    jn = _jnp()
    c, (r00, r01, r10, r11) = _rot_entries(jn, theta_flat)
    z, o = jn.zeros_like(c), jn.ones_like(c)
    return jn.array([[o, z, z, z], [z, o, z, z], [z, z, r00, r01], [z, z, r10, r11]], dtype=dtype)


def torvane_rot_matrix_from_flat(theta_flat, dtype):
    """The package's rot(phi, theta, omega) = Rz(phi) Ry(theta) Rz(omega).

    In the package's rot convention the matrix is
    [[e^{-i(φ+ω)/2}·c, -e^{i(φ-ω)/2}·s], [e^{-i(φ-ω)/2}·s, e^{i(φ+ω)/2}·c]]
    with c = cos(θ/2), s = sin(θ/2).
    This differs from U3 by a global phase exp(i*(phi+omega)/2)."""
    jn = _jnp()
    _, (r00, r01, r10, r11) = _rot_entries(jn, theta_flat)
    return jn.array([[r00, r01], [r10, r11]], dtype=dtype)
