"""Helpers of the measurement classes: parsing observables, the measurement
record written around every measurement's ``forward``, reading the measured
observables back from an op history, and the expectation of a dense
Hermitian matrix.

Observable dictionaries and their Pauli-sum records: see ``common._pauli``
(``maybe_parse_obs`` is kept here under its older path).

Measurement record (in the op history, written when the machine records):
``{"kind": "measure", "name": <lower-case class name>, "obs": ..., "wires":
..., "hyper_parameters": ...}``; for ``MeasureAll`` "obs" holds the parsed
record(s) or the observable class it measures.
"""

import functools
import numbers

import numpy as np

from pytorvane.qnn.vqc.common._pauli import _is_parsed, maybe_parse_obs  # noqa: F401  (at their older path)
from pytorvane.qnn.vqc.common._registry import gate_spec
from pytorvane.qnn.vqc.common.qgateop import Observable, save_measure_record
from pytorvane.qnn.vqc.common.qreadout.measure_registry import get_measure_registry
from pytorvane.qnn.vqc.common.utils import apply_gate_operation_impl, probs
from pytorvane.tensor import QTensor, astype, conj, copy_to_device, real, reshape, sums
from pytorvane.tensor.utils import check_backend_tensor, device_code, dtype_code, is_tensor

__all__ = [
    "maybe_parse_obs", "append_measure_proc", "ob_class_parse", "probs_func", "load_measure_obs",
    "Hermitian_expval",
]

probs_func = probs



# ---- parsing observables -----------------------------------------------------------


def ob_class_parse(obs_class, num_wires):
    """The Pauli letter of an observable class (``PauliX``, ``PauliY``,
    ``PauliZ`` or ``I``) once per wire; ValueError for any other class."""
    I, PauliX, PauliY, PauliZ = (gate_spec(name).cls for name in ("i", "paulix", "pauliy", "pauliz"))

    if isinstance(obs_class, type):
        for cls, letter in ((PauliX, "X"), (PauliY, "Y"), (PauliZ, "Z"), (I, "I")):
            if issubclass(obs_class, cls):
                return [letter] * num_wires
    name = getattr(obs_class, "__name__", type(obs_class).__name__)
    raise ValueError(f"{name} is not a Pauli observable class: measure PauliX, PauliY, PauliZ or I on all wires")


# ---- the measurement record ----------------------------------------------------------------


def _save_measure_record(measurement, q_machine):
    if not q_machine.records_ops():
        return
    obs, name = measurement.obs, _registry_name(measurement)
    if name == "measureall" and not (isinstance(obs, type) and issubclass(obs, Observable)):
        obs = maybe_parse_obs(obs, q_machine.num_wires)
    shots = getattr(measurement, "shots", None)
    save_measure_record(q_machine, name, obs, measurement.wires, None if shots is None else {"shots": shots})


@functools.cache
def _registry_items():
    # Built on first use (measure_full imports this module while it loads);
    # the classes do not depend on the backend, so the table never goes stale.
    return tuple(get_measure_registry().items())


def _registry_name(measurement):
    # A subclass of another flavour (torch, tensor network) records under the
    # name of the common class it derives from.
    for name, cls in _registry_items():
        if isinstance(measurement, cls):
            return name
    return type(measurement).__name__.lower()


def _records_ops_history(q_machine):
    # A machine keeping its op history on a tape (its class serves ``op_history`` as a property that
    # materialises the pending records) is asked of its class, so nothing is materialised.
    return isinstance(getattr(type(q_machine), "op_history", None), property) or hasattr(q_machine, "op_history")


def check_machine_state(q_machine, who):
    """``TypeError`` naming ``who`` when the machine holds a state made under
    another backend than the active one; checked before anything is recorded
    or rotated. The state is read where the machine keeps it, not handed out."""
    state = q_machine._peek_state()
    if state is not None:
        check_backend_tensor(state, f"{who}: the machine's state")


def append_measure_proc(forward):
    """Decorator of a measurement's ``forward(self, q_machine)``: before the
    call, the machine learns which measurement measures it (``measure``) and,
    when it records operations, a measurement record is appended to its op
    history (whose rebuilders turn it back into the measurement)."""

    @functools.wraps(forward)
    def wrapper(self, *args, **kwargs):
        q_machine = args[0] if args else kwargs.get("q_machine")
        if q_machine is not None:
            check_machine_state(q_machine, type(self).__name__)
            # A machine holding part of the state (a shard) knows which measurements it can serve.
            q_machine._check_measurement(self)
        if q_machine is not None and _records_ops_history(q_machine):
            _save_measure_record(self, q_machine)
            # A reference, past the layer's attribute routing: filed as a child, the measurement would move
            # under the machine in the user's layer tree at the first run.
            q_machine.__dict__["measure"] = self
        return forward(self, *args, **kwargs)

    return wrapper


# ---- reading measured observables back -----------------------------------------------------

_LETTER_OF_NAME = {"paulix": "X", "pauliy": "Y", "pauliz": "Z", "i": "I"}


def _term_lists(wires, letters, coefficient):
    # (Lists and plain numbers are told apart first: an ABC check costs a call.)
    if type(wires) is not list and isinstance(wires, (numbers.Integral, np.integer)):
        wires = [wires]
    letters = [letters] if isinstance(letters, str) else letters
    if type(coefficient) not in (float, int) and not isinstance(coefficient, numbers.Number):
        coefficient = coefficient[0]
    return list(map(int, wires)), [s.upper() for s in letters], coefficient


def _observable_record(parsed):
    out = {"wires": [], "observables": [], "coefficient": []}
    for wires, letters, coefficient in zip(parsed["wires"], parsed["observables"], parsed["coefficient"]):
        wires, letters, coefficient = _term_lists(wires, letters, coefficient)
        out["wires"].append(wires)
        out["observables"].append(letters)
        out["coefficient"].append(coefficient)
    return out


def _records_of_observable_records(op_history):
    # Without a measurement record the observables were measured as one product
    # (``expval``): the observable records after the last gate, one term.
    term = []
    for record in op_history:
        if record.get("kind") == "op":
            term = []
        elif record.get("kind") == "obs":
            term.append(record)
    if not term:
        raise ValueError("the op history holds no measured observables")
    wires, letters = [], []
    for record in term:
        letter = _LETTER_OF_NAME.get(record["name"])
        if letter is None:
            raise ValueError(f"observable {record['name']!r} has no Pauli letter")
        wires.extend(record["wires"])
        letters.extend([letter] * len(record["wires"]))
    return [{"wires": [wires], "observables": [letters], "coefficient": [1]}]


def load_measure_obs(op_history, num_wires, return_obs=True):
    """The observables measured by the circuit of ``op_history``, one record
    per measured output in output order: ``{"wires": [[...] per term],
    "observables": [[letters] per term], "coefficient": [c per term]}``.

    They come from the last measurement record (a Pauli-sum record, a list of
    them, or an observable class measured on all ``num_wires`` wires), else
    from the observable records after the last gate, taken as one product.
    ``return_obs=False`` gives the measurement records themselves."""
    if not return_obs:
        return [record for record in op_history if record.get("kind") == "measure"]
    last = None
    for record in reversed(op_history):
        if record.get("kind") == "measure":
            last = record
            break
    if last is None:
        return _records_of_observable_records(op_history)
    obs = last["obs"]
    if isinstance(obs, type) and issubclass(obs, Observable):
        letters = ob_class_parse(obs, num_wires)
        return [{"wires": [list(range(num_wires))], "observables": [letters], "coefficient": [1]}]
    if isinstance(obs, (dict, list)):
        parsed = maybe_parse_obs(obs, num_wires)
        return [_observable_record(p) for p in (parsed if isinstance(parsed, list) else [parsed])]
    raise ValueError(f"the last measurement ({last['name']}) measures no Pauli observables")


# ---- dense Hermitian observables ----------------------------------------------------------------


def Hermitian_expval(H, state, wires):
    """<psi|H|psi> of every row of the batched ``state`` for the Hermitian
    matrix ``H`` acting on ``wires``: a real [batch, 1] tensor."""
    dtype, device = dtype_code(state), device_code(state)
    if not is_tensor(H):
        H = QTensor(np.asarray(H), dtype=dtype, device=device)
    elif dtype_code(H) != dtype:
        H = astype(H, dtype)
    if device_code(H) != device:
        H = copy_to_device(H, device)
    applied = apply_gate_operation_impl(state, H, wires)
    batch = state.shape[0]
    overlap = sums(reshape(conj(state) * applied, [batch, -1]), dim=-1, keepdim=True)
    return real(overlap)
