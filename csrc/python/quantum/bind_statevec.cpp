// Python surface of the state-vector kernels (torvane_ad) and the fused
// optimizer steps (torvane_core).
#include <algorithm>
#include <cstring>
#include <optional>
#include <nanobind/stl/complex.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "core/graph.h"
#include "quantum/gate_registry.h"
#include "quantum/gate_tape.h"
#include "quantum/gate_tables.h"
#include "tensor/joining.h"
#include "optim/optim.h"
#include "quantum/statevec/phase_layer.h"
#include "quantum/statevec/statevec.h"
#include "quantum/statevec/statevec_kernels.h"
#include "python/args.h"
#include "python/bindings.h"
#include "python/quantum/gate_tape_objects.h"

namespace tv::py {

using namespace nb::literals;

namespace {

// A str is itself a sequence, so "XY" would pass as the two letters X and Y; it is refused up
// front to keep one form of argument. Each item is checked as well, so a wrong one raises
// TypeError here instead of failing in the cast.
std::vector<std::string> letters_arg(nb::handle h) {
    if (PyUnicode_Check(h.ptr()) || !PySequence_Check(h.ptr()))
        throw TypeError("expval_pauli: letters must be a list of strings");
    std::vector<std::string> out;
    for (nb::handle item : nb::iter(h)) {
        if (!PyUnicode_Check(item.ptr())) throw TypeError("expval_pauli: letters must be a list of strings");
        out.push_back(nb::cast<std::string>(item));
    }
    return out;
}

// max_v of Adam/AdamW: a tensor, or None without AMSGrad.
Tensor optional_tensor(nb::handle h) { return h.is_none() ? Tensor() : nb::cast<Tensor>(h); }

}  // namespace

// Gate functions go on ad; the gate tables, crz_layer and the optimizer steps go on core; the two
// unnamed parameters are not used. A typical gate entry converts and checks its Python arguments
// first, then gives run_sized the amount of work and a closure that calls the kernel. Keep that
// order: the closures capture by reference and work on C++ values alone.
void bind_statevec(nb::module_&, TensorClass&, nb::module_& core, nb::module_& ad) {
    // ---- gates ----------------------------------------------------------------
    ad.def(
        "apply_unitary",
        [](const Tensor& s, const Tensor& mat, const IntList<"targets">& targets, const IntList<"ctrls">& ctrls) {
            // The work is counted in state elements: 2 rows of 10 qubits make 2048.
            return run_sized(s.numel(), [&] { return apply_unitary(s, mat, targets, ctrls); });
        },
        "state"_a, "mat"_a, "targets"_a, "ctrls"_a,
        "k-qubit matrix [2^k, 2^k] (or [1|B, 2^k, 2^k]) on `targets` (targets[0] the most significant matrix bit), "
        "controlled by `ctrls` (value 1). New state; differentiable w.r.t. state and matrix.");
    ad.def(
        "apply_gate",
        [](const Tensor& s, const Tensor& mat, const IntList<"targets">& targets, const IntList<"ctrls">& ctrls,
           const std::string& family, Int<"mat_ctrls"> mat_ctrls) {
            // The name is resolved before the closure, so the kernel only deals with a GateFamily.
            // As an example of mat_ctrls, a 4x4 CNOT matrix is diag(I, X): with targets [0, 1] and
            // mat_ctrls 1, wire 0 is the control and X acts on wire 1.
            const GateFamily f = family_arg(family, "apply_gate", true);
            return run_sized(s.numel(), [&] { return apply_gate(s, mat, targets, ctrls, f, mat_ctrls.value); });
        },
        "state"_a, "mat"_a, "targets"_a, "ctrls"_a, "family"_a, "mat_ctrls"_a,
        "apply_unitary with the path the gate declares: family 'dense', 'diagonal' or 'permutation' (or 'auto' to "
        "read it off the matrix); the matrix's first `mat_ctrls` targets are controls (diag(I, U)).");
    ad.def(
        "apply_1q_gate_forward",
        [](const Tensor& s, const Tensor& mat, Int<"target"> target, const IntList<"ctrls">& ctrls) {
            return run_sized(s.numel(), [&] { return apply_unitary(s, mat, {target.value}, ctrls); });
        },
        "state"_a, "mat"_a, "target"_a, "ctrls"_a, "2x2 matrix ([2, 2] or [1, 2, 2]) on `target`, controlled by `ctrls`.");
    // Registers one function per axis from the same lambda. axis is captured by value because the
    // registered functions outlive the loop.
    for (auto [name, axis] : {std::pair{"bs_1p_rx_forward", 'x'}, {"bs_1p_ry_forward", 'y'}, {"bs_1p_rz_forward", 'z'}})
        ad.def(
            name,
            [axis](const Tensor& s, const Tensor& theta, Int<"target"> target, const IntList<"ctrls">& ctrls) {
                // Only the number of elements counts: shapes [1] and [1, 1] pass, [2] raises
                // ValueError before any work.
                TV_CHECK(theta.numel() == 1, ValueError,
                         "rotation: theta must hold one angle, got shape " + shape_str(theta.shape()));
                return run_sized(s.numel(), [&] { return rotation(s, theta, 0, axis, target, ctrls); });
            },
            "state"_a, "theta"_a, "target"_a, "ctrls"_a,
            "Rotation by the one-element angle tensor on `target`, controlled by `ctrls`; differentiable w.r.t. "
            "state and theta.");
    ad.def(
        "rotation_backward",
        [](const Tensor& grad, const Tensor& s, const Tensor& theta, const std::string& axis, Int<"target"> target,
           const IntList<"ctrls">& ctrls) {
            // The whole string is compared, so that axis[0] below is sure to exist and a longer
            // name such as 'xy' is not taken for 'x'.
            TV_CHECK(axis == "x" || axis == "y" || axis == "z", ValueError,
                     "rotation backward: axis must be 'x', 'y' or 'z', got '" + axis + "'");
            return run_sized(s.numel(), [&] { return rotation_backward(grad, s, theta, axis[0], target.value, ctrls); });
        },
        "grad"_a, "state"_a, "theta"_a, "axis"_a, "target"_a, "ctrls"_a,
        "Both gradients of the rotation by the one-element angle (the state's, and the angle's summed over the "
        "rows, [1] in the angle's dtype) in one pass over grad and the state; not recorded.");
    for (auto [name, axis] : {std::pair{"bs_1p_fused_linear_crz_forward", 'z'},
                              {"bs_1p_fused_crx_forward", 'x'},
                              {"bs_1p_fused_cry_forward", 'y'}})
        ad.def(
            name,
            [axis](const Tensor& s, const Tensor& thetas, const IntList<"targets">& targets,
                   const IntList<"ctrls">& ctrls) {
                // The state is counted once per gate: 1024 elements and 3 targets count as 3072.
                // The cast keeps the product signed.
                return run_sized(s.numel() * int64_t(targets.size()),
                                 [&] { return fused_controlled_rotations(s, thetas, axis, targets, ctrls); });
            },
            "state"_a, "thetas"_a, "targets"_a, "ctrls"_a,
            "Run of controlled rotations: gate i has control ctrls[i], target targets[i], angle thetas[i], "
            "applied in list order.");
    ad.def(
        "cnot_forward",
        [](const Tensor& s, Int<"target"> target, const IntList<"ctrls">& ctrls) {
            return run_sized(s.numel(), [&] { return cnot(s, target, ctrls); });
        },
        "state"_a, "target"_a, "ctrls"_a, "NOT on `target` controlled by every wire of `ctrls`.");
    ad.def(
        "bs_fused_cnot_forward",
        [](const Tensor& s, const IntList<"targets">& targets, const IntList<"ctrls">& ctrls) {
            // Counted per gate, as for the fused rotations; an empty list counts as no work.
            return run_sized(s.numel() * int64_t(targets.size()), [&] { return fused_cnot(s, targets, ctrls); });
        },
        "state"_a, "targets"_a, "ctrls"_a, "Run of CNOTs: control ctrls[i] -> target targets[i], in list order.");
    ad.def(
        "expval_pauli",
        [](const Tensor& s, nb::handle letters, const IntList<"wires">& wires, const FillValue& coefficient) {
            // Converted outside the closure, which then needs no Python object. For the letter Z
            // on a wire in state |0>, a coefficient of 2 gives a row value of 2.
            const std::vector<std::string> l = letters_arg(letters);
            return run_sized(s.numel(), [&] { return expval_pauli(s, l, wires, coefficient.c); });
        },
        "state2d"_a, "letters"_a, "wires"_a, "coefficient"_a,
        "coefficient * <psi|P|psi> per row as [B, 1] (real unless the coefficient is complex).");
    ad.def(
        "apply_pauli_terms",
        [](const Tensor& s, nb::handle letters, const std::vector<std::vector<int64_t>>& wires,
           const std::vector<std::complex<double>>& coefficients) {
            std::vector<std::vector<std::string>> l;
            // One list of letters per term: [["X", "Y"], ["Z"]] gives two terms. A term written as
            // the bare string "XY" is refused by letters_arg.
            for (nb::handle item : nb::iter(letters)) l.push_back(letters_arg(item));
            // The result holds one transformed state per term, so 2 terms on 256 elements count as
            // 512.
            return run_sized(s.numel() * int64_t(l.size()),
                             [&] { return apply_pauli_terms(s, l, wires, coefficients); });
        },
        "state"_a, "letters"_a, "wires"_a, "coefficients"_a,
        "[B, T, 2, ..., 2]: column t is coefficients[t] * P_t|psi> for the Pauli string letters[t] on wires[t]. "
        "Not recorded on the autograd graph.");
    ad.def(
        "apply_gate_inplace",
        [](const Tensor& s, const Tensor& mat, const IntList<"targets">& targets, const IntList<"ctrls">& ctrls,
           const std::string& family, Int<"mat_ctrls"> mat_ctrls) {
            const GateFamily f = family_arg(family, "apply_gate_inplace", false);
            // The last argument permits writing in place but does not promise it: the caller has
            // to go on with the returned tensor, since that may be a new one.
            return run_sized(s.numel(), [&] { return apply_gate_to(s, mat, targets, ctrls, f, mat_ctrls.value, true); });
        },
        "state"_a, "mat"_a, "targets"_a, "ctrls"_a, "family"_a, "mat_ctrls"_a,
        "apply_gate, written into the state itself (and returning it) when nothing else holds the state (under a "
        "gradient: and the matrix is unitary); otherwise a new state.");
    ad.def(
        "rotation_inplace",
        [](const Tensor& s, const Tensor& theta, const std::string& axis, Int<"target"> target,
           const IntList<"ctrls">& ctrls) {
            // Same two checks as the other rotation entries: a valid name before axis[0] is read,
            // and one angle before the kernel runs.
            TV_CHECK(axis == "x" || axis == "y" || axis == "z", ValueError,
                     "rotation_inplace: axis must be 'x', 'y' or 'z', got '" + axis + "'");
            TV_CHECK(theta.numel() == 1, ValueError,
                     "rotation: theta must hold one angle, got shape " + shape_str(theta.shape()));
            return run_sized(s.numel(), [&] { return rotation(s, theta, 0, axis[0], target.value, ctrls, true); });
        },
        "state"_a, "theta"_a, "axis"_a, "target"_a, "ctrls"_a,
        "Rotation by the one-element angle, written into the state itself when that is safe (see apply_gate_inplace).");
    ad.def(
        "cnot_inplace",
        [](const Tensor& s, Int<"target"> target, const IntList<"ctrls">& ctrls) {
            // Here too, true permits writing into s; cnot_forward calls the same kernel without
            // it.
            return run_sized(s.numel(), [&] { return cnot(s, target.value, ctrls, true); });
        },
        "state"_a, "target"_a, "ctrls"_a, "CNOT, written into the state itself when that is safe (see apply_gate_inplace).");
    ad.def(
        "trig_matrix",
        [](const Tensor& params, const Tensor& entry, const Tensor& coef, const Tensor& alpha, Int<"K"> K,
           nb::handle dtype) {
            // Sines and cosines are written as sums of exponentials: cos(theta/2) is two terms for
            // the same entry, each with coef 0.5, one with alpha 0.5 and one with alpha -0.5.
            // Terms naming the same entry add up.
            return trig_matrix(params, entry, coef, alpha, K.value, dtype_arg(dtype));
        },
        "params"_a, "entry"_a, "coef"_a, "alpha"_a, "K"_a, "dtype"_a,
        "[rows, K, K] gate matrices of `dtype` for the [rows, k] angles: entry[t] gets coef[t] * "
        "exp(i alpha[t] . theta), summed over the terms; differentiable w.r.t. the angles.");
    ad.def(
        "trig_derivative_table",
        [](const Tensor& entry, const Tensor& coef, const Tensor& alpha) {
            // The two cosine terms with coef 0.5 and alpha 0.5 and -0.5 get the coefs 0.25i and
            // -0.25i with their alphas unchanged, which add up to -0.5 sin(theta/2), the
            // derivative of cos(theta/2). A term with alpha 0 does not depend on the angle and
            // drops out.
            auto [dentry, dcoef, dalpha] = derivative_terms(entry, coef, alpha);
            return nb::make_tuple(dentry, dcoef, dalpha);
        },
        "entry"_a, "coef"_a, "alpha"_a,
        "The term table (entry, coef, alpha) of the angle derivative of a gate of one angle from its term table "
        "(int64 entry, complex128 coef, float64 alpha [terms, 1]): each term times i alpha, constant terms dropped; "
        "the table the core's tape gates differentiate with.");
    ad.def(
        "basis_states",
        [](Int<"batch"> batch, Int<"num_wires"> n, nb::handle dtype) {
            // A batch of 3 with 2 wires gives shape [3, 2, 2], with a one at [b, 0, 0] for each
            // row b and zeros elsewhere, 12 elements in all. The size doubles with each further
            // wire.
            return basis_states(batch.value, n.value, dtype_arg(dtype));
        },
        "batch"_a, "num_wires"_a, "dtype"_a, "[batch, 2, ..., 2] states, every row |0...0>.");
    ad.def(
        "expval_pauli_sums",
        [](const Tensor& s, nb::handle letters, const std::vector<std::vector<int64_t>>& wires,
           const std::vector<double>& coefficients, const std::vector<int64_t>& columns, Int<"n_columns"> n_columns) {
            std::vector<std::vector<std::string>> l;
            // Letters, wires, coefficients and columns run in parallel, entry t of each describing
            // term t. With coefficients [2, 3] and columns [0, 0], column 0 is 2 E0 + 3 E1 for the
            // terms' expectation values E0 and E1. Coefficients are real here, unlike in
            // apply_pauli_terms.
            for (nb::handle item : nb::iter(letters)) l.push_back(letters_arg(item));
            return run_sized(s.numel() * int64_t(l.size()),
                             [&] { return expval_pauli_sums(s, l, wires, coefficients, columns, n_columns.value); });
        },
        "state2d"_a, "letters"_a, "wires"_a, "coefficients"_a, "columns"_a, "n_columns"_a,
        "[B, n_columns]: column c sums coefficients[t] * <psi|P_t|psi> over the terms t of that column.");
    ad.def(
        "copy_to_device", [](const Tensor& t, nb::handle device) { return copy_to_device(t, device_arg(device)); },
        "t"_a, "device"_a, "Recorded copy on `device` (CPU only in this build).");
    sv::kernel_set();  // the instruction set of the kernels is chosen at load
    ad.def(
        "statevec_kernel_set",
        [](nb::handle name) -> std::string {
            // None only asks; a name switches the kernels and hands back the earlier name, so a
            // caller can restore it afterwards.
            if (name.is_none()) return sv::kernel_set().name;
            return sv::use_kernel_set(nb::cast<std::string>(name));
        },
        "name"_a = nb::none(),
        "The instruction set the state-vector kernels run with ('avx2' or 'baseline'); with a name, switches to "
        "it and returns the previous one (RuntimeError when this CPU cannot run it).");

    // ---- the gate registry ----------------------------------------------------------
    core.def(
        "gate_registry",
        [] {
            // A new list with new dicts on each call, so changes made by the caller do not reach
            // the table.
            nb::list out;
            for (const GateRow& g : gate_rows()) {
                nb::dict d;
                d["name"] = g.name;
                d["class_name"] = g.class_name;
                // A negative count in the table is shown as None. The integer is wrapped as
                // nb::object so that both branches of the conditional have a common type.
                d["wires"] = g.wires < 0 ? nb::none() : nb::object(nb::int_(g.wires));
                d["min_wires"] = g.min_wires;
                d["num_params"] = g.num_params;
                d["family"] = g.family;
                // These names are C strings that may be empty but not null, as the first character
                // is read to test them. Empty becomes None; the same holds for builder, ir_name
                // and inverse.
                d["base"] = *g.base ? nb::object(nb::str(g.base)) : nb::none();
                d["n_controls"] = g.n_controls;
                d["observable"] = g.observable;
                d["builder"] = *g.builder ? nb::object(nb::str(g.builder)) : nb::none();
                d["ir_name"] = *g.ir_name ? nb::object(nb::str(g.ir_name)) : nb::none();
                d["inverse"] = *g.inverse ? nb::object(nb::str(g.inverse)) : nb::none();
                d["inverse_negates"] = g.inverse_negates;
                d["derivative"] = g.derivative;
                d["kernel"] = g.kernel;
                // axis is a single character, with 0 for none; std::string(1, axis) adds the
                // terminator that nb::str needs, so 'x' becomes "x".
                d["axis"] = g.axis ? nb::object(nb::str(std::string(1, g.axis).c_str())) : nb::none();
                out.append(d);
            }
            return out;
        },
        "Every gate kind of the circuit runtime as a dict of its declarations (name, class_name, wires, "
        "min_wires, num_params, family, base, n_controls, observable, builder, ir_name, inverse, "
        "inverse_negates, derivative, kernel, axis).");
    bind_gate_tape(core);

    core.def(
        "gate_table_keys",
        [] {
            nb::list out;
            for (const GateKey& k : gate_keys()) out.append(nb::make_tuple(k.key, k.kind, k.torch_module));
            return out;
        },
        "The gate-name table in its order: (key, canonical gate name, also in the torch flavour's module table).");

    core.def(
        "crz_layer",
        [](const Tensor& s, const Tensor& thetas, const IntList<"targets">& targets, const IntList<"ctrls">& ctrls) {
            // Counted as one pass over the state however many gates the layer has, unlike
            // bs_1p_fused_linear_crz_forward, whose count grows with the gates. Controlled RZ
            // gates are diagonal and commute, which is what lets them share a pass.
            return run_sized(s.numel(), [&] { return crz_layer(s, thetas, targets, ctrls); });
        },
        "state"_a, "thetas"_a, "targets"_a, "ctrls"_a,
        "Layer of controlled RZ gates (gate i: ctrls[i] -> targets[i], angle thetas[i]) in one pass over the state. "
        "New state; not recorded on the autograd graph.");

    // ---- optimizer steps -----------------------------------------------------------
    core.def(
        "Adamstep",
        [](const Tensor& p, const Tensor& g, Real<"lr"> lr, Real<"beta1"> b1, Real<"beta2"> b2, Real<"epsilon"> eps,
           Int<"step"> step, const Tensor& m, const Tensor& v, nb::handle max_v, Flag amsgrad) {
            // adam_step serves both Adam and AdamW; here the weight decay is 0.0 and the last flag
            // false. The binding keeps nothing between calls, so the caller has to hold m, v and
            // max_v and pass them again at each step. None for max_v becomes an empty Tensor.
            adam_step(p, g, lr, b1, b2, eps,
                      step, m, v, optional_tensor(max_v), amsgrad, 0.0, false);
        },
        "p"_a, "g"_a, "lr"_a, "beta1"_a, "beta2"_a, "epsilon"_a, "step"_a, "m"_a, "v"_a, "max_v"_a.none(),
        "amsgrad"_a.none(), "Adam step in place (AMSGrad with max_v).");
    core.def(
        "AdamWstep",
        [](const Tensor& p, const Tensor& g, Real<"lr"> lr, Real<"beta1"> b1, Real<"beta2"> b2, Real<"epsilon"> eps,
           Real<"weight_decay"> wd, Int<"step"> step, const Tensor& m, const Tensor& v, nb::handle max_v, Flag amsgrad) {
            // Same kernel with the caller's weight decay and the last flag true: the decay acts on
            // the parameter directly instead of being added to the gradient.
            adam_step(p, g, lr, b1, b2, eps,
                      step, m, v, optional_tensor(max_v), amsgrad,
                      wd, true);
        },
        "p"_a, "g"_a, "lr"_a, "beta1"_a, "beta2"_a, "epsilon"_a, "weight_decay"_a, "step"_a, "m"_a, "v"_a,
        "max_v"_a.none(), "amsgrad"_a.none(), "AdamW step in place (decoupled weight decay).");
    core.def(
        "AdamMaxStep",
        [](const Tensor& p, const Tensor& g, Real<"lr"> lr, Real<"beta1"> b1, Real<"beta2"> b2, Real<"epsilon"> eps,
           Int<"step"> step, const Tensor& m, const Tensor& v) {
            // There is no max_v and no amsgrad here: v already holds a running maximum in place of
            // the mean of squares.
            adamax_step(p, g, lr, b1, b2,
                        eps, step, m, v);
        },
        "p"_a, "g"_a, "lr"_a, "beta1"_a, "beta2"_a, "epsilon"_a, "step"_a, "m"_a, "v"_a,
        "Adamax step in place (v holds the infinity norm).");
    core.def(
        "RmsPropStep",
        [](const Tensor& p, const Tensor& g, Real<"lr"> lr, Real<"beta"> beta, Real<"epsilon"> eps, const Tensor& E) {
            rmsprop_step(p, g, lr, beta, eps, E);
        },
        "p"_a, "g"_a, "lr"_a, "beta"_a, "epsilon"_a, "E"_a, "RMSprop step in place.");
    core.def(
        "AdamDeltaStep",
        [](const Tensor& p, const Tensor& g, Real<"lr"> lr, Real<"beta"> beta, Real<"epsilon"> eps, const Tensor& E,
           const Tensor& A) {
            // Both running means are the caller's to keep, and they belong to one parameter: the
            // step is scaled by the ratio of their roots.
            adadelta_step(p, g, lr, beta, eps, E, A);
        },
        "p"_a, "g"_a, "lr"_a, "beta"_a, "epsilon"_a, "E"_a, "A"_a,
        "Adadelta step in place (E: mean of g^2, A: mean of update^2).");
    core.def(
        "AdamGradStep",
        [](const Tensor& p, const Tensor& g, Real<"lr"> lr, Real<"epsilon"> eps, const Tensor& G) {
            // G accumulates squared gradients without a decay factor, which is why there is no
            // beta among the arguments.
            adagrad_step(p, g, lr, eps, G);
        },
        "p"_a, "g"_a, "lr"_a, "epsilon"_a, "G"_a, "Adagrad step in place.");
    core.def(
        "SGDstep",
        [](const Tensor& p, const Tensor& g, Real<"lr"> lr, const Tensor& m, Real<"momentum"> momentum,
           Flag nesterov) {
            // m has to be a tensor even when momentum is 0, since that argument does not accept
            // None; nesterov does.
            sgd_step(p, g, lr, m, momentum, nesterov);
        },
        "p"_a, "g"_a, "lr"_a, "m"_a, "momentum"_a, "nesterov"_a.none(),
        "SGD step in place (momentum buffer m; Nesterov when truthy).");
}

}  // namespace tv::py
