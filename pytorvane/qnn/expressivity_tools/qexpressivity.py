"""Expressibility of parameterised circuits: fidelity histograms of random
circuit states set against Haar-random states, whose fidelity density on N
dimensions is P(F) = (N - 1)(1 - F)^(N - 2)."""

import matplotlib.pyplot as plt
import numpy as np
from matplotlib.ticker import FuncFormatter
from scipy import integrate
from scipy.linalg import sqrtm

from pytorvane.qnn.ansatz import HardwareEfficientAnsatz  # noqa: F401
from pytorvane.tensor import tensor  # noqa: F401

num_qubit = 1
num_sample = 2000
outputs_y = []


def plot_hist(data, num_bin, title_str):
    """Histogram of ``data`` on ``num_bin`` edges over [0, 1], bar heights as shares with percent ticks."""

    def to_percent(y, position):
        return str(np.around(y * 100, decimals=2)) + "%"

    plt.hist(data, weights=[1.0 / len(data)] * len(data), bins=np.linspace(0, 1, num=num_bin), facecolor="blue",
             edgecolor="black", alpha=0.7)
    plt.xlabel("Fidelity")
    plt.ylabel("frequency")
    plt.title(title_str)
    plt.gca().yaxis.set_major_formatter(FuncFormatter(to_percent))
    plt.show()


def haar_unitary(num_qubits: int):
    """A Haar-random unitary on ``num_qubits`` qubits (QR of a complex Gaussian matrix, phases fixed)."""
    num_qubits = _as_int(num_qubits, "num_qubits")
    dim = 2 ** num_qubits
    g = (np.random.randn(dim, dim) + 1j * np.random.randn(dim, dim)) / np.sqrt(2)
    q, r = np.linalg.qr(g)
    phases = np.diag(r) / np.abs(np.diag(r))
    return q @ np.diag(phases)


def _as_int(value, name):
    if isinstance(value, int):
        return value
    try:
        return int(value)
    except (TypeError, ValueError):
        raise TypeError(f"argument '{name}' should be int, got {type(value).__name__}") from None


def state_fidelity(rho, sigma):
    """Re Tr sqrt(sqrt(rho) sigma sqrt(rho)): |<psi|phi>| for two pure states."""
    root = sqrtm(rho)
    return np.trace(sqrtm(root @ sigma @ root)).real


def fidelity_harr_sample(n, s, b=50):
    """Calculate Harr sample fidelity

    :param n: number of qubits
    :param s: number of sample
    :param b: histogram bin size ,default:50
    """

    def p_continues(f):
        return (2 ** n - 1) * (1 - f) ** (2 ** n - 2)

    fidelities = []
    for _ in range(s):
        phi1 = haar_unitary(n)[:, 0]
        rho1 = np.outer(phi1, phi1.conj())
        phi2 = haar_unitary(n)[:, 0]
        rho2 = np.outer(phi2, phi2.conj())
        fidelities.append(state_fidelity(rho1, rho2) ** 2)
    f_list = np.array(fidelities)
    edges = np.linspace(0, 1, num=b)
    sample_distribution = np.histogram(f_list, bins=edges, density=True)[0]
    theory_distribution = np.zeros_like(sample_distribution)
    for k in range(b - 1):
        theory_distribution[k] = integrate.quad(p_continues, k / (b - 1), (k + 1) / (b - 1))[0]
    return f_list, sample_distribution, theory_distribution


def get_state(cir_func, num_qubits, depth):
    """Two state vectors of random layers (RX, RY, RZ on every qubit, then a CNOT chain)."""
    import pybelmora3.core as bm3  # the SDK is optional: only sampling circuits needs it

    machine = bm3.CPUQVM()

    def _build_random_circuit():
        """Build a random circuit with depth layers of RX/RY/RZ + linear CNOT entanglement."""
        prog = bm3.QProg()
        for _ in range(depth):
            for i in range(num_qubits):
                prog << bm3.RX(i, np.random.uniform(0, 2 * np.pi))
                prog << bm3.RY(i, np.random.uniform(0, 2 * np.pi))
                prog << bm3.RZ(i, np.random.uniform(0, 2 * np.pi))
            for i in range(num_qubits - 1):
                prog << bm3.CNOT(i, i + 1)
        return prog

    machine.run(_build_random_circuit(), shots=1)
    result1 = machine.result().get_state_vector()
    machine.run(_build_random_circuit(), shots=1)
    result2 = machine.result().get_state_vector()
    return np.array(result1), np.array(result2)


def fidelity_of_cir(cir_func, num_qubits, num_depth, s, b=50):
    """Fidelities of int(s / 2) pairs of random circuit states and their density histogram."""
    fidelities = []
    for index in range(int(s / 2)):
        if (2 * index) % 400 == 0:
            print(" Sample %d th samples..." % (2 * index))
        psi1, psi2 = get_state(cir_func, num_qubits, num_depth)
        fidelities.append(abs(np.inner(psi1, psi2.conj()) ** 2))
    print(" Samples Done")
    f_list = np.array(fidelities)
    distribution = np.histogram(f_list, bins=np.linspace(0, 1, num=b), density=True)[0]
    return f_list, distribution
