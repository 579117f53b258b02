"""Every backend offers every operation of the op table; the tensor functions
and the QTensor members the table names forward to it."""

import ast
import inspect
import pathlib
import sys
import types

import pytest

import pytorvane
import pytorvane.tensor as T
from pytorvane import backends
from pytorvane._op_table import EXTRA_OPS, OPS, OPS_BY_NAME, PROTOCOL_OPS
from pytorvane.backends import Backend

# Operations the native backend gets from later work, with its subject.
NATIVE_LATER = {}
# Registered backends whose package is still to be written, with its subject.
BACKENDS_LATER = {"torch": "torch backend", "torch-native": "torch backend"}


def _backend_named(name):
    backends.set_backend(name)
    return backends.get_backend()


@pytest.mark.parametrize("name", sorted(backends.valid_backend))
def test_every_operation_on_every_registered_backend(name):
    try:
        backend = _backend_named(name)
    except ModuleNotFoundError:
        if name in BACKENDS_LATER:
            pytest.skip(f"{name}: {BACKENDS_LATER[name]} not yet written")
        raise
    assert name not in BACKENDS_LATER, f"{name} is written: remove it from BACKENDS_LATER"
    missing = {op.name for op in OPS if not callable(getattr(backend, op.name, None))}
    later = set(NATIVE_LATER) if name in ("pytorvane", "pytorvane-ad") else set()
    assert missing - later == set(), "operations missing on " + name
    assert later - missing == set(), "built now: remove from the later list"
    if not missing:
        assert isinstance(backend, Backend)


def test_protocol_rows_follow_the_protocol():
    declared = [name for name, member in vars(Backend).items()
                if isinstance(member, types.FunctionType) and not name.startswith("__")]
    assert [op.name for op in PROTOCOL_OPS] == declared
    assert not {op.name for op in EXTRA_OPS} & set(declared)
    assert len(OPS_BY_NAME) == len(OPS)
    assert set(NATIVE_LATER) <= set(OPS_BY_NAME)


def _backend_calls_in_package():
    root = pathlib.Path(pytorvane.__file__).parent
    for path in sorted(root.rglob("*.py")):
        for node in ast.walk(ast.parse(path.read_text())):
            if (isinstance(node, ast.Attribute) and isinstance(node.value, ast.Name)
                    and node.value.id == "global_backend"):
                yield path.relative_to(root), node.attr


def test_every_backend_call_of_the_package_has_a_row():
    unlisted = {(str(path), name) for path, name in _backend_calls_in_package() if name not in OPS_BY_NAME}
    assert unlisted == set()


# ---- forwarding of the tensor functions and QTensor members


class Recorder:
    """Backend stand-in: records the operation called and its arguments."""

    def __init__(self):
        self.calls = []

    def __getattr__(self, op):
        def operation(*args):
            self.calls.append((op, args))
            return (op, args)

        return operation


class Operand:
    """A tensor stand-in with the attributes the functions read."""

    shape, ndim, device, dtype, requires_grad = [2, 3], 2, 0, 7, False


def _placeholder(param):
    if param.name in ("tensors", "tensor_list", "args") or str(param.annotation).split("[")[0] in ("list", "List"):
        return [Operand(), Operand()]
    if param.annotation in ("int", int):
        return 1
    if param.annotation in ("bool", bool):
        return False
    return Operand()


FUNCTION_ROWS = [op for op in OPS if op.function is not None]


@pytest.mark.parametrize("op", FUNCTION_ROWS, ids=[op.name for op in FUNCTION_ROWS])
def test_function_forwards_to_its_operation(op, monkeypatch):
    function = getattr(T, op.function)
    for alias in op.aliases:
        assert getattr(T, alias) is function, alias
    recorder = Recorder()
    monkeypatch.setattr(sys.modules[function.__module__], "global_backend", recorder)
    params = [p for p in inspect.signature(function).parameters.values() if p.default is p.empty]
    args = [_placeholder(p) for p in params]
    try:
        function(*args)
    except Exception:  # a result the stand-in cannot provide: the call itself is what counts
        pass
    assert recorder.calls, "no backend call"
    called, passed = recorder.calls[0]
    assert called == op.name
    # The operands reach the operation themselves, in their order.
    operands = [a for a in args if isinstance(a, (Operand, list))]
    assert [a for a in passed if any(a is b for b in operands)] == operands


def test_members_exist_on_qtensor():
    missing = [(op.name, member) for op in OPS for member in op.members if not hasattr(T.QTensor, member)]
    assert missing == []
