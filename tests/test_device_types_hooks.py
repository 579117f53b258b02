"""Device codes, annotation aliases, hook handles, and what importing the
package pulls in."""

import gc
import os
import subprocess
import sys
import typing
import weakref
from collections import OrderedDict

import numpy as np
import pytest

import pytorvane.types as T
from pytorvane import _core
from pytorvane.device import (
    DEV_CPU,
    DEV_GPU,
    DEV_GPU_0,
    get_gpu_max_count,
    get_readable_device_str,
)
from pytorvane.tensor.hooks import RemovableHandle

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


# ---- device codes ----------------------------------------------------------------------------


def test_device_codes():
    assert DEV_CPU == _core.torvane.DEV_CPU == 0
    assert DEV_GPU_0 == _core.torvane.DEV_GPU_0 == 1000
    assert DEV_GPU is DEV_GPU_0
    assert get_gpu_max_count() == 0


@pytest.mark.parametrize("device,text", [
    (DEV_CPU, "cpu"), (DEV_GPU_0, "gpu:0"), (DEV_GPU_0 + 3, "gpu:3"), (7, "unknown device 7"),
    (-1, "unknown device -1"),
])
def test_readable_device_str(device, text):
    assert get_readable_device_str(device) == text


# ---- annotation aliases ------------------------------------------------------------------------


@pytest.mark.parametrize("name", ["_axis_type", "_scalar_type", "_shape_type", "_size_type", "_device_type",
                                  "_dtype_type"])
def test_annotation_aliases(name):
    alias = getattr(T, name)
    assert typing.get_origin(alias) is typing.Union

    def annotated(x: alias) -> None:
        pass

    assert typing.get_type_hints(annotated)["x"] == alias


# ---- hook handles ---------------------------------------------------------------------------------


def test_handle_ids_are_unique():
    hooks = OrderedDict()
    handles = [RemovableHandle(hooks) for _ in range(3)] + [RemovableHandle(OrderedDict())]
    assert len({h.id for h in handles}) == 4
    assert handles[1].id > handles[0].id


@pytest.mark.parametrize("mapping_type", [OrderedDict, dict])
def test_remove_deletes_only_its_own_entry(mapping_type):
    hooks = mapping_type()
    first, second = RemovableHandle(hooks), RemovableHandle(hooks)
    hooks[first.id] = "first"
    hooks[second.id] = "second"
    first.remove()
    assert list(hooks.values()) == ["second"]
    first.remove()  # a second removal does nothing
    assert list(hooks.values()) == ["second"]
    with second as bound:
        assert bound is second
    assert len(hooks) == 0


def test_handle_does_not_keep_its_mapping_alive():
    hooks = OrderedDict()
    handle = RemovableHandle(hooks)
    hooks[handle.id] = "hook"
    table = weakref.ref(hooks)
    del hooks
    gc.collect()
    assert table() is None  # the handle held no strong reference
    handle.remove()  # the table is gone: nothing to do


def test_handle_removes_a_post_accumulate_hook_from_the_core():
    # The registration the native backend performs for a tensor's hook.
    seen = []
    x = _core.Tensor(np.array([1.0, 2.0], dtype=np.float32))
    x.requires_grad = True
    hooks = OrderedDict()
    handle = RemovableHandle(hooks)
    hooks[handle.id] = lambda leaf: seen.append(np.array(leaf.grad()).tolist())
    x.set_post_accumulate_grad_hooks(hooks)

    def step():
        _core.torvane.autograd.backward([_core.torvane.autograd.sum(x * 3.0)], [None], False, False, [])

    step()
    assert seen == [[3.0, 3.0]]
    handle.remove()
    step()
    assert seen == [[3.0, 3.0]]
    np.testing.assert_allclose(np.array(x.grad()), [6.0, 6.0])


# ---- importing the package -----------------------------------------------------------------------


def test_importing_the_modules_loads_no_optional_framework():
    code = (
        "import sys\n"
        "import pytorvane, pytorvane.dtype, pytorvane.device, pytorvane.types, pytorvane.tensor.hooks\n"
        "import pytorvane.native, pytorvane.native.autograd, pytorvane.native.autograd.grad_switch\n"
        "import pytorvane.utils._contextlib\n"
        "print(sorted(m for m in ('torch', 'jax', 'mpi4py') if m in sys.modules))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], cwd=REPO, capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"
