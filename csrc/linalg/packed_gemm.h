// The core's own float32 matrix product: the right operand packed into
// panels, the left one read in place, and an AVX2/FMA register-blocked
// kernel of 4 rows by 24 columns; with AVX-512, tiles of 8 rows by two
// panels (48 columns, every FMA 16 wide), by one, or by a last panel of 16.
//
// Its reason to exist is the right operand packed once and reused: the
// recurrent weight of a sequence layer is the same matrix for every time
// step, and a BLAS call packs it again on each step; and a product split over
// threads, where the team packs op(B) once for all of them while BLAS shares
// each pack their own part (packed_gemm_batch: complex64 products, and
// float32 ones that a team of 8 or more would share on BLAS). Other float32
// products stay with BLAS (blas.h): 5-15 % faster there at one thread on
// large squares (with the AVX-512 tiles; 10-20 % before them). Only where the CPU has AVX2 and FMA
// (`packed_gemm_available`); elsewhere callers use BLAS.
#pragma once

#include <complex>
#include <cstdint>
#include <memory>

namespace tv::blas {

// Multiply-adds a thread's share of a product needs at least (blas.h).
constexpr int64_t kMinShareWork = int64_t(1) << 18;

// Columns per panel of a PackedMatrix: a product can be split by panels.
constexpr int64_t kPackedPanel = 24;
// Depth of one block of the packing. A matrix of at most this many rows is
// one block: panel j is its k x kPackedPanel values at panels() + j * k *
// kPackedPanel, lane fastest, lanes past the matrix edge zero; a caller may
// fill that layout itself (PackedMatrix over storage) instead of pack().
constexpr int64_t kPackedDepth = 256;

// op(B) [k, n] packed into the kernel's column panels (k blocked as the
// kernel walks it). Immutable once built: one packing serves any number of
// products, on any threads.
class PackedMatrix {
public:
    PackedMatrix() = default;
    // op(B) = B [k, n] (row stride ldb), or Bᵀ where B is [n, k] when `trans`.
    PackedMatrix(bool trans, int64_t k, int64_t n, const float* b, int64_t ldb);
    // Room for op(B) [k, n], filled by pack(): the allocation apart from the
    // packing, so that a parallel region can pack without allocating.
    PackedMatrix(int64_t k, int64_t n);
    // The same over `storage` (at least floats(k, n) of them, outliving this
    // matrix): a product's packing in a scratch buffer it reuses.
    PackedMatrix(int64_t k, int64_t n, float* storage) : k_(k), n_(n), panels_(storage) {}
    static size_t floats(int64_t k, int64_t n);
    // Only the panels [panel_begin, panel_end) (panel_end < 0: to the last),
    // so that a team can pack a matrix in parts.
    void pack(bool trans, const float* b, int64_t ldb, int64_t panel_begin = 0, int64_t panel_end = -1);
    // The real [2k', 2n'] embedding of a complex op(B) [k', n'] (this matrix
    // built as [2k', 2n']): a complex A [m, k'] read as the real [m, 2k']
    // (real and imaginary parts interleaved) times it gives the complex C
    // [m, n'] as the real [m, 2n'], in the 4 m k' n' multiply-adds of the
    // complex product. `conj_b` conjugates op(B); `conj_a` makes the same
    // product take conj(A) for A.
    void pack_complex(bool trans, bool conj_b, bool conj_a, const std::complex<float>* b, int64_t ldb,
                      int64_t panel_begin = 0, int64_t panel_end = -1);
    int64_t panel_count() const { return (n_ + kPackedPanel - 1) / kPackedPanel; }

    int64_t rows() const { return k_; }
    int64_t cols() const { return n_; }
    const float* panels() const { return panels_; }
    float* mutable_panels() { return panels_; }

private:
    int64_t k_ = 0, n_ = 0;
    std::unique_ptr<float[]> data_;
    float* panels_ = nullptr;  // data_, or storage the matrix does not own
};

bool packed_gemm_available();
// Rows of the kernel's register tile on this CPU (8 with AVX-512, else 4),
// and the columns it multiplies at once (two full panels with AVX-512):
// blocks of C cut to multiples of these waste no part of a tile.
int64_t packed_row_tile();
int64_t packed_column_tile();

// C [m, n] = A [m, k] B + beta C, with A (row stride lda) read in place and B
// packed; only the columns of panels [panel_begin, panel_end) (panel_end < 0:
// to the last). Runs on the core's threads when the product is large enough
// and no parallel region is active. beta == 0 never reads C. Each element of
// C gets the same bits however the product is split (by rows, by panels or
// over threads).
void packed_gemm(int64_t m, const float* a, int64_t lda, const PackedMatrix& b, float* c, int64_t ldc, float beta,
                 int64_t panel_begin = 0, int64_t panel_end = -1);

// A product at most this many rows, columns and depth runs on small_gemm:
// its operands fit the stack, and below kSmallGemmWork multiply-adds the
// fixed cost of a BLAS call (its dispatch, buffers and packing, ~0.3 us) is
// most of the product's time.
constexpr int64_t kSmallGemmSide = 64;
constexpr int64_t kSmallGemmWork = int64_t(1) << 15;
inline bool small_gemm_fits(int64_t m, int64_t n, int64_t k) {
    return m <= kSmallGemmSide && n <= kSmallGemmSide && k <= kSmallGemmSide && m * n * k <= kSmallGemmWork;
}
// C [m, n] = op(A) op(B) + beta C of a product small_gemm_fits, 0 < k, on
// the calling thread: op(B) packed and a transposed op(A) copied into stack
// buffers, then the kernel's tiles, with no allocation and no thread.
void small_gemm(bool trans_a, bool trans_b, int64_t m, int64_t n, int64_t k, const float* a, int64_t lda,
                const float* b, int64_t ldb, float* c, int64_t ldc, float beta);

// `count` complex64 products C_i [m, n] = op(A_i) op(B_i) + beta C_i on this
// kernel, as the real products of PackedMatrix::pack_complex. A_i = a + a_offsets[i], B_i = b + b_offsets[i]
// (a null list: one matrix for all), C_i = c + i * c_stride; strides in
// elements of T. Each panel of op(B) is packed once per distinct matrix, by
// the first thread that needs it, and shared; a transposed op(A) is copied
// row-major the same way. A thread waits only for the panels and rows it
// reads. Each element gets the same bits however many threads run it.
void packed_gemm_batch(bool trans_a, bool conj_a, bool trans_b, bool conj_b, int64_t m, int64_t n, int64_t k,
                       int64_t count, const std::complex<float>* a, const int64_t* a_offsets, int64_t lda,
                       const std::complex<float>* b, const int64_t* b_offsets, int64_t ldb, std::complex<float>* c,
                       int64_t c_stride, int64_t ldc, float beta);
// The same for float32 products (blas.h routes those it wins).
void packed_gemm_batch(bool trans_a, bool trans_b, int64_t m, int64_t n, int64_t k, int64_t count, const float* a,
                       const int64_t* a_offsets, int64_t lda, const float* b, const int64_t* b_offsets, int64_t ldb,
                       float* c, int64_t c_stride, int64_t ldc, float beta);

}  // namespace tv::blas
