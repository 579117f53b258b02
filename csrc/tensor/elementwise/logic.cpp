// Logic, bitwise_and, predicates and non-zero queries; not recorded. All
// but bitwise_and give bool tensors.
#include <numeric>

#include "tensor/elementwise/elementwise_detail.h"

namespace tv {

using ew::map_binary;
using ew::map_predicate;

// ---- logic ---------------------------------------------------------------------------------

Tensor nonzero_mask(const Tensor& x) {
    // A bool input comes back without a copy, so callers must not write to the result. For other
    // dtypes NaN counts as non-zero, because NaN != 0 is true.
    if (x.dtype() == DType::Bool) return x;
    return map_predicate<dtypes::All>("nonzero", x, [](auto v) { return v != decltype(v)(0); });
}

// Operands are masks read as bytes 0/1.
#define TV_LOGIC_OPS(X)         \
    X(logical_and, x && y)      \
    X(logical_or, x || y)       \
    X(logical_xor, x != y)

// Reducing both operands to 0/1 first is what makes x != y a valid xor: raw values 2 and 3 differ
// although both are true. The bool return type makes map_binary produce a bool tensor even though
// it computes in uint8.
#define TV_DEFINE_LOGIC(NAME, EXPR)                                                                \
    Tensor NAME(const Tensor& a, const Tensor& b) {                                                \
        return map_binary<dtypes::bit(DType::UInt8)>(#NAME, ew::bool_bytes(nonzero_mask(a)),       \
                                                     ew::bool_bytes(nonzero_mask(b)), DType::UInt8, \
                                                     [](uint8_t x, uint8_t y) -> bool { return EXPR; }); \
    }
TV_LOGIC_OPS(TV_DEFINE_LOGIC)
#undef TV_DEFINE_LOGIC
#undef TV_LOGIC_OPS

Tensor logical_not(const Tensor& x) {
    // Bool input is viewed as bytes for a faster loop; other dtypes are compared with zero
    // directly, so NaN gives false and -0.0 gives true.
    const Tensor in = x.dtype() == DType::Bool ? ew::bool_bytes(x) : x;
    return map_predicate<dtypes::All>("logical_not", in, [](auto v) { return v == decltype(v)(0); });
}

Tensor bitwise_and(const Tensor& a, const Tensor& b) {
    // For types narrower than int, & yields an int; the cast brings the value back to the operand
    // type.
    return map_binary<dtypes::Bool | dtypes::Ints>("bitwise_and", a, b, promote(a.dtype(), b.dtype()),
                                                   [](auto x, auto y) { return decltype(x)(x & y); });
}

// ---- predicates ------------------------------------------------------------------------------
// One row per op: name | dtypes | value for integers and bool | value for a
// float v | value for a complex v (re, im parts).
#define TV_PREDICATE_OPS(X)                                                                              \
    X(isfinite, dtypes::All, true, std::isfinite(v), std::isfinite(v.real()) && std::isfinite(v.imag())) \
    X(isinf, dtypes::All, false, std::isinf(v), std::isinf(v.real()) || std::isinf(v.imag()))            \
    X(isnan, dtypes::All, false, std::isnan(v), std::isnan(v.real()) || std::isnan(v.imag()))            \
    X(isposinf, dtypes::Bool | dtypes::Real, false, std::isinf(v) && v > 0, false)                      \
    X(isneginf, dtypes::Bool | dtypes::Real, false, std::isinf(v) && v < 0, false)

// The branches are chosen at compile time, so each expression only has to be valid for its own
// kind of type; std::isinf(v), for instance, is never instantiated for a complex v. Bool counts as
// integral and takes the first branch.
#define TV_DEFINE_PREDICATE(NAME, TYPES, INTEGRAL, REAL, COMPLEX)              \
    Tensor NAME(const Tensor& x) {                                             \
        return map_predicate<TYPES>(#NAME, x, [](auto v) -> bool {             \
            if constexpr (std::is_integral_v<decltype(v)>)                     \
                return INTEGRAL;                                               \
            else if constexpr (is_complex_v<decltype(v)>)                      \
                return COMPLEX;                                                \
            else                                                               \
                return REAL;                                                   \
        });                                                                    \
    }
TV_PREDICATE_OPS(TV_DEFINE_PREDICATE)
#undef TV_DEFINE_PREDICATE
#undef TV_PREDICATE_OPS

// ---- non-zero queries ----------------------------------------------------------------------

Tensor nonzero(const Tensor& x) {
    // Made contiguous because the loops below index the mask by flat row-major position.
    const Tensor mask = contiguous(nonzero_mask(x));
    const uint8_t* m = mask.data_as<uint8_t>();  // bytes 0/1: the counting loop vectorises
    const int64_t n = mask.numel(), ndim = x.dim();

    // Count per chunk, then each chunk writes its positions from its offset.
    const int64_t nchunks = std::max<int64_t>(1, std::min<int64_t>(num_threads(), n / kGrainSize));
    // Rounded up so that the chunks cover all n elements: 10 elements in 4 chunks give a size of 3
    // and ranges 0-3, 3-6, 6-9 and 9-10. The std::min calls below cut off the excess.
    const int64_t chunk = nchunks > 0 ? (n + nchunks - 1) / nchunks : 0;
    std::vector<int64_t> counts(size_t(nchunks) + 1, 0);
    parallel_for(0, nchunks, 1, [&](int64_t cb, int64_t ce) {
        for (int64_t c = cb; c < ce; ++c) {
            int64_t cnt = 0;
            for (int64_t i = c * chunk, e = std::min(n, (c + 1) * chunk); i < e; ++i) cnt += m[i];
            // Stored one slot late, leaving counts[0] at 0, so that the running sum turns counts
            // into start offsets. Each chunk writes only its own slot.
            counts[size_t(c) + 1] = cnt;
        }
    });
    // Chunk counts 2, 0, 3 are stored as 0, 2, 0, 3 and become 0, 2, 2, 5: chunk c owns rows
    // counts[c] up to counts[c + 1], and the last entry is the total.
    std::partial_sum(counts.begin(), counts.end(), counts.begin());

    Tensor out = empty({counts.back(), ndim}, DType::Int64, x.device());
    int64_t* o = out.data_as<int64_t>();
    const Shape& shape = x.shape();
    parallel_for(0, nchunks, 1, [&](int64_t cb, int64_t ce) {
        for (int64_t c = cb; c < ce; ++c) {
            const int64_t begin = c * chunk, end = std::min(n, (c + 1) * chunk);
            // Also covers an empty tensor, whose zero-length axis would otherwise be a divisor in
            // the index computation below.
            if (begin >= end) continue;
            // Multi-index of `begin`, then stepped like an odometer.
            Shape idx(size_t(ndim), 0);
            // Peels off the last axis first: flat position 4 in shape [2, 3] gives 4 % 3 = 1, then
            // 1 % 2 = 1, so the index is (1, 1).
            for (int64_t d = ndim - 1, rem = begin; d >= 0; --d) {
                idx[size_t(d)] = rem % shape[size_t(d)];
                rem /= shape[size_t(d)];
            }
            // Branch-free: every position is written, the row advances only
            // past selected ones; the loop stops once this chunk's rows are
            // full, so it never writes into the next chunk's rows.
            int64_t* row = o + counts[size_t(c)] * ndim;
            // For a 0-d input ndim is 0, so this equals row and the loop does not run; the [count,
            // 0] result has nothing to fill.
            int64_t* const rows_end = o + counts[size_t(c) + 1] * ndim;
            for (int64_t i = begin; i < end && row < rows_end; ++i) {
                std::copy(idx.begin(), idx.end(), row);
                // m[i] is 0 or 1, so an unselected position stays in place and is overwritten by
                // the next one.
                row += ndim * m[i];
                // The carry moves left only while an axis wraps: in shape [2, 3], (0, 2) becomes
                // (1, 0). It must run for unselected elements too, to keep idx in step with i.
                for (int64_t d = ndim - 1; d >= 0 && ++idx[size_t(d)] == shape[size_t(d)]; --d) idx[size_t(d)] = 0;
            }
        }
    });
    return out;
}

bool is_nonzero(const Tensor& x) {
    TV_CHECK(x.numel() == 1, ValueError,
             "is_nonzero: the truth value of a tensor with " + std::to_string(x.numel()) +
                 " elements is ambiguous; expected exactly one element, got shape " + shape_str(x.shape()));
    // Reading as complex lets one comparison serve real and complex dtypes: a value such as 0+1i
    // is true, and so is NaN.
    return x.item<std::complex<double>>() != 0.0;
}

}  // namespace tv
