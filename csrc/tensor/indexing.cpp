// Indexing kernels and their backward formulas (see indexing.h).
//
// Two walks do all the data movement:
//  - the plan walk (index_read / index_scatter_add / index_write_): a plan's
//    positions split into three offset sequences, pre (Range axes before the
//    zipped axis), adv (the zipped axis) and post (Range axes after it), so
//    element [p, j, k] of the result lives at base + pre[p] + adv[j] + post[k];
//  - the row walk (gather / scatter / scatter_add): the positions of an index
//    tensor visited in rows along `dim`.
// Writes are split over threads so that two threads never touch one target
// element: a plan write splits over (p, k), a row write over whole rows.
#include "core/graph.h"
#include "tensor/indexing.h"

#include <atomic>
#include <memory>

#include "core/checked_size.h"
#include "core/iterator.h"
#include "tensor/ops.h"

namespace tv {

namespace {

// ---- offset sequences -------------------------------------------------------------

// Element offsets of a row-major walk over some axes: arithmetic when the
// axes coalesce into one, a table otherwise.
struct OffsetSeq {
    int64_t n = 1, stride = 0;
    std::vector<int64_t> table;
    bool arith() const { return table.empty(); }
    int64_t operator[](int64_t i) const { return table.empty() ? i * stride : table[size_t(i)]; }
};

// dims: (length, element stride) pairs, outermost first.
OffsetSeq make_seq(std::vector<std::pair<int64_t, int64_t>> dims) {
    OffsetSeq s;
    std::vector<std::pair<int64_t, int64_t>> c;
    for (auto [len, st] : dims) {
        s.n *= len;
        if (len == 1) continue;
        if (!c.empty() && c.back().second == st * len) {
            c.back() = {c.back().first * len, st};
            continue;
        }
        c.emplace_back(len, st);
    }
    if (s.n == 0 || c.empty()) return s;
    if (c.size() == 1) {
        s.stride = c[0].second;
        return s;
    }
    s.table.resize(size_t(s.n));
    int64_t filled = 1;
    s.table[0] = 0;
    for (auto it = c.rbegin(); it != c.rend(); ++it) {  // innermost axis varies fastest
        for (int64_t i = it->first - 1; i >= 0; --i)
            for (int64_t q = 0; q < filled; ++q) s.table[size_t(i * filled + q)] = s.table[size_t(q)] + i * it->second;
        filled *= it->first;
    }
    return s;
}

// The plan's positions for a tensor with the given strides and offset.
struct PlanWalk {
    int64_t base = 0;
    OffsetSeq pre, post;
    const int64_t* adv = nullptr;  // L offsets: a group's own positions when they already are offsets
    std::unique_ptr<int64_t[]> adv_own;
    int64_t P = 1, L = 0, K = 1;
};

// Offset of a flat position within a group's axes, for the given layout.
struct GroupLayout {
    const IndexPlan::Group& g;
    const Shape& shape;
    const Shape& strides;
    bool joint = true;  // the group's axes are laid out as one: flat position times the last stride
    GroupLayout(const IndexPlan::Group& grp, const Shape& sh, const Shape& st) : g(grp), shape(sh), strides(st) {
        for (int a = g.first; a + 1 < g.first + g.naxes; ++a)
            if (strides[size_t(a)] != strides[size_t(a + 1)] * shape[size_t(a + 1)]) joint = false;
    }
    int64_t operator()(int64_t pos) const {
        if (g.naxes == 0) return 0;
        if (joint) return pos * strides[size_t(g.first + g.naxes - 1)];
        int64_t off = 0;
        for (int a = g.first + g.naxes - 1; a >= g.first; --a) {
            off += (pos % shape[size_t(a)]) * strides[size_t(a)];
            pos /= shape[size_t(a)];
        }
        return off;
    }
};

PlanWalk plan_walk(const IndexPlan& plan, const Shape& strides, int64_t offset) {
    PlanWalk w;
    w.base = offset;
    std::vector<std::pair<int64_t, int64_t>> pre, post;
    int r = 0;
    for (size_t a = 0; a < plan.axes.size(); ++a) {
        const IndexPlan::Axis& ax = plan.axes[a];
        if (ax.kind == IndexPlan::AxisKind::Listed) continue;
        w.base += ax.start * strides[a];  // 0 for an empty range
        if (ax.kind == IndexPlan::AxisKind::Range)
            (r++ < plan.adv_at ? pre : post).emplace_back(ax.len, ax.step * strides[a]);
    }
    w.pre = make_seq(std::move(pre));
    w.post = make_seq(std::move(post));
    w.P = w.pre.n;
    w.K = w.post.n;
    w.L = plan.adv_len;
    // One group laid out as one axis of unit stride: its flat positions are the offsets.
    if (plan.groups.size() == 1 && int64_t(plan.groups[0].pos.size()) == w.L) {
        const GroupLayout layout(plan.groups[0], plan.in_shape, strides);
        if (layout.joint && (layout.g.naxes == 0 || strides[size_t(layout.g.first + layout.g.naxes - 1)] == 1)) {
            w.adv = plan.groups[0].pos.data();
            return w;
        }
    }
    w.adv_own = std::make_unique_for_overwrite<int64_t[]>(size_t(w.L));
    int64_t* adv = w.adv_own.get();
    for (size_t gi = 0; gi < plan.groups.size(); ++gi) {
        const IndexPlan::Group& g = plan.groups[gi];
        const bool repeat = g.pos.size() == 1, first = gi == 0;
        const GroupLayout layout(g, plan.in_shape, strides);
        parallel_for(0, w.L, kGrainSize, [&](int64_t b, int64_t e) {
            for (int64_t j = b; j < e; ++j) {
                const int64_t off = layout(g.pos[repeat ? 0 : size_t(j)]);
                adv[j] = first ? off : adv[j] + off;
            }
        });
    }
    if (plan.groups.empty()) std::fill(adv, adv + w.L, int64_t(0));
    w.adv = adv;
    return w;
}

// out[(p*L + j)*K + k] = x[base + pre[p] + adv[j] + post[k]]; split over result rows.
template <class T>
void walk_gather(const T* x, T* out, const PlanWalk& w) {
    const int64_t rows = w.P * w.L, K = w.K;
    parallel_for(0, rows, std::max<int64_t>(1, kGrainSize / std::max<int64_t>(K, 1)), [&](int64_t b, int64_t e) {
        int64_t p = b / w.L, j = b % w.L;
        const T* xp = x + w.base + w.pre[p];
        for (int64_t r = b; r < e; ++r) {
            const T* src = xp + w.adv[j];
            T* dst = out + r * K;
            if (K == 1) {
                dst[0] = src[0];
            } else if (!w.post.arith()) {
                for (int64_t k = 0; k < K; ++k) dst[k] = src[w.post.table[size_t(k)]];
            } else if (w.post.stride == 1) {
                for (int64_t k = 0; k < K; ++k) dst[k] = src[k];
            } else {
                const int64_t s = w.post.stride;
                for (int64_t k = 0; k < K; ++k) dst[k] = src[k * s];
            }
            if (++j == w.L && r + 1 < e) {
                j = 0;
                xp = x + w.base + w.pre[++p];
            }
        }
    });
}

// x[base + pre[p] + adv[j] + post[k]] (op)= v[(p*L + j)*K + k]. Threads own
// disjoint (p, k) and walk all j in order, so repeated positions are summed
// without races, and plain writes end with the last one.
template <class T, bool Add>
void walk_put(T* x, const T* v, const PlanWalk& w) {
    const int64_t L = w.L, K = w.K;
    auto put = [](T& dst, const T& val) {
        if constexpr (Add)
            dst = T(opmath_t<T>(dst) + opmath_t<T>(val));
        else
            dst = val;
    };
    parallel_for(0, w.P * K, std::max<int64_t>(1, kGrainSize / std::max<int64_t>(L, 1)), [&](int64_t b, int64_t e) {
        for (int64_t q = b; q < e;) {
            const int64_t p = q / K, k0 = q % K, k1 = std::min(K, k0 + (e - q));
            T* xb = x + w.base + w.pre[p];
            for (int64_t j = 0; j < L; ++j) {
                T* dst = xb + w.adv[j];
                const T* src = v + (p * L + j) * K;
                if (w.post.arith()) {
                    const int64_t s = w.post.stride;
                    for (int64_t k = k0; k < k1; ++k) put(dst[k * s], src[k]);
                } else {
                    for (int64_t k = k0; k < k1; ++k) put(dst[w.post.table[size_t(k)]], src[k]);
                }
            }
            q += k1 - k0;
        }
    });
}

// The view a basic plan selects.
Tensor basic_view(const Tensor& t, const IndexPlan& plan) {
    Shape shape, strides;
    shape.reserve(plan.out_shape.size());
    strides.reserve(plan.out_shape.size());
    int64_t off = t->offset;
    for (size_t a = 0; a < plan.axes.size(); ++a) {
        const IndexPlan::Axis& ax = plan.axes[a];
        off += ax.start * t.strides()[a];
        if (ax.kind == IndexPlan::AxisKind::Range) {
            shape.push_back(ax.len);
            strides.push_back(ax.step * t.strides()[a]);
        }
    }
    if (shape.size() != plan.out_shape.size()) {  // every axis removed: shape [1]
        shape.assign(1, 1);
        strides.assign(1, 1);
    }
    return t.view_with(std::move(shape), std::move(strides), off);
}

// Drops leading unit axes of a value beyond `ndim` axes (numpy assignment).
Tensor strip_leading_ones(const Tensor& v, size_t ndim) {
    size_t drop = 0;
    while (v.shape().size() - drop > ndim && v.shape()[drop] == 1) ++drop;
    if (drop == 0) return v;
    return v.view_with(Shape(v.shape().begin() + long(drop), v.shape().end()),
                       Shape(v.strides().begin() + long(drop), v.strides().end()), v->offset);
}

// `v` broadcast to `shape` as a dense tensor of `dtype` without pending conjugation.
Tensor dense_value(const Tensor& v, const Shape& shape, DType dtype) {
    if (v.shape() == shape && v.dtype() == dtype && !v.is_conj() && v.is_contiguous()) return v;
    Tensor out = empty(shape, dtype, v.device());
    copy_into(out, strip_leading_ones(v, shape.size()));
    return out;
}

// A copy of g with the plan's region set to zero (gradient of a written-over tensor).
Tensor zero_region(const Tensor& g, const IndexPlanPtr& plan) {
    Tensor out = clone(g, 0);
    index_write_(out, plan, zeros({}, g.dtype(), g.device()), "index_zero");
    return out;
}

void check_index_dtype(const Tensor& index, const char* op) {
    if (index.dtype() != DType::Int32 && index.dtype() != DType::Int64)
        throw TypeError(std::string(op) + ": index tensors must be int32 or int64, got " + dtype_name(index.dtype()));
}

// Calls each(p) with p pointing at the int32/int64 index tensor's values in row-major order.
template <class F>
void read_positions(const Tensor& index, const char* op, F&& each) {
    check_index_dtype(index, op);
    const Tensor c = contiguous(index);
    dispatch<dtypes::bit(DType::Int32) | dtypes::bit(DType::Int64)>(c.dtype(), op, [&](auto tag) {
        using I = typename decltype(tag)::type;
        each(c.data_as<I>());
    });
}

// ---- row walk (gather / scatter) ---------------------------------------------------

// Visits the positions of an index shape row by row along `dim`. For each run
// f(offs, i0, i1) gets the element offsets of the row start for every operand
// (from its strides) and the range of positions along dim. Operands' strides
// are taken on the index's coordinates, except along dim where f decides.
template <size_t N, class F>
void walk_rows(const Shape& ishape, int64_t dim, const std::array<const Shape*, N>& strides, bool split_rows,
               const F& f) {
    const int nd = int(ishape.size());
    const int64_t len = ishape[size_t(dim)];
    int64_t rows = 1;
    for (int d = 0; d < nd; ++d)
        if (d != dim) rows *= ishape[size_t(d)];
    if (rows == 0 || len == 0) return;
    auto row_offsets = [&](int64_t r, int64_t* offs) {
        for (size_t o = 0; o < N; ++o) offs[o] = 0;
        for (int d = nd - 1; d >= 0; --d) {
            if (d == dim) continue;
            const int64_t c = r % ishape[size_t(d)];
            r /= ishape[size_t(d)];
            for (size_t o = 0; o < N; ++o) offs[o] += c * (*strides[o])[size_t(d)];
        }
    };
    if (split_rows) {
        parallel_for(0, rows * len, kGrainSize, [&](int64_t b, int64_t e) {
            int64_t offs[N];
            for (int64_t q = b; q < e;) {
                const int64_t r = q / len, i0 = q % len, i1 = std::min(len, i0 + (e - q));
                row_offsets(r, offs);
                f(offs, i0, i1);
                q += i1 - i0;
            }
        });
    } else {
        parallel_for(0, rows, std::max<int64_t>(1, kGrainSize / len), [&](int64_t b, int64_t e) {
            int64_t offs[N];
            for (int64_t r = b; r < e; ++r) {
                row_offsets(r, offs);
                f(offs, 0, len);
            }
        });
    }
}

// Out-of-range positions found inside a parallel loop; raised after it.
struct BadPosition {
    std::atomic<bool> hit{false};
    int64_t value = 0, axis = 0;
    void set(int64_t v, int64_t ax = 0) {
        bool expected = false;
        if (hit.compare_exchange_strong(expected, true)) {
            value = v;
            axis = ax;
        }
    }
    void raise_if_hit(int64_t dim, int64_t size) const {
        if (hit.load())
            throw IndexError("index " + std::to_string(value) + " is out of bounds for dimension " +
                             std::to_string(dim) + " with size " + std::to_string(size));
    }
};

// A 0-d tensor as a one-element 1-d view (gather/scatter treat it so).
Tensor at_least_1d(const Tensor& t) { return t.dim() ? t : t.view_with({1}, {1}, t->offset); }

void check_gather_shapes(const Tensor& t, const Tensor& index, int64_t dim, const char* op, const char* what) {
    TV_CHECK(index.dim() == t.dim(), ValueError,
             std::string(op) + ": index must have the same number of dimensions as " + what + " (" +
                 std::to_string(index.dim()) + " vs " + std::to_string(t.dim()) + ")");
    for (int64_t d = 0; d < t.dim(); ++d)
        TV_CHECK(d == dim || index.size(d) <= t.size(d), ValueError,
                 std::string(op) + ": index " + shape_str(index.shape()) + " is larger than " + what + " " +
                     shape_str(t.shape()) + " on dimension " + std::to_string(d));
}

enum class ScatterMode { Write, Add };

// out <- out with src scattered along dim at index (out is a fresh dense tensor).
void scatter_kernel(const Tensor& out, int64_t dim, const Tensor& index, const Tensor& src, ScatterMode mode,
                    const char* op) {
    const Tensor o = at_least_1d(out), x = at_least_1d(index), s = at_least_1d(src);
    const int64_t n = o.size(dim), os = o.strides()[size_t(dim)], xs = x.strides()[size_t(dim)],
                  ss = s.strides()[size_t(dim)];
    BadPosition bad;
    auto body = [&](auto ttag, auto itag) {
        using T = typename decltype(ttag)::type;
        using I = typename decltype(itag)::type;
        T* op_ = o.data_as<T>();
        const T* sp = s.data_as<T>();
        const I* xp = x.data_as<I>();
        walk_rows<3>(x.shape(), dim, {&o.strides(), &s.strides(), &x.strides()}, false,
                     [&, n, xs, os, ss, add = mode == ScatterMode::Add](const int64_t* offs, int64_t i0, int64_t i1) {
                         T* orow = op_ + offs[0];
                         const T* srow = sp + offs[1];
                         const I* xrow = xp + offs[2];
                         for (int64_t i = i0; i < i1; ++i) {
                             const int64_t raw = int64_t(xrow[i * xs]), v = raw < 0 ? raw + n : raw;
                             if (v < 0 || v >= n) [[unlikely]] {
                                 bad.set(raw);
                                 continue;
                             }
                             T& dst = orow[v * os];
                             if (add)
                                 dst = T(opmath_t<T>(dst) + opmath_t<T>(srow[i * ss]));
                             else
                                 dst = srow[i * ss];
                         }
                     });
    };
    const uint32_t allowed = dtypes::All;
    dispatch<allowed>(o.dtype(), op, [&](auto ttag) {
        using T = typename decltype(ttag)::type;
        if constexpr (std::is_same_v<T, bool>) {
            if (mode == ScatterMode::Add) throw_unsupported_dtype(op, DType::Bool);
        }
        dispatch<dtypes::bit(DType::Int32) | dtypes::bit(DType::Int64)>(x.dtype(), op,
                                                                         [&](auto itag) { body(ttag, itag); });
    });
    bad.raise_if_hit(dim, n);
}

// Gradient of a scatter source: the gathered values, placed in a zero tensor
// of the source's shape when the index covers only part of it.
Tensor grad_for_source(const Tensor& gathered, const Shape& src_shape) {
    if (gathered.shape() == src_shape) return gathered;
    auto plan = std::make_shared<IndexPlan>();
    plan->in_shape = src_shape;
    plan->out_shape = gathered.shape();
    for (int64_t len : gathered.shape()) plan->axes.push_back({IndexPlan::AxisKind::Range, 0, 1, len});
    return index_scatter_add(gathered, plan);
}

Tensor scatter_impl(const Tensor& input, int64_t dim, const Tensor& index, const Tensor& src, ScatterMode mode,
                    const char* op) {
    check_index_dtype(index, op);
    dim = wrap_dim(dim, input.dim());
    check_gather_shapes(input, index, dim, op, "the input");
    TV_CHECK(src.dim() == index.dim(), ValueError,
             std::string(op) + ": src must have the same number of dimensions as index");
    for (int64_t d = 0; d < src.dim(); ++d)
        TV_CHECK(index.size(d) <= src.size(d), ValueError,
                 std::string(op) + ": index " + shape_str(index.shape()) + " is larger than src " +
                     shape_str(src.shape()) + " on dimension " + std::to_string(d));
    Tensor out = clone_contiguous(input);
    scatter_kernel(out, dim, index, cast(src, input.dtype()), mode, op);
    if (needs_grad({&input, &src})) {
        const bool need_in = input.requires_grad(), need_src = src.requires_grad();
        record(op, {&out}, {input, src},
               [dim, index, mode, need_in, need_src, src_shape = src.shape()](const GradList& g) -> GradList {
                   Tensor gi, gs;
                   if (need_in)
                       gi = mode == ScatterMode::Add ? g[0]
                                                     : scatter(g[0], dim, index, zeros(index.shape(), g[0].dtype()));
                   if (need_src) gs = grad_for_source(gather(g[0], dim, index), src_shape);
                   return {gi, gs};
               });
    }
    return out;
}

std::shared_ptr<IndexPlan> adv_plan(const Tensor& data, int64_t n, int64_t m, int64_t k, const Shape& mshape, const Shape& strides,
                      const Tensor& c_indice, const char* op) {
    TV_CHECK(m >= 0 && m <= data.dim() && m <= kMaxDims, ValueError,
             std::string(op) + ": m = " + std::to_string(m) + " for a tensor of " + std::to_string(data.dim()) + " dimensions");
    TV_CHECK(n >= 0, ValueError, std::string(op) + ": negative n");
    // n positions of k elements each, m index rows: every product must fit (n * k is the result's size).
    checked_mul(n, k, op, "n * k");
    checked_mul(m, n, op, "m * n");
    const Shape lead(data.shape().begin(), data.shape().begin() + m);
    TV_CHECK(mshape == lead, ValueError,
             std::string(op) + ": mshape " + shape_str(mshape) + " does not match the leading axes of data " + shape_str(lead));
    int64_t tail = 1;
    for (int64_t d = m; d < data.dim(); ++d) tail *= data.size(d);
    TV_CHECK(k == tail, ValueError,
             std::string(op) + ": k = " + std::to_string(k) + " but the trailing axes of data hold " + std::to_string(tail));
    const Shape flat = contiguous_strides(mshape);  // row-major strides within the m axes
    TV_CHECK(int64_t(strides.size()) == m, ValueError, std::string(op) + ": expected " + std::to_string(m) + " strides");
    for (int64_t i = 0; i < m; ++i)
        TV_CHECK(strides[size_t(i)] == flat[size_t(i)] * k, ValueError,
                 std::string(op) + ": strides " + shape_str(strides) + " are not the row-major strides of data's leading axes");
    TV_CHECK(c_indice.numel() == m * n && (m == 0 || c_indice.dim() == 0 || c_indice.size(0) == m), ValueError,
             std::string(op) + ": c_indice of shape " + shape_str(c_indice.shape()) + " does not hold " + std::to_string(m) +
                 " rows of " + std::to_string(n) + " positions");

    auto plan = std::make_shared<IndexPlan>();
    plan->in_shape = data.shape();
    plan->axes.resize(size_t(data.dim()));
    for (int64_t d = 0; d < data.dim(); ++d) {
        IndexPlan::Axis& ax = plan->axes[size_t(d)];
        if (d < m)
            ax.kind = IndexPlan::AxisKind::Listed;
        else
            ax.len = data.size(d);
    }
    plan->adv_len = n;
    if (m > 0) {
        IndexPlan::Group g;
        g.first = 0;
        g.naxes = int(m);
        g.pos.resize(size_t(n));
        BadPosition bad;
        read_positions(c_indice, op, [&](const auto* c) {
            int64_t* pos = g.pos.data();
            parallel_for(0, n, kGrainSize, [&](int64_t b, int64_t e) {
                // Locals, so the stores to pos cannot be taken to alias them.
                int64_t size[kMaxDims], fs[kMaxDims];
                const int64_t mm = m, nn = n;
                for (int64_t i = 0; i < mm; ++i) size[i] = mshape[size_t(i)], fs[i] = flat[size_t(i)];
                for (int64_t j = b; j < e; ++j) {
                    int64_t off = 0;
                    for (int64_t i = 0; i < mm; ++i) {
                        const int64_t raw = int64_t(c[i * nn + j]);
                        const int64_t v = raw < 0 ? raw + size[i] : raw;
                        if (v < 0 || v >= size[i]) bad.set(raw, i);
                        off += v * fs[i];
                    }
                    pos[j] = off;
                }
            });
        });
        if (bad.hit.load()) bad.raise_if_hit(bad.axis, mshape[size_t(bad.axis)]);
        plan->groups.push_back(std::move(g));
    }
    return plan;
}

IndexPlanPtr mask_plan(const Tensor& data, const Tensor& mask, const char* op) {
    TV_CHECK(mask.dtype() == DType::Bool || mask.dtype() == DType::UInt8, TypeError,
             std::string(op) + ": the mask must be bool or uint8, got " + dtype_name(mask.dtype()));
    TV_CHECK(mask.shape() == data.shape(), IndexError,
             std::string(op) + ": mask of shape " + shape_str(mask.shape()) + " does not match the tensor's shape " +
                 shape_str(data.shape()));
    const Tensor mc = contiguous(mask);
    const uint8_t* mp = mc.data_as<uint8_t>();
    const int64_t N = mc.numel();

    // Count per chunk, then fill each chunk's positions at its prefix offset.
    const int64_t chunks = N < kGrainSize ? 1 : std::min<int64_t>(4 * num_threads(), N / 4096);
    const int64_t csize = chunks ? (N + chunks - 1) / chunks : 0;
    std::vector<int64_t> counts(size_t(chunks) + 1, 0);
    parallel_for(0, chunks, 1, [&](int64_t b, int64_t e) {
        for (int64_t c = b; c < e; ++c) {
            int64_t cnt = 0;
            for (int64_t i = c * csize, end = std::min(N, i + csize); i < end; ++i) cnt += mp[i] != 0;
            counts[size_t(c) + 1] = cnt;
        }
    });
    for (int64_t c = 0; c < chunks; ++c) counts[size_t(c) + 1] += counts[size_t(c)];

    auto plan = std::make_shared<IndexPlan>();
    plan->in_shape = data.shape();
    plan->axes.assign(size_t(data.dim()), IndexPlan::Axis{IndexPlan::AxisKind::Listed, 0, 1, 0});
    IndexPlan::Group g;
    g.first = 0;
    g.naxes = int(data.dim());
    g.pos.resize(size_t(counts[size_t(chunks)]));
    int64_t* pos = g.pos.data();
    parallel_for(0, chunks, 1, [&](int64_t b, int64_t e) {
        for (int64_t c = b; c < e; ++c) {
            int64_t w = counts[size_t(c)];
            for (int64_t i = c * csize, end = std::min(N, i + csize); i < end; ++i)
                if (mp[i]) pos[w++] = i;
        }
    });
    plan->adv_len = int64_t(g.pos.size());
    plan->out_shape = {plan->adv_len};
    plan->groups.push_back(std::move(g));
    return plan;
}

}  // namespace

// ---- plan-level primitives ----------------------------------------------------------

Tensor index_read(const Tensor& t, const IndexPlanPtr& plan) {
    TV_CHECK(t.shape() == plan->in_shape, ValueError,
             "index plan made for shape " + shape_str(plan->in_shape) + " applied to " + shape_str(t.shape()));
    Tensor out;
    if (!plan->advanced()) {
        out = basic_view(t, *plan);
    } else {
        out = empty(plan->out_shape, t.dtype(), t.device());
        const PlanWalk w = plan_walk(*plan, t.strides(), t->offset);
        dispatch<dtypes::All>(t.dtype(), "index", [&](auto tag) {
            using T = typename decltype(tag)::type;
            walk_gather<T>(reinterpret_cast<const T*>(t->storage->data), out.data_as<T>(), w);
        });
        out->conj = t->conj;  // raw values copied: the pending conjugation carries over
    }
    if (needs_grad({&t}))
        record("index", {&out}, {t}, [plan](const GradList& g) -> GradList { return {index_scatter_add(g[0], plan)}; });
    return out;
}

Tensor index_scatter_add(const Tensor& v, const IndexPlanPtr& plan) {
    Tensor out = zeros(plan->in_shape, v.dtype(), v.device());
    if (!plan->advanced()) {
        copy_into(basic_view(out, *plan), strip_leading_ones(v, plan->out_shape.size()));
    } else {
        const Tensor vals = dense_value(v, plan->out_shape, v.dtype());
        const PlanWalk w = plan_walk(*plan, out.strides(), 0);
        dispatch<dtypes::Numeric>(v.dtype(), "index backward", [&](auto tag) {
            using T = typename decltype(tag)::type;
            walk_put<T, true>(out.data_as<T>(), vals.data_as<T>(), w);
        });
    }
    if (needs_grad({&v}))
        record("index_scatter_add", {&out}, {v},
               [plan](const GradList& g) -> GradList { return {index_read(g[0], plan)}; });
    return out;
}

void index_write_(const Tensor& t, const IndexPlanPtr& plan, const Tensor& src, const char* op) {
    TV_CHECK(t.shape() == plan->in_shape, ValueError,
             "index plan made for shape " + shape_str(plan->in_shape) + " applied to " + shape_str(t.shape()));
    TV_CHECK(!t.is_conj(), Error, std::string(op) + ": cannot write into a lazily conjugated tensor");
    const bool recorded = needs_grad({&t, &src});
    // A leaf that requires grad may only be written with a value that carries
    // gradient itself (a padded copy filled from its input): the write then
    // becomes its history. Overwriting it with constants would silently cut
    // the parameter out of the graph.
    if (recorded && t.is_leaf() && t.requires_grad() && !src.requires_grad())
        throw Error(std::string(op) +
                    ": a leaf Variable that requires grad is being used in an in-place operation.");

    // A source sharing the target's memory is read before anything is written.
    const Tensor value = src->storage == t->storage ? clone_contiguous(src) : src;
    if (!plan->advanced()) {
        copy_into(basic_view(t, *plan), strip_leading_ones(value, plan->out_shape.size()));
    } else {
        const Tensor vals = dense_value(value, plan->out_shape, t.dtype());
        const PlanWalk w = plan_walk(*plan, t.strides(), t->offset);
        dispatch<dtypes::All>(t.dtype(), op, [&](auto tag) {
            using T = typename decltype(tag)::type;
            walk_put<T, false>(reinterpret_cast<T*>(t->storage->data), vals.data_as<T>(), w);
        });
    }
    if (!recorded) return;

    // The engine keeps one grad_fn per tensor and refuses an op whose output
    // is one of its inputs. So t's history so far moves to `old`, an alias
    // sharing its storage that takes over t's grad_fn and output_nr; the write
    // is then recorded with inputs {old, src} and output t. A leaf's pre-write
    // value is reachable by no one, so it contributes no edge.
    Tensor old = t.detach();
    if (t->grad_fn) {
        old->grad_fn = t->grad_fn;
        old->output_nr = t->output_nr;
        old->requires_grad = true;
    }
    const bool need_old = old.requires_grad(), need_src = src.requires_grad();
    const size_t src_ndim = size_t(src.dim());
    Tensor out = t;
    record(op, {&out}, {old, src.impl == t.impl ? old : src},
           [plan, need_old, need_src, src_ndim](const GradList& g) -> GradList {
               Tensor gs;
               if (need_src) {
                   gs = index_read(g[0], plan);
                   if (src_ndim > size_t(gs.dim())) {  // a source with extra leading unit axes
                       Shape s(src_ndim - size_t(gs.dim()), 1);
                       s.insert(s.end(), gs.shape().begin(), gs.shape().end());
                       gs = reshape(gs, s);
                   }
               }
               return {need_old ? zero_region(g[0], plan) : Tensor(), gs};
           });
}

// ---- kernels -------------------------------------------------------------------------

Tensor select_ndim(const Tensor& t, std::span<const IndexEntry> idx) { return index_read(t, make_index_plan(idx, t.shape())); }

void set_select_ndim(const Tensor& t, std::span<const IndexEntry> idx, const Tensor& src) {
    index_write_(t, make_index_plan(idx, t.shape()), src, "set_select_ndim");
}

Tensor select_1dim(const Tensor& t, int64_t dim, int64_t index) {
    TV_CHECK(t.dim() > 0, IndexError, "select_1dim: a 0-d tensor has no axis to select from");
    dim = wrap_dim(dim, t.dim());
    const int64_t n = t.size(dim);
    if (index < -n || index >= n)
        throw IndexError("select_1dim: index " + std::to_string(index) + " is out of bounds for dimension " +
                         std::to_string(dim) + " with size " + std::to_string(n));
    auto plan = std::make_shared<IndexPlan>();
    plan->in_shape = t.shape();
    plan->axes.resize(size_t(t.dim()));
    for (int64_t d = 0; d < t.dim(); ++d) {
        IndexPlan::Axis& ax = plan->axes[size_t(d)];
        if (d == dim) {
            ax.kind = IndexPlan::AxisKind::Fixed;
            ax.start = index < 0 ? index + n : index;
        } else {
            ax.len = t.size(d);
            plan->out_shape.push_back(ax.len);
        }
    }
    return index_read(t, plan);
}

Tensor gather(const Tensor& t, int64_t dim, const Tensor& index) {
    check_index_dtype(index, "gather");
    dim = wrap_dim(dim, t.dim());
    check_gather_shapes(t, index, dim, "gather", "the tensor");
    Tensor out = empty(index.shape(), t.dtype(), t.device());
    const Tensor o = at_least_1d(out), x = at_least_1d(index), s = at_least_1d(t);
    const int64_t n = s.size(dim), os = o.strides()[size_t(dim)], xs = x.strides()[size_t(dim)],
                  ts = s.strides()[size_t(dim)];
    BadPosition bad;
    dispatch<dtypes::All>(t.dtype(), "gather", [&](auto ttag) {
        using T = typename decltype(ttag)::type;
        dispatch<dtypes::bit(DType::Int32) | dtypes::bit(DType::Int64)>(x.dtype(), "gather", [&](auto itag) {
            using I = typename decltype(itag)::type;
            T* op = o.data_as<T>();
            const T* tp = s.data_as<T>();
            const I* xp = x.data_as<I>();
            walk_rows<3>(x.shape(), dim, {&o.strides(), &s.strides(), &x.strides()}, true,
                         [&, n, xs, os, ts](const int64_t* offs, int64_t i0, int64_t i1) {
                             T* orow = op + offs[0];
                             const T* trow = tp + offs[1];
                             const I* xrow = xp + offs[2];
                             auto at = [&](int64_t raw) -> const T* {
                                 const int64_t v = raw < 0 ? raw + n : raw;
                                 if (v < 0 || v >= n) [[unlikely]] {
                                     bad.set(raw);
                                     return nullptr;
                                 }
                                 return trow + v * ts;
                             };
                             if (xs == 1 && os == 1) {  // dense index and result rows
                                 for (int64_t i = i0; i < i1; ++i)
                                     if (const T* p = at(int64_t(xrow[i]))) orow[i] = *p;
                             } else {
                                 for (int64_t i = i0; i < i1; ++i)
                                     if (const T* p = at(int64_t(xrow[i * xs]))) orow[i * os] = *p;
                             }
                         });
        });
    });
    bad.raise_if_hit(dim, n);
    out->conj = t->conj;
    if (needs_grad({&t}))
        record("gather", {&out}, {t}, [dim, index, shape = t.shape()](const GradList& g) -> GradList {
            return {scatter_add(zeros(shape, g[0].dtype(), g[0].device()), dim, index, g[0])};
        });
    return out;
}

Tensor scatter(const Tensor& input, int64_t dim, const Tensor& index, const Tensor& src) {
    return scatter_impl(input, dim, index, src, ScatterMode::Write, "scatter");
}

Tensor scatter_add(const Tensor& input, int64_t dim, const Tensor& index, const Tensor& src) {
    return scatter_impl(input, dim, index, src, ScatterMode::Add, "scatter_add");
}

Tensor adv_indexing_helper(const Tensor& data, int64_t n, int64_t m, int64_t k, const Shape& mshape,
                           const Shape& strides, const Tensor& c_indice, const Shape& oshape) {
    auto plan = adv_plan(data, n, m, k, mshape, strides, c_indice, "adv_indexing_helper");
    TV_CHECK(shape_numel(oshape) == n * k, ValueError,
             "adv_indexing_helper: oshape " + shape_str(oshape) + " does not hold n * k = " + std::to_string(n * k) +
                 " elements");
    plan->out_shape = oshape;
    return index_read(data, plan);
}

void set_adv_indexing_helper(const Tensor& data, int64_t n, int64_t m, int64_t k, const Shape& mshape,
                             const Shape& strides, const Tensor& c_indice, const Tensor& value) {
    auto plan = adv_plan(data, n, m, k, mshape, strides, c_indice, "set_adv_indexing_helper");
    if (value.numel() == n * k) {
        plan->out_shape = value.shape();  // B + data.shape[m:]
    } else {
        plan->out_shape = {n};  // a smaller value broadcasts against [n] + data.shape[m:]
        plan->out_shape.insert(plan->out_shape.end(), data.shape().begin() + m, data.shape().end());
    }
    index_write_(data, plan, value, "set_adv_indexing_helper");
}

Tensor bool_mask_select(const Tensor& data, const Tensor& mask) {
    return index_read(data, mask_plan(data, mask, "bool_mask_select"));
}

void set_bool_mask_select(const Tensor& data, const Tensor& mask, const Tensor& value) {
    index_write_(data, mask_plan(data, mask, "set_bool_mask_select"), value, "set_bool_mask_select");
}

}  // namespace tv
