"""The parts of the distributed adjoint layer that need no second process:
the layer on a one-process job (the whole state on one shard) against the
single-process adjoint layer, the construction refusals, the observable
bras of terms on local qubits, the refused reorder entries, the real dot
product's variants and the sweep's qubit orders."""

import numpy as np
import pytest

import pytorvane.qnn.vqc as vqc
from pytorvane import _core, config
from pytorvane.distributed.qubits_reorder import DistQnLayerAdjoint
from pytorvane.distributed.qubits_reorder import distributed_qengine as dq
from pytorvane.distributed.qubits_reorder import shard_vqc as sv
from pytorvane.dtype import kcomplex128
from pytorvane.qnn.vqc import QEngine, QModule
from pytorvane.qnn.vqc.sv.common.adjoint_diff import QnLayerAdjoint
from pytorvane.tensor import QTensor
from tests.distributed._dist_adjoint_circuits import Circuit, initial_params

PAULI = {"I": np.eye(2), "X": np.array([[0, 1], [1, 0]]), "Y": np.array([[0, -1j], [1j, 0]]),
         "Z": np.diag([1.0, -1.0])}


@pytest.fixture(autouse=True)
def one_process(monkeypatch):
    """A job of one process, without a launcher."""
    monkeypatch.setattr(dq, "get_size", lambda: 1)
    monkeypatch.setattr(dq, "get_rank", lambda: 0)


def _term(state, wires, names):
    """numpy: the Pauli names applied on the wires of a [B, 2, ..., 2] state."""
    out = state.copy()
    for wire, name in zip(wires, names):
        out = np.moveaxis(np.tensordot(PAULI[name], out, axes=([1], [wire + 1])), 0, wire + 1)
    return out


def test_one_process_layer_equals_the_single_process_layer():
    params = initial_params(4, 2)
    x = np.random.default_rng(1).uniform(-1, 1, size=(3, 4))
    weights = np.random.default_rng(2).normal(size=(3, 2))
    results = []
    for layer in (DistQnLayerAdjoint(Circuit(dq.DistributedQEngine(4, dtype=kcomplex128, grad_switch="adjoint"),
                                             params)),
                  QnLayerAdjoint(Circuit(QEngine(4, dtype=kcomplex128, grad_switch="adjoint"), params))):
        xt = QTensor(x, requires_grad=True)
        y = layer(xt)
        (y * QTensor(weights)).sum().backward()
        results.append([y.to_numpy(), layer.jac.to_numpy(), xt.grad.to_numpy()]
                       + [p.grad.to_numpy() for p in layer.parameters()])
    for got, want in zip(*results):
        np.testing.assert_allclose(got, want, atol=1e-12)


class _Holder(QModule):
    def __init__(self, *machines):
        super().__init__()
        for i, machine in enumerate(machines):
            setattr(self, f"qm{i}", machine)


@pytest.mark.parametrize("machines, message", [
    ((), "A DistributedQEngine is need in a vqc Module's members."),
    (("adjoint", "adjoint"), "Only single DistributedQEngine in a vqc Module's members."),
    (("",), "DistQnLayerAdjoint needs q_machine.grad_switch to be `adjoint`"),
])
def test_construction_refusals(machines, message):
    holder = _Holder(*(dq.DistributedQEngine(2, grad_switch=switch) for switch in machines))
    with pytest.raises(AssertionError) as err:
        DistQnLayerAdjoint(holder)
    assert str(err.value) == message


def test_torch_classes_refuse_the_native_backend(monkeypatch):
    from pytorvane.distributed.qubits_reorder.distributed_qengine_torch import (
        TorchDistributedQEngine, TorchQubitReorderLocalQEngine)
    from pytorvane.distributed.qubits_reorder.shard_vqc_torch import TorchDistQnLayerAdjoint

    def no_count():
        raise RuntimeError("the process count was queried")

    monkeypatch.setattr(dq, "get_size", no_count)
    for build in (lambda: TorchDistributedQEngine(4), lambda: TorchQubitReorderLocalQEngine(object()),
                  lambda: TorchDistQnLayerAdjoint(object())):  # no machine to look up: refused before the lookup
        with pytest.raises(AssertionError) as err:
            build()
        assert str(err.value).startswith("backend_name is '")


def test_bras_of_local_terms_in_term_order():
    rng = np.random.default_rng(5)
    state = rng.normal(size=(2, 2, 2, 2)) + 1j * rng.normal(size=(2, 2, 2, 2))
    identity = {"qr": False, "swap": [0, 1, 2]}
    records = [
        {"wires": [[0], [1, 2]], "observables": [["X"], ["Z", "Y"]], "coefficient": [0.5, -2.0],
         "qubit_swap": [identity, identity]},
        # A term in parts whose parts do not reorder but one (see below), and an all-identity term.
        {"wires": [[2], [0, 1], [0, 2]], "observables": [["I"], ["Y", "I"], [["Z", "I"], ["I", "X"]]],
         "coefficient": [3.0, 1.5, [0.25]], "qubit_swap": [identity, identity, [identity, identity]]},
    ]
    expected = [0.5 * _term(state, [0], "X"), -2.0 * _term(state, [1, 2], "ZY"), 3.0 * state,
                1.5 * _term(state, [0], "Y"), 0.25 * _term(state, [0, 2], "ZX")]
    parts_record = records[1]
    with pytest.raises(ValueError) as err:
        sv._apply_measure_obs_dummy(QTensor(state), records, [0, 1, 2], 3, 1, None)
    assert str(err.value) == ("observable 1 term 2 (wires [0, 2], operators [['Z', 'I'], ['I', 'X']]): none of the "
                              "parts of its reorder entry reorders")
    # The same term through the function for terms in parts, which takes any parts.
    got, swap = sv.update_all_qubit_obs_bras([0, 2], [identity, identity], parts_record["observables"][2],
                                             QTensor(state), 3, 1, 0.25)
    assert swap is None
    np.testing.assert_allclose(got.to_numpy(), expected[4], atol=1e-12)

    del records[1]["wires"][2], records[1]["observables"][2], records[1]["coefficient"][2]
    del records[1]["qubit_swap"][2]
    bras = sv._apply_measure_obs_dummy(QTensor(state), records, [0, 1, 2], 3, 1, None)
    assert len(bras) == 4
    for got, want in zip(bras, expected):
        np.testing.assert_allclose(got.to_numpy(), want, atol=1e-12)


def test_reorder_entry_of_one_part_is_refused():
    one_part = [{"qr": True, "swap": [1, 0, 2]}]
    records = [{"wires": [[1]], "observables": [["X"]], "coefficient": [1.0], "qubit_swap": [one_part]}]
    with pytest.raises(ValueError) as err:
        sv._apply_measure_obs_dummy(QTensor(np.ones((1, 2, 2), dtype=complex)), records, [0, 1, 2], 3, 2, None)
    assert str(err.value) == ("observable 0 term 0 (wires [1], operators ['X']): a reorder entry in parts needs two or "
                              "more parts, got a list of one")


def test_dot_product_variants_and_threshold(monkeypatch):
    rng = np.random.default_rng(6)
    b = rng.normal(size=(2, 3, 2, 2, 2)) + 1j * rng.normal(size=(2, 3, 2, 2, 2))
    k = rng.normal(size=(2, 2, 2, 2)) + 1j * rng.normal(size=(2, 2, 2, 2))
    want = np.einsum("btx,bx->bt", b.reshape(2, 3, 8).conj(), k.reshape(2, 8)).real
    products = []
    fused = sv._core.torvane.adjoint_overlaps
    monkeypatch.setattr(sv._core.torvane, "adjoint_overlaps", lambda *a: products.append(1) or fused(*a))
    for threshold, batched in ((b.size, True), (b.size - 1, False)):
        monkeypatch.setattr(config, "_dist_dot_thr", threshold)
        products.clear()
        got = sv._dot_product_real(QTensor(b), QTensor(k), None, (2, 3, 4))
        assert bool(products) == batched
        np.testing.assert_allclose(got.to_numpy(), want, atol=1e-12)
        one = sv._dot_product_real(QTensor(b[:, :1].copy()), QTensor(k), None, (2, 3, 4))
        assert one.shape == [2, 1]


@pytest.mark.parametrize("seed, shuffled_start", [(0, False), (1, False), (2, True), (3, True)])
def test_sweep_orders_make_every_operation_local_by_the_fewest_pairs(seed, shuffled_start):
    rng = np.random.default_rng(seed)
    n, num_local = 6, 3
    ops = [sorted(int(q) for q in rng.choice(n, size=rng.integers(1, 3), replace=False)) for _ in range(40)]
    start = [int(q) for q in rng.permutation(n)] if shuffled_start else None
    orders = sv._sweep_orders(ops, n, num_local, start)
    previous = start or list(range(n))
    for qubits, order in zip(ops, orders):
        assert sorted(order) == list(range(n))
        assert all(order.index(q) < num_local for q in qubits)
        if order != previous:
            moved = set(order[:num_local]) - set(previous[:num_local])
            assert len(moved) == len([q for q in qubits if previous.index(q) >= num_local])  # the fewest pairs
            # Local-global pairs only, which the sweep exchanges in place: a qubit that comes in takes the
            # place of one that goes out to where it was.
            for p in range(num_local):
                if order[p] != previous[p]:
                    g = previous.index(order[p])
                    assert g >= num_local and order[g] == previous[p]
        previous = order


@pytest.mark.parametrize("seed, shuffled_start", [(0, False), (1, False), (2, True), (3, False)])
def test_tape_sweep_stretches_undo_every_needed_gate_locally(seed, shuffled_start):
    # Whichever plan is taken (the forward's tiles back, or the recorded order from a start the tiles do not
    # end in): each stretch's gates local in its order, orders apart by local-global pairs, every
    # differentiated gate undone, each gate once and only after every later one on a shared qubit.
    rng = np.random.default_rng(seed)
    n, num_local, num_ops = 6, 4, 40
    qubits = [sorted(int(q) for q in rng.choice(n, size=rng.integers(1, 3), replace=False)) for _ in range(num_ops)]
    entries = [2 * op + 1 for op in range(num_ops)]  # tape entries with records between the gates
    columns = [-1] * (2 * num_ops + 1)
    differentiated = [op for op in range(num_ops) if op >= 5 and rng.random() < 0.3]
    for column, op in enumerate(differentiated):
        columns[entries[op]] = column
    tiles = sv.forward_tiles(n, num_local, dict(enumerate(qubits)))
    start = [int(q) for q in rng.permutation(n)] if shuffled_start else tiles[-1][0]
    segments = sv._tape_sweep_segments((None, columns, entries), qubits[::-1], n, num_local, start)
    undone, previous = [], start
    for order, listed in segments:
        for p in range(num_local):
            if order[p] != previous[p]:
                g = previous.index(order[p])
                assert g >= num_local and order[g] == previous[p]
        for entry in listed:
            assert all(order.index(q) < num_local for q in qubits[entries.index(entry)])
        undone += [entries.index(entry) for entry in listed]
        previous = order
    # The undone gates, last first, end an order the circuit could run in: each comes after every later
    # gate it shares a qubit with (which the forward's tiles may have run before a gate recorded earlier).
    assert len(set(undone)) == len(undone) and set(differentiated) <= set(undone)
    for k, op in enumerate(undone):
        assert all(later in undone[:k] for later in range(op + 1, num_ops) if set(qubits[later]) & set(qubits[op]))
    if not shuffled_start:
        assert sum(a != b for a, b in zip([start] + [o for o, _ in segments], [o for o, _ in segments])) <= \
            len(tiles) - 1


@pytest.mark.parametrize("change", ["columns", "start", "qubits"])
def test_tape_sweep_plan_follows_the_structure_it_is_kept_for(change):
    # The plan is kept per structure: a structure differing in any one input gets its own plan, the same
    # as one planned afresh, and the first structure's plan is still its own.
    rng = np.random.default_rng(7)
    n, num_local, num_ops = 6, 4, 30
    qubits = [sorted(int(q) for q in rng.choice(n, size=rng.integers(1, 3), replace=False)) for _ in range(num_ops)]
    entries = list(range(num_ops))
    columns = [k if k % 3 == 0 else -1 for k in range(num_ops)]
    start = sv.forward_tiles(n, num_local, dict(enumerate(qubits)))[-1][0]
    other = {"columns": (qubits, [-1] * 20 + columns[20:], start),
             "start": (qubits, columns, [int(q) for q in rng.permutation(n)]),
             "qubits": ([[0, 5]] + qubits[1:], columns, start)}[change]

    def planned(qubits, columns, start, fresh=False):
        plan = sv._planned_sweep.__wrapped__ if fresh else sv._planned_sweep
        return plan(tuple(columns), tuple(entries), tuple(map(tuple, qubits[::-1])), n, num_local, tuple(start))

    first = sv._tape_sweep_segments((None, columns, entries), qubits[::-1], n, num_local, start)
    second = sv._tape_sweep_segments((None, other[1], entries), other[0][::-1], n, num_local, other[2])
    assert second == planned(*other, fresh=True)[0] != first
    assert first == planned(qubits, columns, start, fresh=True)[0] == planned(qubits, columns, start)[0]


@pytest.mark.parametrize("zero_stretch", [1, 2])
def test_tape_sweep_from_a_kept_zero_shard_matches_a_zero_ket(zero_stretch):
    # A stretch whose kept ket is None (the forward's shard was zero there) sweeps as from a zero ket; the
    # last such stretch is not computed at all. Both against the same sweep given explicit zeros.
    qm = QEngine(3, dtype=kcomplex128)
    qm.set_save_op_history_flag(True)
    qm.reset_states(2)
    vqc.RX(init_params=0.3, wires=1)(q_machine=qm)
    vqc.CNOT(wires=[0, 2])(q_machine=qm)
    vqc.RY(init_params=0.4, wires=2)(q_machine=qm)
    vqc.CRX(init_params=0.9, wires=[2, 1])(q_machine=qm)
    vqc.RZ(init_params=-0.7, wires=0)(q_machine=qm)
    tape = qm.tape.held()[0]
    columns = [0, -1, 1, 2, 3]
    orders = [[0, 1, 2], [1, 0, 2], [2, 1, 0]]
    segments = [(orders[0], [4, 3]), (orders[1], [2]), (orders[2], [1, 0])]
    rng = np.random.default_rng(5)

    def state(*shape):
        return rng.normal(size=shape) + 1j * rng.normal(size=shape)

    ket, bras, kept = state(2, 2, 2, 2), state(2, 2, 2, 2, 2), {1: state(2, 2, 2, 2), 2: state(2, 2, 2, 2)}

    class Unmoved:  # every order local: the reorders have nothing to exchange
        num_local, comm = 3, None

        def reorder(self, ket, bras, order, current):
            return ket, bras

    def sweep(zero):
        kets = {k: (zero if k == zero_stretch else QTensor(v.copy())) for k, v in kept.items()}
        jac = QTensor(np.zeros((2, 2, 4)))
        sv._sweep_tape((tape, columns, None), Unmoved(), orders[0], segments, QTensor(ket.copy()),
                       QTensor(bras.copy()), jac, kets)
        return jac.to_numpy()

    explicit = sweep(QTensor(np.zeros((2, 2, 2, 2), dtype=np.complex128)))
    np.testing.assert_allclose(sweep(None), explicit, atol=1e-12)
    # The first stretch (columns 2 and 3) and the one not zero (column 0 or 1) add theirs; the zero one's is 0.
    assert np.abs(explicit[:, :, [2, 3, 1 if zero_stretch == 2 else 0]]).min() > 0
    np.testing.assert_array_equal(explicit[:, :, 1 if zero_stretch == 1 else 0], 0)


def test_tape_adjoint_sweep_with_a_wire_map():
    qm = QEngine(3, dtype=kcomplex128)
    qm.set_save_op_history_flag(True)
    qm.reset_states(2)
    vqc.Hadamard(wires=0)(q_machine=qm)
    vqc.RX(init_params=0.3, wires=1)(q_machine=qm)
    vqc.CNOT(wires=[0, 2])(q_machine=qm)
    vqc.RY(wires=2)(params=QTensor(np.array([[0.4], [-1.1]])), q_machine=qm)
    vqc.CRX(init_params=0.9, wires=[2, 1])(q_machine=qm)
    tape = qm.tape.held()[0]
    columns, count = [], 0
    for _, _, raw in tape.entries(0):
        columns.append(count if raw is not None else -1)
        count += raw is not None
    rng = np.random.default_rng(3)
    ket = rng.normal(size=(2, 2, 2, 2)) + 1j * rng.normal(size=(2, 2, 2, 2))
    bras = rng.normal(size=(2, 2, 2, 2, 2)) + 1j * rng.normal(size=(2, 2, 2, 2, 2))
    perm = [2, 0, 1]  # recorded wire w on state wire perm[w]
    inverse = [perm.index(s) for s in range(3)]

    def sweep(k, b, wire_map=None):
        k, b = _core.Tensor(np.ascontiguousarray(k)), _core.Tensor(np.ascontiguousarray(b))
        jac = _core.Tensor(np.zeros((2, 2, count)))
        tape.adjoint(k, b, jac, columns, 0, len(tape), wire_map)
        return np.array(k), np.array(b), np.array(jac)

    plain = sweep(ket, bras)
    placed = sweep(ket.transpose([0] + [1 + inverse[s] for s in range(3)]),
                   bras.transpose([0, 1] + [2 + inverse[s] for s in range(3)]), perm)
    np.testing.assert_allclose(placed[0].transpose([0] + [1 + perm[w] for w in range(3)]), plain[0], atol=1e-12)
    np.testing.assert_allclose(placed[1].transpose([0, 1] + [2 + perm[w] for w in range(3)]), plain[1], atol=1e-12)
    np.testing.assert_allclose(placed[2], plain[2], atol=1e-12)
    assert np.abs(plain[2]).min() > 0

    state, block, jac = _core.Tensor(ket.copy()), _core.Tensor(bras.copy()), _core.Tensor(np.zeros((2, 2, count)))
    with pytest.raises(ValueError, match="^tape: a gate acts on wire 2, which the wire map does not place on the state$"):
        tape.adjoint(state, block, jac, columns, 0, len(tape), [0, 1, -1])
    np.testing.assert_array_equal(np.array(state), ket)
    np.testing.assert_array_equal(np.array(jac), 0)


def _product_stretch_case(cut):
    """The product tile's machine, the whole tile's ket from a basis start, random bras, the Jacobian columns
    with the entries before ``cut`` undifferentiated, the stretch (undo order) and the core's Jacobian over it."""
    from tests.distributed._dist_adjoint_circuits import (
        PRODUCT_COLUMNS, PRODUCT_WIRE_MAP, basis_start, product_tile_machine,
    )

    tape, tile = product_tile_machine()
    scale = np.array([0.6 + 0.8j, -1.0])
    ket = np.array(tape.run_entries(_core.Tensor(basis_start(scale)), list(range(len(tile))), True, PRODUCT_WIRE_MAP))
    rng = np.random.default_rng(9)
    bras = rng.normal(size=(2, 3, 2, 2, 2, 2)) + 1j * rng.normal(size=(2, 3, 2, 2, 2, 2))
    columns = [-1 if entry < cut else column for entry, column in enumerate(PRODUCT_COLUMNS)]
    stretch = list(range(len(tile) - 1, cut - 1, -1))
    expected = QTensor(np.zeros((2, 3, 5)))
    tape.adjoint_entries(_core.Tensor(ket.copy()), _core.Tensor(bras.copy()), expected.data,
                         [columns[e] for e in stretch], stretch, PRODUCT_WIRE_MAP, final_states=False)
    return tape, tile, scale, ket, bras, columns, stretch, expected.to_numpy()


@pytest.mark.parametrize("cut", [0, 1, 3])
def test_last_stretch_from_a_product_start_matches_the_core_sweep(cut):
    # The tile's other gates undone by the core, then each wire's leading gates on its two amplitudes against
    # its reduced bras: the Jacobian of the core's sweep over the whole stretch. A stretch cut past a gate the
    # factors lie behind (the CNOT, entry 2) is refused, the Jacobian untouched.
    import pytorvane.distributed.qubits_reorder as qr
    from tests.distributed._dist_adjoint_circuits import PRODUCT_WIRE_MAP, basis_start

    tape, tile, scale, ket, bras, columns, stretch, expected = _product_stretch_case(cut)
    _, _, product = qr._product_start(tape, _core.Tensor(basis_start(scale)), tile, PRODUCT_WIRE_MAP)
    jac = QTensor(np.zeros((2, 3, 5)))
    done = sv._sweep_product_stretch(tape, columns, QTensor(ket.copy()), QTensor(bras.copy()), jac, stretch,
                                     PRODUCT_WIRE_MAP, product)
    assert done == (cut < 3)
    np.testing.assert_allclose(jac.to_numpy(), expected if done else 0, atol=1e-12)
    if done:
        assert np.abs(jac.to_numpy()[:, :, [c for c in columns if c >= 0]]).min() > 0


@pytest.mark.parametrize("cut", [0, 1, 3])
def test_split_product_start_parts_add_up_to_the_core_sweep(cut):
    # Each rank of a split first tile builds its part of the first rank's shard itself and sweeps the last
    # stretch on that part: the parts are the shard's rows, and their Jacobians (the other rows zero) add up to
    # the core's sweep over the whole stretch, also where the stretch stops short of the tile's first
    # undifferentiated gates (cut 3: the CNOT the factors lie behind is undone all the same).
    import pytorvane.distributed.qubits_reorder as qr
    from tests.distributed._dist_adjoint_circuits import PRODUCT_WIRE_MAP

    tape, tile, scale, ket, bras, columns, stretch, expected = _product_stretch_case(cut)
    total = np.zeros((2, 3, 5))
    for rank in range(2):
        split = qr.SampleSplit(slice(rank, rank + 1), 0, scale)
        zero = np.zeros((2, 16), np.complex128).reshape(2, 2, 2, 2, 2)  # the partner's shard: its own is zero
        part, rest, product = qr._product_start(tape, _core.Tensor(zero), tile, PRODUCT_WIRE_MAP, True, split)
        part = tape.run_entries(part, rest, True, PRODUCT_WIRE_MAP)
        np.testing.assert_allclose(np.array(part), ket[rank:rank + 1], atol=1e-12)
        jac = QTensor(np.zeros((2, 3, 5)))
        assert sv._sweep_product_stretch(tape, columns, QTensor(np.array(part)), QTensor(bras[rank:rank + 1].copy()),
                                         jac, stretch, PRODUCT_WIRE_MAP, product)
        total += jac.to_numpy()
    np.testing.assert_allclose(total, expected, atol=1e-12)
