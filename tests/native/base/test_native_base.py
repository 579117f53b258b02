"""Native backend base class: module surface, numpy conversion, device and
dtype checks, masked fill, state-dictionary copies and the zero-state hook."""

import subprocess
import sys
from pathlib import Path
from types import SimpleNamespace

import numpy as np
import pytest

import pytorvane.native as native_pkg
from helpers import qt
from pytorvane import _core
from pytorvane.backends import global_backend
from pytorvane.device import DEV_CPU, DEV_GPU_0
from pytorvane.dtype import kbfloat16, kcomplex64, kfloat32, kfloat64
from pytorvane.native import _tensor_store as store
from pytorvane.native._tensor_store import Torvane_Native_Impl_Backend as Base
from pytorvane.native.autograd._gradflow_impl import Torvane_Native_Autograd_Impl_Backend
from pytorvane.tensor import QTensor


def test_module_surface():
    assert native_pkg.Torvane_Native_Impl_Backend is Base
    assert issubclass(Torvane_Native_Autograd_Impl_Backend, Base) and Base.__bases__ == (object,)
    assert isinstance(global_backend, Base)
    assert store.long is int and store.integer_types == (int, int, np.int32, np.int64)
    assert store.numeric_types == (float, int, np.generic)
    assert (store.MIN_FLOAT, store.MAX_FLOAT) == (-sys.float_info.max, sys.float_info.max)
    assert store.if_grad_enabled == -1
    assert store.CoreTensor is _core.Tensor and store.torvane_core is store._torvane is _core.torvane
    assert [store._product(s) for s in [(), (3,), (2, 3, 4)]] == [1, 3, 24]


# ---- to_numpy -----------------------------------------------------------------------------


def test_to_numpy_copies_by_default_and_shares_on_request():
    t = qt([1.0, 2.0, 3.0], kfloat32)
    copied = Base.to_numpy(t)
    copied[0] = 9.0
    assert copied.dtype == np.float32 and Base.to_numpy(t)[0] == 1.0
    shared = Base.to_numpy(t, copy=False)
    shared[0] = 7.0
    assert Base.to_numpy(t)[0] == 7.0


def test_to_numpy_resolves_a_conjugated_view():
    t = qt([1 + 2j, -3j], kcomplex64)
    view = QTensor(_core.torvane.autograd.conj(t.data))
    assert view.data.is_conj()
    np.testing.assert_array_equal(Base.to_numpy(view), [1 - 2j, 3j])


def test_to_numpy_copies_a_gpu_tensor_to_the_host():
    host = qt([4.0, 5.0], kfloat64).data
    moved = []
    gpu_data = SimpleNamespace(device=DEV_GPU_0, is_conj=lambda: False, CPU=lambda: moved.append(1) or host)
    t = SimpleNamespace(is_dense=True, dtype=kfloat64, data=gpu_data)
    np.testing.assert_array_equal(Base.to_numpy(t), [4.0, 5.0])
    assert moved == [1]


def test_to_numpy_refusals():
    with pytest.raises(ValueError, match="^Not support non-dense QTensor to numpy.$"):
        Base.to_numpy(SimpleNamespace(is_dense=False, dtype=kfloat32, data=None))
    with pytest.raises(AssertionError, match="^Not support kbfloat16 QTensor to numpy$"):
        Base.to_numpy(qt([1.0, 2.0], kbfloat16))


def test_to_numpy_of_bfloat16_without_assertions_is_still_refused():
    # With the assertion gone (python -O) the core itself must refuse to hand
    # a bfloat16 buffer to numpy rather than give garbage.
    code = (
        "import numpy as np\n"
        "from pytorvane.tensor import QTensor\n"
        "from pytorvane.dtype import kbfloat16\n"
        "from pytorvane.native._tensor_store import Torvane_Native_Impl_Backend as B\n"
        "try:\n"
        "    B.to_numpy(QTensor(np.ones(2), dtype=kbfloat16))\n"
        "except TypeError:\n"
        "    print('refused')\n"
    )
    root = Path(__file__).resolve().parents[3]
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, check=True, cwd=root)
    assert out.stdout.strip() == "refused"


# ---- device and dtype checks and conversion ---------------------------------------------


@pytest.mark.parametrize(
    "d1, d2, same", [(DEV_CPU, DEV_CPU, True), (DEV_GPU_0, DEV_GPU_0, True), (DEV_CPU, DEV_GPU_0, False)]
)
def test_check_same_device(d1, d2, same):
    assert Base.check_same_device(SimpleNamespace(device=d1), SimpleNamespace(device=d2)) is same


def test_check_same_device_and_dtype_of_tensors():
    a, b, c = qt([1.0], kfloat32), qt([2.0], kfloat32), qt([2.0], kfloat64)
    assert Base.check_same_device(a, c) is True
    assert Base.check_same_dtype(a, b) is True and Base.check_same_dtype(a, c) is False


@pytest.mark.parametrize("dtype", [kfloat64, kfloat32])
def test_convert_to_device_dtype_makes_a_new_tensor(dtype):
    src = QTensor(np.array([1.5, 2.5], dtype=np.float32), requires_grad=True)
    out = Base.convert_to_device_dtype(src, DEV_CPU, dtype)
    assert isinstance(out, QTensor) and out.data is not src.data
    assert out.dtype == dtype and out.device == DEV_CPU and not out.requires_grad
    Base.masked_fill_(out, qt([True, True]), 0.0)
    np.testing.assert_array_equal(src.to_numpy(), [1.5, 2.5])
    assert src.dtype == kfloat32 and src.requires_grad


def test_convert_to_device_dtype_of_array_data():
    out = Base.convert_to_device_dtype(np.arange(3, dtype=np.int64), DEV_CPU, kfloat64)
    assert out.dtype == kfloat64
    np.testing.assert_array_equal(out.to_numpy(), [0.0, 1.0, 2.0])


def test_get_qengine():
    from pytorvane.qnn.vqc.sv.native.qengine import QEngine

    assert Base.get_qengine() is QEngine and global_backend.get_qengine() is QEngine


# ---- masked fill and state-dictionary copies -----------------------------------------------


def test_masked_fill_in_place_returns_its_tensor():
    t = qt([1.0, 2.0, 3.0], kfloat32)
    mask = qt([True, False, True])
    assert Base.masked_fill_(t, mask, 0.5) is t
    np.testing.assert_array_equal(t.to_numpy(), [0.5, 2.0, 0.5])
    Base.masked_fill_(Base.masked_fill_(t, mask, -1), qt([False, True, False]), 4)
    np.testing.assert_array_equal(t.to_numpy(), [-1.0, 4.0, -1.0])


@pytest.mark.parametrize("source", [np.array([0.25, 0.5], dtype=np.float64), "tensor"])
def test_state_dict_copy_helper_copies_in_place(source):
    param = qt([0.0, 0.0], kfloat32)
    if isinstance(source, str):
        source = qt([0.25, 0.5], kfloat32)
    assert Base._state_dict_copy_helper(param, source) is None
    assert param.dtype == kfloat32
    np.testing.assert_array_equal(param.to_numpy(), [0.25, 0.5])


def test_state_dict_copy_helper_reports_a_refused_copy():
    param = qt([0.0, 0.0], kfloat32)

    def refuse(src):
        raise ValueError("shapes differ")

    param._copy_c_data_from = refuse
    with pytest.raises(RuntimeError, match=r"^\('shapes differ',\)$"):
        Base._state_dict_copy_helper(param, qt([1.0, 2.0], kfloat32))
    with pytest.raises(RuntimeError):
        Base._state_dict_copy_helper(qt([0.0, 0.0], kfloat32), np.ones(3))


# ---- zero state ---------------------------------------------------------------------------


@pytest.mark.parametrize("kind", ["numpy", "tensor"])
def test_init_zero_state(kind):
    if kind == "numpy":
        state = np.zeros(4, dtype=np.complex64)
    else:
        state = QTensor(np.zeros(4, dtype=np.complex64))
    assert Base._init_zero_state(state) is state
    np.testing.assert_array_equal(np.asarray(state if kind == "numpy" else state.to_numpy()), [1, 0, 0, 0])
