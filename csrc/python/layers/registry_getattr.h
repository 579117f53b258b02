// A layer's attributes read from its registries (parameters, buffers, children) where the ordinary lookup
// finds nothing.
#pragma once

#include <nanobind/nanobind.h>

namespace tv::py {

namespace nb = nanobind;

// The entry `name` of the first registry named in `registries` (a tuple of the instance dict's keys) that
// holds it, as a new reference; null with AttributeError set (its name and obj, for Python's close-name hint)
// when none does, or with the error of a registry that could not be read.
PyObject* registry_entry(PyObject* self, PyObject* name, PyObject* registries);

// The __getattr__ made by registry_getattr, and the registries it reads: the classes using it may take the
// one-step lookup below.
void keep_registry_getattr(nb::handle getattr, nb::handle registries);

// Gives the class the one-step lookup (the ordinary lookup, with no AttributeError made when it fails, then
// the registries) when its __getattr__ is the kept one and its __getattribute__ is object's; false otherwise.
bool use_registry_getattr(PyObject* cls);

}  // namespace tv::py
