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
#include <vector>

#include "core/tensor.h"
#include "kernels/statevec.h"

namespace tv {

struct TapeGate {
    // Rotation: rotation() about `axis` on targets[0] under `ctrls`, the angle
    //   cast to float32 first when `angle_f32`;
    // Table: trig_matrix() of the angles (cast to `angle_dtype`) from the term
    //   table, then apply_gate() on `targets`;
    // Matrix: apply_gate() of the fixed `matrix` on `targets`;
    // Cnot: cnot() on targets[0] under `ctrls`;
    // RingCnot: fused_cnot() of the pairs ctrls[i] -> targets[i];
    // Opaque: the runtime applies this gate itself (a replay of it is refused).
    enum class Kernel { Rotation, Table, Matrix, Cnot, RingCnot, Opaque };
    Kernel kernel = Kernel::Opaque;
    char axis = 0;
    bool angle_f32 = false;
    Wires targets, ctrls;
    GateFamily family = GateFamily::Dense;
    int64_t mat_ctrls = 0;
    Tensor matrix;
    Tensor entry, coef, alpha;
    int64_t side = 0;
    DType dtype = DType::Complex64, angle_dtype = DType::Float32;

    // The new state after this gate with the angles `params` (undefined for a
    // gate without angles); into `state` itself when `in_place` and that is
    // safe (see writable_in_place).
    Tensor apply(const Tensor& state, const Tensor& params, bool in_place = false) const;
};

struct TapeEntry {
    std::shared_ptr<const TapeGate> gate;  // null: a record without a gate (a measurement, say)
    Tensor params;
};

// Whether every gate entry of [begin, end) can run in the core.
bool tape_runnable(const std::vector<TapeEntry>& entries, size_t begin, size_t end);
// The state after the gate entries of [begin, end) in order (entries without a
// gate are skipped). Recorded on the autograd graph like the gates themselves;
// with `detached` the angles enter as constants (as a rebuild from records).
Tensor run_tape(const std::vector<TapeEntry>& entries, size_t begin, size_t end, Tensor state, bool detached);

}  // namespace tv
