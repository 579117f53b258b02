// A known circuit run in one call, in place and without gradient.
//
// Gate-by-gate application streams the whole batch through memory once per
// gate. Here the gates are first prepared (matrix in the state's dtype,
// dagger taken, the controls of a diag(I, U) matrix moved to the control
// list) and fused: a run of one-qubit gates on a wire becomes one 2x2 (gates
// on other wires commute with it, so only a gate touching the wire ends the
// run), and neighbouring diagonal gates become one diagonal on the union of
// their wires while that stays small. On a state whose every row is
// |0...0> (a fresh run), the one-qubit gates that reach a wire before any
// wider gate does leave it in a product state: they act on that wire's
// 2-vector, and the product of the vectors is written into the state in one
// pass. Then each block of rows that fits in
// the L2 cache goes through the whole list before the next block; threads
// take blocks. A single row (or rows larger than the cache) is cut into
// chunks that fit: a run of gates on the low wires (whose groups stay inside
// a chunk) goes through chunk by chunk, and a gate on a high wire goes alone
// over the whole state with the threads splitting its groups. The running
// loops are the state-vector kernels' (statevec_kernels.inc), built per
// instruction set; this file prepares, fuses and checks.
#include "quantum/circuit_run.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include <unistd.h>

#include "core/graph.h"
#include "core/parallel.h"
#include "quantum/statevec/gate_block.h"
#include "quantum/statevec/statevec_kernels.h"
#include "quantum/statevec/statevec_walk.h"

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

// Storage of one run's matrices (prepared blocks and fused products): blocks
// that never move, so that ops point into them, taken in one allocation for
// a typical circuit instead of one per gate.
template <class T>
class Arena {
  public:
    explicit Arena(size_t first) : next_(std::max<size_t>(first, 64)) {}
    T* take(size_t count) {
        if (blocks_.empty() || used_ + count > cap_) {
            cap_ = std::max(count, next_);
            next_ = 2 * cap_;
            blocks_.push_back(std::make_unique_for_overwrite<T[]>(cap_));
            used_ = 0;
        }
        T* p = blocks_.back().get() + used_;
        used_ += count;
        return p;
    }

  private:
    std::vector<std::unique_ptr<T[]>> blocks_;
    size_t used_ = 0, cap_ = 0, next_;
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
        auto op = [i] { return "run_circuit: gate " + std::to_string(i); };  // built only for a message
        if (g.mat.defined()) {
            check_gate_matrix(g.mat, g.targets, g.ctrls, g.mat_ctrls, n, B, op);
            TV_CHECK(!(g.mat.requires_grad() && is_grad_enabled()), Error,
                     op() + ": records no gradient, but the matrix requires one (a gate-by-gate run records it)");
            continue;
        }
        // Values: [value_rows, K, K] by construction, only their rows can be off.
        const int64_t k = int64_t(g.targets.size());
        check_gate_wires(g.targets, g.ctrls, g.mat_ctrls, n, op);
        if (g.value_rows != 1 && g.value_rows != B)
            check_gate_rows(Shape{g.value_rows, int64_t(1) << k, int64_t(1) << k}, k, B, op);
        TV_CHECK(g.values, ValueError, op() + ": no matrix");
        check_gate_controls(g.mat_ctrls, k, op);
    }
    return n;
}

// The checked gate `g` ready to run (its wire lists move into the op).
template <class T>
Op<T> prepare(CircuitGate& g, int64_t B, Arena<T>& arena) {
    Op<T> op;
    T* data = nullptr;
    auto alloc = [&](const Shape& shape) {
        size_t size = 1;
        for (int64_t d : shape) size *= size_t(d);
        return data = arena.take(size);
    };
    GateBlock b = g.mat.defined() ? prepare_gate_block<T>(g.mat, std::move(g.targets), std::move(g.ctrls), g.family,
                                                          g.mat_ctrls, g.dagger, B, alloc)
                                  : prepare_gate_values<T>(g.values, g.value_rows, std::move(g.targets),
                                                           std::move(g.ctrls), g.family, g.mat_ctrls, g.dagger, B,
                                                           alloc);
    op.targets = std::move(b.targets);
    op.ctrls = std::move(b.ctrls);
    op.kind = b.kind;
    op.rows = b.rows;
    if (op.kind == Kind::Permutation) op.perm = std::move(b.perm);
    else op.data = data;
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

// The one-qubit gate `b` after `a` on the same wire: `a` becomes their
// product b a.
template <class T>
void multiply_1q(Op<T>& a, const Op<T>& b, Arena<T>& arena) {
    const int64_t rows = std::max(a.rows, b.rows);
    const Kind kind = a.kind == Kind::Diagonal && b.kind == Kind::Diagonal ? Kind::Diagonal : Kind::Dense;
    const int64_t width = kind == Kind::Diagonal ? 2 : 4;
    T* data = arena.take(size_t(rows * width));
    for (int64_t r = 0; r < rows; ++r) {
        T* o = data + r * width;
        if (kind == Kind::Diagonal) {
            o[0] = cmul(b.row(r)[0], a.row(r)[0]), o[1] = cmul(b.row(r)[1], a.row(r)[1]);
            continue;
        }
        const std::array<T, 4> x = dense2(a, r), y = dense2(b, r);
        o[0] = cmul(y[0], x[0]) + cmul(y[1], x[2]), o[1] = cmul(y[0], x[1]) + cmul(y[1], x[3]);
        o[2] = cmul(y[2], x[0]) + cmul(y[3], x[2]), o[3] = cmul(y[2], x[1]) + cmul(y[3], x[3]);
    }
    a.rows = rows;
    a.kind = kind;
    a.data = data;
    a.perm.clear();
}

// The diagonal gates `a` then `b` (controls allowed) as one diagonal on the
// union of their wires, or nothing when that union is too wide.
template <class T>
std::optional<Op<T>> merge_diagonals(const Op<T>& a, const Op<T>& b, Arena<T>& arena) {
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
    T* data = arena.take(size_t(f.rows * U));
    for (int64_t r = 0; r < f.rows; ++r)
        for (int64_t x = 0; x < U; ++x) data[r * U + x] = cmul(factor(b, r, x), factor(a, r, x));
    f.data = data;
    return f;
}

// The one-qubit gate `u` followed by a CNOT on its wire from `control`: one
// pass that applies u where the control is 0 and X u where it is 1.
template <class T>
Op<T> fold_cnot(const Op<T>& u, int64_t control, Arena<T>& arena) {
    Op<T> f;
    f.targets = {control, u.targets[0]};
    f.kind = Kind::Dense;
    f.select = true;
    f.rows = u.rows;
    T* data = arena.take(size_t(u.rows * 16));
    std::fill(data, data + u.rows * 16, T(0));
    for (int64_t r = 0; r < u.rows; ++r) {
        const std::array<T, 4> m = dense2(u, r);
        T* o = data + r * 16;
        o[0] = m[0], o[1] = m[1], o[4] = m[2], o[5] = m[3];      // control 0: u
        o[10] = m[2], o[11] = m[3], o[14] = m[0], o[15] = m[1];  // control 1: X u
    }
    f.data = data;
    return f;
}

// The gates to run: one-qubit runs multiplied out, neighbouring diagonals
// merged, and with `fold` a CNOT folded into the one-qubit run waiting on its
// target. A gate is emitted after every gate that touched its wires before
// it, so the order stays a valid one.
template <class T>
std::vector<Op<T>> fuse(std::vector<Op<T>>& ops, int64_t n, bool fold, Arena<T>& arena) {
    std::vector<Op<T>> out;
    out.reserve(ops.size());
    std::vector<std::optional<Op<T>>> pending(static_cast<size_t>(n));  // the one-qubit run waiting on each wire
    auto emit = [&](Op<T>&& o) {
        if (o.kind == Kind::Diagonal && !out.empty() && out.back().kind == Kind::Diagonal) {
            if (std::optional<Op<T>> merged = merge_diagonals(out.back(), o, arena)) {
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
            if (p) multiply_1q(*p, o, arena);
            else p = std::move(o);
            continue;
        }
        const bool cnot = o.kind == Kind::Permutation && o.targets.size() == 1 && o.ctrls.size() == 1 && o.perm[0] == 1;
        if (fold && cnot && pending[size_t(o.targets[0])]) {
            flush(o.ctrls[0]);
            std::optional<Op<T>>& p = pending[size_t(o.targets[0])];
            emit(fold_cnot(*p, o.ctrls[0], arena));
            p.reset();
            continue;
        }
        for (int64_t w : o.targets) flush(w);
        for (int64_t w : o.ctrls) flush(w);
        emit(std::move(o));
    }
    for (int64_t w = 0; w < n; ++w) flush(w);
    return out;
}

// ---- a product-state start ---------------------------------------------------------------

// Which of `ops` act on one wire before any gate on more wires touches it.
// They may all go first: every unmarked gate they pass acts on other wires.
template <class T>
std::vector<char> product_gates(const std::vector<Op<T>>& ops, int64_t n) {
    std::vector<char> entangled(size_t(n), 0), product(ops.size(), 0);
    for (size_t i = 0; i < ops.size(); ++i) {
        const Op<T>& o = ops[i];
        if (o.targets.size() == 1 && o.ctrls.empty() && !entangled[size_t(o.targets[0])]) {
            product[i] = 1;
            continue;
        }
        for (const Wires* ws : {&o.targets, &o.ctrls})
            for (int64_t w : *ws) entangled[size_t(w)] = 1;
    }
    return product;
}

// Whether every row of the B x N amplitudes `a` is exactly |0...0> (a
// negative zero counts as not zero). Read as words, which vectorises: on a
// fresh state this pass is about a copy's reading half.
template <class T>
bool all_rows_zero_state(const T* a, int64_t B, int64_t N) {
    static_assert(sizeof(T) % sizeof(uint64_t) == 0);
    constexpr int64_t kWords = int64_t(sizeof(T) / sizeof(uint64_t));
    std::atomic<bool> zero{true};
    parallel_for(0, B, std::max<int64_t>(1, kStateGrain / N), [&](int64_t b, int64_t e) {
        for (int64_t r = b; r < e && zero.load(std::memory_order_relaxed); ++r) {
            const T* row = a + r * N;
            if (row[0] != T(1)) {
                zero.store(false, std::memory_order_relaxed);
                break;
            }
            const uint64_t* words = reinterpret_cast<const uint64_t*>(row + 1);
            const int64_t count = (N - 1) * kWords;
            for (int64_t at = 0; at < count; at += 4096) {
                uint64_t any = 0;
                for (int64_t i = at, end = std::min(count, at + 4096); i < end; ++i) any |= words[i];
                if (any) {
                    zero.store(false, std::memory_order_relaxed);
                    break;
                }
            }
        }
    });
    return zero.load();
}

// The state |0...0> after the one-qubit gates `product` (on distinct wires or
// not, in order), written over the B x 2^n amplitudes `out`: wire w's
// 2-vector per row, then out[x] = prod_w v_w[bit w of x] (wire 0 the most
// significant bit), as the products of a table of the high wires and one of
// the low wires.
template <class T>
void write_product_state(const std::vector<Op<T>>& product, T* out, int64_t B, int64_t n) {
    // vec[w]: rows[w] 2-vectors (one shared by every row, or one per row).
    std::vector<std::vector<T>> vec(static_cast<size_t>(n));
    std::vector<int64_t> rows(static_cast<size_t>(n), 1);
    for (const Op<T>& o : product) rows[size_t(o.targets[0])] = std::max(rows[size_t(o.targets[0])], o.rows);
    for (int64_t w = 0; w < n; ++w) {
        vec[size_t(w)].assign(size_t(2 * rows[size_t(w)]), T(0));
        for (int64_t r = 0; r < rows[size_t(w)]; ++r) vec[size_t(w)][size_t(2 * r)] = T(1);
    }
    for (const Op<T>& o : product) {
        std::vector<T>& v = vec[size_t(o.targets[0])];
        for (int64_t r = 0; r < int64_t(v.size() / 2); ++r) {
            const std::array<T, 4> m = dense2(o, o.rows == 1 ? 0 : r);
            const T a = v[size_t(2 * r)], b = v[size_t(2 * r + 1)];
            v[size_t(2 * r)] = cmul(m[0], a) + cmul(m[1], b);
            v[size_t(2 * r + 1)] = cmul(m[2], a) + cmul(m[3], b);
        }
    }
    const int64_t low = (n + 1) / 2, high = n - low, L = int64_t(1) << low, H = int64_t(1) << high;
    // The table of wires [from, from + count) for row r: entry x is the product over those wires.
    auto table = [&](int64_t r, int64_t from, int64_t count, std::vector<T>& t) {
        t.assign(size_t(1) << count, T(0));
        t[0] = T(1);
        for (int64_t k = 0, len = 1; k < count; ++k, len *= 2) {
            const std::vector<T>& v = vec[size_t(from + k)];
            const int64_t at = rows[size_t(from + k)] == 1 ? 0 : 2 * r;
            const T v0 = v[size_t(at)], v1 = v[size_t(at + 1)];
            for (int64_t i = len; i-- > 0;) {  // from the top: entry i is read before 2i and 2i + 1 are written
                t[size_t(2 * i + 1)] = cmul(t[size_t(i)], v1);
                t[size_t(2 * i)] = cmul(t[size_t(i)], v0);
            }
        }
    };
    // Work items: (row, high index); a thread builds the tables of the rows it meets.
    parallel_for(0, B * H, std::max<int64_t>(1, kStateGrain / L), [&](int64_t b, int64_t e) {
        std::vector<T> hi, lo;
        int64_t built = -1;
        for (int64_t i = b; i < e; ++i) {
            const int64_t r = i >> high, xh = i & (H - 1);
            if (r != built) table(r, 0, high, hi), table(r, high, low, lo), built = r;
            T* o = out + r * (H * L) + xh * L;
            const T f = hi[size_t(xh)];
            for (int64_t xl = 0; xl < L; ++xl) o[xl] = cmul(f, lo[size_t(xl)]);
        }
    });
}

// Runs the prepared `ops` on the B x 2^n amplitudes `out`, which hold the
// input state (or, with `source`, becomes the state `source` after them;
// `source` is then not written).
template <class T>
void run_ops(std::vector<Op<T>>& ops, const T* source, T* out, int64_t B, int64_t n, Arena<T>& arena,
             bool* zero_start) {
    const int64_t N = int64_t(1) << n;
    const T* input = source ? source : out;
    const std::vector<char> in_product = product_gates(ops, n);
    if (std::find(in_product.begin(), in_product.end(), 1) != in_product.end() && all_rows_zero_state(input, B, N)) {
        if (zero_start) *zero_start = true;
        std::vector<Op<T>> product, rest;
        for (size_t i = 0; i < ops.size(); ++i) (in_product[i] ? product : rest).push_back(std::move(ops[i]));
        write_product_state(product, out, B, n);
        ops = std::move(rest);
    } else if (source) {
        parallel_for(0, B * N, kStateGrain, [&](int64_t b, int64_t e) { std::copy(source + b, source + e, out + b); });
    }
    if (ops.empty()) return;
    // A folded CNOT pays where the kernels run it as one-target pairs: complex128 rows run chunk by chunk
    // (rows that fit the cache twice over go through whole, each gate by the group walk).
    const bool fold = std::is_same_v<T, c128> && !(B > 1 && 2 * size_t(N) * sizeof(T) <= cache_block_budget());
    const std::vector<Op<T>> fused = fuse(ops, n, fold, arena);
    sv::kernels<T>().circuit(fused, out, B, n, cache_block_budget());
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

namespace {

// run_circuit into `out` (checked as the state), from `source` when given
// (a contiguous state of out's shape and dtype, not written).
void run_circuit_into(const Tensor* source, const Tensor& out, std::vector<CircuitGate>& gates, bool* zero_start) {
    if (zero_start) *zero_start = false;
    const int64_t n = check_circuit(out, gates);
    const int64_t B = out.size(0);
    Tensor s = out;
    dispatch<dtypes::Complex>(out.dtype(), kOp, [&](auto tag) {
        using T = typename decltype(tag)::type;
        // Room for every gate's block and about as much again for fused products.
        size_t values = 0;
        for (const CircuitGate& g : gates) {
            const size_t K = size_t(1) << g.targets.size();
            values += K * K * size_t(g.mat.defined() ? (g.mat.dim() == 3 ? g.mat.size(0) : 1) : g.value_rows);
        }
        Arena<T> arena(values + values / 2);
        std::vector<Op<T>> prepared;
        prepared.reserve(gates.size());
        for (CircuitGate& g : gates) prepared.push_back(prepare<T>(g, B, arena));
        run_ops(prepared, source ? source->data_as<T>() : nullptr, s.data_as<T>(), B, n, arena, zero_start);
    });
}

}  // namespace

void run_circuit(const Tensor& state, std::vector<CircuitGate> gates, bool* zero_start) {
    run_circuit_into(nullptr, state, gates, zero_start);
}

Tensor run_circuit_copy(const Tensor& state, std::vector<CircuitGate> gates, bool* zero_start) {
    // A state read in place is contiguous; any other is copied first and run in place.
    if (!state.is_contiguous() || state.is_conj()) {
        Tensor out = clone_contiguous(state);
        run_circuit_into(nullptr, out, gates, zero_start);
        return out;
    }
    Tensor out = empty(state.shape(), state.dtype(), state.device());
    run_circuit_into(&state, out, gates, zero_start);
    return out;
}

}  // namespace tv
