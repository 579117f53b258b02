"""A matrix-product-state circuit in JAX.

The state is a chain of site tensors [left bond, 2, right bond]. A gate on
several wires is applied by swapping its wires next to each other, merging
their sites, applying the matrix and splitting the block again by singular
value decompositions, each keeping at most ``max_bond`` singular values (the
truncation). Shapes stay static (every bond padded to one width), so the
circuit traces under ``jax.jit`` and its two-site steps scan as one.
Local quantities come from reduced density matrices contracted along the
chain; they are normalised by the state's norm, which truncation lowers.
The circuit is not differentiable (see ``_truncating_svd``).
"""

import functools

import numpy as np

from pytorvane.qnn.vqc.tn.tn_core.circuit import MAX_ELEMENTS, Circuit, _check_state_size, _wire_list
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
    """A circuit on ``num_wires`` qubits kept as a matrix-product state of bond at most ``max_bond``.

    Gates are kept as they come and the chain is built when a quantity is
    asked for. Every bond is padded to one width chi, the widest any bond can
    get (at most ``max_bond``; bounded by what each side of a cut holds and
    by the Schmidt rank of the gates across it), so all two-site steps have
    one shape and a run of them is one ``lax.scan``: the compiled program
    holds one SVD, not one per gate. A one-qubit gate is folded into
    the next two-site step on its wire (or applied to its site at the end);
    gate matrices come from one vectorised build per kind."""

    _KET_HALVES = False  # rho comes from the chain's sweep, normalised after truncation

    def __init__(self, num_wires, dtype=None, max_bond=None):
        super().__init__(num_wires, dtype)
        self.max_bond = int(DEFAULT_MAX_BOND if max_bond is None else max_bond)
        if self.max_bond < 1:
            raise ValueError(f"max_bond should be at least 1, got {max_bond}")
        self._sites = None
        self.bond = 1  # the padded width of every bond, set when the chain is built
        self._bounds = None  # the widest each bond can be, set with it

    def _add(self, op):
        super()._add(op)
        self._sites = None

    # ---- building the chain ----------------------------------------------------------------

    def _plan(self):
        """The circuit as a list of steps on the chain, each ``("pair", site,
        gate, left, right)`` (a 4x4 matrix on sites site, site + 1: ``gate``
        the op index or None for a swap, after the one-qubit ops ``left`` and
        ``right`` of the two wires), ``("block", site, k, op)`` (a gate of k
        >= 3 wires on sites site .. site + k - 1) or ``("single", site,
        ops)``; and the one-qubit ops left for each wire at the end."""
        n = self.num_wires
        steps, pending = [], [[] for _ in range(n)]
        where = list(range(n))  # site -> wire
        # bound[c + 1]: the widest the bond between sites c and c + 1 can be (the outer bonds are 1).
        bound = [1] * (n + 1)
        self.bond = 1

        def widen(start, k, rank):
            # A gate on sites start .. start + k - 1: each inner bond is at most what either side can hold.
            for i in range(k - 1):
                cut = start + i + 1
                width = min(bound[start] * 2 ** (i + 1), bound[start + k] * 2 ** (k - 1 - i), self.max_bond)
                bound[cut] = min(width, bound[cut] * rank) if k == 2 else width
                self.bond = max(self.bond, bound[cut])

        def pair(site, gate):
            a, b = where[site], where[site + 1]
            steps.append(("pair", site, gate, pending[a], pending[b]))
            pending[a], pending[b] = [], []
            widen(site, 2, 4 if gate is None else _schmidt_rank(self._ops[gate]))

        for i, op in enumerate(self._ops):
            wires = list(op.wires)
            if len(wires) == 1:
                pending[wires[0]].append(i)
                continue
            # Bring the wires, in their order, to the sites start .. start + k - 1 by adjacent swaps.
            start, moves = min(wires), []
            for offset, w in enumerate(wires):
                target, position = start + offset, where.index(w)
                while position != target:
                    site = position - 1 if position > target else position
                    pair(site, None)
                    where[site], where[site + 1] = where[site + 1], where[site]
                    moves.append(site)
                    position = where.index(w)
            if len(wires) == 2:
                pair(start, i)
            else:
                for site in range(start, start + len(wires)):
                    if pending[where[site]]:
                        steps.append(("single", site, pending[where[site]]))
                        pending[where[site]] = []
                steps.append(("block", start, len(wires), i))
                widen(start, len(wires), None)
            for site in reversed(moves):
                pair(site, None)
                where[site], where[site + 1] = where[site + 1], where[site]
        self._bounds = tuple(bound)
        return steps, pending

    def _chain(self):
        """The chain's sites stacked, [n, chi, 2, chi] (the state's first and
        last bonds live at index 0)."""
        if self._sites is not None:
            return self._sites
        jnp = _jnp()
        steps, final = self._plan()
        n, chi = self.num_wires, self.bond
        tensors = self._gate_tensors() if self._ops else None
        ones = _matrix_table(tensors, 1, self.dtype)
        twos = _matrix_table(tensors, 2, self.dtype)
        # The two-wire gates, the identity, then the swap the routing adds.
        twos = jnp.concatenate([twos, builders.gate_matrix("swap", None, self.dtype)[None]])
        swap = twos.shape[0] - 1
        sites = jnp.zeros((n, chi, 2, chi), dtype=self.dtype).at[:, 0, 0, 0].set(1)
        run = []
        for step in steps + [None]:
            if step is not None and step[0] == "pair":
                run.append(step)
                continue
            if run:
                gates = twos[np.array([swap if gate is None else tensors.slot[gate] for _, _, gate, _, _ in run])]
                left = _products(ones, [[tensors.slot[i] for i in step[3]] for step in run], self.dtype)
                right = _products(ones, [[tensors.slot[i] for i in step[4]] for step in run], self.dtype)
                folded = gates @ jnp.einsum("sab,scd->sacbd", left, right).reshape(-1, 4, 4)
                sites = _scan_pairs(sites, np.array([step[1] for step in run]), folded, chi)
                run = []
            if step is None:
                break
            if step[0] == "single":
                (factor,) = _products(ones, [[tensors.slot[i] for i in step[2]]], self.dtype)
                sites = sites.at[step[1]].set(jnp.einsum("st,atb->asb", factor, sites[step[1]]))
            else:
                _, site, k, op = step
                matrix = tensors.ket[k][tensors.slot[op]].reshape(2**k, 2**k)
                sites = _apply_block(sites, matrix, site, k, chi)
        if any(final):
            factors = _products(ones, [[tensors.slot[i] for i in ops] for ops in final], self.dtype)
            sites = jnp.einsum("nst,natb->nasb", factors, sites)
        self._sites = sites
        return sites

    def _site_list(self):
        """The sites as [left, 2, right] tensors, each bond cut to the widest
        it can be (the outer ones to 1): the padding beyond holds zeros, and
        left in, it would multiply the size of a contraction along the chain."""
        sites, bounds = self._chain(), self._bounds
        return [sites[i][:bounds[i], :, :bounds[i + 1]] for i in range(self.num_wires)]

    # ---- quantities ----------------------------------------------------------------------

    def state(self):
        jnp = _jnp()
        _check_state_size(self.num_wires)
        sites = self._site_list()
        psi = sites[0]
        for site in sites[1:]:
            psi = jnp.tensordot(psi, site, axes=(-1, 0))
        return psi.reshape(-1)

    def reduced_density_matrix(self, wires):
        jnp = _jnp()
        wires, env = self._open(wires, diagonal=False)
        m = len(wires)
        rho = env.reshape(2**m, 2**m)
        return rho / jnp.trace(rho)

    def probability(self, wires):
        # The diagonal alone: its environment holds 2**m entries per bond pair, rho's 4**m.
        jnp = _jnp()
        wires, env = self._open(wires, diagonal=True)
        p = jnp.real(env).reshape(-1)
        return p / jnp.sum(p)

    def _open(self, wires, diagonal):
        """The chain contracted with its conjugate, ``wires`` left open: their
        (ket, bra) index pairs (one shared index each when ``diagonal``), in
        the order asked for, as [2, 2] * m (or [2] * m)."""
        jnp = _jnp()
        wires = _wire_list(wires, self.num_wires)
        m = len(wires)
        sites, chi = self._chain(), self.bond
        # The largest array: a sweep step's product of the environment and one site.
        largest = 2 * chi * chi * (2 if diagonal else 4) ** m
        if largest > MAX_ELEMENTS:
            what = "probabilities" if diagonal else "reduced density matrix"
            raise ValueError(f"the {what} of {m} wires on the matrix-product state of bond {chi} needs an "
                             f"intermediate of {largest} elements (more than {MAX_ELEMENTS}): ask for fewer "
                             "wires at once")
        step = "abo,asc,bsd->cdos" if diagonal else "abo,asc,btd->cdost"
        env = _boundary(chi, self.dtype)  # [ket bond, bra bond, open indices]
        opened, position = sorted(wires), 0
        for w in opened:
            env = _sweep(env, sites[position:w])
            env = jnp.einsum(step, env, sites[w], jnp.conj(sites[w])).reshape(chi, chi, -1)
            position = w + 1
        env = _sweep(env, sites[position:])
        order = [opened.index(w) for w in wires]
        if diagonal:
            return wires, env[0, 0].reshape((2,) * m).transpose(order)
        # (ket, bra) per opened wire in site order -> kets then bras, in the order asked for
        env = env[0, 0].reshape((2, 2) * m)
        return wires, env.transpose([2 * i for i in order] + [2 * i + 1 for i in order])

    def _reduced_density_matrices(self, wire_sets):
        # One chain sweep per wire set: the chain has no light cones to group.
        for position, wires in enumerate(wire_sets):
            yield [position], self.reduced_density_matrix(wires)[None]

    def truncation_norm(self):
        """<psi|psi> of the truncated state (1 when nothing was cut)."""
        sites = self._chain()
        env = _sweep(_boundary(self.bond, self.dtype), sites)
        return _jnp().real(env[0, 0, 0])


def _boundary(chi, dtype):
    # The chain's outer bonds carry the state at index 0.
    return _jnp().zeros((chi, chi, 1), dtype=dtype).at[0, 0, 0].set(1)


def _sweep(env, sites):
    """The environment [chi, chi, open] carried over ``sites`` ([count, chi, 2,
    chi], none of them opened): one scan, whatever their number."""
    if sites.shape[0] == 0:
        return env
    import jax

    jnp = _jnp()

    def step(env, site):
        return jnp.einsum("abo,asc,bsd->cdo", env, site, jnp.conj(site)), None

    return jax.lax.scan(step, env, sites)[0]


@functools.lru_cache(maxsize=None)
def _kind_schmidt_rank(name, dagger):
    """The operator Schmidt rank of a two-wire registry gate across its two
    wires, at generic angles (the most a gate of the kind widens a bond by)."""
    import jax

    builder = builders.builder_of(name)
    params = np.linspace(0.3, 1.1, builder.num_params) if builder.num_params else None
    with jax.ensure_compile_time_eval():
        matrix = np.asarray(builders.gate_matrix(name, params, np.complex64, dagger, 2), np.complex128)
    blocks = matrix.reshape(2, 2, 2, 2).transpose(0, 2, 1, 3).reshape(4, 4)
    return int(np.linalg.matrix_rank(blocks, tol=1e-5))  # the matrix is built in single precision


def _schmidt_rank(op):
    # An explicit matrix may be anything: rank 4.
    return 4 if op.name is None else _kind_schmidt_rank(op.name, op.dagger)


def _matrix_table(tensors, width, dtype):
    """The [count + 1, 2**w, 2**w] matrices of the circuit's gates of ``width``
    wires, the identity appended last (the index of an empty slot)."""
    jnp = _jnp()
    side = 2**width
    eye = jnp.eye(side, dtype=dtype)[None]
    if tensors is None or width not in tensors.ket:
        return eye
    return jnp.concatenate([tensors.ket[width].reshape(-1, side, side), eye])


def _products(table, lists, dtype):
    """[len(lists), 2, 2]: for each list of one-qubit slots, the product of
    their matrices in the order applied (identity for an empty list), by one
    gather and as many batched products as the longest list is long."""
    length = max([len(slots) for slots in lists] + [1])
    identity = table.shape[0] - 1
    index = np.array([slots + [identity] * (length - len(slots)) for slots in lists], dtype=np.int64)
    gathered = table[index]
    product = gathered[:, 0]
    for j in range(1, length):
        product = gathered[:, j] @ product
    return product


# Singular values below this many units of rounding of the largest are taken
# as the SVD's noise, which stays within a few units; cutting a genuine one
# that small changes the state by no more than the rounding already does.
_SVD_NOISE = 16


def _cut(block, chi):
    """``block`` as left @ right through a bond of ``chi`` by its SVD, the
    largest singular values kept. Each side takes the square root of the
    singular values: the directions of zero singular values (an SVD fills
    them in arbitrarily) then vanish on both sides, where kept on one side
    they would reach, through the padded bonds, blocks cut later and crowd
    out the state's own singular values."""
    jnp = _jnp()
    u, s, vh = _truncating_svd()(block)
    # Rounding noise of the SVD is zeroed (not dropped: the bond keeps its width):
    # kept, its arbitrary directions would be carried into every later cut.
    s = s[:chi]
    s = jnp.where(s > _SVD_NOISE * jnp.finfo(s.dtype).eps * s[0], s, 0)
    root = jnp.sqrt(s).astype(block.dtype)
    return u[:, :chi] * root[None, :], root[:, None] * vh[:chi]


def _split(block, k, chi, sites, start):
    """Write the k-site ``block`` [chi, 2**k, chi] back into ``sites`` as k
    sites by SVDs from the left, each bond truncated to ``chi``."""
    jnp = _jnp()
    for i in range(k - 1):
        rest = 2 ** (k - 1 - i)
        left, block = _cut(block.reshape(block.shape[0] * 2, rest * chi), chi)
        sites = sites.at[start + i].set(left.reshape(chi, 2, chi))
        block = block.reshape(chi, rest, chi)
    return sites.at[start + k - 1].set(block.reshape(chi, 2, chi))


def _apply_block(sites, matrix, start, k, chi):
    jnp = _jnp()
    block = sites[start]
    for i in range(1, k):
        block = jnp.tensordot(block, sites[start + i], axes=(-1, 0))
    block = jnp.einsum("st,atb->asb", matrix, block.reshape(chi, 2**k, chi))
    return _split(block, k, chi, sites, start)


def _scan_pairs(sites, positions, matrices, chi):
    """Two-site steps in order: matrices[j] ([4, 4]) on sites positions[j] and
    positions[j] + 1, one ``lax.scan`` over them."""
    import jax

    jnp = _jnp()

    def step(sites, step_input):
        site, matrix = step_input
        pair = jax.lax.dynamic_slice_in_dim(sites, site, 2)
        block = jnp.tensordot(pair[0], pair[1], axes=(-1, 0)).reshape(chi, 4, chi)
        block = jnp.einsum("st,atb->asb", matrix, block)
        first, second = _cut(block.reshape(2 * chi, 2 * chi), chi)
        first, second = first.reshape(chi, 2, chi), second.reshape(chi, 2, chi)
        return jax.lax.dynamic_update_slice_in_dim(sites, jnp.stack([first, second]), site, 0), None

    sites, _ = jax.lax.scan(step, sites, (jnp.asarray(positions, dtype=jnp.int32), matrices))
    return sites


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
