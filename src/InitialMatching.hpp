// The initial matching of one realization: its randoms, its grouped greedy
// pairing of tracers with randoms, and the records that the sweeps start from.
#pragma once

#include "Engine.hpp"
#include "pravol/Reconstruct.hpp"

#include <cstdint>
#include <vector>

namespace pravol {
namespace internal {

// The randoms of realization r: the supplied rows of its share of the
// permutation, or drawn over the tracers' own box.
void realization_randoms(const Setup& setup, std::uint32_t r, std::vector<double>& rx, std::vector<double>& ry,
                         std::vector<double>& rz);

// Everything before the sweeps: the realization's randoms, its grouped
// greedy pairing, and the records that the sweeps read, which it returns;
// sweepStart is when the records began, as the sweeps are timed from there.
PageArray<TracerRecord> initial_matching(const Setup& setup, std::uint32_t r, EngineTimings* timings,
                                         Clock::time_point& sweepStart);

}  // namespace internal
}  // namespace pravol
