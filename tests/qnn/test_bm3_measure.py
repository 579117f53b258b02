"""The SDK-v3 measurement module: expectations, counts and probabilities of SDK
programs (local simulators and the cloud), and the host-side probabilities,
samples, Hermitian expectations and quantum-information measures of state
vectors, against dense numpy references written index by index."""

import inspect
import itertools
import math
import secrets
from collections import OrderedDict

import numpy as np
import pytest

import pybelmora3.core as bm
from pybelmora3.vantry import VantryOptions, VantryService

import pytorvane.qnn.bm3 as bm3_package
import pytorvane.qnn.bm3.measure as M
from pytorvane.dtype import kbfloat16, kcomplex64
from pytorvane.tensor import QTensor
from tests.helpers import cloud_emulator

TYPE_TEXT = "Argument '{}' has incorrect type (expected {}, got {})"

# ---- references ---------------------------------------------------------------------------------


def ref_parse_dict(counts, n):
    """Outcome list: entry i under the key of i in binary, most significant digit first."""
    return [counts.get(format(i, "b").zfill(n), 0) for i in range(2 ** n)]


def ref_reverse_output(probs, n, padding_zero=False):
    """Outcome list: entry i under the key of i in binary read backwards."""
    out = []
    for i in range(2 ** n):
        key = format(i, "b").zfill(n)[::-1]
        out.append(probs.get(key, 0) if padding_zero else probs[key])
    return out


def ref_bit_reverse(x, n):
    return [x[int(format(r, f"0{n}b")[::-1] or "0", 2)] for r in range(2 ** n)]


def random_state(n, seed):
    rng = np.random.default_rng(seed)
    v = rng.standard_normal(2 ** n) + 1j * rng.standard_normal(2 ** n)
    return v / np.linalg.norm(v)


def bit(index, qubit):
    """Value of ``qubit`` in an SDK-ordered basis index (qubit q is bit q)."""
    return (index >> qubit) & 1


def ref_operator(H, wires, n):
    """The 2**n operator, in SDK order, of H acting on ``wires`` (first listed = most significant bit of H)."""
    others = [q for q in range(n) if q not in wires]
    full = np.zeros((2 ** n, 2 ** n), dtype=complex)
    for i in range(2 ** n):
        for j in range(2 ** n):
            if all(bit(i, q) == bit(j, q) for q in others):
                hi = sum(bit(i, w) << (len(wires) - 1 - k) for k, w in enumerate(wires))
                hj = sum(bit(j, w) << (len(wires) - 1 - k) for k, w in enumerate(wires))
                full[i, j] = H[hi, hj]
    return full


def ref_reduced(psi_sdk, keep):
    """Reduced density matrix of the kept qubits of an SDK state, ascending, lowest most significant."""
    n = int(math.log2(len(psi_sdk)))
    keep = sorted(keep)
    k = len(keep)
    rho = np.zeros((2 ** k, 2 ** k), dtype=complex)
    for i in range(2 ** n):
        for j in range(2 ** n):
            if all(bit(i, q) == bit(j, q) for q in range(n) if q not in keep):
                a = sum(bit(i, q) << (k - 1 - t) for t, q in enumerate(keep))
                b = sum(bit(j, q) << (k - 1 - t) for t, q in enumerate(keep))
                rho[a, b] += psi_sdk[i] * np.conj(psi_sdk[j])
    return rho


def ref_partial_trace(rho, keep):
    """Reduced matrix of a density matrix whose row index has qubit 0 as most significant bit."""
    n = int(math.log2(len(rho)))
    keep = sorted(keep)
    k = len(keep)
    out = np.zeros((2 ** k, 2 ** k), dtype=complex)
    msb = lambda i, q: (i >> (n - 1 - q)) & 1  # noqa: E731
    for i in range(2 ** n):
        for j in range(2 ** n):
            if all(msb(i, q) == msb(j, q) for q in range(n) if q not in keep):
                a = sum(msb(i, q) << (k - 1 - t) for t, q in enumerate(keep))
                b = sum(msb(j, q) << (k - 1 - t) for t, q in enumerate(keep))
                out[a, b] += rho[i, j]
    return out


def ref_entropy(rho, base=None):
    evs = np.linalg.eigvalsh(rho)
    evs = evs[evs > 1e-300]
    return float(-np.sum(evs * np.log(evs)) / (np.log(base) if base else 1.0))


PAULI = {"I": np.eye(2), "X": np.array([[0, 1], [1, 0]]), "Y": np.array([[0, -1j], [1j, 0]]),
         "Z": np.diag([1.0, -1.0])}


def ref_pauli_expval(psi_sdk, pauli_dict):
    n = int(math.log2(len(psi_sdk)))
    total = 0.0
    for text, coeff in pauli_dict.items():
        factors = dict((int(f[1:]), f[0]) for f in text.split())
        op = np.array([[1.0]])
        for q in reversed(range(n)):  # qubit n-1 is the leftmost factor of the SDK index
            op = np.kron(op, PAULI[factors.get(q, "I")])
        total += coeff * np.vdot(psi_sdk, op @ psi_sdk).real
    return total


def sdk_state(prog):
    m = bm.CPUQVM()
    m.run(prog)
    return m.get_qstate()


def circuit(n, seed):
    rng = np.random.default_rng(seed)
    prog = bm.QProg()
    for q in range(n):
        prog << bm.RY(q, rng.uniform(0, 3)) << bm.RZ(q, rng.uniform(0, 3))
    for q in range(n - 1):
        prog << bm.CNOT(q, q + 1)
    return prog


@pytest.fixture
def emulator(tmp_path):
    """The cloud emulator on a free loopback port: (url, accepted token)."""
    with cloud_emulator(tmp_path, "--max-qubits", "10") as (url, token, proc):
        yield url, token


@pytest.fixture(params=["in-process", "emulator"])
def service(request):
    if request.param == "in-process":
        return VantryService(secrets.token_hex(8))
    url, token = request.getfixturevalue("emulator")
    return VantryService(token, url=url)


def within_sigma(freq, p, shots, k=4.0):
    p = np.asarray(p)
    sigma = np.sqrt(np.maximum(p * (1 - p), 1e-12) / shots)
    return np.all(np.abs(np.asarray(freq) - np.asarray(p)) <= k * sigma + 1e-12)


# ---- the module frame ---------------------------------------------------------------------------


def test_module_names_aliases_and_chip_default(monkeypatch):
    assert M.__all__ == ["expval", "QuantumMeasure", "ProbsMeasure", "DensityMatrixFromQstate", "VN_Entropy",
                         "Mutal_Info", "Hermitian_expval", "Purity"]
    pairs = [("ExpVal", "expval"), ("QuantumMeasure", "quantum_measure"), ("ProbsMeasure", "probs_measure"),
             ("Hermitian", "hermitian"), ("Hermitian_expval", "hermitian_expval"),
             ("DensityMatrixFromQstate", "densitymatrixfromqstate"), ("VN_Entropy", "vn_entropy"),
             ("Mutal_Info", "mutal_info"), ("Purity", "purity")]
    for alias, name in pairs:
        assert getattr(M, alias) is getattr(M, name)
    assert bm3_package.expval is M.expval
    assert M.current_veltorqc_chip_type == "TZ_D240"
    monkeypatch.setattr(M, "current_veltorqc_chip_type", "other")
    assert inspect.signature(M.expval_vantry).parameters["qtype"].default == "TZ_D240"


@pytest.mark.parametrize("n", [0, 1, 2, 3, 5, 8])
def test_parse_bm_fun_is_the_bit_reversal(n):
    x = list(range(100, 100 + 2 ** n + 3))  # extra entries are ignored
    got = M._parse_bm_fun(x, n)
    assert got == ref_bit_reverse(x, n)
    assert M._parse_bm_fun(got, n) == x[:2 ** n]
    amps = random_state(max(n, 1), n)[:2 ** n]
    assert np.array_equal(M._parse_bm_fun(amps, n), ref_bit_reverse(amps, n))
    with pytest.raises(IndexError):
        M._parse_bm_fun(x[:2 ** n - 1], n)
    assert M._parse_bm_fun(list(range(8)), 3) == [0, 4, 2, 6, 1, 5, 3, 7]


@pytest.mark.parametrize("table, n", [
    ({"01": 0.25, "11": 0.75}, 2),
    ({"0": 0.5, "1": 0.5, "": 3, "10": 7}, 0),
    ({"101": 4, "1": 9, "0x1": 2, "1 0": 5, "+11": 6, 7: 8, "0101": 1, "000": 3}, 3),
    ({format(i, "b").zfill(4): i + 1 for i in range(16)}, 4),
    ({"1" * 20: 3, "0" * 19 + "1": 5, "01" * 10: 2}, 20),  # sparse counts of many qubits
])
def test_outcome_tables_match_the_key_by_key_lookup(table, n):
    assert M._parse_dict_fun(table, n) == ref_parse_dict(table, n)
    assert M.reverse_output_idx(table, n, True) == ref_reverse_output(table, n, True)
    complete = all(format(i, "b").zfill(n) in table for i in range(2 ** n))
    if complete:
        assert M.reverse_output_idx(table, n) == ref_reverse_output(table, n)
    else:
        first = next(format(i, "b").zfill(n) for i in range(2 ** n) if format(i, "b").zfill(n) not in table)
        with pytest.raises(KeyError) as info:
            M.reverse_output_idx(table, n)
        assert info.value.args == (first,)


# ---- expectations -------------------------------------------------------------------------------


def test_expval_on_the_cpu_and_gpu_simulators_matches_dense_reference():
    prog = circuit(4, 1)
    observable = {"Z0 X1": 10, "Y2": -0.543, "X0 Z3": 0.25}
    want = ref_pauli_expval(sdk_state(prog), observable)
    assert M.expval(bm.CPUQVM(), prog, observable) == pytest.approx(want, abs=1e-10)
    assert M.ExpVal(bm.GPUQVM(), prog, observable, 10) == pytest.approx(want, abs=1e-10)
    # Bit flip p after X on qubit 0: <Z0> = -(1 - 2p).
    model = bm.NoiseModel()
    model.add_all_qubit_quantum_error(bm.bitflip_error(0.1), [bm.GateType.PAULI_X_GATE])
    noisy = bm.QProg() << bm.X(0)
    assert M.expval(bm.CPUQVM(), noisy, {"Z0": 1.0}, noise_model=model) == pytest.approx(-0.8, abs=1e-10)


def test_expval_sdk_calls(monkeypatch):
    calls = []

    def module_call(prog, op, **kw):
        calls.append(("module", kw))
        return 1.5

    monkeypatch.setattr(bm, "expval_pauli_operator", module_call)
    prog = bm.QProg() << bm.H(0)
    # Any object that is not a CPUQVM selects the GPU road and is never used.
    assert M.expval(object(), prog, {"Z0": 1.0}, shots=2.7) == 1.5
    where, kw = calls.pop()
    assert where == "module" and kw["backend"] == "GPU" and kw["shots"] == 2
    assert isinstance(kw["model"], bm.NoiseModel) and kw["model"].is_noiseless()
    assert M.expval(bm.CPUQVM(), prog, {"Z0": 1.0}, shots=np.int64(7)) == 1.5
    where, kw = calls.pop()
    assert "backend" not in kw and kw["shots"] == 7 and isinstance(kw["model"], bm.NoiseModel)

    # A failing module-level call falls back to the CPU machine's own method.
    def failing(prog, op, **kw):
        raise RuntimeError("module road down")

    class Machine(bm.CPUQVM):
        def expval_pauli_operator(self, prog, op, shots=1000, noise_model=None):
            calls.append(("method", {"shots": shots, "noise_model": noise_model}))
            return -0.25

    monkeypatch.setattr(bm, "expval_pauli_operator", failing)
    assert M.expval(Machine(), prog, {"Z0": 1.0}, 5) == -0.25
    where, kw = calls.pop()
    assert where == "method" and kw["shots"] == 5 and isinstance(kw["noise_model"], bm.NoiseModel)
    with pytest.raises(RuntimeError, match="module road down"):
        M.expval(object(), prog, {"Z0": 1.0})


@pytest.mark.parametrize("kwargs, text", [
    (dict(pauli_str_dict=OrderedDict(Z0=1.0)), TYPE_TEXT.format("pauli_str_dict", "dict", "OrderedDict")),
    (dict(pauli_str_dict=None), TYPE_TEXT.format("pauli_str_dict", "dict", "NoneType")),
    (dict(pauli_str_dict={"Z0": 1.0}, shots="5"), TYPE_TEXT.format("shots", "int", "str")),
    (dict(pauli_str_dict={"Z0": 1.0}, shots=None), TYPE_TEXT.format("shots", "int", "NoneType")),
])
def test_expval_argument_types(kwargs, text):
    with pytest.raises(TypeError) as info:
        M.expval(bm.CPUQVM(), bm.QProg() << bm.H(0), **kwargs)
    assert str(info.value) == text


def test_expval_vantry_checks_and_argument_order(monkeypatch):
    seen = []
    monkeypatch.setattr(M, "_get_expectation_realchip", lambda *args: seen.append(args) or 0.5)
    service = VantryService(secrets.token_hex(8))
    prog = bm.QProg() << bm.H(0)
    observable = OrderedDict({"Z0 X1": 10, "Y2": -0.543})  # dict subclasses are accepted here
    assert M.expval_vantry(service, prog, observable, range(4), range(3), shots=100) == 0.5
    assert seen.pop() == (service, range(4), prog, observable, range(3), 100, "TZ_D240", None)
    options = VantryOptions()
    M.expval_vantry(service, prog, {"Z0": 1}, [0], [0], 7.5, "chip", options)
    assert seen.pop() == (service, [0], prog, {"Z0": 1}, [0], 7.5, "chip", options)
    with pytest.raises(ValueError) as info:
        M.expval_vantry(service, prog, [("Z0", 1)], [0], [0])
    assert str(info.value) == "Pauli string should be a dict,got [('Z0', 1)]."
    with pytest.raises(RuntimeError) as info:
        M.expval_vantry(bm.CPUQVM(), prog, {"Z0": 1}, [0], [0])
    assert str(info.value) == "expval_vantry() api only supports on Vantry."
    assert seen == []


def test_expval_vantry_on_the_cloud_matches_exact_value(service):
    np.random.seed(3)
    prog = circuit(3, 4)
    observable = {"Z0 Z1": 0.7, "X2": -0.4}
    want = ref_pauli_expval(sdk_state(prog), observable)
    shots = 4000
    got = M.expval_vantry(service, prog, observable, range(3), range(3), shots=shots, qtype="full_amplitude")
    # Each term's estimate has variance at most coeff**2 / shots.
    assert abs(got - want) <= 4 * math.sqrt(0.7 ** 2 + 0.4 ** 2) / math.sqrt(shots)


# ---- counts and probabilities -----------------------------------------------------------------


def exact_marginal(psi_sdk, qubits):
    """Probabilities of ``qubits`` with the first listed qubit as most significant bit of the outcome."""
    p = np.zeros(2 ** len(qubits))
    for i, a in enumerate(psi_sdk):
        p[sum(bit(i, q) << (len(qubits) - 1 - k) for k, q in enumerate(qubits))] += abs(a) ** 2
    return p


def test_quantum_measure_counts_on_the_simulators():
    np.random.seed(11)
    prog = bm.QProg() << bm.H(0) << bm.RY(1, 1.1) << bm.X(2) << bm.CNOT(0, 1)
    psi = sdk_state(prog)
    shots = 4000
    for machine in (bm.CPUQVM(), bm.GPUQVM()):
        for qubits in ([0, 1], [2, 0], [1, 2, 0]):
            p = bm.QProg(prog)
            counts = M.quantum_measure(machine, p, qubits, shots=shots + 0.9)
            # Qubit q lands in bit q; a key lists the bits from the highest down.
            cbits = sorted(qubits, reverse=True)
            assert len(counts) == 2 ** len(qubits) and sum(counts) == shots
            assert within_sigma(np.array(counts) / shots, exact_marginal(psi, cbits), shots)
    # The measurements stay in the caller's program.
    p = bm.QProg(prog)
    M.QuantumMeasure(bm.CPUQVM(), p, [2, 0], 5)
    m = bm.CPUQVM()
    m.run(p, 5)
    assert set(m.result().get_counts()) <= {"10", "11"}  # qubit 2 (always 1) and qubit 0


def test_quantum_measure_with_noise_and_errors():
    np.random.seed(5)
    model = bm.NoiseModel()
    model.add_all_qubit_quantum_error(bm.bitflip_error(0.2), [bm.GateType.PAULI_X_GATE])
    shots = 4000
    counts = M.quantum_measure(bm.CPUQVM(), bm.QProg() << bm.X(0), [0], shots, noise_model=model)
    assert within_sigma(np.array(counts) / shots, [0.2, 0.8], shots)
    with pytest.raises(TypeError) as info:
        M.quantum_measure(bm.CPUQVM(), bm.QProg(), (0, 1))
    assert str(info.value) == TYPE_TEXT.format("measure_qubits", "list", "tuple")
    with pytest.raises(TypeError) as info:
        M.quantum_measure(bm.CPUQVM(), bm.QProg(), [0], shots="10")
    assert str(info.value) == TYPE_TEXT.format("shots", "int", "str")
    with pytest.raises(RuntimeError) as info:
        M.quantum_measure(object(), bm.QProg() << bm.H(0), [0])
    assert str(info.value) == "Only support belmora CPUQVM, NoiseQVM, DunmoreMachine or VANTRY"


def test_quantum_measure_on_the_cloud(service):
    prog = bm.QProg() << bm.X(2) << bm.H(0)
    counts = M.quantum_measure(service, prog, [2, 0], 400, VantryOptions())
    assert sum(counts) == 400 and counts[0] == counts[1] == 0
    assert counts[2] > 100 and counts[3] > 100  # keys "10" and "11": qubit 2 is always 1
    counts = M.quantum_measure(service, bm.QProg() << bm.X(1), [1], 30)  # default options ""
    assert counts == [0, 30]


def test_probs_measure_orders_and_noise():
    prog = circuit(3, 7)
    psi = sdk_state(prog)
    m = bm.CPUQVM()
    for qubits in ([1], [2, 0], [0, 1, 2], [2, 1]):
        got = M.probs_measure(m, prog, qubits)
        # Entry i: the first listed qubit is the most significant bit.
        assert np.allclose(got, exact_marginal(psi, qubits), atol=1e-12)
    assert M.ProbsMeasure(m, prog, 1) == M.probs_measure(m, prog, [1])
    # With a noise model the measurements go to a copy of the program.
    model = bm.NoiseModel()
    model.add_all_qubit_quantum_error(bm.bitflip_error(0.25), [bm.GateType.PAULI_X_GATE])
    x = bm.QProg() << bm.X(0) << bm.I(1)
    assert np.allclose(M.probs_measure(m, x, [0, 1], 3, noise_model=model), [0.25, 0, 0.75, 0], atol=1e-12)
    m.run(x, 3)
    assert m.result().get_counts() in ({}, {"": 3})  # nothing was appended to x


def test_probs_measure_missing_outcome_gives_zero():
    class Machine:
        def run(self, prog, shots):
            self.shots = shots

        def result(self):
            return self

        def get_prob_dict(self, qubits):
            return {"01": 0.75, "11": 0.25}

    m = Machine()
    assert M.probs_measure(m, bm.QProg(), [0, 1], shots=3.9) == [0, 0, 0.75, 0.25] and m.shots == 3


# ---- host probabilities and samples -------------------------------------------------------------


def test_analytic_and_marginal_probabilities():
    psi = np.zeros(8)
    psi[4] = 1.0
    assert M.analytic_probability(None, 3) is None
    for wires, hot in (([0], 1), ([1, 0], 1), ([2, 0, 1], 2), ([0, 1, 2], 4)):
        want = np.zeros(2 ** len(wires))
        want[hot] = 1
        assert np.array_equal(M.analytic_probability(psi, 3, wires), want)
    state = random_state(5, 3)
    p = M.analytic_probability(list(state), 5)
    assert np.allclose(p, np.abs(state) ** 2, atol=1e-15)
    assert M.marginal_prob(p, 5, None) is p
    for wires in ([3], [4, 0], [1, 3, 2], [0, 1, 2, 3, 4], [4, 2, 0, 1, 3]):
        # Wire k is bit n-1-k of the index (wire 0 most significant).
        want = np.zeros(2 ** len(wires))
        for i in range(32):
            want[sum(((i >> (4 - w)) & 1) << (len(wires) - 1 - k) for k, w in enumerate(wires))] += p[i]
        assert np.allclose(M.marginal_prob(p, 5, wires), want, atol=1e-15)
        assert np.allclose(M.analytic_probability(state.reshape([2] * 5), 5, np.array(wires)), want, atol=1e-15)


def test_basis_states_binary_and_sampling():
    assert M.generate_basis_states(2).tolist() == [[0, 0], [0, 1], [1, 0], [1, 1]]
    assert M.generate_basis_states(4, dtype=np.uint8).dtype == np.array([1]).dtype
    assert [list(map(int, r)) for r in M.generate_basis_states(3)] == [list(t) for t in
                                                                        itertools.product((0, 1), repeat=3)]
    assert M.states_to_binary(np.array([5, 6]), 3).tolist() == [[1, 0, 1], [1, 1, 0]]
    assert M.states_to_binary(np.arange(12).reshape(2, 6), 4).shape == (2, 6, 4)
    np.random.seed(0)
    p = np.array([0.1, 0.2, 0.3, 0.4])
    assert M.sample_basis_states(4, p, 10).shape == (10,)
    assert M.sample_basis_states(4, np.tile(p, (3, 1)), 10).shape == (3, 10)
    # Samples of all wires: column k is wire k; frequencies within 4 sigma.
    state = random_state(3, 8)
    shots = 20000
    np.random.seed(1)
    bits = M.generate_samples(state, 3, shots)
    assert bits.shape == (shots, 3) and bits.dtype == np.int64 and set(np.unique(bits)) <= {0, 1}
    probs = np.abs(state) ** 2
    for k in range(3):
        p1 = sum(probs[i] for i in range(8) if (i >> (2 - k)) & 1)
        assert within_sigma(bits[:, k].mean(), p1, shots)
    np.random.seed(1)
    assert np.array_equal(M.generate_samples(state, 3, shots), bits)


# ---- Hermitian expectation ----------------------------------------------------------------------


def random_hermitian(k, seed):
    rng = np.random.default_rng(seed)
    a = rng.standard_normal((2 ** k, 2 ** k)) + 1j * rng.standard_normal((2 ** k, 2 ** k))
    return (a + a.conj().T) / 2


@pytest.mark.parametrize("wires", [[0], [3], [1, 2], [3, 0], [2, 0, 3], [0, 1, 2, 3]])
def test_hermitian_expval_matches_dense_reference(wires):
    n = 4
    H = random_hermitian(len(wires), len(wires) + sum(wires))
    psi = random_state(n, 5)
    want = np.vdot(psi, ref_operator(H, wires, n) @ psi).real
    assert M.hermitian_expval(H, psi, wires, n) == pytest.approx(want, abs=1e-12)
    assert M.Hermitian_expval(QTensor(H), list(psi), wires, n) == pytest.approx(want, abs=1e-12)
    # Sampled: within 4 sigma of the eigenvalue spread.
    w, U = np.linalg.eigh(H)
    variance = np.vdot(psi, ref_operator(H @ H, wires, n) @ psi).real - want ** 2
    shots = 20000
    np.random.seed(len(wires))
    got = M.hermitian_expval(H, psi, wires, n, shots)
    assert np.ndim(got) == 0 and abs(got - want) <= 4 * math.sqrt(variance / shots) + 1e-12


def test_hermitian_expval_cases():
    Z = np.diag([1.0, -1.0])
    zero = np.zeros(8, complex)
    zero[0] = 1
    one = np.zeros(8, complex)
    one[1] = 1  # qubit 0 set in the SDK's order
    for shots in (0, 1, 50):
        assert M.hermitian_expval(Z, zero, [0], 3, shots) == 1.0
        assert M.hermitian_expval(Z, one, [0], 3, shots) == -1.0
    # The listed order permutes the qubits of H: [1, 0] equals [0, 1] with H conjugated by SWAP.
    H = random_hermitian(2, 9)
    swap = np.eye(4)[[0, 2, 1, 3]]
    psi = random_state(3, 9)
    assert M.hermitian_expval(H, psi, [1, 0], 3) == pytest.approx(
        M.hermitian_expval(swap @ H @ swap, psi, [0, 1], 3), abs=1e-12)
    # Diagonal H over every qubit in order: sum of |amplitude|^2 times the entry (qubit 0 most significant).
    d = np.arange(8.0)
    want = sum(abs(psi[i]) ** 2 * d[int(format(i, "03b")[::-1], 2)] for i in range(8))
    assert M.hermitian_expval(np.diag(d), psi, [0, 1, 2], 3) == pytest.approx(want, abs=1e-12)


def test_hermitian_validation(monkeypatch):
    U, w = M.Hermitian(np.array([[2.0, 1j], [-1j, 2.0]]), [0])
    assert np.allclose(w, [1.0, 3.0]) and np.allclose(U @ np.diag(w) @ U.conj().T, [[2, 1j], [-1j, 2]])
    for H, text in (([[0, 1], [0, 0]], "H must be Hermitian."), (np.zeros((2, 3)), "H must be a square matrix.")):
        with pytest.raises(ValueError) as info:
            M.hermitian(np.array(H, dtype=float), [0])
        assert str(info.value) == text
    # A tensor away from the host is refused before anything is read.
    import pytorvane.tensor.utils as tensor_utils
    from pytorvane.device import DEV_GPU_0

    monkeypatch.setattr(tensor_utils, "device_code", lambda t: DEV_GPU_0)
    with pytest.raises(ValueError) as info:
        M.hermitian(QTensor(np.eye(2)), [0])
    assert str(info.value) == "H matrix for Hermitian should be stored on host device."


def test_apply_unitary_keeps_axis_order():
    state = random_state(3, 2).reshape(2, 2, 2)
    mat = random_hermitian(2, 3)
    got = M._apply_unitary(state, mat, [2, 0], 3)
    want = np.einsum("acbd,dxb->cxa", mat.reshape(2, 2, 2, 2), state)  # wire 2 = mat's high bit
    assert got.shape == (2, 2, 2) and np.allclose(got, want, atol=1e-14)


# ---- density matrices and quantum-information measures ------------------------------------------

STATE_A = [0.9306699299765968, 0.18865613455240968, 0.1886561345524097, 0.03824249173404786,
           -0.048171819846746615j, -0.00976491131165138j, -0.23763904794287155j, -0.048171819846746615j]
STATE_B = [0.9022961387408862, -0.06676534788028633j, 0.18290448232350312, -0.3293638014158896j,
           0.03707657410649268, -0.06676534788028635j, 0.18290448232350312, -0.013534006039561714j]


def test_worked_values():
    rho = M.DensityMatrixFromQstate(STATE_A, [0, 1])
    assert np.allclose(rho.imag, 0, atol=1e-8)
    assert np.allclose(rho[0].real, [0.86846704, 0.1870241, 0.17604699, 0.03791166], atol=1e-8)
    assert np.allclose(np.diag(rho).real, [0.86846704, 0.09206345, 0.03568649, 0.00378301], atol=1e-8)
    assert M.Purity(STATE_A, [1]) == pytest.approx(0.902503479761881, rel=1e-12)
    assert M.VN_Entropy(STATE_B, [0, 1]) == pytest.approx(0.14592917648464448, rel=1e-11)
    assert M.Mutal_Info(STATE_B, [0], [2], 2) == pytest.approx(0.13763425302805887, rel=1e-11)


@pytest.mark.parametrize("keep", [[0], [3], [1, 0], [2, 3], [0, 2, 3], [0, 1, 2, 3]])
def test_reduced_density_matrices_match_references(keep):
    n = 4
    psi = random_state(n, len(keep) * 7 + keep[0])
    want = ref_reduced(psi, keep)
    assert np.allclose(M.densitymatrixfromqstate(psi, keep), want, atol=1e-14)
    assert np.allclose(M.reduced_dm(list(psi), keep), want, atol=1e-14)
    low = M.reduced_dm(psi, keep, "complex64")
    assert low.dtype == np.complex64 and np.allclose(low, want, atol=1e-6)
    assert M.DensityMatrixFromQstate(psi.astype(np.complex64), keep).dtype == np.complex64
    # A density matrix numbers its qubits from the most significant bit.
    rng = np.random.default_rng(len(keep))
    mix = rng.standard_normal((16, 3)) + 1j * rng.standard_normal((16, 3))
    rho = mix @ mix.conj().T
    rho /= np.trace(rho)
    assert np.allclose(M.reduced_dm(rho, keep), ref_partial_trace(rho, keep), atol=1e-14)
    assert np.allclose(M._partial_trace(rho, [q for q in range(n) if q not in keep]),
                       ref_partial_trace(rho, keep), atol=1e-14)


def test_density_matrix_input_cases():
    rho = np.diag([0.1, 0.2, 0.3, 0.4]).astype(complex)
    assert M._density_matrix_from_matrix(rho, [0, 1]) is rho
    assert np.array_equal(M._density_matrix_from_matrix(rho, [1, 0]), rho)
    assert np.allclose(M._density_matrix_from_matrix(rho, [0, 5]), np.diag([0.3, 0.7]))
    # The same qubit numbers select opposite bits of a state vector and of its density matrix.
    psi = random_state(3, 4)
    full = np.outer(psi, psi.conj())
    for q in range(3):
        assert M.VN_Entropy(psi, [q]) == pytest.approx(M.VN_Entropy(full, [2 - q]), abs=1e-12)


def test_entropies_and_mutual_information():
    psi = random_state(4, 12)
    for keep, base in (([0], None), ([1, 3], 2), ([0, 1, 2], 0), ([2], 10)):
        want = ref_entropy(ref_reduced(psi, keep), base)
        assert M.vn_entropy(psi, keep, base) == pytest.approx(want, abs=1e-12)
    assert M.VN_Entropy(psi, [1, 3], base=2) == pytest.approx(M.VN_Entropy(psi, [1, 3]) / math.log(2), rel=1e-12)
    product = np.kron(random_state(2, 1), random_state(2, 2))  # qubits {0,1} and {2,3} unentangled
    assert M.VN_Entropy(product, [0, 1]) == pytest.approx(0, abs=1e-12)
    assert M.Mutal_Info(product, [0, 1], [2, 3]) == pytest.approx(0, abs=1e-12)
    a, b = [0, 2], [3]
    want = (ref_entropy(ref_reduced(psi, a), 2) + ref_entropy(ref_reduced(psi, b), 2)
            - ref_entropy(ref_reduced(psi, a + b), 2))
    assert M.mutal_info(list(psi), a, b, 2) == pytest.approx(want, abs=1e-12)
    full = np.outer(psi, psi.conj())
    assert M.Mutal_Info(full, [3, 1], [0]) == pytest.approx(M.Mutal_Info(psi, [0, 2], [3]), abs=1e-12)


@pytest.mark.parametrize("args, text", [
    (("not a state", [0], [0, 1]), "indices for computing mutual information must not overlap."),
    ((np.zeros((2, 2, 2)), [0], [1]), "The state is not a state vector or a density matrix."),
    ((np.zeros((4, 2)), [0], [1]), "The state is not a state vector or a density matrix."),
    ((np.array(1.0), [0], [1]), "The state is not a state vector or a density matrix."),
])
def test_mutual_information_errors(args, text):
    with pytest.raises(ValueError) as info:
        M.Mutal_Info(*args)
    assert str(info.value) == text


def test_purity_cases():
    psi = random_state(3, 6)
    for keep in ([0], [2, 1], [0, 2]):
        rho = ref_reduced(psi, keep)
        assert M.purity(psi, keep) == pytest.approx(np.trace(rho @ rho).real, abs=1e-13)
    assert M.Purity(psi, [7, 8, 9]) == 1 and type(M.Purity(psi, [0, 1, 2])) is int
    tensor = QTensor(psi.astype(np.complex64), dtype=kcomplex64)
    assert M.Purity(tensor, [1]) == pytest.approx(M.Purity(psi, [1]), abs=1e-6)
    for qubits, kind, text in (
            ((0,), TypeError, TYPE_TEXT.format("qubits_idx", "list", "tuple")),
            (np.array([0]), TypeError, TYPE_TEXT.format("qubits_idx", "list", "ndarray")),
            ([0, 3], ValueError, "indice should in range of 0 ~ 2"),
            ([-1], ValueError, "indice should in range of 0 ~ 2")):
        with pytest.raises(kind) as info:
            M.Purity(psi, qubits)
        assert str(info.value) == text
    for nested in (np.outer(psi, psi.conj()), [list(psi), list(psi)], [np.array([1, 0]), np.array([0, 1])]):
        with pytest.raises(ValueError) as info:
            M.Purity(nested, [0])
        assert str(info.value) == "state should come from pybelmora machine.get_qstate()"


def test_purity_reads_bfloat16_tensors():
    # A real state with two qubits: amplitudes exact in bfloat16.
    psi = np.array([0.5, 0.5, 0.5, 0.5], dtype=np.float32)
    tensor = QTensor(psi, dtype=kbfloat16)
    assert M.Purity(tensor, [0]) == pytest.approx(1.0)
