"""Convolution windows: the strided view and the patch matrix against a
per-window loop over the padded image, and the window helpers."""

import numpy as np
import pytest

from pytorvane.qnn.qcnn.conv_kernels import im2col_array
from pytorvane.utils.utils import get_conv_outsize, pair


def windows_by_loop(img, k, s, p):
    """[N, C, KH, KW, OH, OW] by explicit slicing of a zero-padded copy."""
    (KH, KW), (SH, SW), (PH, PW) = pair(k), pair(s), pair(p)
    N, C, H, W = img.shape
    OH, OW = (H + 2 * PH - KH) // SH + 1, (W + 2 * PW - KW) // SW + 1
    padded = np.zeros((N, C, H + 2 * PH + SH - 1, W + 2 * PW + SW - 1), img.dtype)
    padded[:, :, PH:PH + H, PW:PW + W] = img
    out = np.empty((N, C, KH, KW, OH, OW), img.dtype)
    for y in range(OH):
        for x in range(OW):
            out[..., y, x] = padded[:, :, y * SH:y * SH + KH, x * SW:x * SW + KW]
    return out


def test_the_3x3_example():
    img = np.arange(9).reshape(1, 1, 3, 3)
    col = im2col_array(img, 2)
    assert col.shape == (1, 1, 2, 2, 2, 2) and not col.flags.writeable
    np.testing.assert_array_equal(im2col_array(img, 2, to_matrix=True),
                                  [[0, 1, 3, 4], [1, 2, 4, 5], [3, 4, 6, 7], [4, 5, 7, 8]])
    with pytest.raises(ValueError):
        col[0, 0, 0, 0, 0, 0] = 1


@pytest.mark.parametrize("shape, k, s, p", [
    ((2, 3, 5, 6), 2, 1, 0),
    ((1, 1, 4, 4), 2, 2, 0),
    ((2, 2, 4, 5), 3, 1, 1),
    ((1, 2, 5, 7), (1, 3), (2, 1), (0, 2)),
    ((3, 1, 6, 6), (2, 2), (3, 2), (1, 0)),
])
def test_windows_and_patch_matrix_match_slicing(shape, k, s, p):
    img = np.random.default_rng(1).integers(-9, 9, shape).astype(np.float32)
    keep = img.copy()
    col = im2col_array(img, k, s, p)
    expected = windows_by_loop(img, k, s, p)
    assert col.dtype == img.dtype
    np.testing.assert_array_equal(col, expected)
    N, C, KH, KW, OH, OW = expected.shape
    np.testing.assert_array_equal(im2col_array(img, k, s, p, True),
                                  expected.transpose(0, 4, 5, 1, 2, 3).reshape(N * OH * OW, C * KH * KW))
    np.testing.assert_array_equal(img, keep)
    assert not np.shares_memory(col, img)


def test_bad_input():
    with pytest.raises(ValueError):
        im2col_array(np.zeros((3, 3, 3)), 2)
    with pytest.raises(ValueError, match="pair"):
        im2col_array(np.zeros((1, 1, 3, 3)), (1, 2, 3))


def test_window_helpers():
    assert pair(3) == (3, 3) and pair(np.int64(2)) == (2, 2) and pair([1, 2]) == (1, 2)
    for size, k, s, p in [(5, 2, 1, 0), (8, 3, 2, 1), (4, 4, 1, 0), (7, 2, 3, 2)]:
        assert get_conv_outsize(size, k, s, p) == len(range(0, size + 2 * p - k + 1, s))
