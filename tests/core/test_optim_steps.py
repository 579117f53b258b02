"""Fused optimizer steps of torvane_core against torch.optim over several
steps: the parameter and the state tensors are updated in place."""

import numpy as np
import pytest
import torch

from pytorvane import _core

from helpers import core, val

tc = _core.torvane
RNG = np.random.default_rng(5)
STEPS = 4


def zeros_like_core(a, dtype):
    return core(np.zeros_like(a), dtype)


# name -> (torch optimizer factory, number of state tensors, call(p, g, states, step))
CASES = {
    "adam": (
        lambda ps: torch.optim.Adam(ps, lr=0.01, betas=(0.9, 0.99), eps=1e-8),
        2,
        lambda p, g, s, t: tc.Adamstep(p, g, 0.01, 0.9, 0.99, 1e-8, t, s[0], s[1], None, False),
    ),
    "adam_amsgrad": (
        lambda ps: torch.optim.Adam(ps, lr=0.01, betas=(0.9, 0.99), eps=1e-8, amsgrad=True),
        3,
        lambda p, g, s, t: tc.Adamstep(p, g, 0.01, 0.9, 0.99, 1e-8, t, s[0], s[1], s[2], True),
    ),
    "adamw": (
        lambda ps: torch.optim.AdamW(ps, lr=0.01, betas=(0.9, 0.999), eps=1e-8, weight_decay=0.1),
        2,
        lambda p, g, s, t: tc.AdamWstep(p, g, 0.01, 0.9, 0.999, 1e-8, 0.1, t, s[0], s[1], None, False),
    ),
    "adamw_amsgrad": (
        lambda ps: torch.optim.AdamW(ps, lr=0.01, betas=(0.9, 0.999), eps=1e-8, weight_decay=0.1, amsgrad=True),
        3,
        lambda p, g, s, t: tc.AdamWstep(p, g, 0.01, 0.9, 0.999, 1e-8, 0.1, t, s[0], s[1], s[2], True),
    ),
    "adamax": (
        lambda ps: torch.optim.Adamax(ps, lr=0.02, betas=(0.9, 0.999), eps=1e-8),
        2,
        lambda p, g, s, t: tc.AdamMaxStep(p, g, 0.02, 0.9, 0.999, 1e-8, t, s[0], s[1]),
    ),
    "rmsprop": (
        lambda ps: torch.optim.RMSprop(ps, lr=0.01, alpha=0.99, eps=1e-8),
        1,
        lambda p, g, s, t: tc.RmsPropStep(p, g, 0.01, 0.99, 1e-8, s[0]),
    ),
    "adadelta": (
        lambda ps: torch.optim.Adadelta(ps, lr=1.0, rho=0.9, eps=1e-6),
        2,
        lambda p, g, s, t: tc.AdamDeltaStep(p, g, 1, 0.9, 1e-6, s[0], s[1]),
    ),
    "adagrad": (
        lambda ps: torch.optim.Adagrad(ps, lr=0.1, eps=1e-10),
        1,
        lambda p, g, s, t: tc.AdamGradStep(p, g, 0.1, 1e-10, s[0]),
    ),
    "sgd": (
        lambda ps: torch.optim.SGD(ps, lr=0.1),
        1,
        lambda p, g, s, t: tc.SGDstep(p, g, 0.1, s[0], 0, False),
    ),
    "sgd_momentum": (
        lambda ps: torch.optim.SGD(ps, lr=0.1, momentum=0.9),
        1,
        lambda p, g, s, t: tc.SGDstep(p, g, 0.1, s[0], 0.9, 0),
    ),
    "sgd_nesterov": (
        lambda ps: torch.optim.SGD(ps, lr=0.1, momentum=0.9, nesterov=True),
        1,
        lambda p, g, s, t: tc.SGDstep(p, g, 0.1, s[0], 0.9, np.bool_(True)),
    ),
}
TOLS = {"float32": dict(rtol=1e-5, atol=1e-6), "float64": dict(rtol=1e-12, atol=1e-14), "bfloat16": dict(rtol=2e-2, atol=2e-2)}


@pytest.mark.parametrize("name", list(CASES))
@pytest.mark.parametrize("dtype", ["float32", "float64", "bfloat16"])
@pytest.mark.parametrize("shape", [(7,), (2, 20000)])
def test_steps_match_torch(name, dtype, shape):
    make, nstate, call = CASES[name]
    p0 = RNG.standard_normal(shape)
    grads = [RNG.standard_normal(shape) for _ in range(STEPS)]
    tdt = {"float32": torch.float32, "float64": torch.float64, "bfloat16": torch.bfloat16}[dtype]
    tp = torch.tensor(p0, dtype=tdt, requires_grad=True)
    opt = make([tp])
    p = core(p0, dtype, requires_grad=True)  # parameters require grad
    states = [zeros_like_core(p0, dtype) for _ in range(nstate)]
    for t, g in enumerate(grads, start=1):
        tp.grad = torch.tensor(g, dtype=tdt)
        opt.step()
        assert call(p, core(g, dtype), states, t) is None
        np.testing.assert_allclose(val(p), tp.detach().double().numpy(), **TOLS[dtype])
    assert p.requires_grad


def test_adam_state_tensors_hold_moments():
    p0, g = RNG.standard_normal(5), RNG.standard_normal(5)
    p, m, v = core(p0), core(np.zeros(5)), core(np.zeros(5))
    tc.Adamstep(p, core(g), 1, 0.9, 0.99, 0, 1, m, v, None, False)
    np.testing.assert_allclose(val(m), 0.1 * g)
    np.testing.assert_allclose(val(v), 0.01 * g * g)
    np.testing.assert_allclose(val(p), p0 - np.sign(g), rtol=1e-12)  # bias-corrected unit step


def test_gradient_of_other_dtype_and_strided_is_converted():
    p0, g = RNG.standard_normal((4, 3)), RNG.standard_normal((3, 4))
    p, buf = core(p0, "float32"), core(np.zeros((4, 3)), "float32")
    g_t = _core.torvane.autograd.transpose(core(g), 0, 1)  # float64, non-contiguous
    tc.SGDstep(p, g_t, 0.5, buf, 0, False)
    np.testing.assert_allclose(val(p), (p0 - 0.5 * g.T).astype(np.float32), rtol=1e-6, atol=1e-6)


ERRORS = [
    (lambda p, s: tc.SGDstep(p, core(np.zeros(3)), 0.1, s, 0, False), ValueError),  # size
    (lambda p, s: tc.SGDstep(p, core(np.zeros(4)), 0.1, core(np.zeros(4), "float32"), 0, False), TypeError),
    (lambda p, s: tc.SGDstep(p, core(np.zeros(4)), 0.1j, s, 0, False), TypeError),
    (lambda p, s: tc.SGDstep(p, core(np.zeros(4)), "0.1", s, 0, False), TypeError),
    (lambda p, s: tc.Adamstep(p, core(np.zeros(4)), 0.1, 0.9, 0.99, 1e-8, 0, s, s, None, False), ValueError),
    (lambda p, s: tc.Adamstep(p, core(np.zeros(4)), 0.1, 0.9, 0.99, 1e-8, 1.0, s, s, None, False), TypeError),
    (lambda p, s: tc.Adamstep(p, core(np.zeros(4)), 0.1, 0.9, 0.99, 1e-8, 1, s, s, None, True), ValueError),
    (lambda p, s: tc.AdamGradStep(core(np.zeros(4, np.int64)), core(np.zeros(4)), 0.1, 1e-8, s), TypeError),
    (lambda p, s: tc.RmsPropStep(p, core(np.zeros(4, complex)), 0.1, 0.9, 1e-8, s), TypeError),
]


@pytest.mark.parametrize("call,exc", ERRORS)
def test_errors(call, exc):
    p, s = core(np.zeros(4)), core(np.zeros(4))
    with pytest.raises(exc):
        call(p, s)


def test_non_contiguous_state_refused():
    p = core(np.zeros((2, 2)))
    s = _core.torvane.autograd.transpose(core(np.zeros((2, 2))), 0, 1)
    with pytest.raises(ValueError):
        tc.AdamGradStep(p, core(np.zeros((2, 2))), 0.1, 1e-8, s)
