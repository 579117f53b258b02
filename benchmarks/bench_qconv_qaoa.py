"""The MaxCut QAOA objective and the perceptron's construction against hand
written peers.

    python benchmarks/bench_qconv_qaoa.py [--quick] [--threads 1,8]

- QAOA, one objective evaluation at p = 3: ``QAOA(14, Hamiltonian_MaxCut(...))``
  on a 3-regular graph of 14 nodes (unit weights, graph seed 7), ours the
  gate-level program on the SDK stand-in, the peer a torch complex64 state
  vector with the same energy table: the cost layer as one diagonal phase,
  the mixer as 14 RX rotations on the reshaped state. Goal <= 1.0x.
- QAOA end to end: ``run(layer=3, N_random=2)`` (numpy seeded) against the
  same run in torch: the same draws, bounds, L-BFGS-B calls and best-so-far
  rules, its state vector in complex128 so that both take the same optimiser
  path; each side prints its objective evaluation counts per layer.
- QFilter(1, 2, 4): one epoch (forward, backward, Adam, mean-squared error)
  on 32 images of 1 x 8 x 8 in batches of 8, against torch batched over every
  (sample, channel pair, window) with autograd, goal <= 0.5x; and the
  per-window SDK road (``qcnn_circuit`` per window, +-pi/2 shifts, numpy Adam).
- QPatchConv((2, 4)): one epoch on [32, 1, 12, 12] in batches of 8 against
  torch batched over windows, goal <= 0.5x.
- Perceptron: ``QuantumNeuron()`` (65,536 SDK circuits and the 32,768 sign
  keys of one batched run) against one numpy computation of all 32,768 sign
  keys. Goal <= 1 s at 1 thread.

Each side saves its result and the side timed second checks it against the
other's before it is timed (for the epochs: the first batch's output and
weight gradient). Each library runs in a process of its own at 1
thread and at the core count (see _harness.py); the ratio is pytorvane's time
over the peer's better one.
"""

import contextlib
import io
import os
import tempfile
from itertools import combinations

import numpy as np

from _harness import Case, array, main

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


# ---- convolution epochs ----------------------------------------------------------------------------

IMAGES, BATCH, LR = 32, 8, 0.01


def _conv_data(kind):
    """(images, targets, start weights): QFilter(1, 2, 4) on [32, 1, 8, 8], QPatchConv((2, 4)) on
    [32, 1, 12, 12] (stride 1: 7 x 7 and 11 x 11 windows)."""
    if kind == "qfilter":
        return array((IMAGES, 1, 8, 8), seed=21), 0.5 * array((IMAGES, 2, 7, 7), seed=22), \
            0.5 * array((2, 1, 4, 1), seed=23)
    return array((IMAGES, 1, 12, 12), seed=24), 0.5 * array((IMAGES, 4, 11, 11), seed=25), \
        array((8,), seed=26)


def _conv_ours(kind):
    from pytorvane.nn import MeanSquaredError
    from pytorvane.optim import Adam
    from pytorvane.qnn.qcnn.qfilter import QFilter, QPatchConv
    from pytorvane.tensor import QTensor

    x, target, w = _conv_data(kind)
    layer = QFilter(1, 2, 4) if kind == "qfilter" else QPatchConv((2, 4))
    weights = layer.weights if kind == "qfilter" else layer.m_para
    weights.copy_value_from(QTensor(w))
    loss = MeanSquaredError()
    opt = Adam(layer.parameters(), lr=LR)
    batches = [(QTensor(x[i:i + BATCH]), QTensor(target[i:i + BATCH])) for i in range(0, IMAGES, BATCH)]

    def epoch():
        for xb, tb in batches:
            opt.zero_grad()
            loss(tb, layer(xb)).backward()
            opt.step()
        return weights.to_numpy()

    # Checked: the output and the weight gradient of the first batch (after Adam, a weight whose
    # gradient is zero would move by rounding noise scaled up to the step size).
    out = layer(batches[0][0])
    loss(batches[0][1], out).backward()
    _check(kind, "pytorvane", np.concatenate([out.to_numpy().ravel(), weights.grad.to_numpy().ravel()]),
           rtol=0, atol=2e-4)
    return epoch


def _template_ops(shape=(2, 4), num_qubits=4, seed=12):
    """The convolution's random template, drawn as the layer draws it: per layer K rotations
    (kind, wire, weight) then a CNOT (control, target) between two distinct wires."""
    rng = np.random.RandomState(seed)
    ops = []
    for layer in range(shape[0]):
        for k in range(shape[1]):
            ops.append((("X", "Y", "Z")[rng.randint(3)], int(rng.randint(num_qubits)), layer * shape[1] + k))
        control, target = (int(v) for v in rng.choice(num_qubits, 2, replace=False))
        ops.append(("CNOT", control, target))
    return ops


def _conv_torch(kind):
    import torch

    from bench_qmodels import _torch_machine

    Machine = _torch_machine()
    x, target, w = (torch.from_numpy(a) for a in _conv_data(kind))
    weights = torch.nn.Parameter(w.clone())
    opt = torch.optim.Adam([weights], lr=LR)
    index = np.arange(16)
    parity = torch.from_numpy((1.0 - 2.0 * (np.bitwise_count(index) & 1)).astype(np.float32))
    ops = _template_ops()

    def qfilter(xb):  # every (sample, output channel, input channel, window) a row
        n, c, cout = xb.shape[0], 1, weights.shape[0]
        patches = torch.nn.functional.unfold(xb, 2).reshape(n, c, 4, -1).transpose(2, 3)  # [N, C, P, 4]
        windows = patches.shape[2]
        pixels = patches[:, None].expand(n, cout, c, windows, 4).reshape(-1, 4)
        m = Machine(4, pixels.shape[0])
        for j in range(4):
            m.rot("Y", j, torch.arctan(pixels[:, j]))
            m.rot("Z", j, torch.arctan(pixels[:, j] ** 2))
        m.ring()
        for i in range(4):
            m.rot("Y", i, weights[None, :, :, None, i, 0].expand(n, cout, c, windows).reshape(-1))
        values = (m.s.real ** 2 + m.s.imag ** 2) @ parity
        return values.reshape(n, cout, c, 7, 7).sum(2)

    def patchconv(xb):  # every (sample, window) a row, the four <Z_k> from its state
        n = xb.shape[0]
        pixels = torch.nn.functional.unfold(xb, 2).transpose(1, 2).reshape(-1, 4)
        m = Machine(4, pixels.shape[0])
        for j in range(4):
            m.rot("Y", j, pixels[:, j])
        for op in ops:
            if op[0] == "CNOT":
                m.cnot(op[1], op[2])
            else:
                m.rot(op[0], op[1], weights[op[2]])
        return m.z().reshape(n, 11, 11, 4).permute(0, 3, 1, 2)

    forward = qfilter if kind == "qfilter" else patchconv
    batches = [(x[i:i + BATCH], target[i:i + BATCH]) for i in range(0, IMAGES, BATCH)]

    def epoch():
        for xb, tb in batches:
            opt.zero_grad()
            torch.nn.functional.mse_loss(forward(xb), tb).backward()
            opt.step()
        return weights.detach().numpy()

    out = forward(batches[0][0])
    torch.nn.functional.mse_loss(out, batches[0][1]).backward()
    _check(kind, "torch", np.concatenate([out.detach().numpy().ravel(), weights.grad.numpy().ravel()]),
           rtol=0, atol=2e-4)
    return epoch


def _qfilter_sdk_road():
    """The QFilter epoch window by window on the SDK (``qcnn_circuit``): forward one run per
    window, the weight gradient by +-pi/2 shifts, two runs per weight and window; numpy Adam."""
    import pybelmora3.core as bm3

    from pytorvane.qnn.qcnn.qfilter import _patches, qcnn_circuit

    x, target, w0 = _conv_data("qfilter")
    machine, qlist = bm3.CPUQVM(), range(4)
    state = {"w": w0.astype(np.float64), "m": np.zeros(w0.shape), "v": np.zeros(w0.shape), "t": 0}

    def values(patches, w):  # [N, Cout, OH*OW]
        n, c, p, _ = patches.shape
        return np.array([[[sum(qcnn_circuit(patches[i, ci, j], w[co, ci], machine, qlist) for ci in range(c))
                           for j in range(p)] for co in range(w.shape[0])] for i in range(n)])

    def gradient(xb, tb):
        w = state["w"]
        patches, _, _ = _patches(xb, w, (1, 1), (0, 0))
        out = values(patches, w)
        g = 2 * (out - tb.reshape(out.shape)) / out.size  # d mean-squared error / d output
        grad = np.zeros_like(w)
        for co, ci, k in np.ndindex(w.shape[:3]):
            for sign in (1, -1):
                shifted = w.copy()
                shifted[co, ci, k, 0] += sign * np.pi / 2
                for i in range(patches.shape[0]):
                    for j in range(patches.shape[2]):
                        grad[co, ci, k, 0] += sign * g[i, co, j] * qcnn_circuit(
                            patches[i, ci, j], shifted[co, ci], machine, qlist) / 2
        return out, grad

    def epoch():
        for i in range(0, IMAGES, BATCH):
            _, grad = gradient(x[i:i + BATCH], target[i:i + BATCH])
            state["t"] += 1
            state["m"] = 0.9 * state["m"] + 0.1 * grad
            state["v"] = 0.999 * state["v"] + 0.001 * grad ** 2
            m_hat, v_hat = state["m"] / (1 - 0.9 ** state["t"]), state["v"] / (1 - 0.999 ** state["t"])
            state["w"] = state["w"] - LR * m_hat / (np.sqrt(v_hat) + 1e-8)
        return state["w"]

    out, grad = gradient(x[:BATCH], target[:BATCH])
    _check("qfilter", "sdk_road", np.concatenate([out.ravel(), grad.ravel()]), rtol=0, atol=2e-4)
    return epoch


# ---- QAOA end to end --------------------------------------------------------------------------------

RUN_SEED = 2  # layer 2 clearly beats layer 1 on this seed (where it does not, run raises RuntimeError)


def qaoa_run_ours():
    from pytorvane.qnn.qaoa.qaoa import QAOA, Hamiltonian_MaxCut

    edges = _edges()
    with contextlib.redirect_stdout(io.StringIO()):
        hamiltonian = Hamiltonian_MaxCut(edge_list=edges, j_list=[1] * len(edges))

    def run():
        with contextlib.redirect_stdout(io.StringIO()):
            solver = QAOA(NODES, hamiltonian)
            np.random.seed(RUN_SEED)
            info, _, _ = solver.run(layer=3, N_random=2)
        return info

    info = run()
    print(f"    pytorvane: objective evaluations {info[3].astype(int).tolist()}, energies {info[0].round(6).tolist()}")
    _check("qaoarun", "pytorvane", info[0], rtol=0, atol=1e-4)
    return run


def qaoa_run_torch():
    """``QAOA.run(layer=3, N_random=2)`` with the torch objective: the same draws, bounds,
    L-BFGS-B calls and best-so-far rules, and the probability of the optimal strings at every
    replacement. In complex128: with complex64 the finite-difference gradients (eps 0.001) of a
    float32 energy take the optimiser down another path, whose layer 2 need not beat layer 1."""
    import torch
    from scipy.optimize import minimize

    edges = _edges()
    index = np.arange(2**NODES)
    bits = (index[:, None] >> np.arange(NODES)) & 1
    table = -sum((bits[:, i] != bits[:, j]).astype(np.float64) for i, j in edges)
    energies = torch.from_numpy(table)
    ground = table.min()
    optimal = torch.from_numpy(np.flatnonzero(table == ground))

    def probabilities(params):
        p = len(params) // 2
        state = torch.full((2**NODES,), 2 ** (-NODES / 2), dtype=torch.complex128)
        for b, g in zip(params[:p], params[p:]):
            state = state * torch.polar(torch.ones_like(energies), -float(g) * energies)
            c, s = np.cos(b), -1j * np.sin(b)
            rx = torch.tensor([[c, -s], [-s, c]], dtype=torch.complex128)
            for q in range(NODES):
                state = torch.einsum("ab,ibj->iaj", rx, state.reshape(2 ** (NODES - 1 - q), 2, 2**q))
            state = state.reshape(-1)
        return (state.abs() ** 2).double()

    def run():
        evaluations = []

        def expectation(params):
            energy = float(probabilities(params) @ energies)
            evaluations.append(energy)
            return energy

        np.random.seed(RUN_SEED)
        period_beta, period_gamma = 0.25 * np.pi, np.pi
        exp_opt = expectation([0, 0])
        beta_opt = gamma_opt = beta_1 = gamma_1 = []
        info = np.zeros([4, 3])
        poss = 0
        for p in range(1, 4):
            for _ in range(2 if p <= 2 else 1):
                if p == 1:
                    start = list(np.random.uniform(0, period_beta, 1)) + list(np.random.uniform(0, period_gamma, 1))
                    bound = [(0, period_beta)] + [(0, period_gamma)]
                elif p == 2:
                    start = list(beta_1) + list(np.random.uniform(0, period_beta, 1)) + list(gamma_1) + \
                        list(np.random.uniform(0, period_gamma, 1))
                    bound = [(0, period_beta)] * 2 + [(0, period_gamma)] * 2
                else:
                    q = len(beta_opt)
                    start = [beta_opt[0]] + [(i / q) * beta_opt[i - 1] + ((q - i) / q) * beta_opt[i]
                                             for i in range(1, q)] + [beta_opt[-1]]
                    start += [gamma_opt[0]] + [(i / q) * gamma_opt[i - 1] + ((q - i) / q) * gamma_opt[i]
                                               for i in range(1, q)] + [gamma_opt[-1]]
                    bound = [(0, period_beta)] * p + [(0, 2 * period_gamma)] * p
                final = minimize(expectation, [float(v) for v in start], jac=False, bounds=bound,
                                 method="L-BFGS-B", tol=1e-5, options={"eps": 0.001})
                exp_inter = expectation(final.x)
                if p > 2 or exp_inter < exp_opt:
                    exp_opt = exp_inter
                    if p == 1:
                        beta_1, gamma_1 = list(final.x[:p]), list(final.x[p:])
                    else:
                        beta_opt, gamma_opt = list(final.x[:p]), list(final.x[p:])
                    poss = float(probabilities(list(final.x))[optimal].sum())
            info[:, p - 1] = exp_opt, 1 - exp_opt / ground, poss, len(evaluations)
        return info

    info = run()
    print(f"    torch: objective evaluations {info[3].astype(int).tolist()}, energies {info[0].round(6).tolist()}")
    _check("qaoarun", "torch", info[0], rtol=0, atol=1e-4)
    return run


def cases():
    return [Case("qaoa objective p=3, 14 qubits", pytorvane=qaoa_ours, torch=qaoa_torch),
            Case("qaoa run(layer=3, N_random=2), 14 qubits", pytorvane=qaoa_run_ours, torch=qaoa_run_torch),
            Case("QFilter(1,2,4) epoch 32x[1,8,8] batches of 8", pytorvane=(_conv_ours, "qfilter"),
                 torch=(_conv_torch, "qfilter"), sdk_road=_qfilter_sdk_road),
            Case("QPatchConv((2,4)) epoch 32x[1,12,12] batches of 8", pytorvane=(_conv_ours, "patchconv"),
                 torch=(_conv_torch, "patchconv")),
            Case("QuantumNeuron() vs numpy keys", pytorvane=neuron_ours, numpy=neuron_numpy)]


if __name__ == "__main__":
    main(cases)
