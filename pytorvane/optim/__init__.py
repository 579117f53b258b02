"""Gradient optimizers. Each optimizer's module is imported when its name is
first used."""

import importlib

from pytorvane.optim.optimizer import Optimizer

_LAZY_NAMES = {
    "Adam": "adam",
    "AdamW": "adam",
    "Adamax": "adamax",
    "RMSProp": "rmsprop",
    "Adadelta": "adadelta",
    "Adagrad": "adagrad",
    "SGD": "sgd",
    "Rotosolve": "rotosolve",
}


def __getattr__(name):
    module = _LAZY_NAMES.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(importlib.import_module(f"{__name__}.{module}"), name)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(_LAZY_NAMES))
