// Packed sequences and the fused LSTM cell.
//
// Packing copies whole rows (the trailing features of one time step of one
// sequence), so it serves every dtype; pack and unpack are each other's
// adjoint, and each records the other as its backward (second derivatives
// come for free).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <tuple>
#include <vector>


#include "core/checked_size.h"
#include "core/clones.h"
#include "core/parallel.h"
#include "linalg/blas.h"
#include "tensor/elementwise/elementwise_detail.h"  // vector exp and tanh (libmvec)
#include "layers/nn.h"
#include "linalg/packed_gemm.h"

namespace tv {

using nn::first_order_only;
using nn::floating_input;

namespace {

// Source/target row of step t of sequence b in a padded tensor of T steps and B sequences.
inline int64_t padded_row(int64_t t, int64_t b, int64_t T, int64_t B, bool batch_first) {
    return batch_first ? b * T + t : t * B + b;
}

// Row p of the packed layout is padded row rows[p].
std::vector<int64_t> packed_rows(const std::vector<int64_t>& batch_sizes, int64_t T, int64_t B, bool batch_first) {
    std::vector<int64_t> rows;
    for (int64_t t = 0; t < int64_t(batch_sizes.size()); ++t)
        for (int64_t b = 0; b < batch_sizes[size_t(t)]; ++b) rows.push_back(padded_row(t, b, T, B, batch_first));
    return rows;
}

// dst row rows[p] (or p) <- src row p (or rows[p]), `row_bytes` each.
void copy_rows(char* dst, const char* src, const std::vector<int64_t>& rows, int64_t row_bytes, bool scatter) {
    const int64_t n = int64_t(rows.size());
    parallel_for(0, n, std::max<int64_t>(1, kGrainSize * 4 / std::max<int64_t>(row_bytes, 1)), [&](int64_t p0, int64_t p1) {
        for (int64_t p = p0; p < p1; ++p) {
            const int64_t r = rows[size_t(p)];
            if (scatter)
                std::memcpy(dst + r * row_bytes, src + p * row_bytes, size_t(row_bytes));
            else
                std::memcpy(dst + p * row_bytes, src + r * row_bytes, size_t(row_bytes));
        }
    });
}

std::vector<int64_t> lengths_of(const std::vector<int64_t>& batch_sizes) {
    std::vector<int64_t> lengths(batch_sizes.empty() ? 0 : size_t(batch_sizes[0]), 0);
    for (int64_t bs : batch_sizes)
        for (int64_t b = 0; b < bs; ++b) ++lengths[size_t(b)];
    return lengths;
}

std::vector<int64_t> batch_sizes_of(const std::vector<int64_t>& lengths) {
    std::vector<int64_t> bs(lengths.empty() ? 0 : size_t(lengths[0]), 0);
    for (int64_t len : lengths)
        for (int64_t t = 0; t < len; ++t) ++bs[size_t(t)];
    return bs;
}

}  // namespace

std::pair<Tensor, std::vector<int64_t>> pack_padded_sequence(const Tensor& padded, const std::vector<int64_t>& lengths,
                                                             bool batch_first) {
    TV_CHECK(padded.dim() >= 2, ValueError,
             "pack_padded_sequence: expected a padded batch of at least 2 axes, got shape " + shape_str(padded.shape()));
    const int64_t T = padded.size(batch_first ? 1 : 0), B = padded.size(batch_first ? 0 : 1);
    TV_CHECK(int64_t(lengths.size()) == B, ValueError,
             "pack_padded_sequence: " + std::to_string(lengths.size()) + " lengths for a batch of " + std::to_string(B));
    for (size_t b = 0; b < lengths.size(); ++b) {
        TV_CHECK(lengths[b] >= 1 && lengths[b] <= T, ValueError,
                 "pack_padded_sequence: length " + std::to_string(lengths[b]) + " outside [1, " + std::to_string(T) + "]");
        TV_CHECK(b == 0 || lengths[b] <= lengths[b - 1], ValueError,
                 "pack_padded_sequence: lengths must be sorted in decreasing order, got " + shape_str(lengths));
    }
    const std::vector<int64_t> batch_sizes = batch_sizes_of(lengths);
    const Tensor src = contiguous(padded);
    Shape shape(padded.shape().begin() + 1, padded.shape().end());
    int64_t total = 0;
    for (int64_t len : lengths) total += len;
    shape[0] = total;
    const int64_t row_bytes = (T * B != 0 ? src.numel() / (T * B) : 0) * int64_t(src.itemsize());
    Tensor packed = empty(shape, src.dtype());
    copy_rows(packed.data(), src.data(), packed_rows(batch_sizes, T, B, batch_first), row_bytes, false);
    if (needs_grad({&padded}))
        record("pack_padded_sequence", {&packed}, {padded}, [batch_sizes, batch_first, T](const GradList& g) {
            return GradList{pad_packed_sequence(g[0], batch_sizes, batch_first, 0.0, T).first};
        });
    return {packed, batch_sizes};
}

std::pair<Tensor, std::vector<int64_t>> pad_packed_sequence(const Tensor& packed, const std::vector<int64_t>& batch_sizes,
                                                            bool batch_first, double padding_value,
                                                            std::optional<int64_t> total_length) {
    TV_CHECK(packed.dim() >= 1, ValueError, "pad_packed_sequence: packed data must have at least 1 axis");
    int64_t total = 0;
    for (size_t t = 0; t < batch_sizes.size(); ++t) {
        TV_CHECK(batch_sizes[t] >= 1 && (t == 0 || batch_sizes[t] <= batch_sizes[t - 1]), ValueError,
                 "pad_packed_sequence: batch_sizes must be positive and non-increasing, got " + shape_str(batch_sizes));
        total = checked_add(total, batch_sizes[t], "pad_packed_sequence", "sum of batch_sizes");
    }
    TV_CHECK(total == packed.size(0), ValueError,
             "pad_packed_sequence: batch_sizes sum to " + std::to_string(total) + " but the packed data has " +
                 std::to_string(packed.size(0)) + " rows");
    const int64_t steps = int64_t(batch_sizes.size());
    const int64_t T = total_length.value_or(steps);
    TV_CHECK(T >= steps, ValueError,
             "pad_packed_sequence: total_length " + std::to_string(T) + " is shorter than the longest sequence (" +
                 std::to_string(steps) + ")");
    const int64_t B = steps ? batch_sizes[0] : 0;
    Shape shape{batch_first ? B : T, batch_first ? T : B};
    shape.insert(shape.end(), packed.shape().begin() + 1, packed.shape().end());
    const std::string what = "pad_packed_sequence: total_length " + std::to_string(T) + ": padded shape";
    checked_numel(shape, packed.itemsize(), what.c_str());
    const Tensor src = contiguous(packed);
    Tensor padded = full(shape, padding_value, 0.0, src.dtype());
    const int64_t row_bytes = (total ? src.numel() / total : 0) * int64_t(src.itemsize());
    copy_rows(padded.data(), src.data(), packed_rows(batch_sizes, T, B, batch_first), row_bytes, true);
    std::vector<int64_t> lengths = lengths_of(batch_sizes);
    if (needs_grad({&packed}))
        record("pad_packed_sequence", {&padded}, {packed}, [lengths, batch_first](const GradList& g) {
            return GradList{pack_padded_sequence(g[0], lengths, batch_first).first};
        });
    return {padded, lengths};
}

// ---- LSTM cell --------------------------------------------------------------------------

namespace {

template <class M>
inline M sigm(M v) {
    return 1 / (1 + std::exp(-v));
}

// The cell step of a block of rows over w hidden units each. Row b's gate
// chunk q of x starts at b * x_row + q * x_gate (x_row 0: one row for all,
// e.g. a bias), likewise for y, the bias (chunk q at q * bias_gate; null:
// none) and the activated gates (null: not kept); the states are rows of
// state_row. A whole row of a layer has w = H; a stripe of units (one
// thread's share of a step) has w < H. The transcendentals run over the whole
// block gate by gate, in `scratch` (5 rows w), not row by row: a stripe's
// run of 17 units would leave a vector's remainder to scalar calls in every
// row, as costly as the vector part.
template <class T>
struct LstmBlock {
    using M = opmath_t<T>;
    int64_t rows, w;
    const T* x;
    int64_t x_row, x_gate;
    const T* y;
    int64_t y_row, y_gate;
    const M* bias;
    int64_t bias_gate;
    const T* c0;
    T *h, *c;
    int64_t state_row;
    M* gates;
    int64_t gates_row, gates_gate;
};

// (inlined into its caller: a call would leave the AVX2 clone for the default build)
template <class T>
TV_CLONE_INLINE void lstm_chunk_forward(const LstmBlock<T>& k, opmath_t<T>* scratch) {
    using M = opmath_t<T>;
    const int64_t w = k.w, m = k.rows * w;
    // a single row's gates are activated where they are kept
    const bool in_place = k.gates && k.rows == 1;
    M* a[4];
    for (int64_t q = 0; q < 4; ++q) a[q] = in_place ? k.gates + q * k.gates_gate : scratch + q * m;
    M* cn = scratch + 4 * m;
    for (int64_t q = 0; q < 4; ++q)
        for (int64_t b = 0; b < k.rows; ++b) {
            const T* xq = k.x + b * k.x_row + q * k.x_gate;
            const T* yq = k.y + b * k.y_row + q * k.y_gate;
            M* aq = a[q] + b * w;
            if (k.bias) {
                const M* bq = k.bias + q * k.bias_gate;
#pragma omp simd
                for (int64_t j = 0; j < w; ++j) aq[j] = M(xq[j]) + M(yq[j]) + bq[j];
            } else {
#pragma omp simd
                for (int64_t j = 0; j < w; ++j) aq[j] = M(xq[j]) + M(yq[j]);
            }
        }
    M *ai = a[0], *af = a[1], *ag = a[2], *ao = a[3];
#pragma omp simd
    for (int64_t j = 0; j < m; ++j) ai[j] = sigm(ai[j]);
#pragma omp simd
    for (int64_t j = 0; j < m; ++j) af[j] = sigm(af[j]);
#pragma omp simd
    for (int64_t j = 0; j < m; ++j) ag[j] = std::tanh(ag[j]);
#pragma omp simd
    for (int64_t j = 0; j < m; ++j) ao[j] = sigm(ao[j]);
    for (int64_t b = 0; b < k.rows; ++b) {
        const T* c0 = k.c0 + b * k.state_row;
        T* c = k.c + b * k.state_row;
        const int64_t r = b * w;
#pragma omp simd
        for (int64_t j = 0; j < w; ++j) {
            cn[r + j] = af[r + j] * M(c0[j]) + ai[r + j] * ag[r + j];
            c[j] = T(cn[r + j]);
        }
    }
#pragma omp simd
    for (int64_t j = 0; j < m; ++j) cn[j] = std::tanh(cn[j]);
    for (int64_t b = 0; b < k.rows; ++b) {
        T* h = k.h + b * k.state_row;
        const int64_t r = b * w;
#pragma omp simd
        for (int64_t j = 0; j < w; ++j) h[j] = T(ao[r + j] * cn[r + j]);
        if (k.gates && !in_place)
            for (int64_t q = 0; q < 4; ++q)
                std::memcpy(k.gates + b * k.gates_row + q * k.gates_gate, a[q] + r, size_t(w) * sizeof(M));
    }
}

template <class T>
TV_CLONE_INLINE void lstm_block_forward_impl(const LstmBlock<T>& block, opmath_t<T>* scratch) {
    // in chunks of rows whose scratch stays in L1
    const int64_t per = std::max<int64_t>(1, 512 / std::max<int64_t>(block.w, 1));
    for (int64_t b0 = 0; b0 < block.rows; b0 += per) {
        LstmBlock<T> k = block;
        k.rows = std::min(per, block.rows - b0);
        k.x += b0 * k.x_row;
        k.y += b0 * k.y_row;
        k.c0 += b0 * k.state_row;
        k.h += b0 * k.state_row;
        k.c += b0 * k.state_row;
        if (k.gates) k.gates += b0 * k.gates_row;
        lstm_chunk_forward(k, scratch);
    }
}

// One row of the backward pass over n units: gradients of the gate
// pre-activations (chunk q of w and d at q * ld) and of c_t. tanh(c_t) is
// h / o where the forward's h is at hand (a division against a tanh), else
// it is recomputed: both are within a few ulp. Where o is so small that it
// scales every term tanh(c_t) enters below rounding, 0 stands for it.
template <class T, bool from_h>
inline void lstm_row_backward_impl(const T* gh, const T* gc, const T* c0, const T* h, const opmath_t<T>* w, T* d,
                                   T* dc0, int64_t n, int64_t ld) {
    using M = opmath_t<T>;
    constexpr M tiny = std::numeric_limits<M>::epsilon() * std::numeric_limits<M>::epsilon();
#pragma omp simd
    for (int64_t j = 0; j < n; ++j) {
        const M i = w[j], f = w[ld + j], g = w[2 * ld + j], o = w[3 * ld + j];
        const M cp = M(c0[j]);
        M tc;
        if constexpr (from_h)
            tc = o >= tiny ? M(h[j]) / o : M(0);
        else
            tc = std::tanh(f * cp + i * g);
        const M ghv = M(gh[j]);
        const M dc = M(gc[j]) + ghv * o * (1 - tc * tc);
        d[j] = T(dc * g * i * (1 - i));
        d[ld + j] = T(dc * cp * f * (1 - f));
        d[2 * ld + j] = T(dc * i * (1 - g * g));
        d[3 * ld + j] = T(ghv * tc * o * (1 - o));
        dc0[j] = T(dc * f);
    }
}

template <class T>
inline void lstm_row_backward_any(const T* gh, const T* gc, const T* c0, const T* h, const opmath_t<T>* w, T* d,
                                  T* dc0, int64_t n, int64_t ld) {
    if (h)
        lstm_row_backward_impl<T, true>(gh, gc, c0, h, w, d, dc0, n, ld);
    else
        lstm_row_backward_impl<T, false>(gh, gc, c0, h, w, d, dc0, n, ld);
}

}  // namespace

// The float and double rows also get an AVX2 version (non-template functions
// only); the float LSTM cell an AVX-512 one too, whose 16-wide exp and tanh
// took half the time of the 8-wide ones (the cell was an eighth of a
// forward at one thread).
#if defined(__x86_64__) && defined(__GNUC__)
#define TV_AVX512_CLONES __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#else
#define TV_AVX512_CLONES
#endif
TV_AVX512_CLONES void lstm_block_forward(const LstmBlock<float>& k, float* scratch) {
    lstm_block_forward_impl(k, scratch);
}
TV_AVX2_CLONES void lstm_block_forward(const LstmBlock<double>& k, double* scratch) {
    lstm_block_forward_impl(k, scratch);
}
// h: the forward's hidden state of the row, or null
TV_AVX512_CLONES void lstm_row_backward(const float* gh, const float* gc, const float* c0, const float* h,
                                      const float* w, float* d, float* dc0, int64_t n, int64_t ld) {
    lstm_row_backward_any(gh, gc, c0, h, w, d, dc0, n, ld);
}
TV_AVX2_CLONES void lstm_row_backward(const double* gh, const double* gc, const double* c0, const double* h,
                                      const double* w, double* d, double* dc0, int64_t n, int64_t ld) {
    lstm_row_backward_any(gh, gc, c0, h, w, d, dc0, n, ld);
}

namespace {

template <class T>
constexpr bool has_row_clones = std::is_same_v<T, float> || std::is_same_v<T, double>;

// Activated gates (i, f, g, o) into ws [B, 4H]; h and c of the new state.
template <class T>
void lstm_forward(const T* ig, const T* hg, const opmath_t<T>* bias, const T* c0, T* h, T* c, opmath_t<T>* ws,
                  int64_t B, int64_t H) {
    parallel_for(0, B, std::max<int64_t>(1, kGrainSize / std::max<int64_t>(8 * H, 1)), [&](int64_t b0, int64_t b1) {
        const int64_t g = b0 * 4 * H, s = b0 * H;
        const LstmBlock<T> k{b1 - b0, H,     ig + g, 4 * H, H, hg + g, 4 * H, H, bias, H, c0 + s, h + s, c + s,
                             H,       ws + g, 4 * H, H};
        std::vector<opmath_t<T>> scratch(size_t(5 * (b1 - b0) * H));
        if constexpr (has_row_clones<T>)
            lstm_block_forward(k, scratch.data());
        else
            lstm_block_forward_impl(k, scratch.data());
    });
}

// Gradients of the gate pre-activations [B, 4H] and of c_t [B, H].
template <class T>
void lstm_backward(const T* gh, const T* gc, const T* c0, const opmath_t<T>* ws, T* dgates, T* dc0, int64_t B,
                   int64_t H) {
    parallel_for(0, B, std::max<int64_t>(1, kGrainSize / std::max<int64_t>(8 * H, 1)), [&](int64_t b0, int64_t b1) {
        for (int64_t b = b0; b < b1; ++b) {
            const int64_t g = b * 4 * H, s = b * H;
            if constexpr (has_row_clones<T>)
                lstm_row_backward(gh + s, gc + s, c0 + s, nullptr, ws + g, dgates + g, dc0 + s, H, H);
            else
                lstm_row_backward_any<T>(gh + s, gc + s, c0 + s, nullptr, ws + g, dgates + g, dc0 + s, H, H);
        }
    });
}

}  // namespace

std::pair<Tensor, Tensor> fused_lstm_cell_forward(const Tensor& igates, const Tensor& hgates, const Tensor& c_t,
                                                  const Tensor& b_ih, const Tensor& b_hh) {
    const char* op = "fused_lstm_cell_forward";
    TV_CHECK(igates.dim() == 2 && igates.size(1) % 4 == 0 && hgates.shape() == igates.shape(), ValueError,
             "fused_lstm_cell_forward: igates and hgates must both be (batch, 4 hidden), got " +
                 shape_str(igates.shape()) + " and " + shape_str(hgates.shape()));
    const int64_t B = igates.size(0), H = igates.size(1) / 4;
    TV_CHECK(c_t.shape() == (Shape{B, H}), ValueError,
             "fused_lstm_cell_forward: c_t must be " + shape_str({B, H}) + ", got " + shape_str(c_t.shape()));
    const Tensor x = floating_input(op, igates, "igates");
    const DType dt = x.dtype();
    const Tensor y = cast(floating_input(op, hgates, "hgates"), dt), c0 = cast(floating_input(op, c_t, "c_t"), dt);
    return dispatch<dtypes::Floats>(dt, op, [&](auto tag) {
        using T = typename decltype(tag)::type;
        using M = opmath_t<T>;
        // the two biases enter only through their sum
        const Tensor bi = nn::param_as<M>(op, b_ih, 4 * H, "b_ih"), bh = nn::param_as<M>(op, b_hh, 4 * H, "b_hh");
        Tensor bias;
        if (bi.defined() || bh.defined()) {
            bias = zeros({4 * H}, dtype_of_v<M>);
            for (const Tensor* p : {&bi, &bh})
                if (p->defined())
                    for (int64_t j = 0; j < 4 * H; ++j) bias.data_as<M>()[j] += p->data_as<M>()[j];
        }
        Tensor h = empty({B, H}, dt), c = empty({B, H}, dt), ws = empty({B, 4 * H}, dtype_of_v<M>);
        lstm_forward<T>(x.data_as<T>(), y.data_as<T>(), bias.defined() ? bias.data_as<M>() : nullptr,
                        c0.data_as<T>(), h.data_as<T>(), c.data_as<T>(), ws.data_as<M>(), B, H);
        if (needs_grad({&igates, &hgates, &c_t, &b_ih, &b_hh}))
            record(op, {&h, &c}, {igates, hgates, c_t, b_ih, b_hh},
                   [c0, ws, B, H, has_bi = bi.defined(), has_bh = bh.defined()](const GradList& gs) {
                       first_order_only("fused_lstm_cell_forward", {gs[0], gs[1], c0});
                       const DType dt = c0.dtype();
                       const Tensor gh = contiguous(cast(gs[0], dt)), gc = contiguous(cast(gs[1], dt));
                       Tensor dg = empty({B, 4 * H}, dt), dc0 = empty({B, H}, dt);
                       lstm_backward<T>(gh.data_as<T>(), gc.data_as<T>(), c0.data_as<T>(), ws.data_as<M>(),
                                        dg.data_as<T>(), dc0.data_as<T>(), B, H);
                       // separate tensors per input: a gradient may become a leaf's .grad
                       Tensor db;
                       if (has_bi || has_bh) {
                           db = zeros({4 * H}, DType::Float64);
                           double* s = db.data_as<double>();
                           const T* d = dg.data_as<T>();
                           for (int64_t b = 0; b < B; ++b)
                               for (int64_t j = 0; j < 4 * H; ++j) s[j] += double(M(d[b * 4 * H + j]));
                       }
                       return GradList{dg, clone_contiguous(dg), dc0, has_bi ? db : Tensor(),
                                       has_bh ? clone_contiguous(db) : Tensor()};
                   });
        return std::pair{h, c};
    });
}


// ---- rows of the whole-layer kernels (vectorised like the LSTM rows) ---------------------

namespace {

// Simple cell: h = act((g + y) + bh); g already holds x wx + bx.
template <class T>
inline void rnn_row_forward_impl(const T* g, const T* y, const T* bh, T* h, int64_t H, bool relu) {
    if (relu) {
#pragma omp simd
        for (int64_t j = 0; j < H; ++j) {
            const T a = (g[j] + y[j]) + bh[j];
            h[j] = a > T(0) ? a : T(0);
        }
    } else {
#pragma omp simd
        for (int64_t j = 0; j < H; ++j) h[j] = std::tanh((g[j] + y[j]) + bh[j]);
    }
}

template <class T>
inline void rnn_row_backward_impl(const T* dh, const T* h, T* da, int64_t H, bool relu) {
    if (relu) {
#pragma omp simd
        for (int64_t j = 0; j < H; ++j) da[j] = h[j] > T(0) ? dh[j] : T(0);
    } else {
#pragma omp simd
        for (int64_t j = 0; j < H; ++j) da[j] = dh[j] * (T(1) - h[j] * h[j]);
    }
}

// GRU over n units: g holds x wx + bx on entry and the activated r, z, n on
// exit; hl = y_n + bh_n is kept for the backward pass. Gate chunk q of g and
// bh starts at q * ld, of y at q * ldy (as in the LSTM rows).
template <class T>
inline void gru_row_forward_impl(T* g, const T* y, const T* bh, const T* hp, T* hl, T* h, int64_t n, int64_t ld,
                                 int64_t ldy) {
    for (int64_t q = 0; q < 2; ++q) {
        T* gq = g + q * ld;
        const T* yq = y + q * ldy;
        const T* bq = bh + q * ld;
#pragma omp simd
        for (int64_t j = 0; j < n; ++j) gq[j] = 1 / (1 + std::exp(-((gq[j] + yq[j]) + bq[j])));
    }
#pragma omp simd
    for (int64_t j = 0; j < n; ++j) {
        hl[j] = y[2 * ldy + j] + bh[2 * ld + j];
        const T nv = std::tanh(g[2 * ld + j] + g[j] * hl[j]);
        g[2 * ld + j] = nv;
        const T z = g[ld + j];
        h[j] = (1 - z) * nv + z * hp[j];
    }
}

// GRU backward over n units: the input-side gate gradients dx, the
// state-side ones dy (chunks of g, dx and dy at q * ld) and the direct term
// z dh of the previous state.
template <class T>
inline void gru_row_backward_impl(const T* dh, const T* g, const T* hp, const T* hl, T* dx, T* dy, T* direct,
                                  int64_t n, int64_t ld) {
#pragma omp simd
    for (int64_t j = 0; j < n; ++j) {
        const T r = g[j], z = g[ld + j], nv = g[2 * ld + j];
        const T dn = dh[j] * (1 - z) * (1 - nv * nv);
        const T dz = dh[j] * (hp[j] - nv) * z * (1 - z);
        const T dr = dn * hl[j] * r * (1 - r);
        dx[j] = dr;
        dx[ld + j] = dz;
        dx[2 * ld + j] = dn;
        dy[j] = dr;
        dy[ld + j] = dz;
        dy[2 * ld + j] = dn * r;
        direct[j] = dh[j] * z;
    }
}

}  // namespace

#define TV_RECURRENT_ROWS(T)                                                                                       \
    TV_AVX2_CLONES void rnn_row_forward(const T* g, const T* y, const T* bh, T* h, int64_t H, bool relu) {        \
        rnn_row_forward_impl(g, y, bh, h, H, relu);                                                               \
    }                                                                                                             \
    TV_AVX2_CLONES void rnn_row_backward(const T* dh, const T* h, T* da, int64_t H, bool relu) {                  \
        rnn_row_backward_impl(dh, h, da, H, relu);                                                                \
    }                                                                                                             \
    TV_AVX2_CLONES void gru_row_forward(T* g, const T* y, const T* bh, const T* hp, T* hl, T* h, int64_t n,        \
                                        int64_t ld, int64_t ldy) {                                                \
        gru_row_forward_impl(g, y, bh, hp, hl, h, n, ld, ldy);                                                    \
    }                                                                                                             \
    TV_AVX2_CLONES void gru_row_backward(const T* dh, const T* g, const T* hp, const T* hl, T* dx, T* dy,         \
                                         T* direct, int64_t n, int64_t ld) {                                      \
        gru_row_backward_impl(dh, g, hp, hl, dx, dy, direct, n, ld);                                              \
    }
TV_RECURRENT_ROWS(float)
TV_RECURRENT_ROWS(double)
#undef TV_RECURRENT_ROWS


// ---- whole recurrent layers ---------------------------------------------------------------
//
// One layer in one direction over packed rows: the input projection of every
// step is one product, each step adds one product with the previous state and
// the cell's elementwise work, and the backward pass runs the steps in
// reverse, one product per step, with the input and weight gradients as one
// product each at the end (the products before and after the steps in the
// steps' own team where it has several threads, the input gradient's then
// step by step in the sweep). Padded batches are the packed layout with
// equal batch sizes.

namespace {

struct StepPlan {
    std::vector<int64_t> sizes;    // rows of each time step
    std::vector<int64_t> offsets;  // first row of each time step
    std::vector<int64_t> last;     // per sequence: its last step
    int64_t rows = 0;
};

StepPlan plan_steps(const std::vector<int64_t>& batch_sizes, const char* op) {
    StepPlan p;
    p.sizes = batch_sizes;
    TV_CHECK(!batch_sizes.empty(), ValueError, std::string(op) + ": no time steps");
    for (size_t t = 0; t < batch_sizes.size(); ++t) {
        TV_CHECK(batch_sizes[t] >= 1 && (t == 0 || batch_sizes[t] <= batch_sizes[t - 1]), ValueError,
                 std::string(op) + ": batch_sizes must be positive and non-increasing, got " + shape_str(batch_sizes));
        p.offsets.push_back(p.rows);
        p.rows = checked_add(p.rows, batch_sizes[t], op, "sum of batch_sizes");
    }
    p.last.assign(size_t(batch_sizes[0]), 0);
    for (size_t t = 0; t < batch_sizes.size(); ++t)
        for (int64_t b = 0; b < batch_sizes[t]; ++b) p.last[size_t(b)] = int64_t(t);
    return p;
}

template <class T>
inline T sigmoid_of(T v) {
    return T(1) / (T(1) + std::exp(-v));
}

// Gate widths per cell kind: 0 tanh, 1 relu (simple cell), 2 LSTM, 3 GRU.
inline int64_t gates_of(int cell) { return cell == 2 ? 4 : cell == 3 ? 3 : 1; }

// Whether a step of the cell computes its input's product itself (see
// sequence_forward): an LSTM's, on a team of several threads, where a
// stripe's columns of both weights stay in its core's cache. A single thread
// streams all of them on every step, more than one product of the whole
// input with wx before the recurrence costs.
inline bool fused_input_product(int cell, int64_t team) { return cell == 2 && team > 1; }

template <class T>
void row_copy(T* dst, const T* src, int64_t n) {
    std::memcpy(dst, src, size_t(n) * sizeof(T));
}

// The panels [first, last) of `panels` that thread team.thread packs and
// multiplies when a team splits a packed product by panels.
std::pair<int64_t, int64_t> panel_share(const Team& team, int64_t panels) {
    return {team.thread * panels / team.size, (team.thread + 1) * panels / team.size};
}

// The product of a step's rows with the recurrent weight, or with the stripe
// of it one thread owns, C [rows, n] = A [rows, k] op(W) with op(W) = W [k,
// n] (row stride ldw), or Wᵀ where W is [n, k] when `trans`. W is the same
// matrix for all steps, so in float32 it is packed once per sequence (a BLAS
// call would pack it again on each step). Built before the step team starts
// (it allocates); a team packs it with prepare() before its first product.
template <class T>
class StepProduct {
public:
    StepProduct(bool trans, int64_t k, int64_t n, const T* w, int64_t ldw)
        : trans_(trans), k_(k), n_(n), ldw_(ldw), w_(w) {
        if constexpr (std::is_same_v<T, float>)
            if (blas::packed_gemm_available()) packed_ = blas::PackedMatrix(k, n);
    }
    bool packed() const { return packed_.panels() != nullptr; }
    // Packs this thread's share of the panels (all of them on a team of one).
    void prepare(const Team& team) {
        if constexpr (std::is_same_v<T, float>)
            if (packed()) {
                const auto [j0, j1] = share(team);
                packed_.pack(trans_, w_, ldw_, j0, j1);
            }
    }
    // The columns of the panels prepare() packed on this thread, C [rows,
    // those columns] = A op(W) (c at C's first column): a product split by
    // panels whose threads each read only what they packed, so no barrier
    // stands between the packing and the product. Packed products only.
    void own_columns(const Team& team, int64_t rows, const T* a, int64_t lda, T* c, int64_t ldc) {
        if constexpr (std::is_same_v<T, float>) {
            const auto [j0, j1] = share(team);
            blas::packed_gemm(rows, a, lda, packed_, c, ldc, 0.0f, j0, j1);
        }
    }
    // The columns [first, last) of own_columns().
    std::pair<int64_t, int64_t> own_column_range(const Team& team) const {
        const auto [j0, j1] = share(team);
        return {std::min(n_, j0 * blas::kPackedPanel), std::min(n_, j1 * blas::kPackedPanel)};
    }
    // Columns [c0, c1) of C (c at C's first column), c0 a multiple of the
    // packed panel width and c1 one too or n.
    void operator()(int64_t rows, const T* a, int64_t lda, T* c, int64_t ldc, int64_t c0 = 0, int64_t c1 = -1) {
        product(rows, a, lda, c, ldc, c0, c1 < 0 ? n_ : c1, T(0));
    }
    // C += A op(W), all columns.
    void add(int64_t rows, const T* a, int64_t lda, T* c, int64_t ldc) { product(rows, a, lda, c, ldc, 0, n_, T(1)); }

private:
    void product(int64_t rows, const T* a, int64_t lda, T* c, int64_t ldc, int64_t c0, int64_t c1, T beta) {
        if constexpr (std::is_same_v<T, float>)
            if (packed())
                return blas::packed_gemm(rows, a, lda, packed_, c, ldc, beta, c0 / blas::kPackedPanel,
                                         (c1 + blas::kPackedPanel - 1) / blas::kPackedPanel);
        const T* w = w_ + (trans_ ? c0 * ldw_ : c0);
        blas::gemm<T>(CblasNoTrans, trans_ ? CblasTrans : CblasNoTrans, blasint(rows), blasint(c1 - c0),
                      blasint(k_), a, blasint(lda), w, blasint(ldw_), c + c0, blasint(ldc), beta);
    }
    std::pair<int64_t, int64_t> share(const Team& team) const {
        return panel_share(team, (n_ + blas::kPackedPanel - 1) / blas::kPackedPanel);
    }
    bool trans_;
    int64_t k_, n_, ldw_;
    const T* w_;
    blas::PackedMatrix packed_;
};

// A step of a layer is one product with the state and the cell's update
// after it. Both split by hidden units: one thread of a team that lives for
// the whole sequence owns a stripe of units, i.e. their columns of every gate
// and their state outputs, so a step needs one barrier (its product reads
// every unit of the state entering it) and no team is started per step. The
// team is as large as a step's product pays for (threads_for_work).
struct UnitStripes {
    int64_t count, H;
    int64_t begin(int64_t q) const { return q * H / count; }
    int64_t width(int64_t q) const { return begin(q + 1) - begin(q); }
};

UnitStripes unit_stripes(int64_t rows, int64_t G, int64_t H) {
    return {threads_for_work(rows * G * H * H, H), H};
}

// Who runs which stripe of a step. A team barrier per step waits for every
// thread, so a thread the system has put aside (a busy machine, another
// process on its core) stalls the whole team for a scheduler slice, 4 ms
// against a step of tens of microseconds; and a barrier's waiter that spins
// on the core of the thread it waits for, then sleeps, costs a slice too.
// Instead each stripe of each step is claimed by one thread: its owner, or,
// once the step has waited for it as long as a thread took for its own, that
// thread; and a step starts once every stripe of the step before is done,
// whichever threads ran them. A waiter sleeps soon, so a worker sharing its
// core runs at once and the waiter, woken, finds its core again. Which thread runs a stripe changes nothing in its result.
// The backward claims its shares of tiles the same way.
class StripeClaims {
public:
    explicit StripeClaims(int64_t stripes) : stripes_(stripes), claimed_(new Slot[size_t(stripes)]) {}
    // Until every stripe of steps [0, k) is done.
    void await(int64_t k) {
        wait_until(word_, [&] { return done_.value.load(std::memory_order_acquire) >= k * stripes_; });
    }
    // The same, but no later than `until` (a short wait, spent spinning): whether they are done.
    bool await(int64_t k, std::chrono::steady_clock::time_point until) const {
        const int64_t target = k * stripes_;
        for (int spins = 0; done_.value.load(std::memory_order_acquire) < target; ++spins) {
            cpu_pause();
            if (spins % 64 == 63 && std::chrono::steady_clock::now() >= until) return false;
        }
        return true;
    }
    // Runs f(q) on the stripes of step k the caller owns in a team of
    // `size` (every size-th from `thread`), then on any still unclaimed once
    // the step has waited as long as the caller's own took: an owner that
    // late is not running (put aside, or its waiter on its core), while one
    // a little late would have done its stripe sooner than a second one.
    template <class F>
    void take(int64_t k, int64_t thread, int64_t size, const F& f) {
        const auto start = std::chrono::steady_clock::now();
        auto run = [&](int64_t q) {
            if (!claim(q, k)) return;
            f(q);
            finish();
        };
        for (int64_t q = thread; q < stripes_; q += size) run(q);
        const auto own = std::chrono::steady_clock::now() - start;
        if (await(k + 1, std::chrono::steady_clock::now() + own)) return;
        for (int64_t i = 1; i < stripes_; ++i) run((thread + i) % stripes_);
    }

private:
    // Takes stripe q of step k for the caller: true for exactly one caller,
    // once every stripe of the steps before k is done.
    bool claim(int64_t q, int64_t k) {
        int64_t expected = k;
        return claimed_[size_t(q)].steps.compare_exchange_strong(expected, k + 1, std::memory_order_relaxed);
    }
    // Publishes the writes of a claimed stripe.
    void finish() {
        done_.value.fetch_add(1, std::memory_order_release);
        notify(word_);
    }
    struct alignas(64) Slot {
        std::atomic<int64_t> steps{0};  // steps for which the stripe has been claimed
    };
    struct alignas(64) Counter {
        std::atomic<int64_t> value{0};
    };
    int64_t stripes_;
    std::unique_ptr<Slot[]> claimed_;
    Counter done_;
    WaitWord word_;
};

// The backward's step product, dh [rows, H] = d [rows, G H] Whᵀ, has only H
// columns: split by units alone, a team of 15 over 256 units gets stripes of
// 17-18 that the packed kernel pads to a 24-wide panel (70 % useful). So it
// splits into tiles of 4 rows (the kernel's register tile) by one packed
// panel of units, numbered panel by panel, and each thread owns a
// contiguous range of them (a share): 88 tiles over 15 threads is 5-6 each.
// A share holds its tiles' cell backward too, which writes the gate
// gradients its tiles' rows feed to every product, so a step still waits
// once; the state gradient a tile's product writes is read by the same
// share's cell in the next step, so one claim covers a share's product of a
// step and its cell of the next (StripeClaims). Where the product goes to
// BLAS (float64), a tile is every row by a stripe of units, as in the forward.
struct UnitTiles {
    int64_t rows_per, units_per, row_blocks, count, threads;
    // the tiles of thread q of a team of `size`: [first(q), first(q + 1))
    int64_t first(int64_t q, int64_t size) const { return q * count / size; }
};

UnitTiles unit_tiles(int64_t rows, int64_t G, int64_t H, bool packed) {
    const int64_t threads = threads_for_work(rows * G * H * H, H);
    if (!packed) {
        const int64_t w = (H + threads - 1) / threads, stripes = (H + w - 1) / w;
        return {rows, w, 1, stripes, std::min(threads, stripes)};
    }
    // The kernel's whole tiles where they leave every thread four (an 8-row
    // tile fed 4 rows computes 8), else narrower ones.
    auto cut = [&](int64_t rows_per, int64_t units_per) {
        const int64_t row_blocks = (rows + rows_per - 1) / rows_per, panels = (H + units_per - 1) / units_per;
        return UnitTiles{rows_per, units_per, row_blocks, row_blocks * panels, std::min(threads, row_blocks * panels)};
    };
    const int64_t rt = blas::packed_row_tile(), ct = blas::packed_column_tile();
    for (const auto& [r, u] : {std::pair{rt, ct}, std::pair{rt, blas::kPackedPanel}}) {
        const UnitTiles t = cut(r, u);
        if (t.count >= 4 * threads) return t;
    }
    return cut(4, blas::kPackedPanel);
}

// The products around the recurrence (the input projection before it, the
// input and weight gradients in and after it) run inside the sequence's team, on
// the packed kernel, when the team has several threads and is as large as a
// BLAS call of `work` multiply-adds would be: a second team started for them
// costs a fork and a join and splits less evenly, and OpenBLAS's kernel is
// no faster than the packed one on these shapes. On one thread BLAS keeps
// them (it needs neither the transposes nor the packing of the gate
// gradients the weight gradients take here); a team smaller than BLAS's
// (few rows per step, long sequences) leaves them to BLAS too.
template <class T>
bool packs_products() {
    return std::is_same_v<T, float> && blas::packed_gemm_available();
}

bool team_runs_products(int64_t team, int64_t work) {
    return team > 1 && team >= std::min<int64_t>(num_threads(), std::max<int64_t>(1, work / blas::kMinShareWork));
}

// The forward's buffers. The states entering each step (hprev, cprev), the
// cell states after it (cnew) and the GRU's hn_lin hold a row per packed row
// when the backward reads them (`every_step`), or else only the two latest
// steps' B rows each: step k in the half k % 2, so a step's writes never
// reach the rows a slower stripe of the step before still reads.
template <class T>
struct Saved {
    Tensor x, wx, wh, hprev, cprev, cnew, gates, hn_lin, out;
    bool every_step = true;
    // A fused forward without a backward reads a [steps, batch, features]
    // input in place (a batch-first one as a view): step t's rows from
    // t * x_step, x_row apart. Otherwise x is [rows, features] and x_step 0.
    int64_t x_step = 0, x_row = 0;
};

// The columns of units [u0, u0 + w) in each of the G gate chunks (H wide) of
// the weights m [rows, G H], side by side: cols [rows, G w]. m may be a
// strided view (a layer's weights transposed, read in place without a backward).
template <class T>
void gather_columns(const Tensor& m, int64_t u0, int64_t w, int64_t G, int64_t H, T* cols) {
    const T* src = m.data_as<T>();
    const int64_t rows = m.size(0), rs = m.strides()[0], cs = m.strides()[1], gw = G * w;
    if (cs == 1) {
        for (int64_t r = 0; r < rows; ++r)
            for (int64_t c = 0; c < G; ++c) row_copy(cols + r * gw + c * w, src + r * rs + c * H + u0, w);
        return;
    }
    for (int64_t c = 0; c < G; ++c)  // along the source's columns, its contiguous runs where transposed
        for (int64_t j = 0; j < w; ++j) {
            const T* col = src + (c * H + u0 + j) * cs;
            for (int64_t r = 0; r < rows; ++r) cols[r * gw + c * w + j] = col[r * rs];
        }
}

// Forward of one layer and direction; fills `s` for the backward pass. The
// steps: project the inputs of every step (unless a step takes its input's
// product itself), lay out and gather each stripe's weights, then, step after
// step, each stripe's product with the entering state and its cell update,
// and at the end the final states.
template <class T>
class SequenceForward {
public:
    SequenceForward(int cell, const StepPlan& p, bool reverse, int64_t I, int64_t H, const T* bx, const T* bh,
                    const T* h0, const T* c0, Saved<T>& s)
        : cell_(cell), p_(p), reverse_(reverse), I_(I), H_(H), G_(gates_of(cell)), GH_(G_ * H), N_(p.rows),
          steps_(int64_t(p.sizes.size())), B_(p.sizes[0]), bx_(bx), bh_(bh), h0_(h0), c0_(c0), s_(s),
          x_(s.x.template data_as<T>()), wx_(s.wx.template data_as<T>()), xg_(s.gates.template data_as<T>()),
          hprev_(s.hprev.template data_as<T>()), out_(s.out.template data_as<T>()),
          cprev_(cell == 2 ? s.cprev.template data_as<T>() : nullptr),
          cnew_(cell == 2 ? s.cnew.template data_as<T>() : nullptr),
          hn_lin_(cell == 3 ? s.hn_lin.template data_as<T>() : nullptr), stripes_(unit_stripes(B_, G_, H)),
          fused_(fused_input_product(cell, stripes_.count)),
          in_team_(!fused_ && packs_products<T>() && team_runs_products(stripes_.count, N_ * GH_ * I)),
          // an LSTM's team of one packs wx too: [2048, 128] x [128, 1024] took 8.1-8.5 ms against
          // 9.7-10.4 on BLAS (the simple cell's [2048, 256] x [256, 256] gained nothing clear)
          packed_projection_(!fused_ && packs_products<T>() && (in_team_ || (stripes_.count == 1 && cell == 2))),
          projection_(false, I, packed_projection_ ? GH_ : 0, wx_, GH_),
          no_bias_(fused_ && !bx ? size_t(GH_) : 0), fused_bx_(bx ? bx : no_bias_.data()) {}

    void run(T* hn, T* cn) {
        if (!in_team_ && !fused_) project_inputs();
        lay_out_stripes();
        StripeClaims claims(stripes_.count);
        parallel_team(stripes_.count, [&](const Team& team) {
            if (in_team_) project_own_columns(team);
            for (int64_t q = team.thread; q < stripes_.count; q += team.size) gather_stripe_weights(q);
            for (int64_t q = team.thread; q < stripes_.count; q += team.size) enter(0, q);
            team.sync();  // the projection, every stripe's weights and the first step's state are written
            for (int64_t k = 0; k < steps_; ++k) {
                claims.await(k);
                claims.take(k, team.thread, team.size, [&](int64_t q) {
                    step(k, q);
                    if (k + 1 < steps_) enter(k + 1, q);
                });
            }
        });
        final_states(hn, cn);
    }

private:
    // time step of the k-th step run
    int64_t time_of(int64_t k) const { return reverse_ ? steps_ - 1 - k : k; }
    // the state buffers' row of batch entry b at step k (in the order the steps run)
    int64_t state_row(int64_t k, int64_t b) const {
        return s_.every_step ? p_.offsets[size_t(time_of(k))] + b : (k & 1) * B_ + b;
    }
    void add_bias(int64_t r0, int64_t r1, int64_t c0, int64_t c1) {
        for (int64_t r = r0; r < r1; ++r)
            for (int64_t j = c0; j < c1; ++j) xg_[r * GH_ + j] += bx_[j];
    }

    // x wx + bx for every step at once, before the recurrence (outside a team)
    void project_inputs() {
        if (packed_projection_) {
            projection_.prepare(Team{});
            projection_(N_, x_, I_, xg_, GH_);
        } else {
            blas::gemm<T>(CblasNoTrans, CblasNoTrans, blasint(N_), blasint(GH_), blasint(I_), x_, blasint(I_), wx_,
                          blasint(GH_), xg_, blasint(GH_));
        }
        if (bx_)
            parallel_for(0, N_, std::max<int64_t>(1, kGrainSize / std::max<int64_t>(GH_, 1)),
                         [&](int64_t r0, int64_t r1) { add_bias(r0, r1, 0, GH_); });
    }

    // the same in the team: each thread the columns of the panels of wx it packs
    // (the first step's barrier publishes them)
    void project_own_columns(const Team& team) {
        projection_.prepare(team);
        projection_.own_columns(team, N_, x_, I_, xg_, GH_);
        const auto [c0, c1] = projection_.own_column_range(team);
        if (bx_) add_bias(0, N_, c0, c1);
    }

    // Stripe q: the columns of its units in each of the G gate chunks of wh,
    // gathered side by side ([H, G w]), and its part of a step's product (and
    // of wx, [I, G w], for a fused step). All in one buffer, not cleared: each
    // stripe's owner writes its parts before reading them, where clearing them
    // first would take the one thread a few hundred microseconds.
    void lay_out_stripes() {
        const int64_t count = stripes_.count;
        w_cols_.resize(size_t(count));
        x_cols_.resize(size_t(count));
        hg_.resize(size_t(count));
        int64_t stripe_floats = 0;
        for (int64_t q = 0; q < count; ++q)
            stripe_floats +=
                G_ * stripes_.width(q) * (H_ + (fused_ ? I_ : 0) + B_) + (cell_ == 2 ? 5 * B_ * stripes_.width(q) : 0);
        stripe_buffer_ = empty({stripe_floats}, dtype_of_v<T>);
        products_.reserve(size_t(count));
        x_products_.reserve(size_t(count));
        T* next = stripe_buffer_.template data_as<T>();
        for (int64_t q = 0; q < count; ++q) {
            const int64_t w = stripes_.width(q);
            w_cols_[size_t(q)] = next;
            next += H_ * G_ * w;
            hg_[size_t(q)] = next;
            next += B_ * G_ * w + (cell_ == 2 ? 5 * B_ * w : 0);  // and the LSTM cell's scratch
            products_.emplace_back(false, H_, G_ * w, w_cols_[size_t(q)], G_ * w);
            if (fused_) {
                x_cols_[size_t(q)] = next;
                next += I_ * G_ * w;
                x_products_.emplace_back(false, I_, G_ * w, x_cols_[size_t(q)], G_ * w);
            }
        }
    }

    // stripe q's columns of wh (and of wx when fused), packed for its products
    void gather_stripe_weights(int64_t q) {
        const int64_t u0 = stripes_.begin(q), w = stripes_.width(q);
        gather_columns(s_.wh, u0, w, G_, H_, w_cols_[size_t(q)]);
        products_[size_t(q)].prepare(Team{});
        if (fused_) {
            gather_columns(s_.wx, u0, w, G_, H_, x_cols_[size_t(q)]);
            x_products_[size_t(q)].prepare(Team{});
        }
    }

    // the state entering step k of stripe q's units: the neighbouring step's
    // output, or the initial state
    void enter(int64_t k, int64_t q) {
        const int64_t t = time_of(k), n = p_.sizes[size_t(t)];
        const int64_t nb = reverse_ ? (t + 1 < steps_ ? p_.sizes[size_t(t + 1)] : 0) : (t > 0 ? n : 0);
        const int64_t from =
            reverse_ ? (t + 1 < steps_ ? p_.offsets[size_t(t + 1)] : 0) : (t > 0 ? p_.offsets[size_t(t - 1)] : 0);
        const int64_t u0 = stripes_.begin(q), w = stripes_.width(q);
        for (int64_t b = 0; b < n; ++b) {
            const bool carried = b < nb;
            const int64_t r = state_row(k, b);
            row_copy(hprev_ + r * H_ + u0, (carried ? out_ + (from + b) * H_ : h0_ + b * H_) + u0, w);
            if (cell_ == 2)
                row_copy(cprev_ + r * H_ + u0, (carried ? cnew_ + state_row(k - 1, b) * H_ : c0_ + b * H_) + u0, w);
        }
    }

    // step k of stripe q: its part of the product with the entering state, then the cell
    void step(int64_t k, int64_t q) {
        stripe_products(k, q);
        if (cell_ == 2)
            lstm_update(k, q);
        else
            rows_update(k, q);
    }

    // the gate sums of stripe q at step k: h_prev wh (plus x wx when fused) into its hg
    void stripe_products(int64_t k, int64_t q) {
        const int64_t t = time_of(k), n = p_.sizes[size_t(t)], off = p_.offsets[size_t(t)];
        const int64_t w = stripes_.width(q);
        T* y = hg_[size_t(q)];
        const T* h = hprev_ + state_row(k, 0) * H_;
        if (!fused_) return products_[size_t(q)](n, h, H_, y, G_ * w);
        if (s_.x_step)
            x_products_[size_t(q)](n, x_ + t * s_.x_step, s_.x_row, y, G_ * w);
        else
            x_products_[size_t(q)](n, x_ + off * I_, I_, y, G_ * w);
        products_[size_t(q)].add(n, h, H_, y, G_ * w);
    }

    // The LSTM cell of stripe q at step k. Fused: both products in y, the
    // input's bias as the first term; the activated gates are kept where the
    // backward reads them.
    void lstm_update(int64_t k, int64_t q) {
        const int64_t t = time_of(k), n = p_.sizes[size_t(t)], off = p_.offsets[size_t(t)];
        const int64_t u0 = stripes_.begin(q), w = stripes_.width(q);
        T* y = hg_[size_t(q)];
        T* g = xg_ + (s_.every_step || !fused_ ? off : 0) * GH_ + u0;
        const int64_t sr = state_row(k, 0);
        const LstmBlock<T> block{n, w, fused_ ? fused_bx_ + u0 : g, fused_ ? 0 : GH_, H_, y, G_ * w, w, bh_ + u0, H_,
                                 cprev_ + sr * H_ + u0, out_ + off * H_ + u0, cnew_ + sr * H_ + u0, H_,
                                 s_.every_step ? g : nullptr, GH_, H_};
        lstm_block_forward(block, y + B_ * G_ * w);
    }

    // the simple and GRU cells of stripe q at step k, row by row
    void rows_update(int64_t k, int64_t q) {
        const int64_t t = time_of(k), n = p_.sizes[size_t(t)], off = p_.offsets[size_t(t)];
        const int64_t u0 = stripes_.begin(q), w = stripes_.width(q);
        const T* y = hg_[size_t(q)];
        for (int64_t b = 0; b < n; ++b) {
            const int64_t r = off + b, sr = state_row(k, b);
            T* g = xg_ + (s_.every_step || !fused_ ? r : b) * GH_ + u0;
            const T* yb = y + b * G_ * w;
            T* h = out_ + r * H_ + u0;
            if (cell_ <= 1)
                rnn_row_forward(g, yb, bh_ + u0, h, w, cell_ == 1);
            else
                gru_row_forward(g, yb, bh_ + u0, hprev_ + sr * H_ + u0, hn_lin_ + sr * H_ + u0, h, w, H_, w);
        }
    }

    // the state after each sequence's own last step (no later step has its row: the
    // batch only shrinks forward in time, and the reverse walk ends at the first step)
    void final_states(T* hn, T* cn) {
        for (int64_t b = 0; b < B_; ++b) {
            const int64_t k = reverse_ ? steps_ - 1 : p_.last[size_t(b)];
            row_copy(hn + b * H_, out_ + (p_.offsets[size_t(reverse_ ? 0 : k)] + b) * H_, H_);
            if (cell_ == 2) row_copy(cn + b * H_, cnew_ + state_row(k, b) * H_, H_);
        }
    }

    const int cell_;
    const StepPlan& p_;
    const bool reverse_;
    const int64_t I_, H_, G_, GH_, N_, steps_, B_;
    const T *bx_, *bh_, *h0_, *c0_;
    Saved<T>& s_;
    const T *x_, *wx_;
    // the input projections, then the activated gates; a fused step's
    // activated gates only, of the current step alone without a backward
    T* xg_;
    T *hprev_, *out_, *cprev_, *cnew_, *hn_lin_;
    const UnitStripes stripes_;
    // An LSTM step on a team of several threads takes its input's product too,
    // into the same gate sums as the state's: a stripe multiplies its step's
    // rows by its units' columns of wx, so no [rows, gates] projection is
    // written before the recurrence and read back in it. (The GRU applies its
    // reset gate to the state's part alone.)
    const bool fused_;
    // the input projection of every step, x wx + bx, for the other cells: in the team
    const bool in_team_;
    const bool packed_projection_;
    StepProduct<T> projection_;
    const std::vector<T> no_bias_;
    const T* fused_bx_;
    Tensor stripe_buffer_;
    std::vector<T*> w_cols_, x_cols_, hg_;
    std::vector<StepProduct<T>> products_, x_products_;
};

template <class T>
void sequence_forward(int cell, const StepPlan& p, bool reverse, int64_t I, int64_t H, const T* bx, const T* bh,
                      const T* h0, const T* c0, Saved<T>& s, T* hn, T* cn) {
    SequenceForward<T>(cell, p, reverse, I, H, bx, bh, h0, c0, s).run(hn, cn);
}

struct SequenceGrads {
    Tensor dx, dh0, dc0, dwx, dwh, dbx, dbh;
};

// Backward of one layer and direction, from the forward's saved buffers. The
// steps: transpose the inputs and pack the products' weights (in the team),
// then the sweep over the steps in reverse, one round per step: each share's
// product for the state gradient of the step before, then its cell backward
// of this step (and its rows of the input gradient where those go in the
// sweep); after it the input gradient (unless in the sweep), the weight
// gradients and the bias gradients.
//
// In the team: dx = dgx wxᵀ step by step in the sweep or after it, split by
// rows (every thread reads any of wxᵀ, packed in parts before the first
// barrier), and after it dwx = xᵀ dgx, dwh = hprevᵀ dgh split by panels of
// the gate gradients, each thread packing the panels it multiplies, a block
// of rows at a time (one block of the team's in memory, not a second copy of
// dgx); x and hprev are read as the rows of their transposes, written before
// the first barrier. Outside it, BLAS takes the three products after the sweep.
template <class T>
class SequenceBackward {
public:
    SequenceBackward(int cell, const StepPlan& p, bool reverse, int64_t I, int64_t H, bool has_bx, bool has_bh,
                     const Saved<T>& s, const Tensor& g_out, const Tensor& g_hn, const Tensor& g_cn)
        : cell_(cell), p_(p), reverse_(reverse), I_(I), H_(H), has_bx_(has_bx), has_bh_(has_bh), s_(s),
          G_(gates_of(cell)), GH_(G_ * H), N_(p.rows), steps_(int64_t(p.sizes.size())), B_(p.sizes[0]),
          go_(g_out.defined() ? g_out.template data_as<T>() : nullptr),
          dh_carry_(g_hn.defined() ? clone_contiguous(g_hn) : zeros({B_, H}, dtype_of_v<T>)),
          dc_carry_(cell == 2 ? (g_cn.defined() ? clone_contiguous(g_cn) : zeros({B_, H}, dtype_of_v<T>)) : Tensor()),
          dgx_(empty({N_, GH_}, dtype_of_v<T>)), dgh_(cell == 3 ? empty({N_, GH_}, dtype_of_v<T>) : dgx_),
          dh_(dh_carry_.template data_as<T>()), dc_(cell == 2 ? dc_carry_.template data_as<T>() : nullptr),
          dx_g_(dgx_.template data_as<T>()), dh_g_(dgh_.template data_as<T>()),
          gates_(s.gates.template data_as<T>()), out_(s.out.template data_as<T>()),
          hprev_(s.hprev.template data_as<T>()), x_(s.x.template data_as<T>()),
          cprev_(cell == 2 ? s.cprev.template data_as<T>() : nullptr),
          hn_lin_(cell == 3 ? s.hn_lin.template data_as<T>() : nullptr),
          direct_(cell == 3 ? size_t(B_ * H) : 0),
          product_(true, GH_, H, s.wh.template data_as<T>(), GH_), tiles_(unit_tiles(B_, G_, H, product_.packed())),
          shares_(tiles_.threads),
          in_team_(product_.packed() && team_runs_products(tiles_.threads, N_ * GH_ * (2 * I + H))),
          dx_product_(true, GH_, in_team_ ? I : 0, s.wx.template data_as<T>(), GH_),
          tail_(N_ % kGradBlock), panels_((GH_ + blas::kPackedPanel - 1) / blas::kPackedPanel),
          dx_tiles_(tiles_.row_blocks * ((I + tiles_.units_per - 1) / tiles_.units_per)),
          // dx in the sweep where its tiles make no share's step longer than a balanced split of them
          // after it would (at 3 threads 88 + 48 tiles split as 46 a share against 30 + 16; at 15, 10
          // against 6 + 3.2: there the slowest share's step would grow by most of a tile)
          dx_in_sweep_(in_team_ && ((tiles_.count + dx_tiles_ + shares_ - 1) / shares_ * shares_ <=
                                    (tiles_.count + shares_ - 1) / shares_ * shares_ + dx_tiles_)),
          // the transposes' rows an odd number of cache lines apart: at a power-of-two
          // stride (N = 2048 rows, say) the rows of a block fall into a few cache sets
          // and evict one another before the product's panels have passed them
          ldt_(((N_ + 15) / 16 | 1) * 16),
          // in a tensor's storage, which keeps large buffers for the next call: a fresh one
          // would fault in (and clear) every page on its first touch, on one thread
          transposes_(empty({in_team_ ? (I + H) * ldt_ : 0}, dtype_of_v<T>)),
          xt_(transposes_.template data_as<T>()), ht_(xt_ + I * ldt_),
          sums_x_(zeros({GH_}, DType::Float64)), sums_h_(cell == 3 ? zeros({GH_}, DType::Float64) : Tensor()) {
        const DType dt = dtype_of_v<T>;
        r_.dh0 = dh_carry_;
        r_.dc0 = dc_carry_;
        r_.dx = empty({N_, I}, dt);
        r_.dwx = empty({I, GH_}, dt);
        r_.dwh = empty({H, GH_}, dt);
        dx_ = r_.dx.template data_as<T>();
        dwx_ = r_.dwx.template data_as<T>();
        dwh_ = r_.dwh.template data_as<T>();
        // [0]: a whole block, [1]: the last, shorter one; dgx, then (GRU) dgh
        if (in_team_)
            for (int64_t q = 0; q < (cell == 3 ? 2 : 1); ++q) {
                blocks_.emplace_back(N_ >= kGradBlock ? kGradBlock : 0, GH_);
                blocks_.emplace_back(tail_, GH_);
            }
    }

    SequenceGrads run() {
        StripeClaims claims(shares_);
        parallel_team(tiles_.threads, [&](const Team& team) {
            product_.prepare(team);
            if (in_team_) {
                dx_product_.prepare(team);
                transpose_inputs(team);
            }
            team.sync();  // every thread's products read every panel
            sweep(team, claims);
            if (!in_team_) return;
            team.sync();  // every step's gate gradients are written
            if (!dx_in_sweep_) input_gradient_rows(team);
            weight_gradients(team);
        });
        if (!in_team_) products_after_sweep();
        bias_gradients();
        return r_;
    }

private:
    static constexpr int64_t kGradBlock = 256;  // rows of the gate gradients packed at a time

    // time step of the k-th step run backward
    int64_t time_of(int64_t k) const { return reverse_ ? k : steps_ - 1 - k; }

    // this thread's rows of x and hprev into the rows of their transposes, in blocks of
    // rows: each column's run of the block is one stretch of the transpose
    void transpose_inputs(const Team& team) {
        constexpr int64_t kRowBlock = 16;
        const int64_t blocks = (N_ + kRowBlock - 1) / kRowBlock;
        for (int64_t rb = team.thread * blocks / team.size; rb < (team.thread + 1) * blocks / team.size; ++rb) {
            const int64_t b0 = rb * kRowBlock, b1 = std::min(N_, b0 + kRowBlock);
            for (int64_t j = 0; j < I_; ++j)
                for (int64_t row = b0; row < b1; ++row) xt_[j * ldt_ + row] = x_[row * I_ + j];
            for (int64_t j = 0; j < H_; ++j)
                for (int64_t row = b0; row < b1; ++row) ht_[j * ldt_ + row] = hprev_[row * H_ + j];
        }
    }

    // Round k: share q's product of step k - 1, then its cell step k, each
    // share claimed by one thread per round as in the forward.
    void sweep(const Team& team, StripeClaims& claims) {
        for (int64_t k = 0; k <= steps_; ++k) {
            if (k > 0) claims.await(k);
            claims.take(k, team.thread, team.size, [&](int64_t q) {
                if (k > 0) product_step(k - 1, q);
                if (k < steps_) cell_step(k, q);
            });
        }
    }

    // f(b0, b1, u0, u1) on tiles [t0, t1) as one block per row block: rows [b0, b1) of a step of
    // n rows by units [u0, u1) (tiles numbered panel by panel: a row block's are adjacent panels),
    // so the cell walks whole runs of units as on a single thread
    template <class F>
    void for_row_blocks(int64_t t0, int64_t t1, int64_t n, const F& f) const {
        const int64_t R = tiles_.row_blocks, rp = tiles_.rows_per, up = tiles_.units_per;
        for (int64_t rb = 0; rb < R; ++rb) {
            const int64_t ja = (std::max<int64_t>(t0 - rb, 0) + R - 1) / R;
            const int64_t jb = (std::max<int64_t>(t1 - rb, 0) + R - 1) / R;
            const int64_t b0 = rb * rp, b1 = std::min(n, b0 + rp), u0 = ja * up, u1 = std::min(H_, jb * up);
            if (b0 < b1 && u0 < u1) f(b0, b1, u0, u1);
        }
    }

    // the same tiles as one block per panel of units: the panel stays in L1 while its rows pass
    // (of `cols` columns: H, or the input gradient's I)
    template <class F>
    void for_runs(int64_t t0, int64_t t1, int64_t n, const F& f, int64_t cols) const {
        const int64_t R = tiles_.row_blocks, rp = tiles_.rows_per, up = tiles_.units_per;
        if (R == 1) {
            const int64_t u0 = t0 * up, u1 = std::min(cols, t1 * up);
            if (u0 < u1) f(int64_t(0), std::min(n, rp), u0, u1);
            return;
        }
        for (int64_t tile = t0; tile < t1;) {
            const int64_t j = tile / R, end = std::min(t1, (j + 1) * R);
            const int64_t b0 = (tile % R) * rp, b1 = std::min(n, ((end - 1) % R + 1) * rp);
            if (b0 < b1) f(b0, b1, j * up, std::min(cols, (j + 1) * up));
            tile = end;
        }
    }

    // The cell backward of step k (in the order the steps run backward) on
    // the tiles of share q: the output's gradient joins the carried state
    // gradient (what the same share's product of step k - 1 wrote), and the
    // cell turns it into the gate gradients of the step's rows.
    void cell_step(int64_t k, int64_t q) {
        const int64_t t = time_of(k), n = p_.sizes[size_t(t)], off = p_.offsets[size_t(t)];
        const int64_t t0 = tiles_.first(q, shares_), t1 = tiles_.first(q + 1, shares_);
        for_row_blocks(t0, t1, n, [&](int64_t b0, int64_t b1, int64_t u0, int64_t u1) {
            const int64_t w = u1 - u0;
            for (int64_t b = b0; b < b1; ++b) {
                const int64_t r = off + b;
                T* dhb = dh_ + b * H_ + u0;
                if (go_)
                    for (int64_t j = 0; j < w; ++j) dhb[j] += go_[r * H_ + u0 + j];
                const T* g = gates_ + r * GH_ + u0;
                T* da = dx_g_ + r * GH_ + u0;
                if (cell_ <= 1)
                    rnn_row_backward(dhb, out_ + r * H_ + u0, da, w, cell_ == 1);
                else if (cell_ == 2)
                    lstm_row_backward(dhb, dc_ + b * H_ + u0, cprev_ + r * H_ + u0, out_ + r * H_ + u0, g, da,
                                      dc_ + b * H_ + u0, w, H_);
                else
                    gru_row_backward(dhb, g, hprev_ + r * H_ + u0, hn_lin_ + r * H_ + u0, da, dh_g_ + r * GH_ + u0,
                                     direct_.data() + b * H_ + u0, w, H_);
            }
        });
    }

    // Share q of the state gradient entering step k, dh = dgh Whᵀ (plus the
    // GRU's direct term): it reads every unit's gate gradients of its rows,
    // i.e. every share's cell step k. Then share q of the step's input
    // gradient, dx = dgx wxᵀ, in tiles as the state's, where it goes in the
    // sweep: its rows' gate gradients are as fresh here, where after the
    // sweep they would come from memory.
    void product_step(int64_t k, int64_t q) {
        const int64_t t = time_of(k), n = p_.sizes[size_t(t)], off = p_.offsets[size_t(t)];
        const int64_t t0 = tiles_.first(q, shares_), t1 = tiles_.first(q + 1, shares_);
        for_runs(t0, t1, n, [&](int64_t b0, int64_t b1, int64_t u0, int64_t u1) {
            product_(b1 - b0, dh_g_ + (off + b0) * GH_, GH_, dh_ + b0 * H_, H_, u0, u1);
            if (cell_ == 3)
                for (int64_t b = b0; b < b1; ++b)
                    for (int64_t j = u0; j < u1; ++j) dh_[b * H_ + j] += direct_[size_t(b * H_ + j)];
        }, H_);
        if (!dx_in_sweep_) return;
        for_runs(q * dx_tiles_ / shares_, (q + 1) * dx_tiles_ / shares_, n,
                 [&](int64_t b0, int64_t b1, int64_t c0, int64_t c1) {
                     dx_product_(b1 - b0, dx_g_ + (off + b0) * GH_, GH_, dx_ + (off + b0) * I_, I_, c0, c1);
                 }, I_);
    }

    // the input gradient after the sweep, dx = dgx wxᵀ: this thread's rows, in whole
    // register tiles, so a split never cuts one
    void input_gradient_rows(const Team& team) {
        const int64_t tiles_of_rows = (N_ + 3) / 4;
        const int64_t r0 = std::min(N_, team.thread * tiles_of_rows / team.size * 4);
        const int64_t r1 = std::min(N_, (team.thread + 1) * tiles_of_rows / team.size * 4);
        dx_product_(r1 - r0, dx_g_ + r0 * GH_, GH_, dx_ + r0 * I_, I_);
    }

    // the bias gradients' column sums of m over rows [r0, r1), each over the rows in order
    // (the same sums on any team)
    void add_column_sums(const T* m, int64_t r0, int64_t r1, int64_t c0, int64_t c1, Tensor& sums) const {
        double* acc = sums.data_as<double>();
        for (int64_t row = r0; row < r1; ++row)
            for (int64_t j = c0; j < c1; ++j) acc[j] += double(m[row * GH_ + j]);
    }

    // dwx = xᵀ dgx and dwh = hprevᵀ dgh as one product each over all steps,
    // this thread's panels of the gate gradients, a block of rows at a time;
    // the column sums of each block while it is in cache from its packing
    void weight_gradients(const Team& team) {
        if constexpr (std::is_same_v<T, float>) {
            const auto [j0, j1] = panel_share(team, panels_);
            const int64_t c0 = std::min(GH_, j0 * blas::kPackedPanel), c1 = std::min(GH_, j1 * blas::kPackedPanel);
            for (int64_t k0 = 0; k0 < N_; k0 += kGradBlock) {
                const size_t which = k0 + kGradBlock <= N_ ? 0 : 1;
                const float beta = k0 == 0 ? 0.0f : 1.0f;
                const int64_t k1 = std::min(N_, k0 + kGradBlock);
                blas::PackedMatrix& gx = blocks_[which];
                gx.pack(false, dx_g_ + k0 * GH_, GH_, j0, j1);
                if (has_bx_ || has_bh_) add_column_sums(dx_g_, k0, k1, c0, c1, sums_x_);
                blas::packed_gemm(I_, xt_ + k0, ldt_, gx, dwx_, GH_, beta, j0, j1);
                blas::PackedMatrix& gh = cell_ == 3 ? blocks_[2 + which] : gx;  // the other cells' dgh is dgx
                if (cell_ == 3) {
                    gh.pack(false, dh_g_ + k0 * GH_, GH_, j0, j1);
                    if (has_bh_) add_column_sums(dh_g_, k0, k1, c0, c1, sums_h_);
                }
                blas::packed_gemm(H_, ht_ + k0, ldt_, gh, dwh_, GH_, beta, j0, j1);
            }
        }
    }

    // outside a team: the input and weight gradients as one BLAS product each,
    // and the column sums over all rows
    void products_after_sweep() {
        blas::gemm<T>(CblasNoTrans, CblasTrans, blasint(N_), blasint(I_), blasint(GH_), dx_g_, blasint(GH_),
                      s_.wx.template data_as<T>(), blasint(GH_), dx_, blasint(I_));
        blas::gemm<T>(CblasTrans, CblasNoTrans, blasint(I_), blasint(GH_), blasint(N_), x_, blasint(I_), dx_g_,
                      blasint(GH_), dwx_, blasint(GH_));
        blas::gemm<T>(CblasTrans, CblasNoTrans, blasint(H_), blasint(GH_), blasint(N_), hprev_, blasint(H_), dh_g_,
                      blasint(GH_), dwh_, blasint(GH_));
        if (!has_bx_ && !has_bh_) return;
        parallel_for(0, GH_, std::max<int64_t>(1, kGrainSize / std::max<int64_t>(N_, 1)), [&](int64_t j0, int64_t j1) {
            add_column_sums(dx_g_, 0, N_, j0, j1, sums_x_);
            if (cell_ == 3 && has_bh_) add_column_sums(dh_g_, 0, N_, j0, j1, sums_h_);
        });
    }

    // the bias gradients from the column sums; the other cells' state-side gate
    // gradients are the input side's
    void bias_gradients() {
        const DType dt = dtype_of_v<T>;
        if (has_bx_) r_.dbx = cast(sums_x_, dt);
        if (has_bh_)
            r_.dbh = cell_ == 3 ? cast(sums_h_, dt) : (has_bx_ ? clone_contiguous(r_.dbx) : cast(sums_x_, dt));
    }

    const int cell_;
    const StepPlan& p_;
    const bool reverse_;
    const int64_t I_, H_;
    const bool has_bx_, has_bh_;
    const Saved<T>& s_;
    const int64_t G_, GH_, N_, steps_, B_;
    const T* go_;
    // the carried gradients of the state (and the LSTM's cell state), the gate
    // gradients of the input side and (GRU) of the state side
    Tensor dh_carry_, dc_carry_, dgx_, dgh_;
    T *dh_, *dc_, *dx_g_, *dh_g_;
    const T *gates_, *out_, *hprev_, *x_, *cprev_, *hn_lin_;
    std::vector<T> direct_;  // the GRU's z * dh term
    StepProduct<T> product_;
    const UnitTiles tiles_;
    const int64_t shares_;  // of the tiles, each claimed by one thread per round
    const bool in_team_;
    StepProduct<T> dx_product_;
    const int64_t tail_, panels_, dx_tiles_;
    const bool dx_in_sweep_;
    const int64_t ldt_;
    const Tensor transposes_;
    T *xt_, *ht_;
    Tensor sums_x_, sums_h_;
    SequenceGrads r_;
    T *dx_ = nullptr, *dwx_ = nullptr, *dwh_ = nullptr;
    std::vector<blas::PackedMatrix> blocks_;
};

template <class T>
SequenceGrads sequence_backward(int cell, const StepPlan& p, bool reverse, int64_t I, int64_t H, bool has_bx,
                                bool has_bh, const Saved<T>& s, const Tensor& g_out, const Tensor& g_hn,
                                const Tensor& g_cn) {
    return SequenceBackward<T>(cell, p, reverse, I, H, has_bx, has_bh, s, g_out, g_hn, g_cn).run();
}

}  // namespace

std::tuple<Tensor, Tensor, Tensor> recurrent_sequence(int64_t cell, const Tensor& x,
                                                      const std::vector<int64_t>& batch_sizes, const Tensor& h0,
                                                      const Tensor& c0, const Tensor& wx, const Tensor& wh,
                                                      const Tensor& bx, const Tensor& bh, bool reverse) {
    const char* op = "recurrent_sequence";
    TV_CHECK(cell >= 0 && cell <= 3, ValueError, "recurrent_sequence: cell must be 0 (tanh), 1 (relu), 2 (lstm) or 3 (gru)");
    const StepPlan p = plan_steps(batch_sizes, op);
    const int64_t B = batch_sizes[0], steps = int64_t(batch_sizes.size());
    // padded steps may come as [steps, batch, features], read in place where nothing records them
    const bool stepwise = x.dim() == 3 && x.size(0) == steps && x.size(1) == B &&
                          std::all_of(batch_sizes.begin(), batch_sizes.end(), [B](int64_t n) { return n == B; });
    TV_CHECK((x.dim() == 2 && x.size(0) == p.rows) || stepwise, ValueError,
             "recurrent_sequence: x must be (" + std::to_string(p.rows) + " rows, features), got " + shape_str(x.shape()));
    const int64_t I = x.size(x.dim() - 1);
    TV_CHECK(wh.dim() == 2 && wh.size(1) % gates_of(int(cell)) == 0, ValueError,
             "recurrent_sequence: wh must be (hidden, gates * hidden), got " + shape_str(wh.shape()));
    const int64_t GH = wh.size(1), H = GH / gates_of(int(cell));
    TV_CHECK(I >= 1 && H >= 1, ValueError,
             "recurrent_sequence: features and hidden size must be positive, got " + std::to_string(I) + " and " +
                 std::to_string(H));
    TV_CHECK(wh.size(0) == H && wx.shape() == (Shape{I, GH}), ValueError,
             "recurrent_sequence: weights " + shape_str(wx.shape()) + " and " + shape_str(wh.shape()) +
                 " do not fit features " + std::to_string(I) + " and hidden size " + std::to_string(H));
    TV_CHECK(h0.shape() == (Shape{B, H}) && (cell != 2 || c0.shape() == (Shape{B, H})), ValueError,
             "recurrent_sequence: initial states must be " + shape_str({B, H}) + ", got " + shape_str(h0.shape()) +
                 (cell == 2 ? " and " + shape_str(c0.shape()) : std::string()));
    const DType dt = x.dtype();
    TV_CHECK(dt == DType::Float32 || dt == DType::Float64, TypeError,
             std::string("recurrent_sequence: x must be float32 or float64, got ") + dtype_name(dt));
    for (const Tensor* t : {&h0, &c0, &wx, &wh, &bx, &bh})
        TV_CHECK(!t->defined() || t->numel() == 0 || t->dtype() == dt, TypeError,
                 std::string("recurrent_sequence: every operand must be ") + dtype_name(dt) + ", got " +
                     dtype_name(t->dtype()));
    const bool has_bx = bx.defined() && bx.numel() != 0, has_bh = bh.defined() && bh.numel() != 0;
    TV_CHECK((!has_bx || bx.numel() == GH) && (!has_bh || bh.numel() == GH), ValueError,
             "recurrent_sequence: biases must have " + std::to_string(GH) + " elements");
    return dispatch<dtypes::bit(DType::Float32) | dtypes::bit(DType::Float64)>(dt, op, [&](auto tag) {
        using T = typename decltype(tag)::type;
        const int ic = int(cell);
        auto s = std::make_shared<Saved<T>>();
        const bool grad = needs_grad({&x, &h0, &c0, &wx, &wh, &bx, &bh});
        const bool fused = fused_input_product(ic, unit_stripes(B, gates_of(ic), H).count);
        if (stepwise && !grad && fused && x.strides()[2] == 1) {
            s->x = x.detach();
            s->x_step = x.strides()[0];
            s->x_row = x.strides()[1];
        } else {
            s->x = contiguous(reshape(x, {p.rows, I})).detach();
        }
        // a fused forward without a backward reads the weights only to gather its stripes' columns
        const bool weights_as_given = !grad && fused;
        s->wx = weights_as_given ? wx.detach() : contiguous(wx).detach();
        s->wh = weights_as_given ? wh.detach() : contiguous(wh).detach();
        s->every_step = grad;
        const int64_t N = p.rows, state_rows = grad ? N : 2 * B;
        s->gates = empty({grad || !fused ? N : 0, GH}, dt);  // a fused step without a backward keeps none
        s->hprev = empty({state_rows, H}, dt);
        s->out = empty({N, H}, dt);
        if (ic == 2) {
            s->cprev = empty({state_rows, H}, dt);
            s->cnew = empty({state_rows, H}, dt);
        }
        if (ic == 3) s->hn_lin = empty({state_rows, H}, dt);
        const Tensor h0c = contiguous(h0), c0c = ic == 2 ? contiguous(c0) : Tensor();
        // an absent state-side bias adds zeros (exactly): one cell code for both
        const Tensor bxc = has_bx ? contiguous(bx) : Tensor(), bhc = has_bh ? contiguous(bh) : zeros({GH}, dt);
        Tensor hn = empty({B, H}, dt), cn = ic == 2 ? empty({B, H}, dt) : Tensor();
        sequence_forward<T>(ic, p, reverse, I, H, has_bx ? bxc.data_as<T>() : nullptr,
                            bhc.data_as<T>(), h0c.data_as<T>(),
                            ic == 2 ? c0c.data_as<T>() : nullptr, *s, hn.data_as<T>(),
                            ic == 2 ? cn.data_as<T>() : nullptr);
        Tensor out = s->out.detach();  // the saved buffer stays out of the graph
        if (grad) {
            auto backward = [s, p, ic, reverse, I, H, has_bx, has_bh, x_shape = x.shape()](const GradList& gs) {
                first_order_only("recurrent_sequence", {gs[0], gs[1], gs.size() > 2 ? gs[2] : Tensor()});
                const DType dt = dtype_of_v<T>;
                auto prep = [dt](const Tensor& g) { return g.defined() ? contiguous(cast(g, dt)) : Tensor(); };
                SequenceGrads r = sequence_backward<T>(ic, p, reverse, I, H, has_bx, has_bh, *s, prep(gs[0]),
                                                       prep(gs[1]), gs.size() > 2 ? prep(gs[2]) : Tensor());
                return GradList{reshape(r.dx, x_shape), r.dh0, r.dc0, r.dwx, r.dwh, r.dbx, r.dbh};
            };
            if (ic == 2)
                record(op, {&out, &hn, &cn}, {x, h0, c0, wx, wh, bx, bh}, backward);
            else
                record(op, {&out, &hn}, {x, h0, c0, wx, wh, bx, bh}, backward);
        }
        return std::tuple{out, hn, cn};
    });
}

}  // namespace tv
