"""Expectation values of Pauli sums and of observables on a state-vector
machine: ``MeasureAll``, ``expval`` and their helpers.

``MeasureAll(obs)`` measures an observable dictionary (a Pauli sum, e.g.
``{'Z1 X0': 0.23, 'Y1 Z0': -3.5}``), a list of them (one output column each)
or an observable class measured on every wire. Each product term goes to the
active backend's ``expval_pauli``, which calls back one of two methods: the
kernel path ``_process_pauli_op_product_cpp`` (one native pass over the
state) or the eigenbasis path ``_process_pauli_op_product`` (diagonalizing
rotations, marginal probabilities, eigenvalues). A term whose coefficient is
zero is worth 0 on both paths.

Eigenvalue vectors of the eigenbasis path are memoised in a bounded table
keyed by value (observables compare by class, wires and dagger flag), which
``set_backend`` empties.

In adjoint mode the measurement leaves one observable record per measured
Pauli factor in the op history, and keeps the state it started from in
``states_before_measure``.
"""

import atexit
import contextlib
import copy
import os
import warnings
from functools import lru_cache
from typing import List, Union

import pytorvane.tensor as tensor
from pytorvane.backends import cache_manager, global_backend
from pytorvane.config import get_if_grad_enabled
from pytorvane.dtype import complex_dtype_to_float_dtype
from pytorvane.qnn.vqc.common.qgateop import Observable, _under_transform
from pytorvane.qnn.vqc.common.qreadout.measure_registry import get_measure_registry
from pytorvane.qnn.vqc.common.qreadout.qreadout import Measurements, replay_sharded
from pytorvane.qnn.vqc.common.qreadout.utils import (append_measure_proc, check_machine_state,
                                                    maybe_parse_obs, ob_class_parse, probs_func)
from pytorvane.qnn.vqc.common.utils import construct_modules_from_ops, get_obs_eigvals, replay_gate_records
from pytorvane.qnn.vqc.common._machine import (AbstractQEngine, get_just_return_ops, not_just_define_op,
                                              not_save_op_history, op_history_suppressed)
from pytorvane.qnn.vqc.common._pauli import pauli_sums_plan
from pytorvane.qnn.vqc.common._registry import gate_spec
from pytorvane.qnn.vqc.common._routes import core_entries
from pytorvane.qnn.vqc.common.qgateop import _append_record, save_op_history
from pytorvane.tensor import no_grad
from pytorvane.tensor.utils import device_code, dtype_code
__all__ = [
    "MeasureAll", "expval", "expval_return_with_eig", "get_eigvals_real", "get_enable_use_old_exp",
    "set_enable_use_old_exp", "maybe_insert_obs_for_adjoint_gradient",
]

def _replays_in_order(backend):
    """Whether the backend replays records with the runtime's own replay (the
    native backends' and the torch backend's), by applying each gate in order,
    so that kept gate objects, or the core tape, may stand in for the rebuilt
    ones; a backend replaying its own way is handed the rebuilt gates."""
    return getattr(getattr(backend, "_execute_ops_from_history", None), "replays_in_order", False)


# Letters a product record may hold; the gate-name tables map each to its observable class.
_PAULI_LETTERS = ("Z", "X", "Y", "x", "y", "z", "i", "I")

# Distinct (dtype, device, observables, wires) keys kept by the eigenvalue memo.
EIGVALS_CACHE_SIZE = 1024


# ---- the old-expectation switch ------------------------------------------------------------


# The switch is read on every measurement, so that a change made through
# ``os.environ`` at any time takes effect at the next call. ``os.environ.get``
# costs three Python calls; the mapping's own store (encoded keys and values,
# read at each call: ``os.environ`` may have been replaced) answers in one
# dict lookup, and each distinct value is judged once.
_OLD_EXP_KEY = os.environ.encodekey("USE_OLD_EXP") if hasattr(os.environ, "encodekey") else None
_OLD_EXP_WORDS = {}  # stored value -> switch state
_OLD_EXP_WORDS_KEPT = 64


def _old_exp_word(value) -> bool:
    text = os.environ.decodevalue(value) if isinstance(value, bytes) else value
    on = text is not None and text.lower() in ("true", "1", "t", "y", "yes")
    if len(_OLD_EXP_WORDS) >= _OLD_EXP_WORDS_KEPT:
        _OLD_EXP_WORDS.clear()
    _OLD_EXP_WORDS[value] = on
    return on


def get_enable_use_old_exp() -> bool:
    """Whether ``USE_OLD_EXP`` sends the kernel path back to the eigenbasis path."""
    store = getattr(os.environ, "_data", None)
    value = os.environ.get("USE_OLD_EXP") if store is None else store.get(_OLD_EXP_KEY)
    on = _OLD_EXP_WORDS.get(value)
    return _old_exp_word(value) if on is None else on


def set_enable_use_old_exp(value: bool) -> None:
    """Set ``USE_OLD_EXP`` of this process (and of children started later)."""
    os.environ["USE_OLD_EXP"] = str(bool(value))


# ---- expectations through eigenvalues ---------------------------------------------------------


def get_eigvals_real(probs_dtype, probs_device, observables, active_wires):
    """The eigenvalues of the product of ``observables`` (a tuple) on
    ``active_wires``, in the dtype and on the device (codes) of the probabilities."""
    eigvals_real = get_obs_eigvals(observables, active_wires)
    if dtype_code(eigvals_real) != probs_dtype:
        eigvals_real = tensor.astype(eigvals_real, probs_dtype)
    if device_code(eigvals_real) != probs_device:
        eigvals_real = tensor.copy_to_device(eigvals_real, probs_device)
    return eigvals_real


get_eigvals_real = cache_manager.register(lru_cache(maxsize=EIGVALS_CACHE_SIZE)(cache_manager.kept(get_eigvals_real)))
# Cached tensors must be released before the native core is torn down at exit.
atexit.register(get_eigvals_real.cache_clear)


def expval_return_with_eig(q_machine: AbstractQEngine, wires: Union[int, List[int]],
                           observables: Union[Observable, List[Observable]]):
    """return expecatation and eigval ."""
    if isinstance(observables, Observable):
        observables = [observables]
    if isinstance(wires, int):
        wires = [wires]
    # Checked before anything is recorded or rotated: a refused call changes nothing.
    check_machine_state(q_machine, "expval")
    for wire in wires:
        if not 0 <= wire < q_machine.num_wires:
            raise ValueError(f"expval: wire {wire} is out of range for a machine of {q_machine.num_wires} wires")
    maybe_insert_obs_for_adjoint_gradient(q_machine, observables)
    for wire, observable in zip(wires, observables):
        for rotation in observable.diagonalizing_gates():
            rotation(q_machine=q_machine, wires=wire)
    states = q_machine.states
    active_wires = list(wires)
    probs = probs_func(states, q_machine.num_wires, active_wires)
    # Not cached while a function transform is active (a tensor made then is wrapped for it alone).
    eigvals = get_eigvals_real.__wrapped__ if _under_transform() else get_eigvals_real
    eigvals_real = eigvals(dtype_code(probs), device_code(probs), tuple(observables), tuple(active_wires))
    res = tensor.mv(probs, eigvals_real)
    return res.reshape([-1, 1]), eigvals_real


def expval(q_machine: AbstractQEngine, wires: Union[int, List[int]], observables: Union[Observable, List[Observable]]):
    """The expectation of the product of ``observables`` on ``wires`` per batch
    row, [batch, 1]; the machine is left holding the rotated state."""
    return expval_return_with_eig(q_machine, wires, observables)[0]


# ---- observable records for the adjoint method ---------------------------------------------


def maybe_insert_obs_for_adjoint_gradient(q_machine, observables):
    """insert observables into op history for adjoint gradient."""
    if q_machine._grad_switch != "adjoint":
        return
    # The records go to the run's own history (None), after what its tape holds: nothing is materialised first.
    for ob in observables:
        if isinstance(ob, gate_spec("i").cls):
            continue
        act_wire = ob.wires if isinstance(ob.wires, list) else [ob.wires]
        save_op_history(None, ob.name, act_wire, None, ob.use_dagger, q_machine, ob.hyper_parameters)


def _observable_factors(parsed):
    """``(name, wire, coefficient)`` of every observable record the
    term-by-term path leaves for the adjoint method, in its order: one per
    Pauli factor of a term (identities and zero-weighted factors left out),
    for the parsed observable ``parsed`` (a record or a list of them)."""
    classes = global_backend.op_class_dict()
    identity = gate_spec("i").cls
    factors = []
    for record in parsed if isinstance(parsed, list) else [parsed]:
        for wires, letters, coeff in zip(record["wires"], record["observables"], record["coefficient"]):
            wires = [wires] if isinstance(wires, int) else wires
            letters = [letters] if isinstance(letters, str) else letters
            coeffs = [coeff] * len(wires) if isinstance(coeff, (int, float)) else coeff
            for wire, letter, c in zip(wires, letters, coeffs):
                if c != 0 and letter in _PAULI_LETTERS and not issubclass(classes[letter], identity):
                    factors.append((classes[letter].name, int(wire), c))
    return factors


def _record_observable_factors(q_machine, factors):
    """Append the observable records of ``_observable_factors`` to the op
    history, as the term-by-term path's observables write them."""
    if op_history_suppressed():
        return
    for name, wire, coeff in factors:  # to the run's own history (None), as above
        _append_record(None, "obs", name, [wire], None, False, q_machine, {"coeff": coeff}, [], False)


def _zero_column(q_machine):
    # A term weighted by 0: a [batch, 1] zero in the real precision of the state.
    states = q_machine.states
    return tensor.zeros([states.shape[0], 1], device=states.device, dtype=complex_dtype_to_float_dtype(states.dtype))


def _note_adjoint_outside_its_layer(q_machine, result):
    """An adjoint machine measures without gradients: its layer's sweep gives
    them. Measured outside that layer while gradients are recorded, the result
    has none, and the backward that follows would only say so in general
    terms: name the layer here."""
    if q_machine.get_in_qadjoint() or not get_if_grad_enabled() or getattr(result, "requires_grad", True):
        return
    layer = ("DistQnLayerAdjoint (pytorvane.distributed.qubits_reorder)" if q_machine.use_qr
             else "QnLayerAdjoint (pytorvane.qnn.vqc)")
    warnings.warn(f'a machine built with grad_switch="adjoint" was measured outside its adjoint layer: the result '
                  f"has no gradient. Call the circuit module through {layer}, which differentiates it, or build "
                  'the machine with grad_switch="" to differentiate through the state', stacklevel=5)


class MeasureAll(Measurements):
    """Obtain the expectation value of all the qubits based on Pauli operators.

    ``obs`` is an observable dictionary, e.g. ``{'Z1 X0': 0.23, 'Y1 Z0': -3.5}``
    for PauliZ(1)PauliX(0)*0.23 + PauliY(1)PauliZ(0)*(-3.5); a list of them,
    e.g. ``[{'X0': 1, 'Y2': 0.5, 'Z3': 0.4}, {'Z1 X0': 0.23, 'Y1 Z0': -3.5}]``,
    gives one output column per dictionary; an observable class (such as
    ``PauliZ``) gives one column too: the expectation of its product over the
    whole register (``PauliZ`` on n wires is ``{'Z0 Z1 ... Z(n-1)': 1}``), not
    one value per wire. For one column per wire, pass a list of one-wire
    dictionaries (``[{'Z0': 1}, {'Z1': 1}, ...]``).
    """

    def __init__(self, obs, name=""):
        Measurements.__init__(self, None, obs, name)

    def _process_pauli_op_product_cpp(self, q_machine, obs):
        if get_enable_use_old_exp():
            return self._process_pauli_op_product(q_machine, obs)
        q_machine.set_if_op_within_measure_proc(True)
        try:
            def _maybe_insert_obs_for_adjoint_gradient_for_cpp(q_machine, obs):
                if q_machine._grad_switch != "adjoint":
                    return
                observables = []
                for wire, letter, coeff in zip(obs["wires"], obs["observables"], obs["coefficient"]):
                    if coeff != 0 and letter in _PAULI_LETTERS:
                        observables.append(global_backend.op_class_dict()[letter](wires=[wire], coeff=coeff))
                maybe_insert_obs_for_adjoint_gradient(q_machine, observables)

            _maybe_insert_obs_for_adjoint_gradient_for_cpp(q_machine, obs)
            reshape_qstates = q_machine.states.reshape([q_machine.batch_size, 2**q_machine.num_wires])
            return global_backend.exp_pauli(reshape_qstates, obs, q_machine=q_machine, measurements=self)
        finally:
            q_machine.set_if_op_within_measure_proc(False)

    def _expval(self, q_machine, observables_wires, observables):
        res, _ = expval_return_with_eig(q_machine, observables_wires, observables)
        return res

    def _process_pauli_op_product(self, q_machine, obs):
        """deal with pauli product like "IXZYYI" or "IIIIIIIII" """
        coefficients = obs["coefficient"]
        if len(coefficients) and coefficients[0] == 0:
            # The term weighs nothing: 0 without measuring, as on the kernel path.
            return _zero_column(q_machine)
        q_machine.set_if_op_within_measure_proc(True)
        try:
            observables, observables_wires = [], []
            for wire, observable, coeff in zip(obs["wires"], obs["observables"], coefficients):
                if coeff == 0 or observable not in _PAULI_LETTERS:
                    continue
                observables_wires.append(wire)
                observables.append(global_backend.op_class_dict()[observable](wires=[wire], coeff=coeff))
            assert observables
            result = self._expval(q_machine, observables_wires, observables)
            return result * coefficients[0]
        finally:
            q_machine.set_if_op_within_measure_proc(False)

    def _process_pauli_op_sum(self, q_machine, obs):
        results = []
        for wire, observable, coeff in zip(obs["wires"], obs["observables"], obs["coefficient"]):
            if isinstance(wire, int):
                wire = [wire]
            if isinstance(coeff, (int, float)):
                coeff = [coeff] * len(wire)
            if isinstance(observable, str):
                observable = [observable]
            record = {"wires": wire, "observables": observable, "coefficient": coeff}
            states = q_machine.states
            value = global_backend.expval_pauli(self, q_machine, record)
            q_machine.states = states
            results.append(value)
        return tensor.cat(results, -1).sum(-1, keepdim=True)

    def measure_fun_simple_basis(self, q_machine, obs):
        """measure observables like PauliX,PauliY,I,PauliZ."""
        simple_obs = ob_class_parse(obs, q_machine.num_wires)
        n = q_machine.num_wires
        record = {"wires": list(range(n)), "observables": simple_obs, "coefficient": [1] * n}
        q_machine.set_if_op_within_measure_proc(True)
        try:
            return global_backend.expval_pauli(self, q_machine, record)
        finally:
            q_machine.set_if_op_within_measure_proc(False)

    def _dist_forward(self, q_machine):
        local_q_machine = replay_sharded(q_machine)
        with not_just_define_op():
            if local_q_machine._grad_switch == "adjoint":
                with no_grad():
                    return self._measure_multi_or_single_obs(local_q_machine)
            return self._measure_multi_or_single_obs(local_q_machine)

    def _local_forward(self, q_machine):
        adjoint = q_machine._grad_switch == "adjoint"
        if q_machine.get_just_defined():
            replayed = False
            if not get_just_return_ops() and _replays_in_order(global_backend):
                # The adjoint method differentiates by its own sweep: its replay
                # records nothing and runs the circuit cache-blocked, and its
                # measurement (which records the observables) runs in the
                # same scope without gradients.
                with not_just_define_op(), (no_grad() if adjoint else contextlib.nullcontext()):
                    with not_save_op_history():
                        replayed = q_machine.tape.play() or replay_gate_records(
                            q_machine.op_history, q_machine, global_backend.op_class_dict())
                    if replayed and adjoint:
                        return self._measure_multi_or_single_obs(q_machine)
            if not replayed:
                op_history = q_machine.op_history
                registry = get_measure_registry()
                module_list, m_proc = construct_modules_from_ops(op_history, global_backend.op_class_dict(), registry)
                if get_just_return_ops():
                    return module_list, m_proc
                with not_just_define_op(), not_save_op_history():
                    global_backend._execute_ops_from_history(op_history, module_list, q_machine, obs=self.obs)
        with not_just_define_op():
            if adjoint:
                with no_grad():
                    return self._measure_multi_or_single_obs(q_machine)
            return self._measure_multi_or_single_obs(q_machine)

    @append_measure_proc
    def forward(self, q_machine):
        """Perform measurement operation.

        Args:
            q_machine: quantum state vector simulator.

        Returns:
            measurement result, QTensor.
        """
        result = self._dist_forward(q_machine) if q_machine.use_qr else self._local_forward(q_machine)
        if q_machine._grad_switch == "adjoint":
            _note_adjoint_outside_its_layer(q_machine, result)
        return result

    def _pauli_sums_plan(self, q_machine):
        """The observable as one table of Pauli terms for a single kernel call,
        and the observable records the adjoint method keeps of it:
        ``((letters, wires, coefficients, columns, n_columns), factors)``,
        parsed once and kept while the observable compares equal; None when
        the observable or the machine needs the term-by-term path
        (identity-only or zero-weighted terms, a backend measuring in its own
        way)."""
        obs = self.obs
        if get_enable_use_old_exp() or not isinstance(obs, (dict, list)):
            return None
        backend = global_backend
        if not core_entries(backend, ("expval_pauli",)):
            admit = getattr(backend, "_pauli_sums_admit", None)
            if admit is None or not admit(q_machine.states):
                return None
        cached = self.__dict__.get("_pauli_sums")
        if cached is not None and cached[0] == q_machine.num_wires and cached[1] == obs:
            return cached[2]
        plan = pauli_sums_plan(obs, q_machine.num_wires)
        if plan is not None:
            plan = (plan, _observable_factors(maybe_parse_obs(obs, q_machine.num_wires)))
        self.__dict__["_pauli_sums"] = (q_machine.num_wires, copy.deepcopy(obs), plan)
        return plan

    def _default_measure_multi_or_single_obs(self, q_machine):
        adjoint = q_machine._grad_switch == "adjoint"
        states = q_machine.states
        if adjoint:
            q_machine.states_before_measure = states
        planned = self._pauli_sums_plan(q_machine)
        if planned is not None:
            plan, factors = planned
            if adjoint:
                _record_observable_factors(q_machine, factors)
            flat = states.reshape([q_machine.batch_size, 2**q_machine.num_wires])
            return global_backend.expval_pauli_sums(flat, *plan)
        if isinstance(self.obs, type) and issubclass(self.obs, Observable):
            return self.measure_fun_simple_basis(q_machine, self.obs)
        parsed = maybe_parse_obs(self.obs, q_machine.num_wires)
        if isinstance(parsed, list):
            results = []
            for record in parsed:
                states = q_machine.states
                results.append(self._process_pauli_op_sum(q_machine, record))
                q_machine.states = states
            return tensor.cat(results, -1)
        if isinstance(parsed, dict):
            return self._process_pauli_op_sum(q_machine, parsed)
        raise ValueError("Not support observables for measure all,exepct `dict` or `Observable`.")

    def _measure_multi_or_single_obs(self, q_machine):
        if q_machine.use_qr is True:
            from pytorvane.distributed.qubits_reorder import measure_full_for_qr  # builds on this runtime

            return measure_full_for_qr(self, q_machine)
        return self._default_measure_multi_or_single_obs(q_machine)

    def __call__(self, *args, **kwargs):
        return self.forward(*args, **kwargs)
