// The reconstruction record, its summaries, the matching engine and the box driver.
#pragma once

#include "pravol/Lightcone.hpp"
#include "pravol/Support.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace pravol {

class DistanceTable;

enum class Geometry : std::int32_t { Box = 0, Lightcone = 1 };

struct Result {
    std::uint64_t nObjects = 0;
    std::uint32_t nRealizations = 0;
    Geometry geometry = Geometry::Box;
    Config config;
    std::vector<double> tracers;
    std::vector<double> tracersSky;
    std::vector<double> displacement;
    std::vector<double> matchedRandom;
    std::vector<std::uint8_t> valid;
    std::vector<double> meanDisplacement;
    std::vector<std::uint32_t> validRealizations;
    std::int32_t filteredNside = 0;
    std::vector<std::uint8_t> outsideRedshiftCut;
    std::vector<std::uint8_t> outsideMask;
    SelectionCounts selection;
    std::vector<double> lagrangian;
    std::vector<double> lagrangianSky;
    double mps = std::numeric_limits<double>::quiet_NaN();
    MpsProfile mpsProfile;
    std::shared_ptr<const DistanceTable> distances;
    double elapsedSeconds = 0.0;
};

// Recomputes the means, the valid counts and the Lagrangian positions after
// the caller changed displacements or flags; refuses a malformed record.
void recomputeMeans(Result& result);

// Box reconstruction with a given mean particle separation (Mpc/h).
Result reconstructBox(const std::vector<double>& tracers, const std::vector<double>& randoms,
                      double meanParticleSeparation, const Config& config);
// Box reconstruction with the separation taken from the tracers' bounding box.
Result reconstructBox(const std::vector<double>& tracers, const std::vector<double>& randoms,
                      const Config& config);

namespace internal {

void summarize(Result& result);

// What the engine tells a driver of its grids, and what it needs to know
// for that.
struct GridReport {
    // The caller's rows of the tracers and randoms the engine receives, where
    // the driver left some out; null: the same rows.
    const std::vector<std::size_t>* tracerRows = nullptr;
    const std::vector<std::size_t>* randomRows = nullptr;
    // Progress lines, each beginning "pravol: ", on any cell edge chosen
    // other than the one the settings ask for; for the detailed progress.
    std::string lines;
};

// The matching engine of the drivers: the realizations of `config` matched
// from `seed`, with the mean cost after each sweep in `history` and the
// engine's choices of grids in `grids`, where given.
Result reconstruct(const std::vector<double>& tracers, const std::vector<double>& randoms,
                   const std::vector<double>& separation, double representativeSeparation,
                   const Config& config, std::uint32_t seed, std::vector<std::vector<double>>* history,
                   GridReport* grids = nullptr);

// The supplied randoms are shuffled with 32-bit bounded draws, which cannot
// reach beyond 4294967295 rows.
void check_random_count(std::uint64_t nRandoms);

std::string reconstruction_line(const std::string& label, const Result& result);

// Wall time since start, in seconds, as the drivers record it.
double seconds_since(std::chrono::steady_clock::time_point start);

// A driver's progress text: compose writes it into a stream imbued with the
// classic locale, and it goes to the log in one piece, flushed. Nothing is
// composed when there is no log stream or the verbosity is Silent.
void write_progress(std::ostream* log, Verbosity verbosity, const std::function<void(std::ostream&)>& compose);

}  // namespace internal
}  // namespace pravol
