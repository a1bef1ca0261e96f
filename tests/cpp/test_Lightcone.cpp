/*
 * Unit tests for the lightcone records and for the conversions between sky rows (right ascension,
 * declination, redshift) and Cartesian rows through a DistanceTable. The records must start empty
 * and count kept objects correctly. toCartesian and toSky must invert each other within set
 * tolerances, and special rows (the origin, NaN, the poles) must come out in a fixed way. Refused
 * input must give exact messages and name the function that threw. The degree and radian helpers
 * are checked, as is the internal sky_of_positions, which writes NaN where the table has no
 * redshift instead of throwing. flat_table comes from the shared testing header; shell_table is
 * built here.
 */
#include "pravol/Lightcone.hpp"
#include "pravol/Support.hpp"

#include "testing.hpp"

#include <gtest/gtest.h>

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

// Written out to full double precision because several checks compare with them exactly, such as
// the south pole's declination and the folded right ascension.
const double kTwoPi = 6.283185307179586;
const double kHalfPi = 1.5707963267948966;

// Covers [0.5, 2] only: the origin and small distances are outside it.
const DistanceTable& shell_table() {
    // Built once on first use and shared by the tests. Its redshift range [0.5, 2] shows up in the
    // refusal messages of SkyConversions.Messages. Its smallest distance is above 0, so the origin
    // and the short rows of SkyOfPositions fall outside it.
    static const DistanceTable table(0.31, 0.68, -1.0, 0.0, 0.5, 2.0, 301);
    return table;
}

}  // namespace

// --- Records ---

TEST(LightconeRecords, Defaults) {
    // A default record must hold no cut, no mask and all-zero counters, so the sum of every
    // counter is checked against 0 in one assertion.
    const SelectionCounts counts;
    EXPECT_FALSE(counts.redshiftCut.has_value());
    EXPECT_FALSE(counts.maskApplied);
    EXPECT_EQ(counts.tracers + counts.tracersOutsideRedshiftCut + counts.tracersOutsideMask +
                  counts.tracersOutsideBoth + counts.randoms + counts.randomsOutsideRedshiftCut +
                  counts.randomsOutsideMask + counts.randomsOutsideBoth + counts.displacements +
                  counts.displacementsCrossingMask,
              0u);
    // Unset is not the same as 0: the driver tests show a run that filters crossings sets it to 0,
    // while a run without the filter leaves it unset.
    EXPECT_FALSE(counts.maxUnobservedPixelsCrossed.has_value());
    EXPECT_EQ(counts.keptTracers(), 0u);
    EXPECT_EQ(counts.keptRandoms(), 0u);

    // A default cut is open at both ends; the driver tests pass RedshiftCut() when no cut is
    // wanted.
    const RedshiftCut cut;
    EXPECT_EQ(cut.min, -kInf);
    EXPECT_EQ(cut.max, kInf);

    const MpsProfile profile;
    EXPECT_TRUE(profile.redshift.empty());
    EXPECT_TRUE(profile.mps.empty());
    EXPECT_TRUE(profile.count.empty());
    // Unfilled scalars of a profile are NaN rather than 0.
    EXPECT_TRUE(std::isnan(profile.redshiftMin));
    EXPECT_TRUE(std::isnan(profile.redshiftMax));
    EXPECT_TRUE(std::isnan(profile.representative));
}

// Kept = total - outside cut - outside mask + outside both, since an object outside both is
// counted in each of the first two: 10000 - 700 - 400 + 100 = 9000.
TEST(LightconeRecords, KeptCounts) {
    SelectionCounts counts;
    counts.tracers = 10000;
    counts.tracersOutsideRedshiftCut = 700;
    counts.tracersOutsideMask = 400;
    counts.tracersOutsideBoth = 100;
    counts.randoms = 50;
    counts.randomsOutsideRedshiftCut = 50;  // everything outside the cut, some of it also outside the mask
    counts.randomsOutsideMask = 20;
    counts.randomsOutsideBoth = 20;
    EXPECT_EQ(counts.keptTracers(), 9000u);
    // Randoms: 50 - 50 - 20 + 20 = 0, so every random outside the cut leaves nothing kept, even
    // when some are also outside the mask.
    EXPECT_EQ(counts.keptRandoms(), 0u);
}

// --- Sky conversions ---

TEST(SkyConversions, RoundTrip) {
    const DistanceTable& table = flat_table();
    // Fixed seed, so any failure reproduces. Declinations are drawn as asin of a uniform value so
    // directions are uniform on the sphere. Redshifts stay inside the flat table's range [0, 2].
    std::mt19937 generator(2026);
    std::uniform_real_distribution<double> ra(0.0, kTwoPi), u(-1.0, 1.0), z(0.01, 2.0);
    std::vector<double> sky;
    for (int i = 0; i < 3000; ++i) {
        sky.push_back(ra(generator));
        sky.push_back(std::asin(u(generator)));
        sky.push_back(z(generator));
    }
    // The poles and the ends of the table.
    sky.insert(sky.end(), {0.0, kHalfPi, 2.0, 1.0, -kHalfPi, 1.0, 3.0, 0.2, table.minRedshift() + 1e-9});
    const std::vector<double> cartesian = toCartesian(sky, table);
    ASSERT_EQ(cartesian.size(), sky.size());
    const std::vector<double> back = toSky(cartesian, table);
    ASSERT_EQ(back.size(), sky.size());
    for (std::size_t i = 0; i < sky.size() / 3; ++i) {
        const double dec = sky[3 * i + 1];
        // std::remainder folds the difference into [-pi, pi], so an input near 2pi that comes back
        // near 0 counts as a small error, not as one near 2pi.
        const double dra = std::remainder(back[3 * i] - sky[3 * i], kTwoPi);
        // toSky must report right ascension in [0, 2pi), whatever quadrant atan2 gives.
        EXPECT_GE(back[3 * i], 0.0);
        EXPECT_LT(back[3 * i], kTwoPi);
        // The right ascension of a pole is arbitrary; elsewhere its error
        // grows as 1/cos(dec).
        if (std::fabs(dec) < kHalfPi) EXPECT_NEAR(dra * std::cos(dec), 0.0, 1e-14) << i;
        EXPECT_NEAR(back[3 * i + 1], dec, 1e-7) << i;  // asin near +-1 loses half the digits
        EXPECT_NEAR(back[3 * i + 2], sky[3 * i + 2], 1e-12) << i;
        // The Cartesian row lies at the table's distance in the given direction.
        const double r = table.distanceAt(sky[3 * i + 2]);
        const double* p = &cartesian[3 * i];
        // Tolerances scale with r so the check holds the same relative accuracy at every distance.
        EXPECT_NEAR(std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]), r, 1e-12 * r);
        EXPECT_NEAR(p[2], std::sin(dec) * r, 1e-12 * r);
    }
    // Empty input gives empty output without throwing.
    EXPECT_TRUE(toCartesian({}, table).empty());
    EXPECT_TRUE(toSky({}, table).empty());
}

TEST(SkyConversions, SpecialRows) {
    const DistanceTable& table = flat_table();
    // Right ascension 0 and declination 0 point along +x, so the row must be exactly (distance, 0,
    // 0).
    const std::vector<double> cartesian = toCartesian({0.0, 0.0, 1.0}, table);
    EXPECT_EQ(cartesian, (std::vector<double>{table.distanceAt(1.0), 0.0, 0.0}));

    const std::vector<double> sky = toSky({0.0, 0.0, 0.0,              // the origin: redshift of distance 0
                                           kNaN, 1.0, 2.0,             // a NaN component: a NaN row
                                           1000.0, -1e-300, 0.0,       // atan2 gives a full turn: folded to 0
                                           0.0, 0.0, -1000.0},         // the south pole
                                          table);
    ASSERT_EQ(sky.size(), 12u);
    EXPECT_EQ(sky[0], 0.0);
    EXPECT_EQ(sky[1], 0.0);
    EXPECT_EQ(sky[2], 0.0);
    for (int k = 3; k < 6; ++k) EXPECT_TRUE(std::isnan(sky[k]));
    EXPECT_EQ(sky[6], 0.0);
    // The fold must give +0, not -0; EXPECT_EQ treats the two as equal, so signbit tells them
    // apart.
    EXPECT_FALSE(std::signbit(sky[6]));
    EXPECT_EQ(sky[9], 0.0);
    EXPECT_EQ(sky[10], -kHalfPi);
    // A point on the -z axis comes out exactly: right ascension 0, declination -pi/2, and the
    // redshift from the table's own inverse at distance 1000.
    EXPECT_EQ(sky[11], table.redshiftAt(1000.0));
}

TEST(SkyConversions, Messages) {
    const DistanceTable& table = flat_table();
    const DistanceTable& shell = shell_table();
    // The shell's distance ends are formatted the way the library formats them, so the expected
    // message matches whatever distances the table computed.
    const std::string d0 = internal::format_fixed(shell.distance().front());
    const std::string d1 = internal::format_fixed(shell.distance().back());
    // A null function means only the message is checked: the shared array checks throw from their
    // own sites, not from toCartesian.
    struct Case {
        std::function<void()> call;
        std::string message;
        const char* function;
    } cases[] = {
        // toCartesian: the shared array checks (their own throw sites), then the
        // table's refusal behind the object index.
        {[&] { toCartesian({0.1, 0.2, 0.3, 0.4}, table); },
         "the sky array holds 4 entries, which is not a multiple of three", nullptr},
        {[&] { toCartesian({0.1, 0.2, 0.3, 0.4, kNaN, 0.5}, table); },
         "the sky array holds a non-finite value at entry 4 (object 1, component 1)", nullptr},
        {[&] { toCartesian({0.1, 0.2, 0.3, 0.4, 1.6, 0.5}, table); },
         "the sky array holds a declination of 1.600000 at object 1, outside [-pi/2, pi/2]", nullptr},
        {[&] { toCartesian({0.1, 0.2, 0.3, 0.4, 0.5, 2.5}, table); },
         "object 1 of the sky array: the redshift 2.500000 is outside the tabulated range [0.000000, 2.000000]",
         "toCartesian"},
        {[&] { toCartesian({0.1, 0.2, 0.3}, shell); },
         "object 0 of the sky array: the redshift 0.300000 is outside the tabulated range [0.500000, 2.000000]",
         "toCartesian"},
        // toSky: infinite components are refused even beside a NaN, counted from 0.
        {[&] { toSky({1.0, 2.0}, table); },
         "the Cartesian array holds 2 entries, which is not a multiple of three", "toSky"},
        {[&] { toSky({1.0, 2.0, 3.0, kNaN, -kInf, 0.0}, table); },
         "object 1 of the Cartesian array: component 1 is infinite", "toSky"},
        {[&] { toSky({kInf, kNaN, 0.0}, table); }, "object 0 of the Cartesian array: component 0 is infinite",
         "toSky"},
        {[&] { toSky({1.0, 2.0, 3.0, kNaN, 0.0, kInf}, table); },
         "object 1 of the Cartesian array: component 2 is infinite", "toSky"},
        {[&] { toSky({1.0, 2.0, 3.0, 1e5, 0.0, 0.0}, table); },
         "object 1 of the Cartesian array: the comoving distance 100000.000000 is outside the tabulated range "
         "[0.000000, " + internal::format_fixed(table.distance().back()) +
             "]; use a distance table covering a wider redshift range than [0.000000, 2.000000]",
         "toSky"},
        // The origin lies outside a table whose distances start above 0.
        {[&] { toSky({0.0, 0.0, 0.0}, shell); },
         "object 0 of the Cartesian array: the comoving distance 0.000000 is outside the tabulated range [" + d0 +
             ", " + d1 + "]; use a distance table covering a wider redshift range than [0.500000, 2.000000]",
         "toSky"},
        {[&] { skyToDegrees({1.0, 2.0, 3.0, 4.0}); },
         "the sky array holds 4 entries, which is not a multiple of three", "skyToDegrees"},
        {[&] { skyToRadians({1.0, 2.0, 3.0, 4.0, 5.0}); },
         "the sky array holds 5 entries, which is not a multiple of three", "skyToRadians"},
        {[&] { skyToRadians({10.0, 90.0, 0.1, 20.0, 90.000001, 0.2}); },
         "the sky array holds a declination of 90.000001 degrees at object 1, outside [-90, 90]", "skyToRadians"},
        {[&] { skyToRadians({10.0, -91.5, 0.1}); },
         "the sky array holds a declination of -91.500000 degrees at object 0, outside [-90, 90]", "skyToRadians"},
    };
    for (const auto& c : cases) {
        const auto f = failure_of(c.call);
        EXPECT_EQ(f.message, c.message);
        if (c.function) EXPECT_EQ(f.function, c.function);
    }
}

TEST(SkyConversions, AngleUnits) {
    // 2pi as a double lies just below the true 2pi, yet its product rounds to 360: reported as 0.
    const std::vector<double> degrees =
        skyToDegrees({kTwoPi, 0.5, 0.7, -0.5, -kHalfPi, 1.5, kNaN, kNaN, kNaN, std::nextafter(kTwoPi, 0.0), 0.0, 0.0});
    EXPECT_EQ(degrees[0], 0.0);
    // Exact equality pins the conversion to one multiplication by this factor; another formula
    // could round differently.
    EXPECT_EQ(degrees[1], 0.5 * 57.29577951308232);
    // The redshift column passes through untouched.
    EXPECT_EQ(degrees[2], 0.7);
    EXPECT_EQ(degrees[3], -0.5 * 57.29577951308232);  // negative angles are not folded
    EXPECT_EQ(degrees[4], -90.0);
    EXPECT_EQ(degrees[5], 1.5);
    for (int k = 6; k < 9; ++k) EXPECT_TRUE(std::isnan(degrees[k]));
    // The next double below kTwoPi is not folded: its product stays just below 360.
    EXPECT_LT(degrees[9], 360.0);
    EXPECT_GT(degrees[9], 359.9999999);
    EXPECT_TRUE(skyToDegrees({}).empty());

    // Declinations of exactly +-90 and NaN are accepted; right ascensions are not reduced.
    const std::vector<double> radians = skyToRadians({720.0, 90.0, 0.3, -45.0, -90.0, 0.4, 10.0, kNaN, kInf});
    // 720 degrees becomes 4pi rather than being reduced into [0, 2pi).
    EXPECT_EQ(radians[0], 720.0 * 0.017453292519943295);
    EXPECT_EQ(radians[1], 90.0 * 0.017453292519943295);
    EXPECT_EQ(radians[2], 0.3);
    EXPECT_EQ(radians[3], -45.0 * 0.017453292519943295);
    EXPECT_EQ(radians[4], -90.0 * 0.017453292519943295);
    EXPECT_TRUE(std::isnan(radians[7]));
    EXPECT_EQ(radians[8], kInf);  // the redshift is not looked at
}

TEST(SkyOfPositions, NeverRefusesTheData) {
    const DistanceTable& shell = shell_table();
    const double r = shell.distanceAt(1.0);
    // Setting x = y = r/sqrt(2) puts the row at the table's distance for redshift 1, at right
    // ascension pi/4 and declination 0.
    const double c = r / std::sqrt(2.0);
    std::vector<double> out(2, 7.0);  // resized and overwritten
    internal::sky_of_positions({c, c, 0.0,            // inside the table
                                kNaN, 1.0, 1.0,       // NaN row
                                1.0, -1.0, 0.0,       // distance below the table: angles, NaN redshift
                                kInf, 0.0, 0.0,       // infinite distance: same
                                0.0, 0.0, 0.0},       // the origin, below the table
                               shell, out);
    ASSERT_EQ(out.size(), 15u);
    // The in-range row must match toSky bit for bit, so the two functions share one conversion.
    const std::vector<double> expected = toSky({c, c, 0.0}, shell);
    EXPECT_EQ(out[0], expected[0]);
    EXPECT_EQ(out[1], expected[1]);
    EXPECT_EQ(out[2], expected[2]);
    EXPECT_NEAR(out[2], 1.0, 1e-9);
    for (int k = 3; k < 6; ++k) EXPECT_TRUE(std::isnan(out[k]));
    // The row (1, -1, 0) gives atan2 = -pi/4, folded to 2pi - pi/4. Its length sqrt(2) is below
    // the shell's distances, so its redshift is NaN while its angles are kept.
    EXPECT_NEAR(out[6], kTwoPi - 0.25 * 3.141592653589793, 1e-15);  // folded into [0, 2pi)
    EXPECT_EQ(out[7], 0.0);
    EXPECT_TRUE(std::isnan(out[8]));
    EXPECT_EQ(out[9], 0.0);
    EXPECT_EQ(out[10], 0.0);
    EXPECT_TRUE(std::isnan(out[11]));
    EXPECT_EQ(out[12], 0.0);
    EXPECT_EQ(out[13], 0.0);
    EXPECT_TRUE(std::isnan(out[14]));

    // An empty input resizes the output to empty rather than leaving old values behind.
    internal::sky_of_positions({}, shell, out);
    EXPECT_TRUE(out.empty());
}
