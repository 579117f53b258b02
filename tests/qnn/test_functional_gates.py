"""Functional gates and the other circuit helpers of the gate module, against
numpy references; observables' spectra and measurement rotations."""

import numpy as np
import pytest
from scipy.linalg import expm

import pytorvane.qnn.vqc as vqc
from pytorvane.dtype import kcomplex64, kcomplex128, kfloat64
from pytorvane.nn.module import Module
from pytorvane.tensor import QTensor
from tests.qnn.test_gates import REFERENCE, X, Y, Z, I2, apply_np, controlled, random_state, rotation

FUNCTIONAL = {
    "cnot": "CNOT", "controlledphaseshift": "ControlledPhaseShift", "cr": "CR", "crx": "CRX", "cry": "CRY",
    "crz": "CRZ", "cswap": "CSWAP", "cy": "CY", "cz": "CZ", "double_excitation": "DoubleExcitation",
    "hadamard": "Hadamard", "i": "I", "isingxx": "IsingXX", "isingxy": "IsingXY", "isingyy": "IsingYY",
    "isingzz": "IsingZZ", "iswap": "iSWAP", "multicontrolledx": "MultiControlledX", "multirz": "MultiRZ",
    "p": "U1", "paulix": "PauliX", "pauliy": "PauliY", "pauliz": "PauliZ", "phaseshift": "PhaseShift",
    "ring_cnot": "RING_CNOT", "rot": "Rot", "rx": "RX", "rxx": "RXX", "ry": "RY", "ryy": "RYY", "rz": "RZ",
    "rzx": "RZX", "rzz": "RZZ", "s": "S", "sdg": "SDG", "single_excitation": "SingleExcitation", "swap": "SWAP",
    "t": "T", "tdg": "TDG", "toffoli": "Toffoli", "u1": "U1", "u2": "U2", "u3": "U3", "x1": "X1", "y1": "Y1",
    "z1": "Z1",
}
DTYPES = [(kcomplex64, np.complex64, 2e-5), (kcomplex128, np.complex128, 1e-12)]
rng = np.random.default_rng(5)


def machine(n, dtype, state):
    qm = vqc.QEngine(n, dtype=dtype)
    qm.reset_states(state.shape[0])
    qm.states = QTensor(state)
    return qm


@pytest.mark.parametrize("dtype, np_dtype, tol", DTYPES)
@pytest.mark.parametrize("batch, per_row, dagger", [(1, False, False), (3, True, True), (2, False, True)])
@pytest.mark.parametrize("name", sorted(FUNCTIONAL))
def test_functional_gate_matches_the_reference(name, batch, per_row, dagger, dtype, np_dtype, tol):
    n_wires, k, ref = REFERENCE[FUNCTIONAL[name]]
    n = n_wires + 1
    wires = [int(w) for w in rng.permutation(n)[:n_wires]]
    rows = rng.uniform(-np.pi, np.pi, size=(batch if per_row else 1, k))
    state = random_state(batch, n)
    qm = machine(n, dtype, state.astype(np_dtype))
    getattr(vqc, name)(qm, wires, QTensor(rows) if k else None, dagger)
    matrices = np.stack([ref(*row) for row in rows])
    if dagger:
        matrices = matrices.conj().transpose(0, 2, 1)
    np.testing.assert_allclose(qm.states.to_numpy(), apply_np(state, matrices, wires), atol=tol)


@pytest.mark.parametrize("call, generator", [
    (lambda qm, a: vqc.rx(qm, 0, a), X),
    (lambda qm, a: vqc.rx(qm, [0], params=a), X),
    (lambda qm, a: vqc.rx(q_machine=qm, wires=[0], params=a), X),
    (lambda qm, a: vqc.rx(qm, 0, QTensor(np.array(a))), X),
    (lambda qm, a: vqc.rx(qm, 0, QTensor(np.array([a]))), X),
    (lambda qm, a: vqc.rot(qm, 0, QTensor(np.array([[0.0, a, 0.0]]))[0]), Y),
    (lambda qm, a: vqc.crx(qm, [1, 0], QTensor(np.array([a]))), X),
])
def test_angle_and_wire_forms(call, generator):
    qm = vqc.QEngine(2, dtype=kcomplex128)
    vqc.paulix(qm, 1)  # so that the controlled form acts
    call(qm, 0.7)
    expected = np.kron(rotation(generator, 0.7) @ [1, 0], [0, 1])
    np.testing.assert_allclose(qm.states.to_numpy().ravel(), expected, atol=1e-12)


def test_functional_gates_keep_the_angle_path_and_record():
    qm = vqc.QEngine(2)
    qm.set_save_op_history_flag(True)
    angle = QTensor(np.array([[0.3]], dtype=np.float32), requires_grad=True)
    vqc.ry(qm, 0, angle)
    vqc.cnot(qm, [0, 1])
    (qm.states.real() * QTensor(np.array([[[0.0, 0.0], [0.0, 1.0]]], dtype=np.float32))).sum().backward()
    # d/da of sin(a/2) = cos(a/2) / 2
    np.testing.assert_allclose(angle.grad.to_numpy(), [[np.cos(0.15) / 2]], rtol=1e-5)
    assert [(r["name"], r["wires"]) for r in qm.op_history] == [("ry", [0]), ("cnot", [0, 1])]


@pytest.mark.parametrize("call, error, text", [
    (lambda qm: vqc.rx(qm, 0), ValueError, "has no parameters"),
    (lambda qm: vqc.hadamard(qm, 0, 0.5), ValueError, "takes no parameters"),
    (lambda qm: vqc.cnot(qm, [0]), ValueError, "2 wire"),
    (lambda qm: vqc.unitary(qm, [0, 1], np.eye(2)), ValueError, r"\[4, 4\]"),
    (lambda qm: vqc.VQC_BasisEmbedding(4, qm, [0, 1]), ValueError, "does not fit"),
    (lambda qm: vqc.VQC_BasisEmbedding(-1, qm), ValueError, "does not fit"),
])
def test_refused_calls_change_nothing(call, error, text):
    qm = vqc.QEngine(2)
    before = qm.states
    with pytest.raises(error, match=text):
        call(qm)
    assert qm.states is before


def test_functional_gates_reuse_one_gate_object_across_machines_and_threads(monkeypatch):
    # Calls on machines of other precisions and batch sizes, from two threads at
    # once, each against the same gate built afresh; after the first call of a
    # (gate, wires, dagger) no gate object is built.
    import threading

    built = []
    init = vqc.CRX.__init__
    monkeypatch.setattr(vqc.CRX, "__init__", lambda self, *a, **k: (built.append(1), init(self, *a, **k))[1])
    cases = [(dtype, np_dtype, tol, batch) for dtype, np_dtype, tol in DTYPES for batch in (1, 3)]
    errors = []

    def run(seed):
        draws = np.random.default_rng(seed)
        try:
            for _ in range(30):
                dtype, np_dtype, tol, batch = cases[draws.integers(len(cases))]
                state = random_state(batch, 3).astype(np_dtype)
                angles = QTensor(draws.uniform(-np.pi, np.pi, size=(batch, 1)))
                dagger = bool(draws.integers(2))
                qm = machine(3, dtype, state)
                vqc.crx(qm, [2, np.int64(0)], angles, dagger)
                want = machine(3, dtype, state)
                init(gate := vqc.CRX.__new__(vqc.CRX), wires=[2, 0], use_dagger=dagger)
                gate(params=angles, q_machine=want)
                np.testing.assert_allclose(qm.states.to_numpy(), want.states.to_numpy(), atol=tol)
        except BaseException as error:  # noqa: BLE001 (reported by the main thread)
            errors.append(error)

    threads = [threading.Thread(target=run, args=(seed,)) for seed in (1, 2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors[0]
    # At most one object per thread and dagger flag.
    assert len(built) <= 4
    with pytest.raises(ValueError, match="distinct"):
        vqc.crx(vqc.QEngine(3), [1, 1], QTensor(np.array([0.3])))


@pytest.mark.parametrize("dtype, np_dtype, tol", DTYPES)
@pytest.mark.parametrize("wires, n, dagger", [([0, 1, 2], 3, False), ([3, 0, 2], 4, True), ([1], 2, False)])
def test_qft_is_the_discrete_fourier_transform(wires, n, dagger, dtype, np_dtype, tol):
    size = 2 ** len(wires)
    dft = np.exp(2j * np.pi * np.outer(np.arange(size), np.arange(size)) / size) / np.sqrt(size)
    state = random_state(2, n)
    qm = machine(n, dtype, state.astype(np_dtype))
    vqc.QFT(wires=wires, use_dagger=dagger)(q_machine=qm)
    expected = apply_np(state, dft.conj().T if dagger else dft, wires)
    np.testing.assert_allclose(qm.states.to_numpy(), expected, atol=tol)


@pytest.mark.parametrize("value, wires, n", [(5, None, 3), (3, [2, 0], 3), (0, [1], 2), (1, 1, 2)])
def test_basis_embedding(value, wires, n):
    qm = vqc.QEngine(n)
    vqc.VQC_BasisEmbedding(value, qm, wires)
    listed = list(range(n)) if wires is None else ([wires] if isinstance(wires, int) else wires)
    bits = [0] * n
    for position, w in enumerate(listed):
        bits[w] = (value >> (len(listed) - 1 - position)) & 1
    expected = np.zeros(2**n)
    expected[int("".join(map(str, bits)), 2)] = 1
    np.testing.assert_allclose(qm.states.to_numpy().ravel(), expected)


@pytest.mark.parametrize("dtype, np_dtype, tol", DTYPES)
@pytest.mark.parametrize("dagger", [False, True])
def test_unitary_and_multi_control_rz(dtype, np_dtype, tol, dagger):
    u = np.linalg.qr(rng.normal(size=(4, 4)) + 1j * rng.normal(size=(4, 4)))[0]
    state = random_state(2, 4)
    qm = machine(4, dtype, state.astype(np_dtype))
    qm.set_save_op_history_flag(True)
    vqc.unitary(qm, [3, 1], QTensor(u), dagger)
    vqc.multi_control_rz(qm, [[2, 0], [1]], QTensor(np.array([0.9])), dagger)
    crz = controlled(rotation(Z, 0.9), 2)
    expected = apply_np(apply_np(state, u.conj().T if dagger else u, [3, 1]),
                        crz.conj().T if dagger else crz, [2, 0, 1])
    np.testing.assert_allclose(qm.states.to_numpy(), expected, atol=tol)
    record = qm.op_history[0]
    assert record["name"] == "unitary" and record["hyper_parameters"]["matrix"] is not None
    assert qm.op_history[1]["name"] == "multi_control_rz" and qm.op_history[1]["wires"] == [2, 0, 1]


@pytest.mark.parametrize("name, generator", [
    ("rx", X), ("ry", Y), ("rz", Z), ("phaseshift", Z), ("u1", Z), ("p", Z),
])
@pytest.mark.parametrize("dagger", [False, True])
def test_generator_of_a_record(name, generator, dagger):
    theta = 0.8
    coefficient, observable = vqc.helper_get_geneartor_from_dict({"name": name, "wires": [2], "use_dagger": dagger})
    assert isinstance(observable, vqc.Observable) and observable.wires == [2]
    np.testing.assert_allclose(observable.matrix.to_numpy(), generator)
    gate = REFERENCE[vqc.gate_spec(name).cls.__name__][2](theta)
    gate = gate.conj().T if dagger else gate
    expected = expm(1j * theta * coefficient * generator)
    # Equal up to a global phase.
    ratio = gate @ np.linalg.inv(expected)
    np.testing.assert_allclose(ratio, ratio[0, 0] * I2, atol=1e-12)
    assert abs(abs(ratio[0, 0]) - 1) < 1e-12


def test_generator_of_other_gates_is_refused():
    with pytest.raises(NotImplementedError, match="crx"):
        vqc.helper_get_geneartor_from_dict({"name": "crx", "wires": [0, 1], "use_dagger": False})


@pytest.mark.parametrize("name", ["PauliX", "PauliY", "PauliZ", "I", "Hadamard"])
@pytest.mark.parametrize("dtype", [kcomplex64, kcomplex128])
def test_observable_spectrum_and_rotations(name, dtype):
    ob = getattr(vqc, name)(wires=0, dtype=dtype)
    matrix = REFERENCE[name][2]()
    eigvals = ob.eigvals
    assert not eigvals.requires_grad
    np.testing.assert_allclose(np.sort(eigvals.to_numpy()), np.linalg.eigvalsh(matrix))
    # The rotations, applied to the basis states, give U with U M U^dagger = diag(eigvals).
    qm = vqc.QEngine(1, dtype=kcomplex128)
    qm.reset_states(2)
    qm.states = QTensor(np.eye(2, dtype=complex))
    for gate in ob.diagonalizing_gates():
        gate(q_machine=qm, wires=[0])
    u = qm.states.to_numpy().T
    np.testing.assert_allclose(u @ matrix @ u.conj().T, np.diag(eigvals.to_numpy()), atol=1e-12)


def test_eigvals_follow_the_gate_precision():
    assert vqc.PauliZ(wires=0).eigvals.dtype != vqc.PauliZ(wires=0, dtype=kcomplex128).eigvals.dtype
    assert vqc.PauliZ(wires=0, dtype=kcomplex128).eigvals.dtype == kfloat64


def test_p_is_u1_under_the_table():
    from pytorvane.backends import global_backend

    gate = vqc.P(init_params=0.3, wires=0, dtype=kcomplex128)
    np.testing.assert_allclose(gate.matrix.to_numpy()[0], np.diag([1, np.exp(0.3j)]))
    assert gate.name == "p" and global_backend.op_class_dict()["p"] is vqc.U1


def test_raw_dtypes_are_normalised():
    qm = vqc.QEngine(1, dtype=kcomplex128)
    assert vqc.RX(wires=0, dtype=qm.states.data.dtype).dtype == kcomplex128
    assert vqc.RX(wires=0, dtype=int(kcomplex128)).dtype == kcomplex128
    assert vqc.RX(wires=0, dtype=None).dtype is None
    with pytest.raises(ValueError, match="unsupported gate dtype"):
        vqc.RX(wires=0, dtype="complex")


def test_gate_to_a_device_moves_every_tensor():
    from pytorvane.device import DEV_CPU

    given = QTensor(np.array([[0.2]], dtype=np.float32))
    for gate in (vqc.RX(init_params=given, wires=0), vqc.RX(init_params=0.2, trainable=True, wires=0)):
        assert gate.to(DEV_CPU) is gate and gate.backend == DEV_CPU and gate.params.device == DEV_CPU
        # Without a GPU the move is refused and the gate stays where it was.
        with pytest.raises(RuntimeError, match="not available"):
            gate.toGPU()
        assert gate.backend == DEV_CPU and gate.params.device == DEV_CPU


def test_veltorir_texts_of_a_module():
    class Circuit(Module):
        def __init__(self):
            super().__init__()
            self.inner = Module()
            self.inner.qm = vqc.QEngine(1)

    circuit = Circuit()
    circuit.inner.qm.veltorir_str_list = ["QINIT 1\nCREG 1\nH q[0]"]
    texts = vqc.vqc_to_veltorir_list(circuit)
    assert texts == circuit.inner.qm.veltorir_str_list and texts is not circuit.inner.qm.veltorir_str_list
    with pytest.raises(ValueError, match="must contain a QEngine"):
        vqc.vqc_to_veltorir_list(Module())


def test_observables_keep_their_coefficient():
    ob = vqc.PauliZ(wires=[1], coeff=-3.5)
    assert ob.hyper_parameters == {"coeff": -3.5} and vqc.Hadamard(wires=0).hyper_parameters == {"coeff": 1}
    # The coefficient never scales the observable's matrix or its identity.
    assert ob == vqc.PauliZ(wires=1) and np.allclose(ob.matrix.to_numpy(), Z)
    with pytest.raises(TypeError, match="coeff"):
        vqc.RX(wires=0, coeff=2.0)


def test_template_names():
    from pytorvane.qnn.vqc.sv.native import qweave

    qm = vqc.QEngine(3, dtype=kcomplex128)
    vqc.VQC_BasisEmbedding(7, qm)
    qweave.VQC_CCZ(qm, [0, 1, 2])
    qweave.vqc_rotcircuit(qm, 1, QTensor(np.array([0.0, np.pi, 0.0])))
    np.testing.assert_allclose(qm.states.to_numpy().ravel()[0b101], 1, atol=1e-12)
    with pytest.raises(NotImplementedError, match="VQC_UCCSD is not available"):
        qweave.vqc_uccsd(qm)


@pytest.mark.parametrize("make, method", [
    (lambda: vqc.RX(init_params=0.1, wires=0), "A"),
    (lambda: vqc.CRZ(has_params=True, wires=[0, 1]), "A"),
    (lambda: vqc.MultiRZ(init_params=0.1, wires=[0, 1, 2]), "A"),
    (lambda: vqc.P(init_params=0.1, wires=0), "A"),
    (lambda: vqc.RX(wires=0), None),  # no parameter of its own: no slot to differentiate
    (lambda: vqc.Rot(has_params=True, wires=0), None),
    (lambda: vqc.U2(has_params=True, wires=0), None),
    (lambda: vqc.CRot(has_params=True, wires=[0, 1]), None),
    (lambda: vqc.CNOT(wires=[0, 1]), None),
    (lambda: vqc.PauliZ(wires=0), None),
])
def test_grad_method_marks_one_column_gates(make, method):
    assert make().grad_method == method


def test_rebuilt_one_column_gates_carry_the_marker():
    from pytorvane.backends import global_backend
    from pytorvane.qnn.vqc.common.utils import op_history_to_list

    qm = vqc.QEngine(2)
    qm.set_save_op_history_flag(True)
    qm.set_enable_decompose(True)
    vqc.CRot(init_params=[0.1, 0.2, 0.3], wires=[0, 1])(q_machine=qm)
    rebuilt = op_history_to_list(qm.op_history, global_backend.op_class_dict())
    assert sum(op.grad_method == "A" for op in rebuilt) == qm.total_params == 5
