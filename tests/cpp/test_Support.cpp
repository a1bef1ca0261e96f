/*
 * Tests the shared support layer: the Error type and the throw site it records, Config defaults
 * and check_config, locale-independent number formatting, the checks on input arrays, the seeded
 * random streams and their draw helpers, and small geometry routines. Many tests build their
 * reference inside the test, with snprintf for format_fixed, an std::mt19937 seeded from a
 * seed_seq for stream, and a hand-written rejection loop for uniform_int, so they pin exact
 * numbers rather than statistical properties. Error messages are captured with message_of and
 * compared as whole strings.
 */
#include "pravol/Reconstruct.hpp"
#include "pravol/Support.hpp"

#include "testing.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <locale>
#include <array>
#include <random>
#include <string>
#include <tuple>
#include <vector>

using namespace pravol;
using namespace pravol_testing;
using namespace pravol::internal;

namespace {


}  // namespace

// PRAVOL_THROW records its call site. The function name is the bare one: "TestBody" rather than a
// qualified name, and "operator()" inside a lambda.
TEST(Error, CarriesThrowSite) {
    try {
        PRAVOL_THROW("boom");
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "boom");
        EXPECT_NE(std::string(e.file).find("test_Support.cpp"), std::string::npos);
        EXPECT_STREQ(e.function, "TestBody");
        EXPECT_GT(e.line, 0u);
    }
    auto lambda = [] { PRAVOL_THROW("inner"); };
    try {
        lambda();
    } catch (const Error& e) {
        EXPECT_STREQ(e.function, "operator()");
    }
}

// Other tests depend on these defaults, for example the minimum of 114 that appears in the
// check_kept messages.
TEST(Config, Defaults) {
    Config c;
    EXPECT_EQ(c.nRealizations, 1u);
    EXPECT_EQ(c.convergence, 0.001);
    EXPECT_EQ(c.seed, 0u);
    EXPECT_EQ(c.cellSize, 4.0);
    EXPECT_TRUE(c.rejectCrossings);
    EXPECT_EQ(c.maxUnobservedPixelsCrossed, 0u);
    EXPECT_EQ(c.verbosity, Verbosity::Normal);
    EXPECT_EQ(c.log, &std::clog);
    EXPECT_EQ(min_objects(), 114u);
}

// A seed of zero makes check_config draw a fresh nonzero seed on every call; a seed that is set is
// returned unchanged.
TEST(CheckConfig, SeedDrawnWhenZero) {
    Config c;
    const auto a = check_config(c), b = check_config(c);
    EXPECT_NE(a, 0u);
    EXPECT_NE(b, 0u);
    EXPECT_NE(a, b);  // a 1-in-2^32 coincidence at worst
    c.seed = 7;
    EXPECT_EQ(check_config(c), 7u);
}

// The checks run in a fixed order: the first case also has an invalid convergence of 2.0, yet it
// reports nRealizations. Convergence bounds are exclusive, so 0 and 1 fail and 0.999999 passes.
// NaN and infinities are printed as "%f" prints them.
TEST(CheckConfig, Messages) {
    struct Case {
        std::uint32_t nRealizations;
        double convergence, cellSize;
        const char* message;
    } cases[] = {
        {0, 2.0, 4.0, "config.nRealizations is zero; at least one realization is required"},
        {1, 1.0, 4.0, "config.convergence is 1.000000; it must lie strictly between 0 and 1"},
        {1, 0.0, 4.0, "config.convergence is 0.000000; it must lie strictly between 0 and 1"},
        {1, kNaN, 4.0, "config.convergence is nan; it must lie strictly between 0 and 1"},
        {1, -kInf, 4.0, "config.convergence is -inf; it must lie strictly between 0 and 1"},
        {1, 0.5, 0.0, "config.cellSize is 0.000000; it must be positive"},
        {1, 0.5, kInf, "config.cellSize is inf; it must be positive"},
        {1, 0.5, kNaN, "config.cellSize is nan; it must be positive"},
        {1, 0.5, -1.5, "config.cellSize is -1.500000; it must be positive"},
    };
    for (const auto& k : cases) {
        Config c;
        // Giving a fixed seed means the returned value can be compared, and no seed is drawn.
        c.seed = 3;
        c.nRealizations = k.nRealizations;
        c.convergence = k.convergence;
        c.cellSize = k.cellSize;
        EXPECT_EQ(message_of([&] { check_config(c); }), k.message);
    }
    Config ok;
    ok.seed = 3;
    ok.convergence = 0.999999;
    EXPECT_EQ(check_config(ok), 3u);
}

TEST(FormatFixed, IndependentOfLocale) {
    // A decimal-comma locale must not change the messages; skip if none is installed.
    const char* names[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8"};
    const char* set = nullptr;
    for (const char* name : names)
        if ((set = std::setlocale(LC_ALL, name)) != nullptr) break;
    if (set == nullptr) GTEST_SKIP() << "no decimal-comma locale installed";
    // The C++ global locale is set as well as the C one, since stream formatting follows it. If it
    // cannot be built, the test goes on with the C locale alone.
    try {
        std::locale::global(std::locale(set));
    } catch (...) {
    }
    EXPECT_EQ(format_fixed(1.5), "1.500000");
    EXPECT_EQ(message_of([] {
                  Config c;
                  c.convergence = 2.25;
                  check_config(c);
              }),
              "config.convergence is 2.250000; it must lie strictly between 0 and 1");
    // Both locales are restored so that later tests run under "C".
    std::setlocale(LC_ALL, "C");
    std::locale::global(std::locale::classic());
}

// format_fixed matches "%f" up to the largest double below 1e21 and matches "%e" from 1e21 on, so
// the two loops meet exactly at that boundary.
TEST(FormatFixed, AsPrintf) {
    const double below = std::nextafter(1e21, 0.0);
    for (double v : {0.0, -0.0, 1e-7, 5e-7, 123456789.125, -2.5, 0.0000005, 9223372036854775808.0, below, -below, kInf,
                     -kInf, kNaN}) {
        // 512 bytes are enough for the first loop, because below 1e21 the integer part has at most
        // 21 digits, followed by six decimals.
        char buf[512];
        std::snprintf(buf, sizeof buf, "%f", v);
        EXPECT_EQ(format_fixed(v), buf) << v;
    }
    // From 1e21 on, where "%f" would write up to 309 digits.
    for (double v : {1e21, -1e21, 1e300, -1.7e308, std::numeric_limits<double>::max()}) {
        char buf[512];
        std::snprintf(buf, sizeof buf, "%e", v);
        EXPECT_EQ(format_fixed(v), buf) << v;
    }
}

// An empty array is allowed only when the flag is true, and then 0 objects are returned. The
// length must be a multiple of three before finiteness is checked. Entry 4 maps to object 4 / 3 =
// 1, component 4 % 3 = 1. Six values give 6 / 3 = 2 objects.
TEST(CheckCoordinates, Rules) {
    EXPECT_EQ(check_coordinates({}, "the tracer array", true), 0u);
    EXPECT_EQ(message_of([] { check_coordinates({}, "the tracer array", false); }), "the tracer array is empty");
    EXPECT_EQ(message_of([] { check_coordinates({1, 2, 3, 4, kNaN, 6, 7}, "the tracer array", false); }),
              "the tracer array holds 7 entries, which is not a multiple of three");
    EXPECT_EQ(message_of([] { check_coordinates({1, 2, 3, 4, kNaN, 6}, "the tracer array", false); }),
              "the tracer array holds a non-finite value at entry 4 (object 1, component 1)");
    EXPECT_EQ(check_coordinates({1, 2, 3, 4, 5, 6}, "x", false), 2u);
}

// Declinations of exactly +pi/2 and -pi/2 are accepted. The next double above pi/2 is refused,
// even though its six-decimal print reads like pi/2. The infinite value is reported as non-finite,
// not as out of range, so finiteness is checked first.
TEST(CheckSky, Declination) {
    const double half = 1.5707963267948966;
    EXPECT_EQ(check_sky({0.0, half, 1.0, 7.0, -half, 2.0}, "the sky array", false), 2u);
    const double above = std::nextafter(half, 2.0);
    EXPECT_EQ(message_of([&] { check_sky({0.0, 0.0, 1.0, 0.0, above, 1.0}, "the sky array", false); }),
              "the sky array holds a declination of 1.570796 at object 1, outside [-pi/2, pi/2]");
    EXPECT_EQ(message_of([&] { check_sky({0.0, kInf, 1.0}, "the sky array", false); }),
              "the sky array holds a non-finite value at entry 1 (object 0, component 1)");
}

// A ratio of 1000 / 500 = 2 is below the 3 realizations requested, and 500 x 3 = 1500 randoms are
// needed. Exactly 1500 passes, and 0 randoms for 0 tracers passes without any ratio being
// reported.
TEST(CheckRandomSupply, Ratio) {
    EXPECT_EQ(message_of([] { check_random_supply(1000, 500, 3); }),
              "the randoms are not dense enough: 1000 randoms for 500 tracers is a ratio of 2.000000, below the 3 "
              "realizations requested; 1500 randoms are needed");
    EXPECT_NO_THROW(check_random_supply(1500, 500, 3));
    EXPECT_NO_THROW(check_random_supply(0, 0, 3));
}

// Any change to how stream mixes its keys into the seed shows up here as a mismatch on the very
// first draw, which keeps the seeded results reproducible across builds.
TEST(Streams, GoldenSeedWords) {
    // stream(1, 0, RandomShuffle) is seeded from the words 0x7e20116f, 0x114aea39.
    std::seed_seq expected{0x7e20116fu, 0x114aea39u};
    std::mt19937 reference(expected);
    auto g = stream(1, 0, Stream::RandomShuffle);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(g(), reference());
}

// Draws from a std::mt19937 taken by value, so each call starts from a fresh copy of the stream.
// Changing any one of the three keys must change the first three draws; the same keys must repeat
// them.
TEST(Streams, EveryKeyMatters) {
    auto first = [](std::mt19937 g) {
        std::vector<std::uint32_t> draws(3);
        for (auto& d : draws) d = static_cast<std::uint32_t>(g());
        return draws;
    };
    const auto base = first(stream(5, 2, Stream::Swaps));
    EXPECT_EQ(base, first(stream(5, 2, Stream::Swaps)));
    EXPECT_NE(base, first(stream(6, 2, Stream::Swaps)));
    EXPECT_NE(base, first(stream(5, 3, Stream::Swaps)));
    EXPECT_NE(base, first(stream(5, 2, Stream::InitialMatching)));
}

// 3000 draws run past the 624-word state of mt19937 several times, so the comparison covers state
// refills. Checking uniform_int on both shows that it accepts either generator type and consumes
// both in step.
TEST(Streams, FastStreamGivesTheNumbersOfStream) {
    // Several refills of the state, for keys of every purpose and large words.
    for (const auto& [seed, index, purpose] : std::vector<std::tuple<std::uint32_t, std::uint32_t, Stream>>{
             {1, 0, Stream::RandomShuffle}, {7, 3, Stream::DrawnRandoms}, {0xffffffffu, 0xfffffffeu, Stream::Swaps},
             {20261215, 1, Stream::InitialMatching}}) {
        std::mt19937 reference = stream(seed, index, purpose);
        FastStream fast(seed, index, purpose);
        for (int i = 0; i < 3000; ++i) ASSERT_EQ(fast(), reference()) << seed << " " << index << ", draw " << i;
        for (int i = 0; i < 1000; ++i) ASSERT_EQ(uniform_int(fast, 113), uniform_int(reference, 113));
    }
}

// A bound of 0 returns 0 without drawing, a bound of 1 returns 0 after exactly one draw, and the
// results stay below the bound.
TEST(Streams, UniformIntDraws) {
    std::mt19937 g(42), h(42);
    EXPECT_EQ(uniform_int(g, 0), 0u);
    EXPECT_EQ(g(), h());  // a bound of 0 consumes nothing
    h();
    for (int i = 0; i < 10000; ++i) ASSERT_LT(uniform_int(g, 113), 113u);
    std::mt19937 a(5), b(5);
    EXPECT_EQ(uniform_int(a, 1), 0u);
    b();
    EXPECT_EQ(a(), b());  // a bound of 1 consumes exactly one draw
}

TEST(Streams, UniformIntRejectsBiasedDraw) {
    // A bound of 2^31 + 1 rejects the low words below 2^31 - 1: find a draw that is rejected.
    const std::uint32_t n = 0x80000001u;
    // h replays the multiply-and-shift method by hand from the same seed: the high 32 bits of x *
    // n are the result, and a low word below 2^32 mod n = 2^31 - 1 is rejected and redrawn.
    std::mt19937 g(1), h(1);
    bool sawRejection = false;
    // g and h consume the same words in each iteration, so they stay in step. Roughly half of the
    // low words fall below the threshold, so 200 tries all but ensure that a rejection is seen.
    for (int i = 0; i < 200 && !sawRejection; ++i) {
        const std::uint32_t x = h();
        const std::uint64_t m = std::uint64_t(x) * n;
        if (std::uint32_t(m) < 0x7fffffffu) {
            sawRejection = true;
            std::uint64_t m2;
            do m2 = std::uint64_t(h()) * n;
            while (std::uint32_t(m2) < 0x7fffffffu);
            EXPECT_EQ(uniform_int(g, n), std::uint32_t(m2 >> 32));
        } else {
            EXPECT_EQ(uniform_int(g, n), std::uint32_t(m >> 32));
        }
    }
    EXPECT_TRUE(sawRejection);
}

// The reference builds 53 random bits: the top 27 bits of one draw (>> 5) times 2^26, plus the top
// 26 bits of the next (>> 6), divided by 2^53, which gives u in [0, 1). Two draws are taken even
// when lo equals hi, which keeps the streams aligned.
TEST(Streams, UniformReal) {
    std::mt19937 g(9), h(9);
    EXPECT_EQ(uniform_real(g, 2.5, 2.5), 2.5);
    h();
    h();
    EXPECT_EQ(g(), h());  // lo = hi still consumes two draws
    for (int i = 0; i < 1000; ++i) {
        const std::uint32_t a = h() >> 5, b = h() >> 6;
        const double u = (double(a) * 67108864.0 + double(b)) / 9007199254740992.0;
        ASSERT_EQ(uniform_real(g, -1.0, 3.0), -1.0 + (3.0 - -1.0) * u);
    }
}

// A grid of 10 points per axis spanning 10 units gives exactly 1.0. A box of zero volume, from a
// single point or from points all in the plane z = 0, gives 0.
TEST(Geometry, BoundingBoxSeparation) {
    std::vector<double> grid;
    for (int i = 0; i < 10; ++i)
        for (int j = 0; j < 10; ++j)
            for (int k = 0; k < 10; ++k) grid.insert(grid.end(), {i * 10.0 / 9, j * 10.0 / 9, k * 10.0 / 9});
    EXPECT_EQ(bounding_box_separation(grid), 1.0);
    EXPECT_EQ(bounding_box_separation({1, 2, 3}), 0.0);
    EXPECT_EQ(bounding_box_separation({0, 0, 0, 1, 1, 0, 2, 5, 0}), 0.0);
}

// Right ascension 0 lies on the x axis. At pi/2, x is the double cosine of pi/2, a residue of
// about 6.1e-17 rather than 0. The origin maps to all zeros, and the point on the negative z axis
// maps to declination -pi/2.
TEST(Geometry, CartesianAndSky) {
    double x, y, z, ra, dec, d;
    to_cartesian(0, 0, 3, x, y, z);
    EXPECT_EQ(x, 3.0);
    EXPECT_EQ(y, 0.0);
    EXPECT_EQ(z, 0.0);
    to_cartesian(1.5707963267948966, 0, 1, x, y, z);
    EXPECT_EQ(y, 1.0);
    EXPECT_NE(x, 0.0);
    EXPECT_NEAR(x, 6.123233995736766e-17, 1e-30);
    to_sky(0, 0, 0, ra, dec, d);
    EXPECT_EQ(ra, 0.0);
    EXPECT_EQ(dec, 0.0);
    EXPECT_EQ(d, 0.0);
    to_sky(0, 0, -5, ra, dec, d);
    EXPECT_EQ(ra, 0.0);
    EXPECT_EQ(dec, -1.5707963267948966);
    EXPECT_EQ(d, 5.0);
    // y = -1e-300 gives atan2 a tiny negative angle, which normalizes to exactly 2*pi; fold_ra
    // then maps that to 0. The loop checks that a round trip through Cartesian coordinates holds
    // to 1e-14.
    to_sky(1.0, -1e-300, 0.0, ra, dec, d);
    EXPECT_EQ(ra, 6.283185307179586);
    EXPECT_EQ(fold_ra(ra), 0.0);
    for (double r : {0.3, 2.0, 4.0, 6.0})
        for (double de : {-1.2, 0.0, 0.7}) {
            to_cartesian(r, de, 100.0, x, y, z);
            to_sky(x, y, z, ra, dec, d);
            EXPECT_NEAR(ra, r, 1e-14);
            EXPECT_NEAR(dec, de, 1e-14);
            EXPECT_NEAR(d, 100.0, 1e-12);
        }
}

// normalize_ra may return exactly 2*pi, as it does for -1e-300. fold_ra maps 2*pi and -0.0 to
// +0.0. Both functions return NaN for infinite or NaN input.
TEST(Geometry, RightAscensionTurns) {
    const double twoPi = 6.283185307179586;
    EXPECT_EQ(normalize_ra(-0.5), twoPi - 0.5);
    EXPECT_EQ(normalize_ra(7.0), 7.0 - twoPi);
    EXPECT_TRUE(std::isnan(normalize_ra(kInf)));
    EXPECT_EQ(normalize_ra(-1e-300), twoPi);
    EXPECT_FALSE(std::signbit(fold_ra(-0.0)));
    EXPECT_EQ(fold_ra(-0.0), 0.0);
    EXPECT_EQ(fold_ra(twoPi), 0.0);
    EXPECT_EQ(fold_ra(-1e-300), 0.0);
    EXPECT_TRUE(std::isnan(fold_ra(kNaN)));
}

// The profile is linear between nodes: 1.5 gives 30. Beyond the last node it extends the last
// segment, so 3 gives 40 + 20 = 60. Below the first node it gives 0, NaN stays NaN, and a single
// node gives a constant.
TEST(Geometry, ProfileAt) {
    const std::vector<double> nodes{0, 1, 2}, values{10, 20, 40};
    EXPECT_EQ(profile_at(nodes, values, 1.0), 20.0);
    EXPECT_EQ(profile_at(nodes, values, 1.5), 30.0);
    EXPECT_EQ(profile_at(nodes, values, 3.0), 60.0);
    EXPECT_EQ(profile_at(nodes, values, -1.0), 0.0);
    EXPECT_TRUE(std::isnan(profile_at(nodes, values, kNaN)));
    EXPECT_EQ(profile_at({5.0}, {7.0}, 100.0), 7.0);
}

// Empty optional arrays pass. Filled ones must match nObjects: 9 tracer values are accepted for 3
// objects, while 6 lagrangian values are refused. Once outsideMask also has a wrong size, it is
// reported even though lagrangian is still wrong, so outsideMask is checked before lagrangian.
TEST(CheckFlags, OptionalArraySizes) {
    Result r;
    r.nObjects = 3;
    EXPECT_NO_THROW(check_flags(r));
    r.outsideRedshiftCut.assign(3, 0);
    r.tracers.assign(9, 0.0);
    r.lagrangian.assign(6, 0.0);
    EXPECT_EQ(message_of([&] { check_flags(r); }), "the result is malformed: lagrangian holds 6 entries for 3 objects");
    r.outsideMask.assign(2, 0);
    EXPECT_EQ(message_of([&] { check_flags(r); }), "the result is malformed: outsideMask holds 2 entries for 3 objects");
}
