// Network-layer kernels: normalisation (norm.cpp), activations
// (activation.cpp), losses (loss.cpp), packed sequences and the LSTM cell
// (sequence.cpp), fused softmaxes, SwiGLU, rotary embedding and mixture of
// experts (fused.cpp).
//
// All take float32, float64 or bfloat16 tensors (bfloat16 computes through
// float, float32 statistics accumulate in double) and record themselves on
// the autograd graph. The backward passes are fused kernels of their own and
// are not themselves differentiable: asking for a second derivative through
// one of them (create_graph with a gradient that requires grad) raises
// NotImplementedError. An "absent" optional tensor (gamma, beta, bias) is an
// empty tensor.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/graph.h"
#include "tensor/ops.h"

namespace tv {

// ---- normalisation ---------------------------------------------------------------
// Per channel (axis 1) of x (N, C, ...). Training normalises with the batch
// statistics (biased variance) and, when running_mean/running_var are
// non-empty, updates them in place like torch:
//   running = (1 - momentum) * running + momentum * batch_statistic,
// the variance entering as the unbiased estimate. Evaluation normalises with
// the running statistics and leaves them unchanged.
Tensor batchscale(const Tensor& x, const Tensor& gamma, const Tensor& beta, const Tensor& running_mean,
                  const Tensor& running_var, bool train_mode, double momentum, double epsilon);
// Combines the per-process statistics of a batch split over processes:
// mean_all and invstd_all (W, C) hold each process's batch mean and inverse
// standard deviation (epsilon included), counts (W) its values per channel.
// Returns the mean and inverse standard deviation of all values together
// (parallel-variance formula) and, when running_mean/running_var are
// non-empty, updates them as batchscale does (unbiased variance, momentum on
// the batch side). x only fixes the channel count and the result's dtype.
std::pair<Tensor, Tensor> batchscale_gather_stats_with_counts(const Tensor& x, const Tensor& mean_all,
                                                              const Tensor& invstd_all, const Tensor& running_mean,
                                                              const Tensor& running_var, double momentum,
                                                              double epsilon, const Tensor& counts);
// Per channel of x (N, C, ...), not recorded: the mean and the inverse
// standard deviation 1 / sqrt(biased variance + epsilon), in x's dtype; and
// (x - mean) invstd weight + bias, an empty weight 1 and an empty bias 0.
std::pair<Tensor, Tensor> batchscale_stats(const Tensor& input, double epsilon);
Tensor batchscale_elemt(const Tensor& input, const Tensor& weight, const Tensor& bias, const Tensor& mean,
                        const Tensor& invstd);
// The backward of batch normalisation over a batch split between processes,
// in two passes (not recorded): the local per-channel sums
// (Σ g, Σ g (x - mean)) of grad_output g and input x (N, C, ...), in x's
// dtype, then, from the sums over all processes,
//   dx = (g - Σdy norm_fct - (x - mean) invstd² Σdy(x - mean) norm_fct) weight invstd,
// norm_fct = 1 / (values per channel in all processes); an empty weight is 1.
std::pair<Tensor, Tensor> batchscale_backward_reduce(const Tensor& grad_output, const Tensor& input, const Tensor& mean);
Tensor batchscale_backward_elemt(const Tensor& grad_output, const Tensor& input, const Tensor& mean,
                                 const Tensor& invstd, const Tensor& weight, const Tensor& sum_dy,
                                 const Tensor& sum_dy_xmu, double norm_fct);
// x (N, C, ...): channels split into num_groups groups, each group of each
// sample normalised; per-channel gamma/beta.
Tensor grpnorm(const Tensor& x, const Tensor& gamma, const Tensor& beta, int64_t num_groups, double epsilon);
// Normalises over the trailing axes whose sizes normalized_shape lists;
// gamma/beta have normalized_shape.
Tensor lnorm(const Tensor& x, const Tensor& gamma, const Tensor& beta, const Shape& normalized_shape,
             double epsilon);
// x / sqrt(mean(x^2, last axis) + epsilon) * gamma; gamma is matched by its
// element count against the last axis (any shape with that many elements).
Tensor rmsscale(const Tensor& x, const Tensor& gamma, double epsilon);

// ---- activations (elementwise, real floating tensors; integers compute in float32) ----
Tensor softplus(const Tensor& x);       // log(1 + exp(x)), linear above 20 like torch
Tensor softsign(const Tensor& x);       // x / (1 + |x|)
Tensor hard_sigmoid(const Tensor& x);   // clamp(x / 6 + 1/2, 0, 1)
Tensor leakyrelu(const Tensor& x, double alpha);  // x > 0 ? x : alpha x
Tensor elu(const Tensor& x, double alpha);        // x > 0 ? x : alpha (exp(x) - 1)
Tensor gelu(const Tensor& x);           // x Phi(x), exact (erf) form

// ---- fused softmaxes over the last axis -------------------------------------------
// softmax(x * scale).
Tensor scaled_softmax_fused(const Tensor& x, double scale);
// softmax of x * scale with the positions where mask (broadcast to x, read as
// non-zero) is set replaced by -10000: a fully masked row comes out uniform.
// Masked positions receive no gradient.
Tensor scaled_masked_softmax_fused(const Tensor& x, const Tensor& mask, double scale);
// Causal: on the last two axes [sq, sk], row i keeps columns 0..i, the others
// are filled with -10000 (also when sq != sk).
Tensor scaled_upper_triang_masked_softmax_fused(const Tensor& x, double scale);

// ---- sequences and recurrent cells ----------------------------------------------------
// padded (T, B, ...) or, batch_first, (B, T, ...); lengths decreasing, each in
// [1, T]. Returns the packed rows (time step after time step, the sequences
// still running) [sum(lengths), ...] and batch_sizes (one count per step).
std::pair<Tensor, std::vector<int64_t>> pack_padded_sequence(const Tensor& padded, const std::vector<int64_t>& lengths,
                                                             bool batch_first);
// Inverse of pack_padded_sequence: (padded with total_length steps, filled with
// padding_value, lengths). total_length defaults to len(batch_sizes).
std::pair<Tensor, std::vector<int64_t>> pad_packed_sequence(const Tensor& packed, const std::vector<int64_t>& batch_sizes,
                                                            bool batch_first, double padding_value,
                                                            std::optional<int64_t> total_length);
// One LSTM step from the gate pre-activations (batch, 4 hidden), chunks i, f,
// g, o; biases may be empty. Returns (h_new, c_new).
std::pair<Tensor, Tensor> fused_lstm_cell_forward(const Tensor& igates, const Tensor& hgates, const Tensor& c_t,
                                                  const Tensor& b_ih, const Tensor& b_hh);
// One recurrent layer in one direction (reverse: from the last step back)
// over packed rows x [N, I], batch_sizes[t] rows per step (non-increasing).
// cell 0 tanh and 1 relu: h' = act((x wx + bx) + h wh + bh); 2 LSTM, gates
// i, f, g, o; 3 GRU, gates r, z, n with n = tanh(x wx_n + bx_n + r (h wh_n +
// bh_n)). wx [I, G H], wh [H, G H], biases [G H] or empty, h0 and c0 (LSTM
// only, else empty) [batch_sizes[0], H]. Returns (out [N, H], h_n, c_n or
// empty), h_n and c_n the state after each sequence's own last step.
std::tuple<Tensor, Tensor, Tensor> recurrent_sequence(int64_t cell, const Tensor& x,
                                                      const std::vector<int64_t>& batch_sizes, const Tensor& h0,
                                                      const Tensor& c0, const Tensor& wx, const Tensor& wh,
                                                      const Tensor& bx, const Tensor& bh, bool reverse);

// ---- fused large-model kernels ------------------------------------------------------------
// silu(gate) * up elementwise (broadcasting); floating operands only.
Tensor swiglu(const Tensor& gate, const Tensor& up);
// Rotary embedding, rotate-half pairing: element i of the head dimension D is
// paired with i + D/2 and rotated by the angle of column i of cos/sin:
//   out[i] = x[i] cos - x[i + D/2] sin,  out[i + D/2] = x[i + D/2] cos + x[i] sin.
// q [B, Nq, S, D], k [B, Nk, S, D], cos/sin [S, D/2] or [B, S, D/2].
std::pair<Tensor, Tensor> rope(const Tensor& q, const Tensor& k, const Tensor& cos, const Tensor& sin);
// Scaled dot-product attention softmax(q k^T * scale + bias) v over the last
// two axes: q [..., L, E], k [..., S, E], v [..., S, Ev] with equal leading
// axes, all float32 or all float64; bias empty, a float [L, S] (added, -inf
// excludes a key) or a bool [L, S] (false excludes a key); causal: row i
// sees keys 0..i. A row that sees no key
// gives zeros. Differentiable in q, k and v (not in the bias).
Tensor attention(const Tensor& q, const Tensor& k, const Tensor& v, const Tensor& bias, bool causal, double scale);
// Mixture of experts: token t goes to the experts indices[t, :]; each expert
// computes h = x fc1[e] ([2F]), swiglu(h[:F], h[F:]) * prob ([F]), then fc2[e] ([H]);
// the experts' results of a token are summed. probs [T] (one weight per token)
// or [T, n] (one per token and chosen expert).
Tensor fused_moe(const Tensor& input, const Tensor& fc1, const Tensor& fc2, const Tensor& probs,
                 const Tensor& indices, int64_t num_experts);

// ---- losses (target first; mean over samples like torch's defaults) --------------------------
// mean((output - target)^2)
Tensor mse_loss(const Tensor& target, const Tensor& output);
// output probabilities in [0, 1]: -mean(t log(o) + (1 - t) log(1 - o)), the
// logs clamped at -100 like torch.
Tensor bce_loss(const Tensor& target, const Tensor& output);
// output log-probabilities (N, C, ...) or (C): -mean(output[n, target[n]]);
// integer targets (N, ...); target -100 is ignored (excluded from the mean).
Tensor nll_loss(const Tensor& target, const Tensor& output);
// Softmax cross-entropy over the LAST axis of the logits `output` (C classes).
// Targets are integer classes of shape output.shape[:-1] (-100 ignored) or
// class probabilities of output's shape. Label smoothing like torch: the
// target distribution becomes (1 - s) target + s / C. Mean over rows.
Tensor sce_loss(const Tensor& target, const Tensor& output, double smoothing);

}  // namespace tv

namespace tv::nn {

// The backward kernels of this family compute numbers, not graphs: under
// create_graph (grad mode on while a backward runs) with anything that
// requires grad they refuse rather than drop the second-order terms.
inline void first_order_only(const char* op, const std::vector<Tensor>& involved) {
    if (is_grad_enabled() && needs_grad(involved))
        throw NotImplementedError(std::string(op) + ": second derivatives are not supported");
}

// A real floating tensor (float32, float64, bfloat16), contiguous; integer and
// bool inputs are refused.
inline Tensor floating_input(const char* op, const Tensor& t, const char* what) {
    TV_CHECK(is_floating(t.dtype()), TypeError,
             std::string(op) + ": " + what + " must be float32, float64 or bfloat16, got " + dtype_name(t.dtype()));
    return contiguous(t);
}

// An optional per-feature parameter (gamma, beta, bias) as a contiguous array
// of the compute dtype M, or an empty tensor when absent; `count` elements.
template <class M>
Tensor param_as(const char* op, const Tensor& p, int64_t count, const char* what) {
    if (is_absent(p)) return Tensor();
    TV_CHECK(is_floating(p.dtype()), TypeError,
             std::string(op) + ": " + what + " must be a floating tensor, got " + dtype_name(p.dtype()));
    TV_CHECK(p.numel() == count, ValueError,
             std::string(op) + ": " + what + " must have " + std::to_string(count) + " elements, got shape " +
                 shape_str(p.shape()));
    return contiguous(cast(p, dtype_of_v<M>));
}

}  // namespace tv::nn
