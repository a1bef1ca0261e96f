// Lightcone geometry: the records a lightcone reconstruction leaves in its
// result, sky conversions and the lightcone driver.
#pragma once

#include "pravol/DistanceTable.hpp"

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

// Sky rows are (ra, dec, z) with the angles in radians unless stated;
// Cartesian rows are (x, y, z) in Mpc/h with the observer at the origin.
// Every array is flat, three doubles per object.

// Sky rows to Cartesian rows through the table's distances.
std::vector<double> toCartesian(const std::vector<double>& sky, const DistanceTable& table);

// Cartesian rows to sky rows, ra in [0, 2pi); a row with a NaN component
// comes back as a NaN row.
std::vector<double> toSky(const std::vector<double>& cartesian, const DistanceTable& table);

// Converts ra and dec of every row between radians and degrees in place;
// the redshift is untouched.
std::vector<double> skyToDegrees(std::vector<double> sky);
std::vector<double> skyToRadians(std::vector<double> sky);

namespace internal {

// Like toSky, but never refuses the data: NaN rows stay NaN, and a row whose
// distance the table does not cover keeps its angles with a NaN redshift.
// out is resized to positions.size().
void sky_of_positions(const std::vector<double>& positions, const DistanceTable& table, std::vector<double>& out);

}  // namespace internal

}  // namespace pravol
