/*
 * Multiplies two zero-filled float matrices on the calling thread and discards the product.
 */
#include "kernels/blas.h"

#include <vector>

namespace tv::blas::detail {

void warm_up_thread() {
    // 384 columns clear the roughly 350 needed, while 32 rows only just suffice.
    constexpr blasint m = 32, n = 384, k = 256;
    std::vector<float> a(size_t(m) * k), b(size_t(k) * n), c(size_t(m) * n);
    TV_CBLAS(sgemm)(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, n, k, 1.0f, a.data(), k, b.data(), n, 0.0f,
                    c.data(), n);
}

}  // namespace tv::blas::detail
