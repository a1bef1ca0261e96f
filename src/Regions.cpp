// The engine's loops and phases: static shares of iterations, the test
// hooks, the loops, a phase of blocks that the threads claim, and the
// claims of the pieces of phases.
#include "Regions.hpp"

#include "Pool.hpp"

#include <omp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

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
// At namespace scope, made when the library loads: the guard of a local
// static would be left held in the child of a fork made during its making.
ThreadHooks gHooks;
}  // namespace

ThreadHooks& thread_hooks() { return gHooks; }

std::size_t call_threads() {
    return static_cast<std::size_t>(std::max(1, std::min(omp_get_max_threads(), omp_get_thread_limit())));
}

std::size_t default_block(std::size_t n, std::size_t threads) {
    return std::clamp<std::size_t>(n / (16 * threads), 1, 1024);
}

namespace {

// A loop's one phase: each step claims the next block.
class Blocks final : public Pieces {
public:
    Blocks(std::atomic<std::size_t>& next, std::size_t n, std::size_t block,
           const std::function<void(std::size_t, std::size_t)>& body) noexcept
        : next_(next), n_(n), block_(block), body_(body) {}
    bool step(Member& member) noexcept override {
        const std::size_t begin = next_.fetch_add(block_, std::memory_order_relaxed);
        if (begin >= n_) return false;
        hold_here(HoldAt::Claimed);
        try {
            body_(begin, std::min(n_, begin + block_));
        } catch (...) {
            member.keep_failure();
        }
        return true;
    }

private:
    std::atomic<std::size_t>& next_;
    std::size_t n_, block_;
    const std::function<void(std::size_t, std::size_t)>& body_;
};

}  // namespace

void parallel_blocks(std::size_t n, std::size_t block, const std::function<void(std::size_t, std::size_t)>& body) {
    const std::size_t wanted = call_threads();
    if (block == 0) block = default_block(n, wanted);
    std::atomic<std::size_t> next{0};
    RegionPlan plan;
    plan.wanted = wanted;
    plan.work = [&](Member& member) {
        Blocks blocks(next, n, block, body);
        run_pieces(member, blocks);
    };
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

void PhaseBoard::make(std::size_t capacity) {
    capacity_ = std::max<std::size_t>(1, capacity);
    stamps_ = std::make_unique<Stamp[]>(capacity_);
    state_.store(0, std::memory_order_relaxed);
    pieces_[0].store(0, std::memory_order_relaxed);
    pieces_[1].store(0, std::memory_order_relaxed);
    done_.store(0, std::memory_order_relaxed);
}

// The boards are made with room for the most pieces that their phases can
// have, so a count above it is the engine's own fault: it ends the process,
// in every build, rather than run a phase other than the one asked for.
void PhaseBoard::open(std::uint64_t state, std::size_t pieces) noexcept {
    if (pieces > capacity_) {
        std::fprintf(stderr, "pravol: a phase of %zu pieces opened on a board with room for %zu\n", pieces,
                     capacity_);
        std::abort();
    }
    pieces_[state & 1].store(pieces, std::memory_order_release);
    done_.store(0, std::memory_order_relaxed);
    hold_here(HoldAt::Opening);
    state_.store(state, std::memory_order_seq_cst);
    sleepers_.wake();
}

// A claim moves the piece's stamp from an earlier state to `seen`. The
// count of `seen`'s pieces may already be that of a later phase where the
// state has moved on meanwhile, so a claim counts only where the state is
// still `seen` after it: then the count was its own.
std::size_t PhaseBoard::claim(std::uint64_t& seen, std::size_t first, std::size_t& tried) noexcept {
    for (;;) {
        if (seen == kEnded) return kNone;
        const std::size_t count = pieces(seen);
        if (tried >= count) return kNone;
        const std::size_t c = (first + tried++) % count;
        std::uint64_t stamp = stamps_[c].state.load(std::memory_order_relaxed);
        if (stamp > seen) {
            // The phase has moved on.
            seen = state();
            tried = 0;
            continue;
        }
        if (stamp == seen || !stamps_[c].state.compare_exchange_strong(stamp, seen, std::memory_order_acq_rel))
            continue;
        if (state() != seen) {
            seen = state();
            tried = 0;
            continue;
        }
        hold_here(HoldAt::Claimed);
        return c;
    }
}

namespace {

// The spin of a waiter for a phase, before it sleeps: at least a few
// microseconds, about the cost of sleeping, and at most a few hundred, more
// than a round of the parallel sweep or of the initial matching takes when
// every thread has its core. Longer spins serve the large groups of a clump
// on a quiet machine (at N = 2e4 in clumps on 4 threads, 2 ms took 0.8 s
// where 200 us took 1.2 s), but on four cores of which another process held
// one, 2 ms made the same call five times as long as one thread, 500 us
// twice, 200 us one and a half times: waiters that spin keep the cores to
// which the scheduler would move the thread that lost its own.
constexpr std::int64_t kShortSpin = 2000;
constexpr std::int64_t kLongestSpin = 200000;

}  // namespace

std::uint64_t PhaseBoard::wait_past(std::uint64_t seen) noexcept {
    using Clock = std::chrono::steady_clock;
    const std::int64_t adapted = spin_.load(std::memory_order_relaxed);
    const std::int64_t budget = adapted == 0 ? kLongestSpin : adapted;
    const auto adapt = [&](std::int64_t to) {
        if (to != adapted) spin_.store(to, std::memory_order_relaxed);
    };
    std::uint64_t now = seen;
    const Clock::time_point start = Clock::now();
    // A wait within the spin lengthens it much, one beyond shortens it a
    // little: the spin shortens only where most waits outlast it, as they do
    // where a thread keeps losing its core, and not where a few are long.
    for (unsigned spin = 1;; ++spin) {
        if ((now = state_.load(std::memory_order_acquire)) != seen) {
            adapt(std::min(kLongestSpin, 2 * budget));
            return now;
        }
        spin_pause();
        if (spin % 64 == 0 &&
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count() > budget)
            break;
    }
    adapt(std::max(kShortSpin, budget - budget / 8));
    sleepers_.sleep_until([&] { return (now = state_.load(std::memory_order_seq_cst)) != seen; });
    return now;
}

}  // namespace internal
}  // namespace pravol
