"""The native state-vector machine: construction, runs, switches, scopes and
parameter bookkeeping."""

import gc
import weakref

import numpy as np
import pytest

from pytorvane.device import DEV_CPU
from pytorvane.dtype import kcomplex64, kcomplex128, kfloat32
from pytorvane.nn.module import Module
from pytorvane.nn.parameter import Parameter
from pytorvane.qnn.vqc import PauliX, QEngine, not_just_define_op, not_save_op_history
from pytorvane.qnn.vqc.common.qgateop import QEngine as ReexportedQEngine
from pytorvane.qnn.vqc.sv.native.qengine import AbstractQEngine
from pytorvane.tensor import QTensor, no_grad


def zero_state(batch, n, dtype=np.complex64):
    out = np.zeros((batch, 2**n), dtype=dtype)
    out[:, 0] = 1
    return out.reshape([batch] + [2] * n)


def test_new_machine_holds_one_zero_row_and_default_switches():
    qm = QEngine(3)
    assert isinstance(qm, AbstractQEngine) and isinstance(qm, Module) and ReexportedQEngine is QEngine
    assert (qm.num_wires, qm.batch_size, qm.dtype, qm.backend) == (3, 1, kcomplex64, DEV_CPU)
    assert qm.states.shape == [1, 2, 2, 2] and qm.states.dtype == kcomplex64
    np.testing.assert_array_equal(qm.states.to_numpy(), zero_state(1, 3))
    assert qm.use_qr is False and qm._tn_cir is None and qm.measure is None and qm.save_ir is False
    assert qm.grad_switch == "" and not qm.get_just_defined() and not qm.get_save_op_history_flag()
    assert not qm.get_in_qadjoint() and not qm.get_enable_decompose() and not qm.get_if_op_within_measure_proc()
    assert (qm.op_history, qm.params_dict, qm.total_params, qm.train_params_indices) == ([], {}, 0, [])
    assert "states" in dict(qm.named_buffers())


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda: QEngine(2, kcomplex128, "adjoint", 1), (2, kcomplex128, "adjoint", True)),
        (lambda: QEngine(2.0, dtype=kcomplex64, grad_switch="", save_ir=False), (2, kcomplex64, "", False)),
        (lambda: QEngine(1), (1, kcomplex64, "", False)),
    ],
)
def test_constructor_call_forms(make, expected):
    qm = make()
    assert (qm.num_wires, qm.dtype, qm.grad_switch, qm.save_ir) == expected
    assert qm.states.dtype == qm.dtype
    assert qm.get_enable_decompose() is (qm.grad_switch == "adjoint")


def test_abstract_machine_takes_save_ir_third_and_builds_no_state():
    class Flavour(AbstractQEngine):
        def _reset_states(self):
            self.reset_calls = getattr(self, "reset_calls", 0) + 1

    qm = Flavour(4, kcomplex64, True, use_tn=True)
    assert (qm.num_wires, qm.save_ir, qm.use_tn, qm.batch_size) == (4, True, True, 1)
    assert "states" not in dict(qm.named_buffers()) and not hasattr(qm, "reset_calls")
    qm.reset_states(3)
    assert qm.reset_calls == 1 and qm.batch_size == 3
    with pytest.raises(NotImplementedError):
        AbstractQEngine(2).reset_states(1)


def test_an_initialised_layer_keeps_its_registries():
    class Flavour(AbstractQEngine):
        def __init__(self):
            Module.__init__(self)
            self.register_buffer("kept", QTensor(np.zeros(1)))
            AbstractQEngine.__init__(self, 2)

    assert "kept" in dict(Flavour().named_buffers())


@pytest.mark.parametrize(
    "make, error",
    [
        (lambda: QEngine("2"), TypeError),
        (lambda: QEngine(2, grad_switch=None), TypeError),
        (lambda: QEngine(0), ValueError),
        (lambda: QEngine(2).reset_states(0), ValueError),
        (lambda: QEngine(2).reset_states("4"), TypeError),
        (lambda: QEngine(2).set_grad_switch(1), TypeError),
    ],
)
def test_refused_arguments(make, error):
    with pytest.raises(error):
        make()


@pytest.mark.parametrize("switch", ["parameter_shift", "Adjoint", "backprop"])
def test_a_grad_switch_no_machine_knows_is_refused_naming_the_accepted_ones(switch):
    accepted = r'grad_switch should be "" \(automatic differentiation\) or "adjoint"'
    with pytest.raises(ValueError, match=accepted + f".*got '{switch}'"):
        QEngine(2, grad_switch=switch)
    qm = QEngine(2, grad_switch="adjoint")
    with pytest.raises(ValueError, match=accepted):
        qm.set_grad_switch(switch)
    assert qm.grad_switch == "adjoint"


def test_reset_states_starts_a_new_run():
    qm = QEngine(2)
    qm.op_history.append({"kind": "op"})
    qm.params_dict[1] = {}
    qm.total_params = qm.total_train_params = 3
    qm.train_params_indices.append(0)
    qm.states_before_measure = qm.states
    qm.reset_states(4)
    assert qm.batch_size == 4 and qm.states.shape == [4, 2, 2]
    np.testing.assert_array_equal(qm.states.to_numpy(), zero_state(4, 2))
    assert (qm.op_history, qm.params_dict, qm.total_params, qm.total_train_params) == ([], {}, 0, 0)
    assert qm.train_params_indices == [] and qm.states_before_measure is None


@pytest.mark.parametrize("dtype, batch", [(kcomplex64, 1), (kcomplex128, 3)])
def test_a_state_held_across_a_reset_keeps_its_values(dtype, batch):
    # The reset lets the old state go before it makes the new one; a caller's handle to it stays as it was.
    qm = QEngine(3, dtype=dtype)
    qm.reset_states(2)
    qm.states = QTensor(np.random.default_rng(1).normal(size=(2, 2, 2, 2)) * (1 + 1j), dtype=dtype)
    qm.states_before_measure = qm.states
    held, values = qm.states, qm.states.to_numpy().copy()
    qm.reset_states(batch)
    np.testing.assert_array_equal(held.to_numpy(), values)
    np.testing.assert_array_equal(qm.states.to_numpy(), zero_state(batch, 3))
    assert qm.states is not held and qm.states_before_measure is None


@pytest.mark.parametrize("defer", [True, False])
def test_an_assigned_state_lets_the_machines_own_go_and_stays_the_callers(defer):
    qm = QEngine(2)
    qm.set_defer_gates(defer)
    qm.reset_states(1)
    own = weakref.ref(dict.get(qm._buffers, "states"))  # the reset's state, which nobody else has seen
    mine = QTensor(zero_state(1, 2))
    qm.states = mine
    gc.collect()
    assert own() is None
    with no_grad():
        PauliX(wires=0)(q_machine=qm)
    np.testing.assert_array_equal(mine.to_numpy(), zero_state(1, 2))
    np.testing.assert_array_equal(qm.states.to_numpy().reshape(4), [0, 0, 1, 0])


def test_states_assignment_keeps_the_object():
    qm = QEngine(2)
    new = QTensor(zero_state(1, 2))
    qm.states = new
    assert qm.states is new and dict(qm.named_buffers())["states"] is new


def test_setters_store_values_unchanged_and_grad_switch_property():
    qm = QEngine(2)
    marker = object()
    for getter, setter in [
        ("get_just_defined", "set_just_defined"),
        ("get_save_op_history_flag", "set_save_op_history_flag"),
        ("get_in_qadjoint", "set_in_qadjoint"),
        ("get_enable_decompose", "set_enable_decompose"),
        ("get_if_op_within_measure_proc", "set_if_op_within_measure_proc"),
    ]:
        getattr(qm, setter)(marker)
        assert getattr(qm, getter)() is marker
    qm.grad_switch = "adjoint"
    assert qm._grad_switch == "adjoint"
    qm.set_grad_switch("")
    assert qm.grad_switch == ""


def test_scopes_override_the_getters_and_nest():
    qm = QEngine(2)
    qm.set_just_defined(True)
    qm.set_save_op_history_flag(True)
    with not_just_define_op():
        with not_just_define_op(qm):
            assert qm.get_just_defined() is False
        assert qm.get_just_defined() is False
        with not_save_op_history():
            assert qm.get_save_op_history_flag() is False and not qm.records_ops()
        assert qm.get_save_op_history_flag() is True and qm.records_ops()
    assert qm.get_just_defined() is True and qm.just_defined is True


def test_scopes_restore_on_error_and_do_not_swallow_it():
    qm = QEngine(2)
    qm.set_save_op_history_flag(True)
    with pytest.raises(KeyError):
        with not_save_op_history():
            raise KeyError("inside")
    assert qm.get_save_op_history_flag() is True


@pytest.mark.parametrize(
    "saving, defined, within, expected",
    [(True, False, False, True), (False, True, False, True), (False, False, False, False), (True, True, True, False)],
)
def test_records_ops(saving, defined, within, expected):
    qm = QEngine(1)
    qm.set_save_op_history_flag(saving)
    qm.set_just_defined(defined)
    qm.set_if_op_within_measure_proc(within)
    assert qm.records_ops() is expected


# ---- parameter bookkeeping ------------------------------------------------------------------


def weight(shape):
    return Parameter(shape, lambda s: np.full(s, 0.5), dtype=kfloat32)


def test_add_params_infos_records_and_counts():
    qm = QEngine(2)
    qm.reset_states(4)
    assert qm.add_params_infos(None) is None and qm.params_dict == {}
    data = QTensor(np.ones((1, 1), dtype=np.float32))
    qm.add_params_infos(data)
    (record,) = qm.params_dict.values()
    assert list(record) == ["value", "total_params", "total_train_params", "input_or_w", "params_num"]
    assert record["value"].shape == [4, 1] and record["total_train_params"] == -1 and record["input_or_w"] == "input"

    broadcast_weight = weight((1, 3))
    qm.add_params_infos(broadcast_weight)
    assert id(broadcast_weight) not in qm.params_dict
    assert (qm.total_params, qm.total_train_params) == (4, 3)

    full_weight = weight((4, 2))
    qm.add_params_infos(full_weight)
    record = qm.params_dict[id(full_weight)]
    assert record["value"] is full_weight and record["input_or_w"] == "param"
    assert (record["total_params"], record["total_train_params"], record["params_num"]) == (5, 4, 2)


def test_add_params_infos_refuses_a_tensor_that_is_not_2d():
    qm = QEngine(1)
    with pytest.raises(AssertionError, match=r"^params ndim should be 2, got \[3\]$"):
        qm.add_params_infos(QTensor(np.ones(3, dtype=np.float32)))
    assert qm.total_params == 0


@pytest.mark.parametrize("count", [2.5, np.float32(1.5), float("inf"), float("nan")], ids=repr)
@pytest.mark.parametrize("argument", ["num_wires", "batch_size"])
def test_a_wire_count_or_batch_size_with_a_fraction_is_refused_not_truncated(argument, count):
    qm = QEngine(2)
    qm.reset_states(3)
    before = qm.states.to_numpy()
    with pytest.raises(ValueError, match=f"{argument} should be an integer, got"):
        QEngine(count) if argument == "num_wires" else qm.reset_states(count)
    assert qm.batch_size == 3 and np.array_equal(qm.states.to_numpy(), before)
    # an integral float is the count it names
    assert QEngine(2.0).num_wires == 2 and (qm.reset_states(np.float64(4.0)), qm.batch_size)[1] == 4

