"""Adagrad."""

from pytorvane.backends import global_backend
from pytorvane.optim.optimizer import Optimizer

__all__ = ["Adagrad"]


class Adagrad(Optimizer):
    """Adagrad: the gradient scaled by the root of the sum of all squared
    gradients so far.

    Args:
        params: the parameters of the model to be optimized.
        lr: the learning rate.
        epsilon: the term added to the denominator to improve numerical stability.

    Every hyper-parameter is read from the object's attributes at each update.
    """

    _state_keys = ("G",)

    def __init__(self, params, lr=0.01, epsilon=1e-8):
        self.epsilon = epsilon
        self.t = 0
        defaults = {"lr": lr, "epsilon": epsilon, "t": 0}
        super().__init__(params, lr, defaults)

    def __init_groups(self, group, params_with_grad, grads, G, state_steps):
        global_backend.adagrad_init_params(self, group, params_with_grad, grads, G, state_steps)

    def update_params(self):
        for group in self.param_groups:
            params_with_grad, grads, G, state_steps = [], [], [], []
            self.__init_groups(group, params_with_grad, grads, G, state_steps)
            global_backend.adagrad(params_with_grad, grads, G, state_steps, self.lr, self.epsilon)
