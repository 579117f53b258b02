// Extrema, variance/std, the l2 norm, argmax/argmin and median. All but median
// are policies of the reduction engine (reduce.h); median selects per row.
#include "tensor/reduce/reduce_ext.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "core/graph.h"
#include "core/iterator.h"
#include "tensor/elementwise/elementwise.h"
#include "tensor/indexing.h"
#include "tensor/reduce/reduce.h"

namespace tv {

namespace {

// Ordering reductions take the dtypes that compare (complex raises TypeError).
constexpr uint32_t kOrdered = dtypes::Bool | dtypes::Real;

// x is preferred over the running extreme a: strictly larger (smaller), or a
// NaN replacing a number, so that NaN wins and ties keep the earlier element.
template <bool IsMax, class V>
inline bool better(V x, V a) {
    return (IsMax ? a < x : x < a) || (x != x && a == a);
}

// Contiguous output viewed with the kept axes as size 1.
Tensor keepdim_view(const Tensor& out, const Shape& kshape) {
    return out.view_with(kshape, contiguous_strides(kshape), out->offset);
}

Tensor as_kshape(const Tensor& g, const Shape& kshape) { return g.shape() == kshape ? g : reshape(g, kshape); }

// Complex data without its pending conjugation (for |.|-based reductions).
Tensor without_conj(const Tensor& t) {
    if (!t.is_conj()) return t;
    Tensor v = t.detach();
    v->conj = false;
    return v;
}

int64_t reduced_count(const Tensor& a, const std::vector<bool>& mask) {
    int64_t n = 1;
    for (int64_t d = 0; d < a.dim(); ++d)
        if (mask[size_t(d)]) n *= a.size(d);
    return n;
}

// Reductions without a neutral value refuse empty reduced axes (like torch).
void check_nonempty(const Tensor& a, const std::vector<bool>& mask, const char* op) {
    for (int64_t d = 0; d < a.dim(); ++d)
        if (mask[size_t(d)] && a.size(d) == 0)
            throw IndexError(std::string(op) + ": expected reduction dim " + std::to_string(d) +
                             " to have non-zero size, got shape " + shape_str(a.shape()));
}

// ---- selection gradients ---------------------------------------------------------

// Weights of x's dtype: 1 where x holds the selected value r (broadcast, NaN
// matching NaN), 0 elsewhere; with `split` divided by the number of matches.
Tensor match_weights(const Tensor& x, const Tensor& r, bool split) {
    Tensor w = empty(x.shape(), x.dtype(), x.device());
    dispatch<dtypes::Floats>(x.dtype(), "match_weights", [&](auto tag) {
        using T = typename decltype(tag)::type;
        elementwise<T, T, T>(w, {&x, &r}, [](auto a, auto b) { return (a == b || (a != a && b != b)) ? 1.0f : 0.0f; });
        if (!split) return;
        T* p = w.data_as<T>();  // fresh and contiguous
        int64_t count = 0;
        for (int64_t i = 0; i < w.numel(); ++i) count += float(p[i]) != 0.0f;
        if (count > 1)
            for (int64_t i = 0; i < w.numel(); ++i) p[i] = convert<T>(float(p[i]) / float(count));
    });
    return w;
}

// Backward of a reduction that selects values: the gradient goes to the
// positions holding the selected value (split among them when `split`).
void record_selection(const char* op, Tensor& out, const Tensor& a, const std::vector<bool>& mask, bool split) {
    const Shape kshape = reduced_shape(a.shape(), mask, true);
    record(op, {&out}, {a}, [x = a.detach(), r = keepdim_view(out.detach(), kshape), kshape, split](const GradList& g) {
        return GradList{mul(as_kshape(g[0], kshape), match_weights(x, r, split))};
    });
}

// ---- max / min -----------------------------------------------------------------------

// Running extreme over contiguous p[0, n): lanes of compare + select (a
// NaN in a lane may be overwritten), NaN found by counting the ordered
// values. Branch-free, so both vectorise.
template <bool IsMax, class V, class T>
TV_CLONE_INLINE V extreme_run_body(const T* p, int64_t n, V init) {
    constexpr int64_t L = 32;
    V lane[L];
    int32_t ordered[L] = {};
    std::fill(lane, lane + L, init);
    int64_t i = 0;
    for (; i + L <= n; i += L)
        for (int64_t l = 0; l < L; ++l) {
            const V x = V(p[i + l]);
            lane[l] = (IsMax ? lane[l] > x : lane[l] < x) ? lane[l] : x;
            ordered[l] += x == x;
        }
    int64_t count = 0;
    for (int64_t l = 0; l < L; ++l) count += ordered[l];
    if constexpr (std::numeric_limits<V>::has_quiet_NaN)
        if (count != i) return std::numeric_limits<V>::quiet_NaN();
    for (int64_t h = L / 2; h > 0; h /= 2)  // no NaN in the lanes: halve them
        for (int64_t l = 0; l < h; ++l) lane[l] = (IsMax ? lane[l] > lane[l + h] : lane[l] < lane[l + h]) ? lane[l] : lane[l + h];
    V a = lane[0];
    for (; i < n; ++i) {
        const V x = V(p[i]);
        a = better<IsMax>(x, a) ? x : a;
    }
    return a;
}

// acc[j] <- extreme of acc[j] and p[i * stride + j] over i < m, tiles of W
// columns held over blocks of H rows. A NaN sticks: x replaces the running
// value when better or NaN (the same values as `better`).
template <bool IsMax, class V, class T>
TV_CLONE_INLINE void extreme_rows_body(V* acc, const T* p, int64_t n, int64_t m,
                                                             int64_t stride) {
    constexpr int64_t W = 32, H = 16;
    auto step = [](V a, V x) { return ((IsMax ? a < x : x < a) || x != x) ? x : a; };
    for (int64_t i0 = 0; i0 < m; i0 += H) {
        const int64_t h = std::min(H, m - i0);
        const T* q = p + i0 * stride;
        int64_t j = 0;
        for (; j + W <= n; j += W) {
            V t[W];
            for (int64_t l = 0; l < W; ++l) t[l] = acc[j + l];
            for (int64_t i = 0; i < h; ++i)
                for (int64_t l = 0; l < W; ++l) t[l] = step(t[l], V(q[i * stride + j + l]));
            for (int64_t l = 0; l < W; ++l) acc[j + l] = t[l];
        }
        for (; j < n; ++j)
            for (int64_t i = 0; i < h; ++i) acc[j] = step(acc[j], V(q[i * stride + j]));
    }
}

#define TV_EXTREME_KERNELS(NAME, IS_MAX, T)                                                          \
    TV_AVX2_CLONES T NAME##_run(const T* p, int64_t n, T init) {                                     \
        return extreme_run_body<IS_MAX>(p, n, init);                                                 \
    }                                                                                                \
    TV_AVX2_CLONES void NAME##_rows(T* acc, const T* p, int64_t n, int64_t m, int64_t stride) {      \
        extreme_rows_body<IS_MAX>(acc, p, n, m, stride);                                             \
    }
TV_EXTREME_KERNELS(max, true, float)
TV_EXTREME_KERNELS(min, false, float)
TV_EXTREME_KERNELS(max, true, double)
TV_EXTREME_KERNELS(min, false, double)
#undef TV_EXTREME_KERNELS

template <class T, bool IsMax>
struct ExtremePolicy {
    using acc_t = opmath_t<T>;
    static constexpr bool wide = std::is_same_v<T, float> || std::is_same_v<T, double>;  // AVX2 kernels
    acc_t init() const {
        using L = std::numeric_limits<acc_t>;
        if constexpr (L::has_infinity)
            return IsMax ? -L::infinity() : L::infinity();
        else
            return IsMax ? L::lowest() : L::max();
    }
    acc_t combine(acc_t a, acc_t b) const { return better<IsMax>(b, a) ? b : a; }
    T finish(acc_t a) const { return convert<T>(a); }
    acc_t run(const T* p, int64_t n, int64_t stride) const {
        if (stride == 1) {
            if constexpr (wide)
                return IsMax ? max_run(p, n, init()) : min_run(p, n, init());
            else
                return extreme_run_body<IsMax>(p, n, init());
        }
        acc_t a = init();
        for (int64_t i = 0; i < n; ++i) a = combine(a, acc_t(p[i * stride]));
        return a;
    }
    void rows(acc_t* acc, const T* p, int64_t n) const { rows(acc, p, n, 1, 0); }
    void rows(acc_t* acc, const T* p, int64_t n, int64_t m, int64_t stride) const {
        if constexpr (wide)
            IsMax ? max_rows(acc, p, n, m, stride) : min_rows(acc, p, n, m, stride);
        else
            extreme_rows_body<IsMax>(acc, p, n, m, stride);
    }
};

template <bool IsMax>
Tensor extreme(const Tensor& a, const std::vector<int64_t>& axes, bool keepdim, const char* op) {
    const std::vector<bool> mask = reduction_mask(axes, a.dim(), op);
    Tensor out = empty(reduced_shape(a.shape(), mask, keepdim), a.dtype(), a.device());
    dispatch<kOrdered>(a.dtype(), op, [&](auto tag) {
        using T = typename decltype(tag)::type;
        check_nonempty(a, mask, op);
        reduce<T, T>(out, a, mask, ExtremePolicy<T, IsMax>{});
    });
    if (needs_grad({&a})) record_selection(op, out, a, mask, axes.empty());
    return out;
}

// ---- variance / std ---------------------------------------------------------------------

// Count, mean and sum of squared deviations of a group of values, in double
// precision; groups merge with Chan's formula.
template <class T>
struct MomentsPolicy {
    using M = std::conditional_t<is_complex_v<T>, c128, double>;
    struct acc_t {
        double n;
        M mean;
        double m2;
    };
    double ddof = 0;
    bool root = false;

    static double dot(M a, M b) {  // Re(a conj(b))
        if constexpr (is_complex_v<M>)
            return a.real() * b.real() + a.imag() * b.imag();
        else
            return a * b;
    }
    acc_t init() const { return {0.0, M(0), 0.0}; }
    acc_t combine(const acc_t& a, const acc_t& b) const {
        if (a.n == 0) return b;
        if (b.n == 0) return a;
        const double n = a.n + b.n;
        const M delta = b.mean - a.mean;
        return {n, a.mean + delta * (b.n / n), a.m2 + b.m2 + dot(delta, delta) * (a.n * b.n / n)};
    }
    real_t<T> finish(const acc_t& a) const {
        const double v = a.m2 / std::max(0.0, a.n - ddof);  // no degrees of freedom: NaN
        return convert<real_t<T>>(root ? std::sqrt(v) : v);
    }
    // Two passes over the run: its mean, then the squared deviations from it.
    acc_t run(const T* p, int64_t n, int64_t stride) const {
        M s(0);
        for (int64_t i = 0; i < n; ++i) s += convert<M>(p[i * stride]);
        const M mean = s / double(n);
        double m2 = 0;
        for (int64_t i = 0; i < n; ++i) {
            const M d = convert<M>(p[i * stride]) - mean;
            m2 += dot(d, d);
        }
        return {double(n), mean, m2};
    }
    // Welford's update, one new value per output.
    void rows(acc_t* acc, const T* p, int64_t n) const {
        for (int64_t j = 0; j < n; ++j) {
            acc_t& a = acc[j];
            const M x = convert<M>(p[j]);
            a.n += 1;
            const M d = x - a.mean;
            a.mean += d / a.n;
            a.m2 += dot(d, x - a.mean);
        }
    }
};

Tensor moments(const Tensor& a, const std::vector<int64_t>& axes, bool unbiased, bool keepdim, bool root) {
    const char* op = root ? "std" : "var";
    if (!is_inexact(a.dtype()))
        throw TypeError(std::string(op) + ": input dtype should be floating point or complex, got " +
                        dtype_name(a.dtype()) + "; cast it first");
    const std::vector<bool> mask = reduction_mask(axes, a.dim(), op);
    const double ddof = unbiased ? 1.0 : 0.0;
    Tensor out = empty(reduced_shape(a.shape(), mask, keepdim), to_real(a.dtype()), a.device());
    const Tensor src = without_conj(a);  // |x - mean| does not see conjugation
    dispatch<dtypes::Inexact>(a.dtype(), op, [&](auto tag) {
        using T = typename decltype(tag)::type;
        reduce<T, real_t<T>>(out, src, mask, MomentsPolicy<T>{ddof, root});
    });
    if (needs_grad({&a})) {
        const Shape kshape = reduced_shape(a.shape(), mask, true);
        const double scale = 2.0 / (double(reduced_count(a, mask)) - ddof);
        record(op, {&out}, {a},
               [a, axes, unbiased, root, kshape, scale, y0 = root ? keepdim_view(out.detach(), kshape) : Tensor()](
                   const GradList& g) -> GradList {
                   // d var = 2 (x - mean) / (N - ddof); d std = d var / (2 std).
                   Tensor gk = as_kshape(g[0], kshape);
                   if (root) {
                       const Tensor y = is_grad_enabled() ? std_dev(a, axes, unbiased, true) : y0;
                       gk = div(gk, mul_scalar(y, Scalar(2.0)));
                   }
                   return {mul(mul_scalar(gk, Scalar(scale)), sub(a, mean(a, axes, true)))};
               });
    }
    return out;
}

// ---- l2 norm ---------------------------------------------------------------------------------

template <class T>
struct SquaresPolicy {
    using acc_t = double;
    static double sq(T v) {
        if constexpr (is_complex_v<T>)
            return double(v.real()) * double(v.real()) + double(v.imag()) * double(v.imag());
        else
            return double(opmath_t<T>(v)) * double(opmath_t<T>(v));
    }
    acc_t init() const { return 0.0; }
    acc_t combine(acc_t a, acc_t b) const { return a + b; }
    real_t<T> finish(acc_t a) const { return convert<real_t<T>>(std::sqrt(a)); }
    acc_t run(const T* p, int64_t n, int64_t stride) const {
        constexpr int64_t L = 8;  // lanes: a vectorisable sum in a fixed order
        double lane[L] = {};
        int64_t i = 0;
        if (stride == 1)
            for (; i + L <= n; i += L)
                for (int64_t l = 0; l < L; ++l) lane[l] += sq(p[i + l]);
        for (; i < n; ++i) lane[0] += sq(p[i * stride]);
        double s = 0;
        for (int64_t l = 0; l < L; ++l) s += lane[l];
        return s;
    }
    void rows(acc_t* acc, const T* p, int64_t n) const {
        for (int64_t j = 0; j < n; ++j) acc[j] += sq(p[j]);
    }
};

Tensor norm_impl(const Tensor& a, std::optional<int64_t> dim, bool keepdim) {
    if (!is_inexact(a.dtype()))
        throw TypeError(std::string("l2_norm: input dtype should be floating point or complex, got ") +
                        dtype_name(a.dtype()) + "; cast it first");
    const std::vector<bool> mask =
        reduction_mask(dim ? std::vector<int64_t>{*dim} : std::vector<int64_t>{}, a.dim(), "l2_norm");
    Tensor out = empty(reduced_shape(a.shape(), mask, keepdim), to_real(a.dtype()), a.device());
    const Tensor src = without_conj(a);
    dispatch<dtypes::Inexact>(a.dtype(), "l2_norm", [&](auto tag) {
        using T = typename decltype(tag)::type;
        reduce<T, real_t<T>>(out, src, mask, SquaresPolicy<T>{});
    });
    if (needs_grad({&a})) {
        const Shape kshape = reduced_shape(a.shape(), mask, true);
        record("l2_norm", {&out}, {a}, [a, dim, kshape, y0 = keepdim_view(out.detach(), kshape)](const GradList& g) {
            // d|x| = x / |x|, taken as 0 where the norm is 0.
            const Tensor y = !is_grad_enabled() ? y0 : dim ? l2_norm(a, *dim, true) : reshape(l2_norm(a), kshape);
            Tensor s = div(as_kshape(g[0], kshape), y);
            s = masked_fill_scalar(s, equal(y, zeros({}, y.dtype())), Scalar(0.0));
            return GradList{mul(a, s)};
        });
    }
    return out;
}

// ---- argmax / argmin ---------------------------------------------------------------------------

template <class T, bool IsMax>
struct ArgPolicy {
    static constexpr bool indexed = true;
    using V = opmath_t<T>;
    struct acc_t {
        V v;
        int64_t i;  // -1: nothing seen yet
    };
    acc_t init() const { return {V(0), -1}; }
    acc_t combine(const acc_t& a, const acc_t& b) const {
        if (a.i < 0) return b;
        if (b.i < 0) return a;
        if (better<IsMax>(b.v, a.v)) return b;
        if (better<IsMax>(a.v, b.v)) return a;
        return a.i <= b.i ? a : b;  // equal values (or both NaN): the first
    }
    int64_t finish(const acc_t& a) const { return a.i; }
    acc_t run(const T* p, int64_t n, int64_t stride, int64_t pos) const {
        acc_t a{V(p[0]), pos};
        for (int64_t i = 1; i < n; ++i) {
            const V x = V(p[i * stride]);
            if (better<IsMax>(x, a.v)) a = {x, pos + i};
        }
        return a;
    }
    void rows(acc_t* acc, const T* p, int64_t n, int64_t pos) const {
        for (int64_t j = 0; j < n; ++j) {
            const V x = V(p[j]);
            if (acc[j].i < 0 || better<IsMax>(x, acc[j].v)) acc[j] = {x, pos};
        }
    }
};

template <bool IsMax>
Tensor arg_extreme(const Tensor& a, std::optional<int64_t> dim, bool keepdim, const char* op) {
    std::vector<bool> mask;
    Tensor src = a;
    if (dim) {
        mask = reduction_mask({*dim}, a.dim(), op);
    } else {
        // Flat positions: the engine walks a contiguous tensor's axes in row-major order.
        mask = reduction_mask({}, a.dim(), op);
        if (!a.is_contiguous()) src = contiguous(a);
    }
    Tensor out = empty(reduced_shape(a.shape(), mask, keepdim), DType::Int64, a.device());
    dispatch<kOrdered>(a.dtype(), op, [&](auto tag) {
        using T = typename decltype(tag)::type;
        check_nonempty(a, mask, op);
        reduce<T, int64_t>(out, src, mask, ArgPolicy<T, IsMax>{});
    });
    return out;
}

// ---- median -------------------------------------------------------------------------------------

// out[r] <- lower median of row r of `rows` (a contiguous copy, reordered in
// place); idx[r] <- first position in row r of `orig` (strided view with the
// reduced axis last) holding it, when idx is given.
template <class T>
void median_rows(const Tensor& out, const Tensor& rows, const Tensor& orig, int64_t* idx, int64_t n) {
    using V = opmath_t<T>;
    T* o = out.data_as<T>();
    T* w = rows.data_as<T>();
    const T* src = orig.data_as<T>();
    const int64_t nrows = out.numel(), nd = orig.dim();
    const int64_t step = nd > 0 ? orig.strides()[size_t(nd - 1)] : 1;
    parallel_for(0, nrows, std::max<int64_t>(1, kGrainSize / std::max<int64_t>(n, 1)), [&](int64_t r0, int64_t r1) {
        for (int64_t r = r0; r < r1; ++r) {
            T* row = w + r * n;
            const bool has_nan = std::any_of(row, row + n, [](T v) { return V(v) != V(v); });
            if (!has_nan) std::nth_element(row, row + (n - 1) / 2, row + n, [](T x, T y) { return V(x) < V(y); });
            const T m = has_nan ? convert<T>(std::numeric_limits<double>::quiet_NaN()) : row[(n - 1) / 2];
            o[r] = m;
            if (!idx) continue;
            int64_t off = 0;  // row r of orig: unravel r over all but the last axis
            for (int64_t d = nd - 2, rem = r; d >= 0; --d) {
                off += (rem % orig.size(d)) * orig.strides()[size_t(d)];
                rem /= orig.size(d);
            }
            int64_t i = 0;
            for (; i < n - 1; ++i) {
                const V v = V(src[off + i * step]);
                if (has_nan ? v != v : v == V(m)) break;
            }
            idx[r] = i;
        }
    });
}

}  // namespace

Tensor max(const Tensor& a, const std::vector<int64_t>& axes, bool keepdim) { return extreme<true>(a, axes, keepdim, "max"); }
Tensor min(const Tensor& a, const std::vector<int64_t>& axes, bool keepdim) { return extreme<false>(a, axes, keepdim, "min"); }

Tensor var(const Tensor& a, const std::vector<int64_t>& axes, bool unbiased, bool keepdim) {
    return moments(a, axes, unbiased, keepdim, false);
}
Tensor std_dev(const Tensor& a, const std::vector<int64_t>& axes, bool unbiased, bool keepdim) {
    return moments(a, axes, unbiased, keepdim, true);
}

Tensor l2_norm(const Tensor& a) { return norm_impl(a, std::nullopt, false); }
Tensor l2_norm(const Tensor& a, int64_t dim, bool keepdim) { return norm_impl(a, dim, keepdim); }

Tensor argmax(const Tensor& a, std::optional<int64_t> dim, bool keepdim) {
    return arg_extreme<true>(a, dim, keepdim, "argmax");
}
Tensor argmin(const Tensor& a, std::optional<int64_t> dim, bool keepdim) {
    return arg_extreme<false>(a, dim, keepdim, "argmin");
}

Tensor median(const Tensor& a, std::optional<int64_t> dim, bool keepdim) {
    if (a.dim() == 0) dim.reset();  // one element: the same as the flat case
    const std::vector<bool> mask =
        reduction_mask(dim ? std::vector<int64_t>{*dim} : std::vector<int64_t>{}, a.dim(), "median");
    Tensor out = empty(reduced_shape(a.shape(), mask, keepdim), a.dtype(), a.device());
    const Shape kshape = reduced_shape(a.shape(), mask, true);
    Tensor idx;
    dispatch<kOrdered>(a.dtype(), "median", [&](auto tag) {
        using T = typename decltype(tag)::type;
        if (!dim && a.numel() == 0 && is_floating(a.dtype())) {  // like torch: the median of nothing is NaN
            out.data_as<T>()[0] = convert<T>(std::numeric_limits<double>::quiet_NaN());
            return;
        }
        check_nonempty(a, mask, "median");
        if (out.numel() == 0) return;
        Tensor orig = a;  // flat: a itself, rows = 1
        int64_t n = a.numel();
        if (dim) {  // move the reduced axis last
            const int64_t d = wrap_dim(*dim, a.dim());
            Shape shape = a.shape(), strides = a.strides();
            shape.erase(shape.begin() + d);
            strides.erase(strides.begin() + d);
            shape.push_back(a.size(d));
            strides.push_back(a.strides()[size_t(d)]);
            orig = a.view_with(shape, strides, a->offset);
            n = a.size(d);
            idx = empty(kshape, DType::Int64, a.device());
        }
        median_rows<T>(out, clone_contiguous(orig), orig, idx.defined() ? idx.data_as<int64_t>() : nullptr, n);
    });
    if (needs_grad({&a})) {
        if (!dim) {
            record_selection("median", out, a, mask, true);
        } else {
            const int64_t d = wrap_dim(*dim, a.dim());
            record("median", {&out}, {a}, [idx, d, kshape, shape = a.shape(), dt = a.dtype()](const GradList& g) {
                return GradList{scatter(zeros(shape, dt), d, idx, as_kshape(g[0], kshape))};
            });
        }
    }
    return out;
}

}  // namespace tv
