"""Folding batch normalisation into convolution and linear layers: which
pairs are fused, and the fused model's evaluation output against the
unfused one."""

import numpy as np
import pytest

from pytorvane.dtype import kfloat64
from pytorvane.nn import Identity, Linear, Module, ReLU, Sequential
from pytorvane.nn.batchscale import BatchNorm1d, BatchNorm2d
from pytorvane.nn.conv import Conv1D, Conv2D, ConvT2D
from pytorvane.nn.fuse import _fuse_conv_bn, _fuse_linear_bn, fuse_module

from helpers import qt, rand, val


class Chain(Module):
    """Children run in order."""

    def __init__(self, **children):
        super().__init__()
        for name, child in children.items():
            setattr(self, name, child)

    def forward(self, x):
        for child in self.children():
            x = child(x)
        return x


def _set_statistics(bn, seed):
    c = bn.channel_num
    x = rand((64, c) if isinstance(bn, BatchNorm1d) else (16, c, 3, 3), seed=seed) * 2 + 0.5
    bn.train()
    bn(qt(x))  # the running statistics move away from (0, 1)
    bn.gamma.init_from_tensor(qt(1 + rand((c,), seed=seed + 1)))
    bn.beta.init_from_tensor(qt(rand((c,), seed=seed + 2)))
    return bn


def _fused_matches(model, x):
    model.eval()
    before = val(model(qt(x)))
    children_before = dict(model.named_children())
    assert fuse_module(model) is None
    model.eval()
    np.testing.assert_allclose(val(model(qt(x))), before, rtol=1e-10, atol=1e-10)
    return children_before, dict(model.named_children())


F64 = dict(dtype=kfloat64)


def test_documented_model_is_fused_and_keeps_its_output():
    model = Chain(conv1=Conv2D(1, 2, 1, **F64), ban=_set_statistics(BatchNorm2d(2, dtype=kfloat64), 1),
                  conv2=Conv2D(2, 3, 1, **F64), li1=Linear(5, 4, dtype=kfloat64), ac=ReLU())
    before, after = _fused_matches(model, rand((2, 1, 5, 5), seed=0))
    assert isinstance(after["conv1"], Conv2D) and after["conv1"] is not before["conv1"]
    assert isinstance(after["ban"], Identity)
    for name in ("conv2", "li1", "ac"):
        assert after[name] is before[name]
    assert list(after) == list(before)
    assert all(getattr(model, name) is child for name, child in after.items())


@pytest.mark.parametrize("conv,bn,shape", [
    # padded sources keep their padding
    (lambda: Conv2D(3, 4, 3, padding=1, **F64), lambda: BatchNorm2d(4, dtype=kfloat64), (2, 3, 6, 6)),
    (lambda: Conv2D(3, 4, 3, padding="same", use_bias=False, **F64), lambda: BatchNorm2d(4, dtype=kfloat64),
     (2, 3, 6, 5)),
    (lambda: Conv1D(3, 4, 3, padding=1, **F64), lambda: BatchNorm1d(4, dtype=kfloat64), (2, 3, 7)),
    (lambda: Conv1D(4, 4, 3, padding="same", group=2, **F64), lambda: BatchNorm1d(4, dtype=kfloat64), (2, 4, 7)),
    # one-channel normalisation after several output channels: broadcast
    (lambda: Conv2D(3, 4, 3, **F64), lambda: BatchNorm2d(1, dtype=kfloat64), (2, 3, 6, 6)),
    (lambda: Conv2D(3, 4, 3, use_bias=False, **F64), lambda: BatchNorm2d(1, dtype=kfloat64), (2, 3, 6, 6)),
    (lambda: Linear(5, 3, dtype=kfloat64), lambda: BatchNorm1d(3, dtype=kfloat64), (4, 5)),
    (lambda: Linear(5, 3, use_bias=False, dtype=kfloat64), lambda: BatchNorm1d(1, dtype=kfloat64), (4, 5)),
])
def test_fused_pairs_reproduce_the_pair(conv, bn, shape):
    norm = bn()
    if norm.channel_num == 1:
        # a one-channel normalisation runs on one channel: judge the fused layer on its own
        source = conv()
        _set_statistics(norm, 3)
        norm.eval()
        source.eval()
        fused = (_fuse_conv_bn if not isinstance(source, Linear) else _fuse_linear_bn)(source, norm)
        y = val(source(qt(rand(shape, seed=0))))
        scale = val(norm.gamma) / np.sqrt(val(norm.global_variance) + norm.epsilon)
        expected = (y - val(norm.global_mean)) * scale + val(norm.beta)
        np.testing.assert_allclose(val(fused(qt(rand(shape, seed=0)))), expected, rtol=1e-10, atol=1e-10)
        return
    model = Chain(a=conv(), b=_set_statistics(norm, 3))
    _, after = _fused_matches(model, rand(shape, seed=0))
    assert isinstance(after["b"], Identity)


def test_a_child_between_the_pair_ends_the_wait():
    model = Chain(a=Conv2D(2, 3, 1, **F64), act=ReLU(), b=_set_statistics(BatchNorm2d(3, dtype=kfloat64), 5))
    before, after = _fused_matches(model, rand((2, 2, 4, 4), seed=0))
    assert after == before  # nothing fused: the normalisation follows the activation


def test_an_identity_between_the_pair_is_passed_over():
    model = Chain(a=Linear(4, 3, dtype=kfloat64), skip=Identity(), b=_set_statistics(BatchNorm1d(3, dtype=kfloat64), 7))
    _, after = _fused_matches(model, rand((5, 4), seed=0))
    assert isinstance(after["b"], Identity) and isinstance(after["a"], Linear)


@pytest.mark.parametrize("children,fused", [
    (lambda: dict(a=Conv1D(2, 3, 1), b=BatchNorm1d(3), c=BatchNorm1d(3)), {"a", "b"}),
    (lambda: dict(a=Conv2D(2, 3, 1), b=BatchNorm1d(3)), set()),
    (lambda: dict(b=BatchNorm2d(3)), set()),
    (lambda: dict(a=ConvT2D(2, 3, 1), b=BatchNorm2d(3)), set()),
    (lambda: dict(a=Conv2D(2, 3, 1), box=Sequential(BatchNorm2d(3))), set()),
    (lambda: dict(a=Linear(2, 3), c=Conv2D(3, 3, 1), b=BatchNorm1d(3)), set()),
])
def test_which_children_are_replaced(children, fused):
    made = children()
    model = Chain(**made)
    model.eval()
    fuse_module(model)
    after = dict(model.named_children())
    assert {name for name in made if after[name] is not made[name]} == fused


def test_pairs_inside_a_container_are_fused_there():
    inner = Chain(conv=Conv2D(2, 3, 1, **F64), bn=_set_statistics(BatchNorm2d(3, dtype=kfloat64), 9))
    model = Chain(first=Conv2D(2, 2, 1, **F64), box=inner)
    _fused_matches(model, rand((2, 2, 3, 3), seed=0))
    assert isinstance(inner._modules["bn"], Identity)


def test_fresh_statistics_divide_by_sqrt_one_plus_eps_and_bias_free_source():
    conv = Conv2D(2, 3, 1, **F64).eval()
    bn = BatchNorm2d(3, dtype=kfloat64).eval()
    fused = _fuse_conv_bn(conv, bn)
    np.testing.assert_allclose(val(fused.weights), val(conv.weights) / np.sqrt(1 + 1e-5), rtol=1e-12)
    np.testing.assert_allclose(val(fused.bias), val(conv.bias) / np.sqrt(1 + 1e-5), rtol=1e-12)
    bare = Conv2D(2, 3, 1, use_bias=False, **F64).eval()
    bn = _set_statistics(BatchNorm2d(3, dtype=kfloat64), 11).eval()
    expected = val(bn.beta) - val(bn.global_mean) * val(bn.gamma) / np.sqrt(val(bn.global_variance) + 1e-5)
    np.testing.assert_allclose(val(_fuse_conv_bn(bare, bn).bias), expected, rtol=1e-12)


def test_layers_in_different_modes_are_refused():
    with pytest.raises(AssertionError, match=r"Linear and BN both must be in the same mode \(train or eval\)\."):
        _fuse_linear_bn(Linear(2, 3), BatchNorm1d(3).eval())
    with pytest.raises(AssertionError, match="To fuse, linear.output_channels == bn.channel_num"):
        _fuse_conv_bn(Conv2D(2, 3, 1), BatchNorm2d(2))
