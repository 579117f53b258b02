"""A machine inside a user's model, on every flavour. A measurement's run
leaves the layer tree as it was built (the machine keeps a reference to the
measurement measuring it, not a child), so the modules, the state dict and
the parameters read the same before and after a forward, for every
measurement. A deep copy of a model after a forward with gradients holds
that run's values outside the original's graph, and the copy trains as the
original does."""

import copy

import numpy as np
import pytest

from pytorvane import backends

OBS = {"wires": [1], "observables": np.array([[1.0, 0.5], [0.5, -1.0]])}


def _native():
    from pytorvane.nn import Module
    from pytorvane.qnn.vqc import RY, QEngine
    from pytorvane.qnn.vqc.common import qreadout

    return "pytorvane", Module, QEngine, RY, qreadout


def _torch():
    from pytorvane.nn.torch import TorchModule
    from pytorvane.qnn.vqc.common import qreadout
    from pytorvane.qnn.vqc.sv.torch import RY
    from pytorvane.qnn.vqc.sv.torch.qengine import QEngine

    return "torch", TorchModule, QEngine, RY, qreadout


def _tensor_network():
    pytest.importorskip("jax")
    from pytorvane.nn.torch import TorchModule
    from pytorvane.qnn.vqc.sv.torch import RY
    from pytorvane.qnn.vqc.tn.torch import qreadout
    from pytorvane.qnn.vqc.tn.torch.qgateop import TNQEngine

    return "torch", TorchModule, TNQEngine, RY, qreadout


def _distributed():
    from pytorvane.distributed.qubits_reorder.distributed_qengine import DistributedQEngine
    from pytorvane.nn import Module
    from pytorvane.qnn.vqc import RY
    from pytorvane.qnn.vqc.common import qreadout

    return "pytorvane", Module, DistributedQEngine, RY, qreadout


def _torch_distributed():
    from pytorvane.distributed.qubits_reorder.distributed_qengine_torch import TorchDistributedQEngine
    from pytorvane.nn.torch import TorchModule
    from pytorvane.qnn.vqc.common import qreadout
    from pytorvane.qnn.vqc.sv.torch import RY

    return "torch", TorchModule, TorchDistributedQEngine, RY, qreadout


MEASUREMENTS = {
    "MeasureAll": lambda m: m.MeasureAll(obs={"Z0": 1.0, "X1": 0.5}),
    "Probability": lambda m: m.Probability(wires=[0, 1]),
    "HermitianExpval": lambda m: m.HermitianExpval(obs=OBS),
    "Samples": lambda m: m.Samples(wires=[0, 1], shots=4),
}
FLAVOURS = {"native": _native, "torch": _torch, "tensor-network": _tensor_network,
            "distributed": _distributed, "torch-distributed": _torch_distributed}
SHARDED = {"distributed", "torch-distributed"}  # a machine holding a shard of the state does not sample
CASES = [(flavour, measurement) for flavour in FLAVOURS for measurement in MEASUREMENTS
         if not (flavour in SHARDED and measurement == "Samples")]


@pytest.fixture
def active(monkeypatch):
    """The previous backend and the torch gate-name cache come back after a case; a sharded machine
    runs as the one process of a job."""
    from pytorvane.distributed.qubits_reorder import distributed_qengine
    from pytorvane.torch.torch_direct_backend import TorchNativeBackend

    monkeypatch.setattr(distributed_qengine, "get_size", lambda: 1)
    monkeypatch.setattr(distributed_qengine, "get_rank", lambda: 0)

    cached = TorchNativeBackend._op_class_dict
    previous = backends.get_backend_name()
    yield
    backends.set_backend(previous)
    TorchNativeBackend._op_class_dict = cached


def _snapshot(model):
    return ([name for name, _ in model.named_modules()], list(model.state_dict()),
            [id(p) for p in model.parameters()])


def _model_class(flavour, measurement="MeasureAll"):
    """The model class of ``flavour`` measured by ``measurement``, its backend active: an input RY
    (angles given at the call), a trainable RY and the measurement, on two qubits."""
    backend, base, engine, ry, readout = FLAVOURS[flavour]()
    backends.set_backend(backend)

    class Model(base):
        def __init__(self):
            super().__init__()
            self.qm = engine(2)
            self.ry = ry(has_params=True, trainable=True, wires=0)
            self.measure = MEASUREMENTS[measurement](readout)

        def forward(self, angles=None):
            self.qm.reset_states(1)
            if angles is not None:
                ry(wires=1)(params=angles, q_machine=self.qm)
            self.ry(q_machine=self.qm)
            return self.measure(q_machine=self.qm)

    return Model


@pytest.mark.parametrize("flavour, measurement", CASES)
def test_a_forward_leaves_the_layer_tree_as_built(active, flavour, measurement):
    model = _model_class(flavour, measurement)()
    built = _snapshot(model)
    assert built[0] == ["", "qm", "ry", "measure"]
    for _ in range(2):
        model()
        assert _snapshot(model) == built
    assert model.qm.measure is model.measure
    assert str(model).count(type(model.measure).__name__) == 1


def _values(t):
    return t.to_numpy() if hasattr(t, "to_numpy") else t.detach().numpy()


def _graph_nodes(value, seen=None):
    """The torch tensors computed in an autograd graph, and the native tensors other than parameters that
    record gradients, that ``value`` reaches through attributes, dicts and sequences."""
    import torch

    from pytorvane.nn.parameter import Parameter
    from pytorvane.tensor import QTensor

    seen = set() if seen is None else seen
    if id(value) in seen:
        return []
    seen.add(id(value))
    if isinstance(value, torch.Tensor):
        return [value] if value.grad_fn is not None else []
    if isinstance(value, QTensor) and not isinstance(value.data, torch.Tensor):
        return [value] if value.requires_grad and not isinstance(value, Parameter) else []
    if isinstance(value, dict):
        items = list(value.values())
    elif isinstance(value, (list, tuple)):
        items = list(value)
    else:
        items = list(vars(value).values()) if hasattr(value, "__dict__") and not isinstance(value, type) else []
    return [node for item in items for node in _graph_nodes(item, seen)]


def _step(model, angles):
    """The output and the parameters' gradients of one forward and backward from cleared gradients."""
    model.zero_grad()
    out = model(angles)
    out.sum().backward()
    return _values(out), [_values(p.grad) for p in model.parameters()]


def _angles(backend, values, requires_grad=False):
    if backend == "torch":
        import torch

        return torch.tensor(values, requires_grad=requires_grad)
    from pytorvane.tensor import QTensor

    return QTensor(np.array(values, dtype=np.float32), requires_grad=requires_grad)


@pytest.mark.parametrize("records", [False, True], ids=["state", "state-and-records"])
@pytest.mark.parametrize("flavour", ["native", "torch", "distributed", "torch-distributed"])
def test_a_deep_copy_after_a_forward_with_gradients_holds_the_run_detached(active, flavour, records):
    backend = FLAVOURS[flavour]()[0]
    Model = _model_class(flavour)
    model = Model()
    model.qm.set_save_op_history_flag(records)  # the run's records then hold the input angles' graph too
    out = model(_angles(backend, [[0.4]], requires_grad=True) * 1.5)
    state = model.qm.states
    best = copy.deepcopy(model)
    # The copy holds the run's values, and nothing of the original's graph.
    assert _graph_nodes(best) == []
    np.testing.assert_array_equal(_values(best.qm.states), _values(state))
    assert len(best.qm.op_history) == len(model.qm.op_history) == (3 if records else 0)
    np.testing.assert_allclose(_values(best.measure(q_machine=best.qm)), _values(out), rtol=1e-6)
    assert best.qm.measure is best.measure and best.ry.params is not model.ry.params
    # The original's run goes on: its state and graph are its own.
    assert model.qm.states is state
    out.sum().backward()
    # Both train alike from here (a forward starts a new run), each on its own parameters.
    angles = _angles(backend, [[-0.3]])
    want, got = _step(model, angles), _step(best, angles)
    np.testing.assert_allclose(got[0], want[0], rtol=1e-6)
    for mine, theirs in zip(got[1], want[1]):
        np.testing.assert_allclose(mine, theirs, rtol=1e-6)


@pytest.mark.parametrize("flavour", ["native", "torch"])
def test_a_machine_copied_mid_circuit_holds_its_state(active, flavour):
    backend, _, engine, ry, readout = FLAVOURS[flavour]()
    backends.set_backend(backend)
    qm = engine(2)
    qm.reset_states(1)
    angle = _angles(backend, [[0.7]], requires_grad=True)
    ry(wires=1)(params=angle * 1.0, q_machine=qm)
    twin = copy.deepcopy(qm)
    measure = readout.MeasureAll(obs={"Z1": 1.0})
    copied, original = measure(q_machine=twin), measure(q_machine=qm)
    np.testing.assert_allclose(_values(copied), [[np.cos(0.7)]], rtol=1e-6)
    assert _graph_nodes(twin) == [] and _graph_nodes(copied) == []
    # The original's run is untouched: its gradient is the circuit's.
    original.sum().backward()
    np.testing.assert_allclose(_values(angle.grad), [[-np.sin(0.7)]], rtol=1e-5)
