// Masks in memory and from files, and the mask-crossing rejection. The file
// layouts written by healpy and astropy, and the arc walk against densely
// sampled great circles, are compared in tests/python.
#include "pravol/Fits.hpp"
#include "pravol/Mask.hpp"
#include "pravol/Reconstruct.hpp"

#include "testing.hpp"

#include <fitsio.h>
#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <iterator>
#include <limits>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using pravol::Error;
using pravol::Mask;
using pravol::PixelOrdering;
using pravol::Result;
using pravol::internal::Vec3;
using pravol_testing::message_of;

// ---------------------------------------------------------------------------
// An allocation that fails on request, to make the crossing filter fail
// part-way: while armed, the countdown-th allocation of 8 bytes throws.

namespace {
std::atomic<int> failing_allocation{0};
}  // namespace

// Replaces global allocation for the whole test binary. While the counter is positive, each 8-byte
// request decrements it, and the request that takes it from 1 to 0 throws. With the counter at 3,
// the first two 8-byte allocations succeed and the third throws. A size of 0 is raised to 1 so
// that malloc's possible null return for zero bytes does not turn into a spurious bad_alloc.
void* operator new(std::size_t size) {
    if (size == 8 && failing_allocation.load() > 0 && failing_allocation.fetch_sub(1) == 1) throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// Both deletes must free, because the replaced new hands out memory from malloc; the sized form is
// the one the library may call for sized deallocation.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

const double pi = 3.141592653589793;

// Unit vector for a right ascension and declination in radians; dec = pi/2 gives (0, 0, 1) up to
// rounding, whatever ra is.
Vec3 direction(double ra, double dec) {
    return {std::cos(dec) * std::cos(ra), std::cos(dec) * std::sin(ra), std::sin(dec)};
}

// Asks the mask's own geometry for the pixel, so the index follows that mask's NSIDE and ordering;
// a hole placed with it in a Ring mask of the same NSIDE lands on the right pixel.
std::int64_t pixel_of(const Mask& mask, double ra, double dec) {
    return pravol::internal::vec2pix(mask.impl->pixels.geometry, direction(ra, dec));
}

// A file with an empty primary HDU and a table of 1024 doubles a row.
std::string write_map(const std::string& name, const std::vector<double>& values, long nside, const char* ordering) {
    // Any earlier file of the same name is removed first so that creating the file does not meet
    // an old copy.
    const std::string path = (std::filesystem::temp_directory_path() / name).string();
    std::remove(path.c_str());
    fitsfile* f = nullptr;
    int status = 0;
    // Each row holds 1024 doubles, so the row count is values.size() / 1024 and the callers pass
    // multiples of 1024.
    char ttype[] = "SIGNAL", tform[] = "1024D";
    char* types[] = {ttype};
    char* forms[] = {tform};
    ffdkinit(&f, path.c_str(), &status);
    // BITPIX 8 with no axes makes the empty primary HDU; the map goes in the following binary
    // table extension.
    ffcrim(f, 8, 0, nullptr, &status);
    ffcrtb(f, BINARY_TBL, static_cast<LONGLONG>(values.size() / 1024), 1, types, forms, nullptr, "MAP", &status);
    // A non-positive nside or a null ordering leaves that keyword out, which the layout-refusal
    // tests use.
    if (nside > 0) ffpky(f, TLONG, "NSIDE", &nside, nullptr, &status);
    if (ordering) ffpky(f, TSTRING, "ORDERING", const_cast<char*>(ordering), nullptr, &status);
    // All values are written as one run from row 1, element 1, and fill the rows one after
    // another.
    ffpcl(f, TDOUBLE, 1, 1, 1, static_cast<LONGLONG>(values.size()), const_cast<double*>(values.data()), &status);
    ffclos(f, &status);
    // cfitsio routines do nothing when entered with a nonzero status, so one check at the end
    // covers every call above.
    EXPECT_EQ(status, 0);
    return path;
}

std::vector<double> pattern(std::size_t n) {
    std::vector<double> values(n);
    // Cycles -1, 0, 1, 2, 3; only positive values count as observed (see MapInMemory), so three in
    // five pixels are observed.
    for (std::size_t i = 0; i < n; ++i) values[i] = static_cast<double>(i % 5) - 1.0;  // -1, 0, 1, 2, 3
    return values;
}

}  // namespace

// ---------------------------------------------------------------------------
// Maps in memory

TEST(Mask, MapInMemory) {
    // 12 values give NSIDE 1. Only pixel 0 (1.0) and pixel 5 (1e-300) are positive; -1, NaN and 0
    // stay unobserved, hence nObserved 2.
    std::vector<double> values(12, 0.0);
    values[0] = 1.0;
    values[5] = 1e-300;
    values[6] = -1.0;
    values[7] = std::numeric_limits<double>::quiet_NaN();
    const Mask mask(values, PixelOrdering::Ring);
    EXPECT_EQ(mask.nside(), 1u);
    EXPECT_EQ(mask.impl->pixels.nObserved, 2);
    // Two of twelve equal pixels of the full sky's 41252.96 square degrees.
    EXPECT_EQ(mask.skyAreaDeg2(), (2.0 * 41252.96124941927) / 12.0);
    // The north pole lies in RING pixel 0 and on the 4th quadrant's edge of pixel 3.
    EXPECT_TRUE(mask.allows(0.1, pi / 2));
    // Adding 2*pi to ra must reach the same observed north-cap pixel as ra 0.1.
    EXPECT_TRUE(mask.allows(0.1 + 2 * pi, 1.2));
    // ra 2.0 at dec 1.2 falls in another north-cap pixel, one left at 0.
    EXPECT_FALSE(mask.allows(2.0, 1.2));
    // Copies share the pixels.
    const Mask copy = mask;
    // Copying a Mask copies the shared pointer, not the pixel arrays.
    EXPECT_EQ(copy.impl.get(), mask.impl.get());
}

TEST(Mask, MapRefusals) {
    const std::vector<double> v108(108, 1.0), v13(13, 1.0);
    struct Case {
        std::function<void()> build;
        std::string message;
        std::string function;
    } cases[] = {
        {[&] { Mask(v108.data(), 108, static_cast<PixelOrdering>(2)); },
         "the pixel ordering is neither PixelOrdering::Ring nor PixelOrdering::Nested", "Mask"},
        {[&] { Mask(v108.data(), 0, PixelOrdering::Ring); },
         "the map is empty; a full-sky Healpix map holds 12 * NSIDE^2 values", "Mask"},
        {[&] { Mask(nullptr, 12, PixelOrdering::Ring); }, "the map of 12 values is given as a null pointer", "Mask"},
        {[&] { Mask(v13, PixelOrdering::Ring); },
         "the map of 13 values is not 12 * NSIDE^2 for any integer NSIDE: it implies NSIDE = 1.040833; a full-sky "
         "Healpix map holds 12 * NSIDE^2 values",
         "Mask"},
        {[&] { Mask(v108, PixelOrdering::Nested); },
         "the map of 108 values is in NESTED ordering with NSIDE = 3, which is not a power of 2; the NESTED scheme "
         "needs one",
         "check_nside"},
    };
    // Each case must throw with exactly this text, and message_of also reports the name of the
    // function that raised it.
    for (const Case& c : cases) {
        std::string function;
        EXPECT_EQ(message_of(c.build, &function), c.message);
        EXPECT_EQ(function, c.function) << c.message;
    }
    // 108 = 12 * 3^2 is accepted in RING ordering; only NESTED needs NSIDE to be a power of 2.
    EXPECT_EQ(Mask(v108, PixelOrdering::Ring).nside(), 3u);
    // One above 2^29 = 536870912, the largest NSIDE accepted.
    EXPECT_EQ(message_of([] { pravol::internal::check_nside(536870913, false, "the map"); }),
              "the map has NSIDE = 536870913; NSIDE must lie in [1, 536870912], 2^29 being Healpix's limit");
}

TEST(Mask, AllowsRefusals) {
    const Mask mask(std::vector<double>(12, 1.0), PixelOrdering::Ring);
    std::string function;
    EXPECT_EQ(message_of([&] { mask.allows(0.0, 1.6); }, &function),
              "the declination is 1.600000 radians; it must lie in [-pi/2, pi/2]");
    EXPECT_EQ(function, "allows");
    EXPECT_EQ(message_of([&] { mask.allows(std::nan(""), 0.0); }), "the right ascension is nan; it must be finite");
    EXPECT_EQ(message_of([&] { mask.allows(0.0, std::nan("")); }),
              "the declination is nan radians; it must lie in [-pi/2, pi/2]");
    // The bounds are inclusive: exactly -pi/2 is accepted.
    EXPECT_TRUE(mask.allows(0.0, -pi / 2));
}

// ---------------------------------------------------------------------------
// Files

TEST(Mask, FileEqualsTheMapInMemory) {
    // 12 * 32^2 = 12288 values, which make 12 rows of 1024.
    const std::vector<double> values = pattern(12 * 32 * 32);
    // ORDERING in any letter case, the blanks around it left out, as healpy reads it.
    const std::pair<const char*, bool> orderings[] = {{"RING", false},    {"NESTED", true},  {"ring", false},
                                                      {"nested", true},   {"  NESTED", true}, {"  Ring", false},
                                                      {"Nest", true}};
    // Each ordering gets its own file, named by its index, so no case reads another's data.
    for (std::size_t k = 0; k < std::size(orderings); ++k) {
        const auto& [ordering, nested] = orderings[k];
        const std::string path = write_map("pravol_mask_" + std::to_string(k) + ".fits", values, 32, ordering);
        const Mask file(path);
        const Mask memory(values, nested ? PixelOrdering::Nested : PixelOrdering::Ring);
        EXPECT_EQ(file.nside(), 32u);
        EXPECT_EQ(file.impl->pixels.geometry.nested, nested) << ordering;
        // The file must yield the same observed flags and count as the same values given in memory
        // with the matching ordering.
        EXPECT_EQ(file.impl->pixels.observed, memory.impl->pixels.observed);
        EXPECT_EQ(file.impl->pixels.nObserved, memory.impl->pixels.nObserved);
        std::remove(path.c_str());
    }
}

TEST(Mask, FileFailuresCarryTheLibraryText) {
    const std::string path = (std::filesystem::temp_directory_path() / "pravol_no_such_mask.fits").string();
    std::string function;
    // Braces make a temporary; with parentheses, Mask(path); would declare a variable named path.
    const std::string message = message_of([&] { Mask{path}; }, &function);
    // rfind from position 0 returns 0 only when the message begins with this prefix.
    EXPECT_EQ(message.rfind("cannot open the mask file " + path + ": ", 0), 0u) << message;
    EXPECT_NE(message.find(" (cfitsio status 104)"), std::string::npos) << message;
    // The open failure is raised from a call operator rather than from Mask itself, unlike the
    // layout refusal below.
    EXPECT_EQ(function, "operator()");
    // A layout refusal names the reader.
    const std::string bad = write_map("pravol_mask_bad.fits", pattern(13 * 1024), 0, nullptr);
    EXPECT_EQ(message_of([&] { Mask{bad}; }, &function),
              "the mask file " + bad + " holds 13312 pixels over 13 rows of 1024, which is not 12 * NSIDE^2 for "
              "NSIDE = 33; it is not a Healpix map in the expected layout");
    EXPECT_EQ(function, "Mask");
    std::remove(bad.c_str());
}

TEST(Mask, ReaderHoldsTheFitsMutexAndReleasesItOnFailure) {
    const std::string path = write_map("pravol_mask_mutex.fits", pattern(3072), 16, "RING");
    const std::string missing = path + ".absent";
    {
        // While the test thread holds fits_mutex, the reader on the other thread has to wait.
        std::unique_lock<std::mutex> held(pravol::internal::fits_mutex);
        auto reading = std::async(std::launch::async, [&] { return Mask(path).nside(); });
        // The read waits for another FITS operation of the process.
        EXPECT_EQ(reading.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
        held.unlock();
        // Once the mutex is released the read completes; 3072 = 12 * 16^2 gives NSIDE 16.
        EXPECT_EQ(reading.get(), 16u);
    }
    // Failures at the open, at a layout check and at a keyword leave the mutex free.
    const std::string bad = write_map("pravol_mask_mutex_bad.fits", pattern(5 * 1024), 0, nullptr);
    for (const std::string& p : {missing, bad}) {
        EXPECT_THROW(Mask{p}, Error);
        // try_lock succeeds only if the failed read released the mutex; ASSERT stops the test
        // rather than leave later steps waiting on it.
        ASSERT_TRUE(pravol::internal::fits_mutex.try_lock()) << p;
        pravol::internal::fits_mutex.unlock();
    }
    std::remove(path.c_str());
    std::remove(bad.c_str());
}

// ---------------------------------------------------------------------------
// Mask-crossing rejection

namespace {

// One realization per arc: tracer at distance 100 in direction (ra0, dec0),
// random at distance 150 in direction (ra1, dec1).
Result arcs_result(const std::vector<std::array<double, 4>>& arcs, std::uint32_t realizations = 1) {
    // Displacement and matchedRandom are laid out realization by realization: entry k = r * n + i
    // holds object i in realization r, three coordinates each. Each displacement is random minus
    // tracer, so the tracer is matchedRandom - displacement. Every entry starts valid, and no
    // object is outside the cut or the mask.
    Result result;
    result.geometry = pravol::Geometry::Lightcone;
    result.nObjects = arcs.size();
    result.nRealizations = realizations;
    const std::size_t n = arcs.size();
    result.tracers.resize(3 * n);
    result.displacement.resize(3 * n * realizations);
    result.matchedRandom.resize(3 * n * realizations);
    result.valid.assign(n * realizations, 1);
    result.outsideRedshiftCut.assign(n, 0);
    result.outsideMask.assign(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const Vec3 t = direction(arcs[i][0], arcs[i][1]), m = direction(arcs[i][2], arcs[i][3]);
        result.tracers[3 * i] = 100 * t.x;
        result.tracers[3 * i + 1] = 100 * t.y;
        result.tracers[3 * i + 2] = 100 * t.z;
        for (std::uint32_t r = 0; r < realizations; ++r) {
            const std::size_t k = r * n + i;
            const double mv[3] = {150 * m.x, 150 * m.y, 150 * m.z};
            for (int c = 0; c < 3; ++c) {
                result.matchedRandom[3 * k + c] = mv[c];
                result.displacement[3 * k + c] = mv[c] - result.tracers[3 * i + c];
            }
        }
    }
    // summarize sizes and fills the per-object arrays (validRealizations, meanDisplacement,
    // lagrangian) that the filter later rewrites and that the tests below read.
    pravol::internal::summarize(result);
    return result;
}

Mask sky_with_holes(std::int64_t nside, const std::vector<std::int64_t>& holes) {
    // Every pixel starts observed; each hole index is a RING index at this nside and is set to 0.
    std::vector<double> values(12 * nside * nside, 1.0);
    for (std::int64_t h : holes) values[h] = 0.0;
    return Mask(values, PixelOrdering::Ring);
}

}  // namespace

TEST(MaskCrossings, TheWalkCountsTheUnobservedPixelsBetweenTheEnds) {
    const std::int64_t nside = 16;
    const Mask open = sky_with_holes(nside, {});
    // Pixel width at NSIDE 16 is about 0.064 rad; an arc of 0.4 rad along the equator.
    const std::int64_t mid = pixel_of(open, 0.5, 0.0), end = pixel_of(open, 0.7, 0.0);
    // The third hole, at (2.0, 0.5), lies off every arc below and must never be counted.
    const Mask holed = sky_with_holes(nside, {mid, end, pixel_of(open, 2.0, 0.5)});
    std::vector<std::int64_t> collected;
    const auto& pixels = holed.impl->pixels;
    EXPECT_EQ(pravol::internal::arc_unobserved_pixels(pixels, direction(0.3, 0.0), direction(0.7, 0.0), 5, collected),
              1u);
    // Both mid and end are holes, but the count is 1 because the walk stops before the end pixel.
    EXPECT_EQ(collected, std::vector<std::int64_t>{mid});  // the end pixel is never counted
    EXPECT_EQ(pravol::internal::arc_unobserved_pixels(pixels, direction(0.3, 0.0), direction(0.3, 0.3), 5, collected),
              0u);
    // collected is left empty again, not holding mid from the previous call.
    EXPECT_TRUE(collected.empty());
    // Within one pixel nothing is walked.
    EXPECT_EQ(pravol::internal::arc_unobserved_pixels(pixels, direction(0.5, 0.0), direction(0.5001, 0.0), 0,
                                                      collected),
              0u);
}

TEST(MaskCrossings, RejectionAndCounts) {
    const std::int64_t nside = 16;
    const Mask open = sky_with_holes(nside, {});
    // The only hole is the equatorial pixel at ra 0.5, the same one the walk test uses.
    const Mask mask = sky_with_holes(nside, {pixel_of(open, 0.5, 0.0)});
    Result result = arcs_result({
        {0.3, 0.0, 0.7, 0.0},       // crosses the hole: rejected with max 0, kept with max 1
        {0.3, 0.2, 0.35, 0.2},      // short arc over observed sky
        {1.0, 0.1, 1.0001, 0.1},    // one pixel
        {0.2, 0.3, 0.2, 0.3},       // made antipodal below: rejected whatever the maximum
        {0.1, 0.0, 0.9, 0.0},       // crosses the hole, longer
    });
    // The random exactly opposite the tracer: t = m - d = -m.
    for (int c = 0; c < 3; ++c) {
        // Object 3 occupies coordinates 9 to 11. With the random at -t, the displacement m - t is
        // -2t and the arc has no defined great circle.
        result.matchedRandom[9 + c] = -result.tracers[9 + c];
        result.displacement[9 + c] = -2.0 * result.tracers[9 + c];
    }
    // A copy taken before any filtering, for the run from scratch below.
    Result second = result;
    pravol::rejectMaskCrossings(result, mask, 0);
    // Objects 0 and 4 cross the hole with a maximum of 0, and object 3 is antipodal; 1 and 2 stay
    // on observed sky.
    EXPECT_EQ(result.valid, (std::vector<std::uint8_t>{0, 1, 1, 0, 0}));
    EXPECT_EQ(result.selection.displacements, 5u);
    EXPECT_EQ(result.selection.displacementsCrossingMask, 3u);
    EXPECT_EQ(result.selection.maxUnobservedPixelsCrossed, 0u);
    EXPECT_EQ(result.filteredNside, 16);
    // Each object has one realization, so its valid count is 0 or 1.
    EXPECT_EQ(result.validRealizations, (std::vector<std::uint32_t>{0, 1, 1, 0, 0}));
    // Object 0 has no valid realization left, so its mean and Lagrangian entries become NaN.
    EXPECT_TRUE(std::isnan(result.meanDisplacement[0]));
    EXPECT_TRUE(std::isnan(result.lagrangian[0]));
    // Entry 3 is object 1's x component; with one valid realization its mean is that displacement.
    EXPECT_EQ(result.meanDisplacement[3], result.displacement[3]);

    // Again with a larger maximum: nothing more, nothing revived; the threshold shown is the latest.
    pravol::rejectMaskCrossings(result, mask, 1);
    EXPECT_EQ(result.valid, (std::vector<std::uint8_t>{0, 1, 1, 0, 0}));
    EXPECT_EQ(result.selection.displacements, 5u);
    EXPECT_EQ(result.selection.displacementsCrossingMask, 3u);
    EXPECT_EQ(result.selection.maxUnobservedPixelsCrossed, 1u);

    // From scratch with maximum 1, the single crossed pixel is allowed.
    pravol::rejectMaskCrossings(second, mask, 1);
    // Objects 0 and 4 each cross the one hole pixel, within a maximum of 1; the antipodal object 3
    // is still rejected.
    EXPECT_EQ(second.valid, (std::vector<std::uint8_t>{1, 1, 1, 0, 1}));

    // A mask of another NSIDE cannot filter it again.
    const Mask other = sky_with_holes(8, {});
    // A result filtered at NSIDE 16 refuses a mask of NSIDE 8.
    EXPECT_EQ(message_of([&] { pravol::rejectMaskCrossings(result, other, 0); }),
              "this result was already filtered against a mask of NSIDE 16, and this mask has NSIDE 8; a pixel count "
              "is not comparable between the two, so filter an unfiltered result instead");
}

TEST(MaskCrossings, PositionsAtTheObserverAreKept) {
    // RING pixels 0 to 3 and 100 are holes at NSIDE 4.
    const Mask mask = sky_with_holes(4, {0, 1, 2, 3, 100});
    Result result = arcs_result({{0.3, 0.0, 2.0, 1.0}, {0.3, 0.0, 2.0, 1.0}});
    // Tracer of object 0 at the origin, random of object 1 at the origin.
    for (int c = 0; c < 3; ++c) {
        // A displacement equal to the random puts object 0's tracer at the origin; below, a
        // displacement of minus the tracer puts object 1's random there.
        result.displacement[c] = result.matchedRandom[c];
        result.matchedRandom[3 + c] = 0.0;
        result.displacement[3 + c] = -result.tracers[3 + c];
    }
    pravol::rejectMaskCrossings(result, mask, 0);
    // With an end at the observer the arc has no direction, and both objects are kept.
    EXPECT_EQ(result.valid, (std::vector<std::uint8_t>{1, 1}));
}

TEST(MaskCrossings, ValidationRefusesMalformedResults) {
    const Mask mask = sky_with_holes(4, {});
    // 3 objects in 2 realizations: 6 displacements, 18 coordinates each in displacement and
    // matchedRandom.
    const Result good = arcs_result({{0.3, 0.0, 0.5, 0.1}, {1.3, 0.2, 1.5, 0.1}, {2.0, -0.5, 2.1, -0.4}}, 2);
    struct Case {
        std::function<void(Result&)> spoil;
        std::string message;
    } cases[] = {
        {[](Result& r) { r.nObjects = 0; }, "the result is empty"},
        {[](Result& r) { r.nRealizations = 0; }, "the result is empty"},
        {[](Result& r) { r.matchedRandom.pop_back(); },
         "the result is malformed: displacement and matchedRandom should each hold 18 entries, but hold 18 and 17"},
        {[](Result& r) { r.valid.pop_back(); },
         "the result is malformed: valid holds 5 entries against 6 displacements"},
        {[](Result& r) { r.valid[4] = 2; },
         "the result is malformed: valid holds 2 at entry 4; every entry must be 0 or 1"},
        {[](Result& r) { r.outsideMask.resize(2); },
         "the result is malformed: outsideMask holds 2 entries for 3 objects"},
        {[](Result& r) { r.outsideRedshiftCut[1] = 1; },
         "the result is malformed: object 1 took no part in the reconstruction (outside the redshift cut or the "
         "mask) but has a valid displacement at entry 1"},
        {[](Result& r) { r.matchedRandom[10] = std::nan(""); },
         "the result is malformed: a non-finite coordinate at entry 10"},
        // The displacement comes before the matched random of the same component.
        {[](Result& r) {
             // Both arrays are non-finite at coordinate 12, and the message names it once.
             r.matchedRandom[12] = INFINITY;
             r.displacement[12] = -INFINITY;
         },
         "the result is malformed: a non-finite coordinate at entry 12"},
        // Finite coordinates whose length overflows give no direction.
        {[](Result& r) {
             // 1e200 is finite, but its square overflows, so the distance is not finite;
             // coordinate 15 belongs to entry 15 / 3 = 5.
             r.matchedRandom[15] = 1e200;
             r.displacement[15] = 0.0;
         },
         "the result is malformed: the tracer or the random of entry 5 lies at a distance from the observer that "
         "is not finite"},
        {[](Result& r) {
             // 1.7e308 is finite, but its square overflows; coordinate 6 belongs to entry 2.
             r.matchedRandom[6] = 1.7e308;
             r.displacement[6] = -1.7e308;
         },
         "the result is malformed: the tracer or the random of entry 2 lies at a distance from the observer that "
         "is not finite"},
    };
    for (const Case& c : cases) {
        Result spoiled = good;
        c.spoil(spoiled);
        const Result before = spoiled;
        std::string function;
        EXPECT_EQ(message_of([&] { pravol::rejectMaskCrossings(spoiled, mask, 0); }, &function), c.message);
        // The size checks of the optional arrays are shared and raise from their own place.
        if (c.message.find("outsideMask") == std::string::npos)
            EXPECT_EQ(function, "rejectMaskCrossings") << c.message;
        // A refused result keeps its valid flags and stays unfiltered (filteredNside 0).
        EXPECT_EQ(spoiled.valid, before.valid);
        EXPECT_EQ(spoiled.filteredNside, 0);
    }
    // Objects left out with invalid displacements, even non-finite ones, are fine.
    Result leftOut = good;
    leftOut.outsideMask[2] = 1;
    // Object 2 appears at entries 2 and 5 (k = r * 3 + 2) for realizations 0 and 1.
    leftOut.valid[2] = leftOut.valid[5] = 0;
    // Coordinate 6 is object 2's x in realization 0, now invalid and so not checked.
    leftOut.displacement[6] = std::nan("");
    EXPECT_NO_THROW(pravol::rejectMaskCrossings(leftOut, mask, 0));
}

namespace {

Result random_arcs(std::size_t n, std::uint32_t seed) {
    std::mt19937 g(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<std::array<double, 4>> arcs(n);
    for (auto& a : arcs) {
        // ra is uniform and dec = asin(uniform in [-1, 1]), so directions are spread evenly over
        // the sphere.
        const double ra = 2 * pi * u(g), dec = std::asin(2 * u(g) - 1);
        // The other end moves by up to 0.1 rad in each angle, and its dec is clamped to 1.5 in
        // magnitude so it stays inside [-pi/2, pi/2].
        a = {ra, dec, ra + 0.2 * (u(g) - 0.5), std::max(-1.5, std::min(1.5, dec + 0.2 * (u(g) - 0.5)))};
    }
    return arcs_result(arcs, 3);
}

Mask patchy_mask(std::int64_t nside, std::uint32_t seed) {
    std::mt19937 g(seed);
    std::vector<double> values(12 * nside * nside);
    // About one pixel in ten becomes a hole; the fixed seed makes the mask the same on every run.
    for (double& v : values) v = (g() % 10 == 0) ? 0.0 : 1.0;
    return Mask(values, PixelOrdering::Ring);
}

}  // namespace

TEST(MaskCrossings, SameResultOnAnyNumberOfThreads) {
    const Mask mask = patchy_mask(64, 3);
    Result one = random_arcs(5000, 1);
    Result many = one;
    // The thread count is saved so later tests run with the default again.
    const int threads = omp_get_max_threads();
    omp_set_num_threads(1);
    pravol::rejectMaskCrossings(one, mask, 1);
    // At least 4 threads, even on a machine whose default is lower.
    omp_set_num_threads(std::max(4, threads));
    pravol::rejectMaskCrossings(many, mask, 1);
    omp_set_num_threads(threads);
    EXPECT_EQ(one.valid, many.valid);
    EXPECT_EQ(one.selection.displacementsCrossingMask, many.selection.displacementsCrossingMask);
    // Some but not all displacements cross, so the comparison has something to show.
    EXPECT_GT(one.selection.displacementsCrossingMask, 0u);
    EXPECT_LT(one.selection.displacementsCrossingMask, one.selection.displacements);
}

TEST(MaskCrossings, AFailurePartWayChangesNothing) {
    const Mask mask = patchy_mask(64, 3);
    Result result = random_arcs(5000, 2);
    const Result before = result;
    const int threads = omp_get_max_threads();
    omp_set_num_threads(4);
    // The list of collected pixels of each thread takes 8 bytes at its first
    // unobserved pixel, so the third such allocation fails after other
    // threads have already rejected displacements.
    failing_allocation = 3;
    EXPECT_THROW(pravol::rejectMaskCrossings(result, mask, 0), std::bad_alloc);
    // Disarmed straight away, so no later 8-byte allocation fails.
    failing_allocation = 0;
    omp_set_num_threads(threads);
    // The result must be left exactly as before the failed call: flags, counts, NSIDE and the
    // threshold.
    EXPECT_EQ(result.valid, before.valid);
    EXPECT_EQ(result.validRealizations, before.validRealizations);
    EXPECT_EQ(result.filteredNside, 0);
    EXPECT_FALSE(result.selection.maxUnobservedPixelsCrossed.has_value());
    EXPECT_EQ(result.selection.displacementsCrossingMask, 0u);
    // And the same call then succeeds.
    pravol::rejectMaskCrossings(result, mask, 0);
    // Some displacements change, so the failed call had real work to undo.
    EXPECT_NE(result.valid, before.valid);
}

TEST(MaskCrossings, ArraysKeepTheirStorage) {
    // Callers hold views of these arrays (the Python properties): the filter
    // must rewrite them in place.
    const Mask mask = patchy_mask(64, 3);
    Result result = random_arcs(2000, 2);
    // Addresses taken before filtering; the filter must rewrite these arrays in place, not swap in
    // new storage.
    const void* valid = result.valid.data();
    const void* counts = result.validRealizations.data();
    const void* means = result.meanDisplacement.data();
    const void* lagrangian = result.lagrangian.data();
    const Result before = result;
    pravol::rejectMaskCrossings(result, mask, 0);
    // Some flags change, so the matching addresses show the same storage was rewritten and not
    // left untouched.
    EXPECT_NE(result.valid, before.valid);
    EXPECT_EQ(result.valid.data(), valid);
    EXPECT_EQ(result.validRealizations.data(), counts);
    EXPECT_EQ(result.meanDisplacement.data(), means);
    EXPECT_EQ(result.lagrangian.data(), lagrangian);
}
