"""The circuits of the distributed adjoint tests, for the rank scripts and
the local tests: one model class over any machine (the single-process
QEngine, the distributed one, or their torch flavours), so that the same
circuit, parameters and input run on each."""

import numpy as np

import pytorvane.qnn.vqc as vqc
from pytorvane.qnn.vqc import MeasureAll, QModule

# Two outputs of several terms; the last term of the first output spans every
# qubit (more than a shard holds at once on four ranks of four qubits).
OBS = [{"Z0": 0.7, "X1 Y2": -0.4, "Y0 X1 Y2 Z3": 0.9}, {"Y3": 1.2, "X0 Z3": 0.5, "I2": 0.25, "Z1 Z2": -0.3}]


TRAINED = ("ry", "rx", "crx", "u3")  # in the order of the model's parameters


def initial_params(n, seed):
    """Trainable angles: one RY and one RX per wire, a CRX, a U3; frozen: one RZ."""
    rng = np.random.default_rng(seed)
    sizes = {"ry": n, "rx": n, "crx": 1, "u3": 3, "frozen": 1}
    return {key: rng.uniform(-2, 2, size=size) for key, size in sizes.items()}


class Circuit(QModule):
    """An RY/RZ encoding of the input, trainable rotations on every wire, a
    frozen rotation, a CNOT ring, a trained CRX between the first and last
    wires and a U3, then ``MeasureAll(obs)``."""

    def __init__(self, machine, params, obs=OBS, gate_module=vqc):
        super().__init__()
        self.qm = machine
        n, dtype = machine.num_wires, machine.dtype
        g = gate_module
        self.ry = [g.RY(has_params=True, trainable=True, init_params=float(a), wires=w, dtype=dtype)
                   for w, a in enumerate(params["ry"])]
        self.rx = [g.RX(has_params=True, trainable=True, init_params=float(a), wires=w, dtype=dtype)
                   for w, a in enumerate(params["rx"])]
        for i, gate in enumerate(self.ry + self.rx):
            setattr(self, f"gate{i}", gate)
        self.crx = g.CRX(has_params=True, trainable=True, init_params=float(params["crx"][0]), wires=[0, n - 1],
                         dtype=dtype)
        self.u3 = g.U3(has_params=True, trainable=True, init_params=[list(params["u3"])], wires=n // 2, dtype=dtype)
        self.frozen = g.RZ(has_params=True, trainable=False, init_params=float(params["frozen"][0]), wires=1,
                           dtype=dtype)
        self.gates = g
        self.measure = MeasureAll(obs)

    def forward(self, x):
        qm, g = self.qm, self.gates
        n, dtype = qm.num_wires, qm.dtype
        qm.reset_states(x.shape[0])
        for w in range(n):
            g.RY(init_params=x[:, [w]], wires=w, dtype=dtype)(q_machine=qm)
        for gate in self.ry:
            gate(q_machine=qm)
        self.frozen(q_machine=qm)
        for w in range(n):
            g.CNOT(wires=[w, (w + 1) % n], dtype=dtype)(q_machine=qm)
        self.crx(q_machine=qm)
        for gate in self.rx:
            gate(q_machine=qm)
        self.u3(q_machine=qm)
        g.RZ(init_params=x[:, [0]] * 0.5, wires=n - 1, dtype=dtype)(q_machine=qm)
        return self.measure(q_machine=qm)
