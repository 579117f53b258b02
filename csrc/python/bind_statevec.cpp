// Python surface of the state-vector kernels (torvane_ad) and the fused
// optimizer steps (torvane_core).
#include <nanobind/stl/complex.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "kernels/optim.h"
#include "kernels/statevec.h"
#include "python/args.h"
#include "python/bindings.h"

namespace tv::py {

using namespace nb::literals;

namespace {

// A list of integers: list, tuple or numpy integer array.
Wires wires_arg(nb::handle h, const char* what) {
    // Text is excluded because it passes PySequence_Check too. A bare int or None fails that
    // check, so a gate without controls is called with an empty list.
    if (PyUnicode_Check(h.ptr()) || PyBytes_Check(h.ptr()) || !PySequence_Check(h.ptr()))
        throw TypeError(std::string(what) + " must be a list of integers");
    Wires out;
    // Order and duplicates are kept, which the callers rely on: position i of one list is paired
    // with position i of another, or with a bit of the matrix index.
    for (nb::handle item : nb::iter(h)) out.push_back(int_arg(item, what));
    return out;
}

// One string per list entry. A bare "XZ" is refused up front, since iterating it would quietly
// give "X" and "Z". Non-empty bytes pass the first test but yield ints, which the check on each
// item rejects.
std::vector<std::string> letters_arg(nb::handle h) {
    if (PyUnicode_Check(h.ptr()) || !PySequence_Check(h.ptr()))
        throw TypeError("expval_pauli: letters must be a list of strings");
    std::vector<std::string> out;
    for (nb::handle item : nb::iter(h)) {
        // Tested before the cast, so a wrong entry gives this message and not the cast's own
        // error.
        if (!PyUnicode_Check(item.ptr())) throw TypeError("expval_pauli: letters must be a list of strings");
        out.push_back(nb::cast<std::string>(item));
    }
    return out;
}

// A real hyper-parameter (bool, int, float or numpy scalar).
double real_arg(nb::handle h, const char* what) {
    const FillValue v = number_arg(h);
    // The decision rests on the kind of the number, not on its imaginary part, so a value of
    // complex kind is refused even when that part is zero.
    if (v.kind == ScalarKind::Complex) throw TypeError(std::string(what) + " must be a real number");
    return v.c.real();
}

bool truth(nb::handle h) {
    const int r = PyObject_IsTrue(h.ptr());
    // PyObject_IsTrue returns -1 when the object's own truth test raises. None counts as false,
    // which is how the optional flags below accept it.
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// max_v of Adam/AdamW: a tensor, or None without AMSGrad.
Tensor optional_tensor(nb::handle h) { return h.is_none() ? Tensor() : nb::cast<Tensor>(h); }

}  // namespace

// The functions added to `ad` return new tensors, while the optimizer steps added to `core` return
// nothing and update their tensors in place. Non-tensor arguments come in as handles and are
// converted by the helpers above in the call expression, so a bad one raises before the kernel
// starts.
void bind_statevec(nb::module_&, TensorClass&, nb::module_& core, nb::module_& ad) {
    // ---- gates ----------------------------------------------------------------
    ad.def(
        "apply_unitary",
        [](const Tensor& s, const Tensor& mat, nb::handle targets, nb::handle ctrls) {
            // With targets [2, 0] the matrix is 4x4 and its index 2 (binary 10) means wire 2 is 1
            // and wire 0 is 0, so swapping the targets changes the gate.
            return apply_unitary(s, mat, wires_arg(targets, "targets"), wires_arg(ctrls, "ctrls"));
        },
        "state"_a, "mat"_a, "targets"_a, "ctrls"_a,
        "k-qubit matrix [2^k, 2^k] (or [1|B, 2^k, 2^k]) on `targets` (targets[0] the most significant matrix bit), "
        "controlled by `ctrls` (value 1). New state; differentiable w.r.t. state and matrix.");
    ad.def(
        "apply_1q_gate_forward",
        [](const Tensor& s, const Tensor& mat, nb::handle target, nb::handle ctrls) {
            // The k = 1 case of apply_unitary: the braces turn the single target into a
            // one-element Wires.
            return apply_unitary(s, mat, {int_arg(target, "target")}, wires_arg(ctrls, "ctrls"));
        },
        "state"_a, "mat"_a, "target"_a, "ctrls"_a, "2x2 matrix ([2, 2] or [1, 2, 2]) on `target`, controlled by `ctrls`.");
    // One lambda serves three Python functions. `axis` is captured by value because the loop
    // variable is gone when the function is called. Only the first entry spells out std::pair; the
    // braced ones take the type deduced from it.
    for (auto [name, axis] : {std::pair{"bs_1p_rx_forward", 'x'}, {"bs_1p_ry_forward", 'y'}, {"bs_1p_rz_forward", 'z'}})
        ad.def(
            name,
            [axis](const Tensor& s, const Tensor& theta, nb::handle target, nb::handle ctrls) {
                // Elements are counted, not dimensions, so shapes [], [1] and [1, 1] all pass and
                // [2] is refused.
                TV_CHECK(theta.numel() == 1, ValueError,
                         "rotation: theta must hold one angle, got shape " + shape_str(theta.shape()));
                return rotation(s, theta, 0, axis, int_arg(target, "target"), wires_arg(ctrls, "ctrls"));
            },
            "state"_a, "theta"_a, "target"_a, "ctrls"_a,
            "Rotation by the one-element angle tensor on `target`, controlled by `ctrls`; differentiable w.r.t. "
            "state and theta.");
    // The name and axis letter in each pair belong together; the order of the pairs has no effect.
    for (auto [name, axis] : {std::pair{"bs_1p_fused_linear_crz_forward", 'z'},
                              {"bs_1p_fused_crx_forward", 'x'},
                              {"bs_1p_fused_cry_forward", 'y'}})
        ad.def(
            name,
            [axis](const Tensor& s, const Tensor& thetas, nb::handle targets, nb::handle ctrls) {
                // With targets [1, 2] and ctrls [0, 1], gate 0 turns wire 1 under wire 0 and gate
                // 1 then turns wire 2 under wire 1. The second gate is controlled by a wire the
                // first has changed, so reordering the lists changes the result.
                return fused_controlled_rotations(s, thetas, axis, wires_arg(targets, "targets"),
                                                  wires_arg(ctrls, "ctrls"));
            },
            "state"_a, "thetas"_a, "targets"_a, "ctrls"_a,
            "Run of controlled rotations: gate i has control ctrls[i], target targets[i], angle thetas[i], "
            "applied in list order.");
    ad.def(
        "cnot_forward",
        [](const Tensor& s, nb::handle target, nb::handle ctrls) {
            // All of `ctrls` condition one gate: target 2 with ctrls [0, 1] is a single doubly
            // controlled NOT.
            return cnot(s, int_arg(target, "target"), wires_arg(ctrls, "ctrls"));
        },
        "state"_a, "target"_a, "ctrls"_a, "NOT on `target` controlled by every wire of `ctrls`.");
    ad.def(
        "bs_fused_cnot_forward",
        [](const Tensor& s, nb::handle targets, nb::handle ctrls) {
            // Here ctrls pair up with targets: targets [2, 2] with ctrls [0, 1] are two separate
            // CNOTs, unlike the single gate of cnot_forward.
            return fused_cnot(s, wires_arg(targets, "targets"), wires_arg(ctrls, "ctrls"));
        },
        "state"_a, "targets"_a, "ctrls"_a, "Run of CNOTs: control ctrls[i] -> target targets[i], in list order.");
    ad.def(
        "expval_pauli",
        [](const Tensor& s, nb::handle letters, nb::handle wires, nb::handle coefficient) {
            // Only the value of the coefficient is passed on, not its kind, so the kernel sees 2.0
            // and 2+0j alike.
            return expval_pauli(s, letters_arg(letters), wires_arg(wires, "wires"), number_arg(coefficient).c);
        },
        "state2d"_a, "letters"_a, "wires"_a, "coefficient"_a,
        "coefficient * <psi|P|psi> per row as [B, 1] (real unless the coefficient is complex).");
    ad.def(
        "copy_to_device", [](const Tensor& t, nb::handle device) { return copy_to_device(t, device_arg(device)); },
        "t"_a, "device"_a, "Recorded copy on `device` (CPU only in this build).");

    // ---- optimizer steps -----------------------------------------------------------
    core.def(
        "Adamstep",
        [](const Tensor& p, const Tensor& g, nb::handle lr, nb::handle b1, nb::handle b2, nb::handle eps,
           nb::handle step, const Tensor& m, const Tensor& v, nb::handle max_v, nb::handle amsgrad) {
            // Adam and AdamW share adam_step; this one fixes the last two arguments at 0.0 and
            // false, where AdamWstep passes its weight decay and true. max_v and amsgrad have no
            // defaults: Python must pass both, and `.none()` is what lets them be None.
            adam_step(p, g, real_arg(lr, "lr"), real_arg(b1, "beta1"), real_arg(b2, "beta2"), real_arg(eps, "epsilon"),
                      int_arg(step, "step"), m, v, optional_tensor(max_v), truth(amsgrad), 0.0, false);
        },
        "p"_a, "g"_a, "lr"_a, "beta1"_a, "beta2"_a, "epsilon"_a, "step"_a, "m"_a, "v"_a, "max_v"_a.none(),
        "amsgrad"_a.none(), "Adam step in place (AMSGrad with max_v).");
    core.def(
        "AdamWstep",
        [](const Tensor& p, const Tensor& g, nb::handle lr, nb::handle b1, nb::handle b2, nb::handle eps,
           nb::handle wd, nb::handle step, const Tensor& m, const Tensor& v, nb::handle max_v, nb::handle amsgrad) {
            // Python passes weight_decay between epsilon and step, but adam_step takes it near the
            // end, so the argument lists of the two do not line up.
            adam_step(p, g, real_arg(lr, "lr"), real_arg(b1, "beta1"), real_arg(b2, "beta2"), real_arg(eps, "epsilon"),
                      int_arg(step, "step"), m, v, optional_tensor(max_v), truth(amsgrad),
                      real_arg(wd, "weight_decay"), true);
        },
        "p"_a, "g"_a, "lr"_a, "beta1"_a, "beta2"_a, "epsilon"_a, "weight_decay"_a, "step"_a, "m"_a, "v"_a,
        "max_v"_a.none(), "amsgrad"_a.none(), "AdamW step in place (decoupled weight decay).");
    core.def(
        "AdamMaxStep",
        [](const Tensor& p, const Tensor& g, nb::handle lr, nb::handle b1, nb::handle b2, nb::handle eps,
           nb::handle step, const Tensor& m, const Tensor& v) {
            // Takes no max_v or amsgrad, unlike the two Adam forms above.
            adamax_step(p, g, real_arg(lr, "lr"), real_arg(b1, "beta1"), real_arg(b2, "beta2"),
                        real_arg(eps, "epsilon"), int_arg(step, "step"), m, v);
        },
        "p"_a, "g"_a, "lr"_a, "beta1"_a, "beta2"_a, "epsilon"_a, "step"_a, "m"_a, "v"_a,
        "Adamax step in place (v holds the infinity norm).");
    core.def(
        "RmsPropStep",
        [](const Tensor& p, const Tensor& g, nb::handle lr, nb::handle beta, nb::handle eps, const Tensor& E) {
            rmsprop_step(p, g, real_arg(lr, "lr"), real_arg(beta, "beta"), real_arg(eps, "epsilon"), E);
        },
        "p"_a, "g"_a, "lr"_a, "beta"_a, "epsilon"_a, "E"_a, "RMSprop step in place.");
    core.def(
        "AdamDeltaStep",
        [](const Tensor& p, const Tensor& g, nb::handle lr, nb::handle beta, nb::handle eps, const Tensor& E,
           const Tensor& A) {
            // E and A have the same type, so the compiler would not notice if they were swapped
            // here.
            adadelta_step(p, g, real_arg(lr, "lr"), real_arg(beta, "beta"), real_arg(eps, "epsilon"), E, A);
        },
        "p"_a, "g"_a, "lr"_a, "beta"_a, "epsilon"_a, "E"_a, "A"_a,
        "Adadelta step in place (E: mean of g^2, A: mean of update^2).");
    core.def(
        "AdamGradStep",
        [](const Tensor& p, const Tensor& g, nb::handle lr, nb::handle eps, const Tensor& G) {
            adagrad_step(p, g, real_arg(lr, "lr"), real_arg(eps, "epsilon"), G);
        },
        "p"_a, "g"_a, "lr"_a, "epsilon"_a, "G"_a, "Adagrad step in place.");
    core.def(
        "SGDstep",
        [](const Tensor& p, const Tensor& g, nb::handle lr, const Tensor& m, nb::handle momentum,
           nb::handle nesterov) {
            // `m` has to be a tensor even for a momentum of 0, since a Tensor reference does not
            // accept None. nesterov may be None, which truth() reads as false.
            sgd_step(p, g, real_arg(lr, "lr"), m, real_arg(momentum, "momentum"), truth(nesterov));
        },
        "p"_a, "g"_a, "lr"_a, "m"_a, "momentum"_a, "nesterov"_a.none(),
        "SGD step in place (momentum buffer m; Nesterov when truthy).");
}

}  // namespace tv::py
