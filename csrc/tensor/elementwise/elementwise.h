// Elementwise math, complex views, comparisons, logic and predicates.
//
// Differentiable kernels (recorded on the autograd graph): unary.cpp (one-
// operand math, forward and gradient side by side in one table),
// complex_views.cpp, binary_ext.cpp (maximum, minimum, atan2, clamp, where,
// square_sum, masked_fill) and pow.cpp. Not recorded: rounding.cpp,
// compare.cpp, logic.cpp (logic, predicates, nonzero). Shared helpers are in
// elementwise_detail.h.
#pragma once

#include <optional>

#include "tensor/ops.h"

namespace tv {

// ---- differentiable one-operand math ------------------------------------------
// Integer and bool inputs of the floating functions compute in float32 (like
// torch); abs, square and relu keep integer dtypes. abs of a complex tensor is
// real. sigmoid, relu and silu take real tensors only.
Tensor abs(const Tensor& x);
Tensor exp(const Tensor& x);
Tensor log(const Tensor& x);
Tensor sqrt(const Tensor& x);
Tensor sin(const Tensor& x);
Tensor cos(const Tensor& x);
Tensor tan(const Tensor& x);
Tensor asin(const Tensor& x);
Tensor acos(const Tensor& x);
Tensor atan(const Tensor& x);
Tensor tanh(const Tensor& x);
Tensor sinh(const Tensor& x);
Tensor cosh(const Tensor& x);
Tensor reciprocal(const Tensor& x);
Tensor square(const Tensor& x);
Tensor sigmoid(const Tensor& x);
Tensor relu(const Tensor& x);
Tensor silu(const Tensor& x);

// ---- complex parts and views (differentiable) ------------------------------------
// real/imag of a complex tensor: real views sharing its storage (imag of a
// lazily conjugated tensor is a negated copy). real of a real tensor is a view
// of it; imag of a real tensor raises TypeError.
Tensor real(const Tensor& x);
Tensor imag(const Tensor& x);
// Conjugate; with two or more axes also swaps the last two.
Tensor adjoint(const Tensor& x);
// float32/float64 [..., 2] (last stride 1, other strides and offset even) ->
// complex view [...]; ValueError otherwise.
Tensor view_as_complex(const Tensor& x);
// complex [...] -> real view [..., 2]. A lazily conjugated input is resolved
// first, so the result is then a view of the resolved copy.
Tensor view_as_real(const Tensor& x);

// ---- differentiable binary / ternary kernels (numpy broadcasting) ----------------
// NaN propagates; on ties the gradient is split equally (like torch).
Tensor maximum(const Tensor& a, const Tensor& b);
Tensor minimum(const Tensor& a, const Tensor& b);
// Angle of the point (x, y) in [-pi, pi] (signed zeros and infinities as in C);
// real dtypes only, integers compute in float32.
Tensor atan2(const Tensor& y, const Tensor& x);
// A missing bound (nullopt, or a magnitude >= the largest double) is no bound
// and takes no part in type promotion; integer bounds keep integer tensors.
Tensor clamp(const Tensor& x, std::optional<Scalar> lo, std::optional<Scalar> hi);
// In place on x, not recorded (also on tensors that require grad); the bounds
// must not change x's dtype category (TypeError: an integer tensor and a float bound).
void clamp_(const Tensor& x, std::optional<Scalar> lo, std::optional<Scalar> hi);
// cond is read as "non-zero"; a and b are promoted to their common dtype.
Tensor where(const Tensor& cond, const Tensor& a, const Tensor& b);
Tensor pow_tensor(const Tensor& a, const Tensor& b);
Tensor pow_scalar(const Tensor& x, Scalar exponent);
Tensor rpow_scalar(const Tensor& x, Scalar base);  // base ** x
// a * a + b * b for two real tensors of one shape.
Tensor square_sum(const Tensor& a, const Tensor& b);
// Copy of x holding `value` where mask (any dtype, read as non-zero,
// broadcast to x's shape) is set; keeps x's dtype.
Tensor masked_fill_scalar(const Tensor& x, const Tensor& mask, Scalar value);

// ---- rounding and sign (not recorded) ----------------------------------------------
Tensor round(const Tensor& x);  // halves to even; integers unchanged
Tensor ceil(const Tensor& x);
Tensor floor(const Tensor& x);
Tensor sign(const Tensor& x);  // -1/0/1 (NaN stays NaN); complex: x/|x|, 0 at 0

// ---- comparisons, logic and predicates (not recorded, bool results) ---------------
// Operands broadcast and compare in their promoted dtype. Complex operands
// support only equal/not_equal (TypeError otherwise).
Tensor equal(const Tensor& a, const Tensor& b);
Tensor not_equal(const Tensor& a, const Tensor& b);
Tensor less(const Tensor& a, const Tensor& b);
Tensor less_equal(const Tensor& a, const Tensor& b);
Tensor greater(const Tensor& a, const Tensor& b);
Tensor greater_equal(const Tensor& a, const Tensor& b);
Tensor logical_and(const Tensor& a, const Tensor& b);
Tensor logical_or(const Tensor& a, const Tensor& b);
Tensor logical_xor(const Tensor& a, const Tensor& b);
Tensor logical_not(const Tensor& x);
// Integer or bool operands; the result has their promoted dtype (like torch).
Tensor bitwise_and(const Tensor& a, const Tensor& b);
Tensor isfinite(const Tensor& x);
Tensor isinf(const Tensor& x);
Tensor isnan(const Tensor& x);
Tensor isneginf(const Tensor& x);  // real tensors only
Tensor isposinf(const Tensor& x);  // real tensors only

// bool tensor of x != 0 (complex: either part non-zero); x itself when it is
// already a plain bool tensor.
Tensor nonzero_mask(const Tensor& x);
// int64 [count, ndim] of the positions of non-zero elements, row-major order
// (a 0-d input gives [count, 0]).
Tensor nonzero(const Tensor& x);
// Truth value of a one-element tensor; ValueError for any other size.
bool is_nonzero(const Tensor& x);

}  // namespace tv
