"""A dense reference simulator in plain torch (complex128), gate by gate.

States are [batch, 2, ..., 2] with wire w on axis w + 1 (wire 0 the most
significant bit of the flattened index). Angles are torch scalars or [batch]
tensors, so autograd through the reference gives the reference gradient.
"""

import torch

C128 = torch.complex128


def _half(theta):
    theta = torch.as_tensor(theta, dtype=torch.float64)
    return torch.cos(theta / 2).to(C128), torch.sin(theta / 2).to(C128)


def _mat(rows):
    """A [.., d, d] matrix from nested lists of scalars or [batch] tensors."""
    return torch.stack([torch.stack(row, -1) for row in rows], -2)


def rx(theta):
    c, s = _half(theta)
    return _mat([[c, -1j * s], [-1j * s, c]])


def ry(theta):
    c, s = _half(theta)
    return _mat([[c, -s], [s, c]])


def rz(theta):
    c, s = _half(theta)
    zero = torch.zeros_like(c)
    return _mat([[c - 1j * s, zero], [zero, c + 1j * s]])


def controlled(u):
    """The two-wire gate applying ``u`` to the second wire when the first is 1."""
    out = torch.zeros(u.shape[:-2] + (4, 4), dtype=C128)
    out[..., 0, 0] = out[..., 1, 1] = 1
    out[..., 2:, 2:] = u
    return out


H = torch.tensor([[1, 1], [1, -1]], dtype=C128) / 2 ** 0.5
X = torch.tensor([[0, 1], [1, 0]], dtype=C128)
Y = torch.tensor([[0, -1j], [1j, 0]], dtype=C128)
Z = torch.tensor([[1, 0], [0, -1]], dtype=C128)
CNOT = controlled(X)
CZ = controlled(Z)

FIXED = {"h": H, "cnot": CNOT, "cz": CZ}
ROTATIONS = {"rx": rx, "ry": ry, "rz": rz, "crx": lambda t: controlled(rx(t)), "crz": lambda t: controlled(rz(t))}


def gate_matrix(kind, theta=None):
    return FIXED[kind] if kind in FIXED else ROTATIONS[kind](theta)


def apply(state, u, wires):
    """``u`` ([d, d] or [batch, d, d]) on ``wires`` of every batch row."""
    k = len(wires)
    axes = [w + 1 for w in wires]
    front = list(range(1, k + 1))
    moved = state.movedim(axes, front)
    shape = moved.shape
    flat = moved.reshape(shape[0], 2 ** k, -1)
    flat = u @ flat if u.dim() == 2 else torch.bmm(u, flat)
    return flat.reshape(shape).movedim(front, axes)


def zero_state(n, batch=1):
    state = torch.zeros((batch,) + (2,) * n, dtype=C128)
    state.view(batch, -1)[:, 0] = 1
    return state


def basis_state(bits, batch=1):
    """The basis state whose wire w holds ``bits[w]``."""
    state = torch.zeros((batch,) + (2,) * len(bits), dtype=C128)
    state[(slice(None),) + tuple(bits)] = 1
    return state


def run(n, gates, batch=1, state=None):
    """Apply ``gates``, a list of (kind, wires, angle or None), to the zero state
    (or ``state``) of ``n`` wires."""
    state = zero_state(n, batch) if state is None else state
    for kind, wires, theta in gates:
        state = apply(state, gate_matrix(kind, theta), list(wires))
    return state


def z_weights(n):
    """Distinct weights per wire, so that a wrong wire shows in the loss."""
    return torch.linspace(1.0, -0.5, n, dtype=torch.float64)


def weighted_z(state, weights):
    """sum_b sum_w weights[w] <Z_w>_b of a batched state: a real scalar loss."""
    n = state.dim() - 1
    probs = (state.abs() ** 2).reshape(state.shape[0], -1).to(torch.float64)
    index = torch.arange(2 ** n)
    signs = torch.stack([1 - 2 * ((index >> (n - 1 - w)) & 1) for w in range(n)], -1).to(torch.float64)
    return (probs @ signs @ weights).sum()


def expectations(state, observables):
    """[batch, observables]: the expectation of each Pauli sum (``{"Z0 Y1": 0.5, ...}``) in each row of the
    batched ``state``."""
    n = state.dim() - 1
    flat = state.reshape(state.shape[0], -1)
    pauli = {"I": torch.eye(2, dtype=C128), "X": X, "Y": Y, "Z": Z}
    columns = []
    for obs in observables:
        total = 0
        for term, coefficient in obs.items():
            letters = dict((int(p[1:]), p[0]) for p in term.split())
            op = pauli[letters.get(0, "I")]
            for w in range(1, n):
                op = torch.kron(op, pauli[letters.get(w, "I")])
            total = total + coefficient * torch.einsum("bi,ij,bj->b", flat.conj(), op, flat).real
        columns.append(total)
    return torch.stack(columns, -1)
