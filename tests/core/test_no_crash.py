"""Inputs that once killed or hung the interpreter, or wrote past a buffer:
sizes whose product overflows 64 bits, layer geometry far outside the input,
wire counts without a state, boolean masks and positions that miss their
axis. Each must now raise a clean Python exception (leaving its tensor as it
was) or return the right result.

Every case runs in a child process, so a crash fails its case instead of
ending the test run; the child reports each case before running it, which
names the culprit of a crash or hang. The property tests run in a child too.
"""

import contextlib
import io
import json
import os
import subprocess
import sys
from dataclasses import dataclass

import numpy as np
import pytest
from hypothesis import assume, given, settings
from hypothesis import strategies as st

HERE = os.path.dirname(os.path.abspath(__file__))
BIG = 2**63 - 1

PRELUDE = """
import numpy as np
import pytorvane
from pytorvane import _core as C
import pytorvane.tensor as T
from pytorvane.tensor import QTensor
from pytorvane.qnn import vqc
A = C.torvane.autograd
def r(*shape): return C.Tensor(np.random.default_rng(0).random(shape))
def z(*shape): return C.Tensor(np.zeros(shape))
def n(t): return T.to_tensor(t).to_numpy()
"""


@dataclass
class Case:
    name: str
    code: str
    raises: str = ""   # the exception's class name; "" when the call must return
    after: str = ""    # an expression that must hold afterwards (tensor untouched, right values)


CASES = [
    # ---- token samplers: thresholds far outside the vocabulary, wrong tables
    Case("sampler_huge_k", "C.torvane.top_k_sampling_from_probs(r(2, 5), C.Tensor(), 2**63 - 1, True)",
         after="True"),
    Case("sampler_huge_k_rows", "C.torvane.top_k_top_p_sampling_from_probs(r(2, 5), "
         "C.Tensor(np.array([2**63 - 1, 3])), 0, C.Tensor(), 1.0, False)"),
    Case("sampler_negative_k_rows", "C.torvane.top_k_sampling_from_probs(r(2, 5), C.Tensor(np.array([1, -1])), 0, True)",
         "ValueError"),
    Case("sampler_1d", "C.torvane.top_p_sampling_from_probs(r(5), C.Tensor(), 0.5, True)", "ValueError"),
    Case("sampler_short_rows", "C.torvane.min_p_sampling_from_probs(r(3, 5), r(2), 0.0, True)", "ValueError"),
    # ---- element counts and byte sizes past 64 bits
    Case("zeros", "C.Tensor.zeros(2**63 - 1)", "ValueError"),
    Case("full", "C.Tensor.full([2**31, 2**31], 1.0)", "ValueError"),
    Case("eye", "C.Tensor.eye(2**31)", "ValueError"),
    Case("eye_spins", "T.eye(2**63 - 1)", "ValueError"),
    Case("randu", "C.Tensor.randu(2**62)", "ValueError"),
    Case("randn", "T.randn([2**31, 2**31])", "ValueError"),
    Case("logspace", "C.Tensor.logspace(0., 1., 2**63 - 1)", "ValueError"),
    Case("linspace", "T.linspace(0., 1., 2**62)", "ValueError"),
    Case("arange", "T.arange(0, 2**62, 1)", "ValueError"),
    Case("arange_span", "C.Tensor.arange(2**63 - 1, -2**63, -1)", "ValueError"),
    Case("tile", "T.tile(QTensor([1.0]), [2**62])", "ValueError"),
    Case("tile_method", "QTensor([1.0]).tile([2**62])", "ValueError"),
    Case("tile_kernel", "A.tile(C.Tensor(np.ones(1)), [2**62])", "ValueError"),
    Case("tile_empty", "A.tile(z(0, 3), [2**62, 2**62])", "ValueError"),
    Case("pad", "A.constant_pad_nd(C.Tensor(np.zeros(0)), [3, 2**61])", "ValueError"),
    Case("pad_sum", "A.constant_pad_nd(r(3), [-2, 2**63 - 1], 0.0)", "ValueError"),
    Case("cat", "a = A.expand(C.Tensor(np.ones(1, np.int8)), [2**62]); A.cat([a, a], 0)", "ValueError"),
    Case("kron", "a = A.expand(C.Tensor(np.ones(1, np.float32)), [2**32]); A.kron(a, a)", "ValueError"),
    Case("more_than_memory", "C.Tensor.zeros([2**40])", "MemoryError"),
    # ---- reshaping and broadcasting that wrapped to a wrong size
    Case("reshape_empty", "QTensor(np.zeros((0, 3))).reshape([2**61, 8])", "ValueError"),
    Case("view_empty", "QTensor(np.zeros((0, 3))).view([2**61, 8])", "ValueError"),
    Case("reshape_in_place", "x = z(0, 3); x.reshape_([2**61, 8])", "ValueError", "list(x.shape) == [0, 3]"),
    Case("broadcast_to", "T.broadcast_to(QTensor([[1.]]), [2**63 - 1, 2])", "ValueError"),
    # ---- layer geometry
    Case("conv1d_padding", "A.conv1d(r(1, 1, 6), r(1, 1, 2), r(1), 1, 2, 2, 2**63 - 1, 1, 2)", "ValueError"),
    Case("conv2d_padding", "A.conv2d(r(1, 1, 3, 3), r(1, 1, 3, 3), r(1), 1, [3, 3], [1, 1], 2**62, 1, [2, 2])",
         "ValueError"),
    Case("conv2d_padding_hang",
         "A.conv2d(r(1, 1, 3, 3), r(1, 1, 3, 3), r(1), 1, [3, 3], [1, 2], 2**62, 1, [2, 2])", "ValueError"),
    Case("conv2d_dilation", "A.conv2d(r(1, 1, 4, 4), r(1, 1, 2, 2), r(1), 1, [2, 2], [1], 'same', 1, [2**63 - 1])",
         "ValueError"),
    Case("conv_transpose2d_stride",
         "A.conv_transpose2d(r(1, 1, 3, 6), r(1, 1, 2, 2), r(1), 1, [2, 2], 2**63 - 1, [0, 0], 1, [2, 1], [0, 0])",
         "ValueError"),
    Case("conv_transpose2d_dilation",
         "A.conv_transpose2d(r(1, 2, 3, 5), r(2, 1, 2, 2), r(1), 1, [2, 2], [1, 2], [0, 1], 1, 2**62, [0, 0])",
         "ValueError"),
    Case("max_pool1d_padding", "A.max_pool1d(z(1, 1, 1), 2, None, 2**62)", "ValueError"),
    Case("max_pool2d_same", "A.max_pool2d(r(1, 1, 4, 4), [2**63 - 1], [1], 'same')", "ValueError"),
    Case("adaptive_pool_tables", "A.adaptive_avg_pool2d(r(1, 1, 4, 7), [2**31, 1])", "MemoryError"),
    Case("interpolate_factor", "A.interpolate(r(1, 1, 2, 2), [1e300], 'nearest', None)", "ValueError"),
    Case("pixel_regroup", "A.pixel_regroup(r(1, 1, 1, 1), 2**62)", "ValueError"),
    Case("pixel_regroup_empty", "A.pixel_regroup(z(2, 0, 3), [2**61, 8])", "ValueError"),
    Case("pixel_unshuffle", "A.pixel_unshuffle(r(1, 1, 4, 4), 2**62)", "ValueError"),
    # ---- packed sequences
    Case("pad_packed_total_length",
         "A.pad_packed_sequence(QTensor(np.ones((8, 1)), dtype=pytorvane.kbfloat16).data, [2, 2, 2, 2], True, 0.0,"
         " 2**62)", "ValueError"),
    # ---- wire counts
    Case("machine_62_wires", "qm = vqc.QEngine(62); vqc.Hadamard(wires=0)(q_machine=qm)", "ValueError"),
    Case("machine_2p31_wires", "vqc.QEngine(2**31)", "ValueError"),
    # ---- boolean masks and positions
    Case("short_mask_read", "T.arange(0., 5.)[QTensor([True, False, True])]", "IndexError"),
    Case("short_mask_write", "x = T.arange(0., 5.); x[QTensor([False, True])] = -1", "IndexError",
         "n(x).tolist() == [0., 1., 2., 3., 4.]"),
    Case("long_mask_write", "x = T.arange(0., 2.); x[QTensor([True, False, True, False, True])] = -1", "IndexError",
         "n(x).tolist() == [0., 1.]"),
    Case("mask_after_axis", "x = T.zeros([2, 3]); x[:, QTensor([True, False])] = 1.", "IndexError",
         "not n(x).any()"),
    # (a composite read that fails is retried as a basic read, which refuses the list)
    Case("position_in_empty_read", "T.zeros([0, 3])[:, [5]]", "ValueError"),
    Case("position_in_empty_write", "x = T.zeros([0, 3]); x[:, [5]] = 1.", "IndexError"),
    Case("position_beside_empty_write", "x = T.zeros([2, 3]); x[[], [7]] = 1.", "IndexError", "not n(x).any()"),
    # ---- right results near the limits
    Case("arange_extremes", "y = n(C.Tensor.arange(-2**63, 2**63 - 1, 2**62))", "",
         "y.tolist() == [-2**63, -2**62, 0, 2**62]"),
    Case("arange_long_step", "y = n(C.Tensor.arange(0, 10, 2**63 - 1))", "", "y.tolist() == [0]"),
    Case("eye_far_offset", "y = n(C.Tensor.eye(3, -2**63)) + n(C.Tensor.eye(3, 2**63 - 1))", "", "not y.any()"),
    Case("roll_huge_shifts", "y = n(A.roll(C.Tensor(np.arange(5.)), [2**63 - 1, 2**63 - 1], [0, 0]))", "",
         "y.tolist() == np.roll(np.arange(5.), [2**63 - 1, 2**63 - 1], [0, 0]).tolist()"),
]
BY_NAME = {case.name: case for case in CASES}


# ---- the child side -------------------------------------------------------------------------

def _run_case(case, namespace):
    """One case: the exception it raised ("" for none), what it printed and
    whether its after-check holds."""
    printed = io.StringIO()
    raised = ""
    with contextlib.redirect_stdout(printed):
        try:
            exec(case.code, namespace)
        except Exception as error:  # noqa: BLE001  (the class is the outcome)
            raised = type(error).__name__ + ": " + str(error)[:200]
    after = bool(eval(case.after, namespace)) if case.after else True
    return {"raised": raised, "printed": printed.getvalue(), "after": after}


def _child_cases(names):
    """Runs the named cases in order, announcing each before it starts."""
    for name in names:
        print("START " + name, flush=True)
        namespace = {}
        exec(PRELUDE, namespace)
        print("DONE " + json.dumps([name, _run_case(BY_NAME[name], namespace)]), flush=True)


# ---- the parent side ------------------------------------------------------------------------

def _child_env():
    # The child imports the same package as this process (a staged build, say).
    paths = [HERE] + [p for p in sys.path if p]
    return dict(os.environ, PYTHONPATH=os.pathsep.join(paths))


def _spawn(call, timeout):
    """Runs `call` (Python code, with this module as `m`) in a child: its
    return code ("hung" on timeout), standard output and error."""
    code = "import test_no_crash as m\n" + call
    try:
        p = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout,
                           env=_child_env(), cwd=HERE)
        return p.returncode, p.stdout, p.stderr
    except subprocess.TimeoutExpired as expired:
        out = expired.stdout.decode() if isinstance(expired.stdout, bytes) else (expired.stdout or "")
        return "hung", out, ""


@pytest.fixture(scope="module")
def outcomes():
    """Every case's outcome. The cases run in as few children as possible: a
    child that crashes or hangs fails the case it was running, and a new
    child goes on with the next one."""
    results, pending = {}, [case.name for case in CASES]
    while pending:
        rc, out, err = _spawn(f"m._child_cases({pending!r})", timeout=60 + 5 * len(pending))
        started = None
        for line in out.splitlines():
            if line.startswith("START "):
                started = line[6:]
            elif line.startswith("DONE "):
                name, result = json.loads(line[5:])
                results[name] = result
                started = None
        if started is None and len(results) < len(CASES) and rc == 0:
            raise AssertionError("the child stopped early:\n" + err[-2000:])
        if started is not None:
            results[started] = {"crashed": f"{rc}", "stderr": err[:2500]}
        pending = [name for name in pending if name not in results]
    return results


@pytest.mark.parametrize("name", [case.name for case in CASES])
def test_reproducer_is_refused_cleanly(outcomes, name):
    case, got = BY_NAME[name], outcomes[name]
    assert "crashed" not in got, f"{case.code!r} killed the interpreter (exit {got['crashed']}):\n{got['stderr']}"
    kind = got["raised"].split(":")[0]
    assert kind == case.raises, f"{case.code!r} raised {got['raised']!r}, expected {case.raises or 'no error'}"
    assert got["printed"] == "", f"{case.code!r} printed {got['printed']!r}"
    assert got["after"], f"{case.code!r} changed what it must leave alone: {case.after} is false"


# ---- properties over sizes and geometry near the limits ----------------------------------------
# Sizes are computed exactly with Python integers. An input whose result is
# small must give exactly that result; one past the 64-bit limits must raise a
# clean error; inputs in between (gigabytes) are not drawn.

EXTENTS = st.sampled_from([0, 1, 2, 3, 5, 2**31, 2**32 + 1, 2**61, 2**62, BIG])
SMALL_BYTES = 1 << 20
CLEAN = (ValueError, MemoryError)
DTYPE_CODES = {"float32": 6, "float64": 7, "int8": 2}


def _span(shape, itemsize):
    """Bytes spanned by the non-zero extents (a tensor of such a shape exists only when they fit)."""
    return int(np.prod([int(s) for s in shape if s], dtype=object)) * itemsize


def _small(shape, itemsize):
    return 0 <= min(shape, default=0) and (_span(shape, itemsize) <= SMALL_BYTES or
                                           (0 in shape and _span(shape, itemsize) <= BIG))


def _expect(fn, expected):
    """fn() must return a tensor of shape `expected` (a small valid result),
    or, when `expected` is None, raise one of the clean errors."""
    try:
        result = fn()
    except CLEAN as error:
        assert expected is None, f"refused an input with the small result {expected}: {error}"
        return
    assert expected is not None and list(result.shape) == list(expected), \
        f"returned shape {list(result.shape)}, expected {expected}"


def _core():
    from pytorvane import _core
    return _core, _core.torvane.autograd


@settings(max_examples=60, deadline=None, database=None)
@given(shape=st.lists(EXTENTS, min_size=1, max_size=4), dtype=st.sampled_from(sorted(DTYPE_CODES)))
def prop_factories_and_views(shape, dtype):
    C, A = _core()
    itemsize = np.dtype(dtype).itemsize
    small, too_large = _small(shape, itemsize), _span(shape, itemsize) > BIG
    assume(small or too_large)  # nothing here may allocate gigabytes
    print("TRY", shape, dtype, flush=True)
    expected = shape if small else None
    _expect(lambda: C.Tensor.zeros(shape, None, C.QTensorDtype(DTYPE_CODES[dtype])), expected)
    _expect(lambda: A.expand(C.Tensor(np.zeros([1] * len(shape), dtype=dtype)), shape), expected)
    empty = C.Tensor(np.zeros((0, 3), dtype=dtype))
    _expect(lambda: A.reshape(empty, shape), shape if small and 0 in shape else None)


@settings(max_examples=60, deadline=None, database=None)
@given(reps=st.lists(EXTENTS, min_size=1, max_size=3),
       pad=st.lists(st.sampled_from([0, 1, -1, 3, -3, 2**61, -2**61, BIG, -BIG]), min_size=2, max_size=2))
def prop_tile_and_pad(reps, pad):
    C, A = _core()
    print("TRY", reps, pad, flush=True)
    x = C.Tensor(np.arange(3.0))
    tiled = list(reps[:-1]) + [3 * reps[-1]]
    size = 3 + pad[0] + pad[1]
    assume(_small(tiled, 8) or _span(tiled, 8) > BIG)
    assume(size <= SMALL_BYTES // 8 or size > BIG)
    _expect(lambda: A.tile(x, reps), tiled if _small(tiled, 8) else None)
    _expect(lambda: A.constant_pad_nd(x, pad, 0.0), [size] if 0 <= size <= SMALL_BYTES // 8 else None)


GEOMETRY = st.sampled_from([1, 2, 3, 2**31, 2**62, BIG])
PADDING = st.sampled_from([0, 1, 2, 2**31, 2**62, BIG])


def _conv_length(n, k, s, p, d):
    """Output length of a convolution axis, or None when there is none or an
    intermediate size (the padded input, the kernel's extent) exceeds 64 bits."""
    padded, extent = n + 2 * p, d * (k - 1) + 1
    if padded > BIG or extent > BIG or padded < extent:
        return None
    return (padded - extent) // s + 1


def _transposed_length(n, k, s, p, d):
    """(n - 1) * s + d * (k - 1) + 1 - 2p, or None (empty, or an intermediate past 64 bits)."""
    grown = (n - 1) * s + d * (k - 1) + 1
    if grown > BIG or grown - 2 * p < 1:
        return None
    return grown - 2 * p


def _square(length, itemsize=8):
    """[length, length] when that output is small, else None."""
    return [length, length] if length is not None and length * length * itemsize <= SMALL_BYTES else None


@settings(max_examples=80, deadline=None, database=None)
@given(k=st.sampled_from([1, 2, 3]), s=GEOMETRY, p=PADDING, d=GEOMETRY, factor=GEOMETRY)
def prop_layer_geometry(k, s, p, d, factor):
    C, A = _core()
    rng = np.random.default_rng(0)
    x = C.Tensor(rng.random((1, 1, 5, 5)))
    w = C.Tensor(rng.random((1, 1, k, k)))
    b = C.Tensor(np.zeros(1))
    conv, pool, grown = _conv_length(5, k, s, p, d), _conv_length(5, k, s, p, 1), _transposed_length(5, k, s, p, d)
    # Outputs of a few megabytes up to the 64-bit limit would be allocated: not drawn.
    for length in (conv, grown):
        assume(length is None or _square(length) or length * length * 8 > BIG)
    print("TRY", k, s, p, d, factor, flush=True)
    last_two = lambda fn: (lambda: _Shape(fn().shape[-2:]))
    _expect(last_two(lambda: A.conv2d(x, w, b, 1, [k, k], [s], [p], 1, [d])), _square(conv))
    _expect(last_two(lambda: A.max_pool2d(x, [k], [s], [p])), _square(pool) if p <= k // 2 else None)
    _expect(last_two(lambda: A.conv_transpose2d(x, w, b, 1, [k, k], [s], [p], 1, [d], [0])), _square(grown))
    y = C.Tensor(np.zeros((1, 4, 2, 2)))
    _expect(last_two(lambda: A.pixel_regroup(y, factor)), [2 * factor] * 2 if factor in (1, 2) else None)


class _Shape:
    """A stand-in result with a given shape (for checks on some axes only)."""

    def __init__(self, shape):
        self.shape = list(shape)


PROPERTIES = ["prop_factories_and_views", "prop_tile_and_pad", "prop_layer_geometry"]


@pytest.mark.parametrize("prop", PROPERTIES)
def test_sizes_near_the_limits(prop):
    rc, out, err = _spawn(f"m.{prop}()", timeout=300)
    tried = [line for line in out.splitlines() if line.startswith("TRY")]
    last = tried[-1] if tried else "(none)"
    assert rc == 0, f"{prop} ended with {rc}; last input: {last}\n{err[:1500]}\n...\n{err[-1500:]}"
