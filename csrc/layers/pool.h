// Pooling kernels: differentiable, float32/float64 natively, bfloat16
// through float32 copies.
#pragma once

#include <vector>

#include "core/tensor.h"
#include "layers/conv.h"  // Padding

namespace tv {

// Pooling over the last `nspatial` (1 or 2) axes; leading axes are batch.
// kernel/stride: one entry per axis or one for all; an empty stride means the
// kernel. Explicit padding is at most half the window. Max pooling ignores
// padded cells; average pooling counts them (torch's count_include_pad=True),
// so every window divides by its full size.
Tensor max_pool(const Tensor& x, int nspatial, const std::vector<int64_t>& kernel,
                const std::vector<int64_t>& stride, const Padding& padding);
Tensor avg_pool(const Tensor& x, int nspatial, const std::vector<int64_t>& kernel,
                const std::vector<int64_t>& stride, const Padding& padding);
// Windows [floor(i*in/out), ceil((i+1)*in/out)) on the last two axes.
Tensor adaptive_avg_pool2d(const Tensor& x, const std::vector<int64_t>& size);

}  // namespace tv
