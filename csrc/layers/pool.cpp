// Pooling: max_pool, avg_pool, adaptive_avg_pool2d, and the two linear
// building blocks they share with resizing and embedding:
//   resample      a separable weighted sum over per-axis tap tables (average
//                 pools and interpolation); its adjoint is the same kernel on
//                 the transposed tables, so it never scatters;
//   gather_rows / scatter_rows   row selection by index and its adjoint
//                 (max pooling's gradient, embedding).
// Pools act on the last one or two axes; leading axes are independent planes.
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/graph.h"
#include "core/checked_size.h"
#include "core/parallel.h"
#include "layers/layer_detail.h"
#include "layers/pool.h"
#include "tensor/ops.h"

namespace tv {

namespace layer {

namespace {
constexpr uint32_t kFloatTypes = dtypes::bit(DType::Float32) | dtypes::bit(DType::Float64);
}  // namespace

Taps Taps::transposed() const {
    Taps t;
    t.in = out;
    std::vector<int64_t> count(size_t(in) + 1, 0);
    for (int64_t i : idx) ++count[size_t(i) + 1];
    for (int64_t i = 0; i < in; ++i) count[size_t(i) + 1] += count[size_t(i)];
    t.start = count;
    t.idx.resize(idx.size());
    t.wt.resize(wt.size());
    for (int64_t o = 0; o < out; ++o)
        for (int64_t k = start[size_t(o)]; k < start[size_t(o) + 1]; ++k) {
            const int64_t pos = count[size_t(idx[size_t(k)])]++;
            t.idx[size_t(pos)] = o;
            t.wt[size_t(pos)] = wt[size_t(k)];
        }
    t.out = in;
    return t;
}

void check_resample(const Shape& out_shape, size_t itemsize, int64_t OH, int64_t taps_h, int64_t OW, int64_t taps_w,
                    const std::string& op) {
    const int64_t numel = checked_numel(out_shape, itemsize, op.c_str(), "output shape");
    // Per axis: one start per output and an (index, weight) pair per tap,
    // and the same again for the transposed tables of the gradient.
    auto table = [](int64_t out, int64_t taps) { return 2.0 * double(out) * (8.0 + 16.0 * double(taps)); };
    check_allocatable(double(numel) * double(itemsize) + table(OH, taps_h) + table(OW, taps_w), op.c_str());
}

Tensor resample(const Tensor& x, const TapsPtr& th, const TapsPtr& tw, const char* op) {
    const int64_t H = th->in, W = tw->in, OH = th->out, OW = tw->out;
    Shape shape = x.shape();
    shape[shape.size() - 2] = OH;
    shape[shape.size() - 1] = OW;
    Tensor out = empty(shape, x.dtype(), x.device());
    const int64_t planes = OH * OW == 0 ? 0 : out.numel() / (OH * OW);
    const Tensor xc = contiguous(x);
    dispatch<kFloatTypes>(x.dtype(), op, [&](auto tag) {
        using T = typename decltype(tag)::type;
        const T* X = xc.data_as<T>();
        T* Y = out.data_as<T>();
        const Taps &h = *th, &w = *tw;
        const int64_t row_cost = std::max<int64_t>(1, OW * (int64_t(w.idx.size()) / std::max<int64_t>(OW, 1) + 1) *
                                                          (int64_t(h.idx.size()) / std::max<int64_t>(OH, 1) + 1));
        bool single_w = int64_t(w.idx.size()) == OW;  // exactly one tap per output column
        for (int64_t o = 0; single_w && o <= OW; ++o) single_w = w.start[size_t(o)] == o;
        // Threads over output rows of all planes; double sums (windows can be large).
        parallel_for(0, planes * OH, std::max<int64_t>(1, kGrainSize / row_cost), [&](int64_t r0, int64_t r1) {
            for (int64_t r = r0; r < r1; ++r) {
                const int64_t p = r / OH, oh = r % OH;
                const T* plane = X + p * H * W;
                T* y = Y + r * OW;
                if (single_w) {
                    // one tap per output column (gradients of pools, upsampling): the
                    // column loop runs without its inner tap loop
                    const int64_t a0 = h.start[size_t(oh)], a1 = h.start[size_t(oh) + 1];
                    for (int64_t ow = 0; ow < OW; ++ow) {
                        const int64_t col = w.idx[size_t(ow)];
                        double acc = 0;
                        for (int64_t a = a0; a < a1; ++a) acc += h.wt[size_t(a)] * double(plane[h.idx[size_t(a)] * W + col]);
                        y[ow] = T(acc * w.wt[size_t(ow)]);
                    }
                    continue;
                }
                for (int64_t ow = 0; ow < OW; ++ow) {
                    double acc = 0;
                    for (int64_t a = h.start[size_t(oh)]; a < h.start[size_t(oh) + 1]; ++a) {
                        const T* xr = plane + h.idx[size_t(a)] * W;
                        double s = 0;
                        for (int64_t b = w.start[size_t(ow)]; b < w.start[size_t(ow) + 1]; ++b)
                            s += w.wt[size_t(b)] * double(xr[w.idx[size_t(b)]]);
                        acc += h.wt[size_t(a)] * s;
                    }
                    y[ow] = T(acc);
                }
            }
        });
    });
    if (needs_grad({&x}))
        record(op, {&out}, {x}, [th, tw, op](const GradList& g) -> GradList {
            return {resample(g[0], std::make_shared<Taps>(th->transposed()), std::make_shared<Taps>(tw->transposed()),
                             op)};
        });
    return out;
}

namespace {

// Plane p, columns [d0, d1) of every row m: the unit of work of both row kernels.
template <class F>
void for_plane_columns(int64_t P, int64_t D, int64_t M, const F& f) {
    const int64_t chunk = std::max<int64_t>(1, std::min<int64_t>(D, 256));
    const int64_t nchunks = (D + chunk - 1) / chunk;
    parallel_for(0, P * nchunks, std::max<int64_t>(1, kGrainSize / std::max<int64_t>(M * chunk, 1)),
                 [&](int64_t u0, int64_t u1) {
                     for (int64_t u = u0; u < u1; ++u) {
                         const int64_t p = u / nchunks, d0 = (u % nchunks) * chunk;
                         f(p, d0, std::min(D, d0 + chunk));
                     }
                 });
}

}  // namespace

Tensor gather_rows(const Tensor& src, const Tensor& idx, const char* op) {
    const int64_t P = src.size(0), S = src.size(1), D = src.size(2), M = idx.size(1);
    Tensor out = empty({P, M, D}, src.dtype(), src.device());
    const Tensor sc = contiguous(src), ic = contiguous(idx);
    dispatch<dtypes::Floats>(src.dtype(), op, [&](auto tag) {
        using T = typename decltype(tag)::type;
        const T* X = sc.data_as<T>();
        const int64_t* I = ic.data_as<int64_t>();
        T* Y = out.data_as<T>();
        for_plane_columns(P, D, M, [&](int64_t p, int64_t d0, int64_t d1) {
            for (int64_t m = 0; m < M; ++m) {
                const T* s = X + (p * S + I[p * M + m]) * D;
                T* y = Y + (p * M + m) * D;
                for (int64_t d = d0; d < d1; ++d) y[d] = s[d];
            }
        });
    });
    if (needs_grad({&src}))
        record(op, {&out}, {src}, [idx, S, op](const GradList& g) -> GradList { return {scatter_rows(g[0], idx, S, op)}; });
    return out;
}

Tensor scatter_rows(const Tensor& g, const Tensor& idx, int64_t S, const char* op) {
    const int64_t P = g.size(0), M = g.size(1), D = g.size(2);
    // bfloat16 sums through float32.
    const DType acc_type = g.dtype() == DType::BFloat16 ? DType::Float32 : g.dtype();
    Tensor acc = zeros({P, S, D}, acc_type, g.device());
    const Tensor gc = cast(contiguous(g), acc_type), ic = contiguous(idx);
    dispatch<kFloatTypes>(acc_type, op, [&](auto tag) {
        using T = typename decltype(tag)::type;
        const T* G = gc.data_as<T>();
        const int64_t* I = ic.data_as<int64_t>();
        T* Y = acc.data_as<T>();
        for_plane_columns(P, D, M, [&](int64_t p, int64_t d0, int64_t d1) {
            for (int64_t m = 0; m < M; ++m) {
                T* y = Y + (p * S + I[p * M + m]) * D;
                const T* s = G + (p * M + m) * D;
                for (int64_t d = d0; d < d1; ++d) y[d] += s[d];
            }
        });
    });
    Tensor out = cast(acc, g.dtype());
    if (needs_grad({&g}))
        record(op, {&out}, {g}, [idx, op](const GradList& gr) -> GradList { return {gather_rows(gr[0], idx, op)}; });
    return out;
}

}  // namespace layer

namespace {

using layer::Taps;
using layer::TapsPtr;

// Window geometry of one pooled axis.
struct PoolAxis {
    int64_t in, k, stride, lo, out;
};

const char* pool_name(bool is_max, int n) {
    static const char* names[2][2] = {{"avg_pool1d", "avg_pool2d"}, {"max_pool1d", "max_pool2d"}};
    return names[is_max][n - 1];
}

// The axes of a pool over the last n axes; axis 0 is a dummy of one cell for n = 1.
std::array<PoolAxis, 2> pool_axes(const Tensor& x, int n, const std::vector<int64_t>& kernel,
                                  const std::vector<int64_t>& stride, const Padding& padding, const std::string& op) {
    if (x.dim() != n + 1 && x.dim() != n + 2)
        throw ValueError(op + ": expected a " + std::to_string(n + 1) + "-D or " + std::to_string(n + 2) +
                         "-D input, got shape " + shape_str(x.shape()));
    const auto k = layer::per_axis(kernel, n, "kernel", op, 1);
    const auto s = stride.empty() ? k : layer::per_axis(stride, n, "stride", op, 1);
    if (padding.kind == Padding::Amounts) layer::per_axis(padding.amounts, n, "padding", op, 0);
    std::array<PoolAxis, 2> axes{PoolAxis{1, 1, 1, 0, 1}, PoolAxis{1, 1, 1, 0, 1}};
    for (int a = 0; a < n; ++a) {
        PoolAxis& ax = axes[size_t(a + 2 - n)];
        ax.in = x.size(x.dim() - n + a);
        ax.k = k[size_t(a)];
        ax.stride = s[size_t(a)];
        const auto pad = layer::axis_padding(padding, a, ax.in, ax.k, ax.stride);
        if (padding.kind == Padding::Amounts && pad[0] > ax.k / 2)
            throw ValueError(op + ": padding " + std::to_string(pad[0]) + " exceeds half the window " +
                             std::to_string(ax.k));
        ax.lo = pad[0];
        ax.out = layer::out_length(ax.in, pad[0], pad[1], ax.k, ax.stride, op);
    }
    return axes;
}

Shape pooled_shape(const Tensor& x, const std::array<PoolAxis, 2>& axes, int n) {
    Shape shape = x.shape();
    for (int a = 0; a < n; ++a) shape[shape.size() - size_t(n - a)] = axes[size_t(a + 2 - n)].out;
    return shape;
}

void check_float(const Tensor& x, const std::string& op) {
    if (!is_floating(x.dtype()))
        throw TypeError(op + ": unsupported dtype " + std::string(dtype_name(x.dtype())) +
                        " (float32, float64 or bfloat16)");
}

// Averages over windows clipped to the input, divided by the full window
// size (padded cells count as zeros).
TapsPtr average_taps(const PoolAxis& ax) {
    auto t = std::make_shared<Taps>();
    t->in = ax.in;
    for (int64_t o = 0; o < ax.out; ++o) {
        const int64_t s = o * ax.stride - ax.lo;
        for (int64_t i = std::max<int64_t>(s, 0); i < std::min(s + ax.k, ax.in); ++i) t->add(i, 1.0 / double(ax.k));
        t->close_output();
    }
    return t;
}

// Adaptive windows [floor(o*in/out), ceil((o+1)*in/out)), as torch.
TapsPtr adaptive_taps(int64_t in, int64_t out) {
    auto t = std::make_shared<Taps>();
    t->in = in;
    for (int64_t o = 0; o < out; ++o) {
        const int64_t s = o * in / out, e = ((o + 1) * in + out - 1) / out;
        for (int64_t i = s; i < e; ++i) t->add(i, 1.0 / double(e - s));
        t->close_output();
    }
    return t;
}

// As an [..., H, W] tensor (1-D pools gain an axis of one).
Tensor as_2d(const Tensor& x, int n) {
    if (n == 2) return x;
    Shape s = x.shape();
    s.insert(s.end() - 1, 1);
    return reshape(x, s);
}

}  // namespace

Tensor avg_pool(const Tensor& x, int n, const std::vector<int64_t>& kernel, const std::vector<int64_t>& stride,
                const Padding& padding) {
    const std::string op = pool_name(false, n);
    check_float(x, op);
    const auto axes = pool_axes(x, n, kernel, stride, padding, op);
    layer::check_resample(pooled_shape(x, axes, n), x.itemsize(), axes[0].out, std::min(axes[0].k, axes[0].in),
                          axes[1].out, std::min(axes[1].k, axes[1].in), op);
    if (x.dtype() == DType::BFloat16)
        return astype(avg_pool(astype(x, DType::Float32), n, kernel, stride, padding), DType::BFloat16);
    Tensor y = layer::resample(as_2d(x, n), average_taps(axes[0]), average_taps(axes[1]), pool_name(false, n));
    return n == 2 ? y : reshape(y, pooled_shape(x, axes, n));
}

Tensor adaptive_avg_pool2d(const Tensor& x, const std::vector<int64_t>& size) {
    const std::string op = "adaptive_avg_pool2d";
    check_float(x, op);
    if (x.dim() != 3 && x.dim() != 4)
        throw ValueError(op + ": expected a 3-D or 4-D input, got shape " + shape_str(x.shape()));
    const auto s = layer::per_axis(size, 2, "size", op, 1);
    if (x.size(x.dim() - 2) < 1 || x.size(x.dim() - 1) < 1)
        throw ValueError(op + ": the pooled axes must not be empty, got shape " + shape_str(x.shape()));
    const int64_t H = x.size(x.dim() - 2), W = x.size(x.dim() - 1);
    // A window spans at most ceil(in / out) + 1 cells.
    Shape out_shape = x.shape();
    out_shape[out_shape.size() - 2] = s[0];
    out_shape[out_shape.size() - 1] = s[1];
    layer::check_resample(out_shape, x.itemsize(), s[0], H / s[0] + 2, s[1], W / s[1] + 2, op);
    if (x.dtype() == DType::BFloat16) return astype(adaptive_avg_pool2d(astype(x, DType::Float32), size), DType::BFloat16);
    return layer::resample(x, adaptive_taps(x.size(x.dim() - 2), s[0]), adaptive_taps(x.size(x.dim() - 1), s[1]),
                           "adaptive_avg_pool2d");
}

// The maxima of the outputs [ow0, OW) of one output row whose windows (rows
// [hs, hs + kh) of a plane W wide) lie whole in the plane, from ow0 = the first
// such output; returns the first output left to the clipping loop. NaN wins,
// the first of equal values wins: as that loop.
template <class T, class R>
int64_t full_windows(const T* plane, int64_t W, int64_t hs, int64_t kh, const PoolAxis& aw, int64_t OW, T* y,
                     int64_t* idx) {
    const int64_t s = aw.stride, k = aw.k, ow0 = aw.lo > 0 ? (aw.lo + s - 1) / s : 0;
    int64_t ow1 = W - k + aw.lo >= 0 ? (W - k + aw.lo) / s + 1 : 0;  // first output whose window passes W
    ow1 = std::min(ow1, OW);
    if (ow0 > 0 || ow1 <= ow0) return 0;  // a clipped window first: the loop takes the row
    constexpr int64_t kBlock = 64;
    R best[kBlock];  // on the stack: y may alias the plane for all the compiler knows
    for (int64_t b0 = 0; b0 < ow1; b0 += kBlock) {
        const int64_t nb = std::min(kBlock, ow1 - b0);
        int64_t* arg = idx + b0;
        for (int64_t o = 0; o < nb; ++o) best[o] = -std::numeric_limits<R>::infinity();
        for (int64_t o = 0; o < nb; ++o) arg[o] = hs * W + (b0 + o) * s - aw.lo;
        for (int64_t ih = hs; ih < hs + kh; ++ih)
            for (int64_t j = 0; j < k; ++j) {
                const int64_t base = ih * W + b0 * s - aw.lo + j;
                const T* src = plane + base;
                for (int64_t o = 0; o < nb; ++o) {
                    const R v = R(src[o * s]);
                    const bool take = (v > best[o]) | ((v != v) & (best[o] == best[o]));
                    best[o] = take ? v : best[o];
                    arg[o] = take ? base + o * s : arg[o];
                }
            }
        for (int64_t o = 0; o < nb; ++o) y[b0 + o] = T(best[o]);
    }
    return ow1;
}

Tensor max_pool(const Tensor& x, int n, const std::vector<int64_t>& kernel, const std::vector<int64_t>& stride,
                const Padding& padding) {
    const char* op = pool_name(true, n);
    check_float(x, op);
    const auto axes = pool_axes(x, n, kernel, stride, padding, op);
    const PoolAxis &ah = axes[0], &aw = axes[1];
    const int64_t H = ah.in, W = aw.in, OH = ah.out, OW = aw.out;
    const int64_t P = H * W == 0 ? 0 : x.numel() / (H * W);
    Tensor out = empty(pooled_shape(x, axes, n), x.dtype(), x.device());
    Tensor idx = empty({P, checked_mul(OH, OW, op, "output size")}, DType::Int64, x.device());
    const Tensor xc = contiguous(x);
    dispatch<dtypes::Floats>(x.dtype(), op, [&](auto tag) {
        using T = typename decltype(tag)::type;
        using R = opmath_t<T>;
        const T* X = xc.data_as<T>();
        T* Y = out.data_as<T>();
        int64_t* I = idx.data_as<int64_t>();
        // Windows clipped to the input: padded cells never win. NaN wins, as in torch.
        parallel_for(0, P * OH, std::max<int64_t>(1, kGrainSize / std::max<int64_t>(OW * ah.k * aw.k, 1)),
                     [&](int64_t r0, int64_t r1) {
                         for (int64_t r = r0; r < r1; ++r) {
                             const int64_t p = r / OH, oh = r % OH;
                             const T* plane = X + p * H * W;
                             const int64_t hs = std::max<int64_t>(oh * ah.stride - ah.lo, 0);
                             const int64_t he = std::min(oh * ah.stride - ah.lo + ah.k, H);
                             // Full windows a block of outputs at a time, tap by tap in
                             // the window's order: no branch per tap (on random data the
                             // winner's place is a coin toss), the same winner.
                             int64_t ow = 0;
                             if (he - hs == ah.k)
                                 ow = full_windows<T, R>(plane, W, hs, ah.k, aw, OW, Y + r * OW, I + r * OW);
                             for (; ow < OW; ++ow) {
                                 const int64_t ws = std::max<int64_t>(ow * aw.stride - aw.lo, 0);
                                 const int64_t we = std::min(ow * aw.stride - aw.lo + aw.k, W);
                                 R best = -std::numeric_limits<R>::infinity();
                                 int64_t arg = hs * W + ws;
                                 for (int64_t ih = hs; ih < he; ++ih)
                                     for (int64_t iw = ws; iw < we; ++iw) {
                                         const R v = R(plane[ih * W + iw]);
                                         if (v > best || std::isnan(v)) {
                                             best = v;
                                             arg = ih * W + iw;
                                             if (std::isnan(v)) ih = he, iw = we;
                                         }
                                     }
                                 Y[r * OW + ow] = T(best);
                                 I[r * OW + ow] = arg;
                             }
                         }
                     });
    });
    if (needs_grad({&x})) {
        const Shape xshape = x.shape();
        record(op, {&out}, {x}, [idx, xshape, P, HW = H * W, op](const GradList& g) -> GradList {
            const Tensor rows = reshape(g[0], {P, idx.size(1), 1});
            return {reshape(layer::scatter_rows(rows, idx, HW, op), xshape)};
        });
    }
    return out;
}

}  // namespace tv
