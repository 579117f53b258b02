"""A torch-flavour model moved, cast and compiled as a torch user does with a
torch module: the circuit (machine and gates) follows every cast, so the
torch layer after the measurement gets the dtype it holds."""

import re

import pytest

torch = pytest.importorskip("torch")

pytestmark = pytest.mark.usefixtures("torch_backend")


def _model():
    from pytorvane.nn.torch import TorchModule
    from pytorvane.qnn.vqc import MeasureAll
    from pytorvane.qnn.vqc.sv.torch import CNOT, RY
    from pytorvane.qnn.vqc.sv.torch.qengine import QEngine

    class Hybrid(TorchModule):
        def __init__(self):
            super().__init__()
            self.qm = QEngine(2)
            self.ry0 = RY(init_params=0.4, trainable=True, wires=0)
            self.ry1 = RY(init_params=-1.1, trainable=True, wires=1)
            self.cnot = CNOT(wires=[0, 1])
            self.measure = MeasureAll(obs=[{"Z0": 1.0}, {"Z1": 1.0}])
            self.fc = torch.nn.Linear(2, 1)

        def forward(self, x):
            self.qm.reset_states(x.shape[0])
            RY(wires=0)(params=x[:, [0]], q_machine=self.qm)
            RY(wires=1)(params=x[:, [1]], q_machine=self.qm)
            self.ry0(q_machine=self.qm)
            self.ry1(q_machine=self.qm)
            self.cnot(q_machine=self.qm)
            return self.fc(self.measure(q_machine=self.qm))

    torch.manual_seed(0)
    return Hybrid()


def _oracle(model, x):
    """The model's output and weight gradients in float64, from the closed form:
    RY angles add per qubit, and after the CNOT <Z0> = cos a, <Z1> = cos a cos b."""
    w = {name: p.detach().double().requires_grad_() for name, p in model.named_parameters()}
    a = x[:, 0] + w["ry0.params"].reshape(())
    b = x[:, 1] + w["ry1.params"].reshape(())
    out = torch.nn.functional.linear(torch.stack([a.cos(), a.cos() * b.cos()], 1), w["fc.weight"], w["fc.bias"])
    out.sum().backward()
    return out.detach(), {name: t.grad for name, t in w.items()}


HABITS = [  # (habit, the dtype the model computes in afterwards)
    (lambda m: m.to("cpu"), torch.float32),
    (lambda m: m.to(torch.device("cpu")), torch.float32),
    (lambda m: m.cpu(), torch.float32),
    (lambda m: m.to(torch.float64), torch.float64),
    (lambda m: m.to("cpu", dtype=torch.float64), torch.float64),
    (lambda m: m.to(torch.zeros(1, dtype=torch.float64)), torch.float64),
    (lambda m: m.double(), torch.float64),
    (lambda m: m.double().float(), torch.float32),
    (lambda m: m.float(), torch.float32),
    (lambda m: m.type(torch.float64), torch.float64),
    (lambda m: m.type(torch.DoubleTensor), torch.float64),
    (lambda m: m.double().type("torch.FloatTensor"), torch.float32),
]


@pytest.mark.parametrize("habit, dtype", HABITS)
def test_moved_or_cast_model_trains_in_the_dtype_it_was_given(habit, dtype):
    model = _model()
    x = torch.tensor([[0.3, -0.8], [1.2, 0.5], [-2.0, 0.1]], dtype=torch.float64)
    expected, grads = _oracle(model, x)
    assert habit(model) is model
    out = model(x.to(dtype))
    out.sum().backward()
    assert out.dtype == dtype and model.qm.states.dtype == {torch.float32: torch.complex64,
                                                            torch.float64: torch.complex128}[dtype]
    tol = {"atol": 1e-12, "rtol": 0} if dtype == torch.float64 else {"atol": 1e-5, "rtol": 0}
    torch.testing.assert_close(out.detach().double(), expected, **tol)
    for name, p in model.named_parameters():
        assert p.dtype == dtype
        torch.testing.assert_close(p.grad.double(), grads[name], **tol)


@pytest.mark.parametrize("habit, error, message", [
    (lambda m: m.to("cuda"), RuntimeError, "CUDA device"),
    (lambda m: m.cuda(), RuntimeError, "CUDA device"),
    (lambda m: m.half(), ValueError, "cast it to torch.float32 or torch.float64"),
    (lambda m: m.to(torch.int64), TypeError, "floating point or complex dtypes"),
    (lambda m: m.to("meta"), ValueError, "meta is not valid for TorchModule"),
    (lambda m: m.type(torch.float16), ValueError, "cast it to torch.float32 or torch.float64"),
    (lambda m: m.type(torch.cuda.DoubleTensor), RuntimeError, "CUDA device"),
    (lambda m: m.type(torch.LongTensor), TypeError, "floating point or complex dtypes"),
    (lambda m: m.type(64), TypeError, "a torch dtype, a tensor type or its name"),
])
def test_refused_moves_and_casts_change_nothing(habit, error, message):
    if torch.cuda.is_available():
        pytest.skip("CUDA devices present")
    model = _model()
    with pytest.raises(error, match=message):
        habit(model)
    assert all(p.dtype == torch.float32 and p.device.type == "cpu" for p in model.parameters())
    assert model.qm.dtype == model.ry0.dtype and str(model.qm.dtype).endswith("complex64")
    assert model(torch.zeros(1, 2)).dtype == torch.float32


def _outer(model):
    """A plain torch module holding ``model``: torch's own walk reaches it."""
    outer = torch.nn.Module()
    outer.model = model
    return outer


def _codes(model):
    return [m.__dict__.get("dtype") for m in model.modules()]


WALKS = [  # (a cast reaching the model through torch's walk, the same cast made on the model)
    pytest.param(lambda m: torch.nn.Sequential(m).double(), lambda m: m.double(), id="Sequential.double"),
    pytest.param(lambda m: _outer(m).to(torch.float64), lambda m: m.to(torch.float64), id="outer.to"),
    pytest.param(lambda m: _outer(m).type(torch.DoubleTensor), lambda m: m.type(torch.DoubleTensor),
                 id="outer.type"),
    pytest.param(lambda m: _outer(m.double()).float(), lambda m: m.double().float(), id="float back"),
    pytest.param(lambda m: torch.nn.Sequential(m.double()).to("cpu"), lambda m: m.double(),
                 id="a walk keeping dtypes"),
]


@pytest.mark.parametrize("walk, direct", WALKS)
def test_a_cast_through_torchs_walk_sets_the_circuits_dtype_as_the_direct_cast(walk, direct):
    x = torch.tensor([[0.3, -0.8], [1.2, 0.5]], dtype=torch.float64)
    walked, oracle = _model(), _model()
    for model in (walked, oracle):
        model(x.float())  # a state to carry through the cast
    walk(walked)
    direct(oracle)
    assert _codes(walked) == _codes(oracle)
    assert walked.qm.states.dtype == oracle.qm.states.dtype
    torch.testing.assert_close(walked.qm.states, oracle.qm.states, atol=0, rtol=0)
    dtype = oracle.fc.weight.dtype
    assert [p.dtype for p in walked.parameters()] == [dtype] * len(list(walked.parameters()))
    out = walked(x.to(dtype))
    torch.testing.assert_close(out, oracle(x.to(dtype)), atol=0, rtol=0)
    assert walked.qm.states.dtype == oracle.qm.states.dtype


@pytest.mark.parametrize("walk, direct", [
    (lambda m: torch.nn.Sequential(m).half(), lambda m: m.half()),
    (lambda m: _outer(m).bfloat16(), lambda m: m.bfloat16()),
    (lambda m: _outer(m).to(torch.float16), lambda m: m.to(torch.float16)),
    (lambda m: _outer(m).type(torch.LongTensor), lambda m: m.type(torch.LongTensor)),
    (lambda m: _outer(m).to("meta"), lambda m: m.to("meta")),
], ids=["Sequential.half", "outer.bfloat16", "outer.to-float16", "outer.type-long", "outer.to-meta"])
def test_a_walk_to_a_refused_dtype_is_refused_as_the_direct_cast_and_changes_nothing(walk, direct):
    x = torch.tensor([[0.3, -0.8], [1.2, 0.5]])
    model = _model()
    expected = model(x)
    before = [(p.dtype, p.device, p.detach().clone()) for p in model.parameters()], _codes(model)
    state = model.qm.states.detach().clone()
    with pytest.raises(Exception) as refused:
        direct(_model())
    with pytest.raises(refused.type, match=re.escape(str(refused.value))):
        walk(model)
    after = [(p.dtype, p.device, p.detach().clone()) for p in model.parameters()], _codes(model)
    assert after[1] == before[1] and [a[:2] for a in after[0]] == [b[:2] for b in before[0]]
    for (_, _, got), (_, _, values) in zip(after[0], before[0]):
        torch.testing.assert_close(got, values, atol=0, rtol=0)
    assert model.qm.states.dtype == state.dtype
    torch.testing.assert_close(model(x), expected, atol=0, rtol=0)


def test_compiled_model_says_circuits_are_not_compiled_and_its_torch_layers_compile_alone():
    model = _model()
    x = torch.tensor([[0.3, -0.8], [1.2, 0.5]])
    expected = model(x)
    with pytest.raises(RuntimeError, match=r"does not run under torch.compile.*torch.compile\(model.fc\)"):
        torch.compile(model)(x)
    torch.testing.assert_close(model(x), expected)  # the refused run left the model as it was
    model.fc = torch.compile(model.fc)
    torch.testing.assert_close(model(x), expected)


def test_a_machine_cast_by_type_keeps_a_complex_state_that_its_gates_run_on():
    from pytorvane.qnn.vqc.sv.torch import RY
    from pytorvane.qnn.vqc.sv.torch.qengine import QEngine

    from .dense_circuit import apply, ry

    qm = QEngine(2)
    qm.reset_states(2)
    RY(wires=0)(params=torch.tensor([[0.4], [-1.3]]), q_machine=qm)
    before = qm.states.detach().clone()
    assert qm.type(torch.float64) is qm
    assert qm.states.dtype == torch.complex128 and str(qm.dtype).endswith("complex128")
    torch.testing.assert_close(qm.states, before.to(torch.complex128))
    RY(wires=1, init_params=0.7)(q_machine=qm)
    torch.testing.assert_close(qm.states, apply(before.to(torch.complex128), ry(torch.tensor(0.7)), [1]),
                               atol=1e-12, rtol=0)
