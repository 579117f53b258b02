"""Custom differentiable functions on the native core.

A subclass of ``Function`` defines a static ``forward(ctx, ...)`` and a static
``backward(ctx, *grads)`` and is called through ``apply`` on raw core tensors.
``FunctionMeta`` gives every function class a companion backward class whose
instances are the contexts: the core builds one per call, hands it to
``forward`` and, during its backward pass, calls the context's ``apply`` with
one gradient per output.
"""

import itertools
import warnings
from collections import OrderedDict
from typing import Any, Tuple

from pytorvane import _core as _C

CTensor = _C.Tensor
CFunction = _C.torvane.autograd._Function


class _HookMixin:
    @staticmethod
    def _register_hook(backward_hooks, hook):
        from pytorvane.tensor.hooks import RemovableHandle

        if backward_hooks is None:
            backward_hooks = OrderedDict()
        handle = RemovableHandle(backward_hooks)
        backward_hooks[handle.id] = hook
        return backward_hooks, handle


# One id per function class, in order of creation, for the life of the process.
AUTOGRAD_FUNCTION_COUNTER = itertools.count()


class FunctionCtx:
    def save_for_backward(self, *tensors):
        self.to_save = tensors

    def mark_non_differentiable(self, *args):
        self.non_differentiable = args

    def set_materialize_grads(self, value: bool):
        self.materialize_grads = bool(value)


class BackwardCFunction(CFunction, FunctionCtx, _HookMixin):
    """This class is used for internal autograd work. Do not use."""

    def apply(self, *args):
        return self._forward_cls.backward(self, *args)

    def apply_jvp(self, *args):
        return self._forward_cls.jvp(self, *args)

    def _compiled_autograd_key(self):
        return self._forward_cls._compiled_autograd_key(self)


class FunctionMeta(type):
    def __init__(cls, name, bases, attrs):
        backward_fn = type(name + "Backward", (BackwardCFunction,), {"_forward_cls": cls})
        backward_fn._autograd_function_id = next(AUTOGRAD_FUNCTION_COUNTER)
        # Read from the class statement itself: a base's setting is not inherited.
        backward_fn._compiled_autograd_should_lift = attrs.get("_compiled_autograd_should_lift", True)
        cls._backward_cls = backward_fn
        super().__init__(name, bases, attrs)


class _SingleLevelFunction(CFunction, FunctionCtx, _HookMixin, metaclass=FunctionMeta):
    @staticmethod
    def forward(*args: Any, **kwargs: Any) -> Any:
        raise NotImplementedError("You must implement the forward function for custom autograd.Function.")

    @staticmethod
    def backward(ctx: Any, *grad_outputs: Any) -> Any:
        raise NotImplementedError(
            "You must implement either the backward or vjp method for your custom autograd.Function "
            "to use it with backward mode AD.")

    vjp = backward


class Function(_SingleLevelFunction):
    # Called through the class: every argument is an input.
    def preprocess(*args):
        if len(args) == 1:
            return args[0].data
        return tuple([arg.data for arg in args])  # a list first: one frame, not one per argument

    def __init__(self, *args, **kwargs):
        warnings.warn(
            f"{self.__class__} should not be instantiated. Methods on autograd functions are all static, "
            "so you should invoke them on the class itself. Instantiating an autograd function will raise "
            "an error in a future version of PyTorch.",
            DeprecationWarning,
            stacklevel=2,
        )

    def __call__(self, *args, **kwargs):
        raise RuntimeError("Please use new-style autograd function with static forward method. ")

    @classmethod
    def apply(cls, *args, **kwargs):
        return super().apply(*args, **kwargs)
