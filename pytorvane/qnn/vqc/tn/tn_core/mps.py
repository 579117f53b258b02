"""A matrix-product-state circuit in JAX.

The state is a chain of site tensors [left bond, 2, right bond]. A gate on
several wires is applied by swapping its wires next to each other, merging
their sites, applying the matrix and splitting the block again by singular
value decompositions, each keeping at most ``max_bond`` singular values (the
truncation). Shapes stay static, so the circuit traces under ``jax.jit``.
Local quantities come from reduced density matrices contracted along the
chain; they are normalised by the state's norm, which truncation lowers.
The circuit is not differentiable (see ``_truncating_svd``).
"""

import functools

from pytorvane.qnn.vqc.tn.tn_core.circuit import Circuit, _check_state_size, _wire_list
from pytorvane.qnn.vqc.tn.tn_core.jax_tn import builders

DEFAULT_MAX_BOND = 64


def _jnp():
    import jax.numpy as jnp

    return jnp


_NO_GRADIENT = ("gradients through the matrix-product-state circuit are not supported: the SVD of its "
                "truncation has no stable derivative at the repeated singular values of typical states; use "
                "the light-cone circuit (use_mps=False) to differentiate")


@functools.cache
def _truncating_svd():
    """The SVD of the bond splits. Its derivative at repeated (often zero)
    singular values is not finite: a backward pass refuses instead of
    returning NaN gradients."""
    import jax

    @jax.custom_vjp
    def svd(block):
        return _jnp().linalg.svd(block, full_matrices=False)

    def forward(block):
        return svd(block), None

    def backward(_, cotangents):
        raise NotImplementedError(_NO_GRADIENT)

    svd.defvjp(forward, backward)
    return svd


class MPSCircuit(Circuit):
    """A circuit on ``num_wires`` qubits kept as a matrix-product state of bond at most ``max_bond``."""

    def __init__(self, num_wires, dtype=None, max_bond=None):
        super().__init__(num_wires, dtype)
        self.max_bond = int(DEFAULT_MAX_BOND if max_bond is None else max_bond)
        if self.max_bond < 1:
            raise ValueError(f"max_bond should be at least 1, got {max_bond}")
        zero = _jnp().zeros((1, 2, 1), dtype=self.dtype).at[0, 0, 0].set(1)
        self._sites = [zero] * self.num_wires
        self._swap = builders.gate_matrix("swap", None, self.dtype)

    def _add(self, op):
        # Gates are applied to the chain as they come (nothing is kept to build later).
        matrix = op.matrix
        if matrix is None:
            matrix = builders.gate_matrix(op.name, op.params, self.dtype, op.dagger, len(op.wires))
        self._apply(matrix, list(op.wires))

    # ---- gates -------------------------------------------------------------------------

    def _apply(self, matrix, wires):
        if len(wires) == 1:
            w = wires[0]
            self._sites[w] = _jnp().einsum("st,atb->asb", matrix, self._sites[w])
            return
        # Bring the wires, in their order, to the sites start .. start+k-1 by swaps.
        start, moves = min(wires), []
        for offset, w in enumerate(wires):
            target = start + offset
            position = self._position(w, moves)
            while position > target:
                self._apply_block(self._swap, position - 1, 2)
                moves.append(position - 1)
                position -= 1
            while position < target:
                self._apply_block(self._swap, position, 2)
                moves.append(position)
                position += 1
        self._apply_block(matrix, start, len(wires))
        for site in reversed(moves):
            self._apply_block(self._swap, site, 2)

    @staticmethod
    def _position(wire, moves):
        # Where ``wire`` sits after the adjacent swaps ``moves`` (site i with i + 1).
        position = wire
        for site in moves:
            if position == site:
                position = site + 1
            elif position == site + 1:
                position = site
        return position

    def _apply_block(self, matrix, start, k):
        jnp = _jnp()
        block = self._sites[start]
        for i in range(1, k):
            block = jnp.tensordot(block, self._sites[start + i], axes=(-1, 0))
        left, right = block.shape[0], block.shape[-1]
        block = block.reshape(left, 2**k, right)
        block = jnp.einsum("st,atb->asb", matrix, block)
        for i in range(k - 1):
            rest = 2 ** (k - 1 - i)
            block = block.reshape(block.shape[0] * 2, rest * right)
            u, s, vh = _truncating_svd()(block)
            keep = min(self.max_bond, s.shape[0])
            u, s, vh = u[:, :keep], s[:keep], vh[:keep]
            self._sites[start + i] = u.reshape(-1, 2, keep)
            block = (s[:, None].astype(self.dtype) * vh).reshape(keep, rest, right)
        self._sites[start + k - 1] = block.reshape(block.shape[0], 2, right)

    # ---- quantities ----------------------------------------------------------------------

    def state(self):
        jnp = _jnp()
        _check_state_size(self.num_wires)
        psi = self._sites[0]
        for site in self._sites[1:]:
            psi = jnp.tensordot(psi, site, axes=(-1, 0))
        return psi.reshape(-1)

    def reduced_density_matrix(self, wires):
        jnp = _jnp()
        wires = _wire_list(wires, self.num_wires)
        env = jnp.ones((1, 1, 1), dtype=self.dtype)  # [ket bond, bra bond, open indices]
        opened = []
        for w, site in enumerate(self._sites):
            if w in wires:
                env = jnp.einsum("abo,asc,btd->cdost", env, site, jnp.conj(site))
                env = env.reshape(env.shape[0], env.shape[1], -1)
                opened.append(w)
            else:
                env = jnp.einsum("abo,asc,bsd->cdo", env, site, jnp.conj(site))
        m = len(opened)
        rho = env.reshape((2, 2) * m)  # (ket, bra) per opened wire in site order
        order = [opened.index(w) for w in wires]
        rho = rho.transpose([2 * i for i in order] + [2 * i + 1 for i in order]).reshape(2**m, 2**m)
        return rho / jnp.trace(rho)

    def _reduced_density_matrices(self, wire_sets):
        # One chain sweep per wire set: the chain has no light cones to group.
        for position, wires in enumerate(wire_sets):
            yield [position], self.reduced_density_matrix(wires)[None]

    def truncation_norm(self):
        """<psi|psi> of the truncated state (1 when nothing was cut)."""
        jnp = _jnp()
        env = jnp.ones((1, 1), dtype=self.dtype)
        for site in self._sites:
            env = jnp.einsum("ab,asc,bsd->cd", env, site, jnp.conj(site))
        return jnp.real(env[0, 0])


def _install_mps_methods(cls):
    """The matrix-product-state gate methods, under the system names and the
    JAX-circuit names: ``method(*wires, theta=, phi=, lbd=)``, the angles as
    columns of one row. u2 is given as u3 with theta pi/2: a gate takes the
    last of the angles it is given, as many as it has."""
    from pytorvane.qnn.vqc.tn.tn_core.circuit import gate_method_names

    for name, jax_name in gate_method_names():
        method = _mps_method(name, builders.builder_of(name).num_params)
        for attr in filter(None, (name, jax_name)):
            setattr(cls, attr, method)
    return cls


def _mps_method(name, num_params):
    from pytorvane.qnn.vqc.tn.tn_core.circuit import wire_args

    def method(self, *wires, theta=None, phi=None, lbd=None):
        jnp = _jnp()
        given = [jnp.ravel(jnp.asarray(a)) for a in (theta, phi, lbd) if a is not None]
        params = jnp.concatenate(given[len(given) - num_params:]) if num_params and given else None
        self.gate(name, wire_args(wires), params)

    method.__name__ = name
    return method
