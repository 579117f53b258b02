"""Optimizer updates of the native autograd backend.

``OptimizerOps`` holds, for each gradient method, a pair of static operations
that the optimizers call once per parameter group and update; the backend
class in ``_gradflow_impl`` adopts them under the same names.

- ``<method>_init_params(optimizer, group, lists...)`` walks the group's
  parameters, keeps those that have a gradient, creates each one's state in
  ``optimizer.state`` the first time it is seen, and fills the caller's empty
  lists position by position.
- ``<method>(lists..., hyper-parameters)`` makes one fused core call per
  parameter; the core updates the parameter and its state tensors in place.

Every gradient is checked against its parameter (shape and dtype) before any
state is created or advanced, so a refused update changes nothing.
"""

from __future__ import annotations

from pytorvane import _core
from pytorvane.dtype import kfloat32
from pytorvane.native.utils import bind_on_first_call, copy_grad_flag, tensor_class

torvane_core = _core.torvane

# The dtypes the fused steps update.
_REAL_FLOATING = ("float32", "float64", "bfloat16")

_tensor_class = tensor_class
to_tensor = bind_on_first_call(globals(), "to_tensor")


def _collect(group, params_with_grad, grads):
    """Appends the group's parameters that have a gradient, and the gradients.

    Raises before anything is appended to the optimizer's state when a
    gradient's shape or dtype differs from its parameter's; the message names
    the parameter's position in the group."""
    qtensor = _tensor_class()
    for position, p in enumerate(group["params"]):
        if not isinstance(p, qtensor):
            continue
        g = p.grad
        if g is None:
            continue
        pd, gd = p.data, g.data
        if pd.dtype.name not in _REAL_FLOATING:
            raise TypeError(f"parameter {position} of the group must have a real floating dtype, got {pd.dtype.name}")
        if not pd.is_contiguous():
            raise ValueError(f"parameter {position} of the group must be contiguous (it is updated in place)")
        if gd.shape != pd.shape:
            raise ValueError(f"the gradient of parameter {position} of the group has shape {list(gd.shape)}, "
                             f"the parameter {list(pd.shape)}")
        if gd.dtype != pd.dtype:
            raise TypeError(f"the gradient of parameter {position} of the group has dtype {gd.dtype.name}, "
                            f"the parameter {pd.dtype.name}")
        params_with_grad.append(p)
        grads.append(g)


def _init_states(optimizer, params, keys, lists, state_steps, count, zeros):
    """State "step" and the zero tensors ``keys`` of each parameter, created on
    first sight; appends the state tensors to ``lists`` and the step (raised
    by one when ``count``) to ``state_steps``."""
    all_state = optimizer.state
    for p in params:
        state = all_state[p]
        if len(state) == 0:
            state["step"] = 0
            for key in keys:
                state[key] = zeros(p, None)
        for key, out in zip(keys, lists):
            out.append(state[key])
        if count:
            state["step"] = state["step"] + 1
        state_steps.append(state["step"])


def _adam_init(optimizer, params, ms, vs, max_vcaps, state_steps, amsgrad, zeros, moment_dtype):
    all_state = optimizer.state
    for p in params:
        state = all_state[p]
        new = len(state) == 0
        if new or (amsgrad and "max_vcaps" not in state):
            state_dtype = moment_dtype(p)
            if new:
                state["step"] = 0
                state["ms"] = zeros(p, state_dtype)
                state["vs"] = zeros(p, state_dtype)
            if amsgrad:
                # Also when AMSGrad was switched on after the state was made:
                # the running maximum starts at zero as it would have.
                state["max_vcaps"] = zeros(p, state_dtype)
        ms.append(state["ms"])
        vs.append(state["vs"])
        if amsgrad:
            max_vcaps.append(state["max_vcaps"])
        state["step"] = state["step"] + 1
        state_steps.append(state["step"])


def init_params_operations(collect, zeros, moment_dtype):
    """The seven ``<method>_init_params`` operations of a backend,
    ``check_optimizer_params(param_groups)`` and
    ``optimizer_state_zeros(p, moment)``, from its
    ``collect(group, params_with_grad, grads)`` (the parameters that have a
    gradient, checked), ``zeros(p, dtype)`` (a zero state tensor like ``p``;
    dtype None keeps ``p``'s) and ``moment_dtype(p)`` (the dtype of Adam's
    moments, None for ``p``'s own)."""

    def adam_init_params(self, group, params_with_grad, grads, ms, vs, max_vcaps, state_steps):
        collect(group, params_with_grad, grads)
        _adam_init(self, params_with_grad, ms, vs, max_vcaps, state_steps, group["amsgrad"], zeros, moment_dtype)

    def adamw_init_params(self, group, params_with_grad, grads, ms, vs, max_vcaps, state_steps):
        collect(group, params_with_grad, grads)
        _adam_init(self, params_with_grad, ms, vs, max_vcaps, state_steps, group["amsgrad"], zeros, moment_dtype)

    def adamax_init_params(self, group, params_with_grad, grads, ms, vs, state_steps):
        collect(group, params_with_grad, grads)
        _init_states(self, params_with_grad, ("ms", "vs"), (ms, vs), state_steps, True, zeros)

    def rmsprop_init_params(self, group, params_with_grad, grads, E, state_steps):
        collect(group, params_with_grad, grads)
        _init_states(self, params_with_grad, ("E",), (E,), state_steps, True, zeros)

    def adadelta_init_params(self, group, params_with_grad, grads, E, A, state_steps):
        collect(group, params_with_grad, grads)
        _init_states(self, params_with_grad, ("E", "A"), (E, A), state_steps, True, zeros)

    def adagrad_init_params(self, group, params_with_grad, grads, G, state_steps):
        collect(group, params_with_grad, grads)
        _init_states(self, params_with_grad, ("G",), (G,), state_steps, True, zeros)

    def sgd_init_params(self, group, params_with_grad, grads, ms, state_steps):
        # SGD keeps no step count: "step" stays 0.
        collect(group, params_with_grad, grads)
        _init_states(self, params_with_grad, ("ms",), (ms,), state_steps, False, zeros)

    def check_optimizer_params(param_groups):
        # Every group is checked before the first update, so a refused step
        # leaves every parameter and step count as it was.
        for group in param_groups:
            collect(group, [], [])

    def optimizer_state_zeros(p, moment):
        # A state tensor for p as the updates make one (a loaded state is
        # copied into it): p's dtype, or Adam's moment dtype when ``moment``.
        return zeros(p, moment_dtype(p) if moment else None)

    return {f.__name__: f for f in (check_optimizer_params, optimizer_state_zeros, adam_init_params, adamw_init_params, adamax_init_params, rmsprop_init_params,
                                    adadelta_init_params, adagrad_init_params, sgd_init_params)}


def check_max_vcaps(params, max_vcaps):
    # The step's AMSGrad switch is on, but the init operation collected the
    # running maxima only for a group whose "amsgrad" is on.
    if len(max_vcaps) != len(params):
        raise ValueError(f'amsgrad is on, but {len(max_vcaps)} of {len(params)} parameters have the "max_vcaps" '
                         'state: the group\'s "amsgrad" must be on as well')


def _native_zeros(p, dtype):
    # On the native core whatever backend is active; the flag as zeros_like gives it.
    return copy_grad_flag(p, to_tensor(_core.Tensor.zeros(p.shape, p.device, p.dtype if dtype is None else dtype)))


def _native_moment_dtype(p):
    # Parameters of bfloat16 on a GPU keep their moments in float32.
    return kfloat32 if str(p.dtype) == "bfloat16" and p.is_cuda else None


class OptimizerOps:
    """Fused update steps of the gradient optimizers; the state-creating
    ``<method>_init_params`` operations are attached below the class."""

    @staticmethod
    def adam(params, grads, ms, vs, max_vcaps, state_steps, weight_decay, lr, beta1, beta2, epsilon, amsgrad):
        step = torvane_core.Adamstep
        decay = weight_decay != 0
        if amsgrad:
            check_max_vcaps(params, max_vcaps)
            for p, g, m, v, mx, t in zip(params, grads, ms, vs, max_vcaps, state_steps):
                if decay:
                    g = g + p * weight_decay  # L2 penalty; the stored gradient stays as it is
                step(p.data, g.data, lr, beta1, beta2, epsilon, t, m.data, v.data, mx.data, True)
        else:
            for p, g, m, v, t in zip(params, grads, ms, vs, state_steps):
                if decay:
                    g = g + p * weight_decay
                step(p.data, g.data, lr, beta1, beta2, epsilon, t, m.data, v.data, None, False)

    @staticmethod
    def adamw(params, grads, ms, vs, max_vcaps, state_steps, lr, beta1, beta2, epsilon, weight_decay, amsgrad):
        step = torvane_core.AdamWstep
        if amsgrad:
            check_max_vcaps(params, max_vcaps)
            for p, g, m, v, mx, t in zip(params, grads, ms, vs, max_vcaps, state_steps):
                step(p.data, g.data, lr, beta1, beta2, epsilon, weight_decay, t, m.data, v.data, mx.data, True)
        else:
            for p, g, m, v, t in zip(params, grads, ms, vs, state_steps):
                step(p.data, g.data, lr, beta1, beta2, epsilon, weight_decay, t, m.data, v.data, None, False)

    @staticmethod
    def adamax(params, grads, ms, vs, state_steps, lr, beta1, beta2, epsilon):
        step = torvane_core.AdamMaxStep
        for p, g, m, v, t in zip(params, grads, ms, vs, state_steps):
            step(p.data, g.data, lr, beta1, beta2, epsilon, t, m.data, v.data)

    @staticmethod
    def rmsprop(params, grads, E, state_steps, lr, beta, epsilon):
        step = torvane_core.RmsPropStep
        for p, g, e in zip(params, grads, E):
            step(p.data, g.data, lr, beta, epsilon, e.data)

    @staticmethod
    def adadelta(params, grads, E, A, state_steps, lr, beta, epsilon):
        step = torvane_core.AdamDeltaStep
        for p, g, e, a in zip(params, grads, E, A):
            step(p.data, g.data, lr, beta, epsilon, e.data, a.data)

    @staticmethod
    def adagrad(params, grads, G, state_steps, lr, epsilon):
        step = torvane_core.AdamGradStep
        for p, g, gs in zip(params, grads, G):
            step(p.data, g.data, lr, epsilon, gs.data)

    @staticmethod
    def sgd(params, grads, ms, lr, momentum, nesterov):
        step = torvane_core.SGDstep
        for p, g, m in zip(params, grads, ms):
            step(p.data, g.data, lr, m.data, momentum, nesterov)


__all__ = ["OptimizerOps"]


for _name, _operation in init_params_operations(_collect, _native_zeros, _native_moment_dtype).items():
    setattr(OptimizerOps, _name, staticmethod(_operation))
