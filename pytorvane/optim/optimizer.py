"""Base class of the gradient optimizers."""

from collections import defaultdict
from collections.abc import Mapping

from pytorvane.backends import global_backend
from pytorvane.tensor import QTensor, zeros_like
from pytorvane.tensor.utils import zero_grads

__all__ = ["Optimizer"]

_STATE_KEYS = ("optimizer", "hyper_parameters", "state", "param_groups")


def check_state_of(optimizer, state_dict, keys=_STATE_KEYS):
    """``ValueError`` unless ``state_dict`` is what ``state_dict()`` gives for
    an optimizer of the class of ``optimizer``."""
    ours = type(optimizer).__name__
    saved = state_dict.get("optimizer", ours) if isinstance(state_dict, Mapping) else ours
    if saved != ours:
        raise ValueError(f"the state is one of {_article(saved)} {saved} optimizer: it does not load into "
                         f"{_article(ours)} {ours}; load it into {_article(saved)} {saved}")
    if not isinstance(state_dict, Mapping) or any(key not in state_dict for key in keys):
        raise ValueError("an optimizer state is a dictionary with the entries " + ", ".join(map(repr, keys))
                         + ", as state_dict() makes it")


def _article(name):
    return "an" if name[:1] in "AEIOU" else "a"


def _shape(t):
    return [int(n) for n in t.shape]


def _state_copy(value):
    """A state tensor of the optimizer's own holding the saved ``value``: made
    as the updates make their state (zeros like it, the gradient flag
    included), then filled; anything else (the step count) as it is."""
    if isinstance(value, QTensor):
        copy = zeros_like(value)
        global_backend._state_dict_copy_helper(copy, value)
        return copy
    if hasattr(value, "detach"):  # a raw torch tensor, as the torch backend keeps its state
        return value.detach().clone()
    return value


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

    # ---- saving and resuming ------------------------------------------------------------

    def state_dict(self) -> dict:
        """The optimizer's state, for ``load_state_dict`` of a new optimizer of
        the same class over the same parameters in the same order:
        "optimizer" (the class name), "hyper_parameters" (the values the
        updates read from the object), "state" (each parameter's step count
        and moments, under its position among ``params``; parameters not yet
        updated have none) and "param_groups" (each group's settings, its
        parameters as positions). The tensors are the optimizer's own, not
        copies, as torch's optimizers give them: pickle the dictionary to keep
        it as it is now."""
        state = {}
        for position, param in enumerate(self.params):
            entry = self.state.get(param)
            if entry:
                state[position] = dict(entry)
        groups, start = [], 0
        for group in self.param_groups:
            count = len(group["params"])
            groups.append({**{key: value for key, value in group.items() if key != "params"},
                           "params": list(range(start, start + count))})
            start += count
        hyper_parameters = {key: getattr(self, key) for key in self.defaults if hasattr(self, key)}
        return {"optimizer": type(self).__name__, "hyper_parameters": hyper_parameters, "state": state,
                "param_groups": groups}

    def load_state_dict(self, state_dict) -> None:
        """Resume from ``state_dict`` (as ``state_dict()`` made it): the
        hyper-parameters, the groups' settings and each parameter's state are
        taken over, the state tensors copied. A state of another optimizer
        class, of other parameter groups or counts, or whose tensors do not
        fit the parameters' shapes raises ``ValueError`` naming what differs,
        and changes nothing."""
        check_state_of(self, state_dict)
        groups = state_dict["param_groups"]
        if len(groups) != len(self.param_groups):
            raise ValueError(f"the state holds {len(groups)} parameter group(s), this optimizer "
                             f"{len(self.param_groups)}")
        for position, (saved, group) in enumerate(zip(groups, self.param_groups)):
            if not isinstance(saved, Mapping) or not isinstance(saved.get("params"), list):
                raise ValueError(f"parameter group {position} of the state is no dictionary with its \"params\"")
            if len(saved["params"]) != len(group["params"]):
                raise ValueError(f"parameter group {position} holds {len(saved['params'])} parameter(s) in the "
                                 f"state, {len(group['params'])} in this optimizer")
        params = self.params
        for position, entry in state_dict["state"].items():
            if not isinstance(position, int) or not 0 <= position < len(params):
                raise ValueError(f"the state names parameter {position!r}, this optimizer has {len(params)} "
                                 "parameters")
            if not isinstance(entry, Mapping):
                raise ValueError(f"the state of parameter {position} is no dictionary")
            wanted = _shape(params[position])
            for key, value in entry.items():
                if hasattr(value, "shape") and _shape(value) != wanted:
                    raise ValueError(f"the state of parameter {position} holds {key!r} of shape {_shape(value)}, "
                                     f"the parameter has shape {wanted}")
        # Checked: from here on nothing refuses.
        state = defaultdict(dict)
        for position, entry in state_dict["state"].items():
            state[params[position]] = {key: _state_copy(value) for key, value in entry.items()}
        self.state = state
        for saved, group in zip(groups, self.param_groups):
            group.update({key: value for key, value in saved.items() if key != "params"})
        for key, value in state_dict["hyper_parameters"].items():
            setattr(self, key, value)

    def __repr__(self) -> str:
        # As torch prints an optimizer: each group's settings, by name.
        text = type(self).__name__ + " ("
        for position, group in enumerate(self.param_groups):
            text += f"\nParameter Group {position}\n"
            for key in sorted(group):
                if key != "params":
                    text += f"    {key}: {group[key]}\n"
        return text + ")"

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
