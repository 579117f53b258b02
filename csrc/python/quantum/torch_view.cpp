// The torch tensor's view in the core (see torch_view.h): built on torch's own DLPack export, handed over once,
// and the core's import of the capsule, with no Python frame between them.
#include "python/quantum/torch_view.h"

#include <string>

#include "python/interop.h"

namespace tv::py {

using namespace nb::literals;

namespace {

PyObject* torch_to_capsule = nullptr;  // torch._C._to_dlpack, kept to the end of the process

PyObject* call_method(PyObject* obj, PyObject* method) {
    PyObject* out = PyObject_CallMethodNoArgs(obj, method);
    if (!out) throw nb::python_error();
    return out;
}

}  // namespace

bool torch_view_ready() { return torch_to_capsule != nullptr; }

Tensor torch_view(nb::handle t) {
    static PyObject* const resolve_conj = PyUnicode_InternFromString("resolve_conj");
    static PyObject* const resolve_neg = PyUnicode_InternFromString("resolve_neg");
    if (!torch_to_capsule)
        throw Error("torch_view: torch's DLPack export was not handed over (pytorvane.torch is not imported)");
    // Each returns the tensor itself where it has no such bit.
    const nb::object plain = nb::steal(call_method(t.ptr(), resolve_conj));
    const nb::object resolved = nb::steal(call_method(plain.ptr(), resolve_neg));
    const nb::object capsule = nb::steal(PyObject_CallOneArg(torch_to_capsule, resolved.ptr()));
    if (!capsule.is_valid()) throw nb::python_error();
    return tensor_from_capsule(capsule);
}

void bind_torch_view(nb::module_& core) {
    core.def("torch_view", &torch_view, "t"_a,
             "The core tensor over the memory of the torch tensor t, its strides as they are: a lazy conjugation "
             "or negation is resolved first (copying only such a view), autograd aside.");
    def_hand_over(core, "torch_view_export", torch_to_capsule, "to_capsule",
                  "Hand torch_view torch's DLPack export of a tensor (once, by pytorvane.torch's bridge).");
}

}  // namespace tv::py
