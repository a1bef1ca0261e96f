// The thread teams of the engine: static shares of iterations, the cores a
// region may use, a parallel loop, barriers for groups of threads and teams
// of threads per item, each region keeping its first failure for the caller.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <string>

namespace pravol {
namespace internal {

// The iterations [begin, end) of thread `thread` of `threads` when n
// iterations are split statically: consecutive blocks, the first n mod
// threads threads taking one iteration more.
struct IterationRange {
    std::size_t begin;
    std::size_t end;
};
IterationRange static_share(std::size_t n, std::size_t threads, std::size_t thread);

// The cores that the process may run on: those of its affinity mask, or
// fewer where its control group sets a CPU quota. At least one.
std::size_t usable_cores();

// The CPU quota, rounded up to whole cores, of the control groups named in
// `groups` (the text of /proc/self/cgroup, version 1 or 2) under the
// hierarchy's folder `root`; 0 where none sets one.
std::size_t cgroup_cores(const std::string& groups, const std::string& root);

// Overrides of the regions' own choices, for tests: none changes a result.
struct TeamHooks {
    // Regions take OpenMP's default number of threads even beyond the usable
    // cores, and teams of any size on any amount of work.
    bool exactThreads = false;
    // Member `lateRank` of every team of two or more arrives late at every
    // `lateEvery`-th barrier that it passes, by `lateBy`, as a member whose
    // core another process holds would.
    std::size_t lateRank = std::numeric_limits<std::size_t>::max();
    std::size_t lateEvery = 1;
    std::chrono::microseconds lateBy{0};
};
// Set only while no region runs.
TeamHooks& team_hooks();

// Where the late member of the test hooks comes late: at every barrier, and
// where a member of a parallel sweep has claimed a chunk.
void come_late_here() noexcept;

// Runs body(begin, end) over blocks of [0, n) of `block` iterations (0: many
// more blocks than threads, at most 1024 iterations each) on the default team,
// no larger than the usable cores, each thread claiming the next block in
// turn, so that a thread that lost its core holds up no more than its block.
// A block whose body throws ends there; the first exception caught is kept
// and rethrown after the region, the threads finishing the remaining blocks
// meanwhile. In the child of a fork made by a thread that had run a region
// on several threads, every region runs on the one thread that the child
// has.
void parallel_blocks(std::size_t n, std::size_t block, const std::function<void(std::size_t, std::size_t)>& body);

// parallel_blocks with the default blocks, calling body(i) for each i: an
// iteration that throws ends only itself.
void parallel_for(std::size_t n, const std::function<void(std::size_t)>& body);

// A pause of a spinning waiter, which leaves the core's other thread and the
// memory bus a moment.
inline void spin_pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// The threads that sleep until a word that other threads publish moves on,
// as waiters that have spun long enough do. A sleeper counts itself, under
// the lock, before it looks at the word: either the publisher, which looks
// at the count after its store, sees it counted, or the sleeper sees the new
// word; and the lock then waits until the counted sleeper sleeps.
class Sleepers {
public:
    // Sleeps until moved(), which reads the word in sequential consistency.
    template <class Moved>
    void sleep_until(Moved&& moved) noexcept {
        std::unique_lock<std::mutex> lock(mutex_);
        count_.fetch_add(1, std::memory_order_seq_cst);
        wake_.wait(lock, [&] { return moved(); });
        count_.fetch_sub(1, std::memory_order_relaxed);
    }
    // Called after the word's store in sequential consistency.
    void wake() noexcept {
        if (count_.load(std::memory_order_seq_cst) == 0) return;
        { const std::lock_guard<std::mutex> lock(mutex_); }
        wake_.notify_all();
    }

private:
    alignas(64) std::atomic<std::uint32_t> count_{0};
    std::mutex mutex_;
    std::condition_variable wake_;
};

// A barrier for a group of threads of one parallel region, which the
// region's own barrier (all of its threads) cannot be. A waiter spins for
// a while and then sleeps. The spin adapts: it lengthens while the group
// keeps arriving within it and shortens where most waits outlast it, since
// a member that keeps coming late has most often lost its core, and a
// spinning waiter would then keep a core that the scheduler could give it;
// with more threads in the engine's regions than usable cores it stays
// short. The same number of parties must be passed by every thread of the
// group.
class Barrier {
public:
    void wait(std::size_t parties) noexcept;

private:
    // Each on a line of its own: the waiters poll the generation, which
    // writes to the others would take from their caches.
    alignas(64) std::atomic<std::size_t> arrived_{0};
    alignas(64) std::atomic<std::uint64_t> generation_{0};
    std::atomic<std::int64_t> spinNanoseconds_{0};  // 0: not adapted yet; written only when it changes
    static constexpr std::int64_t longestSpin_ = 200000;  // nanoseconds
    Sleepers sleepers_;
};

// The threads that serve one item of parallel_teams; one object per member.
class Team {
public:
    struct Shared {
        Barrier barrier;
        // The number of syncs after which every member leaves: one past the
        // syncs that the first failing member had passed.
        std::atomic<std::size_t> leaveAfter{std::numeric_limits<std::size_t>::max()};
    };
    Team(Shared& shared, std::size_t rank, std::size_t size, std::exception_ptr& failure)
        : shared_(shared), rank_(rank), size_(size), failure_(failure) {}
    std::size_t rank() const { return rank_; }
    std::size_t size() const { return size_; }
    // Waits for every member of the team.
    void sync() noexcept {
        shared_.barrier.wait(size_);
        ++syncs_;
    }
    // Runs work; an exception is kept if it is the region's first and marks
    // the team failed from its member's next sync on. Members check failed()
    // after each sync and leave together, so that nobody waits for a member
    // that has given up; a failure after that sync, which a member may
    // already see, counts only from the sync after it. The callable is taken
    // as it is: wrapping it could allocate, and fail, before the handler.
    template <class Work>
    void guard(Work&& work) noexcept {
        try {
            work();
        } catch (...) {
            fail();
        }
    }
    bool failed() const noexcept { return shared_.leaveAfter.load(std::memory_order_relaxed) <= syncs_; }

private:
    // Called inside a handler: keeps the exception and marks the team failed.
    void fail() noexcept;

    Shared& shared_;
    std::size_t rank_;
    std::size_t size_;
    std::exception_ptr& failure_;
    std::size_t syncs_ = 0;
};

// Runs body(i, team) for i in [0, n) on the default team of threads, no
// larger than the usable cores, nor than n * largestTeam (the most members
// that one item's work gains from). With more threads than items, the
// threads are split into n teams by static_share of the threads over the
// items (consecutive threads, the first teams one thread larger), and every
// member of item i's team calls body(i, team); otherwise each thread takes
// its static_share of the items alone, in teams of one. The first exception
// kept is rethrown after the region; the other teams and items go on
// meanwhile. Members must pass the same syncs until they leave together:
// whatever can throw between two syncs runs in guard.
void parallel_teams(std::size_t n, const std::function<void(std::size_t, Team&)>& body,
                    std::size_t largestTeam = std::numeric_limits<std::size_t>::max());

}  // namespace internal
}  // namespace pravol
