// The bias table, its validation, b(z) between and beyond the nodes, and the
// factor f/(b + 3f/5).
#include "pravol/DistanceTable.hpp"
#include "pravol/RSD.hpp"
#include "pravol/Support.hpp"

#include "testing.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

using namespace pravol;
using namespace pravol_testing;

namespace {

// Growth rate 1 everywhere on [0, 4], so the factor is 1 / (3/5 + b).
DistanceTable unit_growth() {
    // Distances grow by 1000 per unit of redshift and the growth rate is 1 at every node, so a
    // bias of 1 gives the factor 1 / 1.6 = 0.625.
    return DistanceTable({0.0, 1.0, 2.0, 3.0, 4.0}, {0.0, 1000.0, 2000.0, 3000.0, 4000.0},
                         {1.0, 1.0, 1.0, 1.0, 1.0});
}

// The growth-rate array is empty, so the factor functions refuse this table with the no-growth
// message once the bias checks have passed.
DistanceTable no_growth() { return DistanceTable({0.0, 1.0, 4.0}, {0.0, 1000.0, 4000.0}, {}); }

// The factor as written: f times 3, over 5, plus b, then f over that sum.
double hand_factor(double f, double b) { return f / (((f * 3.0) / 5.0) + b); }

}  // namespace

// Each case breaks several rules and expects only the first: the array lengths, then the node
// count, then, node by node, the redshift before the bias. For {kNaN} against {}, the lengths 1
// and 0 are reported, not the single node or the NaN.
TEST(BiasTable, ValidationReportsTheFirstViolationInOrder) {
    // The node number in a message is the index plus `first`, named by `unit`. In the last case
    // the redshift at index 2 appears as data row 3.
    struct Case {
        const char* shows;
        std::vector<double> z, b;
        std::string name, unit;
        std::uint64_t first;
        std::string message;
    };
    // A NaN bias at node 0 is reported before the NaN redshift of node 1, and the infinite
    // redshift of node 1 before that node's negative bias. Zero and infinity are both refused as
    // bias values.
    const std::vector<Case> cases = {
        {"lengths before the node count and the values", {kNaN}, {}, "the bias table", "node", 0,
         "the bias table holds 1 redshifts and 0 bias values"},
        {"the count is not put in the singular", {0.5}, {1.0}, "the bias table", "node", 0,
         "the bias table holds 1 nodes; at least 2 are needed"},
        {"an empty table", {}, {}, "the bias table", "node", 0, "the bias table holds 0 nodes; at least 2 are needed"},
        {"the first redshift", {kNaN, 1.0}, {-1.0, 1.0}, "the bias table", "node", 0,
         "the bias table: the redshift of node 0 is not finite"},
        {"bias 0 before redshift 1", {0.0, kNaN}, {kNaN, 1.0}, "the bias table", "node", 0,
         "the bias table: the bias of node 0 is nan; it must be finite and positive"},
        {"redshift 1 before bias 1", {0.0, kInf}, {1.0, -1.0}, "the bias table", "node", 0,
         "the bias table: the redshift of node 1 is not finite"},
        {"a repeated redshift", {0.0, 0.5, 0.5}, {1.0, 1.0, 1.0}, "the bias table", "node", 0,
         "the bias table: the redshift of node 2, 0.500000, is not greater than the one before, 0.500000; "
         "the redshifts must increase strictly"},
        {"a negative bias", {0.0, 1.0}, {1.0, -0.5}, "the bias table", "node", 0,
         "the bias table: the bias of node 1 is -0.500000; it must be finite and positive"},
        {"a zero bias at the last node", {0.0, 1.0, 2.0}, {1.0, 2.0, 0.0}, "the bias table", "node", 0,
         "the bias table: the bias of node 2 is 0.000000; it must be finite and positive"},
        {"an infinite bias", {0.0, 1.0}, {kInf, 1.0}, "the bias table", "node", 0,
         "the bias table: the bias of node 0 is inf; it must be finite and positive"},
        {"the reader's naming, counted from 1", {0.0, 1.0, 0.9}, {1.0, 1.0, 1.0}, "the bias table b.txt",
         "data row", 1,
         "the bias table b.txt: the redshift of data row 3, 0.900000, is not greater than the one before, "
         "1.000000; the redshifts must increase strictly"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shows);
        // failure_of runs the call and returns the message together with the name of the function
        // the failure is attributed to.
        auto call = [&] { internal::check_bias_table(c.z, c.b, c.name, c.unit, c.first); };
        const Failure f = failure_of(call);
        EXPECT_EQ(f.message, c.message);
        EXPECT_EQ(f.function, "check_bias_table");
    }
    // Negative nodes are accepted.
    EXPECT_NO_THROW(internal::check_bias_table({-0.5, 0.0}, {1.0, 1.2}, "the bias table", "node", 0));
}

// Between nodes the bias is linear in redshift, and beyond the table it follows the line through
// the nearest two nodes. For z = 0.25 the first segment's slope of 1 gives b = 0.75 and a factor
// of 1 / 1.35. For z = 3.0 the last segment gives b = 3.5.
TEST(BiasFactor, NodesInterpolationAndExtrapolation) {
    const DistanceTable table = unit_growth();
    const BiasTable bias{{0.5, 1.0, 2.0}, {1.0, 1.5, 2.5}};
    struct Case {
        const char* shows;
        double z;
        double b;  // hand-computed bias
        // The expected count of out-of-range redshifts; the end nodes themselves count as inside.
        std::uint64_t extrapolated;
    };
    const std::vector<Case> cases = {
        {"first node, exact and not counted", 0.5, 1.0, 0},
        {"inner node, exact", 1.0, 1.5, 0},
        {"last node, exact and not counted", 2.0, 2.5, 0},
        {"between nodes", 0.75, 1.0 + (0.5 * 0.25) / 0.5, 0},
        {"between the upper nodes", 1.5, 1.5 + (1.0 * 0.5) / 1.0, 0},
        {"below the table, from the first two nodes", 0.25, 1.0 + (0.5 * -0.25) / 0.5, 1},
        {"above the table, from the last two nodes", 3.0, 2.5 + (1.0 * 1.0) / 1.0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shows);
        // Starting from 99 shows that the count is overwritten, not added to, since an in-range
        // redshift must leave 0.
        std::uint64_t count = 99;
        const std::vector<double> factor = rsdFactor({c.z}, table, bias, &count);
        ASSERT_EQ(factor.size(), 1u);
        // Exact equality, so the library must round as hand_factor does.
        EXPECT_EQ(factor[0], hand_factor(1.0, c.b));
        EXPECT_EQ(count, c.extrapolated);
    }
    // Each out-of-range redshift counts once.
    std::uint64_t count = 0;
    // The three values of 0.1 below 0.5 and the 3.5 above 2.0 make 4; repeats are not merged, and
    // 1.2 lies inside.
    rsdFactor({0.1, 0.1, 0.1, 1.2, 3.5}, table, bias, &count);
    EXPECT_EQ(count, 4u);
    // A null count is allowed.
    EXPECT_EQ(rsdFactor({1.0}, table, bias, nullptr)[0], hand_factor(1.0, 1.5));
}

TEST(BiasFactor, AgainstHandComputedValues) {
    const DistanceTable table = unit_growth();
    // f = 1, b = 1: 1 / 1.6.
    EXPECT_EQ(rsdFactorBox(0.5, table, 1.0), 0.625);
    // The first node, z = 0 with b = 1, gives the same 0.625 as a box bias of 1.
    EXPECT_EQ(rsdFactor({0.0}, table, BiasTable{{0.0, 1.0}, {1.0, 2.0}}, nullptr)[0], 0.625);
    // f = 1, b = 2: 1 / 2.6.
    EXPECT_EQ(rsdFactorBox(2.0, table, 2.0), hand_factor(1.0, 2.0));
    // 1 / 2.6 is not exactly representable, so this comparison uses a tolerance.
    EXPECT_NEAR(rsdFactorBox(2.0, table, 2.0), 1.0 / 2.6, 1e-15);

    // With a tabulated cosmology the growth rate comes from the table.
    const DistanceTable lcdm(0.31, 0.68, -1.0, 0.0, 0.0, 2.0, 400);
    const double f = lcdm.growthRateAt(0.8);
    EXPECT_GT(f, 0.5);
    EXPECT_LT(f, 1.0);
    EXPECT_EQ(rsdFactorBox(0.8, lcdm, 1.8), hand_factor(f, 1.8));
    const BiasTable bias{{0.2, 1.4}, {1.2, 2.4}};
    // The line between (0.2, 1.2) and (1.4, 2.4) has slope 1, so b at 0.8 is 1.2 + 0.6.
    const double b = 1.2 + (1.2 * (0.8 - 0.2)) / (1.4 - 0.2);
    EXPECT_EQ(rsdFactor({0.8}, lcdm, bias, nullptr)[0], hand_factor(f, b));
}

// The bias falls by 0.5 per unit of redshift, giving -0.5 at z = 3 and exactly 0 at z = 2. Both
// are refused, and the message gives the table's range.
TEST(BiasFactor, ExtrapolationToANonPositiveBiasFails) {
    const DistanceTable table = unit_growth();
    const BiasTable bias{{0.0, 1.0}, {1.0, 0.5}};
    std::uint64_t count = 42;
    EXPECT_EQ(message_of([&] { rsdFactor({3.0}, table, bias, &count); }),
              "the bias extrapolated to the redshift of object 0, 3.000000, is -0.500000; it must be positive. "
              "The bias table covers [0.000000, 1.000000]");
    // Objects 0 and 1 at 0.5 lie inside the table; the first object beyond it, index 2, is the one
    // reported.
    EXPECT_EQ(message_of([&] { rsdFactor({0.5, 0.5, 2.0}, table, bias, &count); }),
              "the bias extrapolated to the redshift of object 2, 2.000000, is 0.000000; it must be positive. "
              "The bias table covers [0.000000, 1.000000]");
    // A failed call leaves the caller's count alone.
    EXPECT_EQ(count, 42u);
}

TEST(BiasFactor, RefusalsAndTheirOrder) {
    const DistanceTable table = unit_growth();
    const DistanceTable flat = no_growth();
    const BiasTable good{{0.0, 1.0}, {1.0, 2.0}};
    const BiasTable bad{{0.0, 1.0}, {1.0, -2.0}};
    const std::string noGrowth = "the distance table carries no growth rate, which the correction needs";

    // An empty list still validates the bias table, then the growth rate.
    std::uint64_t count = 7;
    // With no redshifts the result is empty, and the count drops from 7 to 0.
    EXPECT_TRUE(rsdFactor({}, table, good, &count).empty());
    EXPECT_EQ(count, 0u);
    // The flat table also lacks a growth rate, but the bad bias table is reported first.
    EXPECT_EQ(message_of([&] { rsdFactor({}, flat, bad, nullptr); }),
              "the bias table: the bias of node 1 is -2.000000; it must be finite and positive");
    const Failure noGrowthFactor = failure_of([&] { rsdFactor({}, flat, good, nullptr); });
    EXPECT_EQ(noGrowthFactor.message, noGrowth);
    EXPECT_EQ(noGrowthFactor.function, "rsdFactor");

    // Objects 0 to 2 pass, and the first non-finite redshift is reported by its index. -inf counts
    // as non-finite just as NaN does.
    EXPECT_EQ(message_of([&] { rsdFactor({0.1, 0.2, 0.3, kNaN}, table, good, nullptr); }),
              "the redshift of object 3 is not finite");
    EXPECT_EQ(message_of([&] { rsdFactor({0.1, -kInf}, table, good, nullptr); }),
              "the redshift of object 1 is not finite");
    // Inside the bias table but beyond the distance table: the table's own message, labelled.
    const std::string beyond = message_of([&] { table.growthRateAt(5.0); });
    // The bias table reaches 6, so z = 5 passes it, but the distance table ends at 4. Its own
    // message comes through, prefixed with the object's index.
    EXPECT_EQ(message_of([&] { rsdFactor({0.5, 5.0}, table, BiasTable{{0.0, 6.0}, {1.0, 2.0}}, nullptr); }),
              "object 1: " + beyond);
    // That failure keeps the name of the growth-rate lookup rather than rsdFactor.
    EXPECT_EQ(failure_of([&] { rsdFactor({5.0}, table, BiasTable{{0.0, 6.0}, {1.0, 2.0}}, nullptr); }).function,
              "growth_rate_of");

    // The box factor: redshift, then bias, then growth rate, then the lookup.
    struct Case {
        const char* shows;
        double z, b;
        const DistanceTable* distances;
        std::string message;
    };
    // A NaN redshift with a zero bias on the flat table still reports the redshift, and a zero
    // bias on the flat table reports the bias before the missing growth rate.
    const std::vector<Case> cases = {
        {"redshift first", kNaN, 0.0, &flat, "the redshift is not finite"},
        {"infinite redshift", kInf, 1.0, &table, "the redshift is not finite"},
        {"bias 0 before the growth rate", 0.5, 0.0, &flat, "the bias is 0.000000; it must be finite and positive"},
        {"NaN bias", 0.5, kNaN, &flat, "the bias is nan; it must be finite and positive"},
        {"negative bias", 0.5, -1.5, &table, "the bias is -1.500000; it must be finite and positive"},
        {"infinite bias", 0.5, kInf, &table, "the bias is inf; it must be finite and positive"},
        {"no growth rate", 0.5, 1.0, &flat, noGrowth},
        {"outside the table", 5.0, 1.0, &table, "the box redshift: " + beyond},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shows);
        EXPECT_EQ(message_of([&] { rsdFactorBox(c.z, *c.distances, c.b); }), c.message);
    }
    EXPECT_EQ(failure_of([&] { rsdFactorBox(0.5, flat, 1.0); }).function, "rsdFactorBox");
}
