"""The tensor type ``QTensor``, the tensor functions and the gradient switches."""

from pytorvane.tensor.tensor import QTensor
from pytorvane.tensor._functions import *  # noqa: F401,F403
from pytorvane.tensor._shape_functions import *  # noqa: F401,F403
from pytorvane.tensor._selection_functions import *  # noqa: F401,F403
from pytorvane.tensor._padding_functions import *  # noqa: F401,F403
from pytorvane.tensor._contraction_functions import *  # noqa: F401,F403
from pytorvane.tensor._composite_functions import *  # noqa: F401,F403
from pytorvane.native.autograd.grad_switch import enable_grad, no_grad, set_grad_enabled
