// The engine's loops and teams: static shares of iterations, the loops,
// whose blocks the threads claim, barriers for groups of threads, teams per
// item after a first phase of blocks, and the test hooks.
#include "Teams.hpp"

#include "Pool.hpp"

#include <omp.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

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

using Clock = std::chrono::steady_clock;

// The spin of a barrier's waiter, before it sleeps: at least a few
// microseconds, about the cost of sleeping, and by default at most a few
// hundred, more than a round of the parallel sweep takes when every member
// has its core. Longer
// spins serve the large groups of a clump on a quiet machine (at N = 2e4 in
// clumps on 4 threads, 2 ms took 0.8 s where 200 us took 1.2 s), but on
// four cores of which another process held one, 2 ms made the same call five
// times as long as one thread, 500 us twice, 200 us one and a half times:
// waiters that spin keep the cores to which the scheduler would move the
// member that lost its own.
constexpr std::int64_t kShortSpin = 2000;

}  // namespace

namespace {
// At namespace scope, made when the library loads: the guard of a local
// static would be left held in the child of a fork made during its making.
TeamHooks gHooks;

// The threads that a call asks for: OpenMP's number for a region
// (OMP_NUM_THREADS, or threadpoolctl's limit) under its cap on the threads
// of a program (OMP_THREAD_LIMIT).
std::size_t call_threads() {
    return static_cast<std::size_t>(std::max(1, std::min(omp_get_max_threads(), omp_get_thread_limit())));
}
}  // namespace

TeamHooks& team_hooks() { return gHooks; }

namespace {

// Many more blocks than threads, of consecutive iterations, so that
// neighbouring ones stay on one thread.
std::size_t default_block(std::size_t n, std::size_t threads) {
    return std::clamp<std::size_t>(n / (16 * threads), 1, 1024);
}

// The member claims the next block of [0, n) in turn and runs body(begin,
// end) on it, until none is left or, where it may, it gives its core back
// between two blocks; returns whether it did. A block whose body throws
// ends there, its failure kept.
template <class Body>
bool claim_blocks(std::atomic<std::size_t>& next, std::size_t n, std::size_t block, Member& member, bool mayGiveBack,
                  Body&& body) {
    for (std::size_t begin; (begin = next.fetch_add(block, std::memory_order_relaxed)) < n;) {
        try {
            body(begin, std::min(n, begin + block));
        } catch (...) {
            member.keep_failure();
        }
        if (mayGiveBack && member.gives_back()) return true;
    }
    return false;
}

}  // namespace

void parallel_blocks(std::size_t n, std::size_t block, const std::function<void(std::size_t, std::size_t)>& body) {
    const std::size_t wanted = call_threads();
    if (block == 0) block = default_block(n, wanted);
    std::atomic<std::size_t> next{0};
    RegionPlan plan;
    plan.wanted = wanted;
    plan.work = [&](Member& member) { claim_blocks(next, n, block, member, true, body); };
    plan.joinable = [&] { return next.load(std::memory_order_relaxed) < n; };
    run_region(plan);
}

void parallel_for(std::size_t n, const std::function<void(std::size_t)>& body) {
    parallel_blocks(n, 0, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            try {
                body(i);
            } catch (...) {
                current_member()->keep_failure();
            }
        }
    });
}

bool Barrier::arrive(std::size_t parties, std::uint64_t& generation) noexcept {
    // Read before arriving: the generation cannot move on without us.
    generation = generation_.load(std::memory_order_acquire);
    return arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == parties;
}

void Barrier::release(std::uint64_t generation) noexcept {
    // Reset before the release, which the others acquire before they arrive
    // at the next barrier.
    arrived_.store(0, std::memory_order_relaxed);
    generation_.store(generation + 1, std::memory_order_seq_cst);
    sleepers_.wake();
}

void Barrier::wait_past(std::uint64_t generation) noexcept {
    const bool crowded = cores_crowded();
    const std::int64_t adapted = spinNanoseconds_.load(std::memory_order_relaxed);
    const std::int64_t longest = longestSpin_;
    std::int64_t budget = adapted == 0 ? longest : adapted;
    if (crowded) budget = kShortSpin;
    const auto adapt = [&](std::int64_t to) {
        if (!crowded && to != adapted) spinNanoseconds_.store(to, std::memory_order_relaxed);
    };
    const Clock::time_point start = Clock::now();
    // A wait within the spin lengthens it much, one beyond shortens it a
    // little: the spin shortens only where most waits outlast it, as they do
    // where a member keeps losing its core, and not where a few are long.
    for (unsigned spin = 1;; ++spin) {
        if (generation_.load(std::memory_order_acquire) != generation) {
            adapt(std::min(longest, 2 * budget));
            return;
        }
        spin_pause();
        if (spin % 64 == 0 &&
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count() > budget)
            break;
    }
    adapt(std::max(kShortSpin, budget - budget / 8));
    sleepers_.sleep_until([&] { return generation_.load(std::memory_order_seq_cst) != generation; });
}

void Team::fail() noexcept {
    member_.keep_failure();
    // Published to the others by the barrier of that sync.
    const std::size_t leave = syncs_ + 1;
    std::size_t seen = shared_.leaveAfter.load(std::memory_order_relaxed);
    while (leave < seen && !shared_.leaveAfter.compare_exchange_weak(seen, leave, std::memory_order_relaxed)) {
    }
}

void parallel_teams(std::size_t n, const std::function<void(std::size_t, Team&)>& body, std::size_t largestTeam,
                    TeamHelp* help, const FirstPhase& first) {
    if (n == 0) return;
    std::size_t wanted = call_threads();
    if (n < wanted)
        wanted = std::min(wanted, n * std::max<std::size_t>(1, std::min(largestTeam, wanted)));
    // The threads that the region may hold at once, which an item's work
    // may take a share of.
    const std::size_t most = std::min(wanted, usable_cores());
    const auto most_of = [&](std::size_t item) {
        if (!(n < most)) return std::size_t{1};
        const IterationRange members = static_share(most, n, item);
        return members.end - members.begin;
    };
    // Made before the region, where a failure to allocate propagates plainly.
    std::vector<std::unique_ptr<Team::Shared>> shared;
    if (n < most)
        for (std::size_t i = 0; i < n; ++i) shared.push_back(std::make_unique<Team::Shared>());
    // The first phase: blocks of `first`'s iterations, which every member
    // claims, and the count of iterations done. Its members, under a lock
    // of their own: those that entered it, and of them those that came to
    // its end (a mask of their ids below 64) and those that gave their
    // cores back; the teams, as it ends, are of the members that came,
    // which the region may have gained since it started, ranked by id.
    const std::size_t firstBlock = default_block(first.n, wanted);
    std::atomic<std::size_t> firstNext{0}, firstDone{0};
    std::atomic<bool> firstFailed{false}, firstEnded{false};
    std::mutex firstMutex;
    std::size_t firstEntered = 0, firstArrived = 0, firstLeft = 0, firstStarters = 0;
    std::uint64_t arrivedIds = 0;
    Sleepers firstSleepers;
    const auto first_phase_ended = [&] { return firstEnded.load(std::memory_order_seq_cst); };
    std::atomic<std::size_t> next{0};
    // Whether the threads take the items alone, which those that join do
    // too; unknown (not yet) until the caller has started, or until the
    // first phase has ended.
    enum : int { kUnknown, kInTeams, kAlone };
    std::atomic<int> mode{kUnknown};
    // Called under firstMutex: the phase ends once every block is done and
    // every thread granted to the region so far has entered it and come to
    // its end or given its core back.
    const auto end_first_phase_if_done = [&](const Member& member) {
        if (firstEnded.load(std::memory_order_relaxed) || firstDone.load(std::memory_order_acquire) != first.n ||
            firstArrived + firstLeft != firstEntered || firstEntered != member.granted())
            return;
        firstStarters = static_cast<std::size_t>(__builtin_popcountll(arrivedIds));
        if (first.ended) first.ended();
        mode.store(n < firstStarters && shared.size() == n ? kInTeams : kAlone, std::memory_order_relaxed);
        firstEnded.store(true, std::memory_order_seq_cst);
        firstSleepers.wake();
    };
    const auto first_block = [&](Member& member, std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            try {
                first.body(i);
            } catch (...) {
                member.keep_failure();
                firstFailed.store(true, std::memory_order_relaxed);
            }
        }
        firstDone.fetch_add(end - begin, std::memory_order_acq_rel);
    };
    RegionPlan plan;
    plan.wanted = wanted;
    plan.work = [&](Member& member) {
        std::size_t starters = member.starters();
        // Its place among the threads that form the teams.
        std::size_t place = member.id();
        if (first.n > 0) {
            bool entered = false;
            {
                const std::lock_guard<std::mutex> lock(firstMutex);
                entered = !firstEnded.load(std::memory_order_relaxed);
                if (entered) ++firstEntered;
            }
            if (entered) {
                // Any member may give its core back between blocks.
                const bool gaveBack = claim_blocks(firstNext, first.n, firstBlock, member, true,
                                                   [&](std::size_t begin, std::size_t end) {
                                                       first_block(member, begin, end);
                                                   });
                const std::lock_guard<std::mutex> lock(firstMutex);
                if (gaveBack) {
                    ++firstLeft;
                } else {
                    ++firstArrived;
                    if (member.id() < 64) arrivedIds |= std::uint64_t{1} << member.id();
                }
                end_first_phase_if_done(member);
                if (gaveBack) return;
            }
            wait_until(firstSleepers, first_phase_ended);
            // The items need every iteration of the first phase.
            if (firstFailed.load(std::memory_order_relaxed)) return;
            // A thread that came after the phase's end is in no team.
            starters = entered ? firstStarters : 0;
            place = member.id() < 64 && entered
                        ? static_cast<std::size_t>(__builtin_popcountll(arrivedIds & ((std::uint64_t{1} << member.id()) - 1)))
                        : starters;
        } else if (member.id() == 0) {
            mode.store(n < starters && shared.size() == n ? kInTeams : kAlone, std::memory_order_relaxed);
        }
        // Teams where the region had more threads than items, as it may
        // where it has the cores it was counted for: at its start, or at the
        // end of its first phase.
        const bool teams = first.n > 0 ? mode.load(std::memory_order_relaxed) == kInTeams
                                       : n < starters && shared.size() == n;
        if (teams) {
            if (place < starters) {
                std::size_t item = 0;
                IterationRange members = static_share(starters, n, 0);
                while (place >= members.end) members = static_share(starters, n, ++item);
                const std::size_t size = members.end - members.begin;
                Team::form(*shared[item], size);
                Team team(*shared[item], place - members.begin, member, std::max(most_of(item), size));
                team.guard([&] { body(item, team); });
            }
        } else {
            for (std::size_t i; !member.gives_back() && (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) {
                Team::Shared alone;
                Team team(alone, 0, member, most_of(i));
                team.guard([&] { body(i, team); });
            }
        }
        if (help == nullptr || member.gave_back()) return;
        if (member.id() != 0) {
            while (!member.gives_back() && help->help(member)) {
            }
            return;
        }
        // The caller stays until the shared work has ended, helping where it
        // can and waiting for word of more otherwise.
        for (;;) {
            const std::uint64_t seen = member.invitations();
            if (help->done()) return;
            if (!help->help(member)) member.wait_for_invitation(seen);
        }
    };
    plan.joinable = [&] {
        return firstNext.load(std::memory_order_relaxed) < first.n || (mode.load(std::memory_order_relaxed) == kAlone && next.load(std::memory_order_relaxed) < n) ||
               (help != nullptr && mode.load(std::memory_order_relaxed) != kUnknown && help->open());
    };
    run_region(plan);
}

}  // namespace internal
}  // namespace pravol
