/*
 * End-to-end tests of reconstructLightcone. It takes tracer and random catalogs as sky rows, or as
 * Cartesian arrays alongside them, and applies a redshift cut and optionally a HEALPix mask. It
 * builds the mps(z) profile from the kept tracers and passes the kept objects to the
 * reconstruction engine. Results are compared with direct calls of the internal steps
 * (mps_profile, reconstruct, toCartesian) on the same kept rows, often byte for byte, and with
 * exact log lines and failure messages. The mock catalogs are uniform in comoving volume over a
 * fixed patch. The mask covers that patch except one right-ascension band.
 */
#include "pravol/DistanceTable.hpp"
#include "pravol/Lightcone.hpp"
#include "pravol/Mask.hpp"
#include "pravol/Pixel.hpp"
#include "pravol/Reconstruct.hpp"
#include "pravol/Support.hpp"

#include "testing.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace pravol;
using namespace pravol_testing;

namespace {

// The patch of sky of the mock: ra in [0, 0.8], dec in [-0.4, 0.4] radians.
const double kRaWidth = 0.8;
const double kDecHalf = 0.4;
// Patch area in square degrees. The solid angle of a right-ascension range times a declination
// band is width * (sin(dec max) - sin(dec min)) = 0.8 * 2 sin(0.4) steradians, converted by
// (180/pi)^2.
const double kPatchDeg2 = kRaWidth * (2.0 * std::sin(kDecHalf)) * (180.0 / M_PI) * (180.0 / M_PI);

const DistanceTable& table() {
    // Shared by every test. Its redshifts reach 2.0, as NoCutNoMask checks through maxRedshift, so
    // redshifts of 2.5 or 2.7 lie beyond it.
    static const DistanceTable t(0.31, 0.68, -1.0, 0.0, 0.0, 2.0, 4001);
    return t;
}

// Objects uniform in comoving volume over the patch and [zLo, zHi].
std::vector<double> mock_sky(std::size_t n, double zLo, double zHi, std::uint32_t seed) {
    std::mt19937_64 g(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    // For uniform density in volume, r^3 is drawn uniformly between the cubes of the two end
    // distances, and the redshift is read back from the table. sin(dec) is drawn uniformly over
    // [-sin 0.4, sin 0.4], which is uniform in area. The seed makes each catalog the same on every
    // run.
    const double lo3 = std::pow(table().distanceAt(zLo), 3.0), hi3 = std::pow(table().distanceAt(zHi), 3.0);
    std::vector<double> sky(3 * n);
    for (std::size_t i = 0; i < n; ++i) {
        sky[3 * i] = kRaWidth * u(g);
        sky[3 * i + 1] = std::asin(std::sin(kDecHalf) * (2.0 * u(g) - 1.0));
        sky[3 * i + 2] = table().redshiftAt(std::cbrt(lo3 + (hi3 - lo3) * u(g)));
    }
    return sky;
}

// Observed: the pixels of the patch except a band ra in [0.3, 0.45].
const Mask& patch_mask() {
    static const Mask mask = [] {
        const std::int64_t nside = 16;
        internal::HealpixBase base;
        base.set(nside, false);
        // Starts all unobserved; every grid point of the patch outside the band then marks its
        // ring-ordered nside-16 pixel as observed. ang2pix takes colatitude, hence pi/2 - dec. A
        // pixel that straddles the band edge gets marked by its points beside the band. So the
        // tests decide who is outside with mask.allows, not with the band's bounds.
        std::vector<double> values(static_cast<std::size_t>(12 * nside * nside), 0.0);
        for (double ra = 0.0; ra <= kRaWidth; ra += 0.002)
            for (double dec = -kDecHalf; dec <= kDecHalf; dec += 0.002)
                if (ra < 0.3 || ra > 0.45)
                    values[static_cast<std::size_t>(internal::ang2pix(base, M_PI / 2 - dec, ra))] = 1.0;
        return Mask(values, PixelOrdering::Ring);
    }();
    return mask;
}

template <class T>
bool same_bytes(const std::vector<T>& a, const std::vector<T>& b) {
    // Compares raw bytes, so NaNs in the same places match (== would fail on them) and +0 differs
    // from -0. Used wherever results must be bitwise identical.
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

std::vector<double> rows_of(const std::vector<double>& array, const std::vector<std::size_t>& indices) {
    std::vector<double> out;
    // Copies the listed objects' three-entry rows in the order given, building the catalog that a
    // call on the kept objects alone would see.
    for (const std::size_t i : indices) out.insert(out.end(), array.begin() + 3 * i, array.begin() + 3 * i + 3);
    return out;
}

}  // namespace

TEST(LightconeDriver, NoCutNoMask) {
    const std::vector<double> tracers = mock_sky(2000, 0.2, 0.5, 1);
    const std::vector<double> randoms = mock_sky(5000, 0.2, 0.5, 2);
    std::ostringstream log;
    // quiet(11, 2) gives seed 11 and 2 realizations, as the checks below confirm. The log goes to
    // a stream so its lines can be checked.
    Config config = quiet(11, 2);
    config.log = &log;
    const Result r = reconstructLightcone(tracers, randoms, kPatchDeg2, 3, table(), config, RedshiftCut());

    EXPECT_EQ(r.geometry, Geometry::Lightcone);
    EXPECT_EQ(r.nObjects, 2000u);
    EXPECT_EQ(r.nRealizations, 2u);
    EXPECT_EQ(r.config.seed, 11u);
    // A lightcone result has no single mps: the profile takes its place and the scalar stays NaN.
    EXPECT_TRUE(std::isnan(r.mps));
    ASSERT_TRUE(r.distances);
    EXPECT_EQ(r.distances->maxRedshift(), 2.0);
    // With no Cartesian arrays given, the positions are the converted sky rows, exactly.
    EXPECT_EQ(r.tracersSky, tracers);
    EXPECT_EQ(r.tracers, toCartesian(tracers, table()));
    // With no cut and no mask, every per-tracer flag is 0 and the selection message is empty.
    EXPECT_EQ(r.outsideRedshiftCut, std::vector<std::uint8_t>(2000, 0));
    EXPECT_EQ(r.outsideMask, std::vector<std::uint8_t>(2000, 0));
    EXPECT_EQ(r.filteredNside, 0);
    EXPECT_FALSE(r.selection.redshiftCut);
    EXPECT_FALSE(r.selection.maskApplied);
    EXPECT_EQ(r.selection.tracers, 2000u);
    EXPECT_EQ(r.selection.randoms, 5000u);
    EXPECT_EQ(r.selection.message(), "");
    EXPECT_GT(r.elapsedSeconds, 0.0);

    // The profile must be exactly what mps_profile gives on all tracers with the same area and bin
    // count.
    const MpsProfile expected = internal::mps_profile(tracers, kPatchDeg2, 3, table());
    EXPECT_EQ(r.mpsProfile.mps, expected.mps);
    EXPECT_EQ(r.mpsProfile.count, expected.count);
    EXPECT_EQ(r.mpsProfile.representative, expected.representative);
    // One sky row per tracer, not per realization: 2000 * 3 = 6000 entries.
    EXPECT_EQ(r.lagrangianSky.size(), 6000u);
    // Results are laid out realization-major: entry k belongs to tracer k % 2000, and each
    // displacement is its matched random minus that tracer.
    for (std::size_t k = 0; k < r.valid.size(); ++k) {
        ASSERT_EQ(r.valid[k], 1);
        for (std::size_t c = 0; c < 3; ++c)
            ASSERT_EQ(r.displacement[3 * k + c], r.matchedRandom[3 * k + c] - r.tracers[3 * (k % 2000) + c]);
    }

    const std::string text = log.str();
    // rfind(prefix, 0) == 0 checks that the log starts with the prefix.
    EXPECT_EQ(text.rfind("pravol: reconstructLightcone: 2 realizations of 2000 tracers in ", 0), 0u) << text;
    EXPECT_NE(text.find(" s; 0 without a valid displacement\n"), std::string::npos);
    // The default verbosity writes just the one summary line.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);

    std::ostringstream detailed;
    config.log = &detailed;
    config.verbosity = Verbosity::Detailed;
    // With a single bin the profile line's lower and upper mps are the same value. At Detailed the
    // profile line comes before the summary.
    const Result d = reconstructLightcone(tracers, randoms, kPatchDeg2, 1, table(), config, RedshiftCut());
    std::ostringstream mpsLine;
    mpsLine << "pravol: mps(z) from " << d.mpsProfile.mps[0] << " to " << d.mpsProfile.mps[0] << " Mpc/h in 1 bin over ["
            << d.mpsProfile.redshiftMin << ", " << d.mpsProfile.redshiftMax << "]\n";
    EXPECT_EQ(detailed.str().rfind(mpsLine.str() + "pravol: reconstructLightcone: 2 realizations", 0), 0u)
        << detailed.str();
}

TEST(LightconeDriver, LeftOutTracersAreExpanded) {
    std::vector<double> tracers = mock_sky(2000, 0.2, 0.5, 3);
    std::vector<double> randoms = mock_sky(6000, 0.2, 0.5, 4);
    // Some tracers beyond the cut, one of them beyond the table too.
    for (std::size_t i = 0; i < 2000; i += 37) tracers[3 * i + 2] = 0.6;
    // Tracer 5 lies beyond the table as well as the cut; its position cannot be converted.
    tracers[3 * 5 + 2] = 2.5;
    // Randoms at 0.7 are left out by the cut too and must be counted separately from the tracers.
    for (std::size_t i = 0; i < 6000; i += 50) randoms[3 * i + 2] = 0.7;
    const RedshiftCut cut{0.2, 0.5};
    std::ostringstream log;
    Config config = quiet(5, 2);
    config.log = &log;
    const Result r = reconstructLightcone(tracers, randoms, kPatchDeg2, 3, table(), config, cut);

    std::vector<std::size_t> keptT, keptR;
    // The expected kept sets, computed by the cut's upper bound as the test applies it.
    for (std::size_t i = 0; i < 2000; ++i)
        if (tracers[3 * i + 2] <= 0.5) keptT.push_back(i);
    for (std::size_t i = 0; i < 6000; ++i)
        if (randoms[3 * i + 2] <= 0.5) keptR.push_back(i);
    const std::size_t outT = 2000 - keptT.size(), outR = 6000 - keptR.size();
    // Guards that enough tracers were moved for the comparison to mean anything: 2000 / 37 gives
    // 55 moved rows.
    ASSERT_GT(outT, 50u);
    EXPECT_EQ(r.selection.tracersOutsideRedshiftCut, outT);
    EXPECT_EQ(r.selection.randomsOutsideRedshiftCut, outR);
    ASSERT_TRUE(r.selection.redshiftCut);
    EXPECT_EQ(r.selection.redshiftCut->max, 0.5);

    // The kept tracers get exactly what a call on the kept objects alone gives.
    const Result alone = reconstructLightcone(rows_of(tracers, keptT), rows_of(randoms, keptR), kPatchDeg2, 3,
                                              table(), quiet(5, 2), RedshiftCut());
    EXPECT_EQ(r.mpsProfile.mps, alone.mpsProfile.mps);
    std::size_t k = 0;
    for (std::size_t i = 0; i < 2000; ++i) {
        const bool out = tracers[3 * i + 2] > 0.5;
        EXPECT_EQ(r.outsideRedshiftCut[i], out ? 1 : 0);
        EXPECT_EQ(r.outsideMask[i], 0);
        for (std::size_t q = 0; q < 2; ++q) {
            // Index of tracer i in realization q of the full result; the reference result uses the
            // kept count as its stride, with k counting kept tracers seen so far.
            const std::size_t e = q * 2000 + i;
            if (out) {
                // Left-out tracers get no valid displacement and NaN in the displacement and the
                // matched random.
                EXPECT_EQ(r.valid[e], 0);
                EXPECT_TRUE(std::isnan(r.displacement[3 * e]) && std::isnan(r.matchedRandom[3 * e + 2]));
            } else {
                const std::size_t a = q * keptT.size() + k;
                EXPECT_EQ(r.valid[e], alone.valid[a]);
                for (std::size_t c = 0; c < 3; ++c) {
                    EXPECT_EQ(r.displacement[3 * e + c], alone.displacement[3 * a + c]);
                    EXPECT_EQ(r.matchedRandom[3 * e + c], alone.matchedRandom[3 * a + c]);
                }
            }
        }
        // A left-out tracer has zero valid realizations and a NaN mean displacement.
        EXPECT_EQ(r.validRealizations[i], out ? 0u : alone.validRealizations[k]);
        if (out) {
            EXPECT_TRUE(std::isnan(r.meanDisplacement[3 * i]));
        }
        if (!out) ++k;
    }
    // Left-out tracers are placed from their sky rows when the table covers them.
    const std::vector<double> near = toCartesian({tracers[0], tracers[1], tracers[2]}, table());
    EXPECT_EQ(std::vector<double>(r.tracers.begin(), r.tracers.begin() + 3), near);
    // Tracer 5's row (entries 15 to 17) is NaN because its redshift 2.5 is beyond the table.
    EXPECT_TRUE(std::isnan(r.tracers[15]) && std::isnan(r.tracers[16]) && std::isnan(r.tracers[17]));

    std::ostringstream lines;
    // The log prints the cut in plain stream format ([0.2, 0.5]), unlike the six-digit fixed
    // format of failure messages.
    lines << "pravol: kept " << keptT.size() << " of 2000 tracers: " << outT
          << " outside the redshift cut [0.2, 0.5]\npravol: kept " << keptR.size() << " of 6000 randoms: " << outR
          << " outside the redshift cut [0.2, 0.5]\npravol: reconstructLightcone: 2 realizations of 2000 tracers in ";
    EXPECT_EQ(log.str().rfind(lines.str(), 0), 0u) << log.str();
    // Left-out tracers count among those without a valid displacement.
    EXPECT_NE(log.str().find(" s; " + std::to_string(outT) + " without a valid displacement\n"), std::string::npos);
}

TEST(LightconeDriver, CutOfRandomsOnlyAndCartesianArrays) {
    const std::vector<double> tracers = mock_sky(1500, 0.2, 0.45, 6);
    // Randoms reach 0.6 while tracers stop at 0.45, so the cut [0, 0.45] leaves out randoms only.
    const std::vector<double> randoms = mock_sky(4000, 0.2, 0.6, 7);
    std::vector<double> cartesianT = toCartesian(tracers, table());
    std::vector<double> cartesianR = toCartesian(randoms, table());
    std::ostringstream log;
    Config config = quiet(9);
    config.log = &log;
    // The overload taking the Cartesian arrays first and then the sky arrays of the same objects.
    const Result r = reconstructLightcone(cartesianT, cartesianR, tracers, randoms, kPatchDeg2, 2, table(), config,
                                          RedshiftCut{0.0, 0.45});
    EXPECT_EQ(r.nObjects, 1500u);
    EXPECT_EQ(r.selection.tracersOutsideRedshiftCut, 0u);
    EXPECT_GT(r.selection.randomsOutsideRedshiftCut, 0u);
    // Every one of the 1500 tracers gets a valid entry.
    EXPECT_EQ(std::count(r.valid.begin(), r.valid.end(), 1), 1500);
    EXPECT_EQ(log.str().rfind("pravol: kept 1500 of 1500 tracers: 0 outside the redshift cut [0, 0.45]\npravol: kept ",
                              0),
              0u);

    // With Cartesian arrays the given positions are used, left-out ones too.
    std::vector<double> leftOut = tracers;
    // Tracer 0 is moved outside the cut in its sky row only. Its Cartesian row is set to (1, 2,
    // 3), which matches no sky row.
    leftOut[2] = 1.5;
    cartesianT[0] = 1.0;
    cartesianT[1] = 2.0;
    cartesianT[2] = 3.0;
    const Result c = reconstructLightcone(cartesianT, cartesianR, leftOut, randoms, kPatchDeg2, 2, table(),
                                          quiet(9), RedshiftCut{0.0, 0.6});
    // The given Cartesian positions come back unchanged, even for a left-out row whose sky
    // redshift would convert to another point.
    EXPECT_EQ(c.tracers, cartesianT);
    EXPECT_EQ(c.outsideRedshiftCut[0], 1);
    EXPECT_EQ(c.valid[0], 0);
}

TEST(LightconeDriver, Mask) {
    const std::vector<double> tracers = mock_sky(2500, 0.2, 0.5, 8);
    const std::vector<double> randoms = mock_sky(7000, 0.2, 0.5, 9);
    const Mask& mask = patch_mask();
    std::size_t outT = 0, outR = 0, outBoth = 0;
    // The expected counts use mask.allows, the same test the driver applies.
    for (std::size_t i = 0; i < 2500; ++i) outT += mask.allows(tracers[3 * i], tracers[3 * i + 1]) ? 0 : 1;
    for (std::size_t i = 0; i < 7000; ++i) outR += mask.allows(randoms[3 * i], randoms[3 * i + 1]) ? 0 : 1;
    for (std::size_t i = 0; i < 2500; ++i)
        outBoth += !mask.allows(tracers[3 * i], tracers[3 * i + 1]) && tracers[3 * i + 2] > 0.45 ? 1 : 0;
    ASSERT_GT(outT, 100u);

    std::ostringstream log;
    Config config = quiet(3, 2);
    config.log = &log;
    // The cut has an open lower end, so only its upper bound leaves tracers out.
    const Result r = reconstructLightcone(tracers, randoms, mask, 2, table(), config, RedshiftCut{-kInf, 0.45});
    EXPECT_TRUE(r.selection.maskApplied);
    EXPECT_EQ(r.selection.tracersOutsideMask, outT);
    EXPECT_EQ(r.selection.randomsOutsideMask, outR);
    EXPECT_EQ(r.selection.tracersOutsideBoth, outBoth);
    // With the crossing filter on, the result reports the mask's nside 16 as the filtered one.
    EXPECT_EQ(r.filteredNside, 16);
    ASSERT_TRUE(r.selection.maxUnobservedPixelsCrossed);
    EXPECT_EQ(*r.selection.maxUnobservedPixelsCrossed, 0u);
    // With the band unobserved, some displacements cross it and are counted.
    EXPECT_GT(r.selection.displacementsCrossingMask, 0u);
    for (std::size_t i = 0; i < 2500; ++i) {
        const bool allowed = mask.allows(tracers[3 * i], tracers[3 * i + 1]);
        EXPECT_EQ(r.outsideMask[i], allowed ? 0 : 1);
        // A tracer outside the mask is invalid in both realizations; entry 2500 + i is realization
        // 1.
        if (!allowed) EXPECT_EQ(r.valid[i] + r.valid[2500 + i], 0);
    }
    const std::string text = log.str();
    EXPECT_NE(text.find(" outside the redshift cut [-inf, 0.45], " + std::to_string(outT) + " outside the mask (" +
                        std::to_string(outBoth) + " outside both)\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("pravol: rejected " + std::to_string(r.selection.displacementsCrossingMask) + " of "), std::string::npos);

    // Without the crossing filter the mask still selects.
    config.rejectCrossings = false;
    std::ostringstream unfiltered;
    config.log = &unfiltered;
    const Result u = reconstructLightcone(tracers, randoms, mask, 2, table(), config, RedshiftCut());
    EXPECT_EQ(u.filteredNside, 0);
    EXPECT_FALSE(u.selection.maxUnobservedPixelsCrossed);
    EXPECT_EQ(u.selection.tracersOutsideMask, outT);
    EXPECT_EQ(unfiltered.str().find("pravol: rejected "), std::string::npos);
    // Without a cut, the kept line names only the mask.
    EXPECT_EQ(unfiltered.str().rfind("pravol: kept " + std::to_string(2500 - outT) + " of 2500 tracers: " +
                                         std::to_string(outT) + " outside the mask\n",
                                     0),
              0u);
}

TEST(LightconeDriver, FailuresInTheOrderOfTheSteps) {
    const std::vector<double> tracers = mock_sky(1000, 0.2, 0.5, 10);
    const std::vector<double> randoms = mock_sky(3000, 0.2, 0.5, 11);
    const std::vector<double> cartesian = toCartesian(tracers, table());
    const std::vector<double> cartesianR = toCartesian(randoms, table());
    // The sky rows of all but the last tracer: one object fewer than the Cartesian array.
    const std::vector<double> short999(tracers.begin(), tracers.end() - 3);
    std::vector<double> farRandoms = randoms;
    // Random 7 is moved beyond the table, so its conversion fails.
    farRandoms[3 * 7 + 2] = 2.5;
    Config badConfig = quiet(1);
    // A setting that is refused before any array is looked at.
    badConfig.cellSize = 0.0;
    const Config ok = quiet(1);
    const RedshiftCut all;
    struct Case {
        const char* what;
        std::function<void()> call;
        std::string message;
        std::string function;
    };
    // Each case passes every earlier check and fails the one named. Changing the order of the
    // checks changes which message comes out. An empty message or function means that part is not
    // compared.
    const Case cases[] = {
        {"settings before arrays", [&] { reconstructLightcone({}, {}, 100.0, 1, table(), badConfig, all); },
         "config.cellSize is 0.000000; it must be positive", ""},
        {"empty tracer sky array", [&] { reconstructLightcone({}, randoms, 100.0, 1, table(), ok, all); },
         "the tracer sky array is empty", ""},
        {"Cartesian tracers before the sky ones",
         [&] { reconstructLightcone({1.0}, cartesianR, short999, randoms, 100.0, 1, table(), ok, all); },
         "the tracer array holds 1 entries, which is not a multiple of three", ""},
        {"count comparison after the four checks",
         [&] { reconstructLightcone(cartesian, cartesianR, short999, randoms, 100.0, 1, table(), ok, all); },
         "the Cartesian tracer array describes 1000 objects and the sky one 999", "lightcone"},
        {"random count comparison",
         [&] {
             reconstructLightcone(cartesian, cartesianR, tracers, std::vector<double>(randoms.begin() + 3, randoms.end()),
                                  100.0, 1, table(), ok, all);
         },
         "the Cartesian random array describes 3000 objects and the sky one 2999", "lightcone"},
        {"cut with NaN", [&] { reconstructLightcone(tracers, randoms, 100.0, 1, table(), ok, {kNaN, 1.0}); },
         "a bound of the redshift cut is NaN", "check_cut"},
        {"reversed cut", [&] { reconstructLightcone(tracers, randoms, 100.0, 1, table(), ok, {0.5, 0.2}); },
         "the redshift cut is [0.500000, 0.200000]; its lower bound exceeds the upper one", "check_cut"},
        {"cut keeping nothing", [&] { reconstructLightcone(tracers, randoms, 100.0, 1, table(), ok, {1.0, 1.5}); },
         "the redshift cut [1.000000, 1.500000] keeps 0 of 1000 tracers (1000 dropped); at least 114 are required",
         "check_kept"},
        {"random supply when nothing is left out",
         [&] {
             reconstructLightcone(tracers, std::vector<double>(randoms.begin(), randoms.begin() + 3 * 999), 100.0, 1,
                                  table(), ok, all);
         },
         "the randoms are not dense enough: 999 randoms for 1000 tracers is a ratio of 0.999000, below the 1 "
         "realizations requested; 1000 randoms are needed",
         "check_random_supply"},
        {"too few tracers for one bin, even below the engine's minimum",
         [&] {
             // Only the throwing function is compared here; the message depends on the bin and is
             // checked in parts below.
             reconstructLightcone(std::vector<double>(tracers.begin(), tracers.begin() + 3 * 100), randoms, 100.0, 1,
                                  table(), ok, all);
         },
         "", "mps_profile"},
        {"profile area", [&] { reconstructLightcone(tracers, randoms, 0.0, 1, table(), ok, all); },
         "the sky area is 0.000000 square degrees; it must be positive and at most the whole sky, 41252.961249",
         "mps_profile"},
    };
    for (const Case& c : cases) {
        const Failure f = failure_of(c.call);
        if (!c.message.empty()) EXPECT_EQ(f.message, c.message) << c.what;
        if (!c.function.empty()) EXPECT_EQ(f.function, c.function) << c.what;
    }
    const Failure few = failure_of([&] {
        reconstructLightcone(std::vector<double>(tracers.begin(), tracers.begin() + 3 * 100), randoms, 100.0, 1,
                             table(), ok, all);
    });
    // The profile's message names the bin and the tracers it holds.
    EXPECT_EQ(few.message.rfind("redshift bin 0 of 1, covering [", 0), 0u) << few.message;
    EXPECT_NE(few.message.find("holds 100 tracers"), std::string::npos);

    // A random beyond the table fails in its conversion, named by its row in the random array.
    const Failure far = failure_of([&] { reconstructLightcone(tracers, farRandoms, 100.0, 1, table(), ok, all); });
    EXPECT_EQ(far.message.rfind("object 7 of the random sky array: the redshift 2.500000 is outside", 0), 0u)
        << far.message;
    EXPECT_EQ(far.function, "lightcone");
    // Random 0 is left out by the cut (and lies beyond the table too): random 7, the sixth kept one, is still
    // named as row 7.
    std::vector<double> farAfterCut = farRandoms;
    // Random 0 is left out by the cut [0, 2.6] and is also beyond the table. The message still
    // names random 7 by its row in the full array, not by its place among the kept ones.
    farAfterCut[2] = 2.7;
    const Failure farCut =
        failure_of([&] { reconstructLightcone(tracers, farAfterCut, 100.0, 1, table(), ok, {0.0, 2.6}); });
    EXPECT_EQ(farCut.message.rfind("object 7 of the random sky array: ", 0), 0u) << farCut.message;
}

TEST(LightconeDriver, FailuresAfterTheSelectionBeginWithWhatItKept) {
    // The profile sees only the kept tracers; its refusal, in its own words
    // and from its own function, follows what the selection kept.
    const std::vector<double> tracers = mock_sky(1000, 0.2, 0.5, 20);
    // The extra randoms above 0.5 give a wide random catalog, so the tracers' profile is what
    // fails.
    std::vector<double> wide = mock_sky(3000, 0.2, 0.5, 21);
    const std::vector<double> beyond = mock_sky(600, 0.5, 0.6, 22);
    wide.insert(wide.end(), beyond.begin(), beyond.end());
    const Mask& mask = patch_mask();
    std::vector<std::size_t> inMask, inCutAndMask, above03;
    std::uint64_t outCut = 0, outMask = 0, outBoth = 0;
    for (std::size_t i = 0; i < 1000; ++i) {
        const bool allowed = mask.allows(tracers[3 * i], tracers[3 * i + 1]);
        const bool inCut = tracers[3 * i + 2] <= 0.45;
        if (allowed) inMask.push_back(i);
        if (allowed && inCut) inCutAndMask.push_back(i);
        if (tracers[3 * i + 2] >= 0.3) above03.push_back(i);
        outCut += inCut ? 0 : 1;
        outMask += allowed ? 0 : 1;
        outBoth += !allowed && !inCut ? 1 : 0;
    }
    ASSERT_GT(outBoth, 0u);
    // What mps_profile alone says for the kept rows with the given area; for the mask, the area is
    // the mask's own.
    const auto profile_failure = [&](const std::vector<std::size_t>& kept, double area) {
        return failure_of([&] { internal::mps_profile(rows_of(tracers, kept), area, 4, table()); });
    };
    const RedshiftCut all;
    // The tracer counts shared by the mask-only prefix.
    const std::string counts = std::to_string(1000 - outMask) + " of 1000 tracers (" + std::to_string(outMask);
    struct Case {
        const char* what;
        std::function<void()> call;
        std::string prefix;
        // The failure the profile gives on the kept rows. The expected message is this text after
        // the prefix, so the test follows the profile's own wording.
        Failure today;
    };
    const Case cases[] = {
        {"a mask", [&] { reconstructLightcone(tracers, wide, mask, 4, table(), quiet(1), all); },
         "the mask kept " + counts + " outside the mask): ", profile_failure(inMask, mask.skyAreaDeg2())},
        {"a cut and a mask",
         [&] { reconstructLightcone(tracers, wide, mask, 4, table(), quiet(1), {-kInf, 0.45}); },
         "the redshift cut [-inf, 0.450000] and the mask kept " + std::to_string(inCutAndMask.size()) +
             " of 1000 tracers (" + std::to_string(outCut) + " outside the redshift cut, " + std::to_string(outMask) +
             " outside the mask, " + std::to_string(outBoth) + " of them outside both): ",
         profile_failure(inCutAndMask, mask.skyAreaDeg2())},
        {"a cut and an area", [&] { reconstructLightcone(tracers, wide, 100.0, 4, table(), quiet(1), {0.3, 0.5}); },
         "the redshift cut [0.300000, 0.500000] kept " + std::to_string(above03.size()) + " of 1000 tracers (" +
             std::to_string(1000 - above03.size()) + " outside the redshift cut): ",
         profile_failure(above03, 100.0)},
        // Only randoms left out: the tracers' profile fails as without the cut.
        {"a cut of randoms only",
         [&] { reconstructLightcone(tracers, wide, kPatchDeg2, 4, table(), quiet(1), {0.0, 0.5}); }, "",
         failure_of([&] { internal::mps_profile(tracers, kPatchDeg2, 4, table()); })},
        {"nothing left out", [&] { reconstructLightcone(tracers, wide, kPatchDeg2, 4, table(), quiet(1), all); }, "",
         failure_of([&] { internal::mps_profile(tracers, kPatchDeg2, 4, table()); })},
    };
    for (const Case& c : cases) {
        const Failure f = failure_of(c.call);
        // The direct profile call must itself fail in mps_profile, or the case would not test a
        // refusal.
        ASSERT_EQ(c.today.function, "mps_profile") << c.what << ": " << c.today.message;
        EXPECT_EQ(f.message, c.prefix + c.today.message) << c.what;
        EXPECT_EQ(f.function, "mps_profile") << c.what;
    }

    // The profile's value at a kept tracer, too: a dense lower half and a
    // sparse upper one extrapolate to a negative separation at the lowest
    // tracer. The tracers beyond the cut are left out.
    std::vector<double> steep = mock_sky(8000, 0.2, 0.35, 23);
    // The 8000 dense and 300 sparse tracers are below 0.5. The 20 at 0.55 to 0.6 lie beyond the
    // later cut of 0.52.
    for (const auto& part : {mock_sky(300, 0.35, 0.5, 24), mock_sky(20, 0.55, 0.6, 25)})
        steep.insert(steep.end(), part.begin(), part.end());
    // The kept rows: everything but the last 20, which the cut 0.52 leaves out.
    const std::vector<double> keptSteep(steep.begin(), steep.end() - 3 * 20);
    const Failure atTracer = failure_of([&] {
        const MpsProfile p = internal::mps_profile(keptSteep, kPatchDeg2, 2, table());
        // Evaluates the profile at each of the 8300 kept tracers; one of them makes at throw.
        for (std::size_t k = 0; k < 8300; ++k) p.at(keptSteep[3 * k + 2]);
    });
    ASSERT_EQ(atTracer.function, "at") << atTracer.message;
    const Failure f =
        failure_of([&] { reconstructLightcone(steep, mock_sky(9000, 0.2, 0.5, 26), kPatchDeg2, 2, table(), quiet(1),
                                              {0.0, 0.52}); });
    EXPECT_EQ(f.message, "the redshift cut [0.000000, 0.520000] kept 8300 of 8320 tracers (20 outside the redshift "
                         "cut): " + atTracer.message);
    EXPECT_EQ(f.function, "at");
}

TEST(LightconeDriver, SilentAndNullLog) {
    const std::vector<double> tracers = mock_sky(1000, 0.2, 0.5, 12);
    const std::vector<double> randoms = mock_sky(2000, 0.2, 0.5, 13);
    std::ostringstream log;
    Config config = quiet(2);
    config.log = &log;
    config.verbosity = Verbosity::Silent;
    const Result silent = reconstructLightcone(tracers, randoms, patch_mask(), 1, table(), config, {0.25, 0.45});
    // Silent writes nothing, even with a log stream set.
    EXPECT_EQ(log.str(), "");
    EXPECT_GT(silent.elapsedSeconds, 0.0);
    // A null log at Detailed must still run and give the same bytes as the silent run.
    config.log = nullptr;
    config.verbosity = Verbosity::Detailed;
    const Result none = reconstructLightcone(tracers, randoms, patch_mask(), 1, table(), config, {0.25, 0.45});
    EXPECT_GT(none.elapsedSeconds, 0.0);
    EXPECT_TRUE(same_bytes(silent.displacement, none.displacement));
}

TEST(LightconeDriver, SameBytesOnAnyNumberOfThreads) {
    const std::vector<double> tracers = mock_sky(2500, 0.2, 0.5, 14);
    const std::vector<double> randoms = mock_sky(8000, 0.2, 0.5, 15);
    // The thread count is saved and restored so later tests run as before.
    const int before = omp_get_max_threads();
    std::vector<Result> results;
    for (const int threads : {1, 4, 7}) {
        omp_set_num_threads(threads);
        // Same seed and input on 1, 4 and 7 threads; every output must match byte for byte.
        results.push_back(reconstructLightcone(tracers, randoms, patch_mask(), 2, table(), quiet(77, 3), {0.22, 0.48}));
    }
    omp_set_num_threads(before);
    for (std::size_t k = 1; k < results.size(); ++k) {
        EXPECT_TRUE(same_bytes(results[0].displacement, results[k].displacement));
        EXPECT_TRUE(same_bytes(results[0].matchedRandom, results[k].matchedRandom));
        EXPECT_TRUE(same_bytes(results[0].valid, results[k].valid));
        EXPECT_TRUE(same_bytes(results[0].meanDisplacement, results[k].meanDisplacement));
        EXPECT_TRUE(same_bytes(results[0].lagrangianSky, results[k].lagrangianSky));
        EXPECT_EQ(results[0].selection.displacementsCrossingMask, results[k].selection.displacementsCrossingMask);
    }
}

TEST(LightconeDriver, EngineGetsTheProfileAtEachTracer) {
    // The engine's grid takes the representative separation and each tracer's
    // initial group the profile at its own redshift.
    const std::vector<double> tracers = mock_sky(3000, 0.3, 0.7, 16);
    const std::vector<double> randoms = mock_sky(6000, 0.3, 0.7, 17);
    const Config config = quiet(21, 2);
    const Result r = reconstructLightcone(tracers, randoms, kPatchDeg2, 3, table(), config, RedshiftCut());
    const MpsProfile profile = internal::mps_profile(tracers, kPatchDeg2, 3, table());
    std::vector<double> separation(3000);
    // Each tracer's separation is the profile evaluated at its own redshift.
    for (std::size_t i = 0; i < 3000; ++i) separation[i] = profile.at(tracers[3 * i + 2]);
    const std::vector<double> cartesianT = toCartesian(tracers, table());
    const std::vector<double> cartesianR = toCartesian(randoms, table());
    const Result engine =
        internal::reconstruct(cartesianT, cartesianR, separation, profile.representative, config, 21, nullptr);
    EXPECT_TRUE(same_bytes(r.displacement, engine.displacement));
    EXPECT_TRUE(same_bytes(r.matchedRandom, engine.matchedRandom));
    EXPECT_TRUE(same_bytes(r.valid, engine.valid));

    // One separation for all tracers pairs them otherwise, so the comparison
    // above tells the two apart.
    const Result flat = internal::reconstruct(cartesianT, cartesianR, std::vector<double>(3000, profile.representative),
                                              profile.representative, config, 21, nullptr);
    // A single separation for all tracers must pair them differently, or the match above would not
    // show that per-tracer values are used.
    EXPECT_FALSE(same_bytes(r.matchedRandom, flat.matchedRandom));
}

TEST(LightconeDriver, CutBoundsAreInclusive) {
    // 60 tracers at exactly 0.3 and 40 at exactly 0.4, 10 a step outside each
    // bound, the rest well above. The kept count shows in the refusal.
    std::vector<double> tracers = mock_sky(1000, 0.6, 0.9, 18);
    const std::vector<double> randoms = mock_sky(3000, 0.2, 0.9, 19);
    // Tracers 0 to 59 sit at 0.3 and 60 to 99 at 0.4. Tracers 100 to 109 are one step below 0.3
    // and 110 to 119 one step above 0.4. The rest stay at 0.6 or more.
    for (std::size_t i = 0; i < 120; ++i)
        tracers[3 * i + 2] = i < 60    ? 0.3
                             : i < 100 ? 0.4
                             : i < 110 ? std::nextafter(0.3, 0.0)
                                       : std::nextafter(0.4, 1.0);
    struct Case {
        RedshiftCut cut;
        std::string message;
    };
    const Case cases[] = {
        {{0.3, 0.4},
         "the redshift cut [0.300000, 0.400000] keeps 100 of 1000 tracers (900 dropped); at least 114 are required"},
        {{0.3, 0.3},
         "the redshift cut [0.300000, 0.300000] keeps 60 of 1000 tracers (940 dropped); at least 114 are required"},
        {{0.4, 0.4},
         "the redshift cut [0.400000, 0.400000] keeps 40 of 1000 tracers (960 dropped); at least 114 are required"},
        {{-kInf, 0.4},
         "the redshift cut [-inf, 0.400000] keeps 110 of 1000 tracers (890 dropped); at least 114 are required"},
    };
    for (const Case& c : cases) {
        const Failure f = failure_of([&] { reconstructLightcone(tracers, randoms, 100.0, 1, table(), quiet(1), c.cut); });
        EXPECT_EQ(f.message, c.message) << c.cut.min << " " << c.cut.max;
        EXPECT_EQ(f.function, "check_kept");
    }
    // Widened by one step at each end, the cut keeps all 120, enough to pass
    // on to the profile, whose single bin then counts them.
    const Failure wider = failure_of([&] {
        reconstructLightcone(tracers, randoms, 100.0, 1, table(), quiet(1),
                             {std::nextafter(0.3, 0.0), std::nextafter(0.4, 1.0)});
    });
    EXPECT_EQ(wider.function, "mps_profile");
    EXPECT_NE(wider.message.find("holds 120 tracers, below the 278 needed"), std::string::npos) << wider.message;
    EXPECT_NE(wider.message.find("this catalog of 120 tracers"), std::string::npos) << wider.message;
}

TEST(LightconeDriver, CartesianArraysWithAMask) {
    // Cartesian arrays that are the converted sky rows give the same result as
    // the sky rows alone; with a cut and a mask, a tracer outside both counts
    // once in each counter and is subtracted once from the kept count.
    const std::vector<double> tracers = mock_sky(2500, 0.2, 0.5, 20);
    const std::vector<double> randoms = mock_sky(7000, 0.2, 0.5, 21);
    const RedshiftCut cut{0.21, 0.46};
    Config config = quiet(4, 2);
    std::ostringstream skyLog, cartesianLog;
    config.verbosity = Verbosity::Detailed;
    config.log = &skyLog;
    const Result sky = reconstructLightcone(tracers, randoms, patch_mask(), 3, table(), config, cut);
    config.log = &cartesianLog;
    // The same objects given as their converted Cartesian rows beside the sky rows.
    const Result cartesian = reconstructLightcone(toCartesian(tracers, table()), toCartesian(randoms, table()), tracers,
                                                  randoms, patch_mask(), 3, table(), config, cut);

    std::uint64_t outCut = 0, outMask = 0, outBoth = 0;
    for (std::size_t i = 0; i < 2500; ++i) {
        // Strict comparisons, since both bounds of the cut are inclusive.
        const bool c = tracers[3 * i + 2] < cut.min || tracers[3 * i + 2] > cut.max;
        const bool m = !patch_mask().allows(tracers[3 * i], tracers[3 * i + 1]);
        outCut += c;
        outMask += m;
        outBoth += c && m;
        EXPECT_EQ(sky.outsideRedshiftCut[i], c ? 1 : 0);
        EXPECT_EQ(sky.outsideMask[i], m ? 1 : 0);
    }
    ASSERT_GT(outBoth, 10u);
    EXPECT_EQ(sky.selection.tracersOutsideRedshiftCut, outCut);
    EXPECT_EQ(sky.selection.tracersOutsideMask, outMask);
    EXPECT_EQ(sky.selection.tracersOutsideBoth, outBoth);
    // Kept = 2500 - outside cut - outside mask + outside both, as an object outside both is in
    // each of the first two counts.
    EXPECT_EQ(sky.selection.keptTracers(), 2500 - outCut - outMask + outBoth);

    EXPECT_EQ(cartesian.nObjects, 2500u);
    EXPECT_EQ(cartesian.filteredNside, 16);
    // Converted Cartesian input must give bitwise the same result as the sky rows alone.
    EXPECT_TRUE(same_bytes(sky.tracers, cartesian.tracers));
    EXPECT_TRUE(same_bytes(sky.displacement, cartesian.displacement));
    EXPECT_TRUE(same_bytes(sky.matchedRandom, cartesian.matchedRandom));
    EXPECT_TRUE(same_bytes(sky.valid, cartesian.valid));
    EXPECT_TRUE(same_bytes(sky.outsideMask, cartesian.outsideMask));
    EXPECT_EQ(sky.selection.displacementsCrossingMask, cartesian.selection.displacementsCrossingMask);

    // Both logs hold the same lines but the elapsed time; the profile line
    // counts its bins in the plural.
    const std::string text = cartesianLog.str();
    std::ostringstream mpsLine;
    const auto range = std::minmax_element(cartesian.mpsProfile.mps.begin(), cartesian.mpsProfile.mps.end());
    mpsLine << "pravol: mps(z) from " << *range.first << " to " << *range.second << " Mpc/h in 3 bins over ["
            << cartesian.mpsProfile.redshiftMin << ", " << cartesian.mpsProfile.redshiftMax << "]\n";
    // The log begins with the selection message, then the profile line, then the summary; only the
    // elapsed time differs between the two runs.
    const std::string head = cartesian.selection.message() + mpsLine.str() +
                             "pravol: reconstructLightcone: 2 realizations of 2500 tracers in ";
    EXPECT_EQ(text.rfind(head, 0), 0u) << text;
    EXPECT_EQ(skyLog.str().rfind(head, 0), 0u) << skyLog.str();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5) << text;
}
