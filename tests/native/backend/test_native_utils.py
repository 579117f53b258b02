import numpy as np
import pytest

from pytorvane import _core
from pytorvane.native.utils import _parse_slice_string, maybe_wrap_dim


@pytest.mark.parametrize("dim, ndim, expected", [
    (0, 3, 0), (-1, 3, 2), (-3, 3, 0), (2, 3, 2), (np.int64(-2), 3, 1), (0, 0, 0), (-1, 0, 0),
    ([0, -1], 3, [0, 2]), ((-2, 1), 2, (0, 1)), ([], 2, []),
])
def test_maybe_wrap_dim(dim, ndim, expected):
    result = maybe_wrap_dim(dim, ndim)
    assert result == expected and type(result) is type(expected)


@pytest.mark.parametrize("dim, ndim, error", [(3, 3, IndexError), (-4, 3, IndexError), ([0, 5], 2, IndexError),
                                              (1.0, 3, TypeError), ("0", 3, TypeError)])
def test_maybe_wrap_dim_errors(dim, ndim, error):
    with pytest.raises(error):
        maybe_wrap_dim(dim, ndim)


@pytest.mark.parametrize("item", [
    slice(None), slice(2), slice(1, None), slice(1, 4), slice(-3, None), slice(None, -1), slice(None, None, 2),
    slice(None, None, -1), slice(4, 0, -2), slice(-1, -6, -1), slice(10, 20), slice(-20, 3), slice(np.int32(1), 3),
])
def test_slice_text_selects_what_python_slicing_selects(item):
    values = np.arange(5.0)
    core = _core.Tensor(values, 0, -1)
    text = _parse_slice_string(core, 0, item)
    selected = _core.torvane.autograd.select_ndim(core, [text], False)
    np.testing.assert_array_equal(np.asarray(selected), values[item])


@pytest.mark.parametrize("item, error", [(slice(None, None, 0), ValueError), (slice(1.5, 3), TypeError),
                                         (slice("a", 3), TypeError)])
def test_slice_text_errors(item, error):
    with pytest.raises(error):
        _parse_slice_string(None, 0, item)
