import inspect
import types

import numpy as np
import pytest

from pytorvane.backends import Backend

OPERATIONS = [name for name, member in vars(Backend).items() if isinstance(member, types.FunctionType) and not name.startswith("__")]
t = object()  # the declarations never look at their tensor arguments


def test_declarations_are_166_plain_methods_in_group_order():
    assert len(OPERATIONS) == 166
    # Group boundaries: creation (15), one-tensor elementwise (26), binary to
    # sampling (44), shape to autograd (36), dtype to JAX (45).
    boundaries = {0: "create_new_qtensor", 14: "empty_like", 15: "abs", 40: "nonzero", 41: "add", 84: "multinomial",
                  85: "reshape", 120: "_register_post_accumulate_grad_hook", 121: "get_torvane_dtype", 165: "from_jax"}
    assert {i: OPERATIONS[i] for i in boundaries} == boundaries
    for name in OPERATIONS:
        params = list(inspect.signature(getattr(Backend, name)).parameters.values())
        assert params[0].name == ("cls" if name == "create_new_qtensor" else "self")
        assert all(isinstance(a, str) for a in getattr(Backend, name).__annotations__.values())
        assert set(getattr(Backend, name).__annotations__) == {p.name for p in params[1:]} | {"return"}
        if name != "jax_circuit_autograd":
            assert all(p.default in (None, p.empty) for p in params), name
        assert getattr(Backend, name).__doc__ is None


def test_class_documentation():
    assert Backend.__doc__ == (
        "Structural interface for Torvane computation backends.\n\n"
        "    A backend must implement every method listed here.  Additional methods\n"
        "    beyond this protocol are permitted and will be accessible via\n"
        "    ``global_backend.<name>`` without type-checker complaints.\n    "
    )


@pytest.mark.parametrize(
    "name, annotations",
    [
        ("zeros", {"shape": "Any", "device": "Any", "dtype": "Any", "return": "Any"}),
        ("eye", {"n": "int", "dtype": "Any", "return": "Any"}),
        ("einsum", {"equation": "str", "operands": "Any", "return": "Any"}),
        ("is_leaf", {"t": "Any", "return": "bool"}),
        ("copy_to_device", {"t": "Any", "device": "Any", "return": "None"}),
        ("to_numpy", {"t": "Any", "args": "Any", "return": "Any"}),
        ("dropout", {"t": "Any", "p": "float", "training": "bool", "return": "Any"}),
        ("jax_circuit_autograd", {"fun": "Callable[..., Any]", "jit": "bool", "vmap": "bool", "vmap_in_axes": "Any",
                                  "return": "Callable[..., Any]"}),
    ],
)
def test_annotations_are_kept_as_text(name, annotations):
    assert getattr(Backend, name).__annotations__ == annotations


def test_jax_bridge_defaults():
    assert Backend.jax_circuit_autograd.__defaults__ == (True, False, None)


@pytest.mark.parametrize(
    "name, args, kwargs, error",
    [
        ("zeros", (t, [2, 3]), {}, None),
        ("eye", (t, 3.7), {}, None),
        ("eye", (t, np.int64(3)), {}, None),
        ("eye", (t, "3"), {}, TypeError),
        ("eye", (t, 1 + 2j), {}, TypeError),
        ("eye", (t, 3), {"size": 3}, TypeError),
        ("linspace", (t, 0, 1, None), {}, TypeError),
        ("arange", (t, 0, 5), {"requires_grad": 1}, TypeError),
        ("arange", (t, 0, 5), {"requires_grad": None}, None),
        ("arange", (t, 0, 5), {"requires_grad": True}, None),
        ("abs", (t,), {}, TypeError),
        ("abs", (t, t, t), {}, TypeError),
        ("einsum", (t, "ij->ji", [t]), {}, None),
        ("einsum", (t, b"ij->ji", [t]), {}, TypeError),
        ("sums", (t, t, None, 1), {}, TypeError),
        ("sort", (t, t, None, None, None), {}, None),
        ("topk", (t, t, None), {}, TypeError),
        ("narrow", (t, t, 0, True, 2), {}, None),
        ("dropout", (t, t, 0.5, 1), {}, TypeError),
        ("dropout", (t, t, 1, None), {}, None),
        ("dropout", (t, t, "0.5", True), {}, TypeError),
        ("select", (t, t, None, 0), {}, TypeError),
        ("diag", (t, t, 2.7), {}, None),
        ("to_numpy", (t, t, False, 3), {}, None),
        ("to_numpy", (t,), {}, TypeError),
        ("clone", (t, t, 0, 1), {}, None),
        ("jax_circuit_autograd", (t, print, 1, 0), {}, None),
        ("jax_circuit_autograd", (t, print, [], "yes", 0), {}, None),
        ("jax_circuit_autograd", (t, print, np.ones(2)), {}, ValueError),
        ("backward", (t, t), {"grad": t, "retain_graph": False}, None),
        ("backward", (t, t), {"retain_graph": "no"}, TypeError),
    ],
)
def test_declarations_check_their_arguments_and_return_none(name, args, kwargs, error):
    declaration = getattr(Backend, name)
    if error is None:
        assert declaration(*args, **kwargs) is None
    else:
        with pytest.raises(error):
            declaration(*args, **kwargs)


def test_argument_error_names_parameter_and_types():
    with pytest.raises(TypeError) as info:
        Backend.sums(t, t, 0, 1)
    assert str(info.value) == "Argument 'keepdim' has incorrect type (expected bool, got int)"
    with pytest.raises(TypeError, match=r"^Argument 'p' has incorrect type \(expected float, got str\)$"):
        Backend.dropout(t, t, "0.5")


def test_explicit_subclass_answers_left_out_operations_with_none():
    class Partial(Backend):
        def zeros(self, shape, device=None, dtype=None):
            return "zeros"

    partial = Partial()
    assert partial.zeros([1]) == "zeros"
    assert partial.ones([1]) is None
    with pytest.raises(TypeError):
        partial.eye("3")


def all_operations(**overrides):
    namespace = dict.fromkeys(OPERATIONS, staticmethod(lambda *args: None))
    namespace.update(overrides)
    return type("Complete", (), namespace)()


@pytest.mark.parametrize(
    "backend, conforms",
    [
        (all_operations(), True),
        (all_operations(from_jax=None), False),
        (all_operations(_register_post_accumulate_grad_hook=None), False),
        (types.SimpleNamespace(**{name: print for name in OPERATIONS[1:]}), False),
        (types.SimpleNamespace(**{name: print for name in OPERATIONS}), True),
    ],
)
def test_membership_needs_every_operation(backend, conforms):
    assert isinstance(backend, Backend) is conforms
