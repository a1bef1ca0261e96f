// The reconstruction record, its summaries, the matching engine and the box driver.
#pragma once

#include "pravol/Lightcone.hpp"
#include "pravol/Support.hpp"

#include <cstdint>
#include <limits>
#include <memory>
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

}  // namespace pravol
