// A recorded gate call in one core call: the runtime's hot path (the gate's
// forward in pytorvane/qnn/vqc/common/qgateop.py) for its common case — a
// gate applying its own parameters to a machine of a flavour the core runs
// (see MachineState::Kind) through a compiled route the core runs directly.
// The flavour kind and the switches are read from the machine's
// MachineState, the state from its registry and the route from the gate, on
// every call, so a switch flipped between calls takes effect on the next one;
// anything else returns NotImplemented having changed nothing, and the
// runtime takes its Python path.
#include <nanobind/nanobind.h>

#include <exception>
#include <vector>

#include "python/args.h"
#include "python/bindings.h"
#include "autograd/node.h"
#include "python/gate_tape_objects.h"
#include "python/machine_state.h"

namespace tv::py {

using namespace nb::literals;

namespace {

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
    nb::object layer_getattr;  // the layer base's __getattr__: it answers only the layer's registered entries
};

// Created once and kept to the end of the process: it holds Python objects
// only, which must not be released after the interpreter is gone.
Context* context = nullptr;

// Interned attribute and key names, each with where it is read (the groups
// gate_call_names hands to Python, so a test can check they all still exist):
//   gate_dict: items of the gate's instance dict; `params` may instead be an
//     item of its `_parameters` (a trainable gate's);
//   gate_attr: attributes of the gate (`_get_decomp_ops` only on gates with a
//     decomposition);
//   machine_dict / machine_attr: items of the machine's instance dict / its attributes (the switches, the
//     tape, the private state and the deferred gates are fields of its MachineState);
//   registry_dict / registry_attr: items and attributes of the machine's state registry;
//   state_attr, backend_attr, scope_attr: attributes of the state, the backend, the process scopes;
//   module_dict: items of the runtime module's globals.
struct Names {
    PyObject *wires, *params, *parameters, *num_params, *machine_state, *buffers, *states, *data, *route,
        *global_backend, *use_dagger, *hyper, *create_tensor, *depth, *record_gate, *decomposition, *settle,
        *tape_template;
    struct Entry {
        PyObject* Names::*field;
        const char* text;
        const char* group;
    };
    static constexpr Entry table[] = {
        {&Names::wires, "wires", "gate_dict"},
        {&Names::params, "params", "gate_dict"},
        {&Names::parameters, "_parameters", "gate_dict"},
        {&Names::route, "_compiled_route", "gate_dict"},
        {&Names::use_dagger, "use_dagger", "gate_dict"},
        {&Names::hyper, "hyper_parameters", "gate_dict"},
        {&Names::num_params, "num_params", "gate_attr"},
        {&Names::decomposition, "_get_decomp_ops", "gate_attr"},
        {&Names::machine_state, "_machine_state", "machine_dict"},
        {&Names::buffers, "_buffers", "machine_dict"},
        {&Names::record_gate, "_record_gate", "machine_attr"},
        {&Names::tape_template, "_tape_template", "machine_attr"},
        {&Names::states, "states", "registry_dict"},
        {&Names::settle, "settle", "registry_attr"},
        {&Names::data, "data", "state_attr"},
        {&Names::create_tensor, "create_tensor", "backend_attr"},
        {&Names::depth, "depth", "scope_attr"},
        {&Names::global_backend, "global_backend", "module_dict"},
    };
    Names() {
        for (const Entry& e : table) this->*e.field = PyUnicode_InternFromString(e.text);
    }
};

const Names& names() {
    static const Names* n = new Names();
    return *n;
}

// The route as the gate keeps it (see Operator._route_entry): an entry
// (key, compiled, hyper-parameter snapshot); the key (backend, placement,
// grad switch, dagger flag, wires tuple); the compiled route is a CompiledRoute.
enum RouteEntryPart : Py_ssize_t { kEntryKey, kEntryCompiled, kEntryHyper, kRouteEntry };
constexpr const char* kRouteEntryParts[kRouteEntry] = {"key", "compiled", "hyper_parameters"};
enum RouteKeyPart : Py_ssize_t { kKeyBackend, kKeyPlacement, kKeyGradSwitch, kKeyDagger, kKeyWires, kRouteKey };
constexpr const char* kRouteKeyParts[kRouteKey] = {"backend", "placement", "grad_switch", "use_dagger", "wires"};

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

bool differ(PyObject* a, PyObject* b) {
    if (a == b) return false;
    const int ne = PyObject_RichCompareBool(a, b, Py_NE);
    if (ne < 0) throw nb::python_error();
    return ne;
}

nb::object attr(nb::handle obj, PyObject* name) { return nb::steal(PyObject_GetAttr(obj.ptr(), name)); }

nb::object checked(nb::object o) {
    if (!o.is_valid()) throw nb::python_error();
    return o;
}

// obj.name where the class holds a plain int: as Python's attribute lookup finds it (the instance's own
// entry, else the class's), without the layer's __getattr__ hook around it, which only answers names
// neither holds. Any other case is read through Python.
nb::object class_int(nb::handle obj, PyObject* own, PyObject* name) {
    static PyObject* const getattribute = PyUnicode_InternFromString("__getattribute__");
    static PyObject* const generic = _PyType_Lookup(&PyBaseObject_Type, getattribute);
    PyTypeObject* type = Py_TYPE(obj.ptr());
    PyObject* held = _PyType_Lookup(type, name);
    if (held && PyLong_CheckExact(held) && _PyType_Lookup(type, getattribute) == generic) {
        PyObject* mine = item(own, name);
        return nb::borrow(mine ? mine : held);
    }
    return checked(attr(obj, name));
}

// A scope of the runtime is open (its depth is above zero). The depth is read from the scope's own dict
// where Python would find it there (a class with plain attribute reads and no `depth` of its own).
bool scope_open(nb::handle scope) {
    PyObject* const name = names().depth;
    PyTypeObject* type = Py_TYPE(scope.ptr());
    if (type->tp_getattro == PyObject_GenericGetAttr && !_PyType_Lookup(type, name)) {
        const nb::object own = checked(nb::steal(PyObject_GenericGetDict(scope.ptr(), nullptr)));
        if (PyObject* depth = item(own.ptr(), name)) return truthy(depth);
    }
    nb::object depth = checked(attr(scope, name));
    return truthy(depth.ptr());
}

// hasattr(obj, name), `own` its instance dict. Where the attribute lookup is the plain one with the layer
// base's __getattr__ behind it, which answers only the layer's registered entries, those are looked at
// directly: a miss costs no Python call. Any other case asks Python.
bool has_attribute(nb::handle obj, PyObject* own, PyObject* name) {
    static PyObject* const getattribute = PyUnicode_InternFromString("__getattribute__");
    static PyObject* const getattr_hook = PyUnicode_InternFromString("__getattr__");
    static PyObject* const generic = _PyType_Lookup(&PyBaseObject_Type, getattribute);
    static PyObject* const registries[] = {PyUnicode_InternFromString("_parameters"),
                                           PyUnicode_InternFromString("_buffers"),
                                           PyUnicode_InternFromString("_modules")};
    PyTypeObject* type = Py_TYPE(obj.ptr());
    if (_PyType_Lookup(type, getattribute) == generic &&
        _PyType_Lookup(type, getattr_hook) == context->layer_getattr.ptr()) {
        if (_PyType_Lookup(type, name) || item(own, name)) return true;
        for (PyObject* registry : registries) {
            PyObject* entries = item(own, registry);
            if (entries && PyDict_Check(entries) && item(entries, name)) return true;
        }
        return false;
    }
    if (nb::steal(PyObject_GetAttr(obj.ptr(), name)).is_valid()) return true;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    return false;
}

// Whether the list `wires` equals the tuple `key`.
bool same_wires(PyObject* wires, PyObject* key) {
    if (!PyList_Check(wires) || !PyTuple_Check(key) || PyList_GET_SIZE(wires) != PyTuple_GET_SIZE(key)) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(wires); ++i)
        if (differ(PyList_GET_ITEM(wires, i), PyTuple_GET_ITEM(key, i))) return false;
    return true;
}

nb::object fallback() { return nb::borrow(Py_NotImplemented); }

// The answer for a call the core takes once the gate's route is compiled for this placement (none yet,
// or one for another backend, grad switch, dagger flag, wires, hyper-parameters or placement).
PyObject* route_wanted_marker = nullptr;  // kept to the end of the process, as the context
nb::object route_wanted() { return nb::borrow(route_wanted_marker); }

// With `probe`, the call is only judged: True where the core would run it directly now (nothing is
// recorded, queued or written), NotImplemented where it takes the Python path, ROUTE_WANTED as below.
nb::object gate_call(nb::handle gate, nb::handle params_arg, nb::handle machine, bool probe = false) {
    const Names& n = names();
    if (!context || !params_arg.is_none() || machine.is_none()) return fallback();
    nb::object own = checked(nb::steal(PyObject_GenericGetDict(gate.ptr(), nullptr)));
    // What is read from the gate's dict is held at once: the reads below can run Python code (a class check,
    // a switch's truth test, a scope's depth), which may replace the dict's entries.
    PyObject* wires = item(own.ptr(), n.wires);
    if (!wires || wires == Py_None) return fallback();
    const nb::object hold_wires = nb::borrow(wires);
    nb::object m = checked(nb::steal(PyObject_GenericGetDict(machine.ptr(), nullptr)));
    PyObject* state_obj = item(m.ptr(), n.machine_state);
    MachineState* ms = state_obj ? machine_state_of(state_obj) : nullptr;
    if (!ms || !ms->run_by_core()) return fallback();
    const nb::object hold_machine_state = nb::borrow(state_obj);
    // Each switch read just before its truth is taken: one that is not plain runs Python code (its
    // __bool__), which may replace the others.
    bool on[MachineState::kSwitches];
    for (int i = 0; i < MachineState::kSwitches; ++i) on[i] = ms->switches[i].on();
    const bool just_defined = on[MachineState::kJustDefined];
    // Just-defined mode (outside the scope that applies gates there) records the gate without applying it.
    // Decomposition and VeltorIR text are the Python path's.
    const bool defining = just_defined && !scope_open(context->apply_defined);
    if (on[MachineState::kSaveIr] || (probe && defining)) return fallback();
    if (on[MachineState::kDecompose] && has_attribute(gate, own.ptr(), n.decomposition)) return fallback();
    PyObject* params = item(own.ptr(), n.params);
    if (!params) {
        PyObject* registered = item(own.ptr(), n.parameters);
        params = registered && PyDict_Check(registered) ? item(registered, n.params) : nullptr;
    }
    if (!params) params = Py_None;
    const nb::object hold_params = nb::borrow(params);
    const nb::object num = class_int(gate, own.ptr(), n.num_params);
    const long num_params = PyLong_AsLong(num.ptr());
    if (num_params == -1 && PyErr_Occurred()) throw nb::python_error();
    if (num_params && params == Py_None) return fallback();
    const bool recording = (on[MachineState::kSaveHistory] || just_defined) && !scope_open(context->no_history) &&
                           !on[MachineState::kInMeasure];
    if (defining && !recording) return fallback();  // neither applied nor recorded
    const nb::object grad_switch = ms->grad_switch;
    const bool adjoint = ms->adjoint;
    PyObject* buffers = item(m.ptr(), n.buffers);
    if (!buffers || (PyObject*) Py_TYPE(buffers) != context->registry_type.ptr()) return fallback();
    // The multi-angle refusal of the adjoint method stays with the Python path.
    if (recording && num_params > 1 && adjoint) return fallback();
    // Held from here on: the wrapper called below runs Python code, which may drop the entries they came from.
    // (Comparisons below may run Python code too: a hyper-parameter's __eq__.)
    const nb::object hold_buffers = nb::borrow(buffers);
    // A machine holding only part of the register (a shard) compiles its records against a stand-in of the
    // whole, its `_tape_template()` where it gives one, as the route was (see Operator._defined_tape_gate).
    nb::object hold_state = defining && ms->kind == MachineState::kPartial
                                ? checked(nb::steal(PyObject_CallMethodObjArgs(machine.ptr(), n.tape_template, nullptr)))
                                : nb::none();
    if (hold_state.is_none()) hold_state = nb::borrow(item(buffers, n.states));
    PyObject* state = hold_state.ptr();
    if (!state || state == Py_None) return fallback();
    nb::object raw_obj = nb::steal(PyObject_GetAttr(state, n.data));
    if (!raw_obj.is_valid()) {
        PyErr_Clear();
        return fallback();
    }
    static const PyTypeObject* core_tensor = (PyTypeObject*) nb::type<Tensor>().ptr();
    if (Py_TYPE(raw_obj.ptr()) != core_tensor) return fallback();
    // The compiled route and its key (see Operator._route): compared part by part.
    PyObject* route = item(own.ptr(), n.route);
    if (!route || !PyTuple_Check(route) || PyTuple_GET_SIZE(route) != kRouteEntry) return route_wanted();
    PyObject* key = PyTuple_GET_ITEM(route, kEntryKey);
    PyObject* compiled = PyTuple_GET_ITEM(route, kEntryCompiled);
    PyObject* backend = item(context->globals.ptr(), n.global_backend);
    PyObject* use_dagger = item(own.ptr(), n.use_dagger);
    PyObject* hyper = item(own.ptr(), n.hyper);
    const nb::object hold_route = nb::borrow(route), hold_backend = nb::borrow(backend), hold_hyper = nb::borrow(hyper);
    if (!backend || !use_dagger || !hyper || !PyTuple_Check(key) || PyTuple_GET_SIZE(key) != kRouteKey ||
        PyTuple_GET_ITEM(key, kKeyBackend) != backend ||
        differ(PyTuple_GET_ITEM(key, kKeyGradSwitch), grad_switch.ptr()) ||
        differ(PyTuple_GET_ITEM(key, kKeyDagger), use_dagger) || !same_wires(wires, PyTuple_GET_ITEM(key, kKeyWires)) ||
        (truthy(hyper) && differ(PyTuple_GET_ITEM(route, kEntryHyper), hyper)))
        return route_wanted();
    // Only routes the core runs directly come here (the route tuple holds the compiled route, which is immutable).
    const CompiledRoute* compiled_route = compiled_route_of(compiled);
    if (!compiled_route) return route_wanted();
    if (!compiled_route->direct) return fallback();
    const nb::handle tape_gate_obj = compiled_route->tape_gate;
    const PyTapeGate& tape_gate = nb::cast<const PyTapeGate&>(tape_gate_obj);
    // Recording: onto the machine's tape, or, for the run's first record, through the machine (it starts the tape).
    const nb::object tape_obj = recording ? ms->tape : nb::none();
    PyGateTape* tape = tape_obj.is_none() ? nullptr : nb::inst_ptr<PyGateTape>(tape_obj);
    const Tensor& raw = nb::cast<const Tensor&>(raw_obj);
    const Tensor p = raw_params(params);
    if (!placed_as(nb::handle(PyTuple_GET_ITEM(key, kKeyPlacement)), raw, p)) return route_wanted();
    if (probe) return nb::borrow(Py_True);
    const auto record = [&] {
        if (tape) {
            tape->append(tape_gate, p, nb::borrow(params));
        } else if (recording) {
            checked(nb::steal(
                PyObject_CallMethodObjArgs(machine.ptr(), n.record_gate, tape_gate_obj.ptr(), params, nullptr)));
        }
    };
    if (defining) {  // recorded, the state untouched (the gates waiting for it too)
        record();
        return nb::none();
    }
    // Deferred execution (see the runtime's state registry): a gate called with gradients off that records
    // nothing joins the queue beside the state, its angles copied now; every check it can fail is behind
    // it. Any other gate runs the queue first (through the registry, which owns it) and starts over.
    const nb::object deferred = ms->deferred;
    if (!deferred.is_none()) {
        PyGateTape& queue = *nb::inst_ptr<PyGateTape>(deferred);
        if (!recording && !is_grad_enabled() && queue.entries.size() < MachineState::kDeferLimit) {
            queue.append(tape_gate, p.defined() ? clone_contiguous(p) : p, nb::none());
            return nb::none();
        }
        if (!queue.entries.empty()) {
            checked(nb::steal(PyObject_CallMethodObjArgs(buffers, n.settle, nullptr)));
            return gate_call(gate, params_arg, machine);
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
        const nb::object create = checked(attr(nb::handle(backend), n.create_tensor));
        nb::object wrapped = nb::cast(std::move(out));
        new_state = create.is(context->keeping_core) ? context->wrap_core(wrapped) : context->to_tensor(wrapped);
    }
    record();
    if (same && in_place) return nb::none();  // written into a state only the machine holds: it stays so
    if (PyDict_SetItem(buffers, n.states, new_state.ptr()) != 0) throw nb::python_error();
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
    static PyObject* const forward = PyUnicode_InternFromString("forward");
    static PyObject* const apply_gate = PyUnicode_InternFromString("_apply_gate");
    PyObject* argv[2];
    if (!bind_call_arguments(self, args, kwargs, argv)) return nullptr;
    // Held: the dict holding them may change while the call runs Python code.
    const nb::object params = nb::borrow(argv[0]), machine = nb::borrow(argv[1]);
    try {
        nb::object done = gate_call(self, params, machine);
        if (done.is_none()) return done.release().ptr();  // else forward, which compiles a wanted route
    } catch (nb::python_error& e) {
        e.restore();
        return nullptr;
    } catch (...) {
        return raise_pending(std::current_exception());
    }
    // What forward would do, asked of the machine directly (forward itself refuses a call without one).
    if (machine.is_none()) return PyObject_CallMethodObjArgs(self, forward, params.ptr(), machine.ptr(), nullptr);
    return PyObject_CallMethodObjArgs(machine.ptr(), apply_gate, self, params.ptr(), nullptr);
}

PyType_Slot gate_call_type_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(gate_call_slot)},
    {Py_tp_doc, const_cast<char*>("Base of the gate classes: calling a gate, gate(params=None, q_machine=None), "
                                  "runs the common case in one core call (gate_call), else the machine's _apply_gate.")},
    {0, nullptr},
};

// No fields of its own: a class may list it beside any other base.
PyType_Spec gate_call_type_spec = {"pytorvane._core.torvane.GateCall", 0, 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, gate_call_type_slots};

}  // namespace

void bind_gate_call(nb::module_& core) {
    core.def(
        "gate_call_context",
        [](nb::object globals, nb::object registry_type, nb::object wrap_core, nb::object to_tensor,
           nb::object keeping_core, nb::object apply_defined, nb::object no_history, nb::object layer_getattr) {
            if (!PyDict_Check(globals.ptr())) throw TypeError("gate_call_context: globals must be a dict");
            if (!context) context = new Context();
            *context = Context{std::move(globals), std::move(registry_type), std::move(wrap_core),
                               std::move(to_tensor), std::move(keeping_core), std::move(apply_defined),
                               std::move(no_history), std::move(layer_getattr)};
        },
        "globals"_a, "registry_type"_a, "wrap_core"_a, "to_tensor"_a, "keeping_core"_a,
        "apply_defined"_a, "no_history"_a, "layer_getattr"_a,
        "Hand the gate runtime's Python side to gate_call (once, by the runtime module).");
    core.def(
        "gate_call_names",
        [] {
            nb::dict out;
            for (const Names::Entry& e : Names::table) {
                nb::object group = out.contains(e.group) ? nb::object(out[e.group]) : nb::object(nb::list());
                nb::cast<nb::list>(group).append(e.text);
                out[e.group] = group;
            }
            for (auto item : out) out[item.first] = nb::tuple(nb::cast<nb::list>(item.second));
            nb::list entry, key, fields;
            for (const char* part : kRouteEntryParts) entry.append(part);
            for (const char* part : kRouteKeyParts) key.append(part);
            for (const char* field : CompiledRoute::kFields) fields.append(field);
            out["route_entry"] = nb::tuple(entry);
            out["route_key"] = nb::tuple(key);
            out["compiled_route_fields"] = nb::tuple(fields);
            return out;
        },
        "What gate_call reads of the runtime's Python side: the names by where they are read (gate_dict, "
        "gate_attr, machine_dict, machine_attr, registry_dict, registry_attr, state_attr, backend_attr, "
        "scope_attr, module_dict), the parts of a gate's route entry and of its key in order, and the "
        "fields of a compiled route (a CompiledRoute, read by name).");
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
        "gate_call_or_route",
        [](nb::handle gate, nb::handle params, nb::handle machine) { return gate_call(gate, params, machine); },
        "gate"_a, "params"_a.none(), "q_machine"_a.none(),
             "gate_call, answering ROUTE_WANTED instead of NotImplemented for a call the core takes once the "
             "gate's route is compiled for the machine's placement (having changed nothing).");
    core.def(
        "gate_call_check",
        [](nb::handle gate, nb::handle machine) {
            nb::object done = gate_call(gate, nb::none(), machine, true);
            return done.ptr() == route_wanted_marker ? done : nb::bool_(done.ptr() == Py_True);
        },
        "gate"_a, "q_machine"_a.none(),
        "Whether the core's gate call would run gate(q_machine=q_machine) directly now, without running it: "
        "True, False (the call takes the Python path), or ROUTE_WANTED (once the gate's route is compiled).");
    core.def(
        "_reraise",
        [] {
            if (!pending_error) throw Error("_reraise: no gate call has a core error pending");  // called by hand
            std::rethrow_exception(pending_error);
        },
        "Raises the gate call's pending core error.");
    reraise_function = nb::object(core.attr("_reraise")).release().ptr();
    PyObject* gate_call_type = PyType_FromSpec(&gate_call_type_spec);
    if (!gate_call_type) throw nb::python_error();
    core.attr("GateCall") = nb::steal(gate_call_type);
}

}  // namespace tv::py
