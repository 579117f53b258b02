// Powers (differentiable): pow_tensor, pow_scalar, rpow_scalar.
#include "core/graph.h"
#include "tensor/elementwise/elementwise_detail.h"

namespace tv {

using ew::map_binary;
using ew::scalar_tensor;

namespace {

// Integer power by squaring. A negative exponent gives 1/b**-e truncated
// (1, +-1 for a base of -1, else 0) like torch.
template <class V>
V ipow(V b, V e) {
    if constexpr (std::is_signed_v<V>) {
        if (e < 0) return b == 1 ? V(1) : b == V(-1) ? ((e & 1) ? V(-1) : V(1)) : V(0);
    }
    using U = std::make_unsigned_t<decltype(+b)>;  // wrap-around instead of signed overflow
    U r = 1, base = U(b);
    for (auto k = std::make_unsigned_t<decltype(+e)>(e); k; k >>= 1) {
        if (k & 1) r *= base;
        base *= base;
    }
    return V(r);
}

// Complex power as numpy computes it: exact powering for small integer
// exponents, 0 ** e defined for Re(e) > 0, exp(e log b) otherwise.
template <class C>
C cpow(C b, C e) {
    using R = typename C::value_type;
    if (e.imag() == 0) {
        const R n = e.real();
        if (n == std::trunc(n) && std::abs(n) < 100) {
            C r(1), base = b;
            for (auto k = static_cast<unsigned>(std::abs(n)); k; k >>= 1) {
                if (k & 1) r *= base;
                base *= base;
            }
            return n < 0 ? C(1) / r : r;
        }
    }
    if (b == C(0)) {  // |0 ** e| = 0 ** Re(e)
        if (e == C(0)) return C(1);
        if (e.real() > 0) return C(0);
        const R nan = std::numeric_limits<R>::quiet_NaN();
        return C(nan, nan);
    }
    return std::pow(b, e);
}

// b ** e for values of one computation type V (bool: b or true).
template <class V>
V power(V b, V e) {
    if constexpr (std::is_same_v<V, bool>)
        return e ? b : true;
    else if constexpr (std::is_integral_v<V>)
        return ipow(b, e);
    else if constexpr (is_complex_v<V>)
        return cpow(b, e);
    else
        return std::pow(b, e);
}

// e - 1, of the same category (a bool becomes an int; an integer that would
// wrap, a float).
Scalar minus_one(const Scalar& e) {
    if (e.is_integer() && e.i != std::numeric_limits<int64_t>::min()) return Scalar(e.i - 1);
    if (e.kind == ScalarKind::Complex) return Scalar(e.c - 1.0);
    return Scalar(e.value().real() - 1.0);
}

// d/db of b ** e is e * b ** (e - 1); zero where e == 0 (like torch, also at b == 0).
Tensor pow_base_derivative(const Tensor& b, const Tensor& e) {
    Tensor d = mul(e, pow_tensor(b, add_scalar(e, Scalar(-1.0))));
    return masked_fill_scalar(d, equal(e, scalar_tensor(0.0, e.dtype())), Scalar(0.0));
}

// d/de of b ** e is b ** e * log(b); zero where b == 0 and e >= 0 (like torch).
Tensor pow_exponent_derivative(const Tensor& y, const Tensor& b, const Tensor& e) {
    Tensor d = mul(y, log(b));
    const Tensor e_re = is_complex(e.dtype()) ? real(e) : e;
    const Tensor at_zero = logical_and(equal(b, scalar_tensor(0.0, b.dtype())),
                                       greater_equal(e_re, scalar_tensor(0.0, e_re.dtype())));
    return masked_fill_scalar(d, at_zero, Scalar(0.0));
}

}  // namespace

// ---- powers --------------------------------------------------------------------------------

Tensor pow_tensor(const Tensor& a, const Tensor& b) {
    Tensor out = map_binary<dtypes::All>("pow_tensor", a, b, promote(a.dtype(), b.dtype()),
                                         [](auto x, auto y) { return power(x, y); });
    if (needs_grad({&a, &b}))
        record("pow_tensor", {&out}, {a, b},
               [a, b, y0 = out.detach(), ga = a.requires_grad(), gb = b.requires_grad()](const GradList& grads) {
                   const Tensor& g = grads[0];
                   // Derivatives in the result's dtype (an integer base's log in float64, say).
                   const Tensor ac = astype(a, y0.dtype()), bc = astype(b, y0.dtype());
                   GradList r(2);
                   if (ga) r[0] = mul(g, conj(pow_base_derivative(ac, bc)));
                   if (gb) {
                       const Tensor y = is_grad_enabled() ? pow_tensor(a, b) : y0;
                       r[1] = mul(g, conj(pow_exponent_derivative(y, ac, bc)));
                   }
                   return r;
               });
    return out;
}

Tensor pow_scalar(const Tensor& x, Scalar e) {
    const DType dt = promote_with_scalar(x.dtype(), e.kind);
    const Tensor in = cast(x, dt);
    Tensor out = empty(in.shape(), dt, in.device());
    dispatch<dtypes::All>(dt, "pow_scalar", [&](auto tag) {
        using T = typename decltype(tag)::type;
        using M = opmath_t<T>;
        const M ev = ew::scalar_as<M>(e);
        if constexpr (std::is_integral_v<M> && !std::is_same_v<M, bool>)
            TV_CHECK(e.value().real() >= 0, ValueError, "pow_scalar: integers to negative integer powers are not allowed");
        if constexpr (std::is_floating_point_v<M>) {
            // Square and square root are exact and cheaper than pow (and give
            // sqrt's -0 and NaN for negative bases, like numpy and torch).
            if (ev == M(2)) {
                elementwise<T, T>(out, {&in}, [](M v) { return v * v; });
                return;
            }
            if (ev == M(0.5)) {
                elementwise<T, T>(out, {&in}, [](M v) { return std::sqrt(v); });
                return;
            }
        }
        elementwise<T, T>(out, {&in}, [ev](M v) { return power(v, ev); });
    });
    if (needs_grad({&x}))
        record("pow_scalar", {&out}, {x}, [x, e](const GradList& g) -> GradList {
            if (e.value() == 0.0) return {zeros_like(x)};
            return {mul(g[0], conj(mul_scalar(pow_scalar(x, minus_one(e)), e)))};
        });
    return out;
}

Tensor rpow_scalar(const Tensor& x, Scalar base) {
    const DType dt = promote_with_scalar(x.dtype(), base.kind);
    const Tensor in = cast(x, dt);
    Tensor out = empty(in.shape(), dt, in.device());
    dispatch<dtypes::All>(dt, "rpow_scalar", [&](auto tag) {
        using T = typename decltype(tag)::type;
        using M = opmath_t<T>;
        const M bv = ew::scalar_as<M>(base);
        elementwise<T, T>(out, {&in}, [bv](M v) { return power(bv, v); });
    });
    if (needs_grad({&x}))
        record("rpow_scalar", {&out}, {x}, [x, base, y0 = out.detach()](const GradList& g) -> GradList {
            const Tensor y = is_grad_enabled() ? rpow_scalar(x, base) : y0;
            // d/dx base ** x = base ** x * log(base), the complex log for complex results.
            const bool cplx = is_complex(y.dtype());
            const Scalar log_base = cplx ? Scalar(std::log(base.value())) : Scalar(std::log(base.value().real()));
            Tensor d = mul_scalar(y, log_base);
            if (base.value() == 0.0 && !is_complex(x.dtype()))  // 0 ** x has derivative 0 for x >= 0 (like torch)
                d = masked_fill_scalar(d, greater_equal(x, scalar_tensor(0.0, x.dtype())), Scalar(0.0));
            return {mul(g[0], conj(d))};
        });
    return out;
}

}  // namespace tv
