// Gates of the typed tape (see gate_tape.h): the very kernel calls of the
// runtime's compiled routes, so a replay equals the direct run bit for bit.
#include "kernels/gate_tape.h"

#include "kernels/gate_tables.h"
#include "kernels/ops.h"

namespace tv {

Tensor TapeGate::apply(const Tensor& state, const Tensor& params, bool in_place) const {
    switch (kernel) {
        case Kernel::Rotation: {
            TV_CHECK(params.defined(), ValueError, "tape: a rotation needs its angle");
            // Casts only when the dtype differs, so an angle already in float32 is used as it is.
            const Tensor angle = angle_f32 && params.dtype() != DType::Float32 ? astype(params, DType::Float32) : params;
            TV_CHECK(angle.numel() == 1, ValueError,
                     "rotation: theta must hold one angle, got shape " + shape_str(angle.shape()));
            return rotation(state, angle, 0, axis, targets[0], ctrls, in_place);
        }
        case Kernel::Table: {
            TV_CHECK(params.defined(), ValueError, "tape: a parametric gate needs its angles");
            const Tensor angles = params.dtype() != angle_dtype ? astype(params, angle_dtype) : params;
            const Tensor mat = trig_matrix(angles, entry, coef, alpha, side, dtype);
            // The control list is empty because the controls of this gate are the first
            // `mat_ctrls` entries of `targets`; the `ctrls` field is not read for Table or Matrix.
            return apply_gate_to(state, mat, targets, {}, family, mat_ctrls, in_place);
        }
        case Kernel::Matrix:
            return apply_gate_to(state, matrix, targets, {}, family, mat_ctrls, in_place);
        case Kernel::Cnot:
            return cnot(state, targets[0], ctrls, in_place);
        case Kernel::RingCnot:
            // `in_place` has no effect for this kernel, as it is not passed on.
            return fused_cnot(state, targets, ctrls);
        case Kernel::Opaque:
            break;
    }
    throw Error("tape: this gate is applied by the runtime, not by the core");
}

// `end` is clamped to the tape's length and entries without a gate count as runnable, so an empty
// range gives true.
bool tape_runnable(const std::vector<TapeEntry>& entries, size_t begin, size_t end) {
    for (size_t i = begin; i < end && i < entries.size(); ++i)
        if (entries[i].gate && entries[i].gate->kernel == TapeGate::Kernel::Opaque) return false;
    return true;
}

Tensor run_tape(const std::vector<TapeEntry>& entries, size_t begin, size_t end, Tensor state, bool detached) {
    // Must be checked separately, because tape_runnable() clamps the range and would accept an
    // `end` past the tape.
    TV_CHECK(begin <= end && end <= entries.size(), ValueError, "tape: entry range out of bounds");
    // Checks the whole range first, so an opaque gate in the middle is refused before any gate has
    // run.
    TV_CHECK(tape_runnable(entries, begin, end), ValueError, "tape: a gate of this range is applied by the runtime");
    for (size_t i = begin; i < end; ++i) {
        const TapeEntry& e = entries[i];
        // Undefined params are passed on without detaching, for gates without angles. `in_place`
        // stays false, so each gate gives a new state.
        if (e.gate) state = e.gate->apply(state, detached && e.params.defined() ? e.params.detach() : e.params);
    }
    return state;
}

}  // namespace tv
