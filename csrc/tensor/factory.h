// Creation and raw (unrecorded) whole-tensor writes: the range factories,
// scalar fills, masked fills, value copies and the truth tests all/any.
#pragma once

#include <optional>

#include "core/tensor.h"

namespace tv {

// A Python number written into tensors. Integers are kept exact so that an
// integer tensor gets exactly that value (a double holds only 53 bits).
struct FillValue {
    ScalarKind kind = ScalarKind::Float;
    int64_t i = 0;  // the value when kind is Bool or Int
    c128 c;         // the value as complex, for every kind

    static FillValue of_int(int64_t v) { return {ScalarKind::Int, v, c128(double(v), 0.0)}; }
    static FillValue of_double(double v) { return {ScalarKind::Float, 0, c128(v, 0.0)}; }

    // Raises when the value cannot be stored in `d` as it is: an integer
    // outside an integer dtype's range, a non-finite or out-of-range float
    // into an integer dtype, a complex value with an imaginary part into a
    // real dtype.
    void check_fits(DType d) const;

    template <class T>
    T as() const {
        if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>)
            if (kind == ScalarKind::Bool || kind == ScalarKind::Int) return static_cast<T>(i);
        if constexpr (is_complex_v<T>)
            return convert<T>(c);
        else
            return convert<T>(c.real());
    }
};

// Every element of t set to v (a pending conjugation of t is honoured).
void fill_(const Tensor& t, const FillValue& v);
// t[i] = v where mask[i] is non-zero; mask broadcasts to t's shape.
void masked_fill_(const Tensor& t, const Tensor& mask, const FillValue& v);
// dst <- src with src broadcast to dst's shape and converted to its dtype.
// Safe when src and dst overlap in memory.
void assign_(const Tensor& dst, const Tensor& src);

// Whether every / some element is non-zero (NaN counts as non-zero).
bool all_nonzero(const Tensor& t);
bool any_nonzero(const Tensor& t);

// [start, end) by step. Without a dtype: int64 when all three bounds are
// integers, float32 otherwise. Bool and complex dtypes are refused.
Tensor arange(const FillValue& start, const FillValue& end, const FillValue& step, std::optional<DType> dtype,
              int device);
// n values evenly spaced from start to end, both included.
Tensor linspace(double start, double end, int64_t n, DType dtype, int device);
// base ** linspace(start, end, n).
Tensor logspace(double start, double end, int64_t n, double base, DType dtype, int device);
// n x n matrix with ones on diagonal `offset` (> 0 above the main one).
Tensor eye(int64_t n, int64_t offset, DType dtype, int device);

}  // namespace tv
