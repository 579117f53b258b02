"""Variational-circuit SVM: a two-feature binary classifier whose decision function is a
two-qubit variational circuit trained with SPSA on rotating minibatches; its gap dataset,
saved results and plots; and the quantum kernel matrix (``QuantumKernel_Torvane``)."""

import os
import pickle
import tempfile

import matplotlib
import numpy as np

from pytorvane import _core, nn
from pytorvane.qnn.opt import SPSA
from pytorvane.tensor import QTensor
from pytorvane.utils.plotting import switch_backend

switch_backend("TkAgg")

import matplotlib.pyplot as plt  # noqa: E402

from ._quantum_kernel import QuantumKernel_Torvane  # noqa: E402,F401

gap_value_path = os.path.join(os.path.dirname(nn.__file__), "../qnn/svm/")

_SHOTS = 1024
_GRID = 200
# The widest classifier run as core rows instead of SDK runs, and the amplitudes of one such run.
_BATCHED_MAX_QUBITS = 10
_AMPLITUDES_PER_RUN = 1 << 16


# ---- circuit blocks ----------------------------------------------------------------------------


def _data_encode_block_for_qsvm(input, qlist):  # noqa: A002
    """Two passes of H and U1(2 x_i) on every qubit, then CNOT, U1(2 (pi - x_i)(pi - x_j)), CNOT
    on every pair."""
    import pybelmora3.core as bm3  # the SDK is optional: only circuit runs need it

    n, x, pi = len(qlist), input, np.pi
    block = bm3.QWeave()
    for _ in range(2):
        for i in range(n):
            block << bm3.H(i)
            block << bm3.U1(i, 2 * x[i])
        for i in range(n - 1):
            for j in range(i + 1, n):
                block << bm3.CNOT(i, j)
                block << bm3.U1(j, 2 * (pi - x[i]) * (pi - x[j]))
                block << bm3.CNOT(i, j)
    return block


def _vqc_block_for_qsvm(weights, qlist, rep=3):
    """``rep`` repetitions of RY and RZ on every qubit, then CZ on every pair."""
    import pybelmora3.core as bm3

    n, p = len(qlist), 0
    block = bm3.QWeave()
    for _ in range(rep):
        for i in range(n):
            block << bm3.RY(i, weights[p])
            p += 1
        for i in range(n):
            block << bm3.RZ(i, weights[p])
            p += 1
        for i in range(n - 1):
            for j in range(i + 1, n):
                block << bm3.CZ(i, j)
    return block


def _measure_op_for_qsvm(prog, qlists, machine, shots=1024):
    """Measure every qubit into its bit and run: the counts, or None for a machine that is no CPUQVM."""
    import pybelmora3.core as bm3

    for idx in range(len(qlists)):
        prog << bm3.measure(idx, idx)
    if isinstance(machine, bm3.CPUQVM):
        machine.run(prog, shots=shots)
        return machine.result().get_counts()
    return None


def _qcir_func(x, w, qlists, machine, rep, if_directly_run=False):
    """The run result of one sample: exact probabilities when ``if_directly_run`` is True
    itself, otherwise the counts of 1024 shots."""
    import pybelmora3.core as bm3

    cir = bm3.QWeave()
    cir << _data_encode_block_for_qsvm(x, qlists)
    cir << _vqc_block_for_qsvm(w, qlists, rep)
    qprog = bm3.QProg()
    qprog << cir
    if if_directly_run is True:
        machine.run(qprog, shots=1)
        return machine.result().get_prob_dict(qlists)
    return _measure_op_for_qsvm(qprog, qlists, machine, shots=_SHOTS)


_OWN_BUILDERS = (_data_encode_block_for_qsvm, _vqc_block_for_qsvm, _measure_op_for_qsvm)
_OWN_QCIR = _qcir_func
_HADAMARD = np.array([[1, 1], [1, -1]], dtype=np.complex128) / np.sqrt(2)
_CNOT = np.array([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 0, 1], [0, 0, 1, 0]], dtype=np.complex128)
_CZ = np.diag([1, 1, 1, -1]).astype(np.complex128)


def _circuit_probabilities(x, weights, n, rep):
    """The exact outcome probabilities [rows, 2**n] (index bit q for qubit q) of the circuit that
    ``_qcir_func`` builds for every row of ``x`` ([rows, n] floats): all rows as one whole-circuit
    run of the core, each row with its own U1 angles, the other gates shared."""
    rows, pi = x.shape[0], np.pi
    wire = [n - 1 - q for q in range(n)]  # qubit q on core wire n-1-q: the flat index is the SDK's

    def step(matrix, wires, family):
        return (_core.Tensor(matrix), wires, [], family, 0, False)

    def phases(q, angles):  # U1 on qubit q with one angle per row
        block = np.zeros((rows, 2, 2), dtype=np.complex128)
        block[:, 0, 0] = 1
        block[:, 1, 1] = np.exp(1j * angles)
        return step(block, [wire[q]], "diagonal")

    hadamard, cnot, cz = _core.Tensor(_HADAMARD), _core.Tensor(_CNOT), _core.Tensor(_CZ)
    encoding = []
    for i in range(n):
        encoding += [(hadamard, [wire[i]], [], "dense", 0, False), phases(i, 2 * x[:, i])]
    for i in range(n - 1):
        for j in range(i + 1, n):
            pair = [wire[i], wire[j]]
            encoding += [(cnot, pair, [], "permutation", 0, False), phases(j, 2 * (pi - x[:, i]) * (pi - x[:, j])),
                         (cnot, pair, [], "permutation", 0, False)]
    # Every RY and RZ block of the variational part at once: weights[p] is the p-th rotation.
    half = weights[:2 * n * rep] / 2
    cos, sin, turn = np.cos(half), np.sin(half), np.exp(-1j * half)
    ry = np.stack([cos, -sin, sin, cos], axis=1).astype(np.complex128).reshape(-1, 2, 2)
    rz = np.zeros((len(half), 2, 2), dtype=np.complex128)
    rz[:, 0, 0], rz[:, 1, 1] = turn, np.conj(turn)
    steps, p = encoding + encoding, 0  # the feature map runs twice
    for _ in range(rep):
        for i in range(n):
            steps.append(step(ry[p], [wire[i]], "dense"))
            p += 1
        for i in range(n):
            steps.append(step(rz[p], [wire[i]], "diagonal"))
            p += 1
        for i in range(n - 1):
            for j in range(i + 1, n):
                steps.append((cz, [wire[i], wire[j]], [], "diagonal", 0, False))
    state = np.zeros((rows, 1 << n), dtype=np.complex128)
    state[:, 0] = 1
    state = _core.Tensor(state.reshape((rows,) + (2,) * n))
    _core.torvane.run_circuit(state, steps)
    amps = np.asarray(state).reshape(rows, -1)
    return amps.real ** 2 + amps.imag ** 2


# ---- labels and probabilities ------------------------------------------------------------------


def _assign_label(measured_key, num_classes):
    """The class of an outcome: majority vote for an odd qubit count, parity for an even one."""
    if num_classes != 2:
        # The rules know two classes only; no class would index the probability row with None.
        raise ValueError(f"_assign_label assigns one of 2 classes, got num_classes={num_classes}")
    bits = np.asarray([int(c) for c in measured_key])
    q = len(bits)
    if q % 2 != 0:
        return 1 if np.sum(bits) > q / 2 else 0
    return np.sum(bits) % 2


def _return_probabilities(counts, num_classes):
    """Per sample, the share of its outcome weights that falls on each class."""
    probs = np.zeros((len(counts), num_classes))
    label_of = {}  # a handful of distinct outcomes recur in every sample
    for idx in range(len(counts)):
        shots = sum(counts[idx].values())
        row = probs[idx]
        for key, value in counts[idx].items():
            label = label_of.get(key)
            if label is None:
                label = label_of[key] = _assign_label(key, num_classes)
            row[label] += value / shots
    return probs


# ---- batching ----------------------------------------------------------------------------------


def _batch_data(data, labels=None, minibatch_size=-1):
    """Shuffled minibatches of at least ``minibatch_size`` rows, or one batch of everything."""
    label_batches = None
    if 0 < minibatch_size < len(data):
        parts = min(int(len(data) / minibatch_size), len(data))
        if labels is not None:
            shuffled_samples, shuffled_labels = _shuffle(data, labels)
            label_batches = np.array_split(shuffled_labels, parts)
        else:
            shuffled_samples = _shuffle(data)
        batches = np.array_split(shuffled_samples, parts)
    else:
        batches = np.asarray([data])
        label_batches = np.asarray([labels])
    return batches, label_batches


def _shuffle(*arrays, random_state=None, n_samples=None):
    """The arrays permuted alike."""
    return _resample(*arrays, replace=False, n_samples=n_samples, random_state=random_state)


def _resample(*arrays, replace=True, n_samples=None, random_state=None):
    """The rows of every array at one shared draw of row numbers (with or without replacement)."""
    max_n_samples = n_samples
    random_state = _check_random_state(random_state)
    if len(arrays) == 0:
        return None
    first = arrays[0]
    n = first.shape[0] if hasattr(first, "shape") else len(first)
    if max_n_samples is None:
        max_n_samples = n
    elif max_n_samples > n and not replace:
        raise ValueError("Cannot sample %d out of arrays with dim %d when replace is False" % (max_n_samples, n))
    if replace:
        indices = random_state.randint(0, n, size=(max_n_samples,))
    else:
        indices = np.arange(n)
        random_state.shuffle(indices)
        indices = indices[:max_n_samples]
    resampled_arrays = [a[indices] for a in arrays]
    if len(resampled_arrays) == 1:
        return resampled_arrays[0]
    return resampled_arrays


def _check_random_state(seed):
    """numpy's process-wide generator for None or ``np.random``, a new one for an int, a given
    ``RandomState`` as it is."""
    if seed is None or seed is np.random:
        return np.random.mtrand._rand
    if isinstance(seed, int):
        return np.random.RandomState(seed)
    if isinstance(seed, np.random.RandomState):
        return seed
    raise ValueError("%r cannot be used to seed a numpy.random.RandomState instance" % seed)


# ---- the dataset -------------------------------------------------------------------------------


def gen_vqc_qsvm_data(training_size=20, test_size=10, gap=0.3):
    """(train_data, test_data, train_label, test_label, label grid) drawn from the cells of the
    200 x 200 score grid above ``gap`` (label 0) and below ``-gap`` (label 1)."""
    gap_value = np.load(gap_value_path + "gap_value.npy")
    per_class = training_size + test_size
    sample_total = np.zeros((_GRID, _GRID))
    sample_a = np.zeros((per_class, 2))
    sample_b = np.zeros((per_class, 2))
    label_train = np.zeros(2 * per_class)
    for n_1 in range(_GRID):
        for n_2 in range(_GRID):
            v = gap_value[n_1][n_2]
            sample_total[n_1][n_2] = 1 if v > gap else (-1 if v < -gap else 0)
    for mark, name in ((1, "above gap"), (-1, "below -gap")):
        # The rejection drawing of a class without cells would never end.
        if per_class > 0 and not np.any(sample_total == mark):
            raise ValueError(f"gen_vqc_qsvm_data: no grid cell has a score {name} with gap={gap}")
    for target, mark in ((sample_a, 1), (sample_b, -1)):
        t_r = 0
        while t_r < per_class:
            draw1 = np.random.choice(_GRID)
            draw2 = np.random.choice(_GRID)
            if sample_total[draw1][draw2] == mark:
                target[t_r] = [2 * np.pi * draw1 / _GRID, 2 * np.pi * draw2 / _GRID]
                t_r += 1
    sample_train = np.reshape([sample_a, sample_b], (2 * per_class, 2))
    label_train[per_class:] = 1
    label_train = label_train.astype(int)
    ones, zeros = sample_train[label_train == 1], sample_train[label_train == 0]
    train_data = np.concatenate([ones[:training_size], zeros[:training_size]], axis=0)
    test_data = np.concatenate([ones[training_size:per_class], zeros[training_size:per_class]], axis=0)
    label_ones, label_zeros = label_train[label_train == 1], label_train[label_train == 0]
    train_label = np.concatenate([label_ones[:training_size], label_zeros[:training_size]])
    test_label = np.concatenate([label_ones[training_size:per_class], label_zeros[training_size:per_class]])
    return train_data, test_data, train_label, test_label, sample_total


# ---- the classifier ----------------------------------------------------------------------------


class vqc_qsvm:  # noqa: N801
    """Binary classifier of two-feature samples: the feature map of each sample, then ``rep``
    trainable repetitions; class probabilities by the parity of the two measured qubits.

    Example::

        import numpy as np
        from pytorvane.qnn.svm.qkernel_svm import gen_vqc_qsvm_data, vqc_qsvm

        np.random.seed(0)
        train_x, test_x, train_y, test_y, grid = gen_vqc_qsvm_data(training_size=10, test_size=5)
        svm = vqc_qsvm(minibatch_size=10, maxiter=5, rep=2)
        svm.train(train_x, train_y)                 # SPSA over the circuit's 4 * rep angles
        probs, accuracy = svm.predict(test_x, test_y)   # probs: [10, 2]
    """

    def __init__(self, minibatch_size=40, maxiter=40, rep=3):
        import pybelmora3.core as bm3

        self.qcir = _qcir_func
        self.initial_parameters = np.random.normal(size=[4 * rep])
        self.machine = bm3.CPUQVM()
        self.qubits = list(range(2))
        self.minibatch_size = minibatch_size
        self.reps = rep
        self._maxiter = maxiter
        self.opt = SPSA(maxiter=maxiter, c0=4.0)
        self.num_class = 2
        self.run_obj_time = 0
        self.loss = nn.BinaryCrossEntropy()
        self._batch_index = 0
        self.ret = {}

    def _trained(self, what):
        if isinstance(self.opt, SPSA):
            raise RuntimeError(f"vqc_qsvm.{what} needs a trained classifier: call train first")

    def train(self, train_data, train_labels, if_directly_run=False):
        """Train the circuit parameters with SPSA; returns them."""
        if not isinstance(self.opt, SPSA):
            raise RuntimeError("vqc_qsvm.train runs once per classifier: this one is trained already")
        self._batches, self._label_batches = _batch_data(train_data, train_labels, self.minibatch_size)
        self.if_directly_run = if_directly_run
        cost_opt, theta_opt, cost_plus, cost_minus, theta_plus, theta_minus = self.opt.optimize(
            self._loss, self.initial_parameters, maxiter=self._maxiter, **self.opt._options)
        self.opt = theta_opt
        self.ret["theta_best"] = theta_opt
        self.ret["cost_opt"] = cost_opt
        self.ret["cost_plus"] = cost_plus
        self.ret["cost_minus"] = cost_minus
        self.ret["theta_plus"] = theta_plus
        self.ret["theta_minus"] = theta_minus
        return theta_opt

    def _run_mode(self):
        # The flag train recorded: exact runs when the user asked for them.
        return getattr(self, "if_directly_run", False)

    def _loss(self, thetas):
        batch_index = self._batch_index % len(self._batches)
        batch_prob_rlt = self._class_probabilities(self._batches[batch_index], thetas)
        ce_loss = self._ce_cost_fun(batch_prob_rlt, self._label_batches[batch_index])
        self.run_obj_time += 1
        if self.run_obj_time % 2 == 0:
            self._batch_index += 1
        return ce_loss

    def _ce_cost_fun(self, prob, label):
        one_hot_label = np.eye(2)[label].reshape(-1, 2)
        qtensor_prob = QTensor(prob)
        qtensor_labels = QTensor(one_hot_label)
        assert len(qtensor_prob.shape) == 2 and qtensor_prob.shape[1] == 2
        assert len(qtensor_labels.shape) == 2 and qtensor_labels.shape[1] == 2
        return self.loss(qtensor_labels, qtensor_prob).to_numpy()

    def predict(self, data, label=None):
        """(class probabilities of every row, the accuracy against ``label`` or 0)."""
        self._trained("predict")
        probs = self._class_probabilities(data, self.opt)
        if label is None:
            return probs, 0
        p = np.array(probs)
        targets = np.eye(2)[label].reshape(-1, 2)
        correct = np.sum(p.argmax(1) == targets.argmax(1))
        return p, correct * 1.0 / len(p)

    def _class_probabilities(self, data, thetas):
        """Per row of ``data``, its class probabilities from the circuit with ``thetas``: one SDK
        run per row, or all rows as core rows when the circuit is the module's own."""
        batched = self._batched_operands(data, thetas)
        if batched is None:
            results = [self.qcir(d, thetas, self.qubits, self.machine, self.reps, self._run_mode()) for d in data]
            return _return_probabilities(results, self.num_class)
        x, w, n = batched
        labels = [_assign_label(format(k, f"0{n}b"), self.num_class) for k in range(1 << n)]
        chunk = max(1, _AMPLITUDES_PER_RUN >> n)
        p = np.concatenate([_circuit_probabilities(x[r:r + chunk], w, n, self.reps)
                            for r in range(0, len(x), chunk)] or [np.zeros((0, 1 << n))])
        if self._run_mode() is True:
            # The exact road's arithmetic: each probability over their sum, in outcome order.
            total = p[:, 0]
            for k in range(1, 1 << n):
                total = total + p[:, k]
            weights = p / total[:, None]
        else:
            # The SDK's draw, row after row: one multinomial of the normalised probabilities.
            weights = np.array([np.random.multinomial(_SHOTS, row / row.sum()) for row in p]).reshape(p.shape)
            weights = weights / _SHOTS
        probs = np.zeros((len(x), self.num_class))
        for k, label in enumerate(labels):  # outcome order, as the counts' keys come
            probs[:, label] += weights[:, k]
        return probs

    def _batched_operands(self, data, thetas):
        """(rows [m, n], weights, n) when the circuit is the module's own on a plain CPUQVM and
        the operands are plain real arrays; None sends every row through the SDK."""
        import pybelmora3.core as bm3

        n = len(self.qubits)
        if (self.qcir is not _OWN_QCIR or (_data_encode_block_for_qsvm, _vqc_block_for_qsvm,
                                           _measure_op_for_qsvm) != _OWN_BUILDERS
                or type(self.machine) is not bm3.CPUQVM or not 1 <= n <= _BATCHED_MAX_QUBITS
                or list(self.qubits) != list(range(n)) or type(self.reps) is not int or self.reps < 0):
            return None
        try:
            x, w = np.asarray(data), np.asarray(thetas)
        except (TypeError, ValueError):
            return None
        if x.dtype.kind not in "fiu" or w.dtype.kind not in "fiu" or w.ndim != 1 or len(w) < 2 * n * self.reps:
            return None
        if x.ndim != 2 or x.shape[1] < n:
            return None
        return x[:, :n].astype(np.float64), w.astype(np.float64), n

    def save_thetas(self, save_dir="RLT"):
        """Draw the trained circuit to "vqc_qsvm_cir.png" and pickle the results to
        "vqc_qsvm_data.pl" in ``save_dir``."""
        import pybelmora3.core as bm3

        self._trained("save_thetas")
        if not os.path.exists(save_dir):
            os.mkdir(save_dir)
        d = np.ones([2])
        cir = bm3.QWeave()
        cir << _data_encode_block_for_qsvm(d, self.qubits)
        cir << _vqc_block_for_qsvm(self.opt, self.qubits, self.reps)
        qprog = bm3.QProg()
        qprog << cir
        bm3.draw_qprog(qprog, "pic", filename=os.path.join(save_dir, "vqc_qsvm_cir.png"))
        # Written beside the target and renamed over it: a failed write leaves the old file whole.
        fd, tmp = tempfile.mkstemp(dir=save_dir, prefix=".vqc_qsvm_data.", suffix=".tmp")
        try:
            with os.fdopen(fd, "wb") as f:
                pickle.dump(self.ret, f)
            os.replace(tmp, os.path.join(save_dir, "vqc_qsvm_data.pl"))
        except BaseException:
            os.unlink(tmp)
            raise

    def plot(self, train_features, test_features, train_labels, test_labels, samples):
        """The dataset over its label grid, saved to "VQC-SVM.png" in the working directory."""
        plt.figure(figsize=(10, 8))
        plt.ylim(0, 2 * np.pi)
        plt.xlim(0, 2 * np.pi)
        plt.imshow(np.asmatrix(samples).T, interpolation="nearest", origin="lower", cmap="RdYlGn",
                   extent=[0, 2 * np.pi, 0, 2 * np.pi])
        for points, labels, c, marker, face, edge, name in (
                (train_features, train_labels, 0, "s", "w", "b", "label 0 train"),
                (train_features, train_labels, 1, "o", "w", "r", "label 1 train"),
                (test_features, test_labels, 0, "s", "b", "w", "label 0 test"),
                (test_features, test_labels, 1, "o", "r", "w", "label 1 test")):
            plt.scatter(points[np.where(labels[:] == c), 0], points[np.where(labels[:] == c), 1], marker=marker,
                        facecolors=face, edgecolors=edge, label=name)
        plt.legend(bbox_to_anchor=(1.01, 1), loc="upper left", borderaxespad=0.0)
        plt.title("dataset for VQC-SVM")
        # Saved before showing: an interactive backend closes the figure when the window is closed.
        plt.savefig("VQC-SVM.png")
        plt.show()
