// Token samplers of language-model inference: one token per row of a
// [batch, vocab] probability table, under top-k, top-p (nucleus), joint
// top-k/top-p or min-p filtering.
//
// Each threshold comes as a pair: a per-row tensor of shape [batch] and a
// scalar for every row; the tensor is used when it has elements. Neutral
// values switch a filter off: top_k 0 (or >= vocab), top_p 1, min_p 0.
//
// Filters, on the row as given (not renormalised): token j passes top-k when
// fewer than k tokens have a larger probability (tokens tied with the k-th
// all pass), top-p when the larger probabilities sum to less than top_p of
// the row's total, min-p when its probability is at least min_p times the
// row's largest. The token is drawn among the passing ones in proportion to
// its probability.
//
// No sorting: top-k and top-p sample by rejection against a rising pivot. A
// draw from the tokens above the pivot is accepted when it passes the
// filters; otherwise its probability becomes the pivot and the candidates
// shrink to the tokens above it. The most probable token always passes, so
// the loop ends, and each round restricts the draw to a set that contains
// every passing token, so the accepted draw follows the filtered
// distribution exactly. Random numbers come from the core's generator (a
// counter-based stream per row), so results depend on the seed only, not on
// the thread count; `deterministic` is accepted for interface compatibility
// and changes nothing.
//
// Results: tokens int64 [batch] and valid bool [batch]. A row is invalid
// (token 0, valid false) when it holds a negative, infinite or NaN entry, no
// positive probability, or entries whose sum overflows. Thresholds out of range (top_k < 0, top_p outside
// (0, 1], min_p outside [0, 1]), a probability table that is not 2-D, or a
// per-row tensor of the wrong length or dtype raise ValueError.
#pragma once

#include <utility>

#include "core/tensor.h"

namespace tv {

std::pair<Tensor, Tensor> top_k_top_p_sampling_from_probs(const Tensor& probs, const Tensor& top_k_arr,
                                                          int64_t top_k, const Tensor& top_p_arr, double top_p,
                                                          bool deterministic);
std::pair<Tensor, Tensor> top_k_sampling_from_probs(const Tensor& probs, const Tensor& top_k_arr, int64_t top_k,
                                                    bool deterministic);
std::pair<Tensor, Tensor> top_p_sampling_from_probs(const Tensor& probs, const Tensor& top_p_arr, double top_p,
                                                    bool deterministic);
std::pair<Tensor, Tensor> min_p_sampling_from_probs(const Tensor& probs, const Tensor& min_p_arr, double min_p,
                                                    bool deterministic);

}  // namespace tv
