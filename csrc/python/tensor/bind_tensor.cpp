// The tensor object: construction, fields, queries, raw in-place writes,
// dtype/device moves, factories, and the torvane_core helpers on whole
// tensors. numpy/pickle/DLPack exchange is in numpy_interop.cpp and dlpack.cpp.
#include <cstring>
#include <iterator>

#include <nanobind/stl/string.h>

#include "core/graph.h"
#include "tensor/factory.h"
#include "python/args.h"
#include "python/bindings.h"
#include "python/interop.h"

namespace tv::py {

namespace {

using Self = nb::pointer_and_handle<Tensor>;

// Builds the tuple through the C API and returns a new reference, or throws python_error with the
// interpreter's error when an allocation fails.
nb::tuple int_tuple(const Shape& v) {
    PyObject* t = PyTuple_New(Py_ssize_t(v.size()));
    if (!t) throw nb::python_error();
    for (size_t i = 0; i < v.size(); ++i) {
        PyObject* x = PyLong_FromLongLong(v[i]);
        if (!x) {
            // The slots not yet filled are null, which tuple deallocation accepts, so dropping t
            // also frees the ints stored so far.
            Py_DECREF(t);
            throw nb::python_error();
        }
        // PyTuple_SET_ITEM takes over the reference to x, so x needs no decref of its own.
        PyTuple_SET_ITEM(t, Py_ssize_t(i), x);
    }
    return nb::steal<nb::tuple>(t);
}

// The tensor a Python method returns when it has nothing to change: the
// caller's own object, so identity and autograd state are kept.
nb::object same(const Self& self) { return nb::borrow(self.h); }

void check_cpu_arg(nb::handle device, const char* op) {
    if (device_arg(device) != DEV_CPU)
        throw ValueError(std::string(op) + ": expected the CPU device code " + std::to_string(DEV_CPU));
}

// device_arg does its own checks first; the comparison then rejects a code it accepted that lies
// below DEV_GPU_0.
int gpu_arg(nb::handle device, const char* op) {
    const int d = device_arg(device);  // raises for every GPU on this build
    if (d < DEV_GPU_0)
        throw ValueError(std::string(op) + ": expected a GPU device code (DEV_GPU_0 + i), got " + std::to_string(d));
    return d;
}

// self is const, yet its gradient changes: the constness covers the handle, not the TensorImpl it
// points to. None is handled before the cast, which needs a real Tensor object.
void set_grad(const Tensor& self, nb::handle grad) {
    if (grad.is_none()) {
        self->grad.reset();
        return;
    }
    const Tensor& g = nb::cast<const Tensor&>(grad);
    // An impl holding a counted reference to itself would never be freed. This test comes before
    // the element count, so passing an empty tensor as its own gradient raises instead of
    // clearing.
    if (g.impl == self.impl) throw ValueError("set_grad: a tensor cannot be its own gradient");
    // A tensor without elements (the empty Tensor()) means "no gradient".
    if (g.numel() == 0)
        self->grad.reset();
    else
        self->grad = g.impl;
}

// Copies the storage handle, not the elements, so later in-place writes through either tensor show
// in both. Strides, offset, dtype and conj describe how that storage is read and must move with
// it: without conj, a lazily conjugated source would read back unconjugated. grad and
// requires_grad are left alone.
void shallow_copy_raw_data(const Tensor& self, const Tensor& other) {
    TensorImpl& s = *self.impl;
    const TensorImpl& o = *other.impl;
    s.storage = o.storage;
    s.shape = o.shape;
    s.strides = o.strides;
    s.offset = o.offset;
    s.numel = o.numel;
    s.dtype = o.dtype;
    s.conj = o.conj;
}

void reshape_inplace(const Tensor& self, nb::handle shape_h) {
    Shape shape = shape_arg(shape_h);
    // The size is checked before any field is written, so a rejected shape leaves the tensor
    // unchanged. It is also why numel needs no update below.
    if (shape_numel(shape) != self.numel())
        throw ValueError("reshape_: cannot reshape a tensor of shape " + shape_str(self.shape()) + " (" +
                         std::to_string(self.numel()) + " elements) to " + shape_str(shape));
    TensorImpl& s = *self.impl;
    // New strides alone cannot express a reshape of scattered elements. A [3, 2] transpose of a
    // dense [2, 3] tensor has strides [1, 3] and reads memory positions 0, 3, 1, 4, 2, 5; dense
    // strides over the same memory would read 0, 1, 2, 3, 4, 5. After the copy this tensor no
    // longer shares memory with its former views.
    if (!self.is_contiguous()) {  // take a dense copy of the values first
        const Tensor dense = clone_contiguous(self);
        s.storage = dense->storage;
        s.offset = 0;
        // The clone already holds conjugated values, so a flag left set would conjugate them
        // twice. A contiguous tensor skips this block and keeps its storage, offset and pending
        // flag.
        s.conj = false;
    }
    // Strides are computed before the next line moves shape away. For shape [2, 3] they are [3,
    // 1].
    s.strides = contiguous_strides(shape);
    s.shape = std::move(shape);
}

void info(const Tensor& t) {
    std::string s = "Tensor: shape " + shape_str(t.shape()) + ", strides " + shape_str(t.strides()) + ", dtype " +
                    dtype_name(t.dtype()) + ", device " + std::to_string(t.device()) + ", offset " +
                    std::to_string(t->offset) + ", contiguous " + (t.is_contiguous() ? "True" : "False") +
                    ", conj " + (t.is_conj() ? "True" : "False") + ", requires_grad " +
                    (t.requires_grad() ? "True" : "False");
    nb::print(nb::str(s.c_str(), s.size()));
}

// Wraps the stored impl in a new handle: in-place writes to the result change the gradient itself,
// but two calls return two distinct Python objects, so they must not be compared with "is".
nb::object grad_of(const Tensor& t) {
    if (!t->grad) return nb::none();
    return nb::cast(Tensor(t->grad));
}

// Runs before fast::install, which reads the documentation and the requires_grad setter from these
// definitions and then replaces some of them. A changed getter that also appears in kFields must
// be changed in its fast:: reader too, since that is the one Python ends up calling.
void bind_fields(TensorClass& cls) {
    cls.def_prop_ro("shape", [](const Tensor& t) { return int_tuple(t.shape()); }, "Sizes, a tuple of ints.");
    cls.def_prop_ro("ndim", [](const Tensor& t) { return t.dim(); });
    cls.def_prop_ro("size", [](const Tensor& t) { return t.numel(); }, "Number of elements.");
    cls.def_prop_ro("stride", [](const Tensor& t) { return int_tuple(t.strides()); }, "Strides in elements.");
    cls.def_prop_ro("dtype", [](const Tensor& t) { return nb::borrow(dtype_object(t.dtype())); });
    cls.def_prop_ro("device", [](const Tensor& t) { return device_object(t.device()); },
                    "Device code: an int, also callable (t.device() is the same code).");
    cls.def_prop_rw(
        "requires_grad", [](const Tensor& t) { return t.requires_grad(); },
        [](Tensor& t, bool flag) { t.set_requires_grad(flag); });
    cls.def_prop_ro("is_leaf", [](const Tensor& t) { return t.is_leaf(); });

    cls.def("is_dense", [](const Tensor&) { return true; });
    cls.def("is_csr", [](const Tensor&) { return false; });
    cls.def("Layout", [](const Tensor&) { return 0; }, "Layout code: 0 for dense.");
    cls.def("is_conj", [](const Tensor& t) { return t.is_conj(); }, "Whether a lazy conjugation is pending.");
    cls.def("is_contiguous", [](const Tensor& t) { return t.is_contiguous(); });
    cls.def("element_size", [](const Tensor& t) { return t.itemsize(); }, "Bytes per element.");
    cls.def("data_ptr", [](const Tensor& t) { return reinterpret_cast<uintptr_t>(t.data()); },
            "Address of element 0.");
    cls.def("info", &info, "Prints shape, strides, dtype, device and offset.");
    // Whether nothing else of the core (a copy of the handle, a view, an
    // export) holds this tensor or its memory: an owner may then write into it.
    cls.def("_holds_memory_alone", [](const Tensor& t) {
        // Both counts matter. After a.set_grad(b), b's impl has a second owner. After
        // a.shallow_copy_raw_data(b), each impl may still have one owner, but the storage has two.
        // t arrives by reference, so the call itself adds no owner.
        return t.impl.use_count() == 1 && t->storage.use_count() == 1;
    });
}

// The fields and the density test that the Python layer reads on every
// operation are installed as C getters (getset descriptors) and a C method
// over the nanobind definitions above: attribute lookup then calls them
// directly, without the argument dispatch of a bound function, several times
// cheaper. Values, documentation and the requires_grad setter stay those of
// the nanobind definitions.
namespace fast {

// The tensor held by `self`; nullptr, with the TypeError nanobind gives for an
// unconstructed instance, when there is none.
const Tensor* held(PyObject* self) {
    // An object made by __new__ without __init__ has no constructed Tensor, and reading its memory
    // would be undefined.
    if (!nb::inst_ready(self)) {
        PyErr_SetString(PyExc_TypeError, "the Tensor is not initialised");
        return nullptr;
    }
    // inst_ptr does not check the type. The descriptors that lead here do: CPython verifies that
    // self is an instance of the class before it calls a getter or method.
    return nb::inst_ptr<Tensor>(self);
}

// Read is a template argument, not a stored pointer, so each field gets a plain function whose
// address fits a PyGetSetDef. A C getter reports failure by returning null with a Python error
// set, so no C++ exception may leave this function.
template <PyObject* (*Read)(const Tensor&)>
PyObject* get(PyObject* self, void*) {
    const Tensor* t = held(self);
    if (!t) return nullptr;
    try {
        return Read(*t);
    } catch (nb::python_error& e) {
        // python_error derives from std::exception, so its handler has to come first; otherwise
        // the original Python exception would turn into a RuntimeError.
        e.restore();
        return nullptr;
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    }
}

// release() hands the tuple's reference to the interpreter, which expects a getter to return one
// it owns.
PyObject* read_shape(const Tensor& t) { return int_tuple(t.shape()).release().ptr(); }
PyObject* read_ndim(const Tensor& t) { return PyLong_FromLongLong(t.dim()); }
PyObject* read_size(const Tensor& t) { return PyLong_FromLongLong(t.numel()); }
// dtype_object yields a borrowed handle, hence the extra reference; without it each read of dtype
// would use up a reference that belongs to someone else.
PyObject* read_dtype(const Tensor& t) { return Py_NewRef(dtype_object(t.dtype()).ptr()); }
PyObject* read_device(const Tensor& t) { return device_object(t.device()).release().ptr(); }
PyObject* read_requires_grad(const Tensor& t) { return PyBool_FromLong(t.requires_grad()); }
PyObject* read_is_leaf(const Tensor& t) { return PyBool_FromLong(t.is_leaf()); }

// The nanobind property whose setter assignments of requires_grad go through.
PyObject* g_requires_grad_property = nullptr;

// Forwards to the saved property, so conversion and errors stay those of the nanobind setter.
// value is null for "del t.requires_grad", which the property handles as well. install must have
// filled g_requires_grad_property before this can run.
int set_requires_grad(PyObject* self, PyObject* value, void*) {
    return Py_TYPE(g_requires_grad_property)->tp_descr_set(g_requires_grad_property, self, value);
}

PyObject* is_dense(PyObject* self, PyObject*) {
    // The answer is constant, but an unconstructed instance still has to raise, as it does for the
    // fields.
    if (!held(self)) return nullptr;
    Py_RETURN_TRUE;
}

// Names, getters and setters; the documentation is copied from the nanobind
// definitions when the descriptors are installed.
struct Field {
    const char* name;
    getter get;
    // Null makes the attribute read-only: CPython then raises AttributeError on assignment.
    setter set;
};
constexpr Field kFields[] = {
    {"shape", get<read_shape>, nullptr},     {"ndim", get<read_ndim>, nullptr},
    {"size", get<read_size>, nullptr},       {"dtype", get<read_dtype>, nullptr},
    {"device", get<read_device>, nullptr},   {"requires_grad", get<read_requires_grad>, set_requires_grad},
    {"is_leaf", get<read_is_leaf>, nullptr},
};
constexpr size_t kNumFields = sizeof(kFields) / sizeof(kFields[0]);

// Kept for the life of the process: the descriptors point into them.
PyGetSetDef g_getset[kNumFields] = {};
// Not const, because install fills in ml_doc. The descriptor keeps a pointer to this struct, so it
// needs static storage.
PyMethodDef g_is_dense = {"is_dense", is_dense, METH_NOARGS, nullptr};

// Takes ownership of descr, where null means that its creation failed with a Python error set. The
// attribute is set through the type rather than its dict, so the interpreter's attribute caches
// are invalidated.
void replace(TensorClass& cls, const char* name, PyObject* descr) {
    if (!descr) throw nb::python_error();
    const int rc = PyObject_SetAttrString(cls.ptr(), name, descr);
    // The type holds its own reference by now, so ours is dropped whether or not the assignment
    // succeeded.
    Py_DECREF(descr);
    if (rc != 0) throw nb::python_error();
}

void install(TensorClass& cls) {
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    for (size_t i = 0; i < kNumFields; ++i) {
        const Field& f = kFields[i];
        // Looked up on the class, a property returns itself instead of a value, so this is the
        // nanobind definition, documentation included. It has to be read before replace overwrites
        // it.
        nb::object defined = cls.attr(f.name);
        nb::object doc = defined.attr("__doc__");
        // The documentation strings live as long as the type: leaked on purpose.
        g_getset[i] = {f.name, f.get, f.set, doc.is_none() ? nullptr : strdup(nb::str(doc).c_str()), nullptr};
        // release() keeps one reference for the life of the process. Without it, replace would
        // drop the type's reference to the property and set_requires_grad would be left with a
        // dangling pointer.
        if (f.set == set_requires_grad) g_requires_grad_property = defined.release().ptr();
        replace(cls, f.name, PyDescr_NewGetSet(type, &g_getset[i]));
    }
    nb::object doc = cls.attr("is_dense").attr("__doc__");
    g_is_dense.ml_doc = doc.is_none() ? nullptr : strdup(nb::str(doc).c_str());
    replace(cls, "is_dense", PyDescr_NewMethod(type, &g_is_dense));
}

}  // namespace fast

void bind_writes(TensorClass& cls) {
    cls.def("grad", &grad_of, "The stored gradient (shares its memory), or None.");
    // .none() lets None reach set_grad, where it clears the gradient; nanobind otherwise rejects
    // None for an argument that has no None default.
    cls.def("set_grad", &set_grad, nb::arg("grad").none(),
            "Stores `grad` itself as the gradient; None or a tensor without elements clears it.");
    // Drops the reference instead of writing zeros, so a gradient obtained earlier through grad()
    // keeps its values.
    cls.def("zero_grad", [](const Tensor& t) { t->grad.reset(); }, "Clears the stored gradient.");
    cls.def("fill_", [](const Tensor& t, const FillValue& v) { fill_(t, v); }, nb::arg("value"),
            "Sets every element to `value` (not recorded).");
    cls.def("copy_from_", [](const Tensor& t, const Tensor& src) { assign_(t, src); }, nb::arg("src"),
            "Copies src's values into this tensor, broadcasting and converting (not recorded).");
    cls.def("shallow_copy_raw_data", &shallow_copy_raw_data, nb::arg("other"),
            "Makes this tensor view other's memory, shape and dtype; its autograd state is kept.");
    cls.def("reshape_", &reshape_inplace, nb::arg("shape"), "Gives this tensor a new shape of the same size.");
}

void bind_moves(TensorClass& cls) {
    cls.def(
        "toDtype",
        [](Self self, nb::handle dtype) -> nb::object {
            const DType d = dtype_arg(dtype);
            // Returning the caller's own object means that in-place writes to the result also
            // change the source; a converted result has memory of its own.
            if (d == self.p->dtype()) return same(self);
            // The inner cast converts the dtype, the outer nb::cast wraps the result for Python.
            return nb::cast(cast(*self.p, d));
        },
        nb::arg("dtype"), "This very tensor for its own dtype, else a converted copy (not recorded).");
    cls.def(
        "CPU",
        [](const Tensor& t, nb::handle device) {
            check_cpu_arg(device, "CPU");
            // Copies even though the source is already on the host, so writes to the result never
            // reach the source. toCPU, by contrast, only checks its argument and returns None.
            return clone_contiguous(t);
        },
        nb::arg("device") = nb::none(), "New host copy.");
    cls.def(
        "cpu_raii",
        [](const Tensor& t, nb::handle device) {
            check_cpu_arg(device, "cpu_raii");
            return clone_contiguous(t);
        },
        nb::arg("device") = nb::none(), "New host copy.");
    cls.def(
        "toCPU", [](const Tensor&, nb::handle device) { check_cpu_arg(device, "toCPU"); },
        nb::arg("device") = nb::none(), "Moves the tensor to the host in place (it already is).");
    cls.def(
        "toGPU", [](const Tensor&, nb::handle device) { gpu_arg(device, "toGPU"); }, nb::arg("device"),
        "Moves the tensor to a GPU in place (no GPU on this build: raises).");
    cls.def(
        "gpu_raii", [](const Tensor&, nb::handle device) { gpu_arg(device, "gpu_raii"); },
        nb::arg("device"), "New copy on a GPU (no GPU on this build: raises).");
    cls.def("detach", [](const Tensor& t) { return t.detach(); }, "Shares memory, outside the graph.");
    cls.def(
        "resolve_conj",
        [](Self self) -> nb::object {
            if (!self.p->is_conj()) return same(self);
            return nb::cast(clone_contiguous(*self.p));
        },
        "The values with a pending conjugation applied (this tensor when none is pending; not recorded).");
    cls.def("clone", [](const Tensor& t) { return clone_contiguous(t); },
            "Contiguous copy with its own memory (not recorded).");
    cls.def(
        "contiguous",
        [](Self self) -> nb::object {
            // Both tests are needed: a dense tensor with a pending conjugation still stores 1+2i
            // where it should read 1-2i, so code that walks its raw memory needs the copy.
            if (self.p->is_contiguous() && !self.p->is_conj()) return same(self);
            return nb::cast(clone_contiguous(*self.p));
        },
        "This tensor when contiguous, else a contiguous copy (not recorded).");
}

void bind_factories(TensorClass& cls) {
    using nb::arg;
    const auto none = nb::none();
    // The factories take device before dtype in Python, while the core functions take dtype before
    // device, so the two swap places in each call. A dtype of None becomes Float32, except in
    // arange.
    cls.def_static(
        "empty", [](nb::handle shape, nb::handle device, nb::handle dtype) {
            return empty(shape_arg(shape), dtype_arg(dtype, DType::Float32), device_arg(device));
        },
        arg("shape"), arg("device") = none, arg("dtype") = none);
    cls.def_static(
        "zeros", [](nb::handle shape, nb::handle device, nb::handle dtype) {
            return zeros(shape_arg(shape), dtype_arg(dtype, DType::Float32), device_arg(device));
        },
        arg("shape"), arg("device") = none, arg("dtype") = none);
    cls.def_static(
        "ones", [](nb::handle shape, nb::handle device, nb::handle dtype) {
            return full(shape_arg(shape), 1.0, 0.0, dtype_arg(dtype, DType::Float32), device_arg(device));
        },
        arg("shape"), arg("device") = none, arg("dtype") = none);
    cls.def_static(
        "full", [](nb::handle shape, const FillValue& v, nb::handle device, nb::handle dtype) {
            Tensor t = empty(shape_arg(shape), dtype_arg(dtype, DType::Float32), device_arg(device));
            // empty leaves the elements unset, so the fill has to follow before the tensor is
            // returned.
            fill_(t, v);
            return t;
        },
        arg("shape"), arg("value"), arg("device") = none, arg("dtype") = none);
    cls.def_static(
        "arange", [](const FillValue& start, const FillValue& end, const FillValue& step, nb::handle device,
                     nb::handle dtype) {
            // optional_dtype_arg keeps "not given" distinct from a chosen dtype, so that arange
            // can pick the type from its bounds.
            return arange(start, end, step, optional_dtype_arg(dtype), device_arg(device));
        },
        arg("start"), arg("end"), arg("step") = 1, arg("device") = none, arg("dtype") = none,
        "[start, end) by step; dtype None: int64 for int bounds, else float32.");
    cls.def_static(
        "linspace", [](Real<"start"> start, Real<"end"> end, Int<"nums"> n, nb::handle device, nb::handle dtype) {
            return linspace(start, end, n, dtype_arg(dtype, DType::Float32), device_arg(device));
        },
        arg("start"), arg("end"), arg("nums"), arg("device") = none, arg("dtype") = none);
    // base comes before device, so a fourth positional argument is the base here but the device in
    // linspace.
    cls.def_static(
        "logspace",
        [](Real<"start"> start, Real<"end"> end, Int<"nums"> n, Real<"base"> base, nb::handle device,
           nb::handle dtype) {
            return logspace(start, end, n, base, dtype_arg(dtype, DType::Float32), device_arg(device));
        },
        arg("start"), arg("end"), arg("nums"), arg("base") = 10.0, arg("device") = none, arg("dtype") = none);
    cls.def_static(
        "eye", [](Int<"size"> n, Int<"offset"> offset, nb::handle device, nb::handle dtype) {
            return eye(n, offset, dtype_arg(dtype, DType::Float32), device_arg(device));
        },
        arg("size"), arg("offset") = 0, arg("device") = none, arg("dtype") = none);
}

// The tensor class's constructor for a raw core tensor it keeps as it is (see tensor_wrapper): `self` is
// (class, clock). The fields are set in the constructor's order, so that instances share one key layout.
PyObject* wrap_core_tensor(PyObject* self, PyObject* tensor) {
    // names and values below are matched by position: a field added, removed or moved in one must
    // change in the other. The strings are interned once and kept for the process, which spares
    // each call from building them.
    static PyObject* const names[] = {
        PyUnicode_InternFromString("data"),           PyUnicode_InternFromString("nodes"),
        PyUnicode_InternFromString("_grad_data"),     PyUnicode_InternFromString("id"),
        PyUnicode_InternFromString("_hook_function"), PyUnicode_InternFromString("name"),
        PyUnicode_InternFromString("_post_accumulate_grad_hooks"), PyUnicode_InternFromString("output_idx"),
    };
    static PyObject* const empty_name = PyUnicode_InternFromString("");
    static PyObject* const zero = PyLong_FromLong(0);
    static PyObject* const no_args = PyTuple_New(0);
    PyTypeObject* cls = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(self, 0));
    // Only object.__new__ runs; the class's own __init__ does not, so a field its constructor
    // gains must be added here as well.
    PyObject* obj = PyBaseObject_Type.tp_new(cls, no_args, nullptr);  // object.__new__(cls)
    if (!obj) return nullptr;
    PyObject* nodes = PyList_New(0);
    // The clock is called only once the list exists, so a failed allocation does not use up an id.
    PyObject* id = nodes ? PyObject_CallNoArgs(PyTuple_GET_ITEM(self, 1)) : nullptr;
    // Only nodes and id are owned here, hence the two decrefs below. The other entries are
    // borrowed, and PyObject_SetAttr takes its own reference to each.
    PyObject* const values[] = {tensor, nodes, Py_None, id, Py_None, empty_name, Py_None, zero};
    bool ok = nodes && id;
    for (size_t i = 0; ok && i < std::size(names); ++i) ok = PyObject_SetAttr(obj, names[i], values[i]) == 0;
    Py_XDECREF(nodes);
    Py_XDECREF(id);
    // Drops the half-filled object and sets obj to null, so the caller sees the failure together
    // with the Python error already set.
    if (!ok) Py_CLEAR(obj);
    return obj;
}

PyMethodDef g_wrap_core_tensor = {"wrap_core", wrap_core_tensor, METH_O,
                                  "wrap_core(tensor): a new tensor over the raw core tensor, kept as it is."};

void bind_core_functions(nb::module_& core) {
    core.attr("DEV_CPU") = DEV_CPU;
    core.attr("DEV_GPU_0") = DEV_GPU_0;
    // Python passes the source first, while assign_ takes the destination first.
    core.def("copyTensor", [](const Tensor& src, const Tensor& dst) { assign_(dst, src); }, nb::arg("src"),
             nb::arg("dst"), "Copies src's values into dst in place (broadcasting, converting to dst's dtype).");
    core.def(
        "masked_fill_", [](const Tensor& t, const Tensor& mask, const FillValue& value) { masked_fill_(t, mask, value); },
        nb::arg("t"), nb::arg("mask"), nb::arg("value"), "Sets t to value where mask is non-zero, in place.");
    core.def("all", &all_nonzero, nb::arg("t"), "Whether every element is non-zero.");
    core.def("any", &any_nonzero, nb::arg("t"), "Whether some element is non-zero.");
    core.def(
        "tensor_wrapper",
        [](nb::type_object cls, nb::callable clock) {
            // The function object keeps this tuple alive, and the tuple keeps the class and the
            // clock alive, so the borrowed items read in wrap_core_tensor stay valid for as long
            // as the function exists.
            nb::tuple self = nb::make_tuple(cls, clock);
            PyObject* wrap = PyCFunction_New(&g_wrap_core_tensor, self.ptr());
            if (!wrap) throw nb::python_error();
            return nb::steal(wrap);
        },
        nb::arg("cls"), nb::arg("clock"),
        "The function wrap_core(tensor): a new instance of cls over the raw core tensor, its fields set as the "
        "constructor sets them for a core tensor it keeps as it is: data, nodes (a new list), _grad_data None, "
        "id clock(), _hook_function None, name '', _post_accumulate_grad_hooks None, output_idx 0.");
}

}  // namespace

void bind_tensor(nb::module_& m, TensorClass& cls, nb::module_& core) {
    init_dtype_enum(m);
    init_device_type(m);

    cls.def(
        "__init__",
        [](Tensor* self, nb::handle data, nb::handle device, nb::handle dtype) {
            // With no data the device is still validated, so a bad code raises here too, but dtype
            // is not read.
            if (data.is_none()) {
                check_device(device_arg(device));
                new (self) Tensor(absent_tensor());
                return;
            }
            // nanobind has allocated the instance without constructing it, hence the placement
            // new. If converting the data throws, no Tensor is constructed.
            new (self) Tensor(tensor_from_data(data, optional_dtype_arg(dtype), device_arg(device)));
        },
        nb::arg("data") = nb::none(), nb::arg("device") = nb::none(), nb::arg("dtype") = nb::none(),
        "Tensor() is empty (shape [0], float32): the kernels read it as a term not given; Tensor(array, device, dtype) copies the array's values "
        "(dtype -1 or None keeps the array's type).");

    bind_fields(cls);
    // Must follow bind_fields: called earlier, cls.attr would find no definitions to read, and the
    // nanobind versions would later overwrite the fast ones.
    fast::install(cls);
    bind_writes(cls);
    bind_moves(cls);
    bind_factories(cls);
    bind_core_functions(core);
    bind_numpy(m, cls);
    bind_dlpack(m, cls);
}

}  // namespace tv::py
