"""Gate-name table, operator application hook, op-history parameters and
replay of gate objects on a machine."""

import sys
import types

import numpy as np
import pytest

import pytorvane.qnn.vqc as vqc
from pytorvane.backends import get_backend, global_backend
from pytorvane.device import DEV_CPU, DEV_GPU_0
from pytorvane.native._tensor_store import Torvane_Native_Impl_Backend as Base
from pytorvane.tensor import QTensor

ORDER = [
    "ring_cnot", "iswap", "multicontrolledx", "single_excitation", "double_excitation", "x1", "y1", "z1",
    "hadamard", "h", "paulix", "x", "pauliy", "y", "pauliz", "z", "X", "Y", "Z", "i", "I", "s", "t", "cx",
    "cnot", "cz", "crx", "cry", "crz", "rx", "ry", "rz", "rxx", "xx", "ryy", "yy", "rzz", "zz", "rzx", "zx",
    "swap", "toffoli", "ccx", "phaseshift", "isingxx", "isingyy", "isingzz", "isingxy", "multirz", "sdg", "tdg",
    "controlledphaseshift", "singleexcitation", "doubleexcitation", "u1", "p", "u2", "u3", "cu1", "rot", "cr",
    "cswap", "cy", "ccz",
]


def fresh_backend_classes():
    class Native(Base):
        _op_class_dict = None

    class Sub(Native):
        pass

    return Native, Sub


def test_table_keys_order_and_identity():
    table = global_backend.op_class_dict()
    assert global_backend.op_class_dict() is table
    assert list(table) == ORDER and len(table) == 64 and len(set(table.values())) == 46
    for name, cls in table.items():
        assert cls is getattr(vqc, cls.__name__)


@pytest.mark.parametrize(
    "names, cls",
    [
        (["x", "X", "paulix"], "PauliX"),
        (["p", "u1"], "U1"),
        (["cu1", "cr"], "CR"),
        (["ccx", "toffoli"], "Toffoli"),
        (["cx", "cnot"], "CNOT"),
        (["i", "I"], "I"),
        (["single_excitation", "singleexcitation"], "SingleExcitation"),
    ],
)
def test_table_aliases(names, cls):
    table = global_backend.op_class_dict()
    assert {table[name] for name in names} == {getattr(vqc, cls)}


def test_gate_names_are_table_keys_of_their_class():
    for name, cls in global_backend.op_class_dict().items():
        assert global_backend.op_class_dict()[cls.name] is cls


@pytest.mark.parametrize("name", ["CNOT", "ch", "crot", "Hadamard", "RX"])
def test_names_without_an_entry(name):
    assert name not in global_backend.op_class_dict()


def test_table_cache_lives_on_the_class_that_built_it():
    Native, Sub = fresh_backend_classes()
    sub_table = Sub.op_class_dict()
    assert Sub.__dict__["_op_class_dict"] is sub_table and Native._op_class_dict is None
    native_table = Native.op_class_dict()
    assert native_table is not sub_table and native_table == sub_table

    class Later(Native):
        pass

    assert Later.op_class_dict() is native_table


def test_failed_gate_import_caches_nothing(monkeypatch):
    Native, _ = fresh_backend_classes()
    monkeypatch.setitem(sys.modules, "pytorvane.qnn.vqc", types.ModuleType("pytorvane.qnn.vqc"))
    with pytest.raises(ImportError):
        Native.op_class_dict()
    assert Native._op_class_dict is None
    monkeypatch.undo()
    assert len(Native.op_class_dict()) == 64


def test_apply_operation_hands_its_arguments_to_the_runtime(monkeypatch):
    import pytorvane.qnn.vqc.common.utils as utils

    calls = []
    result = object()
    monkeypatch.setattr(utils, "_default_apply_operation", lambda *args: calls.append(args) or result)
    args = ("rx", "mat", "machine", [0], "params", True, "state")
    assert Base._apply_operation(*args) is result
    assert calls == [(get_backend(),) + args]  # the backend active now, whatever tests ran before


def test_save_op_history_params_detaches_to_the_cpu():
    params = QTensor(np.array([[0.5, 1.5]], dtype=np.float32), requires_grad=True)
    saved = Base._save_op_history_params(params)
    assert saved.requires_grad is False and params.requires_grad is True
    assert saved.device == DEV_CPU
    np.testing.assert_array_equal(saved.to_numpy(), params.to_numpy())


class FakeGate:
    def __init__(self, backend, log):
        self.backend, self.log = backend, log

    def to(self, backend):
        self.log.append(("to", self, backend))
        self.backend = backend

    def __call__(self, q_machine):
        self.log.append(("call", self, q_machine))


def test_replay_moves_only_gates_on_another_device_before_calling_them():
    log = []
    machine = types.SimpleNamespace(backend=DEV_CPU)
    here, there = FakeGate(DEV_CPU, log), FakeGate(DEV_GPU_0, log)
    assert Base._execute_ops_from_history(["ignored"], [here, there], machine, obs="ignored") is None
    assert log == [("call", here, machine), ("to", there, DEV_CPU), ("call", there, machine)]


def test_replay_of_nothing_changes_nothing():
    qm = vqc.QEngine(2)
    before = qm.states
    assert Base._execute_ops_from_history([{"name": "rx"}], [], qm) is None
    assert qm.states is before


def test_replay_of_rebuilt_gates_reproduces_the_recorded_run():
    qm = vqc.QEngine(3)
    qm.set_save_op_history_flag(True)
    qm.reset_states(2)
    angles = QTensor(np.array([[0.3], [1.1]], dtype=np.float32))
    vqc.RY(wires=0)(params=angles, q_machine=qm)
    vqc.CNOT(wires=[0, 2])(q_machine=qm)
    vqc.U3(init_params=[0.2, 0.4, 0.6], wires=1, use_dagger=True)(q_machine=qm)
    modules = vqc.op_history_to_list(qm.op_history, global_backend.op_class_dict())

    replay = vqc.QEngine(3)
    replay.reset_states(2)
    Base._execute_ops_from_history(qm.op_history, modules, replay)
    np.testing.assert_allclose(replay.states.to_numpy(), qm.states.to_numpy(), atol=1e-6)
    assert replay.op_history == []
