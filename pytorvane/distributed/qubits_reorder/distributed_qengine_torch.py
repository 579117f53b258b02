"""The bit-parallel machines of the torch backend: the distributed machine
and the reorder-local machine with the torch layer base, so that they sit in
a model built for that backend. Everything else is the native flavours'.

``TorchDistributedQEngine`` takes the set-up calls of ``DistributedQEngine``;
the module ``shard_vqc_torch`` trains one in an example under torchrun. The
reorder-local machine is built by the measurements and the adjoint layer,
not by users."""

from pytorvane import kcomplex64
from pytorvane.nn.torch import TorchModule
from pytorvane.qnn.vqc.sv.torch.qengine import QEngine as TorchQEngine
from pytorvane.qnn.vqc.sv.torch.qengine import add_params_infos

from .distributed_qengine import DistributedQEngine as NDistributedQEngine
from .distributed_qengine import QubitReorderLocalQEngine as NQubitReorderLocalQEngine

__all__ = ["TorchDistributedQEngine", "TorchQubitReorderLocalQEngine"]


class TorchQubitReorderLocalQEngine(TorchQEngine, NQubitReorderLocalQEngine):
    def __init__(self, q_machine):
        # The torch machine's own constructor is not run: the native
        # reorder-local constructor builds the machine over the shard.
        TorchModule.__init__(self)
        NQubitReorderLocalQEngine.__init__(self, q_machine)


class TorchDistributedQEngine(TorchModule, NDistributedQEngine):
    def __init__(self, num_wires, dtype=kcomplex64, grad_switch=""):
        TorchModule.__init__(self)
        NDistributedQEngine.__init__(self, num_wires, dtype, grad_switch)

    def add_params_infos(self, params):
        return add_params_infos(self, params)
