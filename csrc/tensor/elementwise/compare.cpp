// Comparisons of two tensors (broadcast, in the promoted dtype); bool
// results, not recorded.
#include "tensor/elementwise/elementwise_detail.h"

namespace tv {

using ew::map_binary;

// ---- comparisons ----------------------------------------------------------------------
// One row per op: name | dtypes compared | comparison of x and y.
#define TV_COMPARE_OPS(X)                                     \
    X(equal, dtypes::All, x == y)                              \
    X(not_equal, dtypes::All, x != y)                          \
    X(less, dtypes::Bool | dtypes::Real, x < y)                \
    X(less_equal, dtypes::Bool | dtypes::Real, x <= y)         \
    X(greater, dtypes::Bool | dtypes::Real, x > y)             \
    X(greater_equal, dtypes::Bool | dtypes::Real, x >= y)

#define TV_DEFINE_COMPARE(NAME, TYPES, EXPR)                                                    \
    Tensor NAME(const Tensor& a, const Tensor& b) {                                             \
        return map_binary<TYPES>(#NAME, a, b, promote(a.dtype(), b.dtype()),                    \
                                 [](auto x, auto y) -> bool { return EXPR; });                  \
    }
TV_COMPARE_OPS(TV_DEFINE_COMPARE)
#undef TV_DEFINE_COMPARE
#undef TV_COMPARE_OPS

}  // namespace tv
