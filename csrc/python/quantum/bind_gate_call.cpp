// A gate call in one core call: the runtime's hot path (the gate's forward in
// pytorvane/qnn/vqc/common/qgateop.py) for its common case — a gate applying
// its own parameters through the route it compiled, on a machine of a flavour
// the core serves (see MachineState::Kind): native and partial-register
// machines, whose tape gate the core runs itself, and torch machines, whose
// route (the gate's torch kernel, or that kernel's own autograd entry where
// the route holds one) it calls. The flavour kind, the switches and the
// state registry are read from the machine's MachineState, the process
// scopes' depths from their core counters, the gate's wires, dagger flag and
// hyper-parameters from its fields
// (GateFields, in the gate object, whose core base GateCall is defined here)
// and its route (a GateRoute) and angles from its dict, on every call, so a
// switch flipped between calls takes effect on the next one; anything else
// is handed, having changed nothing, to the runtime's Python path with the
// reason it takes it.
//
// What happens when a gate is called is `decide` (pure, over the Facts read
// once, the same whoever asks): run on the core, queue beside the state,
// record only, nothing, compile the route first, run the parts a decomposed
// gate kept for its present form, or the Python path with its
// reason (the one action Operator._general_call takes; a flavour of its own
// is handed its reason too, through its _apply_gate). The executors (run_native, run_kernel, record,
// queue_gate, flush, run_kept_parts) carry the verdict out; `deferral` is the one queue rule
// of both flavours.
#include <nanobind/nanobind.h>
#include <structmember.h>

#include <cstddef>
#include <exception>
#include <vector>

#include "python/args.h"
#include "python/bindings.h"
#include "core/graph.h"
#include "tensor/indexing.h"
#include "tensor/ops.h"
#include "python/quantum/gate_tape_objects.h"
#include "python/quantum/machine_state.h"
#include "python/quantum/torch_view.h"

namespace tv::py {

using namespace nb::literals;

namespace {

// A process-wide scope of the runtime (gates apply on just-defined machines while one is open, nothing records
// while one is open, ...): a counter, so scopes nest, that the gate call reads as a field. The object is its
// own context manager; Python reads `depth` as a member (no call).
struct ScopeObject {
    PyObject_HEAD
    Py_ssize_t depth;
};

PyTypeObject* scope_type = nullptr;  // ProcessScope, kept to the end of the process

PyObject* scope_enter(PyObject* self, PyObject*) {
    ++reinterpret_cast<ScopeObject*>(self)->depth;
    Py_RETURN_NONE;
}

PyObject* scope_exit(PyObject* self, PyObject*) {
    --reinterpret_cast<ScopeObject*>(self)->depth;
    Py_RETURN_NONE;
}

PyMethodDef scope_methods[] = {
    {"__enter__", scope_enter, METH_NOARGS, "Open one scope."},
    {"__exit__", scope_exit, METH_VARARGS, "Close one scope (exceptions pass through)."},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef scope_members[] = {
    {"depth", T_PYSSIZET, offsetof(ScopeObject, depth), READONLY, "The number of scopes open."},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot scope_type_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(PyType_GenericNew)},
    {Py_tp_methods, scope_methods},
    {Py_tp_members, scope_members},
    {Py_tp_doc, const_cast<char*>("A process-wide switch on while at least one of its scopes is open: its own "
                                  "context manager, counting (scopes nest); depth is the number open.")},
    {0, nullptr},
};

PyType_Spec scope_type_spec = {"pytorvane._core.torvane.ProcessScope", sizeof(ScopeObject), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, scope_type_slots};

// What the hot path needs of the runtime's Python side, handed over once by
// the runtime module (see gate_call_context).
struct Context {
    nb::object globals;        // the runtime module's globals (it reads `global_backend` there)
    nb::object registry_type;  // the state registry class of native machines
    nb::object wrap_core;      // raw core tensor -> QTensor, under a backend keeping core tensors
    nb::object to_tensor;      // raw tensor -> QTensor, any backend
    nb::object keeping_core;   // the native backends' create_tensor
    nb::object apply_defined;  // the process scopes: gates apply on just-defined machines while open,
    nb::object no_history;     // nothing records while open
};

// Created once and kept to the end of the process: it holds Python objects
// only, which must not be released after the interpreter is gone.
Context* context = nullptr;

// Whether a functorch transform is active (torch's own check, a C function), handed over by the torch
// kernels' module; while unset or true, a torch route runs its `apply`, which handles the transforms.
PyObject* transforms_active = nullptr;  // kept to the end of the process, as the context

// What a torch machine's deferred gates need of torch besides its view (torch_view), handed over by the torch
// kernels' module (see gate_call_torch_deferral): its grad mode check. Unset: a torch machine applies each gate
// at its call.
PyObject* torch_grad_enabled = nullptr;  // kept to the end of the process, as the context

bool kernel_entry_usable() {
    if (!transforms_active) return false;
    PyObject* out = PyObject_CallNoArgs(transforms_active);
    if (!out) throw nb::python_error();
    const bool active = out != Py_False;
    Py_DECREF(out);
    return !active;
}

}  // namespace

Tensor foreign_angles(nb::handle params, int transforms_off) {
    if (!torch_view_ready() || !(transforms_off < 0 ? kernel_entry_usable() : transforms_off)) return Tensor();
    try {
        return torch_view(params);
    } catch (nb::python_error&) {
    } catch (const std::exception&) {
    }
    return Tensor();  // a tensor the core does not view (a dtype it lacks, a wrapper): kept as its object
}

namespace {

// An interned name, made once.
PyObject* name(const char* text) { return PyUnicode_InternFromString(text); }

// d[key] (borrowed), or null when missing.
PyObject* item(PyObject* d, PyObject* key) {
    PyObject* v = PyDict_GetItemWithError(d, key);
    if (!v && PyErr_Occurred()) throw nb::python_error();
    return v;
}

bool truthy(PyObject* v) {
    if (!v) return false;
    const int t = PyObject_IsTrue(v);
    if (t < 0) throw nb::python_error();
    return t;
}

nb::object checked(nb::object o) {
    if (!o.is_valid()) throw nb::python_error();
    return o;
}

nb::object attr(nb::handle obj, PyObject* attribute) {
    return checked(nb::steal(PyObject_GetAttr(obj.ptr(), attribute)));
}

// A scope of the runtime is open (its depth is above zero).
bool scope_open(nb::handle scope) { return reinterpret_cast<const ScopeObject*>(scope.ptr())->depth > 0; }

// Whether the gate's class defines a decomposition (asked only while the machine decomposes). Asked of the
// class: a miss on the gate itself would run the layer's __getattr__ hook.
bool decomposes(nb::handle gate) {
    static PyObject* const decomposition = name("_get_decomp_ops");
    // Looked up along the class's bases (the interpreter's type cache answers), no AttributeError made for
    // the many gates without one.
    return _PyType_Lookup(Py_TYPE(gate.ptr()), decomposition) != nullptr;
}

// Why a call is handed to the machine's Python side: the verdict's reason, an interned text that the
// machine's _apply_gate and the gate's _apply_to act on (see Operator._general_call).
struct Reasons {
    PyObject* own_flavour;     // a flavour applying, recording or switching gates its own way: it asks itself
    PyObject* decomposition;   // the machine decomposes and the gate's class defines a decomposition
    PyObject* assembly_text;   // the machine writes VeltorIR text
    PyObject* adjoint_angles;  // a gate of several angles recorded on an adjoint machine: refused there
    PyObject* foreign_state;   // a state the core does not hold (not the machine's registry's, or none)
    PyObject* no_angles;       // a parametric gate without angles: refused there
    PyObject* general;         // the route the gate compiled is not one the core runs
};
Reasons reasons;

// How far a gate call goes: judged only (nothing runs, no route compiled: the tests' probe), or run,
// compiling the route first where it is wanted (the gate call itself). The decision is the same in both.
enum class Mode { kProbe, kCompile };

// The number of decisions the gate call took (one a call): read by the benchmarks.
std::int64_t decisions = 0;

// The answer for a call the core takes once the gate's route is compiled for this placement (none yet,
// or one for another backend, grad switch, dagger flag, wires, hyper-parameters or placement).
PyObject* route_wanted_marker = nullptr;  // kept to the end of the process, as the context
nb::object route_wanted() { return nb::borrow(route_wanted_marker); }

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
const Names& names() {
    static const Names n;
    return n;
}

}  // namespace

PyObject* own_angles(PyObject* own) {
    PyObject* params = item(own, names().params);
    if (params) return params;
    PyObject* registered = item(own, names().parameters);
    return registered && PyDict_Check(registered) ? item(registered, names().params) : nullptr;
}

bool apply_defined_scope_open() { return context && scope_open(context->apply_defined); }
bool no_history_scope_open() { return context && scope_open(context->no_history); }

namespace {

// ---- A gate call: the facts read once, the decision, the executors ----------------------------------------

// Everything a gate call reads of Python, read once and held while the call runs (a read can run Python
// code: a class check, a switch's truth test, a wrapper, a hyper-parameter's __eq__, which may replace the
// entries they came from). Read in three stages, each only once the decision asks for it: the call (the
// gate's fields and angles, the machine's switches), the state (the buffer table or registry, the state
// object and its core tensor), the route (the angles' core tensor, the compiled route, and what the
// deferral queue asks of the angles and the grad mode).
struct Facts {
    enum Stage { kCall, kState, kRoute };
    nb::handle gate, machine, params_arg;
    Stage stage = kCall;
    // The call.
    bool readable = false;  // a machine, a gate with wires, the context, angles (if any) made rows
    const GateFields* fields = nullptr;
    nb::object own, m;      // the gate's and the machine's instance dicts
    nb::object ms_obj;
    MachineState* ms = nullptr;
    bool by_kernel = false;  // a torch machine: its gates run through their route's kernel
    bool on[MachineState::kSwitches] = {};
    bool decomposes = false, defining = false, recording = false, writing = false;
    nb::object params;  // the angles (None: none)
    long num_params = 0;
    nb::object kept;    // the replay of the parts the gate kept, where it fits this call (see read_kept_parts)
    // The state.
    nb::object buffers;
    bool buffers_fit = false;  // the buffer table is the flavour's: the native registry, or torch's dict
    nb::object state;          // None: none
    nb::object raw_obj;        // a native state's core tensor (invalid where it has none)
    // The route.
    Tensor p;                  // a native call's angles
    nb::object route_obj, backend;
    const CompiledRoute* compiled = nullptr;
    bool keep_route = true;    // false: compiled during a function transform, it serves this call only
    bool transforms_off = false;  // a torch call: no functorch transform is active
    // The deferral queue the flavour uses (null: none; a torch machine's also needs torch's hand-over).
    nb::object queue_obj;  // held: a run of the queue may replace the machine's
    PyGateTape* queue = nullptr;
    bool grad = false;          // gradients on
    bool angle_grad = false;    // the angles take a gradient
    bool angle_in_graph = false;  // a torch angle tensor computed in a graph (not a leaf)

    const Tensor& raw() const { return nb::cast<const Tensor&>(raw_obj); }
    const PyTapeGate& tape_gate() const { return nb::cast<const PyTapeGate&>(compiled->tape_gate); }
};

// What Operator._decomposition keeps for the core beside the parts it built (see _Building.replay), a tuple:
// the backend, the dagger flag, the wires, the angles' type, raw dtype, device and shape, whether they wrap a core
// tensor, the parts in the order they apply, and each part's angle source (None: left as it is; (column,
// negated): that column of the gate's angles, column -1 the angles themselves).
enum KeptField {
    kKeptBackend, kKeptDagger, kKeptWires, kKeptType, kKeptDtype, kKeptDevice, kKeptShape, kKeptWrapped, kKeptParts,
    kKeptSources, kKeptFields
};

// The parts the gate kept, where they were built at a call of its own angles in its present form (backend,
// dagger flag, wires) with angles of the present kind (type, dtype, device, shape: those angles passed the
// angle rule, and constants among the parts' angles are placed and shaped for them).
void read_kept_parts(Facts& f) {
    static PyObject* const kept_name = name("_decomposition_parts");
    static PyObject* const dtype_name = name("dtype");
    static PyObject* const device_name = name("device");
    static PyObject* const shape_name = name("shape");
    PyObject* kept = item(f.own.ptr(), kept_name);
    if (!kept || !PyTuple_Check(kept) || PyTuple_GET_SIZE(kept) != 3) return;
    const nb::object replay = nb::borrow(PyTuple_GET_ITEM(kept, 2));  // held: reads below may run Python code
    if (!PyTuple_Check(replay.ptr()) || PyTuple_GET_SIZE(replay.ptr()) != kKeptFields) return;
    const auto field = [&](int i) { return PyTuple_GET_ITEM(replay.ptr(), i); };
    if (field(kKeptBackend) != item(context->globals.ptr(), names().global_backend)) return;
    if ((field(kKeptDagger) == Py_True) != f.fields->use_dagger) return;
    PyObject* wires = field(kKeptWires);
    if (!PyTuple_Check(wires) || size_t(PyTuple_GET_SIZE(wires)) != f.fields->wires.size()) return;
    for (size_t i = 0; i < f.fields->wires.size(); ++i) {
        const long long w = PyLong_AsLongLong(PyTuple_GET_ITEM(wires, Py_ssize_t(i)));
        if (w == -1 && PyErr_Occurred()) throw nb::python_error();
        if (w != f.fields->wires[i]) return;
    }
    if ((PyObject*) Py_TYPE(f.params.ptr()) != field(kKeptType)) return;
    if (!f.params.is_none()) {
        const nb::object raw = field(kKeptWrapped) == Py_True ? attr(f.params, names().data) : f.params;
        if (field(kKeptWrapped) == Py_True && !nb::isinstance<Tensor>(raw)) return;
        for (auto [attribute, value] : {std::pair{dtype_name, field(kKeptDtype)}, {device_name, field(kKeptDevice)},
                                        {shape_name, field(kKeptShape)}}) {
            const int same = PyObject_RichCompareBool(attr(raw, attribute).ptr(), value, Py_EQ);
            if (same < 0) throw nb::python_error();
            if (!same) return;
        }
    }
    f.kept = replay;
}

void read_call(Facts& f, bool call_rows) {
    const Names& k = names();
    if (!context || (!f.params_arg.is_none() && !call_rows) || f.machine.is_none()) return;
    f.fields = gate_fields_of(f.gate);
    if (!f.fields || !f.fields->has_wires) return;
    f.readable = true;
    f.own = checked(nb::steal(PyObject_GenericGetDict(f.gate.ptr(), nullptr)));
    f.m = checked(nb::steal(PyObject_GenericGetDict(f.machine.ptr(), nullptr)));
    PyObject* state_obj = item(f.m.ptr(), k.machine_state);
    f.ms = state_obj ? machine_state_of(state_obj) : nullptr;
    if (!f.ms) return;
    f.ms_obj = nb::borrow(state_obj);
    f.by_kernel = f.ms->kind == MachineState::kTorch;
    // Each switch read just before its truth is taken: one that is not plain runs Python code (its
    // __bool__), which may replace the others.
    for (int i = 0; i < MachineState::kSwitches; ++i) f.on[i] = f.ms->switches[i].on();
    bool decompose_on = f.on[MachineState::kDecompose];
    if (f.ms->run_by_core() || f.by_kernel) {
        f.defining = MachineState::defines_with(f.on[MachineState::kJustDefined]);
        f.recording = MachineState::records_with(f.on[MachineState::kSaveHistory],
                                                 f.on[MachineState::kJustDefined], f.on[MachineState::kInMeasure]);
    } else {
        // A flavour of its own may answer whether it only defines gates, records them or decomposes them its
        // own way: asked through its getters, the gate's rules below then being the same for every flavour.
        static PyObject* const just_defined = name("get_just_defined");
        static PyObject* const records_ops = name("records_ops");
        static PyObject* const enable_decompose = name("get_enable_decompose");
        const auto ask = [&](PyObject* getter) {
            return truthy(checked(nb::steal(PyObject_CallMethodNoArgs(f.machine.ptr(), getter))).ptr());
        };
        f.defining = ask(just_defined);
        f.recording = ask(records_ops);
        decompose_on = ask(enable_decompose);
    }
    f.writing = MachineState::writes_with(f.on[MachineState::kSaveIr], f.on[MachineState::kInMeasure]);
    f.decomposes = decompose_on && decomposes(f.gate);
    PyObject* params = f.params_arg.is_none() ? own_angles(f.own.ptr()) : f.params_arg.ptr();
    f.params = nb::borrow(params ? params : Py_None);
    const nb::object num = attr(f.gate, k.num_params);
    f.num_params = PyLong_AsLong(num.ptr());
    if (f.num_params == -1 && PyErr_Occurred()) throw nb::python_error();
    if (f.decomposes && f.params_arg.is_none() && (f.ms->run_by_core() || f.by_kernel)) read_kept_parts(f);
}

// A native machine keeps its state in the state registry, linked into its machine state; a torch machine
// as a plain entry of torch's own buffer table, which torch's constructor and state loading replace, so it
// is read where torch keeps it. A machine holding only part of the register (a shard) compiles its
// records against a stand-in of the whole, its `_tape_template()` where it gives one, as the route was
// (see Operator._defined_tape_gate).
void read_state(Facts& f) {
    const Names& k = names();
    f.stage = Facts::kState;
    const MachineState& ms = *f.ms;
    PyObject* buffers = ms.registry.is_none() ? item(f.m.ptr(), k.buffers) : ms.registry.ptr();
    if (!buffers) return;
    f.buffers = nb::borrow(buffers);
    const bool in_registry = (PyObject*) Py_TYPE(buffers) == context->registry_type.ptr();
    f.buffers_fit = f.by_kernel ? !in_registry && PyDict_Check(buffers) : in_registry;
    if (!f.buffers_fit) return;
    // (The refusal of several angles on an adjoint machine came before: no stand-in is made for it.)
    if (f.defining && ms.kind == MachineState::kPartial)
        f.state = checked(nb::steal(PyObject_CallMethodObjArgs(f.machine.ptr(), k.tape_template, nullptr)));
    if (!f.state.is_valid() || f.state.is_none()) {
        PyObject* state = item(buffers, k.states);
        f.state = nb::borrow(state ? state : Py_None);
    }
    if (f.by_kernel || f.state.is_none()) return;
    static const PyTypeObject* core_tensor = (PyTypeObject*) nb::type<Tensor>().ptr();
    f.raw_obj = nb::steal(PyObject_GetAttr(f.state.ptr(), k.data));
    if (!f.raw_obj.is_valid()) PyErr_Clear();
    else if (Py_TYPE(f.raw_obj.ptr()) != core_tensor) f.raw_obj = nb::object();
}

// The compiled route, where it was compiled for this placement: none yet, or one for another backend,
// grad switch, dagger flag, wires, hyper-parameters or placement, is wanted (compiled null).
void read_route(Facts& f) {
    const Names& k = names();
    f.compiled = nullptr;
    PyObject* route_obj = item(f.own.ptr(), k.route);
    if (!route_obj) return;
    const GateRoute* route = gate_route_of(route_obj);
    if (!route)
        throw TypeError(std::string("gate call: the gate's _compiled_route must be a GateRoute, got a ") +
                        py_type_name(route_obj));
    PyObject* backend = item(context->globals.ptr(), k.global_backend);
    if (!backend) return;
    f.route_obj = nb::borrow(route_obj);
    f.backend = nb::borrow(backend);
    if (!route->fits(backend, f.ms->grad_switch, *f.fields)) return;
    // The compiled route is immutable and held by the gate route, itself held here.
    const CompiledRoute* compiled = compiled_route_of(route->compiled);
    if (!compiled) return;
    const bool here = f.by_kernel ? route->placed_here(f.state, f.params)
                                  : PyBytes_Check(route->placement.ptr()) && placed_as(route->placement, f.raw(), f.p);
    if (here) f.compiled = compiled;
}

// The angles' core tensor, the route, and what the deferral queue asks of the grad mode and the angles.
void read_run(Facts& f) {
    f.stage = Facts::kRoute;
    if (!f.by_kernel) f.p = raw_params(f.params);
    read_route(f);
    if (f.by_kernel) f.transforms_off = kernel_entry_usable();
    // A torch machine defers only with what its queue needs of torch handed over; a gate only defined is
    // recorded, and never waits.
    if (f.defining || f.ms->deferred.is_none() || (f.by_kernel && (!torch_grad_enabled || !torch_view_ready()))) return;
    f.queue_obj = f.ms->deferred;
    f.queue = nb::inst_ptr<PyGateTape>(f.queue_obj);
    if (!f.by_kernel) {
        f.grad = is_grad_enabled();
        f.angle_grad = f.p.defined() && f.p.requires_grad();
        return;
    }
    f.grad = truthy(checked(nb::steal(PyObject_CallNoArgs(torch_grad_enabled))).ptr());
    if (f.grad && !f.params.is_none()) {
        f.angle_grad = truthy(attr(f.params, names().requires_grad).ptr());
        if (f.angle_grad) {
            // (Angles without a graph node of torch's are not held either.)
            const nb::object node = nb::steal(PyObject_GetAttr(f.params.ptr(), names().grad_fn));
            if (!node.is_valid()) PyErr_Clear();
            f.angle_in_graph = !node.is_valid() || !node.is_none();
        }
    }
}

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
        kRun,        // run on the core: the native kernel, or the torch route's kernel
    };
    Act act;
    PyObject* reason = nullptr;
    bool flush = false;  // kRun, kQueue: the queue runs first (the state, and only it, is read again)
};

Verdict python_path(PyObject* reason) { return {Verdict::kPython, reason}; }

// Where a gate the core runs goes (see decide): the deferral rule.
Verdict deferral(const Facts& f) {
    using V = Verdict;
    const MachineState* ms = f.ms;
    // Deferred execution (see the runtime's state registry), one rule for both flavours: a gate the queue
    // can hold joins it (its angles copied; every check the call can fail is behind it) when the queue holds
    // gates of its grad mode and has room; any other gate runs the waiting ones first.
    //   native: a gate that records nothing, called with gradients off; with gradients on, a gate the
    //     adjoint sweep differentiates (a matrix, at most one angle column) on a state that records nothing
    //     joins a queue of such gates holding the angle tensor that takes the gradient (the queue then runs
    //     as one recorded node, GateTape.run_grad); such a queue starts with a gate whose angle takes one.
    //   torch: a gate that records nothing, whose route has a gate for the queue, on a state only the machine
    //     holds, outside a function transform, its angle tensor a leaf where it takes a gradient (a tensor of
    //     a graph could change before the run).
    if (f.queue) {
        const bool empty = f.queue->entries.empty();
        // Whether the queue holds the gate, were it `empty` and the state `private` to the machine.
        const auto holds = [&](bool empty, bool state_private) {
            if (f.by_kernel)
                return !f.recording && f.transforms_off && !f.compiled->queued.is_none() && state_private &&
                       !f.angle_in_graph;
            const TapeGate& g = *f.tape_gate().gate;
            const bool sweepable = g.kernel != TapeGate::Kernel::Opaque && g.sweepable() &&
                                   !f.raw().requires_grad() &&
                                   (!f.angle_grad || (g.dentry.defined() && f.p.dim() == 2 && f.p.size(1) == 1));
            return !f.recording && (!f.grad || (sweepable && (f.angle_grad || !empty)));
        };
        if (holds(empty, ms->private_state.is(f.state)) && (empty || f.queue->grad == f.grad) &&
            f.queue->entries.size() < MachineState::kDeferLimit)
            return {V::kQueue};
        // The waiting gates run first (leaving the queue empty and the state the machine's own); the gate then
        // starts the queue anew where it can.
        if (!empty) return {holds(true, true) ? V::kQueue : V::kRun, nullptr, true};
    }
    return {V::kRun};
}

// What happens when a gate is called, in order; the one place each rule of a call is written (the Python
// path acts on the reason it is handed, see Operator._general_call). Pure: it reads the facts only, whoever
// asks, and is asked again where it needs a later stage of them, or once a wanted route is compiled.
Verdict decide(const Facts& f) {
    using V = Verdict;
    if (!f.readable) return python_path(reasons.general);
    const MachineState* ms = f.ms;
    if (!ms) return python_path(reasons.own_flavour);
    // The gate's rules, the same on every flavour: a parametric gate without angles is refused; a gate the
    // machine decomposes runs its parts instead (those it kept for its present form here); a gate of several
    // angles recorded on an adjoint machine is refused (its parts would have one each).
    if (f.num_params && f.params.is_none()) return python_path(reasons.no_angles);
    if (f.decomposes) return f.kept.is_valid() ? Verdict{V::kParts} : python_path(reasons.decomposition);
    if (ms->refuses_angles(f.num_params, f.recording)) return python_path(reasons.adjoint_angles);
    if (!ms->run_by_core() && !f.by_kernel) return python_path(reasons.own_flavour);
    // VeltorIR text is written by the Python path.
    if (f.writing) return python_path(reasons.assembly_text);
    if (f.defining && !f.recording) return {V::kSkip};
    if (f.stage < Facts::kState) return {V::kRead};
    if (!f.buffers_fit) return python_path(reasons.foreign_state);
    if (f.state.is_none() || (!f.by_kernel && !f.raw_obj.is_valid())) return python_path(reasons.foreign_state);
    if (f.stage < Facts::kRoute) return {V::kRead};
    if (!f.compiled) return {V::kCompile};
    // Only routes the core runs directly run on a native machine.
    if (!f.by_kernel && !f.compiled->direct) return python_path(reasons.general);
    if (f.defining) return {V::kRecord};
    return deferral(f);
}

// ---- The executors -----------------------------------------------------------------------------------------

void forget_route(const Facts& f) {
    if (!f.keep_route && PyDict_DelItem(f.own.ptr(), names().route) != 0) PyErr_Clear();
}

// The gate joins the queue, its angles copied now (a torch tensor through DLPack) and, where they take a
// gradient, the angle tensor itself.
void queue_gate(const Facts& f) {
    PyGateTape& queue = *f.queue;
    Tensor angles;
    if (f.by_kernel && !f.params.is_none()) {
        angles = clone_contiguous(torch_view(f.params));
    } else if (f.p.defined()) {
        angles = clone_contiguous(f.p);
    }
    const bool keep = f.grad && f.angle_grad;
    const nb::object kept = !keep ? nb::none() : f.by_kernel ? f.params : nb::cast(f.p);
    if (queue.entries.empty()) queue.grad = f.grad;
    queue.append(nb::cast<const PyTapeGate&>(f.by_kernel ? f.compiled->queued : f.compiled->tape_gate), angles,
                 kept);
}

// The waiting gates run (through the registry, which owns the queue); what the run changed is read again:
// the state, and the queue (a torch run's node keeps the one it ran, and the machine takes a new one).
void refresh_state(Facts& f);

void flush(Facts& f) {
    checked(nb::steal(PyObject_CallMethodObjArgs(f.buffers.ptr(), names().settle, nullptr)));
    refresh_state(f);
}

// The state, and the queue, as a run of the queue or of the gates before this one left them.
void refresh_state(Facts& f) {
    const Names& k = names();
    f.queue_obj = f.by_kernel && (!torch_grad_enabled || !torch_view_ready()) ? nb::none() : f.ms->deferred;
    f.queue = f.queue_obj.is_none() ? nullptr : nb::inst_ptr<PyGateTape>(f.queue_obj);
    PyObject* state = item(f.buffers.ptr(), k.states);
    f.state = nb::borrow(state ? state : Py_None);
    if (f.by_kernel) return;
    f.raw_obj = checked(nb::steal(PyObject_GetAttr(f.state.ptr(), k.data)));
    if (!nb::isinstance<Tensor>(f.raw_obj)) throw TypeError("gate call: the machine's state is no longer a core tensor");
}

// Recording: onto the machine's tape, or, for the run's first record, through the machine (it starts the tape).
// A torch machine's entry keeps its angle tensor as it is (see entry_angles).
void record(const Facts& f) {
    if (!f.recording) return;
    const nb::object tape_obj = f.ms->tape;
    if (!tape_obj.is_none()) {
        const PyTapeGate& gate = f.tape_gate();
        const Tensor angles = f.by_kernel ? entry_angles(gate, f.params, f.transforms_off) : f.p;
        nb::inst_ptr<PyGateTape>(tape_obj)->append(gate, angles, f.params);
        return;
    }
    checked(nb::steal(PyObject_CallMethodObjArgs(f.machine.ptr(), names().record_gate, f.compiled->tape_gate.ptr(),
                                                 f.params.ptr(), nullptr)));
}

// A torch machine's gate: the route's kernel checks everything before it makes the new state; its own
// entry, where the route holds one, needs no check the placement did not make.
void run_kernel(const Facts& f) {
    const Names& k = names();
    const bool entry_usable = !f.compiled->kernel.is_none() && f.transforms_off;
    const nb::object apply = entry_usable ? f.compiled->kernel : f.compiled->apply;
    const nb::object new_state =
        checked(nb::steal(PyObject_CallFunctionObjArgs(apply.ptr(), f.state.ptr(), f.params.ptr(), nullptr)));
    record(f);  // before the state changes: a refused record leaves the machine as it was
    // A new state of the old one's kind replaces it in the buffer entry, as the machine would store it.
    if (Py_TYPE(new_state.ptr()) == Py_TYPE(f.state.ptr())) {
        // A machine deferring its gates keeps its state in its registry, whose entry the core writes as is.
        const bool deferring = !f.ms->deferred.is_none();
        if ((deferring ? PyDict_SetItem(f.buffers.ptr(), k.states, new_state.ptr())
                       : PyObject_SetItem(f.buffers.ptr(), k.states, new_state.ptr())) != 0)
            throw nb::python_error();
        if (deferring) f.ms->took_state(f.state, new_state);
    } else if (PyObject_SetAttr(f.machine.ptr(), k.states, new_state.ptr()) != 0) {
        throw nb::python_error();
    }
}

// A new core tensor as `backend` (a native one) makes its tensors.
nb::object backend_tensor(nb::handle backend, Tensor t) {
    const nb::object create = attr(backend, names().create_tensor);
    nb::object wrapped = nb::cast(std::move(t));
    return create.is(context->keeping_core) ? context->wrap_core(wrapped) : context->to_tensor(wrapped);
}

// A native machine's gate: the kernel checks everything before it writes, into a state only the machine
// holds where it can.
void run_native(const Facts& f) {
    const Tensor& raw = f.raw();
    const bool in_place = f.ms->private_state.is(f.state);
    Tensor out = run_sized(raw.numel(), [&] { return f.tape_gate().gate->apply(raw, f.p, in_place); });
    const bool same = out.impl == raw.impl;
    const nb::object new_state = same ? f.state : backend_tensor(f.backend, std::move(out));
    record(f);
    if (same && in_place) return;  // written into a state only the machine holds: it stays so
    if (PyDict_SetItem(f.buffers.ptr(), names().states, new_state.ptr()) != 0) throw nb::python_error();
    f.ms->took_state(f.state, new_state);
}

nb::object gate_call_parts(nb::handle ops, nb::handle machine);

// The angles of a kept part as its source (see KeptField) gives them of the gate's angles `params`: the same
// tensors the decomposition makes of them (on their graph, a column as the backend's columns gives it).
nb::object part_angles(const Facts& f, PyObject* source) {
    static PyObject* const negative = name("neg");
    long column = -1;
    int negated = 0;
    if (!PyArg_ParseTuple(source, "lp", &column, &negated)) throw nb::python_error();
    if (column >= f.num_params) throw IndexError("gate call: a kept part's angle column is out of range");
    if (PyTuple_GET_ITEM(f.kept.ptr(), kKeptWrapped) != Py_True) {
        // Another library's tensor (torch's): its own methods, which are C functions, as the backend calls them.
        nb::object angles = column < 0 ? f.params
                                       : checked(nb::steal(PyObject_CallMethod(f.params.ptr(), "narrow", "iii", 1,
                                                                               int(column), 1)));
        return negated ? checked(nb::steal(PyObject_CallMethodNoArgs(angles.ptr(), negative))) : angles;
    }
    if (column < 0 && !negated) return f.params;
    Tensor angles = raw_params(f.params);
    if (column >= 0) {
        IndexEntry all, one;
        all.kind = one.kind = IndexEntry::Kind::Slice;
        one.start = column;
        one.stop = column + 1;
        one.has_start = one.has_stop = true;
        const IndexEntry entries[] = {all, one};
        angles = select_ndim(angles, entries);
    }
    if (negated) angles = neg(angles);
    return backend_tensor(PyTuple_GET_ITEM(f.kept.ptr(), kKeptBackend), std::move(angles));
}

// The parts the gate kept run instead of it, given this call's angles first (the decomposition is not
// built again): as one step (gate_call_parts), every part decided before any acts. A call that only records
// changes the run's tape alone, whose length before it puts back what the parts wrote should one fail
// while acting; a call applying them, one recording the run's first gate (through the machine) or one a
// part of which takes the Python path, goes through the gate's _run_decomposition, which keeps what a
// rewind needs.
void run_kept_parts(const Facts& f) {
    static PyObject* const run_decomposition = name("_run_decomposition");
    const nb::object parts = nb::borrow(PyTuple_GET_ITEM(f.kept.ptr(), kKeptParts));
    PyObject* sources = PyTuple_GET_ITEM(f.kept.ptr(), kKeptSources);
    if (!PyTuple_Check(parts.ptr()) || !PyTuple_Check(sources) ||
        PyTuple_GET_SIZE(parts.ptr()) != PyTuple_GET_SIZE(sources))
        throw TypeError("gate call: a gate's kept parts do not match their angle sources");
    // Every angle made before any is set: a part refusing them leaves the others as they were.
    std::vector<nb::object> angles(size_t(PyTuple_GET_SIZE(sources)));
    for (size_t i = 0; i < angles.size(); ++i) {
        PyObject* source = PyTuple_GET_ITEM(sources, Py_ssize_t(i));
        if (source != Py_None) angles[i] = part_angles(f, source);
    }
    for (size_t i = 0; i < angles.size(); ++i) {
        if (!angles[i].is_valid()) continue;
        PyObject* part = PyTuple_GET_ITEM(parts.ptr(), Py_ssize_t(i));
        const nb::object own = checked(nb::steal(PyObject_GenericGetDict(part, nullptr)));
        if (PyDict_SetItem(own.ptr(), names().params, angles[i].ptr()) != 0) throw nb::python_error();
    }
    if (f.defining && (!f.recording || !f.ms->tape.is_none())) {
        const nb::object tape = f.ms->tape;  // held: the mark is its length
        PyGateTape* entries = tape.is_none() ? nullptr : nb::inst_ptr<PyGateTape>(tape);
        const size_t mark = entries ? entries->entries.size() : 0;
        try {
            if (gate_call_parts(parts, f.machine).is_none()) return;
        } catch (...) {
            if (entries) {
                const nb::object truncate = tape.attr("truncate");
                truncate(mark);
            }
            throw;
        }
    }
    const nb::object ops = checked(nb::steal(PySequence_List(parts.ptr())));
    checked(nb::steal(
        PyObject_CallMethodObjArgs(f.gate.ptr(), run_decomposition, ops.ptr(), f.machine.ptr(), nullptr)));
}

// The verdict of a call whose facts `f` hold the gate, the machine and the angles: the facts read as the
// decision asks for them and, in Mode::kCompile, a wanted route compiled through the gate
// (_compile_wanted_route), after which only the route is read again. kCompile: a route is wanted (the
// probe). `call_rows`: see gate_call.
Verdict decided(Facts& f, Mode mode, bool call_rows) {
    read_call(f, call_rows);
    Verdict v = decide(f);
    if (v.act == Verdict::kRead) {
        read_state(f);
        v = decide(f);
    }
    if (v.act == Verdict::kRead) {
        read_run(f);
        v = decide(f);
    }
    if (v.act != Verdict::kCompile || mode != Mode::kCompile) return v;
    // Compiled against the state (or, for a record of a machine holding part of the register, its
    // stand-in). None: refused in just-defined mode, where the Python path records the gate without a
    // compiled one.
    const nb::object made = checked(nb::steal(PyObject_CallMethodObjArgs(
        f.gate.ptr(), names().compile, f.machine.ptr(), f.params_arg.ptr(), nullptr)));
    if (made.is_none()) return python_path(reasons.general);
    f.keep_route = made.ptr() == Py_True;
    f.own = checked(nb::steal(PyObject_GenericGetDict(f.gate.ptr(), nullptr)));
    read_route(f);
    v = decide(f);
    return v.act == Verdict::kCompile ? python_path(reasons.general) : v;
}

// Acting on a verdict the core carries out (record, queue, run; the queue run first where it says so).
void act(Facts& f, const Verdict& v) {
    if (v.flush) flush(f);
    switch (v.act) {
        case Verdict::kSkip: break;
        case Verdict::kParts: run_kept_parts(f); break;
        case Verdict::kRecord: record(f); break;
        case Verdict::kQueue:
            if (f.queue) {
                queue_gate(f);
                break;
            }
            [[fallthrough]];  // (the run let the machine apply its gates at once)
        default:
            if (f.by_kernel) run_kernel(f);
            else run_native(f);
    }
    forget_route(f);
}

// One gate call: decided once, then acted on. Mode::kCompile compiles a wanted route first and answers
// None when done, else the reason (a text) of the Python path, having changed nothing. In Mode::kProbe the
// call is only judged, by the same decision: True where the core would apply it (or queue it) now, False
// where it would not (it takes the Python path, or only records or does nothing: just-defined mode),
// ROUTE_WANTED where it would once the route is compiled; nothing is compiled, recorded, queued or written.
// `params_arg`: None for the gate's own angles; with `call_rows`, the angles given at the call, made rows
// by the runtime (Operator._call_params); angles not made rows take the Python path.
nb::object gate_call(nb::handle gate, nb::handle params_arg, nb::handle machine, Mode mode,
                     bool call_rows = false) {
    ++decisions;
    Facts f;
    f.gate = gate;
    f.machine = machine;
    f.params_arg = params_arg;
    const Verdict v = decided(f, mode, call_rows);
    if (mode == Mode::kProbe) {
        if (v.act == Verdict::kCompile) return route_wanted();
        return nb::bool_(v.act != Verdict::kPython && v.act != Verdict::kParts && !f.defining);
    }
    if (v.act == Verdict::kPython) return nb::borrow(v.reason);
    act(f, v);
    return nb::none();
}

// ---- Calling a gate: gate(params=None, q_machine=None) ----------------------------------------------------
//
// The gate classes' __call__ is the slot wrapper of GateCall's tp_call, so CPython calls gate_call_slot
// directly (no Python frame, no lookup of __call__, no repacking of the arguments). The common case runs in
// gate_call; any call gate_call does not take goes to q_machine._apply_gate(gate, params), as
// gate.forward(params, q_machine) would send it.

// A failure of the core raised as a bound core function raises it, through nanobind's translation (the
// tp_call slot is outside nanobind's dispatch).
thread_local std::exception_ptr pending_error;
PyObject* reraise_function = nullptr;  // kept to the end of the process, as the context

PyObject* raise_pending(std::exception_ptr error) {
    pending_error = std::move(error);
    PyObject* out = PyObject_CallNoArgs(reraise_function);
    pending_error = nullptr;
    Py_XDECREF(out);
    return nullptr;
}

// Binds (params, q_machine) from a call's arguments as a Python function
// `def __call__(self, params=None, q_machine=None)` would, with its messages.
bool bind_call_arguments(PyObject* self, PyObject* args, PyObject* kwargs, PyObject* (&argv)[2]) {
    static PyObject* const keywords[2] = {PyUnicode_InternFromString("params"),
                                          PyUnicode_InternFromString("q_machine")};
    const char* cls = Py_TYPE(self)->tp_name;
    const Py_ssize_t given = PyTuple_GET_SIZE(args);
    if (given > 2) {
        PyErr_Format(PyExc_TypeError, "%s.__call__() takes from 1 to 3 positional arguments but %zd were given",
                     cls, given + 1);
        return false;
    }
    argv[0] = argv[1] = Py_None;
    for (Py_ssize_t i = 0; i < given; ++i) argv[i] = PyTuple_GET_ITEM(args, i);
    if (!kwargs) return true;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
        int slot = key == keywords[0] ? 0 : key == keywords[1] ? 1 : -1;
        for (int k = 0; slot < 0 && k < 2; ++k) {
            const int eq = PyObject_RichCompareBool(key, keywords[k], Py_EQ);
            if (eq < 0) return false;
            if (eq) slot = k;
        }
        if (slot < 0) {
            PyErr_Format(PyExc_TypeError, "%s.__call__() got an unexpected keyword argument '%S'", cls, key);
            return false;
        }
        if (slot < given) {
            PyErr_Format(PyExc_TypeError, "%s.__call__() got multiple values for argument '%S'", cls, key);
            return false;
        }
        argv[slot] = value;
    }
    return true;
}

PyObject* gate_call_slot(PyObject* self, PyObject* args, PyObject* kwargs) {
    // The Python path, by name: only for a call gate_call does not take.
    static PyObject* const forward = PyUnicode_InternFromString("forward");
    static PyObject* const apply_gate = PyUnicode_InternFromString("_apply_gate");
    PyObject* argv[2];
    if (!bind_call_arguments(self, args, kwargs, argv)) return nullptr;
    // Held: the dict holding them may change while the call runs Python code.
    const nb::object params = nb::borrow(argv[0]), machine = nb::borrow(argv[1]);
    // What forward would do, asked of the machine directly (forward itself refuses a call without one).
    if (machine.is_none()) return PyObject_CallMethodObjArgs(self, forward, params.ptr(), machine.ptr(), nullptr);
    // Angles given at the call are made rows on the Python path first, which then asks the core once.
    if (!params.is_none()) return PyObject_CallMethodObjArgs(machine.ptr(), apply_gate, self, params.ptr(), nullptr);
    nb::object verdict;
    try {
        verdict = gate_call(self, params, machine, Mode::kCompile);
        if (verdict.is_none()) return verdict.release().ptr();
    } catch (nb::python_error& e) {
        e.restore();
        return nullptr;
    } catch (...) {
        return raise_pending(std::current_exception());
    }
    // The machine acts on the verdict's reason (a flavour of its own, too: it is not asked again).
    return PyObject_CallMethodObjArgs(machine.ptr(), apply_gate, self, params.ptr(), verdict.ptr(), nullptr);
}

// The parts of a decomposition (`ops`, in the order they apply) called on `machine` as one step: each part
// is decided once, all before any acts, so a part that takes the Python path or refuses does so having
// changed nothing (the verdict's reason, or the error, is the answer); a part the machine decomposes in
// turn is replaced by its own parts (Operator._decomposition), decided in its place. Then each acts on its
// verdict in turn, the state and the queue read again as the parts before it left them, and with them
// where the part goes beside the state (the deferral rule). None when done.
nb::object gate_call_parts(nb::handle ops, nb::handle machine) {
    static PyObject* const k_decomposition = name("_decomposition");
    // A flavour of its own applies the parts one by one, each decided at its call.
    const nb::object m = checked(nb::steal(PyObject_GenericGetDict(machine.ptr(), nullptr)));
    PyObject* state_obj = item(m.ptr(), names().machine_state);
    const MachineState* ms = state_obj ? machine_state_of(state_obj) : nullptr;
    if (!ms || (!ms->run_by_core() && ms->kind != MachineState::kTorch)) return nb::borrow(reasons.own_flavour);
    const nb::object seq = checked(nb::steal(PySequence_Fast(ops.ptr(), "gate_call_parts: ops must be a sequence")));
    std::vector<nb::object> todo;  // the parts to decide, in order; held (a nested decomposition makes new ones)
    for (Py_ssize_t i = PySequence_Fast_GET_SIZE(seq.ptr()); i-- > 0;)
        todo.push_back(nb::borrow(PySequence_Fast_GET_ITEM(seq.ptr(), i)));
    std::vector<nb::object> held;
    std::vector<Facts> parts;
    std::vector<Verdict> verdicts;
    while (!todo.empty()) {
        const nb::object op = std::move(todo.back());
        todo.pop_back();
        // A part called its own way (a forward or __call__ of its own) is the Python path's.
        if (Py_TYPE(op.ptr())->tp_call != gate_call_slot) return nb::borrow(reasons.general);
        ++decisions;
        Facts f;
        f.gate = op;
        f.machine = machine;
        f.params_arg = nb::none();
        const Verdict v = decided(f, Mode::kCompile, false);
        // (Kept parts of a part are decided here, with the others, as the part's decomposition gives them.)
        if (v.act == Verdict::kParts || (v.act == Verdict::kPython && v.reason == reasons.decomposition)) {
            const nb::object inner = checked(nb::steal(PyObject_CallMethodObjArgs(op.ptr(), k_decomposition, nullptr)));
            if (inner.is_none()) return nb::borrow(reasons.decomposition);  // applied whole: the Python path's
            const nb::object list = checked(nb::steal(PySequence_Fast(inner.ptr(), "a decomposition is a sequence")));
            for (Py_ssize_t i = PySequence_Fast_GET_SIZE(list.ptr()); i-- > 0;)
                todo.push_back(nb::borrow(PySequence_Fast_GET_ITEM(list.ptr(), i)));
            continue;
        }
        if (v.act == Verdict::kPython) return nb::borrow(v.reason);
        held.push_back(op);
        parts.push_back(std::move(f));
        verdicts.push_back(v);
    }
    for (size_t i = 0; i < parts.size(); ++i) {
        Facts& f = parts[i];
        if (i && (verdicts[i].act == Verdict::kRun || verdicts[i].act == Verdict::kQueue)) {
            refresh_state(f);
            verdicts[i] = deferral(f);
        }
        act(f, verdicts[i]);
    }
    return nb::none();
}

// ---- The gate object: its fields (GateFields) in the object itself ------------------------------------------

struct GateObject {
    PyObject_HEAD
    GateFields fields;
};

PyTypeObject* gate_type = nullptr;  // GateCall, kept to the end of the process

GateFields& fields(PyObject* self) { return reinterpret_cast<GateObject*>(self)->fields; }

PyObject* gate_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    try {
        new (&fields(self)) GateFields();
        fields(self).hyper = nb::dict();
    } catch (...) {
        Py_DECREF(self);
        return raise_pending(std::current_exception());
    }
    return self;
}

int gate_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(fields(self).hyper.ptr());  // may hold tensors, or the gate itself
    return 0;
}

int gate_clear(PyObject* self) {
    fields(self).hyper = nb::object();
    return 0;
}

void gate_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    fields(self).~GateFields();
    type->tp_free(self);
    Py_DECREF(type);
}

// The getters and setters of the fields: Python's view of them, as the gate's attributes.
template <class F>
PyObject* guarded(F&& f) {
    try {
        return f();
    } catch (nb::python_error& e) {
        e.restore();
        return nullptr;
    } catch (...) {
        return raise_pending(std::current_exception());
    }
}

int setter_result(PyObject* out) {
    if (!out) return -1;
    Py_DECREF(out);
    return 0;
}

// The one rule for a gate's wires, on every path that sets them: integral numbers (an int, or anything with
// __index__: a float is refused, never truncated), a sequence of them or, where `one` allows, one alone (as a
// constructor takes it; the field itself is set to a sequence).
std::vector<int64_t> wire_list(PyObject* value, bool one) {
    const auto refuse = [](PyObject* item) {
        return TypeError("Argument 'wires' has incorrect type (expected int, got " + py_type_name(item) + ")");
    };
    const auto number = [&](PyObject* w) {
        const nb::object index = nb::steal(PyNumber_Index(w));
        if (!index.is_valid()) {
            PyErr_Clear();
            throw refuse(w);
        }
        int overflow = 0;
        const int64_t out = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
        if (out == -1 && PyErr_Occurred()) throw nb::python_error();
        if (overflow) throw ValueError("a gate's wire number is out of range");
        return out;
    };
    std::vector<int64_t> wires;
    if (one && PyIndex_Check(value)) {
        wires.push_back(number(value));
        return wires;
    }
    if (PyFloat_Check(value) || PyComplex_Check(value) || PyUnicode_Check(value) || PyBytes_Check(value) ||
        !PySequence_Check(value))
        throw refuse(value);
    const nb::object seq = nb::steal(PySequence_Fast(value, "a gate's wires are a sequence of ints"));
    if (!seq.is_valid()) throw nb::python_error();
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.ptr()); ++i)
        wires.push_back(number(PySequence_Fast_GET_ITEM(seq.ptr(), i)));
    return wires;
}

nb::list wire_objects(const std::vector<int64_t>& wires) {
    nb::list out;
    for (int64_t w : wires) out.append(w);
    return out;
}

PyObject* get_wires(PyObject* self, void*) {
    return guarded([&] {
        const GateFields& f = fields(self);
        if (!f.has_wires) return nb::none().release().ptr();
        return wire_objects(f.wires).release().ptr();
    });
}

int set_wires(PyObject* self, PyObject* value, void*) {
    return setter_result(guarded([&] {
        GateFields& f = fields(self);
        if (!value) throw TypeError("a gate's wires cannot be deleted (set None)");
        if (value == Py_None) {
            f.wires.clear();
            f.has_wires = false;
            return nb::none().release().ptr();
        }
        std::vector<int64_t> wires = wire_list(value, false);
        // Distinct and non-negative: whether a wire is on the machine is known where the gate meets one.
        bool plain = true;
        for (std::size_t i = 0; i < wires.size() && plain; ++i) {
            plain = wires[i] >= 0;
            for (std::size_t j = 0; j < i && plain; ++j) plain = wires[i] != wires[j];
        }
        if (!plain) {
            const nb::str text = nb::steal<nb::str>(PyObject_Repr(wire_objects(wires).ptr()));
            throw ValueError(std::string(Py_TYPE(self)->tp_name) + " needs distinct non-negative wires, got " +
                             text.c_str());
        }
        f.wires = std::move(wires);
        f.has_wires = true;
        return nb::none().release().ptr();
    }));
}

PyObject* get_use_dagger(PyObject* self, void*) { return PyBool_FromLong(fields(self).use_dagger); }

int set_use_dagger(PyObject* self, PyObject* value, void*) {
    if (!value) {
        PyErr_SetString(PyExc_TypeError, "a gate's use_dagger cannot be deleted");
        return -1;
    }
    const int flag = PyObject_IsTrue(value);
    if (flag < 0) return -1;
    fields(self).use_dagger = flag;
    return 0;
}

PyObject* get_hyper(PyObject* self, void*) {
    const nb::object& hyper = fields(self).hyper;
    return (hyper.is_valid() ? hyper : nb::none()).inc_ref().ptr();
}

int set_hyper(PyObject* self, PyObject* value, void*) {
    if (!value) {
        PyErr_SetString(PyExc_TypeError, "a gate's hyper_parameters cannot be deleted");
        return -1;
    }
    fields(self).hyper = nb::borrow(value);
    return 0;
}

PyGetSetDef gate_getset[] = {
    {"wires", get_wires, set_wires, "The wires (a new list each read; None: none given).", nullptr},
    {"use_dagger", get_use_dagger, set_use_dagger, "Whether the gate applies its conjugate transpose.", nullptr},
    {"hyper_parameters", get_hyper, set_hyper,
     "Extra constructor keywords (the dict itself: a change in place is seen by the next call).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot gate_call_type_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(gate_call_slot)},
    {Py_tp_new, reinterpret_cast<void*>(gate_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(gate_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(gate_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(gate_clear)},
    {Py_tp_getset, gate_getset},
    {Py_tp_doc, const_cast<char*>("Base of the gate classes: the gate's wires, dagger flag and hyper-parameters "
                                  "(its fields in the core), and calling a gate, gate(params=None, "
                                  "q_machine=None), which runs the common case in one core call (gate_call), "
                                  "else the machine's _apply_gate.")},
    {0, nullptr},
};

// Its fields make it the solid base of a gate class: the class's other bases are Python classes.
PyType_Spec gate_call_type_spec = {"pytorvane._core.torvane.GateCall", sizeof(GateObject), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
                                   gate_call_type_slots};

}  // namespace

void bind_gate_call(nb::module_& core) {
    core.def(
        "gate_call_context",
        [](nb::object globals, nb::object registry_type, nb::object wrap_core, nb::object to_tensor,
           nb::object keeping_core, nb::object apply_defined, nb::object no_history) {
            if (!PyDict_Check(globals.ptr())) throw TypeError("gate_call_context: globals must be a dict");
            for (nb::handle scope : {apply_defined, no_history})
                if (!PyObject_TypeCheck(scope.ptr(), scope_type))
                    throw TypeError("gate_call_context: the scopes must be ProcessScope objects");
            if (!context) context = new Context();
            *context = Context{std::move(globals), std::move(registry_type), std::move(wrap_core),
                               std::move(to_tensor), std::move(keeping_core), std::move(apply_defined),
                               std::move(no_history)};
        },
        "globals"_a, "registry_type"_a, "wrap_core"_a, "to_tensor"_a, "keeping_core"_a,
        "apply_defined"_a, "no_history"_a,
        "Hand the gate runtime's Python side to gate_call (once, by the runtime module).");
    core.def(
        "gate_wires", [](nb::handle wires) { return wire_objects(wire_list(wires.ptr(), true)); }, "wires"_a,
        "A gate's wires as the list its fields keep: one wire or a sequence of them, each an integral number "
        "(TypeError for any other, a float included).");
    reasons = Reasons{name("own flavour"),      name("decomposition"), name("assembly text"),
                      name("adjoint angles"),   name("foreign state"),
                      name("no angles"),        name("general")};
    route_wanted_marker = PyObject_CallNoArgs((PyObject*) &PyBaseObject_Type);
    if (!route_wanted_marker) throw nb::python_error();
    core.attr("ROUTE_WANTED") = nb::borrow(route_wanted_marker);
    core.def(
        "run_gate_call",
        [](nb::handle gate, nb::handle params, nb::handle machine) {
            return gate_call(gate, params, machine, Mode::kCompile, true);
        },
        "gate"_a, "params"_a.none(), "q_machine"_a.none(),
        "The gate call of the runtime, whose angles given at the call (params) it made [rows, k] (None: the "
        "gate's own): decided once, the gate's route compiled first where it is wanted; None when done, else "
        "the reason (a text) of the Python path, having changed nothing.");
    core.def(
        "gate_call_parts", [](nb::handle ops, nb::handle machine) { return gate_call_parts(ops, machine); },
        "ops"_a, "q_machine"_a,
        "The parts of a decomposition called as one step: each decided once, all before any acts; None when "
        "done, else the reason (a text) a part takes the Python path, having changed nothing.");
    core.def(
        "gate_own_params",
        [](nb::handle gate) {
            if (!gate_fields_of(gate)) throw TypeError("gate_own_params: expected a gate, got a " + py_type_name(gate));
            const nb::object own = checked(nb::steal(PyObject_GenericGetDict(gate.ptr(), nullptr)));
            PyObject* params = own_angles(own.ptr());
            return nb::borrow(params ? params : Py_None);
        },
        "gate"_a, "The gate's own angles where the gate call reads them (its params, set or trained), or None.");
    core.def(
        "gate_call_decisions", [] { return decisions; },
        "The number of decisions gate calls have taken in this process (one a call; for the benchmarks).");
    core.def(
        "gate_call_check",
        [](nb::handle gate, nb::handle machine, nb::handle params) {
            return gate_call(gate, params, machine, Mode::kProbe, true);
        },
        "gate"_a, "q_machine"_a.none(), "params"_a.none() = nb::none(),
        "Whether the core's gate call would apply gate(params, q_machine) directly now (params: None, or the "
        "call's angles made rows), judged by its decision without acting on it: True, False (the call takes "
        "the Python path, or only records: just-defined mode), or ROUTE_WANTED (once the gate's route is "
        "compiled).");
    core.def(
        "gate_call_transforms_check",
        [](nb::object check) {
            if (!PyCallable_Check(check.ptr())) throw TypeError("gate_call_transforms_check: expected a callable");
            Py_XDECREF(transforms_active);
            transforms_active = check.release().ptr();
        },
        "check"_a,
        "Hand gate_call torch's check of an active functorch transform (once, by the torch kernels' module): "
        "while none is, a torch route's kernel entry runs in place of its apply.");
    core.def(
        "gate_call_torch_deferral",
        [](nb::object grad_enabled) {
            if (!PyCallable_Check(grad_enabled.ptr())) throw TypeError("gate_call_torch_deferral: expected a callable");
            Py_XDECREF(torch_grad_enabled);
            torch_grad_enabled = grad_enabled.release().ptr();
        },
        "grad_enabled"_a,
        "Hand gate_call what a torch machine's deferred gates need besides torch_view (once, by the torch kernels' "
        "module): torch's grad mode check.");
    core.def(
        "_reraise",
        [] {
            if (!pending_error) throw Error("_reraise: no gate call has a core error pending");  // called by hand
            std::rethrow_exception(pending_error);
        },
        "Raises the gate call's pending core error.");
    reraise_function = nb::object(core.attr("_reraise")).release().ptr();
    PyObject* process_scope_type = PyType_FromSpec(&scope_type_spec);
    if (!process_scope_type) throw nb::python_error();
    scope_type = (PyTypeObject*) process_scope_type;
    Py_INCREF(process_scope_type);
    core.attr("ProcessScope") = nb::steal(process_scope_type);
    PyObject* gate_call_type = PyType_FromSpec(&gate_call_type_spec);
    if (!gate_call_type) throw nb::python_error();
    gate_type = (PyTypeObject*) gate_call_type;
    Py_INCREF(gate_call_type);
    core.attr("GateCall") = nb::steal(gate_call_type);
}

GateFields* gate_fields_of(nb::handle obj) {
    if (!gate_type || !PyObject_TypeCheck(obj.ptr(), gate_type)) return nullptr;
    return &fields(obj.ptr());
}

}  // namespace tv::py
