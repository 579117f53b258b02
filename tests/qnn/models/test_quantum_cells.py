"""QRecur, QMemCell and QGatedCell: the recurrences against a numpy reference
(the circuits on the state-vector reference), the classic paths' gradients
against torch autograd, layouts, start states, continuation and refusals."""

import numpy as np
import pytest
import torch

from pytorvane.dtype import kfloat64
from pytorvane.qnn.qgatedcell import QGatedCell
from pytorvane.qnn.qgatedcell.circuit import CirCuit_QGatedCell
from pytorvane.qnn.qmemcell import QMemCell
from pytorvane.qnn.qmemcell.circuit import CirCuit_QMemCell
from pytorvane.qnn.qrecur import QRecur
from pytorvane.tensor import QTensor, zeros
from tests.qnn.models._sv_ref import StateRef, numeric_grad, sigmoid, value

RNG = np.random.default_rng(5)
B, S, F, H, Q = 3, 4, 3, 5, 3

# kind -> (class, para_num for Q qubits, gate layers in the cell, layer rotation of its blocks)
CELLS = {
    "rnn": (QRecur, Q, ["VQC_hidden"], "X"),
    "lstm": (QMemCell, 2 * Q, ["VQC_forget", "VQC_input", "VQC_update", "VQC_output"], "Y"),
    "gru": (QGatedCell, Q, ["VQC_reset", "VQC_update", "VQC_output"], "Y"),
}


def make(kind, qubits=Q, batch_first=True):
    cls, para, _, _ = CELLS[kind]
    return cls(para, qubits, F, H, batch_first)


def run(cell, x, init_states=None):
    """(output, final hidden, final cell or None) of a call, as numpy."""
    out, state = cell(QTensor(x.astype(np.float32)), init_states)
    h, c = state if isinstance(state, tuple) else (state, None)
    return value(out), value(h), None if c is None else value(c)


def block_ref(block, u, axis):
    """A circuit block: RX(u[:, i]) on wire i mod Q, then per weight row a rotation per wire and the ring."""
    n = block.qm.num_wires
    ref = StateRef(n, u.shape[0])
    for i in range(u.shape[1]):
        ref.rx(i % n, u[:, i])
    for row in np.atleast_2d(value(block.weights)):
        for j, a in enumerate(row):
            ref.rot(axis, j, a)
        ref.ring(n)
    return ref.z()


class _Np:
    tanh, sigmoid = staticmethod(np.tanh), staticmethod(sigmoid)
    cat, stack = staticmethod(lambda xs, d: np.concatenate(xs, d)), staticmethod(np.stack)


class _Torch:
    tanh, sigmoid = staticmethod(torch.tanh), staticmethod(torch.sigmoid)
    cat, stack = staticmethod(torch.cat), staticmethod(torch.stack)


def recurrence(kind, gates, x, h, c, lib):
    """The cells' recurrences over a batch-first x; ``gates[name](v)`` is a gate's pre-activation."""
    outs = []
    for t in range(x.shape[1]):
        x_t = x[:, t]
        v = lib.cat([h, x_t], 1)
        if kind == "rnn":
            h = lib.tanh(gates["VQC_hidden"](v))
        elif kind == "lstm":
            f, i = lib.sigmoid(gates["VQC_forget"](v)), lib.sigmoid(gates["VQC_input"](v))
            g, o = lib.tanh(gates["VQC_update"](v)), lib.sigmoid(gates["VQC_output"](v))
            c = f * c + i * g
            h = o * lib.tanh(c)
        else:
            z, r = lib.sigmoid(gates["VQC_update"](v)), lib.sigmoid(gates["VQC_reset"](v))
            n = lib.tanh(gates["VQC_output"](lib.cat([r * h, x_t], 1)))
            h = (1 - z) * h + z * n
        outs.append(h)
    return lib.stack(outs, 1), h, c


def numpy_gates(kind, cell):
    def dense(layer):
        return lambda v: v @ value(layer.weights).T + value(layer.bias)

    names, axis = CELLS[kind][2], CELLS[kind][3]
    if cell.n_qubits <= 0:
        return {name: dense(getattr(cell, name)) for name in names}
    into, out = dense(cell.clayer_in), dense(cell.clayer_out)
    gates = {name: (lambda v, b=getattr(cell, name): out(block_ref(b, into(v), axis))) for name in names}
    if kind == "gru":  # the candidate block reads [r * h, x] itself
        gates["VQC_output"] = lambda u: out(block_ref(cell.VQC_output, u, axis))
    return gates


@pytest.mark.parametrize("qubits", [Q, 0, -1])
@pytest.mark.parametrize("kind", list(CELLS))
def test_recurrence_matches_reference(kind, qubits):
    cell = make(kind, qubits)
    assert hasattr(cell, "clayer_in") == hasattr(cell, "clayer_out") == (qubits > 0)
    x = RNG.uniform(-1, 1, (B, S, F))
    out, h, c = run(cell, x)
    zero = np.zeros((B, H))
    ref_out, ref_h, ref_c = recurrence(kind, numpy_gates(kind, cell), x, zero, zero, _Np)
    assert out.shape == (B, S, H) and h.shape == (B, H)
    np.testing.assert_allclose(out, ref_out, atol=2e-5)
    np.testing.assert_allclose(h, ref_h, atol=2e-5)
    np.testing.assert_array_equal(out[:, -1], h)
    assert np.all(np.abs(out) <= 1)
    if kind == "lstm":
        np.testing.assert_allclose(c, ref_c, atol=2e-5)


@pytest.mark.parametrize("kind", list(CELLS))
def test_classic_gradients_against_torch(kind):
    cell = make(kind, 0)
    x = RNG.uniform(-1, 1, (B, S, F))
    coef = RNG.normal(size=(B, S, H))
    xt = QTensor(x.astype(np.float32), requires_grad=True)
    out = cell(xt)[0]
    (out * QTensor(coef.astype(np.float32))).sum().backward()

    leaves = {}

    def dense(name):
        layer = getattr(cell, name)
        w = torch.tensor(value(layer.weights), requires_grad=True)
        b = torch.tensor(value(layer.bias), requires_grad=True)
        leaves[name] = (w, b)
        return lambda v: v @ w.T + b

    gates = {name: dense(name) for name in CELLS[kind][2]}
    x_torch = torch.tensor(x, requires_grad=True)
    zero = torch.zeros(B, H, dtype=torch.float64)
    ref_out = recurrence(kind, gates, x_torch, zero, zero, _Torch)[0]
    (ref_out * torch.tensor(coef)).sum().backward()
    np.testing.assert_allclose(value(xt.grad), x_torch.grad.numpy(), atol=1e-5)
    for name, (w, b) in leaves.items():
        layer = getattr(cell, name)
        np.testing.assert_allclose(value(layer.weights.grad), w.grad.numpy(), atol=1e-5)
        np.testing.assert_allclose(value(layer.bias.grad), b.grad.numpy(), atol=1e-5)


@pytest.mark.parametrize("kind", list(CELLS))
def test_block_weights_get_the_gradient_of_the_recurrence(kind):
    cell = make(kind)
    x = RNG.uniform(-1, 1, (2, 2, F))
    coef = RNG.normal(size=(2, 2, H))
    (cell(QTensor(x.astype(np.float32)))[0] * QTensor(coef.astype(np.float32))).sum().backward()
    block = getattr(cell, CELLS[kind][2][-1])
    w0 = value(block.weights)
    zero = np.zeros((2, H))

    def loss(w):
        block.weights.copy_value_from(QTensor(w, dtype=kfloat64))
        return (recurrence(kind, numpy_gates(kind, cell), x, zero, zero, _Np)[0] * coef).sum()

    numeric = numeric_grad(loss, w0, eps=1e-3)
    np.testing.assert_allclose(value(block.weights.grad), numeric, atol=2e-3)


@pytest.mark.parametrize("kind", list(CELLS))
def test_layouts_agree(kind):
    x = RNG.uniform(-1, 1, (B, S, F))
    first = make(kind, batch_first=True)
    expected = run(first, x)
    seq_first = np.ascontiguousarray(x.transpose(1, 0, 2))
    for flag, data in [(False, seq_first), (0, seq_first), (1, x), (np.True_, x)]:
        cell = make(kind, batch_first=flag)
        for mine, theirs in zip(cell.parameters(), first.parameters()):
            mine.copy_value_from(theirs)
        for got, want in zip(run(cell, data), expected):
            if want is not None:
                np.testing.assert_allclose(got, want, atol=1e-6)


@pytest.mark.parametrize("qubits", [Q, 0])
@pytest.mark.parametrize("kind", list(CELLS))
def test_split_sequence_continues(kind, qubits):
    cell = make(kind, qubits)
    x = RNG.uniform(-1, 1, (B, 5, F))
    whole = run(cell, x)
    first = run(cell, x[:, :2])
    lead = [QTensor(s[None].astype(np.float32)) for s in first[1:] if s is not None]
    second = run(cell, x[:, 2:], tuple(lead) if kind == "lstm" else lead[0])
    np.testing.assert_allclose(second[0], whole[0][:, 2:], atol=1e-5)
    for got, want in zip(second[1:], whole[1:]):
        if want is not None:
            np.testing.assert_allclose(got, want, atol=1e-5)


@pytest.mark.parametrize("kind", list(CELLS))
def test_start_state_forms(kind):
    cell = make(kind)
    x = RNG.uniform(-1, 1, (B, 2, F))
    default = run(cell, x)
    zero = QTensor(np.zeros((1, B, H), np.float32))
    stacked = QTensor(np.concatenate([np.zeros((1, B, H)), np.ones((1, B, H))]).astype(np.float32))
    forms = [(zero, zero), [stacked, stacked]] if kind == "lstm" else [(zeros(shape=(B, H)),), zero, stacked]
    for form in forms:
        for got, want in zip(run(cell, x, form), default):
            if want is not None:
                np.testing.assert_allclose(got, want, atol=1e-6)
    with pytest.raises(ValueError if kind == "lstm" else IndexError):
        run(cell, x, ())


@pytest.mark.parametrize("kind", list(CELLS))
def test_refusals_change_nothing(kind):
    cell = make(kind)
    before = [value(p) for p in cell.parameters()]
    with pytest.raises(ValueError, match="values to unpack"):
        cell(QTensor(np.zeros((B, F), np.float32)))
    with pytest.raises(ValueError, match="values to unpack"):
        cell(QTensor(np.zeros((1, B, S, F), np.float32)))
    with pytest.raises(ValueError, match="no time steps"):
        cell(QTensor(np.zeros((B, 0, F), np.float32)))
    if kind == "lstm":
        with pytest.raises(ValueError, match="values to unpack"):
            cell(QTensor(np.zeros((B, S, F), np.float32)), (zeros(shape=(1, B, H)),) * 3)
    for p, old in zip(cell.parameters(), before):
        np.testing.assert_array_equal(value(p), old)


def test_qrecur_block_needs_para_num_equal_to_qubits():
    cell = QRecur(8, 4, 4, 20)
    with pytest.raises(ValueError, match="^Weights tensor must have second dimension of length 4; got 8$"):
        cell(QTensor(np.zeros((3, 5, 4), np.float32)))


@pytest.mark.parametrize("block", [CirCuit_QMemCell, CirCuit_QGatedCell])
@pytest.mark.parametrize("para_num, qubits", [(5, 4), (0, 4), (-4, 4), (4.0, 4), (4, 0)])
def test_gate_blocks_refuse_para_num_not_a_positive_multiple(block, para_num, qubits):
    with pytest.raises(ValueError, match=block.__name__):
        block(para_num, qubits)


def test_gate_block_reads_every_column_of_a_wider_input():
    # The GRU's candidate block gets H + D columns on Q wires: column i lands on wire i mod Q.
    block = CirCuit_QGatedCell(4, 2)
    u = RNG.uniform(-1, 1, (3, 5))
    np.testing.assert_allclose(value(block(QTensor(u.astype(np.float32)))), block_ref(block, u, "Y"), atol=2e-6)
    xt = QTensor(u.astype(np.float32), requires_grad=True)
    block(xt).sum().backward()
    assert np.all(np.abs(value(xt.grad)) > 0)


@pytest.mark.parametrize("cls, args, x_shape, out_shape", [
    (QRecur, (8, 8, 4, 4), (1, 1, 4), (1, 1, 4)),
    (QMemCell, (4, 4, 4, 20), (3, 5, 4), (3, 5, 20)),
    (QGatedCell, (8, 8, 4, 4), (1, 1, 4), (1, 1, 4)),
])
def test_documented_examples(cls, args, x_shape, out_shape):
    out, state = cls(*args, batch_first=True)(QTensor(RNG.random(x_shape).astype(np.float32)))
    assert out.shape == list(out_shape)
    for s in state if isinstance(state, tuple) else (state,):
        assert s.shape == [out_shape[0], out_shape[2]]
