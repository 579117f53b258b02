// The adjoint sweep step: one pass over the ket and the bras per gate.
//
// A gate on k target wires splits a row of 2^n amplitudes into groups of 2^k
// that differ only in the target bits. Each group of the ket is read once,
// undone (u^H) and written back; the derivative's inner product with every
// bra's group is accumulated while the ket group is at hand, and each bra's
// group is undone in the same visit. Threads split a row into parts; every
// part keeps its own partial sums, added up at the end in a fixed order.
#include "quantum/adjoint.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <complex>
#include <string>
#include <type_traits>

#include "core/graph.h"
#include "core/parallel.h"
#include "quantum/circuit_run.h"
#include "quantum/statevec/statevec_kernels.h"
#include "quantum/statevec/statevec_walk.h"

namespace tv {

namespace {

constexpr const char* kOp = "adjoint_step";

using sv::cmul;

void check_in_place(const Tensor& t, const char* what) {
    TV_CHECK(t.is_contiguous() && !t.is_conj(), ValueError,
             std::string(kOp) + ": " + what + " must be contiguous (it is updated in place)");
    TV_CHECK(!t.requires_grad(), ValueError,
             std::string(kOp) + ": " + what + " must not require gradients (it is updated in place)");
}

using sv::Sparsity;  // which entries of u^H du are non-zero

// A run ready for the kernel, with the storage its pointers read.
template <class T>
struct Prepared {
    sv::SweepRun<T> run;
    const std::vector<int64_t>* columns = nullptr;
    std::vector<T> total;  // fused runs: the run's u^H in one, [rows, K, K]
    uint64_t bits = 0;     // its target bits
    uint64_t wires = 0;    // the bits of all its wires, controls included
    std::vector<int64_t> flip;  // permutation runs: SweepRun::flip
};

// The weights of a fused run's Jacobian entries for batch row b: gate g
// (with a derivative) has the entry 2 Re sum_e w_g[e] M[e] of the run's
// cross matrix M ([K, K], taken before the run's undo), w_g = W^H n_g W with
// W the product of the u^H up to g (M carried past those gates is
// conj(W) M W^T). Written to out[g * K * K ...]; linear in M, so one set
// serves every row whose blocks are the same.
template <class T>
void fused_weights(const sv::SweepRun<T>& r, int64_t b, c128* out) {
    const int64_t K = r.K(), KK = K * K;
    // (A fused run has at most 4 x 4 blocks: no allocation per row and run.)
    c128 w[16], v[16], nw[16];
    for (int64_t e = 0; e < KK; ++e) w[e] = e / K == e % K ? c128(1) : c128(0);
    for (size_t g = 0; g < r.gates.size(); ++g) {
        const sv::RunGate<T>& gate = r.gates[g];
        const T* uh = gate.uh + (gate.urows > 1 ? b * KK : 0);
        for (int64_t x = 0; x < K; ++x)  // W <- u^H W
            for (int64_t y = 0; y < K; ++y) {
                c128 s(0);
                for (int64_t c = 0; c < K; ++c) s += c128(uh[x * K + c]) * w[c * K + y];
                v[x * K + y] = s;
            }
        std::copy(v, v + KK, w);
        if (!gate.n) continue;
        const T* nn = gate.n + (gate.nrows > 1 ? b * KK : 0);
        for (int64_t x = 0; x < K; ++x)
            for (int64_t y = 0; y < K; ++y) {
                c128 s(0);
                for (int64_t c = 0; c < K; ++c) s += c128(nn[x * K + c]) * w[c * K + y];
                nw[x * K + y] = s;
            }
        c128* o = out + int64_t(g) * KK;
        for (int64_t c = 0; c < K; ++c)
            for (int64_t d = 0; d < K; ++d) {
                c128 s(0);
                for (int64_t x = 0; x < K; ++x) s += std::conj(w[x * K + c]) * nw[x * K + d];
                o[c * K + d] = s;
            }
    }
}

// Whether fused_weights differ by row: only where a block up to the run's
// last derivative does.
template <class T>
bool weights_by_row(const sv::SweepRun<T>& r) {
    bool by_row = false, any = false;
    for (size_t g = r.gates.size(); g-- > 0;) {
        const sv::RunGate<T>& gate = r.gates[g];
        any = any || gate.n;
        by_row = by_row || (any && (gate.urows > 1 || (gate.n && gate.nrows > 1)));
    }
    return by_row;
}

// The Jacobian columns of run `r` from its partial sums (laid out
// [B, parts, acc_size]), added over a row's parts in a fixed order.
template <class T>
void write_columns(const Prepared<T>& pr, const double* partial, int64_t B, int64_t parts, int64_t T_,
                   const Tensor& jac) {
    using R = real_t<T>;
    const sv::SweepRun<T>& r = pr.run;
    const int64_t NG = int64_t(r.gates.size()), A = r.acc_size(T_);
    R* jd = jac.defined() ? jac.data_as<R>() : nullptr;
    const int64_t cols = jac.defined() ? jac.size(2) : 0;
    if (r.fused) {
        if (!r.summed) return;
        const int64_t KK = r.K() * r.K();
        const bool by_row = weights_by_row(r);
        std::vector<c128> weights(r.gates.size() * size_t(KK));
        std::vector<double> m(size_t(2 * KK));
        for (int64_t b = 0; b < B; ++b) {
            if (b == 0 || by_row) fused_weights(r, b, weights.data());
            for (int64_t j = 0; j < T_; ++j) {
                std::fill(m.begin(), m.end(), 0.0);
                for (int64_t q = 0; q < parts; ++q) {
                    const double* a = partial + (b * parts + q) * A + j * 2 * KK;
                    for (int64_t e = 0; e < 2 * KK; ++e) m[size_t(e)] += a[e];
                }
                for (size_t g = 0; g < r.gates.size(); ++g) {
                    if (!r.gates[g].n) continue;
                    const c128* w = weights.data() + g * size_t(KK);
                    double s = 0;
                    for (int64_t e = 0; e < KK; ++e) s += w[e].real() * m[size_t(2 * e)] - w[e].imag() * m[size_t(2 * e + 1)];
                    jd[(b * T_ + j) * cols + (*pr.columns)[g]] = R(2 * s);
                }
            }
        }
        return;
    }
    for (int64_t g = 0; g < NG; ++g) {
        if (!r.gates[size_t(g)].n) continue;
        for (int64_t b = 0; b < B; ++b)
            for (int64_t j = 0; j < T_; ++j) {
                double s = 0;
                for (int64_t q = 0; q < parts; ++q) s += partial[(b * parts + q) * A + g * T_ + j];
                jd[(b * T_ + j) * cols + (*pr.columns)[size_t(g)]] = R(2 * s);
            }
    }
}

// A segment's chunks are made of blocks of at least 2^kMinLow contiguous
// amplitudes (1 KB of complex128): long enough for the inner loops to stream.
constexpr int64_t kMinLow = 6;

// The largest `low` for a segment touching the target bits `bits`, within a
// chunk of 2^L amplitudes: low + (bits at or above low) <= L.
// -1 when the bits alone exceed L.
int64_t chunk_low(uint64_t bits, int64_t L) {
    for (int64_t low = L; low >= 0; --low)
        if (low + std::popcount(bits >> low) <= L) return low;
    return -1;
}

// Runs [i, j) chunk by chunk: each chunk of the ket and of every bra (its
// bits: the `low` lowest and the segment's target bits above them) goes
// through all of these runs before the next chunk, so the states cross
// memory once for the whole segment instead of once per run.
template <class T>
struct Segment {
    size_t i = 0, j = 0;
    sv::SweepChunks layout;
    int64_t chunks = 0;  // B rows x per_row
    int64_t work = 0;    // amplitudes x states x gates of one chunk
    std::vector<sv::SweepRun<T>> view;
    std::vector<std::vector<double>> partial;  // per run: [chunks, acc_size]
    std::vector<double*> acc;
};

template <class T>
Segment<T> make_segment(const std::vector<Prepared<T>>& runs, size_t i, size_t j, int64_t B, int64_t n,
                        int64_t T_, int64_t L) {
    Segment<T> seg;
    seg.i = i, seg.j = j;
    uint64_t bits = 0;
    int64_t gates = 0;
    for (size_t r = i; r < j; ++r)  // (a permutation run counts as one gate)
        bits |= runs[r].bits, gates += std::max<int64_t>(1, int64_t(runs[r].run.gates.size()));
    seg.layout.low = chunk_low(bits, L);
    for (int64_t b = seg.layout.low; b < n; ++b)
        if ((bits >> b) & 1) seg.layout.high.push_back(b);
    seg.chunks = B * seg.layout.per_row(n);
    seg.work = (int64_t(1) << (seg.layout.low + int64_t(seg.layout.high.size()))) * (T_ + 1) * gates;
    seg.partial.resize(j - i);
    for (size_t r = i; r < j; ++r) {
        seg.view.push_back(runs[r].run);
        seg.partial[r - i].assign(size_t(seg.chunks * runs[r].run.acc_size(T_)), 0.0);
        seg.acc.push_back(seg.partial[r - i].data());
    }
    return seg;
}

// A sweep's states split into at least 2^kSweepChunkBits chunks where they
// are large enough (see sweep_runs), so that a team of 15 threads finds
// work (32 chunks at 16 qubits: 11 threads take 3, where 8 chunks left 7
// threads idle). Smaller chunks hold fewer gates' bits, so a circuit layer
// may take more passes, and their blocks get short: at 16 qubits chunks of
// 2^11 cost 3-5 % more than 2^13 at one thread, 2^10 (a third more
// segments) 10-15 %; where the cache's chunks are already that many (20
// qubits: 128 of 2^13), 2^11 cost 10-15 % more at one thread and gained
// nothing at 5.
constexpr int64_t kSweepChunkBits = 5;

// The partial sums of the segments one team of threads sweeps at a time.
constexpr size_t kPartialBytes = size_t(16) << 20;

// The segments in turn in one team of threads (a team per segment would be
// forked and joined several times per layer of a circuit: at 16 qubits a
// segment is a few hundred microseconds of work). Each chunk keeps its own
// partial sums, added up afterwards in chunk order, so the Jacobian does not
// depend on the thread count.
template <class T>
void run_segments(const std::vector<Prepared<T>>& runs, std::vector<Segment<T>>& segs, T* kd, T* bd, int64_t B,
                  int64_t n, int64_t T_, const Tensor& jac) {
    if (segs.empty()) return;
    int64_t total = 0;
    size_t widest = 0;  // the largest chunk of a segment with a permutation run
    for (const Segment<T>& seg : segs) {
        total += seg.chunks * seg.work;
        if (std::any_of(seg.view.begin(), seg.view.end(), [](const sv::SweepRun<T>& r) { return r.perm; }))
            widest = std::max(widest, size_t(1) << (seg.layout.low + int64_t(seg.layout.high.size())));
    }
    // Threads only where a segment's work, on average, outweighs a barrier;
    // a segment takes as many as its own work pays for.
    const int64_t team = std::clamp<int64_t>(total / (kGrainSize * int64_t(segs.size())), 1, num_threads());
    std::vector<int64_t> counts, grains;
    for (const Segment<T>& seg : segs) {
        counts.push_back(seg.chunks);
        grains.push_back(std::max<int64_t>(1, kGrainSize / std::max<int64_t>(seg.work, 1)));
    }
    const auto& kernel = sv::kernels<T>().adjoint_chunks;
    // One chunk of scratch per thread, left uninitialised (complex<T>[] would be zeroed).
    std::vector<std::unique_ptr<real_t<T>[]>> scratch(static_cast<size_t>(team));
    if (widest)
        for (auto& buffer : scratch) buffer.reset(new real_t<T>[2 * widest]);
    parallel_stages(counts, grains, team, [&](size_t s, int64_t c0, int64_t c1, int64_t thread) {
        Segment<T>& seg = segs[s];
        kernel(seg.view.data(), seg.view.size(), seg.layout, kd, bd, B, n, T_, c0, c1, seg.acc.data(),
               reinterpret_cast<T*>(scratch[size_t(thread)].get()));
    });
    for (const Segment<T>& seg : segs)
        for (size_t r = seg.i; r < seg.j; ++r)
            write_columns(runs[r], seg.partial[r - seg.i].data(), B, seg.layout.per_row(n), T_, jac);
}

// Marks a run for the fused sweep (see sv::SweepRun): every run on one wire
// (its loops stream on every axis, the lowest bits included, where the
// per-gate loops walk short strided runs) and runs of two or more gates on
// two wires (one pass instead of one per gate). Runs of flips keep their
// swaps.
template <class T>
void fuse_run(Prepared<T>& pr) {
    sv::SweepRun<T>& r = pr.run;
    const int64_t NG = int64_t(r.gates.size()), K = r.K(), KK = K * K;
    if (r.swap || K > 4 || (K == 4 && NG < 2)) return;
    int64_t rows = 1;
    bool diag = true;
    for (const sv::RunGate<T>& g : r.gates) rows = std::max(rows, g.urows), diag = diag && g.diag;
    pr.total.assign(size_t(rows * KK), T(0));
    std::vector<c128> t(static_cast<size_t>(KK)), next(static_cast<size_t>(KK));
    for (int64_t row = 0; row < rows; ++row) {
        std::fill(t.begin(), t.end(), c128(0));
        for (int64_t x = 0; x < K; ++x) t[size_t(x * K + x)] = 1;
        for (const sv::RunGate<T>& g : r.gates) {  // t <- u^H t, in sweep order
            const T* uh = g.uh + (g.urows > 1 ? row * KK : 0);
            for (int64_t x = 0; x < K; ++x)
                for (int64_t y = 0; y < K; ++y) {
                    c128 acc(0);
                    for (int64_t c = 0; c < K; ++c) acc += c128(uh[x * K + c]) * t[size_t(c * K + y)];
                    next[size_t(x * K + y)] = acc;
                }
            t.swap(next);
        }
        for (int64_t e = 0; e < KK; ++e) pr.total[size_t(row * KK + e)] = T(t[size_t(e)]);
    }
    r.total = pr.total.data();
    r.total_rows = rows;
    r.total_diag = diag;
    r.fused = true;
    r.summed = std::any_of(r.gates.begin(), r.gates.end(), [](const sv::RunGate<T>& g) { return g.n; });
    if (K != 2 || !r.summed) return;
    // skew: every gate's entry vanishes on the Hermitian matrices, to rounding
    // against the size of its n, for every row. The entry of M is
    // Re sum_e (W^H n W)[e] M[e] (W the product of the u^H up to the gate), so
    // this holds when W^H n W is anti-Hermitian: one carry per gate instead
    // of one per gate and basis matrix (and one row where their rows are alike).
    const double eps = 64 * double(std::numeric_limits<real_t<T>>::epsilon());
    int64_t sum_rows = 1;
    if (weights_by_row(r))
        for (const sv::RunGate<T>& g : r.gates) sum_rows = std::max({sum_rows, g.urows, g.nrows});
    std::vector<c128> weights(size_t(NG * KK));
    bool skew = true;
    for (int64_t row = 0; row < sum_rows && skew; ++row) {
        fused_weights(r, row, weights.data());
        for (size_t g = 0; g < r.gates.size() && skew; ++g) {
            if (!r.gates[g].n) continue;
            const T* nn = r.gates[g].n + (r.gates[g].nrows > 1 ? row * KK : 0);
            const double bound = eps * (std::abs(c128(nn[0])) + std::abs(c128(nn[1])) + std::abs(c128(nn[2])) +
                                        std::abs(c128(nn[3])));
            const c128* b = weights.data() + g * size_t(KK);  // W^H n W
            // Its entries on the basis diag(1, 0), diag(0, 1), [0 1; 1 0] and [0 -i; i 0].
            skew = std::abs(b[0].real()) <= bound && std::abs(b[3].real()) <= bound &&
                   std::abs(b[1].real() + b[2].real()) <= bound && std::abs(b[1].imag() - b[2].imag()) <= bound;
        }
    }
    r.skew = skew;
}

// Runs of CNOT and X blocks without derivatives (at most one control) that
// follow each other only move amplitudes, by an affine map of the index bits:
// at least kMergeFlips of them become one permutation run (one gather per
// state instead of one swap pass each), as many as a chunk holds.
constexpr size_t kMergeFlips = 3;

template <class T>
std::vector<Prepared<T>> merge_flips(std::vector<Prepared<T>> runs, int64_t n, int64_t L, int64_t min_low) {
    auto flips = [](const Prepared<T>& p) { return p.run.swap && p.run.ctrls.size() <= 1; };
    std::vector<Prepared<T>> out;
    for (size_t i = 0; i < runs.size();) {
        size_t j = i;
        uint64_t bits = 0;
        while (j < runs.size() && flips(runs[j]) && chunk_low(bits | runs[j].bits, L) >= min_low)
            bits |= runs[j++].bits;
        if (j - i < kMergeFlips || L > 24) {  // (the gather's tables cover chunks of up to 2^24)
            out.push_back(std::move(runs[i++]));
            continue;
        }
        // Undoing runs i, i+1, ... in turn leaves state[y] <- state[h(y)] with
        // h = g_i o g_(i+1) o ... (each flip its own inverse): h built from
        // the inside out as an affine map, cols[b] the image of bit b.
        std::vector<int64_t> cols(static_cast<size_t>(n));
        for (int64_t b = 0; b < n; ++b) cols[size_t(b)] = int64_t(1) << b;
        int64_t offset = 0;
        for (size_t k = j; k-- > i;) {
            const sv::SweepRun<T>& r = runs[k].run;
            if (r.gates.size() % 2 == 0) continue;
            const int64_t t = n - 1 - r.targets[0];
            if (r.ctrls.empty()) {
                offset ^= int64_t(1) << t;
                continue;
            }
            const int64_t c = n - 1 - r.ctrls[0];
            auto f = [&](int64_t z) { return z ^ (((z >> c) & 1) << t); };
            for (int64_t& col : cols) col = f(col);
            offset = f(offset);
        }
        Prepared<T> m;
        m.flip.resize(size_t(n));
        for (int64_t b = 0; b < n; ++b) m.flip[size_t(b)] = cols[size_t(b)] ^ (int64_t(1) << b);
        m.run.perm = true;
        m.run.flip = m.flip.data();
        m.run.flip_offset = offset;
        m.bits = bits;
        for (size_t k = i; k < j; ++k) m.wires |= runs[k].wires;
        out.push_back(std::move(m));
        i = j;
    }
    return out;
}

// The sweep's runs when the states after it are not read (only the
// Jacobian is): undoing a run changes no later sum when its wires are
// disjoint from those of every later run that still acts (it commutes with
// their gates and their derivatives). Such a run is dropped when it has no
// derivative, and only summed when it is a fused one; runs past the last
// derivative are dropped.
template <class T>
std::vector<Prepared<T>> prune_unread(std::vector<Prepared<T>> runs) {
    auto derivative = [](const Prepared<T>& p) {
        return std::any_of(p.run.gates.begin(), p.run.gates.end(), [](const sv::RunGate<T>& g) { return g.n; });
    };
    std::vector<char> keep(runs.size(), 0);
    uint64_t later = 0;  // the wires of the runs kept after the current one
    for (size_t i = runs.size(); i-- > 0;) {
        const bool has = derivative(runs[i]);
        const uint64_t wires = runs[i].wires;
        if (!has && !(wires & later)) continue;
        keep[i] = 1;
        if (has && !(wires & later) && runs[i].run.fused && runs[i].run.summed) runs[i].run.undo = false;
        later |= wires;
    }
    std::vector<Prepared<T>> out;
    for (size_t i = 0; i < runs.size(); ++i)
        if (keep[i]) out.push_back(std::move(runs[i]));
    return out;
}

// The checks of a run of `gates` gates (their count, wires and controls, the
// Jacobian and its columns when a gate has a derivative: has_du(g)).
template <class HasDu>
void check_run(size_t us, size_t dus, const std::vector<int64_t>& columns, const std::vector<int64_t>& targets,
               const std::vector<int64_t>& ctrls, int64_t mat_ctrls, const HasDu& has_du, int64_t n, int64_t B,
               int64_t T_, const Tensor& ket, const Tensor& jac) {
    TV_CHECK(us > 0 && dus == us && columns.size() == us, ValueError,
             std::string(kOp) + ": us, dus and columns must have one entry per gate (at least one), got " +
                 std::to_string(us) + ", " + std::to_string(dus) + " and " + std::to_string(columns.size()));
    const int64_t k = int64_t(targets.size());
    TV_CHECK(k >= 1, ValueError, std::string(kOp) + ": at least one target wire is needed");
    sv::check_wires(targets, ctrls, n, kOp);
    TV_CHECK(mat_ctrls >= 0 && mat_ctrls < k, ValueError,
             std::string(kOp) + ": a matrix on " + std::to_string(k) + " wires cannot hold " +
                 std::to_string(mat_ctrls) + " control wires");
    TV_CHECK(k < 31, ValueError, std::string(kOp) + ": too many target wires");
    bool any_derivative = false;
    for (size_t g = 0; g < us; ++g) any_derivative = any_derivative || has_du(g);
    if (!any_derivative) return;
    TV_CHECK(jac.defined() && jac.dtype() == to_real(ket.dtype()) && jac.dim() == 3 && jac.size(0) == B &&
                 jac.size(1) == T_,
             ValueError,
             std::string(kOp) + ": jac must be a " + dtype_name(to_real(ket.dtype())) + " [" + std::to_string(B) +
                 ", " + std::to_string(T_) + ", P] tensor, got " +
                 (jac.defined() ? shape_str(jac.shape()) + " " + dtype_name(jac.dtype()) : std::string("None")));
    check_in_place(jac, "jac");
    for (size_t g = 0; g < us; ++g)
        TV_CHECK(!has_du(g) || (columns[g] >= 0 && columns[g] < jac.size(2)), IndexError,
                 std::string(kOp) + ": column " + std::to_string(columns[g]) + " out of range for " +
                     std::to_string(jac.size(2)) + " columns");
}

// Values of the kernel's view of a run: per gate u^H below the controls
// ([urows, Ks, Ks]) and, with a derivative, N = u^H du ([R, Ks, Ks]).
int64_t block_values(const AdjointValueRun& r) {
    const int64_t Ks = int64_t(1) << (int64_t(r.targets.size()) - r.mat_ctrls);
    int64_t total = 0;
    for (size_t g = 0; g < r.u_at.size(); ++g)
        total += Ks * Ks * (r.u_rows[g] + (r.du_at[g] == kNoDerivative ? 0 : std::max(r.u_rows[g], r.du_rows[g])));
    return total;
}

// The kernel's view of run `r`'s gates, their blocks written from `at` on in
// `arena` (block_values(r) of them).
template <class T>
std::vector<sv::RunGate<T>> run_gates(const AdjointValueRun& r, const std::vector<c128>& values, T* at) {
    const int64_t K = int64_t(1) << r.targets.size(), Ks = K >> r.mat_ctrls, off = K - Ks;
    std::vector<sv::RunGate<T>> gates;
    gates.reserve(r.u_at.size());
    for (size_t g = 0; g < r.u_at.size(); ++g) {
        const int64_t urows = r.u_rows[g];
        const c128* u = values.data() + r.u_at[g];
        T* uh = at;
        at += urows * Ks * Ks;
        bool diag = true;
        for (int64_t row = 0; row < urows; ++row)
            for (int64_t j = 0; j < Ks; ++j)
                for (int64_t l = 0; l < Ks; ++l) {
                    const T v = std::conj(T(u[(row * K + off + j) * K + off + l]));
                    uh[(row * Ks + l) * Ks + j] = v;
                    diag = diag && (j == l || v == T(0));
                }
        sv::RunGate<T> gate{uh, urows, nullptr, 1, diag, Sparsity::General};
        if (Ks == 2 && urows == 1)
            gate.swap = uh[0] == T(0) && uh[1] == T(1) && uh[2] == T(1) && uh[3] == T(0);
        if (r.du_at[g] != kNoDerivative) {
            const int64_t drows = r.du_rows[g], R = std::max(urows, drows);
            const c128* du = values.data() + r.du_at[g];
            T* nd = at;
            at += R * Ks * Ks;
            bool diagonal = true, anti = Ks == 2;
            // Entries of N that rounding alone left non-zero (u and du built from
            // sines and cosines) count as zero: below this share of N's largest.
            using R_ = real_t<T>;
            const R_ eps = std::numeric_limits<R_>::epsilon() * R_(16);
            for (int64_t row = 0; row < R; ++row) {
                const T* ur = uh + (urows > 1 ? row * Ks * Ks : 0);
                const c128* dr = du + (drows > 1 ? row * K * K : 0);
                T* nr = nd + row * Ks * Ks;
                R_ largest = 0;
                for (int64_t j = 0; j < Ks; ++j)
                    for (int64_t l = 0; l < Ks; ++l) {
                        T acc(0);
                        for (int64_t m = 0; m < Ks; ++m) acc += cmul(ur[j * Ks + m], T(dr[(off + m) * K + off + l]));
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
        }
        gates.push_back(gate);
    }
    return gates;
}

// The number of wires of the ket, the bras checked against it.
int64_t check_states(const Tensor& ket, const Tensor& bras) {
    const int64_t n = sv::num_wires(ket, kOp, 1, "ket");
    TV_CHECK(sv::num_wires(bras, kOp, 2, "bras") == n && bras.size(0) == ket.size(0) && bras.dtype() == ket.dtype(),
             ValueError,
             std::string(kOp) + ": bras " + shape_str(bras.shape()) + " " + dtype_name(bras.dtype()) +
                 " do not match the ket " + shape_str(ket.shape()) + " " + dtype_name(ket.dtype()));
    check_in_place(ket, "ket");
    check_in_place(bras, "bras");
    return n;
}

// How far past a segment's first run a later run may join it.
constexpr size_t kSegmentLookahead = 64;

// The runs reordered into segments (returned: where each one ends). A
// segment takes its first run and every later run (within
// kSegmentLookahead) whose target bits still fit its chunk with blocks of at
// least 2^min_low amplitudes and whose wires are disjoint from those of every
// run it passes over: those commute with it, so undoing it earlier changes
// no state they read. A circuit layer's rotations on the wires its CNOT ring
// left in the chunk thus join the ring's pass instead of starting another.
template <class T>
std::vector<size_t> order_segments(std::vector<Prepared<T>>& runs, int64_t L, int64_t min_low) {
    std::vector<Prepared<T>> order;
    order.reserve(runs.size());
    std::vector<size_t> ends;
    std::vector<char> taken(runs.size(), 0);
    for (size_t first = 0; first < runs.size(); ++first) {
        if (taken[first]) continue;
        uint64_t bits = runs[first].bits, passed = 0;
        taken[first] = 1;
        order.push_back(std::move(runs[first]));
        const size_t stop = std::min(runs.size(), first + 1 + kSegmentLookahead);
        for (size_t k = first + 1; k < stop; ++k) {
            if (taken[k]) continue;
            if (!(runs[k].wires & passed) && chunk_low(bits | runs[k].bits, L) >= min_low) {
                bits |= runs[k].bits;
                taken[k] = 1;
                order.push_back(std::move(runs[k]));
            } else {
                passed |= runs[k].wires;
            }
        }
        ends.push_back(order.size());
    }
    runs = std::move(order);
    return ends;
}

// What a sweep leaves right: the ket and the bras, the bras alone, or
// neither (only jac is wanted).
enum class Keep { States, Bras, Jacobian };

// adjoint_runs once every run is checked.
void sweep_runs(const Tensor& ket, const Tensor& bras, const std::vector<AdjointValueRun>& runs,
                const std::vector<c128>& values, const Tensor& jac, size_t budget, int64_t n, Keep keep) {
    const int64_t B = ket.size(0), T_ = bras.size(1);
    if (runs.empty() || B == 0) return;
    dispatch<dtypes::Complex>(ket.dtype(), kOp, [&](auto tag) {
        using T = typename decltype(tag)::type;
        int64_t blocks = 0;
        std::vector<int64_t> blocks_of(runs.size());
        for (size_t i = 0; i < runs.size(); ++i) blocks += blocks_of[i] = block_values(runs[i]);
        std::vector<T> arena(static_cast<size_t>(blocks));  // every gate's blocks, alive while the kernels run
        T* at = arena.data();
        std::vector<Prepared<T>> prepared(runs.size());
        int64_t widest = 1;
        for (size_t i = 0; i < runs.size(); ++i) {
            Prepared<T>& pr = prepared[i];
            const AdjointValueRun& r = runs[i];
            for (const std::vector<int64_t>* ws : {&r.targets, &r.ctrls})
                for (int64_t w : *ws) pr.wires |= uint64_t(1) << (n - 1 - w);
            pr.run.targets.assign(r.targets.begin() + r.mat_ctrls, r.targets.end());
            pr.run.ctrls = r.ctrls;
            pr.run.ctrls.insert(pr.run.ctrls.end(), r.targets.begin(), r.targets.begin() + r.mat_ctrls);
            pr.run.gates = run_gates<T>(r, values, at);
            at += blocks_of[i];
            pr.columns = &r.columns;
            for (int64_t w : pr.run.targets) pr.bits |= uint64_t(1) << (n - 1 - w);
            widest = std::max<int64_t>(widest, int64_t(pr.run.targets.size()));
            pr.run.swap = std::all_of(pr.run.gates.begin(), pr.run.gates.end(),
                                      [](const sv::RunGate<T>& g) { return g.swap && !g.n; });
            fuse_run(pr);
        }
        if (keep == Keep::Jacobian) {
            prepared = prune_unread(std::move(prepared));
            if (prepared.empty()) return;
        }
        T* kd = ket.data_as<T>();
        T* bd = bras.data_as<T>();
        // Chunks of 2^L amplitudes of the ket and every bra fit the cache
        // budget, and are at least 2^kSweepChunkBits over the batch while a
        // chunk keeps 2^10 amplitudes, so that a team of threads has chunks
        // to share. The chunks fix the order of the partial sums: they follow
        // from the states alone, never from the thread count.
        int64_t L = std::min<int64_t>(
            n, int64_t(std::bit_width((budget ? budget : cache_block_budget()) / (sizeof(T) * size_t(T_ + 1)))) - 1);
        const int64_t rows_bits = int64_t(std::bit_width(uint64_t(B))) - 1;
        L = std::min(L, std::max<int64_t>(n + rows_bits - kSweepChunkBits, 10));
        L = std::max<int64_t>(L, 0);
        L = std::max(L, widest);
        // Consecutive runs share a segment while the chunk keeps blocks of at
        // least 2^kMinLow contiguous amplitudes (a lone run always forms one).
        const int64_t min_low = std::min<int64_t>(L, kMinLow);
        prepared = merge_flips(std::move(prepared), n, L, min_low);
        const std::vector<size_t> ends = order_segments(prepared, L, min_low);
        if (keep == Keep::Bras) {
            // Past the last sum nobody reads the ket: permutations there move the bras alone.
            size_t from = prepared.size();
            while (from > 0 && !std::any_of(prepared[from - 1].run.gates.begin(), prepared[from - 1].run.gates.end(),
                                            [](const sv::RunGate<T>& g) { return g.n; }))
                --from;
            for (size_t i = from; i < prepared.size(); ++i)
                if (prepared[i].run.perm) prepared[i].run.ket = false;
        }
        // Segments go to the threads in groups whose partial sums stay within
        // kPartialBytes (a long circuit over many rows would hold them all).
        std::vector<Segment<T>> segs;
        size_t partial_bytes = 0;
        for (size_t e = 0, i = 0; e < ends.size(); ++e) {
            const size_t j = ends[e];
            segs.push_back(make_segment<T>(prepared, i, j, B, n, T_, L));
            for (const std::vector<double>& p : segs.back().partial) partial_bytes += p.size() * sizeof(double);
            if (partial_bytes > kPartialBytes || j == prepared.size()) {
                run_segments<T>(prepared, segs, kd, bd, B, n, T_, jac);
                segs.clear();
                partial_bytes = 0;
            }
            i = j;
        }
    });
}

}  // namespace

int64_t append_matrix(const Tensor& m, int64_t K, int64_t B, const char* what, std::vector<c128>& values) {
    const bool shape_ok = (m.dim() == 2 || m.dim() == 3) && m.size(m.dim() - 1) == K && m.size(m.dim() - 2) == K &&
                          (m.dim() == 2 || m.size(0) == 1 || m.size(0) == B);
    TV_CHECK(shape_ok, ValueError,
             std::string(kOp) + ": " + what + " must be [" + std::to_string(K) + ", " + std::to_string(K) +
                 "], [1, ...] or [" + std::to_string(B) + ", ...], got " + shape_str(m.shape()));
    TV_CHECK(is_complex(m.dtype()) || is_floating(m.dtype()), TypeError,
             std::string(kOp) + ": " + what + " must be floating or complex, got " + dtype_name(m.dtype()));
    const int64_t rows = (m.dim() == 3 && m.size(0) == B) ? B : 1;
    const Tensor src = contiguous(cast(contiguous(m), DType::Complex128));
    const c128* d = src.data_as<c128>();
    values.insert(values.end(), d, d + rows * K * K);
    return rows;
}

void adjoint_runs(const Tensor& ket, const Tensor& bras, const std::vector<AdjointRun>& runs, const Tensor& jac,
                  size_t budget, bool keep_states) {
    const int64_t n = check_states(ket, bras);
    const int64_t B = ket.size(0), T_ = bras.size(1);
    // Every run is checked (its matrices taken as values) before anything is written.
    std::vector<AdjointValueRun> vruns(runs.size());
    std::vector<c128> values;
    for (size_t i = 0; i < runs.size(); ++i) {
        const AdjointRun& run = runs[i];
        check_run(run.us.size(), run.dus.size(), run.columns, run.targets, run.ctrls, run.mat_ctrls,
                  [&](size_t g) { return run.dus[g].defined(); }, n, B, T_, ket, jac);
        AdjointValueRun& v = vruns[i];
        v.targets = run.targets;
        v.ctrls = run.ctrls;
        v.mat_ctrls = run.mat_ctrls;
        v.columns = run.columns;
        const int64_t K = int64_t(1) << run.targets.size();
        for (size_t g = 0; g < run.us.size(); ++g) {
            v.u_at.push_back(values.size());
            v.u_rows.push_back(append_matrix(run.us[g], K, B, "the gate matrix", values));
            const bool du = run.dus[g].defined();
            v.du_at.push_back(du ? values.size() : kNoDerivative);
            v.du_rows.push_back(du ? append_matrix(run.dus[g], K, B, "the derivative", values) : 1);
        }
    }
    sweep_runs(ket, bras, vruns, values, jac, budget, n, keep_states ? Keep::States : Keep::Jacobian);
}

namespace {

// adjoint_runs of value runs, each checked first.
void checked_value_runs(const Tensor& ket, const Tensor& bras, const std::vector<AdjointValueRun>& runs,
                        const std::vector<c128>& values, const Tensor& jac, size_t budget, Keep keep) {
    const int64_t n = check_states(ket, bras);
    const int64_t B = ket.size(0), T_ = bras.size(1);
    for (const AdjointValueRun& r : runs) {
        const size_t G = r.u_at.size();
        TV_CHECK(r.u_rows.size() == G && r.du_at.size() == G && r.du_rows.size() == G, ValueError,
                 std::string(kOp) + ": a run needs the place and rows of every gate's matrix and derivative");
        check_run(G, G, r.columns, r.targets, r.ctrls, r.mat_ctrls, [&](size_t g) { return r.du_at[g] != kNoDerivative; },
                  n, B, T_, ket, jac);
        const size_t KK = size_t(1) << (2 * r.targets.size());
        auto fits = [&](size_t at, int64_t rows) {
            return (rows == 1 || rows == B) && at <= values.size() && size_t(rows) * KK <= values.size() - at;
        };
        for (size_t g = 0; g < G; ++g)
            TV_CHECK(fits(r.u_at[g], r.u_rows[g]) && (r.du_at[g] == kNoDerivative || fits(r.du_at[g], r.du_rows[g])),
                     ValueError, std::string(kOp) + ": a gate's matrix lies outside the values or has rows other than 1 or " +
                                     std::to_string(B));
    }
    sweep_runs(ket, bras, runs, values, jac, budget, n, keep);
}

}  // namespace

void adjoint_runs(const Tensor& ket, const Tensor& bras, const std::vector<AdjointValueRun>& runs,
                  const std::vector<c128>& values, const Tensor& jac, size_t budget, bool keep_states) {
    checked_value_runs(ket, bras, runs, values, jac, budget, keep_states ? Keep::States : Keep::Jacobian);
}

void adjoint_runs_keeping_bras(const Tensor& ket, const Tensor& bras, const std::vector<AdjointValueRun>& runs,
                               const std::vector<c128>& values, const Tensor& jac) {
    checked_value_runs(ket, bras, runs, values, jac, 0, Keep::Bras);
}

namespace {

// The product over `count` wires from `first` of their 2-vectors (row r of
// vec: [wire][rows][2]) at every index of those wires' bits, the first wire
// the most significant: into t (2^count entries).
void product_table(const std::vector<c128>& vec, int64_t rows, int64_t r, int64_t first, int64_t count,
                   std::vector<c128>& t) {
    t.assign(size_t(1) << count, c128(0));
    t[0] = 1;
    for (int64_t k = 0, len = 1; k < count; ++k, len *= 2) {
        const c128* v = vec.data() + ((first + k) * rows + r) * 2;
        for (int64_t i = len; i-- > 0;) {  // entry i is read before 2i and 2i + 1 are written
            t[size_t(2 * i + 1)] = t[size_t(i)] * v[1];
            t[size_t(2 * i)] = t[size_t(i)] * v[0];
        }
    }
}

// out[w][a] for each of the `count` wires from `first`: sum over the indices
// x of those wires' bits with wire w's bit a of s[x] times the other wires'
// vectors at their bits (the first wire the most significant).
void leave_one_out(const c128* s, const std::vector<c128>& vec, int64_t rows, int64_t r, int64_t first,
                   int64_t count, c128* out) {
    const int64_t X = int64_t(1) << count;
    for (int64_t w = 0; w < count; ++w) {
        c128 c[2] = {0, 0};
        for (int64_t x = 0; x < X; ++x) {
            c128 p = s[x];
            for (int64_t v = 0; v < count; ++v)
                if (v != w) p *= vec[size_t(((first + v) * rows + r) * 2 + ((x >> (count - 1 - v)) & 1))];
            c[(x >> (count - 1 - w)) & 1] += p;
        }
        out[2 * w] = c[0], out[2 * w + 1] = c[1];
    }
}

// sum_x conj(b_x) lo_x into s (four independent sums, in double) and
// t_x += conj(b_x) hi over the L amplitudes of b; lo and t as re, im arrays.
template <class R>
void product_pass_block(const R* b, const double* lo_re, const double* lo_im, double hi_re, double hi_im,
                        double* t_re, double* t_im, int64_t L, double* s) {
    double sr[4] = {0, 0, 0, 0}, si[4] = {0, 0, 0, 0};
    for (int64_t x = 0; x < L; ++x) {
        const double br = double(b[2 * x]), bi = -double(b[2 * x + 1]);
        sr[x & 3] += br * lo_re[x] - bi * lo_im[x];
        si[x & 3] += br * lo_im[x] + bi * lo_re[x];
        t_re[x] += br * hi_re - bi * hi_im;
        t_im[x] += br * hi_im + bi * hi_re;
    }
    s[0] = (sr[0] + sr[1]) + (sr[2] + sr[3]);
    s[1] = (si[0] + si[1]) + (si[2] + si[3]);
}

}  // namespace

void adjoint_product_start(const Tensor& bras, const std::vector<ProductStartGate>& gates,
                           const std::vector<c128>& values, const Tensor& jac) {
    const int64_t n = sv::num_wires(bras, kOp, 2, "bras");
    check_in_place(bras, "bras");
    const int64_t B = bras.size(0), T_ = bras.size(1), N = int64_t(1) << n;
    int64_t rows = 1;
    bool any = false;
    auto fits = [&](size_t at, int64_t r) {
        return (r == 1 || r == B) && at <= values.size() && size_t(r) * 4 <= values.size() - at;
    };
    for (const ProductStartGate& g : gates) {
        TV_CHECK(g.wire >= 0 && g.wire < n, ValueError,
                 std::string(kOp) + ": wire " + std::to_string(g.wire) + " out of range for " + std::to_string(n));
        TV_CHECK(fits(g.u_at, g.u_rows) && (g.column < 0 || fits(g.du_at, g.du_rows)), ValueError,
                 std::string(kOp) + ": a gate's matrix lies outside the values or has rows other than 1 or " +
                     std::to_string(B));
        rows = std::max({rows, g.u_rows, g.column >= 0 ? g.du_rows : 1});
        any = any || g.column >= 0;
    }
    if (!any || B == 0 || T_ == 0) return;
    TV_CHECK(jac.defined() && jac.dtype() == to_real(bras.dtype()) && jac.dim() == 3 && jac.size(0) == B &&
                 jac.size(1) == T_,
             ValueError,
             std::string(kOp) + ": jac must be a " + dtype_name(to_real(bras.dtype())) + " [" + std::to_string(B) +
                 ", " + std::to_string(T_) + ", P] tensor");
    check_in_place(jac, "jac");
    for (const ProductStartGate& g : gates)
        TV_CHECK(g.column < jac.size(2), IndexError,
                 std::string(kOp) + ": column " + std::to_string(g.column) + " out of range for " +
                     std::to_string(jac.size(2)) + " columns");
    // Each wire's vector per row, and each derivative's: du at its gate, the wire's later gates after it.
    std::vector<c128> vec(size_t(n * rows * 2), c128(0));
    for (int64_t i = 0; i < n * rows; ++i) vec[size_t(2 * i)] = 1;
    std::vector<std::vector<c128>> dvec(gates.size());
    auto apply = [&](size_t at, int64_t urows, int64_t r, c128* v) {
        const c128* m = values.data() + at + (urows > 1 ? r * 4 : 0);
        const c128 a = v[0], b = v[1];
        v[0] = m[0] * a + m[1] * b, v[1] = m[2] * a + m[3] * b;
    };
    for (size_t k = 0; k < gates.size(); ++k) {
        const ProductStartGate& g = gates[k];
        for (size_t j = 0; j < k; ++j)
            if (gates[j].column >= 0 && gates[j].wire == g.wire)
                for (int64_t r = 0; r < rows; ++r) apply(g.u_at, g.u_rows, r, dvec[j].data() + 2 * r);
        c128* v = vec.data() + g.wire * rows * 2;
        if (g.column >= 0) {
            dvec[k].assign(v, v + 2 * rows);
            for (int64_t r = 0; r < rows; ++r) apply(g.du_at, g.du_rows, r, dvec[k].data() + 2 * r);
        }
        for (int64_t r = 0; r < rows; ++r) apply(g.u_at, g.u_rows, r, v + 2 * r);
    }
    // Index x = (high wires' bits, low wires' bits): per bra, one pass sums
    // s[xh] = sum_xl conj(b) lo[xl] and t[xl] = sum_xh conj(b) hi[xh]; a
    // wire's two sums then come from s or t and the vectors of its half.
    const int64_t h = n / 2, l = n - h, H = int64_t(1) << h, L = int64_t(1) << l;
    std::vector<double> lo(size_t(rows * 2 * L)), hi(size_t(rows * 2 * H));
    std::vector<c128> t;
    for (int64_t r = 0; r < rows; ++r) {
        product_table(vec, rows, r, h, l, t);
        for (int64_t x = 0; x < L; ++x) lo[size_t(r * 2 * L + x)] = t[size_t(x)].real(), lo[size_t(r * 2 * L + L + x)] = t[size_t(x)].imag();
        product_table(vec, rows, r, 0, h, t);
        for (int64_t x = 0; x < H; ++x) hi[size_t(r * 2 * H + 2 * x)] = t[size_t(x)].real(), hi[size_t(r * 2 * H + 2 * x + 1)] = t[size_t(x)].imag();
    }
    // Parts of a bra by its size alone (each with its own t, added in order): the same sums at any thread count.
    const int64_t parts = std::clamp<int64_t>(N >> 14, 1, std::min<int64_t>(H, 16)), per = H / parts;
    const int64_t BT = B * T_;
    std::vector<double> s(size_t(BT * H * 2)), tpart(size_t(BT * parts * 2 * L), 0.0);
    dispatch<dtypes::Complex>(bras.dtype(), kOp, [&](auto tag) {
        using T = typename decltype(tag)::type;
        using R = real_t<T>;
        const R* bd = reinterpret_cast<const R*>(bras.data_as<T>());
        parallel_for(0, BT * parts, std::max<int64_t>(1, kGrainSize / (per * L)), [&](int64_t i0, int64_t i1) {
            for (int64_t i = i0; i < i1; ++i) {
                const int64_t bt = i / parts, q = i % parts, r = rows > 1 ? bt / T_ : 0;
                const double* lr = lo.data() + r * 2 * L;
                const double* hr = hi.data() + r * 2 * H;
                double* tp = tpart.data() + i * 2 * L;
                for (int64_t xh = q * per; xh < (q + 1) * per; ++xh)
                    product_pass_block(bd + 2 * (bt * N + xh * L), lr, lr + L, hr[2 * xh], hr[2 * xh + 1], tp, tp + L,
                                       L, s.data() + 2 * (bt * H + xh));
            }
        });
        R* jd = jac.data_as<R>();
        const int64_t cols = jac.size(2);
        parallel_for(0, BT, 1, [&](int64_t i0, int64_t i1) {
            std::vector<c128> sums(size_t(std::max(H, L))), c(size_t(2 * n));
            for (int64_t bt = i0; bt < i1; ++bt) {
                const int64_t b = bt / T_, r = rows > 1 ? b : 0;
                for (int64_t x = 0; x < H; ++x) sums[size_t(x)] = c128(s[size_t(2 * (bt * H + x))], s[size_t(2 * (bt * H + x) + 1)]);
                leave_one_out(sums.data(), vec, rows, r, 0, h, c.data());
                for (int64_t x = 0; x < L; ++x) {
                    double re = 0, im = 0;
                    for (int64_t q = 0; q < parts; ++q) {
                        const double* tp = tpart.data() + (bt * parts + q) * 2 * L;
                        re += tp[x], im += tp[L + x];
                    }
                    sums[size_t(x)] = c128(re, im);
                }
                leave_one_out(sums.data(), vec, rows, r, h, l, c.data() + 2 * h);
                for (size_t k = 0; k < gates.size(); ++k) {
                    const ProductStartGate& g = gates[k];
                    if (g.column < 0) continue;
                    const c128* d = dvec[k].data() + 2 * (rows > 1 ? b : 0);
                    const c128* cw = c.data() + 2 * g.wire;
                    jd[bt * cols + g.column] = R(2 * (cw[0] * d[0] + cw[1] * d[1]).real());
                }
            }
        });
    });
}

void adjoint_steps(const Tensor& ket, const Tensor& bras, const std::vector<Tensor>& us,
                   const std::vector<Tensor>& dus, const std::vector<int64_t>& targets, int64_t mat_ctrls,
                   const Tensor& jac, const std::vector<int64_t>& columns, const std::vector<int64_t>& ctrls) {
    adjoint_runs(ket, bras, {AdjointRun{us, dus, targets, ctrls, mat_ctrls, columns}}, jac);
}

// A stretch of amplitudes short enough for the ket's to stay in cache while
// every term's bra runs over it, long enough to stream.
constexpr int64_t kOverlapStretch = 4096;

// sum_x Re(conj(b_x) k_x) over n amplitudes, in four independent sums so the
// loop vectorises without reassociating one chain; added up in double.
template <class R>
double real_overlap(const R* b, const R* k, int64_t n) {
    R s[4] = {0, 0, 0, 0};
    int64_t x = 0;
    for (; x + 2 <= n; x += 2)
        for (int i = 0; i < 4; ++i) s[i] += b[2 * x + i] * k[2 * x + i];
    for (; x < n; ++x) s[0] += b[2 * x] * k[2 * x] + b[2 * x + 1] * k[2 * x + 1];
    return double(s[0]) + double(s[1]) + double(s[2]) + double(s[3]);
}

Tensor adjoint_overlaps(const Tensor& ket, const Tensor& bras) {
    constexpr const char* op = "adjoint_overlaps";
    TV_CHECK(ket.dim() >= 1 && bras.dim() >= 2 && bras.size(0) == ket.size(0) && bras.dtype() == ket.dtype() &&
                 bras.numel() == ket.numel() * bras.size(1),
             ValueError,
             std::string(op) + ": bras " + shape_str(bras.shape()) + " " + dtype_name(bras.dtype()) +
                 " do not match the ket " + shape_str(ket.shape()) + " " + dtype_name(ket.dtype()));
    const int64_t B = ket.size(0), T_ = bras.size(1), N = B ? ket.numel() / B : 0;
    Tensor out;
    dispatch<dtypes::Complex>(ket.dtype(), op, [&](auto tag) {
        using T = typename decltype(tag)::type;
        using R = real_t<T>;
        const Tensor kc = contiguous(ket), bc = contiguous(bras);
        out = empty({B, T_}, to_real(ket.dtype()));
        const R* kd = reinterpret_cast<const R*>(kc.data_as<T>());
        const R* bd = reinterpret_cast<const R*>(bc.data_as<T>());
        const int64_t parts = std::max<int64_t>(1, (N + kOverlapStretch - 1) / kOverlapStretch);
        // Partial sums per (row, stretch), added in a fixed order: the same result at any thread count.
        std::vector<double> partial(size_t(B * parts * T_), 0.0);
        const int64_t grain = std::max<int64_t>(1, kGrainSize / (kOverlapStretch * (T_ + 1)));
        parallel_for(0, B * parts, grain, [&](int64_t c0, int64_t c1) {
            for (int64_t c = c0; c < c1; ++c) {
                const int64_t b = c / parts, x0 = (c % parts) * kOverlapStretch;
                const int64_t len = std::min(kOverlapStretch, N - x0);
                const R* k = kd + 2 * (b * N + x0);
                for (int64_t t = 0; t < T_; ++t)
                    partial[size_t(c * T_ + t)] = real_overlap(bd + 2 * ((b * T_ + t) * N + x0), k, len);
            }
        });
        R* od = out.data_as<R>();
        for (int64_t b = 0; b < B; ++b)
            for (int64_t t = 0; t < T_; ++t) {
                double s = 0;
                for (int64_t q = 0; q < parts; ++q) s += partial[size_t((b * parts + q) * T_ + t)];
                od[b * T_ + t] = R(s);
            }
    });
    return out;
}

}  // namespace tv

namespace tv {

std::vector<Tensor> adjoint_gradients(const Tensor& grad_output, const Tensor& jac,
                                      const std::vector<int64_t>& columns, const std::vector<bool>& per_row) {
    constexpr const char* op = "adjoint_gradients";
    TV_CHECK(jac.dim() == 3 && grad_output.dim() == 2 && grad_output.size(0) == jac.size(0) &&
                 grad_output.size(1) == jac.size(1),
             ValueError,
             std::string(op) + ": the output gradient " + shape_str(grad_output.shape()) +
                 " does not match the Jacobian " + shape_str(jac.shape()));
    TV_CHECK(columns.size() == per_row.size(), ValueError,
             std::string(op) + ": one per-row flag per column is needed");
    const int64_t B = jac.size(0), K = jac.size(1), P = jac.size(2);
    for (int64_t c : columns)
        TV_CHECK(c >= 0 && c < P, IndexError,
                 std::string(op) + ": column " + std::to_string(c) + " is out of range for " + std::to_string(P));
    std::vector<Tensor> out;
    out.reserve(columns.size());
    dispatch<dtypes::bit(DType::Float32) | dtypes::bit(DType::Float64)>(jac.dtype(), op, [&](auto tag) {
        using R = typename decltype(tag)::type;
        // The output gradient in the Jacobian's precision first, as the product would take it.
        const Tensor g = contiguous(grad_output.dtype() == jac.dtype() ? grad_output : cast(grad_output, jac.dtype()));
        const Tensor jc = contiguous(jac);
        const R* gd = g.data_as<R>();
        const R* jd = jc.data_as<R>();
        // g^T J per row and column, then each parameter's view of it.
        std::vector<double> prod(size_t(B * P), 0.0);
        for (int64_t b = 0; b < B; ++b)
            for (int64_t k = 0; k < K; ++k) {
                const double gk = double(gd[b * K + k]);
                const R* row = jd + (b * K + k) * P;
                double* acc = prod.data() + b * P;
                for (int64_t p = 0; p < P; ++p) acc[p] += gk * double(row[p]);
            }
        for (size_t i = 0; i < columns.size(); ++i) {
            const int64_t c = columns[i];
            if (per_row[i]) {
                Tensor t = empty({B, 1}, jac.dtype());
                R* td = t.data_as<R>();
                for (int64_t b = 0; b < B; ++b) td[b] = R(prod[size_t(b * P + c)]);
                out.push_back(std::move(t));
            } else {
                double s = 0;
                for (int64_t b = 0; b < B; ++b) s += prod[size_t(b * P + c)];
                Tensor t = empty({1, 1}, jac.dtype());
                t.data_as<R>()[0] = R(s);
                out.push_back(std::move(t));
            }
        }
    });
    return out;
}

}  // namespace tv
