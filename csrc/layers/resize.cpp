// interpolate (through the separable resampling kernel of pool.cpp),
// embedding (row gathering) and pixel shuffling (views and one copy).
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/checked_size.h"
#include "layers/layer_detail.h"
#include "tensor/ops.h"

namespace tv {

namespace {

using layer::Taps;
using layer::TapsPtr;

// Cubic convolution weights of torch's bicubic mode (A = -0.75).
double cubic_near(double x) {  // |x| <= 1
    constexpr double A = -0.75;
    return ((A + 2) * x - (A + 3)) * x * x + 1;
}
double cubic_far(double x) {  // 1 < |x| < 2
    constexpr double A = -0.75;
    return ((A * x - 5 * A) * x + 8 * A) * x - 4 * A;
}

// The output size of an axis of `in` for `factor`: in * factor, floored,
// except that a product within rounding of an integer is that integer, so
// that a factor computed as size / in gives back exactly that size.
struct AxisSize {
    int64_t out;
    bool exact;  // in * factor is (within rounding) the integer out
};
AxisSize axis_size(int64_t in, double factor, const std::string& op) {
    const double product = double(in) * factor;
    if (!(product < 0x1p62))  // also NaN; the output's size check follows
        throw ValueError(op + ": scale factor " + std::to_string(factor) + " gives a too large output from size " +
                         std::to_string(in));
    const double nearest = std::round(product);
    // in and factor = size / in each carry one rounding: a few ulps of the product
    const bool exact = std::abs(product - nearest) <= 8 * std::numeric_limits<double>::epsilon() * std::max(nearest, 1.0);
    return {int64_t(exact ? nearest : std::floor(product)), exact};
}

// Sampling table of one axis, with torch's source-coordinate rules: a factor
// that gives an exact output size maps coordinates by in / out (as a size
// request does), any other by 1 / factor.
TapsPtr interpolation_taps(int64_t in, int64_t out, double factor, bool exact, const std::string& mode,
                           bool align) {
    auto t = std::make_shared<Taps>();
    t->in = in;
    const double inverse = exact ? double(in) / double(out) : 1.0 / factor;
    const double scale = align ? (out > 1 ? double(in - 1) / double(out - 1) : 0.0) : inverse;
    for (int64_t o = 0; o < out; ++o) {
        if (mode == "nearest") {
            // torch computes this index in float.
            const float s = exact ? float(in) / float(out) : float(1.0 / factor);
            const int64_t i = out == in ? o : out == 2 * in ? o >> 1 : int64_t(std::floor(float(o) * s));
            t->add(std::min(i, in - 1), 1.0);
        } else if (mode == "bilinear") {
            const double src = align ? scale * double(o) : std::max(scale * (double(o) + 0.5) - 0.5, 0.0);
            const int64_t i0 = std::min(int64_t(src), in - 1);
            const double l1 = src - double(i0);
            t->add(i0, 1.0 - l1);
            t->add(i0 + (i0 < in - 1 ? 1 : 0), l1);
        } else {  // bicubic: four taps, indices clamped to the border
            const double src = align ? scale * double(o) : scale * (double(o) + 0.5) - 0.5;
            const double fl = std::floor(src), f = src - fl;
            const double w[4] = {cubic_far(f + 1), cubic_near(f), cubic_near(1 - f), cubic_far(2 - f)};
            for (int k = 0; k < 4; ++k) t->add(std::clamp(int64_t(fl) - 1 + k, int64_t(0), in - 1), w[k]);
        }
        t->close_output();
    }
    return t;
}

}  // namespace

Tensor interpolate(const Tensor& x, const std::vector<double>& scale_factors, const std::string& mode,
                   std::optional<bool> align_corners) {
    const std::string op = "interpolate";
    if (mode != "nearest" && mode != "bilinear" && mode != "bicubic")
        throw ValueError(op + ": mode must be \"nearest\", \"bilinear\" or \"bicubic\", got \"" + mode + "\"");
    if (x.dim() != 4) throw ValueError(op + ": expected a 4-D input, got shape " + shape_str(x.shape()));
    if (!is_floating(x.dtype()))
        throw TypeError(op + ": unsupported dtype " + std::string(dtype_name(x.dtype())) +
                        " (float32, float64 or bfloat16)");
    if (mode == "nearest" && align_corners.value_or(false))
        throw ValueError(op + ": align_corners applies to the bilinear and bicubic modes only");
    if (scale_factors.size() != 1 && scale_factors.size() != 2)
        throw ValueError(op + ": expected 1 or 2 scale factors, got " + std::to_string(scale_factors.size()));
    int64_t out[2];
    bool exact[2];
    Shape out_shape = x.shape();
    for (int a = 0; a < 2; ++a) {
        const double f = scale_factors.size() == 1 ? scale_factors[0] : scale_factors[size_t(a)];
        const int64_t in = x.size(2 + a);
        const AxisSize size = axis_size(in, f, op);
        out[a] = size.out;
        exact[a] = size.exact;
        if (!(f > 0) || out[a] < 1 || in < 1)
            throw ValueError(op + ": scale factor " + std::to_string(f) + " gives an empty output from size " +
                             std::to_string(in));
        out_shape[size_t(2 + a)] = out[a];
    }
    const int64_t taps_per_output = mode == "nearest" ? 1 : mode == "bilinear" ? 2 : 4;
    layer::check_resample(out_shape, x.itemsize(), out[0], taps_per_output, out[1], taps_per_output, op);
    if (x.dtype() == DType::BFloat16)
        return astype(interpolate(astype(x, DType::Float32), scale_factors, mode, align_corners), DType::BFloat16);
    const bool align = align_corners.value_or(false);
    const TapsPtr th = interpolation_taps(x.size(2), out[0], scale_factors[0], exact[0], mode, align);
    const TapsPtr tw = interpolation_taps(x.size(3), out[1], scale_factors.back(), exact[1], mode, align);
    return layer::resample(x, th, tw, "interpolate");
}

Tensor embedding(const Tensor& indices, const Tensor& weight, int64_t num_embeddings, int64_t embedding_dim) {
    if (!is_integral(indices.dtype(), false))
        throw TypeError(std::string("embedding: indices must be integers, got ") + dtype_name(indices.dtype()));
    if (weight.dim() != 2 || weight.size(0) != num_embeddings || weight.size(1) != embedding_dim)
        throw ValueError("embedding: weight must have shape [" + std::to_string(num_embeddings) + ", " +
                         std::to_string(embedding_dim) + "], got " + shape_str(weight.shape()));
    if (!is_floating(weight.dtype()))
        throw TypeError(std::string("embedding: unsupported weight dtype ") + dtype_name(weight.dtype()));
    const Tensor idx = cast(contiguous(indices), DType::Int64);
    const int64_t* I = idx.data_as<int64_t>();
    for (int64_t i = 0; i < idx.numel(); ++i)
        if (I[i] < 0 || I[i] >= num_embeddings)
            throw IndexError("embedding: index " + std::to_string(I[i]) + " is out of range for " +
                             std::to_string(num_embeddings) + " embeddings");
    const Tensor rows = layer::gather_rows(reshape(weight, {1, num_embeddings, embedding_dim}),
                                           reshape(idx, {1, idx.numel()}), "embedding");
    Shape shape = indices.shape();
    shape.push_back(embedding_dim);
    return reshape(rows, shape);
}

namespace {

// The product of the factors (the channel ratio); ValueError when it does not fit in 64 bits.
int64_t check_factors(const Tensor& x, int64_t rh, int64_t rw, const std::string& op) {
    if (rh < 1 || rw < 1) throw ValueError(op + ": factors must be positive");
    if (x.dim() < 3) throw ValueError(op + ": expected at least 3 dimensions, got shape " + shape_str(x.shape()));
    return checked_mul(rh, rw, op.c_str(), "factors");
}

}  // namespace

Tensor pixel_regroup(const Tensor& x, int64_t rh, int64_t rw) {
    const int64_t r2 = check_factors(x, rh, rw, "pixel_regroup");
    const int64_t nd = x.dim(), C = x.size(nd - 3), H = x.size(nd - 2), W = x.size(nd - 1);
    if (C % r2 != 0)
        throw ValueError("pixel_regroup: channels " + std::to_string(C) + " are not divisible by " +
                         std::to_string(r2));
    Shape lead(x.shape().begin(), x.shape().end() - 3);
    const int64_t L = int64_t(lead.size());
    Shape split = lead;  // [..., C', rh, rw, H, W] -> [..., C', H, rh, W, rw]
    split.insert(split.end(), {C / r2, rh, rw, H, W});
    std::vector<int64_t> order;
    for (int64_t i = 0; i < L; ++i) order.push_back(i);
    order.insert(order.end(), {L, L + 3, L + 1, L + 4, L + 2});
    Shape shape = lead;
    shape.insert(shape.end(), {C / r2, checked_mul(H, rh, "pixel_regroup", "factor for the height"),
                                checked_mul(W, rw, "pixel_regroup", "factor for the width")});
    return reshape(permute(reshape(x, split), order), shape);
}

Tensor pixel_unshuffle(const Tensor& x, int64_t rh, int64_t rw) {
    const int64_t r2 = check_factors(x, rh, rw, "pixel_unshuffle");
    const int64_t nd = x.dim(), C = x.size(nd - 3), H = x.size(nd - 2), W = x.size(nd - 1);
    if (H % rh != 0 || W % rw != 0)
        throw ValueError("pixel_unshuffle: spatial size " + std::to_string(H) + "x" + std::to_string(W) +
                         " is not divisible by the factors");
    Shape lead(x.shape().begin(), x.shape().end() - 3);
    const int64_t L = int64_t(lead.size());
    Shape split = lead;  // [..., C, H', rh, W', rw] -> [..., C, rh, rw, H', W']
    split.insert(split.end(), {C, H / rh, rh, W / rw, rw});
    std::vector<int64_t> order;
    for (int64_t i = 0; i < L; ++i) order.push_back(i);
    order.insert(order.end(), {L, L + 2, L + 4, L + 1, L + 3});
    Shape shape = lead;
    shape.insert(shape.end(), {checked_mul(C, r2, "pixel_unshuffle", "channels"), H / rh, W / rw});
    return reshape(permute(reshape(x, split), order), shape);
}

}  // namespace tv
