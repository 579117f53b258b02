// The core's own float32 matrix product: operands packed into panels and an
// AVX2/FMA register-blocked kernel of 4 rows by 24 columns.
//
// Its reason to exist is the right operand packed once and reused: the
// recurrent weight of a sequence layer is the same matrix for every time
// step, and a BLAS call packs it again on each step. A product whose operands
// are both new stays with BLAS (blas.h): packing both per call, this kernel
// runs no faster than OpenBLAS, which is within 10-20 % of this machine's FMA
// peak on those shapes. Only where the CPU has AVX2 and FMA
// (`packed_gemm_available`); elsewhere callers use BLAS.
#pragma once

#include <cstdint>
#include <memory>

namespace tv::blas {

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
    void pack(bool trans, const float* b, int64_t ldb);

    int64_t rows() const { return k_; }
    int64_t cols() const { return n_; }
    const float* panels() const { return data_.get(); }

private:
    int64_t k_ = 0, n_ = 0;
    std::unique_ptr<float[]> data_;
};

bool packed_gemm_available();

// C [m, n] = op(A) [m, k] B + beta C, with B packed. op(A) = A [m, k] (row
// stride lda), or Aᵀ where A is [k, m] when `trans_a`. Runs on the core's
// threads when the product is large enough and no parallel region is active.
// beta == 0 never reads C. `a_work`, if given, holds packed_a_size(m, k)
// floats for the packed A (else the call allocates them).
void packed_gemm(bool trans_a, int64_t m, const float* a, int64_t lda, const PackedMatrix& b, float* c,
                 int64_t ldc, float beta, float* a_work = nullptr);
int64_t packed_a_size(int64_t m, int64_t k);


}  // namespace tv::blas
