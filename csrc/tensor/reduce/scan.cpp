// Scans along an axis: cumsum and its backward formula.
#include <type_traits>
#include <vector>

#include "core/graph.h"
#include "core/parallel.h"
#include "tensor/joining.h"  // flip, for the backward
#include "tensor/reduce/scan.h"

namespace tv {

namespace {

// Running sums are carried in a wider type: double for floats, complex<double>
// for complex, int64 for integers and bool.
template <class T>
using scan_acc_t = std::conditional_t<is_complex_v<T>, c128,
                                      std::conditional_t<std::is_floating_point_v<opmath_t<T>>, double, int64_t>>;

// Columns of `inner` processed together: independent running sums the
// compiler can vectorise, small enough to stay on the stack.
constexpr int64_t kScanBlock = 256;

}  // namespace

Tensor cumsum(const Tensor& t, int64_t dim) {
    dim = wrap_dim(dim, t.dim());
    const DType out_dtype = is_integral(t.dtype(), true) ? DType::Int64 : t.dtype();
    const Tensor x = contiguous(t);
    Tensor out = empty(t.shape(), out_dtype, t.device());
    int64_t outer = 1, n = 1, inner = 1;
    for (int64_t d = 0; d < t.dim(); ++d) (d < dim ? outer : d == dim ? n : inner) *= t.size(d);
    if (t.numel() > 0) {
        dispatch<dtypes::All>(t.dtype(), "cumsum", [&](auto tag) {
            using T = typename decltype(tag)::type;
            using O = std::conditional_t<std::is_integral_v<T>, int64_t, T>;
            using Acc = scan_acc_t<T>;
            const T* src = x.data_as<T>();
            O* dst = out.data_as<O>();
            auto scan_row = [](const T* s, O* d, int64_t len, Acc acc) {
                for (int64_t i = 0; i < len; ++i) {
                    acc += Acc(opmath_t<T>(s[i]));
                    d[i] = convert<O>(acc);
                }
            };
            if (inner == 1 && (outer >= num_threads() || n < 2 * kGrainSize)) {
                parallel_for(0, outer, std::max<int64_t>(1, kGrainSize / n), [&](int64_t b, int64_t e) {
                    for (int64_t o = b; o < e; ++o) scan_row(src + o * n, dst + o * n, n, Acc(0));
                });
            } else if (inner == 1) {
                // Few long rows: sum chunks in parallel, then scan each chunk from its offset.
                const int64_t chunks = num_threads(), step = (n + chunks - 1) / chunks;
                std::vector<Acc> start(static_cast<size_t>(chunks));
                for (int64_t o = 0; o < outer; ++o) {
                    const T* s = src + o * n;
                    O* d = dst + o * n;
                    parallel_for(0, chunks, 1, [&](int64_t b, int64_t e) {
                        for (int64_t c = b; c < e; ++c) {
                            Acc acc(0);
                            const int64_t hi = std::min(n, (c + 1) * step);
                            for (int64_t i = c * step; i < hi; ++i) acc += Acc(opmath_t<T>(s[i]));
                            start[size_t(c)] = acc;
                        }
                    });
                    Acc before(0);  // running total of the chunks to the left
                    for (Acc& v : start) {
                        const Acc chunk_sum = v;
                        v = before;
                        before += chunk_sum;
                    }
                    parallel_for(0, chunks, 1, [&](int64_t b, int64_t e) {
                        for (int64_t c = b; c < e; ++c) {
                            const int64_t lo = std::min(n, c * step), hi = std::min(n, (c + 1) * step);
                            scan_row(s + lo, d + lo, hi - lo, start[size_t(c)]);
                        }
                    });
                }
            } else {
                // Work item: one outer index and one block of inner columns.
                const int64_t blocks = (inner + kScanBlock - 1) / kScanBlock;
                const int64_t grain = std::max<int64_t>(1, kGrainSize / (n * std::min(inner, kScanBlock)));
                parallel_for(0, outer * blocks, grain, [&](int64_t b, int64_t e) {
                    Acc acc[kScanBlock];
                    for (int64_t w = b; w < e; ++w) {
                        const int64_t o = w / blocks, j0 = (w % blocks) * kScanBlock;
                        const int64_t width = std::min(kScanBlock, inner - j0);
                        const T* s = src + o * n * inner + j0;
                        O* d = dst + o * n * inner + j0;
                        std::fill(acc, acc + width, Acc(0));
                        for (int64_t i = 0; i < n; ++i) {
                            for (int64_t j = 0; j < width; ++j) {
                                acc[j] += Acc(opmath_t<T>(s[i * inner + j]));
                                d[i * inner + j] = convert<O>(acc[j]);
                            }
                        }
                    }
                });
            }
        });
    }
    if (needs_grad({&t}))
        record("cumsum", {&out}, {t}, [dim](const GradList& g) -> GradList {
            // d out_i / d x_j = 1 for j <= i: the gradient is the reversed running sum.
            return {flip(cumsum(flip(g[0], {dim}), dim), {dim})};
        });
    return out;
}

}  // namespace tv
