"""The optimizer base: parameter groups, the update entry points, zeroing gradients."""

import numpy as np
import pytest

from pytorvane.nn import Parameter
from pytorvane.optim import Optimizer
from pytorvane.tensor import QTensor
from pytorvane.utils.initializer import ones


class PlainSGD(Optimizer):
    """The least optimizer on the base: p -= lr * grad, counting its updates."""

    def __init__(self, params, lr=0.1):
        self.updates = 0
        super().__init__(params, lr, {"lr": lr, "t": 0})

    def update_params(self):
        self.updates += 1
        for group in self.param_groups:
            for p in group["params"]:
                if p.grad is not None:
                    p.copy_value_from(p - p.grad * group["lr"])
                    self.state[p]["step"] = self.state[p].get("step", 0) + 1


def make_params(n=2):
    return [Parameter((2,), initializer=ones) for _ in range(n)]


def give_grad(p, value):
    p.grad = QTensor(np.full(p.shape, value, np.float32))


def test_a_plain_list_makes_one_group_with_the_defaults():
    params = make_params()
    opt = PlainSGD(iter(params), lr=0.5)  # a one-shot iterable is kept as a list
    assert opt.params == params and opt.lr == 0.5
    assert opt.param_groups == [{"lr": 0.5, "t": 0, "params": params}]
    assert opt.param_groups[0]["params"] is not opt.params


def test_group_dictionaries_keep_their_own_settings():
    a, b = make_params()
    opt = PlainSGD([{"params": [a], "lr": 1.0}, {"params": b}], lr=0.5)
    assert [g["lr"] for g in opt.param_groups] == [1.0, 0.5]
    assert [g["params"] for g in opt.param_groups] == [[a], [b]]
    assert opt.params == [a, b]
    c = make_params(1)[0]
    opt.add_param_group({"params": [c], "lr": 2.0})
    assert opt.params == [a, b, c] and opt.param_groups[-1]["lr"] == 2.0


@pytest.mark.parametrize("params,error", [
    (lambda: make_params(1)[0], TypeError),
    (lambda: {"params": make_params(1)}, TypeError),
    (lambda: make_params(1) + [{"params": make_params(1)}], TypeError),
    (lambda: [{"lr": 1.0}], KeyError),
    (lambda: 5, TypeError),
])
def test_bad_params(params, error):
    with pytest.raises(error):
        PlainSGD(params())


@pytest.mark.parametrize("entry", ["step", "_step"])
def test_step_and__step_run_one_update(entry):
    a, b = make_params()
    give_grad(a, 2.0)
    opt = PlainSGD([a, b], lr=0.5)
    getattr(opt, entry)()
    assert opt.updates == 1
    np.testing.assert_allclose(np.array(a.to_numpy()), [0.0, 0.0])
    np.testing.assert_allclose(np.array(b.to_numpy()), [1.0, 1.0])  # no gradient, no update
    assert opt.state[a] == {"step": 1} and b not in opt.state


def test_the_base_has_no_update_of_its_own():
    with pytest.raises(NotImplementedError):
        Optimizer(make_params()).step()


def test_zero_grad_zeroes_existing_gradients_in_place():
    a, b = make_params()
    give_grad(a, 3.0)
    storage = a.grad.data.data_ptr()
    PlainSGD([a, b]).zero_grad()
    np.testing.assert_array_equal(np.array(a.grad.to_numpy()), [0.0, 0.0])
    assert a.grad.data.data_ptr() == storage
    assert b.grad is None  # a parameter without a gradient gets none
