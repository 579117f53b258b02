"""The expressive entangling circuits of the torch-flavour circuit library and
their dispatcher, on the torch machine against a dense reference."""

import math
import re

import numpy as np
import pytest

torch = pytest.importorskip("torch")

from pytorvane import backends  # noqa: E402
from pytorvane.dtype import kcomplex128  # noqa: E402
from pytorvane.nn.torch import TorchModule  # noqa: E402
from tests.qnn_torch import dense_circuit as dense  # noqa: E402
from tests.qnn_torch.torch_values import raw  # noqa: E402


def qw():
    from pytorvane.qnn.vqc.sv.torch import qweave

    return qweave


def machine(n, batch=1):
    from pytorvane.qnn.vqc.sv.torch.qengine import QEngine

    qm = QEngine(n, dtype=kcomplex128)
    qm.reset_states(batch)
    return qm


def circuit(number, n, depth, **kwargs):
    return getattr(qw(), f"ExpressiveEntanglingAnsatz_{number}")(n, depth, **kwargs)


def names(module):
    return list(module._modules)


# A gate's attribute name spells its kind and wires: _gate_d<layer>[_s<stage>_i<i>]_<kind>_q<a>[q<b>][_<block>]
NAME = re.compile(r"_gate_d\d+(?:_s\d_i\d+)?_(rx|ry|rz|crx|crz|cnot|cz|h)_q(\d+)(?:q(\d+))?(?:_\d)?$")
CLASS_OF = {"rx": "RX", "ry": "RY", "rz": "RZ", "crx": "CRX", "crz": "CRZ", "cnot": "CNOT", "cz": "CZ",
            "h": "Hadamard"}


def named_gates(module):
    """(kind, wires, gate) for every child, read from its attribute name."""
    out = []
    for name, gate in module._modules.items():
        kind, a, b = NAME.fullmatch(name).groups()
        wires = [int(a)] if b is None else [int(a), int(b)]
        assert (type(gate).__name__, list(gate.wires)) == (CLASS_OF[kind], wires), name
        out.append((kind, wires, gate))
    return out


# ---- layouts --------------------------------------------------------------------------------------

def rot(kind, wires, suffix=""):
    return [f"_gate_d0_{kind}_q{q}{suffix}" for q in wires]


def alternating(kinds, wires, suffix=""):
    return [f"_gate_d0_{kind}_q{q}{suffix}" for q in wires for kind in kinds]


@pytest.mark.parametrize("number, n, expected", [
    (2, 3, alternating(["rx", "rz"], range(3)) + ["_gate_d0_cnot_q1q2", "_gate_d0_cnot_q0q1"]),
    (2, 4, alternating(["rx", "rz"], range(4)) + ["_gate_d0_cnot_q2q3", "_gate_d0_cnot_q1q2", "_gate_d0_cnot_q0q1"]),
    (3, 3, alternating(["rx", "rz"], range(3)) + ["_gate_d0_crz_q2q1", "_gate_d0_crz_q1q0"]),
    (5, 3, alternating(["rx", "rz"], range(3)) + [f"_gate_d0_crz_q{c}q{t}" for c, t in
                                                  [(2, 1), (2, 0), (1, 2), (1, 0), (0, 2), (0, 1)]]
     + alternating(["rx", "rz"], range(3), "_2")),
    (7, 3, alternating(["rx", "rz"], range(3), "_0") + ["_gate_d0_s0_i0_crz_q1q0"]
     + alternating(["rx", "rz"], range(3), "_1") + ["_gate_d0_s1_i1_crz_q2q1"]),
    (9, 4, rot("h", range(4)) + ["_gate_d0_cz_q3q2", "_gate_d0_cz_q2q1", "_gate_d0_cz_q1q0"] + rot("rx", range(4))),
    (10, 4, rot("ry", range(4), "_0") + ["_gate_d0_cz_q2q3", "_gate_d0_cz_q1q2", "_gate_d0_cz_q0q1",
                                         "_gate_d0_cz_q3q0"] + rot("ry", range(4), "_1")),
    (10, 2, rot("ry", range(2), "_0") + ["_gate_d0_cz_q0q1", "_gate_d0_cz_q1q0"] + rot("ry", range(2), "_1")),
    (11, 4, alternating(["ry", "rz"], range(4), "_0") + ["_gate_d0_cnot_q1q0_0", "_gate_d0_cnot_q3q2_0"]
     + alternating(["ry", "rz"], [1, 2], "_1") + ["_gate_d0_cnot_q2q1_1"]),
    (12, 5, alternating(["ry", "rz"], range(5), "_0") + ["_gate_d0_cz_q1q0_0", "_gate_d0_cz_q3q2_0"]
     + alternating(["ry", "rz"], [1, 2, 3], "_1") + ["_gate_d0_cz_q2q1_1", "_gate_d0_cz_q4q3_1"]),
    (13, 4, rot("ry", range(4), "_0") + [f"_gate_d0_crz_q{c}q{t}_0" for c, t in [(3, 0), (2, 3), (1, 2), (0, 1)]]
     + rot("ry", range(4), "_1") + [f"_gate_d0_crz_q{c}q{t}_1" for c, t in [(3, 2), (0, 3), (1, 0), (2, 1)]]),
    (14, 3, rot("ry", range(3), "_0") + [f"_gate_d0_crx_q{c}q{t}_0" for c, t in [(2, 0), (1, 2), (0, 1)]]
     + rot("ry", range(3), "_1") + [f"_gate_d0_crx_q{c}q{t}_1" for c, t in [(2, 1), (0, 2), (1, 0)]]),
    (15, 2, rot("ry", range(2), "_0") + ["_gate_d0_cnot_q1q0_0", "_gate_d0_cnot_q0q1_0"]
     + rot("ry", range(2), "_1") + ["_gate_d0_cnot_q1q0_1", "_gate_d0_cnot_q0q1_1"]),
    (16, 4, rot("rx", range(4), "_0") + rot("rz", range(4), "_0")
     + ["_gate_d0_s0_i0_crz_q1q0", "_gate_d0_s0_i2_crz_q3q2", "_gate_d0_s1_i1_crz_q2q1"]),
    (17, 3, rot("rx", range(3), "_0") + rot("rz", range(3), "_0")
     + ["_gate_d0_s0_i0_crx_q1q0", "_gate_d0_s1_i1_crx_q2q1"]),
    (18, 4, rot("rx", range(4), "_0") + rot("rz", range(4), "_0")
     + ["_gate_d0_crz_q3q0", "_gate_d0_crz_q2q3", "_gate_d0_crz_q1q2", "_gate_d0_crz_q0q1"]),
    (19, 2, rot("rx", range(2), "_0") + rot("rz", range(2), "_0") + ["_gate_d0_crx_q1q0", "_gate_d0_crx_q0q1"]),
])
def test_layer_layouts(number, n, expected):
    model = circuit(number, n, 1)
    assert names(model) == expected
    named_gates(model)  # class and wires agree with every name


def test_layers_follow_each_other_and_long_wire_numbers_are_written_out():
    model = circuit(1, 3, 2)
    assert names(model) == alternating(["rx", "rz"], range(3)) + [
        name.replace("_d0_", "_d1_") for name in alternating(["rx", "rz"], range(3))]
    assert names(circuit(2, 12, 1))[-11:][0] == "_gate_d0_cnot_q10q11"
    assert {"_gate_d0_crz_q1q11", "_gate_d0_crz_q11q1"} <= set(names(circuit(5, 12, 1)))
    assert "_gate_d0_s0_i10_crz_q11q10" in names(circuit(16, 12, 1))
    assert "_gate_d0_crx_q10q11_0" in names(circuit(14, 12, 1))


# Angles per layer for n >= 2 and for n = 1; gates per layer for n >= 2.
COUNTS = {
    1: (lambda n: 2 * n, 2, lambda n: 2 * n), 2: (lambda n: 2 * n, 2, lambda n: 3 * n - 1),
    3: (lambda n: 3 * n - 1, 2, lambda n: 3 * n - 1), 4: (lambda n: 3 * n - 1, 2, lambda n: 3 * n - 1),
    5: (lambda n: n * (n + 3), 4, lambda n: n * (n + 3)), 6: (lambda n: n * (n + 3), 4, lambda n: n * (n + 3)),
    7: (lambda n: 5 * n - 1, 4, lambda n: 5 * n - 1), 8: (lambda n: 5 * n - 1, 4, lambda n: 5 * n - 1),
    9: (lambda n: n, 1, lambda n: 3 * n - 1), 10: (lambda n: 2 * n, 2, lambda n: 3 * n),
    11: (lambda n: 4 * n - 4, 2, lambda n: 5 * n - 5), 12: (lambda n: 4 * n - 4, 2, lambda n: 5 * n - 5),
    13: (lambda n: 4 * n, 2, lambda n: 4 * n), 14: (lambda n: 4 * n, 2, lambda n: 4 * n),
    15: (lambda n: 2 * n, 2, lambda n: 4 * n), 16: (lambda n: 3 * n - 1, 2, lambda n: 3 * n - 1),
    17: (lambda n: 3 * n - 1, 2, lambda n: 3 * n - 1), 18: (lambda n: 3 * n, 2, lambda n: 3 * n),
    19: (lambda n: 3 * n, 2, lambda n: 3 * n),
}


@pytest.mark.parametrize("number", sorted(COUNTS))
def test_counts_and_small_sizes(number):
    angles, one_wire, gates = COUNTS[number]
    for n in (2, 3, 5):
        model = circuit(number, n, 2)
        assert len(model._modules) == 2 * gates(n)
        assert sum(p.numel() for p in model.parameters()) == 2 * angles(n)
    assert sum(p.numel() for p in circuit(number, 1, 3).parameters()) == 3 * one_wire
    for n, depth in ((3, 0), (0, 2), (-1, 2), (3, -1)):
        model = circuit(number, n, depth)
        assert names(model) == [] and (model.num_wires, model.depth) == (n, depth)


@pytest.mark.parametrize("number", sorted(COUNTS))
def test_state_and_gradient_match_the_dense_reference(number):
    n, depth, batch = 3, 2, 2
    model = circuit(number, n, depth)
    qm = machine(n, batch)
    start = torch.tensor(np.random.default_rng(number).standard_normal((batch, 2 ** n, 2)))
    start = torch.complex(start[..., 0], start[..., 1])
    start = (start / start.norm(dim=1, keepdim=True)).reshape((batch,) + (2,) * n)
    qm.states = start.clone()
    assert model(q_machine=qm) is None
    state = raw(qm.states)
    weights = dense.z_weights(n)
    dense.weighted_z(state, weights).backward()

    gates, reference, leaves = named_gates(model), [], []
    for kind, wires, gate in gates:
        theta = None
        if kind not in dense.FIXED:
            theta = raw(gate.params).detach().reshape(()).to(torch.float64).requires_grad_()
            leaves.append((raw(gate.params), theta))
        reference.append((kind, wires, theta))
    expected = dense.run(n, reference, batch, state=start)
    dense.weighted_z(expected, weights).backward()

    np.testing.assert_allclose(state.detach().numpy(), expected.detach().numpy(), atol=1e-6)
    assert len(leaves) == sum(1 for _ in model.parameters())
    np.testing.assert_allclose([p.grad.reshape(()).item() for p, _ in leaves], [t.grad.item() for _, t in leaves],
                               atol=1e-6)


@pytest.mark.parametrize("number, n, rotation_angle, controlled_angle, start, end", [
    (2, 3, 0.0, None, [1, 0, 0], [1, 1, 0]),   # CNOT [1, 2] acts before CNOT [0, 1]
    (4, 3, 0.0, math.pi, [0, 0, 1], [1, 1, 1]),  # CRX [2, 1] acts before CRX [1, 0]
    (6, 2, 0.0, math.pi, [0, 1], [1, 0]),        # CRX [1, 0] acts before CRX [0, 1]
])
def test_order_and_direction_of_the_entanglers(number, n, rotation_angle, controlled_angle, start, end):
    model = circuit(number, n, 1)
    with torch.no_grad():
        for kind, _, gate in named_gates(model):
            if kind in dense.ROTATIONS:
                raw(gate.params).fill_(controlled_angle if kind.startswith("c") else rotation_angle)
    qm = machine(n)
    qm.states = dense.basis_state(start)
    model(q_machine=qm)
    probability = raw(qm.states).detach().abs()[(0,) + tuple(end)] ** 2
    assert abs(probability.item() - 1) < 1e-9


# ---- frame --------------------------------------------------------------------------------------

def fixed_reference(model):
    """The dense gates of a circuit with its current angles (no gradient)."""
    return [(kind, wires, raw(g.params).detach().reshape(()).double() if kind in dense.ROTATIONS else None)
            for kind, wires, g in named_gates(model)]


def test_forward_applies_operator_children_only_and_ignores_extra_arguments():
    model = circuit(3, 2, 1)
    expected = dense.apply(dense.run(2, fixed_reference(model)), dense.H, [0])
    model.extra_layer = torch.nn.Linear(1, 1)  # not a gate: skipped
    model.extra_gate = qw().Hadamard(wires=0)   # a gate: applied after the circuit's own
    assert names(model)[-2:] == ["extra_layer", "extra_gate"]
    for call in (lambda qm: model(qm, 1, 2, extra=3), lambda qm: model.forward(q_machine=qm)):
        qm = machine(2)
        assert call(qm) is None
        np.testing.assert_allclose(raw(qm.states).detach().numpy(), expected.numpy(), atol=1e-6)


def test_empty_circuit_leaves_the_state():
    qm = machine(2)
    before = raw(qm.states).clone()
    assert circuit(7, 2, 0)(q_machine=qm) is None
    assert torch.equal(raw(qm.states), before)


def test_dtype_reaches_every_gate():
    for dtype in (None, kcomplex128):
        assert all(g.dtype is dtype for g in circuit(9, 3, 1, dtype=dtype)._modules.values())


def wrong(name, expected, value):
    return f"Argument '{name}' has incorrect type (expected {expected}, got {type(value).__name__})"


@pytest.mark.parametrize("number", [1, 13, 19])
def test_constructor_arguments(number):
    model = circuit(number, 3.7, 1.2, name="enc")
    assert (model.num_wires, model.depth) == (3, 1)
    assert type(model).__bases__ == (TorchModule,)
    with pytest.raises(TypeError) as info:
        circuit(number, "3", 1)
    assert str(info.value) == wrong("num_wires", "int", "3")
    with pytest.raises(TypeError) as info:
        circuit(number, 3, None)
    assert str(info.value) == wrong("depth", "int", None)
    with pytest.raises(TypeError) as info:
        circuit(number, 3, 1, name=None)
    assert str(info.value) == wrong("name", "str", None)
    with pytest.raises(TypeError):
        getattr(qw(), f"ExpressiveEntanglingAnsatz_{number}")(3)


def test_circuits_need_the_torch_backend():
    backends.set_backend("pytorvane")
    with pytest.raises(AssertionError, match="need backend of `torch`"):
        circuit(1, 2, 1)


# ---- dispatcher ---------------------------------------------------------------------------------

@pytest.mark.parametrize("kind, built", [(1, 1), (19, 19), (3.7, 3), (14.0, 14), (np.int64(5), 5), (True, 1)])
def test_dispatcher_builds_the_circuit_of_the_truncated_type(kind, built):
    q = qw()
    ansatz = q.ExpressiveEntanglingAnsatz(kind, 3, 2, name="enc")
    assert type(ansatz.model) is getattr(q, f"ExpressiveEntanglingAnsatz_{built}")
    assert (ansatz.model.num_wires, ansatz.model.depth, ansatz.model.name) == (3, 2, "enc")
    assert [id(p) for p in ansatz.parameters()] == [id(p) for p in ansatz.model.parameters()]


def test_dispatcher_forwards_to_its_circuit():
    q = qw()
    ansatz = q.ExpressiveEntanglingAnsatz(3, 2, 1)
    qm_direct, qm_calls = machine(2), [machine(2) for _ in range(3)]
    ansatz.model(q_machine=qm_direct)
    calls = (lambda qm: ansatz(q_machine=qm), lambda qm: ansatz.forward(qm, 1, 2, extra=3), lambda qm: ansatz(qm))
    for call, qm in zip(calls, qm_calls):
        assert call(qm) is None
        assert torch.allclose(raw(qm.states), raw(qm_direct.states))


@pytest.mark.parametrize("make, error, text", [
    (lambda q: q.ExpressiveEntanglingAnsatz(0, 2, 1), ValueError, "Only support type from 1~19 integer"),
    (lambda q: q.ExpressiveEntanglingAnsatz(20, 2, 1), ValueError, "Only support type from 1~19 integer"),
    (lambda q: q.ExpressiveEntanglingAnsatz(-1, 2, 1), ValueError, "Only support type from 1~19 integer"),
    (lambda q: q.ExpressiveEntanglingAnsatz(0.5, 2, 1), ValueError, "Only support type from 1~19 integer"),
    (lambda q: q.ExpressiveEntanglingAnsatz("3", 2, 1), TypeError, wrong("type", "int", "3")),
    (lambda q: q.ExpressiveEntanglingAnsatz(3, "2", 1), TypeError, wrong("num_wires", "int", "2")),
    (lambda q: q.ExpressiveEntanglingAnsatz(3, 2, 1, name=1), TypeError, wrong("name", "str", 1)),
])
def test_dispatcher_errors(make, error, text):
    with pytest.raises(error) as info:
        make(qw())
    assert str(info.value) == text
