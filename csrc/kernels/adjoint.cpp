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
#include <complex>
#include <string>

#include "autograd/node.h"
#include "core/parallel.h"

namespace tv {

namespace {

constexpr const char* kOp = "adjoint_step";

template <class R>
inline std::complex<R> cmul(std::complex<R> a, std::complex<R> b) {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

// Number of wires of a [B, ..., 2^n amplitudes] tensor whose leading `lead`
// axes are batch axes.
int64_t state_wires(const Tensor& s, int64_t lead, const char* what) {
    const std::string bad = std::string(kOp) + ": " + what + " must be a complex [" +
                            (lead == 1 ? "B" : "B, T") + ", 2, ..., 2] state, got " + shape_str(s.shape());
    TV_CHECK(is_complex(s.dtype()), TypeError,
             std::string(kOp) + ": " + what + " must be complex64 or complex128, got " + dtype_name(s.dtype()));
    TV_CHECK(s.dim() > lead, ValueError, bad);
    if (s.dim() == lead + 1) {
        const int64_t N = s.size(lead);
        TV_CHECK(N >= 1 && std::has_single_bit(uint64_t(N)), ValueError, bad);
        return std::countr_zero(uint64_t(N));
    }
    for (int64_t d = lead; d < s.dim(); ++d) TV_CHECK(s.size(d) == 2, ValueError, bad);
    return s.dim() - lead;
}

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

struct Walk {
    int64_t n = 0, N = 0, Ks = 0, G = 0, cmask = 0;
    // Groups come in runs of `run` whose bases step evenly by `step` (the
    // free bits below the lowest target or control bit above the targets
    // that occupy the lowest bits), so base_of is computed once per run.
    int64_t run = 1, step = 1;
    std::vector<int64_t> tbits;  // target bit positions, ascending
    std::vector<int64_t> offs;   // offs[j]: index offset of block index j (first sub-target most significant)

    Walk(int64_t n_, const std::vector<int64_t>& sub_targets, const std::vector<int64_t>& ctrls) : n(n_) {
        N = int64_t(1) << n;
        const int64_t k = int64_t(sub_targets.size());
        Ks = int64_t(1) << k;
        G = N >> k;
        for (int64_t w : sub_targets) tbits.push_back(n - 1 - w);
        std::sort(tbits.begin(), tbits.end());
        for (int64_t w : ctrls) cmask |= int64_t(1) << (n - 1 - w);
        int64_t tmask = 0;
        for (int64_t b : tbits) tmask |= int64_t(1) << b;
        int64_t c = 0;
        while (c < n && ((tmask >> c) & 1)) ++c;
        int64_t hi = c;
        while (hi < n && !(((tmask | cmask) >> hi) & 1)) ++hi;
        step = int64_t(1) << c;
        run = int64_t(1) << (hi - c);
        offs.assign(size_t(Ks), 0);
        for (int64_t j = 0; j < Ks; ++j)
            for (int64_t t = 0; t < k; ++t)
                if ((j >> (k - 1 - t)) & 1) offs[size_t(j)] |= int64_t(1) << (n - 1 - sub_targets[size_t(t)]);
    }
    int64_t base_of(int64_t g) const {
        for (int64_t b : tbits) g = ((g >> b) << (b + 1)) | (g & ((int64_t(1) << b) - 1));
        return g;
    }
};

// Groups are handled in blocks of up to kBlock that lie at even steps (one
// run of the walk), so that every inner loop streams over the block.
constexpr int64_t kBlock = 256;

// a[offs[j] + i * step] <- sum_l m[j, l] a[offs[l] + i * step], i < len, in place.
template <class T, int KC, bool DIAG, int64_t ST>
inline void undo_block(T* a, const int64_t* offs, int64_t step_, int64_t len, const T* m, int64_t K_) {
    const int64_t K = KC ? KC : K_, step = ST ? ST : step_;
    if constexpr (DIAG) {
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

// Which entries of a gate's N = u^H du are non-zero: the rotations
// exp(-i t/2 G) have N = -i/2 G (diagonal for Z-type generators,
// anti-diagonal for X and Y), phase gates a diagonal N.
enum class Sparsity { Diagonal, AntiDiagonal, General };

// sum over the block of Re(conj(b') N k'), b' and k' the undone bra and ket:
// equal to Re <b| du |k'> for the bra b before undoing, since b = u b'.
template <class T, int KC, int64_t ST>
inline double inner_block(const T* b, const T* k, const int64_t* offs, int64_t step_, int64_t len, const T* n,
                          int64_t K_, Sparsity sp) {
    const int64_t K = KC ? KC : K_, step = ST ? ST : step_;
    using R = real_t<T>;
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
};

// One row part: groups [gb, ge) of row `row`, every gate of the run in turn
// on each block; adds the derivatives' inner products into acc[g * T + j].
template <class T, int KC, int64_t ST>
void step_part(const Walk& w, T* ket, T* bras, int64_t T_, const std::vector<RunGate<T>>& gates, int64_t row,
               int64_t gb, int64_t ge, double* acc) {
    const int64_t K = KC ? KC : w.Ks, KK = K * K;
    const int64_t* offs = w.offs.data();
    T* krow = ket + row * w.N;
    for (int64_t g0 = gb; g0 < ge;) {
        const int64_t run = std::min(ge - g0, w.run - (g0 & (w.run - 1)));
        const int64_t base0 = w.base_of(g0);
        g0 += run;
        if ((base0 & w.cmask) != w.cmask) continue;
        for (int64_t i0 = 0; i0 < run; i0 += kBlock) {
            const int64_t len = std::min(kBlock, run - i0), at = base0 + i0 * w.step;
            for (size_t g = 0; g < gates.size(); ++g) {
                const RunGate<T>& gate = gates[g];
                const T* uh = gate.uh + (gate.urows > 1 ? row * KK : 0);
                const T* n = gate.n ? gate.n + (gate.nrows > 1 ? row * KK : 0) : nullptr;
                auto undo = [&](T* a) {
                    if (gate.diag) undo_block<T, KC, true, ST>(a, offs, w.step, len, uh, K);
                    else undo_block<T, KC, false, ST>(a, offs, w.step, len, uh, K);
                };
                undo(krow + at);
                for (int64_t j = 0; j < T_; ++j) {
                    T* b = bras + (row * T_ + j) * w.N + at;
                    undo(b);
                    if (n) acc[int64_t(g) * T_ + j] += inner_block<T, KC, ST>(b, krow + at, offs, w.step, len, n, K,
                                                                               gate.sparsity);
                }
            }
        }
    }
}

template <class T>
void run_steps(const Walk& w, const Tensor& ket, const Tensor& bras, int64_t B, int64_t T_,
               const std::vector<RunGate<T>>& gates, const Tensor& jac, const std::vector<int64_t>& columns) {
    const int64_t K = w.Ks, NG = int64_t(gates.size());
    const int64_t want = std::max<int64_t>(1, (4 * num_threads() + B - 1) / B);
    const int64_t work = w.G * K * (T_ + 1) * NG;
    const int64_t P = std::clamp<int64_t>(work / kGrainSize, 1, std::min(want, w.G));
    std::vector<double> partial(size_t(B * P * NG * T_), 0.0);
    T* kd = ket.data_as<T>();
    T* bd = bras.data_as<T>();
    auto part = [&](auto kc, int64_t t) {
        const int64_t row = t / P, q = t - row * P;
        constexpr int KC = decltype(kc)::value;
        double* acc = partial.data() + t * NG * T_;
        // Step 1 (no target on the lowest bit) streams; others take a runtime step.
        if (w.step == 1)
            step_part<T, KC, 1>(w, kd, bd, T_, gates, row, q * w.G / P, (q + 1) * w.G / P, acc);
        else
            step_part<T, KC, 0>(w, kd, bd, T_, gates, row, q * w.G / P, (q + 1) * w.G / P, acc);
    };
    const int64_t per_task = std::max<int64_t>(1, work / P);
    parallel_for(0, B * P, std::max<int64_t>(1, kGrainSize / per_task), [&](int64_t tb, int64_t te) {
        for (int64_t t = tb; t < te; ++t) {
            if (K == 2) part(std::integral_constant<int, 2>{}, t);
            else if (K == 4) part(std::integral_constant<int, 4>{}, t);
            else part(std::integral_constant<int, 0>{}, t);
        }
    });
    using R = real_t<T>;
    R* jd = jac.defined() ? jac.data_as<R>() : nullptr;
    const int64_t cols = jac.defined() ? jac.size(2) : 0;
    for (int64_t g = 0; g < NG; ++g) {
        if (!gates[size_t(g)].n) continue;
        for (int64_t b = 0; b < B; ++b)
            for (int64_t j = 0; j < T_; ++j) {
                double s = 0;
                for (int64_t q = 0; q < P; ++q) s += partial[size_t(((b * P + q) * NG + g) * T_ + j)];
                jd[(b * T_ + j) * cols + columns[size_t(g)]] = R(2 * s);
            }
    }
}

}  // namespace

void adjoint_steps(const Tensor& ket, const Tensor& bras, const std::vector<Tensor>& us,
                   const std::vector<Tensor>& dus, const std::vector<int64_t>& targets, int64_t mat_ctrls,
                   const Tensor& jac, const std::vector<int64_t>& columns) {
    const int64_t n = state_wires(ket, 1, "ket");
    TV_CHECK(state_wires(bras, 2, "bras") == n && bras.size(0) == ket.size(0) && bras.dtype() == ket.dtype(),
             ValueError,
             std::string(kOp) + ": bras " + shape_str(bras.shape()) + " " + dtype_name(bras.dtype()) +
                 " do not match the ket " + shape_str(ket.shape()) + " " + dtype_name(ket.dtype()));
    check_in_place(ket, "ket");
    check_in_place(bras, "bras");
    const int64_t B = ket.size(0), T_ = bras.size(1);
    TV_CHECK(!us.empty() && dus.size() == us.size() && columns.size() == us.size(), ValueError,
             std::string(kOp) + ": us, dus and columns must have one entry per gate (at least one), got " +
                 std::to_string(us.size()) + ", " + std::to_string(dus.size()) + " and " +
                 std::to_string(columns.size()));

    const int64_t k = int64_t(targets.size());
    TV_CHECK(k >= 1, ValueError, std::string(kOp) + ": at least one target wire is needed");
    std::vector<int64_t> sorted(targets);
    std::sort(sorted.begin(), sorted.end());
    for (int64_t w : sorted)
        TV_CHECK(w >= 0 && w < n, IndexError,
                 std::string(kOp) + ": wire " + std::to_string(w) + " out of range for " + std::to_string(n) + " wires");
    TV_CHECK(std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end(), ValueError,
             std::string(kOp) + ": target wires must be distinct");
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
    // The blocks (conjugate-transposed for u), kept alive while the kernel runs.
    std::vector<Tensor> blocks;
    std::vector<int64_t> rows;
    for (size_t g = 0; g < us.size(); ++g) {
        int64_t r = 1;
        blocks.push_back(gate_block(us[g], K, Ks, B, ket.dtype(), true, "the gate matrix", r));
        rows.push_back(r);
        blocks.push_back(dus[g].defined() ? gate_block(dus[g], K, Ks, B, ket.dtype(), false, "the derivative", r)
                                          : Tensor());
        rows.push_back(r);
    }

    const std::vector<int64_t> sub_targets(targets.begin() + mat_ctrls, targets.end());
    const std::vector<int64_t> ctrls(targets.begin(), targets.begin() + mat_ctrls);
    const Walk w(n, sub_targets, ctrls);
    dispatch<dtypes::Complex>(ket.dtype(), kOp, [&](auto tag) {
        using T = typename decltype(tag)::type;
        std::vector<RunGate<T>> gates;
        std::vector<Tensor> ns;  // u^H du per gate (kept alive while the kernel runs)
        for (size_t g = 0; g < us.size(); ++g) {
            const Tensor& u = blocks[2 * g];
            const Tensor& du = blocks[2 * g + 1];
            RunGate<T> gate{u.data_as<T>(), rows[2 * g], nullptr, 1, all_diagonal<T>(u), Sparsity::General};
            if (du.defined()) {
                const int64_t R = std::max(rows[2 * g], rows[2 * g + 1]);
                Tensor n = zeros({R, Ks, Ks}, ket.dtype());
                const T* ud = u.data_as<T>();
                const T* dd = du.data_as<T>();
                T* nd = n.data_as<T>();
                bool diagonal = true, anti = Ks == 2;
                for (int64_t r = 0; r < R; ++r) {
                    const T* ur = ud + (rows[2 * g] > 1 ? r * Ks * Ks : 0);
                    const T* dr = dd + (rows[2 * g + 1] > 1 ? r * Ks * Ks : 0);
                    for (int64_t j = 0; j < Ks; ++j)
                        for (int64_t l = 0; l < Ks; ++l) {
                            T acc(0);
                            for (int64_t m = 0; m < Ks; ++m) acc += cmul(ur[j * Ks + m], dr[m * Ks + l]);
                            nd[(r * Ks + j) * Ks + l] = acc;
                            if (acc != T(0)) (j == l ? anti : diagonal) = false;
                        }
                }
                gate.n = nd;
                gate.nrows = R;
                gate.sparsity = diagonal ? Sparsity::Diagonal : anti ? Sparsity::AntiDiagonal : Sparsity::General;
                ns.push_back(n);
            }
            gates.push_back(gate);
        }
        run_steps<T>(w, ket, bras, B, T_, gates, jac, columns);
    });
}

}  // namespace tv
