"""Per-sample SDK-v2 layers (machine-owning, self-managed and noisy) and the
public parameter-shift helper: outputs against exact state vectors, gradients
against finite differences of the exact circuit, machine selection, errors."""

import subprocess
import sys
import warnings

import numpy as np
import pytest

from pytorvane.dtype import kfloat32, kfloat64
from pytorvane.qnn import qnlayer as ql
from pytorvane.tensor import QTensor

from ._sdk2_ref import exact_probabilities, finite_difference, sdk_program
from tests.helpers import cloud_emulator

pb = pytest.importorskip("pybelmora")

KINDS = ["qnlayer", "v2", "noise"]


def ops3(x, w):
    """Two input features, three weights; every angle drives one plain rotation."""
    return [("RY", 0, x[0], ()), ("RX", 1, x[1], ()), ("RY", 0, w[0], ()), ("RX", 1, w[1], ()),
            ("CNOT", 1, None, (0,)), ("RY", 2, w[2], ()), ("CNOT", 2, None, (1,))]


def exact_out(x, w):
    """P(qubit q = 1) for q = 0, 1, 2."""
    return np.array([exact_probabilities(ops3(x, w), 3, [q])[1] for q in range(3)])


def run_on(machine, qubits, row, param):
    machine.directly_run(sdk_program(ops3(row, param), qubits))
    return [machine.get_prob_dict(q)["1"] for q in range(3)]


class Recorder:
    """The circuit function of either calling convention; records each call's (row, param)."""

    def __init__(self, kind, fail_at=None):
        self.kind, self.calls, self.fail_at = kind, [], fail_at

    def __call__(self, row, param, *machine_args):
        self.calls.append((np.array(row), np.array(param)))
        if self.fail_at is not None and len(self.calls) == self.fail_at:
            raise RuntimeError("circuit failed on purpose")
        if self.kind == "v2":
            machine = pb.CPUQVM()
            machine.init_qvm()
            qubits = machine.qAlloc_many(3)
        else:
            qubits, _, machine = machine_args
        return run_on(machine, qubits, row, param)


def make(kind, fn, para_num=3, **kw):
    if kind == "qnlayer":
        return ql.QnLayer(fn, para_num, "cpu", 3, 1, **kw)
    if kind == "v2":
        return ql.QnLayerV2(fn, para_num, **kw)
    return ql.NoiseQnLayer(fn, para_num, "noise", 3, 1, noise_set_config=lambda m, q: None, **kw)


def weights_of(layer):
    return np.array(layer.m_para.to_numpy(), dtype=float)


def grads(x, w, g):
    """Exact input and weight gradients of sum(g * out) by central differences."""
    gx = np.stack([g[b] @ finite_difference(lambda v: exact_out(v, w), x[b]) for b in range(len(x))])
    gw = sum(g[b] @ finite_difference(lambda v: exact_out(x[b], v), w) for b in range(len(x)))
    return gx, gw


# ---- forward and backward against the exact circuit -----------------------------------------------------


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("batch", [1, 3])
@pytest.mark.parametrize("diff_method, delta, tol", [("parameter_shift", 0.01, 1e-8), ("finite_diff", 1e-6, 1e-4)])
def test_forward_backward_against_exact(kind, batch, diff_method, delta, tol):
    rng = np.random.default_rng(batch)
    fn = Recorder(kind)
    layer = make(kind, fn, diff_method=diff_method, delta=delta, dtype=kfloat64)
    w = weights_of(layer)
    x = rng.uniform(-np.pi, np.pi, (batch, 2))
    g = rng.normal(size=(batch, 3))
    xt = QTensor(x, requires_grad=True, dtype=kfloat64)
    y = layer(xt)
    assert y.shape == [batch, 3] and y.dtype == kfloat64
    np.testing.assert_allclose(y.to_numpy(), [exact_out(row, w) for row in x], atol=1e-12)
    # Every call, forward and backward, gets one 1-D row (a batch of one included).
    (y * QTensor(g, dtype=kfloat64)).sum().backward()
    assert all(row.shape == (2,) for row, _ in fn.calls)
    gx, gw = grads(x, w, g)
    np.testing.assert_allclose(xt.grad.to_numpy(), gx, atol=tol)
    np.testing.assert_allclose(layer.m_para.grad.to_numpy(), gw, atol=tol)
    assert layer._x_jacobian.shape == (batch, 3, 2) and layer._jacobian.shape == (batch, 3, 3)
    per_entry = 2 if diff_method == "parameter_shift" else 1
    assert len(fn.calls) == batch + per_entry * batch * (2 + 3)


@pytest.mark.parametrize("kind", KINDS)
def test_documented_example_on_a_batch_of_one(kind):
    """RZ by input[i] on qubit i, i = 0..3: the function indexes a 1-D row."""
    def body(inp, param, qubits, machine):
        prog = pb.QProg()
        for i in range(4):
            prog << pb.H(qubits[i]) << pb.RZ(qubits[i], float(inp[i])) << pb.H(qubits[i])
        for k in range(3):
            prog << pb.CNOT(qubits[k], qubits[k + 1]) << pb.RZ(qubits[k + 1], float(param[k])) \
                 << pb.CNOT(qubits[k], qubits[k + 1])
        machine.directly_run(prog)
        return [machine.get_prob_dict(0)["0"], machine.get_prob_dict(2)["0"]]

    def v1(inp, param, qubits, cbits, machine):
        return body(inp, param, qubits, machine)

    def v2(inp, param):
        machine = pb.CPUQVM()
        machine.init_qvm()
        return body(inp, param, machine.qAlloc_many(4), machine)

    if kind == "v2":
        layer = ql.QnLayerV2(v2, 3)
    elif kind == "qnlayer":
        layer = ql.QnLayer(v1, 3, "cpu", 4, 1)
    else:
        layer = ql.NoiseQnLayer(v1, 3, "noise", 4, 1, noise_set_config=lambda m, q: None)
    x = QTensor(np.array([[0.3, 0.4, 0.5, 0.6]], dtype=np.float32), requires_grad=True)
    y = layer(x)
    # H RZ(t) H gives P(0) = cos^2(t/2); the CNOT-RZ-CNOT blocks are diagonal.
    np.testing.assert_allclose(y.to_numpy(), [[np.cos(0.15) ** 2, np.cos(0.25) ** 2]], rtol=1e-5)
    y.sum().backward()
    np.testing.assert_allclose(x.grad.to_numpy(), [[-np.sin(0.3) / 2, 0, -np.sin(0.5) / 2, 0]], atol=1e-5)


@pytest.mark.parametrize("kind", KINDS)
def test_backward_uses_its_own_forward(kind):
    """Two forwards, then the backward of the first: finite differences compare
    with the first forward's outputs, not the latest ones."""
    layer = make(kind, Recorder(kind), diff_method="finite_diff", delta=1e-6, dtype=kfloat64)
    w = weights_of(layer)
    x1, x2 = np.array([[0.2, -0.7], [1.1, 0.4]]), np.array([[2.5, -1.9], [0.1, 3.0]])
    t1 = QTensor(x1, requires_grad=True, dtype=kfloat64)
    y1 = layer(t1)
    layer(QTensor(x2, dtype=kfloat64))
    y1.sum().backward()
    gx, gw = grads(x1, w, np.ones((2, 3)))
    np.testing.assert_allclose(t1.grad.to_numpy(), gx, atol=1e-4)
    np.testing.assert_allclose(layer.m_para.grad.to_numpy(), gw, atol=1e-4)


# ---- input checks ------------------------------------------------------------------------------------


@pytest.mark.parametrize("kind", KINDS)
def test_rejected_inputs(kind):
    fn = Recorder(kind)
    layer = make(kind, fn)
    good = QTensor(np.array([[0.1, 0.2]], dtype=np.float32))
    layer(good)
    kept = layer.history_expectation
    with pytest.raises(ValueError, match="^input and QnLayer's parameters should have same dtype,input is "
                                         "float64, parameter is float32$"):
        layer(QTensor(np.zeros([2, 2]), dtype=kfloat64))
    assert layer.history_expectation is kept  # rejected before the reset
    for shape in ([2], [2, 3, 2]):
        with pytest.raises(ValueError, match=r"^ input for qnlayer should be 2 dim \[batch , input\]$"):
            layer(QTensor(np.zeros(shape, dtype=np.float32)))
    with pytest.raises(ValueError, match="at least one row"):
        layer(QTensor(np.zeros([0, 2], dtype=np.float32)))
    assert len(fn.calls) == 1 and layer.history_expectation == []


@pytest.mark.parametrize("kind", KINDS)
def test_circuit_errors_propagate(kind):
    fn = Recorder(kind, fail_at=2)
    layer = make(kind, fn)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no "continues running" warning
        with pytest.raises(RuntimeError, match="circuit failed on purpose"):
            layer(QTensor(np.zeros([3, 2], dtype=np.float32)))
    assert len(fn.calls) == 2 and len(layer.history_expectation) == 1


@pytest.mark.parametrize("kind", KINDS)
def test_layer_without_parameters(kind):
    """Any float input is accepted; the input gradient keeps its float values."""
    def fn(row, param, *machine_args):
        assert param.shape == (1,)  # the placeholder (shifted by the weight kernels)
        return [np.sin(row[0]) * np.cos(row[1]), np.cos(row[0] + row[1])]

    layer = {"qnlayer": lambda: ql.QnLayer(fn, 0, "cpu", 1),
             "v2": lambda: ql.QnLayerV2(fn, 0, diff_method="finite_diff", delta=1e-7),
             "noise": lambda: ql.NoiseQnLayer(fn, 0, "noise", 1, noise_set_config=lambda m, q: None)}[kind]()
    assert layer._non_param_cir is True and not layer.m_para.requires_grad
    x = np.array([[0.3, 0.8], [1.2, -0.5]])
    xt = QTensor(x, requires_grad=True, dtype=kfloat64)
    y = layer(xt)
    assert y.dtype == kfloat64
    y.sum().backward()
    s = -np.sin(x[:, 0] + x[:, 1])
    expect = np.stack([np.cos(x[:, 0]) * np.cos(x[:, 1]) + s, -np.sin(x[:, 0]) * np.sin(x[:, 1]) + s], 1)
    np.testing.assert_allclose(xt.grad.to_numpy(), expect, atol=1e-6 if kind == "v2" else 1e-12)
    assert xt.grad.dtype == kfloat64


@pytest.mark.parametrize("shape, width", [((3,), 1), ((1,), 4)])
def test_output_layout(shape, width):
    def fn(row, param):
        return 0.5 if width == 1 else [1.0, 2.0, 3.0, 4.0]

    y = ql.QnLayerV2(fn, 2)(QTensor(np.zeros(shape + (2,), dtype=np.float32)))
    assert y.shape == [shape[0], width] and y.dtype == kfloat32


# ---- construction ----------------------------------------------------------------------------------


@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")  # the destructor's report
@pytest.mark.parametrize("kw, name", [
    ({"para_num": "3"}, "para_num"), ({"num_of_qubits": "3"}, "num_of_qubits"),
    ({"num_of_cbits": None}, "num_of_cbits"), ({"machine_type_or_cloud_token": 5}, "machine_type_or_cloud_token"),
    ({"machine_type_or_cloud_token": ["cpu"]}, "machine_type_or_cloud_token"), ({"diff_method": 1}, "diff_method"),
    ({"delta": "0.1"}, "delta"), ({"name": None}, "name")])
def test_qnlayer_argument_types(kw, name):
    args = dict(qprog_with_measure=len, para_num=3, machine_type_or_cloud_token="cpu", num_of_qubits=2)
    args.update(kw)
    with pytest.raises(TypeError, match=name):
        ql.QnLayer(**args)


@pytest.mark.parametrize("arg, machine_class, qubits", [("cpu", "CPUQVM", 2), ("CPU", "CPUQVM", 2.9),
                                                         ("gpu", "GPUQVM", 2), ("GPU", "GPUQVM", 2)])
def test_qnlayer_local_machines(arg, machine_class, qubits):
    layer = ql.QnLayer(len, 0, arg, qubits, 2)
    assert type(layer.m_machine) is getattr(pb, machine_class)
    assert len(layer.m_qubits) == 2 and len(layer.m_cbits) == 2
    assert layer._attr == {"machine_type": arg, "qubits_num": 2} and layer._normal_output_shape is None
    assert layer.backend == 0 and layer._diff_method == "parameter_shift" and layer.delta == 0.01


class Spy:
    """Records the SDK calls made on a machine class; optionally fails one."""

    def __init__(self, monkeypatch, cls, fail=None):
        self.calls, self.depth, spy = [], 0, self
        for method in ("set_config", "set_configure", "init_qvm", "finalize"):
            original = getattr(cls, method)

            def wrapped(machine, *args, _m=method, _o=original):
                if spy.depth == 0:  # calls the SDK makes on itself are not the layer's
                    spy.calls.append((_m,) + args)
                if _m == fail:
                    raise RuntimeError("refused")
                spy.depth += 1
                try:
                    return _o(machine, *args)
                finally:
                    spy.depth -= 1

            monkeypatch.setattr(cls, method, wrapped)


@pytest.mark.parametrize("arg, expect", [
    ({"type": "DunmoreMachine"}, [("set_config", 72, 72), ("init_qvm", "https://127.0.0.1:10080", True)]),
    ({"type": "dunmoremachine", "max_qubit": 10, "max_cbit": 5, "hostname": "http://127.0.0.1:9"},
     [("set_config", 10, 5), ("init_qvm", "http://127.0.0.1:9", True)])])
def test_qnlayer_operating_system_machine(monkeypatch, arg, expect):
    spy = Spy(monkeypatch, pb.DunmoreMachine)
    layer = ql.QnLayer(len, 1, arg, 2)
    assert type(layer.m_machine) is pb.DunmoreMachine and spy.calls == expect
    assert layer._attr["machine_type"] is arg


@pytest.mark.parametrize("arg, text", [({"max_qubit": 3}, "^$"), ({"type": "cpu"}, "DunmoreMachine")])
def test_qnlayer_bad_machine_dictionaries(monkeypatch, arg, text):
    import gc

    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda info: reported.append(str(info.exc_value)))
    with pytest.raises(AssertionError, match=text):
        ql.QnLayer(len, 1, arg, 2)
    gc.collect()
    # No machine was made: the destructor reports that, and the report goes no further.
    assert reported == ["self.m_machine can not be destroyed"]


def test_qnlayer_bad_hostname_machine_is_finalised(monkeypatch):
    spy = Spy(monkeypatch, pb.DunmoreMachine)
    with pytest.raises(TypeError, match="str"):
        ql.QnLayer(len, 1, {"type": "DunmoreMachine", "hostname": 5}, 2)
    import gc

    gc.collect()
    assert spy.calls == [("set_config", 72, 72), ("finalize",)]


VANTRY_TEXT = ("QnLayer supports pybelmora CPUQVM with machine_type_or_cloud_token == 'CPU' or 'cpu',"
               + " " * 33 + "supports pybelmora GPUQVM with machine_type_or_cloud_token == 'GPU' or 'gpu'."
               + " " * 33 + "and Vantry() with machine_type_or_cloud_token == api token,can not initialize Vantry()"
               + " " * 33 + "with api token ." + " " * 32 + "Please vertify api token ")


def test_qnlayer_cloud_token_misspelt_machine(monkeypatch):
    """"Cpu" is a token: the cloud machine is configured and logged in with it."""
    spy = Spy(monkeypatch, pb.Vantry, fail="init_qvm")
    with pytest.raises(ValueError) as info:
        ql.QnLayer(len, 1, "Cpu", 2)
    assert str(info.value) == VANTRY_TEXT and isinstance(info.value.__context__, RuntimeError)
    assert spy.calls[:2] == [("set_configure", 72, 72), ("init_qvm", "Cpu")]


def test_qnlayer_on_the_cloud_emulator(emulator_url, monkeypatch, capsys):
    url, token = emulator_url
    monkeypatch.setenv("PYBELMORA_CLOUD_URL", url)
    wrong = "0" * 32
    with pytest.raises(ValueError) as info:
        ql.QnLayer(len, 1, wrong, 2)
    assert str(info.value) == VANTRY_TEXT and wrong not in str(info.value) + capsys.readouterr().out
    shots = 2000

    def fn(row, param, qubits, cbits, machine):
        prog = sdk_program([("RY", 0, row[0], ()), ("RY", 0, param[0], ())], qubits)
        prog << pb.Measure(qubits[0], cbits[0])
        counts = machine.run_with_configuration(prog, cbits, shots)
        return counts.get("1", 0) / shots

    layer = ql.QnLayer(fn, 1, token, 1, 1, dtype=kfloat64)
    assert type(layer.m_machine) is pb.Vantry
    x = np.array([[0.4], [2.0]])
    y = layer(QTensor(x, dtype=kfloat64)).to_numpy()[:, 0]
    p = np.sin((x[:, 0] + weights_of(layer)[0]) / 2) ** 2
    assert np.all(np.abs(y - p) <= 4 * np.sqrt(p * (1 - p) / shots) + 1e-9)


@pytest.fixture
def emulator_url(tmp_path):
    """The cloud emulator on a free loopback port: (url, accepted token)."""
    with cloud_emulator(tmp_path) as (url, token, proc):
        yield url, token


def test_qnlayer_destructor(monkeypatch):
    import gc

    spy = Spy(monkeypatch, pb.CPUQVM)
    layer = ql.QnLayer(len, 1, "cpu", 2)
    del layer
    gc.collect()
    assert spy.calls.count(("finalize",)) == 1
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda info: reported.append(info.exc_value))
    with pytest.raises(TypeError):
        ql.QnLayer(len, 1, "cpu", "2")
    gc.collect()
    assert [str(e) for e in reported] == ["self.m_machine can not be destroyed"]


def test_bad_diff_method_after_resources():
    for build in (lambda: ql.QnLayer(len, 2, "cpu", 2, diff_method="adjoint"),
                  lambda: ql.QnLayerV2(len, 2, diff_method="adjoint"),
                  lambda: ql.NoiseQnLayer(len, 2, "noise", 2, diff_method="adjoint",
                                          noise_set_config=lambda m, q: None)):
        with pytest.raises(ValueError, match="^diff method should be 'finite_diff' or 'parameter_shift'$"):
            build()


def test_qnlayerv2_fields_and_argument_types():
    layer = ql.QnLayerV2(len, 2.7, delta=1)
    assert layer._attr == {"machine_type": "Defined by user's VQC", "qubits_num": "Defined by user's VQC"}
    assert layer.m_para.shape == [2] and layer.delta == 1.0 and isinstance(layer.delta, float)
    for kw in ({"para_num": "2"}, {"delta": "x"}, {"diff_method": 3}, {"name": 3}):
        args = dict(qprog_with_measure=len, para_num=2)
        args.update(kw)
        with pytest.raises(TypeError, match=next(iter(kw))):
            ql.QnLayerV2(**args)


# ---- the noisy layer --------------------------------------------------------------------------------


def test_noise_layer_machine_and_default_model(monkeypatch):
    for bad in ("NOISE", "cpu", "gpu"):
        with pytest.raises(ValueError, match="^machine only tested on noise simulation$"):
            ql.NoiseQnLayer(len, 1, bad, 2)
    seen = []
    monkeypatch.setattr(ql, "default_noise_config", lambda m, q: seen.append((m, q)))
    with pytest.warns(UserWarning) as record:
        layer = ql.NoiseQnLayer(len, 1, "noise", 2.9)
    text = ("No noise config set,use default noise model,which apply BITFLIP_KRAUS_OPERATOR" + " " * 29
            + "on X,Y,Z,RX,RY,RZ,CNOT with p = 0.01")
    assert [str(r.message) for r in record] == [text] and len(text) == 143
    assert type(layer.m_machine) is pb.NoiseQVM and seen == [(layer.m_machine, layer.m_qubits)]
    assert len(layer.m_qubits) == 2


def test_noise_layer_config_function_order(monkeypatch):
    """Called once, after the qubits and bits are allocated, before the parameters exist."""
    order = []
    init_param = ql._init_param
    monkeypatch.setattr(ql, "_init_param", lambda **kw: (order.append("parameters"), init_param(**kw))[1])

    def config(machine, qubits):
        order.append((machine, len(qubits), len(machine.get_allocate_cbits())))

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        layer = ql.NoiseQnLayer(len, 2, "noise", 3, 2, noise_set_config=config)
    assert order == [(layer.m_machine, 3, 2), "parameters"]


def test_noise_layer_default_model_changes_results():
    """Bit-flip noise after X pulls P(1) below 1; without noise it is exact."""
    def fn(row, param, qubits, cbits, machine):
        machine.directly_run(sdk_program([("X", 0, None, ())], qubits))
        return machine.get_prob_dict(0)["1"]

    with pytest.warns(UserWarning):
        noisy = ql.NoiseQnLayer(fn, 0, "noise", 1)
    quiet = ql.NoiseQnLayer(fn, 0, "noise", 1, noise_set_config=lambda m, q: None)
    x = QTensor(np.zeros([1, 1], dtype=np.float32))
    assert quiet(x).to_numpy()[0, 0] == pytest.approx(1.0)
    assert noisy(x).to_numpy()[0, 0] == pytest.approx(0.99, abs=1e-6)


# ---- the public gradient helper -----------------------------------------------------------------------


def two_qubit_probs(theta, *extra):
    machine = pb.CPUQVM()
    machine.init_qvm()
    q = machine.qAlloc_many(2)
    prog = pb.QProg()
    prog << pb.RX(q[0], float(theta[0])) << pb.RY(q[1], float(theta[1])) << pb.CNOT(q[0], q[1]) \
         << pb.RX(q[1], float(theta[2]))
    machine.directly_run(prog)
    p = machine.get_prob_dict(1)
    return [p["0"], p["1"]]


def test_grad_worked_values():
    from pytorvane.device import DEV_CPU

    theta = [0.1, 0.2, 0.3]
    np.testing.assert_allclose(two_qubit_probs(theta), [0.9658078983442255, 0.034192101655774375], rtol=1e-12)
    out = ql.grad(two_qubit_probs, theta)
    assert isinstance(out, QTensor) and out.device == DEV_CPU and out.shape == [3, 2]
    np.testing.assert_allclose(out.to_numpy(), [[-0.04673668, 0.04673668], [-0.09442394, 0.09442394],
                                                [-0.14409127, 0.14409127]], atol=1e-8)
    np.testing.assert_allclose(out.to_numpy(), finite_difference(two_qubit_probs, theta).T, atol=1e-8)


@pytest.mark.parametrize("params, kind", [
    (np.array([0.4, -1.0], dtype=np.float32), "numpy32"), (np.array([[0.1, 0.2, 0.3], [0.4, 0.5, 0.6]]), "numpy64"),
    ("qtensor", "qtensor64"), ([], "empty")])
def test_grad_containers_shapes_and_calls(params, kind):
    if kind == "qtensor64":  # built here: a tensor alive at interpreter exit is reported as leaked
        params = QTensor(np.array([0.3, 0.7]), dtype=kfloat64)
    calls = []

    def f(p, a, b):
        calls.append((np.array(p), a, b))
        return float(np.sum(np.sin(p)) * a + b)

    before = np.array(params.to_numpy() if isinstance(params, QTensor) else params, copy=True)
    out = ql.grad(f, params, 2.0, 5.0)
    n = before.size
    assert len(calls) == 2 * n and all(c[0].shape == before.shape and c[1:] == (2.0, 5.0) for c in calls)
    values = out.to_numpy() if isinstance(out, QTensor) else out
    np.testing.assert_allclose(values, 2 * np.cos(before.reshape(-1)), rtol=1e-5)
    assert values.shape == (n,)
    if kind == "numpy32":
        assert isinstance(out, np.ndarray) and out.dtype == np.float32
    if kind == "qtensor64":
        assert isinstance(out, QTensor) and out.dtype == kfloat64
    # The caller's parameters are left alone; plus before minus for each parameter.
    np.testing.assert_array_equal(params.to_numpy() if isinstance(params, QTensor) else np.array(params), before)
    if n:
        assert calls[0][0].reshape(-1)[0] > calls[1][0].reshape(-1)[0]


def test_grad_rejects_integer_parameters():
    called = []
    with pytest.raises(ValueError, match=r"^Only supports float32 or float64\.$"):
        ql.grad(lambda p: called.append(p), np.array([1, 2]))
    assert called == []
    with pytest.raises(TypeError):
        ql.grad(len)


def test_package_exports_grad_without_sdk():
    code = ("import sys, pytorvane.qnn as q\n"
            "assert not any('belmora' in m and 'finder' not in m for m in sys.modules), sorted(sys.modules)\n"
            "assert 'pytorvane.qnn.qnlayer' not in sys.modules\n"
            "from pytorvane.qnn import grad\n"
            "from pytorvane.qnn.qnlayer import grad as g2\n"
            "assert grad is g2\n")
    subprocess.run([sys.executable, "-c", code], check=True, timeout=120)


def test_module_export_list():
    assert ql.__all__ == [
        "QnLayerBase", "NoiseQnLayer", "QnLayer", "QnLayerV2", "QuantumBatchAsyncVantryLayer",
        "BelmoraQProgVQCLayer", "BelmoraQWeaveVQCLayer", "BelmoraQWeaveVQCLayerLite",
        "_init_factory_kwargs_and_backend", "_get_bsz_num_x_qlayer_bp", "_validate_torvane_grad",
        "_postprocess_multi_type_outputs", "_update_jac_use_default_ps", "_get_default_ps_irs", "_init_param",
        "_update_data_for_default_ps", "_create_x_cat_w_matrix_for_ps_grad", "_validate_torvane_input",
        "_check_num_of_qlayer_p", "_check_num_of_qlayer_g", "_check_bsz_of_qlayer_input"]
    assert ql.BelmoraQWeaveVQCLayer is ql.QnLayer and ql.BelmoraQWeaveVQCLayerLite is ql.QnLayerV2
