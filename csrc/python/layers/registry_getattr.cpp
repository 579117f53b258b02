// A layer's attribute lookup over its registries (see registry_getattr.h).
//
// Python's own lookup of a class defining __getattr__ first runs the ordinary lookup, which on a miss makes
// an AttributeError, message formatted, only to drop it and call __getattr__. A torch module keeps its
// children in torch's registry only, so a circuit reading its machine once per gate paid that twice over:
// the one-step lookup asks the ordinary lookup not to make the error, and reads the registries itself.
#include "python/layers/registry_getattr.h"

namespace tv::py {

namespace {

PyObject* kept_getattr = nullptr;     // the latest registry_getattr's __getattr__ (kept to the process's end)
PyObject* kept_registries = nullptr;  // and the registries it reads

PyObject* interned(const char* text) { return PyUnicode_InternFromString(text); }

PyObject* missing(PyObject* self, PyObject* name) {
    PyObject* type_name = PyType_GetName(Py_TYPE(self));
    if (!type_name) return nullptr;
    PyObject* text = PyUnicode_FromFormat("'%U' object has no attribute '%U'", type_name, name);
    Py_DECREF(type_name);
    if (!text) return nullptr;
    // name and obj let Python's traceback suggest a close name from dir().
    PyObject* args = PyTuple_Pack(1, text);
    Py_DECREF(text);
    PyObject* kwargs = args ? Py_BuildValue("{sOsO}", "name", name, "obj", self) : nullptr;
    PyObject* error = kwargs ? PyObject_Call(PyExc_AttributeError, args, kwargs) : nullptr;
    Py_XDECREF(args);
    Py_XDECREF(kwargs);
    if (error) {
        PyErr_SetObject(PyExc_AttributeError, error);
        Py_DECREF(error);
    }
    return nullptr;
}

PyObject* registry_getattro(PyObject* self, PyObject* name) {
    PyObject* found = _PyObject_GenericGetAttrWithDict(self, name, nullptr, 1);
    if (found || PyErr_Occurred()) return found;
    return registry_entry(self, name, kept_registries);
}

}  // namespace

PyObject* registry_entry(PyObject* self, PyObject* name, PyObject* registries) {
    static PyObject* const dict_name = interned("__dict__");
    PyObject* own = PyObject_GetAttr(self, dict_name);
    if (!own) return nullptr;
    PyObject* out = nullptr;
    const Py_ssize_t n = PyTuple_GET_SIZE(registries);
    for (Py_ssize_t i = 0; i < n && !out; ++i) {
        PyObject* entries = PyDict_GetItemWithError(own, PyTuple_GET_ITEM(registries, i));
        if (!entries) {
            if (PyErr_Occurred()) break;
            continue;
        }
        if (entries == Py_None) continue;
        const int holds = PySequence_Contains(entries, name);
        if (holds < 0) break;
        if (holds) {
            out = PyObject_GetItem(entries, name);
            break;
        }
    }
    Py_DECREF(own);
    if (out || PyErr_Occurred()) return out;
    return missing(self, name);
}

void keep_registry_getattr(nb::handle getattr, nb::handle registries) {
    Py_XSETREF(kept_getattr, Py_NewRef(getattr.ptr()));
    Py_XSETREF(kept_registries, Py_NewRef(registries.ptr()));
}

bool use_registry_getattr(PyObject* cls) {
    static PyObject* const getattr_name = interned("__getattr__");
    static PyObject* const getattribute_name = interned("__getattribute__");
    if (!PyType_Check(cls) || !kept_getattr) return false;
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls);
    if (!(type->tp_flags & Py_TPFLAGS_HEAPTYPE)) return false;
    PyObject* getattribute = _PyType_Lookup(type, getattribute_name);
    PyObject* objects = _PyType_Lookup(&PyBaseObject_Type, getattribute_name);
    if (_PyType_Lookup(type, getattr_name) != kept_getattr || getattribute != objects) return false;
    type->tp_getattro = registry_getattro;
    return true;
}

}  // namespace tv::py
