// Sum and mean over axes, sum_to, and the reduction engine's planning.
#include "core/graph.h"
#include "tensor/reduce/reduce.h"

#include <cmath>
#include <string>

#include "core/iterator.h"
#include "tensor/ops.h"

namespace tv {

// An empty axis list marks the whole tensor for reduction, so {} and a full list give the same
// mask. With ndim 3, axes {-1, 0} give {true, false, true}.
std::vector<bool> reduction_mask(const std::vector<int64_t>& axes, int64_t ndim, const char* op) {
    // At least one slot is allocated so that axis 0 of a 0-d tensor has a place to be marked; the
    // resize at the end drops it again.
    std::vector<bool> mask(size_t(std::max<int64_t>(ndim, 1)), axes.empty());
    if (!axes.empty()) {
        for (int64_t a : axes) {
            const int64_t d = wrap_dim(a, ndim);
            // The test comes after wrapping, so -1 and 2 on a 3-d tensor count as the same axis.
            if (mask[size_t(d)])
                throw ValueError(std::string(op) + ": dim " + std::to_string(d) +
                                 " appears multiple times in the list of dims");
            mask[size_t(d)] = true;
        }
    }
    mask.resize(size_t(ndim));
    return mask;
}

// For shape [2, 3, 4] with axis 1 masked the result is [2, 4], or [2, 1, 4] with keepdim. The mask
// needs an entry for each axis of the shape.
Shape reduced_shape(const Shape& shape, const std::vector<bool>& mask, bool keepdim) {
    Shape out;
    out.reserve(shape.size());
    for (size_t d = 0; d < shape.size(); ++d) {
        if (!mask[d])
            out.push_back(shape[d]);
        else if (keepdim)
            out.push_back(1);
    }
    return out;
}

namespace detail {

namespace {
// Appends an axis, or merges it into the previous one when stepping the outer axis once equals
// walking the whole inner one. Axes must therefore arrive outermost first. A contiguous [2, 3, 4]
// has strides 12, 4, 1: 12 == 3 * 4 gives (6, 4), then 4 == 4 * 1 gives (24, 1), a single run.
void push_coalesced(ReduceDims& g, int64_t size, int64_t stride) {
    if (g.n > 0 && g.stride[g.n - 1] == size * stride) {
        g.size[g.n - 1] *= size;
        g.stride[g.n - 1] = stride;
        return;
    }
    g.size[g.n] = size;
    g.stride[g.n] = stride;
    ++g.n;
}
}  // namespace

// Splits the axes into kept and reduced loops with as few dimensions as coalescing allows. Kept
// axes stay in their original order, because that order decides which output element a value
// belongs to.
void plan_reduction(const Tensor& t, const std::vector<bool>& mask, ReduceDims& kept, ReduceDims& red) {
    TV_CHECK(t.dim() <= kMaxDims, ValueError, "tensors with more than 64 dimensions are not supported");
    kept.n = red.n = 0;
    std::pair<int64_t, int64_t> rdims[kMaxDims];  // (stride, size)
    int nr = 0;
    for (int64_t d = 0; d < t.dim(); ++d) {
        const int64_t size = t.size(d), stride = t.strides()[size_t(d)];
        // A size-1 axis is never stepped along, and its stride could stop its neighbours from
        // merging.
        if (size == 1) continue;
        if (mask[size_t(d)])
            rdims[nr++] = {stride, size};
        else
            push_coalesced(kept, size, stride);
    }
    // Summation order is free: walk the reduced axes in memory order.
    std::sort(rdims, rdims + nr, [](const auto& x, const auto& y) { return std::abs(x.first) > std::abs(y.first); });
    // After sorting, even a transposed block merges: reduced axes (size 4, stride 1) and (size 3,
    // stride 4) become one run of 12 with stride 1.
    for (int i = 0; i < nr; ++i) push_coalesced(red, rdims[i].second, rdims[i].first);
    // Neither list is left empty: a 0-d tensor, or one with nothing kept or nothing reduced, gets
    // a one-element axis instead.
    if (kept.n == 0) push_coalesced(kept, 1, 0);
    if (red.n == 0) push_coalesced(red, 1, 1);
}

}  // namespace detail

namespace {

// Sums of the values at even and odd positions of p[0, n): for interleaved
// complex data the real and imaginary parts. Float lanes sum short blocks
// (vectorised), blocks are added in double: 16M float ones sum exactly.
// Four quarters of the run are read side by side: one core streams from
// memory ~1.4x faster over four streams than over one (16M floats: 2.8 ms
// against 4.0). The order depends on n alone, not on the machine.
template <class T>  // float or bfloat16
TV_CLONE_INLINE void float_sums_body(const T* p, int64_t n, double& even, double& odd) {
    // Each block of B = 256 values is spread over 16 float lanes, so a lane adds 16 values before
    // it is widened to double. L is even, so lane l holds positions of the same parity as l.
    constexpr int64_t L = 16, B = 16 * L;
    double acc[L] = {};
    auto add_block = [&](const float (&lane)[L]) {
        for (int64_t l = 0; l < L; ++l) acc[l] += lane[l];
    };
    // Rounded down to whole blocks. For n = 3000, 11 blocks give part = 512: the four streams
    // cover 2048 values, the loop after them three more blocks up to 2816, and the last 184 go one
    // by one. Below 1024 values part is 0 and the first loop does not run.
    const int64_t part = n / B / 4 * B;
    const T *p0 = p, *p1 = p + part, *p2 = p + 2 * part, *p3 = p + 3 * part;
    for (int64_t i = 0; i < part; i += B) {
        float l0[L] = {}, l1[L] = {}, l2[L] = {}, l3[L] = {};
        for (int64_t j = i; j < i + B; j += L)
            for (int64_t l = 0; l < L; ++l) {
                l0[l] += float(p0[j + l]);
                l1[l] += float(p1[j + l]);
                l2[l] += float(p2[j + l]);
                l3[l] += float(p3[j + l]);
            }
        add_block(l0);
        add_block(l1);
        add_block(l2);
        add_block(l3);
    }
    int64_t i = 4 * part;
    for (; i + B <= n; i += B) {
        float lane[L] = {};
        for (int64_t j = i; j < i + B; j += L)
            for (int64_t l = 0; l < L; ++l) lane[l] += float(p[j + l]);
        add_block(lane);
    }
    double s[2] = {0, 0};
    for (; i < n; ++i) s[i & 1] += float(p[i]);  // B is even: parity is kept
    // Even lanes fold into s[0] and odd lanes into s[1], which keeps real and imaginary parts
    // apart for complex input.
    for (int64_t l = 0; l < L; ++l) s[l & 1] += acc[l];
    even = s[0];
    odd = s[1];
}

// Same parity scheme as the float version, but the lanes are already double, so there is no
// widening step. The tail starts at a multiple of 8, hence at an even position.
TV_CLONE_INLINE void double_sums_body(const double* p, int64_t n, double& even, double& odd) {
    constexpr int64_t L = 8;
    double lane[L] = {};
    int64_t i = 0;
    for (; i + L <= n; i += L)
        for (int64_t l = 0; l < L; ++l) lane[l] += p[i + l];
    double s[2] = {0, 0};
    for (; i < n; ++i) s[i & 1] += p[i];
    for (int64_t l = 0; l < L; ++l) s[l & 1] += lane[l];
    even = s[0];
    odd = s[1];
}

TV_AVX2_CLONES void float_sums(const float* p, int64_t n, double& even, double& odd) {
    float_sums_body(p, n, even, odd);
}
void float_sums(const bfloat16* p, int64_t n, double& even, double& odd) { float_sums_body(p, n, even, odd); }
TV_AVX2_CLONES void double_sums(const double* p, int64_t n, double& even, double& odd) {
    double_sums_body(p, n, even, odd);
}

// acc[j] += sum of p[i * stride + j] over i < m. Tiles of W columns are summed
// in B over blocks of H rows (in registers), then added to the accumulators:
// float data is summed in float over at most H values, then in double.
template <class B, class T, class A>
TV_CLONE_INLINE void sum_rows_body(A* acc, const T* p, int64_t n, int64_t m, int64_t stride) {
    // With n = 70 and m = 40 the rows go in blocks of 16, 16 and 8; in each block columns 0-63 are
    // summed as two tiles and columns 64-69 singly.
    constexpr int64_t W = 32, H = 16;
    for (int64_t i0 = 0; i0 < m; i0 += H) {
        const int64_t h = std::min(H, m - i0);
        const T* q = p + i0 * stride;
        int64_t j = 0;
        for (; j + W <= n; j += W) {
            B s[W] = {};
            for (int64_t i = 0; i < h; ++i)
                for (int64_t l = 0; l < W; ++l) s[l] += convert<B>(q[i * stride + j + l]);
            // Adds to what acc already holds, so the accumulators must be initialised before the
            // first call.
            for (int64_t l = 0; l < W; ++l) acc[j + l] += convert<A>(s[l]);
        }
        for (; j < n; ++j) {
            B s(0);
            for (int64_t i = 0; i < h; ++i) s += convert<B>(q[i * stride + j]);
            acc[j] += convert<A>(s);
        }
    }
}

TV_AVX2_CLONES void sum_rows(double* acc, const float* p, int64_t n, int64_t m, int64_t stride) {
    sum_rows_body<float>(acc, p, n, m, stride);
}
TV_AVX2_CLONES void sum_rows(double* acc, const double* p, int64_t n, int64_t m, int64_t stride) {
    sum_rows_body<double>(acc, p, n, m, stride);
}

// Real floating types accumulate in double and complex ones in c128; sum_acc_t below overrides
// this with int64 for bool and integers.
template <class T> struct sum_acc { using type = double; };
template <> struct sum_acc<c64> { using type = c128; };
template <> struct sum_acc<c128> { using type = c128; };
template <class T> using sum_acc_t = std::conditional_t<is_integral(dtype_of_v<T>, true), int64_t, typename sum_acc<T>::type>;

// Sum (times `scale` for a mean) into Out: int64 for bool and integers.
template <class T, class Out>
struct SumPolicy {
    using acc_t = sum_acc_t<T>;
    // Integer accumulators ignore this factor, see finish.
    double scale = 1.0;

    acc_t init() const { return acc_t(0); }
    acc_t combine(acc_t a, acc_t b) const { return a + b; }
    // The factor is applied once, on the wide accumulator, before narrowing to Out. For a mean
    // over no elements this is 0 * inf, which gives nan.
    Out finish(acc_t a) const {
        if constexpr (std::is_integral_v<acc_t>)
            return convert<Out>(a);
        else
            return convert<Out>(a * scale);
    }
    // Sums n values spaced `stride` apart. Contiguous floating and complex data takes the
    // vectorised kernels; integers and strided data fall through to the loop below.
    acc_t run(const T* p, int64_t n, int64_t stride) const {
        if (stride == 1) {
            double e, o;
            if constexpr (std::is_same_v<T, float> || std::is_same_v<T, bfloat16>) {
                float_sums(p, n, e, o);
                return e + o;
            } else if constexpr (std::is_same_v<T, double>) {
                double_sums(p, n, e, o);
                return e + o;
            } else if constexpr (std::is_same_v<T, c64>) {
                // n complex values are read as 2 * n floats, real parts at even positions and
                // imaginary parts at odd ones.
                float_sums(reinterpret_cast<const float*>(p), 2 * n, e, o);
                return acc_t(e, o);
            } else if constexpr (std::is_same_v<T, c128>) {
                double_sums(reinterpret_cast<const double*>(p), 2 * n, e, o);
                return acc_t(e, o);
            }
        }
        // Two partial sums let neighbouring additions proceed without waiting for each other. With
        // n = 5, s0 takes elements 0, 2, 4 and s1 takes 1, 3.
        acc_t s0(0), s1(0);
        int64_t i = 0;
        for (; i + 1 < n; i += 2) {
            s0 += convert<acc_t>(p[i * stride]);
            s1 += convert<acc_t>(p[(i + 1) * stride]);
        }
        if (i < n) s0 += convert<acc_t>(p[i * stride]);
        return s0 + s1;
    }
    void rows(acc_t* acc, const T* p, int64_t n) const {
        for (int64_t j = 0; j < n; ++j) acc[j] += convert<acc_t>(p[j]);
    }
    // Adds m rows, `stride` elements apart, into n accumulators. Float and bfloat16 use short
    // float sums; the remaining types add directly in their accumulator type.
    void rows(acc_t* acc, const T* p, int64_t n, int64_t m, int64_t stride) const {
        if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>)
            sum_rows(acc, p, n, m, stride);
        else if constexpr (std::is_same_v<T, bfloat16>)
            sum_rows_body<float>(acc, p, n, m, stride);
        else
            sum_rows_body<acc_t>(acc, p, n, m, stride);
    }
};

// The flag is cleared on the detached view and not on `t`, since sum_kernel asks the input for it
// again after the reduction.
Tensor plain_view(const Tensor& t) {
    Tensor v = t.detach();
    v->conj = false;
    return v;
}

// out <- sum of `in` over `mask`, times `scale` (floating and complex only).
void sum_kernel(const Tensor& out, const Tensor& in, const std::vector<bool>& mask, double scale, const char* op) {
    const Tensor src = in.is_conj() ? plain_view(in) : in;
    dispatch<dtypes::All>(in.dtype(), op, [&](auto tag) {
        using T = typename decltype(tag)::type;
        if constexpr (is_integral(dtype_of_v<T>, true)) {
            // The scale is dropped here. That loses nothing: sums pass 1.0, and mean_impl rejects
            // integer input.
            reduce<T, int64_t>(out, src, mask, SumPolicy<T, int64_t>{});
        } else {
            reduce<T, T>(out, src, mask, SumPolicy<T, T>{scale});
            if constexpr (is_complex_v<T>) {
                if (in.is_conj()) {  // sum(conj(x)) = conj(sum(x)), applied to the small output
                    // Conjugating last is valid because the scale is real: stored 1+2i and 3+4i
                    // sum to 4+6i, which becomes 4-6i.
                    T* o = out.data_as<T>();
                    for (int64_t i = 0; i < out.numel(); ++i) o[i] = std::conj(o[i]);
                }
            }
        }
    });
}

// Must agree with the output types sum_kernel writes: int64 for bool and integers, otherwise the
// input's own type.
DType sum_dtype(DType d) { return is_integral(d, true) ? DType::Int64 : d; }

// Backward of a reduction: the gradient goes back to every reduced position.
void record_reduction(const char* op, Tensor& out, const Tensor& a, const std::vector<bool>& mask, double scale) {
    record(op, {&out}, {a},
           [in_shape = a.shape(), kshape = reduced_shape(a.shape(), mask, true), scale](const GradList& g) -> GradList {
               Tensor gk = scale == 1.0 ? g[0] : mul_scalar(g[0], Scalar(scale));
               // Puts back the size-1 axes that keepdim=false removed, so that expand lines up.
               // Summing [2, 3, 4] over axis 1 yields a [2, 4] gradient, reshaped to [2, 1, 4] and
               // expanded. A 0-d gradient expands without this.
               if (gk.shape() != kshape && gk.dim() != 0) gk = reshape(gk, kshape);
               return {expand(gk, in_shape)};
           });
}

Tensor sum_impl(const Tensor& a, const std::vector<int64_t>& axes, bool keepdim) {
    const std::vector<bool> mask = reduction_mask(axes, a.dim(), "sum");
    Tensor out = empty(reduced_shape(a.shape(), mask, keepdim), sum_dtype(a.dtype()), a.device());
    sum_kernel(out, a, mask, 1.0, "sum");
    if (needs_grad({&a})) record_reduction("sum", out, a, mask, 1.0);
    return out;
}

Tensor mean_impl(const Tensor& a, const std::vector<int64_t>& axes, bool keepdim) {
    if (!is_inexact(a.dtype()))
        throw TypeError(std::string("mean: input dtype should be floating point or complex, got ") +
                        dtype_name(a.dtype()) + "; cast it first");
    const std::vector<bool> mask = reduction_mask(axes, a.dim(), "mean");
    // Number of elements behind each output: shape [2, 3, 4] over axes 0 and 2 gives 8 and a scale
    // of 0.125. It stays 1 for a 0-d tensor.
    int64_t count = 1;
    for (int64_t d = 0; d < a.dim(); ++d)
        if (mask[size_t(d)]) count *= a.size(d);
    const double scale = 1.0 / double(count);  // inf for an empty input: the mean is nan
    Tensor out = empty(reduced_shape(a.shape(), mask, keepdim), a.dtype(), a.device());
    sum_kernel(out, a, mask, scale, "mean");
    if (needs_grad({&a})) record_reduction("mean", out, a, mask, scale);
    return out;
}

}  // namespace

Tensor sum(const Tensor& a) { return sum_impl(a, {}, false); }
Tensor sum(const Tensor& a, const std::vector<int64_t>& axes, bool keepdim) { return sum_impl(a, axes, keepdim); }
Tensor mean(const Tensor& a) { return mean_impl(a, {}, false); }
Tensor mean(const Tensor& a, const std::vector<int64_t>& axes, bool keepdim) { return mean_impl(a, axes, keepdim); }

Tensor sum_to(const Tensor& grad, const Shape& shape) {
    if (grad.shape() == shape) return grad;
    auto fail = [&] {
        return ValueError("sum_to: shape " + shape_str(grad.shape()) + " cannot be summed to " + shape_str(shape));
    };
    if (int64_t(shape.size()) > grad.dim()) {
        // A target with more axes: the extra leading ones must be size 1 (numpy
        // broadcasting pads with them), then sum to the remaining axes.
        const size_t extra = shape.size() - size_t(grad.dim());
        for (size_t d = 0; d < extra; ++d)
            if (shape[d] != 1) throw fail();
        // The inner call has as many axes as `grad` or fewer, so the recursion is one level deep.
        // A gradient [3] for target [1, 1, 3] is summed to [3], then reshaped.
        return reshape(sum_to(grad, Shape(shape.begin() + int64_t(extra), shape.end())), shape);
    }
    // Shapes are aligned at the last axis. For [5, 2, 3] summed to [2, 1], lead is 1 and the mask
    // becomes {true, false, true}.
    const int64_t nd = grad.dim(), lead = nd - int64_t(shape.size());
    std::vector<bool> mask(size_t(nd), false);
    for (int64_t d = 0; d < nd; ++d) {
        if (d < lead) {
            mask[size_t(d)] = true;
            continue;
        }
        const int64_t want = shape[size_t(d - lead)], have = grad.size(d);
        if (want == have) continue;
        if (want != 1) throw fail();
        mask[size_t(d)] = true;
    }
    // The target shape can be used directly: reduced axes are either absent from it or have size
    // 1, so the element count and order match the reduction's.
    Tensor out = empty(shape, sum_dtype(grad.dtype()), grad.device());
    sum_kernel(out, grad, mask, 1.0, "sum_to");
    // Integer sums come out as int64 and are cast back to the gradient's type. This precedes
    // record, so the graph is attached to the tensor that is returned.
    if (out.dtype() != grad.dtype()) out = cast(out, grad.dtype());
    if (needs_grad({&grad}))
        record("sum_to", {&out}, {grad}, [in_shape = grad.shape()](const GradList& g) -> GradList {
            return {expand(g[0], in_shape)};
        });
    return out;
}

}  // namespace tv
