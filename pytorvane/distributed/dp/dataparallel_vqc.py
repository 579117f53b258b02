"""Data-parallel wrappers of variational-circuit models (gradients summed over the processes).

Neither forward talks to the bucketed reducer: with it installed the caller
brackets every backward pass with ``prepare_for_backward`` and
``finalize_backward()``.
"""

from pytorvane.distributed import CommController
from pytorvane.distributed.dp.dp import _ReducerBracket
from pytorvane.distributed.dp.utils import check_wrapper_args, init_helper
from pytorvane.nn.module import Module
from pytorvane.qnn.vqc import QnLayerAdjoint

__all__ = ["DataParallelVQCLayer", "DataParallelVQCAdjointLayer"]


class DataParallelVQCLayer(_ReducerBracket, Module):
    """A circuit module differentiated by autograd, its gradients summed over the processes."""

    def __init__(self, Comm_OP: CommController, vqc_module: Module, name: str = "",
                 use_bucket_cpp_allreduce: bool = False, bucket_bytes_cap: int = 26214400,
                 first_bucket_bytes_cap: int = 1048576, find_unused_parameters: bool = False,
                 gradient_as_bucket_view: bool = False):
        args = check_wrapper_args(name, use_bucket_cpp_allreduce, bucket_bytes_cap, first_bucket_bytes_cap,
                                  find_unused_parameters, gradient_as_bucket_view)
        Module.__init__(self, name)
        init_helper(self, Comm_OP, vqc_module, *args)

    def forward(self, x):
        return self.vqc_module.forward(x)


class DataParallelVQCAdjointLayer(_ReducerBracket, QnLayerAdjoint):
    """The adjoint-differentiated layer over ``vqc_module`` (whose machine
    records with the gradient switch "adjoint"), its gradients summed over the
    processes."""

    def __init__(self, Comm_OP: CommController, vqc_module: Module, name: str = "",
                 use_bucket_cpp_allreduce: bool = False, bucket_bytes_cap: int = 26214400,
                 first_bucket_bytes_cap: int = 1048576, find_unused_parameters: bool = False,
                 gradient_as_bucket_view: bool = False):
        args = check_wrapper_args(name, use_bucket_cpp_allreduce, bucket_bytes_cap, first_bucket_bytes_cap,
                                  find_unused_parameters, gradient_as_bucket_view)
        QnLayerAdjoint.__init__(self, vqc_module, False, name)
        init_helper(self, Comm_OP, vqc_module, *args)
        self.qm = self.get_q_machine(vqc_module, False)

    def forward(self, x):
        return QnLayerAdjoint.forward(self, x)
