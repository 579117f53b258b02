/*
 * Fills, copies, generates and tests whole tensors, dispatching on the dtype so that an element
 * loop runs on one concrete type. The fills and the range factories call check_fits before their
 * first write, so a refused value raises while storage is still unchanged. Generated values go
 * through write_indexed, which computes each from its position; threads then need no shared state
 * and no rounding error builds up as in a running sum. Storage is written raw, so the fills first
 * pass their value through stored_value to honour a conjugated view.
 */
#include "tensor/factory.h"

#include <atomic>
#include <cmath>
#include <limits>

#include "core/iterator.h"

namespace tv {

void FillValue::check_fits(DType d) const {
    if (c.imag() != 0.0 && !is_complex(d))
        throw TypeError("cannot store the complex value (" + std::to_string(c.real()) + "+" +
                        std::to_string(c.imag()) + "j) in a " + dtype_name(d) + " tensor");
    // A float dtype may round the value without an error; the range test below concerns integer
    // dtypes.
    if (!is_integral(d, false)) return;
    dispatch<dtypes::Ints>(d, "fill", [&](auto tag) {
        using T = typename decltype(tag)::type;
        using lim = std::numeric_limits<T>;
        const bool exact = kind == ScalarKind::Bool || kind == ScalarKind::Int;
        // Exact kinds compare i, because c is a double and rounds integers beyond 2**53. Floats
        // are judged by what truncation leaves: for a range of 0 to 255, 255.9 passes as 255 and
        // -0.9 as 0, while 256.0 and -1.0 are refused.
        const bool ok = exact ? (i >= int64_t(lim::min()) && i <= int64_t(lim::max()))
                              // Truncation toward zero must land inside the range.
                              : (std::isfinite(c.real()) && c.real() > double(lim::min()) - 1.0 &&
                                 c.real() < double(lim::max()) + 1.0);
        // As Python's int(): NaN is a ValueError, a value out of range an OverflowError.
        if (!exact && std::isnan(c.real()))
            throw ValueError(std::string("cannot store NaN in a ") + dtype_name(d) + " tensor");
        if (!ok)
            throw OverflowError("value " + (exact ? std::to_string(i) : std::to_string(c.real())) +
                                " is out of the range of " + dtype_name(d));
    });
}

namespace {

// Writes gen(i) into element i (row-major order) of t, multithreaded. The
// index lets values depend on their position only, never on the thread split.
template <class T, class Gen>
void write_indexed(const Tensor& t, const Gen& gen) {
    StridedLoop loop(t, {});
    const int64_t size = sizeof(T);
    // The loop's strides are in bytes, hence the element size as the expected step. A dense t can
    // then be indexed as a plain array.
    if (loop.contiguous(&size)) {
        T* p = t.data_as<T>();
        parallel_for(0, t.numel(), kGrainSize, [&](int64_t b, int64_t e) {
            for (int64_t i = b; i < e; ++i) p[i] = gen(i);
        });
        return;
    }
    parallel_for(0, loop.numel, kGrainSize, [&](int64_t b, int64_t e) {
        // One chunk may arrive as several runs, so pos carries the row-major index from run to
        // run. It starts at b, not 0, because other chunks cover the elements before it.
        int64_t pos = b;
        loop.run_range(b, e, [&](char** p, const int64_t* st, int64_t n) {
            for (int64_t i = 0; i < n; ++i) *reinterpret_cast<T*>(p[0] + i * st[0]) = gen(pos + i);
            pos += n;
        });
    });
}

// The stored (unconjugated) value that makes a conjugated view read `v`.
template <class T>
T stored_value(const Tensor& t, T v) {
    // Conjugation is its own inverse: for the view to read 1+2j, storage must hold 1-2j.
    if constexpr (is_complex_v<T>)
        if (t.is_conj()) return std::conj(v);
    return v;
}

// t without its conjugation flag: the raw storage the kernel writes.
Tensor raw_view(const Tensor& t) {
    if (!t.is_conj()) return t;
    // The flag is cleared on a detached handle, not on t, whose holder still expects conjugated
    // reads. Writes through r must reach t's storage.
    Tensor r = t.detach();
    r->conj = false;
    return r;
}

template <class T>
bool nonzero(T v) {
    if constexpr (std::is_same_v<T, bool>)
        return v;
    else
        return opmath_t<T>(v) != opmath_t<T>(0);
}

// Any selects both what to look for and the answer on a hit: any seeks a non-zero element and
// returns true, all seeks a zero and returns false. Without a hit the result is the opposite. The
// conjugation flag can be ignored, since conjugating never changes whether a value is zero.
template <bool Any>
bool truth_test(const Tensor& t, const char* op) {
    // No element can settle an empty tensor: all gives true, any gives false.
    if (t.numel() == 0) return !Any;
    return dispatch<dtypes::All>(t.dtype(), op, [&](auto tag) {
        using T = typename decltype(tag)::type;
        std::atomic<bool> decided{false};  // some element settled the answer
        StridedLoop loop(t, {});
        loop.run([&](char** p, const int64_t* st, int64_t n) {
            constexpr int64_t kBlock = 4096;  // how often other threads' finds are looked at
            for (int64_t b = 0; b < n; b += kBlock) {
                // Relaxed order is enough, as the flag only goes from false to true and guards no
                // other data. A stale read costs some extra scanning, not a wrong answer.
                if (decided.load(std::memory_order_relaxed)) return;
                const int64_t e = std::min(n, b + kBlock);
                for (int64_t i = b; i < e; ++i)
                    if (nonzero(*reinterpret_cast<const T*>(p[0] + i * st[0])) == Any) {
                        decided.store(true, std::memory_order_relaxed);
                        // This leaves the current run only; a later run stops at its first look at
                        // the flag.
                        return;
                    }
            }
        });
        return decided.load() ? Any : !Any;
    });
}

void check_count(int64_t n, const char* op) {
    if (n < 0) throw ValueError(std::string(op) + ": number of values must be non-negative, got " + std::to_string(n));
}

}  // namespace

void fill_(const Tensor& t, const FillValue& v) {
    v.check_fits(t.dtype());
    dispatch<dtypes::All>(t.dtype(), "fill_", [&](auto tag) {
        using T = typename decltype(tag)::type;
        // Conversion and conjugation happen once, so the loop stores a constant and ignores the
        // index.
        const T x = stored_value(t, v.as<T>());
        write_indexed<T>(t, [x](int64_t) { return x; });
    });
}

void masked_fill_(const Tensor& t, const Tensor& mask, const FillValue& v) {
    // The value must fit even if the mask selects nothing.
    v.check_fits(t.dtype());
    const Tensor m = cast(mask, DType::Bool);
    const Tensor raw = raw_view(t);
    dispatch<dtypes::All>(t.dtype(), "masked_fill_", [&](auto tag) {
        using T = typename decltype(tag)::type;
        const opmath_t<T> x = opmath_t<T>(stored_value(t, v.as<T>()));
        // raw is both input and output, so an unselected element is written back as it was stored.
        // x is already in stored form too, which keeps both branches consistent.
        elementwise<T, T, bool>(raw, {&raw, &m}, [x](auto cur, bool sel) { return sel ? x : cur; });
    });
}

namespace {
// [first, last) bytes a view can touch.
std::pair<const char*, const char*> byte_extent(const Tensor& t) {
    const char* p = t.data();
    // Without this exit an axis of size 0 would give size - 1 = -1 and a false reach.
    if (t.numel() == 0) return {p, p};
    int64_t lo = 0, hi = 0;
    for (int64_t d = 0; d < t.dim(); ++d) {
        // Positive strides extend the range upward, negative ones downward. Three elements at
        // stride -2 give lo = -4 and hi = 0; with 4-byte items that is p - 16 up to p + 4, the + 1
        // taking in the whole last item.
        const int64_t reach = (t.size(d) - 1) * t.strides()[size_t(d)];
        (reach < 0 ? lo : hi) += reach;
    }
    const int64_t item = int64_t(t.itemsize());
    return {p + lo * item, p + (hi + 1) * item};
}
}  // namespace

void assign_(const Tensor& dst, const Tensor& src) {
    // A source sharing memory with dst through another view would be read
    // after being overwritten: read it from a copy then.
    const auto [d0, d1] = byte_extent(dst);
    const auto [s0, s1] = byte_extent(src);
    // Identical views need no copy: each element is read from the very place it is then written
    // to.
    const bool same_view = src.data() == dst.data() && src.strides() == dst.strides() &&
                           src.shape() == dst.shape() && src.dtype() == dst.dtype();
    // The extents ignore gaps, so the even and the odd elements of one buffer count as
    // overlapping. That costs a spare copy but misses no real overlap.
    const bool overlap = s0 < d1 && d0 < s1 && !same_view;
    copy_into(dst, overlap ? clone_contiguous(src) : src);
}

bool all_nonzero(const Tensor& t) { return truth_test<false>(t, "all"); }
bool any_nonzero(const Tensor& t) { return truth_test<true>(t, "any"); }

Tensor arange(const FillValue& start, const FillValue& end, const FillValue& step, std::optional<DType> dtype,
              int device) {
    for (const FillValue* v : {&start, &end, &step})
        if (v->kind == ScalarKind::Complex) throw TypeError("arange: bounds and step must be real numbers");
    const bool ints = start.kind == ScalarKind::Int && end.kind == ScalarKind::Int && step.kind == ScalarKind::Int;
    const DType dt = dtype.value_or(ints ? DType::Int64 : DType::Float32);
    if (dt == DType::Bool || is_complex(dt))
        throw TypeError(std::string("arange: unsupported dtype ") + dtype_name(dt));
    if (step.c.real() == 0.0) throw ValueError("arange: step must be non-zero");

    int64_t n;
    if (ints) {
        // In 128 bits: the span of two int64 bounds, and the rounding up, may not fit in 64.
        const __int128 span = __int128(end.i) - start.i, st = step.i;
        // Division rounded up, for either sign of the step: 0 to 10 by 3 gives (10 + 3 - 1) / 3 =
        // 4 values, 10 to 0 by -3 gives (-10 - 3 + 1) / -3 = 4. A step pointing away from end
        // gives none.
        const __int128 count = span == 0 || (span > 0) != (st > 0) ? 0 : (span + st + (st > 0 ? -1 : 1)) / st;
        if (count > INT64_MAX) throw ValueError("arange: too many values (the bounds are too far apart for the step)");
        n = int64_t(count);
    } else {
        // From 0 to 1 by 0.3 the quotient is 3.33, so 4 values. It is negative when the step
        // points away from end, and the result is then empty.
        const double len = std::ceil((end.c.real() - start.c.real()) / step.c.real());
        if (!std::isfinite(len)) throw ValueError("arange: bounds must be finite");
        // Casting a double of 2**63 or more to int64 is undefined, so this test must precede the
        // cast.
        if (len >= 0x1p63) throw ValueError("arange: too many values (the bounds are too far apart for the step)");
        n = len > 0 ? int64_t(len) : 0;
    }
    Tensor out = empty({n}, dt, device);
    if (n == 0) return out;
    // The first and the last value must be representable.
    if (ints) {
        // The values run in one direction, so the first and last bound all the others and the loop
        // needs no checks.
        start.check_fits(dt);
        FillValue::of_int(int64_t(__int128(start.i) + __int128(n - 1) * step.i)).check_fits(dt);  // in [start, end)
    } else {
        start.check_fits(dt);
        FillValue::of_double(start.c.real() + double(n - 1) * step.c.real()).check_fits(dt);
    }
    dispatch<dtypes::Real>(dt, "arange", [&](auto tag) {
        using T = typename decltype(tag)::type;
        if (ints) {
            const int64_t a = start.i, s = step.i;
            // Every value lies in [start, end): the unsigned (wrapping) steps land on it exactly.
            write_indexed<T>(out,
                             [=](int64_t i) { return convert<T>(int64_t(uint64_t(a) + uint64_t(i) * uint64_t(s))); });
        } else {
            const double a = start.c.real(), s = step.c.real();
            write_indexed<T>(out, [=](int64_t i) { return convert<T>(a + double(i) * s); });
        }
    });
    return out;
}

namespace {
// linspace values in double, as numpy computes them: start + i * step, the
// last one exactly `end`.
template <class Map>
Tensor spaced(const char* op, double start, double end, int64_t n, DType dtype, int device, const Map& map) {
    check_count(n, op);
    if (dtype == DType::Bool) throw TypeError(std::string(op) + ": unsupported dtype bool");
    Tensor out = empty({n}, dtype, device);
    if (n == 0) return out;
    // A single value has no spacing; the step of 0 avoids a division by zero and the value is
    // start.
    const double step = n > 1 ? (end - start) / double(n - 1) : 0.0;
    if (is_integral(dtype, false)) {
        // The mapped ends are tested, since those are what gets stored: logspace with base 10 and
        // exponents 0 to 3 reaches 1000, too large for 8 bits although 3 would fit.
        FillValue::of_double(map(start)).check_fits(dtype);
        FillValue::of_double(map(end)).check_fits(dtype);
    }
    dispatch<dtypes::Numeric>(dtype, op, [&](auto tag) {
        using T = typename decltype(tag)::type;
        write_indexed<T>(out, [&](int64_t i) {
            // start + (n - 1) * step may round to a neighbour of end, so the last element takes
            // end itself.
            const double x = i == n - 1 && n > 1 ? end : start + double(i) * step;
            return convert<T>(map(x));
        });
    });
    return out;
}
}  // namespace

Tensor linspace(double start, double end, int64_t n, DType dtype, int device) {
    return spaced("linspace", start, end, n, dtype, device, [](double x) { return x; });
}

Tensor logspace(double start, double end, int64_t n, double base, DType dtype, int device) {
    return spaced("logspace", start, end, n, dtype, device, [base](double x) { return std::pow(base, x); });
}

Tensor eye(int64_t n, int64_t offset, DType dtype, int device) {
    check_count(n, "eye");
    Tensor out = zeros({n, n}, dtype, device);
    dispatch<dtypes::All>(dtype, "eye", [&](auto tag) {
        using T = typename decltype(tag)::type;
        T* p = out.data_as<T>();
        const T one = convert<T>(1);
        // Farther diagonals are empty; the clamp keeps -k and i + k defined.
        const int64_t k = std::clamp<int64_t>(offset, -n, n);
        // A negative k skips the first -k rows, which the diagonal does not cross. For n = 3, k =
        // 1 writes p[1] and p[5], and k = -1 writes p[3] and p[7].
        for (int64_t i = std::max<int64_t>(0, -k); i < n && i + k < n; ++i) p[i * n + i + k] = one;
    });
    return out;
}

}  // namespace tv
