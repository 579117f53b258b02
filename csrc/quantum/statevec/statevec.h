// State-vector kernels.
//
// States are complex64/complex128 tensors [B, 2, ..., 2] (wire w on axis
// w + 1) or flattened [B, 2^n]; row-major, so wire 0 is the most significant
// bit of an amplitude's index. Every gate returns a NEW state of the input's
// shape and dtype and is recorded on the autograd graph.
//
// Gate matrices: for k target wires the matrix is [2^k, 2^k] (one for all
// rows), [1, 2^k, 2^k] (the same) or [B, 2^k, 2^k] (one per row); its row and
// column index has targets[0] as the MOST significant bit (kron order:
// U = A (x) B acts with A on targets[0] and B on targets[1]). It is converted
// to the state's dtype. Controls take value 1: the gate acts on the amplitudes
// whose control bits are all set and leaves the others unchanged.
//
// Fused runs (bs_1p_fused_* and bs_fused_cnot, the convention shared with the
// circuit runtime): `targets`, `ctrls` and `thetas` have equal lengths m, and
// gate i is the controlled gate with control ctrls[i] and target targets[i]
// (angle thetas[i] for rotations); gates apply in list order i = 0..m-1.
// The "linear" CRZ run follows the same rule (a chain is simply
// targets = [1, 2, ...], ctrls = [0, 1, ...]).
#pragma once

#include <complex>
#include <string>
#include <vector>

#include "core/graph.h"
#include "core/tensor.h"
#include "quantum/statevec/gate_family.h"

namespace tv {

using Wires = std::vector<int64_t>;

// The general gate: `mat` on `targets`, controlled by `ctrls`. Diagonal and
// (shared) permutation matrices take pure phase / amplitude-move paths.
// Differentiable w.r.t. the state (U^H on the same wires) and the matrix.
Tensor apply_unitary(const Tensor& state, const Tensor& mat, const Wires& targets, const Wires& ctrls);

// What a gate class declares about its matrix, so that the kernel picks its
// path without reading the matrix: Auto inspects the values (for matrices of
// unknown origin); Diagonal multiplies by the diagonal; Permutation moves
// amplitudes (a shared matrix of 0/1 entries; anything else falls back to
// Dense). `mat_ctrls`: the matrix is diag(I, U) with its first `mat_ctrls`
// targets acting as controls (value 1), so only U is applied, to the
// remaining targets.
Tensor apply_gate(const Tensor& state, const Tensor& mat, const Wires& targets, const Wires& ctrls,
                  GateFamily family, int64_t mat_ctrls);
// `in_place`: write into `state` itself and return it when nothing else holds
// it; otherwise, and without the flag, a new state. Without a gradient to
// record that is writable_in_place. Under a gradient the gate's node keeps no
// copy of the input: the gates written into one state recompute the inputs
// their backward needs by undoing the later gates (U^H) on a copy of the
// final state, so only invertible (unitary) gates write in place there, and
// the returned handle is the state with this gate as its history.
Tensor apply_gate_to(const Tensor& state, const Tensor& mat, const Wires& targets, const Wires& ctrls,
                     GateFamily family, int64_t mat_ctrls, bool in_place);
// Whether a gate may overwrite `state`: nothing records it (`inputs` need no
// gradient), the state is contiguous and unconjugated, and no other handle,
// view or graph node holds it or its storage.
bool writable_in_place(const Tensor& state, std::initializer_list<const Tensor*> inputs);

// Rotation about axis 'x', 'y' or 'z' by the angle thetas[index] (thetas a
// real tensor; one angle for every row): RX = [[c, -is], [-is, c]],
// RY = [[c, -s], [s, c]], RZ = diag(e^{-i t/2}, e^{i t/2}), c = cos t/2,
// s = sin t/2. Differentiable w.r.t. the state and thetas.
Tensor rotation(const Tensor& state, const Tensor& thetas, int64_t index, char axis, int64_t target,
                const Wires& ctrls, bool in_place = false);
// The same with the target as the one wire of `target`: a caller that keeps its
// wires as a list (a tape gate) makes none per call.
Tensor rotation(const Tensor& state, const Tensor& thetas, int64_t index, char axis, const Wires& target,
                const Wires& ctrls, bool in_place = false);
// Both gradients of `rotation` (one angle shared by the rows) in one pass over
// grad and the state: {grad of the state, [1] float64 angle gradient summed
// over the rows}. Not recorded.
std::vector<Tensor> rotation_backward(const Tensor& grad, const Tensor& state, const Tensor& theta, char axis,
                                      int64_t target, const Wires& ctrls);
// The fused run described above: gate i rotates targets[i] controlled by ctrls[i].
Tensor fused_controlled_rotations(const Tensor& state, const Tensor& thetas, char axis, const Wires& targets,
                                  const Wires& ctrls);

// NOT on `target` controlled by all of `ctrls` (an amplitude move).
Tensor cnot(const Tensor& state, int64_t target, const Wires& ctrls, bool in_place = false);
// The same with the target as the one wire of `target` (see rotation).
Tensor cnot(const Tensor& state, const Wires& target, const Wires& ctrls, bool in_place = false);
// CNOT i: control ctrls[i] -> target targets[i], in list order.
Tensor fused_cnot(const Tensor& state, const Wires& targets, const Wires& ctrls);

// P|psi> for the Pauli string letters[i] on wires[i] ("X", "Y", "Z", "I",
// lower case accepted). Differentiable (P is Hermitian: the gradient is P g).
Tensor apply_pauli(const Tensor& state, const std::vector<std::string>& letters, const Wires& wires);
// [B, T, 2, ..., 2]: column t holds coefficients[t] * P_t|psi> for the Pauli
// strings P_t (letters[t] on wires[t]), each written straight into its
// column. Not recorded on the autograd graph (the adjoint sweep's bras).
Tensor apply_pauli_terms(const Tensor& state, const std::vector<std::vector<std::string>>& letters,
                         const std::vector<Wires>& wires, const std::vector<std::complex<double>>& coefficients);
// coefficient * <psi|P|psi> per row as [B, 1], in one read of the state.
// Real dtype of the state for a real coefficient, the state's dtype for a
// complex one. Differentiable w.r.t. the state.
Tensor expval_pauli(const Tensor& state, const std::vector<std::string>& letters, const Wires& wires,
                    std::complex<double> coefficient);

// A recorded copy of `t` on `device` (only the CPU exists in this build;
// GPU codes raise RuntimeError).
Tensor copy_to_device(const Tensor& t, int device);

}  // namespace tv
