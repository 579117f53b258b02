/*
 * Multiplies zero matrices once, straight through BLAS, on the calling thread; warm_up_once in
 * blas.h runs it before a thread's first gemm1 of each element type.
 */
#include "linalg/blas.h"

#include <vector>

namespace tv::blas::detail {

template <class T>
void warm_up_thread() {
    // Keep m at 32 or more and n above about 350: a smaller product would not meet the sizes
    // blas.h gives for the warm-up to work.
    constexpr blasint m = 32, n = 384, k = 256;
    // The vectors start zeroed, and the result is dropped on return.
    std::vector<T> a(size_t(m) * k), b(size_t(k) * n), c(size_t(m) * n);
    // straight to BLAS: gemm1 would come back here
    if constexpr (std::is_same_v<T, float>) {
        TV_CBLAS(sgemm)(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, n, k, 1.0f, a.data(), k, b.data(), n, 0.0f,
                        c.data(), n);
    } else if constexpr (std::is_same_v<T, double>) {
        TV_CBLAS(dgemm)(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, n, k, 1.0, a.data(), k, b.data(), n, 0.0,
                        c.data(), n);
    } else {
        // Complex CBLAS calls take alpha and beta by address, hence named constants.
        const T one(1, 0), zero(0, 0);
        if constexpr (std::is_same_v<T, c64>)
            TV_CBLAS(cgemm)(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, n, k, &one, a.data(), k, b.data(), n, &zero,
                            c.data(), n);
        else
            TV_CBLAS(zgemm)(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, n, k, &one, a.data(), k, b.data(), n, &zero,
                            c.data(), n);
    }
}

// The template body is visible only here, so a type newly passed to warm_up_once needs its own
// line or linking fails.
template void warm_up_thread<float>();
template void warm_up_thread<double>();
template void warm_up_thread<c64>();
template void warm_up_thread<c128>();

}  // namespace tv::blas::detail
