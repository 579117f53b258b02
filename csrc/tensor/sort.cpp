// Sorting kernels: sort (values), argsort, topk, and the gather/scatter pair
// along an axis that carries their gradients.
//
// Every element of a row along the sorted axis becomes an entry (key,
// position) whose key is an unsigned integer image of the value that keeps
// its order (NaN above every number, -0 equal to +0; complemented for a
// descending sort). Entries compare as (key, position), so every order here
// is deterministic and stable in both directions. Long rows are radix sorted
// on the key bytes (a stable sort of entries filled in position order); short
// ones use std::sort; topk selects with nth_element. Rows run in parallel;
// one long row is cut into chunks sorted in parallel and then merged.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <type_traits>

#include "core/graph.h"
#include "core/parallel.h"
#include "tensor/factory.h"
#include "tensor/ops.h"
#include "tensor/sort.h"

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

// Unsigned key type of an element type: 32 bits up to float, 64 for int64/double.
template <class T>
using key_bits_t = std::conditional_t<(sizeof(T) <= 4), uint32_t, uint64_t>;

// Order-preserving unsigned image of v.
template <class T>
key_bits_t<T> order_key(T v) {
    using U = key_bits_t<T>;
    if constexpr (std::is_same_v<T, bool> || std::is_unsigned_v<T>) {
        return U(v);
    } else if constexpr (std::is_integral_v<T>) {  // flip the sign bit: negatives first
        return U(std::make_unsigned_t<T>(v) ^ (std::make_unsigned_t<T>(1) << (8 * sizeof(T) - 1)));
    } else {  // float, double, bfloat16 (through float)
        using F = std::conditional_t<std::is_same_v<T, double>, double, float>;
        using B = std::conditional_t<sizeof(F) == 4, uint32_t, uint64_t>;
        F f = F(opmath_t<T>(v));
        B bits;
        if (std::isnan(f)) {
            bits = sizeof(F) == 4 ? B(0x7fc00000u) : B(0x7ff8000000000000ull);  // one NaN, above +inf
        } else {
            if (f == F(0)) f = F(0);  // -0 sorts with +0
            std::memcpy(&bits, &f, sizeof(F));
        }
        const B sign = B(1) << (8 * sizeof(F) - 1);
        return U((bits & sign) ? ~bits : (bits | sign));  // negatives reversed below positives
    }
}

// (key, position) entries ordered by key, then position. A 32-bit key packs
// with the position into one integer.
template <class U>
struct Entry;

template <>
struct Entry<uint32_t> {
    uint64_t v;
    Entry() = default;
    Entry(uint32_t key, uint32_t pos) : v(uint64_t(key) << 32 | pos) {}
    uint32_t key() const { return uint32_t(v >> 32); }
    uint32_t pos() const { return uint32_t(v); }
    bool operator<(const Entry& o) const { return v < o.v; }
};

template <>
struct Entry<uint64_t> {
    uint64_t k;
    uint32_t p;
    Entry() = default;
    Entry(uint64_t key, uint32_t pos) : k(key), p(pos) {}
    uint64_t key() const { return k; }
    uint32_t pos() const { return p; }
    bool operator<(const Entry& o) const { return k < o.k || (k == o.k && p < o.p); }
};

// topk keeps a heap of the best k when k is at most 1/kHeapSelectRatio of a row.
constexpr int64_t kHeapSelectRatio = 64;

// Below this length std::sort beats the radix passes.
constexpr int64_t kRadixMinLength = 256;

// Sorts entries filled in position order: a stable LSD radix sort over the
// key bytes keeps positions ascending among equal keys. Bytes shared by every
// entry are skipped. `scratch` holds n entries.
template <class E>
void sort_entries(E* first, int64_t n, E* scratch) {
    if (n < kRadixMinLength) {
        std::sort(first, first + n);
        return;
    }
    constexpr int kBytes = int(sizeof(first->key()));
    int64_t counts[kBytes][256] = {};
    for (int64_t i = 0; i < n; ++i) {
        const auto key = first[i].key();
        for (int b = 0; b < kBytes; ++b) ++counts[b][(key >> (8 * b)) & 0xff];
    }
    E* src = first;
    E* dst = scratch;
    for (int b = 0; b < kBytes; ++b) {
        int64_t* c = counts[b];
        if (c[(src[0].key() >> (8 * b)) & 0xff] == n) continue;
        int64_t at = 0;
        for (int v = 0; v < 256; ++v) {
            const int64_t cnt = c[v];
            c[v] = at;
            at += cnt;
        }
        for (int64_t i = 0; i < n; ++i) dst[c[(src[i].key() >> (8 * b)) & 0xff]++] = src[i];
        std::swap(src, dst);
    }
    if (src != first) std::copy(src, src + n, first);
}

// Rows this long, when there are fewer rows than threads, are split over threads.
constexpr int64_t kParallelSortLength = 1 << 16;

// Number of chunks (a power of two, one per thread at most) a long row is cut into.
int64_t row_chunks(int64_t n) {
    int64_t chunks = 1;
    while (chunks < num_threads() && n / (2 * chunks) >= kParallelSortLength / 2) chunks *= 2;
    return chunks;
}

// Sorts [first, first + n): chunks sorted in parallel, then merged pairwise
// through `scratch` (n entries).
template <class E>
void parallel_sort(E* first, int64_t n, E* scratch) {
    const int64_t chunks = row_chunks(n);
    if (chunks == 1) {
        sort_entries(first, n, scratch);
        return;
    }
    const int64_t step = (n + chunks - 1) / chunks;
    auto bound = [&](int64_t c) { return std::min(n, c * step); };
    parallel_for(0, chunks, 1, [&](int64_t b, int64_t e) {
        for (int64_t c = b; c < e; ++c) sort_entries(first + bound(c), bound(c + 1) - bound(c), scratch + bound(c));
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
                std::merge(src + lo, src + mid, src + mid, src + hi, dst + lo);
            }
        });
        std::swap(src, dst);
    }
    if (src != first) std::copy(src, src + n, first);
}

// Moves the first k (k < n) entries of [first, first + n) to the front, in no
// particular order: every chunk selects its own first k in parallel, then the
// candidates are selected from through `scratch`.
template <class E>
void parallel_select(E* first, int64_t n, int64_t k, E* scratch) {
    const int64_t chunks = row_chunks(n);
    if (chunks == 1 || k * chunks > n / 2) {
        std::nth_element(first, first + k, first + n);
        return;
    }
    const int64_t step = (n + chunks - 1) / chunks;
    auto bound = [&](int64_t c) { return std::min(n, c * step); };
    parallel_for(0, chunks, 1, [&](int64_t b, int64_t e) {
        for (int64_t c = b; c < e; ++c)
            if (bound(c + 1) - bound(c) > k)
                std::nth_element(first + bound(c), first + bound(c) + k, first + bound(c + 1));
    });
    int64_t m = 0;
    for (int64_t c = 0; c < chunks; ++c) {
        const int64_t len = std::min(k, bound(c + 1) - bound(c));
        std::copy(first + bound(c), first + bound(c) + len, scratch + m);
        m += len;
    }
    std::nth_element(scratch, scratch + k, scratch + m);
    std::copy(scratch, scratch + k, first);
}

// Orders every row of the contiguous tensor `x` along `dim` and writes the
// first k entries of each: their values into `values` and positions into
// `indices` (either may be null); both have x's shape with size k along dim.
// With `full_order` false only the set of the first k is guaranteed.
template <class T>
void order_rows(const Tensor& x, int64_t dim, int64_t k, bool descending, bool full_order, T* values,
                int64_t* indices) {
    using U = key_bits_t<T>;
    using E = Entry<U>;
    const Rows r = rows_around(x.shape(), dim);
    const int64_t nrows = r.outer * r.inner;
    if (nrows == 0 || r.n == 0) return;
    const T* src = x.data_as<T>();
    const bool long_rows = r.n >= kParallelSortLength && nrows < num_threads();
    const bool full_sort = k == r.n && full_order;
    // Uninitialised on purpose: every entry is written before it is read.
    std::unique_ptr<E[]> buffer(new E[size_t(nrows * r.n)]);
    // Radix passes need a scratch row per row in flight; so does selecting in a long row.
    const int64_t scratch_len =
        long_rows ? r.n : (full_sort && r.n >= kRadixMinLength ? nrows * r.n : 0);
    std::unique_ptr<E[]> scratch(scratch_len ? new E[size_t(scratch_len)] : nullptr);
    const U flip = descending ? ~U(0) : U(0);  // complemented keys sort descending

    // A few of many: keep the best k in a heap while scanning, without entries for the rest.
    const bool by_heap = !full_sort && k > 0 && k <= r.n / kHeapSelectRatio;

    // `threaded`: the row is long and has the threads to itself.
    auto one_row = [&](int64_t row, bool threaded) {
        const int64_t o = row / r.inner, j = row % r.inner;
        const T* in = src + o * r.n * r.inner + j;
        E* e = buffer.get() + row * r.n;
        auto entry = [&](int64_t i) { return E(order_key(in[i * r.inner]) ^ flip, uint32_t(i)); };
        if (by_heap) {
            // The best k of positions [lo, hi) into h (a max-heap: its top is the worst kept).
            auto heap_select = [&](int64_t lo, int64_t hi, E* h) {
                int64_t m = 0;
                for (int64_t i = lo; i < hi; ++i) {
                    const E c = entry(i);
                    if (m < k) {
                        h[m++] = c;
                        std::push_heap(h, h + m);
                    } else if (c < h[0]) {
                        std::pop_heap(h, h + k);
                        h[k - 1] = c;
                        std::push_heap(h, h + k);
                    }
                }
                return m;
            };
            const int64_t chunks = threaded ? row_chunks(r.n) : 1;
            if (chunks == 1 || chunks * k > r.n) {
                heap_select(0, r.n, e);
            } else {  // every chunk keeps its best k, then the best k of those
                const int64_t step = (r.n + chunks - 1) / chunks;
                std::vector<int64_t> kept(static_cast<size_t>(chunks));
                parallel_for(0, chunks, 1, [&](int64_t b, int64_t end) {
                    for (int64_t c = b; c < end; ++c)
                        kept[size_t(c)] = heap_select(std::min(r.n, c * step), std::min(r.n, (c + 1) * step),
                                                      scratch.get() + c * k);
                });
                int64_t m = 0;
                for (int64_t c = 0; c < chunks; ++c) {
                    std::copy(scratch.get() + c * k, scratch.get() + c * k + kept[size_t(c)], e + m);
                    m += kept[size_t(c)];
                }
                std::nth_element(e, e + k, e + m);
            }
        } else {
            auto fill = [&](int64_t b, int64_t end) {
                for (int64_t i = b; i < end; ++i) e[i] = entry(i);
            };
            if (threaded)
                parallel_for(0, r.n, kGrainSize, fill);
            else
                fill(0, r.n);
            if (full_sort) {
                if (threaded)
                    parallel_sort(e, r.n, scratch.get());
                else
                    sort_entries(e, r.n, scratch ? scratch.get() + row * r.n : nullptr);
            } else if (k < r.n) {
                if (threaded)
                    parallel_select(e, r.n, k, scratch.get());
                else
                    std::nth_element(e, e + k, e + r.n);
            }
        }
        if (!full_sort && full_order) std::sort(e, e + k);
        const int64_t out_base = o * k * r.inner + j;
        auto emit = [&](int64_t b, int64_t end) {
            for (int64_t i = b; i < end; ++i) {
                const int64_t at = out_base + i * r.inner;
                const int64_t pos = e[i].pos();
                if (values) values[at] = in[pos * r.inner];
                if (indices) indices[at] = pos;
            }
        };
        if (threaded)
            parallel_for(0, k, kGrainSize, emit);
        else
            emit(0, k);
    };
    if (long_rows) {
        for (int64_t row = 0; row < nrows; ++row) one_row(row, true);
    } else {
        parallel_for(0, nrows, std::max<int64_t>(1, kGrainSize / r.n), [&](int64_t b, int64_t e) {
            for (int64_t row = b; row < e; ++row) one_row(row, false);
        });
    }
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
