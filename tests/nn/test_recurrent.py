"""RNN, LSTM and GRU layers and their packed-sequence variants, checked against
torch's layers with the same weights."""

import subprocess
import sys

import numpy as np
import pytest

torch = pytest.importorskip("torch")

import pytorvane.tensor as tv  # noqa: E402
from pytorvane import _core  # noqa: E402
from pytorvane.dtype import get_default_dtype, kfloat32, kfloat64, set_default_dtype  # noqa: E402
from pytorvane.nn import _recurrent, gru, lstm, rnn  # noqa: E402
from pytorvane.nn.gru import GRU, Dynamic_GRU  # noqa: E402
from pytorvane.nn.lstm import LSTM, Dynamic_LSTM  # noqa: E402
from pytorvane.nn.parameter import Parameter  # noqa: E402
from pytorvane.nn.rnn import RNN, Dynamic_RNN  # noqa: E402
from pytorvane.utils.initializer import zeros  # noqa: E402

from helpers import qt, val  # noqa: E402

PADDED = {"rnn": RNN, "lstm": LSTM, "gru": GRU}
PACKED = {"rnn": Dynamic_RNN, "lstm": Dynamic_LSTM, "gru": Dynamic_GRU}
TORCH = {"rnn": torch.nn.RNN, "lstm": torch.nn.LSTM, "gru": torch.nn.GRU}
GRU_GATES = ("r", "z", "n")


# ---- oracle ----------------------------------------------------------------------------------


@pytest.fixture(params=["sequence kernel", "per step"])
def path(request, monkeypatch):
    """Runs a test through the whole-sequence kernel (checking that it ran),
    then through the per-step walk of the cells."""
    if request.param == "per step":
        monkeypatch.setattr(_recurrent, "native_sequence_op", lambda: None)
        yield request.param
        return
    built = []
    original = _recurrent.sequence_runner
    monkeypatch.setattr(_recurrent, "sequence_runner", lambda *args: built.append(args) or original(*args))
    yield request.param
    assert built, "the sequence kernel did not run"


def torch_twin(layer, kind, mode="tanh"):
    """torch's layer of the same shape holding `layer`'s weights (float64)."""
    extra = {"nonlinearity": mode} if kind == "rnn" else {}
    twin = TORCH[kind](layer.input_size, layer.hidden_size, layer.num_layers, bias=layer.use_bias,
                       bidirectional=layer.num_directions == 2, dtype=torch.float64, **extra)
    with torch.no_grad():
        for name, p in twin.named_parameters():
            p.copy_(torch.from_numpy(ours_as_torch(layer, kind, name)))
    return twin


def ours_as_torch(layer, kind, name, grads=False):
    """Our parameter (or its gradient) in the layout of torch's parameter `name`."""
    read = (lambda p: val(p.grad)) if grads else val
    if kind == "lstm":
        return read(getattr(layer, name))
    if kind == "rnn":
        value = read(getattr(layer, name))
        return value.T if value.ndim == 2 else value
    what, side, rest = name.split("_", 2)  # e.g. weight, ih, l0_reverse
    parts = [read(getattr(layer, f"{what}_{side[0]}{gate}_{rest}")) for gate in GRU_GATES]
    return np.concatenate([p.T for p in parts]) if what == "weight" else np.concatenate(parts)


def assert_weight_grads(layer, kind, twin):
    for name, p in twin.named_parameters():
        np.testing.assert_allclose(ours_as_torch(layer, kind, name, grads=True), p.grad.numpy(),
                                   rtol=1e-9, atol=1e-11, err_msg=name)


def states_of(kind, arrays, requires_grad=True):
    ours = [qt(a, kfloat64, requires_grad) for a in arrays]
    theirs = [torch.tensor(a, requires_grad=requires_grad) for a in arrays]
    if kind == "lstm":
        return tuple(ours), tuple(theirs)
    return ours[0], theirs[0]


def flat(kind, hidden):
    return list(hidden) if kind == "lstm" else [hidden]


def close(a, b, tol=1e-10):
    np.testing.assert_allclose(val(a), b.detach().numpy(), rtol=tol, atol=tol)


# ---- construction ------------------------------------------------------------------------------


def test_parameter_names_shapes_and_order():
    layer = RNN(4, 6, 2, bidirectional=True)
    per_block = ["weight_ih_l{}{}", "weight_hh_l{}{}", "bias_ih_l{}{}", "bias_hh_l{}{}"]
    blocks = [[t.format(k, s) for t in per_block] for k in (0, 1) for s in ("", "_reverse")]
    assert layer._all_weights == blocks
    assert layer._flat_weights_names == sum(blocks, [])
    assert (layer.num_directions, layer.concat_size) == (2, 10)
    shapes = {"weight_ih_l0": [4, 6], "weight_ih_l0_reverse": [4, 6], "weight_ih_l1": [12, 6],
              "weight_ih_l1_reverse": [12, 6], "weight_hh_l1_reverse": [6, 6], "bias_hh_l0": [6]}
    assert {n: getattr(layer, n).shape for n in shapes} == shapes

    lstm_layer = LSTM(4, 6, 2, batch_first=False, bidirectional=True)
    assert lstm_layer._flat_weights_names == layer._flat_weights_names
    assert [getattr(lstm_layer, n).shape for n in ("weight_ih_l0", "weight_ih_l1_reverse", "weight_hh_l1",
                                                   "bias_ih_l0")] == [[24, 4], [24, 12], [24, 6], [24]]

    gru_layer = GRU(4, 6, 2, batch_first=False, bidirectional=True)
    names = gru_layer._flat_weights_names
    assert len(names) == 48 and len(gru_layer.parameters()) == 48
    assert names[:12] == gru.reset_param_names(0, 0, True) and names[12] == "weight_ir_l0_reverse"
    assert names[:7] == ["weight_ir_l0", "weight_iz_l0", "weight_in_l0", "weight_hr_l0", "weight_hz_l0",
                         "weight_hn_l0", "bias_ir_l0"]
    assert [getattr(gru_layer, n).shape for n in ("weight_ir_l0", "weight_ir_l1", "weight_hn_l1_reverse",
                                                  "bias_hn_l1")] == [[4, 6], [12, 6], [6, 6], [6]]
    for each in (layer, lstm_layer, gru_layer):
        assert all(w is getattr(each, n) for w, n in zip(each._flat_weights, each._flat_weights_names))
        assert [n for n, _ in each.named_parameters()] == each._flat_weights_names


@pytest.mark.parametrize("cls,per_block", [(RNN, 2), (LSTM, 2), (GRU, 6)])
def test_without_bias_and_without_layers(cls, per_block):
    layer = cls(3, 5, 2, use_bias=False, bidirectional=True)
    assert len(layer._flat_weights_names) == per_block * 4
    assert not [n for n in layer._flat_weights_names if n.startswith("bias")]
    empty = cls(3, 5, num_layers=0)
    assert empty._flat_weights_names == empty._all_weights == empty._flat_weights == []
    with pytest.raises(IndexError):
        empty(qt(np.ones((2, 3, 3)), kfloat32))


@pytest.mark.parametrize("cls", [RNN, LSTM, GRU])
def test_parameters_start_uniform_within_the_hidden_bound(cls):
    layer = cls(3, 4, 2, bidirectional=True)
    values = np.concatenate([val(p).ravel() for p in layer.parameters()])
    assert np.abs(values).max() <= 0.5 and values.std() > 0.2  # uniform on +-1/sqrt(4)


def test_name_helpers():
    assert rnn.reset_params_names(0, 1.0, True) == ["weight_ih_l0_reverse", "weight_hh_l0_reverse",
                                                    "bias_ih_l0_reverse", "bias_hh_l0_reverse"]
    assert rnn.reset_params_names(3, 0, False) == ["weight_ih_l3", "weight_hh_l3"]
    names = gru.reset_param_names(1, 1, True)
    assert (len(names), names[0], names[-1]) == (12, "weight_ir_l1_reverse", "bias_hn_l1_reverse")
    assert gru.reset_param_names(0, 0, False) == [f"weight_{g}_l0" for g in ("ir", "iz", "in", "hr", "hz", "hn")]
    params = rnn.reset_layer_params(3, 5, True, device=_core.torvane.DEV_CPU, dtype=kfloat64)
    assert [p.shape for p in params] == [[3, 5], [5, 5], [5], [5]] and params[0].dtype == kfloat64
    assert len(gru.reset_layer_params(3, 5, False, _core.torvane.DEV_CPU)) == 6


class _Text(str):
    pass


@pytest.mark.parametrize("make,error,message", [
    (lambda: RNN("4", 6), TypeError, "Argument 'input_size' has incorrect type (expected int, got str)"),
    (lambda: RNN(4, 6, nonlinearity="Tanh"), ValueError, "Unknown nonlinearity 'Tanh'"),
    (lambda: RNN(4, 6, nonlinearity=None), TypeError, "expected str, got NoneType"),
    (lambda: RNN(4, 6, name=_Text("a")), TypeError, "expected str, got _Text"),
    (lambda: GRU(4, 6, name=None), TypeError, "expected str, got NoneType"),
    (lambda: GRU("4", 6), TypeError, "'input_size'"),
    (lambda: LSTM(4, 6, name=5), TypeError, "'name' has incorrect type (expected str, got int)"),
    (lambda: LSTM(4, "6"), TypeError, "'hidden_size' has incorrect type (expected int, got str)"),
    (lambda: LSTM(4, 6.5), TypeError, "'hidden_size'"),
    (lambda: Dynamic_LSTM("3", 4), TypeError, "'input_size'"),
    (lambda: Dynamic_LSTM(3, 4, name=5), TypeError, "'name'"),
    (lambda: Dynamic_GRU(3, 4, nonlinearity="tanh"), TypeError, "nonlinearity"),
    (lambda: Dynamic_GRU(3, 4, 1, True, True, False, None, "", "tanh"), TypeError, "positional"),
    (lambda: RNN(4, 0), ZeroDivisionError, "float division by zero"),
    (lambda: GRU(4, 0, num_layers=0), ZeroDivisionError, "float division by zero"),
    (lambda: LSTM(4, 0), ZeroDivisionError, "float division by zero"),
])
def test_constructor_refusals(make, error, message):
    with pytest.raises(error) as info:
        make()
    assert message in str(info.value)


@pytest.mark.parametrize("layer", [*PADDED.values(), *PACKED.values()], ids=lambda cls: cls.__name__)
@pytest.mark.parametrize("position, name", [(0, "input_size"), (1, "hidden_size"), (2, "num_layers")])
@pytest.mark.parametrize("bad", [1.5, 2.0, True, np.float64(3.0), np.bool_(True)], ids=repr)
def test_sizes_are_integers(layer, position, name, bad):
    sizes = [3, 4, 1]
    sizes[position] = bad
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type \\(expected int, got {type(bad).__name__}\\)"):
        layer(*sizes)
    sizes[position] = np.int64(2)
    built = layer(*sizes)
    assert type(getattr(built, name)) is int and getattr(built, name) == 2


def test_constructor_conversions():
    layer = RNN(4, 6, batch_first=None, bidirectional=1)
    assert (layer.batch_first, layer.num_directions) == (False, 2)
    assert RNN(4, 6, batch_first=1).batch_first is True
    assert GRU(4, 6, use_bias=None).use_bias is False and GRU(4, 6, use_bias=1).use_bias is True
    assert LSTM(4, 6, batch_first=0).batch_first is False  # stored by truth value, like the others
    assert LSTM(4, 6, bidirectional=None).num_directions == 1
    assert LSTM(4, 6, name="encoder").name == "encoder"


@pytest.mark.parametrize("kind,name,position", [
    ("rnn", "bias_ih_l0", 2), ("lstm", "weight_hh_l0", 1), ("gru", "weight_hz_l0", 4), ("gru", "weight_hz_l1", 16)])
def test_assigning_a_parameter_updates_the_flat_list(kind, name, position):
    layer = PADDED[kind](3, 4, 2)
    new = Parameter(getattr(layer, name).shape, zeros)
    setattr(layer, name, new)
    assert layer._flat_weights[position] is new and getattr(layer, name) is new
    before = list(layer._flat_weights)
    layer.other = 5
    with pytest.raises(TypeError):  # the base refuses a plain value for a parameter
        setattr(layer, name, 5)
    assert layer._flat_weights == before and getattr(layer, name) is new


def test_reset_zeros_takes_tensors_parameters_and_core_tensors():
    for module in (rnn, lstm, gru):
        for target in (qt(np.zeros((50, 4)), kfloat32), Parameter((50, 4), zeros), _core.Tensor(np.zeros((50, 4)))):
            assert module.reset_zeros(target, 4) is None
            values = val(target)
            assert np.abs(values).max() <= 0.5 and values.std() > 0.2


# ---- cells -----------------------------------------------------------------------------------


def test_gru_cell_numbers():
    layer = GRU(1, 1)
    ones_, zero = qt([[1.0]], kfloat32), qt([0.0], kfloat32)
    weights = [ones_] * 6 + [zero] * 6
    x, h = qt([[1.0]], kfloat32), qt([[0.5]], kfloat32)
    assert val(layer._step(x, h, weights))[0, 0] == pytest.approx(0.570642, abs=1e-6)
    weights[11] = qt([1.0], kfloat32)
    assert val(layer._step(x, h, weights))[0, 0] == pytest.approx(0.587012, abs=1e-6)
    with pytest.raises(IndexError):
        layer._step(x, h, [ones_] * 6)
    layer.use_bias = False
    assert val(layer._step(x, h, [ones_] * 6))[0, 0] == pytest.approx(0.570642, abs=1e-6)


@pytest.mark.parametrize("use_bias", [True, False])
def test_lstm_step_value_and_the_composed_cell(use_bias):
    layer = LSTM(3, 2, use_bias=use_bias)
    zero_gates = qt(np.zeros((2, 8)), kfloat32)
    c = qt(np.ones((2, 2)), kfloat32)
    bias = qt(np.zeros(8), kfloat32)
    h_new, c_new = layer._fused_step(zero_gates, zero_gates, c, bias, bias)
    np.testing.assert_allclose(val(h_new), 0.5 * np.tanh(0.5), rtol=1e-6)
    np.testing.assert_allclose(val(c_new), 0.5, rtol=1e-6)
    rng = np.random.default_rng(3)
    gates = [qt(rng.standard_normal((3, 8)), kfloat64) for _ in range(2)]
    c_t = qt(rng.standard_normal((3, 2)), kfloat64)
    b = [qt(rng.standard_normal(8), kfloat64) for _ in range(2)]
    fused = lstm.fused_step_native(use_bias, *gates, c_t, *b)
    pre = sum(torch.from_numpy(val(g)) for g in gates) + (sum(torch.from_numpy(val(t)) for t in b) if use_bias else 0)
    i, f, g, o = pre.chunk(4, 1)
    c_ref = torch.sigmoid(f) * torch.from_numpy(val(c_t)) + torch.sigmoid(i) * torch.tanh(g)
    np.testing.assert_allclose(val(fused[1]), c_ref.numpy(), rtol=1e-12)
    np.testing.assert_allclose(val(fused[0]), (torch.sigmoid(o) * torch.tanh(c_ref)).numpy(), rtol=1e-12)
    # without a fused operation on the backend the composed cell gives the same pair
    saved = lstm.global_backend
    lstm.global_backend = object()
    try:
        composed = lstm.fused_step_native(use_bias, *gates, c_t, *(b if use_bias else (None, None)))
    finally:
        lstm.global_backend = saved
    for a, r in zip(composed, fused):
        np.testing.assert_allclose(val(a), val(r), rtol=1e-12)


# ---- padded batches against torch --------------------------------------------------------------

PADDED_CASES = [  # kind, num_layers, bidirectional, use_bias, batch_first, T, mode
    ("rnn", 2, True, True, False, 5, "tanh"),
    ("rnn", 1, False, False, True, 4, "relu"),
    ("rnn", 3, False, True, True, 1, "tanh"),
    ("lstm", 2, True, True, False, 5, None),
    ("lstm", 1, False, True, True, 1, None),
    ("lstm", 2, False, False, True, 3, None),
    ("gru", 2, True, True, True, 4, None),
    ("gru", 1, False, False, False, 3, None),
    ("gru", 1, True, True, True, 1, None),
]


@pytest.mark.parametrize("kind,layers,bidirectional,use_bias,batch_first,steps,mode", PADDED_CASES)
def test_padded_forward_and_gradients_match_torch(kind, layers, bidirectional, use_bias, batch_first, steps, mode,
                                                  path):
    extra = {"nonlinearity": mode} if kind == "rnn" else {}
    layer = PADDED[kind](4, 6, layers, batch_first=batch_first, use_bias=use_bias, bidirectional=bidirectional,
                         dtype=kfloat64, **extra)
    twin = torch_twin(layer, kind, mode)
    rng = np.random.default_rng(steps + layers)
    batch, rows = 3, layers * (2 if bidirectional else 1)
    x = rng.standard_normal((batch, steps, 4) if batch_first else (steps, batch, 4))
    init, init_t = states_of(kind, [rng.standard_normal((rows, batch, 6)) for _ in range(1 + (kind == "lstm"))])
    ours_x, their_x = qt(x, kfloat64, True), torch.tensor(x, requires_grad=True)
    out, hidden = layer(ours_x, init)
    their_out, their_hidden = twin(their_x if not batch_first else their_x.transpose(0, 1), init_t)
    if batch_first:
        their_out = their_out.transpose(0, 1)
    close(out, their_out)
    for a, b in zip(flat(kind, hidden), flat(kind, their_hidden)):
        assert a.shape == [rows, batch, 6]
        close(a, b)
    # a weighted sum reaches every output and state
    w_out = rng.standard_normal(out.shape)
    loss = (out * qt(w_out, kfloat64)).sum() + sum((h * (i + 2.0)).sum() for i, h in enumerate(flat(kind, hidden)))
    their_loss = (their_out * torch.from_numpy(w_out)).sum() + sum(
        (h * (i + 2.0)).sum() for i, h in enumerate(flat(kind, their_hidden)))
    loss.backward()
    their_loss.backward()
    close(ours_x.grad, their_x.grad, 1e-9)
    for a, b in zip(flat(kind, init), flat(kind, init_t)):
        close(a.grad, b.grad, 1e-9)
    assert_weight_grads(layer, kind, twin)


@pytest.mark.parametrize("kind", ["rnn", "lstm", "gru"])
@pytest.mark.parametrize("only", ["output", "states"])
def test_gradients_through_the_output_or_the_final_states_alone(kind, only, path):
    layer = PACKED[kind](3, 4, 2, bidirectional=True, dtype=kfloat64)
    twin = torch_twin(layer, kind)
    seq, their_seq, leaf, their_padded = _packed_pair((3, 5, 2), False, 3, 0)
    out, hidden = layer(seq)
    their_out, their_hidden = twin(their_seq)
    if only == "output":
        out.data.sum().backward()
        their_out.data.sum().backward()
    else:
        flat(kind, hidden)[-1].sum().backward()
        flat(kind, their_hidden)[-1].sum().backward()
    close(leaf.grad, their_padded.grad, 1e-9)
    assert_weight_grads(layer, kind, twin)


@pytest.mark.parametrize("kind", ["rnn", "lstm", "gru"])
def test_float32_layers_match_torch(kind, path):
    layer = PADDED[kind](8, 16, 2, bidirectional=True)
    twin = torch_twin(layer, kind).float()
    x = np.random.default_rng(5).standard_normal((4, 7, 8)).astype(np.float32)
    ours_x, their_x = qt(x, kfloat32, True), torch.tensor(x, requires_grad=True)
    out = layer(ours_x)[0]
    their_out = twin(their_x.transpose(0, 1))[0].transpose(0, 1)
    np.testing.assert_allclose(val(out), their_out.detach().numpy(), rtol=1e-5, atol=1e-6)
    out.sum().backward()
    their_out.sum().backward()
    np.testing.assert_allclose(val(ours_x.grad), their_x.grad.numpy(), rtol=1e-4, atol=1e-5)


@pytest.mark.parametrize("dtype,tol", [(kfloat32, 1e-4), (kfloat64, 1e-9)])
def test_lstm_gradients_with_saturated_output_gates(dtype, tol, path):
    # output-gate pre-activations up to ~1e3: o at 1, at 0, underflowing, and in between
    # (the backward recovers tanh(c) from the saved h and o where o is not negligible)
    from pytorvane.tensor import QTensor

    hidden = 16
    layer = LSTM(5, hidden, 1, dtype=kfloat64)
    rng = np.random.default_rng(11)
    # drawn here, not by the layer's initialiser, whose state depends on the tests run before
    bound = 1 / np.sqrt(hidden)
    weights = {name: rng.uniform(-bound, bound, val(getattr(layer, name)).shape) for name in layer._flat_weights_names}
    for name, w in weights.items():
        w[3 * hidden:] *= rng.choice([1.0, 30.0, 400.0], size=w[3 * hidden:].shape)
    layer.load_state_dict({k: QTensor(v) for k, v in weights.items()})
    twin = torch_twin(layer, "lstm")
    layer = LSTM(5, hidden, 1, dtype=dtype)
    layer.load_state_dict({k: QTensor(v.astype(np.float32 if dtype == kfloat32 else np.float64))
                           for k, v in weights.items()})
    x = rng.standard_normal((3, 9, 5))
    w_out = rng.standard_normal((3, 9, hidden))
    ours_x, their_x = qt(x, dtype, True), torch.tensor(x, requires_grad=True)
    out = layer(ours_x)[0]
    their_out = twin(their_x.transpose(0, 1))[0].transpose(0, 1)
    (out * qt(w_out, dtype)).sum().backward()
    (their_out * torch.from_numpy(w_out)).sum().backward()
    pairs = [(ours_x.grad, their_x.grad)] + [(getattr(layer, name).grad, p.grad) for name, p in twin.named_parameters()]
    for ours, theirs in pairs:
        theirs = theirs.numpy()
        np.testing.assert_allclose(val(ours), theirs, rtol=tol, atol=tol * np.abs(theirs).max())


@pytest.mark.parametrize("kind", ["lstm", "gru"])
@pytest.mark.parametrize("batch_first", [True, False])
@pytest.mark.parametrize("dtype", [kfloat32, kfloat64])
def test_outputs_without_grad_are_the_outputs_with_grad(kind, batch_first, dtype):
    # without grad a batch-first input is read in place and no step's states are kept
    layer = PADDED[kind](8, 40, 2, batch_first=batch_first, bidirectional=True, dtype=dtype)
    x = np.random.default_rng(6).standard_normal((5, 9, 8))
    with tv.no_grad():
        bare = layer(qt(x, dtype))
    recorded = layer(qt(x, dtype, True))
    for a, b in zip([bare[0], *flat(kind, bare[1])], [recorded[0], *flat(kind, recorded[1])]):
        np.testing.assert_array_equal(val(a), val(b))


@pytest.mark.parametrize("kind", ["rnn", "lstm", "gru"])
def test_output_rows_and_final_states_agree(kind):
    layer = PADDED[kind](3, 4, 2, batch_first=False, bidirectional=True)
    out, hidden = layer(qt(np.random.default_rng(0).standard_normal((5, 2, 3)), kfloat32))
    h = val(flat(kind, hidden)[0])
    out = val(out)
    assert out.shape == (5, 2, 8)
    np.testing.assert_allclose(h[2], out[4, :, :4], rtol=1e-6)  # last layer forward: after the last step
    np.testing.assert_allclose(h[3], out[0, :, 4:], rtol=1e-6)  # last layer backward: after position 0


@pytest.mark.parametrize("kind", ["rnn", "lstm", "gru"])
@pytest.mark.parametrize("packed", [False, True])
def test_missing_states_are_zeros_in_the_weights_dtype(kind, packed):
    previous = get_default_dtype()
    try:
        set_default_dtype(kfloat32)
        layer = (PACKED if packed else PADDED)[kind](3, 4, 2, bidirectional=True, dtype=kfloat64)
        x = np.random.default_rng(1).standard_normal((3, 5, 3))
        zero = [qt(np.zeros((4, 3, 4)), kfloat64) for _ in range(2)]
        explicit = tuple(zero) if kind == "lstm" else zero[0]
        if packed:
            seq = tv.pack_pad_sequence(qt(x, kfloat64), [5, 4, 2], True, True)
            run = lambda *s: layer(seq, *s)  # noqa: E731
        else:
            run = lambda *s: layer(qt(x, kfloat64), *s)  # noqa: E731
        (out, hidden), (out0, hidden0) = run(), run(explicit)
        out, out0 = (out.data, out0.data) if packed else (out, out0)
        assert out.dtype == kfloat64
        np.testing.assert_array_equal(val(out), val(out0))
        for a, b in zip(flat(kind, hidden), flat(kind, hidden0)):
            np.testing.assert_array_equal(val(a), val(b))
    finally:
        set_default_dtype(previous)


@pytest.mark.parametrize("kind", ["rnn", "lstm", "gru"])
def test_batch_first_follows_the_truth_value(kind):
    layer = PADDED[kind](3, 4, batch_first=1)
    assert layer.batch_first is True
    x = qt(np.random.default_rng(2).standard_normal((2, 5, 3)), kfloat32)  # [B, T, F]
    expected, _ = layer(x)
    layer.batch_first = 1
    out, hidden = layer(x)
    assert out.shape == [2, 5, 4] and flat(kind, hidden)[0].shape == [1, 2, 4]
    np.testing.assert_array_equal(val(out), val(expected))
    layer.batch_first = 0
    assert layer(tv.permute(x, [1, 0, 2]))[0].shape == [5, 2, 4]


@pytest.mark.parametrize("kind", ["rnn", "lstm", "gru"])
def test_bad_padded_input(kind):
    layer = PADDED[kind](3, 4, 2, bidirectional=True)
    x = qt(np.ones((2, 5, 3)), kfloat32)
    before = [val(p).copy() for p in layer.parameters()]
    with pytest.raises(ValueError, match="unpack"):
        layer(qt(np.ones((5, 3)), kfloat32))
    with pytest.raises(ValueError, match="no time steps"):
        layer(qt(np.ones((2, 0, 3)), kfloat32))
    wrong = qt(np.zeros((2, 2, 4)), kfloat32)  # L rows instead of L*D
    with pytest.raises(AssertionError) as info:
        layer(x, (wrong, wrong) if kind == "lstm" else wrong)
    assert str(info.value) == ""
    if kind == "lstm":
        right = qt(np.zeros((4, 2, 4)), kfloat32)
        for states in ((right,), (right, right, right)):
            with pytest.raises(AssertionError):
                layer(x, states)
        layer._check_init_states(2, (right, wrong))  # the cell state is not checked
        out_list = layer(x, [right, right])[0]
        np.testing.assert_array_equal(val(out_list), val(layer(x, (right, right))[0]))
    for p, b in zip(layer.parameters(), before):
        np.testing.assert_array_equal(val(p), b)


def test_wrong_states_without_assertions_fail_in_the_first_operation():
    code = ("import numpy as np\n"
            "from pytorvane.nn.rnn import RNN\n"
            "from pytorvane.tensor import QTensor\n"
            "layer = RNN(3, 4)\n"
            "try:\n"
            "    layer(QTensor(np.ones((2, 5, 3), np.float32)), QTensor(np.zeros((1, 3, 4), np.float32)))\n"
            "except AssertionError:\n"
            "    print('assertion')\n"
            "except Exception as e:\n"
            "    print('other', type(e).__name__)\n")
    result = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, timeout=120)
    assert result.stdout.startswith("other"), result.stdout + result.stderr


# ---- packed batches against torch --------------------------------------------------------------


def _packed_pair(lengths, enforce_sorted, features, seed):
    rng = np.random.default_rng(seed)
    seqs = [rng.standard_normal((n, features)) for n in lengths]
    padded = tv.pad_sequence([qt(s, kfloat64) for s in seqs], False)
    leaf = qt(val(padded), kfloat64, True)
    ours = tv.pack_pad_sequence(leaf, list(lengths), False, enforce_sorted)
    their_padded = torch.tensor(val(padded), requires_grad=True)
    theirs = torch.nn.utils.rnn.pack_padded_sequence(their_padded, list(lengths), enforce_sorted=enforce_sorted)
    return ours, theirs, leaf, their_padded


PACKED_CASES = [  # kind, lengths, enforce_sorted, layers, bidirectional, use_bias, with states
    ("rnn", (4, 3, 1), True, 1, False, True, True),
    ("rnn", (4, 1, 2), False, 2, True, True, True),
    ("lstm", (4, 3, 1), True, 2, True, True, False),
    ("lstm", (2, 5, 5, 1), False, 1, False, False, True),
    ("lstm", (4, 1, 2), False, 2, True, True, True),
    ("gru", (4, 1, 2), False, 2, True, True, True),
    ("gru", (3, 3, 3), True, 1, False, False, True),
    ("gru", (1, 4), False, 1, True, True, False),
]


@pytest.mark.parametrize("kind,lengths,enforce_sorted,layers,bidirectional,use_bias,with_states", PACKED_CASES)
def test_packed_forward_and_gradients_match_torch(kind, lengths, enforce_sorted, layers, bidirectional, use_bias,
                                                  with_states, path):
    layer = PACKED[kind](4, 5, layers, use_bias=use_bias, bidirectional=bidirectional, dtype=kfloat64)
    twin = torch_twin(layer, kind)
    seq, their_seq, leaf, their_padded = _packed_pair(lengths, enforce_sorted, 4, len(lengths))
    rows, batch = layers * (2 if bidirectional else 1), len(lengths)
    rng = np.random.default_rng(9)
    init, init_t = states_of(kind, [rng.standard_normal((rows, batch, 5)) for _ in range(1 + (kind == "lstm"))])
    if with_states:
        out, hidden = layer(seq, init)
        their_out, their_hidden = twin(their_seq, init_t)
    else:
        out, hidden = layer(seq)
        their_out, their_hidden = twin(their_seq)
    assert out.batch_sizes is seq.batch_sizes and out.sorted_indice is seq.sorted_indice
    assert out.unsorted_indice is seq.unsorted_indice
    padded, found = tv.pad_packed_sequence(out, False)
    their_padded_out, their_lengths = torch.nn.utils.rnn.pad_packed_sequence(their_out)
    assert list(found) == list(lengths) == their_lengths.tolist()
    assert padded.shape == [max(lengths), batch, 5 * (2 if bidirectional else 1)]
    close(padded, their_padded_out)
    for a, b in zip(flat(kind, hidden), flat(kind, their_hidden)):
        assert a.shape == [rows, batch, 5]
        close(a, b)
    weights = rng.standard_normal(padded.shape)
    loss = (padded * qt(weights, kfloat64)).sum() + sum((h * (i + 2.0)).sum()
                                                        for i, h in enumerate(flat(kind, hidden)))
    their_loss = (their_padded_out * torch.from_numpy(weights)).sum() + sum(
        (h * (i + 2.0)).sum() for i, h in enumerate(flat(kind, their_hidden)))
    loss.backward()
    their_loss.backward()
    assert_weight_grads(layer, kind, twin)
    if with_states:
        for a, b in zip(flat(kind, init), flat(kind, init_t)):
            close(a.grad, b.grad, 1e-9)
    close(leaf.grad, their_padded.grad, 1e-9)  # through the packing to the padded input


def test_packed_example_shapes_and_lengths():
    layer = Dynamic_GRU(4, hidden_size=2, num_layers=2, batch_first=False, bidirectional=True)
    seqs = [qt(np.ones((n, 4)), kfloat32) for n in (4, 1, 2)]
    packed = tv.pack_pad_sequence(tv.pad_sequence(seqs, False), [4, 1, 2], False, False)
    assert list(packed.batch_sizes) == [3, 2, 1, 1]
    out, h_n = layer(packed, qt(np.ones((4, 3, 2)), kfloat32))
    assert out.data.shape == [7, 4] and h_n.shape == [4, 3, 2]
    padded, lengths = tv.pad_packed_sequence(out, False)
    assert padded.shape == [4, 3, 4] and list(lengths) == [4, 1, 2]


@pytest.mark.parametrize("kind", ["rnn", "lstm", "gru"])
def test_bad_packed_input(kind):
    layer = PACKED[kind](3, 4)
    with pytest.raises(ValueError, match="empty batch_sizes"):
        layer(tv.PackedSequence(qt(np.ones((0, 3)), kfloat32), [], None, None))
    with pytest.raises(AttributeError):
        layer(qt(np.ones((2, 3)), kfloat32))
    seq = tv.pack_pad_sequence(qt(np.ones((3, 2, 3)), kfloat32), [3, 2], False, True)
    wrong = qt(np.zeros((1, 3, 4)), kfloat32)
    with pytest.raises(AssertionError):
        layer(seq, (wrong, wrong) if kind == "lstm" else wrong)
    for bidirectional in (False, True):
        with pytest.raises(IndexError):
            PACKED[kind](3, 4, num_layers=0, bidirectional=bidirectional)(seq)


def test_dynamic_gru_call_insists_on_a_tuple():
    class Listing(Dynamic_GRU):
        def forward(self, x, init_states=None):
            return list(super().forward(x, init_states))

    layer = Listing(3, 4)
    seq = tv.pack_pad_sequence(qt(np.ones((3, 2, 3)), kfloat32), [3, 2], False, True)
    with pytest.raises(TypeError, match="tuple"):
        layer(seq)
    assert isinstance(layer.forward(seq), list)


@pytest.mark.parametrize("kind", ["rnn", "lstm", "gru"])
@pytest.mark.parametrize("packed", [False, True])
def test_a_cell_of_the_users_own_runs_at_every_step(kind, packed):
    base = (PACKED if packed else PADDED)[kind]
    calls = []

    class Counting(base):
        def _step(self, *args):
            calls.append(args[0].shape[0])
            return super()._step(*args)

    layer = Counting(3, 4, bidirectional=True, dtype=kfloat64)
    plain = base(3, 4, bidirectional=True, dtype=kfloat64)
    for name in layer._flat_weights_names:
        setattr(plain, name, getattr(layer, name))
    x = qt(np.random.default_rng(4).standard_normal((3, 4, 3)), kfloat64)
    if packed:
        x = tv.pack_pad_sequence(x, [4, 2, 1], True, True)
    ours, theirs = layer(x)[0], plain(x)[0]
    if packed:
        ours, theirs = ours.data, theirs.data
        assert sorted(calls) == sorted([3, 2, 1, 1] * 2)
    else:
        assert calls == [3] * 8
    np.testing.assert_allclose(val(ours), val(theirs), rtol=1e-12, atol=1e-14)


# ---- the torch backend ---------------------------------------------------------------------------


@pytest.fixture
def torch_backend():
    from pytorvane import backends

    previous = backends.get_backend_name()
    backends.set_backend("torch")
    yield
    backends.set_backend(previous)


@pytest.mark.parametrize("kind", ["rnn", "lstm", "gru"])
def test_layers_compose_on_the_torch_backend(kind, torch_backend):
    layer = PADDED[kind](3, 4, 2, bidirectional=True, dtype=kfloat64)
    read = lambda p: p.data.detach().numpy()  # noqa: E731
    twin = TORCH[kind](3, 4, 2, bidirectional=True, dtype=torch.float64)
    with torch.no_grad():
        for name, p in twin.named_parameters():
            if kind == "gru":
                what, side, rest = name.split("_", 2)
                parts = [read(getattr(layer, f"{what}_{side[0]}{g}_{rest}")) for g in GRU_GATES]
                value = np.concatenate([q.T for q in parts]) if what == "weight" else np.concatenate(parts)
            else:
                value = read(getattr(layer, name))
                value = value.T if kind == "rnn" and value.ndim == 2 else value
            p.copy_(torch.from_numpy(value))
    x = np.random.default_rng(6).standard_normal((2, 5, 3))
    ours_x = tv.QTensor(x, requires_grad=True, dtype=kfloat64)
    out = layer(ours_x)[0]
    assert isinstance(out.data, torch.Tensor)
    their_x = torch.tensor(x, requires_grad=True)
    their_out = twin(their_x.transpose(0, 1))[0].transpose(0, 1)
    np.testing.assert_allclose(out.data.detach().numpy(), their_out.detach().numpy(), rtol=1e-10)
    out.sum().backward()
    their_out.sum().backward()
    np.testing.assert_allclose(ours_x.grad.data.numpy(), their_x.grad.numpy(), rtol=1e-9, atol=1e-12)
