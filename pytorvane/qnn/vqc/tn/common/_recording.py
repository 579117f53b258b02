"""The gate-recording circuit of the torch tensor-network machine, and the
binding of its parameter tags.

JAX, torch and the tensor-network core are imported when the code runs.
"""

import functools
import logging
from contextvars import ContextVar

import numpy as np

from pytorvane.qnn.vqc.common._pauli import parse_observable_dict
from pytorvane.qnn.vqc.common.qreadout.utils import maybe_parse_obs
from pytorvane.qnn.vqc.tn.common._measures import _measure_value
from pytorvane.qnn.vqc.tn.common.qweave_utils import _JAX_GATE_MAP, RecordingContext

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
    param = q_machine._tagged_param(tag)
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
