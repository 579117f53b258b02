// Fused kernels of attention and large models: the scaled (masked) softmaxes
// over the last axis, SwiGLU, rotary embedding and the mixture of experts.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "core/clones.h"
#include "core/parallel.h"
#include "linalg/blas.h"
#include "tensor/elementwise/elementwise.h"
#include "tensor/elementwise/elementwise_detail.h"
#include "layers/nn.h"

namespace tv {

using nn::first_order_only;
using nn::floating_input;

namespace {

// Threads over rows of `width` elements, at least kGrainSize elements each.
template <class F>
void for_rows(int64_t rows, int64_t width, const F& f) {
    // Dividing the grain by the row width turns an element count into a row count. A row wider
    // than kGrainSize gives a quotient of 0, which is raised to 1 so that it still forms a chunk,
    // and a width of 0 is taken as 1 to avoid dividing by zero.
    parallel_for(0, rows, std::max<int64_t>(1, kGrainSize / std::max<int64_t>(width, 1)), f);
}

// ---- scaled softmaxes ---------------------------------------------------------------------
// Fill of masked logits: finite, so that a fully masked row is uniform.
constexpr double kMaskFill = -10000.0;

// Which positions of row r (width sk) are masked.
struct SoftmaxMask {
    // Borrowed pointer: whoever keeps a SoftmaxMask must also keep the tensor that owns these
    // bytes alive.
    const uint8_t* bytes = nullptr;  // dense mask of x's shape
    int64_t sq = 0;                  // causal: row r is query r % sq
    bool masked(int64_t r, int64_t j, int64_t sk) const {
        if (bytes) return bytes[r * sk + j] != 0;
        // Rows are numbered through all leading axes, so the modulo restarts the triangle for each
        // matrix. With sq = 3, row 4 is query 1 of the second matrix and masks j > 1. A dense
        // mask, if present, has already decided above.
        if (sq) return j > r % sq;
        return false;
    }
    bool any() const { return bytes || sq; }
};

// Each row goes through scale and mask, maximum, exponentials and normalization. When T is already
// the compute type the output row doubles as the work array; otherwise the steps run in a buffer
// of type M and are rounded to T only once, at the end.
template <class T>
void softmax_forward(const T* x, T* y, int64_t rows, int64_t sk, double scale, SoftmaxMask mask) {
    using M = opmath_t<T>;
    for_rows(rows, sk, [&](int64_t r0, int64_t r1) {
        // One buffer per thread chunk, reused by its rows; it stays empty when T and M are the
        // same type, because z then points into y.
        std::vector<M> buf(size_t(std::is_same_v<T, M> ? 0 : sk));
        for (int64_t r = r0; r < r1; ++r) {
            const T* xr = x + r * sk;
            T* yr = y + r * sk;
            M* z;
            if constexpr (std::is_same_v<T, M>)
                z = yr;
            else
                z = buf.data();
            const M sc = M(scale);
            if (mask.any()) {
                // The fill replaces the logit after scaling, so it does not depend on `scale`. In
                // a fully masked row every z equals the fill, every exponential is exp(0) = 1 and
                // each entry becomes 1/sk. Next to ordinary logits, exp(-10000 - mx) underflows to
                // 0.
                for (int64_t j = 0; j < sk; ++j) z[j] = mask.masked(r, j, sk) ? M(kMaskFill) : M(xr[j]) * sc;
            } else {
#pragma omp simd
                for (int64_t j = 0; j < sk; ++j) z[j] = M(xr[j]) * sc;
            }
            // Subtracting the row's maximum keeps the exponentials of finite logits at or below 1,
            // and the sum at or above 1, so neither the exponential nor 1/s can overflow. Logits
            // 1000 and 1001 become exp(-1) = 0.368 and 1, and then 0.269 and 0.731.
            M mx = -std::numeric_limits<M>::infinity();
#pragma omp simd reduction(max : mx)
            for (int64_t j = 0; j < sk; ++j) mx = std::max(mx, z[j]);
            // Summed in double whatever M is, so that a long row of small terms does not lose them
            // to rounding.
            double s = 0;
#pragma omp simd reduction(+ : s)
            for (int64_t j = 0; j < sk; ++j) {
                const M e = std::exp(z[j] - mx);
                // From here until the last loop the row holds unnormalized exponentials; when z
                // aliases yr, that is the output itself.
                z[j] = e;
                s += double(e);
            }
            const M inv = M(1.0 / s);
#pragma omp simd
            for (int64_t j = 0; j < sk; ++j) yr[j] = T(z[j] * inv);
        }
    });
}

// dx = scale * y * (g - sum(g * y)), 0 at masked positions.
template <class T>
void softmax_backward(const T* g, const T* y, T* dx, int64_t rows, int64_t sk, double scale, SoftmaxMask mask) {
    using M = opmath_t<T>;
    // The gradient needs only the output y, not the logits. The Jacobian is never formed, since
    // one dot product per row is enough, and the cost stays linear in sk.
    for_rows(rows, sk, [&](int64_t r0, int64_t r1) {
        for (int64_t r = r0; r < r1; ++r) {
            const T* gr = g + r * sk;
            const T* yr = y + r * sk;
            T* dr = dx + r * sk;
            double dot = 0;
#pragma omp simd reduction(+ : dot)
            // With y = [0.25, 0.75], g = [1, 0] and scale 1, the dot is 0.25 and the row becomes
            // 0.25 * 0.75 = 0.1875 and 0.75 * -0.25 = -0.1875. An unmasked row's gradient sums to
            // zero because y sums to 1.
            for (int64_t j = 0; j < sk; ++j) dot += double(M(gr[j]) * M(yr[j]));
            const M d = M(dot), sc = M(scale);
#pragma omp simd
            for (int64_t j = 0; j < sk; ++j) dr[j] = T(sc * M(yr[j]) * (M(gr[j]) - d));
            // Masked logits were replaced by a constant, so they get no gradient. The formula
            // alone would not ensure this: in a fully masked row y is 1/sk, not 0.
            if (mask.any())
                for (int64_t j = 0; j < sk; ++j)
                    if (mask.masked(r, j, sk)) dr[j] = T(0);
        }
    });
}

// The three softmaxes: `mask_bytes` a dense uint8 mask of x's shape (or
// undefined), `causal` the upper-triangular mask of the last two axes.
Tensor scaled_softmax(const char* op, const Tensor& x_in, const Tensor& mask_bytes, bool causal, double scale) {
    // The causal form takes its query count from the second-last axis, hence two axes at least;
    // the others need only the last one.
    TV_CHECK(x_in.dim() >= (causal ? 2 : 1), ValueError,
             std::string(op) + ": input of shape " + shape_str(x_in.shape()) + " has too few axes");
    const Tensor x = floating_input(op, x_in, "input");
    const int64_t sk = x.dim() ? x.shape().back() : 1;
    // An empty last axis gives zero rows instead of a division by zero, and the kernels then do
    // nothing.
    const int64_t rows = sk ? x.numel() / sk : 0;
    const SoftmaxMask mask{mask_bytes.defined() ? mask_bytes.data_as<uint8_t>() : nullptr,
                           causal ? x.size(x.dim() - 2) : 0};
    return dispatch<dtypes::Floats>(x.dtype(), op, [&](auto tag) {
        using T = typename decltype(tag)::type;
        Tensor y = empty(x.shape(), x.dtype(), x.device());
        softmax_forward<T>(x.data_as<T>(), y.data_as<T>(), rows, sk, scale, mask);
        // The closure keeps y because softmax_backward works from the output. It holds
        // `mask_bytes` although only `mask` is passed on: `mask` carries a raw pointer into that
        // tensor, which must live until the backward runs.
        if (needs_grad({&x_in}))
            record(op, {&y}, {x_in}, [op, y0 = y.detach(), mask_bytes, mask, rows, sk, scale](const GradList& gs) {
                first_order_only(op, {gs[0]});
                // The kernel finds row r at r * sk and reads elements of type T, so the incoming
                // gradient must first have y's dtype and a contiguous layout.
                const Tensor g = contiguous(cast(gs[0], y0.dtype()));
                Tensor dx = empty(y0.shape(), y0.dtype(), y0.device());
                softmax_backward<T>(g.data_as<T>(), y0.data_as<T>(), dx.data_as<T>(), rows, sk, scale, mask);
                return GradList{dx};
            });
        return y;
    });
}

}  // namespace

Tensor scaled_softmax_fused(const Tensor& x, double scale) {
    return scaled_softmax("scaled_softmax_fused", x, Tensor(), false, scale);
}

Tensor scaled_masked_softmax_fused(const Tensor& x, const Tensor& mask, double scale) {
    // Comparing the broadcast result with x's own shape lets the mask grow to x but never x to the
    // mask: a [1, 4] mask fits a [3, 4] input, while a [3, 4] mask on a [1, 4] input is refused.
    TV_CHECK(broadcast_shapes(mask.shape(), x.shape()) == x.shape(), ValueError,
             "scaled_masked_softmax_fused: mask of shape " + shape_str(mask.shape()) +
                 " does not broadcast to input shape " + shape_str(x.shape()));
    // The mask is expanded to one byte per element of x because SoftmaxMask::masked indexes it as
    // r * sk + j, without strides. Any nonzero mask value means masked.
    Tensor bytes = empty(x.shape(), DType::UInt8);
    copy_into(bytes, nonzero_mask(mask));
    return scaled_softmax("scaled_masked_softmax_fused", x, bytes, false, scale);
}

Tensor scaled_upper_triang_masked_softmax_fused(const Tensor& x, double scale) {
    return scaled_softmax("scaled_upper_triang_masked_softmax_fused", x, Tensor(), true, scale);
}

// ---- SwiGLU ---------------------------------------------------------------------------------

namespace {

// Both SwiGLU gradients in one pass over same-shaped contiguous operands:
// da = g b s (1 + a (1 - s)), db = g a s, with s = sigmoid(a).
template <class T>
inline void swiglu_grads_impl(const T* g, const T* a, const T* b, T* da, T* db, int64_t n) {
    using M = opmath_t<T>;
#pragma omp simd
    // All three inputs are read into the expression before either result is stored for that j, and
    // nothing carries over between elements, so callers may split the range anywhere.
    for (int64_t j = 0; j < n; ++j) {
        const M av = M(a[j]), gv = M(g[j]);
        // For a very negative a, exp(-a) becomes infinite and s becomes 0, so both gradients go to
        // zero rather than NaN. At a = 0, s is 0.5, giving da = 0.5 g b and db = 0.
        const M sv = 1 / (1 + std::exp(-av));
        da[j] = T(gv * M(b[j]) * sv * (1 + av * (1 - sv)));
        db[j] = T(gv * av * sv);
    }
}

}  // namespace

// Non-template overloads exist for float and double only; swiglu below must keep its call to them
// behind a matching type test.
TV_AVX2_CLONES void swiglu_grads(const float* g, const float* a, const float* b, float* da, float* db, int64_t n) {
    swiglu_grads_impl(g, a, b, da, db, n);
}
TV_AVX2_CLONES void swiglu_grads(const double* g, const double* a, const double* b, double* da, double* db,
                                 int64_t n) {
    swiglu_grads_impl(g, a, b, da, db, n);
}

Tensor swiglu(const Tensor& gate, const Tensor& up) {
    for (const Tensor* t : {&gate, &up})
        TV_CHECK(is_floating(t->dtype()), TypeError,
                 std::string("swiglu: operands must be float32, float64 or bfloat16, got ") + dtype_name(t->dtype()));
    const DType dt = promote(gate.dtype(), up.dtype());
    // The first operand is the one passed through silu, the second is a plain factor, so swapping
    // gate and up changes the result. Dividing by 1 + exp(-a) gives -0 for a large negative a, not
    // NaN.
    Tensor out = ew::map_binary<dtypes::Floats>("swiglu", gate, up, dt,
                                                [](auto a, auto b) { return a / (1 + std::exp(-a)) * b; });
    if (needs_grad({&gate, &up}))
        record("swiglu", {&out}, {gate, up}, [gate, up, dt](const GradList& gs) {
            // Only operands that require a gradient get one; the other entry of `r` stays a
            // default-constructed Tensor. Every gradient computed here has the broadcast shape of
            // the output, not the operand's own shape.
            const bool ga = gate.requires_grad(), gb = up.requires_grad();
            GradList r(2);
            if (is_grad_enabled()) {  // recorded backward: composed of differentiable ops
                const Tensor a = astype(gate, dt), b = astype(up, dt), s = sigmoid(a);
                // d/da silu(a) = s (1 + a (1 - s))
                if (ga) r[0] = mul(gs[0], mul(b, mul(s, add_scalar(mul(a, rsub_scalar(s, 1.0)), 1.0))));
                // The output is linear in `up`, so its gradient is silu(a) times the incoming one
                // and does not involve b.
                if (gb) r[1] = mul(gs[0], silu(a));
                return r;
            }
            // One fused pass per gradient, over the broadcast shape; a single
            // pass for both when nothing broadcasts.
            const Tensor g = cast(gs[0], dt), a = cast(gate, dt), b = cast(up, dt);
            dispatch<dtypes::Floats>(dt, "swiglu", [&](auto tag) {
                using T = typename decltype(tag)::type;
                using M = opmath_t<T>;
                // Must be `if constexpr`: swiglu_grads has no overload for the remaining float
                // type, so the call must not be instantiated for it.
                if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
                    // The fused pass walks all arrays with a single index, so it is valid only
                    // when both operands already have the output's shape. Otherwise the
                    // elementwise path below does the broadcasting.
                    if (ga && gb && a.shape() == g.shape() && b.shape() == g.shape()) {
                        const Tensor gc = contiguous(g), ac = contiguous(a), bc = contiguous(b);
                        r[0] = empty(g.shape(), dt, g.device());
                        r[1] = empty(g.shape(), dt, g.device());
                        const T *gp = gc.data_as<T>(), *ap = ac.data_as<T>(), *bp = bc.data_as<T>();
                        T *dap = r[0].data_as<T>(), *dbp = r[1].data_as<T>();
                        parallel_for(0, g.numel(), kGrainSize, [&](int64_t j0, int64_t j1) {
                            // Every pointer is advanced by the chunk's start and the length is j1
                            // - j0, so chunks write disjoint parts of both gradients.
                            swiglu_grads(gp + j0, ap + j0, bp + j0, dap + j0, dbp + j0, j1 - j0);
                        });
                        // Leaves only the dispatch lambda; `r` is filled and is returned after the
                        // dispatch.
                        return;
                    }
                }
                if (ga) {
                    r[0] = empty(g.shape(), dt, g.device());
                    elementwise<T, T, T, T>(r[0], {&g, &a, &b}, [](M gv, M av, M bv) {
                        const M sv = 1 / (1 + std::exp(-av));
                        return gv * bv * sv * (1 + av * (1 - sv));
                    });
                }
                if (gb) {
                    r[1] = empty(g.shape(), dt, g.device());
                    elementwise<T, T, T>(r[1], {&g, &a}, [](M gv, M av) { return gv * av / (1 + std::exp(-av)); });
                }
            });
            return r;
        });
    return out;
}

// ---- rotary embedding ---------------------------------------------------------------------

namespace {

struct RopeLayout {
    int64_t b, n, s, d;    // x [b, n, s, d]
    bool batched_angles;  // cos/sin [b, s, d/2] rather than [s, d/2]
    // Row of the angle table for batch bi and position si. With s = 5, bi = 2 and si = 3 this is
    // row 13 of a batched table and row 3 of a shared one. The head never enters, so all heads
    // share their angles.
    int64_t angle_row(int64_t bi, int64_t si) const { return (batched_angles ? bi * s : 0) + si; }
};

// out = rotation of x by the angles (sin negated for sign -1: the inverse).
template <class T>
void rope_apply(const T* x, T* out, const opmath_t<T>* cs, const opmath_t<T>* sn, RopeLayout L, int sign) {
    using M = opmath_t<T>;
    // Element i is paired with element i + h, not with its neighbour: for d = 4 the rotated pairs
    // are (0, 2) and (1, 3).
    const int64_t h = L.d / 2;
    for_rows(L.b * L.n * L.s, L.d, [&](int64_t r0, int64_t r1) {
        for (int64_t r = r0; r < r1; ++r) {
            // Undoes r = (bi * n + ni) * s + si. With n = 2 and s = 3, row 10 gives si = 1 and bi
            // = 10 / 6 = 1, in head 1.
            const int64_t si = r % L.s, bi = r / (L.n * L.s);
            const M* c = cs + L.angle_row(bi, si) * h;
            const M* sv = sn + L.angle_row(bi, si) * h;
            const T* x1 = x + r * L.d;
            const T* x2 = x1 + h;
            T* o1 = out + r * L.d;
            T* o2 = o1 + h;
            const M sg = M(sign);
#pragma omp simd
            for (int64_t i = 0; i < h; ++i) {
                // Both halves are read before either output is written. With cos 0 and sin 1 the
                // pair (a, b) becomes (-b, a); with sign -1 it becomes (b, -a).
                const M a = M(x1[i]), b = M(x2[i]), sn_i = sg * sv[i];
                o1[i] = T(a * c[i] - b * sn_i);
                o2[i] = T(b * c[i] + a * sn_i);
            }
        }
    });
}

// Adds, per angle, d out / d cos and d out / d sin of one rotated tensor:
// dcos += g1 x1 + g2 x2, dsin += g2 x1 - g1 x2 (summed over heads).
template <class T>
void rope_angle_grads(const T* g, const T* x, double* dcos, double* dsin, RopeLayout L) {
    using M = opmath_t<T>;
    const int64_t h = L.d / 2;
    // threads over angle rows (batch, position); each sums over the heads
    for_rows(L.b * L.s, L.n * L.d, [&](int64_t q0, int64_t q1) {
        for (int64_t q = q0; q < q1; ++q) {
            const int64_t bi = q / L.s, si = q % L.s;
            // Each q belongs to one thread chunk, so the additions below need no locking.
            // Splitting over heads instead would let several threads add into the same angle row.
            // The tables must hold one row per (batch, position), even if the forward used a
            // shared table.
            double* dc = dcos + q * h;
            double* ds = dsin + q * h;
            for (int64_t ni = 0; ni < L.n; ++ni) {
                // The inverse of the row split in rope_apply: it visits the same batch and
                // position in each head in turn.
                const int64_t r = (bi * L.n + ni) * L.s + si;
                const T *g1 = g + r * L.d, *g2 = g1 + h, *x1 = x + r * L.d, *x2 = x1 + h;
                for (int64_t i = 0; i < h; ++i) {
                    // Follows from o1 = x1 c - x2 s and o2 = x2 c + x1 s. The results are added,
                    // never assigned, so the caller must start from zeros and may call once per
                    // rotated tensor.
                    dc[i] += double(M(g1[i]) * M(x1[i]) + M(g2[i]) * M(x2[i]));
                    ds[i] += double(M(g2[i]) * M(x1[i]) - M(g1[i]) * M(x2[i]));
                }
            }
        }
    });
}

}  // namespace

std::pair<Tensor, Tensor> rope(const Tensor& q_in, const Tensor& k_in, const Tensor& cos, const Tensor& sin) {
    const char* op = "rope";
    TV_CHECK(q_in.dim() == 4 && k_in.dim() == 4, ValueError,
             "rope: q and k must be [B, N, S, D], got shapes " + shape_str(q_in.shape()) + " and " +
                 shape_str(k_in.shape()));
    const int64_t B = q_in.size(0), S = q_in.size(2), D = q_in.size(3);
    // The head count is left out of the comparison: q and k may differ in N, which is why each
    // gets its own RopeLayout below.
    TV_CHECK(k_in.size(0) == B && k_in.size(2) == S && k_in.size(3) == D && D % 2 == 0, ValueError,
             "rope: q and k must agree in B, S and an even D, got shapes " + shape_str(q_in.shape()) + " and " +
                 shape_str(k_in.shape()));
    TV_CHECK(q_in.dtype() == k_in.dtype(), TypeError, "rope: q and k must have one dtype");
    const Shape flat{S, D / 2}, shared{1, S, D / 2}, batched{B, S, D / 2};
    TV_CHECK(cos.shape() == sin.shape() && (cos.shape() == flat || cos.shape() == shared || cos.shape() == batched),
             ValueError,
             "rope: cos and sin must both be " + shape_str(flat) + ", " + shape_str(shared) + " or " +
                 shape_str(batched) + ", got " + shape_str(cos.shape()) + " and " + shape_str(sin.shape()));
    const Tensor q = floating_input(op, q_in, "q"), k = floating_input(op, k_in, "k");
    floating_input(op, cos, "cos");
    floating_input(op, sin, "sin");
    // a [1, S, D/2] table serves every batch entry, like [S, D/2]
    const bool batched_angles = cos.dim() == 3 && cos.size(0) == B && B > 1;
    const RopeLayout Lq{B, q.size(1), S, D, batched_angles}, Lk{B, k.size(1), S, D, batched_angles};
    return dispatch<dtypes::Floats>(q.dtype(), op, [&](auto tag) {
        using T = typename decltype(tag)::type;
        using M = opmath_t<T>;
        // The tables are converted to the compute type M, not to T, so that narrow q and k are
        // still rotated with angles of the wider precision. The backward reuses these same
        // tensors.
        const Tensor cs = contiguous(cast(cos, dtype_of_v<M>)), sn = contiguous(cast(sin, dtype_of_v<M>));
        Tensor oq = empty(q.shape(), q.dtype()), ok = empty(k.shape(), k.dtype());
        rope_apply<T>(q.data_as<T>(), oq.data_as<T>(), cs.data_as<M>(), sn.data_as<M>(), Lq, 1);
        rope_apply<T>(k.data_as<T>(), ok.data_as<T>(), cs.data_as<M>(), sn.data_as<M>(), Lk, 1);
        if (needs_grad({&q_in, &k_in, &cos, &sin})) {
            // Decided when the operation is recorded, so the backward can skip the costlier angle
            // gradients when neither table needs them.
            const bool angle_grads = needs_grad({&cos, &sin});
            record(op, {&oq, &ok}, {q_in, k_in, cos, sin},
                   [q, k, cs, sn, Lq, Lk, angle_grads, cshape = cos.shape()](const GradList& gs) {
                       first_order_only("rope", {gs[0], gs[1]});
                       const Tensor gq = contiguous(cast(gs[0], q.dtype())), gk = contiguous(cast(gs[1], k.dtype()));
                       // the rotation is orthogonal: its adjoint rotates back
                       Tensor dq = empty(q.shape(), q.dtype()), dk = empty(k.shape(), k.dtype());
                       // Negating the sine transposes each 2x2 block [c, -s; s, c] for any c and
                       // s, so this gradient also holds for tables that are scaled and do not
                       // satisfy c² + s² = 1.
                       rope_apply<T>(gq.data_as<T>(), dq.data_as<T>(), cs.data_as<M>(), sn.data_as<M>(), Lq, -1);
                       rope_apply<T>(gk.data_as<T>(), dk.data_as<T>(), cs.data_as<M>(), sn.data_as<M>(), Lk, -1);
                       if (!angle_grads) return GradList{dq, dk, Tensor(), Tensor()};
                       first_order_only("rope", {q, k});
                       const int64_t h = Lq.d / 2;
                       // Zeros are required, since the q pass and the k pass both add into the
                       // same two tables: one cos/sin pair rotated both tensors, and its gradient
                       // is the sum of the two.
                       Tensor dc = zeros({Lq.b, Lq.s, h}, DType::Float64), ds = zeros({Lq.b, Lq.s, h}, DType::Float64);
                       for (auto [g, x, L] : {std::tuple{&gq, &q, Lq}, std::tuple{&gk, &k, Lk}}) {
                           RopeLayout Lb = L;
                           Lb.batched_angles = true;
                           rope_angle_grads<T>(g->template data_as<T>(), x->template data_as<T>(),
                                               dc.data_as<double>(), ds.data_as<double>(), Lb);
                       }
                       // [B, S, D/2] reduces to a [S, D/2] or [1, S, D/2] table in the engine
                       return GradList{dq, dk, dc, ds};
                   });
        }
        return std::pair{oq, ok};
    });
}

// ---- mixture of experts --------------------------------------------------------------------

namespace {

// Tokens grouped by expert: slot p (sorted by expert) holds the choice
// (token, k) = choice[p]; the slots of expert e are [start[e], start[e+1]).
struct Routing {
    int64_t tokens, n, experts;
    std::vector<int64_t> choice, slot_of, start;  // slot_of[t * n + k] = p
};

Routing route(const Tensor& indices, int64_t tokens, int64_t n, int64_t experts) {
    // `start` has one entry more than there are experts, so that start[e + 1] is valid for the
    // last expert too.
    Routing R{tokens, n, experts, {}, {}, std::vector<int64_t>(size_t(experts + 1), 0)};
    const Tensor idx = contiguous(cast(indices, DType::Int64));
    const int64_t* ix = idx.data_as<int64_t>();
    for (int64_t i = 0; i < tokens * n; ++i) {
        // The range test must come before the count below, which uses the index to address
        // `start`.
        TV_CHECK(ix[i] >= 0 && ix[i] < experts, IndexError,
                 "fused_moe: expert index " + std::to_string(ix[i]) + " out of range for " +
                     std::to_string(experts) + " experts");
        // Counting one place higher makes the running sum below turn start[e] into the number of
        // slots before expert e. For indices [1, 0, 1] and 3 experts the counts are [0, 1, 2, 0]
        // and the sums [0, 1, 3, 3], so expert 2 has an empty range.
        ++R.start[size_t(ix[i] + 1)];
    }
    for (int64_t e = 0; e < experts; ++e) R.start[size_t(e + 1)] += R.start[size_t(e)];
    // A separate cursor per expert, because `start` itself has to keep the range bounds.
    std::vector<int64_t> fill(R.start.begin(), R.start.end() - 1);
    R.choice.resize(size_t(tokens * n));
    R.slot_of.resize(size_t(tokens * n));
    for (int64_t i = 0; i < tokens * n; ++i) {
        // Choices are placed in increasing i, so their order within an expert is kept. In the
        // example above, `choice` and its inverse `slot_of` both come out as [1, 0, 2].
        const int64_t p = fill[size_t(ix[i])]++;
        R.choice[size_t(p)] = i;
        R.slot_of[size_t(i)] = p;
    }
    return R;
}

// The forward's intermediates, per slot: X gathered rows [P, H], H1 = X fc1
// [P, 2F], A = silu(H1[:, :F]) H1[:, F:] * prob [P, F]; probs per slot [P].
template <class M>
struct MoeSaved {
    std::vector<M> x, h1, act, prob;
};

template <class M>
void moe_forward(const M* in, const M* fc1, const M* fc2, const M* probs, bool prob_per_choice, const Routing& R,
                 int64_t H, int64_t F, M* out, MoeSaved<M>& S) {
    const int64_t P = R.tokens * R.n;
    S.x.resize(size_t(P * H));
    S.h1.resize(size_t(P * 2 * F));
    S.act.resize(size_t(P * F));
    S.prob.resize(size_t(P));
    std::vector<M> y(size_t(P * H));
    for (int64_t p = 0; p < P; ++p) {
        // A token's row is copied once for each of its n choices. The copies make every expert's
        // input a contiguous block of rows, so one matrix product per expert suffices.
        const int64_t i = R.choice[size_t(p)], t = i / R.n;
        std::copy(in + t * H, in + (t + 1) * H, S.x.begin() + p * H);
        S.prob[size_t(p)] = probs[prob_per_choice ? i : t];
    }
    for (int64_t e = 0; e < R.experts; ++e) {
        const int64_t p0 = R.start[size_t(e)], cnt = R.start[size_t(e + 1)] - p0;
        // An expert without slots has no rows in any of the buffers, so skipping it leaves nothing
        // unset.
        if (!cnt) continue;
        blas::gemm(CblasNoTrans, CblasNoTrans, blasint(cnt), blasint(2 * F), blasint(H), S.x.data() + p0 * H,
                   blasint(H), fc1 + e * H * 2 * F, blasint(2 * F), S.h1.data() + p0 * 2 * F, blasint(2 * F));
        for (int64_t p = p0; p < p0 + cnt; ++p) {
            const M* a = S.h1.data() + p * 2 * F;
            M* act = S.act.data() + p * F;
            const M pr = S.prob[size_t(p)];
            // The first F columns are the gate and the last F the factor, as in swiglu. The
            // probability is applied before fc2; as that product has no bias, this scales the
            // expert's whole output, and the saved `act` already includes it for the gradient of
            // fc2.
            for (int64_t j = 0; j < F; ++j) act[j] = a[j] / (1 + std::exp(-a[j])) * a[F + j] * pr;
        }
        blas::gemm(CblasNoTrans, CblasNoTrans, blasint(cnt), blasint(H), blasint(F), S.act.data() + p0 * F,
                   blasint(F), fc2 + e * F * H, blasint(H), y.data() + p0 * H, blasint(H));
    }
    // un-permute: each token sums its experts' rows
    for_rows(R.tokens, R.n * H, [&](int64_t t0, int64_t t1) {
        // Going by token, each thread writes only its own output rows. Going by slot, two experts
        // chosen by one token could add into the same row at once. With n = 2, token 3 sums the
        // slots slot_of[6] and slot_of[7].
        for (int64_t t = t0; t < t1; ++t) {
            M* o = out + t * H;
            std::fill(o, o + H, M(0));
            for (int64_t k = 0; k < R.n; ++k) {
                const M* yr = y.data() + R.slot_of[size_t(t * R.n + k)] * H;
                for (int64_t j = 0; j < H; ++j) o[j] += yr[j];
            }
        }
    });
}

template <class M>
void moe_backward(const M* gout, const M* fc1, const M* fc2, const Routing& R, int64_t H, int64_t F,
                  const MoeSaved<M>& S, M* din, M* dfc1, M* dfc2, M* dprob_slot) {
    const int64_t P = R.tokens * R.n;
    std::vector<M> gy(size_t(P * H)), gact(size_t(P * F)), gh1(size_t(P * 2 * F)), gx(size_t(P * H));
    for (int64_t p = 0; p < P; ++p) {
        const int64_t t = R.choice[size_t(p)] / R.n;
        // The output is a plain sum over a token's choices, so each of its slots receives the full
        // output gradient.
        std::copy(gout + t * H, gout + (t + 1) * H, gy.begin() + p * H);
    }
    for (int64_t e = 0; e < R.experts; ++e) {
        const int64_t p0 = R.start[size_t(e)], cnt = R.start[size_t(e + 1)] - p0;
        M* dw2 = dfc2 + e * F * H;
        M* dw1 = dfc1 + e * H * 2 * F;
        // The caller allocates the weight gradients without clearing them, so an expert that
        // received no tokens must have its blocks set to zero here.
        if (!cnt) {
            std::fill(dw2, dw2 + F * H, M(0));
            std::fill(dw1, dw1 + H * 2 * F, M(0));
            continue;
        }
        // dfc2 = A^T gy, gact = gy fc2^T
        blas::gemm(CblasTrans, CblasNoTrans, blasint(F), blasint(H), blasint(cnt), S.act.data() + p0 * F,
                   blasint(F), gy.data() + p0 * H, blasint(H), dw2, blasint(H));
        blas::gemm(CblasNoTrans, CblasTrans, blasint(cnt), blasint(F), blasint(H), gy.data() + p0 * H, blasint(H),
                   fc2 + e * F * H, blasint(H), gact.data() + p0 * F, blasint(F));
        for (int64_t p = p0; p < p0 + cnt; ++p) {
            const M* a = S.h1.data() + p * 2 * F;
            const M* ga = gact.data() + p * F;
            M* gh = gh1.data() + p * 2 * F;
            const M pr = S.prob[size_t(p)];
            double dp = 0;
            for (int64_t j = 0; j < F; ++j) {
                const M av = a[j], b = a[F + j], s = 1 / (1 + std::exp(-av)), silu = av * s;
                // The activation is rebuilt from h1 because the probability's gradient needs it
                // without the factor pr. Dividing the saved `act` by pr would fail for a
                // probability of 0.
                dp += double(ga[j] * silu * b);
                // The two halves of h1 get the swiglu gradients, each multiplied by pr because the
                // forward scaled the activation by it.
                gh[j] = ga[j] * pr * b * s * (1 + av * (1 - s));
                gh[F + j] = ga[j] * pr * silu;
            }
            dprob_slot[p] = M(dp);
        }
        // dfc1 = X^T gh1, gx = gh1 fc1^T
        blas::gemm(CblasTrans, CblasNoTrans, blasint(H), blasint(2 * F), blasint(cnt), S.x.data() + p0 * H,
                   blasint(H), gh1.data() + p0 * 2 * F, blasint(2 * F), dw1, blasint(2 * F));
        blas::gemm(CblasNoTrans, CblasTrans, blasint(cnt), blasint(H), blasint(2 * F), gh1.data() + p0 * 2 * F,
                   blasint(2 * F), fc1 + e * H * 2 * F, blasint(2 * F), gx.data() + p0 * H, blasint(H));
    }
    // The adjoint of the gathering step: the forward copied a token's row into n slots, so the
    // gradients of those slots are added together.
    for (int64_t t = 0; t < R.tokens; ++t) {
        M* d = din + t * H;
        std::fill(d, d + H, M(0));
        for (int64_t k = 0; k < R.n; ++k) {
            const M* gr = gx.data() + R.slot_of[size_t(t * R.n + k)] * H;
            for (int64_t j = 0; j < H; ++j) d[j] += gr[j];
        }
    }
}

}  // namespace

Tensor fused_moe(const Tensor& input, const Tensor& fc1, const Tensor& fc2, const Tensor& probs,
                 const Tensor& indices, int64_t num_experts) {
    const char* op = "fused_moe";
    // The numbers of axes are checked first, since the size() calls below rely on them.
    TV_CHECK(input.dim() == 2 && fc1.dim() == 3 && fc2.dim() == 3, ValueError,
             "fused_moe: expected input [T, H], fc1 [E, H, 2F], fc2 [E, F, H], got " + shape_str(input.shape()) +
                 ", " + shape_str(fc1.shape()) + ", " + shape_str(fc2.shape()));
    const int64_t T = input.size(0), H = input.size(1), E = fc1.size(0), F = fc2.size(1);
    TV_CHECK(num_experts == E && fc2.size(0) == E && fc1.size(1) == H && fc1.size(2) == 2 * F && fc2.size(2) == H,
             ValueError,
             "fused_moe: shapes do not fit input " + shape_str(input.shape()) + ", fc1 " + shape_str(fc1.shape()) +
                 ", fc2 " + shape_str(fc2.shape()) + " with " + std::to_string(num_experts) + " experts");
    TV_CHECK(indices.dim() == 2 && indices.size(0) == T && is_integral(indices.dtype(), false), ValueError,
             "fused_moe: indices must be integers [T, n], got " + std::string(dtype_name(indices.dtype())) + " " +
                 shape_str(indices.shape()));
    const int64_t n = indices.size(1);
    const bool per_choice = probs.dim() == 2;
    TV_CHECK(probs.shape() == Shape{T} || probs.shape() == indices.shape(), ValueError,
             "fused_moe: probs must be [T] or [T, n], got " + shape_str(probs.shape()));
    for (const Tensor* t : {&input, &fc1, &fc2, &probs}) floating_input(op, *t, "every operand but indices");
    // Routing checks every expert index, so a bad one raises an error before any product runs. It
    // depends only on the indices, and the backward reuses a copy.
    const Routing R = route(indices, T, n, E);
    // one compute dtype: float64 if the input is float64, else float32
    const DType cd = input.dtype() == DType::Float64 ? DType::Float64 : DType::Float32;
    // The dispatch covers just the two compute types; a bfloat16 input is computed in float32 and
    // its result is cast back below.
    return dispatch<dtypes::bit(DType::Float32) | dtypes::bit(DType::Float64)>(cd, op, [&](auto tag) {
        using M = typename decltype(tag)::type;
        const Tensor x = contiguous(cast(input, cd)), w1 = contiguous(cast(fc1, cd)), w2 = contiguous(cast(fc2, cd)),
                     pr = contiguous(cast(probs, cd));
        // Shared ownership lets the recorded closure keep the intermediates without copying the
        // vectors; if nothing is recorded they are released on return.
        auto saved = std::make_shared<MoeSaved<M>>();
        Tensor out = empty({T, H}, cd);
        moe_forward<M>(x.data_as<M>(), w1.data_as<M>(), w2.data_as<M>(), pr.data_as<M>(), per_choice, R, H, F,
                       out.data_as<M>(), *saved);
        // The cast precedes the recording so that the tensor attached to the graph is the one
        // returned, in the input's dtype.
        out = cast(out, input.dtype());
        if (needs_grad({&input, &fc1, &fc2, &probs}))
            record(op, {&out}, {input, fc1, fc2, probs},
                   [x, w1, w2, pr, R, H, F, saved, per_choice, cd, pshape = probs.shape()](const GradList& gs) {
                       first_order_only("fused_moe", {gs[0], x, w1, w2, pr});
                       const Tensor g = contiguous(cast(gs[0], cd));
                       Tensor din = empty({R.tokens, H}, cd), d1 = empty(w1.shape(), cd), d2 = empty(w2.shape(), cd);
                       std::vector<M> dslot(size_t(R.tokens * R.n));
                       moe_backward<M>(g.data_as<M>(), w1.data_as<M>(), w2.data_as<M>(), R, H, F, *saved,
                                       din.data_as<M>(), d1.data_as<M>(), d2.data_as<M>(), dslot.data());
                       // Must start at zero because the loop below adds: with probs [T] and n = 2,
                       // choices 6 and 7 both add into token 3. `slot_of` translates each choice
                       // back from the expert-sorted order in which moe_backward wrote `dslot`.
                       Tensor dp = zeros(pshape, cd);
                       M* dpp = dp.data_as<M>();
                       for (int64_t i = 0; i < R.tokens * R.n; ++i)
                           dpp[per_choice ? i : i / R.n] += dslot[size_t(R.slot_of[size_t(i)])];
                       return GradList{din, d1, d2, dp};
                   });
        return out;
    });
}

}  // namespace tv
