"""Circuit templates and embeddings of the torch-flavour circuit library,
checked on the torch machine against a dense reference written gate by gate."""

import numpy as np
import pytest

torch = pytest.importorskip("torch")

from pytorvane import backends  # noqa: E402
from pytorvane.dtype import C_DTYPE, kcomplex128, kfloat64  # noqa: E402
from pytorvane.tensor import QTensor  # noqa: E402
from tests.qnn_torch import dense_circuit as dense  # noqa: E402
from tests.qnn_torch.torch_values import raw  # noqa: E402


def qw():
    from pytorvane.qnn.vqc.sv.torch import qweave

    return qweave


def machine(n, batch=1, dtype=kcomplex128):
    from pytorvane.qnn.vqc.sv.torch.qengine import QEngine

    qm = QEngine(n, dtype=dtype)
    qm.reset_states(batch)
    return qm


def angles(module):
    """The trainable angles in module-tree order, one scalar per gate."""
    params = [raw(p) for p in module.parameters()]
    assert all(p.numel() == 1 for p in params)
    return params


def layout(gates):
    """(class name, wires) of gate objects."""
    return [(type(g).__name__, list(g.wires)) for g in gates]


def flat(layers):
    return [g for layer in layers for g in layer]


# ---- dense references of the layouts, written from the template descriptions ----------------------

def basic_entangler_reference(n_layers, n, rotation):
    def gates(theta):
        out, k = [], 0
        for _ in range(n_layers):
            for w in range(n):
                out.append((rotation, [w], theta[k]))
                k += 1
            ring = [[0, 1]] if n == 2 else [[i, (i + 1) % n] for i in range(n)] if n > 2 else []
            out += [("cnot", pair, None) for pair in ring]
        return out
    return gates


def strongly_entangling_reference(n, ranges):
    def gates(theta):
        out, k = [], 0
        for r in ranges:
            for w in range(n):
                for kind in ("rz", "ry", "rz"):
                    out.append((kind, [w], theta[k]))
                    k += 1
            if n > 1:
                out += [("cnot", [i, (i + r) % n], None) for i in range(n)]
        return out
    return gates


def hardware_efficient_reference(n, names, gate, pairs, depth):
    def gates(theta):
        out, k = [], 0
        for d in range(depth + 1):
            for w in range(n):
                for name in names:
                    out.append((name.lower(), [w], theta[k]))
                    k += 1
            if d < depth:
                out += [(gate.lower(), list(p), None) for p in pairs]
        return out
    return gates


def quantum_embedding_reference(copies, features, layers, repetitions, x):
    n = copies * features
    pos = [(p % copies) * features + p // copies for p in range(n)]

    def gates(theta):
        out, k = [], 0
        for block in range(repetitions + 1):
            for i in range(layers):
                for w in range(n):
                    for kind in ("rz", "ry", "rz"):
                        out.append((kind, [w], theta[k]))
                        k += 1
                if n > 1:
                    offset = i % (n - 1) + 1
                    out += [("cnot", [pos[p], pos[(p + offset) % n]], None) for p in range(n)]
            if block < repetitions:
                out += [("rx", [w], x[:, w % features]) for w in range(n)]
        return out
    return gates


def build(case):
    q = qw()
    x = torch.tensor(np.random.default_rng(5).uniform(-2, 2, (3, 3)))
    if case == "basic rx 3 qubits":
        return q.VQC_BasicEntanglerTemplate(2, 3), 3, 1, basic_entangler_reference(2, 3, "rx"), {}
    if case == "basic Ry 2 qubits":
        return q.VQC_BasicEntanglerTemplate(2, 2, "Ry"), 2, 1, basic_entangler_reference(2, 2, "ry"), {}
    if case == "basic rz 4 qubits":
        return q.VQC_BasicEntanglerTemplate(1, 4, "RZ"), 4, 1, basic_entangler_reference(1, 4, "rz"), {}
    if case == "strongly default ranges":
        return q.VQC_StronglyEntanglingTemplate(3, 4), 4, 1, strongly_entangling_reference(4, [1, 2, 3]), {}
    if case == "strongly negative range":
        return (q.VQC_StronglyEntanglingTemplate(2, 3, ranges=[-1, 4]), 3, 1,
                strongly_entangling_reference(3, [-1, 4]), {})
    if case == "hardware efficient linear cnot":
        return (q.VQC_HardwareEfficientAnsatz(4, ["rx", "RY", "rz"], "cnot", "linear", 2, dtype=kcomplex128), 4, 1,
                hardware_efficient_reference(4, ["rx", "RY", "rz"], "cnot", [(0, 1), (1, 2), (2, 3)], 2), {})
    if case == "hardware efficient all cz":
        pairs = [(0, 1), (0, 2), (1, 2)]
        return (q.VQC_HardwareEfficientAnsatz(3, ["Ry", "rx"], "CZ", "all", 1), 3, 1,
                hardware_efficient_reference(3, ["ry", "rx"], "cz", pairs, 1), {})
    if case == "hardware efficient listed pairs":
        return (q.VQC_HardwareEfficientAnsatz(3, ["ry"], "CNOT", [(2, 0), (1, 2)], 2), 3, 1,
                hardware_efficient_reference(3, ["ry"], "cnot", [(2, 0), (1, 2)], 2), {})
    if case == "quantum embedding":
        return (q.VQC_QuantumEmbedding(1, 3, 2, 2), 3, 3, quantum_embedding_reference(1, 3, 2, 2, x), {"x": x})
    if case == "quantum embedding two copies":
        return (q.VQC_QuantumEmbedding(2, 2, 1, 1), 4, 3, quantum_embedding_reference(2, 2, 1, 1, x), {"x": x})
    raise AssertionError(case)


CASES = ["basic rx 3 qubits", "basic Ry 2 qubits", "basic rz 4 qubits", "strongly default ranges",
         "strongly negative range", "hardware efficient linear cnot", "hardware efficient all cz",
         "hardware efficient listed pairs", "quantum embedding", "quantum embedding two copies"]


@pytest.mark.parametrize("case", CASES)
def test_state_and_gradient_match_the_dense_reference(case):
    template, n, batch, reference, inputs = build(case)
    qm = machine(n, batch)
    if "x" in inputs:
        template(inputs["x"], q_machine=qm)
    else:
        template(q_machine=qm)
    state = raw(qm.states)
    weights = dense.z_weights(n)
    dense.weighted_z(state, weights).backward()

    params = angles(template)
    theta = [p.detach().reshape(()).to(torch.float64).requires_grad_() for p in params]
    expected = dense.run(n, reference(theta), batch)
    dense.weighted_z(expected, weights).backward()

    np.testing.assert_allclose(state.detach().numpy(), expected.detach().numpy(), atol=1e-6)
    np.testing.assert_allclose([p.grad.reshape(()).item() for p in params], [t.grad.item() for t in theta],
                               atol=1e-6)


# ---- basic entangler --------------------------------------------------------------------------

@pytest.mark.parametrize("args, layers, expected_layer, n_params", [
    ((2, 3), 2, [("RX", [0]), ("RX", [1]), ("RX", [2]), ("CNOT", [0, 1]), ("CNOT", [1, 2]), ("CNOT", [2, 0])], 6),
    ((1, 2, "Ry"), 1, [("RY", [0]), ("RY", [1]), ("CNOT", [0, 1])], 2),
    ((3, 1, "rz"), 3, [("RZ", [0])], 3),
    ((1, 3, "rot"), 1, [("CNOT", [0, 1]), ("CNOT", [1, 2]), ("CNOT", [2, 0])], 0),
    ((2.9, 2), 2, [("RX", [0]), ("RX", [1]), ("CNOT", [0, 1])], 4),
    ((0, 3), 0, None, 0),
    ((-1, 3), 0, None, 0),
])
def test_basic_entangler_layers(args, layers, expected_layer, n_params):
    template = qw().VQC_BasicEntanglerTemplate(*args)
    assert len(template.vqc) == layers and template.n_layers == int(args[0])
    for layer in template.vqc:
        assert layout(layer) == expected_layer
    assert len(list(template.parameters())) == n_params


def test_basic_entangler_attributes_initial_and_returned_state():
    template = qw().VQC_BasicEntanglerTemplate(num_layers=2, num_qubits=3, rotation="Ry", initial=0.5)
    assert (template.n_layers, template.num_qubits, template.rotation) == (2, 3, "Ry")
    assert all(abs(p.item() - 0.5) < 1e-7 for p in angles(template))
    qm = machine(3)
    assert template(q_machine=qm) is qm.states
    # No layers: the state is returned untouched.
    qm = machine(3)
    before = qm.states
    assert qw().VQC_BasicEntanglerTemplate(0, 3)(qm) is before


# ---- strongly entangling ----------------------------------------------------------------------

@pytest.mark.parametrize("args, ranges, cnots", [
    ((2, 4), [1, 2], [[[0, 1], [1, 2], [2, 3], [3, 0]], [[0, 2], [1, 3], [2, 0], [3, 1]]]),
    ((5, 4), [1, 2, 3, 1, 2], None),
    ((2, 2), [1, 1], [[[0, 1], [1, 0]], [[0, 1], [1, 0]]]),
    ((2, 1), [0, 0], [[], []]),
    ((1, 3, [4]), [4], [[[0, 1], [1, 2], [2, 0]]]),
    ((1, 3, [-1]), [-1], [[[0, 2], [1, 0], [2, 1]]]),
])
def test_strongly_entangling_ranges_and_entanglers(args, ranges, cnots):
    template = qw().VQC_StronglyEntanglingTemplate(*args)
    assert template.ranges == ranges
    assert template.imprimitive is qw().CNOT
    n = template.num_qubits
    for layer_index, layer in enumerate(template.vqc):
        rotations = [(kind, [w]) for w in range(n) for kind in ("RZ", "RY", "RZ")]
        assert layout(layer)[:3 * n] == rotations
        if cnots is not None:
            assert [w for _, w in layout(layer)[3 * n:]] == cnots[layer_index]
    assert len(list(template.parameters())) == 3 * template.n_layers * n


def test_strongly_entangling_keeps_the_callers_ranges_and_returns_none():
    ranges = [1, 2]
    template = qw().VQC_StronglyEntanglingTemplate(2, 3, ranges=ranges, dtype=kcomplex128)
    assert template.ranges is ranges and template.dtype is kcomplex128
    ranges[0] = 2  # read only while building
    assert [w for _, w in layout(template.vqc[0])[9:]] == [[0, 1], [1, 2], [2, 0]]
    assert template(q_machine=machine(3)) is None


def test_strongly_entangling_probabilities_of_all_ones():
    # Two layers on four qubits, every angle 1; probabilities of wires 0 and 1.
    template = qw().VQC_StronglyEntanglingTemplate(2, 4, initial=QTensor(np.ones((1, 1), np.float32)))
    qm = machine(4)
    template(q_machine=qm)
    probs = (raw(qm.states).abs() ** 2).reshape(4, 4).sum(1).detach().numpy()
    theta = [torch.tensor(1.0, dtype=torch.float64)] * 24
    expected = (dense.run(4, strongly_entangling_reference(4, [1, 2])(theta)).abs() ** 2).reshape(4, 4).sum(1)
    np.testing.assert_allclose(probs, expected.numpy(), atol=1e-6)
    np.testing.assert_allclose(probs, [0.3745951, 0.154298, 0.059156, 0.4119509], atol=1e-5)


# ---- hardware-efficient ansatz and its layers -------------------------------------------------

def test_hardware_efficient_layers():
    q = qw()
    ansatz = q.VQC_HardwareEfficientAnsatz(4, ["rx", "RY", "rz"], entangle_gate="cnot", entangle_rules="linear",
                                           depth=2)
    assert [type(layer).__name__ for layer in ansatz.qcir] == ["_single_rot", "_entangle"] * 2 + ["_single_rot"]
    rotations = [(kind, [w]) for w in range(4) for kind in ("RX", "RY", "RZ")]
    cnots = [("CNOT", [0, 1]), ("CNOT", [1, 2]), ("CNOT", [2, 3])]
    assert [layout(layer.vqc) for layer in ansatz.qcir] == [rotations, cnots, rotations, cnots, rotations]
    assert ansatz._p_num == 36 and len(list(ansatz.parameters())) == 36
    assert (ansatz.n_qubits, ansatz._depth, ansatz._entangle_gate) == (4, 2, "cnot")
    assert ansatz._entangle_rules == [(0, 1), (1, 2), (2, 3)]
    assert ansatz.dtype is C_DTYPE


@pytest.mark.parametrize("n, rules, expected", [
    (4, "all", [(0, 1), (0, 2), (0, 3), (1, 2), (1, 3), (2, 3)]),
    (1, "linear", []),
    (3, [(2, 0)], [(2, 0)]),
    (3, [], []),
])
def test_hardware_efficient_entangle_rules(n, rules, expected):
    ansatz = qw().VQC_HardwareEfficientAnsatz(n, ["rz"], entangle_gate="Cz", entangle_rules=rules)
    assert ansatz._entangle_rules == expected and ansatz._entangle_gate == "Cz"
    assert layout(ansatz.qcir[1].vqc) == [("CZ", list(pair)) for pair in expected]


def test_hardware_efficient_initial_and_returned_state():
    ansatz = qw().VQC_HardwareEfficientAnsatz(2, ["rx", "rz"], depth=1, initial=0.5)
    assert all(abs(p.item() - 0.5) < 1e-7 for p in angles(ansatz))
    qm = machine(2)
    assert ansatz(q_machine=qm) is qm.states


def test_rotation_and_entangling_layers():
    q = qw()
    names = ["rx", "RY", "rz"]
    layer = q._single_rot(names, 2, None, None)
    assert layout(layer.vqc) == [("RX", [0]), ("RY", [0]), ("RZ", [0]), ("RX", [1]), ("RY", [1]), ("RZ", [1])]
    assert layer.single_rot_gate_list is names and len(list(layer.parameters())) == 6
    assert len(q._single_rot(["rx", "rx"], 1, None, None).vqc) == 2
    qm = machine(2)
    before = qm.states
    assert q._single_rot([], 2, None, None)(q_machine=qm) is before
    assert layout(q._entangle("CZ", [(0, 1), (2, 3)], None).vqc) == [("CZ", [0, 1]), ("CZ", [2, 3])]
    entangle = q._entangle("CNOT", [(1, 0)], None)
    assert layout(entangle.vqc) == [("CNOT", [1, 0])] and entangle.entangle_gate == "CNOT"
    assert len(q._entangle("swap", [], None).vqc) == 0
    with pytest.raises(ValueError, match="^Not valid entangle_gate$"):
        q._entangle("swap", [(0, 1)], None)
    # An unknown name builds nothing, and the layer stops at the missing gate.
    with pytest.raises(IndexError):
        q._single_rot(["rx", "u3"], 1, None, None)(q_machine=machine(1))


# ---- quantum embedding ------------------------------------------------------------------------

def test_quantum_embedding_entries():
    template = qw().VQC_QuantumEmbedding(1, 2, 1, 1)
    block = [("RZ", [0]), ("RY", [0]), ("RZ", [0]), ("RZ", [1]), ("RY", [1]), ("RZ", [1]),
             ("CNOT", [0, 1]), ("CNOT", [1, 0])]
    assert [layout(entry) for entry in template.vqc] == [block, [], block]
    assert template.param_num == 12 == len(list(template.parameters()))


@pytest.mark.parametrize("copies, features, layers, rings", [
    (2, 2, 4, [[[0, 2], [2, 1], [1, 3], [3, 0]], [[0, 1], [2, 3], [1, 0], [3, 2]],
               [[0, 3], [2, 0], [1, 2], [3, 1]], [[0, 2], [2, 1], [1, 3], [3, 0]]]),
    (2, 3, 1, [[[0, 3], [3, 1], [1, 4], [4, 2], [2, 5], [5, 0]]]),
    (1, 3, 1, [[[0, 1], [1, 2], [2, 0]]]),
    (1, 1, 2, [[], []]),
])
def test_quantum_embedding_rings(copies, features, layers, rings):
    template = qw().VQC_QuantumEmbedding(copies, features, layers, 0)
    assert len(template.vqc) == 1
    n = copies * features
    gates = layout(template.vqc[0])
    per_layer = 3 * n + (n if n > 1 else 0)
    for i, ring in enumerate(rings):
        part = gates[i * per_layer:(i + 1) * per_layer]
        assert [w for _, w in part[:3 * n]] == [[v] for v in range(n) for _ in range(3)]
        assert [w for kind, w in part[3 * n:]] == ring


def test_quantum_embedding_example_values():
    template = qw().VQC_QuantumEmbedding(2, 2, 2, 2, kfloat64, QTensor(np.array([12.0])))
    assert template.param_num == 72
    x = torch.arange(1.0, 25.0, dtype=torch.float64).reshape(12, 2)
    qm = machine(4, 12)
    template(x, q_machine=qm)
    z3 = torch.tensor([0.0, 0, 0, 1], dtype=torch.float64)
    rows = [dense.weighted_z(raw(qm.states).detach()[b:b + 1], z3).item() for b in range(12)]
    np.testing.assert_allclose(rows, [-0.25395, -0.16048, 0.14929, -0.17120, -0.15771, 0.13970, 0.01686, -0.08931,
                                      0.18970, 0.09413, 0.05507, 0.24086], atol=1e-5)


def test_quantum_embedding_inputs():
    q = qw()
    template = q.VQC_QuantumEmbedding(1, 2, 1, 1)
    # A one-dimensional input is one batch row.
    one, two = machine(2), machine(2)
    x = torch.tensor([0.3, -1.1], dtype=torch.float64)
    template(x, one)
    template(x.reshape(1, 2), q_machine=two)
    assert torch.allclose(raw(one.states), raw(two.states))
    assert template(x, q_machine=one) is one.states
    with pytest.raises(AssertionError):
        template(torch.zeros(1, 1, 2), q_machine=machine(2))
    # No encoding step: the input is never read.
    qm = machine(2)
    q.VQC_QuantumEmbedding(1, 2, 1, 0)(None, q_machine=qm)
    # No layers: every entry is an encoding step.
    empty = q.VQC_QuantumEmbedding(1, 2, 0, 1)
    assert [len(entry) for entry in empty.vqc] == [0, 0, 0] and empty.param_num == 0
    qm = machine(2)
    empty(x, q_machine=qm)
    expected = dense.run(2, [("rx", [w], x[w]) for _ in range(3) for w in range(2)])
    np.testing.assert_allclose(raw(qm.states).numpy(), expected.numpy(), atol=1e-12)


# ---- amplitude embedding ----------------------------------------------------------------------

def test_amplitude_embedding_prepares_the_normalised_features():
    q = qw()
    assert q.VQC_AmplitudeEmbedding is q.vqc_amplitude_embedding
    features = np.array([0.5, -1.0, 2.0, 0.25, 1.5, 0.0, -0.75, 1.0])
    qm = machine(3)
    assert q.vqc_amplitude_embedding(features, qm) is None
    state = raw(qm.states).reshape(-1).numpy()
    np.testing.assert_allclose(state, features / np.linalg.norm(features), atol=1e-12)
    # One row per batch entry, each normalised on its own.
    rows = np.array([[3.0, 0, 0, 4.0], [1.0, 1.0, 1.0, -1.0]])
    qm = machine(2, 2)
    q.VQC_AmplitudeEmbedding(QTensor(rows), q_machine=qm)
    np.testing.assert_allclose(raw(qm.states).reshape(2, 4).numpy(),
                               rows / np.linalg.norm(rows, axis=1, keepdims=True), atol=1e-12)


@pytest.mark.parametrize("features", [np.ones(3), np.ones(16), np.zeros(4)])
def test_amplitude_embedding_refuses_features_it_cannot_encode(features):
    # No silent padding or truncation, and no division by a zero norm.
    qm = machine(2)
    before = raw(qm.states).clone()
    with pytest.raises(ValueError):
        qw().vqc_amplitude_embedding(features, qm)
    assert torch.equal(raw(qm.states), before)


# ---- argument errors --------------------------------------------------------------------------

class Text(str):
    pass


def wrong(name, expected, value):
    return f"Argument '{name}' has incorrect type (expected {expected}, got {type(value).__name__})"


@pytest.mark.parametrize("make, error, text", [
    (lambda q: q.VQC_BasicEntanglerTemplate("2", 3), TypeError, wrong("num_layers", "int", "2")),
    (lambda q: q.VQC_BasicEntanglerTemplate(2, None), TypeError, wrong("num_qubits", "int", None)),
    (lambda q: q.VQC_BasicEntanglerTemplate("2", None, 3), TypeError, wrong("num_layers", "int", "2")),
    (lambda q: q.VQC_BasicEntanglerTemplate(1, 2, Text("rx")), TypeError, wrong("rotation", "str", Text())),
    (lambda q: q.VQC_StronglyEntanglingTemplate(2, 2, (1, 1)), TypeError, wrong("ranges", "list", ())),
    (lambda q: q.VQC_StronglyEntanglingTemplate(2, 3, [1, 2, 1]), ValueError,
     "Range sequence must be of length 2; got 3"),
    (lambda q: q.VQC_StronglyEntanglingTemplate(2, 3, [0, 3]), ValueError,
     "Ranges must not be zero nor divisible by the number of qubits; got 0"),
    (lambda q: q.VQC_StronglyEntanglingTemplate(1, 3, [3]), ValueError,
     "Ranges must not be zero nor divisible by the number of qubits; got 3"),
    (lambda q: q.VQC_StronglyEntanglingTemplate(1, 1, [1]), ValueError,
     "Ranges must not be zero nor divisible by the number of qubits; got 1"),
    (lambda q: q.VQC_StronglyEntanglingTemplate(1, 0, [1]), ZeroDivisionError, None),
    (lambda q: q.VQC_HardwareEfficientAnsatz(2, ["rx"], depth=0, entangle_gate="swap"), ValueError,
     "depth requires a positive int, but get 0"),
    (lambda q: q.VQC_HardwareEfficientAnsatz(2, ["rx"], depth=1.0), ValueError,
     "depth requires a positive int, but get 1.0"),
    (lambda q: q.VQC_HardwareEfficientAnsatz(2, ["rx"], entangle_gate="swap"), ValueError,
     "_entangle gate supports cnot and cz gate, but get swap"),
    (lambda q: q.VQC_HardwareEfficientAnsatz(2, ["rx"], entangle_gate=None), ValueError,
     "_entangle gate supports cnot and cz gate, but get None"),
    (lambda q: q.VQC_HardwareEfficientAnsatz(2, ["rx"], entangle_rules="Linear"), ValueError,
     "entangle_rules can only be 'all', 'linear', or a list of tuple of the qubits that the entanglement gate "
     "act on."),
    (lambda q: q.VQC_HardwareEfficientAnsatz(2, ["rx"], entangle_rules="ring"), ValueError,
     "entangle_rules can only be 'all', 'linear', or a list of tuple of the qubits that the entanglement gate "
     "act on."),
    (lambda q: q.VQC_HardwareEfficientAnsatz(2, ["rx"], entangle_rules=((0, 1),)), ValueError,
     "entangle_rules can only be 'all' or 'linear'"),
    (lambda q: q.VQC_HardwareEfficientAnsatz(4, ["rx"], entangle_rules=[(0, 2), [1, 3]]), TypeError,
     "Element of entangle_rules need a tuple, but get <class 'list'>"),
    (lambda q: q.VQC_HardwareEfficientAnsatz(4, ["rx"], entangle_rules=[(0, 1, 2)]), ValueError,
     "entanglement only act on two qubits, but get (0, 1, 2)"),
    (lambda q: q.VQC_HardwareEfficientAnsatz(2, ["rx", "u3"]), ValueError, None),
    (lambda q: q.VQC_HardwareEfficientAnsatz(2, "rx"), TypeError, None),
    (lambda q: q.VQC_HardwareEfficientAnsatz(2, ["rx", 1]), TypeError, None),
    (lambda q: q.VQC_QuantumEmbedding(1, 2, 1, "2"), TypeError, wrong("num_repetitions", "int", "2")),
    (lambda q: q.VQC_QuantumEmbedding(1.5j, 2, 1, 1), TypeError, wrong("num_repetitions_input", "int", 1j)),
    (lambda q: q.VQC_QuantumEmbedding(1, 2, 1, 1, name=None), TypeError, wrong("name", "str", None)),
])
def test_argument_errors(make, error, text):
    with pytest.raises(error) as info:
        make(qw())
    if text is not None:
        assert str(info.value) == text


def test_float_counts_are_truncated():
    q = qw()
    assert len(q.VQC_QuantumEmbedding(1, 2, 1, 2.7).vqc) == 5
    assert q.VQC_QuantumEmbedding(2, 2, 2, 2, kfloat64).dtype is kfloat64


def test_a_real_dtype_is_the_parameters_dtype():
    gate = qw().VQC_BasicEntanglerTemplate(1, 1, dtype=kfloat64, initial=0.3).vqc[0][0]
    assert raw(gate.params).dtype == torch.float64
    np.testing.assert_allclose(raw(gate.matrix).detach().reshape(2, 2).numpy(),
                               dense.rx(torch.tensor(0.3, dtype=torch.float64)).numpy(), atol=1e-15)


def test_templates_need_the_torch_backend():
    q = qw()
    backends.set_backend("pytorvane")
    for make in (lambda: q.VQC_BasicEntanglerTemplate(1, 2), lambda: q.VQC_HardwareEfficientAnsatz(2, ["rx"]),
                 lambda: q.VQC_QuantumEmbedding(1, 2, 1, 1)):
        with pytest.raises(AssertionError, match="need backend of `torch`"):
            make()


def test_the_flavour_package_offers_the_templates_that_run_on_its_machine():
    import pytorvane.qnn.vqc.sv.torch as flavour
    from pytorvane.qnn.vqc.sv.torch import VQC_BasisEmbedding, VQC_HardwareEfficientAnsatz, qweave
    from pytorvane.qnn.vqc.sv.torch.qengine import QEngine

    offered = [name for name in flavour.__all__ if name.startswith(("VQC_", "vqc_", "Expressive"))]
    assert {"VQC_HardwareEfficientAnsatz", "ExpressiveEntanglingAnsatz", "ExpressiveEntanglingAnsatz_19"} <= set(offered)
    assert all(getattr(flavour, name) is getattr(qweave, name) for name in offered)
    assert "VQC_AngleEmbedding" not in offered  # a name of qweave that raises NotImplementedError
    qm = QEngine(3)
    qm.reset_states(1)
    VQC_BasisEmbedding(5, qm)
    # Zero angles leave the linear CNOT chain: |101> -> |111> -> |110>.
    VQC_HardwareEfficientAnsatz(3, ["rx"], depth=1, initial=0.0)(q_machine=qm)
    np.testing.assert_allclose(raw(qm.states).detach().reshape(-1).abs().numpy(), np.eye(8)[6], atol=1e-6)
