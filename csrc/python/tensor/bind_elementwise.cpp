// Python surface of the elementwise kernels: differentiable math as
// attributes of torvane.autograd, comparisons/logic/predicates/rounding as
// methods of the Tensor class (callable as t.op(...) and Tensor.op(t, ...)).
#include "tensor/elementwise/elementwise.h"
#include "python/args.h"
#include "python/bindings.h"

namespace tv::py {

namespace {

// Turns one clamp limit into an optional scalar, used by both clamp and clamp_. An empty optional
// stands for an open side.
std::optional<Scalar> bound_arg(nb::handle h) {
    // None has to be handled before number_arg, which is there to read numbers.
    if (h.is_none()) return std::nullopt;
    return as_scalar(number_arg(h));
}

}  // namespace

// Functions that take part in autograd go on ad, and methods that are not recorded go on cls.
// Putting a new kernel on the wrong one misleads callers about gradients.
void bind_elementwise(nb::module_&, TensorClass& cls, nb::module_&, nb::module_& ad) {
    // ---- differentiable math ----
    ad.def("abs", &tv::abs, "Absolute value; real for a complex tensor.");
    // Binding by bare address works while the name has a single overload; a second one makes the
    // address ambiguous and the line stops compiling. With no argument names given, these
    // functions take positional arguments only.
    ad.def("exp", &tv::exp);
    ad.def("log", &tv::log);
    ad.def("sqrt", &tv::sqrt);
    ad.def("sin", &tv::sin);
    ad.def("cos", &tv::cos);
    ad.def("tan", &tv::tan);
    ad.def("asin", &tv::asin);
    ad.def("acos", &tv::acos);
    ad.def("atan", &tv::atan);
    ad.def("tanh", &tv::tanh);
    ad.def("sinh", &tv::sinh);
    ad.def("cosh", &tv::cosh);
    ad.def("reciprocal", &tv::reciprocal);
    ad.def("square", &tv::square);
    ad.def("sigmoid", &tv::sigmoid);
    ad.def("relu", &tv::relu);
    ad.def("silu", &tv::silu);

    // As the result shares storage, an in-place write to it changes the complex tensor too.
    ad.def("real", &tv::real, "Real part of a complex tensor as a view sharing its storage.");
    ad.def("imag", &tv::imag, "Imaginary part of a complex tensor as a view sharing its storage.");
    // A shape of [2, 3, 4] comes back as [2, 4, 3], while a one-axis tensor is conjugated with its
    // shape unchanged.
    ad.def("adjoint", &tv::adjoint, "Conjugate; with two or more axes also swaps the last two.");
    // The last axis holds the (real, imaginary) pair and disappears: [5, 2] becomes [5].
    // view_as_real goes the other way.
    ad.def("view_as_complex", &tv::view_as_complex, "float32/float64 [..., 2] -> complex view [...].");
    ad.def("view_as_real", &tv::view_as_real, "complex [...] -> real view [..., 2].");

    ad.def("maximum", &tv::maximum);
    ad.def("minimum", &tv::minimum);
    // y comes first: atan2(1, 0) is pi/2, while atan2(0, 1) is 0.
    ad.def("atan2", &tv::atan2, "atan2(y, x): angle of the point (x, y), in [-pi, pi].");
    ad.def(
        "clamp",
        [](const Tensor& t, nb::handle lo, nb::handle hi) {
            // Each side is converted on its own, so clamp(t, 0, None) limits from below only. The
            // none() marks on the arguments let None get past nanobind and reach bound_arg.
            return clamp(t, bound_arg(lo), bound_arg(hi));
        },
        nb::arg("t"), nb::arg("min").none(), nb::arg("max").none(),
        "Clamps into [min, max]; None or +-sys.float_info.max means no bound.");
    ad.def("where", &tv::where, "where(cond, a, b): a where cond is non-zero, else b (all three broadcast).");
    ad.def("pow_tensor", &tv::pow_tensor);
    ad.def("pow_scalar", &tv::pow_scalar);
    // The tensor stays the first argument although it is the exponent: an element 3 with base 2
    // gives 8, not 9.
    ad.def("rpow_scalar", &tv::rpow_scalar, "rpow_scalar(t, base) = base ** t elementwise.");
    ad.def("square_sum", &tv::square_sum, "a * a + b * b for two real tensors of one shape.");
    ad.def(
        "masked_fill_Scalar",
        &tv::masked_fill_scalar,
        "New tensor equal to t with value where mask (broadcast to t) is non-zero.");

    // Unlike ad.clamp this changes the tensor itself and returns None. Self is left out of the
    // argument list, as nanobind allows for methods.
    cls.def(
        "clamp_", [](const Tensor& t, nb::handle lo, nb::handle hi) { clamp_(t, bound_arg(lo), bound_arg(hi)); },
        nb::arg("min").none(), nb::arg("max").none(),
        "Clamps self into [min, max] in place (not recorded); None means no bound.");

    // ---- rounding, comparisons, logic, predicates: Tensor methods, not recorded ----
    cls.def("round", &tv::round, "Rounds halves to even.");
    // For complex input the result is the unit direction: 3+4i has modulus 5 and gives 0.6+0.8i.
    cls.def("sign", &tv::sign, "-1/0/1 (NaN stays NaN); complex x/|x| and 0 at 0.");
    cls.def("ceil", &tv::ceil);
    cls.def("floor", &tv::floor);
    // [[0, 5], [7, 0]] gives [[0, 1], [1, 0]]. The number of rows depends on the values, so a
    // tensor of zeros gives shape [0, ndim].
    cls.def("nonzero", &tv::nonzero,
            "int64 tensor [count, ndim]: the index of every non-zero element, in row-major order.");
    cls.def("is_nonzero", &tv::is_nonzero, "Truth value of a one-element tensor.");

    // The comparisons are bound under plain names, not as __eq__ or __lt__, so these lines alone
    // do not give Python the operators.
    cls.def("equal", &tv::equal);
    cls.def("not_equal", &tv::not_equal);
    cls.def("less", &tv::less);
    cls.def("less_equal", &tv::less_equal);
    cls.def("greater", &tv::greater);
    cls.def("greater_equal", &tv::greater_equal);
    cls.def("logical_and", &tv::logical_and);
    cls.def("logical_or", &tv::logical_or);
    cls.def("logical_xor", &tv::logical_xor);
    cls.def("logical_not", &tv::logical_not);
    cls.def("bitwise_and", &tv::bitwise_and, "Integer or bool operands; result in their promoted dtype.");
    cls.def("isfinite", &tv::isfinite);
    cls.def("isinf", &tv::isinf);
    cls.def("isnan", &tv::isnan);
    cls.def("isneginf", &tv::isneginf);
    cls.def("isposinf", &tv::isposinf);
}

}  // namespace tv::py
