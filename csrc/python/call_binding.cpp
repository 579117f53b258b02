// Tensor-API functions whose argument-binding failures speak the API's words.
//
// `api_function(f)` wraps a Python function in a callable that forwards every
// call to `f` unchanged: one C-level hop, no check on the way in, so a good
// call costs what it cost before plus the hop. When the call fails with a
// TypeError that carries no traceback, no frame of `f` ran: the interpreter
// refused the binding. The binding is then redone here against `f`'s
// signature and the fault is raised with the API's texts:
//
//   "%.200s() takes %.8s %zd positional argument%.1s (%zd given)"
//   "%s() got an unexpected keyword argument '%U'"
//   "%s() got multiple values for keyword argument '%U'"
//   "%.200s() keywords must be strings"
//
// Any other failure (an error raised inside `f`) passes through untouched.
// The wrapper binds as a method (a class attribute) and forwards attribute
// reads and writes (`__name__`, `__doc__`, `__defaults__` ...) to `f`;
// `__wrapped__` is `f`, so `inspect.signature` reports `f`'s signature.
#include <cstddef>
#include <optional>
#include <string>

#include "python/bindings.h"

#include <structmember.h>

namespace tv::py {
namespace {

struct ApiFunction {
    PyObject_HEAD
    PyObject* func;
    vectorcallfunc vectorcall;
};

PyTypeObject* g_api_function_type = nullptr;

// The signature facts binding depends on, read from the function object.
struct Signature {
    nb::str name;
    Py_ssize_t argcount = 0, posonly = 0, kwonly = 0;
    bool varargs = false, varkw = false;
    Py_ssize_t min_pos = 0;
    nb::tuple varnames;
    nb::object kwdefaults;

    explicit Signature(nb::handle func) {
        nb::object code = func.attr("__code__");
        name = nb::str(func.attr("__name__"));
        argcount = nb::cast<Py_ssize_t>(code.attr("co_argcount"));
        posonly = nb::cast<Py_ssize_t>(code.attr("co_posonlyargcount"));
        kwonly = nb::cast<Py_ssize_t>(code.attr("co_kwonlyargcount"));
        const long flags = nb::cast<long>(code.attr("co_flags"));
        varargs = flags & CO_VARARGS;
        varkw = flags & CO_VARKEYWORDS;
        nb::object defaults = func.attr("__defaults__");
        min_pos = argcount - (defaults.is_none() ? 0 : Py_ssize_t(nb::len(defaults)));
        varnames = nb::tuple(code.attr("co_varnames"));
        kwdefaults = func.attr("__kwdefaults__");
    }

    // Index of the parameter a keyword fills, or -1 (positional-only names
    // cannot be filled by keyword).
    Py_ssize_t keyword_index(nb::handle key) const {
        for (Py_ssize_t i = posonly; i < argcount + kwonly; ++i)
            if (PyUnicode_Compare(varnames[i].ptr(), key.ptr()) == 0) return i;
        return -1;
    }
};

nb::str count_text(const Signature& s, Py_ssize_t given) {
    const bool exact = !s.varargs && s.min_pos == s.argcount;
    Py_ssize_t expected = given < s.min_pos ? s.min_pos : s.argcount;
    const char* bound = exact ? "exactly" : given < s.min_pos ? "at least" : "at most";
    return nb::steal<nb::str>(PyUnicode_FromFormat(
        "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", s.name.c_str(), bound, expected,
        expected == 1 ? "" : "s", given));
}

// The API's text for a call of `func` with `nargs` positional arguments and
// the keyword names `kwnames` (may be null), or nothing when the binding is in
// fact sound. The checks run in the order the API reports them: too many
// positional arguments, a required parameter left unfilled (reported with the
// count of leading parameters filled), then the keywords one by one.
std::optional<nb::str> binding_text(nb::handle func, Py_ssize_t nargs, PyObject* kwnames) {
    const Signature s(func);
    if (!s.varargs && nargs > s.argcount) return count_text(s, nargs);

    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    auto given_by_keyword = [&](Py_ssize_t i) {
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            if (PyUnicode_Check(key) && PyUnicode_Compare(key, s.varnames[i].ptr()) == 0) return true;
        }
        return false;
    };
    for (Py_ssize_t i = nargs; i < s.min_pos; ++i)
        if (i < s.posonly || !given_by_keyword(i)) return count_text(s, i);
    for (Py_ssize_t i = s.argcount; i < s.argcount + s.kwonly; ++i) {
        nb::handle name = s.varnames[i];
        const bool has_default = !s.kwdefaults.is_none() && PyDict_Contains(s.kwdefaults.ptr(), name.ptr()) == 1;
        if (!has_default && !given_by_keyword(i))
            return nb::steal<nb::str>(
                PyUnicode_FromFormat("%s() needs keyword-only argument %U", s.name.c_str(), name.ptr()));
    }

    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(key))
            return nb::steal<nb::str>(PyUnicode_FromFormat("%.200s() keywords must be strings", s.name.c_str()));
        const Py_ssize_t i = s.keyword_index(key);
        if (i >= 0 && i < nargs && i < s.argcount)
            return nb::steal<nb::str>(PyUnicode_FromFormat("%s() got multiple values for keyword argument '%U'",
                                                           s.name.c_str(), key));
        if (i < 0 && !s.varkw)
            return nb::steal<nb::str>(
                PyUnicode_FromFormat("%s() got an unexpected keyword argument '%U'", s.name.c_str(), key));
    }
    return std::nullopt;
}

// Replaces a pending binding TypeError by the API's text; leaves any other
// pending error as it is.
void reword_binding_error(PyObject* func, Py_ssize_t nargs, PyObject* kwnames) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (traceback == nullptr) {  // raised before any frame of func ran
        std::optional<nb::str> text;
        try {
            text = binding_text(func, nargs, kwnames);
        } catch (const nb::python_error&) {
            text.reset();  // an unreadable signature: keep the interpreter's own error
        }
        if (text) {
            Py_XDECREF(type);
            Py_XDECREF(value);
            PyErr_SetObject(PyExc_TypeError, text->ptr());
            return;
        }
    }
    PyErr_Restore(type, value, traceback);
}

PyObject* api_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    PyObject* func = reinterpret_cast<ApiFunction*>(self)->func;
    PyObject* result = PyObject_Vectorcall(func, args, nargsf, kwnames);
    if (result == nullptr) reword_binding_error(func, PyVectorcall_NARGS(nargsf), kwnames);
    return result;
}

// Bound like a plain function when read through an instance.
PyObject* api_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

bool named(PyObject* name, const char* text) { return PyUnicode_CompareWithASCIIString(name, text) == 0; }

PyObject* api_getattro(PyObject* self, PyObject* name) {
    PyObject* func = reinterpret_cast<ApiFunction*>(self)->func;
    // The type itself has these: the function's own must win.
    if (PyUnicode_Check(name) && (named(name, "__doc__") || named(name, "__module__") || named(name, "__dict__") ||
                                  named(name, "__annotations__")))
        return PyObject_GetAttr(func, name);
    PyObject* found = PyObject_GenericGetAttr(self, name);
    if (found != nullptr || !PyErr_ExceptionMatches(PyExc_AttributeError)) return found;
    PyErr_Clear();
    return PyObject_GetAttr(func, name);
}

int api_setattro(PyObject* self, PyObject* name, PyObject* value) {
    return PyObject_SetAttr(reinterpret_cast<ApiFunction*>(self)->func, name, value);
}

PyObject* api_repr(PyObject* self) { return PyObject_Repr(reinterpret_cast<ApiFunction*>(self)->func); }

// Pickled by reference, as functions are.
PyObject* api_reduce(PyObject* self, PyObject*) {
    return PyObject_GetAttrString(reinterpret_cast<ApiFunction*>(self)->func, "__qualname__");
}

int api_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(reinterpret_cast<ApiFunction*>(self)->func);
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int api_clear(PyObject* self) {
    Py_CLEAR(reinterpret_cast<ApiFunction*>(self)->func);
    return 0;
}

void api_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    api_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyMemberDef api_members[] = {
    {"__wrapped__", T_OBJECT, offsetof(ApiFunction, func), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(ApiFunction, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef api_methods[] = {
    {"__reduce__", api_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot api_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(api_descr_get)},
    {Py_tp_getattro, reinterpret_cast<void*>(api_getattro)},
    {Py_tp_setattro, reinterpret_cast<void*>(api_setattro)},
    {Py_tp_repr, reinterpret_cast<void*>(api_repr)},
    {Py_tp_traverse, reinterpret_cast<void*>(api_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(api_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(api_dealloc)},
    {Py_tp_members, api_members},
    {Py_tp_methods, api_methods},
    {Py_tp_doc, const_cast<char*>("A tensor-API function: calls go to __wrapped__ unchanged; argument-binding "
                                  "failures are reported in the API's words.")},
    {0, nullptr},
};

PyType_Spec api_spec = {
    "pytorvane._core.ApiFunction",
    sizeof(ApiFunction),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_IMMUTABLETYPE,
    api_slots,
};

nb::object api_function(nb::handle func) {
    if (Py_TYPE(func.ptr()) == g_api_function_type) return nb::borrow(func);
    if (!PyFunction_Check(func.ptr())) throw nb::type_error("api_function() takes a Python function");
    auto* self = PyObject_GC_New(ApiFunction, g_api_function_type);
    if (self == nullptr) throw nb::python_error();
    self->func = Py_NewRef(func.ptr());
    self->vectorcall = api_vectorcall;
    PyObject_GC_Track(self);
    return nb::steal(reinterpret_cast<PyObject*>(self));
}

}  // namespace

void bind_call_binding(nb::module_& m) {
    g_api_function_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&api_spec));
    if (g_api_function_type == nullptr) throw nb::python_error();
    m.attr("ApiFunction") = nb::borrow(reinterpret_cast<PyObject*>(g_api_function_type));
    m.def("api_function", &api_function, nb::arg("func"),
          "The function wrapped so that its argument-binding failures carry the tensor API's texts.");
}

}  // namespace tv::py
