/*
 * Tests of the mean particle separation profile. mps_profile sorts tracer redshifts into
 * equal-width bins over their range and counts each bin. It turns each count and the comoving
 * shell volume over the sky area into a separation, checked here against an independent
 * computation from flat_table distances. Further cases pin where tracers on bin edges land and the
 * exact text of every refusal, including which thin bin it names. They also cover the
 * count-weighted median that representative picks, and how MpsProfile::at interpolates,
 * extrapolates and rejects non-positive results.
 */
#include "pravol/DistanceTable.hpp"
#include "pravol/Lightcone.hpp"
#include "pravol/Support.hpp"

#include "testing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace pravol;
using namespace pravol_testing;

namespace {

// The whole sky in square degrees, as the refusal messages print it. It scales the full-sphere
// shell volume down to the surveyed area and is the largest area accepted.
const double kWholeSky = 41252.96124941927;

// Sky rows at the given redshifts, with angles that the profile never reads.
std::vector<double> rows_at(const std::vector<double>& z) {
    // Each tracer takes three consecutive entries, two angles and then its redshift, so tracer i's
    // redshift sits at index 3i+2.
    std::vector<double> sky;
    for (std::size_t i = 0; i < z.size(); ++i) {
        sky.push_back(0.01 * static_cast<double>(i % 97));
        sky.push_back(0.2);
        sky.push_back(z[i]);
    }
    return sky;
}

// n redshifts spread evenly over [lo, hi], both ends included.
std::vector<double> spread(std::size_t n, double lo, double hi) {
    std::vector<double> z(n);
    // The step is (hi - lo)/(n - 1), so index 0 gives lo and index n-1 gives hi exactly; n must be
    // at least 2.
    for (std::size_t i = 0; i < n; ++i) z[i] = lo + (hi - lo) * static_cast<double>(i) / static_cast<double>(n - 1);
    return z;
}

// The separation of a shell by the definition, computed independently.
double shell_mps(std::uint64_t count, double lo, double hi, double area) {
    const double dLo = flat_table().distanceAt(lo), dHi = flat_table().distanceAt(hi);
    // Spherical shell volume between the comoving distances at lo and hi, times the fraction
    // area/kWholeSky of the sphere that is observed.
    const double volume = 4.0 * M_PI / 3.0 * (dHi * dHi * dHi - dLo * dLo * dLo) * area / kWholeSky;
    // The separation is the cube root of the volume per tracer. For example, 8 tracers in a volume
    // of 1000 give 1000/8 = 125, whose cube root is 5.
    return std::pow(static_cast<double>(count) / volume, -1.0 / 3.0);
}

}  // namespace

TEST(MpsProfile, OneBinOfTheMinimumCount) {
    // 278 tracers is the minimum the refusals name for one bin, so this single bin over [0.3, 0.7]
    // is just accepted.
    const std::vector<double> sky = rows_at(spread(278, 0.3, 0.7));
    const MpsProfile p = internal::mps_profile(sky, 500.0, 1, flat_table());
    ASSERT_EQ(p.redshift.size(), 1u);
    EXPECT_DOUBLE_EQ(p.redshift[0], 0.5);
    EXPECT_EQ(p.count[0], 278u);
    // Exact equality: the extremes are input redshifts reported back without arithmetic.
    EXPECT_EQ(p.redshiftMin, 0.3);
    EXPECT_EQ(p.redshiftMax, 0.7);
    EXPECT_NEAR(p.mps[0], shell_mps(278, 0.3, 0.7, 500.0), 1e-12 * p.mps[0]);
    // With one bin the representative can only be that bin's separation.
    EXPECT_EQ(p.representative, p.mps[0]);
}

TEST(MpsProfile, BinsAgainstTheDefinition) {
    // Fixed seed, so the 5000 redshifts and the expected counts are reproducible.
    std::mt19937_64 g(5);
    std::uniform_real_distribution<double> u(0.2, 1.1);
    std::vector<double> z(5000);
    for (double& v : z) v = u(g);
    const std::vector<double> sky = rows_at(z);
    const std::uint32_t nBins = 7;
    const MpsProfile p = internal::mps_profile(sky, 1234.5, nBins, flat_table());
    const double zMin = *std::min_element(z.begin(), z.end()), zMax = *std::max_element(z.begin(), z.end());
    const double dz = (zMax - zMin) / nBins;
    std::vector<std::uint64_t> count(nBins, 0);
    // The reference bin is floor((z - zMin)/dz), clamped so that the tracer at zMax, whose index
    // would be nBins, falls into the last bin.
    for (const double v : z) count[std::min<std::size_t>(static_cast<std::size_t>((v - zMin) / dz), nBins - 1)]++;
    std::uint64_t total = 0;
    for (std::uint32_t b = 0; b < nBins; ++b) {
        // The last bin ends at zMax itself, not at zMin + nBins*dz, which rounding can leave
        // slightly off.
        const double lo = zMin + b * dz, hi = b + 1 == nBins ? zMax : zMin + (b + 1) * dz;
        EXPECT_EQ(p.count[b], count[b]) << b;
        EXPECT_NEAR(p.redshift[b], (lo + hi) / 2, 1e-15) << b;
        EXPECT_NEAR(p.mps[b], shell_mps(count[b], lo, hi, 1234.5), 1e-12 * p.mps[b]) << b;
        total += p.count[b];
    }
    // Every tracer is counted in exactly one bin.
    EXPECT_EQ(total, z.size());
}

TEST(MpsProfile, EdgesOfTheBins) {
    // Two bins over [0, 1]: 0.5 is the inner edge and lands in the upper bin;
    // the tracer at zMax lands in the last bin.
    std::vector<double> z = spread(300, 0.0, 0.49);
    const std::vector<double> upper = spread(299, 0.51, 1.0);
    z.insert(z.end(), upper.begin(), upper.end());
    // Added last, this tracer at 0.5 is the only one in the gap, so it alone decides whether the
    // inner edge belongs to the upper bin (299 + 1 = 300).
    z.push_back(0.5);
    const MpsProfile p = internal::mps_profile(rows_at(z), 100.0, 2, flat_table());
    EXPECT_EQ(p.count[0], 300u);
    EXPECT_EQ(p.count[1], 300u);
    // Centre of the upper bin [0.5, 1.0].
    EXPECT_EQ(p.redshift[1], 0.75);
}

// failure_of captures each expected exception's message and reporting function, and both are
// compared exactly.
TEST(MpsProfile, Refusals) {
    const std::vector<double> good = rows_at(spread(600, 0.3, 0.7));
    // The table's redshift range is [0.5, 2.0], as the expected message states.
    const DistanceTable shell(0.31, 0.68, -1.0, 0.0, 0.5, 2.0, 301);
    // The lowest redshift is the double just below 0.5, outside the table although it prints as
    // 0.500000.
    const std::vector<double> belowShell = rows_at(spread(600, std::nextafter(0.5, 0.0), 0.9));
    struct Case {
        const char* what;
        std::function<void()> call;
        std::string message;
    };
    const Case cases[] = {
        {"no bins", [&] { internal::mps_profile(good, 100.0, 0, flat_table()); },
         "nBins is zero; at least one redshift bin is required"},
        {"zero area", [&] { internal::mps_profile(good, 0.0, 1, flat_table()); },
         "the sky area is 0.000000 square degrees; it must be positive and at most the whole sky, 41252.961249"},
        {"negative area", [&] { internal::mps_profile(good, -3.0, 1, flat_table()); },
         "the sky area is -3.000000 square degrees; it must be positive and at most the whole sky, 41252.961249"},
        {"more than the sky", [&] { internal::mps_profile(good, std::nextafter(kWholeSky, 1e9), 1, flat_table()); },
         "the sky area is 41252.961249 square degrees; it must be positive and at most the whole sky, 41252.961249"},
        {"NaN area", [&] { internal::mps_profile(good, kNaN, 1, flat_table()); },
         "the sky area is nan square degrees; it must be positive and at most the whole sky, 41252.961249"},
        {"one redshift", [&] { internal::mps_profile(rows_at(std::vector<double>(400, 0.4)), 100.0, 1, flat_table()); },
         "every tracer is at redshift 0.400000; the mean particle separation cannot be measured in redshift bins"},
        {"just below the table", [&] { internal::mps_profile(belowShell, 100.0, 1, shell); },
         "the tracer redshifts span [0.500000, 0.900000], outside the distance table's [0.500000, 2.000000]"},
        {"277 in one bin", [&] { internal::mps_profile(rows_at(spread(277, 0.3, 0.7)), 100.0, 1, flat_table()); },
         "redshift bin 0 of 1, covering [0.300000, 0.700000], holds 277 tracers, below the 278 needed for its density "
         "to be meaningful to 2.000000 per cent; this catalog of 277 tracers supports at most 1 bins"},
        {"600 in three bins", [&] { internal::mps_profile(good, 100.0, 3, flat_table()); },
         "redshift bin 0 of 3, covering [0.300000, 0.433333], holds 200 tracers, below the 278 needed for its density "
         "to be meaningful to 2.000000 per cent; this catalog of 600 tracers supports at most 2 bins"},
        // A bin count far beyond what the tracers support is refused without
        // allocating a vector per bin.
        {"the largest bin count", [&] { internal::mps_profile(good, 100.0, 4294967295u, flat_table()); },
         "redshift bin 0 of 4294967295, covering [0.300000, 0.300000], holds 1 tracers, below the 278 needed for its "
         "density to be meaningful to 2.000000 per cent; this catalog of 600 tracers supports at most 2 bins"},
    };
    // Every refusal is reported by mps_profile itself.
    for (const Case& c : cases) {
        const Failure f = failure_of(c.call);
        EXPECT_EQ(f.message, c.message) << c.what;
        EXPECT_EQ(f.function, "mps_profile") << c.what;
    }
    // The whole sky itself is accepted.
    EXPECT_NO_THROW(internal::mps_profile(good, kWholeSky, 1, flat_table()));
}

TEST(MpsProfile, TooManyBinsReportTheFirstThinBin) {
    // 1200 tracers support 4 bins; with 5 bins of 0.2, bin 1 is empty and is
    // the first to be reported, although bin 0 is well filled.
    std::vector<double> z = spread(400, 0.0, 0.19);
    // Blocks of 400 over [0, 0.19], [0.4, 0.59] and [0.6, 0.79] leave [0.2, 0.4) empty.
    for (const double lo : {0.4, 0.6}) {
        const std::vector<double> more = spread(400, lo, lo + 0.19);
        z.insert(z.end(), more.begin(), more.end());
    }
    // Moving the last tracer to 1.0 sets zMax, so 5 bins are 0.2 wide and 4 bins are 0.25 wide.
    z.back() = 1.0;
    const Failure f = failure_of([&] { internal::mps_profile(rows_at(z), 100.0, 5, flat_table()); });
    EXPECT_EQ(f.message,
              "redshift bin 1 of 5, covering [0.200000, 0.400000], holds 0 tracers, below the 278 needed for its "
              "density to be meaningful to 2.000000 per cent; this catalog of 1200 tracers supports at most 4 bins");
    // With as many bins as supported, the dense count reports bin 1 as well.
    const Failure g = failure_of([&] { internal::mps_profile(rows_at(z), 100.0, 4, flat_table()); });
    // rfind at position 0 only checks that the message starts with this text; the count that
    // follows is left unpinned.
    EXPECT_EQ(g.message.rfind("redshift bin 1 of 4, covering [0.250000, 0.500000], holds ", 0), 0u) << g.message;
    EXPECT_NE(g.message.find("; this catalog of 1200 tracers supports at most 4 bins"), std::string::npos);
}

// representative sorts the bins by separation and returns the first value whose cumulative count
// reaches half the total. With counts 300 each for separations 7, 2, 9 and 4, the sorted order 2,
// 4 reaches 600 of 1200 at 4.
TEST(MpsProfile, Representative) {
    struct Case {
        std::vector<double> mps;
        std::vector<std::uint64_t> count;
        double expected;
    };
    const Case cases[] = {
        {{10, 8, 12}, {300, 900, 300}, 8},  // the heaviest bin alone passes half
        {{3, 5}, {500, 500}, 3},            // exactly half: the lower median
        {{3, 5}, {499, 501}, 5},
        {{7, 2, 9, 4}, {300, 300, 300, 300}, 4},
        {{6}, {278}, 6},
    };
    for (const Case& c : cases) {
        MpsProfile p;
        p.mps = c.mps;
        p.count = c.count;
        // Redshifts are filled only so that all three vectors have equal lengths.
        p.redshift.assign(c.mps.size(), 0.0);
        EXPECT_EQ(internal::representative(p), c.expected);
    }
}

TEST(MpsProfile, At) {
    MpsProfile p;
    p.redshift = {0.2, 0.4, 0.6};
    p.mps = {10.0, 14.0, 12.0};
    EXPECT_DOUBLE_EQ(p.at(0.3), 12.0);
    EXPECT_EQ(p.at(0.4), 14.0);
    EXPECT_DOUBLE_EQ(p.at(0.5), 13.0);
    EXPECT_DOUBLE_EQ(p.at(0.1), 8.0);   // the first segment continued
    EXPECT_DOUBLE_EQ(p.at(1.0), 8.0);   // the last segment continued
    // At -0.3 the first segment gives 10 - 0.5*20 = 0, which is refused as not positive.
    const Failure low = failure_of([&] { p.at(-0.3); });
    EXPECT_EQ(low.message,
              "the mean particle separation profile, extrapolated linearly from its terminal nodes at z = 0.200000 "
              "and z = 0.600000, gives 0.000000 at z = -0.300000; it must be positive. Use fewer redshift bins, so "
              "that the terminal bins are less noisy");
    EXPECT_EQ(low.function, "at");
    // At 2.0 the last segment gives 12 - 1.4*10 = -2.
    EXPECT_NE(failure_of([&] { p.at(2.0); }).message.find("gives -2.000000 at z = 2.000000"), std::string::npos);
    // A NaN redshift gives a NaN value, which is refused as well.
    EXPECT_NE(failure_of([&] { p.at(kNaN); }).message.find("gives nan at z = nan"), std::string::npos);

    // A single node gives the same value at every redshift.
    MpsProfile one;
    one.redshift = {0.5};
    one.mps = {9.0};
    for (const double z : {-5.0, 0.5, 3.0}) EXPECT_EQ(one.at(z), 9.0);

    // A default profile has no nodes; mismatched lengths are refused with the same message.
    MpsProfile malformed;
    EXPECT_EQ(failure_of([&] { malformed.at(0.5); }).message,
              "the mean particle separation profile is empty or malformed: it holds 0 redshifts and 0 values");
    malformed.redshift = {0.1, 0.2};
    malformed.mps = {3.0};
    EXPECT_EQ(failure_of([&] { malformed.at(0.5); }).message,
              "the mean particle separation profile is empty or malformed: it holds 2 redshifts and 1 values");
}
