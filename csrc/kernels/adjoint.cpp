// The adjoint sweep step: one pass over the ket and the bras per gate.
//
// A gate on k target wires splits a row of 2^n amplitudes into groups of 2^k
// that differ only in the target bits. Each group of the ket is read once,
// undone (u^H) and written back; the derivative's inner product with every
// bra's group is accumulated while the ket group is at hand, and each bra's
// group is undone in the same visit. Threads split a row into parts; every
// part keeps its own partial sums, added up at the end in a fixed order.
#include "kernels/adjoint.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <complex>
#include <string>
#include <type_traits>

#include "autograd/node.h"
#include "core/parallel.h"
#include "kernels/circuit_run.h"
#include "kernels/packed_complex.h"
#include "kernels/statevec_kernels.h"
#include "kernels/statevec_walk.h"

namespace tv {

namespace {

constexpr const char* kOp = "adjoint_step";

using sv::cmul;
using sv::Plan;
using namespace sv::packed;

void check_in_place(const Tensor& t, const char* what) {
    TV_CHECK(t.is_contiguous() && !t.is_conj(), ValueError,
             std::string(kOp) + ": " + what + " must be contiguous (it is updated in place)");
    TV_CHECK(!t.requires_grad(), ValueError,
             std::string(kOp) + ": " + what + " must not require gradients (it is updated in place)");
}

// The [R, Ks, Ks] block of a gate matrix [K, K] / [1|B, K, K] below its
// `mat_ctrls` leading controls, as a contiguous tensor of the state's dtype;
// conjugate-transposed when `dagger`. `rows` is set to R (1 when shared).
Tensor gate_block(const Tensor& m, int64_t K, int64_t Ks, int64_t B, DType dtype, bool dagger, const char* what,
                  int64_t& rows) {
    const bool shape_ok = (m.dim() == 2 || m.dim() == 3) && m.size(m.dim() - 1) == K && m.size(m.dim() - 2) == K &&
                          (m.dim() == 2 || m.size(0) == 1 || m.size(0) == B);
    TV_CHECK(shape_ok, ValueError,
             std::string(kOp) + ": " + what + " must be [" + std::to_string(K) + ", " + std::to_string(K) +
                 "], [1, ...] or [" + std::to_string(B) + ", ...], got " + shape_str(m.shape()));
    TV_CHECK(is_complex(m.dtype()) || is_floating(m.dtype()), TypeError,
             std::string(kOp) + ": " + what + " must be floating or complex, got " + dtype_name(m.dtype()));
    rows = (m.dim() == 3 && m.size(0) == B) ? B : 1;
    const Tensor src = contiguous(cast(contiguous(m), dtype));
    Tensor block = empty({rows, Ks, Ks}, dtype);
    dispatch<dtypes::Complex>(dtype, kOp, [&](auto tag) {
        using T = typename decltype(tag)::type;
        const T* s = src.data_as<T>();
        T* d = block.data_as<T>();
        const int64_t off = K - Ks;
        for (int64_t r = 0; r < rows; ++r)
            for (int64_t j = 0; j < Ks; ++j)
                for (int64_t l = 0; l < Ks; ++l) {
                    const T v = s[(r * K + off + j) * K + off + l];
                    d[(r * Ks + (dagger ? l : j)) * Ks + (dagger ? j : l)] = dagger ? std::conj(v) : v;
                }
    });
    return block;
}

template <class T>
bool all_diagonal(const Tensor& block) {
    if (!block.defined()) return true;
    const int64_t K = block.size(1);
    const T* d = block.data_as<T>();
    for (int64_t r = 0; r < block.size(0); ++r)
        for (int64_t j = 0; j < K; ++j)
            for (int64_t l = 0; l < K; ++l)
                if (j != l && d[(r * K + j) * K + l] != T(0)) return false;
    return true;
}

// Groups are handled in blocks of up to kBlock that lie at even steps (one
// run of the walk), so that every inner loop streams over the block.
constexpr int64_t kBlock = 256;

// a[offs[j] + i * step] <- sum_l m[j, l] a[offs[l] + i * step], i < len, in place.
template <class T, int KC, bool DIAG, int64_t ST>
inline void undo_block(T* a, const int64_t* offs, int64_t step_, int64_t len, const T* m, int64_t K_) {
    const int64_t K = KC ? KC : K_, step = ST ? ST : step_;
    if constexpr (std::is_same_v<T, c128> && (DIAG || KC == 2)) {  // two lanes at a time, the same bits
        if constexpr (DIAG) {
            for (int64_t j = 0; j < K; ++j) {
                const PackedMul d(m[j * K + j]);
                T* p = a + offs[j];
                for (int64_t i = 0; i < len; ++i) store(p + i * step, d(load(p + i * step)));
            }
        } else {
            const PackedMul m00(m[0]), m01(m[1]), m10(m[2]), m11(m[3]);
            T* __restrict p0 = a + offs[0];
            T* __restrict p1 = a + offs[1];
            for (int64_t i = 0; i < len; ++i) {
                const __m128d x = load(p0 + i * step), y = load(p1 + i * step);
                store(p0 + i * step, _mm_add_pd(m00(x), m01(y)));
                store(p1 + i * step, _mm_add_pd(m10(x), m11(y)));
            }
        }
    } else if constexpr (DIAG) {
        for (int64_t j = 0; j < K; ++j) {
            const T d = m[j * K + j];
            T* p = a + offs[j];
            for (int64_t i = 0; i < len; ++i) p[i * step] = cmul(d, p[i * step]);
        }
    } else if constexpr (KC == 2) {
        const T m00 = m[0], m01 = m[1], m10 = m[2], m11 = m[3];
        T* __restrict p0 = a + offs[0];
        T* __restrict p1 = a + offs[1];
        for (int64_t i = 0; i < len; ++i) {
            const T x = p0[i * step], y = p1[i * step];
            p0[i * step] = cmul(m00, x) + cmul(m01, y);
            p1[i * step] = cmul(m10, x) + cmul(m11, y);
        }
    } else {
        T x[64];
        std::vector<T> heap(K > 64 ? size_t(K) : 0);
        T* xs = K > 64 ? heap.data() : x;
        for (int64_t i = 0; i < len; ++i) {
            for (int64_t l = 0; l < K; ++l) xs[l] = a[offs[l] + i * step];
            for (int64_t j = 0; j < K; ++j) {
                T acc(0);
                for (int64_t l = 0; l < K; ++l) acc += cmul(m[j * K + l], xs[l]);
                a[offs[j] + i * step] = acc;
            }
        }
    }
}

using sv::Sparsity;  // which entries of u^H du are non-zero

// sum over the block of Re(conj(b') N k'), b' and k' the undone bra and ket:
// equal to Re <b| du |k'> for the bra b before undoing, since b = u b'.
template <class T, int KC, int64_t ST>
inline double inner_block(const T* b, const T* k, const int64_t* offs, int64_t step_, int64_t len, const T* n,
                          int64_t K_, Sparsity sp) {
    const int64_t K = KC ? KC : K_, step = ST ? ST : step_;
    using R = real_t<T>;
    if constexpr (std::is_same_v<T, c128>) {
        // Re(conj(x) y) summed lane-wise: [x.re y.re, x.im y.im] accumulated, the lanes added at the end.
        if (sp == Sparsity::Diagonal || (KC == 2 && sp == Sparsity::AntiDiagonal)) {
            __m128d acc = _mm_setzero_pd();
            auto term = [&](const T* pb, const T* pk, T njl) {
                const PackedMul nm(njl);
                for (int64_t i = 0; i < len; ++i)
                    acc = _mm_add_pd(acc, _mm_mul_pd(load(pb + i * step), nm(load(pk + i * step))));
            };
            if (sp == Sparsity::Diagonal)
                for (int64_t j = 0; j < K; ++j) term(b + offs[j], k + offs[j], n[j * K + j]);
            else
                term(b + offs[0], k + offs[1], n[1]), term(b + offs[1], k + offs[0], n[2]);
            double lanes[2];
            _mm_storeu_pd(lanes, acc);
            return lanes[0] + lanes[1];
        }
    }
    auto re = [](T x, T y) { return x.real() * y.real() + x.imag() * y.imag(); };  // Re(conj(x) y)
    R acc = 0;
    if (sp == Sparsity::Diagonal) {
        for (int64_t j = 0; j < K; ++j) {
            const T njj = n[j * K + j];
            const T* pb = b + offs[j];
            const T* pk = k + offs[j];
            for (int64_t i = 0; i < len; ++i) acc += re(pb[i * step], cmul(njj, pk[i * step]));
        }
    } else if (KC == 2 && sp == Sparsity::AntiDiagonal) {
        const T n01 = n[1], n10 = n[2];
        const T *b0 = b + offs[0], *b1 = b + offs[1], *k0 = k + offs[0], *k1 = k + offs[1];
        for (int64_t i = 0; i < len; ++i)
            acc += re(b0[i * step], cmul(n01, k1[i * step])) + re(b1[i * step], cmul(n10, k0[i * step]));
    } else {
        for (int64_t j = 0; j < K; ++j)
            for (int64_t l = 0; l < K; ++l) {
                const T njl = n[j * K + l];
                if (njl == T(0)) continue;
                const T* pb = b + offs[j];
                const T* pk = k + offs[l];
                for (int64_t i = 0; i < len; ++i) acc += re(pb[i * step], cmul(njl, pk[i * step]));
            }
    }
    return double(acc);
}

// One gate of a run, as the kernel reads it.
template <class T>
struct RunGate {
    const T* uh;  // [urows, K, K]: the block's conjugate transpose
    int64_t urows;
    const T* n;  // [nrows, K, K]: u^H du, or null without a derivative
    int64_t nrows;
    bool diag;  // u is diagonal
    Sparsity sparsity;  // of n
    bool swap = false;  // u is the 2x2 flip (a CNOT's block): undone by swapping
};

// One part: the flat group range [fb, fe) (inside one row), every gate of
// the run in turn on each block; adds the derivatives' inner products into
// acc[g * T + j].
template <class T, int KC, int64_t ST>
void step_part(const Plan& p, T* ket, T* bras, int64_t T_, const std::vector<RunGate<T>>& gates, int64_t fb,
               int64_t fe, double* acc) {
    const int64_t K = KC ? KC : int64_t(p.offs.size()), KK = K * K;
    const int64_t* offs = p.offs.data();
    // A part lies inside one row: its pointers are set once.
    const int64_t row = fb / p.groups(), step = p.step;
    T* krow = ket + row * p.N;
    T* brow = bras + row * T_ * p.N;
    p.walk(fb, fe, [&](int64_t, int64_t base, int64_t run, bool active) {
        if (!active) return;
        base -= row * p.N;
        for (int64_t i0 = 0; i0 < run; i0 += kBlock) {
            const int64_t len = std::min(kBlock, run - i0), at = base + i0 * step;
            for (size_t g = 0; g < gates.size(); ++g) {
                const RunGate<T>& gate = gates[g];
                const T* uh = gate.uh + (gate.urows > 1 ? row * KK : 0);
                const T* n = gate.n ? gate.n + (gate.nrows > 1 ? row * KK : 0) : nullptr;
                auto undo = [&](T* a) {
                    if (gate.swap) {
                        T* __restrict p0 = a + offs[0];
                        T* __restrict p1 = a + offs[1];
                        for (int64_t i = 0; i < len; ++i) std::swap(p0[i * step], p1[i * step]);
                    } else if (gate.diag) undo_block<T, KC, true, ST>(a, offs, step, len, uh, K);
                    else undo_block<T, KC, false, ST>(a, offs, step, len, uh, K);
                };
                undo(krow + at);
                for (int64_t j = 0; j < T_; ++j) {
                    T* b = brow + j * p.N + at;
                    undo(b);
                    if (n) acc[int64_t(g) * T_ + j] += inner_block<T, KC, ST>(b, krow + at, offs, step, len, n, K,
                                                                               gate.sparsity);
                }
            }
        }
    });
}

// A run ready for the kernel.
//
// A run of several gates with derivatives is swept fused: one pass reads each
// group of the ket and of every bra, adds conj(bra_a) ket_b into the K x K
// cross matrix M of that bra, and undoes the whole run at once (the product
// of the gates' u^H). The Jacobian columns then come from M alone: undoing
// gate g on both sides maps M to conj(u^H) M (u^H)^T, and gate g's column is
// 2 Re sum_ab N_ab M_ab with N = u^H du (see inner_block).
template <class T>
struct Prepared {
    Plan p;
    std::vector<RunGate<T>> gates;
    const std::vector<int64_t>* columns;
    bool fused = false;
    std::vector<T> total;  // [rows, K, K]: the run's u^H in one (fused runs)
    int64_t total_rows = 1;
    bool total_diag = false;
    // Runs of CNOT blocks without derivatives only move amplitudes: their own
    // plan lets a control vary inside a run (tested group by group), which
    // keeps the runs long where a control sits on a low bit.
    std::optional<Plan> swap_plan;
    // Where the run acts, for the per-gate kernels of the instruction set in use.
    int64_t n = 0;
    const std::vector<int64_t>* sub_targets = nullptr;
    const std::vector<int64_t>* ctrls = nullptr;

    int64_t K() const { return int64_t(p.offs.size()); }
    // Doubles of partial sums one part keeps.
    int64_t acc_size(int64_t T_) const { return fused ? 2 * T_ * K() * K() : int64_t(gates.size()) * T_; }
};

// Fused parts: M[j] += conj(bra_j) ket^T over the groups [fb, fe) of one row
// (acc: [T, K, K] complex as re, im pairs), then the run undone at once.
template <class T, int KC, int64_t ST>
void fused_part(const Prepared<T>& r, T* ket, T* bras, int64_t T_, int64_t fb, int64_t fe, double* acc) {
    const Plan& p = r.p;
    const int64_t K = KC ? KC : r.K(), KK = K * K;
    const int64_t* offs = p.offs.data();
    const int64_t row = fb / p.groups(), step_ = p.step;
    const int64_t step = ST ? ST : step_;
    T* krow = ket + row * p.N;
    T* brow = bras + row * T_ * p.N;
    const T* u = r.total.data() + (r.total_rows > 1 ? row * KK : 0);
    // Adds the lanes of the accumulators [Re, Im] x (x, y) of bra j into acc.
    auto acc_out = [&](const __m128d* a, int64_t j) {
        double* m = acc + j * 2 * KK;
        for (int e = 0; e < 4; ++e) {
            double lr[2], li[2];
            _mm_storeu_pd(lr, a[2 * e]), _mm_storeu_pd(li, a[2 * e + 1]);
            m[2 * e] += lr[0] + lr[1];
            m[2 * e + 1] += li[0] - li[1];
        }
        return m;
    };
    p.walk(fb, fe, [&](int64_t, int64_t base, int64_t run, bool active) {
        if (!active) return;
        base -= row * p.N;
        for (int64_t i0 = 0; i0 < run; i0 += kBlock) {
            const int64_t len = std::min(kBlock, run - i0), at = base + i0 * step;
            T* k = krow + at;
            if constexpr (KC == 2 && std::is_same_v<T, c128>) {
                // One-wire runs: the four entries of M and the undo in one loop
                // per bra, with independent accumulators.
                const PackedMul u00(u[0]), u01(u[1]), u10(u[2]), u11(u[3]);
                const T* k0 = k + offs[0];
                const T* k1 = k + offs[1];
                for (int64_t j = 0; j < T_; ++j) {
                    T* b0 = brow + j * p.N + at + offs[0];
                    T* b1 = brow + j * p.N + at + offs[1];
                    __m128d acc[8];
                    for (__m128d& a : acc) a = _mm_setzero_pd();
                    for (int64_t i = 0; i < len; ++i) {
                        const __m128d x0 = load(b0 + i * step), x1 = load(b1 + i * step);
                        const __m128d y0 = load(k0 + i * step), y1 = load(k1 + i * step);
                        const __m128d y0s = _mm_shuffle_pd(y0, y0, 1), y1s = _mm_shuffle_pd(y1, y1, 1);
                        acc[0] = _mm_add_pd(acc[0], _mm_mul_pd(x0, y0)), acc[1] = _mm_add_pd(acc[1], _mm_mul_pd(x0, y0s));
                        acc[2] = _mm_add_pd(acc[2], _mm_mul_pd(x0, y1)), acc[3] = _mm_add_pd(acc[3], _mm_mul_pd(x0, y1s));
                        acc[4] = _mm_add_pd(acc[4], _mm_mul_pd(x1, y0)), acc[5] = _mm_add_pd(acc[5], _mm_mul_pd(x1, y0s));
                        acc[6] = _mm_add_pd(acc[6], _mm_mul_pd(x1, y1)), acc[7] = _mm_add_pd(acc[7], _mm_mul_pd(x1, y1s));
                        if (r.total_diag) {
                            store(b0 + i * step, u00(x0)), store(b1 + i * step, u11(x1));
                        } else {
                            store(b0 + i * step, _mm_add_pd(u00(x0), u01(x1)));
                            store(b1 + i * step, _mm_add_pd(u10(x0), u11(x1)));
                        }
                    }
                    acc_out(acc, j);
                }
                if (r.total_diag) undo_block<T, KC, true, ST>(k, offs, step, len, u, K);
                else undo_block<T, KC, false, ST>(k, offs, step, len, u, K);
                continue;
            }
            for (int64_t j = 0; j < T_; ++j) {
                T* b = brow + j * p.N + at;
                double* m = acc + j * 2 * KK;
                for (int64_t x = 0; x < K; ++x)
                    for (int64_t y = 0; y < K; ++y) {
                        const T* pb = b + offs[x];
                        const T* pk = k + offs[y];
                        if constexpr (std::is_same_v<T, c128>) {
                            // [bx.re ky.re, bx.im ky.im] and [bx.re ky.im, bx.im ky.re]: Re and Im of conj(bx) ky.
                            __m128d re = _mm_setzero_pd(), im = _mm_setzero_pd();
                            for (int64_t i = 0; i < len; ++i) {
                                const __m128d vb = load(pb + i * step), vk = load(pk + i * step);
                                re = _mm_add_pd(re, _mm_mul_pd(vb, vk));
                                im = _mm_add_pd(im, _mm_mul_pd(vb, _mm_shuffle_pd(vk, vk, 1)));
                            }
                            double lr[2], li[2];
                            _mm_storeu_pd(lr, re), _mm_storeu_pd(li, im);
                            m[2 * (x * K + y)] += lr[0] + lr[1];
                            m[2 * (x * K + y) + 1] += li[0] - li[1];
                        } else {
                            using R = real_t<T>;
                            R re = 0, im = 0;
                            for (int64_t i = 0; i < len; ++i) {
                                const T vb = pb[i * step], vk = pk[i * step];
                                re += vb.real() * vk.real() + vb.imag() * vk.imag();
                                im += vb.real() * vk.imag() - vb.imag() * vk.real();
                            }
                            m[2 * (x * K + y)] += double(re);
                            m[2 * (x * K + y) + 1] += double(im);
                        }
                    }
                if (r.total_diag) undo_block<T, KC, true, ST>(b, offs, step, len, u, K);
                else undo_block<T, KC, false, ST>(b, offs, step, len, u, K);
            }
            if (r.total_diag) undo_block<T, KC, true, ST>(k, offs, step, len, u, K);
            else undo_block<T, KC, false, ST>(k, offs, step, len, u, K);
        }
    });
}

// A swap run over the groups [fb, fe) of one row: ket and bras flipped on
// the active groups (an even number of flips leaves them as they are).
template <class T>
void swap_part(const Prepared<T>& r, T* ket, T* bras, int64_t T_, int64_t fb, int64_t fe) {
    if (r.gates.size() % 2 == 0) return;
    const Plan& p = *r.swap_plan;
    const int64_t row = fb / p.groups(), o1 = p.offs[1], step = p.step;
    T* krow = ket + row * p.N;
    T* brow = bras + row * T_ * p.N;
    p.walk(fb, fe, [&](int64_t, int64_t base, int64_t len, bool active) {
        if (!active) return;
        const int64_t at = base - row * p.N;
        auto flip = [&](T* a) {
            for (int64_t i = 0; i < len; ++i)
                if (!p.mixed || p.active_at(base + i * step)) std::swap(a[at + i * step], a[at + i * step + o1]);
        };
        flip(krow);
        for (int64_t j = 0; j < T_; ++j) flip(brow + j * p.N);
    });
}

// One part of a run (see step_part / fused_part), the kernel chosen by the group size and step.
template <class T>
void sweep_part(const Prepared<T>& r, T* kd, T* bd, int64_t T_, int64_t fb, int64_t fe, double* acc) {
    if (r.swap_plan) return swap_part(r, kd, bd, T_, fb, fe);
    const Plan& p = r.p;
    auto go = [&](auto kc) {
        constexpr int KC = decltype(kc)::value;
        // Step 1 (no target on the lowest bit) streams; others take a runtime step.
        if (r.fused) {
            if (p.step == 1) fused_part<T, KC, 1>(r, kd, bd, T_, fb, fe, acc);
            else fused_part<T, KC, 0>(r, kd, bd, T_, fb, fe, acc);
        } else if (p.step == 1) {
            step_part<T, KC, 1>(p, kd, bd, T_, r.gates, fb, fe, acc);
        } else {
            step_part<T, KC, 0>(p, kd, bd, T_, r.gates, fb, fe, acc);
        }
    };
    const int64_t K = int64_t(p.offs.size());
    if (K == 2) go(std::integral_constant<int, 2>{});
    else if (K == 4) go(std::integral_constant<int, 4>{});
    else go(std::integral_constant<int, 0>{});
}

// The Jacobian columns of run `r` from its partial sums (laid out
// [B, parts, acc_size]), added over a row's parts in a fixed order.
template <class T>
void write_columns(const Prepared<T>& r, const std::vector<double>& partial, int64_t B, int64_t parts, int64_t T_,
                   const Tensor& jac) {
    using R = real_t<T>;
    const int64_t NG = int64_t(r.gates.size()), A = r.acc_size(T_);
    R* jd = jac.defined() ? jac.data_as<R>() : nullptr;
    const int64_t cols = jac.defined() ? jac.size(2) : 0;
    if (r.fused) {
        const int64_t K = r.K(), KK = K * K;
        std::vector<c128> m(static_cast<size_t>(KK)), t(static_cast<size_t>(KK));
        for (int64_t b = 0; b < B; ++b)
            for (int64_t j = 0; j < T_; ++j) {
                for (int64_t e = 0; e < KK; ++e) {
                    double re = 0, im = 0;
                    for (int64_t q = 0; q < parts; ++q) {
                        const double* a = partial.data() + (b * parts + q) * A + j * 2 * KK + 2 * e;
                        re += a[0], im += a[1];
                    }
                    m[size_t(e)] = c128(re, im);
                }
                for (int64_t g = 0; g < NG; ++g) {
                    const RunGate<T>& gate = r.gates[size_t(g)];
                    const T* uh = gate.uh + (gate.urows > 1 ? b * KK : 0);
                    // M <- conj(u^H) M (u^H)^T
                    for (int64_t x = 0; x < K; ++x)
                        for (int64_t y = 0; y < K; ++y) {
                            c128 s(0);
                            for (int64_t c = 0; c < K; ++c)
                                for (int64_t d = 0; d < K; ++d)
                                    s += std::conj(c128(uh[x * K + c])) * m[size_t(c * K + d)] * c128(uh[y * K + d]);
                            t[size_t(x * K + y)] = s;
                        }
                    m.swap(t);
                    if (!gate.n) continue;
                    const T* nn = gate.n + (gate.nrows > 1 ? b * KK : 0);
                    double s = 0;
                    for (int64_t e = 0; e < KK; ++e) s += (c128(nn[e]) * m[size_t(e)]).real();
                    jd[(b * T_ + j) * cols + (*r.columns)[size_t(g)]] = R(2 * s);
                }
            }
        return;
    }
    for (int64_t g = 0; g < NG; ++g) {
        if (!r.gates[size_t(g)].n) continue;
        for (int64_t b = 0; b < B; ++b)
            for (int64_t j = 0; j < T_; ++j) {
                double s = 0;
                for (int64_t q = 0; q < parts; ++q) s += partial[size_t((b * parts + q) * A + g * T_ + j)];
                jd[(b * T_ + j) * cols + (*r.columns)[size_t(g)]] = R(2 * s);
            }
    }
}

// One run over the whole states, the threads splitting each row into parts.
template <class T>
void run_steps(const Prepared<T>& r, T* kd, T* bd, int64_t T_, const Tensor& jac) {
    const Plan& p = r.p;
    if (!r.fused && !r.swap_plan) {
        // Gate by gate: the kernel built for the instruction set chosen at load.
        std::vector<sv::RunGate<T>> gates;
        for (const RunGate<T>& g : r.gates) gates.push_back({g.uh, g.urows, g.n, g.nrows, g.diag, g.sparsity});
        const sv::Site site{p.B, r.n, *r.sub_targets, *r.ctrls, /*controls_in_runs=*/false};
        std::vector<double> partial;
        const int64_t parts = sv::kernels<T>().adjoint_run(site, kd, bd, T_, gates, partial);
        write_columns(r, partial, p.B, parts, T_, jac);
        return;
    }
    const int64_t B = p.B, G = p.groups(), K = int64_t(p.offs.size()), NG = int64_t(r.gates.size());
    const int64_t want = std::max<int64_t>(1, (4 * num_threads() + B - 1) / B);
    const int64_t work = G * K * (T_ + 1) * NG;
    const int64_t P = std::clamp<int64_t>(work / kGrainSize, 1, std::min(want, G));
    const int64_t A = r.acc_size(T_);
    std::vector<double> partial(size_t(B * P * A), 0.0);
    const int64_t per_task = std::max<int64_t>(1, work / P);
    parallel_for(0, B * P, std::max<int64_t>(1, kGrainSize / per_task), [&](int64_t tb, int64_t te) {
        for (int64_t t = tb; t < te; ++t) {
            const int64_t row = t / P, q = t - row * P;
            sweep_part<T>(r, kd, bd, T_, row * G + q * G / P, row * G + (q + 1) * G / P, partial.data() + t * A);
        }
    });
    write_columns(r, partial, B, P, T_, jac);
}

// Runs [i, j) whose targets all lie below bit L, chunk by chunk: each chunk of
// 2^L amplitudes of the ket and of every bra (sized to stay in cache) goes
// through all of these runs before the next chunk, so the states cross memory
// once for the whole segment instead of once per run. Threads take chunks.
template <class T>
void run_segment(const std::vector<Prepared<T>>& runs, size_t i, size_t j, T* kd, T* bd, int64_t T_, int64_t L,
                 const Tensor& jac) {
    const int64_t B = runs[i].p.B, per_row = runs[i].p.N >> L, chunks = B * per_row;
    std::vector<std::vector<double>> partial(j - i);
    int64_t gates = 0;
    for (size_t r = i; r < j; ++r) {
        partial[r - i].assign(size_t(chunks * runs[r].acc_size(T_)), 0.0);
        gates += int64_t(runs[r].gates.size());
    }
    const int64_t work = (int64_t(1) << L) * (T_ + 1) * gates;
    parallel_for(0, chunks, std::max<int64_t>(1, kGrainSize / work), [&](int64_t c0, int64_t c1) {
        for (int64_t c = c0; c < c1; ++c)
            for (size_t r = i; r < j; ++r) {
                const Prepared<T>& run = runs[r];
                const int64_t shift = L - run.p.k;
                sweep_part<T>(run, kd, bd, T_, c << shift, (c + 1) << shift,
                              partial[r - i].data() + c * run.acc_size(T_));
            }
    });
    for (size_t r = i; r < j; ++r) write_columns(runs[r], partial[r - i], B, per_row, T_, jac);
}

// Marks a run for the fused sweep (see Prepared) where that saves work: two
// or more gates, one of them differentiated, on at most two wires.
template <class T>
void fuse_run(Prepared<T>& r) {
    const int64_t NG = int64_t(r.gates.size()), K = r.K(), KK = K * K;
    if (NG < 2 || K > 4 || std::none_of(r.gates.begin(), r.gates.end(), [](const RunGate<T>& g) { return g.n; }))
        return;
    int64_t rows = 1;
    bool diag = true;
    for (const RunGate<T>& g : r.gates) rows = std::max(rows, g.urows), diag = diag && g.diag;
    r.total.assign(size_t(rows * KK), T(0));
    std::vector<c128> t(static_cast<size_t>(KK)), next(static_cast<size_t>(KK));
    for (int64_t row = 0; row < rows; ++row) {
        std::fill(t.begin(), t.end(), c128(0));
        for (int64_t x = 0; x < K; ++x) t[size_t(x * K + x)] = 1;
        for (const RunGate<T>& g : r.gates) {  // t <- u^H t, in sweep order
            const T* uh = g.uh + (g.urows > 1 ? row * KK : 0);
            for (int64_t x = 0; x < K; ++x)
                for (int64_t y = 0; y < K; ++y) {
                    c128 acc(0);
                    for (int64_t c = 0; c < K; ++c) acc += c128(uh[x * K + c]) * t[size_t(c * K + y)];
                    next[size_t(x * K + y)] = acc;
                }
            t.swap(next);
        }
        for (int64_t e = 0; e < KK; ++e) r.total[size_t(row * KK + e)] = T(t[size_t(e)]);
    }
    r.total_rows = rows;
    r.total_diag = diag;
    r.fused = true;
}

// A run checked, with its blocks (u conjugate-transposed, du as is) built.
struct CheckedRun {
    std::vector<Tensor> blocks;  // u^H, du (undefined without) per gate
    std::vector<int64_t> rows;
    std::vector<int64_t> sub_targets, ctrls;
    int64_t Ks = 0;
};

CheckedRun check_run(const AdjointRun& run, int64_t n, int64_t B, int64_t T_, const Tensor& ket, const Tensor& jac) {
    const auto& us = run.us;
    const auto& dus = run.dus;
    const auto& columns = run.columns;
    const auto& targets = run.targets;
    const int64_t mat_ctrls = run.mat_ctrls;
    TV_CHECK(!us.empty() && dus.size() == us.size() && columns.size() == us.size(), ValueError,
             std::string(kOp) + ": us, dus and columns must have one entry per gate (at least one), got " +
                 std::to_string(us.size()) + ", " + std::to_string(dus.size()) + " and " +
                 std::to_string(columns.size()));

    const int64_t k = int64_t(targets.size());
    TV_CHECK(k >= 1, ValueError, std::string(kOp) + ": at least one target wire is needed");
    sv::check_wires(targets, {}, n, kOp);
    TV_CHECK(mat_ctrls >= 0 && mat_ctrls < k, ValueError,
             std::string(kOp) + ": a matrix on " + std::to_string(k) + " wires cannot hold " +
                 std::to_string(mat_ctrls) + " control wires");
    TV_CHECK(k < 31, ValueError, std::string(kOp) + ": too many target wires");
    const int64_t K = int64_t(1) << k, Ks = K >> mat_ctrls;

    const bool any_derivative = std::any_of(dus.begin(), dus.end(), [](const Tensor& t) { return t.defined(); });
    if (any_derivative) {
        TV_CHECK(jac.defined() && jac.dtype() == to_real(ket.dtype()) && jac.dim() == 3 && jac.size(0) == B &&
                     jac.size(1) == T_,
                 ValueError,
                 std::string(kOp) + ": jac must be a " + dtype_name(to_real(ket.dtype())) + " [" + std::to_string(B) +
                     ", " + std::to_string(T_) + ", P] tensor, got " +
                     (jac.defined() ? shape_str(jac.shape()) + " " + dtype_name(jac.dtype()) : std::string("None")));
        check_in_place(jac, "jac");
        for (size_t g = 0; g < us.size(); ++g)
            TV_CHECK(!dus[g].defined() || (columns[g] >= 0 && columns[g] < jac.size(2)), IndexError,
                     std::string(kOp) + ": column " + std::to_string(columns[g]) + " out of range for " +
                         std::to_string(jac.size(2)) + " columns");
    }
    CheckedRun c;
    c.Ks = Ks;
    for (size_t g = 0; g < us.size(); ++g) {
        int64_t r = 1;
        c.blocks.push_back(gate_block(us[g], K, Ks, B, ket.dtype(), true, "the gate matrix", r));
        c.rows.push_back(r);
        c.blocks.push_back(dus[g].defined() ? gate_block(dus[g], K, Ks, B, ket.dtype(), false, "the derivative", r)
                                            : Tensor());
        c.rows.push_back(r);
    }
    c.sub_targets.assign(targets.begin() + mat_ctrls, targets.end());
    c.ctrls.assign(targets.begin(), targets.begin() + mat_ctrls);
    return c;
}

// The kernel's view of a checked run's gates; u^H du per gate goes to `keep`.
template <class T>
std::vector<RunGate<T>> run_gates(const CheckedRun& c, DType dtype, std::vector<Tensor>& keep) {
    const int64_t Ks = c.Ks;
    std::vector<RunGate<T>> gates;
    for (size_t g = 0; g < c.blocks.size() / 2; ++g) {
        const Tensor& u = c.blocks[2 * g];
        const Tensor& du = c.blocks[2 * g + 1];
        RunGate<T> gate{u.data_as<T>(), c.rows[2 * g], nullptr, 1, all_diagonal<T>(u), Sparsity::General};
        if (Ks == 2 && c.rows[2 * g] == 1) {
            const T* m = u.data_as<T>();
            gate.swap = m[0] == T(0) && m[1] == T(1) && m[2] == T(1) && m[3] == T(0);
        }
        if (du.defined()) {
            const int64_t R = std::max(c.rows[2 * g], c.rows[2 * g + 1]);
            Tensor n = zeros({R, Ks, Ks}, dtype);
            const T* ud = u.data_as<T>();
            const T* dd = du.data_as<T>();
            T* nd = n.data_as<T>();
            bool diagonal = true, anti = Ks == 2;
            // Entries of N that rounding alone left non-zero (u and du built from
            // sines and cosines) count as zero: below this share of N's largest.
            using R_ = real_t<T>;
            const R_ eps = std::numeric_limits<R_>::epsilon() * R_(16);
            for (int64_t r = 0; r < R; ++r) {
                const T* ur = ud + (c.rows[2 * g] > 1 ? r * Ks * Ks : 0);
                const T* dr = dd + (c.rows[2 * g + 1] > 1 ? r * Ks * Ks : 0);
                T* nr = nd + r * Ks * Ks;
                R_ largest = 0;
                for (int64_t j = 0; j < Ks; ++j)
                    for (int64_t l = 0; l < Ks; ++l) {
                        T acc(0);
                        for (int64_t m = 0; m < Ks; ++m) acc += cmul(ur[j * Ks + m], dr[m * Ks + l]);
                        nr[j * Ks + l] = acc;
                        largest = std::max(largest, std::abs(acc));
                    }
                for (int64_t e = 0; e < Ks * Ks; ++e) {
                    if (std::abs(nr[e]) <= eps * largest) nr[e] = T(0);
                    if (nr[e] != T(0)) (e / Ks == e % Ks ? anti : diagonal) = false;
                }
            }
            gate.n = nd;
            gate.nrows = R;
            gate.sparsity = diagonal ? Sparsity::Diagonal : anti ? Sparsity::AntiDiagonal : Sparsity::General;
            keep.push_back(n);
        }
        gates.push_back(gate);
    }
    return gates;
}

}  // namespace

void adjoint_runs(const Tensor& ket, const Tensor& bras, const std::vector<AdjointRun>& runs, const Tensor& jac) {
    const int64_t n = sv::num_wires(ket, kOp, 1, "ket");
    TV_CHECK(sv::num_wires(bras, kOp, 2, "bras") == n && bras.size(0) == ket.size(0) && bras.dtype() == ket.dtype(),
             ValueError,
             std::string(kOp) + ": bras " + shape_str(bras.shape()) + " " + dtype_name(bras.dtype()) +
                 " do not match the ket " + shape_str(ket.shape()) + " " + dtype_name(ket.dtype()));
    check_in_place(ket, "ket");
    check_in_place(bras, "bras");
    const int64_t B = ket.size(0), T_ = bras.size(1);
    // Every run is checked before anything is written.
    std::vector<CheckedRun> checked;
    checked.reserve(runs.size());
    for (const AdjointRun& run : runs) checked.push_back(check_run(run, n, B, T_, ket, jac));
    if (runs.empty() || B == 0) return;

    dispatch<dtypes::Complex>(ket.dtype(), kOp, [&](auto tag) {
        using T = typename decltype(tag)::type;
        std::vector<Tensor> keep;  // u^H du per gate, alive while the kernels run
        std::vector<Prepared<T>> prepared;
        prepared.reserve(runs.size());
        for (size_t r = 0; r < runs.size(); ++r)
            // The kernel streams whole runs of groups: no control may vary inside one.
            prepared.push_back({Plan(B, n, checked[r].sub_targets, checked[r].ctrls, /*controls_in_runs=*/false),
                                run_gates<T>(checked[r], ket.dtype(), keep), &runs[r].columns});
        for (size_t i = 0; i < prepared.size(); ++i) {
            Prepared<T>& r = prepared[i];
            r.n = n, r.sub_targets = &checked[i].sub_targets, r.ctrls = &checked[i].ctrls;
            fuse_run(r);
            if (std::all_of(r.gates.begin(), r.gates.end(), [](const RunGate<T>& g) { return g.swap && !g.n; }))
                r.swap_plan.emplace(B, n, checked[i].sub_targets, checked[i].ctrls, /*controls_in_runs=*/true);
        }
        T* kd = ket.data_as<T>();
        T* bd = bras.data_as<T>();
        // Chunks of 2^L amplitudes of the ket and every bra fit the cache
        // budget; with several threads, at least one chunk per thread.
        int64_t L = std::min<int64_t>(
            n, int64_t(std::bit_width(cache_block_budget() / (sizeof(T) * size_t(T_ + 1)))) - 1);
        const int64_t threads = num_threads();
        while (L > 10 && (B << (n - L)) < threads) --L;
        for (size_t i = 0; i < prepared.size();) {
            size_t j = i;
            while (j < prepared.size() && prepared[j].p.tbits.back() < L) ++j;
            if (j > i + 1) {  // a lone run gains nothing from chunks
                run_segment<T>(prepared, i, j, kd, bd, T_, L, jac);
                i = j;
                continue;
            }
            run_steps<T>(prepared[i], kd, bd, T_, jac);
            ++i;
        }
    });
}

void adjoint_steps(const Tensor& ket, const Tensor& bras, const std::vector<Tensor>& us,
                   const std::vector<Tensor>& dus, const std::vector<int64_t>& targets, int64_t mat_ctrls,
                   const Tensor& jac, const std::vector<int64_t>& columns) {
    adjoint_runs(ket, bras, {AdjointRun{us, dus, targets, mat_ctrls, columns}}, jac);
}

}  // namespace tv
