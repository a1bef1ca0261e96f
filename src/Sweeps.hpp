// The sweeps of exchanges: the draws of a sweep, the one-thread sweep and the
// parallel sweep over a window of attempts, with the same bits.
#pragma once

#include "Engine.hpp"
#include "pravol/Reconstruct.hpp"

#include <cstddef>
#include <cstdint>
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

// What the sweeping threads of one realization exchange between rounds.
struct alignas(64) SweeperCount {
    std::size_t pending = 0;  // attempts of its window part left after the latest round
    // Improvements of the latest sweeps, by parity: a member that draws
    // ahead may still read one sweep's counts while the sweepers write the
    // next one's.
    std::uint32_t improved[2] = {0, 0};
};

struct SweepCrew {
    std::size_t sweepers = 0;
    std::size_t share = 0;  // window attempts per sweeper
    Barrier rounds;
    std::vector<Attempt> windows;  // per sweeper: `share` pending, then `share` winners
    std::vector<SweeperCount> counts;
};

// Sweeper q's part of one parallel sweep of crew.sweepers threads; returns
// its count of improvements.
std::uint32_t windowed_sweep(TracerRecord* records, const std::uint32_t* neighbours, const SweepDraws& drawn,
                             SweepCrew& crew, std::size_t q) noexcept;

// Attempts per sweeping thread in a window of the parallel sweep.
std::size_t window_share(std::size_t n, std::size_t sweepers);

}  // namespace internal
}  // namespace pravol
