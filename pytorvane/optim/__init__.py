"""Gradient optimizers. Each optimizer's module is imported when its name is
first used."""

from pytorvane.optim.optimizer import Optimizer
from pytorvane.utils._lazy import lazy_exports as _lazy_exports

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


__getattr__, __dir__ = _lazy_exports(__name__, globals(), _LAZY_NAMES)
