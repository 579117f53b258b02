"""The tensor-network machine of the torch backend, its module bases and its
operator bases.

``TNQEngine`` keeps no amplitudes: gates record themselves on its circuit
``_tn_cir`` (see ``qweave_utils.quantum_gate_op_tn``), and the state, purities
and reduced density matrices are contracted from the recording when asked
for, as torch tensors on the machine's device. A model on ``TNQModule``
writes its forward for one sample; calling it runs the forward over the
batch, vectorised and compiled (``tn.common.utils.tn_call``).
"""

import logging
from typing import List, Sequence, Tuple, Union  # noqa: F401

try:
    import torch
except ImportError:
    raise ModuleNotFoundError(
        "PyTorch is not installed. This module requires PyTorch. Please install it with: pip install torch",
        name="torch",
    ) from None

import numpy as np

from pytorvane import _core
from pytorvane.device import DEV_GPU
from pytorvane.dtype import kcomplex64
from pytorvane.qnn.vqc.common.qgateop import DiagonalOperation as NDiagonalOperation
from pytorvane.qnn.vqc.common.qgateop import Observable as NObservable
from pytorvane.qnn.vqc.common.qgateop import Operation as NOperation
from pytorvane.qnn.vqc.common.qgateop import Operator as NOperator
from pytorvane.qnn.vqc.common.qgateop import QEngine as NQEngine
from pytorvane.qnn.vqc.common.qgateop import QModule as NQModule
from pytorvane.qnn.vqc.sv.torch.utils import _check_op_dtype_with_qm
from pytorvane.tensor import QTensor, tensor
from pytorvane.nn.torch import TorchModule
from pytorvane.qnn.vqc.sv.native.qengine import AbstractQEngine
from pytorvane.qnn.vqc.tn.common.qweave_utils import dispatch_operator
from pytorvane.qnn.vqc.tn.torch.utils import _process_tn_dtype, _reset_tn_cir
from pytorvane.utils._args import as_whole

_LOG = logging.getLogger("pytorvane.tn")
_PARAM_KIND_MESSAGE = "Init quantum gate's params with float, int, QTensor, torch.Tensor or np.ndarray."


class QModule(TorchModule, NQModule):
    """Base of the circuit modules of the tensor-network family."""

    def __init__(self, name=""):
        TorchModule.__init__(self)
        NQModule.__init__(self, name)


class TNQModule(QModule):
    """Base of a tensor-network model: ``forward`` is written for one sample;
    calling the model runs it over the batch of the inputs at
    ``vectorized_argnums``, compiled once when ``use_jit``.

    The batch size given to the machine's ``reset_states`` cannot come from
    the input (``forward`` sees one row): the model holds it. Gates kept in
    a list belong in a ``TorchModuleList``, so that their angles are
    parameters of the model.

    Example::

        import torch
        from pytorvane.backends import set_backend
        set_backend("torch")
        from pytorvane.qnn.vqc.sv.torch import CNOT, RX, RY
        from pytorvane.qnn.vqc.tn.torch.qgateop import TNQEngine, TNQModule
        from pytorvane.qnn.vqc.tn.torch.qreadout import MeasureAll

        class Model(TNQModule):
            def __init__(self, batch_size):
                super().__init__()
                self.batch_size = batch_size
                self.qm = TNQEngine(2)
                self.ry = RY(has_params=True, trainable=True, wires=1)
                self.measure = MeasureAll(obs={"Z1": 1.0})

            def forward(self, x):                   # x: one sample, shape [2]
                self.qm.reset_states(self.batch_size)
                RX(wires=0)(params=x[0], q_machine=self.qm)
                RX(wires=1)(params=x[1], q_machine=self.qm)
                self.ry(q_machine=self.qm)
                CNOT(wires=[0, 1])(q_machine=self.qm)
                return self.measure(self.qm)

        model = Model(batch_size=4)
        opt = torch.optim.SGD(model.parameters(), lr=0.1)
        y = model(torch.rand(4, 2))                 # [4, 1]
        y.sum().backward()                          # torch's autograd through the contraction
        opt.step()
    """

    def __init__(self, use_jit=True, vectorized_argnums: Union[int, Sequence[int]] = 0, name=""):
        QModule.__init__(self, name)
        from pytorvane.qnn.vqc.tn.common.utils import init_jit_attrs

        init_jit_attrs(self, use_jit, vectorized_argnums)

    def __call__(self, *x):
        from pytorvane.qnn.vqc.tn.common.utils import tn_call

        return tn_call(self, *x)

    def _jit_record_and_compile(self, tn_params):
        """Record gate sequence by running forward with tagged params, then compile."""
        from pytorvane.qnn.vqc.tn.common.utils import make_dummy_inputs, record_and_compile_jit

        record_and_compile_jit(self, tn_params, make_dummy_inputs)

    def _jit_collect_flat_params(self) -> "torch.Tensor":
        """The trainable values as one flat vector, in the autograd graph:
        the operations of ``_jit_trainable_map`` in order, then the model's
        own parameters that require gradients; ``_jit_param_refs`` names its
        segments."""
        self._jit_param_refs = refs = []
        segments, seen = [], set()
        for path, _start, _count in self._jit_trainable_map:
            try:
                params = self.get_submodule(path).params
                if isinstance(params, torch.Tensor):
                    segments.append(params.reshape(-1))
                    refs.append((path, params.numel()))
                seen.add(path)
            except (AttributeError, KeyError):
                continue
        for name, param in torch.nn.Module.named_parameters(self, recurse=False):
            if param.requires_grad and name not in seen:
                segments.append(param.reshape(-1))
                refs.append((name, param.numel()))
        if not segments:
            return torch.tensor([0.0], dtype=torch.float32)
        return torch.cat(segments)

    def _tn_real(self, t):
        """Real part — torch backend."""
        return t.real if t.is_complex() else t

    def _tn_concat(self, tensors, dim):
        """Concatenate tensors along dim — torch backend."""
        return torch.cat(tensors, dim=dim)


class Operator(QModule, NOperator):
    """A tensor-network operator: a torch module and the common operator.

    The base of ``Operation`` and ``Observable``; see the example of
    ``Operation``.
    """

    def __init__(self, has_params: bool = False, trainable: bool = False, init_params=None, wires=None, dtype=None,
                 use_dagger=False, **kwargs):
        has_params, trainable = bool(has_params), bool(trainable)
        QModule.__init__(self)
        NOperator.__init__(self, has_params, trainable, init_params, wires, dtype, use_dagger, **dict(kwargs))

    def _trained_params(self, values, dtype):
        from pytorvane.torch.utils import device_map_torch, dtype_map_torch

        return torch.nn.Parameter(torch.as_tensor(np.asarray(values), dtype=dtype_map_torch(dtype),
                                                  device=device_map_torch(self.backend)))

    def _check_op_dtype_with_qm(self, states):
        return _check_op_dtype_with_qm(type(self).__name__, self.params, states)


class Operation(Operator, NOperation):
    """A tensor-network gate.

    A subclass names a gate of the registry (``name``, ``num_params``); the
    machine records it by that name.

    Example::

        from pytorvane.backends import set_backend
        set_backend("torch")
        from pytorvane.qnn.vqc.tn.torch.qgateop import Operation, TNQEngine
        from pytorvane.qnn.vqc.tn.torch.qreadout import MeasureAll

        class MyRX(Operation):                          # a gate of the registry, by its name
            name = "rx"
            num_params = 1

        gate = MyRX(has_params=True, trainable=True, init_params=0.2, wires=0)
        qm = TNQEngine(1)
        qm.reset_states(1)
        gate(q_machine=qm)
        print(gate.params, MeasureAll(obs={"Z0": 1.0})(qm))   # <Z0> = cos(0.2)
    """

    def __init__(self, has_params: bool = False, trainable: bool = False, init_params=None, wires=None, dtype=None,
                 use_dagger=False, **kwargs):
        has_params, trainable = bool(has_params), bool(trainable)
        QModule.__init__(self)
        NOperation.__init__(self, has_params, trainable, init_params, wires, dtype, use_dagger, **dict(kwargs))

    def _check_param_type(self):
        self.params_type = "P" if isinstance(self.params, torch.nn.Parameter) else "X"

    def reset_params(self, init_params=None):
        """Re-initialise ``params`` from a float, an int, a ``QTensor``, a
        list, a numpy array or a torch tensor; a trained parameter stays one."""
        if init_params is None:
            return
        if isinstance(init_params, QTensor):
            self._reset_qtensor(init_params)
        elif isinstance(init_params, float):
            self._reset_float(init_params)
        elif isinstance(init_params, int):
            self._reset_float(float(init_params))
        elif isinstance(init_params, list):
            self._reset_array(np.array(init_params))
        elif isinstance(init_params, np.ndarray):
            self._reset_array(init_params)
        elif isinstance(init_params, torch.Tensor):
            self._reset_torch(init_params)
        else:
            raise ValueError(_PARAM_KIND_MESSAGE)

    def _store(self, converted):
        if isinstance(self.params, torch.nn.Parameter):
            converted = torch.nn.Parameter(converted)
        self.params = converted

    def _reset_qtensor(self, init_params):
        data = getattr(init_params, "data", None)
        assert data is not None and isinstance(data, torch.Tensor)
        self._store(data)

    def _reset_float(self, init_params: float):
        self._store(torch.tensor(float(init_params)))

    def _reset_array(self, init_params):
        self._store(torch.tensor(init_params))

    def _reset_torch(self, init_params):
        self._store(init_params)


class Observable(Operator, NObservable):
    """A tensor-network observable."""

    def __init__(self, has_params: bool = False, trainable: bool = False, init_params=None, wires=None, dtype=None,
                 use_dagger=False, **kwargs):
        has_params, trainable = bool(has_params), bool(trainable)
        Operator.__init__(self, has_params, trainable, init_params, wires, dtype, use_dagger, **dict(kwargs))
        NObservable.__init__(self, has_params, trainable, init_params, wires, dtype, use_dagger, **dict(kwargs))


class DiagonalOperation(Operation, NDiagonalOperation):
    """A tensor-network gate whose matrix is diagonal."""

    def __init__(self, has_params: bool = False, trainable: bool = False, init_params=None, wires=None, dtype=None,
                 use_dagger=False):
        has_params, trainable = bool(has_params), bool(trainable)
        Operation.__init__(self, has_params, trainable, init_params, wires, dtype, use_dagger)
        NDiagonalOperation.__init__(self, has_params, trainable, init_params, wires, dtype, use_dagger)


class TNQEngine(TorchModule, NQEngine):
    """A tensornetwork based quantum circuit simulation machine.

    :param num_wires: number of qubits to use
    :param dtype: internal data type used to calculate.
    :param use_mps: open MPSCircuit for large bit models.

    It runs on the torch backend with the torch-flavour gates; gates are
    recorded, and states and measurements are computed from the recording
    when asked for. Inside a model it goes with ``TNQModule``.

    Example::

        from pytorvane.backends import set_backend
        set_backend("torch")
        from pytorvane.qnn.vqc.sv.torch import CNOT, Hadamard
        from pytorvane.qnn.vqc.tn.torch.qgateop import TNQEngine
        from pytorvane.qnn.vqc.tn.torch.qreadout import MeasureAll, Probability

        qm = TNQEngine(3)
        qm.reset_states(2)                          # two (identical) samples
        Hadamard(wires=0)(q_machine=qm)             # recorded, not applied
        CNOT(wires=[0, 1])(q_machine=qm)
        CNOT(wires=[1, 2])(q_machine=qm)
        print(qm.get_states().shape)                # torch.Size([2, 2, 2, 2]), computed now
        print(MeasureAll(obs={"Z0 Z2": 1.0})(qm))   # [[1.], [1.]]
        print(Probability(wires=[0])(qm))           # [[0.5, 0.5], [0.5, 0.5]]
    """

    _flavour_kind = _core.torvane.MachineState.TENSOR_NETWORK

    def __init__(self, num_wires: int, dtype=kcomplex64, use_mps=False):
        TorchModule.__init__(self)
        if isinstance(num_wires, bool) or not isinstance(num_wires, (int, float, np.integer, np.floating)):
            raise TypeError(f"num_wires should be a number, got {type(num_wires).__name__}")
        num_wires = as_whole(num_wires, "num_wires")
        AbstractQEngine.__init__(self, num_wires, dtype, False, True)
        if use_mps:
            try:
                _process_tn_dtype(self)
            except Exception as e:
                _LOG.warning("MPS dtype init failed, skipping: %s", e)
        self.use_mps = bool(use_mps)
        self.reset_states(self.batch_size)
        self.set_in_qadjoint(False)
        self._enable_decompose = False
        self.register_buffer("states", None)

    def _apply_gate(self, gate, params, reason=None):
        # Gates go onto the machine's circuit, applied when a state or a measurement is asked for.
        if self._tn_cir is None:
            return super()._apply_gate(gate, params, reason)
        return dispatch_operator(gate, params, self)

    def _reset_states(self):
        _reset_tn_cir(self, self.use_mps)
        from pytorvane.qnn.vqc.tn.common.utils import _GateRecordingCircuit

        self._tn_cir = _GateRecordingCircuit(num_wires=self.num_wires, q_machine=self)
        self._bare_param_tags = {}
        self._tag_to_param = {}
        self._next_tag = 1

    # The bare tags of the parameter tensors recorded outside a recording pass: 1, 2, ... by first use,
    # one per tensor identity; a reset starts the table again.

    def _param_tag(self, params, key):
        """The bare tag of the parameter tensor ``params`` of identity ``key``, given on first sight."""
        tags = self._bare_param_tags
        if key not in tags:
            tags[key] = self._next_tag
            self._tag_to_param[self._next_tag] = params
            self._next_tag += 1
        return tags[key]

    def _tagged_param(self, tag):
        """The parameter tensor of a bare tag, or None."""
        return self._tag_to_param.get(tag)

    def _run_mark(self):
        # A refused gate call (a decomposition's sub-gate) also puts back the gates recorded on the circuit.
        circuit = self._tn_cir
        return super()._run_mark(), circuit, len(getattr(circuit, "_gates", ()))

    def _rewind_run(self, mark):
        base, circuit, count = mark
        super()._rewind_run(base)
        if circuit is self._tn_cir and hasattr(circuit, "_gates"):
            del circuit._gates[count:]

    def get_states(self):
        states = self._states_to_torch(self._tn_cir.state())
        dim = int(2**self.num_wires)
        if self.batch_size > 1 and int(np.prod(states.shape)) == self.batch_size * dim:
            return states.reshape([self.batch_size] + [2] * self.num_wires)
        rows = tensor.tile(states.reshape((dim,)), [self.batch_size, 1])
        rows = rows.reshape([self.batch_size] + [2] * self.num_wires)
        return rows.data if isinstance(rows, QTensor) else rows

    # Inside a recording pass the circuit's hand-over to the recorder goes through unchanged;
    # asked on a bare machine, the recording so far is compiled and answered.
    def purity(self, qubits_idx):
        from pytorvane.qnn.vqc.tn.common.utils import answer_recorded

        return self._states_to_torch(answer_recorded(self, "purity", qubits_idx))

    def density_matrix(self, indices):
        from pytorvane.qnn.vqc.tn.common.utils import answer_recorded

        return self._states_to_torch(answer_recorded(self, "density_matrix", indices))

    def _to_machine_tensor(self, value):
        # Measured JAX values come back as the machine's torch tensors.
        return self._states_to_torch(value)

    def _states_to_torch(self, jax_state):
        if isinstance(jax_state, (torch.Tensor, QTensor)):
            return jax_state
        from pytorvane.qnn.vqc.tn.torch.jax_link import _to_torch

        t = _to_torch(jax_state)
        try:
            device_id = getattr(self, "backend", 0)
            if device_id != 0:
                t = t.to(torch.device(device_id - DEV_GPU))
            else:
                t = t.cpu()
        except Exception as e:
            _LOG.warning("Device transfer failed in _states_to_torch: %s", e)
        return t
