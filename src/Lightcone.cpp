// The lightcone: sky conversions, the mean-particle-separation profile, the
// selection by redshift cut and mask, and the lightcone driver.
#include "pravol/Lightcone.hpp"

#include "pravol/Mask.hpp"
#include "pravol/Reconstruct.hpp"
#include "pravol/Support.hpp"
#include "Pool.hpp"
#include "pravol/fdlibm.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <locale>
#include <map>
#include <memory>
#include <numeric>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>

namespace pravol {

namespace {

// Rows that toSky and sky_of_positions cannot convert keep this value in all three columns, since
// both start their output filled with it.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

// Each object's redshift (third column) becomes a distance through the table, and with its two
// angles that gives x, y, z. The output has as many entries as the input. A redshift the table
// refuses is rethrown with the object's row, so the caller can find it.
std::vector<double> toCartesian(const std::vector<double>& sky, const DistanceTable& table) {
    const std::size_t n = internal::check_sky(sky, "the sky array", true);
    std::vector<double> cartesian(sky.size());
    for (std::size_t i = 0; i < n; ++i) {
        double r;
        // Only the table lookup is inside the try, so the rethrown message names this object and
        // keeps the table's own wording after it.
        try {
            r = table.distanceAt(sky[3 * i + 2]);
        } catch (const Error& e) {
            PRAVOL_THROW("object " + std::to_string(i) + " of the sky array: " + e.what());
        }
        internal::to_cartesian(sky[3 * i], sky[3 * i + 1], r, cartesian[3 * i], cartesian[3 * i + 1],
                               cartesian[3 * i + 2]);
    }
    return cartesian;
}

// The inverse of toCartesian. An infinite component throws, but a row with any NaN component is
// skipped and stays NaN in every column. A distance beyond the table throws, naming the row and
// the table's redshift range so the caller knows how far to widen it.
std::vector<double> toSky(const std::vector<double>& cartesian, const DistanceTable& table) {
    if (cartesian.size() % 3 != 0)
        PRAVOL_THROW("the Cartesian array holds " + std::to_string(cartesian.size()) +
                     " entries, which is not a multiple of three");
    std::vector<double> sky(cartesian.size(), kNaN);
    const std::size_t n = cartesian.size() / 3;
    for (std::size_t i = 0; i < n; ++i) {
        const double* p = &cartesian[3 * i];
        bool hasNaN = false;
        for (int c = 0; c < 3; ++c) {
            if (std::isinf(p[c]))
                PRAVOL_THROW("object " + std::to_string(i) + " of the Cartesian array: component " +
                             std::to_string(c) + " is infinite");
            if (std::isnan(p[c])) hasNaN = true;
        }
        // A NaN row marks an unknown position, so it is passed on as unknown rather than refused;
        // only infinity is an error here.
        if (hasNaN) continue;
        double ra, dec, r;
        internal::to_sky(p[0], p[1], p[2], ra, dec, r);
        double z;
        try {
            z = table.redshiftAt(r);
        } catch (const Error& e) {
            PRAVOL_THROW("object " + std::to_string(i) + " of the Cartesian array: " + e.what() +
                         "; use a distance table covering a wider redshift range than [" +
                         internal::format_fixed(table.minRedshift()) + ", " +
                         internal::format_fixed(table.maxRedshift()) + "]");
        }
        // ra goes through fold_ra before it is stored; dec and the looked-up redshift are stored
        // as they are.
        sky[3 * i] = internal::fold_ra(ra);
        sky[3 * i + 1] = dec;
        sky[3 * i + 2] = z;
    }
    return sky;
}

// Takes the array by value, converts it and returns it, so the caller's array is untouched. Only
// the two angle columns of each row are scaled; the redshift column is left as it is.
std::vector<double> skyToDegrees(std::vector<double> sky) {
    if (sky.size() % 3 != 0)
        PRAVOL_THROW("the sky array holds " + std::to_string(sky.size()) + " entries, which is not a multiple of three");
    // 180 / pi.
    const double degreesPerRadian = 57.29577951308232;
    for (std::size_t k = 0; k < sky.size(); k += 3) {
        sky[k] = sky[k] * degreesPerRadian;
        sky[k + 1] = sky[k + 1] * degreesPerRadian;
        // An ra just below 2pi can round up to a full turn.
        if (sky[k] >= 360.0) sky[k] = 0.0;
    }
    return sky;
}

// Every declination is checked before any value is scaled, so an array that is refused comes back
// unchanged. Declinations are checked in degrees: 90.5 throws, -90 and 90 pass. NaN or infinite
// declinations pass the check, because isfinite guards it, and are scaled as they are.
std::vector<double> skyToRadians(std::vector<double> sky) {
    if (sky.size() % 3 != 0)
        PRAVOL_THROW("the sky array holds " + std::to_string(sky.size()) + " entries, which is not a multiple of three");
    // Validate everything before converting anything, so that a refused
    // array is handed back unchanged.
    const std::size_t n = sky.size() / 3;
    for (std::size_t i = 0; i < n; ++i) {
        const double dec = sky[3 * i + 1];
        if (std::isfinite(dec) && std::fabs(dec) > 90.0)
            PRAVOL_THROW("the sky array holds a declination of " + internal::format_fixed(dec) +
                         " degrees at object " + std::to_string(i) + ", outside [-90, 90]");
    }
    // pi / 180.
    const double radiansPerDegree = 0.017453292519943295;
    for (std::size_t k = 0; k < sky.size(); k += 3) {
        sky[k] = sky[k] * radiansPerDegree;
        sky[k + 1] = sky[k + 1] * radiansPerDegree;
    }
    return sky;
}

namespace internal {

// Like toSky, but never throws. The loop needs k + 2 < size, so a trailing partial row is left as
// NaN. A row with a NaN component stays all NaN. A distance the table refuses leaves only the
// redshift as NaN and keeps both angles.
void sky_of_positions(const std::vector<double>& positions, const DistanceTable& table, std::vector<double>& out) {
    out.assign(positions.size(), kNaN);
    for (std::size_t k = 0; k + 2 < positions.size(); k += 3) {
        const double x = positions[k], y = positions[k + 1], z = positions[k + 2];
        if (std::isnan(x) || std::isnan(y) || std::isnan(z)) continue;
        double ra, dec, r;
        to_sky(x, y, z, ra, dec, r);
        out[k] = fold_ra(ra);
        out[k + 1] = dec;
        try {
            out[k + 2] = table.redshiftAt(r);
        } catch (const Error&) {
            // A distance beyond the table (or an infinite one) leaves the
            // redshift unknown; the angles are still meaningful.
        }
    }
}

}  // namespace internal
}  // namespace pravol

// --- Mean-particle-separation profile ---

namespace pravol {
namespace internal {

namespace {

// 41252.96... = 129600 / pi, the whole sky in square degrees.
constexpr double kWholeSkyDeg2 = 41252.96124941927;
// The least count c with 1 / (3 sqrt(c)) <= 0.02: the separation goes as the
// count to the power -1/3, so a bin of fewer tracers is noisier than 2 per cent.
constexpr std::uint64_t kMinBinCount = 278;
// Used only in the wording of thin_bin; kMinBinCount is the count that is checked.
constexpr double kPrecisionPercent = 2.0;

// Builds the refusal for bin b from the same edges that mps_profile uses: with dz = 0.1 and zMin =
// 0.4, bin 2 covers [0.6, 0.7]. Callers pass count 0 for a bin that no tracer falls in.
std::string thin_bin(std::uint64_t b, std::uint32_t nBins, double dz, double zMin, std::uint64_t count,
                             std::size_t n, std::uint64_t maxBins) {
    const double lo = static_cast<double>(b) * dz + zMin;
    const double hi = static_cast<double>(b + 1) * dz + zMin;
    return "redshift bin " + std::to_string(b) + " of " + std::to_string(nBins) + ", covering [" +
                 format_fixed(lo) + ", " + format_fixed(hi) + "], holds " + std::to_string(count) +
                 " tracers, below the " + std::to_string(kMinBinCount) + " needed for its density to be meaningful to " +
                 format_fixed(kPrecisionPercent) + " per cent; this catalog of " + std::to_string(n) +
                 " tracers supports at most " + std::to_string(maxBins) + " bins";
}

}  // namespace

// The count-weighted median of the separations. Bins are sorted by mps, and stable_sort keeps
// equal values in bin order. Counts are then added up until they reach half the total. Example:
// mps {10, 5, 8} with counts {300, 300, 400} sort to 5, 8, 10; half of 1000 is 500; the running
// sum is 300 after 5 and 700 after 8, so 8 is returned. An empty profile, or one whose arrays
// differ in size, gives NaN.
double representative(const MpsProfile& profile) {
    const std::size_t n = profile.mps.size();
    if (n == 0 || profile.count.size() != n) return std::numeric_limits<double>::quiet_NaN();
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return profile.mps[a] < profile.mps[b]; });
    std::uint64_t total = 0;
    for (const std::uint64_t c : profile.count) total += c;
    const double half = static_cast<double>(total) * 0.5;
    std::uint64_t accumulated = 0;
    for (const std::size_t b : order) {
        accumulated += profile.count[b];
        if (static_cast<double>(accumulated) >= half) return profile.mps[b];
    }
    return profile.mps[order.back()];
}

// The checks run in this order: the bin count, the area, the redshift span and then the table's
// range. Only after they pass are the tracers binned and tested for thin bins. The bins cover
// [zMin, zMax] in equal widths, with both ends taken from the tracers themselves.
MpsProfile mps_profile(const std::vector<double>& sky, double skyAreaDeg2, std::uint32_t nBins,
                       const DistanceTable& table) {
    if (nBins == 0) PRAVOL_THROW("nBins is zero; at least one redshift bin is required");
    if (!std::isfinite(skyAreaDeg2) || !(skyAreaDeg2 > 0.0) || skyAreaDeg2 > kWholeSkyDeg2)
        PRAVOL_THROW("the sky area is " + format_fixed(skyAreaDeg2) +
                     " square degrees; it must be positive and at most the whole sky, " +
                     format_fixed(kWholeSkyDeg2));
    const std::size_t n = sky.size() / 3;
    double zMin = sky[2];
    double zMax = sky[2];
    for (std::size_t i = 1; i < n; ++i) {
        const double z = sky[3 * i + 2];
        if (z < zMin) zMin = z;
        if (z > zMax) zMax = z;
    }
    // A single shared redshift would make dz zero and every bin edge the same.
    if (!(zMax > zMin))
        PRAVOL_THROW("every tracer is at redshift " + format_fixed(zMin) +
                     "; the mean particle separation cannot be measured in redshift bins");
    if (table.minRedshift() > zMin || zMax > table.maxRedshift())
        PRAVOL_THROW("the tracer redshifts span [" + format_fixed(zMin) + ", " + format_fixed(zMax) +
                     "], outside the distance table's [" + format_fixed(table.minRedshift()) + ", " +
                     format_fixed(table.maxRedshift()) + "]");

    // The top bin closes at zMax: a tracer at zMax gives (zMax - zMin) / dz = nBins, which bin_of
    // clamps to nBins - 1.
    const double dz = (zMax - zMin) / static_cast<double>(nBins);
    // Truncated in 64 bits: with up to 2^32 - 1 bins the quotient can exceed
    // the range of a 32-bit integer.
    auto bin_of = [&](double z) -> std::uint64_t {
        const std::int64_t b = static_cast<std::int64_t>((z - zMin) / dz);
        if (b < 0) return 0;
        if (b >= static_cast<std::int64_t>(nBins)) return nBins - 1;
        return static_cast<std::uint64_t>(b);
    };
    // The most bins that can all hold kMinBinCount tracers: 1000 tracers give 3 (1000 / 278), and
    // fewer than 278 tracers still allow 1.
    const std::uint64_t maxBins = std::max<std::uint64_t>(1, n / kMinBinCount);

    // Here nBins * 278 exceeds n, so a thin bin must exist. The walk over occupied bins, in
    // ascending order, reports the lowest one. That is either a gap, which is an empty bin, or an
    // occupied bin below the minimum. If every occupied bin is full and they run with no gap from
    // bin 0, they hold at least 278 times their number. They therefore end below nBins, and the
    // next bin is empty (the throw after the loop).
    if (nBins > maxBins) {
        // Some bin must then hold fewer than the minimum. Only the occupied
        // bins are counted, so that a huge bin count costs no memory.
        std::map<std::uint64_t, std::uint64_t> occupied;
        for (std::size_t i = 0; i < n; ++i) ++occupied[bin_of(sky[3 * i + 2])];
        std::uint64_t expected = 0;
        for (const auto& [b, count] : occupied) {
            // A jump in the bin indices means that bin `expected` holds no tracers.
            if (b > expected) PRAVOL_THROW(thin_bin(expected, nBins, dz, zMin, 0, n, maxBins));
            if (count < kMinBinCount) PRAVOL_THROW(thin_bin(b, nBins, dz, zMin, count, n, maxBins));
            expected = b + 1;
        }
        PRAVOL_THROW(thin_bin(expected, nBins, dz, zMin, 0, n, maxBins));
    }

    MpsProfile profile;
    profile.redshiftMin = zMin;
    profile.redshiftMax = zMax;
    profile.redshift.assign(nBins, 0.0);
    profile.mps.assign(nBins, 0.0);
    profile.count.assign(nBins, 0);
    for (std::size_t i = 0; i < n; ++i) ++profile.count[bin_of(sky[3 * i + 2])];
    // Even when the bin count is allowed, uneven redshifts can leave a bin thin, so every bin is
    // checked again with its real count.
    for (std::uint32_t b = 0; b < nBins; ++b)
        if (profile.count[b] < kMinBinCount) PRAVOL_THROW(thin_bin(b, nBins, dz, zMin, profile.count[b], n, maxBins));

    // The share of the whole sky that the survey covers, which scales each full spherical shell
    // down to the observed volume.
    const double fraction = skyAreaDeg2 / kWholeSkyDeg2;
    for (std::uint32_t b = 0; b < nBins; ++b) {
        const double lo = static_cast<double>(b) * dz + zMin;
        // The last bin's upper edge is zMax itself, not recomputed from dz, so the shells end
        // exactly at the farthest tracer. Each bin's redshift node is its midpoint.
        const double hi = b + 1 == nBins ? zMax : static_cast<double>(b + 1) * dz + zMin;
        profile.redshift[b] = (hi + lo) * 0.5;
        const double dLo = table.distanceAt(lo);
        const double dHi = table.distanceAt(hi);
        // 4.18879... = 4 pi / 3.
        const double volume = ((dHi * dHi) * dHi - (dLo * dLo) * dLo) * (4.1887902047863905 * fraction);
        if (!(volume > 0.0)) PRAVOL_THROW("redshift bin " + std::to_string(b) + " has a non-positive shell volume");
        // The separation is the density to the power -1/3.
        profile.mps[b] = pravol_fdlibm_pow(static_cast<double>(profile.count[b]) / volume, -0.3333333333333333);
    }
    profile.representative = representative(profile);
    return profile;
}

}  // namespace internal

// Evaluates the profile at z through profile_at, which the message describes as linear
// extrapolation beyond the end nodes. A result that is not positive, NaN included, throws, because
// the separation scales the engine's grid cells and searches.
double MpsProfile::at(double z) const {
    if (redshift.empty() || mps.size() != redshift.size())
        PRAVOL_THROW("the mean particle separation profile is empty or malformed: it holds " +
                     std::to_string(redshift.size()) + " redshifts and " + std::to_string(mps.size()) + " values");
    const double v = internal::profile_at(redshift, mps, z);
    if (!(v > 0.0))
        PRAVOL_THROW("the mean particle separation profile, extrapolated linearly from its terminal nodes at z = " +
                     internal::format_fixed(redshift.front()) + " and z = " + internal::format_fixed(redshift.back()) +
                     ", gives " + internal::format_fixed(v) + " at z = " + internal::format_fixed(z) +
                     "; it must be positive. Use fewer redshift bins, so that the terminal bins are less noisy");
    return v;
}

// --- Selection by redshift cut and mask ---

namespace {

// The outcome of select_objects for one array. Its flags are 0 or 1 per object, kept lists the
// surviving rows in ascending order, and nOutsideBoth is also counted in each of the other two
// counts.
struct ObjectSelection {
    std::vector<std::uint8_t> outsideRedshiftCut;
    std::vector<std::uint8_t> outsideMask;
    std::vector<std::size_t> kept;
    std::uint64_t nOutsideRedshiftCut = 0;
    std::uint64_t nOutsideMask = 0;
    std::uint64_t nOutsideBoth = 0;
};

// A cut whose bounds are both infinite counts as no cut: it selects nothing out and is not
// reported.
bool cut_applied(const RedshiftCut& cut) { return std::isfinite(cut.min) || std::isfinite(cut.max); }

// A NaN redshift fails both comparisons, so it is never outside the cut. The mask is asked about
// every object, with ra and dec as the array holds them.
ObjectSelection select_objects(const std::vector<double>& sky, const RedshiftCut& cut, const Mask* mask) {
    const std::size_t n = sky.size() / 3;
    ObjectSelection selection;
    selection.outsideRedshiftCut.assign(n, 0);
    selection.outsideMask.assign(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const double z = sky[3 * i + 2];
        const bool outsideCut = z < cut.min || z > cut.max;
        // Evaluated for objects outside the cut too, so that both counts are complete.
        const bool outsideMask = mask != nullptr && !mask->allows(sky[3 * i], sky[3 * i + 1]);
        if (outsideCut) {
            selection.outsideRedshiftCut[i] = 1;
            ++selection.nOutsideRedshiftCut;
        }
        if (outsideMask) {
            selection.outsideMask[i] = 1;
            ++selection.nOutsideMask;
        }
        if (outsideCut && outsideMask) ++selection.nOutsideBoth;
        if (!outsideCut && !outsideMask) selection.kept.push_back(i);
    }
    return selection;
}

// Copies the three entries of each listed row, in list order; the result has 3 * indices.size()
// entries.
std::vector<double> gather_rows(const std::vector<double>& array, const std::vector<std::size_t>& indices) {
    std::vector<double> rows(3 * indices.size());
    for (std::size_t k = 0; k < indices.size(); ++k)
        for (std::size_t c = 0; c < 3; ++c) rows[3 * k + c] = array[3 * indices[k] + c];
    return rows;
}

// What did the selecting, the subject of the messages that report what it kept.
std::string selection_subject(const SelectionCounts& counts, const RedshiftCut& cut) {
    // The bounds are written even when infinite, since this is also the subject when neither cut
    // nor mask applies.
    const std::string bounds =
        "the redshift cut [" + internal::format_fixed(cut.min) + ", " + internal::format_fixed(cut.max) + "]";
    if (!counts.maskApplied) return bounds;
    return cut_applied(cut) ? bounds + " and the mask" : "the mask";
}

// The context of a failure after the selection left tracers out: a failing
// check that sees only the kept tracers would otherwise not point at the cut
// or the mask (a map in the wrong pixel ordering, say) that made them few.
std::string selection_context(const SelectionCounts& counts, const RedshiftCut& cut) {
    // Example: 10 outside the cut, 5 outside the mask and 2 outside both read "10 outside the
    // redshift cut, 5 outside the mask, 2 of them outside both". A zero count is left out.
    std::string dropped;
    const auto add = [&dropped](std::uint64_t count, const char* where) {
        if (count == 0) return;
        dropped += (dropped.empty() ? "" : ", ") + std::to_string(count) + " outside " + where;
    };
    add(counts.tracersOutsideRedshiftCut, "the redshift cut");
    add(counts.tracersOutsideMask, "the mask");
    // Counted in both of the above.
    if (counts.tracersOutsideBoth != 0)
        dropped += ", " + std::to_string(counts.tracersOutsideBoth) + " of them outside both";
    return selection_subject(counts, cut) + " kept " + std::to_string(counts.keptTracers()) + " of " +
           std::to_string(counts.tracers) + " tracers (" + dropped + "): ";
}

}  // namespace

namespace internal {

// NaN bounds and inverted bounds are refused. Infinite bounds pass, and equal bounds keep only
// tracers at exactly that redshift.
void check_cut(const RedshiftCut& cut) {
    if (std::isnan(cut.min) || std::isnan(cut.max)) PRAVOL_THROW("a bound of the redshift cut is NaN");
    if (cut.min > cut.max)
        PRAVOL_THROW("the redshift cut is [" + format_fixed(cut.min) + ", " + format_fixed(cut.max) +
                     "]; its lower bound exceeds the upper one");
}

// The kept tracers must reach min_objects(), and each realization needs its own kept tracers'
// worth of randoms. Example: 1000 tracers kept with 5 realizations need 5000 randoms.
void check_kept(const SelectionCounts& counts, const RedshiftCut& cut, std::size_t keptTracers,
                std::size_t keptRandoms, std::uint32_t nRealizations) {
    const std::string what = selection_subject(counts, cut);
    if (keptTracers < min_objects())
        PRAVOL_THROW(what + " keeps " + std::to_string(keptTracers) + " of " + std::to_string(counts.tracers) +
                     " tracers (" + std::to_string(counts.tracers - keptTracers) + " dropped); at least " +
                     std::to_string(min_objects()) + " are required");
    const std::uint64_t needed = static_cast<std::uint64_t>(nRealizations) * keptTracers;
    if (keptRandoms < needed)
        PRAVOL_THROW(what + " keeps " + std::to_string(keptRandoms) + " of " + std::to_string(counts.randoms) +
                     " randoms (" + std::to_string(counts.randoms - keptRandoms) + " dropped), for " +
                     std::to_string(keptTracers) + " tracers kept; " + std::to_string(nRealizations) +
                     " realizations need " + std::to_string(needed));
}

}  // namespace internal

// With a cut or a mask, writes one line for tracers and one for randoms, naming only what applied.
// The classic locale keeps numbers free of grouping separators. The crossing line appears only
// when a limit on unobserved pixels was set.
std::string SelectionCounts::message() const {
    std::ostringstream text;
    text.imbue(std::locale::classic());
    if (redshiftCut || maskApplied) {
        struct Line {
            const char* noun;
            std::uint64_t kept, total, outsideCut, outsideMask, outsideBoth;
        };
        const Line lines[2] = {
            {"tracers", keptTracers(), tracers, tracersOutsideRedshiftCut, tracersOutsideMask, tracersOutsideBoth},
            {"randoms", keptRandoms(), randoms, randomsOutsideRedshiftCut, randomsOutsideMask, randomsOutsideBoth},
        };
        for (const Line& line : lines) {
            text << "pravol: kept " << line.kept << " of " << line.total << " " << line.noun << ": ";
            if (redshiftCut) {
                text << line.outsideCut << " outside the redshift cut [" << redshiftCut->min << ", "
                     << redshiftCut->max << "]";
                if (maskApplied) text << ", ";
            }
            if (maskApplied) {
                text << line.outsideMask << " outside the mask";
                if (redshiftCut) text << " (" << line.outsideBoth << " outside both)";
            }
            text << "\n";
        }
    }
    if (maxUnobservedPixelsCrossed)
        text << "pravol: rejected " << displacementsCrossingMask << " of " << displacements
             << " displacements crossing more than " << *maxUnobservedPixelsCrossed << " unobserved pixels\n";
    return text.str();
}

// --- Lightcone driver ---

namespace {

// Its steps run in this order: checks, selection, profile, Cartesian positions, each tracer's
// separation, the engine, the expansion back to the caller's rows, and then the crossing filter
// and the progress text. A non-null tracers pointer means the caller supplied Cartesian arrays;
// each public overload passes both pointers or neither.
Result lightcone(const std::vector<double>* tracers, const std::vector<double>* randoms,
                 const std::vector<double>& tracersSky, const std::vector<double>& randomsSky, const Mask* mask,
                 double skyAreaDeg2, std::uint32_t nBins, const DistanceTable& distances, const Config& config,
                 const RedshiftCut& redshiftCut) {
    const auto start = std::chrono::steady_clock::now();
    const std::uint32_t seed = internal::check_config(config);

    std::size_t n, m;
    // With Cartesian arrays given, each must describe as many objects as its sky array, because
    // the selection is made on the sky rows and applied to the Cartesian rows by index.
    if (tracers != nullptr) {
        n = internal::check_coordinates(*tracers, "the tracer array", false);
        m = internal::check_coordinates(*randoms, "the random array", false);
        const std::size_t nSky = internal::check_sky(tracersSky, "the tracer sky array", false);
        const std::size_t mSky = internal::check_sky(randomsSky, "the random sky array", false);
        if (n != nSky)
            PRAVOL_THROW("the Cartesian tracer array describes " + std::to_string(n) + " objects and the sky one " +
                         std::to_string(nSky));
        if (m != mSky)
            PRAVOL_THROW("the Cartesian random array describes " + std::to_string(m) + " objects and the sky one " +
                         std::to_string(mSky));
    } else {
        n = internal::check_sky(tracersSky, "the tracer sky array", false);
        m = internal::check_sky(randomsSky, "the random sky array", false);
    }
    internal::check_cut(redshiftCut);

    // The call holds a core from here to its end, for the engine and the
    // crossing filter alike, rather than wait for one before each.
    const internal::CoreSeat seat;
    const ObjectSelection selT = select_objects(tracersSky, redshiftCut, mask);
    const ObjectSelection selR = select_objects(randomsSky, redshiftCut, mask);

    SelectionCounts counts;
    if (cut_applied(redshiftCut)) counts.redshiftCut = redshiftCut;
    counts.maskApplied = mask != nullptr;
    counts.tracers = n;
    counts.tracersOutsideRedshiftCut = selT.nOutsideRedshiftCut;
    counts.tracersOutsideMask = selT.nOutsideMask;
    counts.tracersOutsideBoth = selT.nOutsideBoth;
    counts.randoms = m;
    counts.randomsOutsideRedshiftCut = selR.nOutsideRedshiftCut;
    counts.randomsOutsideMask = selR.nOutsideMask;
    counts.randomsOutsideBoth = selR.nOutsideBoth;

    const std::size_t keptT = selT.kept.size();
    const std::size_t keptR = selR.kept.size();
    const bool tracersLeftOut = keptT < n;
    const bool randomsLeftOut = keptR < m;
    // check_kept runs only when the selection dropped something, so an untouched catalogue reaches
    // check_random_supply and its own message.
    if (tracersLeftOut || randomsLeftOut)
        internal::check_kept(counts, redshiftCut, keptT, keptR, config.nRealizations);
    // Arrays that lost nothing are used in place, never copied.
    std::vector<double> gatheredSky;
    if (tracersLeftOut) gatheredSky = gather_rows(tracersSky, selT.kept);
    const std::vector<double>& keptSky = tracersLeftOut ? gatheredSky : tracersSky;
    // check_kept has already named the selection, and left nothing for this
    // check to refuse once something was left out.
    internal::check_random_supply(keptR, keptT, config.nRealizations);

    // The profile and its value at each tracer see only the kept tracers;
    // their refusals keep their own words and throw site, after the selection's.
    const auto after_selection = [&](auto&& step) {
        try {
            step();
        } catch (const Error& e) {
            if (!tracersLeftOut) throw;
            throw Error(selection_context(counts, redshiftCut) + e.what(), e.file, e.function, e.line);
        }
    };
    MpsProfile profile;
    after_selection([&] { profile = internal::mps_profile(keptSky, skyAreaDeg2, nBins, distances); });

    std::vector<double> ownTracers, ownRandoms;
    const std::vector<double>* engineTracers;
    const std::vector<double>* engineRandoms;
    // Arrays that lost rows are gathered into owned copies; the others are used through the
    // caller's pointers.
    if (tracers != nullptr) {
        if (tracersLeftOut) ownTracers = gather_rows(*tracers, selT.kept);
        if (randomsLeftOut) ownRandoms = gather_rows(*randoms, selR.kept);
        engineTracers = tracersLeftOut ? &ownTracers : tracers;
        engineRandoms = randomsLeftOut ? &ownRandoms : randoms;
    } else {
        // The profile has checked that the kept tracers lie within the table.
        ownTracers = toCartesian(keptSky, distances);
        // A random beyond the table is named by its row in the caller's
        // array, not by its place among the kept randoms.
        ownRandoms.resize(3 * keptR);
        // Randoms are converted one by one rather than through toCartesian, so that an error names
        // the caller's row i rather than the kept index k.
        for (std::size_t k = 0; k < keptR; ++k) {
            const std::size_t i = randomsLeftOut ? selR.kept[k] : k;
            double r;
            try {
                r = distances.distanceAt(randomsSky[3 * i + 2]);
            } catch (const Error& e) {
                PRAVOL_THROW("object " + std::to_string(i) + " of the random sky array: " + e.what());
            }
            internal::to_cartesian(randomsSky[3 * i], randomsSky[3 * i + 1], r, ownRandoms[3 * k],
                                   ownRandoms[3 * k + 1], ownRandoms[3 * k + 2]);
        }
        engineTracers = &ownTracers;
        engineRandoms = &ownRandoms;
    }

    // One separation per kept tracer, in kept order, which matches the engine's tracer rows.
    std::vector<double> mpsPerTracer(keptT);
    after_selection([&] {
        for (std::size_t k = 0; k < keptT; ++k) mpsPerTracer[k] = profile.at(keptSky[3 * k + 2]);
    });

    // The row lists map the engine's indices back to the caller's rows, so a grid refusal names
    // the caller's row (see caller_row in the grid code). They point into selT and selR, which
    // outlive the call.
    internal::GridReport grids;
    if (tracersLeftOut) grids.tracerRows = &selT.kept;
    if (randomsLeftOut) grids.randomRows = &selR.kept;
    Result result = internal::reconstruct(*engineTracers, *engineRandoms, mpsPerTracer, profile.representative,
                                          config, seed, nullptr, &grids);
    const std::uint32_t nr = result.nRealizations;

    // Results are laid out realization by realization: entry r * n + row. Example: n = 5 and kept
    // = {0, 2, 4} send kept index 2 of realization 1 from 1*3+2 = 5 to 1*5+4 = 9. Dropped tracers
    // keep NaN vectors and valid 0.
    if (tracersLeftOut) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        Result expanded;
        expanded.nObjects = n;
        expanded.nRealizations = nr;
        expanded.config = result.config;
        expanded.filteredNside = result.filteredNside;
        expanded.displacement.assign(3 * static_cast<std::size_t>(nr) * n, nan);
        expanded.matchedRandom.assign(3 * static_cast<std::size_t>(nr) * n, nan);
        expanded.valid.assign(static_cast<std::size_t>(nr) * n, 0);
        expanded.outsideRedshiftCut = selT.outsideRedshiftCut;
        expanded.outsideMask = selT.outsideMask;
        for (std::size_t r = 0; r < nr; ++r) {
            for (std::size_t k = 0; k < keptT; ++k) {
                const std::size_t from = r * keptT + k;
                const std::size_t to = r * n + selT.kept[k];
                expanded.valid[to] = result.valid[from];
                for (std::size_t c = 0; c < 3; ++c) {
                    expanded.displacement[3 * to + c] = result.displacement[3 * from + c];
                    expanded.matchedRandom[3 * to + c] = result.matchedRandom[3 * from + c];
                }
            }
        }
        // The engine's result holds the kept tracers' converted rows.
        std::vector<double> keptCartesian = std::move(result.tracers);
        result = std::move(expanded);
        if (tracers != nullptr) {
            result.tracers = *tracers;
        } else {
            result.tracers.assign(3 * n, nan);
            for (std::size_t k = 0; k < keptT; ++k)
                for (std::size_t c = 0; c < 3; ++c) result.tracers[3 * selT.kept[k] + c] = keptCartesian[3 * k + c];
            // In the sky-only path, dropped tracers still get positions where the table reaches
            // their redshift, so the full array describes every object the table can place.
            for (std::size_t i = 0; i < n; ++i) {
                if (!selT.outsideRedshiftCut[i] && !selT.outsideMask[i]) continue;
                double r;
                try {
                    r = distances.distanceAt(tracersSky[3 * i + 2]);
                } catch (const Error&) {
                    // Beyond the table: the position stays unknown.
                    continue;
                }
                internal::to_cartesian(tracersSky[3 * i], tracersSky[3 * i + 1], r, result.tracers[3 * i],
                                       result.tracers[3 * i + 1], result.tracers[3 * i + 2]);
            }
        }
    }

    // The caller's full sky array, matching the expanded rows.
    result.tracersSky = tracersSky;
    result.geometry = Geometry::Lightcone;
    result.mpsProfile = std::move(profile);
    // The result keeps its own copy of the table.
    result.distances = std::make_shared<const DistanceTable>(distances);
    result.selection = counts;
    internal::summarize(result);

    // Runs after summarize, on the expanded result, and only when a mask was given and the setting
    // asks for it.
    if (mask != nullptr && config.rejectCrossings)
        rejectMaskCrossings(result, *mask, config.maxUnobservedPixelsCrossed);

    result.elapsedSeconds = internal::seconds_since(start);

    // The detailed lines add the profile's range and the grid lines collected by the engine in
    // grids.lines.
    internal::write_progress(config.log, config.verbosity, [&](std::ostream& text) {
        text << result.selection.message();
        if (config.verbosity == Verbosity::Detailed) {
            const MpsProfile& p = result.mpsProfile;
            const auto range = std::minmax_element(p.mps.begin(), p.mps.end());
            text << "pravol: mps(z) from " << *range.first << " to " << *range.second << " Mpc/h in "
                 << p.mps.size() << (p.mps.size() == 1 ? " bin" : " bins") << " over [" << p.redshiftMin << ", "
                 << p.redshiftMax << "]\n" << grids.lines;
        }
        text << internal::reconstruction_line("reconstructLightcone", result);
    });
    return result;
}

}  // namespace

// Sky arrays only: the Cartesian positions come from the table, and there is no mask.
Result reconstructLightcone(const std::vector<double>& tracersSky, const std::vector<double>& randomsSky,
                            double skyAreaDeg2, std::uint32_t nBins, const DistanceTable& distances,
                            const Config& config, const RedshiftCut& redshiftCut) {
    return lightcone(nullptr, nullptr, tracersSky, randomsSky, nullptr, skyAreaDeg2, nBins, distances, config,
                     redshiftCut);
}

// Cartesian arrays are used as given; the sky arrays drive the selection and the profile.
Result reconstructLightcone(const std::vector<double>& tracers, const std::vector<double>& randoms,
                            const std::vector<double>& tracersSky, const std::vector<double>& randomsSky,
                            double skyAreaDeg2, std::uint32_t nBins, const DistanceTable& distances,
                            const Config& config, const RedshiftCut& redshiftCut) {
    return lightcone(&tracers, &randoms, tracersSky, randomsSky, nullptr, skyAreaDeg2, nBins, distances, config,
                     redshiftCut);
}

// The profile's area is taken from the mask, which also selects.
Result reconstructLightcone(const std::vector<double>& tracersSky, const std::vector<double>& randomsSky,
                            const Mask& mask, std::uint32_t nBins, const DistanceTable& distances,
                            const Config& config, const RedshiftCut& redshiftCut) {
    return lightcone(nullptr, nullptr, tracersSky, randomsSky, &mask, mask.skyAreaDeg2(), nBins, distances, config,
                     redshiftCut);
}

// Both kinds of arrays together with a mask, which gives the area and selects.
Result reconstructLightcone(const std::vector<double>& tracers, const std::vector<double>& randoms,
                            const std::vector<double>& tracersSky, const std::vector<double>& randomsSky,
                            const Mask& mask, std::uint32_t nBins, const DistanceTable& distances,
                            const Config& config, const RedshiftCut& redshiftCut) {
    return lightcone(&tracers, &randoms, tracersSky, randomsSky, &mask, mask.skyAreaDeg2(), nBins, distances,
                     config, redshiftCut);
}

}  // namespace pravol
