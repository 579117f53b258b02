"""The machine's core state object: what the gate call reads of a machine."""

import copy
import gc
import pickle
import weakref

import numpy as np
import pytest

import pytorvane.qnn.vqc as vqc
from pytorvane import _core
from pytorvane.dtype import kcomplex128

MachineState = _core.torvane.MachineState


def _rx(theta):
    c, s = np.cos(theta / 2), np.sin(theta / 2)
    return np.array([[c, -1j * s], [-1j * s, c]])


def _state_after(angles):
    """|0> on one wire after RX(a) for each angle, as the machine's [1, 2] state."""
    v = np.array([1, 0], dtype=complex)
    for a in angles:
        v = _rx(a) @ v
    return v.reshape(1, 2)


COPIES = {"deepcopy": copy.deepcopy, "pickle": lambda qm: pickle.loads(pickle.dumps(qm))}


@pytest.mark.parametrize("how", sorted(COPIES))
def test_a_copied_machine_has_its_own_state_object_shared_by_its_registry(how):
    qm = vqc.QEngine(1, dtype=kcomplex128)
    qm.set_save_op_history_flag(True)
    rx = vqc.RX(init_params=0.3, wires=0, dtype=kcomplex128)
    rx(q_machine=qm)
    rx(q_machine=qm)  # the core's call: the state is the machine's own, written in place
    twin = COPIES[how](qm)
    mine = twin.__dict__["_machine_state"]
    assert mine is not qm.__dict__["_machine_state"] and twin._buffers._machine_state is mine
    assert twin._save_op_history is True and twin.get_defer_gates() == qm.get_defer_gates()
    assert twin._tape is None and len(twin.op_history) == 2
    # A switch flipped on the copy stays there, and gates on either write only their own state.
    twin.set_save_op_history_flag(False)
    rx(q_machine=twin)
    rx(q_machine=qm)
    assert qm._save_op_history is True and len(qm.op_history) == 3 and len(twin.op_history) == 2
    np.testing.assert_allclose(twin.states.to_numpy(), _state_after([0.3] * 3), atol=1e-12)
    np.testing.assert_allclose(qm.states.to_numpy(), _state_after([0.3] * 3), atol=1e-12)


def test_a_machine_whose_switch_refers_to_it_is_collected():
    qm = vqc.QEngine(2)
    qm.set_just_defined([qm])  # any value is kept as set; this one makes a cycle through the core object
    gone = weakref.ref(qm)
    del qm
    gc.collect()
    assert gone() is None


@pytest.mark.parametrize("field", ["tape", "deferred"])
def test_only_a_gate_tape_is_taken_as_a_tape(field):
    state = MachineState()
    with pytest.raises(TypeError, match=f"MachineState.{field} must be a GateTape or None"):
        setattr(state, field, [])
    tape = _core.torvane.GateTape()
    setattr(state, field, tape)
    assert getattr(state, field) is tape


def test_switches_keep_the_values_they_were_given():
    qm = vqc.QEngine(2)
    for value in (1, 0, None, "yes", [1]):
        qm.set_just_defined(value)
        qm.set_save_op_history_flag(value)
        assert qm.get_just_defined() is value and qm._save_op_history is value
    qm._grad_switch = "adjoint"  # assigned past the setter, as a flavour may
    assert qm.grad_switch == "adjoint" and qm.__dict__["_machine_state"].grad_switch == "adjoint"


class _ShardedQEngine(vqc.QEngine):
    """A machine whose records compile against a stand-in of the whole register."""

    def _tape_template(self):
        return self.states


@pytest.mark.parametrize("cls", [vqc.QEngine, _ShardedQEngine])
def test_a_just_defined_gate_is_recorded_by_the_core_without_touching_the_state(cls):
    # A machine with a stand-in of its register compiles against it and records through the same core entry.
    qm = cls(2, dtype=kcomplex128)
    qm.set_just_defined(True)
    rx = vqc.RX(init_params=0.3, wires=1, dtype=kcomplex128)
    rx(q_machine=qm)  # compiles the route
    buffers = qm._buffers
    state = dict.__getitem__(buffers, "states")
    before, private = state.to_numpy().copy(), buffers.private
    assert _core.torvane.run_gate_call(rx, None, qm) is None
    assert dict.__getitem__(buffers, "states") is state and buffers.private is private
    np.testing.assert_array_equal(state.to_numpy(), before)
    assert [r["name"] for r in qm.op_history] == ["rx", "rx"] and qm.total_params == 2


def test_a_machine_pickled_with_its_switches_in_its_attributes_loads_them_into_its_state_object():
    # The layout machines were pickled in before the switches moved into the core object.
    from pytorvane.qnn.vqc.common._machine import _SWITCH_FIELDS, _StateRegistry

    qm = vqc.QEngine(1, dtype=kcomplex128)
    state = qm.__getstate__()
    machine_state = state.pop("_machine_state")
    registry = _StateRegistry(state["_buffers"])  # what unpickling the old registry rebuilds
    registry.__dict__.update(private=None, deferred=None)
    state["_buffers"] = registry
    for attribute, field in _SWITCH_FIELDS.items():
        state[attribute] = getattr(machine_state, field)
    state.update(_grad_switch="adjoint", save_ir=True)

    old = vqc.QEngine.__new__(vqc.QEngine)
    old.__setstate__(state)
    assert old._grad_switch == "adjoint" and old.save_ir is True
    assert old._buffers._machine_state is old._machine_state

    old._grad_switch = None
    rx = vqc.RX(init_params=0.3, wires=0, dtype=kcomplex128)
    rx(q_machine=old)
    handed_out = old.states
    before = handed_out.numpy().copy()
    rx(q_machine=old)  # must not write into the state already handed out
    np.testing.assert_allclose(handed_out.numpy(), before)
    np.testing.assert_allclose(old.states.numpy(), _state_after([0.3, 0.3]).reshape(old.states.shape), atol=1e-12)


def test_the_registry_holding_the_state_is_a_field_of_the_machine_state():
    qm = vqc.QEngine(1, dtype=kcomplex128)
    machine_state = qm.__dict__["_machine_state"]
    assert machine_state.registry is qm.__dict__["_buffers"]
    with pytest.raises(TypeError, match="MachineState.registry must be a dict or None"):
        machine_state.registry = []
    # A shallow copy of the registry is another dict: the machine's gates keep writing the machine's own.
    loose = copy.copy(qm.__dict__["_buffers"])
    assert machine_state.registry is qm.__dict__["_buffers"] and loose._machine_state is machine_state
    rx = vqc.RX(init_params=0.3, wires=0, dtype=kcomplex128)
    rx(q_machine=qm)
    rx(q_machine=qm)
    np.testing.assert_allclose(qm.states.to_numpy(), _state_after([0.3, 0.3]), atol=1e-12)
    np.testing.assert_allclose(loose.settle().to_numpy(), _state_after([]), atol=1e-12)


@pytest.mark.parametrize("scope, records, applies", [
    (vqc.not_save_op_history, 0, False),  # just-defined and not recording: neither applied nor recorded
    (vqc.not_just_define_op, 1, True),
])
def test_a_scope_left_by_an_exception_closes_for_the_gate_call(scope, records, applies):
    qm = vqc.QEngine(1, dtype=kcomplex128)
    qm.set_just_defined(True)
    rx = vqc.RX(init_params=0.3, wires=0, dtype=kcomplex128)
    with pytest.raises(KeyError):
        with scope(), scope():
            assert scope().depth == 2
            rx(q_machine=qm)
            raise KeyError("left")
    assert scope().depth == 0
    assert len(qm.op_history) == records
    np.testing.assert_allclose(qm.states.to_numpy(), _state_after([0.3] if applies else []), atol=1e-12)
    rx(q_machine=qm)  # closed: just-defined mode records the gate without applying it
    assert len(qm.op_history) == records + 1
    np.testing.assert_allclose(qm.states.to_numpy(), _state_after([0.3] if applies else []), atol=1e-12)
