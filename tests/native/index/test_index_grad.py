"""Gradients through item access, against torch."""

import numpy as np
import pytest
import torch

from .conftest import QTensor, made

X = np.random.default_rng(11).standard_normal((4, 5, 3))
RNG = np.random.default_rng(12)

# (backend key, torch key): the same selection written for both.
KEYS = [
    (lambda: 2, lambda: 2),
    (lambda: slice(None, None, -2), lambda: torch.tensor([3, 1])),  # torch has no negative steps
    (lambda: (slice(0, 3), -1, slice(None, None, 2)), lambda: (slice(0, 3), -1, slice(None, None, 2))),
    (lambda: QTensor(np.array([3, 0, 3])), lambda: torch.tensor([3, 0, 3])),
    (lambda: [[1, 1], [0, 2]], lambda: torch.tensor([[1, 1], [0, 2]])),
    (lambda: (slice(None), QTensor(np.array([4, 4, 1])), 2), lambda: (slice(None), torch.tensor([4, 4, 1]), 2)),
    (lambda: (QTensor(np.array([0, 2])), slice(None), QTensor(np.array([1, 1]))),
     lambda: (torch.tensor([0, 2]), slice(None), torch.tensor([1, 1]))),
    (lambda: QTensor(X > 0), lambda: torch.tensor(X > 0)),
    (lambda: QTensor(X[:, 0, 0] > 0), lambda: torch.tensor(X[:, 0, 0] > 0)),
    (lambda: (Ellipsis, QTensor(np.array([2, 0]))), lambda: (Ellipsis, torch.tensor([2, 0]))),
]


@pytest.mark.parametrize("key, torch_key", KEYS)
def test_read_gradient_matches_torch(key, torch_key):
    x = QTensor(X, requires_grad=True)
    result = x[made(key)]
    weights = RNG.standard_normal(result.shape)
    (result * QTensor(weights)).sum().backward()

    xt = torch.tensor(X, requires_grad=True)
    expected = xt[made(torch_key)]
    (expected * torch.tensor(weights).reshape(expected.shape)).sum().backward()
    np.testing.assert_allclose(x.grad.to_numpy(), xt.grad.numpy(), rtol=1e-12)


WRITE_KEYS = [
    (lambda: slice(1, 3), lambda: slice(1, 3)),
    (lambda: (0, slice(None), 1), lambda: (0, slice(None), 1)),
    (lambda: QTensor(np.array([3, 1])), lambda: torch.tensor([3, 1])),
    (lambda: (QTensor(np.array([0, 2])), QTensor(np.array([4, 1]))),
     lambda: (torch.tensor([0, 2]), torch.tensor([4, 1]))),
    (lambda: QTensor(X > 0.5), lambda: torch.tensor(X > 0.5)),
]


@pytest.mark.parametrize("key, torch_key", WRITE_KEYS)
def test_write_gradient_reaches_the_source_and_the_rest_like_torch(key, torch_key):
    xt = torch.tensor(X, requires_grad=True)
    region = xt.detach().clone()[made(torch_key)]
    value = RNG.standard_normal(tuple(region.shape))
    weights = RNG.standard_normal(X.shape)

    x = QTensor(X, requires_grad=True)
    v = QTensor(value, requires_grad=True)
    y = x * 2.0
    y[made(key)] = v
    (y * QTensor(weights)).sum().backward()

    vt = torch.tensor(value, requires_grad=True)
    yt = xt * 2.0
    yt[made(torch_key)] = vt
    (yt * torch.tensor(weights)).sum().backward()
    np.testing.assert_allclose(y.to_numpy(), yt.detach().numpy(), rtol=1e-12)
    np.testing.assert_allclose(x.grad.to_numpy(), xt.grad.numpy(), rtol=1e-12)
    np.testing.assert_allclose(v.grad.to_numpy(), vt.grad.numpy(), rtol=1e-12)
