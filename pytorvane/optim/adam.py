"""Adam and AdamW."""

from pytorvane.backends import global_backend
from pytorvane.optim.optimizer import Optimizer

__all__ = ["Adam", "AdamW"]


class Adam(Optimizer):
    """Adam: A Method for Stochastic Optimization.

    Args:
        params: the parameters of the model to be optimized.
        lr: the learning rate.
        beta1, beta2: the coefficients of the running averages of the gradient
            and of its square.
        epsilon: the term added to the denominator to improve numerical stability.
        weight_decay: weight decay as an L2 penalty (added to the gradient).
        amsgrad: whether to use the AMSGrad variant of the algorithm from the
            paper "On the Convergence of Adam and Beyond".

    Every hyper-parameter is read from the object's attributes at each update.
    """

    _moment_keys = ("ms", "vs", "max_vcaps")

    def __init__(self, params, lr=0.01, beta1=0.9, beta2=0.999, epsilon=1e-8, weight_decay=0, amsgrad=False):
        amsgrad = bool(amsgrad)
        self.beta1 = beta1
        self.beta2 = beta2
        self.epsilon = epsilon
        self.t = 0
        self.amsgrad = amsgrad
        self.weight_decay = weight_decay
        defaults = {"lr": lr, "beta1": beta1, "beta2": beta2, "epsilon": epsilon,
                    "weight_decay": weight_decay, "t": 0, "amsgrad": amsgrad}
        super().__init__(params, lr, defaults)

    def __init_groups(self, group, params_with_grad, grads, ms, vs, max_vcaps, state_steps):
        global_backend.adam_init_params(self, group, params_with_grad, grads, ms, vs, max_vcaps, state_steps)

    def update_params(self):
        for group in self.param_groups:
            params, grads, ms, vs, max_vcaps, state_steps = [], [], [], [], [], []
            self.__init_groups(group, params, grads, ms, vs, max_vcaps, state_steps)
            global_backend.adam(params, grads, ms, vs, max_vcaps, state_steps, self.weight_decay, self.lr,
                                self.beta1, self.beta2, self.epsilon, self.amsgrad)


class AdamW(Optimizer):
    """Implements AdamW algorithm.

    Adam with decoupled weight decay: the parameter shrinks by
    ``lr * weight_decay`` of itself at each update. The arguments are those of
    ``Adam``. The learning rate, betas, epsilon and weight decay are read from
    each parameter group at every update, so a group's values may be changed
    between updates.
    """

    _moment_keys = ("ms", "vs", "max_vcaps")

    def __init__(self, params, lr=0.01, beta1=0.9, beta2=0.999, epsilon=1e-8, weight_decay=0.01, amsgrad=False):
        amsgrad = bool(amsgrad)
        self.beta1 = beta1
        self.beta2 = beta2
        self.epsilon = epsilon
        self.t = 0
        self.weight_decay = weight_decay
        self.amsgrad = amsgrad
        defaults = {"lr": lr, "beta1": beta1, "beta2": beta2, "epsilon": epsilon,
                    "weight_decay": weight_decay, "t": 0, "amsgrad": amsgrad}
        super().__init__(params, lr, defaults)

    def __init_groups(self, group, params_with_grad, grads, ms, vs, max_vcaps, state_steps):
        global_backend.adamw_init_params(self, group, params_with_grad, grads, ms, vs, max_vcaps, state_steps)

    def update_params(self):
        for group in self.param_groups:
            params, grads, ms, vs, max_vcaps, state_steps = [], [], [], [], [], []
            self.__init_groups(group, params, grads, ms, vs, max_vcaps, state_steps)
            global_backend.adamw(params, grads, ms, vs, max_vcaps, state_steps, group["lr"], group["beta1"],
                                 group["beta2"], group["epsilon"], group["weight_decay"], self.amsgrad)
