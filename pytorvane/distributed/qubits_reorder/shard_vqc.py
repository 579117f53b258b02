"""Measuring and differentiating a bit-parallel state.

Expectations of Pauli sums over the shards: a term on local qubits is
applied to the shard directly; a term that touches a global qubit is first
brought onto local axes by a collective reorder, and its share taken in that
layout (a term split in parts, or of a complex coefficient, is applied there
and reordered back to the layout of the bra). Each process sums its share
Re<psi_r|P|psi_r> over the terms; one sum-reduction per measurement gives
every process the expectations.

The adjoint layer ``DistQnLayerAdjoint`` trains a circuit on the sharded
state: one recorded forward, then one backward sweep over the recorded gates
on the ket and one bra per measured term, with a reorder wherever a gate
touches a global qubit. The per-process overlaps are summed over the shards:
one sum-reduction of the whole Jacobian when the machine's tape holds the
run (the core sweeps each stretch of gates between two reorders, following
the forward's tiles back where that takes fewer reorders), else one per
parameter.

Circuit wire ``w`` is qubit ``n - 1 - w`` of the reorder controller (see
``utils``). Every decision that leads to a collective call depends only on
the recorded circuit, the observables and the sizes, so all processes make
the same calls; every refusal comes before the first exchange.
"""

import math  # noqa: F401  (part of the module's surface)
from functools import lru_cache
from typing import NamedTuple

import numpy as np

from pytorvane import tensor
from pytorvane.device import DEV_GPU  # noqa: F401  (part of the module's surface)
from ... import nn, tensor  # noqa: F811
from pytorvane.backends import global_backend
from pytorvane.config import get_dist_dot_thr, get_if_grad_enabled
from pytorvane.dtype import complex_dtype_to_float_dtype
from pytorvane.qnn.vqc import QModule, op_history_to_list, operation_derivative
from pytorvane.qnn.vqc.sv.common.adjoint_diff import AdjointRunningScope, get_multi_output_obs_num, reduce_sum_real_jac
from pytorvane.qnn.vqc.sv.common.adjoint_tape import (
    apply_operation,
    differentiated_parameters,
    differentiated_slot_count,
    observable_bras,
    tape_columns,
)
from pytorvane.qnn.vqc.common.qreadout.measure_full import MeasureAll
from pytorvane.qnn.vqc.common.qreadout.utils import maybe_parse_obs, ob_class_parse
from pytorvane.qnn.vqc.common.qgateop import Observable
from pytorvane.qnn.vqc.common.utils import _gate_class, apply_gate_operation_impl
from pytorvane.native.autograd import Function
from pytorvane.tensor import QTensor, no_grad
from pytorvane.tensor.utils import device_code, dtype_code
from pytorvane.distributed.CommHub import get_world_size  # noqa: F401  (part of the module's surface)
from pytorvane.distributed.qubits_reorder.distributed_qengine import DistributedQEngine
from pytorvane.distributed.qubits_reorder.tile_handoff import tile_handoff
from pytorvane.distributed.qubits_reorder.qswap_one import _exchange_half, swap_local_global_q1
from pytorvane.distributed.qubits_reorder.qubit_swapper import (
    compute_qubit_mapping,  # noqa: F401  (part of the module's surface)
    compute_qubit_remapping,
    get_global_CommController_for_qr,
)
from pytorvane.distributed.qubits_reorder.utils import (
    construct_measure_obs_for_qr,
    exec_states_qr,
    forward_tiles,
    kron_factors,
    one_wire_map,
    order_with_local,
    shard_wire_map,
)
from pytorvane import _core

# The parts of the module, in modules of their own; their names are offered here as before.
from pytorvane.distributed.qubits_reorder._obs_bras import (  # noqa: F401
    _all_terms_local,
    _apply_measure_obs_dummy,
    _check_reorder_entries,
    _local_state_envolve_with_obs,
    _measured_bras,
    _reorder,
    _term_label,
    check_if_need_qr,
    update_all_qubit_obs_bras,
)
from pytorvane.distributed.qubits_reorder._sharded_measure import (  # noqa: F401
    _NoGradientThroughShards,
    _machine_comm,
    _paulisum_exp,
    _refusing_autograd,
    _sharded_wires,
    dist_single_paulisum_exp,
    hermitian_expval_for_qr,
    measure_full_for_qr,
    probability_for_qr,
)
from pytorvane.distributed.qubits_reorder._sweep_plan import (  # noqa: F401
    _kept_kets,
    _planned_sweep,
    _sweep_orders,
    _sweep_plan,
    _sweep_segments,
    _tape_sweep_segments,
    _tape_swept_count,
)
from pytorvane.distributed.qubits_reorder._product_sweep import (  # noqa: F401
    _reduced_bras,
    _split_bras,
    _sweep_product_stretch,
)
from pytorvane.distributed.qubits_reorder._adjoint_sweep import (  # noqa: F401
    _Layout,
    _RecordedGate,
    _check_sweep_inputs,
    _dot_product_real,
    _gate_objects,
    _global_qubits,
    _op_wire_list,
    _recorded_gates,
    _sweep_ops,
    _sweep_tape,
    _tape_sweep_plan,
    adjoint_diff_calc,
)

__all__ = ["DistQnLayerAdjoint", "find_dist_qengine", "adjoint_diff_calc", "update_all_qubit_obs_bras",
           "measure_full_for_qr", "dist_single_paulisum_exp", "_local_state_envolve_with_obs", "check_if_need_qr",
           "_qadjoint_dist_common_fw"]


def find_dist_qengine(qunatum_model: QModule) -> DistributedQEngine:
    """The one ``DistributedQEngine`` among the modules of ``qunatum_model``."""
    count, found = 0, None
    for module in qunatum_model.modules():
        if isinstance(module, DistributedQEngine):
            count += 1
            found = module
    assert count <= 1, "Only single DistributedQEngine in a vqc Module's members."
    assert count != 0, "A DistributedQEngine is need in a vqc Module's members."
    return found


class DistQnLayerAdjoint(nn.Module):
    """Computes gradients for the circuit parameters in bit-parallel
    (qubit-reorder) distributed computation with the adjoint method.

    ``vqc_module`` must contain a ``DistributedQEngine`` whose
    ``grad_switch`` is "adjoint"; adjoint backpropagation is performed on
    that distributed machine. Supported on Linux only.

    Args:
        vqc_module: a circuit module containing a ``DistributedQEngine``.
        name: the name of the module.

    The machine needs the set-up calls of ``DistributedQEngine`` before its
    first gate; every process feeds the same batch and gets the same outputs
    and gradients.

    Example (run under ``PYTORVANE_USE_MPI=1 mpirun -n 2 python -m mpi4py example.py``)::

        import numpy as np
        from pytorvane.distributed import get_size
        from pytorvane.distributed.qubits_reorder import DistQnLayerAdjoint
        from pytorvane.distributed.qubits_reorder.distributed_qengine import DistributedQEngine
        from pytorvane.nn import Module
        from pytorvane.qnn.vqc import CNOT, RY, MeasureAll
        from pytorvane.tensor import QTensor

        class Circuit(Module):
            def __init__(self, n=3):
                super().__init__()
                self.qm = DistributedQEngine(n, grad_switch="adjoint")
                self.qm.set_just_defined(True)
                self.qm.set_save_op_history_flag(True)
                self.qm.set_qr_config({"qubit": n, "global_qubit": int(np.log2(get_size()))})
                self.ry = RY(has_params=True, trainable=True, init_params=0.4, wires=0)
                self.measure = MeasureAll(obs={"Z2": 1.0})

            def forward(self, x):
                self.qm.reset_states(x.shape[0])
                RY(wires=1)(params=x[:, [0]], q_machine=self.qm)
                self.ry(q_machine=self.qm)
                CNOT(wires=[0, 2])(q_machine=self.qm)
                return self.measure(q_machine=self.qm)

        layer = DistQnLayerAdjoint(Circuit())
        y = layer(QTensor(np.array([[0.1], [0.7]])))   # <Z2> = cos(0.4) in both rows
        y.sum().backward()                             # the angle's gradient: -2 sin(0.4)
        print(y.to_numpy().ravel(), layer.parameters()[0].grad.to_numpy())
    """

    def __init__(self, vqc_module: nn.Module, name=""):
        super().__init__(name)
        self.vqc_module = vqc_module
        self.qm = self.get_q_machine(vqc_module)

    def get_q_machine(self, vqc_module):
        def get_qm(vqc_module):
            q_machine = find_dist_qengine(vqc_module)
            assert q_machine._grad_switch == "adjoint", \
                "DistQnLayerAdjoint needs q_machine.grad_switch to be `adjoint`"
            return q_machine

        return get_qm(vqc_module)

    def forward(self, x, *args, **kwargs):
        return global_backend.qadjoint_forward(self, _qadjoint_dist_common_fw, x, *args, **kwargs)


def _measured_obs(op_history):
    """The observable of the run's measurement: that of the last record, past
    the operator records a measurement of the whole state leaves after its
    own (IndexError for an empty history, KeyError for a last record that is
    no measurement)."""
    last = len(op_history) - 1
    while last > 0 and op_history[last]["kind"] == "obs":
        last -= 1
    return op_history[last]["obs"]


def _check_adjoint_measurement(qm):
    """Refuse a circuit whose measurement the adjoint sweep has no bras for;
    the same on every process, before the sweep's first exchange."""
    measurement = getattr(qm, "measure", None)
    if measurement is not None and not isinstance(measurement, MeasureAll):
        raise ValueError(f"DistQnLayerAdjoint differentiates circuits that end with MeasureAll, and this one ends "
                         f"with {type(measurement).__name__}: measure it with MeasureAll, or outside the layer")


def _qadjoint_dist_common_fw(self, x, *args, **kwargs):
    """The distributed adjoint layer's forward: the circuit module's output
    alone with gradients off, else the pair (output, Jacobian
    [bsz, outputs, trainable parameters]). The machine's ``num_wires`` is
    the whole register's again on return, whatever happened."""
    qm = self.qm
    # The sweep below takes its ket from the shards the forward keeps at its tiles' ends.
    handoff = tile_handoff(qm)
    handoff.keep_states = get_if_grad_enabled()
    try:
        with AdjointRunningScope(qm):
            y = self.vqc_module(x, *args, **kwargs)
        if not get_if_grad_enabled():
            return y
        _check_adjoint_measurement(qm)
        global_qubit = _global_qubits(qm)
        qm.num_wires = qm.num_wires + global_qubit
        num_wires = qm.num_wires
        start = list(qm.final_qubit_order) if global_qubit else list(range(num_wires))
        qr_obs = _measured_obs(qm.op_history)
        if isinstance(qr_obs, type) and issubclass(qr_obs, Observable):
            observable = ob_class_parse(qr_obs, num_wires)
            qr_obs = {"wires": [list(range(num_wires))], "observables": [observable], "coefficient": [1]}
        if isinstance(qr_obs, dict):
            qr_obs = [qr_obs]
        # The records and operations depend on no amplitude: built, and
        # checked, before the first exchange, so that every rank refuses alike.
        obs_list, _ = construct_measure_obs_for_qr(qr_obs, start, global_qubit, num_wires - global_qubit)
        ops = _recorded_gates(qm.op_history)
        _check_sweep_inputs(qm, ops, obs_list, num_wires - global_qubit)
        # The sweep starts from the layout the forward left (its last gates are local there already) and
        # uses up the states; the machine's order record is the natural one again, as a new run starts.
        qm.final_qubit_order = list(range(num_wires))
        jac = adjoint_diff_calc(qm, num_wires, obs_list, ops, start)
        return y, jac
    finally:
        handoff.keep_states = False
        handoff.take_kept()
        full = qm._reorder_layout()[0]
        if full is not None:
            qm.num_wires = full
