"""Helpers shared by the tensor-network code of both backends: JAX's 64-bit
mode checks of the bridges, the gate-recording circuit of the torch
tensor-network machine, its measurements, and the compiled, vectorised call
of tensor-network models.

``RecordingContext`` here is the very class of ``qweave_utils`` (one context
variable per process).
"""

import functools
import logging
from contextvars import ContextVar

import numpy as np

from pytorvane.qnn.vqc.common._pauli import parse_observable_dict
from pytorvane.qnn.vqc.tn.common.qweave_utils import _JAX_GATE_MAP, RecordingContext  # noqa: F401

_X64_NEEDED = ("JAX's 64-bit mode is needed for {what} arguments: with it off JAX would compute in single "
               "precision. Enable it with jax.config.update(\"jax_enable_x64\", True) before using the JAX bridge.")


def jax_x64_enabled() -> bool:
    """Whether JAX keeps 64-bit values (its process-wide 64-bit mode, or a scope that switches it on)."""
    import numpy as np
    from jax import dtypes

    return dtypes.canonicalize_dtype(np.float64) == np.float64


def require_jax_x64(names) -> None:
    """Refuse 64-bit tensor arguments while JAX's 64-bit mode is off.

    ``names`` are the dtype names of the call's float64 and complex128 tensor
    arguments. JAX would import them as 32-bit copies and the caller would get
    single-precision values and gradients cast back to 64 bits; the mode is
    process-wide, so it is the user's to switch, not ours."""
    if names and not jax_x64_enabled():
        raise TypeError(_X64_NEEDED.format(what=" and ".join(sorted(set(names)))))


def cast_jax_args(jax_args, total_args, diff_idx) -> None:
    """Bring the JAX-form arguments of a bridge call into the form the JAX
    function is traced with, in place.

    ``jax_args`` holds one entry per positional argument (``total_args``), in
    order; ``diff_idx`` lists the differentiable positions in increasing order.
    Differentiable entries are inexact JAX arrays already and keep their
    dtype: a 64-bit entry is never narrowed (64-bit arguments are refused
    earlier when JAX cannot hold them, see ``require_jax_x64``)."""
    if len(jax_args) != total_args:
        raise ValueError(f"expected {total_args} JAX arguments, got {len(jax_args)}")
    for i in diff_idx:
        if not 0 <= i < total_args:
            raise IndexError(f"differentiable position {i} outside the {total_args} arguments")


# ---- the recording circuit -------------------------------------------------------------------
# Everything below imports JAX, torch and the tensor-network core when it runs.

_LOG = logging.getLogger("pytorvane.tn")

# The binder of the compiled call being traced: registry tag -> its value.
_BINDING: ContextVar = ContextVar("tn_binding", default=None)


class _RecordingComplete(Exception):
    """A measure asked of a recording circuit, carrying the gates recorded so
    far: a recording pass takes the measure from it; outside one,
    ``_compile_bare_from_recording`` computes it."""

    def __init__(self, circuit, measure, args=()):
        super().__init__(f"recorded circuit complete: {measure}")
        self.circuit, self.recording, self.measure, self.args = circuit, list(circuit._gates), measure, tuple(args)

    def evaluate(self, bind):
        compiled = self.circuit._compile(bind, self.recording)
        if self.measure == "measurement":
            return _measure_value(compiled, self.args[0], self.circuit.num_wires)
        return getattr(compiled, self.measure)(*self.args)


class _UnboundTag(LookupError):
    """A registry tag met outside the compiled call that binds it."""


def _resolve_tag(q_machine, tag):
    """The value of a parameter tag: registry tags from the compiled call's
    binder, bare tags from the machine's table."""
    import jax.numpy as jnp

    if tag < 0:
        binder = _BINDING.get()
        if binder is None:
            raise _UnboundTag(tag)
        return binder.value(tag)
    param = q_machine._tag_to_param.get(tag)
    if param is None:
        raise ValueError(f"parameter tag {tag} is not a parameter of this machine's circuit")
    from pytorvane.backends import global_backend

    return jnp.asarray(global_backend.convert_to_jax(getattr(param, "data", param)))


def _tag_of(value):
    """The tag held by a recorded parameter, or None for an angle value."""
    import jax
    import jax.numpy as jnp

    if value is None or not hasattr(value, "dtype") or not jnp.issubdtype(value.dtype, jnp.integer):
        return None
    if isinstance(value, jax.core.Tracer):
        raise TypeError("integer gate parameters stand for parameter tags: give gate angles as floats")
    return int(np.asarray(value).reshape(-1)[0])


class _GateRecordingCircuit:
    """The circuit of one tensor-network machine run: gates are recorded (name,
    wires, constant values or parameter tag, dagger flag, explicit unitary)
    and compiled into a ``tn_core`` circuit when a quantity is asked for."""

    def __init__(self, num_wires, q_machine=None):
        _ensure_methods()
        self.num_wires = int(num_wires)
        self.q_machine = q_machine
        self._gates = []

    def apply_gate(self, matrix, wires, name=None, use_dagger=False, unitary=None, const_vals=None, param_tag=None,
                   theta=None):
        self._gates.append({"name": name, "wires": _wires(wires), "matrix": matrix, "use_dagger": bool(use_dagger),
                            "unitary": unitary, "const_vals": const_vals, "param_tag": param_tag, "params": theta})

    def _record(self, name, wires, params):
        self._gates.append({"name": name, "wires": _wires(wires), "matrix": None, "use_dagger": False,
                            "unitary": None, "const_vals": None, "param_tag": None, "params": params})

    # ---- compiling -----------------------------------------------------------------------

    def _dtype(self):
        from pytorvane.dtype import kcomplex64
        from pytorvane.qnn.vqc.tn.torch.utils import jnp_dtype

        return jnp_dtype(getattr(self.q_machine, "dtype", kcomplex64))

    def _compile(self, bind, gates=None):
        """A ``tn_core.Circuit`` of the recorded gates, tags bound by ``bind``."""
        import jax.numpy as jnp
        from pytorvane.qnn.vqc.tn.common.qweave_utils import _get_ts

        core = _get_ts()
        if getattr(self.q_machine, "use_mps", False):
            circuit = core.MPSCircuit(self.num_wires, self._dtype(), getattr(self.q_machine, "mps_max_bond", None))
        else:
            circuit = core.Circuit(self.num_wires, self._dtype())
        for gate in self._gates if gates is None else gates:
            name, wires, dagger = gate["name"], gate["wires"], gate["use_dagger"]
            tag = gate["param_tag"] if gate["param_tag"] is not None else _tag_of(gate["params"])
            params = bind(tag) if tag is not None else gate["params"]
            if params is None and gate["const_vals"] is not None:
                params = jnp.asarray(gate["const_vals"])
            if gate["unitary"] is not None:
                circuit.apply_gate(None, wires, name=name, use_dagger=dagger, unitary=gate["unitary"])
            elif gate["matrix"] is not None and params is None:
                circuit.apply_gate(gate["matrix"], wires, name=name, use_dagger=dagger)
            else:
                circuit.gate(name, wires, params, dagger)
        return circuit

    def _bind(self):
        """The tag binding in force, or None inside a recording pass that binds nothing itself."""
        if RecordingContext.current() is not None and _BINDING.get() is None:
            return None
        return functools.partial(_resolve_tag, self.q_machine)

    def compiled(self):
        bind = self._bind()
        if bind is None:
            return None
        return self._compile(bind)

    def _answer(self, measure, *args):
        compiled = self.compiled()
        if compiled is None:
            raise _RecordingComplete(self, measure, args)
        return getattr(compiled, measure)(*args)

    # ---- quantities ----------------------------------------------------------------------

    def state(self):
        return self._answer("state")

    def expectation(self, obs):
        from pytorvane.qnn.vqc.common.qreadout.utils import maybe_parse_obs

        return self._answer("expectation", maybe_parse_obs(obs, self.num_wires))

    def probability(self, wires):
        return self._answer("probability", wires)

    def variance(self, obs_dict):
        return self._answer("variance", _parse_letters(obs_dict, self.num_wires))

    def purity(self, qubits_idx):
        raise _RecordingComplete(self, "purity", (qubits_idx,))

    def density_matrix(self, indices):
        raise _RecordingComplete(self, "density_matrix", (indices,))


def _wires(wires):
    return [int(wires)] if isinstance(wires, (int, np.integer)) else [int(w) for w in wires]


def _parse_letters(obs_dict, num_wires):
    """An observable dictionary whose factors may also be H (Hadamard), parsed as Pauli-sum records are."""
    record = parse_observable_dict(obs_dict, num_wires, "XYZIH")
    record["coefficient"] = [float(c) for c in record["coefficient"]]
    return record


def _install_recording_methods(cls):
    """One recording method per gate of the dispatch table whose registry row
    has a JAX matrix, under its JAX-circuit name and its system name (the
    matrix-product-state path calls the latter); both take the wire list."""
    from pytorvane.qnn.vqc.tn.tn_core.circuit import gate_method_names

    for name, jax_name in gate_method_names():
        for attr in filter(None, (jax_name, name)):
            setattr(cls, attr, _recording_method(name, attr))


def _recording_method(name, jax_name):
    def method(self, *wires, theta=None, phi=None, lamda=None):
        from pytorvane.qnn.vqc.tn.tn_core.circuit import pack_angles, wire_args

        self._record(name, wire_args(wires), pack_angles(theta, phi, lamda))

    method.__name__ = jax_name
    method.__doc__ = f"Record {name} on ``wires``."
    return method


_methods_installed = False


def _ensure_methods():
    global _methods_installed
    if not _methods_installed:
        _install_recording_methods(_GateRecordingCircuit)
        _methods_installed = True


@functools.cache
def _native_builders():
    from pytorvane.qnn.vqc.tn.tn_core.jax_tn.builders import builder_of

    return frozenset(jax_name for name, jax_name in _JAX_GATE_MAP.items() if builder_of(name) is not None)


def _get_native_methods():
    """The JAX-circuit gate names the circuits implement as methods."""
    return _native_builders()


def gate_has_matrix_function(name):
    """Whether the registry gives the gate ``name`` (system or JAX-circuit spelling) a JAX matrix."""
    from pytorvane.qnn.vqc.tn.tn_core.jax_tn.builders import builder_of

    return builder_of(name) is not None


def _compile_bare_from_recording(qengine, e):
    """The value (a JAX array) of the measure ``e`` carries, its bare tags bound from ``qengine``."""
    return e.evaluate(functools.partial(_resolve_tag, qengine))


def answer_recorded(qengine, measure, argument, keep_answer=True):
    """The machine's recording circuit asked for ``measure`` (purity, density_matrix) of
    ``argument``: inside a recording pass its ``_RecordingComplete`` goes through to the
    recorder; on a bare machine the recording is compiled and answered here (a JAX array).
    A circuit that answers by itself gives its answer, or None without ``keep_answer``."""
    try:
        answer = getattr(qengine._tn_cir, measure)(argument)
    except _RecordingComplete as e:
        if RecordingContext.current() is not None:
            raise
        return _compile_bare_from_recording(qengine, e)
    return answer if keep_answer else None


# ---- measurements ------------------------------------------------------------------------


def _measure_value(compiled, measurement, num_wires):
    """One sample's value of a measurement on a compiled circuit."""
    import jax.numpy as jnp
    from pytorvane.qnn.vqc.common.qreadout import HermitianExpval, MeasureAll, Probability
    from pytorvane.qnn.vqc.common.qreadout.utils import maybe_parse_obs

    if isinstance(measurement, MeasureAll):
        if not isinstance(measurement.obs, (dict, list)):
            raise ValueError("Not support observables for measure all.")
        parsed = maybe_parse_obs(measurement.obs, num_wires)
        records = parsed if isinstance(parsed, list) else [parsed]
        return jnp.stack([compiled.expectation(record) for record in records])
    if isinstance(measurement, Probability):
        return compiled.probability(measurement.wires)
    if isinstance(measurement, HermitianExpval):
        obs = measurement.obs
        if not isinstance(obs, dict):
            raise ValueError("Not support observables for measure all.")
        from pytorvane.backends import global_backend

        matrix = obs["observables"]
        matrix = global_backend.convert_to_jax(getattr(matrix, "data", matrix))
        return jnp.reshape(compiled.hermitian_expectation(matrix, obs["wires"]), (1,))
    raise TypeError(f"{type(measurement).__name__} is not a measurement of a tensor-network machine")


def _measure_stand_in(circuit, measurement):
    """Zeros of the shape and dtype of one sample's value of ``measurement``."""
    import jax.numpy as jnp
    from pytorvane.qnn.vqc.common.qreadout import MeasureAll, Probability
    from pytorvane.qnn.vqc.common.qreadout.utils import maybe_parse_obs

    real = jnp.real(jnp.zeros((), circuit._dtype())).dtype
    if isinstance(measurement, MeasureAll) and isinstance(measurement.obs, (dict, list)):
        parsed = maybe_parse_obs(measurement.obs, circuit.num_wires)
        return jnp.zeros((len(parsed) if isinstance(parsed, list) else 1,), real)
    if isinstance(measurement, Probability):
        wires = measurement.wires
        return jnp.zeros((2 ** (1 if isinstance(wires, (int, np.integer)) else len(wires)),), real)
    return jnp.zeros((1,), real)


def _tn_measure_wrapper(q_machine, measurement):
    """The measurement's value on the machine's recorded circuit: a JAX value
    of one sample inside a compiled call, else a torch tensor with one row per
    batch row (the recorded circuit is the same for every row)."""
    from pytorvane.qnn.vqc.common.qreadout import Samples

    if isinstance(measurement, Samples):
        if RecordingContext.current() is not None:
            raise ValueError("Samples draws shots on the host: it cannot be measured inside a compiled "
                             "tensor-network call; measure a bare TNQEngine instead")
        return measurement.sample_state(q_machine)
    circuit = q_machine._tn_cir
    if isinstance(_BINDING.get(), _DiscoveryBinder):
        # The pass that finds the forward's parameters runs abstractly: only the measure's shape matters there.
        return _measure_stand_in(circuit, measurement)
    compiled = circuit.compiled()
    if compiled is None:
        raise _RecordingComplete(circuit, "measurement", (measurement,))
    value = _measure_value(compiled, measurement, circuit.num_wires)
    if _BINDING.get() is not None:
        return value
    result = q_machine._states_to_torch(value)
    return result.unsqueeze(0).repeat(q_machine.batch_size, *([1] * result.ndim))


# ---- the compiled, vectorised call -----------------------------------------------------------
#
# A call runs the model's forward for ONE sample inside a JAX function of
# (flat parameter vector, inputs...), mapped over the batch with jax.vmap and
# compiled with jax.jit: the inputs reach the gates as JAX values, and each
# trainable parameter the forward hands a gate is tagged by the recording
# context's registry and bound, when the circuit compiles, to its slice of the
# flat vector. The slices are found by name from ``_jit_param_refs`` (the
# segment holding the tagged tensor, and the tensor's place in it), so a
# reordering of parameters never binds stale offsets; a change of the
# segments, or of the inputs' shapes, records and compiles anew. The torch
# bridge carries gradients back through the flat vector to the parameters.


class _DiscoveryBinder:
    """Binds tags to the tagged tensors' current values (the recording pass
    that finds which parameters the forward uses)."""

    def __init__(self, ctx):
        self.ctx = ctx

    def value(self, tag):
        import jax.numpy as jnp

        tensor = _raw_tensor(self.ctx.registry._params[tag])
        return jnp.asarray(tensor.detach().cpu().numpy())


class _SegmentBinder:
    """Binds tags to slices of the flat parameter vector ``flat``."""

    def __init__(self, ctx, flat, segments):
        self.ctx, self.flat, self.segments = ctx, flat, segments

    def value(self, tag):
        tensor = _raw_tensor(self.ctx.registry._params[tag])
        for _, start, source in self.segments:
            index = _view_index(source, tensor)
            if index is not None:
                return self.flat[start + index]
        raise ValueError("a trainable gate parameter must be a parameter of the model or a view of one; "
                         "parameters computed from them cannot be bound in a compiled tensor-network call")


def _raw_tensor(value):
    data = getattr(value, "data", value)
    return data


def _view_index(source, view):
    """Where the elements of ``view`` lie in ``source`` flattened (an int
    array of the view's shape), or None when ``view`` is not a view of it."""
    import torch

    if not isinstance(view, torch.Tensor) or not isinstance(source, torch.Tensor) or view.dtype != source.dtype:
        return None
    if view.untyped_storage().data_ptr() != source.untyped_storage().data_ptr():
        return None
    size = source.untyped_storage().nbytes() // source.element_size()
    where = torch.full((size,), -1, dtype=torch.int64)
    torch.as_strided(where, source.shape, source.stride(), source.storage_offset()).copy_(
        torch.arange(source.numel()).reshape(source.shape))
    index = torch.as_strided(where, view.shape, view.stride(), view.storage_offset())
    if bool((index < 0).any()):
        return None
    return index.numpy()


def init_jit_attrs(module, use_jit, vectorized_argnums):
    """Set up the compilation attributes of a ``TNQModule``."""
    argnums = (vectorized_argnums,) if isinstance(vectorized_argnums, int) else tuple(vectorized_argnums)
    if not argnums or any(isinstance(i, bool) or not isinstance(i, int) or i < 0 for i in argnums):
        raise ValueError(f"vectorized_argnums should name input positions (ints from 0), got {vectorized_argnums!r}")
    object.__setattr__(module, "_jit_enabled", bool(use_jit))
    object.__setattr__(module, "_vectorized_argnums", tuple(sorted(set(argnums))))
    object.__setattr__(module, "_jit_cache", {})
    object.__setattr__(module, "_jit_trainable_map", [])
    object.__setattr__(module, "_jit_param_refs", [])


def _torch_input(x):
    import torch
    from pytorvane.tensor import QTensor

    if isinstance(x, QTensor):
        return x.data
    if isinstance(x, np.ndarray):
        return torch.from_numpy(x)
    return x


def _signature(x, vectorised):
    shape = getattr(x, "shape", None)
    if shape is None:
        return type(x).__name__
    shape = tuple(shape)
    return (shape[1:] if vectorised else shape), str(x.dtype)


def _call_key(module, inputs):
    vect = module._vectorized_argnums
    return (tuple(_signature(x, i in vect) for i, x in enumerate(inputs)),
            tuple((name, int(count)) for name, count in module._jit_param_refs))


def tn_call(module, *inputs):
    """Run ``module.forward`` over the batch of its vectorised inputs,
    compiled once per input signature and parameter layout; returns torch
    tensors whose gradients reach the model's parameters and inputs."""
    inputs = tuple(_torch_input(x) for x in inputs)
    vect = module._vectorized_argnums
    if not inputs or vect[-1] >= len(inputs):
        raise ValueError(f"vectorized_argnums {vect} name inputs a call of {len(inputs)} input(s) does not have")
    sizes = set()
    for i in vect:
        shape = getattr(inputs[i], "shape", None)
        if shape is None or len(shape) == 0:
            raise ValueError(f"input {i} is vectorised over its first dimension and must be a tensor with one")
        sizes.add(int(shape[0]))
    if len(sizes) != 1:
        raise ValueError("the vectorised inputs must share their first dimension (the batch), got sizes "
                         f"{sorted(sizes)}")
    flat = module._jit_collect_flat_params()
    call = module._jit_cache.get(_call_key(module, inputs))
    if call is None:
        module._jit_record_and_compile(inputs)
        flat = module._jit_collect_flat_params()
        call = module._jit_cache[_call_key(module, inputs)]
    return call(flat, *inputs)


def make_dummy_inputs(module, inputs):
    """Abstract stand-ins of one sample of ``inputs`` for the recording pass."""
    import jax

    vect = module._vectorized_argnums
    dummies = []
    for i, x in enumerate(inputs):
        shape = getattr(x, "shape", None)
        if shape is None:
            dummies.append(x)
            continue
        shape = tuple(shape)[1:] if i in vect else tuple(shape)
        dtype = np.dtype(str(x.dtype).replace("torch.", ""))
        dummies.append(jax.ShapeDtypeStruct(shape, dtype))
    return dummies


def _run_forward(module, args, make_binder):
    """The model's forward for one sample inside a recording context whose tags ``make_binder(ctx)`` binds.

    Gradient mode is on whatever the caller's (the torch bridge traces inside
    its ``Function.forward``): trainable parameters are told apart by
    ``requires_grad``, which views and products lose under ``no_grad``."""
    import torch

    with RecordingContext(module) as ctx, torch.enable_grad():
        token = _BINDING.set(make_binder(ctx))
        try:
            try:
                return module.forward(*args)
            except _RecordingComplete as e:
                return e.evaluate(functools.partial(_resolve_tag, e.circuit.q_machine))
        finally:
            _BINDING.reset(token)


def _trainable_map(module, tagged):
    """(path, offset, count) of the trainable operations whose parameters were tagged, in tag order."""
    import torch

    operations = [(path, m) for path, m in torch.nn.Module.named_modules(module)
                  if path and getattr(m, "trainable", False) and isinstance(getattr(m, "params", None), torch.Tensor)
                  and m.params.requires_grad]
    entries, offset, used = [], 0, set()
    for tensor in tagged:
        for path, m in operations:
            if path not in used and _view_index(m.params, _raw_tensor(tensor)) is not None:
                entries.append((path, offset, m.params.numel()))
                offset += m.params.numel()
                used.add(path)
                break
    return entries


def _segments(module, refs):
    import torch

    direct = dict(torch.nn.Module.named_parameters(module, recurse=False))
    segments, start = [], 0
    for name, count in refs:
        source = direct.get(name)
        if source is None:
            source = module.get_submodule(name).params
        segments.append((name, start, source))
        start += int(count)
    return segments


def record_and_compile_jit(module, tn_params, make_dummy_inputs):
    """Record the forward once (which parameters it tags, in which order),
    then compile the vectorised call for the inputs ``tn_params`` and keep it
    under their signature and the parameter layout."""
    import jax
    from pytorvane.qnn.vqc.tn.torch.jax_link import jax_circuit_torch_autograd

    inputs = tuple(tn_params)
    contexts = []

    def discover(ctx):
        contexts.append(ctx)
        return _DiscoveryBinder(ctx)

    jax.eval_shape(lambda *args: _run_forward(module, args, discover), *make_dummy_inputs(module, inputs))
    object.__setattr__(module, "_jit_trainable_map", _trainable_map(module, contexts[0].registry._params.values()))
    module._jit_collect_flat_params()
    segments = _segments(module, module._jit_param_refs)

    def compiled_forward(flat, *args):
        return _run_forward(module, args, lambda ctx: _SegmentBinder(ctx, flat, segments))

    vect = module._vectorized_argnums
    in_axes = (None,) + tuple(0 if i in vect else None for i in range(len(inputs)))
    module._jit_cache[_call_key(module, inputs)] = jax_circuit_torch_autograd(
        compiled_forward, jit=module._jit_enabled, vmap_in_axes=in_axes)
