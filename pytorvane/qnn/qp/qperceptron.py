"""A quantum perceptron whose input and weight vectors are the amplitude signs
of four-qubit hypergraph states (sign keys: 16 entries, 1 for a non-negative
amplitude, 0 for a negative one), trained by a random-search rule on plus-shaped
patterns it generates itself.

The neuron keeps a catalogue of one input circuit (Hadamard layer and sign
gates) and one weight circuit (the sign gates alone) per hypergraph state, keyed
by the state's sign key. The keys of the 32,768 input circuits come from one
batched run of the whole-circuit executor, the circuits differing only in which
of their diagonal sign gates act; the activation runs on the SDK v3 simulator.
"""

import gc
import os
import random
from contextlib import contextmanager
from itertools import combinations
from math import ceil

import matplotlib
import numpy as np

import pytorvane
from pytorvane.dtype import kcomplex128
from pytorvane.qnn.vqc import Hadamard, PhaseShift, QEngine
from pytorvane.qnn.vqc.common.utils import circuit_steps, run_circuit_steps
from pytorvane.tensor import QTensor
from pytorvane.utils.plotting import switch_backend

# Eagerly, so that a backend this machine cannot load keeps the previous one
# instead of failing at the first figure.
switch_backend("TkAgg")
import matplotlib.pyplot as plt  # noqa: E402 (after the backend switch)

__all__ = ["CombinationMap", "QuantumNeuron"]

_FALLBACK_WEIGHT = (1, 1, 1, 0, 0, 0, 0, 1, 1, 0, 1, 0, 0, 0, 0, 1)

# Target pattern, its zero (plus-sign) positions, the corners round the plus's
# centre and the corner pairs sharing a row or column.
_TARGETS = {
    0: ((1, 1, 1, 1, 1, 1, 0, 1, 1, 0, 0, 0, 1, 1, 0, 1), (6, 9, 10, 11, 14), (5, 7, 13, 15),
        ((5, 7), (5, 13), (7, 15), (13, 15))),
    1: ((1, 1, 0, 1, 1, 0, 0, 0, 1, 1, 0, 1, 1, 1, 1, 1), (2, 5, 6, 7, 10), (1, 3, 9, 11),
        ((1, 3), (1, 9), (3, 11), (9, 11))),
}

_DATA_MESSAGE = ("this function only generate data of 4 qubits,described in thesis.                "
                 "YOU should generate your own bitstring data with label 0 and 1.")


class CombinationMap:
    def __init__(self):
        self.n_qubits = 4

    def get_combinations(self):
        """[single-Z, CZ, two-control Z, three-control Z patterns]: pattern i of
        a list of m places is the m binary digits of i, a digit 1 at place j
        selecting gate place j (a qubit, or the j-th qubit subset as a list)."""
        n = self.n_qubits
        qubits = np.arange(0, n, 1)
        subset_lists = [list(combinations(qubits, k)) for k in range(2, self.n_qubits + 1)]
        single_z = [[int(c) for c in "{:04b}".format(i)] for i in range(2 ** len([1] * n))]
        result = [single_z]
        for subsets in subset_lists:
            patterns = []
            for i in range(2 ** len(subsets)):
                pattern = [int(c) for c in ("{:0" + str(len(subsets)) + "b}").format(i)]
                for j, digit in enumerate(pattern):
                    if digit != 0:
                        pattern[j] = list(subsets[j])
                patterns.append(pattern)
            result.append(patterns)
        return result


class QuantumNeuron:
    """Class for the quantum perceptron algorithm: An aritifical neuron implemented on an actual quantum processor.

    Example::

        from pytorvane.qnn.qp.qperceptron import QuantumNeuron

        perceptron = QuantumNeuron()
        training_label, test_label = perceptron.gen_4bitstring_data()
        trained_para = perceptron.train(training_label, test_label)
        accuracy = perceptron.pred(test_label, trained_para)
    """

    def __init__(self):
        import pybelmora3.core as bm3  # the SDK loads only with a neuron

        self.n_qubits = 4
        self.qvm = bm3.CPUQVM()
        self.qubits = list(range(self.n_qubits + 1))
        self.cbits = [0]
        self.trial_num = 40
        self.cmap = CombinationMap()
        combinations_list = self.cmap.get_combinations()
        with _collector_paused():
            input_circuits, weight_circuits = self.gen_candidate_circuits(combinations_list)
            self.input_state_cir_dict, self.weight_state_cir_dict = self.get_circuit_state(input_circuits,
                                                                                           weight_circuits)
        self.training_data_cir_map = None
        self.test_data_cir_map = None
        self.random_sample_neg_num = 500

    def get_gate_combinations(self):
        return self.cmap.get_combinations()

    # ---- training data ----

    def _pattern(self, idx):
        """(the 43 patterns one or two entries away from target ``idx``, the
        target as a numpy array), or None for an idx other than 0 and 1."""
        if idx == 0:
            row = _TARGETS[0]
        elif idx == 1:
            row = _TARGETS[1]
        else:
            return None
        target, zeros, corners, corner_pairs = np.array(row[0]), row[1], row[2], row[3]
        changes = [{z: 1} for z in zeros] + [{c: 0} for c in corners]
        changes += [{c: 0, z: 1} for c in corners for z in zeros]
        changes += [{a: 0, b: 0} for a, b in corner_pairs]
        changes += [{a: 1, b: 1} for a, b in combinations(zeros, 2)]
        patterns = []
        for change in changes:
            pattern = target.copy()
            for position, value in change.items():
                pattern[position] = value
            patterns.append(tuple(int(v) for v in pattern))
        return patterns, target

    def gen_4bitstring_data(self):
        """(training labels, test labels): the 44 patterns of a random target
        labelled 1 and 500 other hypergraph states labelled 0, split 85 / 15;
        the circuit maps of both parts go to the neuron."""
        if self.n_qubits != 4:
            raise ValueError(_DATA_MESSAGE)
        p = random.choice([0, 1])
        positives, target = self._pattern(p)
        positives.append(tuple(int(v) for v in target))
        remaining = dict(self.input_state_cir_dict)
        positive_circuits, negative_circuits, labels, negative_labels = {}, {}, {}, {}
        for i, pattern in enumerate(positives):
            print("postive pattern " + str(i))
            print(QTensor(np.array(pattern).reshape([4, 4])))
            positive_circuits[pattern] = remaining[pattern]
            labels[pattern] = 1
            del remaining[pattern]
        for key in random.sample(list(remaining.keys()), self.random_sample_neg_num):
            negative_circuits[key] = remaining[key]
            negative_labels[key] = 0
        positive_circuits.update(negative_circuits)
        labels.update(negative_labels)
        train_data, test_data, training_label, test_label = self.random_split_data(positive_circuits, labels)
        self.training_data_cir_map = train_data
        self.test_data_cir_map = test_data
        return training_label, test_label

    def random_split_data(self, cir_dicts, label_dicts):
        """(train circuits, test circuits, train labels, test labels): the keys
        shuffled, the first ceil(0.85 n) for training."""
        keys = list(cir_dicts.keys())
        random.shuffle(keys)
        train_data, test_data, train_lab, test_lab = {}, {}, {}, {}
        train_num = int(ceil(len(keys) * 0.85))
        print("total data: " + str(len(keys)) + " / train data: " + str(train_num))
        for i, key in enumerate(keys):
            data, lab = (train_data, train_lab) if i < train_num else (test_data, test_lab)
            data[key] = cir_dicts.get(key)
            lab[key] = label_dicts.get(key)
        return train_data, test_data, train_lab, test_lab

    # ---- training and prediction ----

    def train(self, training_label, test_label=None):
        """One pass over the training circuits from random weights; the
        accuracies every 20 samples go to "QP.png". Without ``test_label`` no
        validation point is recorded. Returns the trained weight vector."""
        w_vector = tuple(np.random.randint(0, 2, size=16).tolist())
        train_accuracy, validation_accuracy = [], []
        training_map = self.training_data_cir_map
        input_dict, weight_dict = self.input_state_cir_dict, self.weight_state_cir_dict
        for k, in_vector in enumerate(training_map):
            input_circuit = input_dict[in_vector]
            try:
                weight_circuit = weight_dict[w_vector]
            except Exception:  # noqa: BLE001 (no circuit for this vector: start again from the fallback)
                w_vector = _FALLBACK_WEIGHT
                weight_circuit = weight_dict[w_vector]
            p = self.active_function(input_circuit, weight_circuit)
            w_vector = self.update(in_vector, w_vector, p, input_dict, weight_dict, training_label)
            if k % 20 == 0:
                w = tuple(int(v) for v in w_vector)
                train_accuracy.append(self.pred(training_label, w))
                if test_label is not None:
                    validation_accuracy.append(self.pred(test_label, w))
        trained = tuple(int(v) for v in w_vector)

        plt.figure()
        plt.plot(np.arange(1, 20 * len(train_accuracy) + 1, step=20), train_accuracy, color="blue",
                 label="train")
        plt.plot(np.arange(1, 20 * len(validation_accuracy) + 1, step=20), validation_accuracy, color="red",
                 label="validation")
        plt.title("quantum perceptron")
        plt.xlabel("iteration")
        plt.ylabel("accuracy")
        plt.legend(loc="upper right")
        plt.savefig(os.path.join(os.getcwd(), "QP.png"))
        return trained

    def pred(self, test_label, found_weight):
        """The fraction of ``test_label`` the neuron of ``found_weight`` gets right."""
        weight_circuit = self.weight_state_cir_dict[found_weight]
        correct = 0
        for in_vector in test_label:
            p = self.active_function(self.input_state_cir_dict[in_vector], weight_circuit)
            if test_label[in_vector] == p:
                correct += 1
        ratio = correct / len(test_label)
        print("accuracy: " + format(ratio, "4f") + ", number of test: " + str(len(test_label)))
        return ratio

    def update(self, in_vector, w_vector, pred, input_dataset, weight_dataset, training_label):
        """The weight vector after one sample: unchanged when ``pred`` matches
        the label, else corrected towards it by ``get_predict``."""
        if pred == 1 and training_label[in_vector] == 1:
            return w_vector
        if pred == 0 and training_label[in_vector] == 0:
            return w_vector
        if pred == 1 and training_label[in_vector] == 0:
            return self.get_predict(in_vector, w_vector, input_dataset, weight_dataset, 0)
        if pred == 0 and training_label[in_vector] == 1:
            return self.get_predict(in_vector, w_vector, input_dataset, weight_dataset, 1)
        return None

    def get_predict(self, in_vector, w_vector, input_dataset, weight_dataset, label=0):
        """Up to ``trial_num`` random redraws of the entries where the weights
        differ from the input, until the neuron outputs ``label``."""
        incoming = w_vector
        for _ in range(self.trial_num):
            weights = list(w_vector)
            for i in range(2 ** self.n_qubits):
                if weights[i] != in_vector[i]:
                    weights[i] = random.choice([0, 1])
            w_vector = tuple(weights)
            input_circuit = input_dataset[in_vector]
            try:
                weight_circuit = weight_dataset[w_vector]
            except Exception:  # noqa: BLE001 (no circuit for this vector: the next trial)
                continue
            if self.active_function(input_circuit, weight_circuit) == label:
                break
        try:
            weight_dataset[w_vector]
        except Exception:  # noqa: BLE001 (no circuit for the last draw: the step keeps its incoming vector)
            w_vector = incoming
        return w_vector

    # ---- circuits, sign keys and activation ----

    def Hypergraph_state_cicuits(self, z_position, control_z_positon, control_2_z_positon, control_3_z_positon,
                                 flag):
        """The hypergraph-state circuit of one combination: the Hadamard layer
        when ``flag`` is True itself, then single Z, CZ, two- and three-control Z."""
        from pybelmora3.core import CZ, H, QWeave, Z  # the SDK loads only with a neuron

        circuit = QWeave()
        qubits = self.qubits
        if flag is True:
            for i in range(self.n_qubits):
                circuit << H(self.qubits[i])
        for k, entry in enumerate(z_position):
            if entry == 1:
                circuit << Z(qubits[k])
        for entry in control_z_positon:
            if isinstance(entry, list):
                circuit << CZ(qubits[int(entry[0])], qubits[int(entry[1])])
        for entry in control_2_z_positon:
            if isinstance(entry, list):
                controls = [int(e) for e in entry[:-1]]
                circuit << Z(qubits[int(entry[-1])]).control([qubits[c] for c in controls])
        for entry in control_3_z_positon:
            if isinstance(entry, list):
                circuit << Z(qubits[3]).control([qubits[i] for i in range(self.n_qubits - 1)])
        return circuit

    def gen_candidate_circuits(self, control_z_combinations_list):
        """(input circuits, weight circuits) of every combination, the single-Z
        pattern varying fastest and the three-control pattern slowest.

        Each circuit is composed of pieces built once per pattern, one
        ``Hypergraph_state_cicuits`` call per pattern and gate kind: a weight
        circuit is its single-Z piece followed by the shared piece of its
        other three patterns, and an input circuit is the Hadamard layer
        followed by its weight circuit. The gates are immutable, so every
        circuit holds the same gates in the same order as a circuit built
        whole, and the 65,536 circuits share them."""
        from pybelmora3.core import QWeave  # the SDK loads only with a neuron

        data_circuits_input, data_circuits_weight = [], []
        if self.n_qubits != 4:
            raise ValueError("Not valid qubits, shoudl >=4")
        table = control_z_combinations_list
        control_3_z_combinations, control_2_z_combinatons = table[-1], table[-2]
        control_z_combinations, z_combinations = table[-3], table[-4]
        piece = self.Hypergraph_state_cicuits
        hadamards = piece((), (), (), (), True)
        z_pieces = [piece(z, (), (), (), False) for z in z_combinations]
        cz_pieces = [piece((), cz, (), (), False) for cz in control_z_combinations]
        c2_pieces = [piece((), (), c2, (), False) for c2 in control_2_z_combinatons]
        c3_pieces = [piece((), (), (), c3, False) for c3 in control_3_z_combinations]
        add_input, add_weight = data_circuits_input.append, data_circuits_weight.append
        for c3 in c3_pieces:
            for c2 in c2_pieces:
                for cz in cz_pieces:
                    rest = QWeave()
                    rest << cz
                    rest << c2
                    rest << c3
                    for z in z_pieces:
                        weight = QWeave()
                        weight << z
                        weight << rest
                        circuit = QWeave()
                        circuit << hadamards
                        circuit << weight
                        add_input(circuit)
                        add_weight(weight)
        # The keys of exactly these circuits come from one batched run (get_circuit_state).
        self._candidate_rows = (data_circuits_input, _sign_gate_rows(self, table))
        return data_circuits_input, data_circuits_weight

    def get_circuit_state(self, data_circuits_input, data_circuits_weight):
        """(sign key -> input circuit, sign key -> weight circuit)."""
        built = getattr(self, "_candidate_rows", None)
        if built is not None and built[0] is data_circuits_input:
            self._candidate_rows = None
            keys = _batched_sign_keys(built[1], len(data_circuits_input))
        else:
            keys = [self._sdk_sign_key(circuit) for circuit in data_circuits_input]
        input_state_cir_dict = dict(zip(keys, data_circuits_input))
        weight_state_cir_dict = dict(zip(keys, data_circuits_weight))
        return input_state_cir_dict, weight_state_cir_dict

    def _sdk_sign_key(self, circuit):
        """The sign key of one input circuit, from a single-shot SDK run."""
        from pybelmora3.core import QProg  # the SDK loads only with a neuron

        prog = QProg()
        prog << circuit
        self.qvm.run(prog, shots=1)
        sv = self.qvm.result().get_state_vector()
        return tuple(0 if amplitude.real < 0 else 1 for amplitude in sv)

    def active_function(self, input_circuits, weight_circuits):
        """1 when the ancilla reads 1 in more than half of 1000 shots, else 0;
        the exact probability is ((16 - 2d) / 16)^2 for keys d entries apart."""
        from pybelmora3.core import H, QProg, QWeave, X, measure  # the SDK loads only with a neuron

        n = self.n_qubits + 1
        circuit = QWeave()
        circuit << input_circuits
        circuit << weight_circuits
        for i in range(self.n_qubits):
            circuit << H(self.qubits[i])
        for i in range(self.n_qubits):
            circuit << X(self.qubits[i])
        circuit << X(self.qubits[n - 1]).control([self.qubits[i] for i in range(self.n_qubits)])
        prog = QProg()
        prog << circuit
        prog << measure(self.qubits[n - 1], self.cbits[0])
        self.qvm.run(prog, shots=1000)
        counts = self.qvm.result().get_counts()
        if len(counts) == 2:
            probability = counts["1"] / (counts["0"] + counts["1"])
        else:
            probability = 1 if "1" in counts else 0
        return 1 if probability > 0.5 else 0


@contextmanager
def _collector_paused():
    """The cyclic garbage collector off for the block: the catalogue's some
    130,000 circuits and lists all live as long as the neuron, and collecting
    while they are made would only scan them (and every older object) over
    and over; none of them is part of a cycle."""
    was_enabled = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if was_enabled:
            gc.enable()


def _sign_gate_rows(neuron, table):
    """The sign gates of every combination as phase gates with per-row angles:
    pairs (SDK qubits the gate acts on, boolean row mask), one per distinct
    placement, the rows numbered as ``gen_candidate_circuits`` builds them.
    All the gates are diagonal, so their order does not matter."""
    kinds = [table[-4], table[-3], table[-2], table[-1]]  # varying fastest first
    sizes = [len(patterns) for patterns in kinds]
    rows = np.arange(int(np.prod(sizes)))
    index, stride = [], 1
    for size in sizes:
        index.append((rows // stride) % size)
        stride *= size

    def placements(kind, pattern):
        if kind == 0:
            return [(k,) for k, entry in enumerate(pattern) if entry == 1]
        if kind == 3:
            return [tuple(range(neuron.n_qubits)) for entry in pattern if isinstance(entry, list)]
        return [tuple(int(e) for e in (entry[:2] if kind == 1 else entry)) for entry in pattern
                if isinstance(entry, list)]

    gates = []
    for kind, patterns in enumerate(kinds):
        # one gate per placement: a pattern selects it or not
        selected = {}
        for i, pattern in enumerate(patterns):
            for qubits in placements(kind, pattern):
                selected.setdefault(qubits, np.zeros(len(patterns), dtype=bool))
                selected[qubits][i] ^= True  # a repeated sign gate cancels
        gates += [(qubits, mask[index[kind]]) for qubits, mask in selected.items()]
    return gates


def _batched_sign_keys(gate_rows, n_rows):
    """The sign keys of ``n_rows`` hypergraph states in one run of the
    whole-circuit executor: the Hadamard layer, then each sign gate as a phase
    of pi on the rows that hold it and 0 elsewhere. A gate on several qubits
    is that phase on its last qubit controlled by the others, so every row
    carries a 2 x 2 matrix per gate instead of one of the gate's full side."""
    n = 4
    # SDK qubit q is bit q of the amplitude index; runtime wire w is bit n-1-w.
    gates = [(Hadamard(wires=n - 1 - q), None) for q in range(n)]
    controls = []
    for qubits, mask in gate_rows:
        gates.append((PhaseShift(wires=n - 1 - qubits[-1]), QTensor(np.where(mask, np.pi, 0.0).reshape(n_rows, 1))))
        controls.append([n - 1 - q for q in qubits[:-1]])
    machine = QEngine(n, dtype=kcomplex128)
    machine.reset_states(n_rows)
    steps = circuit_steps(gates, machine.states)
    for i, ctrls in enumerate(controls, start=n):
        matrix, wires, _, family, mat_ctrls, dagger = steps[i]
        steps[i] = (matrix, wires, ctrls, family, mat_ctrls, dagger)
    states = run_circuit_steps(machine.states, steps)
    signs = states.to_numpy().reshape(n_rows, 2 ** n).real >= 0
    return list(map(tuple, signs.astype(int).tolist()))


if __name__ == "__main__":
    perceptron = QuantumNeuron()
    tl, test_label = perceptron.gen_4bitstring_data()
    trained_para = perceptron.train(tl, test_label)
    perceptron.pred(test_label, trained_para)
