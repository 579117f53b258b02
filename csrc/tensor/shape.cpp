// Shape and view kernels: reshape, view, permute, expand, transpose. Views
// share storage (and a pending conjugation) with their input.
#include <optional>
#include <utility>
#include <vector>
#include <string>

#include "core/graph.h"
#include "tensor/ops.h"

namespace tv {

namespace {

// `spec` with its one -1 inferred from `numel`.
Shape infer_shape(const std::vector<int64_t>& spec, int64_t numel, const char* op) {
    Shape shape(spec.begin(), spec.end());
    int64_t known = 1;  // product of the given non-zero extents
    bool has_zero = false, overflow = false;
    int infer = -1;
    for (size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == -1) {
            if (infer >= 0) throw ValueError(std::string(op) + ": only one dimension can be inferred");
            infer = int(i);
        } else if (shape[i] < 0) {
            throw ValueError(std::string(op) + ": invalid shape dimension " + std::to_string(shape[i]));
        } else if (shape[i] == 0) {
            has_zero = true;
        } else {
            // The builtin leaves a wrapped product in known when it overflows, so the flag is
            // sticky and known must not be used once it is set.
            overflow = overflow || __builtin_mul_overflow(known, shape[i], &known);
        }
    }
    auto invalid = [&] {
        return ValueError(std::string(op) + ": shape '" + shape_str(shape) + "' is invalid for input of size " +
                          std::to_string(numel));
    };
    // A product past 64 bits matches no input size; with a zero extent it is
    // 0 (the view's own size check then refuses the shape).
    if (infer >= 0) {
        // A -1 beside a zero extent is refused even for an empty input, because every size would
        // give 0 elements. The overflow test has to come before the modulo, since a wrapped
        // product could be 0. For spec {2, -1, 3} and 12 elements, known is 6 and the open axis
        // becomes 2; with 13 elements the remainder is 1 and the shape is refused.
        if (has_zero || overflow || numel % known != 0) throw invalid();
        shape[size_t(infer)] = numel / known;
    } else if (has_zero ? numel != 0 : (overflow || known != numel)) {
        throw invalid();
    }
    return shape;
}

// Strides that let `shape` view the same elements as (old_shape, old_strides)
// in row-major order, if any. The old axes fall into chunks that are
// contiguous among themselves; every new axis must lie within one chunk.
std::optional<Shape> view_strides(const Shape& old_shape, const Shape& old_strides, const Shape& shape) {
    // With no elements no stride is ever used to reach memory, so any layout will do. Returning
    // here also keeps zero extents out of the products below.
    if (shape_numel(shape) == 0) return contiguous_strides(shape);
    std::vector<std::pair<int64_t, int64_t>> dims;  // (size, stride) of the old axes longer than 1
    // The stride of a size-1 axis is only ever multiplied by index 0, so its value means nothing
    // and could wrongly split a chunk.
    for (size_t d = 0; d < old_shape.size(); ++d)
        if (old_shape[d] != 1) dims.emplace_back(old_shape[d], old_strides[d]);
    Shape strides(shape.size());
    int64_t nd = int64_t(shape.size()) - 1;  // next new axis to place, walking backwards
    for (int64_t i = int64_t(dims.size()) - 1; i >= 0;) {
        int64_t first = i, chunk = dims[size_t(i)].first;
        // An outer axis joins the chunk when one step along it equals the whole extent of the axis
        // inside it. Shape {2, 3, 4} with strides {12, 4, 1} is one chunk of 24; with its first
        // two axes swapped, {3, 2, 4} with strides {4, 12, 1} gives three chunks.
        while (first > 0 && dims[size_t(first - 1)].second == dims[size_t(first)].second * dims[size_t(first)].first)
            chunk *= dims[size_t(--first)].first;
        const int64_t base = dims[size_t(i)].second;
        int64_t placed = 1;
        // New axes are placed innermost first until they fill the chunk exactly. Viewing the
        // swapped {3, 2, 4} as {6, 4} places the 4, then puts the 6 against a chunk of 2; placed
        // overshoots to 6 and the view is impossible.
        while (nd >= 0 && placed < chunk) {
            strides[size_t(nd)] = base * placed;
            placed *= shape[size_t(nd--)];
        }
        if (placed != chunk) return std::nullopt;
        i = first - 1;
    }
    for (; nd >= 0; --nd) {  // what is left are leading size-1 axes
        if (shape[size_t(nd)] != 1) return std::nullopt;
        // Any stride would do for an axis of size 1.
        strides[size_t(nd)] = 1;
    }
    return strides;
}

// Shared tail of reshape and view. The backward keeps only the input shape, and uses reshape
// rather than view because the gradient may have a layout that no view can regroup.
Tensor record_view(const char* op, Tensor out, const Tensor& a) {
    if (needs_grad({&a}))
        record(op, {&out}, {a}, [in_shape = a.shape()](const GradList& g) -> GradList {
            return {reshape(g[0], in_shape)};
        });
    return out;
}

}  // namespace

// Whether the result aliases the input depends on the input's strides: storage is shared when
// view_strides finds a layout, otherwise the elements are copied and the offset restarts at 0.
Tensor reshape(const Tensor& a, const std::vector<int64_t>& spec) {
    Shape shape = infer_shape(spec, a.numel(), "reshape");
    std::optional<Shape> strides = view_strides(a.shape(), a.strides(), shape);
    Tensor out = strides ? a.view_with(shape, std::move(*strides), a->offset)
                         : clone_contiguous(a).view_with(shape, contiguous_strides(shape), 0);
    return record_view("reshape", std::move(out), a);
}

// Unlike reshape this never copies, so the result always shares storage with the input or the call
// throws.
Tensor view(const Tensor& a, const std::vector<int64_t>& spec) {
    Shape shape = infer_shape(spec, a.numel(), "view");
    std::optional<Shape> strides = view_strides(a.shape(), a.strides(), shape);
    if (!strides)
        throw ValueError(
            "view size is not compatible with input tensor's size and stride (at least one dimension spans "
            "across two contiguous subspaces). Use reshape instead.");
    return record_view("view", a.view_with(std::move(shape), std::move(*strides), a->offset), a);
}

Tensor permute(const Tensor& a, const std::vector<int64_t>& order) {
    const int64_t nd = a.dim();
    auto invalid = [&](const std::string& why) {
        std::vector<int64_t> o(order);
        return ValueError("permute: order " + shape_str(o) + " does not fit a tensor of " + std::to_string(nd) +
                          " dimensions (" + why + ")");
    };
    if (int64_t(order.size()) != nd) throw invalid("wrong length");
    Shape shape(static_cast<size_t>(nd)), strides(static_cast<size_t>(nd));
    // Doubles as the record of axes already used, with -1 meaning unused. Together with the length
    // check this proves that order is a full permutation. Order {2, 0, 1} gives inverse {1, 2, 0},
    // which the backward applies to put the gradient's axes back.
    std::vector<int64_t> inverse(size_t(nd), -1);
    for (int64_t i = 0; i < nd; ++i) {
        int64_t d = order[size_t(i)];
        if (d < -nd || d >= nd) throw invalid("axis out of range");
        if (d < 0) d += nd;
        if (inverse[size_t(d)] >= 0) throw invalid("repeated axis");
        inverse[size_t(d)] = i;
        shape[size_t(i)] = a.size(d);
        strides[size_t(i)] = a.strides()[size_t(d)];
    }
    Tensor out = a.view_with(std::move(shape), std::move(strides), a->offset);
    if (needs_grad({&a}))
        record("permute", {&out}, {a}, [inverse = std::move(inverse)](const GradList& g) -> GradList {
            return {permute(g[0], inverse)};
        });
    return out;
}

// Axes are matched from the right and missing leading ones are added. Sizes are explicit here: a
// -1 is refused, not inferred as in reshape.
Tensor expand(const Tensor& a, const std::vector<int64_t>& spec) {
    const int64_t nd = int64_t(spec.size()), lead = nd - a.dim();
    auto fail = [&] {
        return ValueError("expand: shape " + shape_str(a.shape()) + " cannot be broadcast to " +
                          shape_str(Shape(spec.begin(), spec.end())));
    };
    if (lead < 0) throw fail();
    // Strides start at 0, so added and stretched axes read the same element at every index; only
    // axes of matching size take the input's stride. Expanding {3, 1} to {2, 3, 4} gives strides
    // {0, s, 0}, where s is the stride of the 3. Several positions of the result can therefore
    // share one element in memory.
    Shape shape(spec.begin(), spec.end()), strides(size_t(nd), 0);
    for (int64_t d = 0; d < nd; ++d) {
        if (shape[size_t(d)] < 0) throw fail();
        if (d < lead) continue;
        const int64_t have = a.size(d - lead);
        if (have == shape[size_t(d)])
            strides[size_t(d)] = a.strides()[size_t(d - lead)];
        else if (have != 1)
            throw fail();
    }
    Tensor out = a.view_with(std::move(shape), std::move(strides), a->offset);
    if (needs_grad({&a}))
        record("expand", {&out}, {a}, [in_shape = a.shape()](const GradList& g) -> GradList {
            // An input element contributes to every position that repeats it, so its gradient is
            // the sum over them: 8 positions for {3, 1} expanded to {2, 3, 4}.
            return {sum_to(g[0], in_shape)};
        });
    return out;
}

// Swapping the same two axes again undoes the swap, so the backward is this function with the
// same, already wrapped, axes.
Tensor transpose(const Tensor& a, int64_t d0, int64_t d1) {
    d0 = wrap_dim(d0, a.dim());
    d1 = wrap_dim(d1, a.dim());
    Shape shape = a.shape(), strides = a.strides();
    if (d0 != d1) {
        std::swap(shape[size_t(d0)], shape[size_t(d1)]);
        std::swap(strides[size_t(d0)], strides[size_t(d1)]);
    }
    Tensor out = a.view_with(std::move(shape), std::move(strides), a->offset);
    if (needs_grad({&a}))
        record("transpose", {&out}, {a}, [d0, d1](const GradList& g) -> GradList { return {transpose(g[0], d0, d1)}; });
    return out;
}

}  // namespace tv
