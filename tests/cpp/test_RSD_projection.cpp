// Line-of-sight projections and shifts on flat coordinate arrays.
#include "pravol/RSD.hpp"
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

// The radial value is the dot product with the position over its length. Row 0 gives (6*3 + 8*4) /
// 5 = 10, and row 1 gives 7 * -2 / 2 = -7. A NaN displacement passes through as NaN instead of
// being refused.
TEST(Projection, ValuesAndNaNRows) {
    const std::vector<double> positions = {3, 0, 4, 0, -2, 0, 1, 1, 1};
    const std::vector<double> displacement = {6, 0, 8, 1.5, 7, -2, kNaN, 1, 1};
    // Parallel: the length, signed by the scalar product.
    const std::vector<double> radial = radialProjection(displacement, positions);
    EXPECT_EQ(radial[0], 10.0);
    EXPECT_EQ(radial[1], -7.0);
    EXPECT_TRUE(std::isnan(radial[2]));
    // A displacement pointing straight back at the observer gives the negative length.
    EXPECT_EQ(radialProjection({-6, 0, -8}, {3, 0, 4})[0], -10.0);

    // The axis projection takes component `axis` of each row, giving one entry per object.
    for (std::uint32_t axis = 0; axis < 3; ++axis) {
        const std::vector<double> p = axisProjection(displacement, axis);
        ASSERT_EQ(p.size(), 3u);
        EXPECT_EQ(p[0], displacement[axis]);
        EXPECT_EQ(p[1], displacement[3 + axis]);
    }
    EXPECT_TRUE(std::isnan(axisProjection(displacement, 0)[2]));
    // Row 2 has its NaN only in x, so its y projection is the plain 1.
    EXPECT_EQ(axisProjection(displacement, 1)[2], 1.0);
    // An empty array gives an empty result here, whereas the radial projection refuses empty
    // positions.
    EXPECT_TRUE(axisProjection({}, 2).empty());
}

// Compares the dot-product form with projection on the unit vector, over 200 normally drawn
// positions and smaller displacements.
TEST(Projection, RadialAgreesWithTheUnitVectorForm) {
    std::mt19937_64 g(17);
    std::normal_distribution<double> n(0.0, 300.0);
    std::vector<double> p(3 * 200), d(3 * 200);
    for (double& v : p) v = n(g);
    for (double& v : d) v = n(g) / 30.0;
    const std::vector<double> radial = radialProjection(d, p);
    for (std::size_t i = 0; i < 200; ++i) {
        const double r = std::hypot(p[3 * i], p[3 * i + 1], p[3 * i + 2]);
        const double want = (p[3 * i] / r) * d[3 * i] + (p[3 * i + 1] / r) * d[3 * i + 1] + (p[3 * i + 2] / r) * d[3 * i + 2];
        // An absolute tolerance of 3e-11 allows the two forms to round differently.
        EXPECT_NEAR(radial[i], want, 1e-12 * 30.0);
    }
}

TEST(Shift, RadialAndAlongAnAxis) {
    // The position (3, 0, 4) has length 5, so a shift of 5 doubles it.
    EXPECT_EQ(shiftRadially({3, 0, 4}, {5}), (std::vector<double>{6, 0, 8}));
    // Back to the observer exactly.
    EXPECT_EQ(shiftRadially({3, 0, 4}, {-5}), (std::vector<double>{0, 0, 0}));
    // A NaN shift turns its whole row NaN. The second row (1, 2, 2) has length 3, so a shift of 3
    // doubles it.
    const std::vector<double> moved = shiftRadially({3, 0, 4, 1, 2, 2}, {kNaN, 3});
    for (int k = 0; k < 3; ++k) EXPECT_TRUE(std::isnan(moved[k]));
    EXPECT_EQ(moved[3], 2.0);
    EXPECT_EQ(moved[4], 4.0);
    EXPECT_EQ(moved[5], 4.0);

    // Only the chosen component moves, and nothing wraps at a box edge.
    const std::vector<double> box = {10, 20, 999.5, 1, 2, 3};
    // Along axis 2 each shift is added only to the third component: 999.5 + 1 and 3 + 1.
    EXPECT_EQ(shiftAlongAxis(box, {1, 1}, 2), (std::vector<double>{10, 20, 1000.5, 1, 2, 4}));
    EXPECT_EQ(shiftAlongAxis(box, {-1.5, 0.25}, 0), (std::vector<double>{8.5, 20, 999.5, 1.25, 2, 3}));
    // A NaN shift spoils only the chosen component of its row.
    const std::vector<double> nanShift = shiftAlongAxis(box, {kNaN, 0}, 1);
    EXPECT_EQ(nanShift[0], 10.0);
    EXPECT_TRUE(std::isnan(nanShift[1]));
    EXPECT_EQ(nanShift[2], 999.5);
    EXPECT_EQ(nanShift[4], 2.0);
}

// Each case breaks several rules and expects the first. The axis is checked before any array and
// sizes before values, and in the radial form the positions' distances are checked before the
// displacement count.
TEST(Projection, RefusalsInOrder) {
    const std::vector<double> p3 = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    const std::vector<double> s3 = {1, 2, 3};
    const std::string origin = "; its line of sight is undefined";
    struct Case {
        const char* shows;
        std::function<void()> call;
        std::string message;
    };
    // The infinite displacement is reported at entry 7, object 7 / 3 = 2, while the NaN after it
    // is allowed. A position whose squared component overflows, such as 1e200, is refused like one
    // at the origin.
    const std::vector<Case> cases = {
        {"axis before the arrays", [] { axisProjection({1, 2}, 3); },
         "the line-of-sight axis is 3; it must be 0, 1 or 2"},
        {"axis before the arrays of a shift", [] { shiftAlongAxis({}, {kInf}, 7); },
         "the line-of-sight axis is 7; it must be 0, 1 or 2"},
        {"displacement not in rows", [] { axisProjection({1, 2, 3, 4}, 0); },
         "the displacement array holds 4 entries, which is not a multiple of three"},
        {"infinite displacement, entry and object", [] { axisProjection({0, 0, 0, 0, 0, 0, 0, kInf, kNaN}, 0); },
         "the displacement array holds an infinite value at entry 7 (object 2)"},
        {"radial: empty positions first", [] { radialProjection({}, {}); }, "the position array is empty"},
        {"radial: row counts", [&] { radialProjection({1, 2, 3, 4, 5, 6}, p3); },
         "the displacement array holds 6 entries for 3 positions"},
        {"radial: an empty displacement", [&] { radialProjection({}, p3); },
         "the displacement array holds 0 entries for 3 positions"},
        {"radial: positions before displacements", [] { radialProjection({kInf}, {1, 1, 1, 0, 0, 0}); },
         "object 1 is at the origin, or too far from it for its distance to be finite" + origin},
        {"radial: a square that overflows", [] { radialProjection({0, 0, 0}, {0, 1e200, 0}); },
         "object 0 is at the origin, or too far from it for its distance to be finite" + origin},
        {"radial: an infinite displacement", [&] { radialProjection({0, 0, 0, kInf, 0, 0, 0, 0, 0}, p3); },
         "the displacement array holds an infinite value at entry 3 (object 1)"},
        {"radial: positions must be finite", [] { radialProjection({0, 0, 0}, {1, kNaN, 0}); },
         "the position array holds a non-finite value at entry 1 (object 0, component 1)"},
        {"shift radially: the origin", [] { shiftRadially({0, 0, 0}, {1}); },
         "object 0 is at the origin, or too far from it for its distance to be finite" + origin},
        {"shift radially: shift length", [&] { shiftRadially(p3, {1, 2}); }, "the shift holds 2 entries for 3 objects"},
        {"shift radially: infinite shift", [&] { shiftRadially(p3, {1, kNaN, -kInf}); },
         "the shift of object 2 is infinite"},
        {"shift along: empty positions", [] { shiftAlongAxis({}, {}, 0); }, "the position array is empty"},
        {"shift along: lengths before values", [] { shiftAlongAxis({0, 0, 0}, {kInf, kInf}, 0); },
         "the shift holds 2 entries for 1 objects"},
        {"shift along: infinite shift", [&] { shiftAlongAxis(p3, {kInf, 0, 0}, 1); },
         "the shift of object 0 is infinite"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shows);
        EXPECT_EQ(message_of(c.call), c.message);
    }
    // The origin is allowed along an axis, where no direction is needed.
    EXPECT_EQ(shiftAlongAxis({0, 0, 0}, {2}, 1), (std::vector<double>{0, 2, 0}));
    // Object 2 at (0, 0, 1), shifted by 3 along axis 0, gives 3 in entry 6.
    EXPECT_EQ(shiftAlongAxis(p3, s3, 0)[6], 3.0);
}
