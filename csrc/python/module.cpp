// Entry point of the extension module pytorvane._core.
#include "python/bindings.h"
#include "python/layers/registry_getattr.h"

#include "autograd/python_hooks.h"

#include "core/error.h"
#include "core/thread_pool.h"
#include "linalg/blas.h"

using namespace tv;

// Runs once at import. The error translator is registered first, then the thread and registry
// functions, then the Tensor class, and last the bind functions, which add methods to that class
// and functions to the modules they are handed.
NB_MODULE(_core, m) {
    blas::use_one_blas_thread();  // products thread over the core's own pool (linalg/blas.h)

    // Core errors become the Python exception of the same name, message kept.
    nb::register_exception_translator([](const std::exception_ptr& p, void*) {
        // Rethrowing is the way to get at the exception's type. A type matched by no handler
        // leaves this lambda, and nanobind then offers it to the next translator.
        try {
            std::rethrow_exception(p);
        } catch (const ValueError& e) {
            PyErr_SetString(PyExc_ValueError, e.what());
        } catch (const TypeError& e) {
            PyErr_SetString(PyExc_TypeError, e.what());
        } catch (const IndexError& e) {
            PyErr_SetString(PyExc_IndexError, e.what());
        } catch (const NotImplementedError& e) {
            PyErr_SetString(PyExc_NotImplementedError, e.what());
        } catch (const MemoryError& e) {
            PyErr_SetString(PyExc_MemoryError, e.what());
        } catch (const OverflowError& e) {
            PyErr_SetString(PyExc_OverflowError, e.what());
        } catch (const Error& e) {
            // Handlers are tried in order, so this general one has to stay last: placed earlier,
            // it would turn any error type deriving from Error into a RuntimeError.
            PyErr_SetString(PyExc_RuntimeError, e.what());
        }
    });

    m.def("get_num_threads", &num_threads, "Threads the core's parallel kernels use, the calling thread among them.");
    m.def(
        "set_num_threads",
        [](nb::handle n) {
            // bool is a subclass of int and has __index__, so without the first test True would be
            // taken as a count of 1. Other types with __index__, such as numpy integers, are
            // accepted; a float is not.
            if (PyBool_Check(n.ptr()) || !PyIndex_Check(n.ptr()))
                throw nb::type_error(("set_num_threads expects an int, got " +
                                      std::string(Py_TYPE(n.ptr())->tp_name)).c_str());
            nb::object value = nb::steal(PyNumber_Index(n.ptr()));
            if (!value.is_valid()) throw nb::python_error();
            int overflow = 0;
            // A number beyond long long, such as 2**70, sets `overflow` and raises nothing, so it
            // is reported below as a ValueError showing the whole number, not as Python's
            // OverflowError.
            const long long count = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
            if (overflow) throw nb::value_error(thread_count_error(nb::str(value).c_str()).c_str());
            // No Python object may be touched from here on. Being declared after `value`, this
            // guard is destroyed first, so the GIL is held again when `value` drops its reference,
            // also if set_num_threads throws.
            nb::gil_scoped_release unlocked;
            set_num_threads(count);
        },
        nb::arg("n").none(), "Sets the threads the core's parallel kernels use, the calling thread among them (1 to 1024).");

    // A layer's __getattr__ over the named registries of its __dict__ (in
    // order): a child read as ``self.child`` runs no Python frame, whichever
    // base keeps the registries (a torch module's children live in torch's).
    m.def(
        "registry_getattr",
        [](nb::tuple registries) {
            // The lambda holds its own reference to the tuple, which therefore lives as long as
            // the function. The nb::tuple parameter matters too: registry_entry reads the
            // registries with unchecked tuple macros.
            nb::object getattr = nb::cpp_function(
                [registries](nb::handle self, nb::handle name) -> nb::object {
                    // registry_entry returns a new reference, hence the steal below, or null with
                    // a Python error already set, which python_error picks up and carries on.
                    PyObject* entry = py::registry_entry(self.ptr(), name.ptr(), registries.ptr());
                    if (!entry) throw nb::python_error();
                    return nb::steal(entry);
                },
                nb::is_method(), nb::name("__getattr__"),
                "The registered entry ``name`` (a parameter, buffer or child); AttributeError when none holds it.");
            // Only the latest pair is kept: after another call, use_registry_getattr returns False
            // for a class whose __getattr__ came from this one.
            py::keep_registry_getattr(getattr, registries);
            return getattr;
        },
        nb::arg("registries"),
        "A method __getattr__ reading the registries named by ``registries`` (in order) in the instance's __dict__.");
    m.def("use_registry_getattr", [](nb::handle cls) { return py::use_registry_getattr(cls.ptr()); },
          nb::arg("cls"),
          "Let the class ``cls``, whose __getattr__ is the latest registry_getattr's and whose __getattribute__ is "
          "object's, look up its attributes in one step: the ordinary lookup, and the registries where it finds "
          "nothing, with no AttributeError made in between. False, changing nothing, for any other class. "
          "Assigning __getattr__ or __getattribute__ on the class or a base later puts Python's own lookup back.");

    nb::module_ core = m.def_submodule("torvane", "core functions");
    nb::module_ ad = core.def_submodule("autograd", "differentiable kernels");

    // Must exist before the calls below, since they take `cls` to add to it. Tensor sits on the
    // top module `m`, not on a submodule.
    py::TensorClass cls(m, "Tensor", nb::type_slots(py::tensor_gc_slots), "Strided tensor of the native core.");
    py::bind_tensor(m, cls, core);
    py::bind_random(m, cls, core);
    py::bind_ops(m, cls, core, ad);
    py::bind_elementwise(m, cls, core, ad);
    py::bind_joining(m, cls, core, ad);
    py::bind_indexing(m, cls, core, ad);
    py::bind_linalg(m, cls, core, ad);
    py::bind_reductions(m, cls, core, ad);
    py::bind_conv(m, cls, core, ad);
    py::bind_nn(m, cls, core, ad);
    py::bind_statevec(m, cls, core, ad);
    py::bind_adjoint(m, cls, core, ad);
    py::bind_circuit_run(m, cls, core, ad);
    py::bind_machine_state(core);
    py::bind_torch_view(core);
    py::bind_gate_call(core);
    py::bind_autograd(m, cls, core, ad);
    py::bind_call_binding(m);
}
