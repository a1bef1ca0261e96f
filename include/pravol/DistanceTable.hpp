// The sampled relation between redshift, comoving distance (Mpc/h) and the
// linear growth rate of a lightcone, given as arrays or tabulated for a flat
// cosmology with dark energy w(a) = w0 + wa (1 - a).
#pragma once

#include <cstdint>
#include <vector>

namespace pravol {

// Immutable once built: the constructors either establish every invariant or
// throw, and every other operation is const, allocation-free and safe to call
// from many threads at once.
class DistanceTable {
public:
    // redshift and distance: n >= 2 finite, strictly increasing entries each;
    // growthRate: empty (no growth rate) or n finite positive entries.
    DistanceTable(std::vector<double> redshift, std::vector<double> distance, std::vector<double> growthRate);

    // Tabulates nSamples nodes evenly spaced in redshift over [zMin, zMax].
    // h is validated only: distances are in Mpc/h.
    DistanceTable(double OmegaM, double h, double w0, double wa, double zMin, double zMax, std::uint32_t nSamples);

    double distanceAt(double z) const;
    double redshiftAt(double d) const;
    double growthRateAt(double z) const;
    bool hasGrowthRate() const;
    double minRedshift() const;
    double maxRedshift() const;

    // Read-only views of the nodes.
    const std::vector<double>& redshift() const { return redshift_; }
    const std::vector<double>& distance() const { return distance_; }
    const std::vector<double>& growthRate() const { return growthRate_; }

private:
    std::vector<double> redshift_;
    std::vector<double> distance_;
    std::vector<double> growthRate_;
};

namespace internal {

// Number of Simpson intervals over [0, zMin] for a table of nSamples nodes:
// 4 nSamples, counted in 64 bits so that no sample count wraps it.
std::uint64_t simpson_intervals(std::uint32_t nSamples);

}  // namespace internal
}  // namespace pravol
