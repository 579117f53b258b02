"""Operator bases of the circuit runtime and the op-history record writers.

A gate is a layer: ``gate(q_machine=qm)`` (or ``gate(params=p, q_machine=qm)``
with parameters for this call only) runs, in order:

1. decomposition: when the machine has decomposition on and the gate defines
   ``_get_decomp_ops``, its sub-gates are called instead (in reverse order for
   a daggered gate) and the gate itself is neither recorded nor applied;
2. the new state, unless the machine is (effectively) in just-defined mode,
   through the gate's route: compiled once per placement (backend, state
   dtype, device and shape, parameter dtype, device and shape, gradient mode,
   wires, dagger flag) by ``_routes.compile_gate_route`` for the backends whose
   ``_apply_operation`` is the shared routine (the probes asked once, the
   kernel bound, a parametric matrix built by one core call from the gate's
   term table), else a call of ``global_backend._apply_operation(...)``.
   When nothing but the machine holds its state, the machine offers it to
   the kernels, which write into it unless a gradient needs its old values;
3. recording, when the machine records (``records_ops``): the parameter
   tensor is registered with the machine, one record is appended to
   ``op_history`` and, with ``save_ir``, the gate's VeltorIR statement is
   written; then the new state replaces ``q_machine.states``.

Op-history records are dicts with a "kind":

* "op", a gate: "name" (lower case, a key of the gate-name table where one
  exists), "wires", "params" (the applied [rows, k] tensor detached on the
  CPU, or None), "params_with_autograd" (the applied tensor itself),
  "use_dagger", "hyper_parameters" (extra constructor keywords, or None),
  "dtype" (the machine's), "param_index" (the parameter slots the record owns)
  and "trainable" (whether those slots are trained);
* "obs", an observable written during a measurement: the same keys;
* "measure", a measurement (``save_measure_record``): "name" (its key in the
  measurement registry), "obs", "wires" and "hyper_parameters"; a rebuild
  calls the registry's class with ``obs=``, ``wires=`` (those that are not
  None) and the hyper-parameters as keywords;
* "reorder", a qubit reordering step written by the distributed package;
  rebuilt as ``QubitReorderOp(record)``.

Parameters are registered as 2-D [rows, k] tensors.
"""

import atexit
import math
import numbers
import threading
from functools import lru_cache, partial

import numpy as np

from pytorvane import _core
from pytorvane._circuit_runtime import native_machine
from pytorvane.backends import _native_create_tensor, cache_manager, global_backend
from pytorvane.dtype import (
    complex_dtype_to_float_dtype, float_dtype_to_complex_dtype, kcomplex64, kfloat32, kfloat64, torvane_float_dtypes,
)
from pytorvane.nn.module import Module
from pytorvane.nn.parameter import Parameter
from pytorvane.qnn.vqc.common._derivative import _PHASE_PERIOD, _REFERENCE_ANGLE, _is_phase_gate, operation_derivative
from pytorvane.qnn.vqc.common._machine import (
    _APPLY_DEFINED_OPS, _NO_OP_HISTORY, _StateRegistry, drop_params_since, op_history_suppressed,
)
from pytorvane.qnn.vqc.common._records import (
    _append_record, _push, _restore_run_records, _run_records, _wire_list, save_measure_record,
)
from pytorvane.qnn.vqc.common._routes import (
    _SHARED_ROUTES, _check_param_rows, _check_real_angles, _check_wires_in_state, _compile_route, _kernel_entries,
    hyper_snapshot, real_angles,
)
from pytorvane.tensor.tensor import _wrap_core
from pytorvane.tensor import QTensor, adjoint, astype, copy_to_device, randu, reshape, unsqueeze
from pytorvane.tensor.utils import check_backend_tensor, device_code, dtype_code, is_tensor

__all__ = [
    "QModule", "Operator", "Operation", "DiagonalOperation", "Observable", "QEngine",
    "operation_derivative", "save_measure_record", "save_op_history",
]


def __getattr__(name):
    # The native machine lives with its flavour (sv/native) and keeps its public name here;
    # it is looked up on use, so this module needs no flavour to load.
    if name == "QEngine":
        return native_machine()
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")

_DTYPE_CODE = type(kcomplex64)
_CoreTensor = _core.Tensor
_placement = _core.torvane.placement
_GateRoute = _core.torvane.GateRoute
# The setters of the gate's core fields (see GateCall), called past the layer's attribute routing.
_set_wires = _core.torvane.GateCall.wires.__set__
_set_use_dagger = _core.torvane.GateCall.use_dagger.__set__
_set_hyper_parameters = _core.torvane.GateCall.hyper_parameters.__set__
_run_gate_call = _core.torvane.run_gate_call
_gate_call_parts = _core.torvane.gate_call_parts
_gate_own_params = _core.torvane.gate_own_params
_KeptParts = _core.torvane.KeptParts
_to_tensor = QTensor._to_tensor
_CREATE_KEEPING_CORE = _native_create_tensor
_PARAM_KIND_MESSAGE = "Init quantum gate's params with float, int, QTensor, torch.Tensor or np.ndarray."


def _gate_dtype(dtype):
    """A gate's dtype as a package dtype code (or None): a raw dtype of the
    active backend's tensors, such as a state's ``data.dtype``, is translated."""
    if dtype is None or isinstance(dtype, _DTYPE_CODE):
        return dtype
    try:
        return global_backend.get_torvane_dtype(dtype)
    except (KeyError, TypeError, ValueError):
        raise ValueError(f"unsupported gate dtype {dtype!r}") from None


def save_op_history(op_history, name, wires, params, use_dagger, q_machine, hyper_parameters, *,
                    param_index=(), trainable=False):
    """Append one record of an operation to ``op_history``.

    Nothing is appended inside a ``not_save_op_history`` scope; whether the
    machine records at all is the caller's decision. A record written while
    the machine is within a measurement is an observable record ("kind"
    "obs"), any other a gate record ("op"). ``params`` (a 2-D tensor or None)
    is kept twice: in the backend's stored form (detached, on the CPU) under
    "params" and as applied, on the autograd graph, under
    "params_with_autograd". ``param_index`` lists the machine's parameter
    slots that the record owns and ``trainable`` tells whether they are in
    ``train_params_indices``.
    """
    if op_history_suppressed():
        return
    kind = "obs" if q_machine.get_if_op_within_measure_proc() else "op"
    _append_record(op_history, kind, name, _wire_list(wires), params, use_dagger, q_machine, hyper_parameters,
                   list(param_index), trainable)


def _fixed_matrix(cls, n_wires, use_dagger, key, dtype, device):
    """A new [d, d] matrix of the fixed gate ``cls`` in the complex ``dtype`` on ``device``."""
    matrix = cls._fixed_matrix(complex_dtype_to_float_dtype(dtype), n_wires, *key)
    if device_code(matrix) != device:
        matrix = copy_to_device(matrix, device)
    return adjoint(matrix) if use_dagger else matrix


@cache_manager.register
@lru_cache(maxsize=None)
@cache_manager.kept
def _shared_fixed_matrix(cls, n_wires, use_dagger, key, dtype, device):
    # One tensor per gate kind and placement for applying fixed gates; emptied
    # when the backend changes.
    return _fixed_matrix(cls, n_wires, use_dagger, key, dtype, device)


# Cached tensors must be released before the native core is torn down at exit.
atexit.register(_shared_fixed_matrix.cache_clear)


def _gate_matrix(cls, n_wires, use_dagger, key, backend, params, dtype, shared=False):
    """The matrix of a gate of ``cls`` on ``n_wires`` wires (its matrix key
    ``key``, on the device ``backend``) in the complex ``dtype``: a fixed
    gate's [d, d] (``shared``: the cached one, outside a transform), a
    parametric gate's [rows, d, d] for its [rows, k] ``params``."""
    if not cls.num_params:
        make = _shared_fixed_matrix if shared and not _under_transform() else _fixed_matrix
        return make(cls, n_wires, use_dagger, key, dtype, backend)
    float_dtype = complex_dtype_to_float_dtype(dtype)
    if dtype_code(params) != float_dtype:
        params = astype(params, float_dtype)
    matrix = cls._param_matrix(params, n_wires, *key)
    if matrix.ndim == 2:
        matrix = unsqueeze(matrix, 0)
    return adjoint(matrix) if use_dagger else matrix


# What the core's gate_call reads on this side: where the active backend is
# kept, the native machines' state registry, the state wrappers and the
# process scopes.
_core.torvane.gate_call_context(globals(), _StateRegistry, _wrap_core, _to_tensor, _CREATE_KEEPING_CORE,
                                _APPLY_DEFINED_OPS, _NO_OP_HISTORY)


# The decomposition being built on this thread (see Operator._decomposition), or None.
_PARTS = threading.local()
# The source of an angle not noted with ``noted_angle``: its part is rebuilt at every call.
_UNNOTED = object()


class _Building:
    """A decomposition being built: ``kept``, the parts its gate kept from its
    last call of the same form; ``made``, those handed out so far, and beside
    each, where its angles come from (see ``noted_angle``); ``sources``, the
    angles noted so far, by id (each held, so no id is reused meanwhile)."""

    __slots__ = ("kept", "made", "sources", "angle_sources")

    def __init__(self, kept):
        self.kept, self.made, self.sources, self.angle_sources = kept, [], {}, []

    def source(self, angle):
        if angle is None:
            return None
        noted = self.sources.get(id(angle))
        return noted[1] if noted is not None and noted[0] is angle else _UNNOTED

    def replay(self, gate, ops):
        """What the core's gate call needs to run ``ops`` (the parts in the
        order they apply) itself at a later call of the gate's own angles, in
        this form and with angles of this kind (the core's ``KeptParts``): the
        backend, the dagger flag, the wires, the angles' type, raw dtype,
        device and shape, whether the angles wrap a core tensor, the parts and
        each part's angle source. None where a part's angles do not
        follow from the gate's by a noted source, where the gate has
        hyper-parameters (its form holds them), or under a function transform
        (a constant made then is wrapped for it)."""
        if type(gate)._hyper_parameter_defaults or _under_transform():
            return None
        by_part = {id(part): source for part, source in zip(self.made, self.angle_sources)}
        sources = tuple(by_part.get(id(op), _UNNOTED) for op in ops)
        if any(source is _UNNOTED for source in sources):
            return None
        angles = gate.params
        wrapped = isinstance(angles, QTensor)
        raw = angles.data if wrapped else angles
        if raw is None:
            dtype = device = shape = None
        elif (type(raw) is _CoreTensor) != wrapped:
            return None  # a wrapper of another library's tensor, or a bare core tensor: rebuilt at each call
        else:
            dtype, device, shape = raw.dtype, raw.device, raw.shape
        return _KeptParts(backend=global_backend, use_dagger=gate.use_dagger, wires=gate.wires,
                          angle_type=type(angles), dtype=dtype, device=device, shape=shape, wrapped=wrapped,
                          parts=ops, sources=sources)


def noted_angle(angle, source):
    """``angle``, noted by the decomposition being built (if any) as following
    from its gate's own angles by ``source``: ``(column, factor)``, that
    column of the gate's angles (-1: the angle tensor itself) times
    ``factor`` (1, -1, 0.5, ...); ``(terms, widen)``, the sum in order of the
    ``(column, factor)`` pairs ``terms``, each column widened to float64
    before its factor when ``widen`` is True (see ``widened_angle``,
    ``summed_angle``); or None for a constant of the decomposition. A later
    call of the same form whose parts all hold noted angles is run by the
    core itself, which gives each part its angles from the gate's, by the
    same operations in the same order."""
    building = getattr(_PARTS, "building", None)
    if building is not None:
        building.sources[id(angle)] = (angle, source)
    return angle


def _noted_from(out, angles, derive):
    """``out``, made of ``angles``, noted by the decomposition being built
    (if any): a constant where all are constants, else, where all are noted,
    as ``derive`` makes its source of theirs (each as ``(terms, widen)``:
    ``((column, factor), ...)`` and whether the columns are widened);
    ``derive`` gives ``(terms, widen)``, or None where the core would not
    make the same values (``out`` then stays unnoted)."""
    building = getattr(_PARTS, "building", None)
    if building is None:
        return out
    sources = [building.source(angle) for angle in angles]
    if all(source is None for source in sources):
        return noted_angle(out, None)
    if any(source is None or source is _UNNOTED for source in sources):
        return out
    made = derive([source if isinstance(source[0], tuple) else ((source,), False) for source in sources])
    if made is not None:
        terms, widen = made
        noted_angle(out, terms[0] if len(terms) == 1 and not widen else (tuple(terms), widen))
    return out


def _is_power_of_two(factor):
    return abs(math.frexp(factor)[0]) == 0.5


def scaled_angle(angle, factor):
    """``angle * factor`` (``-angle`` for a factor of -1), noted as that
    multiple of what ``angle`` was noted as (a constant stays one) where the
    core's single product gives the same values: ``angle`` one term, one of
    the two factors a power of two (a multiple of a sum is not noted)."""
    def derive(split):
        ((term, *more), widen), = split
        if more or not (_is_power_of_two(term[1]) or _is_power_of_two(factor)):
            return None
        return [(term[0], term[1] * factor)], widen

    return _noted_from(-angle if factor == -1 else angle * factor, [angle], derive)


def negated_angle(angle):
    """``-angle``, noted as the negation of what ``angle`` was noted as."""
    return scaled_angle(angle, -1)


def widened_angle(angle):
    """``angle`` in double precision (``astype``), so that sums of it add no
    rounding of their own; noted as what ``angle`` was noted as, widened
    (only a column or the angles taken as they are: a multiple would be made
    at the angles' own precision first)."""
    def derive(split):
        (terms, widen), = split
        return (terms, True) if widen or (len(terms) == 1 and terms[0][1] == 1) else None

    return _noted_from(astype(angle, kfloat64), [angle], derive)


def summed_angle(*terms):
    """The sum, in order, of ``angle * factor`` (``scaled_angle``) over the
    ``(angle, factor)`` pairs ``terms``: noted as the sum of what the
    multiples were noted as where each is one term and all are widened or
    none (a sum of constants is one; a constant beside noted angles is not
    noted)."""
    def derive(split):
        widen = split[0][1]
        if any(len(each) != 1 or wide != widen for each, wide in split):
            return None
        return [each[0] for each, _ in split], widen

    scaled = [scaled_angle(angle, factor) for angle, factor in terms]
    out = scaled[0]
    for term in scaled[1:]:
        out = out + term
    return _noted_from(out, scaled, derive)


def set_decomposition(cls, decompose, *, takes_call_params=False):
    """Attach ``decompose`` to the gate class ``cls`` as its ``_get_decomp_ops``
    (``takes_call_params``: it also takes angles given at the call, as
    ``decompose(params=...)``), or, for None, remove the class's own (one of a
    base stays). A plain assignment or deletion of ``_get_decomp_ops`` on the
    class or a base is seen as well, at the next call: the core reads once
    per class whether its calls decompose, and again once the class changed.
    (``takes_call_params`` is read with the decomposition: set it before
    attaching it.)"""
    if decompose is None:
        if "_get_decomp_ops" in cls.__dict__:
            delattr(cls, "_get_decomp_ops")
    else:
        decompose.takes_call_params = takes_call_params
        cls._get_decomp_ops = decompose


def decomposition_part(cls, angle, wires, use_dagger):
    """A part of the decomposition being built: a gate of ``cls`` on ``wires``
    with the dagger flag ``use_dagger``, holding the angles ``angle`` (None: a
    gate without them); where the decomposition's gate kept its parts, the
    kept part at this place, given the new angles. Outside a decomposition
    being built, a new gate."""
    building = getattr(_PARTS, "building", None)
    if building is not None:
        kept, made = building.kept, building.made
        building.angle_sources.append(building.source(angle))
        place = len(made)
        part = kept[place] if place < len(kept) else None
        if type(part) is cls:
            if angle is not None:
                # As the constructor keeps angles that are not trained (a tensor made rows, on its graph); a
                # decomposition's angles come from angles checked already, or are its own real constants.
                # (The axes read on the raw tensor: the wrapper's property would cost a Python frame per part.)
                part.__dict__["params"] = angle if angle.data.ndim == 2 else part._param_rows(angle, part.backend)
            made.append(part)
            return part
    part = cls(wires=wires, use_dagger=use_dagger) if angle is None else cls(
        has_params=True, trainable=False, init_params=angle, wires=wires, use_dagger=use_dagger)
    if building is not None:
        made.append(part)
    return part


def _under_transform():
    """Whether a function transform of the backend (torch's functorch) is active: a tensor made then is
    wrapped for that transform and must not be kept for later calls."""
    active = getattr(global_backend, "_transforms_active", None)
    return active is not None and active()


class QModule(Module):
    """Base of circuit modules: gates, measurements and user circuits.
    Machines, gates and parameters assigned as attributes become its parts."""

    _converts_array_input = False

    def __init__(self, name=""):
        Module.__init__(self, name)


class Operator(QModule, _core.torvane.GateCall):
    """A gate on ``wires``.

    ``Operator(has_params=False, trainable=False, init_params=None, wires=None,
    dtype=kcomplex64, use_dagger=False, **hyper_parameters)``. A gate class
    declares ``name`` (its lower-case table name), ``num_params`` (parameter
    columns), its wire count and its matrix (``_fixed_matrix`` or
    ``_param_matrix``, from the gate-matrix library). A parametric gate owns a
    parameter tensor when ``has_params`` is true or ``init_params`` is given
    (random angles in [0, 2pi) when it is None): a ``Parameter`` of the layer
    when ``trainable``, else the given tensor itself, so gradients reach what
    it was computed from. Parameters are kept as [rows, num_params]: one row
    shared by the batch, or one row per batch entry. ``use_dagger`` applies
    the conjugate transpose.
    """

    name = ""
    # Keys of the gate-name table naming this class (none for most bases).
    table_keys = ()
    num_params = 0
    # For a gate of one parameter: whether it is a phase gate (period 2 pi)
    # rather than a rotation exp(-i theta/2 G) (period 4 pi); None: not declared.
    phase_gate = None
    # What the matrix is: "diagonal", "permutation", "dense", or "controlled"
    # (the gate ``base`` under ``n_controls`` leading control wires).
    family = "dense"
    base = None
    n_controls = 0
    # Fixed number of wires, or None with at least _min_wires.
    _wire_count = 1
    _min_wires = 1
    # Extra constructor keywords and their defaults.
    _hyper_parameter_defaults = {}

    def __init__(self, has_params=False, trainable=False, init_params=None, wires=None, dtype=kcomplex64,
                 use_dagger=False, **kwargs):
        QModule.__init__(self, type(self).name)
        for key in kwargs:
            if key not in self._hyper_parameter_defaults:
                raise TypeError(f"{type(self).__name__}() got an unexpected keyword argument '{key}'")
        defaults = self._hyper_parameter_defaults
        # Fields of the gate's core base (GateCall), where the core's gate call reads them, set past the
        # layer's attribute routing (gates are built by the hundred when circuits are rebuilt); the plain
        # values written in place.
        _set_hyper_parameters(self, {key: kwargs.get(key, default) for key, default in defaults.items()})
        _set_wires(self, None if wires is None else self._check_wires(_wire_list(wires)))
        _set_use_dagger(self, use_dagger)
        self._check_hyper_parameters()
        self.__dict__.update(dtype=_gate_dtype(dtype), trainable=bool(trainable))
        self.params = None
        if self.num_params and (has_params or init_params is not None):
            self.params = self._initial_params(init_params)
        self.has_params = self.params is not None

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        # A gate class with a forward of its own is called through it, as any layer.
        if "__call__" not in cls.__dict__ and cls.forward is not Operator.forward:
            cls.__call__ = Module.__call__

    def __getstate__(self):
        # Copies and pickles compile their route (and build their decomposition) afresh; the core fields
        # travel with the attributes.
        state = dict(self.__dict__)
        state.pop("_compiled_route", None)
        state.pop("_decomposition_parts", None)
        state["_gate_fields"] = (self.wires, self.use_dagger, self.hyper_parameters)
        return state

    def __setstate__(self, state):
        state = dict(state)
        # (A gate pickled before its fields moved into the core kept them as plain attributes.)
        fields = state.pop("_gate_fields", None) or tuple(
            state.pop(key, default) for key, default in (("wires", None), ("use_dagger", False),
                                                          ("hyper_parameters", {})))
        _set_wires(self, fields[0])
        _set_use_dagger(self, fields[1])
        _set_hyper_parameters(self, fields[2])
        setstate = getattr(super(), "__setstate__", None)
        if setstate is None:
            self.__dict__.update(state)
        else:
            setstate(state)

    def extra_repr(self):
        return (f"wires={self.wires}, num_params={self.num_params}, trainable={self.trainable}, "
                f"use_dagger={self.use_dagger}")

    # ---- wires -----------------------------------------------------------------------

    def _check_wires(self, wires):
        kind = type(self).__name__
        if self._wire_count is not None and len(wires) != self._wire_count:
            raise ValueError(f"{kind} acts on {self._wire_count} wire(s), got wires {wires}")
        if len(wires) < self._min_wires:
            raise ValueError(f"{kind} acts on at least {self._min_wires} wire(s), got wires {wires}")
        return wires  # (distinct and non-negative: the fields' own rule, on every write)

    @property
    def num_wires(self):
        return 0 if self.wires is None else len(self.wires)

    def _check_hyper_parameters(self):
        """ValueError unless the hyper-parameters fit the gate as it stands
        (its wires, where they are given); a gate class with hyper-parameters
        of a form its matrix needs says which."""

    def _check_call_values(self, params):
        """The gate's own values checked for a call with the angles ``params``
        (None: none): real floating angles and hyper-parameters that fit the
        wires. Every call reaches this before it is applied, queued or
        recorded, through the compilation of its route (a change of either
        compiles anew); a decomposed call checks its angles before its parts
        are built."""
        if params is not None:
            _check_real_angles(self.name, params)
        self._check_hyper_parameters()

    def _require_wires(self):
        if self.wires is None:
            raise ValueError(f"{type(self).__name__} has no wires: give wires= when creating it")
        return self.wires

    # ---- parameters --------------------------------------------------------------------

    def _param_dtype(self):
        # A real dtype code names the parameters' dtype itself (templates hand
        # their parameter dtype to the gates), a complex one the gate's.
        if self.dtype is None:
            return kfloat32
        return self.dtype if self.dtype in torvane_float_dtypes else complex_dtype_to_float_dtype(self.dtype)

    def _param_rows(self, value, device, float_dtype=None):
        """``value`` as a [rows, num_params] tensor: a tensor is reshaped (keeping
        its autograd path), numbers, lists and arrays become a new tensor (in
        ``float_dtype``, by default the gate's parameter dtype)."""
        k = self.num_params
        if isinstance(value, QTensor):
            # Before its dtype is read: one made under another backend has none this backend knows.
            check_backend_tensor(value, f"{type(self).__name__}: the parameter tensor")
        if is_tensor(value):
            if (type(value) is not _CoreTensor and not isinstance(value, QTensor)
                    and global_backend.create_tensor is _CREATE_KEEPING_CORE):
                # A tensor of another library (torch) under the native backend, whose kernels cannot read
                # it: converted, as reset_params converts it.
                value = QTensor(value, device=device)
            value = real_angles(self.name, value)
            shape = value.shape
            if len(shape) != 2:
                if len(shape) > 2 or math.prod(shape) % k:
                    raise ValueError(f"{type(self).__name__} takes {k} parameter(s) per row, got shape {shape}")
                value = reshape(value, [-1, k])
        elif isinstance(value, (numbers.Real, np.ndarray, list, tuple)):
            array = real_angles(self.name, np.asarray(value)).astype(np.float64, copy=False)
            if array.ndim > 2 or (array.ndim < 2 and array.size % k):
                raise ValueError(f"{type(self).__name__} takes {k} parameter(s) per row, got shape {list(array.shape)}")
            value = QTensor(array.reshape(-1, k) if array.ndim < 2 else array, device=device,
                            dtype=float_dtype or self._param_dtype())
        else:
            raise ValueError(_PARAM_KIND_MESSAGE)
        if value.shape[1] != k:
            raise ValueError(f"{type(self).__name__} takes {k} parameter(s) per row, got shape {value.shape}")
        if value.shape[0] == 0:
            raise ValueError(f"{type(self).__name__} needs at least one row of parameters, got shape {value.shape}")
        return value

    def _initial_params(self, init_params):
        dtype = self._param_dtype()
        if init_params is None:
            rows = randu([1, self.num_params], 0.0, 2 * math.pi, self.backend, dtype)
        else:
            rows = self._param_rows(init_params, self.backend)
        if not self.trainable:
            return rows
        return self._trained_params(global_backend.to_numpy(rows), dtype)

    def _trained_params(self, values, dtype):
        """A new trained parameter of the layer holding the numpy ``values`` in
        the float ``dtype`` (code) on the layer's device."""
        return Parameter(tuple(values.shape), lambda shape, *_: values, self.backend, dtype)

    def _params_trained(self):
        """Whether the parameters are a trained parameter registered on the layer."""
        return "params" in self._parameters

    # ---- matrix ---------------------------------------------------------------------------

    @classmethod
    def _fixed_matrix(cls, float_dtype, n_wires):
        """The [d, d] matrix of a fixed gate on ``n_wires`` wires, in the complex
        dtype of ``float_dtype`` (extra arguments: the values of ``_matrix_key``)."""
        raise NotImplementedError(f"{cls.__name__} does not define its matrix")

    @classmethod
    def _param_matrix(cls, params, n_wires):
        """The matrices of a parametric gate for its [rows, k] parameters:
        [rows, d, d], or [d, d] for one row."""
        raise NotImplementedError(f"{cls.__name__} does not define its matrix")

    def _matrix_key(self):
        """Hyper-parameters the matrix depends on, as a hashable tuple."""
        return ()

    @property
    def matrix(self):
        """The gate's matrix from its current parameters, wires and dagger flag:
        [d, d] for a fixed gate, [rows, d, d] for a parametric one."""
        return self._matrix(self.params)

    def _matrix(self, params, shared=False, dtype=None):
        # ``shared``: a fixed matrix may be a cached tensor (for application only).
        # ``dtype``: the complex dtype to compute in, by default the gate's own.
        n_wires = len(self._require_wires())
        if dtype is None:
            dtype = kcomplex64 if self.dtype is None else float_dtype_to_complex_dtype(self._param_dtype())
        if self.num_params and params is None:
            raise ValueError(self._no_params_message())
        return _gate_matrix(type(self), n_wires, self.use_dagger, self._matrix_key(), self.backend, params, dtype,
                            shared)

    def _matrix_maker(self):
        """``make(params, dtype)``, the gate's matrix as ``_matrix(params,
        True, dtype)`` gives it now, holding no gate object: a deferred run
        keeps it for a backward after the gate is gone. None for a class that
        computes its matrix its own way."""
        if type(self)._matrix is not Operator._matrix:
            return None
        return partial(_gate_matrix, type(self), len(self._require_wires()), self.use_dagger, self._matrix_key(),
                       self.backend, shared=True)

    def _no_params_message(self):
        return (f"{type(self).__name__} has no parameters: create it with has_params=True or init_params=, "
                "or call it with params=")

    # ---- calling --------------------------------------------------------------------------

    def forward(self, params=None, q_machine=None):
        """Apply the gate to ``q_machine`` (see the module's description).

        The common call (applied, no VeltorIR, no decomposition) goes through
        the route the gate compiled for the machine's placement, compiled
        again when the backend, the state's dtype, device or shape, the
        parameters' dtype, device or shape, the gradient mode, the wires, the
        dagger flag or the hyper-parameters change. Whether the core runs it
        is decided in one place, the core's gate call (``__call__`` asks it
        first; angles given at the call are made rows and handed to it): from
        the machine's ``MachineState``, the gate's core fields and its
        ``GateRoute``. Every call it leaves, having changed nothing (the first
        of a placement, whose route is compiled here; a backend's own kernel
        entries on a native machine; decomposition; VeltorIR; a torch machine
        that records; a flavour of its own), takes the general path with the
        core's reason (``_general_call``, which carries out that reason's one
        action: every rule of the call is the core's)."""
        if q_machine is None:
            raise ValueError(f"{type(self).__name__} needs the machine: call it with q_machine=")
        return q_machine._apply_gate(self, params)

    def _apply_to(self, q_machine, params, reason=None):
        """The state-vector flavours' application of this call (the machine's
        ``_apply_gate`` by default). ``reason``: the core's verdict of the
        call where it decided it already (the call slot, for a call without
        angles of its own); else angles given at the call are made rows
        (``_call_params``) and the core decides now, once: it runs the call,
        compiling the gate's route first where one is wanted, or gives the
        reason the Python path takes it (``_general_call``)."""
        if reason is None:
            if params is not None:
                params = self._call_params(params, q_machine)
            reason = _run_gate_call(self, params, q_machine)
            if reason is None:
                return None
        return self._general_call(params, q_machine, reason)

    def _compile_wanted_route(self, q_machine, params):
        """Compile the route the core's gate call wants for this call (the
        call's angles ``params``, None for the gate's own) against the state,
        read without handing it out, or, for a record of a machine holding
        part of the register, against its stand-in. True: the route is kept;
        False: it serves this call only (compiled on the tensors of a function
        transform, whose constants are wrapped for it); None: refused in
        just-defined mode, where the general path records the gate without a
        compiled one."""
        state = self._defining_template(q_machine)
        if state is None:
            state = q_machine._peek_state()
        try:
            self._route_entry(q_machine, state, _gate_own_params(self) if params is None else params)
        except (ValueError, TypeError, IndexError):
            if not q_machine.get_just_defined():
                raise
            return None
        return not _under_transform()

    def _call_params(self, params, q_machine):
        """The angles given at a call as [rows, num_params] in the machine's
        real precision (a tensor keeps its own), checked as the call checks
        them: the wires first."""
        self._require_wires()
        if not self.num_params:
            raise ValueError(f"{type(self).__name__} takes no parameters")
        return self._param_rows(params, q_machine.backend, complex_dtype_to_float_dtype(q_machine.dtype))

    # Calling a gate: the common case (``forward``'s hot path) in one core
    # call — the switches and the state read where they are kept, the kernel,
    # the tape entry and the new state — and any other call, having changed
    # nothing there, through the machine's ``_apply_gate``, as ``forward``. Not the layer call: its repacking
    # of the arguments would cost as much as the rest of a gate call; nor a
    # Python function around the core call, whose frame costs more. The
    # core's GateCall base gives the class its call slot, which CPython calls
    # directly (a core function here would be reached through a lookup of
    # ``__call__`` and a repacking of the keywords).
    __call__ = _core.torvane.GateCall.__call__

    def _general_call(self, params, q_machine, verdict):
        """The Python path of a call the core decided: ``verdict``, the core's ``GateCallFacts``, picks the
        one action by its reason (``_CALL_ACTIONS``) and hands it the facts the core read for its decision.
        ``params``: the call's angles as ``_call_params`` made them, or None for the gate's own."""
        if self.wires is None:
            self._require_wires()
        return self._CALL_ACTIONS[verdict.reason](self, params, q_machine, verdict)

    def _call_decomposed(self, params, q_machine, verdict):
        # Its parts run instead (the core sent it here for its class's decomposition of such a call). A gate
        # without a decomposition in its present form is decided again by the core as a gate applied whole
        # (whose rules then hold: several angles refused on an adjoint machine, ...).
        ops = self._decomposition(params)
        if ops is not None:
            return self._run_decomposition(ops, q_machine)
        verdict = _run_gate_call(self, params, q_machine, True)
        if verdict is not None:
            return self._general_call(params, q_machine, verdict)

    def _refuse_adjoint_angles(self, params, q_machine, verdict):
        raise ValueError(
            f"{type(self).__name__} has {self.num_params} parameters: the adjoint method differentiates "
            "gates of one parameter each; switch decomposition on with set_enable_decompose(True)"
        )

    def _refuse_no_angles(self, params, q_machine, verdict):
        raise ValueError(self._no_params_message())

    def _call_applied(self, params, q_machine, verdict):
        # The call applied through the gate's route (or, in just-defined mode, only recorded), recorded, and
        # its VeltorIR text written. Everything that can fail happens before the state or a record changes,
        # so a refused call leaves the machine as it was. The route computes in the machine's precision,
        # whatever the gate's own dtype. What the machine's switches make of the call is the core's
        # verdict's (read once, for its decision).
        if params is None:
            params = self.params
        wires = self.wires
        recording, applying = verdict.recording, verdict.applying
        tape_gate = None
        if applying:
            state = q_machine.states
            route = self._route(q_machine, state, params)
            new_state, tape_gate = route.apply(state, params), route.tape_gate
        elif recording:
            tape_gate = self._defined_tape_gate(q_machine, params)
        ir_texts = (q_machine._ir_texts(self.name, wires, params, self.use_dagger, self.hyper_parameters)
                    if verdict.writes_text else None)
        if recording:
            if tape_gate is not None and verdict.on_tape:
                q_machine._record_gate(tape_gate, params)
            else:
                self._record(q_machine, params)
        if ir_texts is not None:
            q_machine._write_ir(ir_texts)
        if applying:
            q_machine._store_state(new_state)
            if verdict.registry is not None:
                # A new state from the kernel, seen by nobody yet: the next gate may write into it.
                q_machine._took_state(state, new_state)

    # The action of each reason the core gives (see ``decide`` in the core's gate call): the gate's rules are
    # the core's; what is left here is carrying them out.
    _CALL_ACTIONS = {
        "decomposition": _call_decomposed,
        "adjoint angles": _refuse_adjoint_angles,
        "no angles": _refuse_no_angles,
        # VeltorIR text, a state the core does not hold, a route the core does not run, a flavour of its
        # own: applied or recorded as the core would, the text written.
        "assembly text": _call_applied,
        "foreign state": _call_applied,
        "general": _call_applied,
        "own flavour": _call_applied,
    }

    def _route(self, q_machine, state, params):
        """The ``CompiledRoute`` applying this gate to ``state`` with
        ``params`` (its ``apply(state, params) -> new state``, its tape gate):
        compiled once and kept until the backend,
        the state's dtype, device or shape, the parameters' dtype, device or
        shape, the gradient mode, the wires, the dagger flag or the
        hyper-parameters change."""
        return self._route_entry(q_machine, state, params).compiled

    def _route_entry(self, q_machine, state, params):
        # The GateRoute kept on the gate; see ``_route``. Whether it fits is the core gate call's check.
        backend = global_backend
        route, grad_switch = self.__dict__.get("_compiled_route"), q_machine._grad_switch
        try:
            fits = route is not None and route.fits(backend, state, params, grad_switch, self)
        except TypeError:
            self._check_backend_tensors(state, params)  # the state, when it is the one made elsewhere
            raise
        if not fits:
            self._check_backend_tensors(state, params)
            self._check_call_values(params)
            if params is not None:
                _check_param_rows(self.name, params, state.shape[0])
            entries = _kernel_entries(backend)
            # Only a native state shares routes (a torch state's data is refused under vmap).
            raw = state.data if isinstance(state, QTensor) else state
            shared_key = None
            if not type(self)._hyper_parameter_defaults and type(raw) is _CoreTensor:
                shared_key = (type(self), backend, _placement(raw, params), grad_switch, self.use_dagger,
                              tuple(self.wires), q_machine.dtype, entries)
            compiled = None if shared_key is None else _SHARED_ROUTES.get(shared_key)
            if compiled is None:
                compiled = _compile_route(backend, self, q_machine, state, params, entries)
                if shared_key is not None and compiled.shareable:
                    _SHARED_ROUTES.put(shared_key, compiled)
            route = _GateRoute(backend, state, params, grad_switch, self, hyper_snapshot(self.hyper_parameters),
                               compiled)
            self.__dict__["_compiled_route"] = route
        return route

    def _check_backend_tensors(self, state, params):
        # Checked when a route is compiled: a key holds the backend and the tensors' kinds.
        check_backend_tensor(state, f"{type(self).__name__}: the machine's state")
        if params is not None:
            check_backend_tensor(params, f"{type(self).__name__}: the gate's parameter tensor")

    def _defined_tape_gate(self, q_machine, params):
        """The tape gate of a call recorded without being applied (just-defined
        mode), compiled against the machine's state, or against the stand-in
        of its whole register where the state holds only part of it (a shard);
        None when the gate does not fit (it is then recorded eagerly, as
        before)."""
        self._check_call_values(params)  # refused in every mode, unlike a misfit to the machine's state
        state = q_machine._tape_template()  # (the call only records: the core's verdict said so)
        if state is None:
            state = getattr(q_machine, "states", None)
        if state is None:
            return None
        try:
            return self._route(q_machine, state, params).tape_gate
        except (ValueError, TypeError, IndexError):
            return None

    @staticmethod
    def _defining_template(q_machine):
        """The stand-in of the whole register that a machine holding only part
        of it (a shard) compiles its records against while it only records;
        None otherwise."""
        return q_machine._tape_template() if q_machine.get_just_defined() else None

    def _exec_op_decomposed(self, q_machine, unsqueeze_params=None):
        """Apply the gate as its decomposition, whatever the machine's
        decomposition switch: its sub-gates with the angles ``unsqueeze_params``
        (rows of the gate's parameters, in any shape ``params=`` takes; None:
        the gate's own), in reverse order for a daggered gate, as one step that
        a refusing sub-gate undoes. A gate without a decomposition for these
        angles is applied whole."""
        self._require_wires()
        params = unsqueeze_params
        if params is not None:
            if not self.num_params:
                raise ValueError(f"{type(self).__name__} takes no parameters")
            params = self._param_rows(params, q_machine.backend, complex_dtype_to_float_dtype(q_machine.dtype))
        elif self.num_params and self.params is None:
            raise ValueError(self._no_params_message())
        ops = self._decomposition(params)
        if ops is None:
            self(params=params, q_machine=q_machine)
        else:
            self._run_decomposition(ops, q_machine)

    def _decomposition(self, params=None):
        """The sub-gates of this call, with its angles ``params`` (None: the
        gate's own), in the order they apply: reversed for a daggered gate.
        None where the gate has no decomposition in its present form, or none
        that takes these angles: it is then applied whole.

        The sub-gates are built once per form of the gate (wires, dagger
        flag, hyper-parameters, angles of its own or given at the call) and
        kept on it, each holding the angles of the last call: a later call of
        the same form hands back the kept ones holding its own angles (see
        ``decomposition_part``), so their routes stay compiled. Where every
        part's angles follow from the gate's own by a noted source
        (``noted_angle``), a later call of the gate's own angles in the same
        form and with angles of the same kind is run by the core, which gives
        the kept parts their angles itself (``_Building.replay``)."""
        decompose = getattr(self, "_get_decomp_ops", None)
        if decompose is None:
            return None
        # The call's angle kind is the gate's rule, whatever its parts make of the angles (parts of angles
        # derived from an integer angle would be floating).
        angles = self.params if params is None else params
        if angles is not None:
            _check_real_angles(self.name, angles)
        if params is not None and not getattr(decompose, "takes_call_params", False):
            return None
        own = self.__dict__
        form = (self.use_dagger, tuple(self.wires), params is None,
                hyper_snapshot(self.hyper_parameters) if type(self)._hyper_parameter_defaults else None)
        kept = own.get("_decomposition_parts")
        outer = getattr(_PARTS, "building", None)
        building = _PARTS.building = _Building(kept[1] if kept is not None and kept[0] == form else ())
        try:
            ops = decompose() if params is None else decompose(params=params)
        finally:
            _PARTS.building = outer
        if ops is None:
            return None
        ops = list(reversed(ops)) if self.use_dagger else list(ops)
        # (The form, the parts in the order built, and what the core needs to run them itself.)
        own["_decomposition_parts"] = (form, building.made, building.replay(self, ops) if params is None else None)
        return ops

    def _run_decomposition(self, ops, q_machine):
        """Call the sub-gates ``ops`` (``_decomposition``'s, in the order they
        apply) as one step: the wires are checked first, and a sub-gate that
        refuses puts the machine's state and records back as they were before
        the first one.

        On a machine keeping its state in the native registry the core decides
        every sub-gate's call once, all before any acts (``gate_call_parts``):
        none can refuse after another has acted, so the sub-gates write in
        place into a state only the machine holds (a native kernel checks
        everything before it writes); the state they start from is put back
        should one fail while acting. Where a sub-gate takes the Python path
        (nothing has changed then), the state is handed out and kept, and each
        sub-gate writes a new one."""
        applying = not q_machine.get_just_defined()
        registry = q_machine._state_registry()
        # The waiting gates run first: a refused part puts back the state as the call found it. A call that
        # only records leaves the state alone: the run's mark alone puts back what it wrote.
        state = None if registry is None or not applying else registry.settle()
        if state is not None:
            _check_wires_in_state(self.name, self.wires, state)
            saved = _run_records(q_machine)
            try:
                if _gate_call_parts(ops, q_machine) is None:
                    return
            except BaseException:
                # Put back should a part fail while acting, whoever holds it (see run_kept_parts in the core).
                _restore_run_records(q_machine, saved, state)
                raise
        kept = getattr(q_machine, "states", None) if applying else None
        if kept is not None and state is None:
            _check_wires_in_state(self.name, self.wires, kept)
        saved = _run_records(q_machine)
        try:
            for op in ops:
                op(q_machine=q_machine)
        except BaseException:
            _restore_run_records(q_machine, saved, kept)
            raise

    def _record(self, q_machine, params):
        # Only called while the machine records: no suppression scope is open
        # and the gate is not part of a measurement.
        slots, trainable = [], False
        if params is not None:
            first, trained_before = q_machine.total_params, q_machine.total_train_params
            q_machine.add_params_infos(params)
            slots = list(range(first, q_machine.total_params))
            # The machine counted the columns as trained exactly when they require gradients.
            trainable = q_machine.total_train_params != trained_before
            if trainable:
                q_machine.train_params_indices.extend(slots)
        _append_record(q_machine.op_history, "op", self.name, list(self.wires), params, self.use_dagger, q_machine,
                       self.hyper_parameters, slots, trainable)

    @property
    def grad_method(self):
        """"A" when the gate holds one parameter column (one slot of the
        machine's bookkeeping, differentiated analytically), else None: gates
        of several columns are split into one-column gates by decomposition."""
        return "A" if self.num_params == 1 and self.params is not None else None

    # ---- resetting parameters ------------------------------------------------------------------

    def reset_params(self, init_params=None):
        """Replace the parameters by ``init_params`` (None: keep them): a
        ``QTensor``, a float, an int (bools included), a list, a numpy array or
        a raw backend tensor, kept as [rows, num_params]. A gate whose
        parameters are a ``Parameter`` gets a new ``Parameter`` holding the
        values; any other gate keeps the given tensor itself (its autograd path
        included)."""
        if init_params is None:
            return
        value = init_params
        # Floats include their subclasses, ints include bools; numpy scalars
        # other than doubles and tuples are refused.
        if not isinstance(value, (QTensor, float, int, list, np.ndarray)):
            if not hasattr(value, "shape") or not hasattr(value, "dtype") or isinstance(value, np.generic):
                raise ValueError(_PARAM_KIND_MESSAGE)
            value = QTensor(value)  # a raw tensor of the active backend
        if not self.num_params:
            raise ValueError(f"{type(self).__name__} takes no parameters")
        rows = self._param_rows(value, self.backend)
        if self._params_trained():
            rows = self._trained_params(global_backend.to_numpy(rows), dtype_code(rows))
        self.params = rows
        self.has_params = True

    def _check_param_type(self):
        """Set ``params_type``: "P" for a trained ``Parameter``, else "X"."""
        self.params_type = "P" if self._params_trained() else "X"

    # ---- devices ----------------------------------------------------------------------------

    def _apply_backend(self, device):
        # A parameter tensor that is not a Parameter of the layer is not moved by
        # Module.to: replace it by a copy on the device (the caller's tensor stays).
        params = self.params
        if params is not None and not self._params_trained() and device_code(params) != device:
            self.params = copy_to_device(params, device)
        super()._apply_backend(device)


class Operation(Operator):
    """A gate applied to a machine state."""


class DiagonalOperation(Operation):
    """A gate whose matrix is diagonal in the computational basis (a tag: the
    runtime applies it like any other gate)."""


class Observable(Operator):
    """A gate that is also measured as an observable.

    Observables compare and hash by value: class, wires and dagger flag (not
    ``coeff``, which never scales an expectation). Observables built afresh for
    the same term are therefore one key of a cache instead of one per object.
    """

    # The term coefficient an observable is built with; kept, never applied.
    _hyper_parameter_defaults = {"coeff": 1}

    def _identity(self):
        return type(self), None if self.wires is None else tuple(self.wires), bool(self.use_dagger)

    def __eq__(self, other):
        if not isinstance(other, Observable):
            return NotImplemented
        return self._identity() == other._identity()

    def __hash__(self):
        return hash(self._identity())
