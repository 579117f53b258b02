// Row loops of the softmax family: exp-sums over contiguous rows, vectorised
// at full width (an AVX2 clone where the CPU has it, through libmvec).
#pragma once

#include <cstdint>

namespace tv {

// sum_j exp(x_j - shift) over x[0, n): blocks summed in the row's type, the
// block sums in double.
double exp_sum(const float* x, int64_t n, float shift);
double exp_sum(const double* x, int64_t n, double shift);

// y_j = exp(x_j - shift) over [0, n); returns their sum as exp_sum does.
double exp_store_sum(const float* x, float* y, int64_t n, float shift);
double exp_store_sum(const double* x, double* y, int64_t n, double shift);

}  // namespace tv
