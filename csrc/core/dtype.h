// Element types of the core, their C++ types, promotion rules and the one
// dispatch mechanism that turns a runtime dtype code into a C++ type.
#pragma once

#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

#include "core/error.h"

namespace tv {

// Codes are part of the Python API (QTensorDtype): keep them stable.
enum class DType : int8_t {
    Bool = 0,
    UInt8 = 1,
    Int8 = 2,
    Int16 = 3,
    Int32 = 4,
    Int64 = 5,
    Float32 = 6,
    Float64 = 7,
    Complex64 = 8,
    Complex128 = 9,
    BFloat16 = 10,
};
constexpr int kNumDTypes = 11;

// bfloat16: the upper half of an IEEE float32. Arithmetic goes through float.
struct bfloat16 {
    uint16_t bits = 0;
    bfloat16() = default;
    bfloat16(float f) { bits = round_from(f); }  // NOLINT: implicit like a number
    operator float() const {                       // NOLINT
        uint32_t u = uint32_t(bits) << 16;
        float f;
        std::memcpy(&f, &u, 4);
        return f;
    }
    static uint16_t round_from(float f) {
        uint32_t u;
        std::memcpy(&u, &f, 4);
        if ((u & 0x7fffffffu) > 0x7f800000u) return uint16_t((u >> 16) | 0x40);  // quiet NaN
        u += 0x7fffu + ((u >> 16) & 1u);  // round to nearest even
        return uint16_t(u >> 16);
    }
};

using c64 = std::complex<float>;
using c128 = std::complex<double>;

template <class T>
struct type_tag {
    using type = T;
};

template <DType D> struct cpp_type_of;
template <> struct cpp_type_of<DType::Bool> { using type = bool; };
template <> struct cpp_type_of<DType::UInt8> { using type = uint8_t; };
template <> struct cpp_type_of<DType::Int8> { using type = int8_t; };
template <> struct cpp_type_of<DType::Int16> { using type = int16_t; };
template <> struct cpp_type_of<DType::Int32> { using type = int32_t; };
template <> struct cpp_type_of<DType::Int64> { using type = int64_t; };
template <> struct cpp_type_of<DType::Float32> { using type = float; };
template <> struct cpp_type_of<DType::Float64> { using type = double; };
template <> struct cpp_type_of<DType::Complex64> { using type = c64; };
template <> struct cpp_type_of<DType::Complex128> { using type = c128; };
template <> struct cpp_type_of<DType::BFloat16> { using type = bfloat16; };
template <DType D> using cpp_type = typename cpp_type_of<D>::type;

template <class T> constexpr DType dtype_of_v = DType::Bool;
template <> constexpr DType dtype_of_v<bool> = DType::Bool;
template <> constexpr DType dtype_of_v<uint8_t> = DType::UInt8;
template <> constexpr DType dtype_of_v<int8_t> = DType::Int8;
template <> constexpr DType dtype_of_v<int16_t> = DType::Int16;
template <> constexpr DType dtype_of_v<int32_t> = DType::Int32;
template <> constexpr DType dtype_of_v<int64_t> = DType::Int64;
template <> constexpr DType dtype_of_v<float> = DType::Float32;
template <> constexpr DType dtype_of_v<double> = DType::Float64;
template <> constexpr DType dtype_of_v<c64> = DType::Complex64;
template <> constexpr DType dtype_of_v<c128> = DType::Complex128;
template <> constexpr DType dtype_of_v<bfloat16> = DType::BFloat16;

// The type arithmetic is done in: bfloat16 computes through float.
template <class T> struct opmath { using type = T; };
template <> struct opmath<bfloat16> { using type = float; };
template <class T> using opmath_t = typename opmath<T>::type;

template <class T> constexpr bool is_complex_v = false;
template <> constexpr bool is_complex_v<c64> = true;
template <> constexpr bool is_complex_v<c128> = true;

template <class T> struct real_of { using type = T; };
template <class R> struct real_of<std::complex<R>> { using type = R; };
template <class T> using real_t = typename real_of<T>::type;

inline constexpr size_t itemsize(DType d) {
    constexpr size_t sizes[kNumDTypes] = {1, 1, 1, 2, 4, 8, 4, 8, 8, 16, 2};
    return sizes[int(d)];
}

// numpy-style names; also the text form of QTensorDtype.
inline const char* dtype_name(DType d) {
    static const char* names[kNumDTypes] = {"bool",    "uint8",   "int8",      "int16",      "int32",   "int64",
                                            "float32", "float64", "complex64", "complex128", "bfloat16"};
    return names[int(d)];
}

inline constexpr bool is_complex(DType d) { return d == DType::Complex64 || d == DType::Complex128; }
inline constexpr bool is_floating(DType d) {
    return d == DType::Float32 || d == DType::Float64 || d == DType::BFloat16;
}
inline constexpr bool is_integral(DType d, bool include_bool) {
    return (d >= DType::UInt8 && d <= DType::Int64) || (include_bool && d == DType::Bool);
}
inline constexpr bool is_inexact(DType d) { return is_floating(d) || is_complex(d); }

// Category order: 0 bool < 1 integer < 2 floating < 3 complex.
inline constexpr int category(DType d) {
    return d == DType::Bool ? 0 : is_integral(d, false) ? 1 : is_floating(d) ? 2 : 3;
}

inline DType checked_dtype(int code) {
    if (code < 0 || code >= kNumDTypes) throw ValueError("invalid dtype code " + std::to_string(code));
    return DType(code);
}

// complex64 <-> float32, complex128 <-> float64; others unchanged.
inline constexpr DType to_real(DType d) {
    return d == DType::Complex64 ? DType::Float32 : d == DType::Complex128 ? DType::Float64 : d;
}
inline constexpr DType to_complex(DType d) {
    return d == DType::Float64 ? DType::Complex128 : is_complex(d) ? d : DType::Complex64;
}

// Promotion of two tensor dtypes, as numpy/torch do for tensors of equal rank
// category: bool < integers < floats < complex; within a category the wider
// wins; uint8 with a signed integer widens to the next signed type;
// bfloat16 with float32 gives float32.
DType promote(DType a, DType b);

// Category of a Python scalar taking part in an operation ("weak" operand).
enum class ScalarKind : int8_t { Bool, Int, Float, Complex };

// Result dtype of tensor (op) weak scalar: the scalar only raises the category,
// never the width within a category (complex64 * 0.5j stays complex64,
// int32 * 2.5 becomes the default float dtype float32).
DType promote_with_scalar(DType t, ScalarKind s);

// ---- dispatch -------------------------------------------------------------
// Sets of dtypes a kernel supports; the dispatcher instantiates the kernel only
// for those and raises TypeError("<op>: unsupported dtype <name>") otherwise.
namespace dtypes {
constexpr uint32_t bit(DType d) { return 1u << int(d); }
constexpr uint32_t Bool = bit(DType::Bool);
constexpr uint32_t Ints = bit(DType::UInt8) | bit(DType::Int8) | bit(DType::Int16) | bit(DType::Int32) | bit(DType::Int64);
constexpr uint32_t Floats = bit(DType::Float32) | bit(DType::Float64) | bit(DType::BFloat16);
constexpr uint32_t Complex = bit(DType::Complex64) | bit(DType::Complex128);
constexpr uint32_t Real = Ints | Floats;           // numbers without bool and complex
constexpr uint32_t Inexact = Floats | Complex;     // floating or complex
constexpr uint32_t Numeric = Ints | Floats | Complex;
constexpr uint32_t All = Bool | Numeric;
}  // namespace dtypes

[[noreturn]] void throw_unsupported_dtype(const char* op, DType d);

#define TV_DISPATCH_CASE(D)                                                                       \
    case DType::D:                                                                                \
        if constexpr ((Allowed & dtypes::bit(DType::D)) != 0) return f(type_tag<cpp_type<DType::D>>{}); \
        break;

// dispatch<dtypes::Floats>(d, "op", [&](auto tag) { using T = typename decltype(tag)::type; ... });
template <uint32_t Allowed, class F>
decltype(auto) dispatch(DType d, const char* op, F&& f) {
    switch (d) {
        TV_DISPATCH_CASE(Bool)
        TV_DISPATCH_CASE(UInt8)
        TV_DISPATCH_CASE(Int8)
        TV_DISPATCH_CASE(Int16)
        TV_DISPATCH_CASE(Int32)
        TV_DISPATCH_CASE(Int64)
        TV_DISPATCH_CASE(Float32)
        TV_DISPATCH_CASE(Float64)
        TV_DISPATCH_CASE(Complex64)
        TV_DISPATCH_CASE(Complex128)
        TV_DISPATCH_CASE(BFloat16)
    }
    throw_unsupported_dtype(op, d);
}
#undef TV_DISPATCH_CASE

// Value conversion between any two element types (complex -> real keeps the
// real part, as numpy's astype does).
template <class To, class From>
inline To convert(From v) {
    if constexpr (std::is_same_v<To, From>) {
        return v;
    } else if constexpr (is_complex_v<From> && std::is_same_v<To, bool>) {
        return v.real() != 0 || v.imag() != 0;  // 1j is true, as in numpy
    } else if constexpr (is_complex_v<From> && !is_complex_v<To>) {
        return convert<To>(v.real());
    } else if constexpr (is_complex_v<To>) {
        if constexpr (is_complex_v<From>)
            return To(real_t<To>(v.real()), real_t<To>(v.imag()));
        else
            return To(real_t<To>(opmath_t<From>(v)), real_t<To>(0));
    } else if constexpr (std::is_same_v<To, bool>) {
        return opmath_t<From>(v) != opmath_t<From>(0);
    } else if constexpr (std::is_same_v<To, bfloat16>) {
        return bfloat16(float(opmath_t<From>(v)));
    } else if constexpr (std::is_integral_v<To> && std::is_floating_point_v<opmath_t<From>>) {
        // Through int64, then modular narrowing, as numpy does on common CPUs
        // (float -2.0 to uint8 gives 254). Values outside int64 and NaN give
        // int64's minimum instead of an undefined cast.
        using F = opmath_t<From>;
        const F x = F(v);
        const bool in_range = x >= F(-9223372036854775808.0) && x < F(9223372036854775808.0);
        return static_cast<To>(in_range ? static_cast<int64_t>(x) : std::numeric_limits<int64_t>::min());
    } else {
        return static_cast<To>(opmath_t<From>(v));
    }
}

}  // namespace tv
