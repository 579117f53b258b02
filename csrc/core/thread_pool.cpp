#include "core/thread_pool.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <omp.h>
#ifdef __linux__
#include <linux/futex.h>
#include <sys/syscall.h>
#endif

namespace tv {

void sleep_on(WaitWord& w, uint32_t seen) {
#ifdef __linux__
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&w.value), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
#else
    if (w.value.load(std::memory_order_acquire) == seen) sched_yield();
#endif
}

void notify(WaitWord& w) {
    w.value.fetch_add(1, std::memory_order_seq_cst);
    if (w.sleepers.load(std::memory_order_seq_cst) == 0) return;
#ifdef __linux__
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&w.value), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
#endif
}

namespace {

thread_local bool t_in_region = false;

struct Worker {
    WaitWord wake;  // bumped once per job the worker is asked to join
    uint32_t first_seen = 0;
    std::atomic<bool> stop{false};
    pthread_t id{};
};

// The ticket of the open job: its generation, its size and whether it is open.
constexpr int kSizeBits = 11;
static_assert(kMaxThreads < (int64_t(1) << kSizeBits));
uint64_t ticket_of(uint64_t gen, int64_t size, bool open) {
    return gen << (kSizeBits + 1) | uint64_t(size) << 1 | uint64_t(open);
}

struct Pool {
    std::mutex mutex;  // held by the caller of a job, and while the size changes
    std::atomic<int> size{0};  // 0 until the default is taken
    int64_t started = 0;       // workers running, as indices 1..started
    std::unique_ptr<Worker[]> workers{new Worker[kMaxThreads]};

    uint64_t gen = 0;
    std::atomic<uint64_t> ticket{0};
    void (*body)(void*, int64_t, int64_t) = nullptr;
    void* ctx = nullptr;
    SharedJob* shared = nullptr;  // a helpers' job's
    bool team = false;
    std::atomic<int64_t> remaining{0};  // team threads still running their part
    WaitWord remaining_word;
    std::atomic<int64_t> entered{0};  // workers between reading the ticket and leaving the job
    WaitWord entered_word;
};

Pool* g_pool = nullptr;

void* worker_main(void* arg) {
    const int64_t w = reinterpret_cast<intptr_t>(arg);
    Pool& p = *g_pool;
    Worker& me = p.workers[size_t(w)];
    t_in_region = true;
    uint32_t seen = me.first_seen;
    uint64_t joined = 0;  // the last generation this worker ran a part of
    for (;;) {
        wait_until(me.wake, [&] { return me.wake.value.load(std::memory_order_acquire) != seen; });
        seen = me.wake.value.load(std::memory_order_acquire);
        if (me.stop.load(std::memory_order_acquire)) return nullptr;
        p.entered.fetch_add(1, std::memory_order_seq_cst);
        const uint64_t t = p.ticket.load(std::memory_order_seq_cst);
        const uint64_t gen = t >> (kSizeBits + 1);
        const int64_t size = int64_t(t >> 1) & ((int64_t(1) << kSizeBits) - 1);
        if ((t & 1) && gen != joined && w < size) {
            joined = gen;
            if (p.team) {
                p.body(p.ctx, w, size);
                if (p.remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) notify(p.remaining_word);
            } else {
                // Held, the job outlives the caller's wait: the helper leaves
                // the count the caller waits for before it runs body.
                auto* const body = p.body;
                void* const ctx = p.ctx;
                SharedJob* const shared = p.shared;
                shared->holders.fetch_add(1, std::memory_order_relaxed);
                if (p.entered.fetch_sub(1, std::memory_order_seq_cst) == 1) notify(p.entered_word);
                body(ctx, w, size);
                release(shared);
                continue;
            }
        }
        if (p.entered.fetch_sub(1, std::memory_order_seq_cst) == 1) notify(p.entered_word);
    }
}

// Starts workers until `count` run (or the system refuses one); the pool's mutex is held.
void start_workers(Pool& p, int64_t count) {
    // Workers take no signals: the interpreter handles them on its own threads.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    while (p.started < count) {
        const int64_t w = p.started + 1;
        Worker& wk = p.workers[size_t(w)];
        wk.stop.store(false, std::memory_order_relaxed);
        wk.first_seen = wk.wake.value.load(std::memory_order_relaxed);
        if (pthread_create(&wk.id, nullptr, worker_main, reinterpret_cast<void*>(intptr_t(w))) != 0) break;
        p.started = w;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void stop_workers(Pool& p, int64_t count) {
    while (p.started > count) {
        Worker& wk = p.workers[size_t(p.started)];
        wk.stop.store(true, std::memory_order_release);
        notify(wk.wake);
        pthread_join(wk.id, nullptr);
        --p.started;
    }
}

// A positive whole number, or 0.
int64_t parse_count(const char* text) {
    if (!text) return 0;
    int64_t v = 0;
    const char* d = text;
    for (; *d >= '0' && *d <= '9'; ++d) v = std::min<int64_t>(v * 10 + (*d - '0'), kMaxThreads);
    return d > text && *d == '\0' ? v : 0;
}

int default_size() {
    // OMP_NUM_THREADS as the OpenMP runtime (the one torch's threads use too) read it when it loaded.
    const char* omp = std::getenv("OMP_NUM_THREADS");
    if (omp && *omp) return int(std::clamp<int64_t>(omp_get_max_threads(), 1, kMaxThreads));
    int64_t cpus = 1;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) cpus = std::max(1, CPU_COUNT(&set));
    // The ranks an MPI launcher started on this node (MPICH's Hydra, Open MPI) share its CPUs.
    int64_t ranks = parse_count(std::getenv("MPI_LOCALNRANKS"));
    if (!ranks) ranks = parse_count(std::getenv("OMPI_COMM_WORLD_LOCAL_SIZE"));
    return int(std::clamp<int64_t>(cpus / std::max<int64_t>(ranks, 1), 1, kMaxThreads));
}

// A forked child has none of its parent's workers: it starts a pool of its
// own, of the same size, when it first needs one.
void after_fork_in_child() {
    Pool* fresh = new Pool;
    fresh->size.store(g_pool->size.load(std::memory_order_relaxed), std::memory_order_relaxed);
    g_pool = fresh;  // the parent's pool stays behind: its mutex may be held by a thread the child lacks
    t_in_region = false;
}

Pool& pool() {
    static const bool made = [] {
        g_pool = new Pool;  // never destroyed: workers sleep in it until the process ends
        pthread_atfork(nullptr, nullptr, after_fork_in_child);
        return true;
    }();
    (void)made;
    Pool& p = *g_pool;
    if (p.size.load(std::memory_order_acquire) == 0) {
        int expected = 0;
        p.size.compare_exchange_strong(expected, default_size(), std::memory_order_acq_rel);
    }
    return p;
}

}  // namespace

int num_threads() { return pool().size.load(std::memory_order_acquire); }

bool in_parallel_region() { return t_in_region; }

std::string thread_count_error(const std::string& got) {
    return "set_num_threads expects a whole number of threads from 1 to " + std::to_string(kMaxThreads) + ", got " +
           got;
}

void set_num_threads(int64_t n) {
    if (n < 1 || n > kMaxThreads) throw std::invalid_argument(thread_count_error(std::to_string(n)));
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    const int64_t had = p.started;
    start_workers(p, n - 1);
    if (p.started < n - 1) {
        stop_workers(p, had);
        throw std::runtime_error("set_num_threads: could not start " + std::to_string(n) + " threads");
    }
    stop_workers(p, n - 1);
    p.size.store(int(n), std::memory_order_release);
}

void release(SharedJob* job) {
    if (job->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete job;
}

bool run_job(int64_t members, bool team, void (*body)(void*, int64_t, int64_t), void* ctx, SharedJob* shared) {
    if (members <= 1 || t_in_region) return false;
    Pool& p = pool();
    // Helpers' work comes out the same on any number of threads, so while the
    // pool serves another caller its work runs on the calling thread; a team's
    // may not (its shares follow its size): it waits for the pool.
    std::unique_lock<std::mutex> lock(p.mutex, std::defer_lock);
    if (team)
        lock.lock();
    else if (!lock.try_lock())
        return false;
    const int64_t want = std::min<int64_t>(members, p.size.load(std::memory_order_relaxed));
    if (p.started < want - 1) start_workers(p, want - 1);
    const int64_t size = std::min<int64_t>(want, p.started + 1);
    if (size <= 1 || (team && size < members)) return false;
    p.body = body;
    p.ctx = ctx;
    p.shared = shared;
    p.team = team;
    p.remaining.store(size - 1, std::memory_order_relaxed);
    ++p.gen;
    p.ticket.store(ticket_of(p.gen, size, true), std::memory_order_seq_cst);
    for (int64_t w = 1; w < size; ++w) notify(p.workers[size_t(w)].wake);
    t_in_region = true;
    body(ctx, 0, size);
    t_in_region = false;
    if (team) wait_until(p.remaining_word, [&] { return p.remaining.load(std::memory_order_acquire) == 0; });
    // Closed: a helper arriving from now on leaves without touching the job.
    p.ticket.store(ticket_of(p.gen, size, false), std::memory_order_seq_cst);
    wait_until(p.entered_word, [&] { return p.entered.load(std::memory_order_seq_cst) == 0; });
    return true;
}

}  // namespace tv
