"""The torch-flavour state-vector machine and its parameter records."""

import pytest

torch = pytest.importorskip("torch")

from pytorvane import backends  # noqa: E402
from pytorvane.nn.torch import TorchModule  # noqa: E402
from pytorvane.qnn.vqc.sv.native.qengine import QEngine as NativeQEngine  # noqa: E402
from pytorvane.qnn.vqc.sv.torch.qengine import QEngine, add_params_infos  # noqa: E402
from pytorvane.tensor import QTensor  # noqa: E402


def _machine(batch):
    qm = QEngine(2)
    qm.reset_states(batch)
    return qm


def _weight(rows, cols, requires_grad=True):
    """A QTensor whose raw tensor is a torch Parameter (or a plain tensor)."""
    raw = torch.zeros(rows, cols)
    raw = torch.nn.Parameter(raw) if requires_grad else raw
    return QTensor.create_from_torch(raw)


def test_machine_is_a_torch_module_and_a_native_machine():
    class Model(TorchModule):
        def __init__(self):
            super().__init__()
            self.qm = QEngine(3)

    model = Model()
    qm = model.qm
    assert qm.is_torch_qm is True and isinstance(qm, NativeQEngine)
    assert qm in list(torch.nn.Module.modules(model))
    assert isinstance(qm.states, torch.Tensor) and qm.states.shape == (1, 2, 2, 2)
    assert qm.states.dtype == torch.complex64 and qm.states.reshape(-1)[0] == 1
    qm.reset_states(4)
    assert qm.batch_size == 4 and qm.states.shape == (4, 2, 2, 2)
    assert "states" in dict(torch.nn.Module.named_buffers(qm))


@pytest.mark.parametrize("wires, batch, dtype", [(1, 1, "kcomplex64"), (3, 5, "kcomplex64"), (2, 3, "kcomplex128")])
def test_a_reset_puts_every_row_in_the_zero_state_after_a_run(wires, batch, dtype):
    import numpy as np

    from pytorvane import dtype as dtypes
    from pytorvane.qnn.vqc.sv.torch import RX

    qm = QEngine(wires, dtype=getattr(dtypes, dtype))
    qm.reset_states(2)
    RX(has_params=True, init_params=0.7, wires=0)(q_machine=qm)
    qm.states  # the run's state, handed out
    qm.reset_states(batch)
    state = qm.states
    want = np.zeros((batch, 2**wires), dtype=np.complex64 if dtype == "kcomplex64" else np.complex128)
    want[:, 0] = 1
    assert state.shape == (batch,) + (2,) * wires and state.is_contiguous() and not state.requires_grad
    assert state.dtype == torch.from_numpy(want).dtype and np.array_equal(state.reshape(batch, -1).numpy(), want)


@pytest.mark.parametrize("args, kwargs, expected", [
    ((2.0,), {}, None),
    (("2",), {}, TypeError),
    ((2,), {"grad_switch": None}, TypeError),
    ((2,), {"grad_switch": "parameter_shift"}, ValueError),
    ((2,), {"grad_switch": "adjoint"}, None),
])
def test_constructor_arguments(args, kwargs, expected):
    if expected is None:
        qm = QEngine(*args, **kwargs)
        assert qm.num_wires == 2 and qm.grad_switch == kwargs.get("grad_switch", "")
    else:
        with pytest.raises(expected):
            QEngine(*args, **kwargs)


def test_save_ir_reaches_the_native_machine_as_a_boolean():
    assert QEngine(2, save_ir=1).save_ir is True


def test_machine_needs_the_torch_backend():
    backends.set_backend("pytorvane")
    with pytest.raises(AssertionError, match="backend_name is 'pytorvane'"):
        QEngine(2)


def test_no_params_changes_nothing():
    qm = _machine(4)
    assert add_params_infos(qm, None) is None and qm.add_params_infos(None) is None
    assert qm.params_dict == {} and qm.total_params == 0 and qm.total_train_params == 0


@pytest.mark.parametrize("rows, broadcast, kind", [(1, True, "input"), (4, False, "param"), (8, False, "param")])
def test_record_of_a_trainable_weight(rows, broadcast, kind):
    qm = _machine(4)
    weight = _weight(rows, 3)
    qm.add_params_infos(weight)
    assert qm.total_params == 3 and qm.total_train_params == 3
    ((key, record),) = qm.params_dict.items()
    assert list(record) == ["value", "total_params", "total_train_params", "input_or_w", "params_num"]
    assert record["total_params"] == 2 and record["total_train_params"] == 2
    assert record["input_or_w"] == kind and record["params_num"] == 3
    assert key == id(record["value"])
    assert (key != id(weight)) == broadcast
    assert list(record["value"].shape) == [max(rows, 4), 3]


def test_counts_and_indices_of_mixed_records():
    qm = _machine(1)
    data = _weight(1, 1, requires_grad=False)
    w = _weight(1, 2)
    qm.add_params_infos(data)
    assert qm.params_dict[id(data)]["total_train_params"] == -1
    qm.add_params_infos(w)
    assert qm.total_params == 3 and qm.total_train_params == 2
    assert qm.params_dict[id(data)]["total_params"] == 0 and qm.params_dict[id(w)]["total_params"] == 2
    assert qm.params_dict[id(w)]["total_train_params"] == 1
    assert qm.params_dict[id(data)]["input_or_w"] == "input"


def test_recording_twice():
    qm = _machine(1)
    w = _weight(1, 2)
    qm.add_params_infos(w)
    first = qm.params_dict[id(w)]
    qm.add_params_infos(w)
    assert qm.total_params == 4 and len(qm.params_dict) == 1 and qm.params_dict[id(w)] is not first
    assert qm.params_dict[id(w)]["total_params"] == 3

    wide = _machine(3)
    small = _weight(1, 1)
    wide.add_params_infos(small)
    wide.add_params_infos(small)
    assert len(wide.params_dict) == 2 and wide.total_params == 2


def test_one_dimensional_params_are_refused_without_change():
    qm = _machine(1)
    with pytest.raises(AssertionError, match="params ndim should be 2, got "):
        qm.add_params_infos(QTensor.create_from_torch(torch.zeros(3)))
    assert qm.total_params == 0 and qm.params_dict == {}


def test_a_failed_broadcast_changes_nothing():
    qm = _machine(4)
    with pytest.raises(Exception):
        qm.add_params_infos(_weight(3, 1))
    assert qm.total_params == 0 and qm.total_train_params == 0 and qm.params_dict == {}


def test_gates_record_their_torch_weight_as_a_weight():
    from pytorvane.qnn.vqc.sv.torch import RX

    qm = QEngine(1)
    qm.set_save_op_history_flag(True)
    qm.reset_states(1)
    gate = RX(has_params=True, trainable=True, wires=0)
    gate(q_machine=qm)
    ((record),) = qm.params_dict.values()
    assert record["value"] is gate.params and record["input_or_w"] == "param"
    assert qm.total_train_params == 1 and qm.op_history[0]["name"] == "rx"


# ---- machine services on the torch machine ---------------------------------------------------------

import numpy as np  # noqa: E402

from pytorvane.qnn.vqc.common.qreadout import HermitianExpval, MeasureAll, Probability, Samples, qstats  # noqa: E402
from pytorvane.qnn.vqc.common.utils import construct_modules_from_ops  # noqa: E402
from pytorvane.qnn.vqc.sv.native import qweave as native  # noqa: E402


def _run(gates, machine, **switches):
    """A three-qubit circuit of ``gates`` (a gate module) on ``machine``; returns the machine."""
    qm = machine(3, save_ir=switches.get("save_ir", False))
    qm.set_save_op_history_flag(switches.get("history", False))
    qm.reset_states(2)
    gates.Hadamard(wires=0)(q_machine=qm)
    gates.RX(has_params=True, init_params=0.3, wires=1)(q_machine=qm)
    gates.CNOT(wires=[0, 2])(q_machine=qm)
    gates.U3(has_params=True, init_params=[0.1, 0.2, 0.3], wires=2)(q_machine=qm)
    angles = np.array([[0.4], [-0.9]])
    gates.RY(wires=1)(params=torch.tensor(angles) if gates is not native else QTensor(angles), q_machine=qm)
    return qm


_SERVICES = {
    "probability": lambda qm, g: Probability(wires=[2, 0])(q_machine=qm),
    "hermitian": lambda qm, g: HermitianExpval(obs={"wires": [1], "observables": np.array([[1.0, 0.5], [0.5, -1.0]])})(
        q_machine=qm),
    "variance": lambda qm, g: qstats.vqc_var_measure(qm, g.PauliX(wires=2)),
    "density": lambda qm, g: qstats.vqc_density_matrix(qm, [0, 2]),
    "entropy": lambda qm, g: qstats.vqc_vn_entropy(qm, [1]),
    "samples": lambda qm, g: Samples(wires=[0, 1], shots=4)(q_machine=qm).shape,
    "ir": lambda qm, g: qm.veltorir_str_list,
}


def _value(result):
    if isinstance(result, (list, tuple)):
        return list(result)
    return result.to_numpy() if isinstance(result, QTensor) else result.detach().resolve_conj().numpy()


@pytest.mark.parametrize("service", sorted(_SERVICES))
def test_measurements_and_captures_on_the_torch_machine_match_the_native_backend(service):
    from pytorvane.qnn.vqc.sv.torch import qweave as tq

    got = _value(_SERVICES[service](_run(tq, QEngine, save_ir=True), tq))
    backends.set_backend("pytorvane")
    want = _value(_SERVICES[service](_run(native, NativeQEngine, save_ir=True), native))
    if service == "ir":
        assert got == want
    else:
        np.testing.assert_allclose(np.asarray(got, dtype=complex), np.asarray(want, dtype=complex), atol=1e-5)


def test_op_history_rebuilds_torch_gates_that_replay_the_state():
    from pytorvane.qnn.vqc.sv.torch import qweave as tq

    qm = _run(tq, QEngine, history=True)
    modules, _ = construct_modules_from_ops(qm.op_history, backends.global_backend.op_class_dict())
    assert all(getattr(m, "tensor_backend", None) == "torch" for m in modules)
    replay = QEngine(3)
    replay.reset_states(2)
    for m in modules:
        m(q_machine=replay)
    np.testing.assert_allclose(replay.states.detach().numpy(), qm.states.detach().numpy(), atol=1e-6)
    assert MeasureAll(obs={"Z2": 1.0})(q_machine=replay).shape == (2, 1)


def test_the_tape_view_reads_the_torch_machine_records():
    from pytorvane.qnn.vqc.sv import torch as tq

    qm = _machine(1)
    qm.set_save_op_history_flag(True)
    tq.RX(has_params=True, trainable=True, wires=[0])(q_machine=qm)
    tq.CNOT(wires=[0, 1])(q_machine=qm)
    entries = qm.tape.entries()
    assert qm.tape.records() == qm.op_history
    assert [(e.name, e.wires, e.control_wires, e.param_slots) for e in entries] == [
        ("rx", (0,), (), (0,)), ("cnot", (0, 1), (0,), ())]
    assert entries[0].params is qm.op_history[0]["params_with_autograd"]


def _tn_machine(num_wires):
    pytest.importorskip("jax")
    from pytorvane.qnn.vqc.tn.torch.qgateop import TNQEngine

    return TNQEngine(num_wires)


@pytest.mark.parametrize("make", [QEngine, _tn_machine], ids=["state_vector", "tensor_network"])
@pytest.mark.parametrize("count", [2.5, float("inf")], ids=repr)
@pytest.mark.parametrize("argument", ["num_wires", "batch_size"])
def test_a_wire_count_or_batch_size_with_a_fraction_is_refused_not_truncated(make, argument, count):
    qm = make(2)
    qm.reset_states(3)
    with pytest.raises(ValueError, match=f"{argument} should be an integer, got"):
        make(count) if argument == "num_wires" else qm.reset_states(count)
    assert qm.batch_size == 3
    assert make(2.0).num_wires == 2

