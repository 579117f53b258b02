// Diagonals: the differentiable diagonal view (einsum's repeated labels,
// trace), its adjoint that scatters into zeros, trace and the unrecorded diag.
#include <algorithm>
#include <string>
#include <limits>

#include "core/graph.h"
#include "linalg/linalg_ext.h"
#include "tensor/ops.h"

namespace tv {

namespace {

constexpr int64_t kMaxOffset = int64_t(1) << 62;

// The strided view described at diagonal_view, outside the graph.
Tensor raw_diagonal(const Tensor& t, const std::vector<int64_t>& map, const std::vector<int64_t>& base) {
    // map[j] names the output axis that input axis j feeds, and base[j] is the index where input
    // axis j starts.
    TV_CHECK(int64_t(map.size()) == t.dim() && base.size() == map.size(), Error,
             "diagonal: axis map does not match a tensor of shape " + shape_str(t.shape()));
    int64_t nout = 0;
    for (int64_t d : map) nout = std::max(nout, d + 1);
    // Lengths start at the int64 maximum so that std::min can shrink them; an output axis no map
    // entry names keeps that value and is rejected below.
    Shape shape(size_t(nout), std::numeric_limits<int64_t>::max()), strides(size_t(nout), 0);
    for (size_t j = 0; j < map.size(); ++j) {
        const size_t d = size_t(map[j]);
        shape[d] = std::min(shape[d], std::max<int64_t>(0, t.size(int64_t(j)) - base[j]));
        // Input axes sharing an output axis add their strides, so one output step moves along all
        // of them. A 3x4 matrix with strides {4, 1}, map {0, 0} and base {0, 1} gives length
        // min(3, 3) = 3, stride 5 and offset 1: elements 1, 6, 11.
        strides[d] += t.strides()[j];
    }
    for (int64_t s : shape)
        TV_CHECK(s != std::numeric_limits<int64_t>::max(), Error, "diagonal: output axis without input axis");
    int64_t offset = t->offset;
    if (shape_numel(shape) > 0)  // else nothing is read: keep the offset inside the storage
        for (size_t j = 0; j < map.size(); ++j) offset += base[j] * t.strides()[j];
    return t.view_with(std::move(shape), std::move(strides), offset);
}

// Axis map and start indices of diagonal k of the last two axes of an nd-D tensor.
void last_two_axes_diagonal(int64_t nd, int64_t k, std::vector<int64_t>& map, std::vector<int64_t>& base) {
    map.resize(size_t(nd));
    base.assign(size_t(nd), 0);
    // The last two axes share output axis nd - 2, which is therefore last in the result: nd = 3
    // gives {0, 1, 1}.
    for (int64_t j = 0; j < nd; ++j) map[size_t(j)] = std::min(j, nd - 2);
    k = std::clamp<int64_t>(k, -kMaxOffset, kMaxOffset);  // beyond any real size; keeps -k defined
    base[size_t(nd - 2)] = k < 0 ? -k : 0;
    base[size_t(nd - 1)] = k > 0 ? k : 0;
}

}  // namespace

Tensor diagonal_view(const Tensor& t, const std::vector<int64_t>& map, const std::vector<int64_t>& base) {
    Tensor out = raw_diagonal(t, map, base);
    if (needs_grad({&t}))
        record("diagonal", {&out}, {t}, [shape = t.shape(), map, base](const GradList& g) -> GradList {
            // Embedding needs the input's shape, not its data, so t itself is not captured.
            return {diagonal_embed(g[0], shape, map, base)};
        });
    return out;
}

Tensor diagonal_embed(const Tensor& g, const Shape& shape, const std::vector<int64_t>& map,
                      const std::vector<int64_t>& base) {
    Tensor out = zeros(shape, g.dtype(), g.device());
    // The view shares out's storage, so writing through it fills the diagonal of out and leaves
    // the zeros elsewhere.
    copy_into(raw_diagonal(out, map, base), g);
    if (needs_grad({&g}))
        record("diagonal_embed", {&out}, {g}, [map, base](const GradList& gg) -> GradList {
            return {diagonal_view(gg[0], map, base)};
        });
    return out;
}

Tensor trace(const Tensor& a, int64_t k) {
    TV_CHECK(a.dim() >= 2, ValueError,
             "trace: expected a tensor with at least 2 dimensions, got shape " + shape_str(a.shape()));
    std::vector<int64_t> map, base;
    last_two_axes_diagonal(a.dim(), k, map, base);
    // Leading axes survive as batch axes: [b, 3, 4] becomes [b, 3], then [b].
    return sum(diagonal_view(a, map, base), {-1}, false);
}

Tensor diag(const Tensor& a, int64_t k) {
    std::vector<int64_t> map, base;
    last_two_axes_diagonal(2, k, map, base);
    if (a.dim() == 2) {
        Tensor out = zeros(a.shape(), a.dtype(), a.device());
        copy_into(raw_diagonal(out, map, base), raw_diagonal(a, map, base));
        return out;
    }
    TV_CHECK(a.dim() == 1, ValueError, "diag: expected a 1-D or 2-D tensor, got shape " + shape_str(a.shape()));
    // At most one base entry is nonzero, so the sum is |k|. Three values with k = -2 give n = 5,
    // and the diagonal starting at row 2 has exactly 3 places.
    const int64_t n = a.size(0) + (base[0] + base[1]);
    // Keeps n * n at or below 2^58, so that even 16-byte elements give a byte count that fits
    // int64.
    TV_CHECK(n <= (int64_t(1) << 29), ValueError,
             "diag: offset " + std::to_string(k) + " gives a matrix too large to hold");
    Tensor out = zeros({n, n}, a.dtype(), a.device());
    copy_into(raw_diagonal(out, map, base), a);
    return out;
}

}  // namespace tv
