"""Base of the layers that run a circuit object of another quantum framework.

The user wraps a Qiskit or Cirq circuit in a small object with a ``run``
method; a subclass of ``Compatiblelayer`` turns it into a layer with one
vector of trainable weights. The adapters' differentiable functions share the
helpers below: the call into the function, its recorded forward, the run of
every sample, the output dtype and the form of the gradients they hand back
to the core.
"""

import random
import warnings

import numpy as np

from pytorvane import _core
from pytorvane.dtype import get_default_dtype, torvane_float_dtypes
from pytorvane.nn.module import Module, Parameter
from pytorvane.tensor import to_tensor
from pytorvane.utils.initializer import quantum_uniform
from pytorvane.utils.utils import _real_results, validate_compatible_input

__all__ = ["Compatiblelayer"]

CoreTensor = _core.Tensor

random.seed(1234)

_NOT_A_CIRCUIT = ("circuits should define a quantum circuit from other framework,                    "
                  "and it should have a function define circuit's calcualtion simulation.")


class Compatiblelayer(Module):
    """A layer around ``circuits``, a user's object whose ``run`` method
    evaluates a circuit of another framework, with ``para_num`` trainable
    weights (``m_para``, None when ``para_num`` is 0). Subclasses define
    ``forward``.

    Example::

        import numpy as np
        from pytorvane.qnn.utils.interop_layer import Compatiblelayer
        from pytorvane.tensor import QTensor

        class Cosine:                                   # any object with a run method
            def run(self, x, w):
                return float(np.cos(x[0] + w[0]))

        class CosineLayer(Compatiblelayer):
            def forward(self, x):                       # a subclass decides how to call run
                w = self.m_para.to_numpy()
                return QTensor([[self._quantum_circuits.run(row, w)] for row in x.to_numpy()])

        layer = CosineLayer(Cosine(), 1)                # one weight, m_para
        print(layer(QTensor(np.array([[0.0], [1.0]]))).shape)   # [2, 1]
    """

    def __init__(self, circuits, para_num):
        super().__init__()
        self._quantum_circuits = circuits
        try:
            self._quantum_circuits.run
        except Exception as err:
            raise ValueError(_NOT_A_CIRCUIT) from err
        if not callable(self._quantum_circuits.run):
            raise ValueError(_NOT_A_CIRCUIT)
        if para_num == 0:
            self.m_para = None
            warnings.warn("this circuits has no trainable parameters , Torvane only changes the input.")
        elif para_num < 0:
            raise ValueError("para_num should >=0")
        else:
            self.m_para = Parameter((para_num,), initializer=quantum_uniform)
        self.para_num = para_num

    def forward(self, x):
        raise NotImplementedError


# ---- shared by the adapters' differentiable functions ---------------------------------------------


def _apply_function(fun, layer, x):
    """``layer`` applied to ``x`` through its differentiable function ``fun``."""
    # The weight of a weightless layer travels as None: it has no raw tensor.
    if layer.m_para is None:
        x1, w1 = fun.preprocess(x), None
    else:
        x1, w1 = fun.preprocess(x, layer.m_para)
    return to_tensor(fun.apply(x1, w1, layer))


def _recorded_forward(ctx, x, w, qlayer, run_samples):
    """A differentiable function's forward: ``run_samples(qlayer, x, w)`` as a
    core tensor in the output dtype, with what its backward needs kept."""
    y = CoreTensor(run_samples(qlayer, x, w), x.device, _output_dtype(x, w))
    ctx.save_for_backward(x, w)
    ctx.qlayer = qlayer
    return y


class _SampleRun:
    """The forward and backward of an adapter's differentiable function, put
    before ``Function`` among its bases. Forward: the class's
    ``_run_samples(qlayer, x, w)`` over every sample. Backward: the class's
    ``_gradients(grad_output, x, w, qlayer)``, the pair (input gradient,
    weight gradient), each None or float64 values, handed to the core in the
    dtype and on the device of its tensor."""

    @staticmethod
    def forward(ctx, x, w, qlayer):
        return _recorded_forward(ctx, x, w, qlayer, ctx._forward_cls._run_samples)

    @staticmethod
    def backward(ctx, cgrad_output):
        grad_output = cgrad_output.cpu_raii()
        x_data, w_data = ctx.saved_tensors
        grad_x, grad_w = ctx._forward_cls._gradients(grad_output, x_data, w_data, ctx.qlayer)
        return (None if grad_x is None else _grad_as(grad_x, x_data),
                None if grad_w is None else _grad_as(grad_w, w_data), None)


def _check_input_axes(x, message):
    """Refuse, with ``message``, an input that is neither [B, N] nor [N]."""
    if x.ndim > 2 or x.ndim == 0:
        raise ValueError(message)


def _validate_torvane_batchsize(x):
    """1 for a one-axis input, else the length of its first axis."""
    if x.ndim == 1:
        return 1
    return x.shape[0]


def _run_each_sample(x, run_one):
    """``run_one`` called on each sample's features (numpy arrays) of a checked
    input ``x`` (a core tensor), in sample order: (the results, whether ``x``
    is a batch), the arguments of ``validate_compatible_output``."""
    if _validate_torvane_batchsize(x) == 1:
        return [run_one(validate_compatible_input(x.cpu_raii()))], False
    return [run_one(row) for row in np.array(x.cpu_raii())], True


def _output_dtype(x, w):
    """The dtype of an adapter's output: the input's when it is a float dtype
    (an integer input would truncate every expectation), else the weights',
    else the default float dtype."""
    if x.dtype in torvane_float_dtypes:
        return x.dtype
    if w is not None:
        return w.dtype
    return get_default_dtype()


def _grad_as(grad, t):
    """The float64 gradient ``grad`` (a core tensor or an array) in the dtype
    and on the device of the tensor ``t`` it belongs to: the core takes a
    custom function's gradients as they are."""
    return CoreTensor(np.asarray(grad), t.device, t.dtype)


def _shifted(values, j, shift):
    """A copy of ``values`` with element j moved by ``shift``, in the array's
    own float dtype (integer features move in float64: a shift of pi/2 would
    truncate to 1)."""
    if not np.issubdtype(values.dtype, np.inexact):
        values = values.astype(np.float64)
    delta_array = np.zeros_like(values)
    delta_array[j] += shift
    return values + delta_array


def _shift_derivative(run_at, values, j):
    """The parameter-shift derivative in element j of ``values`` of what
    ``run_at(values)`` returns (one run of the user's circuit): half the
    difference of the runs with element j moved by +pi/2 and by -pi/2, the +
    run first. Both results pass the forward's check of a result."""
    output_plus = _real_results(run_at(_shifted(values, j, np.pi / 2)))
    output_sub = _real_results(run_at(_shifted(values, j, -np.pi / 2)))
    return (output_plus - output_sub) / 2
