"""The README's torch-flavour model under torch's module protocol: torch's
walks reach every child (package layers that are no torch modules among
them), each child reports the one training flag, and reading a child costs
no Python frame."""

import copy

import pytest

torch = pytest.importorskip("torch")

from tests.helpers import entered_frames  # noqa: E402
from tests.qnn_torch import dense_circuit as dense  # noqa: E402

pytestmark = pytest.mark.usefixtures("torch_backend")


def _model(encode=False):
    """The README's model: a machine, a template, a measurement and a torch
    layer; with ``encode`` the input's columns are RY angles first, so that
    its gradient is not zero."""
    from pytorvane.nn.torch import TorchModule
    from pytorvane.qnn.vqc import MeasureAll
    from pytorvane.qnn.vqc.sv.torch import RY, VQC_HardwareEfficientAnsatz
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
            for wire in range(3) if encode else ():
                RY(wires=wire)(params=x[:, [wire]], q_machine=self.qm)
            self.ansatz(q_machine=self.qm)
            return self.fc(self.measure(q_machine=self.qm))

    torch.manual_seed(0)
    return Model()


def _gates(module):
    from pytorvane.qnn.vqc.sv.torch.qgateop import Operator

    return [m for m in module.modules() if isinstance(m, Operator)]


class _Twin(torch.nn.Module):
    """The encoded model's function as a plain torch module: a dense
    simulation of the same gates in complex128, copies of its weights."""

    def __init__(self, model):
        super().__init__()
        self.kinds = [(type(g).__name__.lower(), g.wires) for g in _gates(model.ansatz)]
        self.angles = torch.nn.ParameterList([torch.nn.Parameter(g.params.detach().double().reshape(()))
                                              for g in _gates(model.ansatz) if g.params is not None])
        self.fc = copy.deepcopy(model.fc).double()

    def forward(self, x):
        state = dense.zero_state(3, x.shape[0])
        for wire in range(3):
            state = dense.apply(state, dense.ry(x[:, wire]), [wire])
        angles = iter(self.angles)
        for kind, wires in self.kinds:
            state = dense.apply(state, dense.gate_matrix(kind, None if kind == "cnot" else next(angles)), wires)
        probs = (state.abs() ** 2).reshape(x.shape[0], -1)
        index = torch.arange(8)
        signs = torch.stack([1 - 2 * ((index >> (2 - w)) & 1) for w in range(3)], -1).double()
        return self.fc(probs @ signs)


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


def _native_holder(place):
    """A package layer whose parameter was made under the native backend (so
    no torch conversion can take it), at ``place``: itself, held by another
    package layer, or by a torch-backend layer inside a plain torch one."""
    from pytorvane import backends
    from pytorvane.nn import Module, Parameter
    from pytorvane.nn.torch import TorchModule

    class Holder(Module):
        pass

    holder = Holder()
    backends.set_backend("pytorvane")
    try:
        holder.w = Parameter([3])
    finally:
        backends.set_backend("torch")
    if place == "child":
        return holder
    outer = Holder() if place == "grandchild" else TorchModule()
    outer.inner = holder
    return outer if place == "grandchild" else torch.nn.Sequential(outer)


def _snapshot(model):
    """Every torch tensor of ``model`` (its gradient too) and every layer's dtype code."""
    tensors = {name: (t.dtype, t.detach().clone(), t.grad.clone() if isinstance(t, torch.nn.Parameter) else None)
               for name, t in list(model.named_parameters()) + list(model.named_buffers())
               if isinstance(t, torch.Tensor)}
    return tensors, [m.__dict__.get("dtype") for m in model.modules()]


@pytest.mark.parametrize("cast", [lambda m: m.double(), lambda m: m.to(torch.float64),
                                  lambda m: m.type(torch.DoubleTensor), lambda m: torch.nn.Sequential(m).double()],
                         ids=["double", "to", "type", "in-a-torch-model"])
@pytest.mark.parametrize("place", ["child", "grandchild", "below a torch layer"])
def test_a_cast_refused_for_a_native_tensor_in_a_later_child_changes_nothing(cast, place):
    model = _model(encode=True)
    model(torch.rand(2, 3)).sum().backward()
    model.held = _native_holder(place)  # after the machine, the gates, the measurement and the torch layer
    before = _snapshot(model)
    with pytest.raises(TypeError, match=r"cannot convert parameter 'w' of Holder with torch"):
        cast(model)
    after = _snapshot(model)
    assert after[1] == before[1] and after[0].keys() == before[0].keys()
    for name, (dtype, values, grad) in before[0].items():
        got_dtype, got_values, got_grad = after[0][name]
        assert got_dtype == dtype, name
        torch.testing.assert_close(got_values, values)
        torch.testing.assert_close(got_grad, grad)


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


def _hooked(module, log, replace):
    """torch's four hooks on ``module``, each logging what it is given (and
    whether it is given ``module``); with ``replace`` each returns a changed
    value, which torch puts in place of what it was given."""
    def pre(m, args):
        log.append(("forward pre", m is module, args[0].detach().clone()))
        return (args[0] * 0.5,) if replace else None

    def forward(m, args, out):
        log.append(("forward", m is module, args[0].detach().clone(), out.detach().clone()))
        return out + 1 if replace else None

    def backward_pre(m, grad_out):
        log.append(("backward pre", m is module, grad_out[0].clone()))
        return (grad_out[0] * 3,) if replace else None

    def backward(m, grad_in, grad_out):
        log.append(("backward", m is module, grad_in[0].clone(), grad_out[0].clone()))
        return (grad_in[0] * -2,) if replace else None

    return [module.register_forward_pre_hook(pre), module.register_forward_hook(forward),
            module.register_full_backward_pre_hook(backward_pre), module.register_full_backward_hook(backward)]


@pytest.mark.parametrize("replace", [False, True], ids=["logging", "replacing"])
def test_the_four_hooks_run_as_on_a_torch_module_of_the_same_function(replace):
    model = _model(encode=True).double()
    x0 = torch.tensor([[0.3, -0.8, 1.1], [1.2, 0.5, -0.4]], dtype=torch.float64)
    runs = []
    for module in (model, _Twin(model)):
        log = []
        handles = _hooked(module, log, replace)
        x = x0.clone().requires_grad_()
        out = module(x)
        out.sum().backward()
        runs.append((log, out.detach(), x.grad, module.fc.weight.grad))
        for handle in handles:
            handle.remove()
        module(x0).sum().backward()
        assert len(log) == 4  # removed hooks run no more
    (log, out, x_grad, w_grad), (twin_log, twin_out, twin_x_grad, twin_w_grad) = runs
    assert [entry[:2] for entry in log] == [(kind, True) for kind in
                                            ("forward pre", "forward", "backward pre", "backward")]
    assert [entry[:2] for entry in twin_log] == [entry[:2] for entry in log]
    for entry, twin_entry in zip(log, twin_log):
        for got, expected in zip(entry[2:], twin_entry[2:]):
            torch.testing.assert_close(got, expected, atol=1e-10, rtol=0)
    for got, expected in ((out, twin_out), (x_grad, twin_x_grad), (w_grad, twin_w_grad)):
        torch.testing.assert_close(got, expected, atol=1e-10, rtol=0)


@pytest.mark.parametrize("register", ["register_forward_pre_hook", "register_forward_hook",
                                      "register_full_backward_pre_hook", "register_full_backward_hook"])
def test_a_hook_on_a_module_whose_call_skips_it_is_refused(register):
    from pytorvane import _core

    model = _model()
    gate = _gates(model)[0]
    assert type(gate).__call__ is _core.torvane.GateCall.__call__  # a gate keeps the core's call
    for module, why in ((gate, "is the package core's gate call"), (model.ansatz, "straight to forward")):
        with pytest.raises(RuntimeError, match=f"{type(module).__name__} does not run torch's module hooks: .*{why}"):
            getattr(module, register)(lambda *args: None)
        assert not (module._forward_pre_hooks or module._forward_hooks or module._backward_pre_hooks
                    or module._backward_hooks)


def test_a_lenient_load_returns_torchs_named_pair_on_every_layer():
    model = _model()
    state = model.state_dict()
    del state["fc.bias"]
    state["fc.weight"] = torch.zeros(1, 3)
    state["extra"] = torch.zeros(1)
    result = model.load_state_dict(state, strict=False)
    assert isinstance(result, torch.nn.modules.module._IncompatibleKeys)
    assert (result.missing_keys, result.unexpected_keys) == (["fc.bias"], ["extra"])
    assert torch.equal(model.fc.weight, torch.zeros(1, 3))
    # torch's own loading of a torch model holding it finds the same names.
    outer = torch.nn.ModuleDict({"m": model}).load_state_dict({"m." + k: v for k, v in state.items()}, strict=False)
    assert (outer.missing_keys, outer.unexpected_keys) == (["m.fc.bias"], ["m.extra"])
    missing, unexpected = result  # still a pair
    assert (missing, unexpected) == (["fc.bias"], ["extra"])
    for layer, names in ((_gates(model)[0], ["params"]), (model.measure, []), (model.qm, [])):
        result = layer.load_state_dict({}, strict=False)
        assert (result.missing_keys, result.unexpected_keys) == (names, [])


def test_a_models_cast_reaches_the_adjoint_layer_inside_it():
    from pytorvane.nn.torch import TorchModule
    from pytorvane.qnn.vqc import MeasureAll, QnLayerAdjoint
    from pytorvane.qnn.vqc.sv.torch import RY
    from pytorvane.qnn.vqc.sv.torch.qengine import QEngine

    class Circuit(TorchModule):
        def __init__(self):
            super().__init__()
            self.qm = QEngine(1, grad_switch="adjoint")
            self.ry = RY(init_params=0.3, trainable=True, wires=0)
            self.measure = MeasureAll(obs=[{"Z0": 1.0}])

        def forward(self, x):
            self.qm.reset_states(x.shape[0])
            self.ry(q_machine=self.qm)
            return self.measure(q_machine=self.qm)

    class Model(TorchModule):
        def __init__(self):
            super().__init__()
            self.adjoint = QnLayerAdjoint(Circuit())

        def forward(self, x):
            return self.adjoint(x)

    model = Model().double()
    angle = model.adjoint.vqc_module.ry.params
    out = model(torch.zeros(2, 1, dtype=torch.float64))
    out.sum().backward()
    theta = angle.detach().reshape(())  # 0.3 as float32 held it, now in float64
    assert out.dtype == angle.dtype == torch.float64 and model.adjoint.qm.states.dtype == torch.complex128
    torch.testing.assert_close(out, torch.cos(theta).expand(2, 1), atol=1e-12, rtol=0)  # <Z> = cos(theta)
    torch.testing.assert_close(angle.grad.reshape(()), -2 * torch.sin(theta), atol=1e-12, rtol=0)


def _python_calls(read):
    value, calls = entered_frames(read)
    return value, calls[1:]  # (past ``read``'s own frame)


# How a child lands in torch's registry: the layer's assignment, torch's own registration, and a direct write
# (as torch's module swaps do).
@pytest.mark.parametrize("file", [lambda m, leaf: setattr(m, "leaf", leaf),
                                  lambda m, leaf: m.add_module("leaf", leaf),
                                  lambda m, leaf: m._modules.__setitem__("leaf", leaf)],
                         ids=["setattr", "add_module", "registry"])
def test_a_torch_modules_entries_read_without_a_python_frame_from_torchs_registries(file):
    from pytorvane.nn.torch import TorchModule

    model = TorchModule()
    model.weight = torch.nn.Parameter(torch.zeros(2))
    model.register_buffer("table", torch.ones(2))
    for leaf in (torch.nn.Linear(2, 2), torch.nn.Linear(2, 2)):  # a replaced child reads as the new one
        file(model, leaf)
        (child, weight, table), calls = _python_calls(lambda: (model.leaf, model.weight, model.table))
        assert calls == [] and child is leaf and weight is model._parameters["weight"]
        assert table is model._buffers["table"]
    assert [name for name, _ in model.named_modules()] == ["", "leaf"]
    del model.leaf
    with pytest.raises(AttributeError, match="'TorchModule' object has no attribute 'leaf'") as error:
        model.leaf
    assert error.value.name == "leaf" and error.value.obj is model


def test_the_adjoint_step_of_the_torch_flavour_enters_at_most_a_third_more_frames_than_the_native():
    # The benchmark's own count, each flavour in a process of its own (the backend is process-wide).
    import os
    import subprocess
    import sys
    from pathlib import Path

    root = Path(__file__).resolve().parents[2]
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([str(root), str(root / "platform" / "sdk")])}

    def frames(flavour):
        row = f"adjoint step 4 qubits L=2 B=2 {flavour}"
        out = subprocess.run([sys.executable, str(root / "benchmarks" / "bench_frames.py"), "--row", row],
                             capture_output=True, text=True, env=env, check=True).stdout
        return int(out.split()[-1])

    assert frames("torch-flavour") <= 1.3 * frames("native")
