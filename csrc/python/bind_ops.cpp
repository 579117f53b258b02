// Python surface of the arithmetic, reduction, shape and product kernels:
// functions of torvane_ad, the Tensor operators and in-place methods.
// Arguments are converted by hand from nb::handle: one call costs a type
// check or two, never an overload search or a Python round trip.
#include <string>

#include "kernels/ops.h"
#include "python/args.h"
#include "python/bindings.h"

namespace tv::py {

namespace {

// Borrowed pointer to the Tensor type, null until bind_ops sets it; tensor_or_null depends on it.
PyTypeObject* g_tensor_type = nullptr;

std::string py_type_name(nb::handle h) { return Py_TYPE(h.ptr())->tp_name; }

// The Tensor behind `h`, or null when `h` is not a Tensor.
const Tensor* tensor_or_null(nb::handle h) {
    // The exact type is compared first because it is the common and cheapest case; subclasses need
    // the second test. inst_ptr does not check the type itself, so nothing but a Tensor may get
    // past this line.
    PyTypeObject* t = Py_TYPE(h.ptr());
    if (t != g_tensor_type && !PyType_IsSubtype(t, g_tensor_type)) return nullptr;
    return nb::inst_ptr<Tensor>(h);
}

// A Python number as a weak scalar; false when `h` is not a number. Checks
// bool before int (bool is an int subclass); numpy scalars go by dtype kind.
bool scalar_value(nb::handle h, Scalar& s) {
    // The order of the tests decides the scalar's kind. numpy's float64 and complex128 derive from
    // Python's float and complex, so they are handled by those branches and never reach the dtype
    // branch.
    PyObject* o = h.ptr();
    if (PyBool_Check(o)) {
        s = Scalar(o == Py_True);
    } else if (PyFloat_Check(o)) {
        s = Scalar(PyFloat_AS_DOUBLE(o));
    } else if (PyLong_Check(o)) {
        // For 2**70 the call returns -1 and sets overflow. The Scalar is still built from that
        // value to get the integer kind, and then its value is replaced by about 1.18e21.
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        s = Scalar(int64_t(v));
        if (overflow) s.v = PyLong_AsDouble(o);  // a huge int: its nearest double, still a weak int
    } else if (PyComplex_Check(o)) {
        s = Scalar(std::complex<double>(PyComplex_RealAsDouble(o), PyComplex_ImagAsDouble(o)));
    } else if (PyNumber_Check(o) && PyObject_HasAttrString(o, "dtype")) {  // numpy scalars
        // kind points into kind_obj, so that object has to stay in scope while the letter is
        // compared.
        nb::object kind_obj = h.attr("dtype").attr("kind");
        const char* kind = PyUnicode_AsUTF8(kind_obj.ptr());
        if (!kind) throw nb::python_error();
        if (kind[0] == 'b') {
            s = Scalar(PyObject_IsTrue(o) == 1);
        } else if (int64_t i; (kind[0] == 'i' || kind[0] == 'u') && index_value(o, i)) {
            s = Scalar(i);
        } else if (kind[0] == 'f') {
            // A float32 scalar is widened as it stands: 0.1 arrives as 0.10000000149011612.
            s = Scalar(PyFloat_AsDouble(o));
        } else if (kind[0] == 'c') {
            const Py_complex c = PyComplex_AsCComplex(o);
            s = Scalar(std::complex<double>(c.real, c.imag));
        } else {
            return false;
        }
        // The conversions above report failure through the Python error state and return an
        // ordinary-looking number, so the state has to be checked before s is used.
        if (PyErr_Occurred()) throw nb::python_error();
    } else {
        return false;
    }
    return true;
}

// The strict form of scalar_value, for calls where no other operand could take over: what is not a
// number becomes a TypeError.
Scalar scalar_arg(nb::handle h) {
    Scalar s;
    if (!scalar_value(h, s))
        throw TypeError("expected a number (bool, int, float or complex), got " + py_type_name(h));
    return s;
}

nb::object wrap(Tensor t) { return nb::cast(std::move(t)); }
nb::object not_implemented() { return nb::borrow(Py_NotImplemented); }


// tensor (op) other, other a Tensor or a Python number.
template <Tensor (*TT)(const Tensor&, const Tensor&), Tensor (*TS)(const Tensor&, Scalar)>
nb::object binary_op(const Tensor& a, nb::handle other) {
    // Operands are tried as Tensor first, then as number. t + 2 runs TS(t, 2); t + "x" returns
    // NotImplemented, so Python can try the other operand's reflected method and raises its own
    // TypeError if that fails too. The kernels are template arguments, so each operator gets its
    // own function with direct calls.
    if (const Tensor* b = tensor_or_null(other)) return wrap(TT(a, *b));
    Scalar s;
    if (scalar_value(other, s)) return wrap(TS(a, s));
    return not_implemented();
}

// In a reflected operator self is the right-hand operand, so the arguments are swapped back before
// the kernel runs.
Tensor rsub_tensor(const Tensor& a, const Tensor& b) { return sub(b, a); }
Tensor rdiv_tensor(const Tensor& a, const Tensor& b) { return div(b, a); }

// a - s = a + (-s): exact, and recorded as add_scalar.
Tensor sub_number(const Tensor& a, Scalar s) {
    // Either side being bool is enough to refuse, so t - True fails even for a float tensor. The
    // test precedes the negation, which would otherwise turn True into an added -1.
    if (a.dtype() == DType::Bool || s.kind == ScalarKind::Bool)
        throw TypeError("sub: subtraction with a bool operand is not supported; use logical_not to invert a mask");
    // s is a by-value copy, and its kind is left alone: subtracting the int 3 becomes adding the
    // int -3.
    s.v = -s.v;
    return add_scalar(a, s);
}

template <void (*TT)(const Tensor&, const Tensor&), void (*TS)(const Tensor&, Scalar)>
void inplace_op(const Tensor& self, nb::handle other) {
    // The in-place counterpart of binary_op. It returns nothing, so t.add_(2) gives None in
    // Python, and an unsuitable operand raises from scalar_arg instead of yielding NotImplemented.
    if (const Tensor* b = tensor_or_null(other))
        TT(self, *b);
    else
        TS(self, scalar_arg(other));
}

std::vector<int64_t> axes_value(nb::handle axes) {
    // None and [] end up as the same empty list, which the reductions read as all axes.
    return axes.is_none() ? std::vector<int64_t>{} : int_list_arg(axes, "axes");
}

}  // namespace

void bind_ops(nb::module_&, TensorClass& cls, nb::module_&, nb::module_& ad) {
    // This has to be set before any operator runs, because tensor_or_null compares every operand
    // with it.
    g_tensor_type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    using nb::arg;

    // ---- arithmetic ----
    ad.def("add", &add, arg("a"), arg("b"));
    ad.def("sub", &sub, arg("a"), arg("b"));
    ad.def("mul", &mul, arg("a"), arg("b"));
    ad.def("div", &div, arg("a"), arg("b"), "True division: integer operands give float32.");
    // The number is taken as a handle and not as a double, so scalar_arg can still see whether it
    // was a bool, int, float or complex.
    ad.def("add_scalar", [](const Tensor& a, nb::handle s) { return add_scalar(a, scalar_arg(s)); }, arg("t"),
           arg("s"));
    ad.def("mul_scalar", [](const Tensor& a, nb::handle s) { return mul_scalar(a, scalar_arg(s)); }, arg("t"),
           arg("s"));
    ad.def("rsub_scalar", [](const Tensor& a, nb::handle s) { return rsub_scalar(a, scalar_arg(s)); }, arg("t"),
           arg("s"), "s - t");
    ad.def("div_scalar", [](const Tensor& a, nb::handle s) { return div_scalar(a, scalar_arg(s)); }, arg("t"),
           arg("s"), "t / s");
    ad.def("neg", &neg, arg("t"));
    ad.def("conj", &conj, arg("t"), "Complex conjugate: a lazily conjugated view for complex tensors.");
    ad.def("resolve_conj", &resolve_conj, arg("t"));

    // ---- casts and copies ----
    ad.def("astype", [](const Tensor& a, nb::handle dtype) { return astype(a, dtype_arg(dtype)); }, arg("t"),
           arg("dtype"));
    ad.def("clone", &clone, arg("t"), arg("memory_format") = 0, "memory_format 0: contiguous, 1: keep strides.");

    // ---- reductions ----
    ad.def("sum", [](const Tensor& a, nb::handle axes, bool keepdim) { return sum(a, axes_value(axes), keepdim); },
           arg("t"), arg("axes") = nb::none(), arg("keepdim") = false, "Sum over axes ([] or None: all).");
    ad.def("mean", [](const Tensor& a, nb::handle axes, bool keepdim) { return mean(a, axes_value(axes), keepdim); },
           arg("t"), arg("axes") = nb::none(), arg("keepdim") = false, "Mean over axes ([] or None: all).");
    ad.def("sum_to", [](const Tensor& g, nb::handle shape) { return sum_to(g, int_list_arg(shape, "shape")); },
           arg("grad"), arg("shape"));

    // ---- shapes and views ----
    ad.def("reshape", [](const Tensor& a, nb::handle shape) { return reshape(a, int_list_arg(shape, "shape")); },
           arg("t"), arg("shape"));
    ad.def("view", [](const Tensor& a, nb::handle shape) { return view(a, int_list_arg(shape, "shape")); }, arg("t"),
           arg("shape"));
    ad.def("permute", [](const Tensor& a, nb::handle order) { return permute(a, int_list_arg(order, "order")); },
           arg("t"), arg("order"));
    ad.def("expand", [](const Tensor& a, nb::handle shape) { return expand(a, int_list_arg(shape, "shape")); },
           arg("t"), arg("shape"));
    ad.def("transpose", &transpose, arg("t"), arg("dim0"), arg("dim1"));

    // ---- products ----
    ad.def("mm", &mm, arg("a"), arg("b"));
    ad.def("bmm", &bmm, arg("a"), arg("b"));
    ad.def("matmul", &matmul, arg("a"), arg("b"));

    // ---- Tensor operators and methods ----
    cls.def("__add__", &binary_op<add, add_scalar>, nb::is_operator());
    // The sum does not depend on operand order, so the reflected form shares the function: 2 + t
    // arrives as t.__radd__(2).
    cls.def("__radd__", &binary_op<add, add_scalar>, nb::is_operator());
    cls.def("__sub__", &binary_op<sub, sub_number>, nb::is_operator());
    // 5 - t arrives as t.__rsub__(5) and runs rsub_scalar(t, 5), which is 5 - t; a Tensor on the
    // left goes through rsub_tensor.
    cls.def("__rsub__", &binary_op<rsub_tensor, rsub_scalar>,
            nb::is_operator());
    cls.def("__mul__", &binary_op<mul, mul_scalar>, nb::is_operator());
    cls.def("__rmul__", &binary_op<mul, mul_scalar>, nb::is_operator());
    cls.def("__truediv__", &binary_op<div, div_scalar>, nb::is_operator());
    cls.def("__rtruediv__", &binary_op<rdiv_tensor, rdiv_scalar>,
            nb::is_operator());
    cls.def("__neg__", &neg);
    // numpy operands (scalars included) defer to these operators instead of
    // converting the tensor to an array.
    cls.attr("__array_ufunc__") = nb::none();
    cls.def("add_", &inplace_op<add_, add_scalar_>, arg("other"), "self += other (not recorded).");
    cls.def("sub_", &inplace_op<sub_, sub_scalar_>, arg("other"), "self -= other (not recorded).");
    cls.def("mul_", &inplace_op<mul_, mul_scalar_>, arg("other"), "self *= other (not recorded).");
    cls.def("div_", &inplace_op<div_, div_scalar_>, arg("other"), "self /= other (not recorded).");
    // The shape is one argument: t.reshape([2, 3]) matches, t.reshape(2, 3) does not.
    cls.def("reshape", [](const Tensor& a, nb::handle shape) { return reshape(a, int_list_arg(shape, "shape")); },
            arg("shape"));
    cls.def("permute", [](const Tensor& a, nb::handle order) { return permute(a, int_list_arg(order, "order")); },
            arg("order"));
}

}  // namespace tv::py
