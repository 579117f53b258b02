// The reduction engine. A reduction folds the input over a set of axes into a
// contiguous output holding one value per combination of the kept axes.
//
// The input's axes are split into kept axes (their order fixes the output's
// row-major order) and reduced axes (their order is free, so they are sorted by
// stride), each group coalesced. The loop order then follows memory:
//   - the innermost reduced axis is unit-stride: every output reduces
//     contiguous runs (vectorised by the policy);
//   - the innermost kept axis is unit-stride: whole rows of partial results
//     are accumulated while walking the reduced axes (vectorised over the row);
//   - otherwise strided runs.
// Work is split over threads by outputs when there are enough of them (and,
// for rows, few rows each), else by chunks of the reduced range whose partial
// results are combined in a fixed order (the result does not depend on
// timing): for rows, each thread then streams over contiguous memory.
//
// A policy P for element type T provides:
//   using acc_t;                                 accumulator type
//   acc_t init() const;                          neutral value
//   acc_t run(const T* p, int64_t n, int64_t stride) const;  reduce a run
//   void rows(acc_t* acc, const T* p, int64_t n) const;      acc[j] <- acc[j] (+) p[j]
//   acc_t combine(acc_t a, acc_t b) const;
//   Out finish(acc_t a) const;                   final value stored in the output
// Policy methods must not throw. Optionally (policies without `indexed`):
//   void rows(acc_t* acc, const T* p, int64_t n, int64_t m, int64_t stride) const;
//                                   acc[j] <- acc[j] (+) p[i * stride + j] for i < m
// folds m rows at once, so that a policy can keep tiles of them in registers.
//
// A policy that declares `static constexpr bool indexed = true` also gets the
// position of the first element of each run in the reduced range as a last
// argument: run(p, n, stride, pos) and rows(acc, p, n, pos). Positions count
// row-major over the reduced axes in the engine's (memory) order, so they are
// logical indices when a single axis is reduced, or all axes of a contiguous
// tensor (used by the arg-reductions).
#pragma once

#include <algorithm>
#include <memory>
#include <vector>

#include "core/clones.h"
#include "core/iterator.h"
#include "core/parallel.h"
#include "core/tensor.h"


namespace tv {

// Axes of `ndim` marked for reduction; `axes` may be negative; an empty list
// marks every axis. Duplicates raise ValueError.
std::vector<bool> reduction_mask(const std::vector<int64_t>& axes, int64_t ndim, const char* op);
// Output shape of reducing `shape` over `mask`.
Shape reduced_shape(const Shape& shape, const std::vector<bool>& mask, bool keepdim);

namespace detail {

struct ReduceDims {
    int n = 0;
    int64_t size[kMaxDims];
    int64_t stride[kMaxDims];
    int64_t numel() const {
        int64_t p = 1;
        for (int d = 0; d < n; ++d) p *= size[d];
        return p;
    }
};

// Calls f(linear_index, offset, count) for the runs of the last axis that
// cover the linear range [b, e) of `dims` (offsets in elements).
template <class F>
void for_runs(const ReduceDims& dims, int64_t b, int64_t e, const F& f) {
    if (b >= e) return;
    const int last = dims.n - 1;
    int64_t idx[kMaxDims];
    int64_t rem = b, off = 0;
    for (int d = last; d >= 0; --d) {
        idx[d] = rem % dims.size[d];
        rem /= dims.size[d];
        off += idx[d] * dims.stride[d];
    }
    int64_t pos = b;
    while (pos < e) {
        const int64_t n = std::min(dims.size[last] - idx[last], e - pos);
        f(pos, off, n);
        pos += n;
        idx[last] += n;
        off += n * dims.stride[last];
        for (int d = last; d > 0 && idx[d] >= dims.size[d]; --d) {
            off += dims.stride[d - 1] - idx[d] * dims.stride[d];
            idx[d] = 0;
            ++idx[d - 1];
        }
    }
}

// Splits `t`'s non-trivial axes into kept and reduced groups, coalesced.
// Both groups have at least one axis (a size-1 one when empty).
void plan_reduction(const Tensor& t, const std::vector<bool>& mask, ReduceDims& kept, ReduceDims& red);

template <class P>
constexpr bool is_indexed_policy = requires { requires P::indexed; };

template <class P, class T>
constexpr bool has_block_rows = requires(const P& p, typename P::acc_t* acc, const T* q) {
    p.rows(acc, q, int64_t(0), int64_t(0), int64_t(0));
};

}  // namespace detail

// out[k] = finish(fold of in over the masked axes), for every combination k of
// the kept axes in row-major order. `out` must be contiguous with that many
// elements and have element type Out; `in` holds T (no pending conjugation).
template <class T, class Out, class P>
void reduce(const Tensor& out, const Tensor& in, const std::vector<bool>& mask, const P& policy) {
    using acc_t = typename P::acc_t;
    using detail::for_runs;
    Out* o = out.data_as<Out>();
    const T* p = in.data_as<T>();
    detail::ReduceDims K, R;
    detail::plan_reduction(in, mask, K, R);
    const int64_t nout = K.numel(), nred = in.numel() == 0 ? 0 : R.numel();
    if (nout == 0) return;
    if (nred == 0) {
        std::fill(o, o + nout, policy.finish(policy.init()));
        return;
    }
    const int64_t kl = K.stride[K.n - 1], rl = R.stride[R.n - 1];
    // Rows mode pays off once rows are long enough to vectorise.
    const bool rows_mode = rl != 1 && kl == 1 && K.size[K.n - 1] >= 8;

    auto run = [&](const T* q, int64_t n, int64_t pos) {
        if constexpr (detail::is_indexed_policy<P>)
            return policy.run(q, n, rl, pos);
        else
            return policy.run(q, n, rl);
    };
    auto rows = [&](acc_t* acc, const T* q, int64_t n, int64_t pos) {
        if constexpr (detail::is_indexed_policy<P>)
            policy.rows(acc, q, n, pos);
        else
            policy.rows(acc, q, n);
    };

    // acc[0, k1 - k0) <- fold over the reduced range [r0, r1) for outputs [k0, k1).
    auto block = [&](int64_t k0, int64_t k1, int64_t r0, int64_t r1, acc_t* acc) {
        if (rows_mode) {
            for_runs(R, r0, r1, [&](int64_t rlin, int64_t roff, int64_t nr) {
                if constexpr (detail::has_block_rows<P, T>) {
                    for_runs(K, k0, k1, [&](int64_t lin, int64_t koff, int64_t nk) {
                        policy.rows(acc + (lin - k0), p + roff + koff, nk, nr, rl);
                    });
                    return;
                }
                for (int64_t i = 0; i < nr; ++i) {
                    const T* base = p + roff + i * rl;
                    for_runs(K, k0, k1, [&](int64_t lin, int64_t koff, int64_t nk) {
                        rows(acc + (lin - k0), base + koff, nk, rlin + i);
                    });
                }
            });
            return;
        }
        for_runs(K, k0, k1, [&](int64_t lin, int64_t koff, int64_t nk) {
            for (int64_t j = 0; j < nk; ++j) {
                acc_t a = acc[lin - k0 + j];
                const T* base = p + koff + j * kl;
                for_runs(R, r0, r1, [&](int64_t rlin, int64_t roff, int64_t nr) {
                    a = policy.combine(a, run(base + roff, nr, rlin));
                });
                acc[lin - k0 + j] = a;
            }
        });
    };

    const int64_t total = nout * nred;
    const int nthreads = num_threads();
    // Rows stream best when every thread takes whole rows: with enough of them,
    // chunks of the reduced range even when there are many outputs.
    const bool by_outputs = nout >= 4 * int64_t(nthreads) && !(rows_mode && nred >= 8 * int64_t(nthreads));
    if (total <= kGrainSize || nthreads <= 1 || in_parallel_region() || by_outputs) {
        // Over outputs (one thread when small): each output is finished by one thread.
        std::unique_ptr<acc_t[]> acc(new acc_t[size_t(nout)]);
        const int64_t grain = std::max<int64_t>(1, kGrainSize / nred);
        parallel_for(0, nout, grain, [&](int64_t k0, int64_t k1) {
            std::fill(acc.get() + k0, acc.get() + k1, policy.init());
            block(k0, k1, 0, nred, acc.get() + k0);
            for (int64_t k = k0; k < k1; ++k) o[k] = policy.finish(acc[k]);
        });
        return;
    }
    // Chunks of the reduced range, partial results per chunk.
    const int64_t nchunks = std::min<int64_t>(nthreads, (total + kGrainSize - 1) / kGrainSize);
    std::unique_ptr<acc_t[]> partial(new acc_t[size_t(nchunks * nout)]);
    const int64_t per = (nred + nchunks - 1) / nchunks;
    parallel_for(0, nchunks, 1, [&](int64_t c0, int64_t c1) {
        for (int64_t c = c0; c < c1; ++c) {
            acc_t* part = partial.get() + c * nout;
            std::fill(part, part + nout, policy.init());
            block(0, nout, c * per, std::min(nred, (c + 1) * per), part);
        }
    });
    parallel_for(0, nout, std::max<int64_t>(1, kGrainSize / nchunks), [&](int64_t k0, int64_t k1) {
        for (int64_t k = k0; k < k1; ++k) {
            acc_t a = partial[k];
            for (int64_t c = 1; c < nchunks; ++c) a = policy.combine(a, partial[c * nout + k]);
            o[k] = policy.finish(a);
        }
    });
}

}  // namespace tv
