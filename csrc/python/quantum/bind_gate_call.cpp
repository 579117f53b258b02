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
// returns NotImplemented having changed nothing, and the runtime takes its
// Python path.
#include <nanobind/nanobind.h>
#include <structmember.h>

#include <cstddef>
#include <exception>
#include <vector>

#include "python/args.h"
#include "python/bindings.h"
#include "autograd/node.h"
#include "python/quantum/gate_tape_objects.h"
#include "python/quantum/machine_state.h"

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

// What a torch machine's deferred gates need of torch, handed over by the torch kernels' module (see
// gate_call_torch_deferral): its grad mode check and its DLPack export, and the core's import. Unset: a torch
// machine applies each gate at its call.
PyObject* torch_grad_enabled = nullptr;  // kept to the end of the process, as the context
PyObject* torch_to_capsule = nullptr;
PyObject* core_from_capsule = nullptr;

bool kernel_entry_usable() {
    if (!transforms_active) return false;
    PyObject* out = PyObject_CallNoArgs(transforms_active);
    if (!out) throw nb::python_error();
    const bool active = out != Py_False;
    Py_DECREF(out);
    return !active;
}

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
    if (nb::steal(PyObject_GetAttr((PyObject*) Py_TYPE(gate.ptr()), decomposition)).is_valid()) return true;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    return false;
}

// Why a call is handed to the machine's Python side: the verdict's reason, an interned text that the
// machine's _apply_gate and the gate's _apply_to act on (see Operator._general_call).
struct Reasons {
    PyObject* own_flavour;     // a flavour applying, recording or switching gates its own way: it asks itself
    PyObject* decomposition;   // the machine decomposes and the gate's class defines a decomposition
    PyObject* assembly_text;   // the machine writes VeltorIR text
    PyObject* adjoint_angles;  // a gate of several angles recorded on an adjoint machine: refused there
    PyObject* torch_record;    // a torch machine recording (its records are written by the Python path)
    PyObject* foreign_state;   // a state the core does not hold (not the machine's registry's, or none)
    PyObject* no_angles;       // a parametric gate without angles: refused there
    PyObject* general;         // the route the gate compiled is not one the core runs
};
Reasons reasons;

// The answer of the core's test entries (gate_call, gate_call_check) for a call taking the Python path.
nb::object fallback() { return nb::borrow(Py_NotImplemented); }

// How far a gate call goes: judged only (nothing runs), run where the route is compiled already, or run
// compiling the route first where it is wanted (the gate call itself).
enum class Mode { kProbe, kRun, kCompile };

// The number of decisions the gate call took (one a call): read by the benchmarks.
std::int64_t decisions = 0;

// The answer for a call the core takes once the gate's route is compiled for this placement (none yet,
// or one for another backend, grad switch, dagger flag, wires, hyper-parameters or placement).
PyObject* route_wanted_marker = nullptr;  // kept to the end of the process, as the context
nb::object route_wanted() { return nb::borrow(route_wanted_marker); }

// What happens when a gate is called, decided once: the facts read of Python once (the gate's fields,
// angles and route, the machine's switches, state and registry), then the verdict: run on the core (the
// native kernel, or the torch route's kernel), queue beside the state, record only, compile the route first,
// or hand the call to Python with its reason. In Mode::kProbe the call is only judged: True where the core
// would run it directly now (nothing is recorded, queued or written), NotImplemented where it takes the
// Python path, ROUTE_WANTED where it would run once the route is compiled; Mode::kRun answers the same way,
// running what it takes; Mode::kCompile compiles a wanted route through the gate (_compile_wanted_route)
// and answers None when done, else the reason of the Python path.
// `params_arg`: None for the gate's own angles; with `call_rows`, the angles given at the call, made rows
// by the runtime (Operator._call_params); angles not made rows take the Python path.
nb::object gate_call(nb::handle gate, nb::handle params_arg, nb::handle machine, Mode mode = Mode::kRun,
                     bool call_rows = false) {
    ++decisions;
    const bool probe = mode == Mode::kProbe;
    // The Python path: NotImplemented for the test entries, the reason for the gate call.
    const auto python = [&](PyObject* reason) {
        return mode == Mode::kCompile ? nb::borrow(reason) : fallback();
    };
    // Read by name on every call, where they are kept: the gate's angles and route are its instance
    // attributes (the layer's attribute routing files a trained Parameter under `_parameters`, copies and
    // unpickling restore the instance dict, and code writes the route there directly); `num_params` is its
    // class's; the machine's MachineState is its `_machine_state` (everything else of the machine is read
    // from there); the state is the registry's `states` entry and its core tensor the state's `data`; the
    // active backend is the runtime module's global, which set_backend rebinds.
    static PyObject* const k_params = name("params");
    static PyObject* const k_parameters = name("_parameters");
    static PyObject* const k_num_params = name("num_params");
    static PyObject* const k_route = name("_compiled_route");
    static PyObject* const k_machine_state = name("_machine_state");
    static PyObject* const k_states = name("states");
    static PyObject* const k_data = name("data");
    static PyObject* const k_global_backend = name("global_backend");
    // Read by name only on their paths: torch's buffer table (below); the registry's run of the waiting
    // gates (Python code of the registry, which owns the queue); the machine's first record of a run (a
    // flavour may extend _record_gate) and its stand-in of the whole register (a shard's, in just-defined
    // mode); the backend's tensor maker, where the kernel made a new state.
    static PyObject* const k_buffers = name("_buffers");
    static PyObject* const k_settle = name("settle");
    static PyObject* const k_record_gate = name("_record_gate");
    static PyObject* const k_tape_template = name("_tape_template");
    static PyObject* const k_create_tensor = name("create_tensor");
    static PyObject* const k_compile = name("_compile_wanted_route");
    if (!context || (!params_arg.is_none() && !call_rows) || machine.is_none()) return python(reasons.general);
    const GateFields* fields = gate_fields_of(gate);
    if (!fields || !fields->has_wires) return python(reasons.general);
    // What is read from the gate's dict is held at once: the reads below can run Python code (a class check,
    // a switch's truth test, a scope's depth), which may replace the dict's entries.
    nb::object own = checked(nb::steal(PyObject_GenericGetDict(gate.ptr(), nullptr)));
    nb::object m = checked(nb::steal(PyObject_GenericGetDict(machine.ptr(), nullptr)));
    PyObject* state_obj = item(m.ptr(), k_machine_state);
    MachineState* ms = state_obj ? machine_state_of(state_obj) : nullptr;
    if (!ms) return python(reasons.own_flavour);
    // A torch machine's gates run through their route's kernel, which torch differentiates.
    const bool by_kernel = ms->kind == MachineState::kTorch;
    if (!ms->run_by_core() && !by_kernel) return python(reasons.own_flavour);
    const nb::object hold_machine_state = nb::borrow(state_obj);
    // Each switch read just before its truth is taken: one that is not plain runs Python code (its
    // __bool__), which may replace the others.
    bool on[MachineState::kSwitches];
    for (int i = 0; i < MachineState::kSwitches; ++i) on[i] = ms->switches[i].on();
    const bool just_defined = on[MachineState::kJustDefined];
    // Just-defined mode (outside the scope that applies gates there) records the gate without applying it.
    // Decomposition and VeltorIR text are the Python path's.
    const bool defining = just_defined && !scope_open(context->apply_defined);
    if (on[MachineState::kDecompose] && decomposes(gate)) return python(reasons.decomposition);
    if (on[MachineState::kSaveIr]) return python(reasons.assembly_text);
    if (probe && defining) return fallback();
    PyObject* params = params_arg.is_none() ? item(own.ptr(), k_params) : params_arg.ptr();
    if (!params) {
        PyObject* registered = item(own.ptr(), k_parameters);
        params = registered && PyDict_Check(registered) ? item(registered, k_params) : nullptr;
    }
    if (!params) params = Py_None;
    const nb::object hold_params = nb::borrow(params);
    const nb::object num = attr(gate, k_num_params);
    const long num_params = PyLong_AsLong(num.ptr());
    if (num_params == -1 && PyErr_Occurred()) throw nb::python_error();
    if (num_params && params == Py_None) return python(reasons.no_angles);
    const bool recording = (on[MachineState::kSaveHistory] || just_defined) && !scope_open(context->no_history) &&
                           !on[MachineState::kInMeasure];
    if (defining && !recording) return python(reasons.general);  // neither applied nor recorded
    // A torch machine's records are written by the Python path (its backend has no core tape).
    if (by_kernel && recording) return python(reasons.torch_record);
    const nb::object grad_switch = ms->grad_switch;
    const bool adjoint = ms->adjoint;
    // A native machine keeps its state in the state registry, linked into its machine state; a torch machine
    // as a plain entry of torch's own buffer table, which torch's constructor and state loading replace, so it
    // is read where torch keeps it.
    PyObject* buffers = ms->registry.is_none() ? item(m.ptr(), k_buffers) : ms->registry.ptr();
    const bool in_registry = buffers && (PyObject*) Py_TYPE(buffers) == context->registry_type.ptr();
    if (!buffers || (by_kernel ? in_registry || !PyDict_Check(buffers) : !in_registry))
        return python(reasons.foreign_state);
    // The multi-angle refusal of the adjoint method stays with the Python path.
    if (recording && num_params > 1 && adjoint) return python(reasons.adjoint_angles);
    // Held from here on: the wrapper called below runs Python code, which may drop the entries they came from.
    // (Comparisons below may run Python code too: a hyper-parameter's __eq__.)
    const nb::object hold_buffers = nb::borrow(buffers);
    // A machine holding only part of the register (a shard) compiles its records against a stand-in of the
    // whole, its `_tape_template()` where it gives one, as the route was (see Operator._defined_tape_gate).
    nb::object hold_state =
        defining && ms->kind == MachineState::kPartial
            ? checked(nb::steal(PyObject_CallMethodObjArgs(machine.ptr(), k_tape_template, nullptr)))
            : nb::none();
    if (hold_state.is_none()) hold_state = nb::borrow(item(buffers, k_states));
    PyObject* state = hold_state.ptr();
    if (!state || state == Py_None) return python(reasons.foreign_state);
    nb::object raw_obj;
    static const PyTypeObject* core_tensor = (PyTypeObject*) nb::type<Tensor>().ptr();
    if (!by_kernel) {
        raw_obj = nb::steal(PyObject_GetAttr(state, k_data));
        if (!raw_obj.is_valid()) {
            PyErr_Clear();
            return python(reasons.foreign_state);
        }
        if (Py_TYPE(raw_obj.ptr()) != core_tensor) return python(reasons.foreign_state);
    }
    const Tensor p = by_kernel ? Tensor() : raw_params(params);
    // The compiled route, where it was compiled for this placement: none yet, or one for another backend,
    // grad switch, dagger flag, wires, hyper-parameters or placement, is wanted.
    nb::object hold_route, hold_backend;
    const auto find_route = [&]() -> const CompiledRoute* {
        PyObject* route_obj = item(own.ptr(), k_route);
        if (!route_obj) return nullptr;
        const GateRoute* route = gate_route_of(route_obj);
        if (!route)
            throw TypeError(std::string("gate call: the gate's _compiled_route must be a GateRoute, got a ") +
                            py_type_name(route_obj));
        PyObject* backend = item(context->globals.ptr(), k_global_backend);
        if (!backend) return nullptr;
        hold_route = nb::borrow(route_obj);
        hold_backend = nb::borrow(backend);
        if (!route->fits(backend, grad_switch, *fields)) return nullptr;
        // The compiled route is immutable and held by the gate route, itself held here.
        const CompiledRoute* compiled = compiled_route_of(route->compiled);
        if (!compiled) return nullptr;
        const bool here = by_kernel ? route->placed_here(state, params)
                                    : PyBytes_Check(route->placement.ptr()) &&
                                          placed_as(route->placement, nb::cast<const Tensor&>(raw_obj), p);
        return here ? compiled : nullptr;
    };
    const CompiledRoute* compiled_route = find_route();
    // A route compiled during a function transform holds that transform's tensors: it serves this call only.
    bool keep_route = true;
    if (!compiled_route) {
        if (mode != Mode::kCompile) return route_wanted();
        // Compiled by the gate against the state (or, for a record of a machine holding part of the register,
        // its stand-in); the gate's dict is read again for it alone. None: refused in just-defined mode,
        // where the Python path records the gate without a compiled one.
        const nb::object made = checked(nb::steal(PyObject_CallMethodObjArgs(
            gate.ptr(), k_compile, machine.ptr(), params_arg.ptr(), nullptr)));
        if (made.is_none()) return python(reasons.general);
        keep_route = made.ptr() == Py_True;
        own = checked(nb::steal(PyObject_GenericGetDict(gate.ptr(), nullptr)));
        compiled_route = find_route();
        if (!compiled_route) return python(reasons.general);
    }
    const nb::handle backend = hold_backend;
    const auto forget_route = [&] {
        if (!keep_route && PyDict_DelItem(own.ptr(), k_route) != 0) PyErr_Clear();
    };
    if (by_kernel) {
        if (probe) return nb::borrow(Py_True);
        const bool transforms_off = kernel_entry_usable();
        const bool entry_usable = !compiled_route->kernel.is_none() && transforms_off;
        // Deferred execution of a torch machine (see its state registry): a gate whose route has a gate for the
        // queue, on a state only the machine holds, joins the queue with a copy of its angles and, where they
        // take a gradient, the angle tensor itself (a leaf: a tensor of a graph could change before the run).
        const nb::object deferred = ms->deferred;
        if (!deferred.is_none() && torch_grad_enabled) {
            PyGateTape& queue = *nb::inst_ptr<PyGateTape>(deferred);
            const bool grad = truthy(checked(nb::steal(PyObject_CallNoArgs(torch_grad_enabled))).ptr());
            bool takes = transforms_off && !compiled_route->queued.is_none() && ms->private_state.ptr() == state &&
                         (queue.entries.empty() || queue.grad == grad) &&
                         queue.entries.size() < MachineState::kDeferLimit;
            bool angle_grad = false;
            if (takes && params != Py_None && grad) {
                static PyObject* const k_requires_grad = name("requires_grad");
                static PyObject* const k_grad_fn = name("grad_fn");
                angle_grad = truthy(attr(nb::handle(params), k_requires_grad).ptr());
                takes = !angle_grad || attr(nb::handle(params), k_grad_fn).is_none();
            }
            if (takes) {
                Tensor angles;
                if (params != Py_None) {
                    const nb::object capsule =
                        checked(nb::steal(PyObject_CallOneArg(torch_to_capsule, params)));
                    const nb::object view = checked(nb::steal(PyObject_CallOneArg(core_from_capsule, capsule.ptr())));
                    angles = clone_contiguous(nb::cast<const Tensor&>(view));
                }
                if (queue.entries.empty()) queue.grad = grad;
                queue.append(nb::cast<const PyTapeGate&>(compiled_route->queued), angles,
                             angle_grad ? nb::borrow(params) : nb::none());
                forget_route();
                return nb::none();
            }
            if (!queue.entries.empty()) {
                checked(nb::steal(PyObject_CallMethodObjArgs(buffers, k_settle, nullptr)));
                return gate_call(gate, params_arg, machine, mode, call_rows);
            }
        }
        // The route's kernel checks everything before it makes the new state; its own entry, where the
        // route holds one, needs no check the placement did not make.
        const nb::object apply = entry_usable ? compiled_route->kernel : compiled_route->apply;
        nb::object new_state = checked(nb::steal(PyObject_CallFunctionObjArgs(apply.ptr(), state, params, nullptr)));
        // A new state of the old one's kind replaces it in the buffer entry, as the machine would store it.
        if (Py_TYPE(new_state.ptr()) == Py_TYPE(state)) {
            // A machine deferring its gates keeps its state in its registry, whose entry the core writes as is.
            if ((deferred.is_none() ? PyObject_SetItem(buffers, k_states, new_state.ptr())
                                    : PyDict_SetItem(buffers, k_states, new_state.ptr())) != 0)
                throw nb::python_error();
            // A new state from the kernel is the machine's own (nobody else has seen it).
            if (!deferred.is_none() && new_state.ptr() != state) ms->private_state = new_state;
        } else if (PyObject_SetAttr(machine.ptr(), k_states, new_state.ptr()) != 0) {
            throw nb::python_error();
        }
        forget_route();
        return nb::none();
    }
    const Tensor& raw = nb::cast<const Tensor&>(raw_obj);
    // Only routes the core runs directly come here.
    if (!compiled_route->direct) return python(reasons.general);
    if (probe) return nb::borrow(Py_True);
    const nb::handle tape_gate_obj = compiled_route->tape_gate;
    const PyTapeGate& tape_gate = nb::cast<const PyTapeGate&>(tape_gate_obj);
    // Recording: onto the machine's tape, or, for the run's first record, through the machine (it starts the tape).
    const nb::object tape_obj = recording ? ms->tape : nb::none();
    PyGateTape* tape = tape_obj.is_none() ? nullptr : nb::inst_ptr<PyGateTape>(tape_obj);
    const auto record = [&] {
        if (tape) {
            tape->append(tape_gate, p, nb::borrow(params));
        } else if (recording) {
            checked(nb::steal(
                PyObject_CallMethodObjArgs(machine.ptr(), k_record_gate, tape_gate_obj.ptr(), params, nullptr)));
        }
    };
    if (defining) {  // recorded, the state untouched (the gates waiting for it too)
        record();
        forget_route();
        return nb::none();
    }
    // Deferred execution (see the runtime's state registry): a gate called with gradients off that records
    // nothing joins the queue beside the state, its angles copied now; every check it can fail is behind
    // it. Any other gate runs the queue first (through the registry, which owns it) and starts over.
    // With gradients on, a gate the adjoint sweep differentiates (a matrix, at most one angle column) on a
    // state that records nothing joins a queue of such gates, holding the angle tensor that takes the
    // gradient: the queue then runs as one recorded node (GateTape.run_grad).
    const nb::object deferred = ms->deferred;
    if (!deferred.is_none()) {
        PyGateTape& queue = *nb::inst_ptr<PyGateTape>(deferred);
        const bool grad = is_grad_enabled();
        const TapeGate& g = *tape_gate.gate;
        const bool angle_grad = p.defined() && p.requires_grad();
        const bool sweepable = g.kernel != TapeGate::Kernel::Opaque && g.sweepable() && !raw.requires_grad() &&
                               (!angle_grad || (g.dentry.defined() && p.dim() == 2 && p.size(1) == 1));
        // (A queue under gradients starts with a gate whose angle takes one: the others gain nothing by it.)
        if (!recording && (!grad || (sweepable && (angle_grad || !queue.entries.empty()))) &&
            (queue.entries.empty() || queue.grad == grad) &&
            queue.entries.size() < MachineState::kDeferLimit) {
            if (queue.entries.empty()) queue.grad = grad;
            queue.append(tape_gate, p.defined() ? clone_contiguous(p) : p,
                         grad && angle_grad ? nb::cast(p) : nb::none());
            forget_route();
            return nb::none();
        }
        if (!queue.entries.empty()) {
            checked(nb::steal(PyObject_CallMethodObjArgs(buffers, k_settle, nullptr)));
            return gate_call(gate, params_arg, machine, mode, call_rows);
        }
    }
    const bool in_place = ms->private_state.ptr() == state;
    // From here on the call runs: the kernel checks everything before it writes.
    Tensor out = run_sized(raw.numel(), [&] { return tape_gate.gate->apply(raw, p, in_place); });
    const bool same = out.impl == raw.impl;
    nb::object new_state;
    if (same) {
        new_state = nb::borrow(state);
    } else {
        const nb::object create = attr(nb::handle(backend), k_create_tensor);
        nb::object wrapped = nb::cast(std::move(out));
        new_state = create.is(context->keeping_core) ? context->wrap_core(wrapped) : context->to_tensor(wrapped);
    }
    record();
    forget_route();
    if (same && in_place) return nb::none();  // written into a state only the machine holds: it stays so
    if (PyDict_SetItem(buffers, k_states, new_state.ptr()) != 0) throw nb::python_error();
    // A new state from the kernel is the machine's own; the same object stays as private as it was.
    ms->private_state = !same || in_place ? new_state : nb::none();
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
    // The machine acts on the verdict's reason; a flavour of its own is asked as it always was.
    if (verdict.ptr() == reasons.own_flavour)
        return PyObject_CallMethodObjArgs(machine.ptr(), apply_gate, self, params.ptr(), nullptr);
    return PyObject_CallMethodObjArgs(machine.ptr(), apply_gate, self, params.ptr(), verdict.ptr(), nullptr);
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
                      name("adjoint angles"),   name("torch record"),  name("foreign state"),
                      name("no angles"),        name("general")};
    core.def(
        "gate_call",
        [](nb::handle gate, nb::handle params, nb::handle machine) {
            nb::object done = gate_call(gate, params, machine);
            return done.ptr() == route_wanted_marker ? fallback() : done;
        },
        "gate"_a, "params"_a.none(), "q_machine"_a.none(),
        "One gate call of the runtime's common case (see the runtime's Operator.forward): None when done, "
        "NotImplemented, having changed nothing, when the call takes the Python path.");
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
        "gate_call_decisions", [] { return decisions; },
        "The number of decisions gate calls have taken in this process (one a call; for the benchmarks).");
    core.def(
        "gate_call_check",
        [](nb::handle gate, nb::handle machine) {
            nb::object done = gate_call(gate, nb::none(), machine, Mode::kProbe);
            return done.ptr() == route_wanted_marker ? done : nb::bool_(done.ptr() == Py_True);
        },
        "gate"_a, "q_machine"_a.none(),
        "Whether the core's gate call would run gate(q_machine=q_machine) directly now, without running it: "
        "True, False (the call takes the Python path), or ROUTE_WANTED (once the gate's route is compiled).");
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
        [](nb::object grad_enabled, nb::object to_capsule, nb::object from_capsule) {
            for (const nb::object* f : {&grad_enabled, &to_capsule, &from_capsule})
                if (!PyCallable_Check(f->ptr())) throw TypeError("gate_call_torch_deferral: expected callables");
            Py_XDECREF(torch_grad_enabled);
            Py_XDECREF(torch_to_capsule);
            Py_XDECREF(core_from_capsule);
            torch_to_capsule = to_capsule.release().ptr();
            core_from_capsule = from_capsule.release().ptr();
            torch_grad_enabled = grad_enabled.release().ptr();
        },
        "grad_enabled"_a, "to_capsule"_a, "from_capsule"_a,
        "Hand gate_call what a torch machine's deferred gates need (once, by the torch kernels' module): torch's "
        "grad mode check, its DLPack export of an angle tensor and the core's import of it.");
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
