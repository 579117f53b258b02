// Python surface of the arithmetic, reduction, shape and product kernels:
// functions of torvane_ad, the Tensor operators and in-place methods.
// The operators take the other operand as a handle: a Tensor or a number is
// told apart with a type check or two, never an overload search.
#include <algorithm>
#include <string>
#include <type_traits>

#include "tensor/ops.h"
#include "python/args.h"
#include "python/bindings.h"

namespace tv::py {

namespace {

PyTypeObject* g_tensor_type = nullptr;

// The Tensor behind `h`, or null when `h` is not a Tensor.
const Tensor* tensor_or_null(nb::handle h) {
    PyTypeObject* t = Py_TYPE(h.ptr());
    if (t != g_tensor_type && !PyType_IsSubtype(t, g_tensor_type)) return nullptr;
    return nb::inst_ptr<Tensor>(h);
}

nb::object wrap(Tensor t) { return nb::cast(std::move(t)); }
nb::object not_implemented() { return nb::borrow(Py_NotImplemented); }

// Work of an elementwise binary op, for the GIL policy.
int64_t work(const Tensor& a, const Tensor& b) { return std::max(a.numel(), b.numel()); }

// tensor (op) other, other a Tensor or a Python number; NotImplemented for
// anything else, so that Python tries the other operand. Elementwise
// operators keep the GIL: they are memory-bound and threaded already, and
// their per-call overhead is what small tensors pay.
template <Tensor (*TT)(const Tensor&, const Tensor&), Tensor (*TS)(const Tensor&, Scalar)>
nb::object binary_op(const Tensor& a, nb::handle other) {
    if (const Tensor* b = tensor_or_null(other)) return wrap(TT(a, *b));
    FillValue v;
    if (number_value(other, v)) return wrap(TS(a, as_scalar(v)));
    return not_implemented();
}

Tensor rsub_tensor(const Tensor& a, const Tensor& b) { return sub(b, a); }
Tensor rdiv_tensor(const Tensor& a, const Tensor& b) { return div(b, a); }

// a - s = a + (-s): exact, and recorded as add_scalar. For an integer tensor
// the negation is taken in its dtype (modular, as the subtraction itself),
// after checking that s fits.
Tensor sub_number(const Tensor& a, Scalar s) {
    if (a.dtype() == DType::Bool || s.kind == ScalarKind::Bool)
        throw TypeError("sub: subtraction with a bool operand is not supported; use logical_not to invert a mask");
    if (is_integral(a.dtype(), false) && s.kind == ScalarKind::Int) {
        dispatch<dtypes::Ints>(a.dtype(), "sub", [&](auto tag) {
            using T = typename decltype(tag)::type;
            using U = std::make_unsigned_t<T>;
            s.i = static_cast<T>(U(0) - static_cast<U>(scalar_as<T>(s)));
        });
        return add_scalar(a, s);
    }
    return add_scalar(a, negate(s));
}

template <void (*TT)(const Tensor&, const Tensor&), void (*TS)(const Tensor&, Scalar)>
void inplace_op(const Tensor& self, nb::handle other) {
    if (const Tensor* b = tensor_or_null(other))
        run_sized(work(self, *b), [&] { TT(self, *b); });
    else
        TS(self, as_scalar(number_arg(other)));
}

}  // namespace

void bind_ops(nb::module_&, TensorClass& cls, nb::module_&, nb::module_& ad) {
    g_tensor_type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    using nb::arg;

    // ---- arithmetic ----
    ad.def("add", &add, arg("a"), arg("b"));
    ad.def("sub", &sub, arg("a"), arg("b"));
    ad.def("mul", &mul, arg("a"), arg("b"));
    ad.def("div", &div, arg("a"), arg("b"), "True division: integer operands give float32.");
    ad.def("add_scalar", &add_scalar, arg("t"), arg("s"));
    ad.def("mul_scalar", &mul_scalar, arg("t"), arg("s"));
    ad.def("rsub_scalar", &rsub_scalar, arg("t"), arg("s"), "s - t");
    ad.def("div_scalar", &div_scalar, arg("t"), arg("s"), "t / s");
    ad.def("neg", &neg, arg("t"));
    ad.def("conj", &conj, arg("t"), "Complex conjugate: a lazily conjugated view for complex tensors.");
    ad.def("resolve_conj", &resolve_conj, arg("t"));

    // ---- casts and copies ----
    ad.def("astype", [](const Tensor& a, nb::handle dtype) { return astype(a, dtype_arg(dtype)); }, arg("t"),
           arg("dtype"));
    ad.def("clone", [](const Tensor& a, Int<"memory_format"> format) { return clone(a, format); }, arg("t"),
           arg("memory_format") = 0, "memory_format 0: contiguous, 1: keep strides.");

    // ---- reductions ----
    ad.def(
        "sum",
        [](const Tensor& a, const Axes<"axes">& axes, Flag keepdim) {
            return run_sized(a.numel(), [&] { return sum(a, axes, keepdim); });
        },
        arg("t"), arg("axes") = nb::none(), arg("keepdim") = false, "Sum over axes ([] or None: all).");
    ad.def(
        "mean",
        [](const Tensor& a, const Axes<"axes">& axes, Flag keepdim) {
            return run_sized(a.numel(), [&] { return mean(a, axes, keepdim); });
        },
        arg("t"), arg("axes") = nb::none(), arg("keepdim") = false, "Mean over axes ([] or None: all).");
    ad.def("sum_to", [](const Tensor& g, const IntList<"shape">& shape) { return sum_to(g, shape); }, arg("grad"),
           arg("shape"));

    // ---- shapes and views ----
    ad.def("reshape", [](const Tensor& a, const IntList<"shape">& shape) { return reshape(a, shape); }, arg("t"),
           arg("shape"));
    ad.def("view", [](const Tensor& a, const IntList<"shape">& shape) { return view(a, shape); }, arg("t"),
           arg("shape"));
    ad.def("permute", [](const Tensor& a, const IntList<"order">& order) { return permute(a, order); }, arg("t"),
           arg("order"));
    ad.def("expand", [](const Tensor& a, const IntList<"shape">& shape) { return expand(a, shape); }, arg("t"),
           arg("shape"));
    ad.def("transpose", [](const Tensor& a, Int<"dim0"> d0, Int<"dim1"> d1) { return transpose(a, d0, d1); },
           arg("t"), arg("dim0"), arg("dim1"));

    // ---- products (work: both operands and the result, roughly) ----
    ad.def("mm", [](const Tensor& a, const Tensor& b) { return run_sized(work(a, b) * 2, [&] { return mm(a, b); }); },
           arg("a"), arg("b"));
    ad.def("bmm", [](const Tensor& a, const Tensor& b) { return run_sized(work(a, b) * 2, [&] { return bmm(a, b); }); },
           arg("a"), arg("b"));
    ad.def(
        "matmul", [](const Tensor& a, const Tensor& b) { return run_sized(work(a, b) * 2, [&] { return matmul(a, b); }); },
        arg("a"), arg("b"));

    // ---- Tensor operators and methods ----
    cls.def("__add__", &binary_op<add, add_scalar>, nb::is_operator());
    cls.def("__radd__", &binary_op<add, add_scalar>, nb::is_operator());
    cls.def("__sub__", &binary_op<sub, sub_number>, nb::is_operator());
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
    cls.def("reshape", [](const Tensor& a, const IntList<"shape">& shape) { return reshape(a, shape); }, arg("shape"));
    cls.def("permute", [](const Tensor& a, const IntList<"order">& order) { return permute(a, order); },
            arg("order"));
}

}  // namespace tv::py
