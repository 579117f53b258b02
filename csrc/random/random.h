// Random fills and samplers. One process-wide generator: a seed plus a count
// of the draws made so far. Every call takes the next call number and each
// element draws from its own counter-based stream (Philox4x32-10 keyed by the
// seed, counter = element index, call number, draw index), so the values for
// a seed depend neither on the thread count nor on the memory layout.
#pragma once

#include "core/tensor.h"

namespace tv {

// Restarts the generator: the same seed gives the same sequence of calls.
void set_random_seed(uint64_t seed);
uint64_t get_random_seed();

// Uniform in [lo, hi) (floating or complex dtypes; complex: each part).
void fill_uniform_(const Tensor& t, double lo, double hi);
// Normal(mean, std) (floating or complex dtypes; complex: each part has
// variance std^2 / 2 and the mean is added to the real part). fast_math
// computes in single precision and shares one draw between two elements.
void fill_normal_(const Tensor& t, double mean, double std, bool fast_math);
// 1 where a fresh uniform [0, 1) draw is >= threshold, else 0 (any dtype).
void fill_binary_(const Tensor& t, double threshold);

// Draws for kernels that need a varying number of uniforms per item (the
// token samplers): one call number per kernel call, then the k-th uniform
// [0, 1) of stream `index` within it, the same for any thread count.
struct RandomCall {
    uint64_t seed, call;
};
RandomCall next_random_call();
double uniform_draw(const RandomCall& rc, int64_t index, int64_t k);

Tensor randn(const Shape& shape, double mean, double std, DType dtype, int device);
Tensor randu(const Shape& shape, double lo, double hi, DType dtype, int device);
// One Binomial(counts[i], probs[i]) draw per element, in probs' shape and
// dtype (floating). counts broadcasts to probs' shape; counts are truncated
// to integers and must be >= 0, probs must lie in [0, 1].
Tensor binomial(const Tensor& counts, const Tensor& probs);

}  // namespace tv
