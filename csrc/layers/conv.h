// Layer kernels: linear, convolution, resizing, embedding and pixel
// shuffling (pooling: pool.h). All are differentiable (input, weight and a non-empty
// bias) and record themselves on the autograd graph. An absent bias is an
// undefined tensor or one without elements.
//
// Float32 and float64 compute natively, bfloat16 through float32 copies;
// complex and integer data raise TypeError (embedding indices excepted).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/tensor.h"

namespace tv {

// Padding of the spatial axes: explicit amounts (one for every axis, or one
// for all of them, each applied on both sides), "valid" (none) or "same".
struct Padding {
    enum Kind { Amounts, Valid, Same } kind = Amounts;
    std::vector<int64_t> amounts;
};
// "valid", "same" or "none" (= "valid"); ValueError for other text.
Padding padding_from_text(const std::string& text, const char* op);

// y = x @ weight^T + bias; weight [out, in], x [..., in].
Tensor linear(const Tensor& x, const Tensor& weight, const Tensor& bias);
// One gradient of y = data @ weight^T (+ bias) for the output gradient g
// (rows, out), without recording: dim 0 the input's, g @ weight, in data's
// shape; 1 the weight's, g^T @ data (out, in); 2 the bias's, the column sums
// of g (out). data may be (in) or (..., in) (leading axes taken as rows).
Tensor linear_backward(const Tensor& weight, const Tensor& data, const Tensor& g, int64_t dim);

// Convolution (cross-correlation, as torch) of x (N, C_in, H, W) with weight
// (C_out, C_in/groups, kh, kw). kernel_size and out_channels must agree with
// the weight. stride/dilation: one entry per spatial axis (or one for all).
// "same" pads so that out = ceil(in / stride): the total padding
// max((out - 1)*stride + (k - 1)*dilation + 1 - in, 0) is split with the odd
// element on the high side (as torch's padding="same" and TF do).
Tensor conv2d(const Tensor& x, const Tensor& weight, const Tensor& bias, int64_t out_channels,
              const std::vector<int64_t>& kernel_size, const std::vector<int64_t>& stride, const Padding& padding,
              int64_t groups, const std::vector<int64_t>& dilation);
// x (N, C_in, L), weight (C_out, C_in/groups, k).
Tensor conv1d(const Tensor& x, const Tensor& weight, const Tensor& bias, int64_t out_channels,
              const std::vector<int64_t>& kernel_size, const std::vector<int64_t>& stride, const Padding& padding,
              int64_t groups, const std::vector<int64_t>& dilation);
// Transposed convolution (the gradient of conv2d w.r.t. its input) of x
// (N, C_in, H, W) with weight (C_in, C_out/groups, kh, kw). Output length
// (in - 1)*stride - 2*pad + (k - 1)*dilation + 1 + out_padding; "valid" is
// pad 0, "same" gives in*stride + out_padding (padding as the conv2d whose
// transpose it is). out_padding goes to the high side and must be smaller
// than the stride or the dilation.
Tensor conv_transpose2d(const Tensor& x, const Tensor& weight, const Tensor& bias, int64_t out_channels,
                        const std::vector<int64_t>& kernel_size, const std::vector<int64_t>& stride,
                        const Padding& padding, int64_t groups, const std::vector<int64_t>& dilation,
                        const std::vector<int64_t>& out_padding);

// Resizes the last two axes of a 4-D x by scale factors (output floor(in *
// scale)) with "nearest", "bilinear" or "bicubic" sampling, as torch's
// F.interpolate(scale_factor=...) does (the given factor maps coordinates).
Tensor interpolate(const Tensor& x, const std::vector<double>& scale_factors, const std::string& mode,
                   std::optional<bool> align_corners);

// Rows of weight [num_embeddings, embedding_dim] selected by integer indices:
// shape indices.shape + [embedding_dim]. IndexError for indices out of range.
Tensor embedding(const Tensor& indices, const Tensor& weight, int64_t num_embeddings, int64_t embedding_dim);

// torch's pixel_shuffle / pixel_unshuffle with factors (rh, rw) on (*, C, H, W).
Tensor pixel_regroup(const Tensor& x, int64_t rh, int64_t rw);
Tensor pixel_unshuffle(const Tensor& x, int64_t rh, int64_t rw);

}  // namespace tv
