"""The distributed adjoint layer of the torch backend: ``DistQnLayerAdjoint``
with the torch layer base. The functions of ``shard_vqc`` are offered here
under their names, as the same objects.

``TorchDistQnLayerAdjoint`` trains a circuit module that holds a
``TorchDistributedQEngine`` (module ``distributed_qengine_torch``) set up as a
``DistributedQEngine`` is; the processes meet over torch.distributed, and the
inputs, outputs and gradients are torch tensors.

Example (run under ``torchrun --standalone --nproc_per_node=2 example.py``)::

    import numpy as np
    import torch
    from pytorvane.backends import set_backend
    set_backend("torch")
    from pytorvane.distributed import get_size
    from pytorvane.distributed.qubits_reorder.qubit_swapper import get_global_CommController_for_qr
    from pytorvane.distributed.qubits_reorder.distributed_qengine_torch import TorchDistributedQEngine
    from pytorvane.distributed.qubits_reorder.shard_vqc_torch import TorchDistQnLayerAdjoint
    from pytorvane.nn.torch import TorchModule
    from pytorvane.qnn.vqc import MeasureAll
    from pytorvane.qnn.vqc.sv.torch import CNOT, RY

    get_global_CommController_for_qr(False)         # joins the job's gloo group (RANK, WORLD_SIZE, MASTER_ADDR)


    class Circuit(TorchModule):
        def __init__(self, n=3):
            super().__init__()
            self.qm = TorchDistributedQEngine(n, grad_switch="adjoint")
            self.qm.set_just_defined(True)
            self.qm.set_save_op_history_flag(True)
            self.qm.set_qr_config({"qubit": n, "global_qubit": int(np.log2(get_size()))})
            self.ry = RY(has_params=True, trainable=True, init_params=0.4, wires=0)
            self.measure = MeasureAll(obs={"Z2": 1.0})

        def forward(self, x):
            self.qm.reset_states(x.shape[0])
            RY(wires=1)(params=x[:, [0]], q_machine=self.qm)
            self.ry(q_machine=self.qm)
            CNOT(wires=[0, 2])(q_machine=self.qm)
            return self.measure(q_machine=self.qm)

    layer = TorchDistQnLayerAdjoint(Circuit())
    y = layer(torch.tensor([[0.1], [0.7]]))         # torch tensors; cos(0.4) in both rows
    y.sum().backward()                              # -2 sin(0.4) on the angle
    print(y.detach().numpy().ravel(), [p.grad for p in layer.parameters()])
"""

from pytorvane import nn

from .distributed_qengine_torch import TorchModule
from .shard_vqc import (
    DistQnLayerAdjoint,
    _local_state_envolve_with_obs,  # noqa: F401
    _qadjoint_dist_common_fw,  # noqa: F401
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
    # The machine lookup and the forward are DistQnLayerAdjoint's: TorchModule defines neither.
    def __init__(self, vqc_module: nn.Module, name=""):
        TorchModule.__init__(self)
        DistQnLayerAdjoint.__init__(self, vqc_module, name)
