"""One epoch of the quantum GAN trainer against the same training written by
hand in torch.

    python benchmarks/bench_qgan.py [--quick] [--threads 1,8]

Workload: ``QGANAPI(data, num_qubits=3, batch_size=2000, num_epochs=1,
reps=1)`` on 10,000 log-normal samples clipped to the default bounds, that is
5 mini-batches, each with a discriminator step, a generator step and the
metric. Ours runs the circuit on the SDK stand-in with the parameter-shift
gradient (1 + 2 P circuit runs per mini-batch for the generator, plus one for
the metric); the peer runs the same 3-qubit ansatz on a hand-written torch
state-vector simulator with autograd, the same discriminator (Linear,
LeakyReLU, Sigmoid) and Adam with the same settings. Both start from the same
weights and shuffle alike; the side timed second checks that its losses match
the other side's before it is timed. Goal <= 1.0x.

Each library runs in a process of its own at 1 thread and at the core count
(see _harness.py); the ratio is pytorvane's time over torch's better one.
"""

import os
import tempfile

import numpy as np

from _harness import Case, array, main

QUBITS, REPS, BATCH = 3, 1, 2000


def _data():
    return np.clip(np.random.default_rng(0).lognormal(1.0, 1.0, 10_000), 0, 2**QUBITS - 1)


def _initial():
    shapes = {"mlp1.weights": (50, 1), "mlp1.bias": (50,), "mlp2.weights": (20, 50), "mlp2.bias": (20,),
              "mlp3.weights": (1, 20), "mlp3.bias": (1,), "generator": (QUBITS * (REPS + 1),)}
    return {name: 0.2 * array(shape, seed=i + 3) for i, (name, shape) in enumerate(shapes.items())}


def _check(lib, losses):
    folder = os.path.join(tempfile.gettempdir(), f"bench_qgan_{os.getppid()}")
    os.makedirs(folder, exist_ok=True)
    np.save(os.path.join(folder, f"{lib}.npy"), losses)
    other = os.path.join(folder, f"{'torch' if lib == 'pytorvane' else 'pytorvane'}.npy")
    if os.path.exists(other) and not np.allclose(losses, np.load(other), rtol=1e-3, atol=1e-4):
        raise AssertionError(f"losses differ: {losses} against {np.load(other)}")


def ours():
    import contextlib
    import io

    from pytorvane.qnn.qgan.qgen_tools import QGANAPI
    from pytorvane.tensor import QTensor

    def epoch(record=None):
        gan = QGANAPI(_data(), num_qubits=QUBITS, batch_size=BATCH, num_epochs=1, reps=REPS, if_save_param_dir=None)
        params = dict(gan._discriminator.named_parameters())
        for name, v in _initial().items():
            target = gan._generator.qgenrator.m_para if name == "generator" else params[name]
            target.copy_value_from(QTensor(v))
        np.random.seed(1)
        losses = []
        if record is not None:  # the losses of every mini-batch, for the check
            original = gan._fun_of_update_results

            def keep(old):
                losses.append((gan._ret["d_loss"], gan._ret["g_loss"]))
                return original(old)

            gan._fun_of_update_results = keep
        with contextlib.redirect_stdout(io.StringIO()):
            gan.train()
        return np.array(losses)

    _check("pytorvane", epoch(record=True))
    return epoch


def theirs():
    import torch

    init = _initial()
    n = QUBITS
    grid = torch.linspace(0, 2**n - 1, 2**n).reshape(-1, 1)
    bits = (np.arange(2**n)[:, None] >> np.arange(n)) & 1  # state j: qubit q holds bit q of j
    zsign = {}

    def probabilities(w):
        """The ansatz's probabilities, entry j for the state that sets qubit q to bit q of j."""
        s = torch.full((2**n,), 2 ** (-n / 2), dtype=torch.complex64)  # the Hadamard layer on |0..0>
        k = 0
        for layer in range(REPS + 1):
            if layer:
                for a, b in [(n - 1, 0)] + [(i, i + 1) for i in range(n - 1)]:
                    key = (a, b)
                    if key not in zsign:
                        both = bits[:, a] & bits[:, b]
                        zsign[key] = torch.from_numpy((1 - 2 * both).astype(np.float32))
                    s = s * zsign[key]
            for q in range(n):
                c, sn = torch.cos(w[k] / 2), torch.sin(w[k] / 2)
                m = torch.stack([torch.stack([c, -sn]), torch.stack([sn, c])]).to(torch.complex64)
                # qubit q is bit q of the index: axis n - 1 - q of the [2] * n view
                view = s.reshape([2] * n).movedim(n - 1 - q, 0)
                s = torch.tensordot(m, view, dims=([1], [0])).movedim(0, n - 1 - q).reshape(-1)
                k += 1
        return (s.real**2 + s.imag**2).reshape(1, -1)

    def discriminator():
        net = torch.nn.Sequential(torch.nn.Linear(1, 50), torch.nn.LeakyReLU(0.2), torch.nn.Linear(50, 20),
                                  torch.nn.LeakyReLU(0.2), torch.nn.Linear(20, 1), torch.nn.Sigmoid())
        with torch.no_grad():
            for layer, name in zip((net[0], net[2], net[4]), ("mlp1", "mlp2", "mlp3")):
                layer.weight.copy_(torch.from_numpy(init[name + ".weights"]))
                layer.bias.copy_(torch.from_numpy(init[name + ".bias"]))
        return net

    def cross_entropy(weights, x, gt):
        floor = torch.full_like(x, 1e-4)
        y = torch.log(torch.maximum(floor, x)) * gt + torch.log(torch.maximum(floor, 1 - x)) * (1 - gt)
        return -(weights.reshape(1, -1) @ y.reshape(-1, 1))

    def epoch(record=None):
        data = _data().astype(np.float32)
        keep = (data >= -0.5) & (data <= 2**n - 0.5)
        # Onto the nearest grid value, a tie to the lower one, as the trainer does.
        data = np.searchsorted(np.arange(2**n), data[keep] - 0.5).reshape(-1, 1).astype(np.float32)
        prob_data = np.array([np.mean(data == v) for v in range(2**n)])
        w = torch.nn.Parameter(torch.from_numpy(init["generator"]))
        net = discriminator()
        opt_g = torch.optim.Adam([w], lr=0.001, betas=(0.7, 0.99), eps=1e-6, amsgrad=True)
        opt_d = torch.optim.Adam(net.parameters(), lr=0.0001, amsgrad=True)
        np.random.seed(1)
        np.random.shuffle(data)
        losses = []
        for index in range(0, len(data) - BATCH + 1, BATCH):
            real = torch.from_numpy(data[index:index + BATCH])
            gprob = probabilities(w)
            loss_real = cross_entropy(torch.ones(BATCH) / BATCH, net(real), torch.ones(BATCH, 1))
            fake = net(grid)
            loss_d = (loss_real + cross_entropy(gprob.detach(), fake, torch.zeros_like(fake))) / 2
            opt_d.zero_grad()
            loss_d.backward()
            opt_d.step()
            opt_g.zero_grad()
            loss_g = -(gprob @ torch.log(torch.maximum(torch.full((2**n, 1), 1e-4), net(grid))))
            loss_g.backward()
            opt_g.step()
            with torch.no_grad():  # the metric the trainer watches
                p = probabilities(w).reshape(-1).double().numpy()
                p = np.where(p == 0, 1e-8, p)
                p, r = p / p.sum(), np.where(prob_data == 0, 1e-10, prob_data)
                np.sum(p * np.log(p / (r / r.sum())))
            losses.append((round(float(loss_d), 4), round(float(loss_g), 4)))
        return np.array(losses)

    _check("torch", epoch(record=True))
    return epoch


def cases():
    return [Case("QGANAPI 3 qubits, 1 epoch of 5 batches of 2000", pytorvane=ours, torch=theirs)]


if __name__ == "__main__":
    main(cases)
