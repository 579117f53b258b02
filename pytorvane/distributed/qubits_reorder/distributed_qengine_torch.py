"""The bit-parallel machines of the torch backend: the distributed machine
and the reorder-local machine with the torch layer base, so that they sit in
a model built for that backend. Everything else is the native flavours'.

``TorchDistributedQEngine`` takes the set-up calls of ``DistributedQEngine``;
the module ``shard_vqc_torch`` trains one in an example under torchrun. The
reorder-local machine is built by the measurements and the adjoint layer,
not by users."""

from pytorvane import _core, kcomplex64
from pytorvane.nn.torch import TorchModule
from pytorvane.qnn.vqc.sv.torch.qengine import QEngine as TorchQEngine
from pytorvane.qnn.vqc.sv.torch.qengine import is_torch_weight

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
    # Its gates are applied and recorded at the call, through _apply_gate (torch shards are not the core's).
    _flavour_kind = _core.torvane.MachineState.OWN
    _is_weight = staticmethod(is_torch_weight)

    def __init__(self, num_wires, dtype=kcomplex64, grad_switch=""):
        TorchModule.__init__(self)
        NDistributedQEngine.__init__(self, num_wires, dtype, grad_switch)
