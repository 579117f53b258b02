// A whole gate list run on a state in place, without gradient (see
// circuit_run.cpp): one call for a circuit that is known in full.
#pragma once

#include <vector>

#include "core/tensor.h"
#include "quantum/statevec/statevec.h"

namespace tv {

// One gate of a circuit: `mat` ([K, K] or [1, K, K] shared by every row,
// [B, K, K] one per row; floating or complex, converted to the state's dtype)
// on `targets` (targets[0] the most significant matrix bit), controlled by
// `ctrls` (value 1). `family` says how to read the matrix (Auto: from its
// values); its first `mat_ctrls` targets are controls of a diag(I, U) matrix;
// `dagger` applies the conjugate transpose.
// A caller that computes small matrices itself gives them as `values`
// instead (with `mat` undefined): [value_rows, K, K] complex128, row-major,
// value_rows 1 or B, kept alive by the caller for the run; no tensor is
// then made per gate.
struct CircuitGate {
    Tensor mat;
    Wires targets, ctrls;
    GateFamily family = GateFamily::Auto;
    int64_t mat_ctrls = 0;
    bool dagger = false;
    const c128* values = nullptr;
    int64_t value_rows = 1;
};

// Applies `gates` in list order to `state` ([B, 2, ..., 2] or [B, 2^n],
// complex64/complex128, contiguous), overwriting it. Every gate is checked
// before anything is written. Runs of one-qubit gates on a wire are
// multiplied into one 2x2 first (per row where a matrix is per row), and
// neighbouring diagonal gates into one diagonal on their few wires; then
// each block of rows that fits in the L2 cache goes through the whole list
// before the next block (threads take blocks; a row larger than the cache is
// cut into chunks for the runs of gates on its low wires). On a state whose
// every row is |0...0>, the one-qubit gates that reach a wire before any
// wider gate does are applied to per-wire 2-vectors, whose product is
// written into the state in one pass. Records nothing: refuses a
// state that requires a gradient and, with gradients on, a matrix that does.
// The gates are taken (a caller done with them moves them in). With
// `zero_start`, it is set to whether the run started from |0...0> by that
// route (false where no gate could take it: the state is then not checked).
void run_circuit(const Tensor& state, std::vector<CircuitGate> gates, bool* zero_start = nullptr);
// run_circuit on a new state, leaving `state` as it is (any layout; the
// result is contiguous). A run that starts from |0...0> never reads more
// of the input than that check does.
Tensor run_circuit_copy(const Tensor& state, std::vector<CircuitGate> gates, bool* zero_start = nullptr);

// Bytes of state a cache-blocked pass may keep in flight: half the L2 cache
// (leaving room for the matrices), within [128 KiB, 8 MiB].
size_t cache_block_budget();

}  // namespace tv
