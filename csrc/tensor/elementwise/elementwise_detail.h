// Helpers shared by the elementwise kernel files (unary.cpp, binary_ext.cpp,
// compare.cpp). Not part of the kernels' interface.
#pragma once

#include <cmath>
#include <complex>
#include <limits>
#include <type_traits>

#include "core/iterator.h"
#include "tensor/elementwise/elementwise.h"

// Vector variants of the libm functions (glibc's libmvec, linked through -lm).
// glibc declares them only under -ffast-math; declaring them here lets the
// compiler vectorise std::exp & co. in the contiguous loops of the engine
// while keeping IEEE semantics (libmvec handles inf/nan/denormals and is
// accurate to a few ulp).
#if defined(__GLIBC__) && defined(__x86_64__) && defined(_OPENMP)
#define TV_SIMD_DECL(name)                 \
    _Pragma("omp declare simd notinbranch") \
    double name(double) noexcept;          \
    _Pragma("omp declare simd notinbranch") \
    float name##f(float) noexcept;
extern "C" {
TV_SIMD_DECL(exp)
TV_SIMD_DECL(log)
TV_SIMD_DECL(sin)
TV_SIMD_DECL(cos)
#if __GLIBC_PREREQ(2, 35)
TV_SIMD_DECL(tan)
TV_SIMD_DECL(asin)
TV_SIMD_DECL(acos)
TV_SIMD_DECL(atan)
TV_SIMD_DECL(sinh)
TV_SIMD_DECL(cosh)
TV_SIMD_DECL(tanh)
#endif
#pragma omp declare simd notinbranch
double pow(double, double) noexcept;
#pragma omp declare simd notinbranch
float powf(float, float) noexcept;
}
#undef TV_SIMD_DECL
#endif

namespace tv {

// Raises unless an in-place op may write a result of dtype `result` into self
// (the in-place cast rule, no lazy conjugation, no aliased elements); arith.cpp.
void check_writable(const char* op, const Tensor& self, DType result);

}  // namespace tv

namespace tv::ew {

// The engine reads stored values: a pending conjugation is applied by a copy.
inline Tensor resolved(const Tensor& t) { return t.is_conj() ? clone_contiguous(t) : t; }

// Same values ignoring a pending conjugation, for kernels that conjugation
// cannot affect (non-zero tests, finiteness).
inline Tensor ignore_conj(const Tensor& t) {
    if (!t.is_conj()) return t;
    Tensor v = t.detach();
    v->conj = false;
    return v;
}

// The bytes of a bool tensor read as uint8 (0 or 1): loops reading uint8
// vectorise, loops reading bool do not.
inline Tensor bool_bytes(const Tensor& b) {
    Tensor v = b.detach();
    v->dtype = DType::UInt8;
    return v;
}

// 0-d tensor holding v, used as a broadcast operand in gradient formulas.
inline Tensor scalar_tensor(double v, DType dtype) { return full({}, v, 0.0, dtype); }

// A clamp bound as a value of M: a bound beyond M's range bounds nothing, so
// it becomes the range's end (or infinity).
template <class M>
M saturate(double d) {
    using L = std::numeric_limits<M>;
    if constexpr (std::is_integral_v<M>) {
        if (std::isnan(d)) return M(0);
        if (d <= double(L::lowest())) return L::lowest();
        if (d >= double(L::max())) return L::max();
        return M(d);
    } else {
        if (d > double(L::max())) return L::infinity();
        if (d < double(L::lowest())) return -L::infinity();
        return M(d);
    }
}

using ::tv::scalar_as;  // the one scalar conversion (tensor/ops.h)

// out = f(x) elementwise for x's dtype in `Allowed`; with ToFloat, integer and
// bool inputs are converted to float32 first. The result has x's dtype, or
// the real dtype when f maps complex values to real ones (abs).
template <uint32_t Allowed, bool ToFloat, class F>
Tensor map_unary(const char* name, const Tensor& x, const F& f) {
    Tensor in = resolved(x);
    if (ToFloat && !is_inexact(in.dtype())) in = cast(in, DType::Float32);
    return dispatch<Allowed>(in.dtype(), name, [&](auto tag) {
        using T = typename decltype(tag)::type;
        using R = decltype(f(opmath_t<T>{}));
        using Out = std::conditional_t<is_complex_v<T> && !is_complex_v<R>, real_t<T>, T>;
        Tensor out = empty(in.shape(), dtype_of_v<Out>, in.device());
        elementwise<Out, T>(out, {&in}, f);
        return out;
    });
}

// bool tensor out = pred(x) for x's dtype in `Allowed`; a pending
// conjugation is ignored (predicates must not depend on it).
template <uint32_t Allowed, class F>
Tensor map_predicate(const char* name, const Tensor& x, const F& pred) {
    Tensor in = ignore_conj(x);
    return dispatch<Allowed>(in.dtype(), name, [&](auto tag) {
        using T = typename decltype(tag)::type;
        Tensor out = empty(in.shape(), DType::Bool, in.device());
        elementwise<bool, T>(out, {&in}, pred);
        return out;
    });
}

// out = f(a, b) over the broadcast shape, both operands converted to
// `compute` (a dtype in `Allowed`) first. A bool-valued f gives a bool tensor,
// otherwise the result has dtype `compute`.
template <uint32_t Allowed, class F>
Tensor map_binary(const char* name, const Tensor& a, const Tensor& b, DType compute, const F& f) {
    const Shape shape = broadcast_shapes(a.shape(), b.shape());
    return dispatch<Allowed>(compute, name, [&](auto tag) {
        using T = typename decltype(tag)::type;
        using V = opmath_t<T>;
        using R = decltype(f(V{}, V{}));
        using Out = std::conditional_t<std::is_same_v<R, bool>, bool, T>;
        const Tensor x = cast(a, compute), y = cast(b, compute);  // also resolves conjugation
        Tensor out = empty(shape, dtype_of_v<Out>, a.device());
        // A one-element right operand (often a Python number wrapped in a
        // tensor) becomes a constant of a one-input loop, which stays
        // vectorisable. (The constant is copied before use: a captured value
        // read only on one side of a select keeps a loop from vectorising.)
        if (y.numel() == 1) {
            const V c = V(*y.data_as<T>());
            elementwise<Out, T>(out, {&x}, [&f, c](V v) {
                const V k = c;
                return f(v, k);
            });
        } else {
            elementwise<Out, T, T>(out, {&x, &y}, f);
        }
        return out;
    });
}

}  // namespace tv::ew
