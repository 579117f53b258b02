"""The argument layer of the core: one kind of argument is accepted, refused
and reported the same way by every binding unit."""

import subprocess
import sys

import numpy as np
import pytest

from pytorvane import _core
from pytorvane.tensor import QTensor
import pytorvane.tensor as T

ad = _core.torvane.autograd
C = _core.Tensor


def t_(a):
    return C(np.asarray(a))


def mat():
    return t_(np.arange(12.0).reshape(3, 4))


# One call per binding unit, each taking the malformed value where an int belongs.
INT_CALLS = {
    "ops": lambda v: ad.transpose(mat(), v, 1),
    "ops list": lambda v: ad.reshape(mat(), [v, 12]),
    "reductions": lambda v: ad.softmax(mat(), v),
    "joining": lambda v: ad.unsqueeze(mat(), v),
    "joining list": lambda v: ad.tile(mat(), [v]),
    "indexing": lambda v: ad.select_1dim(mat(), v, 0),
    "indexing gather": lambda v: ad.gather(mat(), t_(np.zeros((1, 1), np.int64)), v),
    "nn": lambda v: ad.grpnorm(t_(np.ones((2, 4, 3))), t_(np.ones(4)), t_(np.zeros(4)), v, 1e-5),
    "statevec": lambda v: ad.cnot_forward(t_(np.eye(1, 4, dtype=np.complex64)), v, [0]),
    "conv": lambda v: ad.embedding(t_(np.zeros(2, np.int64)), t_(np.ones((1, 2))), v, 2),
    "linalg": lambda v: ad.trace(mat(), v),
    "tensor": lambda v: C.eye(v),
    "random": lambda v: _core.torvane.set_random_seed(v),
}

# Where a real number belongs.
REAL_CALLS = {
    "nn": lambda v: ad.leakyrelu(mat(), v),
    "optim": lambda v: _core.torvane.SGDstep(t_(np.ones(3)), t_(np.ones(3)), v, t_(np.zeros(3)), 0.0, False),
    "conv": lambda v: ad.interpolate(t_(np.ones((1, 1, 2, 2))), [v, 2.0], "nearest", None),
    "random": lambda v: C.randn([2], v),
    "tensor": lambda v: C.linspace(0.0, v, 3),
}

# Where any Python number belongs (bool and complex included).
NUMBER_CALLS = {
    "ops": lambda v: ad.add_scalar(mat(), v),
    "ops operator": lambda v: mat() * v,
    "elementwise": lambda v: ad.pow_scalar(mat(), v),
    "joining": lambda v: ad.constant_pad_nd(mat(), [1, 1], v),
    "tensor": lambda v: C.full([2], v),
}

MALFORMED_INT = [(2**70, OverflowError), (-(2**64), OverflowError), (True, TypeError), (1.0, TypeError),
                 (None, TypeError), ("1", TypeError), (np.float64(1.0), TypeError)]
MALFORMED_REAL = [(10**400, OverflowError), (True, TypeError), (1j, TypeError), (None, TypeError),
                  ("1", TypeError)]
MALFORMED_NUMBER = [(10**400, OverflowError), (2**64, OverflowError), (None, TypeError), ("1", TypeError)]


@pytest.mark.parametrize("value,error", MALFORMED_INT, ids=repr)
@pytest.mark.parametrize("unit", INT_CALLS)
def test_malformed_int_raises_the_same_error_everywhere(unit, value, error):
    with pytest.raises(error):
        INT_CALLS[unit](value)


@pytest.mark.parametrize("value,error", MALFORMED_REAL, ids=repr)
@pytest.mark.parametrize("unit", REAL_CALLS)
def test_malformed_real_raises_the_same_error_everywhere(unit, value, error):
    with pytest.raises(error):
        REAL_CALLS[unit](value)


@pytest.mark.parametrize("value,error", MALFORMED_NUMBER, ids=repr)
@pytest.mark.parametrize("unit", NUMBER_CALLS)
def test_malformed_number_raises_the_same_error_everywhere(unit, value, error):
    with pytest.raises(error):
        NUMBER_CALLS[unit](value)


def result(out):
    if isinstance(out, tuple):
        out = out[0]
    return None if out is None else np.asarray(out)


@pytest.mark.parametrize("unit", [u for u in INT_CALLS if u != "random"])
@pytest.mark.parametrize("numpy_int", [np.array(1), np.int32(1)], ids=["0-d array", "numpy scalar"])
def test_numpy_ints_are_ints_everywhere(unit, numpy_int):
    np.testing.assert_array_equal(result(INT_CALLS[unit](numpy_int)), result(INT_CALLS[unit](1)))


@pytest.mark.parametrize("unit", [u for u in REAL_CALLS if u not in ("random", "optim")])
@pytest.mark.parametrize("numpy_real", [np.array(2.0), np.float32(2.0), np.int64(2), 2])
def test_numpy_and_int_reals_are_reals_everywhere(unit, numpy_real):
    np.testing.assert_array_equal(result(REAL_CALLS[unit](numpy_real)), result(REAL_CALLS[unit](2.0)))


def test_one_element_sequence_is_not_an_int():
    with pytest.raises(TypeError):
        ad.transpose(mat(), [0], 1)
    with pytest.raises(TypeError):
        ad.transpose(mat(), np.array([0]), 1)


# ---- scalar operands: Python's errors, and a refused in-place op changes nothing ----

@pytest.mark.parametrize("call", [
    lambda x: x.mul_(10**400), lambda x: x.add_(10**400), lambda x: x.sub_(10**400), lambda x: x.div_(2**64),
    lambda x: x.mul_("2"),
], ids=["mul_", "add_", "sub_", "div_", "mul_ str"])
def test_refused_inplace_scalar_leaves_the_tensor(call):
    x = QTensor([1.0, 2.0, 3.0])
    with pytest.raises((OverflowError, TypeError)) as info:
        call(x)
    assert not isinstance(info.value, SystemError)
    np.testing.assert_array_equal(x.to_numpy(), [1.0, 2.0, 3.0])


def test_int64_scalars_stay_exact():
    a = np.array([0, 1, -1], np.int64)
    for s in (2**62 + 1, 2**63 - 1, -(2**63)):
        with np.errstate(over="ignore"):
            np.testing.assert_array_equal(np.asarray(ad.add_scalar(t_(a), s)), a + np.int64(s))
            np.testing.assert_array_equal(np.asarray(ad.mul_scalar(t_(a), s)), a * np.int64(s))


def test_add_scalar_of_a_huge_int_overflows():
    with pytest.raises(OverflowError):
        T.add_scalar(QTensor([1.0, 2.0, 3.0]), 10**400)


@pytest.mark.parametrize("dtype,value", [(np.int8, 128), (np.int8, -129), (np.uint8, 256), (np.uint8, -1),
                                         (np.int32, 2**31)])
def test_scalar_outside_an_integer_dtype_overflows_instead_of_wrapping(dtype, value):
    a = np.array([1, 2, 3], dtype)
    x = t_(a)
    for op in (ad.add_scalar, ad.mul_scalar, lambda t, v: t.add_(v), lambda t, v: t.mul_(v)):
        with pytest.raises(OverflowError):
            op(x, value)
    np.testing.assert_array_equal(np.asarray(x), a)


@pytest.mark.parametrize("dtype", [np.uint8, np.int8, np.int64])
def test_integer_subtraction_of_a_fitting_scalar(dtype):
    # int64 extremes included: the scalar keeps its exact integer value
    a = np.array([0, 5, 100], dtype)
    for s in (1, int(np.iinfo(dtype).min), int(np.iinfo(dtype).max)):
        with np.errstate(over="ignore"):
            np.testing.assert_array_equal(np.asarray(t_(a) - s), a - dtype(s))


# ---- element types the core does not hold ------------------------------------------

UNHELD = ["np.datetime64('2020')", "np.array(['2020-01-01'], dtype='datetime64[D]')", "np.timedelta64(5)",
          "np.array([1, 2], dtype='timedelta64[s]')", "np.array([1, None], dtype=object)",
          "np.zeros(2, dtype=[('a', 'i4')])", "np.void(b'ab')", "np.array(['ab'])", "np.str_('x')",
          "np.bytes_(b'ab')", "np.array([b'ab'])", "b'ab'", "'ab'"]


@pytest.mark.parametrize("expr", UNHELD)
def test_unheld_element_types_are_refused(expr):
    # In a fresh process: some of these used to crash the interpreter.
    code = (
        "import numpy as np\n"
        "from pytorvane import _core\n"
        "for make in (lambda d: _core.Tensor(d), lambda d: _core.Tensor(d, None, 7)):\n"
        "    try:\n"
        f"        make({expr})\n"
        "    except TypeError:\n"
        "        pass\n"
        "    else:\n"
        "        raise SystemExit('accepted')\n"
        "print('ok')\n"
    )
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0 and run.stdout.strip() == "ok", run.stderr[-2000:]


# ---- flags: any object's truth value, in every unit ---------------------------------

FLAG_CALLS = {
    "ops": lambda f: ad.sum(mat(), [0], f),
    "reductions": lambda f: ad.max(mat(), [1], f),
    "joining": lambda f: ad.sort(mat(), 1, f),
    "nn": lambda f: ad.pack_padded_sequence(t_(np.arange(4.0).reshape(2, 2)), [2, 1], f)[0],
}


@pytest.mark.parametrize("unit", FLAG_CALLS)
def test_flags_take_truth_values(unit):
    call = FLAG_CALLS[unit]
    for truthy, falsy in ((1, 0), (np.bool_(True), np.bool_(False)), ([0], [])):
        np.testing.assert_array_equal(result(call(truthy)), result(call(True)))
        np.testing.assert_array_equal(result(call(falsy)), result(call(False)))
