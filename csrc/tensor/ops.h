// Differentiable operations of the core. Each records itself on the autograd
// graph (see core/graph.h) when grad mode is on and an input requires grad.
// Forward kernels and backward formulas of one op family live together in the
// family's .cpp file (arith.cpp, reduce.cpp, linalg.cpp, shape.cpp, ...).
#pragma once

#include <cmath>
#include <complex>
#include <cstdio>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "core/tensor.h"

namespace tv {

// A Python number taking part in an operation. It is a "weak" operand: it
// raises the result's category (int -> float -> complex) but not its width.
// The value is held once: in `i` for Bool and Int (exact; a double rounds
// beyond 2**53), in `c` for Float and Complex.
struct Scalar {
    ScalarKind kind = ScalarKind::Float;
    int64_t i = 0;
    std::complex<double> c;
    Scalar() = default;
    Scalar(bool b) : kind(ScalarKind::Bool), i(b) {}                    // NOLINT
    Scalar(int64_t x) : kind(ScalarKind::Int), i(x) {}                  // NOLINT
    Scalar(double d) : c(d) {}                                          // NOLINT
    Scalar(std::complex<double> z) : kind(ScalarKind::Complex), c(z) {}  // NOLINT
    bool is_integer() const { return kind == ScalarKind::Bool || kind == ScalarKind::Int; }
    // The value as a complex number (an integer beyond 2**53 rounds).
    std::complex<double> value() const { return is_integer() ? std::complex<double>(double(i), 0.0) : c; }
};

// -s, of the same category; a bool becomes an int, and an integer whose
// negation leaves int64 (-2**63) a float.
inline Scalar negate(const Scalar& s) {
    if (s.is_integer() && s.i != std::numeric_limits<int64_t>::min()) return Scalar(-s.i);
    if (s.kind == ScalarKind::Complex) return Scalar(-s.c);
    return Scalar(-s.value().real());
}

// Scalar s as a value of computation type V: the one conversion every kernel
// taking a Python number uses. Into an integer type the value, truncated
// toward zero, must lie in the type's range, else OverflowError: it never
// wraps. Floats beyond a float type's range become +-inf, as in IEEE
// arithmetic.
template <class V>
V scalar_as(const Scalar& s) {
    if constexpr (is_complex_v<V>) {
        const std::complex<double> z = s.value();
        return V(real_t<V>(z.real()), real_t<V>(z.imag()));
    } else if constexpr (std::is_same_v<V, bool>) {
        return s.value() != 0.0;
    } else if constexpr (std::is_integral_v<V>) {
        using L = std::numeric_limits<V>;
        if (s.is_integer()) {
            if (s.i < int64_t(L::min()) || (s.i > 0 && uint64_t(s.i) > uint64_t(L::max())))
                throw OverflowError("value " + std::to_string(s.i) + " does not fit in " + dtype_name(dtype_of_v<V>));
            return V(s.i);
        }
        const double t = std::trunc(s.c.real());
        if (!(t >= double(L::min()) && t < double(L::max()) + 1.0)) {
            char text[64];
            std::snprintf(text, sizeof text, "%.17g", s.c.real());
            throw OverflowError(std::string("value ") + text + " does not fit in " + dtype_name(dtype_of_v<V>));
        }
        return V(t);
    } else {
        return V(s.value().real());
    }
}

// ---- arithmetic (broadcasting, type promotion) -----------------------------
Tensor add(const Tensor& a, const Tensor& b);
Tensor sub(const Tensor& a, const Tensor& b);
Tensor mul(const Tensor& a, const Tensor& b);
Tensor div(const Tensor& a, const Tensor& b);  // true division: integers give float
Tensor add_scalar(const Tensor& a, Scalar s);
Tensor mul_scalar(const Tensor& a, Scalar s);
Tensor rsub_scalar(const Tensor& a, Scalar s);  // s - a
Tensor div_scalar(const Tensor& a, Scalar s);   // a / s
Tensor rdiv_scalar(const Tensor& a, Scalar s);  // s / a
Tensor neg(const Tensor& a);
Tensor conj(const Tensor& a);           // lazy for complex: a view with the conj flag
Tensor resolve_conj(const Tensor& a);   // applies a pending conjugation

// In place on `self` (not recorded): self op= other, other broadcast to self.
void add_(const Tensor& self, const Tensor& other);
void sub_(const Tensor& self, const Tensor& other);
void mul_(const Tensor& self, const Tensor& other);
void div_(const Tensor& self, const Tensor& other);
void add_scalar_(const Tensor& self, Scalar s);
void sub_scalar_(const Tensor& self, Scalar s);
void mul_scalar_(const Tensor& self, Scalar s);
void div_scalar_(const Tensor& self, Scalar s);

// ---- casts and copies --------------------------------------------------------
Tensor astype(const Tensor& a, DType dtype);        // recorded cast
Tensor clone(const Tensor& a, int memory_format);   // recorded copy; 0 contiguous, 1 keep strides

// ---- reductions ----------------------------------------------------------------
Tensor sum(const Tensor& a);                                            // all elements -> shape []
Tensor sum(const Tensor& a, const std::vector<int64_t>& axes, bool keepdim);
Tensor mean(const Tensor& a);
Tensor mean(const Tensor& a, const std::vector<int64_t>& axes, bool keepdim);
// Sums `grad` down to `shape` (undoing numpy broadcasting).
Tensor sum_to(const Tensor& grad, const Shape& shape);

// ---- shapes and views -------------------------------------------------------------
Tensor reshape(const Tensor& a, const std::vector<int64_t>& shape);  // one -1 allowed; shares when it can
Tensor view(const Tensor& a, const std::vector<int64_t>& shape);     // must share; raises otherwise
Tensor permute(const Tensor& a, const std::vector<int64_t>& order);
Tensor expand(const Tensor& a, const std::vector<int64_t>& shape);   // numpy broadcast to shape
Tensor transpose(const Tensor& a, int64_t d0, int64_t d1);

// ---- products (BLAS) ----------------------------------------------------------------
Tensor mm(const Tensor& a, const Tensor& b);      // [n, k] x [k, m]
Tensor bmm(const Tensor& a, const Tensor& b);     // [B, n, k] x [B, k, m]
Tensor matmul(const Tensor& a, const Tensor& b);  // numpy matmul rules, batch dims broadcast

}  // namespace tv
