// State-vector gates: one group walker (statevec_walk.h) visits every
// amplitude once; each group is read, transformed and written into a new
// state. Threads split the flat (row, group) range.
#include "kernels/statevec.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <type_traits>

#include <emmintrin.h>

#include "core/parallel.h"
#include "kernels/ops.h"
#include "kernels/statevec_walk.h"

namespace tv {

namespace {

using sv::check_wires;
using sv::cmul;
using sv::num_wires;
using sv::Plan;

// A new state larger than this (twice the last-level cache) is written with
// streaming stores: the output is not read first and does not evict the input.
constexpr size_t kStreamBytes = size_t(32) << 20;

// *p = v, streamed past the caches when Stream (complex128; complex64 stores
// stay plain).
template <bool Stream, class T>
inline void put(T* p, T v) {
    if constexpr (Stream && std::is_same_v<T, c128>)
        _mm_stream_pd(reinterpret_cast<double*>(p), _mm_set_pd(v.imag(), v.real()));
    else
        *p = v;
}

// What an active group undergoes.
enum class GateKind { Dense, Diagonal, Permutation };

// op(at, act) for the groups of a run at base + i * step; `act` is
// std::true_type when the run is active throughout (the compiler drops the
// test), a bool when controls vary inside the run.
template <class Op>
inline void each_group(const Plan& p, int64_t base, int64_t len, int64_t step, bool active, const Op& op) {
    if (p.mixed) {
        for (int64_t i = 0; i < len; ++i) {
            const int64_t at = base + i * step;
            op(at, active && p.active_at(at));
        }
    } else if (active) {
        for (int64_t i = 0; i < len; ++i) op(base + i * step, std::true_type{});
    } else {
        for (int64_t i = 0; i < len; ++i) op(base + i * step, false);
    }
}

// out <- gate(in); `out` may be `in` (in place: inactive groups are left as
// they are). mat: [K, K] per row (stride mstride, 0 for shared) for Dense,
// [K] per row for Diagonal; perm for Permutation (basis j -> perm[j]).
template <class T>
void run_gate(const Plan& p, const T* in, T* out, GateKind kind, const T* mat, int64_t mstride,
              const std::vector<int64_t>& perm) {
    const int64_t K = int64_t(p.offs.size());
    const int64_t* offs = p.offs.data();
    const int64_t o1 = offs[1];  // K >= 2
    const bool inplace = in == out;
    const bool swap = kind == GateKind::Permutation && K == 2 && perm[0] == 1;
    // An inactive group is copied (or left alone in place).
    auto keep = [&](int64_t at) {
        if (!inplace)
            for (int64_t j = 0; j < K; ++j) out[at + offs[j]] = in[at + offs[j]];
    };
    // Any K (up to 64 amplitudes gathered on the stack).
    auto general = [&](const T* m, int64_t at, bool act) {
        if (!act) return keep(at);
        T small[64];
        std::vector<T> big(size_t(K > 64 ? K : 0));
        T* buf = K > 64 ? big.data() : small;
        for (int64_t l = 0; l < K; ++l) buf[l] = in[at + offs[l]];
        if (kind == GateKind::Permutation) {
            for (int64_t j = 0; j < K; ++j) out[at + offs[perm[size_t(j)]]] = buf[j];
        } else if (kind == GateKind::Diagonal) {
            for (int64_t j = 0; j < K; ++j) out[at + offs[j]] = cmul(m[j], buf[j]);
        } else {
            for (int64_t j = 0; j < K; ++j) {
                T acc(0);
                for (int64_t l = 0; l < K; ++l) acc += cmul(m[j * K + l], buf[l]);
                out[at + offs[j]] = acc;
            }
        }
    };
    auto body = [&](auto st, auto streamed, int64_t row, int64_t base, int64_t len, bool active) {
        const int64_t step = st;
        constexpr bool S = decltype(streamed)::value;
        if (!active && inplace) return;
        const T* m = kind == GateKind::Permutation ? nullptr : mat + row * mstride;
        // Targets above bit 0 and no control inside the run: each of the K
        // amplitudes of a group streams over contiguous memory.
        if (step == 1 && !p.mixed && kind != GateKind::Dense) {
            const T* src = in + base;
            T* dst = out + base;
            if (active && swap && inplace) {
                std::swap_ranges(dst, dst + len, dst + o1);
            } else if (!active || (kind == GateKind::Permutation && !inplace)) {
                for (int64_t j = 0; j < K; ++j)
                    std::memcpy(dst + offs[active ? perm[size_t(j)] : j], src + offs[j], size_t(len) * sizeof(T));
            } else if (kind == GateKind::Diagonal) {
                for (int64_t j = 0; j < K; ++j) {
                    const T d = m[j];
                    const T* a = src + offs[j];
                    T* o = dst + offs[j];
                    for (int64_t i = 0; i < len; ++i) put<S>(o + i, cmul(d, a[i]));
                }
            } else {
                each_group(p, base, len, step, active, [&](int64_t at, auto act) { general(m, at, act); });
            }
            return;
        }
        // Otherwise the groups are visited in address order (a target on bit 0
        // makes them adjacent pairs), so every cache line is read once.
        if (K != 2) {
            each_group(p, base, len, step, active, [&](int64_t at, auto act) { general(m, at, act); });
        } else if (swap) {
            each_group(p, base, len, step, active, [&](int64_t at, auto act) {
                const T x = in[at], y = in[at + o1];
                if (act) put<S>(out + at, y), put<S>(out + at + o1, x);
                else if (!inplace) put<S>(out + at, x), put<S>(out + at + o1, y);
            });
        } else if (kind == GateKind::Diagonal) {
            const T d0 = m[0], d1 = m[1];
            each_group(p, base, len, step, active, [&](int64_t at, auto act) {
                if (act) put<S>(out + at, cmul(d0, in[at])), put<S>(out + at + o1, cmul(d1, in[at + o1]));
                else if (!inplace) put<S>(out + at, in[at]), put<S>(out + at + o1, in[at + o1]);
            });
        } else if (kind == GateKind::Dense) {
            const T m00 = m[0], m01 = m[1], m10 = m[2], m11 = m[3];
            each_group(p, base, len, step, active, [&](int64_t at, auto act) {
                const T x = in[at], y = in[at + o1];
                if (act) put<S>(out + at, cmul(m00, x) + cmul(m01, y)), put<S>(out + at + o1, cmul(m10, x) + cmul(m11, y));
                else if (!inplace) put<S>(out + at, x), put<S>(out + at + o1, y);
            });
        } else {  // the identity permutation
            each_group(p, base, len, step, active, [&](int64_t at, auto) { keep(at); });
        }
    };
    auto walk_with = [&](auto streamed) {
        if (p.step == 1)
            p.parallel_walk([&](int64_t row, int64_t base, int64_t len, bool active) {
                body(std::integral_constant<int64_t, 1>{}, streamed, row, base, len, active);
            });
        else if (p.step == 2)  // a target on the lowest bit: the pair is adjacent
            p.parallel_walk([&](int64_t row, int64_t base, int64_t len, bool active) {
                body(std::integral_constant<int64_t, 2>{}, streamed, row, base, len, active);
            });
        else
            p.parallel_walk([&](int64_t row, int64_t base, int64_t len, bool active) {
                body(p.step, streamed, row, base, len, active);
            });
    };
    // (Dense gates keep plain stores: streaming two interleaved outputs was slower.)
    if (!inplace && kind != GateKind::Dense && size_t(p.B * p.N) * sizeof(T) >= kStreamBytes)
        walk_with(std::true_type{});
    else
        walk_with(std::false_type{});
}

// sum over active groups of g (x) conj(psi): [B, K, K] (per_row) or [K, K],
// accumulated in complex<double>.
template <class T>
Tensor group_outer(const Plan& p, const T* g, const T* psi, bool per_row, DType dtype) {
    const int64_t K = int64_t(p.offs.size()), G = p.groups();
    const int64_t* offs = p.offs.data();
    // Each row is cut into P parts; every part fills its own K x K partial.
    const int64_t want = std::max<int64_t>(1, (4 * num_threads() + p.B - 1) / p.B);
    const int64_t P = std::clamp<int64_t>(G * K / kGrainSize, 1, want);
    std::vector<c128> part(size_t(p.B * P * K * K), c128(0));
    // Many small rows: hand each thread enough rows to be worth a wake-up.
    const int64_t per_task = std::max<int64_t>(1, G * K * K / P);
    parallel_for(0, p.B * P, std::max<int64_t>(1, kGrainSize / per_task), [&](int64_t tb, int64_t te) {
        for (int64_t t = tb; t < te; ++t) {
            const int64_t row = t / P, q = t - row * P;
            c128* acc = part.data() + t * K * K;
            p.walk(row * G + q * G / P, row * G + (q + 1) * G / P, [&](int64_t, int64_t base, int64_t len, bool active) {
                if (!active) return;
                if (p.mixed) {  // controls inside the run: group by group
                    for (int64_t i = 0; i < len; ++i) {
                        const int64_t at = base + i * p.step;
                        if (!p.active_at(at)) continue;
                        for (int64_t j = 0; j < K; ++j)
                            for (int64_t l = 0; l < K; ++l)
                                acc[j * K + l] += cmul(c128(g[at + offs[j]]), std::conj(c128(psi[at + offs[l]])));
                    }
                    return;
                }
                for (int64_t j = 0; j < K; ++j)
                    for (int64_t l = 0; l < K; ++l) {
                        const T* a = g + base + offs[j];
                        const T* b = psi + base + offs[l];
                        c128 s(0);
                        for (int64_t i = 0; i < len * p.step; i += p.step)
                            s += cmul(c128(a[i]), std::conj(c128(b[i])));
                        acc[j * K + l] += s;
                    }
            });
        }
    });
    Tensor out = per_row ? zeros({p.B, K, K}, dtype) : zeros({K, K}, dtype);
    T* o = out.data_as<T>();
    for (int64_t t = 0; t < p.B * P; ++t) {
        T* dst = o + (per_row ? (t / P) * K * K : 0);
        for (int64_t e = 0; e < K * K; ++e) dst[e] += T(part[size_t(t * K * K + e)]);
    }
    return out;
}

// The state as a contiguous tensor of its own dtype.
Tensor state_data(const Tensor& s) { return contiguous(s); }

// Raw gate application (no recording) shared by every entry: into a new
// state, or into `into` (which may be the input itself).
Tensor gate_forward(const Tensor& state, const Plan& p, GateKind kind, const Tensor& mat, int64_t mstride,
                    const std::vector<int64_t>& perm, Tensor into = Tensor()) {
    Tensor in = state_data(state);
    Tensor out = into.defined() ? into : empty(state.shape(), state.dtype());
    dispatch<dtypes::Complex>(state.dtype(), "gate", [&](auto tag) {
        using T = typename decltype(tag)::type;
        run_gate<T>(p, in.data_as<T>(), out.data_as<T>(), kind, mat.defined() ? mat.data_as<T>() : nullptr, mstride,
                    perm);
    });
    return out;
}

Tensor outer_of(const Tensor& g, const Tensor& psi, const Plan& p, bool per_row, const char* op) {
    TV_CHECK(!needs_grad({&g, &psi}), NotImplementedError,
             std::string(op) + ": second-order gradients w.r.t. the gate parameters are not supported");
    Tensor gc = contiguous(cast(g, psi.dtype())), pc = state_data(psi);
    return dispatch<dtypes::Complex>(psi.dtype(), op, [&](auto tag) {
        using T = typename decltype(tag)::type;
        return group_outer<T>(p, gc.data_as<T>(), pc.data_as<T>(), per_row, psi.dtype());
    });
}

// Whether a [K, K] matrix is one permutation (basis l -> perm[l]).
template <class T>
bool as_permutation(const T* m, int64_t K, std::vector<int64_t>& perm) {
    perm.assign(size_t(K), -1);
    for (int64_t l = 0; l < K; ++l)
        for (int64_t j = 0; j < K; ++j) {
            const T v = m[j * K + l];
            if (v == T(1) && perm[size_t(l)] < 0) perm[size_t(l)] = j;
            else if (v != T(0)) return false;
        }
    std::vector<int64_t> seen(perm);
    std::sort(seen.begin(), seen.end());
    for (int64_t j = 0; j < K; ++j)
        if (seen[size_t(j)] != j) return false;
    return true;
}

Tensor permutation_gate(const Tensor& state, const std::vector<int64_t>& perm, const Wires& targets,
                        const Wires& ctrls, bool in_place = false);

}  // namespace

bool writable_in_place(const Tensor& state, std::initializer_list<const Tensor*> inputs) {
    // Nothing records the gate, and no other handle, view or graph node
    // shares the state's values.
    return !needs_grad(inputs) && state.is_contiguous() && !state.is_conj() && state.impl.use_count() == 1 &&
           state->storage.use_count() == 1;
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
    TV_CHECK(!targets.empty(), ValueError, "apply_unitary: at least one target wire is needed");
    check_wires(targets, ctrls, n, op);
    const int64_t k = int64_t(targets.size()), K = int64_t(1) << k, B = state.size(0);
    const bool shape_ok = (mat.dim() == 2 || mat.dim() == 3) && mat.size(-1 + mat.dim()) == K &&
                          mat.size(mat.dim() - 2) == K && (mat.dim() == 2 || mat.size(0) == 1 || mat.size(0) == B);
    TV_CHECK(shape_ok, ValueError,
             "apply_unitary: the matrix must be [" + std::to_string(K) + ", " + std::to_string(K) + "], [1, ...] or [" +
                 std::to_string(B) + ", ...] for " + std::to_string(k) + " target wires, got " + shape_str(mat.shape()));
    TV_CHECK(is_complex(mat.dtype()) || is_floating(mat.dtype()), TypeError,
             std::string("apply_unitary: the matrix must be floating or complex, got ") + dtype_name(mat.dtype()));
    TV_CHECK(mat_ctrls >= 0 && mat_ctrls < k, ValueError,
             "apply_unitary: a matrix on " + std::to_string(k) + " wires cannot hold " + std::to_string(mat_ctrls) +
                 " control wires");
    const bool per_row = mat.dim() == 3 && mat.size(0) == B && B != 1;
    const Tensor m = contiguous(cast(contiguous(mat), state.dtype()));
    const int64_t R = per_row ? B : 1;
    // A controlled matrix diag(I, U) is applied as U on the remaining targets
    // with its control wires added to `ctrls`.
    const int64_t Ks = K >> mat_ctrls;
    const Wires sub_targets(targets.begin() + mat_ctrls, targets.end());
    Wires all_ctrls(ctrls);
    all_ctrls.insert(all_ctrls.end(), targets.begin(), targets.begin() + mat_ctrls);
    const Plan p(state, n, sub_targets, all_ctrls);

    GateKind kind = GateKind::Dense;
    std::vector<int64_t> perm;
    Tensor block;  // the [R, Ks] diagonal or [R, Ks, Ks] block the kernel reads
    dispatch<dtypes::Complex>(state.dtype(), op, [&](auto tag) {
        using T = typename decltype(tag)::type;
        const T* md = m.data_as<T>();
        const int64_t off = K - Ks;  // the block's first row and column
        auto at = [&](int64_t r, int64_t j, int64_t l) { return md[(r * K + off + j) * K + off + l]; };
        if (family == GateFamily::Auto) {
            bool diagonal = true;
            for (int64_t r = 0; r < R && diagonal; ++r)
                for (int64_t j = 0; j < Ks && diagonal; ++j)
                    for (int64_t l = 0; l < Ks; ++l)
                        if (j != l && at(r, j, l) != T(0)) { diagonal = false; break; }
            family = diagonal ? GateFamily::Diagonal : GateFamily::Permutation;
        }
        if (family == GateFamily::Diagonal) {
            kind = GateKind::Diagonal;
            block = empty({R, Ks}, state.dtype());
            for (int64_t r = 0; r < R; ++r)
                for (int64_t j = 0; j < Ks; ++j) block.data_as<T>()[r * Ks + j] = at(r, j, j);
            return;
        }
        block = empty({R, Ks, Ks}, state.dtype());
        for (int64_t r = 0; r < R; ++r)
            for (int64_t j = 0; j < Ks; ++j)
                for (int64_t l = 0; l < Ks; ++l) block.data_as<T>()[(r * Ks + j) * Ks + l] = at(r, j, l);
        if (family == GateFamily::Permutation && R == 1 && as_permutation(block.data_as<T>(), Ks, perm))
            kind = GateKind::Permutation;
    });
    const int64_t mstride = per_row ? (kind == GateKind::Diagonal ? Ks : Ks * Ks) : 0;
    Tensor out = gate_forward(state, p, kind, block, mstride, perm,
                              in_place && writable_in_place(state, {&state, &mat}) ? state : Tensor());

    if (needs_grad({&state, &mat})) {
        const bool state_grad = state.requires_grad(), mat_grad = mat.requires_grad();
        const Tensor psi = state;
        const GateFamily fam = family;
        record("apply_unitary", {&out}, {state, mat},
               [psi, mat, targets, ctrls, sub_targets, all_ctrls, n, per_row, state_grad, mat_grad, fam, mat_ctrls, K,
                Ks](const GradList& g) -> GradList {
                   Tensor gs, gm;
                   // The adjoint keeps the family: diagonal, permutation, controlled.
                   if (state_grad) gs = apply_gate(g[0], conj(transpose(mat, -2, -1)), targets, ctrls, fam, mat_ctrls);
                   if (mat_grad) {
                       const Plan p(psi, n, sub_targets, all_ctrls);
                       Tensor gb = outer_of(g[0], psi, p, per_row, "apply_unitary backward");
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
               });
    }
    return out;
}

// ---- permutation gates: X, CNOT, fused CNOT runs ----------------------------------

namespace {

Tensor permutation_gate(const Tensor& state, const std::vector<int64_t>& perm, const Wires& targets,
                        const Wires& ctrls, bool in_place) {
    const int64_t n = num_wires(state, "permutation gate");
    check_wires(targets, ctrls, n, "permutation gate");
    const Plan p(state, n, targets, ctrls);
    Tensor out = gate_forward(state, p, GateKind::Permutation, Tensor(), 0, perm,
                              in_place && writable_in_place(state, {&state}) ? state : Tensor());
    if (needs_grad({&state})) {
        std::vector<int64_t> inv(perm.size());
        for (size_t j = 0; j < perm.size(); ++j) inv[size_t(perm[j])] = int64_t(j);
        record("permutation_gate", {&out}, {state}, [inv, targets, ctrls](const GradList& g) -> GradList {
            return {permutation_gate(g[0], inv, targets, ctrls)};
        });
    }
    return out;
}

void check_run_lengths(size_t a, size_t b, size_t c, const char* op) {
    TV_CHECK(a == b && b == c, ValueError,
             std::string(op) + ": targets, ctrls (and thetas) must have equal lengths, got " + std::to_string(a) +
                 ", " + std::to_string(b) + (c == a ? "" : ", " + std::to_string(c)));
}

}  // namespace

Tensor cnot(const Tensor& state, int64_t target, const Wires& ctrls, bool in_place) {
    return permutation_gate(state, {1, 0}, {target}, ctrls, in_place);
}

Tensor fused_cnot(const Tensor& state, const Wires& targets, const Wires& ctrls) {
    check_run_lengths(targets.size(), ctrls.size(), targets.size(), "bs_fused_cnot_forward");
    const int64_t n = num_wires(state, "bs_fused_cnot_forward");
    for (size_t i = 0; i < targets.size(); ++i) check_wires({targets[i]}, {ctrls[i]}, n, "permutation gate");
    if (targets.empty()) return clone(state, 0);
    // The first CNOT writes the new state; the others swap amplitudes of that
    // state in place (nothing else has seen it, and no backward needs it).
    Tensor out;
    for (size_t i = 0; i < targets.size(); ++i)
        out = gate_forward(i == 0 ? state : out, Plan(state, n, {targets[i]}, {ctrls[i]}), GateKind::Permutation,
                           Tensor(), 0, {1, 0}, out);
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

// The backward of a rotation exp(-i t P / 2) about the Pauli axis P in one
// pass over g and psi: gs <- A g (A the adjoint, the identity on inactive
// groups), and Re <g, (dU/dt) psi> over the active groups, summed in double.
// As P commutes with U, that overlap is Re <A g, -i/2 P psi>: a few products
// per pair on top of the adjoint.
template <class T, char Axis>
double adjoint_and_overlap(const Plan& p, const T* g, const T* psi, T* gs, const c128 adj[4]) {
    using R = real_t<T>;
    const int64_t o1 = p.offs[1], total = p.B * p.groups();
    const T a00 = T(adj[0]), a01 = T(adj[1]), a10 = T(adj[2]), a11 = T(adj[3]);
    // Re(conj(u) (-i/2) v) = (u.r v.i - u.i v.r) / 2; the halves are applied at the end.
    auto im = [](T u, T v) { return u.real() * v.imag() - u.imag() * v.real(); };
    auto term = [&](T gx, T gy, T a, T b) -> R {
        if constexpr (Axis == 'x') return im(gx, b) + im(gy, a);           // P psi = (b, a)
        else if constexpr (Axis == 'y')                                      // -i P psi = (-b, a)
            return -(gx.real() * b.real() + gx.imag() * b.imag()) + gy.real() * a.real() + gy.imag() * a.imag();
        else return im(gx, a) - im(gy, b);                                   // P psi = (a, -b)
    };
    // Fixed parts (one partial sum each), so the result does not depend on timing.
    const int64_t parts = std::clamp<int64_t>(total / kGrainSize, 1, 4 * num_threads());
    std::vector<double> partial(size_t(parts), 0.0);
    parallel_for(0, parts, 1, [&](int64_t qb, int64_t qe) {
        for (int64_t q = qb; q < qe; ++q) {
            double sum = 0;
            auto body = [&](auto st, int64_t base, int64_t len, bool active) {
                const int64_t step = st;
                // Locals, so the stores to gs cannot alias them and they stay in registers.
                const T m00 = a00, m01 = a01, m10 = a10, m11 = a11;
                if (active && !p.mixed) {
                    // The run's gradient first, then its overlap from the lines just
                    // written: two tight loops instead of one that runs out of registers.
                    for (int64_t i = 0; i < len; ++i) {
                        const int64_t at = base + i * step;
                        const T x = g[at], y = g[at + o1];
                        gs[at] = cmul(m00, x) + cmul(m01, y), gs[at + o1] = cmul(m10, x) + cmul(m11, y);
                    }
                    double run_sum = 0;
                    for (int64_t i = 0; i < len; ++i) {
                        const int64_t at = base + i * step;
                        run_sum += double(term(gs[at], gs[at + o1], psi[at], psi[at + o1]));
                    }
                    sum += run_sum;
                    return;
                }
                double run_sum = 0;
                each_group(p, base, len, step, active, [&](int64_t at, auto act) {
                    const T x = g[at], y = g[at + o1];
                    if (!act) {
                        gs[at] = x, gs[at + o1] = y;
                        return;
                    }
                    const T gx = cmul(m00, x) + cmul(m01, y), gy = cmul(m10, x) + cmul(m11, y);
                    gs[at] = gx, gs[at + o1] = gy;
                    run_sum += double(term(gx, gy, psi[at], psi[at + o1]));
                });
                sum += run_sum;
            };
            // A compile-time step for the common cases lets the compiler unroll the runs.
            p.walk(q * total / parts, (q + 1) * total / parts, [&](int64_t, int64_t base, int64_t len, bool active) {
                if (p.step == 1) body(std::integral_constant<int64_t, 1>{}, base, len, active);
                else if (p.step == 2) body(std::integral_constant<int64_t, 2>{}, base, len, active);
                else body(p.step, base, len, active);
            });
            partial[size_t(q)] = sum / 2;
        }
    });
    double sum = 0;
    for (double v : partial) sum += v;
    return sum;
}

// gs <- U(t)^dagger g and the return Re <g, (dU/dt) psi> (active groups), for
// the rotation by t about `axis` that `p` places: one pass over g and psi.
double rotation_backward_pass(const Tensor& g, const Tensor& psi, const Plan& p, char axis, double t, Tensor& gs) {
    c128 u[4], unused[4];
    rotation_matrix(axis, -t, u, unused);
    const Tensor gc = contiguous(cast(g, psi.dtype())), pc = state_data(psi);
    gs = empty(psi.shape(), psi.dtype());
    double overlap = 0;
    dispatch<dtypes::Complex>(psi.dtype(), "rotation backward", [&](auto tag) {
        using T = typename decltype(tag)::type;
        const T *gd = gc.data_as<T>(), *pd = pc.data_as<T>();
        T* out = gs.data_as<T>();
        if (axis == 'x') overlap = adjoint_and_overlap<T, 'x'>(p, gd, pd, out, u);
        else if (axis == 'y') overlap = adjoint_and_overlap<T, 'y'>(p, gd, pd, out, u);
        else overlap = adjoint_and_overlap<T, 'z'>(p, gd, pd, out, u);
    });
    return overlap;
}

// thetas[index] as a double.
double thetas_value(const Tensor& thetas, int64_t index) {
    return contiguous(cast(contiguous(thetas), DType::Float64)).data_as<double>()[index];
}

// Rotation by sign * thetas[index]; the adjoint is the same kernel with -sign.
Tensor rotation_signed(const Tensor& state, const Tensor& thetas, int64_t index, char axis, int64_t target,
                       const Wires& ctrls, double sign, bool in_place = false) {
    const char* op = "rotation";
    const int64_t n = num_wires(state, op);
    check_wires({target}, ctrls, n, op);
    TV_CHECK(is_floating(thetas.dtype()), TypeError,
             std::string("rotation: the angle must be a real floating tensor, got ") + dtype_name(thetas.dtype()));
    TV_CHECK(index >= 0 && index < thetas.numel(), IndexError,
             "rotation: angle index " + std::to_string(index) + " out of range for " + std::to_string(thetas.numel()) +
                 " angles");
    const double t = sign * thetas_value(thetas, index);
    c128 u[4], du[4];
    rotation_matrix(axis, t, u, du);
    const Plan p(state, n, {target}, ctrls);
    Tensor mat = empty({axis == 'z' ? 2 : 4}, state.dtype());
    dispatch<dtypes::Complex>(state.dtype(), op, [&](auto tag) {
        using T = typename decltype(tag)::type;
        T* md = mat.data_as<T>();
        if (axis == 'z') md[0] = T(u[0]), md[1] = T(u[3]);
        else for (int j = 0; j < 4; ++j) md[j] = T(u[j]);
    });
    Tensor out = gate_forward(state, p, axis == 'z' ? GateKind::Diagonal : GateKind::Dense, mat, 0, {},
                              in_place && writable_in_place(state, {&state, &thetas}) ? state : Tensor());

    if (needs_grad({&state, &thetas})) {
        const bool state_grad = state.requires_grad(), theta_grad = thetas.requires_grad();
        const Tensor psi = state;
        const std::vector<c128> dconj = {std::conj(du[0]), std::conj(du[1]), std::conj(du[2]), std::conj(du[3])};
        record("rotation", {&out}, {state, thetas},
               [psi, thetas, index, axis, target, ctrls, sign, n, state_grad, theta_grad, dconj](const GradList& g) -> GradList {
                   Tensor gs, gt;
                   const Plan p(psi, n, {target}, ctrls);
                   // d out / d theta = sign * dU psi on the active groups, so the
                   // angle's gradient is sign * Re <g, dU psi> over them.
                   double overlap = 0;
                   // Without a graph to build, the state gradient and the angle's
                   // sum come from one pass over g and psi.
                   const bool one_pass = state_grad && theta_grad && !is_grad_enabled();
                   if (one_pass) {
                       overlap = rotation_backward_pass(g[0], psi, p, axis, sign * thetas_value(thetas, index), gs);
                   } else {
                       if (state_grad) gs = rotation_signed(g[0], thetas, index, axis, target, ctrls, -sign);
                       if (theta_grad) {
                           // Re sum_jl conj(dU)_jl (sum g (x) conj(psi))_jl
                           Tensor o = cast(outer_of(g[0], psi, p, false, "rotation backward"), DType::Complex128);
                           for (int j = 0; j < 4; ++j) overlap += (dconj[size_t(j)] * o.data_as<c128>()[j]).real();
                       }
                   }
                   if (theta_grad) {
                       gt = zeros({thetas.numel()}, DType::Float64);
                       gt.data_as<double>()[index] = sign * overlap;
                       gt = reshape(gt, thetas.shape());
                   }
                   return {gs, gt};
               });
    }
    return out;
}

}  // namespace

Tensor rotation(const Tensor& state, const Tensor& thetas, int64_t index, char axis, int64_t target,
                const Wires& ctrls, bool in_place) {
    TV_CHECK(axis == 'x' || axis == 'y' || axis == 'z', ValueError, "rotation: axis must be 'x', 'y' or 'z'");
    return rotation_signed(state, thetas, index, axis, target, ctrls, 1.0, in_place);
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
    const Plan p(state, n, {target}, ctrls);
    Tensor gs;
    const double overlap = rotation_backward_pass(grad, state, p, axis, thetas_value(theta, 0), gs);
    Tensor gt = zeros({1}, DType::Float64);
    gt.data_as<double>()[0] = overlap;
    return {gs, gt};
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
    template <class R>
    R sign(int64_t x) const { return (std::popcount(uint64_t(x & zy)) & 1) ? R(-1) : R(1); }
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
        using R = real_t<T>;
        const T* a = in.data_as<T>();
        T* o = out.data_as<T>();
        const T ph = T(P.global());
        parallel_for(0, state.size(0) * N, kGrainSize, [&](int64_t b, int64_t e) {
            for (int64_t f = b; f < e; ++f) {
                const int64_t x = f & (N - 1), row = f - x;
                o[f] = cmul(ph, a[row + (x ^ P.flip)]) * P.sign<R>(x);
            }
        });
    });
    if (needs_grad({&state}))
        record("apply_pauli", {&out}, {state}, [letters, wires](const GradList& g) -> GradList {
            return {apply_pauli(g[0], letters, wires)};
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
    // still spreads over the threads. With a flip the walk visits each pair
    // (x, x ^ flip) once from the x whose highest flipped bit is 0.
    const int64_t hb = P.flip ? int64_t(std::bit_width(uint64_t(P.flip))) - 1 : -1;
    const int64_t H = P.flip ? N / 2 : N;
    const int64_t want = std::max<int64_t>(1, (4 * num_threads() + B - 1) / B);
    const int64_t parts = std::clamp<int64_t>(H / kGrainSize, 1, want);
    std::vector<c128> partial(size_t(B * parts), c128(0));
    dispatch<dtypes::Complex>(state.dtype(), "expval_pauli", [&](auto tag) {
        using T = typename decltype(tag)::type;
        const T* a = in.data_as<T>();
        // Many small rows: hand each thread enough rows to be worth a wake-up.
        parallel_for(0, B * parts, std::max<int64_t>(1, kGrainSize * parts / std::max<int64_t>(1, H)), [&](int64_t tb, int64_t te) {
            for (int64_t t = tb; t < te; ++t) {
                const int64_t row = t / parts, q = t - row * parts;
                const T* r = a + row * N;
                double sr = 0, si = 0;
                const int64_t hbeg = q * H / parts, hend = (q + 1) * H / parts;
                if (hb < 0) {
                    for (int64_t x = hbeg; x < hend; ++x) sr += P.sign<double>(x) * std::norm(c128(r[x]));
                } else {
                    const int64_t lowmask = (int64_t(1) << hb) - 1;
                    for (int64_t h = hbeg; h < hend; ++h) {
                        const int64_t x = ((h >> hb) << (hb + 1)) | (h & lowmask), y = x ^ P.flip;
                        const c128 u(r[x]), v(r[y]);
                        const c128 s = cmul(std::conj(u), v) * P.sign<double>(x) + cmul(std::conj(v), u) * P.sign<double>(y);
                        sr += s.real(), si += s.imag();
                    }
                }
                partial[size_t(t)] = c128(sr, si);
            }
        });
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
