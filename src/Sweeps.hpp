// The sweeps of exchanges: the draws of a sweep, the one-thread sweep, the
// parallel sweep over a window of attempts, with the same bits, and the pace
// that splits a team's sweep between one member and the others.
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

// Where a team's sweep passes from sweeper 0 alone to the crew. The positions
// before a split, swept alone, and those after it, swept by the window, give
// the bits of one sweep in order wherever the split lies; so the split only
// says who sweeps. Each sweep times both parts. The crew sweeps all but a
// short probe at the start while it is about as fast per position as
// sweeper 0 alone or faster, and sweeper 0 otherwise: a crew whose members
// wait for cores that other processes hold sweeps slower than one thread,
// and then one thread sweeps, with a probe of the crew at the end of some
// sweeps, ever more rarely while the crew stays the slower, so that the
// probes cost a small share of the time.
class SweepPace {
public:
    std::size_t split(std::size_t n) const noexcept;
    // crewSeconds is negative where the crew handed the sweep over.
    void record(std::size_t n, std::size_t split, double aloneSeconds, double crewSeconds) noexcept;
    bool alone() const noexcept { return alone_; }

private:
    bool alone_ = false;
    std::size_t strikes_ = 0;  // sweeps running in which the crew was the slower
    std::size_t gap_ = 1;      // sweeps from one probe of the crew to the next
    std::size_t wait_ = 0;     // sweeps left before the next
};

struct SweepCrew {
    std::size_t sweepers = 0;
    std::size_t share = 0;  // window attempts per sweeper
    std::size_t split = 0;  // of the current sweep, set by sweeper 0 before the crew's first round
    // Where the crew waits for sweeper 0 alone, apart from the rounds'
    // barrier, so that the long waits of a sweep alone do not shorten the
    // rounds' spin. Both spin long, as a crew whose members come late hands
    // its sweeps over to sweeper 0: on the machine measured, members woken
    // from a sleep took milliseconds to run again.
    Barrier start{2000000};
    Barrier rounds{2000000};
    std::vector<Attempt> windows;  // per sweeper: `share` pending, then `share` winners
    std::vector<SweeperCount> counts;
    // Sweeper 0 takes the rest of a sweep over, after a round, where the
    // crew has fallen far behind the time per position that sweeper 0
    // alone took at the start of the sweep (alonePace; 0: never): a crew
    // whose members lose their cores can take many times one thread's time
    // over a single sweep. The crew's time is counted from crewStart.
    double alonePace = 0.0;
    Clock::time_point crewStart;
    bool handOver = false;            // set by sweeper 0 before a round's last barrier
    std::vector<Attempt> handedOver;  // room for every part's pending attempts, reserved
};

// Sweeper q's part of the positions from `begin` on of one parallel sweep of
// crew.sweepers threads; returns its count of improvements.
std::uint32_t windowed_sweep(TracerRecord* records, const std::uint32_t* neighbours, const SweepDraws& drawn,
                             SweepCrew& crew, std::size_t q, std::size_t begin) noexcept;

// Attempts per sweeping thread in a window of the parallel sweep.
std::size_t window_share(std::size_t n, std::size_t sweepers);

}  // namespace internal
}  // namespace pravol
