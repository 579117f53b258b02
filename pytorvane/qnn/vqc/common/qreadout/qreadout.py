"""Measurements of a circuit's state: the base class, probabilities of chosen
wires, the expectation of a dense Hermitian matrix, and shot samples.

Every measurement's ``forward`` is wrapped by ``append_measure_proc``. A
machine in just-defined mode holds only the recorded circuit: the
measurement first rebuilds the gates from the op history and replays them on
the machine (or, while operations are only to be returned, hands back the
rebuilt gates and measurement instead of measuring).
"""

import numpy as np

from pytorvane.backends import global_backend
from pytorvane.dtype import kint64
from pytorvane.qnn.vqc.common.qgateop import QModule
from pytorvane.qnn.vqc.common.qreadout.measure_registry import get_measure_registry
from pytorvane.qnn.vqc.common.qreadout.utils import Hermitian_expval, append_measure_proc, probs_func
from pytorvane.qnn.vqc.common.utils import construct_modules_from_ops, replay_entries
from pytorvane.qnn.vqc.common._tape import MachineTape, tape_entries
from pytorvane.qnn.vqc.common._machine import get_just_return_ops, not_just_define_op, not_save_op_history
from pytorvane.tensor import QTensor
from pytorvane.tensor.utils import device_code
from pytorvane.utils import get_random_seed

__all__ = ["Measurements", "Probability", "HermitianExpval", "Samples"]


def _wire_list(wires):
    if wires is None:
        return None
    if isinstance(wires, (int, np.integer)):
        return [int(wires)]
    return [int(w) for w in wires]


def replay_just_defined(q_machine):
    """Bring a just-defined machine to the state of its recorded circuit: the
    gates rebuilt from the op history run on it with recording off. Returns
    the pair (rebuilt gates, rebuilt measurement) instead, without running
    anything, while operations are only to be returned; None otherwise."""
    if not q_machine.get_just_defined():
        return None
    # The recorded circuit run from the machine's tape in the core, where it holds the records.
    if not get_just_return_ops() and MachineTape(q_machine).play():
        return None
    module_list, m_proc = construct_modules_from_ops(q_machine.op_history, global_backend.op_class_dict(),
                                                     get_measure_registry())
    if get_just_return_ops():
        return module_list, m_proc
    with not_just_define_op(), not_save_op_history():
        for m in module_list:
            if m.backend != q_machine.backend:
                m.to(q_machine.backend)
            m(q_machine=q_machine)
    return None


def replay_sharded(q_machine):
    """``replay_just_defined`` for a machine in qubit-reorder mode, which
    holds one shard of the state: the recorded circuit run on the shards in
    tiles whose gates fit the local qubits, with the reorders between them
    (collective). Returns the machine in its reorder-local form, its shard
    after the circuit (also in ``states_before_measure``) laid out in its
    ``final_qubit_order``."""
    # The qubit-reorder package builds on this runtime and imports it: it is imported on this road only.
    from pytorvane.distributed.qubits_reorder import (QubitReorderOp, gen_local_qm_and_op_history,
                                                      replay_tiles_from_tape, update_local_states_with_qr)

    assert q_machine.get_just_defined()
    assert len(q_machine.op_history) > 0
    old_op_history = [dict(entry.record) for entry in q_machine.tape]
    local_q_machine, op_history = gen_local_qm_and_op_history(q_machine, old_op_history)
    with not_just_define_op(), not_save_op_history():
        # The tiles from the tape in the core; else the tile-ordered entries through kept gates, and
        # rebuilt gates only for a machine off the CPU.
        if not replay_tiles_from_tape(local_q_machine, op_history) and not replay_entries(
                tape_entries(op_history), local_q_machine, global_backend.op_class_dict(),
                lambda entry: update_local_states_with_qr(QubitReorderOp(entry.record), local_q_machine)):
            module_list, m_proc = construct_modules_from_ops(op_history, global_backend.op_class_dict(),
                                                             get_measure_registry())
            for m in module_list:
                if isinstance(m, QubitReorderOp):
                    update_local_states_with_qr(m, local_q_machine)
                else:
                    if m.backend != local_q_machine.backend:
                        m.to(local_q_machine.backend)
                    m(q_machine=local_q_machine)
        q_machine.states_before_measure = q_machine.states
    return local_q_machine


class Measurements(QModule):
    """Base of the measurements: keeps ``wires``, ``obs`` and ``name``."""

    def __init__(self, wires=None, obs=None, name=""):
        # A flavour whose other base already initialised the layer keeps its registries.
        if "_modules" not in self.__dict__:
            QModule.__init__(self, name)
        self.name = name
        self.wires = _wire_list(wires)
        self.obs = obs

    def forward(self, q_machine):
        raise NotImplementedError(f"{type(self).__name__} does not define forward()")

    def extra_repr(self):
        parts = []
        obs = self.obs
        if obs is not None:
            parts.append(f"obs={obs.__name__ if isinstance(obs, type) else repr(obs)}")
        if self.wires is not None:
            parts.append(f"wires={self.wires}")
        return ", ".join(parts)


class Probability(Measurements):
    """``Probability(wires, name="")``: the outcome probabilities of ``wires``
    (an int or a sequence; the first listed wire the most significant bit),
    [batch, 2^k], differentiable; column 0 is the all-zero outcome."""

    def __init__(self, wires, name=""):
        Measurements.__init__(self, wires, None, name)

    @append_measure_proc
    def forward(self, q_machine):
        if q_machine.use_qr is True:
            from pytorvane.distributed.qubits_reorder import probability_for_qr  # builds on this runtime

            return probability_for_qr(self.wires, q_machine)
        ops = replay_just_defined(q_machine)
        if ops is not None:
            return ops
        return probs_func(q_machine.states, q_machine.num_wires, self.wires)


class HermitianExpval(Measurements):
    """``HermitianExpval(obs, name="")``: the expectation <psi|H|psi> per batch
    row, [batch, 1], of ``obs = {"wires": wires, "observables": H}``, H a
    dense Hermitian matrix (tensor or array) acting on ``wires``."""

    def __init__(self, obs, name=""):
        Measurements.__init__(self, None, obs, name)

    def extra_repr(self):
        # The matrix itself would fill the screen: its wires only.
        wires = self.obs.get("wires") if isinstance(self.obs, dict) else None
        return "" if wires is None else f"wires={_wire_list(wires)}"

    @append_measure_proc
    def forward(self, q_machine):
        obs = self.obs
        if isinstance(obs, dict) and "wires" in obs:
            obs = dict(obs, wires=_wire_list(obs["wires"]))
        return self.measure_fun(q_machine, obs)

    def measure_fun(self, q_machine, obs):
        sharded = q_machine.use_qr is True
        ops = None if sharded else replay_just_defined(q_machine)
        if ops is not None:
            return ops
        if not isinstance(obs, dict):
            raise ValueError("Not support observables for measure all.")
        wires, H = obs["wires"], obs["observables"]
        assert q_machine._grad_switch != "adjoint", "HermitianExpval does not support adjoint gradient calculation."
        if not getattr(H, "is_dense", True):
            raise ValueError("H should be dense.")
        if sharded:
            from pytorvane.distributed.qubits_reorder import hermitian_expval_for_qr  # builds on this runtime

            return hermitian_expval_for_qr(H, wires, q_machine)
        q_machine.set_if_op_within_measure_proc(True)
        try:
            return Hermitian_expval(H, q_machine.states, wires)
        finally:
            q_machine.set_if_op_within_measure_proc(False)


class Samples(Measurements):
    """``Samples(wires=None, obs=None, shots=1, name="")``: ``shots``
    computational-basis outcomes of ``wires`` (None: every wire) drawn from
    each row of the state, as 0/1 int64 rows in wire order: [shots, k] for one
    row, [batch, shots, k] for more. Draws use numpy's global generator,
    reseeded from the package seed before each draw when one is set."""

    def __init__(self, wires=None, obs=None, shots=1, name=""):
        Measurements.__init__(self, wires, obs, name)
        self.shots = int(shots)

    def extra_repr(self):
        return ", ".join(filter(None, [Measurements.extra_repr(self), f"shots={self.shots}"]))

    @append_measure_proc
    def forward(self, q_machine):
        ops = replay_just_defined(q_machine)
        if ops is not None:
            return ops
        return self.sample_state(q_machine)

    def sample_state(self, q_machine):
        state = q_machine.states
        wires = self.wires if self.wires is not None else list(range(q_machine.num_wires))
        table = np.asarray(global_backend.to_numpy(probs_func(state, q_machine.num_wires, wires).detach()),
                           dtype=np.float64)
        table = table.reshape(-1, 2 ** len(wires))
        draws = []
        for row in table:
            seed = get_random_seed()
            if seed:
                np.random.seed(seed % 4294967295)
            draws.append(np.random.choice(len(row), self.shots, p=row / row.sum()))
        powers = 1 << np.arange(len(wires) - 1, -1, -1, dtype=np.int64)
        bits = (np.stack(draws)[..., None] & powers) > 0
        if bits.shape[0] == 1:
            bits = bits[0]
        return QTensor(bits.astype(np.int64), dtype=kint64, device=device_code(state))
