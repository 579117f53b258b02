"""Random circuits and the patch-wise quantum convolution against the numpy
state-vector reference, replaying the same draws of numpy's generator."""

import numpy as np
import pytest

from pytorvane.qnn.quan.qpatchconv import QPatchConv, select_random, vqc_random_circuit
from pytorvane.qnn.vqc import MeasureAll, QEngine
from pytorvane.tensor import QTensor
from tests.qnn.models._sv_ref import StateRef, numeric_grad, package_seed, value

RNG = np.random.default_rng(3)


def drawn_ops(draws, shape, n, ratio=0.3):
    """The gates ``vqc_random_circuit`` applies, drawn from ``draws`` in its order:
    ("X" | "Y" | "Z", wire, layer, column) or ("CNOT", control, target)."""
    ops = []
    for layer in range(shape[0]):
        i = 0
        while i < shape[1]:
            if draws.random() > ratio:
                axis = draws.choice(["X", "Y", "Z"])
                ops.append((str(axis), int(draws.choice(n, size=1, replace=False)[0]), layer, i))
                i += 1
            elif n > 1:
                pair = draws.choice(n, size=2, replace=False)
                ops.append(("CNOT", int(pair[0]), int(pair[1])))
    return ops


def apply_ops(ref, ops, weights):
    for op in ops:
        if op[0] == "CNOT":
            ref.cnot(op[1], op[2])
        else:
            ref.rot(op[0], op[1], weights[op[2], op[3]])


def conv_ref(x, weights, strides, ops_for_patch):
    """The layer on numpy: patches in (row, column, channel) order, each with
    the circuit ``ops_for_patch()`` gives; output rows b * C + c."""
    b, c, h, w = x.shape
    rows, cols = range(0, h - 1, strides[0]), range(0, w - 1, strides[1])
    out = np.zeros((b, c, 4, len(rows), len(cols)))
    for ih, hi in enumerate(rows):
        for iw, wi in enumerate(cols):
            for ci in range(c):
                ref = StateRef(4, b)
                for wire, (r, s) in enumerate([(0, 0), (0, 1), (1, 0), (1, 1)]):
                    ref.ry(wire, x[:, ci, hi + r, wi + s])
                apply_ops(ref, ops_for_patch(), weights)
                out[:, ci, :, ih, iw] = ref.z()
    return out.reshape(b * c, 4, len(rows), len(cols))


def test_select_random():
    assert sorted(select_random(4, 4)) == [0, 1, 2, 3]
    assert select_random(4, 0) == []
    with pytest.raises(ValueError, match=r"^Cannot sample 4 wires from 3 wires\.$"):
        select_random(3, 4)
    first = select_random(5, 3, seed=9)
    state = np.random.get_state()[1].copy()
    assert select_random(5, 3, seed=9) == first
    np.testing.assert_array_equal(np.random.get_state()[1], state)


@pytest.mark.parametrize("ratio", [1, 1.5, -0.1, float("nan")])
def test_ratio_outside_unit_interval_is_refused(ratio):
    qm = QEngine(2)
    qm.reset_states(1)
    with pytest.raises(ValueError, match="ratio_imprimitive"):
        vqc_random_circuit(qm, QTensor(np.zeros((1, 2), np.float32)), range(2), ratio)


def _run_circuit(n, weights, batch=2, ratio=0.3):
    qm = QEngine(n)
    qm.reset_states(batch)
    vqc_random_circuit(qm, QTensor(weights.astype(np.float32)), range(n), ratio)
    return value(MeasureAll(obs=[{f"Z{i}": 1.0} for i in range(n)])(qm))


@pytest.mark.parametrize("n, shape, ratio", [(4, (3, 5), 0.3), (1, (2, 3), 0.3), (3, (2, 4), 0.0),
                                             (4, (2, 0), 0.3), (4, (0, 3), 0.3)])
def test_random_circuit_unseeded_follows_the_global_generator(n, shape, ratio):
    weights = RNG.uniform(-np.pi, np.pi, shape)
    with package_seed(None):
        np.random.seed(123)
        got = _run_circuit(n, weights, ratio=ratio)
        after = np.random.random()
        np.random.seed(123)
        ops = drawn_ops(np.random, shape, n, ratio)
        assert np.random.random() == after  # the same draws were consumed
    assert sum(op[0] != "CNOT" for op in ops) == shape[0] * shape[1]
    ref = StateRef(n, 2)
    apply_ops(ref, ops, weights)
    np.testing.assert_allclose(got, ref.z(), atol=2e-6)


def test_random_circuit_seeded_is_fixed_spread_and_leaves_numpy_alone():
    weights = RNG.uniform(-np.pi, np.pi, (2, 6))
    with package_seed(77):
        np.random.seed(5)
        state = np.random.get_state()[1].copy()
        first = _run_circuit(4, weights)
        np.testing.assert_array_equal(np.random.get_state()[1], state)
        np.testing.assert_array_equal(_run_circuit(4, weights), first)
    ops = drawn_ops(np.random.RandomState(77), (2, 6), 4)
    assert len({op[1] for op in ops if op[0] != "CNOT"}) > 1  # not every rotation on one wire
    ref = StateRef(4, 2)
    apply_ops(ref, ops, weights)
    np.testing.assert_allclose(first, ref.z(), atol=2e-6)


@pytest.mark.parametrize("x_shape, strides, out_shape", [
    ((3, 3, 28, 28), (2, 2), (9, 4, 14, 14)), ((2, 1, 4, 4), (2, 2), (2, 4, 2, 2)),
    ((2, 1, 7, 7), (3, 3), (2, 4, 2, 2)), ((1, 1, 4, 4), (1, 1), (1, 4, 3, 3)), ((2, 2, 5, 6), (2, 3), (4, 4, 2, 2)),
])
@pytest.mark.parametrize("seed", [None, 21])
def test_output_grid_is_the_patch_grid(x_shape, strides, out_shape, seed):
    layer = QPatchConv(4, 2, strides)
    assert layer.weights.shape == [4, 2]
    with package_seed(seed):
        assert layer(QTensor(RNG.random(x_shape).astype(np.float32))).shape == list(out_shape)


@pytest.mark.parametrize("strides", [(2, 2), (1, 1), (3, 2)])
def test_unseeded_layer_against_reference(strides):
    layer = QPatchConv(2, 3, strides)
    x = RNG.uniform(-np.pi, np.pi, (2, 2, 5, 5))
    with package_seed(None):
        np.random.seed(8)
        got = value(layer(QTensor(x.astype(np.float32))))
        np.random.seed(8)
        want = conv_ref(x, value(layer.weights), strides, lambda: drawn_ops(np.random, (2, 3), 4))
    np.testing.assert_allclose(got, want, atol=2e-6)


@pytest.mark.parametrize("strides", [(2, 2), (1, 1), (3, 2)])
def test_seeded_layer_batches_patches_as_the_loop_does(strides):
    layer = QPatchConv(3, 4, strides)
    x = RNG.uniform(-np.pi, np.pi, (3, 2, 7, 6))
    with package_seed(13):
        got = value(layer(QTensor(x.astype(np.float32))))
        rows, cols = range(0, 6, strides[0]), range(0, 5, strides[1])
        loop = value(layer._forward_per_patch(QTensor(x.astype(np.float32)), rows, cols))
    np.testing.assert_allclose(got, loop, atol=1e-6)
    ops = drawn_ops(np.random.RandomState(13), (3, 4), 4)
    np.testing.assert_allclose(got, conv_ref(x, value(layer.weights), strides, lambda: ops), atol=2e-6)
    # Channel c of sample b is row b * C + c: each channel's map is that of the channel alone.
    with package_seed(13):
        alone = value(layer(QTensor(np.ascontiguousarray(x[:, 1:2]).astype(np.float32))))
    np.testing.assert_allclose(got[1::2], alone, atol=1e-6)


@pytest.mark.parametrize("seed", [None, 4])
def test_no_random_gates_measures_the_cosine_of_each_pixel(seed):
    x = RNG.uniform(-np.pi, np.pi, (2, 1, 4, 6))
    with package_seed(seed):
        got = value(QPatchConv(2, 0, (2, 2))(QTensor(x.astype(np.float32))))
    patches = x[:, 0].reshape(2, 2, 2, 3, 2).transpose(0, 2, 4, 1, 3).reshape(2, 4, 2, 3)
    np.testing.assert_allclose(got, np.cos(patches), atol=2e-6)


def test_seeded_gradients_against_finite_differences():
    layer = QPatchConv(1, 3, (2, 2))
    x = RNG.uniform(-1, 1, (2, 1, 4, 4))
    coef = RNG.normal(size=(2, 4, 2, 2))
    xt = QTensor(x.astype(np.float32), requires_grad=True)
    with package_seed(31):
        (layer(xt) * QTensor(coef.astype(np.float32))).sum().backward()
    ops = drawn_ops(np.random.RandomState(31), (1, 3), 4)
    w = value(layer.weights)
    np.testing.assert_allclose(
        value(layer.weights.grad),
        numeric_grad(lambda w_: (conv_ref(x, w_, (2, 2), lambda: ops) * coef).sum(), w), atol=1e-4)
    np.testing.assert_allclose(
        value(xt.grad), numeric_grad(lambda x_: (conv_ref(x_, w, (2, 2), lambda: ops) * coef).sum(), x), atol=1e-4)


def test_refusals():
    layer = QPatchConv(1, 2, (2, 2))
    with pytest.raises(AssertionError):
        layer(QTensor(np.zeros((2, 4, 4), np.float32)))
    for shape in [(1, 1, 1, 4), (1, 1, 4, 1)]:
        with pytest.raises(ValueError, match="at least 2 x 2"):
            layer(QTensor(np.zeros(shape, np.float32)))
