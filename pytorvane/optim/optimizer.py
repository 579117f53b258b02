"""Base class of the gradient optimizers."""

from collections import defaultdict

from pytorvane.backends import global_backend
from pytorvane.tensor import QTensor
from pytorvane.tensor.utils import zero_grads

__all__ = ["Optimizer"]


class Optimizer:
    """Holds the parameters to optimise, grouped with their hyper-parameters.

    ``params`` is an iterable of parameters, or of dictionaries each holding a
    group's parameters under "params" and, optionally, the group's own
    hyper-parameters; ``defaults`` fills in every hyper-parameter a group does
    not give. A subclass implements ``update_params()`` (one update of every
    group); ``step()`` and ``_step()`` run it.

    Attributes: ``params`` (every parameter, in order), ``param_groups``
    (list of dictionaries), ``lr``, ``defaults`` and ``state`` (per-parameter
    dictionaries, created empty on first access).
    """

    def __init__(self, params, lr=0.01, defaults=None) -> None:
        if isinstance(params, (QTensor, dict)):
            raise TypeError(
                "params should be an iterable of parameters or of parameter groups, got "
                + type(params).__name__
            )
        self.lr = lr
        self.defaults = dict(defaults) if defaults is not None else {"lr": lr}
        self.param_groups = []
        self.params = []
        self.state = defaultdict(dict)
        entries = list(params)
        if entries and all(isinstance(entry, dict) for entry in entries):
            for group in entries:
                self.add_param_group(group)
        elif any(isinstance(entry, dict) for entry in entries):
            raise TypeError("params mixes parameters and parameter groups")
        else:
            self.add_param_group({"params": entries})

    def add_param_group(self, group: dict) -> None:
        if "params" not in group:
            raise KeyError('a parameter group needs its parameters under "params"')
        params = group["params"]
        params = [params] if isinstance(params, QTensor) else list(params)
        # Identity, not equality: QTensor's == compares elements.
        seen = {id(p) for p in self.params}
        for p in params:
            if id(p) in seen:
                raise ValueError("a parameter appears more than once in the optimizer's parameters; "
                                 "each would be updated once per listing")
            seen.add(id(p))
        self.param_groups.append({**self.defaults, **group, "params": params})
        self.params.extend(params)

    def update_params(self) -> None:
        raise NotImplementedError(f"{type(self).__name__} does not define update_params()")

    def step(self) -> None:
        """One update of every parameter from its accumulated gradient; a
        parameter or gradient the update refuses raises before any update."""
        global_backend.check_optimizer_params(self.param_groups)
        self.update_params()

    def _step(self) -> None:
        global_backend.check_optimizer_params(self.param_groups)
        self.update_params()

    def zero_grad(self) -> None:
        """Set the accumulated gradient of every parameter to zero in place."""
        zero_grads(self.params)
