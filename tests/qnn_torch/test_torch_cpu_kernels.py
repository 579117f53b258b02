"""The torch flavour's CPU kernels: gate matrices applied by the core's
family kernels (dense, diagonal, permutation, controlled) and Pauli sums
measured in one core call, against the native state-vector machine —
values and gradients (of the uploaded angles and of angles given at the
call), both precisions, daggered and plain."""


import numpy as np
import pytest

torch = pytest.importorskip("torch")

from pytorvane.dtype import kcomplex64, kcomplex128  # noqa: E402
from pytorvane.qnn.vqc.common.qreadout import MeasureAll  # noqa: E402
from pytorvane.qnn.vqc.common.qreadout import measure_full  # noqa: E402
from pytorvane.qnn.vqc.sv.native import qweave as native  # noqa: E402
from pytorvane.qnn.vqc.sv.native.qengine import QEngine as NativeQEngine  # noqa: E402
from pytorvane.qnn.vqc.sv.torch import qweave as tq  # noqa: E402
from pytorvane.qnn.vqc.sv.torch.qengine import QEngine  # noqa: E402
from pytorvane.tensor import QTensor  # noqa: E402
from pytorvane.torch import pauliexp_ext  # noqa: E402
from pytorvane.torch.torch_direct_backend import TorchNativeBackend  # noqa: E402
from tests.qnn_torch.test_torch_gates import _native_backend  # noqa: E402

N, BATCH = 4, 3
# (gate class, wires, angles per row): every family of the registry, fixed and parametric,
# angles given at the call as one row per sample.
GATES = [
    ("PauliY", [2], 0), ("Hadamard", [0], 0), ("S", [3], 0), ("SWAP", [1, 3], 0), ("CZ", [3, 0], 0),
    ("Toffoli", [2, 0, 1], 0), ("U3", [1], 3), ("CRot", [3, 1], 3), ("IsingXY", [0, 2], 1), ("RZZ", [1, 2], 1),
    ("CRY", [0, 3], 1), ("RX", [2], 1),
]
OBS = [{"Z0 Z1": 1.0, "X2": -0.5, "Y3 Z1": 0.25}, {"Y0 X1 Z3": 0.7, "Z2": 1.0}]
PRECISIONS = [(kcomplex64, torch.float32, 2e-5), (kcomplex128, torch.float64, 1e-10)]


def _inputs(k):
    rng = np.random.default_rng(5)
    return rng.uniform(-np.pi, np.pi, (BATCH, N)), rng.uniform(-np.pi, np.pi, (BATCH, max(k, 1)))


def _run(module, machine, x, angles, name, wires, k, dagger, dtype):
    """The layered circuit: RY(x) and H on every wire, the gate under test, a CNOT ring, the gate again."""
    qm = machine(N, dtype=dtype)
    qm.reset_states(BATCH)
    gate = getattr(module, name)(wires=wires, use_dagger=dagger, dtype=dtype)
    for w in range(N):
        module.RY(wires=w, dtype=dtype)(params=x[:, [w]], q_machine=qm)
        module.Hadamard(wires=(w + 1) % N, dtype=dtype)(q_machine=qm)
    for _ in range(2):
        gate(params=angles if k else None, q_machine=qm)
        for w in range(N):
            module.CNOT(wires=[w, (w + 1) % N], dtype=dtype)(q_machine=qm)
    return qm.states, MeasureAll(obs=OBS)(q_machine=qm)


def _native(name, wires, k, dagger, dtype):
    x_np, a_np = _inputs(k)
    with _native_backend():
        x, angles = QTensor(x_np, requires_grad=True), QTensor(a_np, requires_grad=True)
        state, y = _run(native, NativeQEngine, x, angles, name, wires, k, dagger, dtype)
        y.backward()
        return state.to_numpy(), y.to_numpy(), x.grad.to_numpy(), angles.grad.to_numpy() if k else None


@pytest.mark.parametrize("dtype,real,tol", PRECISIONS, ids=["c64", "c128"])
@pytest.mark.parametrize("dagger", [False, True], ids=["plain", "dagger"])
@pytest.mark.parametrize("name,wires,k", GATES, ids=[g[0] for g in GATES])
def test_gates_and_pauli_sums_match_the_native_machine(name, wires, k, dagger, dtype, real, tol):
    x_np, a_np = _inputs(k)
    x = torch.tensor(x_np, dtype=real, requires_grad=True)
    angles = torch.tensor(a_np, dtype=real, requires_grad=True)
    state, y = _run(tq, QEngine, x, angles, name, wires, k, dagger, dtype)
    y.sum().backward()
    want_state, want_y, want_gx, want_ga = _native(name, wires, k, dagger, dtype)
    np.testing.assert_allclose(state.detach().numpy(), want_state, atol=tol)
    np.testing.assert_allclose(y.detach().numpy(), want_y, atol=tol)
    np.testing.assert_allclose(x.grad.numpy(), want_gx, atol=10 * tol)
    if k:
        np.testing.assert_allclose(angles.grad.numpy(), want_ga, atol=10 * tol)


def test_pauli_sum_is_one_core_call_and_a_replaced_expval_pauli_is_asked_term_by_term(monkeypatch):
    calls = []
    own = pauliexp_ext.expval_pauli_sums
    monkeypatch.setattr(pauliexp_ext, "expval_pauli_sums", lambda *a: calls.append(a[1]) or own(*a))
    x = torch.tensor(_inputs(0)[0], dtype=torch.float32)

    def measure():
        return _run(tq, QEngine, x, None, "CZ", [0, 1], 0, False, kcomplex64)[1]

    fused = measure()
    assert len(calls) == 1 and len(calls[0]) == 5  # both columns' five terms in one call

    # The term-by-term road (the old-expectation switch) is the oracle, and a replaced
    # expval_pauli gets every term.
    monkeypatch.setattr(measure_full, "get_enable_use_old_exp", lambda: True)
    term_by_term = measure()
    monkeypatch.undo()
    torch.testing.assert_close(fused, term_by_term, atol=1e-6, rtol=0)
    terms = []
    own_expval = TorchNativeBackend.__dict__["expval_pauli"]
    monkeypatch.setattr(TorchNativeBackend, "expval_pauli", lambda m, qm, obs: terms.append(obs) or own_expval(m, qm, obs))
    torch.testing.assert_close(measure(), fused, atol=1e-6, rtol=0)
    assert len(terms) == 5


def test_a_state_of_2_to_the_22_amplitudes_keeps_complex64_sums_accurate():
    """One core pass per term (no float32 marginal tables): a 21-term sum on a
    random complex64 state against a float64 oracle."""
    n = 22
    rng = np.random.default_rng(1)
    psi = rng.standard_normal((1, 2**n)) + 1j * rng.standard_normal((1, 2**n))
    psi /= np.linalg.norm(psi)
    terms = [[w, w + 1] for w in range(n - 1)]
    got = pauliexp_ext.expval_pauli_sums(torch.from_numpy(psi.astype(np.complex64)), [["Z", "Z"]] * len(terms), terms,
                                         [1.0] * len(terms), [0] * len(terms), 1)
    index, p = np.arange(2**n), np.abs(psi[0]) ** 2
    want = sum(p @ ((1 - 2 * ((index >> (n - 1 - a)) & 1)) * (1 - 2 * ((index >> (n - 1 - b)) & 1))) for a, b in terms)
    assert abs(float(got) - want) < 1e-6
