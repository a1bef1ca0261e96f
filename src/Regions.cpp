// The engine's phases: the test hooks, the claims, completions and openings
// of a board's phases, its one wait, and the loops.
#include "Regions.hpp"

#include "Engine.hpp"
#include "Pool.hpp"

#include <omp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace pravol {
namespace internal {

namespace {
// At namespace scope, made when the library loads: the guard of a local
// static would be left held in the child of a fork made during its making.
ThreadHooks gHooks;
}  // namespace

ThreadHooks& thread_hooks() { return gHooks; }

std::size_t call_threads() {
    return static_cast<std::size_t>(std::max(1, std::min(omp_get_max_threads(), omp_get_thread_limit())));
}

void PhaseBoard::make(std::size_t capacity) {
    capacity_ = std::max<std::size_t>(1, capacity);
    stamps_ = std::make_unique<Stamp[]>(capacity_);
}

// The boards are made with room for the most pieces that their phases can
// have, so a count above it is the engine's own fault: it ends the process,
// in every build, rather than run a phase other than the one asked for.
void PhaseBoard::open(std::uint64_t after, std::uint64_t state, std::size_t pieces, std::size_t held) noexcept {
    if (pieces > capacity_) {
        std::fprintf(stderr, "pravol: a phase of %zu pieces opened on a board with room for %zu\n", pieces,
                     capacity_);
        std::abort();
    }
    pieces_[state & 1].store(pieces, std::memory_order_release);
    done_.store(0, std::memory_order_relaxed);
    for (std::size_t piece = 0; piece < held; ++piece) stamps_[piece].state.store(state, std::memory_order_relaxed);
    hold_here(HoldAt::Opening);
    // A board that a failure ended stays ended.
    if (!state_.compare_exchange_strong(after, state, std::memory_order_seq_cst)) return;
    state_.notify_all();
    hold_here(HoldAt::Opened);
}

void PhaseBoard::end() noexcept {
    state_.store(kEnded, std::memory_order_seq_cst);
    state_.notify_all();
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

// A pause of a spinning waiter, which leaves the core's other thread and the
// memory bus a moment.
inline void spin_pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace

std::uint64_t PhaseBoard::wait_past(std::uint64_t seen) noexcept {
    using Clock = std::chrono::steady_clock;
    const std::int64_t adapted = spin_.load(std::memory_order_relaxed);
    const std::int64_t budget = adapted == 0 ? kLongestSpin : adapted;
    const auto adapt = [&](std::int64_t to) {
        if (to != adapted) spin_.store(to, std::memory_order_relaxed);
    };
    const Clock::time_point start = Clock::now();
    // A wait within the spin lengthens it much, one beyond shortens it a
    // little: the spin shortens only where most waits outlast it, as they do
    // where a thread keeps losing its core, and not where a few are long.
    for (unsigned spin = 1;; ++spin) {
        const std::uint64_t now = state_.load(std::memory_order_acquire);
        if (now != seen) {
            adapt(std::min(kLongestSpin, 2 * budget));
            return now;
        }
        spin_pause();
        if (spin % 64 == 0 &&
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count() > budget)
            break;
    }
    adapt(std::max(kShortSpin, budget - budget / 8));
    hold_here(HoldAt::Sleeping);
    // Its notifier stores the state before it wakes, and the wait compares
    // the state after it has counted itself among the sleepers.
    state_.wait(seen, std::memory_order_acquire);
    return state_.load(std::memory_order_acquire);
}

BlockPhase::BlockPhase(std::size_t n, std::size_t block, std::size_t threads) noexcept
    : n_(n), block_(block) {
    if (block_ == 0) block_ = std::clamp<std::size_t>(n / (16 * std::max<std::size_t>(1, threads)), 1, 1024);
    blocks_ = (n + block_ - 1) / block_;
    pieces_ = std::min(blocks_, kPiecesPerThread * std::max<std::size_t>(1, threads));
}

void BlockPhase::run(std::size_t piece, const std::function<void(std::size_t, std::size_t)>& body) const {
    const IterationRange blocks = static_share(blocks_, pieces_, piece);
    for (std::size_t b = blocks.begin; b < blocks.end; ++b) body(b * block_, std::min(n_, (b + 1) * block_));
}

std::size_t BlockPhase::first(std::size_t member, std::size_t threads) const noexcept {
    return pieces_ == 0 ? 0 : member % threads * pieces_ / threads;
}

void run_block_phase(PhaseBoard& board, const BlockPhase& blocks, std::size_t threads, Member& member,
                     const std::function<void(std::size_t, std::size_t)>& body,
                     const std::function<void()>& ended) {
    std::uint64_t seen = board.state();
    std::size_t tried = 0;
    const std::size_t first = blocks.first(member.id(), threads);
    for (std::size_t piece; (piece = board.claim(seen, first, tried)) != PhaseBoard::kNone;) {
        try {
            blocks.run(piece, body);
        } catch (...) {
            member.fail();
        }
        if (board.complete(seen)) ended();
    }
}

void parallel_blocks(std::size_t n, std::size_t block, const std::function<void(std::size_t, std::size_t)>& body) {
    const std::size_t wanted = call_threads();
    const BlockPhase blocks(n, block, wanted);
    if (blocks.pieces() == 0) return;
    PhaseBoard board;
    board.make(blocks.pieces());
    board.open(0, 1, blocks.pieces());
    const std::size_t threads = std::min(wanted, blocks.pieces());
    run_region({.wanted = threads,
                .work =
                    [&](Member& member) {
                        run_block_phase(board, blocks, threads, member, body, [&] { board.end(); });
                    },
                .joinable = [&] { return board.state() != PhaseBoard::kEnded; },
                .stop = [&] { board.end(); }});
}

}  // namespace internal
}  // namespace pravol
