"""The quantum GAN trainer: construction, the training loop and its losses,
the kept parameters and their file, and the metrics."""

import os
import pickle
import re

import numpy as np
import pytest

from pytorvane.optim import Adam
from pytorvane.qnn.qgan import qgen_tools as qg
from pytorvane.tensor import QTensor
from tests.qnn.models._sv_ref import package_seed, value


def samples(n, seed=0, high=7.0):
    return np.random.default_rng(seed).uniform(0, high, n)


def trainer(n=12, batch=4, epochs=1, tmp=None, **kwargs):
    return qg.QGANAPI(samples(n), num_qubits=2, batch_size=batch, num_epochs=epochs, bounds=(0, 7),
                      if_save_param_dir=None if tmp is None else str(tmp), **kwargs)


def test_construction():
    gan = qg.QGANAPI(np.concatenate([samples(2001), [7.5, -0.5, 7.6, -0.6]]), if_save_param_dir=None)
    assert gan._bounds.tolist() == [0, 7] and gan._grid_elements.tolist() == list(range(8))
    assert gan._data.shape == (2003, 1) and gan._data.dtype == np.float32 and len(gan._raw_data) == 2005
    assert len(gan._prob_data) == 8 and gan._data_grid.dtype == object
    assert gan._use_default_cir and gan._q_g_cir is qg.qgenrator_cir
    assert gan._optimizer_gen.lr == 0.001 and gan._optimizer_dis.lr == 0.0001
    assert gan._optimizer_gen.amsgrad and gan._optimizer_dis.amsgrad
    assert re.fullmatch(r"_\d{4}-\d\d-\d\d_\d\d_\d\d_\d\d_", gan._start_time)
    with pytest.raises(ValueError, match="^ data not enough for train$"):
        qg.QGANAPI(samples(2000))
    grid = qg.QGANAPI(samples(20, high=1.0), num_qubits=2, batch_size=4, bounds=(0.0, 1.0))._grid_elements
    np.testing.assert_allclose(grid, [0, 1 / 3, 2 / 3, 1])
    nested = qg.QGANAPI(samples(12), 2, 4, bounds=[[0, 7]])  # rows as a nested list
    np.testing.assert_allclose(nested._grid_elements, np.linspace(0, 7, 4))


def test_custom_circuit_and_optimizers():
    def circuit(x, p, n, r):
        return qg.qgenrator_cir(x, p, n, r)

    gan = trainer(q_g_cir=circuit, opt_g=lambda params: Adam(params, lr=0.5), opt_d=Adam)
    assert gan._q_g_cir is circuit and not gan._use_default_cir
    assert gan._optimizer_gen.lr == 0.5 and gan._optimizer_dis.lr == 0.01
    gan.train()


@pytest.mark.parametrize("kwargs, data, error, message", [
    ({}, [1.0, 2.0], ValueError, "^data should be numpy.array$"),
    ({}, np.zeros((30, 1)), ValueError, "^ true data to generated should be 1 dim$"),
    ({"metric": None}, None, ValueError, "metric"),
    ({"opt_g": 5}, None, TypeError, "opt_g"),
    ({"opt_d": "adam"}, None, TypeError, "opt_d"),
])
def test_construction_refusals(kwargs, data, error, message):
    with pytest.raises(error, match=message):
        qg.QGANAPI(samples(12) if data is None else data, 2, 4, **kwargs)


def test_weights_cross_entropy():
    out = qg._weights_cross_entropy(np.full(4, 0.25, np.float32), np.full((4, 1), 0.5, np.float32),
                                    np.ones((4, 1), np.float32))
    assert out.shape == [1, 1]
    np.testing.assert_allclose(value(out), [[np.log(2)]], rtol=1e-6)
    edge = qg._weights_cross_entropy(np.ones(2, np.float32), np.array([[0.0], [1.0]], np.float32),
                                     np.array([[1.0], [0.0]], np.float32))
    np.testing.assert_allclose(value(edge), [[2 * np.log(1e4)]], rtol=1e-5)
    with pytest.raises(RuntimeError, match="^input and gt should be same$"):
        qg._weights_cross_entropy(np.ones(3), np.ones((3, 1)), np.ones(3))


def test_training_loop_batches_histories_and_reports(capsys):
    gan = trainer(n=10, batch=4, epochs=2)
    np.random.seed(1)
    gan.train()
    out = capsys.readouterr().out
    assert out.count("total_d_loss.to_numpy() [[") == 4  # two whole mini-batches per epoch
    assert "batch 0\n" in out and "batch 1\n" in out
    assert re.search(r"d_loss: \S+,                        g_loss: \S+ kl \S+\n", out)
    assert len(gan._d_loss) == len(gan._g_loss) == 2
    assert list(gan._ret) == ["d_loss", "g_loss", "num_of_qubits", "reps", "metric", "quantum_parameters"]
    assert gan._ret["num_of_qubits"] == 2 and gan._ret["reps"] == 1
    empty = trainer(epochs=0)
    empty.train()
    assert capsys.readouterr().out == "" and empty._ret == {}


def test_tolerance_stops_after_keeping(tmp_path, capsys):
    gan = trainer(epochs=3, tmp=tmp_path / "run", tol_rel_ent=100.0)
    gan.train()
    out = capsys.readouterr().out
    assert out.count("total_d_loss") == 1 and out.endswith("Reach tolerence, end train function!\n\n")
    assert gan._d_loss == [] and os.path.exists(gan._param_path())


def test_detached_generated_probabilities_give_the_same_updates():
    weights = []
    for detach in (True, False):
        with package_seed(99):
            gan = trainer(n=12, batch=4, epochs=1)
        gan._detach_generated_in_d_loss = detach
        np.random.seed(4)
        gan.train()
        weights.append([value(p) for p in list(gan._generator.parameters()) + list(gan._discriminator.parameters())])
    for a, b in zip(*weights):
        np.testing.assert_array_equal(a, b)


def test_saturated_discriminator_leaves_generator_weights_finite():
    gan = trainer(n=8, batch=4, epochs=1)
    gan._discriminator.mlp3.bias.copy_value_from(QTensor(np.array([-1e4], np.float32)))
    gan.train()
    assert np.isfinite(gan._ret["g_loss"]) and np.all(np.isfinite(value(gan._generator.qgenrator.m_para)))


def test_keep_rule_takes_equal_and_refuses_worse():
    gan = trainer()
    scores = iter([0.5, 0.5, 0.6])
    gan.eval_metric = lambda param, metric: next(scores)
    m_para = gan._generator.qgenrator.m_para
    kept = []
    for value_ in (1.0, 2.0, 3.0):
        m_para.fill_(value_)
        gan._fun_of_update_results(None)
        kept.append(gan._ret["quantum_parameters"][0])
    assert kept == [1.0, 2.0, 2.0]


def test_parameter_file_round_trip_atomic_and_restricted(tmp_path, monkeypatch, capsys):
    gan = trainer(tmp=tmp_path / "params")
    with pytest.raises(FileNotFoundError):
        gan.get_trained_quantum_parameters()
    assert capsys.readouterr().out == ""
    gan.train()
    path = gan._param_path()
    with open(path, "rb") as f:
        record = pickle.load(f)
    assert list(record) == list(gan._ret)
    np.testing.assert_array_equal(gan.get_trained_quantum_parameters(), gan._ret["quantum_parameters"])
    # A write that fails leaves the last complete file, and no stray file.
    monkeypatch.setattr(qg.pickle, "dump", lambda obj, f: (f.write(b"\x80partial"), 1 / 0))
    with pytest.raises(ZeroDivisionError):
        gan._save_quantum_cir_parameters()
    monkeypatch.undo()
    np.testing.assert_array_equal(gan.get_trained_quantum_parameters(), record["quantum_parameters"])
    assert os.listdir(tmp_path / "params") == [os.path.basename(path)]
    # A file holding anything but the record's types is not loaded.
    with open(path, "wb") as f:
        pickle.dump({"quantum_parameters": os.getcwd}, f)
    with pytest.raises(pickle.UnpicklingError):
        gan.get_trained_quantum_parameters()


def test_parameters_from_memory_before_training(capsys):
    with pytest.raises(KeyError):
        trainer().get_trained_quantum_parameters()
    assert capsys.readouterr().out == "try to run quantum generator circuits function error.\n"


def test_metrics_against_numpy(capsys):
    gan = trainer()
    p = value(gan._generator.qgenrator.m_para)
    gen = np.array(qg._parse_dict_fun(qg.qgenrator_cir(None, p, 2, 1), 2)[0])
    gen = np.where(gen == 0, 1e-8, gen)
    gen, real = gen / gen.sum(), np.array(gan._prob_data) / np.sum(gan._prob_data)
    kl = gan.eval_metric(None, "kl")
    assert isinstance(kl, np.float64)
    np.testing.assert_allclose(kl, np.sum(gen * np.log(gen / real)), rtol=1e-5)
    np.testing.assert_allclose(gan.eval_metric(None, "CE"), -np.sum(gen * np.log(real)), rtol=1e-5)
    assert gan.eval_metric(None, "KL") == kl
    assert gan.eval_metric(None, None) == kl and capsys.readouterr().out == "use KL metric\n"
    gan._prob_data = list(gen)
    assert abs(gan.eval_metric(None, "kl")) < 1e-6
    for bad in ("Kl", ""):
        with pytest.raises(ValueError, match="^use 'kl' or 'ce'$"):
            gan.eval_metric(None, bad)
    with pytest.raises(TypeError, match="metric"):
        gan.eval_metric(None, 3)


def test_scoring_other_parameters_puts_the_weights_back():
    gan = trainer()
    m_para = gan._generator.qgenrator.m_para
    raw, before = m_para.data, gan.eval_metric(None, "kl")
    other = gan.eval_metric(np.full(6, 0.7, np.float32), "kl")
    assert m_para.data is raw and other != before and gan.eval_metric(None, "kl") == before

    def broken(*args):
        raise RuntimeError("circuit failed")

    gan._generator.qgenrator.m_prog_func = broken
    with pytest.raises(RuntimeError, match="circuit failed"):
        gan.eval_metric(np.zeros(6, np.float32), "kl")
    assert m_para.data is raw
