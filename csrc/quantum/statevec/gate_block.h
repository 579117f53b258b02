// A gate given as a matrix, turned into the block its kernel applies: the
// checks and the preparation shared by the gate-by-gate entries
// (statevec.cpp) and the whole-circuit run (circuit_run.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/tensor.h"
#include "quantum/statevec/gate_family.h"
#include "quantum/statevec/statevec.h"
#include "quantum/statevec/statevec_walk.h"

namespace tv {

// Refuses a gate on `targets` under `ctrls` that does not fit a state of n
// wires, with a matrix [rows, K, K] (rows 1 or B, K = 2^targets) holding at
// most K/2 rows of controls; `op` begins every message (see sv::op_text).
// The checks shared by a gate given as a tensor and one given as values.
template <class Name>
inline void check_gate_wires(const Wires& targets, const Wires& ctrls, int64_t mat_ctrls, int64_t n, const Name& op) {
    TV_CHECK(!targets.empty(), ValueError, sv::op_text(op) + ": at least one target wire is needed");
    sv::check_wires(targets, ctrls, n, op);
    TV_CHECK(targets.size() < 31, ValueError, sv::op_text(op) + ": too many target wires");
}
template <class Name>
inline void check_gate_rows(const Shape& shape, int64_t k, int64_t B, const Name& op) {
    const int64_t K = int64_t(1) << k;
    const int64_t d = int64_t(shape.size());
    const bool shape_ok = (d == 2 || d == 3) && shape[size_t(d - 1)] == K && shape[size_t(d - 2)] == K &&
                          (d == 2 || shape[0] == 1 || shape[0] == B);
    TV_CHECK(shape_ok, ValueError,
             sv::op_text(op) + ": the matrix must be [" + std::to_string(K) + ", " + std::to_string(K) +
                 "], [1, ...] or [" + std::to_string(B) + ", ...] for " + std::to_string(k) + " target wires, got " +
                 shape_str(shape));
}
template <class Name>
inline void check_gate_controls(int64_t mat_ctrls, int64_t k, const Name& op) {
    TV_CHECK(mat_ctrls >= 0 && mat_ctrls < k, ValueError,
             sv::op_text(op) + ": a matrix on " + std::to_string(k) + " wires cannot hold " +
                 std::to_string(mat_ctrls) + " control wires");
}

// Refuses a gate `mat` on `targets` under `ctrls` that does not fit a state
// of B rows and n wires (matrix [K, K], [1, K, K] or [B, K, K] for
// K = 2^targets, floating or complex, at most K/2 rows of controls in it);
// `op` begins every message (see sv::op_text).
template <class Name>
inline void check_gate_matrix(const Tensor& mat, const Wires& targets, const Wires& ctrls, int64_t mat_ctrls,
                              int64_t n, int64_t B, const Name& op) {
    check_gate_wires(targets, ctrls, mat_ctrls, n, op);
    TV_CHECK(mat.defined(), ValueError, sv::op_text(op) + ": no matrix");
    const int64_t k = int64_t(targets.size());
    check_gate_rows(mat.shape(), k, B, op);
    TV_CHECK(is_complex(mat.dtype()) || is_floating(mat.dtype()), TypeError,
             sv::op_text(op) + ": the matrix must be floating or complex, got " + dtype_name(mat.dtype()));
    check_gate_controls(mat_ctrls, k, op);
}

// Whether a [K, K] matrix is one permutation (basis l -> perm[l]): every
// column holds a single 1 and no row is hit twice.
template <class T>
bool as_permutation(const T* m, int64_t K, std::vector<int64_t>& perm) {
    perm.assign(size_t(K), -1);
    std::vector<char> hit_rows(K > 64 ? size_t(K) : 0, 0);  // rows hit so far; a bit mask up to 64
    uint64_t hit_mask = 0;
    auto hit = [&](int64_t j) { return K > 64 ? hit_rows[size_t(j)] != 0 : ((hit_mask >> j) & 1) != 0; };
    for (int64_t l = 0; l < K; ++l)
        for (int64_t j = 0; j < K; ++j) {
            const T v = m[j * K + l];
            if (v == T(1) && perm[size_t(l)] < 0 && !hit(j)) {
                perm[size_t(l)] = j;
                if (K > 64) hit_rows[size_t(j)] = 1;
                else hit_mask |= uint64_t(1) << j;
            } else if (v != T(0)) {
                return false;
            }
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

// Prepares a gate checked by check_gate_matrix (or check_gate_wires and
// friends) for a state of B rows with element type T, from the values `md`
// of its [mrows, K, K] matrix (row-major, any element type convert<T>
// takes; mrows 1 or B): `family` as the gate declares it (Auto: Diagonal
// when the block's values are, else tried as a permutation; a declared
// Permutation that is not one stays Dense), `dagger` for its conjugate
// transpose. The block's values go to `alloc(shape)`, which returns storage
// for that shape: [rows, K] for a diagonal, else [rows, K, K] (a
// permutation's values too). The wire lists become the block's (a caller
// done with them moves them in).
template <class T, class S, class Alloc>
GateBlock prepare_gate_values(const S* md, int64_t mrows, Wires targets, Wires ctrls, GateFamily family,
                              int64_t mat_ctrls, bool dagger, int64_t B, Alloc&& alloc) {
    const int64_t K = int64_t(1) << targets.size();
    GateBlock g;
    g.ctrls = std::move(ctrls);
    g.ctrls.insert(g.ctrls.end(), targets.begin(), targets.begin() + mat_ctrls);
    targets.erase(targets.begin(), targets.begin() + mat_ctrls);
    g.targets = std::move(targets);
    g.rows = mrows == B && B != 1 ? B : 1;
    g.K = K >> mat_ctrls;
    const int64_t R = g.rows, Ks = g.K, off = K - Ks;  // the block's first row and column in the matrix
    // Entry (j, l) of row r's block: U, or U^dagger (the block of
    // diag(I, U)^dagger is U^dagger).
    auto at = [&](int64_t r, int64_t j, int64_t l) {
        return dagger ? std::conj(convert<T>(md[(r * K + off + l) * K + off + j]))
                      : convert<T>(md[(r * K + off + j) * K + off + l]);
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

// What prepare_gate_values makes of a one-target gate's [2, 2] matrix `md`
// (no controls in it, no dagger, one block for every row), without copying
// the wire lists: the block in `m` (the diagonal in m[0], m[1]), its family,
// and for a permutation (the flip, or the identity when declared one) its
// basis map in `perm`.
template <class T, class S>
GateFamily one_target_block(const S* md, GateFamily family, T (&m)[4], const std::vector<int64_t>*& perm) {
    for (int j = 0; j < 4; ++j) m[j] = convert<T>(md[j]);
    const T zero(0), one(1);
    if (family == GateFamily::Auto) family = m[1] == zero && m[2] == zero ? GateFamily::Diagonal : GateFamily::Permutation;
    if (family == GateFamily::Diagonal) {
        m[1] = m[3];
        return family;
    }
    if (family == GateFamily::Permutation) {
        static const std::vector<int64_t> flip{1, 0}, identity{0, 1};
        if (m[0] == one && m[1] == zero && m[2] == zero && m[3] == one) perm = &identity;
        else if (m[0] == zero && m[1] == one && m[2] == one && m[3] == zero) perm = &flip;
        else return GateFamily::Dense;
        return family;
    }
    return GateFamily::Dense;
}

// prepare_gate_values for a matrix tensor checked by check_gate_matrix.
template <class T, class Alloc>
GateBlock prepare_gate_block(const Tensor& mat, Wires targets, Wires ctrls, GateFamily family, int64_t mat_ctrls,
                             bool dagger, int64_t B, Alloc&& alloc) {
    const Tensor m = contiguous(cast(contiguous(mat), dtype_of_v<T>));
    return prepare_gate_values<T>(m.data_as<T>(), mat.dim() == 3 ? mat.size(0) : 1, std::move(targets),
                                  std::move(ctrls), family, mat_ctrls, dagger, B, std::forward<Alloc>(alloc));
}

}  // namespace tv
