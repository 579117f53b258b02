"""A JAX tensor-network circuit.

Gates are kept as tensors on wire edges; nothing is contracted until a
quantity is asked for. Local quantities (Pauli-term expectations, marginal
probabilities, reduced density matrices, purities, variances) are contracted
as the <psi| ... |psi> network of the backward light cone of the wires they
concern: a gate that touches no wire of the cone cancels against its adjoint
and is left out, as does, under a diagonal observable (a Z-string), a
diagonal gate at the cone's end, so a low-depth circuit on many qubits
contracts a network of a dozen qubits. The bra half of the network is the conjugate of the ket half,
so the ket half is contracted once and rho formed from it; a Pauli-sum
expectation is read from the ket half itself, and differentiated through the
ket alone (``_sandwich``). Contraction orders come from opt_einsum (greedy)
and are kept per network structure, so a compiled call that traces the same
circuit again finds its order at once.
Only ``state()`` builds the full 2**n amplitudes.

What a compiled call costs to build grows with the size of the traced
program, so the program is kept small: the matrices of all gates of one kind
come from one vectorised build, and the terms whose cones have the same
structure (in a translation-invariant circuit, all but those near the edges)
share one contraction mapped over them; the few cones near the edges join a
larger group whose cone holds theirs, their missing gates made identities.

Wire order: wire 0 is the most significant bit of an amplitude index; the
rows of a reduced density matrix follow the wires in the order asked for.
"""

import functools

import numpy as np

from pytorvane.qnn.vqc.tn.common.jax_gate_names import _JAX_GATE_MAP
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
    """The contraction of the ket half of the <psi|..|psi> network of a
    circuit on ``n_qubits`` (already restricted to the light cone) whose gates
    act on ``gate_wires``; its output holds the final indices of
    ``open_wires``, then those of the other qubits. The bra half is its
    conjugate, so it is contracted once: with the result A as
    [2**k open, rest], rho = A A^dagger.

    A gate's input on a wire still in |0> is its index 0, taken by a slice
    rather than contracted with a |0> vector. Returns the expression, for each
    gate the input positions (0 .. width-1) to take at 0, and the number of
    |0> vectors, one per qubit no gate touches, that precede the gates among
    the operands."""
    import opt_einsum

    current, fresh = list(range(n_qubits)), [True] * n_qubits
    gate_terms, fixed, counter = [], [], n_qubits
    for wires in gate_wires:
        outs = list(range(counter, counter + len(wires)))
        counter += len(wires)
        fixed.append(tuple(j for j, w in enumerate(wires) if fresh[w]))
        gate_terms.append(outs + [current[w] for w in wires if not fresh[w]])
        for w, label in zip(wires, outs):
            current[w], fresh[w] = label, False
    untouched = [w for w in range(n_qubits) if fresh[w]]
    terms = [[w] for w in untouched] + gate_terms
    output = [current[w] for w in open_wires] + [current[w] for w in range(n_qubits) if w not in open_wires]
    symbol = opt_einsum.get_symbol
    equation = ",".join("".join(symbol(i) for i in term) for term in terms) + "->" + "".join(
        symbol(i) for i in output)
    shapes = [(2,)] * len(untouched) + [(2,) * len(term) for term in gate_terms]
    path, info = opt_einsum.contract_path(equation, *shapes, shapes=True, optimize="greedy")
    largest = max(info.largest_intermediate, 4 ** len(open_wires))  # rho itself
    if largest > MAX_ELEMENTS:
        # Where the cone, not the result, is too large, a matrix-product state gets there.
        way = ("; a machine built as TNQEngine(n, use_mps=True) computes it on a matrix-product state"
               if 4 ** len(open_wires) <= MAX_ELEMENTS else "")
        raise ValueError(f"the light cone of {n_qubits} qubits needs an intermediate of "
                         f"{largest} elements (more than {MAX_ELEMENTS}): the quantity is not "
                         f"local enough to contract{way}")
    return opt_einsum.contract_expression(equation, *shapes, optimize=path), tuple(fixed), len(untouched)


# A pairwise contraction of at most this many products (the product of all
# its index sizes), or one that sums at most ``_ELEMENTWISE_SUMMED`` terms
# per entry, is a broadcast multiply and a sum rather than a dot. Under the
# vmaps over the batch and the cones, a dot of two batched gate tensors is a
# dot with batch dimensions, which XLA's CPU backend runs as one small matrix
# product per batch element: for a short sum (a gate's 2 or 4 inputs) that
# costs several times the one fused loop of the multiply and sum. Longer sums
# stay dots: XLA's fused reductions over them cost more than the products'
# overhead.
_ELEMENTWISE_PRODUCTS = 256
_ELEMENTWISE_SUMMED = 32


def _contract(expression, operands, leading=None):
    """Evaluate opt_einsum's ``expression`` pair by pair (``_pair``).

    Each product writes its indices in the order the next product that
    takes it reads them (``_write_orders``), where its layout allows, rather
    than in the order the expression names: a product reads its operands as
    a matrix product does, and an index order that differs is a transposed
    copy, in the backward pass too. The result follows the expression's
    order, or, given ``leading``, holds its first ``leading`` indices first
    and the others in any order (a cone's columns, which every use sums
    over)."""
    inputs, output = expression.contraction.split("->")
    first = output if leading is None else output[:leading]
    steps = [(positions, equation.split("->")[1]) for positions, _, equation, *_ in expression.contraction_list]
    operands = list(zip(operands, inputs.split(",")))
    for (positions, kept), (swap, order) in zip(steps, _write_orders(inputs.split(","), steps, first)):
        taken = [operands.pop(i) for i in positions]
        if len(taken) == 2:
            if swap:
                taken.reverse()
            operands.append(_pair(*taken[0], *taken[1], kept, order))
        else:
            (value, labels), = taken
            operands.append((_jnp().einsum(f"{labels}->{kept}", value), kept))
    value, labels = operands[0]
    return _reorder(value, labels, first + "".join(label for label in labels if label not in first)
                    if leading is not None else output)


def _write_orders(inputs, steps, first):
    """Per step of ``_contract``: whether its two operands swap (the first
    operand's own indices lead its product) and the order of indices its
    product should write (``_pair``'s ``first``): the one its consumer reads
    it in, found from the last step (which writes ``first`` first) back."""
    labels, made = [set(term) for term in inputs], [None] * len(inputs)
    taken_at = []
    for s, (positions, kept) in enumerate(steps):
        taken_at.append([(labels.pop(i), made.pop(i)) for i in positions])
        labels.append(set(kept))
        made.append(s)
    plan = [(False, "")] * len(steps)
    want = {len(steps) - 1: first + "".join(sorted(set(steps[-1][1]) - set(first)))} if steps else {}
    for s in range(len(steps) - 1, -1, -1):
        order, taken, kept = want.get(s, ""), taken_at[s], steps[s][1]
        if len(taken) != 2:
            continue
        (x, _), (y, _) = taken
        lead = next((label for label in order if label not in x or label not in y), None)
        swap = lead is not None and lead not in x
        if swap:
            taken = taken[::-1]
        plan[s] = (swap, order)

        def ranked(group):
            return [label for label in order if label in group] + sorted(group - set(order))

        (a, a_made), (b, b_made) = taken
        shared, summed = ranked(a & b & set(kept)), sorted((a & b) - set(kept))
        for own, source in ((a - b, a_made), (b - a, b_made)):
            if source is not None:
                want[source] = "".join(shared + ranked(own) + summed)
    return plan


def _reorder(value, labels, order):
    """``value`` with indices ``labels`` transposed to ``order``."""
    if labels == order:
        return value
    return _jnp().transpose(value, [labels.index(label) for label in order])


def _pairwise(equation, operands):
    """``einsum(equation, *operands)`` of two operands (``_pair``)."""
    inputs, output = equation.split("->")
    inputs = inputs.split(",")
    if len(operands) != 2:
        return _jnp().einsum(equation, *operands)
    value, labels = _pair(operands[0], inputs[0], operands[1], inputs[1], output)
    return _reorder(value, labels, output)


def _pair(a, a_labels, b, b_labels, kept, first=""):
    """The contraction of ``a`` and ``b`` (index labels ``a_labels`` and
    ``b_labels``, each label once) onto the labels ``kept``: (value, its
    labels), in the order shared, then ``a``'s own, then ``b``'s own; within
    each, the labels of ``first`` lead, in its order.

    Both operands are brought to a matrix product's layout, [shared, own,
    summed] (``_matmul``); a label only one of them has and no result keeps
    is summed out of it first."""
    jnp = _jnp()
    if len(set(a_labels)) != len(a_labels) or len(set(b_labels)) != len(b_labels):
        return jnp.einsum(f"{a_labels},{b_labels}->{kept}", a, b), kept
    operands = []
    for value, labels, other in ((a, a_labels, b_labels), (b, b_labels, a_labels)):
        alone = [j for j, label in enumerate(labels) if label not in kept and label not in other]
        if alone:
            value = jnp.sum(value, axis=tuple(alone))
            labels = "".join(label for j, label in enumerate(labels) if j not in alone)
        operands.append((value, labels))
    (a, a_labels), (b, b_labels) = operands

    def ordered(labels):
        return "".join(label for label in first if label in labels) + "".join(
            label for label in labels if label not in first)

    shared = ordered([label for label in a_labels if label in b_labels and label in kept])
    summed = "".join(label for label in a_labels if label in b_labels and label not in kept)
    own_a = ordered([label for label in a_labels if label not in b_labels])
    own_b = ordered([label for label in b_labels if label not in a_labels])
    size = dict(zip(a_labels, a.shape)) | dict(zip(b_labels, b.shape))

    def block(labels):
        return int(np.prod([size[label] for label in labels]))

    h, m, n, k = block(shared), block(own_a), block(own_b), block(summed)
    a3 = _reorder(a, a_labels, shared + own_a + summed).reshape(h, m, k)
    b3 = _reorder(b, b_labels, shared + own_b + summed).reshape(h, n, k)
    labels = shared + own_a + own_b
    return _matmul(a3, b3).reshape([size[label] for label in labels]), labels


def _broadcasts(h, m, n, k, summed):
    """Whether a product of [h, m, k] and [h, n, k] summing ``summed`` of
    those sizes per entry is a broadcast multiply and a sum (else a dot)."""
    return h * m * n * k <= _ELEMENTWISE_PRODUCTS or summed <= _ELEMENTWISE_SUMMED


def _product(a, b, broadcast):
    """[h, m, k] times [h, n, k] summed over k: [h, m, n]."""
    if broadcast:
        return _jnp().sum(a[:, :, None, :] * b[:, None, :, :], axis=3)
    import jax

    return jax.lax.dot_general(a, b, (((2,), (2,)), ((0,), (0,))))


def _matmul_value(a, b):
    (h, m, k), n = a.shape, b.shape[1]
    return _product(a, b, _broadcasts(h, m, n, k, k))


def _matmul_tangent(primals, tangents):
    """The tangent da.b + a.db, each term in the form of the product its
    transpose computes: the backward pass gets da from the cotangent and b
    summed over n, and db from a and the cotangent summed over m. A dot's
    transpose is a dot and a broadcast sum's a broadcast sum, so each term's
    form follows its transpose's sum, not the forward's."""
    from jax.custom_derivatives import SymbolicZero

    (a, b), (da, db) = primals, tangents
    (h, m, k), n = a.shape, b.shape[1]
    out = _matmul(a, b)
    tangent = None
    if not isinstance(da, SymbolicZero):
        tangent = _product(da, b, _broadcasts(h, m, n, k, n))
    if not isinstance(db, SymbolicZero):
        term = _product(a, db, _broadcasts(h, m, n, k, m))
        tangent = term if tangent is None else tangent + term
    return out, _jnp().zeros_like(out) if tangent is None else tangent


@functools.cache
def _matmul_rule():
    import jax

    rule = jax.custom_jvp(_matmul_value)
    rule.defjvp(_matmul_tangent, symbolic_zeros=True)
    return rule


def _matmul(a, b):
    """[h, m, k] times [h, n, k] summed over k: [h, m, n], its small products
    broadcast sums (``_broadcasts``)."""
    return _matmul_rule()(a, b)


def _take(source, index):
    """``source[index]`` for a static int array ``index``, differentiated
    through a tangent whose transpose is a gather: a gather's own transpose
    is a scatter-add, which XLA's CPU backend runs as a loop of one step per
    index (most of a backward pass over a few hundred gates), so the tangent
    is written as the scatter-add that spreads each row of ``source`` to the
    entries taking it, and the backward gathers each row's entries and sums
    them."""
    import jax

    jnp = _jnp()
    flat, count = index.reshape(-1), source.shape[0]
    counts = np.bincount(flat, minlength=count)
    # where[s, k]: the k-th entry taking row s; flat.size (an entry dropped) past its last
    where = np.full((count, max(int(counts.max(initial=0)), 1)), flat.size)
    order = np.argsort(flat, kind="stable")
    where[flat[order], np.arange(flat.size) - np.repeat(np.cumsum(counts) - counts, counts)] = order

    def spread(ds):
        rows = jnp.broadcast_to(ds[:, None], (count, where.shape[1]) + ds.shape[1:])
        out = jnp.zeros((flat.size + 1,) + ds.shape[1:], ds.dtype).at[where].add(rows)
        return out[:-1].reshape(index.shape + ds.shape[1:])

    @jax.custom_jvp
    def take(s):
        return s[index]

    @take.defjvp
    def tangent(primals, tangents):
        (s,), (ds,) = primals, tangents
        return take(s), spread(ds)

    return take(source)


class _Op:
    """One gate of a circuit: a registry gate by ``name`` and packed
    ``params`` (its matrix built with the others of its kind), or an explicit
    ``matrix``."""

    __slots__ = ("wires", "name", "params", "dagger", "matrix")

    def __init__(self, wires, name=None, params=None, dagger=False, matrix=None):
        self.wires, self.name, self.params, self.dagger, self.matrix = wires, name, params, dagger, matrix

    def kind(self):
        """Gates of one kind get their matrices from one vectorised build."""
        if self.matrix is not None:
            return None, len(self.wires), None, False
        shape = None if self.params is None else tuple(np.shape(self.params))
        return self.name, len(self.wires), shape, self.dagger

    def diagonal(self):
        """Whether the gate is a registry gate whose matrix is diagonal (an
        explicit matrix counts as dense)."""
        return self.matrix is None and builders.is_diagonal(self.name)


class _GateTensors:
    """The circuit's gate tensors, [count, 2, ..., 2] per gate width: gate i is
    ``ket[width][slot[i]]``."""

    def __init__(self, ops, dtype):
        jnp = _jnp()
        kinds = {}
        for i, op in enumerate(ops):
            kinds.setdefault(op.kind(), []).append(i)
        blocks, self.slot = {}, [0] * len(ops)
        for (name, width, _, dagger), members in kinds.items():
            if name is None:
                block = _stack([jnp.asarray(ops[i].matrix, dtype=dtype) for i in members])
            elif ops[members[0]].params is None:
                block = builders.gate_matrix(name, None, dtype, dagger, width)
                block = jnp.broadcast_to(block, (len(members),) + block.shape)
            else:
                import jax

                params = _stack([jnp.asarray(ops[i].params) for i in members])
                block = jax.vmap(lambda p, name=name, dagger=dagger, width=width: builders.gate_matrix(
                    name, p, dtype, dagger, width))(params)
            parts = blocks.setdefault(width, [])
            offset = sum(part.shape[0] for part in parts)
            for k, i in enumerate(members):
                self.slot[i] = offset + k
            parts.append(block)
        self.ket = {width: jnp.concatenate(parts).reshape((-1,) + (2,) * (2 * width))
                    for width, parts in blocks.items()}


# XLA on the CPU compiles every operand of a wide concatenation that is a
# slice (a gate angle taken from the input, say) as a kernel of its own, which
# costs compile time per gate; a concatenation of at most this many operands
# takes its slices into its own kernel.
_STACK_GROUP = 8


def _stack(values):
    """``jnp.stack(values)``, built as a tree of narrow concatenations."""
    jnp = _jnp()
    parts = [jnp.stack(values[i:i + _STACK_GROUP]) for i in range(0, len(values), _STACK_GROUP)]
    while len(parts) > 1:
        parts = [jnp.concatenate(parts[i:i + _STACK_GROUP]) for i in range(0, len(parts), _STACK_GROUP)]
    return parts[0]


class Circuit:
    """A circuit on ``num_wires`` qubits in the complex JAX ``dtype``.

    Gate methods are named as the dispatch's JAX-circuit names (``h``, ``rx``,
    ``phase_shift``, ...) and take the wire list and the angles (``theta``;
    ``phi`` and ``lamda`` for u2 and u3); ``apply_gate`` takes an explicit
    matrix.

    Gates are kept unbuilt until a quantity is asked for; then the matrices of
    each gate kind are built in one vectorised call, and the light cones of
    the quantity's terms that have the same structure (the same gates on the
    same relative wires, as the terms of a translation-invariant circuit) are
    contracted together by one network mapped over them. The compiled program
    thus grows with the number of gate kinds and cone structures, not with
    the number of gates and terms."""

    # Every rho here is half half^dagger of a pure state's ket half
    # (``_cone_kets``); a circuit whose rho is formed otherwise sets False.
    _KET_HALVES = True

    def __init__(self, num_wires, dtype=None):
        self.num_wires = int(num_wires)
        self.dtype = _jnp().complex64 if dtype is None else dtype
        self._ops = []
        self._tensors = None

    # ---- building ------------------------------------------------------------------------

    def apply_gate(self, matrix, wires, name=None, use_dagger=False, unitary=None, const_vals=None,
                   param_tag=None, theta=None):
        """Apply ``matrix`` (or ``unitary``) on ``wires``, its adjoint when
        ``use_dagger``: built from the registry's inverse when the gate and
        its angles are known, else the conjugate transpose."""
        wires = [int(w) for w in ([wires] if isinstance(wires, int) else wires)]
        params = theta if theta is not None else (None if const_vals is None else _jnp().asarray(const_vals))
        if unitary is None and use_dagger and name is not None and builders.builder_of(name) is not None and (
                params is not None or builders.builder_of(name).num_params == 0):
            self.gate(name, wires, params, True)
            return
        matrix = _jnp().asarray(matrix if unitary is None else unitary, dtype=self.dtype)
        if use_dagger:
            matrix = _jnp().conj(matrix).T
        self._append(matrix, wires)

    def _check_wires(self, wires):
        if len(set(wires)) != len(wires) or min(wires) < 0 or max(wires) >= self.num_wires:
            raise ValueError(f"gate wires {wires} are not distinct wires of a {self.num_wires}-qubit circuit")

    def _append(self, matrix, wires):
        side = 2 ** len(wires)
        if matrix.shape != (side, side):
            raise ValueError(f"a gate on wires {wires} needs a {side}x{side} matrix, got shape {tuple(matrix.shape)}")
        self._check_wires(wires)
        self._add(_Op(tuple(wires), matrix=matrix))

    def _add(self, op):
        self._ops.append(op)
        self._tensors = None

    def gate(self, name, wires, params=None, use_dagger=False):
        """Apply the registry gate ``name`` with its packed ``params``."""
        wires = [wires] if isinstance(wires, int) else [int(w) for w in wires]
        builder = builders.builder_of(name)
        if builder is None:
            raise ValueError(f"gate {name!r} has no JAX matrix: it is not a gate of the registry")
        builder.check(params, len(wires))
        self._check_wires(wires)
        self._add(_Op(tuple(wires), builder.row["name"], params, bool(use_dagger)))

    def _gate_tensors(self):
        if self._tensors is None:
            self._tensors = _GateTensors(self._ops, self.dtype)
        return self._tensors

    # ---- quantities ----------------------------------------------------------------------

    def state(self):
        """The 2**n amplitudes, as a flat vector."""
        jnp = _jnp()
        n = self.num_wires
        _check_state_size(n)
        psi = jnp.zeros(2**n, dtype=self.dtype).at[0].set(1).reshape((2,) * n)
        tensors = self._gate_tensors()
        for i, op in enumerate(self._ops):
            k, wires = len(op.wires), list(op.wires)
            psi = jnp.tensordot(tensors.ket[k][tensors.slot[i]], psi, axes=(list(range(k, 2 * k)), wires))
            psi = jnp.moveaxis(psi, list(range(k)), wires)
        return psi.reshape(-1)

    def _light_cone(self, wires, diagonal=False):
        """The structure of the light cone of ``wires`` (local qubit count,
        local wires of the kept gates, local open wires) and the kept gates.

        For a ``diagonal`` observable on ``wires``, a diagonal gate none of
        whose wires a kept gate after it touches is left out too: it
        commutes with the kept gates after it and with the observable, so it
        cancels against its adjoint (the CZ layer at a circuit's end, say)."""
        cone, kept, touched = set(wires), [], set()
        for i in range(len(self._ops) - 1, -1, -1):
            op = self._ops[i]
            if cone.isdisjoint(op.wires) or (diagonal and touched.isdisjoint(op.wires) and op.diagonal()):
                continue
            kept.append(i)
            cone.update(op.wires)
            touched.update(op.wires)
        kept.reverse()
        local = {w: j for j, w in enumerate(sorted(cone))}
        structure = (len(local), tuple(tuple(local[w] for w in self._ops[i].wires) for i in kept),
                     tuple(local[w] for w in wires))
        return structure, kept

    def _cone_kets(self, wire_sets, diagonal=()):
        """The ket half of the light cone of every wire set: yields (positions
        in ``wire_sets``, their halves stacked [count, 2**k, rest]: rows
        follow the set's wires, columns the other qubits of the cone) per
        contracted group of cones; rho = half half^dagger. The positions in
        ``diagonal`` are measured by diagonal observables alone, whose cones
        leave out the diagonal gates at their end (``_light_cone``): their
        halves give the diagonal of rho, not the rest."""
        import jax

        jnp = _jnp()
        groups = {}
        for position, wires in enumerate(wire_sets):
            structure, kept = self._light_cone(_wire_list(wires, self.num_wires), position in diagonal)
            groups.setdefault(structure, []).append((position, kept))
        tensors = self._gate_tensors()
        # A member's gates as slots of ``ket`` per position of its group's
        # structure; -1 is the identity, where a folded cone has no gate.
        members_of = {structure: [(position, [tensors.slot[i] for i in kept]) for position, kept in members]
                      for structure, members in groups.items()}
        _fold_small_groups(members_of)
        ket = dict(tensors.ket)
        zero = jnp.zeros(2, dtype=self.dtype).at[0].set(1)
        for (n_local, gate_wires, open_wires), members in members_of.items():
            expression, fixed, n_zeros = _light_cone_expression(n_local, gate_wires, open_wires)
            kets = []
            # One take per gate width of the tensors the members keep, split into the positions' columns
            # (a split's transpose is a concatenation, where slices' is a sum of pads).
            by_width = {}
            for p, wires in enumerate(gate_wires):
                by_width.setdefault(len(wires), []).append(p)
            column = {}
            for width, positions in by_width.items():
                index = np.array([[slots[p] for p in positions] for _, slots in members])
                source = ket[width] if width in ket else jnp.zeros((0,) + (2,) * (2 * width), self.dtype)
                if (index < 0).any():
                    eye = jnp.eye(2**width, dtype=self.dtype).reshape((1,) + (2,) * (2 * width))
                    source = jnp.concatenate([source, eye])
                    index = np.where(index < 0, source.shape[0] - 1, index)
                columns = jnp.split(_take(source, index), len(positions), axis=1)
                column.update({p: columns[c] for c, p in enumerate(positions)})
            for p, wires in enumerate(gate_wires):
                index = [slice(None), 0] + [slice(None)] * (2 * len(wires))
                for j in fixed[p]:
                    index[2 + len(wires) + j] = 0
                kets.append(column[p][tuple(index)])
            side = 2 ** len(open_wires)

            def contract(kets, expression=expression, zeros=[zero] * n_zeros, side=side):
                return _contract(expression, [*zeros, *kets], len(open_wires)).reshape(side, -1)

            if kets:
                half = jax.vmap(contract)(kets)
            else:  # no gate in the cone: every member is the same product of |0>
                half = contract([])
                half = jnp.broadcast_to(half, (len(members),) + half.shape)
            yield [position for position, _ in members], half

    def _reduced_density_matrices(self, wire_sets):
        """rho of every wire set: yields (positions in ``wire_sets``, their rho
        stacked [count, 2**k, 2**k]) per contracted group of cones."""
        jnp = _jnp()
        for positions, half in self._cone_kets(wire_sets):
            yield positions, half @ jnp.conj(jnp.swapaxes(half, 1, 2))

    def reduced_density_matrix(self, wires):
        """rho of ``wires`` (in that order), [2**k, 2**k], from their light cone."""
        (_, rho), = self._reduced_density_matrices([wires])
        return rho[0]

    def expectation(self, obs):
        """<psi|O|psi> of one parsed Pauli sum (see ``maybe_parse_obs``).

        On the ket halves of the light cones (``_KET_HALVES``), each term is
        sum_r <half_r| P |half_r> over the columns of its cone's half: a
        Pauli string P has one entry per row, so P half is a gather of the
        rows and a phase, with no product of matrices, and the real
        coefficients keep the term Hermitian, so its derivative is taken
        through the ket alone (``_sandwich``). Otherwise from rho."""
        jnp = _jnp()
        terms = list(_terms(obs))
        wire_sets = [wires for wires, _, _ in terms]
        total = None
        if self._KET_HALVES:
            diagonal = {p for p, (_, letters, _) in enumerate(terms) if set(letters) <= {"I", "Z"}}
            for positions, half in self._cone_kets(wire_sets, diagonal):
                columns, phases = zip(*(_pauli_rows(terms[p][1], terms[p][2]) for p in positions))
                phases = jnp.asarray(np.stack(phases), dtype=self.dtype)[:, :, None]
                value = _sandwich(half, functools.partial(_pauli_apply, np.stack(columns), phases))
                total = value if total is None else total + value
            return total
        for positions, rho in self._reduced_density_matrices(wire_sets):
            weights = np.stack([_operator_np(terms[p][1]).T * terms[p][2] for p in positions])
            value = jnp.real(jnp.sum(rho * jnp.asarray(weights, dtype=self.dtype)))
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


# A group of cones this small is contracted inside a larger group whose cone
# structure holds its own (the missing gates made identities): every group
# is a program of its own, whose fixed cost at these sizes exceeds what the
# few larger contractions add.
_FOLD_MEMBERS = 4


def _embedding(small, large):
    """For each gate of structure ``large``, the index of the gate of
    structure ``small`` it carries (None: an identity), when ``small`` maps
    into ``large`` by a shift of its wires that meets the open wires and keeps
    the gates' order; else None."""
    n_small, small_gates, small_open = small
    n_large, large_gates, large_open = large
    shift = large_open[0] - small_open[0]
    if len(small_open) != len(large_open) or shift < 0 or n_small + shift > n_large or any(
            b != a + shift for a, b in zip(small_open, large_open)):
        return None
    carried, j = [], 0
    for wires in large_gates:
        if j < len(small_gates) and tuple(w + shift for w in small_gates[j]) == wires:
            carried.append(j)
            j += 1
        else:
            carried.append(None)
    return carried if j == len(small_gates) else None


def _fold_small_groups(members_of):
    """Move the members of every group of at most ``_FOLD_MEMBERS`` cones
    into the largest group (then the one of fewest qubits) whose structure
    embeds theirs; ``members_of`` maps a structure to its (position, slots)."""
    hosts = sorted((s for s, m in members_of.items() if len(m) > _FOLD_MEMBERS),
                   key=lambda s: (-len(members_of[s]), s[0]))
    for structure in [s for s, m in members_of.items() if len(m) <= _FOLD_MEMBERS]:
        for host in hosts:
            carried = _embedding(structure, host)
            if carried is not None:
                members_of[host].extend(
                    (position, [-1 if j is None else slots[j] for j in carried])
                    for position, slots in members_of.pop(structure))
                break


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


def _operator_np(letters):
    matrix = np.ones((1, 1))
    for letter in letters:
        matrix = np.kron(matrix, _PAULI[letter])
    return matrix


def _pauli_rows(letters, coefficient):
    """The Pauli string ``letters`` times a real ``coefficient`` as its one
    nonzero column per row and that entry: (P h)[i] = phase[i] h[column[i]]."""
    matrix = _operator_np(letters) * coefficient
    columns = np.argmax(matrix != 0, axis=1)
    return columns, matrix[np.arange(len(columns)), columns]


def _pauli_apply(columns, phases, half):
    """P half for the Pauli strings given as ``_pauli_rows`` (stacked per
    member). Members that share their columns (the terms of one Pauli word)
    take them by one static index, none for a diagonal word: the derivative
    of a gather per member is a scatter-add over every row of every member,
    a loop of that many steps on XLA's CPU backend."""
    jnp = _jnp()
    if (columns == columns[0]).all():
        if (columns[0] == np.arange(columns.shape[1])).all():
            return phases * half
        return phases * half[:, columns[0]]
    return phases * jnp.take_along_axis(half, jnp.asarray(columns)[:, :, None], axis=1)


def _sandwich(half, apply):
    """Re sum_r <half_r|O|half_r> for a Hermitian O (``apply(h)`` = O h),
    differentiated through the ket alone.

    The bra is the conjugate of the same ket, and O is Hermitian, so the
    derivative of the bra's side equals that of the ket's: the tangent is
    twice the ket's, 2 Re <half|O|dhalf>, which spares the backward pass the
    bra's cotangents. The rule is exact, so derivatives of every order hold."""
    import jax

    jnp = _jnp()

    @jax.custom_jvp
    def value(h):
        return jnp.sum(jnp.real(jnp.conj(h) * apply(h)))

    @value.defjvp
    def tangent(primals, tangents):
        (h,), (dh,) = primals, tangents
        return value(h), 2 * jnp.sum(jnp.real(jnp.conj(h) * apply(dh)))

    return value(half)


def _operator(letters, dtype):
    return _jnp().asarray(_operator_np(letters), dtype=dtype)


def gate_method_names():
    """(registry name, JAX-circuit name or None) of every registry gate with a
    JAX matrix; the JAX-circuit names come from the gate-name table."""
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
