// Typed wrappers of the BLAS matrix product (OpenBLAS from scipy-openblas32,
// whose symbols carry the scipy_ prefix). Row-major C = op(A) op(B).
#pragma once

#include <cblas.h>

#include "core/dtype.h"

namespace tv::blas {

template <class T>
constexpr bool has_gemm = std::is_same_v<T, float> || std::is_same_v<T, double> || std::is_same_v<T, c64> ||
                          std::is_same_v<T, c128>;

inline void gemm(CBLAS_TRANSPOSE ta, CBLAS_TRANSPOSE tb, blasint m, blasint n, blasint k, const float* a,
                 blasint lda, const float* b, blasint ldb, float* c, blasint ldc) {
    scipy_cblas_sgemm(CblasRowMajor, ta, tb, m, n, k, 1.0f, a, lda, b, ldb, 0.0f, c, ldc);
}
inline void gemm(CBLAS_TRANSPOSE ta, CBLAS_TRANSPOSE tb, blasint m, blasint n, blasint k, const double* a,
                 blasint lda, const double* b, blasint ldb, double* c, blasint ldc) {
    scipy_cblas_dgemm(CblasRowMajor, ta, tb, m, n, k, 1.0, a, lda, b, ldb, 0.0, c, ldc);
}
inline void gemm(CBLAS_TRANSPOSE ta, CBLAS_TRANSPOSE tb, blasint m, blasint n, blasint k, const c64* a,
                 blasint lda, const c64* b, blasint ldb, c64* c, blasint ldc) {
    const c64 one(1, 0), zero(0, 0);
    scipy_cblas_cgemm(CblasRowMajor, ta, tb, m, n, k, &one, a, lda, b, ldb, &zero, c, ldc);
}
inline void gemm(CBLAS_TRANSPOSE ta, CBLAS_TRANSPOSE tb, blasint m, blasint n, blasint k, const c128* a,
                 blasint lda, const c128* b, blasint ldb, c128* c, blasint ldc) {
    const c128 one(1, 0), zero(0, 0);
    scipy_cblas_zgemm(CblasRowMajor, ta, tb, m, n, k, &one, a, lda, b, ldb, &zero, c, ldc);
}

// Runs f with BLAS on one thread per call (products called concurrently from
// our own threads). The setting is process-wide: callers hold the GIL, so no
// other product runs meanwhile.
template <class F>
void single_threaded(const F& f) {
    const int prev = scipy_openblas_get_num_threads();
    scipy_openblas_set_num_threads(1);
    f();
    scipy_openblas_set_num_threads(prev);
}

}  // namespace tv::blas
