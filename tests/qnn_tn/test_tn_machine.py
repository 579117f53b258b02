"""The tensor-network machine, its measurements and its operator bases, on
bare machines (no compiled call), against the torch state-vector machine."""

import numpy as np
import pytest

torch = pytest.importorskip("torch")
jax = pytest.importorskip("jax")

pytestmark = pytest.mark.usefixtures("torch_backend")


def _circuit(qm):
    from pytorvane.qnn.vqc.sv.torch import CNOT, CRX, RY, U3, Hadamard

    Hadamard(wires=0)(q_machine=qm)
    RY(init_params=0.7, wires=1)(q_machine=qm)
    CNOT(wires=[0, 2])(q_machine=qm)
    U3(init_params=[[0.3, 1.1, -0.4]], wires=2, use_dagger=True)(q_machine=qm)
    CRX(init_params=0.9, wires=[2, 1])(q_machine=qm)


def _pair(batch=1, use_mps=False):
    from pytorvane.qnn.vqc.sv.torch.qengine import QEngine
    from pytorvane.qnn.vqc.tn.torch.qgateop import TNQEngine

    tn, sv = TNQEngine(3, use_mps=use_mps), QEngine(3)
    tn.reset_states(batch)
    sv.reset_states(batch)
    _circuit(tn)
    _circuit(sv)
    return tn, sv


def test_new_machine():
    from pytorvane.dtype import kcomplex64
    from pytorvane.qnn.vqc.tn.common.utils import _GateRecordingCircuit
    from pytorvane.qnn.vqc.tn.torch.qgateop import TNQEngine

    qm = TNQEngine(3)
    assert (qm.use_mps, qm.dtype, qm._next_tag, qm._bare_param_tags, qm._tag_to_param) == (False, kcomplex64, 1, {}, {})
    assert isinstance(qm._tn_cir, _GateRecordingCircuit) and qm._tn_cir.num_wires == 3 and qm._tn_cir._gates == []
    assert qm._enable_decompose is False and qm.states is None
    assert TNQEngine(3.0).num_wires == 3 and TNQEngine(2, use_mps=1).use_mps is True
    with pytest.raises(TypeError):
        TNQEngine("3")
    first = qm._tn_cir
    qm.reset_states(2)
    assert qm._tn_cir is not first and qm.batch_size == 2


@pytest.mark.parametrize("use_mps", [False, True], ids=["jax", "mps"])
def test_reset_goes_through_the_utilities_reset_first(monkeypatch, use_mps):
    from pytorvane.qnn.vqc.tn.torch import qgateop, utils

    assert qgateop._reset_tn_cir is utils._reset_tn_cir
    qm = qgateop.TNQEngine(2, use_mps=use_mps)
    old = qm._tn_cir
    seen = []

    def spy(machine, flag):
        seen.append((machine, flag, machine._tn_cir is old))
        utils._reset_tn_cir(machine, flag)
        seen.append(machine.__dict__.get("_tn_cir", "unset"))

    monkeypatch.setattr(qgateop, "_reset_tn_cir", spy)
    qm.reset_states(1)
    assert seen == [(qm, use_mps, True), None]
    assert qm._tn_cir is not old and qm._tn_cir._gates == []


def test_constructing_under_a_native_backend_fails_first():
    from pytorvane import backends
    from pytorvane.qnn.vqc.tn.torch import qgateop, qreadout

    backends.set_backend("pytorvane")
    for make in (lambda: qgateop.TNQEngine(2), lambda: qgateop.TNQModule(), lambda: qgateop.Operation(),
                 lambda: qreadout.MeasureAll({"Z0": 1}), lambda: qreadout.Samples()):
        with pytest.raises(AssertionError, match="backend_name is 'pytorvane'"):
            make()


@pytest.mark.parametrize("use_mps", [False, True], ids=["jax", "mps"])
def test_states_and_measurements_match_the_state_vector_machine(use_mps):
    from pytorvane.qnn.vqc.tn.torch.qreadout import HermitianExpval, MeasureAll, Probability

    tn, sv = _pair(batch=3, use_mps=use_mps)
    state = tn.get_states()
    assert state.shape == (3, 2, 2, 2) and isinstance(state, torch.Tensor)
    np.testing.assert_allclose(state.numpy(), sv.states.detach().numpy(), atol=1e-5)
    obs = [{"Z0 X2": 1.0, "Y1": 0.5}, {"X0": -0.2, "Z1 Z2": 1.5}]
    h = np.array([[0.5, 0.2 - 0.1j], [0.2 + 0.1j, -1.0]])
    herm = {"wires": [2], "observables": h}
    cases = [(MeasureAll(obs), (3, 2)), (MeasureAll(obs[0]), (3, 1)), (Probability([2, 0]), (3, 4)),
             (HermitianExpval(herm), (3, 1))]
    for measurement, shape in cases:
        got, expected = measurement(tn), measurement(sv)
        assert got.shape == shape
        np.testing.assert_allclose(got.numpy(), expected.detach().numpy(), atol=1e-5)


@pytest.mark.parametrize("use_mps", [False, True], ids=["jax", "mps"])
def test_double_precision_states_match_the_state_vector_machine(x64, use_mps):
    """Every gate, T and a daggered TDG among them, in complex128 on both paths."""
    from pytorvane.dtype import kcomplex128
    from pytorvane.qnn.vqc.sv.torch import CNOT, RX, TDG, Hadamard, T
    from pytorvane.qnn.vqc.sv.torch.qengine import QEngine
    from pytorvane.qnn.vqc.tn.torch.qgateop import TNQEngine

    tn, sv = TNQEngine(3, dtype=kcomplex128, use_mps=use_mps), QEngine(3, dtype=kcomplex128)
    for qm in (tn, sv):
        qm.reset_states(1)
        Hadamard(wires=0)(q_machine=qm)
        Hadamard(wires=2)(q_machine=qm)
        T(wires=0)(q_machine=qm)
        CNOT(wires=[0, 1])(q_machine=qm)
        TDG(wires=2, use_dagger=True)(q_machine=qm)
        RX(init_params=0.3, wires=1, use_dagger=True, dtype=kcomplex128)(q_machine=qm)
        T(wires=1)(q_machine=qm)
    state = tn.get_states()
    assert state.dtype == torch.complex128
    np.testing.assert_allclose(state.numpy(), sv.states.detach().numpy(), rtol=0, atol=1e-15)


@pytest.mark.parametrize("use_mps", [False, True], ids=["jax", "mps"])
def test_purity_and_density_matrix_of_a_bare_machine(use_mps):
    from pytorvane.qnn.vqc.tn.torch.qreadout import VQC_DensityMatrixFromQstate, VQC_Purity

    tn, sv = _pair(use_mps=use_mps)
    psi = sv.states.detach().reshape(2, 2, 2).numpy()
    rho = np.einsum("abc,dbe->acde", psi, psi.conj()).reshape(4, 4)  # wires 0 and 2, in that order
    got = VQC_DensityMatrixFromQstate([0, 2], None, tn)
    assert isinstance(got, torch.Tensor)
    np.testing.assert_allclose(got.numpy(), rho, atol=1e-5)
    np.testing.assert_allclose(float(VQC_Purity([0, 2], 3, tn)), np.trace(rho @ rho).real, atol=1e-5)
    # The machine's own methods answer on a bare machine too.
    np.testing.assert_allclose(tn.density_matrix([0, 2]).numpy(), rho, atol=1e-5)
    np.testing.assert_allclose(float(tn.purity([0, 2])), np.trace(rho @ rho).real, atol=1e-5)


def test_purity_refuses_a_machine_without_circuit():
    from pytorvane.qnn.vqc.sv.torch.qengine import QEngine
    from pytorvane.qnn.vqc.tn.torch.qreadout import VQC_DensityMatrixFromQstate, VQC_Purity

    sv = QEngine(2)
    with pytest.raises(ValueError, match="^VQC_Purity requires a qengine with _tn_cir$"):
        VQC_Purity([0], 2, sv)
    with pytest.raises(ValueError, match="^VQC_DensityMatrixFromQstate requires a qengine with _tn_cir$"):
        VQC_DensityMatrixFromQstate([0], 2, sv)


def test_variance_through_the_recorded_circuit():
    from pytorvane.qnn.vqc.common.qreadout import VQC_VarMeasure
    from pytorvane.qnn.vqc.sv.torch import PauliX

    tn, sv = _pair()
    got = VQC_VarMeasure(tn, PauliX(wires=1))
    expected = VQC_VarMeasure(sv, PauliX(wires=1))
    np.testing.assert_allclose(np.asarray(got).reshape(-1), expected.detach().numpy().reshape(-1), atol=1e-5)


def test_get_states_repeats_one_recorded_state():
    from pytorvane.qnn.vqc.tn.torch.qgateop import TNQEngine

    qm = TNQEngine(2)
    qm.reset_states(4)
    rows = qm.get_states()
    assert rows.shape == (4, 2, 2) and torch.equal(rows[0], rows[3])
    qm._tn_cir.state = lambda: torch.arange(16.0)
    assert qm.get_states().reshape(4, 4)[2].tolist() == [8.0, 9.0, 10.0, 11.0]
    qm._tn_cir.state = lambda: torch.arange(8.0)
    with pytest.raises(RuntimeError):
        qm.get_states()
    t = torch.zeros(2)
    assert qm._states_to_torch(t) is t


def test_a_failed_device_move_is_logged(caplog):
    from pytorvane.device import DEV_GPU
    from pytorvane.qnn.vqc.tn.torch.qgateop import TNQEngine

    qm = TNQEngine(1)
    object.__setattr__(qm, "backend", DEV_GPU + 1)
    with caplog.at_level("WARNING", logger="pytorvane.tn"):
        t = qm._states_to_torch(jax.numpy.ones(2))
    assert t.device.type == "cpu"
    assert caplog.records[0].getMessage().startswith("Device transfer failed in _states_to_torch: ")


def test_samples_follow_the_probabilities():
    from scipy.stats import chisquare

    from pytorvane.qnn.vqc.tn.torch.qreadout import Probability, Samples

    tn, sv = _pair(batch=2)
    shots = 4000
    bits = Samples(shots=shots)(tn)
    assert bits.shape == (shots, 3) and bits.dtype == torch.int64 and set(bits.unique().tolist()) <= {0, 1}
    index = (bits * torch.tensor([4, 2, 1])).sum(-1)
    counts = np.bincount(index.numpy(), minlength=8)
    p = Probability([0, 1, 2])(sv).detach().numpy()[0]
    seen = p > 0
    assert counts[~seen].sum() == 0
    assert chisquare(counts[seen], p[seen] / p[seen].sum() * shots).pvalue > 1e-4
    batched = Samples(shots=5).sample_state(sv)
    assert batched.shape == (2, 5, 3)


def test_samples_reseed_from_the_package_seed(monkeypatch):
    from pytorvane.qnn.vqc.tn.torch import qreadout

    tn, _ = _pair()
    seeds = []
    monkeypatch.setattr(qreadout.np.random, "seed", seeds.append)
    for seed, expected in ((4294967295, 0), (4294967296, 1), (7, 7)):
        monkeypatch.setattr(qreadout, "get_random_seed", lambda: seed)
        qreadout.Samples(shots=2)(tn)
        assert seeds[-1] == expected
    monkeypatch.setattr(qreadout, "get_random_seed", lambda: 0)
    count = len(seeds)
    qreadout.Samples(shots=2)(tn)
    assert len(seeds) == count


@pytest.fixture
def restored_seed():
    """The core's seed and torch's generator as they were, after the test."""
    from pytorvane import _core

    seed, torch_state = _core.torvane.get_random_seed(), torch.get_rng_state()
    yield
    _core.torvane.set_random_seed(seed)
    torch.set_rng_state(torch_state)


def test_samples_are_reproduced_by_the_torch_backends_seed(restored_seed):
    from pytorvane.backends import get_backend
    from pytorvane.qnn.vqc.sv.torch import Hadamard
    from pytorvane.qnn.vqc.tn.torch.qgateop import TNQEngine
    from pytorvane.qnn.vqc.tn.torch.qreadout import Samples
    from pytorvane.utils import get_random_seed

    def run():
        get_backend().set_random_seed(7)
        qm = TNQEngine(4)
        for w in range(4):
            Hadamard(wires=w)(q_machine=qm)
        return Samples(shots=64)(qm)

    first = run()
    assert get_random_seed() == 7 and get_backend().get_random_seed() == 7
    np.random.seed(None)  # whatever the stream did in between
    torch.testing.assert_close(run(), first)


def test_a_refused_seed_changes_neither_generator(restored_seed):
    from pytorvane.backends import get_backend
    from pytorvane.utils import get_random_seed

    get_backend().set_random_seed(5)
    before = torch.get_rng_state()
    with pytest.raises(OverflowError):
        get_backend().set_random_seed(-1)
    assert get_random_seed() == 5
    assert torch.equal(torch.get_rng_state(), before)


def test_samples_of_basis_state_two():
    from pytorvane.qnn.vqc.sv.torch import PauliX
    from pytorvane.qnn.vqc.tn.torch.qgateop import TNQEngine
    from pytorvane.qnn.vqc.tn.torch.qreadout import Samples

    qm = TNQEngine(3)
    PauliX(wires=1)(q_machine=qm)
    assert Samples(shots=3)(qm).tolist() == [[0, 1, 0]] * 3


def test_hermitian_measure_fun_resets_the_measurement_flag_when_refused():
    from pytorvane.qnn.vqc.tn.torch.qreadout import HermitianExpval

    tn, sv = _pair(batch=3)
    m = HermitianExpval({"wires": [0], "observables": np.eye(2)})

    class Sparse:
        is_dense = False

    for qm in (tn, sv):
        with pytest.raises(ValueError, match="^H should be dense.$"):
            m.measure_fun(qm, {"wires": [0], "observables": Sparse()})
        assert qm.get_if_op_within_measure_proc() is False
        with pytest.raises(KeyError):
            m.measure_fun(qm, {"observables": Sparse()})
        assert qm.get_if_op_within_measure_proc() is False
        with pytest.raises(ValueError, match="^Not support observables for measure all.$"):
            m.measure_fun(qm, [])
    h = torch.tensor([[1.0, 0.0], [0.0, -1.0]], dtype=torch.complex64)

    class Dense:
        is_dense = True

    obs = {"wires": [0], "observables": h}
    first_row = m.measure_fun(tn, obs)
    assert isinstance(first_row, torch.Tensor) and first_row.shape == (1,)
    np.testing.assert_allclose(first_row.numpy(), m.measure_fun(sv, obs)[0].detach().numpy(), atol=1e-5)
    assert Dense.is_dense


def test_hermitian_measure_fun_of_a_just_defined_machine_hands_back_the_rebuilt_circuit():
    # The replay of a just-defined machine is the common measurements' one: while operations are only to
    # be returned, the gates and the measurement rebuilt from the op history, nothing run.
    from pytorvane.qnn.vqc.sv.native.qengine import return_op_list
    from pytorvane.qnn.vqc.sv.torch.qengine import QEngine
    from pytorvane.qnn.vqc.tn.torch.qreadout import HermitianExpval

    qm = QEngine(3)
    qm.reset_states(1)
    qm.set_just_defined(True)
    _circuit(qm)
    state = qm.states
    with return_op_list():
        ops, measurement = HermitianExpval({"wires": [0], "observables": np.eye(2)}).measure_fun(
            qm, {"wires": [0], "observables": torch.eye(2, dtype=torch.complex64)})
    assert [op.name for op in ops] == [r["name"] for r in qm.op_history] and measurement is None
    assert qm.states is state


@pytest.mark.parametrize("just_defined", [False, True])
def test_hermitian_measure_fun_of_a_state_vector_machine_measures_the_whole_circuit(just_defined):
    # A just-defined machine has only recorded its gates: the measurement runs them first.
    from pytorvane.qnn.vqc.sv.torch.qengine import QEngine
    from pytorvane.qnn.vqc.tn.torch.qreadout import HermitianExpval

    reference = QEngine(3)
    reference.reset_states(1)
    _circuit(reference)
    psi = reference.states.detach().numpy().reshape(2, 4)
    h = np.array([[0.3, 1 - 0.5j], [1 + 0.5j, -0.8]])
    expected = np.real(np.einsum("ai,ab,bi->", psi.conj(), h, psi))

    qm = QEngine(3)
    qm.reset_states(1)
    qm.set_just_defined(just_defined)
    _circuit(qm)
    obs = {"wires": [0], "observables": torch.tensor(h, dtype=torch.complex64)}
    value = HermitianExpval(obs).measure_fun(qm, obs)
    np.testing.assert_allclose(np.asarray(value.detach()).ravel(), [expected], rtol=1e-5, atol=1e-6)


def test_hermitian_measure_fun_refuses_the_adjoint_method():
    from pytorvane.qnn.vqc.tn.torch.qreadout import HermitianExpval

    tn, _ = _pair()
    tn._grad_switch = "adjoint"
    with pytest.raises(AssertionError, match="HermitianExpval does not support adjoint gradient calculation."):
        HermitianExpval({"wires": [0], "observables": torch.eye(2)}).measure_fun(
            tn, {"wires": [0], "observables": torch.eye(2, dtype=torch.complex64)})


def _gate(trainable):
    from pytorvane.qnn.vqc.tn.torch.qgateop import Operation

    class Angle(Operation):
        name = "rx"
        num_params = 1

    return Angle(has_params=True, trainable=trainable, init_params=0.2, wires=0)


@pytest.mark.parametrize("value, expected", [
    (0.5, torch.tensor(0.5, dtype=torch.float64)),
    (True, torch.tensor(1.0, dtype=torch.float64)),
    (3, torch.tensor(3.0, dtype=torch.float64)),
    ([0.1, 0.2, 0.3], torch.tensor([0.1, 0.2, 0.3], dtype=torch.float64)),
    (np.array([1.5], dtype=np.float32), torch.tensor([1.5])),
])
@pytest.mark.parametrize("trainable", [True, False])
def test_operation_reset_params(value, expected, trainable):
    gate = _gate(trainable)
    kind = isinstance(gate.params, torch.nn.Parameter)
    gate._check_param_type()
    before = gate.params_type
    gate.reset_params(value)
    assert isinstance(gate.params, torch.nn.Parameter) == kind == trainable
    assert gate.params.shape == expected.shape
    torch.testing.assert_close(gate.params.detach().to(expected.dtype), expected)
    gate._check_param_type()
    assert gate.params_type == before == ("P" if trainable else "X")


def test_operation_reset_params_refusals_change_nothing():
    from pytorvane.tensor import QTensor

    gate = _gate(False)
    before = gate.params
    for bad in ("0.5", (0.5,), {"a": 1}, np.float32(0.5)):
        with pytest.raises(ValueError, match=r"^Init quantum gate's params with float, int, QTensor, torch.Tensor"):
            gate.reset_params(bad)
        assert gate.params is before
    gate.reset_params(None)
    gate.reset_params()
    assert gate.params is before
    t = torch.tensor([0.4], requires_grad=True)
    gate.reset_params(t)
    assert gate.params is t
    q = QTensor(np.array([0.7]))
    gate.reset_params(q)
    assert gate.params is q.data


def test_operator_bases_hand_flags_on_as_booleans(monkeypatch):
    from pytorvane.qnn.vqc.tn.torch import qgateop

    seen = []
    original = qgateop.NOperator.__init__

    def spy(self, has_params, trainable, *args, **kwargs):
        seen.append((has_params, trainable))
        original(self, has_params, trainable, *args, **kwargs)

    monkeypatch.setattr(qgateop.NOperator, "__init__", spy)
    qgateop.Operator(has_params=1, trainable=0)
    qgateop.Observable(has_params=[], trainable="yes")
    # Observable: the common operator's initialiser through Operator, then the common observable's.
    assert seen == [(True, False), (False, True), (False, True)]
    with pytest.raises(TypeError):
        qgateop.DiagonalOperation(coeff=1)


def test_dtype_check_against_a_state():
    from pytorvane.qnn.vqc.tn.torch.qgateop import Operator

    op = Operator()
    op.params = torch.zeros(1, dtype=torch.float64)
    assert op._check_op_dtype_with_qm(torch.zeros(2, dtype=torch.complex128)) is True
    with pytest.raises(ValueError, match="Operator"):
        op._check_op_dtype_with_qm(torch.zeros(2, dtype=torch.complex64))


def test_importing_the_operator_module_without_torch():
    from tests.qnn_tn.conftest import run_python

    out = run_python("""
        try:
            import pytorvane.qnn.vqc.tn.torch.qgateop
        except ModuleNotFoundError as e:
            print(e)
    """, hide=("torch",))
    assert out.strip() == ("PyTorch is not installed. This module requires PyTorch. Please install it with: "
                           "pip install torch")


def test_quantities_too_large_to_build_are_refused():
    from pytorvane.qnn.vqc.sv.torch import CNOT, Hadamard
    from pytorvane.qnn.vqc.tn.torch.qgateop import TNQEngine
    from pytorvane.qnn.vqc.tn.torch.qreadout import MeasureAll, VQC_DensityMatrixFromQstate

    for use_mps, far in ((False, 39), (True, 1)):
        qm = TNQEngine(40, use_mps=use_mps)
        Hadamard(wires=0)(q_machine=qm)
        CNOT(wires=[0, far])(q_machine=qm)
        with pytest.raises(ValueError, match="2\\*\\*40 amplitudes"):
            qm.get_states()
        assert abs(float(MeasureAll({f"Z0 Z{far}": 1.0})(qm)[0, 0]) - 1.0) < 1e-5
    with pytest.raises(ValueError, match="not local enough to contract$"):  # rho itself is too large
        VQC_DensityMatrixFromQstate(list(range(16)), 40, TNQEngine(40))


def test_a_light_cone_too_large_to_contract_names_the_matrix_product_state():
    from pytorvane.qnn.vqc.sv.torch import CNOT, RY, Hadamard
    from pytorvane.qnn.vqc.tn.torch.qgateop import TNQEngine
    from pytorvane.qnn.vqc.tn.torch.qreadout import MeasureAll

    def entangled(qm):
        for gate in ([Hadamard(wires=w) for w in range(40)] + [CNOT(wires=[w, w + 1]) for w in range(39)]
                     + [RY(wires=w, init_params=0.3) for w in range(40)] + [CNOT(wires=[w, w + 1]) for w in range(39)]):
            gate(q_machine=qm)
        return qm

    with pytest.raises(ValueError, match=r"not local enough to contract; a machine built as "
                                         r"TNQEngine\(n, use_mps=True\) computes it"):
        MeasureAll({"Z0 Z39": 1.0})(entangled(TNQEngine(40)))
    assert MeasureAll({"Z0 Z39": 1.0})(entangled(TNQEngine(40, use_mps=True))).shape == (1, 1)
