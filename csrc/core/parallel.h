// Splitting work over threads. Kernels call parallel_for; small ranges run on
// the calling thread so tiny tensors pay nothing for threading.
#pragma once

#include <algorithm>
#include <cstdint>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace tv {

// Below this many elements an elementwise loop stays on one thread.
constexpr int64_t kGrainSize = 32768;

// Below this many amplitudes per thread a state-vector pass (one gate over the
// state) stays on one thread. A gate streams a few bytes per amplitude, so a
// thread's share must outweigh waking the others and joining them: at 16
// qubits a gate takes ~30 us, no more than the wake-up and join of a team.
constexpr int64_t kStateGrain = int64_t(1) << 16;

inline int num_threads() {
#ifdef _OPENMP
    return omp_get_max_threads();
#else
    return 1;
#endif
}

inline bool in_parallel_region() {
#ifdef _OPENMP
    return omp_in_parallel();
#else
    return false;
#endif
}

// f(begin, end) over [begin, end) in contiguous chunks of at least `grain`.
template <class F>
void parallel_for(int64_t begin, int64_t end, int64_t grain, const F& f) {
    const int64_t n = end - begin;
    if (n <= 0) return;
    int64_t nthreads = std::min<int64_t>(num_threads(), (n + grain - 1) / std::max<int64_t>(grain, 1));
    if (nthreads <= 1 || in_parallel_region()) {
        f(begin, end);
        return;
    }
#ifdef _OPENMP
#pragma omp parallel num_threads(int(nthreads))
    {
        const int64_t tid = omp_get_thread_num();
        const int64_t nt = omp_get_num_threads();
        const int64_t chunk = (n + nt - 1) / nt;
        const int64_t b = begin + tid * chunk;
        const int64_t e = std::min(end, b + chunk);
        if (b < e) f(b, e);
    }
#endif
}

}  // namespace tv
