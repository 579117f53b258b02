"""Folding of batch normalisation into the convolution or linear layer
before it, for inference: the fused layer computes
gamma * (y - global_mean) / sqrt(global_variance + epsilon) + beta from the
source layer's output y, with the running statistics.
"""

from pytorvane import tensor
from pytorvane.nn.batchscale import BatchNorm1d, BatchNorm2d
from pytorvane.nn.conv import Conv1D, Conv2D
from pytorvane.nn.linear import Identity, Linear

__all__ = ["fuse_module"]


def _check_pair(layer, bn):
    assert layer.train_mode == bn.train_mode, "Linear and BN both must be in the same mode (train or eval)."
    assert layer.output_channels == bn.channel_num or bn.channel_num == 1, \
        "To fuse, linear.output_channels == bn.channel_num or bn.channel_num == 1"
    assert bn.global_mean is not None and bn.global_variance is not None


def _per_output(values, channels):
    """A one-channel normalisation's value for every output channel."""
    if values.shape[0] == channels:
        return values
    return values * tensor.ones([channels], dtype=values.dtype, device=values.device)


def _folded_scale_and_bias(layer, bn):
    """(scale, bias) per output channel of the fused layer."""
    channels = layer.output_channels
    mean = _per_output(bn.global_mean, channels)
    var_sqrt = _per_output(tensor.sqrt(bn.global_variance + bn.epsilon), channels)
    gamma = _per_output(bn.gamma, channels)
    beta = _per_output(bn.beta, channels)
    if layer.use_bias:
        b = layer.bias
    else:
        b = tensor.zeros(mean.shape, dtype=mean.dtype, device=mean.device)
    b = (b - mean) / var_sqrt * gamma + beta
    return gamma / var_sqrt, b


def _fuse_linear_bn(linear, bn):
    _check_pair(linear, bn)
    w = linear.weights
    scale, b = _folded_scale_and_bias(linear, bn)
    w = w * scale.unsqueeze(1)
    fused_linear = Linear(linear.weights.shape[1], linear.weights.shape[0], dtype=linear.weights.dtype)
    fused_linear.weights.init_from_tensor(w)
    fused_linear.bias.init_from_tensor(b)
    return fused_linear


def _conv_padding(conv):
    """The source's padding as its constructor takes it (``Conv1D`` stores a
    number as a one-element list)."""
    if isinstance(conv, Conv1D) and isinstance(conv.padding, list):
        return conv.padding[0]
    return conv.padding


def _fuse_conv_bn(conv, bn):
    _check_pair(conv, bn)
    conv_w = conv.weights
    scale, b = _folded_scale_and_bias(conv, bn)
    settings = dict(input_channels=conv.input_channels, output_channels=conv.output_channels,
                    kernel_size=conv.kernel_size, stride=conv.stride, padding=_conv_padding(conv), group=conv.group,
                    dilation_rate=conv.dilation_rate, dtype=conv.dtype)
    if isinstance(conv, Conv1D):
        conv_w = conv_w * scale.reshape([conv_w.shape[0], 1, 1])
        fused_conv = Conv1D(**settings)
    elif isinstance(conv, Conv2D):
        conv_w = conv_w * scale.reshape([conv_w.shape[0], 1, 1, 1])
        fused_conv = Conv2D(**settings)
    fused_conv.weights.init_from_tensor(conv_w)
    fused_conv.bias.init_from_tensor(b)
    return fused_conv


def fuse_module(model):
    """Replaces, in place and recursively, each convolution or linear layer
    directly followed by a matching batch normalisation (``Conv1D`` or
    ``Linear`` with ``BatchNorm1d``, ``Conv2D`` with ``BatchNorm2d``) by one
    fused layer, and the normalisation by an ``Identity``. Only an
    ``Identity`` may stand between the two; any other child ends the wait
    for a normalisation. Returns None."""
    children = list(model.named_children())
    linear = linear_name = conv = conv_name = None
    for name, child in children:
        if isinstance(child, BatchNorm1d) and isinstance(linear, Linear):
            model.add_module(linear_name, _fuse_linear_bn(linear, child))
            model.add_module(name, Identity())
            linear = None
        elif isinstance(child, BatchNorm1d) and isinstance(conv, Conv1D):
            model.add_module(conv_name, _fuse_conv_bn(conv, child))
            model.add_module(name, Identity())
            conv = None
        elif isinstance(child, BatchNorm2d) and isinstance(conv, Conv2D):
            model.add_module(conv_name, _fuse_conv_bn(conv, child))
            model.add_module(name, Identity())
            conv = None
        elif isinstance(child, Linear):
            linear, linear_name = child, name
            conv = None
        elif isinstance(child, (Conv1D, Conv2D)):
            conv, conv_name = child, name
            linear = None
        elif isinstance(child, Identity):
            continue  # passes its input through: a pending layer still feeds what follows
        else:
            # the pending layer's output no longer reaches what follows unchanged
            linear = conv = None
            fuse_module(child)
