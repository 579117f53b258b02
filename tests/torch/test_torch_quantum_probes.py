"""The torch backend's fused-kernel probes, its Pauli expectation road, outcome
probabilities, and the adjoint-layer hook."""

import sys
import types
import warnings
from types import SimpleNamespace

import numpy as np
import pytest

torch = pytest.importorskip("torch")

from pytorvane.torch import TorchNativeBackend as B  # noqa: E402
from pytorvane.torch import quantum  # noqa: E402
from pytorvane.torch import torch_direct_backend as module  # noqa: E402

PROBES = ["cnot", "bs1p_fused_crz", "bs1p_ry", "bs1p_rx", "bs1p_rz", "bs1p_crx", "bs1p_cry", "bs1p_crz"]
C64, C128 = torch.complex64, torch.complex128
NO_FALLBACK = ("exp_pauli: torch CUDA extension unavailable and no fallback path "
               "(q_machine/measurements not provided).")


def _clear_probe_caches():
    for name in PROBES + ["torch_extension"]:
        getattr(B, "_can_use_" + name).cache_clear()


@pytest.fixture
def probes(monkeypatch):
    """The probes with fresh caches, as on a machine whose fused kernels load."""
    monkeypatch.setattr(module, "TRITON_AVAILABLE", True)
    _clear_probe_caches()
    yield
    _clear_probe_caches()


def _ry(**changes):
    args = dict(name="ry", dtype=C64, device_is_gpu=False, param_shape=(1,), use_dagger=False, param_is_gpu=False,
                grad_switch="", has_params=True)
    args.update(changes)
    return "bs1p_ry", tuple(args.values())


class TestGateProbes:
    @pytest.mark.parametrize("probe, args, expected", [
        # The fused-gate operators of this build run on the CPU: CPU states
        # (and angles) are admitted, GPU ones refused.
        ("cnot", (C64, False), True),
        ("cnot", (C64, 0), True),
        ("cnot", (C128, False), False),
        ("cnot", (C64, True), False),
        ("bs1p_fused_crz", (C64, False, 8, 8), True),
        ("bs1p_fused_crz", (C64, False, 7, 8), False),
        ("bs1p_fused_crz", (C64, False, 64, 64), True),
        ("bs1p_fused_crz", (C64, False, 65, 65), False),
        ("bs1p_fused_crz", (C64, False, 8.9, 8), True),  # counts truncate toward zero
        ("bs1p_fused_crz", (C128, False, 8, 8), False),
        ("bs1p_fused_crz", (C64, True, 8, 8), False),
        _ry() + (True,),
        _ry(name="RY") + (False,),
        _ry(name="rx") + (False,),
        _ry(use_dagger=True) + (False,),
        _ry(grad_switch="adjoint") + (False,),
        _ry(has_params=False) + (False,),
        _ry(param_is_gpu=1) + (False,),
        _ry(device_is_gpu=1) + (False,),
        _ry(device_is_gpu=True, param_is_gpu=True) + (False,),
        _ry(device_is_gpu=None, param_is_gpu=0) + (True,),
        _ry(dtype=C128) + (False,),
        _ry(param_shape=()) + (True,),
        _ry(param_shape=(1, 1)) + (True,),
        _ry(param_shape=(2,)) + (False,),
        _ry(param_shape=(1, 2)) + (False,),
        _ry(param_shape=(0,)) + (False,),
        ("bs1p_crz", ("crz", C64, 0, (1,), 0, 0, "", 1), True),
        ("bs1p_cry", ("crz", C64, 0, (1,), 0, 0, "", 1), False),
    ])
    def test_answers(self, probes, probe, args, expected):
        assert getattr(B, "_can_use_" + probe)(*args) is expected

    @pytest.mark.parametrize("probe, args", [
        ("cnot", (C64, False)),
        ("bs1p_fused_crz", (C64, False, 4, 4)),
        _ry(),
    ])
    def test_no_fused_kernels_means_no(self, monkeypatch, probe, args):
        _clear_probe_caches()
        monkeypatch.setattr(module, "TRITON_AVAILABLE", False)
        try:
            assert getattr(B, "_can_use_" + probe)(*args) is False
        finally:
            _clear_probe_caches()

    class StrName(str):
        pass

    @pytest.mark.parametrize("probe, args, message", [
        _ry(param_shape=[1]) + ("unhashable",),
        _ry(name=None) + ("'name' has incorrect type",),
        _ry(name=StrName("ry")) + ("'name' has incorrect type",),
        _ry(param_shape=type("Shape", (tuple,), {})((1,))) + ("'param_shape' has incorrect type",),
        _ry(grad_switch=None) + ("'grad_switch' has incorrect type",),
        ("bs1p_fused_crz", (C64, False, None, 8), "'param_count' has incorrect type"),
        ("bs1p_fused_crz", (C64, False, 8, "8"), "'wire_count' has incorrect type"),
    ])
    def test_argument_errors_are_not_cached(self, probes, probe, args, message):
        function = getattr(B, "_can_use_" + probe)
        with pytest.raises(TypeError, match=message):
            function(*args)
        assert function.cache_info().currsize == 0

    def test_a_flag_is_tested_on_entry_even_when_the_name_already_says_no(self, probes):
        class Unsure:
            def __bool__(self):
                raise ValueError("no truth")

        with pytest.raises(ValueError, match="no truth"):
            B._can_use_bs1p_rx(*_ry(use_dagger=Unsure())[1])

    def test_an_answer_is_kept_for_the_life_of_the_process(self, probes, monkeypatch):
        assert B._can_use_cnot(C64, False) is True
        monkeypatch.setattr(module, "TRITON_AVAILABLE", False)
        assert B._can_use_cnot(C64, False) is True
        assert module._torch_can_use_cnot_impl.cache_info().hits == 1

    def test_the_backend_offers_no_fused_crx_cry_or_cnot_layer_probe(self):
        for name in ("_can_use_bs1p_fused_crx", "_can_use_bs1p_fused_cry", "_can_use_bs1p_fused_cnot"):
            assert not hasattr(B, name)


class TestExtensionProbe:
    MISMATCH = ("High-performance torch CUDA extensions (fusedgate_ext, pauliexp_ext) were compiled against "
                "PyTorch 2.11.0+cu126, but the current runtime is {}. Falling back to native torch "
                "implementation. Rebuild with matching torch version to restore CUDA acceleration.")

    def test_this_machine_has_no_usable_extension(self, probes):
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            if not torch.cuda.is_available():
                assert B._can_use_torch_extension() is False

    @pytest.mark.parametrize("cuda, version, expected, warned", [
        (False, "2.11.0+cu126", False, False),
        (False, "2.13.0", False, False),
        (True, "2.11.0+cu126", True, False),
        (True, "2.11.0", False, True),
    ])
    def test_cuda_and_the_build_version_decide(self, probes, monkeypatch, cuda, version, expected, warned):
        monkeypatch.setattr(torch.cuda, "is_available", lambda: cuda)
        monkeypatch.setattr(torch, "__version__", version)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            answers = [B._can_use_torch_extension(), module._torch_extension_available(), B._can_use_torch_extension()]
        assert answers == [expected] * 3
        assert [(w.category, str(w.message)) for w in caught] == (
            [(RuntimeWarning, self.MISMATCH.format(version))] if warned else [])


class Measurements:
    """Stand-in for the measurement object: records which route answered."""

    def __init__(self):
        self.calls = []

    def _process_pauli_op_product(self, q_machine, obs):
        self.calls.append(("general", q_machine, obs))
        return "general"

    def _process_pauli_op_product_cpp(self, q_machine, obs):
        self.calls.append(("cuda", q_machine, obs))
        return "cuda"


class CudaState:
    is_cuda = True


def _machine(use_qr=False, cuda=True):
    return SimpleNamespace(use_qr=use_qr, states=CudaState() if cuda else torch.zeros(2, 2, dtype=C64))


def _term(observables=("Z", "X"), coefficient=(0.5, 2.0)):
    return {"observables": list(observables), "wires": [1, 0], "coefficient": list(coefficient)}


@pytest.mark.parametrize("observables, machine, route", [
    (["I"], _machine(), "general"),
    (["I", "I"], _machine(), "general"),
    (["I", "z"], _machine(), "cuda"),
    (["X"], _machine(use_qr=True), "general"),
    (["Y"], _machine(cuda=False), "general"),
])
def test_expval_pauli_route(observables, machine, route):
    measurements = Measurements()
    obs = _term(observables)
    assert B.expval_pauli(measurements, machine, obs) == route
    assert measurements.calls == [(route, machine, obs)]


def test_expval_pauli_reads_the_machine_only_when_it_must():
    measurements = Measurements()
    no_machine = object()
    assert B.expval_pauli(measurements, no_machine, _term(["I"])) == "general"
    with pytest.raises(KeyError):
        B.expval_pauli(measurements, no_machine, {"wires": [0]})


@pytest.fixture
def extension(monkeypatch):
    """A loadable Pauli-expectation extension that records its calls."""
    calls = []
    fake = types.ModuleType("pytorvane.torch.pauliexp_ext")

    def expval_pauli(*args):
        calls.append(args)
        return "extension"

    fake.expval_pauli = expval_pauli
    monkeypatch.setitem(sys.modules, "pytorvane.torch.pauliexp_ext", fake)
    monkeypatch.setattr(module, "_torch_extension_available", lambda: True)
    return fake, calls


class TestExpPauli:
    def test_the_extension_gets_the_flat_state_and_the_first_coefficient(self, extension):
        _, calls = extension
        state = torch.zeros(3, 4, dtype=C64)
        measurements = Measurements()
        assert B.exp_pauli(state, _term(), q_machine=_machine(), measurements=measurements) == "extension"
        assert calls == [(state, ["Z", "X"], [1, 0], 0.5)] and measurements.calls == []

    @pytest.mark.parametrize("usable", [False, True])  # True: usable, but the module does not load here
    def test_without_the_extension_the_general_route_answers(self, monkeypatch, usable):
        monkeypatch.setattr(module, "_torch_extension_available", lambda: usable)
        monkeypatch.setitem(sys.modules, "pytorvane.torch.pauliexp_ext", None)
        machine, measurements, obs = _machine(), Measurements(), _term()
        assert B.exp_pauli(torch.zeros(1, 4), obs, q_machine=machine, measurements=measurements) == "general"
        assert measurements.calls == [("general", machine, obs)]
        for kwargs in ({}, {"q_machine": machine}, {"measurements": measurements}):
            with pytest.raises(RuntimeError) as info:
                B.exp_pauli(torch.zeros(1, 4), obs, **kwargs)
            assert str(info.value) == NO_FALLBACK

    @pytest.mark.parametrize("failure, obs", [
        (ValueError("bad wires"), _term()),
        (RuntimeError("CUDA error: an illegal memory access"), _term()),
        (None, {"wires": [0], "coefficient": [1.0]}),
        (None, _term(coefficient=())),
    ])
    def test_errors_of_a_loaded_extension_surface(self, extension, failure, obs):
        fake, _ = extension
        if failure is not None:
            def broken(*args):
                raise failure

            fake.expval_pauli = broken
        measurements = Measurements()
        with pytest.raises(type(failure) if failure else (KeyError, IndexError)):
            B.exp_pauli(torch.zeros(1, 4), obs, q_machine=_machine(), measurements=measurements)
        assert measurements.calls == []

    def test_a_failing_probe_surfaces(self, monkeypatch):
        def probe():
            raise OSError("driver")

        monkeypatch.setattr(module, "_torch_extension_available", probe)
        with pytest.raises(OSError, match="driver"):
            B.exp_pauli(torch.zeros(1, 2), _term(), q_machine=_machine(), measurements=Measurements())

    @pytest.mark.parametrize("op, args", [
        ("exp_pauli", (1,)),
        ("exp_pauli", (1, 2, 3, 4, 5)),
        ("expval_pauli", (1, 2)),
        ("probs", (1, 2, 3, 4)),
    ])
    def test_argument_count(self, op, args):
        with pytest.raises(TypeError):
            getattr(B, op)(*args)


@pytest.mark.parametrize("wires", [[0, 1, 2], [2, 0], [1]])
def test_probs_are_the_torch_kernel_probabilities(wires):
    rng = np.random.default_rng(5)
    state = rng.normal(size=(2, 8)) + 1j * rng.normal(size=(2, 8))
    state /= np.linalg.norm(state, axis=1, keepdims=True)
    batched = torch.tensor(state.reshape(2, 2, 2, 2), dtype=torch.complex128)
    got = B.probs(batched, 3, wires)
    torch.testing.assert_close(got, quantum.probs(batched, 3, wires), rtol=0, atol=0)
    # oracle: marginal of |amplitude|^2 over the other wires, first listed wire most significant
    full = (np.abs(state) ** 2).reshape(2, 2, 2, 2)
    others = tuple(w + 1 for w in range(3) if w not in wires)
    marginal = full.sum(axis=others) if others else full
    order = [0] + [sorted(wires).index(w) + 1 for w in wires]
    np.testing.assert_allclose(got.numpy(), marginal.transpose(order).reshape(2, -1), atol=1e-12)


class TestAdjointHook:
    PACKAGE = "pytorvane.qnn.vqc.sv.torch"

    def test_delegates_to_the_torch_adjoint_forward_at_each_call(self, monkeypatch):
        calls = []
        adjoint = types.ModuleType(self.PACKAGE + ".adjoint_diff")
        adjoint.torch_qadjoint_forward = lambda *args, **kwargs: calls.append((args, kwargs)) or "out"
        monkeypatch.setitem(sys.modules, self.PACKAGE, types.ModuleType(self.PACKAGE))
        monkeypatch.setitem(sys.modules, self.PACKAGE + ".adjoint_diff", adjoint)
        layer, common, x = object(), object(), torch.ones(2)
        options = {"batch": 4}
        assert B.qadjoint_forward(layer, common, x, 7, 8, **options) == "out"
        assert calls == [((layer, common, x, 7, 8), options)]
        assert calls[0][1] is not options

        adjoint.torch_qadjoint_forward = lambda *args: "second"  # looked up again, not kept
        assert B.qadjoint_forward(layer, common, x) == "second"

    def test_a_missing_adjoint_module_fails_at_the_call(self, monkeypatch):
        monkeypatch.setitem(sys.modules, self.PACKAGE + ".adjoint_diff", None)
        with pytest.raises(ImportError):
            B.qadjoint_forward(object(), object(), torch.ones(1))
        with pytest.raises(TypeError):
            B.qadjoint_forward(object(), object())


class TestLeafWalk:
    def test_a_single_leaf_and_a_tensor_outside_the_graph(self):
        w = torch.ones(2, requires_grad=True)
        for only_leaf in (True, False):
            assert [id(t) for t in module.find_leaf_tensors(w, only_leaf)] == [id(w)]
        assert module.find_leaf_tensors(torch.ones(2)) == [] == B.find_nodes_without_post(torch.ones(2))

    def test_zero_graph_grad_clears_only_the_leaves_behind_the_output(self):
        a, b, other = (torch.ones(2, requires_grad=True) for _ in range(3))
        out = (a * b + a).sum()
        (out + other.sum()).backward(retain_graph=True)
        B.zero_graph_grad(out)
        assert a.grad is None and b.grad is None and other.grad is not None
        B.zero_graph_grad(torch.ones(2))  # nothing behind it: nothing changes
        assert other.grad is not None
