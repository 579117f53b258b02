// Typed wrappers of the BLAS matrix product (OpenBLAS from scipy-openblas32,
// whose symbols carry the scipy_ prefix; or MKL, built with TV_GEMM_MKL).
// Row-major C = op(A) op(B) + beta C.
//
// BLAS always runs on one thread (set when the module loads): a product
// large enough for threads is split into blocks of C (row blocks by column
// blocks) over the core's own pool. So the process holds one pool of core threads, never a
// second one of BLAS threads spinning against it, and a product called
// from inside the core's parallel work simply runs on its calling thread.
//
// A float32 product whose right operand is the same over many calls (the
// recurrent weight of a sequence) goes instead to the core's own kernel with
// that operand packed once (linalg/packed_gemm.h); so do complex64 products
// (complex_on_kernel), and float32 products a large team would share
// (float_on_kernel).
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
#include "linalg/packed_gemm.h"

namespace tv::blas {

template <class T>
constexpr bool has_gemm = std::is_same_v<T, float> || std::is_same_v<T, double> || std::is_same_v<T, c64> ||
                          std::is_same_v<T, c128>;

// A thread's share of a split product: at least kMinShare rows (or columns)
// of C and kMinShareWork multiply-adds. Each share packs its parts of both
// operands and pays a BLAS call, so it needs more work than the core's own
// loops do (threads_for_work): a 64^3 float32 product in two shares of
// 2^17 took 26-33 us against 18 us on one thread (OpenBLAS's own threshold
// for threading a product is 2^18 too).
constexpr int64_t kMinShare = 16;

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

// y = op(M) x + beta y, M row-major [rows, cols]: BLAS's matrix-vector product.
inline void gemv1(CBLAS_TRANSPOSE t, blasint rows, blasint cols, const float* a, blasint lda, const float* x,
                  blasint incx, float beta, float* y, blasint incy) {
    TV_CBLAS(sgemv)(CblasRowMajor, t, rows, cols, 1.0f, a, lda, x, incx, beta, y, incy);
}
inline void gemv1(CBLAS_TRANSPOSE t, blasint rows, blasint cols, const double* a, blasint lda, const double* x,
                  blasint incx, double beta, double* y, blasint incy) {
    TV_CBLAS(dgemv)(CblasRowMajor, t, rows, cols, 1.0, a, lda, x, incx, beta, y, incy);
}
inline void gemv1(CBLAS_TRANSPOSE t, blasint rows, blasint cols, const c64* a, blasint lda, const c64* x,
                  blasint incx, c64 beta, c64* y, blasint incy) {
    const c64 one(1, 0);
    TV_CBLAS(cgemv)(CblasRowMajor, t, rows, cols, &one, a, lda, x, incx, &beta, y, incy);
}
inline void gemv1(CBLAS_TRANSPOSE t, blasint rows, blasint cols, const c128* a, blasint lda, const c128* x,
                  blasint incx, c128 beta, c128* y, blasint incy) {
    const c128 one(1, 0);
    TV_CBLAS(zgemv)(CblasRowMajor, t, rows, cols, &one, a, lda, x, incx, &beta, y, incy);
}

// One product of a matrix and a vector, as gemm_batch's one-row or one-column C
// is: y [len] = op(M) x + beta y, M + rows of op(M) a block of the outputs.
template <class T>
struct VectorProduct {
    CBLAS_TRANSPOSE t;      // op(M): NoTrans, Trans or ConjTrans
    blasint rows, cols;     // M as stored
    blasint ld, incx, incy;
    int64_t len() const { return t == CblasNoTrans ? rows : cols; }
    // Fewest outputs of a block: in op(M) = M^T they are a block of each row of
    // M, which BLAS streams well only when long (a [512, 1024] M^T x in blocks
    // of 128 outputs took 1.5x the time of one call).
    int64_t min_block() const { return t == CblasNoTrans ? 64 : 1024; }
    // op(M) x for the outputs [o0, o1).
    void run(const T* mat, const T* x, T beta, T* y, int64_t o0, int64_t o1) const {
        // Some BLAS builds scale y by a zero beta, so a NaN left in a fresh
        // output would stay: such outputs are cleared first.
        if (beta == T(0))
            for (int64_t o = o0; o < o1; ++o) y[o * incy] = T(0);
        if (t == CblasNoTrans)
            gemv1(t, blasint(o1 - o0), cols, mat + o0 * int64_t(ld), ld, x, incx, beta, y + o0 * incy, incy);
        else
            gemv1(t, rows, blasint(o1 - o0), mat + o0, ld, x, incx, beta, y + o0 * incy, incy);
    }
};

// The vector form of C [m, n] = op(A) op(B) where m or n is 1, as (matrix,
// vector) = (A, B) or (B, A): none where the vector operand is conjugated
// (BLAS's matrix-vector product conjugates only its matrix).
template <class T>
bool vector_product(CBLAS_TRANSPOSE ta, CBLAS_TRANSPOSE tb, blasint m, blasint n, blasint k, blasint lda,
                    blasint ldb, blasint ldc, VectorProduct<T>& p, bool& matrix_is_a) {
    auto plain = [](CBLAS_TRANSPOSE t) { return t == CblasNoTrans || t == CblasTrans; };
    const bool a_conj_no_trans = has_conj_no_trans && ta == kConjNoTrans;
    if (n == 1 && plain(tb) && !a_conj_no_trans) {
        // C's column = op(A) x, x = op(B)'s one column.
        matrix_is_a = true;
        p = ta == CblasNoTrans ? VectorProduct<T>{ta, m, k, lda, 0, ldc} : VectorProduct<T>{ta, k, m, lda, 0, ldc};
        p.incx = tb == CblasNoTrans ? ldb : 1;
        return true;
    }
    if (m == 1 && plain(ta) && tb != CblasConjTrans) {
        // C's row = op(B)^T x, x = op(A)'s one row; op(B)^T of a conjugated B is B^H.
        matrix_is_a = false;
        if (tb == CblasTrans)
            p = VectorProduct<T>{CblasNoTrans, n, k, ldb, 0, 1};
        else
            p = VectorProduct<T>{tb == CblasNoTrans ? CblasTrans : CblasConjTrans, k, n, ldb, 0, 1};
        p.incx = ta == CblasNoTrans ? 1 : lda;
        return true;
    }
    return false;
}

// Outputs of one block of a split matrix-vector product: it streams about
// 2^16 elements of the matrix. Blocks follow the shape alone, so the bits of
// a product do not depend on the thread count.
constexpr int64_t kVectorBlockWork = int64_t(1) << 16;

// Complex64 products run on the core's own kernel (packed_gemm.h) as one
// real product each, op(B) packed once and shared by every thread: OpenBLAS
// shares each pack their own parts of both operands and pay a call, which at
// 3 threads made a 256^2 product 6.7-7.3 ms against 3.0-4.0 on the kernel
// (level at one thread). The choice depends on the operands alone, never on
// the thread count, so the bits of a product do not either.
inline bool complex_on_kernel() { return packed_gemm_available(); }

// A float32 product goes to the core's kernel when a team of at least
// kKernelTeam threads would share it on BLAS, up to kKernelWork multiply-adds
// and kKernelDepth deep: each BLAS share packs its own parts of both operands
// and pays a call, where the kernel packs op(B) once for the team. At 8-15
// threads 128^2-512^2 ran in 0.66-0.96 of their time on BLAS; at 4-6 threads
// 512^2, at any count 1024^2, and a convolution's weight gradient ([64, 3136]
// x [3136, 576]: 1.03-1.16) ran faster on BLAS.
constexpr int64_t kKernelTeam = 8;
constexpr int64_t kKernelWork = int64_t(1) << 28;
constexpr int64_t kKernelDepth = 1024;

inline bool float_on_kernel(int64_t m, int64_t n, int64_t k, int64_t team) {
    return packed_gemm_available() && team >= kKernelTeam && k <= kKernelDepth &&
           m * n * std::max<int64_t>(k, 1) < kKernelWork;
}

}  // namespace detail

// The grid a product of C [m, n] splits into for at most `cells` threads: row
// blocks by column blocks, no block under kMinShare rows or columns (unless
// it is the whole extent). A share's cost is its multiply-adds plus its
// packing, for BLAS copies its rows of op(A) and its columns of op(B) before
// it multiplies them: per unit of depth rows * cols + kPackCost * (rows +
// cols). The cheapest largest share wins, so the threads finish together and
// no share repacks a whole operand when a square split is cheaper.
struct ShareGrid {
    int64_t rows = 1, cols = 1;
    int64_t cells() const { return rows * cols; }
};

// Multiply-adds one element copied while packing costs, roughly (a copy
// moves one value a cycle where the FMA units do several).
constexpr int64_t kPackCost = 8;
constexpr int64_t kDeepShare = 64;

inline ShareGrid share_grid(int64_t m, int64_t n, int64_t cells) {
    auto ceil_div = [](int64_t a, int64_t b) { return (a + b - 1) / b; };
    // Shares this deep along the longer side are cut along it alone: each
    // then packs all of the other operand, which the threads read from the
    // shared cache (a 1024^2 float32 product on 15 threads: 23-32 ms in
    // blocks of 64-80 rows, 47-56 ms in a 5 x 3 grid).
    if (std::max(m, n) / cells >= kDeepShare) return m >= n ? ShareGrid{cells, 1} : ShareGrid{1, cells};
    const int64_t most_rows = std::max<int64_t>(1, m / kMinShare), most_cols = std::max<int64_t>(1, n / kMinShare);
    ShareGrid best;
    int64_t best_cost = -1;
    for (int64_t pr = 1; pr <= std::min(cells, most_rows); ++pr) {
        const int64_t pc = std::min(cells / pr, most_cols);
        const int64_t mb = ceil_div(m, pr), nb = ceil_div(n, pc);
        const int64_t cost = mb * nb + kPackCost * (mb + nb);
        if (best_cost < 0 || cost < best_cost || (cost == best_cost && pr * pc < best.cells())) {
            best_cost = cost;
            best = {pr, pc};
        }
    }
    return best;
}

// `count` products C_i [m, n] = op(A_i) [m, k] op(B_i) [k, n] + beta C_i, where
// A_i = a + a_offsets[i] (likewise b; a null offset list: the same matrix for
// every i) and C_i = c + i * c_stride, on the core's threads when large: the
// team is the one their multiply-adds pay for (threads_for_work), each product
// cut into the grid of shares its own work pays for (share_grid), and the
// shares of all the products dealt out evenly in one team: no team is started
// per product and no thread waits for another between products.
template <class T>
void gemm_batch(CBLAS_TRANSPOSE ta, CBLAS_TRANSPOSE tb, blasint m, blasint n, blasint k, int64_t count, const T* a,
                const int64_t* a_offsets, blasint lda, const T* b, const int64_t* b_offsets, blasint ldb, T* c,
                int64_t c_stride, blasint ldc, T beta = T(0)) {
    if (count <= 0) return;
    auto a_of = [&](int64_t i) { return a + (a_offsets ? a_offsets[i] : 0); };
    auto b_of = [&](int64_t i) { return b + (b_offsets ? b_offsets[i] : 0); };
    // A one-row or one-column C is a matrix-vector product: BLAS streams the
    // matrix once, where a product of matrices packs it first (a [1, 512] x
    // [512, 1024] complex64 product took 1.40 ms on the packed kernel against
    // 0.12 ms as a matrix-vector product).
    detail::VectorProduct<T> vp{};
    bool matrix_is_a = false;
    if ((m == 1 || n == 1) && k > 0 && detail::vector_product(ta, tb, m, n, k, lda, ldb, ldc, vp, matrix_is_a)) {
        const int64_t len = vp.len();
        const int64_t block = std::max<int64_t>(vp.min_block(), (detail::kVectorBlockWork / k + 63) / 64 * 64);
        const int64_t blocks = (len + block - 1) / block, shares = count * blocks;
        const int64_t team = in_parallel_region() ? 1 : threads_for_work(len * int64_t(k) * count, shares);
        parallel_team(team, [&](const Team& t) {
            for (int64_t s = shares * t.thread / t.size; s < shares * (t.thread + 1) / t.size; ++s) {
                const int64_t i = s / blocks, o0 = (s % blocks) * block;
                const T* mat = matrix_is_a ? a_of(i) : b_of(i);
                const T* x = matrix_is_a ? b_of(i) : a_of(i);
                vp.run(mat, x, beta, c + i * c_stride, o0, std::min(len, o0 + block));
            }
        });
        return;
    }
    if constexpr (std::is_same_v<T, c64>) {
        if (beta.imag() == 0 && detail::complex_on_kernel()) {
            auto conj = [](CBLAS_TRANSPOSE t) { return t == CblasConjTrans || (has_conj_no_trans && t == kConjNoTrans); };
            packed_gemm_batch(detail::transposed(ta), conj(ta), detail::transposed(tb), conj(tb), m, n, k, count,
                              a, a_offsets, lda, b, b_offsets, ldb, c, c_stride, ldc, beta.real());
            return;
        }
    }
    if constexpr (std::is_same_v<T, float>) {
        // One small product: the kernel with no BLAS call. Chosen by the
        // operands alone (a batch keeps BLAS and its threads), so the bits
        // of a product never depend on the thread count.
        if (count == 1 && k > 0 && small_gemm_fits(m, n, k) && packed_gemm_available()) {
            small_gemm(detail::transposed(ta), detail::transposed(tb), m, n, k, a_of(0), lda, b_of(0), ldb, c, ldc,
                       beta);
            return;
        }
    }
    const int64_t work = int64_t(m) * n * std::max<blasint>(k, 1);
    const int64_t team = in_parallel_region() ? 1 : threads_for_work(work * count, work * count / kMinShareWork);
    if constexpr (std::is_same_v<T, float>) {
        if (detail::float_on_kernel(m, n, k, team)) {
            packed_gemm_batch(detail::transposed(ta), detail::transposed(tb), m, n, k, count, a, a_offsets, lda, b,
                              b_offsets, ldb, c, c_stride, ldc, beta);
            return;
        }
    }
    if (team <= 1) {
        for (int64_t i = 0; i < count; ++i)
            detail::gemm1(ta, tb, m, n, k, a_of(i), lda, b_of(i), ldb, beta, c + i * c_stride, ldc);
        return;
    }
    const ShareGrid grid = share_grid(m, n, std::max<int64_t>(1, std::min(team, work / kMinShareWork)));
    const int64_t shares = count * grid.cells();
    parallel_team(std::min(team, shares), [&](const Team& t) {
        for (int64_t s = shares * t.thread / t.size; s < shares * (t.thread + 1) / t.size; ++s) {
            const int64_t i = s / grid.cells(), cell = s % grid.cells();
            const int64_t r = cell / grid.cols, q = cell % grid.cols;
            const int64_t r0 = m * r / grid.rows, r1 = m * (r + 1) / grid.rows;
            const int64_t c0 = n * q / grid.cols, c1 = n * (q + 1) / grid.cols;
            if (r0 >= r1 || c0 >= c1) continue;
            const T* ab = a_of(i) + (detail::transposed(ta) ? r0 : r0 * int64_t(lda));  // rows of op(A)
            const T* bb = b_of(i) + (detail::transposed(tb) ? c0 * int64_t(ldb) : c0);  // columns of op(B)
            detail::gemm1(ta, tb, blasint(r1 - r0), blasint(c1 - c0), k, ab, lda, bb, ldb, beta,
                          c + i * c_stride + r0 * int64_t(ldc) + c0, ldc);
        }
    });
}

// C [m, n] = op(A) [m, k] op(B) [k, n] + beta C: one product of gemm_batch.
template <class T>
void gemm(CBLAS_TRANSPOSE ta, CBLAS_TRANSPOSE tb, blasint m, blasint n, blasint k, const T* a, blasint lda,
          const T* b, blasint ldb, T* c, blasint ldc, T beta = T(0)) {
    gemm_batch(ta, tb, m, n, k, 1, a, nullptr, lda, b, nullptr, ldb, c, 0, ldc, beta);
}

}  // namespace tv::blas
