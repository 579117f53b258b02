/*
 * Fills tensors with random values and draws binomial counts, computing each value from a seed, a
 * call number and an element position rather than by advancing a shared sequence. A fill reads the
 * two global atomics once, before its threads start, and each element then builds a short-lived
 * Stream that turns those three numbers into a Philox key and counter. generate passes row-major
 * positions to the fills, so threads need no common generator state. The order of calls matters:
 * every fill or binomial call takes a call number and so shifts the values of the calls after it,
 * until set_random_seed returns the count to zero.
 */
#include "random/random.h"

#include <atomic>
#include <cmath>
#include <numbers>

#include "core/iterator.h"

namespace tv {

namespace {

// Generator state. The default seed is fixed so that runs are reproducible
// even without a call to set_random_seed.
std::atomic<uint64_t> g_seed{0x5eed5eedull};
std::atomic<uint64_t> g_calls{0};

// Philox4x32-10 (Salmon et al., "Parallel random numbers: as easy as 1, 2, 3").
struct Philox {
    uint32_t key[2];
    uint32_t ctr[4];

    // One round: words 0 and 2 are multiplied to 64 bits, the low halves are kept, and each high
    // half is mixed with a key word and an odd-numbered word. n0 and n2 are computed before any
    // write because they still need the old c[1] and c[3].
    static inline void round(uint32_t* c, const uint32_t* k) {
        constexpr uint32_t M0 = 0xD2511F53u, M1 = 0xCD9E8D57u;
        const uint64_t p0 = uint64_t(M0) * c[0];
        const uint64_t p1 = uint64_t(M1) * c[2];
        const uint32_t hi0 = uint32_t(p0 >> 32), lo0 = uint32_t(p0);
        const uint32_t hi1 = uint32_t(p1 >> 32), lo1 = uint32_t(p1);
        const uint32_t n0 = hi1 ^ c[1] ^ k[0], n2 = hi0 ^ c[3] ^ k[1];
        c[0] = n0;
        c[1] = lo1;
        c[2] = n2;
        c[3] = lo0;
    }

    // Works on copies of key and counter, so the same state yields the same block until the caller
    // moves the counter. The key is bumped after each round, so the first round uses it unchanged.
    void operator()(uint32_t out[4]) const {
        uint32_t c[4] = {ctr[0], ctr[1], ctr[2], ctr[3]};
        uint32_t k[2] = {key[0], key[1]};
        for (int r = 0; r < 10; ++r) {
            round(c, k);
            k[0] += 0x9E3779B9u;
            k[1] += 0xBB67AE85u;
        }
        for (int i = 0; i < 4; ++i) out[i] = c[i];
    }
};

// The stream of one element in one call: 4 x 32 random bits per block,
// blocks numbered by the draw index.
class Stream {
public:
    Stream(uint64_t seed, uint64_t call, int64_t index) {
        ph_.key[0] = uint32_t(seed);
        // The index, block and low call bits fill all four counter words, so the high call bits go
        // into the key.
        ph_.key[1] = uint32_t(seed >> 32) ^ uint32_t(call >> 32);
        ph_.ctr[0] = uint32_t(uint64_t(index));
        ph_.ctr[1] = uint32_t(uint64_t(index) >> 32);
        ph_.ctr[2] = 0;  // block
        ph_.ctr[3] = uint32_t(call);
    }
    // The next 4 x 32 bits.
    void block(uint32_t out[4]) {
        // The counter moves after the draw, so the first block is number 0. The words buffered for
        // next_u32 are left untouched.
        ph_(out);
        ++ph_.ctr[2];
    }
    uint32_t next_u32() {
        if (used_ == 4) {
            block(buf_);
            used_ = 0;
        }
        return buf_[used_++];
    }
    // Uniform in [0, 1) with 53 random bits.
    double uniform() {
        const uint64_t hi = next_u32(), lo = next_u32();
        // Dropping 11 of 64 bits leaves 53, which a double holds exactly, so the largest result is
        // 1 - 2^-53 and never rounds up to 1.
        return double(((hi << 32) | lo) >> 11) * 0x1.0p-53;
    }

private:
    Philox ph_;
    uint32_t buf_[4];
    // 4 means the buffer is used up, so the first next_u32 generates a block before reading buf_.
    int used_ = 4;
};

double to_unit(uint32_t hi, uint32_t lo) { return double(((uint64_t(hi) << 32) | lo) >> 11) * 0x1.0p-53; }
// 24 bits fit a float exactly; converting all 32 could round up to 1.0, and box_muller would then
// take the log of 0.
float to_unit_f(uint32_t x) { return float(x >> 8) * 0x1.0p-24f; }

// A new call number: each fill gets fresh streams.
uint64_t next_call() { return g_calls.fetch_add(1, std::memory_order_relaxed); }

// out[i] = gen(i) over t's elements in row-major order, multithreaded. A
// conjugated view stores conj(value) so that it reads `value`.
template <class T, class Gen>
void generate(const Tensor& t, const Gen& gen) {
    bool cj = false;
    if constexpr (is_complex_v<T>) cj = t.is_conj();
    StridedLoop loop(t, {});
    parallel_for(0, loop.numel, kGrainSize, [&](int64_t b, int64_t e) {
        // Row-major position of the current run's first element. It starts at b, not 0, because
        // each thread handles its own subrange, and it advances by n after each run.
        int64_t pos = b;
        loop.run_range(b, e, [&](char** p, const int64_t* st, int64_t n) {
            for (int64_t i = 0; i < n; ++i) {
                T v = gen(pos + i);
                if constexpr (is_complex_v<T>)
                    if (cj) v = std::conj(v);
                *reinterpret_cast<T*>(p[0] + i * st[0]) = v;
            }
            pos += n;
        });
    });
}

// Box-Muller: two independent standard normals from two uniforms.
template <class R>
void box_muller(R u1, R u2, R& z0, R& z1) {
    // u1 may be 0 but never 1, so taking the log of 1 - u1 keeps r finite.
    const R r = std::sqrt(R(-2) * std::log(R(1) - u1));  // 1 - u1 in (0, 1]
    const R a = R(2 * std::numbers::pi) * u2;
    z0 = r * std::cos(a);
    z1 = r * std::sin(a);
}

// Binomial draw for p <= 0.5.
// Small n*p: inversion (walks the CDF from 0). Otherwise Hormann's BTRS
// transformed rejection ("The generation of binomial random variates", 1993).
double binomial_draw(Stream& s, double n, double p) {
    const double q = 1.0 - p;
    if (n * p < 10.0) {
        // P(X = 0). With n*p < 10 and p <= 0.5 this stays above about 2^-20, so it cannot
        // underflow.
        const double qn = std::pow(q, n);
        const double r = p / q;
        double x = 0, px = qn, u = s.uniform();
        while (u > px) {
            u -= px;
            ++x;
            if (x > n) {  // rounding left some mass at the end: start again
                x = 0;
                px = qn;
                u = s.uniform();
                continue;
            }
            // Steps from P(x-1) to P(x). For n = 2, p = 0.5, u = 0.6: 0.6 > 0.25 leaves u = 0.35
            // and x = 1, px becomes 0.25 * 1 * 2 / 1 = 0.5, and 0.35 <= 0.5 returns 1.
            px *= r * (n - x + 1) / x;
        }
        return x;
    }
    const double spq = std::sqrt(n * p * q);
    const double b = 1.15 + 2.53 * spq;
    const double a = -0.0873 + 0.0248 * b + 0.01 * p;
    const double c = n * p + 0.5;
    const double v_r = 0.92 - 4.2 / b;
    const double alpha = (2.83 + 5.1 / b) * spq;
    const double lpq = std::log(p / q);
    // The most likely count, e.g. floor(101 * 0.3) = 30 for n = 100, p = 0.3. h holds the part of
    // its log probability that the final test compares against.
    const double m = std::floor((n + 1) * p);
    const double h = std::lgamma(m + 1) + std::lgamma(n - m + 1);
    for (;;) {
        const double u = s.uniform() - 0.5;
        double v = s.uniform();
        const double us = 0.5 - std::abs(u);
        const double k = std::floor((2 * a / us + b) * u + c);
        // Also catches u = -0.5, where us is 0 and the division makes k minus infinity.
        if (k < 0 || k > n) continue;
        // Quick acceptance that avoids the logarithms and lgamma calls below.
        if (us >= 0.07 && v <= v_r) return k;
        v = std::log(v * alpha / (a / (us * us) + b));
        // The right side is log(P(k) / P(m)); the factor n! cancels, so only the factorials of k,
        // m and their complements remain.
        if (v <= h - std::lgamma(k + 1) - std::lgamma(n - k + 1) + (k - m) * lpq) return k;
    }
}

}  // namespace

RandomCall next_random_call() { return {g_seed.load(), next_call()}; }

// Gives the same value as the k-th uniform() of a Stream with this seed, call and index, but
// without stepping through the earlier ones. For k = 5 it computes block 2 and uses words 2 and 3.
// The key and counter layout has to match Stream's constructor for this to hold.
double uniform_draw(const RandomCall& rc, int64_t index, int64_t k) {
    Philox ph;
    ph.key[0] = uint32_t(rc.seed);
    ph.key[1] = uint32_t(rc.seed >> 32) ^ uint32_t(rc.call >> 32);
    ph.ctr[0] = uint32_t(uint64_t(index));
    ph.ctr[1] = uint32_t(uint64_t(index) >> 32);
    ph.ctr[2] = uint32_t(uint64_t(k) >> 1);  // two draws per block
    ph.ctr[3] = uint32_t(rc.call);
    uint32_t out[4];
    ph(out);
    const int w = int(k & 1) * 2;
    return to_unit(out[w], out[w + 1]);
}

// Call numbers restart at 0, so repeating the same calls after the same seed repeats their values.
void set_random_seed(uint64_t seed) {
    g_seed.store(seed);
    g_calls.store(0);
}

uint64_t get_random_seed() { return g_seed.load(); }

void fill_uniform_(const Tensor& t, double lo, double hi) {
    const uint64_t seed = g_seed.load(), call = next_call();
    dispatch<dtypes::Inexact>(t.dtype(), "uniform fill", [&](auto tag) {
        using T = typename decltype(tag)::type;
        using R = real_t<T>;
        generate<T>(t, [&](int64_t i) -> T {
            uint32_t x[4];
            // One block is enough for either case: a complex element uses all four words, a real
            // one only the first two.
            Stream(seed, call, i).block(x);
            if constexpr (is_complex_v<T>)
                return T(R(lo + (hi - lo) * to_unit(x[0], x[1])), R(lo + (hi - lo) * to_unit(x[2], x[3])));
            else
                return convert<T>(lo + (hi - lo) * to_unit(x[0], x[1]));
        });
    });
}

void fill_normal_(const Tensor& t, double mean, double std, bool fast_math) {
    // Written as a negated comparison so that a NaN std is rejected too.
    if (!(std >= 0)) throw ValueError("normal fill: std must be >= 0, got " + std::to_string(std));
    const uint64_t seed = g_seed.load(), call = next_call();
    dispatch<dtypes::Inexact>(t.dtype(), "normal fill", [&](auto tag) {
        using T = typename decltype(tag)::type;
        using R = real_t<T>;
        if constexpr (is_complex_v<T>) {
            // Splits the variance between the parts: std = 2 gives each part a variance of 2,
            // adding up to 4.
            const double scale = std / std::numbers::sqrt2;
            generate<T>(t, [&](int64_t i) {
                uint32_t x[4];
                Stream(seed, call, i).block(x);
                double z0, z1;
                box_muller(to_unit(x[0], x[1]), to_unit(x[2], x[3]), z0, z1);
                return T(R(mean + scale * z0), R(scale * z1));
            });
        } else if (fast_math) {
            // Elements 2k and 2k+1 share one draw: the two outputs of Box-Muller.
            const float m = float(mean), s = float(std);
            generate<T>(t, [&](int64_t i) {
                uint32_t x[4];
                // Elements 6 and 7 both use stream 3 and take z0 and z1. Each recomputes the pair,
                // so a thread's range may start at an odd index.
                Stream(seed, call, i / 2).block(x);
                float z0, z1;
                box_muller(to_unit_f(x[0]), to_unit_f(x[1]), z0, z1);
                return convert<T>(m + s * ((i & 1) ? z1 : z0));
            });
        } else {
            generate<T>(t, [&](int64_t i) {
                uint32_t x[4];
                Stream(seed, call, i).block(x);
                double z0, z1;
                box_muller(to_unit(x[0], x[1]), to_unit(x[2], x[3]), z0, z1);
                // z1 is dropped, so each element depends on its own stream alone.
                return convert<T>(mean + std * z0);
            });
        }
    });
}

void fill_binary_(const Tensor& t, double threshold) {
    const uint64_t seed = g_seed.load(), call = next_call();
    dispatch<dtypes::All>(t.dtype(), "binary fill", [&](auto tag) {
        using T = typename decltype(tag)::type;
        const T one = convert<T>(1), zero = convert<T>(0);
        generate<T>(t, [&](int64_t i) {
            uint32_t x[4];
            Stream(seed, call, i).block(x);
            // The share of ones is about 1 - threshold: 0.3 gives roughly 70% ones, a threshold of
            // 0 or less gives all ones, and 1 or more all zeros.
            return to_unit(x[0], x[1]) >= threshold ? one : zero;
        });
    });
}

Tensor randn(const Shape& shape, double mean, double std, DType dtype, int device) {
    if (!is_inexact(dtype)) throw_unsupported_dtype("randn", dtype);
    Tensor t = empty(shape, dtype, device);
    fill_normal_(t, mean, std, false);
    return t;
}

Tensor randu(const Shape& shape, double lo, double hi, DType dtype, int device) {
    if (!is_inexact(dtype)) throw_unsupported_dtype("randu", dtype);
    Tensor t = empty(shape, dtype, device);
    fill_uniform_(t, lo, hi);
    return t;
}

Tensor binomial(const Tensor& counts, const Tensor& probs) {
    if (!is_floating(probs.dtype())) throw_unsupported_dtype("binomial (probs)", probs.dtype());
    if (!is_integral(counts.dtype(), false) && !is_floating(counts.dtype()))
        throw_unsupported_dtype("binomial (counts)", counts.dtype());
    Tensor out = empty(probs.shape(), probs.dtype(), probs.device());
    const Tensor n_t = cast(counts, DType::Float64);
    const Tensor p_t = cast(probs, DType::Float64);
    const uint64_t seed = g_seed.load(), call = next_call();
    // Threads only raise this flag and store 0 for the bad element; the error is thrown once,
    // after the loop.
    std::atomic<bool> bad{false};  // an invalid count or probability
    StridedLoop loop(out, {&n_t, &p_t});
    dispatch<dtypes::Floats>(out.dtype(), "binomial", [&](auto tag) {
        using T = typename decltype(tag)::type;
        parallel_for(0, loop.numel, kGrainSize, [&](int64_t b, int64_t e) {
            int64_t pos = b;
            loop.run_range(b, e, [&](char** p, const int64_t* st, int64_t len) {
                for (int64_t i = 0; i < len; ++i) {
                    const double n = std::trunc(*reinterpret_cast<const double*>(p[1] + i * st[1]));
                    const double pr = *reinterpret_cast<const double*>(p[2] + i * st[2]);
                    double k = 0;
                    if (!(n >= 0) || !(pr >= 0 && pr <= 1) || std::isinf(n)) {
                        bad.store(true, std::memory_order_relaxed);
                    } else if (n > 0 && pr > 0) {
                        Stream s(seed, call, pos + i);
                        // binomial_draw expects p <= 0.5, so above that the failures are drawn and
                        // subtracted: n = 10, pr = 0.9 draws with 0.1, and 2 failures give 8. At
                        // pr = 1 the draw is 0 and the result is n.
                        k = pr <= 0.5 ? binomial_draw(s, n, pr) : n - binomial_draw(s, n, 1 - pr);
                    }
                    *reinterpret_cast<T*>(p[0] + i * st[0]) = convert<T>(k);
                }
                pos += len;
            });
        });
    });
    if (bad.load()) throw ValueError("binomial: counts must be finite and >= 0 and probs in [0, 1]");
    return out;
}

}  // namespace tv
