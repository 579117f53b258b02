"""The torch backend operations written by hand, and the argument lists the
operations refuse before their target: checked with a recording stand-in for
the target."""

import pytest

torch = pytest.importorskip("torch")

from pytorvane.torch import TorchNativeBackend as B  # noqa: E402
from pytorvane.torch import torch_direct_backend as module  # noqa: E402

T, U, V = object(), object(), object()


@pytest.fixture
def target(monkeypatch):
    """Replaces a module-level target by a recorder: ``target(name)`` returns its call list."""
    def install(name):
        calls = []

        def recorder(*args, **kwargs):
            calls.append((args, kwargs) if kwargs else args)
            return "result"

        monkeypatch.setattr(module, name, recorder)
        return calls
    return install


# Calls refused with TypeError before the target is reached: argument lists
# that do not bind (the kinds of bound arguments are checked over the whole op
# table in tests/backends/test_op_table.py).
REFUSED = [
    ("randn", lambda: B.randn([2], mean=0.5)),
    ("randu", lambda: B.randu([2])),
    ("he_normal_", lambda: B.he_normal_(T, 0.0, "fan_in")),
    ("initializer_xavier_uniform", lambda: B.initializer_xavier_uniform([2])),
    ("initializer_normal", lambda: B.initializer_normal([2], torvane_dtype=None)),
    ("initializer_uniform", lambda: B.initializer_uniform([2], dtype=None)),
    ("less", lambda: B.less(T)),
    ("logical_and", lambda: B.logical_and(t=T, t2=U)),
    ("median", lambda: B.median(T, 0)),
    ("sort", lambda: B.sort(T)),
    ("triu", lambda: B.triu(T)),
    ("tensordot", lambda: B.tensordot(T, U, 1)),
    ("softmax", lambda: B.softmax(T)),
    ("clone", lambda: B.clone(T, torch.contiguous_format)),
    ("relu", lambda: B.relu(input=T)),
]


@pytest.mark.parametrize("name, call", REFUSED, ids=[f"{i}-{row[0]}" for i, row in enumerate(REFUSED)])
def test_refused_arguments_never_reach_the_target(target, name, call):
    calls = target(name)
    with pytest.raises(TypeError):
        call()
    assert calls == []


def test_grad_mode_is_set_by_keyword(target):
    calls = target("set_grad_enabled")
    assert B.set_grad_enabled(True) == "result"
    assert calls == [((), {"flag": True})]


def test_slice_text_selection_names_its_list_argument():
    with pytest.raises(TypeError) as error:
        B.select(T, None)
    assert str(error.value) == "Argument 'index' has incorrect type (expected list, got NoneType)"


def test_zeros_needs_its_device_and_dtype():
    with pytest.raises(TypeError):
        B.zeros([2, 3])
    made = B.zeros([2, 3], dtype=7, device=0)
    assert made.dtype == torch.float64 and not made.any()


@pytest.mark.parametrize("index", [[], [":"]])
def test_slice_text_selection_is_refused(index):
    with pytest.raises(NotImplementedError):
        B.select(T, index)


def test_normal_fill_calls_the_method_of_its_argument():
    class Weight:
        def normal_(self, *args):
            self.args = args
            return self

    w = Weight()
    assert B.normal_(w) is None and w.args == (0, 1)
    assert type(w.args[0]) is int


def test_the_module_binding_after_the_star_import_wins(target):
    from pytorvane.torch import utils

    assert module.unary_operators_preprocess is utils._unary_operators_preprocess
    assert module.get_torvane_dtype is utils.get_torvane_dtype
    assert module.all_reduce.__module__ == "pytorvane.torch._distributed"
    calls = target("real")
    assert B.real(T) == "result" and calls == [(T,)]
