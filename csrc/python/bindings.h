// Shared declarations of the binding units of pytorvane._core.
#pragma once

#include <nanobind/nanobind.h>

#include "core/tensor.h"

namespace nb = nanobind;

namespace tv::py {

using TensorClass = nb::class_<Tensor>;

// Each unit adds its part of the Python surface. `core` is _core.torvane,
// `ad` is _core.torvane.autograd.
void bind_tensor(nb::module_& m, TensorClass& cls, nb::module_& core);     // tensor object, dtypes, numpy, pickle, DLPack
void bind_random(nb::module_& m, TensorClass& cls, nb::module_& core);     // random fills and samplers
void bind_ops(nb::module_& m, TensorClass& cls, nb::module_& core, nb::module_& ad);       // operators and kernels
void bind_elementwise(nb::module_& m, TensorClass& cls, nb::module_& core, nb::module_& ad);  // math, comparisons, logic
void bind_joining(nb::module_& m, TensorClass& cls, nb::module_& core, nb::module_& ad);      // joining, padding, sorting
void bind_indexing(nb::module_& m, TensorClass& cls, nb::module_& core, nb::module_& ad);     // selection and indexing
void bind_linalg(nb::module_& m, TensorClass& cls, nb::module_& core, nb::module_& ad);       // kron, einsum, eigh, diag
void bind_reductions(nb::module_& m, TensorClass& cls, nb::module_& core, nb::module_& ad);   // max/min, var/std, norms, arg-reductions, softmax
void bind_conv(nb::module_& m, TensorClass& cls, nb::module_& core, nb::module_& ad);          // linear, convolution, pooling, resizing
void bind_nn(nb::module_& m, TensorClass& cls, nb::module_& core, nb::module_& ad);            // normalisation, activations, sequences, losses
void bind_statevec(nb::module_& m, TensorClass& cls, nb::module_& core, nb::module_& ad);      // state-vector kernels, optimizer steps
void bind_adjoint(nb::module_& m, TensorClass& cls, nb::module_& core, nb::module_& ad);      // the adjoint sweep step
void bind_circuit_run(nb::module_& m, TensorClass& cls, nb::module_& core, nb::module_& ad);  // whole circuits in place
void bind_machine_state(nb::module_& core);  // what a gate call reads of a machine
void bind_torch_view(nb::module_& core);  // a torch tensor viewed in the core
void bind_gate_call(nb::module_& core);  // a recorded gate call of the circuit runtime in one call
void bind_call_binding(nb::module_& m);  // tensor-API functions with the API's binding-error texts
void bind_autograd(nb::module_& m, TensorClass& cls, nb::module_& core, nb::module_& ad);  // engine, custom functions

// Defines m.<name>(<arg>): Python hands the core a callable (a class, with `a_class`) through it (once, at
// import), which `slot` keeps to the end of the process (a later hand-over replaces it); anything else is a
// TypeError.
inline void def_hand_over(nb::module_& m, const char* name, PyObject*& slot, const char* arg, const char* doc,
                          bool a_class = false) {
    PyObject** kept = &slot;
    m.def(
        name,
        [kept, name, a_class](nb::object f) {
            if (a_class ? !PyType_Check(f.ptr()) : !PyCallable_Check(f.ptr()))
                throw TypeError(std::string(name) + (a_class ? ": expected a class" : ": expected a callable"));
            Py_XDECREF(*kept);
            *kept = f.release().ptr();
        },
        nb::arg(arg), doc);
}

}  // namespace tv::py
