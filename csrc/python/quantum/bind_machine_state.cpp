// The machine state object of the circuit runtime (see machine_state.h).
#include "python/quantum/machine_state.h"
#include "python/quantum/gate_tape_objects.h"

#include <new>

#include <nanobind/stl/vector.h>

#include "python/args.h"
#include "python/bindings.h"

namespace tv::py {

using namespace nb::literals;

// Any value may be assigned, None included.
const auto any_value = nb::for_setter(nb::arg("value").none());

namespace {

// Set once by bind_machine_state, kept to the end of the process.
PyObject* machine_state_type = nullptr;
// Borrowed pointers, null until bind_machine_state has registered the class; compiled_route_of and
// gate_route_of test for null before comparing types, so an earlier lookup simply finds nothing.
PyObject* compiled_route_type = nullptr;
PyObject* gate_route_type = nullptr;

bool truth_of(PyObject* v) {
    const int t = PyObject_IsTrue(v);
    if (t < 0) throw nb::python_error();
    return t;
}

// Hands the reference back, so a setter can check and assign in one expression. It throws before
// the assignment happens: a rejected value leaves the field as it was.
nb::object tape_or_none(nb::object v, const char* what) {
    if (!v.is_none() && !nb::isinstance<PyGateTape>(v))
        throw nb::type_error((std::string("MachineState.") + what + " must be a GateTape or None").c_str());
    return v;
}

// The collector sees what the state holds: a switch may be any object, the machine's own dict included.
int machine_state_traverse(PyObject* self, visitproc visit, void* arg) {
    // Instances of heap types own a reference to their type, so the type is reported along with
    // the fields.
    Py_VISIT(Py_TYPE(self));
    // The collector can reach an instance whose constructor has not run yet. Its C++ fields are
    // then raw memory and must not be read.
    if (!nb::inst_ready(self)) return 0;
    const MachineState* s = nb::inst_ptr<MachineState>(self);
    for (const MachineSwitch& sw : s->switches) Py_VISIT(sw.value.ptr());
    Py_VISIT(s->grad_switch.ptr());
    Py_VISIT(s->tape.ptr());
    Py_VISIT(s->private_state.ptr());
    Py_VISIT(s->private_placed.ptr());
    Py_VISIT(s->deferred.ptr());
    Py_VISIT(s->registry.ptr());  // which holds this machine state
    return 0;
}

// Breaks reference cycles by putting plain values where the references were. The fields stay valid
// objects rather than null, so a getter reached later in the teardown still has something to
// return.
int machine_state_clear(PyObject* self) {
    MachineState* s = nb::inst_ptr<MachineState>(self);
    for (MachineSwitch& sw : s->switches) sw.set(nb::borrow(Py_False));
    // This assignment bypasses set_grad_switch, so the adjoint flag that belongs to it is reset by
    // hand on the next line.
    s->grad_switch = nb::str("");
    s->adjoint = false;
    s->tape = s->private_state = s->private_placed = s->deferred = s->registry = nb::none();
    return 0;
}

int compiled_route_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    const CompiledRoute* r = nb::inst_ptr<CompiledRoute>(self);
    Py_VISIT(r->apply.ptr());  // a closure, which may hold a gate and its machine
    Py_VISIT(r->tape_gate.ptr());
    Py_VISIT(r->kernel.ptr());
    return 0;
}

int compiled_route_clear(PyObject* self) {
    CompiledRoute* r = nb::inst_ptr<CompiledRoute>(self);
    r->apply = r->tape_gate = r->kernel = nb::none();
    // With tape_gate now None, leaving queues set would break the rule check_queues enforces.
    r->queues = false;
    return 0;
}

int gate_route_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    const GateRoute* r = nb::inst_ptr<GateRoute>(self);
    Py_VISIT(r->backend.ptr());
    Py_VISIT(r->placement.ptr());
    Py_VISIT(r->grad_switch.ptr());
    Py_VISIT(r->hyper.ptr());  // may hold the gate's own tensors
    Py_VISIT(r->compiled.ptr());
    return 0;
}

int gate_route_clear(PyObject* self) {
    GateRoute* r = nb::inst_ptr<GateRoute>(self);
    r->backend = r->placement = r->grad_switch = r->hyper = r->compiled = nb::none();
    return 0;
}

// nanobind makes a type with a tp_traverse slot take part in cycle collection. A reference field
// added later belongs in both functions: one that is not visited can hide a cycle, one that is not
// cleared can keep it alive.
PyType_Slot gate_route_slots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(gate_route_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(gate_route_clear)},
    {0, nullptr},
};

// The queue takes the route's own tape gate: a route queues only with one.
void check_queues(const CompiledRoute& r) {
    // The constructor and _replace both call this on a finished candidate before handing it out,
    // so a route that queues reaches Python with a tape gate. Subclasses of TapeGate pass as well.
    if (r.queues && !nb::isinstance<PyTapeGate>(r.tape_gate))
        throw TypeError("CompiledRoute: a route that queues needs a TapeGate as its tape_gate");
}

// Identity is tried first because it is cheap. Otherwise the objects' own comparison runs, which
// may be Python code and may raise: an array whose comparison gives many elements has no single
// truth value and ends in the throw.
bool differ(nb::handle a, nb::handle b) {
    if (a.is(b)) return false;
    const int ne = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_NE);
    if (ne < 0) throw nb::python_error();
    return ne;
}

// (type, dtype, device, shape) of a tensor of another library, None for no angles; an invalid object for
// one without those attributes (it has no placement a route could be compiled for).
constexpr Py_ssize_t kKeptPlacements = 16;

nb::object foreign_placement(nb::handle t) {
    static PyObject* const dtype = PyUnicode_InternFromString("dtype");
    static PyObject* const device = PyUnicode_InternFromString("device");
    static PyObject* const shape = PyUnicode_InternFromString("shape");
    if (t.is_none()) return nb::none();
    nb::object parts[3];
    PyObject* const names[3] = {dtype, device, shape};
    for (int i = 0; i < 3; ++i) {
        // A failed lookup returns null with a Python error set. Only AttributeError means there is
        // no placement to read; an error raised inside a property, for instance, is passed on. The
        // error is cleared before the normal return, since a pending one would surface in
        // unrelated code.
        parts[i] = nb::steal(PyObject_GetAttr(t.ptr(), names[i]));
        if (parts[i].is_valid()) continue;
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        return nb::object();
    }
    // Equal placements are one tuple (routes compiled on equal states share it): a kept placement is then
    // recognised by identity (see MachineState::private_placed). A few are kept, the latest first.
    static PyObject* const made = PyList_New(0);  // (never freed: it lives as long as the process)
    const Py_ssize_t n = PyList_GET_SIZE(made);
    for (Py_ssize_t i = 0; i < n; ++i) {
        // Borrowed from the list. Slot 0 is the exact type, compared by pointer before the
        // costlier comparisons of dtype, device and shape in slots 1 to 3.
        PyObject* known = PyList_GET_ITEM(made, i);
        if (PyTuple_GET_ITEM(known, 0) == (PyObject*) Py_TYPE(t.ptr()) && !differ(PyTuple_GET_ITEM(known, 1), parts[0]) &&
            !differ(PyTuple_GET_ITEM(known, 2), parts[1]) && !differ(PyTuple_GET_ITEM(known, 3), parts[2]))
            return nb::borrow(known);
    }
    nb::object placement = nb::make_tuple(nb::borrow((PyObject*) Py_TYPE(t.ptr())), parts[0], parts[1], parts[2]);
    if (PyList_Insert(made, 0, placement.ptr()) != 0) throw nb::python_error();
    // n is the length before the insertion. With 16 placements kept, a new one makes 17, and the
    // slice from 16 to 17, the oldest, is deleted. An evicted placement that turns up again gets a
    // new tuple, so identity fails for it and placed_here falls back to comparing attributes.
    if (n + 1 > kKeptPlacements && PyList_SetSlice(made, kKeptPlacements, n + 1, nullptr) != 0)
        throw nb::python_error();
    return placement;
}

// The placement tuple of a state and its angles of another library, or None where either has none.
nb::object foreign_key(nb::handle state, nb::handle params) {
    // None for the angles is itself a valid placement, so a call without angles gives (placement,
    // None). A None result as a whole matches nothing in placed_here, being neither tuple nor
    // bytes.
    nb::object s = foreign_placement(state), p = foreign_placement(params);
    if (!s.is_valid() || !p.is_valid()) return nb::none();
    return nb::make_tuple(s, p);
}

// The core tensor under a state object (itself, or its `data`), or null for a state of another library.
const Tensor* core_state(nb::handle state, nb::object& holder) {
    static PyObject* const data = PyUnicode_InternFromString("data");
    static const PyTypeObject* core_tensor = (PyTypeObject*) nb::type<Tensor>().ptr();
    // The exact type is required; anything else is looked at through its data attribute. Here
    // holder stays empty, as the caller's own reference keeps the tensor alive.
    if (Py_TYPE(state.ptr()) == core_tensor) return nb::inst_ptr<Tensor>(state);
    // The object found under data may exist only for this lookup, so holder keeps it alive while
    // the caller uses the returned pointer.
    holder = nb::steal(PyObject_GetAttr(state.ptr(), data));
    if (!holder.is_valid()) {
        PyErr_Clear();
        return nullptr;
    }
    return Py_TYPE(holder.ptr()) == core_tensor ? nb::inst_ptr<Tensor>(holder) : nullptr;
}

PyType_Slot compiled_route_slots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(compiled_route_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(compiled_route_clear)},
    {0, nullptr},
};

PyType_Slot machine_state_slots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(machine_state_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(machine_state_clear)},
    {0, nullptr},
};

}  // namespace

// Caches the truth where it cannot change: None, a bool and an exact int are immutable, so 0 gives
// 0 and 5 gives 1. Anything else gets -1 and is asked at each use, as a list that is empty now may
// be filled later. Subclasses of int fall in the second group because they can define __bool__.
void MachineSwitch::set(nb::object v) {
    PyObject* p = v.ptr();
    if (p == Py_None || PyBool_Check(p) || PyLong_CheckExact(p)) truth = truth_of(p) ? 1 : 0;
    else truth = -1;
    value = std::move(v);
}

bool MachineSwitch::on() const {
    // 0 and 1 answer at once with no Python call; -1 means the truth has to be asked of the value
    // now.
    if (truth >= 0) return truth;
    const nb::object held = value;  // its __bool__ may replace it
    return truth_of(held.ptr());
}

// Keeps adjoint in step with grad_switch, so that later tests read a flag instead of comparing
// strings. Any object is accepted, but only a string equal to "adjoint" sets the flag. The test
// comes before the move that empties v.
void MachineState::set_grad_switch(nb::object v) {
    adjoint = PyUnicode_Check(v.ptr()) && PyUnicode_CompareWithASCIIString(v.ptr(), "adjoint") == 0;
    grad_switch = std::move(v);
}

// Answers null instead of throwing. The type must match exactly, which costs one pointer
// comparison, and an instance not yet constructed is refused. The pointer is borrowed: it is good
// while obj lives.
const CompiledRoute* compiled_route_of(nb::handle obj) {
    if (!compiled_route_type || (PyObject*) Py_TYPE(obj.ptr()) != compiled_route_type || !nb::inst_ready(obj))
        return nullptr;
    return nb::inst_ptr<CompiledRoute>(obj);
}

const GateRoute* gate_route_of(nb::handle obj) {
    if (!gate_route_type || (PyObject*) Py_TYPE(obj.ptr()) != gate_route_type || !nb::inst_ready(obj)) return nullptr;
    return nb::inst_ptr<GateRoute>(obj);
}

// The fields of `gate`, which must be a gate.
static const GateFields& fields_of_gate(nb::handle gate) {
    const GateFields* fields = gate_fields_of(gate);
    if (!fields) throw TypeError("GateRoute: expected a gate (a GateCall), got a " + py_type_name(gate));
    return *fields;
}

// The key's Python type later tells placed_here which comparison to make: bytes for core tensors,
// a tuple for another library's, None where no placement could be read.
nb::object placement_key(nb::handle state, nb::handle params) {
    nb::object holder;
    if (const Tensor* raw = core_state(state, holder)) {
        const std::vector<int64_t> words = placement_words(*raw, raw_params(params));
        // The words are copied as raw memory, 8 bytes each, so 6 words give a 48-byte key in the
        // processor's own byte order.
        return nb::bytes(reinterpret_cast<const char*>(words.data()), words.size() * sizeof(int64_t));
    }
    return foreign_key(state, params);
}

// The part of the check that needs no tensors: backend by identity, grad switch by equality, then
// the gate's dagger flag and wires, and last the hyper-parameters. Wires compare in order, so (0,
// 1) does not fit (1, 0). placed_here does the rest.
bool GateRoute::fits(nb::handle backend_now, nb::handle grad_switch_now, const GateFields& gate) const {
    if (!backend.is(backend_now) || differ(grad_switch, grad_switch_now)) return false;
    if (!gate.has_wires || gate.use_dagger != use_dagger || gate.wires != wires) return false;
    // Held: a hyper-parameter's __eq__ may replace the gate's dict.
    const nb::object hyper_now = gate.hyper.is_valid() ? gate.hyper : nb::none();
    // None and an empty dict are falsy and end the check here; a dict with entries is compared
    // with the route's snapshot.
    const int any_hyper = PyObject_IsTrue(hyper_now.ptr());
    if (any_hyper < 0) throw nb::python_error();
    return !any_hyper || !differ(hyper, hyper_now);
}

// Whether the tensor of another library `t` (or None) is where foreign_placement said `placed` is, read
// attribute by attribute (a gate call of a torch machine asks it: no tuple is built).
static bool foreign_placed(nb::handle placed, nb::handle t) {
    // The order has to match slots 1 to 3 of the tuple foreign_placement builds, as the loop pairs
    // name i with slot i + 1.
    static PyObject* const names[3] = {PyUnicode_InternFromString("dtype"), PyUnicode_InternFromString("device"),
                                       PyUnicode_InternFromString("shape")};
    if (t.is_none() || placed.is_none()) return t.is_none() && placed.is_none();
    if (!PyTuple_Check(placed.ptr()) || PyTuple_GET_SIZE(placed.ptr()) != 4 ||
        PyTuple_GET_ITEM(placed.ptr(), 0) != (PyObject*) Py_TYPE(t.ptr()))
        return false;
    for (int i = 0; i < 3; ++i) {
        const nb::object part = nb::steal(PyObject_GetAttr(t.ptr(), names[i]));
        if (!part.is_valid()) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
            PyErr_Clear();
            return false;
        }
        if (differ(part, PyTuple_GET_ITEM(placed.ptr(), i + 1))) return false;
    }
    return true;
}

// Given the machine in held, this may skip reading the state's attributes and may update
// held->private_placed, although the route itself is const. Without it, a state of another library
// is read attribute by attribute each time.
bool GateRoute::placed_here(nb::handle state, nb::handle params, MachineState* held) const {
    // A route compiled for another library's tensors (a tuple) is placed by their attributes, one compiled
    // for core tensors (bytes) by their words; None: compiled where nothing fits.
    if (PyTuple_Check(placement.ptr())) {
        if (PyTuple_GET_SIZE(placement.ptr()) != 2) return false;
        const nb::handle state_placed = PyTuple_GET_ITEM(placement.ptr(), 0);
        // The None test is needed because private_state may itself be None, which a None state
        // would match by identity.
        const bool private_state = held && !state.is_none() && held->private_state.is(state);
        // private_placed is the tuple the private state was last found to match. A first call
        // reads type, dtype, device and shape and records it; a second call with the same private
        // state and a route sharing that tuple needs one pointer comparison. This depends on
        // foreign_placement handing out one tuple for equal placements.
        if (!private_state || !held->private_placed.is(state_placed)) {
            if (!foreign_placed(state_placed, state)) return false;
            if (private_state) held->private_placed = nb::borrow(state_placed);
        }
        return foreign_placed(PyTuple_GET_ITEM(placement.ptr(), 1), params);
    }
    nb::object holder;
    const Tensor* raw = core_state(state, holder);
    // raw is tested first, as it is dereferenced last. A key of None fails the bytes test, so such
    // a route never fits.
    return raw && PyBytes_Check(placement.ptr()) && placed_as(placement, *raw, raw_params(params));
}

MachineState* machine_state_of(nb::handle obj) {
    if (!machine_state_type || (PyObject*) Py_TYPE(obj.ptr()) != machine_state_type || !nb::inst_ready(obj))
        return nullptr;
    return nb::inst_ptr<MachineState>(obj);
}

// Registers the three classes in turn and stores each type pointer once its class is complete.
// Until then the matching lookup answers null.
void bind_machine_state(nb::module_& core) {
    nb::class_<MachineState> cls(
        core, "MachineState", nb::type_slots(machine_state_slots),
        "What a gate call reads of a machine: its flavour kind (NATIVE, PARTIAL, TORCH, TENSOR_NETWORK, OWN), the recording switches (save_ir, just_defined, enable_decompose, "
        "save_op_history, in_measure; any value, as set), grad_switch, the run's tape, the state only the "
        "machine holds (private), the queue of deferred gates (deferred) and the registry holding the state "
        "(registry). The machine's attributes of the same meaning are properties over these fields.");
    cls.def(nb::init<>());
    // One property per switch, from the shared name table. i is captured by value because the
    // lambdas outlive the loop, and the setter goes through MachineSwitch::set so that the cached
    // truth follows.
    for (int i = 0; i < MachineState::kSwitches; ++i) {
        cls.def_prop_rw(
            MachineState::kSwitchNames[i], [i](const MachineState& s) { return s.switches[i].value; },
            [i](MachineState& s, nb::object v) { s.switches[i].set(std::move(v)); }, any_value);
    }
    for (int k = 0; k < MachineState::kKinds; ++k) cls.attr(MachineState::kKindNames[k]) = k;
    cls.attr("DEFER_LIMIT") = MachineState::kDeferLimit;
    cls.def_prop_rw(
        "kind", [](const MachineState& s) { return s.kind; },
        [](MachineState& s, int k) {
            // Valid kinds run from 0 to kKinds - 1; the check precedes set_kind, so a refused
            // number changes nothing.
            if (k < 0 || k >= MachineState::kKinds) throw nb::value_error("MachineState.kind: unknown flavour kind");
            s.set_kind(k);
        });
    cls.def_prop_rw(
        "grad_switch", [](const MachineState& s) { return s.grad_switch; },
        [](MachineState& s, nb::object v) { s.set_grad_switch(std::move(v)); }, any_value);
    cls.def_prop_rw(
        "tape", [](const MachineState& s) { return s.tape; },
        [](MachineState& s, nb::object v) { s.tape = tape_or_none(std::move(v), "tape"); }, any_value);
    cls.def_prop_rw(
        "private", [](const MachineState& s) { return s.private_state; },
        [](MachineState& s, nb::object v) { s.set_private(std::move(v)); }, any_value);
    cls.def_prop_rw(
        "deferred", [](const MachineState& s) { return s.deferred; },
        [](MachineState& s, nb::object v) { s.deferred = tape_or_none(std::move(v), "deferred"); }, any_value);
    cls.def_prop_rw(
        "registry", [](const MachineState& s) { return s.registry; },
        [](MachineState& s, nb::object v) {
            if (!v.is_none() && !PyDict_Check(v.ptr()))
                throw nb::type_error("MachineState.registry must be a dict or None");
            s.registry = std::move(v);
        },
        any_value);
    // The rules of a call made now (see MachineState::records_with): the machine's getters and records_ops.
    cls.def_prop_ro(
        "defines",
        [](const MachineState& s) {
            // The scope changes only what is read: the stored switch keeps its value and shows
            // again once the scope closes.
            return apply_defined_scope_open() ? nb::borrow(Py_False) : s.switches[MachineState::kJustDefined].value;
        },
        "just_defined as a call made now sees it: False while a not_just_define_op scope is open.");
    cls.def_prop_ro(
        "saves_history",
        [](const MachineState& s) {
            return no_history_scope_open() ? nb::borrow(Py_False) : s.switches[MachineState::kSaveHistory].value;
        },
        "save_op_history as a call made now sees it: False while a not_save_op_history scope is open.");
    cls.def_prop_ro(
        "records", [](const MachineState& s) { return s.records(); },
        "Whether a gate called now is recorded: saving or just-defined, no not_save_op_history scope open, not "
        "within a measurement.");
    cls.def_prop_ro(
        "writes_text",
        [](const MachineState& s) {
            return MachineState::writes_with(s.switches[MachineState::kSaveIr].on(),
                                             s.switches[MachineState::kInMeasure].on());
        },
        "Whether a gate called now writes its VeltorIR statement.");
    cls.def(
        "refuses_angles", [](const MachineState& s, long num_params, bool recording) {
            return s.refuses_angles(num_params, recording);
        },
        "num_params"_a, "recording"_a,
        "Whether a gate of num_params angles, recorded or not, is refused here (several on an adjoint machine).");
    cls.def(
        "took_state", [](MachineState& s, nb::handle old, nb::handle made) { s.took_state(old, made); },
        "old"_a.none(), "made"_a.none(),
        "Mark the state a kernel made of the old one as stored: a new object is the machine's own (private).");
    // A copy or a pickle takes the switches and whether gates are deferred; the tape, the private state
    // and waiting gates stay behind (the machine materialises and runs them first); the copied registry
    // links itself.
    cls.def("__getstate__", [](const MachineState& s) {
        // With n switches the tuple has n + 3 entries: the switches at 0 to n - 1, grad_switch at
        // n, the deferred flag at n + 1 and the kind at n + 2. __setstate__ reads by these
        // positions, so a new entry has to go at the end and be accepted there as another length.
        nb::list out;
        for (const MachineSwitch& sw : s.switches) out.append(sw.value);
        out.append(s.grad_switch);
        out.append(nb::bool_(!s.deferred.is_none()));
        out.append(s.kind);
        return nb::tuple(out);
    });
    // nanobind calls this on memory where no MachineState has been constructed, so nothing may be
    // assigned to s before the placement new.
    cls.def("__setstate__", [](MachineState& s, nb::tuple state) {
        constexpr size_t n = MachineState::kSwitches;
        // (Pickled before the kind was kept: without it, the machine is served as a flavour of its own.)
        if (state.size() != n + 2 && state.size() != n + 3)
            throw nb::value_error("MachineState: unexpected pickled state");
        const int kind = state.size() == n + 3 ? nb::cast<int>(state[n + 2]) : int(MachineState::kOwn);
        if (kind < 0 || kind >= MachineState::kKinds) throw nb::value_error("MachineState: unexpected pickled state");
        new (&s) MachineState();
        // The cached truths are not pickled; set works them out again from the values.
        for (size_t i = 0; i < n; ++i) s.switches[i].set(nb::borrow(state[i]));
        s.set_grad_switch(nb::borrow(state[n]));
        if (truth_of(state[n + 1].ptr())) s.deferred = nb::cast(PyGateTape());
        s.set_kind(kind);
    });
    machine_state_type = nb::type<MachineState>().ptr();

    nb::class_<CompiledRoute> route(core, "CompiledRoute", nb::type_slots(compiled_route_slots),
                                    "A gate compiled for one placement: apply(state, params) -> new state, the "
                                    "gate for the machine's tape (tape_gate, or None), whether the core runs "
                                    "tape_gate itself (direct) and whether gates alike may share the route "
                                    "(shareable), and, keyword only, a torch kernel's own entry that the gate "
                                    "call of a torch machine takes instead of apply (kernel, or None) and "
                                    "whether that machine's queue of deferred gates may hold tape_gate "
                                    "(queues). "
                                    "Immutable; _replace gives a changed copy.");
    route.def(
        "__init__",
        [](CompiledRoute* r, nb::object apply, nb::object tape_gate, bool direct, bool shareable, nb::object kernel,
           bool queues) {
            // Built aside and checked first: r is raw memory, and if the check throws, nothing has
            // been constructed there.
            CompiledRoute made{std::move(apply), std::move(tape_gate), direct, shareable, std::move(kernel), queues};
            check_queues(made);
            new (r) CompiledRoute(std::move(made));
        },
        "apply"_a.none(), "tape_gate"_a.none(), "direct"_a, "shareable"_a, nb::kw_only(), "kernel"_a.none() = nb::none(),
        "queues"_a = false);
    route.def_prop_ro("apply", [](const CompiledRoute& r) { return r.apply; });
    route.def_prop_ro("tape_gate", [](const CompiledRoute& r) { return r.tape_gate; });
    route.def_prop_ro("direct", [](const CompiledRoute& r) { return r.direct; });
    route.def_prop_ro("shareable", [](const CompiledRoute& r) { return r.shareable; });
    route.def_prop_ro("kernel", [](const CompiledRoute& r) { return r.kernel; });
    route.def_prop_ro("queues", [](const CompiledRoute& r) { return r.queues; });
    nb::list fields;
    for (const char* f : CompiledRoute::kFields) fields.append(f);
    route.attr("_fields") = nb::tuple(fields);
    route.def(
        "_replace",
        [](const CompiledRoute& r, nb::kwargs changes) {
            // Works on a copy, which shares the Python objects with r. If a name or value is
            // refused halfway, the copy is discarded and r is untouched.
            CompiledRoute out = r;
            // A kernel entry stands for the apply it came with: a new apply drops it unless one is given.
            if (changes.contains("apply") && !changes.contains("kernel")) out.kernel = nb::none();
            // Queueing stands for the apply and the tape gate it came with (the tape gate's info reruns the gate
            // as that apply runs it): a new one of either drops it unless it is given.
            if ((changes.contains("apply") || changes.contains("tape_gate")) && !changes.contains("queues"))
                out.queues = false;
            // The given fields are applied after the two defaults above, so an explicit kernel or
            // queues wins. The flags must convert to bool, and an unknown name is refused instead
            // of ignored.
            for (auto [key, value] : changes) {
                const std::string name = nb::cast<std::string>(key);
                if (name == "apply") out.apply = nb::borrow(value);
                else if (name == "tape_gate") out.tape_gate = nb::borrow(value);
                else if (name == "direct") out.direct = nb::cast<bool>(value);
                else if (name == "shareable") out.shareable = nb::cast<bool>(value);
                else if (name == "kernel") out.kernel = nb::borrow(value);
                else if (name == "queues") out.queues = nb::cast<bool>(value);
                else throw nb::value_error(("CompiledRoute._replace: unknown field '" + name + "'").c_str());
            }
            // Checked after all changes, because the fields depend on each other: queues=True on a
            // route whose tape_gate is None is refused, while tape_gate=None on a queueing route
            // passes, since queues was dropped above.
            check_queues(out);
            return out;
        },
        "A copy with the fields given by keyword changed.");
    // Read by position too, as the tuple it was: (apply, tape_gate, direct, shareable).
    route.def("__len__", [](const CompiledRoute&) { return 4; });
    route.def("__getitem__", [](const CompiledRoute& r, Py_ssize_t i) -> nb::object {
        // A negative index counts from the end: -1 becomes 3, shareable. -5 becomes -1, matches no
        // case and is out of range. kernel and queues have no position and are read by name.
        switch (i < 0 ? i + 4 : i) {
            case 0: return r.apply;
            case 1: return r.tape_gate;
            case 2: return nb::bool_(r.direct);
            case 3: return nb::bool_(r.shareable);
        }
        // IndexError also ends Python's iteration by index, the fallback for a class without
        // __iter__, so unpacking a route into four names works.
        throw nb::index_error("CompiledRoute index out of range");
    });
    route.def("__repr__", [](const CompiledRoute& r) {
        return nb::str("CompiledRoute(apply={!r}, tape_gate={!r}, direct={}, shareable={})")
            .format(r.apply, r.tape_gate, r.direct, r.shareable);
    });
    compiled_route_type = nb::type<CompiledRoute>().ptr();

    nb::class_<GateRoute> gate_route(
        core, "GateRoute", nb::type_slots(gate_route_slots),
        "A gate's compiled route as the gate keeps it: where it was compiled (backend, placement, grad_switch, "
        "use_dagger, wires, hyper_parameters: a snapshot) and the CompiledRoute that runs there (compiled). "
        "Immutable; fits() tells whether a call now is one it was compiled for.");
    gate_route.def(
        "__init__",
        [](GateRoute* r, nb::object backend, nb::handle state, nb::handle params, nb::object grad_switch,
           nb::handle gate, nb::object hyper, nb::object compiled) {
            // The checks run before the placement new, so a refused call constructs nothing. Wires
            // are required because fits refuses a gate without them.
            const GateFields& fields = fields_of_gate(gate);
            if (!compiled_route_of(compiled)) throw nb::type_error("GateRoute: compiled must be a CompiledRoute");
            if (!fields.has_wires) throw nb::value_error("GateRoute: the gate has no wires");
            // State and angles are reduced to their placement key, so the route does not keep the
            // tensors of the call. Wires and dagger flag are taken as they are now: if the gate
            // changes later, fits notices the difference.
            new (r) GateRoute{std::move(backend), placement_key(state, params), std::move(grad_switch),
                              std::move(hyper), std::move(compiled), fields.wires, fields.use_dagger};
        },
        "backend"_a, "state"_a, "params"_a.none(), "grad_switch"_a.none(), "gate"_a, "hyper_parameters"_a.none(),
        "compiled"_a,
        "The route `compiled` of `gate` (its wires and dagger flag now, and the snapshot `hyper_parameters` "
        "of its hyper-parameters) compiled on `backend` for states placed like `state` with angles like "
        "`params` (or None) under `grad_switch`.");
    gate_route.def(
        "fits",
        [](const GateRoute& r, nb::handle backend, nb::handle state, nb::handle params, nb::handle grad_switch,
           nb::handle gate) {
            // The tensors are looked at only if backend, grad switch and gate fit. No machine is
            // given to placed_here, so the private-state shortcut is not used.
            return r.fits(backend, grad_switch, fields_of_gate(gate)) && r.placed_here(state, params);
        },
        "backend"_a.none(), "state"_a, "params"_a.none(), "grad_switch"_a.none(), "gate"_a,
        "Whether a call on `backend` of `gate` as it stands on `state` with `params` under `grad_switch` is "
        "one this route was compiled for: the check the core's gate call makes.");
    gate_route.def_prop_ro("backend", [](const GateRoute& r) { return r.backend; });
    gate_route.def_prop_ro("placement", [](const GateRoute& r) { return r.placement; });
    gate_route.def_prop_ro("grad_switch", [](const GateRoute& r) { return r.grad_switch; });
    gate_route.def_prop_ro("use_dagger", [](const GateRoute& r) { return r.use_dagger; });
    gate_route.def_prop_ro("wires", [](const GateRoute& r) {
        nb::list out;
        for (int64_t w : r.wires) out.append(w);
        return nb::tuple(out);
    });
    gate_route.def_prop_ro("hyper_parameters", [](const GateRoute& r) { return r.hyper; });
    gate_route.def_prop_ro("compiled", [](const GateRoute& r) { return r.compiled; });
    // Read by position too, as (key, compiled, hyper-parameters), the key (backend, placement, grad
    // switch, dagger flag, wires).
    gate_route.def("__len__", [](const GateRoute&) { return 3; });
    // Takes the Python object rather than a GateRoute reference so that case 0 can reuse the wires
    // property for its tuple. Index -1 becomes 2, the hyper-parameters; -4 becomes -1 and is
    // refused.
    gate_route.def("__getitem__", [](nb::handle self, Py_ssize_t i) -> nb::object {
        const GateRoute& r = nb::cast<const GateRoute&>(self);
        switch (i < 0 ? i + 3 : i) {
            case 0: return nb::make_tuple(r.backend, r.placement, r.grad_switch, nb::bool_(r.use_dagger),
                                          self.attr("wires"));
            case 1: return r.compiled;
            case 2: return r.hyper;
        }
        throw nb::index_error("GateRoute index out of range");
    });
    gate_route_type = nb::type<GateRoute>().ptr();
}

}  // namespace tv::py
