"""The JAX gate matrices against independent numpy/scipy constructions.

Every multi-wire oracle is written with a Kronecker product whose factor order
is a parameter: the builder's matrix must equal the oracle with the first wire
as the left factor, and the matrix with its wires reversed must equal the
oracle with the factors reversed.
"""

from functools import reduce

import numpy as np
import pytest
from scipy.linalg import expm

from .conftest import jax, run_python

jnp = jax.numpy
from pytorvane.qnn.vqc.tn.tn_core.jax_tn import jaxgates as G  # noqa: E402

I2 = np.eye(2)
X = np.array([[0, 1], [1, 0]], complex)
Y = np.array([[0, -1j], [1j, 0]])
Z = np.diag([1.0, -1.0]).astype(complex)
P0, P1 = np.diag([1.0, 0.0]), np.diag([0.0, 1.0])
UP, DOWN = np.array([[0, 0], [1, 0]]), np.array([[0, 1], [0, 0]])  # |1><0| and |0><1|
SWAP = np.eye(4)[[0, 2, 1, 3]]


def kron(*factors):
    return reduce(np.kron, factors)


def rkron(*factors):
    return reduce(np.kron, factors[::-1])


def rot1(p, t):
    return expm(-0.5j * t * p)


def controlled(k, u, controls=1):
    """|1..1><1..1| on the control wires times u, identity elsewhere."""
    ones = k(*([P1] * controls), np.eye(len(u)))
    n = controls + int(np.log2(len(u)))
    return np.eye(2 ** n) - ones + k(*([P1] * controls), u)


def rot(phi, theta, omega):
    return rot1(Z, omega) @ rot1(Y, theta) @ rot1(Z, phi)


def u3(theta, phi, lam):
    c, s = np.cos(theta / 2), np.sin(theta / 2)
    return np.array([[c, -np.exp(1j * lam) * s], [np.exp(1j * phi) * s, np.exp(1j * (phi + lam)) * c]])


PAULI_PAIRS = [(a, b) for a in (I2, X, Y, Z) for b in (I2, X, Y, Z)][1:]

# name -> (oracle(k) of the fixed gates | oracle(theta, k) of the angle gates, number of wires)
FIXED = {
    "h_matrix": (lambda k: np.array([[1, 1], [1, -1]]) / np.sqrt(2), 1),
    "x_matrix": (lambda k: X, 1),
    "y_matrix": (lambda k: Y, 1),
    "z_matrix": (lambda k: Z, 1),
    "s_matrix": (lambda k: np.diag([1, 1j]), 1),
    "t_matrix": (lambda k: np.diag([1, np.exp(1j * np.pi / 4)]), 1),
    "x1_matrix": (lambda k: rot1(X, np.pi / 2), 1),
    "y1_matrix": (lambda k: rot1(Y, np.pi / 2), 1),
    "z1_matrix": (lambda k: rot1(Z, np.pi / 2), 1),
    "tdg_matrix": (lambda k: np.diag([1, np.exp(-1j * np.pi / 4)]), 1),
    "sdg_matrix": (lambda k: np.diag([1, -1j]), 1),
    "cnot_matrix": (lambda k: controlled(k, X), 2),
    "cz_matrix": (lambda k: controlled(k, Z), 2),
    "cy_matrix": (lambda k: controlled(k, Y), 2),
    "swap_matrix": (lambda k: SWAP, 2),
    "iswap_matrix": (lambda k: (k(X, X) + k(Y, Y)) * 0.5j + (k(I2, I2) + k(Z, Z)) * 0.5, 2),
    "toffoli_matrix": (lambda k: controlled(k, X, 2), 3),
    "cswap_matrix": (lambda k: np.eye(8) - k(P1, np.eye(4)) + k(P1, SWAP), 3),
    "ccz_matrix": (lambda k: controlled(k, Z, 2), 3),
}

ANGLE = {
    "rx_matrix": (lambda t, k: rot1(X, t), 1),
    "ry_matrix": (lambda t, k: rot1(Y, t), 1),
    "rz_matrix": (lambda t, k: rot1(Z, t), 1),
    "u1_matrix": (lambda t, k: np.diag([1, np.exp(1j * t)]), 1),
    "crx_matrix": (lambda t, k: controlled(k, rot1(X, t)), 2),
    "cry_matrix": (lambda t, k: controlled(k, rot1(Y, t)), 2),
    "crz_matrix": (lambda t, k: controlled(k, rot1(Z, t)), 2),
    "rxx_matrix": (lambda t, k: rot1(k(X, X), t), 2),
    "ryy_matrix": (lambda t, k: rot1(k(Y, Y), t), 2),
    "rzz_matrix": (lambda t, k: rot1(k(Z, Z), t), 2),
    "rzx_matrix": (lambda t, k: rot1(k(Z, X), t), 2),
    "isingxx_matrix": (lambda t, k: rot1(k(X, X), t), 2),
    "isingyy_matrix": (lambda t, k: rot1(k(Y, Y), t), 2),
    "isingzz_matrix": (lambda t, k: rot1(k(Z, Z), t), 2),
    "multirz_matrix": (lambda t, k: rot1(k(Z, Z), t), 2),
    "isingxy_matrix": (lambda t, k: expm(0.25j * t * (k(X, X) + k(Y, Y))), 2),
    "single_excitation_matrix": (lambda t, k: expm(t / 2 * (k(UP, DOWN) - k(DOWN, UP))), 2),
    "double_excitation_matrix": (lambda t, k: expm(t / 2 * (k(UP, UP, DOWN, DOWN) - k(DOWN, DOWN, UP, UP))), 4),
}

FLAT = {
    "u2_matrix_from_flat": (lambda p, k: u3(np.pi / 2, p[0], p[1]), 1),
    "u3_matrix_from_flat": (lambda p, k: u3(*p), 1),
    "torvane_rot_matrix_from_flat": (lambda p, k: rot(*p), 1),
    "torvane_crot_matrix_from_flat": (lambda p, k: controlled(k, rot(*p)), 2),
}


def su4_oracle(w, k):
    return expm(-1j * sum(wk * k(a, b) for wk, (a, b) in zip(w, PAULI_PAIRS)))


def reverse_wires(m, n):
    """The matrix of the same gate with its wires in reverse order."""
    t = np.asarray(m).reshape([2] * (2 * n))
    return t.transpose(list(range(n))[::-1] + list(range(n, 2 * n))[::-1]).reshape(2 ** n, 2 ** n)


def check(m, oracle, n, atol):
    np.testing.assert_allclose(np.asarray(m), oracle(kron), atol=atol)
    np.testing.assert_allclose(reverse_wires(m, n), oracle(rkron), atol=atol)


@pytest.mark.parametrize("name", FIXED)
def test_fixed_gates(name):
    oracle, n = FIXED[name]
    m = getattr(G, name)()
    assert m.dtype == jnp.complex64 and m.shape == (2 ** n, 2 ** n)
    check(m, oracle, n, 1e-6)
    u = np.asarray(m)
    np.testing.assert_allclose(u @ u.conj().T, np.eye(2 ** n), atol=1e-6)


@pytest.mark.parametrize("theta", [0.0, 0.37, -2.1, np.pi])
@pytest.mark.parametrize("name", ANGLE)
def test_angle_gates(name, theta):
    oracle, n = ANGLE[name]
    m = getattr(G, name)(theta)
    assert m.dtype == jnp.complex64 and m.shape == (2 ** n, 2 ** n)
    check(m, lambda k: oracle(theta, k), n, 2e-6)


@pytest.mark.parametrize("params", [[0.0, 0.0, 0.0], [0.4, -1.3, 2.2], [np.pi, 0.5, -0.25]])
@pytest.mark.parametrize("name", FLAT)
def test_flat_gates(name, params):
    oracle, n = FLAT[name]
    for packed in (params, tuple(params), np.array(params), jnp.array(params), params + [9.0]):
        m = getattr(G, name)(packed, jnp.complex64)
        check(m, lambda k: oracle(params, k), n, 2e-6)
    assert getattr(G, name)(params, dtype=jnp.complex64).dtype == jnp.complex64


def test_rot_is_u3_up_to_a_global_phase():
    phi, theta, omega = 0.4, -1.3, 2.2
    r = np.asarray(G.torvane_rot_matrix_from_flat([phi, theta, omega], jnp.complex64))
    u = np.asarray(G.u3_matrix_from_flat([theta, omega, phi], jnp.complex64))
    np.testing.assert_allclose(np.exp(0.5j * (phi + omega)) * r, u, atol=2e-6)
    crot = np.asarray(G.torvane_crot_matrix_from_flat([phi, theta, omega], jnp.complex64))
    assert (crot[:2, :2] == np.eye(2)).all() and (crot[:2, 2:] == 0).all() and (crot[2:, :2] == 0).all()
    np.testing.assert_array_equal(crot[2:, 2:], r)


@pytest.mark.parametrize("weights", [
    np.zeros(15), np.eye(15)[4] * np.pi / 2, np.eye(15)[0] * 0.7, np.eye(15)[9] * np.pi,
    np.random.default_rng(3).normal(size=15),
])
def test_su4(weights):
    for given in (weights, list(weights), jnp.asarray(weights)):
        m = G.su4_matrix(given)
        assert m.dtype == jnp.complex64
        check(m, lambda k: su4_oracle(weights, k), 2, 2e-6)


def test_su4_weight_counts():
    w = np.random.default_rng(4).normal(size=16)
    np.testing.assert_allclose(G.su4_matrix(w), su4_oracle(w[:15], kron), atol=2e-6)
    np.testing.assert_allclose(G.su4_matrix(w[:14]), su4_oracle(w[:14], kron), atol=2e-6)
    with pytest.raises(ValueError, match="15 weights"):
        G.su4_matrix([])
    with pytest.raises(TypeError):
        G.su4_matrix(0.3)  # one number is not a weight sequence


@pytest.mark.parametrize("name", [n for n in ANGLE if n not in ("u1_matrix", "double_excitation_matrix")])
def test_one_value_angles_of_any_rank(name):
    build = getattr(G, name)
    expected = np.asarray(build(0.8))
    for angle in (np.float32(0.8), np.array([0.8]), np.array([[0.8]]), jnp.array([0.8])):
        np.testing.assert_allclose(build(angle), expected, atol=1e-7)
    np.testing.assert_array_equal(build(1), build(1.0))
    with pytest.raises(TypeError):  # more than one value cannot be one matrix
        build(np.array([0.1, 0.2]))


@pytest.mark.parametrize("name", ["u1_matrix", "double_excitation_matrix"])
def test_rank_zero_angles_only(name):
    build = getattr(G, name)
    np.testing.assert_array_equal(build(np.float64(0.8)), build(0.8))
    with pytest.raises(Exception):
        build(np.array([0.8]))


@pytest.mark.parametrize("name", list(ANGLE) + list(FLAT))
def test_jit_and_vmap(name):
    build = getattr(G, name)
    rng = np.random.default_rng(5)
    if name in FLAT:
        params = jnp.asarray(rng.normal(size=(6, 3)), jnp.float32)
        batched = jax.vmap(lambda p: build(p, jnp.complex64))(params)
        single = [build(p, jnp.complex64) for p in params]
        jitted = jax.jit(lambda p: build(p, jnp.complex64))(params[0])
    else:
        params = jnp.asarray(rng.normal(size=6), jnp.float32)
        batched = jax.vmap(build)(params)
        single = [build(p) for p in params]
        jitted = jax.jit(build)(params[0])
    assert batched.shape == (6,) + single[0].shape
    np.testing.assert_allclose(batched, np.stack(single), atol=1e-6)
    np.testing.assert_allclose(jitted, single[0], atol=1e-6)


@pytest.mark.parametrize("call", [
    lambda d: G.x_matrix(d), lambda d: G.x_matrix(dtype=d), lambda d: G.rx_matrix(0.3, d),
    lambda d: G.rzz_matrix(theta=0.3, dtype=d), lambda d: G.iswap_matrix(d), lambda d: G.tdg_matrix(d),
    lambda d: G.double_excitation_matrix(0.3, d), lambda d: G.u3_matrix_from_flat([0.1, 0.2, 0.3], d),
    lambda d: G.su4_matrix(np.ones(15), d),
])
def test_requested_dtype(call, x64):
    m = call(jnp.complex128)
    assert m.dtype == jnp.complex128
    assert call(jnp.complex64).dtype == jnp.complex64


def test_double_precision_matches_the_oracle(x64):
    for name, (oracle, n) in FIXED.items():
        np.testing.assert_allclose(getattr(G, name)(jnp.complex128), oracle(kron), rtol=0, atol=1e-15, err_msg=name)
    for name, (oracle, n) in ANGLE.items():
        check(getattr(G, name)(0.61, jnp.complex128), lambda k: oracle(0.61, k), n, 1e-12)
    np.testing.assert_allclose(G.su4_matrix(np.arange(15) / 7, jnp.complex128), su4_oracle(np.arange(15) / 7, kron),
                               atol=1e-12)


def test_complex128_without_64_bit_mode_is_what_jax_makes_of_it(x32):
    with pytest.warns(UserWarning):
        m = G.x_matrix(jnp.complex128)
    assert m.dtype == jax.dtypes.canonicalize_dtype(jnp.complex128)


def test_conversion_keeps_the_constant_apart():
    assert G._to([[1, 0], [0, 1]]).dtype == jnp.complex64
    assert G._to(G._Y, None).dtype == G._Y.dtype
    first, second = G.h_matrix(), G.h_matrix()
    assert first is not second and G.h_matrix().unsafe_buffer_pointer() != G._H.ctypes.data


@pytest.mark.parametrize("call", [
    lambda: G.x_matrix(jnp.complex64, 1), lambda: G.h_matrix(d=jnp.complex64), lambda: G.rx_matrix(),
    lambda: G.u2_matrix_from_flat([0.1, 0.2]), lambda: G.rx_matrix(0.1, theta=0.2), lambda: G.tdg_matrix(1, 2),
])
def test_argument_binding(call):
    with pytest.raises(TypeError):
        call()


def test_module_loads_without_jax():
    out = run_python("""
        import inspect
        from pytorvane.qnn.vqc.tn.tn_core.jax_tn import jaxgates as G
        assert G.JAX_AVAILABLE is False and G.jnp is None
        names = [n for n, f in vars(G).items()
                 if inspect.isfunction(f) and (n.endswith(("_matrix", "_matrix_from_flat")) or n == "_to")]
        for name in names:
            f = getattr(G, name)
            nargs = len([p for p in inspect.signature(f).parameters.values() if p.default is p.empty])
            args = ([[0.1, 0.2, 0.3], "complex64"] if "from_flat" in name else [[0.1] * 15] if "su4" in name
                    else [0.1] * nargs)
            try:
                f(*args)
            except ModuleNotFoundError as error:
                print(name, error)
        """, hide=("jax", "jax.numpy"))
    lines = out.splitlines()
    assert len(lines) == 44  # _to and the 43 builders
    hint = "JAX is not installed. Please install it with: pip install jax or pip install jax[cuda12]."
    assert all(line.endswith(hint) for line in lines)
