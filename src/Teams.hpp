// The engine's threads, internal to the library (docs/threads.md says how
// they work): the usable cores, the calls' cores, static shares of
// iterations, the loops, barriers, and teams of threads per item, each
// region keeping its first failure for the caller.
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

// Overrides of the engine's own choices, for tests: none changes a result.
struct TeamHooks {
    // The usable cores, where not 0. Set above the threads that the calls
    // ask for, no call waits for a core and every region is granted all its
    // threads at its start.
    std::size_t cores = 0;
    // The tracers per member of a realization's team, where not 0: 1 gives
    // teams of any size on a small catalogue.
    std::size_t tracersPerMember = 0;
    // Called by every member at each sync of its team and where a member of
    // a parallel sweep has claimed a chunk: a test may hold the thread there,
    // as another process that holds its core would.
    void (*arrive)() = nullptr;
    // How long a call waits for a core before it asks a region for one back
    // (CoreSeat); negative: the engine's own while.
    std::chrono::microseconds patience{-1};
};
// Set only while no region runs.
TeamHooks& team_hooks();

// Where the test hooks may hold a member: at every sync, and where a member
// of a parallel sweep has claimed a chunk.
inline void come_late_here() noexcept {
    if (void (*arrive)() = team_hooks().arrive) arrive();
}

// Whether the calling thread runs the work of a parallel region.
bool in_parallel_region() noexcept;

class Member;

// What the calling thread is to the engine's regions: seated, a member.
struct ThreadRole {
    Member* member = nullptr;  // of the region whose work it runs, if any
};

// The call's core: one of the usable cores, held for the calling thread
// while the seat lives, unless the thread holds one already. Calls wait
// here in the order they came; the regions that a call runs start from its
// core and grow into the cores left free. A call that has waited a while
// (the pool's patience) asks a region for a core back, which one of its
// threads gives back between two pieces (docs/threads.md).
class CoreSeat {
public:
    CoreSeat();
    ~CoreSeat();
    CoreSeat(const CoreSeat&) = delete;
    CoreSeat& operator=(const CoreSeat&) = delete;

private:
    ThreadRole role_;
    bool held_ = false;
    std::uint64_t generation_ = 0;  // of the process: a forked child holds no seat of its parent
};

struct RegionState;

// A thread's part in a parallel region: the calling thread is member 0,
// the threads that the region is granted at its start and later take the
// next numbers.
class Member {
public:
    Member(RegionState& region, std::size_t id) noexcept : region_(&region), id_(id) {}
    std::size_t id() const noexcept { return id_; }
    // The members that the region started with, numbered from 0, and the
    // threads that it has been granted so far with its caller.
    std::size_t starters() const noexcept;
    std::size_t granted() const noexcept;
    // Whether the member is to give its core back, now, between two pieces,
    // to a call that waits for one: true for one member per request, which
    // then leaves the region. Never the caller, which holds its call's core.
    bool gives_back() noexcept;
    // Whether the member has taken such a request: it leaves.
    bool gave_back() const noexcept { return gaveBack_; }
    // Tells the region that a thread that joined it now would find work, or
    // that work ended that the caller waits for.
    void invite() noexcept;
    // The caller's wait for an invitation after the count `seen`.
    std::uint64_t invitations() const noexcept;
    void wait_for_invitation(std::uint64_t seen) noexcept;
    // Called inside a handler: keeps the exception if it is the region's
    // first; the region rethrows it to the caller once it has ended.
    void keep_failure() noexcept;

private:
    RegionState* region_;
    std::size_t id_;
    bool gaveBack_ = false;
};

// Runs body(begin, end) over blocks of [0, n) of `block` iterations (0: many
// more blocks than threads, at most 1024 iterations each) on up to OpenMP's
// default number of threads, no more than the usable cores, each thread
// claiming the next block in turn, so that a thread that lost its core holds
// up no more than its block, threads that the region gains join at the next
// block, and threads that it gives back leave after theirs. A block whose
// body throws ends there; the first exception caught is kept and rethrown
// after the region, the threads finishing the remaining blocks meanwhile.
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

// Waits until moved() holds: a spin of a few rounds' length, then a sleep
// among `sleepers`, which leaves the core to a thread that lost its own.
template <class Moved>
void wait_until(Sleepers& sleepers, Moved&& moved) noexcept {
    const auto start = std::chrono::steady_clock::now();
    for (unsigned spin = 1;; ++spin) {
        if (moved()) return;
        spin_pause();
        if (spin % 64 == 0 && std::chrono::steady_clock::now() - start > std::chrono::microseconds(50)) break;
    }
    sleepers.sleep_until(moved);
}

// A barrier for a group of threads of one parallel region. A waiter spins
// for a while and then sleeps. The spin adapts: it lengthens while the
// group keeps arriving within it and shortens where most waits outlast it,
// since a member that keeps coming late has most often lost its core, and a
// spinning waiter would then keep a core that the scheduler could give it;
// with more threads in the engine's regions than usable cores it stays
// short. The same number of parties must be passed by every thread of the
// group.
class Barrier {
public:
    void wait(std::size_t parties) noexcept {
        wait(parties, [] {});
    }
    // The last to arrive runs last() before it lets the others go.
    template <class Last>
    void wait(std::size_t parties, Last&& last) noexcept;

private:
    // Each on a line of its own: the waiters poll the generation, which
    // writes to the others would take from their caches.
    alignas(64) std::atomic<std::size_t> arrived_{0};
    alignas(64) std::atomic<std::uint64_t> generation_{0};
    std::atomic<std::int64_t> spinNanoseconds_{0};  // 0: not adapted yet; written only when it changes
    static constexpr std::int64_t longestSpin_ = 200000;  // nanoseconds
    Sleepers sleepers_;

    // Whether the caller arrived last, which then lets the others go; the
    // others wait here, from `generation` on.
    bool arrive(std::size_t parties, std::uint64_t& generation) noexcept;
    void release(std::uint64_t generation) noexcept;
    void wait_past(std::uint64_t generation) noexcept;
};

template <class Last>
void Barrier::wait(std::size_t parties, Last&& last) noexcept {
    std::uint64_t generation = 0;
    if (arrive(parties, generation)) {
        last();
        release(generation);
    } else {
        wait_past(generation);
    }
}

// The threads that serve one item of parallel_teams; one object per member.
class Team {
public:
    struct Shared {
        Barrier barrier;
        // The number of syncs after which every member leaves: one past the
        // syncs that the first failing member had passed.
        std::atomic<std::size_t> leaveAfter{std::numeric_limits<std::size_t>::max()};
        // The members, and those that leave at the sync under way.
        std::atomic<std::size_t> size{1};
        std::atomic<std::size_t> departing{0};
    };
    // Counts the team's members in `shared`; each member then makes its own.
    static void form(Shared& shared, std::size_t size) noexcept { shared.size.store(size, std::memory_order_relaxed); }
    Team(Shared& shared, std::size_t rank, Member& member, std::size_t most = 1)
        : shared_(shared), rank_(rank), most_(most), member_(member) {}
    std::size_t rank() const { return rank_; }
    // The members now: it changes only at a sync, where one leaves.
    std::size_t size() const { return shared_.size.load(std::memory_order_relaxed); }
    // The most threads that the item's work can take at once, the team's
    // and those that join it through the region's help, when the region has
    // all the cores it asked for.
    std::size_t most() const { return most_; }
    Member& member() { return member_; }
    // Waits for every member of the team.
    void sync() noexcept { sync(false); }
    // A sync at which the member of the highest rank, where it is not one
    // of the first `kept`, leaves the team if the region asks it for its
    // core (Member::leaving): returns whether it left, and then it must
    // return, as a member that gave its core back. The others see the team smaller
    // from this sync on.
    bool sync_or_give_back(std::size_t kept) noexcept {
        const bool leave = rank_ >= kept && rank_ + 1 == size() && member_.gives_back();
        sync(leave);
        return leave;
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

    void sync(bool leave) noexcept {
        come_late_here();
        if (leave) shared_.departing.fetch_add(1, std::memory_order_relaxed);
        shared_.barrier.wait(size(), [&] {
            const std::size_t gone = shared_.departing.exchange(0, std::memory_order_relaxed);
            if (gone > 0) shared_.size.fetch_sub(gone, std::memory_order_relaxed);
        });
        ++syncs_;
    }

    Shared& shared_;
    std::size_t rank_;
    std::size_t most_;
    Member& member_;
    std::size_t syncs_ = 0;
};

// What the threads of a region of teams may do once no item is left to
// begin: take part in work that running items share, which threads may join
// and leave while it runs. Its functions are called by many threads at once.
class TeamHelp {
public:
    // Whether a thread that joined now would find such work; called under
    // the pool's lock, so it reads atomics only.
    virtual bool open() const noexcept = 0;
    // Takes part in such work until none is left for the member or it is
    // gives its core back (Member::gives_back); returns whether it found any. Its failures
    // are the region's, kept with Member::keep_failure.
    virtual bool help(Member& member) noexcept = 0;
    // Whether every item's shared work has ended: the region ends only then.
    virtual bool done() const noexcept = 0;

protected:
    ~TeamHelp() = default;
};

// Runs body(i, team) for i in [0, n) on up to OpenMP's default number of
// threads, no more than the usable cores, nor than n * largestTeam (the
// most members that one item's work gains from). With more threads at its
// start than items, the threads are split into n teams by static_share of
// the threads over the items (consecutive threads, the first teams one
// thread larger), and every member of item i's team calls body(i, team);
// otherwise each thread takes the next item alone, in a team of one, as do
// the threads that the region gains later while items are left. Then, with
// `help`, the threads help as it says, and the calling thread until it says
// that all is done. The first exception kept is rethrown after the region;
// the other teams and items go on meanwhile. Members must pass the same
// syncs until they leave together: whatever can throw between two syncs
// runs in guard.
//
// With `first`, the region opens with a phase of first.n iterations, in
// blocks that every thread claims, as parallel_for's; the thread that does
// the last calls first.ended, which must not throw, and the items begin
// once it has returned. The teams are then those of the threads that the
// region holds at the phase's end, which it may have gained meanwhile. A
// failure in the phase is kept, and no item begins.
struct FirstPhase {
    std::size_t n = 0;
    std::function<void(std::size_t)> body;
    std::function<void()> ended;
};
void parallel_teams(std::size_t n, const std::function<void(std::size_t, Team&)>& body,
                    std::size_t largestTeam = std::numeric_limits<std::size_t>::max(),
                    TeamHelp* help = nullptr, const FirstPhase& first = {});

}  // namespace internal
}  // namespace pravol
