"""Utilities for models that own one state-vector machine: find the machine,
and decorators that switch one of its modes on around a ``forward`` call."""

import functools

from pytorvane.qnn.vqc.common.qgateop import QModule
from pytorvane.qnn.vqc.sv.native.qengine import QEngine

__all__ = ["find_qengine", "track_op_history", "use_decomposition"]


def qengines_in(model) -> list:
    """The state-vector machines among the modules of ``model`` (itself
    included), depth first in registration order."""
    return [module for module in model.modules() if isinstance(module, QEngine)]


def find_qengine(qunatum_model: QModule) -> QEngine:
    """The one state-vector machine among the modules of ``qunatum_model``."""
    machines = qengines_in(qunatum_model)
    assert len(machines) <= 1, "Only single QEngine in a vqc Module's members."
    assert len(machines) >= 1, "A QEngine is need in a vqc Module's members."
    return machines[-1] if machines else None


def _with_switch_on(f, getter, setter):
    """``f`` wrapped so that, for one call, the switch of the machine of the
    model passed first (``self`` of a decorated method) is on; the value found
    is put back afterwards, also when ``f`` raises."""

    @functools.wraps(f)
    def wrapper(*args, **kwargs):
        qm = find_qengine(args[0])
        flag = getattr(qm, getter)()
        getattr(qm, setter)(True)
        try:
            return f(*args, **kwargs)
        finally:
            getattr(qm, setter)(flag)

    return wrapper


def track_op_history(f):
    """Decorator for a model's ``forward``: the machine records its op history
    during the call."""
    return _with_switch_on(f, "get_save_op_history_flag", "set_save_op_history_flag")


def use_decomposition(f):
    """Decorator for a model's ``forward``: the machine decomposes gates
    during the call."""
    return _with_switch_on(f, "get_enable_decompose", "set_enable_decompose")
