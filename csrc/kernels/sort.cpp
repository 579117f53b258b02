// Sorting kernels: sort (values), argsort, topk, and the gather/scatter pair
// along an axis that carries their gradients.
//
// Each row along the sorted axis is copied into (key, position) entries and
// ordered with std::sort / nth_element. The order puts NaN above every number
// and breaks ties by position, so results are deterministic and stable in both
// directions. Rows run in parallel; one long row is sorted in parallel chunks
// that are then merged.
#include <algorithm>
#include <cmath>
#include <type_traits>

#include "core/parallel.h"
#include "kernels/joining.h"

namespace tv {

namespace {

// A contiguous tensor seen as [outer, n, inner] around axis `dim`.
struct Rows {
    int64_t outer = 1, n = 1, inner = 1;
};

Rows rows_around(const Shape& shape, int64_t dim) {
    Rows r;
    for (int64_t d = 0; d < int64_t(shape.size()); ++d) {
        if (d < dim)
            r.outer *= shape[size_t(d)];
        else if (d == dim)
            r.n = shape[size_t(d)];
        else
            r.inner *= shape[size_t(d)];
    }
    return r;
}

template <class K>
struct Entry {
    K key;
    uint32_t pos;
};

// "a goes before b" for ascending or descending order.
template <class K, bool Descending>
struct Before {
    bool operator()(const Entry<K>& a, const Entry<K>& b) const {
        if (a.key < b.key) return !Descending;
        if (b.key < a.key) return Descending;
        if constexpr (std::is_floating_point_v<K>) {
            const bool an = std::isnan(a.key), bn = std::isnan(b.key);
            if (an != bn) return Descending ? an : bn;  // NaN ranks above every number
        }
        return a.pos < b.pos;
    }
};

// Rows this long sorted alone get split over threads.
constexpr int64_t kParallelSortLength = 1 << 16;

// Sorts [first, first + n) with `before`, using `scratch` (n entries) to merge
// chunks sorted in parallel.
template <class E, class Cmp>
void parallel_sort(E* first, int64_t n, E* scratch, const Cmp& before) {
    int64_t chunks = 1;
    while (chunks < num_threads() && n / (2 * chunks) >= kParallelSortLength / 2) chunks *= 2;
    if (chunks == 1) {
        std::sort(first, first + n, before);
        return;
    }
    const int64_t step = (n + chunks - 1) / chunks;
    auto bound = [&](int64_t c) { return std::min(n, c * step); };
    parallel_for(0, chunks, 1, [&](int64_t b, int64_t e) {
        for (int64_t c = b; c < e; ++c) std::sort(first + bound(c), first + bound(c + 1), before);
    });
    // Merge neighbours pairwise, ping-ponging between the two buffers.
    E* src = first;
    E* dst = scratch;
    for (int64_t width = 1; width < chunks; width *= 2) {
        const int64_t pairs = (chunks + 2 * width - 1) / (2 * width);
        parallel_for(0, pairs, 1, [&](int64_t b, int64_t e) {
            for (int64_t p = b; p < e; ++p) {
                const int64_t lo = bound(2 * p * width), mid = bound((2 * p + 1) * width),
                              hi = bound((2 * p + 2) * width);
                std::merge(src + lo, src + mid, src + mid, src + hi, dst + lo, before);
            }
        });
        std::swap(src, dst);
    }
    if (src != first) std::copy(src, src + n, first);
}

// Orders every row of the contiguous tensor `x` along `dim` and writes the
// first k entries of each: their values into `values` and positions into
// `indices` (either may be null); both have x's shape with size k along dim.
// With `full_order` false only the set of the first k is guaranteed.
template <class T>
void order_rows(const Tensor& x, int64_t dim, int64_t k, bool descending, bool full_order, T* values,
                int64_t* indices) {
    using K = opmath_t<T>;
    using E = Entry<K>;
    const Rows r = rows_around(x.shape(), dim);
    const int64_t nrows = r.outer * r.inner;
    if (nrows == 0 || r.n == 0) return;
    const T* src = x.data_as<T>();
    const bool long_rows = r.n >= kParallelSortLength && nrows < num_threads();
    std::vector<E> buffer(size_t(nrows * r.n));
    std::vector<E> scratch(long_rows ? size_t(r.n) : 0);

    auto run = [&](const auto& before, bool parallel_rows) {
        auto one_row = [&](int64_t row) {
            const int64_t o = row / r.inner, j = row % r.inner;
            const T* in = src + o * r.n * r.inner + j;
            E* e = buffer.data() + row * r.n;
            for (int64_t i = 0; i < r.n; ++i) e[i] = {K(in[i * r.inner]), uint32_t(i)};
            if (k == r.n && full_order) {
                if (parallel_rows)
                    std::sort(e, e + r.n, before);
                else
                    parallel_sort(e, r.n, scratch.data(), before);
            } else {
                if (k < r.n) std::nth_element(e, e + k, e + r.n, before);
                if (full_order) std::sort(e, e + k, before);
            }
            const int64_t out_base = o * k * r.inner + j;
            for (int64_t i = 0; i < k; ++i) {
                const int64_t at = out_base + i * r.inner;
                if (values) values[at] = in[int64_t(e[i].pos) * r.inner];
                if (indices) indices[at] = e[i].pos;
            }
        };
        if (parallel_rows) {
            parallel_for(0, nrows, std::max<int64_t>(1, kGrainSize / r.n), [&](int64_t b, int64_t e) {
                for (int64_t row = b; row < e; ++row) one_row(row);
            });
        } else {
            for (int64_t row = 0; row < nrows; ++row) one_row(row);
        }
    };
    if (descending)
        run(Before<K, true>{}, !long_rows);
    else
        run(Before<K, false>{}, !long_rows);
}

// The first k of every row along dim: (values of x's dtype or undefined, int64 positions).
std::pair<Tensor, Tensor> select_rows(const char* op, const Tensor& t, int64_t dim, int64_t k, bool descending,
                                      bool full_order, bool want_values) {
    TV_CHECK(!is_complex(t.dtype()), TypeError,
             std::string(op) + ": complex tensors have no order, got dtype " + dtype_name(t.dtype()));
    const Tensor x = contiguous(t);
    const int64_t n = t.dim() == 0 ? 1 : t.size(dim);
    TV_CHECK(n <= int64_t(UINT32_MAX), ValueError,
             std::string(op) + ": rows longer than 2^32 elements are not supported");
    Shape shape = t.shape();
    if (t.dim() > 0) shape[size_t(dim)] = k;
    Tensor values = want_values ? empty(shape, t.dtype(), t.device()) : Tensor();
    Tensor indices = empty(shape, DType::Int64, t.device());
    dispatch<dtypes::Bool | dtypes::Real>(t.dtype(), op, [&](auto tag) {
        using T = typename decltype(tag)::type;
        order_rows<T>(x, dim, k, descending, full_order, want_values ? values.data_as<T>() : nullptr,
                      indices.data_as<int64_t>());
    });
    return {values, indices};
}

Tensor put_along(const Tensor& g, const Tensor& idx, int64_t dim, const Shape& shape);

// out[.., i, ..] = src[.., idx[.., i, ..], ..] along dim; idx is contiguous
// int64 with the result's shape.
Tensor take_along(const Tensor& src, const Tensor& idx, int64_t dim) {
    const Tensor x = contiguous(src);
    Tensor out = empty(idx.shape(), src.dtype(), src.device());
    const Rows rs = rows_around(x.shape(), dim), ri = rows_around(idx.shape(), dim);
    const int64_t* ix = idx.data_as<int64_t>();
    dispatch<dtypes::Inexact>(src.dtype(), "take_along", [&](auto tag) {
        using T = typename decltype(tag)::type;
        const T* s = x.data_as<T>();
        T* o = out.data_as<T>();
        parallel_for(0, ri.outer * ri.n, std::max<int64_t>(1, kGrainSize / ri.inner), [&](int64_t b, int64_t e) {
            for (int64_t p = b; p < e; ++p) {
                const int64_t outer = p / ri.n;
                const T* row = s + outer * rs.n * rs.inner;
                for (int64_t j = 0; j < ri.inner; ++j) o[p * ri.inner + j] = row[ix[p * ri.inner + j] * rs.inner + j];
            }
        });
    });
    if (needs_grad({&src}))
        record("take_along", {&out}, {src}, [idx, dim, shape = src.shape()](const GradList& g) -> GradList {
            return {put_along(g[0], idx, dim, shape)};
        });
    return out;
}

// Zeros of `shape` with g's entries put at idx along dim (the positions in a
// row are distinct, as sort and topk produce them).
Tensor put_along(const Tensor& g, const Tensor& idx, int64_t dim, const Shape& shape) {
    const Tensor x = contiguous(g);
    Tensor out = zeros(shape, g.dtype(), g.device());
    const Rows ro = rows_around(shape, dim), ri = rows_around(idx.shape(), dim);
    const int64_t* ix = idx.data_as<int64_t>();
    dispatch<dtypes::Inexact>(g.dtype(), "put_along", [&](auto tag) {
        using T = typename decltype(tag)::type;
        const T* s = x.data_as<T>();
        T* o = out.data_as<T>();
        parallel_for(0, ri.outer * ri.n, std::max<int64_t>(1, kGrainSize / ri.inner), [&](int64_t b, int64_t e) {
            for (int64_t p = b; p < e; ++p) {
                const int64_t outer = p / ri.n;
                T* row = o + outer * ro.n * ro.inner;
                for (int64_t j = 0; j < ri.inner; ++j) row[ix[p * ri.inner + j] * ro.inner + j] = s[p * ri.inner + j];
            }
        });
    });
    if (needs_grad({&g}))
        record("put_along", {&out}, {g}, [idx, dim](const GradList& gg) -> GradList {
            return {take_along(gg[0], idx, dim)};
        });
    return out;
}

}  // namespace

Tensor sort(const Tensor& t, int64_t dim, bool descending) {
    dim = wrap_dim(dim, t.dim());
    const int64_t n = t.dim() == 0 ? 1 : t.size(dim);
    auto [values, indices] = select_rows("sort", t, dim, n, descending, true, true);
    if (needs_grad({&t}))
        record("sort", {&values}, {t}, [indices, dim, shape = t.shape()](const GradList& g) -> GradList {
            return {put_along(g[0], indices, dim, shape)};
        });
    return values;
}

Tensor argsort(const Tensor& t, int64_t dim, bool descending, bool /*stable: every order here is stable*/) {
    dim = wrap_dim(dim, t.dim());
    const int64_t n = t.dim() == 0 ? 1 : t.size(dim);
    return select_rows("argsort", t, dim, n, descending, true, false).second;
}

std::pair<Tensor, Tensor> topk(const Tensor& t, int64_t k, int64_t dim, bool largest, bool sorted) {
    dim = wrap_dim(dim, t.dim());
    const int64_t n = t.dim() == 0 ? 1 : t.size(dim);
    TV_CHECK(k >= 0 && k <= n, ValueError,
             "topk: k = " + std::to_string(k) + " is out of range for dimension " + std::to_string(dim) +
                 " of size " + std::to_string(n));
    auto [values, indices] = select_rows("topk", t, dim, k, largest, sorted, true);
    if (needs_grad({&t}))
        record("topk", {&values}, {t}, [indices, dim, shape = t.shape()](const GradList& g) -> GradList {
            return {put_along(g[0], indices, dim, shape)};
        });
    return {values, indices};
}

}  // namespace tv
