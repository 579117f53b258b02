// A gate call in one core call: the runtime's hot path (the gate's forward in
// pytorvane/qnn/vqc/common/qgateop.py) for its common case — a gate applying
// its own parameters through the route it compiled, on a machine of a flavour
// the core serves (see MachineState::Kind). The flavour kind, the switches and
// the state registry are read from the machine's MachineState, the process
// scopes' depths from their core counters, the gate's wires, dagger flag and
// hyper-parameters from its fields (GateFields, in the gate object, whose core
// base GateCall is defined in bind_gate_call.cpp) and its route (a GateRoute)
// and angles from its dict, on every call, so a switch flipped between calls
// takes effect on the next one; anything else is handed, having changed
// nothing, to the runtime's Python path with the reason it takes it.
//
// What happens when a gate is called is `decide` (pure, over the Facts read
// once, the same whoever asks): run on the core, queue beside the state,
// record only, nothing, compile the route first, run the parts a decomposed
// gate kept for its present form, or the Python path with its reason (the one
// action Operator._general_call takes; a flavour of its own is handed its
// reason too, through its _apply_gate). The executors (act, record, queue_gate,
// flush, run_kept_parts) carry the verdict out; `deferral` is the one queue
// rule of every flavour.
//
// Each stage has one body; what differs between the flavours (how a machine
// keeps its state and angles, which routes it runs, what its queue holds, how
// a gate runs on it) is asked of the machine's Flavour, the unit its
// MachineState picked when its kind was set (gate_call_flavours.cpp).
//
// Files: the process scopes (gate_call_scope.cpp); the facts, the decision
// and the executors (gate_call_decision.cpp); the flavours' units
// (gate_call_flavours.cpp); the kept parts of a decomposition
// (gate_call_kept_parts.cpp); the GateCall object and the bindings
// (bind_gate_call.cpp).
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <exception>

#include "python/args.h"
#include "python/bindings.h"
#include "python/quantum/gate_tape_objects.h"
#include "python/quantum/machine_state.h"

namespace tv::py::gate_runtime {

// ---- The process scopes (gate_call_scope.cpp) --------------------------------------------------------------

// A process-wide scope of the runtime (gates apply on just-defined machines while one is open, nothing records
// while one is open, ...): a counter, so scopes nest, that the gate call reads as a field.
struct ScopeObject {
    PyObject_HEAD
    Py_ssize_t depth;
};
extern PyTypeObject* scope_type;  // ProcessScope, kept to the end of the process
// A scope of the runtime is open (its depth is above zero).
inline bool scope_open(nb::handle scope) { return reinterpret_cast<const ScopeObject*>(scope.ptr())->depth > 0; }
void bind_process_scope(nb::module_& core);

// ---- What the hot path needs of the runtime's Python side --------------------------------------------------

// Handed over once by the runtime module (see gate_call_context).
struct Context {
    nb::object globals;        // the runtime module's globals (it reads `global_backend` there)
    nb::object registry_type;  // the state registry class of native machines
    nb::object wrap_core;      // raw core tensor -> QTensor, under a backend keeping core tensors
    nb::object to_tensor;      // raw tensor -> QTensor, any backend
    nb::object keeping_core;   // the native backends' create_tensor
    nb::object apply_defined;  // the process scopes: gates apply on just-defined machines while open,
    nb::object no_history;     // nothing records while open
};
// Created once and kept to the end of the process: it holds Python objects only, which must not be released
// after the interpreter is gone.
extern Context* context;

// Whether a functorch transform is active (torch's own check, a C function), handed over by the torch
// kernels' module; while unset or true, a torch route runs its `apply`, which handles the transforms.
extern PyObject* transforms_active;
// What a torch machine's deferred gates need of torch besides its view (torch_view), handed over by the torch
// kernels' module (see gate_call_torch_deferral): its grad mode check. Unset: a torch machine applies each gate
// at its call.
extern PyObject* torch_grad_enabled;
bool kernel_entry_usable();

// ---- Small helpers ------------------------------------------------------------------------------------------

// An interned name, made once.
inline PyObject* name(const char* text) { return PyUnicode_InternFromString(text); }

// d[key] (borrowed), or null when missing.
inline PyObject* item(PyObject* d, PyObject* key) {
    PyObject* v = PyDict_GetItemWithError(d, key);
    if (!v && PyErr_Occurred()) throw nb::python_error();
    return v;
}

inline bool truthy(PyObject* v) {
    if (!v) return false;
    const int t = PyObject_IsTrue(v);
    if (t < 0) throw nb::python_error();
    return t;
}

inline nb::object checked(nb::object o) {
    if (!o.is_valid()) throw nb::python_error();
    return o;
}

inline nb::object attr(nb::handle obj, PyObject* attribute) {
    return checked(nb::steal(PyObject_GetAttr(obj.ptr(), attribute)));
}

// Why a call is handed to the machine's Python side: the verdict's reason, an interned text that the
// machine's _apply_gate and the gate's _apply_to act on (see Operator._general_call).
struct Reasons {
    PyObject* own_flavour;     // a flavour applying, recording or switching gates its own way: it asks itself
    PyObject* decomposition;   // the machine decomposes and the gate's class decomposes this call
    PyObject* assembly_text;   // the machine writes VeltorIR text
    PyObject* adjoint_angles;  // a gate of several angles recorded on an adjoint machine: refused there
    PyObject* foreign_state;   // a state the core does not hold (not the machine's registry's, or none)
    PyObject* no_angles;       // a parametric gate without angles: refused there
    PyObject* general;         // the route the gate compiled is not one the core runs
};
extern Reasons reasons;

// How far a gate call goes: judged only (nothing runs, no route compiled: the tests' probe), or run,
// compiling the route first where it is wanted (the gate call itself). The decision is the same in both.
enum class Mode { kProbe, kCompile };

// The number of decisions the gate call took (one a call): read by the benchmarks.
extern std::int64_t decisions;

// The answer for a call the core takes once the gate's route is compiled for this placement (none yet,
// or one for another backend, grad switch, dagger flag, wires, hyper-parameters or placement).
extern PyObject* route_wanted_marker;  // kept to the end of the process, as the context

// Read by name, where they are kept: the gate's angles and route are its instance attributes (the layer's
// attribute routing files a trained Parameter under `_parameters`, copies and unpickling restore the
// instance dict, and code writes the route there directly); `num_params` is its class's; the machine's
// MachineState is its `_machine_state` (everything else of the machine is read from there); the state is
// the registry's `states` entry and its core tensor the state's `data`; the active backend is the runtime
// module's global, which set_backend rebinds.
struct Names {
    PyObject* params = name("params");
    PyObject* parameters = name("_parameters");
    PyObject* num_params = name("num_params");
    PyObject* route = name("_compiled_route");
    PyObject* machine_state = name("_machine_state");
    PyObject* states = name("states");
    PyObject* data = name("data");
    PyObject* global_backend = name("global_backend");
    // Read only on their paths: torch's buffer table; the registry's run of the waiting gates (Python code
    // of the registry, which owns the queue); the machine's first record of a run (a flavour may extend
    // _record_gate) and its stand-in of the whole register (a shard's, in just-defined mode); the
    // backend's tensor maker, where the kernel made a new state; the gate's compilation of a wanted route;
    // a torch angle tensor's gradient flags.
    PyObject* buffers = name("_buffers");
    PyObject* settle = name("settle");
    PyObject* record_gate = name("_record_gate");
    PyObject* tape_template = name("_tape_template");
    PyObject* create_tensor = name("create_tensor");
    PyObject* compile = name("_compile_wanted_route");
    PyObject* requires_grad = name("requires_grad");
    PyObject* grad_fn = name("grad_fn");
};
const Names& names();

// ---- A gate call: the facts read once, the decision (gate_call_decision.cpp) -------------------------------

// Everything a gate call reads of Python, read once and held while the call runs (a read can run Python
// code: a class check, a switch's truth test, a wrapper, a hyper-parameter's __eq__, which may replace the
// entries they came from). Read in three stages, each only once the decision asks for it: the call (the
// gate's fields and angles, the machine's switches), the state (the buffer table or registry, the state
// object and what the flavour runs on of it), the route (the angles as the flavour reads them, the compiled
// route, and what the deferral queue asks of the angles and the grad mode).
struct Facts {
    enum Stage { kCall, kState, kRoute };
    nb::handle gate, machine, params_arg;
    bool whole = false;  // the gate's decomposition declined this call: it is decided as a gate applied whole
    Stage stage = kCall;
    // The call.
    bool readable = false;  // a machine, a gate with wires, the context, angles (if any) made rows
    const GateFields* fields = nullptr;
    nb::object own, m;      // the gate's and the machine's instance dicts
    nb::object ms_obj;
    MachineState* ms = nullptr;
    const Flavour* flavour = nullptr;  // the machine's flavour unit (its MachineState's)
    bool on[MachineState::kSwitches] = {};
    bool decomposes = false, defining = false, recording = false, writing = false;
    nb::object params;  // the angles (None: none)
    long num_params = 0;
    nb::object kept;    // the replay of the parts the gate kept, where it fits this call (see read_kept_parts)
    // The state.
    nb::object buffers;
    bool buffers_fit = false;  // the buffer table is the flavour's
    nb::object state;          // None: none
    bool state_held = false;   // the flavour runs on the state (a native one: it holds a core tensor)
    nb::object raw_obj;        // a native state's core tensor (invalid where it has none)
    // The route.
    Tensor p;                  // a native call's angles
    nb::object route_obj, backend;
    const CompiledRoute* compiled = nullptr;
    bool keep_route = true;    // false: compiled during a function transform, it serves this call only
    bool transforms_off = false;  // a torch call: no functorch transform is active
    // The deferral queue the flavour uses (null: none).
    nb::object queue_obj;  // held: a run of the queue may replace the machine's
    PyGateTape* queue = nullptr;
    bool grad = false;          // gradients on
    bool angle_grad = false;    // the angles take a gradient
    bool angle_in_graph = false;  // a torch angle tensor computed in a graph (not a leaf)

    const Tensor& raw() const { return nb::cast<const Tensor&>(raw_obj); }
    const PyTapeGate& tape_gate() const { return nb::cast<const PyTapeGate&>(compiled->tape_gate); }
};

// What a gate call does, decided by `decide` from the facts.
struct Verdict {
    enum Act {
        kPython,     // handed to the machine's Python side with `reason`
        kParts,      // the parts the gate kept for its present form run instead (see run_kept_parts)
        kRead,       // (the decision needs the facts of the next stage)
        kCompile,    // the route is wanted: compiled by the gate, then decided again
        kSkip,       // nothing to do: neither applied nor recorded (just-defined mode, nothing recording)
        kRecord,     // recorded, the state untouched (just-defined mode)
        kQueue,      // joins the deferral queue beside the state
        kRun,        // run on the core by the flavour
    };
    Act act;
    PyObject* reason = nullptr;
    bool flush = false;  // kRun, kQueue: the queue runs first (the state, and only it, is read again)
};

inline Verdict python_path(PyObject* reason) { return {Verdict::kPython, reason}; }

// What the Python path of a call is handed (Operator._general_call): the verdict's reason, with the facts of
// the call the core read for its decision, so that the Python path asks none of them again.
struct CallFacts {
    nb::object reason;
    bool recording = false;    // the call is recorded (the machine's records_ops)
    bool applying = true;      // the call applies the gate (not just-defined mode)
    bool on_tape = false;      // a record with a compiled gate goes onto the run's tape
    bool writes_text = false;  // the call writes its VeltorIR text
    nb::object registry = nb::none();  // the native state registry keeping the state (_state_registry), or None
};

// ---- A flavour's own steps (gate_call_flavours.cpp) ---------------------------------------------------------

// What one machine flavour does its own way, asked by the stages of the gate call (each of which has one
// body). A new flavour is a new unit here, and touches no stage.
struct Flavour {
    virtual ~Flavour() = default;
    // Whether the core serves the flavour's gate calls; the others apply each gate through the machine's
    // _apply_gate, and answer themselves what their switches mean (read_modes).
    virtual bool served() const { return true; }
    // Whether a recorded call with a compiled gate goes onto the run's tape (else its record is written at
    // the call by the Python path).
    virtual bool records_on_tape() const { return true; }
    // The call: whether it only defines the gate, records it, and whether the machine decomposes.
    virtual void read_modes(Facts& f, bool& decompose_on) const;
    // The state: whether `buffers` (the registry, or the machine's `_buffers`) is the flavour's table.
    virtual bool buffers_fit(PyObject* buffers, bool in_registry) const = 0;
    // The stand-in of the whole register a record compiles against where the machine holds only part of it,
    // or an invalid object (the state itself).
    virtual nb::object stand_in(const Facts&) const { return nb::object(); }
    // What the flavour runs on of f.state, read (f.state_held, and a native state's core tensor); `strict`
    // (the state a run of the core left): a state it cannot run on raises.
    virtual void read_held(Facts& f, bool strict) const = 0;
    // The route: the angles as the flavour runs them, read before the route is looked up.
    virtual void read_angles(Facts& f) const = 0;
    // Whether the compiled `route` was placed for this call's state and angles.
    virtual bool placed(const GateRoute& route, const Facts& f) const = 0;
    // Whether the flavour runs a route compiled as `compiled` (the others take the Python path).
    virtual bool runs(const CompiledRoute& compiled) const = 0;
    // The deferral queue: whether the flavour defers at all (what it needs was handed over), what the
    // deferral rule asks of the grad mode and the angles, and whether the queue holds the gate, were it
    // `empty` and the state `state_private` to the machine.
    virtual bool defers() const = 0;
    virtual void read_grad(Facts& f) const = 0;
    virtual bool holds(const Facts& f, bool empty, bool state_private) const = 0;
    // The core view of the call's angles (undefined: none) and the object kept beside an entry whose angles
    // take a gradient.
    virtual Tensor view(const Facts& f) const = 0;
    virtual nb::object grad_object(const Facts& f) const = 0;
    // The raw angles a tape entry of the call keeps beside the angle tensor.
    virtual Tensor record_angles(const Facts& f) const = 0;
    // The gate runs now (and is recorded, before the state changes), its new state stored.
    virtual void run(const Facts& f) const = 0;
};

// ---- The stages and the executors (gate_call_decision.cpp) -------------------------------------------------

// Where a gate the core runs goes (see decide): the deferral rule.
Verdict deferral(const Facts& f);
// The verdict of a call whose facts `f` hold the gate, the machine and the angles (see there).
Verdict decided(Facts& f, Mode mode, bool call_rows);
// Acting on a verdict the core carries out.
void act(Facts& f, const Verdict& v);
// Recording the call (onto the tape, or through the machine for the run's first record).
void record(const Facts& f);
// The state, and the queue, as a run of the queue or of the gates before this one left them.
void refresh_state(Facts& f);
// A new core tensor as `backend` (a native one) makes its tensors.
nb::object backend_tensor(nb::handle backend, Tensor t);
// One gate call (see there).
nb::object gate_call(nb::handle gate, nb::handle params_arg, nb::handle machine, Mode mode, bool call_rows = false,
                     bool whole = false);
// The facts of the call of `gate` on `machine` with `params_arg` as the decision reads them, with `reason`.
CallFacts call_facts(nb::handle gate, nb::handle params_arg, nb::handle machine, PyObject* reason);

// ---- The kept parts of a decomposition (gate_call_kept_parts.cpp) ------------------------------------------

void read_kept_parts(Facts& f);
void run_kept_parts(const Facts& f);
nb::object gate_call_parts(nb::handle ops, nb::handle machine);
// KeptParts, the record a decomposed gate keeps of its parts, on the core module.
void bind_kept_parts(nb::module_& core);

// ---- The gate object (bind_gate_call.cpp) -------------------------------------------------------------------

// The gate classes' tp_call (a part called its own way is the Python path's).
PyObject* gate_call_slot(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace tv::py::gate_runtime
