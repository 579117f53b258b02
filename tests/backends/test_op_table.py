"""Every backend offers every operation of the op table; the forwarders written
from the table (tensor functions, QTensor methods, torch backend operations)
are in step with it and hand their converted arguments to their targets."""

import ast
import importlib
import importlib.util
import pathlib
import sys
import types

import numpy as np
import pytest

import pytorvane
import pytorvane.tensor as T
from pytorvane import backends
from pytorvane._op_table import EXTRA_OPS, OPS, OPS_BY_NAME, PROTOCOL_OPS, TORCH_ONLY_OPS
from pytorvane.backends import Backend

# Operations the native backend gets from later work, with its subject.
NATIVE_LATER = {}
# Protocol operations the torch backend does not offer: callers get AttributeError.
TORCH_WITHOUT = {"ones_like", "reshape_", "set_select", "shallow_copy_raw_data", "square_sum",
                 "_register_post_accumulate_grad_hook"}
# Operations the torch backend gets from later work, with its subject.
TORCH_LATER = dict.fromkeys("""
""".split(), "the torch backend's quantum hooks and JAX bridges")
# Layer-kernel hooks that only the native backend answers: the layers that
# call them run on the native backend, and torch users take torch's layers.
# The same holds for the gate routes to native kernels (found by hasattr).
TORCH_NATIVE_ONLY = set("""
act_relu elu gelu hard_sigmoid leakyrelu softplus softsign linear_forward mse_forward bce_forward cce_forward
sce_forward nll_loss_forward _common_linear_fw conv1d_forward conv2d_forward convt2d_forward mp1d_forward
mp2d_forward ap1d_forward ap2d_forward adaptive_avg_pool2d interpolate embedding pixel_regroup pixel_unshuffle
bn_forward gn_forward lnnd_forward ln1d_forward ln2d_forward rmsscale_forward _fused_step_cuda fused_moe rope_forward
pqc_forward qae_forward quan_forward qcnn_forward qdrl_forward qgan_forward qdense_forward cirq_forward
qiskit_forward bm2_base_default_forward bm2_noise_default_forward bm2_qlayer_forward bm2_qlayerv2_forward
row_paralled_forward col_paralled_forward syncnorm_forward _apply_rotation
_basis_states _offer_state_in_place _run_circuit
_recurrent_sequence
""".split())


def _backend_named(name):
    backends.set_backend(name)
    return backends.get_backend()


@pytest.mark.parametrize("name", sorted(backends.valid_backend))
def test_every_operation_on_every_registered_backend(name):
    backend = _backend_named(name)
    missing = {op.name for op in OPS if not callable(getattr(backend, op.name, None))}
    if name in ("torch", "torch-native"):
        later = TORCH_WITHOUT | set(TORCH_LATER) | TORCH_NATIVE_ONLY
    else:
        later = set(NATIVE_LATER)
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
    assert set(NATIVE_LATER) | TORCH_WITHOUT | set(TORCH_LATER) | TORCH_NATIVE_ONLY <= set(OPS_BY_NAME)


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


# ---- the forwarders written from the table


def _generator():
    path = pathlib.Path(__file__).resolve().parents[2] / "tools" / "generate_op_surface.py"
    spec = importlib.util.spec_from_file_location("generate_op_surface", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_generated_code_matches_the_table():
    generator = _generator()
    assert generator.stale_files() == [], "run python tools/generate_op_surface.py"
    for op in OPS:
        forwarder = op.function_forwarder
        # a row's function is either written from its line or marked as written by hand
        assert (op.function is not None) == (forwarder is not None or "function" in op.hand), op.name
        if forwarder is not None:
            module = importlib.import_module(generator.FUNCTION_FILES[forwarder.module].replace("/", ".")[:-3])
            assert {op.function, *op.aliases} <= set(module.__all__), op.name


def test_every_torch_operation_is_written_from_its_row_or_marked_hand_written():
    pytest.importorskip("torch")
    from pytorvane.torch import TorchNativeBackend

    rows = OPS + TORCH_ONLY_OPS
    written = {op.name for op in rows if op.torch_forwarder is not None}
    aliases = {alias for op in rows if op.torch_forwarder is not None for alias in op.torch_forwarder.aliases}
    hand = {op.name for op in rows if "torch" in op.hand}
    offered = {op.name for op in rows if op.name in vars(TorchNativeBackend)}
    assert not written & hand
    assert offered == written | hand | (aliases & {op.name for op in rows})
    assert aliases <= set(vars(TorchNativeBackend))


def _forwarders():
    """(surface, row, forwarder) of every forwarder line of the table."""
    for op in OPS + TORCH_ONLY_OPS:
        if op.function_forwarder is not None:
            yield "function", op, op.function_forwarder
        for forwarder in op.method_forwarders:
            yield "method", op, forwarder
        if op.torch_forwarder is not None:
            yield "torch", op, op.torch_forwarder


FORWARDERS = list(_forwarders())


class Undecided:
    def __bool__(self):
        raise ValueError("undecided")


# kind -> (argument given, what the target receives); None: the argument itself
GOOD = {None: (None, None), "int": (2.7, 2), "int?": (np.float32(-1.5), -1), "truth": ([0], True),
        "bool?": (False, False), "float": (np.int64(3), 3.0), "list": ([], None), "str": ("ij", None)}
# kind -> (argument refused, expected type named in the message); truth: the truth test's own error
BAD = {"int": ("2", "int"), "int?": ("2", "int"), "bool?": (1, "bool"), "float": ("0.5", "float"),
       "list": ((), "list"), "str": (b"ij", "str"), "truth": (Undecided(), None)}


def _entry(surface, op, forwarder, monkeypatch):
    """The forwarder, and the recorder now standing for its target."""
    calls = []

    def record(*args, **kwargs):
        calls.append((args, kwargs))
        return calls

    if surface == "torch":
        pytest.importorskip("torch")
        from pytorvane.torch import TorchNativeBackend, torch_direct_backend

        monkeypatch.setattr(torch_direct_backend, forwarder.target or op.name, record)
        owner, name, aliases = TorchNativeBackend, op.name, forwarder.aliases
    else:
        target = forwarder.target or "backend." + op.name
        if surface == "function":
            owner, name, aliases = T, op.function, op.aliases
            module = sys.modules[getattr(T, name).__wrapped__.__module__]
        else:
            owner, name, aliases = T.QTensor, forwarder.name, forwarder.aliases
            module = sys.modules[T.QTensor.__module__]
        if target.startswith("backend."):
            monkeypatch.setattr(module, "global_backend", types.SimpleNamespace(**{target[8:]: record}))
        else:
            monkeypatch.setattr(module, target, record)
    function = getattr(owner, name)
    for alias in aliases:
        assert getattr(owner, alias) is function, alias
    return function, calls


@pytest.mark.parametrize("surface, op, forwarder", FORWARDERS,
                         ids=[f"{s}-{f.name or op.name}" for s, op, f in FORWARDERS])
def test_forwarder_hands_converted_arguments_to_its_target(surface, op, forwarder, monkeypatch):
    function, calls = _entry(surface, op, forwarder, monkeypatch)
    given, expected = [], []
    for parameter in forwarder.parameters:
        if parameter.star:
            extra = (object(), object())
            given += extra
            expected += extra
            continue
        value, received = GOOD[parameter.kind]
        value = object() if parameter.kind is None else value
        given.append(value)
        expected.append(value if received is None else received)
    result = function(*given)
    assert len(calls) == 1 and calls[0][1] == {}, "one positional call of the target"
    received = calls[0][0]
    assert len(received) == len(expected)
    for got, want in zip(received, expected):
        if isinstance(want, (bool, int, float)) and not isinstance(want, np.generic):
            assert got == want and type(got) is type(want)
        else:
            assert got is want
    assert result is {"call": calls, "none": None, "self": given[0] if given else None}[forwarder.result]

    # a refused argument stops the call before the target
    for index, parameter in enumerate(forwarder.parameters):
        if parameter.kind not in BAD:
            continue
        value, expected_type = BAD[parameter.kind]
        arguments = list(given)
        arguments[index] = value
        with pytest.raises(TypeError if expected_type else ValueError) as error:
            function(*arguments)
        if expected_type:
            assert str(error.value) == (f"Argument '{parameter.name}' has incorrect type "
                                        f"(expected {expected_type}, got {type(value).__name__})")
        assert len(calls) == 1


def test_members_exist_on_qtensor():
    missing = [(op.name, member) for op in OPS for member in op.members if not hasattr(T.QTensor, member)]
    assert missing == []
