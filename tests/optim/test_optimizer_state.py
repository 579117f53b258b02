"""Saving and resuming optimizers: a run stopped after some updates and resumed
from the pickled model and optimizer states ends bit for bit where the
uninterrupted run does, and a float64 run's state resumes into a float32
copy; states that do not fit are refused, every entry checked before any is
taken over; the optimizers' text."""

import pickle
import re

import numpy as np
import pytest

from helpers import snapshot
from pytorvane.dtype import kcomplex64, kint64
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


# ---- every entry checked before anything is taken over ----------------------------------------

def _stepped(cls, dtype=np.float64, steps=2, **settings):
    """An optimizer of ``cls`` over two parameters, after ``steps`` updates
    from fixed gradients."""
    rng = np.random.default_rng(5)
    params = [QTensor(rng.normal(size=shape).astype(dtype), requires_grad=True) for shape in [(3,), (2, 2)]]
    opt = cls(params, **settings)
    for _ in range(steps):
        for p in params:
            p.grad = QTensor(rng.normal(size=p.shape).astype(dtype))
        opt.step()
    return opt


def _set(path, value):
    """A change of the saved state: ``value`` put at the key path ``path``."""
    def change(state):
        *outer, last = path
        for key in outer:
            state = state[key]
        state[last] = value(state[last]) if callable(value) else value
    return change


BAD_STATES = [
    (_set(["hyper_parameters"], None), "'hyper_parameters' must be a dictionary, got NoneType"),
    (_set(["hyper_parameters"], [("lr", 0.1)]), "'hyper_parameters' must be a dictionary, got list"),
    (_set(["state"], [{}]), "'state' must be a dictionary, got list"),
    (_set(["param_groups"], {0: {}}), "'param_groups' must be a list, got dict"),
    (_set(["param_groups"], None), "'param_groups' must be a list, got NoneType"),
    (_set(["hyper_parameters", "state"], {}), "hold 'state', which is no hyper-parameter of an Adam"),
    (_set(["hyper_parameters", "lr"], "0.1"), "'hyper_parameters': 'lr' must be a real number, got str"),
    (_set(["hyper_parameters", "amsgrad"], np.ones(2)), "'amsgrad' must be a flag, got ndarray"),
    (_set(["param_groups", 0, "beta1"], 10**400), "parameter group 0 of the state: 'beta1' must be a real number "
                                                   "in the range of a float"),
    (_set(["param_groups", 0, "t"], 0.5), "parameter group 0 of the state: 't' must be an int, got float"),
    (_set(["state", 1, "step"], -1), "parameter 1: 'step' must be at least 0, got -1"),
    (_set(["state", 1, "step"], True), "parameter 1: 'step' must be an int, got bool"),
    # the core's steps take the count, raised by one, as a 64-bit int
    (_set(["state", 1, "step"], 10**30), f"parameter 1: 'step' must be at most {2**63 - 2}, got {10**30}"),
    (_set(["state", 1, "step"], 2**63 - 1), f"parameter 1: 'step' must be at most {2**63 - 2}, got {2**63 - 1}"),
    (_set(["state", 1, "vs"], lambda t: t.astype(kcomplex64)), "parameter 1 holds 'vs' of dtype complex64"),
    (_set(["state", 1, "vs"], lambda t: t.astype(kint64)), "parameter 1 holds 'vs' of dtype int64"),
    (_set(["state", 1, "vs"], lambda t: t.to_numpy()), "parameter 1 holds 'vs' as ndarray, not as a tensor"),
    # the object's switch on and the group's off: no update could run
    (_set(["hyper_parameters", "amsgrad"], True),
     'parameter group 0 of the state: "amsgrad" is off, but the optimizer\'s amsgrad is on'),
]


@pytest.mark.parametrize("change,match", BAD_STATES)
def test_a_refused_state_is_checked_whole_before_anything_is_taken_over(change, match):
    state = _stepped(Adam, lr=0.05, beta1=0.8).state_dict()
    change(state)
    opt = _stepped(Adam)  # holds moments and step counts of its own
    before = snapshot(vars(opt))
    with pytest.raises(ValueError, match=re.escape(match)):
        opt.load_state_dict(state)
    assert snapshot(vars(opt)) == before


@pytest.mark.parametrize("name", list(OPTIMIZERS))
def test_a_step_count_out_of_range_in_a_later_group_refuses_the_step_before_any_group_moves(name):
    rng = np.random.default_rng(6)
    first, second = (QTensor(rng.normal(size=3), requires_grad=True) for _ in range(2))
    opt = type(OPTIMIZERS[name]([QTensor(np.ones(1))]))([{"params": [first]}, {"params": [second]}])
    for p in (first, second):
        p.grad = QTensor(rng.normal(size=3))
    opt.step()
    opt.state[second]["step"] = 10**30  # set by hand, past the load's check
    before = snapshot(vars(opt))
    with pytest.raises(ValueError, match=re.escape("the state of parameter 1: 'step' must be at most")):
        opt.step()
    assert snapshot(vars(opt)) == before


@pytest.mark.parametrize("name", list(OPTIMIZERS))
def test_a_float64_state_resumes_into_a_float32_copy_as_its_own_dtype(name):
    """Every saved tensor is cast to its parameter's dtype; the resumed float32
    run follows the float64 run it was taken from."""
    make = OPTIMIZERS[name]
    rng = np.random.default_rng(8)
    wide = [QTensor(rng.normal(size=shape), requires_grad=True) for shape in [(3,), (2, 2)]]
    grads = [[rng.normal(size=p.shape) for p in wide] for _ in range(5)]
    opt = make(wide)
    for step in grads[:2]:
        for p, g in zip(wide, step):
            p.grad = QTensor(g)
        opt.step()
    narrow = [QTensor(p.to_numpy().astype(np.float32), requires_grad=True) for p in wide]
    resumed = type(opt)(narrow)
    resumed.load_state_dict(pickle.loads(pickle.dumps(opt.state_dict())))
    assert {str(v.dtype) for entry in resumed.state.values() for v in entry.values() if hasattr(v, "dtype")} \
        == {"float32"}
    for step in grads[2:]:
        for p, q, g in zip(wide, narrow, step):
            p.grad, q.grad = QTensor(g), QTensor(g.astype(np.float32))
        opt.step()
        resumed.step()
    for p, q in zip(wide, narrow):
        np.testing.assert_allclose(q.to_numpy(), p.to_numpy(), rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("name", list(OPTIMIZERS))
@pytest.mark.parametrize("change,match", [
    (lambda state, key: _set(["state", 0, key], lambda t: t.astype(kcomplex64))(state), "of dtype complex64"),
    (lambda state, key: _set(["hyper_parameters", "lr"], "0.1")(state), "'lr' must be a real number, got str"),
])
def test_every_optimizer_refuses_a_state_it_could_not_step_with(name, change, match):
    opt = _stepped(type(OPTIMIZERS[name]([QTensor(np.ones(1))])))
    state = opt.state_dict()
    change(state, [key for key in state["state"][0] if key != "step"][0])
    before = snapshot(vars(opt))
    with pytest.raises(ValueError, match=match):
        opt.load_state_dict(state)
    assert snapshot(vars(opt)) == before
    opt.step()  # and it goes on stepping as before


def _without(key):
    def change(entry, tensor_key):
        del entry[tensor_key if key is None else key]
    return change


def _replaced(make):
    def change(entry, tensor_key):
        entry[tensor_key] = make(entry[tensor_key])
    return change


def _added(entry, tensor_key):
    entry["momentum_buffer"] = entry[tensor_key]


# A change of one parameter's saved entry, and what the refusal says of it
# ({key}: the optimizer's first state tensor).
BAD_ENTRIES = {
    "no_state_tensor": (_without(None), "the state of parameter 1 has no {key!r}"),
    "no_step": (_without("step"), "the state of parameter 1 has no 'step'"),
    "list": (_replaced(lambda t: t.to_numpy().tolist()), "parameter 1 holds {key!r} as list, not as a tensor"),
    "float": (_replaced(lambda t: 0.5), "parameter 1 holds {key!r} as float, not as a tensor"),
    "unknown_key": (_added, "parameter 1 holds 'momentum_buffer', which"),
}


@pytest.mark.parametrize("bad", list(BAD_ENTRIES))
@pytest.mark.parametrize("name", list(OPTIMIZERS))
def test_a_state_entry_without_what_the_updates_read_is_refused_and_changes_nothing(name, bad):
    cls = type(OPTIMIZERS[name]([QTensor(np.ones(1))]))
    state = _stepped(cls).state_dict()
    key = [k for k in state["state"][1] if k != "step"][0]
    change, match = BAD_ENTRIES[bad]
    change(state["state"][1], key)
    opt = _stepped(cls, steps=1)
    before = snapshot(vars(opt))  # the parameters' values among them
    with pytest.raises(ValueError, match=re.escape(match.format(key=key))):
        opt.load_state_dict(state)
    assert snapshot(vars(opt)) == before
    opt.step()


@pytest.mark.parametrize("cls", [Adam, AdamW])
def test_a_state_without_running_maxima_resumes_as_amsgrad_switched_on_there(cls):
    """A state saved without AMSGrad, loaded with it switched on: the running
    maxima start at the next update, as when a run switches it on there."""
    rng = np.random.default_rng(4)
    grads = [rng.normal(size=3) for _ in range(4)]

    def run(params, opt, steps):
        for g in steps:
            params[0].grad = QTensor(g)
            opt.step()

    start = rng.normal(size=3)
    through, resumed = [QTensor(start.copy(), requires_grad=True)], [QTensor(start.copy(), requires_grad=True)]
    opt = cls(through, lr=0.1)
    run(through, opt, grads[:2])
    state = pickle.loads(pickle.dumps(opt.state_dict()))
    resumed[0].copy_value_from(through[0])
    opt.amsgrad = opt.param_groups[0]["amsgrad"] = True
    run(through, opt, grads[2:])

    state["hyper_parameters"]["amsgrad"] = state["param_groups"][0]["amsgrad"] = True
    fresh = cls(resumed, lr=0.1)
    fresh.load_state_dict(state)
    run(resumed, fresh, grads[2:])
    np.testing.assert_array_equal(resumed[0].to_numpy(), through[0].to_numpy())
    np.testing.assert_array_equal(fresh.state[resumed[0]]["max_vcaps"].to_numpy(),
                                  opt.state[through[0]]["max_vcaps"].to_numpy())


@pytest.mark.parametrize("change,match", [
    (_set(["max_iter"], "3"), "'max_iter' must be an int, got str"),
    (_set(["total_cost"], 5.0), "'total_cost' must be a list, got float"),
])
def test_rotosolve_checks_its_state_before_taking_any_of_it(change, match):
    state = Rotosolve(max_iter=7).state_dict()
    change(state)
    opt = Rotosolve(max_iter=2)
    opt.total_cost = [1.0]
    with pytest.raises(ValueError, match=match):
        opt.load_state_dict(state)
    assert (opt.max_iter, opt.total_cost) == (2, [1.0])
