"""Hybrid layer base and the batched SDK-v2 layers: forward against exact
state vectors, shift-rule gradients against exact derivatives, circuit
counts, the cloud layer's login and random coordinate descent."""

import random

import numpy as np
import pytest

from pytorvane.qnn import qnlayer as ql
from pytorvane.tensor import QTensor

from ._sdk2_ref import exact_expectation, exact_probabilities, finite_difference, sdk_program
from tests.helpers import cloud_emulator

pb = pytest.importorskip("pybelmora")

SIGMA = 4 / np.sqrt(1000)


def ops_of(x, w):
    """Two input features, four weights; weight 3 feeds a controlled RY."""
    return [("RY", 0, x[0], ()), ("RX", 1, x[1], ()), ("RY", 0, w[0], ()), ("RZ", 1, w[1], ()),
            ("RX", 1, w[2], ()), ("CNOT", 1, None, (0,)), ("RY", 2, w[3], (1,))]


def ops_ctrl_input(x, w):
    """Input feature 1 feeds a controlled RY."""
    return [("RY", 0, x[0], ()), ("RX", 1, w[0], ()), ("RY", 2, x[1], (1,)), ("RY", 2, w[1], ())]


def circuit(ops):
    def build(x, w, machine, qubits, cbits):
        return sdk_program(ops(x, w), qubits)
    return build


OBS = {"Z0": 1.0, "Z1 Z2": 0.5}
OBS_LIST = [{"Z0": 1.0}, {"X1 Z2": 0.5, "": 0.25}]


def exact_rows(ops, x, w, obs):
    obs = obs if isinstance(obs, list) else [obs]
    return np.array([[exact_expectation(ops(row, w), 3, o) for o in obs] for row in x])


def layer_weights(layer):
    return np.array(layer.m_para.to_numpy(), dtype=float)


class Counting:
    """Wraps a circuit function and counts its calls."""

    def __init__(self, fn):
        self.fn, self.calls = fn, 0

    def __call__(self, *args):
        self.calls += 1
        return self.fn(*args)


# ---- base helpers ---------------------------------------------------------------------------------


def test_base_fields_and_checks():
    from pytorvane.device import DEV_CPU
    from pytorvane.dtype import kfloat32, kfloat64

    base = ql.QnLayerBase("b")
    assert (base.name, base.history_expectation, base._jacobian, base.grad_have_calc_ed, base._if_bm3) == (
        "b", [], None, 0, False)
    with pytest.raises(TypeError):
        ql.QnLayerBase(None)
    flag, const = ql._init_param(0, None, {"device": DEV_CPU, "dtype": None})
    assert flag is True and const.to_numpy().tolist() == [1] and not const.requires_grad
    flag, para = ql._init_param(3, None, {"device": DEV_CPU, "dtype": kfloat64})
    assert flag is False and para.shape == [3] and para.requires_grad and para.dtype == kfloat64
    assert ql._init_factory_kwargs_and_backend(5, kfloat64) == (DEV_CPU, {"device": DEV_CPU, "dtype": kfloat64})
    assert base._check_bsz_of_qlayer_input(np.zeros([4, 3])) == 4
    with pytest.raises(ValueError, match=r"^ input for qnlayer should be 2 dim \[batch , input\]$"):
        ql._check_bsz_of_qlayer_input(np.zeros([3]))
    assert [ql._check_num_of_qlayer_g(np.zeros(s)) for s in ([5, 2], [5])] == [2, 1]
    with pytest.raises(ValueError, match="^grad for quantum circutis should not more than 2 dim$"):
        base._check_num_of_qlayer_g(np.zeros([5, 2, 3]))
    assert base._check_num_of_qlayer_p(np.zeros(6)) == 6
    assert [ql._get_bsz_num_x_qlayer_bp(np.zeros(s)) for s in ([7], [7, 2])] == [(1, 7), (7, 2)]
    assert base.check_diff_method("finite_diff") is None and ql.check_diff_method("parameter_shift") is None
    for bad in ("random_coordinate_descent", None):
        with pytest.raises(ValueError, match="^diff method should be 'finite_diff' or 'parameter_shift'$"):
            ql.check_diff_method(bad)
    x, p = QTensor(np.zeros(2), dtype=kfloat64), QTensor(np.zeros(2), dtype=kfloat32)
    with pytest.raises(ValueError, match="^input and QnLayer's parameters should have same dtype,input is "
                                         "float64, parameter is float32$"):
        ql.check_same_dtype_qlayer(x, p)
    old = base.history_g
    base.reset_jac_exp()
    assert base.history_g == [] and base.history_g is not old and base._x_jacobian is None


def test_common_init_fills_empty_options_in_place():
    class NoDummy(ql.QnLayerBase):
        pass

    layer = NoDummy()
    opts = {}
    with pytest.raises(AttributeError):
        layer._common_vantry_layer_init_(None, len, 2, None, None, "parameter_shift", opts, {}, 10,
                                         ql.BM_VANTRY_UTILS)
    assert opts == {"default": 1} and layer.m_prog_func is len and layer.bm_utils.shots == 10


def test_get_crx_cry_crz_and_shift_rows():
    lines = ["QINIT 2", "CREG 0", "H q[0]", "CONTROL q[0]", "RY q[1],(4.000000)", "ENDCONTROL", ""]
    assert ql.get_crx_cry_crz("\n".join(lines)) == ([], [4], [])
    two = ["QINIT 2", "CREG 0", "H q[0]", "CONTROL q[0]", "RX q[1],(3)", "RZ q[1],(4)", "ENDCONTROL", ""]
    assert ql.get_crx_cry_crz("\n".join(two)) == ([], [], [])
    early = ["QINIT 2", "CONTROL q[0]", "RX q[1],(2)", "ENDCONTROL", ""]
    assert ql.get_crx_cry_crz("\n".join(early)) == ([], [], [])
    preload = np.arange(14 * 5, dtype=float).reshape(14, 5)
    got = ql._get_default_ps_irs(lambda x, w, *rest: (x.tolist(), w.tolist()), preload, 1, 3, 2, 2, None, None,
                                 None)
    assert got == ((preload[8, :2].tolist(), preload[8, 2:].tolist()),
                   (preload[11, :2].tolist(), preload[11, 2:].tolist()))


# ---- local batched layer: forward -----------------------------------------------------------------------


@pytest.mark.parametrize("obs, width", [(OBS, 1), (OBS_LIST, 2), (None, 4)])
@pytest.mark.parametrize("batch", [1, 3])
def test_forward_against_exact(obs, width, batch):
    np.random.seed(5)

    def ops(x, w):  # probabilities read qubits 0 and 1
        body = ops_of(x, w)
        return body

    def build(x, w, machine, qubits, cbits):
        assert np.ndim(x) == 1  # one row, a batch of one included
        prog = sdk_program(ops(x, w), qubits)
        if obs is None:
            prog << pb.Measure(qubits[0], cbits[0]) << pb.Measure(qubits[1], cbits[1])
        return prog

    layer = ql.BelmoraQProgVQCLayer(build, 4, 3, 3, obs)
    x = np.random.uniform(-2, 2, [batch, 2]).astype(np.float32)
    y = layer(QTensor(x))
    assert y.shape == [batch, width] and y.dtype == QTensor(x).dtype
    assert np.array_equal(layer.history_expectation, y.to_numpy())
    w = layer_weights(layer)
    if obs is None:
        want = np.array([exact_probabilities(ops(r, w), 3, [0, 1]) for r in x])
        assert np.allclose(y.to_numpy(), want, atol=SIGMA / 2)
    else:
        assert np.allclose(y.to_numpy(), exact_rows(ops, x, w, obs), atol=SIGMA * 1.5)


@pytest.mark.parametrize("shape", [[0, 2], [3]])
def test_forward_rejects_empty_and_flat_input(shape):
    calls = Counting(circuit(ops_of))
    layer = ql.QnLayerV3(calls, 4, 3, 3, OBS)
    with pytest.raises(ValueError, match="input for qnlayer"):
        layer(QTensor(np.zeros(shape, dtype=np.float32)))
    assert layer.bm_utils._cached_qprogs == {}


def test_machine_failure_propagates(monkeypatch):
    def refuse():
        raise RuntimeError("no simulator here")

    monkeypatch.setattr(pb, "CPUQVM", refuse)
    with pytest.raises(RuntimeError, match="no simulator here"):
        ql.QnLayerV3(circuit(ops_of), 4, 3, 3, OBS)


@pytest.mark.parametrize("args, name", [((circuit(ops_of), "4", 3, 3), "para_num"),
                                        ((circuit(ops_of), 4, None, 3), "num_qubits")])
def test_local_layer_argument_types(args, name):
    with pytest.raises(TypeError, match=name):
        ql.QnLayerV3(*args)
    layer = ql.QnLayerV3(circuit(ops_of), 4.9, 3.2, 3, shots=10.5)
    assert layer.m_para.shape == [4] and layer.shots == 10 and len(layer.qlists) == 3


# ---- local batched layer: shift-rule gradients ----------------------------------------------------------


def exact_grads(ops, x, w, obs, g):
    """Input and weight gradients of sum(g * outputs) from exact derivatives."""
    gx = np.zeros_like(x, dtype=float)
    gw = np.zeros_like(w, dtype=float)
    for b, row in enumerate(x):
        jx = finite_difference(lambda r: exact_rows(ops, [r], w, obs)[0], row)
        jw = finite_difference(lambda v: exact_rows(ops, [row], v, obs)[0], w)
        gx[b] = g[b] @ jx
        gw += g[b] @ jw
    return gx, gw


@pytest.mark.parametrize("ops, x_grad, w_grad, circuits", [
    (ops_of, True, True, 2 * 3 * (2 + 4 + 1)),
    (ops_of, False, True, 2 * 3 * (4 + 1)),
    (ops_of, True, False, 2 * 3 * 2),
    (ops_of, False, False, 0),
    (ops_ctrl_input, True, False, 2 * 3 * (2 + 1)),  # the far block of input 1 follows the input's flag
    (ops_ctrl_input, False, True, 2 * 3 * 2),
])
def test_backward_against_exact(ops, x_grad, w_grad, circuits):
    np.random.seed(21)
    calls = Counting(circuit(ops))
    n_w = 4 if ops is ops_of else 2
    layer = ql.QnLayerV3(calls, n_w, 3, 3, OBS)
    layer.m_para.requires_grad = w_grad
    x = np.random.uniform(-2, 2, [3, 2])
    xt = QTensor(x, requires_grad=x_grad)
    y = layer(xt)
    controlled = 3 + 2 if ops is ops_of else 1
    assert layer.bind_dict == {controlled: "crxyz"}
    calls.calls = 0
    g = np.random.uniform(-1, 1, [3, 1])
    if x_grad or w_grad:
        y.backward(QTensor(g))
    else:  # nothing is recorded for backward: ask the layer directly
        zero = layer._all_grad(QTensor(g), None, x, layer.m_para, None, None, None, False)
        assert not np.array(zero).any() and layer.grad_have_calc_ed == 1
        layer.reset_grad_calc_status()
    assert calls.calls == circuits
    assert layer.grad_have_calc_ed == layer.x_grad_have_calc == layer.w_grad_have_calc == 0
    gx, gw = exact_grads(ops, x, layer_weights(layer), OBS, g)
    tol = 3 * SIGMA * np.abs(g).sum()
    if x_grad:
        assert np.allclose(xt.grad.to_numpy(), gx, atol=tol)
    assert np.allclose(layer._x_jacobian.any(), x_grad)
    if w_grad:
        assert np.allclose(layer.m_para.grad.to_numpy(), gw, atol=tol)
    assert bool(layer._jacobian.any()) == w_grad


def test_four_term_rule_is_exact_on_controlled_rotation():
    """Only the four-term rule recovers d<Z2>/dθ of a controlled RY (sampling aside)."""
    np.random.seed(2)

    def ops(x, w):
        return [("H", 1, None, ()), ("RY", 2, w[0], (1,))]

    layer = ql.QnLayerV3(circuit(ops), 1, 3, 3, {"X1": 1.0}, initializer=lambda shape, dtype=None: np.full(shape, 2.5))
    x = QTensor(np.zeros([1, 1]))
    layer(x).backward()
    theta = layer_weights(layer)[0]
    exact = -0.5 * np.sin(theta / 2)  # <X1> = cos(θ/2): a half-frequency the two-term rule misses
    assert abs(layer.m_para.grad.to_numpy()[0] - exact) < SIGMA
    assert abs(finite_difference(lambda t: [exact_expectation(ops(None, t), 3, {"X1": 1.0})], [theta])[0, 0]
               - exact) < 1e-6


def test_backward_uses_the_flags_of_its_own_forward():
    np.random.seed(8)
    layer = ql.QnLayerV3(circuit(ops_of), 4, 3, 3, OBS,
                         initializer=lambda shape, dtype=None: np.random.uniform(0, 2 * np.pi, shape))
    x1 = QTensor(np.random.uniform(-1, 1, [2, 2]), requires_grad=True)
    y1 = layer(x1)
    layer(QTensor(np.random.uniform(-1, 1, [2, 2]), requires_grad=False))
    y1.backward()
    assert np.abs(x1.grad.to_numpy()).sum() > 0.1


# ---- cloud batched layer ----------------------------------------------------------------------------------


FAKE = {"test_vantry_fake": True}


def cloud_layer(ops=ops_of, n_w=4, **kw):
    kw.setdefault("submit_kwargs", dict(FAKE))
    return ql.QuantumBatchAsyncVantryLayer(circuit(ops), "user-token", n_w, 3, 3, OBS, **kw)


def test_cloud_layer_forward_backward_in_fake_mode():
    np.random.seed(4)
    layer = cloud_layer()
    x = np.random.uniform(-2, 2, [3, 2])
    xt = QTensor(x, requires_grad=True)
    y = layer(xt)
    w = layer_weights(layer)
    assert np.allclose(y.to_numpy(), exact_rows(ops_of, x, w, OBS), atol=SIGMA * 1.5)
    g = np.random.uniform(-1, 1, [3, 1])
    y.backward(QTensor(g))
    # The cloud layer uses the two-term rule everywhere: compare on the ordinary columns.
    gx, gw = exact_grads(ops_of, x, w, OBS, g)
    tol = 3 * SIGMA * np.abs(g).sum()
    assert np.allclose(xt.grad.to_numpy(), gx, atol=tol)
    assert np.allclose(layer.m_para.grad.to_numpy()[:3], gw[:3], atol=tol)


def test_cloud_layer_refuses_without_fake_mode():
    layer = cloud_layer(submit_kwargs={})
    with pytest.raises(RuntimeError, match="^pybelmora2 not supports real chip now.$"):
        layer(QTensor(np.zeros([2, 2])))


@pytest.mark.parametrize("kw, name", [({"vantry_token": None}, "vantry_token"), ({"name": 3}, "name"),
                                      ({"submit_kwargs": None}, "submit_kwargs"),
                                      ({"diff_method": 1}, "diff_method"), ({"shots": "9"}, "shots")])
def test_cloud_layer_argument_types(kw, name):
    args = dict(veltor_qprog_func=circuit(ops_of), vantry_token="t", para_num=4, num_qubits=3, num_cbits=3)
    args.update(kw)
    with pytest.raises(TypeError, match=name):
        ql.QuantumBatchAsyncVantryLayer(**args)


def test_cloud_layer_login_against_emulator(emulator_url, capsys):
    url, token = emulator_url
    good = ql.QuantumBatchAsyncVantryLayer(circuit(ops_of), token, 4, 3, 3,
                                           submit_kwargs={"server_ip_address": url})
    assert good.m_machine is not None and len(good.qlists) == 3
    wrong = secrets_token()
    with pytest.raises(ValueError) as info:
        ql.QuantumBatchAsyncVantryLayer(circuit(ops_of), wrong, 4, 3, 3,
                                        submit_kwargs={"server_ip_address": url})
    assert str(info.value) == ("QuantumBatchAsyncVantryLayer can not initialize Vantry()" + " " * 29
                               + "with api token ." + " " * 28 + "Please vertify api token ")
    assert wrong not in str(info.value) and wrong not in capsys.readouterr().out


def secrets_token():
    import secrets

    return secrets.token_hex(16)


@pytest.fixture
def emulator_url(tmp_path):
    """The cloud emulator on a free loopback port: (url, accepted token)."""
    with cloud_emulator(tmp_path) as (url, token, proc):
        yield url, token


def test_random_coordinate_descent():
    import pytorvane

    np.random.seed(6)
    pytorvane.manual_seed(1234) if hasattr(pytorvane, "manual_seed") else None
    drawn_runs = []
    for _ in range(2):
        calls = Counting(circuit(ops_of))
        layer = ql.QuantumBatchAsyncVantryLayer(calls, "t", 4, 3, 3, OBS, diff_method="random_coordinate_descent",
                                                submit_kwargs=dict(FAKE))
        state = random.getstate()
        drawn = []
        for _ in range(6):
            y = layer(QTensor(np.random.uniform(-1, 1, [2, 2])))
            calls.calls = 0
            y.backward()
            assert calls.calls == 2 * 2  # inputs need no gradient: one drawn weight, 2 * batch programs
            cols = np.flatnonzero(np.abs(layer._jacobian).sum(axis=(0, 1)))
            assert len(cols) <= 1
            drawn.append(int(cols[0]) if len(cols) else None)
        assert random.getstate() == state  # the process-wide generator is left alone
        drawn_runs.append(drawn)
    if pytorvane.utils.get_random_seed() is not None:
        assert drawn_runs[0] == drawn_runs[1]


# ---- per-sample kernels and output shaping ----------------------------------------------------------------


def sin_circuit(x, w, *sdk):
    return [np.sin(np.ravel(x)[0] + np.ravel(w)[1])]


@pytest.mark.parametrize("kernel, v1", [(ql._fun_of_calc_x_grad, True), (ql._fun_of_calc_w_grad, True),
                                        (ql._fun_of_calc_x_grad_v2, False), (ql._fun_of_calc_w_grad_v2, False)])
def test_per_sample_kernels(kernel, v1):
    x, w = np.array([0.3, 0.8]), np.array([0.1, 0.4, -0.2])
    idx = 0 if "x_grad" in kernel.__name__ else 1
    sdk = (None, None, None) if v1 else ()
    f = (lambda xx, ww, *s: sin_circuit(xx, ww)) if v1 else (lambda xx, ww: sin_circuit(xx, ww))
    hist = np.array([sin_circuit(x, w)])
    args = lambda method: (f, *sdk, x, idx, 0, w, hist, 1e-7, method)  # noqa: E731
    exact = np.cos(x[0] + w[1])
    assert np.allclose(kernel(*args("parameter_shift")), [exact])
    assert np.allclose(kernel(*args("finite_diff")), [exact], atol=1e-5)
    with pytest.raises(ValueError, match="^not supported diff_method$"):
        kernel(*args("Finite_diff"))
    assert x.tolist() == [0.3, 0.8] and w.tolist() == [0.1, 0.4, -0.2]


def test_kernel_tuple_results_and_two_dim_rows():
    def f(x, w, *sdk):
        return (np.array([x[0, 1] * 3]), "extra")

    got = ql._fun_of_calc_x_grad(f, None, None, None, np.array([[1.0, 2.0]]), 1, 0, np.zeros(1),
                                 np.array([[6.0]]), 0.5, "finite_diff")
    assert np.allclose(got, [3.0])


@pytest.mark.parametrize("value, dtype, batch, shape, out_dtype", [
    (2.0, np.float32, False, (1, 1), np.float32),
    ([1, 2, 3], np.float64, True, (3, 1), np.float64),
    ([1, 2, 3], np.float64, False, (1, 3), np.float64),
    ([[1, 2, 3, 4]] * 2, np.float32, True, (2, 4), np.float32),
    (np.zeros([2, 3, 4]), np.float32, False, (2, 3, 4), np.float32),
    ([1 + 2j, 3j], np.float32, False, (1, 2), np.complex64),
    ([1 + 2j, 3j], np.float64, False, (1, 2), np.complex128),
    ([], np.float32, True, (0, 1), np.float32),
])
def test_validate_output(value, dtype, batch, shape, out_dtype):
    out = ql._validate_torvane_output(value, dtype, batch, True)
    assert out.shape == shape and out.dtype == out_dtype
    if np.iscomplexobj(value):
        assert np.allclose(out.ravel(), value)


def test_validate_output_keeps_tensor_dtype():
    t = QTensor(np.arange(3.0))
    out = ql._validate_torvane_output(t, np.float32, False)
    assert out.dtype == np.float64 and out.shape == (1, 3)


def test_default_per_sample_grads():
    from pytorvane.device import DEV_CPU

    layer = ql.QnLayerBase()
    layer.backend = DEV_CPU
    w = np.array([0.1, 0.2, 0.3, 0.4])
    x = np.array([[0.5, -0.3], [1.0, 0.2]])

    def f(row, weights, *sdk):
        assert np.ndim(row) == 1
        return np.array([np.sin(row[0] + weights[0]), np.cos(row[1] * weights[1]), weights[2] * row[0]])

    g = QTensor(np.ones([2, 3]))
    hist = np.array([f(r, w) for r in x])
    gw = layer._default_grad_of_w(g, f, x, w, "parameter_shift", 0.01, None, None, None, hist, "ignored")
    gx = layer._default_grad_of_x(g, f, x, w, "finite_diff", 1e-6, None, None, None, hist, None)
    assert layer._jacobian.shape == (2, 3, 4) and layer._x_jacobian.shape == (2, 3, 2)
    assert np.array(gw).shape == (4,) and np.array(gx).shape == (2, 2)
    jx = np.stack([finite_difference(lambda r: f(r, w), r) for r in x])
    assert np.allclose(np.array(gx), jx.sum(axis=1), atol=1e-4)
    one = layer._default_grad_of_x(QTensor(np.ones([1, 3])), f, x[:1], w, "finite_diff", 1e-6, None, None, None,
                                   hist[:1], None)
    assert np.allclose(np.array(one), jx[:1].sum(axis=1), atol=1e-4)
