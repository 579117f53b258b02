"""Torch-backend SDK layers: conversions and validators, which side of the
method order answers each operation, the per-sample layers against torch's
gradcheck, the cloud layers against exact state vectors (in-process fake
cloud and the emulator), and each forward differentiated at its own point."""

import pathlib
import secrets
import subprocess
import sys
from collections import OrderedDict

import numpy as np
import pytest

torch = pytest.importorskip("torch")
pytest.importorskip("pybelmora")
pytest.importorskip("pybelmora3")

from pytorvane import backends  # noqa: E402
from pytorvane.dtype import kbfloat16, kfloat64  # noqa: E402
from pytorvane.nn.torch import TorchModule  # noqa: E402
from pytorvane.qnn import qnlayer as v2  # noqa: E402
from pytorvane.qnn.bm3 import qnlayer as v3  # noqa: E402
from pytorvane.qnn.bm3.torch import belmora3_layer as L3  # noqa: E402
from pytorvane.qnn.bm3.torch import belmora_layer as L2  # noqa: E402
from pytorvane.tensor import QTensor  # noqa: E402
from tests.helpers import cloud_emulator  # noqa: E402
from tests.qnn._sdk2_ref import exact_expectation, finite_difference, sdk_program  # noqa: E402
from tests.qnn_torch.torch_values import leaf, raw  # noqa: E402

SHOTS = 1000
SIGMA = 1 / np.sqrt(SHOTS)


# ---- conversions and validators ------------------------------------------------------------------------


def test_convert_to_numpy():
    bf = torch.tensor([[1.5, -2.0]], dtype=torch.bfloat16, requires_grad=True)
    assert L2._convert_to_numpy(bf).dtype == np.float32
    assert L2._convert_to_numpy(QTensor(np.array([1.5, 2.0]), dtype=kbfloat16)).dtype == np.float32
    arr = np.arange(3.0)
    assert L2._convert_to_numpy(arr) is arr
    shared = torch.arange(3.0)
    assert np.shares_memory(L2._convert_to_numpy(shared), shared.numpy())  # no copy of host tensors
    for bad in ([1.0, 2.0], 3.0, None):
        with pytest.raises(NotImplementedError):
            L2._convert_to_numpy(bad)


@pytest.mark.parametrize("validate", [L2._validate_torvane_input, L3._validate_torvane_input])
@pytest.mark.parametrize("shape, out_shape", [((), (1, 1)), ((1, 3), (3,)), ((4, 3), (4, 3)), ((3,), (3,)),
                                              ((2, 2, 2), None)])
def test_validate_input(validate, shape, out_shape):
    data = np.random.default_rng(0).normal(size=shape)
    for given in (data, torch.tensor(data)):
        if out_shape is None:
            with pytest.raises(ValueError, match=r"^Input data for quantum circuits should not more than two dim\.$"):
                validate(given)
            continue
        out = validate(given)
        assert out.shape == out_shape and np.array_equal(out.ravel(), data.ravel())
    if len(shape) == 1:
        assert validate(data) is data


def test_validate_weights():
    d = L2._validate_torvane_weights(OrderedDict(a=torch.ones(2, 2), b=torch.zeros(3)))
    assert isinstance(d, OrderedDict) and list(d) == ["a", "b"] and d["a"].shape == (2, 2)
    assert L2._validate_torvane_weights(torch.ones(4)).shape == (4,)
    assert L2._validate_torvane_weights(torch.tensor(0.5)).shape == ()
    with pytest.raises(ValueError, match="^parameter data in quantum circuits should not more than 1 dim$"):
        L2._validate_torvane_weights(torch.ones(1, 4))
    with pytest.raises(AttributeError):
        L2._validate_torvane_weights([1.0, 2.0])


# ---- method order and the side that answers ---------------------------------------------------------------


def owner(cls, name):
    return next(c for c in cls.__mro__ if name in vars(c))


TORCH_NN = torch.nn.Module
ORDERS = [
    (L2.TorchVantryQnLayer, [L2.TorchVantryQnLayer, L2._TorchQnLayer, TorchModule, v2.QuantumBatchAsyncVantryLayer,
                             v2.QnLayerBase, v2.Module, TORCH_NN, object]),
    (L2.TorchBelmoraQnLayer, [L2.TorchBelmoraQnLayer, L2._TorchQnLayer, TorchModule, v2.QnLayerV2, v2.QnLayerBase,
                              v2.Module, TORCH_NN, object]),
    (L3.TorchVantry3QnLayer, [L3.TorchVantry3QnLayer, v3.QuantumBatchAsyncVantryLayer, v3.QnLayerBase,
                              L2.TorchVantryQnLayer, L2._TorchQnLayer, TorchModule, v2.QuantumBatchAsyncVantryLayer,
                              v2.QnLayerBase, v2.Module, TORCH_NN, object]),
    (L3.TorchBelmora3QnLayer, [L3.TorchBelmora3QnLayer, L2._TorchQnLayer, TorchModule, v3.QnLayerV2, v3.QnLayerBase,
                               v2.QnLayerV2, v2.QnLayerBase, v2.Module, TORCH_NN, object]),
]


@pytest.mark.parametrize("cls, order", ORDERS)
def test_method_order(cls, order):
    assert list(cls.__mro__) == order


@pytest.mark.parametrize("cls, name, side", [
    (L2.TorchVantryQnLayer, "__init__", L2.TorchVantryQnLayer),
    (L2.TorchVantryQnLayer, "_validate_torvane_input", L2._TorchQnLayer),
    (L2.TorchVantryQnLayer, "_validate_torvane_grad", L2._TorchQnLayer),
    (L2.TorchVantryQnLayer, "_all_grad", v2.QuantumBatchAsyncVantryLayer),
    (L2.TorchVantryQnLayer, "_return_grad_data_of_all_grad_fun", L2.TorchVantryQnLayer),
    (L2.TorchBelmoraQnLayer, "_validate_torvane_weights", L2._TorchQnLayer),
    (L2.TorchBelmoraQnLayer, "_fun_of_calc_x_grad_v2", v2.QnLayerBase),
    (L2.TorchBelmoraQnLayer, "_post_process_output", v2.QnLayerBase),
    (L3.TorchVantry3QnLayer, "__init__", L3.TorchVantry3QnLayer),
    (L3.TorchVantry3QnLayer, "forward", L3.TorchVantry3QnLayer),
    (L3.TorchVantry3QnLayer, "_vantry_init", v3.QnLayerBase),
    (L3.TorchVantry3QnLayer, "_postprocess_multi_type_outputs", v3.QuantumBatchAsyncVantryLayer),
    (L3.TorchVantry3QnLayer, "_return_grad_data_of_all_grad_fun", L2.TorchVantryQnLayer),
    (L3.TorchVantry3QnLayer, "_validate_torvane_input", L2._TorchQnLayer),
    (L3.TorchBelmora3QnLayer, "_grad", L3.TorchBelmora3QnLayer),
    (L3.TorchBelmora3QnLayer, "_validate_torvane_grad", L2._TorchQnLayer),
    (L3.TorchBelmora3AdjointQnLayer, "_fun_of_calc_w_grad_v2", L3.TorchBelmora3AdjointQnLayer),
    (L3.TorchBelmora3AdjointQnLayer, "_grad_x", L3.TorchBelmora3QnLayer),
])
def test_pinned_sides(cls, name, side):
    assert owner(cls, name) is side


@pytest.mark.parametrize("module", ["belmora_layer", "belmora3_layer"])
def test_modules_need_torch(module):
    code = ("import sys; sys.modules['torch'] = None\n"
            "import pytorvane.qnn.bm3.torch as package\n"
            "try:\n"
            f"    import pytorvane.qnn.bm3.torch.{module}\n"
            "except ModuleNotFoundError as err:\n"
            "    assert err.name.startswith('torch.') and 'pip install torch' in str(err), err\n"
            "else:\n"
            "    raise AssertionError('loaded without torch')\n")
    subprocess.run([sys.executable, "-c", code], check=True, timeout=120, cwd=pathlib.Path(__file__).parents[2])


def test_module_surface():
    import pytorvane.qnn.bm3.torch as package

    assert package.TorchBelmoraQnLayer is L2.TorchBelmoraQnLayer
    assert L3.Belmora3AdjointGradientQnLayer is L3.TorchBelmora3AdjointQnLayer
    assert L3.NTorchVantryQnLayer is L2.TorchVantryQnLayer
    assert "_TorchQnLayer" not in vars(L2._TorchQnLayer) and "__init__" not in vars(L2._TorchQnLayer)
    with pytest.raises(NotImplementedError):
        L2.NHybirdVQCBelmoraQVMLayer()


# ---- per-sample layers -------------------------------------------------------------------------------------


def trig(x, w):
    """Two outputs; every entry enters as one angle, so the shift rule is exact."""
    return [np.cos(x[0]) * np.cos(w[0]), np.sin(x[1] + w[1]) * np.cos(w[2])]


PER_SAMPLE = [L2.TorchBelmoraQnLayer, L3.TorchBelmora3QnLayer]


@pytest.mark.parametrize("cls", PER_SAMPLE)
@pytest.mark.parametrize("rows", [1, 3])
def test_per_sample_gradcheck(cls, rows):
    layer = cls(trig, 3, dtype=kfloat64)
    x = leaf(np.random.default_rng(rows).uniform(-2, 2, [rows, 2]))
    w = leaf(np.random.default_rng(7).uniform(-2, 2, 3))
    helper = L2.TorchBelmoraFunctionHelper
    assert torch.autograd.gradcheck(lambda a, b: helper.apply(a, b, layer), (x, w))
    y = raw(layer(x))
    assert np.allclose(y.detach().numpy(), [trig(r, layer.m_para.detach().numpy()) for r in x.detach().numpy()])
    assert layer.history_expectation.shape == (rows, 2)
    assert tuple(layer._attr["input_shape"]) == (rows, 2) and layer._attr["output_shape"] == (rows, 2)
    assert layer._jacobian is None and layer._x_jacobian is None
    y.sum().backward()
    assert layer.m_para.grad.shape == (3,) and x.grad.shape == (rows, 2)
    assert layer._jacobian.shape == (rows, 2, 3) and layer._x_jacobian.shape == (rows, 2, 2)


@pytest.mark.parametrize("cls", PER_SAMPLE)
@pytest.mark.parametrize("method, fn, x0, expected", [
    ("parameter_shift", lambda x, w: [np.cos(x[0])], 0.7, -np.sin(0.7)),
    ("finite_diff", lambda x, w: [x[0] * x[0]], 1.0, 2.01),
])
def test_single_row_rules(cls, method, fn, x0, expected):
    seen = []

    def f(x, w):
        seen.append(np.shape(x))
        return fn(x, w)

    layer = cls(f, 1, diff_method=method, delta=0.01, dtype=kfloat64)
    x = leaf([[x0]])
    y = raw(layer(x))
    assert y.shape == (1, 1)
    y.backward(torch.ones_like(y))
    assert set(seen) == {(1,)}  # a batch of one hands the function a 1-D row, in forward and backward
    assert np.isclose(x.grad.item(), expected, rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("cls", PER_SAMPLE)
def test_only_weights_need_a_gradient(cls):
    calls = []
    layer = cls(lambda x, w: calls.append(1) or trig(x, w), 3, dtype=kfloat64)
    x = leaf(np.ones([2, 2]), requires_grad=False)
    y = raw(layer(x))
    calls.clear()
    y.sum().backward()
    assert len(calls) == 2 * 2 * 3  # two shifts per weight and row, none for the input
    assert x.grad is None and layer.m_para.grad.shape == (3,)
    layer.m_para.requires_grad_(False)
    x = leaf(np.ones([2, 2]))
    raw(layer(x)).sum().backward()
    assert x.grad.shape == (2, 2) and layer.m_para.grad is not None  # untouched by the second pass


@pytest.mark.parametrize("cls", PER_SAMPLE)
def test_dtypes(cls):
    layer = cls(trig, 3)  # default dtype: float32 weights
    with pytest.raises(ValueError) as info:
        layer(leaf(np.ones([2, 2])))
    assert str(info.value) == ("input and QnLayer's parameters should have same dtype: torch.float64 and "
                               "torch.float32")
    bf = cls(trig, 3, dtype=kbfloat16)
    x = leaf(np.ones([2, 2]), dtype=torch.bfloat16)
    y = raw(bf(x))
    assert y.dtype == torch.float32
    y.sum().backward()
    assert x.grad.dtype == torch.bfloat16 and bf.m_para.grad.dtype == torch.bfloat16
    assert bf.m_para.grad.device == bf.m_para.device


@pytest.mark.parametrize("cls", PER_SAMPLE)
def test_circuit_without_parameters(cls):
    layer = cls(lambda x, w: [np.sin(x[0])], 0)
    assert layer._non_param_cir is True and layer.m_para.to_numpy().tolist() == [1]
    x = leaf([[0.4], [0.9]])  # float64 input, integer placeholder weights: no dtype check
    for _ in range(2):
        with pytest.warns(UserWarning, match=r"^Circuits without varational parameters can not autograd\.$"):
            y = raw(layer(x))
    y.sum().backward()
    # The gradient keeps the input's float type (the placeholder would truncate it to integers).
    assert x.grad.dtype == torch.float64 and np.allclose(x.grad.numpy().ravel(), np.cos([0.4, 0.9]))


@pytest.mark.parametrize("cls", PER_SAMPLE)
def test_bad_input_leaves_weights(cls):
    layer = cls(trig, 3)
    before = layer.m_para.detach().clone()
    for bad in (torch.ones(2, dtype=torch.float32), torch.ones(1, 2, 2, dtype=torch.float32)):
        with pytest.raises(ValueError, match=r"^ input for qnlayer should be 2 dim \[batch , input\]$"):
            layer(bad)
    with pytest.raises(ValueError, match="at least one row"):
        layer(torch.ones(0, 2, dtype=torch.float32))
    assert torch.equal(layer.m_para, before)


@pytest.mark.parametrize("cls", PER_SAMPLE)
def test_two_forwards_then_backward_of_the_first(cls):
    """Each forward is differentiated at its own point, whatever runs after it."""
    def square(x, w):
        return [x[0] * x[0] * w[0]]

    layer = cls(square, 1, diff_method="finite_diff", delta=1e-3, dtype=kfloat64)
    x1, x2 = leaf([[0.5], [1.5]]), leaf([[3.0], [-2.0], [4.0]])
    y1 = raw(layer(x1))
    y2 = raw(layer(x2))
    assert layer.history_expectation.shape == (3, 1)  # the layer shows the latest forward
    y1.sum().backward()
    w = layer.m_para.item()
    assert np.allclose(x1.grad.numpy().ravel(), (2 * np.array([0.5, 1.5]) + 1e-3) * w)
    assert np.allclose(layer.m_para.grad.item(), 0.5 ** 2 + 1.5 ** 2, atol=1e-9)
    y2.sum().backward()
    assert np.allclose(x2.grad.numpy().ravel(), (2 * np.array([3.0, -2.0, 4.0]) + 1e-3) * w)


def test_per_sample_constructor():
    layer = L2.TorchBelmoraQnLayer(trig, 3.0)
    assert (layer._diff_method, layer.delta, layer.name, layer.m_para.shape) == ("parameter_shift", 0.01, "",
                                                                               (3,))
    assert layer._attr == {"machine_type": "Defined by user's VQC", "qubits_num": "Defined by user's VQC"}
    assert [n for n, _ in layer.named_parameters()] == ["m_para"]


class Name(str):
    pass


@pytest.mark.parametrize("cls", PER_SAMPLE)
@pytest.mark.parametrize("kw, name", [({"para_num": "3"}, "para_num"), ({"diff_method": None}, "diff_method"),
                                      ({"name": None}, "name"), ({"delta": "0.1"}, "delta"),
                                      ({"name": Name("x")}, "name")])
def test_per_sample_argument_types(cls, kw, name):
    args = dict(qprog_with_measure=trig, para_num=3)
    args.update(kw)
    with pytest.raises(TypeError, match=name) as info:
        cls(**args)
    assert bool(getattr(info.value, "__notes__", None)) == isinstance(kw.get(name), Name)


@pytest.mark.parametrize("cls", PER_SAMPLE)
def test_per_sample_diff_method_checked(cls):
    with pytest.raises(ValueError, match=r"^diff method should be 'finite_diff' or 'parameter_shift'$"):
        cls(trig, 3, diff_method="adjoint")


def test_layers_need_the_torch_backend():
    backends.set_backend("pytorvane")
    try:
        with pytest.raises(AssertionError, match="^backend_name is 'pytorvane'"):
            L2.TorchBelmoraQnLayer(trig, 3)
    finally:
        backends.set_backend("torch")


@pytest.mark.parametrize("cls", PER_SAMPLE)
def test_second_module_constructor_keeps_parameters(cls):
    layer = cls(trig, 3)
    weights = layer.m_para
    TorchModule.__init__(layer, "again")
    assert layer.m_para is weights and [p for _, p in layer.named_parameters()] == [weights]
    assert layer.name == "again"


# ---- cloud layers ------------------------------------------------------------------------------------------


def ops_of(x, w):
    return [("RY", 0, x[0], ()), ("RX", 1, x[1], ()), ("RY", 0, w[0], ()), ("CNOT", 1, None, (0,)),
            ("RZ", 1, w[1], ()), ("RX", 1, w[2], ())]


OBS = [{"Z0": 1.0}, {"Z0 Z1": 0.5, "": 0.25}]


def v2_circuit(x, w, machine, qubits, cbits):
    return sdk_program(ops_of(x, w), qubits)


def v3_circuit(x, w):
    from pybelmora3 import core

    prog = core.QProg()
    for name, target, angle, controls in ops_of(x, w):
        prog << (core.CNOT(controls[0], target) if name == "CNOT" else getattr(core, name)(target, float(angle)))
    return prog


def exact_outputs(x, w):
    return np.array([[exact_expectation(ops_of(row, w), 2, o) for o in OBS] for row in x])


def exact_grads(x, w, g):
    """Input and weight gradients of sum(g * outputs) from central differences of the exact outputs."""
    gx = np.stack([g[b] @ finite_difference(lambda r: exact_outputs([r], w)[0], x[b]) for b in range(len(x))])
    gw = sum(g[b] @ finite_difference(lambda v: exact_outputs([x[b]], v)[0], w) for b in range(len(x)))
    return gx, gw


FAKE = {"test_vantry_fake": True}


def v2_cloud(**kw):
    kw.setdefault("submit_kwargs", dict(FAKE))
    return L2.TorchVantryQnLayer(v2_circuit, "token", 3, 2, 2, OBS, **kw)


def v3_cloud(token="CPU", **kw):
    kw.setdefault("submit_kwargs", dict(FAKE))
    return L3.TorchVantry3QnLayer(v3_circuit, token, 3, OBS, **kw)


def count_submissions(layer):
    """Wrap the layer's batched submission and count its calls."""
    calls = []
    submit = layer.submit_task_asyn_batched

    def counting(*args, **kwargs):
        calls.append(len(args[1]))
        return submit(*args, **kwargs)

    layer.submit_task_asyn_batched = counting
    return calls


@pytest.mark.parametrize("make", [v2_cloud, v3_cloud])
@pytest.mark.parametrize("rows", [1, 3])
def test_cloud_forward_backward(make, rows):
    rng = np.random.default_rng(rows)
    layer = make()
    calls = count_submissions(layer)
    x = leaf(rng.uniform(-2, 2, [rows, 2]), dtype=torch.float32)
    y = raw(layer(x))
    w = layer.m_para.detach().numpy().astype(float)
    assert calls == [rows]  # one submission for all rows
    assert y.shape == (rows, 2) and np.allclose(y.detach().numpy(), exact_outputs(x.detach().numpy(), w),
                                                atol=4 * SIGMA)
    g = rng.uniform(-1, 1, [rows, 2])
    y.backward(torch.tensor(g, dtype=torch.float32))
    assert calls == [rows, 2 * rows * (2 + 3)]  # one more, with every shifted program
    gx, gw = exact_grads(x.detach().numpy().astype(float), w, g)
    tol = 4 * SIGMA * np.abs(g).sum()
    assert np.allclose(x.grad.numpy(), gx, atol=tol) and np.allclose(layer.m_para.grad.numpy(), gw, atol=tol)
    assert (layer.grad_have_calc_ed, layer.x_grad_have_calc, layer.w_grad_have_calc) == (0, 0, 0)


@pytest.mark.parametrize("make", [v2_cloud, v3_cloud])
def test_cloud_only_weight_gradient(make):
    layer = make()
    y = raw(layer(leaf(np.full([2, 2], 0.3), dtype=torch.float32, requires_grad=False)))
    y.sum().backward()
    assert layer.m_para.grad.shape == (3,) and layer.m_para.grad.device == layer.m_para.device
    assert (layer.x_grad_have_calc, layer.w_grad_have_calc) == (0, 1)


@pytest.mark.parametrize("make", [v2_cloud, v3_cloud])
def test_cloud_random_coordinate_descent(make):
    layer = make(diff_method="random_coordinate_descent")
    calls = count_submissions(layer)
    raw(layer(leaf(np.full([2, 2], 0.3), dtype=torch.float32, requires_grad=False))).sum().backward()
    assert calls == [2, 2 * 2]  # one drawn weight, shifted both ways for both rows
    assert np.count_nonzero(layer.m_para.grad.numpy()) <= 1


@pytest.mark.parametrize("make", [v2_cloud, v3_cloud])
def test_cloud_two_forwards_then_backward_of_the_first(make):
    """The first forward's backward gets Jacobians of its own batch, even after
    the second forward's backward computed (and flagged) Jacobians of another batch."""
    layer = make(shots=20000)
    layer.m_para.requires_grad_(False)
    x1 = leaf([[0.3, -0.4], [1.2, 0.8]], dtype=torch.float32)
    x2 = leaf([[-1.0, 0.5], [0.1, 2.0], [0.7, 0.7]], dtype=torch.float32)
    y1, y2 = raw(layer(x1)), raw(layer(x2))
    y2.sum().backward()
    y1.sum().backward()
    w = layer.m_para.numpy().astype(float)
    for x in (x1, x2):
        gx, _ = exact_grads(x.detach().numpy().astype(float), w, np.ones([len(x), 2]))
        assert np.allclose(x.grad.numpy(), gx, atol=4 * 4 / np.sqrt(20000))


@pytest.mark.parametrize("make", [v2_cloud, v3_cloud])
def test_cloud_bad_input(make):
    layer = make()
    calls = count_submissions(layer)
    with pytest.raises(ValueError, match=r"^ input for qnlayer should be 2 dim \[batch , input\]$"):
        layer(torch.ones(2))
    assert calls == []


def test_v2_cloud_constructor():
    layer = v2_cloud(shots=1000.0, submit_kwargs={})
    assert layer.shots == 1000 and layer.submit_kwargs == {"default": 1} and layer._if_bm3 is False
    assert len(layer.qlists) == 2 and len(layer.clists) == 2
    with pytest.raises(TypeError, match="name"):
        v2_cloud(name=None)


@pytest.mark.parametrize("kw, name", [({"vantry_token": None}, "vantry_token"),
                                      ({"submit_kwargs": None}, "submit_kwargs"),
                                      ({"query_kwargs": OrderedDict()}, "query_kwargs"),
                                      ({"para_num": "2"}, "para_num"), ({"diff_method": 0}, "diff_method")])
def test_v3_cloud_argument_types(kw, name):
    args = dict(veltor_qprog_func=v3_circuit, vantry_token="CPU", para_num=3)
    args.update(kw)
    with pytest.raises(TypeError, match=name):
        L3.TorchVantry3QnLayer(**args)


def test_v3_cloud_shared_default_options():
    a, b = L3.TorchVantry3QnLayer(v3_circuit, "CPU", 3), L3.TorchVantry3QnLayer(v3_circuit, "CPU", 3)
    assert a.submit_kwargs is b.submit_kwargs and a.submit_kwargs == {"default": 1}
    assert (a._if_bm3, a.eqc_w_index) == (True, -1)


@pytest.fixture
def emulator(tmp_path):
    with cloud_emulator(tmp_path) as (url, token, proc):
        yield url, token


def test_v3_cloud_through_the_emulator(emulator, monkeypatch):
    from pybelmora3 import vantry

    url, token = emulator
    monkeypatch.setenv("PYBELMORA_CLOUD_URL", url)
    tasks = []
    submit = vantry.VantryService.submit_batch
    monkeypatch.setattr(vantry.VantryService, "submit_batch",
                        lambda self, *a, **k: tasks.append(1) or submit(self, *a, **k))
    layer = v3_cloud(token, submit_kwargs={"chip_id": "full_amplitude"}, query_kwargs={"timeout": 0.01})
    x = leaf([[0.3, -0.4], [1.2, 0.8]], dtype=torch.float32)
    y = raw(layer(x))
    assert len(tasks) == 1  # one emulator task per forward
    w = layer.m_para.detach().numpy().astype(float)
    assert np.allclose(y.detach().numpy(), exact_outputs(x.detach().numpy(), w), atol=4 * SIGMA)
    y.sum().backward()
    assert len(tasks) == 2 and x.grad.shape == (2, 2) and layer.m_para.grad.shape == (3,)
    with pytest.raises(ValueError) as info:
        v3_cloud(secrets.token_hex(8))
    assert token not in str(info.value)


def test_v2_cloud_login_refused(emulator, capsys):
    url, token = emulator
    wrong = secrets.token_hex(16)
    with pytest.raises(ValueError) as info:
        L2.TorchVantryQnLayer(v2_circuit, wrong, 3, 2, 2, OBS, submit_kwargs={"server_ip_address": url})
    assert str(info.value) == ("QuantumBatchAsyncVantryLayer can not initialize Vantry()" + " " * 29
                               + "with api token ." + " " * 28 + "Please vertify api token ")
    assert info.value.__suppress_context__
    assert wrong not in str(info.value) and wrong not in capsys.readouterr().out
    good = L2.TorchVantryQnLayer(v2_circuit, token, 3, 2, 2, OBS, submit_kwargs={"server_ip_address": url})
    assert good.m_machine is not None


def test_v2_cloud_masks_a_token_the_sdk_quotes(monkeypatch, capsys):
    import pybelmora

    token = secrets.token_hex(16)

    def refuse(self, given, logged=False):
        raise RuntimeError(f"login refused for {given}; token {given} unknown")

    monkeypatch.setattr(pybelmora.Vantry, "init_qvm", refuse)
    with pytest.raises(ValueError):
        L2.TorchVantryQnLayer(v2_circuit, token, 3, 2, 2, OBS)
    printed = capsys.readouterr().out
    assert "login refused for ***; token *** unknown" in printed and token not in printed


# ---- SDK-v3 adjoint row run --------------------------------------------------------------------------------


def test_bm3_vqc_run_against_finite_differences():
    from pybelmora3 import core
    from pybelmora3.hamiltonian import PauliOperator
    from pybelmora3.vqweave import CNOT, RX, RY, RZ, VQWeave

    def circuit(x, w):
        vqc = VQWeave()
        vqc.set_Param(len(x) + len(w))
        vqc << RX(0, vqc.Param([0])) << RY(1, vqc.Param([1])) << CNOT(0, 1) << RZ(1, vqc.Param([2]))
        vqc << RY(0, vqc.Param([3])) << RX(1, vqc.Param([4]))
        return vqc

    obs = [{"Z0": 1.0}, {"X1 Z0": 0.5, "Y1": -0.3}]
    x, w = np.array([0.3, -0.8]), np.array([0.5, 1.1, -0.4])

    def exact(values):
        prog = circuit(x, w).bind(values)
        return np.array([core.expval_pauli_operator(prog, PauliOperator(o)) for o in obs])

    out, g = L3.bm3_vqc_run(x, w, obs, circuit)
    values = np.concatenate([x, w])
    assert np.allclose(out, exact(values)) and g.shape == (2, 5)
    assert np.allclose(g, finite_difference(exact, values), atol=1e-7)
