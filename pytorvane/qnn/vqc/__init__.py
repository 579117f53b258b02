"""Variational quantum circuits: the native state-vector machine, the gate
classes and the op-history utilities."""

from pytorvane.qnn.vqc.sv.native.qengine import QEngine, not_just_define_op, not_save_op_history
from pytorvane.qnn.vqc.common.qgateop import (
    DiagonalOperation, Observable, Operation, Operator, QModule, operation_derivative,
)
from pytorvane.qnn.vqc.sv.native.qweave import *  # noqa: F401,F403
from pytorvane.qnn.vqc.sv.native.qweave import __all__ as _gate_names

__all__ = [
    "QEngine", "not_just_define_op", "not_save_op_history",
    "QModule", "Operator", "Operation", "DiagonalOperation", "Observable", "operation_derivative",
] + [name for name in _gate_names if name != "QEngine"]

# Measurements last: they import the runtime modules above.
from pytorvane.qnn.vqc.common.qreadout import MeasureAll, Probability, expval  # noqa: E402
from pytorvane.qnn.vqc.common.qreadout.qstats import *  # noqa: F401,F403,E402
from pytorvane.qnn.vqc.common.qreadout.qstats import __all__ as _qstats_names  # noqa: E402

__all__ += ["MeasureAll", "Probability", "expval"] + _qstats_names

from pytorvane.qnn.vqc.common._drawing import draw  # noqa: E402

__all__ += ["draw"]

# The adjoint layer last: it imports the runtime and the measurements.
from pytorvane.qnn.vqc.sv.common.adjoint_diff import QnLayerAdjoint, QuantumAdjointLayer  # noqa: E402

__all__ += ["QnLayerAdjoint", "QuantumAdjointLayer"]

# The natural-gradient optimizer: it imports the runtime, the measurements and the optimizers.
from pytorvane.qnn.vqc.sv.native.qng import QNG, wrapper_calculate_qng  # noqa: E402
from pytorvane.qnn.vqc.sv.native.qnspsa import QNSPSAOptimizer  # noqa: E402

__all__ += ["QNG", "wrapper_calculate_qng", "QNSPSAOptimizer"]
