// The step of the adjoint gradient sweep.
//
// The sweep walks a circuit's gates from the last to the first, keeping a
// "ket" (the state with the later gates undone) and T "bras" (one observable
// term applied to the final state, the later gates undone). At each gate it
// undoes the gate on the ket and on every bra and, for a gate with a
// parameter, writes one column of the Jacobian. `adjoint_step` does all of
// that in place, one pass over the states for a run of gates on the same
// wires.
#pragma once

#include <vector>

#include "core/tensor.h"

namespace tv {

// ket [B, 2, ..., 2] (or [B, 2^n]) and bras [B, T, 2, ..., 2] (or [B, T, 2^n]):
// contiguous complex tensors of one dtype, outside any autograd graph; both
// are updated in place.
//
// A run of gates on the same `targets`, in the order the sweep meets them
// (the circuit's last gate first). us[g] is gate g's unitary matrix ([K, K],
// [1, K, K] or [B, K, K], targets[0] the most significant matrix bit); its
// first `mat_ctrls` targets are controls (u = diag(I, U')) and only the block
// U' is read. dus[g], when defined, is the derivative of us[g] with respect
// to the gate's parameter, of the same layout (and control structure).
//
// For each gate in turn: ket <- u^H ket; when du is defined,
// jac[b, j, columns[g]] = 2 Re <bra_j[b] | du | ket[b]>; every bra <- u^H bra.
// jac is a contiguous real [B, T, P] tensor of the states' precision. The
// whole run is one pass over the states.
// `ctrls` control the whole run besides those inside its matrices (value 1).
void adjoint_steps(const Tensor& ket, const Tensor& bras, const std::vector<Tensor>& us,
                   const std::vector<Tensor>& dus, const std::vector<int64_t>& targets, int64_t mat_ctrls,
                   const Tensor& jac, const std::vector<int64_t>& columns, const std::vector<int64_t>& ctrls = {});

// One run of adjoint_steps' arguments.
struct AdjointRun {
    std::vector<Tensor> us, dus;
    std::vector<int64_t> targets, ctrls;
    int64_t mat_ctrls = 0;
    std::vector<int64_t> columns;
};

// A run with its gates as complex128 values: gate g's matrix is u_rows[g]
// row-major K x K matrices (1: shared by the batch rows, else B) at
// values[u_at[g]], its derivative likewise at du_at[g] (kNoDerivative:
// none); targets, mat_ctrls and columns as in AdjointRun; `ctrls` control
// the whole run besides those inside its matrices (value 1).
struct AdjointValueRun {
    std::vector<int64_t> targets, ctrls;
    int64_t mat_ctrls = 0;
    std::vector<int64_t> columns;
    std::vector<size_t> u_at, du_at;
    std::vector<int64_t> u_rows, du_rows;
};
constexpr size_t kNoDerivative = ~size_t(0);

// A gate matrix m ([K, K], [1, K, K] or [B, K, K]) appended to `values` as
// complex128 (exact for every floating or complex dtype); returns its rows
// (1 when shared by the batch rows). `what` names m in the errors.
int64_t append_matrix(const Tensor& m, int64_t K, int64_t B, const char* what, std::vector<c128>& values);

// adjoint_steps for each run in turn, every run checked before anything is
// written. Runs go through the states together, chunk by chunk (a chunk of
// the ket and of every bra fits `budget` bytes, the cache budget when 0; its
// bits: the lowest ones and the segment's target bits): one pass over the
// states for as many runs as a chunk can hold, a later run joining the pass
// past runs on other wires (it commutes with them). Runs of CNOT and X
// blocks without derivatives that follow each other are undone as one
// permutation. Without `keep_states` the ket and the bras are left in an
// unspecified state (only jac is wanted): undos that no later sum reads are
// skipped.
void adjoint_runs(const Tensor& ket, const Tensor& bras, const std::vector<AdjointRun>& runs, const Tensor& jac,
                  size_t budget = 0, bool keep_states = true);
// The same for runs given as values (no tensor per gate).
void adjoint_runs(const Tensor& ket, const Tensor& bras, const std::vector<AdjointValueRun>& runs,
                  const std::vector<c128>& values, const Tensor& jac, size_t budget = 0, bool keep_states = true);
// The same, keeping the bras right for a later reader of them alone: the ket
// is left unspecified (permutations past the last sum skip it).
void adjoint_runs_keeping_bras(const Tensor& ket, const Tensor& bras, const std::vector<AdjointValueRun>& runs,
                               const std::vector<c128>& values, const Tensor& jac);

// One-qubit gate g of a run that started from |0...0> before any wider gate
// reached its wire: its 2x2 matrix (u_rows row-major matrices, 1 or B, at
// values[u_at]) and, for a Jacobian column `column` >= 0, its derivative
// likewise at du_at.
struct ProductStartGate {
    int64_t wire = 0;
    size_t u_at = 0, du_at = kNoDerivative;
    int64_t u_rows = 1, du_rows = 1, column = -1;
};
// The Jacobian entries of such gates (`gates` in circuit order), the bras
// ([B, T, 2^n]) swept back to the start of the run: every wire holds the
// 2-vector its gates make of |0>, so the ket there is their product and
// jac[b, j, column] = 2 Re <bra_j[b] | du (x) the other wires' vectors>, all
// of them from one pass over each bra. The bras are only read.
void adjoint_product_start(const Tensor& bras, const std::vector<ProductStartGate>& gates,
                           const std::vector<c128>& values, const Tensor& jac);

// The real overlaps Re <bras[b, t] | ket[b]> of a sweep step, [B, T] real
// of the states' precision: one pass over the bras, each stretch of the ket
// read while it is in cache for all T terms. ket [B, ...] and bras
// [B, T, ...] hold the same number of amplitudes per row (complex, one dtype).
Tensor adjoint_overlaps(const Tensor& ket, const Tensor& bras);

// The parameters' gradients of an adjoint layer's backward, all in one call:
// grad_output [B, K] (any floating dtype; the product runs in jac's) against
// the sweep's Jacobian jac [B, K, P] (real). Parameter i takes column
// columns[i] of g^T J, as [B, 1] when per_row[i] (one value per batch row),
// else summed over the rows as [1, 1]. Sums run in double.
std::vector<Tensor> adjoint_gradients(const Tensor& grad_output, const Tensor& jac,
                                      const std::vector<int64_t>& columns, const std::vector<bool>& per_row);

}  // namespace tv
