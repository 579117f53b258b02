"""Write the score table "gap_value.npy" of the variational SVM's gap dataset.

Cell (i, j) of the 200 x 200 grid stands for the angles (2 pi i / 200, 2 pi j / 200). Its
score is <psi(x)| O |psi(x)> of the two-qubit state psi(x) that the classifier's feature map
prepares from |00> (H and U1(2 x_i) on both qubits, then CNOT, U1(2 (pi - x_0)(pi - x_1)),
CNOT; twice), for the fixed observable O = V^dagger (Z x Z) V, V a unitary drawn from a seeded
generator: a real number in [-1, 1] whose sign gives the class and whose size the distance
from the gap. The table is a plain float64 array (no pickled objects).

    python tools/generate_gap_value.py          rewrite the file
    python tools/generate_gap_value.py --check  exit 1 when the file differs from the table

The check allows rounding differences (1e-12): the QR factorisation and the products run
on the machine's BLAS, whose last bits differ between processors.
"""

import pathlib
import sys

import numpy as np

TARGET = pathlib.Path(__file__).resolve().parent.parent / "pytorvane" / "qnn" / "svm" / "gap_value.npy"
GRID = 200
SEED = 2024


def _observable():
    rng = np.random.default_rng(SEED)
    g = rng.standard_normal((4, 4)) + 1j * rng.standard_normal((4, 4))
    q, r = np.linalg.qr(g)
    v = q * (np.diag(r) / np.abs(np.diag(r)))
    return v.conj().T @ np.diag([1.0, -1.0, -1.0, 1.0]) @ v


def _feature_states(x0, x1):
    """The feature-map states of the angle pairs (x0, x1), as rows [..., 4]; amplitude index
    bit q is qubit q, so the pair phase acts on indices 2 (qubit 1 alone) and 3 (both)."""
    h = np.array([[1, 1], [1, -1]]) / np.sqrt(2)
    hh = np.kron(h, h)
    state = np.zeros(x0.shape + (4,), dtype=complex)
    state[..., 0] = 1
    # U1 on qubit 0 (bit 0) and qubit 1 (bit 1); CNOT U1(qubit 1) CNOT is a phase on odd parity.
    bits0, bits1 = np.array([0, 1, 0, 1]), np.array([0, 0, 1, 1])
    phase = 2 * x0[..., None] * bits0 + 2 * x1[..., None] * bits1
    pair = 2 * (np.pi - x0) * (np.pi - x1)
    phase = phase + pair[..., None] * (bits0 ^ bits1)
    for _ in range(2):
        state = state @ hh.T
        state = state * np.exp(1j * phase)
    return state


def gap_values():
    angles = 2 * np.pi * np.arange(GRID) / GRID
    x0, x1 = np.meshgrid(angles, angles, indexing="ij")
    states = _feature_states(x0, x1)
    return np.einsum("...i,ij,...j->...", states.conj(), _observable(), states).real


def main(argv):
    table = gap_values()
    if "--check" in argv:
        same = TARGET.exists() and np.allclose(np.load(TARGET), table, rtol=0, atol=1e-12)
        return 0 if same else 1
    np.save(TARGET, table, allow_pickle=False)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
