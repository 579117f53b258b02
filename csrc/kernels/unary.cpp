// One-operand elementwise math (differentiable), complex parts and views,
// rounding and sign.
#include "kernels/elementwise_detail.h"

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

// ---- complex parts and views ------------------------------------------------------

namespace {
// Real view of the real (part 0) or imaginary (part 1) floats of complex x,
// ignoring any pending conjugation.
Tensor part_view(const Tensor& x, int64_t part) {
    Shape strides = x.strides();
    for (int64_t& s : strides) s *= 2;
    Tensor v = x.view_with(x.shape(), std::move(strides), x->offset * 2 + part);
    v->dtype = to_real(x.dtype());
    v->conj = false;
    return v;
}
}  // namespace

Tensor real(const Tensor& x) {
    Tensor out = is_complex(x.dtype()) ? part_view(x, 0) : x.detach();
    if (needs_grad({&x})) record("real", {&out}, {x}, [](const GradList& g) -> GradList { return {g[0]}; });
    return out;
}

Tensor imag(const Tensor& x) {
    TV_CHECK(is_complex(x.dtype()), TypeError,
             std::string("imag is only defined for complex tensors, got ") + dtype_name(x.dtype()));
    Tensor out = part_view(x, 1);
    if (x.is_conj()) {  // the imaginary part of the conjugate is negated
        Tensor neg_part = empty(out.shape(), out.dtype(), out.device());
        dispatch<dtypes::Floats>(out.dtype(), "imag", [&](auto tag) {
            using T = typename decltype(tag)::type;
            elementwise<T, T>(neg_part, {&out}, [](auto v) { return -v; });
        });
        out = neg_part;
    }
    // out = Im(x): dL/dRe x = 0, dL/dIm x = g, so the complex gradient is i*g.
    if (needs_grad({&x}))
        record("imag", {&out}, {x}, [](const GradList& g) -> GradList {
            return {mul_scalar(g[0], Scalar(std::complex<double>(0.0, 1.0)))};
        });
    return out;
}

Tensor adjoint(const Tensor& x) {
    TV_CHECK(x.dim() >= 1, ValueError, "adjoint: expected a tensor with at least one dimension, got a 0-d tensor");
    return x.dim() == 1 ? conj(x) : conj(transpose(x, -2, -1));
}

Tensor view_as_real(const Tensor& x) {
    TV_CHECK(is_complex(x.dtype()), TypeError,
             std::string("view_as_real is only defined for complex tensors, got ") + dtype_name(x.dtype()));
    const Tensor z = ew::resolved(x);
    Shape shape = z.shape(), strides = z.strides();
    for (int64_t& s : strides) s *= 2;
    shape.push_back(2);
    strides.push_back(1);
    Tensor out = z.view_with(std::move(shape), std::move(strides), z->offset * 2);
    out->dtype = to_real(z.dtype());
    if (needs_grad({&x}))
        record("view_as_real", {&out}, {x}, [](const GradList& grads) -> GradList {
            const Tensor& g = grads[0];
            // Pairs (d/dRe, d/dIm) become the complex gradient d/dRe + i d/dIm.
            const bool viewable = g.is_contiguous() && g->offset % 2 == 0 && !g.is_conj();
            return {view_as_complex(viewable ? g : clone(g, 0))};
        });
    return out;
}

Tensor view_as_complex(const Tensor& x) {
    const auto fail = [&](const std::string& why) {
        throw ValueError("view_as_complex: " + why + " (got dtype " + dtype_name(x.dtype()) + ", shape " +
                         shape_str(x.shape()) + ", strides " + shape_str(x.strides()) + ")");
    };
    if (x.dtype() != DType::Float32 && x.dtype() != DType::Float64) fail("expected a float32 or float64 tensor");
    if (x.dim() == 0 || x.shape().back() != 2) fail("expected a last dimension of size 2");
    if (x.strides().back() != 1) fail("expected a last dimension of stride 1");
    if (x->offset % 2 != 0) fail("expected an even storage offset");
    Shape shape(x.shape().begin(), x.shape().end() - 1), strides(x.strides().begin(), x.strides().end() - 1);
    for (size_t d = 0; d < shape.size(); ++d) {
        if (shape[d] > 1 && strides[d] % 2 != 0) fail("expected even strides in all but the last dimension");
        strides[d] /= 2;  // a size-1 axis is never stepped, so its stride does not matter
    }
    Tensor out = x.view_with(std::move(shape), std::move(strides), x->offset / 2);
    out->dtype = to_complex(x.dtype());
    if (needs_grad({&x}))
        record("view_as_complex", {&out}, {x},
               [](const GradList& g) -> GradList { return {view_as_real(g[0])}; });
    return out;
}

// ---- rounding and sign (not recorded) -------------------------------------------------

namespace {
// Floating values go through f; integers are returned unchanged.
template <class F>
Tensor round_like(const char* name, const Tensor& x, F f) {
    return map_unary<dtypes::Real, false>(name, x, [f](auto v) {
        if constexpr (std::is_floating_point_v<decltype(v)>)
            return f(v);
        else
            return v;
    });
}
}  // namespace

Tensor round(const Tensor& x) {
    return round_like("round", x, [](auto v) { return std::nearbyint(v); });  // default mode: halves to even
}
Tensor ceil(const Tensor& x) {
    return round_like("ceil", x, [](auto v) { return std::ceil(v); });
}
Tensor floor(const Tensor& x) {
    return round_like("floor", x, [](auto v) { return std::floor(v); });
}

Tensor sign(const Tensor& x) {
    return map_unary<dtypes::All, false>("sign", x, [](auto v) {
        using V = decltype(v);
        if constexpr (is_complex_v<V>) {
            const auto m = std::abs(v);
            return m == 0 ? V(0) : v / m;
        } else if constexpr (std::is_unsigned_v<V>) {
            return V(v != 0);
        } else if constexpr (std::is_floating_point_v<V>) {
            return v != v ? v : V((v > 0) - (v < 0));
        } else {
            return V((v > 0) - (v < 0));
        }
    });
}

}  // namespace tv
