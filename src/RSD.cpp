// Real-space correction: bias table and factor, Gaussian neighbour average,
// projections and shifts, and the box and lightcone corrections.
#include "pravol/RSD.hpp"

#include "meshsearch/MeshGrid.hpp"
#include "pravol/CellEdges.hpp"
#include "Pool.hpp"
#include "Regions.hpp"
#include "pravol/fdlibm.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <exception>
#include <iomanip>
#include <limits>
#include <locale>
#include <sstream>

namespace pravol {

using internal::format_fixed;

namespace {

// Marks every catalogue entry that is not corrected, and every neighbour average with no valid
// neighbour; the corrections test for it with std::isfinite.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Finite in the sense of the bias table: |v| at most the largest double, so NaN fails.
bool finite(double v) { return std::fabs(v) <= std::numeric_limits<double>::max(); }

// ---------------------------------------------------------------------------
// Bias table and factor

double growth_rate_of(const DistanceTable& distances, const std::string& label, double redshift) {
    // Errors from the growth-rate lookup are rethrown with the label in front, so that the message
    // names the object or the box redshift whose rate failed.
    try {
        return distances.growthRateAt(redshift);
    } catch (const Error& e) {
        PRAVOL_THROW(label + ": " + e.what());
    }
}

// Kept as written, (f * 3) / 5 rather than f * 0.6, so that the bits match
// the documented evaluation.
double factor_of(double f, double b) { return f / (((3.0 * f) / 5.0) + b); }

// Interpolates the bias at z linearly between the table's nodes, or extends the first or last
// segment beyond the ends, then returns f / (3f/5 + b). The table must already have passed
// check_bias_table (at least two nodes, strictly increasing), so no denominator here is zero;
// counter must not be null. Example: nodes z = {0.5, 1.0}, b = {1.5, 2.0}, z = 0.75 gives b =
// 1.75, and with f = 0.75 a factor of 0.75 / (0.45 + 1.75) ≈ 0.341.
double factor_at(const BiasTable& bias, const DistanceTable& distances, const std::string& label,
                 std::uint64_t* counter, double z) {
    if (!finite(z)) PRAVOL_THROW("the redshift of " + label + " is not finite");
    const std::vector<double>& zs = bias.redshift;
    const std::vector<double>& bs = bias.bias;
    const std::size_t n = zs.size();
    // k is the first node not below z: k == 0 means z is at or below the first node, k == n means
    // z lies above every node.
    const std::size_t k = static_cast<std::size_t>(std::lower_bound(zs.begin(), zs.end(), z) - zs.begin());
    double b;
    bool extrapolated = false;
    if (k == 0) {
        // A redshift exactly on the first node takes its bias as it stands and is not counted as
        // extrapolated.
        if (z == zs[0]) {
            b = bs[0];
        } else {
            b = bs[0] + ((bs[1] - bs[0]) * (z - zs[0])) / (zs[1] - zs[0]);
            extrapolated = true;
        }
    } else if (k == n) {
        // Above the table the last segment's slope carries on: with the nodes above and z = 1.2, b
        // = 2.0 + 0.5 × 0.2 / 0.5 = 2.2, and the counter rises.
        b = bs[n - 1] + ((bs[n - 1] - bs[n - 2]) * (z - zs[n - 1])) / (zs[n - 1] - zs[n - 2]);
        extrapolated = true;
    } else if (z == zs[k]) {
        b = bs[k];
    } else {
        // Inside the table: the segment from node k-1 to node k; the table's biases are all
        // positive, so this result is too.
        b = bs[k - 1] + ((bs[k] - bs[k - 1]) * (z - zs[k - 1])) / (zs[k] - zs[k - 1]);
    }
    // Only an extrapolated bias can fall to zero or below, so only it is tested; !(b > 0) also
    // refuses a NaN.
    if (extrapolated) {
        ++*counter;
        if (!(b > 0.0))
            PRAVOL_THROW("the bias extrapolated to the redshift of " + label + ", " + format_fixed(z) + ", is " +
                         format_fixed(b) + "; it must be positive. The bias table covers [" + format_fixed(zs.front()) +
                         ", " + format_fixed(zs.back()) + "]");
    }
    // The growth rate is taken at the object's own redshift, not at a node.
    const double f = growth_rate_of(distances, label, z);
    return factor_of(f, b);
}

// Thrown where the table is taken, so that the error names the public function.
const char* const kNoGrowthRate = "the distance table carries no growth rate, which the correction needs";

// ---------------------------------------------------------------------------
// Projections and shifts

void check_axis(std::uint32_t axis) {
    // The axis is unsigned, so this one test refuses every value but 0, 1 and 2.
    if (axis > 2) PRAVOL_THROW("the line-of-sight axis is " + std::to_string(axis) + "; it must be 0, 1 or 2");
}

// Summed as (x² + y²) + z², the order also used by the projections, so that equal inputs give
// equal bits everywhere.
double norm_of(const double* row) { return std::sqrt((row[0] * row[0] + row[1] * row[1]) + row[2] * row[2]); }

// Every position must have a finite, non-zero distance from the origin, because the radial
// projection and shift divide by it; returns the number of rows.
std::size_t check_radial_positions(const std::vector<double>& positions) {
    const std::size_t n = internal::check_coordinates(positions, "the position array", false);
    for (std::size_t i = 0; i < n; ++i) {
        const double d = norm_of(&positions[3 * i]);
        if (!(finite(d) && d > 0.0))
            PRAVOL_THROW("object " + std::to_string(i) +
                         " is at the origin, or too far from it for its distance to be finite; its line of sight is "
                         "undefined");
    }
    return n;
}

// Lets NaN entries through and refuses only infinities and a length that is not a multiple of
// three; the message gives both the entry and its object, entry / 3. Returns the row count.
std::size_t check_nan_allowed(const std::vector<double>& array, const std::string& name) {
    if (array.size() % 3 != 0)
        PRAVOL_THROW(name + " holds " + std::to_string(array.size()) + " entries, which is not a multiple of three");
    for (std::size_t e = 0; e < array.size(); ++e) {
        if (std::isinf(array[e]))
            PRAVOL_THROW(name + " holds an infinite value at entry " + std::to_string(e) + " (object " +
                         std::to_string(e / 3) + ")");
    }
    return array.size() / 3;
}

// One shift per object; a NaN shift passes and leaves its object's moved coordinates NaN, while an
// infinite one is refused.
void check_shift(const std::vector<double>& shift, std::size_t n) {
    if (shift.size() != n)
        PRAVOL_THROW("the shift holds " + std::to_string(shift.size()) + " entries for " + std::to_string(n) +
                     " objects");
    for (std::size_t i = 0; i < n; ++i) {
        if (std::isinf(shift[i])) PRAVOL_THROW("the shift of object " + std::to_string(i) + " is infinite");
    }
}

// Gathers the three-column rows named by indices, in their order, into a compact array whose row j
// is row indices[j]; the indices are not range-checked here.
std::vector<double> select_rows(const std::vector<double>& array, const std::vector<std::uint64_t>& indices) {
    std::vector<double> rows(3 * indices.size());
    for (std::size_t j = 0; j < indices.size(); ++j) {
        const std::size_t i = static_cast<std::size_t>(indices[j]);
        rows[3 * j] = array[3 * i];
        rows[3 * j + 1] = array[3 * i + 1];
        rows[3 * j + 2] = array[3 * i + 2];
    }
    return rows;
}

// q = s / |p|, then q p + p: the same bits in shiftRadially and in the
// lightcone correction.
void move_radially(const double* p, double s, double* out) {
    const double q = s / norm_of(p);
    out[0] = q * p[0] + p[0];
    out[1] = q * p[1] + p[1];
    out[2] = q * p[2] + p[2];
}

// ---------------------------------------------------------------------------
// Corrections

const char* geometry_word(Geometry geometry) { return geometry == Geometry::Box ? "box" : "lightcone"; }

// An empty flag vector means that no object was cut by it; a non-zero flag in either vector leaves
// the object out.
bool left_out(const Result& result, std::size_t i) {
    if (!result.outsideRedshiftCut.empty() && result.outsideRedshiftCut[i] != 0) return true;
    return !result.outsideMask.empty() && result.outsideMask[i] != 0;
}

// Refuses a result of the other geometry or whose tracer, mean-displacement and validRealizations
// arrays do not hold one entry (or one row) per object, then checks each object: left-out ones
// must have no valid realizations, and the others with realizations must have a finite mean
// displacement. Means of objects with no realization are not checked, since the neighbour average
// never reads them.
void check_result(const Result& result, Geometry geometry, const std::string& name) {
    const std::uint64_t n = result.nObjects;
    if (result.geometry != geometry)
        PRAVOL_THROW(name + " corrects a " + geometry_word(geometry) + " result, and this one was reconstructed in " +
                     geometry_word(result.geometry) + " geometry");
    if (geometry == Geometry::Box) {
        if (result.tracers.size() != 3 * n)
            PRAVOL_THROW("the result does not carry its tracers: tracers holds " +
                         std::to_string(result.tracers.size()) + " entries for " + std::to_string(n) +
                         " objects; a result returned by reconstructBox carries them");
    } else if (result.tracers.size() != 3 * n || result.tracersSky.size() != 3 * n) {
        // A lightcone result needs both the Cartesian tracers and the sky coordinates, the latter
        // for the redshift and the corrected sky row.
        PRAVOL_THROW("the result does not carry its tracers: tracers and tracersSky hold " +
                     std::to_string(result.tracers.size()) + " and " + std::to_string(result.tracersSky.size()) +
                     " entries for " + std::to_string(n) +
                     " objects; a result returned by reconstructLightcone carries them");
    }
    if (result.meanDisplacement.size() != 3 * n || result.validRealizations.size() != n)
        PRAVOL_THROW("the result is malformed: meanDisplacement and validRealizations hold " +
                     std::to_string(result.meanDisplacement.size()) + " and " +
                     std::to_string(result.validRealizations.size()) + " entries for " + std::to_string(n) +
                     " objects");
    // Run before the loop below, which reads the flag vectors through left_out.
    internal::check_flags(result);
    for (std::size_t i = 0; i < n; ++i) {
        if (left_out(result, i)) {
            if (result.validRealizations[i] != 0)
                PRAVOL_THROW("the result is malformed: object " + std::to_string(i) +
                             " took no part in the reconstruction (outside the redshift cut or the mask) but has "
                             "valid realizations");
        } else if (result.validRealizations[i] != 0) {
            const double* m = &result.meanDisplacement[3 * i];
            if (!(finite(m[0]) && finite(m[1]) && finite(m[2])))
                PRAVOL_THROW("the result is malformed: object " + std::to_string(i) +
                             " has valid realizations but a non-finite mean displacement");
        }
    }
}

// Indices of the objects that took part, in ascending order; the corrections work on compact
// arrays whose row j stands for object included[j].
std::vector<std::uint64_t> included_objects(const Result& result) {
    std::vector<std::uint64_t> included;
    included.reserve(static_cast<std::size_t>(result.nObjects));
    for (std::size_t i = 0; i < result.nObjects; ++i)
        if (!left_out(result, i)) included.push_back(i);
    return included;
}

// Every object starts uncorrected: NaN coordinates, shift and factor, zero counts and
// NoValidNeighbour, or LeftOut where left_out says so; the sky array exists only for a lightcone.
// The corrections overwrite only the objects whose shift comes out finite.
RealSpaceCatalog blank_catalog(const Result& result) {
    const std::size_t n = static_cast<std::size_t>(result.nObjects);
    RealSpaceCatalog catalog;
    catalog.nObjects = result.nObjects;
    catalog.geometry = result.geometry;
    if (result.geometry == Geometry::Lightcone) catalog.sky.assign(3 * n, kNaN);
    catalog.cartesian.assign(3 * n, kNaN);
    catalog.shift.assign(n, kNaN);
    catalog.factor.assign(n, kNaN);
    catalog.status.assign(n, CorrectionStatus::NoValidNeighbour);
    for (std::size_t i = 0; i < n; ++i)
        if (left_out(result, i)) catalog.status[i] = CorrectionStatus::LeftOut;
    catalog.validRealizations = result.validRealizations;
    catalog.nNeighbours.assign(n, 0);
    catalog.nRealizationsAveraged.assign(n, 0);
    return catalog;
}

// The valid-realization count of each included object, in the compact order.
std::vector<std::uint32_t> counts_of(const Result& result, const std::vector<std::uint64_t>& included) {
    std::vector<std::uint32_t> counts(included.size());
    for (std::size_t j = 0; j < included.size(); ++j)
        counts[j] = result.validRealizations[static_cast<std::size_t>(included[j])];
    return counts;
}

// Counts the statuses by their numeric value, which the messages read as 0 corrected, 1 moved by
// neighbours, 2 no valid neighbour and 3 left out; the four counters must cover every status
// value. The prefix is always written, the grid line only in detailed output.
void report_correction(const std::string& label, const RealSpaceCatalog& catalog, const std::string& prefix,
                       const CorrectionConfig& config, const std::string& gridLine = std::string()) {
    internal::write_progress(config.log, config.verbosity, [&](std::ostream& text) {
        std::uint64_t c[4] = {0, 0, 0, 0};
        for (const CorrectionStatus s : catalog.status) ++c[static_cast<std::uint8_t>(s)];
        const std::uint64_t m = c[0] + c[1];
        // Uncorrected means left out or without a valid neighbour, c[2] + c[3].
        const std::uint64_t u = catalog.nObjects - m;
        text << prefix;
        if (config.verbosity == Verbosity::Detailed) {
            text << "pravol: corrected " << m << " tracers, " << c[1]
                 << " of them moved with the average of their neighbours (no valid realization)\n";
            text << "pravol: left " << u << " uncorrected: " << c[3] << " left out of the reconstruction, " << c[2]
                 << " with no valid tracer within 3 sigma\n"
                 << gridLine;
        }
        // The summary line closes every report, at any verbosity that write_progress lets through.
        text << "pravol: " << label << ": corrected " << m << " of " << catalog.nObjects << " tracers in " << std::fixed
             << std::setprecision(2) << catalog.elapsedSeconds << " s; " << u << " left uncorrected\n";
    });
}

// One message, naming the tracer and the table's range, for a corrected
// distance that is not positive or that the table refuses.
std::string corrected_distance_message(std::uint64_t i, double corrected, bool notPositive, double dmin, double dmax,
                                       const DistanceTable& distances) {
    // Used for both ways a corrected distance fails, so that either message gives the table's
    // distance range and the redshift range that produced it.
    return "object " + std::to_string(i) + ": its corrected comoving distance, " + format_fixed(corrected) +
           " Mpc/h, " + (notPositive ? "is not positive, and so outside" : "lies outside") +
           " the distance table's range [" + format_fixed(dmin) + ", " + format_fixed(dmax) +
           "]; use a distance table covering a wider redshift range than the catalogue's, [" +
           format_fixed(distances.minRedshift()) + ", " + format_fixed(distances.maxRedshift()) + "] here";
}

}  // namespace

// ---------------------------------------------------------------------------
// Bias table and factor

namespace internal {

// Refuses tables of unequal lengths, fewer than two nodes, a non-finite redshift, a bias that is
// not finite and positive, or redshifts that do not rise strictly; firstIndex shifts the numbers
// in the messages, so that entry(0) reads "node 0" when it is 0. Example: redshifts {0.5, 0.5}
// fail at entry 1, "not greater than the one before".
void check_bias_table(const std::vector<double>& redshift, const std::vector<double>& bias, const std::string& name,
                      const std::string& unit, std::uint64_t firstIndex) {
    if (redshift.size() != bias.size())
        PRAVOL_THROW(name + " holds " + std::to_string(redshift.size()) + " redshifts and " +
                     std::to_string(bias.size()) + " bias values");
    const std::size_t n = redshift.size();
    // Interpolation and extrapolation in factor_at each need two nodes.
    if (n < 2) PRAVOL_THROW(name + " holds " + std::to_string(n) + " nodes; at least 2 are needed");
    // Built only when a message needs it.
    auto entry = [&unit, firstIndex](std::size_t i) {
        return unit + " " + std::to_string(static_cast<std::uint64_t>(i) + firstIndex);
    };
    // The loop checks redshift i + 1 beside bias i, so the first redshift is checked here.
    if (!finite(redshift[0])) PRAVOL_THROW(name + ": the redshift of " + entry(0) + " is not finite");
    for (std::size_t i = 0; i < n; ++i) {
        if (!(finite(bias[i]) && bias[i] > 0.0))
            PRAVOL_THROW(name + ": the bias of " + entry(i) + " is " + format_fixed(bias[i]) +
                         "; it must be finite and positive");
        if (i + 1 < n) {
            if (!finite(redshift[i + 1])) PRAVOL_THROW(name + ": the redshift of " + entry(i + 1) + " is not finite");
            if (!(redshift[i + 1] > redshift[i]))
                PRAVOL_THROW(name + ": the redshift of " + entry(i + 1) + ", " + format_fixed(redshift[i + 1]) +
                             ", is not greater than the one before, " + format_fixed(redshift[i]) +
                             "; the redshifts must increase strictly");
        }
    }
}

}  // namespace internal

// The table and the growth rate are checked once, before any object; the first object that fails
// stops the call, its error naming it by index. The extrapolation count covers all objects and is
// written only where the caller asks for it. An empty redshift list still has its table checked.
std::vector<double> rsdFactor(const std::vector<double>& redshift, const DistanceTable& distances,
                              const BiasTable& bias, std::uint64_t* nExtrapolated) {
    internal::check_bias_table(bias.redshift, bias.bias, "the bias table", "node", 0);
    if (!distances.hasGrowthRate()) PRAVOL_THROW(kNoGrowthRate);
    std::vector<double> factor(redshift.size());
    std::uint64_t counter = 0;
    for (std::size_t i = 0; i < redshift.size(); ++i)
        factor[i] = factor_at(bias, distances, "object " + std::to_string(i), &counter, redshift[i]);
    if (nExtrapolated != nullptr) *nExtrapolated = counter;
    return factor;
}

// A single bias rather than a table, so nothing is interpolated or counted as extrapolated.
double rsdFactorBox(double redshift, const DistanceTable& distances, double bias) {
    if (!finite(redshift)) PRAVOL_THROW("the redshift is not finite");
    if (!(finite(bias) && bias > 0.0))
        PRAVOL_THROW("the bias is " + format_fixed(bias) + "; it must be finite and positive");
    if (!distances.hasGrowthRate()) PRAVOL_THROW(kNoGrowthRate);
    const double f = growth_rate_of(distances, "the box redshift", redshift);
    return factor_of(f, bias);
}

// ---------------------------------------------------------------------------
// Gaussian neighbour average

namespace internal {

// The requested cell edge for the neighbour grid, which neighbour_average may replace.
double neighbour_cell(const std::vector<double>& positions) { return 4.0 * bounding_box_separation(positions); }

// For each object, the Gaussian-weighted mean of the values of the valid objects
// (validRealizations non-zero) within 3 sigma, weight exp(-d² / 2σ²), multiplied by the
// realization count where asked; an object with none keeps NaN. Example: sigma 1, two valid
// objects 1 apart with values 0 and 2: the first gets (0 × 1 + 2 × 0.6065) / 1.6065 ≈ 0.755, with
// 2 neighbours.
std::vector<double> neighbour_average(const std::vector<double>& positions, const std::vector<double>& values,
                                      const std::vector<std::uint32_t>& validRealizations, double sigma,
                                      bool weightByRealizations, double cellSize,
                                      std::vector<std::uint32_t>& nNeighbours,
                                      std::vector<std::uint32_t>& nRealizationsAveraged, std::string* gridLine) {
    const std::size_t n = check_coordinates(positions, "the position array", false);
    if (values.size() != n)
        PRAVOL_THROW("values holds " + std::to_string(values.size()) + " entries for " + std::to_string(n) +
                     " objects");
    if (validRealizations.size() != n)
        PRAVOL_THROW("validRealizations holds " + std::to_string(validRealizations.size()) + " entries for " +
                     std::to_string(n) + " objects");
    if (!(std::isfinite(sigma) && sigma >= 0.0))
        PRAVOL_THROW("sigma is " + format_fixed(sigma) + "; it must be finite and non-negative");
    // Values of objects without valid realizations are never read by the sum, so only the valid
    // ones must be finite.
    for (std::size_t i = 0; i < n; ++i) {
        if (validRealizations[i] != 0 && !std::isfinite(values[i]))
            PRAVOL_THROW("the value of object " + std::to_string(i) + " is not finite, and it has " +
                         std::to_string(validRealizations[i]) + " valid realizations");
    }
    // Both count arrays are sized before any path returns.
    nNeighbours.assign(n, 0);
    nRealizationsAveraged.assign(n, 0);

    // With sigma zero no other object is in reach: values come back as given, objects without
    // valid realizations included, and only valid ones count themselves as one neighbour.
    if (sigma == 0.0) {
        for (std::size_t i = 0; i < n; ++i) {
            if (validRealizations[i] != 0) {
                nNeighbours[i] = 1;
                nRealizationsAveraged[i] = validRealizations[i];
            }
        }
        return values;
    }

    // The grid spans every object, valid or not, so that every query point lies inside it.
    std::vector<std::vector<double>> limits(3, std::vector<double>(2));
    // Spans every object, so that the grid covers every query point and not only the indexed ones.
    for (std::size_t axis = 0; axis < 3; ++axis) {
        double lo = positions[axis], hi = positions[axis];
        for (std::size_t i = 1; i < n; ++i) {
            const double v = positions[3 * i + axis];
            if (v < lo) lo = v;
            if (v > hi) hi = v;
        }
        limits[axis][0] = lo;
        limits[axis][1] = hi;
    }
    // Compact arrays of the valid objects; grid index k stands for object validIndex[k].
    std::vector<std::size_t> validIndex;
    std::vector<double> xs, ys, zs;
    for (std::size_t i = 0; i < n; ++i) {
        if (validRealizations[i] == 0) continue;
        validIndex.push_back(i);
        xs.push_back(positions[3 * i]);
        ys.push_back(positions[3 * i + 1]);
        zs.push_back(positions[3 * i + 2]);
    }
    std::vector<double> average(n, kNaN);
    // Returning before the grid is built means that flat or spread-out positions cannot throw when
    // nothing would be averaged.
    if (validIndex.empty()) return average;
    // Positions whose bounding box is flat along an axis give a cell of no
    // size, which the grid would refuse in terms of a setting the caller
    // never gave.
    if (!(cellSize > 0.0)) {
        for (std::size_t axis = 0; axis < 3; ++axis) {
            if (!(limits[axis][1] > limits[axis][0]))
                PRAVOL_THROW(std::string("the positions span no volume: all have the same ") + "xyz"[axis] +
                             " coordinate, so no search grid can be built for the neighbour average");
        }
    }

    // The cell is 4 times the bounding-box separation, so only positions
    // nearly flat along an axis, or far from the others, give a grid of more
    // cells than edge_is_kept allows, which another edge serves
    // better; the neighbours are then summed in another order, which may
    // change the last bits of an average.
    CellFit fit;
    // The requested edge stands unless edge_is_kept refuses it, in which case fit_cell_edge
    // chooses the edge and records the kind of change.
    fit.edge = cellSize;
    if (!edge_is_kept(limits, cellSize, n)) fit = fit_cell_edge(xs, ys, zs, limits, cellSize, cellSize);
    // The message names the object farthest from the median, for the caller to leave out or
    // average apart.
    if (!fit.addressable) {
        const std::size_t far = farthest_from_median(positions);
        PRAVOL_THROW("no search grid can serve these positions: they lie within " + coordinate_extent(positions) +
                     " Mpc/h, object " + std::to_string(far) + " at " + coordinate_row(positions, far) +
                     " the farthest from their median; a grid over all of them would need more cells than the "
                     "neighbour index can address, unless its cells held thousands of objects each; average the "
                     "objects far from the others apart, or leave them out");
    }
    // Written only for a caller that asks and only when the edge changed; the classic locale keeps
    // a decimal point in the numbers.
    if (gridLine != nullptr && fit.change != CellFit::Change::None) {
        std::ostringstream line;
        line.imbue(std::locale::classic());
        line << "pravol: the neighbour grid has cells of " << fit.edge << " Mpc/h instead of " << cellSize
             << " (4 times the bounding-box separation), "
             << (fit.change == CellFit::Change::Box ? "which the neighbour index cannot address over the objects' box"
                                                    : "which would leave the cells around most objects empty")
             << "; the neighbours are summed in another order, which may change the last bits of an average\n";
        *gridLine = line.str();
    }

    // Only valid objects are indexed: the searches never visit an object that cannot contribute.
    const meshsearch::MeshGrid grid(xs, ys, zs, fit.edge, limits);
    // r is 1 / (2σ²): sigma 2 gives r = 1/8 and a search radius of 6.
    const double radius = 3.0 * sigma;
    const double r = 1.0 / ((sigma + sigma) * sigma);

    // Each block writes only the entries of its own objects, so blocks share no writes; the grid
    // and the inputs are only read.
    internal::parallel_blocks(n, 64, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const double x = positions[3 * i], y = positions[3 * i + 1], z = positions[3 * i + 2];
            // The indices returned are in the grid's compact order, so they index xs, ys, zs and
            // validIndex.
            const std::vector<std::uint32_t> close = grid.closeObjects(x, y, z, radius, 0.0);
            double weightSum = 0.0, weightedSum = 0.0;
            std::uint32_t realizations = 0;
            for (const std::uint32_t k : close) {
                const double dx = xs[k] - x, dy = ys[k] - y, dz = zs[k] - z;
                const double d2 = (dx * dx + dy * dy) + dz * dz;
                // exp(-0 r) is 1 for every finite r; the guard keeps the weight of
                // an object at its own place 1 when sigma is so small that r overflows.
                double w = d2 == 0.0 ? 1.0 : pravol_fdlibm_exp((-d2) * r);
                const std::size_t object = validIndex[k];
                const std::uint32_t count = validRealizations[object];
                // With weighting on, an object of 4 realizations counts as four of weight w.
                if (weightByRealizations) w = w * static_cast<double>(count);
                weightSum = weightSum + w;
                weightedSum = weightedSum + values[object] * w;
                // nRealizationsAveraged sums the counts of all neighbours in reach, whatever their
                // weight.
                realizations = realizations + count;
            }
            // No neighbour in reach leaves the NaN from the start.
            if (!close.empty()) average[i] = weightedSum / weightSum;
            nNeighbours[i] = static_cast<std::uint32_t>(close.size());
            nRealizationsAveraged[i] = realizations;
        }
    });
    return average;
}

}  // namespace internal

namespace {

// neighbourAverage, and the detailed progress line of its grid, if any.
NeighbourAverage neighbour_average_told(const std::vector<double>& positions, const std::vector<double>& values,
                                        const std::vector<std::uint32_t>& validRealizations, double sigma,
                                        bool weightByRealizations, std::string* gridLine) {
    // Checked before neighbour_cell reads the positions, so a malformed array gets this message.
    internal::check_coordinates(positions, "the position array", false);
    NeighbourAverage result;
    const double cell = internal::neighbour_cell(positions);
    result.average = internal::neighbour_average(positions, values, validRealizations, sigma, weightByRealizations,
                                                 cell, result.nNeighbours, result.nRealizationsAveraged, gridLine);
    return result;
}

}  // namespace

// The public form, with no progress line.
NeighbourAverage neighbourAverage(const std::vector<double>& positions, const std::vector<double>& values,
                                  const std::vector<std::uint32_t>& validRealizations, double sigma,
                                  bool weightByRealizations) {
    return neighbour_average_told(positions, values, validRealizations, sigma, weightByRealizations, nullptr);
}

// ---------------------------------------------------------------------------
// Projections and shifts

std::vector<double> axisProjection(const std::vector<double>& displacement, std::uint32_t axis) {
    // NaN components pass through to the projection; infinite ones are refused.
    check_axis(axis);
    const std::size_t n = check_nan_allowed(displacement, "the displacement array");
    std::vector<double> projection(n);
    for (std::size_t i = 0; i < n; ++i) projection[i] = displacement[3 * i + axis];
    return projection;
}

// The component of each displacement along its line of sight, p·d / |p|; example p = (3, 4, 0), d
// = (1, 1, 0) gives 7 / 5 = 1.4. The positions are checked first, so an object at the origin is
// reported before a length mismatch.
std::vector<double> radialProjection(const std::vector<double>& displacement, const std::vector<double>& positions) {
    const std::size_t n = check_radial_positions(positions);
    const std::size_t rows = check_nan_allowed(displacement, "the displacement array");
    if (rows != n)
        PRAVOL_THROW("the displacement array holds " + std::to_string(displacement.size()) + " entries for " +
                     std::to_string(n) + " positions");
    std::vector<double> projection(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double* p = &positions[3 * i];
        const double* d = &displacement[3 * i];
        projection[i] = ((p[0] * d[0] + p[1] * d[1]) + p[2] * d[2]) / norm_of(p);
    }
    return projection;
}

// Works on a copy: only the chosen coordinate of each row changes, by + shift.
std::vector<double> shiftAlongAxis(const std::vector<double>& positions, const std::vector<double>& shift,
                                   std::uint32_t axis) {
    check_axis(axis);
    const std::size_t n = internal::check_coordinates(positions, "the position array", false);
    check_shift(shift, n);
    std::vector<double> moved = positions;
    for (std::size_t i = 0; i < n; ++i) moved[3 * i + axis] = moved[3 * i + axis] + shift[i];
    return moved;
}

// Each row moves by its shift along its own line of sight, through move_radially.
std::vector<double> shiftRadially(const std::vector<double>& positions, const std::vector<double>& shift) {
    const std::size_t n = check_radial_positions(positions);
    check_shift(shift, n);
    std::vector<double> moved(3 * n);
    for (std::size_t i = 0; i < n; ++i) move_radially(&positions[3 * i], shift[i], &moved[3 * i]);
    return moved;
}

// ---------------------------------------------------------------------------
// Corrections

RealSpaceCatalog realSpaceBox(const Result& result, std::uint32_t axis, double boxRedshift,
                              const DistanceTable& distances, double bias, double sigma,
                              const CorrectionConfig& config) {
    // The time covers the checks and the seat's wait as well.
    const auto start = std::chrono::steady_clock::now();
    // All checks come before the seat, so a refused call never waits for a core.
    check_axis(axis);
    check_result(result, Geometry::Box, "realSpaceBox");
    const double factor = rsdFactorBox(boxRedshift, distances, bias);

    // The call holds a core from here to its end.
    const internal::CoreSeat seat;
    const std::vector<std::uint64_t> included = included_objects(result);
    RealSpaceCatalog catalog = blank_catalog(result);
    catalog.sigma = sigma;
    catalog.boxRedshift = boxRedshift;
    catalog.boxBias = bias;
    catalog.weightByRealizations = config.weightByRealizations;
    catalog.axis = axis;

    std::string gridLine;
    if (!included.empty()) {
        // Positions, counts and means are in the compact order of included; j indexes them, i the
        // result and the catalogue.
        const std::vector<double> positions = select_rows(result.tracers, included);
        const std::vector<std::uint32_t> counts = counts_of(result, included);
        const std::vector<double> means = select_rows(result.meanDisplacement, included);
        const std::vector<double> projection = axisProjection(means, axis);
        const NeighbourAverage average = neighbour_average_told(positions, projection, counts, sigma,
                                                                config.weightByRealizations, &gridLine);
        // Neighbour counts and the factor are recorded for every included object, even one left
        // uncorrected.
        for (std::size_t j = 0; j < included.size(); ++j) {
            const std::size_t i = static_cast<std::size_t>(included[j]);
            catalog.nNeighbours[i] = average.nNeighbours[j];
            catalog.nRealizationsAveraged[i] = average.nRealizationsAveraged[j];
            catalog.factor[i] = factor;
            // Example: an average of 10 Mpc/h and a factor of 0.341 give a shift of 3.41 along the
            // axis.
            const double s = average.average[j] * factor;
            // A NaN average, no valid neighbour within 3 sigma, keeps the NoValidNeighbour status
            // and NaN coordinates.
            if (!std::isfinite(s)) continue;
            catalog.shift[i] = s;
            // An object with no valid realization of its own but a finite average was moved by its
            // neighbours' displacements alone.
            catalog.status[i] = counts[j] == 0 ? CorrectionStatus::MovedByNeighbours : CorrectionStatus::Corrected;
            double* row = &catalog.cartesian[3 * i];
            const double* p = &result.tracers[3 * i];
            row[0] = p[0];
            row[1] = p[1];
            row[2] = p[2];
            row[axis] = p[axis] + s;
        }
    }
    catalog.elapsedSeconds = internal::seconds_since(start);
    report_correction("realSpaceBox", catalog, "", config, gridLine);
    return catalog;
}

RealSpaceCatalog realSpaceLightcone(const Result& result, const DistanceTable& distances, const BiasTable& bias,
                                    double sigma, const CorrectionConfig& config) {
    const auto start = std::chrono::steady_clock::now();
    // As in realSpaceBox, every check precedes the seat.
    check_result(result, Geometry::Lightcone, "realSpaceLightcone");
    internal::check_bias_table(bias.redshift, bias.bias, "the bias table", "node", 0);
    if (!distances.hasGrowthRate()) PRAVOL_THROW(kNoGrowthRate);
    if (!(std::isfinite(sigma) && sigma >= 0.0))
        PRAVOL_THROW("sigma is " + format_fixed(sigma) + "; it must be finite and non-negative");

    // The call holds a core from here to its end.
    const internal::CoreSeat seat;
    const std::vector<std::uint64_t> included = included_objects(result);
    RealSpaceCatalog catalog = blank_catalog(result);
    catalog.sigma = sigma;
    catalog.weightByRealizations = config.weightByRealizations;
    // Counts extrapolated redshifts over all included objects, for the report and nExtrapolated.
    std::uint64_t counter = 0;

    // With every object left out there is nothing to average: the blank catalogue is reported and
    // returned without a grid line.
    if (included.empty()) {
        catalog.elapsedSeconds = internal::seconds_since(start);
        report_correction("realSpaceLightcone", catalog, "", config);
        return catalog;
    }

    const std::size_t k = included.size();
    // Only included rows are checked; left-out rows are never read.
    internal::check_sky(select_rows(result.tracersSky, included), "the tracer sky array of the result", false);
    const std::vector<double> positions = select_rows(result.tracers, included);

    std::vector<double> distance(k), factor(k);
    for (std::size_t j = 0; j < k; ++j) {
        const std::uint64_t i = included[j];
        const std::string label = "object " + std::to_string(i);
        // The third sky column is the redshift, used for both the distance and the factor.
        const double z = result.tracersSky[3 * static_cast<std::size_t>(i) + 2];
        double d;
        try {
            d = distances.distanceAt(z);
        } catch (const Error& e) {
            PRAVOL_THROW(label + " of the tracer sky array of the result: " + e.what());
        }
        // A zero distance would leave no line of sight, as an object at the origin would in the
        // radial projection.
        if (!(d > 0.0)) PRAVOL_THROW(label + " is at zero distance; its line of sight is undefined");
        distance[j] = d;
        // One factor per object, from the bias interpolated at its own redshift.
        factor[j] = factor_at(bias, distances, label, &counter, z);
    }

    const std::vector<double> means = select_rows(result.meanDisplacement, included);
    const std::vector<double> projection = radialProjection(means, positions);
    const std::vector<std::uint32_t> counts = counts_of(result, included);
    std::string gridLine;
    const NeighbourAverage average =
        neighbour_average_told(positions, projection, counts, sigma, config.weightByRealizations, &gridLine);

    // The table's distance range, taken once, appears only in the error messages.
    const double dmin = distances.distanceAt(distances.minRedshift());
    const double dmax = distances.distanceAt(distances.maxRedshift());

    for (std::size_t j = 0; j < k; ++j) {
        const std::size_t i = static_cast<std::size_t>(included[j]);
        catalog.nNeighbours[i] = average.nNeighbours[j];
        catalog.nRealizationsAveraged[i] = average.nRealizationsAveraged[j];
        catalog.factor[i] = factor[j];
        const double s = factor[j] * average.average[j];
        if (!std::isfinite(s)) continue;
        // Example: a distance of 1000 Mpc/h and a shift of 3.41 give 1003.41; a positive shift
        // moves the object away from the observer.
        const double corrected = s + distance[j];
        // Any object whose corrected distance fails stops the whole call, with nothing returned.
        if (!(corrected > 0.0))
            PRAVOL_THROW(corrected_distance_message(i, corrected, true, dmin, dmax, distances));
        double zCorrected;
        try {
            // The corrected redshift must lie inside the table; redshiftAt's refusal is rethrown
            // with the table's range.
            zCorrected = distances.redshiftAt(corrected);
        } catch (const Error&) {
            PRAVOL_THROW(corrected_distance_message(i, corrected, false, dmin, dmax, distances));
        }
        catalog.shift[i] = s;
        catalog.status[i] = counts[j] == 0 ? CorrectionStatus::MovedByNeighbours : CorrectionStatus::Corrected;
        const double* sky = &result.tracersSky[3 * i];
        // Right ascension is folded, declination copied, and the redshift replaced by the
        // corrected one.
        catalog.sky[3 * i] = internal::fold_ra(sky[0]);
        catalog.sky[3 * i + 1] = sky[1];
        catalog.sky[3 * i + 2] = zCorrected;
        // The Cartesian position moves by the same shift along its own line of sight.
        move_radially(&result.tracers[3 * i], s, &catalog.cartesian[3 * i]);
    }
    catalog.nExtrapolated = counter;
    catalog.elapsedSeconds = internal::seconds_since(start);

    std::string prefix;
    // The extrapolation line goes before the report's other lines, with the classic locale for the
    // range's decimal points.
    if (counter != 0) {
        std::ostringstream line;
        line.imbue(std::locale::classic());
        line << "pravol: b(z) extrapolated at " << counter << " of " << k
             << " redshifts, outside the bias table's range [" << bias.redshift.front() << ", "
             << bias.redshift.back() << "]\n";
        prefix = line.str();
    }
    report_correction("realSpaceLightcone", catalog, prefix, config, gridLine);
    return catalog;
}

}  // namespace pravol
