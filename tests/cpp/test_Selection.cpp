/*
 * Tests the checks and the report of the selection step: check_cut refuses a NaN bound or a lower
 * bound above the upper, check_kept refuses a selection that keeps too few tracers or randoms, and
 * SelectionCounts::message renders the kept and dropped counts line by line. Failures are captured
 * with failure_of, whose message and function fields let each test pin both the exact text and the
 * name of the function that threw it.
 */
#include "pravol/Lightcone.hpp"
#include "pravol/Support.hpp"

#include "testing.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

using namespace pravol;
using namespace pravol_testing;

namespace {

// Sets only the mask flag and the two totals; every other count keeps its default, so each test
// below fills in just the fields its message needs.
SelectionCounts counts_with(bool mask, std::uint64_t tracers, std::uint64_t randoms) {
    SelectionCounts c;
    c.maskApplied = mask;
    c.tracers = tracers;
    c.randoms = randoms;
    return c;
}

}  // namespace

TEST(Selection, CheckCut) {
    // Both bound positions are tried because either NaN gives the same message.
    EXPECT_EQ(failure_of([] { internal::check_cut({kNaN, 1.0}); }).message, "a bound of the redshift cut is NaN");
    EXPECT_EQ(failure_of([] { internal::check_cut({0.1, kNaN}); }).message, "a bound of the redshift cut is NaN");
    const Failure reversed = failure_of([] { internal::check_cut({0.8, 0.2}); });
    // Bounds are printed with six decimals, as by "%f", here as in check_kept.
    EXPECT_EQ(reversed.message, "the redshift cut is [0.800000, 0.200000]; its lower bound exceeds the upper one");
    EXPECT_EQ(reversed.function, "check_cut");
    // Equal bounds and infinite bounds are accepted; among these cases only NaN and a lower bound
    // above the upper one are refused.
    EXPECT_NO_THROW(internal::check_cut({0.5, 0.5}));
    EXPECT_NO_THROW(internal::check_cut({-kInf, kInf}));
    EXPECT_NO_THROW(internal::check_cut({-kInf, 0.5}));
}

TEST(Selection, CheckKept) {
    const RedshiftCut cut{0.2, 0.8};
    // A default RedshiftCut acts as no cut here: with the mask applied, the "mask without a cut"
    // message names only the mask.
    const RedshiftCut none;
    struct Case {
        const char* what;
        SelectionCounts counts;
        RedshiftCut cut;
        std::size_t keptT, keptR;
        std::uint32_t realizations;
        std::string message;
    };
    // Worked numbers: 113 tracers against the minimum of 114 fails, and the dropped count is the
    // total less the kept, 500 - 113 = 387. Randoms must reach keptT times realizations: 114 x 2 =
    // 228, so 227 fails, and 300 x 1 = 300, so 299 fails. The tracer check runs first, because the
    // "mask and cut" case keeps enough tracers and is refused on its randoms.
    const Case cases[] = {
        {"113 tracers, cut only", counts_with(false, 500, 2000), cut, 113, 2000, 1,
         "the redshift cut [0.200000, 0.800000] keeps 113 of 500 tracers (387 dropped); at least 114 are required"},
        {"too few randoms for two realizations", counts_with(false, 500, 2000), cut, 114, 227, 2,
         "the redshift cut [0.200000, 0.800000] keeps 227 of 2000 randoms (1773 dropped), for 114 tracers kept; 2 "
         "realizations need 228"},
        {"mask without a cut", counts_with(true, 500, 2000), none, 100, 2000, 1,
         "the mask keeps 100 of 500 tracers (400 dropped); at least 114 are required"},
        {"mask and cut", counts_with(true, 500, 2000), cut, 300, 299, 1,
         "the redshift cut [0.200000, 0.800000] and the mask keeps 299 of 2000 randoms (1701 dropped), for 300 "
         "tracers kept; 1 realizations need 300"},
        {"mask and a one-sided cut", counts_with(true, 500, 2000), RedshiftCut{-kInf, 0.5}, 10, 2000, 1,
         "the redshift cut [-inf, 0.500000] and the mask keeps 10 of 500 tracers (490 dropped); at least 114 are "
         "required"},
    };
    for (const Case& c : cases) {
        const Failure f = failure_of([&] { internal::check_kept(c.counts, c.cut, c.keptT, c.keptR, c.realizations); });
        EXPECT_EQ(f.message, c.message) << c.what;
        EXPECT_EQ(f.function, "check_kept") << c.what;
    }
    // The exact boundary passes: 114 tracers and 114 x 2 = 228 randoms for two realizations.
    EXPECT_NO_THROW(internal::check_kept(counts_with(false, 500, 2000), cut, 114, 228, 2));
}

TEST(Selection, Message) {
    // Kept counts the overlap once: 10000 - (700 + 400 - 100) = 9000 tracers and 30000 - (2000 +
    // 1000 - 300) = 27300 randoms.
    SelectionCounts both = counts_with(true, 10000, 30000);
    both.redshiftCut = RedshiftCut{0.2, 0.8};
    both.tracersOutsideRedshiftCut = 700;
    both.tracersOutsideMask = 400;
    both.tracersOutsideBoth = 100;
    both.randomsOutsideRedshiftCut = 2000;
    both.randomsOutsideMask = 1000;
    both.randomsOutsideBoth = 300;
    EXPECT_EQ(both.message(),
              "pravol: kept 9000 of 10000 tracers: 700 outside the redshift cut [0.2, 0.8], 400 outside the mask "
              "(100 outside both)\n"
              "pravol: kept 27300 of 30000 randoms: 2000 outside the redshift cut [0.2, 0.8], 1000 outside the mask "
              "(300 outside both)\n");

    // Here the bounds are printed in short form (1e-07, -inf), unlike the six decimals of
    // check_cut. The randoms line is written even when none were dropped.
    SelectionCounts cutOnly = counts_with(false, 500, 1500);
    cutOnly.redshiftCut = RedshiftCut{-kInf, 1e-7};
    cutOnly.tracersOutsideRedshiftCut = 5;
    EXPECT_EQ(cutOnly.message(),
              "pravol: kept 495 of 500 tracers: 5 outside the redshift cut [-inf, 1e-07]\n"
              "pravol: kept 1500 of 1500 randoms: 0 outside the redshift cut [-inf, 1e-07]\n");

    // With only the mask, neither line names a redshift cut. A third line on displacements appears
    // once displacements are counted.
    SelectionCounts maskOnly = counts_with(true, 500, 1500);
    maskOnly.randomsOutsideMask = 15;
    maskOnly.maxUnobservedPixelsCrossed = 2;
    maskOnly.displacements = 1000;
    maskOnly.displacementsCrossingMask = 17;
    EXPECT_EQ(maskOnly.message(),
              "pravol: kept 500 of 500 tracers: 0 outside the mask\n"
              "pravol: kept 1485 of 1500 randoms: 15 outside the mask\n"
              "pravol: rejected 17 of 1000 displacements crossing more than 2 unobserved pixels\n");

    // Default counts give no text at all, but the displacement line is still written alone when
    // only its counts are set, and a limit of 0 is printed.
    EXPECT_EQ(SelectionCounts().message(), "");
    SelectionCounts filterOnly;
    filterOnly.maxUnobservedPixelsCrossed = 0;
    filterOnly.displacements = 20;
    filterOnly.displacementsCrossingMask = 3;
    EXPECT_EQ(filterOnly.message(), "pravol: rejected 3 of 20 displacements crossing more than 0 unobserved pixels\n");
}
