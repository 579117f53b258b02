/*
 * Computes the common shape of two operands and boils an output with its inputs down to the
 * shortest equivalent loop nest over raw memory. The constructor fills ndim, shape, strides and
 * base, which contiguous and the run methods then read. It keeps plain pointers, so the tensors
 * must outlive the loop.
 */
#include "core/iterator.h"

namespace tv {

Shape broadcast_shapes(const Shape& a, const Shape& b) {
    const size_t n = std::max(a.size(), b.size());
    Shape out(n);
    for (size_t i = 0; i < n; ++i) {
        // Shapes align at their last dimension and missing leading ones count as 1: (3) with (2,
        // 3) gives x = 1, y = 2 at i = 0, hence 2.
        const int64_t x = i < n - a.size() ? 1 : a[i - (n - a.size())];
        const int64_t y = i < n - b.size() ? 1 : b[i - (n - b.size())];
        if (x != y && x != 1 && y != 1)
            throw ValueError("shapes " + shape_str(a) + " and " + shape_str(b) + " cannot be broadcast together");
        // A size of 1 yields even to 0, so 1 with 0 gives an empty dimension.
        out[i] = x == 1 ? y : x;
    }
    return out;
}

StridedLoop::StridedLoop(const Tensor& out, std::initializer_list<const Tensor*> inputs) {
    nops = int(inputs.size()) + 1;
    const Shape& oshape = out.shape();
    const int nd = int(oshape.size());
    TV_CHECK(nd <= kMaxDims, ValueError, "tensors with more than 64 dimensions are not supported");
    numel = out.numel();

    // Full-rank byte strides per operand; broadcast dimensions get stride 0.
    int64_t st[kMaxDims][kMaxOperands];
    base[0] = out.data();
    for (int d = 0; d < nd; ++d) st[d][0] = out.strides()[d] * int64_t(out.itemsize());
    int k = 1;
    for (const Tensor* t : inputs) {
        base[k] = t->data();
        const int tn = int(t->dim());
        TV_CHECK(tn <= nd, ValueError,
                 "cannot broadcast shape " + shape_str(t->shape()) + " to " + shape_str(oshape));
        for (int d = 0; d < nd; ++d) {
            const int td = d - (nd - tn);
            if (td < 0) {
                st[d][k] = 0;
                continue;
            }
            const int64_t size = t->shape()[td];
            // Only inputs stretch: size 3 against an output size of 1 throws.
            TV_CHECK(size == oshape[d] || size == 1, ValueError,
                     "cannot broadcast shape " + shape_str(t->shape()) + " to " + shape_str(oshape));
            st[d][k] = size == 1 ? 0 : t->strides()[td] * int64_t(t->itemsize());
        }
        ++k;
    }

    // Drop size-1 dimensions, then merge neighbours that are jointly contiguous.
    ndim = 0;
    for (int d = 0; d < nd; ++d) {
        if (oshape[d] == 1) continue;
        if (ndim > 0) {
            const int p = ndim - 1;
            bool mergeable = true;
            // Every operand must agree. Dense float32 (2, 3) has strides 12 and 4, and 12 == 4 * 3
            // merges them into 6 elements; an input broadcast along the first dimension has 0
            // there, which keeps both.
            for (int q = 0; q < nops; ++q)
                if (strides[p][q] != st[d][q] * oshape[d]) mergeable = false;
            if (mergeable) {
                shape[p] *= oshape[d];
                for (int q = 0; q < nops; ++q) strides[p][q] = st[d][q];
                continue;
            }
        }
        shape[ndim] = oshape[d];
        for (int q = 0; q < nops; ++q) strides[ndim][q] = st[d][q];
        ++ndim;
    }
    if (numel == 0) {
        ndim = 1;
        shape[0] = 0;
        for (int q = 0; q < nops; ++q) strides[0][q] = 0;
    }
}

bool StridedLoop::contiguous(const int64_t* itemsizes) const {
    if (ndim > 1) return false;
    // A single element has no stride to compare; strides is unset here.
    if (ndim == 0) return true;
    for (int q = 0; q < nops; ++q)
        if (strides[0][q] != itemsizes[q]) return false;
    return true;
}

}  // namespace tv
