// The group walk shared by the state-vector kernels (statevec.cpp: gates and
// their backward; adjoint.cpp: the adjoint sweep step).
//
// A gate on k target wires splits a row of 2^n amplitudes into 2^(n-k) groups
// of 2^k (the amplitudes that differ only in the target bits). Groups whose
// bases step evenly are visited as runs, so the inner loops stream over
// memory and the control test is made once per run.
//
// Everything here is inline code of the kernels, so it lives in a namespace of
// the instruction set it is compiled for (statevec_kernels.inc): a copy built
// for AVX2 has names of its own and can never stand in for the baseline one.
#pragma once

#include <algorithm>
#include <bit>
#include <complex>
#include <iterator>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <emmintrin.h>

#include "core/parallel.h"
#include "core/tensor.h"

#ifndef TV_SV_ISA
#define TV_SV_ISA base
#endif

namespace tv::sv {
inline namespace TV_SV_ISA {

// Complex product without the C99 NaN/inf recovery path of operator*.
template <class R>
inline std::complex<R> cmul(std::complex<R> a, std::complex<R> b) {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

// The name of an operation for an error message: a string, or a callable
// returning one, so that a name built per call (a gate's index, say) costs
// nothing unless a check fails.
template <class Name>
inline std::string op_text(const Name& op) {
    if constexpr (std::is_invocable_v<const Name&>) return op();
    else return std::string(op);
}

// Number of wires of a state whose first `lead` axes are batch axes
// ([B, 2, ..., 2] / [B, 2^n] for lead 1, [B, T, ...] for lead 2); raises for
// anything that is not such a state. `what` names it in the messages.
inline int64_t num_wires(const Tensor& s, const char* op, int64_t lead = 1, const char* what = "state") {
    auto bad = [&] {
        const std::string batch = lead == 1 ? "[B, " : "[B, T, ";
        return std::string(op) + ": the " + what + " must be " + batch + "2, ..., 2] or " + batch + "2^n], got " +
               shape_str(s.shape());
    };
    TV_CHECK(is_complex(s.dtype()), TypeError,
             std::string(op) + ": the " + what + " must be complex64 or complex128, got " + dtype_name(s.dtype()));
    TV_CHECK(s.dim() > lead, ValueError, bad());
    if (s.dim() == lead + 1) {
        const int64_t N = s.size(lead);
        TV_CHECK(N >= 1 && std::has_single_bit(uint64_t(N)), ValueError,
                 std::string(op) + ": a flattened " + what + " needs 2^n columns, got " + shape_str(s.shape()));
        return std::countr_zero(uint64_t(N));
    }
    for (int64_t d = lead; d < s.dim(); ++d) TV_CHECK(s.size(d) == 2, ValueError, bad());
    return s.dim() - lead;
}

// Every target and control wire in [0, n) and no wire twice (`op`: see op_text).
template <class Name>
inline void check_wires(const std::vector<int64_t>& targets, const std::vector<int64_t>& ctrls, int64_t n,
                        const Name& op) {
    for (const std::vector<int64_t>* ws : {&targets, &ctrls})
        for (int64_t w : *ws)
            TV_CHECK(w >= 0 && w < n, IndexError,
                     op_text(op) + ": wire " + std::to_string(w) + " out of range for " + std::to_string(n) + " wires");
    // A state has fewer than 64 wires (2^n amplitudes), so one bit per wire.
    uint64_t seen = 0;
    for (const std::vector<int64_t>* ws : {&targets, &ctrls})
        for (int64_t w : *ws) {
            TV_CHECK(!((seen >> w) & 1), ValueError, op_text(op) + ": target and control wires must be distinct");
            seen |= uint64_t(1) << w;
        }
}

// A list of integers held in place up to `Inline` of them, on the heap
// beyond: a plan is made per gate call and per gate of a run, and the gates
// circuits are made of need no allocation for it.
template <size_t Inline>
class SmallInts {
  public:
    SmallInts() = default;
    SmallInts(const SmallInts& o) { copy_from(o); }
    SmallInts(SmallInts&& o) noexcept : heap_(std::move(o.heap_)), size_(o.size_), cap_(o.cap_) {
        if (!heap_) std::copy_n(o.inline_, size_, inline_);
        o.size_ = 0, o.cap_ = Inline;
    }
    SmallInts& operator=(const SmallInts& o) {
        if (this != &o) copy_from(o);
        return *this;
    }
    SmallInts& operator=(SmallInts&& o) noexcept {
        if (this != &o) {
            heap_ = std::move(o.heap_), size_ = o.size_, cap_ = o.cap_;
            if (!heap_) std::copy_n(o.inline_, size_, inline_);
            o.size_ = 0, o.cap_ = Inline;
        }
        return *this;
    }

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    int64_t* data() { return heap_ ? heap_.get() : inline_; }
    const int64_t* data() const { return heap_ ? heap_.get() : inline_; }
    int64_t* begin() { return data(); }
    int64_t* end() { return data() + size_; }
    const int64_t* begin() const { return data(); }
    const int64_t* end() const { return data() + size_; }
    std::reverse_iterator<int64_t*> rbegin() { return std::reverse_iterator<int64_t*>(end()); }
    std::reverse_iterator<int64_t*> rend() { return std::reverse_iterator<int64_t*>(begin()); }
    std::reverse_iterator<const int64_t*> rbegin() const { return std::reverse_iterator<const int64_t*>(end()); }
    std::reverse_iterator<const int64_t*> rend() const { return std::reverse_iterator<const int64_t*>(begin()); }
    int64_t& operator[](size_t i) { return data()[i]; }
    int64_t operator[](size_t i) const { return data()[i]; }
    int64_t back() const { return data()[size_ - 1]; }

    void push_back(int64_t v) {
        if (size_ == cap_) reserve(2 * cap_);
        data()[size_++] = v;
    }
    void assign(size_t count, int64_t v) {
        size_ = 0;
        reserve(count);
        std::fill_n(data(), count, v);
        size_ = count;
    }
    void reserve(size_t count) {
        if (count <= cap_) return;
        std::unique_ptr<int64_t[]> grown(new int64_t[count]);
        std::copy_n(data(), size_, grown.get());
        heap_ = std::move(grown), cap_ = count;
    }

  private:
    void copy_from(const SmallInts& o) {
        size_ = 0;
        reserve(o.size_);
        std::copy_n(o.data(), o.size_, data());
        size_ = o.size_;
    }

    std::unique_ptr<int64_t[]> heap_;
    size_t size_ = 0, cap_ = Inline;
    int64_t inline_[Inline];
};

// Where a gate's amplitudes lie in a row of 2^n.
struct Plan {
    int64_t B = 0, N = 0, k = 0;
    SmallInts<8> tbits;  // target bit positions, ascending (zero bits inserted there)
    SmallInts<16> offs;  // offs[j]: index offset of matrix index j (targets[0] most significant)
    int64_t cmask = 0;           // control bits
    int64_t mixed = 0;           // control bits that vary inside a run (tested per group)
    int64_t run = 1;             // groups whose bases step evenly ...
    int64_t step = 1;            // ... by this much

    // `controls_in_runs`: a control bit that would cut the runs short (e.g. on
    // bit 0) may be kept inside the run and tested group by group (`mixed`);
    // a kernel that streams whole runs asks for runs without one.
    Plan(int64_t B_, int64_t n, const std::vector<int64_t>& targets, const std::vector<int64_t>& ctrls,
         bool controls_in_runs = true)
        : B(B_), N(int64_t(1) << n), k(int64_t(targets.size())) {
        int64_t tmask = 0;
        for (int64_t w : targets) {
            tbits.push_back(n - 1 - w);
            tmask |= int64_t(1) << (n - 1 - w);
        }
        for (int64_t w : ctrls) cmask |= int64_t(1) << (n - 1 - w);
        if (tbits.size() > 1) std::sort(tbits.begin(), tbits.end());
        // Target bits 0..c-1 make the step 2^c; the free bits from c up to the
        // next target/control bit vary along a run.
        int64_t c = 0, hi = 0;
        while (c < n && ((tmask >> c) & 1)) ++c;
        hi = c;
        while (hi < n && !(((tmask | cmask) >> hi) & 1)) ++hi;
        if (controls_in_runs && hi - c < 4 && hi < n && !((tmask >> hi) & 1)) {
            while (hi < n && !((tmask >> hi) & 1)) ++hi;
            mixed = cmask & ((int64_t(1) << hi) - 1);
        }
        step = int64_t(1) << c;
        run = int64_t(1) << (hi - c);
        offs.assign(size_t(1) << k, 0);
        for (size_t j = 0; j < offs.size(); ++j)
            for (int64_t t = 0; t < k; ++t)
                if ((j >> (k - 1 - t)) & 1) offs[j] |= int64_t(1) << (n - 1 - targets[size_t(t)]);
    }
    Plan(const Tensor& s, int64_t n, const std::vector<int64_t>& targets, const std::vector<int64_t>& ctrls)
        : Plan(s.size(0), n, targets, ctrls) {}

    int64_t groups() const { return N >> k; }  // per row
    int64_t base_of(int64_t g) const {
        for (int64_t b : tbits) g = ((g >> b) << (b + 1)) | (g & ((int64_t(1) << b) - 1));
        return g;
    }
    // Whether the group at flat index `at` inside a run is active (only the
    // `mixed` control bits vary along a run).
    bool active_at(int64_t at) const { return (at & mixed) == mixed; }
    // f(row, base, len, active) over the flat group range [fb, fe), run by run;
    // base is the flat index of the run's first group, the others follow at
    // multiples of `step`. `active` covers the controls outside the run.
    template <class F>
    void walk(int64_t fb, int64_t fe, const F& f) const {
        const int64_t G = groups(), outer = cmask & ~mixed;
        while (fb < fe) {
            const int64_t row = fb / G, gend = std::min(fe - row * G, G);
            for (int64_t g = fb - row * G; g < gend;) {
                const int64_t len = std::min(gend - g, run - (g & (run - 1)));
                const int64_t base = base_of(g);
                f(row, row * N + base, len, (base & outer) == outer);
                g += len;
            }
            fb = row * G + gend;
        }
    }
    template <class F>
    void parallel_walk(const F& f) const {
        const int64_t total = B * groups(), grain = std::max<int64_t>(1, kStateGrain >> k);
        // One thread's share asks the thread runtime nothing (and is far below the size streamed past the caches).
        if (total <= grain) return walk(0, total, f);
        parallel_for(0, total, grain,
                     [&](int64_t b, int64_t e) {
                         walk(b, e, f);
                         _mm_sfence();  // streamed stores are visible before the join
                     });
    }
};

}  // namespace TV_SV_ISA
}  // namespace tv::sv
