"""Base class of the gradient optimizers."""

import functools
import numbers
from collections import defaultdict
from collections.abc import Mapping

from pytorvane.backends import global_backend
from pytorvane.tensor import QTensor
from pytorvane.tensor.utils import zero_grads

__all__ = ["Optimizer"]

_STATE_KEYS = ("optimizer", "hyper_parameters", "state", "param_groups")

# The dtypes a saved state tensor may have: it is cast to the dtype of the
# optimizer's own state tensor, as torch casts a loaded state to its parameter.
_REAL_FLOATING = frozenset({"float16", "bfloat16", "float32", "float64"})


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


def check_entry(state_dict, key, kind, text):
    """``state_dict[key]``, or ``ValueError`` naming the entry when it is no ``kind``."""
    value = state_dict[key]
    if not isinstance(value, kind):
        raise ValueError(f"the state's {key!r} must be {text}, got {type(value).__name__}")
    return value


# ---- the kinds of the settings ---------------------------------------------------------------
# Each returns None for a value of its kind, else the error class and the text
# of the refusal.

def _numpy_kind(value):
    # A numpy scalar or 0-d array: the core's steps take these as numbers too.
    dtype = getattr(value, "dtype", None)
    return getattr(dtype, "kind", "") if getattr(value, "ndim", None) == 0 else ""


def _real(value):
    if type(value) is float:
        return None
    if isinstance(value, bool) or not (isinstance(value, int) or _numpy_kind(value) in ("i", "u", "f")):
        return TypeError, f"must be a real number, got {type(value).__name__}"
    try:
        float(value)
    except OverflowError:
        return ValueError, f"must be a real number in the range of a float, got an int of {value.bit_length()} bits"
    return None


def _flag(value):
    if type(value) is bool:
        return None
    try:
        bool(value)
    except Exception as e:  # an array of several elements has no truth value
        return TypeError, f"must be a flag, got {type(value).__name__} ({e})"
    return None


def _count(value, least=0, most=None):
    if type(value) is not int and (isinstance(value, bool) or not isinstance(value, numbers.Integral)):
        return TypeError, f"must be an int, got {type(value).__name__}"
    if value < least:
        return ValueError, f"must be at least {least}, got {value}"
    if most is not None and value > most:
        return ValueError, f"must be at most {most}, got {value}"
    return None


# The kind of every setting an optimizer of the package reads, by name.
SETTING_KINDS = {
    "lr": _real, "beta1": _real, "beta2": _real, "beta": _real, "epsilon": _real, "weight_decay": _real,
    "momentum": _real, "stepsize": _real, "reg": _real, "finite_diff_step": _real,
    "amsgrad": _flag, "nesterov": _flag, "blocking": _flag,
    "t": _count, "resamplings": lambda value: _count(value, 1),
}


# The one type each kind takes without a look at the value: a step's check of
# settings that are plain floats and flags asks no kind.
_PLAIN_TYPE = {_real: float, _flag: bool}
_PLAIN_OF_SETTING = {name: _PLAIN_TYPE.get(kind) for name, kind in SETTING_KINDS.items()}

_MISSING = object()


def check_settings(lookup, names, where, error=None):
    """Raises for the first of the settings ``names`` whose value (by
    ``lookup(name, default)``, as ``dict.get`` or ``getattr`` give it; an
    absent one is passed over) is not of its kind, naming ``where`` it is
    held: ``error``, else the kind's own ``TypeError`` or ``ValueError``."""
    for name in names:
        value = lookup(name, _MISSING)
        if type(value) is _PLAIN_OF_SETTING.get(name, _MISSING) or value is _MISSING:
            continue
        kind = SETTING_KINDS.get(name)
        if kind is None:
            continue
        problem = kind(value)
        if problem is not None:
            cls, text = problem
            raise (error or cls)(f"{where}: {name!r} {text}")


def check_hyper_parameters(optimizer, state_dict, names):
    """The saved "hyper_parameters" of ``state_dict``; ``ValueError`` unless
    it is a dictionary of settings among ``names``, each of its kind."""
    saved = check_entry(state_dict, "hyper_parameters", Mapping, "a dictionary")
    ours = type(optimizer).__name__
    for key in saved:
        if key not in names:
            raise ValueError(f"the state's 'hyper_parameters' hold {key!r}, which is no hyper-parameter of "
                             f"{_article(ours)} {ours}")
    check_settings(saved.get, saved, "the state's 'hyper_parameters'", ValueError)
    return saved


# The core's steps take a parameter's step count as a 64-bit int, raised by
# one before each update: a count above this one could not be handed over.
MOST_STEPS = 2**63 - 2


def check_count(value, where, least=0, most=None):
    """``value`` as an int, or ``ValueError`` naming ``where`` unless it is an
    int of at least ``least`` (and at most ``most`` when given)."""
    problem = _count(value, least, most)
    if problem is not None:
        raise ValueError(f"{where} {problem[1]}")
    return int(value)


def check_real_floating(dtype_name, where, target):
    """``ValueError`` unless a saved state tensor's dtype is one that casts to
    the optimizer's own ``target`` without loss of meaning."""
    if dtype_name not in _REAL_FLOATING:
        raise ValueError(f"{where} of dtype {dtype_name}; a state tensor must have a real floating dtype (it is "
                         f"cast to {target})")


def _article(name):
    return "an" if name[:1] in "AEIOU" else "a"


def _shape(t):
    return [int(n) for n in t.shape]


def _dtype_name(t):
    return str(t.dtype).replace("torch.", "")


def _is_tensor(value):
    # A state tensor as either backend keeps it: a QTensor or a raw torch tensor.
    return isinstance(value, QTensor) or (hasattr(value, "detach") and hasattr(value, "shape"))


class Optimizer:
    """Holds the parameters to optimise, grouped with their hyper-parameters.

    ``params`` is an iterable of parameters, or of dictionaries each holding a
    group's parameters under "params" and, optionally, the group's own
    hyper-parameters; ``defaults`` fills in every hyper-parameter a group does
    not give; an empty ``params`` is refused. A subclass implements
    ``update_params()`` (one update of every group); ``step()`` and
    ``_step()`` run it once every parameter, gradient and setting has been
    checked, so that a refused update moves no parameter.

    Attributes: ``params`` (every parameter, in order), ``param_groups``
    (list of dictionaries), ``lr``, ``defaults`` and ``state`` (per-parameter
    dictionaries, created empty on first access).
    """

    # The state tensors kept in the dtype of Adam's moments rather than the
    # parameter's (they differ for bfloat16 parameters on a GPU).
    _moment_keys = ()
    # The state tensors the updates keep for every parameter they have
    # updated, besides its "step", and those they may keep besides these; a
    # loaded state must hold exactly these, each a tensor, so that its next
    # update finds what it reads. None (an optimizer that does not say what it
    # keeps): a loaded entry is checked only for the kinds of what it holds.
    _state_keys = None
    _optional_state_keys = ()

    def __init__(self, params, lr=0.01, defaults=None) -> None:
        if isinstance(params, (QTensor, dict)):
            raise TypeError(
                "params should be an iterable of parameters or of parameter groups, got "
                + type(params).__name__
            )
        entries = list(params)
        if not entries:
            raise ValueError("optimizer got an empty parameter list")
        self.lr = lr
        self.defaults = dict(defaults) if defaults is not None else {"lr": lr}
        self.param_groups = []
        self.params = []
        self.state = defaultdict(dict)
        if all(isinstance(entry, dict) for entry in entries):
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

    def _hyper_parameter_names(self):
        return [key for key in self.defaults if hasattr(self, key)]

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
        hyper_parameters = {key: getattr(self, key) for key in self._hyper_parameter_names()}
        return {"optimizer": type(self).__name__, "hyper_parameters": hyper_parameters, "state": state,
                "param_groups": groups}

    def load_state_dict(self, state_dict) -> None:
        """Resume from ``state_dict`` (as ``state_dict()`` made it): the
        hyper-parameters, the groups' settings and each parameter's state are
        taken over, the state tensors copied, cast to the dtype of the
        optimizer's own state (a float64 model's state loads into a float32
        copy of it). A state of another optimizer class, of other parameter
        groups or counts, whose parameter entries do not hold exactly the
        "step" and state tensors the updates keep, whose tensors are no
        tensors, do not fit the parameters' shapes or are not of a real
        floating dtype, or whose settings are not of their kind or would
        refuse the next update raises ``ValueError`` naming the entry, and
        changes nothing."""
        check_state_of(self, state_dict)
        self._checked_load(state_dict)()

    def _checked_load(self, state_dict):
        """Checks every entry of ``state_dict`` (whose class is checked) and
        copies its state tensors; returns the function that takes them over,
        which refuses nothing. Raises ``ValueError`` before anything changes."""
        hyper_parameters = check_hyper_parameters(self, state_dict, self._hyper_parameter_names())
        saved_state = check_entry(state_dict, "state", Mapping, "a dictionary")
        groups = check_entry(state_dict, "param_groups", (list, tuple), "a list")
        if len(groups) != len(self.param_groups):
            raise ValueError(f"the state holds {len(groups)} parameter group(s), this optimizer "
                             f"{len(self.param_groups)}")
        for position, (saved, group) in enumerate(zip(groups, self.param_groups)):
            if not isinstance(saved, Mapping) or not isinstance(saved.get("params"), list):
                raise ValueError(f"parameter group {position} of the state is no dictionary with its \"params\"")
            if len(saved["params"]) != len(group["params"]):
                raise ValueError(f"parameter group {position} holds {len(saved['params'])} parameter(s) in the "
                                 f"state, {len(group['params'])} in this optimizer")
            check_settings(saved.get, self.defaults, f"parameter group {position} of the state", ValueError)
        params = self.params
        state = defaultdict(dict)
        for position, entry in saved_state.items():
            if not isinstance(position, int) or not 0 <= position < len(params):
                raise ValueError(f"the state names parameter {position!r}, this optimizer has {len(params)} "
                                 "parameters")
            if not isinstance(entry, Mapping):
                raise ValueError(f"the state of parameter {position} is no dictionary")
            self._check_state_keys(position, entry)
            param = params[position]
            state[param] = {key: self._loaded(position, param, key, value) for key, value in entry.items()}
        # The settings as they stand after the load must let the next update run.
        saved_settings = [{key: value for key, value in saved.items() if key != "params"} for saved in groups]
        self._check_settings_agree({**{key: getattr(self, key) for key in self._hyper_parameter_names()},
                                    **hyper_parameters}.get,
                                   [{**group, **saved} for group, saved in zip(self.param_groups, saved_settings)],
                                   " of the state")

        def take_over():
            self.state = state
            for saved, group in zip(saved_settings, self.param_groups):
                group.update(saved)
            for key, value in hyper_parameters.items():
                setattr(self, key, value)

        return take_over

    def _check_state_keys(self, position, entry):
        """``ValueError`` naming the entry unless the saved state ``entry`` of
        the parameter at ``position`` holds "step" and every state tensor the
        updates keep, and nothing else (an empty entry is a parameter not yet
        updated)."""
        keys = self._state_keys
        if keys is None or not entry:
            return
        ours = type(self).__name__
        for key in ("step", *keys):
            if key not in entry:
                kept = ", ".join(map(repr, ("step", *keys)))
                raise ValueError(f"the state of parameter {position} has no {key!r}: {_article(ours)} {ours} "
                                 f"optimizer keeps {kept} for every parameter it has updated")
        for key in entry:
            if key != "step" and key not in keys and key not in self._optional_state_keys:
                raise ValueError(f"the state of parameter {position} holds {key!r}, which {_article(ours)} {ours} "
                                 "optimizer does not keep")

    def _loaded(self, position, param, key, value):
        """The optimizer's own copy of the saved state entry ``key`` of the
        parameter at ``position``; ``ValueError`` when it does not fit."""
        where = f"the state of parameter {position}"
        if key == "step":
            return check_count(value, f"{where}: 'step'", most=MOST_STEPS)
        if not _is_tensor(value):
            if self._state_keys is None and not hasattr(value, "shape"):
                return value  # kept as the optimizer made it
            raise ValueError(f"{where} holds {key!r} as {type(value).__name__}, not as a tensor")
        if _shape(value) != _shape(param):
            raise ValueError(f"{where} holds {key!r} of shape {_shape(value)}, the parameter has shape "
                             f"{_shape(param)}")
        check_real_floating(_dtype_name(value), f"{where} holds {key!r}", f"the parameter's {_dtype_name(param)}")
        # Made as the updates make their state, then filled, cast on the way.
        copy = global_backend.optimizer_state_zeros(param, key in self._moment_keys)
        try:
            global_backend._state_dict_copy_helper(copy, value)
        except Exception as e:  # a tensor of the other backend
            raise ValueError(f"{where}: {key!r} does not copy into the optimizer's state ({e})") from e
        return copy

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

    def _check_update(self):
        """Refuses an update before any parameter moves: a parameter or
        gradient the update refuses (by the backend), then a hyper-parameter of
        the object or a setting of any group that is missing or not of its kind,
        then a parameter's step count the core's steps could not take."""
        global_backend.check_optimizer_params(self.param_groups)
        defaults = self.defaults
        check_settings(functools.partial(getattr, self), defaults, type(self).__name__)
        for position, group in enumerate(self.param_groups):
            if not defaults.keys() <= group.keys():
                missing = next(key for key in defaults if key not in group)
                raise KeyError(f"parameter group {position} has no {missing!r}")
            check_settings(group.get, defaults, f"parameter group {position}")
        self._check_settings_agree(functools.partial(getattr, self), self.param_groups, "")
        # The step counts of every group, before the first group moves (an int
        # in range passes one test; anything else gets the full check).
        state = self.state
        for position, p in enumerate(self.params):
            entry = state.get(p)
            step = entry.get("step") if entry else None
            if step is not None and not (type(step) is int and 0 <= step <= MOST_STEPS):
                check_count(step, f"the state of parameter {position}: 'step'", most=MOST_STEPS)

    def _check_settings_agree(self, lookup, groups, where):
        """Raises ``ValueError`` when the settings, as ``lookup(name, default)``
        gives the object's and ``groups`` hold the groups' (each of its kind),
        are at odds so that an update could not run; ``where`` follows
        "parameter group N" in the message (" of the state" for a load).
        The base's settings are never at odds."""

    def step(self) -> None:
        """One update of every parameter from its accumulated gradient; a
        parameter, gradient or setting the update refuses raises before any
        update."""
        self._check_update()
        self.update_params()

    def _step(self) -> None:
        self._check_update()
        self.update_params()

    def zero_grad(self) -> None:
        """Set the accumulated gradient of every parameter to zero in place."""
        zero_grads(self.params)
