"""The Pauli-sum expectation of the tensor-network circuits: on light cones it
is contracted from the ket half and differentiated through the ket alone;
its value, gradient and second derivatives are checked against a dense
numpy simulation in complex128. The matrix-product-state circuit, whose rho
is the truncated chain's, keeps the expectation from that rho."""

import numpy as np
import pytest

jax = pytest.importorskip("jax")
import jax.numpy as jnp  # noqa: E402

from pytorvane.qnn.vqc.tn import tn_core  # noqa: E402
from pytorvane.qnn.vqc.tn.tn_core.jax_tn import builders  # noqa: E402

N = 5
# (name, wires, how many angles, dagger): complex gates, daggered ones, two-wire gates far apart.
GATES = [("hadamard", [0], 0, False), ("ry", [1], 1, False), ("u3", [2], 3, True), ("cnot", [0, 1], 0, False),
         ("crx", [3, 1], 1, False), ("rx", [4], 1, True), ("rzz", [2, 4], 1, False), ("rz", [0], 1, False),
         ("cnot", [4, 3], 0, False), ("ry", [3], 1, False)]
N_ANGLES = sum(k for _, _, k, _ in GATES)
OBS = {"wires": [[0, 1], [2], [1, 3, 4], [4]], "observables": [["Z", "Z"], ["X"], ["Y", "X", "Z"], ["Y"]],
       "coefficient": [0.7, -1.3, 0.4, 2.0]}
PAULI = {"X": np.array([[0, 1], [1, 0]]), "Y": np.array([[0, -1j], [1j, 0]]), "Z": np.diag([1.0, -1.0])}


def _gates(theta):
    """(name, wires, angles or None, dagger) with the angles taken from ``theta`` in order."""
    out, k = [], 0
    for name, wires, count, dagger in GATES:
        out.append((name, wires, None if count == 0 else theta[k:k + count], dagger))
        k += count
    return out


def _expectation(theta, circuit):
    for name, wires, angles, dagger in _gates(theta):
        circuit.gate(name, wires, angles, dagger)
    return circuit.expectation(OBS)


@jax.jit
def _matrices(theta):
    return [builders.gate_matrix(name, angles, jnp.complex128, dagger) for name, _, angles, dagger in _gates(theta)]


def _oracle(theta):
    """<psi|O|psi> of the dense complex128 state (JAX's 64-bit mode on for the gate matrices)."""
    psi = np.zeros((2,) * N, np.complex128)
    psi[(0,) * N] = 1
    for (_, wires, _, _), matrix in zip(GATES, _matrices(jnp.asarray(theta, jnp.float64))):
        psi = _on_wires(psi, np.asarray(matrix), wires)
    return _pauli_sum(psi, OBS)


def _on_wires(psi, matrix, wires):
    """``matrix`` on ``wires`` of the dense state ``psi`` ([2] * n)."""
    k = len(wires)
    return np.moveaxis(np.tensordot(matrix.reshape((2,) * 2 * k), psi, axes=(list(range(k, 2 * k)), wires)),
                       list(range(k)), wires)


def _pauli_sum(psi, obs):
    """<psi|O|psi> of the Pauli-sum record ``obs`` ("I" letters allowed)."""
    total = 0.0
    for wires, letters, c in zip(obs["wires"], obs["observables"], obs["coefficient"]):
        phi = psi
        for w, letter in zip(wires, letters):
            phi = _on_wires(phi, PAULI.get(letter, np.eye(2)), [w])
        total += c * np.vdot(psi, phi).real
    return total


def _differences(f, theta, eps):
    """The central differences of ``f`` along every angle, [len(theta), ...]."""
    rows = []
    for i in range(len(theta)):
        step = np.zeros_like(theta)
        step[i] = eps
        rows.append((np.asarray(f(theta + step)) - np.asarray(f(theta - step))) / (2 * eps))
    return np.stack(rows)


@pytest.fixture
def theta():
    return np.random.default_rng(11).uniform(-np.pi, np.pi, N_ANGLES)


def test_light_cone_expectation_value_gradient_and_curvature_against_the_dense_state(x64, theta):
    """The gradient is taken through the ket alone: it and the second
    derivatives (the rule is exact, not a stopped gradient) must be those
    of the dense state."""
    def ours(t):
        return _expectation(t, tn_core.Circuit(N, jnp.complex64))

    angles = jnp.asarray(theta, jnp.float32)
    assert abs(float(jax.jit(ours)(angles)) - _oracle(theta)) < 1e-5
    gradient = _differences(_oracle, theta, 1e-5)
    np.testing.assert_allclose(np.asarray(jax.jit(jax.grad(ours))(angles)), gradient, atol=1e-4)
    # forward mode, and the Hessian along a direction (forward over reverse)
    direction = np.random.default_rng(2).normal(size=N_ANGLES)
    v = jnp.asarray(direction, jnp.float32)
    _, directional = jax.jvp(ours, (angles,), (v,))
    assert abs(float(directional) - gradient @ direction) < 1e-4
    _, curvature = jax.jit(lambda t: jax.jvp(jax.grad(ours), (t,), (v,)))(angles)
    eps = 1e-4
    want = (_differences(_oracle, theta + eps * direction, eps) - _differences(_oracle, theta - eps * direction, eps))
    np.testing.assert_allclose(np.asarray(curvature), want / (2 * eps), atol=1e-3)


def test_the_backward_pass_skips_the_bra(theta):
    """The same gradient as through rho = half half^dagger, for less work."""
    def through(route):
        def f(t):
            circuit = tn_core.Circuit(N, jnp.complex64)
            circuit._KET_HALVES = route
            return _expectation(t, circuit)
        return f

    angles = jnp.asarray(theta, jnp.float32)
    grads = {route: jax.jit(jax.grad(through(route)))(angles) for route in (True, False)}
    np.testing.assert_allclose(np.asarray(grads[True]), np.asarray(grads[False]), atol=2e-6)
    flops = {route: jax.jit(jax.grad(through(route))).lower(angles).compile().cost_analysis()
             for route in (True, False)}
    flops = {route: (c[0] if isinstance(c, list) else c)["flops"] for route, c in flops.items()}
    assert flops[True] < flops[False]


def test_a_truncated_chain_keeps_the_expectation_of_its_own_rho(x64, theta):
    """The chain's rho is the truncated, renormalised state's: its
    expectation is that rho's, not the exact light cone's."""
    angles = jnp.asarray(theta, jnp.float32)
    circuit = tn_core.MPSCircuit(N, jnp.complex64, max_bond=1)
    value = float(_expectation(angles, circuit))
    want = 0.0
    for wires, letters, c in zip(OBS["wires"], OBS["observables"], OBS["coefficient"]):
        operator = np.ones((1, 1))
        for letter in letters:
            operator = np.kron(operator, PAULI[letter])
        want += c * np.trace(np.asarray(circuit.reduced_density_matrix(wires)) @ operator).real
    assert abs(value - want) < 1e-5
    assert abs(value - _oracle(theta)) > 1e-2  # the truncation shows


def _brickwork_oracle(theta, n, words):
    """sum_i <Z..> of ``words[i]`` on wires (i, i + 1) for the RY + CZ brickwork of ``theta`` [depth, n], dense."""
    psi = np.zeros(2**n, np.complex128)
    psi[0] = 1
    index = np.arange(2**n)
    bit = [(index >> (n - 1 - w)) & 1 for w in range(n)]
    for layer, angles in enumerate(theta):
        for w, a in enumerate(angles):
            ry = np.array([[np.cos(a / 2), -np.sin(a / 2)], [np.sin(a / 2), np.cos(a / 2)]])
            psi = np.moveaxis(np.tensordot(ry, psi.reshape((2,) * n), axes=([1], [w])), 0, w).reshape(-1)
        for w in range(layer % 2, n - 1, 2):
            psi = np.where(bit[w] & bit[w + 1], -psi, psi)
    total = 0.0
    for i, letters in enumerate(words):
        phi = psi.reshape((2,) * n)
        for w, letter in zip((i, i + 1), letters):
            phi = np.moveaxis(np.tensordot(PAULI[letter], phi, axes=([1], [w])), 0, w)
        total += np.vdot(psi, phi.reshape(-1)).real
    return total


@pytest.mark.parametrize("words", [
    ["ZZ"] * 9,  # one diagonal word: no row is taken
    ["XY"] * 9,  # one word for every term of a group
    ["XX", "ZZ", "YZ", "XY", "ZX", "YY", "XZ", "ZY", "YX"],  # words differ within a group
])
def test_terms_of_one_cone_structure_against_the_dense_state(words):
    """A translation-invariant circuit contracts the terms whose cones match
    as one group, whatever their Pauli words: value and gradient against the
    dense state."""
    n, depth = 10, 3

    def ours(t):
        circuit = tn_core.Circuit(n, jnp.complex64)
        for layer in range(depth):
            for w in range(n):
                circuit.ry([w], theta=t[layer, w])
            for w in range(layer % 2, n - 1, 2):
                circuit.cz([w, w + 1])
        return circuit.expectation({"wires": [[i, i + 1] for i in range(n - 1)],
                                    "observables": [list(word) for word in words], "coefficient": [1.0] * (n - 1)})

    theta = np.random.default_rng(5).uniform(-np.pi, np.pi, (depth, n))
    angles = jnp.asarray(theta, jnp.float32)
    assert abs(float(jax.jit(ours)(angles)) - _brickwork_oracle(theta, n, words)) < 1e-5
    gradient = _differences(lambda t: _brickwork_oracle(t.reshape(depth, n), n, words), theta.ravel(), 1e-6)
    np.testing.assert_allclose(np.asarray(jax.jit(jax.grad(ours))(angles)).ravel(), gradient, atol=1e-4)


@pytest.mark.parametrize("equation, shapes", [
    ("ab,bc->ac", [(2, 2), (2, 2)]),  # a product of matrices
    ("abc,cb->a", [(2, 4, 2), (2, 4)]),  # two summed indices, transposed
    ("ab,c->cab", [(2, 2), (2,)]),  # an outer product: nothing summed
    ("ab,bcd->da", [(8, 8), (8, 4, 2)]),  # too large for the broadcast form: einsum
    ("aab,bc->c", [(2, 2, 2), (2, 2)]),  # a repeated index (a diagonal): einsum
])
def test_pairwise_contractions_equal_einsum(equation, shapes):
    from pytorvane.qnn.vqc.tn.tn_core.circuit import _pairwise

    rng = np.random.default_rng(3)
    operands = [rng.normal(size=s) + 1j * rng.normal(size=s) for s in shapes]
    got = _pairwise(equation, [jnp.asarray(a, jnp.complex64) for a in operands])
    np.testing.assert_allclose(np.asarray(got), np.einsum(equation, *operands), atol=1e-5)


@pytest.mark.parametrize("index", [
    np.array([[0, 2, 2], [1, 0, 3]]),  # rows taken twice, in any order
    np.array([[4, 4, 4, 4]]),  # one row taken by every entry, the others by none
    np.array([3]),  # one entry
])
def test_take_and_its_derivatives_equal_indexing(index):
    """The take's tangent is a scatter written for its transpose: value,
    gradient, forward mode and curvature must be those of plain indexing,
    mapped over a batch as inside a compiled call."""
    from pytorvane.qnn.vqc.tn.tn_core.circuit import _take

    rng = np.random.default_rng(5)
    source = jnp.asarray(rng.normal(size=(3, 5, 2)) + 1j * rng.normal(size=(3, 5, 2)), jnp.complex64)
    weights = jnp.asarray(rng.normal(size=(3,) + index.shape + (2,)), jnp.float32)

    def loss(take):
        return lambda s: jnp.sum(weights * jnp.abs(jax.vmap(take)(jnp.sin(s))) ** 2)

    ours, plain = loss(lambda s: _take(s, index)), loss(lambda s: s[index])
    v = jnp.asarray(rng.normal(size=source.shape), jnp.complex64)
    np.testing.assert_allclose(ours(source), plain(source), rtol=1e-6)
    np.testing.assert_allclose(jax.grad(ours)(source), jax.grad(plain)(source), rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(jax.jvp(ours, (source,), (v,))[1], jax.jvp(plain, (source,), (v,))[1], rtol=1e-5)
    np.testing.assert_allclose(jax.jvp(jax.grad(ours), (source,), (v,))[1],
                               jax.jvp(jax.grad(plain), (source,), (v,))[1], rtol=1e-4, atol=1e-5)


@pytest.mark.parametrize("equation, shapes", [
    ("abk,kc->abc", [(2, 2, 4), (4, 2)]),  # a short sum: broadcast, as are both transposes
    ("ak,kc->ac", [(64, 4), (4, 64)]),  # a short sum whose transposes sum 64 terms: dots
    ("ak,bk->ab", [(4, 64), (2, 64)]),  # a long sum (a dot) whose transposes sum 2 and 4 terms
    ("hak,hkb->hab", [(3, 16, 8), (3, 8, 64)]),  # a shared index kept: batched products
    ("ab,bcd->da", [(8, 8), (8, 4, 2)]),  # indices out of order on both sides
    ("abz,bc->ca", [(4, 2, 3), (2, 4)]),  # z only in one operand and summed away
])
def test_products_and_their_derivatives_equal_einsum(equation, shapes):
    """Each product and each term of its tangent pick a dot or a broadcast
    sum by their own sizes: value, gradient, forward mode and curvature
    (mapped over a batch, as inside a compiled call) against plain einsum."""
    from pytorvane.qnn.vqc.tn.tn_core.circuit import _pairwise

    rng = np.random.default_rng(4)
    operands = [jnp.asarray(rng.normal(size=(2,) + s) + 1j * rng.normal(size=(2,) + s), jnp.complex64)
                for s in shapes]

    def loss(product):
        return lambda a, b: jnp.sum(jnp.abs(jax.vmap(product)(jnp.sin(a), b)) ** 2)

    ours = loss(lambda a, b: _pairwise(equation, [a, b]))
    plain = loss(lambda a, b: jnp.einsum(equation, a, b))
    want = np.einsum(equation, *[np.asarray(x[0], np.complex128) for x in operands])
    np.testing.assert_allclose(np.asarray(_pairwise(equation, [x[0] for x in operands])), want, rtol=1e-5, atol=1e-5)
    scale = float(plain(*operands))
    np.testing.assert_allclose(ours(*operands), scale, rtol=1e-5)
    for g, h in zip(jax.grad(ours, (0, 1))(*operands), jax.grad(plain, (0, 1))(*operands)):
        np.testing.assert_allclose(g, h, rtol=1e-4, atol=1e-4 * scale)
    v = [jnp.asarray(rng.normal(size=x.shape), jnp.complex64) for x in operands]
    np.testing.assert_allclose(jax.jvp(ours, operands, v)[1], jax.jvp(plain, operands, v)[1], rtol=1e-4)
    curvature = [jax.jvp(lambda *x: jax.grad(f, (0, 1))(*x), operands, v)[1] for f in (ours, plain)]
    for g, h in zip(*curvature):
        np.testing.assert_allclose(g, h, rtol=1e-4, atol=1e-4 * scale)


@pytest.mark.parametrize("equation, shapes, leading", [
    ("ab,bc,cd,de->ae", [(2, 4), (4, 8), (8, 2), (2, 4)], None),  # a chain, in the named order
    ("abc,cd,bde,e->ad", [(2, 2, 2), (2, 2), (2, 2, 2), (2,)], None),  # a vector among the operands
    ("ax,by,xyc,czw->bwaz", [(2, 2), (2, 2), (2, 2, 2), (2, 2, 2)], 2),  # only the first two placed
    ("ab->ba", [(2, 4)], None),  # one operand: no product
])
def test_contractions_equal_einsum(equation, shapes, leading):
    """A network evaluated pair by pair, each product writing its indices
    in the order the next reads them: the named order at the end, or with
    ``leading`` those indices first (the others in any order, so the
    result is compared as half half^dagger)."""
    import opt_einsum

    from pytorvane.qnn.vqc.tn.tn_core.circuit import _contract

    rng = np.random.default_rng(6)
    operands = [rng.normal(size=s) + 1j * rng.normal(size=s) for s in shapes]
    expression = opt_einsum.contract_expression(equation, *shapes, optimize="greedy")
    got = np.asarray(_contract(expression, [jnp.asarray(a, jnp.complex64) for a in operands], leading))
    want = np.einsum(equation, *operands)
    if leading is None:
        np.testing.assert_allclose(got, want, atol=1e-4)
    else:
        side = int(np.prod(want.shape[:leading]))
        got, want = got.reshape(side, -1), want.reshape(side, -1)
        np.testing.assert_allclose(got @ got.conj().T, want @ want.conj().T, atol=1e-3)


def _dense_expectation(n, gates, obs, theta):
    """<psi|O|psi> of ``gates`` ((name, wires, angle count, dagger), angles from ``theta`` in order) on
    the dense complex128 state of ``n`` qubits."""
    psi, k = np.zeros((2,) * n, np.complex128), 0
    psi[(0,) * n] = 1
    for name, wires, count, dagger in gates:
        angles = None if count == 0 else jnp.asarray(theta[k:k + count], jnp.float64)
        k += count
        psi = _on_wires(psi, np.asarray(builders.gate_matrix(name, angles, jnp.complex128, dagger, len(wires))),
                        wires)
    return _pauli_sum(psi, obs)


_DENSE_START = [("ry", [w], 1, False) for w in range(4)] + [("cnot", [0, 1], 0, False), ("crx", [2, 3], 1, False),
                                                              ("cnot", [1, 2], 0, False)]


@pytest.mark.parametrize("gates, obs", [
    # diagonal gates of every form at the end: controlled, of variable width, daggered, on and off the terms
    (_DENSE_START + [("cz", [1, 2], 0, False), ("crz", [0, 3], 1, False), ("rzz", [2, 3], 1, True),
                     ("phaseshift", [1], 1, True), ("multirz", [0, 1, 2], 1, False),
                     ("controlledphaseshift", [3, 2, 1], 1, False), ("t", [0], 0, True)],
     {"wires": [[0, 1], [2], [1, 2, 3], [1], [3, 0]], "observables": [["Z", "Z"], ["Z"], ["Z", "I", "Z"], ["X"],
                                                                       ["Y", "Z"]],
      "coefficient": [0.7, -1.3, 0.4, 2.0, 0.9]}),
    # a dense gate after a diagonal one on the cone keeps it; one off the cone cancels first
    (_DENSE_START + [("rz", [0], 1, False), ("cz", [0, 1], 0, False), ("rx", [1], 1, False),
                     ("cz", [2, 3], 0, False), ("hadamard", [3], 0, False)],
     {"wires": [[0, 1], [2], [0]], "observables": [["Z", "Z"], ["Z"], ["Z"]], "coefficient": [1.0, 0.5, -0.8]}),
])
def test_diagonal_gates_at_the_end_of_a_diagonal_terms_cone(x64, gates, obs):
    """A Z-string's cone leaves out the diagonal gates at its end: value
    and gradient against the dense state, for terms with and without them."""
    n, count = 4, sum(k for _, _, k, _ in gates)

    def ours(t):
        circuit, k = tn_core.Circuit(n, jnp.complex64), 0
        for name, wires, m, dagger in gates:
            circuit.gate(name, wires, None if m == 0 else t[k:k + m], dagger)
            k += m
        return circuit.expectation(obs)

    theta = np.random.default_rng(8).uniform(-np.pi, np.pi, count)
    angles = jnp.asarray(theta, jnp.float32)
    assert abs(float(jax.jit(ours)(angles)) - _dense_expectation(n, gates, obs, theta)) < 1e-5
    gradient = _differences(lambda t: _dense_expectation(n, gates, obs, t), theta, 1e-6)
    np.testing.assert_allclose(np.asarray(jax.jit(jax.grad(ours))(angles)), gradient, atol=1e-4)


def test_the_final_cz_layer_leaves_a_z_strings_cone():
    """The brickwork's last CZ layer commutes with <Z_i Z_i+1>: the cone
    keeps none of it and is narrower, while a rho of the same wires needs it."""
    n, depth = 12, 3
    circuit = tn_core.Circuit(n, jnp.complex64)
    for layer in range(depth):
        for w in range(n):
            circuit.ry([w], theta=0.3)
        for w in range(layer % 2, n - 1, 2):
            circuit.cz([w, w + 1])
    last = {i for i, op in enumerate(circuit._ops) if op.name == "cz" and i > len(circuit._ops) - n // 2}
    (narrow, _, _), kept = circuit._light_cone([5, 6], diagonal=True)
    (wide, _, _), every = circuit._light_cone([5, 6])
    assert not last & set(kept) and last & set(every) and narrow < wide


def test_gates_taken_for_diagonal_have_diagonal_matrices():
    """The cones trust ``is_diagonal``: every registry gate it names must
    build a diagonal matrix at generic angles, daggered or not."""
    rng = np.random.default_rng(9)
    named = [name for name, b in builders.jax_builders().items() if builders.is_diagonal(name)]
    assert {"cz", "rz", "crz", "multirz"} <= set(named)
    for name in named:
        builder = builders.jax_builders()[name]
        width = builder.row["wires"] or builder.row["min_wires"] + 1
        angles = rng.uniform(-np.pi, np.pi, builder.num_params) if builder.num_params else None
        for dagger in (False, True):
            matrix = np.asarray(builders.gate_matrix(name, angles, jnp.complex64, dagger, width))
            assert np.allclose(matrix, np.diag(np.diag(matrix))), name
    assert not any(builders.is_diagonal(name) for name in ("ry", "cnot", "hadamard", "no such gate"))
