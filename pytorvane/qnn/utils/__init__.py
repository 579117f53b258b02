"""Helpers shared by the circuit libraries, and the adapters for other
circuit frameworks: ``qiskitadapter.QiskitAdapter`` runs a Qiskit circuit and
``cirqadapter.CirqAdapter`` a Cirq circuit, each as a layer with trainable
weights, over the base ``interop_layer.Compatiblelayer``. The adapters
import neither framework: they call the ``run`` method of an object the
user writes."""


def unique_wires(wires, all_wires):
    """The wires of ``all_wires``, in their order, that are not in ``wires``."""
    drop = set(wires)
    return [w for w in all_wires if w not in drop]


def _convert_maybe_b16_qtensor_to_np(t):
    """A numpy array of the values of the ``QTensor`` ``t`` (bfloat16 widened
    to float32: numpy has no bfloat16); anything else is returned as it is."""
    from pytorvane.tensor import QTensor

    if not isinstance(t, QTensor):
        return t
    from pytorvane.backends import global_backend
    from pytorvane.dtype import kbfloat16, kfloat32
    from pytorvane.tensor.utils import dtype_code

    if dtype_code(t) == kbfloat16:
        t = t.astype(kfloat32)  # a raw backend tensor under some backends
    return t.to_numpy() if isinstance(t, QTensor) else global_backend.to_numpy(t)


# The ansatz imports these from here.
from .utils import _check_single_rot_gate_list, _entangle_pairs, _validate_torvane_weights  # noqa: E402,F401
