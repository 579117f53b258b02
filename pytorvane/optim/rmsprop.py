"""RMSProp."""

from pytorvane.backends import global_backend
from pytorvane.optim.optimizer import Optimizer

__all__ = ["RMSProp"]


class RMSProp(Optimizer):
    """RMSProp: the gradient scaled by a running root mean square of itself.

    Args:
        params: the parameters of the model to be optimized.
        lr: the learning rate.
        beta: the coefficient used for computing the running average of the
            squared gradient.
        epsilon: the term added to the denominator to improve numerical stability.

    Every hyper-parameter is read from the object's attributes at each update.
    """

    _state_keys = ("E",)

    def __init__(self, params, lr=0.01, beta=0.99, epsilon=1e-8):
        self.t = 0
        self.epsilon = epsilon
        self.beta = beta
        defaults = {"lr": lr, "beta": beta, "epsilon": epsilon, "t": 0}
        super().__init__(params, lr, defaults)

    def __init_groups(self, group, params_with_grad, grads, E, state_steps):
        global_backend.rmsprop_init_params(self, group, params_with_grad, grads, E, state_steps)

    def update_params(self):
        for group in self.param_groups:
            params_with_grad, grads, E, state_steps = [], [], [], []
            self.__init_groups(group, params_with_grad, grads, E, state_steps)
            global_backend.rmsprop(params_with_grad, grads, E, state_steps, self.lr, self.beta, self.epsilon)
