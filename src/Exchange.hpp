// The exchange kernel: the draws of a sweep, the exchanges of one group of
// four with their exact comparison, and the sweep of exchanges on one thread.
#pragma once

#include "Engine.hpp"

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

}  // namespace internal
}  // namespace pravol
