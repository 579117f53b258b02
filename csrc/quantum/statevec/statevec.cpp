// State-vector gates: argument checks, allocation and recording around the
// raw loops of statevec_kernels.inc (one group walk visits every amplitude
// once; threads split the flat (row, group) range), which run in the build for
// the CPU's instruction set (statevec_kernels.h).
#include "core/graph.h"
#include "quantum/statevec/statevec.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

#include "core/clones.h"
#include "core/parallel.h"
#include "quantum/statevec/gate_block.h"
#include "tensor/ops.h"
#include "quantum/statevec/statevec_kernels.h"
#include "quantum/statevec/statevec_walk.h"

namespace tv {

namespace {

using sv::check_wires;
using sv::cmul;
using sv::kernels;
using sv::num_wires;
using sv::Site;

// sum over active groups of g (x) conj(psi): [B, K, K] (per_row) or [K, K],
// accumulated in complex<double>.
template <class T>
Tensor group_outer(const Site& site, const T* g, const T* psi, bool per_row, DType dtype) {
    const int64_t K = int64_t(1) << site.targets.size();
    std::vector<c128> part;
    const int64_t P = kernels<T>().outer(site, g, psi, part);
    Tensor out = per_row ? zeros({site.B, K, K}, dtype) : zeros({K, K}, dtype);
    T* o = out.data_as<T>();
    for (int64_t t = 0; t < site.B * P; ++t) {
        T* dst = o + (per_row ? (t / P) * K * K : 0);
        for (int64_t e = 0; e < K * K; ++e) dst[e] += T(part[size_t(t * K * K + e)]);
    }
    return out;
}

// The state as a contiguous tensor of its own dtype.
Tensor state_data(const Tensor& s) { return contiguous(s); }

// Raw gate application (no recording) shared by every entry: into a new
// state, or into `into` (which may be the input itself).
Tensor gate_forward(const Tensor& state, const Site& site, GateFamily kind, const Tensor& mat, int64_t mstride,
                    const std::vector<int64_t>& perm, Tensor into = Tensor()) {
    Tensor in = state_data(state);
    Tensor out = into.defined() ? into : empty(state.shape(), state.dtype());
    dispatch<dtypes::Complex>(state.dtype(), "gate", [&](auto tag) {
        using T = typename decltype(tag)::type;
        kernels<T>().gate(site, in.data_as<T>(), out.data_as<T>(), kind, mat.defined() ? mat.data_as<T>() : nullptr,
                          mstride, perm);
    });
    return out;
}

// gate_forward of a one-target matrix given as values (the rotations'): `m`
// holds [[m0, m1], [m2, m3]], or the diagonal m0, m3; no tensor is made for it.
Tensor gate_forward_2x2(const Tensor& state, const Site& site, GateFamily kind, const c128 (&m)[4], Tensor into) {
    Tensor in = state_data(state);
    Tensor out = into.defined() ? into : empty(state.shape(), state.dtype());
    dispatch<dtypes::Complex>(state.dtype(), "gate", [&](auto tag) {
        using T = typename decltype(tag)::type;
        T md[4];
        if (kind == GateFamily::Diagonal) md[0] = T(m[0]), md[1] = T(m[3]);
        else for (int j = 0; j < 4; ++j) md[j] = T(m[j]);
        kernels<T>().gate(site, in.data_as<T>(), out.data_as<T>(), kind, md, 0, {});
    });
    return out;
}

Tensor outer_of(const Tensor& g, const Tensor& psi, const Site& site, bool per_row, const char* op) {
    TV_CHECK(!needs_grad({&g, &psi}), NotImplementedError,
             std::string(op) + ": second-order gradients w.r.t. the gate parameters are not supported");
    Tensor gc = contiguous(cast(g, psi.dtype())), pc = state_data(psi);
    return dispatch<dtypes::Complex>(psi.dtype(), op, [&](auto tag) {
        using T = typename decltype(tag)::type;
        return group_outer<T>(site, gc.data_as<T>(), pc.data_as<T>(), per_row, psi.dtype());
    });
}

Tensor permutation_gate(const Tensor& state, const std::vector<int64_t>& perm, const Wires& targets,
                        const Wires& ctrls, bool in_place = false);

// ---- gates written into their input under a gradient -------------------------------
//
// A gate may write into its input while a gradient is recorded when nothing
// else holds that state: its node keeps no copy of the input. The gates that
// wrote into one buffer form a run; the buffer holds the state after the
// run's last gate, and a node that needs its input (for a parameter's
// gradient) gets it back by undoing the later gates on a scratch copy: a
// unitary gate's input is U^H applied to its output.
struct InPlaceRun {
    Tensor buffer;  // a handle of the written state, keeping it for the backward
    std::vector<std::function<void(const Tensor&)>> undo;  // undo[i](t): gate i's inverse, in place on t
    Tensor scratch;  // the input of gate `at`, when defined
    size_t at = 0;

    // The input of gate i (valid until the next call).
    Tensor input_of(size_t i) {
        if (!scratch.defined() || at < i) {
            scratch = clone_contiguous(buffer);
            at = undo.size();
        }
        while (at > i) undo[--at](scratch);
        return scratch;
    }
};

struct InPlaceGateNode final : Node {
    // The formula gets the gate's input on demand.
    using Backward = std::function<GradList(const GradList&, const std::function<Tensor()>&)>;
    InPlaceGateNode(const char* op, Backward fn, std::shared_ptr<InPlaceRun> r, size_t i)
        : op_name(op), backward(std::move(fn)), run(std::move(r)), index(i) {}
    GradList apply(GradList&& grads) override {
        if (!backward)
            throw Error(std::string("Trying to backward through the graph a second time (node ") + op_name +
                        "); its saved values were freed by the first backward. Pass retain_graph=True to the first "
                        "backward to keep them.");
        return backward(grads, [this] { return run->input_of(index); });
    }
    std::string name() const override { return op_name; }
    void release() override {
        backward = nullptr;
        run.reset();
    }

    const char* op_name;
    Backward backward;
    std::shared_ptr<InPlaceRun> run;
    size_t index;
};

// The run a gate recorded for a gradient may write `state` into: the run that
// wrote it (when this state is its last), or a new one; null when the gate
// must write a new state. `inputs` are the gate's other operands.
std::shared_ptr<InPlaceRun> run_for(const Tensor& state) {
    if (!state.is_contiguous() || state.is_conj() || !state->storage->owned || state.impl.use_count() != 1)
        return nullptr;
    if (state.is_leaf() && state.requires_grad()) return nullptr;  // a leaf's values are its own
    if (auto* node = dynamic_cast<InPlaceGateNode*>(state.grad_fn().get())) {
        const auto& run = node->run;
        // The buffer's other holder is the run itself.
        const bool last = run && node->index + 1 == run->undo.size() && run->buffer->storage == state->storage &&
                          state->storage.use_count() == 2;
        return last ? run : nullptr;
    }
    if (state->storage.use_count() != 1) return nullptr;
    auto run = std::make_shared<InPlaceRun>();
    run->buffer = state.detach();
    return run;
}

// Joins the gate just written into `state` to `run`: its node becomes the
// state's history (the handle the caller holds shows the new values, so it
// must also lead the gradient through this gate), and the run keeps the gate's
// inverse.
Tensor record_in_place(const char* op, const Tensor& state, const std::vector<Tensor>& inputs,
                       const std::shared_ptr<InPlaceRun>& run, std::function<void(const Tensor&)> undo,
                       InPlaceGateNode::Backward backward) {
    auto node = std::make_shared<InPlaceGateNode>(op, std::move(backward), run, run->undo.size());
    node->sequence_nr = next_sequence_nr();
    for (const Tensor& in : inputs) node->next_edges.push_back(gradient_edge(in));  // the history before the write
    node->out_meta.push_back({state.shape(), state.dtype(), state.device()});
    run->undo.push_back(std::move(undo));
    state->grad_fn = node;
    state->output_nr = 0;
    state->requires_grad = true;
    return state;
}

// Records a gate whose formula takes its input on demand: on `run` when the
// gate wrote into `state`, else as a plain node that keeps the input only when
// the formula reads it (`reads_input`).
Tensor record_gate(const char* op, const Tensor& state, const Tensor& out, const std::vector<Tensor>& inputs,
                   const std::shared_ptr<InPlaceRun>& run, std::function<void(const Tensor&)> undo,
                   InPlaceGateNode::Backward backward, bool reads_input) {
    if (run) return record_in_place(op, state, inputs, run, std::move(undo), std::move(backward));
    Tensor result = out;
    const Tensor psi = reads_input ? state : Tensor();
    attach(std::make_shared<FunctionNode>(op, [psi, backward](const GradList& g) {
               return backward(g, [&psi] { return psi; });
           }),
           {&result}, inputs);
    return result;
}

// Where a gate may write: into `state` itself (the no-gradient check, or a run
// under a gradient, set in `run`), or a new state (undefined).
Tensor write_target(const Tensor& state, bool in_place, bool grad, std::shared_ptr<InPlaceRun>& run,
                    bool invertible = true) {
    if (!in_place) return Tensor();
    if (!grad) return writable_in_place(state, {}) ? state : Tensor();
    if (invertible) run = run_for(state);
    return run ? state : Tensor();
}

// Whether every row of a [R, K, K] block (or [R, K] diagonal) is unitary to
// the dtype's precision, so that U^H undoes it.
template <class T>
bool unitary_block(const T* b, int64_t R, int64_t K, bool diagonal) {
    const double tol = std::is_same_v<T, c64> ? 1e-5 : 1e-10;
    for (int64_t r = 0; r < R; ++r) {
        if (diagonal) {
            for (int64_t j = 0; j < K; ++j)
                if (std::abs(std::norm(c128(b[r * K + j])) - 1) > tol) return false;
            continue;
        }
        const T* u = b + r * K * K;
        for (int64_t j = 0; j < K; ++j)
            for (int64_t l = 0; l < K; ++l) {
                c128 acc(0);
                for (int64_t m = 0; m < K; ++m) acc += std::conj(c128(u[m * K + j])) * c128(u[m * K + l]);
                if (std::abs(acc - c128(j == l ? 1 : 0)) > tol) return false;
            }
    }
    return true;
}

// The block that undoes `block` (conjugate transpose per row; conjugate diagonal).
Tensor adjoint_block(const Tensor& block, GateFamily kind) {
    if (kind == GateFamily::Diagonal) return clone_contiguous(conj(block));
    return clone_contiguous(conj(transpose(block, -2, -1)));
}

std::vector<int64_t> inverse_permutation(const std::vector<int64_t>& perm) {
    std::vector<int64_t> inv(perm.size());
    for (size_t j = 0; j < perm.size(); ++j) inv[size_t(perm[j])] = int64_t(j);
    return inv;
}

}  // namespace

bool writable_in_place(const Tensor& state, std::initializer_list<const Tensor*> inputs) {
    // Nothing records the gate, and no other handle, view or graph node
    // shares the state's values.
    return !needs_grad(inputs) && state.is_contiguous() && !state.is_conj() && state->storage->owned &&
           state.impl.use_count() == 1 && state->storage.use_count() == 1;
}

// ---- the general gate ------------------------------------------------------------

Tensor apply_unitary(const Tensor& state, const Tensor& mat, const Wires& targets, const Wires& ctrls) {
    return apply_gate(state, mat, targets, ctrls, GateFamily::Auto, 0);
}

Tensor apply_gate(const Tensor& state, const Tensor& mat, const Wires& targets, const Wires& ctrls,
                  GateFamily family, int64_t mat_ctrls) {
    return apply_gate_to(state, mat, targets, ctrls, family, mat_ctrls, false);
}

Tensor apply_gate_to(const Tensor& state, const Tensor& mat, const Wires& targets, const Wires& ctrls,
                     GateFamily family, int64_t mat_ctrls, bool in_place) {
    const char* op = "apply_unitary";
    const int64_t n = num_wires(state, op);
    const int64_t B = state.size(0);
    check_gate_matrix(mat, targets, ctrls, mat_ctrls, n, B, op);
    const int64_t K = int64_t(1) << targets.size();
    const bool grad = needs_grad({&state, &mat});
    if (!grad) {
        // Nothing recorded: a one-target block lives on the stack and goes straight to the kernel (one
        // target leaves no room for controls inside the matrix, so the gate's wires are the kernel's).
        if (K == 2 && (mat.dim() != 3 || mat.size(0) == 1)) {
            std::shared_ptr<InPlaceRun> none;
            const Tensor into = write_target(state, in_place, false, none);
            const Tensor m = contiguous(cast(contiguous(mat), state.dtype()));
            const Tensor in = state_data(state);
            Tensor out = into.defined() ? into : empty(state.shape(), state.dtype());
            dispatch<dtypes::Complex>(state.dtype(), op, [&](auto tag) {
                using T = typename decltype(tag)::type;
                T small[4];
                const std::vector<int64_t>* perm = nullptr;
                const GateFamily kind = one_target_block(m.data_as<T>(), family, small, perm);
                static const std::vector<int64_t> no_perm;
                kernels<T>().gate(Site{B, n, targets, ctrls}, in.data_as<T>(), out.data_as<T>(), kind, small, 0,
                                  perm ? *perm : no_perm);
            });
            return out;
        }
    }
    Tensor block;  // the [R, Ks] diagonal or [R, Ks, Ks] block the kernel reads
    const GateBlock prep = dispatch<dtypes::Complex>(state.dtype(), op, [&](auto tag) {
        using T = typename decltype(tag)::type;
        return prepare_gate_block<T>(mat, targets, ctrls, family, mat_ctrls, false, B, [&](const Shape& shape) {
            block = empty(shape, state.dtype());
            return block.data_as<T>();
        });
    });
    const GateFamily kind = prep.kind;
    const std::vector<int64_t>& perm = prep.perm;
    const Wires &sub_targets = prep.targets, &all_ctrls = prep.ctrls;
    const int64_t R = prep.rows, Ks = prep.K;
    const bool per_row = R != 1;
    const Site site{B, n, sub_targets, all_ctrls};
    const int64_t mstride = per_row ? (kind == GateFamily::Diagonal ? Ks : Ks * Ks) : 0;
    // Under a gradient only a gate that U^H undoes may write into its input.
    bool invertible = kind == GateFamily::Permutation;
    if (in_place && grad && !invertible)
        dispatch<dtypes::Complex>(state.dtype(), op, [&](auto tag) {
            using T = typename decltype(tag)::type;
            invertible = unitary_block(block.data_as<T>(), R, Ks, kind == GateFamily::Diagonal);
        });
    std::shared_ptr<InPlaceRun> run;
    Tensor out = gate_forward(state, site, kind, block, mstride, perm,
                              write_target(state, in_place, grad, run, invertible));

    if (grad) {
        const bool state_grad = state.requires_grad(), mat_grad = mat.requires_grad();
        const GateFamily fam = kind;  // the adjoint's family: diagonal, permutation (the inverse) or dense
        auto backward = [mat, targets, ctrls, sub_targets, all_ctrls, n, per_row, state_grad, mat_grad, fam, mat_ctrls,
                         K, Ks](const GradList& g, const std::function<Tensor()>& input) -> GradList {
            Tensor gs, gm;
            // The adjoint keeps the family: diagonal, permutation, controlled.
            if (state_grad) gs = apply_gate(g[0], conj(transpose(mat, -2, -1)), targets, ctrls, fam, mat_ctrls);
            if (mat_grad) {
                const Tensor psi = input();
                Tensor gb = outer_of(g[0], psi, Site{psi.size(0), n, sub_targets, all_ctrls}, per_row,
                                     "apply_unitary backward");
                if (Ks == K) {
                    gm = gb;
                } else {  // only the block depends on the matrix
                    const int64_t R = per_row ? gb.size(0) : 1;
                    gm = per_row ? zeros({R, K, K}, gb.dtype()) : zeros({K, K}, gb.dtype());
                    dispatch<dtypes::Complex>(gb.dtype(), "apply_unitary backward", [&](auto tag) {
                        using T = typename decltype(tag)::type;
                        const T* src = gb.data_as<T>();
                        T* dst = gm.data_as<T>();
                        for (int64_t r = 0; r < R; ++r)
                            for (int64_t j = 0; j < Ks; ++j)
                                for (int64_t l = 0; l < Ks; ++l)
                                    dst[(r * K + K - Ks + j) * K + K - Ks + l] = src[(r * Ks + j) * Ks + l];
                    });
                }
                if (mat.dim() == 3 && !per_row) gm = view(gm, {1, K, K});
            }
            return {gs, gm};
        };
        std::function<void(const Tensor&)> undo;
        if (run) {
            const Tensor inv = kind == GateFamily::Permutation ? Tensor() : adjoint_block(block, kind);
            const std::vector<int64_t> iperm = kind == GateFamily::Permutation ? inverse_permutation(perm) : perm;
            undo = [inv, iperm, kind, mstride, n, sub_targets, all_ctrls](const Tensor& t) {
                gate_forward(t, Site{t.size(0), n, sub_targets, all_ctrls}, kind, inv, mstride, iperm, t);
            };
        }
        out = record_gate("apply_unitary", state, out, {state, mat}, run, std::move(undo), std::move(backward),
                          mat_grad);
    }
    return out;
}

// ---- permutation gates: X, CNOT, fused CNOT runs ----------------------------------

namespace {

Tensor permutation_gate(const Tensor& state, const std::vector<int64_t>& perm, const Wires& targets,
                        const Wires& ctrls, bool in_place) {
    const int64_t n = num_wires(state, "permutation gate");
    check_wires(targets, ctrls, n, "permutation gate");
    const bool grad = needs_grad({&state});
    std::shared_ptr<InPlaceRun> run;
    Tensor out = gate_forward(state, Site{state.size(0), n, targets, ctrls}, GateFamily::Permutation, Tensor(), 0, perm,
                              write_target(state, in_place, grad, run));
    if (grad) {
        const std::vector<int64_t> inv = inverse_permutation(perm);
        std::function<void(const Tensor&)> undo;
        if (run)
            undo = [inv, targets, ctrls, n](const Tensor& t) {
                gate_forward(t, Site{t.size(0), n, targets, ctrls}, GateFamily::Permutation, Tensor(), 0, inv, t);
            };
        out = record_gate("permutation_gate", state, out, {state}, run, std::move(undo),
                          [inv, targets, ctrls](const GradList& g, const std::function<Tensor()>&) -> GradList {
                              return {permutation_gate(g[0], inv, targets, ctrls)};
                          },
                          false);
    }
    return out;
}

// out[y] = in[src(y)] per row for the CNOTs (ctrls[i] -> targets[i]) in list
// order: CNOT k reads index y ^ (bit c of y) << t, so src = g_0 o ... o g_(m-1),
// linear over the index bits and kept as one byte table per 8 index bits.
template <class T>
void cnot_run_gather(const T* in, T* out, int64_t B, int64_t n, const Wires& targets, const Wires& ctrls) {
    std::vector<uint64_t> cols(static_cast<size_t>(n));
    for (int64_t b = 0; b < n; ++b) cols[size_t(b)] = uint64_t(1) << b;
    for (size_t k = targets.size(); k-- > 0;) {
        const int64_t t = n - 1 - targets[k], c = n - 1 - ctrls[k];
        for (uint64_t& col : cols) col ^= ((col >> c) & 1) << t;
    }
    const int64_t nt = (n + 7) / 8;
    std::vector<uint64_t> table(size_t(nt) * 256, 0);
    for (int64_t t = 0; t < nt; ++t)
        for (int64_t v = 1; v < 256; ++v) {
            const int64_t bit = 8 * t + std::countr_zero(uint64_t(v));
            table[size_t(t * 256 + v)] = table[size_t(t * 256 + (v & (v - 1)))] ^ (bit < n ? cols[size_t(bit)] : 0);
        }
    const int64_t N = int64_t(1) << n, span = std::min<int64_t>(N, 256), spans = N / span;
    const uint64_t* t0 = table.data();
    parallel_for(0, B * spans, std::max<int64_t>(1, kGrainSize / span), [&](int64_t sb, int64_t se) {
        for (int64_t s = sb; s < se; ++s) {
            const int64_t row = s / spans, y0 = (s - row * spans) * span;
            uint64_t rest = 0;  // the image of the bits above the lowest byte, fixed over the span
            for (int64_t t = 1; t < nt; ++t) rest ^= table[size_t(t * 256 + ((y0 >> (8 * t)) & 255))];
            const T* src = in + row * N;
            T* dst = out + row * N + y0;
            for (int64_t l = 0; l < span; ++l) dst[l] = src[rest ^ t0[l]];
        }
    });
}

void check_run_lengths(size_t a, size_t b, size_t c, const char* op) {
    TV_CHECK(a == b && b == c, ValueError,
             std::string(op) + ": targets, ctrls (and thetas) must have equal lengths, got " + std::to_string(a) +
                 ", " + std::to_string(b) + (c == a ? "" : ", " + std::to_string(c)));
}

}  // namespace

Tensor cnot(const Tensor& state, const Wires& target, const Wires& ctrls, bool in_place) {
    static const std::vector<int64_t> flip{1, 0};
    TV_CHECK(target.size() == 1, ValueError, "cnot: one target wire, got " + std::to_string(target.size()));
    return permutation_gate(state, flip, target, ctrls, in_place);
}

Tensor cnot(const Tensor& state, int64_t target, const Wires& ctrls, bool in_place) {
    return cnot(state, Wires{target}, ctrls, in_place);
}

Tensor fused_cnot(const Tensor& state, const Wires& targets, const Wires& ctrls) {
    check_run_lengths(targets.size(), ctrls.size(), targets.size(), "bs_fused_cnot_forward");
    const int64_t n = num_wires(state, "bs_fused_cnot_forward");
    for (size_t i = 0; i < targets.size(); ++i) check_wires({targets[i]}, {ctrls[i]}, n, "permutation gate");
    if (targets.empty()) return clone(state, 0);
    Tensor out;
    if (targets.size() == 1) {
        out = gate_forward(state, Site{state.size(0), n, {targets[0]}, {ctrls[0]}}, GateFamily::Permutation, Tensor(), 0,
                           {1, 0});
    } else {
        // The run only moves amplitudes by a linear map of the index bits: one
        // gather instead of one pass per CNOT.
        const Tensor in = state_data(state);
        out = empty(state.shape(), state.dtype());
        dispatch<dtypes::Complex>(state.dtype(), "bs_fused_cnot_forward", [&](auto tag) {
            using T = typename decltype(tag)::type;
            cnot_run_gather(in.data_as<T>(), out.data_as<T>(), state.size(0), n, targets, ctrls);
        });
    }
    if (needs_grad({&state}))
        record("bs_fused_cnot_forward", {&out}, {state}, [targets, ctrls](const GradList& g) -> GradList {
            return {fused_cnot(g[0], Wires(targets.rbegin(), targets.rend()), Wires(ctrls.rbegin(), ctrls.rend()))};
        });
    return out;
}

// ---- rotations -----------------------------------------------------------------------

namespace {

// The 2x2 matrix of a rotation by t (row-major) and its derivative in t.
void rotation_matrix(char axis, double t, c128 u[4], c128 du[4]) {
    const double c = std::cos(t / 2), s = std::sin(t / 2);
    const c128 I(0, 1);
    if (axis == 'x') {
        u[0] = c, u[1] = -I * s, u[2] = -I * s, u[3] = c;
        du[0] = -s / 2, du[1] = -I * c / 2.0, du[2] = -I * c / 2.0, du[3] = -s / 2;
    } else if (axis == 'y') {
        u[0] = c, u[1] = -s, u[2] = s, u[3] = c;
        du[0] = -s / 2, du[1] = -c / 2, du[2] = c / 2, du[3] = -s / 2;
    } else {
        u[0] = c128(c, -s), u[1] = 0, u[2] = 0, u[3] = c128(c, s);
        du[0] = c128(-s, -c) / 2.0, du[1] = 0, du[2] = 0, du[3] = c128(-s, c) / 2.0;
    }
}

// gs <- U(t)^dagger g and the return Re <g, (dU/dt) psi> (active groups), for
// the rotation by t about `axis` that `p` places: one pass over g and psi.
double rotation_backward_pass(const Tensor& g, const Tensor& psi, const Site& site, char axis, double t, Tensor& gs) {
    c128 u[4], unused[4];
    rotation_matrix(axis, -t, u, unused);
    const Tensor gc = contiguous(cast(g, psi.dtype())), pc = state_data(psi);
    gs = empty(psi.shape(), psi.dtype());
    double overlap = 0;
    dispatch<dtypes::Complex>(psi.dtype(), "rotation backward", [&](auto tag) {
        using T = typename decltype(tag)::type;
        const T *gd = gc.data_as<T>(), *pd = pc.data_as<T>();
        T* out = gs.data_as<T>();
        overlap = kernels<T>().rotation_adjoint(site, axis, gd, pd, out, u);
    });
    return overlap;
}

// thetas[index] as a double.
double thetas_value(const Tensor& thetas, int64_t index) {
    // The angle tensors gates are called with are read where they lie: a call makes no tensor for its angle.
    if (thetas.is_contiguous() && !thetas.is_conj()) {
        if (thetas.dtype() == DType::Float64) return thetas.data_as<double>()[index];
        if (thetas.dtype() == DType::Float32) return double(thetas.data_as<float>()[index]);
    }
    return contiguous(cast(contiguous(thetas), DType::Float64)).data_as<double>()[index];
}

// Rotation by sign * thetas[index]; the adjoint is the same kernel with -sign.
// `tw` holds the one target wire.
Tensor rotation_signed(const Tensor& state, const Tensor& thetas, int64_t index, char axis, const Wires& tw,
                       const Wires& ctrls, double sign, bool in_place = false) {
    const char* op = "rotation";
    const int64_t n = num_wires(state, op);
    check_wires(tw, ctrls, n, op);
    const int64_t target = tw[0];
    TV_CHECK(is_floating(thetas.dtype()), TypeError,
             std::string("rotation: the angle must be a real floating tensor, got ") + dtype_name(thetas.dtype()));
    TV_CHECK(index >= 0 && index < thetas.numel(), IndexError,
             "rotation: angle index " + std::to_string(index) + " out of range for " + std::to_string(thetas.numel()) +
                 " angles");
    const double t = sign * thetas_value(thetas, index);
    c128 u[4], du[4];
    rotation_matrix(axis, t, u, du);
    const Site site{state.size(0), n, tw, ctrls};
    // The kernel's matrix: [[u0, u1], [u2, u3]], or its diagonal about z.
    const GateFamily kind = axis == 'z' ? GateFamily::Diagonal : GateFamily::Dense;
    auto kernel_matrix = [&](const c128* m) {
        Tensor mat = empty({axis == 'z' ? 2 : 4}, state.dtype());
        dispatch<dtypes::Complex>(state.dtype(), op, [&](auto tag) {
            using T = typename decltype(tag)::type;
            T* md = mat.data_as<T>();
            if (axis == 'z') md[0] = T(m[0]), md[1] = T(m[3]);
            else for (int j = 0; j < 4; ++j) md[j] = T(m[j]);
        });
        return mat;
    };
    const bool grad = needs_grad({&state, &thetas});
    std::shared_ptr<InPlaceRun> run;
    Tensor out = gate_forward_2x2(state, site, kind, u, write_target(state, in_place, grad, run));

    if (grad) {
        const bool state_grad = state.requires_grad(), theta_grad = thetas.requires_grad();
        const std::vector<c128> dconj = {std::conj(du[0]), std::conj(du[1]), std::conj(du[2]), std::conj(du[3])};
        auto backward = [thetas, index, axis, target, ctrls, sign, n, state_grad, theta_grad, dconj](
                            const GradList& g, const std::function<Tensor()>& input) -> GradList {
            Tensor gs, gt;
            const Wires tw{target};
            // d out / d theta = sign * dU psi on the active groups, so the
            // angle's gradient is sign * Re <g, dU psi> over them.
            double overlap = 0;
            // Without a graph to build, the state gradient and the angle's
            // sum come from one pass over g and psi.
            const bool one_pass = state_grad && theta_grad && !is_grad_enabled();
            if (one_pass) {
                const Tensor psi = input();
                overlap = rotation_backward_pass(g[0], psi, Site{psi.size(0), n, tw, ctrls}, axis,
                                                 sign * thetas_value(thetas, index), gs);
            } else {
                if (state_grad) gs = rotation_signed(g[0], thetas, index, axis, tw, ctrls, -sign);
                if (theta_grad) {
                    // Re sum_jl conj(dU)_jl (sum g (x) conj(psi))_jl
                    const Tensor psi = input();
                    Tensor o = cast(outer_of(g[0], psi, Site{psi.size(0), n, tw, ctrls}, false, "rotation backward"),
                                    DType::Complex128);
                    for (int j = 0; j < 4; ++j) overlap += (dconj[size_t(j)] * o.data_as<c128>()[j]).real();
                }
            }
            if (theta_grad) {
                gt = zeros({thetas.numel()}, DType::Float64);
                gt.data_as<double>()[index] = sign * overlap;
                gt = reshape(gt, thetas.shape());
            }
            return {gs, gt};
        };
        std::function<void(const Tensor&)> undo;
        if (run) {
            // The angle as applied now (a later change to thetas cannot alter the recomputed input).
            c128 ui[4], unused[4];
            rotation_matrix(axis, -t, ui, unused);
            undo = [inv = kernel_matrix(ui), kind, n, tw, ctrls](const Tensor& s) {
                gate_forward(s, Site{s.size(0), n, tw, ctrls}, kind, inv, 0, {}, s);
            };
        }
        out = record_gate("rotation", state, out, {state, thetas}, run, std::move(undo), std::move(backward),
                          theta_grad);
    }
    return out;
}

}  // namespace

Tensor rotation(const Tensor& state, const Tensor& thetas, int64_t index, char axis, const Wires& target,
                const Wires& ctrls, bool in_place) {
    TV_CHECK(axis == 'x' || axis == 'y' || axis == 'z', ValueError, "rotation: axis must be 'x', 'y' or 'z'");
    TV_CHECK(target.size() == 1, ValueError, "rotation: one target wire, got " + std::to_string(target.size()));
    return rotation_signed(state, thetas, index, axis, target, ctrls, 1.0, in_place);
}

Tensor rotation(const Tensor& state, const Tensor& thetas, int64_t index, char axis, int64_t target,
                const Wires& ctrls, bool in_place) {
    return rotation(state, thetas, index, axis, Wires{target}, ctrls, in_place);
}

std::vector<Tensor> rotation_backward(const Tensor& grad, const Tensor& state, const Tensor& theta, char axis,
                                      int64_t target, const Wires& ctrls) {
    const char* op = "rotation backward";
    TV_CHECK(axis == 'x' || axis == 'y' || axis == 'z', ValueError, "rotation backward: axis must be 'x', 'y' or 'z'");
    const int64_t n = num_wires(state, op);
    check_wires({target}, ctrls, n, op);
    TV_CHECK(is_floating(theta.dtype()) && theta.numel() == 1, TypeError,
             "rotation backward: theta must be one real floating angle, got " + std::string(dtype_name(theta.dtype())) +
                 " " + shape_str(theta.shape()));
    TV_CHECK(is_complex(grad.dtype()) && grad.shape() == state.shape(), ValueError,
             "rotation backward: grad must be a complex tensor of the state's shape " + shape_str(state.shape()) +
                 ", got " + shape_str(grad.shape()));
    const Wires tw{target};
    Tensor gs;
    const double overlap = rotation_backward_pass(grad, state, Site{state.size(0), n, tw, ctrls}, axis, thetas_value(theta, 0), gs);
    // The sum is taken in double; the gradient comes back in the angle's dtype, as its caller hands it on.
    Tensor gt = zeros({1}, DType::Float64);
    gt.data_as<double>()[0] = overlap;
    return {gs, theta.dtype() == DType::Float64 ? gt : cast(gt, theta.dtype())};
}

Tensor fused_controlled_rotations(const Tensor& state, const Tensor& thetas, char axis, const Wires& targets,
                                  const Wires& ctrls) {
    check_run_lengths(targets.size(), ctrls.size(), size_t(thetas.numel()), "fused controlled rotations");
    TV_CHECK(thetas.dim() == 1, ValueError, "fused controlled rotations: thetas must be 1-D, got " + shape_str(thetas.shape()));
    num_wires(state, "fused controlled rotations");
    Tensor s = state;
    for (size_t i = 0; i < targets.size(); ++i) s = rotation(s, thetas, int64_t(i), axis, targets[i], {ctrls[i]});
    return targets.empty() ? clone(state, 0) : s;
}

// ---- Pauli strings ----------------------------------------------------------------------

namespace {

// P = phase(x) |x><x ^ flip| summed over x:
// phase(x) = (-i)^{#Y} (-1)^{popcount(x & zy)} (Y = -i Z X up to the bit it reads).
struct Pauli {
    int64_t flip = 0, zy = 0;
    int ny = 0;
    Pauli(const std::vector<std::string>& letters, const Wires& wires, int64_t n, const char* op) {
        TV_CHECK(letters.size() == wires.size(), ValueError,
                 std::string(op) + ": letters and wires must have equal lengths, got " + std::to_string(letters.size()) +
                     " and " + std::to_string(wires.size()));
        int64_t used = 0;
        for (size_t i = 0; i < letters.size(); ++i) {
            const int64_t w = wires[i];
            TV_CHECK(w >= 0 && w < n, IndexError,
                     std::string(op) + ": wire " + std::to_string(w) + " out of range for " + std::to_string(n) + " wires");
            const int64_t bit = int64_t(1) << (n - 1 - w);
            TV_CHECK(!(used & bit), ValueError, std::string(op) + ": wire " + std::to_string(w) + " appears twice");
            used |= bit;
            const std::string& l = letters[i];
            const char c = l.size() == 1 ? char(std::toupper(static_cast<unsigned char>(l[0]))) : '?';
            TV_CHECK(c == 'X' || c == 'Y' || c == 'Z' || c == 'I', ValueError,
                     std::string(op) + ": unknown Pauli letter '" + l + "' (X, Y, Z or I)");
            if (c == 'X' || c == 'Y') flip |= bit;
            if (c == 'Z' || c == 'Y') zy |= bit;
            if (c == 'Y') ++ny;
        }
    }
    c128 global() const {
        static const c128 powers[4] = {{1, 0}, {0, -1}, {-1, 0}, {0, 1}};  // (-i)^k
        return powers[ny % 4];
    }
};

}  // namespace

Tensor apply_pauli(const Tensor& state, const std::vector<std::string>& letters, const Wires& wires) {
    const int64_t n = num_wires(state, "apply_pauli");
    const Pauli P(letters, wires, n, "apply_pauli");
    const Tensor in = state_data(state);
    Tensor out = empty(state.shape(), state.dtype());
    const int64_t N = int64_t(1) << n;
    dispatch<dtypes::Complex>(state.dtype(), "apply_pauli", [&](auto tag) {
        using T = typename decltype(tag)::type;
        kernels<T>().pauli(state.size(0), N, P.flip, P.zy, T(P.global()), in.data_as<T>(), out.data_as<T>());
    });
    if (needs_grad({&state}))
        record("apply_pauli", {&out}, {state}, [letters, wires](const GradList& g) -> GradList {
            return {apply_pauli(g[0], letters, wires)};
        });
    return out;
}

Tensor apply_pauli_terms(const Tensor& state, const std::vector<std::vector<std::string>>& letters,
                         const std::vector<Wires>& wires, const std::vector<std::complex<double>>& coefficients) {
    const int64_t n = num_wires(state, "apply_pauli_terms");
    const size_t T = letters.size();
    TV_CHECK(wires.size() == T && coefficients.size() == T, ValueError,
             "apply_pauli_terms: letters, wires and coefficients must have equal lengths, got " + std::to_string(T) +
                 ", " + std::to_string(wires.size()) + " and " + std::to_string(coefficients.size()));
    std::vector<Pauli> terms;
    terms.reserve(T);
    for (size_t t = 0; t < T; ++t) terms.emplace_back(letters[t], wires[t], n, "apply_pauli_terms");
    const Tensor in = state_data(state);
    const int64_t B = state.size(0), N = int64_t(1) << n;
    std::vector<int64_t> shape{B, int64_t(T)};
    for (int64_t i = 0; i < n; ++i) shape.push_back(2);
    Tensor out = empty(shape, state.dtype());
    dispatch<dtypes::Complex>(state.dtype(), "apply_pauli_terms", [&](auto tag) {
        using T_ = typename decltype(tag)::type;
        const T_* a = in.data_as<T_>();
        T_* o = out.data_as<T_>();
        for (int64_t b = 0; b < B; ++b)
            for (size_t t = 0; t < T; ++t)
                kernels<T_>().pauli(1, N, terms[t].flip, terms[t].zy, T_(terms[t].global() * coefficients[t]),
                                    a + b * N, o + (b * int64_t(T) + int64_t(t)) * N);
    });
    return out;
}

Tensor expval_pauli(const Tensor& state, const std::vector<std::string>& letters, const Wires& wires,
                    std::complex<double> coefficient) {
    const int64_t n = num_wires(state, "expval_pauli");
    const Pauli P(letters, wires, n, "expval_pauli");
    const Tensor in = state_data(state);
    const int64_t B = state.size(0), N = int64_t(1) << n;
    const bool complex_out = coefficient.imag() != 0;
    // Rows are cut into parts (one partial sum each) so that one big row
    // still spreads over the threads.
    const int64_t H = P.flip ? N / 2 : N;
    const int64_t want = std::max<int64_t>(1, (4 * num_threads() + B - 1) / B);
    const int64_t parts = std::clamp<int64_t>(H / kGrainSize, 1, want);
    std::vector<c128> partial;
    dispatch<dtypes::Complex>(state.dtype(), "expval_pauli", [&](auto tag) {
        using T = typename decltype(tag)::type;
        kernels<T>().pauli_overlap(B, N, P.flip, P.zy, parts, in.data_as<T>(), partial);
    });
    const DType odt = complex_out ? state.dtype() : to_real(state.dtype());
    Tensor out = empty({B, 1}, odt);
    dispatch<dtypes::Complex | dtypes::Floats>(odt, "expval_pauli", [&](auto tag) {
        using T = typename decltype(tag)::type;
        for (int64_t b = 0; b < B; ++b) {
            c128 s(0);
            for (int64_t q = 0; q < parts; ++q) s += partial[size_t(b * parts + q)];
            out.data_as<T>()[b] = convert<T>(coefficient * P.global() * s);
        }
    });
    if (needs_grad({&state})) {
        // grad = P psi * (conj(c) g + c conj(g)): twice Re for a real output.
        record("expval_pauli", {&out}, {state}, [state, letters, wires, coefficient, complex_out](const GradList& g) {
            Tensor w = complex_out ? add(mul_scalar(g[0], std::conj(coefficient)), mul_scalar(conj(g[0]), coefficient))
                                   : mul_scalar(g[0], 2.0 * coefficient.real());
            if (!complex_out && !is_grad_enabled()) {
                // One pass: row b is P psi with the string's phase times w[b]. The phase is one of
                // +-1, +-i and w[b] real, so their product is exact and the values are those of
                // P psi times w[b].
                const int64_t n = num_wires(state, "expval_pauli");
                const Pauli P(letters, wires, n, "expval_pauli");
                const Tensor in = state_data(state), wd = contiguous(cast(w, DType::Float64));
                const int64_t B = state.size(0), N = int64_t(1) << n;
                Tensor grad = empty(state.shape(), state.dtype());
                dispatch<dtypes::Complex>(state.dtype(), "expval_pauli", [&](auto tag) {
                    using T = typename decltype(tag)::type;
                    const T* a = in.data_as<T>();
                    T* o = grad.data_as<T>();
                    const double* wv = wd.data_as<double>();
                    parallel_for(0, B, std::max<int64_t>(1, kStateGrain / N), [&](int64_t b0, int64_t b1) {
                        for (int64_t b = b0; b < b1; ++b)
                            kernels<T>().pauli(1, N, P.flip, P.zy, T(P.global() * wv[b]), a + b * N, o + b * N);
                    });
                });
                return GradList{grad};
            }
            std::vector<int64_t> wshape(size_t(state.dim()), 1);
            wshape[0] = state.size(0);
            return GradList{mul(apply_pauli(state, letters, wires), reshape(w, wshape))};
        });
    }
    return out;
}

Tensor copy_to_device(const Tensor& t, int device) {
    check_device(device);
    return clone(t, 0);
}

}  // namespace tv

// ---- the kernel set in use ------------------------------------------------------------

namespace tv::sv {

namespace {

bool cpu_has_avx2() {
#if !defined(__clang__)
    return cpu_has_avx2_fma();
#else
    return false;
#endif
}

// A compiler without the AVX2 target pragma builds only the baseline, and
// avx2_kernels() hands that set out.
bool avx2_built() { return &avx2_kernels() != &baseline_kernels(); }

// Chosen at the first use (the module's load): AVX2 where the CPU has it,
// unless PYTORVANE_SIMD=baseline.
std::atomic<const KernelSet*>& current_set() {
    static std::atomic<const KernelSet*> set([] {
        const char* env = std::getenv("PYTORVANE_SIMD");
        const bool forced = env && std::string(env) == "baseline";
        return !forced && cpu_has_avx2() ? &avx2_kernels() : &baseline_kernels();
    }());
    return set;
}

}  // namespace

const KernelSet& kernel_set() { return *current_set().load(std::memory_order_relaxed); }

std::string use_kernel_set(const std::string& name) {
    TV_CHECK(name == "avx2" || name == "baseline", ValueError,
             "statevec kernels: unknown instruction set '" + name + "' (avx2 or baseline)");
    TV_CHECK(name == "baseline" || avx2_built(), ValueError,
             "statevec kernels: the instruction set '" + name + "' is not built into this core");
    TV_CHECK(name == "baseline" || cpu_has_avx2(), Error, "statevec kernels: this CPU has no AVX2 and FMA");
    const KernelSet* next = name == "avx2" ? &avx2_kernels() : &baseline_kernels();
    return current_set().exchange(next)->name;
}

}  // namespace tv::sv
