// Small numeric helpers shared by the kernels.
#pragma once

#include <type_traits>

#include "core/dtype.h"

namespace tv {

// Signed integer sums, differences and products wrap around, as numpy's do.
// They are computed in the unsigned type of at least int's width, where
// wrapping is defined (signed overflow is undefined behaviour).
template <class V>
inline constexpr bool wraps_v = std::is_integral_v<V> && std::is_signed_v<V>;

template <class V>
using wrap_t = std::make_unsigned_t<std::common_type_t<V, int>>;

template <class V>
inline V add_value(V x, V y) {
    if constexpr (wraps_v<V>) return V(wrap_t<V>(x) + wrap_t<V>(y));
    else return x + y;
}

template <class V>
inline V sub_value(V x, V y) {
    if constexpr (wraps_v<V>) return V(wrap_t<V>(x) - wrap_t<V>(y));
    else return x - y;
}

// x * y. Complex products are spelled out: std::complex's operator* guards
// against inf/nan with a library call per element and does not vectorise.
template <class V>
inline V mul_value(V x, V y) {
    if constexpr (is_complex_v<V>)
        return V(x.real() * y.real() - x.imag() * y.imag(), x.real() * y.imag() + x.imag() * y.real());
    else if constexpr (std::is_same_v<V, bool>)
        return x && y;
    else if constexpr (wraps_v<V>)
        return V(wrap_t<V>(x) * wrap_t<V>(y));
    else
        return x * y;
}

}  // namespace tv
