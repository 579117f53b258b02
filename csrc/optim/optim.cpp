// Fused optimizer steps: one threaded pass updates the parameter and its state
// tensors in place, outside the autograd graph. The formulas are those of
// torch.optim's single-tensor defaults (noted per step). Arithmetic runs in
// float for float32/bfloat16 and in double for float64.
//
// Each method is an element loop `<method>_impl(args, coefficients, begin, end)`
// over restrict pointers, branch-free inside so that it vectorises; float and
// double runs also get an AVX2 clone, since the divisions and square roots
// make the loops compute-bound at SSE width.
#include <algorithm>
#include <cmath>
#include <string>

#include "core/clones.h"
#include "core/parallel.h"
#include "optim/optim.h"

namespace tv {

namespace {

// The element pointers of p, g and the state tensors, checked and of p's
// dtype (g converted when it differs or is strided).
template <class T>
struct StepArgs {
    T* p;
    const T* g;
    T* s[3];  // unused entries are null
    int64_t n;
    Tensor g_keep;  // owns a converted gradient
};

template <class T>
using acc_t = std::conditional_t<std::is_same_v<T, double>, double, float>;

void check_state(const Tensor& p, const Tensor& t, const char* op, const char* what) {
    TV_CHECK(t.defined(), ValueError, std::string(op) + ": " + what + " is missing");
    TV_CHECK(t.dtype() == p.dtype(), TypeError,
             std::string(op) + ": " + what + " must have the parameter's dtype " + dtype_name(p.dtype()) + ", got " +
                 dtype_name(t.dtype()));
    TV_CHECK(t.numel() == p.numel(), ValueError,
             std::string(op) + ": " + what + " has shape " + shape_str(t.shape()) + ", the parameter " +
                 shape_str(p.shape()));
    TV_CHECK(t.is_contiguous(), ValueError, std::string(op) + ": " + what + " must be contiguous (updated in place)");
}

// Runs run(args) over chunks of the elements on the threads, for a floating
// parameter.
template <class Run>
void step_over(const char* op, const Tensor& p, const Tensor& g, std::initializer_list<Tensor> states, const Run& run) {
    check_state(p, p, op, "the parameter");
    TV_CHECK(g.defined() && g.numel() == p.numel(), ValueError,
             std::string(op) + ": the gradient must have the parameter's size " + shape_str(p.shape()));
    TV_CHECK(is_floating(g.dtype()) || is_integral(g.dtype(), true), TypeError,
             std::string(op) + ": the gradient must be real, got " + dtype_name(g.dtype()));
    const char* names[] = {"state tensor 1", "state tensor 2", "state tensor 3"};
    size_t i = 0;
    for (const Tensor& t : states) check_state(p, t, op, names[i++]);
    dispatch<dtypes::Floats>(p.dtype(), op, [&](auto tag) {
        using T = typename decltype(tag)::type;
        StepArgs<T> a{};
        a.p = p.data_as<T>();
        a.g_keep = contiguous(cast(g, p.dtype()));
        a.g = a.g_keep.template data_as<T>();
        i = 0;
        for (const Tensor& t : states) a.s[i++] = t.data_as<T>();
        a.n = p.numel();
        parallel_for(0, a.n, kGrainSize, [&](int64_t b, int64_t e) { run(a, b, e); });
    });
}

// `name(args, coefficients, begin, end)` for float (AVX2 clone), double (AVX2
// clone) and bfloat16, each running `impl`.
#define TV_STEP_RUNS(name, impl, Coef)                                                                     \
    TV_AVX2_CLONES void name(const StepArgs<float>& a, const Coef<float>& c, int64_t b, int64_t e) {      \
        impl(a, c, b, e);                                                                                  \
    }                                                                                                      \
    TV_AVX2_CLONES void name(const StepArgs<double>& a, const Coef<double>& c, int64_t b, int64_t e) {    \
        impl(a, c, b, e);                                                                                  \
    }                                                                                                      \
    void name(const StepArgs<bfloat16>& a, const Coef<float>& c, int64_t b, int64_t e) { impl(a, c, b, e); }

// ---- Adam / AdamW (torch defaults):
//   p *= 1 - lr*wd                                  (AdamW only, decoupled decay)
//   m = b1*m + (1-b1)*g;  v = b2*v + (1-b2)*g^2
//   v_hat = max_v = max(max_v, v) with AMSGrad, else v
//   p -= lr/(1-b1^t) * m / (sqrt(v_hat)/sqrt(1-b2^t) + eps)
template <class A>
struct AdamCoef {
    A b1, b2, eps, step_size, inv_sqrt_bc2, decay;
    bool amsgrad;
};

template <class T, class A>
TV_CLONE_INLINE void adam_impl(const StepArgs<T>& a, const AdamCoef<A>& c, int64_t b, int64_t end) {
    T* __restrict p = a.p;
    const T* __restrict g = a.g;
    T* __restrict m = a.s[0];
    T* __restrict v = a.s[1];
    T* __restrict mx = a.s[2];
    const A b1 = c.b1, b2 = c.b2, eps = c.eps, step_size = c.step_size, inv_sqrt_bc2 = c.inv_sqrt_bc2,
            decay = c.decay;
    if (c.amsgrad) {
#pragma omp simd
        for (int64_t i = b; i < end; ++i) {
            const A gi = A(g[i]);
            const T mi = T(b1 * A(m[i]) + (1 - b1) * gi);
            const T vi = T(b2 * A(v[i]) + (1 - b2) * gi * gi);
            const T vh = T(std::max(A(mx[i]), A(vi)));
            m[i] = mi;
            v[i] = vi;
            mx[i] = vh;
            p[i] = T(A(p[i]) * decay - step_size * A(mi) / (std::sqrt(A(vh)) * inv_sqrt_bc2 + eps));
        }
    } else {
#pragma omp simd
        for (int64_t i = b; i < end; ++i) {
            const A gi = A(g[i]);
            const T mi = T(b1 * A(m[i]) + (1 - b1) * gi);
            const T vi = T(b2 * A(v[i]) + (1 - b2) * gi * gi);
            m[i] = mi;
            v[i] = vi;
            p[i] = T(A(p[i]) * decay - step_size * A(mi) / (std::sqrt(A(vi)) * inv_sqrt_bc2 + eps));
        }
    }
}
TV_STEP_RUNS(adam_run, adam_impl, AdamCoef)

// ---- Adamax (torch): m = b1*m + (1-b1)*g;  u = max(b2*u, |g| + eps);
//   p -= lr/(1-b1^t) * m / u
template <class A>
struct AdamaxCoef {
    A b1, b2, eps, clr;
};

template <class T, class A>
TV_CLONE_INLINE void adamax_impl(const StepArgs<T>& a, const AdamaxCoef<A>& c, int64_t b, int64_t end) {
    T* __restrict p = a.p;
    const T* __restrict g = a.g;
    T* __restrict m = a.s[0];
    T* __restrict u = a.s[1];
    const A b1 = c.b1, b2 = c.b2, eps = c.eps, clr = c.clr;
#pragma omp simd
    for (int64_t i = b; i < end; ++i) {
        const A gi = A(g[i]);
        const T mi = T(b1 * A(m[i]) + (1 - b1) * gi);
        const T ui = T(std::max(b2 * A(u[i]), std::abs(gi) + eps));
        m[i] = mi;
        u[i] = ui;
        p[i] = T(A(p[i]) - clr * A(mi) / A(ui));
    }
}
TV_STEP_RUNS(adamax_run, adamax_impl, AdamaxCoef)

// ---- RMSprop (torch, no momentum, not centered): v = a*v + (1-a)*g^2;
//   p -= lr * g / (sqrt(v) + eps)
template <class A>
struct RmsCoef {
    A alpha, eps, lr;
};

template <class T, class A>
TV_CLONE_INLINE void rmsprop_impl(const StepArgs<T>& a, const RmsCoef<A>& c, int64_t b, int64_t end) {
    T* __restrict p = a.p;
    const T* __restrict g = a.g;
    T* __restrict v = a.s[0];
    const A al = c.alpha, eps = c.eps, lr = c.lr;
#pragma omp simd
    for (int64_t i = b; i < end; ++i) {
        const A gi = A(g[i]);
        const T vi = T(al * A(v[i]) + (1 - al) * gi * gi);
        v[i] = vi;
        p[i] = T(A(p[i]) - lr * gi / (std::sqrt(A(vi)) + eps));
    }
}
TV_STEP_RUNS(rmsprop_run, rmsprop_impl, RmsCoef)

// ---- Adadelta (torch): E holds the running mean of g^2, A that of the updates^2.
//   E = r*E + (1-r)*g^2;  d = sqrt(A + eps) / sqrt(E + eps) * g;
//   A = r*A + (1-r)*d^2;  p -= lr * d
template <class A>
struct AdadeltaCoef {
    A rho, eps, lr;
};

template <class T, class A>
TV_CLONE_INLINE void adadelta_impl(const StepArgs<T>& a, const AdadeltaCoef<A>& c, int64_t b, int64_t end) {
    T* __restrict p = a.p;
    const T* __restrict g = a.g;
    T* __restrict sq = a.s[0];
    T* __restrict acc = a.s[1];
    const A r = c.rho, eps = c.eps, lr = c.lr;
#pragma omp simd
    for (int64_t i = b; i < end; ++i) {
        const A gi = A(g[i]);
        const T si = T(r * A(sq[i]) + (1 - r) * gi * gi);
        const A d = std::sqrt(A(acc[i]) + eps) / std::sqrt(A(si) + eps) * gi;
        sq[i] = si;
        acc[i] = T(r * A(acc[i]) + (1 - r) * d * d);
        p[i] = T(A(p[i]) - lr * d);
    }
}
TV_STEP_RUNS(adadelta_run, adadelta_impl, AdadeltaCoef)

// ---- Adagrad (torch, no lr decay): G += g^2;  p -= lr * g / (sqrt(G) + eps)
template <class A>
struct AdagradCoef {
    A eps, lr;
};

template <class T, class A>
TV_CLONE_INLINE void adagrad_impl(const StepArgs<T>& a, const AdagradCoef<A>& c, int64_t b, int64_t end) {
    T* __restrict p = a.p;
    const T* __restrict g = a.g;
    T* __restrict G = a.s[0];
    const A eps = c.eps, lr = c.lr;
#pragma omp simd
    for (int64_t i = b; i < end; ++i) {
        const A gi = A(g[i]);
        const T si = T(A(G[i]) + gi * gi);
        G[i] = si;
        p[i] = T(A(p[i]) - lr * gi / (std::sqrt(A(si)) + eps));
    }
}
TV_STEP_RUNS(adagrad_run, adagrad_impl, AdagradCoef)

// ---- SGD (torch, no dampening): momentum 0 gives p -= lr*g. Otherwise
//   buf = mu*buf + g (buf starts at zero, so step 1 gives buf = g);
//   p -= lr * (g + mu*buf) with Nesterov, p -= lr * buf without,
// written as p -= lr * (cg*g + cb*buf).
template <class A>
struct SgdCoef {
    A lr, mu, cg, cb;
};

template <class T, class A>
TV_CLONE_INLINE void sgd_impl(const StepArgs<T>& a, const SgdCoef<A>& c, int64_t b, int64_t end) {
    T* __restrict p = a.p;
    const T* __restrict g = a.g;
    T* __restrict buf = a.s[0];
    const A lr = c.lr, mu = c.mu, cg = c.cg, cb = c.cb;
    if (mu == A(0)) {
#pragma omp simd
        for (int64_t i = b; i < end; ++i) p[i] = T(A(p[i]) - lr * A(g[i]));
        return;
    }
#pragma omp simd
    for (int64_t i = b; i < end; ++i) {
        const A gi = A(g[i]);
        const T bi = T(mu * A(buf[i]) + gi);
        buf[i] = bi;
        p[i] = T(A(p[i]) - lr * (cg * gi + cb * A(bi)));
    }
}
TV_STEP_RUNS(sgd_run, sgd_impl, SgdCoef)

#undef TV_STEP_RUNS

}  // namespace

void adam_step(const Tensor& p, const Tensor& g, double lr, double beta1, double beta2, double eps, int64_t step,
               const Tensor& m, const Tensor& v, const Tensor& max_v, bool amsgrad, double weight_decay,
               bool decoupled) {
    const char* op = decoupled ? "AdamWstep" : "Adamstep";
    TV_CHECK(step >= 1, ValueError, std::string(op) + ": step must be >= 1, got " + std::to_string(step));
    auto run = [&](auto& a, int64_t b, int64_t e) {
        using A = acc_t<std::remove_pointer_t<decltype(a.p)>>;
        const AdamCoef<A> c{A(beta1),
                            A(beta2),
                            A(eps),
                            A(lr / (1 - std::pow(beta1, double(step)))),
                            A(1 / std::sqrt(1 - std::pow(beta2, double(step)))),
                            A(decoupled ? 1 - lr * weight_decay : 1),
                            amsgrad};
        adam_run(a, c, b, e);
    };
    if (amsgrad)
        step_over(op, p, g, {m, v, max_v}, run);
    else
        step_over(op, p, g, {m, v}, run);
}

void adamax_step(const Tensor& p, const Tensor& g, double lr, double beta1, double beta2, double eps, int64_t step,
                 const Tensor& m, const Tensor& u) {
    TV_CHECK(step >= 1, ValueError, "AdamMaxStep: step must be >= 1, got " + std::to_string(step));
    step_over("AdamMaxStep", p, g, {m, u}, [&](auto& a, int64_t b, int64_t e) {
        using A = acc_t<std::remove_pointer_t<decltype(a.p)>>;
        adamax_run(a, AdamaxCoef<A>{A(beta1), A(beta2), A(eps), A(lr / (1 - std::pow(beta1, double(step))))}, b, e);
    });
}

void rmsprop_step(const Tensor& p, const Tensor& g, double lr, double alpha, double eps, const Tensor& v) {
    step_over("RmsPropStep", p, g, {v}, [&](auto& a, int64_t b, int64_t e) {
        using A = acc_t<std::remove_pointer_t<decltype(a.p)>>;
        rmsprop_run(a, RmsCoef<A>{A(alpha), A(eps), A(lr)}, b, e);
    });
}

void adadelta_step(const Tensor& p, const Tensor& g, double lr, double rho, double eps, const Tensor& E,
                   const Tensor& Acc) {
    step_over("AdamDeltaStep", p, g, {E, Acc}, [&](auto& a, int64_t b, int64_t e) {
        using A = acc_t<std::remove_pointer_t<decltype(a.p)>>;
        adadelta_run(a, AdadeltaCoef<A>{A(rho), A(eps), A(lr)}, b, e);
    });
}

void adagrad_step(const Tensor& p, const Tensor& g, double lr, double eps, const Tensor& G) {
    step_over("AdamGradStep", p, g, {G}, [&](auto& a, int64_t b, int64_t e) {
        using A = acc_t<std::remove_pointer_t<decltype(a.p)>>;
        adagrad_run(a, AdagradCoef<A>{A(eps), A(lr)}, b, e);
    });
}

void sgd_step(const Tensor& p, const Tensor& g, double lr, const Tensor& buf, double momentum, bool nesterov) {
    step_over("SGDstep", p, g, {buf}, [&](auto& a, int64_t b, int64_t e) {
        using A = acc_t<std::remove_pointer_t<decltype(a.p)>>;
        const A mu = A(momentum);
        sgd_run(a, SgdCoef<A>{A(lr), mu, nesterov ? A(1) : A(0), nesterov ? mu : A(1)}, b, e);
    });
}

}  // namespace tv
