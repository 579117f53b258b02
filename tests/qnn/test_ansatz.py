"""The SDK-v2 hardware-efficient ansatz: configuration checks, gate order, pair lists, and the
built circuit's state against the native QEngine."""

import subprocess
import sys

import numpy as np
import pybelmora as bm
import pytest

from pytorvane.qnn.ansatz import HardwareEfficientAnsatz


@pytest.fixture
def qubits():
    machine = bm.CPUQVM()
    machine.init_qvm()
    yield machine.qAlloc_many(4)
    machine.finalize()


def _gates(circuit):
    return [(op.name, tuple(int(q) for q in op.qubits), op.controls, tuple(float(p) for p in op.params))
            for op in circuit._ops]


def test_worked_example_gate_order(qubits):
    ansatz = HardwareEfficientAnsatz(4, ["rx", "RY", "rz"], qubits, "cnot", "linear", 1)
    assert ansatz._entangle_rules == [(0, 1), (1, 2), (2, 3)] and ansatz.get_para_num() == 24
    got = _gates(ansatz.create_ansatz(np.arange(24.0)))
    rot = lambda base: [(name, (q,), (), (float(base + 3 * q + k),))  # noqa: E731
                        for q in range(4) for k, name in enumerate(["RX", "RY", "RZ"])]
    assert got == rot(0) + [("CNOT", (i, i + 1), (), ()) for i in range(3)] + rot(12)


def test_rule_lists_are_stored_reversed(qubits):
    ansatz = HardwareEfficientAnsatz(4, ["rx"], qubits, "Cnot", [(0, 1), (2, 3)])
    assert ansatz._entangle_rules == [(1, 0), (3, 2)] and ansatz._entangle_gate == "Cnot"
    assert [g[:2] for g in _gates(ansatz.create_ansatz(np.zeros(8))) if g[0] == "CNOT"] == [("CNOT", (1, 0)),
                                                                                             ("CNOT", (3, 2))]
    cz = HardwareEfficientAnsatz(4, ["ry"], qubits, "CZ", "all", depth=2)
    pairs = [(0, 1), (0, 2), (0, 3), (1, 2), (1, 3), (2, 3)]
    assert cz._entangle_rules == pairs and cz.get_para_num() == 12
    assert [g[:2] for g in _gates(cz.create_ansatz(np.zeros(12))) if g[0] == "CZ"] == [("CZ", p) for p in pairs * 2]


def test_structure_of_deeper_and_degenerate_ansatzes(qubits):
    deep = HardwareEfficientAnsatz(4, ["rx", "RY", "rz"], qubits, depth=2)
    names = [g[0] for g in _gates(deep.create_ansatz(np.zeros(36)))]
    assert deep.get_para_num() == 36 and names.count("CNOT") == 6 and len(names) == 36 + 6
    twice = HardwareEfficientAnsatz(2, ["rx", "rx"], qubits)
    assert [g[3] for g in _gates(twice.create_ansatz(np.arange(8.0)))[:4]] == [(0.0,), (1.0,), (2.0,), (3.0,)]
    for rules in ("linear", "all", []):
        one = HardwareEfficientAnsatz(1, ["rz"], qubits, entangle_rules=rules, depth=True)
        assert one._entangle_rules == [] and one._depth is True
        assert [g[0] for g in _gates(one.create_ansatz([0.1, 0.2]))] == ["RZ", "RZ"]


@pytest.mark.parametrize("kwargs, error, match", [
    ({"depth": 0}, ValueError, "^depth requires a positive int, but get 0$"),
    ({"depth": False}, ValueError, "^depth requires a positive int, but get False$"),
    ({"depth": -1}, ValueError, "but get -1$"),
    ({"depth": 2.0}, ValueError, "but get 2.0$"),
    ({"depth": "2"}, ValueError, "but get 2$"),
    ({"depth": np.int64(2)}, ValueError, "but get 2$"),
    ({"entangle_gate": "swap"}, ValueError, "^entangle gate supports cnot and cz gate, but get swap$"),
    ({"entangle_gate": 1}, ValueError, "but get 1$"),
    ({"entangle_rules": "Linear"}, ValueError, r"^entangle_rules can only be 'all', 'linear', or a list of tuple of "
                                               r"the qubits that the entanglement gate act on\.$"),
    ({"entangle_rules": ((0, 1),)}, ValueError, "^entangle_rules can only be 'all' or 'linear'$"),
    ({"entangle_rules": [[0, 1]]}, TypeError, "^Element of entangle_rules need a tuple, but get <class 'list'>$"),
    ({"entangle_rules": [(0, 1), [1, 2]]}, TypeError, "<class 'list'>$"),
    ({"entangle_rules": [(0, 1, 2)]}, ValueError, r"^entanglement only act on two qubits, but get \(0, 1, 2\)$"),
])
def test_constructor_refusals(kwargs, error, match):
    with pytest.raises(error, match=match):
        HardwareEfficientAnsatz(4, ["rx"], [], **kwargs)


def test_bad_rotation_lists_and_weights(qubits):
    with pytest.raises(ValueError):
        HardwareEfficientAnsatz(4, ["rx", "u3"], qubits)
    ansatz = HardwareEfficientAnsatz(4, ["rx", "RY", "rz"], qubits)
    for count in (23, 25):
        with pytest.raises(AssertionError, match="^Hardware Efficient Ansatz need param number is 24$"):
            ansatz.create_ansatz(np.zeros(count))
    ansatz._entangle_gate = "iswap"  # a later assignment is used as it is
    with pytest.raises(ValueError, match="^Not valid entangle_gate$"):
        ansatz.create_ansatz(np.zeros(24))


@pytest.mark.parametrize("gate, rules", [("cnot", "linear"), ("cz", "all"), ("CNOT", [(0, 2), (3, 1)])])
def test_state_matches_the_native_engine(qubits, gate, rules):
    from pytorvane.dtype import kcomplex128
    from pytorvane.qnn.vqc import QEngine, cnot, cz, rx, ry, rz
    from pytorvane.tensor import QTensor

    weights = np.random.default_rng(0).uniform(-np.pi, np.pi, 2 * 2 * 4)
    ansatz = HardwareEfficientAnsatz(4, ["ry", "Rz"], qubits, gate, rules, 1)
    machine = bm.CPUQVM()
    machine.init_qvm()
    machine.qAlloc_many(4)
    machine.directly_run(bm.QProg() << ansatz.create_ansatz(QTensor(weights)))
    sdk = np.asarray(machine.get_qstate()).reshape([2] * 4).transpose(3, 2, 1, 0)  # axis q is qubit q

    qm = QEngine(4, dtype=kcomplex128)
    qm.reset_states(1)
    w = weights.reshape(2, 4, 2)
    for layer in range(2):
        for q in range(4):
            ry(q_machine=qm, wires=q, params=np.array([[w[layer, q, 0]]]))
            rz(q_machine=qm, wires=q, params=np.array([[w[layer, q, 1]]]))
        if layer == 0:
            for a, b in ansatz._entangle_rules:
                (cnot if gate.lower() == "cnot" else cz)(q_machine=qm, wires=[a, b])
    np.testing.assert_allclose(sdk, qm.states.to_numpy().reshape([2] * 4), atol=1e-12)


def test_builds_nothing_of_the_sdk_until_a_circuit_is_made():
    code = ("import sys\nsys.modules['pybelmora'] = None\n"
            "from pytorvane.qnn.ansatz import HardwareEfficientAnsatz\n"
            "a = HardwareEfficientAnsatz(2, ['rx'], [0, 1])\nassert a.get_para_num() == 4\n"
            "try:\n    a.create_ansatz([0.0] * 4)\nexcept ImportError:\n    pass\nelse:\n    raise SystemExit(1)\n")
    subprocess.run([sys.executable, "-c", code], check=True, timeout=120)


def test_names_the_module_imports_from_the_qnn_packages():
    import pytorvane.qnn as qnn
    from pytorvane.qnn import ansatz, bm3, qnlayer, utils
    from pytorvane.qnn.bm3 import measure
    from pytorvane.qnn.utils import utils as helpers

    assert ansatz.QnLayerV2 is qnlayer.QnLayerV2 and ansatz.expval is measure.expval
    assert qnn.ComplexEntanglingTemplate is bm3.StronglyEntanglingTemplate
    assert utils._check_single_rot_gate_list is helpers._check_single_rot_gate_list
    assert utils._validate_torvane_weights is helpers._validate_torvane_weights
    with pytest.raises(AttributeError):
        qnn.NoSuchName  # noqa: B018


@pytest.mark.parametrize("rules, n_qubits, expected", [
    ("linear", 3, [(0, 1), (1, 2)]),
    ("all", 3, [(0, 1), (0, 2), (1, 2)]),
    ([(0, 2), (3, 1)], 4, [(2, 0), (1, 3)]),
])
def test_the_pair_list_normalisation_is_a_method_of_the_ansatz(rules, n_qubits, expected):
    ansatz = HardwareEfficientAnsatz(n_qubits, ["rx"], [])
    assert ansatz._get_entangle_rules(rules) == expected
    assert ansatz._get_entangle_rules(entangle_rules=rules) == expected
    ansatz.n_qubits = n_qubits + 1  # it reads the qubit count when called
    assert len(ansatz._get_entangle_rules("linear")) == n_qubits
    with pytest.raises(ValueError, match="^entangle_rules can only be 'all' or 'linear'$"):
        ansatz._get_entangle_rules(((0, 1),))
