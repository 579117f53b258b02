// Packed sequences and the fused LSTM cell.
//
// Packing copies whole rows (the trailing features of one time step of one
// sequence), so it serves every dtype; pack and unpack are each other's
// adjoint, and each records the other as its backward (second derivatives
// come for free).
#include <cmath>
#include <cstring>
#include <vector>

#include "core/checked_size.h"
#include "core/clones.h"
#include "core/parallel.h"
#include "kernels/elementwise_detail.h"  // vector exp and tanh (libmvec)
#include "kernels/nn.h"

namespace tv {

using nn::first_order_only;
using nn::floating_input;

namespace {

// Source/target row of step t of sequence b in a padded tensor of T steps and B sequences.
inline int64_t padded_row(int64_t t, int64_t b, int64_t T, int64_t B, bool batch_first) {
    // For T = 3 and B = 2, step 1 of sequence 1 is row 1 * 3 + 1 = 4 when batch_first, and row 1 *
    // 2 + 1 = 3 otherwise.
    return batch_first ? b * T + t : t * B + b;
}

// Row p of the packed layout is padded row rows[p].
std::vector<int64_t> packed_rows(const std::vector<int64_t>& batch_sizes, int64_t T, int64_t B, bool batch_first) {
    std::vector<int64_t> rows;
    // Walks step by step, taking the first batch_sizes[t] sequences of each step, which are the
    // ones still running because lengths never increase with b. For batch_sizes {2, 2, 1} with T =
    // 3 and B = 2 the result is {0, 1, 2, 3, 4}, or {0, 3, 1, 4, 2} when batch_first.
    for (int64_t t = 0; t < int64_t(batch_sizes.size()); ++t)
        for (int64_t b = 0; b < batch_sizes[size_t(t)]; ++b) rows.push_back(padded_row(t, b, T, B, batch_first));
    return rows;
}

// dst row rows[p] (or p) <- src row p (or rows[p]), `row_bytes` each.
void copy_rows(char* dst, const char* src, const std::vector<int64_t>& rows, int64_t row_bytes, bool scatter) {
    const int64_t n = int64_t(rows.size());
    // The grain is a row count worth about 4 * kGrainSize bytes. The inner max avoids dividing by
    // zero when a row has no bytes, and the outer one keeps the grain at one row or more when rows
    // are very wide.
    parallel_for(0, n, std::max<int64_t>(1, kGrainSize * 4 / std::max<int64_t>(row_bytes, 1)), [&](int64_t p0, int64_t p1) {
        for (int64_t p = p0; p < p1; ++p) {
            const int64_t r = rows[size_t(p)];
            // The entries of `rows` are distinct, so parallel chunks never write the same
            // destination row in either direction.
            if (scatter)
                std::memcpy(dst + r * row_bytes, src + p * row_bytes, size_t(row_bytes));
            else
                std::memcpy(dst + p * row_bytes, src + r * row_bytes, size_t(row_bytes));
        }
    });
}

// Sequence b is as long as the number of steps whose batch size exceeds b: {2, 2, 1} gives {3, 2}.
// The result is sized by the first entry, so batch_sizes must be non-increasing or the inner loop
// would write past the end.
std::vector<int64_t> lengths_of(const std::vector<int64_t>& batch_sizes) {
    std::vector<int64_t> lengths(batch_sizes.empty() ? 0 : size_t(batch_sizes[0]), 0);
    for (int64_t bs : batch_sizes)
        for (int64_t b = 0; b < bs; ++b) ++lengths[size_t(b)];
    return lengths;
}

// Inverse of lengths_of by the same counting: lengths {3, 2} give {2, 2, 1}. It relies on
// lengths[0] being the longest, since that sizes the result.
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
        // A zero length is refused because such a sequence would not be counted in batch_sizes[0],
        // from which unpacking takes the batch size, and so would vanish on the way back.
        TV_CHECK(lengths[b] >= 1 && lengths[b] <= T, ValueError,
                 "pack_padded_sequence: length " + std::to_string(lengths[b]) + " outside [1, " + std::to_string(T) + "]");
        // Decreasing order makes the sequences alive at any step a prefix 0..batch_sizes[t] - 1,
        // which the row mapping depends on. Equal neighbours pass.
        TV_CHECK(b == 0 || lengths[b] <= lengths[b - 1], ValueError,
                 "pack_padded_sequence: lengths must be sorted in decreasing order, got " + shape_str(lengths));
    }
    const std::vector<int64_t> batch_sizes = batch_sizes_of(lengths);
    // copy_rows addresses rows by plain byte offsets, so the source must be laid out without gaps.
    const Tensor src = contiguous(padded);
    // The two leading axes collapse into one: the first is dropped and the second is overwritten
    // with the total. A padded [3, 2, 4] with lengths {3, 2} becomes [5, 4].
    Shape shape(padded.shape().begin() + 1, padded.shape().end());
    int64_t total = 0;
    for (int64_t len : lengths) total += len;
    shape[0] = total;
    // Bytes in the trailing features of one (step, sequence) pair; the guard covers an empty batch
    // or zero steps, where the division would be by zero.
    const int64_t row_bytes = (T * B != 0 ? src.numel() / (T * B) : 0) * int64_t(src.itemsize());
    Tensor packed = empty(shape, src.dtype());
    copy_rows(packed.data(), src.data(), packed_rows(batch_sizes, T, B, batch_first), row_bytes, false);
    // The gradient goes back to its padded place with zeros where the input was padding. Passing
    // the original T matters when the longest sequence is shorter than T: without it the gradient
    // would have fewer steps than the input.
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
        // The same ordering rule that packing imposes on lengths, seen from the other side;
        // lengths_of and packed_rows index by it without further checks.
        TV_CHECK(batch_sizes[t] >= 1 && (t == 0 || batch_sizes[t] <= batch_sizes[t - 1]), ValueError,
                 "pad_packed_sequence: batch_sizes must be positive and non-increasing, got " + shape_str(batch_sizes));
        total = checked_add(total, batch_sizes[t], "pad_packed_sequence", "sum of batch_sizes");
    }
    TV_CHECK(total == packed.size(0), ValueError,
             "pad_packed_sequence: batch_sizes sum to " + std::to_string(total) + " but the packed data has " +
                 std::to_string(packed.size(0)) + " rows");
    const int64_t steps = int64_t(batch_sizes.size());
    // Without total_length the result is just as long as the longest sequence; a larger value only
    // appends steps of padding.
    const int64_t T = total_length.value_or(steps);
    TV_CHECK(T >= steps, ValueError,
             "pad_packed_sequence: total_length " + std::to_string(T) + " is shorter than the longest sequence (" +
                 std::to_string(steps) + ")");
    // Every sequence has at least one step, so the first batch size is the whole batch. With no
    // steps at all the batch is empty.
    const int64_t B = steps ? batch_sizes[0] : 0;
    Shape shape{batch_first ? B : T, batch_first ? T : B};
    shape.insert(shape.end(), packed.shape().begin() + 1, packed.shape().end());
    const std::string what = "pad_packed_sequence: total_length " + std::to_string(T) + ": padded shape";
    // total_length comes from the caller and may be huge, so the size is checked before `full`
    // allocates it.
    checked_numel(shape, packed.itemsize(), what.c_str());
    const Tensor src = contiguous(packed);
    // Filled up front because the scatter below writes only the real steps; whatever it leaves
    // untouched is the padding.
    Tensor padded = full(shape, padding_value, 0.0, src.dtype());
    const int64_t row_bytes = (total ? src.numel() / total : 0) * int64_t(src.itemsize());
    copy_rows(padded.data(), src.data(), packed_rows(batch_sizes, T, B, batch_first), row_bytes, true);
    std::vector<int64_t> lengths = lengths_of(batch_sizes);
    // Gathering the real rows is the whole gradient: padding positions hold a constant, so what
    // arrives there is dropped.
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
    // For strongly negative v the exponential overflows to infinity and the quotient becomes 0,
    // the right limit, so no clamping is needed.
    return 1 / (1 + std::exp(-v));
}

// One row of the cell step: activated gates (i, f, g, o) into w [4H], the new
// cell and hidden state into c and h. The loops vectorise (exp and tanh from
// libmvec).
template <class T>
inline void lstm_row_forward_impl(const T* x, const T* y, const opmath_t<T>* bias, const T* c0, T* h, T* c,
                                  opmath_t<T>* w, int64_t H) {
    using M = opmath_t<T>;
    // The null test sits outside the loops so that each vectorised body stays free of branches.
    // Operands are converted to M before adding, so the sum is formed in the working type and not
    // in T.
    if (bias) {
#pragma omp simd
        for (int64_t j = 0; j < 4 * H; ++j) w[j] = M(x[j]) + M(y[j]) + bias[j];
    } else {
#pragma omp simd
        for (int64_t j = 0; j < 4 * H; ++j) w[j] = M(x[j]) + M(y[j]);
    }
#pragma omp simd
    // With H = 2, w[0..1] is i, w[2..3] is f, w[4..5] is g and w[6..7] is o. The backward pass
    // reads the same layout.
    for (int64_t j = 0; j < 2 * H; ++j) w[j] = sigm(w[j]);  // chunks i and f
#pragma omp simd
    for (int64_t j = 2 * H; j < 3 * H; ++j) w[j] = std::tanh(w[j]);  // g
#pragma omp simd
    for (int64_t j = 3 * H; j < 4 * H; ++j) w[j] = sigm(w[j]);  // o
#pragma omp simd
    for (int64_t j = 0; j < H; ++j) {
        // New cell = f * c0 + i * g. With f = 0.5, c0 = 2, i = 0.25 and g = 0.8 that is 1 + 0.2 =
        // 1.2, and h is o * tanh(1.2), about 0.834 * o.
        const M cn = w[H + j] * M(c0[j]) + w[j] * w[2 * H + j];
        c[j] = T(cn);
        // Uses cn, not the stored c[j], so h does not pick up the rounding to T.
        h[j] = T(w[3 * H + j] * std::tanh(cn));
    }
}

// One row of the backward pass: gradients of the gate pre-activations [4H]
// and of c_t [H].
template <class T>
inline void lstm_row_backward_impl(const T* gh, const T* gc, const T* c0, const opmath_t<T>* w, T* d, T* dc0,
                                   int64_t H) {
    using M = opmath_t<T>;
#pragma omp simd
    for (int64_t j = 0; j < H; ++j) {
        // w holds gates after activation, which is enough: the derivatives are i * (1 - i) for the
        // sigmoids and 1 - g * g for tanh, so no exponential is evaluated again.
        const M i = w[j], f = w[H + j], g = w[2 * H + j], o = w[3 * H + j];
        const M cp = M(c0[j]);
        // tanh of the new cell is recomputed from the saved gates and c0, just as the forward pass
        // formed it, so c_t need not be passed in.
        const M tc = std::tanh(f * cp + i * g);
        const M ghv = M(gh[j]);
        // Total gradient of c_t: the part arriving directly plus the part through h = o * tanh(c).
        // With gh = 1, gc = 0, c0 = 0, g = 0 and the other gates 0.5, tc is 0 and dc is 0.5; the g
        // slot then gets 0.25 and dc0 gets 0.25.
        const M dc = M(gc[j]) + ghv * o * (1 - tc * tc);
        d[j] = T(dc * g * i * (1 - i));
        d[H + j] = T(dc * cp * f * (1 - f));
        d[2 * H + j] = T(dc * i * (1 - g * g));
        // The output gate affects h but not c_t, so its gradient starts from gh and bypasses dc.
        d[3 * H + j] = T(ghv * tc * o * (1 - o));
        dc0[j] = T(dc * f);
    }
}

}  // namespace

// The float and double rows also get an AVX2 version (non-template functions only).
TV_AVX2_CLONES void lstm_row_forward(const float* x, const float* y, const float* bias, const float* c0, float* h,
                                     float* c, float* w, int64_t H) {
    lstm_row_forward_impl(x, y, bias, c0, h, c, w, H);
}
TV_AVX2_CLONES void lstm_row_forward(const double* x, const double* y, const double* bias, const double* c0,
                                     double* h, double* c, double* w, int64_t H) {
    lstm_row_forward_impl(x, y, bias, c0, h, c, w, H);
}
TV_AVX2_CLONES void lstm_row_backward(const float* gh, const float* gc, const float* c0, const float* w, float* d,
                                      float* dc0, int64_t H) {
    lstm_row_backward_impl(gh, gc, c0, w, d, dc0, H);
}
TV_AVX2_CLONES void lstm_row_backward(const double* gh, const double* gc, const double* c0, const double* w,
                                      double* d, double* dc0, int64_t H) {
    lstm_row_backward_impl(gh, gc, c0, w, d, dc0, H);
}

namespace {

// Selects the overloads above at compile time. Their bias and w pointers have the same element
// type as the data, so they fit only where opmath_t<T> is T; other types take the template
// directly.
template <class T>
constexpr bool has_row_clones = std::is_same_v<T, float> || std::is_same_v<T, double>;

// Activated gates (i, f, g, o) into ws [B, 4H]; h and c of the new state.
template <class T>
void lstm_forward(const T* ig, const T* hg, const opmath_t<T>* bias, const T* c0, T* h, T* c, opmath_t<T>* ws,
                  int64_t B, int64_t H) {
    // The grain counts 8 * H units of work per row, with guards for H = 0 and for very wide rows.
    // Each row writes only its own slices of h, c and ws, while the single bias row is shared
    // read-only.
    parallel_for(0, B, std::max<int64_t>(1, kGrainSize / std::max<int64_t>(8 * H, 1)), [&](int64_t b0, int64_t b1) {
        for (int64_t b = b0; b < b1; ++b) {
            const int64_t g = b * 4 * H, s = b * H;
            if constexpr (has_row_clones<T>)
                lstm_row_forward(ig + g, hg + g, bias, c0 + s, h + s, c + s, ws + g, H);
            else
                lstm_row_forward_impl(ig + g, hg + g, bias, c0 + s, h + s, c + s, ws + g, H);
        }
    });
}

// Gradients of the gate pre-activations [B, 4H] and of c_t [B, H].
template <class T>
void lstm_backward(const T* gh, const T* gc, const T* c0, const opmath_t<T>* ws, T* dgates, T* dc0, int64_t B,
                   int64_t H) {
    // Split over rows as in lstm_forward. Nothing is summed across rows here; the caller reduces
    // dgates over the batch for the biases.
    parallel_for(0, B, std::max<int64_t>(1, kGrainSize / std::max<int64_t>(8 * H, 1)), [&](int64_t b0, int64_t b1) {
        for (int64_t b = b0; b < b1; ++b) {
            const int64_t g = b * 4 * H, s = b * H;
            if constexpr (has_row_clones<T>)
                lstm_row_backward(gh + s, gc + s, c0 + s, ws + g, dgates + g, dc0 + s, H);
            else
                lstm_row_backward_impl(gh + s, gc + s, c0 + s, ws + g, dgates + g, dc0 + s, H);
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
    // The dtype of igates decides the dtype of the whole step; hgates and c_t are cast to it.
    const Tensor x = floating_input(op, igates, "igates");
    const DType dt = x.dtype();
    const Tensor y = cast(floating_input(op, hgates, "hgates"), dt), c0 = cast(floating_input(op, c_t, "c_t"), dt);
    return dispatch<dtypes::Floats>(dt, op, [&](auto tag) {
        using T = typename decltype(tag)::type;
        using M = opmath_t<T>;
        // the two biases enter only through their sum
        const Tensor bi = nn::param_as<M>(op, b_ih, 4 * H, "b_ih"), bh = nn::param_as<M>(op, b_hh, 4 * H, "b_hh");
        // Stays undefined when neither bias is given, which becomes the null pointer that selects
        // the loops without bias.
        Tensor bias;
        if (bi.defined() || bh.defined()) {
            bias = zeros({4 * H}, dtype_of_v<M>);
            for (const Tensor* p : {&bi, &bh})
                if (p->defined())
                    for (int64_t j = 0; j < 4 * H; ++j) bias.data_as<M>()[j] += p->data_as<M>()[j];
        }
        // ws keeps the activated gates in M, so the backward pass works from values not rounded to
        // T. The recorded closure holds on to it.
        Tensor h = empty({B, H}, dt), c = empty({B, H}, dt), ws = empty({B, 4 * H}, dtype_of_v<M>);
        lstm_forward<T>(x.data_as<T>(), y.data_as<T>(), bias.defined() ? bias.data_as<M>() : nullptr,
                        c0.data_as<T>(), h.data_as<T>(), c.data_as<T>(), ws.data_as<M>(), B, H);
        if (needs_grad({&igates, &hgates, &c_t, &b_ih, &b_hh}))
            record(op, {&h, &c}, {igates, hgates, c_t, b_ih, b_hh},
                   [c0, ws, B, H, has_bi = bi.defined(), has_bh = bh.defined()](const GradList& gs) {
                       // The backward below runs on raw buffers and records no operations of its
                       // own, so its result cannot be differentiated again.
                       first_order_only("fused_lstm_cell_forward", {gs[0], gs[1], c0});
                       const DType dt = c0.dtype();
                       const Tensor gh = contiguous(cast(gs[0], dt)), gc = contiguous(cast(gs[1], dt));
                       Tensor dg = empty({B, 4 * H}, dt), dc0 = empty({B, H}, dt);
                       lstm_backward<T>(gh.data_as<T>(), gc.data_as<T>(), c0.data_as<T>(), ws.data_as<M>(),
                                        dg.data_as<T>(), dc0.data_as<T>(), B, H);
                       // separate tensors per input: a gradient may become a leaf's .grad
                       Tensor db;
                       // One bias row serves all B rows, so its gradient is the sum of dg over the
                       // batch, accumulated in double to limit rounding error.
                       if (has_bi || has_bh) {
                           db = zeros({4 * H}, DType::Float64);
                           double* s = db.data_as<double>();
                           const T* d = dg.data_as<T>();
                           for (int64_t b = 0; b < B; ++b)
                               for (int64_t j = 0; j < 4 * H; ++j) s[j] += double(M(d[b * 4 * H + j]));
                       }
                       // igates and hgates enter only as a sum and so have equal gradients, as do
                       // the two biases. The order follows the recorded inputs, with an undefined
                       // tensor for a bias that was not given.
                       return GradList{dg, clone_contiguous(dg), dc0, has_bi ? db : Tensor(),
                                       has_bh ? clone_contiguous(db) : Tensor()};
                   });
        return std::pair{h, c};
    });
}

}  // namespace tv
