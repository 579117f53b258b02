"""The variational-circuit SVM: circuit blocks against numpy states, labels and probabilities,
batching, training with SPSA, saved results and plots (decoded PNGs), the gap dataset, and the
quantum kernel (batched exact probabilities against the SDK road)."""

import os
import pickle
import subprocess
import sys

import matplotlib

matplotlib.use("Agg")

import matplotlib.image as mpimg  # noqa: E402
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pybelmora3.core as bm3  # noqa: E402
import pytest  # noqa: E402

from pytorvane.qnn.svm import qkernel_svm as ks  # noqa: E402
from pytorvane.utils.plotting import switch_backend  # noqa: E402
from tools import generate_gap_value as gap_tool  # noqa: E402


def _gates(circuit):
    return [(op.name, op.qubits, tuple(round(float(p), 12) for p in op.params)) for op in circuit._ops]


def _real_image(path):
    image = mpimg.imread(path)
    return image.ndim == 3 and len(np.unique(image.reshape(-1, image.shape[-1]), axis=0)) > 1


# ---- circuit blocks --------------------------------------------------------------------------------


def test_encoding_and_variational_blocks():
    x, pi = [0.3, 1.1], np.pi
    one_pass = [("H", (0,), ()), ("U1", (0,), (0.6,)), ("H", (1,), ()), ("U1", (1,), (2.2,)),
                ("CNOT", (0, 1), ()), ("U1", (1,), (round(2 * (pi - 0.3) * (pi - 1.1), 12),)), ("CNOT", (0, 1), ())]
    assert _gates(ks._data_encode_block_for_qsvm(x, [0, 1])) == one_pass * 2
    assert _gates(ks._data_encode_block_for_qsvm(x, [5])) == [("H", (0,), ()), ("U1", (0,), (0.6,))] * 2
    w = np.arange(12.0)
    want = []
    for k in range(3):
        want += [("RY", (0,), (4.0 * k,)), ("RY", (1,), (4.0 * k + 1,)), ("RZ", (0,), (4.0 * k + 2,)),
                 ("RZ", (1,), (4.0 * k + 3,)), ("CZ", (0, 1), ())]
    assert _gates(ks._vqc_block_for_qsvm(w, [0, 1])) == want
    assert [g[0] for g in _gates(ks._vqc_block_for_qsvm(w, [0]))] == ["RY", "RZ"] * 3
    assert len(ks._vqc_block_for_qsvm([], [0, 1], rep=0)) == 0


def _numpy_classifier_state(x, w, rep):
    """The feature-map state (as the gap table's generator computes it), then the variational block."""
    state = gap_tool._feature_states(np.array(x[0]), np.array(x[1]))  # index bit q is qubit q
    psi = state.reshape(2, 2)  # axis 0 is qubit 1, axis 1 qubit 0

    def rot(axis, t):
        c, s = np.cos(t / 2), np.sin(t / 2)
        return np.array([[c, -s], [s, c]]) if axis == "y" else np.diag([np.exp(-0.5j * t), np.exp(0.5j * t)])

    p = 0
    for _ in range(rep):
        for axis in "yz":
            for q in range(2):
                m = rot(axis, w[p])
                p += 1
                psi = m @ psi if q == 1 else psi @ m.T
        psi = psi * np.array([[1, 1], [1, -1]])
    return np.abs(psi.reshape(-1)) ** 2


def test_exact_mode_against_numpy_and_measured_mode():
    x, w = [0.7, 2.9], np.random.default_rng(0).normal(size=12)
    machine = bm3.CPUQVM()
    exact = ks._qcir_func(x, w, [0, 1], machine, 3, if_directly_run=True)
    want = _numpy_classifier_state(x, w, 3)
    # Keys: the rightmost character is qubits[0].
    np.testing.assert_allclose([exact[k] for k in ("00", "01", "10", "11")], want, atol=1e-12)
    np.random.seed(1)
    for flag in (False, 1, "yes"):
        counts = ks._qcir_func(x, w, [0, 1], machine, 3, if_directly_run=flag)
        assert sum(counts.values()) == 1024 and all(isinstance(v, int) for v in counts.values())
    prog = bm3.QProg()
    assert ks._measure_op_for_qsvm(prog, [0, 1], object()) is None and len(prog) == 2


# ---- labels and probabilities ----------------------------------------------------------------------


@pytest.mark.parametrize("key, label", [("01", 1), ("10", 1), ("11", 0), ("00", 0), ("0", 0), ("1", 1),
                                        ("011", 1), ("001", 0), ("0110", 0)])
def test_assign_label(key, label):
    assert ks._assign_label(key, 2) == label


def test_return_probabilities():
    np.testing.assert_array_equal(ks._return_probabilities([{"00": 512, "11": 300, "01": 212}], 2),
                                  [[0.79296875, 0.20703125]])
    np.testing.assert_array_equal(ks._return_probabilities([{k: 0.25 for k in ("00", "01", "10", "11")}], 2),
                                  [[0.5, 0.5]])
    assert ks._return_probabilities([], 2).shape == (0, 2)
    with pytest.raises(ValueError, match="num_classes=3"):
        ks._return_probabilities([{"00": 1}], 3)


# ---- batching --------------------------------------------------------------------------------------


@pytest.mark.parametrize("size, lengths", [(12, [14, 13, 13]), (15, [20, 20]), (7, [8] * 5), (0.5, [1] * 40)])
def test_batch_sizes(size, lengths):
    data, labels = np.arange(80.0).reshape(40, 2), np.arange(40)
    np.random.seed(3)
    batches, label_batches = ks._batch_data(data, labels, size)
    assert [len(b) for b in batches] == lengths == [len(b) for b in label_batches]
    rows = np.concatenate(batches)
    np.testing.assert_array_equal(rows[:, 0] / 2, np.concatenate(label_batches))  # rows keep their labels
    assert sorted(rows[:, 0]) == sorted(data[:, 0]) and not np.array_equal(rows, data)
    np.random.seed(3)
    again, _ = ks._batch_data(data, labels, size)
    assert all(np.array_equal(a, b) for a, b in zip(batches, again))
    assert ks._batch_data(data, None, size)[1] is None


@pytest.mark.parametrize("size", [-1, 0, -5, 40, 41])
def test_no_batching_draws_nothing(size):
    data = np.arange(80.0).reshape(40, 2)
    state = np.random.get_state()[2]
    batches, labels = ks._batch_data(data, None, size)
    assert batches.shape == (1, 40, 2) and np.array_equal(batches[0], data)
    assert labels.shape == (1,) and labels[0] is None and np.random.get_state()[2] == state


def test_resample_and_random_states():
    a, b = np.arange(40), np.arange(40) * 10
    with pytest.raises(ValueError, match="^Cannot sample 41 out of arrays with dim 40 when replace is False$"):
        ks._resample(a, replace=False, n_samples=41)
    with pytest.raises(ValueError, match="^Cannot sample 40 out of arrays with dim 40 when replace is False$"):
        ks._resample(a, replace=False, n_samples=40.9)
    assert ks._resample() is None
    with pytest.raises(ValueError, match="^'seed' cannot be used to seed a numpy.random.RandomState instance$"):
        ks._resample(random_state="seed")
    assert ks._resample(a, n_samples=5, random_state=0).shape == (5,)
    first, second = ks._shuffle(a, b, random_state=1)
    np.testing.assert_array_equal(second, first * 10)
    assert isinstance(ks._shuffle(a), np.ndarray)
    assert ks._check_random_state(None) is ks._check_random_state(np.random) is np.random.mtrand._rand
    assert ks._check_random_state(7).randint(1000) == np.random.RandomState(7).randint(1000)
    rs = np.random.RandomState(2)
    assert ks._check_random_state(rs) is rs
    with pytest.raises(ValueError, match=r"^np.int64\(3\) cannot be used"):
        ks._check_random_state(np.int64(3))


# ---- the classifier --------------------------------------------------------------------------------


def _data(rows=8):
    rng = np.random.default_rng(4)
    return rng.uniform(0, 2 * np.pi, (rows, 2)), np.arange(rows) % 2


def test_defaults():
    model = ks.vqc_qsvm()
    assert model.initial_parameters.shape == (12,) and model.qubits == [0, 1] and model.num_class == 2
    assert isinstance(model.opt, ks.SPSA) and model.opt._maxiter == 40 and model.opt._parameters[0] == 4.0
    assert model.opt._options == {"last_avg": 1} and isinstance(model.machine, bm3.CPUQVM)


@pytest.mark.parametrize("directly", [False, True])
def test_training_rotates_minibatches_and_honours_the_run_mode(directly):
    np.random.seed(5)
    data, labels = _data()
    model = ks.vqc_qsvm(minibatch_size=2, maxiter=4, rep=1)
    seen = []
    own = model.qcir

    def recording(d, w, qubits, machine, rep, mode=False):
        seen.append((tuple(d), mode))
        return own(d, w, qubits, machine, rep, mode)

    model.qcir = recording
    theta = model.train(data, labels, if_directly_run=directly)
    assert theta is model.opt is model.ret["theta_best"] and theta.shape == (4,)
    assert list(model.ret) == ["theta_best", "cost_opt", "cost_plus", "cost_minus", "theta_plus", "theta_minus"]
    assert model.run_obj_time == 9 and model._batch_index == 4 and len(model._batches) == 4
    batches = [[tuple(r) for r in b] for b in model._batches]
    used = [seen[2 * e:2 * e + 2] for e in range(9)]
    for evaluation, rows in enumerate(used):  # iteration k uses minibatch k mod 4; the last, 4 mod 4
        assert [r for r, _ in rows] == batches[(evaluation // 2) % 4]
    assert {mode for _, mode in seen} == {directly}
    probs, accuracy = model.predict(data, labels)
    assert probs.shape == (8, 2) and 0 <= accuracy <= 1 and seen[-1][1] == directly
    np.testing.assert_allclose(probs.sum(axis=1), 1)
    with pytest.raises(RuntimeError, match="trained already"):
        model.train(data, labels)
    assert model.opt is theta and model.run_obj_time == 9


@pytest.mark.parametrize("directly", [False, True])
def test_batched_rows_train_as_the_sdk_road(directly, monkeypatch):
    # The module's own circuit runs every row of an evaluation as rows of one core run and draws
    # the shots as the SDK does; a replaced builder sends each row through the SDK. Seeded alike,
    # both give the same thetas, costs and predictions (exact runs: to rounding) and leave the
    # generator in the same state.
    data, labels = _data(12)
    runs = []
    sdk_run = bm3.CPUQVM.run
    monkeypatch.setattr(bm3.CPUQVM, "run", lambda self, *a, **k: runs.append(1) or sdk_run(self, *a, **k))

    def trained():
        np.random.seed(8)
        model = ks.vqc_qsvm(minibatch_size=5, maxiter=6)
        theta = model.train(data, labels, if_directly_run=directly)
        return theta, model.ret, model.predict(data, labels), np.random.random_sample()

    batched = trained()
    assert runs == []
    own_block = ks._vqc_block_for_qsvm
    monkeypatch.setattr(ks, "_vqc_block_for_qsvm", lambda *a: own_block(*a))
    sdk = trained()
    assert len(runs) == 13 * 6 + 12  # 13 evaluations of a 6-row minibatch, then predict
    tolerance = 1e-12 if directly else 0
    np.testing.assert_allclose(batched[0], sdk[0], rtol=0, atol=tolerance)
    for key in ("cost_opt", "cost_plus", "cost_minus", "theta_plus", "theta_minus"):
        np.testing.assert_allclose(np.asarray(batched[1][key], dtype=float), np.asarray(sdk[1][key], dtype=float),
                                   rtol=0, atol=tolerance)
    np.testing.assert_allclose(batched[2][0], sdk[2][0], rtol=0, atol=tolerance)
    assert batched[2][1] == sdk[2][1] and batched[3] == sdk[3]


@pytest.mark.parametrize("n", [1, 2, 3])
def test_batched_probabilities_equal_the_sdk_states(n):
    rng = np.random.default_rng(n)
    x, w = rng.uniform(0, 2 * np.pi, (4, n)), rng.normal(size=2 * n * 2)
    got = ks._circuit_probabilities(x, w, n, 2)
    for row, p in zip(x, got):
        exact = ks._qcir_func(row, w, list(range(n)), bm3.CPUQVM(), 2, if_directly_run=True)
        np.testing.assert_allclose(p, [exact[format(k, f"0{n}b")] for k in range(1 << n)], rtol=0, atol=1e-12)


def test_untrained_classifier_refuses(tmp_path):
    model = ks.vqc_qsvm()
    for call in (lambda: model.predict(_data()[0]), lambda: model.save_thetas(str(tmp_path / "out"))):
        with pytest.raises(RuntimeError, match="call train first"):
            call()
    assert not (tmp_path / "out").exists() and model.ret == {} and isinstance(model.opt, ks.SPSA)


def test_predict_ties_and_cost_shapes():
    model = ks.vqc_qsvm(rep=1)
    model.opt = np.zeros(4)
    model.qcir = lambda *a: {"00": 1, "01": 1}  # every row 0.5 / 0.5: class 0
    probs, accuracy = model.predict(np.zeros((3, 2)), np.array([0, 1, 0]))
    np.testing.assert_array_equal(probs, [[0.5, 0.5]] * 3)
    assert accuracy == pytest.approx(2 / 3) and model.predict(np.zeros((2, 2)))[1] == 0
    with pytest.raises(AssertionError):
        model._ce_cost_fun(np.full((2, 3), 1 / 3), np.array([0, 1]))
    cost = model._ce_cost_fun(np.array([[0.9, 0.1], [0.2, 0.8]]), np.array([0, 1]))
    assert np.asarray(cost).size == 1 and float(np.asarray(cost).reshape(-1)[0]) > 0


def _trained_model():
    np.random.seed(6)
    model = ks.vqc_qsvm(minibatch_size=4, maxiter=1, rep=1)
    model.train(*_data(4))
    return model


def test_save_thetas_writes_the_drawing_and_the_pickle(tmp_path, monkeypatch):
    model = _trained_model()
    monkeypatch.chdir(tmp_path)
    model.save_thetas()
    assert _real_image(tmp_path / "RLT" / "vqc_qsvm_cir.png")
    with open(tmp_path / "RLT" / "vqc_qsvm_data.pl", "rb") as f:
        saved = pickle.load(f)
    assert list(saved) == list(model.ret)
    np.testing.assert_array_equal(saved["theta_best"], model.opt)
    assert saved["cost_opt"] == model.ret["cost_opt"]
    before = (tmp_path / "RLT" / "vqc_qsvm_data.pl").read_bytes()

    def failing_dump(obj, f):
        f.write(b"partial")
        raise OSError("disk full")

    monkeypatch.setattr(ks.pickle, "dump", failing_dump)
    with pytest.raises(OSError, match="disk full"):
        model.save_thetas()
    # The old file is whole and no temporary file is left.
    assert (tmp_path / "RLT" / "vqc_qsvm_data.pl").read_bytes() == before
    assert sorted(os.listdir(tmp_path / "RLT")) == ["vqc_qsvm_cir.png", "vqc_qsvm_data.pl"]


def test_plot_saves_before_showing(tmp_path, monkeypatch):
    np.random.seed(7)
    train, test, train_labels, test_labels, grid = ks.gen_vqc_qsvm_data(5, 3)
    monkeypatch.chdir(tmp_path)
    show = plt.show
    monkeypatch.setattr(plt, "show", lambda *a, **k: plt.close("all"))  # as an interactive window closing
    ks.vqc_qsvm().plot(train, test, train_labels, test_labels, grid)
    assert _real_image(tmp_path / "VQC-SVM.png")
    monkeypatch.setattr(plt, "show", show)  # the working directory stays the test's own
    ks.vqc_qsvm().plot(train, test, train_labels, test_labels, grid)
    ax = plt.gcf().axes[0]
    assert ax.get_title() == "dataset for VQC-SVM"
    assert [t.get_text() for t in ax.get_legend().get_texts()] == [
        "label 0 train", "label 1 train", "label 0 test", "label 1 test"]
    plt.close("all")


def test_backend_switch_is_eager_and_keeps_a_working_backend():
    before = matplotlib.get_backend()
    assert switch_backend("NoSuchBackend") is False and matplotlib.get_backend() == before
    assert switch_backend("Agg") is True and matplotlib.get_backend().lower() == "agg"
    code = ("import os, matplotlib\nos.environ.pop('DISPLAY', None)\n"
            "from pytorvane.qnn.svm import qkernel_svm\nimport matplotlib.pyplot as plt\n"
            "assert matplotlib.get_backend().lower() != 'tkagg', matplotlib.get_backend()\n"
            "plt.figure(); plt.plot([0, 1]); plt.savefig(os.devnull, format='png')\n")
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "MPLBACKEND")}
    subprocess.run([sys.executable, "-c", code], check=True, timeout=600, env=env)


# ---- the gap dataset -------------------------------------------------------------------------------


def test_gap_dataset():
    np.random.seed(8)
    train, test, train_labels, test_labels, grid = ks.gen_vqc_qsvm_data()
    assert train.shape == (40, 2) and test.shape == (20, 2) and grid.shape == (200, 200)
    np.testing.assert_array_equal(train_labels, [1] * 20 + [0] * 20)
    np.testing.assert_array_equal(test_labels, [1] * 10 + [0] * 10)
    table = np.load(os.path.join(ks.gap_value_path, "gap_value.npy"))
    np.testing.assert_array_equal(grid, np.where(table > 0.3, 1, np.where(table < -0.3, -1, 0)))
    for points, labels in ((train, train_labels), (test, test_labels)):
        cells = np.rint(points / (2 * np.pi / 200)).astype(int)
        np.testing.assert_allclose(cells * 2 * np.pi / 200, points, atol=1e-12)
        assert np.all(grid[cells[:, 0], cells[:, 1]] == np.where(labels == 0, 1, -1))
    np.random.seed(8)
    assert np.array_equal(ks.gen_vqc_qsvm_data()[0], train)
    empty = ks.gen_vqc_qsvm_data(4, 0)
    assert empty[1].shape == (0, 2) and empty[3].size == 0
    with pytest.raises(ValueError, match="no grid cell has a score above gap with gap=1.5"):
        ks.gen_vqc_qsvm_data(gap=1.5)


def test_gap_table_is_the_generators_and_a_plain_array():
    assert gap_tool.main(["--check"]) == 0
    table = np.load(os.path.join(ks.gap_value_path, "gap_value.npy"), allow_pickle=False)
    assert table.dtype == np.float64 and table.shape == (200, 200)
    assert np.sum(table > 0.3) > 2000 and np.sum(table < -0.3) > 2000
    # The generator's states are the classifier's feature map on the SDK.
    x = [1.3, 4.4]
    machine = bm3.CPUQVM()
    machine.run(bm3.QProg() << ks._data_encode_block_for_qsvm(x, [0, 1]))
    np.testing.assert_allclose(machine.result().get_state_vector(),
                               gap_tool._feature_states(np.array(x[0]), np.array(x[1])), atol=1e-12)


# ---- the quantum kernel ----------------------------------------------------------------------------


def test_kernel_circuit():
    kernel = ks.QuantumKernel_Torvane()
    assert (kernel._batch_size, kernel._qlist, kernel._clist, kernel._n_qbits) == (900, None, None, None)
    assert ks.QuantumKernel_Torvane(10.7)._batch_size == 10
    names = [g[0] for g in _gates(kernel.build_circuit(None, 2, [0.1, 0.2, 9.0], [0.3, 0.4]))]
    assert len(names) == 26 and names.count("U2") == 8 and names.count("U1") == 12 and names.count("CNOT") == 6
    assert _gates(kernel.build_circuit("ignored", 2, [0.1, 0.2, 9.0], [0.3, 0.4])) == _gates(
        kernel.build_circuit(None, 2, [0.1, 0.2], [0.3, 0.4, -1.0]))
    np.random.seed(9)
    assert kernel.run_circuit(3, [0.5, 1.5, 2.5], [0.5, 1.5, 2.5]) == {"000": 1024}
    for bad, error in ((lambda: ks.QuantumKernel_Torvane("big"), TypeError),
                       (lambda: ks.QuantumKernel_Torvane(0), ValueError),
                       (lambda: ks.QuantumKernel_Torvane(-3), ValueError)):
        with pytest.raises(error):
            bad()


def _numpy_fidelity(x, y):
    """|<phi(y)|phi(x)>|^2 of the two-qubit feature map (as the gap generator computes it)."""
    fx = gap_tool._feature_states(np.array(x[0]), np.array(x[1]))
    fy = gap_tool._feature_states(np.array(y[0]), np.array(y[1]))
    return abs(np.vdot(fy, fx)) ** 2


@pytest.mark.parametrize("n", [2, 3, 5])
def test_batched_exact_probabilities_equal_the_sdk_road(n):
    rng = np.random.default_rng(n)
    pairs = [(rng.uniform(0, 2 * np.pi, n), rng.uniform(0, 2 * np.pi, n)) for _ in range(6)]
    got = ks.QuantumKernel_Torvane._all_zero_probabilities(n, pairs)
    kernel = ks.QuantumKernel_Torvane(n_qbits=n)
    machine = bm3.CPUQVM()
    for (x, y), p in zip(pairs, got):
        machine.run(bm3.QProg() << kernel.build_circuit(None, n, x, y))
        assert p == pytest.approx(machine.result().get_prob_dict(list(range(n)))["0" * n], abs=1e-12)
        if n == 2:
            assert p == pytest.approx(_numpy_fidelity(x, y), abs=1e-12)


def test_evaluate_samples_within_the_shot_noise():
    rng = np.random.default_rng(10)
    x = rng.uniform(0, 2 * np.pi, (6, 2))
    x[4] = x[1]  # equal rows at different positions: 1, no run
    np.random.seed(10)
    got = ks.QuantumKernel_Torvane(batch_size=4, n_qbits=2).evaluate(x)
    exact = np.array([[_numpy_fidelity(a, b) for b in x] for a in x])
    sigma = np.sqrt(exact * (1 - exact) / 1024) + 1e-3
    assert np.all(np.abs(got - exact) <= 4 * sigma + 0.01)  # the PSD step moves entries a little
    np.testing.assert_allclose(got, got.T, atol=1e-12)
    assert np.all(np.linalg.eigvalsh(got) >= -1e-10)
    y = rng.uniform(0, 2 * np.pi, (3, 2))
    np.random.seed(11)
    cross = ks.QuantumKernel_Torvane(n_qbits=2).evaluate(x, y)
    exact = np.array([[_numpy_fidelity(a, b) for b in y] for a in x])
    assert cross.shape == (6, 3) and np.all(np.abs(cross - exact) <= 4 * np.sqrt(exact * (1 - exact) / 1024) + 2e-3)


def test_evaluate_worked_cases_and_refusals():
    kernel = ks.QuantumKernel_Torvane(n_qbits=2)
    np.testing.assert_array_equal(kernel.evaluate([[0.3, 0.4]]), [[1.0]])
    np.testing.assert_array_equal(kernel.evaluate([0.3, 0.4, 0.5]), [[1.0]])
    for x, y, match in (
            (np.zeros((2, 2, 2)), None, "^x_vec must be a 1D or 2D array$"),
            (np.zeros((2, 2)), np.zeros((1, 1, 2)), "^y_vec must be a 1D or 2D array$"),
            (np.zeros((2, 2)), np.zeros((2, 3)),
             "^x_vec and y_vec have incompatible dimensions.\nx_vec has 2 dimensions, but y_vec has 3.$")):
        with pytest.raises(ValueError, match=match):
            kernel.evaluate(x, y)
    with pytest.raises(ValueError, match="n_qbits of at least 2"):
        ks.QuantumKernel_Torvane(n_qbits=1).evaluate(np.eye(2))
    with pytest.raises(TypeError):
        ks.QuantumKernel_Torvane().evaluate(np.eye(2))


def test_overridden_run_circuit_is_called_per_pair():
    calls = []

    class Counting(ks.QuantumKernel_Torvane):
        def run_circuit(self, n_qbits, weights_x, weights_y):
            calls.append((tuple(weights_x), tuple(weights_y)))
            return {"00": 3, "11": 1} if len(calls) % 2 else {"11": 4}

    x = np.array([[0.1, 0.2], [0.3, 0.4], [0.5, 0.6]])
    got = Counting(batch_size=1, n_qbits=2).evaluate(x, x[:2] + 1)
    assert len(calls) == 6 and calls[0] == ((0.1, 0.2), (1.1, 1.2))
    np.testing.assert_allclose(got, [[0.75, 0.0001], [0.75, 0.0001], [0.75, 0.0001]])
