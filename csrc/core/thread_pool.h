// The core's pool of worker threads and the waiting its jobs use.
//
// A waiting thread spins for a while, and then sleeps in the kernel until it
// is woken; it stops spinning at once when it finds it was put aside for
// another thread on its core. A thread that keeps spinning (or yielding)
// stays runnable: on a core shared with another busy process it then runs
// only in turn with that process, a scheduler slice of milliseconds at a
// time, and every join of a team waits for its slowest turn. A thread that
// sleeps has used less than its share, and the scheduler runs it soon after
// it is woken. The work of a job is cut before it starts and taken by the
// threads that run, so one whose turn is late delays nobody.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace tv {

// Most threads the pool takes (set_num_threads refuses more).
constexpr int64_t kMaxThreads = 1024;

// Threads the parallel kernels use, the calling thread among them. Until
// set_num_threads is called: OMP_NUM_THREADS when it holds a positive count,
// otherwise the CPUs of the process's affinity divided among the ranks an MPI
// launcher started on this node.
int num_threads();

// Sets the pool's size for the calls that follow (whole numbers 1..kMaxThreads:
// std::invalid_argument otherwise). Waits for a job running on the pool to end.
// When the threads cannot be started, throws std::runtime_error and keeps the
// size it had.
void set_num_threads(int64_t n);
// Its message for a count outside that range (`got`: the count as written).
std::string thread_count_error(const std::string& got);

// Whether the calling thread runs a part of a pool job (nested work then stays on it).
bool in_parallel_region();

// A word threads wait on until some condition holds; whoever makes it hold
// calls notify(word) afterwards.
struct alignas(64) WaitWord {
    std::atomic<uint32_t> value{0};
    std::atomic<uint32_t> sleepers{0};
};

void notify(WaitWord& w);
void sleep_on(WaitWord& w, uint32_t seen);  // returns once w.value may differ from seen

// How long a waiter spins before it sleeps: past the gap between the back to
// back jobs of a kernel, and between the gates a circuit calls one by one from
// Python, so that an idle machine's pool does not sleep between them: an
// adjoint gradient at 16 qubits, whose gates run on one thread for ~2 ms
// before the sweep's threads are wanted, lost 10-50 % at 1 ms, none at 3; a
// 50 us spin cost an LSTM step 10-20 %. Longer spins cost more beside busy
// processes (8 ms: the gradient slower than on one thread).
constexpr std::chrono::nanoseconds kSpin{3'000'000};
// A spinner that finds this much time gone between two looks at the clock was
// put aside for another thread on its core: the core is contended, and it
// sleeps at once rather than take turns with that thread.
constexpr std::chrono::nanoseconds kPutAside{50'000};

inline void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Returns once done() holds: spins for kSpin (less when put aside), then sleeps on w.
template <class Done>
void wait_until(WaitWord& w, const Done& done) {
    if (done()) return;
    auto last = std::chrono::steady_clock::now();
    const auto until = last + kSpin;
    for (int i = 1;; ++i) {
        cpu_pause();
        if (done()) return;
        if (i % 64 == 0) {
            const auto now = std::chrono::steady_clock::now();
            if (now > until || now - last > kPutAside) break;
            last = now;
        }
    }
    for (;;) {
        const uint32_t seen = w.value.load(std::memory_order_seq_cst);
        w.sleepers.fetch_add(1, std::memory_order_seq_cst);
        if (done()) {
            w.sleepers.fetch_sub(1, std::memory_order_relaxed);
            return;
        }
        sleep_on(w, seen);
        w.sleepers.fetch_sub(1, std::memory_order_relaxed);
        if (done()) return;
    }
}

// The state of a helpers' job, held by its caller and by every helper that
// joins it, and deleted by the last to let go (release): the caller's call
// then need not wait for a helper still inside the job once its work is done
// (one put aside by the scheduler there would hold the caller up for a time
// slice of another process).
struct SharedJob {
    std::atomic<int64_t> holders{1};
    virtual ~SharedJob() = default;
};
void release(SharedJob* job);

// Runs body(ctx, thread, size) on `size` threads of the pool, the caller as
// thread 0, size at most `members` (fewer when the pool has fewer threads).
// A team job (`team`, `shared` null) runs every thread 0..size-1 once, each
// on a thread of its own, so they may wait for each other; it returns once
// all have returned. Otherwise the threads other than the caller are helpers
// that may come late or never, each holding `shared` (see SharedJob) while
// it runs body: body itself sees to it that the caller's call returns only
// once the job's work is done, touching nothing but `shared` afterwards, and
// a helper that arrives after that no longer calls body. Returns false,
// having run nothing, when size would be 1, when a team cannot have all
// `members` threads, or when a helpers' job finds the pool running another
// caller's job: the caller then does the work alone.
bool run_job(int64_t members, bool team, void (*body)(void*, int64_t, int64_t), void* ctx, SharedJob* shared);

}  // namespace tv
