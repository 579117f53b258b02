"""One rule for the kind of a gate's angle tensor, on every gate, flavour and
path: real floating angles turn the state; complex ones holding real values
(imaginary parts all zero) act as their real part; integer and bool tensors,
and complex ones holding any other value, are refused before anything acts,
the state, the records and the tape left as they were."""

import numpy as np
import pytest

from pytorvane import backends
from pytorvane.dtype import kcomplex128
from pytorvane.tensor import QTensor

N = 3
# gate class name, wires, angle columns: gates applied whole, gates of one angle that decompose into fixed gates
# and a rotation, gates of several angles.
GATES = [("RX", [1], 1), ("CRX", [0, 2], 1), ("RZZ", [0, 1], 1), ("RXX", [2, 0], 1), ("IsingZZ", [1, 2], 1),
         ("IsingXY", [0, 2], 1), ("MultiRZ", [0, 1, 2], 1), ("U3", [1], 3), ("CRot", [2, 0], 3)]
VALUES = [1, 2, 1]  # the angles of a row (bool: every one True)
KINDS = {
    "float64": (np.float64, 0, None),
    "complex, zero imaginary parts": (np.complex128, 0, None),
    "complex, nonzero imaginary parts": (np.complex128, 0.5, r"takes real angles, got complex values"),
    "int64": (np.int64, 0, r"^rotation: the angle must be a real floating tensor, got int64$"),
    "bool": (np.bool_, 0, r"^rotation: the angle must be a real floating tensor, got bool$"),
}


def _gates(flavour):
    if flavour == "torch":
        from pytorvane.qnn.vqc.sv import torch as gates
        from pytorvane.qnn.vqc.sv.torch.qengine import QEngine
    else:
        import pytorvane.qnn.vqc as gates
        from pytorvane.qnn.vqc import QEngine
    return gates, QEngine


@pytest.fixture(params=["native", "torch"])
def flavour(request):
    if request.param == "torch":
        pytest.importorskip("torch")
        from pytorvane.torch.torch_direct_backend import TorchNativeBackend

        cached, previous = TorchNativeBackend._op_class_dict, backends.get_backend_name()
        backends.set_backend("torch")
        yield "torch"
        backends.set_backend(previous)
        TorchNativeBackend._op_class_dict = cached
    else:
        yield "native"


def _angles(kind, columns):
    dtype, imaginary, _ = KINDS[kind]
    values = np.array([VALUES[:columns]], np.float64)
    if dtype is np.bool_:
        return QTensor(np.ones_like(values, dtype=np.bool_))
    return QTensor((values + 1j * imaginary).astype(dtype) if imaginary else values.astype(dtype))


def _eager(qm, gates, name, wires, angles):
    qm.set_defer_gates(False)
    qm.set_save_op_history_flag(True)
    getattr(gates, name)(init_params=angles, wires=wires)(q_machine=qm)


def _deferred(qm, gates, name, wires, angles):
    getattr(gates, name)(init_params=angles, wires=wires)(q_machine=qm)


def _call_angles(qm, gates, name, wires, angles):
    qm.set_save_op_history_flag(True)
    getattr(gates, name)(wires=wires)(params=angles, q_machine=qm)


def _decomposed(qm, gates, name, wires, angles):
    qm.set_save_op_history_flag(True)
    qm.set_enable_decompose(True)
    getattr(gates, name)(init_params=angles, wires=wires)(q_machine=qm)


def _exec_op_decomposed(qm, gates, name, wires, angles):
    getattr(gates, name)(wires=wires)._exec_op_decomposed(qm, angles)


PATHS = {"eager": (_eager, {}), "deferred": (_deferred, {}), "angles at the call": (_call_angles, {}),
         "decomposed": (_decomposed, {}), "_exec_op_decomposed": (_exec_op_decomposed, {}),
         "adjoint, decomposed": (_decomposed, {"grad_switch": "adjoint"})}


def _machine(flavour, **kwargs):
    gates, QEngine = _gates(flavour)
    qm = QEngine(N, dtype=kcomplex128, **kwargs)
    qm.reset_states(1)
    for w in range(N):  # a state every gate changes
        gates.Hadamard(wires=w)(q_machine=qm)
        gates.RY(init_params=0.3 + 0.2 * w, wires=w)(q_machine=qm)
    return gates, qm


def _seen(qm):
    tape = qm.__dict__["_machine_state"].tape
    return (backends.global_backend.to_numpy(qm.states).copy(), len(qm.op_history), qm.total_params,
            0 if tape is None else len(tape))


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("name, wires, columns", GATES, ids=[g[0] for g in GATES])
def test_an_angle_kind_is_taken_as_its_real_value_or_refused_having_changed_nothing(flavour, name, wires, columns,
                                                                                   kind, path):
    run, machine_kwargs = PATHS[path]
    gates, qm = _machine(flavour, **machine_kwargs)
    message = KINDS[kind][2]
    if message is not None:
        before = _seen(qm)
        with pytest.raises(TypeError, match=message):
            run(qm, gates, name, wires, _angles(kind, columns))
        after = _seen(qm)
        np.testing.assert_array_equal(after[0], before[0])
        assert after[1:] == before[1:]
        return
    run(qm, gates, name, wires, _angles(kind, columns))
    gates, reference = _machine(flavour, **machine_kwargs)
    run(reference, gates, name, wires, _angles("float64", columns))
    np.testing.assert_allclose(_seen(qm)[0], _seen(reference)[0], atol=1e-12)
    assert _seen(qm)[1:] == _seen(reference)[1:]


@pytest.mark.parametrize("defined", [False, True], ids=["applied", "just defined"])
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("name, wires, columns", GATES[1:], ids=[g[0] for g in GATES[1:]])
def test_a_decomposition_kept_from_the_last_call_takes_the_same_rule(flavour, name, wires, columns, kind, defined):
    """A gate called again with its parts kept (which the core runs itself while the angles keep their kind):
    angles of another kind are taken or refused as at a first call, the machine left as it was."""
    def called_once():
        gates, qm = _machine(flavour, grad_switch="adjoint")
        qm.set_save_op_history_flag(True)
        qm.set_enable_decompose(True)
        qm.set_just_defined(defined)
        gate = getattr(gates, name)(init_params=_angles("float64", columns), wires=wires)
        gate(q_machine=qm)
        return qm, gate

    qm, gate = called_once()
    message = KINDS[kind][2]
    if message is not None:
        before = _seen(qm)
        with pytest.raises(TypeError, match=message):
            gate.reset_params(_angles(kind, columns))
            gate(q_machine=qm)
        after = _seen(qm)
        np.testing.assert_array_equal(after[0], before[0])
        assert after[1:] == before[1:]
        return
    gate.reset_params(_angles(kind, columns))
    gate(q_machine=qm)
    reference, again = called_once()
    again(q_machine=reference)
    np.testing.assert_allclose(_seen(qm)[0], _seen(reference)[0], atol=1e-12)
    assert _seen(qm)[1:] == _seen(reference)[1:]
