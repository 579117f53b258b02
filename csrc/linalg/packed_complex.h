// Complex products two lanes at a time in SSE2 registers (the x86-64
// baseline), with the products and sums of sv::cmul in the same order, so
// the same bits as the scalar loops.
#pragma once

#include <emmintrin.h>

#include "core/tensor.h"

namespace tv::sv::packed {

// x -> m x on a complex128 held in an SSE2 register as [re, im]:
// [m.re, m.re] * x + [-m.im, m.im] * [x.im, x.re], the products and sums of
// cmul in the same order (so the same bits), two lanes at a time.
struct PackedMul {
    __m128d re, im;
    explicit PackedMul(c128 m) : re(_mm_set1_pd(m.real())), im(_mm_set_pd(m.imag(), -m.imag())) {}
    __m128d operator()(__m128d x) const {
        return _mm_add_pd(_mm_mul_pd(re, x), _mm_mul_pd(im, _mm_shuffle_pd(x, x, 1)));
    }
};

// The same for two complex64 side by side: [re0, im0, re1, im1].
struct PackedMul2 {
    __m128 re, im;
    explicit PackedMul2(c64 m) : re(_mm_set1_ps(m.real())), im(_mm_set_ps(m.imag(), -m.imag(), m.imag(), -m.imag())) {}
    __m128 operator()(__m128 x) const {
        return _mm_add_ps(_mm_mul_ps(re, x), _mm_mul_ps(im, _mm_shuffle_ps(x, x, _MM_SHUFFLE(2, 3, 0, 1))));
    }
};

inline __m128 load2(const c64* p) { return _mm_loadu_ps(reinterpret_cast<const float*>(p)); }
inline void store2(c64* p, __m128 v) { _mm_storeu_ps(reinterpret_cast<float*>(p), v); }

inline __m128d load(const c128* p) { return _mm_loadu_pd(reinterpret_cast<const double*>(p)); }
inline void store(c128* p, __m128d v) { _mm_storeu_pd(reinterpret_cast<double*>(p), v); }

}  // namespace tv::sv::packed
