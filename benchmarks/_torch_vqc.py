"""A layered circuit hand-written in torch the way a user who wants speed
writes it, for the peers of the layered-circuit rows: L layers of RX, RY, RZ
on every wire and a ring of CNOTs (wire w controls wire w + 1), on a batch of
states [B, 2**n] (wire 0 the most significant bit of an amplitude's index).

- The 2x2 matrices of every RX and RY of the circuit come from one cos and
  one sin of all their angles, combined with the two generators at once.
- Each 2x2 acts on the leading wire of the flat state seen as [B, 2, K] and
  the result comes out as [B, K, 2] (one matmul): that wire moves to the
  end, so after n gates the wires are back in order.
- The RZs of a layer are one diagonal, exp(-i/2 sum_w theta_w z_w(x)) for
  every index x, multiplied into the state.
- The CNOT ring is one precomputed permutation of the indices (one gather).

Torch is imported inside the functions only: the harness times every
library in a process of its own.
"""

import numpy as np


def z_signs(n):
    """[2**n, n]: +1 where wire w of index x is 0, -1 where it is 1."""
    x = np.arange(2**n)[:, None]
    return 1.0 - 2.0 * ((x >> (n - 1 - np.arange(n))) & 1)


def ring_permutation(n):
    """The gather indices that apply CNOT(w, w + 1 mod n) for w = 0 .. n-1."""
    idx = np.arange(2**n)
    perm = idx.copy()
    for c in range(n):
        bit_c, bit_t = 1 << (n - 1 - c), 1 << (n - 1 - (c + 1) % n)
        perm = perm[np.where(idx & bit_c, idx ^ bit_t, idx)]
    return perm


def layered_circuit(n, dtype):
    """(circuit, signs): circuit(theta [L, 3, n] real, psi [B, 2**n] of the
    complex ``dtype``) gives the final states [B, 2**n]; signs [2**n, n]
    turns their probabilities into <Z_i>."""
    import torch

    real = torch.float64 if dtype == torch.complex128 else torch.float32
    signs = torch.tensor(z_signs(n), dtype=real)
    perm = torch.tensor(ring_permutation(n))
    eye = torch.eye(2, dtype=dtype)
    # Transposed, as they multiply the state from the right: the generators -iX, -iY.
    gens = torch.tensor([[[0, -1j], [-1j, 0]], [[0, 1], [-1, 0]]], dtype=dtype)[:, None]

    def circuit(theta, psi):
        layers, b = theta.shape[0], psi.shape[0]
        half = theta[:, :2] / 2
        c = torch.cos(half).to(dtype)[..., None, None]
        s = torch.sin(half).to(dtype)[..., None, None]
        mats = (c * eye + s * gens).reshape(-1, 2, 2).unbind(0)  # [layer, kind, wire]
        phases = torch.polar(torch.ones((), dtype=real), (theta[:, 2] @ signs.T) * -0.5)  # [L, 2**n]
        for layer in range(layers):
            for k in range(2):
                base = (layer * 2 + k) * n
                for w in range(n):
                    psi = (psi.view(b, 2, -1).transpose(1, 2) @ mats[base + w]).view(b, -1)
            psi = (psi * phases[layer]).index_select(1, perm)
        return psi

    return circuit, signs


def expectations(psi, signs):
    """<Z_i> of every wire, [B, n]."""
    return (psi.real ** 2 + psi.imag ** 2) @ signs


def product_state(angles, dtype):
    """What RY(angles[:, w]) on every wire makes of |0...0>, built directly
    from cos/sin: [B, 2**n]."""
    import torch

    b, n = angles.shape
    amps = torch.stack([torch.cos(angles / 2), torch.sin(angles / 2)], -1)  # [B, n, 2]
    psi = amps[:, 0]
    for w in range(1, n):
        psi = (psi[:, :, None] * amps[:, w, None, :]).reshape(b, -1)
    return psi.to(dtype)
