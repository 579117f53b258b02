"""The native state-vector machine and the recording switches of circuits.

The machine base and the switches live below every flavour, in
``pytorvane.qnn.vqc.common._machine``; this is their public path.
"""

from pytorvane.qnn.vqc.common._machine import (  # noqa: F401  (the public and the runtime's own names)
    _APPLY_DEFINED_OPS, _IR_NAMES, _JUST_RETURN_OPS, _NO_OP_HISTORY, AbstractQEngine, QEngine, _ProcessScope,
    _StateRegistry, check_state_size, drop_params_since, get_just_return_ops, not_just_define_op,
    not_save_op_history, op_history_suppressed, plain_buffer_class, return_op_list,
)

__all__ = [
    "AbstractQEngine", "QEngine", "get_just_return_ops", "not_just_define_op", "not_save_op_history",
    "return_op_list",
]
