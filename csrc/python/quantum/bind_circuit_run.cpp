// Python surface of the whole-circuit run (torvane_core: it writes the state
// in place and records nothing).
#include <nanobind/stl/string.h>

#include "quantum/circuit_run.h"
#include "python/args.h"
#include "python/bindings.h"

namespace tv::py {

using namespace nb::literals;

namespace {

// (mat, targets, ctrls, family, mat_ctrls, dagger) per gate.
std::vector<CircuitGate> gates_arg(nb::handle h) {
    // A str passes PySequence_Check too, so it is refused first; otherwise "abc" would be walked
    // character by character and blamed on its first item. A generator is no sequence and is
    // refused as well.
    if (PyUnicode_Check(h.ptr()) || !PySequence_Check(h.ptr()))
        throw TypeError("run_circuit: gates must be a list of (mat, targets, ctrls, family, mat_ctrls, dagger)");
    std::vector<CircuitGate> gates;
    for (nb::handle item : nb::iter(h)) {
        // PyTuple_Check accepts tuple subclasses, such as a named tuple; a list of six items is
        // refused. The size is settled here, so the indexing t[0] to t[5] below stays in range.
        if (!PyTuple_Check(item.ptr()) || PyTuple_Size(item.ptr()) != 6)
            throw TypeError("run_circuit: each gate must be a tuple (mat, targets, ctrls, family, mat_ctrls, dagger)");
        nb::tuple t = nb::borrow<nb::tuple>(item);
        CircuitGate g;
        if (!nb::try_cast(t[0], g.mat)) throw TypeError("run_circuit: a gate's matrix must be a core tensor, got " +
                                                        py_type_name(t[0]));
        g.targets = int_list_arg(t[1], "targets");
        g.ctrls = int_list_arg(t[2], "ctrls");
        if (!PyUnicode_Check(t[3].ptr())) throw TypeError("run_circuit: a gate's family must be a string");
        g.family = family_arg(nb::cast<std::string>(t[3]), "run_circuit", true);
        g.mat_ctrls = int_arg(t[4], "mat_ctrls");
        g.dagger = truth(t[5]);
        gates.push_back(std::move(g));
    }
    return gates;
}

}  // namespace

void bind_circuit_run(nb::module_&, TensorClass&, nb::module_& core, nb::module_&) {
    core.def(
        "run_circuit",
        [](const Tensor& state, nb::handle gates) {
            // The whole list is converted before the run starts: if the third gate is malformed,
            // the first two have not touched the state.
            std::vector<CircuitGate> g = gates_arg(gates);
            // The work estimate is amplitudes times gates: 1024 amplitudes and 50 gates give
            // 51200, an empty list 0. It is computed before the lambda moves `g` away.
            run_sized(state.numel() * int64_t(g.size()), [&] { run_circuit(state, std::move(g)); });
        },
        "state"_a, "gates"_a,
        "Applies the gates (mat, targets, ctrls, family, mat_ctrls, dagger) in order to the state, in place and "
        "without gradient: mat [K, K], [1, K, K] or [B, K, K] on `targets`, controlled by `ctrls`; family 'dense', "
        "'diagonal', 'permutation' or 'auto'; the first `mat_ctrls` targets are controls of a diag(I, U) matrix; "
        "dagger applies its conjugate transpose. Every gate is checked before anything is written.");
}

}  // namespace tv::py
