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
row_paralled_forward col_paralled_forward syncnorm_forward _apply_gate_family _apply_rotation
_basis_states _gate_matrix_from_table _offer_state_in_place expval_pauli_sums _run_circuit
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
