"""Adamax, the infinity-norm variant of Adam."""

from pytorvane.backends import global_backend
from pytorvane.optim.optimizer import Optimizer

__all__ = ["Adamax"]


class Adamax(Optimizer):
    """Adamax: Adam with the infinity norm of the gradients in the denominator.

    Args:
        params: the parameters of the model to be optimized.
        lr: the learning rate.
        beta1, beta2: the coefficients of the running averages kept in the
            two state tensors.
        epsilon: the term added to the denominator to improve numerical stability.

    Every hyper-parameter is read from the object's attributes at each update.
    """

    _state_keys = ("ms", "vs")

    def __init__(self, params, lr=0.01, beta1=0.9, beta2=0.999, epsilon=1e-8):
        self.beta1 = beta1
        self.beta2 = beta2
        self.epsilon = epsilon
        self.t = 0
        defaults = {"lr": lr, "beta1": beta1, "beta2": beta2, "epsilon": epsilon, "t": 0}
        super().__init__(params, lr, defaults)

    def __init_groups(self, group, params_with_grad, grads, ms, vs, state_steps):
        global_backend.adamax_init_params(self, group, params_with_grad, grads, ms, vs, state_steps)

    def update_params(self):
        for group in self.param_groups:
            params, grads, ms, vs, state_steps = [], [], [], [], []
            self.__init_groups(group, params, grads, ms, vs, state_steps)
            global_backend.adamax(params, grads, ms, vs, state_steps, self.lr, self.beta1, self.beta2, self.epsilon)
