"""Gate matrices and outcome probabilities on torch tensors, against numpy."""

import numpy as np
import pytest

torch = pytest.importorskip("torch")

from pytorvane.torch.quantum import crz_matrix, probs, ry_matrix  # noqa: E402

ANGLES = np.array([0.0, 0.3, -1.7, np.pi])


def _ry(t):
    c, s = np.cos(t / 2), np.sin(t / 2)
    return np.array([[c, -s], [s, c]])


def _crz(t):
    return np.diag([1, 1, np.exp(-0.5j * t), np.exp(0.5j * t)])


@pytest.mark.parametrize("build, oracle, size", [(ry_matrix, _ry, 2), (crz_matrix, _crz, 4)])
@pytest.mark.parametrize("dtype, complex_dtype", [(torch.float32, torch.complex64), (torch.float64, torch.complex128)])
def test_gate_matrices_per_angle(build, oracle, size, dtype, complex_dtype):
    mats = build(torch.tensor(ANGLES, dtype=dtype).reshape(-1, 1))
    assert mats.shape == (len(ANGLES), size, size) and mats.dtype == complex_dtype
    np.testing.assert_allclose(mats.numpy(), np.stack([oracle(t) for t in ANGLES]), atol=1e-6)


def test_gate_matrices_carry_gradients():
    theta = torch.tensor([0.4], dtype=torch.float64, requires_grad=True)
    ry_matrix(theta)[1, 0].real.backward()  # d sin(t/2) / dt; one angle: no batch axis
    torch.testing.assert_close(theta.grad, torch.cos(theta.detach() / 2) / 2)


@pytest.mark.parametrize("wires", [[0, 1, 2], [1, 2, 0], [2, 0], [1], 2])
def test_probabilities_of_wires_in_the_listed_order(wires):
    rng = np.random.default_rng(5)
    state = rng.standard_normal((2, 8)) + 1j * rng.standard_normal((2, 8))
    state /= np.linalg.norm(state, axis=1, keepdims=True)
    listed = [wires] if isinstance(wires, int) else wires
    expected = np.zeros((2, 2 ** len(listed)))
    for basis in range(8):  # wire 0 is the most significant bit of a basis index, and of an outcome
        bits = [(basis >> (2 - w)) & 1 for w in listed]
        outcome = int("".join(map(str, bits)), 2)
        expected[:, outcome] += np.abs(state[:, basis]) ** 2
    got = probs(torch.tensor(state.reshape(2, 2, 2, 2)), 3, wires)
    np.testing.assert_allclose(got.numpy(), expected, rtol=1e-12)



@pytest.mark.parametrize("wires", [[11, 12], [15, 3], [20, 21], [0, 1]])
def test_probabilities_of_a_large_complex64_state_keep_float32_accuracy(wires):
    # 2^22 amplitudes: adding float32 probabilities along the state one by one drifts by ~1e-6.
    n = 22
    rng = np.random.default_rng(3)
    state = (rng.standard_normal(2**n) + 1j * rng.standard_normal(2**n)).astype(np.complex64)
    state /= np.linalg.norm(state.astype(np.complex128))
    p = np.abs(state.astype(np.complex128)) ** 2
    expected = p.reshape([2] * n).sum(axis=tuple(w for w in range(n) if w not in wires))
    if wires != sorted(wires):
        expected = expected.T
    got = probs(torch.from_numpy(state.reshape(1, *[2] * n)), n, wires)
    assert got.dtype == torch.float32
    np.testing.assert_allclose(got.numpy().reshape(expected.shape), expected, rtol=0, atol=4e-8)
