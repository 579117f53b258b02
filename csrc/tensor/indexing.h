// Indexing kernels: the index-string language of select_ndim/set_select_ndim,
// axis-wise gather/scatter, the advanced-indexing plan kernels and boolean
// masks. All reads are differentiable; the in-place writers record the write
// on the target's graph so gradients reach the written source.
//
// Index lists. A selection is a list of texts, one per leading axis (axes
// after the last entry are taken whole). An entry is
//   "2", "-1"          one position (negative counts from the end); the axis
//                      is removed; out of range -> IndexError
//   "start:stop:step"  Python slice notation, every part optional (":",
//                      "1:3", "::-1", "-12:14:2"); "None" also means omitted;
//                      bounds are clamped like Python's slice.indices; step 0
//                      is a ValueError; the axis is kept
//   "0,2,-1,"          comma list (any text containing ',', and the empty
//                      text = empty list): the listed positions; elements may
//                      be written as integral floats ("1.0,")
// Without comma lists the read is a view sharing storage; a read that removes
// every axis of a tensor gives shape [1], never a 0-d tensor.
// With comma lists the read copies and follows numpy's advanced indexing:
// the lists (all 1-D) are zipped, lengths broadcast (equal, or 1); integer
// entries count as advanced indices of length 1. The zipped axis replaces the
// advanced entries in place when they are adjacent (no slice between them),
// and goes first otherwise.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/tensor.h"

namespace tv {

// One parsed entry of an index list (text grammar above).
struct IndexEntry {
    enum class Kind : uint8_t { Int, Slice, List };
    Kind kind = Kind::Int;
    int64_t start = 0, stop = 0, step = 1;  // Int: start is the position
    bool has_start = false, has_stop = false;
    std::vector<int64_t> list;  // List: positions as written
};

// Raises ValueError on malformed text.
IndexEntry parse_index_entry(std::string_view text);

// A selection resolved against one shape: which positions of every input
// axis are read and in what layout the result holds them. Shared (const) by
// a read and its backward.
struct IndexPlan {
    enum class AxisKind : uint8_t { Range, Fixed, Listed };
    struct Axis {
        AxisKind kind = AxisKind::Range;
        int64_t start = 0, step = 1, len = 0;  // Range; Fixed reads position `start`
    };
    // Consecutive axes [first, first + naxes) read at listed positions, given
    // as row-major flat positions within those axes; pos holds adv_len
    // entries, or one that is broadcast.
    struct Group {
        int first = 0, naxes = 0;
        std::vector<int64_t> pos;
    };

    Shape in_shape;
    std::vector<Axis> axes;     // one per input axis
    std::vector<Group> groups;  // advanced part
    int64_t adv_len = -1;       // length of the zipped result axis; -1: basic plan (a view)
    int adv_at = 0;             // Range axes placed before the zipped axis in the result
    Shape out_shape;            // result shape (its element count is all that binds an advanced plan)

    bool advanced() const { return adv_len >= 0; }
};
using IndexPlanPtr = std::shared_ptr<const IndexPlan>;

// Resolves parsed entries against `shape` (bounds, slice clamping, list
// broadcasting, result shape).
IndexPlanPtr make_index_plan(std::span<const IndexEntry> entries, const Shape& shape);

// ---- plan-level primitives (each the other's adjoint) ----------------------
// t[plan]: a view for a basic plan, a copy otherwise. Recorded.
Tensor index_read(const Tensor& t, const IndexPlanPtr& plan);
// zeros(plan.in_shape) with `v` (shaped like the plan's result) added at the
// plan's positions; repeated positions accumulate. Recorded w.r.t. v.
Tensor index_scatter_add(const Tensor& v, const IndexPlanPtr& plan);
// t[plan] = src in place (src broadcast to the result shape, cast to t's
// dtype; with repeated positions the last write wins). Recorded on t's graph
// when grad mode is on and t or src requires grad: the write becomes t's
// grad_fn, src receives the gradient of the region and t's earlier history
// the rest. A leaf that requires grad may only receive a source that requires
// grad (it then stops being a leaf: padding a fresh filled tensor with an
// input); with any other source this raises like torch.
void index_write_(const Tensor& t, const IndexPlanPtr& plan, const Tensor& src, const char* op);

// ---- kernels bound to Python --------------------------------------------------
// `idx` is the parsed index list; the entries decide basic vs advanced.
Tensor select_ndim(const Tensor& t, std::span<const IndexEntry> idx);
void set_select_ndim(const Tensor& t, std::span<const IndexEntry> idx, const Tensor& src);
// Position `index` of axis `dim` (both may be negative); the axis is removed
// (a 1-D input gives a 0-d view).
Tensor select_1dim(const Tensor& t, int64_t dim, int64_t index);

// out[i][j][k] = t[index[i][j][k]][j][k] for dim 0 (likewise other axes);
// index (int32/int64) has t's rank and may be smaller on the other axes.
Tensor gather(const Tensor& t, int64_t dim, const Tensor& index);
// New tensor: input with src[i][j][k] written at [index[i][j][k]][j][k] (dim 0).
Tensor scatter(const Tensor& input, int64_t dim, const Tensor& index, const Tensor& src);
// Like scatter, adding instead of writing (the gradient of gather).
Tensor scatter_add(const Tensor& input, int64_t dim, const Tensor& index, const Tensor& src);

// The advanced-indexing plan of the Python indexer: c_indice [m, *B] holds
// positions on the first m axes of `data`; block j of k elements of the result
// (shape oshape = B + data.shape[m:]) is data's block at sum_i c[i, j] * strides[i].
Tensor adv_indexing_helper(const Tensor& data, int64_t n, int64_t m, int64_t k, const Shape& mshape,
                           const Shape& strides, const Tensor& c_indice, const Shape& oshape);
// In-place write of value's block j at the same offsets.
void set_adv_indexing_helper(const Tensor& data, int64_t n, int64_t m, int64_t k, const Shape& mshape,
                             const Shape& strides, const Tensor& c_indice, const Tensor& value);

// 1-D tensor of data's elements where `mask` (bool or uint8, data's shape) is
// set, in row-major order.
Tensor bool_mask_select(const Tensor& data, const Tensor& mask);
// Writes value's elements (one per set mask entry, or one for all) in place.
void set_bool_mask_select(const Tensor& data, const Tensor& mask, const Tensor& value);

}  // namespace tv
