"""The gated recurrent unit layer and its packed-sequence variant."""

import math
from typing import Tuple, Union

from pytorvane.device import DEV_CPU
from pytorvane.nn import _recurrent as _skeleton
from pytorvane.nn.module import Module
from pytorvane.nn.parameter import Parameter
from pytorvane.tensor import PackedSequence, QTensor
from pytorvane.utils.initializer import zeros
import pytorvane.tensor as tensor

__all__ = ["GRU", "Dynamic_GRU"]


class GRU(_skeleton.SingleStatePadded, Module):
    """Multi-layer gated recurrent unit network. Per step and layer:
    r = sigmoid(x W_ir + b_ir + h W_hr + b_hr), z likewise,
    n = tanh(x W_in + b_in + r * (h W_hn + b_hn)), h' = (1 - z) * n + z * h.

    ``GRU(input_size, hidden_size, num_layers=1, batch_first=True,
    use_bias=True, bidirectional=False, dtype=None, name="")``. Each layer and
    direction holds six input-major weights (``weight_ir_l{k}`` ... [input
    width, H], ``weight_hr_l{k}`` ... [H, H]) and six biases [H]; the reverse
    direction's names end in "_reverse".
    """

    _block_width = 6

    def __init__(self, input_size: int, hidden_size: int, num_layers: int = 1, batch_first: bool = True,
                 use_bias: bool = True, bidirectional: bool = False, dtype=None, name: str = ""):
        (input_size, hidden_size, num_layers), (batch_first, use_bias, bidirectional) = \
            _skeleton.converted_arguments(input_size, hidden_size, num_layers,
                                          (batch_first, use_bias, bidirectional), name=name)
        super().__init__(name)
        self.backend = DEV_CPU
        _skeleton.set_layout(self, input_size, hidden_size, num_layers, batch_first, use_bias, bidirectional)
        _skeleton.register_blocks(self, lambda width: reset_layer_params(width, hidden_size, use_bias, DEV_CPU, dtype),
                                  lambda layer, direction: reset_param_names(layer, direction, use_bias))
        self._flat_weights = _skeleton.flat_weights_of(self)
        self._reset_parameters()

    def _step(self, x_t, h_t, w_list_in_l):
        """One time step: the new hidden state [batch, H] from x_t [batch, in],
        h_t [batch, H] and the block's weights (six weights, then six biases)."""
        w = w_list_in_l
        if self.use_bias:
            r = tensor.sigmoid(((tensor.matmul(x_t, w[0]) + w[6]) + tensor.matmul(h_t, w[3])) + w[9])
            z = tensor.sigmoid(((tensor.matmul(x_t, w[1]) + w[7]) + tensor.matmul(h_t, w[4])) + w[10])
            n = tensor.tanh((tensor.matmul(x_t, w[2]) + w[8]) + r * (tensor.matmul(h_t, w[5]) + w[11]))
        else:
            r = tensor.sigmoid(tensor.matmul(x_t, w[0]) + tensor.matmul(h_t, w[3]))
            z = tensor.sigmoid(tensor.matmul(x_t, w[1]) + tensor.matmul(h_t, w[4]))
            n = tensor.tanh(tensor.matmul(x_t, w[2]) + r * tensor.matmul(h_t, w[5]))
        return (1 - z) * n + z * h_t

    def _cell(self, x_t, states, weights):
        return (self._step(x_t, states[0], weights),)

    def _sequence_runner(self, weights, x):
        # The cell above as one kernel call per layer and direction (the gates'
        # matrices side by side), unless a subclass brings a cell of its own.
        if type(self)._step is not GRU._step or _skeleton.native_sequence_op() is None or \
                not _skeleton.kernel_operands_ok(x, weights):
            return None
        w = weights
        biases = (None, None)
        if self.use_bias:
            biases = (tensor.concatenate([w[6], w[7], w[8]], 0), tensor.concatenate([w[9], w[10], w[11]], 0))
        return _skeleton.sequence_runner(3, tensor.concatenate([w[0], w[1], w[2]], 1),
                                         tensor.concatenate([w[3], w[4], w[5]], 1), *biases)


class Dynamic_GRU(_skeleton.SingleStatePacked, GRU):
    """``GRU`` over a ``PackedSequence`` of sequences of unequal lengths: each
    step runs only the sequences still running. Returns the output as a
    ``PackedSequence`` and the final states in the caller's batch order."""

    def __setattr__(self, attr, value):
        _skeleton.set_attribute(self, super().__setattr__, attr, value)

    def __call__(self, x: PackedSequence, *args, **kwargs) -> Tuple[PackedSequence, QTensor]:
        result = self.forward(x, *args, **kwargs)
        if result is not None and type(result) is not tuple:
            raise TypeError("expected tuple or NoneType, got {}".format(type(result).__name__))
        return result

    def forward(self, x: PackedSequence, init_states: Union[None, QTensor] = None) -> Tuple[PackedSequence, QTensor]:
        """x: a ``PackedSequence``; init_states: [L*D, B, H] in the caller's
        batch order, or None for zeros. Returns (output PackedSequence, h_n)."""
        packed, (h_n,) = _skeleton.packed_forward(self, x, init_states, 1)
        return packed, h_n


def reset_zeros(input_tensor, hidden_size):
    """Refill ``input_tensor`` uniformly within +-1/sqrt(hidden_size)."""
    _skeleton.reset_zeros(input_tensor, hidden_size)


def reset_param_names(layer, direction, use_bias):
    """The twelve (six without biases) parameter names of one layer and direction."""
    suffix = "_reverse" if direction == 1 else ""
    templates = ["weight_ir_l{}{}", "weight_iz_l{}{}", "weight_in_l{}{}",
                 "weight_hr_l{}{}", "weight_hz_l{}{}", "weight_hn_l{}{}"]
    if use_bias:
        templates += ["bias_ir_l{}{}", "bias_iz_l{}{}", "bias_in_l{}{}",
                      "bias_hr_l{}{}", "bias_hz_l{}{}", "bias_hn_l{}{}"]
    return [template.format(layer, suffix) for template in templates]


def reset_layer_params(layer_input_size, hidden_size, use_bias, device, dtype=None):
    """The zero-filled parameters of one layer and direction, in block order."""
    shapes = [[layer_input_size, hidden_size]] * 3 + [[hidden_size, hidden_size]] * 3
    if use_bias:
        shapes += [[hidden_size]] * 6
    return tuple(Parameter(list(shape), zeros, device=device, dtype=dtype) for shape in shapes)
