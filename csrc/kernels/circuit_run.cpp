// A known circuit run in one call, in place and without gradient.
//
// Gate-by-gate application streams the whole batch through memory once per
// gate. Here the gates are first prepared (matrix in the state's dtype,
// dagger taken, the controls of a diag(I, U) matrix moved to the control
// list) and fused: a run of one-qubit gates on a wire becomes one 2x2 (gates
// on other wires commute with it, so only a gate touching the wire ends the
// run), and neighbouring diagonal gates become one diagonal on the union of
// their wires while that stays small. Then each block of rows that fits in
// the L2 cache goes through the whole list before the next block; threads
// take blocks. A single row (or rows larger than the cache) is cut into
// chunks that fit: a run of gates on the low wires (whose groups stay inside
// a chunk) goes through chunk by chunk, and a gate on a high wire goes alone
// over the whole state with the threads splitting its groups.
#include "kernels/circuit_run.h"

#include <algorithm>
#include <array>
#include <bit>
#include <optional>
#include <string>
#include <type_traits>

#include <unistd.h>

#include "autograd/node.h"
#include "core/parallel.h"
#include "kernels/packed_complex.h"
#include "kernels/statevec_walk.h"

namespace tv {

namespace {

using sv::cmul;
using sv::Plan;
using namespace sv::packed;

constexpr const char* kOp = "run_circuit";
// Merged diagonals stay on at most this many wires (a table of 2^4 per row).
constexpr size_t kMaxDiagonalWires = 4;

enum class Kind { Dense, Diagonal, Permutation };

// A gate ready to run on the state's element type T.
template <class T>
struct Op {
    Wires targets, ctrls;
    Kind kind = Kind::Dense;
    int64_t rows = 1;            // 1: one matrix for every row; else one per row
    std::vector<T> data;         // rows x K x K (Dense) or rows x K (Diagonal)
    std::vector<int64_t> perm;   // Permutation: basis j -> perm[j] (shared)

    int64_t K() const { return int64_t(1) << targets.size(); }
    int64_t width() const { return kind == Kind::Dense ? K() * K() : kind == Kind::Diagonal ? K() : 0; }
    const T* row(int64_t r) const { return data.data() + (rows == 1 ? 0 : r * width()); }
};

// Everything a gate can be refused for, checked for the whole list before
// anything is written; returns the number of wires.
int64_t check_circuit(const Tensor& state, const std::vector<CircuitGate>& gates) {
    const int64_t n = sv::num_wires(state, kOp);
    TV_CHECK(state.is_contiguous() && !state.is_conj(), ValueError,
             "run_circuit: the state is written in place and must be contiguous");
    TV_CHECK(!state.requires_grad(), Error,
             "run_circuit: records no gradient, but the state requires one (a gate-by-gate run records it)");
    const int64_t B = state.size(0);
    for (size_t i = 0; i < gates.size(); ++i) {
        const CircuitGate& g = gates[i];
        const std::string op = "run_circuit: gate " + std::to_string(i);
        TV_CHECK(!g.targets.empty(), ValueError, op + ": at least one target wire is needed");
        sv::check_wires(g.targets, g.ctrls, n, op.c_str());
        const Tensor& m = g.mat;
        TV_CHECK(m.defined(), ValueError, op + ": no matrix");
        const int64_t k = int64_t(g.targets.size());
        TV_CHECK(k < 31, ValueError, op + ": too many target wires");
        const int64_t K = int64_t(1) << k;
        const bool shape_ok = (m.dim() == 2 || m.dim() == 3) && m.size(m.dim() - 1) == K && m.size(m.dim() - 2) == K &&
                              (m.dim() == 2 || m.size(0) == 1 || m.size(0) == B);
        TV_CHECK(shape_ok, ValueError,
                 op + ": the matrix must be [" + std::to_string(K) + ", " + std::to_string(K) + "], [1, ...] or [" +
                     std::to_string(B) + ", ...] for " + std::to_string(k) + " target wires, got " +
                     shape_str(m.shape()));
        TV_CHECK(is_complex(m.dtype()) || is_floating(m.dtype()), TypeError,
                 op + ": the matrix must be floating or complex, got " + dtype_name(m.dtype()));
        TV_CHECK(g.mat_ctrls >= 0 && g.mat_ctrls < k, ValueError,
                 op + ": a matrix on " + std::to_string(k) + " wires cannot hold " + std::to_string(g.mat_ctrls) +
                     " control wires");
        TV_CHECK(!(m.requires_grad() && is_grad_enabled()), Error,
                 op + ": records no gradient, but the matrix requires one (a gate-by-gate run records it)");
    }
    return n;
}

// Whether a [K, K] matrix is one permutation (basis l -> perm[l]).
template <class T>
bool as_permutation(const T* m, int64_t K, std::vector<int64_t>& perm) {
    perm.assign(size_t(K), -1);
    std::vector<char> hit(size_t(K), 0);
    for (int64_t l = 0; l < K; ++l)
        for (int64_t j = 0; j < K; ++j) {
            const T v = m[j * K + l];
            if (v == T(1) && perm[size_t(l)] < 0 && !hit[size_t(j)]) perm[size_t(l)] = j, hit[size_t(j)] = 1;
            else if (v != T(0)) return false;
        }
    return std::all_of(perm.begin(), perm.end(), [](int64_t j) { return j >= 0; });
}

template <class T>
Op<T> prepare(const CircuitGate& g, int64_t B, DType dtype) {
    const int64_t k = int64_t(g.targets.size()), K = int64_t(1) << k;
    const Tensor m = contiguous(cast(contiguous(g.mat), dtype));
    const T* md = m.data_as<T>();
    const int64_t Ks = K >> g.mat_ctrls, off = K - Ks;
    // Entry (j, l) of row r's applied block: U, or U^dagger (the block of
    // diag(I, U)^dagger is U^dagger).
    auto at = [&](int64_t r, int64_t j, int64_t l) {
        return g.dagger ? std::conj(md[(r * K + off + l) * K + off + j]) : md[(r * K + off + j) * K + off + l];
    };
    Op<T> op;
    op.targets.assign(g.targets.begin() + g.mat_ctrls, g.targets.end());
    op.ctrls = g.ctrls;
    op.ctrls.insert(op.ctrls.end(), g.targets.begin(), g.targets.begin() + g.mat_ctrls);
    op.rows = g.mat.dim() == 3 && g.mat.size(0) == B && B != 1 ? B : 1;
    const int64_t R = op.rows;
    GateFamily family = g.family;
    if (family == GateFamily::Auto) {
        bool diagonal = true;
        for (int64_t r = 0; r < R && diagonal; ++r)
            for (int64_t j = 0; j < Ks && diagonal; ++j)
                for (int64_t l = 0; l < Ks; ++l)
                    if (j != l && at(r, j, l) != T(0)) {
                        diagonal = false;
                        break;
                    }
        family = diagonal ? GateFamily::Diagonal : GateFamily::Permutation;
    }
    if (family == GateFamily::Diagonal) {
        op.kind = Kind::Diagonal;
        op.data.resize(size_t(R * Ks));
        for (int64_t r = 0; r < R; ++r)
            for (int64_t j = 0; j < Ks; ++j) op.data[size_t(r * Ks + j)] = at(r, j, j);
        return op;
    }
    op.data.resize(size_t(R * Ks * Ks));
    for (int64_t r = 0; r < R; ++r)
        for (int64_t j = 0; j < Ks; ++j)
            for (int64_t l = 0; l < Ks; ++l) op.data[size_t((r * Ks + j) * Ks + l)] = at(r, j, l);
    if (family == GateFamily::Permutation && R == 1 && as_permutation(op.data.data(), Ks, op.perm)) {
        op.kind = Kind::Permutation;
        op.data.clear();
    }
    return op;
}

// ---- fusion ----------------------------------------------------------------------------

// Row r of a one-qubit gate as a dense 2x2.
template <class T>
std::array<T, 4> dense2(const Op<T>& o, int64_t r) {
    if (o.kind == Kind::Permutation) {
        std::array<T, 4> m{};
        m[size_t(o.perm[0] * 2)] = T(1), m[size_t(o.perm[1] * 2 + 1)] = T(1);
        return m;
    }
    const T* d = o.row(r);
    if (o.kind == Kind::Diagonal) return {d[0], T(0), T(0), d[1]};
    return {d[0], d[1], d[2], d[3]};
}

// The one-qubit gate `b` after `a` on the same wire: their product b a.
template <class T>
Op<T> product_1q(const Op<T>& a, const Op<T>& b) {
    Op<T> f;
    f.targets = a.targets;
    f.rows = std::max(a.rows, b.rows);
    f.kind = a.kind == Kind::Diagonal && b.kind == Kind::Diagonal ? Kind::Diagonal : Kind::Dense;
    f.data.resize(size_t(f.rows * f.width()));
    for (int64_t r = 0; r < f.rows; ++r) {
        T* o = f.data.data() + r * f.width();
        if (f.kind == Kind::Diagonal) {
            o[0] = cmul(b.row(r)[0], a.row(r)[0]), o[1] = cmul(b.row(r)[1], a.row(r)[1]);
            continue;
        }
        const std::array<T, 4> x = dense2(a, r), y = dense2(b, r);
        o[0] = cmul(y[0], x[0]) + cmul(y[1], x[2]), o[1] = cmul(y[0], x[1]) + cmul(y[1], x[3]);
        o[2] = cmul(y[2], x[0]) + cmul(y[3], x[2]), o[3] = cmul(y[2], x[1]) + cmul(y[3], x[3]);
    }
    return f;
}

// The diagonal gates `a` then `b` (controls allowed) as one diagonal on the
// union of their wires, or nothing when that union is too wide.
template <class T>
std::optional<Op<T>> merge_diagonals(const Op<T>& a, const Op<T>& b) {
    Wires wires;
    for (const Op<T>* o : {&a, &b})
        for (const Wires* ws : {&o->ctrls, &o->targets})
            for (int64_t w : *ws)
                if (std::find(wires.begin(), wires.end(), w) == wires.end()) wires.push_back(w);
    if (wires.size() > kMaxDiagonalWires) return std::nullopt;
    const int64_t u = int64_t(wires.size()), U = int64_t(1) << u;
    auto bit = [&](int64_t x, int64_t w) {
        const int64_t pos = int64_t(std::find(wires.begin(), wires.end(), w) - wires.begin());
        return (x >> (u - 1 - pos)) & 1;
    };
    // factor(o, r, x): o's diagonal entry for the basis state x of the union.
    auto factor = [&](const Op<T>& o, int64_t r, int64_t x) {
        for (int64_t c : o.ctrls)
            if (!bit(x, c)) return T(1);
        int64_t j = 0;
        for (int64_t t : o.targets) j = (j << 1) | bit(x, t);
        return o.row(r)[j];
    };
    Op<T> f;
    f.targets = wires;
    f.kind = Kind::Diagonal;
    f.rows = std::max(a.rows, b.rows);
    f.data.resize(size_t(f.rows * U));
    for (int64_t r = 0; r < f.rows; ++r)
        for (int64_t x = 0; x < U; ++x) f.data[size_t(r * U + x)] = cmul(factor(b, r, x), factor(a, r, x));
    return f;
}

// The gates to run: one-qubit runs multiplied out, neighbouring diagonals
// merged. A gate is emitted after every gate that touched its wires before
// it, so the order stays a valid one.
template <class T>
std::vector<Op<T>> fuse(std::vector<Op<T>>& ops, int64_t n) {
    std::vector<Op<T>> out;
    std::vector<std::optional<Op<T>>> pending(static_cast<size_t>(n));  // the one-qubit run waiting on each wire
    auto emit = [&](Op<T>&& o) {
        if (o.kind == Kind::Diagonal && !out.empty() && out.back().kind == Kind::Diagonal) {
            if (std::optional<Op<T>> merged = merge_diagonals(out.back(), o)) {
                out.back() = std::move(*merged);
                return;
            }
        }
        out.push_back(std::move(o));
    };
    auto flush = [&](int64_t w) {
        std::optional<Op<T>>& p = pending[size_t(w)];
        if (p) emit(std::move(*p)), p.reset();
    };
    for (Op<T>& o : ops) {
        if (o.targets.size() == 1 && o.ctrls.empty()) {
            std::optional<Op<T>>& p = pending[size_t(o.targets[0])];
            if (p) p = product_1q(*p, o);
            else p = std::move(o);
            continue;
        }
        for (int64_t w : o.targets) flush(w);
        for (int64_t w : o.ctrls) flush(w);
        emit(std::move(o));
    }
    for (int64_t w = 0; w < n; ++w) flush(w);
    return out;
}

// ---- running ---------------------------------------------------------------------------

// f(step) with a compile-time step for the common cases, so the inner loops unroll.
template <class F>
inline void with_step(int64_t step, const F& f) {
    if (step == 1) f(std::integral_constant<int64_t, 1>{});
    else if (step == 2) f(std::integral_constant<int64_t, 2>{});
    else f(step);
}

// `o` applied in place to the flat group range [fb, fe) of the state.
template <class T>
void apply_range(const Op<T>& o, const Plan& p, T* psi, int64_t fb, int64_t fe, std::vector<T>& scratch) {
    const int64_t K = int64_t(p.offs.size());
    const int64_t* offs = p.offs.data();
    const int64_t o1 = offs[1];
    if (K > 2) scratch.resize(size_t(K));
    p.walk(fb, fe, [&](int64_t row, int64_t base, int64_t len, bool active) {
        if (!active) return;
        with_step(p.step, [&](auto st) {
            const int64_t step = st;
            // f(at) for every active group of the run.
            auto each = [&](const auto& f) {
                if (p.mixed) {
                    for (int64_t i = 0; i < len; ++i)
                        if (p.active_at(base + i * step)) f(base + i * step);
                } else {
                    for (int64_t i = 0; i < len; ++i) f(base + i * step);
                }
            };
            if (o.kind == Kind::Permutation) {
                if (K == 2) {
                    if (o.perm[0] == 1) each([&](int64_t at) { std::swap(psi[at], psi[at + o1]); });
                    return;
                }
                T* buf = scratch.data();
                each([&](int64_t at) {
                    for (int64_t j = 0; j < K; ++j) buf[j] = psi[at + offs[j]];
                    for (int64_t j = 0; j < K; ++j) psi[at + offs[o.perm[size_t(j)]]] = buf[j];
                });
                return;
            }
            const T* m = o.row(row);
            if (o.kind == Kind::Diagonal) {
                if constexpr (std::is_same_v<T, c64>) {
                    if (K == 2 && step == 1 && !p.mixed && len > 1) {  // two groups at a time
                        const PackedMul2 d0(m[0]), d1(m[1]);
                        T* x = psi + base;
                        T* y = x + o1;
                        int64_t i = 0;
                        for (; i + 1 < len; i += 2) store2(x + i, d0(load2(x + i))), store2(y + i, d1(load2(y + i)));
                        if (i < len) x[i] = cmul(m[0], x[i]), y[i] = cmul(m[1], y[i]);
                        return;
                    }
                }
                if constexpr (std::is_same_v<T, c128>) {
                    if (K == 2) {
                        const PackedMul d0(m[0]), d1(m[1]);
                        each([&](int64_t at) {
                            store(psi + at, d0(load(psi + at))), store(psi + at + o1, d1(load(psi + at + o1)));
                        });
                        return;
                    }
                }
                if (K == 2) {
                    const T d0 = m[0], d1 = m[1];
                    each([&](int64_t at) { psi[at] = cmul(d0, psi[at]), psi[at + o1] = cmul(d1, psi[at + o1]); });
                } else {
                    each([&](int64_t at) {
                        for (int64_t j = 0; j < K; ++j) psi[at + offs[j]] = cmul(m[j], psi[at + offs[j]]);
                    });
                }
                return;
            }
            if constexpr (std::is_same_v<T, c64>) {
                if (K == 2 && step == 1 && !p.mixed && len > 1) {  // two groups at a time
                    const PackedMul2 m00(m[0]), m01(m[1]), m10(m[2]), m11(m[3]);
                    T* xs = psi + base;
                    T* ys = xs + o1;
                    int64_t i = 0;
                    for (; i + 1 < len; i += 2) {
                        const __m128 x = load2(xs + i), y = load2(ys + i);
                        store2(xs + i, _mm_add_ps(m00(x), m01(y))), store2(ys + i, _mm_add_ps(m10(x), m11(y)));
                    }
                    if (i < len) {
                        const T x = xs[i], y = ys[i];
                        xs[i] = cmul(m[0], x) + cmul(m[1], y), ys[i] = cmul(m[2], x) + cmul(m[3], y);
                    }
                    return;
                }
            }
            if constexpr (std::is_same_v<T, c128>) {
                if (K == 2) {
                    const PackedMul m00(m[0]), m01(m[1]), m10(m[2]), m11(m[3]);
                    each([&](int64_t at) {
                        const __m128d x = load(psi + at), y = load(psi + at + o1);
                        store(psi + at, _mm_add_pd(m00(x), m01(y))), store(psi + at + o1, _mm_add_pd(m10(x), m11(y)));
                    });
                    return;
                }
            }
            if (K == 2) {
                const T m00 = m[0], m01 = m[1], m10 = m[2], m11 = m[3];
                each([&](int64_t at) {
                    const T x = psi[at], y = psi[at + o1];
                    psi[at] = cmul(m00, x) + cmul(m01, y), psi[at + o1] = cmul(m10, x) + cmul(m11, y);
                });
                return;
            }
            T* buf = scratch.data();
            each([&](int64_t at) {
                for (int64_t l = 0; l < K; ++l) buf[l] = psi[at + offs[l]];
                for (int64_t j = 0; j < K; ++j) {
                    T acc(0);
                    for (int64_t l = 0; l < K; ++l) acc += cmul(m[j * K + l], buf[l]);
                    psi[at + offs[j]] = acc;
                }
            });
        });
    });
}

// The highest target bit of a gate: its groups lie inside aligned chunks of
// 2^L amplitudes when this is below L (controls only read index bits).
int64_t top_target_bit(const Plan& p) { return p.tbits.back(); }

template <class T>
void run_ops(const std::vector<Op<T>>& ops, const std::vector<Plan>& plans, T* psi, int64_t B, int64_t n) {
    const int64_t N = int64_t(1) << n;
    if (ops.empty() || B == 0) return;
    const size_t row_bytes = size_t(N) * sizeof(T), budget = cache_block_budget();
    const int64_t threads = num_threads();
    if (B > 1 && 2 * row_bytes <= budget) {
        // Blocks of rows that fit the budget, at least one per thread when the batch allows.
        const int64_t rows = std::clamp<int64_t>(int64_t(budget / row_bytes), 1, (B + threads - 1) / threads);
        const int64_t blocks = (B + rows - 1) / rows;
        // Small circuits stay on the calling thread.
        const int64_t work = rows * N * int64_t(ops.size());
        parallel_for(0, blocks, std::max<int64_t>(1, kGrainSize / work), [&](int64_t b0, int64_t b1) {
            std::vector<T> scratch;
            for (int64_t b = b0; b < b1; ++b) {
                const int64_t r0 = b * rows, r1 = std::min(B, r0 + rows);
                for (size_t i = 0; i < ops.size(); ++i) {
                    const int64_t G = plans[i].groups();
                    apply_range(ops[i], plans[i], psi, r0 * G, r1 * G, scratch);
                }
            }
        });
        return;
    }
    // Long rows (or one row): chunks of 2^L amplitudes that fit the budget,
    // enough of them for the threads when the state is large enough. A run of
    // gates whose targets are all below bit L goes through the whole run chunk
    // by chunk; any other gate goes alone over the whole state, the threads
    // splitting its groups.
    int64_t L = std::min<int64_t>(n, int64_t(std::bit_width(budget / sizeof(T))) - 1);
    if (B == 1 && threads > 1)
        L = std::max(std::min(L, n - int64_t(std::bit_width(uint64_t(threads - 1)))), std::min<int64_t>(L, 12));
    const int64_t chunks = (B * N) >> L;
    for (size_t i = 0; i < ops.size();) {
        size_t j = i;
        while (j < ops.size() && top_target_bit(plans[j]) < L) ++j;
        if (j > i) {
            const int64_t work = (int64_t(1) << L) * int64_t(j - i);
            parallel_for(0, chunks, std::max<int64_t>(1, kGrainSize / work), [&](int64_t c0, int64_t c1) {
                std::vector<T> scratch;
                for (int64_t c = c0; c < c1; ++c)
                    for (size_t g = i; g < j; ++g) {
                        const int64_t shift = L - int64_t(ops[g].targets.size());
                        apply_range(ops[g], plans[g], psi, c << shift, (c + 1) << shift, scratch);
                    }
            });
            i = j;
            continue;
        }
        const Plan& p = plans[i];
        parallel_for(0, B * p.groups(), std::max<int64_t>(1, kGrainSize / int64_t(p.offs.size())),
                     [&](int64_t b, int64_t e) {
                         std::vector<T> scratch;
                         apply_range(ops[i], p, psi, b, e, scratch);
                     });
        ++i;
    }
}

}  // namespace

size_t cache_block_budget() {
    static const size_t budget = [] {
        const long l2 = sysconf(_SC_LEVEL2_CACHE_SIZE);
        const size_t bytes = l2 > 0 ? size_t(l2) : size_t(1) << 20;
        return std::clamp(bytes / 2, size_t(128) << 10, size_t(8) << 20);
    }();
    return budget;
}

void run_circuit(const Tensor& state, const std::vector<CircuitGate>& gates) {
    const int64_t n = check_circuit(state, gates);
    const int64_t B = state.size(0);
    Tensor s = state;
    dispatch<dtypes::Complex>(state.dtype(), kOp, [&](auto tag) {
        using T = typename decltype(tag)::type;
        std::vector<Op<T>> prepared;
        prepared.reserve(gates.size());
        for (const CircuitGate& g : gates) prepared.push_back(prepare<T>(g, B, state.dtype()));
        const std::vector<Op<T>> ops = fuse(prepared, n);
        std::vector<Plan> plans;
        plans.reserve(ops.size());
        for (const Op<T>& o : ops) plans.emplace_back(B, n, o.targets, o.ctrls);
        run_ops<T>(ops, plans, s.data_as<T>(), B, n);
    });
}

}  // namespace tv
