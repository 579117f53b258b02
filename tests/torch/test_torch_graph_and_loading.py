"""The torch backend's autograd-graph walk, gradient access, and what its
module binds at load (with and without torch, with and without the fused
kernels)."""

import subprocess
import sys
import textwrap
import time
import warnings

import pytest

torch = pytest.importorskip("torch")

import pytorvane.tensor as P  # noqa: E402
from pytorvane import backends  # noqa: E402
from pytorvane.torch import TorchNativeBackend as B  # noqa: E402
from pytorvane.torch import torch_direct_backend as module  # noqa: E402
from pytorvane.torch.torch_direct_backend import find_leaf_tensors  # noqa: E402


def _ids(tensors):
    return [id(t) for t in tensors]


class TestLeafWalk:
    def test_depth_first_order_and_each_leaf_once(self):
        w1, w2, w3 = (torch.ones(2, requires_grad=True) for _ in range(3))
        out = (w1 * w2) + (w1 * w3)  # w1 reached along two branches
        assert _ids(find_leaf_tensors(out)) == _ids([w1, w2, w3])
        assert _ids(B.find_nodes_without_post(out)) == _ids([w1, w2, w3])

    def test_only_leaf_and_tensors_without_gradients(self):
        w = torch.ones(2, requires_grad=True)
        frozen = torch.ones(2)
        hidden = w * 2
        hidden.retain_grad()
        out = (hidden * frozen).sum()
        assert _ids(find_leaf_tensors(out)) == _ids([w])
        assert find_leaf_tensors(torch.ones(2)) == [] and find_leaf_tensors(frozen * 3) == []
        assert _ids(find_leaf_tensors(w, only_leaf=False)) == _ids([w])

    def test_an_accumulation_node_of_a_non_leaf_counts_only_without_only_leaf(self):
        class Node:
            def __init__(self, next_functions=(), variable=None):
                self.next_functions = next_functions
                if variable is not None:
                    self.variable = variable

        inner = torch.ones(1, requires_grad=True) * 2  # requires grad and has a grad_fn
        root = torch.zeros(1, requires_grad=True) + 0
        fake = Node(((None, 0), (Node(variable=inner), 0)))
        fake_tensor = type("T", (), {"grad_fn": fake, "requires_grad": True})()
        assert find_leaf_tensors(fake_tensor) == []
        assert _ids(find_leaf_tensors(fake_tensor, False)) == _ids([inner])
        assert len(find_leaf_tensors(root)) == 1

    def test_shared_branches_are_walked_once(self):
        # 2**60 paths through 60 doublings: a walk along every path would never end.
        w = torch.ones(1, requires_grad=True)
        x = w
        for _ in range(60):
            x = x + x
        start = time.perf_counter()
        assert _ids(find_leaf_tensors(x)) == _ids([w])
        assert time.perf_counter() - start < 1

    def test_deep_chains_stay_clear_of_the_recursion_limit(self):
        w = torch.ones(1, requires_grad=True)
        x = w
        for _ in range(3 * sys.getrecursionlimit()):
            x = x * 1.0
        assert _ids(find_leaf_tensors(x)) == _ids([w])

    def test_zero_graph_grad_clears_every_tensor_behind_an_output(self):
        w = torch.ones(2, requires_grad=True)
        out = (w * w).sum()
        out.backward(retain_graph=True)
        assert w.grad is not None
        assert B.zero_graph_grad(out) is None and w.grad is None

    def test_a_malformed_entry_is_reported(self):
        bad = type("N", (), {"next_functions": ((None, 0, 1),)})()
        with pytest.raises(ValueError):
            find_leaf_tensors(type("T", (), {"grad_fn": bad, "requires_grad": True})())


class TestGradientAccess:
    @pytest.fixture(autouse=True)
    def torch_active(self):
        backends.set_backend("torch")
        yield
        backends.set_backend("pytorvane")

    def test_gradient_state_through_the_tensor_type(self):
        w = P.QTensor([1.0, 2.0], requires_grad=True)
        assert w.requires_grad and w.is_leaf
        out = P.sums(w * w)
        assert not B.is_leaf(out)
        out.backward()
        torch.testing.assert_close(w.grad, torch.tensor([2.0, 4.0], dtype=torch.float64))
        w.zero_grad()
        assert w.grad is None
        w.requires_grad = False
        assert not w.requires_grad
        assert not B.detach(out).requires_grad
        clone = B.clone(w)
        assert clone is not w.data and torch.equal(clone, w.data)

    def test_grad_switch(self):
        assert B.get_grad_enabled() is True
        B.set_grad_enabled(False)
        try:
            assert B.get_grad_enabled() is False
            assert not (torch.ones(1, requires_grad=True) * 2).requires_grad
        finally:
            B.set_grad_enabled(True)


class TestLoading:
    def test_class_attributes_and_aliases(self):
        assert B.tc64 is torch.complex64 and B.torvane_float_dtypes[torch.complex128] is torch.float64
        assert B.torvane_complex_dtypes == {torch.complex64: torch.complex64, torch.complex128: torch.complex128}
        # The gate-name table is built on first use (any earlier test may have built it).
        assert B._op_class_dict in (None, B.op_class_dict()) and module._torch_complex64 is torch.complex64
        assert not hasattr(B, "TorchMock") and not hasattr(module, "TorchMock")
        assert B.copy_ is B.copy_data_from and B.permute is B.transpose
        assert module.check_any is any and module._TORCH_BUILD_VERSION == "2.11.0+cu126"

    def test_probes_share_their_cache_with_the_module_functions(self):
        module._torch_can_use_cnot_impl.cache_clear()
        assert B._can_use_cnot(torch.complex64, False) is module.TRITON_AVAILABLE
        assert module._torch_can_use_cnot_impl.cache_info().currsize == 1
        assert B._can_use_bs1p_ry("ry", torch.complex64, False, (1,), False, True, "", True) is False
        assert module._product(()) == 1 and module._product((2, 3)) == 6

    def test_fused_probes_need_every_condition(self, monkeypatch):
        monkeypatch.setattr(module, "TRITON_AVAILABLE", True)
        probe = module._torch_can_use_bs1p_crx_impl
        probe.cache_clear()
        ok = ("crx", torch.complex64, False, (1, 1), False, False, "", True)
        assert probe(*ok) is True
        for position, value in [(0, "cry"), (1, torch.complex128), (2, True), (3, (2,)), (4, True), (5, True),
                                (6, "adjoint"), (7, False)]:
            args = list(ok)
            args[position] = value
            assert probe(*args) is False, position
        probe.cache_clear()
        fused = module._torch_can_use_bs1p_fused_crz_impl
        fused.cache_clear()
        assert fused(torch.complex64, False, 3, 3) is True and fused(torch.complex64, False, 65, 65) is False
        fused.cache_clear()

    def test_extension_probe(self, monkeypatch):
        probe = module._torch_extension_available
        probe.cache_clear()
        monkeypatch.setattr(torch.cuda, "is_available", lambda: False)
        assert probe() is False
        probe.cache_clear()
        monkeypatch.setattr(torch.cuda, "is_available", lambda: True)
        with pytest.warns(RuntimeWarning, match="compiled against PyTorch 2.11.0\\+cu126, but the current runtime is"):
            assert B._can_use_torch_extension() is False
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            assert probe() is False  # memoised: the warning comes once
        probe.cache_clear()


def _run(code):
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True)
    return out.stdout.strip(), out.stderr


def test_loads_without_torch_with_placeholders():
    stdout, stderr = _run("""
        import sys
        sys.modules["torch"] = None
        from pytorvane.torch import torch_direct_backend as m
        B = m.TorchNativeBackend
        assert m.torch is None and m.TorchMock is B.TorchMock
        assert len(B.torvane_complex_dtypes) == 2 and len(B.torvane_float_dtypes) == 2
        try:
            B.tc64.complex64
        except ModuleNotFoundError:
            print("placeholder")
        import pytorvane.torch.quantum
        print(m.TRITON_AVAILABLE, m._torch_can_use_cnot_impl("complex64", True))
    """)
    # The fused forwards are defined without torch; their probes still say no.
    assert stdout.split() == ["placeholder", "True", "False"], stderr


@pytest.mark.parametrize("error, outcome", [("ImportError", "False"), ("RuntimeError", "failed RuntimeError")])
def test_the_fused_forwards_decide_the_flag(error, outcome):
    stdout, stderr = _run(f"""
        import sys, types
        import pytorvane.torch.quantum as q
        class Fused(types.ModuleType):
            def __getattr__(self, name):
                if name.startswith("bs_") or name == "cnot_forward":
                    raise {error}(name)
                return getattr(q, name)
        sys.modules["pytorvane.torch.quantum"] = Fused("pytorvane.torch.quantum")
        sys.modules.pop("pytorvane.torch.torch_direct_backend", None)
        try:
            import pytorvane.torch.torch_direct_backend as m
            print(m.TRITON_AVAILABLE)
        except Exception as e:
            print("failed", type(e).__name__)
    """)
    assert stdout == outcome, stderr
