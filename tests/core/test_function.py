"""Custom differentiable functions on torvane_ad._Function, used the way the
package's Function module uses it: a backward class and function classes that
combine _Function with plain mixins under a metaclass derived from type."""

import gc
import weakref
from collections import OrderedDict

import numpy as np
import pytest
import torch

from helpers import backward
from pytorvane import _core

core = _core.torvane
ad = core.autograd
CFunction = ad._Function


# ---- the class layout of the Python Function module ------------------------------


class _HookMixin:
    @staticmethod
    def _register_hook(backward_hooks, hook):
        backward_hooks = OrderedDict() if backward_hooks is None else backward_hooks
        backward_hooks[len(backward_hooks)] = hook
        return backward_hooks, None


class FunctionCtx:
    def save_for_backward(self, *tensors):
        self.to_save = tensors

    def mark_non_differentiable(self, *args):
        self.non_differentiable = args

    def set_materialize_grads(self, value):
        self.materialize_grads = bool(value)


class BackwardCFunction(CFunction, FunctionCtx, _HookMixin):
    def apply(self, *args):
        return self._forward_cls.backward(self, *args)


class FunctionMeta(type):
    def __init__(cls, name, bases, attrs):
        cls._backward_cls = type(name + "Backward", (BackwardCFunction,), {"_forward_cls": cls})
        super().__init__(name, bases, attrs)


class _SingleLevelFunction(CFunction, FunctionCtx, _HookMixin, metaclass=FunctionMeta):
    @staticmethod
    def forward(*args, **kwargs):
        raise NotImplementedError("You must implement the forward function for custom autograd.Function.")

    @staticmethod
    def backward(ctx, *grad_outputs):
        raise NotImplementedError(
            "You must implement either the backward or vjp method for your custom autograd.Function to use "
            "it with backward mode AD.")


class Function(_SingleLevelFunction):
    @classmethod
    def apply(cls, *args, **kwargs):
        return super().apply(*args, **kwargs)


# ---- helpers -------------------------------------------------------------------------


def T(values, requires_grad=False, dtype=np.float32):
    t = _core.Tensor(np.asarray(values, dtype=dtype))
    t.requires_grad = requires_grad
    return t


def A(t):
    return np.array(t)


class Square(Function):
    """x**2 computed on numpy, as the layers do."""

    @staticmethod
    def forward(ctx, x):
        ctx.save_for_backward(x)
        return T(A(x) ** 2)

    @staticmethod
    def backward(ctx, g):
        (x,) = ctx.saved_tensors
        return g * x * 2.0


class Affine(Function):
    """y = x * w + b, with a layer object and a keyword option."""

    @staticmethod
    def forward(ctx, x, w, layer, scale=1.0):
        ctx.save_for_backward(x, w, None, layer)
        ctx.scale = scale
        layer.calls += 1
        return T((A(x) * A(w) + layer.bias) * scale)

    @staticmethod
    def backward(ctx, g):
        x, w, none, layer = ctx.saved_tensors
        assert none is None and layer.calls == 1
        return g * w * ctx.scale, g * x * ctx.scale, None


class Layer:
    def __init__(self):
        self.calls = 0
        self.bias = 0.5


# ---- class layout --------------------------------------------------------------------


def test_function_base_is_a_plain_type():
    assert type(CFunction) is type
    assert type(Function) is FunctionMeta
    assert Function.__mro__[:3] == (Function, _SingleLevelFunction, CFunction)
    assert Square._backward_cls.__mro__[1] is BackwardCFunction
    ctx = Square._backward_cls()
    ctx.anything = 1  # contexts carry arbitrary attributes
    assert ctx.__dict__ == {"anything": 1}


def test_saved_tensors_returns_to_save():
    ctx = Square._backward_cls()
    with pytest.raises(AttributeError, match="save_for_backward"):
        ctx.saved_tensors
    stuff = (T([1.0]), None, "layer")
    ctx.save_for_backward(*stuff)
    assert ctx.saved_tensors is ctx.to_save
    assert ctx.saved_tensors[1:] == (None, "layer")


# ---- gradients -----------------------------------------------------------------------


def test_chain_with_core_ops_matches_torch():
    a = np.array([0.5, -1.0, 2.0], dtype=np.float32)
    x = T(a, requires_grad=True)
    tx = torch.tensor(a, requires_grad=True)
    y = Square.apply(x * 3.0)
    assert y.requires_grad and not y.is_leaf
    # x used directly and through the custom function (a diamond).
    backward(ad.sum(Square.apply(y) + x * y))
    ty = (tx * 3.0) ** 2
    torch.sum(ty ** 2 + tx * ty).backward()
    np.testing.assert_allclose(A(x.grad()), tx.grad.numpy(), rtol=1e-5)


def test_non_tensor_arguments_and_keywords():
    layer = Layer()
    x = T([1.0, 2.0], requires_grad=True)
    w = T([3.0, 4.0], requires_grad=True)
    y = Affine.apply(x, w, layer, scale=2.0)
    np.testing.assert_allclose(A(y), [7.0, 17.0])
    backward(ad.sum(y))
    np.testing.assert_allclose(A(x.grad()), [6.0, 8.0])
    np.testing.assert_allclose(A(w.grad()), [2.0, 4.0])


def test_arguments_that_do_not_require_grad_get_nothing():
    x = T([1.0, 2.0], requires_grad=True)
    w = T([3.0, 4.0])  # backward returns a gradient for it anyway
    backward(ad.sum(Affine.apply(x, w, Layer())))
    np.testing.assert_allclose(A(x.grad()), [3.0, 4.0])
    assert not w.requires_grad and w.grad() is None


class Split(Function):
    """Several outputs of mixed kinds; backward records what it receives."""

    received = None

    @staticmethod
    def forward(ctx, x):
        ctx.x = x
        a = A(x)
        return T(a * 2.0), "tag", T(a * a), T([1, 2], dtype=np.int64)

    @staticmethod
    def backward(ctx, g_double, g_tag, g_square, g_index):
        Split.received = (g_double, g_tag, g_square, g_index)
        x = ctx.x
        return g_double * 2.0 + g_square * x * 2.0


def test_multiple_outputs():
    x = T([1.0, 3.0], requires_grad=True)
    double, tag, square, index = Split.apply(x)
    assert tag == "tag"
    assert double.requires_grad and square.requires_grad
    assert not index.requires_grad  # integer results carry no gradient
    # Only `square` is used: `double` receives zeros.
    backward(ad.sum(square))
    g_double, g_tag, g_square, g_index = Split.received
    np.testing.assert_allclose(A(g_double), [0.0, 0.0])
    np.testing.assert_allclose(A(g_square), [1.0, 1.0])
    assert g_tag is None and g_index is None
    np.testing.assert_allclose(A(x.grad()), [2.0, 6.0])


@pytest.mark.parametrize(
    "result",
    [
        lambda g: g * 2.0,                  # a single value
        lambda g: (g * 2.0,),
        lambda g: [g * 2.0],
        lambda g: (g * 2.0, None, None),    # extra None entries are tolerated
    ],
    ids=["single", "tuple", "list", "trailing None"],
)
def test_backward_result_forms(result):
    class Double(Function):
        @staticmethod
        def forward(ctx, x):
            return T(A(x) * 2.0)

        @staticmethod
        def backward(ctx, g):
            return result(g)

    x = T([1.0, 2.0], requires_grad=True)
    backward(ad.sum(Double.apply(x)))
    np.testing.assert_allclose(A(x.grad()), [2.0, 2.0])


@pytest.mark.parametrize(
    "result,error,match",
    [
        (lambda g: (), RuntimeError, r"incorrect number of gradients \(expected 2, got 0\)"),
        (lambda g: g, RuntimeError, r"incorrect number of gradients \(expected 2, got 1\)"),
        (lambda g: (g, g, g), RuntimeError, r"incorrect number of gradients \(expected 2, got 3\)"),
        (lambda g: (T([1.0, 2.0, 3.0]), None), ValueError, "invalid gradient at index 0"),
    ],
)
def test_backward_result_errors(result, error, match):
    class Bad(Function):
        @staticmethod
        def forward(ctx, x, y):
            return T(A(x) + A(y))

        @staticmethod
        def backward(ctx, g):
            return result(g)

    x = T([1.0, 2.0], requires_grad=True)
    with pytest.raises(error, match=match):
        backward(ad.sum(Bad.apply(x, x)))


def test_output_that_is_an_input_becomes_a_new_view():
    class Identity(Function):
        @staticmethod
        def forward(ctx, x, y):
            return x, y

        @staticmethod
        def backward(ctx, gx, gy):
            return gx * 3.0, gy * 5.0

    x = T([1.0, 2.0], requires_grad=True)
    w = T([1.0, 1.0], requires_grad=True)
    y = w * 1.0
    ox, oy = Identity.apply(x, y)
    assert ox is not x and ox.data_ptr() == x.data_ptr()
    assert x.is_leaf and not ox.is_leaf
    backward(ad.sum(ox + oy))
    np.testing.assert_allclose(A(x.grad()), [3.0, 3.0])
    np.testing.assert_allclose(A(w.grad()), [5.0, 5.0])


def test_nothing_is_recorded_without_a_differentiable_input():
    x = T([1.0, 2.0])
    assert not Square.apply(x).requires_grad
    xg = T([1.0, 2.0], requires_grad=True)
    core.set_grad_enabled(False)
    try:
        assert not Square.apply(xg).requires_grad
    finally:
        core.set_grad_enabled(True)


def test_forward_runs_without_recording():
    seen = []

    class Probe(Function):
        @staticmethod
        def forward(ctx, x):
            seen.append(core.is_grad_enabled())
            inner = x * 2.0  # core ops inside forward build no graph
            seen.append(inner.requires_grad)
            return inner

        @staticmethod
        def backward(ctx, g):
            return g * 2.0

    x = T([1.0], requires_grad=True)
    y = Probe.apply(x)
    assert seen == [False, False]
    assert core.is_grad_enabled()
    backward(ad.sum(y))
    np.testing.assert_allclose(A(x.grad()), [2.0])


# ---- errors --------------------------------------------------------------------------


class Boom(Exception):
    pass


def test_forward_exception_propagates_from_apply():
    class Failing(Function):
        @staticmethod
        def forward(ctx, x):
            raise Boom("forward failed")

    with pytest.raises(Boom, match="^forward failed$"):
        Failing.apply(T([1.0], requires_grad=True))
    assert core.is_grad_enabled()  # restored after the failure
    with pytest.raises(NotImplementedError, match="implement the forward"):
        Function.apply(T([1.0], requires_grad=True))


@pytest.mark.parametrize(
    "backward_fn,error,message",
    [
        (lambda ctx, g: (_ for _ in ()).throw(Boom("backward failed")), Boom, "backward failed"),
        (None, NotImplementedError,
         "You must implement either the backward or vjp method for your custom autograd.Function to use it "
         "with backward mode AD."),
    ],
    ids=["user exception", "inherited backward"],
)
def test_backward_exception_propagates_unchanged(backward_fn, error, message):
    attrs = {"forward": staticmethod(lambda ctx, x: T(A(x)))}
    if backward_fn is not None:
        attrs["backward"] = staticmethod(backward_fn)
    Fn = FunctionMeta("Fn", (Function,), attrs)
    x = T([1.0], requires_grad=True)
    with pytest.raises(error) as info:
        backward(ad.sum(Fn.apply(x)))
    assert str(info.value) == message


def test_second_backward_without_retain_graph_raises():
    x = T([1.0], requires_grad=True)
    y = Square.apply(x)
    backward(y)
    with pytest.raises(RuntimeError, match="second time"):
        backward(y)
    z = Square.apply(x)
    backward(z, retain_graph=True)
    backward(z)
    np.testing.assert_allclose(A(x.grad()), [6.0])


# ---- lifetime of the context -----------------------------------------------------------


def ctx_of_last_call(fn_class):
    """Square-like function that exposes its context through a weakref."""
    refs = []

    class Tracked(fn_class):
        @staticmethod
        def forward(ctx, x):
            refs.append(weakref.ref(ctx))
            return fn_class.forward(ctx, x)

    return Tracked, refs


class SaveOutput(Function):
    """Saves its own output (exp-like functions do)."""

    @staticmethod
    def forward(ctx, x):
        out = T(np.exp(A(x)))
        ctx.save_for_backward(out)
        return out

    @staticmethod
    def backward(ctx, g):
        (out,) = ctx.saved_tensors
        return g * out


@pytest.mark.parametrize("base", [Square, SaveOutput], ids=["saves input", "saves output"])
def test_context_released_with_the_graph(base):
    Fn, refs = ctx_of_last_call(base)
    x = T([0.5], requires_grad=True)

    # Freed by a backward that does not retain the graph, output still alive.
    y = Fn.apply(x)
    gc.collect()
    assert refs[-1]() is not None
    backward(y)
    gc.collect()
    assert refs[-1]() is None

    # Kept by retain_graph, freed with the output.
    y = Fn.apply(x)
    backward(y, retain_graph=True)
    gc.collect()
    assert refs[-1]() is not None
    del y
    gc.collect()
    assert refs[-1]() is None

    # Never used by backward: freed with the output.
    y = Fn.apply(x)
    del y
    gc.collect()
    assert refs[-1]() is None


def test_saved_output_gradient():
    a = np.array([0.1, -0.7], dtype=np.float32)
    x = T(a, requires_grad=True)
    backward(ad.sum(SaveOutput.apply(x)))
    np.testing.assert_allclose(A(x.grad()), np.exp(a), rtol=1e-6)
