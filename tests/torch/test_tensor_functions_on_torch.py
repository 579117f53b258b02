"""The native backend's tensor-function tests (values, dtypes, gradients),
run again under the torch backend.

The same programs give the same values on both backends. Where the torch
backend is meant to answer differently, the test stands in DIFFERENCES with
the reason, and must fail there (a strict expected failure): a difference
that disappears shows up too.
"""

import importlib.util
import pathlib

import pytest

torch = pytest.importorskip("torch")

from pytorvane import backends  # noqa: E402

_SUITE = pathlib.Path(__file__).parents[1] / "tensor" / "test_functions_native.py"

RESULTS_ARE_TORCH_TENSORS = ("results are torch tensors: shape is a torch.Size, dtype and device are torch's "
                             "objects, not the package's codes")
TORCH_ERRORS = "errors come from torch as torch raises them, not with the native backend's messages"

DIFFERENCES = {
    "test_creation_values_on_the_cpu_in_the_default_dtype": RESULTS_ARE_TORCH_TENSORS,
    "test_like_functions_take_shape_device_dtype_and_grad_flag_of_the_model": RESULTS_ARE_TORCH_TENSORS,
    "test_random_distributions": RESULTS_ARE_TORCH_TENSORS,
    "test_random_like_follows_the_model": RESULTS_ARE_TORCH_TENSORS,
    "test_to_tensor_and_is_tensor": RESULTS_ARE_TORCH_TENSORS,
    "test_device_functions": RESULTS_ARE_TORCH_TENSORS,
    "test_argmax_and_argmin": RESULTS_ARE_TORCH_TENSORS,
    "test_matmul": RESULTS_ARE_TORCH_TENSORS,
    "test_clip_needs_a_bound": "clip without bounds leaves both sides open and copies the values",
    "test_where_maximum_minimum": TORCH_ERRORS + " (a missing operand)",
    "test_diagonal_and_triangles_refuse_vectors": TORCH_ERRORS,
    "test_a_plain_number_is_not_compared": "torch compares a tensor with a plain number",
    "test_accumulate": "accumulate sums tensors of the native backend only",
}


def _load_suite():
    spec = importlib.util.spec_from_file_location("_native_tensor_functions_again", _SUITE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


suite = _load_suite()


def _values(t):
    if isinstance(t, torch.Tensor):
        return t.detach().cpu().resolve_conj().numpy()
    return t.to_numpy()


@pytest.fixture(autouse=True)
def torch_backend(monkeypatch):
    backends.set_backend("torch")
    monkeypatch.setattr(suite, "npv", _values)
    yield
    backends.set_backend("pytorvane")


for _name, _test in vars(suite).copy().items():
    if _name.startswith("test_"):
        if _name in DIFFERENCES:
            _test = pytest.mark.xfail(strict=True, reason=DIFFERENCES[_name])(_test)
        globals()[_name] = _test


def test_every_difference_names_a_test_of_the_suite():
    assert set(DIFFERENCES) <= {name for name in vars(suite) if name.startswith("test_")}
