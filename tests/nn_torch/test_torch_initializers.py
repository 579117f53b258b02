"""Initializers of torch tensors."""

import math
import subprocess
import sys

import pytest

torch = pytest.importorskip("torch")

from pytorvane.dtype import kfloat32, kfloat64  # noqa: E402
from pytorvane.torch import initializer as init  # noqa: E402

SHAPE = (200, 300)


@pytest.mark.parametrize("make, mean, std", [
    (lambda: init.xavier_normal(SHAPE, kfloat32), 0.0, math.sqrt(2 / 500)),
    (lambda: init.xavier_normal(SHAPE, kfloat32, 3), 0.0, 3 * math.sqrt(2 / 500)),
    (lambda: init.xavier_uniform(SHAPE, kfloat32), 0.0, math.sqrt(6 / 500) / math.sqrt(3)),
    (lambda: init.he_normal(SHAPE, kfloat32), 0.0, math.sqrt(2 / 6) / math.sqrt(300)),
    (lambda: init.he_uniform(SHAPE, kfloat32), 0.0, 1 / math.sqrt(300) / math.sqrt(3)),
    (lambda: init.he_normal(SHAPE, kfloat32, 0, "fan_out", "relu"), 0.0, math.sqrt(2 / 200)),
    (lambda: init.normal(SHAPE, kfloat32), 0.0, 1.0),
    (lambda: init.normal(SHAPE, kfloat32, 2, 0.5), 2.0, 0.5),
    (lambda: init.uniform(SHAPE, kfloat32), 0.5, 1 / math.sqrt(12)),
    (lambda: init.uniform(SHAPE, kfloat32, -2, 2), 0.0, 4 / math.sqrt(12)),
])
def test_creating_initializers_statistics(make, mean, std):
    torch.manual_seed(5)
    w = make()
    assert type(w) is torch.nn.Parameter and w.requires_grad and w.dtype == torch.float32 and w.shape == SHAPE
    assert abs(w.mean().item() - mean) < 0.02 * max(std, 1)
    assert w.std().item() == pytest.approx(std, rel=0.02)


@pytest.mark.parametrize("fill, torch_fill", [
    (lambda w: init.xavier_normal_(w), lambda w: torch.nn.init.xavier_normal_(w, 1)),
    (lambda w: init.xavier_uniform_(w, 2), lambda w: torch.nn.init.xavier_uniform_(w, 2)),
    (lambda w: init.he_normal_(w), lambda w: torch.nn.init.kaiming_normal_(w, a=math.sqrt(5))),
    (lambda w: init.he_uniform_(w, mode="fan_out"),
     lambda w: torch.nn.init.kaiming_uniform_(w, a=math.sqrt(5), mode="fan_out")),
    (lambda w: init.normal_(w, 1, 2), lambda w: w.normal_(1, 2)),
    (lambda w: init.uniform_(w, -1, 3), lambda w: w.uniform_(-1, 3)),
])
def test_in_place_fills_draw_as_torch_does(fill, torch_fill):
    ours, theirs = torch.empty(4, 6, dtype=torch.float64), torch.empty(4, 6, dtype=torch.float64)
    torch.manual_seed(9)
    assert fill(ours) is None
    torch.manual_seed(9)
    torch_fill(theirs)
    torch.testing.assert_close(ours, theirs)


@pytest.mark.parametrize("fill, value", [(init.zeros_, 0.0), (init.ones_, 1.0), (lambda w: init.fill_(w, 2.5), 2.5)])
def test_constant_fills(fill, value):
    w = torch.randn(3, 2)
    assert fill(w) is None
    assert torch.equal(w, torch.full((3, 2), value))


@pytest.mark.parametrize("make, value", [(init.zeros, 0.0), (init.ones, 1.0)])
def test_constant_parameters(make, value):
    w = make((2, 3), kfloat64)
    assert type(w) is torch.nn.Parameter and w.dtype == torch.float64
    assert torch.equal(w.detach(), torch.full((2, 3), value, dtype=torch.float64))
    empty = init.empty([5], kfloat32)
    assert type(empty) is torch.nn.Parameter and empty.shape == (5,) and empty.requires_grad


def test_random_parameters_wrap_the_filled_tensor(monkeypatch):
    filled = []
    monkeypatch.setattr(init, "normal_", lambda w, m, s: filled.append((w, m, s)))
    p = init.normal((2,), kfloat32)
    assert filled[0][1:] == (0, 1) and p.data_ptr() == filled[0][0].data_ptr()


@pytest.mark.parametrize("call", [lambda: init.empty((2,)), lambda: init.fill_(torch.ones(2)),
                                  lambda: init.he_uniform((2, 2), kfloat32, 1, "fan_in", "relu", 5)])
def test_wrong_argument_counts(call):
    with pytest.raises(TypeError):
        call()


def test_torch_errors_pass_through():
    with pytest.raises(ValueError):
        init.xavier_normal((3,), kfloat32)  # too few dimensions for fan computation
    with pytest.raises(ValueError):
        init.he_normal((3, 3), kfloat32, mode="fan_sideways")


def test_loads_without_torch_and_method_fills_still_work():
    code = """
import sys
sys.modules['torch'] = None
from pytorvane.torch import initializer as init
class W:
    def zero_(self):
        self.done = True
w = W()
init.zeros_(w)
assert w.done
try:
    init.xavier_normal_(w)
except ModuleNotFoundError as err:
    assert "torch.nn" in str(err), err
else:
    raise AssertionError("no error")
"""
    subprocess.run([sys.executable, "-c", code], check=True)
