"""Data-parallel wrapper of a model: gradients are summed over the processes.

Every process builds the same model, wraps it with its own controller and
feeds the wrapper its own shard of the data (``split_data`` or
``DistributedSampler``). Gradients are summed, never averaged: scale the loss
or the learning rate for a mean.
"""

from pytorvane.distributed import CommController
from pytorvane.distributed.dp.utils import check_wrapper_args, init_helper
from pytorvane.nn.module import Module

__all__ = ["DataParallelLayer"]


class _ReducerBracket:
    """The reducer calls shared by the data-parallel wrappers; each does
    nothing unless the bucketed reducer is installed."""

    def prepare_for_backward(self, outputs):
        """Tells the bucketed reducer the raw output tensors the next backward starts from."""
        if hasattr(self, "_reducer"):
            self._reducer.prepare_for_backward(outputs)

    def finalize_backward(self):
        """Completes the bucketed reduction; call it once after every backward
        pass when the bucketed reducer is installed."""
        if hasattr(self, "_reducer"):
            self._reducer.finalize_backward()


class DataParallelLayer(_ReducerBracket, Module):
    """Wraps ``vqc_module``; the gradients of its trainable parameters are
    summed over the processes of ``Comm_OP`` during backward, by one all-reduce
    per parameter or, with ``use_bucket_cpp_allreduce``, by the bucketed
    reducer (first bucket at most ``first_bucket_bytes_cap`` bytes, later
    ones ``bucket_bytes_cap``), which needs ``finalize_backward()`` after
    every backward pass."""

    def __init__(self, Comm_OP: CommController, vqc_module: Module, name: str = "",
                 use_bucket_cpp_allreduce: bool = False, bucket_bytes_cap: int = 26214400,
                 first_bucket_bytes_cap: int = 1048576, find_unused_parameters: bool = False,
                 gradient_as_bucket_view: bool = False):
        args = check_wrapper_args(name, use_bucket_cpp_allreduce, bucket_bytes_cap, first_bucket_bytes_cap,
                                  find_unused_parameters, gradient_as_bucket_view)
        Module.__init__(self, name)
        init_helper(self, Comm_OP, vqc_module, *args)

    def forward(self, x):
        output = self.vqc_module.forward(x)
        if not hasattr(self, "_reducer"):
            return output
        from pytorvane.tensor import QTensor

        if not isinstance(output, QTensor):
            output = QTensor(output)
        self._reducer.prepare_for_backward([output.data])
        return output
