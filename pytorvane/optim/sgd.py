"""Stochastic gradient descent with optional (Nesterov) momentum."""

from pytorvane.backends import global_backend
from pytorvane.optim.optimizer import Optimizer

__all__ = ["SGD"]


class SGD(Optimizer):
    """Stochastic gradient descent.

    Args:
        params: the parameters of the model to be optimized.
        lr: the learning rate.
        momentum: the momentum factor (0: plain gradient steps).
        nesterov: enables Nesterov momentum.

    Every hyper-parameter is read from the object's attributes at each update.
    """

    _state_keys = ("ms",)

    def __init__(self, params, lr=0.01, momentum=0, nesterov=False):
        self.t = 0
        self.momentum = momentum
        self.nesterov = nesterov
        defaults = {"lr": lr, "momentum": momentum, "nesterov": nesterov, "t": 0}
        super().__init__(params, lr, defaults)

    def __init_groups(self, group, params_with_grad, grads, ms, state_steps):
        global_backend.sgd_init_params(self, group, params_with_grad, grads, ms, state_steps)

    def update_params(self):
        for group in self.param_groups:
            params_with_grad, grads, ms, state_steps = [], [], [], []
            self.__init_groups(group, params_with_grad, grads, ms, state_steps)
            global_backend.sgd(params_with_grad, grads, ms, self.lr, self.momentum, self.nesterov)
