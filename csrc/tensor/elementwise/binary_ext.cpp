// Differentiable two- and three-operand elementwise kernels: maximum,
// minimum, atan2, clamp, where, square_sum, masked_fill.
#include <cfloat>

#include "core/graph.h"
#include "tensor/elementwise/elementwise_detail.h"

namespace tv {

using ew::map_binary;
using ew::scalar_tensor;

namespace {

// 1 where a is the maximum (Max) / minimum of (a, b), 0.5 on ties, 0 where b
// is; a NaN operand takes the gradient. Dtype: the promoted one.
template <bool Max>
Tensor extremum_weight(const Tensor& a, const Tensor& b) {
    // The branch-free functor gives a weight w for a only; callers derive b's weight as 1 - w, so
    // the two shares add up to the whole gradient.
    return map_binary<dtypes::Floats>("maximum", a, b, promote(a.dtype(), b.dtype()), [](auto x, auto y) {
        using V = decltype(x);
        const bool wins = Max ? x > y : x < y;
        // When only b is NaN, the tests all fail and w is 0, which sends the whole gradient to b.
        // When both are NaN, a takes it all.
        return wins || x != x ? V(1) : x == y ? V(0.5) : V(0);
    });
}

// The bound if one is given: nullopt and +-max double mean none.
std::optional<Scalar> given_bound(const char* op, const std::optional<Scalar>& s, const char* side) {
    if (!s) return s;
    TV_CHECK(s->kind != ScalarKind::Complex, TypeError,
             std::string(op) + ": the " + side + " bound cannot be complex");
    // Infinities are dropped here as well. Since this runs before the dtype is chosen, clamping an
    // integer tensor to (0, +inf) leaves it integer although the upper bound is a float.
    return std::abs(s->value().real()) >= DBL_MAX ? std::nullopt : s;
}

// Dtype of clamp(x, lo, hi): the given bounds promote like weak scalars.
DType clamp_dtype(DType dt, const std::optional<Scalar>& lo, const std::optional<Scalar>& hi) {
    // One float bound is enough to make an integer tensor's result floating, whichever side it is
    // on, because the second step starts from the dtype the first one produced.
    if (lo) dt = promote_with_scalar(dt, lo->kind);
    if (hi) dt = promote_with_scalar(dt, hi->kind);
    return dt;
}

// The clamp functor in computation type M; a missing bound is -inf/+inf (or the
// integer range). max then min: NaN stays NaN, and lo > hi gives hi (like torch).
template <class M>
struct ClampFn {
    // The gradient mask in clamp reads these fields too, so it tests the same converted bounds
    // that the forward loop applies.
    M l, h;
    ClampFn(const std::optional<Scalar>& lo, const std::optional<Scalar>& hi) {
        using L = std::numeric_limits<M>;
        // The has_infinity test matters because numeric_limits returns 0 as the infinity of
        // integer types, which would turn a missing bound into a bound at 0. Saturating also
        // avoids converting an out-of-range double to M, which C++ leaves undefined.
        l = lo ? ew::saturate<M>(lo->value().real()) : L::has_infinity ? -L::infinity() : L::lowest();
        h = hi ? ew::saturate<M>(hi->value().real()) : L::has_infinity ? L::infinity() : L::max();
    }
    // The argument order is significant: std::max and std::min return their first argument when
    // the comparison is false, which is how a NaN v survives. With l = 5, h = 2 and v = 3, max
    // gives 5 and min then gives 2.
    M operator()(M v) const { return std::min(std::max(v, l), h); }
};

}  // namespace

// ---- maximum / minimum -----------------------------------------------------------

Tensor maximum(const Tensor& a, const Tensor& b) {
    // A NaN in b needs no test of its own: x > y is then false and y, the NaN, is chosen.
    Tensor out = map_binary<dtypes::Bool | dtypes::Real>("maximum", a, b, promote(a.dtype(), b.dtype()),
                                                         [](auto x, auto y) { return x > y || x != x ? x : y; });
    if (needs_grad({&a, &b}))
        record("maximum", {&out}, {a, b}, [a, b](const GradList& g) -> GradList {
            // The weights are computed only when the backward pass runs, from the captured
            // operands. Both products have the broadcast shape; they are not reduced to the shapes
            // of a and b here.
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
            // Same split as in maximum with the comparison reversed: for a = b = 2 and an incoming
            // gradient of 4, each operand receives 2.
            const Tensor w = extremum_weight<false>(a, b);
            return {mul(g[0], w), mul(g[0], rsub_scalar(w, 1.0))};
        });
    return out;
}

// ---- atan2 ---------------------------------------------------------------------------

Tensor atan2(const Tensor& y, const Tensor& x) {
    DType dt = promote(y.dtype(), x.dtype());
    // This must precede map_binary, which accepts only floating dtypes here. The gradient closure
    // captures the adjusted dt so that it casts both operands the same way.
    if (!is_inexact(dt)) dt = DType::Float32;  // integers and bools compute in float32 (like torch)
    Tensor out = map_binary<dtypes::Floats>("atan2", y, x, dt, [](auto b, auto a) { return std::atan2(b, a); });
    if (needs_grad({&y, &x}))
        record("atan2", {&out}, {y, x}, [y, x, dt](const GradList& g) -> GradList {
            // d/dy = x / (x^2 + y^2), d/dx = -y / (x^2 + y^2), in the result's dtype; 0 where
            // x^2 + y^2 is 0 (the origin, or underflow), like torch.
            const Tensor yc = astype(y, dt), xc = astype(x, dt);
            // At y = 1, x = 1 this is 1/2, giving gradients of 0.5 for y and -0.5 for x.
            Tensor r = reciprocal(add(mul(xc, xc), mul(yc, yc)));
            // The infinity has to go before the multiplications below, since 0 * inf at the origin
            // would give NaN.
            r = masked_fill_scalar(r, isinf(r), Scalar(0.0));
            // An operand that needs no gradient gets an empty Tensor, which saves its
            // multiplications.
            return {y.requires_grad() ? mul(mul(g[0], xc), r) : Tensor(),
                    x.requires_grad() ? mul(mul(g[0], neg(yc)), r) : Tensor()};
        });
    return out;
}

// ---- clamp ---------------------------------------------------------------------------

Tensor clamp(const Tensor& x, std::optional<Scalar> lo, std::optional<Scalar> hi) {
    // Both bounds are filtered before clamp_dtype sees them, so a bound that limits nothing cannot
    // change the result's dtype.
    lo = given_bound("clamp", lo, "lower");
    hi = given_bound("clamp", hi, "upper");
    const DType dt = clamp_dtype(x.dtype(), lo, hi);
    const Tensor in = cast(x, dt);
    // Filled during the forward pass, so the closure holds this mask instead of x, and later
    // in-place writes to x cannot alter the gradient.
    Tensor out, pass;  // 1 where the gradient passes (lo <= x <= hi), else 0
    dispatch<dtypes::Real>(dt, "clamp", [&](auto tag) {
        using T = typename decltype(tag)::type;
        using M = opmath_t<T>;
        const ClampFn<M> f(lo, hi);
        out = empty(in.shape(), dt, in.device());
        elementwise<T, T>(out, {&in}, f);
        if (needs_grad({&x})) {
            pass = empty(in.shape(), dt, in.device());
            // Both ends are inclusive: with bounds 0 and 6, an input of 6 passes its gradient and
            // 7 does not. A NaN input fails both tests and gets 0.
            elementwise<T, T>(pass, {&in}, [f](M v) { return M(v >= f.l && v <= f.h); });
        }
    });
    if (needs_grad({&x}))
        record("clamp", {&out}, {x}, [pass](const GradList& g) -> GradList { return {mul(g[0], pass)}; });
    return out;
}

void clamp_(const Tensor& self, std::optional<Scalar> lo, std::optional<Scalar> hi) {
    lo = given_bound("clamp_", lo, "lower");
    hi = given_bound("clamp_", hi, "upper");
    // Checked against the dtype clamp would return, and before the loop, so a rejected call leaves
    // self unmodified.
    check_writable("clamp_", self, clamp_dtype(self.dtype(), lo, hi));
    dispatch<dtypes::Real>(self.dtype(), "clamp_", [&](auto tag) {
        using T = typename decltype(tag)::type;
        elementwise<T, T>(self, {&self}, ClampFn<opmath_t<T>>(lo, hi));  // each element read before written
    });
}

// ---- where -------------------------------------------------------------------------------

Tensor where(const Tensor& cond, const Tensor& a, const Tensor& b) {
    // All three operands broadcast together: cond of shape [3, 1], a of shape [4] and a 0-d b give
    // [3, 4].
    const Shape shape = broadcast_shapes(cond.shape(), broadcast_shapes(a.shape(), b.shape()));
    const DType dt = promote(a.dtype(), b.dtype());
    // mask is kept for the backward pass, while mb is the same mask viewed as bytes for the loops
    // below.
    const Tensor mask = nonzero_mask(cond), mb = ew::bool_bytes(mask), x = cast(a, dt), y = cast(b, dt);
    Tensor out = empty(shape, dt, a.device());
    dispatch<dtypes::All>(dt, "where", [&](auto tag) {
        using T = typename decltype(tag)::type;
        using V = opmath_t<T>;
        // A one-element branch (a Python number) is a loop constant, as in map_binary.
        if (y.numel() == 1) {
            const V k = V(*y.data_as<T>());
            elementwise<T, uint8_t, T>(out, {&mb, &x}, [k](uint8_t m, V p) {
                const V q = k;
                return m ? p : q;
            });
        } else if (x.numel() == 1) {
            // Reached only when b has more than one element; if both branches have a single
            // element, the case above folds b and the engine broadcasts a.
            const V k = V(*x.data_as<T>());
            elementwise<T, uint8_t, T>(out, {&mb, &y}, [k](uint8_t m, V q) {
                const V p = k;
                return m ? p : q;
            });
        } else {
            elementwise<T, uint8_t, T, T>(out, {&mb, &x, &y}, [](uint8_t m, V p, V q) { return m ? p : q; });
        }
    });
    if (needs_grad({&a, &b}))
        record("where", {&out}, {a, b}, [mask](const GradList& grads) -> GradList {
            const Tensor& g = grads[0];
            // Created in g's dtype so that the promotion inside where leaves the gradient's dtype
            // alone.
            const Tensor zero = scalar_tensor(0.0, g.dtype());
            // Each gradient element goes to the branch that supplied the value: mask [1, 0] and g
            // = [5, 7] give [5, 0] for a and [0, 7] for b.
            return {where(mask, g, zero), where(mask, zero, g)};
        });
    return out;
}

// ---- square_sum and masked_fill ---------------------------------------------------------

Tensor square_sum(const Tensor& a, const Tensor& b) {
    // Broadcasting is refused, so the gradients below already have the operands' shape.
    TV_CHECK(a.shape() == b.shape(), ValueError,
             "square_sum: operands must have one shape, got " + shape_str(a.shape()) + " and " +
                 shape_str(b.shape()));
    Tensor out = map_binary<dtypes::Real>("square_sum", a, b, promote(a.dtype(), b.dtype()),
                                          [](auto x, auto y) { return x * x + y * y; });
    if (needs_grad({&a, &b}))
        record("square_sum", {&out}, {a, b}, [a, b](const GradList& g) -> GradList {
            // The derivative is twice the operand: a = 3, b = 4 gives 25, with factors 6 and 8 on
            // the incoming gradient.
            return {a.requires_grad() ? mul(g[0], mul_scalar(a, 2.0)) : Tensor(),
                    b.requires_grad() ? mul(g[0], mul_scalar(b, 2.0)) : Tensor()};
        });
    return out;
}

Tensor masked_fill_scalar(const Tensor& x, const Tensor& mask, Scalar value) {
    // The mask may be stretched to x but must not enlarge it: a [3] mask fits a [2, 3] tensor,
    // while a [2, 3] mask on a [3] tensor raises.
    TV_CHECK(broadcast_shapes(x.shape(), mask.shape()) == x.shape(), ValueError,
             "masked_fill: mask of shape " + shape_str(mask.shape()) + " cannot be broadcast to shape " +
                 shape_str(x.shape()));
    // The imaginary part is tested, not the scalar's kind, so a complex scalar with zero imaginary
    // part may fill a real tensor.
    TV_CHECK(is_complex(x.dtype()) || value.value().imag() == 0.0, TypeError,
             std::string("masked_fill: a complex value cannot fill a tensor of dtype ") + dtype_name(x.dtype()));
    const Tensor m = nonzero_mask(mask), mb = ew::bool_bytes(m), in = ew::resolved(x);
    Tensor out = empty(in.shape(), in.dtype(), in.device());
    dispatch<dtypes::All>(in.dtype(), "masked_fill", [&](auto tag) {
        using T = typename decltype(tag)::type;
        using M = opmath_t<T>;
        const M v = ew::scalar_as<M>(value);
        elementwise<T, T, uint8_t>(out, {&in, &mb}, [v](M p, uint8_t fill) {
            const M c = v;  // read unconditionally so that the select vectorises
            return fill ? c : p;
        });
    });
    // Filled positions no longer depend on x, so their gradient is zeroed with the same mask; the
    // fill value itself is not needed.
    if (needs_grad({&x}))
        record("masked_fill", {&out}, {x},
               [m](const GradList& g) -> GradList { return {masked_fill_scalar(g[0], m, Scalar(0.0))}; });
    return out;
}

}  // namespace tv
