// softmax and log_softmax along one axis, and their fused backward kernels.
// The input is read as [outer, n, inner] (contiguous, the axis in the middle):
// with inner == 1 each row is contiguous; otherwise a block of up to kBlock
// neighbouring rows is processed together so the inner loops run over
// contiguous memory. Work splits over outer x blocks.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "core/graph.h"
#include "core/parallel.h"
#include "tensor/elementwise/elementwise_detail.h"  // vector exp/log (libmvec)
#include "layers/row_math.h"
#include "tensor/reduce/reduce_ext.h"

namespace tv {

namespace {

constexpr int64_t kBlock = 64;

// Largest value of p[0, n) ignoring NaN (a NaN reaches the sum of exps anyway);
// independent lanes so the loop vectorises.
template <class V>
V row_max(const V* p, int64_t n) {
    constexpr int64_t L = 16;
    V lane[L];
    std::fill(lane, lane + L, -std::numeric_limits<V>::infinity());
    int64_t k = 0;
    for (; k + L <= n; k += L)
        for (int64_t l = 0; l < L; ++l) lane[l] = lane[l] < p[k + l] ? p[k + l] : lane[l];
    V m = -std::numeric_limits<V>::infinity();
    for (; k < n; ++k) m = m < p[k] ? p[k] : m;
    for (int64_t l = 0; l < L; ++l) m = m < lane[l] ? lane[l] : m;
    return m;
}

struct Layout {
    int64_t outer = 1, n = 1, inner = 1;
};

Layout layout_of(const Shape& shape, int64_t dim) {
    Layout l;
    for (int64_t d = 0; d < int64_t(shape.size()); ++d) {
        if (d < dim)
            l.outer *= shape[size_t(d)];
        else if (d == dim)
            l.n = shape[size_t(d)];
        else
            l.inner *= shape[size_t(d)];
    }
    return l;
}

// Calls f(base, stride, w) for every group of w <= kBlock neighbouring rows
// (inner > 1): element k of row j of the group is at base + k * stride + j.
// Threads split the groups.
template <class F>
void for_row_groups(const Layout& l, const F& f) {
    const int64_t blocks = (l.inner + kBlock - 1) / kBlock;
    const int64_t groups = l.outer * blocks;
    const int64_t per_group = l.n * std::min(l.inner, kBlock);
    parallel_for(0, groups, std::max<int64_t>(1, kGrainSize / std::max<int64_t>(per_group, 1)),
                 [&](int64_t g0, int64_t g1) {
                     for (int64_t g = g0; g < g1; ++g) {
                         const int64_t o = g / blocks, b = g % blocks;
                         const int64_t i0 = b * kBlock, w = std::min(kBlock, l.inner - i0);
                         f(o * l.n * l.inner + i0, l.inner, w);
                     }
                 });
}

// y <- softmax (or log_softmax) of x, both contiguous [outer, n, inner].
template <class T, bool Log>
void softmax_forward(const T* x, T* y, const Layout& l) {
    using V = opmath_t<T>;
    const int64_t n = l.n;
    if (l.inner == 1) {
        parallel_for(0, l.outer, std::max<int64_t>(1, kGrainSize / std::max<int64_t>(n, 1)), [&](int64_t r0, int64_t r1) {
            for (int64_t r = r0; r < r1; ++r) {
                const T* xr = x + r * n;
                T* yr = y + r * n;
                if constexpr (std::is_same_v<T, V>) {  // separate passes, each one vectorised
                    const V m = row_max(xr, n);
                    if constexpr (Log) {
                        const V lse = V(std::log(exp_sum(xr, n, m)));  // (x - m) - lse: adding lse to m first would round it away
                        for (int64_t k = 0; k < n; ++k) yr[k] = (xr[k] - m) - lse;
                    } else {
                        const V inv = V(1.0 / exp_store_sum(xr, yr, n, m));
                        for (int64_t k = 0; k < n; ++k) yr[k] *= inv;
                    }
                } else {  // bfloat16: through float, exps recomputed rather than rounded twice
                    V m = -std::numeric_limits<V>::infinity();
                    for (int64_t k = 0; k < n; ++k) m = std::max(m, V(xr[k]));
                    double s = 0;
                    for (int64_t k = 0; k < n; ++k) s += std::exp(V(xr[k]) - m);
                    const V c = Log ? V(std::log(s)) : V(1.0 / s);
                    for (int64_t k = 0; k < n; ++k)
                        yr[k] = convert<T>(Log ? (V(xr[k]) - m) - c : std::exp(V(xr[k]) - m) * c);
                }
            }
        });
        return;
    }
    for_row_groups(l, [&](int64_t base, int64_t st, int64_t w) {
        V m[kBlock];
        double s[kBlock];
        std::fill(m, m + w, -std::numeric_limits<V>::infinity());
        std::fill(s, s + w, 0.0);
        for (int64_t k = 0; k < n; ++k)
            for (int64_t j = 0; j < w; ++j) m[j] = std::max(m[j], V(x[base + k * st + j]));
        for (int64_t k = 0; k < n; ++k)
            for (int64_t j = 0; j < w; ++j) s[j] += std::exp(V(x[base + k * st + j]) - m[j]);
        V c[kBlock];  // log_softmax: log(sum); softmax: 1 / sum
        for (int64_t j = 0; j < w; ++j) c[j] = Log ? V(std::log(s[j])) : V(1.0 / s[j]);
        for (int64_t k = 0; k < n; ++k)
            for (int64_t j = 0; j < w; ++j) {
                const int64_t i = base + k * st + j;
                y[i] = convert<T>(Log ? (V(x[i]) - m[j]) - c[j] : std::exp(V(x[i]) - m[j]) * c[j]);
            }
    });
}

// gx <- the gradient of softmax (y * (g - sum(g * y))) or of log_softmax
// (g - exp(y) * sum(g)) from the output y and incoming g, all contiguous.
template <class T, bool Log>
void softmax_backward(const T* y, const T* g, T* gx, const Layout& l) {
    using V = opmath_t<T>;
    const int64_t n = l.n;
    if (l.inner == 1) {
        parallel_for(0, l.outer, std::max<int64_t>(1, kGrainSize / std::max<int64_t>(n, 1)), [&](int64_t r0, int64_t r1) {
            for (int64_t r = r0; r < r1; ++r) {
                const T *yr = y + r * n, *gr = g + r * n;
                T* out = gx + r * n;
                double s = 0;
                for (int64_t k = 0; k < n; ++k) s += Log ? double(V(gr[k])) : double(V(gr[k]) * V(yr[k]));
                const V sv = V(s);
                for (int64_t k = 0; k < n; ++k)
                    out[k] = convert<T>(Log ? V(gr[k]) - std::exp(V(yr[k])) * sv : V(yr[k]) * (V(gr[k]) - sv));
            }
        });
        return;
    }
    for_row_groups(l, [&](int64_t base, int64_t st, int64_t w) {
        double s[kBlock];
        std::fill(s, s + w, 0.0);
        for (int64_t k = 0; k < n; ++k)
            for (int64_t j = 0; j < w; ++j) {
                const int64_t i = base + k * st + j;
                s[j] += Log ? double(V(g[i])) : double(V(g[i]) * V(y[i]));
            }
        for (int64_t k = 0; k < n; ++k)
            for (int64_t j = 0; j < w; ++j) {
                const int64_t i = base + k * st + j;
                const V sv = V(s[j]);
                gx[i] = convert<T>(Log ? V(g[i]) - std::exp(V(y[i])) * sv : V(y[i]) * (V(g[i]) - sv));
            }
    });
}

template <bool Log>
Tensor softmax_impl(const Tensor& a, int64_t dim) {
    const char* op = Log ? "log_softmax" : "softmax";
    if (!is_floating(a.dtype()))
        throw TypeError(std::string(op) + ": input dtype should be floating point (bfloat16, float32 or float64), got " +
                        dtype_name(a.dtype()));
    dim = wrap_dim(dim, a.dim());
    const Layout l = layout_of(a.shape(), dim);
    const Tensor x = contiguous(a);
    Tensor out = empty(a.shape(), a.dtype(), a.device());
    if (a.numel() > 0)
        dispatch<dtypes::Floats>(a.dtype(), op, [&](auto tag) {
            using T = typename decltype(tag)::type;
            softmax_forward<T, Log>(x.data_as<T>(), out.data_as<T>(), l);
        });
    if (needs_grad({&a}))
        record(op, {&out}, {a}, [a, dim, l, y0 = out.detach()](const GradList& gs) -> GradList {
            if (is_grad_enabled()) {  // create_graph: differentiable ops, y recomputed from a
                const Tensor y = Log ? log_softmax(a, dim) : softmax(a, dim);
                if constexpr (Log) return {sub(gs[0], mul(exp(y), sum(gs[0], {dim}, true)))};
                return {mul(y, sub(gs[0], sum(mul(gs[0], y), {dim}, true)))};
            }
            const Tensor g = contiguous(cast(gs[0], y0.dtype()));
            Tensor gx = empty(y0.shape(), y0.dtype(), y0.device());
            if (gx.numel() > 0)
                dispatch<dtypes::Floats>(y0.dtype(), "softmax_backward", [&](auto tag) {
                    using T = typename decltype(tag)::type;
                    softmax_backward<T, Log>(y0.data_as<T>(), g.data_as<T>(), gx.data_as<T>(), l);
                });
            return {gx};
        });
    return out;
}

}  // namespace

Tensor softmax(const Tensor& a, int64_t dim) { return softmax_impl<false>(a, dim); }
Tensor log_softmax(const Tensor& a, int64_t dim) { return softmax_impl<true>(a, dim); }

}  // namespace tv
