/*
 * Turns Python arguments into C++ values and raises an error that names the argument when one does
 * not fit. Integer parsing for lists, axes, dtypes and devices goes through int_value, which tells
 * "not an int" (false) from "an int that does not fit" (a throw). Real and general numbers add a
 * numpy check on the object's dtype kind. The two init functions build the dtype and device
 * classes and fill process-wide pointers, which dtype_object, dtype_code and device_object read,
 * so they must run first.
 */
#include "python/args.h"

#include <string>

namespace tv::py {

namespace {
// The enum's members, created once and kept for the life of the process
// (never released: module teardown order makes releasing unsafe).
PyObject* g_dtype_members[kNumDTypes] = {};
}  // namespace

std::string py_type_name(nb::handle h) { return nb::type_name(h.type()).c_str(); }

namespace {

// Marked noreturn so that long_value can call it in the middle of its checks without a return path
// of its own.
[[noreturn]] void too_large(const char* what) {
    throw OverflowError(std::string(what) + ": Python int too large to fit in 64 bits");
}

// Text is iterable, and bytes even yield ints: without this test b"ab" would pass as the list [97,
// 98].
bool is_text(PyObject* o) { return PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o); }

// The numpy dtype kind of a numpy scalar or 0-d array ('b', 'i', 'u', 'f',
// 'c', ...); 0 for anything else (arrays with axes, other objects with a
// `dtype`, such as tensors).
char numpy_kind(nb::handle h) {
    const auto attr = [](PyObject* o, const char* name) {
        PyObject* a = PyObject_GetAttrString(o, name);
        // A missing attribute only means "not numpy", so the error is cleared; left pending, it
        // would surface in a later, unrelated PyErr_Occurred check. The null pointer then becomes
        // an invalid object, which the callers test for.
        if (!a) PyErr_Clear();
        return nb::steal(a);
    };
    nb::object ndim = attr(h.ptr(), "ndim");
    if (!ndim.is_valid() || !PyLong_CheckExact(ndim.ptr()) || PyLong_AsLong(ndim.ptr()) != 0) return 0;
    nb::object dtype = attr(h.ptr(), "dtype");
    if (!dtype.is_valid()) return 0;
    nb::object kind = attr(dtype.ptr(), "kind");
    if (!kind.is_valid() || !PyUnicode_Check(kind.ptr()) || PyUnicode_GetLength(kind.ptr()) != 1) return 0;
    return char(PyUnicode_READ_CHAR(kind.ptr(), 0));
}

// A Python int as int64.
int64_t long_value(PyObject* o, const char* what) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    // Overflow is reported through the flag, with no Python exception set, so it is tested first.
    // A result of -1 is ambiguous after that: it is either the real value or a failure, and only a
    // pending exception marks the failure.
    if (overflow) too_large(what);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

}  // namespace

// Returns false with no Python error pending, so callers can try another reading of the object or
// raise their own TypeError. `out` is written only when the result is true.
bool int_value(nb::handle h, const char* what, int64_t& out) {
    PyObject* o = h.ptr();
    // Python's bool is a subclass of int, so this has to come before PyLong_Check or True would be
    // read as 1.
    if (PyBool_Check(o)) return false;
    if (PyLong_Check(o)) {
        out = long_value(o, what);
        return true;
    }
    if (!PyIndex_Check(o)) return false;
    // numpy integers and 0-d integer arrays; numpy bools and arrays with axes
    // refuse __index__.
    nb::object idx = nb::steal(PyNumber_Index(o));
    if (!idx.is_valid()) {
        // Only a TypeError means "not an int"; whatever else __index__ raises is passed on to the
        // caller unchanged.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        PyErr_Clear();
        return false;
    }
    out = long_value(idx.ptr(), what);
    return true;
}

int64_t int_arg(nb::handle h, const char* what) {
    int64_t v;
    if (!int_value(h, what, v)) throw TypeError(std::string(what) + " must be an int, got " + py_type_name(h));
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
            if (!int_value(items[k], what, out[size_t(k)]))
                throw TypeError(std::string(what) + " entries must be ints, got " + py_type_name(items[k]));
        return out;
    }
    // A lone int comes before iteration, so 3 gives [3] and a 0-d integer array, which cannot be
    // iterated, is still accepted.
    int64_t v;
    if (int_value(h, what, v)) return {v};
    if (is_text(o) || h.is_none() || PyBool_Check(o))
        throw TypeError(std::string(what) + " must be an int or a sequence of ints, got " + py_type_name(h));
    nb::object it = nb::steal(PyObject_GetIter(o));
    if (!it.is_valid()) {
        PyErr_Clear();
        throw TypeError(std::string(what) + " must be an int or a sequence of ints, got " + py_type_name(h));
    }
    while (PyObject* item = PyIter_Next(it.ptr())) {
        // PyIter_Next hands over a new reference; owning it here releases it even when the entry
        // is refused by a throw.
        nb::object owned = nb::steal(item);
        if (!int_value(owned, what, v))
            throw TypeError(std::string(what) + " entries must be ints, got " + py_type_name(owned));
        out.push_back(v);
    }
    // PyIter_Next returns null both at the end and when the iterator raises, so the two are told
    // apart here. Without this check a failing generator would give a silently shortened list.
    if (PyErr_Occurred()) throw nb::python_error();
    return out;
}

namespace {
// d, [d] or (nested once more) [[d]].
int64_t one_axis(nb::handle h, const char* what, int depth) {
    int64_t v;
    if (int_value(h, what, v)) return v;
    if (depth == 2 || is_text(h.ptr()) || PyBool_Check(h.ptr()) || !PySequence_Check(h.ptr()))
        throw TypeError(std::string(what) + " must be an int or a one-element list, got " + py_type_name(h));
    const Py_ssize_t n = PySequence_Size(h.ptr());
    if (n < 0) throw nb::python_error();
    if (n != 1) throw ValueError(std::string(what) + ": expected exactly one axis, got " + std::to_string(n));
    nb::object item = nb::steal(PySequence_GetItem(h.ptr(), 0));
    if (!item.is_valid()) throw nb::python_error();
    return one_axis(item, what, depth + 1);
}
}  // namespace

std::optional<int64_t> axis_arg(nb::handle h, const char* what) {
    // None is accepted only at the top level; [None] reaches one_axis and raises TypeError.
    if (h.is_none()) return std::nullopt;
    return one_axis(h, what, 0);
}

// Does not use int_value, whose int64 limit would refuse the upper half of the range, from 2**63
// on.
uint64_t uint64_arg(nb::handle h, const char* what) {
    if (PyBool_Check(h.ptr()) || !PyIndex_Check(h.ptr()))
        throw TypeError(std::string(what) + " must be an int, got " + py_type_name(h));
    nb::object idx = nb::steal(PyNumber_Index(h.ptr()));
    if (!idx.is_valid()) throw nb::python_error();
    const unsigned long long v = PyLong_AsUnsignedLongLong(idx.ptr());
    // The error marker equals 2**64 - 1, itself a valid argument, so the pending exception
    // decides. Negative ints also end up here, and the message is replaced by one that names the
    // argument.
    if (v == (unsigned long long)-1 && PyErr_Occurred()) {
        PyErr_Clear();
        throw OverflowError(std::string(what) + ": int outside [0, 2**64)");
    }
    return v;
}

double real_arg(nb::handle h, const char* what) {
    PyObject* o = h.ptr();
    // Also takes subclasses of float, numpy's float64 among them; other numpy floats go through
    // numpy_kind below.
    if (PyFloat_Check(o)) return PyFloat_AS_DOUBLE(o);
    const std::string bad = std::string(what) + " must be a real number, got " + py_type_name(h);
    if (PyBool_Check(o)) throw TypeError(bad);
    if (!PyLong_Check(o)) {
        const char kind = numpy_kind(h);
        if (kind != 'i' && kind != 'u' && kind != 'f') throw TypeError(bad);
    }
    // int -> double raises OverflowError beyond the double range, as float() does.
    const double d = PyFloat_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return d;
}

bool truth(nb::handle h) {
    const int r = PyObject_IsTrue(h.ptr());
    // An object's __bool__ may raise, as a numpy array with several elements does; that error is
    // passed on.
    if (r < 0) throw nb::python_error();
    return r != 0;
}

// Sets the kind and value of `v` and returns true, or returns false with `v` untouched. An int
// that does not fit in 64 bits throws instead of returning false.
bool number_value(nb::handle h, FillValue& v) {
    PyObject* o = h.ptr();
    if (PyFloat_Check(o)) {
        v = FillValue::of_double(PyFloat_AS_DOUBLE(o));
    } else if (PyBool_Check(o)) {
        v.kind = ScalarKind::Bool;
        v.i = o == Py_True;
        v.c = double(v.i);
    } else if (PyLong_Check(o)) {
        v = FillValue::of_int(long_value(o, "scalar"));
    } else if (PyComplex_Check(o)) {
        v.kind = ScalarKind::Complex;
        v.c = c128(PyComplex_RealAsDouble(o), PyComplex_ImagAsDouble(o));
    } else {
        switch (numpy_kind(h)) {  // numpy scalars and 0-d arrays
            case 'b': {
                v.kind = ScalarKind::Bool;
                v.i = truth(h);
                v.c = double(v.i);
                break;
            }
            case 'i':
            case 'u': {
                // Goes through an exact Python int, not a double, so large values keep every
                // digit; a uint64 above 2**63 - 1 raises OverflowError.
                nb::object idx = nb::steal(PyNumber_Index(o));
                if (!idx.is_valid()) throw nb::python_error();
                v = FillValue::of_int(long_value(idx.ptr(), "scalar"));
                break;
            }
            case 'f': {
                const double d = PyFloat_AsDouble(o);
                if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
                v = FillValue::of_double(d);
                break;
            }
            case 'c': {
                const Py_complex z = PyComplex_AsCComplex(o);
                if (z.real == -1.0 && PyErr_Occurred()) throw nb::python_error();
                v.kind = ScalarKind::Complex;
                v.c = c128(z.real, z.imag);
                break;
            }
            default:
                return false;
        }
    }
    return true;
}

FillValue number_arg(nb::handle h) {
    FillValue v;
    if (!number_value(h, v))
        throw TypeError("expected a number (bool, int, float or complex), got " + py_type_name(h));
    return v;
}

void init_dtype_enum(nb::module_& m) {
    nb::list members;
    for (int code = 0; code < kNumDTypes; ++code) members.append(nb::make_tuple(dtype_name(DType(code)), code));
    // IntEnum's functional form takes (name, code) pairs. The module name is passed explicitly
    // because pickle finds a class by its module and name.
    nb::object cls = nb::module_::import_("enum").attr("IntEnum")("QTensorDtype", members,
                                                                   nb::arg("module") = "pytorvane._core");
    // str() and format() give the numpy name: it is what users see when a
    // tensor prints, and the key other code maps dtypes by.
    cls.attr("__str__") = nb::cpp_function([](nb::handle self) { return dtype_name(DType(PyLong_AsLong(self.ptr()))); },
                                           nb::is_method(), nb::name("__str__"), nb::scope(cls));
    // Formats the name rather than the number, so a spec such as ">10" pads the text.
    cls.attr("__format__") = nb::cpp_function(
        [](nb::handle self, nb::handle spec) { return nb::str(self).attr("__format__")(spec); }, nb::is_method(),
        nb::name("__format__"), nb::scope(cls));
    cls.attr("__doc__") = "Element type of a core tensor: an int enum of the codes 0-10 (str() is the numpy name).";
    // Calling the class with a code looks up the existing member instead of making a new one. That
    // keeps the pointers here identical to the members users hold, which dtype_code's pointer
    // comparison relies on.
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
    // Empty slots keep instances from getting an attribute dictionary.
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
    // The extra reference belongs to the global pointer; the one held by `cls` is dropped when
    // this function returns.
    g_device_type = cls.inc_ref().ptr();
    g_device_cpu = cls(DEV_CPU).release().ptr();
    m.attr("QTensorDevice") = cls;
}

nb::object device_object(int device) {
    if (device == DEV_CPU) return nb::borrow(g_device_cpu);
    // Makes a new object on each call, so two codes for the same device are equal as ints but not
    // the same object.
    return nb::handle(g_device_type)(device);
}

namespace {
// The code of a dtype argument; nullopt for None and -1.
std::optional<int64_t> dtype_code(nb::handle h) {
    for (int code = 0; code < kNumDTypes; ++code)  // the common case: a member
        if (h.ptr() == g_dtype_members[code]) return code;
    if (h.is_none()) return std::nullopt;
    int64_t code;
    if (!int_value(h, "dtype", code))
        throw TypeError("dtype must be a QTensorDtype or an int code, got " + py_type_name(h));
    // Tested before the range check, which would otherwise refuse -1 as an invalid code.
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

// Here the nullopt that stands for None or -1 becomes a ValueError showing the argument's repr.
DType dtype_arg(nb::handle h) {
    const std::optional<int64_t> code = dtype_code(h);
    if (!code) throw ValueError("a dtype is required here, got " + std::string(nb::repr(h).c_str()));
    return DType(*code);
}

int device_arg(nb::handle h) {
    if (h.is_none()) return DEV_CPU;
    int64_t code;
    if (!int_value(h, "device", code)) throw TypeError("device must be an int code, got " + py_type_name(h));
    // Checked before narrowing to int: 2**32 would otherwise typically wrap to 0 and pass as the
    // CPU.
    if (code < INT32_MIN || code > INT32_MAX) throw ValueError("invalid device code " + std::to_string(code));
    check_device(int(code));
    return int(code);
}

Shape shape_arg(nb::handle h) {
    // A single int becomes a one-axis shape, 5 giving [5], and an empty sequence gives a shape
    // with no axes.
    Shape shape = int_list_arg(h, "shape");
    shape_numel(shape);  // raises on a negative size
    return shape;
}

// Matching is exact and case-sensitive. Where `allow_auto` is false, "auto" falls through to the
// error, whose list of choices then leaves it out.
GateFamily family_arg(const std::string& family, const char* op, bool allow_auto) {
    if (family == "dense") return GateFamily::Dense;
    if (family == "diagonal") return GateFamily::Diagonal;
    if (family == "permutation") return GateFamily::Permutation;
    if (allow_auto && family == "auto") return GateFamily::Auto;
    throw ValueError(std::string(op) + ": family must be " +
                     (allow_auto ? "'dense', 'diagonal', 'permutation' or 'auto'" : "'dense', 'diagonal' or 'permutation'") +
                     ", got '" + family + "'");
}

}  // namespace tv::py
