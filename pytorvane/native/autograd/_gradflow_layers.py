"""Layer kernels of the native autograd backend: linear and convolution,
pooling, resizing, embedding and pixel shuffle, normalisation, packed
sequences and the LSTM cell step, activations, the softmax family and
dropout, the fused large-model kernels and the losses.

The holder class ``LayerOps`` carries them as static methods; the backend
class in ``_gradflow_impl`` adopts every one of them under the same name.

Two calling forms: a layer's ``forward`` hands over itself and its input
(``global_backend.conv2d_forward(self, x)``) and the kernel reads the layer's
settings and parameters as attributes; the functional forms take tensors and
plain values only. Either way a kernel makes one call into the core's
autograd module on the raw tensors and wraps the result with ``to_tensor``;
the core records the graph, so gradients reach the layer's own parameters.
An absent optional tensor (a bias, the scale and shift of a non-affine norm)
reaches the core as a new empty core tensor.
"""

from __future__ import annotations

import numpy as np

from pytorvane import _core
from pytorvane.native.autograd._gradflow_elementwise import ElementwiseOps
from pytorvane.native.autograd._gradflow_index import IndexingOps
from pytorvane.native.utils import bind_on_first_call, tensor_class
from pytorvane.utils._args import as_int, check_exact

torvane_core = _core.torvane
torvane_ad = torvane_core.autograd
CoreTensor = _core.Tensor

to_tensor = bind_on_first_call(globals(), "to_tensor")

__all__ = ["LayerOps"]

# What the composed attention softmaxes put in at masked positions: finite, so
# a row masked everywhere comes out uniform instead of NaN.
_MASKED_SCORE = -10000.0

_TOTAL_LENGTH_TOO_SHORT = ("Expected total_length to be at least the length of the longest sequence in input, "
                           "but got total_length={} and max sequence length being {}")


def _data_or_empty(use, holder, name):
    """The raw tensor of ``holder.<name>`` when ``use`` holds, else a new empty
    core tensor, which tells the core there is no such term; the attribute is
    not read then (a bias-free layer may hold None there)."""
    return getattr(holder, name).data if use else CoreTensor()


def _bias(layer):
    return _data_or_empty(layer.use_bias, layer, "bias")


def _scale_and_shift(layer):
    """(gamma, beta) of a normalisation layer as the core takes them."""
    affine = layer.affine
    beta = _data_or_empty(affine, layer, "beta")
    gamma = _data_or_empty(affine, layer, "gamma")
    return gamma, beta


def _as_float(value, name):
    """A float parameter's value: any real number, nothing else."""
    if isinstance(value, (int, float, np.integer, np.floating)):
        return float(value)
    raise TypeError(f"{name} must be a real number, not {type(value).__name__}")


def _rows(x, width):
    """``x`` as rows of ``width`` elements, through the tensor's own reshape so
    that the reshape is part of the graph."""
    return x.reshape((-1, width))


# The factories below take the name of a core kernel and look it up in the
# core's module at every call, like the operations written out in full.


def _as_op(function, name):
    function.__name__ = name
    function.__qualname__ = "LayerOps." + name
    return staticmethod(function)


def _elementwise(kernel, name):
    """Operation ``name(t)``: the core kernel named ``kernel`` on the raw tensor of ``t``."""

    def op(t):
        return to_tensor(getattr(torvane_ad, kernel)(t.data))

    return _as_op(op, name)


def _layer_elementwise(kernel, name):
    """Operation ``name(t, self)`` of an activation layer that has no settings:
    the calling layer is not read."""

    def op(t, self):
        return to_tensor(getattr(torvane_ad, kernel)(t.data))

    return _as_op(op, name)


def _layer_with_alpha(kernel, name):
    """Operation ``name(t, self)``: the core kernel named ``kernel`` with the
    layer's configured "alpha", read at every call."""

    def op(t, self):
        return to_tensor(getattr(torvane_ad, kernel)(t.data, self._config["alpha"]))

    return _as_op(op, name)


def _pool(kernel, name):
    """Pooling layer kernel ``name(self, x)``: window, step and padding as the
    layer holds them."""

    def op(self, x):
        return to_tensor(getattr(torvane_ad, kernel)(x.data, self.kernel, self.stride, self.padding))

    return _as_op(op, name)


def _loss(kernel, name):
    """Loss kernel ``name(self, target, output)``, the target first; the
    calling loss layer is not read."""

    def op(self, target, output):
        return to_tensor(getattr(torvane_ad, kernel)(target.data, output.data))

    return _as_op(op, name)


def _inverse_permutation(order):
    """Entry j: the position of j in ``order`` (32-bit integers, as a list)."""
    inverse = np.empty(len(order), dtype=np.int32)
    inverse[np.asarray(order, dtype=np.int64)] = np.arange(len(order), dtype=np.int32)
    return inverse.tolist()


class LayerOps:
    """Layer kernels of the native autograd backend (static methods, adopted
    by the backend class)."""

    # ---- linear and convolution --------------------------------------------------------------

    @staticmethod
    def linear_forward(self, x):
        """``x @ weights^T + bias`` of a layer carrying ``use_bias``, ``bias`` and ``weights``."""
        bias = _bias(self)
        return to_tensor(torvane_ad.linear(x.data, self.weights.data, bias))

    @staticmethod
    def _common_linear_fw(self, input_data, weight_data, bias_data):
        """The linear map on raw tensors for the tensor-parallel layers; the
        result stays a raw core tensor."""
        bias = bias_data if self.use_bias else CoreTensor()
        return torvane_ad.linear(input_data, weight_data, bias)

    @staticmethod
    def functional_linear(x, weight, bias):
        bias = CoreTensor() if bias is None else bias.data
        return to_tensor(torvane_ad.linear(x.data, weight.data, bias))

    @staticmethod
    def functional_conv2d(x, weight, bias, stride, padding, dilation, groups):
        """Grouped 2-D convolution; the core takes the groups before the dilation."""
        in_channels = x.shape[1]
        weight_shape = weight.shape
        assert in_channels / groups == weight_shape[1]
        bias = CoreTensor() if bias is None else bias.data
        return to_tensor(torvane_ad.conv2d(x.data, weight.data, bias, weight_shape[0], weight_shape[2:],
                                           stride, padding, groups, dilation))

    @staticmethod
    def conv1d_forward(self, x):
        bias = _bias(self)
        return to_tensor(torvane_ad.conv1d(x.data, self.weights.data, bias, self.output_channels,
                                           [self.kernel_size], [self.stride], self.padding, self.group,
                                           [self.dilation_rate]))

    @staticmethod
    def conv2d_forward(self, x):
        bias = _bias(self)
        return to_tensor(torvane_ad.conv2d(x.data, self.weights.data, bias, self.output_channels,
                                           self.kernel_size, self.stride, self.padding, self.group,
                                           self.dilation_rate))

    @staticmethod
    def convt2d_forward(self, x):
        bias = _bias(self)
        return to_tensor(torvane_ad.conv_transpose2d(x.data, self.weights.data, bias, self.output_channels,
                                                     self.kernel_size, self.stride, self.padding, self.group,
                                                     self.dilation_rate, self.out_padding))

    # ---- pooling, resizing, embedding, pixel shuffle -----------------------------------------

    mp1d_forward = _pool("max_pool1d", "mp1d_forward")
    mp2d_forward = _pool("max_pool2d", "mp2d_forward")
    ap1d_forward = _pool("avg_pool1d", "ap1d_forward")
    ap2d_forward = _pool("avg_pool2d", "ap2d_forward")

    @staticmethod
    def adaptive_avg_pool2d(t, size):
        """Average pooling of the last two axes to exactly ``size`` (an int n: n x n)."""
        if isinstance(size, int):
            size = [size, size]
        return to_tensor(torvane_ad.adaptive_avg_pool2d(t.data, size))

    @staticmethod
    def interpolate(x, scale_factors, mode, align_corners):
        """Resizing of a 4-D input's spatial axes; the callers validate the request."""
        return to_tensor(torvane_ad.interpolate(x.data, scale_factors, mode, align_corners))

    @staticmethod
    def embedding(self, x):
        """Rows of the layer's weight table at the integer indices held in ``x``."""
        weights = self.weights.data
        return to_tensor(torvane_ad.embedding(x.data, weights, self.num_embeddings, self.embedding_dim))

    @staticmethod
    def pixel_regroup(self, x):
        return to_tensor(torvane_ad.pixel_regroup(x.data, self.upscale_factors))

    @staticmethod
    def pixel_unshuffle(self, x):
        return to_tensor(torvane_ad.pixel_unshuffle(x.data, self.downscale_factors))

    # ---- normalisation -----------------------------------------------------------------------

    @staticmethod
    def bn_forward(self, x):
        """Batch norm over axis 1; in training the core updates the layer's
        running statistics (its registered buffers) in place."""
        gamma, beta = _scale_and_shift(self)
        buffers = self._buffers
        running_mean = buffers["global_mean"].data
        running_var = buffers["global_variance"].data
        return to_tensor(torvane_ad.batchscale(x.data, gamma, beta, running_mean, running_var,
                                               self.train_mode, self.momentum, self.epsilon))

    @staticmethod
    def gn_forward(self, x):
        gamma, beta = _scale_and_shift(self)
        return to_tensor(torvane_ad.grpnorm(x.data, gamma, beta, self.num_groups, self.epsilon))

    @staticmethod
    def lnnd_forward(self, x):
        gamma, beta = _scale_and_shift(self)
        return to_tensor(torvane_ad.lnorm(x.data, gamma, beta, self.normalized_shape, self.epsilon))

    @staticmethod
    def ln1d_forward(self, x):
        """Layer norm of a (batch, norm_size) input on the layer's device."""
        if self.backend != x.device:
            raise ValueError("The LayerNorm1d is inconsistent with the input device!")
        shape = x.shape
        if len(shape) != 2:
            raise ValueError("input shape should be 2 dimension for LayerNorm1d.")
        norm_size = self.normalized_shape[0]
        if shape[1] != norm_size:
            raise ValueError("input shape[1] should be equal to norm_size " + str(norm_size) + ".")
        gamma, beta = _scale_and_shift(self)
        return to_tensor(torvane_ad.lnorm(x.data, gamma, beta, self.normalized_shape, self.epsilon))

    @staticmethod
    def ln2d_forward(self, x):
        """Layer norm of each sample as one row of ``normalized_shape[0]`` (= C*H*W) elements."""
        gamma, beta = _scale_and_shift(self)
        shape = list(x.shape)
        norm_size = self.normalized_shape[0]
        if len(shape) < 2 or int(np.prod(shape[1:])) != norm_size:
            # rows of norm_size values would straddle the samples
            raise ValueError(f"LayerNorm2d expects {norm_size} values per sample, got an input of shape {shape}")
        rows = _rows(x, norm_size)
        out = torvane_ad.lnorm(rows.data, gamma, beta, self.normalized_shape, self.epsilon)
        return to_tensor(out).reshape(shape)

    @staticmethod
    def rmsscale_forward(self, x):
        """RMS norm over the trailing axes ``normalized_shape``, as rows of their product."""
        gamma = _data_or_empty(self.affine, self, "gamma")
        shape = list(x.shape)
        normalized_shape = self.normalized_shape
        if isinstance(normalized_shape, int):
            trailing = [normalized_shape]
        else:
            trailing = list(normalized_shape)
        if len(shape) < len(trailing) or shape[len(shape) - len(trailing):] != trailing:
            # rows of the normalised size would straddle the samples
            raise ValueError(f"RMSNorm expects an input whose trailing axes are {trailing}, "
                             f"got an input of shape {shape}")
        width = 1
        for extent in trailing:
            width = width * extent
        rows = _rows(x, width)
        return to_tensor(torvane_ad.rmsscale(rows.data, gamma, self.epsilon)).reshape(shape)

    # ---- packed sequences and the LSTM cell step ---------------------------------------------

    @staticmethod
    def pack_padded_sequence(input, lengths, batch_first=False, enforce_sorted=True):
        """(packed data, batch sizes per step, sorting order or None, its inverse or None)."""
        check_exact(lengths, list, "lengths")
        batch_first = bool(batch_first)
        sorted_indice = None
        if not enforce_sorted:
            unsorted = np.asarray(lengths)
            lengths = np.sort(unsorted)[::-1].tolist()
            sorted_indice = np.argsort(unsorted)[::-1].tolist()
            input = IndexingOps.index_select(input, 0 if batch_first else 1,
                                             tensor_class()(sorted_indice, device=input.device))
        packed, batch_sizes = torvane_ad.pack_padded_sequence(input.data, lengths, batch_first)
        unsorted_indice = None if sorted_indice is None else _inverse_permutation(sorted_indice)
        return to_tensor(packed), batch_sizes, sorted_indice, unsorted_indice

    @staticmethod
    def pad_packed_sequence(data, batch_sizes, sort_indice, unsorted_indices, batch_first, padding_value,
                            total_length):
        """(padded batch, lengths); the caller's batch order is restored when
        the packing sorted it."""
        longest = len(batch_sizes)
        if total_length is not None:
            if total_length < longest:
                raise ValueError(_TOTAL_LENGTH_TOO_SHORT.format(total_length, longest))
            target = total_length
        else:
            target = longest
        padded, lengths = torvane_ad.pad_packed_sequence(data.data, batch_sizes, batch_first, padding_value, target)
        padded = to_tensor(padded)
        if unsorted_indices is None:
            return padded, lengths
        lengths = np.asarray(lengths)[unsorted_indices]
        batch_axis = 0 if batch_first else 1
        return IndexingOps.index_select(padded, batch_axis, to_tensor(unsorted_indices)), lengths

    @staticmethod
    def pad_sequence(qtensor_list, batch_first=False, padding_value=0):
        """The sequences stacked along a new batch axis, padded to the longest."""
        raws = [t.data for t in qtensor_list]
        return to_tensor(torvane_ad.pad_sequence(raws, bool(batch_first), padding_value))

    @staticmethod
    def _fused_step_cuda(use_bias, igates, hgates, c_t, b_ih, b_hh):
        """One LSTM cell step from the two gate projections: (new hidden, new cell)."""
        first = b_ih.data if use_bias else CoreTensor()
        second = b_hh.data if use_bias else CoreTensor()
        hidden, cell = torvane_ad.fused_lstm_cell_forward(igates.data, hgates.data, c_t.data, first, second)
        return to_tensor(hidden), to_tensor(cell)

    @staticmethod
    def _recurrent_sequence(cell, x, batch_sizes, h0, c0, wx, wh, bx, bh, reverse):
        """One recurrent layer and direction over the packed rows x as one core
        operation (cell 0 tanh, 1 relu, 2 LSTM, 3 GRU; absent operands None):
        (rows out, final h, final c or None)."""
        def raw(t):
            return CoreTensor() if t is None else t.data

        out, hidden, cell_state = torvane_ad.recurrent_sequence(
            cell, x.data, batch_sizes, h0.data, raw(c0), wx.data, wh.data, raw(bx), raw(bh), bool(reverse))
        return to_tensor(out), to_tensor(hidden), None if c0 is None else to_tensor(cell_state)

    # ---- activations -------------------------------------------------------------------------

    relu = _elementwise("relu", "relu")
    silu = _elementwise("silu", "silu")
    sigmoid = _elementwise("sigmoid", "sigmoid")
    softplus = _layer_elementwise("softplus", "softplus")
    softsign = _layer_elementwise("softsign", "softsign")
    hard_sigmoid = _layer_elementwise("hard_sigmoid", "hard_sigmoid")
    act_relu = _layer_elementwise("relu", "act_relu")
    leakyrelu = _layer_with_alpha("leakyrelu", "leakyrelu")
    elu = _layer_with_alpha("elu", "elu")

    @staticmethod
    def gelu(x, self):
        """The exact (erf) form, whatever setting the calling layer carries."""
        return to_tensor(torvane_ad.gelu(x.data))

    # ---- softmax family and dropout ----------------------------------------------------------

    @staticmethod
    def softmax(t, dim):
        return to_tensor(torvane_ad.softmax(t.data, dim))

    @staticmethod
    def log_softmax(t, dim=-1):
        dim = as_int(dim, "dim")
        return to_tensor(torvane_ad.log_softmax(t.data, dim))

    @staticmethod
    def scaled_softmax(input, scale):
        """softmax(input * scale) over the last axis."""
        scale = _as_float(scale, "scale")
        if input.is_cuda:
            return to_tensor(torvane_ad.scaled_softmax_fused(input.data, scale))
        return LayerOps.softmax(input * scale, -1)

    @staticmethod
    def scaled_masked_softmax(input, mask, scale):
        """softmax over the last axis of input * scale, set positions of ``mask`` masked out."""
        scale = _as_float(scale, "scale")
        if input.is_cuda:
            return to_tensor(torvane_ad.scaled_masked_softmax_fused(input.data, mask.data, scale))
        return LayerOps.softmax(ElementwiseOps.masked_fill(input * scale, mask, _MASKED_SCORE), -1)

    @staticmethod
    def scaled_upper_triang_masked_softmax(input, scale):
        """Causal softmax over the last axis of input * scale: row i keeps columns 0..i."""
        scale = _as_float(scale, "scale")
        if input.is_cuda:
            return to_tensor(torvane_ad.scaled_upper_triang_masked_softmax_fused(input.data, scale))
        sq, sk = input.shape[-2], input.shape[-1]
        causal_mask = ElementwiseOps.triu(to_tensor(CoreTensor.ones([sq, sk], input.device, input.dtype)), 1)
        return LayerOps.softmax(ElementwiseOps.masked_fill(input * scale, causal_mask, _MASKED_SCORE), -1)

    @staticmethod
    def dropout(x, p=0.5, training=True):
        """Zeroes each element with chance ``p`` and scales the survivors by
        1 / (1 - p); ``x`` itself when ``p`` is 0 or not training, zeros when
        ``p`` is 1."""
        p = _as_float(p, "p")
        training = bool(training)
        if not 0.0 <= p <= 1.0:
            raise ValueError(f"dropout probability has to be between 0 and 1, but got {p}")
        if p == 0.0 or not training:
            return x
        activation = to_tensor(CoreTensor.randu(x.shape, 0, 1, x.device, x.dtype))
        kept = ElementwiseOps.where(activation > p, x, to_tensor(CoreTensor.zeros(x.shape, x.device, x.dtype)))
        if p == 1.0:
            return kept
        return kept / (1 - p)

    # ---- fused large-model kernels -----------------------------------------------------------

    @staticmethod
    def fused_moe(input, fc1_weight, fc2_weight, probs, indices, num_experts):
        """Grouped expert MLP of a mixture-of-experts layer; one expert index per
        token may come as [T] and is handed over as one column [T, 1]."""
        idx = indices.data
        if idx.ndim == 1:
            idx = torvane_ad.reshape(idx, [idx.shape[0], 1])
        return to_tensor(torvane_ad.fused_moe(input.data, fc1_weight.data, fc2_weight.data, probs.data, idx,
                                              num_experts))

    @staticmethod
    def swiglu(gate, up):
        """silu(gate) * up elementwise."""
        return to_tensor(torvane_ad.swiglu(gate.data, up.data))

    @staticmethod
    def rope_forward(q, k, cos, sin):
        """Rotary position embedding of queries and keys: (rotated q, rotated k)."""
        out_q, out_k = torvane_ad.rope(q.data, k.data, cos.data, sin.data)
        return to_tensor(out_q), to_tensor(out_k)

    # ---- losses (target first) ---------------------------------------------------------------

    mse_forward = _loss("mse_loss", "mse_forward")
    cce_forward = _loss("sce_loss", "cce_forward")
    bce_forward = _loss("bce_loss", "bce_forward")
    nll_loss_forward = _loss("nll_loss", "nll_loss_forward")

    @staticmethod
    def sce_forward(self, target, output, smoothing=0.0):
        """Softmax cross-entropy with label ``smoothing``."""
        return to_tensor(torvane_ad.sce_loss(target.data, output.data, smoothing))
