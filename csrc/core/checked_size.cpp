/*
 * Rejects sizes that int64 cannot represent or the machine cannot hold, with exact integer
 * arithmetic for shapes and floating point for memory totals, building message text only on
 * failure.
 */
#include "core/checked_size.h"

#include <sys/sysinfo.h>

#include <cstdio>

#include "core/tensor.h"

namespace tv {

namespace {
// "<what>[: <detail>]", the name of a size in the messages below.
std::string label(const char* what, const char* detail) {
    std::string text(what);
    if (detail != nullptr) text += std::string(": ") + detail;
    return text;
}
}  // namespace

void throw_size_overflow(void (*raise)(const std::string&), int64_t a, char sign, int64_t b, const char* what,
                         const char* detail) {
    raise(label(what, detail) + " too large: " + std::to_string(a) + " " + sign + " " + std::to_string(b) +
          " does not fit in 64 bits");
    // The pointer type cannot promise that raise throws, so callers must pass one that does;
    // returning here is undefined behaviour.
    __builtin_unreachable();
}

int64_t checked_numel(const std::vector<int64_t>& shape, size_t itemsize, const char* what, const char* detail) {
    int64_t numel = 1, extent = int64_t(itemsize ? itemsize : 1);  // extent: bytes spanned by the non-zero axes
    bool empty = false;
    for (int64_t s : shape) {
        if (s < 0)
            throw ValueError("negative dimension in " + label(what, detail) + " " + shape_str(shape));
        // The loop goes on past a zero so later axes are still checked: {0, 2**40, 2**40} throws
        // instead of returning 0.
        if (s == 0) {
            empty = true;
            continue;
        }
        if (__builtin_mul_overflow(extent, s, &extent))
            throw ValueError(label(what, detail) + " " + shape_str(shape) +
                             " is too large: its elements would span more than 2**63 - 1 bytes");
        // Needs no check of its own, since numel never exceeds extent: {2, 0, 3} with itemsize 4
        // gives extent 24, numel 6, result 0.
        numel *= s;
    }
    return empty ? 0 : numel;
}

void check_allocatable(double nbytes, const char* what) {
    struct sysinfo info {};
    if (sysinfo(&info) != 0) return;  // unknown: leave it to the allocator
    // sysinfo counts in blocks of mem_unit bytes; doubles keep the product from wrapping.
    const double limit = (double(info.totalram) + double(info.totalswap)) * double(info.mem_unit);
    if (nbytes > limit) {
        char text[160];
        std::snprintf(text, sizeof text, " needs %.4g GiB, more than the %.4g GiB of memory and swap of this machine",
                      nbytes / double(1 << 30), limit / double(1 << 30));
        throw MemoryError(what + std::string(text));
    }
}

}  // namespace tv
