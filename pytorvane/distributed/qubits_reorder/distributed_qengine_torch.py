"""The bit-parallel machines of the torch backend: the distributed machine
and the reorder-local machine with the torch layer base, so that they sit in
a model built for that backend. Everything else is the native flavours'."""

from pytorvane import kcomplex64
from pytorvane.nn.torch import TorchModule
from pytorvane.qnn.vqc.sv.torch.qengine import QEngine as TorchQEngine
from pytorvane.qnn.vqc.sv.torch.qengine import add_params_infos

from .distributed_qengine import DistributedQEngine as NDistributedQEngine
from .distributed_qengine import QubitReorderLocalQEngine as NQubitReorderLocalQEngine

__all__ = ["TorchDistributedQEngine", "TorchQubitReorderLocalQEngine"]


class TorchQubitReorderLocalQEngine(TorchQEngine, NQubitReorderLocalQEngine):
    """``QubitReorderLocalQEngine`` for the torch backend: the reorder-local
    machine that measurements and the adjoint layer build over the shard of a
    configured ``TorchDistributedQEngine``; users do not build it.
    """

    def __init__(self, q_machine):
        # The torch machine's own constructor is not run: the native
        # reorder-local constructor builds the machine over the shard.
        TorchModule.__init__(self)
        NQubitReorderLocalQEngine.__init__(self, q_machine)


class TorchDistributedQEngine(TorchModule, NDistributedQEngine):
    """``DistributedQEngine`` for models of the torch backend: the processes meet
    over torch.distributed, the gates and the results are torch tensors. The
    set-up calls are those of ``DistributedQEngine``.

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

    def __init__(self, num_wires, dtype=kcomplex64, grad_switch=""):
        TorchModule.__init__(self)
        NDistributedQEngine.__init__(self, num_wires, dtype, grad_switch)

    def add_params_infos(self, params):
        return add_params_infos(self, params)
