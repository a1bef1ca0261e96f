// The sweeps of exchanges: the draws of a sweep, the one-thread sweep, and
// the parallel sweep over a window of attempts, with the same bits, whose
// chunks the members of a crew claim.
#pragma once

#include "Engine.hpp"
#include "pravol/Reconstruct.hpp"
#include "pravol/Teams.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace pravol {
namespace internal {

// The three neighbour slots drawn for one tracer of a sweep (all below 113).
struct Draw {
    std::uint8_t a, b, c;
};

// What one sweep needs from the generator: the order and the slots.
struct SweepDraws {
    std::vector<std::uint32_t> order;
    std::vector<Draw> draws;
};

SweepDraws first_draws(std::size_t n);

// Shuffles the previous sweep's order and draws the slots of every tracer in
// the new order.
void draw_sweep(FastStream& swaps, SweepDraws& sweep) noexcept;

// One sweep of exchanges in the given order, on one thread; returns the
// number of groups that found a strictly better assignment.
std::uint32_t sweep(TracerRecord* records, const std::uint32_t* neighbours, const std::uint32_t* order,
                    const Draw* draws, std::size_t n) noexcept;

// The parallel sweep: deterministic reservations over a window of attempts.
// Each round, every pending attempt of the window reserves its four tracers
// with its position in the sweep order (the smallest position wins); an
// attempt that holds all four is the earliest pending one on each of them,
// and the window holds every pending attempt before its last, so every
// attempt before it that shares a tracer has been committed and none after
// it: it sees exactly what the one-thread sweep shows it, and commits in the
// same round as the other winners, with whom it shares no tracer. The losers
// stay for the next round, and fresh attempts fill the window up again.
struct Attempt {
    std::uint32_t position;
    std::uint32_t member[4];
};

// The crew of one realization's parallel sweep. The window is cut into
// chunks of attempts, and a round has two phases: in the first, each chunk
// takes its fresh attempts and reserves its tracers; in the second, its
// winners commit and its losers stay. A member claims the next chunk of the
// phase, whichever is left, and the phase ends when every chunk is done:
// no step waits for a given member, so that a member that lost its core
// holds up the others only while it holds a chunk, and the members that
// have theirs do its share. The member that finishes a phase's last chunk
// opens the next. The attempts of a round, and so the bits, do not depend
// on who does which chunk.
struct SweepCrew {
    static constexpr std::size_t kChunk = 32;  // attempts
    std::size_t chunks = 0;
    // Per chunk: `kChunk` pending, then `kChunk` winners.
    std::vector<Attempt> windows;
    // Per chunk: its attempts left pending after the latest round, and the
    // first fresh position that it takes in the next one.
    std::vector<std::uint32_t> pending;
    std::vector<std::size_t> from;
    std::size_t horizon = 0;  // positions before it have entered the window
    // The sweep (32 bits) and the phase (32 bits, odd: reservations), in one
    // word that grows from phase to phase: a member that slept through
    // phases joins the current one, and one that sees a later sweep leaves.
    alignas(64) std::atomic<std::uint64_t> state{0};
    alignas(64) std::atomic<std::size_t> done{0};
    Sleepers sleepers;
    // Per chunk, the state of the latest phase that claimed it, each on a
    // line of its own. A member tries the chunks from its own first, so
    // that where nobody is late it commits the chunks it reserved, whose
    // lines are then in its caches.
    struct alignas(64) Stamp {
        std::atomic<std::uint64_t> state{0};
    };
    std::unique_ptr<Stamp[]> stamps;
};

// A member's counts of improvements of the latest sweeps, by parity: a member
// that draws ahead may still read one sweep's counts while the sweepers
// write the next one's.
struct alignas(64) SweeperCount {
    std::uint32_t improved[2] = {0, 0};
};

// Makes the crew's window for a sweep of n positions with `sweepers`
// members, or with the given window (attempts per round) where it is not 0.
void make_crew(SweepCrew& crew, std::size_t n, std::size_t sweepers, std::size_t window);

// A member's part of sweep number `sweep` (counted from 0, the same for
// every member) of the parallel sweep, trying chunk `first` first; returns
// its count of improvements.
// Every member of the crew calls it for every sweep, in turn; one that
// comes after the sweep has ended returns at once, with none.
std::uint32_t claimed_sweep(TracerRecord* records, const std::uint32_t* neighbours, const SweepDraws& drawn,
                            SweepCrew& crew, std::uint32_t sweep, std::size_t first) noexcept;

// Attempts per sweeping thread in a window of the parallel sweep.
std::size_t window_share(std::size_t n, std::size_t sweepers);

}  // namespace internal
}  // namespace pravol
