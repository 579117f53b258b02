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


# A tile from a basis state (qubit_reorder's product start): per circuit wire, its shard wire, and per entry of
# ``product_tile_machine`` its column in the Jacobian (-1: not differentiated).
PRODUCT_WIRE_MAP = [2, 0, 3, 1]
PRODUCT_COLUMNS = [0, 1, -1, 2, 3, -1, 4]


def product_tile_machine():
    """Four wires, two samples: wires 0 and 1 with one-qubit gates up to a
    CNOT between them and gates after it; wire 2 with one-qubit gates only,
    one of them after that CNOT and one after a later gate on wire 0; wire 3
    none. Returns the machine and the tile (entries and shard wires)."""
    from pytorvane.dtype import kcomplex128
    from pytorvane.tensor import QTensor

    qm = vqc.QEngine(4, dtype=kcomplex128)
    qm.set_save_op_history_flag(True)
    qm.reset_states(2)
    vqc.RY(wires=0)(params=QTensor(np.array([[0.7], [-1.3]])), q_machine=qm)
    vqc.RX(init_params=0.4, wires=1)(q_machine=qm)
    vqc.CNOT(wires=[0, 1])(q_machine=qm)
    vqc.RZ(init_params=0.3, wires=1)(q_machine=qm)
    vqc.RX(init_params=0.9, wires=2)(q_machine=qm)
    vqc.Hadamard(wires=0)(q_machine=qm)
    vqc.RY(init_params=-0.8, wires=2)(q_machine=qm)
    tape = qm.tape.held()[0]
    tile = [(entry, [PRODUCT_WIRE_MAP[w] for w in info[1]]) for entry, (info, _, _) in enumerate(tape.entries(0))]
    return tape, tile


def basis_start(scale):
    """A two-sample shard of four wires holding only index 0, ``scale`` there."""
    start = np.zeros((2, 16), dtype=np.complex128)
    start[:, 0] = scale
    return start.reshape(2, 2, 2, 2, 2)
