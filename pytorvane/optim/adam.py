"""Adam and AdamW."""

from pytorvane.backends import global_backend
from pytorvane.optim.optimizer import Optimizer

__all__ = ["Adam", "AdamW"]


class _AdamFamily(Optimizer):
    """What Adam and AdamW share: the settings, the state each parameter
    keeps, the update of each group in turn and the AMSGrad switches. A class
    of the family gives its defaults and ``_update_group(group, lists)``, the
    init and step operations of its own backend pair."""

    _moment_keys = ("ms", "vs", "max_vcaps")
    _state_keys = ("ms", "vs")
    # The running maximum is made by the first update that finds the group's
    # "amsgrad" on and stays when it is switched off; a state saved without
    # it and loaded with AMSGrad on gets it at its next update, as a run that
    # switches AMSGrad on there.
    _optional_state_keys = ("max_vcaps",)

    def __init__(self, params, lr, beta1, beta2, epsilon, **decay_and_amsgrad):
        # ``decay_and_amsgrad``: "weight_decay" and "amsgrad", set as
        # attributes in the order the class gives them.
        decay_and_amsgrad["amsgrad"] = bool(decay_and_amsgrad["amsgrad"])
        self.beta1 = beta1
        self.beta2 = beta2
        self.epsilon = epsilon
        self.t = 0
        for name, value in decay_and_amsgrad.items():
            setattr(self, name, value)
        defaults = {"lr": lr, "beta1": beta1, "beta2": beta2, "epsilon": epsilon,
                    "weight_decay": self.weight_decay, "t": 0, "amsgrad": self.amsgrad}
        super().__init__(params, lr, defaults)

    def _check_settings_agree(self, lookup, groups, where):
        # The object's flag chooses the AMSGrad step, the group's whether its
        # parameters get the "max_vcaps" that step reads: a step with the one
        # on and the other off has no running maximum to read.
        if not lookup("amsgrad", False):
            return
        for position, group in enumerate(groups):
            if not group.get("amsgrad", False):
                raise ValueError(f'parameter group {position}{where}: "amsgrad" is off, but the '
                                 'optimizer\'s amsgrad is on: its step reads the "max_vcaps" state, which a group '
                                 'makes only with its "amsgrad" on; switch both')

    def update_params(self):
        for group in self.param_groups:
            self._update_group(group, ([], [], [], [], [], []))


class Adam(_AdamFamily):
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

    def __init__(self, params, lr=0.01, beta1=0.9, beta2=0.999, epsilon=1e-8, weight_decay=0, amsgrad=False):
        super().__init__(params, lr, beta1, beta2, epsilon, amsgrad=amsgrad, weight_decay=weight_decay)

    def __init_groups(self, group, params_with_grad, grads, ms, vs, max_vcaps, state_steps):
        global_backend.adam_init_params(self, group, params_with_grad, grads, ms, vs, max_vcaps, state_steps)

    def _update_group(self, group, lists):
        self.__init_groups(group, *lists)
        global_backend.adam(*lists, self.weight_decay, self.lr, self.beta1, self.beta2, self.epsilon, self.amsgrad)


class AdamW(_AdamFamily):
    """Implements AdamW algorithm.

    Adam with decoupled weight decay: the parameter shrinks by
    ``lr * weight_decay`` of itself at each update. The arguments are those of
    ``Adam``. The learning rate, betas, epsilon and weight decay are read from
    each parameter group at every update, so a group's values may be changed
    between updates.
    """

    def __init__(self, params, lr=0.01, beta1=0.9, beta2=0.999, epsilon=1e-8, weight_decay=0.01, amsgrad=False):
        super().__init__(params, lr, beta1, beta2, epsilon, weight_decay=weight_decay, amsgrad=amsgrad)

    def __init_groups(self, group, params_with_grad, grads, ms, vs, max_vcaps, state_steps):
        global_backend.adamw_init_params(self, group, params_with_grad, grads, ms, vs, max_vcaps, state_steps)

    def _update_group(self, group, lists):
        self.__init_groups(group, *lists)
        global_backend.adamw(*lists, group["lr"], group["beta1"], group["beta2"], group["epsilon"],
                             group["weight_decay"], self.amsgrad)
