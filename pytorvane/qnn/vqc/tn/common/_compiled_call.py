"""The compiled, vectorised call of tensor-network models, and the
measurements the forward takes inside it.

A call runs the model's forward for ONE sample inside a JAX function of
(flat parameter vector, inputs...), mapped over the batch with jax.vmap and
compiled with jax.jit: the inputs reach the gates as JAX values, and each
trainable parameter the forward hands a gate is tagged by the recording
context's registry and bound, when the circuit compiles, to its slice of the
flat vector. The slices are found by name from ``_jit_param_refs`` (the
segment holding the tagged tensor, and the tensor's place in it), so a
reordering of parameters never binds stale offsets; a change of the
segments, or of the inputs' shapes, records and compiles anew. The torch
bridge carries gradients back through the flat vector to the parameters.
"""

import functools

import numpy as np

from pytorvane.qnn.vqc.common.qreadout import Samples
from pytorvane.qnn.vqc.tn.common._measures import _measure_stand_in, _measure_value
from pytorvane.qnn.vqc.tn.common._recording import _BINDING, _RecordingComplete, _resolve_tag
from pytorvane.qnn.vqc.tn.common.qweave_utils import RecordingContext


def _tn_measure_wrapper(q_machine, measurement):
    """The measurement's value on the machine's recorded circuit: a JAX value
    of one sample inside a compiled call, else a torch tensor with one row per
    batch row (the recorded circuit is the same for every row)."""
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
    result = q_machine._to_machine_tensor(value)
    return result.unsqueeze(0).repeat(q_machine.batch_size, *([1] * result.ndim))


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
