"""The distributed adjoint layer of the torch backend: ``DistQnLayerAdjoint``
with the torch layer base. The functions of ``shard_vqc`` are offered here
under their names, as the same objects."""

from pytorvane import nn
from pytorvane.backends import global_backend

from .distributed_qengine_torch import TorchModule
from .shard_vqc import (
    DistQnLayerAdjoint,
    _local_state_envolve_with_obs,  # noqa: F401
    _qadjoint_dist_common_fw,
    adjoint_diff_calc,  # noqa: F401
    check_if_need_qr,  # noqa: F401
    dist_single_paulisum_exp,  # noqa: F401
    find_dist_qengine,  # noqa: F401
    measure_full_for_qr,  # noqa: F401
    update_all_qubit_obs_bras,  # noqa: F401
)
from pytorvane.distributed.qubits_reorder.utils import construct_measure_obs_for_qr, exec_states_qr  # noqa: F401

__all__ = ["TorchDistQnLayerAdjoint"]


class TorchDistQnLayerAdjoint(TorchModule, DistQnLayerAdjoint):
    def __init__(self, vqc_module: nn.Module, name=""):
        TorchModule.__init__(self)
        DistQnLayerAdjoint.__init__(self, vqc_module, name)

    def get_q_machine(self, vqc_module):
        return DistQnLayerAdjoint.get_q_machine(self, vqc_module)

    def forward(self, x, *args, **kwargs):
        return global_backend.qadjoint_forward(self, _qadjoint_dist_common_fw, x, *args, **kwargs)
