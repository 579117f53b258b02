"""What the ranks of the MPI tests contribute, in the test process and in
the rank scripts (``OWN`` is the source of ``own`` for a script)."""

import inspect

import numpy as np


def own(rank, shape, dtype="float64"):
    """What rank ``rank`` contributes: distinct values per rank and element."""
    n = int(np.prod(shape))
    return (np.arange(n, dtype=np.float64).reshape(shape) * (rank + 1) + rank).astype(dtype)


OWN = "\nimport numpy as np\n\n" + inspect.getsource(own)


def own_torch(rank, shape):
    """``own`` as a torch tensor, for the gloo tests."""
    import torch

    return torch.from_numpy(own(rank, shape))

# Script text that routes CPU tensors through the GPU branches of the controller
# module (no tensor of this build lies on a GPU).
GPU_ROUTE = '''
from pytorvane.distributed.CommHub import _CommHub as H
_type_check = H._CommController._check_tensor_gpu
def _relaxed(self, tensor_):
    assert isinstance(tensor_, (H.tensor.QTensor, H.CoreTensor)), \\
        "input data should be tensor.QTensor or _core.Tensor, but get " + str(type(tensor_))
H._CommController._check_tensor_gpu = _relaxed
H._on_gpu = lambda t: isinstance(t, (H.tensor.QTensor, H.CoreTensor))
'''
