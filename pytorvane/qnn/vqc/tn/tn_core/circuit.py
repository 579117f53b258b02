"""A JAX tensor-network circuit.

Gates are kept as tensors on wire edges; nothing is contracted until a
quantity is asked for. Local quantities (Pauli-term expectations, marginal
probabilities, reduced density matrices, purities, variances) are contracted
as one <psi| ... |psi> network over the backward light cone of the wires they
concern: a gate that touches no wire of the cone cancels against its adjoint
and is left out, so a low-depth circuit on many qubits contracts a network of
a dozen qubits. Contraction orders come from opt_einsum (greedy) and are kept
per network structure, so a compiled call that traces the same circuit again
finds its order at once. Only ``state()`` builds the full 2**n amplitudes.

Wire order: wire 0 is the most significant bit of an amplitude index; the
rows of a reduced density matrix follow the wires in the order asked for.
"""

import functools

import numpy as np

from pytorvane.qnn.vqc.tn.tn_core.jax_tn import builders

_PAULI = {
    "I": np.eye(2), "X": np.array([[0, 1], [1, 0]]), "Y": np.array([[0, -1j], [1j, 0]]),
    "Z": np.diag([1, -1]), "H": np.array([[1, 1], [1, -1]]) / np.sqrt(2),
}


# The largest array a contraction or a state may build (2**30 amplitudes: 8 GiB in complex64).
MAX_ELEMENTS = 2**30


def _jnp():
    import jax.numpy as jnp

    return jnp


@functools.lru_cache(maxsize=4096)
def _light_cone_expression(n_qubits, gate_wires, open_wires):
    """The contraction of rho on ``open_wires`` for a circuit on ``n_qubits``
    (already restricted to the light cone) whose gates act on ``gate_wires``.
    Operands: one |0> vector per qubit, the gates, then the same conjugated;
    output: the ket indices of the open wires, then their bra indices."""
    import opt_einsum

    counter = iter(range(10**9))

    def chain():
        current = [next(counter) for _ in range(n_qubits)]
        terms = [[label] for label in current]
        for wires in gate_wires:
            outs = [next(counter) for _ in wires]
            terms.append(outs + [current[w] for w in wires])
            for w, label in zip(wires, outs):
                current[w] = label
        return terms, current

    ket, ket_final = chain()
    bra, bra_final = chain()
    # Wires not kept open are traced out: the bra ends on the ket's index.
    rename = {bra_final[w]: ket_final[w] for w in range(n_qubits) if w not in open_wires}
    bra = [[rename.get(label, label) for label in term] for term in bra]
    output = [ket_final[w] for w in open_wires] + [bra_final[w] for w in open_wires]
    symbol = opt_einsum.get_symbol
    equation = ",".join("".join(symbol(i) for i in term) for term in ket + bra) + "->" + "".join(
        symbol(i) for i in output)
    shapes = [(2,)] * n_qubits + [(2,) * (2 * len(w)) for w in gate_wires]
    path, info = opt_einsum.contract_path(equation, *(shapes + shapes), shapes=True, optimize="greedy")
    if info.largest_intermediate > MAX_ELEMENTS:
        raise ValueError(f"the light cone of {n_qubits} qubits needs an intermediate of "
                         f"{info.largest_intermediate} elements (more than {MAX_ELEMENTS}): the quantity is not "
                         "local enough to contract")
    return opt_einsum.contract_expression(equation, *(shapes + shapes), optimize=path)


class Circuit:
    """A circuit on ``num_wires`` qubits in the complex JAX ``dtype``.

    Gate methods are named as the dispatch's JAX-circuit names (``h``, ``rx``,
    ``phase_shift``, ...) and take the wire list and the angles (``theta``;
    ``phi`` and ``lamda`` for u2 and u3); ``apply_gate`` takes an explicit
    matrix."""

    def __init__(self, num_wires, dtype=None):
        self.num_wires = int(num_wires)
        self.dtype = _jnp().complex64 if dtype is None else dtype
        self._ops = []

    # ---- building ------------------------------------------------------------------------

    def apply_gate(self, matrix, wires, name=None, use_dagger=False, unitary=None, const_vals=None,
                   param_tag=None, theta=None):
        """Apply ``matrix`` (or ``unitary``) on ``wires``, its adjoint when
        ``use_dagger``: built from the registry's inverse when the gate and
        its angles are known, else the conjugate transpose."""
        wires = [int(w) for w in ([wires] if isinstance(wires, int) else wires)]
        params = theta if theta is not None else (None if const_vals is None else _jnp().asarray(const_vals))
        if unitary is not None:
            matrix = unitary
        elif use_dagger and name is not None and builders.builder_of(name) is not None and (
                params is not None or builders.builder_of(name).num_params == 0):
            matrix = builders.gate_matrix(name, params, self.dtype, use_dagger=True)
            use_dagger = False
        matrix = _jnp().asarray(matrix, dtype=self.dtype)
        if use_dagger:
            matrix = _jnp().conj(matrix).T
        self._append(matrix, wires)

    def _append(self, matrix, wires):
        side = 2 ** len(wires)
        if matrix.shape != (side, side):
            raise ValueError(f"a gate on wires {wires} needs a {side}x{side} matrix, got shape {tuple(matrix.shape)}")
        if len(set(wires)) != len(wires) or min(wires) < 0 or max(wires) >= self.num_wires:
            raise ValueError(f"gate wires {wires} are not distinct wires of a {self.num_wires}-qubit circuit")
        self._ops.append((matrix, tuple(wires)))

    def gate(self, name, wires, params=None, use_dagger=False):
        """Apply the registry gate ``name`` with its packed ``params``."""
        wires = [wires] if isinstance(wires, int) else list(wires)
        self._append(builders.gate_matrix(name, params, self.dtype, use_dagger), wires)

    # ---- quantities ----------------------------------------------------------------------

    def state(self):
        """The 2**n amplitudes, as a flat vector."""
        jnp = _jnp()
        n = self.num_wires
        _check_state_size(n)
        psi = jnp.zeros(2**n, dtype=self.dtype).at[0].set(1).reshape((2,) * n)
        for matrix, wires in self._ops:
            k = len(wires)
            psi = jnp.tensordot(matrix.reshape((2,) * (2 * k)), psi, axes=(list(range(k, 2 * k)), list(wires)))
            psi = jnp.moveaxis(psi, list(range(k)), list(wires))
        return psi.reshape(-1)

    def reduced_density_matrix(self, wires):
        """rho of ``wires`` (in that order), [2**k, 2**k], from their light cone."""
        jnp = _jnp()
        wires = _wire_list(wires, self.num_wires)
        cone, kept = set(wires), []
        for matrix, gate_wires in reversed(self._ops):
            if cone.intersection(gate_wires):
                kept.append((matrix, gate_wires))
                cone.update(gate_wires)
        kept.reverse()
        local = {w: i for i, w in enumerate(sorted(cone))}
        gate_wires = tuple(tuple(local[w] for w in g) for _, g in kept)
        expression = _light_cone_expression(len(local), gate_wires, tuple(local[w] for w in wires))
        zero = jnp.zeros(2, dtype=self.dtype).at[0].set(1)
        kets = [zero] * len(local) + [m.reshape((2,) * (2 * len(g))) for m, g in kept]
        operands = kets + [jnp.conj(t) for t in kets]
        side = 2 ** len(wires)
        return expression(*operands, backend="jax").reshape(side, side)

    def expectation(self, obs):
        """<psi|O|psi> of one parsed Pauli sum (see ``maybe_parse_obs``)."""
        jnp = _jnp()
        total = None
        for wires, letters, coefficient in _terms(obs):
            rho = self.reduced_density_matrix(wires)
            value = jnp.real(jnp.sum(rho * _operator(letters, self.dtype).T)) * coefficient
            total = value if total is None else total + value
        return total

    def variance(self, obs):
        """<O^2> - <O>^2 of one parsed Pauli sum, from rho on the wires it acts on."""
        jnp = _jnp()
        terms = list(_terms(obs))
        support = sorted({w for wires, _, _ in terms for w in wires})
        operator = None
        for wires, letters, coefficient in terms:
            full = ["I"] * len(support)
            for w, letter in zip(wires, letters):
                full[support.index(w)] = letter
            part = _operator(full, self.dtype) * coefficient
            operator = part if operator is None else operator + part
        rho = self.reduced_density_matrix(support)
        mean = jnp.real(jnp.trace(rho @ operator))
        return jnp.real(jnp.trace(rho @ operator @ operator)) - mean**2

    def probability(self, wires):
        return _jnp().real(_jnp().diagonal(self.reduced_density_matrix(wires)))

    def density_matrix(self, indices):
        return self.reduced_density_matrix(indices)

    def purity(self, qubits):
        rho = self.reduced_density_matrix(qubits)
        return _jnp().real(_jnp().trace(rho @ rho))

    def hermitian_expectation(self, matrix, wires):
        rho = self.reduced_density_matrix(wires)
        return _jnp().real(_jnp().trace(rho @ _jnp().asarray(matrix, dtype=self.dtype)))


def _check_state_size(num_wires):
    if 2**num_wires > MAX_ELEMENTS:
        raise ValueError(f"the state of {num_wires} qubits has 2**{num_wires} amplitudes, more than {MAX_ELEMENTS}: "
                         "measure local quantities (expectations, probabilities of a few wires) instead")


def _wire_list(wires, num_wires):
    wires = [int(wires)] if isinstance(wires, (int, np.integer)) else [int(w) for w in wires]
    if not wires or len(set(wires)) != len(wires) or min(wires) < 0 or max(wires) >= num_wires:
        raise ValueError(f"wires {wires} are not distinct wires of a {num_wires}-qubit circuit")
    return wires


def _terms(obs):
    for wires, letters, coefficient in zip(obs["wires"], obs["observables"], obs["coefficient"]):
        wires = [wires] if isinstance(wires, (int, np.integer)) else list(wires)
        letters = [letters] if isinstance(letters, str) else list(letters)
        yield wires, [s.upper() for s in letters], float(coefficient)


def _operator(letters, dtype):
    matrix = np.ones((1, 1))
    for letter in letters:
        matrix = np.kron(matrix, _PAULI[letter])
    return _jnp().asarray(matrix, dtype=dtype)


def gate_method_names():
    """(registry name, JAX-circuit name or None) of every registry gate with a
    JAX matrix; the JAX-circuit names come from the dispatch's table."""
    from pytorvane.qnn.vqc.tn.common.qweave_utils import _JAX_GATE_MAP

    return [(name, _JAX_GATE_MAP.get(name)) for name in builders.jax_builders()]


def pack_angles(theta=None, phi=None, lamda=None):
    """The gate's angles as one packed vector: u3 (theta, phi, lamda), u2 (phi, lamda), u1 (lamda); else theta."""
    given = [a for a in (theta, phi, lamda) if a is not None]
    if not given:
        return None
    if len(given) == 1:
        return given[0]
    jnp = _jnp()
    return jnp.stack([jnp.ravel(jnp.asarray(a))[0] for a in given])


def _install_gate_methods(cls):
    """The JAX-circuit gate methods: ``method(wires, theta=, phi=, lamda=)``."""
    for name, jax_name in gate_method_names():
        if jax_name is not None:
            setattr(cls, jax_name, _gate_method(name, jax_name))
    return cls


def wire_args(wires):
    """Gate-method wires given as one list (JAX layout) or spread (matrix-product-state layout)."""
    if len(wires) == 1 and isinstance(wires[0], (list, tuple)):
        return list(wires[0])
    return list(wires)


def _gate_method(name, jax_name):
    def method(self, *wires, theta=None, phi=None, lamda=None):
        self.gate(name, wire_args(wires), pack_angles(theta, phi, lamda))

    method.__name__ = jax_name
    method.__doc__ = f"Apply {name} on ``wires``."
    return method
