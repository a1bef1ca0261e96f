// The realizations of one call on the threads of one region: the neighbour
// lists as its first phase, then every realization in phases of its own.
#pragma once

#include "Engine.hpp"
#include "Reconstruct.hpp"

#include <cstddef>
#include <functional>
#include <vector>

namespace pravol {
namespace internal {

// The region's first phase: n iterations in blocks that every thread claims.
// The thread that does the last calls `ended`, which must not throw, and the
// realizations begin once it has returned, on the threads that the region
// holds then. A failure in the phase is kept, and no realization begins.
struct ListsPhase {
    std::size_t n = 0;
    std::function<void(std::size_t)> body;
    std::function<void()> ended;
};

// Runs the lists and then every realization of the call, each writing its
// rows of `result`, its history and its timings; rethrows the first failure
// after the region.
void run_realizations(const Setup& setup, const ListsPhase& lists, Result& result,
                      std::vector<std::vector<double>>* history, EngineTimings* timings, const SweepTuning& tuning,
                      const MatchingTuning& matching);

}  // namespace internal
}  // namespace pravol
