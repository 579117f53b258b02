"""Adadelta."""

from pytorvane.backends import global_backend
from pytorvane.optim.optimizer import Optimizer

__all__ = ["Adadelta"]


class Adadelta(Optimizer):
    """ADADELTA: An Adaptive Learning Rate Method.

    Args:
        params: the parameters of the model to be optimized.
        lr: the learning rate (a factor on each computed update).
        beta: the coefficient for computing a running average of squared gradients.
        epsilon: the term added to the denominator to improve numerical stability.

    Every hyper-parameter is read from the object's attributes at each update.
    """

    _state_keys = ("E", "A")

    def __init__(self, params, lr=0.01, beta=0.99, epsilon=1e-8):
        self.epsilon = epsilon
        self.beta = beta
        self.t = 0
        defaults = {"lr": lr, "epsilon": epsilon, "beta": beta, "t": 0}
        super().__init__(params, lr, defaults)

    def __init_groups(self, group, params_with_grad, grads, E, A, state_steps):
        global_backend.adadelta_init_params(self, group, params_with_grad, grads, E, A, state_steps)

    def update_params(self):
        for group in self.param_groups:
            params_with_grad, grads, E, A, state_steps = [], [], [], [], []
            self.__init_groups(group, params_with_grad, grads, E, A, state_steps)
            global_backend.adadelta(params_with_grad, grads, E, A, state_steps, self.lr, self.beta, self.epsilon)
