// Python surface of the linear algebra extras: kron, einsum, tensordot,
// eigh/eigvalsh and trace on torvane_ad, and the class method Tensor.diag.
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string_view.h>
#include <nanobind/stl/vector.h>

#include "kernels/linalg_ext.h"
#include "python/args.h"
#include "python/bindings.h"

namespace tv::py {

using namespace nb::literals;

namespace {

}  // namespace

void bind_linalg(nb::module_&, TensorClass& cls, nb::module_&, nb::module_& ad) {
    ad.def("kron", &kron, "t1"_a, "t2"_a, "Kronecker product; operands of any ranks.");

    // With three operands, the opt_einsum path [(0, 1), (0, 1)] arrives as [0, 1, 0, 1]; the first
    // pair's result joins the end of the operand list before the second pair is applied.
    ad.def(
        "einsum",
        [](std::string_view equation, const std::vector<Tensor>& operands, nb::handle path) {
            return einsum(equation, operands, int_list_arg(path, "einsum path"));
        },
        "equation"_a, "operands"_a, "path"_a,
        "Einstein summation. `path` is [] (greedy order) or an opt_einsum path flattened into pairs.");

    // Axes are paired by position: a of shape (2, 3, 4) and b of shape (4, 3, 5) with axes_a [1,
    // 2] and axes_b [1, 0] give (2, 5).
    ad.def(
        "tensordot",
        [](const Tensor& a, const Tensor& b, nb::handle axes_a, nb::handle axes_b) {
            return tensordot(a, b, int_list_arg(axes_a, "tensordot axes"), int_list_arg(axes_b, "tensordot axes"));
        },
        "a"_a, "b"_a, "axes_a"_a, "axes_b"_a, "Contracts axes_a of a with axes_b of b.");

    // The guard drops the GIL on every call, whatever the matrix size, so the kernel must not
    // touch Python objects.
    ad.def("eigh", &eigh, "t"_a, nb::call_guard<nb::gil_scoped_release>(),
           "(eigenvectors as columns, ascending eigenvalues) of symmetric/Hermitian matrices (lower triangle).");

    ad.def("eigvalsh", &eigvalsh, "t"_a, nb::call_guard<nb::gil_scoped_release>(),
           "Ascending eigenvalues of symmetric/Hermitian matrices (lower triangle).");

    ad.def(
        "trace", [](const Tensor& t, nb::handle k) { return trace(t, int_arg(k, "trace offset")); }, "t"_a, "k"_a,
        "Sum of diagonal k of the last two axes.");

    // A static method has no self: the call is Tensor.diag(t, k), and k has no default.
    cls.def_static(
        "diag", [](const Tensor& t, nb::handle k) { return diag(t, int_arg(k, "diag offset")); }, "t"_a, "k"_a,
        "2-D: same-shape copy keeping diagonal k; 1-D: matrix with the values on diagonal k. Not recorded.");
}

}  // namespace tv::py
