// Typed wrappers of the BLAS matrix product (OpenBLAS from scipy-openblas32,
// whose symbols carry the scipy_ prefix; or MKL, built with TV_GEMM_MKL).
// Row-major C = op(A) op(B) + beta C.
//
// BLAS always runs on one thread (set when the module loads): a product
// large enough for threads is split into blocks of rows (or columns) of C over
// the core's own pool. So the process holds one pool of core threads, never a
// second one of BLAS threads spinning against it, and a product called
// from inside the core's parallel work simply runs on its calling thread.
//
// A float32 product whose right operand is the same over many calls (the
// recurrent weight of a sequence) goes instead to the core's own kernel with
// that operand packed once (kernels/packed_gemm.h).
#pragma once

#include <algorithm>

#ifdef TV_GEMM_MKL
#include <mkl_cblas.h>
using blasint = MKL_INT;
#define TV_CBLAS(name) cblas_##name
#else
#include <cblas.h>
#define TV_CBLAS(name) scipy_cblas_##name
#endif

#include "core/dtype.h"
#include "core/parallel.h"

namespace tv::blas {

template <class T>
constexpr bool has_gemm = std::is_same_v<T, float> || std::is_same_v<T, double> || std::is_same_v<T, c64> ||
                          std::is_same_v<T, c128>;

// A thread's share of a split product: at least kMinShare rows (or columns)
// of C and kMinShareWork multiply-adds. Each share packs the whole other
// operand and pays a BLAS call, so it needs more work than the core's own
// loops do (threads_for_work): a 64^3 float32 product in two shares of
// 2^17 took 26-33 us against 18 us on one thread (OpenBLAS's own threshold
// for threading a product is 2^18 too).
constexpr int64_t kMinShare = 16;
constexpr int64_t kMinShareWork = int64_t(1) << 18;

#ifdef TV_GEMM_MKL
// MKL's CBLAS has no conjugated, untransposed operand: callers copy such an
// operand (resolving the conjugation) instead of passing kConjNoTrans.
constexpr bool has_conj_no_trans = false;
constexpr CBLAS_TRANSPOSE kConjNoTrans = CblasNoTrans;
// Linked with MKL's sequential layer: it never starts threads of its own.
inline void use_one_blas_thread() {}
#else
constexpr bool has_conj_no_trans = true;
constexpr CBLAS_TRANSPOSE kConjNoTrans = CblasConjNoTrans;
// Called once when the module loads.
inline void use_one_blas_thread() { scipy_openblas_set_num_threads(1); }
#endif

namespace detail {

// OpenBLAS's products on this kind of machine run at a third of their speed
// on a thread (64-320 per side: float32 8 against 27 GFLOP/s, complex64 9-15
// against 30; float64 and complex128 likewise) until that thread has made
// one product of the same type with at least ~350 columns and 32 rows; one
// such product of zeros (~0.2 ms in float32, ~1 ms in complex64) on each
// thread's first call of each type avoids it.
template <class T>
void warm_up_thread();

template <class T>
inline void warm_up_once() {
    thread_local bool warm = false;
    if (!warm) {
        warm = true;
        warm_up_thread<T>();
    }
}

inline void gemm1(CBLAS_TRANSPOSE ta, CBLAS_TRANSPOSE tb, blasint m, blasint n, blasint k, const float* a,
                  blasint lda, const float* b, blasint ldb, float beta, float* c, blasint ldc) {
    warm_up_once<float>();
    TV_CBLAS(sgemm)(CblasRowMajor, ta, tb, m, n, k, 1.0f, a, lda, b, ldb, beta, c, ldc);
}
inline void gemm1(CBLAS_TRANSPOSE ta, CBLAS_TRANSPOSE tb, blasint m, blasint n, blasint k, const double* a,
                  blasint lda, const double* b, blasint ldb, double beta, double* c, blasint ldc) {
    warm_up_once<double>();
    TV_CBLAS(dgemm)(CblasRowMajor, ta, tb, m, n, k, 1.0, a, lda, b, ldb, beta, c, ldc);
}
inline void gemm1(CBLAS_TRANSPOSE ta, CBLAS_TRANSPOSE tb, blasint m, blasint n, blasint k, const c64* a,
                  blasint lda, const c64* b, blasint ldb, c64 beta, c64* c, blasint ldc) {
    warm_up_once<c64>();
    const c64 one(1, 0);
    TV_CBLAS(cgemm)(CblasRowMajor, ta, tb, m, n, k, &one, a, lda, b, ldb, &beta, c, ldc);
}
inline void gemm1(CBLAS_TRANSPOSE ta, CBLAS_TRANSPOSE tb, blasint m, blasint n, blasint k, const c128* a,
                  blasint lda, const c128* b, blasint ldb, c128 beta, c128* c, blasint ldc) {
    warm_up_once<c128>();
    const c128 one(1, 0);
    TV_CBLAS(zgemm)(CblasRowMajor, ta, tb, m, n, k, &one, a, lda, b, ldb, &beta, c, ldc);
}

inline bool transposed(CBLAS_TRANSPOSE t) { return t == CblasTrans || t == CblasConjTrans; }

}  // namespace detail

// C [m, n] = op(A) [m, k] op(B) [k, n] + beta C, on the core's threads when large:
// the team is the one its multiply-adds pay for (threads_for_work) in shares
// no smaller than a BLAS call pays for, each thread a contiguous share of the
// rows of C (or of its columns, when wider than tall) in whole kMinShare units.
template <class T>
void gemm(CBLAS_TRANSPOSE ta, CBLAS_TRANSPOSE tb, blasint m, blasint n, blasint k, const T* a, blasint lda,
          const T* b, blasint ldb, T* c, blasint ldc, T beta = T(0)) {
    const bool by_rows = m >= n;
    const int64_t extent = by_rows ? m : n;
    const int64_t work = int64_t(m) * n * std::max<blasint>(k, 1);
    const int64_t units = (extent + kMinShare - 1) / kMinShare;
    const int64_t threads = in_parallel_region() ? 1 : threads_for_work(work, std::min(units, work / kMinShareWork));
    if (threads <= 1) {
        detail::gemm1(ta, tb, m, n, k, a, lda, b, ldb, beta, c, ldc);
        return;
    }
    parallel_team(threads, [&](const Team& team) {
        const int64_t e0 = std::min(extent, units * team.thread / team.size * kMinShare);
        const int64_t e1 = std::min(extent, units * (team.thread + 1) / team.size * kMinShare);
        if (e0 >= e1) return;
        if (by_rows) {  // rows of C: rows of op(A)
            const T* ab = a + (detail::transposed(ta) ? e0 : e0 * int64_t(lda));
            detail::gemm1(ta, tb, blasint(e1 - e0), n, k, ab, lda, b, ldb, beta, c + e0 * int64_t(ldc), ldc);
        } else {  // columns of C: columns of op(B)
            const T* bb = b + (detail::transposed(tb) ? e0 * int64_t(ldb) : e0);
            detail::gemm1(ta, tb, m, blasint(e1 - e0), k, a, lda, bb, ldb, beta, c + e0, ldc);
        }
    });
}

}  // namespace tv::blas
