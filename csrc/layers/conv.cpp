// linear, conv1d, conv2d and conv_transpose2d.
//
// Convolution is im2col + BLAS gemm per (sample, group): the columns of one
// sample, [C_in/groups * kh * kw, OH * OW], times the weight matrix
// [C_out/groups, C_in/groups * kh * kw], lowered and multiplied a block of
// output rows at a time so the columns stay in cache. Three bilinear kernels share one
// geometry:
//   forward       y  = C(x, w)            (+ bias, fused)
//   input grad    gx = A(gy, w) = C_x^T gy  (col = w^T gy, then col2im)
//   weight grad   gw = B(x, gy) = C_w^T gy  (gy times columns^T, summed over samples)
// Each one's derivatives are the other two, so every order of derivative is
// recorded with the same three kernels; conv_transpose2d is A itself.
//
// The work is split into items, one block of output rows of one sample each,
// so that a small batch of large images still gives every thread a share;
// the threads take the items as they come free, and each lowers and
// multiplies them with its own column buffer and OpenBLAS on its one thread. With fewer items than the work pays threads
// for, the items run one after another and each product splits over the
// threads instead.
//
// Float32 convolutions of stride 1 and one group, 16 channels or more on each
// side, run instead as sums over the kernel's taps where the CPU has AVX-512
// (conv_taps.h): no columns, and the input gradient without col2im (a 3x3,
// 64 -> 64 step on [32, 64, 56, 56]: 165-185 ms at one thread against 250-450
// here). Elsewhere, float32 convolutions of one group build their columns
// per item from the stride's phases of the input, straight into the core's
// packed product (on_planes below), and the input gradient of a stride-1 one
// runs as the forward convolution of gy with the flipped kernel.
#include "layers/conv.h"
#include "layers/conv_taps.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstring>
#include <memory>

#include "core/graph.h"
#include "core/checked_size.h"
#include "core/parallel.h"
#include "linalg/blas.h"
#include "layers/layer_detail.h"
#include "tensor/ops.h"

namespace tv {

namespace {
std::string str(int64_t v) { return std::to_string(v); }
}  // namespace

namespace layer {

// One value per spatial axis from a list of one (for all axes) or `n` values.
std::array<int64_t, 2> per_axis(const std::vector<int64_t>& v, int n, const char* what, const std::string& op,
                                int64_t min_value) {
    if (v.size() != 1 && v.size() != size_t(n))
        throw ValueError(op + ": " + what + " needs 1 or " + str(n) + " entries, got " + str(int64_t(v.size())));
    std::array<int64_t, 2> out{v[0], v.back()};
    for (int64_t e : out)
        if (e < min_value)
            throw ValueError(op + ": " + what + " must be at least " + str(min_value) + ", got " + str(e));
    return out;
}

// Low/high padding of one axis of a convolution or pooling over `in` cells.
std::array<int64_t, 2> axis_padding(const Padding& p, int axis, int64_t in, int64_t k_eff, int64_t stride) {
    if (p.kind == Padding::Valid) return {0, 0};
    if (p.kind == Padding::Amounts) {
        const int64_t a = p.amounts.size() == 1 ? p.amounts[0] : p.amounts[size_t(axis)];
        return {a, a};
    }
    const int64_t out = in / stride + (in % stride != 0);
    const int64_t total = std::max<int64_t>(checked_add((out - 1) * stride, k_eff - in, "the kernel extent"), 0);
    return {total / 2, total - total / 2};
}

int64_t kernel_extent(int64_t k, int64_t dilation, const std::string& op) {
    return checked_add(checked_mul(k - 1, dilation, op.c_str(), "dilation"), 1, op.c_str(), "dilation");
}

int64_t out_length(int64_t in, int64_t lo, int64_t hi, int64_t k_eff, int64_t stride, const std::string& op) {
    const int64_t padded = checked_add(checked_add(in, lo, op.c_str(), "padding"), hi, op.c_str(), "padding");
    const int64_t span = padded - k_eff;
    if (span < 0)
        throw ValueError(op + ": the kernel (extent " + str(k_eff) + ") is larger than the padded input (" +
                         str(padded) + ")");
    return span / stride + 1;
}

}  // namespace layer

using layer::axis_padding;
using layer::out_length;
using layer::per_axis;

namespace {

constexpr uint32_t kConvTypes = dtypes::bit(DType::Float32) | dtypes::bit(DType::Float64);

// C = op(A) op(B) + beta C, row-major.
template <class T>
inline void gemm(CBLAS_TRANSPOSE ta, CBLAS_TRANSPOSE tb, int64_t m, int64_t n, int64_t k, const T* a, int64_t lda,
                 const T* b, int64_t ldb, T beta, T* c, int64_t ldc) {
    blas::gemm(ta, tb, blasint(m), blasint(n), blasint(k), a, blasint(lda), b, blasint(ldb), c, blasint(ldc), beta);
}

// Shapes of one convolution: x [N, C, H, W] -> y [N, O, OH, OW] with weight
// [O, C/G, kh, kw]; ph/pw are the low-side paddings (the high side follows
// from OH/OW). Once the shapes are set, finish() derives the products.
struct ConvGeom {
    int64_t N, C, H, W, O, G, kh, kw, sh, sw, dh, dw, ph, pw, OH, OW;
    int64_t K_ = 0, HW_ = 0, OHW_ = 0;  // set by finish()
    int64_t Cg() const { return C / G; }
    int64_t Og() const { return O / G; }
    int64_t K() const { return K_; }  // rows of the column buffer
    int64_t HW() const { return HW_; }
    int64_t OHW() const { return OHW_; }
    // Derives K, HW and OHW, every product checked so that a huge geometry
    // cannot wrap into range; the column buffer and every gemm dimension must
    // fit BLAS's 32-bit integers.
    void finish(const std::string& op) {
        K_ = checked_mul(checked_mul(Cg(), kh, op.c_str(), "kernel"), kw, op.c_str(), "kernel");
        OHW_ = checked_mul(OH, OW, op.c_str(), "spatial size");
        HW_ = checked_mul(H, W, op.c_str(), "spatial size");
        if (checked_mul(K_, std::max(OHW_, HW_), op.c_str(), "column buffer") > INT_MAX ||
            checked_mul(O, K_, op.c_str(), "weight") > INT_MAX)
            throw ValueError(op + ": the problem exceeds the BLAS integer range");
    }
    // A 1x1 convolution without stride or padding reads its input as the columns.
    bool direct() const { return kh == 1 && kw == 1 && sh == 1 && sw == 1 && ph == 0 && pw == 0 && OH == H && OW == W; }
    Shape x_shape() const { return {N, C, H, W}; }
    Shape y_shape() const { return {N, O, OH, OW}; }
    Shape w_shape() const { return {O, Cg(), kh, kw}; }
};

// Output positions o in [o0, o1) whose input index o*s + off lies in [0, n).
inline void valid_range(int64_t n, int64_t s, int64_t off, int64_t out, int64_t& o0, int64_t& o1) {
    o0 = off >= 0 ? 0 : -off / s + (-off % s != 0);  // ceil(-off / s), without overflow for a huge stride
    o1 = n - 1 - off >= 0 ? (n - 1 - off) / s + 1 : 0;
    o1 = std::min(o1, out);
    o0 = std::min(o0, o1);
}

// d[0, n) <- s[0, n) for the few dozen bytes of one row of a small image:
// fixed-size moves, inline, where a libc call per row cost more than the copy
// (LeNet's 5x5 layers lower 24- and 8-float rows).
template <class T>
inline void copy_row(T* d, const T* s, int64_t n) {
    static_assert(sizeof(T) % 4 == 0, "the moves below go down to 4 bytes");
    if (n * int64_t(sizeof(T)) > 256) {
        std::memcpy(d, s, size_t(n) * sizeof(T));
        return;
    }
    char* dc = reinterpret_cast<char*>(d);
    const char* sc = reinterpret_cast<const char*>(s);
    int64_t bytes = n * int64_t(sizeof(T));
    for (; bytes >= 32; bytes -= 32, dc += 32, sc += 32) __builtin_memcpy(dc, sc, 32);
    if (bytes >= 16) __builtin_memcpy(dc, sc, 16), dc += 16, sc += 16, bytes -= 16;
    if (bytes >= 8) __builtin_memcpy(dc, sc, 8), dc += 8, sc += 8, bytes -= 8;
    if (bytes >= 4) __builtin_memcpy(dc, sc, 4);
}

// col [K, (oh1 - oh0) * OW] <- patches of x [C/G, H, W] (one sample, one
// group) for the output rows [oh0, oh1); all rows by default.
template <class T>
void im2col(const T* x, T* col, const ConvGeom& g, int64_t oh0 = 0, int64_t oh1 = -1) {
    if (oh1 < 0) oh1 = g.OH;
    const int64_t ohw = (oh1 - oh0) * g.OW;
    parallel_for(0, g.K(), std::max<int64_t>(1, kGrainSize / std::max<int64_t>(ohw, 1)), [&](int64_t r0, int64_t r1) {
        for (int64_t r = r0; r < r1; ++r) {
            const int64_t c = r / (g.kh * g.kw), i = (r / g.kw) % g.kh, j = r % g.kw;
            const T* xc = x + c * g.HW();
            const int64_t off = j * g.dw - g.pw;
            int64_t ow0, ow1;
            valid_range(g.W, g.sw, off, g.OW, ow0, ow1);
            for (int64_t oh = oh0; oh < oh1; ++oh) {
                T* d = col + r * ohw + (oh - oh0) * g.OW;
                const int64_t ih = oh * g.sh - g.ph + i * g.dh;
                if (ih < 0 || ih >= g.H) {
                    std::fill(d, d + g.OW, T(0));
                    continue;
                }
                const T* xr = xc + ih * g.W + off;
                if (ow0 > 0) std::fill(d, d + ow0, T(0));
                if (g.sw == 1)
                    copy_row(d + ow0, xr + ow0, ow1 - ow0);
                else
                    for (int64_t ow = ow0; ow < ow1; ++ow) d[ow] = xr[ow * g.sw];
                if (ow1 < g.OW) std::fill(d + ow1, d + g.OW, T(0));
            }
        }
    });
}

// gx [C/G, H, W] += the patches in col [K, (oh1 - oh0) * OW] of the output
// rows [oh0, oh1).
template <class T>
void col2im(const T* col, T* gx, const ConvGeom& g, int64_t oh0, int64_t oh1) {
    const int64_t ohw = (oh1 - oh0) * g.OW, kk = g.kh * g.kw;
    parallel_for(0, g.Cg(), std::max<int64_t>(1, kGrainSize / std::max<int64_t>(kk * ohw, 1)), [&](int64_t c0, int64_t c1) {
        for (int64_t c = c0; c < c1; ++c) {
            T* xc = gx + c * g.HW();
            for (int64_t i = 0; i < g.kh; ++i)
                for (int64_t j = 0; j < g.kw; ++j) {
                    const T* src = col + (c * kk + i * g.kw + j) * ohw;
                    const int64_t off = j * g.dw - g.pw;
                    int64_t ow0, ow1;
                    valid_range(g.W, g.sw, off, g.OW, ow0, ow1);
                    for (int64_t oh = oh0; oh < oh1; ++oh) {
                        const int64_t ih = oh * g.sh - g.ph + i * g.dh;
                        if (ih < 0 || ih >= g.H) continue;
                        T* xr = xc + ih * g.W + off;
                        const T* s = src + (oh - oh0) * g.OW;
                        if (g.sw == 1)
                            for (int64_t ow = ow0; ow < ow1; ++ow) xr[ow] += s[ow];
                        else
                            for (int64_t ow = ow0; ow < ow1; ++ow) xr[ow * g.sw] += s[ow];
                    }
                }
        }
    });
}

// Column buffers outlive the call, one per calling thread: a fresh
// multi-megabyte buffer costs a page fault per page, and page faults taken by
// many threads at once serialise in the kernel. im2col writes every entry, so
// the memory is never cleared. Buffers above kKeptScratch are released.
constexpr size_t kKeptScratch = size_t(1) << 28;

template <class T>
class ColumnScratch {
public:
    T* get(size_t n) {
        if (n * sizeof(T) > kKeptScratch) {
            once_.reset(new T[n]);
            return once_.get();
        }
        thread_local std::unique_ptr<unsigned char[]> kept;
        thread_local size_t kept_bytes = 0;
        if (kept_bytes < n * sizeof(T)) {
            kept.reset();  // release before growing: never two buffers at once
            kept.reset(new unsigned char[n * sizeof(T)]);
            kept_bytes = n * sizeof(T);
        }
        return reinterpret_cast<T*>(kept.get());
    }

private:
    std::unique_ptr<T[]> once_;
};

// Bytes of columns an item lowers at a time: the columns are lowered,
// multiplied and dropped while they are in that core's cache instead of
// making a trip through memory (the whole column matrix of a 3x3, 64-channel
// layer on 56x56 is 7 MB per sample). Half of a 512 KB L2: a 3x3 forward on
// [8, 64, 56, 56] ran 15-25 % faster than with 1 MB blocks, at 1 and 2 threads.
constexpr int64_t kColumnBlockBytes = int64_t(1) << 18;

// How a convolution's work is cut: items of `rows` output rows of one
// sample, `blocks` of them per sample, `items` in all, run by a team of
// `threads`.
struct ConvSplit {
    int64_t rows, blocks, items, threads;
};

// Items of at least `min_rows` output rows, otherwise as many as fill
// kColumnBlockBytes of columns; `row_work` multiply-adds per output row of
// one sample. The cut depends on the geometry alone, so every output element
// is summed in the same order at any thread count.
template <class T>
ConvSplit conv_split(const ConvGeom& g, int64_t row_work, int64_t min_rows = 1) {
    const int64_t oh = std::max<int64_t>(g.OH, 1);
    const int64_t row_bytes = std::max<int64_t>(g.K() * g.OW * int64_t(sizeof(T)), 1);
    ConvSplit s{};
    s.rows = std::clamp<int64_t>(std::max(kColumnBlockBytes / row_bytes, min_rows), 1, oh);
    s.blocks = (oh + s.rows - 1) / s.rows;
    s.items = saturating_mul(g.N, s.blocks);
    const int64_t work = saturating_mul(saturating_mul(g.N, oh), std::max<int64_t>(row_work, 1));
    s.threads = in_parallel_region() ? 1 : threads_for_work(work, s.items);
    // Too few items for half the team the work pays for: one item at a time,
    // each product split over the threads instead.
    if (2 * s.threads < threads_for_work(work, INT64_MAX)) s.threads = 1;
    return s;
}

// body(n, oh0, oh1, col, slot) for every item (sample n, output rows
// [oh0, oh1)) on the team of `s`, each thread with a column buffer of its
// own of `per_col` values (by default the columns of an item; none for a
// direct convolution). The threads take the items one at a time as they
// come free, `slot` the thread: on this machine a core that another process
// shares runs its share late, and fixed shares waited for it (a 3x3, 64 ->
// 64 forward on [32, 64, 56, 56] at 4 threads: 31-35 ms against 35-42).
// With `slots` > 0 the items are cut into that many contiguous runs, each
// taken whole, and `slot` is the run: sums kept per run and added in run
// order are the same whichever thread ran them. With `parity`, the items of
// even blocks run first, then a barrier, then those of odd blocks: for
// blocks of at least (kh - 1) * dh / sh rows, two items of one parity
// scatter into disjoint input rows.
template <class T, class F>
void for_items(const ConvGeom& g, const ConvSplit& s, bool parity, const F& body, int64_t per_col = -1,
               int64_t slots = 0) {
    if (per_col < 0) per_col = g.direct() ? 0 : g.K() * s.rows * g.OW;
    ColumnScratch<T> scratch;
    T* cols = per_col ? scratch.get(size_t(s.threads * per_col)) : nullptr;
    const int64_t phases = parity ? 2 : 1;
    std::atomic<int64_t> next[2] = {0, 0};
    parallel_team(s.threads, [&](const Team& team) {
        T* col = cols ? cols + team.thread * per_col : nullptr;
        for (int64_t p = 0; p < phases; ++p) {
            if (p > 0) team.sync();
            const int64_t per_sample = (s.blocks - p + phases - 1) / phases, count = g.N * per_sample;
            const int64_t units = slots > 0 ? slots : count;
            for (int64_t u; (u = next[p].fetch_add(1, std::memory_order_relaxed)) < units;) {
                const int64_t i0 = slots > 0 ? count * u / slots : u, i1 = slots > 0 ? count * (u + 1) / slots : u + 1;
                for (int64_t i = i0; i < i1; ++i) {
                    const int64_t oh0 = (p + phases * (i % per_sample)) * s.rows;
                    body(i / per_sample, oh0, std::min(oh0 + s.rows, g.OH), col, slots > 0 ? u : team.thread);
                }
            }
        }
    });
}

// The memory a weight gradient's sums over runs of items may take.
constexpr int64_t kSlotBytes = int64_t(16) << 20;

// Runs of items a weight gradient sums apart (for_items' slots): up to four
// for each thread, so that the threads share them out as they come free, as
// many as kSlotBytes holds but never fewer than one per thread (the sums a
// fixed share per thread took); one alone.
int64_t sum_slots(const ConvSplit& s, int64_t sum_bytes) {
    if (s.threads <= 1) return 1;
    const int64_t fit = kSlotBytes / std::max<int64_t>(sum_bytes, 1);
    return std::max<int64_t>(1, std::min(std::clamp(fit, s.threads, 4 * s.threads), s.items));
}

// Float32 convolutions of stride 1 and one group run as sums over the
// kernel's taps (conv_taps.h) where the CPU has AVX-512.
template <class T>
bool on_taps(const ConvGeom& g, conv_taps::Geometry& t) {
    if constexpr (!std::is_same_v<T, float>) {
        return false;
    } else {
        if (g.G != 1 || g.sh != 1 || g.sw != 1 || g.direct()) return false;
        t = {g.N, g.C, g.H, g.W, g.O, g.kh, g.kw, g.dh, g.dw, g.ph, g.pw, g.OH, g.OW};
        return conv_taps::usable(t);
    }
}

// Float32 convolutions of one group run on the core's packed product where
// the CPU has AVX2 and FMA, their columns built straight from the input: an
// item's input rows are first split into the stride's phases, plane (c, a, b)
// holding the padded input at (r sh + a, q sw + b), so that every row of
// columns is a contiguous run of one plane, whatever the stride and
// dilation. The forward writes the product's packed panels from them, the
// weight gradient its left operand: no strided gather per row of columns, no
// column matrix or weight packed again by BLAS on every item (one thread,
// 3x3 64 -> 64 on [32, 64, 56, 56]: forward 3-6 %, weight gradient ~15 %
// faster than BLAS on columns; 512 -> 512 on 7x7: 1.1-2.5x).
struct PhasePlanes {
    int64_t halo = 0, rows = 0, width = 0, count = 0;  // plane rows past an item's, rows and width of a plane
    std::vector<int64_t> start;                        // row k of the columns: its first value's offset
    int64_t floats() const { return count * rows * width; }
};

// Values of the planes of an item of `item_rows` output rows, saturated.
int64_t plane_floats(const ConvGeom& g, int64_t item_rows) {
    const int64_t rows = item_rows + (g.kh - 1) * g.dh / g.sh, width = g.OW + (g.kw - 1) * g.dw / g.sw;
    return saturating_mul(saturating_mul(saturating_mul(g.C, g.sh), g.sw), saturating_mul(rows, width));
}

PhasePlanes phase_planes(const ConvGeom& g, int64_t item_rows) {
    PhasePlanes p;
    p.halo = (g.kh - 1) * g.dh / g.sh;
    p.rows = item_rows + p.halo;
    p.width = g.OW + (g.kw - 1) * g.dw / g.sw;
    p.count = g.C * g.sh * g.sw;
    p.start.resize(size_t(g.K()));
    for (int64_t c = 0; c < g.C; ++c)
        for (int64_t i = 0; i < g.kh; ++i)
            for (int64_t j = 0; j < g.kw; ++j) {
                const int64_t plane = (c * g.sh + i * g.dh % g.sh) * g.sw + j * g.dw % g.sw;
                p.start[size_t((c * g.kh + i) * g.kw + j)] =
                    (plane * p.rows + i * g.dh / g.sh) * p.width + j * g.dw / g.sw;
            }
    return p;
}

// d[q] = s[2 q] for q < n (the planes of a stride of 2), reading no further than s[2 n - 2].
__attribute__((target("avx2"))) void every_second(float* d, const float* s, int64_t n) {
    int64_t q = 0;
    for (; q + 8 < n; q += 8) {
        const __m256 e = _mm256_shuffle_ps(_mm256_loadu_ps(s + 2 * q), _mm256_loadu_ps(s + 2 * q + 8), 0x88);
        _mm256_storeu_ps(d + q, _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(e), 0xD8)));
    }
    for (; q < n; ++q) d[q] = s[2 * q];
}

// The planes of the output rows from oh0 on (`rows` of them) of one sample x [C, H, W].
void fill_planes(const float* x, const ConvGeom& g, const PhasePlanes& p, int64_t oh0, int64_t rows, float* dst) {
    // The input rows of the channel after next come from memory while this
    // one is copied: a channel's few rows are too short a stream for the
    // hardware to fetch them ahead (3x3, 64 channels on 56x56: 6.7 -> 4.6 ms a call).
    constexpr int64_t kAhead = 2;
    const int64_t lo = std::clamp<int64_t>(oh0 * g.sh - g.ph, 0, g.H);
    const int64_t hi = std::clamp<int64_t>((oh0 + rows + p.halo) * g.sh - g.ph, lo, g.H);
    const int64_t ahead_bytes = (hi - lo) * g.W * int64_t(sizeof(float));
    for (int64_t c = 0; c < g.C; ++c) {
        if (c + kAhead < g.C) {
            const char* next = reinterpret_cast<const char*>(x + ((c + kAhead) * g.H + lo) * g.W);
            for (int64_t off = 0; off < ahead_bytes; off += 64) _mm_prefetch(next + off, _MM_HINT_T0);
        }
        for (int64_t a = 0; a < g.sh; ++a)
            for (int64_t b = 0; b < g.sw; ++b) {
                float* plane = dst + ((c * g.sh + a) * g.sw + b) * p.rows * p.width;
                int64_t q0, q1;
                valid_range(g.W, g.sw, b - g.pw, p.width, q0, q1);
                for (int64_t r = 0; r < rows + p.halo; ++r) {
                    float* d = plane + r * p.width;
                    const int64_t ih = (oh0 + r) * g.sh + a - g.ph;
                    if (ih < 0 || ih >= g.H) {
                        std::fill(d, d + p.width, 0.0f);
                        continue;
                    }
                    const float* xr = x + (c * g.H + ih) * g.W + b - g.pw;
                    std::fill(d, d + q0, 0.0f);
                    if (g.sw == 1)
                        copy_row(d + q0, xr + q0, q1 - q0);
                    else if (g.sw == 2)
                        every_second(d + q0, xr + 2 * q0, q1 - q0);
                    else
                        for (int64_t q = q0; q < q1; ++q) d[q] = xr[q * g.sw];
                    std::fill(d + q1, d + p.width, 0.0f);
                }
            }
    }
}

// d[0, n) <- s[0, n) a vector at a time.
__attribute__((target("avx2"))) inline void copy_floats(float* d, const float* s, int64_t n) {
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(d + i, _mm256_loadu_ps(s + i));
    if (i < n) {
        const __m256i m = _mm256_cmpgt_epi32(_mm256_set1_epi32(int(n - i)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
        _mm256_maskstore_ps(d + i, m, _mm256_maskload_ps(s + i, m));
    }
}

// The packed panels of the rows [k0, k0 + kc) of an item's columns [K,
// cols] from its planes, as one depth block: panel j's lanes are the item's
// output pixels [24 j, 24 j + 24), in runs along output rows, the lanes past
// `cols` zero. Row by row across the panels: each row of the planes is read
// once, in order, where panel by panel the planes left L1 for every panel
// (the packing took 13 of the 100 ms of a 3x3 64 -> 64 forward on [32, 64,
// 56, 56]).
__attribute__((target("avx2"))) void fill_panels(const float* planes, const PhasePlanes& pl, const ConvGeom& g,
                                                 int64_t cols, int64_t k0, int64_t kc, float* panels) {
    constexpr int64_t P = blas::kPackedPanel;
    struct Run {
        int64_t to, from, len;  // lanes [to, to + len) of the row's panels (from panel 0) from the plane row + from
    };
    std::vector<Run> whole, parts;  // runs of one full panel; the others
    for (int64_t p = 0; p < cols;) {
        const int64_t r = p / g.OW, ow = p % g.OW, lane = p % P;
        const Run run{p / P * kc * P + lane, r * pl.width + ow, std::min({cols - p, g.OW - ow, P - lane})};
        (run.len == P ? whole : parts).push_back(run);
        p += run.len;
    }
    const int64_t tail = cols % P, last = cols / P * kc * P;  // lanes of the last panel past `cols`
    for (int64_t k = k0; k < k0 + kc; ++k) {
        const float* src = planes + pl.start[size_t(k)];
        float* d = panels + (k - k0) * P;
        for (const Run& u : whole) {
            const float* r = src + u.from;
            _mm256_storeu_ps(d + u.to, _mm256_loadu_ps(r));
            _mm256_storeu_ps(d + u.to + 8, _mm256_loadu_ps(r + 8));
            _mm256_storeu_ps(d + u.to + 16, _mm256_loadu_ps(r + 16));
        }
        for (const Run& u : parts) copy_floats(d + u.to, src + u.from, u.len);
        if (tail) std::fill(d + last + tail, d + last + P, 0.0f);
    }
}

// The rows [k0, k1) of an item's columns [K, rows * OW], row-major, from its planes.
__attribute__((target("avx2"))) void fill_columns(const float* planes, const PhasePlanes& pl, const ConvGeom& g,
                                                  int64_t rows, int64_t k0, int64_t k1, float* col) {
    const int64_t cols = rows * g.OW;
    for (int64_t k = k0; k < k1; ++k)
        for (int64_t r = 0; r < rows; ++r)
            copy_floats(col + (k - k0) * cols + r * g.OW, planes + pl.start[size_t(k)] + r * pl.width, g.OW);
}

// Where the stride and the padding go far past the kernel, most phases are
// never read: such planes, more than a few times the columns, are not made.
bool on_planes(const ConvGeom& g) {
    if (g.G != 1 || g.direct() || !blas::packed_gemm_available()) return false;
    const int64_t rows = conv_split<float>(g, g.O * g.K() * g.OW).rows;
    return plane_floats(g, rows) <= 4 * g.K() * rows * g.OW;
}

// Values of an item's planes and of one depth block of its columns in the
// packed layout.
int64_t plane_scratch(const ConvGeom& g, const ConvSplit& s) {
    constexpr int64_t P = blas::kPackedPanel;
    return phase_planes(g, s.rows).floats() + std::min(g.K(), blas::kPackedDepth) * ((s.rows * g.OW + P - 1) / P * P);
}

void planes_forward(const float* x, const float* w, const float* b, float* y, const ConvGeom& g) {
    const int64_t K = g.K(), ohw = g.OHW();
    const ConvSplit s = conv_split<float>(g, g.O * K * g.OW);
    const PhasePlanes pl = phase_planes(g, s.rows);
    for_items<float>(g, s, false, [&](int64_t n, int64_t oh0, int64_t oh1, float* buf, int64_t) {
        const int64_t cols = (oh1 - oh0) * g.OW;
        float* planes = buf;
        float* panels = buf + pl.floats();
        fill_planes(x + n * g.C * g.HW(), g, pl, oh0, oh1 - oh0, planes);
        float* dst = y + n * g.O * ohw + oh0 * g.OW;
        // a depth block at a time, built and multiplied while it is in L2: the
        // whole packing of a 3x3, 64-channel item (276 KB) with its planes and
        // the weight overran it
        for (int64_t k0 = 0; k0 < K; k0 += blas::kPackedDepth) {
            const int64_t kc = std::min(blas::kPackedDepth, K - k0);
            fill_panels(planes, pl, g, cols, k0, kc, panels);
            blas::packed_gemm(g.O, w + k0, K, blas::PackedMatrix(kc, cols, panels), dst, ohw, k0 ? 1.0f : 0.0f);
        }
        if (b)
            for (int64_t o = 0; o < g.O; ++o) {
                float* row = dst + o * ohw;
                for (int64_t p = 0; p < cols; ++p) row[p] += b[o];
            }
    }, plane_scratch(g, s));
}

// gw^T [K, O] summed over an item at a time: its columns [K, pixels] (read
// in place by the product) times its output gradient transposed, which is
// the operand packed.
void planes_weight_grad(const float* x, const float* gy, float* gw, const ConvGeom& g) {
    constexpr int64_t P = blas::kPackedPanel;
    const int64_t K = g.K(), ohw = g.OHW(), wsize = g.O * K;
    // items of at least a depth block of pixels: each tile of the sums then
    // adds a deep product instead of a shallow one
    const ConvSplit s = conv_split<float>(g, g.O * K * g.OW, blas::kPackedDepth / std::max<int64_t>(g.OW, 1));
    const PhasePlanes pl = phase_planes(g, s.rows);
    const int64_t item_cols = s.rows * g.OW;
    // the columns a block of rows at a time, built and multiplied while they
    // are in L2 with the sums they add to (all 576 rows of a 3x3, 64-channel
    // item, 258 KB, and those sums overran it)
    constexpr int64_t kRows = 128;
    const int64_t col_rows = std::min(K, kRows);
    const int64_t per_thread = pl.floats() + col_rows * item_cols + item_cols * ((g.O + P - 1) / P * P);
    // One sum per run of items, the sums added in run order.
    const int64_t slots = sum_slots(s, wsize * int64_t(sizeof(float)));
    std::vector<float> sums(size_t(slots * wsize), 0.0f);
    for_items<float>(g, s, false, [&](int64_t n, int64_t oh0, int64_t oh1, float* buf, int64_t slot) {
        const int64_t rows = oh1 - oh0, cols = rows * g.OW;
        float* planes = buf;
        float* col = planes + pl.floats();
        float* packed = col + col_rows * item_cols;
        fill_planes(x + n * g.C * g.HW(), g, pl, oh0, rows, planes);
        blas::PackedMatrix gt(cols, g.O, packed);
        gt.pack(true, gy + n * g.O * ohw + oh0 * g.OW, ohw);
        for (int64_t k0 = 0; k0 < K; k0 += kRows) {
            const int64_t k1 = std::min(K, k0 + kRows);
            fill_columns(planes, pl, g, rows, k0, k1, col);
            blas::packed_gemm(k1 - k0, col, cols, gt, sums.data() + slot * wsize + k0 * g.O, g.O, 1.0f);
        }
    }, per_thread, slots);
    // Row k of the runs' sums [K, O] added in run order into the first run's,
    // then written as column k of gw [O, K]: each sum is read once, in order.
    const int64_t team = threads_for_work(saturating_mul(slots, wsize), K);
    parallel_for(0, K, (K + team - 1) / team, [&](int64_t k0, int64_t k1) {
        for (int64_t k = k0; k < k1; ++k) {
            float* v = sums.data() + k * g.O;
            for (int64_t t = 1; t < slots; ++t) {
                const float* add = v + t * wsize;
                for (int64_t o = 0; o < g.O; ++o) v[o] += add[o];
            }
            for (int64_t o = 0; o < g.O; ++o) gw[o * K + k] = v[o];
        }
    });
}

template <class T>
void conv_forward_kernel(const T* x, const T* w, const T* b, T* y, const ConvGeom& g) {
    if constexpr (std::is_same_v<T, float>) {
        conv_taps::Geometry t;
        if (on_taps<T>(g, t)) return conv_taps::forward(x, w, b, y, t);
        if (on_planes(g)) return planes_forward(x, w, b, y, g);
    }
    const int64_t K = g.K(), ohw = g.OHW(), Og = g.Og();
    const ConvSplit s = conv_split<T>(g, g.O * K * g.OW);
    for_items<T>(g, s, false, [&](int64_t n, int64_t oh0, int64_t oh1, T* col, int64_t) {
        const int64_t cols = (oh1 - oh0) * g.OW;
        for (int64_t grp = 0; grp < g.G; ++grp) {
            const T* xin = x + (n * g.C + grp * g.Cg()) * g.HW();
            const T* src = xin + oh0 * g.OW;
            if (!g.direct()) {
                im2col(xin, col, g, oh0, oh1);
                src = col;
            }
            T* dst = y + (n * g.O + grp * Og) * ohw + oh0 * g.OW;
            gemm(CblasNoTrans, CblasNoTrans, Og, cols, K, w + grp * Og * K, K, src, g.direct() ? ohw : cols, T(0),
                 dst, ohw);
            if (b)
                for (int64_t o = 0; o < Og; ++o) {
                    const T bo = b[grp * Og + o];
                    T* row = dst + o * ohw;
                    for (int64_t p = 0; p < cols; ++p) row[p] += bo;
                }
        }
    });
}

// The input gradient of a stride-1 convolution of one group is itself a
// forward convolution: of gy [N, O, OH, OW], padded low by the kernel's
// extent less the forward's padding, with the flipped kernel wf [C, O, kh,
// kw] = w [O, C, kh - 1 - i, kw - 1 - j]. On the planes that needs no column
// matrix, no col2im's scatter-add, no zeroed gx and no barrier between items
// of two parities; each element of gx is one item's sum, the same at any
// thread count. False where that geometry does not run on the planes.
bool planes_input_grad(const float* gy, const float* w, float* gx, const ConvGeom& g) {
    if (g.G != 1 || g.sh != 1 || g.sw != 1 || g.direct() || g.ph > (g.kh - 1) * g.dh || g.pw > (g.kw - 1) * g.dw)
        return false;
    ConvGeom f = g;
    f.C = g.O, f.H = g.OH, f.W = g.OW, f.O = g.C, f.OH = g.H, f.OW = g.W;
    f.ph = (g.kh - 1) * g.dh - g.ph, f.pw = (g.kw - 1) * g.dw - g.pw;
    const int64_t taps = g.kh * g.kw;
    // Only the column buffer's size differs from the checked geometry's:
    // one that finish() would refuse stays on the columns.
    if (saturating_mul(g.O * taps, std::max(g.HW(), g.OHW())) > INT_MAX) return false;
    f.finish("conv_transpose2d");
    if (!on_planes(f)) return false;
    std::vector<float> wf(size_t(g.C * g.O * taps));
    for (int64_t o = 0; o < g.O; ++o)
        for (int64_t c = 0; c < g.C; ++c)
            for (int64_t t = 0; t < taps; ++t)
                wf[size_t((c * g.O + o) * taps + t)] = w[(o * g.C + c) * taps + taps - 1 - t];
    planes_forward(gy, wf.data(), nullptr, gx, f);
    return true;
}

template <class T>
void conv_input_grad_kernel(const T* gy, const T* w, T* gx, const ConvGeom& g) {
    if constexpr (std::is_same_v<T, float>) {
        conv_taps::Geometry t;
        if (on_taps<T>(g, t)) return conv_taps::input_grad(gy, w, gx, t);
        if (planes_input_grad(gy, w, gx, g)) return;
    }
    const int64_t K = g.K(), ohw = g.OHW(), Og = g.Og();
    const ConvSplit s = conv_split<T>(g, g.O * K * g.OW, g.direct() ? 1 : (g.kh - 1) * g.dh / g.sh);
    if (!g.direct())
        parallel_for(0, g.N * g.C * g.HW(), kGrainSize,
                     [&](int64_t i0, int64_t i1) { std::fill(gx + i0, gx + i1, T(0)); });
    for_items<T>(g, s, !g.direct(), [&](int64_t n, int64_t oh0, int64_t oh1, T* col, int64_t) {
        const int64_t cols = (oh1 - oh0) * g.OW;
        for (int64_t grp = 0; grp < g.G; ++grp) {
            const T* gout = gy + (n * g.O + grp * Og) * ohw + oh0 * g.OW;
            T* gxin = gx + (n * g.C + grp * g.Cg()) * g.HW();
            if (g.direct()) {  // the columns are the input gradient's own rows
                gemm(CblasTrans, CblasNoTrans, K, cols, Og, w + grp * Og * K, K, gout, ohw, T(0), gxin + oh0 * g.OW,
                     ohw);
                continue;
            }
            gemm(CblasTrans, CblasNoTrans, K, cols, Og, w + grp * Og * K, K, gout, ohw, T(0), col, cols);
            col2im(col, gxin, g, oh0, oh1);
        }
    });
}

template <class T>
void conv_weight_grad_kernel(const T* x, const T* gy, T* gw, const ConvGeom& g) {
    if constexpr (std::is_same_v<T, float>) {
        conv_taps::Geometry t;
        if (on_taps<T>(g, t)) return conv_taps::weight_grad(x, gy, gw, t);
        if (on_planes(g)) return planes_weight_grad(x, gy, gw, g);
    }
    const int64_t K = g.K(), ohw = g.OHW(), Og = g.Og(), wsize = g.O * K;
    const ConvSplit s = conv_split<T>(g, g.O * K * g.OW);
    // One sum per run of items, the sums added in run order.
    const int64_t slots = sum_slots(s, wsize * int64_t(sizeof(T)));
    std::vector<T> partial(size_t((slots - 1) * wsize), T(0));
    std::fill(gw, gw + wsize, T(0));
    for_items<T>(g, s, false, [&](int64_t n, int64_t oh0, int64_t oh1, T* col, int64_t slot) {
        T* acc = slot == 0 ? gw : partial.data() + (slot - 1) * wsize;
        const int64_t cols = (oh1 - oh0) * g.OW;
        for (int64_t grp = 0; grp < g.G; ++grp) {
            const T* xin = x + (n * g.C + grp * g.Cg()) * g.HW();
            const T* src = xin + oh0 * g.OW;
            if (!g.direct()) {
                im2col(xin, col, g, oh0, oh1);
                src = col;
            }
            gemm(CblasNoTrans, CblasTrans, Og, K, cols, gy + (n * g.O + grp * Og) * ohw + oh0 * g.OW, ohw, src,
                 g.direct() ? ohw : cols, T(1), acc + grp * Og * K, K);
        }
    }, -1, slots);
    if (slots <= 1) return;
    const int64_t team = threads_for_work(saturating_mul(slots - 1, wsize), wsize);
    parallel_for(0, wsize, (wsize + team - 1) / team, [&](int64_t j0, int64_t j1) {
        for (int64_t t = 1; t < slots; ++t) {
            const T* p = partial.data() + (t - 1) * wsize;
            for (int64_t j = j0; j < j1; ++j) gw[j] += p[j];
        }
    });
}

// ---- the three recorded ops ----------------------------------------------------

Tensor conv_apply(const Tensor& x, const Tensor& w, const Tensor& b, const ConvGeom& g);
Tensor conv_input_grad(const Tensor& gy, const Tensor& w, const ConvGeom& g);
Tensor conv_weight_grad(const Tensor& x, const Tensor& gy, const ConvGeom& g);

Tensor conv_apply(const Tensor& x, const Tensor& w, const Tensor& b, const ConvGeom& g) {
    Tensor out = empty(g.y_shape(), x.dtype(), x.device());
    {
        const Tensor xc = contiguous(x), wc = contiguous(w), bc = b.defined() ? contiguous(b) : Tensor();
        dispatch<kConvTypes>(x.dtype(), "conv2d", [&](auto tag) {
            using T = typename decltype(tag)::type;
            conv_forward_kernel<T>(xc.data_as<T>(), wc.data_as<T>(), bc.defined() ? bc.data_as<T>() : nullptr,
                                   out.data_as<T>(), g);
        });
    }
    if (needs_grad({&x, &w, &b}))
        record("conv2d", {&out}, {x, w, b}, [x, w, has_b = b.defined(), g](const GradList& gr) -> GradList {
            const Tensor& gy = gr[0];
            return {x.requires_grad() ? conv_input_grad(gy, w, g) : Tensor(),
                    w.requires_grad() ? conv_weight_grad(x, gy, g) : Tensor(),
                    has_b ? sum(gy, {0, 2, 3}, false) : Tensor()};
        });
    return out;
}

Tensor conv_input_grad(const Tensor& gy, const Tensor& w, const ConvGeom& g) {
    Tensor out = empty(g.x_shape(), gy.dtype(), gy.device());
    {
        const Tensor gc = contiguous(gy), wc = contiguous(w);
        dispatch<kConvTypes>(gy.dtype(), "conv_transpose2d", [&](auto tag) {
            using T = typename decltype(tag)::type;
            conv_input_grad_kernel<T>(gc.data_as<T>(), wc.data_as<T>(), out.data_as<T>(), g);
        });
    }
    if (needs_grad({&gy, &w}))
        record("conv_transpose2d", {&out}, {gy, w}, [gy, w, g](const GradList& gr) -> GradList {
            const Tensor& u = gr[0];
            return {gy.requires_grad() ? conv_apply(u, w, Tensor(), g) : Tensor(),
                    w.requires_grad() ? conv_weight_grad(u, gy, g) : Tensor()};
        });
    return out;
}

Tensor conv_weight_grad(const Tensor& x, const Tensor& gy, const ConvGeom& g) {
    Tensor out = empty(g.w_shape(), x.dtype(), x.device());
    {
        const Tensor xc = contiguous(x), gc = contiguous(gy);
        dispatch<kConvTypes>(x.dtype(), "conv2d weight gradient", [&](auto tag) {
            using T = typename decltype(tag)::type;
            conv_weight_grad_kernel<T>(xc.data_as<T>(), gc.data_as<T>(), out.data_as<T>(), g);
        });
    }
    if (needs_grad({&x, &gy}))
        record("conv2d_weight_grad", {&out}, {x, gy}, [x, gy, g](const GradList& gr) -> GradList {
            const Tensor& v = gr[0];
            return {x.requires_grad() ? conv_input_grad(gy, v, g) : Tensor(),
                    gy.requires_grad() ? conv_apply(x, v, Tensor(), g) : Tensor()};
        });
    return out;
}

// ---- argument checks and geometry -------------------------------------------------

Tensor absent_if_empty(const Tensor& b) { return b.defined() && b.numel() > 0 ? b : Tensor(); }

// An input of another dtype than the layer's weights is, as a rule, a float64
// array met by float32 weights: the message says how to make them meet.
std::string input_dtype_mismatch(const std::string& op, DType input, DType layer) {
    std::string text = op + ": input dtype " + dtype_name(input) + " differs from the layer's " + dtype_name(layer) +
                       ": convert the input to the layer's dtype (" +
                       (layer == DType::Float32 ? "x.float(), or " : "") + "x.astype(k" + dtype_name(layer) + "))";
    if (is_floating(input)) text += std::string(" or build the layer with dtype=k") + dtype_name(input);
    return text;
}

void check_same_dtype(const Tensor& x, const Tensor& w, const Tensor& b, const std::string& op) {
    if (w.dtype() != x.dtype() && (!b.defined() || b.dtype() == w.dtype()))
        throw TypeError(input_dtype_mismatch(op, x.dtype(), w.dtype()));
    if (w.dtype() != x.dtype() || (b.defined() && b.dtype() != x.dtype()))
        throw TypeError(op + ": input, weight and bias must have the same dtype, got " + dtype_name(x.dtype()) +
                        ", " + dtype_name(w.dtype()) + (b.defined() ? std::string(", ") + dtype_name(b.dtype()) : ""));
    if (!is_floating(x.dtype()))
        throw TypeError(op + ": unsupported dtype " + dtype_name(x.dtype()) + " (float32, float64 or bfloat16)");
}

void check_padding(const Padding& p, int n, const std::string& op) {
    if (p.kind != Padding::Amounts) return;
    per_axis(p.amounts, n, "padding", op, 0);
}

struct ConvArgs {
    std::array<int64_t, 2> stride, dilation;
    int64_t groups;
};

// Checks a convolution whose input has C channels and whose weight is
// [O, C/groups, kh, kw]; `out_channels`/`kernel_size` must match it.
ConvArgs check_conv(const std::string& op, int n, int64_t C, const Tensor& w, const Tensor& b, int64_t out_channels,
                    int64_t bias_len, const std::vector<int64_t>& kernel_size, const std::vector<int64_t>& stride,
                    const Padding& padding, int64_t groups, const std::vector<int64_t>& dilation) {
    if (groups < 1) throw ValueError(op + ": groups must be positive, got " + str(groups));
    if (out_channels != bias_len)
        throw ValueError(op + ": out_channels " + str(out_channels) + " does not match the weight shape " +
                         shape_str(w.shape()));
    if (C < 1 || w.size(0) < 1) throw ValueError(op + ": input and weight need at least one channel");
    const auto k = per_axis(kernel_size, n, "kernel_size", op, 1);
    for (int ax = 0; ax < n; ++ax)
        if (k[size_t(ax)] != w.size(w.dim() - n + ax))
            throw ValueError(op + ": kernel_size does not match the weight shape " + shape_str(w.shape()));
    if (C % groups != 0 || out_channels % groups != 0)
        throw ValueError(op + ": input channels " + str(C) + " and output channels " + str(out_channels) +
                         " must both be divisible by groups " + str(groups));
    if (b.defined() && (b.dim() != 1 || b.size(0) != bias_len))
        throw ValueError(op + ": bias must have shape [" + str(bias_len) + "], got " + shape_str(b.shape()));
    check_padding(padding, n, op);
    ConvArgs a;
    a.stride = per_axis(stride, n, "stride", op, 1);
    a.dilation = per_axis(dilation, n, "dilation", op, 1);
    a.groups = groups;
    if (n == 1) {  // the 1-D case runs as 2-D over a height of one
        a.stride = {1, a.stride[0]};
        a.dilation = {1, a.dilation[0]};
    }
    return a;
}

Padding padding_2d(const Padding& p, int n) {
    if (n == 2 || p.kind != Padding::Amounts) return p;
    return Padding{Padding::Amounts, {0, p.amounts[0]}};
}

Tensor conv_nd(const std::string& op, int n, const Tensor& x_in, const Tensor& w_in, const Tensor& bias,
               int64_t out_channels, const std::vector<int64_t>& kernel_size, const std::vector<int64_t>& stride,
               const Padding& padding, int64_t groups, const std::vector<int64_t>& dilation) {
    const Tensor b = absent_if_empty(bias);
    if (x_in.dim() != n + 2 || w_in.dim() != n + 2)
        throw ValueError(op + ": expected a " + str(n + 2) + "-D input and weight, got shapes " +
                         shape_str(x_in.shape()) + " and " + shape_str(w_in.shape()));
    check_same_dtype(x_in, w_in, b, op);
    const ConvArgs a = check_conv(op, n, x_in.size(1), w_in, b, out_channels, w_in.size(0), kernel_size, stride,
                                  padding, groups, dilation);
    if (w_in.size(1) * groups != x_in.size(1))
        throw ValueError(op + ": the weight " + shape_str(w_in.shape()) + " with groups=" + str(groups) +
                         " expects " + str(w_in.size(1) * groups) + " input channels, got " + str(x_in.size(1)));
    const Tensor x = n == 1 ? reshape(x_in, {x_in.size(0), x_in.size(1), 1, x_in.size(2)}) : x_in;
    const Tensor w = n == 1 ? reshape(w_in, {w_in.size(0), w_in.size(1), 1, w_in.size(2)}) : w_in;
    const Padding p = padding_2d(padding, n);
    ConvGeom g{};
    g.N = x.size(0), g.C = x.size(1), g.H = x.size(2), g.W = x.size(3);
    g.O = w.size(0), g.G = groups, g.kh = w.size(2), g.kw = w.size(3);
    g.sh = a.stride[0], g.sw = a.stride[1], g.dh = a.dilation[0], g.dw = a.dilation[1];
    const int64_t keh = layer::kernel_extent(g.kh, g.dh, op), kew = layer::kernel_extent(g.kw, g.dw, op);
    const auto padh = axis_padding(p, 0, g.H, keh, g.sh), padw = axis_padding(p, 1, g.W, kew, g.sw);
    g.ph = padh[0], g.pw = padw[0];
    g.OH = out_length(g.H, padh[0], padh[1], keh, g.sh, op);
    g.OW = out_length(g.W, padw[0], padw[1], kew, g.sw, op);
    g.finish(op);
    if (x_in.dtype() == DType::BFloat16) {
        const Tensor bf = b.defined() ? astype(b, DType::Float32) : Tensor();
        return astype(conv_nd(op, n, astype(x_in, DType::Float32), astype(w_in, DType::Float32), bf, out_channels,
                              kernel_size, stride, padding, groups, dilation),
                      DType::BFloat16);
    }
    Tensor out = conv_apply(x, w, b, g);
    return n == 1 ? reshape(out, {g.N, g.O, g.OW}) : out;
}

}  // namespace

Padding padding_from_text(const std::string& text, const char* op) {
    if (text == "valid" || text == "none") return {Padding::Valid, {}};
    if (text == "same") return {Padding::Same, {}};
    throw ValueError(std::string(op) + ": padding must be \"valid\", \"same\" or amounts, got \"" + text + "\"");
}

Tensor linear(const Tensor& x, const Tensor& weight, const Tensor& bias) {
    const Tensor b = absent_if_empty(bias);
    if (weight.dim() != 2) throw ValueError("linear: weight must be 2-D [out, in], got " + shape_str(weight.shape()));
    if (x.dim() < 1 || x.size(x.dim() - 1) != weight.size(1))
        throw ValueError("linear: input " + shape_str(x.shape()) + " does not end in the weight's " +
                         str(weight.size(1)) + " input features");
    if (b.defined() && (b.dim() != 1 || b.size(0) != weight.size(0)))
        throw ValueError("linear: bias must have shape [" + str(weight.size(0)) + "], got " + shape_str(b.shape()));
    if (weight.dtype() != x.dtype() && (!b.defined() || b.dtype() == weight.dtype()))
        throw TypeError(input_dtype_mismatch("linear", x.dtype(), weight.dtype()));
    if (b.defined() && b.dtype() != x.dtype())
        throw TypeError(std::string("linear: bias dtype ") + dtype_name(b.dtype()) + " differs from input dtype " +
                        dtype_name(x.dtype()));
    Tensor y = matmul(x, transpose(weight, 0, 1));
    return b.defined() ? add(y, b) : y;
}

Tensor linear_backward(const Tensor& weight, const Tensor& data, const Tensor& g, int64_t dim) {
    if (dim < 0 || dim > 2) throw ValueError("_Linear._backward: dim must be 0, 1 or 2, got " + str(dim));
    if (weight.dim() != 2)
        throw ValueError("_Linear._backward: weight must be 2-D [out, in], got " + shape_str(weight.shape()));
    const int64_t out = weight.size(0), in = weight.size(1);
    if (g.dim() < 1 || g.size(g.dim() - 1) != out)
        throw ValueError("_Linear._backward: gradient " + shape_str(g.shape()) + " does not end in the weight's " +
                         str(out) + " output features");
    const GradModeGuard no_grad(false);
    const int64_t rows = g.numel() / std::max<int64_t>(out, 1);
    const Tensor g2 = contiguous(reshape(g, {rows, out}));
    if (dim == 2) return sum(g2, {0}, false);
    if (data.dim() < 1 || data.size(data.dim() - 1) != in || data.numel() != rows * in)
        throw ValueError("_Linear._backward: input " + shape_str(data.shape()) + " does not match " + str(rows) +
                         " gradient rows of " + str(in) + " input features");
    if (dim == 0) return contiguous(reshape(mm(g2, weight), std::vector<int64_t>(data.shape().begin(), data.shape().end())));
    return mm(transpose(g2, 0, 1), contiguous(reshape(data, {rows, in})));
}

Tensor conv2d(const Tensor& x, const Tensor& weight, const Tensor& bias, int64_t out_channels,
              const std::vector<int64_t>& kernel_size, const std::vector<int64_t>& stride, const Padding& padding,
              int64_t groups, const std::vector<int64_t>& dilation) {
    return conv_nd("conv2d", 2, x, weight, bias, out_channels, kernel_size, stride, padding, groups, dilation);
}

Tensor conv1d(const Tensor& x, const Tensor& weight, const Tensor& bias, int64_t out_channels,
              const std::vector<int64_t>& kernel_size, const std::vector<int64_t>& stride, const Padding& padding,
              int64_t groups, const std::vector<int64_t>& dilation) {
    return conv_nd("conv1d", 1, x, weight, bias, out_channels, kernel_size, stride, padding, groups, dilation);
}

Tensor conv_transpose2d(const Tensor& x, const Tensor& weight, const Tensor& bias, int64_t out_channels,
                        const std::vector<int64_t>& kernel_size, const std::vector<int64_t>& stride,
                        const Padding& padding, int64_t groups, const std::vector<int64_t>& dilation,
                        const std::vector<int64_t>& out_padding) {
    const std::string op = "conv_transpose2d";
    const Tensor b = absent_if_empty(bias);
    if (x.dim() != 4 || weight.dim() != 4)
        throw ValueError(op + ": expected a 4-D input and weight, got shapes " + shape_str(x.shape()) + " and " +
                         shape_str(weight.shape()));
    check_same_dtype(x, weight, b, op);
    const int64_t channels = checked_mul(weight.size(1), groups, op.c_str(), "groups");
    const ConvArgs a = check_conv(op, 2, x.size(1), weight, b, out_channels, channels, kernel_size, stride, padding,
                                  groups, dilation);
    if (weight.size(0) != x.size(1))
        throw ValueError(op + ": the weight " + shape_str(weight.shape()) + " expects " + str(weight.size(0)) +
                         " input channels, got " + str(x.size(1)));
    const auto op_pad = per_axis(out_padding.empty() ? std::vector<int64_t>{0} : out_padding, 2, "out_padding", op, 0);
    // The geometry of the convolution whose input gradient this is: its
    // output is x, its input the result.
    ConvGeom g{};
    g.N = x.size(0), g.O = x.size(1), g.OH = x.size(2), g.OW = x.size(3);
    g.G = groups, g.C = weight.size(1) * groups, g.kh = weight.size(2), g.kw = weight.size(3);
    g.sh = a.stride[0], g.sw = a.stride[1], g.dh = a.dilation[0], g.dw = a.dilation[1];
    const int64_t k_eff[2] = {layer::kernel_extent(g.kh, g.dh, op), layer::kernel_extent(g.kw, g.dw, op)};
    const int64_t in[2] = {g.OH, g.OW}, s[2] = {g.sh, g.sw}, d[2] = {g.dh, g.dw};
    int64_t size[2], low[2];
    for (int ax = 0; ax < 2; ++ax) {
        if (op_pad[size_t(ax)] >= std::max(s[ax], d[ax]))
            throw ValueError(op + ": out_padding must be smaller than the stride or the dilation");
        int64_t lo, hi;
        if (padding.kind == Padding::Same) {
            // The padding conv2d "same" uses on an input of in*stride cells.
            const int64_t cells = checked_mul(in[ax], s[ax], op.c_str(), "stride");
            const auto p = axis_padding(padding, ax, cells, k_eff[ax], s[ax]);
            lo = p[0], hi = p[1];
            size[ax] = checked_add(cells, op_pad[size_t(ax)], op.c_str(), "out_padding");
        } else {
            const auto p = axis_padding(padding, ax, 0, k_eff[ax], s[ax]);
            lo = p[0], hi = p[1];
            // (in - 1)*stride - 2*pad + k_eff + out_padding, every step checked.
            const int64_t spread = checked_mul(in[ax] - 1, s[ax], op.c_str(), "stride");
            const int64_t full = checked_add(checked_add(spread, k_eff[ax], op.c_str(), "dilation"), op_pad[size_t(ax)],
                                             op.c_str(), "out_padding");
            size[ax] = checked_add(checked_add(full, -lo, op.c_str(), "padding"), -hi, op.c_str(), "padding");
        }
        if (size[ax] < 1) throw ValueError(op + ": the output would be empty; reduce the padding");
        low[ax] = lo;
    }
    g.H = size[0], g.W = size[1], g.ph = low[0], g.pw = low[1];
    checked_numel(g.x_shape(), x.itemsize(), op.c_str(), "output shape (from the stride, padding and dilation)");
    g.finish(op);
    if (x.dtype() == DType::BFloat16) {
        const Tensor bf = b.defined() ? astype(b, DType::Float32) : Tensor();
        return astype(conv_transpose2d(astype(x, DType::Float32), astype(weight, DType::Float32), bf, out_channels,
                                       kernel_size, stride, padding, groups, dilation, out_padding),
                      DType::BFloat16);
    }
    Tensor out = conv_input_grad(x, weight, g);
    return b.defined() ? add(out, reshape(b, {1, g.C, 1, 1})) : out;
}

}  // namespace tv
