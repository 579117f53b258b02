"""Custom differentiable functions: class layout, context methods, guards and
the calling protocol of the layers, run through the core's autograd."""

import os
import subprocess
import sys
import warnings
from collections import OrderedDict

import numpy as np
import pytest

import pytorvane.native.autograd as autograd_pkg
from pytorvane import _core
from pytorvane.native.autograd import function as fn_mod
from pytorvane.native.autograd.function import (
    BackwardCFunction,
    Function,
    FunctionCtx,
    FunctionMeta,
    _HookMixin,
    _SingleLevelFunction,
)
from pytorvane.tensor.hooks import RemovableHandle

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
ad = _core.torvane.autograd
CFunction = ad._Function


def T(values, requires_grad=False):
    t = _core.Tensor(np.asarray(values, dtype=np.float32))
    t.requires_grad = requires_grad
    return t


def A(t):
    return np.array(t)


def run_backward(out):
    ad.backward([ad.sum(out)], [None], False, False, [])


class Wrapped:
    """Stands in for the user tensor type: the raw tensor lives in `data`."""

    def __init__(self, data):
        self.data = data


class Layer:
    def __init__(self, bias):
        self.bias = bias


class ScaledProduct(Function):
    """y = (x * w + layer.bias) * scale, the shape of a layer's function."""

    @staticmethod
    def forward(ctx, x, w, layer, scale=1.0):
        ctx.save_for_backward(x, w)
        ctx.scale = scale
        return T((A(x) * A(w) + layer.bias) * scale)

    @staticmethod
    def backward(ctx, g):
        x, w = ctx.saved_tensors
        return g * w * ctx.scale, g * x * ctx.scale, None


# ---- class layout --------------------------------------------------------------------------


def test_package_exports_function():
    assert autograd_pkg.Function is Function


def test_class_layout():
    assert Function.__mro__ == (Function, _SingleLevelFunction, CFunction, FunctionCtx, _HookMixin, object)
    assert type(Function) is FunctionMeta and type(_SingleLevelFunction) is FunctionMeta
    assert BackwardCFunction.__bases__ == (CFunction, FunctionCtx, _HookMixin)
    assert type(BackwardCFunction) is type(CFunction)
    assert BackwardCFunction.__doc__ == "This class is used for internal autograd work. Do not use."
    assert fn_mod.CTensor is _core.Tensor and fn_mod.CFunction is CFunction


@pytest.mark.parametrize("cls,name,ident", [
    (_SingleLevelFunction, "_SingleLevelFunctionBackward", 0),
    (Function, "FunctionBackward", 1),
])
def test_backward_classes_made_at_import(cls, name, ident):
    back = cls._backward_cls
    assert back.__name__ == name
    assert back.__bases__ == (BackwardCFunction,)
    assert back._forward_cls is cls
    assert back._autograd_function_id == ident
    assert back._compiled_autograd_should_lift is True


def test_ids_follow_class_creation():
    code = (
        "from pytorvane.native.autograd import Function\n"
        "class A(Function): pass\n"
        "class B(A): pass\n"
        "print(A._backward_cls._autograd_function_id, B._backward_cls._autograd_function_id)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], cwd=REPO, capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["2", "3"]


def test_subclass_gets_its_own_backward_class():
    class Same(Function):
        pass

    first = Same

    class Same(Function):  # noqa: F811  (same plain name on purpose)
        pass

    assert first._backward_cls.__name__ == Same._backward_cls.__name__ == "SameBackward"
    assert first._backward_cls is not Same._backward_cls
    assert first._backward_cls._forward_cls is first and Same._backward_cls._forward_cls is Same
    assert Same._backward_cls._autograd_function_id == first._backward_cls._autograd_function_id + 1


def test_lift_flag_is_read_from_the_class_body_only():
    class NoLift(Function):
        _compiled_autograd_should_lift = False

    class Child(NoLift):
        pass

    assert NoLift._backward_cls._compiled_autograd_should_lift is False
    assert Child._backward_cls._compiled_autograd_should_lift is True


# ---- context methods -----------------------------------------------------------------------


@pytest.mark.parametrize("args", [(), (None, "t"), (1,)], ids=["none", "None first", "one"])
def test_save_for_backward_stores_the_tuple(args):
    ctx = ScaledProduct._backward_cls()
    assert ctx.save_for_backward(*args) is None
    assert ctx.to_save == args and type(ctx.to_save) is tuple
    assert ctx.saved_tensors is ctx.to_save
    ctx.save_for_backward("later")
    assert ctx.saved_tensors == ("later",)


def test_mark_non_differentiable():
    ctx = ScaledProduct._backward_cls()
    assert ctx.mark_non_differentiable(1, None) is None
    assert ctx.non_differentiable == (1, None)


@pytest.mark.parametrize("value,expected", [(None, False), (0.5, True), (0, False), ([], False), ("x", True)])
def test_set_materialize_grads(value, expected):
    ctx = ScaledProduct._backward_cls()
    assert ctx.set_materialize_grads(value) is None
    assert ctx.materialize_grads is expected


def test_set_materialize_grads_propagates_a_failing_truth_test():
    class Bad:
        def __bool__(self):
            raise ValueError("no truth")

    ctx = ScaledProduct._backward_cls()
    with pytest.raises(ValueError, match="no truth"):
        ctx.set_materialize_grads(Bad())
    assert not hasattr(ctx, "materialize_grads")


def test_register_hook():
    hook = lambda *a: None  # noqa: E731
    hooks, handle = Function._register_hook(None, hook)
    assert type(hooks) is OrderedDict and isinstance(handle, RemovableHandle)
    assert list(hooks.items()) == [(handle.id, hook)]
    same, handle2 = ScaledProduct._backward_cls._register_hook(hooks, print)
    assert same is hooks
    assert list(hooks.values()) == [hook, print] and handle2.id != handle.id
    handle.remove()
    assert list(hooks.values()) == [print]
    with pytest.raises(TypeError):
        _HookMixin._register_hook(None)


# ---- preprocess --------------------------------------------------------------------------


def test_preprocess_unwraps_raw_tensors():
    a, b = T([1.0]), T([2.0])
    assert Function.preprocess(Wrapped(a)) is a
    pair = ScaledProduct.preprocess(Wrapped(a), Wrapped(b))
    assert type(pair) is tuple and pair[0] is a and pair[1] is b
    assert Function.preprocess() == ()


@pytest.mark.parametrize("call,error", [
    (lambda: Function.preprocess(x=Wrapped(T([1.0]))), TypeError),
    (lambda: Function.preprocess(T([1.0]), object()), AttributeError),
    (lambda: Function.preprocess(3.0), AttributeError),
])
def test_preprocess_refusals(call, error):
    with pytest.raises(error):
        call()


# ---- guards ------------------------------------------------------------------------------


def test_instantiating_warns_and_calling_raises():
    with pytest.warns(DeprecationWarning) as record:
        instance = ScaledProduct(1, key=2)
    assert isinstance(instance, ScaledProduct)
    assert str(record[0].message) == (
        f"{ScaledProduct} should not be instantiated. Methods on autograd functions are all static, so you "
        "should invoke them on the class itself. Instantiating an autograd function will raise an error in a "
        "future version of PyTorch.")
    assert record[0].filename == __file__  # reported at the caller
    with pytest.raises(RuntimeError) as info:
        instance(T([1.0]))
    assert str(info.value) == "Please use new-style autograd function with static forward method. "


def test_inherited_forward_and_backward_raise():
    with pytest.raises(NotImplementedError) as info:
        _SingleLevelFunction.forward(1, k=2)
    assert str(info.value) == "You must implement the forward function for custom autograd.Function."
    with pytest.raises(NotImplementedError) as info:
        _SingleLevelFunction.backward(None)
    assert str(info.value) == ("You must implement either the backward or vjp method for your custom "
                               "autograd.Function to use it with backward mode AD.")
    assert _SingleLevelFunction.vjp is _SingleLevelFunction.backward
    with pytest.raises(TypeError):
        _SingleLevelFunction.backward()


def test_apply_without_forward_raises():
    class NoForward(Function):
        pass

    with pytest.raises(NotImplementedError, match="implement the forward function"):
        NoForward.apply(T([1.0], requires_grad=True))
    assert _core.torvane.is_grad_enabled()


def test_backward_without_backward_raises_from_the_core_pass():
    class NoBackward(Function):
        @staticmethod
        def forward(ctx, x):
            return T(A(x) * 2.0)

    y = NoBackward.apply(T([1.0], requires_grad=True))
    with pytest.raises(NotImplementedError, match="must implement either the backward or vjp"):
        run_backward(y)


# ---- the backward class's entry points ---------------------------------------------------------


def test_backward_entry_passes_the_context_and_returns_the_result_unchanged():
    seen = []
    result = (T([1.0]), None, None)

    class Probe(Function):
        @staticmethod
        def backward(ctx, *grads):
            seen.append((ctx, grads))
            return result

        @staticmethod
        def jvp(ctx, *tangents):
            return ("jvp", ctx, tangents)

        @staticmethod
        def _compiled_autograd_key(ctx):
            return ("key", ctx)

    ctx = Probe._backward_cls()
    assert ctx.apply(1, 2) is result
    assert seen == [(ctx, (1, 2))]
    assert ctx.apply_jvp(3) == ("jvp", ctx, (3,))
    assert ctx._compiled_autograd_key() == ("key", ctx)
    with pytest.raises(TypeError):
        ctx._compiled_autograd_key(1)


def test_missing_jvp_and_key_raise_attribute_error():
    ctx = ScaledProduct._backward_cls()
    with pytest.raises(AttributeError):
        ctx.apply_jvp(1)
    with pytest.raises(AttributeError):
        ctx._compiled_autograd_key()


# ---- the calling protocol through the core ------------------------------------------------------


def test_layer_protocol_end_to_end():
    x = Wrapped(T([1.0, 2.0], requires_grad=True))
    w = Wrapped(T([3.0, 4.0], requires_grad=True))
    layer = Layer(0.5)
    raw_x, raw_w = ScaledProduct.preprocess(x, w)
    y = ScaledProduct.apply(raw_x, raw_w, layer, scale=2.0)
    np.testing.assert_allclose(A(y), [7.0, 17.0])
    assert y.requires_grad and not y.is_leaf
    run_backward(y)
    np.testing.assert_allclose(A(x.data.grad()), [6.0, 8.0])
    np.testing.assert_allclose(A(w.data.grad()), [2.0, 4.0])


def test_forward_runs_with_recording_off_and_receives_a_context():
    seen = []

    class Probe(Function):
        @staticmethod
        def forward(ctx, x):
            seen.append((type(ctx), _core.torvane.is_grad_enabled()))
            ctx.note = "kept"
            return x * 3.0

        @staticmethod
        def backward(ctx, g):
            seen.append(ctx.note)
            return g * 3.0

    x = T([1.0, 2.0], requires_grad=True)
    run_backward(Probe.apply(x))
    assert seen == [(Probe._backward_cls, False), "kept"]
    np.testing.assert_allclose(A(x.grad()), [3.0, 3.0])
    assert _core.torvane.is_grad_enabled()


def test_errors_in_forward_and_backward_pass_through():
    class Boom(Exception):
        pass

    class Failing(Function):
        @staticmethod
        def forward(ctx, x, fail_forward):
            if fail_forward:
                raise Boom("in forward")
            return T(A(x))

        @staticmethod
        def backward(ctx, g):
            raise Boom("in backward")

    with pytest.raises(Boom, match="^in forward$"):
        Failing.apply(T([1.0], requires_grad=True), True)
    y = Failing.apply(T([1.0], requires_grad=True), False)
    with pytest.raises(Boom, match="^in backward$"):
        run_backward(y)


def test_function_class_created_through_the_metaclass_directly():
    Double = FunctionMeta("Double", (Function,), {
        "forward": staticmethod(lambda ctx, x: T(A(x) * 2.0)),
        "backward": staticmethod(lambda ctx, g: g * 2.0),
    })
    assert Double._backward_cls.__name__ == "DoubleBackward"
    x = T([1.0, 5.0], requires_grad=True)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        run_backward(Double.apply(x))
    np.testing.assert_allclose(A(x.grad()), [2.0, 2.0])
