// Splitting work over threads. Kernels call parallel_for; small ranges run on
// the calling thread so tiny tensors pay nothing for threading.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

#include <sched.h>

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

// Fewest multiply-adds (or element operations of like cost) that pay for a
// thread of their own between two synchronisations: waking a thread and
// joining it, or one barrier of a team, costs a few microseconds, about what
// a core needs for this many. A team larger than its work pays for is
// slower, not faster: every extra thread adds to each join and shares less.
constexpr int64_t kThreadWork = int64_t(1) << 16;

// The team a region of `work` such operations between synchronisations pays
// for, when it splits into at most `parts` pieces: every thread at least
// kThreadWork, never more threads than the pool or the pieces.
inline int64_t threads_for_work(int64_t work, int64_t parts) {
    const int64_t by_work = std::max<int64_t>(1, work / kThreadWork);
    return std::max<int64_t>(1, std::min<int64_t>({int64_t(num_threads()), parts, by_work}));
}

// Every parallel region starts the whole pool of the runtime, whatever the
// number of threads its work pays for; the threads past that number only join
// it. The OpenMP runtime reshapes its pool whenever one region asks for
// another number of threads than the one before, and on a machine of many
// cores that costs more than most regions: two fills of 400k and 130k floats
// in turn took 0.5-4 ms at 15 threads against 20 us each alone.
inline int pool_threads() { return num_threads(); }

// The barrier of the threads of a team that do its work (not those of the
// pool that only join the region): a count of arrivals and a generation the
// last arrival advances. A waiter spins briefly, then yields its core.
class TeamBarrier {
public:
    explicit TeamBarrier(int64_t size) : size_(size) {}
    void wait() {
        const int64_t gen = generation_.value.load(std::memory_order_acquire);
        if (arrived_.value.fetch_add(1, std::memory_order_acq_rel) == size_ - 1) {
            arrived_.value.store(0, std::memory_order_relaxed);
            generation_.value.fetch_add(1, std::memory_order_release);
            return;
        }
        for (int spins = 0; generation_.value.load(std::memory_order_acquire) == gen; ++spins) {
            if (spins < 1024) {
#if defined(__x86_64__) || defined(__i386__)
                __builtin_ia32_pause();
#endif
            } else {
                sched_yield();
            }
        }
    }

private:
    struct alignas(64) Counter {
        std::atomic<int64_t> value{0};
    };
    Counter arrived_, generation_;
    int64_t size_;
};

// One thread of a team started by parallel_team.
struct Team {
    int64_t thread = 0, size = 1;
    TeamBarrier* barrier = nullptr;
    // Waits until every thread of the team has reached it; nothing on a team of one.
    void sync() const {
        if (size > 1) barrier->wait();
    }
};

// f(team) on every thread of one team of at most `threads` threads (one when
// already inside a parallel region). For work that synchronises many times
// (a recurrent layer's time steps): one team and a barrier per step instead
// of a team started and joined per step. f must not throw.
template <class F>
void parallel_team(int64_t threads, const F& f) {
    if (threads <= 1 || in_parallel_region()) {
        f(Team{});
        return;
    }
#ifdef _OPENMP
    const int pool = std::max<int>(pool_threads(), int(threads));
    int64_t size = 0;
    TeamBarrier* barrier = nullptr;
#pragma omp parallel num_threads(pool)
    {
        // The runtime may give fewer threads than asked: the team is what it gave, up to `threads`.
#pragma omp single
        {
            size = std::min<int64_t>(threads, omp_get_num_threads());
            barrier = new TeamBarrier(size);
        }
        const int64_t thread = omp_get_thread_num();
        if (thread < size) f(Team{thread, size, barrier});
    }
    delete barrier;
#else
    f(Team{});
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
#pragma omp parallel num_threads(std::max<int>(pool_threads(), int(nthreads)))
    {
        const int64_t tid = omp_get_thread_num();
        const int64_t nt = std::min<int64_t>(nthreads, omp_get_num_threads());
        const int64_t chunk = (n + nt - 1) / nt;
        const int64_t b = begin + tid * chunk;
        const int64_t e = std::min(end, b + chunk);
        if (tid < nt && b < e) f(b, e);
    }
#endif
}

// f(stage, begin, end, thread) over the items [0, counts[stage]) of every
// stage in turn, in one team of at most `max_threads` threads (thread < that
// team's size): each stage split into contiguous ranges as parallel_for
// splits (of at least grains[stage] items, so a stage with little work keeps
// to fewer threads), every item of a stage done before any of the next.
// For passes too short to fork and join a team each; a thread takes the same
// share of every stage, which keeps its part of the data in its own cache
// when the stages split the data alike.
template <class F>
void parallel_stages(const std::vector<int64_t>& counts, const std::vector<int64_t>& grains, int64_t max_threads,
                     const F& f) {
    auto shares = [&](size_t s) {
        return (counts[s] + std::max<int64_t>(grains[s], 1) - 1) / std::max<int64_t>(grains[s], 1);
    };
    int64_t most = 0;
    for (size_t s = 0; s < counts.size(); ++s) most = std::max(most, shares(s));
    parallel_team(std::min<int64_t>({num_threads(), max_threads, most}), [&](const Team& team) {
        for (size_t s = 0; s < counts.size(); ++s) {
            if (s > 0) team.sync();
            const int64_t used = std::min(team.size, shares(s));
            if (team.thread >= used) continue;
            const int64_t chunk = (counts[s] + used - 1) / used;
            const int64_t b = team.thread * chunk, e = std::min(counts[s], b + chunk);
            if (b < e) f(s, b, e, team.thread);
        }
    });
}

}  // namespace tv
