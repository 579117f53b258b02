#include "python/args.h"

#include <string>

namespace tv::py {

namespace {
// The enum's members, created once and kept for the life of the process
// (never released: module teardown order makes releasing unsafe).
PyObject* g_dtype_members[kNumDTypes] = {};
}  // namespace

std::string py_type_name(nb::handle h) { return nb::type_name(h.type()).c_str(); }

bool index_value(nb::handle h, int64_t& out) {
    PyObject* o = h.ptr();
    // Sequences (numpy arrays of one element have __index__) are not ints.
    if (PyBool_Check(o) || (!PyLong_Check(o) && (!PyIndex_Check(o) || PySequence_Check(o)))) return false;
    nb::object idx = nb::steal(PyNumber_Index(o));
    if (!idx.is_valid()) throw nb::python_error();
    int overflow = 0;
    out = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
    if (overflow) throw ValueError("integer " + std::string(nb::str(h).c_str()) + " does not fit in 64 bits");
    return true;
}

int64_t int_arg(nb::handle h, const char* what) {
    int64_t v;
    if (!index_value(h, v)) throw TypeError(std::string(what) + " must be an integer, got " + py_type_name(h));
    return v;
}

std::vector<int64_t> int_list_arg(nb::handle h, const char* what) {
    std::vector<int64_t> out;
    PyObject* o = h.ptr();
    if (PyList_Check(o) || PyTuple_Check(o)) {
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
        PyObject** items = PySequence_Fast_ITEMS(o);
        out.resize(size_t(n));
        for (Py_ssize_t k = 0; k < n; ++k)
            if (!index_value(items[k], out[size_t(k)]))
                throw TypeError(std::string(what) + " entries must be ints, got " + py_type_name(items[k]));
    } else if (PySequence_Check(o) && !PyUnicode_Check(o) && !PyBytes_Check(o)) {
        for (nb::handle item : nb::iter(h)) out.push_back(int_arg(item, what));
    } else {
        throw TypeError(std::string(what) + " must be a list or tuple of ints, got " + py_type_name(h));
    }
    return out;
}

void init_dtype_enum(nb::module_& m) {
    nb::list members;
    for (int code = 0; code < kNumDTypes; ++code) members.append(nb::make_tuple(dtype_name(DType(code)), code));
    nb::object cls = nb::module_::import_("enum").attr("IntEnum")("QTensorDtype", members,
                                                                   nb::arg("module") = "pytorvane._core");
    // str() and format() give the numpy name: it is what users see when a
    // tensor prints, and the key other code maps dtypes by.
    cls.attr("__str__") = nb::cpp_function([](nb::handle self) { return dtype_name(DType(PyLong_AsLong(self.ptr()))); },
                                           nb::is_method(), nb::name("__str__"), nb::scope(cls));
    cls.attr("__format__") = nb::cpp_function(
        [](nb::handle self, nb::handle spec) { return nb::str(self).attr("__format__")(spec); }, nb::is_method(),
        nb::name("__format__"), nb::scope(cls));
    cls.attr("__doc__") = "Element type of a core tensor: an int enum of the codes 0-10 (str() is the numpy name).";
    for (int code = 0; code < kNumDTypes; ++code) g_dtype_members[code] = cls(code).release().ptr();
    m.attr("QTensorDtype") = cls;
}

nb::handle dtype_object(DType d) { return g_dtype_members[int(d)]; }

namespace {
// The device code type and its CPU instance, kept for the life of the process
// like the dtype members.
PyObject* g_device_type = nullptr;
PyObject* g_device_cpu = nullptr;
}  // namespace

void init_device_type(nb::module_& m) {
    nb::handle int_type(reinterpret_cast<PyObject*>(&PyLong_Type));
    nb::dict ns;
    ns["__slots__"] = nb::tuple();
    ns["__module__"] = "pytorvane._core";
    ns["__doc__"] = "Device code of a core tensor: an int (DEV_CPU = 0, DEV_GPU_0 + i) that can also be called, "
                    "t.device() == t.device.";
    // Printed as the plain int it is.
    ns["__repr__"] = int_type.attr("__repr__");
    ns["__str__"] = int_type.attr("__repr__");
    nb::object cls = nb::borrow(reinterpret_cast<PyObject*>(&PyType_Type))("QTensorDevice", nb::make_tuple(int_type), ns);
    cls.attr("__call__") = nb::cpp_function([](nb::handle self) { return nb::borrow(self); }, nb::is_method(),
                                            nb::name("__call__"), nb::scope(cls));
    g_device_type = cls.inc_ref().ptr();
    g_device_cpu = cls(DEV_CPU).release().ptr();
    m.attr("QTensorDevice") = cls;
}

nb::object device_object(int device) {
    if (device == DEV_CPU) return nb::borrow(g_device_cpu);
    return nb::handle(g_device_type)(device);
}

namespace {
// The code of a dtype argument; nullopt for None and -1.
std::optional<int64_t> dtype_code(nb::handle h) {
    for (int code = 0; code < kNumDTypes; ++code)  // the common case: a member
        if (h.ptr() == g_dtype_members[code]) return code;
    if (h.is_none()) return std::nullopt;
    int64_t code;
    if (!index_value(h, code))
        throw TypeError("dtype must be a QTensorDtype or an int code, got " + py_type_name(h));
    if (code == -1) return std::nullopt;
    if (code < 0 || code >= kNumDTypes) throw ValueError("invalid dtype code " + std::to_string(code));
    return code;
}
}  // namespace

std::optional<DType> optional_dtype_arg(nb::handle h) {
    const std::optional<int64_t> code = dtype_code(h);
    if (!code) return std::nullopt;
    return DType(*code);
}

DType dtype_arg(nb::handle h) {
    const std::optional<int64_t> code = dtype_code(h);
    if (!code) throw ValueError("a dtype is required here, got " + std::string(nb::repr(h).c_str()));
    return DType(*code);
}

int device_arg(nb::handle h) {
    if (h.is_none()) return DEV_CPU;
    int64_t code;
    if (!index_value(h, code)) throw TypeError("device must be an int code, got " + py_type_name(h));
    if (code < INT32_MIN || code > INT32_MAX) throw ValueError("invalid device code " + std::to_string(code));
    check_device(int(code));
    return int(code);
}

Shape shape_arg(nb::handle h) {
    Shape shape;
    int64_t v;
    if (index_value(h, v)) {
        shape.push_back(v);
    } else if (PyTuple_Check(h.ptr()) || PyList_Check(h.ptr())) {
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(h.ptr());
        PyObject** items = PySequence_Fast_ITEMS(h.ptr());
        shape.resize(size_t(n));
        for (Py_ssize_t k = 0; k < n; ++k)
            if (!index_value(items[k], shape[size_t(k)]))
                throw TypeError("shape entries must be ints, got " + py_type_name(items[k]));
    } else if (PySequence_Check(h.ptr()) && !PyUnicode_Check(h.ptr()) && !PyBytes_Check(h.ptr())) {
        for (nb::handle item : nb::iter(h)) {
            if (!index_value(item, v)) throw TypeError("shape entries must be ints, got " + py_type_name(item));
            shape.push_back(v);
        }
    } else {
        throw TypeError("shape must be an int or a sequence of ints, got " + py_type_name(h));
    }
    shape_numel(shape);  // raises on a negative size
    return shape;
}

FillValue number_arg(nb::handle h) {
    PyObject* o = h.ptr();
    FillValue v;
    if (PyBool_Check(o)) {
        v.kind = ScalarKind::Bool;
        v.i = o == Py_True;
        v.c = double(v.i);
    } else if (PyFloat_Check(o)) {
        v = FillValue::of_double(PyFloat_AS_DOUBLE(o));
    } else if (PyComplex_Check(o)) {
        v.kind = ScalarKind::Complex;
        v.c = c128(PyComplex_RealAsDouble(o), PyComplex_ImagAsDouble(o));
    } else if (int64_t i; index_value(h, i)) {
        v = FillValue::of_int(i);
    } else if (PyNumber_Check(o) && PyObject_HasAttrString(o, "dtype")) {
        // numpy scalars (and 0-d arrays) of bool, floating and complex types.
        nb::object kind_obj = h.attr("dtype").attr("kind");
        const char* kind = PyUnicode_AsUTF8(kind_obj.ptr());
        if (!kind) throw nb::python_error();
        if (*kind == 'b') {
            v.kind = ScalarKind::Bool;
            v.i = PyObject_IsTrue(o);
            v.c = double(v.i);
        } else if (*kind == 'f') {
            v = FillValue::of_double(PyFloat_AsDouble(o));
        } else if (*kind == 'c') {
            v.kind = ScalarKind::Complex;
            const Py_complex z = PyComplex_AsCComplex(o);
            v.c = c128(z.real, z.imag);
        } else {
            throw TypeError("expected a number, got " + py_type_name(h));
        }
        if (PyErr_Occurred()) throw nb::python_error();
    } else {
        throw TypeError("expected a number (bool, int, float or complex), got " + py_type_name(h));
    }
    return v;
}

}  // namespace tv::py
