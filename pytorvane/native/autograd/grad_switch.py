"""Switches of the core's per-thread gradient-recording flag."""

from typing import Any

from pytorvane._core import torvane
from pytorvane.utils._contextlib import F, _DecoratorContextManager, _NoParamDecoratorContextManager

__all__ = ["no_grad", "enable_grad", "set_grad_enabled"]


class no_grad(_NoParamDecoratorContextManager):
    """Context manager that disables gradient calculation.

    Meant for inference, when no backward pass will follow: it saves memory.
    Results computed inside have ``requires_grad`` false even when their inputs
    require gradients; factory functions that take a ``requires_grad``
    argument are not affected. Affects only the calling thread. Also works as
    a decorator.
    """

    def __init__(self) -> None:
        self.prev = False

    def __enter__(self) -> None:
        self.prev = torvane.is_grad_enabled()
        torvane.set_grad_enabled(False)

    def __exit__(self, exc_type: Any, exc_value: Any, traceback: Any) -> None:
        torvane.set_grad_enabled(self.prev)


class enable_grad(_NoParamDecoratorContextManager):
    """Context manager that enables gradient calculation inside a region where
    ``no_grad`` or ``set_grad_enabled`` turned it off. Affects only the calling
    thread. Also works as a decorator.
    """

    def __enter__(self) -> None:
        self.prev = torvane.is_grad_enabled()
        torvane.set_grad_enabled(True)

    def __exit__(self, exc_type: Any, exc_value: Any, traceback: Any) -> None:
        torvane.set_grad_enabled(self.prev)


class set_grad_enabled(_DecoratorContextManager):
    """Context manager that sets gradient calculation on or off.

    ``set_grad_enabled(mode)`` works as a context manager, as a plain function
    call and as a decorator. ``mode`` true enables gradients, false disables
    them, which allows conditional enabling. Affects only the calling thread.
    """

    def __init__(self, mode: bool) -> None:
        mode = bool(mode)
        self.prev = torvane.is_grad_enabled()
        self.mode = mode
        torvane.set_grad_enabled(mode)

    def __call__(self, orig_func: F) -> F:
        # Decorating must not leave the switch made by construction in place.
        torvane.set_grad_enabled(self.prev)
        return super().__call__(orig_func)

    def __enter__(self) -> None:
        torvane.set_grad_enabled(self.mode)

    def __exit__(self, exc_type: Any, exc_value: Any, traceback: Any) -> None:
        torvane.set_grad_enabled(self.prev)

    def clone(self) -> "set_grad_enabled":
        """Create a copy of this class"""
        return self.__class__(self.mode)
