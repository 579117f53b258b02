// One-pass layer of controlled RZ gates (see phase_layer.h).
//
// The amplitude index of a row splits into a high part h (the first wires)
// and a low part l (the last `b` wires, one contiguous block). The phase of
// an amplitude is exp(i phi), phi a sum of one term per gate; a gate whose two
// wires lie in one part adds to that part's table, and a gate with one wire in
// each part adds to a low table chosen by the bits of h on the wires such
// gates use. So out[h, l] = in[h, l] * eH[h] * T[v(h)][l].
#include "quantum/statevec/phase_layer.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <string>

#ifdef __SSE3__
#include <pmmintrin.h>
#endif

#include "core/parallel.h"
#include "tensor/ops.h"
#include "quantum/statevec/statevec.h"
#include "quantum/statevec/statevec_walk.h"

namespace tv {

namespace {

using c128 = std::complex<double>;

constexpr int64_t kLowBits = 12;    // the contiguous block: 4096 amplitudes
constexpr int64_t kMaxCrossBits = 6;  // at most 64 low tables

// o[l] = a[l] * (f * table[l]) for l < L.
template <class T>
inline void scale_block(const T* __restrict a, const T* __restrict table, T f, T* __restrict o, int64_t L) {
    for (int64_t l = 0; l < L; ++l) o[l] = sv::cmul(a[l], sv::cmul(f, table[l]));
}

#ifdef __SSE3__
// complex64: two amplitudes per register (re, im, re, im).
template <>
inline void scale_block(const std::complex<float>* __restrict a, const std::complex<float>* __restrict table,
                        std::complex<float> f, std::complex<float>* __restrict o, int64_t L) {
    const float* av = reinterpret_cast<const float*>(a);
    const float* tv = reinterpret_cast<const float*>(table);
    float* ov = reinterpret_cast<float*>(o);
    const __m128 fr = _mm_set1_ps(f.real()), fi = _mm_set1_ps(f.imag());
    int64_t l = 0;
    for (; l + 2 <= L; l += 2) {
        const __m128 t = _mm_loadu_ps(tv + 2 * l);
        const __m128 c = _mm_addsub_ps(_mm_mul_ps(fr, t), _mm_mul_ps(fi, _mm_shuffle_ps(t, t, 0xB1)));  // f * t
        const __m128 x = _mm_loadu_ps(av + 2 * l);
        const __m128 r = _mm_addsub_ps(_mm_mul_ps(_mm_moveldup_ps(x), c),
                                       _mm_mul_ps(_mm_movehdup_ps(x), _mm_shuffle_ps(c, c, 0xB1)));  // x * c
        _mm_storeu_ps(ov + 2 * l, r);
    }
    for (; l < L; ++l) o[l] = sv::cmul(a[l], sv::cmul(f, table[l]));
}
#endif

}  // namespace

Tensor crz_layer(const Tensor& state, const Tensor& thetas, const std::vector<int64_t>& targets,
                 const std::vector<int64_t>& ctrls) {
    const char* op = "crz layer";
    const int64_t n = sv::num_wires(state, op);
    TV_CHECK(targets.size() == ctrls.size() && int64_t(targets.size()) == thetas.numel(), ValueError,
             std::string(op) + ": targets, ctrls and thetas must have equal lengths, got " +
                 std::to_string(targets.size()) + ", " + std::to_string(ctrls.size()) + ", " +
                 std::to_string(thetas.numel()));
    TV_CHECK(is_floating(thetas.dtype()), TypeError,
             std::string(op) + ": the angles must be a real floating tensor, got " + dtype_name(thetas.dtype()));
    for (size_t i = 0; i < targets.size(); ++i) sv::check_wires({targets[i]}, {ctrls[i]}, n, op);
    if (targets.empty()) return clone(state, 0);

    const Tensor th = contiguous(cast(contiguous(thetas), DType::Float64));
    const double* t = th.data_as<double>();
    const int64_t b = std::min(n, kLowBits), L = int64_t(1) << b, H = int64_t(1) << (n - b);
    auto pos = [&](int64_t w) { return n - 1 - w; };  // bit position of wire w in the index

    // Tables of phases, built by multiplying in each gate's phase where its
    // control bit is set (no trigonometry per entry).
    std::vector<c128> low_phase(size_t(L), c128(1)), high_phase(size_t(H), c128(1));
    auto multiply_in = [](std::vector<c128>& table, int64_t c, int64_t tg, c128 up) {
        const c128 down = std::conj(up);
        for (size_t i = 0; i < table.size(); ++i)
            if (i >> c & 1) table[i] = sv::cmul(table[i], (i >> tg & 1) ? up : down);
    };
    struct Cross { int64_t high_bit, low_bit; bool high_is_ctrl; c128 up; };
    std::vector<Cross> cross;
    std::vector<int64_t> cross_bits;  // high bit positions used by cross gates (relative to h)
    for (size_t g = 0; g < targets.size(); ++g) {
        const int64_t c = pos(ctrls[g]), tg = pos(targets[g]);
        const c128 up = std::polar(1.0, t[g] / 2);
        if (c < b && tg < b) {
            multiply_in(low_phase, c, tg, up);
        } else if (c >= b && tg >= b) {
            multiply_in(high_phase, c - b, tg - b, up);
        } else {
            const int64_t hb = (c >= b ? c : tg) - b;
            auto it = std::find(cross_bits.begin(), cross_bits.end(), hb);
            const int64_t slot = it - cross_bits.begin();
            if (it == cross_bits.end()) cross_bits.push_back(hb);
            cross.push_back({slot, c >= b ? tg : c, c >= b, up});
        }
    }
    if (int64_t(cross_bits.size()) > kMaxCrossBits) return fused_controlled_rotations(state, thetas, 'z', targets, ctrls);

    // One low table per value v of the high bits that cross gates read.
    const int64_t V = int64_t(1) << cross_bits.size();
    std::vector<c128> low_tables(size_t(V * L));
    for (int64_t v = 0; v < V; ++v) std::copy_n(low_phase.begin(), L, low_tables.begin() + v * L);
    for (const Cross& x : cross) {
        const c128 down = std::conj(x.up);
        for (int64_t v = 0; v < V; ++v)
            for (int64_t l = 0; l < L; ++l) {
                const bool hv = v >> x.high_bit & 1, lv = l >> x.low_bit & 1;
                const bool ctrl = x.high_is_ctrl ? hv : lv, target = x.high_is_ctrl ? lv : hv;
                if (ctrl) low_tables[size_t(v * L + l)] = sv::cmul(low_tables[size_t(v * L + l)], target ? x.up : down);
            }
    }
    std::vector<int64_t> table_of(size_t(H), 0);  // v(h): the bits of h on the cross wires
    for (int64_t h = 0; h < H; ++h)
        for (size_t k = 0; k < cross_bits.size(); ++k) table_of[size_t(h)] |= (h >> cross_bits[k] & 1) << k;

    const Tensor in = contiguous(state);
    Tensor out = empty(state.shape(), state.dtype());
    const int64_t blocks = state.size(0) * H;
    dispatch<dtypes::Complex>(state.dtype(), op, [&](auto tag) {
        using T = typename decltype(tag)::type;
        std::vector<T> tables(low_tables.begin(), low_tables.end());
        const T* src = in.data_as<T>();
        T* dst = out.data_as<T>();
        parallel_for(0, blocks, std::max<int64_t>(1, kGrainSize / L), [&](int64_t begin, int64_t end) {
            for (int64_t blk = begin; blk < end; ++blk) {
                const int64_t h = blk % H;
                scale_block<T>(src + blk * L, tables.data() + table_of[size_t(h)] * L, T(high_phase[size_t(h)]),
                               dst + blk * L, L);
            }
        });
    });
    return out;
}

}  // namespace tv
