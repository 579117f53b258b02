// What a gate call reads of a machine, in one core object the machine holds
// (its `_machine_state`): the recording switches, the grad switch, the tape,
// the state only the machine holds, the queue of deferred gates and the
// registry holding the state. The
// Python machine reads and writes them as attributes (properties over these
// fields), so the gate call and the Python side see one value each.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <vector>

#include "python/quantum/gate_tape_objects.h"

namespace nb = nanobind;

namespace tv::py {

// The gate call's unit of one machine flavour (see gate_call.h).
namespace gate_runtime {
struct Flavour;
}
// The unit serving machines of `kind` (a MachineState::Kind).
const gate_runtime::Flavour* flavour_of_kind(int kind);

// A recording switch as the runtime set it: the value itself (the setters
// store values unchanged, so a non-boolean value survives a save and restore)
// and, for a plain value (None, a bool, an int), its truth fixed with it.
struct MachineSwitch {
    nb::object value = nb::borrow(Py_False);
    signed char truth = 0;  // 0 or 1; -1: ask the value on every read (its truth may change in place)

    void set(nb::object v);
    // Whether the switch is on; runs the value's __bool__ when it is not plain,
    // which may replace any switch (the value read is held while it runs).
    bool on() const;
};

// The process scopes of the runtime (ProcessScope objects, see gate_call_scope.cpp), as the rules of a gate
// call read them: open while at least one of their scopes is.
bool apply_defined_scope_open();  // gates apply on just-defined machines
bool no_history_scope_open();     // nothing records

struct MachineState {
    enum Switch { kSaveIr, kJustDefined, kDecompose, kSaveHistory, kInMeasure, kSwitches };
    // The machine's flavour, which decides how the gate call serves it: native and partial-register
    // machines (a shard, whose recorded gates compile against its _tape_template()) it runs itself; torch
    // machines through the torch kernel of each gate's route, while they record nothing; the others apply
    // each gate through their own _apply_gate. A machine state nobody set a kind on is of the last kind.
    // The kind picks the flavour's unit once, when it is set (the machine's constructor sets it).
    enum Kind { kNative, kPartial, kTorch, kTensorNetwork, kOwn, kKinds };
    static constexpr const char* kKindNames[kKinds] = {"NATIVE", "PARTIAL", "TORCH", "TENSOR_NETWORK", "OWN"};
    int kind = kOwn;
    const gate_runtime::Flavour* flavour = flavour_of_kind(kOwn);
    void set_kind(int k) {
        kind = k;
        flavour = flavour_of_kind(k);
    }
    // Past this many gates waiting for the state (each holding its angles), the queue runs.
    static constexpr size_t kDeferLimit = 512;
    static constexpr const char* kSwitchNames[kSwitches] = {"save_ir", "just_defined", "enable_decompose",
                                                           "save_op_history", "in_measure"};
    MachineSwitch switches[kSwitches];
    nb::object grad_switch = nb::str("");  // "" or "adjoint" where its setter checked it; any str when assigned
    bool adjoint = false;                  // grad_switch == "adjoint"
    nb::object tape = nb::none();          // the run's GateTape, or None before its first recorded gate
    // The state object nobody but the machine holds, or None: written through set_private only.
    nb::object private_state = nb::none();
    // The placement of another library's tensor (see foreign_placement) the private state was found in since
    // it was last set, or None: a later route compiled for that placement need not read the state's
    // attributes again, since nobody else holds the state to change them.
    nb::object private_placed = nb::none();
    void set_private(nb::object v) {
        private_state = std::move(v);
        private_placed = nb::none();
    }
    nb::object deferred = nb::none();      // the GateTape of gates waiting for the state, or None (eager)
    // The machine's state registry (its `_buffers`, where the state is kept), linked by the registry when it
    // takes this machine state; None for a machine whose buffer table is another (torch's own).
    nb::object registry = nb::none();

    void set_grad_switch(nb::object v);

    // The rules of a gate call made now, in one place for the core's gate call and the machine's Python side
    // (whose getters and records_ops read them as properties): the switches as the process scopes leave them.
    // Just-defined mode, unless a scope applying gates on just-defined machines is open.
    static bool defines_with(bool just_defined) { return just_defined && !apply_defined_scope_open(); }
    // A call records when the machine saves its history or only defines gates, no scope suppressing the
    // history is open and the call is not part of a measurement.
    static bool records_with(bool save_history, bool just_defined, bool in_measure) {
        return (save_history || just_defined) && !no_history_scope_open() && !in_measure;
    }
    // A call writes its VeltorIR statement when the machine saves VeltorIR, no scope suppressing the history
    // is open and the call is not part of a measurement.
    static bool writes_with(bool save_ir, bool in_measure) {
        return save_ir && !no_history_scope_open() && !in_measure;
    }
    bool records() const {
        return records_with(switches[kSaveHistory].on(), switches[kJustDefined].on(), switches[kInMeasure].on());
    }
    // A recorded gate of several angles is refused on an adjoint machine: the adjoint method differentiates
    // gates of one angle each.
    bool refuses_angles(long num_params, bool recording) const { return recording && num_params > 1 && adjoint; }
    // `made`, the state a kernel made of `old`, is stored: a new object is the machine's own (nobody else has
    // seen it); the same object stays private only if it was.
    void took_state(nb::handle old, nb::handle made) {
        set_private(made.is(old) && !private_state.is(old) ? nb::none() : nb::borrow(made));
    }
    PyGateTape* tape_ptr() const { return tape.is_none() ? nullptr : nb::inst_ptr<PyGateTape>(tape); }
    PyGateTape* deferred_ptr() const { return deferred.is_none() ? nullptr : nb::inst_ptr<PyGateTape>(deferred); }
};

// The machine state `obj` is, or null when it is not one.
MachineState* machine_state_of(nb::handle obj);

// A gate compiled for one placement (the runtime's compile_route): `apply(state, params) -> new state`
// runs the kernel its probes chose; `tape_gate` is the gate for the machine's tape (a TapeGate, or None);
// `direct`: the core runs tape_gate itself (the backend's kernel entries are the core's own);
// `shareable`: the route holds no gate object, so gates alike may share it.
// `kernel` (keyword only, not in the positional view): on a torch machine, the torch kernel's own entry
// `kernel(state, params)` (a C callable, no frame of its own) that the gate call takes instead of `apply`
// while no functorch transform is active; the placement the route fits already holds what `apply` checks.
struct CompiledRoute {
    static constexpr const char* kFields[] = {"apply", "tape_gate", "direct", "shareable"};
    nb::object apply, tape_gate;
    bool direct = false, shareable = false;
    nb::object kernel = nb::none();
    // Whether a torch machine's queue of deferred gates may hold the route's gate (its tape_gate, a
    // PyTapeGate: the queue and the tape take the one gate).
    bool queues = false;
};

// The compiled route `obj` is, or null when it is not one.
const CompiledRoute* compiled_route_of(nb::handle obj);

// What a gate call reads of a gate besides its angles and its route, held in the gate object itself (the
// gate classes' core base, GateCall): the wires, the dagger flag and the hyper-parameters (the dict itself,
// which some gates change in place). The gate's attributes of the same names read and write these fields.
struct GateFields {
    std::vector<int64_t> wires;
    bool has_wires = false;
    bool use_dagger = false;
    nb::object hyper;  // a dict, or None once the collector cleared the gate
};

// The fields of the gate `obj` (an instance of GateCall), or null when it is not a gate.
GateFields* gate_fields_of(nb::handle obj);

// The gate's own angles as its attributes `own` (its instance dict) keep them: `params` set directly, or a
// trained Parameter the layer files under `_parameters`; null (borrowed) when it has none.
PyObject* own_angles(PyObject* own);

// A gate's compiled route as the gate keeps it (its `_compiled_route`): where it was compiled (the backend
// object, the placement of the state and the angles, the grad switch, the dagger flag, the wires and a
// snapshot of the hyper-parameters) and the CompiledRoute that runs there.
struct GateRoute {
    nb::object backend, placement, grad_switch, hyper, compiled;
    std::vector<int64_t> wires;
    bool use_dagger = false;

    // Whether a call of the gate as it stands now (its fields, the backend, the machine's grad switch) is
    // one this route was compiled for, the placement aside (placed_here).
    bool fits(nb::handle backend, nb::handle grad_switch, const GateFields& gate) const;
    // Whether `state` (a state object as the machine keeps it) and `params` (None, or the angle tensor)
    // are placed as when the route was compiled (see placement_key).
    // `held`: the machine state of the call, whose private state's placement is kept (see private_placed).
    bool placed_here(nb::handle state, nb::handle params, MachineState* held = nullptr) const;
};

// The gate route `obj` is, or null when it is not one.
const GateRoute* gate_route_of(nb::handle obj);

// Where a route runs, as a key: for a state over a core tensor (a core tensor, or an object holding one
// as `data`), the packed words of placement_words; for a state of another library (a torch tensor), the
// tuple (type, dtype, device, shape) of the state and of the angles (or None), read off the objects (None
// for objects without those attributes: no route fits there).
nb::object placement_key(nb::handle state, nb::handle params);

}  // namespace tv::py
