"""Bases for objects that work both as context managers and as decorators.

A decorated function runs each call inside a fresh copy of the decorating
object (``clone()``), so recursive or concurrent calls never share the state
that an instance saves on entry. A decorated generator function runs every
step of its generator inside the switch and leaves the caller's state alone
between the steps.
"""

import functools
import inspect
from typing import Any, Callable, TypeVar, cast

F = TypeVar("F", bound=Callable[..., Any])


def _wrap_generator(make_ctx, gen_func):
    @functools.wraps(gen_func)
    def generator_context(*args, **kwargs):
        gen = gen_func(*args, **kwargs)
        try:
            with make_ctx():
                response = gen.send(None)
            while True:
                try:
                    request = yield response
                except GeneratorExit:
                    with make_ctx():
                        gen.close()
                    raise
                except BaseException as exc:
                    with make_ctx():
                        response = gen.throw(exc)
                else:
                    with make_ctx():
                        response = gen.send(request)
        except StopIteration as stop:
            return stop.value

    return generator_context


def _wrap_function(make_ctx, func):
    @functools.wraps(func)
    def decorate_context(*args, **kwargs):
        with make_ctx():
            return func(*args, **kwargs)

    return decorate_context


class _DecoratorContextManager:
    def __call__(self, orig_func: F) -> F:
        if inspect.isgeneratorfunction(orig_func):
            return cast(F, _wrap_generator(self.clone, orig_func))
        return cast(F, _wrap_function(self.clone, orig_func))

    def __enter__(self) -> None:
        raise NotImplementedError

    def __exit__(self, exc_type: Any, exc_value: Any, traceback: Any) -> None:
        raise NotImplementedError

    def clone(self):
        return self.__class__()


class _NoParamDecoratorContextManager(_DecoratorContextManager):
    """Usable as ``@cm()`` and as the bare ``@cm``."""

    def __new__(cls, orig_func=None):
        if orig_func is None:
            return super().__new__(cls)
        return cls()(orig_func)
