// Real-space correction: the bias table and the factor f/(b + 3f/5), the
// Gaussian neighbour average, line-of-sight projections and shifts, and the
// box and lightcone corrections that turn a Result into a real-space catalogue.
#pragma once

#include "pravol/DistanceTable.hpp"
#include "pravol/Reconstruct.hpp"
#include "pravol/Support.hpp"

#include <cstdint>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

namespace pravol {

// The linear bias b(z) of the tracers at redshift nodes. A plain aggregate:
// check_bias_table establishes its invariants wherever a table enters.
struct BiasTable {
    std::vector<double> redshift;
    std::vector<double> bias;
};

// One factor f/(b + 3f/5) per redshift, b interpolated linearly in the table
// and extrapolated linearly beyond it. When nExtrapolated is not null and the
// call succeeds, it receives the number of redshifts outside the nodes.
std::vector<double> rsdFactor(const std::vector<double>& redshift, const DistanceTable& distances,
                              const BiasTable& bias, std::uint64_t* nExtrapolated);

// The factor of a box at one redshift with a constant bias.
double rsdFactorBox(double redshift, const DistanceTable& distances, double bias);

// Result of a Gaussian neighbour average, one entry per object.
struct NeighbourAverage {
    std::vector<double> average;
    std::vector<std::uint32_t> nNeighbours;
    std::vector<std::uint32_t> nRealizationsAveraged;
};

// Replaces each value by the Gaussian-weighted average of the values of the
// valid objects (validRealizations not 0) within 3 sigma; sigma 0 returns the
// values unchanged.
NeighbourAverage neighbourAverage(const std::vector<double>& positions, const std::vector<double>& values,
                                  const std::vector<std::uint32_t>& validRealizations, double sigma,
                                  bool weightByRealizations);

// Line-of-sight components and shifts on flat (x, y, z) arrays, observer at
// the origin; axis 0, 1 or 2 for x, y or z.
std::vector<double> axisProjection(const std::vector<double>& displacement, std::uint32_t axis);
std::vector<double> radialProjection(const std::vector<double>& displacement, const std::vector<double>& positions);
std::vector<double> shiftAlongAxis(const std::vector<double>& positions, const std::vector<double>& shift,
                                   std::uint32_t axis);
std::vector<double> shiftRadially(const std::vector<double>& positions, const std::vector<double>& shift);

struct CorrectionConfig {
    bool weightByRealizations = false;
    Verbosity verbosity = Verbosity::Normal;
    std::ostream* log = &std::clog;
};

enum class CorrectionStatus : std::uint8_t {
    Corrected = 0,
    MovedByNeighbours = 1,
    NoValidNeighbour = 2,
    LeftOut = 3,
};

// One row per input tracer of the corrected result.
struct RealSpaceCatalog {
    std::uint64_t nObjects = 0;
    Geometry geometry = Geometry::Box;
    std::vector<double> sky;
    std::vector<double> cartesian;
    std::vector<double> shift;
    std::vector<double> factor;
    std::vector<CorrectionStatus> status;
    std::vector<std::uint32_t> validRealizations;
    std::vector<std::uint32_t> nNeighbours;
    std::vector<std::uint32_t> nRealizationsAveraged;
    std::uint64_t nExtrapolated = 0;
    double sigma = std::numeric_limits<double>::quiet_NaN();
    bool weightByRealizations = false;
    std::uint32_t axis = 0;
    double boxRedshift = std::numeric_limits<double>::quiet_NaN();
    double boxBias = std::numeric_limits<double>::quiet_NaN();
    double elapsedSeconds = 0.0;
};

// Moves a box result along the Cartesian axis with one factor for the box.
RealSpaceCatalog realSpaceBox(const Result& result, std::uint32_t axis, double boxRedshift,
                              const DistanceTable& distances, double bias, double sigma,
                              const CorrectionConfig& config);

// Moves a lightcone result radially with a factor per tracer from b(z) and
// the growth rate, and recomputes each moved tracer's redshift.
RealSpaceCatalog realSpaceLightcone(const Result& result, const DistanceTable& distances, const BiasTable& bias,
                                    double sigma, const CorrectionConfig& config);

namespace internal {

// Refuses a table that is not a valid bias table; entries are named in
// messages as unit, a blank and index + firstIndex.
void check_bias_table(const std::vector<double>& redshift, const std::vector<double>& bias,
                      const std::string& name, const std::string& unit, std::uint64_t firstIndex);

// Grid cell edge of the neighbour search over these positions.
double neighbour_cell(const std::vector<double>& positions);

// The worker of neighbourAverage with a given cell size; overwrites the two
// count vectors and returns the averages. Where the grid takes another cell
// edge (fit_cell_edge), gridLine, if given, receives a detailed progress line
// that says so.
std::vector<double> neighbour_average(const std::vector<double>& positions, const std::vector<double>& values,
                                      const std::vector<std::uint32_t>& validRealizations, double sigma,
                                      bool weightByRealizations, double cellSize,
                                      std::vector<std::uint32_t>& nNeighbours,
                                      std::vector<std::uint32_t>& nRealizationsAveraged,
                                      std::string* gridLine = nullptr);

}  // namespace internal
}  // namespace pravol
