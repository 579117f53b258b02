// The elementwise engine. Every elementwise kernel is a functor handed to
// `elementwise`; the iterator broadcasts the inputs against the output's shape,
// coalesces dimensions, takes a contiguous fast path and splits large loops
// over threads. Functors see values in the compute type (opmath_t: float for
// bfloat16) and must not throw.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <tuple>
#include <utility>

#include "core/parallel.h"
#include "core/tensor.h"

namespace tv {

constexpr int kMaxOperands = 4;  // output + up to three inputs
constexpr int kMaxDims = 64;

// Broadcast shape of two shapes (numpy rules); ValueError when incompatible.
Shape broadcast_shapes(const Shape& a, const Shape& b);

// Byte-strided walk over operands of one common shape. Operand 0 is the output.
struct StridedLoop {
    int nops = 0;
    int ndim = 0;  // after coalescing; dim ndim-1 is the innermost
    int64_t numel = 0;
    int64_t shape[kMaxDims];
    int64_t strides[kMaxDims][kMaxOperands];  // bytes
    char* base[kMaxOperands];

    // `out` has the iteration shape; every input must broadcast to it.
    // Inputs must not carry a pending conjugation (resolve first).
    StridedLoop(const Tensor& out, std::initializer_list<const Tensor*> inputs);

    // True when every operand is dense in row-major order with its own item size.
    bool contiguous(const int64_t* itemsizes) const;

    // inner(ptrs, inner_strides, n) for runs of the innermost dimension,
    // covering the linear range [begin, end) of the iteration space.
    template <class Inner>
    void run_range(int64_t begin, int64_t end, const Inner& inner) const;

    // Whole iteration space, multithreaded above kGrainSize elements.
    template <class Inner>
    void run(const Inner& inner) const {
        parallel_for(0, numel, kGrainSize, [&](int64_t b, int64_t e) { run_range(b, e, inner); });
    }
};

template <class Inner>
void StridedLoop::run_range(int64_t begin, int64_t end, const Inner& inner) const {
    if (begin >= end) return;
    if (ndim == 0) {  // one element
        char* ptrs[kMaxOperands];
        for (int k = 0; k < nops; ++k) ptrs[k] = base[k];
        int64_t st[kMaxOperands] = {0, 0, 0, 0};
        inner(ptrs, st, int64_t(1));
        return;
    }
    const int last = ndim - 1;
    int64_t idx[kMaxDims];
    int64_t rem = begin;
    for (int d = last; d >= 0; --d) {
        idx[d] = rem % shape[d];
        rem /= shape[d];
    }
    char* ptrs[kMaxOperands];
    int64_t inner_st[kMaxOperands];
    for (int k = 0; k < nops; ++k) inner_st[k] = strides[last][k];
    int64_t pos = begin;
    while (pos < end) {
        for (int k = 0; k < nops; ++k) {
            int64_t off = 0;
            for (int d = 0; d < ndim; ++d) off += idx[d] * strides[d][k];
            ptrs[k] = base[k] + off;
        }
        const int64_t n = std::min(shape[last] - idx[last], end - pos);
        inner(ptrs, inner_st, n);
        pos += n;
        idx[last] += n;
        for (int d = last; d > 0 && idx[d] >= shape[d]; --d) {
            idx[d] = 0;
            ++idx[d - 1];
        }
    }
}

// out[i] = f(in0[i], in1[i], ...). Out and In... are the stored element types;
// f receives opmath_t<In> values and its result is converted to Out.
template <class Out, class... In, class F>
void elementwise(const Tensor& out, std::initializer_list<const Tensor*> inputs, const F& f) {
    static_assert(sizeof...(In) + 1 <= kMaxOperands, "too many operands");
    StridedLoop loop(out, inputs);
    constexpr int N = sizeof...(In);
    const int64_t sizes[kMaxOperands] = {int64_t(sizeof(Out)), int64_t(sizeof(In))...};
    auto body = [&]<size_t... I>(std::index_sequence<I...>) {
        if (loop.contiguous(sizes)) {
            // Dense: plain indexed loop the compiler can vectorise.
            Out* o = reinterpret_cast<Out*>(loop.base[0]);
            std::tuple<const In*...> ins{reinterpret_cast<const In*>(loop.base[I + 1])...};
            parallel_for(0, loop.numel, kGrainSize, [&](int64_t b, int64_t e) {
                for (int64_t i = b; i < e; ++i)
                    o[i] = convert<Out>(f(opmath_t<In>(std::get<I>(ins)[i])...));
            });
            return;
        }
        loop.run([&](char** p, const int64_t* st, int64_t n) {
            // Runs that are dense in every operand get the indexed loop too.
            if (((st[0] == sizes[0]) && ... && (st[I + 1] == sizes[I + 1]))) {
                Out* o = reinterpret_cast<Out*>(p[0]);
                for (int64_t i = 0; i < n; ++i)
                    o[i] = convert<Out>(f(opmath_t<In>(reinterpret_cast<const In*>(p[I + 1])[i])...));
                return;
            }
            for (int64_t i = 0; i < n; ++i)
                *reinterpret_cast<Out*>(p[0] + i * st[0]) =
                    convert<Out>(f(opmath_t<In>(*reinterpret_cast<const In*>(p[I + 1] + i * st[I + 1]))...));
        });
    };
    body(std::make_index_sequence<N>{});
}

}  // namespace tv
