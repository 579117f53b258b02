// Python surface of the network-layer kernels (layers/nn.h): attributes of
// torvane.autograd, core tensors first, then plain values, all positional.
// Optional tensors (gamma, beta, biases) are given as empty tensors.
#include "layers/nn.h"
#include "python/args.h"
#include "python/bindings.h"

namespace tv::py {

namespace {

// Creates Python objects and so needs the GIL; the callers below use it after their kernel has
// returned.
nb::list int_list(const std::vector<int64_t>& v) {
    nb::list l;
    for (int64_t x : v) l.append(x);
    return l;
}

}  // namespace

// The batchscale_* functions on core are the stages of one normalisation spread over processes.
// Forward: batchscale_stats on each process, batchscale_gather_stats_with_counts on the collected
// results, then batchscale_elemt. Backward: batchscale_backward_reduce, a sum over the processes,
// then batchscale_backward_elemt. The exchange between processes is left to the caller.
void bind_nn(nb::module_&, TensorClass&, nb::module_& core, nb::module_& ad) {
    // ---- normalisation ----
    ad.def(
        "batchscale",
        [](const Tensor& x, const Tensor& gamma, const Tensor& beta, const Tensor& running_mean,
           const Tensor& running_var, Flag train_mode, Real<"momentum"> momentum, Real<"epsilon"> epsilon) {
            // The running tensors are const references, yet training writes to their data: const
            // covers the handle, not the elements. With momentum 0.1, a running mean of 2.0 and a
            // batch mean of 3.0 become 0.9 * 2.0 + 0.1 * 3.0 = 2.1.
            return run_sized(x.numel(), [&] {
                return batchscale(x, gamma, beta, running_mean, running_var, train_mode, momentum, epsilon);
            });
        },
        "batchscale(x, gamma, beta, running_mean, running_var, train_mode, momentum, epsilon): batch norm over "
        "axis 1; training updates the running statistics in place (running = (1 - momentum) running + momentum "
        "batch, unbiased variance).");
    core.def(
        "batchscale_gather_stats_with_counts",
        [](const Tensor& x, const Tensor& mean_all, const Tensor& invstd_all, const Tensor& running_mean,
           const Tensor& running_var, Real<"momentum"> momentum, Real<"eps"> eps, const Tensor& counts) {
            // The counts weight the processes, so uneven batches combine correctly: means 1 and 3
            // with counts 2 and 6 give (2 + 18) / 8 = 2.5, not 2.
            auto r = batchscale_gather_stats_with_counts(x, mean_all, invstd_all, running_mean, running_var, momentum,
                                                         eps, counts);
            return nb::make_tuple(r.first, r.second);
        },
        "batchscale_gather_stats_with_counts(input, mean_all, invstd_all, running_mean, running_var, momentum, eps, "
        "counts) -> (mean, invstd): the statistics of the processes' batches taken together; updates the running "
        "statistics like batchscale.");
    core.def(
        "batchscale_stats",
        [](const Tensor& input, Real<"eps"> eps) {
            // The tuple is built after run_sized returns because it creates Python objects. The
            // variance divides by n: values 1 and 3 give 1, where the unbiased form used for
            // batchscale's running statistics gives 2.
            auto r = run_sized(input.numel(), [&] { return batchscale_stats(input, eps); });
            return nb::make_tuple(r.first, r.second);
        },
        nb::arg("input"), nb::arg("eps"),
        "batchscale_stats(input, eps) -> (mean, invstd): per channel (axis 1), over every other axis; the biased "
        "variance. Not recorded.");
    core.def(
        "batchscale_elemt",
        [](const Tensor& input, const Tensor& weight, const Tensor& bias, const Tensor& mean, const Tensor& invstd) {
            // Input 5 with mean 3, invstd 0.5, weight 2 and bias 1 gives (5 - 3) * 0.5 * 2 + 1 =
            // 3. mean and invstd are applied as given, so they should be the gathered ones.
            return run_sized(input.numel(), [&] { return batchscale_elemt(input, weight, bias, mean, invstd); });
        },
        nb::arg("input"), nb::arg("weight"), nb::arg("bias"), nb::arg("mean"), nb::arg("invstd"),
        "batchscale_elemt(input, weight, bias, mean, invstd): (input - mean) invstd weight + bias per channel "
        "(axis 1); empty weight or bias: none. Not recorded.");
    core.def(
        "batchscale_backward_reduce",
        [](const Tensor& grad_output, const Tensor& input, const Tensor& mean) {
            // The sums cover this process's batch only and must be added up over all processes
            // before batchscale_backward_elemt. For gradients 1 and 2, inputs 4 and 6 and mean 5,
            // sum_dy is 3 and sum_dy_xmu is 1 * (-1) + 2 * 1 = 1.
            auto r = run_sized(input.numel(), [&] { return batchscale_backward_reduce(grad_output, input, mean); });
            return nb::make_tuple(r.first, r.second);
        },
        nb::arg("grad_output"), nb::arg("input"), nb::arg("mean"),
        "batchscale_backward_reduce(grad_output, input, mean) -> (sum_dy, sum_dy_xmu): the per-channel sums of "
        "grad_output and of grad_output * (input - mean) over every axis but 1.");
    core.def(
        "batchscale_backward_elemt",
        [](const Tensor& grad_output, const Tensor& input, const Tensor& mean, const Tensor& invstd,
           const Tensor& weight, const Tensor& sum_dy, const Tensor& sum_dy_xmu, Real<"norm_fct"> norm_fct) {
            // Mixes scopes on purpose: grad_output and input are this process's own, while sum_dy
            // and sum_dy_xmu must already be totals over all processes. Local sums would have the
            // same shape and go unnoticed.
            return run_sized(input.numel(), [&] {
                return batchscale_backward_elemt(grad_output, input, mean, invstd, weight, sum_dy, sum_dy_xmu,
                                                 norm_fct);
            });
        },
        nb::arg("grad_output"), nb::arg("input"), nb::arg("mean"), nb::arg("invstd"), nb::arg("weight"),
        nb::arg("sum_dy"), nb::arg("sum_dy_xmu"), nb::arg("norm_fct"),
        "batchscale_backward_elemt(grad_output, input, mean, invstd, weight, sum_dy, sum_dy_xmu, norm_fct): the "
        "input gradient of batch normalisation from the per-channel sums over all processes; an empty weight is 1.");
    ad.def(
        "grpnorm",
        [](const Tensor& x, const Tensor& gamma, const Tensor& beta, Int<"num_groups"> groups, Real<"epsilon"> eps) {
            // Statistics are taken per sample and group, so there are no running tensors to
            // update. With C = 6 and 3 groups, each group holds 2 channels.
            return run_sized(x.numel(), [&] { return grpnorm(x, gamma, beta, groups, eps); });
        },
        "grpnorm(x, gamma, beta, num_groups, epsilon): group norm of (N, C, ...).");
    ad.def(
        "lnorm",
        [](const Tensor& x, const Tensor& gamma, const Tensor& beta, nb::handle shape, Real<"epsilon"> eps) {
            // Converted outside the callable because shape_arg reads a Python object. For x of
            // shape (8, 10, 16), a shape of (16) normalises each row of 16, and (10, 16) each
            // block of 160.
            const Shape s = shape_arg(shape);
            return run_sized(x.numel(), [&] { return lnorm(x, gamma, beta, s, eps); });
        },
        "lnorm(x, gamma, beta, normalized_shape, epsilon): layer norm over the trailing axes.");
    ad.def(
        "rmsscale", [](const Tensor& x, const Tensor& gamma, Real<"epsilon"> eps) {
            // No mean is subtracted, unlike lnorm. The row (3, 4) with epsilon 0 has mean square
            // 12.5 and becomes about (0.85, 1.13) before gamma.
            return run_sized(x.numel(), [&] { return rmsscale(x, gamma, eps); });
        },
        "rmsscale(rows, gamma, epsilon): x / sqrt(mean(x^2, -1) + epsilon) * gamma (gamma matched by element count).");

    // ---- activations ----
    ad.def("softplus", &tv::softplus, "log(1 + exp(x)); x itself above 20.");
    // Bound by function pointer, so the Python signature is that of the C++ function and run_sized
    // plays no part. An input of -3 gives -3 / 4 = -0.75.
    ad.def("softsign", &tv::softsign, "x / (1 + |x|).");
    // Reaches 0 at x = -3 and 1 at x = 3, and is flat beyond; 1.5 gives 0.75.
    ad.def("hard_sigmoid", &tv::hard_sigmoid, "clamp(x / 6 + 1/2, 0, 1).");
    ad.def("gelu", &tv::gelu, "x * Phi(x) (exact, erf form).");
    // Zero falls in the alpha branch, with the same result of 0. With alpha 0.1, -2 gives -0.2.
    ad.def(
        "leakyrelu", [](const Tensor& x, Real<"alpha"> alpha) { return leakyrelu(x, alpha); },
        "x for x > 0, alpha * x otherwise.");
    // Large negative inputs level off at -alpha, unlike leakyrelu, which keeps falling.
    ad.def(
        "elu", [](const Tensor& x, Real<"alpha"> alpha) { return elu(x, alpha); },
        "x for x > 0, alpha * (exp(x) - 1) otherwise.");

    // ---- fused softmaxes (last axis) ----
    ad.def(
        "scaled_softmax_fused", [](const Tensor& x, Real<"scale"> scale) {
            // The scale is applied before the exponential, so it changes the sharpness: (1, 2)
            // with scale 0.5 gives about (0.38, 0.62) instead of (0.27, 0.73).
            return run_sized(x.numel(), [&] { return scaled_softmax_fused(x, scale); });
        },
        "softmax(x * scale) over the last axis.");
    ad.def(
        "scaled_masked_softmax_fused",
        [](const Tensor& x, const Tensor& mask, Real<"scale"> scale) {
            // The fill replaces values after scaling, so scale does not affect it. Being finite,
            // it lets a fully masked row of n entries come out as 1/n each instead of NaN.
            return run_sized(x.numel(), [&] { return scaled_masked_softmax_fused(x, mask, scale); });
        },
        "softmax over the last axis of x * scale, positions where mask (broadcast, non-zero) is set filled with "
        "-10000.");
    ad.def(
        "scaled_upper_triang_masked_softmax_fused",
        [](const Tensor& x, Real<"scale"> scale) {
            // Row 0 keeps one column and so gives exactly 1 there; row 1 shares its weight between
            // columns 0 and 1.
            return run_sized(x.numel(), [&] { return scaled_upper_triang_masked_softmax_fused(x, scale); });
        },
        "Causal softmax over the last axis of x * scale: row i of the last two axes keeps columns 0..i.");

    // ---- sequences ----
    ad.def(
        "pack_padded_sequence",
        [](const Tensor& padded, nb::handle lengths, Flag batch_first) {
            // batch_sizes[t] is the number of sequences still running at step t. Lengths 3 and 1
            // give [2, 1, 1], and packed has 2 + 1 + 1 = 4 rows.
            auto [packed, batch_sizes] = pack_padded_sequence(padded, int_list_arg(lengths, "lengths"), batch_first);
            return nb::make_tuple(packed, int_list(batch_sizes));
        },
        "pack_padded_sequence(padded, lengths, batch_first) -> (packed, batch_sizes list).");
    ad.def(
        "pad_packed_sequence",
        [](const Tensor& packed, nb::handle batch_sizes, Flag batch_first, Real<"padding_value"> padding_value,
           nb::handle total_length) {
            std::optional<int64_t> total;
            // None leaves the optional empty, which differs from any number the caller could pass.
            if (!total_length.is_none()) total = int_arg(total_length, "total_length");
            // Reverses pack_padded_sequence: batch sizes [2, 1, 1] give lengths 3 and 1, and the
            // second sequence's two missing steps take padding_value.
            auto [padded, lengths] =
                pad_packed_sequence(packed, int_list_arg(batch_sizes, "batch_sizes"), batch_first, padding_value, total);
            // The dtype is spelled out because numpy's default integer type depends on the
            // platform and the numpy version.
            nb::object np_lengths = nb::module_::import_("numpy").attr("array")(int_list(lengths), "int64");
            return nb::make_tuple(padded, np_lengths);
        },
        nb::arg("packed"), nb::arg("batch_sizes"), nb::arg("batch_first"), nb::arg("padding_value"),
        nb::arg("total_length").none(),
        "pad_packed_sequence(packed, batch_sizes, batch_first, padding_value, total_length) -> (padded, lengths "
        "as a numpy int64 array).");
    ad.def(
        "fused_lstm_cell_forward",
        [](const Tensor& igates, const Tensor& hgates, const Tensor& c_t, const Tensor& b_ih, const Tensor& b_hh) {
            // The gate inputs hold four chunks side by side, so for a hidden size of 8 they are 32
            // wide. The chunk order i, f, g, o must match the weights that produced them.
            auto [h, c] = fused_lstm_cell_forward(igates, hgates, c_t, b_ih, b_hh);
            return nb::make_tuple(h, c);
        },
        "fused_lstm_cell_forward(igates, hgates, c_t, b_ih, b_hh) -> (h_new, c_new); gate chunks i, f, g, o.");
    ad.def(
        "recurrent_sequence",
        [](int64_t cell, const Tensor& x, nb::handle batch_sizes, const Tensor& h0, const Tensor& c0, const Tensor& wx,
           const Tensor& wh, const Tensor& bx, const Tensor& bh, Flag reverse) {
            // Only the LSTM has a cell state, so for cells 0, 1 and 3 c0 is passed as an empty
            // tensor. The result has three entries for every cell type, which lets callers unpack
            // it the same way.
            auto [out, hn, cn] = recurrent_sequence(cell, x, int_list_arg(batch_sizes, "batch_sizes"), h0, c0, wx,
                                                    wh, bx, bh, reverse);
            return nb::make_tuple(out, hn, cn);
        },
        "recurrent_sequence(cell, x, batch_sizes, h0, c0, wx, wh, bx, bh, reverse) -> (out, h_n, c_n): one recurrent "
        "layer and direction over packed rows; cell 0 tanh, 1 relu, 2 lstm, 3 gru; absent operands empty.");

    // ---- fused large-model kernels ----
    ad.def("swiglu", &tv::swiglu, nb::arg("gate"), nb::arg("up"), "silu(gate) * up elementwise (broadcasting).");
    ad.def(
        "rope",
        [](const Tensor& q, const Tensor& k, const Tensor& cos, const Tensor& sin) {
            // The pairs span the two halves of the head dimension, not neighbours: with D = 8,
            // element 1 rotates with element 5. cos and sin must be laid out for that pairing.
            auto [oq, ok] = rope(q, k, cos, sin);
            return nb::make_tuple(oq, ok);
        },
        "rope(q, k, cos, sin) -> (q, k) rotated; element i of the head dimension pairs with i + D/2.");
    ad.def(
        "attention",
        [](const Tensor& q, const Tensor& k, const Tensor& v, const Tensor& bias, Flag causal, Real<"scale"> scale) {
            // The work estimate counts query, key and value but not bias. A row with no visible
            // key gives zeros here, whereas scaled_masked_softmax_fused spreads a fully masked row
            // evenly.
            return run_sized(q.numel() + k.numel() + v.numel(),
                             [&] { return attention(q, k, v, bias, causal, scale); });
        },
        nb::arg("query"), nb::arg("key"), nb::arg("value"), nb::arg("bias"), nb::arg("causal"), nb::arg("scale"),
        "attention(query, key, value, bias, causal, scale): softmax(query key^T * scale + bias) value over the last "
        "two axes; bias empty, a float [L, S] added to the scores or a bool [L, S] mask (false: the key is left out); "
        "causal: row i sees keys 0..i; a row that sees no key gives zeros.");
    ad.def(
        "fused_moe",
        [](const Tensor& input, const Tensor& fc1, const Tensor& fc2, const Tensor& probs, const Tensor& indices,
           Int<"num_experts"> num_experts) {
            // fc1 must produce 2F values per token: with F = 4, h has 8, of which the first 4 gate
            // the last 4. probs and indices are left out of the work estimate.
            return run_sized(input.numel() + fc1.numel() + fc2.numel(),
                             [&] { return fused_moe(input, fc1, fc2, probs, indices, num_experts); });
        },
        "fused_moe(input, fc1_weight, fc2_weight, probs, indices, num_experts): per chosen expert "
        "fc2(silu(h[:F]) * h[F:] * prob) with h = input fc1, summed per token.");

    // ---- losses (target first) ----
    ad.def("mse_loss", &tv::mse_loss, "mse_loss(target, output) = mean((output - target)^2).");
    // The clamp keeps the loss finite: an output of 0 for a target of 1 costs 100 instead of
    // infinity.
    ad.def("bce_loss", &tv::bce_loss, "bce_loss(target, output probabilities), mean; logs clamped at -100.");
    // The mean divides by the targets that count: classes (0, -100, 2) are averaged over 2, not 3.
    ad.def("nll_loss", &tv::nll_loss,
           "nll_loss(target classes, output log-probabilities (N, C, ...)), mean over non-ignored targets (-100).");
    ad.def(
        "sce_loss",
        [](const Tensor& target, const Tensor& output, nb::handle smoothing) {
            // None, which is also the default, means no smoothing. The softmax happens inside the
            // kernel, so output must be raw logits, unlike nll_loss, which expects
            // log-probabilities.
            const double s = smoothing.is_none() ? 0.0 : real_arg(smoothing, "smoothing");
            return run_sized(output.numel(), [&] { return sce_loss(target, output, s); });
        },
        nb::arg("target"), nb::arg("output"), nb::arg("smoothing").none() = nb::none(),
        "sce_loss(target, logits[, smoothing=0.0]): softmax cross-entropy over the last axis; target integer "
        "classes (-100 ignored) or probabilities of the logits' shape.");
}

}  // namespace tv::py
