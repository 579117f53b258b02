#include "linalg/packed_gemm.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "core/clones.h"
#include "core/parallel.h"
#include "core/tensor.h"

namespace tv::blas {

namespace {

// Register tile: 4 rows of C by 3 vectors of 8 columns, 12 accumulators plus
// 3 of B and one broadcast of A: all 16 AVX2 registers. Four rows divide the
// batch sizes a recurrent step sees (32, 64, ...); a narrower last panel of
// B runs with 1 or 2 vectors.
constexpr int64_t kMR = 4, kNR = kPackedPanel;
// Depth of one pass over the packed panels: a panel of B (24 KB) stays in L1
// while every row panel of A's block streams past it from L2.
constexpr int64_t kKC = kPackedDepth;
// Rows of A one task keeps in L2 (128 KB at full depth).
constexpr int64_t kMC = 128;
// Row tiles a block needs before it prefetches B's next panel (product_block).
constexpr int64_t kMinPrefetchTiles = 16;
// A core's L2. A thread alone on a product finds a block of C within half of
// it there again without prefetches: they cost 64^2-256^2 complex products
// 2-4 % at one thread (product_block).
constexpr int64_t kL2Bytes = int64_t(512) << 10;
// A thread alone on a product, which packed op(B) itself, fetches its next
// panel ahead only for a packing larger than this: a smaller one it has just
// written is still close (a 256^2 complex product's 1 MB: 1.2 % faster
// without; 512^2's 4 MB: the same either way; 1024^2's 16 MB: 3 % slower
// without). A team's threads read panels the others packed.
constexpr int64_t kAloneFetchBBytes = 4 * kL2Bytes;
// Real multiply-adds of the smallest complex product a team of threads pays
// for: the pool's start and join cost 5-10 us here. A 64^2 product (2^20)
// took 22-24 us at 8 threads against 33-41 on one; 48^2 16.5-17.6 against
// 15.7.
constexpr int64_t kMinTeamWork = int64_t(1) << 20;
// Tasks per thread of a team below which each keeps its own range (BatchOnKernel::deal_tasks).
constexpr int64_t kStealTasks = 8;
int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }

// d [8, 8] (row stride dld) <- the transpose of s [8, 8] (row stride sld).
__attribute__((target("avx2"))) void transpose8(const float* s, int64_t sld, float* d, int64_t dld) {
    __m256 r[8], t[8];
    for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(s + i * sld);
    for (int i = 0; i < 4; ++i) {
        t[2 * i] = _mm256_unpacklo_ps(r[2 * i], r[2 * i + 1]);
        t[2 * i + 1] = _mm256_unpackhi_ps(r[2 * i], r[2 * i + 1]);
    }
    for (int h = 0; h < 2; ++h) {  // rows 4h .. 4h + 3: columns (0, 1), (2, 3) of each 128-bit half
        r[4 * h] = _mm256_shuffle_ps(t[4 * h], t[4 * h + 2], 0x44);
        r[4 * h + 1] = _mm256_shuffle_ps(t[4 * h], t[4 * h + 2], 0xEE);
        r[4 * h + 2] = _mm256_shuffle_ps(t[4 * h + 1], t[4 * h + 3], 0x44);
        r[4 * h + 3] = _mm256_shuffle_ps(t[4 * h + 1], t[4 * h + 3], 0xEE);
    }
    for (int i = 0; i < 4; ++i) {
        _mm256_storeu_ps(d + i * dld, _mm256_permute2f128_ps(r[i], r[4 + i], 0x20));
        _mm256_storeu_ps(d + (4 + i) * dld, _mm256_permute2f128_ps(r[i], r[4 + i], 0x31));
    }
}

// One panel out[p * width + l] = src[l * ld + p] (depth p < kc, lane l < w),
// lanes [w, width) zero: each lane's run of depth read in order, in blocks of
// 8 x 8 where the CPU has AVX2; the panel being written stays in L1.
void pack_lanes_of_rows(const float* src, int64_t ld, int64_t kc, int64_t w, int64_t width, float* out) {
    const int64_t l8 = cpu_has_avx2_fma() ? w / 8 * 8 : 0, p8 = kc / 8 * 8;
    for (int64_t l = 0; l < l8; l += 8)
        for (int64_t p = 0; p < p8; p += 8) transpose8(src + l * ld + p, ld, out + p * width + l, width);
    for (int64_t l = 0; l < w; ++l) {
        const float* lane = src + l * ld;
        for (int64_t p = l < l8 ? p8 : 0; p < kc; ++p) out[p * width + l] = lane[p];
    }
    for (int64_t p = 0; p < kc; ++p) std::fill(out + p * width + w, out + (p + 1) * width, 0.0f);
}

// Packed layout of an operand with `width` lanes per panel: for each depth
// block (k0, kc) the panels follow one another, kc x width values each, lane
// fastest; lanes past the matrix edge are zeros. The block of depth k0 starts
// at k0 * padded (padded = panels * width). Element (depth p, lane l) of the
// source is src[p * ld + l] when `lanes_contiguous`, else src[l * ld + p].
// Only the panels [j0, j1).
void pack_panels(bool lanes_contiguous, int64_t k, int64_t lanes, const float* src, int64_t ld, int64_t width,
                 float* dst, int64_t j0, int64_t j1, bool threaded = true) {
    const int64_t panels = ceil_div(lanes, width), padded = panels * width;
    const int64_t blocks = ceil_div(k, kKC), chosen = j1 - j0;
    const int64_t tasks = blocks * chosen;
    const int64_t grain = threaded ? std::max<int64_t>(1, kGrainSize / std::max<int64_t>(kKC * width, 1)) : tasks;
    parallel_for(0, tasks, grain, [&](int64_t t0, int64_t t1) {
        for (int64_t t = t0; t < t1; ++t) {
            const int64_t kb = t / chosen, j = j0 + t % chosen;
            const int64_t k0 = kb * kKC, kc = std::min(kKC, k - k0);
            if (lanes_contiguous) {
                // this range's panels of one depth block row by row: each source row is read
                // in one stretch (panel by panel, a deep matrix costs a page walk per row)
                const int64_t jb = j + std::min(t1 - t, chosen - (j - j0));
                for (int64_t p = 0; p < kc; ++p) {
                    const float* row = src + (k0 + p) * ld;
                    for (int64_t jj = j; jj < jb; ++jj) {
                        const int64_t lj = jj * width, wj = std::min(width, lanes - lj);
                        float* o = dst + k0 * padded + jj * kc * width + p * width;
                        std::memcpy(o, row + lj, size_t(wj) * sizeof(float));
                        std::fill(o + wj, o + width, 0.0f);
                    }
                }
                t += jb - j - 1;
            } else {
                const int64_t l0 = j * width;
                pack_lanes_of_rows(src + l0 * ld + k0, ld, kc, std::min(width, lanes - l0), width,
                                   dst + k0 * padded + j * kc * width);
            }
        }
    });
}

// A tile's rows of A, read in place; rows past `rows` read row 0 again and
// their results are dropped.
template <int MR>
inline void tile_rows(const float* a, int64_t lda, int64_t rows, const float* (&ar)[MR]) {
    for (int r = 0; r < MR; ++r) ar[r] = a + (r < rows ? r : 0) * lda;
}

// C's rows come to L1 while the depth runs: a large C is swept again for
// every depth block, from L3, and a tile waiting for it at the end stalls
// (a 1024^2 complex product: 13 % of its time at one thread).
inline void prefetch_c(const float* c, int64_t ldc, int64_t rows, int64_t cols) {
    for (int64_t r = 0; r < rows; ++r) {
        const char* row = reinterpret_cast<const char*>(c + r * ldc);
        for (int64_t off = 0; off < cols * 4; off += 64) _mm_prefetch(row + off, _MM_HINT_T0);
        _mm_prefetch(row + cols * 4 - 1, _MM_HINT_T0);
    }
}

// out[lanes of mask] = s + beta out (beta 0: s alone, C not read).
__attribute__((target("avx512f"), always_inline)) inline void store_masked16(float* out, __mmask16 mask, __m512 s,
                                                                          float beta, __m512 vb) {
    if (beta == 1.0f)
        s = _mm512_add_ps(_mm512_maskz_loadu_ps(mask, out), s);
    else if (beta != 0.0f)
        s = _mm512_fmadd_ps(vb, _mm512_maskz_loadu_ps(mask, out), s);
    _mm512_mask_storeu_ps(out, mask, s);
}

// C tile [rows, cols] (rows <= MR, cols <= 8 NV) = sum over kc of A's MR
// rows (row r at a + r * lda, read in place) times the packed B row (24
// values), plus beta C. Rows past `rows` read row 0 again and are dropped.
template <int NV, int MR = kMR>
__attribute__((target("avx2,fma"), always_inline)) inline void tile(int64_t kc, const float* a, int64_t lda,
                                                                    const float* b, float* c, int64_t ldc, int64_t rows,
                                                                    int64_t cols, float beta, bool fetch_c) {
    const float* ar[MR];
    tile_rows(a, lda, rows, ar);
    if (fetch_c) prefetch_c(c, ldc, rows, cols);
    __m256 acc[MR][NV];
#pragma GCC unroll 8
    for (int r = 0; r < MR; ++r)
#pragma GCC unroll 3
        for (int v = 0; v < NV; ++v) acc[r][v] = _mm256_setzero_ps();
    for (int64_t p = 0; p < kc; ++p) {
        __m256 bv[NV];
#pragma GCC unroll 3
        for (int v = 0; v < NV; ++v) bv[v] = _mm256_loadu_ps(b + p * kNR + 8 * v);
#pragma GCC unroll 8
        for (int r = 0; r < MR; ++r) {
            const __m256 av = _mm256_broadcast_ss(ar[r] + p);
#pragma GCC unroll 3
            for (int v = 0; v < NV; ++v) acc[r][v] = _mm256_fmadd_ps(av, bv[v], acc[r][v]);
        }
    }
    const __m256 vbeta = _mm256_set1_ps(beta);
    if (rows == MR && cols == 8 * NV) {
#pragma GCC unroll 8
        for (int r = 0; r < MR; ++r)
#pragma GCC unroll 3
            for (int v = 0; v < NV; ++v) {
                float* out = c + r * ldc + 8 * v;
                __m256 s = acc[r][v];
                if (beta == 1.0f)
                    s = _mm256_add_ps(_mm256_loadu_ps(out), s);
                else if (beta != 0.0f)
                    s = _mm256_fmadd_ps(vbeta, _mm256_loadu_ps(out), s);
                _mm256_storeu_ps(out, s);
            }
        return;
    }
    alignas(32) float buf[MR][8 * NV];
#pragma GCC unroll 8
    for (int r = 0; r < MR; ++r)
#pragma GCC unroll 3
        for (int v = 0; v < NV; ++v) _mm256_store_ps(&buf[r][8 * v], acc[r][v]);
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t j = 0; j < cols; ++j) {
            float* out = c + r * ldc + j;
            *out = beta == 0.0f ? buf[r][j] : beta * *out + buf[r][j];
        }
}

// The lines of the next panel that product_block fetches to L2 before row
// tile t: a slice of `lines` lines, `per` a tile, from `next`.
struct NextPanel {
    const char* next;
    int64_t lines, per;
    void fetch(int64_t t) const {
        for (int64_t l = t * per; l < std::min(lines, (t + 1) * per); ++l) _mm_prefetch(next + l * 64, _MM_HINT_T1);
    }
};

// tile() for each row tile of C's rows [0, rows) against one panel, each after
// its slice of the next panel: one call for all of them, where a call a tile
// cost a 256^2 complex product 1.3 % at one thread.
template <int NV, int MR = kMR>
__attribute__((target("avx2,fma"))) void tile_column(int64_t kc, const float* a, int64_t lda, const float* b,
                                                     float* c, int64_t ldc, int64_t rows, int64_t cols, float beta,
                                                     bool fetch_c, const NextPanel& next) {
    for (int64_t i = 0, t = 0; i < rows; i += MR, ++t) {
        next.fetch(t);
        tile<NV, MR>(kc, a + i * lda, lda, b, c + i * ldc, ldc, std::min<int64_t>(MR, rows - i), cols, beta, fetch_c);
    }
}

using TileFn = void (*)(int64_t, const float*, int64_t, const float*, float*, int64_t, int64_t, int64_t, float,
                        bool);
using TileColumnFn = void (*)(int64_t, const float*, int64_t, const float*, float*, int64_t, int64_t, int64_t, float,
                              bool, const NextPanel&);
constexpr TileColumnFn kTileColumns[4] = {nullptr, tile_column<1>, tile_column<2>, tile_column<3>};
// A last panel of one vector (8 columns: a 64^2 or 256^2 complex product's)
// takes 8 rows a tile: with 4 its 4 accumulators wait on the FMA latency, at
// half the rate of the full tile (its 8 accumulators sum each element in
// the same order, so the same bits).
constexpr int64_t kNarrowMR = 2 * kMR;
constexpr TileColumnFn kNarrowColumn = tile_column<1, kNarrowMR>;

// A full panel (24 columns) on AVX-512: each row's 24 columns in one 16-wide
// and one 8-wide vector, kWideMR rows a tile (16 accumulators of the 32
// registers), so a depth step takes 2 FMAs a row instead of 3 and each B row
// loaded serves twice the rows. Every element sums the same products in the
// same order as tile(), so the same bits.
constexpr int64_t kWideMR = 8;

__attribute__((target("avx512f,fma"))) void wide_tile(int64_t kc, const float* a, int64_t lda, const float* b,
                                                      float* c, int64_t ldc, int64_t rows, int64_t cols, float beta,
                                                      bool fetch_c) {
    constexpr int MR = int(kWideMR);
    const float* ar[MR];
    tile_rows(a, lda, rows, ar);
    if (fetch_c) prefetch_c(c, ldc, rows, cols);
    __m512 lo[MR];
    __m256 hi[MR];
#pragma GCC unroll 8
    for (int r = 0; r < MR; ++r) lo[r] = _mm512_setzero_ps(), hi[r] = _mm256_setzero_ps();
    for (int64_t p = 0; p < kc; ++p) {
        const __m512 b0 = _mm512_loadu_ps(b + p * kNR);
        const __m256 b1 = _mm256_loadu_ps(b + p * kNR + 16);
#pragma GCC unroll 8
        for (int r = 0; r < MR; ++r) {
            const __m512 av = _mm512_set1_ps(ar[r][p]);
            lo[r] = _mm512_fmadd_ps(av, b0, lo[r]);
            hi[r] = _mm256_fmadd_ps(_mm256_set1_ps(ar[r][p]), b1, hi[r]);
        }
    }
    if (rows == MR && cols == kNR) {
        const __m512 vb0 = _mm512_set1_ps(beta);
        const __m256 vb1 = _mm256_set1_ps(beta);
#pragma GCC unroll 8
        for (int r = 0; r < MR; ++r) {
            float* out = c + r * ldc;
            __m512 s0 = lo[r];
            __m256 s1 = hi[r];
            if (beta == 1.0f) {
                s0 = _mm512_add_ps(_mm512_loadu_ps(out), s0);
                s1 = _mm256_add_ps(_mm256_loadu_ps(out + 16), s1);
            } else if (beta != 0.0f) {
                s0 = _mm512_fmadd_ps(vb0, _mm512_loadu_ps(out), s0);
                s1 = _mm256_fmadd_ps(vb1, _mm256_loadu_ps(out + 16), s1);
            }
            _mm512_storeu_ps(out, s0);
            _mm256_storeu_ps(out + 16, s1);
        }
        return;
    }
    alignas(64) float buf[MR][kNR];
#pragma GCC unroll 8
    for (int r = 0; r < MR; ++r) _mm512_store_ps(&buf[r][0], lo[r]), _mm256_store_ps(&buf[r][16], hi[r]);
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t j = 0; j < cols; ++j) {
            float* out = c + r * ldc + j;
            *out = beta == 0.0f ? buf[r][j] : beta * *out + buf[r][j];
        }
}

// A full panel and the next one side by side (up to 48 columns, NV vectors
// of 16) on AVX-512, kWideMR rows: 8 NV accumulators, every FMA 16 wide,
// where wide_tile's 8-wide half runs at half width (a depth step: 24 FMAs and
// one insert for 384 products of a row pair, against 16 FMAs for 192). The
// middle vector joins panel j's last 8 columns and panel j + 1's first 8;
// lanes past the matrix are packed as zeros, and only `cols` columns are
// stored. Each element sums the same products in the same order as tile(),
// so the same bits.
// (GCC's 256-to-512-bit cast leaves the upper half undefined, which
// -Wmaybe-uninitialized reports; the insert overwrites it.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
template <int NV>
__attribute__((target("avx512f,fma"))) void wide_pair_tile(int64_t kc, const float* a, int64_t lda, const float* b,
                                                           const float* b_next, float* c, int64_t ldc, int64_t rows,
                                                           int64_t cols, float beta, bool fetch_c) {
    constexpr int MR = int(kWideMR);
    const float* ar[MR];
    tile_rows(a, lda, rows, ar);
    if (fetch_c) prefetch_c(c, ldc, rows, cols);
    __m512 acc[MR][NV];
#pragma GCC unroll 8
    for (int r = 0; r < MR; ++r)
#pragma GCC unroll 3
        for (int v = 0; v < NV; ++v) acc[r][v] = _mm512_setzero_ps();
    for (int64_t p = 0; p < kc; ++p) {
        __m512 bv[NV];
        bv[0] = _mm512_loadu_ps(b + p * kNR);
        bv[1] = _mm512_castpd_ps(_mm512_insertf64x4(
            _mm512_castpd256_pd512(_mm256_castps_pd(_mm256_loadu_ps(b + p * kNR + 16))),
            _mm256_castps_pd(_mm256_loadu_ps(b_next + p * kNR)), 1));
        if constexpr (NV == 3) bv[2] = _mm512_loadu_ps(b_next + p * kNR + 8);
#pragma GCC unroll 8
        for (int r = 0; r < MR; ++r) {
            const __m512 av = _mm512_set1_ps(ar[r][p]);
#pragma GCC unroll 3
            for (int v = 0; v < NV; ++v) acc[r][v] = _mm512_fmadd_ps(av, bv[v], acc[r][v]);
        }
    }
    const __m512 vb = _mm512_set1_ps(beta);
    __mmask16 mask[NV];
    for (int v = 0; v < NV; ++v) {
        const int64_t lanes = std::clamp<int64_t>(cols - 16 * v, 0, 16);
        mask[v] = __mmask16((1u << lanes) - 1);
    }
#pragma GCC unroll 8
    for (int r = 0; r < MR; ++r) {
        if (r >= rows) break;
        float* out = c + r * ldc;
#pragma GCC unroll 3
        for (int v = 0; v < NV; ++v) store_masked16(out + 16 * v, mask[v], acc[r][v], beta, vb);
    }
}
#pragma GCC diagnostic pop

// A panel of 9-16 columns (a 64-wide product's last) on AVX-512: one vector
// a row, kWideMR rows, where the AVX2 tile took 4 rows in two 8-wide halves.
__attribute__((target("avx512f,fma"))) void wide_one_tile(int64_t kc, const float* a, int64_t lda, const float* b,
                                                          float* c, int64_t ldc, int64_t rows, int64_t cols, float beta,
                                                          bool fetch_c) {
    constexpr int MR = int(kWideMR);
    const float* ar[MR];
    tile_rows(a, lda, rows, ar);
    if (fetch_c) prefetch_c(c, ldc, rows, cols);
    __m512 acc[MR];
#pragma GCC unroll 8
    for (int r = 0; r < MR; ++r) acc[r] = _mm512_setzero_ps();
    for (int64_t p = 0; p < kc; ++p) {
        const __m512 bv = _mm512_loadu_ps(b + p * kNR);
#pragma GCC unroll 8
        for (int r = 0; r < MR; ++r) acc[r] = _mm512_fmadd_ps(_mm512_set1_ps(ar[r][p]), bv, acc[r]);
    }
    const __mmask16 mask = __mmask16((1u << cols) - 1);
    const __m512 vb = _mm512_set1_ps(beta);
#pragma GCC unroll 8
    for (int r = 0; r < MR; ++r) {
        if (r >= rows) break;
        store_masked16(c + r * ldc, mask, acc[r], beta, vb);
    }
}

// The AVX-512 tile is built on the AVX2 one's FMA code.
bool cpu_has_avx512() { return cpu_has_avx512f() && cpu_has_avx2_fma(); }

void scale(int64_t m, int64_t n, float* c, int64_t ldc, float beta) {
    for (int64_t i = 0; i < m; ++i)
        for (int64_t j = 0; j < n; ++j) c[i * ldc + j] = beta == 0.0f ? 0.0f : beta * c[i * ldc + j];
}

// Rows 2l and 2l + 1 of the full panels [j0, j1) of PackedMatrix::pack_complex
// from op(B)'s row l at `src` (12 complex values a panel): (re, sb im) and
// (-sa sb im, sa re) for each, the signs exact. `row` is panel j0's row 2l,
// `step` floats from one panel to the next. One call a row, not a panel: the
// calls and their sign vectors took half of the packing's time (a 256^2
// product's: 92 us of 1.55 ms, 44 us in this form).
__attribute__((target("avx2"))) void put_row_pairs(const float* src, float sb, float sa, float* row, int64_t step,
                                                   int64_t j0, int64_t j1) {
    const __m256 even = _mm256_setr_ps(1, sb, 1, sb, 1, sb, 1, sb);
    const __m256 odd = _mm256_setr_ps(-sa * sb, sa, -sa * sb, sa, -sa * sb, sa, -sa * sb, sa);
    for (int64_t j = j0; j < j1; ++j, src += kNR, row += step) {
#pragma GCC unroll 3
        for (int v = 0; v < kNR / 8; ++v) {
            const __m256 x = _mm256_loadu_ps(src + 8 * v);
            _mm256_storeu_ps(row + 8 * v, _mm256_mul_ps(x, even));
            _mm256_storeu_ps(row + kNR + 8 * v, _mm256_mul_ps(_mm256_permute_ps(x, 0xB1), odd));  // (im, re) pairs
        }
    }
}

}  // namespace

size_t PackedMatrix::floats(int64_t k, int64_t n) {
    return std::max<size_t>(size_t(k) * size_t(ceil_div(n, kNR) * kNR), 1);
}

PackedMatrix::PackedMatrix(int64_t k, int64_t n) : k_(k), n_(n), data_(new float[floats(k, n)]) {
    panels_ = data_.get();
}

PackedMatrix::PackedMatrix(bool trans, int64_t k, int64_t n, const float* b, int64_t ldb) : PackedMatrix(k, n) {
    pack(trans, b, ldb);
}

void PackedMatrix::pack(bool trans, const float* b, int64_t ldb, int64_t panel_begin, int64_t panel_end) {
    const int64_t j1 = panel_end < 0 ? ceil_div(n_, kNR) : std::min(panel_end, ceil_div(n_, kNR));
    if (k_ > 0 && panel_begin < j1) pack_panels(!trans, k_, n_, b, ldb, kNR, panels_, panel_begin, j1);
}

void PackedMatrix::pack_complex(bool trans, bool conj_b, bool conj_a, const std::complex<float>* b, int64_t ldb,
                                int64_t panel_begin, int64_t panel_end) {
    const int64_t panels = ceil_div(n_, kNR), padded = panels * kNR;
    const int64_t j1 = panel_end < 0 ? panels : std::min(panel_end, panels);
    const int64_t n = n_ / 2;
    constexpr int64_t kHalf = kNR / 2;  // complex columns of a panel
    const float sb = conj_b ? -1.0f : 1.0f, sa = conj_a ? -1.0f : 1.0f;
    float* dst = panels_;
    // Depth blocks hold whole complex rows (kKC is even): real row 2l takes
    // the real part of A's element l, row 2l + 1 the imaginary part.
    for (int64_t k0 = 0; k0 < k_; k0 += kKC) {
        const int64_t kc = std::min(kKC, k_ - k0);
        for (int64_t j = panel_begin; j < j1; ++j) {
            const int64_t q0 = j * kHalf, w = std::min(kHalf, n - q0);
            float* out = dst + k0 * padded + j * kc * kNR;
            for (int64_t p = 0; p < kc; ++p) std::fill(out + p * kNR + 2 * w, out + (p + 1) * kNR, 0.0f);
        }
        auto put = [&](int64_t j, int64_t p, int64_t q, std::complex<float> v) {
            const float re = v.real(), im = sb * v.imag();
            float* row = dst + k0 * padded + j * kc * kNR + p * kNR + 2 * q;
            row[0] = re;
            row[1] = im;
            row[kNR] = -sa * im;
            row[kNR + 1] = sa * re;
        };
        if (trans) {  // op(B)'s column q is B's row: read it in order
            for (int64_t j = panel_begin; j < j1; ++j)
                for (int64_t q = 0; q < std::min(kHalf, n - j * kHalf); ++q) {
                    const std::complex<float>* src = b + (j * kHalf + q) * ldb + k0 / 2;
                    for (int64_t p = 0; p < kc; p += 2) put(j, p, q, src[p / 2]);
                }
            continue;
        }
        // op(B)'s rows in order, each across the range's panels in one
        // stretch, where panel by panel each row's 12 values are a strided
        // read (a 512^2 product at one thread, 8 panels a call: 2-4 % faster)
        for (int64_t p = 0; p < kc; p += 2) {
            const std::complex<float>* src = b + ((k0 + p) / 2) * ldb;
            const int64_t full = std::max(panel_begin, std::min(j1, n / kHalf));  // panels [panel_begin, full) are whole
            put_row_pairs(reinterpret_cast<const float*>(src + panel_begin * kHalf), sb, sa,
                          dst + k0 * padded + panel_begin * kc * kNR + p * kNR, kc * kNR, panel_begin, full);
            for (int64_t j = full; j < j1; ++j)
                for (int64_t q = 0; q < std::min(kHalf, n - j * kHalf); ++q) put(j, p, q, src[j * kHalf + q]);
        }
    }
}

bool packed_gemm_available() { return cpu_has_avx2_fma(); }
int64_t packed_row_tile() { return cpu_has_avx512() ? kWideMR : kMR; }
int64_t packed_column_tile() { return cpu_has_avx512() ? 2 * kNR : kNR; }

namespace {

// Rows [r0, r1) of C by the columns of panels [j0, j1), on the calling
// thread. Depth blocks outermost: a panel of B (24 KB) stays in L1 while the
// row tiles of A stream past it. Every element sums its depth in the same
// order whatever the rows and panels of the call, so a product split into
// blocks on any number of threads gives the same bits.
void product_block(const float* a, int64_t lda, const PackedMatrix& b, int64_t r0, int64_t r1, int64_t j0,
                   int64_t j1, float* c, int64_t ldc, float beta, bool alone = false) {
    const int64_t k = b.rows(), n = b.cols(), npad = ceil_div(n, kNR) * kNR;
    const float* bp = b.panels();
    const bool fetch_b = !alone || k * npad * int64_t(sizeof(float)) > kAloneFetchBBytes;
    const bool fetch_c = !alone || (r1 - r0) * (j1 - j0) * kNR * int64_t(sizeof(float)) > kL2Bytes / 2;
    for (int64_t k0 = 0; k0 < k; k0 += kKC) {
        const int64_t kc = std::min(kKC, k - k0);
        const float beta_k = k0 == 0 ? beta : 1.0f;
        for (int64_t j = j0; j < j1; ++j) {
            const int64_t cols = std::min(kNR, n - j * kNR);
            const bool narrow = cols <= 8, wide = cols == kNR && cpu_has_avx512();
            const bool one = !narrow && cols <= 16 && cpu_has_avx512();
            // a full panel and the next at once where both are this call's
            const bool pair = wide && j + 1 < j1;
            const int64_t pair_cols = pair ? kNR + std::min(kNR, n - (j + 1) * kNR) : 0;
            const int64_t span = pair ? 2 : 1;
            const int64_t mr = narrow ? kNarrowMR : wide || one ? kWideMR : kMR;
            const float* bpanel = bp + k0 * npad + j * kc * kNR;
            // the next panel (of this depth block or the next) comes to L2 a
            // slice per tile while this one is in use: a large op(B) is read
            // from L3 once for each block of rows. Only over enough tiles to
            // spread it thin: a recurrent step's 8 row tiles ran slower with it.
            const int64_t tiles = ceil_div(r1 - r0, mr);
            // The next panel is this call's own: the one after it in this
            // depth block, else its first of the next block. Past them lie
            // panels other threads of a team pack and read.
            const int64_t k1 = k0 + kc, kc1 = std::min(kKC, k - k1);
            const float* next_panel = j + span < j1 ? bpanel + span * kc * kNR : kc1 > 0 ? bp + k1 * npad + j0 * kc1 * kNR : nullptr;
            const char* next = reinterpret_cast<const char*>(next_panel);
            const int64_t next_floats = (j + span < j1 ? std::min(span, j1 - j - span) * kc : kc1) * kNR;
            const int64_t lines = !fetch_b || tiles < kMinPrefetchTiles || !next ? 0 : std::min<int64_t>(span * kc * kNR, next_floats) * 4 / 64;
            const NextPanel fetch{next, lines, ceil_div(lines, tiles)};
            if (!wide && !one) {
                (narrow ? kNarrowColumn : kTileColumns[ceil_div(cols, 8)])(
                    kc, a + r0 * lda + k0, lda, bpanel, c + r0 * ldc + j * kNR, ldc, r1 - r0, cols, beta_k, fetch_c,
                    fetch);
                continue;
            }
            const TileFn fn = pair ? nullptr : wide ? wide_tile : wide_one_tile;
            for (int64_t i = r0, t = 0; i < r1; i += mr, ++t) {
                fetch.fetch(t);
                if (pair)
                    (pair_cols > 32 ? wide_pair_tile<3> : wide_pair_tile<2>)(
                        kc, a + i * lda + k0, lda, bpanel, bpanel + kc * kNR, c + i * ldc + j * kNR, ldc,
                        std::min(mr, r1 - i), pair_cols, beta_k, fetch_c);
                else
                    fn(kc, a + i * lda + k0, lda, bpanel, c + i * ldc + j * kNR, ldc, std::min(mr, r1 - i), cols,
                       beta_k, fetch_c);
            }
            j += span - 1;
        }
    }
}

// Tiles per row block when a product of `tiles` row tiles by `panels` panels
// is shared by `cells` threads: the rows of the grid of row blocks by panel
// ranges whose largest share costs least, a share costing its multiply-adds
// plus the reads of its rows of A and its panels of B (each value read
// weighed as kReadCost multiply-adds). A panel shared by several row blocks
// is packed by one thread and read by the others from its cache, after
// waiting for it, where A is only read: such reads weigh kSharedReadCost
// (64^2 complex at 8 threads: 20-23 us cut by panels alone against 24-26 in
// two row blocks). A product too short for that many row blocks is cut by
// panels alone; so is one with a panel for every thread where all of A and
// a thread's panels (`depth` deep) fit in half its L2: each thread then
// packs what it reads, and a thread done early can take another's panel
// without waiting (128^2 complex at 8 threads: 64-74 us against 81-84 in
// two row blocks).
int64_t row_block(int64_t tiles, int64_t panels, int64_t depth, int64_t cells) {
    constexpr int64_t kReadCost = 8, kSharedReadCost = 20;
    const int64_t own_floats = (tiles * kMR + ceil_div(panels, cells) * kNR) * depth;
    if (panels >= cells && own_floats * int64_t(sizeof(float)) <= kL2Bytes / 2) return tiles;
    int64_t best = tiles, best_cost = -1;
    for (int64_t r = 1; r <= std::min(cells, tiles); ++r) {
        const int64_t g = std::max<int64_t>(1, std::min(cells / r, panels));
        const int64_t mb = ceil_div(tiles, r) * kMR, nb = ceil_div(panels, g) * kNR;
        // B's panels are read again for every kMC rows of the share
        const int64_t cost = mb * nb + kReadCost * mb + (r > 1 ? kSharedReadCost : kReadCost) * nb * ceil_div(mb, kMC);
        if (best_cost < 0 || cost < best_cost) {
            best_cost = cost;
            best = ceil_div(tiles, r);
        }
    }
    return best;
}

// f(i0, i1) for the items of [begin, end) that no other thread has taken
// (made[i]: 0 to do, 1 taken, 2 done), in runs [i0, i1) of at most `run`
// taken at once, then a wait until the others' are done (`done` is notified
// after every run made).
template <class F>
void make_once(std::atomic<uint8_t>* made, WaitWord& done, int64_t begin, int64_t end, int64_t run, const F& f) {
    for (int64_t i = begin; i < end;) {
        int64_t e = i;
        while (e < end && e - i < run) {
            uint8_t todo = 0;
            if (made[e].load(std::memory_order_relaxed) == 0 &&
                made[e].compare_exchange_strong(todo, 1, std::memory_order_acquire))
                ++e;
            else
                break;
        }
        if (e > i) {
            f(i, e);
            for (int64_t q = i; q < e; ++q) made[q].store(2, std::memory_order_release);
            notify(done);
            i = e;
        } else {
            ++i;
        }
    }
    for (int64_t i = begin; i < end; ++i) wait_until(done, [&] { return made[i].load(std::memory_order_acquire) == 2; });
}

}  // namespace

namespace {

// A thread's range of a product's tasks [front, back), in one word so that
// its owner takes from the front (half of what is left at a time, in long
// runs) while a thread done with its own takes single tasks from the back.
class TaskRange {
public:
    static constexpr int64_t kMost = 0xffffffff;
    void set(int64_t front, int64_t back) { fb_.store(uint64_t(back) << 32 | uint64_t(front), std::memory_order_relaxed); }
    bool take_front(int64_t& s0, int64_t& s1) {
        uint64_t v = fb_.load(std::memory_order_relaxed);
        for (;;) {
            const int64_t f = int64_t(v & 0xffffffffu), b = int64_t(v >> 32);
            if (f >= b) return false;
            const int64_t e = f + std::max<int64_t>(1, (b - f) / 2);
            if (fb_.compare_exchange_weak(v, uint64_t(b) << 32 | uint64_t(e), std::memory_order_relaxed)) {
                s0 = f;
                s1 = e;
                return true;
            }
        }
    }
    int64_t take_back() {
        uint64_t v = fb_.load(std::memory_order_relaxed);
        for (;;) {
            const int64_t f = int64_t(v & 0xffffffffu), b = int64_t(v >> 32);
            if (f >= b) return -1;
            if (fb_.compare_exchange_weak(v, uint64_t(b - 1) << 32 | uint64_t(f), std::memory_order_relaxed)) return b - 1;
        }
    }

private:
    alignas(64) std::atomic<uint64_t> fb_{0};
};

// One call of packed_gemm_batch (T = float, a real product, or
// std::complex<float>, its real embedding: w floats per element): the
// operands, the scratch that holds op(B)'s packings and op(A)'s copy, and how
// the products' tasks are cut and dealt to a team of threads.
template <class T>
class BatchOnKernel {
public:
    static constexpr int64_t w = sizeof(T) / sizeof(float);

    BatchOnKernel(bool trans_a, bool conj_a, bool trans_b, bool conj_b, int64_t m, int64_t n, int64_t k,
                  int64_t count, const T* a, const int64_t* a_offsets, int64_t lda, const T* b,
                  const int64_t* b_offsets, int64_t ldb, T* c, int64_t c_stride, int64_t ldc, float beta)
        : trans_a_(trans_a), conj_a_(conj_a), trans_b_(trans_b), conj_b_(conj_b), m_(m), n_(n), k_(k),
          count_(count), a_(a), a_offsets_(a_offsets), lda_(lda), b_(b), b_offsets_(b_offsets), ldb_(ldb), c_(c),
          c_stride_(c_stride), ldc_(ldc), beta_(beta) {}

    void run() {
        if (count_ <= 0 || m_ <= 0 || n_ <= 0) return;
        if (k_ == 0) {
            for (int64_t i = 0; i < count_; ++i)
                scale(m_, w * n_, reinterpret_cast<float*>(c_ + i * c_stride_), w * ldc_, beta_);
            return;
        }
        share_broadcast_b();
        make_scratch();
        cut_tasks();
        deal_tasks();
    }

private:
    // A broadcast right operand (every offset the same) is packed once.
    void share_broadcast_b() {
        if (b_offsets_ &&
            std::all_of(b_offsets_, b_offsets_ + count_, [&](int64_t o) { return o == b_offsets_[0]; })) {
            b_ += b_offsets_[0];
            b_offsets_ = nullptr;
        }
        distinct_b_ = b_offsets_ ? count_ : 1;
    }

    // One scratch buffer: the packings of op(B), then the copy of op(A) (if
    // any), each 64-byte aligned.
    void make_scratch() {
        // op(A) is read in place unless it is transposed, or its rows lie a
        // multiple of 4 KB apart: the kernel's four rows then fall on the same L1
        // sets as 4 of their 8 ways, where the panel of B being read holds 6 (a
        // 512^2 complex product: 55 ms in place, 39 at 500^2), so it is copied,
        // rows padded by a cache line. Rows 1 or 2 KB apart take 1 or 2 ways and
        // stay in place (copying took a 256^2 product from 1.6 to 2.2 ms).
        copy_a_ = trans_a_ || (w * lda_) % 1024 == 0;
        ld_copy_ = (w * k_) % 256 == 0 ? k_ + 16 / w : k_;
        const size_t pack_floats = (PackedMatrix::floats(w * k_, w * n_) + 15) / 16 * 16;
        const size_t a_floats = copy_a_ ? size_t(count_ * m_ * ld_copy_ * w) : 0;
        // from the tensor allocator, which keeps freed buffers of this size: a
        // buffer handed back to the system faults its pages in again on the next
        // call, on every thread of the team at once (40 % of a 128^2 product)
        buffer_ = Storage::allocate((pack_floats * distinct_b_ + a_floats) * sizeof(float));
        float* scratch = reinterpret_cast<float*>(buffer_->data);
        packs_.reserve(size_t(distinct_b_));
        for (int64_t i = 0; i < distinct_b_; ++i) packs_.emplace_back(w * k_, w * n_, scratch + i * pack_floats);
        a_rows_ = copy_a_ ? reinterpret_cast<T*>(scratch + distinct_b_ * pack_floats) : nullptr;
    }

    // The team and the tasks: one row block of a product by one panel.
    void cut_tasks() {
        panels_ = packs_[0].panel_count();
        const int64_t tiles = ceil_div(m_, kMR);
        const int64_t work = w * w * m_ * n_ * k_;
        // A float32 product's share needs the multiply-adds of a share on BLAS
        // (kMinShareWork): a 128^2 product at 15 threads took 30-31 us in shares
        // of 2^18, 34-40 in shares of 2^19. A complex64 product has a team once
        // its work pays for starting one (kMinTeamWork), and then as many threads
        // as the work pays for: the start costs the same whatever the team's size.
        const int64_t parts = w == 2 ? (work * count_ >= kMinTeamWork ? count_ * tiles * panels_ : 1)
                                     : std::min(count_ * tiles * panels_, m_ * n_ * k_ * count_ / kMinShareWork);
        team_ = in_parallel_region() ? 1 : threads_for_work(work * count_, parts);
        // Tasks are one row block of a product by one panel, dealt to the threads
        // in contiguous ranges: each thread's range is a block of rows by a range
        // of panels, cut as close to a square share of C as whole tiles and
        // panels allow. How C is cut, and which thread runs a task, changes no
        // bit of it.
        rows_ = row_block(tiles, panels_, w * k_, std::max<int64_t>(1, team_ / count_)) * kMR;
        row_blocks_ = ceil_div(m_, rows_);
        per_product_ = row_blocks_ * panels_;
        // op(B)'s panels and op(A)'s copied rows are made once by whichever
        // thread first needs them, and a thread waits only for those its run
        // reads: no thread waits for the whole team before it multiplies.
        copy_chunks_ = copy_a_ ? ceil_div(m_, kCopyRows) : 0;
        made_.reset(new std::atomic<uint8_t>[size_t(distinct_b_ * panels_ + count_ * copy_chunks_)]());
        copied_ = made_.get() + distinct_b_ * panels_;
        tasks_ = count_ * per_product_;
        alone_ = team_ == 1;
    }

    // Product i's panels [j, jb) of op(B), packed unless another thread has.
    void pack_b(int64_t i, int64_t bi, int64_t j, int64_t jb) {
        make_once(made_.get() + bi * panels_, made_word_, j, jb, alone_ ? kPackRun : 1, [&](int64_t p, int64_t p1) {
            const T* bb = b_ + (b_offsets_ ? b_offsets_[i] : 0);
            if constexpr (w == 2)
                packs_[size_t(bi)].pack_complex(trans_b_, conj_b_, conj_a_, bb, ldb_, p, p1);
            else  // on this thread: pack_panels would start a region of its own outside the team
                pack_panels(!trans_b_, k_, n_, bb, ldb_, kNR, packs_[size_t(bi)].mutable_panels(), p, p1, false);
        });
    }

    // Product i's rows [r0, r1) of op(A) copied (unless another thread has)
    // into the scratch: returns the copy, its leading dimension in ld.
    const T* copy_a_rows(int64_t i, const T* ai, int64_t r0, int64_t r1, int64_t& ld) {
        T* dst = a_rows_ + i * m_ * ld_copy_;
        make_once(copied_ + i * copy_chunks_, made_word_, r0 / kCopyRows, ceil_div(r1, kCopyRows), 1,
                  [&](int64_t q, int64_t) {
                      const int64_t c0 = q * kCopyRows, c1 = std::min(m_, c0 + kCopyRows);
                      if (trans_a_) {
                          for (int64_t l = 0; l < k_; ++l)
                              for (int64_t r = c0; r < c1; ++r) dst[r * ld_copy_ + l] = ai[l * lda_ + r];
                      } else {
                          for (int64_t r = c0; r < c1; ++r)
                              std::memcpy(dst + r * ld_copy_, ai + r * lda_, size_t(k_) * sizeof(T));
                      }
                  });
        ld = ld_copy_;
        return dst;
    }

    // The tasks [s0, s1): each product's panels and rows made, then
    // multiplied block by block.
    void run_tasks(int64_t s0, int64_t s1) {
        for (int64_t s = s0; s < s1;) {
            const int64_t i = s / per_product_, rb = s % per_product_ / panels_, j = s % panels_;
            const int64_t jb = std::min(panels_, j + (s1 - s)), r0 = rb * rows_, r1 = std::min(m_, r0 + rows_);
            const int64_t bi = b_offsets_ ? i : 0;
            pack_b(i, bi, j, jb);
            const T* ai = a_ + (a_offsets_ ? a_offsets_[i] : 0);
            int64_t ld = lda_;
            if (copy_a_) ai = copy_a_rows(i, ai, r0, r1, ld);
            // at most kMC rows at a time: their depth block stays in L2 while the panels pass
            for (int64_t q0 = r0; q0 < r1; q0 += kMC)
                product_block(reinterpret_cast<const float*>(ai), w * ld, packs_[size_t(bi)], q0,
                              std::min(r1, q0 + kMC), j, jb, reinterpret_cast<float*>(c_ + i * c_stride_), w * ldc_,
                              beta_, alone_);
            s += jb - j;
        }
    }

    // The tasks dealt to the team in contiguous ranges.
    void deal_tasks() {
        // A thread done with its range takes the tasks left at the back of the
        // others': the team's threads start up to tens of microseconds apart
        // here, and some cores run slower than others (a 512^2 product at 8
        // threads: 2.5-2.9 ms against 2.7-4.1 in fixed ranges). Only where each
        // thread has many tasks, or no panel is shared by row blocks: a stolen
        // task whose panel another row block's thread packs waits for it (128^2
        // complex in two row blocks: 91-94 us against 81-84; cut by panels
        // alone, 64-74 against 76-78).
        const int64_t team = team_, tasks = tasks_;
        const bool steal =
            team > 1 && tasks <= TaskRange::kMost && (row_blocks_ == 1 || tasks >= kStealTasks * team);
        std::unique_ptr<TaskRange[]> ranges(steal ? new TaskRange[size_t(team)] : nullptr);
        for (int64_t q = 0; steal && q < team; ++q) ranges[q].set(tasks * q / team, tasks * (q + 1) / team);
        parallel_for(0, team, 1, [&](int64_t q0, int64_t q1) {
            for (int64_t q = q0; q < q1; ++q) {
                if (!steal) {
                    run_tasks(tasks * q / team, tasks * (q + 1) / team);
                    continue;
                }
                for (int64_t s0, s1; ranges[q].take_front(s0, s1);) run_tasks(s0, s1);
                for (int64_t v = 1; v < team; ++v)
                    for (int64_t s; (s = ranges[(q + v) % team].take_back()) >= 0;) run_tasks(s, s + 1);
            }
        });
    }

    // Rows of op(A) copied at a time.
    static constexpr int64_t kCopyRows = 16;
    // A thread alone packs op(B) kPackRun panels at a time, row by row across
    // them; a team takes them one by one, so that all its threads share the
    // packing (in runs of 4-8, 3 threads took 2-7 % longer on 256^2-1024^2).
    static constexpr int64_t kPackRun = 8;

    const bool trans_a_, conj_a_, trans_b_, conj_b_;
    const int64_t m_, n_, k_, count_;
    const T* a_;
    const int64_t* a_offsets_;
    const int64_t lda_;
    const T* b_;
    const int64_t* b_offsets_;
    const int64_t ldb_;
    T* c_;
    const int64_t c_stride_, ldc_;
    const float beta_;

    int64_t distinct_b_ = 1;
    bool copy_a_ = false;
    int64_t ld_copy_ = 0;
    std::shared_ptr<Storage> buffer_;
    std::vector<PackedMatrix> packs_;
    T* a_rows_ = nullptr;
    int64_t panels_ = 0, team_ = 1, rows_ = 0, row_blocks_ = 0, per_product_ = 0, copy_chunks_ = 0, tasks_ = 0;
    bool alone_ = true;
    std::unique_ptr<std::atomic<uint8_t>[]> made_;
    std::atomic<uint8_t>* copied_ = nullptr;
    WaitWord made_word_;
};

// packed_gemm_batch for T = float (a real product) or std::complex<float>
// (its real embedding).
template <class T>
void batch_on_kernel(bool trans_a, bool conj_a, bool trans_b, bool conj_b, int64_t m, int64_t n, int64_t k,
                     int64_t count, const T* a, const int64_t* a_offsets, int64_t lda, const T* b,
                     const int64_t* b_offsets, int64_t ldb, T* c, int64_t c_stride, int64_t ldc, float beta) {
    BatchOnKernel<T>(trans_a, conj_a, trans_b, conj_b, m, n, k, count, a, a_offsets, lda, b, b_offsets, ldb, c,
                     c_stride, ldc, beta)
        .run();
}

}  // namespace

void packed_gemm_batch(bool trans_a, bool conj_a, bool trans_b, bool conj_b, int64_t m, int64_t n, int64_t k,
                       int64_t count, const std::complex<float>* a, const int64_t* a_offsets, int64_t lda,
                       const std::complex<float>* b, const int64_t* b_offsets, int64_t ldb, std::complex<float>* c,
                       int64_t c_stride, int64_t ldc, float beta) {
    batch_on_kernel(trans_a, conj_a, trans_b, conj_b, m, n, k, count, a, a_offsets, lda, b, b_offsets, ldb, c,
                    c_stride, ldc, beta);
}

void packed_gemm_batch(bool trans_a, bool trans_b, int64_t m, int64_t n, int64_t k, int64_t count, const float* a,
                       const int64_t* a_offsets, int64_t lda, const float* b, const int64_t* b_offsets, int64_t ldb,
                       float* c, int64_t c_stride, int64_t ldc, float beta) {
    batch_on_kernel(trans_a, false, trans_b, false, m, n, k, count, a, a_offsets, lda, b, b_offsets, ldb, c,
                    c_stride, ldc, beta);
}

__attribute__((target("avx2,fma"))) void small_gemm(bool trans_a, bool trans_b, int64_t m, int64_t n, int64_t k,
                                                     const float* a, int64_t lda, const float* b, int64_t ldb,
                                                     float* c, int64_t ldc, float beta) {
    constexpr int64_t kSide = kSmallGemmSide, kPanels = (kSide + kNR - 1) / kNR;
    alignas(64) float packed[kSide * kPanels * kNR];
    alignas(64) float rows[kSide * kSide];
    const PackedMatrix pb(k, n, packed);
    // A row-major op(B) is packed here rather than by pack_panels, whose
    // tasks and memcpy and fill calls a row took as long as the multiply-adds
    // of a 16^3 product: each row of a panel is kNR / 8 masked loads, which
    // read no lane past the matrix and give zeros there.
    alignas(32) static const int32_t kLanes[16] = {-1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0};
    for (int64_t j = 0; j < pb.panel_count(); ++j) {
        const int64_t l0 = j * kNR, w = std::min(kNR, n - l0);
        float* panel = packed + j * k * kNR;  // row p at p * kNR
        if (trans_b) {
            pack_lanes_of_rows(b + l0 * ldb, ldb, k, w, kNR, panel);
            continue;
        }
        __m256i mask[kNR / 8];
        for (int64_t v = 0; v < kNR / 8; ++v) {
            const int64_t lanes = std::clamp<int64_t>(w - 8 * v, 0, 8);
            mask[v] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kLanes + 8 - lanes));
        }
        for (int64_t p = 0; p < k; ++p)
            for (int64_t v = 0; v < kNR / 8; ++v)
                _mm256_store_ps(panel + p * kNR + 8 * v, _mm256_maskload_ps(b + p * ldb + l0 + 8 * v, mask[v]));
    }
    if (trans_a) {  // the kernel reads rows of op(A): A's columns, copied
        for (int64_t l = 0; l < k; ++l)
            for (int64_t r = 0; r < m; ++r) rows[r * k + l] = a[l * lda + r];
        a = rows;
        lda = k;
    }
    product_block(a, lda, pb, 0, m, 0, pb.panel_count(), c, ldc, beta, true);
}

void packed_gemm(int64_t m, const float* a, int64_t lda, const PackedMatrix& b, float* c, int64_t ldc, float beta,
                 int64_t panel_begin, int64_t panel_end) {
    const int64_t k = b.rows(), n = b.cols();
    const int64_t j0 = std::max<int64_t>(panel_begin, 0);
    const int64_t j1 = panel_end < 0 ? ceil_div(n, kNR) : std::min(panel_end, ceil_div(n, kNR));
    if (m <= 0 || j0 >= j1) return;
    if (k == 0) {
        const int64_t c0 = j0 * kNR, c1 = std::min(n, j1 * kNR);
        scale(m, c1 - c0, c + c0, ldc, beta);
        return;
    }
    // A task is one block of kMC rows against one panel of B. A thread's
    // tasks of one row block run as one block: its rows of A stay in L2 at
    // each depth while the panels pass, instead of streaming all of A's depth
    // again for every panel (a product as deep as a whole sequence's rows
    // reads A from memory that way).
    const int64_t mblocks = ceil_div(m, kMC), npanels = j1 - j0, tasks = mblocks * npanels;
    const int64_t threads = threads_for_work(m * std::min(n, npanels * kNR) * k, tasks);
    parallel_for(0, tasks, ceil_div(tasks, threads), [&](int64_t t0, int64_t t1) {
        for (int64_t t = t0; t < t1;) {
            const int64_t mb = t / npanels, ja = t % npanels, jb = std::min(npanels, ja + (t1 - t));
            product_block(a, lda, b, mb * kMC, std::min(m, (mb + 1) * kMC), j0 + ja, j0 + jb, c, ldc, beta);
            t += jb - ja;
        }
    });
}

}  // namespace tv::blas
