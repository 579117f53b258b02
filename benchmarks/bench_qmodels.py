"""The ready-made quantum models against the same models written in torch: a
hand-written batched state-vector simulator (complex64, each gate a small
matrix product on the reshaped states, CNOT a permutation of amplitudes) and
torch autograd, with Adam.

    python benchmarks/bench_qmodels.py [--quick] [--filter TEXT] [--threads 1,8]

Each library runs in a process of its own at 1 thread and at the core count
(see _harness.py); the ratio is pytorvane's time over torch's better one.
Both sides start from the same weights; the side timed second checks that its
first result equals the other side's before it is timed (a mismatch is
reported as the case's error).

Cases and goals:
- QMemCell(4, 4, 8, 32), one training step (forward, backward, Adam) on
  [32, 16, 8]: <= 0.5x.
- QPatchConv(2, 4, (2, 2)), forward and backward on [16, 1, 28, 28]: seeded
  (one circuit, every patch a row of one machine) against torch batched the
  same way, <= 0.5x; unseeded (a circuit per patch) against torch looping over
  the patches, <= 0.5x.
- QRecur(4, 4, 4, 20), one training step on [32, 16, 4]: reported.
"""

import os
import tempfile

import numpy as np

from _harness import Case, array, main

SEED = 1234  # the package seed of the seeded convolution, and of its circuit on the torch side


# ---- checking both sides against each other -----------------------------------------------------------


def _check(case, lib, result):
    """Keep ``result`` for the other side; compare with its result when that side ran first."""
    folder = os.path.join(tempfile.gettempdir(), f"bench_qmodels_{os.getppid()}")
    os.makedirs(folder, exist_ok=True)
    np.save(os.path.join(folder, f"{case}.{lib}.npy"), result)
    other = os.path.join(folder, f"{case}.{'torch' if lib == 'pytorvane' else 'pytorvane'}.npy")
    if os.path.exists(other):
        theirs = np.load(other)
        if not np.allclose(result, theirs, atol=2e-4):
            raise AssertionError(f"{case}: results differ by {np.abs(result - theirs).max():.3g}")


def _weights(shapes):
    """Fixed values for each named weight, the same on both sides; small enough
    that the recurrence is not chaotic, so float32 rounding stays small."""
    return {name: 0.3 * array(shape, seed=i + 11) for i, (name, shape) in enumerate(shapes.items())}


def _cell_shapes(kind, q, input_size, hidden):
    concat = input_size + hidden
    blocks = ["VQC_hidden"] if kind == "QRecur" else ["VQC_forget", "VQC_input", "VQC_update", "VQC_output"]
    shapes = {"clayer_in.weights": (q, concat), "clayer_in.bias": (q,)}
    shapes.update({f"{b}.weights": ((q,) if kind == "QRecur" else (1, q)) for b in blocks})
    shapes.update({"clayer_out.weights": (hidden, q), "clayer_out.bias": (hidden,)})
    return shapes


def _patch_ops(draws, shape, n=4, ratio=0.3):
    """The random circuit's gates in the layer's order of draws."""
    ops = []
    for layer in range(shape[0]):
        i = 0
        while i < shape[1]:
            if draws.random() > ratio:
                axis = str(draws.choice(["X", "Y", "Z"]))
                ops.append((axis, int(draws.choice(n, size=1, replace=False)[0]), layer, i))
                i += 1
            else:
                pair = draws.choice(n, size=2, replace=False)
                ops.append(("CNOT", int(pair[0]), int(pair[1])))
    return ops


# ---- pytorvane ----------------------------------------------------------------------------------------


def _set_named(model, values):
    from pytorvane.tensor import QTensor

    params = dict(model.named_parameters())
    for name, v in values.items():
        params[name].copy_value_from(QTensor(v))


def ours_cell(kind, q, input_size, hidden, batch, steps):
    from pytorvane.optim import Adam
    from pytorvane.qnn.qmemcell import QMemCell
    from pytorvane.qnn.qrecur import QRecur
    from pytorvane.tensor import QTensor

    cls = {"QRecur": QRecur, "QMemCell": QMemCell}[kind]
    model = cls(q, q, input_size, hidden)
    _set_named(model, _weights(_cell_shapes(kind, q, input_size, hidden)))
    x = QTensor(array((batch, steps, input_size)))
    _check(kind, "pytorvane", model(x)[0].to_numpy())
    opt = Adam(model.parameters(), lr=0.01)

    def step():
        opt.zero_grad()
        model(x)[0].sum().backward()
        opt.step()

    return step


def ours_conv(seeded, batch=16, size=28):
    import pytorvane.utils as utils
    from pytorvane import _core
    from pytorvane.qnn.quan.qpatchconv import QPatchConv
    from pytorvane.tensor import QTensor

    _core.torvane.set_random_seed(SEED if seeded else utils._UNSEEDED)
    layer = QPatchConv(2, 4, (2, 2))
    layer.weights.copy_value_from(QTensor(array((2, 4), seed=5)))
    x = QTensor(array((batch, 1, size, size), seed=6))
    np.random.seed(0)
    _check(f"conv seeded={seeded}", "pytorvane", layer(x).to_numpy())
    return lambda: layer(x).sum().backward()


# ---- torch ----------------------------------------------------------------------------------------------


def _torch_machine():
    import torch

    zsign_cache, perm_cache = {}, {}

    class Machine:
        """``batch`` states of ``n`` wires (wire 0 the most significant bit), from |0...0>."""

        def __init__(self, n, batch):
            s = torch.zeros(batch, 2**n, dtype=torch.complex64)
            s[:, 0] = 1
            self.n, self.batch, self.s = n, batch, s

        def rot(self, axis, wire, theta):
            t = theta.reshape(-1, 1, 1) / 2
            c, s = torch.cos(t).to(torch.complex64), torch.sin(t).to(torch.complex64)
            if axis == "X":
                m = torch.cat([torch.cat([c, -1j * s], 2), torch.cat([-1j * s, c], 2)], 1)
            elif axis == "Y":
                m = torch.cat([torch.cat([c, -s], 2), torch.cat([s, c], 2)], 1)
            else:
                zero = torch.zeros_like(c)
                m = torch.cat([torch.cat([c - 1j * s, zero], 2), torch.cat([zero, c + 1j * s], 2)], 1)
            state = self.s.reshape(self.batch, 2**wire, 2, -1)
            self.s = torch.matmul(m.unsqueeze(1), state).reshape(self.batch, -1)

        def cnot(self, control, target):
            key = (self.n, control, target)
            if key not in perm_cache:
                idx = np.arange(2**self.n)
                flip = (idx >> (self.n - 1 - control)) & 1
                perm_cache[key] = torch.from_numpy(idx ^ (flip << (self.n - 1 - target)))
            self.s = self.s[:, perm_cache[key]]

        def ring(self):
            if self.n > 2:
                for j in range(self.n):
                    self.cnot(j, (j + 1) % self.n)
            elif self.n == 2:
                self.cnot(0, 1)

        def z(self):
            if self.n not in zsign_cache:
                idx = np.arange(2**self.n)[:, None]
                bits = (idx >> (self.n - 1 - np.arange(self.n))) & 1
                zsign_cache[self.n] = torch.from_numpy((1 - 2 * bits).astype(np.float32))
            return (self.s.real**2 + self.s.imag**2) @ zsign_cache[self.n]

    return Machine


def theirs_cell(kind, q, input_size, hidden, batch, steps):
    import torch

    Machine = _torch_machine()
    values = _weights(_cell_shapes(kind, q, input_size, hidden))
    concat = input_size + hidden
    layer_axis = "X" if kind == "QRecur" else "Y"

    class Block(torch.nn.Module):
        def __init__(self, w):
            super().__init__()
            self.weights = torch.nn.Parameter(torch.from_numpy(w).reshape(-1, q))

        def forward(self, u):
            m = Machine(q, u.shape[0])
            for i in range(u.shape[1]):
                m.rot("X", i % q, u[:, i])
            for row in self.weights:
                for j in range(q):
                    m.rot(layer_axis, j, row[j])
                m.ring()
            return m.z()

    class Cell(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.clayer_in = torch.nn.Linear(concat, q)
            self.clayer_out = torch.nn.Linear(q, hidden)
            self.names = [n.split(".")[0] for n in values if n.startswith("VQC_")]
            for name in self.names:
                setattr(self, name, Block(values[name + ".weights"]))
            with torch.no_grad():
                for layer in ("clayer_in", "clayer_out"):
                    getattr(self, layer).weight.copy_(torch.from_numpy(values[layer + ".weights"]))
                    getattr(self, layer).bias.copy_(torch.from_numpy(values[layer + ".bias"]))

        def forward(self, x):
            h = torch.zeros(x.shape[0], hidden)
            c = torch.zeros(x.shape[0], hidden)
            outs = []
            for t in range(x.shape[1]):
                y = self.clayer_in(torch.cat([h, x[:, t]], 1))
                if kind == "QRecur":
                    h = torch.tanh(self.clayer_out(self.VQC_hidden(y)))
                else:
                    f, i, g, o = (self.clayer_out(getattr(self, name)(y)) for name in self.names)
                    c = torch.sigmoid(f) * c + torch.sigmoid(i) * torch.tanh(g)
                    h = torch.sigmoid(o) * torch.tanh(c)
                outs.append(h)
            return torch.stack(outs, 1)

    model = Cell()
    x = torch.from_numpy(array((batch, steps, input_size)))
    _check(kind, "torch", model(x).detach().numpy())
    opt = torch.optim.Adam(model.parameters(), lr=0.01)

    def step():
        opt.zero_grad()
        model(x).sum().backward()
        opt.step()

    return step


def theirs_conv(seeded, batch=16, size=28):
    import torch

    Machine = _torch_machine()
    weights = torch.nn.Parameter(torch.from_numpy(array((2, 4), seed=5)))
    x = torch.from_numpy(array((batch, 1, size, size), seed=6))
    n = size // 2
    pixels = [(0, 0), (0, 1), (1, 0), (1, 1)]

    def circuit(m, ops):
        for op in ops:
            if op[0] == "CNOT":
                m.cnot(op[1], op[2])
            else:
                m.rot(op[0], op[1], weights[op[2], op[3]])

    if seeded:
        ops = _patch_ops(np.random.RandomState(SEED), (2, 4))

        def forward():
            m = Machine(4, batch * n * n)
            for wire, (r, c) in enumerate(pixels):
                m.rot("Y", wire, x[:, 0, r::2, c::2].reshape(-1))
            circuit(m, ops)
            return m.z().reshape(batch, n, n, 4).permute(0, 3, 1, 2)
    else:
        def forward():
            maps = []
            for hi in range(0, size - 1, 2):
                for wi in range(0, size - 1, 2):
                    m = Machine(4, batch)
                    for wire, (r, c) in enumerate(pixels):
                        m.rot("Y", wire, x[:, 0, hi + r, wi + c])
                    circuit(m, _patch_ops(np.random, (2, 4)))
                    maps.append(m.z())
            return torch.stack(maps, 2).reshape(batch, 4, n, n)

    np.random.seed(0)
    _check(f"conv seeded={seeded}", "torch", forward().detach().numpy())
    return lambda: forward().sum().backward()


def cases():
    return [
        Case("QMemCell(4,4,8,32) train step [32,16,8]",
             pytorvane=(ours_cell, "QMemCell", 4, 8, 32, 32, 16), torch=(theirs_cell, "QMemCell", 4, 8, 32, 32, 16)),
        Case("QPatchConv(2,4,(2,2)) seeded fwd+bwd [16,1,28,28]",
             pytorvane=(ours_conv, True), torch=(theirs_conv, True)),
        Case("QPatchConv(2,4,(2,2)) unseeded fwd+bwd [16,1,28,28]",
             pytorvane=(ours_conv, False), torch=(theirs_conv, False)),
        Case("QRecur(4,4,4,20) train step [32,16,4]",
             pytorvane=(ours_cell, "QRecur", 4, 4, 20, 32, 16), torch=(theirs_cell, "QRecur", 4, 4, 20, 32, 16)),
    ]


if __name__ == "__main__":
    main(cases)
