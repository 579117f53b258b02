// Python surface of the adjoint sweep step (torvane_core: it updates its
// states in place and records nothing).
#include "kernels/adjoint.h"
#include "python/args.h"
#include "python/bindings.h"

namespace tv::py {

using namespace nb::literals;

namespace {

Tensor tensor_or_none(nb::handle h) { return h.is_none() ? Tensor() : nb::cast<Tensor>(h); }

}  // namespace

void bind_adjoint(nb::module_&, TensorClass&, nb::module_& core, nb::module_&) {
    core.def(
        "adjoint_step",
        [](const Tensor& ket, const Tensor& bras, const Tensor& u, nb::handle du, const IntList<"targets">& targets,
           Int<"mat_ctrls"> mat_ctrls, nb::handle jac, Int<"column"> column) {
            const Tensor d = tensor_or_none(du), j = tensor_or_none(jac);
            run_sized(bras.numel() + ket.numel(),
                      [&] { adjoint_step(ket, bras, u, d, targets, mat_ctrls.value, j, column.value); });
        },
        "ket"_a, "bras"_a, "u"_a, "du"_a.none(), "targets"_a, "mat_ctrls"_a, "jac"_a.none(), "column"_a,
        "One gate of the adjoint sweep, in place: ket <- u^H ket; with a derivative du, "
        "jac[:, j, column] = 2 Re <bras[:, j]| du |ket>; every bra <- u^H bra. u and du are [K, K] or "
        "[1|B, K, K] on `targets`, their first `mat_ctrls` targets being controls (diag(I, U)).");
}

}  // namespace tv::py
