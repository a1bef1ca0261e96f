// The Gaussian neighbour average: against a brute force, across thread
// counts, its edge cases and its refusals.
#include "meshsearch/MeshGrid.hpp"
#include "pravol/RSD.hpp"
#include "pravol/Support.hpp"
#include "pravol/fdlibm.h"

#include "testing.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace pravol;
using namespace pravol_testing;

namespace {

struct Catalogue {
    std::vector<double> positions;
    std::vector<double> values;
    std::vector<std::uint32_t> counts;
};

// Uniform points in a cube; about a quarter of them without a valid
// realization, and those carry NaN values that must never be read.
Catalogue mock(std::size_t n, double box, std::uint32_t seed) {
    std::mt19937_64 g(seed);
    auto uniform = [&g] { return static_cast<double>(g() >> 11) * 0x1p-53; };
    Catalogue c;
    c.positions.resize(3 * n);
    for (double& x : c.positions) x = box * uniform();
    c.values.resize(n);
    c.counts.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        c.counts[i] = static_cast<std::uint32_t>(g() % 4);
        c.values[i] = c.counts[i] == 0 ? kNaN : 20.0 * uniform() - 10.0;
    }
    return c;
}

// Every valid object within 3 sigma, in index order, with the same
// expression for the distance and the weight.
NeighbourAverage brute_force(const Catalogue& c, double sigma, bool weighted) {
    const std::size_t n = c.values.size();
    const double radius = 3.0 * sigma;
    const double r = 1.0 / ((sigma + sigma) * sigma);
    NeighbourAverage out{std::vector<double>(n, kNaN), std::vector<std::uint32_t>(n, 0),
                         std::vector<std::uint32_t>(n, 0)};
    for (std::size_t i = 0; i < n; ++i) {
        double ws = 0.0, vs = 0.0;
        for (std::size_t k = 0; k < n; ++k) {
            if (c.counts[k] == 0) continue;
            const double dx = c.positions[3 * k] - c.positions[3 * i];
            const double dy = c.positions[3 * k + 1] - c.positions[3 * i + 1];
            const double dz = c.positions[3 * k + 2] - c.positions[3 * i + 2];
            const double d2 = (dx * dx + dy * dy) + dz * dz;
            if (d2 > radius * radius) continue;
            double w = pravol_fdlibm_exp((-d2) * r);
            if (weighted) w = w * static_cast<double>(c.counts[k]);
            ws += w;
            vs += c.values[k] * w;
            out.nNeighbours[i] += 1;
            out.nRealizationsAveraged[i] += c.counts[k];
        }
        if (out.nNeighbours[i] > 0) out.average[i] = vs / ws;
    }
    return out;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// Restores the default thread count however the test ends.
struct ThreadCount {
    int saved = omp_get_max_threads();
    ~ThreadCount() { omp_set_num_threads(saved); }
};

}  // namespace

TEST(NeighbourAverage, MatchesABruteForce) {
    const Catalogue c = mock(2500, 100.0, 11);
    for (const double sigma : {1.5, 4.0, 9.0}) {
        for (const bool weighted : {false, true}) {
            SCOPED_TRACE("sigma " + std::to_string(sigma) + (weighted ? ", weighted" : ", unweighted"));
            const NeighbourAverage got = neighbourAverage(c.positions, c.values, c.counts, sigma, weighted);
            const NeighbourAverage want = brute_force(c, sigma, weighted);
            ASSERT_EQ(got.average.size(), want.average.size());
            EXPECT_EQ(got.nNeighbours, want.nNeighbours);
            EXPECT_EQ(got.nRealizationsAveraged, want.nRealizationsAveraged);
            std::size_t isolated = 0;
            for (std::size_t i = 0; i < want.average.size(); ++i) {
                if (std::isnan(want.average[i])) {
                    EXPECT_TRUE(std::isnan(got.average[i])) << "object " << i;
                    ++isolated;
                    continue;
                }
                // Only the order of the sums differs from the brute force.
                EXPECT_NEAR(got.average[i], want.average[i], 1e-12 * (1.0 + std::fabs(want.average[i])))
                    << "object " << i;
            }
            // The smallest sigma leaves some invalid objects without a neighbour.
            if (sigma == 1.5) EXPECT_GT(isolated, 0u);
        }
    }
}

TEST(NeighbourAverage, SumsInTheOrderOfTheSearch) {
    // The same grid and the same sums, term by term in the order closeObjects
    // returns the neighbours: the bits must agree, which the brute force in
    // index order cannot show.
    const Catalogue c = mock(3000, 90.0, 21);
    const double sigma = 4.5;
    const std::size_t n = c.values.size();
    std::vector<std::vector<double>> limits(3, std::vector<double>(2));
    for (std::size_t axis = 0; axis < 3; ++axis) {
        limits[axis][0] = limits[axis][1] = c.positions[axis];
        for (std::size_t i = 0; i < n; ++i) {
            limits[axis][0] = std::min(limits[axis][0], c.positions[3 * i + axis]);
            limits[axis][1] = std::max(limits[axis][1], c.positions[3 * i + axis]);
        }
    }
    std::vector<std::size_t> index;
    std::vector<double> xs, ys, zs;
    for (std::size_t i = 0; i < n; ++i) {
        if (c.counts[i] == 0) continue;
        index.push_back(i);
        xs.push_back(c.positions[3 * i]);
        ys.push_back(c.positions[3 * i + 1]);
        zs.push_back(c.positions[3 * i + 2]);
    }
    const meshsearch::MeshGrid grid(xs, ys, zs, internal::neighbour_cell(c.positions), limits);
    const double r = 1.0 / ((sigma + sigma) * sigma);
    for (const bool weighted : {false, true}) {
        SCOPED_TRACE(weighted ? "weighted" : "unweighted");
        std::vector<double> want(n, kNaN);
        for (std::size_t i = 0; i < n; ++i) {
            const double x = c.positions[3 * i], y = c.positions[3 * i + 1], z = c.positions[3 * i + 2];
            double ws = 0.0, vs = 0.0;
            const std::vector<std::uint32_t> close = grid.closeObjects(x, y, z, 3.0 * sigma, 0.0);
            for (const std::uint32_t k : close) {
                const double dx = xs[k] - x, dy = ys[k] - y, dz = zs[k] - z;
                double w = pravol_fdlibm_exp((-((dx * dx + dy * dy) + dz * dz)) * r);
                if (weighted) w = w * static_cast<double>(c.counts[index[k]]);
                ws = ws + w;
                vs = vs + c.values[index[k]] * w;
            }
            if (!close.empty()) want[i] = vs / ws;
        }
        EXPECT_TRUE(same_bits(neighbourAverage(c.positions, c.values, c.counts, sigma, weighted).average, want));
    }
}

TEST(NeighbourAverage, SameBitsWhateverTheThreadCount) {
    const ThreadCount restore;
    const Catalogue c = mock(6000, 120.0, 5);
    omp_set_num_threads(1);
    const NeighbourAverage one = neighbourAverage(c.positions, c.values, c.counts, 5.0, true);
    for (const int threads : {2, 3, 8}) {
        omp_set_num_threads(threads);
        const NeighbourAverage many = neighbourAverage(c.positions, c.values, c.counts, 5.0, true);
        EXPECT_TRUE(same_bits(one.average, many.average)) << threads << " threads";
        EXPECT_EQ(one.nNeighbours, many.nNeighbours);
        EXPECT_EQ(one.nRealizationsAveraged, many.nRealizationsAveraged);
    }
}

TEST(NeighbourAverage, SigmaZeroReturnsTheValuesUnchanged) {
    // All in one plane: no grid is built, so the flat layout is accepted.
    const std::vector<double> positions = {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0};
    const std::vector<double> values = {1.5, kNaN, -2.0, kInf};
    const std::vector<std::uint32_t> counts = {2, 0, 5, 0};
    const NeighbourAverage a = neighbourAverage(positions, values, counts, 0.0, true);
    EXPECT_EQ(a.average[0], 1.5);
    EXPECT_TRUE(std::isnan(a.average[1]));
    EXPECT_EQ(a.average[2], -2.0);
    EXPECT_EQ(a.average[3], kInf);
    EXPECT_EQ(a.nNeighbours, (std::vector<std::uint32_t>{1, 0, 1, 0}));
    EXPECT_EQ(a.nRealizationsAveraged, (std::vector<std::uint32_t>{2, 0, 5, 0}));
}

TEST(NeighbourAverage, NeighbourhoodEdgeCases) {
    // Objects 0..3 near the origin, object 4 far away so that the positions
    // span a volume; sigma 1, so the reach is 3.
    const std::vector<double> positions = {
        0, 0, 0,     // 0: invalid, two valid neighbours at distance 2
        2, 0, 0,     // 1: valid, 1 realization
        -2, 0, 0,    // 2: valid, 3 realizations
        0, 3, 0,     // 3: invalid, object 0 at exactly 3 but invalid; object 1 at sqrt(13), beyond
        40, 40, 40,  // 4: valid and alone
        -40, 40, -40,  // 5: invalid and alone
        0, 0, 3.5,   // 6: valid, alone among the valid ones
    };
    const std::vector<double> values = {kNaN, 0.0, 4.0, 7.0, 2.7182818, kNaN, -1.25};
    const std::vector<std::uint32_t> counts = {0, 1, 3, 0, 2, 0, 1};

    const NeighbourAverage plain = neighbourAverage(positions, values, counts, 1.0, false);
    // Two neighbours at the same distance weigh the same without weighting.
    EXPECT_DOUBLE_EQ(plain.average[0], 2.0);
    EXPECT_EQ(plain.nNeighbours[0], 2u);
    EXPECT_EQ(plain.nRealizationsAveraged[0], 4u);
    // Nothing valid within 3 sigma: NaN and zero counts.
    EXPECT_TRUE(std::isnan(plain.average[3]));
    EXPECT_EQ(plain.nNeighbours[3], 0u);
    EXPECT_EQ(plain.nRealizationsAveraged[3], 0u);
    EXPECT_TRUE(std::isnan(plain.average[5]));
    EXPECT_EQ(plain.nNeighbours[5], 0u);
    // A lone valid object gets its own value back exactly.
    EXPECT_EQ(plain.average[4], 2.7182818);
    EXPECT_EQ(plain.nNeighbours[4], 1u);
    EXPECT_EQ(plain.nRealizationsAveraged[4], 2u);
    EXPECT_EQ(plain.average[6], -1.25);

    const NeighbourAverage weighted = neighbourAverage(positions, values, counts, 1.0, true);
    // 1 and 3 realizations at the same distance contribute 1 : 3.
    EXPECT_DOUBLE_EQ(weighted.average[0], (0.0 * 1.0 + 4.0 * 3.0) / 4.0);
    EXPECT_EQ(weighted.average[4], 2.7182818);

    // A valid neighbour at exactly 3 sigma is included, with weight exp(-4.5).
    const std::vector<double> edge = {0, 0, 0, 3, 0, 0, 50, 50, 50};
    const NeighbourAverage e = neighbourAverage(edge, {kNaN, 8.0, 100.0}, {0, 1, 1}, 1.0, false);
    EXPECT_EQ(e.nNeighbours[0], 1u);
    EXPECT_EQ(e.average[0], 8.0);
    const NeighbourAverage e2 = neighbourAverage(edge, {2.0, 8.0, 100.0}, {1, 1, 1}, 1.0, false);
    EXPECT_EQ(e2.nNeighbours[0], 2u);
    const double w = pravol_fdlibm_exp(-4.5);
    EXPECT_DOUBLE_EQ(e2.average[0], (2.0 + 8.0 * w) / (1.0 + w));
    EXPECT_DOUBLE_EQ(e2.average[1], (8.0 + 2.0 * w) / (1.0 + w));
}

TEST(NeighbourAverage, NoValidObjectBuildsNoGrid) {
    // All positions coincide, which no grid would accept.
    const std::vector<double> positions(12, 1.0);
    const NeighbourAverage a = neighbourAverage(positions, {1.0, 2.0, 3.0, 4.0}, {0, 0, 0, 0}, 2.0, false);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_TRUE(std::isnan(a.average[i]));
        EXPECT_EQ(a.nNeighbours[i], 0u);
        EXPECT_EQ(a.nRealizationsAveraged[i], 0u);
    }
}

TEST(NeighbourAverage, FlatPositionsNeedSigmaZero) {
    const struct {
        const char* what;
        std::vector<double> positions;
        const char* axis;
    } cases[] = {
        {"a plane of constant z", {0, 0, 5, 1, 0, 5, 0, 1, 5, 1, 1, 5}, "z"},
        {"a plane of constant y", {0, 2, 0, 1, 2, 0, 0, 2, 1, 1, 2, 1}, "y"},
        {"a line along x", {0, 0, 0, 1, 0, 0, 2, 0, 0, 3, 0, 0}, "y"},
        {"one point four times", {1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3}, "x"},
        {"a single object", {1, 2, 3}, "x"},
    };
    for (const auto& c : cases) {
        const std::size_t n = c.positions.size() / 3;
        const std::vector<double> values(n, 2.0);
        const std::vector<std::uint32_t> counts(n, 1);
        std::string function;
        EXPECT_EQ(message_of([&] { neighbourAverage(c.positions, values, counts, 1.0, false); }, &function),
                  std::string("the positions span no volume: all have the same ") + c.axis +
                      " coordinate, so no search grid can be built for the neighbour average")
            << c.what;
        EXPECT_EQ(function, "neighbour_average") << c.what;
        // Without averaging no grid is needed.
        EXPECT_EQ(neighbourAverage(c.positions, values, counts, 0.0, false).average, values) << c.what;
    }
    // The worker given a cell of its own builds the grid over flat positions too.
    std::vector<std::uint32_t> nNeighbours, nRealizations;
    EXPECT_EQ(internal::neighbour_average(cases[0].positions, std::vector<double>(4, 2.0), {1, 1, 1, 1}, 1.0, false,
                                          1.0, nNeighbours, nRealizations),
              std::vector<double>(4, 2.0));
    EXPECT_EQ(nNeighbours, std::vector<std::uint32_t>(4, 4));
    // A plane that is not parallel to an axis spans a bounding box, and the grid is built.
    const std::vector<double> tilted = {0, 0, 0, 1, 0, 1, 0, 1, 1, 1, 1, 2};
    const NeighbourAverage a = neighbourAverage(tilted, {1.0, 1.0, 1.0, 1.0}, {1, 1, 1, 1}, 1.0, false);
    EXPECT_EQ(a.average, std::vector<double>(4, 1.0));
}

TEST(NeighbourAverage, VerySmallSigmaKeepsEachValidObjectsOwnValue) {
    // Here 2 sigma^2 underflows and the Gaussian coefficient is infinite; an
    // object at its own place still weighs 1.
    const Catalogue c = mock(300, 50.0, 3);
    const NeighbourAverage a = neighbourAverage(c.positions, c.values, c.counts, 1e-170, false);
    for (std::size_t i = 0; i < c.values.size(); ++i) {
        if (c.counts[i] == 0) {
            EXPECT_TRUE(std::isnan(a.average[i]));
            EXPECT_EQ(a.nNeighbours[i], 0u);
        } else {
            EXPECT_EQ(a.average[i], c.values[i]) << "object " << i;
            EXPECT_EQ(a.nNeighbours[i], 1u);
        }
    }
}

TEST(NeighbourAverage, RefusalsInOrder) {
    const std::vector<double> positions = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
    const std::vector<double> values = {1.0, 2.0, 3.0, 4.0};
    const std::vector<std::uint32_t> counts = {1, 1, 1, 1};
    struct Case {
        const char* shows;
        std::vector<double> positions, values;
        std::vector<std::uint32_t> counts;
        double sigma;
        std::string function, message;
    };
    const std::vector<Case> cases = {
        {"empty positions, whatever the rest", {}, {kNaN}, {}, -1.0, "check_coordinates", "the position array is empty"},
        {"positions not in rows", {0, 0, 0, 1}, values, counts, 1.0,
         "check_coordinates", "the position array holds 4 entries, which is not a multiple of three"},
        {"non-finite position", {0, 0, 0, 1, 0, 0, 0, kInf, 0, 0, 0, 1}, values, counts, 1.0,
         "check_coordinates", "the position array holds a non-finite value at entry 7 (object 2, component 1)"},
        {"values before counts", positions, {1.0}, {1}, -1.0, "neighbour_average", "values holds 1 entries for 4 objects"},
        {"counts before sigma", positions, values, {1, 1, 1}, kNaN,
         "neighbour_average", "validRealizations holds 3 entries for 4 objects"},
        {"negative sigma", positions, {kNaN, 2, 3, 4}, counts, -0.5,
         "neighbour_average", "sigma is -0.500000; it must be finite and non-negative"},
        {"infinite sigma", positions, values, counts, kInf,
         "neighbour_average", "sigma is inf; it must be finite and non-negative"},
        {"NaN sigma", positions, values, counts, kNaN,
         "neighbour_average", "sigma is nan; it must be finite and non-negative"},
        {"a valid object's value", positions, {1.0, 2.0, kNaN, 4.0}, {1, 1, 3, 1}, 1.0,
         "neighbour_average", "the value of object 2 is not finite, and it has 3 valid realizations"},
        {"checked with sigma 0 too", positions, {1.0, -kInf, 3.0, 4.0}, {1, 2, 0, 0}, 0.0,
         "neighbour_average", "the value of object 1 is not finite, and it has 2 valid realizations"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shows);
        const Failure f = failure_of([&] { neighbourAverage(c.positions, c.values, c.counts, c.sigma, false); });
        EXPECT_EQ(f.message, c.message);
        EXPECT_EQ(f.function, c.function);
    }
    // The value of an object without valid realizations is never looked at.
    EXPECT_NO_THROW(neighbourAverage(positions, {1.0, kNaN, kInf, 4.0}, {1, 0, 0, 1}, 1.0, false));
}

TEST(NeighbourAverage, WorkerTakesTheGivenCellAndOverwritesTheCounts) {
    const Catalogue c = mock(800, 60.0, 9);
    const NeighbourAverage reference = neighbourAverage(c.positions, c.values, c.counts, 3.0, false);
    EXPECT_EQ(internal::neighbour_cell(c.positions), 4.0 * internal::bounding_box_separation(c.positions));
    // The cell changes the visiting order only, never who is averaged.
    std::vector<std::uint32_t> neighbours(3, 77), realizations(1, 5);
    const std::vector<double> average = internal::neighbour_average(c.positions, c.values, c.counts, 3.0, false, 2.5,
                                                                    neighbours, realizations);
    EXPECT_EQ(neighbours, reference.nNeighbours);
    EXPECT_EQ(realizations, reference.nRealizationsAveraged);
    for (std::size_t i = 0; i < average.size(); ++i) {
        if (std::isnan(reference.average[i]))
            EXPECT_TRUE(std::isnan(average[i]));
        else
            EXPECT_NEAR(average[i], reference.average[i], 1e-12 * (1.0 + std::fabs(reference.average[i])));
    }
}
