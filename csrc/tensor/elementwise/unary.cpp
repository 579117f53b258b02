// One-operand elementwise math (differentiable): one table row per op with
// its forward functor and its gradient formula.
#include "core/graph.h"
#include "tensor/elementwise/elementwise_detail.h"

namespace tv {

using ew::map_unary;

namespace {

// 1 where y > 0, else 0, in y's dtype (relu's derivative).
Tensor positive_step(const Tensor& y) {
    return map_unary<dtypes::Real, false>("relu", y, [](auto v) { return decltype(v)(v > 0); });
}

// ---- the vocabulary of the gradient formulas -----------------------------------------
// A formula is written once, generically, and runs either on numbers, as one
// fused elementwise pass (a first-order backward), or on tensors with the
// differentiable ops (when the backward is itself recorded, create_graph).
// These overloads give both the operations the formulas use.
Tensor operator*(const Tensor& a, const Tensor& b) { return mul(a, b); }
Tensor operator/(const Tensor& a, const Tensor& b) { return div(a, b); }
Tensor operator-(const Tensor& a) { return neg(a); }
Tensor cj(const Tensor& t) { return conj(t); }
Tensor twice(const Tensor& t) { return mul_scalar(t, 2.0); }
Tensor one_plus(const Tensor& t) { return add_scalar(t, 1.0); }
Tensor one_minus(const Tensor& t) { return rsub_scalar(t, 1.0); }
Tensor sgn(const Tensor& t) {  // x/|x| stays differentiable for complex x
    if (!is_complex(t.dtype())) return sign(t);
    return masked_fill_scalar(div(t, abs(t)), equal(t, ew::scalar_tensor(0.0, t.dtype())), Scalar(0.0));
}
Tensor step(const Tensor& t) { return positive_step(t); }
Tensor logistic(const Tensor& t) { return sigmoid(t); }

template <class V>
V cj(V v) {
    if constexpr (is_complex_v<V>)
        return std::conj(v);
    else
        return v;
}
template <class V> V twice(V v) { return v + v; }
template <class V> V one_plus(V v) { return V(1) + v; }
template <class V> V one_minus(V v) { return V(1) - v; }
template <class V> V step(V v) { return V(v > V(0)); }
template <class V> V logistic(V v) { return V(1) / (V(1) + std::exp(-v)); }
template <class V>
V sgn(V v) {  // as sign(): x/|x| for complex, NaN kept
    if constexpr (is_complex_v<V>) {
        const auto m = std::abs(v);
        return m == 0 ? V(0) : v / m;
    } else {
        return v != v ? v : V((v > V(0)) - (v < V(0)));
    }
}
// Formulas call these unqualified: std's for numbers, tv's (found by ADL) for tensors.
#define TV_GRAD_MATH using std::sqrt, std::sin, std::cos, std::sinh, std::cosh

// First-order backward in one pass: dx = grad(g, x, y) elementwise, where g
// has the forward output's dtype (Out, deduced from the forward functor as
// map_unary does) and x and y are the saved input and output.
template <uint32_t Allowed, bool UsesY, class Fwd, class Grad>
Tensor fused_backward(const char* name, const Fwd& fwd, const Grad& grad, const Tensor& g, const Tensor& x,
                      const Tensor& y) {
    const Tensor xr = ew::resolved(x);
    return dispatch<Allowed>(xr.dtype(), name, [&](auto tag) {
        using T = typename decltype(tag)::type;
        using R = decltype(fwd(opmath_t<T>{}));
        using Out = std::conditional_t<is_complex_v<T> && !is_complex_v<R>, real_t<T>, T>;
        const Tensor gr = cast(g, dtype_of_v<Out>);  // resolves a lazily conjugated g
        Tensor dx = empty(xr.shape(), xr.dtype(), xr.device());
        if constexpr (UsesY)
            elementwise<T, Out, T, Out>(dx, {&gr, &xr, &y}, grad);
        else
            elementwise<T, Out, T>(dx, {&gr, &xr}, [&grad](auto gv, auto xv) { return grad(gv, xv, xv); });
        return dx;
    });
}

}  // namespace

// ---- differentiable one-operand math -----------------------------------------------
// One row per op:
//   name | dtypes it computes in | integers/bool -> float32 first |
//   forward value from v | whether the gradient reads the output y |
//   gradient from the output gradient g, input x and output y.
// Complex gradients follow the conjugate-Wirtinger convention: for holomorphic
// f the input gradient is g * conj(f'(x)).
#define TV_UNARY_OPS(X)                                                                                      \
    X(abs, dtypes::Real | dtypes::Complex, false, std::abs(v), false, g * sgn(x))                           \
    X(exp, dtypes::Inexact, true, std::exp(v), true, g * cj(y))                                             \
    X(log, dtypes::Inexact, true, std::log(v), false, g / cj(x))                                            \
    X(sqrt, dtypes::Inexact, true, std::sqrt(v), true, g / cj(twice(y)))                                    \
    X(sin, dtypes::Inexact, true, std::sin(v), false, g * cj(cos(x)))                                       \
    X(cos, dtypes::Inexact, true, std::cos(v), false, -(g * cj(sin(x))))                                    \
    X(tan, dtypes::Inexact, true, std::tan(v), true, g * cj(one_plus(y * y)))                               \
    X(asin, dtypes::Inexact, true, std::asin(v), false, g / cj(sqrt(one_minus(x * x))))                     \
    X(acos, dtypes::Inexact, true, std::acos(v), false, -(g / cj(sqrt(one_minus(x * x)))))                  \
    X(atan, dtypes::Inexact, true, std::atan(v), false, g / cj(one_plus(x * x)))                            \
    X(tanh, dtypes::Inexact, true, std::tanh(v), true, g * cj(one_minus(y * y)))                            \
    X(sinh, dtypes::Inexact, true, std::sinh(v), false, g * cj(cosh(x)))                                    \
    X(cosh, dtypes::Inexact, true, std::cosh(v), false, g * cj(sinh(x)))                                    \
    X(reciprocal, dtypes::Inexact, true, decltype(v)(1) / v, true, -(g * cj(y * y)))                        \
    X(square, dtypes::Numeric, false, v * v, false, g * cj(twice(x)))                                       \
    X(sigmoid, dtypes::Floats, true, 1 / (1 + std::exp(-v)), true, g * (y * one_minus(y)))                  \
    X(relu, dtypes::Real, false, v < 0 ? decltype(v)(0) : v, true, g * step(y))                             \
    X(silu, dtypes::Floats, true, v / (1 + std::exp(-v)), false, [&] {                                      \
        const auto s = logistic(x); /* d/dx x s(x) = s (1 + x (1 - s)) */                                   \
        return g * (s * one_plus(x * one_minus(s)));                                                         \
    }())

// The saved output y is recomputed from x when the backward is recorded, so
// that second derivatives see its dependence on x.
#define TV_DEFINE_UNARY(NAME, TYPES, TO_FLOAT, FORWARD, USES_Y, GRAD)                                      \
    Tensor NAME(const Tensor& x) {                                                                         \
        const auto forward = [](auto v) { return FORWARD; };                                               \
        Tensor out = map_unary<TYPES, TO_FLOAT>(#NAME, x, forward);                                        \
        if (needs_grad({&x}))                                                                              \
            record(#NAME, {&out}, {x}, [x, forward, y0 = USES_Y ? out.detach() : Tensor()](const GradList& gs) { \
                const auto grad = [](const auto& g, const auto& x, const auto& y) {                        \
                    TV_GRAD_MATH;                                                                          \
                    return GRAD;                                                                           \
                };                                                                                         \
                if (!is_grad_enabled())                                                                    \
                    return GradList{                                                                       \
                        fused_backward<(TYPES) & dtypes::Inexact, USES_Y>(#NAME, forward, grad, gs[0], x, y0)}; \
                return GradList{grad(gs[0], x, USES_Y ? NAME(x) : Tensor())};                              \
            });                                                                                            \
        return out;                                                                                        \
    }

TV_UNARY_OPS(TV_DEFINE_UNARY)
#undef TV_DEFINE_UNARY
#undef TV_UNARY_OPS
#undef TV_GRAD_MATH

}  // namespace tv
