"""The long short-term memory layer and its packed-sequence variant."""

import math
from typing import List, Tuple, Union

from pytorvane.backends import global_backend
from pytorvane.device import DEV_CPU
from pytorvane.nn import _recurrent as _skeleton
from pytorvane.nn.module import Module
from pytorvane.nn.parameter import Parameter
from pytorvane.tensor import PackedSequence, QTensor
from pytorvane.utils._args import as_size, check_exact
from pytorvane.utils.initializer import zeros
import pytorvane.tensor as tensor

__all__ = ["LSTM", "Dynamic_LSTM"]


def _fused_step_cuda(use_bias, igates, hgates, c_t, b_ih, b_hh):
    return global_backend._fused_step_cuda(use_bias, igates, hgates, c_t, b_ih, b_hh)


def fused_step_native(use_bias, igates, hgates, c_t, b_ih, b_hh):
    """The cell from the two gate projections [batch, 4H] (gates i, f, g, o):
    (new hidden, new cell). A backend with a fused cell operation runs it as
    one operation; otherwise the cell is composed of tensor functions."""
    fused = getattr(global_backend, "_fused_step_cuda", None)
    if fused is not None:
        return fused(use_bias, igates, hgates, c_t, b_ih, b_hh)
    if use_bias:
        gates = ((igates + b_ih) + hgates) + b_hh
    else:
        gates = igates + hgates
    chunks = tensor.chunk(gates, 4, 1)
    i_t = tensor.sigmoid(chunks[0])
    f_t = tensor.sigmoid(chunks[1])
    g_t = tensor.tanh(chunks[2])
    o_t = tensor.sigmoid(chunks[3])
    c = (f_t * c_t) + (i_t * g_t)
    h = o_t * tensor.tanh(c)
    return h, c


def _fused_step(use_bias, igates, hgates, c_t, b_ih, b_hh):
    if igates.is_cpu:
        return fused_step_native(use_bias, igates, hgates, c_t, b_ih, b_hh)
    return _fused_step_cuda(use_bias, igates, hgates, c_t, b_ih, b_hh)


class LSTM(_skeleton.RecurrentLayer, Module):
    """Multi-layer long short-term memory network. Per step and layer:
    gates i, f, o = sigmoid(x W_i* ^T + b_i* + h W_h* ^T + b_h*), candidate
    g = tanh(...), c_t = f * c_(t-1) + i * g, h_t = o * tanh(c_t).

    ``LSTM(input_size, hidden_size, num_layers=1, batch_first=True,
    use_bias=True, bidirectional=False, dtype=None, name="")``. Weights are
    output-major with the four gates stacked in the order i, f, g, o:
    ``weight_ih_l{k}`` (4H, input width), ``weight_hh_l{k}`` (4H, H), biases
    (4H,); the reverse direction's names end in "_reverse".

    Example::

        rnn2 = LSTM(4, 6, 2, batch_first=False, bidirectional=True)
        output, (hn, cn) = rnn2(input, (h0, c0))   # input [5, 3, 4], h0 and c0 [4, 3, 6]
    """

    _block_width = 2

    def __init__(self, input_size, hidden_size, num_layers=1, batch_first=True, use_bias=True,
                 bidirectional=False, dtype=None, name: str = ""):
        check_exact(name, str, "name")
        input_size, hidden_size, num_layers = (as_size(input_size, "input_size"), as_size(hidden_size, "hidden_size"),
                                               as_size(num_layers, "num_layers"))
        super().__init__(name)
        self.backend = DEV_CPU
        _skeleton.set_layout(self, input_size, hidden_size, num_layers, bool(batch_first), use_bias,
                             bidirectional)
        self._flat_weights_names = []
        self._all_weights = []
        self._init_para(DEV_CPU, dtype)
        self._flat_weights = _skeleton.flat_weights_of(self)
        self._reset_parameters()

    def _init_para(self, device, dtype):
        """Make, name and register every parameter, layer by layer and direction by direction."""
        hidden_size = self.hidden_size
        use_bias = self.use_bias
        gate_size = 4 * hidden_size

        def block_params(layer_input_size):
            params = (Parameter((gate_size, layer_input_size), zeros, device=device, dtype=dtype),
                      Parameter((gate_size, hidden_size), zeros, device=device, dtype=dtype))
            if use_bias:
                params += (Parameter((gate_size,), zeros, device=device, dtype=dtype),
                           Parameter((gate_size,), zeros, device=device, dtype=dtype))
            return params

        def block_names(layer, direction):
            suffix = "_reverse" if direction == 1 else ""
            templates = ["weight_ih_l{}{}", "weight_hh_l{}{}"]
            if use_bias:
                templates += ["bias_ih_l{}{}", "bias_hh_l{}{}"]
            return [template.format(layer, suffix) for template in templates]

        _skeleton.register_blocks(self, block_params, block_names)

    def _fused_step(self, igates, hgates, c_t, b_ih, b_hh):
        return _fused_step(self.use_bias, igates, hgates, c_t, b_ih, b_hh)

    def _step(self, x_t, h_t, c_t, w_list_in_l):
        """One time step: (new h, new c), each [batch, H], from x_t
        [batch, in], h_t and c_t [batch, H] and the block's weights
        (w_ih, w_hh[, b_ih, b_hh])."""
        igates = tensor.default_matmul2d(x_t, w_list_in_l[0].permute([1, 0]))
        hgates = tensor.default_matmul2d(h_t, w_list_in_l[1].permute([1, 0]))
        b_ih = None
        b_hh = None
        if self.use_bias:
            b_ih = w_list_in_l[2]
            b_hh = w_list_in_l[3]
        return self._fused_step(igates, hgates, c_t, b_ih, b_hh)

    def _cell(self, x_t, states, weights):
        h, c = self._step(x_t, states[0], states[1], weights)
        return h, c

    def _sequence_runner(self, weights, x):
        # The cell above as one kernel call per layer and direction, unless a
        # subclass brings a step of its own.
        cls = type(self)
        if cls._step is not LSTM._step or cls._fused_step is not LSTM._fused_step or \
                _skeleton.native_sequence_op() is None or not _skeleton.kernel_operands_ok(x, weights):
            return None
        biases = (weights[2], weights[3]) if self.use_bias else (None, None)
        return _skeleton.sequence_runner(2, weights[0].permute([1, 0]), weights[1].permute([1, 0]), *biases)

    def _check_init_states(self, batch_size, init_states):
        assert len(init_states) == 2
        assert list(init_states[0].shape) == [self.num_layers * self.num_directions, batch_size, self.hidden_size]

    def _stacked_dynamic_rnn(self, x, init_h, init_c, weight):
        output, (status_h, status_c) = _skeleton.stacked_padded(self, x, (init_h, init_c), weight, 1)
        return output, (status_h, status_c)

    def _stacked_bi_dynamic_rnn(self, x, init_h, init_c, weight):
        output, (status_h, status_c) = _skeleton.stacked_padded(self, x, (init_h, init_c), weight, 2)
        return output, (status_h, status_c)

    def forward(self, x, init_states=None):
        """x: the input, [B, T, F] with ``batch_first``, else [T, B, F];
        init_states: the pair (h0, c0), each [L*D, B, H], None for zeros.
        Returns tuple (out, (h_t, c_t)): out is the features (h_t) from the
        last layer of the LSTM, h_t the final hidden state and c_t the final
        cell state of every layer and direction."""
        out, (h_t, c_t) = _skeleton.padded_forward(self, x, init_states, 2)
        return out, (h_t, c_t)


class Dynamic_LSTM(LSTM):
    """``LSTM`` over a ``PackedSequence`` of sequences of unequal lengths: each
    step runs only the sequences still running. Returns the output as a
    ``PackedSequence`` and the final (h, c) in the caller's batch order."""

    def __init__(self, input_size, hidden_size, num_layers=1, batch_first=True, use_bias=True,
                 bidirectional=False, dtype=None, name: str = ""):
        (input_size, hidden_size, num_layers), (batch_first, use_bias, bidirectional) = \
            _skeleton.converted_arguments(input_size, hidden_size, num_layers,
                                          (batch_first, use_bias, bidirectional), name=name)
        super().__init__(input_size, hidden_size, num_layers, batch_first, use_bias, bidirectional, dtype, name)

    def __setattr__(self, attr, value):
        _skeleton.set_attribute(self, super().__setattr__, attr, value)

    def __call__(self, x, *args, **kwargs):
        return self.forward(x, *args, **kwargs)

    def _permute_hidden(self, hx: tensor.QTensor, permutation):
        return _skeleton.permute_hidden(hx, permutation)

    def _packed_layer(self, batch_sizes, layer_input, init_h, init_c, weight, offset):
        output, (h, c) = _skeleton.packed_layer(self, batch_sizes, layer_input, (init_h, init_c), weight, offset)
        return output, h, c

    def _packed_reverse_layer(self, batch_sizes, layer_input, init_h, init_c, weight, offset):
        output, (h, c) = _skeleton.packed_reverse_layer(self, batch_sizes, layer_input, (init_h, init_c), weight,
                                                        offset)
        return output, h, c

    def _stacked_dynamic_rnn(self, x, init_h, init_c, weight, batch_sizes):
        output, (status_h, status_c) = _skeleton.stacked_packed(self, x, (init_h, init_c), weight, batch_sizes,
                                                                False)
        return output, status_h, status_c

    def _stacked_bidir_dynamic_rnn(self, x, init_h, init_c, weight, batch_sizes):
        output, (status_h, status_c) = _skeleton.stacked_packed(self, x, (init_h, init_c), weight, batch_sizes,
                                                                True)
        return output, status_h, status_c

    def forward(self, x: PackedSequence, init_states=None) -> "Tuple[PackedSequence, Tuple[QTensor, QTensor]]":
        """x: a ``PackedSequence``; init_states: the pair (h0, c0), each
        [L*D, B, H] in the caller's batch order, or None for zeros.
        Returns (output PackedSequence, (h_n, c_n))."""
        packed, (h_n, c_n) = _skeleton.packed_forward(self, x, init_states, 2)
        return packed, (h_n, c_n)


def reset_zeros(input_tensor, hidden_size):
    """Refill ``input_tensor`` uniformly within +-1/sqrt(hidden_size)."""
    _skeleton.reset_zeros(input_tensor, hidden_size)
