// The typed tape's Python objects, shared by the binding units that run gate
// calls: a compiled gate as Python holds it and a machine's tape.
#pragma once

#include <nanobind/nanobind.h>

#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "quantum/gate_tape.h"

namespace nb = nanobind;

namespace tv::py {

// A compiled gate of the tape as Python sees it: the core's gate and the
// runtime's description of it (what a materialised record shows). A gate
// compiled for a backend without the core's kernels (torch's) takes its
// angles as that library's tensors: its entries view their memory
// (`foreign_angles`), so that the core replays and sweeps the run.
struct PyTapeGate {
    std::shared_ptr<const TapeGate> gate;
    nb::object info;
    bool foreign = false;
};

// The angles a tape entry keeps of a call's `params`: their values at the call, whatever the caller's tensor
// holds by the time the entry is replayed or swept (a change in place after the call), as a decomposed gate's
// parts, computed at the call, and the deferral queue's copies have them. A tensor made for the entry alone
// (its handle and its memory held by the caller only, bytes the core allocated) is kept as it is; any other is
// copied, by the recorded copy where it takes a gradient, so that a replay's gradient reaches the caller's
// tensor. Undefined stays undefined.
Tensor call_angles(const Tensor& params);

// The tape of one machine: core entries and, beside each, the Python object
// the runtime materialises a record from (the applied angle tensor, or a
// record without a gate). An entry of a gate the runtime applies may hold
// another library's angle tensor (a torch machine's) as that object alone,
// its raw angles undefined. `records` holds the op-history records the
// runtime made of the first entries, in order: the entries past them are
// pending.
struct PyGateTape {
    std::vector<TapeEntry> entries;
    std::vector<nb::object> infos, objects;
    // A machine's queue of deferred gates: queued with gradients on (their
    // objects the tensors that take the angles' gradients), so the queue runs
    // as one recorded node (run_grad).
    bool grad = false;
    std::vector<nb::object> records;
    // Where the last run from entry 0 ended when it found every row |0...0>
    // (0: none since): a sweep of those gates may end on a product state.
    size_t zero_start = 0;

    // The entry of one call of `gate` with the raw angles `params` of the
    // angle tensor `object` (None for a gate without angles). The entry keeps
    // the angles' values at the call (see call_angles).
    void append(const PyTapeGate& gate, const Tensor& params, nb::object object) {
        entries.push_back({gate.gate, call_angles(params)});
        infos.push_back(gate.info);
        objects.push_back(std::move(object));
    }

    void check_range(size_t begin, size_t end) const {
        if (begin > end || end > entries.size())
            throw IndexError("tape: entries [" + std::to_string(begin) + ", " + std::to_string(end) +
                             ") out of " + std::to_string(entries.size()));
    }
};

// dtype, device and shape of a state, then of its angles (if defined), packed:
// the runtime's key of where a compiled gate may run.
std::vector<int64_t> placement_words(const Tensor& state, const Tensor& params);
// Whether `placement` (a key of placement_words as bytes) is where `state` and `params` are.
bool placed_as(nb::handle placement, const Tensor& state, const Tensor& params);
// The raw core tensor of an angle tensor (a core tensor, or an object with one as `data`); undefined for None.
Tensor raw_params(nb::handle params);
// The raw angles a tape entry of `gate` keeps beside the angle tensor `params`: for another library's tensor,
// a view of its memory where the gate is `foreign` and the core can run it, else undefined (the entry keeps
// the tensor as its object alone).
// `transforms_off`: whether no functorch transform is active, where the caller knows (-1: asked here).
Tensor entry_angles(const PyTapeGate& gate, nb::handle params, int transforms_off = -1);
// A core view of another library's angle tensor (a torch tensor, by torch_view), or undefined where none is
// made: nothing handed over, a functorch transform active (its tensors are wrappers), or a tensor the core
// does not view.
Tensor foreign_angles(nb::handle params, int transforms_off = -1);

// TapeGate, GateTape and the functions over them, on the core module.
void bind_gate_tape(nb::module_& core);

}  // namespace tv::py
