// Splitting work over threads. Kernels call parallel_for; small ranges run on
// the calling thread so tiny tensors pay nothing for threading.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/thread_pool.h"

namespace tv {

// Below this many elements an elementwise loop stays on one thread.
constexpr int64_t kGrainSize = 32768;

// Below this many amplitudes per thread a state-vector pass (one gate over the
// state) stays on one thread. A gate streams a few bytes per amplitude, so a
// thread's share must outweigh waking the others and joining them: at 16
// qubits a gate takes ~30 us, no more than the wake-up and join of a team.
constexpr int64_t kStateGrain = int64_t(1) << 16;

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

// The barrier of a team: a count of arrivals and a generation the last
// arrival advances. A waiter spins briefly, then sleeps until the last arrives.
class TeamBarrier {
public:
    explicit TeamBarrier(int64_t size) : size_(size) {}
    void wait() {
        const int64_t gen = generation_.load(std::memory_order_acquire);
        if (arrived_.fetch_add(1, std::memory_order_acq_rel) == size_ - 1) {
            arrived_.store(0, std::memory_order_relaxed);
            generation_.fetch_add(1, std::memory_order_seq_cst);
            notify(word_);
            return;
        }
        wait_until(word_, [&] { return generation_.load(std::memory_order_acquire) != gen; });
    }

private:
    alignas(64) std::atomic<int64_t> arrived_{0};
    alignas(64) std::atomic<int64_t> generation_{0};
    WaitWord word_;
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

// f(team) on every thread of one team of min(threads, the pool) threads (one
// when already inside a parallel region). For work that synchronises many
// times (a recurrent layer's time steps): one team and a barrier per step
// instead of a team started and joined per step. f must not throw.
template <class F>
void parallel_team(int64_t threads, const F& f) {
    threads = std::min<int64_t>(threads, num_threads());
    if (threads > 1 && !in_parallel_region()) {
        TeamBarrier barrier(threads);
        struct Job {
            const F& f;
            TeamBarrier& barrier;
        } job{f, barrier};
        auto body = [](void* ctx, int64_t thread, int64_t size) {
            Job& j = *static_cast<Job*>(ctx);
            j.f(Team{thread, size, &j.barrier});
        };
        if (run_job(threads, true, body, &job, nullptr)) return;
    }
    f(Team{});
}

namespace detail {

// g(stage, chunk, thread) once for every chunk of every stage, the stages in
// turn, on at most `team` threads. The chunks are fixed before any runs, so
// what each computes does not depend on which thread runs it: a thread takes
// its own chunk of a stage (the one numbered as the thread, whose data it
// likely holds from the stage before) and then any other no thread has
// taken. A thread that is late, its core taken by another process, thus
// delays the others by no more than their own chunk's time: they do its share.
template <class G>
void run_chunks(int64_t stages, const int64_t* chunks, int64_t team, const G& g) {
    int64_t width = 0;
    for (int64_t s = 0; s < stages; ++s) width = std::max(width, chunks[s]);
    // Held by every helper that joins (see SharedJob): only a helper that
    // has taken a chunk, while the caller waits for it, calls g.
    struct Job : SharedJob {
        const G& g;
        std::vector<int64_t> chunks;
        int64_t stages, width;
        std::unique_ptr<std::atomic<uint8_t>[]> taken;
        std::unique_ptr<std::atomic<int64_t>[]> done;
        WaitWord word;
        Job(const G& g_, const int64_t* c, int64_t st, int64_t w)
            : g(g_), chunks(c, c + st), stages(st), width(w),
              taken(new std::atomic<uint8_t>[size_t(st * w)]()), done(new std::atomic<int64_t>[size_t(st)]()) {}
    };
    Job* job = new Job(g, chunks, stages, width);
    auto body = [](void* ctx, int64_t thread, int64_t) {
        Job& j = *static_cast<Job*>(ctx);
        for (int64_t s = 0; s < j.stages; ++s) {
            const int64_t n = j.chunks[s];
            std::atomic<uint8_t>* taken = j.taken.get() + s * j.width;
            auto complete = [&] { return j.done[s].load(std::memory_order_acquire) == n; };
            auto run = [&](int64_t c) {
                if (taken[c].load(std::memory_order_relaxed) || taken[c].exchange(1, std::memory_order_acq_rel)) return;
                j.g(s, c, thread);
                if (j.done[s].fetch_add(1, std::memory_order_acq_rel) + 1 == n) notify(j.word);
            };
            // A thread with a chunk of the stage takes the others' only once
            // they are later than its own took: an owner a little late does
            // its chunk sooner than a second thread would after its own.
            if (thread < n) {
                const auto start = std::chrono::steady_clock::now();
                run(thread);
                const auto now = std::chrono::steady_clock::now(), until = now + (now - start);
                while (!complete() && std::chrono::steady_clock::now() < until)
                    for (int i = 0; i < 16 && !complete(); ++i) cpu_pause();
                for (int64_t k = 1; k < n; ++k) run((thread + k) % n);
            }
            // Every thread but the caller may leave once the last stage is taken.
            if (s + 1 < j.stages || thread == 0) wait_until(j.word, complete);
        }
    };
    const bool ran = team > 1 && run_job(team, false, body, job, job);
    release(job);
    if (ran) return;
    for (int64_t s = 0; s < stages; ++s)
        for (int64_t c = 0; c < chunks[s]; ++c) g(s, c, 0);
}

}  // namespace detail

// f(begin, end) over [begin, end) in contiguous chunks of at least `grain`,
// as many as the pool has threads (fewer when the range is short).
template <class F>
void parallel_for(int64_t begin, int64_t end, int64_t grain, const F& f) {
    const int64_t n = end - begin;
    if (n <= 0) return;
    const int64_t nthreads = std::min<int64_t>(num_threads(), (n + grain - 1) / std::max<int64_t>(grain, 1));
    if (nthreads <= 1 || in_parallel_region()) {
        f(begin, end);
        return;
    }
    const int64_t chunk = (n + nthreads - 1) / nthreads, parts = (n + chunk - 1) / chunk;
    detail::run_chunks(1, &parts, nthreads, [&](int64_t, int64_t c, int64_t) {
        f(begin + c * chunk, std::min(end, begin + (c + 1) * chunk));
    });
}

// f(stage, begin, end, thread) over the items [0, counts[stage]) of every
// stage in turn, on at most `max_threads` threads (thread < that count): each
// stage split into contiguous ranges as parallel_for splits (of at least
// grains[stage] items, so a stage with little work keeps to fewer ranges),
// every item of a stage done before any of the next. For passes too short to
// fork and join a team each; a thread takes the same share of every stage
// when it can, which keeps its part of the data in its own cache when the
// stages split the data alike.
template <class F>
void parallel_stages(const std::vector<int64_t>& counts, const std::vector<int64_t>& grains, int64_t max_threads,
                     const F& f) {
    auto shares = [&](size_t s) {
        return (counts[s] + std::max<int64_t>(grains[s], 1) - 1) / std::max<int64_t>(grains[s], 1);
    };
    int64_t most = 0;
    for (size_t s = 0; s < counts.size(); ++s) most = std::max(most, shares(s));
    const int64_t team = in_parallel_region() ? 1 : std::min<int64_t>({num_threads(), max_threads, most});
    std::vector<int64_t> used(counts.size()), chunk(counts.size());
    for (size_t s = 0; s < counts.size(); ++s) {
        used[s] = std::min(std::max<int64_t>(team, 1), shares(s));
        chunk[s] = used[s] ? (counts[s] + used[s] - 1) / used[s] : 0;
    }
    detail::run_chunks(int64_t(counts.size()), used.data(), team, [&](int64_t s, int64_t c, int64_t thread) {
        const int64_t b = c * chunk[size_t(s)], e = std::min(counts[size_t(s)], b + chunk[size_t(s)]);
        if (b < e) f(size_t(s), b, e, thread);
    });
}

}  // namespace tv
