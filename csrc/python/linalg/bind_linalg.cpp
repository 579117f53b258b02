// Python surface of the linear algebra extras: kron, einsum, tensordot,
// eigh/eigvalsh and trace on torvane_ad, and the class method Tensor.diag.
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string_view.h>
#include <nanobind/stl/vector.h>

#include "linalg/linalg_ext.h"
#include "python/args.h"
#include "python/bindings.h"

namespace tv::py {

using namespace nb::literals;

// The two unnamed modules go unused here: the functions are registered on `ad`, and diag on the
// Tensor class itself. No argument has a default, so the Python caller must pass each one, `k` and
// `path` included.
void bind_linalg(nb::module_&, TensorClass& cls, nb::module_&, nb::module_& ad) {
    ad.def("kron", &kron, "t1"_a, "t2"_a, "Kronecker product; operands of any ranks.");

    // A path of pairs arrives flat: [(0, 2), (0, 1)] is passed as [0, 2, 0, 1], so its length is
    // even.
    ad.def(
        "einsum",
        [](std::string_view equation, const std::vector<Tensor>& operands, const IntList<"path">& path) {
            return einsum(equation, operands, path);
        },
        "equation"_a, "operands"_a, "path"_a,
        "Einstein summation. `path` is [] (greedy order) or an opt_einsum path flattened into pairs.");

    ad.def(
        "tensordot",
        [](const Tensor& a, const Tensor& b, const IntList<"axes_a">& axes_a, const IntList<"axes_b">& axes_b) {
            // The size given to run_sized is the operands' element count, not the result's: [100,
            // 200] with [200, 50] gives 20000 + 10000 = 30000.
            return run_sized(a.numel() + b.numel(), [&] { return tensordot(a, b, axes_a, axes_b); });
        },
        "a"_a, "b"_a, "axes_a"_a, "axes_b"_a, "Contracts axes_a of a with axes_b of b.");

    // The pair comes back as (vectors, values), the reverse of numpy.linalg.eigh, so callers must
    // not unpack it numpy's way.
    ad.def("eigh", [](const Tensor& t) { return run_sized(t.numel(), [&] { return eigh(t); }); }, "t"_a,
           "(eigenvectors as columns, ascending eigenvalues) of symmetric/Hermitian matrices (lower triangle).");

    ad.def("eigvalsh", [](const Tensor& t) { return run_sized(t.numel(), [&] { return eigvalsh(t); }); }, "t"_a,
           "Ascending eigenvalues of symmetric/Hermitian matrices (lower triangle).");

    ad.def(
        "trace", [](const Tensor& t, Int<"k"> k) { return trace(t, k); }, "t"_a, "k"_a,
        "Sum of diagonal k of the last two axes.");

    // Static, so it is called as Tensor.diag(t, k). With k = 0, [[1, 2], [3, 4]] becomes [[1, 0],
    // [0, 4]].
    cls.def_static(
        "diag", [](const Tensor& t, Int<"k"> k) { return diag(t, k); }, "t"_a, "k"_a,
        "2-D: same-shape copy keeping diagonal k; 1-D: matrix with the values on diagonal k. Not recorded.");
}

}  // namespace tv::py
