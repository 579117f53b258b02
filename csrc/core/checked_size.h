// Size arithmetic with overflow checks. Element counts, byte sizes, strides,
// offsets and the output sizes of layers are computed through these helpers:
// a product or sum that does not fit in 64 bits raises (naming the argument
// it came from) before anything is allocated or written, instead of wrapping
// around to a small buffer that a kernel then overruns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"

namespace tv {

// a * b, or Kind("<what> too large: ...") when it does not fit in int64.
template <class Kind = ValueError>
inline int64_t checked_mul(int64_t a, int64_t b, const std::string& what) {
    int64_t r;
    if (__builtin_mul_overflow(a, b, &r))
        throw Kind(what + " too large: " + std::to_string(a) + " * " + std::to_string(b) +
                   " does not fit in 64 bits");
    return r;
}

// a + b, or Kind("<what> too large: ...") when it does not fit in int64.
template <class Kind = ValueError>
inline int64_t checked_add(int64_t a, int64_t b, const std::string& what) {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r))
        throw Kind(what + " too large: " + std::to_string(a) + " + " + std::to_string(b) +
                   " does not fit in 64 bits");
    return r;
}

// Number of elements of a tensor of `shape` with elements of `itemsize`
// bytes. ValueError for a negative extent, and for a shape whose non-zero
// extents multiply (with the item size) past the largest byte count, even
// when another extent is 0: every stride, offset and byte count of such a
// tensor then fits in int64. `what` names the shape in the message.
int64_t checked_numel(const std::vector<int64_t>& shape, size_t itemsize, const char* what);

// MemoryError when `nbytes` (several buffers of one request may be added up)
// exceed the machine's memory and swap: such a request could only end in the
// process being killed once its pages are touched.
void check_allocatable(double nbytes, const char* what);

// The largest element count of a tensor of `itemsize`-byte elements.
inline int64_t max_numel(size_t itemsize) { return INT64_MAX / int64_t(itemsize ? itemsize : 1); }

}  // namespace tv
