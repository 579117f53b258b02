// Building blocks shared by the layer kernels (conv.cpp, pool.cpp, resize.cpp).
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "layers/conv.h"

namespace tv::layer {

// One value per spatial axis (n = 1 or 2) from a list of one (for all axes)
// or n values, each at least min_value; ValueError otherwise.
std::array<int64_t, 2> per_axis(const std::vector<int64_t>& v, int n, const char* what, const std::string& op,
                                int64_t min_value);
// Low/high padding of spatial axis `axis` over `in` cells for a window of
// extent k_eff moved by `stride` ("same": out = ceil(in/stride), the odd cell high).
std::array<int64_t, 2> axis_padding(const Padding& p, int axis, int64_t in, int64_t k_eff, int64_t stride);
// Cells spanned by a kernel of k taps `dilation` apart; ValueError on overflow.
int64_t kernel_extent(int64_t k, int64_t dilation, const std::string& op);
// Number of window positions; ValueError when the window exceeds the padded
// input or the padded input does not fit in 64 bits.
int64_t out_length(int64_t in, int64_t lo, int64_t hi, int64_t k_eff, int64_t stride, const std::string& op);

// Sampling table of one axis: output o reads input idx[t] with weight wt[t]
// for t in [start[o], start[o + 1]).
struct Taps {
    int64_t in = 0, out = 0;
    std::vector<int64_t> start{0}, idx;
    std::vector<double> wt;
    void add(int64_t i, double w) {
        idx.push_back(i);
        wt.push_back(w);
    }
    void close_output() { start.push_back(int64_t(idx.size())); ++out; }
    // The table of the adjoint map (in and out exchanged).
    Taps transposed() const;
};
using TapsPtr = std::shared_ptr<const Taps>;

// Before any table is built: ValueError when the output shape does not fit in
// 64 bits, MemoryError when the output and the tables (OH rows and OW columns
// of at most taps_h / taps_w taps each) exceed the machine's memory.
void check_resample(const Shape& out_shape, size_t itemsize, int64_t OH, int64_t taps_h, int64_t OW, int64_t taps_w,
                    const std::string& op);

// y[..., oh, ow] = sum over the taps of th (rows) and tw (columns) of
// x[..., ih, iw]: pooling and resizing of the last two axes. Float dtypes;
// recorded, its gradient being the transposed tables.
Tensor resample(const Tensor& x, const TapsPtr& th, const TapsPtr& tw, const char* op);

// out[p, m, :] = src[p, idx[p, m], :] for src [P, S, D] and int64 idx [P, M]
// (entries in range). Recorded; the gradient is scatter_rows.
Tensor gather_rows(const Tensor& src, const Tensor& idx, const char* op);
// out [P, S, D] = sum of g[p, m, :] into row idx[p, m]. Recorded; the gradient is gather_rows.
Tensor scatter_rows(const Tensor& g, const Tensor& idx, int64_t S, const char* op);

}  // namespace tv::layer
