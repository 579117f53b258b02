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

// a * b, or INT64_MAX when the product does not fit: a work estimate that
// must not overflow before the real checks have run.
inline int64_t saturating_mul(int64_t a, int64_t b) {
    int64_t r;
    return __builtin_mul_overflow(a, b, &r) ? INT64_MAX : r;
}

// The message of a size that does not fit: "<what>[: <detail>] too large: a <sign> b ...".
// Built only when a check fails, so callers pass plain texts and the good
// path allocates nothing.
[[noreturn]] void throw_size_overflow(void (*raise)(const std::string&), int64_t a, char sign, int64_t b,
                                      const char* what, const char* detail);

template <class Kind>
[[noreturn]] void raise_kind(const std::string& text) {
    throw Kind(text);
}

// a * b, or Kind("<what>[: <detail>] too large: ...") when it does not fit in int64.
template <class Kind = ValueError>
inline int64_t checked_mul(int64_t a, int64_t b, const char* what, const char* detail = nullptr) {
    int64_t r;
    if (__builtin_mul_overflow(a, b, &r)) [[unlikely]]
        throw_size_overflow(&raise_kind<Kind>, a, '*', b, what, detail);
    return r;
}

// a + b, or Kind("<what>[: <detail>] too large: ...") when it does not fit in int64.
template <class Kind = ValueError>
inline int64_t checked_add(int64_t a, int64_t b, const char* what, const char* detail = nullptr) {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r)) [[unlikely]]
        throw_size_overflow(&raise_kind<Kind>, a, '+', b, what, detail);
    return r;
}

// Number of elements of a tensor of `shape` with elements of `itemsize`
// bytes. ValueError for a negative extent, and for a shape whose non-zero
// extents multiply (with the item size) past the largest byte count, even
// when another extent is 0: every stride, offset and byte count of such a
// tensor then fits in int64. `what` (and `detail`, when given) name the
// shape in the message.
int64_t checked_numel(const std::vector<int64_t>& shape, size_t itemsize, const char* what,
                      const char* detail = nullptr);

// MemoryError when `nbytes` (several buffers of one request may be added up)
// exceed the machine's memory and swap: such a request could only end in the
// process being killed once its pages are touched.
void check_allocatable(double nbytes, const char* what);

// The largest element count of a tensor of `itemsize`-byte elements.
inline int64_t max_numel(size_t itemsize) { return INT64_MAX / int64_t(itemsize ? itemsize : 1); }

}  // namespace tv
