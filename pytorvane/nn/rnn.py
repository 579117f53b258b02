"""The simple recurrent layer and its packed-sequence variant."""

import math
from typing import Tuple, Union

from pytorvane.device import DEV_CPU
from pytorvane.nn import _recurrent as _skeleton
from pytorvane.nn.module import Module
from pytorvane.nn.parameter import Parameter
from pytorvane.tensor import QTensor, relu, tanh
from pytorvane.utils.initializer import zeros
import pytorvane.tensor as tensor

__all__ = ["RNN", "Dynamic_RNN"]

_rnn_impls = {"tanh": tanh, "relu": relu}
_KERNEL_CELLS = {"tanh": 0, "relu": 1}  # the sequence kernel's codes of the activations


class RNN(_skeleton.SingleStatePadded, Module):
    """Multi-layer simple recurrent network: every layer computes, per time step,
    ``h_t = act(x_t W_ih + b_ih + h_(t-1) W_hh + b_hh)`` with act tanh or relu.

    ``RNN(input_size, hidden_size, num_layers=1, nonlinearity="tanh",
    batch_first=True, use_bias=True, bidirectional=False, dtype=None, name="")``.
    The weights are stored input-major: ``weight_ih_l{k}`` [input width, H],
    ``weight_hh_l{k}`` [H, H], biases [H]; the reverse direction's names end in
    "_reverse". Calling the layer runs ``forward``.

    Example::

        rnn2 = RNN(4, 6, 2, batch_first=False, bidirectional=True)
        output, hn = rnn2(input, h0)   # input [5, 3, 4], h0 [4, 3, 6]
    """

    _block_width = 2  # weights per layer and direction

    def __init__(self, input_size: int, hidden_size: int, num_layers: int = 1, nonlinearity: str = "tanh",
                 batch_first: bool = True, use_bias: bool = True, bidirectional: bool = False, dtype=None,
                 name: str = ""):
        (input_size, hidden_size, num_layers), (batch_first, use_bias, bidirectional) = \
            _skeleton.converted_arguments(input_size, hidden_size, num_layers,
                                          (batch_first, use_bias, bidirectional),
                                          nonlinearity=nonlinearity, name=name)
        super().__init__(name)
        self.backend = DEV_CPU
        if nonlinearity not in _rnn_impls:
            raise ValueError("Unknown nonlinearity '{}'".format(nonlinearity))
        self.mode = nonlinearity
        _skeleton.set_layout(self, input_size, hidden_size, num_layers, batch_first, use_bias, bidirectional)
        _skeleton.register_blocks(
            self, lambda width: reset_layer_params(width, hidden_size, use_bias, device=DEV_CPU, dtype=dtype),
            lambda layer, direction: reset_params_names(layer, direction, use_bias))
        self._flat_weights = _skeleton.flat_weights_of(self)
        self._reset_parameters()

    def _step(self, x_t, h_t, w_list_in_l):
        """One time step: the new hidden state [batch, H] from x_t [batch, in]
        and h_t [batch, H], with the block's weights (w_ih, w_hh[, b_ih, b_hh])."""
        act = _rnn_impls[self.mode]
        if self.use_bias:
            a = tensor.matmul(x_t, w_list_in_l[0])
            a = a + w_list_in_l[2]
            c = tensor.matmul(h_t, w_list_in_l[1])
            a = a + c
            a = a + w_list_in_l[3]
            return act(a)
        return act(tensor.matmul(x_t, w_list_in_l[0]) + tensor.matmul(h_t, w_list_in_l[1]))

    def _cell(self, x_t, states, weights):
        return (self._step(x_t, states[0], weights),)

    def _sequence_runner(self, weights, x):
        # The cell above as one kernel call per layer and direction, unless a
        # subclass brings a cell of its own.
        if type(self)._step is not RNN._step or self.mode not in _KERNEL_CELLS or \
                _skeleton.native_sequence_op() is None or not _skeleton.kernel_operands_ok(x, weights):
            return None
        biases = (weights[2], weights[3]) if self.use_bias else (None, None)
        return _skeleton.sequence_runner(_KERNEL_CELLS[self.mode], weights[0], weights[1], *biases)


class Dynamic_RNN(_skeleton.SingleStatePacked, RNN):
    """``RNN`` over a ``PackedSequence`` of sequences of unequal lengths: each
    step runs only the sequences still running. Returns the output as a
    ``PackedSequence`` and the final states in the caller's batch order."""

    def __setattr__(self, attr, value):
        _skeleton.set_attribute(self, super().__setattr__, attr, value)

    def __call__(self, x, *args, **kwargs):
        return self.forward(x, *args, **kwargs)

    def forward(self, x: tensor.PackedSequence, init_states=None) -> Tuple[tensor.PackedSequence, QTensor]:
        """x: a ``PackedSequence``; init_states: [L*D, B, H] in the caller's
        batch order, or None for zeros. Returns (output PackedSequence, h_n)."""
        packed, (h_n,) = _skeleton.packed_forward(self, x, init_states, 1)
        return packed, h_n


def reset_zeros(input_tensor, hidden_size):
    """Refill ``input_tensor`` uniformly within +-1/sqrt(hidden_size)."""
    _skeleton.reset_zeros(input_tensor, hidden_size)


def reset_layer_params(layer_input_size, hidden_size, use_bias, device, dtype=None):
    """(weight_ih [in, H], weight_hh [H, H][, bias_ih [H], bias_hh [H]]), zero-filled."""
    params = (Parameter([layer_input_size, hidden_size], zeros, device=device, dtype=dtype),
              Parameter([hidden_size, hidden_size], zeros, device=device, dtype=dtype))
    if use_bias:
        params += (Parameter([hidden_size], zeros, device=device, dtype=dtype),
                   Parameter([hidden_size], zeros, device=device, dtype=dtype))
    return params


def reset_params_names(layer, direction, use_bias):
    """The parameter names of one layer and direction, in block order."""
    suffix = "_reverse" if direction == 1 else ""
    templates = ["weight_ih_l{}{}", "weight_hh_l{}{}"]
    if use_bias:
        templates += ["bias_ih_l{}{}", "bias_hh_l{}{}"]
    return [template.format(layer, suffix) for template in templates]
