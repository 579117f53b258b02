// The torch tensor's view in the core (see torch_view.h): built on torch's own DLPack export, handed over once,
// and the core's import of the capsule, with no Python frame between them.
#include "python/quantum/torch_view.h"

#include <string>

#include "python/interop.h"

namespace tv::py {

using namespace nb::literals;

namespace {

PyObject* torch_to_capsule = nullptr;  // torch._C._to_dlpack, kept to the end of the process
PyObject* torch_tensor_type = nullptr;  // torch.Tensor, likewise

PyObject* call_method(PyObject* obj, PyObject* method) {
    PyObject* out = PyObject_CallMethodNoArgs(obj, method);
    if (!out) throw nb::python_error();
    return out;
}

bool asked(PyObject* obj, PyObject* method) {
    const nb::object answer = nb::steal(call_method(obj, method));
    const int truth = PyObject_IsTrue(answer.ptr());
    if (truth < 0) throw nb::python_error();
    return truth;
}

}  // namespace

bool torch_view_ready() { return torch_to_capsule != nullptr; }

bool is_torch_tensor(nb::handle t) {
    return torch_tensor_type && PyObject_TypeCheck(t.ptr(), reinterpret_cast<PyTypeObject*>(torch_tensor_type));
}

Tensor torch_view(nb::handle t) {
    static PyObject* const is_conj = PyUnicode_InternFromString("is_conj");
    static PyObject* const is_neg = PyUnicode_InternFromString("is_neg");
    static PyObject* const resolve_conj = PyUnicode_InternFromString("resolve_conj");
    static PyObject* const resolve_neg = PyUnicode_InternFromString("resolve_neg");
    if (!torch_to_capsule)
        throw Error("torch_view: torch's DLPack export was not handed over (pytorvane.torch is not imported)");
    // The bits are asked first: asking costs a fraction of resolving, which goes through torch's dispatcher.
    nb::object resolved = nb::borrow(t);
    if (asked(resolved.ptr(), is_conj)) resolved = nb::steal(call_method(resolved.ptr(), resolve_conj));
    if (asked(resolved.ptr(), is_neg)) resolved = nb::steal(call_method(resolved.ptr(), resolve_neg));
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
    def_hand_over(core, "torch_tensor_export", torch_tensor_type, "cls",
                  "Hand the core torch's tensor class (once, by pytorvane.torch's bridge): what it tells torch "
                  "tensors by.", /*a_class=*/true);
}

}  // namespace tv::py
