// Differentiable sorting kernels (sort.cpp, with their backward formulas).
#pragma once

#include <cstdint>
#include <utility>

#include "core/tensor.h"

namespace tv {

// Sorting orders NaN above every number (last ascending, first descending) and
// breaks ties by position, so every sort here is stable in both directions.
Tensor sort(const Tensor& t, int64_t dim, bool descending);
// int64 indices that sort `t` along dim (not recorded).
Tensor argsort(const Tensor& t, int64_t dim, bool descending, bool stable);
// The k largest (smallest) values along dim and their int64 indices; values are recorded.
std::pair<Tensor, Tensor> topk(const Tensor& t, int64_t k, int64_t dim, bool largest, bool sorted);

}  // namespace tv
