// Scans along an axis (scan.cpp, with their backward formulas).
#pragma once

#include <cstdint>

#include "core/tensor.h"

namespace tv {

// Running sum along dim; integer and bool inputs give int64.
Tensor cumsum(const Tensor& t, int64_t dim);

}  // namespace tv
