// The gate object (GateCall, the gate classes' core base: its fields in the object, calling it runs the gate
// call) and the gate call's bindings. The gate call itself is described in gate_call.h.
#include <nanobind/nanobind.h>

#include <cstddef>
#include <exception>
#include <vector>

#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>
#define Py_T_PYSSIZET T_PYSSIZET
#define Py_READONLY READONLY
#endif

#include "python/args.h"
#include "python/bindings.h"
#include "python/quantum/gate_call.h"

namespace tv::py {

using namespace nb::literals;

namespace gate_runtime {

namespace {

// ---- Calling a gate: gate(params=None, q_machine=None) ----------------------------------------------------
//
// A gate is called by vector call (gate_vectorcall: no tuple or dict made of the arguments); the gate classes'
// __call__ is the slot wrapper of GateCall's tp_call, gate_call_slot, the same call over a tuple and a dict.
// Either way no Python frame runs and no __call__ is looked up. The common case runs in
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

// Binds (params, q_machine) from a call's arguments, `given` positional ones in `args` and the keyword ones
// named by `names` (their values `values`), as a Python function `def __call__(self, params=None,
// q_machine=None)` would, with its messages. `next_keyword(i, &key, &value)` gives the i-th keyword one.
template <class NextKeyword>
bool bind_arguments(PyObject* self, PyObject* const* args, Py_ssize_t given, NextKeyword&& next_keyword,
                    PyObject* (&argv)[2]) {
    static PyObject* const keywords[2] = {PyUnicode_InternFromString("params"),
                                          PyUnicode_InternFromString("q_machine")};
    const char* cls = Py_TYPE(self)->tp_name;
    if (given > 2) {
        PyErr_Format(PyExc_TypeError, "%s.__call__() takes from 1 to 3 positional arguments but %zd were given",
                     cls, given + 1);
        return false;
    }
    argv[0] = argv[1] = Py_None;
    for (Py_ssize_t i = 0; i < given; ++i) argv[i] = args[i];
    PyObject *key, *value;
    for (Py_ssize_t i = 0; next_keyword(i, &key, &value); ++i) {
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

// The call once its arguments are bound.
PyObject* call_bound(PyObject* self, PyObject* const (&argv)[2]) {
    // The Python path, by name: only for a call gate_call does not take.
    static PyObject* const forward = PyUnicode_InternFromString("forward");
    static PyObject* const apply_gate = PyUnicode_InternFromString("_apply_gate");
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

}  // namespace

PyObject* gate_call_slot(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* argv[2];
    Py_ssize_t pos = 0;
    const auto next_keyword = [&](Py_ssize_t, PyObject** key, PyObject** value) {
        return kwargs && PyDict_Next(kwargs, &pos, key, value);
    };
    if (!bind_arguments(self, PySequence_Fast_ITEMS(args), PyTuple_GET_SIZE(args), next_keyword, argv))
        return nullptr;
    return call_bound(self, argv);
}

// A gate called by CPython's vector call (the usual way a call is made): the same call with no tuple or dict
// made of its arguments. A class whose call is no longer the core's (a __call__ of its own, given later) is
// called through its own.
PyObject* gate_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    const Py_ssize_t given = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t named = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    ternaryfunc call = Py_TYPE(self)->tp_call;
    if (call != gate_call_slot) {
        const nb::object tuple = nb::steal(PyTuple_New(given));
        if (!tuple.is_valid()) return nullptr;
        for (Py_ssize_t i = 0; i < given; ++i) PyTuple_SET_ITEM(tuple.ptr(), i, Py_NewRef(args[i]));
        nb::object dict;
        if (named) {
            dict = nb::steal(PyDict_New());
            if (!dict.is_valid()) return nullptr;
            for (Py_ssize_t i = 0; i < named; ++i)
                if (PyDict_SetItem(dict.ptr(), PyTuple_GET_ITEM(kwnames, i), args[given + i]) != 0) return nullptr;
        }
        return call(self, tuple.ptr(), dict.ptr());
    }
    PyObject* argv[2];
    const auto next_keyword = [&](Py_ssize_t i, PyObject** key, PyObject** value) {
        if (i >= named) return false;
        *key = PyTuple_GET_ITEM(kwnames, i), *value = args[given + i];
        return true;
    };
    if (!bind_arguments(self, args, given, next_keyword, argv)) return nullptr;
    return call_bound(self, argv);
}

namespace {

// ---- The gate object: its fields (GateFields) in the object itself ------------------------------------------

struct GateObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;  // gate_vectorcall (CPython reads it at the type's __vectorcalloffset__)
    GateFields fields;
};

PyTypeObject* gate_type = nullptr;  // GateCall, kept to the end of the process

GateFields& fields(PyObject* self) { return reinterpret_cast<GateObject*>(self)->fields; }

PyObject* gate_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    reinterpret_cast<GateObject*>(self)->vectorcall = gate_vectorcall;
    // A Python class below GateCall is called by vector call too (Python before 3.12 does not pass the flag
    // on to a class made in Python; one that gives itself a call of its own is called through it).
    if (type->tp_call == gate_call_slot) type->tp_flags |= Py_TPFLAGS_HAVE_VECTORCALL;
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

PyMemberDef gate_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(GateObject, vectorcall), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot gate_call_type_slots[] = {
    {Py_tp_members, gate_members},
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
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC |
                                       Py_TPFLAGS_HAVE_VECTORCALL,
                                   gate_call_type_slots};

}  // namespace

}  // namespace gate_runtime

void bind_gate_call(nb::module_& core) {
    using namespace gate_runtime;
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
    nb::class_<CallFacts>(core, "GateCallFacts",
                          "Why the core hands a gate call to the Python path (reason, a text), with the facts of "
                          "the call it read for its decision: whether the call records, applies the gate, records "
                          "onto the run's tape and writes VeltorIR text, and the state registry (or None).")
        .def_ro("reason", &CallFacts::reason)
        .def_ro("recording", &CallFacts::recording)
        .def_ro("applying", &CallFacts::applying)
        .def_ro("on_tape", &CallFacts::on_tape)
        .def_ro("writes_text", &CallFacts::writes_text)
        .def_ro("registry", &CallFacts::registry)
        .def("__repr__", [](const CallFacts& c) {
            return checked(nb::steal(PyUnicode_FromFormat("GateCallFacts(%R)", c.reason.ptr())));
        });
    core.def(
        "run_gate_call",
        [](nb::handle gate, nb::handle params, nb::handle machine, bool whole) {
            return gate_call(gate, params, machine, Mode::kCompile, true, whole);
        },
        "gate"_a, "params"_a.none(), "q_machine"_a.none(), "whole"_a = false,
        "The gate call of the runtime, whose angles given at the call (params) it made [rows, k] (None: the "
        "gate's own): decided once, the gate's route compiled first where it is wanted; None when done, else "
        "the GateCallFacts of the Python path (its reason and the call's facts), having changed nothing. "
        "whole: the gate's decomposition declined the call, which is decided as the gate applied whole.");
    core.def(
        "gate_call_facts",
        [](nb::handle gate, nb::handle machine, nb::str reason, nb::handle params) {
            return call_facts(gate, params, machine, nb::object(reason).ptr());
        },
        "gate"_a, "q_machine"_a, "reason"_a, "params"_a.none() = nb::none(),
        "The GateCallFacts the core would hand the Python path of this call with the given reason (for a "
        "Python path taken by hand).");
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
    def_hand_over(core, "gate_call_transforms_check", transforms_active, "check",
                  "Hand gate_call torch's check of an active functorch transform (once, by the torch kernels' "
                  "module): while none is, a torch route's kernel entry runs in place of its apply.");
    def_hand_over(core, "gate_call_torch_deferral", torch_grad_enabled, "grad_enabled",
                  "Hand gate_call what a torch machine's deferred gates need besides torch_view (once, by the torch "
                  "kernels' module): torch's grad mode check.");
    core.def(
        "_reraise",
        [] {
            if (!pending_error) throw Error("_reraise: no gate call has a core error pending");  // called by hand
            std::rethrow_exception(pending_error);
        },
        "Raises the gate call's pending core error.");
    reraise_function = nb::object(core.attr("_reraise")).release().ptr();
    bind_process_scope(core);
    bind_kept_parts(core);
    PyObject* gate_call_type = PyType_FromSpec(&gate_call_type_spec);
    if (!gate_call_type) throw nb::python_error();
    gate_type = (PyTypeObject*) gate_call_type;
    Py_INCREF(gate_call_type);
    core.attr("GateCall") = nb::steal(gate_call_type);
}

GateFields* gate_fields_of(nb::handle obj) {
    using namespace gate_runtime;
    if (!gate_type || !PyObject_TypeCheck(obj.ptr(), gate_type)) return nullptr;
    return &fields(obj.ptr());
}

}  // namespace tv::py
