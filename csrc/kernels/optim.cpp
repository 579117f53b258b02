// Fused optimizer steps: one threaded pass updates the parameter and its state
// tensors in place, outside the autograd graph. The formulas are those of
// torch.optim's single-tensor defaults (noted per step). Arithmetic runs in
// float for float32/bfloat16 and in double for float64.
#include <algorithm>
#include <cmath>
#include <string>

#include "core/parallel.h"
#include "kernels/optim.h"

namespace tv {

namespace {

// The element pointers of p, g and the state tensors, checked and of p's
// dtype (g converted when it differs or is strided).
template <class T, size_t S>
struct StepArgs {
    T* p;
    const T* g;
    T* s[S];
    int64_t n;
    Tensor g_keep;  // owns a converted gradient
};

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

// Runs f(T tag, StepArgs) for a floating parameter.
template <size_t S, class F>
void with_step_args(const char* op, const Tensor& p, const Tensor& g, std::initializer_list<Tensor> states,
                    const F& f) {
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
        StepArgs<T, S> a{};
        a.p = p.data_as<T>();
        a.g_keep = contiguous(cast(g, p.dtype()));
        a.g = a.g_keep.template data_as<T>();
        i = 0;
        for (const Tensor& t : states) a.s[i++] = t.data_as<T>();
        a.n = p.numel();
        f(tag, a);
    });
}

// Elementwise loop over [0, n) on the threads.
template <class F>
void each(int64_t n, const F& f) {
    parallel_for(0, n, kGrainSize, [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) f(i);
    });
}

template <class T>
using acc_t = std::conditional_t<std::is_same_v<T, double>, double, float>;

}  // namespace

// Adam / AdamW (torch defaults):
//   p *= 1 - lr*wd                                  (AdamW only, decoupled decay)
//   m = b1*m + (1-b1)*g;  v = b2*v + (1-b2)*g^2
//   v_hat = max_v = max(max_v, v) with AMSGrad, else v
//   p -= lr/(1-b1^t) * m / (sqrt(v_hat)/sqrt(1-b2^t) + eps)
void adam_step(const Tensor& p, const Tensor& g, double lr, double beta1, double beta2, double eps, int64_t step,
               const Tensor& m, const Tensor& v, const Tensor& max_v, bool amsgrad, double weight_decay,
               bool decoupled) {
    const char* op = decoupled ? "AdamWstep" : "Adamstep";
    TV_CHECK(step >= 1, ValueError, std::string(op) + ": step must be >= 1, got " + std::to_string(step));
    auto body = [&](auto tag, auto& a) {
        using T = typename decltype(tag)::type;
        using A = acc_t<T>;
        const A b1 = A(beta1), b2 = A(beta2), e = A(eps);
        const A step_size = A(lr / (1 - std::pow(beta1, double(step))));
        const A inv_sqrt_bc2 = A(1 / std::sqrt(1 - std::pow(beta2, double(step))));
        const A decay = A(decoupled ? 1 - lr * weight_decay : 1);
        T* mv = a.s[0];
        T* vv = a.s[1];
        T* mx = amsgrad ? a.s[2] : nullptr;
        each(a.n, [&](int64_t i) {
            const A gi = A(a.g[i]);
            const A mi = b1 * A(mv[i]) + (1 - b1) * gi;
            const A vi = b2 * A(vv[i]) + (1 - b2) * gi * gi;
            mv[i] = T(mi);
            vv[i] = T(vi);
            A vh = A(vv[i]);
            if (mx) {
                vh = std::max(A(mx[i]), vh);
                mx[i] = T(vh);
            }
            a.p[i] = T(A(a.p[i]) * decay - step_size * A(mv[i]) / (std::sqrt(vh) * inv_sqrt_bc2 + e));
        });
    };
    if (amsgrad)
        with_step_args<3>(op, p, g, {m, v, max_v}, body);
    else
        with_step_args<2>(op, p, g, {m, v}, body);
}

// Adamax (torch): m = b1*m + (1-b1)*g;  u = max(b2*u, |g| + eps);
//   p -= lr/(1-b1^t) * m / u
void adamax_step(const Tensor& p, const Tensor& g, double lr, double beta1, double beta2, double eps, int64_t step,
                 const Tensor& m, const Tensor& u) {
    TV_CHECK(step >= 1, ValueError, "AdamMaxStep: step must be >= 1, got " + std::to_string(step));
    with_step_args<2>("AdamMaxStep", p, g, {m, u}, [&](auto tag, auto& a) {
        using T = typename decltype(tag)::type;
        using A = acc_t<T>;
        const A b1 = A(beta1), b2 = A(beta2), e = A(eps), clr = A(lr / (1 - std::pow(beta1, double(step))));
        each(a.n, [&](int64_t i) {
            const A gi = A(a.g[i]);
            a.s[0][i] = T(b1 * A(a.s[0][i]) + (1 - b1) * gi);
            a.s[1][i] = T(std::max(b2 * A(a.s[1][i]), std::abs(gi) + e));
            a.p[i] = T(A(a.p[i]) - clr * A(a.s[0][i]) / A(a.s[1][i]));
        });
    });
}

// RMSprop (torch, no momentum, not centered): v = a*v + (1-a)*g^2;
//   p -= lr * g / (sqrt(v) + eps)
void rmsprop_step(const Tensor& p, const Tensor& g, double lr, double alpha, double eps, const Tensor& v) {
    with_step_args<1>("RmsPropStep", p, g, {v}, [&](auto tag, auto& a) {
        using T = typename decltype(tag)::type;
        using A = acc_t<T>;
        const A al = A(alpha), e = A(eps), l = A(lr);
        each(a.n, [&](int64_t i) {
            const A gi = A(a.g[i]);
            a.s[0][i] = T(al * A(a.s[0][i]) + (1 - al) * gi * gi);
            a.p[i] = T(A(a.p[i]) - l * gi / (std::sqrt(A(a.s[0][i])) + e));
        });
    });
}

// Adadelta (torch): E holds the running mean of g^2, A that of the updates^2.
//   E = r*E + (1-r)*g^2;  d = sqrt(A + eps) / sqrt(E + eps) * g;
//   A = r*A + (1-r)*d^2;  p -= lr * d
void adadelta_step(const Tensor& p, const Tensor& g, double lr, double rho, double eps, const Tensor& E,
                   const Tensor& Acc) {
    with_step_args<2>("AdamDeltaStep", p, g, {E, Acc}, [&](auto tag, auto& a) {
        using T = typename decltype(tag)::type;
        using A = acc_t<T>;
        const A r = A(rho), e = A(eps), l = A(lr);
        each(a.n, [&](int64_t i) {
            const A gi = A(a.g[i]);
            const A sq = r * A(a.s[0][i]) + (1 - r) * gi * gi;
            a.s[0][i] = T(sq);
            const A d = std::sqrt(A(a.s[1][i]) + e) / std::sqrt(A(a.s[0][i]) + e) * gi;
            a.s[1][i] = T(r * A(a.s[1][i]) + (1 - r) * d * d);
            a.p[i] = T(A(a.p[i]) - l * d);
        });
    });
}

// Adagrad (torch, no lr decay): G += g^2;  p -= lr * g / (sqrt(G) + eps)
void adagrad_step(const Tensor& p, const Tensor& g, double lr, double eps, const Tensor& G) {
    with_step_args<1>("AdamGradStep", p, g, {G}, [&](auto tag, auto& a) {
        using T = typename decltype(tag)::type;
        using A = acc_t<T>;
        const A e = A(eps), l = A(lr);
        each(a.n, [&](int64_t i) {
            const A gi = A(a.g[i]);
            a.s[0][i] = T(A(a.s[0][i]) + gi * gi);
            a.p[i] = T(A(a.p[i]) - l * gi / (std::sqrt(A(a.s[0][i])) + e));
        });
    });
}

// SGD (torch, no dampening): momentum 0 gives p -= lr*g. Otherwise
//   buf = mu*buf + g (buf starts at zero, so step 1 gives buf = g);
//   p -= lr * (g + mu*buf) with Nesterov, p -= lr * buf without.
void sgd_step(const Tensor& p, const Tensor& g, double lr, const Tensor& buf, double momentum, bool nesterov) {
    with_step_args<1>("SGDstep", p, g, {buf}, [&](auto tag, auto& a) {
        using T = typename decltype(tag)::type;
        using A = acc_t<T>;
        const A mu = A(momentum), l = A(lr);
        if (momentum == 0) {
            each(a.n, [&](int64_t i) { a.p[i] = T(A(a.p[i]) - l * A(a.g[i])); });
            return;
        }
        each(a.n, [&](int64_t i) {
            const A gi = A(a.g[i]);
            const A b = mu * A(a.s[0][i]) + gi;
            a.s[0][i] = T(b);
            const A bs = A(a.s[0][i]);
            a.p[i] = T(A(a.p[i]) - l * (nesterov ? gi + mu * bs : bs));
        });
    });
}

}  // namespace tv
