// The thread teams of the engine: static shares of iterations, the parallel
// loop, barriers for groups of threads, teams per item, and the keeping of
// the first failure of a region.
#include "pravol/Teams.hpp"

#include <omp.h>

#include <thread>

namespace pravol {
namespace internal {

// Computed here rather than left to the runtime's schedule, so that the split
// is the same with every OpenMP implementation.
IterationRange static_share(std::size_t n, std::size_t threads, std::size_t thread) {
    const std::size_t q = n / threads;
    const std::size_t e = n % threads;
    if (thread < e) {
        const std::size_t begin = thread * (q + 1);
        return {begin, begin + q + 1};
    }
    const std::size_t begin = thread * q + e;
    return {begin, begin + q};
}

namespace {

// Called inside a handler: keeps the exception if it is the region's first.
void keep_failure(std::exception_ptr& failure) noexcept {
#pragma omp critical
    {
        if (!failure) failure = std::current_exception();
    }
}

inline void pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// A few microseconds of spinning, then about a millisecond of giving the
// core away, then sleep: a round of the parallel sweep takes tens of
// microseconds when every member has its core, an initial matching seconds.
constexpr int kSpins = 256;
constexpr int kTurns = 4096;

}  // namespace

void parallel_for(std::size_t n, const std::function<void(std::size_t)>& body) {
    std::exception_ptr failure;
#pragma omp parallel
    {
        const IterationRange share = static_share(n, static_cast<std::size_t>(omp_get_num_threads()),
                                                  static_cast<std::size_t>(omp_get_thread_num()));
        for (std::size_t i = share.begin; i < share.end; ++i) {
            try {
                body(i);
            } catch (...) {
                keep_failure(failure);
            }
        }
    }
    if (failure) std::rethrow_exception(failure);
}

void Barrier::wait(std::size_t parties) noexcept {
    // Read before arriving: the generation cannot move on without us.
    const std::uint64_t generation = generation_.load(std::memory_order_acquire);
    if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == parties) {
        // Reset before the release, which the others acquire before they
        // arrive at the next barrier.
        arrived_.store(0, std::memory_order_relaxed);
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            generation_.store(generation + 1, std::memory_order_release);
        }
        wake_.notify_all();
        return;
    }
    for (int spin = 0; spin < kSpins; ++spin) {
        if (generation_.load(std::memory_order_acquire) != generation) return;
        pause();
    }
    // A member that is late has most often lost its core to another
    // process: the core is given away rather than spun on.
    for (int turn = 0; turn < kTurns; ++turn) {
        if (generation_.load(std::memory_order_acquire) != generation) return;
        std::this_thread::yield();
    }
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait(lock, [&] { return generation_.load(std::memory_order_acquire) != generation; });
}

void Team::fail() noexcept {
    keep_failure(failure_);
    // Published to the others by the barrier of that sync.
    const std::size_t leave = syncs_ + 1;
    std::size_t seen = shared_.leaveAfter.load(std::memory_order_relaxed);
    while (leave < seen && !shared_.leaveAfter.compare_exchange_weak(seen, leave, std::memory_order_relaxed)) {
    }
}

void parallel_teams(std::size_t n, const std::function<void(std::size_t, Team&)>& body) {
    std::exception_ptr failure;
    // Made before the region, where a failure to allocate propagates plainly.
    std::vector<std::unique_ptr<Team::Shared>> shared;
    if (n < static_cast<std::size_t>(omp_get_max_threads()))
        for (std::size_t i = 0; i < n; ++i) shared.push_back(std::make_unique<Team::Shared>());
#pragma omp parallel
    {
        const std::size_t threads = static_cast<std::size_t>(omp_get_num_threads());
        const std::size_t thread = static_cast<std::size_t>(omp_get_thread_num());
        if (n < threads && shared.size() == n) {
            std::size_t item = 0;
            IterationRange members = static_share(threads, n, 0);
            while (thread >= members.end) members = static_share(threads, n, ++item);
            Team team(*shared[item], thread - members.begin, members.end - members.begin, failure);
            team.guard([&] { body(item, team); });
        } else {
            Team::Shared alone;
            const IterationRange share = static_share(n, threads, thread);
            for (std::size_t i = share.begin; i < share.end; ++i) {
                alone.leaveAfter.store(std::numeric_limits<std::size_t>::max(), std::memory_order_relaxed);
                Team team(alone, 0, 1, failure);
                team.guard([&] { body(i, team); });
            }
        }
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace internal
}  // namespace pravol
