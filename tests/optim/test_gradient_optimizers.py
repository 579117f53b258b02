"""The gradient optimizers against torch.optim over several updates, their
per-parameter state, the hyper-parameters each update reads, and the refused
updates (a parameter, gradient or setting of any group) that change nothing."""

import re

import numpy as np
import pytest
import torch

import pytorvane.optim as optim
from helpers import snapshot
from pytorvane.optim import Adadelta, Adagrad, Adam, Adamax, AdamW, RMSProp, SGD
from pytorvane.tensor import QTensor

SHAPES = [(5,), (3, 4), (2, 3, 4)]
STEPS = 4
TOLS = {np.float32: dict(rtol=2e-5, atol=2e-6), np.float64: dict(rtol=1e-11, atol=1e-13)}

# id -> (ours, torch's), each a factory over a list of parameters
CASES = {
    "adam": (lambda ps: Adam(ps, lr=0.05, beta1=0.8, beta2=0.99, epsilon=1e-6),
             lambda ps: torch.optim.Adam(ps, lr=0.05, betas=(0.8, 0.99), eps=1e-6)),
    "adam_decay": (lambda ps: Adam(ps, lr=0.05, weight_decay=0.1),
                   lambda ps: torch.optim.Adam(ps, lr=0.05, weight_decay=0.1)),
    "adam_amsgrad": (lambda ps: Adam(ps, lr=0.05, weight_decay=0.1, amsgrad=True),
                     lambda ps: torch.optim.Adam(ps, lr=0.05, weight_decay=0.1, amsgrad=True)),
    "adamw": (lambda ps: AdamW(ps, lr=0.05),
              lambda ps: torch.optim.AdamW(ps, lr=0.05, weight_decay=0.01)),
    "adamw_no_decay": (lambda ps: AdamW(ps, lr=0.05, weight_decay=0),
                       lambda ps: torch.optim.AdamW(ps, lr=0.05, weight_decay=0)),
    "adamw_amsgrad": (lambda ps: AdamW(ps, lr=0.05, weight_decay=0.2, amsgrad=True),
                      lambda ps: torch.optim.AdamW(ps, lr=0.05, weight_decay=0.2, amsgrad=True)),
    "adamax": (lambda ps: Adamax(ps, lr=0.05, beta1=0.85, beta2=0.99),
               lambda ps: torch.optim.Adamax(ps, lr=0.05, betas=(0.85, 0.99), eps=1e-8)),
    "rmsprop": (lambda ps: RMSProp(ps, lr=0.02, beta=0.9, epsilon=1e-7),
                lambda ps: torch.optim.RMSprop(ps, lr=0.02, alpha=0.9, eps=1e-7)),
    "adadelta": (lambda ps: Adadelta(ps, lr=1.0, beta=0.9, epsilon=1e-6),
                 lambda ps: torch.optim.Adadelta(ps, lr=1.0, rho=0.9, eps=1e-6)),
    "adagrad": (lambda ps: Adagrad(ps, lr=0.1, epsilon=1e-10),
                lambda ps: torch.optim.Adagrad(ps, lr=0.1, eps=1e-10)),
    "sgd": (lambda ps: SGD(ps, lr=0.1),
            lambda ps: torch.optim.SGD(ps, lr=0.1)),
    "sgd_momentum": (lambda ps: SGD(ps, 0.1, 0.9),
                     lambda ps: torch.optim.SGD(ps, lr=0.1, momentum=0.9)),
    "sgd_nesterov": (lambda ps: SGD(ps, lr=0.1, momentum=0.9, nesterov=True),
                     lambda ps: torch.optim.SGD(ps, lr=0.1, momentum=0.9, nesterov=True)),
}


def param(array):
    return QTensor(array, requires_grad=True)


def values(t):
    return np.asarray(t.to_numpy())


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("name", list(CASES))
def test_updates_match_torch(name, dtype):
    ours, theirs = CASES[name]
    rng = np.random.default_rng(11)
    starts = [rng.standard_normal(s).astype(dtype) for s in SHAPES]
    params = [param(a) for a in starts]
    tparams = [torch.tensor(a, requires_grad=True) for a in starts]
    opt, topt = ours(params), theirs(tparams)
    for _ in range(STEPS):
        for p, tp in zip(params, tparams):
            g = rng.standard_normal(tp.shape).astype(dtype)
            p.grad = QTensor(g)
            tp.grad = torch.tensor(g)
        opt.step()
        topt.step()
        for p, tp in zip(params, tparams):
            np.testing.assert_allclose(values(p), tp.detach().numpy(), **TOLS[dtype])
    assert all(p.dtype == params[0].dtype for p in params)


# class -> (state tensor keys, whether "step" counts the updates)
STATES = {
    Adam: (["ms", "vs"], True),
    AdamW: (["ms", "vs"], True),
    Adamax: (["ms", "vs"], True),
    RMSProp: (["E"], True),
    Adadelta: (["E", "A"], True),
    Adagrad: (["G"], True),
    SGD: (["ms"], False),
}


@pytest.mark.parametrize("cls", list(STATES))
def test_state_is_made_once_for_parameters_with_a_gradient(cls):
    keys, counts = STATES[cls]
    data = np.arange(24, dtype=np.float64).reshape(1, 2, 3, 4)
    p, idle = param(data), param(data)
    p.grad = QTensor(data)
    opt = cls([p, "not a tensor", idle])
    opt.step()
    first = {k: opt.state[p][k] for k in keys}
    after_one = values(p)
    assert not np.array_equal(after_one, data)
    opt._step()
    state = opt.state[p]
    assert list(state) == ["step"] + keys
    assert state["step"] == (2 if counts else 0)
    for k in keys:
        assert state[k] is first[k]  # updated in place, never re-made
        assert state[k].shape == [1, 2, 3, 4] and state[k].dtype == p.dtype
    assert not np.array_equal(values(p), after_one)
    assert idle not in opt.state and np.array_equal(values(idle), data)


def test_a_parameter_without_gradient_at_one_update_keeps_its_state():
    a, b = param(np.ones(3)), param(np.ones(3))
    a.grad, b.grad = QTensor(np.ones(3)), QTensor(np.ones(3))
    opt = RMSProp([a, b])
    opt.step()
    kept_b, kept_e = values(b), values(opt.state[b]["E"])
    b.grad = None
    opt.step()
    assert opt.state[a]["step"] == 2 and opt.state[b]["step"] == 1
    np.testing.assert_array_equal(values(b), kept_b)
    np.testing.assert_array_equal(values(opt.state[b]["E"]), kept_e)


def test_adam_weight_decay_leaves_the_stored_gradient():
    p = param(np.full(4, 2.0))
    p.grad = QTensor(np.full(4, 0.5))
    Adam([p], weight_decay=0.1).step()
    np.testing.assert_array_equal(values(p.grad), np.full(4, 0.5))


@pytest.mark.parametrize("amsgrad,stored", [(1, True), (0, False), ("", False), ([0], True)])
def test_amsgrad_is_stored_as_a_bool(amsgrad, stored):
    for cls in (Adam, AdamW):
        opt = cls([param(np.ones(2))], amsgrad=amsgrad)
        assert opt.amsgrad is stored and opt.param_groups[0]["amsgrad"] is stored


@pytest.mark.parametrize("cls,defaults", [
    (Adam, {"lr": 0.01, "beta1": 0.9, "beta2": 0.999, "epsilon": 1e-8, "weight_decay": 0, "t": 0,
            "amsgrad": False}),
    (AdamW, {"lr": 0.01, "beta1": 0.9, "beta2": 0.999, "epsilon": 1e-8, "weight_decay": 0.01, "t": 0,
             "amsgrad": False}),
    (Adamax, {"lr": 0.01, "beta1": 0.9, "beta2": 0.999, "epsilon": 1e-8, "t": 0}),
    (RMSProp, {"lr": 0.01, "beta": 0.99, "epsilon": 1e-8, "t": 0}),
    (Adadelta, {"lr": 0.01, "epsilon": 1e-8, "beta": 0.99, "t": 0}),
    (Adagrad, {"lr": 0.01, "epsilon": 1e-8, "t": 0}),
    (SGD, {"lr": 0.01, "momentum": 0, "nesterov": False, "t": 0}),
])
def test_defaults(cls, defaults):
    opt = cls([param(np.ones(2))])
    assert opt.defaults == defaults and list(opt.defaults) == list(defaults)
    assert opt.t == 0 and opt.lr == 0.01


@pytest.mark.parametrize("cls,kwargs", [(Adamax, {"weight_decay": 0.1}), (Adamax, {"amsgrad": True}),
                                        (SGD, {"weight_decay": 0.1}), (Adagrad, {"beta": 0.9})])
def test_unknown_hyper_parameters_are_refused(cls, kwargs):
    with pytest.raises(TypeError):
        cls([param(np.ones(2))], **kwargs)


class SpyBackend:
    """Records the step operation each update calls and its hyper-parameters."""

    def __init__(self):
        self.calls = []

    def __getattr__(self, name):
        def record(*args):
            if not name.endswith("_init_params"):
                self.calls.append((name, [a for a in args if not isinstance(a, list)]))
        return record


# class, constructor keywords, changes made after construction, the step call expected
READS = [
    (Adam, {}, {"attrs": {"beta1": 0.5, "weight_decay": 0.2}, "group": {"lr": 9}},
     ("adam", [0.2, 0.01, 0.5, 0.999, 1e-8, False])),
    (AdamW, {"amsgrad": True}, {"attrs": {"beta1": 0.5}, "group": {"lr": 0.3, "beta2": 0.7, "weight_decay": 0.4}},
     ("adamw", [0.3, 0.9, 0.7, 1e-8, 0.4, True])),
    (Adamax, {}, {"attrs": {"lr": 0.2, "epsilon": 1e-3}, "group": {"lr": 9}},
     ("adamax", [0.2, 0.9, 0.999, 1e-3])),
    (RMSProp, {}, {"attrs": {"beta": 0.5}, "group": {"beta": 9}}, ("rmsprop", [0.01, 0.5, 1e-8])),
    (Adadelta, {}, {"attrs": {"lr": 1.0}, "group": {}}, ("adadelta", [1.0, 0.99, 1e-8])),
    (Adagrad, {}, {"attrs": {"epsilon": 1e-3}, "group": {}}, ("adagrad", [0.01, 1e-3])),
    (SGD, {}, {"attrs": {"nesterov": True}, "group": {"momentum": 9}}, ("sgd", [0.01, 0, True])),
]


@pytest.mark.parametrize("cls,kwargs,changes,expected", READS)
def test_each_update_reads_its_values_from_the_current_backend(monkeypatch, cls, kwargs, changes, expected):
    opt = cls([param(np.ones(2))], **kwargs)
    for k, v in changes["attrs"].items():
        setattr(opt, k, v)
    opt.param_groups[0].update(changes["group"])
    spy = SpyBackend()
    monkeypatch.setattr(f"{cls.__module__}.global_backend", spy)  # as set_backend rebinds it
    opt.step()
    assert spy.calls == [expected]


def test_amsgrad_switched_on_later_starts_the_running_maximum():
    rng = np.random.default_rng(3)
    start = rng.standard_normal(6)
    p = param(start)
    opt = Adam([p], lr=0.1)
    for step in range(3):
        if step == 1:
            opt.amsgrad = True
            opt.param_groups[0]["amsgrad"] = True
        before = values(p)
        p.grad = QTensor(rng.standard_normal(6))
        opt.step()
        assert not np.allclose(values(p), before)
    state = opt.state[p]
    assert state["step"] == 3
    assert np.all(values(state["max_vcaps"]) >= values(state["vs"]))


def test_amsgrad_on_the_object_only_is_refused_before_any_update():
    a, b = param(np.ones(3)), param(np.ones(3))
    opt = Adam([a, b])
    a.grad, b.grad = QTensor(np.ones(3)), QTensor(np.ones(3))
    opt.step()
    before = [values(a), values(b)]
    opt.amsgrad = True
    with pytest.raises(ValueError, match="max_vcaps"):
        opt.step()
    np.testing.assert_array_equal([values(a), values(b)], before)


@pytest.mark.parametrize("switch", [
    # built so: a later group's own "amsgrad" off
    lambda a, b, cls: cls([{"params": [a]}, {"params": [b], "amsgrad": False}], amsgrad=True),
    # switched on after a step, on the object and the first group only
    lambda a, b, cls: _switched_on_but_the_last_group(cls([{"params": [a]}, {"params": [b]}]), a, b),
], ids=["built", "switched_later"])
@pytest.mark.parametrize("cls", [Adam, AdamW])
def test_a_later_group_with_amsgrad_off_refuses_the_step_before_any_group_moves(cls, switch):
    a, b = param(np.ones(3)), param(np.ones(2))
    opt = switch(a, b, cls)
    a.grad, b.grad = QTensor(np.full(3, 0.5)), QTensor(np.full(2, -0.5))
    before = snapshot(vars(opt))  # parameters, step counts and moments
    with pytest.raises(ValueError, match='parameter group 1: "amsgrad" is off, but the optimizer\'s amsgrad is on'):
        opt.step()
    assert snapshot(vars(opt)) == before


def _switched_on_but_the_last_group(opt, a, b):
    a.grad, b.grad = QTensor(np.ones(3)), QTensor(np.ones(2))
    opt.step()
    opt.amsgrad = opt.param_groups[0]["amsgrad"] = True
    return opt


@pytest.mark.parametrize("bad_grad,error,match", [
    (np.ones((3, 1)), ValueError, "parameter 2 .*shape \\[3, 1\\]"),
    (np.ones(3, np.float32), TypeError, "parameter 2 .*float32"),
])
@pytest.mark.parametrize("cls", list(STATES))
def test_a_gradient_unlike_its_parameter_is_refused_and_nothing_changes(cls, bad_grad, error, match):
    a, idle, b = param(np.ones(3)), param(np.ones(3)), param(np.ones(3))
    a.grad, b.grad = QTensor(np.ones(3)), QTensor(bad_grad)
    opt = cls([a, idle, b])
    with pytest.raises(error, match=match):
        opt.step()
    np.testing.assert_array_equal(values(a), np.ones(3))
    assert len(opt.state) == 0


def _non_contiguous():
    p = QTensor(np.ones((3, 2))).permute([1, 0])
    p.requires_grad = True
    p.grad = QTensor(np.ones((3, 2))).permute([1, 0])
    return p


def _with_grad(make_param, grad):
    p = make_param()
    p.grad = QTensor(grad)
    return p


# A parameter the update refuses, listed after good ones: in the same group or in a later group.
REFUSED = [
    (lambda: _with_grad(lambda: param(np.ones(3, np.complex128)), np.ones(3, np.complex128)), TypeError,
     "real floating"),
    (_non_contiguous, ValueError, "contiguous"),
    (lambda: _with_grad(lambda: param(np.ones(3)), np.ones((3, 1))), ValueError, "shape"),
]


@pytest.mark.parametrize("later_group", [False, True])
@pytest.mark.parametrize("refused,error,match", REFUSED)
@pytest.mark.parametrize("cls", list(STATES))
def test_a_refused_parameter_anywhere_stops_the_step_before_any_update(cls, refused, error, match, later_group):
    a = param(np.ones(3))
    a.grad = QTensor(np.ones(3))
    opt = cls([a])
    opt.step()  # a has state and a step count of its own
    before, state_before = values(a), {k: v if isinstance(v, int) else values(v) for k, v in opt.state[a].items()}
    bad = refused()
    if later_group:
        opt.add_param_group({"params": [bad]})
    else:
        opt.param_groups[0]["params"].append(bad)
    with pytest.raises(error, match=match):
        opt.step()
    np.testing.assert_array_equal(values(a), before)
    assert set(opt.state[a]) == set(state_before)
    for key, value in state_before.items():
        np.testing.assert_array_equal(opt.state[a][key] if isinstance(value, int) else values(opt.state[a][key]),
                                      value)
    assert bad not in opt.state


@pytest.mark.parametrize("params", [
    lambda a, b: [a, b, a],
    lambda a, b: [{"params": [a]}, {"params": [b, a]}],
])
@pytest.mark.parametrize("cls", list(STATES))
def test_a_parameter_listed_twice_is_refused_at_construction(cls, params):
    a, b = param(np.ones(3)), param(np.ones(3))
    with pytest.raises(ValueError, match="more than once"):
        cls(params(a, b))
    opt = cls([a])
    with pytest.raises(ValueError, match="more than once"):
        opt.add_param_group({"params": [a]})
    assert opt.params == [a]


def test_the_package_exports_every_optimizer():
    for name in ("Adam", "AdamW", "Adamax", "RMSProp", "Adadelta", "Adagrad", "SGD", "Rotosolve"):
        assert getattr(optim, name).__name__ == name


def _two_groups(cls):
    """An optimizer of ``cls`` with a group of one parameter each, both with a
    gradient, after one update (so both have state)."""
    a, b = param(np.ones(3)), param(np.ones(2))
    a.grad, b.grad = QTensor(np.full(3, 0.5)), QTensor(np.full(2, -0.5))
    opt = cls([{"params": [a]}, {"params": [b]}])
    opt.step()
    return opt


@pytest.mark.parametrize("value,error,match", [
    ("0.1", TypeError, "parameter group 1: 'lr' must be a real number, got str"),
    (10**400, ValueError, "parameter group 1: 'lr' must be a real number in the range of a float"),
    (None, TypeError, "parameter group 1: 'lr' must be a real number, got NoneType"),
])
@pytest.mark.parametrize("cls", list(STATES))
def test_a_setting_of_a_later_group_refuses_the_step_before_any_group_moves(cls, value, error, match):
    opt = _two_groups(cls)
    opt.param_groups[1]["lr"] = value
    before = snapshot(vars(opt))
    with pytest.raises(error, match=re.escape(match)):
        opt.step()
    assert snapshot(vars(opt)) == before


def _resize_in_place(flag):
    flag.resize(2, refcheck=False)
    flag[:] = True


@pytest.mark.parametrize("key, good, change, error, match", [
    # equal to the value the last step took, but of no setting's kind
    ("lr", 1, lambda group: group.update(lr=True), TypeError,
     "parameter group 1: 'lr' must be a real number, got bool"),
    # the same object, changed in place into one of no setting's kind
    ("amsgrad", np.array(False), lambda group: _resize_in_place(group["amsgrad"]), TypeError,
     "parameter group 1: 'amsgrad' must be a flag"),
    ("t", 3, lambda group: group.update(t=-1), ValueError, "parameter group 1: 't' must be at least 0, got -1"),
])
def test_a_setting_made_bad_after_a_good_step_refuses_the_next_step(key, good, change, error, match):
    opt = _two_groups(Adam)
    opt.param_groups[1][key] = good
    opt.step()
    change(opt.param_groups[1])
    before = snapshot(vars(opt))
    with pytest.raises(error, match=re.escape(match)):
        opt.step()
    assert snapshot(vars(opt)) == before


@pytest.mark.parametrize("cls,change,error,match", [
    (Adam, lambda opt: setattr(opt, "beta1", "0.9"), TypeError, "Adam: 'beta1' must be a real number, got str"),
    (SGD, lambda opt: setattr(opt, "nesterov", np.ones(2)), TypeError, "SGD: 'nesterov' must be a flag"),
    (AdamW, lambda opt: opt.param_groups[1].pop("epsilon"), KeyError, "parameter group 1 has no 'epsilon'"),
    (AdamW, lambda opt: opt.param_groups[1].update(amsgrad=np.ones(2)), TypeError,
     "parameter group 1: 'amsgrad' must be a flag"),
])
def test_a_hyper_parameter_the_update_reads_refuses_the_step_before_any_group_moves(cls, change, error, match):
    opt = _two_groups(cls)
    change(opt)
    before = snapshot(vars(opt))
    with pytest.raises(error, match=re.escape(match)):
        opt._step()
    assert snapshot(vars(opt)) == before


@pytest.mark.parametrize("params", [[], iter([]), ()])
@pytest.mark.parametrize("cls", list(STATES))
def test_an_empty_parameter_list_is_refused(cls, params):
    with pytest.raises(ValueError, match="^optimizer got an empty parameter list$"):
        cls(params)
