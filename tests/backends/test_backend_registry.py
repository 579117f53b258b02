import functools
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from pytorvane import _core, backends
from pytorvane.native._tensor_store import Torvane_Native_Impl_Backend
from pytorvane.native.autograd._gradflow_impl import Torvane_Native_Autograd_Impl_Backend


def named_class(qualified_name, base=object):
    """A class whose printed type name is ``<class 'qualified_name'>``: the
    registry tells tensor families apart by that text alone."""
    module, _, name = qualified_name.rpartition(".")

    def __init__(self, data=None):
        self.data = data

    return type(name, (base,), {"__module__": module, "__qualname__": name, "__init__": __init__})


QTensor = named_class("pytorvane.tensor.tensor.QTensor")
Parameter = named_class("pytorvane.nn.parameter.Parameter", QTensor)
QTensorSubclass = named_class("user.QTensorSubclass", QTensor)
TorchTensor = named_class("torch.Tensor")
TorchParameter = named_class("torch.nn.parameter.Parameter", TorchTensor)


def core_tensor():
    return _core.Tensor([1.0, 2.0])


def package_modules():
    return {
        name: module
        for name, module in sys.modules.items()
        if module is not None and (name == "pytorvane" or name.startswith("pytorvane."))
    }


def snapshot():
    """The registry's backend and name and those every package module holds."""
    held = {
        module_name: (getattr(module, "global_backend", None), getattr(module, "global_backend_name", None))
        for module_name, module in package_modules().items()
    }
    return backends.get_backend(), backends.get_backend_name(), held


def assert_everywhere(backend, name):
    assert backends.get_backend() is backend
    assert backends.get_backend_name() == name
    for module_name, module in package_modules().items():
        assert module.global_backend is backend, module_name
        assert module.global_backend_name == name, module_name


@pytest.fixture
def counted_cache(monkeypatch):
    """A memoised function registered with a fresh cache manager; it counts its computations."""
    monkeypatch.setattr(backends, "cache_manager", backends.CacheManager())
    computed = []

    @backends.cache_manager.register
    @functools.lru_cache(maxsize=None)
    def square(x):
        computed.append(x)
        return x * x

    square(3)
    return square, computed


def test_state_after_import_in_a_fresh_process():
    script = textwrap.dedent(
        """
        import sys
        from pytorvane import backends
        from pytorvane.native.autograd._gradflow_impl import Torvane_Native_Autograd_Impl_Backend
        assert backends.get_backend_name() == "pytorvane-ad"
        assert type(backends.get_backend()) is Torvane_Native_Autograd_Impl_Backend
        assert backends.get_backend() is backends.global_backend
        assert backends.check_not_default_backend() is False
        assert "torch" not in sys.modules and "jax" not in sys.modules
        """
    )
    subprocess.run([sys.executable, "-c", script], check=True)


@pytest.mark.parametrize("name", ["pytorvane", "pytorvane-ad"])
def test_native_switch_rebinds_every_package_module(name, install_module, counted_cache):
    square, computed = counted_cache
    bare = install_module("pytorvane._probe_without_backend")
    before = backends.get_backend()

    backends.set_backend(name)

    backend = backends.get_backend()
    assert type(backend) is Torvane_Native_Autograd_Impl_Backend and backend is not before
    assert_everywhere(backend, name)
    assert bare.global_backend is backend
    assert backends.check_not_default_backend() is False
    square(3)
    assert computed == [3, 3]
    backends.set_backend(name)
    assert backends.get_backend() is not backend


def test_switch_leaves_other_packages_and_import_blockers_alone(install_module, monkeypatch):
    lookalike = install_module("pytorvane_extras")
    monkeypatch.setitem(sys.modules, "pytorvane._blocked", None)

    backends.set_backend("pytorvane")

    assert not hasattr(lookalike, "global_backend")
    assert sys.modules["pytorvane._blocked"] is None
    assert_everywhere(backends.get_backend(), "pytorvane")


def test_module_imported_after_a_switch_sees_the_new_backend(install_module):
    backends.set_backend("pytorvane")
    late = install_module("pytorvane._probe_late")
    exec("from pytorvane.backends import global_backend, global_backend_name", late.__dict__)
    assert late.global_backend is backends.get_backend()
    assert late.global_backend_name == "pytorvane"


class NameText(str):
    pass


@pytest.mark.parametrize(
    "name, error, message",
    [
        ("jax", ValueError, None),
        ("JAX", ValueError, None),
        ("", ValueError, None),
        (None, TypeError, "Argument 'backend_name' has incorrect type (expected str, got NoneType)"),
        (NameText("pytorvane"), TypeError, "Argument 'backend_name' has incorrect type (expected str, got NameText)"),
    ],
)
def test_rejected_names_change_nothing(name, error, message, counted_cache):
    square, computed = counted_cache
    before = snapshot()

    with pytest.raises(error) as info:
        backends.set_backend(name)

    if message is not None:
        assert str(info.value) == message
    else:
        text = str(info.value)
        prefix, suffix = "set_backend supports ", ",got " + name
        assert text.startswith(prefix) and text.endswith(suffix)
        assert eval(text[len(prefix) : -len(suffix)]) == {"pytorvane", "pytorvane-ad", "torch", "torch-native"}
    assert snapshot() == before
    square(3)
    assert computed == [3]


@pytest.mark.parametrize("name", ["torch", "torch-native"])
def test_torch_names_without_torch_change_nothing(name, monkeypatch, counted_cache):
    square, computed = counted_cache
    monkeypatch.setitem(sys.modules, "torch", None)
    before = snapshot()

    with pytest.raises(ModuleNotFoundError) as info:
        backends.set_backend(name)

    assert str(info.value) == "PyTorch is not installed. Please install it with: pip install torch"
    assert isinstance(info.value.__cause__, ImportError)
    assert snapshot() == before
    square(3)
    assert computed == [3]


def test_torch_names_without_the_torch_backend_change_nothing(install_module, monkeypatch):
    install_module("torch")
    monkeypatch.setitem(sys.modules, "pytorvane.torch", None)
    before = snapshot()

    with pytest.raises(ModuleNotFoundError, match="torch backend is not available"):
        backends.set_backend("torch")
    with pytest.raises(ModuleNotFoundError, match="torch backend is not available"):
        backends.get_backend(TorchTensor())

    assert snapshot() == before


@pytest.mark.parametrize("name", ["torch", "torch-native"])
def test_torch_switch_binds_the_class_itself(name, torch_backend, counted_cache):
    square, computed = counted_cache

    backends.set_backend(name)

    assert_everywhere(torch_backend, name)
    assert backends.check_not_default_backend() is True
    assert backends.check_not_default_backend([]) is True
    square(3)
    assert computed == [3, 3]

    backends.set_backend("pytorvane-ad")
    assert backends.check_not_default_backend([]) is False


def test_torch_backend_classes_are_module_names(torch_backend):
    assert backends.TorchNativeBackend is torch_backend
    assert backends.torch_plain_backend is torch_backend
    with pytest.raises(AttributeError):
        backends.no_such_name


def test_get_backend_of_data_follows_the_data_family(torch_backend):
    active = backends.get_backend()
    native = [backends.get_backend(x) for x in (QTensor(core_tensor()), core_tensor(), QTensor(core_tensor()))]
    assert all(type(b) is Torvane_Native_Impl_Backend for b in native)
    assert native[0] is not native[2] and active not in native

    backends.set_backend("torch")
    assert type(backends.get_backend(QTensor(core_tensor()))) is Torvane_Native_Impl_Backend
    torch_side = backends.get_backend(QTensor(TorchTensor()))
    assert type(torch_side) is torch_backend and torch_side is not backends.get_backend()


# Tables hold makers, not tensors: a core tensor kept by the test collection
# would outlive the interpreter's clean-up of the core.
@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda: QTensor(core_tensor()), False),
        (lambda: Parameter(core_tensor()), False),
        (core_tensor, False),
        (lambda: [QTensor(core_tensor()), QTensor(core_tensor())], False),
        (lambda: (Parameter(core_tensor()),), False),
        (lambda: QTensor(TorchTensor()), True),
        (lambda: QTensor(np.ones(2)), True),
        (TorchTensor, True),
        (lambda: QTensorSubclass(core_tensor()), True),
        (lambda: np.ones(2), True),
        (lambda: 3.0, True),
        (lambda: [None], True),
    ],
)
def test_check_not_default_backend_of_data(make, expected):
    assert backends.check_not_default_backend(make()) is expected


def test_check_not_default_backend_refuses_mixed_sequences():
    with pytest.raises(TypeError, match="All tensors must be of the same type"):
        backends.check_not_default_backend([QTensor(core_tensor()), Parameter(core_tensor())])


@pytest.mark.parametrize(
    "make, expected",
    [
        (TorchTensor, "torch"),
        (TorchParameter, "torch"),
        (lambda: QTensor(TorchTensor()), "torch"),
        (lambda: QTensor(core_tensor()), "pytorvane"),
        (lambda: Parameter(core_tensor()), "pytorvane"),
        (lambda: QTensorSubclass(core_tensor()), "pytorvane"),
        (core_tensor, "pytorvane"),
        (lambda: [QTensor(core_tensor()), 5], "pytorvane"),
        (lambda: (TorchTensor(), QTensor(core_tensor())), "torch"),
    ],
)
def test_check_data_type(make, expected):
    assert backends.check_data_type(make()) == expected


@pytest.mark.parametrize(
    "data, error",
    [([], IndexError), ((), IndexError), (3, AttributeError), ("text", AttributeError), (QTensor(np.ones(2)), NotImplementedError)],
)
def test_check_data_type_refusals(data, error):
    with pytest.raises(error):
        backends.check_data_type(data)


@pytest.mark.parametrize("jax_state", ["hidden", "installed"])
def test_numpy_array_is_no_known_family(jax_state, monkeypatch):
    if jax_state == "hidden":
        monkeypatch.setitem(sys.modules, "jax", None)
    else:
        pytest.importorskip("jax")
    with pytest.raises(NotImplementedError):
        backends.check_data_type(np.ones(2))


def test_jax_arrays_are_recognised():
    jnp = pytest.importorskip("jax.numpy")
    array = jnp.ones(2)
    assert backends.check_data_type(array) == "jax"
    assert backends.check_data_type(QTensor(array)) == "jax"
    assert type(backends.get_backend(array)) is Torvane_Native_Impl_Backend


def test_real_torch_tensors_are_recognised():
    torch = pytest.importorskip("torch")
    assert backends.check_data_type(torch.ones(2)) == "torch"
    assert backends.check_data_type(torch.nn.Parameter(torch.ones(2))) == "torch"
    assert backends.check_not_default_backend(torch.ones(2)) is True


@pytest.mark.parametrize("count, kind", [(0, list), (0, tuple), (1, list), (2, list)])
def test_check_uniform_type_accepts_one_type(count, kind):
    assert backends.check_uniform_type(kind(QTensor() for _ in range(count))) is None


def test_check_uniform_type_compares_exact_types():
    with pytest.raises(TypeError) as info:
        backends.check_uniform_type([QTensor(), QTensor(), Parameter()])
    assert str(info.value) == (
        "All tensors must be of the same type. Found <class 'pytorvane.nn.parameter.Parameter'>"
        " but expected <class 'pytorvane.tensor.tensor.QTensor'>."
    )
    with pytest.raises(TypeError):
        backends.check_uniform_type(5)


def test_real_tensor_types_are_native():
    import pytorvane.nn.parameter as parameter_module
    import pytorvane.tensor.tensor as tensor_module

    x = tensor_module.QTensor([1.0, 2.0])
    p = parameter_module.Parameter((2, 2))
    assert backends.check_data_type(x) == backends.check_data_type(p) == "pytorvane"
    assert backends.check_not_default_backend(x) is backends.check_not_default_backend([p, p]) is False
    assert type(backends.get_backend(x)) is Torvane_Native_Impl_Backend
