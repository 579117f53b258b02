// Scaled dot-product attention, softmax(q k^T * scale + bias) v, in blocks of
// query rows: a block's scores (rows x keys) live in a per-task buffer, so the
// full [L, S] weight matrix of a head is never materialised. The forward pass
// keeps one log-sum-exp per row; the backward pass recomputes a block's
// weights from it (two products more, no [L, S] tensor saved).
//
// A boolean mask [L, S] (true: the key takes part) is read as it is, a byte
// per score, instead of as an additive [L, S] bias of -inf and 0.
//
// A row whose every score is -inf (everything masked) attends to no key: its
// output is zero and it passes back zero gradients (log-sum-exp +inf makes its
// recomputed weights exp(-inf) = 0).
#include <algorithm>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <cmath>
#include <limits>
#include <vector>

#include "core/clones.h"
#include "core/parallel.h"
#include "linalg/blas.h"
#include "tensor/elementwise/elementwise_detail.h"  // vector exp (libmvec)
#include "layers/nn.h"
#include "linalg/packed_gemm.h"

namespace tv {

using nn::first_order_only;

namespace {

constexpr int64_t kRowBlock = 64;

struct AttnLayout {
    int64_t n = 1;  // product of the leading axes (batch x heads)
    int64_t L = 0, S = 0, E = 0, Ev = 0;
    bool causal = false;
    // keys a block of rows [r0, r1) can see: causal rows see keys 0..row
    int64_t keys(int64_t r1) const { return causal ? std::min(r1, S) : S; }
};

// row[j] = row[j] * scale + b[j] (b may be null) over [0, n); returns the
// largest of the first `visible` values. Independent lanes so the loops
// vectorise (at full width where the CPU has AVX2).
template <class T>
TV_CLONE_INLINE T scale_bias_max_impl(T* row, const T* b, int64_t n, int64_t visible, T scale) {
    if (b) {
#pragma omp simd
        for (int64_t j = 0; j < n; ++j) row[j] = row[j] * scale + b[j];
    } else {
#pragma omp simd
        for (int64_t j = 0; j < n; ++j) row[j] *= scale;
    }
    constexpr int64_t W = 16;
    T lane[W];
    for (int64_t l = 0; l < W; ++l) lane[l] = -std::numeric_limits<T>::infinity();
    int64_t j = 0;
    for (; j + W <= visible; j += W)
        for (int64_t l = 0; l < W; ++l) lane[l] = lane[l] < row[j + l] ? row[j + l] : lane[l];
    T m = -std::numeric_limits<T>::infinity();
    for (; j < visible; ++j) m = m < row[j] ? row[j] : m;
    for (int64_t l = 0; l < W; ++l) m = m < lane[l] ? lane[l] : m;
    return m;
}
TV_AVX2_CLONES float scale_bias_max(float* row, const float* b, int64_t n, int64_t visible, float scale) {
    return scale_bias_max_impl(row, b, n, visible, scale);
}
TV_AVX2_CLONES double scale_bias_max(double* row, const double* b, int64_t n, int64_t visible, double scale) {
    return scale_bias_max_impl(row, b, n, visible, scale);
}
// row[j] = keep[j] ? row[j] * scale : -inf over [0, n); returns the largest value.
template <class T>
TV_CLONE_INLINE T scale_mask_max_impl(T* row, const uint8_t* keep, int64_t n, T scale) {
    constexpr T kNegInf = -std::numeric_limits<T>::infinity();
#pragma omp simd
    for (int64_t j = 0; j < n; ++j) row[j] = keep[j] ? row[j] * scale : kNegInf;
    constexpr int64_t W = 16;
    T lane[W];
    for (int64_t l = 0; l < W; ++l) lane[l] = kNegInf;
    int64_t j = 0;
    for (; j + W <= n; j += W)
        for (int64_t l = 0; l < W; ++l) lane[l] = lane[l] < row[j + l] ? row[j + l] : lane[l];
    T m = kNegInf;
    for (; j < n; ++j) m = m < row[j] ? row[j] : m;
    for (int64_t l = 0; l < W; ++l) m = m < lane[l] ? lane[l] : m;
    return m;
}
TV_AVX2_CLONES float scale_mask_max(float* row, const uint8_t* keep, int64_t n, float scale) {
    return scale_mask_max_impl(row, keep, n, scale);
}
TV_AVX2_CLONES double scale_mask_max(double* row, const uint8_t* keep, int64_t n, double scale) {
    return scale_mask_max_impl(row, keep, n, scale);
}
TV_AVX2_CLONES void scale_row(float* row, int64_t n, float c) {
#pragma omp simd
    for (int64_t j = 0; j < n; ++j) row[j] *= c;
}
TV_AVX2_CLONES void scale_row(double* row, int64_t n, double c) {
#pragma omp simd
    for (int64_t j = 0; j < n; ++j) row[j] *= c;
}

// row[j] = exp(row[j] - shift) over [0, n); returns the sum (blocks in the
// row's type, block sums in double). Differences at or below -60 give exactly 0:
// their true values lie below every float's resolution next to the row's
// largest weight, and the vector exp would take its slow path for the -inf
// of masked keys.
template <class T>
TV_CLONE_INLINE double exp_shifted_impl(T* row, int64_t n, T shift) {
    constexpr T kFloor = T(-60);
    double s = 0;
    for (int64_t j0 = 0; j0 < n; j0 += 256) {
        const int64_t j1 = std::min<int64_t>(j0 + 256, n);
        // clamp first, in its own pass: folded into the exp loop the compiler
        // feeds the unclamped value to exp
#pragma omp simd
        for (int64_t j = j0; j < j1; ++j) row[j] = std::max(row[j] - shift, kFloor);
        T bs = 0;
#pragma omp simd reduction(+ : bs)
        for (int64_t j = j0; j < j1; ++j) {
            const T e = std::exp(row[j]);
            const T r = row[j] == kFloor ? T(0) : e;
            row[j] = r;
            bs += r;
        }
        s += double(bs);
    }
    return s;
}
TV_AVX2_CLONES double exp_shifted_libm(float* row, int64_t n, float shift) { return exp_shifted_impl(row, n, shift); }
TV_AVX2_CLONES double exp_shifted(double* row, int64_t n, double shift) { return exp_shifted_impl(row, n, shift); }

#if defined(__x86_64__) && defined(__GNUC__)
// The constants of exp_nonpositive and its 16-wide twin, which must give the
// same values: log2(e), ln2 in a high and a low part, then the polynomial's
// coefficients from the highest degree down.
struct ExpConstants {
    static constexpr float kLog2e = 1.44269504088896341f, kLn2Hi = 0.693359375f, kLn2Lo = -2.12194440e-4f;
    static constexpr float kPoly[6] = {1.9875691500e-4f, 1.3981999507e-3f, 8.3334519073e-3f,
                                       4.1665795894e-2f, 1.6666665459e-1f, 5.0000001201e-1f};
};

// exp(x) for x in [-60, 0] and a NaN kept: x = n ln2 + r, |r| <= ln2 / 2, exp(r)
// by a degree-7 polynomial (within 2 ulp), 2^n put into the exponent (n >= -87
// stays normal). Inline in the clamping loop, where the libmvec call
// was a tenth of a forward and the clamp a pass of its own.
__attribute__((target("avx2,fma"))) inline __m256 exp_nonpositive(__m256 x) {
    using C = ExpConstants;
    const __m256 n = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(C::kLog2e)),
                                     _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(C::kLn2Hi), x);
    r = _mm256_fnmadd_ps(n, _mm256_set1_ps(C::kLn2Lo), r);
    __m256 y = _mm256_set1_ps(C::kPoly[0]);
#pragma GCC unroll 5
    for (int i = 1; i < 6; ++i) y = _mm256_fmadd_ps(y, r, _mm256_set1_ps(C::kPoly[i]));
    y = _mm256_fmadd_ps(y, _mm256_mul_ps(r, r), _mm256_add_ps(r, _mm256_set1_ps(1.0f)));
    const __m256i e = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
    return _mm256_mul_ps(y, _mm256_castsi256_ps(e));
}

// exp_shifted_impl for float on AVX2 with FMA: one pass, same floor and block sums.
__attribute__((target("avx2,fma"))) double exp_shifted_fma(float* row, int64_t n, float shift) {
    const __m256 floor = _mm256_set1_ps(-60.0f), sh = _mm256_set1_ps(shift);
    double s = 0;
    for (int64_t j0 = 0; j0 < n; j0 += 256) {
        const int64_t j1 = std::min<int64_t>(j0 + 256, n);
        __m256 acc = _mm256_setzero_ps();
        int64_t j = j0;
        for (; j + 8 <= j1; j += 8) {
            // max(floor, x) and min(0, x) keep a NaN x; x above 0 only by rounding (the backward's log-sum-exp)
            const __m256 x = _mm256_min_ps(_mm256_setzero_ps(),
                                           _mm256_max_ps(floor, _mm256_sub_ps(_mm256_loadu_ps(row + j), sh)));
            const __m256 r = _mm256_andnot_ps(_mm256_cmp_ps(x, floor, _CMP_EQ_OQ), exp_nonpositive(x));
            _mm256_storeu_ps(row + j, r);
            acc = _mm256_add_ps(acc, r);
        }
        alignas(32) float lanes[8];
        _mm256_store_ps(lanes, acc);
        float bs = 0;
        for (float l : lanes) bs += l;
        if (j < j1) bs += float(exp_shifted_libm(row + j, j1 - j, shift));
        s += double(bs);
    }
    return s;
}

// The same 16 wide on AVX-512, each element by the same operations (the same
// values), the row's end by masked lanes; the lanes' sums differ from the
// 8-wide ones only in their order. The exp pass was a tenth of a [8, 8, 512,
// 64] step at one thread. (GCC's intrinsics pass an undefined vector as an
// unused merge source, which -Wmaybe-uninitialized reports.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
__attribute__((target("avx512f"))) inline __m512 exp_nonpositive16(__m512 x) {
    using C = ExpConstants;
    const __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(C::kLog2e)),
                                          _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(C::kLn2Hi), x);
    r = _mm512_fnmadd_ps(n, _mm512_set1_ps(C::kLn2Lo), r);
    __m512 y = _mm512_set1_ps(C::kPoly[0]);
#pragma GCC unroll 5
    for (int i = 1; i < 6; ++i) y = _mm512_fmadd_ps(y, r, _mm512_set1_ps(C::kPoly[i]));
    y = _mm512_fmadd_ps(y, _mm512_mul_ps(r, r), _mm512_add_ps(r, _mm512_set1_ps(1.0f)));
    const __m512i e = _mm512_slli_epi32(_mm512_add_epi32(_mm512_cvtps_epi32(n), _mm512_set1_epi32(127)), 23);
    return _mm512_mul_ps(y, _mm512_castsi512_ps(e));
}

__attribute__((target("avx512f"))) double exp_shifted_avx512(float* row, int64_t n, float shift) {
    const __m512 floor = _mm512_set1_ps(-60.0f), sh = _mm512_set1_ps(shift);
    double s = 0;
    for (int64_t j0 = 0; j0 < n; j0 += 256) {
        const int64_t j1 = std::min<int64_t>(j0 + 256, n);
        __m512 acc = _mm512_setzero_ps();
        for (int64_t j = j0; j < j1; j += 16) {
            const __mmask16 m = j + 16 <= j1 ? __mmask16(0xffff) : __mmask16((1u << (j1 - j)) - 1);
            const __m512 x = _mm512_min_ps(_mm512_setzero_ps(),
                                           _mm512_max_ps(floor, _mm512_sub_ps(_mm512_maskz_loadu_ps(m, row + j), sh)));
            const __mmask16 keep = _mm512_mask_cmp_ps_mask(m, x, floor, _CMP_NEQ_UQ);
            const __m512 r = _mm512_maskz_mov_ps(keep, exp_nonpositive16(x));
            _mm512_mask_storeu_ps(row + j, m, r);
            acc = _mm512_add_ps(acc, r);
        }
        s += double(_mm512_reduce_add_ps(acc));
    }
    return s;
}
#pragma GCC diagnostic pop
#endif

double exp_shifted(float* row, int64_t n, float shift) {
#if defined(__x86_64__) && defined(__GNUC__)
    if (cpu_has_avx512f() && cpu_has_avx2_fma()) return exp_shifted_avx512(row, n, shift);
    if (cpu_has_avx2_fma()) return exp_shifted_fma(row, n, shift);
#endif
    return exp_shifted_libm(row, n, shift);
}

// A head's keys and values as the right operands of its products, packed once
// for all of its row blocks where BLAS packs them again for every block (its
// copies were an eighth of a [8, 8, 512, 64] forward). float32 only, where the
// CPU has the packed kernel, with more than one row block per head, and
// without the causal mask, whose blocks take a different prefix of the keys
// each (the packing of a prefix is not a prefix of the packing). Each thread
// keeps its own packs: up to kMaxPackFloats of them, so long sequences (whose
// packs would outgrow the inputs over a team) stay with BLAS's small buffers.
// On one thread too: with AVX-512 the kernel's tiles are as wide as BLAS's
// ([8, 8, 512, 64] with a mask, forward + backward: 167-175 ms against
// 189-200 on BLAS), and on a team of 4 the copies of every thread cost more
// than the packs do (87-102 ms with the packs against 113-162 without).
constexpr size_t kMaxPackFloats = size_t(1) << 20;

template <class T>
class HeadPacks {
public:
    enum Operand { kKeysT, kKeys, kValues, kValuesT, kOperands };  // K^T [E, S], K [S, E], V [S, Ev], V^T [Ev, S]
    // Packs the operands of `wanted` (a bit per Operand) when the layout suits.
    HeadPacks(const AttnLayout& A, unsigned wanted) : A_(A), wanted_(wanted) {
        if constexpr (std::is_same_v<T, float>) {
            if (!blas::packed_gemm_available() || A.causal || A.L <= kRowBlock || A.S == 0)
                return;
            size_t at[kOperands + 1] = {};
            for (int o = 0; o < kOperands; ++o)
                at[o + 1] = at[o] + (wanted & (1u << o) ? blas::PackedMatrix::floats(depth(o), width(o)) : 0);
            if (at[kOperands] > kMaxPackFloats) return;
            store_.resize(at[kOperands]);
            for (int o = 0; o < kOperands; ++o)
                if (wanted & (1u << o)) m_[o] = blas::PackedMatrix(depth(o), width(o), store_.data() + at[o]);
            on_ = true;
        }
    }
    bool on() const { return on_; }
    // Packs head h's operands unless they are already h's.
    void load(const T* k, const T* v, int64_t h) {
        if constexpr (std::is_same_v<T, float>) {
            if (!on_ || h == head_) return;
            const float* kh = k + h * A_.S * A_.E;
            const float* vh = v + h * A_.S * A_.Ev;
            for (int o = 0; o < kOperands; ++o)
                if (wanted_ & (1u << o))
                    m_[o].pack(o == kKeysT || o == kValuesT, o == kKeysT || o == kKeys ? kh : vh,
                               o == kKeysT || o == kKeys ? A_.E : A_.Ev);
            head_ = h;
        }
    }
    const blas::PackedMatrix& operator[](Operand o) const { return m_[o]; }

private:
    int64_t depth(int o) const { return o == kKeysT ? A_.E : o == kValuesT ? A_.Ev : A_.S; }
    int64_t width(int o) const { return o == kKeys ? A_.E : o == kValues ? A_.Ev : A_.S; }
    const AttnLayout& A_;
    unsigned wanted_;
    bool on_ = false;
    int64_t head_ = -1;
    std::vector<float> store_;
    blas::PackedMatrix m_[kOperands];
};

// C [rows, n] = A [rows, depth] op(B) + beta C for B one of head h's operands:
// on its packing when `packs` holds it, else BLAS on b (tb: op(B) = B^T).
template <class T>
void head_product(const HeadPacks<T>& packs, typename HeadPacks<T>::Operand which, int64_t rows, int64_t n,
                  int64_t depth, const T* a, int64_t lda, CBLAS_TRANSPOSE tb, const T* b, int64_t ldb, T* c,
                  int64_t ldc, T beta = T(0)) {
    if constexpr (std::is_same_v<T, float>) {
        if (packs.on()) {
            blas::packed_gemm(rows, a, lda, packs[which], c, ldc, beta);
            return;
        }
    }
    blas::gemm<T>(CblasNoTrans, tb, blasint(rows), blasint(n), blasint(depth), a, blasint(lda), b, blasint(ldb), c,
                  blasint(ldc), beta);
}

// What is added to the scores: nothing, a bias [L, S], or a boolean mask [L, S].
template <class T>
struct ScoreTerm {
    const T* bias = nullptr;
    const uint8_t* keep = nullptr;
};

// Scores of rows [r0, r1) of head h into s [rows, Se]: q k^T * scale + bias
// (or -inf where the mask is false), -inf above the causal diagonal; the
// largest score of each row into rowmax when given.
template <class T>
void block_scores(const T* q, const T* k, ScoreTerm<T> term, const AttnLayout& A, const HeadPacks<T>& packs,
                  int64_t h, int64_t r0, int64_t r1, int64_t Se, T scale, T* s, T* rowmax = nullptr) {
    const int64_t rows = r1 - r0;
    if (A.E > 0)
        head_product(packs, HeadPacks<T>::kKeysT, rows, Se, A.E, q + (h * A.L + r0) * A.E, A.E, CblasTrans,
                     k + h * A.S * A.E, A.E, s, Se);
    else
        std::fill(s, s + rows * Se, T(0));
    for (int64_t i = 0; i < rows; ++i) {
        T* row = s + i * Se;
        const int64_t visible = A.causal ? std::min(Se, r0 + i + 1) : Se;
        const T m = term.keep ? scale_mask_max(row, term.keep + (r0 + i) * A.S, visible, scale)
                              : scale_bias_max(row, term.bias ? term.bias + (r0 + i) * A.S : nullptr, visible,
                                               visible, scale);
        std::fill(row + visible, row + Se, -std::numeric_limits<T>::infinity());
        if (rowmax) rowmax[i] = m;
    }
}

template <class T>
void attention_forward(const T* q, const T* k, const T* v, ScoreTerm<T> bias, const AttnLayout& A, T scale, T* out,
                       T* lse) {
    const int64_t blocks = (A.L + kRowBlock - 1) / kRowBlock, tasks = A.n * blocks;
    // a thread per kMinShareWork multiply-adds at most, as for a product: a
    // small call ([1, 4, 32, 32]) is cheaper on one thread than woken pool
    const int64_t work = A.n * A.L * std::max<int64_t>(A.S, 1) * std::max<int64_t>(A.E + A.Ev, 1);
    const int64_t team = std::clamp<int64_t>(work / blas::kMinShareWork, 1, std::min<int64_t>(num_threads(), tasks));
    parallel_for(0, tasks, (tasks + team - 1) / team,
                 [&](int64_t t0, int64_t t1) {
                     std::vector<T> buf(size_t(kRowBlock * std::max<int64_t>(A.S, 1)));
                     HeadPacks<T> packs(A, 1u << HeadPacks<T>::kKeysT | 1u << HeadPacks<T>::kValues);
                     for (int64_t t = t0; t < t1; ++t) {
                         const int64_t h = t / blocks, r0 = (t % blocks) * kRowBlock;
                         const int64_t r1 = std::min(r0 + kRowBlock, A.L), rows = r1 - r0, Se = A.keys(r1);
                         T* o = out + (h * A.L + r0) * A.Ev;
                         T* s = buf.data();
                         T rowmax[kRowBlock], inv_sum[kRowBlock];
                         packs.load(k, v, h);
                         block_scores(q, k, bias, A, packs, h, r0, r1, Se, scale, s, rowmax);
                         for (int64_t i = 0; i < rows; ++i) {
                             T* row = s + i * Se;
                             const T m = rowmax[i];
                             if (m == -std::numeric_limits<T>::infinity()) {
                                 // the row max passes over NaN: a row of NaN scores is NaN, not a row
                                 // that attends to no key
                                 const bool nan = std::any_of(row, row + Se, [](T x) { return std::isnan(x); });
                                 std::fill(row, row + Se, nan ? std::numeric_limits<T>::quiet_NaN() : T(0));
                                 inv_sum[i] = nan ? T(1) : T(0);
                                 lse[h * A.L + r0 + i] =
                                     nan ? std::numeric_limits<T>::quiet_NaN() : std::numeric_limits<T>::infinity();
                                 continue;
                             }
                             const double sum = exp_shifted(row, Se, m);
                             inv_sum[i] = T(1.0 / sum);
                             lse[h * A.L + r0 + i] = m + T(std::log(sum));
                         }
                         // the weights are normalised on the output row (Ev values), not on the scores (Se)
                         if (Se > 0 && A.Ev > 0) {
                             head_product(packs, HeadPacks<T>::kValues, rows, A.Ev, Se, s, Se, CblasNoTrans,
                                          v + h * A.S * A.Ev, A.Ev, o, A.Ev);
                             for (int64_t i = 0; i < rows; ++i) scale_row(o + i * A.Ev, A.Ev, inv_sum[i]);
                         } else {
                             std::fill(o, o + rows * A.Ev, T(0));
                         }
                     }
                 });
}

// Gradients of head h from its query rows [r_begin, r_end): dq of those rows,
// and their terms of the head's dk and dv ([S, E] and [S, Ev]) added to dkh
// and dvh, row block after row block.
template <class T>
void attention_backward_head(const T* q, const T* k, const T* v, ScoreTerm<T> bias, const T* out, const T* lse,
                             const T* g, const AttnLayout& A, T scale, int64_t h, int64_t r_begin, int64_t r_end,
                             T* dq, T* dkh, T* dvh, std::vector<T>& p, std::vector<T>& dp, HeadPacks<T>& packs) {
    packs.load(k, v, h);
    for (int64_t r0 = r_begin; r0 < r_end; r0 += kRowBlock) {
        const int64_t r1 = std::min(r0 + kRowBlock, A.L), rows = r1 - r0, Se = A.keys(r1);
        const T* gb = g + (h * A.L + r0) * A.Ev;
        T* dqb = dq + (h * A.L + r0) * A.E;
        if (Se == 0) {
            std::fill(dqb, dqb + rows * A.E, T(0));
            continue;
        }
        block_scores(q, k, bias, A, packs, h, r0, r1, Se, scale, p.data());
        for (int64_t i = 0; i < rows; ++i)  // weights again, from the kept log-sum-exp
            exp_shifted(p.data() + i * Se, Se, lse[h * A.L + r0 + i]);
        // dv[keys] += p^T g;  dp = g v^T
        if (A.Ev > 0) {
            blas::gemm<T>(CblasTrans, CblasNoTrans, blasint(Se), blasint(A.Ev), blasint(rows), p.data(), blasint(Se),
                          gb, blasint(A.Ev), dvh, blasint(A.Ev), T(1));
            head_product(packs, HeadPacks<T>::kValuesT, rows, Se, A.Ev, gb, A.Ev, CblasTrans, v + h * A.S * A.Ev,
                         A.Ev, dp.data(), Se);
        } else {
            std::fill(dp.begin(), dp.begin() + rows * Se, T(0));
        }
        // d(scores) = p * (dp - sum_j p dp) * scale; sum_j p dp = sum_e g out
        for (int64_t i = 0; i < rows; ++i) {
            const T* gi = gb + i * A.Ev;
            const T* oi = out + (h * A.L + r0 + i) * A.Ev;
            double d = 0;
            for (int64_t e = 0; e < A.Ev; ++e) d += double(gi[e]) * double(oi[e]);
            const T dd = T(d);
            T* pr = p.data() + i * Se;
            const T* dpr = dp.data() + i * Se;
#pragma omp simd
            for (int64_t j = 0; j < Se; ++j) pr[j] = pr[j] * (dpr[j] - dd) * scale;
        }
        if (A.E > 0) {  // dq = ds k;  dk[keys] += ds^T q
            head_product(packs, HeadPacks<T>::kKeys, rows, A.E, Se, p.data(), Se, CblasNoTrans, k + h * A.S * A.E,
                         A.E, dqb, A.E);
            blas::gemm<T>(CblasTrans, CblasNoTrans, blasint(Se), blasint(A.E), blasint(rows), p.data(), blasint(Se),
                          q + (h * A.L + r0) * A.E, blasint(A.E), dkh, blasint(A.E), T(1));
        }
    }
}

// The backward's products with K^T (scores), V^T (dp = g v^T) and K (dq = ds k).
template <class T>
constexpr unsigned kBackwardPacks =
    1u << HeadPacks<T>::kKeysT | 1u << HeadPacks<T>::kValuesT | 1u << HeadPacks<T>::kKeys;

template <class T>
void attention_backward(const T* q, const T* k, const T* v, ScoreTerm<T> bias, const T* out, const T* lse, const T* g,
                        const AttnLayout& A, T scale, T* dq, T* dk, T* dv) {
    const size_t block = size_t(kRowBlock * std::max<int64_t>(A.S, 1));
    const int64_t SE = A.S * A.E, SEv = A.S * A.Ev, threads = num_threads();
    if (A.n < threads) {  // few heads: one at a time, each product on the core's threads
        std::vector<T> p(block), dp(block);
        HeadPacks<T> packs(A, kBackwardPacks<T>);
        for (int64_t h = 0; h < A.n; ++h)
            attention_backward_head(q, k, v, bias, out, lse, g, A, scale, h, 0, A.L, dq, dk + h * SE, dv + h * SEv,
                                    p, dp, packs);
        return;
    }
    // Each thread owns as many whole heads as every thread can have. The heads
    // left over (64 heads on 15 threads: 4, a fifth round for 4 threads while
    // 11 wait) split by row blocks into `parts` each, a part per thread: a part
    // past a head's first adds its dk and dv terms into zeroed scratch of its
    // own, summed into the head's in part order, so every run gives the same sums.
    const int64_t left = A.n % threads, whole = A.n - left, blocks = (A.L + kRowBlock - 1) / kRowBlock;
    const int64_t parts = left == 0 ? 1 : std::clamp<int64_t>(threads / left, 1, blocks), tails = left * parts;
    const int64_t extra = SE + SEv;  // a scratch part: dk's terms, then dv's
    std::vector<T> scratch(size_t(left * (parts - 1) * extra));
    parallel_team(threads, [&](const Team& team) {
        std::vector<T> p(block), dp(block);
        HeadPacks<T> packs(A, kBackwardPacks<T>);
        for (int64_t h = team.thread * whole / team.size; h < (team.thread + 1) * whole / team.size; ++h)
            attention_backward_head(q, k, v, bias, out, lse, g, A, scale, h, 0, A.L, dq, dk + h * SE, dv + h * SEv,
                                    p, dp, packs);
        for (int64_t j = team.thread * tails / team.size; j < (team.thread + 1) * tails / team.size; ++j) {
            const int64_t i = j / parts, part = j % parts, h = whole + i;
            const int64_t r0 = std::min(A.L, part * blocks / parts * kRowBlock);
            const int64_t r1 = std::min(A.L, (part + 1) * blocks / parts * kRowBlock);
            T* dkh = part == 0 ? dk + h * SE : scratch.data() + (i * (parts - 1) + part - 1) * extra;
            T* dvh = part == 0 ? dv + h * SEv : dkh + SE;
            attention_backward_head(q, k, v, bias, out, lse, g, A, scale, h, r0, r1, dq, dkh, dvh, p, dp, packs);
        }
        if (parts == 1) return;
        team.sync();  // every part's terms are in
        auto add_parts = [&](T* dst, int64_t len, int64_t at, int64_t i) {
            for (int64_t e = team.thread * len / team.size; e < (team.thread + 1) * len / team.size; ++e)
                for (int64_t part = 1; part < parts; ++part)
                    dst[e] += scratch[size_t((i * (parts - 1) + part - 1) * extra + at + e)];
        };
        for (int64_t i = 0; i < left; ++i) {
            add_parts(dk + (whole + i) * SE, SE, 0, i);
            add_parts(dv + (whole + i) * SEv, SEv, SE, i);
        }
    });
}

}  // namespace

Tensor attention(const Tensor& q_in, const Tensor& k_in, const Tensor& v_in, const Tensor& bias_in, bool causal,
                 double scale) {
    const char* op = "attention";
    const int64_t nd = q_in.dim();
    TV_CHECK(nd >= 2 && k_in.dim() == nd && v_in.dim() == nd, ValueError,
             "attention: query, key and value must have one rank of at least 2, got shapes " +
                 shape_str(q_in.shape()) + ", " + shape_str(k_in.shape()) + " and " + shape_str(v_in.shape()));
    AttnLayout A;
    A.L = q_in.size(nd - 2), A.E = q_in.size(nd - 1), A.S = k_in.size(nd - 2), A.Ev = v_in.size(nd - 1);
    A.causal = causal;
    bool fits = k_in.size(nd - 1) == A.E && v_in.size(nd - 2) == A.S;
    for (int64_t d = 0; d < nd - 2; ++d) {
        fits = fits && k_in.size(d) == q_in.size(d) && v_in.size(d) == q_in.size(d);
        A.n *= q_in.size(d);
    }
    TV_CHECK(fits, ValueError,
             "attention: query (..., L, E), key (..., S, E) and value (..., S, Ev) must agree, got shapes " +
                 shape_str(q_in.shape()) + ", " + shape_str(k_in.shape()) + " and " + shape_str(v_in.shape()));
    TV_CHECK(q_in.dtype() == k_in.dtype() && q_in.dtype() == v_in.dtype() &&
                 (q_in.dtype() == DType::Float32 || q_in.dtype() == DType::Float64),
             TypeError,
             std::string("attention: query, key and value must all be float32 or all float64, got ") +
                 dtype_name(q_in.dtype()) + ", " + dtype_name(k_in.dtype()) + " and " + dtype_name(v_in.dtype()));
    const bool has_bias = bias_in.defined() && bias_in.numel() > 0;
    const bool is_mask = has_bias && bias_in.dtype() == DType::Bool;
    const Shape bias_shape{A.L, A.S};
    TV_CHECK(!has_bias || bias_in.shape() == bias_shape, ValueError,
             "attention: bias must be [L, S] = " + shape_str(bias_shape) + ", got " + shape_str(bias_in.shape()));
    TV_CHECK(!has_bias || is_mask || is_floating(bias_in.dtype()), TypeError,
             std::string("attention: bias must be floating or bool, got ") + dtype_name(bias_in.dtype()));
    const Tensor q = contiguous(q_in), k = contiguous(k_in), v = contiguous(v_in);
    Shape out_shape = q.shape();
    out_shape.back() = A.Ev;
    return dispatch<dtypes::bit(DType::Float32) | dtypes::bit(DType::Float64)>(q.dtype(), op, [&](auto tag) {
        using T = typename decltype(tag)::type;
        const Tensor bias = !has_bias ? Tensor() : is_mask ? contiguous(bias_in) : contiguous(cast(bias_in, q.dtype()));
        static_assert(sizeof(bool) == 1);
        const auto term = [is_mask, has_bias](const Tensor& b) {
            ScoreTerm<T> t;
            if (is_mask)
                t.keep = reinterpret_cast<const uint8_t*>(b.data_as<bool>());
            else if (has_bias)
                t.bias = b.data_as<T>();
            return t;
        };
        Tensor out = empty(out_shape, q.dtype(), q.device());
        Tensor lse = empty({A.n * A.L}, q.dtype(), q.device());
        if (out.numel() > 0 || lse.numel() > 0)
            attention_forward<T>(q.data_as<T>(), k.data_as<T>(), v.data_as<T>(), term(bias), A, T(scale), out.data_as<T>(),
                                 lse.data_as<T>());
        if (needs_grad({&q_in, &k_in, &v_in}))
            record(op, {&out}, {q_in, k_in, v_in}, [q, k, v, bias, term, A, scale, lse, o = out.detach()](
                                                        const GradList& gs) {
                first_order_only("attention", {gs[0]});
                const Tensor g = contiguous(cast(gs[0], q.dtype()));
                Tensor dq = empty(q.shape(), q.dtype(), q.device());
                Tensor dk = zeros(k.shape(), k.dtype()), dv = zeros(v.shape(), v.dtype());
                if (dq.numel() + dk.numel() + dv.numel() > 0 && o.numel() > 0)
                    attention_backward<T>(q.data_as<T>(), k.data_as<T>(), v.data_as<T>(),
                                          term(bias), o.data_as<T>(), lse.data_as<T>(),
                                          g.data_as<T>(), A, T(scale), dq.data_as<T>(), dk.data_as<T>(),
                                          dv.data_as<T>());
                else
                    dq = zeros(q.shape(), q.dtype());
                return GradList{dq, dk, dv};
            });
        return out;
    });
}

}  // namespace tv
