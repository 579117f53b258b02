"""Expressibility tools: Haar unitaries and fidelities, random circuit states against a numpy
simulation of the same draws, the histograms, and the plot decoded from its PNG."""

import matplotlib

matplotlib.use("Agg")

import matplotlib.image as mpimg  # noqa: E402
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pytest  # noqa: E402

from pytorvane.qnn.expressivity_tools import qexpressivity as qe  # noqa: E402

# sqrtm of a pure state's density matrix (singular) warns; the values are still the fidelities.
pytestmark = pytest.mark.filterwarnings("ignore::scipy.linalg.LinAlgWarning")


def test_haar_unitaries():
    np.random.seed(0)
    one = qe.haar_unitary(0)
    assert one.shape == (1, 1) and abs(abs(one[0, 0]) - 1) < 1e-12
    u = qe.haar_unitary(2)
    np.testing.assert_allclose(u @ u.conj().T, np.eye(4), atol=1e-12)
    assert qe.haar_unitary(2.9).shape == (4, 4) and qe.haar_unitary(True).shape == (2, 2)
    with pytest.raises(TypeError, match="num_qubits"):
        qe.haar_unitary("two")


def test_state_fidelity_of_pure_states():
    rng = np.random.default_rng(1)
    psi, phi = rng.normal(size=(2, 4)) + 1j * rng.normal(size=(2, 4))
    psi, phi = psi / np.linalg.norm(psi), phi / np.linalg.norm(phi)
    rho = lambda v: np.outer(v, v.conj())  # noqa: E731
    assert qe.state_fidelity(rho(psi), rho(psi)) == pytest.approx(1, abs=1e-6)
    assert qe.state_fidelity(rho(np.eye(4)[0]), rho(np.eye(4)[1])) == pytest.approx(0, abs=1e-6)
    assert qe.state_fidelity(rho(psi), rho(phi)) == pytest.approx(abs(np.vdot(psi, phi)), abs=1e-6)


def test_haar_reference_distributions():
    np.random.seed(2)
    f_list, sample, theory = qe.fidelity_harr_sample(2, 400)
    assert f_list.shape == (400,) and sample.shape == theory.shape == (49,)
    # Haar states on N = 4 dimensions: mean fidelity 1/N; bin k has probability (1-a)^3 - (1-b)^3.
    assert f_list.mean() == pytest.approx(0.25, abs=0.03)
    edges = np.linspace(0, 1, 50)
    np.testing.assert_allclose(theory, (1 - edges[:-1]) ** 3 - (1 - edges[1:]) ** 3, atol=1e-10)
    assert np.sum(sample) / 49 == pytest.approx(1)
    _, _, flat = qe.fidelity_harr_sample(1, 3, 5)
    np.testing.assert_allclose(flat, 0.25)
    _, single, whole = qe.fidelity_harr_sample(3, 4, 2)
    np.testing.assert_allclose(single, [1.0])
    np.testing.assert_allclose(whole, [1.0])


def _numpy_random_state(num_qubits, depth):
    """The state of the random template for the next draws of numpy's generator (qubit q is bit q)."""
    def rot(axis, t):
        c, s = np.cos(t / 2), np.sin(t / 2)
        return {"x": np.array([[c, -1j * s], [-1j * s, c]]), "y": np.array([[c, -s], [s, c]]),
                "z": np.diag([np.exp(-0.5j * t), np.exp(0.5j * t)])}[axis]

    n = num_qubits
    state = np.zeros([2] * n, dtype=complex)
    state[(0,) * n] = 1  # axis q is qubit q
    for _ in range(depth):
        for q in range(n):
            for axis in "xyz":
                state = np.moveaxis(np.tensordot(rot(axis, np.random.uniform(0, 2 * np.pi)), state, ([1], [q])), 0, q)
        for q in range(n - 1):
            flipped = state.copy()
            idx = [slice(None)] * n
            idx[q] = 1
            # CNOT(q, q + 1): where qubit q is 1, flip qubit q + 1 (axis q once axis q is sliced away).
            flipped[tuple(idx)] = np.flip(state[tuple(idx)], axis=q)
            state = flipped
    return state.transpose(list(range(n))[::-1]).reshape(-1)


@pytest.mark.parametrize("num_qubits, depth", [(1, 2), (3, 2), (2, 0)])
def test_get_state_against_numpy(num_qubits, depth):
    np.random.seed(3)
    rho1, rho2 = qe.get_state(None, num_qubits, depth)
    after = np.random.get_state()[2]
    np.random.seed(3)
    want1 = _numpy_random_state(num_qubits, depth)
    want2 = _numpy_random_state(num_qubits, depth)
    assert np.random.get_state()[2] == after  # the same number of draws
    if depth == 0:
        assert rho1[0] == rho2[0] == 1
        return
    np.testing.assert_allclose(rho1, want1, atol=1e-12)
    np.testing.assert_allclose(rho2, want2, atol=1e-12)


def test_fidelity_of_circuits(capsys):
    np.random.seed(4)
    f_list, dist = qe.fidelity_of_cir(None, 2, 2, 5, b=11)
    assert f_list.shape == (2,) and dist.shape == (10,) and np.all((0 <= f_list) & (f_list <= 1 + 1e-12))
    assert capsys.readouterr().out == " Sample 0 th samples...\n Samples Done\n"
    with pytest.warns(RuntimeWarning):
        f_list, dist = qe.fidelity_of_cir(None, 1, 1, 1)
    assert f_list.size == 0 and np.all(np.isnan(dist))
    assert capsys.readouterr().out == " Samples Done\n"
    qe.fidelity_of_cir(None, 1, 1, 801)
    assert capsys.readouterr().out == " Sample 0 th samples...\n Sample 400 th samples...\n Samples Done\n"


def test_plot_hist_draws_shares_with_percent_ticks(tmp_path):
    plt.close("all")
    qe.plot_hist([0.5, 0.5, 1.0], 3, "Fidelities")
    ax = plt.gca()
    assert [p.get_height() for p in ax.patches] == pytest.approx([0.0, 1.0])
    assert ax.get_title() == "Fidelities" and ax.get_xlabel() == "Fidelity" and ax.get_ylabel() == "frequency"
    formatter = ax.yaxis.get_major_formatter()
    assert formatter(0.125, 0) == "12.5%" and formatter(1.0, 0) == "100.0%" and formatter(1, 0) == "100%"
    path = tmp_path / "hist.png"
    plt.savefig(path)
    image = mpimg.imread(path)
    assert image.ndim == 3 and len(np.unique(image.reshape(-1, image.shape[-1]), axis=0)) > 1
    plt.close("all")
    with pytest.raises(ZeroDivisionError):
        qe.plot_hist([], 3, "empty")
    plt.close("all")
