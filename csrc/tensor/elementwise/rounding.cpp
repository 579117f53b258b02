// Rounding and sign of real (sign: also complex) tensors; not recorded.
#include "tensor/elementwise/elementwise_detail.h"

namespace tv {

using ew::map_unary;

// ---- rounding and sign (not recorded) -------------------------------------------------

namespace {
// Floating values go through f; integers are returned unchanged.
template <class F>
Tensor round_like(const char* name, const Tensor& x, F f) {
    return map_unary<dtypes::Real, false>(name, x, [f](auto v) {
        if constexpr (std::is_floating_point_v<decltype(v)>)
            return f(v);
        else
            return v;
    });
}
}  // namespace

Tensor round(const Tensor& x) {
    return round_like("round", x, [](auto v) { return std::nearbyint(v); });  // default mode: halves to even
}
Tensor ceil(const Tensor& x) {
    return round_like("ceil", x, [](auto v) { return std::ceil(v); });
}
Tensor floor(const Tensor& x) {
    return round_like("floor", x, [](auto v) { return std::floor(v); });
}

Tensor sign(const Tensor& x) {
    return map_unary<dtypes::All, false>("sign", x, [](auto v) {
        using V = decltype(v);
        if constexpr (is_complex_v<V>) {
            const auto m = std::abs(v);
            return m == 0 ? V(0) : v / m;
        } else if constexpr (std::is_unsigned_v<V>) {
            return V(v != 0);
        } else if constexpr (std::is_floating_point_v<V>) {
            return v != v ? v : V((v > 0) - (v < 0));
        } else {
            return V((v > 0) - (v < 0));
        }
    });
}

}  // namespace tv
