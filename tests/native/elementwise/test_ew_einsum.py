"""einsum with and without a planned contraction path, eigh and eigvalsh."""

import types

import numpy as np
import opt_einsum
import pytest
import torch

from pytorvane.native.autograd import _gradflow_elementwise

from helpers import val

RNG = np.random.default_rng(4)
THREE = "ab,cbd,ad->ac"
THREE_SHAPES = [(2, 5), (3, 5, 4), (2, 4)]


@pytest.fixture
def config():
    """The package configuration."""
    import pytorvane.config as module

    return module


@pytest.fixture
def planner(config, monkeypatch):
    """Switches opt_einsum on or off and records the calls that einsum makes
    to the configuration, to opt_einsum and to the core kernel."""
    calls = types.SimpleNamespace(available=0, contract_path=0, core_paths=[], on=True)

    def is_available():
        calls.available += 1
        return calls.on

    def contract_path(*args, **kwargs):
        calls.contract_path += 1
        assert kwargs == {"optimize": "auto"}
        return opt_einsum.contract_path(*args, **kwargs)

    core = _gradflow_elementwise.torvane_ad

    def core_einsum(equation, datas, path):
        calls.core_paths.append(list(path))
        return core.einsum(equation, datas, path)

    monkeypatch.setattr(config, "is_opt_einsum_available", is_available)
    monkeypatch.setattr(config, "_opt_einsum", types.SimpleNamespace(contract_path=contract_path))
    monkeypatch.setattr(_gradflow_elementwise, "torvane_ad", types.SimpleNamespace(einsum=core_einsum))
    return calls


@pytest.mark.parametrize("available, path_length", [(True, 4), (False, 0)])
@pytest.mark.parametrize(
    "equation, shapes, result_shape",
    [
        (THREE, THREE_SHAPES, [2, 3]),
        ("...ab,...bc,...cd->...ad", [(2, 3, 4), (2, 4, 5), (2, 5, 6)], [2, 3, 6]),
    ],
    ids=["explicit", "ellipsis"],
)
def test_three_operands_plan_a_path_when_opt_einsum_is_available(
    B, qt, planner, available, path_length, equation, shapes, result_shape
):
    planner.on = available
    arrays = [RNG.standard_normal(s) for s in shapes]
    out = B.einsum(equation, [qt(a) for a in arrays])
    assert list(out.data.shape) == result_shape
    np.testing.assert_allclose(val(out), np.einsum(equation, *arrays), rtol=1e-12)
    assert planner.available == 1 and planner.contract_path == int(available)
    assert len(planner.core_paths[0]) == path_length


@pytest.mark.parametrize(
    "equation, shapes",
    [("...ij->...ji", [(20, 30, 40, 50)]), ("ij,jk->ik", [(3, 4), (4, 2)]), ("i,i->", [(5,), (5,)])],
)
def test_one_or_two_operands_never_plan(B, qt, planner, equation, shapes):
    arrays = [RNG.standard_normal(s) for s in shapes]
    out = B.einsum(equation, tuple(qt(a) for a in arrays))
    np.testing.assert_allclose(val(out), np.einsum(equation, *arrays), rtol=1e-12)
    assert planner.available == 1 and planner.contract_path == 0 and planner.core_paths == [[]]


@pytest.mark.parametrize("equation", [b"ij->ji", None, type("Text", (str,), {})("ij->ji")], ids=["bytes", "None", "str-subclass"])
def test_einsum_equation_must_be_exactly_str(B, qt, equation):
    with pytest.raises(TypeError, match=r"^Argument 'equation' has incorrect type \(expected str, got "):
        B.einsum(equation, [qt(np.eye(2))])


def test_einsum_needs_an_operand(B, config):
    with pytest.raises(AssertionError, match=r"^einsum\(\): must provide at least one operand$"):
        B.einsum("i->", [])


def test_einsum_gradients_follow_the_planned_path(B, planner, against_torch):
    arrays = [RNG.standard_normal(s) for s in THREE_SHAPES]
    against_torch(lambda *ts: B.einsum(THREE, ts), lambda *ts: torch.einsum(THREE, *ts), *arrays)
    assert len(planner.core_paths[0]) == 4


def symmetric(n, complex_=False):
    a = RNG.standard_normal((n, n)) + (1j * RNG.standard_normal((n, n)) if complex_ else 0)
    return a + a.conj().T


@pytest.mark.parametrize("matrix", [symmetric(3), symmetric(4, complex_=True)], ids=["real", "hermitian"])
def test_eigh_returns_eigenvalues_then_eigenvectors(B, qt, matrix):
    values, vectors = B.eigh(qt(matrix))
    w, v = val(values), val(vectors)
    n = matrix.shape[0]
    assert w.shape == (n,) and v.shape == (n, n)
    np.testing.assert_allclose(w, np.linalg.eigvalsh(matrix), atol=1e-10)
    np.testing.assert_allclose(matrix @ v, v * w, atol=1e-10)
    np.testing.assert_allclose(val(B.eigvalsh(qt(matrix))), w, atol=1e-12)


def test_eigvalsh_gradient(B, against_torch):
    against_torch(B.eigvalsh, torch.linalg.eigvalsh, symmetric(4), rtol=1e-8, atol=1e-10)
