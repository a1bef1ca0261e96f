// The pixelisation's own rules; the comparison with healpy over a million
// directions and every neighbour lives in tests/python/test_pixel.py.
#include "pravol/Pixel.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

using pravol::internal::ang2pix;
using pravol::internal::HealpixBase;
using pravol::internal::vec2pix;
using pravol::internal::Vec3;

namespace {

// set derives the counts and order from nside and the ordering flag; the tests read those fields
// directly.
HealpixBase base_of(std::int64_t nside, bool nested) {
    HealpixBase base;
    base.set(nside, nested);
    return base;
}

const double pi = 3.141592653589793;

}  // namespace

// order is log2(nside) for powers of two and -1 otherwise. npface is nside^2 and npix is 12
// nside^2. ncap is 2 nside(nside - 1), so nside 1000 gives 2000*999 = 1998000 and the largest
// nside's value still fits in 64 bits.
TEST(HealpixBase, SetDerivesTheCounts) {
    struct Case {
        std::int64_t nside;
        std::int32_t order;
        std::int64_t ncap;
    } cases[] = {
        {1, 0, 0}, {2, 1, 4}, {3, -1, 12}, {1000, -1, 1998000}, {1024, 10, 2095104}, {536870912, 29, 576460751229681664},
    };
    for (const Case& c : cases) {
        const HealpixBase base = base_of(c.nside, false);
        EXPECT_EQ(base.order, c.order) << c.nside;
        EXPECT_EQ(base.npface, c.nside * c.nside);
        EXPECT_EQ(base.ncap, c.ncap) << c.nside;
        EXPECT_EQ(base.npix, 12 * c.nside * c.nside);
    }
    // A fresh value has no geometry yet.
    const HealpixBase fresh;
    EXPECT_EQ(fresh.order, -1);
    EXPECT_EQ(fresh.npix, 0);
}

TEST(HealpixBase, LongitudeIsReducedToOneTurn) {
    // phi = 2 pi gives tt = 4 exactly; phi = -2 pi gives fmod -0, plus 4 is 4: both are phi = 0.
    for (std::int64_t nside : {1, 4, 1000, 536870912}) {
        for (bool nested : {false, true}) {
            // NESTED ordering is tested only for powers of two, the values for which nside &
            // (nside - 1) is zero.
            if (nested && (nside & (nside - 1)) != 0) continue;
            const HealpixBase base = base_of(nside, nested);
            for (double theta : {0.3, 1.2, 2.9}) {
                const std::int64_t at0 = ang2pix(base, theta, 0.0);
                EXPECT_EQ(ang2pix(base, theta, 2 * pi), at0) << nside;
                EXPECT_EQ(ang2pix(base, theta, -2 * pi), at0) << nside;
                // Adding four whole turns to a longitude must not change its pixel.
                EXPECT_EQ(ang2pix(base, theta, 0.7 + 8 * pi), ang2pix(base, theta, 0.7)) << nside;
            }
        }
    }
}

TEST(HealpixBase, BeltAndCapsMeetWithoutAGap) {
    // z = 2/3, the latitude of the centres of ring nside, takes the belt
    // formula, the next double the cap's: both find the same pixel.
    for (bool nested : {false, true}) {
        const HealpixBase base = base_of(4, nested);
        const HealpixBase ring = base_of(4, false);
        for (double sign : {1.0, -1.0}) {
            const double z = sign * 0.6666666666666666;
            for (double phi : {0.1, 1.0, 2.0, 4.0, 6.0}) {
                // The edge latitude and the next double towards the pole must give the same pixel
                // at every longitude tried.
                const std::int64_t edge = base.loc2pix(z, phi, 0.0, false);
                EXPECT_EQ(base.loc2pix(std::nextafter(z, sign * 2.0), phi, 0.0, false), edge) << phi;
            }
            const std::int64_t first = ring.loc2pix(z, 0.0, 0.0, false);
            // For nside 4 the northern edge ring starts right after the cap, at ncap. The southern
            // one starts 4 nside = 16 pixels before the southern cap, at npix - ncap - 16.
            EXPECT_EQ(first, sign > 0 ? ring.ncap : ring.npix - ring.ncap - 16);
        }
    }
}

TEST(HealpixBase, PolesUseTheSineBranch) {
    for (std::int64_t nside : {1, 2, 1024, 536870912}) {
        const HealpixBase ring = base_of(nside, false);
        // theta = 0: RING pixel 0 on [0, pi/2), 1 on [pi/2, pi), ...
        EXPECT_EQ(ang2pix(ring, 0.0, 0.0), 0);
        EXPECT_EQ(ang2pix(ring, 0.0, 1.5), 0);
        EXPECT_EQ(ang2pix(ring, 0.0, pi / 2), 1);
        EXPECT_EQ(ang2pix(ring, 0.0, 3.0), 1);
        EXPECT_EQ(ang2pix(ring, 0.0, 4.0), 2);
        EXPECT_EQ(ang2pix(ring, 0.0, 5.0), 3);
        EXPECT_EQ(vec2pix(ring, Vec3{0.0, 0.0, 1.0}), 0);
        // vec2pix depends only on direction, so a longer vector along the axis gives the same
        // pixel.
        EXPECT_EQ(vec2pix(ring, Vec3{0.0, 0.0, 7.0}), 0);
        EXPECT_GE(vec2pix(ring, Vec3{0.0, 0.0, -1.0}), ring.npix - 4);
        // At the south pole longitude 0 falls in the first of the last four pixels.
        EXPECT_EQ(ang2pix(ring, pi, 0.0), ring.npix - 4);
    }
}

// Each pixel splits into a face in [0, 12) and x, y in [0, nside), and rebuilds to itself.
// Collecting the distinct triples shows the split is one-to-one onto all npix pixels.
TEST(HealpixBase, FaceCoordinatesRoundTrip) {
    for (std::int64_t nside : {1, 2, 8, 3, 6}) {
        for (bool nested : {false, true}) {
            if (nested && (nside & (nside - 1)) != 0) continue;
            const HealpixBase base = base_of(nside, nested);
            std::set<std::int64_t> seen;
            for (std::int64_t pix = 0; pix < base.npix; ++pix) {
                std::int32_t ix, iy, face;
                if (nested)
                    base.nest2xyf(pix, ix, iy, face);
                else
                    base.ring2xyf(pix, ix, iy, face);
                ASSERT_GE(ix, 0);
                ASSERT_LT(ix, nside);
                ASSERT_GE(iy, 0);
                ASSERT_LT(iy, nside);
                ASSERT_GE(face, 0);
                ASSERT_LT(face, 12);
                const std::int64_t back = nested ? base.xyf2nest(ix, iy, face) : base.xyf2ring(ix, iy, face);
                ASSERT_EQ(back, pix) << "nside " << nside << " nested " << nested;
                seen.insert(face * nside * nside + ix * nside + iy);
            }
            EXPECT_EQ(static_cast<std::int64_t>(seen.size()), base.npix);
        }
    }
}

// Rings count from 1 at the north pole. For nside 4, cap ring r holds 4r pixels starting at 2r(r -
// 1), so ring 3 starts at 12 with 12 pixels. Belt rings hold 16, and the southern rings mirror the
// northern ones, so ring 15 ends at pixel 191.
TEST(HealpixBase, RingInfo) {
    const HealpixBase base = base_of(4, false);
    struct Case {
        std::int64_t ring, start, count;
        bool shifted;
    } cases[] = {
        {1, 0, 4, true}, {3, 12, 12, true}, {4, 24, 16, true}, {5, 40, 16, false}, {12, 152, 16, true},
        {13, 168, 12, true}, {15, 188, 4, true},
    };
    for (const Case& c : cases) {
        std::int64_t start, count;
        bool shifted;
        base.ring_info_small(c.ring, start, count, shifted);
        EXPECT_EQ(start, c.start) << c.ring;
        EXPECT_EQ(count, c.count) << c.ring;
        EXPECT_EQ(shifted, c.shifted) << c.ring;
    }
}

// A neighbour slot holding a negative value means there is no neighbour; only the odd slots are
// ever left empty.
TEST(HealpixBase, MissingNeighboursOnlyWhereThreeFacesMeet) {
    for (std::int64_t nside : {1, 2, 4}) {
        for (bool nested : {false, true}) {
            const HealpixBase base = base_of(nside, nested);
            int missing = 0;
            std::array<std::int64_t, 8> nb;
            for (std::int64_t pix = 0; pix < base.npix; ++pix) {
                base.neighbors(pix, nb);
                for (int slot = 0; slot < 8; ++slot) {
                    if (nb[slot] >= 0) continue;
                    ++missing;
                    EXPECT_TRUE(slot == 1 || slot == 3 || slot == 5 || slot == 7) << pix << " slot " << slot;
                }
            }
            // Eight vertices where three faces meet; each of the three pixels
            // around one lacks the neighbour across it.
            EXPECT_EQ(missing, 24) << nside;
        }
    }
}
