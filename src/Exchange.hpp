// The exchange kernel: the draws of a sweep, the exchanges of one group of
// four with their exact comparison, the sweep of exchanges on one thread,
// and the bookkeeping of a realization's sweeps between two of them.
#pragma once

#include "Engine.hpp"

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

// Tries the 23 exchanges of the group of the four distinct tracers `member`,
// the swept tracer first, and applies the best where it lowers the total
// cost; returns whether it applied one.
bool attempt(TracerRecord* records, const std::uint32_t member[4]) noexcept;

// One sweep of exchanges in the given order, on one thread; returns the
// number of groups that found a strictly better assignment.
std::uint32_t sweep(TracerRecord* records, const std::uint32_t* neighbours, const std::uint32_t* order,
                    const Draw* draws, std::size_t n) noexcept;

// Whether the exact sum of the four costs `proposed` is below the exact sum
// of the four costs `current`: the test that an exchange of the sweeps
// lowers the total cost. Any finite costs; an infinite current cost is
// lowered by four finite ones.
bool lowers_exact_sum(const double current[4], const double proposed[4]) noexcept;

// The mean of the records' costs, summed in index order.
double mean_cost(const TracerRecord* records, std::size_t n) noexcept;

// The sweeps of one realization, between two of them: their draws, their
// count, the history of the cost and the time of the exchanges. However
// the sweeps run, they take the bits of the one-thread sweeps.
struct RealizationSweeps {
    TracerRecord* records = nullptr;
    const std::uint32_t* neighbours = nullptr;
    std::size_t n = 0;
    double convergence = 0.0;
    // The sweep's draws and, where a thread draws ahead, the next one's.
    SweepDraws drawn[2];
    std::size_t current = 0;
    // On the free store, and gone with the draws once the sweeps end.
    std::unique_ptr<FastStream> swaps;
    bool keepHistory = false;
    std::vector<double> costHistory;  // the mean cost after each sweep
    std::uint32_t sweeps = 0;
    double exchangeSeconds = 0.0;  // the sweeps without their bookkeeping
    Clock::time_point opened;
};

// The realization's stream of swaps, and the first sweep's draws from it.
void draw_first_sweep(RealizationSweeps& sweeps, std::uint32_t seed, std::uint32_t r, std::size_t n);
// The sweep on one thread, with the current draws; returns the improvements.
std::uint32_t sweep_alone(RealizationSweeps& sweeps) noexcept;
// The next sweep's draws, from this sweep's order, into the other slot.
void draw_ahead(RealizationSweeps& sweeps) noexcept;
// The bookkeeping of the sweep just ended, with `improved` improvements:
// returns whether another sweep follows, its draws taken. Throws where the
// history cannot grow.
bool end_sweep(RealizationSweeps& sweeps, std::uint32_t improved, bool drewAhead);
// The draws and the stream go, once the sweeps have ended.
void release_sweeps(RealizationSweeps& sweeps) noexcept;

}  // namespace internal
}  // namespace pravol
