"""The README's torch-flavour model under torch's module protocol: torch's
walks reach every child (package layers that are no torch modules among
them), and each child reports the one training flag."""

import pytest

torch = pytest.importorskip("torch")

pytestmark = pytest.mark.usefixtures("torch_backend")


def _model():
    """The README's model: a machine, a template, a measurement and a torch layer."""
    from pytorvane.nn.torch import TorchModule
    from pytorvane.qnn.vqc import MeasureAll
    from pytorvane.qnn.vqc.sv.torch import VQC_HardwareEfficientAnsatz
    from pytorvane.qnn.vqc.sv.torch.qengine import QEngine

    class Model(TorchModule):
        def __init__(self):
            super().__init__()
            self.qm = QEngine(3)
            self.ansatz = VQC_HardwareEfficientAnsatz(3, ["ry", "rz"], depth=2)
            self.measure = MeasureAll(obs=[{"Z0": 1.0}, {"Z1": 1.0}, {"Z2": 1.0}])
            self.fc = torch.nn.Linear(3, 1)

        def forward(self, x):
            self.qm.reset_states(x.shape[0])
            self.ansatz(q_machine=self.qm)
            return self.fc(self.measure(q_machine=self.qm))

    torch.manual_seed(0)
    return Model()


def test_apply_visits_every_child_after_its_own_children_and_initialises_torch_layers():
    model = _model()
    visited = []
    assert model.apply(visited.append) is model
    assert sorted(map(id, visited)) == sorted(map(id, model.modules()))
    position = {id(m): i for i, m in enumerate(visited)}
    for parent in model.modules():
        assert all(position[id(child)] < position[id(parent)] for child in parent.children())

    def init(m):
        if isinstance(m, torch.nn.Linear):
            torch.nn.init.constant_(m.weight, 0.25)
            torch.nn.init.zeros_(m.bias)

    model.apply(init)
    assert torch.equal(model.fc.weight, torch.full((1, 3), 0.25)) and torch.equal(model.fc.bias, torch.zeros(1))
    model.qm.reset_states(2)
    model.ansatz(q_machine=model.qm)
    z = model.measure(q_machine=model.qm)
    torch.testing.assert_close(model(torch.zeros(2, 3)), 0.25 * z.sum(1, keepdim=True))


def test_every_child_reports_the_one_training_flag():
    model = _model()
    package_layers = [m for m in model.modules() if not isinstance(m, torch.nn.Linear)]
    assert any(not isinstance(m, torch.nn.Module) for m in package_layers)  # the measurement
    for switch, mode in ((lambda: model.eval(), False), (lambda: model.train(), True),
                         (lambda: torch.nn.Module.train(model, False), False)):
        switch()
        assert [m.training for m in model.modules()] == [mode] * len(list(model.modules()))
        assert all(m.train_mode is mode for m in package_layers)
    # One switch: either name writes the flag the other reads.
    model.measure.training = True
    assert model.measure.train_mode is True
    model.qm.train_mode = True
    assert model.qm.training is True


def test_a_cast_reaches_a_package_layer_that_is_no_torch_module():
    from pytorvane.nn import Module, Parameter

    class Scale(Module):
        def __init__(self):
            super().__init__()
            self.w = Parameter([3])

        def forward(self, x):
            return x * self.w.data

    model = _model()
    model.scale = Scale()
    w = model.scale.w
    before = w.data.detach().clone()
    w.data.grad = torch.ones(3)
    model.double()
    assert model.scale.w is w and w.data.dtype == torch.float64 and w.data.grad.dtype == torch.float64
    torch.testing.assert_close(w.data.detach(), before.double())
    assert model(torch.zeros(2, 3, dtype=torch.float64)).dtype == torch.float64


@pytest.mark.filterwarnings("ignore::DeprecationWarning")  # (torch's notice that TorchScript is retired)
@pytest.mark.parametrize("compile_", [torch.jit.script, lambda m: torch.jit.trace(m, torch.zeros(2, 3))],
                         ids=["script", "trace"])
def test_torchscript_is_refused_naming_the_cause_and_the_torch_layers_script_alone(compile_):
    model = _model()
    x = torch.zeros(2, 3)
    expected = model(x)
    with pytest.raises(RuntimeError, match=r"torch.jit does not compile Model.*torch.jit.script\(model.fc\)"):
        compile_(model)
    with pytest.raises(RuntimeError, match="torch.jit does not compile Model"):
        compile_(torch.nn.Sequential(model))  # reached inside a torch model too
    torch.testing.assert_close(model(x), expected)
    model.fc = torch.jit.script(model.fc)
    torch.testing.assert_close(model(x), expected)
