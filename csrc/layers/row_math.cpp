/*
 * One inlined loop serves all four exported functions, a null output pointer selecting the sum
 * alone, and is compiled into each wrapper's clones.
 */
#include "layers/row_math.h"

#include <algorithm>
#include <cmath>

#include "core/clones.h"
#include "tensor/elementwise/elementwise_detail.h"  // vector exp (libmvec)

namespace tv {

namespace {

constexpr int64_t kBlock = 256;

template <class V>
TV_CLONE_INLINE double exp_sum_impl(const V* x, V* y, int64_t n, V shift) {
    double s = 0;
    // n = 600 gives blocks [0, 256), [256, 512) and [512, 600); n = 0 gives none and returns 0.
    for (int64_t j0 = 0; j0 < n; j0 += kBlock) {
        const int64_t j1 = std::min(j0 + kBlock, n);
        V bs = 0;
        if (y) {
#pragma omp simd reduction(+ : bs)
            for (int64_t j = j0; j < j1; ++j) {
                // y may be x itself, as each element is read before its slot is written; a shifted
                // overlap would break the simd loop.
                const V e = std::exp(x[j] - shift);
                y[j] = e;
                bs += e;
            }
        } else {
#pragma omp simd reduction(+ : bs)
            for (int64_t j = j0; j < j1; ++j) bs += std::exp(x[j] - shift);
        }
        s += double(bs);
    }
    return s;
}

}  // namespace

// V is spelled out because nullptr cannot be deduced as V*.
TV_AVX2_CLONES double exp_sum(const float* x, int64_t n, float shift) { return exp_sum_impl<float>(x, nullptr, n, shift); }
TV_AVX2_CLONES double exp_sum(const double* x, int64_t n, double shift) {
    return exp_sum_impl<double>(x, nullptr, n, shift);
}
TV_AVX2_CLONES double exp_store_sum(const float* x, float* y, int64_t n, float shift) {
    return exp_sum_impl(x, y, n, shift);
}
TV_AVX2_CLONES double exp_store_sum(const double* x, double* y, int64_t n, double shift) {
    return exp_sum_impl(x, y, n, shift);
}

}  // namespace tv
