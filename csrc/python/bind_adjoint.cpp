// Python surface of the adjoint sweep step (torvane_core: it updates its
// states in place and records nothing).
#include "kernels/adjoint.h"
#include "python/args.h"
#include "python/bindings.h"

namespace tv::py {

using namespace nb::literals;

namespace {

Tensor tensor_or_none(nb::handle h) { return h.is_none() ? Tensor() : nb::cast<Tensor>(h); }

std::vector<Tensor> tensors_or_none(nb::handle h, const char* what) {
    // A Python str also passes PySequence_Check, so it is refused by name; None fails the check,
    // which means None is accepted as an item but not as the whole list.
    if (PyUnicode_Check(h.ptr()) || !PySequence_Check(h.ptr()))
        throw TypeError(std::string("adjoint_steps: ") + what + " must be a list of tensors (or None)");
    std::vector<Tensor> out;
    // A None item keeps its place as an undefined tensor, so entry i of the result still belongs
    // to entry i of the Python list.
    for (nb::handle item : nb::iter(h)) out.push_back(tensor_or_none(item));
    return out;
}

}  // namespace

void bind_adjoint(nb::module_&, TensorClass&, nb::module_& core, nb::module_&) {
    core.def(
        "adjoint_steps",
        [](const Tensor& ket, const Tensor& bras, nb::handle us, nb::handle dus, const IntList<"targets">& targets,
           Int<"mat_ctrls"> mat_ctrls, nb::handle jac, const IntList<"columns">& columns) {
            const std::vector<Tensor> u = tensors_or_none(us, "us"), d = tensors_or_none(dus, "dus");
            // The shared helper lets None through for both lists, but only a derivative may be
            // absent, so a missing matrix is rejected here, before any state is written.
            for (const Tensor& t : u)
                if (!t.defined()) throw TypeError("adjoint_steps: every gate needs its matrix");
            const Tensor j = tensor_or_none(jac);
            // The size passed on is the element count of ket and bras together times the number of
            // gates: 8 ket and 24 bra elements over 3 gates give 96.
            run_sized((bras.numel() + ket.numel()) * int64_t(u.size()),
                      [&] { adjoint_steps(ket, bras, u, d, targets, mat_ctrls.value, j, columns); });
        },
        "ket"_a, "bras"_a, "us"_a, "dus"_a, "targets"_a, "mat_ctrls"_a, "jac"_a.none(), "columns"_a,
        "A run of gates of the adjoint sweep on the same targets, in place, one pass: for each gate in turn "
        "ket <- u^H ket; with a derivative du, jac[:, j, column] = 2 Re <bras[:, j]| du |ket>; every bra <- u^H "
        "bra. Matrices are [K, K] or [1|B, K, K] on `targets`, their first `mat_ctrls` targets being controls.");
}

}  // namespace tv::py
