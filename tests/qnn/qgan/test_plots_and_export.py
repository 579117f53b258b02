"""The GAN trainer's evaluation plots (decoded PNGs) and the export of the
trained generator circuit."""

import os

import matplotlib

matplotlib.use("Agg")  # headless: the figures are only written

import matplotlib.image as mpimg  # noqa: E402
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pytest  # noqa: E402

from pytorvane.qnn.qgan import qgen_tools as qg  # noqa: E402
from tests.qnn.models._sv_ref import value  # noqa: E402


@pytest.fixture(autouse=True)
def close_figures():
    plt.close("all")
    yield
    plt.close("all")


def trained(tmp=None, n=12, qubits=2, bounds=(0, 7), **kwargs):
    data = np.random.default_rng(0).uniform(bounds[0], bounds[1], n)
    gan = qg.QGANAPI(data, qubits, 4, 1, bounds=bounds, if_save_param_dir=None if tmp is None else str(tmp),
                     **kwargs)
    gan.train()
    return gan


def test_eval_writes_two_pictures_with_their_names(tmp_path):
    gan = trained(tmp_path)
    gan._ret["metric"] = 0.5
    before = gan._generator.qgenrator.m_para.data
    assert gan.eval(np.random.default_rng(1).uniform(0, 7, 50)) is None
    assert gan._generator.qgenrator.m_para.data is before
    stem = "Torvane" + gan._start_time + "q_[2]"
    names = {stem + " " * 28 + "_metric_0.500000_PDF.png", stem + "_metric_" + " " * 28 + "0.500000_loss_curve.png"}
    assert names <= set(os.listdir(tmp_path))
    for name in names:
        pixels = mpimg.imread(os.path.join(tmp_path, name))
        assert pixels.ndim == 3 and pixels.std() > 0.01  # a drawn picture, not a blank one
    assert len(plt.get_fignums()) == 2


def test_eval_without_sample_or_save_dir(tmp_path, capsys):
    gan = trained()
    assert gan.eval() is None and plt.get_fignums() == []
    gan.eval(np.arange(8.0))
    assert len(plt.get_fignums()) == 2
    capsys.readouterr()
    del gan._ret["metric"]
    gan.eval(np.arange(8.0))
    assert capsys.readouterr().out == "try to plot result error.\n"
    with pytest.raises(KeyError):
        qg.QGANAPI(np.arange(12.0) % 4, 2, 4, bounds=(0, 3)).eval()


def test_eval_puts_the_weights_back_when_the_run_fails():
    gan = trained()
    raw = gan._generator.qgenrator.m_para.data

    def broken(*args):
        raise RuntimeError("circuit failed")

    gan._generator.qgenrator.m_prog_func = broken
    with pytest.raises(RuntimeError):
        gan.eval(np.arange(8.0))
    assert gan._generator.qgenrator.m_para.data is raw


@pytest.mark.parametrize("bounds, first, sample, want", [
    ((0, 7), 0, [2.5, 3.5, -0.4, 7.6], [1, 0, 1, 0, 1, 0, 0, 0]),
    ((2, 5), 2, [2, 3, 3, 5, 6], [1, 2, 0, 1]),
    ((2, 5), 0, [2, 3, 3, 5, 6], [0, 0, 1, 2, 0, 1]),
    ((0.5, 6.5), 0, [0.2, 1, 6.4], [0, 1, 0, 0, 0, 0, 1]),
])
def test_real_distribution(bounds, first, sample, want):
    gan = qg.QGANAPI(np.linspace(bounds[0], bounds[1], 12), 2, 4, bounds=bounds, if_save_param_dir=None)
    np.testing.assert_allclose(gan._real_distribution(np.array(sample, float), first),
                               np.array(want) / np.sum(want))


def test_load_param_and_eval_keeps_the_parameters():
    gan = trained()
    probs = gan.load_param_and_eval(np.zeros(4, np.float32))
    np.testing.assert_allclose(probs, [0.25] * 4, atol=1e-6)
    np.testing.assert_array_equal(value(gan._generator.qgenrator.m_para), 0)
    assert len(plt.get_fignums()) == 1


@pytest.mark.parametrize("save", [False, True])
def test_export_rebuilds_the_trained_circuit(tmp_path, capsys, save):
    import pybelmora3.core as bm3

    gan = trained(tmp_path if save else None, qubits=3, n=12)
    capsys.readouterr()
    circuit = gan.get_circuits_with_trained_param([0, 1, 2])
    out = capsys.readouterr().out.splitlines()
    assert out[0] == "use QGAN default circuits of number of qubits:[3],rep:1"
    assert any(line.startswith("use qgan parameters saved in ") for line in out) == save
    assert "Created quantum circuits for generator!" in out
    machine, prog = bm3.CPUQVM(), bm3.QProg()
    prog << circuit
    machine.run(prog, shots=1)
    got = qg._parse_dict_fun(machine.result().get_prob_dict([0, 1, 2]), 3)[0]
    want = qg._parse_dict_fun(qg.qgenrator_cir(None, gan._ret["quantum_parameters"], 3, 1), 3)[0]
    np.testing.assert_allclose(got, want, atol=1e-12)


def test_export_refusals(tmp_path, capsys):
    fresh = qg.QGANAPI(np.arange(12.0) % 8, 3, 4, if_save_param_dir=None)
    assert fresh.get_circuits_with_trained_param([0, 1, 2]) is None
    assert capsys.readouterr().out.endswith("run created quantum circuits for generator error!\n\n")
    with pytest.raises(ValueError, match=r"^\[3\] and input qubits length 2 not same!$"):
        fresh.get_circuits_with_trained_param([0, 1])
    with pytest.raises(ValueError, match="3 qubits"):
        fresh.get_circuits_with_trained_param(None)
    custom = qg.QGANAPI(np.arange(12.0) % 8, 3, 4, q_g_cir=qg.qgenrator_cir, if_save_param_dir=None)
    with pytest.raises(RuntimeError, match="^CAN NOT GET CIRCUITS WITH NOT DEFAULT CIRCUITS!!! {16}PLEASE GET"):
        custom.get_circuits_with_trained_param([0, 1])
    unsaved = qg.QGANAPI(np.arange(12.0) % 8, 3, 4, if_save_param_dir=str(tmp_path))
    with pytest.raises(FileNotFoundError):
        unsaved.get_circuits_with_trained_param([0, 1, 2])
