// The circuit runtime's typed tape: what each recorded gate did, compactly,
// so that a circuit can be replayed (and later swept backwards) in the core
// without rebuilding gate objects.
//
// A TapeGate is compiled once per gate object and placement (the state's
// dtype and shape, the angles' dtype): it names the kernel the gate takes
// and holds what that kernel needs besides the angles (the wires, a fixed
// matrix, a term table). A tape entry is a TapeGate and the angle tensor of
// one call; an entry holds its tensors, so it never outlives them.
#pragma once

#include <memory>
#include <string>
#include <tuple>
#include <functional>
#include <string>
#include <vector>

#include "core/tensor.h"
#include "quantum/statevec/statevec.h"

namespace tv {

struct TapeGate {
    // Rotation: rotation() about `axis` on targets[0] under `ctrls`, the angle
    //   cast to float32 first when `angle_f32`;
    // Table: trig_matrix() of the angles (cast to `angle_dtype`) from the term
    //   table, then apply_gate() on `wires`;
    // Matrix: apply_gate() of the fixed `matrix` on `wires`;
    // Cnot: cnot() on targets[0] under `ctrls`;
    // RingCnot: fused_cnot() of the pairs ctrls[i] -> targets[i];
    // Opaque: the runtime applies this gate itself (a replay of it is refused).
    enum class Kernel { Rotation, Table, Matrix, Cnot, RingCnot, Opaque };
    Kernel kernel = Kernel::Opaque;
    char axis = 0;
    bool angle_f32 = false;
    Wires targets, ctrls;  // of the kernel
    // The gate as a matrix on `wires` (first wire the most significant bit),
    // its first `mat_ctrls` wires controls of a diag(I, U) matrix: the fixed
    // `matrix`, or the term table (entry, coef, alpha) of its angles with the
    // table of the angle derivative (dentry, dcoef, dalpha) for one angle.
    Wires wires;
    GateFamily family = GateFamily::Dense;
    int64_t mat_ctrls = 0;
    Tensor matrix;
    Tensor entry, coef, alpha, dentry, dcoef, dalpha;
    int64_t side = 0;
    DType dtype = DType::Complex64, angle_dtype = DType::Float32;
    // A gate on many wires whose matrix on all of them would be dense (2^n x
    // 2^n) carries only its block: `matrix` or the term table act on `block`
    // under the controls `block_ctrls` (value 1), between two passes of the
    // CNOTs frame_ctrls[i] -> frame_targets[i] (an X where the control is -1),
    // which commute and undo themselves. Empty `block`: the matrix is on `wires`.
    Wires block, block_ctrls, frame_targets, frame_ctrls;

    // The new state after this gate with the angles `params` (undefined for a
    // gate without angles); into `state` itself when `in_place` and that is
    // safe (see writable_in_place).
    Tensor apply(const Tensor& state, const Tensor& params, bool in_place = false) const;
    // The gate's matrix `mat` (or block, with its frame) applied to `state`.
    Tensor apply_matrix(const Tensor& state, const Tensor& mat, bool in_place) const;
    // Whether the kernel reads the call's angles (an entry without them cannot run in the core: its angles are
    // another library's tensor that the core could not view).
    bool takes_angles() const { return kernel == Kernel::Rotation || kernel == Kernel::Table; }
    // Whether a sweep can undo the gate: by its matrix (or its block and
    // frame), or a ring pair by pair (its matrix on all its wires would be
    // dense, 2^n x 2^n).
    bool sweepable() const { return matrix.defined() || entry.defined() || kernel == Kernel::RingCnot; }
};

// A gate matrix as the term table of its angles (see trig_matrix): entry
// (int64), coef (complex128), alpha (float64 [terms, angles]), the side,
// the matrix dtype and the dtype the angles are taken in.
struct TermTable {
    Tensor entry, coef, alpha;
    int64_t side = 0;
    DType dtype = DType::Complex64, angle_dtype = DType::Float32;
};

// The term table of d/dtheta of a gate of one angle from its term table
// (entry, coef, alpha [terms, 1]): each term times i alpha, the terms
// constant in the angle dropped. Tape gates and operation_derivative both
// take their derivative from here.
std::tuple<Tensor, Tensor, Tensor> derivative_terms(const Tensor& entry, const Tensor& coef, const Tensor& alpha);

// The TapeGate of a gate of kind `kind` on `wires` (daggered with `dagger`),
// built from the gate registry's row of that kind: with `fused`, the kernel
// of its own the row names (a rotation about the row's axis, with the angle
// as float32 when `angle_f32`; a CNOT; a ring of CNOTs, run backwards when
// daggered); else the term-table kernel when `table` is given, the fixed
// `matrix` when it is defined, and otherwise none (the runtime applies the
// gate). The matrix family and its controls come from the row (a kind the
// registry does not know is dense), and so does whether the gate has an
// angle derivative (taken from its term table); `matrix` or `table` also
// serve the sweep when the gate's block is below its controls.
TapeGate tape_gate_of(const std::string& kind, const Wires& wires, bool dagger, bool fused, bool angle_f32,
                      const Tensor& matrix, const TermTable* table);

struct TapeEntry {
    std::shared_ptr<const TapeGate> gate;  // null: a record without a gate (a measurement, say)
    Tensor params;
};

// Whether every gate entry of [begin, end) can run in the core (`sweep`: and
// has a matrix for the adjoint sweep).
bool tape_runnable(const std::vector<TapeEntry>& entries, size_t begin, size_t end, bool sweep = false);
// The state after the gate entries of [begin, end) in order (entries without a
// gate are skipped). Recorded on the autograd graph like the gates themselves;
// with `detached` the angles enter as constants (as a rebuild from records).
// With gradients off the whole range runs as one circuit (run_tape_at).
// `zero_start` as for run_tape_at (false for a run with gradients).
Tensor run_tape(const std::vector<TapeEntry>& entries, size_t begin, size_t end, Tensor state, bool detached,
                bool* zero_start = nullptr);
// run_tape over the gate entries at `indices`, in that order (checked by the
// caller; entries without a gate are skipped).
Tensor run_tape_entries(const std::vector<TapeEntry>& entries, const std::vector<size_t>& indices, Tensor state,
                        bool detached, bool* zero_start = nullptr);
// The state after the gate entries (skipping those without a gate), each by
// its own kernel (the bits of a gate-by-gate run) a cache-sized block of rows
// at a time, as a new state recorded on the autograd graph as one node: sources[i] is the tensor that takes entry i's angle
// gradient (undefined for none; else of the entry's angles' shape, [rows, 1],
// the angles being a copy of its values). The node's backward is one adjoint
// sweep with the output's gradient as its bra; a second-order backward
// through it raises NotImplementedError. Every entry is checked before
// anything runs.
Tensor run_tape_grad(const std::vector<TapeEntry>& entries, const std::vector<Tensor>& sources, const Tensor& state);
// The columns of a run's differentiated angles (the entries holding a gate
// that `differentiated(i)` takes): columns[i] is entry i's column, -1 for the
// others; per_row[c] whether column c holds one angle per row of a batch of
// `rows`. A differentiated entry must be a gate of one angle [rows, 1] with a
// derivative (ValueError, with differentiated_entry_error's text).
struct SweepColumns {
    std::vector<int64_t> columns;
    std::vector<bool> per_row;
};
SweepColumns sweep_columns(const std::vector<TapeEntry>& entries, int64_t rows,
                           const std::function<bool(size_t)>& differentiated);
std::string differentiated_entry_error(size_t i);
// The backward of such a run: the adjoint sweep of `entries` from the run's
// output `saved` with `grad` as its one bra. columns[i] is entry i's column
// among the P differentiated angles (-1 for none), per_row[c] whether column
// c holds one angle per row. Returns the input state's gradient (of `shape`,
// with `state_grad`) followed by the P angles' gradients, first order only.
std::vector<Tensor> tape_run_backward(const std::vector<TapeEntry>& entries, const std::vector<int64_t>& columns,
                                      const std::vector<bool>& per_row, const Tensor& saved, const Tensor& grad,
                                      bool state_grad, int64_t P, const Shape& shape);
// Where the wires a tape was recorded on lie in a state: wire_map[w] is the
// state's wire of recorded wire w, -1 for a wire the state does not hold (a
// shard of a distributed state holds only its local qubits).
using WireMap = std::vector<int64_t>;

// The state after the gate entries at `indices`, in that order, without
// gradient: a new state (the input is not written) from one run of the
// whole-circuit executor, one-qubit runs fused and rows cache-blocked. Every
// entry is checked before anything runs. Each gate's matrix is computed from
// its angles straight into the run's storage (no tensor per gate), with the
// values its own kernel would use. With `wire_map`, each gate acts on the
// state's wires its recorded wires map to (a gate on a wire the map leaves
// off the state is refused before anything runs). With `in_place` the run
// writes into `state` itself (contiguous, not requiring a gradient) and
// returns it: a caller whose state nobody else holds saves the new one.
// With `zero_start`, it is set to whether the run found every row |0...0>
// (see run_circuit).
Tensor run_tape_at(const std::vector<TapeEntry>& entries, const std::vector<size_t>& indices, const Tensor& state,
                   const WireMap* wire_map = nullptr, bool in_place = false, bool* zero_start = nullptr);

// The adjoint sweep over the gate entries of [begin, end), last first (see
// adjoint_steps for ket, bras and jac): columns[i] is the Jacobian column of
// entry i (one per entry of the range), -1 for an entry not differentiated.
// Consecutive gates on the same wires are undone as one run, and runs on the
// low wires go through the states together chunk by chunk (adjoint_runs).
// With `wire_map` (as for run_tape_at) each gate acts on the states' wires
// its recorded wires map to; a gate on a wire the map leaves off the states
// is refused before anything is written. Without `keep_states` only jac is
// wanted afterwards (see adjoint_runs). With `zero_start` (and without
// `keep_states` or `wire_map`) the entries ran from |0...0> in every row:
// the one-qubit gates that reach a wire before any wider gate leave a
// product state, so their Jacobian entries come from the bras alone, swept
// back to the start, against that product (adjoint_product_start).
void adjoint_sweep_tape(const std::vector<TapeEntry>& entries, size_t begin, size_t end, const Tensor& ket,
                        const Tensor& bras, const Tensor& jac, const std::vector<int64_t>& columns,
                        const WireMap* wire_map = nullptr, bool keep_states = true, bool zero_start = false);

// The same sweep over the gate entries listed in `sweep`, in that order (the
// first listed is undone first): columns[k] is the Jacobian column of entry
// sweep[k], -1 when not differentiated. Any order the circuit's gates could
// have run in, reversed, is a sweep of the circuit: gates on disjoint wires
// may be listed in any order, but an entry listed after a later entry it
// shares a wire with is refused, as is an entry listed twice (IndexError for
// one past the tape). Entries without a gate are passed over. Every entry is
// checked before anything is written.
void adjoint_sweep_tape_entries(const std::vector<TapeEntry>& entries, const std::vector<size_t>& sweep,
                                const Tensor& ket, const Tensor& bras, const Tensor& jac,
                                const std::vector<int64_t>& columns, const WireMap* wire_map = nullptr,
                                bool keep_states = true);

}  // namespace tv
