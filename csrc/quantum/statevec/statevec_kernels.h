// The raw loops of the state-vector kernels, built once per instruction set.
//
// statevec_kernels.inc holds their source; statevec_base.cpp compiles it for
// the baseline x86-64 the whole core targets, statevec_avx2.cpp for AVX2 and
// FMA. `kernels<T>()` hands out the set chosen once at load from the CPU's
// features (PYTORVANE_SIMD=baseline forces the baseline); the tensor-level
// code (statevec.cpp, adjoint.cpp, circuit_run.cpp) checks arguments,
// allocates, records or prepares gates, and calls through it. All pointers are contiguous rows of 2^n amplitudes.
#pragma once

#include <complex>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "core/dtype.h"
#include "quantum/statevec/gate_family.h"

namespace tv::sv {

using Wires = std::vector<int64_t>;

// Where a gate acts: B rows of n wires, the target and control wires.
// `controls_in_runs` as for Plan (false: no control varies inside a run).
struct Site {
    int64_t B, n;
    const Wires& targets;
    const Wires& ctrls;
    bool controls_in_runs = true;
};

// Which entries of a gate's N = u^H du are non-zero: the rotations
// exp(-i t/2 G) have N = -i/2 G (diagonal for Z-type generators,
// anti-diagonal for X and Y), phase gates a diagonal N.
enum class Sparsity { Diagonal, AntiDiagonal, General };

// One gate of an adjoint run, as the kernel reads it.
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

// A run of gates on the same wires, as the adjoint sweep's kernel reads it
// (adjoint.cpp checks and prepares it).
template <class T>
struct SweepRun {
    Wires targets, ctrls;  // the matrices' target wires below their controls, and the controls
    std::vector<RunGate<T>> gates;  // in sweep order
    // Fused: a run on one wire, or of several gates on two wires, is swept
    // in one pass that sums each bra's cross matrix M = sum conj(bra)
    // ket^T over the groups ([T, K, K] complex partial sums) and undoes the
    // whole run at once by `total` ([total_rows, K, K], the product of the
    // gates' u^H). The Jacobian columns then come from M alone. A run with
    // no derivative (summed false) is only undone, by the same loops.
    bool fused = false;
    bool summed = true;
    // A summed fused run whose undo no later run reads (the states after the
    // sweep are not wanted and it commutes with every later run): only its
    // sums are taken.
    bool undo = true;
    const T* total = nullptr;
    int64_t total_rows = 1;
    bool total_diag = false;
    // The Jacobian reads only M's anti-Hermitian part (every gate's u^H du,
    // carried back to the run's start, is anti-Hermitian, as for unitary
    // gates of a real parameter): the one-bra one-wire loop may leave out
    // sums that only add a Hermitian part (Re M00, Re M11).
    bool skew = false;
    // Swap: CNOT blocks without derivatives, undone by flipping amplitudes;
    // a control may vary inside a walk's run (tested group by group).
    bool swap = false;
    // Permutation: a sequence of CNOT and X blocks without derivatives merged
    // into one affine map of the amplitude index, undone by one gather per
    // state: state[y] <- state[y ^ d(y)], d(y) = xor of flip[i] over the set
    // bits i of y, xor flip_offset (flip: n masks of target bits; no gates).
    bool perm = false;
    const int64_t* flip = nullptr;
    int64_t flip_offset = 0;
    // A permutation past the last sum of a sweep that keeps only the bras: the ket is left as it is.
    bool ket = true;

    int64_t K() const { return int64_t(1) << targets.size(); }
    // Doubles of partial sums one chunk keeps: the cross matrices of a fused
    // run, else one inner product per gate and bra.
    int64_t acc_size(int64_t T_) const {
        return fused ? (summed ? 2 * T_ * K() * K() : 0) : int64_t(gates.size()) * T_;
    }
};

// The chunks the adjoint sweep walks: the amplitudes of a row whose bits
// outside the `low` lowest ones and the bit positions `high` (ascending,
// each >= low) are fixed, so blocks of 2^low contiguous amplitudes. Chunks
// are numbered row by row; every run of a segment has its targets on these
// bits, so it can go through a chunk before the next one is touched.
struct SweepChunks {
    int64_t low = 0;
    Wires high;
    int64_t per_row(int64_t n) const { return int64_t(1) << (n - low - int64_t(high.size())); }
};

// One gate of a whole-circuit run (circuit_run.cpp prepares and fuses
// them): `kind` Dense ([K, K] per row), Diagonal ([K] per row) or
// Permutation (basis j -> perm[j], shared) on `targets` under `ctrls`.
template <class T>
struct CircuitOp {
    Wires targets, ctrls;
    GateFamily kind = GateFamily::Dense;
    int64_t rows = 1;            // 1: one matrix for every row; else one per row
    const T* data = nullptr;     // rows x K x K (Dense) or rows x K (Diagonal), held by the run
    std::vector<int64_t> perm;   // Permutation: basis j -> perm[j] (shared)
    // Dense on two targets as diag(A, B): a one-qubit gate on targets[1]
    // whose matrix targets[0] selects (a gate and the CNOT after it, say).
    bool select = false;

    int64_t K() const { return int64_t(1) << targets.size(); }
    int64_t width() const {
        return kind == GateFamily::Dense ? K() * K() : kind == GateFamily::Diagonal ? K() : 0;
    }
    const T* row(int64_t r) const { return data + (rows == 1 ? 0 : r * width()); }
};

template <class T>
struct Kernels {
    // out <- gate(in); `out` may be `in` (inactive groups are then left as
    // they are). mat: [K, K] per row (stride mstride, 0 for shared) for
    // Dense, [K] per row for Diagonal; perm for Permutation (basis j -> perm[j]).
    void (*gate)(const Site& s, const T* in, T* out, GateFamily kind, const T* mat, int64_t mstride,
                 const std::vector<int64_t>& perm);
    // Partial sums of g (x) conj(psi) over the active groups: `parts` gets
    // B * P blocks of K x K (P parts per row, returned).
    int64_t (*outer)(const Site& s, const T* g, const T* psi, std::vector<c128>& parts);
    // gs <- A g (A = adj, the rotation's adjoint, on the active groups; the
    // identity elsewhere) and the sum over the active groups of
    // Re <A g, -i/2 P psi> for the rotation's Pauli axis P ('x', 'y', 'z').
    double (*rotation_adjoint)(const Site& s, char axis, const T* g, const T* psi, T* gs, const c128 adj[4]);
    // o <- phase * P a per row of N amplitudes, P = |x><x ^ flip| (-1)^popcount(x & zy).
    void (*pauli)(int64_t B, int64_t N, int64_t flip, int64_t zy, T phase, const T* a, T* o);
    // sum_x conj(a_x) (P a)_x without the global phase, per row in `parts`
    // pieces: partial[row * parts + q].
    void (*pauli_overlap)(int64_t B, int64_t N, int64_t flip, int64_t zy, int64_t parts, const T* a,
                          std::vector<c128>& partial);
    // The adjoint sweep (see adjoint.h) of runs[0, count) on the chunks
    // [c0, c1) of B rows of n wires, in place on the ket and the T bras:
    // every run in turn on a chunk, then the next chunk. Run r's partial sums
    // of chunk c are added at acc[r] + c * runs[r].acc_size(T). `scratch`
    // holds one chunk (read only by permutation runs).
    void (*adjoint_chunks)(const SweepRun<T>* runs, size_t count, const SweepChunks& chunks, T* ket, T* bras,
                           int64_t B, int64_t n, int64_t T_, int64_t c0, int64_t c1, double* const* acc, T* scratch);
    // The gates `ops` in order, in place on B rows of n wires at `psi`,
    // blocks of rows (or chunks of a row) of at most `budget` bytes going
    // through the whole list at a time (see circuit_run.h).
    void (*circuit)(const std::vector<CircuitOp<T>>& ops, T* psi, int64_t B, int64_t n, size_t budget);
};

struct KernelSet {
    const char* name;
    Kernels<c64> single;
    Kernels<c128> dbl;
};

// The set in use.
const KernelSet& kernel_set();
template <class T>
const Kernels<T>& kernels() {
    if constexpr (std::is_same_v<T, c64>) return kernel_set().single;
    else return kernel_set().dbl;
}
// Switches to the set "avx2" or "baseline" (for comparing the two); returns
// the previous name. ValueError for another name or a set this core was
// built without, RuntimeError when this CPU cannot run it.
std::string use_kernel_set(const std::string& name);

// Built by statevec_base.cpp and statevec_avx2.cpp.
const KernelSet& baseline_kernels();
const KernelSet& avx2_kernels();

}  // namespace tv::sv
