// The matching engine's entry for tests and benchmarks: the phases' wall
// times and the overrides of the parallel sweep's and matching's choices,
// which the drivers' entry (pravol/Reconstruct.hpp) leaves out.
#pragma once

#include "pravol/Reconstruct.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pravol {
namespace internal {

// Wall time of the engine's phases, for benchmarks; the per-realization
// entries are indexed by realization, so each is written by one thread only.
struct EngineTimings {
    double grid = 0.0;
    double neighbourLists = 0.0;
    double summaries = 0.0;
    std::vector<double> randomGrid;
    std::vector<double> initialMatching;
    std::vector<double> sweeps;
    // The part of sweeps spent in the exchanges themselves, without the
    // shuffles and draws.
    std::vector<double> exchanges;
    std::vector<std::uint32_t> sweepCount;
    // Groups of the parallel initial matching whose nearest randoms were
    // searched again, on grids that had lost everything paired before them.
    std::vector<std::uint32_t> searchedAgain;
};

// Overrides of the parallel sweep's own choices, for tests and benchmarks;
// no choice changes a bit of the result.
struct SweepTuning {
    std::size_t window = 0;  // attempts per round over all sweeping threads; 0: the engine's
    int drawAhead = -1;      // 1: one thread draws the next sweep meanwhile, 0: never, -1: the engine's
};

// Overrides of the parallel initial matching's own choices, for tests and
// benchmarks; no choice changes a bit of the result.
struct MatchingTuning {
    std::size_t window = 0;  // most groups searched ahead in a round; 0: the engine's
    int margin = -1;         // nearest randoms fetched beyond a group's need; -1: the engine's
};

struct Setup;
struct TracerRecord;

// Realization r's rows of the result, from its records once its sweeps have
// ended: the matched randoms and the displacements. No other realization
// writes them.
void write_rows(const Setup& setup, std::size_t r, const TracerRecord* records, Result& result) noexcept;

// reconstruct() with the phases' wall times in `timings`, where given, and
// the parallel sweep and matching tuned.
Result run_engine(const std::vector<double>& tracers, const std::vector<double>& randoms,
                  const std::vector<double>& separation, double representativeSeparation, const Config& config,
                  std::uint32_t seed, std::vector<std::vector<double>>* history, EngineTimings* timings,
                  const SweepTuning& tuning = {}, const MatchingTuning& matching = {}, GridReport* grids = nullptr);

}  // namespace internal
}  // namespace pravol
