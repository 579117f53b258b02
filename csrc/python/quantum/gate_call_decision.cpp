// A gate call's facts, its decision and the executors that carry it out (see gate_call.h): each stage one
// body, asking the machine's flavour unit what it does its own way.
#include <unordered_map>
#include <vector>

#include "python/quantum/gate_call.h"
#include "python/quantum/torch_view.h"

namespace tv::py {

namespace gate_runtime {

Context* context = nullptr;
PyObject* transforms_active = nullptr;  // kept to the end of the process, as the context
PyObject* torch_grad_enabled = nullptr;
Reasons reasons;
std::int64_t decisions = 0;
PyObject* route_wanted_marker = nullptr;

const Names& names() {
    static const Names n;
    return n;
}

bool kernel_entry_usable() {
    if (!transforms_active) return false;
    PyObject* out = PyObject_CallNoArgs(transforms_active);
    if (!out) throw nb::python_error();
    const bool active = out != Py_False;
    Py_DECREF(out);
    return !active;
}

namespace {

// The gate classes' rows: whether the class decomposes a call of the gate's own angles and one of angles given
// at the call (its decomposition takes them), read once per class and again once the class changed. Each row
// keeps the class's version tag, taken just after the read (the read gives the class one): CPython clears a
// class's tag on every assignment or deletion on it or on a base, and hands out no tag twice, so the row holds
// while the class's tag is the one kept (a class freed, and another made at its address, never shares it).
// Never destroyed: the interpreter may be gone at exit.
struct ClassRow {
    unsigned int tag = 0;
    bool own = false, call = false;
};

std::unordered_map<PyTypeObject*, ClassRow>& class_rows() {
    static auto* rows = new std::unordered_map<PyTypeObject*, ClassRow>();
    return *rows;
}

// Whether the gate's class decomposes this call (asked only while the machine decomposes). Asked of the class:
// a miss on the gate itself would run the layer's __getattr__ hook.
bool decomposes(nb::handle gate, bool own_angles) {
    static PyObject* const decomposition = name("_get_decomp_ops");
    static PyObject* const takes_call_params = name("takes_call_params");
    PyTypeObject* type = Py_TYPE(gate.ptr());
    auto& rows = class_rows();
    const auto found = rows.find(type);
    if (found != rows.end() && found->second.tag != 0 && found->second.tag == type->tp_version_tag)
        return own_angles ? found->second.own : found->second.call;
    ClassRow row;
    nb::object decompose = nb::steal(PyObject_GetAttr((PyObject*) type, decomposition));
    row.tag = type->tp_version_tag;  // (zero, where CPython gave none: the row is then read again each call)
    if (!decompose.is_valid()) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
    } else if (!decompose.is_none()) {
        row.own = true;
        nb::object takes = nb::steal(PyObject_GetAttr(decompose.ptr(), takes_call_params));
        if (!takes.is_valid()) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
            PyErr_Clear();
        } else {
            const int truth = PyObject_IsTrue(takes.ptr());
            if (truth < 0) throw nb::python_error();
            row.call = truth;
        }
    }
    const bool out = own_angles ? row.own : row.call;
    rows[type] = std::move(row);
    return out;
}

}  // namespace

namespace {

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
    // A machine without a machine state is served as a flavour of its own.
    f.flavour = f.ms ? f.ms->flavour : flavour_of_kind(MachineState::kOwn);
    if (f.ms) {
        f.ms_obj = nb::borrow(state_obj);
        // Each switch read just before its truth is taken: one that is not plain runs Python code (its
        // __bool__), which may replace the others.
        for (int i = 0; i < MachineState::kSwitches; ++i) f.on[i] = f.ms->switches[i].on();
    }
    bool decompose_on = f.on[MachineState::kDecompose];
    f.flavour->read_modes(f, decompose_on);
    if (!f.ms) return;
    f.writing = MachineState::writes_with(f.on[MachineState::kSaveIr], f.on[MachineState::kInMeasure]);
    f.decomposes = !f.whole && decompose_on && decomposes(f.gate, f.params_arg.is_none());
    PyObject* params = f.params_arg.is_none() ? own_angles(f.own.ptr()) : f.params_arg.ptr();
    f.params = nb::borrow(params ? params : Py_None);
    const nb::object num = attr(f.gate, k.num_params);
    f.num_params = PyLong_AsLong(num.ptr());
    if (f.num_params == -1 && PyErr_Occurred()) throw nb::python_error();
    if (f.decomposes && f.params_arg.is_none() && f.flavour->served()) read_kept_parts(f);
}

// The machine keeps its state in its buffer table (the flavour says which table is its own); a machine
// holding only part of the register (a shard) compiles its records against a stand-in of the whole, as the
// route was (see Operator._defined_tape_gate).
void read_state(Facts& f) {
    const Names& k = names();
    f.stage = Facts::kState;
    const MachineState& ms = *f.ms;
    PyObject* buffers = ms.registry.is_none() ? item(f.m.ptr(), k.buffers) : ms.registry.ptr();
    if (!buffers) return;
    f.buffers = nb::borrow(buffers);
    const bool in_registry = (PyObject*) Py_TYPE(buffers) == context->registry_type.ptr();
    f.buffers_fit = f.flavour->buffers_fit(buffers, in_registry);
    if (!f.buffers_fit) return;
    // (The refusal of several angles on an adjoint machine came before: no stand-in is made for it.)
    if (f.defining) f.state = f.flavour->stand_in(f);
    if (!f.state.is_valid() || f.state.is_none()) {
        PyObject* state = item(buffers, k.states);
        f.state = nb::borrow(state ? state : Py_None);
    }
    if (!f.state.is_none()) f.flavour->read_held(f, false);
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
    if (compiled && f.flavour->placed(*route, f)) f.compiled = compiled;
}

// The angles, the route, and what the deferral queue asks of the grad mode and the angles.
void read_run(Facts& f) {
    f.stage = Facts::kRoute;
    f.flavour->read_angles(f);
    read_route(f);
    // A gate only defined is recorded, and never waits.
    if (f.defining || f.ms->deferred.is_none() || !f.flavour->defers()) return;
    f.queue_obj = f.ms->deferred;
    f.queue = nb::inst_ptr<PyGateTape>(f.queue_obj);
    f.flavour->read_grad(f);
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
    if (!f.flavour->served()) return python_path(reasons.own_flavour);
    // VeltorIR text is written by the Python path.
    if (f.writing) return python_path(reasons.assembly_text);
    if (f.defining && !f.recording) return {V::kSkip};
    if (f.stage < Facts::kState) return {V::kRead};
    if (!f.buffers_fit || f.state.is_none() || !f.state_held) return python_path(reasons.foreign_state);
    if (f.stage < Facts::kRoute) return {V::kRead};
    if (!f.compiled) return {V::kCompile};
    if (!f.flavour->runs(*f.compiled)) return python_path(reasons.general);
    if (f.defining) return {V::kRecord};
    return deferral(f);
}

// ---- The executors -----------------------------------------------------------------------------------------

void forget_route(const Facts& f) {
    if (!f.keep_route && PyDict_DelItem(f.own.ptr(), names().route) != 0) PyErr_Clear();
}

// The gate joins the queue as the route's tape gate (the queue and the tape take the one gate), its angles
// copied now (from the flavour's view of them) and, where they take a gradient, the flavour's object of them.
void queue_gate(const Facts& f) {
    PyGateTape& queue = *f.queue;
    const Tensor view = f.flavour->view(f);
    const Tensor angles = view.defined() ? clone_contiguous(view) : Tensor();
    const nb::object kept = f.grad && f.angle_grad ? f.flavour->grad_object(f) : nb::none();
    if (queue.entries.empty()) queue.grad = f.grad;
    queue.append(f.tape_gate(), angles, kept);
}

// The waiting gates run (through the registry, which owns the queue); what the run changed is read again:
// the state, and the queue (a torch run's node keeps the one it ran, and the machine takes a new one).
void flush(Facts& f) {
    checked(nb::steal(PyObject_CallMethodObjArgs(f.buffers.ptr(), names().settle, nullptr)));
    refresh_state(f);
}

}  // namespace

// Deferred execution (see the runtime's state registry), one rule for every flavour: a gate the queue can
// hold (the flavour says which: see its holds) joins it (its angles copied; every check the call can fail is
// behind it) when the queue holds gates of its grad mode and has room; any other gate runs the waiting ones
// first.
Verdict deferral(const Facts& f) {
    using V = Verdict;
    if (f.queue) {
        const bool empty = f.queue->entries.empty();
        if (f.flavour->holds(f, empty, f.ms->private_state.is(f.state)) && (empty || f.queue->grad == f.grad) &&
            f.queue->entries.size() < MachineState::kDeferLimit)
            return {V::kQueue};
        // The waiting gates run first (leaving the queue empty and the state the machine's own); the gate then
        // starts the queue anew where it can.
        if (!empty) return {f.flavour->holds(f, true, true) ? V::kQueue : V::kRun, nullptr, true};
    }
    return {V::kRun};
}

void refresh_state(Facts& f) {
    f.queue_obj = f.flavour->defers() ? f.ms->deferred : nb::none();
    f.queue = f.queue_obj.is_none() ? nullptr : nb::inst_ptr<PyGateTape>(f.queue_obj);
    PyObject* state = item(f.buffers.ptr(), names().states);
    f.state = nb::borrow(state ? state : Py_None);
    f.flavour->read_held(f, true);
}

// Onto the machine's tape, or, for the run's first record, through the machine (it starts the tape).
void record(const Facts& f) {
    if (!f.recording) return;
    const nb::object tape_obj = f.ms->tape;
    if (!tape_obj.is_none()) {
        nb::inst_ptr<PyGateTape>(tape_obj)->append(f.tape_gate(), f.flavour->record_angles(f), f.params);
        return;
    }
    checked(nb::steal(PyObject_CallMethodObjArgs(f.machine.ptr(), names().record_gate, f.compiled->tape_gate.ptr(),
                                                 f.params.ptr(), nullptr)));
}

nb::object backend_tensor(nb::handle backend, Tensor t) {
    const nb::object create = attr(backend, names().create_tensor);
    nb::object wrapped = nb::cast(std::move(t));
    return create.is(context->keeping_core) ? context->wrap_core(wrapped) : context->to_tensor(wrapped);
}

// The facts read as the decision asks for them and, in Mode::kCompile, a wanted route compiled through the
// gate (_compile_wanted_route), after which only the route is read again. kCompile: a route is wanted (the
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

// Record, queue, run (the queue run first where the verdict says so).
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
        default: f.flavour->run(f);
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
namespace {

CallFacts facts_of(const Facts& f, PyObject* reason) {
    CallFacts out;
    out.reason = nb::borrow(reason);
    if (!f.readable) return out;  // (a gate without wires: the Python path refuses it first)
    out.recording = f.recording;
    out.applying = !f.defining;
    out.on_tape = f.ms && f.flavour->records_on_tape();
    out.writes_text = f.writing;
    PyObject* buffers = item(f.m.ptr(), names().buffers);
    if (buffers && (PyObject*) Py_TYPE(buffers) == context->registry_type.ptr()) out.registry = nb::borrow(buffers);
    return out;
}

}  // namespace

// `whole`: the gate's decomposition declined the call (Operator._call_decomposed), which is decided as a gate
// applied whole: the call's one decision, completed with the fact the decomposition gave (not counted again).
nb::object gate_call(nb::handle gate, nb::handle params_arg, nb::handle machine, Mode mode, bool call_rows,
                     bool whole) {
    if (!whole) ++decisions;
    Facts f;
    f.gate = gate;
    f.machine = machine;
    f.params_arg = params_arg;
    f.whole = whole;
    const Verdict v = decided(f, mode, call_rows);
    if (mode == Mode::kProbe) {
        if (v.act == Verdict::kCompile) return nb::borrow(route_wanted_marker);
        return nb::bool_(v.act != Verdict::kPython && v.act != Verdict::kParts && !f.defining);
    }
    if (v.act == Verdict::kPython) return nb::cast(facts_of(f, v.reason));
    act(f, v);
    return nb::none();
}

CallFacts call_facts(nb::handle gate, nb::handle params_arg, nb::handle machine, PyObject* reason) {
    Facts f;
    f.gate = gate;
    f.machine = machine;
    f.params_arg = params_arg;
    read_call(f, true);
    return facts_of(f, reason);
}

}  // namespace gate_runtime

PyObject* own_angles(PyObject* own) {
    using namespace gate_runtime;
    PyObject* params = item(own, names().params);
    if (params) return params;
    PyObject* registered = item(own, names().parameters);
    return registered && PyDict_Check(registered) ? item(registered, names().params) : nullptr;
}

Tensor foreign_angles(nb::handle params, int transforms_off) {
    if (!torch_view_ready() || !(transforms_off < 0 ? gate_runtime::kernel_entry_usable() : transforms_off))
        return Tensor();
    try {
        return torch_view(params);
    } catch (nb::python_error&) {
    } catch (const std::exception&) {
    }
    return Tensor();  // a tensor the core does not view (a dtype it lacks, a wrapper): kept as its object
}

}  // namespace tv::py
