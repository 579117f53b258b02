// Loss kernels, target first. Each is one fused pass over the output that
// accumulates in double, and a fused backward; the reduction is the mean
// (torch's default), the result a 0-d tensor of the output's dtype.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "core/parallel.h"
#include "tensor/elementwise/elementwise_detail.h"
#include "layers/nn.h"
#include "layers/row_math.h"

namespace tv {

using nn::first_order_only;
using nn::floating_input;

namespace {

// Targets equal to this are left out (torch's default ignore_index).
constexpr int64_t kIgnoreIndex = -100;

// Sum of term(i) for i in [0, n) in double, over threads (fixed split, so the
// result does not depend on timing).
template <class F>
double parallel_sum(int64_t n, int64_t work_per_item, const F& term) {
    const int64_t parts = std::clamp<int64_t>(n * work_per_item / kGrainSize, 1, std::min<int64_t>(num_threads(), std::max<int64_t>(n, 1)));
    std::vector<double> partial(size_t(parts), 0.0);
    parallel_for(0, parts, 1, [&](int64_t p0, int64_t p1) {
        for (int64_t p = p0; p < p1; ++p) {
            double s = 0;
            for (int64_t i = n * p / parts; i < n * (p + 1) / parts; ++i) s += term(i);
            partial[size_t(p)] = s;
        }
    });
    double s = 0;
    for (double v : partial) s += v;
    return s;
}

Tensor scalar_result(double v, DType dtype) { return full({}, v, 0.0, dtype); }

// A target of the output's shape in the output's dtype (contiguous).
Tensor same_shape_target(const char* op, const Tensor& target, const Tensor& out) {
    TV_CHECK(target.shape() == out.shape(), ValueError,
             std::string(op) + ": target shape " + shape_str(target.shape()) + " differs from output shape " +
                 shape_str(out.shape()));
    TV_CHECK(!is_complex(target.dtype()), TypeError, std::string(op) + ": complex targets are not supported");
    return contiguous(cast(target, out.dtype()));
}

// The 0-d gradient g as a number.
double seed(const Tensor& g) { return g.item<double>(); }

// Elementwise loss: out = mean(term(t, o)), grads d/do and d/dt given by dterm.
// dterm(t, o, &d_o, &d_t).
template <class Term, class DTerm>
Tensor pointwise_loss(const char* op, const Tensor& target_in, const Tensor& output_in, const Term& term,
                      const DTerm& dterm) {
    const Tensor o = floating_input(op, output_in, "output");
    const Tensor t = same_shape_target(op, target_in, o);
    const int64_t n = o.numel();
    return dispatch<dtypes::Floats>(o.dtype(), op, [&](auto tag) {
        using T = typename decltype(tag)::type;
        using M = opmath_t<T>;
        const T* od = o.data_as<T>();
        const T* td = t.data_as<T>();
        const double s = parallel_sum(n, 1, [&](int64_t i) { return double(term(M(td[i]), M(od[i]))); });
        Tensor loss = scalar_result(s / double(n), o.dtype());
        if (needs_grad({&target_in, &output_in}))
            record(op, {&loss}, {target_in, output_in}, [op, o, t, n, dterm](const GradList& gs) {
                first_order_only(op, {gs[0], o, t});
                const M k = M(seed(gs[0]) / double(n));
                Tensor d_o = empty(o.shape(), o.dtype()), d_t = empty(o.shape(), o.dtype());
                const T* od = o.data_as<T>();
                const T* td = t.data_as<T>();
                T* dop = d_o.data_as<T>();
                T* dtp = d_t.data_as<T>();
                parallel_for(0, n, kGrainSize, [&](int64_t b, int64_t e) {
                    for (int64_t i = b; i < e; ++i) {
                        M a, c;
                        dterm(M(td[i]), M(od[i]), a, c);
                        dop[i] = T(k * a);
                        dtp[i] = T(k * c);
                    }
                });
                return GradList{d_t, d_o};
            });
        return loss;
    });
}

}  // namespace

Tensor mse_loss(const Tensor& target, const Tensor& output) {
    return pointwise_loss(
        "mse_loss", target, output, [](auto t, auto o) { return (o - t) * (o - t); },
        [](auto t, auto o, auto& d_o, auto& d_t) {
            d_o = 2 * (o - t);
            d_t = -d_o;
        });
}

Tensor bce_loss(const Tensor& target, const Tensor& output) {
    // torch's rules: logs clamped at -100, the derivative's denominator at 1e-12
    const auto clamped_log = [](auto v) { return std::max(std::log(v), decltype(v)(-100)); };
    const Tensor o = floating_input("bce_loss", output, "output");
    const bool in_range = dispatch<dtypes::Floats>(o.dtype(), "bce_loss", [&](auto tag) {
        using T = typename decltype(tag)::type;
        using M = opmath_t<T>;
        const T* od = o.data_as<T>();
        return parallel_sum(o.numel(), 1, [&](int64_t i) {
                   const M v = M(od[i]);
                   return v >= 0 && v <= 1 ? 0.0 : 1.0;
               }) == 0.0;
    });
    TV_CHECK(in_range, ValueError, "bce_loss: all elements of the output must lie in [0, 1]");
    return pointwise_loss(
        "bce_loss", target, output,
        [clamped_log](auto t, auto o) { return -(t * clamped_log(o) + (1 - t) * clamped_log(1 - o)); },
        [clamped_log](auto t, auto o, auto& d_o, auto& d_t) {
            using V = std::remove_reference_t<decltype(d_o)>;
            d_o = (o - t) / std::max((1 - o) * o, V(1e-12));
            d_t = clamped_log(1 - o) - clamped_log(o);
        });
}

// ---- classification losses -------------------------------------------------------------

Tensor nll_loss(const Tensor& target_in, const Tensor& output_in) {
    const char* op = "nll_loss";
    const Tensor out = floating_input(op, output_in, "output");
    TV_CHECK(out.dim() >= 1, ValueError, "nll_loss: output must have a class axis, got a 0-d tensor");
    TV_CHECK(is_integral(target_in.dtype(), false), TypeError,
             std::string("nll_loss: target must hold integer classes, got ") + dtype_name(target_in.dtype()));
    // output (N, C, d...) with target (N, d...), or (C) with a 0-d target
    const int64_t cax = out.dim() == 1 ? 0 : 1;
    Shape tshape = out.shape();
    tshape.erase(tshape.begin() + cax);
    TV_CHECK(target_in.shape() == tshape, ValueError,
             "nll_loss: target shape " + shape_str(target_in.shape()) + " does not fit output shape " +
                 shape_str(out.shape()) + " (expected " + shape_str(tshape) + ")");
    const int64_t C = out.size(cax), N = cax ? out.size(0) : 1;
    const int64_t inner = N * C != 0 ? out.numel() / (N * C) : 0;
    const Tensor target = contiguous(cast(target_in, DType::Int64));
    const int64_t* td = target.data_as<int64_t>();
    int64_t count = 0;
    for (int64_t i = 0; i < target.numel(); ++i) {
        if (td[i] == kIgnoreIndex) continue;
        TV_CHECK(td[i] >= 0 && td[i] < C, IndexError,
                 "nll_loss: target " + std::to_string(td[i]) + " out of range for " + std::to_string(C) + " classes");
        ++count;
    }
    return dispatch<dtypes::Floats>(out.dtype(), op, [&](auto tag) {
        using T = typename decltype(tag)::type;
        using M = opmath_t<T>;
        const T* od = out.data_as<T>();
        // element of target i = (n, j): output (n, target, j)
        const auto at = [C, inner](int64_t i, int64_t cls) { return (i / inner * C + cls) * inner + i % inner; };
        const double s = parallel_sum(target.numel(), 1, [&](int64_t i) {
            return td[i] == kIgnoreIndex ? 0.0 : -double(M(od[at(i, td[i])]));
        });
        Tensor loss = scalar_result(s / double(count), out.dtype());  // no counted target: NaN, like torch
        if (needs_grad({&output_in}))
            record(op, {&loss}, {target_in, output_in}, [out, target, count, at](const GradList& gs) {
                first_order_only("nll_loss", {gs[0]});
                const M k = M(-seed(gs[0]) / double(count));
                Tensor d = zeros(out.shape(), out.dtype());
                T* dp = d.data_as<T>();
                const int64_t* td = target.data_as<int64_t>();
                for (int64_t i = 0; i < target.numel(); ++i)
                    if (td[i] != kIgnoreIndex) dp[at(i, td[i])] = T(k);
                return GradList{Tensor(), d};
            });
        return loss;
    });
}

namespace {

// Log-sum-exp of one row of logits (double accumulation).
// log(sum_j exp(x_j)) of a row, shifted by its maximum.
template <class T>
double row_lse(const T* x, int64_t c) {
    using M = opmath_t<T>;
    M mx = -std::numeric_limits<M>::infinity();
#pragma omp simd reduction(max : mx)
    for (int64_t j = 0; j < c; ++j) mx = std::max(mx, M(x[j]));
    double s = 0;
    if constexpr (std::is_same_v<T, M>) {
        s = exp_sum(x, c, mx);
    } else {  // bfloat16: through the compute type
#pragma omp simd reduction(+ : s)
        for (int64_t j = 0; j < c; ++j) s += double(std::exp(M(x[j]) - mx));
    }
    return double(mx) + std::log(s);
}

}  // namespace

Tensor sce_loss(const Tensor& target_in, const Tensor& output_in, double smoothing) {
    const char* op = "sce_loss";
    const Tensor x = floating_input(op, output_in, "output");
    TV_CHECK(x.dim() >= 1, ValueError, "sce_loss: output must have a class axis, got a 0-d tensor");
    TV_CHECK(smoothing >= 0 && smoothing <= 1, ValueError,
             "sce_loss: smoothing must lie in [0, 1], got " + std::to_string(smoothing));
    const int64_t C = x.shape().back(), rows = C ? x.numel() / C : 0;
    const Shape row_shape(x.shape().begin(), x.shape().end() - 1);
    const bool classes = is_integral(target_in.dtype(), false);
    TV_CHECK(classes ? target_in.shape() == row_shape : target_in.shape() == x.shape(), ValueError,
             "sce_loss: target of shape " + shape_str(target_in.shape()) + " fits neither class indices " +
                 shape_str(row_shape) + " nor probabilities " + shape_str(x.shape()));
    TV_CHECK(classes || is_floating(target_in.dtype()), TypeError,
             std::string("sce_loss: target must hold integer classes or floating probabilities, got ") +
                 dtype_name(target_in.dtype()));
    const Tensor target = contiguous(cast(target_in, classes ? DType::Int64 : x.dtype()));
    int64_t count = rows;
    if (classes) {
        const int64_t* td = target.data_as<int64_t>();
        count = 0;
        for (int64_t r = 0; r < rows; ++r) {
            if (td[r] == kIgnoreIndex) continue;
            TV_CHECK(td[r] >= 0 && td[r] < C, IndexError,
                     "sce_loss: target " + std::to_string(td[r]) + " out of range for " + std::to_string(C) +
                         " classes");
            ++count;
        }
    }
    const double s = smoothing, u = smoothing / double(C);  // target distribution q = (1 - s) t + s / C
    return dispatch<dtypes::Floats>(x.dtype(), op, [&](auto tag) {
        using T = typename decltype(tag)::type;
        using M = opmath_t<T>;
        Tensor lse_t = empty({rows}, DType::Float64);
        double* lse = lse_t.data_as<double>();
        const T* xd = x.data_as<T>();
        // row loss = sum_c q_c (lse - x_c)
        const double total = parallel_sum(rows, C, [&](int64_t r) {
            const T* xr = xd + r * C;
            if (classes && target.data_as<int64_t>()[r] == kIgnoreIndex) {
                lse[r] = 0;
                return 0.0;
            }
            lse[r] = row_lse(xr, C);
            double sum_x = 0;
            if (s != 0) {
#pragma omp simd reduction(+ : sum_x)
                for (int64_t j = 0; j < C; ++j) sum_x += double(M(xr[j]));
            }
            if (classes) {
                const int64_t k = target.data_as<int64_t>()[r];
                return (1 - s) * (lse[r] - double(M(xr[k]))) + u * (double(C) * lse[r] - sum_x);
            }
            const T* tr = target.data_as<T>() + r * C;
            double q_sum = 0, qx = 0;
#pragma omp simd reduction(+ : q_sum, qx)
            for (int64_t j = 0; j < C; ++j) {
                const double q = (1 - s) * double(M(tr[j])) + u;
                q_sum += q;
                qx += q * double(M(xr[j]));
            }
            return q_sum * lse[r] - qx;
        });
        Tensor loss = scalar_result(total / double(count), x.dtype());
        if (needs_grad({&target_in, &output_in})) {
            const bool target_grad = !classes && needs_grad({&target_in});
            record(op, {&loss}, {target_in, output_in},
                   [x, target, lse_t, rows, C, count, s, u, classes, target_grad](const GradList& gs) {
                       first_order_only("sce_loss", {gs[0], x, target});
                       const double k = seed(gs[0]) / double(count);
                       Tensor dx = empty(x.shape(), x.dtype());
                       Tensor dt = target_grad ? empty(x.shape(), x.dtype()) : Tensor();
                       const double* lse = lse_t.data_as<double>();
                       parallel_for(0, rows, std::max<int64_t>(1, kGrainSize / std::max<int64_t>(C, 1)), [&](int64_t r0, int64_t r1) {
                           for (int64_t r = r0; r < r1; ++r) {
                               const T* xr = x.data_as<T>() + r * C;
                               T* dr = dx.data_as<T>() + r * C;
                               const M l = M(lse[r]);
                               if (classes) {
                                   const int64_t cls = target.data_as<int64_t>()[r];
                                   const M kk = cls == kIgnoreIndex ? M(0) : M(k), uu = M(u);
                                   // d/dx_c = k (softmax_c - q_c), sum q = 1
#pragma omp simd
                                   for (int64_t j = 0; j < C; ++j) dr[j] = T(kk * (std::exp(M(xr[j]) - l) - uu));
                                   if (cls != kIgnoreIndex) dr[cls] = T(M(dr[cls]) - kk * M(1 - s));
                                   continue;
                               }
                               const T* tr = target.data_as<T>() + r * C;
                               double q_sum = 0;
                               for (int64_t j = 0; j < C; ++j) q_sum += (1 - s) * double(M(tr[j])) + u;
                               const M kk = M(k), qs = M(q_sum), a = M(1 - s), uu = M(u);
#pragma omp simd
                               for (int64_t j = 0; j < C; ++j)
                                   dr[j] = T(kk * (std::exp(M(xr[j]) - l) * qs - (a * M(tr[j]) + uu)));
                               if (target_grad) {
                                   T* dtr = dt.data_as<T>() + r * C;
                                   for (int64_t j = 0; j < C; ++j) dtr[j] = T(kk * a * (l - M(xr[j])));
                               }
                           }
                       });
                       return GradList{dt, dx};
                   });
        }
        return loss;
    });
}

}  // namespace tv
