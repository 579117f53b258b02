"""Sliding windows of a two-dimensional convolution over a batch of images,
as a read-only strided view of the padded image (no window is copied)."""

import numpy as np

from pytorvane.utils.utils import get_conv_outsize, pair

__all__ = ["im2col_array"]


def im2col_array(img, kernel_size, stride=1, pad=0, to_matrix=False):
    """The windows of ``img`` [N, C, H, W]: a view [N, C, KH, KW, OH, OW] with
    col[n, c, i, j, y, x] = padded[n, c, y*SH + i, x*SW + j], or with
    ``to_matrix`` the patch matrix [N*OH*OW, C*KH*KW], one row per output
    position. The padding adds SH - 1 (SW - 1) extra zero rows (columns) at the
    bottom (right) so that every stride step stays inside the padded image."""
    N, C, H, W = img.shape
    KH, KW = pair(kernel_size)
    SH, SW = pair(stride)
    PH, PW = pair(pad)
    OH = get_conv_outsize(H, KH, SH, PH)
    OW = get_conv_outsize(W, KW, SW, PW)
    img = np.pad(img, ((0, 0), (0, 0), (PH, PH + SH - 1), (PW, PW + SW - 1)), mode="constant",
                 constant_values=(0,))
    strides = list(img.strides) + list(img.strides[-2:])
    strides[4] *= SH
    strides[5] *= SW
    col = np.lib.stride_tricks.as_strided(img, (N, C, KH, KW, OH, OW), strides, writeable=False)
    if to_matrix:
        col = col.transpose((0, 4, 5, 1, 2, 3)).reshape(N * OH * OW, -1)
    return col
