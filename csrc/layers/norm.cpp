// Normalisation kernels. Two walks cover the four layers:
//  - row normalisation (lnorm, grpnorm, rmsscale): contiguous rows, one set of
//    statistics per row, threads over rows;
//  - channel normalisation (batchscale): statistics per channel of (N, C, ...),
//    threads over channels where a channel's runs are long, over blocks of
//    samples where they are short (down to (N, C) data).
// Statistics are shifted sums in double (shift = the first element, so that
// one pass is also accurate for float64 data far from zero).
#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "core/checked_size.h"
#include "core/clones.h"
#include "core/parallel.h"
#include "layers/nn.h"


namespace tv {

namespace {

using nn::first_order_only;
using nn::floating_input;
using nn::param_as;

// The clone where T is its own compute type (float, double), the template otherwise (bfloat16).
#define TV_NORM_CALL(name, T, M, ...)                        \
    do {                                                     \
        if constexpr (std::is_same_v<T, M>)                  \
            name(__VA_ARGS__);                               \
        else                                                 \
            name##_impl<T, M>(__VA_ARGS__);                  \
    } while (0)


// Per-feature affine parameters: feature a scales by gamma[a] and shifts by beta[a].
template <class M>
struct Affine {
    const M* gamma = nullptr;  // null: 1
    const M* beta = nullptr;   // null: 0
    M g(int64_t a) const { return gamma ? gamma[a] : M(1); }
    M b(int64_t a) const { return beta ? beta[a] : M(0); }
};

// Means and 1/sqrt(var + eps) of k sets of n values given by their shifted sums.
inline void finish_stats(const double* shift, const double* s, const double* ss, int64_t k, int64_t n, double eps,
                         bool rms, double* mean, double* rstd) {
#pragma omp simd
    for (int64_t i = 0; i < k; ++i) {
        const double m = s[i] / double(n);
        mean[i] = rms ? 0.0 : shift[i] + m;
        rstd[i] = 1.0 / std::sqrt(rms ? ss[i] / double(n) + eps : std::max(ss[i] / double(n) - m * m, 0.0) + eps);
    }
}

// ---- row normalisation ---------------------------------------------------------------
// x is [rows, width]; the features of a row are `width / inner` runs of `inner`
// elements; row r uses the parameters from (r % groups) * (width / inner):
// lnorm/rmsscale: groups 1, inner 1; grpnorm: runs are channels of H*W values.
struct RowLayout {
    int64_t rows, width, groups, inner, nruns;  // width = nruns * inner
    int64_t runs() const { return nruns; }
    int64_t param_base(int64_t r) const { return (r % groups) * nruns; }
};

// The team a pass over `items` of `size` element operations each pays for
// (threads_for_work), and the items each of its threads takes.
inline int64_t pass_threads(int64_t items, int64_t size) {
    return threads_for_work(saturating_mul(items, std::max<int64_t>(size, 1)), items);
}
inline int64_t share(int64_t items, int64_t size) {
    const int64_t t = pass_threads(items, size);
    return std::max<int64_t>(1, (items + t - 1) / t);
}

// Sums of (x - shift) and its square over a row: short blocks accumulate in
// the compute type (vectorised at full width), their sums in double, so the
// error stays that of a block. Float and double rows get an AVX2 clone.
template <class T, class M = opmath_t<T>>
TV_CLONE_INLINE void shifted_moments_impl(const T* x, int64_t n, M shift, double& s, double& ss) {
    constexpr int64_t kBlock = 256;
    for (int64_t j0 = 0; j0 < n; j0 += kBlock) {
        const int64_t j1 = std::min(j0 + kBlock, n);
        M bs = 0, bss = 0;
#pragma omp simd reduction(+ : bs, bss)
        for (int64_t j = j0; j < j1; ++j) {
            const M d = M(x[j]) - shift;
            bs += d;
            bss += d * d;
        }
        s += double(bs);
        ss += double(bss);
    }
}
TV_AVX2_CLONES void shifted_moments(const float* x, int64_t n, float shift, double& s, double& ss) {
    shifted_moments_impl(x, n, shift, s, ss);
}
TV_AVX2_CLONES void shifted_moments(const double* x, int64_t n, double shift, double& s, double& ss) {
    shifted_moments_impl(x, n, shift, s, ss);
}

// y = (x - mu) * rs * g + b over a row.
template <class T, class M = opmath_t<T>>
TV_CLONE_INLINE void affine_row_impl(const T* x, T* y, int64_t n, M mu, M rs, const M* g, const M* b) {
#pragma omp simd
    for (int64_t j = 0; j < n; ++j) y[j] = T((M(x[j]) - mu) * rs * g[j] + b[j]);
}
TV_AVX2_CLONES void affine_row(const float* x, float* y, int64_t n, float mu, float rs, const float* g,
                               const float* b) {
    affine_row_impl(x, y, n, mu, rs, g, b);
}
TV_AVX2_CLONES void affine_row(const double* x, double* y, int64_t n, double mu, double rs, const double* g,
                               const double* b) {
    affine_row_impl(x, y, n, mu, rs, g, b);
}

// out = a g + b (x - m) + k over a run (g null: no a g term).
template <class T, class M = opmath_t<T>>
TV_CLONE_INLINE void run_combine_impl(const T* g, const T* x, T* out, int64_t n, M a, M b, M m, M k) {
    if (g) {
#pragma omp simd
        for (int64_t i = 0; i < n; ++i) out[i] = T(a * M(g[i]) + b * (M(x[i]) - m) + k);
    } else {
#pragma omp simd
        for (int64_t i = 0; i < n; ++i) out[i] = T(b * (M(x[i]) - m) + k);
    }
}
TV_AVX2_CLONES void run_combine(const float* g, const float* x, float* out, int64_t n, float a, float b, float m,
                                float k) {
    run_combine_impl(g, x, out, n, a, b, m, k);
}
TV_AVX2_CLONES void run_combine(const double* g, const double* x, double* out, int64_t n, double a, double b,
                                double m, double k) {
    run_combine_impl(g, x, out, n, a, b, m, k);
}

template <class T>
void row_forward(const T* x, T* y, Affine<opmath_t<T>> af, double* mean, double* rstd, RowLayout L, double eps,
                 bool rms) {
    using M = opmath_t<T>;
    // Short rows finish their statistics a block at a time: a row's divisions
    // and square root wait on its sums alone, so a block's go through the
    // divider back to back instead of each row stalling on its own.
    constexpr int64_t kMaxBlock = 64;
    const int64_t block = std::clamp<int64_t>(4096 / std::max<int64_t>(L.width, 1), 1, kMaxBlock);
    parallel_for(0, L.rows, share(L.rows, L.width), [&](int64_t r0, int64_t r1) {
        double shift[kMaxBlock], s[kMaxBlock], ss[kMaxBlock];
        for (int64_t q0 = r0; q0 < r1; q0 += block) {
            const int64_t q1 = std::min(q0 + block, r1);
            for (int64_t r = q0; r < q1; ++r) {
                const T* xr = x + r * L.width;
                const int64_t i = r - q0;
                shift[i] = rms || L.width == 0 ? 0.0 : double(M(xr[0]));
                s[i] = ss[i] = 0;
                TV_NORM_CALL(shifted_moments, T, M, xr, L.width, M(shift[i]), s[i], ss[i]);
            }
            finish_stats(shift, s, ss, q1 - q0, L.width, eps, rms, mean + q0, rstd + q0);
            for (int64_t r = q0; r < q1; ++r) {
                const T* xr = x + r * L.width;
                T* yr = y + r * L.width;
                const M mu = M(mean[r]), rs = M(rstd[r]);
                const int64_t base = L.param_base(r);
                if (L.inner == 1) {
                    const M* g = af.gamma ? af.gamma + base : nullptr;
                    const M* b = af.beta ? af.beta + base : nullptr;
                    if (g && b) {
                        TV_NORM_CALL(affine_row, T, M, xr, yr, L.width, mu, rs, g, b);
                    } else if (g) {
#pragma omp simd
                        for (int64_t j = 0; j < L.width; ++j) yr[j] = T((M(xr[j]) - mu) * rs * g[j]);
                    } else {
#pragma omp simd
                        for (int64_t j = 0; j < L.width; ++j) yr[j] = T((M(xr[j]) - mu) * rs + (b ? b[j] : M(0)));
                    }
                    continue;
                }
                for (int64_t c = 0; c < L.runs(); ++c) {
                    const M sc = rs * af.g(base + c), sh = af.b(base + c) - mu * sc;
                    const T* xc = xr + c * L.inner;
                    T* yc = yr + c * L.inner;
                    TV_NORM_CALL(run_combine, T, M, nullptr, xc, yc, L.inner, M(0), sc, M(0), sh);
                }
            }
        }
    });
}

// ---- row backward ---------------------------------------------------------------------
// Two passes over g and x at most. With xhat = (x - mu) rs and dy = g gamma:
//   dx = rs (dy - mean(dy) - xhat mean(dy xhat)),
// so pass 1 takes the two row means and pass 2 writes dx. Per-element
// parameters (layer norm) add their sums to pass 2; per-run parameters (group
// norm) come from pass 1's run sums, a reduction over the samples.

// Σ g and Σ g (x - mu) over a run: float blocks (full vector width), block
// sums in double, as in shifted_moments.
template <class T, class M = opmath_t<T>>
TV_CLONE_INLINE void run_grad_sums_impl(const T* g, const T* x, int64_t n, M mu, double& sg, double& sgx) {
    constexpr int64_t kBlock = 256;
    for (int64_t j0 = 0; j0 < n; j0 += kBlock) {
        const int64_t j1 = std::min(j0 + kBlock, n);
        M bg = 0, bgx = 0;
#pragma omp simd reduction(+ : bg, bgx)
        for (int64_t j = j0; j < j1; ++j) {
            const M gi = M(g[j]);
            bg += gi;
            bgx += gi * (M(x[j]) - mu);
        }
        sg += double(bg);
        sgx += double(bgx);
    }
}
TV_AVX2_CLONES void run_grad_sums(const float* g, const float* x, int64_t n, float mu, double& sg, double& sgx) {
    run_grad_sums_impl(g, x, n, mu, sg, sgx);
}
TV_AVX2_CLONES void run_grad_sums(const double* g, const double* x, int64_t n, double mu, double& sg, double& sgx) {
    run_grad_sums_impl(g, x, n, mu, sg, sgx);
}

// Σ g w and Σ g w (x - mu) over a row with per-element weights w (null: 1).
template <class T, class M = opmath_t<T>>
TV_CLONE_INLINE void weighted_grad_sums_impl(const T* g, const T* x, const M* w, int64_t n, M mu, double& s1, double& s2) {
    if (!w) return run_grad_sums_impl(g, x, n, mu, s1, s2);
    constexpr int64_t kBlock = 256;
    for (int64_t j0 = 0; j0 < n; j0 += kBlock) {
        const int64_t j1 = std::min(j0 + kBlock, n);
        M b1 = 0, b2 = 0;
#pragma omp simd reduction(+ : b1, b2)
        for (int64_t j = j0; j < j1; ++j) {
            const M dy = M(g[j]) * w[j];
            b1 += dy;
            b2 += dy * (M(x[j]) - mu);
        }
        s1 += double(b1);
        s2 += double(b2);
    }
}
TV_AVX2_CLONES void weighted_grad_sums(const float* g, const float* x, const float* w, int64_t n, float mu, double& s1,
                                       double& s2) {
    weighted_grad_sums_impl(g, x, w, n, mu, s1, s2);
}
TV_AVX2_CLONES void weighted_grad_sums(const double* g, const double* x, const double* w, int64_t n, double mu,
                                       double& s1, double& s2) {
    weighted_grad_sums_impl(g, x, w, n, mu, s1, s2);
}

// Pass 2 of a row with per-element weights w (null: 1):
//   dx = rs (g w - m1 - (x - mu) rs m2),
// and, when dw is given, dw += g (x - mu) rs and dbias += g.
template <class T, class M = opmath_t<T>>
TV_CLONE_INLINE void weighted_row_dx_impl(const T* g, const T* x, T* dx, const M* w, int64_t n, M mu, M rs, M m1, M m2, M* dw,
                          M* dbias) {
    const M k = rs * rs * m2;
    if (dw) {  // one pass: g and x are read once for dx and the parameter sums
#pragma omp simd
        for (int64_t j = 0; j < n; ++j) {
            const M gj = M(g[j]), d = M(x[j]) - mu;
            dx[j] = T(rs * ((w ? gj * w[j] : gj) - m1) - d * k);
            dw[j] += gj * d * rs;
            dbias[j] += gj;
        }
        return;
    }
    if (w) {
#pragma omp simd
        for (int64_t j = 0; j < n; ++j) dx[j] = T(rs * (M(g[j]) * w[j] - m1) - (M(x[j]) - mu) * k);
    } else {
#pragma omp simd
        for (int64_t j = 0; j < n; ++j) dx[j] = T(rs * (M(g[j]) - m1) - (M(x[j]) - mu) * k);
    }
}
TV_AVX2_CLONES void weighted_row_dx(const float* g, const float* x, float* dx, const float* w, int64_t n, float mu,
                                    float rs, float m1, float m2, float* dw, float* dbias) {
    weighted_row_dx_impl(g, x, dx, w, n, mu, rs, m1, m2, dw, dbias);
}
TV_AVX2_CLONES void weighted_row_dx(const double* g, const double* x, double* dx, const double* w, int64_t n,
                                    double mu, double rs, double m1, double m2, double* dw, double* dbias) {
    weighted_row_dx_impl(g, x, dx, w, n, mu, rs, m1, m2, dw, dbias);
}

// Pass 1 of a row with per-element weights: the means m1 (0 for rms) and m2 of pass 2.
template <class T>
std::pair<opmath_t<T>, opmath_t<T>> weighted_row_means(const T* gr, const T* xr, const opmath_t<T>* w, int64_t n,
                                                       opmath_t<T> mu, opmath_t<T> rs, bool rms) {
    using M = opmath_t<T>;
    double s1 = 0, s2 = 0;
    TV_NORM_CALL(weighted_grad_sums, T, M, gr, xr, w, n, mu, s1, s2);
    return {rms ? M(0) : M(s1 / double(n)), M(s2 * double(rs) / double(n))};
}

// One parameter per element (layer norm, RMS norm, group norm over (N, C)):
// threads over rows, each thread summing d gamma / d beta of its rows in
// compute-type buffers flushed to double once every parameter has taken
// kFlush rows (rows cycle through the groups' parameter sets); or, for few long
// rows of one parameter set, pass 2 threads over columns so that each thread
// owns its columns' parameter sums outright.
template <class T>
void element_row_backward(const T* g, const T* x, T* dx, Affine<opmath_t<T>> af, const double* mean, const double* rstd,
                          RowLayout L, bool rms, double* dparams) {
    using M = opmath_t<T>;
    constexpr int64_t kFlush = 32;
    const bool params = af.gamma || af.beta;
    const int64_t W = L.width, nparams = L.groups * W;
    const int64_t threads = threads_for_work(saturating_mul(L.rows, W), INT64_MAX);
    if (params && L.groups == 1 && W >= threads * 1024 && L.rows < 4 * threads) {
        double* dg = dparams;
        double* db = dparams + W;
        std::vector<M> m1(size_t(L.rows)), m2(size_t(L.rows));
        parallel_for(0, L.rows, 1, [&](int64_t r0, int64_t r1) {
            for (int64_t r = r0; r < r1; ++r)
                std::tie(m1[size_t(r)], m2[size_t(r)]) =
                    weighted_row_means(g + r * W, x + r * W, af.gamma, W, M(mean[r]), M(rstd[r]), rms);
        });
        parallel_for(0, W, 1024, [&](int64_t j0, int64_t j1) {
            const int64_t n = j1 - j0;
            std::vector<M> acc(size_t(2 * n), M(0));
            for (int64_t r = 0; r < L.rows; ++r) {
                const int64_t o = r * W + j0;
                TV_NORM_CALL(weighted_row_dx, T, M, g + o, x + o, dx + o, af.gamma ? af.gamma + j0 : nullptr, n,
                             M(mean[r]), M(rstd[r]), m1[size_t(r)], m2[size_t(r)], acc.data(), acc.data() + n);
                if ((r + 1) % kFlush == 0 || r + 1 == L.rows) {
                    for (int64_t j = 0; j < n; ++j) {
                        dg[j0 + j] += double(acc[size_t(j)]);
                        db[j0 + j] += double(acc[size_t(n + j)]);
                    }
                    std::fill(acc.begin(), acc.end(), M(0));
                }
            }
        });
        return;
    }
    // partial sums per part, laid out as dparams: [d gamma (nparams) | d beta (nparams)]
    const int64_t parts = params ? pass_threads(L.rows, W) : 1;
    std::vector<double> partial(size_t(params ? parts * 2 * nparams : 0), 0.0);
    parallel_for(0, params ? parts : L.rows, params ? 1 : share(L.rows, W),
                 [&](int64_t p0, int64_t p1) {
                     std::vector<M> acc(size_t(params ? 2 * nparams : 0), M(0));
                     for (int64_t p = p0; p < p1; ++p) {
                         const int64_t r0 = params ? L.rows * p / parts : p, r1 = params ? L.rows * (p + 1) / parts : p + 1;
                         double* pd = partial.data() + (params ? p * 2 * nparams : 0);
                         for (int64_t r = r0; r < r1; ++r) {
                             const T* gr = g + r * W;
                             const T* xr = x + r * W;
                             const M mu = M(mean[r]), rs = M(rstd[r]);
                             const int64_t base = L.param_base(r);
                             const M* w = af.gamma ? af.gamma + base : nullptr;
                             const auto [m1, m2] = weighted_row_means(gr, xr, w, W, mu, rs, rms);
                             TV_NORM_CALL(weighted_row_dx, T, M, gr, xr, dx + r * W, w, W, mu, rs, m1, m2,
                                          params ? acc.data() + base : nullptr,
                                          params ? acc.data() + nparams + base : nullptr);
                             if (params && ((r - r0 + 1) % (kFlush * L.groups) == 0 || r + 1 == r1)) {
                                 for (int64_t j = 0; j < 2 * nparams; ++j) pd[j] += double(acc[size_t(j)]);
                                 std::fill(acc.begin(), acc.end(), M(0));
                             }
                         }
                     }
                 });
    if (!params) return;
    parallel_for(0, 2 * nparams, 4096, [&](int64_t j0, int64_t j1) {
        for (int64_t p = 0; p < parts; ++p) {
            const double* pd = partial.data() + p * 2 * nparams;
            for (int64_t j = j0; j < j1; ++j) dparams[j] += pd[j];
        }
    });
}

// Group norm (runs of `inner` values per channel): pass 1 keeps Σ g and
// Σ g (x - mu) of every (row, run); the parameter sums reduce those over the
// samples, threads over channels.
template <class T>
void run_row_backward(const T* g, const T* x, T* dx, Affine<opmath_t<T>> af, const double* mean, const double* rstd,
                      RowLayout L, bool rms, double* dparams) {
    using M = opmath_t<T>;
    const int64_t runs = L.runs(), nparams = L.groups * runs;
    std::vector<double> sums(size_t(2 * L.rows * runs));  // per (row, run): Σ g, Σ g (x - mu)
    parallel_for(0, L.rows, share(L.rows, L.width), [&](int64_t r0, int64_t r1) {
        for (int64_t r = r0; r < r1; ++r) {
            const T* gr = g + r * L.width;
            const T* xr = x + r * L.width;
            const M mu = M(mean[r]), rs = M(rstd[r]);
            const int64_t base = L.param_base(r);
            double* sg = sums.data() + 2 * r * runs;
            double* sgx = sg + runs;
            double s1 = 0, s2 = 0;
            for (int64_t c = 0; c < runs; ++c) {
                sg[c] = sgx[c] = 0;
                TV_NORM_CALL(run_grad_sums, T, M, gr + c * L.inner, xr + c * L.inner, L.inner, mu, sg[c], sgx[c]);
                const double gm = double(af.g(base + c));
                s1 += gm * sg[c];
                s2 += gm * sgx[c];
            }
            const M m1 = rms ? M(0) : M(s1 / double(L.width)), m2 = M(s2 * double(rs) / double(L.width));
            const M b = -rs * rs * m2, c0 = -rs * m1 + rs * rs * mu * m2;
            for (int64_t c = 0; c < runs; ++c) {
                const int64_t o = c * L.inner;
                TV_NORM_CALL(run_combine, T, M, gr + o, xr + o, dx + r * L.width + o, L.inner, rs * af.g(base + c), b, M(0),
                             c0);
            }
        }
    });
    if (!(af.gamma || af.beta)) return;
    parallel_for(0, nparams, 64, [&](int64_t a0, int64_t a1) {
        for (int64_t a = a0; a < a1; ++a) {
            const int64_t group = a / runs, c = a % runs;
            double dgam = 0, dbet = 0;
            for (int64_t r = group; r < L.rows; r += L.groups) {
                const double* sg = sums.data() + 2 * r * runs;
                dgam += rstd[r] * sg[runs + c];
                dbet += sg[c];
            }
            dparams[a] = dgam;
            dparams[nparams + a] = dbet;
        }
    });
}

// dx, and d gamma / d beta into dparams = [2, groups * runs] (double, zeroed).
template <class T>
void row_backward(const T* g, const T* x, T* dx, Affine<opmath_t<T>> af, const double* mean, const double* rstd,
                  RowLayout L, bool rms, double* dparams) {
    if (L.inner == 1)
        element_row_backward<T>(g, x, dx, af, mean, rstd, L, rms, dparams);
    else
        run_row_backward<T>(g, x, dx, af, mean, rstd, L, rms, dparams);
}

// Float64 tensor of `shape` (the parameter's own shape) from part k of dparams.
Tensor param_grad(const Tensor& dparams, int64_t k, int64_t n, const Shape& shape) {
    return dparams.view_with(shape, contiguous_strides(shape), k * n);
}

Tensor row_norm(const char* op, const Tensor& x_in, const Tensor& gamma, const Tensor& beta, RowLayout L,
                double eps, bool rms) {
    const Tensor x = floating_input(op, x_in, "input");
    const int64_t nparams = L.groups * L.runs();
    return dispatch<dtypes::Floats>(x.dtype(), op, [&](auto tag) {
        using T = typename decltype(tag)::type;
        using M = opmath_t<T>;
        const Tensor gm = param_as<M>(op, gamma, nparams, "gamma");
        const Tensor bt = param_as<M>(op, beta, nparams, "beta");
        const Affine<M> af{gm.defined() ? gm.data_as<M>() : nullptr, bt.defined() ? bt.data_as<M>() : nullptr};
        Tensor y = empty(x.shape(), x.dtype(), x.device());
        Tensor stats = empty({2, L.rows}, DType::Float64);
        double* mean = stats.data_as<double>();
        row_forward<T>(x.data_as<T>(), y.data_as<T>(), af, mean, mean + L.rows, L, eps, rms);
        if (needs_grad({&x_in, &gamma, &beta})) {
            record(op, {&y}, {x_in, gamma, beta},
                   [op, x, gm, bt, stats, L, rms, gshape = gamma.shape(), bshape = beta.shape()](const GradList& gs) {
                       first_order_only(op, {gs[0], x});
                       const Tensor g = contiguous(cast(gs[0], x.dtype()));
                       const Affine<M> af{gm.defined() ? gm.data_as<M>() : nullptr,
                                          bt.defined() ? bt.data_as<M>() : nullptr};
                       const int64_t np = L.groups * L.runs();
                       Tensor dx = empty(x.shape(), x.dtype(), x.device());
                       Tensor dparams = zeros({2 * np}, DType::Float64);
                       const double* mean = stats.data_as<double>();
                       row_backward<T>(g.data_as<T>(), x.data_as<T>(), dx.data_as<T>(), af, mean, mean + L.rows, L,
                                       rms, dparams.data_as<double>());
                       return GradList{dx, gm.defined() ? param_grad(dparams, 0, np, gshape) : Tensor(),
                                       bt.defined() ? param_grad(dparams, 1, np, bshape) : Tensor()};
                   });
        }
        return y;
    });
}

}  // namespace

Tensor lnorm(const Tensor& x, const Tensor& gamma, const Tensor& beta, const Shape& normalized_shape,
             double epsilon) {
    const int64_t k = int64_t(normalized_shape.size());
    TV_CHECK(k >= 1 && k <= x.dim(), ValueError,
             "lnorm: normalized_shape " + shape_str(normalized_shape) + " does not fit input of shape " +
                 shape_str(x.shape()));
    TV_CHECK(std::equal(normalized_shape.begin(), normalized_shape.end(), x.shape().end() - k), ValueError,
             "lnorm: normalized_shape " + shape_str(normalized_shape) + " is not the trailing part of input shape " +
                 shape_str(x.shape()));
    for (const Tensor* p : {&gamma, &beta})
        TV_CHECK(p->numel() == 0 || p->shape() == normalized_shape, ValueError,
                 "lnorm: gamma and beta must have shape " + shape_str(normalized_shape) + ", got " +
                     shape_str(p->shape()));
    const int64_t width = shape_numel(normalized_shape);
    return row_norm("lnorm", x, gamma, beta, {width ? x.numel() / width : 0, width, 1, 1, width}, epsilon, false);
}

Tensor rmsscale(const Tensor& x, const Tensor& gamma, double epsilon) {
    TV_CHECK(x.dim() >= 1, ValueError, "rmsscale: expected rows (at least 1-D), got a 0-d tensor");
    const int64_t width = x.shape().back();
    return row_norm("rmsscale", x, gamma, absent_tensor(), {width ? x.numel() / width : 0, width, 1, 1, width},
                    epsilon, true);
}

Tensor grpnorm(const Tensor& x, const Tensor& gamma, const Tensor& beta, int64_t num_groups, double epsilon) {
    TV_CHECK(x.dim() >= 2, ValueError, "grpnorm: expected input (N, C, ...), got shape " + shape_str(x.shape()));
    const int64_t n = x.size(0), c = x.size(1);
    TV_CHECK(num_groups > 0 && c % num_groups == 0, ValueError,
             "grpnorm: " + std::to_string(c) + " channels cannot be split into " + std::to_string(num_groups) +
                 " groups");
    int64_t inner = 1;
    for (int64_t d = 2; d < x.dim(); ++d) inner *= x.size(d);
    // rows are (sample, group); the parameters run per channel: num_groups
    // sets of c / num_groups features
    return row_norm("grpnorm", x, gamma, beta, {n * num_groups, (c / num_groups) * inner, num_groups, inner, c / num_groups},
                    epsilon, false);
}

// ---- channel normalisation (batchscale) ------------------------------------------------

namespace {

struct ChannelLayout {
    int64_t n, c, inner;  // x viewed as [n, c, inner]
    int64_t count() const { return n * inner; }
};

// Runs of at least this many values per (sample, channel) are walked channel
// by channel (threads over channels); shorter ones, down to one value (N, C
// data), sample by sample: a sample is a contiguous row, walked across the
// channels, where a channel's values lie C apart.
constexpr int64_t kLongRun = 64;

// Σ (x - shift) and its square per channel over one sample of (N, C) data, in double.
template <class T, class M = opmath_t<T>>
TV_CLONE_INLINE void sample_moments_impl(const T* x, int64_t c, const double* shift, double* s, double* ss) {
#pragma omp simd
    for (int64_t j = 0; j < c; ++j) {
        const double d = double(M(x[j])) - shift[j];
        s[j] += d;
        ss[j] += d * d;
    }
}
TV_AVX2_CLONES void sample_moments(const float* x, int64_t c, const double* shift, double* s, double* ss) {
    sample_moments_impl(x, c, shift, s, ss);
}
TV_AVX2_CLONES void sample_moments(const double* x, int64_t c, const double* shift, double* s, double* ss) {
    sample_moments_impl(x, c, shift, s, ss);
}

// Σ g and Σ g (x - mu) per channel over one sample of (N, C) data, in double.
template <class T, class M = opmath_t<T>>
TV_CLONE_INLINE void sample_grad_sums_impl(const T* g, const T* x, int64_t c, const double* mu, double* sg, double* sgx) {
#pragma omp simd
    for (int64_t j = 0; j < c; ++j) {
        const double gj = double(M(g[j]));
        sg[j] += gj;
        sgx[j] += gj * (double(M(x[j])) - mu[j]);
    }
}
TV_AVX2_CLONES void sample_grad_sums(const float* g, const float* x, int64_t c, const double* mu, double* sg,
                                     double* sgx) {
    sample_grad_sums_impl(g, x, c, mu, sg, sgx);
}
TV_AVX2_CLONES void sample_grad_sums(const double* g, const double* x, int64_t c, const double* mu, double* sg,
                                     double* sgx) {
    sample_grad_sums_impl(g, x, c, mu, sg, sgx);
}

// The same over one sample of (N, C) data with per-channel coefficients coef = [a | b | m | k] (c each).
template <class T, class M = opmath_t<T>>
TV_CLONE_INLINE void sample_combine_impl(const T* g, const T* x, T* out, int64_t c, const M* coef) {
    const M *a = coef, *b = coef + c, *m = coef + 2 * c, *k = coef + 3 * c;
    if (g) {
#pragma omp simd
        for (int64_t j = 0; j < c; ++j) out[j] = T(a[j] * M(g[j]) + b[j] * (M(x[j]) - m[j]) + k[j]);
    } else {
#pragma omp simd
        for (int64_t j = 0; j < c; ++j) out[j] = T(b[j] * (M(x[j]) - m[j]) + k[j]);
    }
}
TV_AVX2_CLONES void sample_combine(const float* g, const float* x, float* out, int64_t c, const float* coef) {
    sample_combine_impl(g, x, out, c, coef);
}
TV_AVX2_CLONES void sample_combine(const double* g, const double* x, double* out, int64_t c, const double* coef) {
    sample_combine_impl(g, x, out, c, coef);
}

// Per-channel sums over the samples of short-run data: rows(b0, b1, acc) adds
// those of samples [b0, b1) into acc (width doubles, zeroed), and out gets
// their totals. The samples fall in fixed blocks whose number follows from the
// size alone (each worth a thread, of at least 8 samples) and whose sums add
// in block order, so the totals are the same bits on any number of threads.
template <class F>
void sample_sums(ChannelLayout L, int64_t width, double* out, const F& rows) {
    const int64_t blocks =
        std::clamp<int64_t>(std::min(saturating_mul(L.n, L.c * L.inner) / kThreadWork, L.n / 8), 1, 64);
    std::vector<double> partial(size_t(blocks * width), 0.0);
    parallel_for(0, blocks, 1, [&](int64_t k0, int64_t k1) {
        for (int64_t k = k0; k < k1; ++k) rows(L.n * k / blocks, L.n * (k + 1) / blocks, partial.data() + k * width);
    });
    parallel_for(0, width, 4096, [&](int64_t j0, int64_t j1) {
        for (int64_t j = j0; j < j1; ++j) {
            double t = 0;
            for (int64_t k = 0; k < blocks; ++k) t += partial[size_t(k * width + j)];
            out[j] = t;
        }
    });
}

template <class T>
void channel_stats(const T* x, ChannelLayout L, double eps, double* mean, double* rstd, double* var_unbiased) {
    using M = opmath_t<T>;
    const auto finish = [&](int64_t c, double shift, double s, double ss) {
        const double cnt = double(L.count()), m = s / cnt, var = std::max(ss / cnt - m * m, 0.0);
        mean[c] = shift + m;
        rstd[c] = 1.0 / std::sqrt(var + eps);
        var_unbiased[c] = var * cnt / (cnt - 1.0);
    };
    if (L.inner < kLongRun) {
        // shifts: the first sample's first value of each channel
        std::vector<double> sums(size_t(3 * L.c));
        double* shift = sums.data() + 2 * L.c;
        for (int64_t c = 0; c < L.c; ++c) shift[c] = double(M(x[c * L.inner]));
        sample_sums(L, 2 * L.c, sums.data(), [&](int64_t b0, int64_t b1, double* acc) {
            for (int64_t b = b0; b < b1; ++b) {
                const T* xb = x + b * L.c * L.inner;
                if (L.inner == 1) {
                    TV_NORM_CALL(sample_moments, T, M, xb, L.c, shift, acc, acc + L.c);
                    continue;
                }
                for (int64_t c = 0; c < L.c; ++c)
                    TV_NORM_CALL(shifted_moments, T, M, xb + c * L.inner, L.inner, M(shift[c]), acc[c], acc[L.c + c]);
            }
        });
        for (int64_t c = 0; c < L.c; ++c) finish(c, shift[c], sums[size_t(c)], sums[size_t(L.c + c)]);
        return;
    }
    parallel_for(0, L.c, share(L.c, L.count()), [&](int64_t c0, int64_t c1) {
        for (int64_t c = c0; c < c1; ++c) {
            const M shift = M(x[c * L.inner]);
            double s = 0, ss = 0;
            for (int64_t b = 0; b < L.n; ++b)
                TV_NORM_CALL(shifted_moments, T, M, x + (b * L.c + c) * L.inner, L.inner, shift, s, ss);
            finish(c, double(shift), s, ss);
        }
    });
}

// out = a g + b (x - m) + k with per-channel coefficients coef = [a | b | m | k]
// (c each; g null: no a g term).
template <class T>
void channel_combine(const T* g, const T* x, T* out, const std::vector<opmath_t<T>>& coef, ChannelLayout L) {
    using M = opmath_t<T>;
    const M *a = coef.data(), *b = a + L.c, *m = a + 2 * L.c, *k = a + 3 * L.c;
    if (L.inner >= kLongRun) {
        parallel_for(0, L.n * L.c, share(L.n * L.c, L.inner), [&](int64_t r0, int64_t r1) {
            for (int64_t r = r0; r < r1; ++r) {
                const int64_t c = r % L.c, o = r * L.inner;
                TV_NORM_CALL(run_combine, T, M, g ? g + o : nullptr, x + o, out + o, L.inner, a[c], b[c], m[c], k[c]);
            }
        });
        return;
    }
    const int64_t w = L.c * L.inner;
    parallel_for(0, L.n, share(L.n, w), [&](int64_t b0, int64_t b1) {
        for (int64_t s = b0; s < b1; ++s) {
            const T* gs = g ? g + s * w : nullptr;
            if (L.inner == 1) {
                TV_NORM_CALL(sample_combine, T, M, gs, x + s * w, out + s * w, L.c, a);
                continue;
            }
            for (int64_t c = 0; c < L.c; ++c) {
                const int64_t o = s * w + c * L.inner;
                TV_NORM_CALL(run_combine, T, M, gs ? gs + c * L.inner : nullptr, x + o, out + o, L.inner, a[c], b[c],
                             m[c], k[c]);
            }
        }
    });
}

template <class T>
void channel_apply(const T* x, T* y, Affine<opmath_t<T>> af, const double* mean, const double* rstd, ChannelLayout L) {
    using M = opmath_t<T>;
    std::vector<M> coef(size_t(4 * L.c), M(0));  // y = rstd gamma (x - mean) + beta
    for (int64_t c = 0; c < L.c; ++c) {
        coef[size_t(L.c + c)] = M(rstd[c]) * af.g(c);
        coef[size_t(2 * L.c + c)] = M(mean[c]);
        coef[size_t(3 * L.c + c)] = af.b(c);
    }
    channel_combine<T>(nullptr, x, y, coef, L);
}

// Σ g and Σ g (x - mean) per channel into sums [2, c].
template <class T>
void channel_grad_sums(const T* g, const T* x, const double* mean, ChannelLayout L, double* sums) {
    using M = opmath_t<T>;
    if (L.inner < kLongRun) {
        sample_sums(L, 2 * L.c, sums, [&](int64_t b0, int64_t b1, double* acc) {
            for (int64_t b = b0; b < b1; ++b) {
                const int64_t o = b * L.c * L.inner;
                if (L.inner == 1) {
                    TV_NORM_CALL(sample_grad_sums, T, M, g + o, x + o, L.c, mean, acc, acc + L.c);
                    continue;
                }
                for (int64_t c = 0; c < L.c; ++c)
                    TV_NORM_CALL(run_grad_sums, T, M, g + o + c * L.inner, x + o + c * L.inner, L.inner, M(mean[c]),
                                 acc[c], acc[L.c + c]);
            }
        });
        return;
    }
    parallel_for(0, L.c, share(L.c, L.count()), [&](int64_t c0, int64_t c1) {
        for (int64_t c = c0; c < c1; ++c) {
            sums[c] = sums[L.c + c] = 0;
            for (int64_t b = 0; b < L.n; ++b) {
                const int64_t o = (b * L.c + c) * L.inner;
                TV_NORM_CALL(run_grad_sums, T, M, g + o, x + o, L.inner, M(mean[c]), sums[c], sums[L.c + c]);
            }
        }
    });
}

// dx, d gamma (dparams[c]) and d beta (dparams[C + c]); `train` adds the terms
// of the batch statistics' dependence on x:
//   dx = k (g - m1 - (x - mu) rs m2), k = rs gamma, m1 = mean g, m2 = mean g (x - mu) rs.
// Long runs take a channel's sums and its dx in one visit, while its values
// are still in cache; short ones make a pass for each.
template <class T>
void channel_backward(const T* g, const T* x, T* dx, Affine<opmath_t<T>> af, const double* mean, const double* rstd,
                      ChannelLayout L, bool train, double* dparams) {
    using M = opmath_t<T>;
    const double cnt = double(L.count());
    // coefficients of dx for channel c from its sums Σ g and Σ g (x - mu)
    const auto coefs = [&](int64_t c, double sg, double sgx) {
        const M mu = M(mean[c]), rs = M(rstd[c]), k = rs * af.g(c);
        const M m1 = train ? M(sg / cnt) : M(0), m2 = train ? M(sgx * double(rs) / cnt) : M(0);
        dparams[c] = sgx * double(rs);
        dparams[L.c + c] = sg;
        return std::array<M, 4>{k, -k * rs * m2, mu, -k * m1};
    };
    if (L.inner < kLongRun) {
        std::vector<double> sums(size_t(2 * L.c));
        channel_grad_sums<T>(g, x, mean, L, sums.data());
        std::vector<M> coef(size_t(4 * L.c));
        for (int64_t c = 0; c < L.c; ++c) {
            const auto q = coefs(c, sums[size_t(c)], sums[size_t(L.c + c)]);
            for (int64_t i = 0; i < 4; ++i) coef[size_t(i * L.c + c)] = q[size_t(i)];
        }
        channel_combine<T>(g, x, dx, coef, L);
        return;
    }
    parallel_for(0, L.c, share(L.c, L.count()), [&](int64_t c0, int64_t c1) {
        for (int64_t c = c0; c < c1; ++c) {
            const M mu = M(mean[c]);
            double sg = 0, sgx = 0;
            for (int64_t b = 0; b < L.n; ++b) {
                const int64_t o = (b * L.c + c) * L.inner;
                TV_NORM_CALL(run_grad_sums, T, M, g + o, x + o, L.inner, mu, sg, sgx);
            }
            const auto q = coefs(c, sg, sgx);
            for (int64_t b = 0; b < L.n; ++b) {
                const int64_t o = (b * L.c + c) * L.inner;
                TV_NORM_CALL(run_combine, T, M, g + o, x + o, dx + o, L.inner, q[0], q[1], q[2], q[3]);
            }
        }
    });
}

// running <- (1 - momentum) running + momentum batch, in place, in running's dtype.
void update_running(const Tensor& running, const double* batch, int64_t c, double momentum) {
    Tensor fresh = empty({c}, DType::Float64);
    const Tensor old = cast(contiguous(running), DType::Float64);
    const double* o = old.data_as<double>();
    double* f = fresh.data_as<double>();
    for (int64_t i = 0; i < c; ++i) f[i] = (1.0 - momentum) * o[i] + momentum * batch[i];
    copy_into(running, fresh.view_with(running.shape(), contiguous_strides(running.shape()), 0));
}

}  // namespace

// ---- the backward of a batch spread over processes ---------------------------------------

namespace {

// x viewed as [n, c, inner]; the check that g matches x.
ChannelLayout backward_layout(const char* op, const Tensor& g, const Tensor& x) {
    TV_CHECK(x.dim() >= 2, ValueError, std::string(op) + ": expected input (N, C, ...), got shape " + shape_str(x.shape()));
    TV_CHECK(g.shape() == x.shape(), ValueError,
             std::string(op) + ": grad_output " + shape_str(g.shape()) + " and input " + shape_str(x.shape()) +
                 " must have one shape");
    TV_CHECK(g.dtype() == x.dtype(), TypeError,
             std::string(op) + ": grad_output and input must have one dtype, got " + dtype_name(g.dtype()) + " and " +
                 dtype_name(x.dtype()));
    const int64_t n = x.size(0), c = x.size(1);
    return {n, c, c && n ? x.numel() / (n * c) : 0};
}

// A per-channel vector (c values, any floating dtype) as double.
Tensor channel_vector(const char* op, const Tensor& t, int64_t c, const char* what) {
    TV_CHECK(is_floating(t.dtype()), TypeError,
             std::string(op) + ": " + what + " must be floating, got " + dtype_name(t.dtype()));
    TV_CHECK(t.numel() == c, ValueError,
             std::string(op) + ": " + what + " must have " + std::to_string(c) + " elements, got shape " +
                 shape_str(t.shape()));
    return contiguous(cast(t, DType::Float64));
}

// dx = a[c] g + b[c] x + k[c], coefficients [3, c].
template <class T>
void channel_dx(const T* g, const T* x, T* dx, const double* coef, ChannelLayout L) {
    using M = opmath_t<T>;
    std::vector<M> q(size_t(4 * L.c), M(0));  // [a | b | m = 0 | k]
    for (int64_t c = 0; c < L.c; ++c) {
        q[size_t(c)] = M(coef[c]);
        q[size_t(L.c + c)] = M(coef[L.c + c]);
        q[size_t(3 * L.c + c)] = M(coef[2 * L.c + c]);
    }
    channel_combine<T>(g, x, dx, q, L);
}

// A gradient constant along every (sample, channel) run of long-run data, as
// an expanded one (the seed of sum() or mean()) is: the strides of its [n, c]
// values, read in place instead of copied out in full; nothing otherwise.
bool run_constant_grad(const Tensor& g, ChannelLayout L, int64_t& sn, int64_t& sc) {
    if (L.inner < kLongRun || g.is_contiguous()) return false;
    for (int64_t d = 2; d < g.dim(); ++d)
        if (g.size(d) != 1 && g.strides()[size_t(d)] != 0) return false;
    sn = g.strides()[0];
    sc = g.strides()[1];
    return true;
}

// Σ g and Σ g (x - mean) per channel into sums [2, c], g = gv[b sn + c sc] along each run.
template <class T>
void channel_grad_sums_runs(const T* gv, int64_t sn, int64_t sc, const T* x, const double* mean, ChannelLayout L,
                            double* sums) {
    using M = opmath_t<T>;
    parallel_for(0, L.c, share(L.c, L.count()), [&](int64_t c0, int64_t c1) {
        for (int64_t c = c0; c < c1; ++c) {
            double sg = 0, sgx = 0;
            for (int64_t b = 0; b < L.n; ++b) {
                const double gb = double(M(gv[b * sn + c * sc]));
                double s = 0, ss = 0;
                TV_NORM_CALL(shifted_moments, T, M, x + (b * L.c + c) * L.inner, L.inner, M(mean[c]), s, ss);
                sg += gb;
                sgx += gb * s;
            }
            sums[c] = sg * double(L.inner);
            sums[L.c + c] = sgx;
        }
    });
}

// dx = a[c] g + b[c] x + k[c] (coefficients [3, c]), g = gv[b sn + c sc] along each run.
template <class T>
void channel_dx_runs(const T* gv, int64_t sn, int64_t sc, const T* x, T* dx, const double* coef, ChannelLayout L) {
    using M = opmath_t<T>;
    parallel_for(0, L.n * L.c, share(L.n * L.c, L.inner), [&](int64_t r0, int64_t r1) {
        for (int64_t r = r0; r < r1; ++r) {
            const int64_t b = r / L.c, c = r % L.c, o = r * L.inner;
            const M k = M(coef[c]) * M(gv[b * sn + c * sc]) + M(coef[2 * L.c + c]);
            TV_NORM_CALL(run_combine, T, M, nullptr, x + o, dx + o, L.inner, M(0), M(coef[L.c + c]), M(0), k);
        }
    });
}

}  // namespace

std::pair<Tensor, Tensor> batchscale_stats(const Tensor& input, double epsilon) {
    const char* op = "batchscale_stats";
    TV_CHECK(input.dim() >= 2, ValueError, std::string(op) + ": expected input (N, C, ...), got shape " + shape_str(input.shape()));
    const Tensor x = floating_input(op, input, "input");
    const int64_t n = x.size(0), c = x.size(1);
    const ChannelLayout L{n, c, c && n ? x.numel() / (n * c) : 0};
    TV_CHECK(L.count() > 0, ValueError, std::string(op) + ": no values per channel in input of shape " + shape_str(x.shape()));
    Tensor stats = empty({3, c}, DType::Float64);  // mean, invstd, unbiased variance
    dispatch<dtypes::Floats>(x.dtype(), op, [&](auto tag) {
        using T = typename decltype(tag)::type;
        double* mean = stats.data_as<double>();
        channel_stats<T>(x.data_as<T>(), L, epsilon, mean, mean + c, mean + 2 * c);
    });
    const Tensor out = cast(stats.view_with({2, c}, {c, 1}, 0), x.dtype());
    return {out.view_with({c}, {1}, 0), out.view_with({c}, {1}, c)};
}

Tensor batchscale_elemt(const Tensor& input, const Tensor& weight, const Tensor& bias, const Tensor& mean,
                        const Tensor& invstd) {
    const char* op = "batchscale_elemt";
    TV_CHECK(input.dim() >= 2, ValueError, std::string(op) + ": expected input (N, C, ...), got shape " + shape_str(input.shape()));
    const Tensor x = floating_input(op, input, "input");
    const int64_t n = x.size(0), c = x.size(1);
    const ChannelLayout L{n, c, c && n ? x.numel() / (n * c) : 0};
    const Tensor mu = channel_vector(op, mean, c, "mean"), rs = channel_vector(op, invstd, c, "invstd");
    Tensor y = empty(x.shape(), x.dtype(), x.device());
    dispatch<dtypes::Floats>(x.dtype(), op, [&](auto tag) {
        using T = typename decltype(tag)::type;
        using M = opmath_t<T>;
        const Tensor gm = nn::param_as<M>(op, weight, c, "weight");
        const Tensor bt = nn::param_as<M>(op, bias, c, "bias");
        const Affine<M> af{gm.defined() ? gm.data_as<M>() : nullptr, bt.defined() ? bt.data_as<M>() : nullptr};
        channel_apply<T>(x.data_as<T>(), y.data_as<T>(), af, mu.data_as<double>(), rs.data_as<double>(), L);
    });
    return y;
}

std::pair<Tensor, Tensor> batchscale_backward_reduce(const Tensor& grad_output, const Tensor& input, const Tensor& mean) {
    const char* op = "batchscale_backward_reduce";
    const ChannelLayout L = backward_layout(op, grad_output, input);
    const Tensor x = floating_input(op, input, "input");
    int64_t sn = 0, sc = 0;
    const bool runs = run_constant_grad(grad_output, L, sn, sc);
    const Tensor g = runs ? grad_output : floating_input(op, grad_output, "grad_output");
    const Tensor mu = channel_vector(op, mean, L.c, "mean");
    Tensor sums = empty({2, L.c}, DType::Float64);
    dispatch<dtypes::Floats>(x.dtype(), op, [&](auto tag) {
        using T = typename decltype(tag)::type;
        if (runs)
            channel_grad_sums_runs<T>(g.data_as<T>(), sn, sc, x.data_as<T>(), mu.data_as<double>(), L,
                                      sums.data_as<double>());
        else
            channel_grad_sums<T>(g.data_as<T>(), x.data_as<T>(), mu.data_as<double>(), L, sums.data_as<double>());
    });
    const Tensor out = cast(sums, x.dtype());
    return {out.view_with({L.c}, {1}, 0), out.view_with({L.c}, {1}, L.c)};
}

Tensor batchscale_backward_elemt(const Tensor& grad_output, const Tensor& input, const Tensor& mean,
                                 const Tensor& invstd, const Tensor& weight, const Tensor& sum_dy,
                                 const Tensor& sum_dy_xmu, double norm_fct) {
    const char* op = "batchscale_backward_elemt";
    const ChannelLayout L = backward_layout(op, grad_output, input);
    const Tensor x = floating_input(op, input, "input");
    int64_t sn = 0, sc = 0;
    const bool runs = run_constant_grad(grad_output, L, sn, sc);
    const Tensor g = runs ? grad_output : floating_input(op, grad_output, "grad_output");
    const Tensor mu = channel_vector(op, mean, L.c, "mean"), rs = channel_vector(op, invstd, L.c, "invstd");
    const Tensor sdy = channel_vector(op, sum_dy, L.c, "sum_dy"), sdx = channel_vector(op, sum_dy_xmu, L.c, "sum_dy_xmu");
    const Tensor w = is_absent(weight) ? Tensor() : channel_vector(op, weight, L.c, "weight");
    // (g - Σdy/M - (x - mu) rs² Σdy(x - mu)/M) w rs = a g + b x + k per channel
    Tensor coef = empty({3, L.c}, DType::Float64);
    double* a = coef.data_as<double>();
    for (int64_t c = 0; c < L.c; ++c) {
        const double r = rs.data_as<double>()[c];
        const double f1 = r * r * sdx.data_as<double>()[c] * norm_fct;
        const double f2 = (w.defined() ? w.data_as<double>()[c] : 1.0) * r;
        a[c] = f2;
        a[L.c + c] = -f1 * f2;
        a[2 * L.c + c] = (mu.data_as<double>()[c] * f1 - sdy.data_as<double>()[c] * norm_fct) * f2;
    }
    Tensor dx = empty(x.shape(), x.dtype(), x.device());
    dispatch<dtypes::Floats>(x.dtype(), op, [&](auto tag) {
        using T = typename decltype(tag)::type;
        if (runs)
            channel_dx_runs<T>(g.data_as<T>(), sn, sc, x.data_as<T>(), dx.data_as<T>(), a, L);
        else
            channel_dx<T>(g.data_as<T>(), x.data_as<T>(), dx.data_as<T>(), a, L);
    });
    return dx;
}

std::pair<Tensor, Tensor> batchscale_gather_stats_with_counts(const Tensor& x, const Tensor& mean_all,
                                                              const Tensor& invstd_all, const Tensor& running_mean,
                                                              const Tensor& running_var, double momentum,
                                                              double epsilon, const Tensor& counts) {
    const char* op = "batchscale_gather_stats_with_counts";
    TV_CHECK(x.dim() >= 2, ValueError, std::string(op) + ": expected input (N, C, ...), got shape " + shape_str(x.shape()));
    TV_CHECK(is_floating(x.dtype()), TypeError, std::string(op) + ": input must be floating, got " + dtype_name(x.dtype()));
    const int64_t c = x.size(1);
    TV_CHECK(mean_all.dim() == 2 && mean_all.size(1) == c && invstd_all.shape() == mean_all.shape(), ValueError,
             std::string(op) + ": mean_all and invstd_all must have shape (W, " + std::to_string(c) + "), got " +
                 shape_str(mean_all.shape()) + " and " + shape_str(invstd_all.shape()));
    const int64_t w = mean_all.size(0);
    TV_CHECK(counts.numel() == w, ValueError,
             std::string(op) + ": counts must hold " + std::to_string(w) + " values, got shape " + shape_str(counts.shape()));
    const bool has_running = !is_absent(running_mean) || !is_absent(running_var);
    if (has_running) {
        for (const Tensor* r : {&running_mean, &running_var}) {
            TV_CHECK(r->numel() == c, ValueError,
                     std::string(op) + ": running statistics must have " + std::to_string(c) + " elements, got shape " +
                         shape_str(r->shape()));
            TV_CHECK(is_floating(r->dtype()), TypeError,
                     std::string(op) + ": running statistics must be floating, got " + dtype_name(r->dtype()));
        }
    }
    const Tensor m = cast(contiguous(mean_all), DType::Float64);
    const Tensor s = cast(contiguous(invstd_all), DType::Float64);
    const Tensor n = cast(contiguous(counts), DType::Float64);
    const double* mp = m.data_as<double>();
    const double* sp = s.data_as<double>();
    const double* np_ = n.data_as<double>();
    Tensor stats = empty({3, c}, DType::Float64);  // mean, invstd, unbiased variance
    double* mean = stats.data_as<double>();
    double* invstd = mean + c;
    double* var_unbiased = mean + 2 * c;
    double total = 0;
    for (int64_t r = 0; r < w; ++r) total += np_[r];
    for (int64_t ch = 0; ch < c; ++ch) {
        double mu = 0;
        for (int64_t r = 0; r < w; ++r) mu += np_[r] * mp[r * c + ch];
        mu = total > 0 ? mu / total : 0.0;
        // Σ n_r (var_r + (m_r - mu)^2): each process's biased variance recovered from its invstd.
        double m2 = 0;
        for (int64_t r = 0; r < w; ++r) {
            const double sr = sp[r * c + ch], d = mp[r * c + ch] - mu;
            m2 += np_[r] * (std::max(1.0 / (sr * sr) - epsilon, 0.0) + d * d);
        }
        const double var = total > 0 ? m2 / total : 0.0;
        mean[ch] = mu;
        invstd[ch] = 1.0 / std::sqrt(var + epsilon);
        var_unbiased[ch] = total > 1 ? var * total / (total - 1.0) : var;
    }
    if (has_running && total > 0) {
        update_running(running_mean, mean, c, momentum);
        update_running(running_var, var_unbiased, c, momentum);
    }
    const DType dt = is_floating(mean_all.dtype()) ? mean_all.dtype() : x.dtype();
    return {cast(stats.view_with({c}, {1}, 0), dt), cast(stats.view_with({c}, {1}, c), dt)};
}

Tensor batchscale(const Tensor& x_in, const Tensor& gamma, const Tensor& beta, const Tensor& running_mean,
                  const Tensor& running_var, bool train_mode, double momentum, double epsilon) {
    const char* op = "batchscale";
    TV_CHECK(x_in.dim() >= 2, ValueError, "batchscale: expected input (N, C, ...), got shape " + shape_str(x_in.shape()));
    const Tensor x = floating_input(op, x_in, "input");
    const int64_t n = x.size(0), c = x.size(1);
    const ChannelLayout L{n, c, c && n ? x.numel() / (n * c) : 0};
    const bool has_running = !is_absent(running_mean) || !is_absent(running_var);
    if (has_running || !train_mode) {
        for (const Tensor* r : {&running_mean, &running_var}) {
            TV_CHECK(r->numel() == c, ValueError,
                     std::string("batchscale: running statistics must have ") + std::to_string(c) +
                         " elements, got shape " + shape_str(r->shape()));
            TV_CHECK(is_floating(r->dtype()), TypeError,
                     std::string("batchscale: running statistics must be floating, got ") + dtype_name(r->dtype()));
        }
    }
    TV_CHECK(!train_mode || L.count() > 1, ValueError,
             "batchscale: expected more than 1 value per channel when training, got input shape " +
                 shape_str(x.shape()));
    Tensor stats = empty({3, c}, DType::Float64);  // mean, rstd, unbiased variance
    double* mean = stats.data_as<double>();
    double* rstd = mean + c;
    return dispatch<dtypes::Floats>(x.dtype(), op, [&](auto tag) {
        using T = typename decltype(tag)::type;
        using M = opmath_t<T>;
        const Tensor gm = param_as<M>(op, gamma, c, "gamma");
        const Tensor bt = param_as<M>(op, beta, c, "beta");
        const Affine<M> af{gm.defined() ? gm.data_as<M>() : nullptr, bt.defined() ? bt.data_as<M>() : nullptr};
        if (train_mode) {
            channel_stats<T>(x.data_as<T>(), L, epsilon, mean, rstd, mean + 2 * c);
            if (has_running) {
                update_running(running_mean, mean, c, momentum);
                update_running(running_var, mean + 2 * c, c, momentum);
            }
        } else {
            const Tensor rm = cast(contiguous(running_mean), DType::Float64);
            const Tensor rv = cast(contiguous(running_var), DType::Float64);
            for (int64_t i = 0; i < c; ++i) {
                mean[i] = rm.data_as<double>()[i];
                rstd[i] = 1.0 / std::sqrt(rv.data_as<double>()[i] + epsilon);
            }
        }
        Tensor y = empty(x.shape(), x.dtype(), x.device());
        channel_apply<T>(x.data_as<T>(), y.data_as<T>(), af, mean, rstd, L);
        if (needs_grad({&x_in, &gamma, &beta})) {
            record(op, {&y}, {x_in, gamma, beta},
                   [x, gm, bt, stats, L, train_mode, gshape = gamma.shape(), bshape = beta.shape()](const GradList& gs) {
                       first_order_only("batchscale", {gs[0], x});
                       const Tensor g = contiguous(cast(gs[0], x.dtype()));
                       const Affine<M> af{gm.defined() ? gm.data_as<M>() : nullptr,
                                          bt.defined() ? bt.data_as<M>() : nullptr};
                       Tensor dx = empty(x.shape(), x.dtype(), x.device());
                       Tensor dparams = empty({2 * L.c}, DType::Float64);
                       const double* mean = stats.data_as<double>();
                       channel_backward<T>(g.data_as<T>(), x.data_as<T>(), dx.data_as<T>(), af, mean, mean + L.c, L,
                                           train_mode, dparams.data_as<double>());
                       return GradList{dx, gm.defined() ? param_grad(dparams, 0, L.c, gshape) : Tensor(),
                                       bt.defined() ? param_grad(dparams, 1, L.c, bshape) : Tensor()};
                   });
        }
        return y;
    });
}

}  // namespace tv
