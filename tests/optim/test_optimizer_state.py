"""Saving and resuming optimizers: a run stopped after some updates and resumed
from the pickled model and optimizer states ends bit for bit where the
uninterrupted run does; states that do not fit are refused, changing nothing;
the optimizers' text."""

import pickle

import numpy as np
import pytest

from pytorvane.nn import Linear, Module
from pytorvane.optim import SGD, Adadelta, Adagrad, Adam, Adamax, AdamW, RMSProp, Rotosolve
from pytorvane.tensor import QTensor

# Each optimizer with settings other than its defaults, so that a resumed run
# that fell back to the defaults would drift.
OPTIMIZERS = {
    "adam": lambda ps: Adam(ps, lr=0.05, beta1=0.8, weight_decay=0.1, amsgrad=True),
    "adamw": lambda ps: AdamW(ps, lr=0.05, beta2=0.99, weight_decay=0.2),
    "adamax": lambda ps: Adamax(ps, lr=0.05, beta1=0.85),
    "rmsprop": lambda ps: RMSProp(ps, lr=0.02, beta=0.9),
    "adadelta": lambda ps: Adadelta(ps, lr=1.0, beta=0.9),
    "adagrad": lambda ps: Adagrad(ps, lr=0.1),
    "sgd": lambda ps: SGD(ps, lr=0.1, momentum=0.9, nesterov=True),
}


class Net(Module):
    def __init__(self):
        super().__init__()
        self.a = Linear(3, 4)
        self.b = Linear(4, 1)

    def forward(self, x):
        return self.b(self.a(x).tanh())


def _batches():
    rng = np.random.default_rng(3)
    return [(QTensor(rng.normal(size=(8, 3)).astype(np.float32)), QTensor(rng.normal(size=(8, 1)).astype(np.float32)))
            for _ in range(6)]


def _train(model, opt, batches):
    for x, y in batches:
        opt.zero_grad()
        loss = ((model(x) - y) ** 2).mean()
        loss.backward()
        opt.step()


def _values(model):
    return [p.to_numpy() for p in model.parameters()]


@pytest.mark.parametrize("name", list(OPTIMIZERS))
def test_a_resumed_run_ends_where_the_uninterrupted_one_does(name):
    make = OPTIMIZERS[name]
    batches = _batches()
    model = Net()
    opt = make(model.parameters())
    _train(model, opt, batches[:3])
    saved = pickle.dumps((model.state_dict(), opt.state_dict()))
    _train(model, opt, batches[3:])

    fresh = Net()  # other starting weights, and an optimizer built with the defaults
    fresh_opt = type(opt)(fresh.parameters())
    model_state, opt_state = pickle.loads(saved)
    fresh.load_state_dict(model_state)
    fresh_opt.load_state_dict(opt_state)
    _train(fresh, fresh_opt, batches[3:])

    for ours, theirs in zip(_values(fresh), _values(model)):
        np.testing.assert_array_equal(ours, theirs)
    assert fresh_opt.state_dict()["hyper_parameters"] == opt.state_dict()["hyper_parameters"]
    assert fresh_opt.param_groups[0]["lr"] == opt.param_groups[0]["lr"]


def test_the_state_lists_each_parameter_by_position_and_loads_as_copies():
    model = Net()
    opt = Adam(model.parameters())
    model.b.bias.grad = QTensor(np.ones(1, np.float32))
    opt.step()  # only the last parameter has a gradient, so only it has a state
    state = opt.state_dict()
    assert list(state["state"]) == [3] and state["state"][3]["step"] == 1
    assert state["param_groups"][0]["params"] == [0, 1, 2, 3]

    other = Net()
    other_opt = Adam(other.parameters())
    other_opt.load_state_dict(state)
    loaded = other_opt.state[other.b.bias]
    np.testing.assert_array_equal(loaded["ms"].to_numpy(), opt.state[model.b.bias]["ms"].to_numpy())
    assert loaded["ms"] is not opt.state[model.b.bias]["ms"]
    opt.step()  # the source goes on: the loaded copy keeps its values
    assert other_opt.state[other.b.bias]["step"] == 1


def _stepped_adam(model):
    opt = Adam(model.parameters())
    for p in model.parameters():
        p.grad = QTensor(np.ones(p.shape, np.float32))
    opt.step()
    return opt


@pytest.mark.parametrize("target,state,match", [
    (lambda: SGD(Net().parameters()), lambda: _stepped_adam(Net()).state_dict(), "an Adam optimizer.*into a SGD"),
    (lambda: AdamW(Net().parameters()), lambda: _stepped_adam(Net()).state_dict(), "into an AdamW"),
    (lambda: Rotosolve(), lambda: _stepped_adam(Net()).state_dict(), "Adam optimizer.*Rotosolve"),
    (lambda: Adam(Net().parameters()), lambda: Rotosolve().state_dict(), "Rotosolve optimizer.*into an Adam"),
    (lambda: Adam(Linear(3, 4).parameters()), lambda: _stepped_adam(Net()).state_dict(),
     r"group 0 holds 4 parameter\(s\) in the state, 2 in this optimizer"),
    (lambda: Adam([{"params": Net().a.parameters()}, {"params": Net().b.parameters()}]),
     lambda: _stepped_adam(Net()).state_dict(), r"1 parameter group\(s\), this optimizer 2"),
    (lambda: Adam(Linear(4, 3).parameters() + Linear(3, 1).parameters()),
     lambda: _stepped_adam(Net()).state_dict(), r"parameter 0 holds 'ms' of shape \[4, 3\], the parameter has shape \[3, 4\]"),
    (lambda: Adam(Net().parameters()), lambda: {"state": {}}, "dictionary with the entries"),
])
def test_a_state_that_does_not_fit_is_refused_and_changes_nothing(target, state, match):
    opt = target()
    before = (opt.__dict__.copy(), [dict(g) for g in getattr(opt, "param_groups", [])])
    with pytest.raises(ValueError, match=match):
        opt.load_state_dict(state())
    assert (opt.__dict__, [dict(g) for g in getattr(opt, "param_groups", [])]) == before


def test_rotosolve_resumes_its_settings_and_cost_history():
    opt = Rotosolve(max_iter=2)
    opt.minimize(QTensor(np.array([0.3, -1.2])), lambda a: float(np.cos(a).sum()))
    fresh = Rotosolve()
    fresh.load_state_dict(pickle.loads(pickle.dumps(opt.state_dict())))
    assert (fresh.max_iter, fresh.total_cost, fresh.cost_last_iter) == (2, opt.total_cost, opt.cost_last_iter)
    assert repr(fresh) == "Rotosolve(max_iter=2)"


def test_an_optimizer_prints_each_group_with_its_settings():
    a, b = Net().a.parameters(), Net().b.parameters()
    opt = SGD([{"params": a}, {"params": b, "lr": 0.5}], lr=0.1, momentum=0.9)
    assert repr(opt) == ("SGD (\n"
                         "Parameter Group 0\n    lr: 0.1\n    momentum: 0.9\n    nesterov: False\n    t: 0\n\n"
                         "Parameter Group 1\n    lr: 0.5\n    momentum: 0.9\n    nesterov: False\n    t: 0\n"
                         ")")
