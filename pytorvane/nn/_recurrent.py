"""The skeleton shared by the recurrent layers (simple, LSTM and GRU).

Each layer keeps its parameters in blocks, one per layer and direction, laid
out layer by layer with the forward direction first; ``_flat_weights`` lists
them in that order. A block holds ``width`` weights and, with biases, as many
biases, so it has ``width * weight_offset`` entries (``weight_offset`` 2 with
biases, 1 without).

The drivers here run a layer's cell over padded (time-major) batches and over
packed batches of sequences of unequal lengths. A state is a tuple of tensors
(h, or h and c for the LSTM); the layer adapts its own ``_step`` to the
tuple form through ``_cell``. When a layer's cell is its class's own and the
active backend has a whole-sequence kernel, one layer and direction runs as
one call of that kernel; a subclass that overrides ``_step`` always gets the
per-step walk.
"""

import math

import pytorvane.tensor as tensor
from pytorvane.backends import global_backend
from pytorvane.device import DEV_CPU
from pytorvane.dtype import kfloat32, kfloat64
from pytorvane.utils._args import as_size, check_exact, unpack

__all__ = []


# ---- construction ------------------------------------------------------------------------------


def converted_arguments(input_size, hidden_size, num_layers, flags, **texts):
    """The sizes as integers (a float or a bool is refused) and the flags as
    booleans, checked in the layers' order: the three sizes, the flags, then
    the types of the text arguments (exactly ``str``)."""
    sizes = (as_size(input_size, "input_size"), as_size(hidden_size, "hidden_size"),
             as_size(num_layers, "num_layers"))
    flags = tuple(bool(flag) for flag in flags)
    for name, value in texts.items():
        check_exact(value, str, name)
    return sizes, flags


def set_layout(layer, input_size, hidden_size, num_layers, batch_first, use_bias, bidirectional):
    """The attributes every recurrent layer sets, in their order."""
    layer.input_size = input_size
    layer.hidden_size = hidden_size
    layer.concat_size = layer.input_size + layer.hidden_size
    layer.batch_first = batch_first
    layer.num_layers = num_layers
    layer.use_bias = use_bias
    layer.num_directions = 2 if bidirectional else 1


def layout_repr(layer):
    """The ``extra_repr`` of a recurrent layer: its sizes, then the arguments
    that differ from their defaults."""
    text = f"{layer.input_size}, {layer.hidden_size}"
    if layer.num_layers != 1:
        text += f", num_layers={layer.num_layers}"
    if getattr(layer, "mode", "tanh") != "tanh":
        text += f", nonlinearity={layer.mode!r}"
    if not layer.batch_first:
        text += ", batch_first=False"
    if not layer.use_bias:
        text += ", use_bias=False"
    if layer.num_directions == 2:
        text += ", bidirectional=True"
    return text


def register_blocks(layer, block_params, block_names):
    """Make, name and register the parameters of every block, layer by layer
    with the forward direction first, and list their names in
    ``_flat_weights_names`` (all) and ``_all_weights`` (per block):
    ``block_params(input width)`` makes a block's parameters,
    ``block_names(layer index, direction)`` names them."""
    layer._flat_weights_names = []
    layer._all_weights = []
    directions = layer.num_directions
    for lay in range(layer.num_layers):
        for direction in range(directions):
            width = layer.input_size if lay == 0 else layer.hidden_size * directions
            params = block_params(width)
            names = block_names(lay, direction)
            for name, param in zip(names, params):
                setattr(layer, name, param)
            layer._flat_weights_names.extend(names)
            layer._all_weights.append(names)


def flat_weights_of(layer):
    return [getattr(layer, name) if hasattr(layer, name) else None for name in layer._flat_weights_names]


def set_attribute(layer, setter, attr, value):
    """Assignment through ``setter`` (the next class's ``__setattr__``) that
    keeps ``_flat_weights`` in step with the parameter attributes; a refused
    assignment changes neither."""
    names = layer.__dict__.get("_flat_weights_names")
    if names is None or attr not in names:
        setter(attr, value)
        return
    flat = layer._flat_weights
    idx = names.index(attr)
    previous = flat[idx]
    flat[idx] = value
    try:
        setter(attr, value)
    except BaseException:
        flat[idx] = previous
        raise


def reset_parameters(layer):
    stdv = 1.0 / math.sqrt(layer.hidden_size)
    for weight in layer.parameters():
        weight.fill_rand_uniform_with_bound_(-stdv, stdv)


def reset_zeros(input_tensor, hidden_size):
    """Refill ``input_tensor`` uniformly within +-1/sqrt(hidden_size): a
    ``QTensor`` (or a layer's ``Parameter``) and a core tensor alike."""
    stdv = 1.0 / math.sqrt(hidden_size)
    fill = getattr(input_tensor, "fill_rand_uniform_with_bound_", None)
    if fill is None:
        fill = input_tensor.fill_rand_uniform_withbound_
    fill(-stdv, stdv)


# ---- states ---------------------------------------------------------------------------------


def zero_states(layer, count, batch, like):
    """``count`` zero states [L*D, batch, H] on ``like``'s device, in the dtype
    of the layer's weights (of ``like`` for a layer without weights), so that
    a call without states computes as one with explicit zero states."""
    weights = [w for w in layer._flat_weights if w is not None]
    dtype = weights[0].dtype if weights else like.dtype
    shape = [layer.num_layers * layer.num_directions, batch, layer.hidden_size]
    return tuple(tensor.zeros(shape, device=like.device, dtype=dtype) for _ in range(count))


def permute_hidden(hx, permutation):
    if permutation is None:
        return hx
    return tensor.index_select(hx, 1, tensor.QTensor(permutation))


def block_of(layer, weight, k):
    """The weight list of block ``k`` (layer k // D, direction k % D)."""
    size = layer._block_width * (2 if layer.use_bias else 1)
    return weight[k * size:(k + 1) * size]


def _no_layer():
    return IndexError("the layer has no stacked layers (num_layers is 0): nothing to run")


# ---- padded batches --------------------------------------------------------------------------


def run_padded_direction(layer, x, states, weights, reverse):
    """One layer and direction over the time-major input x [T, B, F] from the
    states [B, H]: (outputs [T, B, H], final states)."""
    kernel = _sequence_kernel(layer, weights, x)
    if kernel is not None:
        return kernel(x, states, None, reverse)
    steps = x.shape[0]
    order = range(steps - 1, -1, -1) if reverse else range(steps)
    outputs = []
    for s in order:
        states = layer._cell(tensor.select_1dim(x, 0, s), states, weights)
        outputs.append(states[0])
    if reverse:
        outputs.reverse()
    return tensor.stack(outputs, 0), states


def stacked_padded(layer, x, init, weight, directions):
    """The layers over the time-major input x, each in ``directions``
    directions: (last layer's output [T, B, D*H], final states, each
    [L*D, B, H], rows layer-major and direction-minor)."""
    if x.shape[0] == 0:
        raise ValueError("the input sequence has no time steps")
    finals = [[] for _ in init]
    output = None
    for lay in range(layer.num_layers):
        outputs = []
        for d in range(directions):
            k = lay * directions + d
            states = tuple(tensor.select_1dim(s, 0, k) for s in init)
            y, states = run_padded_direction(layer, x, states, block_of(layer, weight, k), d == 1)
            outputs.append(y)
            for final, state in zip(finals, states):
                final.append(state)
        output = outputs[0] if directions == 1 else tensor.concatenate(outputs, 2)
        x = output
    if output is None:
        raise _no_layer()
    return output, tuple(tensor.stack(final, 0) for final in finals)


def padded_forward(layer, x, init_states, count):
    """Layout, initial states and drivers of a padded call: (out, final states)."""
    if layer.batch_first:
        batch, _, _ = x.shape
        x0 = tensor.permute(x, [1, 0, 2])
    else:
        _, batch, _ = x.shape
        x0 = x
    if init_states is None:
        init = zero_states(layer, count, batch, x)
    else:
        layer._check_init_states(batch, init_states)
        init = (init_states,) if count == 1 else unpack(init_states, count)
    if layer.num_directions == 2:
        out, finals = layer._stacked_bi_dynamic_rnn(x0, *init, layer._flat_weights)
    else:
        out, finals = layer._stacked_dynamic_rnn(x0, *init, layer._flat_weights)
    finals = (finals,) if count == 1 else tuple(finals)
    if layer.batch_first:
        out = tensor.permute(out, [1, 0, 2])
    return out, finals


# ---- packed batches --------------------------------------------------------------------------


def packed_layer(layer, batch_sizes, rows, init, weight, k):
    """Block k forward in time over the packed rows, the batch shrinking as
    sequences end: (rows [N, H], final states [B, H] in sorted order)."""
    weights = block_of(layer, weight, k)
    states = tuple(s[k, :, :] for s in init)
    kernel = _sequence_kernel(layer, weights, rows)
    if kernel is not None:
        return kernel(rows, states, batch_sizes, False)
    outputs = []
    ended = [[] for _ in states]
    offset = 0
    last = batch_sizes[0]
    for i in range(len(batch_sizes)):
        current = batch_sizes[i]
        step_input = rows[offset:offset + current]
        offset += current
        if last - current > 0:  # the last sequences ended at the previous step
            for kept, state in zip(ended, states):
                kept.append(state[current:last])
            states = tuple(state[0:current] for state in states)
        last = current
        states = layer._cell(step_input, states, weights)
        outputs.append(states[0])
    for kept, state in zip(ended, states):
        kept.append(state)
        kept.reverse()
    return tensor.concatenate(outputs, 0), tuple(tensor.concatenate(kept, 0) for kept in ended)


def packed_reverse_layer(layer, batch_sizes, rows, init, weight, k):
    """Block k + 1 (the reverse direction of the layer whose forward block is
    k) backward in time, the batch growing as sequences start."""
    weights = block_of(layer, weight, k + 1)
    starts = tuple(s[k + 1, :, :] for s in init)
    kernel = _sequence_kernel(layer, weights, rows)
    if kernel is not None:
        return kernel(rows, starts, batch_sizes, True)
    outputs = []
    offset = rows.shape[0]
    steps = len(batch_sizes)
    last = batch_sizes[steps - 1]
    states = tuple(s[0:last] for s in starts)
    for i in range(steps - 1, -1, -1):
        current = batch_sizes[i]
        step_input = rows[offset - current:offset]
        offset -= current
        if current - last > 0:  # these sequences start their reverse walk here
            states = tuple(tensor.concatenate([state, start[last:current]], 0)
                           for state, start in zip(states, starts))
        last = current
        states = layer._cell(step_input, states, weights)
        outputs.append(states[0])
    outputs.reverse()
    return tensor.concatenate(outputs, 0), states


def stacked_packed(layer, rows, init, weight, batch_sizes, bidirectional):
    """The layers over packed rows: (last layer's rows, final states in sorted order)."""
    directions = 2 if bidirectional else 1
    finals = [[] for _ in init]
    output = None
    for lay in range(layer.num_layers):
        k = lay * directions
        result = layer._packed_layer(batch_sizes, rows, *init, weight, k)
        parts = [result[0]]
        per_block = [result[1:]]
        if bidirectional:
            result = layer._packed_reverse_layer(batch_sizes, rows, *init, weight, k)
            parts.append(result[0])
            per_block.append(result[1:])
        output = parts[0] if directions == 1 else tensor.concatenate(parts, 1)
        rows = output
        for block_states in per_block:
            for final, state in zip(finals, block_states):
                final.append(state)
    if output is None:
        raise _no_layer()
    return output, tuple(tensor.stack(final, 0) for final in finals)


def packed_forward(layer, x, init_states, count):
    """The packed call: (output PackedSequence, final states in the caller's
    order). The fields are read in the order the layer reads them (the
    LSTM's reads ``data`` last)."""
    data = x.data if count == 1 else None
    batch_sizes = x.batch_sizes
    sorted_indices = x.sorted_indice
    unsorted_indices = x.unsorted_indice
    if len(batch_sizes) == 0:
        raise ValueError("the packed batch has no time steps (empty batch_sizes)")
    batch = int(batch_sizes[0])
    if data is None:
        data = x.data
    if init_states is None:
        init = zero_states(layer, count, batch, data)
    else:
        layer._check_init_states(batch, init_states)
        given = (init_states,) if count == 1 else unpack(init_states, count)
        init = tuple(layer._permute_hidden(s, sorted_indices) for s in given)
    if layer.num_directions == 2:
        result = layer._stacked_bidir_dynamic_rnn(data, *init, layer._flat_weights, batch_sizes)
    else:
        result = layer._stacked_dynamic_rnn(data, *init, layer._flat_weights, batch_sizes)
    out, finals = result[0], result[1:]
    packed = tensor.PackedSequence(out, batch_sizes, sorted_indices, unsorted_indices)
    return packed, tuple(layer._permute_hidden(s, unsorted_indices) for s in finals)


# ---- whole-sequence kernel -------------------------------------------------------------------


def _sequence_kernel(layer, weights, x):
    """The whole-sequence runner for this layer and input, or None when the
    per-step walk must run (a cell of the user's, another backend, a dtype or
    device the kernel does not take)."""
    runner = getattr(layer, "_sequence_runner", None)
    if runner is None or 0 in x.shape:  # empty operands take the per-step walk
        return None
    return runner(weights, x)


def native_sequence_op():
    """The active backend's whole-sequence operation, when it has one."""
    return getattr(global_backend, "_recurrent_sequence", None)


def kernel_operands_ok(x, weights):
    """The sequence kernel takes float32 or float64 CPU operands of one dtype."""
    dtype = x.dtype
    if dtype not in (kfloat32, kfloat64) or x.device != DEV_CPU:
        return False
    return all(w is not None and w.dtype == dtype and w.device == DEV_CPU for w in weights)


def sequence_runner(cell, wx, wh, bx, bh):
    """A runner of one layer and direction through the backend's
    whole-sequence operation, with the layer's weights in the kernel's layout
    (wx [in, G*H], wh [H, G*H], biases [G*H] or None)."""
    op = native_sequence_op()

    def run(x, states, batch_sizes, reverse):
        padded = batch_sizes is None
        if padded:  # the kernel takes the steps [T, B, F] as they are (a batch-first view: no copy)
            steps, batch, _ = x.shape
            batch_sizes = [batch] * steps
        out, h, c = op(cell, x, batch_sizes, states[0], states[1] if len(states) > 1 else None, wx, wh, bx, bh,
                       reverse)
        if padded:
            out = tensor.reshape(out, [steps, batch, out.shape[1]])
        return out, (h,) if c is None else (h, c)

    return run


class RecurrentLayer:
    """What every recurrent layer shares: its repr, the reset of its
    parameters, and attribute writes that keep its flat weights current. A
    base of the layer's class, before ``Module``."""

    extra_repr = layout_repr

    def _reset_parameters(self):
        reset_parameters(self)

    def __setattr__(self, attr, value):
        set_attribute(self, super().__setattr__, attr, value)


class SingleStatePadded(RecurrentLayer):
    """The padded-sequence steps of a recurrent layer whose only state is h
    (the simple recurrent layer and the GRU): a base of the layer's class."""

    def _check_init_states(self, batch_size, init_states):
        assert list(init_states.shape) == [self.num_layers * self.num_directions, batch_size, self.hidden_size]

    def _stacked_dynamic_rnn(self, x, init_h, weight):
        output, (status_h,) = stacked_padded(self, x, (init_h,), weight, 1)
        return output, status_h

    def _stacked_bi_dynamic_rnn(self, x, init_h, weight):
        output, (status_h,) = stacked_padded(self, x, (init_h,), weight, 2)
        return output, status_h

    def forward(self, x, init_states=None):
        """x: the input, [B, T, F] with ``batch_first``, else [T, B, F];
        init_states: the initial states [L*D, B, H], None for zeros.
        Returns (out, h_t): the features (h_t) of the last layer at every step
        and the final hidden state of every layer and direction."""
        out, (h_t,) = padded_forward(self, x, init_states, 1)
        return out, h_t


class SingleStatePacked(SingleStatePadded):
    """The packed-sequence steps of a recurrent layer whose only state is h
    (the simple recurrent layer and the GRU); put before the layer's class."""

    def _permute_hidden(self, hx, permutation):
        return permute_hidden(hx, permutation)

    def _packed_layer(self, batch_sizes, layer_input, init_h, weight, offset):
        output, (hidden,) = packed_layer(self, batch_sizes, layer_input, (init_h,), weight, offset)
        return output, hidden

    def _packed_reverse_layer(self, batch_sizes, layer_input, init_h, weight, offset):
        output, (hidden,) = packed_reverse_layer(self, batch_sizes, layer_input, (init_h,), weight, offset)
        return output, hidden

    def _stacked_dynamic_rnn(self, x, init_h, weight, batch_sizes):
        output, (status_h,) = stacked_packed(self, x, (init_h,), weight, batch_sizes, False)
        return output, status_h

    def _stacked_bidir_dynamic_rnn(self, x, init_h, weight, batch_sizes):
        output, (status_h,) = stacked_packed(self, x, (init_h,), weight, batch_sizes, True)
        return output, status_h
