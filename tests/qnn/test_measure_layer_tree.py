"""A measurement's run leaves the user's layer tree as it was built: the
machine keeps a reference to the measurement measuring it, not a child, so
the modules, the state dict and the parameters read the same before and
after a forward, on every machine flavour and for every measurement."""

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
    """Sets the backend a case runs under (the previous one and the torch gate-name cache come back);
    a sharded machine runs as the one process of a job."""
    from pytorvane.distributed.qubits_reorder import distributed_qengine
    from pytorvane.torch.torch_direct_backend import TorchNativeBackend

    monkeypatch.setattr(distributed_qengine, "get_size", lambda: 1)
    monkeypatch.setattr(distributed_qengine, "get_rank", lambda: 0)

    cached = TorchNativeBackend._op_class_dict
    previous = backends.get_backend_name()
    yield backends.set_backend
    backends.set_backend(previous)
    TorchNativeBackend._op_class_dict = cached


def _snapshot(model):
    return ([name for name, _ in model.named_modules()], list(model.state_dict()),
            [id(p) for p in model.parameters()])


@pytest.mark.parametrize("flavour, measurement", CASES)
def test_a_forward_leaves_the_layer_tree_as_built(active, flavour, measurement):
    backend, base, engine, ry, readout = FLAVOURS[flavour]()
    active(backend)

    class Model(base):
        def __init__(self):
            super().__init__()
            self.qm = engine(2)
            self.ry = ry(has_params=True, trainable=True, wires=0)
            self.measure = MEASUREMENTS[measurement](readout)

        def forward(self):
            self.qm.reset_states(1)
            self.ry(q_machine=self.qm)
            return self.measure(q_machine=self.qm)

    model = Model()
    built = _snapshot(model)
    assert built[0] == ["", "qm", "ry", "measure"]
    for _ in range(2):
        model()
        assert _snapshot(model) == built
    assert model.qm.measure is model.measure
    assert str(model).count(type(model.measure).__name__) == 1
