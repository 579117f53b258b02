"""Data-parallel training of a variational circuit on the torch backend.

``TorchDataParalledVQCLayer`` places a quantum torch module on the GPU of the
calling process (one process per GPU, chosen by the rank on the host) and
registers it as its child, so that the outer model's device moves carry it
along. It synchronises nothing itself: the user wraps the outer model in
torch's ``DistributedDataParallel``, which averages the gradients.
"""

try:
    import torch  # noqa: F401  (the layer needs torch; without it the import below fails)
except ImportError:
    from pytorvane.backends_stub import TorchMock

    torch = TorchMock()

from pytorvane.device import DEV_GPU_0
from pytorvane.nn.torch import TorchModule
from pytorvane.utils._args import check_exact

__all__ = ["TorchDataParalledVQCLayer"]


class TorchDataParalledVQCLayer(TorchModule):
    """Wraps ``vqc_module`` for data-parallel training with torch.

    :param Comm_OP: the communication controller of the process, or None; with
        one, the module moves to the GPU numbered by the process's local rank.
    :param vqc_module: the quantum torch module to wrap.
    :param name: the module name.

    The forward is the wrapped module's, unchanged.
    """

    def __init__(self, Comm_OP=None, vqc_module=None, name: str = "") -> None:
        check_exact(name, str, "name")
        TorchModule.__init__(self, name)
        if vqc_module is None:
            return
        if Comm_OP is not None:
            vqc_module = vqc_module.toGPU(Comm_OP.get_local_rank() + DEV_GPU_0)
        self.vqc_module = vqc_module

    def forward(self, x):
        return self.vqc_module(x)
