#include "meshsearch/MeshGrid.hpp"
#include "pravol/DistanceTable.hpp"
#include "pravol/Lightcone.hpp"
#include "pravol/Reconstruct.hpp"
#include "pravol/Support.hpp"
#include "Cores.hpp"
#include "Exchange.hpp"
#include "Pool.hpp"
#include "Reconstruct.hpp"
#include "Regions.hpp"

#include "testing.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iomanip>
#include <limits>
#include <locale>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

using namespace pravol;
using namespace pravol_testing;
using namespace pravol::internal;

namespace {

// Mean squared displacement of one realization over that of the optimal
// pairing: measured 1.16 to 1.28 on the stored catalogues (three seeds each).
const double kRatioBound = 1.35;

// Uniform points in a cube of edge `box`, from a fixed test generator.
std::vector<double> uniform_points(std::size_t n, double box, std::uint32_t seed) {
    std::mt19937_64 g(seed);
    std::vector<double> v(3 * n);
    for (double& x : v) x = box * (static_cast<double>(g() >> 11) * 0x1p-53);
    return v;
}

// FNV-1a over the bytes of the arrays that must be reproduced exactly.
std::uint64_t fingerprint(const Result& r) {
    std::uint64_t h = 1469598103934665603ULL;
    auto add = [&h](const void* data, std::size_t bytes) {
        const auto* p = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < bytes; ++i) h = (h ^ p[i]) * 1099511628211ULL;
    };
    add(r.displacement.data(), r.displacement.size() * sizeof(double));
    add(r.matchedRandom.data(), r.matchedRandom.size() * sizeof(double));
    add(r.meanDisplacement.data(), r.meanDisplacement.size() * sizeof(double));
    add(r.lagrangian.data(), r.lagrangian.size() * sizeof(double));
    add(r.validRealizations.data(), r.validRealizations.size() * sizeof(std::uint32_t));
    return h;
}

Result engine(const std::vector<double>& tracers, const std::vector<double>& randoms, double separation,
              const Config& config, std::vector<std::vector<double>>* history = nullptr) {
    const std::size_t n = tracers.size() / 3;
    return reconstruct(tracers, randoms, std::vector<double>(n, separation), separation, config, config.seed,
                       history);
}

// Runs f with the default thread count set to `threads`, restoring it
// after. The regions take that many threads whatever the cores and the
// work, so that small catalogues are matched in phases on any machine.
template <class F>
auto with_threads(int threads, F&& f) {
    const int before = omp_get_max_threads();
    const ThreadHooks saved = thread_hooks();
    omp_set_num_threads(threads);
    thread_hooks().cores = 1024;
    thread_hooks().tracersPerThread = 1;
    try {
        auto value = f();
        omp_set_num_threads(before);
        thread_hooks() = saved;
        return value;
    } catch (...) {
        omp_set_num_threads(before);
        thread_hooks() = saved;
        throw;
    }
}

// Sets a global locale with a decimal comma and digit grouping, where the
// machine has one, so that the text tests see whether it leaks in.
class GermanLocale {
public:
    GermanLocale() {
        try {
            previous_ = std::locale::global(std::locale("de_DE.UTF-8"));
            active_ = true;
        } catch (const std::runtime_error&) {
        }
    }
    ~GermanLocale() {
        if (active_) std::locale::global(previous_);
    }

private:
    std::locale previous_;
    bool active_ = false;
};

using Row = std::tuple<double, double, double>;

Row row_at(const std::vector<double>& v, std::size_t k) { return Row(v[3 * k], v[3 * k + 1], v[3 * k + 2]); }

// Checks that realization r pairs the tracers one-to-one with its randoms,
// and that the stored displacement is the matched random minus the tracer.
void expect_one_to_one(const Result& result, std::size_t r) {
    const std::size_t n = result.nObjects;
    std::set<Row> seen;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t at = (r * n + i) * 3;
        seen.insert(Row(result.matchedRandom[at], result.matchedRandom[at + 1], result.matchedRandom[at + 2]));
        for (std::size_t c = 0; c < 3; ++c)
            ASSERT_EQ(result.displacement[at + c], result.matchedRandom[at + c] - result.tracers[3 * i + c]);
    }
    EXPECT_EQ(seen.size(), n) << "realization " << r << " gives one random to two tracers";
}

// The matching written out step by step, as plainly as possible: separate
// coordinate and partner arrays, a random grid built and then copied, draws
// taken inside the sweep, the permutations generated rather than tabulated.
// The engine's layouts and look-ahead must not change a single bit of it.
struct PlainRun {
    std::vector<double> matched;
    std::vector<double> displacement;
    std::vector<std::vector<double>> history;
};

void plain_shuffle(std::vector<std::uint32_t>& a, std::mt19937& g) {
    for (std::size_t j = a.size(); j >= 2; --j) std::swap(a[j - 1], a[uniform_int(g, static_cast<std::uint32_t>(j))]);
}

PlainRun plain_matching(const std::vector<double>& tracers, const std::vector<double>& randoms,
                        const std::vector<double>& separation, double representative, const Config& config,
                        std::uint32_t seed) {
    const std::size_t n = tracers.size() / 3;
    const std::size_t nr = config.nRealizations;
    std::vector<double> xs(n), ys(n), zs(n);
    for (std::size_t i = 0; i < n; ++i) {
        xs[i] = tracers[3 * i];
        ys[i] = tracers[3 * i + 1];
        zs[i] = tracers[3 * i + 2];
    }
    double lo[3], hi[3];
    for (std::size_t a = 0; a < 3; ++a) {
        lo[a] = hi[a] = tracers[a];
        for (std::size_t i = 1; i < n; ++i) {
            const double v = tracers[3 * i + a];
            if (v < lo[a]) lo[a] = v;
            if (v > hi[a]) hi[a] = v;
        }
    }
    std::vector<std::vector<double>> limits = {{lo[0], hi[0]}, {lo[1], hi[1]}, {lo[2], hi[2]}};
    for (std::size_t j = 0; j < randoms.size(); ++j) {
        limits[j % 3][0] = std::min(limits[j % 3][0], randoms[j]);
        limits[j % 3][1] = std::max(limits[j % 3][1], randoms[j]);
    }
    const double edge = config.cellSize * representative;
    const meshsearch::MeshGrid grid(xs, ys, zs, edge, limits);
    const std::vector<std::vector<double>> lims = grid.get_lims();
    std::vector<std::vector<std::uint32_t>> lists(n);
    for (std::size_t i = 0; i < n; ++i) lists[i] = grid.nearestObjects(113, static_cast<std::uint32_t>(i));

    const std::size_t m = randoms.size() / 3;
    std::vector<std::uint32_t> permutation(m);
    for (std::size_t k = 0; k < m; ++k) permutation[k] = static_cast<std::uint32_t>(k);
    if (m > 0) {
        std::mt19937 g = stream(seed, 0, Stream::RandomShuffle);
        plain_shuffle(permutation, g);
    }
    std::vector<std::array<std::uint32_t, 4>> rows;
    std::array<std::uint32_t, 4> row = {0, 1, 2, 3};
    do rows.push_back(row);
    while (std::next_permutation(row.begin(), row.end()));

    PlainRun run;
    run.matched.assign(3 * nr * n, 0.0);
    run.displacement.assign(3 * nr * n, 0.0);
    run.history.assign(nr, {});
    for (std::uint32_t r = 0; r < nr; ++r) {
        std::vector<double> rx(n), ry(n), rz(n);
        if (m > 0) {
            for (std::size_t k = 0; k < n; ++k) {
                const std::size_t q = permutation[r * n + k];
                rx[k] = randoms[3 * q];
                ry[k] = randoms[3 * q + 1];
                rz[k] = randoms[3 * q + 2];
            }
        } else {
            std::mt19937 g = stream(seed, r, Stream::DrawnRandoms);
            for (std::size_t k = 0; k < n; ++k) {
                rx[k] = uniform_real(g, lo[0], hi[0]);
                ry[k] = uniform_real(g, lo[1], hi[1]);
                rz[k] = uniform_real(g, lo[2], hi[2]);
            }
        }
        const meshsearch::MeshGrid randomGrid(rx, ry, rz, edge, lims);

        std::mt19937 g = stream(seed, r, Stream::InitialMatching);
        std::vector<std::uint32_t> partner(n);
        for (std::size_t i = 0; i < n; ++i) partner[i] = static_cast<std::uint32_t>(i);
        plain_shuffle(partner, g);
        meshsearch::MeshGrid workingTracers(grid);
        meshsearch::MeshGrid workingRandoms(randomGrid);
        std::vector<std::uint32_t> visiting(n);
        for (std::size_t i = 0; i < n; ++i) visiting[i] = static_cast<std::uint32_t>(i);
        plain_shuffle(visiting, g);
        std::vector<bool> paired(n, false);
        for (const std::uint32_t t : visiting) {
            if (paired[t]) continue;
            std::vector<std::uint32_t> close = workingTracers.closeObjects(xs[t], ys[t], zs[t], 8 * separation[t], 0);
            std::sort(close.begin(), close.end());
            if (close.empty()) continue;
            const std::uint32_t count =
                std::min<std::uint32_t>(workingRandoms.get_nObjects(), static_cast<std::uint32_t>(close.size()));
            std::vector<std::uint32_t> near = workingRandoms.nearestObjects(count, xs[t], ys[t], zs[t]);
            std::size_t k = std::min<std::size_t>(close.size(), 31);
            const auto self = std::find(close.begin(), close.end(), t);
            if (self != close.end() && !near.empty()) {
                partner[t] = near[0];
                paired[t] = true;
                workingTracers.removeObject(t);
                workingRandoms.removeObject(near[0]);
                close.erase(self);
                near.erase(near.begin());
                --k;
            }
            while (k > 0 && !close.empty() && !near.empty()) {
                const std::uint32_t a = uniform_int(g, static_cast<std::uint32_t>(close.size()));
                const std::uint32_t b = uniform_int(g, static_cast<std::uint32_t>(near.size()));
                partner[close[a]] = near[b];
                paired[close[a]] = true;
                workingTracers.removeObject(close[a]);
                workingRandoms.removeObject(near[b]);
                close.erase(close.begin() + a);
                near.erase(near.begin() + b);
                --k;
            }
        }

        const auto d2 = [&](std::uint32_t i, std::uint32_t q) {
            const double dx = xs[i] - rx[q], dy = ys[i] - ry[q], dz = zs[i] - rz[q];
            return (dx * dx + dy * dy) + dz * dz;
        };
        std::vector<double> cost(n);
        for (std::size_t i = 0; i < n; ++i) cost[i] = d2(static_cast<std::uint32_t>(i), partner[i]);

        std::mt19937 swaps = stream(seed, r, Stream::Swaps);
        std::vector<std::uint32_t> order(n);
        for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
        double fraction = 1.0;
        while (fraction > config.convergence) {
            plain_shuffle(order, swaps);
            std::uint32_t improved = 0;
            for (const std::uint32_t i : order) {
                const std::uint32_t a = uniform_int(swaps, 113);
                std::uint32_t b = uniform_int(swaps, 113);
                std::uint32_t c = uniform_int(swaps, 113);
                while (b == a) b = uniform_int(swaps, 113);
                while (c == a || c == b) c = uniform_int(swaps, 113);
                const std::uint32_t member[4] = {i, lists[i][a], lists[i][b], lists[i][c]};
                std::uint32_t held[4];
                for (int k = 0; k < 4; ++k) held[k] = partner[member[k]];
                double d[4][4];
                for (int k = 0; k < 4; ++k)
                    for (int q = 0; q < 4; ++q) d[k][q] = d2(member[k], held[q]);
                double best = ((cost[member[0]] + cost[member[1]]) + cost[member[2]]) + cost[member[3]];
                std::size_t chosen = 0;
                for (std::size_t p = 1; p < rows.size(); ++p) {
                    const auto& pr = rows[p];
                    const double total = ((d[0][pr[0]] + d[1][pr[1]]) + d[2][pr[2]]) + d[3][pr[3]];
                    if (total < best) {
                        best = total;
                        chosen = p;
                    }
                }
                if (chosen == 0) continue;
                ++improved;
                for (int k = 0; k < 4; ++k) {
                    partner[member[k]] = held[rows[chosen][k]];
                    cost[member[k]] = d[k][rows[chosen][k]];
                }
            }
            fraction = static_cast<double>(improved) / static_cast<double>(n);
            double sum = 0.0;
            for (std::size_t i = 0; i < n; ++i) sum += cost[i];
            run.history[r].push_back(sum / static_cast<double>(n));
        }
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t q = partner[i];
            const double at[3] = {rx[q], ry[q], rz[q]};
            for (std::size_t c = 0; c < 3; ++c) {
                run.matched[(r * n + i) * 3 + c] = at[c];
                run.displacement[(r * n + i) * 3 + c] = at[c] - tracers[3 * i + c];
            }
        }
    }
    return run;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// What a run's bits are checked on: its matched randoms, displacements and,
// where it kept one, its history.
PlainRun bits_of(const Result& r, std::vector<std::vector<double>> history = {}) {
    return {r.matchedRandom, r.displacement, std::move(history)};
}

// The run has the reference's matched randoms, displacements and history,
// bit for bit.
void expect_same_bits(const PlainRun& run, const PlainRun& reference, const std::string& where) {
    EXPECT_TRUE(same_bits(run.matched, reference.matched)) << where << ": matched randoms";
    EXPECT_TRUE(same_bits(run.displacement, reference.displacement)) << where << ": displacements";
    ASSERT_EQ(run.history.size(), reference.history.size()) << where;
    for (std::size_t r = 0; r < run.history.size(); ++r)
        EXPECT_TRUE(same_bits(run.history[r], reference.history[r])) << where << ", realization " << r;
}

}  // namespace

// ---------------------------------------------------------------- summaries

TEST(Summarize, MeansOverValidRealizationsInOrder) {
    Result r;
    r.nObjects = 2;
    r.nRealizations = 3;
    r.tracers = {1, 2, 3, 4, 5, 6};
    // Values chosen so that another summation order would round differently.
    const double d0[3] = {0.1, 1e16, -0.3};
    const double d1[3] = {5.0, 5.0, 5.0};
    const double d2[3] = {0.2, 1.0, 0.7};
    r.displacement.assign(3 * 3 * 2, 0.0);
    for (int c = 0; c < 3; ++c) {
        r.displacement[(0 * 2 + 0) * 3 + c] = d0[c];
        r.displacement[(1 * 2 + 0) * 3 + c] = d1[c];
        r.displacement[(2 * 2 + 0) * 3 + c] = d2[c];
    }
    r.valid = {1, 0, 0, 0, 1, 0};  // tracer 0: (1, 0, 1); tracer 1: never valid
    summarize(r);
    ASSERT_EQ(r.validRealizations, (std::vector<std::uint32_t>{2, 0}));
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(r.meanDisplacement[c], ((0.0 + d0[c]) + d2[c]) / 2.0);
        EXPECT_EQ(r.lagrangian[c], r.meanDisplacement[c] + r.tracers[c]);
        EXPECT_TRUE(std::isnan(r.meanDisplacement[3 + c]));
        EXPECT_TRUE(std::isnan(r.lagrangian[3 + c]));
    }
    EXPECT_TRUE(r.lagrangianSky.empty());
}

TEST(Summarize, LagrangianArraysFollowTracersAndGeometry) {
    auto table = std::make_shared<const DistanceTable>(std::vector<double>{0.0, 1.0},
                                                      std::vector<double>{0.0, 3000.0}, std::vector<double>{});
    Result r;
    r.nObjects = 1;
    r.nRealizations = 1;
    r.tracers = {100.0, 200.0, 300.0};
    r.displacement = {1.0, 2.0, 3.0};
    r.valid = {1};
    r.lagrangianSky = {9, 9, 9};
    r.distances = table;

    summarize(r);  // a box never gets sky positions, even with a table
    EXPECT_EQ(r.lagrangian, (std::vector<double>{101.0, 202.0, 303.0}));
    EXPECT_TRUE(r.lagrangianSky.empty());

    r.geometry = Geometry::Lightcone;
    summarize(r);
    std::vector<double> expected;
    sky_of_positions(r.lagrangian, *table, expected);
    ASSERT_EQ(r.lagrangianSky.size(), 3u);
    EXPECT_EQ(r.lagrangianSky, expected);

    r.distances.reset();  // a lightcone without a table neither
    summarize(r);
    EXPECT_TRUE(r.lagrangianSky.empty());

    r.distances = table;
    r.tracers.clear();  // no tracers, no Lagrangian positions
    summarize(r);
    EXPECT_TRUE(r.lagrangian.empty());
    EXPECT_TRUE(r.lagrangianSky.empty());
}

TEST(RecomputeMeans, RefusesMalformedResultsUnchanged) {
    Result good;
    good.nObjects = 2;
    good.nRealizations = 2;
    good.displacement.assign(12, 1.0);
    good.valid = {1, 1, 0, 1};
    good.meanDisplacement = {7, 7, 7, 7, 7, 7};

    struct Case {
        const char* what;
        void (*spoil)(Result&);
        const char* message;
    };
    const Case cases[] = {
        {"one valid entry missing", [](Result& r) { r.valid.pop_back(); },
         "the result is malformed: displacement and valid hold 12 and 3 entries for 2 realizations of 2 objects"},
        {"displacement too long", [](Result& r) { r.displacement.push_back(0.0); },
         "the result is malformed: displacement and valid hold 13 and 4 entries for 2 realizations of 2 objects"},
        {"a flag of 2", [](Result& r) { r.valid[2] = 2; },
         "the result is malformed: valid holds 2 at entry 2; every entry must be 0 or 1"},
        {"an optional array of the wrong size", [](Result& r) { r.lagrangian = {1, 2, 3}; },
         "the result is malformed: lagrangian holds 3 entries for 2 objects"},
    };
    for (const Case& c : cases) {
        Result r = good;
        c.spoil(r);
        const Result before = r;
        EXPECT_EQ(message_of([&] { recomputeMeans(r); }), c.message) << c.what;
        EXPECT_EQ(r.meanDisplacement, before.meanDisplacement) << c.what;
        EXPECT_EQ(r.validRealizations, before.validRealizations) << c.what;
    }

    Result r = good;
    recomputeMeans(r);
    EXPECT_EQ(r.validRealizations, (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ(r.meanDisplacement, (std::vector<double>{1, 1, 1, 1, 1, 1}));
}

TEST(RecomputeMeans, NoRealizationGivesNaNMeans) {
    Result r;
    r.nObjects = 2;
    r.nRealizations = 0;
    r.tracers = {0, 0, 0, 1, 1, 1};
    recomputeMeans(r);
    EXPECT_EQ(r.validRealizations, (std::vector<std::uint32_t>{0, 0}));
    ASSERT_EQ(r.meanDisplacement.size(), 6u);
    for (double v : r.meanDisplacement) EXPECT_TRUE(std::isnan(v));
    for (double v : r.lagrangian) EXPECT_TRUE(std::isnan(v));
}

// -------------------------------------------------------------- the engine

TEST(Engine, RefusesTooFewTracersAndBadSeparations) {
    const std::vector<double> tracers113 = uniform_points(113, 10.0, 1);
    EXPECT_EQ(message_of([&] { engine(tracers113, {}, 1.0, quiet(1)); }),
              "the catalog holds 113 objects; at least 114 are required, because each tracer needs 113 distinct "
              "neighbours");
    const std::vector<double> tracers = uniform_points(200, 10.0, 1);
    const std::vector<double> separation(200, 1.0);
    for (double bad : {0.0, -2.0, kNaN, kInf}) {
        EXPECT_EQ(message_of([&] { reconstruct(tracers, {}, separation, bad, quiet(1), 1, nullptr); }),
                  "the representative mean particle separation is " + format_fixed(bad) + "; it must be positive");
    }
}

TEST(Engine, RefusesMoreRandomsThanThirtyTwoBitDrawsCanShuffle) {
    EXPECT_NO_THROW(check_random_count(0));
    EXPECT_NO_THROW(check_random_count(4294967295ULL));
    EXPECT_EQ(message_of([] { check_random_count(4294967296ULL); }),
              "the random array holds 4294967296 randoms; at most 4294967295 are supported");
    EXPECT_EQ(message_of([] { check_random_count(10000000000ULL); }),
              "the random array holds 10000000000 randoms; at most 4294967295 are supported");
}

TEST(Engine, SmallestCatalogueUsesEveryOtherTracerAsNeighbour) {
    const std::vector<double> tracers = uniform_points(114, 10.0, 2);
    std::vector<std::vector<double>> history;
    const Result r = engine(tracers, {}, 2.0, quiet(5), &history);
    EXPECT_EQ(r.nObjects, 114u);
    expect_one_to_one(r, 0);
    ASSERT_EQ(history.size(), 1u);
    EXPECT_FALSE(history[0].empty());
}

TEST(Engine, RecordIsCompleteAfterTheCall) {
    const std::size_t n = 500;
    const std::vector<double> tracers = uniform_points(n, 20.0, 3);
    Config c = quiet(77, 3);
    c.cellSize = 3.0;
    c.convergence = 0.01;
    const Result r = engine(tracers, {}, 2.5, c);
    EXPECT_EQ(r.nRealizations, 3u);
    EXPECT_EQ(r.geometry, Geometry::Box);
    EXPECT_EQ(r.config.seed, 77u);
    EXPECT_EQ(r.config.cellSize, 3.0);
    EXPECT_EQ(r.config.convergence, 0.01);
    EXPECT_EQ(r.tracers, tracers);
    EXPECT_EQ(r.valid, std::vector<std::uint8_t>(3 * n, 1));
    EXPECT_EQ(r.outsideRedshiftCut, std::vector<std::uint8_t>(n, 0));
    EXPECT_EQ(r.outsideMask, std::vector<std::uint8_t>(n, 0));
    EXPECT_EQ(r.validRealizations, std::vector<std::uint32_t>(n, 3));
    ASSERT_EQ(r.displacement.size(), 9 * n);
    EXPECT_TRUE(std::isnan(r.mps));
    EXPECT_EQ(r.elapsedSeconds, 0.0);
    EXPECT_TRUE(r.tracersSky.empty());
    EXPECT_FALSE(r.distances);
    // Drawn randoms lie in the tracers' own bounding box.
    for (std::size_t axis = 0; axis < 3; ++axis) {
        double lo = kInf, hi = -kInf;
        for (std::size_t i = 0; i < n; ++i) {
            lo = std::min(lo, tracers[3 * i + axis]);
            hi = std::max(hi, tracers[3 * i + axis]);
        }
        for (std::size_t k = axis; k < r.matchedRandom.size(); k += 3) {
            EXPECT_GE(r.matchedRandom[k], lo);
            EXPECT_LE(r.matchedRandom[k], hi);
        }
    }
    for (std::size_t rz = 0; rz < 3; ++rz) expect_one_to_one(r, rz);
    // Realizations draw their own randoms.
    EXPECT_NE(std::vector<double>(r.matchedRandom.begin(), r.matchedRandom.begin() + 3 * n),
              std::vector<double>(r.matchedRandom.begin() + 3 * n, r.matchedRandom.begin() + 6 * n));
}

TEST(Engine, SameBitsAsThePlainMatching) {
    // Points on a lattice, with randoms on a shifted lattice, make many equal
    // distances and equal exchange totals, so that every tie rule is exercised.
    std::vector<double> lattice, shifted;
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 6; ++j)
            for (int k = 0; k < 6; ++k) {
                lattice.insert(lattice.end(), {double(i), double(j), double(k)});
                shifted.insert(shifted.end(), {i + 0.5, j + 0.5, k - 0.5});
            }
    // Two tight clusters in a sparse field: groups much larger than 31.
    std::vector<double> clustered = uniform_points(300, 40.0, 50);
    const std::vector<double> lumps = uniform_points(400, 1.5, 51);
    for (std::size_t i = 0; i < 400; ++i)
        for (std::size_t c = 0; c < 3; ++c) clustered.push_back(lumps[3 * i + c] + (i % 2 ? 10.0 : 25.0));
    std::vector<double> outliers = uniform_points(3 * 500 + 29, 20.0, 53);
    outliers[5] = -300.0;
    outliers[3 * 100] = 250.0;

    struct Case {
        const char* what;
        std::vector<double> tracers, randoms;
        std::vector<double> separation;  // empty: the representative one for every tracer
        double representative;
        std::uint32_t realizations;
        double convergence, cellSize;
    };
    const std::vector<Case> cases = {
        {"drawn randoms", uniform_points(600, 20.0, 52), {}, {}, 2.0, 3, 0.001, 4.0},
        {"supplied randoms beyond the box, more than needed", uniform_points(500, 20.0, 54), outliers, {}, 1.7, 3,
         0.01, 2.5},
        {"lattice ties", lattice, shifted, {}, 1.0, 1, 0.001, 1.0},
        {"lattice ties, drawn", lattice, {}, {}, 1.0, 2, 0.05, 2.0},
        {"clusters", clustered, {}, {}, 0.4, 2, 0.001, 4.0},
        {"a separation per tracer", uniform_points(500, 20.0, 55), {}, {}, 2.0, 2, 0.02, 3.0},
    };
    for (Case c : cases) {
        const std::size_t n = c.tracers.size() / 3;
        if (c.separation.empty()) {
            c.separation.assign(n, c.representative);
            if (std::string(c.what) == "a separation per tracer")
                for (std::size_t i = 0; i < n; ++i) c.separation[i] = 0.5 + 0.05 * static_cast<double>(i % 40);
        }
        Config config = quiet(4242, c.realizations);
        config.convergence = c.convergence;
        config.cellSize = c.cellSize;
        std::vector<std::vector<double>> history;
        const Result r = reconstruct(c.tracers, c.randoms, c.separation, c.representative, config, 4242, &history);
        const PlainRun plain = plain_matching(c.tracers, c.randoms, c.separation, c.representative, config, 4242);
        for (const std::vector<double>& costs : history) EXPECT_GT(costs.size(), 0u) << c.what;
        expect_same_bits(bits_of(r, history), plain, c.what);
    }
}

TEST(Engine, ParallelSweepsKeepTheBitsWhenAttemptsConflict) {
    // Few tracers in a small box: a tracer's 113 neighbours are a good part
    // of the catalogue, so the attempts of a window share tracers all the
    // time; the lattice adds equal totals. Every thread count, window
    // (down to one attempt per round) and choice of drawing ahead must give
    // the one-thread sweeps' bits, the history included.
    std::vector<double> lattice;
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 6; ++j)
            for (int k = 0; k < 6; ++k) lattice.insert(lattice.end(), {double(i), double(j), double(k)});
    struct Case {
        const char* what;
        std::vector<double> tracers;
        double separation;
    };
    const std::vector<Case> cases = {
        {"300 uniform tracers", uniform_points(300, 8.0, 60), 1.2},
        {"lattice", lattice, 1.0},
    };
    for (const Case& c : cases) {
        for (const std::uint32_t realizations : {1u, 2u, 3u}) {
            Config config = quiet(515, realizations);
            config.convergence = 0.002;
            auto run = [&](int threads, std::size_t window, int drawAhead, std::vector<std::vector<double>>& history) {
                const SweepTuning tuning{window, drawAhead};
                const std::size_t n = c.tracers.size() / 3;
                return with_threads(threads, [&] {
                    return run_engine(c.tracers, {}, std::vector<double>(n, c.separation), c.separation, config,
                                      config.seed, &history, nullptr, tuning);
                });
            };
            std::vector<std::vector<double>> alone;
            const Result reference = run(1, 0, -1, alone);
            for (const int threads : {2, 3, 5, 8}) {
                for (const std::size_t window : {1, 7, 64, 100000}) {
                    for (const int drawAhead : {0, 1}) {
                        std::vector<std::vector<double>> history;
                        const Result r = run(threads, window, drawAhead, history);
                        const std::string where = std::string(c.what) + ", R = " + std::to_string(realizations) +
                                                  ", " + std::to_string(threads) + " threads, window " +
                                                  std::to_string(window) + ", drawing ahead " +
                                                  std::to_string(drawAhead);
                        expect_same_bits(bits_of(r, history), bits_of(reference, alone), where);
                    }
                }
            }
        }
    }
}

TEST(Engine, ParallelMatchingKeepsTheBitsWhenSearchesGoStale) {
    // The initial matching in phases commits groups whose searches ran before
    // the commits of the groups ahead of them. Windows of one or two groups
    // with no spare randoms make many of them search again, on grids that
    // have caught up (a group is searched again at once when it comes first
    // in its round, else it waits for the next round); equal distances, of
    // duplicated randoms and of lattices, make others search again. Points on
    // sparse integer sites share a squared distance only here and there, so
    // that the nearest randoms of a group are often all distinct and yet tie
    // with the next one, which the grid's search may then leave out. Every
    // choice must give the bits of the one-thread matching.
    std::vector<double> lattice, shifted;
    for (int i = 0; i < 10; ++i)
        for (int j = 0; j < 10; ++j)
            for (int k = 0; k < 10; ++k) {
                lattice.insert(lattice.end(), {0.7 * i, 0.7 * j, 0.7 * k});
                shifted.insert(shifted.end(), {0.7 * i + 0.35, 0.7 * j + 0.35, 0.7 * k - 0.35});
            }
    std::vector<double> lumps = uniform_points(1400, 14.0, 71);
    const std::vector<double> lump = uniform_points(600, 1.2, 72);
    for (std::size_t i = 0; i < 600; ++i)
        for (std::size_t c = 0; c < 3; ++c) lumps.push_back(lump[3 * i + c] + (i % 2 ? 3.0 : 10.0));
    // A quarter of the tracers twice; randoms that all come in pairs.
    std::vector<double> repeated = uniform_points(1500, 12.0, 73);
    repeated.insert(repeated.end(), repeated.begin(), repeated.begin() + 3 * 500);
    std::vector<double> paired = uniform_points(1000, 12.0, 74);
    paired.insert(paired.end(), paired.begin(), paired.end());
    std::vector<double> sites(2 * 3 * 2000);
    std::mt19937_64 draw(100);
    for (double& x : sites) x = static_cast<double>(draw() % 250);
    const std::vector<double> siteTracers(sites.begin(), sites.begin() + 3 * 2000);
    const std::vector<double> siteRandoms(sites.begin() + 3 * 2000, sites.end());
    struct Case {
        const char* what;
        std::vector<double> tracers, randoms;
        double separation;  // of every tracer, which sets the groups' radius
        double representative;
    };
    const std::vector<Case> cases = {
        {"uniform, drawn randoms", uniform_points(2000, 12.6, 70), {}, 1.0, 1.0},
        {"two dense lumps in a field", lumps, {}, 1.0, 1.0},
        {"duplicated tracers", repeated, {}, 0.95, 0.95},
        {"duplicated randoms", uniform_points(2000, 12.0, 75), paired, 0.95, 0.95},
        {"lattice tracers, shifted lattice randoms", lattice, shifted, 0.7, 0.7},
        {"integer sites, small groups", siteTracers, siteRandoms, 3.0, 20.0},
    };
    const std::vector<MatchingTuning> tunings = {{0, -1}, {1, 0}, {2, 0}, {5, 1}};
    for (const Case& c : cases) {
        const std::size_t n = c.tracers.size() / 3;
        const std::uint32_t realizations = c.randoms.empty() ? 2 : 1;
        Config config = quiet(808, realizations);
        config.convergence = 0.05;
        const auto run = [&](int threads, const MatchingTuning& tuning, EngineTimings& timings) {
            return with_threads(threads, [&] {
                return run_engine(c.tracers, c.randoms, std::vector<double>(n, c.separation), c.representative,
                                  config, config.seed, nullptr, &timings, {}, tuning);
            });
        };
        EngineTimings alone;
        const Result reference = run(1, MatchingTuning{}, alone);
        for (const MatchingTuning& tuning : tunings) {
            for (const int threads : {2, 3, 8, 16}) {
                EngineTimings timings;
                const Result r = run(threads, tuning, timings);
                const std::string where = std::string(c.what) + ", " + std::to_string(threads) + " threads, window " +
                                          std::to_string(tuning.window) + ", margin " + std::to_string(tuning.margin);
                expect_same_bits(bits_of(r), bits_of(reference), where);
                if (tuning.margin == 0 && static_cast<std::uint32_t>(threads) > realizations) {
                    std::uint32_t again = 0;
                    for (const std::uint32_t count : timings.searchedAgain) again += count;
                    EXPECT_GT(again, 0u) << where;
                }
            }
        }
    }
}

namespace {

// The thread that comes late, held at each piece that it claims: that of
// id `id`.
std::atomic<std::size_t> gLateId{0};

void come_late(HoldAt step) {
    const Member* member = current_member();
    if (step == HoldAt::Claimed && member != nullptr && member->id() == gLateId)
        std::this_thread::sleep_for(std::chrono::microseconds(500));
}

}  // namespace

TEST(Engine, LateThreadKeepsTheBits) {
    // A thread comes late, holding each piece that it claims, of the lists,
    // the matching's phases and the sweeps, as one whose core another
    // process holds: the caller, the first of the pool's threads or the
    // last. Home threads of any number on this small catalogue, which would
    // otherwise run alone. Whoever does which piece, the bits are those of
    // one thread, the history included.
    const std::vector<double> tracers = uniform_points(3000, 14.0, 90);
    std::vector<double> clumped = uniform_points(1500, 14.0, 91);
    const std::vector<double> lump = uniform_points(1500, 1.5, 92);
    for (std::size_t k = 0; k < lump.size(); ++k) clumped.push_back(lump[k] + 6.0);
    struct Case {
        const char* what;
        const std::vector<double>* tracers;
        std::uint32_t realizations;
    };
    const Case cases[] = {{"uniform, R = 1", &tracers, 1}, {"half in a lump, R = 2", &clumped, 2}};
    for (const Case& c : cases) {
        const std::size_t n = c.tracers->size() / 3;
        Config config = quiet(77, c.realizations);
        config.convergence = 0.01;
        const auto run = [&](int threads, std::vector<std::vector<double>>& history, EngineTimings& timings,
                             void (*hold)(HoldAt) = nullptr) {
            return with_threads(threads, [&] {
                thread_hooks().hold = hold;
                return run_engine(*c.tracers, {}, std::vector<double>(n, 1.0), 1.0, config, config.seed, &history,
                                  &timings);
            });
        };
        std::vector<std::vector<double>> alone;
        EngineTimings aloneTimings;
        const Result reference = run(1, alone, aloneTimings);
        for (const int threads : {3, 8}) {
            for (const std::size_t late : {std::size_t{0}, std::size_t{1}, static_cast<std::size_t>(threads) - 1}) {
                gLateId = late;
                std::vector<std::vector<double>> history;
                EngineTimings timings;
                const Result r = run(threads, history, timings, come_late);
                const std::string where = std::string(c.what) + ", " + std::to_string(threads) + " threads, thread " +
                                          std::to_string(late) + " late";
                expect_same_bits(bits_of(r, history), bits_of(reference, alone), where);
            }
        }
    }
}

namespace {

// The thread held at one step of the phases' protocol: that of id `id`,
// each time it comes to `step`, until two phases have opened since (the
// openings counted on every board and at the lists' end) or a while has
// passed, as a thread whose core another process took. Two openings let
// the phase after next rewrite what the held thread may read next.
struct Held {
    HoldAt step = HoldAt::Claimed;
    std::size_t id = 0;
} gHeld;
std::atomic<std::uint64_t> gOpenings{0};
std::atomic<std::uint64_t> gHolds{0};

void hold_a_thread(HoldAt step) {
    if (step == HoldAt::Opening) ++gOpenings;
    const Member* member = current_member();
    if (step != gHeld.step || member == nullptr || member->id() != gHeld.id) return;
    ++gHolds;
    const std::uint64_t seen = gOpenings.load();
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
    while (gOpenings.load() < seen + 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
}

}  // namespace

TEST(Engine, AThreadHeldAtEachStepOfThePhasesKeepsTheBits) {
    // One thread is held at each step of the phases' protocol in turn, in
    // every phase of the call: the lists, the initial matching's start,
    // rounds and shares on a realization's board, and the rounds of its
    // sweeps. One realization on eight home threads, or two on three, one of
    // them matched alone; the held thread is the caller or another. A
    // thread held after counting its piece done must not take a later phase
    // for its own (which ran a serial step twice: a crash, a hang or an
    // error); whoever is held, the bits are those of one thread. Half the
    // tracers in a lump, whose matching takes many rounds.
    std::vector<double> tracers = uniform_points(1000, 11.0, 94);
    const std::vector<double> lump = uniform_points(1000, 1.2, 95);
    for (std::size_t k = 0; k < lump.size(); ++k) tracers.push_back(lump[k] + 5.0);
    const std::size_t n = tracers.size() / 3;
    struct Shape {
        const char* what;
        std::uint32_t realizations;
        int threads;
    };
    const Shape shapes[] = {{"one realization on 8 threads", 1, 8}, {"two on 3 threads", 2, 3}};
    const std::pair<HoldAt, const char*> steps[] = {{HoldAt::Claimed, "claimed"},
                                                    {HoldAt::Counted, "counted"},
                                                    {HoldAt::Opening, "opening"},
                                                    {HoldAt::Opened, "opened"},
                                                    {HoldAt::Sleeping, "sleeping"}};
    for (const Shape& shape : shapes) {
        Config config = quiet(83, shape.realizations);
        config.convergence = 0.01;
        const auto run = [&](int threads, std::vector<std::vector<double>>& history, void (*hold)(HoldAt)) {
            return with_threads(threads, [&] {
                thread_hooks().hold = hold;
                return reconstruct(tracers, {}, std::vector<double>(n, 1.0), 1.0, config, config.seed, &history);
            });
        };
        std::vector<std::vector<double>> alone;
        const Result reference = run(1, alone, nullptr);
        for (const auto& [step, name] : steps) {
            for (const std::size_t id : {std::size_t{0}, std::size_t{1}}) {
                const std::string where =
                    std::string(shape.what) + ", thread " + std::to_string(id) + " held where " + name;
                // Whether a thread opens a phase or sleeps depends on who
                // comes last; a thread of a loaded machine may come to no
                // piece at all: such a run goes again.
                const bool mustHold = step == HoldAt::Claimed || step == HoldAt::Counted;
                for (int again = 0; again < 3; ++again) {
                    gHeld = {step, id};
                    gHolds = 0;
                    std::vector<std::vector<double>> history;
                    try {
                        const Result r = run(shape.threads, history, hold_a_thread);
                        expect_same_bits(bits_of(r, history), bits_of(reference, alone), where);
                    } catch (const std::exception& e) {
                        ADD_FAILURE() << where << ": " << e.what();
                    }
                    if (!mustHold || gHolds > 0) break;
                }
                if (mustHold) EXPECT_GT(gHolds.load(), 0u) << where;
            }
        }
    }
}

TEST(Engine, RealizationsThatGainThreadsBesideOtherCallsKeepTheBits) {
    // Calls of one thread loop beside a call on every core, each running
    // beside the cores after a millisecond of waiting: the large call's
    // regions start on the cores left free and grow as the small calls end,
    // so that its realizations gain home threads all along and sweep alone
    // or in rounds as their homes say. The bits and the history are those
    // of one thread.
    const std::size_t cores = usable_cores();
    if (cores < 2) GTEST_SKIP() << "needs two usable cores";
    ThreadHooks hooks;
    hooks.patience = std::chrono::milliseconds(1);
    const std::vector<double> small = uniform_points(400, 5.0, 96);
    struct Case {
        const char* what;
        std::vector<double> tracers;
        std::uint32_t realizations;
    };
    const Case cases[] = {{"one realization in phases", uniform_points(20000, 27.0, 97), 1},
                          {"three realizations", uniform_points(12000, 23.0, 98), 3}};
    for (const Case& c : cases) {
        const std::size_t n = c.tracers.size() / 3;
        Config config = quiet(55, c.realizations);
        const auto run = [&](std::vector<std::vector<double>>& history) {
            return reconstruct(c.tracers, {}, std::vector<double>(n, 1.0), 1.0, config, config.seed, &history);
        };
        std::vector<std::vector<double>> alone;
        const Result reference = with_threads(1, [&] { return run(alone); });
        const int before = omp_get_max_threads();
        const ThreadHooks saved = thread_hooks();
        thread_hooks() = hooks;
        std::atomic<bool> stop{false};
        std::atomic<std::size_t> smallCalls{0};
        std::vector<std::thread> loops;
        for (int k = 0; k < 3; ++k)
            loops.emplace_back([&] {
                omp_set_num_threads(1);
                while (!stop) {
                    engine(small, {}, 0.7, quiet(3, 1));
                    ++smallCalls;
                }
            });
        omp_set_num_threads(static_cast<int>(cores));
        std::vector<std::vector<double>> history;
        const std::size_t callsBefore = smallCalls;
        const Result r = run(history);
        const std::size_t callsDuring = smallCalls - callsBefore;
        stop = true;
        for (std::thread& loop : loops) loop.join();
        omp_set_num_threads(before);
        thread_hooks() = saved;
        EXPECT_GT(callsDuring, 0u) << c.what;
        expect_same_bits(bits_of(r, history), bits_of(reference, alone), c.what);
    }
}

TEST(Engine, SameBitsWhateverTheThreadCount) {
    const std::size_t n = 3000;
    const std::vector<double> tracers = uniform_points(n, 30.0, 4);
    const std::vector<double> randoms = uniform_points(8 * n + 17, 30.0, 5);
    for (const bool supplied : {false, true}) {
        std::vector<std::uint64_t> prints;
        for (int threads : {1, 2, 8}) {
            const Result r = with_threads(threads, [&] {
                return engine(tracers, supplied ? randoms : std::vector<double>{}, 2.1, quiet(2024, 8));
            });
            prints.push_back(fingerprint(r));
        }
        EXPECT_EQ(prints[0], prints[1]) << (supplied ? "supplied" : "drawn") << " randoms, 1 and 2 threads";
        EXPECT_EQ(prints[0], prints[2]) << (supplied ? "supplied" : "drawn") << " randoms, 1 and 8 threads";
    }
}

TEST(Engine, DifferentSeedGivesDifferentPartners) {
    const std::size_t n = 400;
    const std::vector<double> tracers = uniform_points(n, 15.0, 6);
    const std::vector<double> randoms = uniform_points(n, 15.0, 7);
    const Result a = engine(tracers, randoms, 2.0, quiet(1));
    const Result b = engine(tracers, randoms, 2.0, quiet(2));
    const Result a2 = engine(tracers, randoms, 2.0, quiet(1));
    EXPECT_EQ(fingerprint(a), fingerprint(a2));
    // The same randoms are used by both; only the pairing differs.
    std::size_t differ = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (row_at(a.matchedRandom, i) != row_at(b.matchedRandom, i)) ++differ;
    EXPECT_GT(differ, n / 10);
}

TEST(Engine, ExactSupplyUsesEveryRandomOnce) {
    const std::size_t n = 300;
    const std::uint32_t realizations = 4;
    const std::vector<double> tracers = uniform_points(n, 14.0, 8);
    // Randoms beyond the tracers' box widen the grid instead of failing.
    std::vector<double> randoms = uniform_points(realizations * n, 14.0, 9);
    randoms[0] = -500.0;
    randoms[3 * 7 + 2] = 900.0;
    std::map<Row, std::size_t> uses;
    for (std::size_t k = 0; k < realizations * n; ++k) uses[row_at(randoms, k)] = 0;
    ASSERT_EQ(uses.size(), realizations * n);

    const Result r = engine(tracers, randoms, 2.0, quiet(31, realizations));
    for (std::size_t k = 0; k < realizations * n; ++k) {
        const auto found = uses.find(row_at(r.matchedRandom, k));
        ASSERT_NE(found, uses.end()) << "entry " << k << " is no supplied random";
        ++found->second;
    }
    for (const auto& [row, count] : uses) EXPECT_EQ(count, 1u);
    for (std::size_t rz = 0; rz < realizations; ++rz) expect_one_to_one(r, rz);
}

TEST(Engine, RealizationsTakeConsecutiveBlocksOfTheShuffledRandoms) {
    const std::size_t n = 200;
    const std::uint32_t realizations = 3;
    const std::size_t m = realizations * n + 37;  // more than needed: 37 stay unused
    const std::vector<double> tracers = uniform_points(n, 12.0, 40);
    const std::vector<double> randoms = uniform_points(m, 12.0, 41);
    const std::uint32_t seed = 99;
    // The one shuffle of the supplied rows, from the call's shuffle stream.
    std::vector<std::size_t> permutation(m);
    for (std::size_t k = 0; k < m; ++k) permutation[k] = k;
    std::mt19937 g = stream(seed, 0, Stream::RandomShuffle);
    for (std::size_t j = m; j >= 2; --j) std::swap(permutation[j - 1], permutation[uniform_int(g, static_cast<std::uint32_t>(j))]);

    const Result r = engine(tracers, randoms, 1.5, quiet(seed, realizations));
    for (std::size_t rz = 0; rz < realizations; ++rz) {
        std::set<Row> expected, used;
        for (std::size_t k = 0; k < n; ++k) {
            expected.insert(row_at(randoms, permutation[rz * n + k]));
            used.insert(row_at(r.matchedRandom, rz * n + k));
        }
        EXPECT_EQ(used, expected) << "realization " << rz;
    }
}

TEST(Engine, CellSizesFarFromTheDefaultGiveTheSameBits) {
    // The searches are exact, so on points without distance ties the cell
    // size changes only time and memory, however far it lies from the
    // default and whatever edge the engine takes instead of it; even cells
    // whose count the neighbour index could not hold. Supplied randoms with
    // one row 1e4 separations out make a box of 1e10 default cells.
    const std::vector<double> tracers = uniform_points(600, 20.0, 61);
    std::vector<double> supplied = uniform_points(1300, 20.0, 62);
    supplied[3 * 700] = 2.5e4;
    supplied[3 * 700 + 1] = -2.5e4;
    const double separation = 20.0 / std::cbrt(600.0);
    for (const bool drawn : {true, false}) {
        const std::vector<double> randoms = drawn ? std::vector<double>() : supplied;
        Config standard = quiet(77, 2);
        const PlainRun plain =
            plain_matching(tracers, randoms, std::vector<double>(600, separation), separation, standard, 77);
        for (const double cellSize : {1e-12, 1e-3, 0.05, 0.4, 1.0, 4.0, 40.0, 1e3, 1e9}) {
            Config config = quiet(77, 2);
            config.cellSize = cellSize;
            const Result r = engine(tracers, randoms, separation, config);
            EXPECT_TRUE(same_bits(r.matchedRandom, plain.matched)) << cellSize << (drawn ? " drawn" : " supplied");
            EXPECT_TRUE(same_bits(r.displacement, plain.displacement)) << cellSize;
        }
    }
}

TEST(Engine, ExchangesMustLowerTheExactSumOfTheFourCosts) {
    // Rounded totals of four costs, summed in member order, against the
    // exact sums: the same costs in another order, or costs whose exact sum
    // is larger, can round to a smaller total.
    const double e = 0x1p-53;
    const double big = std::numeric_limits<double>::max();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* what;
        double current[4], proposed[4];
        bool lower;
    };
    const Case cases[] = {
        {"the same costs in another order, rounded lower", {e, e, 1.0, 0.0}, {1.0, e, e, 0.0}, false},
        {"a larger exact sum, rounded lower", {e, e, 1.0, 0.0}, {1.0, e, e, e / 2}, false},
        {"a smaller exact sum, rounded equal", {1.0, e, e, 0.0}, {1.0, e, 0.0, 0.0}, true},
        {"a plain gain", {3.0, 4.0, 5.0, 6.0}, {3.0, 4.0, 5.0, 5.5}, true},
        {"a plain loss", {3.0, 4.0, 5.0, 5.5}, {3.0, 4.0, 5.0, 6.0}, false},
        {"the same costs in the same order", {0.1, 0.2, 0.3, 0.4}, {0.1, 0.2, 0.3, 0.4}, false},
        {"all zero", {0.0, 0.0, 0.0, 0.0}, {0.0, 0.0, 0.0, 0.0}, false},
        {"a zero gained from a subnormal", {0x1p-1074, 0.0, 0.0, 0.0}, {0.0, 0.0, 0.0, 0.0}, true},
        {"costs far apart in size", {1e300, 1e-300, 0.0, 0.0}, {1e300, 0.0, 0.0, 0.0}, true},
        {"the largest costs in another order, whose sums overflow", {big, big, big, 1e308}, {1e308, big, big, big},
         false},
        {"the largest costs, one an ulp lower", {big, big, big, big}, {big, big, std::nextafter(big, 0.0), big}, true},
        {"the smallest and largest costs at once", {big, 0x1p-1074, big, 0.0}, {big, 0.0, big, 0.0}, true},
        {"an infinite cost given up for finite ones", {inf, 1.0, 1.0, 1.0}, {big, big, big, big}, true},
        {"an infinite cost taken on", {1.0, 1.0, 1.0, 1.0}, {inf, 0.0, 0.0, 0.0}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(lowers_exact_sum(c.current, c.proposed), c.lower) << c.what;

    // Near ties against exact integer sums: costs m 2^s with 2^52 <= m < 2^53
    // and -102 <= s <= -62, and those an ulp away, are whole multiples of
    // 2^-103 below 2^-9; the proposed ones are a shuffle of the current ones
    // with some moved by an ulp.
    std::mt19937_64 g(17);
    const auto exact = [](const double v[4]) {
        __int128 sum = 0;
        for (int k = 0; k < 4; ++k) sum += static_cast<__int128>(std::ldexp(v[k], 103));
        return sum;
    };
    int disagreements = 0, rounded_wrong = 0;
    for (int trial = 0; trial < 200000; ++trial) {
        double current[4], proposed[4];
        for (double& v : current)
            v = std::ldexp(static_cast<double>((g() >> 11) | (1ULL << 52)), static_cast<int>(g() % 41) - 102);
        int order[4] = {0, 1, 2, 3};
        std::shuffle(order, order + 4, g);
        for (int k = 0; k < 4; ++k) {
            proposed[k] = current[order[k]];
            const int nudge = static_cast<int>(g() % 5);
            if (nudge == 1) proposed[k] = std::nextafter(proposed[k], 0.0);
            if (nudge == 2) proposed[k] = std::nextafter(proposed[k], 1.0);
        }
        const bool truth = exact(proposed) < exact(current);
        if (lowers_exact_sum(current, proposed) != truth) ++disagreements;
        const double now = ((current[0] + current[1]) + current[2]) + current[3];
        const double then = ((proposed[0] + proposed[1]) + proposed[2]) + proposed[3];
        if ((then < now) != truth) ++rounded_wrong;
    }
    EXPECT_EQ(disagreements, 0);
    // The cases are near enough to ties for the rounded totals to mislead.
    EXPECT_GT(rounded_wrong, 1000);
}

TEST(Engine, SweepsLowerTheCostUntilConvergence) {
    const std::size_t n = 1000;
    const std::vector<double> tracers = uniform_points(n, 20.0, 10);
    std::vector<std::vector<double>> history;
    const Result r = engine(tracers, {}, 2.0, quiet(12, 2), &history);
    ASSERT_EQ(history.size(), 2u);
    for (std::size_t rz = 0; rz < 2; ++rz) {
        ASSERT_GT(history[rz].size(), 1u);
        // Accepted exchanges strictly lower the total, so the mean never rises.
        for (std::size_t s = 1; s < history[rz].size(); ++s) EXPECT_LE(history[rz][s], history[rz][s - 1]);
        double sum = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t at = (rz * n + i) * 3;
            const double dx = -r.displacement[at], dy = -r.displacement[at + 1], dz = -r.displacement[at + 2];
            sum += (dx * dx + dy * dy) + dz * dz;
        }
        EXPECT_NEAR(history[rz].back(), sum / n, 1e-9 * sum / n);
    }

    Config once = quiet(12, 1);
    once.convergence = 0.999;
    engine(tracers, {}, 2.0, once, &history);
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].size(), 1u);
}

// Compares one realization with the exact optimum of the same pairing
// problem, solved by scipy's linear_sum_assignment (make_assignment_optimum.py).
TEST(Engine, CloseToTheOptimalPairing) {
    for (const char* name : {"uniform-500", "displaced-1000", "clustered-2000"}) {
        std::ifstream in(std::string(PRAVOL_TEST_DATA) + "/assignment-" + name + ".txt");
        ASSERT_TRUE(in) << name;
        in.imbue(std::locale::classic());
        std::size_t n = 0;
        double optimum = 0.0;
        in >> n >> optimum;
        std::vector<double> tracers(3 * n), randoms(3 * n);
        for (double& v : tracers) in >> v;
        for (double& v : randoms) in >> v;
        ASSERT_TRUE(in) << name;
        const double separation = bounding_box_separation(tracers);
        for (std::uint32_t seed : {1u, 2u, 3u}) {
            const Result r = engine(tracers, randoms, separation, quiet(seed));
            double sum = 0.0;
            for (std::size_t i = 0; i < n; ++i) {
                const double dx = r.displacement[3 * i], dy = r.displacement[3 * i + 1],
                             dz = r.displacement[3 * i + 2];
                sum += (dx * dx + dy * dy) + dz * dz;
            }
            const double ratio = (sum / n) / optimum;
            RecordProperty(std::string(name) + "-seed" + std::to_string(seed), std::to_string(ratio));
            std::printf("%s, seed %u: mean squared displacement %.6f, optimum %.6f, ratio %.4f\n", name, seed,
                        sum / n, optimum, ratio);
            EXPECT_GE(ratio, 1.0 - 1e-12) << name << ", seed " << seed;
            EXPECT_LT(ratio, kRatioBound) << name << ", seed " << seed;
        }
    }
}

// --------------------------------------------------------------- box driver

TEST(BoxDriver, RefusesBadArgumentsInOrder) {
    const std::vector<double> tracers = uniform_points(200, 10.0, 20);
    std::vector<double> plane = tracers;
    for (std::size_t i = 0; i < 200; ++i) plane[3 * i + 2] = 1.5;
    Config bad = quiet(1);
    bad.nRealizations = 0;
    const Config ok = quiet(1);
    Config three = quiet(1, 3);
    std::vector<double> nanRandom(30, 1.0);
    nanRandom[4] = kNaN;

    struct Case {
        const char* what;
        std::string message;
        std::function<void()> call;
    };
    const std::string span =
        "the tracers span no volume (all of them in one plane, on one line or at one point), so their mean "
        "particle separation cannot be computed; give it";
    const std::vector<Case> cases = {
        {"settings first", "config.nRealizations is zero; at least one realization is required",
         [&] { reconstructBox({}, nanRandom, -1.0, bad); }},
        {"no tracers", "the tracer array is empty", [&] { reconstructBox({}, {}, ok); }},
        {"bad random array",
         "the random array holds a non-finite value at entry 4 (object 1, component 1)",
         [&] { reconstructBox(tracers, nanRandom, -1.0, ok); }},
        {"separation 0", "the mean particle separation is 0.000000; it must be positive",
         [&] { reconstructBox(tracers, {}, 0.0, ok); }},
        {"negative separation", "the mean particle separation is -2.500000; it must be positive",
         [&] { reconstructBox(tracers, {}, -2.5, ok); }},
        {"NaN separation", "the mean particle separation is nan; it must be positive",
         [&] { reconstructBox(tracers, {}, kNaN, ok); }},
        {"infinite separation", "the mean particle separation is inf; it must be positive",
         [&] { reconstructBox(tracers, {}, kInf, ok); }},
        {"flat tracers", span, [&] { reconstructBox(plane, {}, ok); }},
        {"one tracer", span, [&] { reconstructBox({1.0, 2.0, 3.0}, {}, ok); }},
        {"infinite computed separation", "the mean particle separation is inf; it must be positive",
         [&] { reconstructBox({-1e300, -1e300, -1e300, 1e300, 1e300, 1e300}, {}, ok); }},
        {"short of randoms",
         "the randoms are not dense enough: 500 randoms for 200 tracers is a ratio of 2.500000, below the 3 "
         "realizations requested; 600 randoms are needed",
         [&] { reconstructBox(tracers, uniform_points(500, 10.0, 21), three); }},
        {"randoms reported before the catalogue size",
         "the randoms are not dense enough: 50 randoms for 100 tracers is a ratio of 0.500000, below the 1 "
         "realizations requested; 100 randoms are needed",
         [&] { reconstructBox(uniform_points(100, 10.0, 22), uniform_points(50, 10.0, 23), ok); }},
        {"too small a catalogue",
         "the catalog holds 100 objects; at least 114 are required, because each tracer needs 113 distinct "
         "neighbours",
         [&] { reconstructBox(uniform_points(100, 10.0, 22), {}, ok); }},
    };
    for (const Case& c : cases) EXPECT_EQ(message_of(c.call), c.message) << c.what;

    // The flat tracers go on to the engine once the separation is given.
    const Result r = reconstructBox(plane, {}, 1.0, ok);
    EXPECT_EQ(r.mps, 1.0);
    expect_one_to_one(r, 0);
}

TEST(BoxDriver, CompletesTheResult) {
    const std::vector<double> tracers = uniform_points(300, 12.0, 24);
    const Result given = reconstructBox(tracers, {}, 1.75, quiet(9));
    EXPECT_EQ(given.mps, 1.75);
    EXPECT_EQ(given.config.seed, 9u);
    EXPECT_GT(given.elapsedSeconds, 0.0);
    EXPECT_LT(given.elapsedSeconds, 60.0);
    // The same engine call as the driver's, apart from the driver's members.
    const Result direct = engine(tracers, {}, 1.75, quiet(9));
    EXPECT_EQ(fingerprint(given), fingerprint(direct));

    const Result computed = reconstructBox(tracers, {}, quiet(9));
    EXPECT_EQ(computed.mps, bounding_box_separation(tracers));

    Config drawn = quiet(0);
    const Result a = reconstructBox(tracers, {}, drawn);
    const Result b = reconstructBox(tracers, {}, drawn);
    EXPECT_NE(a.config.seed, 0u);
    EXPECT_NE(a.config.seed, b.config.seed);
    EXPECT_EQ(fingerprint(a), fingerprint(reconstructBox(tracers, {}, quiet(a.config.seed))));
}

TEST(BoxDriver, ProgressText) {
    const std::vector<double> tracers = uniform_points(150, 8.0, 25);
    const GermanLocale german;
    struct Case {
        Verbosity verbosity;
        bool hasLog;
        std::uint32_t realizations;
        bool given;
        std::string expectedStart;
    };
    const std::string given = "pravol: mean particle separation 1.25 Mpc/h (given)\n";
    const std::string computed =
        "pravol: mean particle separation " + [&] {
            std::ostringstream s;
            s.imbue(std::locale::classic());
            s << bounding_box_separation(tracers);
            return s.str();
        }() + " Mpc/h (from the tracers' bounding box)\n";
    const std::vector<Case> cases = {
        {Verbosity::Normal, true, 1, true, "pravol: reconstructBox: 1 realization of 150 tracers in "},
        {Verbosity::Normal, true, 3, false, "pravol: reconstructBox: 3 realizations of 150 tracers in "},
        {Verbosity::Detailed, true, 1, true, given + "pravol: reconstructBox: 1 realization of 150 tracers in "},
        {Verbosity::Detailed, true, 2, false,
         computed + "pravol: reconstructBox: 2 realizations of 150 tracers in "},
        {Verbosity::Silent, true, 1, true, ""},
        {Verbosity::Detailed, false, 1, true, ""},
    };
    for (const Case& c : cases) {
        std::ostringstream log;
        Config config = quiet(3, c.realizations);
        config.verbosity = c.verbosity;
        config.log = c.hasLog ? &log : nullptr;
        const Result r = c.given ? reconstructBox(tracers, {}, 1.25, config) : reconstructBox(tracers, {}, config);
        const std::string text = log.str();
        if (c.expectedStart.empty()) {
            EXPECT_EQ(text, "");
            continue;
        }
        std::ostringstream seconds;
        seconds.imbue(std::locale::classic());
        seconds << std::fixed << std::setprecision(2) << r.elapsedSeconds;
        EXPECT_EQ(text, c.expectedStart + seconds.str() + " s; 0 without a valid displacement\n");
    }

    // A failing call writes nothing.
    std::ostringstream log;
    Config config = quiet(3);
    config.verbosity = Verbosity::Detailed;
    config.log = &log;
    EXPECT_THROW(reconstructBox(tracers, {}, -1.0, config), Error);
    EXPECT_THROW(reconstructBox(tracers, uniform_points(10, 8.0, 26), config), Error);
    EXPECT_EQ(log.str(), "");
}

TEST(BoxDriver, ReconstructionLine) {
    const GermanLocale german;
    Result r;
    r.nObjects = 1234567;
    r.nRealizations = 1;
    r.elapsedSeconds = 0.25;
    r.validRealizations = {0, 3, 0, 1};
    EXPECT_EQ(reconstruction_line("reconstructBox", r),
              "pravol: reconstructBox: 1 realization of 1234567 tracers in 0.25 s; 2 without a valid "
              "displacement\n");
    r.nRealizations = 12;
    r.elapsedSeconds = 12.5;
    r.validRealizations.clear();
    EXPECT_EQ(reconstruction_line("reconstructLightcone", r),
              "pravol: reconstructLightcone: 12 realizations of 1234567 tracers in 12.50 s; 0 without a valid "
              "displacement\n");
}
