// The engine's phases, on the regions of the pool (Pool.hpp; docs/threads.md
// says how they work): the test hooks, the board whose pieces the threads of
// a region claim phase by phase, its one wait, and the loops built on it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace pravol {
namespace internal {

class Member;

// The steps of the phases' protocol at which a thread may be held: where
// it has claimed a piece; where it has counted its piece done, before it
// knows whether the phase has ended; where the thread that ended a phase
// has written the next phase's count of pieces but not yet opened it, and
// where it has just opened it (the others may then end it before the
// opener goes on); and where a waiter has found nothing new and is about
// to sleep.
enum class HoldAt { Claimed, Counted, Opening, Opened, Sleeping };

// Overrides of the engine's own choices, for tests: none changes a result.
struct ThreadHooks {
    // The usable cores, where not 0. Set above the threads that the calls
    // ask for, no call waits for a core and every region is granted all its
    // threads at its start.
    std::size_t cores = 0;
    // The tracers per thread of a realization's home threads, where not 0:
    // 1 gives a realization many threads on a small catalogue.
    std::size_t tracersPerThread = 0;
    // Called at each step of the phases' protocol (HoldAt): a test may hold
    // the thread there, as a thread whose core another process took would
    // be held.
    void (*hold)(HoldAt step) = nullptr;
    // How long a call waits for a core before it runs beside the others
    // (CoreSeat); negative: the engine's own while.
    std::chrono::microseconds patience{-1};
};
// Set only while no region runs.
ThreadHooks& thread_hooks();

// Where the test hooks may hold a thread.
inline void hold_here(HoldAt step) noexcept {
    if (void (*hold)(HoldAt) = thread_hooks().hold) hold(step);
}

// The threads that a call asks for: OpenMP's number for a region
// (OMP_NUM_THREADS, or threadpoolctl's limit) under its cap on the threads
// of a program (OMP_THREAD_LIMIT).
std::size_t call_threads();

// The phases of one piece of parallel work, whose pieces the threads of a
// region claim. A phase is named by a state, a word that grows from phase
// to phase (all ones once the work has ended), and has a number of pieces,
// each claimed once, by a move of its stamp from an earlier state to the
// phase's: a claim fails rather than take a piece of a phase that the
// claimer has not seen. A thread tries the pieces from a first of its own
// on, so that a piece may keep a home thread whose caches it finds warm.
// The claimer that completes the phase's last piece does its serial step
// and opens the next phase; the others wait for it (wait_past). Its
// acquire of every piece's completion and its release of the next state
// order the phases.
//
// What a thread may read once it has let a phase move on: a completer reads
// the phase's count of pieces before it counts its own piece done, since
// from that increment on the phase may end, and the opener of the phase
// after next rewrite the count of its parity; it then compares only what it
// holds. A claimer reads a count that may be a later phase's, but its claim
// counts only where the state is still the one it saw after the claim, and
// while a piece of that phase is claimed and not done, the phase cannot end.
// Every wait ends: a phase's last piece is claimed by a thread that runs it
// and completes it, and that thread opens the next phase or ends the board,
// which wakes every waiter; a board ended (by the work's end or a failure)
// is never opened again.
class PhaseBoard {
public:
    static constexpr std::uint64_t kEnded = ~std::uint64_t{0};
    static constexpr std::size_t kNone = ~std::size_t{0};

    // Room for `capacity` pieces a phase, on a board not yet opened; state
    // 0, with no piece, is open.
    void make(std::size_t capacity);
    std::uint64_t state() const noexcept { return state_.load(std::memory_order_acquire); }
    // Opens phase `state` with `pieces` pieces after phase `after`, unless
    // the board has ended meanwhile, the first `held` of them claimed by the
    // opener; more pieces than the capacity end the process. Two phases in a
    // row have states of another parity, or the same pieces.
    void open(std::uint64_t after, std::uint64_t state, std::size_t pieces, std::size_t held = 0) noexcept;
    void end() noexcept;
    // Claims a piece of phase `seen`, trying the pieces from `first` on,
    // `tried` of them tried already: returns the piece, or kNone where every
    // piece has been tried or the board has ended. Where the phase has moved
    // on, `seen` follows it and the tries start again.
    std::size_t claim(std::uint64_t& seen, std::size_t first, std::size_t& tried) noexcept;
    // The claimer of a piece of phase `state` has done it: true for the last
    // piece, whose claimer does the serial step and opens the next phase.
    bool complete(std::uint64_t state) noexcept {
        const std::size_t count = pieces(state);
        const bool last = done_.fetch_add(1, std::memory_order_acq_rel) + 1 == count;
        hold_here(HoldAt::Counted);
        return last;
    }
    // The one wait of the engine's threads: until the state has left
    // `seen`, which it returns. A spin, then a sleep (atomic wait). The spin
    // adapts: it lengthens while the phases keep opening within it and
    // shortens where most waits outlast it, since a claimer that keeps
    // coming late has most often lost its core, and a spinning waiter would
    // then keep a core that the scheduler could give it.
    std::uint64_t wait_past(std::uint64_t seen) noexcept;
    // A word per piece, on the line of its stamp, for its claimer's result:
    // written by the claimer, read by whoever completes the phase.
    std::uint32_t& word(std::size_t piece) noexcept { return stamps_[piece].word; }

private:
    std::size_t pieces(std::uint64_t state) const noexcept {
        return pieces_[state & 1].load(std::memory_order_acquire);
    }

    struct alignas(64) Stamp {
        std::atomic<std::uint64_t> state{0};
        std::uint32_t word = 0;
    };
    // What every claim reads, on a line that changes once a phase; the count
    // of pieces done, which every piece's end writes, on a line of its own,
    // so that the claims do not take it from the caches of the others.
    alignas(64) std::atomic<std::uint64_t> state_{0};
    // The pieces of the phases of even and odd states: a claimer that has
    // seen a state reads its count, which only the opener of the phase after
    // next rewrites, once the state has moved on.
    std::atomic<std::size_t> pieces_[2] = {};
    std::unique_ptr<Stamp[]> stamps_;
    std::size_t capacity_ = 0;
    alignas(64) std::atomic<std::size_t> done_{0};
    // Nanoseconds; 0: not adapted yet. Written only when it changes.
    alignas(64) std::atomic<std::int64_t> spin_{0};
};

// A phase of blocks of consecutive iterations, as the loops and the
// neighbour lists run them: at most kPiecesPerThread pieces a thread, each
// a run of consecutive blocks, so that a board's stamps stay few however
// many blocks there are.
class BlockPhase {
public:
    static constexpr std::size_t kPiecesPerThread = 64;
    // Blocks of `block` iterations (0: many more blocks than threads, at
    // most 1024 iterations each, so that neighbouring iterations stay on
    // one thread).
    BlockPhase(std::size_t n, std::size_t block, std::size_t threads) noexcept;
    std::size_t pieces() const noexcept { return pieces_; }
    // The piece that member `member` of `threads` tries first: the members'
    // firsts spread over the pieces.
    std::size_t first(std::size_t member, std::size_t threads) const noexcept;
    // body(begin, end) over the blocks of the piece.
    void run(std::size_t piece, const std::function<void(std::size_t, std::size_t)>& body) const;

private:
    std::size_t n_, block_, blocks_ = 0, pieces_ = 0;
};

// Member `member` of `threads` claims the pieces of a phase of blocks on
// `board` and runs body(begin, end) over their blocks until none is left; a
// block that throws counts as the member's failure. The thread that
// completes the phase calls `ended`.
void run_block_phase(PhaseBoard& board, const BlockPhase& blocks, std::size_t threads, Member& member,
                     const std::function<void(std::size_t, std::size_t)>& body,
                     const std::function<void()>& ended);

// Runs body(begin, end) over blocks of [0, n) of `block` iterations (0: many
// more blocks than threads, at most 1024 iterations each) on up to OpenMP's
// default number of threads, no more than the usable cores: a phase whose
// pieces are the blocks, so that a thread that lost its core holds up no
// more than its block and threads that the region gains join at the next
// block. A block that throws ends the loop: the exception is rethrown once
// every thread has left it.
void parallel_blocks(std::size_t n, std::size_t block, const std::function<void(std::size_t, std::size_t)>& body);

}  // namespace internal
}  // namespace pravol
