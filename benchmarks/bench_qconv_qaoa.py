"""The MaxCut QAOA objective and the perceptron's construction against hand
written peers.

    python benchmarks/bench_qconv_qaoa.py [--quick] [--threads 1,8]

- QAOA, one objective evaluation at p = 3: ``QAOA(14, Hamiltonian_MaxCut(...))``
  on a 3-regular graph of 14 nodes (unit weights, graph seed 7), ours the
  gate-level program on the SDK stand-in, the peer a torch complex64 state
  vector with the same energy table: the cost layer as one diagonal phase,
  the mixer as 14 RX rotations on the reshaped state. Goal <= 1.0x.
- Perceptron: ``QuantumNeuron()`` (65,536 SDK circuits and the 32,768 sign
  keys of one batched run) against one numpy computation of all 32,768 sign
  keys. Goal <= 1 s at 1 thread.

Each side saves its result and the side timed second checks it against the
other's before it is timed. Each library runs in a process of its own at 1
thread and at the core count (see _harness.py); the ratio is pytorvane's time
over the peer's better one.
"""

import contextlib
import io
import os
import tempfile
from itertools import combinations

import numpy as np

from _harness import Case, main

NODES, P = 14, 3
ANGLES = np.array([0.31, 0.52, 0.17, 0.83, 0.44, 0.27])  # betas, then gammas


def _check(name, lib, value, rtol=1e-5, atol=1e-6):
    folder = os.path.join(tempfile.gettempdir(), f"bench_qconv_qaoa_{os.getppid()}")
    os.makedirs(folder, exist_ok=True)
    np.save(os.path.join(folder, f"{name}_{lib}.npy"), value)
    for other in os.listdir(folder):
        if other.startswith(name + "_") and other != f"{name}_{lib}.npy":
            theirs = np.load(os.path.join(folder, other))
            if theirs.shape != np.shape(value) or not np.allclose(value, theirs, rtol=rtol, atol=atol):
                raise AssertionError(f"{name}: {lib} differs from {other}")


def _edges():
    import networkx

    return list(networkx.random_regular_graph(3, NODES, seed=7).edges)


# ---- QAOA ----------------------------------------------------------------------------------------


def qaoa_ours():
    from pytorvane.qnn.qaoa.qaoa import QAOA, Hamiltonian_MaxCut

    edges = _edges()
    with contextlib.redirect_stdout(io.StringIO()):
        solver = QAOA(NODES, Hamiltonian_MaxCut(edge_list=edges, j_list=[1] * len(edges)))
    _check("qaoa", "pytorvane", np.array([solver.expectation(ANGLES)]))

    def evaluate():
        solver.iter_exp.clear()
        return solver.expectation(ANGLES)

    return evaluate


def qaoa_torch():
    import torch

    edges = _edges()
    index = np.arange(2**NODES)
    bits = (index[:, None] >> np.arange(NODES)) & 1  # qubit q is bit q of the index
    table = -sum((bits[:, i] != bits[:, j]).astype(np.float64) for i, j in edges)  # minus the cut
    energies = torch.from_numpy(table)
    phases = torch.from_numpy(table.astype(np.float32))

    def expectation(params):
        beta, gamma = params[:P], params[P:]
        state = torch.full((2**NODES,), 2 ** (-NODES / 2), dtype=torch.complex64)
        for b, g in zip(beta, gamma):
            state = state * torch.polar(torch.ones_like(phases), -g * phases)
            c, s = np.cos(b), -1j * np.sin(b)  # RX(-2 beta) = cos(beta) I + i sin(beta) X
            rx = torch.tensor([[c, -s], [-s, c]], dtype=torch.complex64)
            for q in range(NODES):  # axis NODES-1-q of the reshaped state is qubit q
                state = state.reshape(2 ** (NODES - 1 - q), 2, 2**q)
                state = torch.einsum("ab,ibj->iaj", rx, state)
            state = state.reshape(-1)
        return float((state.abs() ** 2).double() @ energies)

    _check("qaoa", "torch", np.array([expectation(ANGLES)]))
    return lambda: expectation(ANGLES)


# ---- perceptron ----------------------------------------------------------------------------------


def neuron_ours():
    from pytorvane.qnn.qp.qperceptron import QuantumNeuron

    _check("keys", "pytorvane", np.array(list(QuantumNeuron().input_state_cir_dict)))
    return QuantumNeuron


def neuron_numpy():
    # one gate per placement, its pattern list and digit; row ((i3*16 + i2)*64 + icz)*16 + iz
    places = [[(q,) for q in range(4)], list(combinations(range(4), 2)), list(combinations(range(4), 3)),
              [tuple(range(4))]]
    amplitude = np.arange(16)

    def keys():
        rows = np.arange(32768)
        digits, ones, stride = [], [], 1
        for kind in places:
            m = len(kind)
            pattern = (rows // stride) % (2**m)
            stride *= 2**m
            for j, qubits in enumerate(kind):  # digit j of pattern i is bit m-1-j of i
                digits.append((pattern >> (m - 1 - j)) & 1)
                ones.append(np.all([(amplitude >> q) & 1 for q in qubits], axis=0))
        parity = (np.stack(digits, 1) @ np.stack(ones).astype(np.int64)) & 1
        return 1 - parity

    _check("keys", "numpy", keys())
    return keys


def cases():
    return [Case("qaoa objective p=3, 14 qubits", pytorvane=qaoa_ours, torch=qaoa_torch),
            Case("QuantumNeuron() vs numpy keys", pytorvane=neuron_ours, numpy=neuron_numpy)]


if __name__ == "__main__":
    main(cases)
