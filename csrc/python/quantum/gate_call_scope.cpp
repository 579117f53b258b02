// The process scopes of the gate runtime (ProcessScope): counters the gate call reads as fields.
#include "python/quantum/gate_call.h"

#include <structmember.h>

namespace tv::py {

namespace gate_runtime {

// Null until bind_process_scope runs; from then on it owns one reference to the type.
PyTypeObject* scope_type = nullptr;

namespace {

// The object is its own context manager; Python reads `depth` as a member (no call).
PyObject* scope_enter(PyObject* self, PyObject*) {
    ++reinterpret_cast<ScopeObject*>(self)->depth;
    // Since None is returned, `with scope as x` binds x to None, not to the scope.
    Py_RETURN_NONE;
}

PyObject* scope_exit(PyObject* self, PyObject*) {
    // Leaving an inner block need not close the scope: two enters take depth to 2, and the first
    // exit leaves 1, still open.
    --reinterpret_cast<ScopeObject*>(self)->depth;
    // None is false, so Python lets an exception from the with block carry on.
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

// PyType_GenericNew zero-fills the object, so a new scope starts at depth 0 without an
// initialiser.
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

}  // namespace

void bind_process_scope(nb::module_& core) {
    PyObject* process_scope_type = PyType_FromSpec(&scope_type_spec);
    if (!process_scope_type) throw nb::python_error();
    scope_type = (PyTypeObject*) process_scope_type;
    // The new type has one reference but two owners: this one is for scope_type, while the
    // original goes to nb::steal below and is released once the module attribute is set.
    Py_INCREF(process_scope_type);
    core.attr("ProcessScope") = nb::steal(process_scope_type);
}

}  // namespace gate_runtime

// The null test comes first, so a call made before the context exists reads as no scope open.
bool apply_defined_scope_open() { return gate_runtime::context && gate_runtime::scope_open(gate_runtime::context->apply_defined); }
bool no_history_scope_open() { return gate_runtime::context && gate_runtime::scope_open(gate_runtime::context->no_history); }

}  // namespace tv::py
