// Float32 convolutions of stride 1 as a sum over the kernel's taps, on
// AVX-512: no column matrix and no col2im. A block of input rows is laid out
// channels-last with its padding (a strip); output pixel p of the padded-width
// grid then reads, for tap (i, j), the strip's pixel p + i*dh*Wp + j*dw, so
// each tap's product reads the strip in place at an offset, and a register
// tile sums all taps and channels before it is stored once. The input gradient
// is the same correlation of the padded output gradient with the flipped
// kernel; the weight gradient sums, per tap, the output gradient's rows times
// the shifted strip.
#pragma once

#include <cstdint>

namespace tv::conv_taps {

// x [N, C, H, W] -> y [N, O, OH, OW], weight [O, C, kh, kw]; ph/pw the low
// paddings (the high ones follow from OH/OW).
struct Geometry {
    int64_t N, C, H, W, O, kh, kw, dh, dw, ph, pw, OH, OW;
};

// Whether this route runs the geometry: stride 1, one group, a CPU with
// AVX-512 and enough channels on both sides for its 16-wide vectors.
bool usable(const Geometry& g);

void forward(const float* x, const float* w, const float* b, float* y, const Geometry& g);
void input_grad(const float* gy, const float* w, float* gx, const Geometry& g);
void weight_grad(const float* x, const float* gy, float* gw, const Geometry& g);

}  // namespace tv::conv_taps
