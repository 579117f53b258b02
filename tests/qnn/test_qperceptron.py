"""The hypergraph-state perceptron: the combination table, the catalogue's
sign keys (batched run against the SDK road and a numpy oracle), the
activation, the learning rule, the data set, training and the module's
import and demonstration."""

import os
import random
import subprocess
import sys
from itertools import product

import matplotlib.image
import numpy as np
import pytest

from pytorvane.qnn.qp.qperceptron import CombinationMap, QuantumNeuron


@pytest.fixture(scope="module")
def neuron():
    return QuantumNeuron()


def oracle_key(z, cz, c2, c3):
    """Sign key of the hypergraph state by numpy: amplitude j gets -1 per
    selected gate all of whose qubits are 1 in j (qubit q is bit q)."""
    key = []
    for j in range(16):
        bit = [(j >> q) & 1 for q in range(4)]
        flips = sum(bit[q] for q in range(4) if z[q] == 1)
        flips += sum(all(bit[int(q)] for q in e) for e in cz + c2 if isinstance(e, list))
        flips += sum(all(bit) for e in c3 if isinstance(e, list))
        key.append(0 if flips % 2 else 1)
    return tuple(key)


def test_combination_lists():
    lists = CombinationMap().get_combinations()
    assert [len(x) for x in lists] == [16, 64, 16, 2]
    z, cz, c2, c3 = lists
    assert z[0] == [0, 0, 0, 0] and z[5] == [0, 1, 0, 1] and z[15] == [1, 1, 1, 1]
    assert cz[0] == [0] * 6 and cz[1] == [0, 0, 0, 0, 0, [2, 3]] and cz[32] == [[0, 1], 0, 0, 0, 0, 0]
    assert cz[33] == [[0, 1], 0, 0, 0, 0, [2, 3]]
    assert cz[63] == [[0, 1], [0, 2], [0, 3], [1, 2], [1, 3], [2, 3]]
    assert c2[8] == [[0, 1, 2], 0, 0, 0] and c2[15] == [[0, 1, 2], [0, 1, 3], [0, 2, 3], [1, 2, 3]]
    assert c3 == [[0], [[0, 1, 2, 3]]]
    lists[1][63][0].append(9)
    assert CombinationMap().get_combinations()[1][63][0] == [0, 1]  # each call builds anew


def test_the_catalogue_has_every_state_once_with_its_keys(neuron):
    inputs = list(neuron.input_state_cir_dict.items())
    assert len(inputs) == 32768 and list(neuron.weight_state_cir_dict) == [k for k, _ in inputs]
    assert all(k[0] == 1 for k, _ in inputs)
    z, cz, c2, c3 = neuron.get_gate_combinations()
    assert neuron.get_gate_combinations() == CombinationMap().get_combinations()
    combos = list(product(c3, c2, cz, z))  # the catalogue's order, single Z fastest
    rng = random.Random(5)
    for i in rng.sample(range(32768), 256):
        key, circuit = inputs[i]
        c3_, c2_, cz_, z_ = combos[i]
        assert key == neuron._sdk_sign_key(circuit) == oracle_key(z_, cz_, c2_, c3_)


def test_the_catalogue_circuits_equal_circuits_built_whole(neuron):
    """The catalogue composes its circuits from shared pieces: each must list
    the gates of ``Hypergraph_state_cicuits`` for its combination, in order."""
    inputs, weights = list(neuron.input_state_cir_dict.values()), list(neuron.weight_state_cir_dict.values())
    combos = list(product(*reversed(neuron.get_gate_combinations())))
    for i in random.Random(7).sample(range(32768), 64) + [0, 32767]:
        c3, c2, cz, z = combos[i]
        assert str(inputs[i]) == str(neuron.Hypergraph_state_cicuits(z, cz, c2, c3, True))
        assert str(weights[i]) == str(neuron.Hypergraph_state_cicuits(z, cz, c2, c3, False))


def test_pattern_edge_cases_of_the_circuit_builder(neuron):
    hadamards = neuron.Hypergraph_state_cicuits([0, 0, 0, 0], [0] * 6, [0] * 4, [0], True)
    assert neuron._sdk_sign_key(hadamards) == (1,) * 16
    # only True itself adds the Hadamard layer, tuples are placeholders, any list is the 3-control Z
    no_layer = neuron.Hypergraph_state_cicuits([0, 0, 0, 0], [(1, 2)], [0], [[]], 1)
    assert np.allclose(_state(no_layer), np.eye(16)[0])
    full = neuron.Hypergraph_state_cicuits([0, 0, 0, 0], [(1, 2)], [0], [[]], True)
    assert neuron._sdk_sign_key(full) == tuple(0 if j == 15 else 1 for j in range(16))


def _state(circuit):
    import pybelmora3.core as bm3

    qvm = bm3.CPUQVM()
    prog = bm3.QProg()
    prog << circuit
    qvm.run(prog, shots=1)
    return qvm.result().get_state_vector()[:16]


def test_the_activation_follows_the_overlap(neuron):
    keys = list(neuron.input_state_cir_dict)
    rng = random.Random(2)
    by_key = set(keys)
    for _ in range(4):
        a = rng.choice(keys)
        for d, expected in [(0, 1), (1, 1), (2, 1), (4, 0), (8, 0), (15, 1)]:
            b = next((k for k in rng.sample(keys, 4000) if sum(x != y for x, y in zip(a, k)) == d), None)
            if b is None:
                continue
            assert b in by_key
            p = neuron.active_function(neuron.input_state_cir_dict[a], neuron.weight_state_cir_dict[b])
            assert p == expected, (d, ((16 - 2 * d) / 16) ** 2)


@pytest.mark.parametrize("counts, expected", [({"0": 1000}, 0), ({"1": 1000}, 1), ({"0": 500, "1": 500}, 0),
                                              ({"0": 499, "1": 501}, 1)])
def test_the_activation_reads_the_counts(neuron, monkeypatch, counts, expected):
    class Result:
        def get_counts(self):
            return counts

    monkeypatch.setattr(neuron.qvm, "result", lambda: Result())
    key = next(iter(neuron.input_state_cir_dict))
    assert neuron.active_function(neuron.input_state_cir_dict[key], neuron.weight_state_cir_dict[key]) == expected


def test_update_and_get_predict(neuron, monkeypatch):
    key = next(iter(neuron.input_state_cir_dict))
    d_in, d_w = neuron.input_state_cir_dict, neuron.weight_state_cir_dict
    w = (1,) * 16
    assert neuron.update(key, w, 1, d_in, d_w, {key: 1}) is w
    assert neuron.update(key, w, 0, d_in, d_w, {key: 0}) is w
    assert neuron.update(key, w, 1, d_in, d_w, {key: 2}) is None
    calls = []
    monkeypatch.setattr(neuron, "get_predict", lambda *args: calls.append(args[-1]) or "new")
    assert neuron.update(key, w, 1, d_in, d_w, {key: 0}) == "new" and neuron.update(key, w, 0, d_in, d_w,
                                                                                 {key: 1}) == "new"
    assert calls == [0, 1]
    monkeypatch.undo()
    # weights equal to the input are never redrawn
    assert QuantumNeuron.get_predict(neuron, key, key, d_in, d_w, 0) == key
    # entries that agree with the input stay; the result has a weight circuit
    random.seed(0)
    half = key[:8] + tuple(1 - v for v in key[8:])
    out = neuron.get_predict(key, half, d_in, d_w, 1)
    assert out[:8] == key[:8] and out in d_w


def test_the_patterns():
    positives, target = QuantumNeuron._pattern(None, 0)
    t0 = np.array([1, 1, 1, 1, 1, 1, 0, 1, 1, 0, 0, 0, 1, 1, 0, 1])
    assert isinstance(target, np.ndarray) and (target == t0).all()
    assert len(positives) == len(set(positives)) == 43 and tuple(t0) not in positives
    first, last = t0.copy(), t0.copy()
    first[6], last[11], last[14] = 1, 1, 1
    assert positives[0] == tuple(first) and positives[-1] == tuple(last)
    distances = sorted(int(np.sum(np.array(p) != t0)) for p in positives)
    assert distances == [1] * 9 + [2] * 34
    assert QuantumNeuron._pattern(None, 1)[0][0][2] == 1 and QuantumNeuron._pattern(None, 2) is None


def test_the_data_set(neuron, capsys):
    random.seed(3)
    training_label, test_label = neuron.gen_4bitstring_data()
    out = capsys.readouterr().out
    assert "total data: 544 / train data: 463" in out and "postive pattern 0\n" in out and "postive pattern 43\n" in out
    assert len(training_label) == 463 and len(test_label) == 81 and not set(training_label) & set(test_label)
    assert list(neuron.training_data_cir_map) == list(training_label)
    assert all(neuron.test_data_cir_map[k] is neuron.input_state_cir_dict[k] for k in test_label)
    labels = {**training_label, **test_label}
    positives = {k for k, v in labels.items() if v == 1}
    assert len(positives) == 44 and sum(v == 0 for v in labels.values()) == 500
    targets = [tuple(QuantumNeuron._pattern(None, i)[1]) for i in (0, 1)]
    assert any(set(QuantumNeuron._pattern(None, i)[0]) | {targets[i]} == positives for i in (0, 1))

    before = neuron.training_data_cir_map
    neuron.n_qubits = 5
    try:
        with pytest.raises(ValueError, match=r"only generate data of 4 qubits,described in thesis\. {16}YOU"):
            neuron.gen_4bitstring_data()
    finally:
        neuron.n_qubits = 4
    assert neuron.training_data_cir_map is before


@pytest.mark.parametrize("n, n_train", [(0, 0), (1, 1), (20, 17)])
def test_random_split(neuron, capsys, n, n_train):
    cir = {i: f"c{i}" for i in range(n)}
    train, test, train_lab, test_lab = neuron.random_split_data(cir, {i: i % 2 for i in range(n) if i != 0})
    assert capsys.readouterr().out == f"total data: {n} / train data: {n_train}\n"
    assert len(train) == n_train and set(train) | set(test) == set(cir) and list(train) == list(train_lab)
    assert {**train_lab, **test_lab}.get(0, None) is None


def test_train_and_pred(neuron, tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    keys = list(neuron.input_state_cir_dict)[:21]
    neuron.training_data_cir_map = {k: neuron.input_state_cir_dict[k] for k in keys}
    labels = {k: i % 2 for i, k in enumerate(keys)}
    np.random.seed(0)
    random.seed(0)
    seen = []
    real_pred = neuron.pred
    monkeypatch.setattr(neuron, "pred", lambda lab, w: seen.append(lab) or real_pred(lab, w))
    trained = neuron.train(labels)  # no validation map: no validation points
    assert len(seen) == 2 and all(lab is labels for lab in seen)  # positions 0 and 20
    assert trained in neuron.weight_state_cir_dict and all(type(v) is int for v in trained)
    image = matplotlib.image.imread(tmp_path / "QP.png")
    assert image.ndim == 3 and image.shape[0] > 100
    seen.clear()
    neuron.train(labels, labels)
    assert len(seen) == 4
    capsys.readouterr()
    accuracy = real_pred(labels, trained)
    hits = sum(labels[k] == neuron.active_function(neuron.input_state_cir_dict[k],
                                                   neuron.weight_state_cir_dict[trained]) for k in keys)
    assert abs(accuracy - hits / 21) <= 2 / 21  # shot noise near p = 0.5 only
    assert capsys.readouterr().out == f"accuracy: {accuracy:.6f}, number of test: 21\n"
    with pytest.raises(ZeroDivisionError):
        real_pred({}, trained)


def test_a_start_without_circuit_runs_with_the_fallback(neuron, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    key = next(iter(neuron.input_state_cir_dict))
    neuron.training_data_cir_map = {key: neuron.input_state_cir_dict[key]}
    monkeypatch.setattr(np.random, "randint", lambda *a, **k: np.zeros(16, dtype=int))
    weights = []
    monkeypatch.setattr(neuron, "active_function", lambda i, w: weights.append(w) or 1)
    assert neuron.train({key: 1}, {key: 1}) == (1, 1, 1, 0, 0, 0, 0, 1, 1, 0, 1, 0, 0, 0, 0, 1)
    assert weights[0] is neuron.weight_state_cir_dict[(1, 1, 1, 0, 0, 0, 0, 1, 1, 0, 1, 0, 0, 0, 0, 1)]
    neuron.training_data_cir_map = {}
    assert neuron.train({}, {}) == (0,) * 16


def _env():
    import pytorvane

    root = os.path.dirname(os.path.dirname(pytorvane.__file__))
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "MPLBACKEND")}
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [root, os.environ.get("PYTHONPATH")]))
    return env


def test_headless_import_keeps_a_working_backend(tmp_path):
    code = ("import matplotlib\nimport pytorvane.qnn.qp.qperceptron as m\n"
            "m.plt.figure(); m.plt.plot([1, 2]); m.plt.savefig('QP.png')\nprint(matplotlib.get_backend().lower())")
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300, cwd=tmp_path,
                          env=_env())
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.strip() in ("agg", "tkagg") and sorted(os.listdir(tmp_path)) == ["QP.png"]


def test_the_demonstration_runs(tmp_path):
    proc = subprocess.run([sys.executable, "-m", "pytorvane.qnn.qp.qperceptron"], capture_output=True, text=True,
                          timeout=1800, cwd=tmp_path, env=_env())
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert "total data: 544 / train data: 463" in proc.stdout
    assert proc.stdout.rstrip().splitlines()[-1].endswith(", number of test: 81")
    assert matplotlib.image.imread(tmp_path / "QP.png").ndim == 3
