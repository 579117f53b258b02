"""The fused-gate operator library on torch: 25 operators in torch's operator
namespace ``fusedgate_ext`` (CPU kernels over the core's state-vector
kernels), their checked entry points and their autograd formulas (``ops``).

Importing the package defines the operators first, then loads ``ops``.
"""

from pytorvane.torch.fusedgate_ext import _cpu  # noqa: F401  (defines the operators)
from pytorvane.torch.fusedgate_ext import ops
from pytorvane.torch.fusedgate_ext.ops import single_qubit_gate_apply

__all__ = ["ops", "single_qubit_gate_apply"]
