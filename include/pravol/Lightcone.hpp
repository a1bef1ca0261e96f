// Lightcone geometry: the records a lightcone reconstruction leaves in its
// result, sky conversions and the lightcone driver.
#pragma once

#include "pravol/DistanceTable.hpp"
#include "pravol/Support.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace pravol {

struct Result;
class Mask;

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

    // The selection and the crossing filters as progress lines; empty when
    // nothing was selected and no filter ran.
    std::string message() const;
};

struct MpsProfile {
    std::vector<double> redshift;
    std::vector<double> mps;
    std::vector<std::uint64_t> count;
    double redshiftMin = std::numeric_limits<double>::quiet_NaN();
    double redshiftMax = std::numeric_limits<double>::quiet_NaN();
    double representative = std::numeric_limits<double>::quiet_NaN();

    // Linear between the bin centres and continued from the end segments
    // beyond them; refuses a value that is not positive.
    double at(double z) const;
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

// Lightcone reconstruction of sky rows (ra, dec, z) in radians. The Cartesian
// overloads take the tracers' and randoms' positions as given instead of
// converting the sky rows; the mask overloads take the sky area from the
// mask and select by it. A redshift cut of (-inf, +inf) selects nothing out.
Result reconstructLightcone(const std::vector<double>& tracersSky, const std::vector<double>& randomsSky,
                            double skyAreaDeg2, std::uint32_t nBins, const DistanceTable& distances,
                            const Config& config, const RedshiftCut& redshiftCut);
Result reconstructLightcone(const std::vector<double>& tracers, const std::vector<double>& randoms,
                            const std::vector<double>& tracersSky, const std::vector<double>& randomsSky,
                            double skyAreaDeg2, std::uint32_t nBins, const DistanceTable& distances,
                            const Config& config, const RedshiftCut& redshiftCut);
Result reconstructLightcone(const std::vector<double>& tracersSky, const std::vector<double>& randomsSky,
                            const Mask& mask, std::uint32_t nBins, const DistanceTable& distances,
                            const Config& config, const RedshiftCut& redshiftCut);
Result reconstructLightcone(const std::vector<double>& tracers, const std::vector<double>& randoms,
                            const std::vector<double>& tracersSky, const std::vector<double>& randomsSky,
                            const Mask& mask, std::uint32_t nBins, const DistanceTable& distances,
                            const Config& config, const RedshiftCut& redshiftCut);

namespace internal {

// The mean particle separation of the tracers' sky rows (only the redshifts
// are read; at least one row, all finite) in nBins equal redshift bins over
// the shells that the bins cut from skyAreaDeg2 square degrees of sky.
MpsProfile mps_profile(const std::vector<double>& sky, double skyAreaDeg2, std::uint32_t nBins,
                       const DistanceTable& table);

// The lower count-weighted median of the profile's separations.
double representative(const MpsProfile& profile);

void check_cut(const RedshiftCut& cut);

// Throws when the selection left too few tracers, or too few randoms for the
// realizations.
void check_kept(const SelectionCounts& counts, const RedshiftCut& cut, std::size_t keptTracers,
                std::size_t keptRandoms, std::uint32_t nRealizations);

// Like toSky, but never refuses the data: NaN rows stay NaN, and a row whose
// distance the table does not cover keeps its angles with a NaN redshift.
// out is resized to positions.size().
void sky_of_positions(const std::vector<double>& positions, const DistanceTable& table, std::vector<double>& out);

}  // namespace internal

}  // namespace pravol
