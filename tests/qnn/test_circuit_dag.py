"""Grouping a recorded circuit into parametrised layers."""

import numpy as np
import pytest

from pytorvane.qnn.vqc.sv.common.circuit_dag import CircuitGraph

from tests.qnn import _qng_oracle as oracle


def op(name, wires, slot=None):
    return {"kind": "op", "name": name, "wires": wires, "param_index": [] if slot is None else [slot]}


def layers(ops, trainable, n=2):
    """Each layer as (queue, layer gates, slots), gates named by their position in ``ops``."""
    pos = {id(o): i for i, o in enumerate(ops)}
    return [([pos[id(o)] for o in queue], [pos[id(o)] for o in curr], idx)
            for queue, curr, idx, _ in CircuitGraph(ops, range(n), trainable).iterate_parametrized_layers()]


@pytest.mark.parametrize("ops, trainable, expected", [
    pytest.param([op("rx", [0], 0), op("cnot", [0, 1]), op("ry", [1], 1)], [0, 1],
                 [([], [0], [0]), ([0, 1], [2], [1])], id="chain"),
    pytest.param([op("rx", [0], 0), op("ry", [1], 1), op("rz", [0], 2)], [0, 1, 2],
                 [([], [0, 1], [0, 1]), ([0, 1], [2], [2])], id="parallel"),
    # Gates without a trainable slot prepare the state; they are no layer of their own.
    pytest.param([op("rx", [0], 0), op("ry", [0], 1), op("hadamard", [0]), op("rz", [0], 2)], [1, 2],
                 [([0], [1], [1]), ([0, 1, 2], [3], [2])], id="untrainable"),
    # A gate late in the circuit that only depends on early gates prepares the first layer.
    pytest.param([op("ry", [0], 0), op("rz", [0], 1), op("hadamard", [1]), op("ry", [1], 2)], [0, 1, 2],
                 [([2], [0, 3], [0, 2]), ([2, 0, 3], [1], [1])], id="stage-order"),
    pytest.param([op("hadamard", [0]), {"kind": "measure", "name": "measureall"}], [], [], id="no-layer"),
])
def test_layers(ops, trainable, expected):
    assert layers(ops, trainable) == expected


@pytest.mark.parametrize("ops, message", [
    ([{"kind": "op", "name": "rot", "wires": [0], "param_index": [0, 1, 2]}], "owns 3 parameters"),
    ([op("rx", [2], 0)], "outside the circuit"),
])
def test_refused(ops, message):
    with pytest.raises(ValueError, match=message):
        CircuitGraph(ops, [0, 1], [0])


@pytest.mark.parametrize("seed", range(6))
def test_random_circuits_keep_the_state_and_layer_invariants(seed):
    rng = np.random.default_rng(seed)
    n, ops, slot = 3, [], 0
    for _ in range(14):
        kind = rng.choice(["rx", "ry", "rz", "hadamard", "cnot"])
        if kind == "cnot":
            ops.append(op("cnot", [int(w) for w in rng.choice(n, 2, replace=False)]))
        elif kind == "hadamard":
            ops.append(op("hadamard", [int(rng.integers(n))]))
        else:
            ops.append(op(str(kind), [int(rng.integers(n))], slot))
            ops[-1]["angle"] = rng.uniform(-3, 3)
            slot += 1
    trainable = [s for s in range(slot) if rng.random() < 0.7]

    def state(records):
        return oracle.run(n, [(r["name"], r["wires"], r.get("angle")) for r in records])

    reference = state(ops)
    previous = None
    for queue, curr, idx, rest in CircuitGraph(ops, range(n), trainable).iterate_parametrized_layers():
        assert curr and all(r["param_index"] == [i] and i in trainable for r, i in zip(curr, idx))
        wires = [w for r in curr for w in r["wires"]]
        assert len(wires) == len(set(wires))
        assert sorted(map(id, queue + curr + rest)) == sorted(map(id, ops))
        np.testing.assert_allclose(state(queue + curr + rest), reference, atol=1e-12)
        if previous is not None:  # each queue extends the previous layer's queue and gates
            assert [id(r) for r in queue[:len(previous)]] == [id(r) for r in previous]
        previous = queue + curr
