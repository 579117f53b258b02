// A gate given as a matrix, turned into the block its kernel applies: the
// checks and the preparation shared by the gate-by-gate entries
// (statevec.cpp) and the whole-circuit run (circuit_run.cpp).
#pragma once

#include <string>
#include <vector>

#include "core/tensor.h"
#include "kernels/gate_family.h"
#include "kernels/statevec.h"
#include "kernels/statevec_walk.h"

namespace tv {

// Refuses a gate `mat` on `targets` under `ctrls` that does not fit a state
// of B rows and n wires (matrix [K, K], [1, K, K] or [B, K, K] for
// K = 2^targets, floating or complex, at most K/2 rows of controls in it);
// `op` begins every message.
inline void check_gate_matrix(const Tensor& mat, const Wires& targets, const Wires& ctrls, int64_t mat_ctrls,
                              int64_t n, int64_t B, const std::string& op) {
    TV_CHECK(!targets.empty(), ValueError, op + ": at least one target wire is needed");
    sv::check_wires(targets, ctrls, n, op.c_str());
    TV_CHECK(mat.defined(), ValueError, op + ": no matrix");
    const int64_t k = int64_t(targets.size());
    TV_CHECK(k < 31, ValueError, op + ": too many target wires");
    const int64_t K = int64_t(1) << k;
    const bool shape_ok = (mat.dim() == 2 || mat.dim() == 3) && mat.size(mat.dim() - 1) == K &&
                          mat.size(mat.dim() - 2) == K && (mat.dim() == 2 || mat.size(0) == 1 || mat.size(0) == B);
    TV_CHECK(shape_ok, ValueError,
             op + ": the matrix must be [" + std::to_string(K) + ", " + std::to_string(K) + "], [1, ...] or [" +
                 std::to_string(B) + ", ...] for " + std::to_string(k) + " target wires, got " +
                 shape_str(mat.shape()));
    TV_CHECK(is_complex(mat.dtype()) || is_floating(mat.dtype()), TypeError,
             op + ": the matrix must be floating or complex, got " + dtype_name(mat.dtype()));
    TV_CHECK(mat_ctrls >= 0 && mat_ctrls < k, ValueError,
             op + ": a matrix on " + std::to_string(k) + " wires cannot hold " + std::to_string(mat_ctrls) +
                 " control wires");
}

// Whether a [K, K] matrix is one permutation (basis l -> perm[l]): every
// column holds a single 1 and no row is hit twice.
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
    for (int64_t j : perm)
        if (j < 0) return false;
    return true;
}

// What a checked gate applies. A matrix diag(I, U) whose first `mat_ctrls`
// targets act as controls is applied as U on the remaining targets, those
// wires joining the controls.
struct GateBlock {
    Wires targets, ctrls;
    GateFamily kind = GateFamily::Dense;  // Dense, Diagonal or Permutation (never Auto)
    int64_t rows = 1;                     // 1: one block for every row; else one per row (B)
    int64_t K = 1;                        // the block's side
    std::vector<int64_t> perm;            // Permutation: basis l -> perm[l] (shared)
};

// Prepares a gate checked by check_gate_matrix for a state of B rows with
// element type T: `family` as the gate declares it (Auto: Diagonal when the
// block's values are, else tried as a permutation; a declared Permutation
// that is not one stays Dense), `dagger` for its conjugate transpose. The
// block's values go to `alloc(shape)`, which returns storage for that shape:
// [rows, K] for a diagonal, else [rows, K, K] (a permutation's values too).
template <class T, class Alloc>
GateBlock prepare_gate_block(const Tensor& mat, const Wires& targets, const Wires& ctrls, GateFamily family,
                             int64_t mat_ctrls, bool dagger, int64_t B, Alloc&& alloc) {
    const int64_t K = int64_t(1) << targets.size();
    const Tensor m = contiguous(cast(contiguous(mat), dtype_of_v<T>));
    const T* md = m.data_as<T>();
    GateBlock g;
    g.targets.assign(targets.begin() + mat_ctrls, targets.end());
    g.ctrls = ctrls;
    g.ctrls.insert(g.ctrls.end(), targets.begin(), targets.begin() + mat_ctrls);
    g.rows = mat.dim() == 3 && mat.size(0) == B && B != 1 ? B : 1;
    g.K = K >> mat_ctrls;
    const int64_t R = g.rows, Ks = g.K, off = K - Ks;  // the block's first row and column in the matrix
    // Entry (j, l) of row r's block: U, or U^dagger (the block of
    // diag(I, U)^dagger is U^dagger).
    auto at = [&](int64_t r, int64_t j, int64_t l) {
        return dagger ? std::conj(md[(r * K + off + l) * K + off + j]) : md[(r * K + off + j) * K + off + l];
    };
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
        g.kind = GateFamily::Diagonal;
        T* out = alloc(Shape{R, Ks});
        for (int64_t r = 0; r < R; ++r)
            for (int64_t j = 0; j < Ks; ++j) out[r * Ks + j] = at(r, j, j);
        return g;
    }
    T* out = alloc(Shape{R, Ks, Ks});
    for (int64_t r = 0; r < R; ++r)
        for (int64_t j = 0; j < Ks; ++j)
            for (int64_t l = 0; l < Ks; ++l) out[(r * Ks + j) * Ks + l] = at(r, j, l);
    if (family == GateFamily::Permutation && R == 1 && as_permutation(out, Ks, g.perm)) g.kind = GateFamily::Permutation;
    return g;
}

}  // namespace tv
