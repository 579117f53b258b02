// Reductions beyond sum/mean: extrema, moments, norms, arg-reductions,
// median (reduce_ext.cpp) and softmax (softmax.cpp). Axis lists follow
// sum/mean: negative axes wrap, an empty list means every axis.
#pragma once

#include <optional>
#include <vector>

#include "tensor/ops.h"

namespace tv {

// Largest / smallest value over `axes` (bool, integer and floating inputs);
// NaN wins. Gradient: with axes listed, the incoming gradient goes in full to
// every position holding the extreme value; with `axes` empty (all elements)
// it is split equally among them. A reduced axis of size 0 raises ValueError.
Tensor max(const Tensor& a, const std::vector<int64_t>& axes, bool keepdim);
Tensor min(const Tensor& a, const std::vector<int64_t>& axes, bool keepdim);

// Variance (sum of |x - mean|^2 over N, or N - 1 when unbiased) and its
// square root, floating or complex input, real result.
Tensor var(const Tensor& a, const std::vector<int64_t>& axes, bool unbiased, bool keepdim);
Tensor std_dev(const Tensor& a, const std::vector<int64_t>& axes, bool unbiased, bool keepdim);

// sqrt(sum |x|^2) of all elements (0-d) or along one axis; real result. The
// gradient at a zero norm is 0.
Tensor l2_norm(const Tensor& a);
Tensor l2_norm(const Tensor& a, int64_t dim, bool keepdim);

// int64 index of the first largest / smallest element (NaN counts as the
// extreme) along `dim`, or over the flattened tensor without one (a 0-d
// result, or all axes of size 1 with keepdim). Not recorded.
Tensor argmax(const Tensor& a, std::optional<int64_t> dim = std::nullopt, bool keepdim = false);
Tensor argmin(const Tensor& a, std::optional<int64_t> dim = std::nullopt, bool keepdim = false);

// Lower median (the smaller middle value for even counts; NaN if any element
// is NaN) along `dim` or of all elements. Recorded: along an axis the gradient
// goes to the first position holding the median, over all elements it is
// split equally among the positions holding it (like torch).
Tensor median(const Tensor& a, std::optional<int64_t> dim = std::nullopt, bool keepdim = false);

// exp(x - max) / sum(exp(x - max)) along `dim`, and its logarithm; floating inputs.
Tensor softmax(const Tensor& a, int64_t dim);
Tensor log_softmax(const Tensor& a, int64_t dim);

}  // namespace tv
