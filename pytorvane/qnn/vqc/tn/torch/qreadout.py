"""Measurements of the torch tensor-network family.

Each class is a torch module and the common measurement of the same name: a
machine holding a tensor-network circuit (``_tn_cir``) is measured by the
tensor-network wrapper, any other machine by the common (state-vector)
measurement.
"""

__all__ = ["HermitianExpval", "MeasureAll", "Probability", "Samples", "VQC_DensityMatrixFromQstate", "VQC_Purity",
           "VQC_VarMeasure"]

import copy  # noqa: F401
import numpy as np

try:
    import torch
except Exception:
    from pytorvane.backends_stub import TorchMock

    torch = TorchMock()

import pytorvane.tensor as tensor
from pytorvane.backends import global_backend  # noqa: F401  (read from the module at call time)
from pytorvane.dtype import kint64
from pytorvane.qnn.vqc.common.qreadout import HermitianExpval as NHermitianExpval
from pytorvane.qnn.vqc.common.qreadout import MeasureAll as NMeasureAll
from pytorvane.qnn.vqc.common.qreadout import Probability as NProbability
from pytorvane.qnn.vqc.common.qreadout import Samples as NSamples
from pytorvane.qnn.vqc.common.qreadout import VQC_VarMeasure
from pytorvane.qnn.vqc.common.qreadout.qreadout import replay_just_defined
from pytorvane.qnn.vqc.common.qreadout.utils import Hermitian_expval, append_measure_proc
from pytorvane.qnn.vqc.common.utils import _get_batch_size
from pytorvane.qnn.vqc.common.utils import probs as probs_func
from pytorvane.qnn.vqc.sv.native.qengine import QEngine
from pytorvane.tensor import to_tensor
from pytorvane.utils import get_random_seed
from pytorvane.nn.torch import TorchModule


def _forward_of(common):
    """The ``forward`` of this family's measurement of ``common``'s kind: a
    machine holding a tensor-network circuit is measured by the
    tensor-network wrapper, any other by ``common``'s own measurement."""
    state_vector_forward = common.forward.__wrapped__

    @append_measure_proc
    def forward(self, q_machine):
        if q_machine._tn_cir is None:
            return state_vector_forward(self, q_machine)
        from pytorvane.qnn.vqc.tn.common.utils import _tn_measure_wrapper  # builds on these measurements

        return _tn_measure_wrapper(q_machine, self)

    return forward


def _tn_row(q_machine):
    """The first row of a tensor-network machine's materialised state; None
    for a state-vector machine, whose ``states`` are measured."""
    return q_machine.get_states()[0:1] if q_machine._tn_cir is not None else None


class HermitianExpval(TorchModule, NHermitianExpval):
    """The expectation of a dense Hermitian observable.

    Example::

        import numpy as np
        from pytorvane.backends import set_backend
        set_backend("torch")
        from pytorvane.qnn.vqc.sv.torch import CNOT, Hadamard
        from pytorvane.qnn.vqc.tn.torch.qgateop import TNQEngine
        from pytorvane.qnn.vqc.tn.torch.qreadout import HermitianExpval

        qm = TNQEngine(2)
        qm.reset_states(1)
        Hadamard(wires=0)(q_machine=qm)
        CNOT(wires=[0, 1])(q_machine=qm)            # a Bell state
        z1 = {"wires": [1], "observables": np.array([[1.0, 0.0], [0.0, -1.0]])}
        print(HermitianExpval(obs=z1)(qm))          # [[0.]]: <Z1> of the Bell state
    """

    def __init__(self, obs, name=""):
        TorchModule.__init__(self)
        NHermitianExpval.__init__(self, obs=obs, name=name)

    forward = _forward_of(NHermitianExpval)

    def measure_fun(self, q_machine: QEngine, obs):
        # A tensor-network machine holds its circuit already: its state is read
        # before the replay. A state-vector machine's is read after it, which
        # runs the gates a just-defined machine has only recorded.
        tn_state = _tn_row(q_machine)
        ops = replay_just_defined(q_machine)
        if ops is not None:
            return ops
        q_state = q_machine.states if tn_state is None else tn_state
        if not isinstance(obs, dict):
            raise ValueError("Not support observables for measure all.")
        q_machine.set_if_op_within_measure_proc(True)
        try:
            wires = obs["wires"]
            H = obs["observables"]
            assert q_machine._grad_switch != "adjoint", "HermitianExpval does not support adjoint gradient calculation."
            if not getattr(H, "is_dense", True):  # a plain tensor or array is dense
                raise ValueError("H should be dense.")
            exp = Hermitian_expval(H, to_tensor(q_state), wires)
        finally:
            # A refused observable must not leave later gates taken for part of a measurement.
            q_machine.set_if_op_within_measure_proc(False)
        if tn_state is None:
            return exp
        z = exp.squeeze(0)
        return z.data if isinstance(z, tensor.QTensor) else z


class MeasureAll(TorchModule, NMeasureAll):
    """Expectations of Pauli sums.

    Example::

        import numpy as np
        from pytorvane.backends import set_backend
        set_backend("torch")
        from pytorvane.qnn.vqc.sv.torch import CNOT, Hadamard
        from pytorvane.qnn.vqc.tn.torch.qgateop import TNQEngine
        from pytorvane.qnn.vqc.tn.torch.qreadout import MeasureAll

        qm = TNQEngine(2)
        qm.reset_states(1)
        Hadamard(wires=0)(q_machine=qm)
        CNOT(wires=[0, 1])(q_machine=qm)            # a Bell state
        print(MeasureAll(obs=[{"Z0 Z1": 1.0}, {"X0": 1.0}])(qm))   # [[1., 0.]]
    """

    def __init__(self, obs, name=""):
        TorchModule.__init__(self)
        NMeasureAll.__init__(self, obs=obs, name=name)

    forward = _forward_of(NMeasureAll)


class Probability(TorchModule, NProbability):
    """Outcome probabilities of chosen wires.

    Example::

        import numpy as np
        from pytorvane.backends import set_backend
        set_backend("torch")
        from pytorvane.qnn.vqc.sv.torch import CNOT, Hadamard
        from pytorvane.qnn.vqc.tn.torch.qgateop import TNQEngine
        from pytorvane.qnn.vqc.tn.torch.qreadout import Probability

        qm = TNQEngine(2)
        qm.reset_states(1)
        Hadamard(wires=0)(q_machine=qm)
        CNOT(wires=[0, 1])(q_machine=qm)            # a Bell state
        print(Probability(wires=[0, 1])(qm))        # [[0.5, 0., 0., 0.5]]
    """

    def __init__(self, wires, name=""):
        TorchModule.__init__(self)
        NProbability.__init__(self, wires=wires, name=name)

    forward = _forward_of(NProbability)


class Samples(TorchModule, NSamples):
    """Shot samples of the computational basis, as rows of bits.

    Example::

        import numpy as np
        from pytorvane.backends import set_backend
        set_backend("torch")
        from pytorvane.qnn.vqc.sv.torch import CNOT, Hadamard
        from pytorvane.qnn.vqc.tn.torch.qgateop import TNQEngine
        from pytorvane.qnn.vqc.tn.torch.qreadout import Samples

        qm = TNQEngine(2)
        qm.reset_states(1)
        Hadamard(wires=0)(q_machine=qm)
        CNOT(wires=[0, 1])(q_machine=qm)            # a Bell state
        print(Samples(wires=[0, 1], shots=4)(qm))   # 4 rows of two equal bits
    """

    def __init__(self, wires=None, obs=None, shots=1, name=""):
        TorchModule.__init__(self)
        NSamples.__init__(self, wires, obs, shots, name)

    forward = _forward_of(NSamples)

    def sample_state(self, q_machine):
        def random_choice(src, p, shots):
            seed = get_random_seed()
            if seed:  # None and 0 alike: not seeded
                np.random.seed(seed % 4294967295)
            np_sample = np.random.choice(src, shots, p=p.detach().cpu().numpy())
            return tensor.QTensor(np_sample, dtype=kint64, device=p.device)

        def stack_multi(t_list):
            if len(t_list) == 1:
                return t_list[0]
            return tensor.stack(t_list)

        state = _tn_row(q_machine)
        if state is None:
            state = q_machine.states
        num_wires = q_machine.num_wires
        batched = _get_batch_size(state, tuple([2] * num_wires), 2**num_wires) is not None
        n = len(state.shape) - 1 if batched else len(state.shape)
        basis_states = np.arange(2**n)
        probs = probs_func(state, q_machine.num_wires, range(n))
        norm = tensor.sums(probs, dim=-1)
        abs_diff = tensor.abs(norm - 1.0)
        cutoff = 1e-7
        if batched:
            normalize_condition, renormalize = False, True
            for deviation in abs_diff:
                if deviation != 0:
                    normalize_condition = True
                if deviation > cutoff:
                    renormalize = False
                    break
            if renormalize and normalize_condition:
                probs = probs / norm.unsqueeze(-1)
            samples = stack_multi([random_choice(basis_states, p, self.shots) for p in probs])
        else:
            if 0 < abs_diff < cutoff:
                probs = probs / norm
            else:
                probs = probs / 1.0
            samples = random_choice(basis_states, probs, self.shots)
        powers_of_two = 1 << np.arange(n, dtype=np.int64)[::-1]
        # Under the torch backends the package's tensor operations hand back raw torch tensors.
        draws = samples.data if isinstance(samples, tensor.QTensor) else samples
        pot = torch.as_tensor(powers_of_two.copy(), dtype=draws.dtype, device=draws.device)
        return ((draws.unsqueeze(-1) & pot) > 0).to(torch.int64)


def _measure_from_recording(method_name, message, argument, qengine):
    from pytorvane.qnn.vqc.tn.common.utils import answer_recorded
    from pytorvane.qnn.vqc.tn.torch.jax_link import _to_torch

    if qengine._tn_cir is None:
        raise ValueError(message)
    value = answer_recorded(qengine, method_name, argument, keep_answer=False)
    return None if value is None else _to_torch(value)


def VQC_Purity(qubits_idx, num_wires, qengine):
    """The purity Tr(rho^2) of the reduced state of ``qubits_idx`` of a tensor-network machine.

    Example::

        import numpy as np
        from pytorvane.backends import set_backend
        set_backend("torch")
        from pytorvane.qnn.vqc.sv.torch import CNOT, Hadamard
        from pytorvane.qnn.vqc.tn.torch.qgateop import TNQEngine
        from pytorvane.qnn.vqc.tn.torch.qreadout import VQC_Purity

        qm = TNQEngine(2)
        qm.reset_states(1)
        Hadamard(wires=0)(q_machine=qm)
        CNOT(wires=[0, 1])(q_machine=qm)            # a Bell state
        print(VQC_Purity([0], 2, qm))               # 0.5: qubit 0 is entangled
    """
    return _measure_from_recording("purity", "VQC_Purity requires a qengine with _tn_cir", qubits_idx, qengine)


def VQC_DensityMatrixFromQstate(indices, num_wires, qengine):
    """The reduced density matrix of ``indices`` of a tensor-network machine.

    Example::

        import numpy as np
        from pytorvane.backends import set_backend
        set_backend("torch")
        from pytorvane.qnn.vqc.sv.torch import CNOT, Hadamard
        from pytorvane.qnn.vqc.tn.torch.qgateop import TNQEngine
        from pytorvane.qnn.vqc.tn.torch.qreadout import VQC_DensityMatrixFromQstate

        qm = TNQEngine(2)
        qm.reset_states(1)
        Hadamard(wires=0)(q_machine=qm)
        CNOT(wires=[0, 1])(q_machine=qm)            # a Bell state
        print(VQC_DensityMatrixFromQstate([0], 2, qm))   # I / 2
    """
    return _measure_from_recording("density_matrix", "VQC_DensityMatrixFromQstate requires a qengine with _tn_cir",
                                   indices, qengine)
