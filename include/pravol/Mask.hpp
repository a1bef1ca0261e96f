// Sky masks: immutable full-sky HEALPix maps of observed pixels, read from
// FITS files or built from maps in memory, and the rejection of displacements
// whose path on the sky crosses unobserved pixels.
#pragma once

#include "pravol/Pixel.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pravol {

struct Result;

enum class PixelOrdering : std::int32_t { Ring = 0, Nested = 1 };

namespace internal {

struct PixelMask {
    HealpixBase geometry;
    std::vector<std::uint8_t> observed;  // 1 observed, 0 not, by pixel number in the map's ordering
    std::int64_t nObserved = 0;
};

// label names the map in messages.
void check_nside(std::int64_t nside, bool nested, const std::string& label);
void set_geometry(PixelMask& pixels, std::int64_t nside, bool nested, const std::string& label);
// A value counts as observed when it is > 0, so 0, negative values and NaN
// do not. The caller guarantees first + count <= npix.
void mark_observed(PixelMask& pixels, std::int64_t first, const double* values, std::uint64_t count);

// The number of distinct unobserved pixels that the great-circle arc from the
// unit vector u to the unit vector v crosses, not counting the pixels of u and
// v themselves; the walk stops as soon as there are more than max. collected
// is cleared first and holds the pixels found, in the order found.
std::uint64_t arc_unobserved_pixels(const PixelMask& pixels, const Vec3& u, const Vec3& v, std::uint32_t max,
                                    std::vector<std::int64_t>& collected);

}  // namespace internal

// A pixel is observed when its map value is strictly positive. Copies share
// the pixels, which never change after construction.
class Mask {
public:
    struct Impl;

    // Reads a HEALPix map from a FITS binary table in the second HDU; the
    // path is a plain file name (gzip-compressed files are read too).
    explicit Mask(const std::string& path);
    Mask(const double* values, std::uint64_t count, PixelOrdering ordering);
    Mask(const std::vector<double>& values, PixelOrdering ordering);

    // ra and dec in radians.
    bool allows(double ra, double dec) const;
    double skyAreaDeg2() const;
    std::uint32_t nside() const;

    std::shared_ptr<const Impl> impl;
};

struct Mask::Impl {
    internal::PixelMask pixels;
};

// Sets valid to 0 for every displacement whose arc between tracer and random
// crosses more than maxUnobservedPixelsCrossed unobserved pixels, then updates
// the selection counts, the means and filteredNside. The result changes only
// when the whole filter succeeds.
void rejectMaskCrossings(Result& result, const Mask& mask, std::uint32_t maxUnobservedPixelsCrossed);

}  // namespace pravol
