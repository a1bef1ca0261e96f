// The box and lightcone corrections: end to end on a reconstruction, on
// hand-built results, their refusals and their progress reports.
#include "pravol/DistanceTable.hpp"
#include "pravol/Lightcone.hpp"
#include "pravol/RSD.hpp"
#include "pravol/Reconstruct.hpp"
#include "pravol/Support.hpp"
#include "pravol/fdlibm.h"

#include "testing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using namespace pravol;
using namespace pravol_testing;

namespace {

// Builds a config whose progress goes to the given stream. The verbosity and weighting are the
// caller's, so a test can compare log.str() against exact text.
CorrectionConfig logged(std::ostream& log, Verbosity verbosity = Verbosity::Normal, bool weighted = false) {
    CorrectionConfig c;
    c.weightByRealizations = weighted;
    c.verbosity = verbosity;
    c.log = &log;
    return c;
}

// Sets a null log for calls where only the returned catalogue or a thrown message is checked.
// ExtrapolationLineAndVerbosity expects such a call to still return normal results.
CorrectionConfig quiet() {
    CorrectionConfig c;
    c.log = nullptr;
    return c;
}

// Growth rate 1 everywhere on [0, 4], so the factor is 1 / (3/5 + b).
DistanceTable unit_growth() {
    // Three parallel node vectors: redshift, distance and growth rate. The distance grows by 1000
    // per unit redshift. With bias 1.5 the factor is 1 / (0.6 + 1.5) = 1 / 2.1, as
    // StatusesOfAHandBuiltResult uses.
    return DistanceTable({0.0, 1.0, 2.0, 3.0, 4.0}, {0.0, 1000.0, 2000.0, 3000.0, 4000.0},
                         {1.0, 1.0, 1.0, 1.0, 1.0});
}

// A function-local static, built on the first call and then shared by every test that asks for it.
// RealSpaceLightcone.RefusalsInOrder expects its distanceAt(2.5) to throw, so its range stops
// short of 2.5.
const DistanceTable& lcdm() {
    static const DistanceTable table(0.31, 0.68, -1.0, 0.0, 0.0, 2.0, 400);
    return table;
}

// Rows are stored flat, three doubles per object. The result is true only when all three
// components of row i are NaN, so a half-filled row does not pass.
bool nan_row(const std::vector<double>& a, std::size_t i) {
    return std::isnan(a[3 * i]) && std::isnan(a[3 * i + 1]) && std::isnan(a[3 * i + 2]);
}

// Seven box tracers around a 100 Mpc/h box:
//  0, 1: valid, 2 Mpc/h apart; 2: no valid realization, sqrt(2) from both;
//  3: no valid realization, alone; 4 and 6: left out; 5: valid, alone, at the top face.
Result small_box() {
    // Positions, worked: tracer 0 is at (10,10,10), 1 at (12,10,10), 2 at (11,11,10) and 5 at
    // (10,10,99.5). Along z, tracer 0 has mean 3, tracer 1 has -1 and tracer 5 has 4. Tracer 6
    // carries a finite mean with zero valid realizations; a left-out tracer's mean is not checked.
    Result r;
    r.nObjects = 7;
    r.nRealizations = 2;
    r.geometry = Geometry::Box;
    r.tracers = {10, 10, 10, 12, 10, 10, 11, 11, 10, 90, 90, 90, 50, 50, 50, 10, 10, 99.5, 80, 20, 40};
    r.meanDisplacement = {1, 2, 3, 0, 0, -1, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN,
                          kNaN, kNaN, kNaN, 0, 0, 4, 1, 1, 1};
    // Tracer 0 counts 2 realizations and tracers 1 and 5 count 1 each. That is why tracers 0, 1
    // and 2 average over 2 + 1 = 3 realizations.
    r.validRealizations = {2, 1, 0, 0, 0, 1, 0};
    r.outsideMask = {0, 0, 0, 0, 1, 0, 0};
    r.outsideRedshiftCut = {0, 0, 0, 0, 0, 0, 1};
    return r;
}

struct LightconeMock {
    Result result;
    std::vector<double> sky;
};

// Tracers in a patch of sky with Cartesian positions through the table,
// small random mean displacements, a quarter without valid realizations
// (NaN means) and every tenth one left out by the redshift cut.
Result lightcone_mock(std::size_t n, std::uint32_t seed, const DistanceTable& table, double zLo = 0.3,
                      double zHi = 0.9) {
    std::mt19937_64 g(seed);
    // The top 53 bits of each draw scaled by 2^-53 give a double uniform in [0, 1).
    auto uniform = [&g] { return static_cast<double>(g() >> 11) * 0x1p-53; };
    std::normal_distribution<double> normal(0.0, 6.0);
    Result r;
    r.nObjects = n;
    r.nRealizations = 3;
    r.geometry = Geometry::Lightcone;
    r.tracersSky.resize(3 * n);
    r.meanDisplacement.resize(3 * n);
    r.validRealizations.resize(n);
    r.outsideRedshiftCut.assign(n, 0);
    // Normal draws are taken only for tracers with valid realizations, so the random stream, and
    // with it every later position, depends on the counts drawn before.
    for (std::size_t i = 0; i < n; ++i) {
        // Some right ascensions below 0, to be folded in the catalogue.
        r.tracersSky[3 * i] = -0.2 + 0.8 * uniform();
        r.tracersSky[3 * i + 1] = -0.3 + 0.6 * uniform();
        r.tracersSky[3 * i + 2] = zLo + (zHi - zLo) * uniform();
        // Indices 9, 19, 29 and so on are cut. With n = 10, object 9 is the only left-out one,
        // which the lightcone refusal cases rely on.
        const bool leftOut = i % 10 == 9;
        r.outsideRedshiftCut[i] = leftOut ? 1 : 0;
        // A count from 0 to 3 within nRealizations = 3. About a quarter of the included tracers
        // get 0 and thus NaN means.
        r.validRealizations[i] = leftOut ? 0 : static_cast<std::uint32_t>(g() % 4);
        for (int c = 0; c < 3; ++c)
            r.meanDisplacement[3 * i + c] = r.validRealizations[i] == 0 ? kNaN : normal(g);
    }
    // Cartesian rows are derived from the sky rows. A caller that edits a redshift afterwards must
    // call toCartesian again, as the later tests do.
    r.tracers = toCartesian(r.tracersSky, table);
    return r;
}

// An empty flag vector excludes nobody, since lightcone_mock leaves outsideMask empty. Indices
// come out ascending, so position j here is the gathered row j that the refusal messages count.
std::vector<std::uint64_t> included_of(const Result& r) {
    std::vector<std::uint64_t> included;
    for (std::size_t i = 0; i < r.nObjects; ++i) {
        const bool out = (!r.outsideRedshiftCut.empty() && r.outsideRedshiftCut[i]) ||
                         (!r.outsideMask.empty() && r.outsideMask[i]);
        if (!out) included.push_back(i);
    }
    return included;
}

// Concatenates the three-component rows of the given objects in idx order. Indices are not
// bounds-checked and must be below a.size() / 3.
std::vector<double> rows_of(const std::vector<double>& a, const std::vector<std::uint64_t>& idx) {
    std::vector<double> out;
    for (const std::uint64_t i : idx) out.insert(out.end(), a.begin() + 3 * i, a.begin() + 3 * i + 3);
    return out;
}

// Matches an elapsed time printed with two decimals, such as "in 0.03 s;". without_seconds
// replaces it with "in T s;", so log text compares exactly whatever the run time.
const std::regex kSeconds("in [0-9]+\\.[0-9][0-9] s;");

std::string without_seconds(const std::string& text) { return std::regex_replace(text, kSeconds, "in T s;"); }

}  // namespace

TEST(RealSpaceBox, EndToEndOnAReconstruction) {
    std::mt19937_64 g(23);
    std::vector<double> tracers(3 * 900);
    // 900 tracers uniform in a cube of side 150, drawn the same way as in lightcone_mock.
    for (double& x : tracers) x = 150.0 * (static_cast<double>(g() >> 11) * 0x1p-53);
    Config config;
    config.seed = 31;
    config.nRealizations = 3;
    // A null log keeps the reconstruction silent, so the correction's own line is all the later
    // log holds.
    config.log = nullptr;
    const Result result = reconstructBox(tracers, {}, config);

    const double sigma = 8.0;
    std::ostringstream log;
    // Axis 1, so only y components are averaged and only y coordinates move.
    const RealSpaceCatalog cat = realSpaceBox(result, 1, 0.5, lcdm(), 1.9, sigma, logged(log));
    const double factor = rsdFactorBox(0.5, lcdm(), 1.9);
    const double f = lcdm().growthRateAt(0.5);
    // Compared exactly, not within a tolerance. The expression has to round the same way as the
    // library's factor.
    EXPECT_EQ(factor, f / (((3.0 * f) / 5.0) + 1.9));

    // ASSERT, not EXPECT, because the loops below index 900 entries of every array.
    ASSERT_EQ(cat.nObjects, 900u);
    EXPECT_EQ(cat.geometry, Geometry::Box);
    EXPECT_TRUE(cat.sky.empty());
    EXPECT_EQ(cat.axis, 1u);
    EXPECT_EQ(cat.boxRedshift, 0.5);
    EXPECT_EQ(cat.boxBias, 1.9);
    EXPECT_EQ(cat.sigma, sigma);
    EXPECT_FALSE(cat.weightByRealizations);
    EXPECT_EQ(cat.nExtrapolated, 0u);
    EXPECT_EQ(cat.validRealizations, result.validRealizations);

    // Brute-force Gaussian average of the y components over the valid tracers.
    const double r = 1.0 / ((sigma + sigma) * sigma);
    std::size_t moved = 0;
    for (std::size_t i = 0; i < 900; ++i) {
        double ws = 0.0, vs = 0.0;
        std::uint32_t neighbours = 0, realizations = 0;
        for (std::size_t k = 0; k < 900; ++k) {
            // Only tracers with valid realizations contribute. A valid tracer counts itself at d =
            // 0 with weight 1.
            if (result.validRealizations[k] == 0) continue;
            const double dx = tracers[3 * k] - tracers[3 * i], dy = tracers[3 * k + 1] - tracers[3 * i + 1],
                         dz = tracers[3 * k + 2] - tracers[3 * i + 2];
            // Bracketed to keep one summation order. The shift is still compared within 1e-12,
            // since the library may add neighbours in another order.
            const double d2 = (dx * dx + dy * dy) + dz * dz;
            if (d2 > (3.0 * sigma) * (3.0 * sigma)) continue;
            const double w = pravol_fdlibm_exp((-d2) * r);
            ws += w;
            vs += result.meanDisplacement[3 * k + 1] * w;
            ++neighbours;
            realizations += result.validRealizations[k];
        }
        SCOPED_TRACE("tracer " + std::to_string(i));
        // One redshift and one bias for the whole box, so every included tracer has the same
        // factor.
        EXPECT_EQ(cat.factor[i], factor);
        EXPECT_EQ(cat.nNeighbours[i], neighbours);
        EXPECT_EQ(cat.nRealizationsAveraged[i], realizations);
        // No valid tracer within 24 leaves the row, the shift and the status as the only evidence
        // of an uncorrected tracer.
        if (neighbours == 0) {
            EXPECT_EQ(cat.status[i], CorrectionStatus::NoValidNeighbour);
            EXPECT_TRUE(nan_row(cat.cartesian, i));
            EXPECT_TRUE(std::isnan(cat.shift[i]));
            continue;
        }
        ++moved;
        EXPECT_EQ(cat.status[i], result.validRealizations[i] == 0 ? CorrectionStatus::MovedByNeighbours
                                                                  : CorrectionStatus::Corrected);
        EXPECT_NEAR(cat.shift[i], factor * (vs / ws), 1e-12);
        // Along axis 1 the x and z components must stay bit-identical and y gains exactly the
        // shift.
        EXPECT_EQ(cat.cartesian[3 * i], tracers[3 * i]);
        EXPECT_EQ(cat.cartesian[3 * i + 1], tracers[3 * i + 1] + cat.shift[i]);
        EXPECT_EQ(cat.cartesian[3 * i + 2], tracers[3 * i + 2]);
    }
    // In a 150 box with 900 tracers nearly every tracer finds a valid one within 24. The bound
    // guards against the loop passing trivially.
    EXPECT_GT(moved, 850u);
    EXPECT_EQ(without_seconds(log.str()), "pravol: realSpaceBox: corrected " + std::to_string(moved) +
                                              " of 900 tracers in T s; " + std::to_string(900 - moved) +
                                              " left uncorrected\n");
    EXPECT_GE(cat.elapsedSeconds, 0.0);

    // sigma 0 moves each valid tracer by its own mean displacement times the factor.
    const RealSpaceCatalog own = realSpaceBox(result, 0, 0.5, lcdm(), 1.9, 0.0, quiet());
    for (std::size_t i = 0; i < 900; ++i) {
        // An invalid tracer has no valid neighbour at radius 0, even when another tracer sits
        // close by.
        if (result.validRealizations[i] == 0) {
            EXPECT_EQ(own.status[i], CorrectionStatus::NoValidNeighbour);
            continue;
        }
        EXPECT_EQ(own.shift[i], result.meanDisplacement[3 * i] * factor);
        EXPECT_EQ(own.nNeighbours[i], 1u);
        EXPECT_EQ(own.nRealizationsAveraged[i], result.validRealizations[i]);
    }
}

TEST(RealSpaceBox, StatusesOfAHandBuiltResult) {
    const Result result = small_box();
    std::ostringstream log;
    // Detailed verbosity, so the two breakdown lines precede the summary.
    const RealSpaceCatalog cat = realSpaceBox(result, 2, 0.5, unit_growth(), 1.5, 1.0, logged(log, Verbosity::Detailed));
    const double factor = 1.0 / (((3.0 * 1.0) / 5.0) + 1.5);
    const std::vector<CorrectionStatus> status = {
        CorrectionStatus::Corrected,        CorrectionStatus::Corrected, CorrectionStatus::MovedByNeighbours,
        CorrectionStatus::NoValidNeighbour, CorrectionStatus::LeftOut,   CorrectionStatus::Corrected,
        CorrectionStatus::LeftOut};
    EXPECT_EQ(cat.status, status);

    // Seen from tracer 0, tracer 1 is at d^2 = 4 with sigma 1, so its weight is exp(-4/2) =
    // exp(-2). Tracer 0's own weight is 1.
    const double w = pravol_fdlibm_exp(-2.0);
    // Worked: (3·1 + (-1)·w) / (1 + w), the weighted z means of tracers 0 and 1.
    EXPECT_DOUBLE_EQ(cat.shift[0], factor * ((3.0 - w) / (1.0 + w)));
    // Tracer 2 is sqrt(2) from both tracers, so their equal weights exp(-1) cancel. The average of
    // 3 and -1 is 1.
    EXPECT_DOUBLE_EQ(cat.shift[2], factor * 1.0);
    EXPECT_EQ(cat.shift[5], 4.0 * factor);
    // Past the box edge, not wrapped.
    EXPECT_EQ(cat.cartesian[3 * 5 + 2], 99.5 + 4.0 * factor);
    EXPECT_GT(cat.cartesian[3 * 5 + 2], 100.0);
    // Axis 2 leaves tracer 2's x and y at their unmoved 11.
    EXPECT_EQ(cat.cartesian[3 * 2], 11.0);
    EXPECT_EQ(cat.cartesian[3 * 2 + 1], 11.0);
    // Tracers 0, 1 and 2 each see the two valid tracers 0 and 1. Tracer 5 sees only itself and
    // tracer 3 sees none.
    EXPECT_EQ(cat.nNeighbours, (std::vector<std::uint32_t>{2, 2, 2, 0, 0, 1, 0}));
    EXPECT_EQ(cat.nRealizationsAveraged, (std::vector<std::uint32_t>{3, 3, 3, 0, 0, 1, 0}));

    // Not moved: NaN rows and shifts; the factor is set for every included tracer only.
    for (const std::size_t i : {3, 4, 6}) {
        EXPECT_TRUE(nan_row(cat.cartesian, i)) << i;
        EXPECT_TRUE(std::isnan(cat.shift[i])) << i;
    }
    // Tracer 3 is included though not moved, so its factor is filled while its row stays NaN.
    EXPECT_EQ(cat.factor[3], factor);
    EXPECT_TRUE(std::isnan(cat.factor[4]));
    EXPECT_TRUE(std::isnan(cat.factor[6]));

    // Worked: tracers 0, 1, 2 and 5 make 4 corrected, with tracer 2 moved by neighbours. 4 and 6
    // are left out and 3 has no neighbour, so 3 are uncorrected.
    EXPECT_EQ(without_seconds(log.str()),
              "pravol: corrected 4 tracers, 1 of them moved with the average of their neighbours (no valid "
              "realization)\n"
              "pravol: left 3 uncorrected: 2 left out of the reconstruction, 1 with no valid tracer within 3 sigma\n"
              "pravol: realSpaceBox: corrected 4 of 7 tracers in T s; 3 left uncorrected\n");

    // Weighting by realizations is passed on and recorded.
    const RealSpaceCatalog weighted = realSpaceBox(result, 2, 0.5, unit_growth(), 1.5, 1.0, [] {
        CorrectionConfig c = quiet();
        c.weightByRealizations = true;
        return c;
    }());
    EXPECT_TRUE(weighted.weightByRealizations);
    // The weights become 2·exp(-1) and 1·exp(-1), so the average is (3·2 + (-1)·1) / 3 = 5/3.
    EXPECT_DOUBLE_EQ(weighted.shift[2], factor * ((3.0 * 2.0 - 1.0) / 3.0));
}

TEST(RealSpaceBox, EveryTracerLeftOutSkipsTheAverage) {
    Result result = small_box();
    // Every tracer masked and none valid, so nothing is gathered for the average.
    result.outsideMask.assign(7, 1);
    result.validRealizations.assign(7, 0);
    std::ostringstream log;
    // Sigma -1 is accepted and recorded because no included tracer reaches the average.
    const RealSpaceCatalog cat = realSpaceBox(result, 0, 0.5, unit_growth(), 1.5, -1.0, logged(log));
    EXPECT_EQ(cat.sigma, -1.0);
    for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(cat.status[i], CorrectionStatus::LeftOut);
    EXPECT_EQ(without_seconds(log.str()), "pravol: realSpaceBox: corrected 0 of 7 tracers in T s; 7 left uncorrected\n");
    // With one tracer included the average refuses the sigma.
    result.outsideMask[3] = 0;
    // Tracer 3 has no valid realizations, so its NaN mean is allowed and the only fault left is
    // sigma.
    EXPECT_EQ(message_of([&] { realSpaceBox(result, 0, 0.5, unit_growth(), 1.5, -1.0, quiet()); }),
              "sigma is -1.000000; it must be finite and non-negative");
}

TEST(RealSpaceBox, RefusalsInOrder) {
    const DistanceTable table = unit_growth();
    // An empty growth-rate vector is what yields "carries no growth rate".
    const DistanceTable flat({0.0, 1.0, 4.0}, {0.0, 1000.0, 4000.0}, {});
    // Each case edits a fresh small_box and also passes arguments invalid for checks further down.
    // The expected message therefore shows which check runs first.
    struct Case {
        const char* shows;
        std::function<void(Result&)> change;
        std::uint32_t axis;
        double bias, sigma;
        const DistanceTable* distances;
        std::string message;
    };
    // Ordered as the checks run: axis, geometry, tracers, array sizes, flag consistency, finite
    // means, bias, growth rate, sigma, then the gathered arrays.
    const std::vector<Case> cases = {
        {"axis first", [](Result& r) { r.geometry = Geometry::Lightcone; }, 3, 0.0, kNaN, &flat,
         "the line-of-sight axis is 3; it must be 0, 1 or 2"},
        {"geometry", [](Result& r) { r.geometry = Geometry::Lightcone; }, 2, 0.0, kNaN, &flat,
         "realSpaceBox corrects a box result, and this one was reconstructed in lightcone geometry"},
        {"tracers", [](Result& r) { r.tracers.clear(); }, 2, 1.0, 1.0, &table,
         "the result does not carry its tracers: tracers holds 0 entries for 7 objects; a result returned by "
         "reconstructBox carries them"},
        {"mean displacements", [](Result& r) { r.meanDisplacement.pop_back(); }, 2, 1.0, 1.0, &table,
         "the result is malformed: meanDisplacement and validRealizations hold 20 and 7 entries for 7 objects"},
        {"valid realizations", [](Result& r) { r.validRealizations.push_back(0); }, 2, 1.0, 1.0, &table,
         "the result is malformed: meanDisplacement and validRealizations hold 21 and 8 entries for 7 objects"},
        {"flags", [](Result& r) { r.outsideMask.resize(2); }, 2, 1.0, 1.0, &table,
         "the result is malformed: outsideMask holds 2 entries for 7 objects"},
        {"a left-out tracer with valid realizations", [](Result& r) { r.validRealizations[6] = 1; }, 2, 1.0, 1.0,
         &table,
         "the result is malformed: object 6 took no part in the reconstruction (outside the redshift cut or the "
         "mask) but has valid realizations"},
        {"a valid tracer with a NaN mean", [](Result& r) { r.meanDisplacement[16] = kNaN; }, 2, 1.0, 1.0, &table,
         "the result is malformed: object 5 has valid realizations but a non-finite mean displacement"},
        {"a valid tracer with an infinite mean", [](Result& r) { r.meanDisplacement[0] = -kInf; }, 2, 1.0, 1.0,
         &table, "the result is malformed: object 0 has valid realizations but a non-finite mean displacement"},
        {"the result before the bias", [](Result& r) { r.validRealizations[4] = 2; }, 2, 0.0, 1.0, &table,
         "the result is malformed: object 4 took no part in the reconstruction (outside the redshift cut or the "
         "mask) but has valid realizations"},
        {"the bias", [](Result&) {}, 2, 0.0, 1.0, &table, "the bias is 0.000000; it must be finite and positive"},
        {"the growth rate", [](Result&) {}, 2, 1.0, 1.0, &flat,
         "the distance table carries no growth rate, which the correction needs"},
        {"sigma, in the average", [](Result&) {}, 2, 1.0, kNaN, &table,
         "sigma is nan; it must be finite and non-negative"},
        // With tracer 1 left out, tracer 3 is the third included one: the
        // messages of the gathered arrays count the included tracers.
        {"an infinite mean without valid realizations", [](Result& r) {
             // Masking tracer 1 leaves the gathered rows as objects 0, 2, 3 and 5. Object 3 is
             // gathered row 2, and entry 3·2 + 0 = 6 is its x component, the one set infinite
             // here.
             r.outsideMask[1] = 1;
             r.validRealizations[1] = 0;
             r.meanDisplacement[9] = kInf;
         }, 2, 1.0, 1.0, &table, "the displacement array holds an infinite value at entry 6 (object 2)"},
        {"a non-finite position of an included tracer", [](Result& r) { r.tracers[3 * 5 + 1] = kNaN; }, 2, 1.0,
         1.0, &table,
         "the position array holds a non-finite value at entry 13 (object 4, component 1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shows);
        // A fresh copy per case, since each change mutates the result.
        Result result = small_box();
        c.change(result);
        std::ostringstream log;
        EXPECT_EQ(message_of([&] { realSpaceBox(result, c.axis, 0.5, *c.distances, c.bias, c.sigma, logged(log)); }),
                  c.message);
        // A failed call writes nothing.
        EXPECT_EQ(log.str(), "");
    }
    // A non-finite position of a left-out tracer is never looked at.
    Result result = small_box();
    // Tracer 4 is masked in small_box, so entry 12 is never gathered.
    result.tracers[3 * 4] = kNaN;
    EXPECT_NO_THROW(realSpaceBox(result, 2, 0.5, table, 1.5, 1.0, quiet()));
}

TEST(RealSpaceLightcone, EndToEndOnAHandBuiltResult) {
    const DistanceTable& table = lcdm();
    const Result result = lightcone_mock(600, 4, table);
    // Nodes at redshifts 0.2, 0.6 and 1.0 cover the mock's range 0.3 to 0.9, so nothing is
    // extrapolated.
    const BiasTable bias{{0.2, 0.6, 1.0}, {1.3, 1.6, 2.0}};
    const double sigma = 120.0;
    std::ostringstream log;
    const RealSpaceCatalog cat = realSpaceLightcone(result, table, bias, sigma, logged(log));

    ASSERT_EQ(cat.nObjects, 600u);
    EXPECT_EQ(cat.geometry, Geometry::Lightcone);
    EXPECT_EQ(cat.sigma, sigma);
    EXPECT_EQ(cat.nExtrapolated, 0u);
    // A lightcone catalogue has no single redshift or bias, and these fields are expected as NaN.
    EXPECT_TRUE(std::isnan(cat.boxRedshift));
    EXPECT_TRUE(std::isnan(cat.boxBias));

    // The same steps through the public functions.
    const std::vector<std::uint64_t> included = included_of(result);
    const std::vector<double> positions = rows_of(result.tracers, included);
    std::vector<std::uint32_t> counts;
    std::vector<double> z;
    for (const std::uint64_t i : included) {
        counts.push_back(result.validRealizations[i]);
        z.push_back(result.tracersSky[3 * i + 2]);
    }
    // A null pointer is passed as rsdFactor's fourth argument.
    const std::vector<double> factor = rsdFactor(z, table, bias, nullptr);
    const NeighbourAverage average =
        neighbourAverage(positions, radialProjection(rows_of(result.meanDisplacement, included), positions), counts,
                         sigma, false);

    std::size_t moved = 0, byNeighbours = 0;
    for (std::size_t j = 0; j < included.size(); ++j) {
        const std::size_t i = included[j];
        SCOPED_TRACE("tracer " + std::to_string(i));
        EXPECT_EQ(cat.factor[i], factor[j]);
        EXPECT_EQ(cat.nNeighbours[i], average.nNeighbours[j]);
        if (std::isnan(average.average[j])) {
            EXPECT_EQ(cat.status[i], CorrectionStatus::NoValidNeighbour);
            EXPECT_TRUE(nan_row(cat.sky, i));
            continue;
        }
        ++moved;
        if (counts[j] == 0) ++byNeighbours;
        const double s = factor[j] * average.average[j];
        EXPECT_EQ(cat.shift[i], s);
        EXPECT_EQ(cat.status[i], counts[j] == 0 ? CorrectionStatus::MovedByNeighbours : CorrectionStatus::Corrected);
        // The mock draws right ascensions from -0.2, so the output sky row holds the folded value,
        // not the input one.
        EXPECT_EQ(cat.sky[3 * i], internal::fold_ra(result.tracersSky[3 * i]));
        EXPECT_EQ(cat.sky[3 * i + 1], result.tracersSky[3 * i + 1]);
        // Worked path: the comoving distance of z plus the shift, turned back into a redshift
        // through the same table.
        EXPECT_EQ(cat.sky[3 * i + 2], table.redshiftAt(s + table.distanceAt(z[j])));
        const std::vector<double> row = shiftRadially(rows_of(result.tracers, {i}), {s});
        EXPECT_EQ(cat.cartesian[3 * i], row[0]);
        EXPECT_EQ(cat.cartesian[3 * i + 1], row[1]);
        EXPECT_EQ(cat.cartesian[3 * i + 2], row[2]);

        // The moved Cartesian row and the moved sky row describe one place.
        double ra, dec, d;
        // Converting the moved Cartesian row back to the sky must return the sky row, within
        // rounding of the table inversion.
        internal::to_sky(cat.cartesian[3 * i], cat.cartesian[3 * i + 1], cat.cartesian[3 * i + 2], ra, dec, d);
        EXPECT_NEAR(ra, cat.sky[3 * i], 1e-12);
        EXPECT_NEAR(dec, cat.sky[3 * i + 1], 1e-12);
        EXPECT_NEAR(d, table.distanceAt(cat.sky[3 * i + 2]), 1e-6);
    }
    // About a quarter of the 540 included tracers, roughly 135, have no valid realization. The
    // bound shows neighbour moves really occur.
    EXPECT_GT(byNeighbours, 50u);
    // Left-out tracers keep NaN in every output row and in the factor.
    for (std::size_t i = 9; i < 600; i += 10) {
        EXPECT_EQ(cat.status[i], CorrectionStatus::LeftOut);
        EXPECT_TRUE(nan_row(cat.sky, i));
        EXPECT_TRUE(nan_row(cat.cartesian, i));
        EXPECT_TRUE(std::isnan(cat.factor[i]));
    }
    EXPECT_EQ(without_seconds(log.str()), "pravol: realSpaceLightcone: corrected " + std::to_string(moved) +
                                              " of 600 tracers in T s; " + std::to_string(600 - moved) +
                                              " left uncorrected\n");
}

TEST(RealSpaceLightcone, EndToEndOnAReconstruction) {
    const DistanceTable& table = lcdm();
    // Uniform in comoving volume over a patch: ra in [0, 0.8], dec in [-0.4, 0.4].
    auto mock_sky = [&table](std::size_t n, std::uint32_t seed) {
        std::mt19937_64 g(seed);
        std::uniform_real_distribution<double> u(0.0, 1.0);
        // Drawing the cube of the distance uniformly between the cubes of distance(0.3) and
        // distance(0.8) makes tracers uniform in comoving volume. Taking the cube root and
        // inverting the table then gives their redshift.
        const double lo3 = std::pow(table.distanceAt(0.3), 3.0), hi3 = std::pow(table.distanceAt(0.8), 3.0);
        std::vector<double> sky(3 * n);
        for (std::size_t i = 0; i < n; ++i) {
            sky[3 * i] = 0.8 * u(g);
            // Uniform in sin(dec) over [-sin 0.4, sin 0.4], which is uniform in area on the
            // sphere.
            sky[3 * i + 1] = std::asin(std::sin(0.4) * (2.0 * u(g) - 1.0));
            sky[3 * i + 2] = table.redshiftAt(std::cbrt(lo3 + (hi3 - lo3) * u(g)));
        }
        return sky;
    };
    // The patch is 0.8 in right ascension times 2 sin 0.4 in sin(dec) steradians, converted to
    // square degrees by (180/pi)^2.
    const double areaDeg2 = 0.8 * (2.0 * std::sin(0.4)) * (180.0 / M_PI) * (180.0 / M_PI);
    Config config;
    config.seed = 5;
    config.nRealizations = 2;
    config.log = nullptr;
    // The cut 0.35 to 0.75 lies inside the drawn range 0.3 to 0.8, so the tracers outside it
    // become left out.
    const Result result = reconstructLightcone(mock_sky(1500, 1), mock_sky(4000, 2), areaDeg2, 1, table, config,
                                               RedshiftCut{0.35, 0.75});

    const BiasTable bias{{0.5, 1.0}, {1.4, 1.9}};
    std::ostringstream log;
    const RealSpaceCatalog cat = realSpaceLightcone(result, table, bias, 15.0, logged(log, Verbosity::Detailed));

    // The longest mean displacement among valid tracers. A weighted average of radial projections,
    // each no longer than its vector, cannot exceed it, which the check below uses.
    double longest = 0.0;
    for (std::size_t i = 0; i < 1500; ++i) {
        if (result.validRealizations[i] == 0) continue;
        const double* m = &result.meanDisplacement[3 * i];
        longest = std::max(longest, std::sqrt((m[0] * m[0] + m[1] * m[1]) + m[2] * m[2]));
    }
    std::uint64_t leftOut = 0, below = 0, moved = 0;
    for (std::size_t i = 0; i < 1500; ++i) {
        SCOPED_TRACE("tracer " + std::to_string(i));
        const double z = result.tracersSky[3 * i + 2];
        if (result.outsideRedshiftCut[i] != 0) {
            ++leftOut;
            EXPECT_EQ(cat.status[i], CorrectionStatus::LeftOut);
            EXPECT_TRUE(nan_row(cat.sky, i));
            continue;
        }
        if (z < 0.5) ++below;
        if (cat.status[i] == CorrectionStatus::NoValidNeighbour) continue;
        ++moved;
        // The moved Cartesian row and the moved sky row describe one place,
        // at the tracer's distance plus the shift.
        double ra, dec, d;
        internal::to_sky(cat.cartesian[3 * i], cat.cartesian[3 * i + 1], cat.cartesian[3 * i + 2], ra, dec, d);
        EXPECT_NEAR(ra, result.tracersSky[3 * i], 1e-12);
        EXPECT_NEAR(dec, result.tracersSky[3 * i + 1], 1e-12);
        // The shift runs along the line of sight, so right ascension and declination are kept and
        // only the distance changes.
        EXPECT_NEAR(d, table.distanceAt(z) + cat.shift[i], 1e-6);
        EXPECT_NEAR(table.distanceAt(cat.sky[3 * i + 2]), d, 1e-6);
        // An average of line-of-sight components is no longer than the longest displacement.
        EXPECT_LE(std::fabs(cat.shift[i]), cat.factor[i] * longest);
        EXPECT_LT(cat.factor[i], 1.0);
    }
    EXPECT_GT(leftOut, 100u);
    EXPECT_GT(below, 100u);
    EXPECT_GT(moved, 1000u);
    // Every included redshift is below 0.75, under the table's upper node 1.0, so only those below
    // 0.5 are extrapolated.
    EXPECT_EQ(cat.nExtrapolated, below);
    std::ostringstream first;
    first << "pravol: b(z) extrapolated at " << below << " of " << 1500 - leftOut
          << " redshifts, outside the bias table's range [0.5, 1]\n";
    // Only the first line is compared, because the Detailed lines that follow depend on the
    // reconstruction.
    EXPECT_EQ(log.str().substr(0, first.str().size()), first.str());
}

TEST(RealSpaceLightcone, ExtrapolationLineAndVerbosity) {
    const DistanceTable& table = lcdm();
    Result result = lightcone_mock(12, 8, table, 0.5, 0.9);
    result.outsideRedshiftCut.assign(12, 0);
    // All means set to 1 and all tracers valid, so sigma 0 moves each included tracer by its own
    // projected mean.
    result.validRealizations.assign(12, 1);
    for (std::size_t i = 0; i < 36; ++i) result.meanDisplacement[i] = 1.0;
    // Three included tracers below the table, and a left-out one that is not counted.
    result.tracersSky[3 * 2 + 2] = 0.3;
    result.tracersSky[3 * 5 + 2] = 0.35;
    result.tracersSky[3 * 7 + 2] = 0.4;
    result.tracersSky[3 * 10 + 2] = 0.2;
    result.outsideRedshiftCut[10] = 1;
    result.outsideRedshiftCut[11] = 1;
    // Left-out tracers must have zero valid realizations, or the result is refused as malformed.
    result.validRealizations[10] = result.validRealizations[11] = 0;
    // Redshifts were edited, so the Cartesian rows are rebuilt from the sky rows.
    result.tracers = toCartesian(result.tracersSky, table);
    const BiasTable bias{{0.5, 1.0}, {1.2, 1.8}};

    const std::string extrapolated =
        "pravol: b(z) extrapolated at 3 of 10 redshifts, outside the bias table's range [0.5, 1]\n";
    std::ostringstream normal;
    const RealSpaceCatalog cat = realSpaceLightcone(result, table, bias, 0.0, logged(normal));
    EXPECT_EQ(cat.nExtrapolated, 3u);
    EXPECT_EQ(without_seconds(normal.str()),
              extrapolated + "pravol: realSpaceLightcone: corrected 10 of 12 tracers in T s; 2 left uncorrected\n");
    // The extrapolated bias enters the factor.
    const double f = table.growthRateAt(0.3);
    // Linear extrapolation from the first two nodes, worked: 1.2 + 0.6 · (-0.2) / 0.5 = 0.96. The
    // factor at z = 0.3 is then f / (0.6 f + 0.96).
    EXPECT_EQ(cat.factor[2], f / (((3.0 * f) / 5.0) + (1.2 + ((1.8 - 1.2) * (0.3 - 0.5)) / (1.0 - 0.5))));

    std::ostringstream detailed;
    realSpaceLightcone(result, table, bias, 0.0, logged(detailed, Verbosity::Detailed));
    EXPECT_EQ(without_seconds(detailed.str()),
              extrapolated +
                  "pravol: corrected 10 tracers, 0 of them moved with the average of their neighbours (no valid "
                  "realization)\n"
                  "pravol: left 2 uncorrected: 2 left out of the reconstruction, 0 with no valid tracer within 3 "
                  "sigma\n"
                  "pravol: realSpaceLightcone: corrected 10 of 12 tracers in T s; 2 left uncorrected\n");

    std::ostringstream silent;
    // Silent and a null log both write nothing, yet nExtrapolated is still counted.
    EXPECT_EQ(realSpaceLightcone(result, table, bias, 0.0, logged(silent, Verbosity::Silent)).nExtrapolated, 3u);
    EXPECT_EQ(silent.str(), "");
    EXPECT_EQ(realSpaceLightcone(result, table, bias, 0.0, quiet()).nExtrapolated, 3u);
}

TEST(RealSpaceLightcone, EveryTracerLeftOut) {
    const DistanceTable& table = lcdm();
    Result result = lightcone_mock(20, 2, table);
    result.outsideRedshiftCut.assign(20, 1);
    result.validRealizations.assign(20, 0);
    // Out of every range, yet never evaluated.
    for (std::size_t i = 0; i < 20; ++i) result.tracersSky[3 * i + 2] = 9.0;
    const BiasTable bias{{0.5, 1.0}, {1.2, 1.8}};
    std::ostringstream log;
    const RealSpaceCatalog cat = realSpaceLightcone(result, table, bias, 10.0, logged(log));
    EXPECT_EQ(cat.nExtrapolated, 0u);
    for (std::size_t i = 0; i < 20; ++i) {
        EXPECT_EQ(cat.status[i], CorrectionStatus::LeftOut);
        EXPECT_TRUE(nan_row(cat.sky, i));
        EXPECT_TRUE(nan_row(cat.cartesian, i));
    }
    EXPECT_EQ(without_seconds(log.str()),
              "pravol: realSpaceLightcone: corrected 0 of 20 tracers in T s; 20 left uncorrected\n");
    // The bias table, the growth rate and sigma are still validated.
    EXPECT_EQ(message_of([&] { realSpaceLightcone(result, table, BiasTable{{0.5}, {1.0}}, 10.0, quiet()); }),
              "the bias table holds 1 nodes; at least 2 are needed");
    const DistanceTable flat({0.0, 1.0, 4.0}, {0.0, 1000.0, 4000.0}, {});
    // failure_of also records the throwing function's name, checked below.
    const Failure noGrowth = failure_of([&] { realSpaceLightcone(result, flat, bias, 10.0, quiet()); });
    EXPECT_EQ(noGrowth.message, "the distance table carries no growth rate, which the correction needs");
    EXPECT_EQ(noGrowth.function, "realSpaceLightcone");
    EXPECT_EQ(message_of([&] { realSpaceLightcone(result, table, bias, -kInf, quiet()); }),
              "sigma is -inf; it must be finite and non-negative");
}

TEST(RealSpaceLightcone, RefusalsInOrder) {
    const DistanceTable& table = lcdm();
    const BiasTable bias{{0.0, 2.0}, {1.2, 1.8}};
    // The distance table's own range message for z = 2.5, reused so the expected text never
    // restates its numbers.
    const std::string rangeOf25 = message_of([&] { table.distanceAt(2.5); });
    struct Case {
        const char* shows;
        std::function<void(Result&)> change;
        BiasTable bias;
        double sigma;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"geometry first", [](Result& r) { r.geometry = Geometry::Box; r.tracers.clear(); }, BiasTable{}, kNaN,
         "realSpaceLightcone corrects a lightcone result, and this one was reconstructed in box geometry"},
        {"the sky rows", [](Result& r) { r.tracersSky.resize(3); }, bias, 1.0,
         "the result does not carry its tracers: tracers and tracersSky hold 30 and 3 entries for 10 objects; a "
         "result returned by reconstructLightcone carries them"},
        {"the means", [](Result& r) { r.meanDisplacement.clear(); }, bias, 1.0,
         "the result is malformed: meanDisplacement and validRealizations hold 0 and 10 entries for 10 objects"},
        {"the result before the bias table", [](Result& r) { r.validRealizations[9] = 1; }, BiasTable{}, kNaN,
         "the result is malformed: object 9 took no part in the reconstruction (outside the redshift cut or the "
         "mask) but has valid realizations"},
        {"the bias table before sigma", [](Result&) {}, BiasTable{{0.0, 1.0}, {1.0, 0.0}}, kNaN,
         "the bias table: the bias of node 1 is 0.000000; it must be finite and positive"},
        {"sigma", [](Result&) {}, bias, -2.0, "sigma is -2.000000; it must be finite and non-negative"},
        // Object 9 is left out, so tracer 8 is the last included one and the
        // sky check counts included tracers only.
        {"declination, counted among the included tracers", [](Result& r) {
             // With tracer 1 also left out, object 4 is gathered row 3, hence "object 3" in the
             // message.
             r.outsideRedshiftCut[1] = 1;
             r.validRealizations[1] = 0;
             r.tracersSky[3 * 4 + 1] = 2.0;
         }, bias, 1.0,
         "the tracer sky array of the result holds a declination of 2.000000 at object 3, outside [-pi/2, pi/2]"},
        {"a redshift beyond the distance table", [](Result& r) { r.tracersSky[3 * 6 + 2] = 2.5; }, bias, 1.0,
         "object 6 of the tracer sky array of the result: " + rangeOf25},
        {"a tracer at the observer", [](Result& r) { r.tracersSky[3 * 3 + 2] = 0.0; }, bias, 1.0,
         "object 3 is at zero distance; its line of sight is undefined"},
        {"a non-positive extrapolated bias, named by its index in the result", [](Result& r) {
             // Worked: the slope is (0.6 - 1.8) / 0.6 = -2, so b(1.9) = 1.8 - 2 · 1.6 = -1.4. The
             // message names object 5, its index in the result.
             r.tracersSky[3 * 5 + 2] = 1.9;
         }, BiasTable{{0.3, 0.9}, {1.8, 0.6}}, 1.0,
         "the bias extrapolated to the redshift of object 5, 1.900000, is -1.400000; it must be positive. The bias "
         "table covers [0.300000, 0.900000]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shows);
        // A mock of 10 in which object 9 alone is left out.
        Result result = lightcone_mock(10, 6, table);
        c.change(result);
        std::ostringstream log;
        EXPECT_EQ(message_of([&] { realSpaceLightcone(result, table, c.bias, c.sigma, logged(log)); }), c.message);
        EXPECT_EQ(log.str(), "");
    }
}

TEST(RealSpaceLightcone, CorrectedDistanceOutsideTheTable) {
    const DistanceTable& table = lcdm();
    const BiasTable bias{{0.0, 2.0}, {1.2, 1.8}};
    // The distances at redshift 0 and 2, the ends named in the range message.
    const double dmin = table.distanceAt(0.0), dmax = table.distanceAt(2.0);
    const std::string range = " the distance table's range [" + internal::format_fixed(dmin) + ", " +
                              internal::format_fixed(dmax) +
                              "]; use a distance table covering a wider redshift range than the catalogue's, "
                              "[0.000000, 2.000000] here";

    // Tracer 2 close to the observer, pulled through it; tracer 1 near the
    // far end, pushed beyond it. sigma 0, so each moves by its own mean.
    for (const bool towardsObserver : {true, false}) {
        SCOPED_TRACE(towardsObserver ? "past the observer" : "beyond the table");
        Result result = lightcone_mock(3, 1, table);
        // An empty cut vector means no tracer is left out.
        result.outsideRedshiftCut.clear();
        result.validRealizations = {1, 1, 1};
        // Every tracer is made valid, and a valid tracer with a NaN mean is refused as malformed,
        // so NaN means become 0.
        for (double& m : result.meanDisplacement)
            if (std::isnan(m)) m = 0.0;
        const std::size_t i = towardsObserver ? 2 : 1;
        // Redshifts 0.01 and 1.99 sit just inside the table at either end, so a 2000 Mpc/h radial
        // step leaves its range.
        const double z = towardsObserver ? 0.01 : 1.99;
        result.tracersSky[3 * i + 2] = z;
        result.tracers = toCartesian(result.tracersSky, table);
        const double step = towardsObserver ? -2000.0 : 2000.0;
        const std::vector<double> p = rows_of(result.tracers, {i});
        const double norm = std::sqrt((p[0] * p[0] + p[1] * p[1]) + p[2] * p[2]);
        // The mean points exactly along the position vector, scaled to length 2000 inwards or
        // outwards, so its radial projection is about plus or minus 2000.
        for (int c = 0; c < 3; ++c) result.meanDisplacement[3 * i + c] = p[c] * (step / norm);

        const double projection = radialProjection(rows_of(result.meanDisplacement, {i}), p)[0];
        // Worked as the message expects: factor at z times projection, plus distance(z). Inwards
        // the test expects this to be non-positive, outwards beyond dmax.
        const double corrected = rsdFactor({z}, table, bias, nullptr)[0] * projection + table.distanceAt(z);
        const std::string moved = "object " + std::to_string(i) + ": its corrected comoving distance, " +
                                  internal::format_fixed(corrected) + " Mpc/h, ";
        // Sigma 0, so only the tracer's own mean moves it.
        const Failure f = failure_of([&] { realSpaceLightcone(result, table, bias, 0.0, quiet()); });
        EXPECT_EQ(f.message, moved + (towardsObserver ? "is not positive, and so outside" : "lies outside") + range);
        EXPECT_EQ(f.function, "realSpaceLightcone");
    }
}
