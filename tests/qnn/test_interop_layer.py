"""The adapters' base class, and the import effects of the adapter modules."""

import subprocess
import sys
import warnings

import numpy as np
import pytest

from pytorvane.qnn.utils.interop_layer import Compatiblelayer

M1 = ("circuits should define a quantum circuit from other framework,                    "
      "and it should have a function define circuit's calcualtion simulation.")


class Runs:
    def run(self, **kwargs):
        return 0.0


class RunIsAnInteger:
    run = 3


class RunRaises:
    @property
    def run(self):
        raise KeyError("no backend")


def test_a_layer_keeps_the_object_and_makes_its_weights():
    obj = Runs()
    for layer in (Compatiblelayer(obj, 3), Compatiblelayer(circuits=obj, para_num=3)):
        assert layer._quantum_circuits is obj
        assert layer.para_num == 3
        assert layer.m_para.shape == [3] and layer.m_para.requires_grad
        values = layer.m_para.to_numpy()
        assert np.all((0 <= values) & (values < 2 * np.pi))
        assert [id(p) for p in layer.parameters()] == [id(layer.m_para)]


def test_m1_has_its_152_characters():
    assert len(M1) == 152 and M1.count(" " * 20) == 1


@pytest.mark.parametrize("obj", [object(), RunIsAnInteger(), RunRaises()], ids=["no run", "run int", "run raises"])
@pytest.mark.parametrize("para_num", [2, -1])
def test_an_object_that_cannot_run_is_refused_first(obj, para_num):
    with pytest.raises(ValueError) as info:
        Compatiblelayer(obj, para_num)
    assert str(info.value) == M1
    if isinstance(obj, RunRaises):
        assert isinstance(info.value.__context__, KeyError)


def test_negative_para_num_is_refused():
    with pytest.raises(ValueError, match="^para_num should >=0$"):
        Compatiblelayer(Runs(), -1)


@pytest.mark.parametrize("zero", [0, 0.0])
def test_no_weights_warn_once(zero):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        layer = Compatiblelayer(Runs(), zero)
    assert [(w.category, str(w.message)) for w in caught] == [
        (UserWarning, "this circuits has no trainable parameters , Torvane only changes the input.")]
    assert layer.m_para is None and layer.para_num == 0


def test_forward_is_left_to_the_adapters_and_arguments_are_required():
    with pytest.raises(NotImplementedError):
        Compatiblelayer(Runs(), 1).forward(None)
    with pytest.raises(TypeError):
        Compatiblelayer(Runs())


@pytest.mark.parametrize("module", ["interop_layer", "qiskitadapter", "cirqadapter"])
def test_first_import_seeds_random_with_1234(module):
    code = (f"import random\nrandom.seed(99); random.random()\n"
            f"import pytorvane.qnn.utils.{module}\nfirst = random.random()\n"
            f"import pytorvane.qnn.utils.{module}\n"
            f"random.seed(1234); assert first == random.random(), first\n")
    subprocess.run([sys.executable, "-c", code], check=True, timeout=120)


def test_the_adapter_modules_import_neither_library():
    code = ("import sys\nimport pytorvane.qnn.utils.qiskitadapter, pytorvane.qnn.utils.cirqadapter\n"
            "loaded = [m for m in ('qiskit', 'qiskit_aer', 'cirq', 'sympy') if m in sys.modules]\n"
            "assert not loaded, loaded\n")
    subprocess.run([sys.executable, "-c", code], check=True, timeout=120)


@pytest.mark.parametrize("module", ["qiskitadapter", "cirqadapter"])
def test_the_adapters_offer_the_shared_batch_size_rule_and_the_tensor_wrapper(module):
    import importlib

    from pytorvane import _core, tensor
    from pytorvane.qnn.utils import interop_layer

    adapter = importlib.import_module(f"pytorvane.qnn.utils.{module}")
    assert adapter._validate_torvane_batchsize is interop_layer._validate_torvane_batchsize
    assert adapter.to_tensor is tensor.to_tensor
    sizes = [adapter._validate_torvane_batchsize(_core.Tensor(np.zeros(shape))) for shape in [(3,), (1, 3), (4, 3)]]
    assert sizes == [1, 1, 4]
