"""Quantum natural SPSA: a second-order stochastic optimizer for variational
circuits on the native state-vector machine.

A step records the model's circuit as tapes (gate objects ended by a
measurement) at randomly shifted parameters without simulating it, runs every
tape on the model's machine with batch size 1, and turns the results into a
gradient and a metric-tensor estimate on host arrays.

Running a tape. A recording on the native machine puts each gate's compiled
core gate on the machine's typed tape; ``construct_tape`` links every gate
object it returns to that gate. ``execute`` then runs a tape's gates in one
no-gradient core call (the whole-circuit executor: rows cache-blocked,
one-qubit runs fused): a linked gate takes its recorded core gate (the
daggered form where its ``use_dagger`` was flipped since), any other gate the
core gate its route compiles. A tape with a gate that has no core form (a
dense user matrix, a machine of another backend) runs gate by gate.
"""

from collections.abc import Mapping

import numpy as np

from pytorvane import _core
from pytorvane.backends import global_backend
from pytorvane.device import DEV_CPU
from pytorvane.dtype import complex_dtype_to_float_dtype, kfloat32
from pytorvane.optim.optimizer import (
    check_count, check_entry, check_hyper_parameters, check_real_floating, check_state_of,
)
from pytorvane.qnn.vqc.common.qreadout import MeasureAll, Probability
from pytorvane.qnn.vqc.common._machine import AbstractQEngine
from pytorvane.qnn.vqc.common._tape import MachineTape
from pytorvane.qnn.vqc.common.utils import _core_kernels
from pytorvane.qnn.vqc.sv.native.qengine import not_just_define_op, not_save_op_history, return_op_list
from pytorvane.qnn.vqc.sv.native.qengine_utils import find_qengine
from pytorvane.tensor import QTensor, concatenate, no_grad, to_tensor
from pytorvane.utils._args import as_int

__all__ = ["QNSPSAOptimizer", "construct_tape"]


def _is_trainable(arg):
    return bool(getattr(arg, "requires_grad", False))


_CoreTensor = _core.Tensor
_GateTape = _core.torvane.GateTape
_placement = _core.torvane.placement
_tape_gates = _core.torvane.tape_gates


class _RecordedGate:
    """The core gate a recording put on the machine's tape for one gate
    object, with what the object was then: its parameter tensor, dagger flag
    and wires, and the machine's placement key. A copy or pickle of the
    object drops the link (it becomes None)."""

    __slots__ = ("gate", "params", "use_dagger", "wires", "key")

    def __init__(self, gate, params, use_dagger, wires, key):
        self.gate, self.params, self.use_dagger, self.wires, self.key = gate, params, use_dagger, wires, key

    def __reduce__(self):
        return type(None), ()


def _machine_key(qm, state):
    # What a compiled gate was compiled for besides the gate itself and its angles.
    return _placement(state.data, None), qm._grad_switch


def _link_recorded_gates(qm, ops):
    """Link each gate object the recording returned to the core gate it put
    on ``qm``'s tape, where the tape holds exactly the recorded gates."""
    held = MachineTape(qm).held() if isinstance(ops, list) else None
    state = getattr(qm, "states", None)
    if held is None or state is None or type(state.data) is not _CoreTensor:
        return
    gates = [gate for gate in _tape_gates(held[0]) if gate is not None]
    if len(gates) != len(ops):
        return
    key = _machine_key(qm, state)
    for op, gate in zip(ops, gates):
        name, wires, use_dagger = gate.info[:3]
        if getattr(op, "name", None) != name or getattr(op, "use_dagger", None) != use_dagger \
                or tuple(op.wires or ()) != wires:
            continue
        op.__dict__["_recorded_gate"] = _RecordedGate(gate, op.params, use_dagger, wires, key)


def _core_gate(op, qm, state, key):
    """``(core gate, angles)`` that run ``op`` on ``qm``'s fresh state placed
    as ``key`` says; None when the gate must be called (no core form, no
    angles where it needs them, angles needing a gradient)."""
    route = getattr(op, "_route", None)
    wires = getattr(op, "wires", None)
    if route is None or wires is None:
        return None
    params = op.params
    if params is None:
        if op.num_params:
            return None
    elif params.requires_grad:
        return None
    recorded = op.__dict__.get("_recorded_gate")
    if recorded is not None and recorded.params is params and recorded.use_dagger == op.use_dagger \
            and recorded.key == key and recorded.wires == tuple(wires):
        gate = recorded.gate
    else:
        # Not recorded as it stands (a flipped dagger, say): the core gate its
        # route compiles, shared with every gate of its kind and placement.
        gate = route(qm, state, params)[1]
    if gate is None or not gate.runnable:
        return None
    return gate, params


def _run_in_core(ops, qm):
    """Apply ``ops`` to ``qm``'s state in one no-gradient core run; False,
    having changed nothing, when one of them must be called instead. A
    refused run (wires, angles) raises and leaves the state as it was."""
    if not ops:
        return True
    state = qm.states
    if type(state.data) is not _CoreTensor or not isinstance(qm, AbstractQEngine) or not _core_kernels(global_backend):
        return False
    key = _machine_key(qm, state)
    tape = _GateTape()
    for op in ops:
        entry = _core_gate(op, qm, state, key)
        if entry is None:
            return False
        tape.append(*entry)
    with no_grad():
        new_state = tape.run(state.data, 0, len(ops), True)
    qm.states = to_tensor(new_state)
    return True


def construct_tape(qmodel, *args_plus, **kwargs):
    """Record one forward pass of ``qmodel`` at ``args_plus`` without simulating it.

    Returns ``(ops, measurement)``: a new list of the recorded gate objects in
    application order, each carrying the parameter values of this run, and
    the measurement the forward pass ended in. The machine's states are reset
    to one row; its just-defined and op-history switches are put back to what
    they were, so later calls of the model simulate as usual.
    """
    with return_op_list():
        qm = find_qengine(qmodel)
        just_defined, save_op_history = qm._kept_switches()
        try:
            qm.reset_states(1)
            qm.set_just_defined(True)
            qm.set_save_op_history_flag(True)
            ops, m_proc = qmodel.forward(*args_plus, **kwargs)
            _link_recorded_gates(qm, ops)
        finally:
            qm.set_just_defined(just_defined)
            qm.set_save_op_history_flag(save_op_history)
        return ops.copy(), m_proc


def _saved_array(value, key):
    """A float64 copy of a saved array of the optimizer's; ``ValueError``
    unless it is a real floating array."""
    if not isinstance(value, np.ndarray):
        raise ValueError(f"the state's {key!r} must be a numpy array, got {type(value).__name__}")
    check_real_floating(value.dtype.name, f"the state's {key!r}", "float64")
    return np.array(value, dtype=np.float64)


class QNSPSAOptimizer:
    """Quantum natural SPSA (QN-SPSA) optimizer.

    A second-order stochastic optimizer for quantum circuits: it combines
    gradient descent with information about the Fubini-Study metric of the
    circuit's state, both estimated from a handful of circuit runs at
    randomly perturbed parameters.

    * Gradient, from a symmetric perturbation along a random +-1 direction h:
      (f(x + eps*h) - f(x - eps*h)) / (2*eps) * h.
    * Metric, from the overlaps F(y) = |<psi(y)|psi(x)>|^2 along two random
      directions h1, h2:
      dF = F(x + eps*h1 + eps*h2) - F(x + eps*h1) - F(x - eps*h1 + eps*h2) + F(x - eps*h1),
      g_hat = -dF / (8*eps^2) * (h1 h2^T + h2 h1^T),
      averaged over the steps and regularised into a positive-definite matrix.
    * Update: x(t+1) = x(t) - eta * g^-1(x(t)) * grad f(x(t)), with the
      pseudo-inverse of the running metric.

    The optimizer never writes into the model: ``step(model, *params)``
    returns the new parameter values, to be passed into the next step. With
    ``blocking`` a step whose new cost exceeds the current one by more than
    twice the spread of the last ``history_length`` costs is rejected, and
    the current values come back.

    Args:
        stepsize: learning rate eta.
        regularization: strength of the regularisation of the running metric.
        finite_diff_step: size eps of every parameter shift.
        resamplings: number of independent estimates averaged in one step.
        blocking: whether to reject steps that raise the cost.
        history_length: number of recent costs that set the blocking tolerance.
        seed: seed of the random directions.
    """

    def __init__(self, stepsize=0.001, regularization=0.001, finite_diff_step=0.01, resamplings=1,
                 blocking=True, history_length=5, seed=None):
        resamplings, history_length = as_int(resamplings, "resamplings"), as_int(history_length, "history_length")
        if resamplings < 1:
            raise ValueError(f"resamplings should be at least 1, got {resamplings}")
        if history_length < 1:
            raise ValueError(f"history_length should be at least 1, got {history_length}")
        self.stepsize = stepsize
        self.reg = regularization
        self.finite_diff_step = finite_diff_step
        self.metric_tensor = None
        self.k = 1
        self.resamplings = resamplings
        self.blocking = blocking
        self.last_n_steps = np.zeros(history_length)
        self.rng = np.random.default_rng(seed)
        self._param_dtype = kfloat32
        self._param_device = DEV_CPU

    # ---- saving and resuming ------------------------------------------------------------

    _SETTINGS = ("stepsize", "reg", "finite_diff_step", "resamplings", "blocking")
    _STATE_KEYS = ("optimizer", "hyper_parameters", "k", "metric_tensor", "last_n_steps", "rng")

    def state_dict(self):
        """The settings, the step counter "k", the running metric (None before
        the first step), the recent costs of the blocking rule and the state
        of the random directions, as copies, for ``load_state_dict``: a
        resumed optimizer takes the steps this one would have taken."""
        metric = self.metric_tensor
        return {"optimizer": type(self).__name__,
                "hyper_parameters": {key: getattr(self, key) for key in self._SETTINGS},
                "k": self.k, "metric_tensor": None if metric is None else np.array(metric),
                "last_n_steps": np.array(self.last_n_steps), "rng": self.rng.bit_generator.state}

    def load_state_dict(self, state_dict):
        """Resume from ``state_dict`` (as ``state_dict()`` made it), with the
        gradient optimizers' checks; the arrays are copied as float64, and the
        number of recent costs kept becomes the saved one. A state that does
        not fit raises ``ValueError`` naming the entry, and changes nothing."""
        check_state_of(self, state_dict, self._STATE_KEYS)
        settings = check_hyper_parameters(self, state_dict, self._SETTINGS)
        k = check_count(state_dict["k"], "the state's 'k'", 1)
        metric = state_dict["metric_tensor"]
        if metric is not None:
            metric = _saved_array(metric, "metric_tensor")
            if metric.ndim != 2 or metric.shape[0] != metric.shape[1]:
                raise ValueError(f"the state's 'metric_tensor' must be a square matrix, got shape "
                                 f"{list(metric.shape)}")
        history = _saved_array(state_dict["last_n_steps"], "last_n_steps")
        if history.ndim != 1 or history.size < 1:
            raise ValueError(f"the state's 'last_n_steps' must be a list of at least one cost, got shape "
                             f"{list(history.shape)}")
        rng_state = check_entry(state_dict, "rng", Mapping, "a dictionary")
        rng = np.random.Generator(type(self.rng.bit_generator)())
        try:
            rng.bit_generator.state = dict(rng_state)
        except Exception as e:
            raise ValueError(f"the state's 'rng' is no state of a {type(self.rng.bit_generator).__name__} "
                             f"generator ({e})") from e
        for key, value in settings.items():
            setattr(self, key, value)
        self.k, self.metric_tensor, self.last_n_steps, self.rng = k, metric, history, rng

    # ---- public entries --------------------------------------------------------------

    def step(self, qmodel, *args, **kwargs):
        """One step; returns the parameters to use next."""
        return self.step_and_cost(qmodel, *args, **kwargs)[0]

    def step_and_cost(self, cost, *args, **kwargs):
        """One step; returns ``(parameters to use next, cost at the current parameters)``.

        ``cost`` is a model holding one native ``QEngine`` whose ``forward``
        applies the circuit and a ``MeasureAll`` to it; ``args`` are its
        positional arguments, of which those with ``requires_grad`` are
        trained. With one argument the new values come back as one tensor;
        with several as a list holding a new tensor for each trainable
        argument and the argument itself for every other one.
        """
        result = self._step_core(cost, args, kwargs)
        if isinstance(result, list):
            params_next = [self._to_param(r) if _is_trainable(a) else r for r, a in zip(result, args)]
        else:
            params_next = self._to_param(result)
        if self.blocking:
            return self._apply_blocking(cost, args, kwargs, params_next)
        return params_next, cost(*args, **kwargs)

    def _to_param(self, values):
        tensor = QTensor(values, dtype=self._param_dtype, device=self._param_device)
        tensor.requires_grad = True
        return tensor

    # ---- the step ----------------------------------------------------------------------

    def _step_core(self, qmodel, args, kwargs):
        resamplings = self.resamplings
        all_grad_tapes, all_grad_dirs, all_metric_tapes, all_tensor_dirs = [], [], [], []
        for _ in range(resamplings):
            grad_tapes, grad_dirs = self._get_spsa_grad_tapes(qmodel, args, kwargs)
            metric_tapes, tensor_dirs = self._get_tensor_tapes(qmodel, args, kwargs)
            all_grad_tapes += grad_tapes
            all_metric_tapes += metric_tapes
            all_grad_dirs.append([d.numpy() for d in grad_dirs])
            all_tensor_dirs.append([d.numpy() for d in tensor_dirs])

        qm = find_qengine(qmodel)
        self._param_dtype = complex_dtype_to_float_dtype(qm.dtype)
        self._param_device = qm.states.device

        raw_results = [QNSPSAOptimizer.execute(tape, qm).numpy() for tape in all_grad_tapes + all_metric_tapes]
        if any(r.shape[0] != 1 for r in raw_results[:2 * resamplings]):
            raise ValueError(
                "QNSPSAOptimizer does not support batched inputs: raw results have batch_size="
                f"{raw_results[0].shape[0]}, expected 1. Reduce or average over the batch dimension before "
                "calling step()."
            )

        offset = 2 * resamplings
        grads = [self._post_process_grad(raw_results[2 * i:2 * i + 2], all_grad_dirs[i]) for i in range(resamplings)]
        metric_tensors = np.array([
            self._post_process_tensor(raw_results[offset + 4 * i:offset + 4 * i + 4], all_tensor_dirs[i])
            for i in range(resamplings)
        ])
        self._update_tensor(np.mean(metric_tensors, axis=0))
        # Averaged per argument: the arguments' gradients may differ in shape.
        grad_avg = [np.mean(per_arg, axis=0) for per_arg in zip(*grads)]
        next_args = self._get_next_params(args, grad_avg)
        return next_args[0] if len(next_args) == 1 else next_args

    # ---- estimates from raw results ----------------------------------------------------------

    def _post_process_grad(self, grad_raw_results, grad_dirs):
        """SPSA gradient, one array per direction, from the costs at x + eps*h and x - eps*h."""
        loss_plus, loss_minus = grad_raw_results
        loss_plus, loss_minus = np.squeeze(loss_plus), np.squeeze(loss_minus)
        return [(loss_plus - loss_minus) / (2 * self.finite_diff_step) * grad_dir for grad_dir in grad_dirs]

    def _post_process_tensor(self, tensor_raw_results, tensor_dirs):
        """Metric estimate, n x n, from the four overlap results and the directions (h1, h2)."""
        r = [np.squeeze(result) for result in tensor_raw_results]
        tensor_finite_diff = r[0][0] - r[1][0] - r[2][0] + r[3][0]
        h1, h2 = tensor_dirs[0], tensor_dirs[1]
        outer = np.tensordot(h1, h2, axes=0) + np.tensordot(h2, h1, axes=0)
        return -outer * tensor_finite_diff / (8 * self.finite_diff_step**2)

    # ---- running metric and update ----------------------------------------------------------

    def _get_next_params(self, args, gradient):
        """New values of the trainable arguments (64-bit host arrays of their
        shapes), the other arguments unchanged, in the order of ``args``."""
        non_trainable_indices, params = [], []
        for index, arg in enumerate(args):
            if _is_trainable(arg):
                params.append(arg.numpy())
            else:
                non_trainable_indices.append(index)
        params_vec = np.concatenate([np.reshape(p, -1) for p in params])
        grad_vec = np.concatenate([np.reshape(g, -1) for g in gradient])
        metric = self.metric_tensor
        new_params_vec = np.matmul(np.linalg.pinv(metric), (-self.stepsize) * grad_vec + np.matmul(metric, params_vec))
        params_split_indices = np.cumsum([np.size(p) for p in params])
        pieces = np.split(new_params_vec, params_split_indices)
        new_params_reshaped = [np.reshape(piece, np.shape(p)) for piece, p in zip(pieces, params)]

        next_args, non_trainable_idx, trainable_idx = [], 0, 0
        for index, arg in enumerate(args):
            if non_trainable_idx < len(non_trainable_indices) and index == non_trainable_indices[non_trainable_idx]:
                next_args.append(arg)
                non_trainable_idx += 1
            else:
                next_args.append(new_params_reshaped[trainable_idx])
                trainable_idx += 1
        return next_args

    def _update_tensor(self, tensor_raw):
        """Fold the metric estimate into the running metric: a moving average
        over all steps, started from the identity, made symmetric positive
        definite by the matrix absolute value plus ``reg`` times the identity."""
        try:
            # scipy is optional for the rest of the package: looked up here.
            from scipy.linalg import sqrtm
        except Exception:
            print("this function needs pip install scipy")
            sqrtm = None

        def get_tensor_moving_avg(metric_tensor):
            if self.metric_tensor is None:
                self.metric_tensor = np.identity(metric_tensor.shape[0])
            k = self.k
            return k / (k + 1) * self.metric_tensor + 1 / (k + 1) * metric_tensor

        def regularize_tensor(metric_tensor):
            if sqrtm is None:
                raise ImportError("scipy.linalg.sqrtm is not available")
            tensor_reg = np.real(sqrtm(np.matmul(metric_tensor, metric_tensor)))
            return (tensor_reg + self.reg * np.identity(metric_tensor.shape[0])) / (1 + self.reg)

        tensor_avg = get_tensor_moving_avg(tensor_raw)
        self.metric_tensor = regularize_tensor(tensor_avg)
        self.k += 1

    # ---- tapes -------------------------------------------------------------------------------

    def _direction(self, arg):
        return QTensor(self.rng.choice([-1, 1], size=arg.shape), dtype=arg.dtype, device=arg.device)

    def _get_spsa_grad_tapes(self, qmodel, args, kwargs):
        """The tapes at x + eps*h and x - eps*h, and the directions h (one per trainable argument)."""
        dirs = []
        args_plus = list(args)
        args_minus = list(args)
        for index, arg in enumerate(args):
            if not _is_trainable(arg):
                continue
            direction = self._direction(arg)
            dirs.append(direction)
            args_plus[index] = arg + self.finite_diff_step * direction
            args_minus[index] = arg - self.finite_diff_step * direction
        ops_plus, m = construct_tape(qmodel, *args_plus, **kwargs)
        assert isinstance(m, MeasureAll), "QNSPSAOptimizer only supports MeasureAll as Measurement"
        ops_plus.append(m)
        ops_minus, m = construct_tape(qmodel, *args_minus, **kwargs)
        ops_minus.append(m)
        return [ops_plus, ops_minus], dirs

    def _get_tensor_tapes(self, qmodel, args, kwargs):
        """The four overlap tapes of the metric estimate and the flat directions (h1, h2)."""
        dir1_list, dir2_list = [], []
        args_list = [list(args) for _ in range(4)]
        eps = self.finite_diff_step
        for index, arg in enumerate(args):
            if not _is_trainable(arg):
                continue
            dir1 = self._direction(arg)
            dir2 = self._direction(arg)
            dir1_list.append(dir1.reshape((-1,)))
            dir2_list.append(dir2.reshape((-1,)))
            args_list[0][index] = arg + eps * (dir1 + dir2)
            args_list[1][index] = arg + eps * dir1
            args_list[2][index] = arg + eps * (-dir1 + dir2)
            args_list[3][index] = arg - eps * dir1
        dir_vecs = (concatenate(dir1_list), concatenate(dir2_list))
        tapes = [self._get_overlap_tape(qmodel, args, shifted, kwargs) for shifted in args_list]
        return tapes, dir_vecs

    def _get_overlap_tape(self, qmodel, args1, args2, kwargs):
        """The tape U(args2)^dagger U(args1) measured by the probabilities of
        its wires: the all-zero outcome is |<psi(args2)|psi(args1)>|^2."""

        def get_all_wires(tape, m_proc):
            def flatten(nested_list):
                result = []
                for item in nested_list:
                    if isinstance(item, (list, tuple)):
                        result.extend(flatten(item))
                    else:
                        result.append(item)
                return result

            obs = m_proc.obs if isinstance(m_proc.obs, list) else [m_proc.obs]
            all_wires = []
            for ob in obs:
                for f, fo in zip(flatten(ob["wires"]), flatten(ob["observables"])):
                    if fo != "I":
                        all_wires.append(f)
            for op in tape:
                all_wires.extend(flatten(op.wires))
            return tuple(set(all_wires))

        op_forward, _ = construct_tape(qmodel, *args1, **kwargs)
        op_inv, _ = construct_tape(qmodel, *args2, **kwargs)
        new_ops = op_forward.copy()
        for op in reversed(op_inv):
            op.use_dagger = not op.use_dagger
            new_ops.append(op)
        tape, m_proc = construct_tape(qmodel, *args1, **kwargs)
        new_ops.append(Probability(wires=get_all_wires(tape, m_proc)))
        return new_ops

    # ---- running tapes -----------------------------------------------------------------------

    @staticmethod
    def execute(tapes, qm):
        """Run one tape on ``qm`` from the all-zero state with batch size 1,
        recording nothing, and return its measurement's result. The gates run
        in one core call where each has a core form (see the module notes),
        else one by one."""
        ops = tapes[:-1]
        measurement = tapes[-1]
        qm.reset_states(1)
        with not_just_define_op(), not_save_op_history():
            if not _run_in_core(ops, qm):
                for op in ops:
                    op(q_machine=qm)
            return measurement(qm)

    # ---- blocking ----------------------------------------------------------------------------

    def _apply_blocking(self, qmodel, args, kwargs, params_next):
        """Reject the step (hand back ``args``) when the cost at ``params_next``
        exceeds the current cost by more than twice the spread of the recent costs."""
        ops, measurement = construct_tape(qmodel, *args, **kwargs)
        ops.append(measurement)
        qm = find_qengine(qmodel)
        loss_curr = QNSPSAOptimizer.execute(ops, qm)

        if not isinstance(params_next, list):
            params_next = [params_next]
        ops, measurement = construct_tape(qmodel, *params_next, **kwargs)
        ops.append(measurement)
        qm = find_qengine(qmodel)
        loss_next = QNSPSAOptimizer.execute(ops, qm)

        current = np.squeeze(loss_curr.numpy())
        if current.ndim:
            current = current.reshape(-1)[0]
        history = self.last_n_steps
        history[(self.k - 2) % history.size] = current
        window = history if self.k > history.size else history[:self.k - 1]
        tol = 2 * float(window.std())
        if loss_curr + tol < loss_next:
            params_next = args
        if len(params_next) == 1:
            return params_next[0], loss_curr
        return params_next, loss_curr
