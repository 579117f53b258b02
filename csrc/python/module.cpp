// Entry point of the extension module pytorvane._core.
#include "python/bindings.h"

#include "autograd/python_hooks.h"

#include "core/error.h"
#include "core/thread_pool.h"
#include "linalg/blas.h"

using namespace tv;

NB_MODULE(_core, m) {
    blas::use_one_blas_thread();  // products thread over the core's own pool (linalg/blas.h)

    // Core errors become the Python exception of the same name, message kept.
    nb::register_exception_translator([](const std::exception_ptr& p, void*) {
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
            PyErr_SetString(PyExc_RuntimeError, e.what());
        }
    });

    m.def("get_num_threads", &num_threads, "Threads the core's parallel kernels use, the calling thread among them.");
    m.def(
        "set_num_threads",
        [](nb::handle n) {
            if (PyBool_Check(n.ptr()) || !PyIndex_Check(n.ptr()))
                throw nb::type_error(("set_num_threads expects an int, got " +
                                      std::string(Py_TYPE(n.ptr())->tp_name)).c_str());
            nb::object value = nb::steal(PyNumber_Index(n.ptr()));
            if (!value.is_valid()) throw nb::python_error();
            int overflow = 0;
            const long long count = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
            if (overflow) throw nb::value_error(thread_count_error(nb::str(value).c_str()).c_str());
            nb::gil_scoped_release unlocked;
            set_num_threads(count);
        },
        nb::arg("n").none(), "Sets the threads the core's parallel kernels use, the calling thread among them (1 to 1024).");

    nb::module_ core = m.def_submodule("torvane", "core functions");
    nb::module_ ad = core.def_submodule("autograd", "differentiable kernels");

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
