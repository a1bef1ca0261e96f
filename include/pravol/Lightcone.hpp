// Lightcone geometry: the records a lightcone reconstruction leaves in its
// result, sky conversions and the lightcone driver.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace pravol {

struct RedshiftCut {
    double min = -std::numeric_limits<double>::infinity();
    double max = std::numeric_limits<double>::infinity();
};

struct SelectionCounts {
    std::optional<RedshiftCut> redshiftCut;
    bool maskApplied = false;
    std::uint64_t tracers = 0;
    std::uint64_t tracersOutsideRedshiftCut = 0;
    std::uint64_t tracersOutsideMask = 0;
    std::uint64_t tracersOutsideBoth = 0;
    std::uint64_t randoms = 0;
    std::uint64_t randomsOutsideRedshiftCut = 0;
    std::uint64_t randomsOutsideMask = 0;
    std::uint64_t randomsOutsideBoth = 0;
    std::optional<std::uint32_t> maxUnobservedPixelsCrossed;
    std::uint64_t displacements = 0;
    std::uint64_t displacementsCrossingMask = 0;

    // Kept objects are not stored: total - outside the cut - outside the mask + outside both.
    std::uint64_t keptTracers() const {
        return (tracers + tracersOutsideBoth) - tracersOutsideMask - tracersOutsideRedshiftCut;
    }
    std::uint64_t keptRandoms() const {
        return (randoms + randomsOutsideBoth) - randomsOutsideMask - randomsOutsideRedshiftCut;
    }
};

struct MpsProfile {
    std::vector<double> redshift;
    std::vector<double> mps;
    std::vector<std::uint64_t> count;
    double redshiftMin = std::numeric_limits<double>::quiet_NaN();
    double redshiftMax = std::numeric_limits<double>::quiet_NaN();
    double representative = std::numeric_limits<double>::quiet_NaN();
};

}  // namespace pravol
