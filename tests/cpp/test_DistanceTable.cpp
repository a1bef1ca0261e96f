#include "pravol/DistanceTable.hpp"
#include "pravol/Support.hpp"
#include "pravol/fdlibm.h"

#include "testing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <locale>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace pravol;
using namespace pravol_testing;

namespace {

// --- Reference values from astropy and scipy (tests/data/make_distance_reference.py) ---

struct ReferenceTable {
    double OmegaM, w0, wa, zMin, zMax;
    std::uint32_t nSamples;
    struct Node { std::size_t index; double z, value; };
    struct Off { double z, distance, bound; };
    std::vector<Node> distances, growth, growthIntegral;
    std::vector<Off> off;
};

std::vector<ReferenceTable> read_reference() {
    std::ifstream in(std::string(PRAVOL_TEST_DATA) + "/distance-reference.txt");
    in.imbue(std::locale::classic());
    std::vector<ReferenceTable> tables;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        fields.imbue(std::locale::classic());
        std::string kind;
        std::size_t id;
        fields >> kind >> id;
        if (kind == "table") {
            ReferenceTable t{};
            fields >> t.OmegaM >> t.w0 >> t.wa >> t.zMin >> t.zMax >> t.nSamples;
            tables.push_back(t);
            continue;
        }
        ReferenceTable& t = tables.at(id);
        if (kind == "off") {
            ReferenceTable::Off o{};
            fields >> o.z >> o.distance >> o.bound;
            t.off.push_back(o);
        } else {
            ReferenceTable::Node n{};
            fields >> n.index >> n.z >> n.value;
            (kind == "node" ? t.distances : kind == "growth" ? t.growth : t.growthIntegral).push_back(n);
        }
        EXPECT_FALSE(fields.fail()) << line;
    }
    return tables;
}

}  // namespace

// Comoving distances against astropy.cosmology (H0 = 100, Tcmb0 = 0).
//
// At the nodes: 1e-9 relative. Each grid step is a Simpson rule of four
// intervals, whose truncation error on these grids is far below 1e-12, and
// the running sum over up to 50000 steps adds rounding of order 1e-13; the
// observed agreement is 4e-12 at worst. 1e-9 leaves room for astropy's own
// quadrature while catching any wrong constant, weight or evaluation point.
//
// Between the nodes: the error of linear interpolation, bounded for each query
// by (z - z0)(z1 - z)/2 max|chi''| over its segment (computed by the
// generating script from the analytic chi'' = c d(1/E)/dz), plus the 1e-9 of
// the nodes. The queries include segment midpoints, where the actual error
// reaches 95 % of that bound, so the test also shows that lookups interpolate
// linearly between the right nodes. For the default table (dz = 2e-4) the
// bound is a few 1e-6 Mpc/h.
//
// Growth rates against scipy's DOP853 at rtol 1e-13 on the same equation from
// the same start (D = a0, dD/da = 1), and for w0 = -1, wa = 0 also against the
// integral form of the growing mode: 1e-10 relative. Fourth-order Runge-Kutta
// with 4000 steps up to zMax and 8 per grid step down agrees to 1.2e-12 at
// worst here; a wrong coefficient or step pattern moves f by 1e-5 or more.
TEST(DistanceTableReference, AgainstAstropyAndScipy) {
    const auto tables = read_reference();
    ASSERT_EQ(tables.size(), 5u);
    for (const auto& ref : tables) {
        SCOPED_TRACE("OmegaM " + std::to_string(ref.OmegaM) + ", w0 " + std::to_string(ref.w0) + ", wa " +
                     std::to_string(ref.wa) + ", zMin " + std::to_string(ref.zMin));
        const DistanceTable table(ref.OmegaM, 0.7, ref.w0, ref.wa, ref.zMin, ref.zMax, ref.nSamples);
        ASSERT_EQ(table.redshift().size(), ref.nSamples);
        ASSERT_FALSE(ref.distances.empty());
        for (const auto& node : ref.distances) {
            EXPECT_EQ(table.redshift()[node.index], node.z) << "node " << node.index;
            EXPECT_NEAR(table.distance()[node.index], node.value, 1e-9 * node.value) << "node " << node.index;
        }
        ASSERT_FALSE(ref.off.empty());
        for (const auto& q : ref.off)
            EXPECT_NEAR(table.distanceAt(q.z), q.distance, q.bound + 1e-9 * q.distance) << "z " << q.z;
        ASSERT_FALSE(ref.growth.empty());
        for (const auto& node : ref.growth)
            EXPECT_NEAR(table.growthRate()[node.index], node.value, 1e-10 * node.value) << "node " << node.index;
        for (const auto& node : ref.growthIntegral)
            EXPECT_NEAR(table.growthRate()[node.index], node.value, 1e-10 * node.value) << "node " << node.index;
        if (ref.OmegaM == 1.0) {
            // Einstein-de Sitter: D = a solves the equation exactly, so f = 1 at every node.
            for (double f : table.growthRate()) EXPECT_NEAR(f, 1.0, 1e-12);
        }
    }
}

TEST(DistanceTableTabulation, EdgeCases) {
    const DistanceTable fromZero(0.3, 0.7, -1.0, 0.0, 0.0, 2.0, 101);
    EXPECT_EQ(fromZero.distance()[0], 0.0);
    EXPECT_EQ(fromZero.redshift().front(), 0.0);
    EXPECT_EQ(fromZero.redshift().back(), 2.0);
    EXPECT_TRUE(fromZero.hasGrowthRate());
    EXPECT_EQ(fromZero.minRedshift(), 0.0);
    EXPECT_EQ(fromZero.maxRedshift(), 2.0);

    // A table starting above 0 integrates [0, zMin] first: its first distance
    // equals the distance at zMin of a table starting at 0, to the accuracy of
    // the two Simpson rules.
    const DistanceTable fromHalf(0.3, 0.7, -1.0, 0.0, 0.5, 2.0, 76);
    EXPECT_GT(fromHalf.distance()[0], 0.0);
    EXPECT_NEAR(fromHalf.distance()[0], fromZero.distanceAt(0.5), 1e-9 * fromHalf.distance()[0]);
    EXPECT_NEAR(fromHalf.distanceAt(2.0), fromZero.distanceAt(2.0), 1e-9 * fromZero.distanceAt(2.0));

    // h enters no computation.
    const DistanceTable otherH(0.3, 0.3, -1.0, 0.0, 0.0, 2.0, 101);
    EXPECT_EQ(otherH.redshift(), fromZero.redshift());
    EXPECT_EQ(otherH.distance(), fromZero.distance());
    EXPECT_EQ(otherH.growthRate(), fromZero.growthRate());

    // Two nodes: one Simpson step between them and both growth rates.
    const DistanceTable two(0.3, 0.7, -1.0, 0.0, 0.0, 2.0, 2);
    ASSERT_EQ(two.redshift().size(), 2u);
    EXPECT_EQ(two.redshift()[1], 2.0);
    EXPECT_NEAR(two.distance()[1], fromZero.distance()[100], 1e-3 * fromZero.distance()[100]);
    EXPECT_NEAR(two.growthRate()[1], fromZero.growthRate()[100], 1e-9);
    // Eight Runge-Kutta steps across the whole of [1/3, 1] in a: good to a few 1e-6.
    EXPECT_NEAR(two.growthRate()[0], fromZero.growthRate()[0], 1e-5);

    // -0 is a valid lower end.
    const DistanceTable negativeZero(0.3, 0.7, -1.0, 0.0, -0.0, 1.0, 3);
    EXPECT_EQ(negativeZero.distance()[0], 0.0);
}

TEST(DistanceTableTabulation, ParameterMessages) {
    struct Case {
        double OmegaM, h, w0, wa, zMin, zMax;
        std::uint32_t nSamples;
        const char* message;
    } cases[] = {
        {0.0, 0.7, -1, 0, 0, 1, 10, "OmegaM is 0.000000; it must lie in (0, 1]"},
        {1.5, 0.7, -1, 0, 0, 1, 10, "OmegaM is 1.500000; it must lie in (0, 1]"},
        {kNaN, 0.7, -1, 0, 0, 1, 10, "OmegaM is nan; it must lie in (0, 1]"},
        {0.3, 0.0, -1, 0, 0, 1, 10, "h is 0.000000; it must be positive"},
        {0.3, kInf, -1, 0, 0, 1, 10, "h is inf; it must be positive"},
        {0.3, 0.7, kInf, 0, 0, 1, 10, "w0 and wa must both be finite"},
        {0.3, 0.7, -1, kNaN, 0, 1, 10, "w0 and wa must both be finite"},
        {0.3, 0.7, -1, 0, -0.5, 1, 10, "zMin is -0.500000; it must be finite and non-negative"},
        {0.3, 0.7, -1, 0, kInf, 1, 10, "zMin is inf; it must be finite and non-negative"},
        {0.3, 0.7, -1, 0, 1, 1, 10, "zMax is 1.000000; it must be finite and exceed zMin 1.000000"},
        {0.3, 0.7, -1, 0, 0, kInf, 10, "zMax is inf; it must be finite and exceed zMin 0.000000"},
        {0.3, 0.7, -1, 0, 0, 1, 1, "nSamples is 1; at least two are required"},
        // The first failing rule wins.
        {0.0, 0.0, kNaN, 0, -1, -2, 0, "OmegaM is 0.000000; it must lie in (0, 1]"},
    };
    for (const auto& c : cases) {
        const auto f = failure_of([&] { DistanceTable(c.OmegaM, c.h, c.w0, c.wa, c.zMin, c.zMax, c.nSamples); });
        EXPECT_EQ(f.message, c.message);
        EXPECT_EQ(f.function, "DistanceTable");
    }
}

TEST(DistanceTableTabulation, NumericalFailures) {
    // The dark-energy exponent overflows: 0 * inf at z = 0.
    auto f = failure_of([] { DistanceTable(0.3, 0.7, 1e308, 0.0, 0.0, 1.0, 10); });
    EXPECT_EQ(f.message, "the dark-energy density exponent is not finite at z = 0.000000");
    EXPECT_EQ(f.function, "one_over_E");

    // exp(g) overflows once log1p(z) * 903 exceeds ~709.78, beyond z = 1.19: the
    // first such point is the end of the second grid step.
    f = failure_of([] { DistanceTable(0.3, 0.7, 300.0, 0.0, 0.0, 2.0, 3); });
    EXPECT_EQ(f.message, "the given parameters make E^2(z) non-positive or non-finite at z = 2.000000");
    EXPECT_EQ(f.function, "one_over_E");

    // Harmless up to z = 0.01, but a^-309 overflows where the growth integration
    // starts, at a = 1/1001.
    f = failure_of([] { DistanceTable(0.3, 0.7, 102.0, 0.0, 0.0, 0.01, 3); });
    EXPECT_EQ(f.message, "the given parameters make E^2 non-positive or non-finite at a = 0.000999");
    EXPECT_EQ(f.function, "growth_derivatives");

    // Steps far below the spacing of doubles give equal distances.
    f = failure_of([] { DistanceTable(0.3, 0.7, -1.0, 0.0, 1.0, 1.0 + 1e-13, 1000); });
    EXPECT_EQ(f.message.rfind("the sampled comoving distance is not strictly increasing at z = 1.000000; "
                              "the sampling is too fine for double precision", 0), 0u)
        << f.message;
    EXPECT_EQ(f.function, "DistanceTable");
}

// 4 nSamples intervals over [0, zMin] must not wrap in 32 bits: 2^30 samples
// once gave 0 intervals (infinite distances) and 2^30 + 1 gave 4. Tables that
// large cannot be allocated in a test, so the count itself is checked.
TEST(DistanceTableTabulation, SimpsonIntervalsDoNotWrap) {
    struct Case {
        std::uint32_t nSamples;
        std::uint64_t intervals;
    } cases[] = {
        {2u, 8u},
        {50000u, 200000u},
        {(1u << 30) - 1u, (std::uint64_t{1} << 32) - 4u},
        {1u << 30, std::uint64_t{1} << 32},
        {(1u << 30) + 1u, (std::uint64_t{1} << 32) + 4u},
        {0xffffffffu, 4 * std::uint64_t{0xffffffffu}},
    };
    for (const auto& c : cases) EXPECT_EQ(internal::simpson_intervals(c.nSamples), c.intervals) << c.nSamples;
}

TEST(DistanceTableArrays, Messages) {
    using V = std::vector<double>;
    struct Case {
        V z, d, f;
        const char* message;
    } cases[] = {
        {{0, 1, 2}, {0, 1}, {}, "the redshift and distance arrays differ in length: 3 against 2"},
        {{0}, {0}, {}, "the table holds 1 points; at least two are required"},
        {{}, {}, {}, "the table holds 0 points; at least two are required"},
        {{0, 1, kNaN}, {0, 1, 2}, {}, "the table holds a non-finite value at entry 2"},
        {{0, 1, 2}, {0, 1, kInf}, {}, "the table holds a non-finite value at entry 2"},
        {{0, 1, 1}, {0, 1, 2}, {}, "the redshift array is not strictly increasing at entry 2"},
        {{0, 1, 2}, {0, 1, 1}, {}, "the distance array is not strictly increasing at entry 2"},
        {{0, 1, 1, 2}, {0, 1, 0.5, 2}, {}, "the redshift array is not strictly increasing at entry 2"},
        // The lowest failing index is reported, and at one index non-finite wins.
        {{0, 0, kNaN}, {0, 1, 2}, {}, "the redshift array is not strictly increasing at entry 1"},
        {{0, 1, 2}, {0, 0, kNaN}, {}, "the distance array is not strictly increasing at entry 1"},
        {{0, 1, 0}, {0, 1, kNaN}, {}, "the table holds a non-finite value at entry 2"},
        {{0, 1, 2}, {0, 1, 2}, {1, 1},
         "the growth-rate array holds 2 entries against 3 redshifts; it must either match or be empty"},
        {{0, 1, 2}, {0, 1, 2}, {1, 0, 1},
         "the growth-rate array holds a non-positive or non-finite value at entry 1"},
        {{0, 1, 2}, {0, 1, 2}, {1, 1, kNaN},
         "the growth-rate array holds a non-positive or non-finite value at entry 2"},
        {{0, 1, 2}, {0, 1, 2}, {-1, 1, 1},
         "the growth-rate array holds a non-positive or non-finite value at entry 0"},
    };
    for (const auto& c : cases) {
        const auto f = failure_of([&] { DistanceTable(c.z, c.d, c.f); });
        EXPECT_EQ(f.message, c.message);
        EXPECT_EQ(f.function, "DistanceTable");
    }

    const DistanceTable plain({0.0, 1.0}, {0.0, 10.0}, {});
    EXPECT_FALSE(plain.hasGrowthRate());
    const DistanceTable withGrowth({0.0, 1.0}, {0.0, 10.0}, {0.5, 0.9});
    EXPECT_TRUE(withGrowth.hasGrowthRate());
    EXPECT_EQ(withGrowth.growthRate(), (std::vector<double>{0.5, 0.9}));
}

TEST(DistanceTableLookup, InterpolationAndEnds) {
    const DistanceTable table({0.0, 0.254, 2.0}, {0.254, 5.668, 10.0}, {0.5, 0.7, 0.9});
    // Ends are exact.
    EXPECT_EQ(table.distanceAt(0.0), 0.254);
    EXPECT_EQ(table.distanceAt(2.0), 10.0);
    EXPECT_EQ(table.redshiftAt(0.254), 0.0);
    EXPECT_EQ(table.redshiftAt(10.0), 2.0);
    // An interior node comes from the segment ending there: (5.668 - 0.254) + 0.254
    // rounds to 5.667999999999999, where the next segment would give 5.668.
    EXPECT_EQ(table.distanceAt(0.254), (5.668 - 0.254) + 0.254);
    EXPECT_NE(table.distanceAt(0.254), 5.668);
    EXPECT_DOUBLE_EQ(table.distanceAt(1.127), 0.5 * (5.668 + 10.0));
    EXPECT_DOUBLE_EQ(table.redshiftAt(0.5 * (5.668 + 10.0)), 1.127);
    EXPECT_DOUBLE_EQ(table.growthRateAt(1.127), 0.8);
    EXPECT_EQ(table.growthRateAt(0.254), 0.7);  // a node of the profile is returned exactly
}

TEST(DistanceTableLookup, ToleranceAtTheEnds) {
    const DistanceTable table({0.0, 1.0, 2.0}, {100.0, 1000.0, 4096.0}, {0.5, 0.7, 0.9});
    // Over redshift the tolerance is 2^-49 * 2 = 2^-48; over distance 2^-49 * 4096 = 2^-37.
    // Both are exact multiples of the spacing of doubles at the ends.
    const double tz = 0x1p-48, td = 0x1p-37;
    EXPECT_EQ(table.distanceAt(2.0 + tz), 4096.0);
    EXPECT_EQ(table.distanceAt(-tz), 100.0);
    EXPECT_EQ(table.growthRateAt(2.0 + tz), 0.9);
    EXPECT_EQ(table.growthRateAt(-tz), 0.5);
    EXPECT_EQ(table.redshiftAt(4096.0 + td), 2.0);
    EXPECT_EQ(table.redshiftAt(100.0 - td), 0.0);

    struct Case {
        std::function<void()> call;
        const char* message;
        const char* function;
    } cases[] = {
        {[&] { table.distanceAt(std::nextafter(2.0 + tz, 3.0)); },
         "the redshift 2.000000 is outside the tabulated range [0.000000, 2.000000]", "distanceAt"},
        {[&] { table.distanceAt(std::nextafter(-tz, -1.0)); },
         "the redshift -0.000000 is outside the tabulated range [0.000000, 2.000000]", "distanceAt"},
        {[&] { table.distanceAt(-3.5); },
         "the redshift -3.500000 is outside the tabulated range [0.000000, 2.000000]", "distanceAt"},
        {[&] { table.distanceAt(kNaN); }, "the requested redshift is not finite", "distanceAt"},
        {[&] { table.distanceAt(-kInf); }, "the requested redshift is not finite", "distanceAt"},
        {[&] { table.redshiftAt(std::nextafter(4096.0 + td, 5000.0)); },
         "the comoving distance 4096.000000 is outside the tabulated range [100.000000, 4096.000000]", "redshiftAt"},
        {[&] { table.redshiftAt(std::nextafter(100.0 - td, 0.0)); },
         "the comoving distance 100.000000 is outside the tabulated range [100.000000, 4096.000000]", "redshiftAt"},
        {[&] { table.redshiftAt(kInf); }, "the requested comoving distance is not finite", "redshiftAt"},
        {[&] { table.growthRateAt(std::nextafter(2.0 + tz, 3.0)); },
         "the redshift 2.000000 is outside the tabulated range [0.000000, 2.000000]", "growthRateAt"},
        {[&] { table.growthRateAt(kNaN); }, "the requested redshift is not finite", "growthRateAt"},
    };
    for (const auto& c : cases) {
        const auto f = failure_of(c.call);
        EXPECT_EQ(f.message, c.message);
        EXPECT_EQ(f.function, c.function);
    }

    // Without a growth rate every redshift is refused, the first check.
    const DistanceTable plain({0.0, 1.0}, {0.0, 10.0}, {});
    for (double z : {0.5, kNaN, 7.0}) {
        const auto f = failure_of([&] { plain.growthRateAt(z); });
        EXPECT_EQ(f.message, "this distance table carries no growth rate: it was built from arrays without one");
        EXPECT_EQ(f.function, "growthRateAt");
    }
}

TEST(DistanceTableLookup, RoundTrips) {
    const DistanceTable table(0.31, 0.68, -1.0, 0.0, 0.0, 10.0, 50000);
    std::mt19937 generator(12345);
    std::uniform_real_distribution<double> redshift(0.0, 10.0);
    for (int k = 0; k < 2000; ++k) {
        const double z = redshift(generator);
        EXPECT_NEAR(table.redshiftAt(table.distanceAt(z)), z, 1e-12) << z;
    }
    for (std::size_t i : {std::size_t{0}, std::size_t{1}, std::size_t{24999}, std::size_t{49999}}) {
        const double z = table.redshift()[i];
        EXPECT_NEAR(table.redshiftAt(table.distanceAt(z)), z, 1e-12) << z;
    }
    EXPECT_EQ(table.redshiftAt(table.distanceAt(10.0)), 10.0);
    EXPECT_EQ(table.redshiftAt(table.distanceAt(0.0)), 0.0);
}

// The tabulation written out from its formulas, operation by operation: the
// table must reproduce it bit for bit, so that a regrouping, a contraction or
// a changed step pattern that moves any stored bit shows up here, far inside
// the tolerances of the reference test above. A thousand nodes give the
// rounding differences room to surface in the distances and growth rates.
TEST(DistanceTableTabulation, EvaluationOrderBitForBit) {
    const double Om = 0.28, w0 = -0.9, wa = 0.3, zMin = 0.3, zMax = 3.1;
    const std::uint32_t nSamples = 1000;
    const DistanceTable table(Om, 0.7, w0, wa, zMin, zMax, nSamples);

    const auto f = [&](double z) {
        const double g = pravol_fdlibm_log1p(z) * (((w0 + 1.0) + wa) * 3.0) - ((wa * 3.0) * z) / (1.0 + z);
        const double E2 = pravol_fdlibm_exp(g) * (1.0 - Om) + (((1.0 + z) * Om) * (1.0 + z)) * (1.0 + z);
        return 1.0 / std::sqrt(E2);
    };
    std::vector<double> z(nSamples), chi(nSamples), growth(nSamples);
    for (std::uint32_t i = 0; i < nSamples; ++i)
        z[i] = (static_cast<double>(i) * (zMax - zMin)) / static_cast<double>(nSamples - 1) + zMin;
    z.front() = zMin;
    z.back() = zMax;
    const std::uint32_t m = 4 * nSamples;
    const double s0 = zMin / m;
    double sum = f(0.0) + f(zMin);
    for (std::uint32_t j = 1; j < m; ++j) sum = sum + (j % 2 ? 4.0 : 2.0) * f(j * s0);
    double running = (sum * s0) / 3.0;
    chi[0] = 2997.92458 * running;
    for (std::uint32_t i = 0; i + 1 < nSamples; ++i) {
        const double s = (z[i + 1] - z[i]) * 0.25;
        double step = f(z[i]) + f(z[i + 1]);
        step = step + 4.0 * f(1.0 * s + z[i]);
        step = step + 2.0 * f(2.0 * s + z[i]);
        step = step + 4.0 * f(3.0 * s + z[i]);
        running = (s * step) / 3.0 + running;
        chi[i + 1] = running * 2997.92458;
    }

    const auto F = [&](double a, double D, double V, double& dD, double& dV) {
        const double p = ((1.0 + w0) + wa) * (-3.0), q = (1.0 - a) * (wa * (-3.0));
        const double a3 = (a * a) * a, P = pravol_fdlibm_pow(a, p), X = pravol_fdlibm_exp(q);
        const double E2 = (P * X) * (1.0 - Om) + Om / a3;
        const double dE2 = ((p / a - (wa * (-3.0))) * (P * X)) * (1.0 - Om) + (-3.0 * Om) / (a3 * a);
        const double dlnE = dE2 / (E2 + E2);
        dD = V;
        dV = ((Om * 1.5) / ((a * (a3 * a)) * E2)) * D - (dlnE + 3.0 / a) * V;
    };
    double a, D, V;
    const auto rk4 = [&](double h) {
        const double h2 = 0.5 * h;
        double k1D, k1V, k2D, k2V, k3D, k3V, k4D, k4V;
        F(a, D, V, k1D, k1V);
        F(a + h2, D + h2 * k1D, V + h2 * k1V, k2D, k2V);
        F(a + h2, D + h2 * k2D, V + h2 * k2V, k3D, k3V);
        a = a + h;
        F(a, D + h * k3D, V + h * k3V, k4D, k4V);
        D = D + (((k1D + (k2D + k2D)) + (k3D + k3D)) + k4D) * (h / 6.0);
        V = V + (((k1V + (k2V + k2V)) + (k3V + k3V)) + k4V) * (h / 6.0);
    };
    const double aEnd = 1.0 / (1.0 + zMax);
    const double a0 = std::min(aEnd / 100.0, 1.0 / 1001.0);
    a = a0;
    D = a0;
    V = 1.0;
    for (int k = 0; k < 4000; ++k) rk4((aEnd - a0) / 4000.0);
    growth.back() = (aEnd * V) / D;
    for (std::uint32_t i = nSamples - 1; i-- > 0;) {
        const double aStart = 1.0 / (1.0 + z[i + 1]), aTarget = 1.0 / (1.0 + z[i]);
        a = aStart;
        for (int k = 0; k < 8; ++k) rk4((aTarget - aStart) * 0.125);
        growth[i] = (aTarget * V) / D;
    }

    EXPECT_EQ(table.redshift(), z);
    EXPECT_EQ(table.distance(), chi);
    EXPECT_EQ(table.growthRate(), growth);
}
