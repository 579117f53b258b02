"""Optimizer updates of the torch backend.

For each gradient method a pair of functions, called by the optimizers once
per parameter group and update through the active backend:

- ``<method>_init_params(optimizer, group, lists...)`` walks the group's
  parameters, keeps those that have a gradient, creates each one's state in
  ``optimizer.state`` the first time it is seen, and fills the caller's empty
  lists position by position.
- ``<method>(lists..., hyper-parameters)`` updates every listed parameter and
  its state tensors in place, with torch's single-tensor formulas (the same
  as the native backend's fused kernels).

A parameter is a ``QTensor`` holding a torch tensor or a raw torch tensor (as
the torch-flavour layers hand them over); state tensors are torch tensors.
Every gradient is checked against its parameter before any state is created
or advanced, so a refused update changes nothing.
"""

from __future__ import annotations

import functools
import math

try:
    import torch
except ImportError:  # the module loads without torch; the steps then fail when called
    torch = None

from pytorvane.native.autograd._gradflow_optim import check_max_vcaps, init_params_operations
from pytorvane.native.utils import tensor_class

__all__ = [
    "check_optimizer_params", "optimizer_state_zeros", "adam_init_params", "adamw_init_params", "adamax_init_params", "rmsprop_init_params", "adadelta_init_params",
    "adagrad_init_params", "sgd_init_params", "adam", "adamw", "adamax", "rmsprop", "adadelta", "adagrad", "sgd",
]


def _without_grad(step):
    """Runs ``step`` outside the autograd graph: the updates are in place on
    leaf tensors that require a gradient."""
    @functools.wraps(step)
    def run(*args, **kwargs):
        with torch.no_grad():
            return step(*args, **kwargs)
    return run


def _raw(x):
    """The torch tensor of a parameter, gradient or state entry."""
    return x if isinstance(x, torch.Tensor) else x.data


def _dtype_name(dtype):
    return str(dtype).replace("torch.", "")


def _collect(group, params_with_grad, grads):
    """Appends the group's parameters that have a gradient, and the gradients.

    Raises before anything is appended when a gradient's shape or dtype differs
    from its parameter's or the parameter is not of a real floating dtype; the
    message names the parameter's position in the group."""
    qtensor = tensor_class()
    for position, p in enumerate(group["params"]):
        if not isinstance(p, (qtensor, torch.Tensor)):
            continue
        g = p.grad
        if g is None:
            continue
        pd, gd = _raw(p), _raw(g)
        if not pd.is_floating_point():
            raise TypeError(f"parameter {position} of the group must have a real floating dtype, "
                            f"got {_dtype_name(pd.dtype)}")
        if gd.shape != pd.shape:
            raise ValueError(f"the gradient of parameter {position} of the group has shape {list(gd.shape)}, "
                             f"the parameter {list(pd.shape)}")
        if gd.dtype != pd.dtype:
            raise TypeError(f"the gradient of parameter {position} of the group has dtype {_dtype_name(gd.dtype)}, "
                            f"the parameter {_dtype_name(pd.dtype)}")
        params_with_grad.append(p)
        grads.append(g)


def _zeros(p, dtype=None):
    # A normal tensor also when made under inference mode (a first step or a
    # load there): the later updates outside it write into it in place.
    with torch.inference_mode(False):
        return torch.zeros_like(_raw(p), dtype=dtype, memory_format=torch.contiguous_format)


def _moment_dtype(p):
    # Parameters of bfloat16 on a GPU keep their moments in float32.
    pd = _raw(p)
    return torch.float32 if pd.dtype == torch.bfloat16 and pd.is_cuda else None


# The state bookkeeping is the native backend's, over torch tensors.
_init_params = init_params_operations(_collect, _zeros, _moment_dtype)
check_optimizer_params = _init_params["check_optimizer_params"]
optimizer_state_zeros = _init_params["optimizer_state_zeros"]
adam_init_params = _init_params["adam_init_params"]
adamw_init_params = _init_params["adamw_init_params"]
adamax_init_params = _init_params["adamax_init_params"]
rmsprop_init_params = _init_params["rmsprop_init_params"]
adadelta_init_params = _init_params["adadelta_init_params"]
adagrad_init_params = _init_params["adagrad_init_params"]
sgd_init_params = _init_params["sgd_init_params"]


def _check_steps(op, state_steps):
    # The bias corrections divide by 1 - beta**step.
    for step in state_steps:
        if step < 1:
            raise ValueError(f"{op}: step must be >= 1, got {step}")


def _adam_update(p, g, m, v, mx, step, lr, beta1, beta2, epsilon):
    # m = b1*m + (1-b1)*g;  v = b2*v + (1-b2)*g^2;  v_hat = max(mx, v) with AMSGrad
    # p -= lr/(1-b1^t) * m / (sqrt(v_hat)/sqrt(1-b2^t) + eps)
    m.mul_(beta1).add_(g, alpha=1 - beta1)
    v.mul_(beta2).addcmul_(g, g, value=1 - beta2)
    if mx is not None:
        torch.maximum(mx, v, out=mx)
        v = mx
    denom = (v.sqrt() / math.sqrt(1 - beta2 ** step)).add_(epsilon)
    p.addcdiv_(m, denom, value=-lr / (1 - beta1 ** step))


def _adam_lists(op, params, grads, ms, vs, max_vcaps, state_steps, amsgrad):
    _check_steps(op, state_steps)
    if amsgrad:
        check_max_vcaps(params, max_vcaps)
        return zip(params, grads, ms, vs, max_vcaps, state_steps)
    return ((p, g, m, v, None, t) for p, g, m, v, t in zip(params, grads, ms, vs, state_steps))


@_without_grad
def adam(params, grads, ms, vs, max_vcaps, state_steps, weight_decay, lr, beta1, beta2, epsilon, amsgrad):
    decay = weight_decay != 0
    for p, g, m, v, mx, t in _adam_lists("Adamstep", params, grads, ms, vs, max_vcaps, state_steps, amsgrad):
        p, g = _raw(p), _raw(g)
        if decay:
            g = g + p * weight_decay  # L2 penalty; the stored gradient stays as it is
        _adam_update(p, g, _raw(m), _raw(v), None if mx is None else _raw(mx), t, lr, beta1, beta2, epsilon)


@_without_grad
def adamw(params, grads, ms, vs, max_vcaps, state_steps, lr, beta1, beta2, epsilon, weight_decay, amsgrad):
    for p, g, m, v, mx, t in _adam_lists("AdamWstep", params, grads, ms, vs, max_vcaps, state_steps, amsgrad):
        p = _raw(p)
        p.mul_(1 - lr * weight_decay)  # decoupled decay
        _adam_update(p, _raw(g), _raw(m), _raw(v), None if mx is None else _raw(mx), t, lr, beta1, beta2, epsilon)


@_without_grad
def adamax(params, grads, ms, vs, state_steps, lr, beta1, beta2, epsilon):
    # m = b1*m + (1-b1)*g;  u = max(b2*u, |g| + eps);  p -= lr/(1-b1^t) * m / u
    _check_steps("AdamMaxStep", state_steps)
    for p, g, m, u, t in zip(params, grads, ms, vs, state_steps):
        p, g, m, u = _raw(p), _raw(g), _raw(m), _raw(u)
        m.mul_(beta1).add_(g, alpha=1 - beta1)
        torch.maximum(u.mul_(beta2), g.abs().add_(epsilon), out=u)
        p.addcdiv_(m, u, value=-lr / (1 - beta1 ** t))


@_without_grad
def rmsprop(params, grads, E, state_steps, lr, beta, epsilon):
    # E = b*E + (1-b)*g^2;  p -= lr * g / (sqrt(E) + eps)
    for p, g, e in zip(params, grads, E):
        p, g, e = _raw(p), _raw(g), _raw(e)
        e.mul_(beta).addcmul_(g, g, value=1 - beta)
        p.addcdiv_(g, e.sqrt().add_(epsilon), value=-lr)


@_without_grad
def adadelta(params, grads, E, A, state_steps, lr, beta, epsilon):
    # E = b*E + (1-b)*g^2;  d = sqrt(A + eps) / sqrt(E + eps) * g;
    # A = b*A + (1-b)*d^2;  p -= lr * d
    for p, g, e, a in zip(params, grads, E, A):
        p, g, e, a = _raw(p), _raw(g), _raw(e), _raw(a)
        e.mul_(beta).addcmul_(g, g, value=1 - beta)
        d = (a + epsilon).sqrt_().div_((e + epsilon).sqrt_()).mul_(g)
        a.mul_(beta).addcmul_(d, d, value=1 - beta)
        p.add_(d, alpha=-lr)


@_without_grad
def adagrad(params, grads, G, state_steps, lr, epsilon):
    # G += g^2;  p -= lr * g / (sqrt(G) + eps)
    for p, g, s in zip(params, grads, G):
        p, g, s = _raw(p), _raw(g), _raw(s)
        s.addcmul_(g, g)
        p.addcdiv_(g, s.sqrt().add_(epsilon), value=-lr)


@_without_grad
def sgd(params, grads, ms, lr, momentum, nesterov):
    # Momentum 0: p -= lr*g. Else buf = mu*buf + g (zero at first, so step 1
    # gives buf = g); p -= lr * (g + mu*buf) with Nesterov, lr * buf without.
    for p, g, buf in zip(params, grads, ms):
        p, g = _raw(p), _raw(g)
        if momentum == 0:
            p.add_(g, alpha=-lr)
            continue
        buf = _raw(buf).mul_(momentum).add_(g)
        p.add_(g.add(buf, alpha=momentum) if nesterov else buf, alpha=-lr)
