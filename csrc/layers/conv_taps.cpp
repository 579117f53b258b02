#include "layers/conv_taps.h"

#include <immintrin.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "core/clones.h"
#include "core/parallel.h"

namespace tv::conv_taps {

namespace {

constexpr int64_t kVec = 16;  // floats of a vector
// Register tile: 6 rows by 4 vectors, 24 accumulators; per depth step 4 loads
// of B and 6 broadcasts of A feed 24 FMAs.
constexpr int64_t kMR = 6, kNV = 4;
// Output pixels an item of the correlation computes: its strip (~1.2k
// pixels of 64 channels, 300 KB), its output block and the kernel's weights
// stay in a core's L2.
constexpr int64_t kItemPixels = 1024;
// Partial sums of the weight gradient, each over a fixed run of the items:
// the split depends on the geometry alone, so the sums do not depend on the
// thread count.
constexpr int64_t kMostLanes = 16;
// Bytes the partial sums may take together: fewer lanes for a large kernel
// (512 -> 512 channels, 3x3: 9.4 MB a lane).
constexpr int64_t kLaneBytes = int64_t(64) << 20;

int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }
int64_t round_up(int64_t a, int64_t m) { return ceil_div(a, m) * m; }

// C [MR, 16 NV] (+)= sum over the segments s of A_s [MR, depth] B_s [depth,
// 16 NV]: A_s row r at a + aoff[s] + r * lda (depth contiguous), B_s row q at
// b + boff[s] + q * ldb. Every element sums its segments and depth in order,
// in one register, so the bits do not depend on how the work is cut.
template <int MR, int NV>
__attribute__((target("avx512f"))) void tile(int64_t segs, const int64_t* aoff, const int64_t* boff, int64_t depth,
                                             const float* a, int64_t lda, const float* b, int64_t ldb, float* c,
                                             int64_t ldc, bool add) {
    __m512 acc[MR][NV];
#pragma GCC unroll 6
    for (int r = 0; r < MR; ++r)
#pragma GCC unroll 4
        for (int v = 0; v < NV; ++v) acc[r][v] = _mm512_setzero_ps();
    for (int64_t s = 0; s < segs; ++s) {
        const float* as = a + aoff[s];
        const float* bs = b + boff[s];
#pragma GCC unroll 2
        for (int64_t q = 0; q < depth; ++q) {
            __m512 bv[NV];
#pragma GCC unroll 4
            for (int v = 0; v < NV; ++v) bv[v] = _mm512_loadu_ps(bs + q * ldb + kVec * v);
#pragma GCC unroll 6
            for (int r = 0; r < MR; ++r) {
                const __m512 av = _mm512_set1_ps(as[r * lda + q]);
#pragma GCC unroll 4
                for (int v = 0; v < NV; ++v) acc[r][v] = _mm512_fmadd_ps(av, bv[v], acc[r][v]);
            }
        }
    }
#pragma GCC unroll 6
    for (int r = 0; r < MR; ++r)
#pragma GCC unroll 4
        for (int v = 0; v < NV; ++v) {
            float* out = c + r * ldc + kVec * v;
            _mm512_storeu_ps(out, add ? _mm512_add_ps(_mm512_loadu_ps(out), acc[r][v]) : acc[r][v]);
        }
}

using TileFn = void (*)(int64_t, const int64_t*, const int64_t*, int64_t, const float*, int64_t, const float*,
                        int64_t, float*, int64_t, bool);

template <int MR>
constexpr TileFn kRow[kNV + 1] = {nullptr, tile<MR, 1>, tile<MR, 2>, tile<MR, 3>, tile<MR, 4>};
constexpr const TileFn* kTiles[kMR + 1] = {nullptr, kRow<1>, kRow<2>, kRow<3>, kRow<4>, kRow<5>, kRow<6>};

// A thread's buffers, kept across calls (a fresh one costs a page fault a page).
float* scratch(int slot, size_t n) {
    thread_local std::unique_ptr<float[]> buf[2];
    thread_local size_t have[2] = {0, 0};
    if (have[slot] < n) {
        buf[slot].reset();
        buf[slot].reset(new float[n]);
        have[slot] = n;
    }
    return buf[slot].get();
}

// GCC's unpack and shuffle intrinsics pass an undefined vector as their
// unused merge source, which -Wuninitialized reports.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// d [j, i] = s [i, j] (+ bias [j]) for the rows i < rows of s (row stride
// sld) and the columns j < cols (each at most 16); d's row stride dld. In
// registers: four rounds of unpacks and lane shuffles.
__attribute__((target("avx512f"))) void transpose16(const float* s, int64_t sld, float* d, int64_t dld, int64_t rows,
                                                    int64_t cols, const float* bias = nullptr) {
    const __mmask16 cmask = __mmask16((1u << cols) - 1), rmask = __mmask16((1u << rows) - 1);
    __m512 r[16], t[16];
    for (int i = 0; i < 16; ++i) r[i] = i < rows ? _mm512_maskz_loadu_ps(cmask, s + i * sld) : _mm512_setzero_ps();
    for (int i = 0; i < 8; ++i) {
        t[2 * i] = _mm512_unpacklo_ps(r[2 * i], r[2 * i + 1]);
        t[2 * i + 1] = _mm512_unpackhi_ps(r[2 * i], r[2 * i + 1]);
    }
    // u[g][m] = r[4 g + m]: in lane L, column 4 L + m of rows 4 g .. 4 g + 3
    for (int g = 0; g < 4; ++g) {
        const __m512d a = _mm512_castps_pd(t[4 * g]), b = _mm512_castps_pd(t[4 * g + 1]);
        const __m512d c = _mm512_castps_pd(t[4 * g + 2]), e = _mm512_castps_pd(t[4 * g + 3]);
        r[4 * g] = _mm512_castpd_ps(_mm512_unpacklo_pd(a, c));
        r[4 * g + 1] = _mm512_castpd_ps(_mm512_unpackhi_pd(a, c));
        r[4 * g + 2] = _mm512_castpd_ps(_mm512_unpacklo_pd(b, e));
        r[4 * g + 3] = _mm512_castpd_ps(_mm512_unpackhi_pd(b, e));
    }
    for (int m = 0; m < 4; ++m) {
        const __m512 v0 = _mm512_shuffle_f32x4(r[m], r[4 + m], 0x44), v1 = _mm512_shuffle_f32x4(r[m], r[4 + m], 0xEE);
        const __m512 v2 = _mm512_shuffle_f32x4(r[8 + m], r[12 + m], 0x44);
        const __m512 v3 = _mm512_shuffle_f32x4(r[8 + m], r[12 + m], 0xEE);
        t[m] = _mm512_shuffle_f32x4(v0, v2, 0x88);
        t[4 + m] = _mm512_shuffle_f32x4(v0, v2, 0xDD);
        t[8 + m] = _mm512_shuffle_f32x4(v1, v3, 0x88);
        t[12 + m] = _mm512_shuffle_f32x4(v1, v3, 0xDD);
    }
    for (int j = 0; j < cols; ++j) {
        const __m512 v = bias ? _mm512_add_ps(t[j], _mm512_set1_ps(bias[j])) : t[j];
        _mm512_mask_storeu_ps(d + j * dld, rmask, v);
    }
}
#pragma GCC diagnostic pop

// strip [S, Wp, ld] (channels last, ld >= Cin, the extra channels zero) <-
// the padded rows [row0, row0 + S) of one sample x [Cin, Hin, Win] with low
// paddings padh/padw (of either sign): padded (s, u) is x (row0 + s - padh,
// u - padw), zero outside.
void build_strip(const float* x, int64_t Cin, int64_t Hin, int64_t Win, int64_t padh, int64_t padw, int64_t row0,
                 int64_t S, int64_t Wp, int64_t ld, float* strip) {
    const int64_t hw = Hin * Win;
    const int64_t lo = std::clamp<int64_t>(padw, 0, Wp), hi = std::clamp<int64_t>(padw + Win, lo, Wp);
    for (int64_t s = 0; s < S; ++s) {
        float* d = strip + s * Wp * ld;
        const int64_t ih = row0 + s - padh;
        if (ih < 0 || ih >= Hin) {
            std::fill(d, d + Wp * ld, 0.0f);
            continue;
        }
        std::fill(d, d + lo * ld, 0.0f);
        std::fill(d + hi * ld, d + Wp * ld, 0.0f);
        const float* src = x + ih * Win - padw;
        for (int64_t u0 = lo; u0 < hi; u0 += 16)
            for (int64_t c0 = 0; c0 < Cin; c0 += 16)
                transpose16(src + c0 * hw + u0, hw, d + u0 * ld + c0, ld, std::min<int64_t>(16, Cin - c0),
                            std::min<int64_t>(16, hi - u0));
        if (ld > Cin)
            for (int64_t u = lo; u < hi; ++u) std::fill(d + u * ld + Cin, d + (u + 1) * ld, 0.0f);
    }
}

// y [N, Cout, Hout, Wout] = the correlation of x [N, Cin, Hin, Win], padded
// low by padh/padw, with wt [taps, Cin, Np] (tap i*kw + j; Np >= Cout, a
// multiple of 16, the columns past Cout zero), plus bias.
struct Correlation {
    const float* x;
    int64_t N, Cin, Hin, Win, padh, padw;
    int64_t Cout, Hout, Wout, kh, kw, dh, dw;
    const float* wt;
    int64_t Np;
    const float* bias;
    float* y;
};

void correlate(const Correlation& k) {
    const int64_t Wp = k.Wout + (k.kw - 1) * k.dw, halo = (k.kh - 1) * k.dh, taps = k.kh * k.kw;
    int64_t R = std::clamp<int64_t>(ceil_div(kItemPixels, Wp), 1, k.Hout);
    const int64_t work = k.N * k.Hout * Wp * taps * k.Cin * k.Np;
    const int64_t team = in_parallel_region() ? 1 : threads_for_work(work, k.N * k.Hout);
    // Rows per item do not change any sum: fewer where the items would not
    // give every thread of the team two.
    if (k.N * ceil_div(k.Hout, R) < 2 * team) R = std::max<int64_t>(1, ceil_div(k.Hout, ceil_div(2 * team, k.N)));
    const int64_t blocks = ceil_div(k.Hout, R), items = k.N * blocks;
    const int64_t strip_px = (R + halo) * Wp + kMR + (k.kw - 1) * k.dw;
    const int64_t out_px = round_up(R * Wp, kMR);
    std::vector<int64_t> aoff(static_cast<size_t>(taps)), boff(static_cast<size_t>(taps));
    for (int64_t i = 0; i < k.kh; ++i)
        for (int64_t j = 0; j < k.kw; ++j) {
            aoff[size_t(i * k.kw + j)] = (i * k.dh * Wp + j * k.dw) * k.Cin;
            boff[size_t(i * k.kw + j)] = (i * k.kw + j) * k.Cin * k.Np;
        }
    detail::run_chunks(1, &items, team, [&](int64_t, int64_t item, int64_t) {
        const int64_t n = item / blocks, r0 = (item % blocks) * R, rows = std::min(R, k.Hout - r0);
        float* strip = scratch(0, size_t(strip_px * k.Cin));
        float* out = scratch(1, size_t(out_px * k.Np));
        const int64_t S = rows + halo;
        build_strip(k.x + n * k.Cin * k.Hin * k.Win, k.Cin, k.Hin, k.Win, k.padh, k.padw, r0, S, Wp, k.Cin, strip);
        std::fill(strip + S * Wp * k.Cin, strip + strip_px * k.Cin, 0.0f);
        const int64_t px = rows * Wp;
        for (int64_t jb = 0; jb < k.Np; jb += kNV * kVec) {
            const TileFn fn = kTiles[kMR][std::min(kNV, (k.Np - jb) / kVec)];
            for (int64_t p0 = 0; p0 < px; p0 += kMR)
                fn(taps, aoff.data(), boff.data(), k.Cin, strip + p0 * k.Cin, k.Cin, k.wt + jb, k.Np,
                   out + p0 * k.Np + jb, k.Np, false);
        }
        const int64_t ohw = k.Hout * k.Wout;
        for (int64_t r = 0; r < rows; ++r)
            for (int64_t u0 = 0; u0 < k.Wout; u0 += 16)
                for (int64_t o0 = 0; o0 < k.Cout; o0 += 16)
                    transpose16(out + (r * Wp + u0) * k.Np + o0, k.Np,
                                k.y + (n * k.Cout + o0) * ohw + (r0 + r) * k.Wout + u0, ohw,
                                std::min<int64_t>(16, k.Wout - u0), std::min<int64_t>(16, k.Cout - o0),
                                k.bias ? k.bias + o0 : nullptr);
    });
}

}  // namespace

bool usable(const Geometry& g) {
    return cpu_has_avx512f() && g.N >= 1 && g.C >= kVec && g.O >= kVec && g.kh * g.kw > 1;
}

void forward(const float* x, const float* w, const float* b, float* y, const Geometry& g) {
    const int64_t taps = g.kh * g.kw, Np = round_up(g.O, kVec);
    // wt [tap, c, o] = w [o, c, tap]
    std::vector<float> wt(size_t(taps * g.C * Np), 0.0f);
    for (int64_t o = 0; o < g.O; ++o)
        for (int64_t c = 0; c < g.C; ++c)
            for (int64_t t = 0; t < taps; ++t) wt[size_t((t * g.C + c) * Np + o)] = w[(o * g.C + c) * taps + t];
    correlate({x, g.N, g.C, g.H, g.W, g.ph, g.pw, g.O, g.OH, g.OW, g.kh, g.kw, g.dh, g.dw, wt.data(), Np, b, y});
}

void input_grad(const float* gy, const float* w, float* gx, const Geometry& g) {
    const int64_t taps = g.kh * g.kw, Np = round_up(g.C, kVec);
    // The correlation of gy, padded low by the kernel's extent less the
    // forward's padding, with the flipped kernel: wt [tap', o, c] = w [o, c,
    // taps - 1 - tap'].
    std::vector<float> wt(size_t(taps * g.O * Np), 0.0f);
    for (int64_t o = 0; o < g.O; ++o)
        for (int64_t c = 0; c < g.C; ++c)
            for (int64_t t = 0; t < taps; ++t)
                wt[size_t((t * g.O + o) * Np + c)] = w[(o * g.C + c) * taps + (taps - 1 - t)];
    correlate({gy, g.N, g.O, g.OH, g.OW, (g.kh - 1) * g.dh - g.ph, (g.kw - 1) * g.dw - g.pw, g.C, g.H, g.W, g.kh,
               g.kw, g.dh, g.dw, wt.data(), Np, nullptr, gx});
}

void weight_grad(const float* x, const float* gy, float* gw, const Geometry& g) {
    // gw [o, c, i, j] = sum over samples and output pixels of gy [o, pixel]
    // times the strip's pixel shifted by the tap, one output row at a time
    // (the depth of a segment): no pixel past an output row is read.
    const int64_t Wp = g.OW + (g.kw - 1) * g.dw, halo = (g.kh - 1) * g.dh, taps = g.kh * g.kw;
    const int64_t Cp = round_up(g.C, kVec), ohw = g.OH * g.OW;
    const int64_t R = std::clamp<int64_t>(ceil_div(kItemPixels, Wp), 1, g.OH);
    const int64_t part = taps * g.O * Cp;
    const int64_t most = std::clamp<int64_t>(kLaneBytes / (part * int64_t(sizeof(float))), 1, kMostLanes);
    const int64_t blocks = ceil_div(g.OH, R), items = g.N * blocks, lanes = std::min(items, most);
    std::vector<float> partial(size_t(lanes * part), 0.0f);
    const int64_t work = g.N * ohw * taps * g.O * Cp;
    const int64_t team = in_parallel_region() ? 1 : threads_for_work(work, lanes);
    detail::run_chunks(1, &lanes, team, [&](int64_t, int64_t lane, int64_t) {
        float* acc = partial.data() + lane * part;
        std::vector<int64_t> aoff(static_cast<size_t>(R)), boff(static_cast<size_t>(R));
        for (int64_t item = items * lane / lanes; item < items * (lane + 1) / lanes; ++item) {
            const int64_t n = item / blocks, r0 = (item % blocks) * R, rows = std::min(R, g.OH - r0);
            const int64_t S = rows + halo;
            float* strip = scratch(0, size_t(S * Wp * Cp));
            build_strip(x + n * g.C * g.H * g.W, g.C, g.H, g.W, g.ph, g.pw, r0, S, Wp, Cp, strip);
            const float* a = gy + n * g.O * ohw + r0 * g.OW;
            for (int64_t r = 0; r < rows; ++r) aoff[size_t(r)] = r * g.OW;
            for (int64_t i = 0; i < g.kh; ++i)
                for (int64_t j = 0; j < g.kw; ++j) {
                    const int64_t t = i * g.kw + j;
                    for (int64_t r = 0; r < rows; ++r) boff[size_t(r)] = ((r + i * g.dh) * Wp + j * g.dw) * Cp;
                    for (int64_t o0 = 0; o0 < g.O; o0 += kMR) {
                        const TileFn* row = kTiles[std::min(kMR, g.O - o0)];
                        for (int64_t jb = 0; jb < Cp; jb += kNV * kVec)
                            row[std::min(kNV, (Cp - jb) / kVec)](rows, aoff.data(), boff.data(), g.OW, a + o0 * ohw,
                                                                 ohw, strip + jb, Cp, acc + (t * g.O + o0) * Cp + jb,
                                                                 Cp, true);
                    }
                }
        }
    });
    parallel_for(0, g.O, std::max<int64_t>(1, kGrainSize / std::max<int64_t>(taps * g.C * lanes, 1)),
                 [&](int64_t o0, int64_t o1) {
                     for (int64_t o = o0; o < o1; ++o)
                         for (int64_t c = 0; c < g.C; ++c)
                             for (int64_t t = 0; t < taps; ++t) {
                                 float s = 0.0f;
                                 for (int64_t l = 0; l < lanes; ++l) s += partial[size_t(l * part + (t * g.O + o) * Cp + c)];
                                 gw[(o * g.C + c) * taps + t] = s;
                             }
                 });
}

}  // namespace tv::conv_taps
