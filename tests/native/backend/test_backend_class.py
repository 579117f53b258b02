import inspect

import pytest

from pytorvane import dtype as dt
from pytorvane.native.autograd import _gradflow_impl
from pytorvane.native.autograd._gradflow_impl import (
    Torvane_Native_Autograd_Impl_Backend,
    _SHARES,
    _check_operations,
    _get_torvane_dtype_impl,
)
from pytorvane.native._tensor_store import Torvane_Native_Impl_Backend

OWN_ALIASES = [("to_cpu", "toCPU"), ("get_grad_enabled", "default_if_grad_enabled"),
               ("set_grad_enabled", "set_default_if_grad_enabled"), ("copy_", "copy_data_from")]


def test_class_is_stateless_and_based_on_native_base():
    B = Torvane_Native_Autograd_Impl_Backend
    assert B.__bases__ == tuple(holder for _, holder in _SHARES) + (Torvane_Native_Impl_Backend,)
    a, b = B(), B()
    assert vars(a) == {} and vars(b) == {}
    assert a.get_torvane_dtype(6) is B.get_torvane_dtype(6)


@pytest.mark.parametrize("alias, name", OWN_ALIASES)
def test_aliases_are_the_same_static_method(alias, name):
    members = vars(Torvane_Native_Autograd_Impl_Backend)
    assert members[alias] is members[name]


@pytest.mark.parametrize("holder", [holder for _, holder in _SHARES], ids=lambda h: h.__name__)
def test_every_static_method_of_a_share_is_inherited_as_the_same_object(holder):
    for name, member in vars(holder).items():
        if isinstance(member, staticmethod):
            assert inspect.getattr_static(Torvane_Native_Autograd_Impl_Backend, name) is member, name
            assert member.__func__.__qualname__ == f"Torvane_Native_Autograd_Impl_Backend.{name}" or \
                member.__func__.__name__ != name  # an alias keeps its function's own name


def test_a_name_defined_twice_stops_the_import():
    class Clashing:
        create_tensor = staticmethod(lambda *a: None)

    with pytest.raises(ImportError, match="create_tensor"):
        _check_operations(Clashing)


def test_the_shares_never_import_the_backend_class():
    for module, _ in _SHARES:
        assert "_gradflow_impl import" not in inspect.getsource(module)


@pytest.mark.parametrize("code, expected", [(0, dt.kbool), (5, dt.kint64), (6, dt.kfloat32), (9, dt.kcomplex128),
                                            (10, dt.kbfloat16), ("6", dt.kfloat32), (dt.kfloat64, dt.kfloat64)])
def test_get_torvane_dtype(code, expected):
    assert Torvane_Native_Autograd_Impl_Backend.get_torvane_dtype(code) is expected
    assert _get_torvane_dtype_impl(code) is expected


@pytest.mark.parametrize("code, error", [(11, KeyError), ([6], TypeError), ("x", ValueError)])
def test_get_torvane_dtype_errors(code, error):
    with pytest.raises(error):
        Torvane_Native_Autograd_Impl_Backend.get_torvane_dtype(code)


def test_dtype_lookup_is_memoised_once_for_both_names():
    _get_torvane_dtype_impl.cache_clear()
    Torvane_Native_Autograd_Impl_Backend.get_torvane_dtype(7)
    _get_torvane_dtype_impl(7)
    info = _get_torvane_dtype_impl.cache_info()
    assert (info.hits, info.misses) == (1, 1)


def test_module_bindings():
    assert _gradflow_impl.CoreTensor is _gradflow_impl._core.Tensor
    assert _gradflow_impl.torvane_ad is _gradflow_impl._core.torvane.autograd
    assert _gradflow_impl.MIN_FLOAT == -_gradflow_impl.MAX_FLOAT == -1.7976931348623157e308


@pytest.mark.parametrize("value, error", [("3", TypeError), (None, TypeError)])
def test_int_annotated_parameter_refuses_non_numbers(B, value, error):
    with pytest.raises(error, match=r"Argument 'size' has incorrect type \(expected int, got"):
        B.eye(value)
