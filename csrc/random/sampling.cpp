#include "random/sampling.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/parallel.h"
#include "tensor/ops.h"
#include "random/random.h"

namespace tv {

namespace {

// Per-row filter settings.
struct Filter {
    int64_t top_k = 0;   // 0: off
    double top_p = 1.0;  // 1: off
    double min_p = 0.0;  // 0: off
};

// One threshold per row: the tensor's values when it has elements, else the scalar.
class Threshold {
public:
    Threshold(const char* op, const char* name, const Tensor& arr, double scalar, int64_t rows, bool integral)
        : scalar_(scalar) {
        if (!arr.defined() || arr.numel() == 0) return;
        if (arr.dim() != 1 || arr.size(0) != rows)
            throw ValueError(std::string(op) + ": " + name + " must hold one value per row, shape [" +
                             std::to_string(rows) + "], got " + shape_str(arr.shape()));
        if (integral ? !is_integral(arr.dtype(), false) : !is_floating(arr.dtype()))
            throw ValueError(std::string(op) + ": " + name + " must be " +
                             (integral ? "an integer tensor" : "a floating tensor") + ", got " +
                             dtype_name(arr.dtype()));
        values_ = contiguous(cast(arr, DType::Float64));
    }
    double operator()(int64_t row) const { return values_.defined() ? values_.data_as<double>()[row] : scalar_; }
    // Each value, checked against `ok` (a NaN fails every range).
    template <class Ok>
    void check(const char* op, const char* name, const char* range, int64_t rows, Ok ok) const {
        for (int64_t r = 0; r < (values_.defined() ? rows : 1); ++r) {
            const double v = (*this)(r);
            if (!ok(v))
                throw ValueError(std::string(op) + ": " + name + " must be " + range + ", got " + std::to_string(v));
        }
    }

private:
    double scalar_;
    Tensor values_;
};

constexpr int64_t kBlock = 64;  // the pick walks block sums, then one block

// Sums of the entries of x[0, n) at least `floor_incl` (and positive), per
// block of kBlock, into `blocks`; returns their total. Vectorised: the sums
// within a block are taken in M.
template <class T, class M>
double block_sums(const T* x, int64_t n, M floor_incl, std::vector<double>& blocks) {
    blocks.resize(size_t((n + kBlock - 1) / kBlock));
    double total = 0;
    for (int64_t b = 0; b * kBlock < n; ++b) {
        const int64_t e = std::min(n, (b + 1) * kBlock);
        M s = 0;
#pragma omp simd reduction(+ : s)
        for (int64_t i = b * kBlock; i < e; ++i) {
            const M v = M(x[i]);
            s += v >= floor_incl ? v : M(0);
        }
        blocks[size_t(b)] = double(s);
        total += double(s);
    }
    return total;
}

// Index of the entry of x (those >= floor_incl) where the running sum first
// exceeds target, walking the block sums first; the last positive eligible
// entry when rounding leaves the target at the very end.
template <class T, class M>
int64_t pick_blocked(const T* x, int64_t n, M floor_incl, const std::vector<double>& blocks, double target) {
    double cum = 0;
    int64_t last = -1;
    for (size_t b = 0; b < blocks.size(); ++b) {
        if (blocks[b] > 0) last = int64_t(b);
        if (cum + blocks[b] <= target) {
            cum += blocks[b];
            continue;
        }
        const int64_t e = std::min(n, int64_t(b + 1) * kBlock);
        int64_t hit = -1;
        for (int64_t i = int64_t(b) * kBlock; i < e; ++i) {
            const M v = M(x[i]);
            if (!(v >= floor_incl) || !(v > M(0))) continue;
            hit = i;
            cum += double(v);
            if (cum > target) return i;
        }
        if (hit >= 0) return hit;  // rounding between the block sum and its entries
    }
    for (int64_t i = std::min(n, (last + 1) * kBlock) - 1; i >= 0; --i)
        if (M(x[i]) >= floor_incl && M(x[i]) > M(0)) return i;
    return 0;
}

// Checks the row, returns false when it is invalid; sets its largest entry.
template <class T, class M>
bool check_row(const T* x, int64_t V, M& largest) {
    M mx = 0;
    int bad = 0;
    constexpr M inf = std::numeric_limits<M>::infinity();
#pragma omp simd reduction(max : mx) reduction(| : bad)
    for (int64_t i = 0; i < V; ++i) {
        const M v = M(x[i]);
        bad |= int(!(v >= M(0) && v < inf));  // also NaN
        mx = v > mx ? v : mx;
    }
    largest = mx;
    return !bad && mx > M(0);
}

// Count and sum of the entries of x[0, n) above `pivot` (the sum in blocks,
// as block_sums takes it, so that the two compare).
template <class T, class M>
void above(const T* x, int64_t n, M pivot, int64_t& count, double& mass) {
    int64_t c = 0;
    mass = 0;
    for (int64_t b0 = 0; b0 < n; b0 += kBlock) {
        const int64_t e = std::min(n, b0 + kBlock);
        M s = 0;
#pragma omp simd reduction(+ : c, s)
        for (int64_t i = b0; i < e; ++i) {
            const M v = M(x[i]);
            const bool up = v > pivot;
            c += up ? 1 : 0;
            s += up ? v : M(0);
        }
        mass += double(s);
    }
    count = c;
}

// Top-k / top-p by rejection against a rising pivot (see the header). The
// first round reads the row itself; later rounds the compacted candidates.
// -1 when the row's sum overflows.
template <class T, class M>
int64_t sample_top_k_top_p(const T* x, int64_t V, const Filter& f, const RandomCall& rc, int64_t row,
                           std::vector<double>& blocks, std::vector<M>& vals, std::vector<int64_t>& idx) {
    const double total = block_sums(x, V, M(0), blocks);
    if (!std::isfinite(total)) return -1;
    const bool use_k = f.top_k > 0 && f.top_k < V, use_p = f.top_p < 1.0;
    const double p_limit = f.top_p * total;
    auto passes = [&](int64_t count, double mass) {
        return (!use_k || count < f.top_k) && (!use_p || mass < p_limit);
    };
    int64_t j = pick_blocked(x, V, M(0), blocks, uniform_draw(rc, row, 0) * total);
    if (!use_k && !use_p) return j;
    M pivot = M(x[j]);
    bool rejected = false;  // whether the pending draw is known to fail
    if (!use_k) {
        // top-p alone mostly accepts the first draw: test before copying anything
        int64_t count;
        double mass;
        above(x, V, pivot, count, mass);
        if (passes(count, mass)) return j;
        rejected = true;
    }
    // The tokens above the pending draw become the candidates; their count
    // and (block) mass decide the pending draw, then the next one is made
    // among them. Branch-free compaction: every entry is written, those above advance.
    vals.resize(size_t(V));
    idx.resize(size_t(V));
    size_t kept = 0;
    for (int64_t i = 0; i < V; ++i) {
        const M v = M(x[i]);
        vals[kept] = v;
        idx[kept] = i;
        kept += v > pivot ? 1 : 0;
    }
    int64_t token = j;
    for (int64_t draw = 1;; ++draw) {
        const int64_t n = int64_t(kept);
        const double cand_mass = block_sums(vals.data(), n, M(0), blocks);
        if (!rejected && passes(n, cand_mass)) return token;
        // never empty here: the pending draw failed, so some token lies above it
        const int64_t pos = pick_blocked(vals.data(), n, M(0), blocks, uniform_draw(rc, row, draw) * cand_mass);
        token = idx[size_t(pos)];
        pivot = vals[size_t(pos)];
        rejected = false;
        kept = 0;
        for (int64_t i = 0; i < n; ++i) {
            const M v = vals[size_t(i)];
            vals[kept] = v;
            idx[kept] = idx[size_t(i)];
            kept += v > pivot ? 1 : 0;
        }
    }
}

template <class T, class M>
int64_t sample_min_p(const T* x, int64_t V, M largest, double min_p, const RandomCall& rc, int64_t row,
                     std::vector<double>& blocks) {
    const M threshold = M(double(largest) * min_p);
    const double mass = block_sums(x, V, threshold, blocks);
    if (!std::isfinite(mass)) return -1;
    return pick_blocked(x, V, threshold, blocks, uniform_draw(rc, row, 0) * mass);
}

// Runs `filter_of(row)` and the matching sampler over every row in parallel.
template <class FilterOf>
std::pair<Tensor, Tensor> sample_rows(const char* op, const Tensor& probs_in, bool min_p_mode,
                                      const FilterOf& filter_of) {
    if (probs_in.dim() != 2)
        throw ValueError(std::string(op) + ": probs must be 2-D [batch, vocab], got shape " +
                         shape_str(probs_in.shape()));
    const int64_t B = probs_in.size(0), V = probs_in.size(1);
    Tensor tokens = zeros({B}, DType::Int64), valid = zeros({B}, DType::Bool);
    return dispatch<dtypes::Floats>(probs_in.dtype(), op, [&](auto tag) {
        using T = typename decltype(tag)::type;
        using M = opmath_t<T>;
        const Tensor probs = contiguous(probs_in);
        const T* P = probs.data_as<T>();
        int64_t* out = tokens.data_as<int64_t>();
        bool* ok = valid.data_as<bool>();
        const RandomCall rc = next_random_call();
        parallel_for(0, B, std::max<int64_t>(1, kGrainSize / std::max<int64_t>(V, 1)), [&](int64_t r0, int64_t r1) {
            std::vector<double> blocks;
            std::vector<M> vals;
            std::vector<int64_t> idx;
            for (int64_t r = r0; r < r1; ++r) {
                const T* x = P + r * V;
                M largest;
                if (!check_row(x, V, largest)) continue;  // token 0, invalid
                const Filter f = filter_of(r);
                const int64_t token = min_p_mode ? sample_min_p(x, V, largest, f.min_p, rc, r, blocks)
                                                 : sample_top_k_top_p(x, V, f, rc, r, blocks, vals, idx);
                if (token < 0) continue;  // the probabilities' sum overflows: invalid
                out[r] = token;
                ok[r] = true;
            }
        });
        return std::pair{tokens, valid};
    });
}

// A (checked, non-negative) top_k as the filter takes it: a k beyond any
// vocabulary keeps everything, like 0.
int64_t as_top_k(double k) { return k < 0x1p62 ? int64_t(k) : 0; }

int64_t rows_of(const Tensor& probs) { return probs.dim() == 2 ? probs.size(0) : 0; }

Threshold top_k_threshold(const char* op, const Tensor& probs, const Tensor& arr, int64_t k) {
    const Threshold t(op, "top_k", arr, double(k), rows_of(probs), true);
    t.check(op, "top_k", ">= 0", rows_of(probs), [](double v) { return v >= 0; });
    return t;
}

Threshold top_p_threshold(const char* op, const Tensor& probs, const Tensor& arr, double p) {
    const Threshold t(op, "top_p", arr, p, rows_of(probs), false);
    t.check(op, "top_p", "in (0, 1]", rows_of(probs), [](double v) { return v > 0 && v <= 1; });
    return t;
}

void check_probs(const char* op, const Tensor& probs) {
    if (probs.dim() != 2)
        throw ValueError(std::string(op) + ": probs must be 2-D [batch, vocab], got shape " +
                         shape_str(probs.shape()));
}

}  // namespace

std::pair<Tensor, Tensor> top_k_top_p_sampling_from_probs(const Tensor& probs, const Tensor& top_k_arr,
                                                          int64_t top_k, const Tensor& top_p_arr, double top_p,
                                                          bool) {
    const char* op = "top_k_top_p_sampling_from_probs";
    check_probs(op, probs);
    const Threshold k = top_k_threshold(op, probs, top_k_arr, top_k), p = top_p_threshold(op, probs, top_p_arr, top_p);
    return sample_rows(op, probs, false, [&](int64_t r) {
        Filter f;
        f.top_k = as_top_k(k(r));
        f.top_p = p(r);
        return f;
    });
}

std::pair<Tensor, Tensor> top_k_sampling_from_probs(const Tensor& probs, const Tensor& top_k_arr, int64_t top_k,
                                                    bool) {
    const char* op = "top_k_sampling_from_probs";
    check_probs(op, probs);
    const Threshold k = top_k_threshold(op, probs, top_k_arr, top_k);
    return sample_rows(op, probs, false, [&](int64_t r) {
        Filter f;
        f.top_k = as_top_k(k(r));
        return f;
    });
}

std::pair<Tensor, Tensor> top_p_sampling_from_probs(const Tensor& probs, const Tensor& top_p_arr, double top_p,
                                                    bool) {
    const char* op = "top_p_sampling_from_probs";
    check_probs(op, probs);
    const Threshold p = top_p_threshold(op, probs, top_p_arr, top_p);
    return sample_rows(op, probs, false, [&](int64_t r) {
        Filter f;
        f.top_p = p(r);
        return f;
    });
}

std::pair<Tensor, Tensor> min_p_sampling_from_probs(const Tensor& probs, const Tensor& min_p_arr, double min_p,
                                                    bool) {
    const char* op = "min_p_sampling_from_probs";
    check_probs(op, probs);
    const Threshold m(op, "min_p", min_p_arr, min_p, rows_of(probs), false);
    m.check(op, "min_p", "in [0, 1]", rows_of(probs), [](double v) { return v >= 0 && v <= 1; });
    return sample_rows(op, probs, true, [&](int64_t r) {
        Filter f;
        f.min_p = m(r);
        return f;
    });
}

}  // namespace tv
