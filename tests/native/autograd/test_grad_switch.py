"""Gradient switches: flag sequences, decorator use, generator functions and
the core's recording under each switch."""

import threading

import numpy as np
import pytest

from pytorvane import _core
from pytorvane.native.autograd import grad_switch
from pytorvane.native.autograd.grad_switch import enable_grad, no_grad, set_grad_enabled
from pytorvane.utils._contextlib import _DecoratorContextManager, _NoParamDecoratorContextManager

core = _core.torvane
flag = core.is_grad_enabled


@pytest.fixture(autouse=True)
def grad_on():
    core.set_grad_enabled(True)
    yield
    core.set_grad_enabled(True)


def records(x):
    return (x * 2.0).requires_grad


@pytest.fixture
def x():
    t = _core.Tensor(np.array([1.0, 2.0], dtype=np.float32))
    t.requires_grad = True
    return t


def test_exports_and_bases():
    assert grad_switch.__all__ == ["no_grad", "enable_grad", "set_grad_enabled"]
    assert issubclass(no_grad, _NoParamDecoratorContextManager)
    assert issubclass(enable_grad, _NoParamDecoratorContextManager)
    assert issubclass(set_grad_enabled, _DecoratorContextManager)
    assert not issubclass(set_grad_enabled, _NoParamDecoratorContextManager)


# ---- as context managers ---------------------------------------------------------------------


def test_no_grad_block(x):
    ctx = no_grad()
    assert ctx.prev is False and flag()  # construction touches nothing
    with ctx as bound:
        assert bound is None
        assert not flag() and not records(x)
    assert flag() and records(x)


def test_nested_blocks_restore_in_reverse_order(x):
    with no_grad():
        with enable_grad():
            assert flag() and records(x)
            with set_grad_enabled(False):
                assert not flag()
            assert flag()
        assert not flag()
    assert flag()


@pytest.mark.parametrize("start", [True, False])
def test_each_switch_restores_what_it_found(start):
    for make, inside in [(no_grad, False), (enable_grad, True),
                         (lambda: set_grad_enabled(True), True), (lambda: set_grad_enabled(False), False)]:
        core.set_grad_enabled(start)
        with make():
            assert flag() is inside
        assert flag() is start


def test_exception_in_block_propagates_after_restoring():
    class Boom(Exception):
        pass

    for make in (no_grad, enable_grad, lambda: set_grad_enabled(False)):
        core.set_grad_enabled(True)
        with pytest.raises(Boom):
            with make():
                raise Boom()
        assert flag()


def test_exit_without_entry():
    no_grad().__exit__(None, None, None)
    assert not flag()  # saved value starts as false
    core.set_grad_enabled(True)
    with pytest.raises(AttributeError, match="prev"):
        enable_grad().__exit__(None, None, None)
    assert flag()


def test_reentering_one_instance_overwrites_the_saved_value():
    ctx = no_grad()
    with ctx:
        with ctx:
            pass
        assert not flag()  # the inner entry saved "off"
    assert not flag()


# ---- set_grad_enabled ----------------------------------------------------------------------------


@pytest.mark.parametrize("mode,expected", [
    (False, False), (0, False), (None, False), ("", False), ([], False),
    (True, True), (1, True), ("yes", True), (0.5, True),
])
def test_set_grad_enabled_as_a_call(mode, expected):
    switch = set_grad_enabled(mode)
    assert switch.mode is expected and switch.prev is True
    assert flag() is expected  # switched at construction, stays so


def test_set_grad_enabled_failing_truth_test_changes_nothing():
    class Bad:
        def __bool__(self):
            raise ValueError("no truth")

    core.set_grad_enabled(False)
    with pytest.raises(ValueError, match="no truth"):
        set_grad_enabled(Bad())
    assert not flag()


def test_set_grad_enabled_restores_the_value_found_at_construction():
    switch = set_grad_enabled(False)
    core.set_grad_enabled(True)
    with switch:
        assert not flag()
    assert flag()
    core.set_grad_enabled(False)
    switch.__exit__(None, None, None)
    assert flag()  # every exit restores the value found at construction


def test_clone():
    original = set_grad_enabled(False)
    core.set_grad_enabled(True)
    copy = original.clone()
    assert type(copy) is set_grad_enabled and copy is not original
    assert copy.mode is False and copy.prev is True
    assert not flag()  # a clone is a construction: the flag switches at once
    assert set_grad_enabled.clone.__doc__ == "Create a copy of this class"

    class Sub(set_grad_enabled):
        pass

    assert type(Sub(True).clone()) is Sub


def test_call_restores_the_flag_found_at_construction():
    switch = set_grad_enabled(False)
    core.set_grad_enabled(False)
    switch(lambda: None)
    assert flag()


# ---- as decorators ------------------------------------------------------------------------------


DECORATORS = [
    ("no_grad()", lambda: no_grad(), False),
    ("no_grad", lambda: no_grad, False),
    ("enable_grad()", lambda: enable_grad(), True),
    ("enable_grad", lambda: enable_grad, True),
    ("set_grad_enabled(False)", lambda: set_grad_enabled(False), False),
    ("set_grad_enabled(True)", lambda: set_grad_enabled(True), True),
]


@pytest.mark.parametrize("start", [True, False])
@pytest.mark.parametrize("name,make,inside", DECORATORS, ids=[d[0] for d in DECORATORS])
def test_decorated_function_runs_inside_the_switch(name, make, inside, start):
    core.set_grad_enabled(start)

    @make()
    def probe(a, b=0):
        """probe doc"""
        return flag(), a + b

    assert flag() is start  # decorating leaves the flag alone
    assert probe(1, b=2) == (inside, 3)
    assert flag() is start
    assert probe.__name__ == "probe" and probe.__doc__ == "probe doc"


@pytest.mark.parametrize("name,make,inside", DECORATORS, ids=[d[0] for d in DECORATORS])
def test_decorated_function_restores_after_an_exception(name, make, inside):
    core.set_grad_enabled(not inside)

    @make()
    def failing():
        raise KeyError("boom")

    with pytest.raises(KeyError):
        failing()
    assert flag() is (not inside)


def test_recursive_decorated_function_restores_the_callers_flag():
    # One decorating instance, nested calls: each call must restore its own caller's value.
    @no_grad()
    def depth(n):
        assert not flag()
        if n:
            depth(n - 1)
            assert not flag()
        return n

    assert depth(3) == 3
    assert flag()


def test_core_records_nothing_in_a_decorated_function(x):
    @no_grad
    def double(t):
        return t * 2.0

    assert not double(x).requires_grad
    assert records(x)


def test_decorated_generator_switches_only_while_it_runs():
    @no_grad()
    def gen(n):
        received = []
        for i in range(n):
            got = yield (i, flag())
            received.append(got)
        return received

    g = gen(2)
    assert flag()
    assert next(g) == (0, False)
    assert flag()  # the caller's flag between the steps
    assert g.send("a") == (1, False)
    with pytest.raises(StopIteration) as stop:
        g.send("b")
    assert stop.value.value == ["a", "b"]
    assert flag()


def test_decorated_generator_throw_and_close_run_inside_the_switch():
    seen = []

    @set_grad_enabled(False)
    def gen():
        try:
            yield 1
        except ValueError:
            seen.append(("caught", flag()))
            yield 2
        finally:
            seen.append(("finally", flag()))

    g = gen()
    assert next(g) == 1
    assert g.throw(ValueError("x")) == 2
    assert flag()
    g.close()
    assert seen == [("caught", False), ("finally", False)]
    assert flag()

    g = gen()
    next(g)
    with pytest.raises(KeyError):
        g.throw(KeyError("not handled"))
    assert flag()


def test_decorated_generator_exit_without_start():
    @no_grad
    def gen():
        yield 1

    gen().close()
    assert list(gen()) == [1]
    assert flag()


# ---- threads --------------------------------------------------------------------------------------


def test_switch_affects_only_the_calling_thread():
    seen = []
    with no_grad():
        worker = threading.Thread(target=lambda: seen.append(flag()))
        worker.start()
        worker.join()
        assert not flag()
    assert seen == [True]
