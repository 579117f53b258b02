// Small numeric helpers shared by the kernels.
#pragma once

#include <type_traits>

#include "core/dtype.h"

namespace tv {

// x * y. Complex products are spelled out: std::complex's operator* guards
// against inf/nan with a library call per element and does not vectorise.
template <class V>
inline V mul_value(V x, V y) {
    if constexpr (is_complex_v<V>)
        return V(x.real() * y.real() - x.imag() * y.imag(), x.real() * y.imag() + x.imag() * y.real());
    else if constexpr (std::is_same_v<V, bool>)
        return x && y;
    else
        return x * y;
}

}  // namespace tv
