"""The direct gate kernels of compiled routes on CPU torch states against the
fusedgate_ext operators they stand in for (values and both gradients), and
when a route takes them."""

from types import SimpleNamespace

import numpy as np
import pytest

torch = pytest.importorskip("torch")

from pytorvane.qnn.vqc.common import _routes  # noqa: E402
from pytorvane.torch import direct_gates, quantum  # noqa: E402
from pytorvane.torch.torch_direct_backend import TorchNativeBackend  # noqa: E402

ENTRIES = [  # (backend entry, its operator path, target, controls)
    ("bs_1p_rx_forward", quantum.bs_1p_rx_forward, 0, []),
    ("bs_1p_ry_forward", quantum.bs_1p_ry_forward, 2, []),
    ("bs_1p_rz_forward", quantum.bs_1p_rz_forward, 1, []),
    ("bs_1p_crx_forward", quantum.bs_1p_crx_forward, 1, [2]),
    ("bs_1p_cry_forward", quantum.bs_1p_cry_forward, 0, [1]),
    ("bs_1p_crz_forward", quantum.bs_1p_crz_forward, 2, [0]),
    ("cnot_forward", quantum.cnot_forward, 2, [0]),
]


def _state(batch, seed):
    rng = np.random.default_rng(seed)
    a = rng.standard_normal((batch, 8)) + 1j * rng.standard_normal((batch, 8))
    a /= np.linalg.norm(a, axis=1, keepdims=True)
    return torch.tensor(a.reshape(batch, 2, 2, 2), dtype=torch.complex64)


def _run(kernel, entry, target, ctrls, wants):
    state = _state(3, 1).requires_grad_(wants[0])
    theta = torch.tensor([[0.7]], requires_grad=wants[1])
    out = kernel(state, target, ctrls) if entry == "cnot_forward" else kernel(state, theta, target, ctrls)
    seed = _state(3, 2)
    (out * seed.conj()).real.sum().backward()
    return out.detach(), state.grad, theta.grad


@pytest.mark.parametrize("entry, reference, target, ctrls", ENTRIES, ids=[e[0] for e in ENTRIES])
@pytest.mark.parametrize("wants", [(True, True), (True, False), (False, True)], ids=str)
def test_direct_kernel_equals_the_operator(entry, reference, target, ctrls, wants):
    if entry == "cnot_forward" and not wants[0]:
        pytest.skip("a CNOT has no angle")
    kernel = direct_gates.direct_kernel(entry, getattr(TorchNativeBackend, entry),
                                        getattr(TorchNativeBackend, entry), False)
    ours, theirs = _run(kernel, entry, target, ctrls, wants), _run(reference, entry, target, ctrls, wants)
    for a, b in zip(ours, theirs):
        assert (a is None) == (b is None)
        if a is not None:
            assert a.dtype == b.dtype and a.shape == b.shape
            np.testing.assert_allclose(a.numpy(), b.numpy(), rtol=1e-5, atol=1e-6)


def test_float64_angle_is_taken_as_float32_with_its_gradient_in_float64():
    kernel = direct_gates.direct_kernel("bs_1p_ry_forward", TorchNativeBackend.bs_1p_ry_forward,
                                        TorchNativeBackend.bs_1p_ry_forward, False)
    theta = torch.tensor([[0.3]], dtype=torch.float64, requires_grad=True)
    out = kernel(_state(2, 3), theta, 1, [])
    expected = quantum.bs_1p_ry_forward(_state(2, 3), theta.detach().float(), 1, [])
    np.testing.assert_allclose(out.detach().numpy(), expected.numpy(), rtol=1e-6)
    out.abs().sum().backward()
    assert theta.grad.dtype == torch.float64 and theta.grad.shape == theta.shape


def test_routes_take_the_direct_kernel_only_for_the_backends_own_entry_on_cpu(monkeypatch):
    cpu = _state(1, 0)
    assert _routes._entry_kernel(TorchNativeBackend, "bs_1p_ry_forward", cpu) is direct_gates._KERNELS[
        "bs_1p_ry_forward"]
    cuda_like = SimpleNamespace(is_cuda=True)
    assert _routes._entry_kernel(TorchNativeBackend, "bs_1p_ry_forward", cuda_like) is \
        TorchNativeBackend.bs_1p_ry_forward
    # an entry without a direct kernel, and a replaced entry, are called as they are
    assert _routes._entry_kernel(TorchNativeBackend, "bs_fused_cnot_forward", cpu) is \
        TorchNativeBackend.bs_fused_cnot_forward

    def replaced(state, theta, obj_qubit, ctrls):
        return state

    monkeypatch.setattr(TorchNativeBackend, "bs_1p_ry_forward", staticmethod(replaced))
    assert _routes._entry_kernel(TorchNativeBackend, "bs_1p_ry_forward", cpu) is replaced


def _rx_kernel():
    return direct_gates.direct_kernel("bs_1p_rx_forward", TorchNativeBackend.bs_1p_rx_forward,
                                      TorchNativeBackend.bs_1p_rx_forward, False)


def test_a_retained_graph_gives_the_same_gradients_on_every_backward():
    def grads(kernel, passes):
        state = _state(3, 4).requires_grad_(True)
        theta = torch.tensor([[0.7]], requires_grad=True)
        out = kernel(state, theta, 1, [])
        loss = (out * _state(3, 5).conj()).real.sum()
        for _ in range(passes):
            loss.backward(retain_graph=True)
        return state.grad, theta.grad

    ours, theirs = grads(_rx_kernel(), 2), grads(quantum.bs_1p_rx_forward, 1)
    for a, b in zip(ours, theirs):
        np.testing.assert_allclose(a.numpy(), 2 * b.numpy(), rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("changed", ["state", "theta"])
def test_an_input_changed_in_place_after_the_forward_is_refused_by_the_backward(changed):
    state = _state(2, 6).requires_grad_(True)
    theta = torch.tensor([[0.7]], requires_grad=True)
    base = state * 1  # a non-leaf state, which may be changed in place
    out = _rx_kernel()(base, theta, 0, [])
    with torch.no_grad():
        (base if changed == "state" else theta).mul_(2)
    with pytest.raises(RuntimeError, match="modified by an inplace operation"):
        out.abs().sum().backward()
