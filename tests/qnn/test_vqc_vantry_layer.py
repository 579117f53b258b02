"""VQCVantryLayer: capture on the native machine, cloud forward and the
parameter-shift backward, in the in-process cloud and through the emulator."""

import secrets
import subprocess
import sys
import warnings

import numpy as np
import pytest

pytest.importorskip("pybelmora3")

from pytorvane.nn import Module, Parameter  # noqa: E402
from pytorvane.qnn.vqc import CNOT, RX, RY, U1, MeasureAll, QEngine  # noqa: E402
from pytorvane.qnn.bm3 import vqc_vantry_layer as vvl  # noqa: E402
from pytorvane.qnn.bm3.qnlayer import QnLayerBase  # noqa: E402
from pytorvane.qnn.bm3.vqc_vantry_layer import VQCVantryLayer  # noqa: E402
from pytorvane.tensor import QTensor  # noqa: E402
from tests.helpers import cloud_emulator  # noqa: E402

OBS = [{"Z0": 1.0}, {"Z1": 0.5, "X0": 1.0}]
FAKE = {"test_vantry_fake": True}


class Circuit(Module):
    """RX(x0) q0, RY(x1) q1, trainable RY q0 and U1 q1, CNOT (each angle used once, as the
    shift rule needs); optionally measured natively."""

    def __init__(self, save_ir=True, measure=None, w_trainable=True):
        super().__init__()
        self.qm = QEngine(2, save_ir=save_ir)
        self.rx = RX(has_params=True, trainable=False, wires=0)
        self.ry = RY(has_params=True, trainable=False, wires=1)
        self.wy = RY(has_params=True, trainable=w_trainable, wires=0)
        self.u1 = U1(has_params=True, trainable=w_trainable, wires=[1])
        self.cnot = CNOT(wires=[0, 1])
        self.measure = measure
        self.fail = False

    def forward(self, x):
        if self.fail:
            raise RuntimeError("module failed")
        self.qm.reset_states(x.shape[0])
        self.rx(q_machine=self.qm, params=x[:, [0]])
        self.ry(q_machine=self.qm, params=x[:, [1]])
        self.wy(q_machine=self.qm)
        self.u1(q_machine=self.qm)
        self.cnot(q_machine=self.qm)
        return self.measure(q_machine=self.qm) if self.measure is not None else x


def weights(module):
    return np.array([module.wy.params.to_numpy()[0, 0], module.u1.params.to_numpy()[0, 0]])


def exact(x, w, obs=OBS):
    """Exact expectations of the native machine, [batch, len(obs)]."""
    ref = Circuit(save_ir=False, measure=MeasureAll(obs=obs))
    ref.wy.params.data = QTensor(np.array([[w[0]]], dtype=np.float32)).data
    ref.u1.params.data = QTensor(np.array([[w[1]]], dtype=np.float32)).data
    return np.asarray(ref(QTensor(np.asarray(x, dtype=np.float64))).to_numpy(), dtype=np.float64)


def fd_grads(x, w, g, h=1e-3, obs=OBS):
    """Central differences of exact(): (input gradient, weight gradient) for upstream g."""
    gx = np.zeros_like(x)
    for i in range(x.shape[1]):
        e = np.zeros_like(x)
        e[:, i] = h
        gx[:, i] = np.einsum("ij,ij->i", g, (exact(x + e, w, obs) - exact(x - e, w, obs)) / (2 * h))
    gw = np.zeros(len(w))
    for k in range(len(w)):
        e = np.zeros(len(w))
        e[k] = h
        gw[k] = np.sum(g * (exact(x, w + e, obs) - exact(x, w - e, obs)) / (2 * h))
    return gx, gw


@pytest.fixture
def emulator(tmp_path):
    token = secrets.token_hex(16)
    (tmp_path / "tokens").write_text(token + "\n")
    proc = subprocess.Popen(
        [sys.executable, "-m", "_belmora_sim.emulator", "--host", "127.0.0.1", "--port", "0",
         "--tokens-file", str(tmp_path / "tokens"), "--max-qubits", "10"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline()
        assert line.startswith("listening on 127.0.0.1:"), line + proc.stderr.read()
        yield f"http://127.0.0.1:{int(line.rsplit(':', 1)[1])}", token
    finally:
        proc.kill()
        proc.wait(timeout=10)
        proc.stdout.close()
        proc.stderr.close()


def counting(layer):
    """Record the number of texts of every submission of ``layer``."""
    sizes = []
    submit = layer.submit_task_asyn_batched

    def wrapped(machine, texts, shots, pauli):
        sizes.append(len(texts))
        return submit(machine, texts, shots, pauli)

    layer.submit_task_asyn_batched = wrapped
    return sizes


DICT = {"Z0": 0.5, "X0 Z1": -1.0}


@pytest.mark.parametrize("mode, pauli", [("in-process", OBS), ("emulator", OBS), ("in-process", DICT)])
def test_forward_and_gradients_match_the_native_machine(mode, pauli, request, monkeypatch):
    shots = 20000
    if mode == "emulator":
        url, token = request.getfixturevalue("emulator")
        monkeypatch.setenv("PYBELMORA_CLOUD_URL", url)
        kwargs = {}
    else:
        token, kwargs = secrets.token_hex(8), dict(FAKE)
    module = Circuit()
    layer = VQCVantryLayer(module, token, pauli_str_dict=pauli, shots=shots, submit_kwargs=kwargs)
    obs = pauli if isinstance(pauli, list) else [pauli]
    x_np = np.array([[0.3, -0.7], [1.1, 0.4], [-0.5, 2.0]])
    w = weights(module)
    x = QTensor(x_np, requires_grad=True)
    sizes = counting(layer)
    y = layer(x)
    # Each value is a sum of terms with |coefficient| <= 1: variance <= (sum |c|)^2 / shots.
    c = np.array([sum(abs(v) for v in o.values()) for o in obs])
    sigma = c / np.sqrt(shots)
    assert y.shape == [3, len(obs)]
    assert np.all(np.abs(y.to_numpy() - exact(x_np, w, obs)) <= 4 * sigma)
    g = np.array([[1.0, -0.5], [0.25, 2.0], [-1.0, 1.0]])[:, :len(obs)]
    y.backward(QTensor(g))
    gx, gw = fd_grads(x_np, w, g, obs=obs)
    # A derivative is half the difference of two sampled values.
    sd = np.sqrt(np.sum((np.abs(g) * sigma) ** 2, axis=1) / 2)
    assert np.all(np.abs(x.grad.to_numpy() - gx) <= 4 * sd[:, None] + 1e-6)
    got_w = np.array([module.wy.params.grad.to_numpy()[0, 0], module.u1.params.grad.to_numpy()[0, 0]])
    assert np.all(np.abs(got_w - gw) <= 4 * np.sqrt(np.sum(sd ** 2)) + 1e-5)
    # One submission forward, one backward: 2 * batch * (2 inputs + 2 weights) texts.
    assert sizes == [3, 2 * 3 * 4]
    np.testing.assert_array_equal(weights(module), w)


@pytest.mark.parametrize("local", [True, False], ids=["local", "fake-cloud"])
def test_local_and_fake_cloud_runs_do_not_use_the_configured_cloud(local, tmp_path, monkeypatch):
    from pybelmora3 import vantry

    shots = 20000
    module = Circuit()
    with cloud_emulator(tmp_path) as (url, token, proc):
        monkeypatch.setenv("PYBELMORA_CLOUD_URL", url)
        # A layer given a token logs in to the configured cloud when it is built.
        layer = VQCVantryLayer(module, "CPU" if local else token, pauli_str_dict=OBS, shots=shots,
                               submit_kwargs={} if local else dict(FAKE))
        proc.kill()
        proc.wait(timeout=10)
    with pytest.raises(vantry.CloudError, match="cannot reach the cloud"):
        vantry.VantryService(token)  # the address still holds for real cloud logins
    x_np = np.array([[0.3, -0.7], [1.1, 0.4]])
    sigma = np.array([sum(abs(v) for v in o.values()) for o in OBS]) / np.sqrt(shots)
    y = layer(QTensor(x_np, requires_grad=True))
    assert np.all(np.abs(y.to_numpy() - exact(x_np, weights(module))) <= 4 * sigma)
    y.backward()
    assert module.wy.params.grad is not None


@pytest.mark.parametrize("x_grad, w_trainable, active", [
    (True, True, 4), (False, True, 2), (True, False, 2), (False, False, 0)])
def test_backward_submits_only_active_dimensions(x_grad, w_trainable, active):
    module = Circuit(w_trainable=w_trainable)
    layer = VQCVantryLayer(module, "t", pauli_str_dict={"Z0": 1.0}, shots=100, submit_kwargs=dict(FAKE))
    sizes = counting(layer)
    x = QTensor(np.array([[0.1, 0.2], [0.3, 0.4]]), requires_grad=x_grad)
    w_before = weights(module)
    for _ in range(2):  # every backward pass submits anew, once
        y = layer(x)
        if x_grad or w_trainable:
            y.backward()
    expected = [2] + ([2 * 2 * active] if active else [])
    assert sizes == expected * 2 if (x_grad or w_trainable) else sizes == [2, 2]
    np.testing.assert_array_equal(weights(module), w_before)
    assert layer.requires_grad_flag_map.tolist() == [x_grad] * 2 + [True] * (2 if w_trainable else 0)
    assert (layer.grad_have_calc_ed, layer.x_grad_have_calc, layer.w_grad_have_calc) == (0, 0, 0)
    if not active:
        xd = QTensor(np.array([[0.1, 0.2]])).data
        layer._saved_tensors_for_grad_device = (None, None)
        gx = layer._all_grad(QTensor(np.ones((1, 1))).data, xd, weight_or_x=False)
        gw = layer._all_grad(QTensor(np.ones((1, 1))).data, xd, weight_or_x=True)
        assert QTensor(gx).shape == [1, 2] and QTensor(gw).shape == [0]


def test_shifted_text_layout_and_untouched_inputs():
    module = Circuit()
    layer = VQCVantryLayer(module, "t", pauli_str_dict={"Z0": 1.0}, submit_kwargs=dict(FAKE))
    x_np = np.array([[0.1, 0.2], [0.3, 0.4]])
    layer(QTensor(x_np))
    x_copy = x_np.copy()
    w = weights(module)
    for stride, sign in [(0, np.pi / 2), (1, -np.pi / 2), (2, np.pi / 2), (3, -np.pi / 2)]:
        texts = layer._get_shifted_veltorirs(x_np, stride, sign, 2, 2)
        shifted_x = x_np + (np.eye(2)[stride] * sign if stride < 2 else 0)
        # The parameter is shifted in its own float32.
        shifted_w = w.astype(np.float32) + (np.eye(2, dtype=np.float32)[stride - 2] * np.float32(sign)
                                            if stride >= 2 else 0)
        ref = Circuit()
        ref.wy.params.data = QTensor(np.array([[shifted_w[0]]], dtype=np.float32)).data
        ref.u1.params.data = QTensor(np.array([[shifted_w[1]]], dtype=np.float32)).data
        ref_layer = VQCVantryLayer(ref, "t", submit_kwargs=dict(FAKE))
        assert texts == ref_layer._run_vqc_forward(QTensor(shifted_x), 2)
    np.testing.assert_array_equal(x_np, x_copy)
    np.testing.assert_array_equal(weights(module), w)


def test_two_forwards_before_one_backward_use_their_own_state():
    module = Circuit()
    layer = VQCVantryLayer(module, "t", pauli_str_dict=OBS, shots=20000, submit_kwargs=dict(FAKE))
    x1_np, x2_np = np.array([[0.3, -0.7]]), np.array([[1.5, 0.2], [0.1, 0.9], [2.0, 1.0]])
    x1, x2 = QTensor(x1_np, requires_grad=True), QTensor(x2_np, requires_grad=True)
    y1 = layer(x1)
    layer(x2)
    g = np.ones((1, 2))
    y1.backward(QTensor(g))
    gx, _ = fd_grads(x1_np, weights(module), g)
    assert x1.grad.shape == [1, 2]
    assert np.all(np.abs(x1.grad.to_numpy() - gx) <= 4 * np.sqrt(2 * 1.5 ** 2 / 20000))
    assert layer._saved_x is x2 and layer._batchsize == 3  # the layer still shows the latest forward


def test_failed_shifted_capture_restores_the_parameter():
    module = Circuit()
    layer = VQCVantryLayer(module, "t", pauli_str_dict={"Z0": 1.0}, submit_kwargs=dict(FAKE))
    layer(QTensor(np.array([[0.1, 0.2]])))
    before = module.u1.params.to_numpy().copy()
    module.fail = True
    with pytest.raises(RuntimeError, match="module failed"):
        layer._shift_param_and_forward(1, np.pi / 2, 1)
    np.testing.assert_array_equal(module.u1.params.to_numpy(), before)


def test_trainable_parameter_with_several_rows_is_rejected():
    module = Circuit()
    module.extra = Parameter((2, 3))
    layer = VQCVantryLayer(module, "t", submit_kwargs=dict(FAKE))
    layer._saved_x = QTensor(np.zeros((1, 2)))
    with pytest.raises(ValueError, match="'extra'"):
        layer._collect_trainable_params_as_core_tensor()
    assert not hasattr(layer, "_param_map")


def test_collection_layout_and_no_trainable_parameters():
    module = Circuit()
    module.wide = Parameter((1, 2))
    layer = VQCVantryLayer(module, "t", submit_kwargs=dict(FAKE))
    layer._saved_x = QTensor(np.zeros((4, 3)))
    flat = QTensor(layer._collect_trainable_params_as_core_tensor())
    assert layer.num_train_params == 4 and flat.shape == [4]
    # The module's own parameters come before those of its children.
    named = [module.wide, module.wide, module.wy.params, module.u1.params]
    assert [c for _, c in layer._param_map.values()] == [0, 1, 0, 0]
    for (p, _), q in zip(layer._param_map.values(), named):
        np.testing.assert_array_equal(p.to_numpy(), q.to_numpy())
    np.testing.assert_array_equal(flat.to_numpy(), np.concatenate([q.to_numpy().ravel() for q in named[1:]]))
    layer._set_num_x()
    assert layer.num_x == 3
    bare = VQCVantryLayer(Circuit(w_trainable=False), "t", submit_kwargs=dict(FAKE))
    bare._saved_x = QTensor(np.zeros((2, 2)))
    empty = QTensor(bare._collect_trainable_params_as_core_tensor())
    assert empty.shape == [0] and bare.num_train_params == 0 and bare._param_map == {}


class Nest(Module):
    def __init__(self, inner):
        super().__init__()
        self.inner = inner


@pytest.mark.parametrize("build, error", [
    (lambda: QEngine(2, save_ir=True), "vqc_module must contain a QEngine instance"),
    (lambda: Nest(Nest(QEngine(2, save_ir=False))),
     "QEngine in vqc_module must have save_ir=True. Create it with QEngine(..., save_ir=True)"),
])
def test_machine_discovery_errors(build, error):
    with pytest.raises(ValueError) as info:
        VQCVantryLayer(build(), "t")
    assert str(info.value) == error


def test_machine_discovery_takes_the_first_branch_and_sets_just_defined():
    deep = QEngine(2, save_ir=True)
    tree = Nest(Nest(deep))
    tree.later = QEngine(2, save_ir=True)
    layer = VQCVantryLayer(tree, "t")
    assert layer.qm is deep and deep.just_defined


@pytest.mark.parametrize("kwargs, text", [
    ({"vantry_token": None}, "Argument 'vantry_token' has incorrect type (expected str, got NoneType)"),
    ({"shots": "1000"}, "Argument 'shots' has incorrect type (expected int, got str)"),
    ({"name": 3}, "Argument 'name' has incorrect type (expected str, got int)"),
    ({"submit_kwargs": None}, "Argument 'submit_kwargs' has incorrect type (expected dict, got NoneType)"),
    ({"query_kwargs": []}, "Argument 'query_kwargs' has incorrect type (expected dict, got list)"),
])
def test_argument_types(kwargs, text):
    args = {"vqc_module": Circuit(), "vantry_token": "t", **kwargs}
    with pytest.raises(TypeError) as info:
        VQCVantryLayer(**args)
    assert str(info.value) == text


def test_options_shots_and_dummy_switch():
    mine = {}
    layer = VQCVantryLayer(Circuit(), "t", shots=1000.9, query_kwargs=mine)
    assert layer.shots == 1000 and mine == {"default": 1} and layer.query_kwargs is mine
    assert VQCVantryLayer(Circuit(), "t", submit_kwargs=dict(FAKE)).submit_kwargs == FAKE
    submit = layer.submit_task_asyn_batched
    layer.set_dummy(True)
    assert layer.submit_task_asyn_batched == submit


def test_measure_all_is_muted_during_capture_only(monkeypatch):
    monkeypatch.setattr(vvl, "_measureall_warn_shown", False)
    measure = MeasureAll(obs={"Z0": 1.0})
    module = Circuit(measure=measure)
    layer = VQCVantryLayer(module, "t", pauli_str_dict={"Z0": 1.0}, submit_kwargs=dict(FAKE))
    with pytest.warns(UserWarning, match="MeasureAll is not supported in VQCVantryLayer"):
        layer(QTensor(np.array([[0.1, 0.2]])))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        layer(QTensor(np.array([[0.1, 0.2]])))  # once per process
    module.fail = True
    with pytest.raises(RuntimeError):
        layer._run_vqc_forward(QTensor(np.zeros((1, 2))), 1)
    assert MeasureAll.__call__ is not vvl._NoMeasureAllContext._patched_call
    ref = Circuit(save_ir=False, measure=measure)
    np.testing.assert_allclose(ref(QTensor(np.array([[0.1, 0.2]]))).to_numpy(), exact([[0.1, 0.2]], weights(ref))[:, :1],
                               atol=1e-6)


def test_layer_base_machines(emulator, monkeypatch):
    from pybelmora3 import core, vantry

    base = QnLayerBase("b")
    assert base.m_machine is None and (base.grad_have_calc_ed, base.x_grad_have_calc) == (0, 0)
    base._vantry_init("GPU")
    assert isinstance(base.m_machine, core.GPUQVM)
    url, token = emulator
    monkeypatch.setenv("PYBELMORA_CLOUD_URL", url)
    base._vantry_init(token)
    assert isinstance(base.m_machine, vantry.VantryService)
    wrong = "wrong-" + secrets.token_hex(8)
    with pytest.raises(ValueError) as info:
        base._vantry_init(wrong)
    assert wrong not in str(info.value) and info.value.__cause__ is None


def test_input_gradient_without_input_grad_is_zero_and_stays_uncopied_on_the_cpu(monkeypatch):
    module = Circuit()
    layer = VQCVantryLayer(module, "t", pauli_str_dict=OBS, shots=100, submit_kwargs=dict(FAKE))
    delivered = []
    deliver = layer._return_grad_data_of_all_grad_fun

    def recording(g, device, weight_or_x):
        out = deliver(g, device, weight_or_x)
        delivered.append((weight_or_x, device, np.asarray(out).copy()))
        return out

    layer._return_grad_data_of_all_grad_fun = recording
    x = QTensor(np.array([[0.1, 0.2], [0.3, 0.4], [0.5, 0.6]]), requires_grad=False)
    layer(x).backward()
    inputs = [grad for weight_or_x, _, grad in delivered if weight_or_x is False]
    assert inputs, "the backward pass asks for the input gradient first"
    for grad in inputs:
        assert grad.shape == (3, 2)
        np.testing.assert_array_equal(grad, 0.0)
    assert all(device == vvl.DEV_CPU for _, device, _ in delivered)
    # On the CPU the delivered gradient is the core tensor built from the contraction, never a device copy.
    built = []

    class Recording:
        def __init__(self, array, device):
            built.append(self)
            self.array, self.device = array, device

        def GPU(self, device):
            raise AssertionError("a CPU gradient was copied")

    monkeypatch.setattr(vvl, "CoreTensor", Recording)
    for weight_or_x in (False, True):
        out = deliver(np.ones((3, len(OBS))), vvl.DEV_CPU, weight_or_x)
        assert out is built[-1] and out.device == vvl.DEV_CPU
    np.testing.assert_array_equal(built[0].array, np.zeros((3, 2)))
