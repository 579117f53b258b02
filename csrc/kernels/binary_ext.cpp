// Differentiable two- and three-operand elementwise kernels: maximum,
// minimum, clamp, where, powers, square_sum, masked_fill.
#include <cfloat>

#include "kernels/elementwise_detail.h"

namespace tv {

using ew::map_binary;
using ew::scalar_tensor;

namespace {

// ---- power functors ----------------------------------------------------------------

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

// Scalar s as a value of computation type V.
template <class V>
V scalar_as(const Scalar& s) {
    if constexpr (is_complex_v<V>)
        return V(typename V::value_type(s.v.real()), typename V::value_type(s.v.imag()));
    else if constexpr (std::is_same_v<V, bool>)
        return s.v != 0.0;
    else
        return ew::saturate<V>(s.v.real());
}

Scalar minus_one(Scalar s) {
    s.v -= 1.0;
    if (s.kind == ScalarKind::Bool) s.kind = ScalarKind::Int;
    return s;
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

// 1 where a is the maximum (Max) / minimum of (a, b), 0.5 on ties, 0 where b
// is; a NaN operand takes the gradient. Dtype: the promoted one.
template <bool Max>
Tensor extremum_weight(const Tensor& a, const Tensor& b) {
    return map_binary<dtypes::Floats>("maximum", a, b, promote(a.dtype(), b.dtype()), [](auto x, auto y) {
        using V = decltype(x);
        const bool wins = Max ? x > y : x < y;
        return wins || x != x ? V(1) : x == y ? V(0.5) : V(0);
    });
}

// Whether a bound (nullopt or +-max double meaning none) is given.
bool has_bound(const std::optional<Scalar>& s, const char* side) {
    if (!s) return false;
    TV_CHECK(s->kind != ScalarKind::Complex, TypeError, std::string("clamp: the ") + side + " bound cannot be complex");
    return !(std::abs(s->v.real()) >= DBL_MAX);
}

}  // namespace

// ---- maximum / minimum -----------------------------------------------------------

Tensor maximum(const Tensor& a, const Tensor& b) {
    Tensor out = map_binary<dtypes::Bool | dtypes::Real>("maximum", a, b, promote(a.dtype(), b.dtype()),
                                                         [](auto x, auto y) { return x > y || x != x ? x : y; });
    if (needs_grad({&a, &b}))
        record("maximum", {&out}, {a, b}, [a, b](const GradList& g) -> GradList {
            const Tensor w = extremum_weight<true>(a, b);
            return {mul(g[0], w), mul(g[0], rsub_scalar(w, 1.0))};
        });
    return out;
}

Tensor minimum(const Tensor& a, const Tensor& b) {
    Tensor out = map_binary<dtypes::Bool | dtypes::Real>("minimum", a, b, promote(a.dtype(), b.dtype()),
                                                         [](auto x, auto y) { return x < y || x != x ? x : y; });
    if (needs_grad({&a, &b}))
        record("minimum", {&out}, {a, b}, [a, b](const GradList& g) -> GradList {
            const Tensor w = extremum_weight<false>(a, b);
            return {mul(g[0], w), mul(g[0], rsub_scalar(w, 1.0))};
        });
    return out;
}

// ---- clamp ---------------------------------------------------------------------------

Tensor clamp(const Tensor& x, std::optional<Scalar> lo, std::optional<Scalar> hi) {
    const bool has_lo = has_bound(lo, "lower"), has_hi = has_bound(hi, "upper");
    DType dt = x.dtype();
    if (has_lo) dt = promote_with_scalar(dt, lo->kind);
    if (has_hi) dt = promote_with_scalar(dt, hi->kind);
    const Tensor in = cast(x, dt);
    Tensor out, mask;  // mask: where the gradient passes (lo <= x <= hi)
    dispatch<dtypes::Real>(dt, "clamp", [&](auto tag) {
        using T = typename decltype(tag)::type;
        using M = opmath_t<T>;
        using L = std::numeric_limits<M>;
        const M l = has_lo ? ew::saturate<M>(lo->v.real()) : L::has_infinity ? -L::infinity() : L::lowest();
        const M h = has_hi ? ew::saturate<M>(hi->v.real()) : L::has_infinity ? L::infinity() : L::max();
        out = empty(in.shape(), dt, in.device());
        // max then min: NaN stays NaN, and lo > hi gives hi (like torch).
        elementwise<T, T>(out, {&in}, [l, h](M v) { return std::min(std::max(v, l), h); });
        if (needs_grad({&x})) {
            mask = empty(in.shape(), DType::Bool, in.device());
            elementwise<bool, T>(mask, {&in}, [l, h](M v) { return v >= l && v <= h; });
        }
    });
    if (needs_grad({&x}))
        record("clamp", {&out}, {x}, [mask](const GradList& g) -> GradList { return {mul(g[0], mask)}; });
    return out;
}

// ---- where -------------------------------------------------------------------------------

Tensor where(const Tensor& cond, const Tensor& a, const Tensor& b) {
    const Shape shape = broadcast_shapes(cond.shape(), broadcast_shapes(a.shape(), b.shape()));
    const DType dt = promote(a.dtype(), b.dtype());
    const Tensor c = nonzero_mask(cond), cb = ew::bool_bytes(c), x = cast(a, dt), y = cast(b, dt);
    Tensor out = empty(shape, dt, a.device());
    dispatch<dtypes::All>(dt, "where", [&](auto tag) {
        using T = typename decltype(tag)::type;
        using V = opmath_t<T>;
        // A one-element branch (a Python number) is a loop constant, as in map_binary.
        if (y.numel() == 1) {
            const V c = V(*y.data_as<T>());
            elementwise<T, uint8_t, T>(out, {&cb, &x}, [c](uint8_t m, V p) {
                const V q = c;
                return m ? p : q;
            });
        } else if (x.numel() == 1) {
            const V c = V(*x.data_as<T>());
            elementwise<T, uint8_t, T>(out, {&cb, &y}, [c](uint8_t m, V q) {
                const V p = c;
                return m ? p : q;
            });
        } else {
            elementwise<T, uint8_t, T, T>(out, {&cb, &x, &y}, [](uint8_t m, V p, V q) { return m ? p : q; });
        }
    });
    if (needs_grad({&a, &b}))
        record("where", {&out}, {a, b}, [c](const GradList& grads) -> GradList {
            const Tensor& g = grads[0];
            const Tensor zero = scalar_tensor(0.0, g.dtype());
            return {where(c, g, zero), where(c, zero, g)};
        });
    return out;
}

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
        const M ev = scalar_as<M>(e);
        if constexpr (std::is_integral_v<M> && !std::is_same_v<M, bool>)
            TV_CHECK(e.v.real() >= 0, ValueError, "pow_scalar: integers to negative integer powers are not allowed");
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
            if (e.v == 0.0) return {zeros_like(x)};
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
        const M bv = scalar_as<M>(base);
        elementwise<T, T>(out, {&in}, [bv](M v) { return power(bv, v); });
    });
    if (needs_grad({&x}))
        record("rpow_scalar", {&out}, {x}, [x, base, y0 = out.detach()](const GradList& g) -> GradList {
            const Tensor y = is_grad_enabled() ? rpow_scalar(x, base) : y0;
            // d/dx base ** x = base ** x * log(base), the complex log for complex results.
            const bool cplx = is_complex(y.dtype());
            const Scalar log_base = cplx ? Scalar(std::log(base.v)) : Scalar(std::log(base.v.real()));
            Tensor d = mul_scalar(y, log_base);
            if (base.v == 0.0 && !is_complex(x.dtype()))  // 0 ** x has derivative 0 for x >= 0 (like torch)
                d = masked_fill_scalar(d, greater_equal(x, scalar_tensor(0.0, x.dtype())), Scalar(0.0));
            return {mul(g[0], conj(d))};
        });
    return out;
}

// ---- square_sum and masked_fill ---------------------------------------------------------

Tensor square_sum(const Tensor& a, const Tensor& b) {
    TV_CHECK(a.shape() == b.shape(), ValueError,
             "square_sum: operands must have one shape, got " + shape_str(a.shape()) + " and " +
                 shape_str(b.shape()));
    Tensor out = map_binary<dtypes::Real>("square_sum", a, b, promote(a.dtype(), b.dtype()),
                                          [](auto x, auto y) { return x * x + y * y; });
    if (needs_grad({&a, &b}))
        record("square_sum", {&out}, {a, b}, [a, b](const GradList& g) -> GradList {
            return {a.requires_grad() ? mul(g[0], mul_scalar(a, 2.0)) : Tensor(),
                    b.requires_grad() ? mul(g[0], mul_scalar(b, 2.0)) : Tensor()};
        });
    return out;
}

Tensor masked_fill_scalar(const Tensor& x, const Tensor& mask, Scalar value) {
    TV_CHECK(broadcast_shapes(x.shape(), mask.shape()) == x.shape(), ValueError,
             "masked_fill: mask of shape " + shape_str(mask.shape()) + " cannot be broadcast to shape " +
                 shape_str(x.shape()));
    TV_CHECK(is_complex(x.dtype()) || value.v.imag() == 0.0, TypeError,
             std::string("masked_fill: a complex value cannot fill a tensor of dtype ") + dtype_name(x.dtype()));
    const Tensor m = nonzero_mask(mask), mb = ew::bool_bytes(m), in = ew::resolved(x);
    Tensor out = empty(in.shape(), in.dtype(), in.device());
    dispatch<dtypes::All>(in.dtype(), "masked_fill", [&](auto tag) {
        using T = typename decltype(tag)::type;
        using M = opmath_t<T>;
        const M v = scalar_as<M>(value);
        elementwise<T, T, uint8_t>(out, {&in, &mb}, [v](M p, uint8_t fill) {
            const M c = v;  // read unconditionally so that the select vectorises
            return fill ? c : p;
        });
    });
    if (needs_grad({&x}))
        record("masked_fill", {&out}, {x},
               [m](const GradList& g) -> GradList { return {masked_fill_scalar(g[0], m, Scalar(0.0))}; });
    return out;
}

}  // namespace tv
