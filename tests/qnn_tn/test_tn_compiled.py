"""Compiled, vectorised tensor-network models against the torch
state-vector machine: outputs, gradients (torch autograd through the
state-vector machine, and finite differences), the daggered trainable gates,
the parameter layout, purity and density matrices inside a recorded
forward, and 40-qubit light cones."""

import numpy as np
import pytest

torch = pytest.importorskip("torch")
jax = pytest.importorskip("jax")

pytestmark = pytest.mark.usefixtures("torch_backend")

OBS = [{"Z0": 1.0, "X1 Z2": 0.5}, {"Y2": 0.7, "Z0 Z1": -0.3}]


def _model_class():
    from pytorvane.qnn.vqc.sv.torch import CNOT, CRZ, RX, RY, U3
    from pytorvane.qnn.vqc.tn.torch.qgateop import TNQEngine, TNQModule
    from pytorvane.qnn.vqc.tn.torch.qreadout import MeasureAll

    class Model(TNQModule):
        def __init__(self, use_jit=True, batch_size=4):
            super().__init__(use_jit=use_jit)
            self.batch_size = batch_size
            self.qm = TNQEngine(3)
            self.rx = RX(has_params=True, trainable=True, wires=1, use_dagger=True)
            self.u3 = U3(has_params=True, trainable=True, wires=2, use_dagger=True)
            self.crz = CRZ(has_params=True, trainable=True, wires=[1, 0], use_dagger=True)
            self.ry = RY(has_params=True, trainable=True, wires=0)
            self.w = torch.nn.Parameter(torch.tensor([0.3, -0.7, 1.2]))
            self.measure = MeasureAll(OBS)

        def circuit(self, qm, x):
            RY(wires=0)(params=x[..., 0] * 2.0, q_machine=qm)
            RY(wires=1)(params=x[..., 1], q_machine=qm)
            self.rx(q_machine=qm)
            self.u3(q_machine=qm)
            RY(wires=2)(params=self.w[1], q_machine=qm)
            self.crz(q_machine=qm)
            CNOT(wires=[0, 2])(q_machine=qm)
            self.ry(q_machine=qm)
            RX(wires=1, use_dagger=True)(params=self.w[2], q_machine=qm)

        def forward(self, x):
            self.qm.reset_states(self.batch_size)
            self.circuit(self.qm, x)
            return self.measure(self.qm)

    return Model


def _oracle(model, x):
    """The same gates on the torch state-vector machine, the batch at once."""
    from pytorvane.qnn.vqc.sv.torch.qengine import QEngine
    from pytorvane.qnn.vqc.tn.torch.qreadout import MeasureAll

    sv = QEngine(3)
    sv.reset_states(x.shape[0])
    model.circuit(sv, x)
    return MeasureAll(OBS)(sv)


def _grads(model):
    return {name: p.grad.clone() for name, p in torch.nn.Module.named_parameters(model)}


@pytest.mark.parametrize("use_jit", [True, False], ids=["jit", "eager"])
def test_compiled_model_matches_the_state_vector_machine_with_gradients(use_jit):
    torch.manual_seed(1)
    model = _model_class()(use_jit=use_jit)
    x = torch.rand(4, 2, requires_grad=True)
    out = model(x)
    assert out.shape == (4, 2)
    out.pow(2).sum().backward()
    tn_grads, tn_x_grad = _grads(model), x.grad.clone()
    model.zero_grad()
    x.grad = None
    expected = _oracle(model, x)
    np.testing.assert_allclose(out.detach().numpy(), expected.detach().numpy(), atol=1e-5)
    expected.pow(2).sum().backward()
    sv_grads = _grads(model)
    assert set(tn_grads) == {"rx.params", "u3.params", "crz.params", "ry.params", "w"}
    for name, grad in sv_grads.items():
        np.testing.assert_allclose(tn_grads[name].numpy(), grad.numpy(), atol=1e-5, err_msg=name)
        assert torch.count_nonzero(grad) > 0 or name == "w"
    np.testing.assert_allclose(tn_x_grad.numpy(), x.grad.numpy(), atol=1e-5)
    assert model.w.grad[0] == 0 and model.w.grad[1] != 0  # only the elements the forward used


def test_gradient_matches_finite_differences():
    torch.manual_seed(2)
    model = _model_class()()
    x = torch.rand(3, 2)
    model.batch_size = 3

    def loss():
        return model(x)[:, 1].sum()

    loss().backward()
    analytic = model.u3.params.grad.clone()
    eps = 1e-2
    for j in range(3):
        with torch.no_grad():
            model.u3.params[0, j] += eps
            up = float(loss())
            model.u3.params[0, j] -= 2 * eps
            down = float(loss())
            model.u3.params[0, j] += eps
        assert abs((up - down) / (2 * eps) - float(analytic[0, j])) < 2e-3


def test_layout_changes_compile_anew_and_new_values_are_bound():
    torch.manual_seed(3)
    model = _model_class()()
    x = torch.rand(4, 2)
    model(x)
    assert model._jit_param_refs == [("rx", 1), ("u3", 3), ("crz", 1), ("ry", 1), ("w", 3)]
    assert model._jit_trainable_map == [("rx", 0, 1), ("u3", 1, 3), ("crz", 4, 1), ("ry", 5, 1)]
    assert len(model._jit_cache) == 1
    with torch.no_grad():
        model.rx.params.add_(0.4)
    np.testing.assert_allclose(model(x).detach().numpy(), _oracle(model, x).detach().numpy(), atol=1e-5)
    assert len(model._jit_cache) == 1
    model.w = torch.nn.Parameter(torch.tensor([0.1, 0.9, -0.4, 2.0]))
    np.testing.assert_allclose(model(x).detach().numpy(), _oracle(model, x).detach().numpy(), atol=1e-5)
    assert len(model._jit_cache) == 2 and model._jit_param_refs[-1] == ("w", 4)
    model.batch_size = 6
    x6 = torch.rand(6, 2)
    assert model(x6).shape == (6, 2)


def test_each_program_is_traced_and_compiled_once():
    """The parameter discovery, the forward and the forward keeping its VJP
    each trace the model once; the backward only applies the kept VJP; later
    calls compile nothing."""
    from jax import monitoring

    model = _model_class()()
    traces = []
    forward = model.forward
    model.forward = lambda *args: traces.append(1) or forward(*args)
    x = torch.rand(4, 2)

    def calls():
        with torch.no_grad():
            model(x)
            model(x)
        for _ in range(2):
            model(x).sum().backward()

    calls()
    assert len(traces) == 3
    compiles = []

    def listener(event, duration, **_):
        if event == "/jax/core/compile/backend_compile_duration":
            compiles.append(duration)

    monitoring.register_event_duration_secs_listener(listener)
    try:
        calls()
    finally:
        monitoring.unregister_event_duration_listener(listener)
    assert len(traces) == 3 and compiles == []


@pytest.mark.parametrize("flags, options", [
    ("", {"xla_cpu_use_fusion_emitters": False}),
    ("--xla_cpu_multi_thread_eigen=false", {"xla_cpu_use_fusion_emitters": False}),
    ("--xla_cpu_use_fusion_emitters=true", {}),
])
def test_bridge_programs_use_the_classic_fusion_emitters_unless_the_user_chose(monkeypatch, flags, options):
    from pytorvane.qnn.vqc.tn.common.jax_vjp import compiler_options

    monkeypatch.setenv("XLA_FLAGS", flags)
    assert compiler_options() == options


def test_flat_parameter_vector_edges():
    from pytorvane.qnn.vqc.sv.torch import RX
    from pytorvane.qnn.vqc.tn.torch.qgateop import TNQModule

    class Empty(TNQModule):
        def __init__(self):
            super().__init__()
            self.frozen = torch.nn.Parameter(torch.ones(2), requires_grad=False)
            self.inner = RX(has_params=True, trainable=True, wires=0)

    m = Empty()
    flat = m._jit_collect_flat_params()
    assert flat.dtype == torch.float32 and flat.tolist() == [0.0] and not flat.requires_grad
    assert m._jit_param_refs == []
    m._jit_trainable_map = [("gone", 0, 1), ("inner", 1, 1)]
    m.inner2 = torch.nn.Parameter(torch.ones(3))
    flat = m._jit_collect_flat_params()
    assert m._jit_param_refs == [("inner", 1), ("inner2", 3)] and flat.shape == (4,) and flat.requires_grad
    assert m._tn_concat([torch.zeros(2, 3), torch.zeros(4, 3)], 0).shape == (6, 3)
    t = torch.ones(2)
    assert m._tn_real(t) is t and m._tn_real(torch.tensor([1 + 2j])).tolist() == [1.0]


def test_parameters_computed_in_the_forward_are_refused():
    from pytorvane.qnn.vqc.sv.torch import RX
    from pytorvane.qnn.vqc.tn.torch.qgateop import TNQEngine, TNQModule
    from pytorvane.qnn.vqc.tn.torch.qreadout import MeasureAll

    class Derived(TNQModule):
        def __init__(self):
            super().__init__()
            self.qm = TNQEngine(1)
            self.w = torch.nn.Parameter(torch.tensor([0.3]))

        def forward(self, x):
            self.qm.reset_states(2)
            RX(wires=0)(params=self.w * 2, q_machine=self.qm)
            return MeasureAll({"Z0": 1.0})(self.qm)

    with pytest.raises(ValueError, match="view of one"):
        Derived()(torch.zeros(2, 1))


def test_call_arguments_are_checked():
    Model = _model_class()
    model = Model()
    with pytest.raises(TypeError):
        model(x=torch.zeros(4, 2))
    with pytest.raises(ValueError, match="vectorized_argnums"):
        model()
    from pytorvane.qnn.vqc.tn.torch.qgateop import TNQModule

    with pytest.raises(ValueError, match="vectorized_argnums"):
        TNQModule(vectorized_argnums=[-1])


def _purity_model(kind):
    from pytorvane.qnn.vqc.sv.torch import CNOT, RY
    from pytorvane.qnn.vqc.tn.torch.qgateop import TNQEngine, TNQModule
    from pytorvane.qnn.vqc.tn.torch.qreadout import VQC_DensityMatrixFromQstate, VQC_Purity

    class M(TNQModule):
        def __init__(self):
            super().__init__()
            self.qm = TNQEngine(3)
            self.ry = RY(has_params=True, trainable=True, wires=1)

        def forward(self, x):
            self.qm.reset_states(2)
            RY(wires=0)(params=x[0], q_machine=self.qm)
            self.ry(q_machine=self.qm)
            CNOT(wires=[0, 2])(q_machine=self.qm)
            CNOT(wires=[1, 2])(q_machine=self.qm)
            if kind == "purity":
                return VQC_Purity([0, 1], None, self.qm)
            return VQC_DensityMatrixFromQstate([2, 0], None, self.qm)

    return M()


def _reduced(psi, keep, n):
    psi = psi.reshape((2,) * n)
    rest = [w for w in range(n) if w not in keep]
    psi = np.transpose(psi, keep + rest).reshape(2 ** len(keep), -1)
    return psi @ psi.conj().T


@pytest.mark.parametrize("kind", ["purity", "density"])
def test_purity_and_density_matrix_inside_a_recorded_forward(kind):
    from pytorvane.qnn.vqc.sv.torch import CNOT, RY
    from pytorvane.qnn.vqc.sv.torch.qengine import QEngine

    model = _purity_model(kind)
    x = torch.tensor([[0.4], [1.3]])
    out = model(x)
    for b in range(2):
        sv = QEngine(3)
        sv.reset_states(1)
        RY(wires=0)(params=x[b, 0], q_machine=sv)
        model.ry(q_machine=sv)
        CNOT(wires=[0, 2])(q_machine=sv)
        CNOT(wires=[1, 2])(q_machine=sv)
        psi = sv.states.detach().reshape(-1).numpy()
        if kind == "purity":
            rho = _reduced(psi, [0, 1], 3)
            assert abs(float(out[b].detach()) - np.trace(rho @ rho).real) < 1e-5
        else:
            np.testing.assert_allclose(out[b].detach().numpy(), _reduced(psi, [2, 0], 3), atol=1e-5)
    if kind == "purity":
        out.sum().backward()
        assert model.ry.params.grad is not None


def test_recorded_measure_is_the_circuit_signal():
    from pytorvane.qnn.vqc.tn.common.utils import RecordingContext, _RecordingComplete
    from pytorvane.qnn.vqc.tn.torch.qgateop import TNQEngine
    from pytorvane.qnn.vqc.tn.torch.qreadout import VQC_Purity

    qm = TNQEngine(2)
    raised, original = [], qm._tn_cir.purity

    def purity(q):
        try:
            original(q)
        except _RecordingComplete as e:
            raised.append(e)
            raise

    qm._tn_cir.purity = purity
    with RecordingContext(None):
        with pytest.raises(_RecordingComplete) as info:
            VQC_Purity([0], 2, qm)
    assert info.value is raised[0]


def _brickwork(qm, x, n, depth):
    from pytorvane.qnn.vqc.sv.torch import CZ, RY

    for layer in range(depth):
        for w in range(n):
            RY(wires=w)(params=x[..., (w + layer) % x.shape[-1]] * (1 + 0.1 * layer) + 0.05 * w, q_machine=qm)
        for w in range(layer % 2, n - 1, 2):
            CZ(wires=[w, w + 1])(q_machine=qm)


def _light_cone(n, depth, wires):
    gates = []
    for layer in range(depth):
        gates += [("ry", (w,), layer) for w in range(n)]
        gates += [("cz", (w, w + 1), layer) for w in range(layer % 2, n - 1, 2)]
    cone, kept = set(wires), []
    for gate in reversed(gates):
        if cone.intersection(gate[1]):
            kept.append(gate)
            cone.update(gate[1])
    return sorted(cone), kept[::-1]


def _cone_expectation(x, n, depth, term):
    """The term's expectation from the state-vector machine on its backward light cone only."""
    from pytorvane.qnn.vqc.sv.torch import CZ, RY
    from pytorvane.qnn.vqc.sv.torch.qengine import QEngine
    from pytorvane.qnn.vqc.tn.torch.qreadout import MeasureAll

    wires = [int(f[1:]) for f in term.split()]
    cone, kept = _light_cone(n, depth, wires)
    assert len(cone) <= 12
    local = {w: i for i, w in enumerate(cone)}
    sv = QEngine(len(cone))
    sv.reset_states(x.shape[0])
    for name, gate_wires, layer in kept:
        if name == "ry":
            w = gate_wires[0]
            RY(wires=local[w])(params=x[..., (w + layer) % x.shape[-1]] * (1 + 0.1 * layer) + 0.05 * w, q_machine=sv)
        else:
            CZ(wires=[local[w] for w in gate_wires])(q_machine=sv)
    local_term = " ".join(f[0] + str(local[int(f[1:])]) for f in term.split())
    return MeasureAll({local_term: 1.0})(sv)


def test_forty_qubit_light_cones_match_the_state_vector_machine():
    from pytorvane.qnn.vqc.tn.torch.qgateop import TNQEngine, TNQModule
    from pytorvane.qnn.vqc.tn.torch.qreadout import MeasureAll

    n, depth, terms = 40, 3, ["Z20", "Z0 Z1", "X39", "Z12 Z13"]

    class Wide(TNQModule):
        def __init__(self):
            super().__init__()
            self.qm = TNQEngine(n)
            self.measure = MeasureAll([{t: 1.0} for t in terms])

        def forward(self, x):
            self.qm.reset_states(2)
            _brickwork(self.qm, x, n, depth)
            return self.measure(self.qm)

    x = torch.rand(2, 5)
    out = Wide()(x)
    for k, term in enumerate(terms):
        np.testing.assert_allclose(out[:, k].numpy(), _cone_expectation(x, n, depth, term)[:, 0].detach().numpy(),
                                   atol=1e-5, err_msg=term)


def test_light_cone_contraction_equals_the_full_state():
    from pytorvane.qnn.vqc.sv.torch.qengine import QEngine
    from pytorvane.qnn.vqc.tn.torch.qgateop import TNQEngine
    from pytorvane.qnn.vqc.tn.torch.qreadout import MeasureAll

    n, depth = 9, 4
    x = torch.rand(1, 3)
    tn, sv = TNQEngine(n), QEngine(n)
    sv.reset_states(1)
    for qm in (tn, sv):
        _brickwork(qm, x, n, depth)
    obs = [{"Z4": 1.0, "X0 Y1": 0.5}, {"Y8 Z7": -1.0}]
    np.testing.assert_allclose(MeasureAll(obs)(tn).numpy(), MeasureAll(obs)(sv).detach().numpy(), atol=1e-5)


def test_compiled_mps_model_measures_and_refuses_gradients():
    from pytorvane.qnn.vqc.sv.torch import CNOT, RX, RY
    from pytorvane.qnn.vqc.tn.torch.qgateop import TNQEngine, TNQModule
    from pytorvane.qnn.vqc.tn.torch.qreadout import MeasureAll

    class M(TNQModule):
        def __init__(self, use_mps):
            super().__init__()
            self.qm = TNQEngine(4, use_mps=use_mps)
            self.rx = RX(init_params=0.6, trainable=True, wires=2)

        def forward(self, x):
            self.qm.reset_states(2)
            RY(wires=0)(params=x[0], q_machine=self.qm)
            CNOT(wires=[0, 3])(q_machine=self.qm)
            self.rx(q_machine=self.qm)
            CNOT(wires=[2, 1])(q_machine=self.qm)
            return MeasureAll({"Z3": 1.0, "Z1 Z2": 0.4})(self.qm)

    x = torch.tensor([[0.3], [1.2]])
    exact, mps = M(False)(x), M(True)(x)
    np.testing.assert_allclose(mps.detach().numpy(), exact.detach().numpy(), atol=1e-5)
    with pytest.raises(NotImplementedError, match="use_mps=False"):
        mps.sum().backward()


def test_mps_model_of_one_qubit_gates_differentiates():
    # Only a gate on two or more wires splits a bond (the SVD without a stable derivative): a circuit of
    # one-qubit gates has the gradient, here against central differences of the same model.
    from pytorvane.qnn.vqc.sv.torch import RX, RY
    from pytorvane.qnn.vqc.tn.torch.qgateop import TNQEngine, TNQModule
    from pytorvane.qnn.vqc.tn.torch.qreadout import MeasureAll

    class M(TNQModule):
        def __init__(self):
            super().__init__()
            self.qm = TNQEngine(3, use_mps=True)
            self.rx = RX(init_params=0.6, trainable=True, wires=1)

        def forward(self, x):
            self.qm.reset_states(2)
            RY(wires=0)(params=x[0], q_machine=self.qm)
            self.rx(q_machine=self.qm)
            return MeasureAll({"Z0 Z1": 1.0, "Z1": 0.5})(self.qm)

    model, x = M(), torch.tensor([[0.3], [1.2]])
    model(x).sum().backward()
    (angle,) = model.parameters()

    def loss(value):
        with torch.no_grad():
            angle.fill_(value)
            return model(x).sum().item()

    h = 1e-3
    numeric = (loss(0.6 + h) - loss(0.6 - h)) / (2 * h)
    assert angle.grad.item() == pytest.approx(numeric, abs=1e-3)


def test_terms_sharing_a_light_cone_structure_keep_their_own_operators_and_gradients():
    # Terms of a translation-invariant circuit are contracted together, one
    # network mapped over the terms of each cone structure: each term must
    # keep its own letters and coefficient, and the gradient must reach the
    # gates every term shares.
    from pytorvane.qnn.vqc.tn.torch.qgateop import TNQEngine, TNQModule
    from pytorvane.qnn.vqc.tn.torch.qreadout import MeasureAll

    n, depth = 16, 3
    letters = ["Z", "X", "Y"]
    terms = {f"{letters[w % 3]}{w} {letters[(w + 1) % 3]}{w + 1}": 0.1 * (w + 1) - 1.0 for w in range(n - 1)}

    class Sum(TNQModule):
        def __init__(self):
            super().__init__()
            self.qm = TNQEngine(n)
            self.measure = MeasureAll(terms)

        def forward(self, x):
            self.qm.reset_states(2)
            _brickwork(self.qm, x, n, depth)
            return self.measure(self.qm)

    x = torch.rand(2, 5, requires_grad=True)
    out = Sum()(x)
    out.sum().backward()
    ours = x.grad.clone()
    x.grad = None
    want = sum(c * _cone_expectation(x, n, depth, t)[:, 0] for t, c in terms.items())
    want.sum().backward()
    np.testing.assert_allclose(out[:, 0].detach().numpy(), want.detach().numpy(), atol=1e-4)
    np.testing.assert_allclose(ours.numpy(), x.grad.numpy(), atol=1e-4)


@pytest.mark.parametrize("n, depth, terms", [
    (14, 3, [(w, w + 1) for w in range(13)]),  # both edges fold into the interior groups
    (12, 2, [(w,) for w in range(12)] + [(0, 11), (5, 6)]),  # a wide cone and single wires
])
def test_small_cone_groups_fold_into_larger_ones_without_changing_rho(monkeypatch, n, depth, terms):
    """A group of few cones is contracted inside a larger group whose cone
    holds its own, its missing gates made identities: fewer programs, the
    same reduced density matrix for every term."""
    from pytorvane.qnn.vqc.tn.tn_core import circuit as tc

    rng = np.random.default_rng(5)
    c = tc.Circuit(n)
    for layer in range(depth):
        for w in range(n):
            c.ry([w], theta=jax.numpy.float32(rng.uniform(-np.pi, np.pi)))
            c.rz([w], theta=jax.numpy.float32(rng.uniform(-np.pi, np.pi)))
        for w in range(layer % 2, n - 1, 2):
            c.cz([w, w + 1])

    def per_term(fold):
        monkeypatch.setattr(tc, "_FOLD_MEMBERS", fold)
        rho, groups = {}, 0
        for positions, stacked in c._reduced_density_matrices(terms):
            groups += 1
            rho.update({p: np.asarray(stacked[k]) for k, p in enumerate(positions)})
        return rho, groups

    folded, few = per_term(4)
    apart, many = per_term(0)
    assert few < many
    for p, wires in enumerate(terms):
        np.testing.assert_allclose(folded[p], apart[p], atol=1e-6, err_msg=str(wires))


_EXIT_MODEL = """
import torch
from pytorvane.backends import set_backend
set_backend("torch")
from pytorvane.qnn.vqc.sv.torch import CZ, RY
from pytorvane.qnn.vqc.tn.torch.qgateop import TNQEngine, TNQModule
from pytorvane.qnn.vqc.tn.torch.qreadout import MeasureAll

class Model(TNQModule):
    def __init__(self):
        super().__init__(use_jit={use_jit})
        self.qm = TNQEngine(4, use_mps={use_mps})
        self.ry = RY(has_params=True, trainable=True, wires=1)
        self.measure = MeasureAll({{"Z0": 1.0}})

    def forward(self, x):
        self.qm.reset_states(2)
        RY(wires=0)(params=x[..., 0], q_machine=self.qm)
        CZ(wires=[0, 1])(q_machine=self.qm)
        self.ry(q_machine=self.qm)
        return self.measure(self.qm)

model = Model()
x = torch.rand(2, 1, requires_grad={grad})
out = model(x)  # kept to the end: its autograd node holds the compiled call
"""

@pytest.mark.parametrize("script", [
    _EXIT_MODEL.format(use_jit=True, use_mps=False, grad=True),
    _EXIT_MODEL.format(use_jit=False, use_mps=False, grad=False),
    _EXIT_MODEL.format(use_jit=True, use_mps=True, grad=False),
], ids=["compiled-with-gradient", "eager", "mps"])
def test_nothing_is_reported_leaked_at_exit(script):
    """A result kept in a global until the interpreter exits holds the
    bridge's compiled call, and through it the model, its machine and their
    core objects: all of them are released before the core is torn down."""
    from tests.qnn_tn.conftest import run_python

    _, err = run_python(script, with_stderr=True)
    assert "leaked" not in err, err


def test_compiled_probabilities_after_a_wide_gate_on_spread_wires_on_the_mps_path():
    """The compiled, vectorised call of a matrix-product-state model that
    routes a four-wire gate over spread wires: every wire's probabilities
    equal the state-vector machine's, and a density matrix of every wire,
    too large to build, is refused while the call is traced."""
    from pytorvane.qnn.vqc.sv.torch import RY, DoubleExcitation, Hadamard
    from pytorvane.qnn.vqc.sv.torch.qengine import QEngine
    from pytorvane.qnn.vqc.tn.torch.qgateop import TNQEngine, TNQModule
    from pytorvane.qnn.vqc.tn.torch.qreadout import Probability, VQC_DensityMatrixFromQstate

    def circuit(qm, x, n):
        for w in range(n):
            Hadamard(wires=w)(q_machine=qm)
            RY(wires=w)(params=x[..., w % 2], q_machine=qm)
        DoubleExcitation(init_params=0.7, wires=[5, 2, 1, 7])(q_machine=qm)

    class Model(TNQModule):
        def __init__(self, n, measure):
            super().__init__()
            self.n, self.measure, self.qm = n, measure, TNQEngine(n, use_mps=True)

        def forward(self, x):
            self.qm.reset_states(3)
            circuit(self.qm, x, self.n)
            if self.measure is None:
                return VQC_DensityMatrixFromQstate(list(range(self.n)), None, self.qm)
            return self.measure(self.qm)

    x = torch.rand(3, 2)
    sv = QEngine(8)
    sv.reset_states(3)
    circuit(sv, x, 8)
    every = Probability(list(range(8)))
    np.testing.assert_allclose(Model(8, every)(x).numpy(), every(sv).detach().numpy(), atol=1e-5)
    with pytest.raises(ValueError, match="reduced density matrix of 16 wires"):
        Model(16, None)(x)
