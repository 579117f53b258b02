"""The autograd engine through torvane_ad: backward, grad mode, leaf gradients,
post-accumulate-grad hooks and find_leaf_tensors. torch is the oracle for
gradient values."""

import gc
import os
import subprocess
import sys
import threading
import weakref
from collections import OrderedDict

import numpy as np
import pytest
import torch

from helpers import backward, rand
from pytorvane import _core

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

core = _core.torvane
ad = core.autograd

COMPLEX64 = _core.QTensorDtype(8)


def T(values, requires_grad=False, dtype=np.float32):
    t = _core.Tensor(np.asarray(values, dtype=dtype))
    t.requires_grad = requires_grad
    return t


def A(t):
    return np.array(t)


class CoreOps:
    sum = staticmethod(ad.sum)
    matmul = staticmethod(ad.matmul)
    conj = staticmethod(ad.conj)

    @staticmethod
    def complex(t):
        return ad.astype(t, COMPLEX64)


class TorchOps:
    sum = staticmethod(torch.sum)
    matmul = staticmethod(torch.matmul)
    conj = staticmethod(torch.conj)

    @staticmethod
    def complex(t):
        return t.to(torch.complex64)


# ---- gradients against torch --------------------------------------------------

# name, leaf shapes/dtypes, expression f(ops, *leaves) -> output
GRAPHS = [
    ("product", [(3,), (3,)], lambda o, x, y: o.sum(x * y)),
    ("diamond", [(4,), (4,)], lambda o, x, y: o.sum(x * y + x * x - x / (y * y + 1))),
    ("leaf used thrice", [(2, 3)], lambda o, x: o.sum((x + x) * x)),
    ("broadcast", [(3, 1), (4,)], lambda o, x, y: o.sum(x * y - y)),
    ("non-scalar output", [(2, 3), (3,)], lambda o, x, y: x * y + 1.5),
    ("matmul", [(3, 4), (4, 2)], lambda o, a, b: o.sum(o.matmul(a, b) * o.matmul(a, b))),
    ("complex leaves", [((2, 2), np.complex64), ((2, 3), np.complex64)],
     lambda o, a, b: o.sum(o.matmul(a, b) * o.conj(o.matmul(a, b)))),
    ("real leaf, complex intermediate", [(3,), ((3,), np.complex64)],
     lambda o, x, c: o.sum(o.complex(x) * c * o.conj(o.complex(x) * c))),
    ("real leaf, complex output", [(2, 2), ((2, 2), np.complex64)],
     lambda o, x, c: o.complex(x) * c),
]


@pytest.mark.parametrize("name,leaves,f", GRAPHS, ids=[g[0] for g in GRAPHS])
def test_gradients_match_torch(name, leaves, f):
    specs = [(s, np.float32) if isinstance(s[0], int) else s for s in leaves]
    arrays = [rand(shape, dtype) for shape, dtype in specs]
    xs = [T(a, requires_grad=True, dtype=a.dtype) for a in arrays]
    ts = [torch.tensor(a, requires_grad=True) for a in arrays]

    out, tout = f(CoreOps, *xs), f(TorchOps, *ts)
    np.testing.assert_allclose(A(out), tout.detach().numpy(), rtol=1e-5, atol=1e-5)
    seed = rand(tuple(tout.shape), np.complex64 if tout.is_complex() else np.float32)
    backward(out, T(seed, dtype=seed.dtype))
    tout.backward(torch.tensor(seed))

    for x, t in zip(xs, ts):
        g = x.grad()
        assert A(g).dtype == t.grad.numpy().dtype  # a real leaf gets a real gradient
        np.testing.assert_allclose(A(g), t.grad.numpy(), rtol=1e-4, atol=1e-5)


def test_backward_from_a_non_leaf_keeps_leaf_gradients_only():
    x = T([1.0, 2.0, 3.0], requires_grad=True)
    h = x * x
    assert not h.is_leaf and h.requires_grad
    backward(h * 2.0, T([1.0, 1.0, 1.0]))
    np.testing.assert_allclose(A(x.grad()), [4.0, 8.0, 12.0])


def test_second_backward_accumulates_in_the_same_storage():
    x = T([1.0, -2.0], requires_grad=True)
    backward(ad.sum(x * x))
    g = x.grad()
    view = np.array(g, copy=False)  # shares the stored gradient's memory
    ptr = g.data_ptr()
    backward(ad.sum(x * 3.0))
    np.testing.assert_allclose(view, [2.0 + 3.0, -4.0 + 3.0])
    assert x.grad().data_ptr() == ptr


@pytest.mark.parametrize("create_graph", [False, True])
def test_stored_gradient_never_aliases_the_seed(create_graph):
    x = T([1.0, 2.0], requires_grad=True)
    w = T([1.0, 1.0], requires_grad=True)
    seed = w * T([0.5, 0.25])  # on a graph, as seeds of create_graph passes are
    backward(x, seed, retain_graph=True, create_graph=create_graph)  # the output is the leaf itself
    backward(x * 1.0, seed)
    np.testing.assert_allclose(A(seed), [0.5, 0.25])
    np.testing.assert_allclose(A(x.grad()), [1.0, 0.5])


# The contributions a node's gradient collects are summed into one buffer
# where nothing else holds it; a tensor shared with the caller, a node or a
# second edge is never written.
SUMS = [
    ("seed given twice", lambda o, x: [x * 2.0, x * 2.0], True),
    ("one gradient on two edges", lambda o, x: [o.sum((x * 1.5) + (x * 1.5))], False),
    ("intermediate used four times", lambda o, x: [o.sum((lambda h: h * h + h * 3.0 + h)(x * 0.5))], False),
]


@pytest.mark.parametrize("name,f,seeded", SUMS, ids=[c[0] for c in SUMS])
def test_summed_gradients_match_torch_and_leave_shared_tensors_alone(name, f, seeded):
    a = rand((3, 4), np.float32)
    x, tx = T(a, requires_grad=True), torch.tensor(a, requires_grad=True)
    outs, touts = f(CoreOps, x), f(TorchOps, tx)
    seeds = [rand(tuple(t.shape), np.float32) for t in touts]
    core_seeds = [T(s) for s in seeds]
    if seeded:  # one seed tensor for both outputs
        core_seeds, seeds = [core_seeds[0]] * len(outs), [seeds[0]] * len(outs)
    backward(outs, core_seeds)
    torch.autograd.backward(touts, [torch.tensor(s) for s in seeds])
    np.testing.assert_allclose(A(x.grad()), tx.grad.numpy(), rtol=1e-5, atol=1e-6)
    for t, s in zip(core_seeds, seeds):
        np.testing.assert_array_equal(A(t), s)


def test_a_gradient_kept_by_a_node_is_not_summed_into():
    # The root's seed is also the first contribution to x's buffer; the view
    # the caller keeps of it must not see the second one.
    x = T([1.0, 2.0], requires_grad=True)
    h = x * 1.0
    seed = T([0.5, 0.25])
    view = np.array(seed, copy=False)
    backward([h, h * 3.0], [seed, T([1.0, 1.0])])
    np.testing.assert_array_equal(view, [0.5, 0.25])
    np.testing.assert_allclose(A(x.grad()), [3.5, 3.25])


def test_graph_is_freed_without_retain_graph():
    x = T([1.0, 2.0], requires_grad=True)
    y = ad.sum(x * x)
    backward(y)
    with pytest.raises(RuntimeError, match="second time"):
        backward(y)


def test_retain_graph_allows_repeated_backward():
    x = T([1.0, 2.0], requires_grad=True)
    y = ad.sum(x * x)
    backward(y, retain_graph=True)
    backward(y, retain_graph=True)
    backward(y)
    np.testing.assert_allclose(A(x.grad()), 3 * np.array([2.0, 4.0]))


@pytest.mark.filterwarnings("ignore:Using backward")
def test_create_graph_gives_a_differentiable_gradient():
    a = rand((3,), np.float32)
    x, tx = T(a, requires_grad=True), torch.tensor(a, requires_grad=True)
    backward(ad.sum(x * x * x), retain_graph=True, create_graph=True)
    torch.autograd.backward(torch.sum(tx * tx * tx), create_graph=True)
    backward(ad.sum(x.grad()))
    torch.sum(tx.grad).backward()
    np.testing.assert_allclose(A(x.grad()), tx.grad.detach().numpy(), rtol=1e-5)


def test_inputs_restrict_accumulation():
    x = T([1.0, 2.0], requires_grad=True)
    y = T([3.0, 4.0], requires_grad=True)
    h = x * y
    backward(ad.sum(h * y), inputs=[x])
    np.testing.assert_allclose(A(x.grad()), [9.0, 16.0])
    assert y.grad() is None

    # Only a non-leaf named: no leaf accumulates.
    x2 = T([1.0, 2.0], requires_grad=True)
    h2 = x2 * 2.0
    backward(ad.sum(h2 * h2), inputs=[h2])
    assert x2.grad() is None


# ---- seeds ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "out_shape,seed,expected",
    [
        ((), None, 1.0),                     # implicit seed of a one-element output
        ((), [2.0], 2.0),                    # [1] seed for a [] output
        ((1,), 3.0, 3.0),                    # [] seed for a [1] output
        ((2, 3), [1.0, 2.0, 3.0], [[1.0, 2.0, 3.0]] * 2),  # broadcast seed
        ((2, 3), [[1.0, 2.0, 3.0, 4.0, 5.0, 6.0]], [[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]),  # same count
    ],
)
def test_seed_shapes(out_shape, seed, expected):
    x = T(np.ones(out_shape), requires_grad=True)
    out = x * 1.0
    backward(out, None if seed is None else T(seed))
    np.testing.assert_allclose(A(x.grad()), np.broadcast_to(expected, out_shape))


def test_seed_is_cast_to_the_output_dtype():
    x = T([1.0, 2.0], requires_grad=True)
    backward(x * 2.0, T([1.0, 1.0], dtype=np.float64))
    assert A(x.grad()).dtype == np.float32
    np.testing.assert_allclose(A(x.grad()), [2.0, 2.0])


@pytest.mark.parametrize(
    "outputs,grads,error,match",
    [
        (lambda x: [x * 2.0], lambda: [T([1.0, 1.0, 1.0])], ValueError, "Mismatch in shape"),
        (lambda x: [x * 2.0], lambda: [None], RuntimeError, "implicitly created"),
        (lambda x: [x * 2.0], lambda: [], ValueError, "outputs"),
        (lambda x: [T([1.0, 2.0])], lambda: [None], RuntimeError, "does not require grad"),
        (lambda x: [np.ones(2)], lambda: [None], TypeError, "core Tensor"),
        (lambda x: [x * 2.0], lambda: ["seed"], TypeError, "core Tensor or None"),
    ],
)
def test_backward_argument_errors(outputs, grads, error, match):
    x = T([1.0, 2.0], requires_grad=True)
    with pytest.raises(error, match=match):
        ad.backward(outputs(x), grads(), False, False, [])


# ---- grad mode -------------------------------------------------------------------


@pytest.fixture
def grad_off():
    core.set_grad_enabled(False)
    yield
    core.set_grad_enabled(True)


def test_grad_mode_off_records_nothing(grad_off):
    x = T([1.0, 2.0], requires_grad=True)
    y = ad.sum(x * x)
    assert not core.is_grad_enabled()
    assert not y.requires_grad and y.is_leaf
    assert ad.find_leaf_tensors(y, True) == []


def test_grad_mode_is_per_thread(grad_off):
    seen = {}

    def worker():
        x = T([1.0, 2.0], requires_grad=True)
        seen["enabled"] = core.is_grad_enabled()
        seen["recorded"] = (x * x).requires_grad
        core.set_grad_enabled(False)  # must not leak into the main thread

    th = threading.Thread(target=worker)
    th.start()
    th.join()
    assert seen == {"enabled": True, "recorded": True}
    assert not core.is_grad_enabled()
    core.set_grad_enabled(True)
    assert core.is_grad_enabled()


def test_backward_works_with_grad_mode_off(grad_off):
    core.set_grad_enabled(True)
    x = T([1.0, 2.0], requires_grad=True)
    y = ad.sum(x * x)
    core.set_grad_enabled(False)
    backward(y)
    np.testing.assert_allclose(A(x.grad()), [2.0, 4.0])
    assert not core.is_grad_enabled()


# ---- post-accumulate-grad hooks ------------------------------------------------------


def test_hooks_run_in_order_once_after_the_gradient_is_complete():
    x = T([1.0, 2.0], requires_grad=True)
    calls = []

    def hook(name):
        def run(t):
            calls.append((name, t.data_ptr(), A(t.grad()).tolist()))
        return run

    x.set_post_accumulate_grad_hooks(OrderedDict([(3, hook("a")), (1, hook("b")), (2, hook("c"))]))
    # x reaches the loss along three paths; hooks see the summed gradient.
    backward(ad.sum(x * x + x * 3.0))
    full = [2.0 + 3.0, 4.0 + 3.0]
    assert calls == [(n, x.data_ptr(), full) for n in "abc"]


def test_hooks_fire_once_per_backward():
    x = T([1.0], requires_grad=True)
    calls = []
    x.set_post_accumulate_grad_hooks(OrderedDict([(0, lambda t: calls.append(A(t.grad()).tolist()))]))
    y = ad.sum(x * x)
    backward(y, retain_graph=True)
    backward(y)
    assert calls == [[2.0], [4.0]]


def test_hooks_see_later_changes_to_the_mapping_and_replacement():
    x = T([1.0], requires_grad=True)
    calls = []
    hooks = OrderedDict()
    x.set_post_accumulate_grad_hooks(hooks)
    hooks[0] = lambda t: calls.append("added later")
    backward(ad.sum(x * 2.0))
    x.set_post_accumulate_grad_hooks(OrderedDict([(0, lambda t: calls.append("replacement"))]))
    backward(ad.sum(x * 2.0))
    x.set_post_accumulate_grad_hooks(None)
    backward(ad.sum(x * 2.0))
    assert calls == ["added later", "replacement"]


def test_removal_during_the_run_takes_effect_next_time():
    x = T([1.0], requires_grad=True)
    calls = []
    hooks = OrderedDict()

    def first(t):
        calls.append("first")
        hooks.pop(1, None)  # a RemovableHandle removing another hook

    hooks[0] = first
    hooks[1] = lambda t: calls.append("second")
    x.set_post_accumulate_grad_hooks(hooks)
    backward(ad.sum(x * 2.0))
    backward(ad.sum(x * 2.0))
    assert calls == ["first", "second", "first"]


def test_hook_exception_propagates_unchanged():
    class HookFailed(Exception):
        pass

    x = T([1.0], requires_grad=True)

    def bad(t):
        raise HookFailed("from the hook")

    x.set_post_accumulate_grad_hooks(OrderedDict([(0, bad)]))
    with pytest.raises(HookFailed, match="^from the hook$"):
        backward(ad.sum(x * 2.0))
    # The gradient was complete before the hook ran; the engine stays usable.
    x.set_post_accumulate_grad_hooks(None)
    backward(ad.sum(x * 2.0))
    np.testing.assert_allclose(A(x.grad()), [4.0])


def test_hooks_only_run_for_leaves_reached():
    x = T([1.0], requires_grad=True)
    y = T([1.0], requires_grad=True)
    calls = []
    y.set_post_accumulate_grad_hooks(OrderedDict([(0, lambda t: calls.append("y"))]))
    backward(ad.sum(x * 2.0))
    assert calls == []


def test_hook_mapping_is_released_with_the_tensor():
    x = T([1.0], requires_grad=True)
    hooks = OrderedDict([(0, lambda t: None)])
    x.set_post_accumulate_grad_hooks(hooks)
    ref = weakref.ref(hooks)
    del hooks
    gc.collect()
    assert ref() is not None  # the tensor keeps its mapping
    del x
    gc.collect()
    assert ref() is None


# ---- cycles through the core are collected -------------------------------------------


class _Sentinel:
    """Held only by a hook's closure: alive exactly as long as the hook."""


@pytest.mark.parametrize("capture", ["tensor", "holder"])
def test_a_hook_that_refers_to_its_own_tensor_is_collected(capture):
    refs = []
    for _ in range(3):
        x = T([1.0, 2.0], requires_grad=True)
        holder = {"x": x}
        sentinel = _Sentinel()
        target = x if capture == "tensor" else holder
        x.set_post_accumulate_grad_hooks(OrderedDict([(0, lambda t, target=target, sentinel=sentinel: None)]))
        refs.append(weakref.ref(sentinel))
        del x, holder, sentinel, target
    gc.collect()
    assert [r() for r in refs] == [None, None, None]


def test_collection_keeps_the_hooks_of_a_live_tensor():
    calls = []
    x = T([1.0, 2.0], requires_grad=True)
    x.set_post_accumulate_grad_hooks(OrderedDict([(0, lambda t: calls.append(t))]))
    backward(ad.sum(x * 2.0))
    alias = calls[0]  # another wrapper of the same tensor, itself in a cycle through the hook
    del x
    for _ in range(2):
        gc.collect()
        backward(ad.sum(alias * 2.0))
    assert len(calls) == 3
    np.testing.assert_array_equal(A(alias.grad()), [6.0, 6.0])
    alias.set_post_accumulate_grad_hooks(None)  # three wrappers share the tensor: a cycle the collector cannot see


EXIT_SCRIPTS = {
    "hook cycle": """
import numpy as np
from pytorvane.tensor import QTensor
x = QTensor(np.ones(3), requires_grad=True)
x._register_post_accumulate_grad_hook(lambda t: x)
""",
    "adjoint output without backward": """
import numpy as np
import pytorvane.qnn.vqc as vqc
from pytorvane.dtype import kcomplex128
from pytorvane.qnn.vqc import MeasureAll, QEngine, QModule
from pytorvane.qnn.vqc.sv.common.adjoint_diff import QnLayerAdjoint
from pytorvane.tensor import QTensor

class Circuit(QModule):
    def __init__(self):
        super().__init__()
        self.qm = QEngine(2, dtype=kcomplex128, grad_switch="adjoint")
        self.rx = vqc.RX(has_params=True, trainable=True, wires=0, dtype=kcomplex128)
        self.measure = MeasureAll({"Z0": 1.0})

    def forward(self, x):
        self.qm.reset_states(x.shape[0])
        vqc.RY(init_params=x[:, [0]], wires=0, dtype=kcomplex128)(q_machine=self.qm)
        self.rx(q_machine=self.qm)
        return self.measure(q_machine=self.qm)

layer = QnLayerAdjoint(Circuit())
out = layer(QTensor(np.ones((2, 1)), requires_grad=True))
""",
}
# A torch-flavour output kept to the end: its graph holds the machine's queue of deferred gates (or, with
# gates applied at their call, each rotation's core views of its operands).
_TORCH_FLAVOUR_OUTPUT = """
import os
os.environ["PYTORVANE_EAGER"] = "{eager}"
import torch
from pytorvane.backends import set_backend
set_backend("torch")
from pytorvane.nn.torch import TorchModule
from pytorvane.qnn.vqc import MeasureAll
from pytorvane.qnn.vqc.sv.torch import CNOT, RY
from pytorvane.qnn.vqc.sv.torch.qengine import QEngine

class Hybrid(TorchModule):
    def __init__(self):
        super().__init__()
        self.qm = QEngine(2)
        self.ry = RY(has_params=True, trainable=True, wires=0)
        self.cnot = CNOT(wires=[0, 1])
        self.measure = MeasureAll(obs={{"Z0": 1.0}})

    def forward(self, x):
        self.qm.reset_states(x.shape[0])
        RY(wires=1)(params=x[:, [0]], q_machine=self.qm)
        self.ry(q_machine=self.qm)
        self.cnot(q_machine=self.qm)
        return self.measure(q_machine=self.qm)

model = Hybrid()
out = model(torch.ones(3, 1, requires_grad=True))
"""
EXIT_SCRIPTS["torch-flavour output, deferred gates"] = _TORCH_FLAVOUR_OUTPUT.format(eager="")
EXIT_SCRIPTS["torch-flavour output, gates at their call"] = _TORCH_FLAVOUR_OUTPUT.format(eager="1")


@pytest.mark.parametrize("script", EXIT_SCRIPTS.values(), ids=EXIT_SCRIPTS.keys())
def test_no_leak_report_at_exit(script):
    out = subprocess.run([sys.executable, "-c", script], cwd=REPO, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stderr == ""


# ---- find_leaf_tensors ---------------------------------------------------------------


def test_find_leaf_tensors():
    a = T([1.0, 2.0], requires_grad=True)
    b = T([3.0, 4.0], requires_grad=True)
    c = T([5.0, 6.0])  # does not require grad
    out = ad.sum((a * b + c) * a)
    for only_leaf in (True, False):
        found = ad.find_leaf_tensors(out, only_leaf)
        assert all(isinstance(t, _core.Tensor) for t in found)
        assert sorted(t.data_ptr() for t in found) == sorted([a.data_ptr(), b.data_ptr()])
    # The found tensors are the leaves themselves: they see the gradients.
    backward(out)
    grads = {t.data_ptr(): A(t.grad()) for t in ad.find_leaf_tensors(out, True)}
    np.testing.assert_allclose(grads[a.data_ptr()], A(a.grad()))


@pytest.mark.parametrize(
    "make,count",
    [
        (lambda: T([1.0], requires_grad=True), 1),  # a leaf finds itself
        (lambda: T([1.0]), 0),                      # nothing requires grad
        (lambda: T([1.0]) * 2.0, 0),
    ],
)
def test_find_leaf_tensors_edge_cases(make, count):
    assert len(ad.find_leaf_tensors(make(), True)) == count
