// Python surface of the adjoint sweep step (torvane_core: it updates its
// states in place and records nothing).
#include "quantum/adjoint.h"
#include "python/args.h"
#include "python/bindings.h"

namespace tv::py {

using namespace nb::literals;

namespace {

// None becomes an undefined Tensor, which callers detect with defined().
Tensor tensor_or_none(nb::handle h) { return h.is_none() ? Tensor() : nb::cast<Tensor>(h); }

// Keeps one entry per item, None included, so that dus[i] still belongs to us[i]. A str is refused
// by name because it passes the sequence check.
std::vector<Tensor> tensors_or_none(nb::handle h, const char* what) {
    if (PyUnicode_Check(h.ptr()) || !PySequence_Check(h.ptr()))
        throw TypeError(std::string("adjoint_steps: ") + what + " must be a list of tensors (or None)");
    std::vector<Tensor> out;
    for (nb::handle item : nb::iter(h)) out.push_back(tensor_or_none(item));
    return out;
}

}  // namespace

void bind_adjoint(nb::module_&, TensorClass&, nb::module_& core, nb::module_&) {
    core.def(
        "adjoint_steps",
        [](const Tensor& ket, const Tensor& bras, nb::handle us, nb::handle dus, const IntList<"targets">& targets,
           Int<"mat_ctrls"> mat_ctrls, nb::handle jac, const IntList<"columns">& columns, const Axes<"ctrls">& ctrls) {
            // All Python objects are converted before run_sized is called, so the lambda it runs
            // works on C++ values alone.
            const std::vector<Tensor> u = tensors_or_none(us, "us"), d = tensors_or_none(dus, "dus");
            // tensors_or_none lets None through in both lists, but only a derivative may be
            // absent; a gate without its matrix is stopped here, before the ket or bras are
            // changed.
            for (const Tensor& t : u)
                if (!t.defined()) throw TypeError("adjoint_steps: every gate needs its matrix");
            const Tensor j = tensor_or_none(jac);
            // The work grows with the amplitudes times the gates: a ket of 2048 elements, bras of
            // 6144 and 5 gates give 8192 * 5 = 40960.
            run_sized((bras.numel() + ket.numel()) * int64_t(u.size()),
                      [&] { adjoint_steps(ket, bras, u, d, targets, mat_ctrls.value, j, columns, ctrls); });
        },
        "ket"_a, "bras"_a, "us"_a, "dus"_a, "targets"_a, "mat_ctrls"_a, "jac"_a.none(), "columns"_a,
        "ctrls"_a.none() = nb::none(),
        "A run of gates of the adjoint sweep on the same targets, in place, one pass: for each gate in turn "
        "ket <- u^H ket; with a derivative du, jac[:, j, column] = 2 Re <bras[:, j]| du |ket>; every bra <- u^H "
        "bra. Matrices are [K, K] or [1|B, K, K] on `targets`, their first `mat_ctrls` targets being controls; `ctrls` control the "
        "whole run besides.");
    core.def(
        "adjoint_runs",
        [](const Tensor& ket, const Tensor& bras, nb::handle runs, nb::handle jac, Int<"budget"> budget,
           Flag final_states) {
            if (PyUnicode_Check(runs.ptr()) || !PySequence_Check(runs.ptr()))
                throw TypeError("adjoint_runs: runs must be a list of (us, dus, targets, mat_ctrls, columns)");
            std::vector<AdjointRun> list;
            int64_t gates = 0;
            for (nb::handle item : nb::iter(runs)) {
                // Checked before the items are read by position below; a list of five is refused
                // as well, since only a tuple passes.
                if (!PyTuple_Check(item.ptr()) || PyTuple_Size(item.ptr()) != 5)
                    throw TypeError("adjoint_runs: each run must be a tuple (us, dus, targets, mat_ctrls, columns)");
                // `r` points into the vector and is valid only until the next emplace_back, which
                // may move the elements, so each run is filled completely within its own turn.
                AdjointRun& r = list.emplace_back();
                r.us = tensors_or_none(item[0], "us");
                r.dus = tensors_or_none(item[1], "dus");
                for (const Tensor& t : r.us)
                    if (!t.defined()) throw TypeError("adjoint_runs: every gate needs its matrix");
                for (nb::handle w : nb::iter(item[2])) r.targets.push_back(nb::cast<int64_t>(w));
                r.mat_ctrls = nb::cast<int64_t>(item[3]);
                for (nb::handle c : nb::iter(item[4])) r.columns.push_back(nb::cast<int64_t>(c));
                // Summed over the runs because one run_sized call covers them all: runs of 3 and 2
                // gates count as 5.
                gates += int64_t(r.us.size());
            }
            // Must precede the cast to size_t below, which would turn -1 into an enormous budget.
            TV_CHECK(budget.value >= 0, ValueError, "adjoint_runs: budget must be >= 0");
            const Tensor j = tensor_or_none(jac);
            run_sized((bras.numel() + ket.numel()) * gates,
                      [&] { adjoint_runs(ket, bras, list, j, size_t(budget.value), final_states.value); });
        },
        "ket"_a, "bras"_a, "runs"_a, "jac"_a.none(), "budget"_a = 0, "final_states"_a = true,
        "adjoint_steps for several runs (us, dus, targets, mat_ctrls, columns) in turn, all checked first, swept "
        "chunk by chunk; `budget`: the bytes of a chunk of the ket and the bras (0: the cache budget). With "
        "final_states=False only jac is wanted: ket and bras are left unspecified.");
    core.def(
        "adjoint_overlaps",
        [](const Tensor& ket, const Tensor& bras) {
            Tensor out;
            // The size is that of the inputs, every amplitude of which is read, not that of the
            // small [B, T] result.
            run_sized(bras.numel() + ket.numel(), [&] { out = adjoint_overlaps(ket, bras); });
            return out;
        },
        "ket"_a, "bras"_a,
        "Re <bras[b, t] | ket[b]> over each row's amplitudes, [B, T] real: ket [B, ...], bras [B, T, ...] of one "
        "complex dtype and as many amplitudes per row.");
    core.def(
        "adjoint_gradients",
        [](const Tensor& grad_output, const Tensor& jac, const IntList<"columns">& columns, nb::handle per_row) {
            // A str would pass the sequence check, and each of its characters would count as true.
            if (PyUnicode_Check(per_row.ptr()) || !PySequence_Check(per_row.ptr()))
                throw TypeError("adjoint_gradients: per_row must be a list of bools");
            std::vector<bool> rows;
            for (nb::handle flag : nb::iter(per_row)) {
                // Goes by Python truth, so 1 or a numpy bool works as well as True. A negative
                // result means the object's own truth test raised, and that error is passed on.
                const int on = PyObject_IsTrue(flag.ptr());
                if (on < 0) throw nb::python_error();
                rows.push_back(on);
            }
            nb::list out;
            // The returned vector lives until the loop ends, so its tensors can be moved into the
            // Python list, in the order of `columns`.
            for (Tensor& t : adjoint_gradients(grad_output, jac, columns, rows)) out.append(nb::cast(std::move(t)));
            return out;
        },
        "grad_output"_a, "jac"_a, "columns"_a, "per_row"_a,
        "The gradients of an adjoint layer's parameters in one call: parameter i takes column columns[i] of "
        "grad_output [B, K] times jac [B, K, P], [B, 1] when per_row[i], else summed over the rows, [1, 1].");
}

}  // namespace tv::py
