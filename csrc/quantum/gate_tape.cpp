// Gates of the typed tape (see gate_tape.h): the very kernel calls of the
// runtime's compiled routes, so a replay equals the direct run bit for bit.
#include "quantum/gate_tape.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <unistd.h>

#include "core/graph.h"
#include "core/parallel.h"
#include "quantum/adjoint.h"
#include "quantum/circuit_run.h"
#include "quantum/gate_registry.h"
#include "quantum/gate_tables.h"
#include "tensor/ops.h"

namespace tv {

Tensor TapeGate::apply(const Tensor& state, const Tensor& params, bool in_place) const {
    switch (kernel) {
        case Kernel::Rotation: {
            TV_CHECK(params.defined(), ValueError, "tape: a rotation needs its angle");
            const Tensor angle = angle_f32 && params.dtype() != DType::Float32 ? astype(params, DType::Float32) : params;
            TV_CHECK(angle.numel() == 1, ValueError,
                     "rotation: theta must hold one angle, got shape " + shape_str(angle.shape()));
            return rotation(state, angle, 0, axis, targets, ctrls, in_place);
        }
        case Kernel::Table: {
            TV_CHECK(params.defined(), ValueError, "tape: a parametric gate needs its angles");
            const Tensor angles = params.dtype() != angle_dtype ? astype(params, angle_dtype) : params;
            return apply_matrix(state, trig_matrix(angles, entry, coef, alpha, side, dtype), in_place);
        }
        case Kernel::Matrix:
            return apply_matrix(state, matrix, in_place);
        case Kernel::Cnot:
            return cnot(state, targets, ctrls, in_place);
        case Kernel::RingCnot:
            return fused_cnot(state, targets, ctrls);
        case Kernel::Opaque:
            break;
    }
    throw Error("tape: this gate is applied by the runtime, not by the core");
}

Tensor TapeGate::apply_matrix(const Tensor& state, const Tensor& mat, bool in_place) const {
    if (block.empty()) return apply_gate_to(state, mat, wires, {}, family, mat_ctrls, in_place);
    // After its first kernel the state is this gate's own: the later ones may write into it.
    Tensor out = state;
    auto frame = [&] {
        for (size_t i = 0; i < frame_targets.size(); ++i, in_place = true)
            out = cnot(out, frame_targets[i], frame_ctrls[i] < 0 ? Wires{} : Wires{frame_ctrls[i]}, in_place);
    };
    frame();
    out = apply_gate_to(out, mat, block, block_ctrls, family, 0, in_place);
    in_place = true;
    frame();
    return out;
}

std::tuple<Tensor, Tensor, Tensor> derivative_terms(const Tensor& entry_in, const Tensor& coef_in,
                                                    const Tensor& alpha_in) {
    TV_CHECK(entry_in.dtype() == DType::Int64 && coef_in.dtype() == DType::Complex128 &&
                 alpha_in.dtype() == DType::Float64 && entry_in.dim() == 1 && alpha_in.dim() == 2,
             TypeError, "derivative_terms: a term table is (int64 entry, complex128 coef, float64 alpha [terms, angles])");
    TV_CHECK(alpha_in.size(1) == 1, ValueError, "derivative_terms: a gate of one angle needs a term table of one angle");
    const int64_t terms = entry_in.numel();
    TV_CHECK(coef_in.numel() == terms && alpha_in.size(0) == terms, ValueError,
             "derivative_terms: entry, coef and alpha must hold one row per term");
    const Tensor entry = contiguous(entry_in), coef = contiguous(coef_in), alpha = contiguous(alpha_in);
    std::vector<int64_t> keep;
    const double* a = alpha.data_as<double>();
    for (int64_t t = 0; t < terms; ++t)
        if (a[t] != 0) keep.push_back(t);
    const int64_t n = int64_t(keep.size());
    Tensor dentry = empty({n}, DType::Int64), dcoef = empty({n}, DType::Complex128), dalpha = empty({n, 1}, DType::Float64);
    for (int64_t i = 0; i < n; ++i) {
        const int64_t t = keep[size_t(i)];
        dentry.data_as<int64_t>()[i] = entry.data_as<int64_t>()[t];
        dcoef.data_as<c128>()[i] = coef.data_as<c128>()[t] * c128(0, a[t]);
        dalpha.data_as<double>()[i] = a[t];
    }
    return {dentry, dcoef, dalpha};
}

namespace {

// The registry's row of `kind`, or null for a kind it does not know.
const GateRow* registry_row(const std::string& kind) {
    for (const GateRow& row : gate_rows()) if (kind == row.name) return &row;
    return nullptr;
}

GateFamily row_family(const char* family) {
    const std::string f = family;
    return f == "diagonal" ? GateFamily::Diagonal : f == "permutation" ? GateFamily::Permutation : GateFamily::Dense;
}

}  // namespace

TapeGate tape_gate_of(const std::string& kind, const Wires& wires, bool dagger, bool fused, bool angle_f32,
                      const Tensor& matrix, const TermTable* table) {
    const GateRow* row = registry_row(kind);
    TapeGate g;
    g.wires = wires;
    if (row && std::string(row->family) == "controlled") {
        const GateRow* base = registry_row(row->base);
        TV_CHECK(base, ValueError, "TapeGate: the base of gate kind '" + kind + "' is not in the registry");
        g.family = row_family(base->family);
        g.mat_ctrls = row->n_controls;
    } else if (row) {
        g.family = row_family(row->family);
    }
    const size_t n = wires.size();
    if (fused) {
        const std::string kernel = row ? row->kernel : "matrix";
        TV_CHECK(kernel != "matrix", ValueError, "TapeGate: gate kind '" + kind + "' has no kernel of its own");
        TV_CHECK(n >= 1, ValueError, "TapeGate: the kernel needs its wires");
        if (kernel == "rotation" || kernel == "cnot") {
            // The last wire is the target, the wires before it its controls.
            g.kernel = kernel == "rotation" ? TapeGate::Kernel::Rotation : TapeGate::Kernel::Cnot;
            g.axis = row->axis;
            g.angle_f32 = angle_f32;
            g.targets = {wires.back()};
            g.ctrls.assign(wires.begin(), wires.end() - 1);
        } else {
            // CNOT(w[i] -> w[i + 1]) around the ring (one pair on two wires); the dagger runs it backwards.
            TV_CHECK(kernel == "ring_cnot" && n >= 2, ValueError, "TapeGate: unknown kernel of gate kind '" + kind + "'");
            g.kernel = TapeGate::Kernel::RingCnot;
            const size_t pairs = n > 2 ? n : 1;
            for (size_t k = 0; k < pairs; ++k) {
                const size_t i = dagger ? pairs - 1 - k : k;
                g.ctrls.push_back(wires[i]);
                g.targets.push_back(wires[(i + 1) % n]);
            }
        }
    } else if (table) {
        g.kernel = TapeGate::Kernel::Table;
    } else if (matrix.defined()) {
        g.kernel = TapeGate::Kernel::Matrix;
    }
    if (table) {
        TV_CHECK(table->entry.dtype() == DType::Int64 && table->coef.dtype() == DType::Complex128 &&
                     table->alpha.dtype() == DType::Float64 && table->alpha.dim() == 2,
                 TypeError, "TapeGate: a term table is (int64 entry, complex128 coef, float64 alpha [terms, angles])");
        g.entry = table->entry, g.coef = table->coef, g.alpha = table->alpha;
        g.side = table->side, g.dtype = table->dtype, g.angle_dtype = table->angle_dtype;
        // One angle (a rotation or a phase gate by its row; a kind the registry does not know by its table).
        const std::string rule = row ? row->derivative : "";
        if (row ? rule == "rotation" || rule == "phase" : g.alpha.size(1) == 1)
            std::tie(g.dentry, g.dcoef, g.dalpha) = derivative_terms(g.entry, g.coef, g.alpha);
    }
    if (matrix.defined()) g.matrix = matrix;
    return g;
}

bool tape_runnable(const std::vector<TapeEntry>& entries, size_t begin, size_t end, bool sweep) {
    for (size_t i = begin; i < end && i < entries.size(); ++i) {
        const auto& g = entries[i].gate;
        if (g && (g->kernel == TapeGate::Kernel::Opaque || (g->takes_angles() && !entries[i].params.defined()) ||
                  (sweep && !g->sweepable())))
            return false;
    }
    return true;
}

namespace {

// The 2x2 of a rotation exp(-i t P / 2) about the Pauli axis P, row-major.
void rotation_matrix(char axis, double t, c128* u) {
    const double c = std::cos(t / 2), s = std::sin(t / 2);
    const c128 I(0, 1);
    if (axis == 'x') u[0] = c, u[1] = -I * s, u[2] = -I * s, u[3] = c;
    else if (axis == 'y') u[0] = c, u[1] = -s, u[2] = s, u[3] = c;
    else u[0] = c128(c, -s), u[1] = 0, u[2] = 0, u[3] = c128(c, s);
}

// Element `index` (counted from the tensor's first) of `p` as a cast to
// `via` and then to float64 would give it: how the kernels read an angle.
double angle_value(const Tensor& p, int64_t index, DType via) {
    return dispatch<dtypes::All>(p.dtype(), "tape", [&](auto tag) {
        const auto v = p.data_as<typename decltype(tag)::type>()[index];
        return dispatch<dtypes::Floats>(via, "tape", [&](auto to) {
            return convert<double>(convert<typename decltype(to)::type>(v));
        });
    });
}

// The matrices of gate `g` for the angles `p` ([rows, k]) from the term
// table (entry, coef, alpha), appended to `values` with the values
// trig_matrix gives in the gate's dtype (the angles taken in its angle
// dtype); returns the rows.
int64_t append_table_values(const TapeGate& g, const Tensor& p, const Tensor& entry, const Tensor& coef,
                            const Tensor& alpha, std::vector<c128>& values) {
    TV_CHECK(p.dim() == 2, ValueError, "trig_matrix: the angles must be [rows, k], got " + shape_str(p.shape()));
    const int64_t R = p.size(0), k = p.size(1), K = g.side;
    const Tensor ec = contiguous(entry), cc = contiguous(coef), ac = contiguous(alpha);
    const TrigTable tab = trig_table_of(ec, cc, ac, k, K);
    const size_t from = values.size();
    values.resize(from + size_t(R * K * K));
    double theta[16];
    std::vector<double> more(k > 16 ? size_t(k) : 0);
    double* th = k > 16 ? more.data() : theta;
    for (int64_t r = 0; r < R; ++r) {
        for (int64_t j = 0; j < k; ++j) th[j] = angle_value(p, r * p.strides()[0] + j * p.strides()[1], g.angle_dtype);
        trig_matrix_row(tab, th, K, values.data() + from + size_t(r * K * K));
    }
    // The matrix as trig_matrix leaves it in the gate's dtype.
    dispatch<dtypes::Complex>(g.dtype, "tape", [&](auto tag) {
        using T = typename decltype(tag)::type;
        for (size_t i = from; i < values.size(); ++i) values[i] = c128(T(values[i]));
    });
    return R;
}

// The wires a gate recorded on `wires` acts on in a state laid out by
// `wire_map`; a wire the map does not place on the state is refused.
Wires map_wires(const Wires& wires, const WireMap& wire_map) {
    Wires out;
    out.reserve(wires.size());
    for (int64_t w : wires) {
        const int64_t placed = w >= 0 && size_t(w) < wire_map.size() ? wire_map[size_t(w)] : -1;
        TV_CHECK(placed >= 0, ValueError,
                 "tape: a gate acts on wire " + std::to_string(w) + ", which the wire map does not place on the state");
        out.push_back(placed);
    }
    return out;
}

// Where the values of a step given as its tensor begin: nowhere.
constexpr size_t kAsTensor = size_t(-1);

// The gate of entry `e` as steps of the whole-circuit run, its matrix for
// the entry's angles (the dagger, where the gate has one, is in its table
// or matrix already). Matrices computed here are appended to `values`
// (complex128, with the rounding of the dtype the gate's own kernel builds
// them in) and at[k] gets where step k's begin; a fixed matrix goes as its
// tensor (at[k] = kAsTensor). No tensor is made per gate.
void append_circuit_gates(const TapeEntry& e, std::vector<CircuitGate>& out, std::vector<c128>& values,
                          std::vector<size_t>& at, const WireMap* wire_map) {
    const TapeGate& g = *e.gate;
    auto placed = [&](const Wires& wires) { return wire_map ? map_wires(wires, *wire_map) : wires; };
    auto step = [&](const Wires& targets, const Wires& ctrls, GateFamily family, int64_t mat_ctrls, int64_t rows,
                    size_t from) {
        CircuitGate& c = out.emplace_back();
        c.targets = placed(targets);
        c.ctrls = placed(ctrls);
        c.family = family;
        c.mat_ctrls = mat_ctrls;
        c.value_rows = rows;
        at.push_back(from);
    };
    auto cnot = [&](int64_t target, const Wires& ctrls) {
        const size_t from = values.size();
        values.insert(values.end(), {c128(0), c128(1), c128(1), c128(0)});
        step({target}, ctrls, GateFamily::Permutation, 0, 1, from);
    };
    switch (g.kernel) {
        case TapeGate::Kernel::Rotation: {
            TV_CHECK(e.params.defined(), ValueError, "tape: a rotation needs its angle");
            TV_CHECK(is_floating(e.params.dtype()), TypeError,
                     std::string("rotation: the angle must be a real floating tensor, got ") +
                         dtype_name(e.params.dtype()));
            TV_CHECK(e.params.numel() == 1, ValueError,
                     "rotation: theta must hold one angle, got shape " + shape_str(e.params.shape()));
            // The angle as the rotation kernel reads it (rounded to float32 first where the route says so).
            const double t = angle_value(e.params, 0, g.angle_f32 ? DType::Float32 : e.params.dtype());
            const size_t from = values.size();
            values.resize(from + 4);
            rotation_matrix(g.axis, t, values.data() + from);
            step({g.targets[0]}, g.ctrls, g.axis == 'z' ? GateFamily::Diagonal : GateFamily::Dense, 0, 1, from);
            return;
        }
        case TapeGate::Kernel::Table:
        case TapeGate::Kernel::Matrix: {
            const bool framed = !g.block.empty();
            auto frame = [&] {
                for (size_t i = 0; i < g.frame_targets.size(); ++i)
                    cnot(g.frame_targets[i], g.frame_ctrls[i] < 0 ? Wires{} : Wires{g.frame_ctrls[i]});
            };
            frame();
            if (g.kernel == TapeGate::Kernel::Table) {
                TV_CHECK(e.params.defined(), ValueError, "tape: a parametric gate needs its angles");
                const size_t from = values.size();
                const int64_t R = append_table_values(g, e.params, g.entry, g.coef, g.alpha, values);
                step(framed ? g.block : g.wires, g.block_ctrls, g.family, g.mat_ctrls, R, from);
            } else {
                CircuitGate& c = out.emplace_back();
                c.mat = g.matrix;
                c.targets = placed(framed ? g.block : g.wires);
                c.ctrls = placed(g.block_ctrls);
                c.family = g.family;
                c.mat_ctrls = g.mat_ctrls;
                at.push_back(kAsTensor);
            }
            frame();
            return;
        }
        case TapeGate::Kernel::Cnot:
            cnot(g.targets[0], g.ctrls);
            return;
        case TapeGate::Kernel::RingCnot:
            for (size_t i = 0; i < g.targets.size(); ++i) cnot(g.targets[i], {g.ctrls[i]});
            return;
        case TapeGate::Kernel::Opaque:
            break;
    }
    throw ValueError("tape: a gate of this range is applied by the runtime");
}

}  // namespace

Tensor run_tape_at(const std::vector<TapeEntry>& entries, const std::vector<size_t>& indices, const Tensor& state,
                   const WireMap* wire_map, bool in_place, bool* zero_start) {
    GradModeGuard no_grad(false);
    if (zero_start) *zero_start = false;
    std::vector<CircuitGate> gates;
    std::vector<c128> values;
    std::vector<size_t> at;
    gates.reserve(indices.size());
    at.reserve(indices.size());
    // The values of every step in one allocation (per-row matrices of a large batch fill megabytes).
    size_t room = 0;
    for (size_t i : indices) {
        TV_CHECK(i < entries.size(), IndexError,
                 "tape: entry " + std::to_string(i) + " out of " + std::to_string(entries.size()));
        const TapeEntry& e = entries[i];
        if (!e.gate) continue;
        const TapeGate& g = *e.gate;
        const bool table = g.kernel == TapeGate::Kernel::Table && e.params.defined() && e.params.dim() == 2;
        room += table ? size_t(e.params.size(0) * g.side * g.side) : 4 * std::max<size_t>(1, g.targets.size());
    }
    values.reserve(room);
    for (size_t i : indices)
        if (entries[i].gate) append_circuit_gates(entries[i], gates, values, at, wire_map);
    if (gates.empty()) return state;
    // The values no longer move: point the steps at theirs.
    for (size_t k = 0; k < gates.size(); ++k)
        if (at[k] != kAsTensor) gates[k].values = values.data() + at[k];
    if (in_place) {
        run_circuit(state, std::move(gates), zero_start);
        return state;
    }
    // A new state, as a gate call would leave the input.
    return run_circuit_copy(state, std::move(gates), zero_start);
}

Tensor run_tape(const std::vector<TapeEntry>& entries, size_t begin, size_t end, Tensor state, bool detached,
                bool* zero_start) {
    TV_CHECK(begin <= end && end <= entries.size(), ValueError, "tape: entry range out of bounds");
    TV_CHECK(tape_runnable(entries, begin, end), ValueError, "tape: a gate of this range is applied by the runtime");
    std::vector<size_t> indices;
    for (size_t i = begin; i < end; ++i)
        if (entries[i].gate) indices.push_back(i);
    return run_tape_entries(entries, indices, std::move(state), detached, zero_start);
}

Tensor run_tape_entries(const std::vector<TapeEntry>& entries, const std::vector<size_t>& indices, Tensor state,
                        bool detached, bool* zero_start) {
    if (!is_grad_enabled()) return run_tape_at(entries, indices, state, nullptr, false, zero_start);
    if (zero_start) *zero_start = false;
    // After the first gate the state is this run's own: later gates may write
    // into it (the kernels still refuse when a gradient needs its values).
    bool own = false;
    for (size_t i : indices) {
        const TapeEntry& e = entries[i];
        if (!e.gate) continue;
        state = e.gate->apply(state, detached && e.params.defined() ? e.params.detach() : e.params, own);
        own = true;
    }
    return state;
}

namespace {

// Two thirds of the first-level data cache (the rest for the gate's own
// data and the stack), 32 KB where the system does not say.
size_t l1_block_budget() {
    static const size_t budget = [] {
        const long l1 = sysconf(_SC_LEVEL1_DCACHE_SIZE);
        return std::clamp((l1 > 0 ? size_t(l1) : size_t(48) << 10) / 3 * 2, size_t(8) << 10, size_t(256) << 10);
    }();
    return budget;
}

// Rows [r0, r0 + rows) of the contiguous tensor `t` as a tensor of their own.
Tensor copy_rows(const Tensor& t, int64_t r0, int64_t rows) {
    Shape shape = t.shape();
    const size_t row_bytes = size_t(t.numel() / shape[0]) * t.itemsize();
    shape[0] = rows;
    Tensor out = empty(shape, t.dtype(), t.device());
    std::memcpy(out.data(), t.data() + size_t(r0) * row_bytes, size_t(rows) * row_bytes);
    return out;
}

// The gate entries at `indices` by their own kernels, in place and without
// gradient, a block of rows at a time that fits the cache: every gate goes
// over a block before the next block, so the state crosses memory once
// instead of once per gate, with the bits of the gate-by-gate run (each
// kernel treats every row alike). A new state; the first row runs alone on
// the calling thread, so whatever a gate refuses is raised before the others run.
Tensor run_tape_rows(const std::vector<TapeEntry>& entries, const std::vector<size_t>& indices, const Tensor& state) {
    GradModeGuard no_grad(false);
    const Tensor src = contiguous(state);
    const int64_t B = src.size(0);
    Tensor out = empty(src.shape(), src.dtype(), src.device());
    if (B == 0) return out;
    const size_t row_bytes = size_t(src.numel() / B) * src.itemsize();
    const int64_t threads = num_threads();
    // Row 0 alone first (on the calling thread), then blocks of the other rows, two per thread where the
    // batch allows (a late thread then holds up the others by half a share).
    const int64_t rest = B - 1;
    // Rows small enough that two or more fit the first-level cache go in such
    // blocks: every gate then runs from that cache, and a block still holds
    // enough work to carry a kernel call. Larger rows go by the second level.
    const int64_t l1_rows = int64_t(l1_block_budget() / row_bytes);
    const int64_t fit = l1_rows >= 2 ? l1_rows : int64_t(cache_block_budget() / row_bytes);
    const int64_t rows = std::clamp<int64_t>(fit, 1,
                                             std::max<int64_t>(1, (rest + 2 * threads - 1) / (2 * threads)));
    const int64_t blocks = 1 + (rest + rows - 1) / rows;
    // A ring of CNOTs only moves amplitudes: one gather of each row by the
    // ring's index map (the same values as its CNOTs one by one), not a pass per CNOT.
    const int64_t N = src.numel() / B, n = std::bit_width(uint64_t(N)) - 1;
    std::vector<std::vector<int32_t>> gathers(entries.size());
    for (size_t i : indices) {
        const TapeEntry& e = entries[i];
        if (!e.gate || e.gate->kernel != TapeGate::Kernel::RingCnot || N > (int64_t(1) << 30)) continue;
        const TapeGate& g = *e.gate;
        for (size_t k = 0; k < g.targets.size(); ++k) {
            const int64_t c = g.ctrls[k], t = g.targets[k];
            TV_CHECK(c >= 0 && c < n && t >= 0 && t < n && c != t, ValueError,
                     "permutation gate: CNOT " + std::to_string(c) + " -> " + std::to_string(t) + " on a state of " +
                         std::to_string(n) + " wires");
        }
        std::vector<int32_t>& from = gathers[i];
        from.resize(size_t(N));
        // After CNOTs g_0 .. g_m (in order) amplitude x holds the input's g_0(g_1(... g_m(x))).
        for (int64_t x = 0; x < N; ++x) {
            int64_t y = x;
            for (size_t k = g.targets.size(); k-- > 0;)
                if ((y >> (n - 1 - g.ctrls[k])) & 1) y ^= int64_t(1) << (n - 1 - g.targets[k]);
            from[size_t(x)] = int32_t(y);
        }
    }
    auto run_block = [&](int64_t b) {
        GradModeGuard off(false);  // (per thread)
        const int64_t r0 = b ? 1 + (b - 1) * rows : 0, count = b ? std::min(B, r0 + rows) - r0 : 1;
        Tensor block = copy_rows(src, r0, count), spare;
        for (size_t i : indices) {
            const TapeEntry& e = entries[i];
            if (!e.gate) continue;
            if (!gathers[i].empty()) {
                if (!spare.defined()) spare = empty(block.shape(), block.dtype(), block.device());
                dispatch<dtypes::Complex>(block.dtype(), "tape", [&](auto tag) {
                    using T = typename decltype(tag)::type;
                    const T* in = block.data_as<T>();
                    T* out = spare.data_as<T>();
                    const int32_t* from = gathers[i].data();
                    for (int64_t r = 0; r < count; ++r, in += N, out += N)
                        for (int64_t x = 0; x < N; ++x) out[x] = in[from[x]];
                });
                std::swap(block, spare);
                continue;
            }
            // Angles of one row per batch row: the block's rows.
            const Tensor& p = e.params;
            const bool per_row = p.defined() && B > 1 && p.dim() >= 1 && p.size(0) == B;
            block = e.gate->apply(block, per_row ? copy_rows(contiguous(p), r0, count) : p, true);
        }
        std::memcpy(out.data() + size_t(r0) * row_bytes, contiguous(block).data(), size_t(count) * row_bytes);
    };
    run_block(0);
    // (A failure on a worker thread, which row 0 leaves only to the allocator, is raised on this one.)
    std::exception_ptr failure;
    std::mutex failing;
    if (blocks > 1)
        parallel_for(1, blocks, 1, [&](int64_t b0, int64_t b1) {
            try {
                for (int64_t b = b0; b < b1; ++b) run_block(b);
            } catch (...) {
                const std::lock_guard<std::mutex> lock(failing);
                if (!failure) failure = std::current_exception();
            }
        });
    if (failure) std::rethrow_exception(failure);
    return out;
}

}  // namespace

GradList tape_run_backward(const std::vector<TapeEntry>& entries, const std::vector<int64_t>& columns,
                           const std::vector<bool>& per_row, const Tensor& saved, const Tensor& g0, bool state_grad,
                           int64_t P, const Shape& shape) {
    GradModeGuard no_grad(false);
    // 2 Re <g | dU | psi> per angle (half of it is the angle's gradient) and U^H g for the input state.
    const int64_t rows = saved.size(0), N = rows ? saved.numel() / rows : 0;
    const Tensor ket = reshape(clone_contiguous(saved), {rows, N});
    // The sweep writes the bra in place: the incoming gradient itself when nothing else holds it.
    const bool own = g0.impl.use_count() == 1 && g0->storage.use_count() == 1 && g0->storage->owned &&
                     g0.is_contiguous() && !g0.is_conj() && !g0.requires_grad() && g0.dtype() == saved.dtype();
    const Tensor bras = reshape(own ? g0 : clone_contiguous(cast(g0, saved.dtype())), {rows, 1, N});
    const Tensor jac = zeros({rows, 1, std::max<int64_t>(P, 1)}, to_real(saved.dtype()));
    adjoint_sweep_tape(entries, 0, entries.size(), ket, bras, jac, columns, nullptr, state_grad);
    GradList out;
    if (state_grad) out.push_back(reshape(bras, shape));
    if (P) {
        std::vector<int64_t> cols(static_cast<size_t>(P));
        for (int64_t c = 0; c < P; ++c) cols[size_t(c)] = c;
        for (Tensor& t : adjoint_gradients(full({rows, 1}, 0.5, 0, jac.dtype()), jac, cols, per_row))
            out.push_back(std::move(t));
    }
    return out;
}

std::string differentiated_entry_error(size_t i) {
    return "tape: entry " + std::to_string(i) + " is differentiated, but is not a gate of one angle [rows, 1] with a "
           "derivative";
}

SweepColumns sweep_columns(const std::vector<TapeEntry>& entries, int64_t rows,
                           const std::function<bool(size_t)>& differentiated) {
    SweepColumns out{std::vector<int64_t>(entries.size(), -1), {}};
    for (size_t i = 0; i < entries.size(); ++i) {
        const TapeEntry& e = entries[i];
        if (!e.gate || !differentiated(i)) continue;
        const Tensor& p = e.params;
        TV_CHECK(p.defined() && p.dim() == 2 && p.size(1) == 1 && e.gate->dentry.defined(), ValueError,
                 differentiated_entry_error(i));
        out.columns[i] = int64_t(out.per_row.size());
        out.per_row.push_back(rows > 1 && p.size(0) == rows);
    }
    return out;
}

Tensor run_tape_grad(const std::vector<TapeEntry>& entries, const std::vector<Tensor>& sources, const Tensor& state) {
    TV_CHECK(sources.size() == entries.size(), ValueError, "tape: one gradient source per entry is needed");
    const bool grad = is_grad_enabled();
    const bool state_grad = state.requires_grad() && grad;
    std::vector<size_t> indices;
    for (size_t i = 0; i < entries.size(); ++i)
        if (entries[i].gate) indices.push_back(i);
    const int64_t B = state.dim() ? state.size(0) : 0;
    const SweepColumns sweep = sweep_columns(entries, B, [&](size_t i) {
        return grad && sources[i].defined() && sources[i].requires_grad();
    });
    std::vector<Tensor> inputs;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (sweep.columns[i] < 0) continue;
        TV_CHECK(sources[i].shape() == entries[i].params.shape(), ValueError, differentiated_entry_error(i));
        inputs.push_back(sources[i]);
    }
    // Checked before anything runs: a differentiated run needs every gate's matrix for the sweep.
    const bool graph = state_grad || !inputs.empty();
    TV_CHECK(tape_runnable(entries, 0, entries.size(), graph), ValueError,
             graph ? "tape: a gate of this range has no matrix for the adjoint sweep"
                   : "tape: a gate of this range is applied by the runtime");
    TV_CHECK(state.dim() >= 1, ValueError, "tape: the state needs a batch axis");
    Tensor out = run_tape_rows(entries, indices, state.detach());
    if (!graph) return out;
    const int64_t P = int64_t(inputs.size());
    if (state_grad) inputs.insert(inputs.begin(), state);
    // The backward is the adjoint sweep with the output's gradient as its one bra (see tape_run_backward).
    auto backward = [entries, sweep, saved = out.detach(), state_grad, P,
                     shape = state.shape()](const GradList& g) -> GradList {
        TV_CHECK(!is_grad_enabled(), NotImplementedError,
                 "tape run: second-order gradients through a deferred circuit are not supported");
        return tape_run_backward(entries, sweep.columns, sweep.per_row, saved, g[0], state_grad, P, shape);
    };
    std::vector<Tensor*> outs{&out};
    attach(std::make_shared<FunctionNode>("tape_run", std::move(backward)), outs, inputs);
    return out;
}

namespace {

uint64_t wire_mask(const Wires& wires) {
    uint64_t m = 0;
    for (int64_t w : wires) m |= uint64_t(1) << (w & 63);
    return m;
}

// How far past a run's first gate the sweep looks for more gates of that run.
constexpr size_t kRunLookahead = 256;

// The sweep of the gate entries `order` (undone in that order; column_of[k]:
// the Jacobian column of order[k], -1 when not differentiated), every entry
// already checked; `zero_start` as for adjoint_sweep_tape.
void sweep_in_order(const std::vector<TapeEntry>& entries, std::vector<size_t> order, std::vector<int64_t> column_of,
                    const Tensor& ket, const Tensor& bras, const Tensor& jac, const WireMap* wire_map,
                    bool keep_states, bool zero_start) {
    GradModeGuard no_grad(false);
    std::vector<uint64_t> masks(order.size());
    for (size_t k = 0; k < order.size(); ++k) masks[k] = wire_mask(entries[order[k]].gate->wires);
    // A gate joins the run of an earlier one on the same wires when every gate
    // between them acts on other wires: it commutes with them, so undoing it
    // early changes no state it reads. One pass of the core per run.
    std::vector<char> done(order.size(), 0);
    std::vector<AdjointValueRun> runs;
    std::vector<c128> values;  // every gate's matrix (and derivative), no tensor per gate
    values.reserve(8 * order.size());
    // The matrix of entry e for its angles (its derivative with respect to the
    // one angle when `derivative`) appended to the values; returns its rows.
    auto append = [&](const TapeEntry& e, bool derivative) -> int64_t {
        const TapeGate& g = *e.gate;
        if (g.matrix.defined()) {
            TV_CHECK(!derivative, ValueError, "tape: a gate without angles has no derivative");
            const size_t k = (g.block.empty() ? g.wires : g.block).size();
            return append_matrix(g.matrix, int64_t(1) << k, ket.size(0), "the gate matrix", values);
        }
        TV_CHECK(g.entry.defined() && e.params.defined(), ValueError, "tape: this gate has no matrix");
        if (!derivative) return append_table_values(g, e.params, g.entry, g.coef, g.alpha, values);
        TV_CHECK(g.dentry.defined() && e.params.dim() == 2 && e.params.size(1) == 1, ValueError,
                 "tape: the derivative is taken for gates of one angle");
        return append_table_values(g, e.params, g.dentry, g.dcoef, g.dalpha, values);
    };
    auto placed = [&](const Wires& wires) { return wire_map ? map_wires(wires, *wire_map) : wires; };
    // Entry e as the next step of `run`: its matrix, and its derivative where
    // it has a Jacobian column (column >= 0).
    auto add_step = [&](AdjointValueRun& run, const TapeEntry& e, int64_t column) {
        run.u_at.push_back(values.size());
        run.u_rows.push_back(append(e, false));
        run.du_at.push_back(column >= 0 ? values.size() : kNoDerivative);
        run.du_rows.push_back(column >= 0 ? append(e, true) : 1);
        run.columns.push_back(column >= 0 ? column : 0);
    };
    // A CNOT (an X without its control) undone as a run of its own.
    auto flip_run = [&](int64_t ctrl, int64_t target) {
        AdjointValueRun& flip = runs.emplace_back();
        flip.targets = placed(ctrl < 0 ? Wires{target} : Wires{ctrl, target});
        flip.mat_ctrls = ctrl < 0 ? 0 : 1;
        flip.u_at.push_back(values.size());
        if (ctrl < 0)
            values.insert(values.end(), {c128(0), c128(1), c128(1), c128(0)});
        else
            values.insert(values.end(), {c128(1), c128(0), c128(0), c128(0), c128(0), c128(1), c128(0), c128(0),
                                         c128(0), c128(0), c128(0), c128(1), c128(0), c128(0), c128(1), c128(0)});
        flip.u_rows.push_back(1);
        flip.du_at.push_back(kNoDerivative);
        flip.du_rows.push_back(1);
        flip.columns.push_back(0);
    };
    // From |0...0>, the one-qubit gates that reach a wire before any wider
    // gate leave a product state: their entries come from the bras swept back
    // through the other gates (the ket is not read past the last of those).
    std::vector<ProductStartGate> product;
    if (zero_start && !keep_states && !wire_map) {
        const int64_t B = ket.size(0), N = B ? ket.numel() / B : 0;
        const int64_t n = int64_t(std::bit_width(uint64_t(N))) - 1;
        std::vector<char> open(size_t(std::max<int64_t>(n, 0)), 1), lead(order.size(), 0);
        bool in_range = N == (int64_t(1) << n), derivative = false;
        for (size_t k = order.size(); in_range && k-- > 0;) {  // circuit order
            const TapeGate& g = *entries[order[k]].gate;
            for (int64_t w : g.wires) in_range = in_range && w >= 0 && w < n;
            if (!in_range) break;  // the sweep below refuses it
            if (g.wires.size() == 1 && g.kernel != TapeGate::Kernel::RingCnot && open[size_t(g.wires[0])]) {
                lead[k] = 1;
                derivative = derivative || column_of[k] >= 0;
            } else {
                for (int64_t w : g.wires) open[size_t(w)] = 0;
            }
        }
        if (in_range && derivative) {
            std::vector<size_t> rest;
            std::vector<int64_t> rest_columns;
            for (size_t k = order.size(); k-- > 0;) {
                if (!lead[k]) continue;
                const TapeEntry& e = entries[order[k]];
                ProductStartGate& g = product.emplace_back();
                g.wire = e.gate->wires[0];
                g.u_at = values.size();
                g.u_rows = append(e, false);
                if (column_of[k] >= 0) {
                    g.column = column_of[k];
                    g.du_at = values.size();
                    g.du_rows = append(e, true);
                }
            }
            for (size_t k = 0; k < order.size(); ++k)
                if (!lead[k]) rest.push_back(order[k]), rest_columns.push_back(column_of[k]);
            order = std::move(rest);
            column_of = std::move(rest_columns);
            masks.resize(order.size());
            for (size_t k = 0; k < order.size(); ++k) masks[k] = wire_mask(entries[order[k]].gate->wires);
            done.assign(order.size(), 0);
        }
    }
    for (size_t first = 0; first < order.size(); ++first) {
        if (done[first]) continue;
        const TapeEntry& entry = entries[order[first]];
        const TapeGate& head = *entry.gate;
        if (!head.block.empty()) {
            // Its frame, its block (with the derivative) and its frame again,
            // each undone as a run of its own: no matrix on all its wires.
            done[first] = 1;
            for (size_t i = 0; i < head.frame_targets.size(); ++i) flip_run(head.frame_ctrls[i], head.frame_targets[i]);
            AdjointValueRun& run = runs.emplace_back();
            run.targets = placed(head.block);
            run.ctrls = placed(head.block_ctrls);
            add_step(run, entry, column_of[first]);
            for (size_t i = 0; i < head.frame_targets.size(); ++i) flip_run(head.frame_ctrls[i], head.frame_targets[i]);
            continue;
        }
        if (head.kernel == TapeGate::Kernel::RingCnot) {
            // Undone pair by pair, the last pair first: CNOT blocks, which the
            // sweep merges into one permutation (the ring's matrix on all its
            // wires would be dense, 2^n x 2^n).
            done[first] = 1;
            for (size_t p = head.targets.size(); p-- > 0;) flip_run(head.ctrls[p], head.targets[p]);
            continue;
        }
        AdjointValueRun& run = runs.emplace_back();
        run.targets = wire_map ? map_wires(head.wires, *wire_map) : head.wires;
        run.mat_ctrls = head.mat_ctrls;
        uint64_t blocked = 0;
        const size_t stop = std::min(order.size(), first + 1 + kRunLookahead);
        for (size_t k = first; k < stop; ++k) {
            if (done[k]) continue;
            const TapeEntry& e = entries[order[k]];
            const TapeGate& g = *e.gate;
            if (k == first || (masks[k] == masks[first] && g.wires == head.wires && g.mat_ctrls == head.mat_ctrls &&
                                g.kernel != TapeGate::Kernel::RingCnot && g.block.empty() &&
                                !(blocked & masks[first]))) {
                done[k] = 1;
                add_step(run, e, column_of[k]);
                continue;
            }
            blocked |= masks[k];
            if (blocked & masks[first]) break;  // nothing further on these wires can pass
        }
    }
    // One call: runs on the low wires sweep the states together, chunk by chunk.
    if (product.empty()) return adjoint_runs(ket, bras, runs, values, jac, 0, keep_states);
    adjoint_runs_keeping_bras(ket, bras, runs, values, jac);
    adjoint_product_start(bras, product, values, jac);
}

}  // namespace

void adjoint_sweep_tape(const std::vector<TapeEntry>& entries, size_t begin, size_t end, const Tensor& ket,
                        const Tensor& bras, const Tensor& jac, const std::vector<int64_t>& columns,
                        const WireMap* wire_map, bool keep_states, bool zero_start) {
    TV_CHECK(begin <= end && end <= entries.size(), ValueError, "tape: entry range out of bounds");
    TV_CHECK(columns.size() == end - begin, ValueError, "tape: one Jacobian column per entry is needed");
    TV_CHECK(tape_runnable(entries, begin, end, true), ValueError, "tape: a gate of this range has no matrix");
    // The gate entries in sweep order (the last gate first).
    std::vector<size_t> order;
    std::vector<int64_t> column_of;
    for (size_t i = end; i-- > begin;)
        if (entries[i].gate) {
            order.push_back(i);
            column_of.push_back(columns[i - begin]);
        }
    sweep_in_order(entries, std::move(order), std::move(column_of), ket, bras, jac, wire_map, keep_states,
                   zero_start && begin == 0);
}

void adjoint_sweep_tape_entries(const std::vector<TapeEntry>& entries, const std::vector<size_t>& sweep,
                                const Tensor& ket, const Tensor& bras, const Tensor& jac,
                                const std::vector<int64_t>& columns, const WireMap* wire_map, bool keep_states) {
    TV_CHECK(columns.size() == sweep.size(), ValueError, "tape: one Jacobian column per listed entry is needed");
    // Every entry checked before anything is written. Undoing the gates in
    // this order is the sweep of the circuit only when no gate is undone
    // before a later one it shares a wire with: per recorded wire, the entry
    // that last undid a gate on it.
    std::vector<size_t> order;  // the listed gate entries, sweep order
    std::vector<int64_t> column_of;
    std::vector<char> listed(entries.size(), 0);
    std::vector<size_t> undone_on;  // per wire: entries.size() + 1 while no gate on it was undone
    for (size_t k = 0; k < sweep.size(); ++k) {
        const size_t i = sweep[k];
        TV_CHECK(i < entries.size(), IndexError,
                 "tape: entry " + std::to_string(i) + " out of " + std::to_string(entries.size()));
        TV_CHECK(!listed[i], ValueError, "tape: entry " + std::to_string(i) + " is listed twice");
        listed[i] = 1;
        const TapeEntry& e = entries[i];
        if (!e.gate) continue;  // a record without a gate: nothing to undo
        TV_CHECK(tape_runnable(entries, i, i + 1, true), ValueError,
                 "tape: entry " + std::to_string(i) + " has no matrix");
        for (int64_t w : e.gate->wires) {
            if (size_t(w) >= undone_on.size()) undone_on.resize(size_t(w) + 1, entries.size() + 1);
            TV_CHECK(undone_on[size_t(w)] > i, ValueError,
                     "tape: entry " + std::to_string(i) + " is listed after entry " +
                         std::to_string(undone_on[size_t(w)]) + ", a later gate on wire " + std::to_string(w));
            undone_on[size_t(w)] = i;
        }
        order.push_back(i);
        column_of.push_back(columns[k]);
    }
    sweep_in_order(entries, std::move(order), std::move(column_of), ket, bras, jac, wire_map, keep_states, false);
}

}  // namespace tv
