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
// over the whole state with the threads splitting its groups. The running
// loops are the state-vector kernels' (statevec_kernels.inc), built per
// instruction set; this file prepares, fuses and checks.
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
#include "kernels/statevec_kernels.h"
#include "kernels/statevec_walk.h"

namespace tv {

namespace {

using sv::cmul;

constexpr const char* kOp = "run_circuit";
// Merged diagonals stay on at most this many wires (a table of 2^4 per row).
constexpr size_t kMaxDiagonalWires = 4;

using Kind = GateFamily;  // never Auto here: the gate's path is resolved first
// A gate ready to run on the state's element type T.
template <class T>
using Op = sv::CircuitOp<T>;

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
        sv::kernels<T>().circuit(ops, s.data_as<T>(), B, n, cache_block_budget());
    });
}

}  // namespace tv
