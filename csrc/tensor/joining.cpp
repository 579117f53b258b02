// Shape, view, joining and padding kernels and their backward formulas.
// Copies go through copy_into (the elementwise engine), which converts
// dtypes, resolves lazy conjugation and threads large blocks: a joined or
// padded result is built by copying each input into a view of the output.
#include "core/graph.h"
#include "tensor/joining.h"

#include <algorithm>

#include "core/checked_size.h"
#include "core/iterator.h"

namespace tv {

namespace {

// Raw (unrecorded) view of `len` entries of axis `dim` starting at `start`.
Tensor slice_view(const Tensor& t, int64_t dim, int64_t start, int64_t len) {
    Shape shape = t.shape();
    shape[size_t(dim)] = len;
    const int64_t offset = len > 0 ? t->offset + start * t.strides()[size_t(dim)] : t->offset;
    return t.view_with(std::move(shape), t.strides(), offset);
}

// 0-d tensor of `dtype` holding `v` (raises when v does not fit the dtype).
Tensor scalar_tensor(const FillValue& v, DType dtype, int device) {
    v.check_fits(dtype);
    Tensor s = empty({}, dtype, device);
    fill_(s, v);
    return s;
}

// Writes the 0-d `value` into every element of the view `dst`.
void fill_view(const Tensor& dst, const Tensor& value) {
    if (dst.numel() > 0) copy_into(dst, value);
}

// dst <- src for every (dst, src) piece. Many pieces run side by side, one
// thread each; a few pieces run one after the other, each threaded by the
// elementwise engine.
void copy_pieces(const std::vector<std::pair<Tensor, Tensor>>& pieces) {
    int64_t total = 0;
    bool strided_ok = true;  // the engine's dimension limit is checked before threads start
    for (const auto& [dst, src] : pieces) {
        total += dst.numel();
        strided_ok = strided_ok && dst.dim() <= kMaxDims;
    }
    if (int64_t(pieces.size()) < num_threads() || total < kGrainSize || !strided_ok) {
        for (const auto& [dst, src] : pieces) fill_view(dst, src);
        return;
    }
    // Each thread takes enough pieces to copy about kGrainSize elements.
    const int64_t grain = std::max<int64_t>(1, int64_t(pieces.size()) * kGrainSize / total);
    parallel_for(0, int64_t(pieces.size()), grain, [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) fill_view(pieces[size_t(i)].first, pieces[size_t(i)].second);
    });
}

// Recorded slice of axis `dim`; the gradient pads the slice back with zeros.
Tensor narrow(const Tensor& t, int64_t dim, int64_t start, int64_t len) {
    Tensor out = slice_view(t, dim, start, len);
    if (needs_grad({&t})) {
        const int64_t size = t.size(dim), nd = t.dim();
        record("narrow", {&out}, {t}, [dim, start, len, size, nd](const GradList& g) -> GradList {
            std::vector<int64_t> pad(size_t(2 * (nd - dim)), 0);
            const size_t pair = size_t(2 * (nd - 1 - dim));
            pad[pair] = start;
            pad[pair + 1] = size - start - len;
            return {constant_pad_nd(g[0], pad, FillValue::of_double(0.0))};
        });
    }
    return out;
}

// Recorded view whose gradient is the incoming one reshaped to the input's shape.
Tensor reshaping_view(const char* op, const Tensor& t, Shape shape, Shape strides) {
    Tensor out = t.view_with(std::move(shape), std::move(strides), t->offset);
    if (needs_grad({&t}))
        record(op, {&out}, {t}, [in = t.shape()](const GradList& g) -> GradList { return {reshape(g[0], in)}; });
    return out;
}

// Unrecorded diagonal view; the arguments are checked here.
Tensor diagonal_view(const Tensor& t, int64_t offset, int64_t& d1, int64_t& d2) {
    const int64_t nd = t.dim();
    TV_CHECK(nd >= 2, ValueError,
             "diagonal: expected a tensor with at least 2 dimensions, got shape " + shape_str(t.shape()));
    d1 = wrap_dim(d1, nd);
    d2 = wrap_dim(d2, nd);
    TV_CHECK(d1 != d2, ValueError, "diagonal: dim1 and dim2 must be different axes, both are " + std::to_string(d1));
    const int64_t n1 = t.size(d1), n2 = t.size(d2);
    const int64_t s1 = t.strides()[size_t(d1)], s2 = t.strides()[size_t(d2)];
    int64_t len = offset >= 0 ? std::min(n1, n2 - offset) : std::min(n1 + offset, n2);
    len = std::max<int64_t>(len, 0);
    int64_t start = t->offset;
    if (len > 0) start += offset >= 0 ? offset * s2 : -offset * s1;
    Shape shape, strides;
    for (int64_t d = 0; d < nd; ++d) {
        if (d == d1 || d == d2) continue;
        shape.push_back(t.size(d));
        strides.push_back(t.strides()[size_t(d)]);
    }
    shape.push_back(len);
    strides.push_back(s1 + s2);
    return t.view_with(std::move(shape), std::move(strides), start);
}

// Gradient of diagonal: zeros of the input's shape with g on the diagonal.
Tensor diagonal_backward(const Tensor& g, const Shape& shape, int64_t offset, int64_t d1, int64_t d2) {
    Tensor out = zeros(shape, g.dtype(), g.device());
    fill_view(diagonal_view(out, offset, d1, d2), g);
    if (needs_grad({&g}))
        record("diagonal_backward", {&out}, {g}, [offset, d1, d2](const GradList& gg) -> GradList {
            return {diagonal(gg[0], offset, d1, d2)};
        });
    return out;
}

// triu (upper) / tril: keeps column j of row i when j - i >= k (upper) or j - i <= k.
Tensor band(const char* op, const Tensor& t, int64_t k, bool upper) {
    TV_CHECK(t.dim() >= 2, ValueError,
             std::string(op) + ": expected a tensor with at least 2 dimensions, got shape " + shape_str(t.shape()));
    const Tensor x = contiguous(t);
    Tensor out = empty(t.shape(), t.dtype(), t.device());
    const int64_t m = t.size(t.dim() - 2), n = t.size(t.dim() - 1);
    const int64_t rows = n > 0 ? t.numel() / n : 0;
    k = std::clamp<int64_t>(k, -m - 1, n + 1);  // wider bands change nothing; keeps i + k from overflowing
    dispatch<dtypes::All>(t.dtype(), op, [&](auto tag) {
        using T = typename decltype(tag)::type;
        const T* src = x.data_as<T>();
        T* dst = out.data_as<T>();
        parallel_for(0, rows, std::max<int64_t>(1, kGrainSize / std::max<int64_t>(n, 1)), [&](int64_t b, int64_t e) {
            for (int64_t r = b; r < e; ++r) {
                const int64_t i = r % m;
                const int64_t lo = upper ? std::clamp<int64_t>(i + k, 0, n) : 0;
                const int64_t hi = upper ? n : std::clamp<int64_t>(i + k + 1, 0, n);
                const T* s = src + r * n;
                T* d = dst + r * n;
                std::fill(d, d + std::min(lo, hi), T{});
                if (lo < hi) std::copy(s + lo, s + hi, d + lo);
                std::fill(d + std::max(lo, hi), d + n, T{});
            }
        });
    });
    if (needs_grad({&t}))
        record(op, {&out}, {t}, [k, upper](const GradList& g) -> GradList {
            return {upper ? triu(g[0], k) : tril(g[0], k)};
        });
    return out;
}

// Offset, within `t`, of the first element of row `r` of t's rows (all axes
// but the last, row-major).
int64_t row_offset(const Tensor& t, int64_t r) {
    int64_t off = 0;
    for (int64_t d = t.dim() - 2; d >= 0; --d) {
        const int64_t n = t.size(d);
        off += (r % n) * t.strides()[size_t(d)];
        r /= n;
    }
    return off;
}

// Grain in rows of `n` elements.
int64_t row_grain(int64_t n) { return std::max<int64_t>(1, kGrainSize / std::max<int64_t>(n, 1)); }

// A new contiguous copy of `view`, whose last axis walks memory backwards
// (a flip of that axis): row by row, each read in reverse, which the
// elementwise engine would walk one element at a time.
Tensor copy_reversed_rows(const Tensor& view) {
    Tensor out = empty(view.shape(), view.dtype(), view.device());
    const int64_t n = view.size(view.dim() - 1), rows = view.numel() / n;
    dispatch<dtypes::All>(view.dtype(), "flip", [&](auto tag) {
        using T = typename decltype(tag)::type;
        const T* src = view.data_as<T>();  // position 0 of the last axis: the row's last element in memory
        T* dst = out.data_as<T>();
        parallel_for(0, rows, row_grain(n), [&](int64_t b, int64_t e) {
            for (int64_t r = b; r < e; ++r) {
                const T* s = src + row_offset(view, r);
                T* o = dst + r * n;
                for (int64_t i = 0; i < n; ++i) o[i] = s[-i];
            }
        });
    });
    return out;
}

// Constant padding of the axes listed in `pad` ((before, after) pairs from
// the last axis), one output row at a time: a row outside the input is all
// fill, any other row is fill, the input row's covered part, fill. Every
// output element is written once.
void pad_rows(const Tensor& t, Tensor& out, const std::vector<int64_t>& pad, const Tensor& fill) {
    const int64_t nd = t.dim(), n_out = out.size(nd - 1), rows = n_out ? out.numel() / n_out : 0;
    std::vector<int64_t> before(size_t(nd), 0);
    for (size_t i = 0; i < pad.size() / 2; ++i) before[size_t(nd - 1 - int64_t(i))] = pad[2 * i];
    const int64_t n_in = t.size(nd - 1), step = t.strides()[size_t(nd - 1)], first = before[size_t(nd - 1)];
    // In 128 bits: a pad and a crop near the int64 limits may cancel in the output size.
    const int64_t a = std::clamp<int64_t>(first, 0, n_out);
    const int64_t b = int64_t(std::clamp<__int128>(__int128(n_in) + first, a, n_out));
    const Shape out_size = out.shape(), in_size = t.shape(), in_stride = t.strides();
    dispatch<dtypes::All>(t.dtype(), "constant_pad_nd", [&](auto tag) {
        using T = typename decltype(tag)::type;
        const T value = *fill.data_as<T>();
        const T* src = t.data_as<T>();
        T* dst = out.data_as<T>();
        parallel_for(0, rows, row_grain(n_out), [&](int64_t lo, int64_t hi) {
            for (int64_t r = lo; r < hi; ++r) {
                T* o = dst + r * n_out;
                int64_t off = 0, rem = r;
                bool inside = b > a;
                for (int64_t d = nd - 2; d >= 0 && inside; --d) {
                    const __int128 pos = __int128(rem % out_size[size_t(d)]) - before[size_t(d)];
                    rem /= out_size[size_t(d)];
                    inside = pos >= 0 && pos < in_size[size_t(d)];
                    if (inside) off += int64_t(pos) * in_stride[size_t(d)];
                }
                if (!inside) {
                    std::fill(o, o + n_out, value);
                    continue;
                }
                const T* s = src + off + (a - first) * step;
                std::fill(o, o + a, value);
                if (step == 1)
                    std::copy(s, s + (b - a), o + a);
                else
                    for (int64_t i = 0; i < b - a; ++i) o[a + i] = s[i * step];
                std::fill(o + b, o + n_out, value);
            }
        });
    });
}

// Constant padding through the elementwise engine: the input copied into the
// covered view of the output, then the border filled slab by slab (a lazily
// conjugated or 0-d input).
void pad_by_views(const Tensor& t, Tensor& out, const std::vector<int64_t>& pad, const Tensor& fill) {
    const int64_t nd = t.dim();
    const Shape shape = out.shape();
    // Output position o along a padded axis holds input position o - before;
    // [lo, hi) is the part of the output that the input covers.
    Shape inner = shape;
    std::vector<int64_t> lo(size_t(nd), 0), hi(shape);
    for (size_t i = 0; i < pad.size() / 2; ++i) {
        const int64_t d = nd - 1 - int64_t(i), before = pad[2 * i];
        const int64_t a = std::clamp<int64_t>(before, 0, shape[size_t(d)]);
        const int64_t b = int64_t(std::clamp<__int128>(__int128(t.size(d)) + before, a, shape[size_t(d)]));
        lo[size_t(d)] = a;
        hi[size_t(d)] = b;
        inner[size_t(d)] = b - a;
    }
    if (shape_numel(inner) > 0) {
        // The input meets the output on every axis, so -before < size: the offsets fit.
        int64_t src_offset = t->offset, dst_offset = 0;
        for (size_t i = 0; i < pad.size() / 2; ++i) {
            const int64_t d = nd - 1 - int64_t(i);
            src_offset += (lo[size_t(d)] - pad[2 * i]) * t.strides()[size_t(d)];
            dst_offset += lo[size_t(d)] * out.strides()[size_t(d)];
        }
        fill_view(out.view_with(inner, out.strides(), dst_offset), t.view_with(inner, t.strides(), src_offset));
    }
    for (size_t i = 0; i < pad.size() / 2; ++i) {  // the border, slab by slab (corners twice)
        const int64_t d = nd - 1 - int64_t(i);
        fill_view(slice_view(out, d, 0, lo[size_t(d)]), fill);
        fill_view(slice_view(out, d, hi[size_t(d)], shape[size_t(d)] - hi[size_t(d)]), fill);
    }
}

// Joining keeps torch's legacy rule: 1-D empty tensors are ignored for shapes.
bool legacy_empty(const Tensor& t) { return t.dim() == 1 && t.size(0) == 0; }

}  // namespace

// ---- broadcasting and views ----------------------------------------------------

std::pair<Tensor, Tensor> broadcast(const Tensor& a, const Tensor& b) {
    const Shape shape = broadcast_shapes(a.shape(), b.shape());
    return {expand(a, shape), expand(b, shape)};
}

Tensor flatten(const Tensor& t, int64_t start, int64_t end) {
    const int64_t nd = t.dim();
    start = wrap_dim(start, nd);
    end = wrap_dim(end, nd);
    if (nd == 0) return reshape(t, {1});
    TV_CHECK(start <= end, ValueError,
             "flatten: start dimension " + std::to_string(start) + " comes after end dimension " + std::to_string(end));
    Shape shape(t.shape().begin(), t.shape().begin() + start);
    int64_t merged = 1;
    for (int64_t d = start; d <= end; ++d) merged *= t.size(d);
    shape.push_back(merged);
    shape.insert(shape.end(), t.shape().begin() + end + 1, t.shape().end());
    return reshape(t, shape);
}

Tensor squeeze(const Tensor& t, const std::vector<int64_t>& dims) {
    const int64_t nd = t.dim();
    std::vector<char> drop(size_t(nd), 0);
    if (dims.empty()) {
        for (int64_t d = 0; d < nd; ++d) drop[size_t(d)] = t.size(d) == 1;
    } else {
        for (int64_t d : dims) {
            const int64_t w = wrap_dim(d, nd);
            if (nd > 0 && t.size(w) == 1) drop[size_t(w)] = 1;
        }
    }
    Shape shape, strides;
    for (int64_t d = 0; d < nd; ++d) {
        if (drop[size_t(d)]) continue;
        shape.push_back(t.size(d));
        strides.push_back(t.strides()[size_t(d)]);
    }
    return reshaping_view("squeeze", t, std::move(shape), std::move(strides));
}

Tensor unsqueeze(const Tensor& t, int64_t dim) {
    const int64_t nd = t.dim();
    dim = wrap_dim(dim, nd + 1);
    Shape shape = t.shape(), strides = t.strides();
    const int64_t stride = dim < nd ? t.size(dim) * t.strides()[size_t(dim)] : 1;
    shape.insert(shape.begin() + dim, 1);
    strides.insert(strides.begin() + dim, stride);
    return reshaping_view("unsqueeze", t, std::move(shape), std::move(strides));
}

Tensor swapaxis(const Tensor& t, int64_t d1, int64_t d2) { return transpose(t, d1, d2); }

Tensor diagonal(const Tensor& t, int64_t offset, int64_t d1, int64_t d2) {
    Tensor out = diagonal_view(t, offset, d1, d2);
    if (needs_grad({&t}))
        record("diagonal", {&out}, {t}, [shape = t.shape(), offset, d1, d2](const GradList& g) -> GradList {
            return {diagonal_backward(g[0], shape, offset, d1, d2)};
        });
    return out;
}

Tensor make_contiguous(const Tensor& t) {
    Tensor out = t.is_contiguous() && !t.is_conj() ? t.view_with(t.shape(), t.strides(), t->offset)
                                                   : clone_contiguous(t);
    if (needs_grad({&t})) record("contiguous", {&out}, {t}, [](const GradList& g) -> GradList { return {g[0]}; });
    return out;
}

// ---- copies that rearrange -------------------------------------------------------

Tensor flip(const Tensor& t, const std::vector<int64_t>& dims) {
    const int64_t nd = t.dim();
    std::vector<char> seen(size_t(std::max<int64_t>(nd, 1)), 0);
    Shape strides = t.strides();
    int64_t offset = t->offset;
    for (int64_t d : dims) {
        const int64_t w = wrap_dim(d, nd);
        TV_CHECK(!seen[size_t(w)], ValueError, "flip: axis " + std::to_string(w) + " appears more than once");
        seen[size_t(w)] = 1;
        if (nd > 0 && t.size(w) > 1) {  // walk the axis backwards
            offset += (t.size(w) - 1) * strides[size_t(w)];
            strides[size_t(w)] = -strides[size_t(w)];
        }
    }
    const Tensor view = t.numel() > 0 ? t.view_with(t.shape(), strides, offset) : t;
    Tensor out = nd > 0 && t.numel() > 1 && strides.back() == -1 && !t.is_conj() ? copy_reversed_rows(view)
                                                                                  : clone_contiguous(view);
    if (needs_grad({&t}))
        record("flip", {&out}, {t}, [dims](const GradList& g) -> GradList { return {flip(g[0], dims)}; });
    return out;
}

Tensor roll(const Tensor& t, const std::vector<int64_t>& shifts, const std::vector<int64_t>& dims) {
    const int64_t nd = t.dim();
    if (dims.empty() || nd == 0) {
        for (int64_t d : dims) wrap_dim(d, nd);
        TV_CHECK(shifts.size() == 1, ValueError,
                 "roll: rolling the flattened tensor takes exactly one shift, got " + std::to_string(shifts.size()));
        return reshape(roll(reshape(t, {-1}), shifts, {0}), t.shape());
    }
    TV_CHECK(shifts.size() == dims.size() || shifts.size() == 1, ValueError,
             "roll: got " + std::to_string(shifts.size()) + " shifts for " + std::to_string(dims.size()) +
                 " axes; give one shift per axis or a single shift for all of them");
    // Net shift per axis, in [0, size): each shift is reduced before the sum,
    // which then cannot overflow.
    std::vector<int64_t> shift(size_t(nd), 0);
    for (size_t i = 0; i < dims.size(); ++i) {
        const int64_t w = wrap_dim(dims[i], nd), n = t.size(w);
        const int64_t s = shifts.size() == 1 ? shifts[0] : shifts[i];
        if (n > 0) shift[size_t(w)] = (shift[size_t(w)] + (s % n + n) % n) % n;
    }
    std::vector<int64_t> axes;
    for (int64_t d = 0; d < nd; ++d)
        if (shift[size_t(d)] != 0) axes.push_back(d);
    Tensor out = empty(t.shape(), t.dtype(), t.device());
    // Each rolled axis splits into a head block [0, n-s) that moves to [s, n)
    // and a tail block [n-s, n) that moves to [0, s): copy every combination.
    const size_t k = axes.size();
    std::vector<std::pair<Tensor, Tensor>> pieces;
    for (uint64_t mask = 0; mask < (uint64_t(1) << k); ++mask) {
        Tensor src = t, dst = out;
        for (size_t j = 0; j < k; ++j) {
            const int64_t d = axes[j], n = t.size(d), s = shift[size_t(d)];
            if (mask >> j & 1) {
                src = slice_view(src, d, n - s, s);
                dst = slice_view(dst, d, 0, s);
            } else {
                src = slice_view(src, d, 0, n - s);
                dst = slice_view(dst, d, s, n - s);
            }
        }
        pieces.emplace_back(dst, src);
    }
    copy_pieces(pieces);
    if (needs_grad({&t})) {
        std::vector<int64_t> back_shifts, back_dims;
        for (int64_t d : axes) {
            back_shifts.push_back(-shift[size_t(d)]);
            back_dims.push_back(d);
        }
        record("roll", {&out}, {t}, [back_shifts, back_dims](const GradList& g) -> GradList {
            return {back_dims.empty() ? g[0] : roll(g[0], back_shifts, back_dims)};
        });
    }
    return out;
}

Tensor tile(const Tensor& t, const std::vector<int64_t>& reps) {
    for (int64_t r : reps)
        TV_CHECK(r >= 0, ValueError, "tile: repetitions must be non-negative, got " + std::to_string(r));
    const int64_t nd = std::max(t.dim(), int64_t(reps.size()));
    const int64_t pt = nd - t.dim(), pr = nd - int64_t(reps.size());  // leading 1s added to each
    // Interleaved shape [r0, s0, r1, s1, ...]: the input repeats along the r axes (stride 0).
    Shape big(size_t(2 * nd), 1), src_strides(size_t(2 * nd), 0), out_shape(size_t(nd), 1);
    for (int64_t i = 0; i < nd; ++i) {
        const int64_t s = i >= pt ? t.size(i - pt) : 1;
        const int64_t r = i >= pr ? reps[size_t(i - pr)] : 1;
        big[size_t(2 * i)] = r;
        big[size_t(2 * i + 1)] = s;
        if (i >= pt) src_strides[size_t(2 * i + 1)] = t.strides()[size_t(i - pt)];
        out_shape[size_t(i)] = checked_mul(r, s, "tile", "repetitions times size");
    }
    Tensor out = empty(out_shape, t.dtype(), t.device());
    fill_view(out.view_with(big, contiguous_strides(big), 0), t.view_with(big, src_strides, t->offset));
    if (needs_grad({&t}))
        record("tile", {&out}, {t}, [big, in = t.shape(), nd](const GradList& g) -> GradList {
            if (nd == 0) return {g[0]};
            std::vector<int64_t> rep_axes;
            for (int64_t i = 0; i < nd; ++i) rep_axes.push_back(2 * i);
            return {reshape(sum(reshape(g[0], big), rep_axes, false), in)};
        });
    return out;
}

Tensor triu(const Tensor& t, int64_t k) { return band("triu", t, k, true); }
Tensor tril(const Tensor& t, int64_t k) { return band("tril", t, k, false); }

// ---- joining and padding -------------------------------------------------------------

Tensor cat(const std::vector<Tensor>& tensors, int64_t dim) {
    TV_CHECK(!tensors.empty(), ValueError, "cat: expected a non-empty list of tensors");
    DType dtype = tensors[0].dtype();
    for (size_t i = 0; i < tensors.size(); ++i) {
        TV_CHECK(tensors[i].dim() > 0, ValueError,
                 "cat: zero-dimensional tensor (at position " + std::to_string(i) + ") cannot be concatenated");
        dtype = promote(dtype, tensors[i].dtype());
    }
    const Tensor* ref = &tensors[0];
    for (const Tensor& t : tensors)
        if (!legacy_empty(t)) {
            ref = &t;
            break;
        }
    const int64_t nd = ref->dim();
    dim = wrap_dim(dim, nd);
    Shape shape = ref->shape();
    shape[size_t(dim)] = 0;
    for (size_t i = 0; i < tensors.size(); ++i) {
        const Tensor& t = tensors[i];
        if (legacy_empty(t) && &t != ref) continue;
        TV_CHECK(t.dim() == nd, ValueError,
                 "cat: tensors must have the same number of dimensions: got " + std::to_string(nd) + " and " +
                     std::to_string(t.dim()) + " (tensor " + std::to_string(i) + ")");
        for (int64_t d = 0; d < nd; ++d)
            TV_CHECK(d == dim || t.size(d) == ref->size(d), ValueError,
                     "cat: sizes of tensors must match except in dimension " + std::to_string(dim) +
                         ": expected size " + std::to_string(ref->size(d)) + " but got size " +
                         std::to_string(t.size(d)) + " for tensor " + std::to_string(i) + " in the list");
        shape[size_t(dim)] = checked_add(shape[size_t(dim)], t.size(dim), "cat", "joined size");
    }
    Tensor out = empty(shape, dtype, ref->device());
    std::vector<int64_t> starts(tensors.size(), -1);  // -1: skipped
    std::vector<std::pair<Tensor, Tensor>> pieces;
    int64_t at = 0;
    for (size_t i = 0; i < tensors.size(); ++i) {
        const Tensor& t = tensors[i];
        if (legacy_empty(t) && &t != ref) continue;
        starts[i] = at;
        pieces.emplace_back(slice_view(out, dim, at, t.size(dim)), t);
        at += t.size(dim);
    }
    copy_pieces(pieces);
    if (needs_grad(tensors)) {
        std::vector<int64_t> sizes;
        std::vector<char> wanted;
        for (const Tensor& t : tensors) {
            sizes.push_back(t.dim() > dim ? t.size(dim) : 0);
            wanted.push_back(t.requires_grad());
        }
        auto node = std::make_shared<FunctionNode>("cat", [dim, starts, sizes, wanted](const GradList& g) -> GradList {
            GradList grads(starts.size());
            for (size_t i = 0; i < starts.size(); ++i) {
                if (!wanted[i]) continue;
                grads[i] = starts[i] < 0 ? zeros({0}, g[0].dtype(), g[0].device())
                                         : narrow(g[0], dim, starts[i], sizes[i]);
            }
            return grads;
        });
        attach(node, {&out}, tensors);
    }
    return out;
}

Tensor stack(const std::vector<Tensor>& tensors, int64_t dim) {
    TV_CHECK(!tensors.empty(), ValueError, "stack: expected a non-empty list of tensors");
    for (size_t i = 1; i < tensors.size(); ++i)
        TV_CHECK(tensors[i].shape() == tensors[0].shape(), ValueError,
                 "stack: all tensors must have the same shape, but tensor 0 has shape " +
                     shape_str(tensors[0].shape()) + " and tensor " + std::to_string(i) + " has shape " +
                     shape_str(tensors[i].shape()));
    dim = wrap_dim(dim, tensors[0].dim() + 1);
    std::vector<Tensor> parts;
    parts.reserve(tensors.size());
    for (const Tensor& t : tensors) parts.push_back(unsqueeze(t, dim));
    return cat(parts, dim);
}

Tensor constant_pad_nd(const Tensor& t, const std::vector<int64_t>& pad, const FillValue& value) {
    const int64_t nd = t.dim();
    TV_CHECK(pad.size() % 2 == 0, ValueError,
             "constant_pad_nd: padding takes (before, after) pairs, got an odd number of values (" +
                 std::to_string(pad.size()) + ")");
    TV_CHECK(int64_t(pad.size() / 2) <= nd, ValueError,
             "constant_pad_nd: " + std::to_string(pad.size() / 2) + " pairs of padding for a tensor with " +
                 std::to_string(nd) + " dimensions");
    const Tensor fill = scalar_tensor(value, t.dtype(), t.device());
    Shape shape = t.shape();
    for (size_t i = 0; i < pad.size() / 2; ++i) {
        const int64_t d = nd - 1 - int64_t(i);
        // Summed in 128 bits: a large pad and a large crop may cancel. The
        // smallest int64 has no negation (the gradient pads by -pad).
        TV_CHECK(pad[2 * i] != INT64_MIN && pad[2 * i + 1] != INT64_MIN, ValueError,
                 "constant_pad_nd: padding of dimension " + std::to_string(d) + " is out of range");
        const __int128 size = __int128(t.size(d)) + pad[2 * i] + pad[2 * i + 1];
        TV_CHECK(size <= INT64_MAX, ValueError,
                 "constant_pad_nd: padding of dimension " + std::to_string(d) +
                     " too large: the size does not fit in 64 bits");
        TV_CHECK(size >= 0, ValueError,
                 "constant_pad_nd: padding (" + std::to_string(pad[2 * i]) + ", " + std::to_string(pad[2 * i + 1]) +
                     ") of dimension " + std::to_string(d) + " with size " + std::to_string(t.size(d)) +
                     " gives a negative size");
        shape[size_t(d)] = int64_t(size);
    }
    Tensor out = empty(shape, t.dtype(), t.device());
    if (nd > 0 && !t.is_conj())
        pad_rows(t, out, pad, fill);
    else
        pad_by_views(t, out, pad, fill);
    if (needs_grad({&t}))
        record("constant_pad_nd", {&out}, {t}, [pad](const GradList& g) -> GradList {
            std::vector<int64_t> back(pad.size());
            for (size_t i = 0; i < pad.size(); ++i) back[i] = -pad[i];
            return {constant_pad_nd(g[0], back, FillValue::of_double(0.0))};
        });
    return out;
}


Tensor pad_sequence(const std::vector<Tensor>& seqs, bool batch_first, const FillValue& padding_value) {
    TV_CHECK(!seqs.empty(), ValueError, "pad_sequence: received an empty list of sequences");
    TV_CHECK(seqs[0].dim() >= 1, ValueError, "pad_sequence: sequences must have shape (L, *), got a 0-d tensor");
    const Shape trailing(seqs[0].shape().begin() + 1, seqs[0].shape().end());
    DType dtype = seqs[0].dtype();
    int64_t max_len = 0;
    for (size_t i = 0; i < seqs.size(); ++i) {
        const Tensor& s = seqs[i];
        TV_CHECK(s.dim() >= 1 && Shape(s.shape().begin() + 1, s.shape().end()) == trailing, ValueError,
                 "pad_sequence: sequence " + std::to_string(i) + " has shape " + shape_str(s.shape()) +
                     " but sequence 0 has shape " + shape_str(seqs[0].shape()) +
                     "; all must agree after the first axis");
        dtype = promote(dtype, s.dtype());
        max_len = std::max(max_len, s.size(0));
    }
    const int64_t batch = int64_t(seqs.size());
    const int64_t bax = batch_first ? 0 : 1, lax = 1 - bax;  // batch and length axes
    Shape shape{batch_first ? batch : max_len, batch_first ? max_len : batch};
    shape.insert(shape.end(), trailing.begin(), trailing.end());
    Tensor out = empty(shape, dtype, seqs[0].device());
    const Tensor fill = scalar_tensor(padding_value, dtype, seqs[0].device());
    // Row i of the batch seen as a (L, *) tensor.
    Shape row_shape = shape, row_strides = out.strides();
    row_shape.erase(row_shape.begin() + bax);
    row_strides.erase(row_strides.begin() + bax);
    std::vector<std::pair<Tensor, Tensor>> pieces;
    for (int64_t i = 0; i < batch; ++i) {
        const Tensor row = out.view_with(row_shape, row_strides, i * out.strides()[size_t(bax)]);
        const int64_t len = seqs[size_t(i)].size(0);
        pieces.emplace_back(slice_view(row, 0, 0, len), seqs[size_t(i)]);
        pieces.emplace_back(slice_view(row, 0, len, max_len - len), fill);
    }
    copy_pieces(pieces);
    if (needs_grad(seqs)) {
        std::vector<int64_t> lens;
        std::vector<char> wanted;
        for (const Tensor& s : seqs) {
            lens.push_back(s.size(0));
            wanted.push_back(s.requires_grad());
        }
        auto node = std::make_shared<FunctionNode>(
            "pad_sequence", [lens, wanted, bax, lax](const GradList& g) -> GradList {
                GradList grads(lens.size());
                for (size_t i = 0; i < lens.size(); ++i)
                    if (wanted[i])
                        grads[i] = squeeze(narrow(narrow(g[0], bax, int64_t(i), 1), lax, 0, lens[i]), {bax});
                return grads;
            });
        attach(node, {&out}, seqs);
    }
    return out;
}

}  // namespace tv
